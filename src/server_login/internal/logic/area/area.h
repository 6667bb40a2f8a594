// The area record ("login_server_config", key "global_info"): address white
// and black lists, login uuids let through closed gates, and the login-screen
// announcements. Each login server keeps a copy in memory; it is replaced
// (never changed in place) only on the logic thread while RWMutexForAllLogic
// is held exclusively, and read by client handlers under the shared lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_common_data/login_records.h"
#include "xkit_util/db_mgr/bson_doc.h"
#include "xkit_util/xkit/result.h"

namespace net_proto {
class LoginAnnouncement;
}

namespace mgr_global {

using common_struct_data::BackgroundShowMessage;
using common_struct_data::StcLoginBlackListInfo;
using common_struct_data::StcLoginWhiteListInfo;

struct LoginAnnouncement {
  uint64_t UUID = 0;
  int64_t DisplayBeginTime = 0;
  int64_t DisplayEndTime = 0;  // -1: no end
  int64_t NewBeginTime = 0;
  int64_t NewEndTime = 0;
  std::vector<std::string> ChannelIDList;  // "*": every channel
  std::vector<BackgroundShowMessage> MLMessageList;

  // The client form in one language; none when no message has it.
  std::optional<net_proto::LoginAnnouncement> ToProtobuf(uint32_t language, int64_t nowMs) const;
  bool operator==(const LoginAnnouncement&) const = default;
};

struct CollectionServerConfigGlobalInfo {
  std::string KeyName;
  std::vector<uint64_t> LoginWhiteUUIDList;  // stored as " LoginWhiteUUIDList"
  std::optional<StcLoginWhiteListInfo> LoginWhiteListInfo;
  std::optional<StcLoginBlackListInfo> LoginBlackListInfo;
  std::vector<LoginAnnouncement> LoginAnnouncementList;
  uint64_t LoginAnnouncementUUIDCounter = 0;
  int64_t CreateAt = 0;
  int64_t UpdateAt = 0;

  void CheckAndRepair();
  bool operator==(const CollectionServerConfigGlobalInfo&) const = default;
};

db_mgr::BsonDoc ToDoc(const CollectionServerConfigGlobalInfo& rec);
// Reads the stored record strictly (see db_mgr::FromBsonStrict): empty on
// success, else the failure naming the key.
std::string FromDoc(const bson_t* doc, CollectionServerConfigGlobalInfo& out);

// The current record (null before the first load).
std::shared_ptr<const CollectionServerConfigGlobalInfo> GlobalInfo();
void SetGlobalInfoForTest(std::shared_ptr<CollectionServerConfigGlobalInfo> rec);

// True when a record was found and is now current; false when none exists
// (the current record stays); a failure keeps the current record too.
xkit::Result<bool> LoadGlobalInfo();
std::string SaveGlobalInfo();
void CreateGlobalInfo();
// Applies change and, when needSave, stores the result; the record in
// memory takes the change only when it was stored (a failed save returns its
// text and leaves memory as it was).
std::string ChangeGlobalInfo(const std::function<void(CollectionServerConfigGlobalInfo&)>& change,
                             bool needSave);
// Start check: load, or create and save in an empty database; the fatal text.
std::string DoCheck();

bool IsWhiteListIp(std::string_view ip);
bool IsBlackListIp(std::string_view ip);
bool IsWhiteLoginUuid(uint64_t loginUuid);
// true: added (or removed) and stored; false: already listed (or not
// listed), nothing changed; a failed save is the error, and nothing changed.
xkit::Result<bool> AddLoginWhiteList(const std::string& ip, const std::string& desc);
xkit::Result<bool> RemoveLoginWhiteList(std::string_view ip);

}  // namespace mgr_global
