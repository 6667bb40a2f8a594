// Each outside service answers through its real client library.
#include "tests/support/test_services.h"

#include <hiredis/hiredis.h>
#include <mongoc/mongoc.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using testsvc::MongoTest;
using testsvc::RedisTest;

// Replies are owned by unique_ptr, so one is also freed when a failed ASSERT leaves the test body
// early.
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Null defaults let one helper serve formats with zero, one or two %s: redisCommand reads only as
// many arguments as the format names.
Reply Command(redisContext* c, const char* fmt, const char* a = nullptr, const char* b = nullptr) {
  return Reply(static_cast<redisReply*>(redisCommand(c, fmt, a, b)));
}

TEST_F(RedisTest, PingSetGetWithPassword) {
  std::unique_ptr<redisContext, decltype(&redisFree)> c(
      redisConnect(redis().host.c_str(), redis().port), &redisFree);
  // redisConnect can return null or a context whose err is set, so both are checked before a
  // command goes out.
  ASSERT_TRUE(c && !c->err);

  auto refused = Command(c.get(), "PING");
  // A null reply would mean the connection failed; a refusal for want of a password is still a
  // reply, of type error.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, REDIS_REPLY_ERROR) << "the server must ask for a password";

  auto auth = Command(c.get(), "AUTH %s", redis().password.c_str());
  ASSERT_EQ(auth->type, REDIS_REPLY_STATUS);
  EXPECT_STREQ(Command(c.get(), "PING")->str, "PONG");
  Command(c.get(), "SET %s %s", "k", "v");
  auto got = Command(c.get(), "GET %s", "k");
  ASSERT_EQ(got->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(got->str, got->len), "v");
}

TEST_F(RedisTest, EveryTestStartsWithAnEmptyStore) {
  std::unique_ptr<redisContext, decltype(&redisFree)> c(
      redisConnect(redis().host.c_str(), redis().port), &redisFree);
  ASSERT_TRUE(c && !c->err);
  Command(c.get(), "AUTH %s", redis().password.c_str());
  // The flush in SetUp must have run for this to be 0, because the fixture's tests all leave a key
  // behind.
  EXPECT_EQ(Command(c.get(), "DBSIZE")->integer, 0);
  Command(c.get(), "SET %s %s", "left", "over");
}

TEST(NatsService, PublishSubscribeRoundTripNeedsToken) {
  const auto& info = testsvc::Nats();

  natsConnection* anonymous = nullptr;
  // Connecting without a token has to fail, which shows that the later success is due to the
  // token.
  EXPECT_NE(natsConnection_ConnectTo(&anonymous, info.Url().c_str()), NATS_OK);
  natsConnection_Destroy(anonymous);

  natsOptions* opts = nullptr;
  ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
  natsOptions_SetURL(opts, info.Url().c_str());
  natsOptions_SetToken(opts, info.token.c_str());
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_Connect(&nc, opts), NATS_OK);

  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, nc, "smoke.subject"), NATS_OK);
  // The flush waits for the server's answer, so the subscription is registered before the message
  // is published.
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(nc, "smoke.subject", "hello"), NATS_OK);
  natsMsg* msg = nullptr;
  // Waits at most 2000 ms, so a lost message fails the test instead of hanging it.
  ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 2000), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), "hello");
  natsMsg_Destroy(msg);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
}

TEST_F(MongoTest, PingInsertAndFindThroughLibmongoc) {
  mongoc_client_t* client = mongoc_client_new(mongo().Uri().c_str());
  ASSERT_NE(client, nullptr);
  bson_error_t err;
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  EXPECT_TRUE(mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &err)) << err.message;
  bson_destroy(ping);

  mongoc_collection_t* coll = mongoc_client_get_collection(client, db_name_.c_str(), "smoke");
  bson_t* doc = BCON_NEW("_id", BCON_UTF8("k"), "v", BCON_INT64(42));
  EXPECT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err)) << err.message;
  bson_t* filter = BCON_NEW("_id", BCON_UTF8("k"));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
  // The cursor owns the document found points to, and the next mongoc_cursor_next may replace it,
  // so "v" is read before the cursor advances again.
  const bson_t* found = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor, &found));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, found, "v"));
  EXPECT_EQ(bson_iter_int64(&it), 42);
  // The filter on _id matches exactly one document, so a second step must find nothing.
  EXPECT_FALSE(mongoc_cursor_next(cursor, &found));
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  bson_destroy(doc);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
}

TEST(ChildProcessTest, StopEndsAChildThatIgnoresNothing) {
  testsvc::ChildProcess p({"sleep", "30"});
  EXPECT_TRUE(p.Running());
  // SIGTERM ends sleep by default, so the child should be gone well before the 1000 ms grace and
  // its own 30 seconds run out.
  p.Stop(1000);
  EXPECT_FALSE(p.Running());
}

}  // namespace
