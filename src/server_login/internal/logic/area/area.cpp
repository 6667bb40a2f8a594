/*
 * Keeps one record for the whole login area, with its ip lists, white login uuids and
 * announcements, as a single document in the config collection and as a shared pointer in memory.
 * At start DoCheck loads the document, or creates and stores a new one when there is none. Readers
 * take the current pointer and work on that record, while ChangeGlobalInfo copies it, applies the
 * change, stores the copy and then swaps it in. The swap alone is atomic, not the whole sequence,
 * so changes must not run side by side.
 */
#include "server_login/internal/logic/area/area.h"

#include "cs_proto.pb.h"
#include "server_common_data/records_bson.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace mgr_global {

using db_mgr::BsonDoc;
using db_mgr::BsonReader;
using db_mgr::BsonWriter;

void ToBson(const LoginAnnouncement& r, BsonWriter& w);
void FromBson(const BsonReader& r, LoginAnnouncement& out);
void FromBson(const BsonReader& r, CollectionServerConfigGlobalInfo& out);

namespace {

using db_mgr::BsonKey;
using db_mgr::BsonKeys;

// One table serves both writing and reading, so a key added here is stored and loaded alike.
constexpr BsonKeys kAnnouncement{
    BsonKey{"UUID", &LoginAnnouncement::UUID},
    BsonKey{"DisplayBeginTime", &LoginAnnouncement::DisplayBeginTime},
    BsonKey{"DisplayEndTime", &LoginAnnouncement::DisplayEndTime},
    BsonKey{"NewBeginTime", &LoginAnnouncement::NewBeginTime},
    BsonKey{"NewEndTime", &LoginAnnouncement::NewEndTime},
    BsonKey{"ChannelIDList", &LoginAnnouncement::ChannelIDList},
    BsonKey{"MLMessageList", &LoginAnnouncement::MLMessageList},
};

// Replaced only under the exclusive process lock; the atomic load keeps a
// reader's copy alive while a reload swaps it.
std::shared_ptr<CollectionServerConfigGlobalInfo> g_info;

// Callers fetch the pointer once and keep it, so that their null check and their later reads
// concern the same record even if a swap happens between them.
std::shared_ptr<CollectionServerConfigGlobalInfo> Current() { return std::atomic_load(&g_info); }
void SetCurrent(std::shared_ptr<CollectionServerConfigGlobalInfo> p) {
  std::atomic_store(&g_info, std::move(p));
}

// Loading and saving share this filter and so address the same document.
BsonDoc KeyFilter() { return login_db::Filter("KeyName", db_mgr::LoginDB.CollectionConfigKey.GlobalInfo); }

}  // namespace

void ToBson(const LoginAnnouncement& r, BsonWriter& w) { kAnnouncement.Write(r, w); }
void FromBson(const BsonReader& r, LoginAnnouncement& out) { kAnnouncement.Read(r, out); }

// The first text in the wanted language is used; without one the result is empty, with no fallback
// to another language. Both ends of the "new" period count: with 100 to 200, an announcement is
// new at 200 and no longer at 201. DisplayEndTime is neither checked nor sent here.
std::optional<net_proto::LoginAnnouncement> LoginAnnouncement::ToProtobuf(uint32_t language,
                                                                          int64_t nowMs) const {
  for (const auto& m : MLMessageList) {
    if (m.LanguageType != language) continue;
    net_proto::LoginAnnouncement out;
    out.set_uuid(UUID);
    out.set_display_begin_time(DisplayBeginTime);
    out.set_is_new(nowMs >= NewBeginTime && nowMs <= NewEndTime);
    out.set_title(m.Title);
    out.set_content(m.Content);
    out.set_sign(m.Sign);
    return out;
  }
  return std::nullopt;
}

// Gives an announcement without texts one empty English text, so that each has at least one. This
// changes memory only; the database gets it with the next save.
void CollectionServerConfigGlobalInfo::CheckAndRepair() {
  for (auto& a : LoginAnnouncementList) {
    if (a.MLMessageList.empty()) {
      BackgroundShowMessage m;
      m.LanguageType = 1;  // English
      a.MLMessageList.push_back(m);
    }
  }
}

BsonDoc ToDoc(const CollectionServerConfigGlobalInfo& r) {
  BsonDoc doc;
  BsonWriter w = doc.Writer();
  // The leading space in " LoginWhiteUUIDList" is part of the stored key. The reader matches it
  // with the space too, so dropping it on one side would lose the list at the next load.
  w.Put("KeyName", r.KeyName).Put(" LoginWhiteUUIDList", r.LoginWhiteUUIDList);
  // Three states are kept apart: no list is stored as null, an empty list as a document whose
  // ItemList is null, and a filled list in full.
  if (r.LoginWhiteListInfo) {
    if (r.LoginWhiteListInfo->ItemList.empty()) {
      w.Doc("LoginWhiteListInfo", [](BsonWriter& c) { c.Null("ItemList"); });
    } else {
      w.Put("LoginWhiteListInfo", *r.LoginWhiteListInfo);
    }
  } else {
    w.Null("LoginWhiteListInfo");
  }
  if (r.LoginBlackListInfo) {
    if (r.LoginBlackListInfo->ItemList.empty()) {
      w.Doc("LoginBlackListInfo", [](BsonWriter& c) { c.Null("ItemList"); });
    } else {
      w.Put("LoginBlackListInfo", *r.LoginBlackListInfo);
    }
  } else {
    w.Null("LoginBlackListInfo");
  }
  if (r.LoginAnnouncementList.empty()) {
    w.Null("LoginAnnouncementList");
  } else {
    w.Put("LoginAnnouncementList", r.LoginAnnouncementList);
  }
  w.Put("LoginAnnouncementUUIDCounter", r.LoginAnnouncementUUIDCounter)
      .Put("CreateAt", r.CreateAt)
      .Put("UpdateAt", r.UpdateAt);
  return doc;
}

void FromBson(const BsonReader& doc, CollectionServerConfigGlobalInfo& r) {
  // Starts from defaults, so nothing of the old content of r remains for keys the document lacks.
  // Keys not named below are ignored.
  r = CollectionServerConfigGlobalInfo{};
  for (const auto& f : doc) {
    const std::string_view k = f.Key();
    if (k == "KeyName") f.Read(r.KeyName);
    else if (k == " LoginWhiteUUIDList") f.Read(r.LoginWhiteUUIDList);
    else if (k == "LoginWhiteListInfo") {
      // A stored null leaves the optional empty; only a document creates the list, even when that
      // list has no items.
      if (!f.NullOr(BSON_TYPE_DOCUMENT)) f.Read(r.LoginWhiteListInfo.emplace());
    } else if (k == "LoginBlackListInfo") {
      if (!f.NullOr(BSON_TYPE_DOCUMENT)) f.Read(r.LoginBlackListInfo.emplace());
    } else if (k == "LoginAnnouncementList") f.Read(r.LoginAnnouncementList);
    else if (k == "LoginAnnouncementUUIDCounter") f.Read(r.LoginAnnouncementUUIDCounter);
    else if (k == "CreateAt") f.Read(r.CreateAt);
    else if (k == "UpdateAt") f.Read(r.UpdateAt);
  }
}

std::string FromDoc(const bson_t* doc, CollectionServerConfigGlobalInfo& out) {
  return db_mgr::FromBsonStrict(BsonReader(doc), out);
}

// The holder keeps the record as it was current at the call; a later ChangeGlobalInfo swaps in
// another object, so fetch it again to see changes.
std::shared_ptr<const CollectionServerConfigGlobalInfo> GlobalInfo() { return Current(); }

void SetGlobalInfoForTest(std::shared_ptr<CollectionServerConfigGlobalInfo> rec) {
  SetCurrent(std::move(rec));
}

// There are three outcomes: an error when the database fails or the record is unreadable, false
// without an error when no document exists, and true once the loaded record is current. In the
// first two the record in memory stays as it was.
xkit::Result<bool> LoadGlobalInfo() {
  xkit::Result<bool> out;
  auto r = login_db::FindOne(db_mgr::LoginDB.CollectionName.Config, KeyFilter());
  if (!r.ok()) {
    xlog::Error("LoadGlobalInfo ", r.error);
    out.error = r.error;
    return out;
  }
  if (!r.value) return out;
  // The record is saved again whole at every change: a value read as a
  // default (the announcement counter as 0) would be stored.
  auto fresh = std::make_shared<CollectionServerConfigGlobalInfo>();
  if (auto bad = FromDoc(r.value->get(), *fresh); !bad.empty()) {
    out.error = "stored area record unreadable: " + bad;
    xlog::Error("LoadGlobalInfo ", out.error);
    return out;
  }
  // Repaired before it becomes current, so no reader meets an announcement without texts.
  fresh->CheckAndRepair();
  SetCurrent(std::move(fresh));
  out.value = true;
  return out;
}

namespace {

std::string SaveRecord(CollectionServerConfigGlobalInfo& rec) {
  rec.UpdateAt = time_util::Now();
  auto r = login_db::ReplaceOne(db_mgr::LoginDB.CollectionName.Config, KeyFilter(), ToDoc(rec), true);
  if (!r.ok()) {
    xlog::Error("SaveGlobalInfo", r.error);
    return r.error;
  }
  return {};
}

}  // namespace

std::string SaveGlobalInfo() {
  auto cur = Current();
  if (!cur) {
    xlog::Error("GlobalInfo is nil ");
    return "GlobalInfo is nil ";
  }
  return SaveRecord(*cur);
}

// Sets the record in memory only; DoCheck stores it right after. KeyName must equal the value in
// KeyFilter, or the next load would not find the document. The white list starts present but
// empty, the black list absent.
void CreateGlobalInfo() {
  xlog::Info("CreateGlobalInfo");
  auto rec = std::make_shared<CollectionServerConfigGlobalInfo>();
  rec->KeyName = db_mgr::LoginDB.CollectionConfigKey.GlobalInfo;
  rec->LoginWhiteListInfo.emplace();
  rec->CreateAt = time_util::Now();
  SetCurrent(std::move(rec));
}

// Returns an empty text on success. Callers need the exclusive process lock: two changes at once
// would copy the same record, and the later swap would drop the earlier change. Without needSave
// the change lives in memory until a later save stores the whole record, or a reload replaces it.
std::string ChangeGlobalInfo(const std::function<void(CollectionServerConfigGlobalInfo&)>& change,
                             bool needSave) {
  auto cur = Current();
  if (!cur) return "GlobalInfo is nil ";
  // The change is made on a copy that becomes current only once stored, so
  // a failed save leaves memory as the database has it and no later save
  // stores the refused change.
  auto next = std::make_shared<CollectionServerConfigGlobalInfo>(*cur);
  change(*next);
  if (needSave) {
    if (auto err = SaveRecord(*next); !err.empty()) return err;  // logged by the save
  }
  SetCurrent(std::move(next));
  return {};
}

std::string DoCheck() {
  auto r = LoadGlobalInfo();
  // A failed load must end here: going on would replace a stored but unreadable record with a new,
  // empty one.
  if (!r.ok()) return "LoadGlobalInfo " + r.error;
  if (r.value) return {};
  xlog::Info("LoginServer Server need DoInit Start Do Init.");
  CreateGlobalInfo();
  return SaveGlobalInfo();
}

bool IsWhiteListIp(std::string_view ip) {
  auto cur = Current();
  return cur && cur->LoginWhiteListInfo && cur->LoginWhiteListInfo->CanPass(ip);
}

bool IsBlackListIp(std::string_view ip) {
  auto cur = Current();
  // CanPass is the same match as for the white list; here true means that the black list covers
  // the ip.
  return cur && cur->LoginBlackListInfo && cur->LoginBlackListInfo->CanPass(ip);
}

bool IsWhiteLoginUuid(uint64_t loginUuid) {
  auto cur = Current();
  if (!cur) return false;
  for (uint64_t u : cur->LoginWhiteUUIDList) {
    if (u == loginUuid) return true;
  }
  return false;
}

// False without an error means the white list already lets this ip pass and nothing was saved;
// true means the entry was added and stored.
xkit::Result<bool> AddLoginWhiteList(const std::string& ip, const std::string& desc) {
  xkit::Result<bool> out;
  if (IsWhiteListIp(ip)) return out;
  out.error = ChangeGlobalInfo(
      [&](CollectionServerConfigGlobalInfo& g) {
        // The list is absent when the database holds null for it, so it is created before the
        // first entry.
        if (!g.LoginWhiteListInfo) g.LoginWhiteListInfo.emplace();
        g.LoginWhiteListInfo->ItemList.push_back({ip, desc});
      },
      true);
  out.value = out.ok();
  return out;
}

xkit::Result<bool> RemoveLoginWhiteList(std::string_view ip) {
  xkit::Result<bool> out;
  if (!IsWhiteListIp(ip)) return out;
  out.error = ChangeGlobalInfo(
      [&](CollectionServerConfigGlobalInfo& g) {
        // The list can be used without a check because IsWhiteListIp was true above, which
        // requires it to be present.
        auto& items = g.LoginWhiteListInfo->ItemList;
        for (auto it = items.begin(); it != items.end(); ++it) {
          if (it->Ip == ip) {
            // Erasing invalidates the iterator, so the loop has to stop here; one call removes at
            // most the first entry with this exact text.
            items.erase(it);
            break;
          }
        }
      },
      true);
  out.value = out.ok();
  return out;
}

}  // namespace mgr_global
