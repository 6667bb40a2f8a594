// The MongoDB client of a program: one client pool per process, the
// collection names of the three name records, counters, the wallet
// address check and the watch on oversized commands.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "xkit_util/xkit/result.h"

namespace db_mgr {

using xkit::Result;

// Commands larger than this are logged with the context notes.
inline constexpr uint32_t kLargeCommandBytes = 4 * 1024 * 1024;

// A collection handle holding one pooled client until it is destroyed. An
// empty handle (no client: not connected, or no pooled client free within
// the wait limit) carries the reason in error().
class Collection {
 public:
  Collection() = default;
  Collection(Collection&&) noexcept;
  Collection& operator=(Collection&&) noexcept;
  ~Collection();

  mongoc_collection_t* get() const { return coll_; }
  mongoc_client_t* client() const { return client_; }
  explicit operator bool() const { return coll_ != nullptr; }
  const std::string& error() const { return error_; }

 private:
  friend Collection GetCollection(std::string_view, std::string_view);
  void Reset();
  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* coll_ = nullptr;
  std::string error_;
};

// How long GetCollection waits for a free pooled client when the URL does
// not say (waitQueueTimeoutMS).
inline constexpr int32_t kDefaultPoolWaitMs = 10000;
// How long a pooled client waits on its socket when the URL does not say
// (socketTimeoutMS); the driver's own default is five minutes, long enough
// for a stalled server to hold a logic thread that long.
inline constexpr int32_t kDefaultSocketTimeoutMs = 10000;

struct LoginDBStruct {
  std::string DBName;
  struct {
    std::string Config = "login_server_config";
    std::string Counters = "login_counters";
    std::string GameServer = "login_game_servers";
    std::string User = "login_users";
    std::string ImeiRecord = "login_imei_record";
  } CollectionName;
  struct {
    std::string GlobalInfo = "global_info";
  } CollectionConfigKey;

  Collection GetCollection(std::string_view collection_name) const;
  Collection GetCollectionConfig() const { return GetCollection(CollectionName.Config); }
  Collection GetCollectionServer() const { return GetCollection(CollectionName.GameServer); }
  Collection GetCollectionUser() const { return GetCollection(CollectionName.User); }
  Collection GetCollectionImeiRecord() const { return GetCollection(CollectionName.ImeiRecord); }
};

struct GameDBStruct {
  std::string DBName;
  struct {
    std::string GlobalInfo = "game_global_info";
    std::string Counters = "game_counters";
    std::string Users = "game_users";
  } CollectionName;

  Collection GetCollection(std::string_view collection_name) const;
  Collection GetCollectionUsers() const { return GetCollection(CollectionName.Users); }
};

struct CommonDBStruct {
  std::string DBName;
  struct {
    std::string QuestionnaireList = "common_questionnaire_list";
    std::string QuestionnaireAnswer = "common_questionnaire_answer";
    std::string CommonDBInfo = "common_db_info";
    std::string ChainTransaction = "chain_transaction";
    std::string Pay = "common_pay";
  } CollectionName;

  Collection GetCollection(std::string_view collection_name) const;
  Collection GetCollectionPay() const { return GetCollection(CollectionName.Pay); }
};

// Filled by Init; read-only afterwards.
extern LoginDBStruct LoginDB;
extern GameDBStruct GameDB;
extern CommonDBStruct CommonDB;

void DoInitLoginDBConfig(const std::string& db_name);
void DoInitGameDBConfig(const std::string& db_name);
void DoInitCommonDBConfig(const std::string& db_name);

// Fills the name records and connects; a failure ends the process.
void Init(const std::string& db_name, const std::string& db_url, int32_t db_max_conn_num);
// Creates the process-wide client pool (at most db_max_conn_num connections)
// and pings the primary within 2 s; the failure text, empty on success.
// Callers wait for a free pooled client at most waitQueueTimeoutMS of the
// URL (kDefaultPoolWaitMs when the URL sets none), and on a socket at most
// socketTimeoutMS of the URL (socket_timeout_ms when it sets none).
std::string Connect(const std::string& url, int32_t db_max_conn_num,
                    int32_t socket_timeout_ms = kDefaultSocketTimeoutMs);
// Closes the pool at shutdown; every Collection must be gone by then.
void Disconnect();
bool Connected();

// A collection of the process-wide client; an empty handle with the reason
// before Connect or when no pooled client became free in time.
Collection GetCollection(std::string_view db_name, std::string_view collection_name);

// Adds inc to the counter "Seq" of the document {_id: key}, creating it on
// first use (CreateAt kept, UpdateAt set); the new value.
Result<int64_t> NextSeq(std::string_view db_name, std::string_view collection_name,
                        std::string_view key, int64_t inc);

// Whether a login user holds the wallet address. A failed query is a
// failure (logged), never "not found".
Result<bool> IsAddressExistInLoginUserDB(std::string_view address);

// The last notes written before saves, shown with oversized commands.
void AddToContextInfo(std::string_view note);
std::string GetContextInfo();

// A printable form of a BSON document for logs (relaxed extended JSON).
std::string BsonToJson(const bson_t* doc);

}  // namespace db_mgr
