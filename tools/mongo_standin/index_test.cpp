// Index creation, listing and enforcement, and TTL expiry.
#include <gmock/gmock.h>

#include "tools/mongo_standin/standin_fixture.h"

namespace mongo_standin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class IndexTest : public StandinTest {
 protected:
  // Pastes the collection name and spec unescaped into the command text, so both must already be
  // valid JSON: "c" and {"key": {"a": 1}} give {"createIndexes": "c", "indexes": [{"key": {"a":
  // 1}}]}. On false, err holds the server's code.
  bool CreateIndex(const char* coll, const std::string& spec, bson_error_t* err) {
    bson_t reply;
    const bool ok = mongoc_client_command_simple(
        client_.get(), "test",
        J(std::string(R"({"createIndexes": ")") + coll + R"(", "indexes": [)" + spec + "]}").get(),
        nullptr, &reply, err);
    // The driver initialises the reply on failure too, so it is released on both outcomes.
    bson_destroy(&reply);
    return ok;
  }
  std::vector<std::string> IndexNames(const char* coll) {
    auto c = Coll(coll);
    CursorPtr cur(mongoc_collection_find_indexes_with_opts(c.get(), nullptr));
    std::vector<std::string> names;
    const bson_t* doc;
    while (mongoc_cursor_next(cur.get(), &doc)) {
      bson_iter_t it;
      // The name is copied out at once, because the document belongs to the cursor and is valid
      // only until the next step.
      if (bson_iter_init_find(&it, doc, "name")) names.emplace_back(bson_iter_utf8(&it, nullptr));
    }
    // The loop above ends the same way on exhaustion and on failure. Without this check a failed
    // listing would look like a short or empty one.
    bson_error_t err;
    EXPECT_FALSE(mongoc_cursor_error(cur.get(), &err)) << err.message;
    return names;
  }
  // Inserts each document in turn; true where the insert was accepted.
  std::vector<bool> InsertEach(const char* coll, const std::vector<std::string>& docs) {
    // Inserting one by one keeps a refusal from stopping the documents after it. Accepted
    // documents stay in the collection, so the result for each depends on the order before it.
    auto c = Coll(coll);
    std::vector<bool> accepted;
    for (const auto& d : docs) {
      bson_error_t err;
      const bool ok = mongoc_collection_insert_one(c.get(), J(d).get(), nullptr, nullptr, &err);
      // A duplicate key is the expected reason for a refusal. Another code fails the test, yet the
      // result is still recorded so that positions keep matching the input.
      if (!ok) {
        EXPECT_EQ(err.code, 11000u) << d << ": " << err.message;
      }
      accepted.push_back(ok);
    }
    return accepted;
  }
};

TEST_F(IndexTest, UniqueIndexesRefuseDuplicatesOnlyWhereTheyApply) {
  // docs and accepted run in parallel. In partial_uint the first three documents fall outside the
  // filter, since b is 0 or absent, and may share a = 1. The one with b = 3 is the first to be
  // indexed, so b = 4 collides with it, while b = "s" is outside again because $gt does not cross
  // types. In the array case ["z", "y"] is refused for sharing the single element "y".
  const struct {
    const char* name;
    const char* spec;
    std::vector<std::string> docs;
    std::vector<bool> accepted;
  } cases[] = {
      {"plain", R"({"key": {"a": 1}, "name": "a_1", "unique": true})",
       {R"({"a": 1})", R"({"a": 1})", R"({"a": 1.0})", R"({"a": 2})", R"({"b": 1})", R"({"b": 2})"},
       {true, false, false, true, true, false}},  // a missing field counts as null
      {"sparse", R"({"key": {"a": 1}, "name": "a_1", "unique": true, "sparse": true})",
       {R"({"b": 1})", R"({"b": 2})", R"({"a": 5})", R"({"a": 5})"},
       {true, true, true, false}},
      {"partial_uint", R"({"key": {"a": 1}, "name": "a_1", "unique": true,
                           "partialFilterExpression": {"b": {"$exists": true, "$gt": 0}}})",
       {R"({"a": 1, "b": 0})", R"({"a": 1, "b": 0})", R"({"a": 1})", R"({"a": 1, "b": 3})",
        R"({"a": 1, "b": 4})", R"({"a": 1, "b": "s"})"},
       {true, true, true, true, false, true}},
      {"partial_string", R"({"key": {"a": 1}, "name": "a_1", "unique": true,
                             "partialFilterExpression": {"w": {"$exists": true, "$gt": ""}}})",
       {R"({"a": 1, "w": ""})", R"({"a": 1, "w": ""})", R"({"a": 1, "w": "x"})", R"({"a": 1, "w": "y"})"},
       {true, true, true, false}},
      {"compound", R"({"key": {"a": 1, "b": -1}, "unique": true})",
       {R"({"a": 1, "b": 1})", R"({"a": 1, "b": 2})", R"({"a": 1, "b": 1})", R"({"b": 1, "a": 1})"},
       {true, true, false, false}},
      {"array", R"({"key": {"tags": 1}, "unique": true})",
       {R"({"tags": ["x", "y"]})", R"({"tags": ["z", "y"]})", R"({"tags": "x"})", R"({"tags": ["w"]})"},
       {true, false, false, true}},
  };
  // The case name doubles as the collection name, which keeps one case's documents and index out
  // of the next.
  for (const auto& c : cases) {
    bson_error_t err;
    ASSERT_TRUE(CreateIndex(c.name, c.spec, &err)) << c.name << ": " << err.message;
    EXPECT_THAT(InsertEach(c.name, c.docs), ElementsAreArray(c.accepted)) << c.name;
  }
  // The compound spec gives no name, so the server builds one from fields and directions: {"a": 1,
  // "b": -1} becomes a_1_b_-1.
  EXPECT_THAT(IndexNames("compound"), ElementsAre("_id_", "a_1_b_-1"));
}

TEST_F(IndexTest, UpdatesAndUpsertsAreCheckedAgainstUniqueIndexes) {
  bson_error_t err;
  ASSERT_TRUE(CreateIndex("u", R"({"key": {"email": 1}, "name": "email_1", "unique": true})", &err));
  auto c = Coll("u");
  Insert(c.get(), {R"({"_id": 1, "email": "a"})", R"({"_id": 2, "email": "b"})"});

  // Document 1 already holds "a", so moving document 2 onto it must fail and leave document 2 with
  // "b".
  EXPECT_FALSE(mongoc_collection_update_one(c.get(), J(R"({"_id": 2})").get(),
                                            J(R"({"$set": {"email": "a"}})").get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  // The flags false, true, true mean no removal, upsert, and return the new document. Nothing has
  // _id 3, so the upsert would insert a second "b". The final listing shows that no such document
  // was left behind.
  EXPECT_FALSE(mongoc_collection_find_and_modify(c.get(), J(R"({"_id": 3})").get(), nullptr,
                                                 J(R"({"$set": {"email": "b"}})").get(), nullptr, false, true,
                                                 true, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  // Changing a document to a free key, then reusing its old key, both work.
  EXPECT_TRUE(mongoc_collection_update_one(c.get(), J(R"({"_id": 2})").get(),
                                           J(R"({"$set": {"email": "c"}})").get(), nullptr, nullptr, &err));
  // This works only if the update above took the old key "b" out of the index as well as adding
  // "c".
  EXPECT_TRUE(mongoc_collection_insert_one(c.get(), J(R"({"_id": 4, "email": "b"})").get(), nullptr, nullptr, &err))
      << err.message;
  // Deleting must free the key too: "a" is taken again by document 5 on the next insert.
  EXPECT_TRUE(mongoc_collection_delete_one(c.get(), J(R"({"_id": 1})").get(), nullptr, nullptr, &err));
  EXPECT_TRUE(mongoc_collection_insert_one(c.get(), J(R"({"_id": 5, "email": "a"})").get(), nullptr, nullptr, &err))
      << err.message;
  EXPECT_THAT(Find(c.get(), "{}", R"({"sort": {"_id": 1}})"),
              ElementsAre(Canon(R"({"_id": 2, "email": "c"})"), Canon(R"({"_id": 4, "email": "b"})"),
                          Canon(R"({"_id": 5, "email": "a"})")));
}

// Equality lookups on a unique index, plain or sparse (the game's index file
// makes its unique indexes sparse), are answered from it; each case must find
// what a scan of the whole collection finds.
TEST_F(IndexTest, LookupsThroughAUniqueIndexMatchAScan) {
  // Both variants run the same lookups. The option text is spliced in before the closing brace of
  // the spec.
  for (const char* options : {"", R"(, "sparse": true)"}) {
    SCOPED_TRACE(options);
    bson_error_t err;
    const char* coll = *options ? "sparse" : "plain";
    ASSERT_TRUE(CreateIndex(coll, std::string(R"({"key": {"uid": 1}, "name": "uid_1", "unique": true)") + options + "}", &err))
        << err.message;
    auto c = Coll(coll);
    Insert(c.get(), {R"({"_id": 1, "uid": 10, "v": 1})", R"({"_id": 2, "uid": {"$numberLong": "11"}, "v": 2})",
                     R"({"_id": 3, "uid": [12, 13], "v": 3})", R"({"_id": 4, "uid": "s", "v": 4})",
                     R"({"_id": 5, "v": 5})"});
    // ids names the documents expected by _id, at most one per filter, so result order plays no
    // part.
    const struct {
      const char* filter;
      std::vector<int> ids;
    } cases[] = {
        {R"({"uid": 10})", {1}},
        {R"({"uid": {"$numberLong": "10"}})", {1}},  // numbers compare by value
        {R"({"uid": 11})", {2}},
        {R"({"uid": 13})", {3}},  // an element of an indexed array
        {R"({"uid": "s"})", {4}},
        {R"({"uid": {"$eq": 10}})", {1}},
        {R"({"uid": 10, "v": 1})", {1}},
        {R"({"uid": 10, "v": 2})", {}},  // the rest of the filter still applies
        {R"({"v": 2, "uid": 11})", {2}},
        {R"({"uid": 99})", {}},
        {R"({"uid": null})", {5}},  // not an index lookup: scanned (a sparse index leaves 5 out)
        {R"({"uid": 10.0})", {1}},
    };
    // The expected documents are fetched by _id, away from the uid index under test, and then
    // compared whole. An empty ids list leaves want empty, so the filter must find nothing.
    for (const auto& k : cases) {
      std::vector<std::string> want;
      for (int id : k.ids) {
        for (const auto& d : Find(c.get(), "{\"_id\": " + std::to_string(id) + "}")) want.push_back(d);
      }
      EXPECT_EQ(Find(c.get(), k.filter), want) << k.filter;
    }
  }
}

TEST_F(IndexTest, CreateListAndDropIndexes) {
  bson_error_t err;
  // A missing collection lists no index.
  EXPECT_TRUE(IndexNames("fresh").empty());
  // Creating an index on a missing collection creates the collection, along with its _id_ index,
  // as the listing further down shows. The unnamed spec becomes k_1, which is why the next call
  // counts as the same index.
  ASSERT_TRUE(CreateIndex("fresh", R"({"key": {"k": 1}})", &err)) << err.message;
  ASSERT_TRUE(CreateIndex("fresh", R"({"key": {"k": 1}, "name": "k_1"})", &err)) << "the same index again";
  // The name k_1 is taken by a different key, which gives 86. The next attempt has the same name
  // and key but other options, which gives 85.
  EXPECT_FALSE(CreateIndex("fresh", R"({"key": {"other": 1}, "name": "k_1"})", &err));
  EXPECT_EQ(err.code, 86u);
  EXPECT_FALSE(CreateIndex("fresh", R"({"key": {"k": 1}, "name": "k_1", "unique": true})", &err));
  EXPECT_EQ(err.code, 85u);
  EXPECT_FALSE(CreateIndex("fresh", R"({"key": {"k": "text"}})", &err));
  EXPECT_EQ(err.code, 67u);
  ASSERT_TRUE(CreateIndex("fresh", R"({"key": {"at": 1}, "expireAfterSeconds": 30})", &err));
  // Neither the repeated creation nor the three refused ones may add an entry.
  EXPECT_THAT(IndexNames("fresh"), ElementsAre("_id_", "k_1", "at_1"));

  auto c = Coll("fresh");
  CursorPtr cur(mongoc_collection_find_indexes_with_opts(c.get(), nullptr));
  const bson_t* doc;
  std::vector<std::string> specs;
  while (mongoc_cursor_next(cur.get(), &doc)) specs.push_back(ToJson(doc));
  // Indexes are listed in creation order, so the last one is the TTL index. The whole spec is
  // compared, including the generated name and the v field.
  EXPECT_EQ(specs.back(), Canon(R"({"v": 2, "key": {"at": 1}, "name": "at_1", "expireAfterSeconds": 30})"));

  // A unique index cannot be built over documents that already collide.
  Insert(c.get(), {R"({"k": 1})", R"({"k": 1})"});
  // The descending key makes this a different index from k_1, so the refusal comes from the two
  // documents with k = 1 and not from an option conflict.
  EXPECT_FALSE(CreateIndex("fresh", R"({"key": {"k": -1}, "unique": true})", &err));
  EXPECT_EQ(err.code, 11000u);

  EXPECT_TRUE(mongoc_collection_drop_index(c.get(), "k_1", &err)) << err.message;
  EXPECT_FALSE(mongoc_collection_drop_index(c.get(), "k_1", &err));
  EXPECT_EQ(err.code, 27u);
  // The _id_ index cannot be dropped. The listing after this also shows that the failed unique
  // build left no index.
  EXPECT_FALSE(mongoc_collection_drop_index(c.get(), "_id_", &err));
  EXPECT_THAT(IndexNames("fresh"), ElementsAre("_id_", "at_1"));
}

TEST_F(IndexTest, TtlIndexesDeleteExpiredDocuments) {
  bson_error_t err;
  ASSERT_TRUE(CreateIndex("ttl", R"({"key": {"at": 1}, "expireAfterSeconds": 60})", &err));
  // One reading of the clock serves all the dates below, so their distances from each other are
  // exact.
  const int64_t now = SystemMs();
  // Yields extended JSON, for example {"$date": {"$numberLong": "1000"}} for 1000.
  auto date = [](int64_t ms) { return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + R"("}})"; };
  auto c = Coll("ttl");
  Insert(c.get(), {R"({"_id": 1, "at": )" + date(now - 120'000) + "}",       // expired
                   R"({"_id": 2, "at": )" + date(now) + "}",                 // expires in 60 s
                   R"({"_id": 3, "at": [)" + date(now - 90'000) + ", " + date(now + 3'600'000) + "]}",
                   R"({"_id": 4, "at": "not a date"})", R"({"_id": 5})"});
  // Expiry is run by hand here, so the test need not wait for it. With a 60 s limit, document 1 at
  // 120 s old goes, and so does document 3, whose earliest date is 90 s old.
  server_->Housekeep();
  EXPECT_THAT(Ids(c.get(), "{}"), ElementsAre(2, 4, 5)) << "an array expires by its earliest date";
  // Document 2 is dated now and expires 60 s later, so 61 s puts it just past the limit. Documents
  // 4 and 5 hold no date and therefore never expire.
  clock_offset_ms_ = 61'000;
  server_->Housekeep();
  EXPECT_THAT(Ids(c.get(), "{}"), ElementsAre(4, 5));
}

}  // namespace
}  // namespace mongo_standin::testing
