// The records of the initial server in the area's Redis store, behind an
// interface so that tests can make single writes fail.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server_common_data/common_struct_data.h"
#include "xkit_util/xkit/result.h"

namespace server_http_initial {

using common_struct_data::HttpServerWhiteListData;
using common_struct_data::LoginServerAddressList;
using common_struct_data::VersionData;
using AddressMap = std::map<std::string, LoginServerAddressList>;

// Reads give the value or the failure; writes give the failure text or empty.
class AreaStore {
 public:
  virtual ~AreaStore() = default;
  virtual xkit::Result<std::optional<VersionData>> GetVersion() = 0;
  virtual std::string SetVersion(const VersionData& v) = 0;
  virtual xkit::Result<std::optional<HttpServerWhiteListData>> GetWhiteList() = 0;
  virtual std::string SetWhiteList(const HttpServerWhiteListData& w) = 0;
  // A missing notice is the empty text.
  virtual xkit::Result<std::string> GetNotice() = 0;
  virtual std::string SetNotice(std::string_view notice) = 0;
  virtual xkit::Result<AddressMap> GetAllAddressLists() = 0;
  virtual std::string SetAddressList(std::string_view versionKey,
                                     const LoginServerAddressList& l) = 0;
  virtual std::string DelAddressList(std::string_view versionKey) = 0;
};

// The area store opened by storage_mgr::DoInit.
std::unique_ptr<AreaStore> NewRedisAreaStore();

}  // namespace server_http_initial
