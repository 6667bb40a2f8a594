// Inserts, updates, upserts, deletes, findAndModify and counts through libmongoc.
#include <gmock/gmock.h>

#include "tools/mongo_standin/standin_fixture.h"

namespace mongo_standin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Reads a number at a dotted path, walking arrays by index as in "writeErrors.0.index". A missing
// path gives -999, which no expectation in these tests uses, so an absent field shows up as a
// failed comparison. The libbson conversion also turns a bool into 0 or 1 and widens an int32, so
// this cannot tell one numeric type from another.
int64_t Int(const bson_t* doc, const char* path) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, path, &found)) return -999;
  return bson_iter_as_int64(&found);
}

// Tests presence whatever the type. An upsertedId may be a string or an ObjectId, and Int would
// report either as 0.
bool Has(const bson_t* doc, const char* path) {
  bson_iter_t it, found;
  return bson_iter_init(&it, doc) && bson_iter_find_descendant(&it, path, &found);
}

// The document without its _id, for upserts whose _id is generated.
std::string WithoutId(const std::string& json) {
  Bson doc = J(json);
  // The noinit copy appends to a document that must already be initialised, hence the initialiser
  // here. The nullptr in the call below ends its variadic list of excluded keys.
  bson_t out = BSON_INITIALIZER;
  bson_copy_to_excluding_noinit(doc.get(), &out, "_id", nullptr);
  std::string s = ToJson(&out);
  bson_destroy(&out);
  return s;
}

using CrudTest = StandinTest;

// Every row starts from the same stored document, so rows do not depend on one another. A non-zero
// code selects the failure checks, in which the after and modified columns are not read.
TEST_F(CrudTest, UpdateOperatorsRewriteTheDocument) {
  const struct {
    const char* update;
    const char* after;  // empty when the update must fail
    // Stays 0 when the result equals the old document, although the filter matched: setting n to
    // its present 1, or adding "a" to a set that holds it, gives matchedCount 1 and modifiedCount
    // 0.
    int64_t modified;
    uint32_t code;
  } cases[] = {
      {R"({"$set": {"n": 5}})", R"({"_id": 1, "n": 5, "tags": ["a"], "o": {"x": 1}})", 1, 0},
      {R"({"$set": {"o.y": 2}})", R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1, "y": 2}})", 1, 0},
      {R"({"$set": {"p.q": 2}})", R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1}, "p": {"q": 2}})", 1, 0},
      {R"({"$set": {"n": 1}})", R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1}})", 0, 0},
      {R"({"$unset": {"o": ""}})", R"({"_id": 1, "n": 1, "tags": ["a"]})", 1, 0},
      {R"({"$unset": {"zz": ""}})", R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1}})", 0, 0},
      {R"({"$inc": {"n": 2}})", R"({"_id": 1, "n": 3, "tags": ["a"], "o": {"x": 1}})", 1, 0},
      {R"({"$inc": {"n": 0.5}})", R"({"_id": 1, "n": 1.5, "tags": ["a"], "o": {"x": 1}})", 1, 0},
      {R"({"$inc": {"m": -2}})", R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1}, "m": -2})", 1, 0},
      {R"({"$push": {"tags": "b"}})", R"({"_id": 1, "n": 1, "tags": ["a", "b"], "o": {"x": 1}})", 1, 0},
      {R"({"$push": {"list": {"$each": [1, 2]}}})",
       R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1}, "list": [1, 2]})", 1, 0},
      {R"({"$addToSet": {"tags": "a"}})", R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1}})", 0, 0},
      {R"({"$addToSet": {"tags": {"$each": ["a", "c", "c"]}}})",
       R"({"_id": 1, "n": 1, "tags": ["a", "c"], "o": {"x": 1}})", 1, 0},
      {R"({"$pull": {"tags": "a"}})", R"({"_id": 1, "n": 1, "tags": [], "o": {"x": 1}})", 1, 0},
      {R"({"$set": {"tags.2": "z"}})", R"({"_id": 1, "n": 1, "tags": ["a", null, "z"], "o": {"x": 1}})", 1, 0},
      {R"({"$setOnInsert": {"n": 9}})", R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1}})", 0, 0},
      {R"({"k": 1})", R"({"_id": 1, "k": 1})", 1, 0},  // a replacement keeps _id
      {R"({"$inc": {"tags": 1}})", "", 0, 14},
      {R"({"$inc": {"n": "1"}})", "", 0, 14},
      {R"({"$set": {"_id": 2}})", "", 0, 66},
      {R"({"$set": {"n.x": 1}})", "", 0, 28},
      {R"({"$push": {"n": 1}})", "", 0, 2},
      {R"({"$rename": {"n": "m"}})", "", 0, 9},
  };
  for (const auto& c : cases) {
    auto coll = Coll("upd");
    // The rows share one collection, so it is emptied first; otherwise the insert of _id 1 below
    // would collide with the document left by the previous row.
    mongoc_collection_delete_many(coll.get(), J("{}").get(), nullptr, nullptr, nullptr);
    Insert(coll.get(), {R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1}})"});
    bson_t reply;
    bson_error_t err;
    // The text begins with {" so index 2 is the first letter of the first key: '$' for {"$set"...}
    // and 'k' for {"k": 1}. The choice is needed because libmongoc itself refuses operators in
    // replace_one and plain fields in update_one, before anything reaches the server.
    const bool is_replacement = c.update[2] != '$';
    const bool ok = is_replacement
                        ? mongoc_collection_replace_one(coll.get(), J(R"({"_id": 1})").get(),
                                                        J(c.update).get(), nullptr, &reply, &err)
                        : mongoc_collection_update_one(coll.get(), J(R"({"_id": 1})").get(),
                                                       J(c.update).get(), nullptr, &reply, &err);
    if (c.code) {
      EXPECT_FALSE(ok) << c.update;
      // The server's code must come through libmongoc unchanged; for example $inc on the tags
      // array has to arrive as 14.
      EXPECT_EQ(err.code, c.code) << c.update << ": " << err.message;
      EXPECT_THAT(Find(coll.get(), "{}"),
                  ElementsAre(Canon(R"({"_id": 1, "n": 1, "tags": ["a"], "o": {"x": 1}})")))
          << "a failed update changes nothing: " << c.update;
    } else {
      EXPECT_TRUE(ok) << c.update << ": " << err.message;
      EXPECT_EQ(Int(&reply, "matchedCount"), 1) << c.update;
      EXPECT_EQ(Int(&reply, "modifiedCount"), c.modified) << c.update;
      EXPECT_THAT(Find(coll.get(), "{}"), ElementsAre(Canon(c.after))) << c.update;
    }
    // libmongoc initialises the reply whether the call succeeds or fails, so both branches end in
    // this one destroy.
    bson_destroy(&reply);
  }
}

// Each row is sent twice. The repeat proves that the seeded document satisfies the filter it came
// from: {"name": "m", "age": {"$exists": false}} must leave age out, or the second round would
// insert another document.
TEST_F(CrudTest, UpsertsSeedTheNewDocumentFromTheFilter) {
  const struct {
    const char* filter;
    const char* update;
    const char* inserted;  // without _id unless the filter fixes it
  } cases[] = {
      {R"({"_id": "k1"})", R"({"$set": {"v": 1}})", R"({"_id": "k1", "v": 1})"},
      {R"({"name": "n", "o.p": 3})", R"({"$set": {"v": 1}})", R"({"name": "n", "o": {"p": 3}, "v": 1})"},
      {R"({"name": "m", "age": {"$exists": false}})", R"({"$setOnInsert": {"c": 1}})", R"({"name": "m", "c": 1})"},
      {R"({"$and": [{"a": 1}, {"b": {"$eq": 2}}]})", R"({"$set": {"n": 1}})", R"({"a": 1, "b": 2, "n": 1})"},
      {R"({"_id": 7})", R"({"v": 2})", R"({"_id": 7, "v": 2})"},
  };
  for (const auto& c : cases) {
    auto coll = Coll("ups");
    mongoc_collection_delete_many(coll.get(), J("{}").get(), nullptr, nullptr, nullptr);
    // Chooses the libmongoc call by the first letter of the first key, as in the operator test
    // above.
    const bool replacement = c.update[2] != '$';
    for (int round = 0; round < 2; ++round) {
      bson_t reply;
      bson_error_t err;
      auto opts = J(R"({"upsert": true})");
      const bool ok = replacement ? mongoc_collection_replace_one(coll.get(), J(c.filter).get(),
                                                                  J(c.update).get(), opts.get(), &reply, &err)
                                  : mongoc_collection_update_one(coll.get(), J(c.filter).get(),
                                                                 J(c.update).get(), opts.get(), &reply, &err);
      ASSERT_TRUE(ok) << c.filter << ": " << err.message;
      // The first round inserts; the second finds what the first inserted.
      EXPECT_EQ(Has(&reply, "upsertedId"), round == 0) << c.filter;
      // The round number doubles as the expected count: 0 matched when the document is inserted, 1
      // when it is found again.
      EXPECT_EQ(Int(&reply, "matchedCount"), round) << c.filter;
      bson_destroy(&reply);
    }
    const auto docs = Find(coll.get(), "{}");
    // A second document here would mean that the repeat missed the first one. The check also
    // guards the docs[0] access below.
    ASSERT_EQ(docs.size(), 1u) << c.filter;
    // A generated _id differs on every run, so it is stripped before comparing. When the filter
    // fixes it, as with "k1", the whole document is compared, including the place of _id.
    const bool fixed_id = std::string(c.inserted).find("_id") != std::string::npos;
    EXPECT_EQ(fixed_id ? docs[0] : WithoutId(docs[0]), Canon(c.inserted)) << c.filter;
  }
}

// Three documents with ids 1, 1 and 2 are sent in one call. Ordered mode stops at the second,
// leaving {1}; unordered mode skips it and still stores 2, leaving {1, 2}.
TEST_F(CrudTest, OrderedAndUnorderedInsertsStopOrGoOnAtDuplicates) {
  for (bool ordered : {true, false}) {
    auto coll = Coll(ordered ? "ordered" : "unordered");
    std::vector<Bson> docs;
    for (const char* d : {R"({"_id": 1})", R"({"_id": 1})", R"({"_id": 2})"}) docs.push_back(J(d));
    // These are borrowed pointers; the docs vector owns the documents and has to outlive the
    // insert call.
    const bson_t* ptrs[] = {docs[0].get(), docs[1].get(), docs[2].get()};
    bson_t reply;
    bson_error_t err;
    auto opts = J(ordered ? R"({"ordered": true})" : R"({"ordered": false})");
    // insert_many returns false as soon as one document fails, even though others were stored, so
    // the partial result has to be read from the reply.
    EXPECT_FALSE(mongoc_collection_insert_many(coll.get(), ptrs, 3, opts.get(), &reply, &err));
    EXPECT_EQ(err.code, 11000u) << err.message;
    EXPECT_EQ(Int(&reply, "insertedCount"), ordered ? 1 : 2);
    // The index is the position in the batch sent, counted from 0, so the second copy of _id 1 is
    // reported as 1 in both modes.
    EXPECT_EQ(Int(&reply, "writeErrors.0.index"), 1);
    bson_destroy(&reply);
    EXPECT_THAT(Ids(coll.get(), "{}"), ElementsAreArray(ordered ? std::vector<int>{1} : std::vector<int>{1, 2}));
  }
}

// Three documents are stored, two of them with g. The counts then follow: update_many touches 2,
// delete_one removes 1 of those 2, and the final delete_many removes the remaining 2, one of which
// never had g.
TEST_F(CrudTest, InsertGivesAnIdAndManyUpdatesAndDeletesCountWhatTheyTouch) {
  auto coll = Coll("many");
  bson_error_t err;
  // Here libmongoc adds the _id on the client before sending, so this insert does not exercise id
  // generation on the server.
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), J(R"({"x": 1})").get(), nullptr, nullptr, &err));
  // A document sent without _id (the raw insert command) gets an ObjectId first.
  Command(R"({"insert": "many", "documents": [{"x": 2, "g": 1}, {"x": 3, "g": 1}]})");
  const auto docs = Find(coll.get(), R"({"x": 2})");
  ASSERT_EQ(docs.size(), 1u);
  // rfind with start position 0 is a prefix test: the generated _id must be an ObjectId and also
  // the first field of the document.
  EXPECT_EQ(docs[0].rfind(R"({ "_id" : { "$oid" : ")", 0), 0u) << docs[0];

  bson_t reply;
  ASSERT_TRUE(mongoc_collection_update_many(coll.get(), J(R"({"g": 1})").get(),
                                            J(R"({"$set": {"g": 2}})").get(), nullptr, &reply, &err));
  EXPECT_EQ(Int(&reply, "matchedCount"), 2);
  EXPECT_EQ(Int(&reply, "modifiedCount"), 2);
  bson_destroy(&reply);

  // Two documents match g = 2 at this point, and delete_one must stop after the first.
  ASSERT_TRUE(mongoc_collection_delete_one(coll.get(), J(R"({"g": 2})").get(), nullptr, &reply, &err));
  EXPECT_EQ(Int(&reply, "deletedCount"), 1);
  bson_destroy(&reply);
  ASSERT_TRUE(mongoc_collection_delete_many(coll.get(), J("{}").get(), nullptr, &reply, &err));
  EXPECT_EQ(Int(&reply, "deletedCount"), 2);
  bson_destroy(&reply);
  EXPECT_TRUE(Find(coll.get(), "{}").empty());
}

// The counter pattern: $inc with $set and $setOnInsert, upsert, returning the new document.
TEST_F(CrudTest, FindAndModifyCounterStartsAtTheIncrementAndKeepsCreateAt) {
  auto coll = Coll("counters");
  // One timestamp feeds both fields, so they differ only through the operator. With 1000, 2000 and
  // 3000 passed in, UpdateAt follows each call while CreateAt stays at the 1000 of the inserting
  // call.
  const auto update = [](int64_t now) {
    return J(R"({"$inc": {"Seq": {"$numberLong": "1"}}, "$set": {"UpdateAt": {"$numberLong": ")" +
             std::to_string(now) + R"("}}, "$setOnInsert": {"CreateAt": {"$numberLong": ")" +
             std::to_string(now) + R"("}}})");
  };
  for (int64_t call = 1; call <= 3; ++call) {
    bson_t reply;
    bson_error_t err;
    // The three flags are remove, upsert and return-new. With upsert and return-new set, even the
    // first call, which finds nothing, has a value document to check.
    ASSERT_TRUE(mongoc_collection_find_and_modify(coll.get(), J(R"({"_id": "GameServerID"})").get(),
                                                  nullptr, update(1000 * call).get(), nullptr, false,
                                                  true, true, &reply, &err))
        << err.message;
    // A missing Seq starts at the increment itself, so the three calls return 1, 2 and 3.
    EXPECT_EQ(Int(&reply, "value.Seq"), call);
    EXPECT_EQ(Int(&reply, "value.CreateAt"), 1000);
    EXPECT_EQ(Int(&reply, "value.UpdateAt"), 1000 * call);
    // The reply holds a bool, which Int turns into 0 for the inserting call and 1 for the later
    // ones.
    EXPECT_EQ(Int(&reply, "lastErrorObject.updatedExisting"), call > 1);
    bson_iter_t it;
    // The type is read from the iterator because Int would give the same number for an int32.
    ASSERT_TRUE(bson_iter_init(&it, &reply) && bson_iter_find_descendant(&it, "value.Seq", &it));
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64) << "an int64 increment keeps the type";
    bson_destroy(&reply);
  }
}

// The rows share one collection and run in order, so they may not be rearranged. The fourth row
// expects null because the third has already removed _id 3, and the fifth leaves no trace because
// it neither matches nor upserts.
TEST_F(CrudTest, FindAndModifyOptions) {
  auto coll = Coll("fam");
  Insert(coll.get(), {R"({"_id": 1, "p": 5, "q": "a"})", R"({"_id": 2, "p": 9, "q": "b"})",
                      R"({"_id": 3, "p": 7, "q": "c"})"});
  // With return_new false the reply carries the document before the change: the first row writes
  // "top" to _id 2, chosen by the descending sort on p, yet gets back "b". An upsert that asks for
  // the old document gets null, as for _id 43.
  const struct {
    const char* query;
    const char* sort;  // nullable
    const char* update;
    const char* fields;
    bool remove, upsert, return_new;
    const char* value;  // "null" for no document
  } cases[] = {
      {R"({"p": {"$gt": 4}})", R"({"p": -1})", R"({"$set": {"q": "top"}})", nullptr, false, false, false,
       R"({"_id": 2, "p": 9, "q": "b"})"},
      {R"({"p": {"$gt": 4}})", R"({"p": -1})", R"({"$set": {"q": "top2"}})", R"({"q": 1, "_id": 0})", false,
       false, true, R"({"q": "top2"})"},
      {R"({"_id": 3})", nullptr, nullptr, nullptr, true, false, false, R"({"_id": 3, "p": 7, "q": "c"})"},
      {R"({"_id": 3})", nullptr, nullptr, nullptr, true, false, false, "null"},
      {R"({"_id": 42})", nullptr, R"({"$set": {"q": "x"}})", nullptr, false, false, true, "null"},
      {R"({"_id": 43})", nullptr, R"({"$set": {"q": "x"}})", nullptr, false, true, false, "null"},
      {R"({"_id": 44})", nullptr, R"({"q": "y"})", nullptr, false, true, true, R"({"_id": 44, "q": "y"})"},
  };
  for (const auto& c : cases) {
    bson_t reply;
    bson_error_t err;
    // A null column gives an empty Bson, whose get() passes null to libmongoc and so leaves that
    // option out of the command. The remove rows need this, since remove and update exclude each
    // other.
    Bson sort = c.sort ? J(c.sort) : nullptr;
    Bson update = c.update ? J(c.update) : nullptr;
    Bson fields = c.fields ? J(c.fields) : nullptr;
    ASSERT_TRUE(mongoc_collection_find_and_modify(coll.get(), J(c.query).get(), sort.get(), update.get(),
                                                  fields.get(), c.remove, c.upsert, c.return_new, &reply,
                                                  &err))
        << c.query << ": " << err.message;
    bson_iter_t it;
    // The key must be present even when no document is returned; its type then tells null from a
    // document.
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "value"));
    if (std::string(c.value) == "null") {
      EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_NULL) << c.query;
    } else {
      uint32_t len;
      const uint8_t* data;
      // The bytes are borrowed from the reply and the static bson only views them, so value needs
      // no destroy but must be used before the reply is released.
      bson_iter_document(&it, &len, &data);
      bson_t value;
      bson_init_static(&value, data, len);
      EXPECT_EQ(ToJson(&value), Canon(c.value)) << c.query;
    }
    bson_destroy(&reply);
  }
  // 3 was removed, 42 was not upserted, and 43 and 44 were inserted by their rows.
  EXPECT_THAT(Ids(coll.get(), "{}"), ElementsAre(1, 2, 43, 44));
}

TEST_F(CrudTest, CountDocumentsAndEstimatedCount) {
  auto coll = Coll("counted");
  for (int i = 0; i < 30; ++i)
    Insert(coll.get(), {R"({"_id": )" + std::to_string(i) + R"(, "even": )" + (i % 2 ? "false" : "true") + "}"});
  // The ids run from 0 to 29, so 15 are even. Skip is applied before limit: _id >= 25 matches 5
  // documents, skipping 2 leaves 3, and the limit of 10 cuts nothing.
  const struct {
    const char* filter;
    const char* opts;
    int64_t n;
  } cases[] = {
      {"{}", "{}", 30},
      {R"({"even": true})", "{}", 15},
      {R"({"even": true})", R"({"skip": 10})", 5},
      {R"({"even": true})", R"({"limit": 4})", 4},
      {R"({"_id": {"$gte": 25}})", R"({"skip": 2, "limit": 10})", 3},
      {R"({"missing": 1})", "{}", 0},
  };
  for (const auto& c : cases) {
    bson_error_t err;
    // libmongoc returns -1 on failure, which equals no expected count, so an error fails the
    // comparison and prints its message.
    EXPECT_EQ(mongoc_collection_count_documents(coll.get(), J(c.filter).get(), J(c.opts).get(), nullptr,
                                                nullptr, &err),
              c.n)
        << c.filter << " " << c.opts << ": " << err.message;
  }
  bson_error_t err;
  EXPECT_EQ(mongoc_collection_estimated_document_count(coll.get(), nullptr, nullptr, nullptr, &err), 30)
      << err.message;
  // Counting in a collection that was never created has to give 0, not an error.
  auto none = Coll("no_such_collection");
  EXPECT_EQ(mongoc_collection_count_documents(none.get(), J("{}").get(), nullptr, nullptr, nullptr, &err), 0)
      << err.message;
}

// Document 4 has no v: it adds 1 to the count of group "a" but nothing to the sum. There 2 + 4
// gives an int64 6 because one operand is an int64, while group "b" keeps the double 3.5.
TEST_F(CrudTest, AggregateStages) {
  auto coll = Coll("agg");
  Insert(coll.get(), {R"({"_id": 1, "g": "a", "v": 2})", R"({"_id": 2, "g": "b", "v": 3.5})",
                      R"({"_id": 3, "g": "a", "v": {"$numberLong": "4"}})", R"({"_id": 4, "g": "a"})"});
  const struct {
    const char* pipeline;
    // Compared in order, so the $group row that yields two documents sorts them by _id. The "z"
    // row expects no output at all: $count over no input emits no document instead of a zero.
    std::vector<const char*> out;
  } cases[] = {
      {R"([{"$match": {"g": "a"}}, {"$group": {"_id": 1, "n": {"$sum": 1}, "t": {"$sum": "$v"}}}])",
       {R"({"_id": 1, "n": 3, "t": {"$numberLong": "6"}})"}},
      {R"([{"$group": {"_id": "$g", "t": {"$sum": "$v"}}}, {"$sort": {"_id": 1}}])",
       {R"({"_id": "a", "t": {"$numberLong": "6"}})", R"({"_id": "b", "t": 3.5})"}},
      {R"([{"$match": {"v": {"$exists": true}}}, {"$count": "n"}])", {R"({"n": 3})"}},
      {R"([{"$match": {"g": "z"}}, {"$count": "n"}])", {}},
      {R"([{"$sort": {"_id": -1}}, {"$skip": 1}, {"$limit": 2}, {"$project": {"g": 1}}])",
       {R"({"_id": 3, "g": "a"})", R"({"_id": 2, "g": "b"})"}},
  };
  for (const auto& c : cases) {
    CursorPtr cur(mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, J(c.pipeline).get(), nullptr, nullptr));
    std::vector<std::string> got;
    const bson_t* doc;
    while (mongoc_cursor_next(cur.get(), &doc)) got.push_back(ToJson(doc));
    bson_error_t err;
    // mongoc_cursor_next returns false both at the end and on failure. Without this check an error
    // would pass for the empty result that the "z" row expects.
    EXPECT_FALSE(mongoc_cursor_error(cur.get(), &err)) << c.pipeline << ": " << err.message;
    std::vector<std::string> want;
    for (const char* o : c.out) want.push_back(Canon(o));
    EXPECT_EQ(got, want) << c.pipeline;
  }
  // An unsupported stage does not fail the aggregate call itself; the error surfaces through the
  // cursor once the first document is asked for.
  CursorPtr bad(mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, J(R"([{"$lookup": {}}])").get(),
                                            nullptr, nullptr));
  const bson_t* doc;
  EXPECT_FALSE(mongoc_cursor_next(bad.get(), &doc));
  bson_error_t err;
  EXPECT_TRUE(mongoc_cursor_error(bad.get(), &err));
  EXPECT_EQ(err.code, 40324u);
}

}  // namespace
}  // namespace mongo_standin::testing
