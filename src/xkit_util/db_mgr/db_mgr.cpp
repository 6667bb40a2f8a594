#include "xkit_util/db_mgr/db_mgr.h"

#include <deque>
#include <mutex>
#include <shared_mutex>

#include "server_kit/time_util.h"
#include "server_kit/xlog.h"

namespace db_mgr {

LoginDBStruct LoginDB;
GameDBStruct GameDB;
CommonDBStruct CommonDB;

namespace {

struct PoolFree {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct UriFree {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct ClientFree {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriFree>;

std::mutex g_pool_mu;
std::unique_ptr<mongoc_client_pool_t, PoolFree> g_pool;

constexpr size_t kMaxContextNotes = 100;
std::shared_mutex g_notes_mu;
std::deque<std::string> g_notes;

void EnsureDriver() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

void OnCommandStarted(const mongoc_apm_command_started_t* event) {
  const bson_t* cmd = mongoc_apm_command_started_get_command(event);
  if (cmd == nullptr || cmd->len <= kLargeCommandBytes) return;
  const char* name = mongoc_apm_command_started_get_command_name(event);
  std::string collection;
  bson_iter_t it;
  if (name != nullptr && bson_iter_init_find(&it, cmd, name) && BSON_ITER_HOLDS_UTF8(&it)) {
    collection = bson_iter_utf8(&it, nullptr);
  }
  xlog::Error("data to large", cmd->len, collection, name ? name : "", GetContextInfo());
}

// Connection problems are reported without the URL (it may carry a password).
std::string PingWithin2s(const mongoc_uri_t* base) {
  UriPtr uri(mongoc_uri_copy(base));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 2000);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, 2000);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, 2000);
  std::unique_ptr<mongoc_client_t, ClientFree> client(mongoc_client_new_from_uri(uri.get()));
  if (!client) return "cannot create a client from the MongoDB URL";
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, "ping", 1);
  mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  bson_error_t err;
  const bool ok =
      mongoc_client_command_simple(client.get(), "admin", &cmd, primary, nullptr, &err);
  mongoc_read_prefs_destroy(primary);
  bson_destroy(&cmd);
  return ok ? std::string() : std::string(err.message);
}

}  // namespace

Collection::Collection(Collection&& o) noexcept
    : pool_(o.pool_), client_(o.client_), coll_(o.coll_), error_(std::move(o.error_)) {
  o.pool_ = nullptr;
  o.client_ = nullptr;
  o.coll_ = nullptr;
}

Collection& Collection::operator=(Collection&& o) noexcept {
  if (this != &o) {
    Reset();
    std::swap(pool_, o.pool_);
    std::swap(client_, o.client_);
    std::swap(coll_, o.coll_);
    error_ = std::move(o.error_);
  }
  return *this;
}

Collection::~Collection() { Reset(); }

void Collection::Reset() {
  if (coll_ != nullptr) mongoc_collection_destroy(coll_);
  if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  coll_ = nullptr;
  client_ = nullptr;
  pool_ = nullptr;
}

Collection LoginDBStruct::GetCollection(std::string_view name) const {
  return db_mgr::GetCollection(DBName, name);
}
Collection GameDBStruct::GetCollection(std::string_view name) const {
  return db_mgr::GetCollection(DBName, name);
}
Collection CommonDBStruct::GetCollection(std::string_view name) const {
  return db_mgr::GetCollection(DBName, name);
}

void DoInitLoginDBConfig(const std::string& db_name) {
  LoginDB = LoginDBStruct{};
  LoginDB.DBName = db_name;
}
void DoInitGameDBConfig(const std::string& db_name) {
  GameDB = GameDBStruct{};
  GameDB.DBName = db_name;
}
void DoInitCommonDBConfig(const std::string& db_name) {
  CommonDB = CommonDBStruct{};
  CommonDB.DBName = db_name;
}

void Init(const std::string& db_name, const std::string& db_url, int32_t db_max_conn_num) {
  DoInitLoginDBConfig(db_name);
  DoInitGameDBConfig(db_name);
  DoInitCommonDBConfig(db_name);
  if (auto e = Connect(db_url, db_max_conn_num); !e.empty()) {
    xlog::Fatal("connect to mongodb, err:", e);
  }
}

std::string Connect(const std::string& url, int32_t db_max_conn_num, int32_t socket_timeout_ms) {
  EnsureDriver();
  bson_error_t err;
  UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &err));
  if (!uri) return std::string("bad MongoDB URL: ") + err.message;
  // Without a limit a caller waits for a pooled client for ever.
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_WAITQUEUETIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_WAITQUEUETIMEOUTMS, kDefaultPoolWaitMs);
  }
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, socket_timeout_ms);
  }
  if (auto e = PingWithin2s(uri.get()); !e.empty()) return e;

  std::unique_ptr<mongoc_client_pool_t, PoolFree> pool(mongoc_client_pool_new(uri.get()));
  if (!pool) return "cannot create the MongoDB client pool";
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_max_size(pool.get(), static_cast<uint32_t>(db_max_conn_num > 0 ? db_max_conn_num : 1));
  mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
  mongoc_apm_set_command_started_cb(cbs, OnCommandStarted);
  mongoc_client_pool_set_apm_callbacks(pool.get(), cbs, nullptr);
  mongoc_apm_callbacks_destroy(cbs);

  std::lock_guard lk(g_pool_mu);
  g_pool = std::move(pool);
  return {};
}

void Disconnect() {
  std::lock_guard lk(g_pool_mu);
  g_pool.reset();
}

bool Connected() {
  std::lock_guard lk(g_pool_mu);
  return g_pool != nullptr;
}

Collection GetCollection(std::string_view db_name, std::string_view collection_name) {
  Collection c;
  mongoc_client_pool_t* pool = nullptr;
  {
    std::lock_guard lk(g_pool_mu);
    pool = g_pool.get();
  }
  if (pool == nullptr) {
    c.error_ = "mongodb not connected";
    return c;
  }
  // Waits at most waitQueueTimeoutMS, then answers no client.
  c.client_ = mongoc_client_pool_pop(pool);
  if (c.client_ == nullptr) {
    c.error_ = "mongodb: no pooled client free within the wait limit";
    xlog::Error("GetCollection", collection_name, c.error_);
    return c;
  }
  c.pool_ = pool;
  const std::string db(db_name), coll(collection_name);
  c.coll_ = mongoc_client_get_collection(c.client_, db.c_str(), coll.c_str());
  return c;
}

Result<int64_t> NextSeq(std::string_view db_name, std::string_view collection_name,
                        std::string_view key, int64_t inc) {
  Result<int64_t> out;
  Collection c = GetCollection(db_name, collection_name);
  if (!c) {
    out.error = c.error();
    return out;
  }
  const int64_t now = time_util::Now();
  bson_t query = BSON_INITIALIZER, update = BSON_INITIALIZER, child;
  bson_append_utf8(&query, "_id", -1, key.data(), static_cast<int>(key.size()));
  BSON_APPEND_DOCUMENT_BEGIN(&update, "$inc", &child);
  BSON_APPEND_INT64(&child, "Seq", inc);
  bson_append_document_end(&update, &child);
  BSON_APPEND_DOCUMENT_BEGIN(&update, "$set", &child);
  BSON_APPEND_INT64(&child, "UpdateAt", now);
  bson_append_document_end(&update, &child);
  BSON_APPEND_DOCUMENT_BEGIN(&update, "$setOnInsert", &child);
  BSON_APPEND_INT64(&child, "CreateAt", now);
  bson_append_document_end(&update, &child);

  mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
  mongoc_find_and_modify_opts_set_update(opts, &update);
  mongoc_find_and_modify_opts_set_flags(
      opts, static_cast<mongoc_find_and_modify_flags_t>(MONGOC_FIND_AND_MODIFY_UPSERT |
                                                        MONGOC_FIND_AND_MODIFY_RETURN_NEW));
  bson_t reply;
  bson_error_t err;
  const bool ok = mongoc_collection_find_and_modify_with_opts(c.get(), &query, opts, &reply, &err);
  if (!ok) {
    out.error = err.message;
  } else {
    bson_iter_t it, seq;
    if (bson_iter_init(&it, &reply) && bson_iter_find_descendant(&it, "value.Seq", &seq) &&
        BSON_ITER_HOLDS_NUMBER(&seq)) {
      out.value = bson_iter_as_int64(&seq);
    } else {
      out.error = "NextSeq: no Seq in the reply";
    }
  }
  bson_destroy(&reply);
  mongoc_find_and_modify_opts_destroy(opts);
  bson_destroy(&query);
  bson_destroy(&update);
  return out;
}

Result<bool> IsAddressExistInLoginUserDB(std::string_view address) {
  Result<bool> out;
  Collection c = LoginDB.GetCollectionUser();
  if (!c) {
    out.error = c.error();
    xlog::Error("GetLoginUserDataFromDBByAccount error", out.error);
    return out;
  }
  bson_t filter = BSON_INITIALIZER, opts = BSON_INITIALIZER;
  bson_append_utf8(&filter, "WalletAddress", -1, address.data(), static_cast<int>(address.size()));
  BSON_APPEND_INT64(&opts, "limit", 1);
  bson_error_t err;
  const int64_t n =
      mongoc_collection_count_documents(c.get(), &filter, &opts, nullptr, nullptr, &err);
  bson_destroy(&filter);
  bson_destroy(&opts);
  if (n < 0) {
    out.error = err.message;
    xlog::Error("GetLoginUserDataFromDBByAccount error", out.error);
    return out;
  }
  out.value = n > 0;
  return out;
}

void AddToContextInfo(std::string_view note) {
  const int64_t now = time_util::Now();
  std::string when = "0";
  if (now != 0) {
    when = time_util::DefaultTimeLocation() != nullptr
               ? time_util::GetYMD_HMSsss(now)
               : std::to_string(now);  // no zone yet: the raw milliseconds
  }
  std::string entry = "time: " + when + " " + std::string(note);
  std::unique_lock lk(g_notes_mu);
  g_notes.push_back(std::move(entry));
  while (g_notes.size() > kMaxContextNotes) g_notes.pop_front();
}

std::string GetContextInfo() {
  std::shared_lock lk(g_notes_mu);
  std::string out;
  for (const auto& n : g_notes) {
    if (!out.empty()) out.push_back(' ');
    out += n;
  }
  return out;
}

std::string BsonToJson(const bson_t* doc) {
  if (doc == nullptr) return "null";
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(doc, &len);
  if (s == nullptr) return "{}";
  std::string out(s, len);
  bson_free(s);
  return out;
}

}  // namespace db_mgr
