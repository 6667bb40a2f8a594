// The database commands the stand-in answers, over a Store.
#pragma once

#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/mongo_standin/bson_util.h"
#include "tools/mongo_standin/store.h"

namespace mongo_standin {

// One command as it arrived: its body and any document sequences (OP_MSG kind 1).
struct Request {
  bson_value_t body{};
  std::string db;
  std::map<std::string, std::vector<bson_value_t>, std::less<>> sequences;
};

inline constexpr int kMinWireVersion = 0;
// MongoDB 5.0's protocol: OP_MSG for everything; no sessions are advertised.
inline constexpr int kMaxWireVersion = 13;
inline constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
inline constexpr int32_t kMaxMessageSize = 48000000;

class Commands {
 public:
  using Clock = std::function<int64_t()>;  // Unix milliseconds
  Commands(Store& store, Clock clock);

  // Runs one command; failures come back as {ok: 0, code, codeName, errmsg}.
  DocBytes Run(const Request& req, int64_t connection_id);
  // The hello / isMaster answer.
  DocBytes Hello(const bson_value_t& body, int64_t connection_id) const;
  static bool IsHello(std::string_view command_name);
  static DocBytes Error(const CommandError& e);

  // Closes cursors idle for longer than the limit.
  void ReapCursors(int64_t now_ms, int64_t idle_limit_ms);
  size_t OpenCursors();

 private:
  struct Cursor {
    std::string ns;
    std::vector<DocBytes> docs;
    size_t pos = 0;
    int64_t last_used_ms = 0;
  };
  using Handler = void (Commands::*)(const Request&, bson_t*);

  void Insert(const Request& r, bson_t* out);
  void Update(const Request& r, bson_t* out);
  void Delete(const Request& r, bson_t* out);
  void FindAndModify(const Request& r, bson_t* out);
  void Find(const Request& r, bson_t* out);
  void GetMore(const Request& r, bson_t* out);
  void KillCursors(const Request& r, bson_t* out);
  void Count(const Request& r, bson_t* out);
  void Aggregate(const Request& r, bson_t* out);
  void CreateIndexes(const Request& r, bson_t* out);
  void ListIndexes(const Request& r, bson_t* out);
  void DropIndexes(const Request& r, bson_t* out);
  void ListCollections(const Request& r, bson_t* out);
  void ListDatabases(const Request& r, bson_t* out);
  void Create(const Request& r, bson_t* out);
  void Drop(const Request& r, bson_t* out);
  void DropDatabase(const Request& r, bson_t* out);
  void BuildInfo(const Request& r, bson_t* out);
  void NoOp(const Request& r, bson_t* out);

  // Answers {cursor: {firstBatch, id, ns}}, keeping a cursor for the rest.
  void CursorReply(bson_t* out, std::string ns, std::vector<DocBytes> docs,
                   std::optional<int64_t> batch_size, bool single_batch);
  void AppendBatch(bson_t* cursor, const char* name, Cursor& c, std::optional<int64_t> batch_size,
                   bool first);

  Store& store_;
  Clock clock_;
  std::unordered_map<int64_t, Cursor> cursors_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace mongo_standin
