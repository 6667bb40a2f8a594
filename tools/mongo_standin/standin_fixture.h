// A stand-in server in the test process and a libmongoc client talking to it.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/mongo_standin/server.h"

namespace mongo_standin::testing {

// libbson allocates these documents, so they must go back through bson_destroy and not through
// delete.
struct BsonFree {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using Bson = std::unique_ptr<bson_t, BsonFree>;

// Canonical extended JSON to BSON; fails the test on a typo.
inline Bson J(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  EXPECT_NE(b, nullptr) << json << ": " << err.message;
  // EXPECT_NE does not end the test, so an empty document takes the place of a failed parse and
  // callers can pass the result on without a null check.
  return Bson(b ? b : bson_new());
}

inline std::string ToJson(const bson_t* b) {
  char* s = bson_as_relaxed_extended_json(b, nullptr);
  std::string out = s;
  // The string comes from libbson's allocator, so it is copied out and released with bson_free.
  bson_free(s);
  return out;
}

// The same document printed the way ToJson prints it, for comparisons.
inline std::string Canon(const std::string& json) { return ToJson(J(json).get()); }

struct ClientFree {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionFree {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Client = std::unique_ptr<mongoc_client_t, ClientFree>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionFree>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorFree>;

inline Client Connect(int port) {
  // The static runs mongoc_init once per process, before the first client is made, even when
  // several tests or threads call Connect.
  static const bool init = [] {
    mongoc_init();
    return true;
  }();
  (void)init;
  // A short server selection timeout makes a test fail after about three seconds when no server
  // answers, well under the driver's default.
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(port) +
                          "/?serverSelectionTimeoutMS=3000&appname=standin_test";
  return Client(mongoc_client_new(uri.c_str()));
}

inline int64_t SystemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets its own server on a free port and, as no dbpath is set, with its data in memory
// alone.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    // Without the background thread, TTL and cursor expiry happen when a test calls Housekeep, so
    // their timing is under the test's control.
    options.background_housekeeping = false;
    // Raising the offset makes time pass without sleeping: adding 61,000 lets a date from now
    // outlive a 60-second TTL.
    options.clock = [this] { return SystemMs() + clock_offset_ms_.load(); };
    server_ = std::make_unique<Server>(options);
    server_->Start();
    client_ = Connect(server_->port());
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    // The client goes first, so its connections are closed before the server shuts down.
    client_.reset();
    server_.reset();
  }

  CollectionPtr Coll(const char* name = "c", const char* db = "test") {
    return CollectionPtr(mongoc_client_get_collection(client_.get(), db, name));
  }

  // Runs a command; returns the reply (also on failure) and fills err.
  Bson Command(const std::string& json, const char* db = "test", bson_error_t* err = nullptr) {
    bson_t reply;
    bson_error_t local;
    // The driver initialises the reply on failure too, so it is copied and destroyed either way.
    mongoc_client_command_simple(client_.get(), db, J(json).get(), nullptr, &reply,
                                 err ? err : &local);
    Bson out(bson_copy(&reply));
    bson_destroy(&reply);
    return out;
  }

  void Insert(mongoc_collection_t* c, const std::vector<std::string>& docs) {
    for (const auto& d : docs) {
      bson_error_t err;
      // A failed ASSERT leaves this helper only; the calling test goes on unless it checks for the
      // failure.
      ASSERT_TRUE(mongoc_collection_insert_one(c, J(d).get(), nullptr, nullptr, &err))
          << d << ": " << err.message;
    }
  }

  // The documents a find returns, as JSON; err is set when it fails.
  std::vector<std::string> Find(mongoc_collection_t* c, const std::string& filter,
                                const std::string& opts = "{}", bson_error_t* err = nullptr) {
    CursorPtr cur(mongoc_collection_find_with_opts(c, J(filter).get(), J(opts).get(), nullptr));
    std::vector<std::string> out;
    // The cursor owns the document and may reuse it at the next step, so its contents are
    // converted inside the loop.
    const bson_t* doc;
    while (mongoc_cursor_next(cur.get(), &doc)) out.push_back(ToJson(doc));
    bson_error_t local;
    // An error counts as a test failure unless the caller passed `err`, which means the test wants
    // to inspect it.
    if (mongoc_cursor_error(cur.get(), err ? err : &local) && !err)
      ADD_FAILURE() << filter << ": " << local.message;
    return out;
  }

  // The integer _id values a find returns.
  std::vector<int> Ids(mongoc_collection_t* c, const std::string& filter,
                       const std::string& opts = "{}") {
    CursorPtr cur(mongoc_collection_find_with_opts(c, J(filter).get(), J(opts).get(), nullptr));
    std::vector<int> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cur.get(), &doc)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "_id")) out.push_back(static_cast<int>(bson_iter_as_int64(&it)));
    }
    bson_error_t err;
    if (mongoc_cursor_error(cur.get(), &err)) ADD_FAILURE() << filter << ": " << err.message;
    return out;
  }

  // Atomic since server threads read it while the test changes it, and declared before server_ so
  // that it outlives the clock callback using it.
  std::atomic<int64_t> clock_offset_ms_{0};
  std::unique_ptr<Server> server_;
  Client client_;
};

}  // namespace mongo_standin::testing
