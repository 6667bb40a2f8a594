/*
 * Exercises the record helpers against a live MongoDB, using a small Order type stored through its
 * key table. The fixture connects when needed and holds one collection handle per test; Put and
 * Get seed and read back orders through the same helpers under test. The cases cover version
 * conflicts, upserts, cursors, find-and-modify, empty handles and an exhausted pool. The last one
 * replaces the shared connection and has to restore it for the tests that follow.
 */
#include "xkit_util/db_mgr/record_store.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/test_services.h"

namespace store_test {

// A small stored record with a version and a status, like the programs' own.
struct Order {
  int64_t Id = 0;
  uint32_t Version = 0;
  int32_t Status = 0;
  std::string Owner;
  uint64_t Amount = 0;
  bool operator==(const Order&) const = default;
};

// Id is stored as "_id", which MongoDB always indexes as unique; the duplicate-key test relies on
// that.
constexpr db_mgr::BsonKeys kOrderKeys{
    db_mgr::BsonKey{"_id", &Order::Id}, db_mgr::BsonKey{"Version", &Order::Version},
    db_mgr::BsonKey{"Status", &Order::Status}, db_mgr::BsonKey{"Owner", &Order::Owner},
    db_mgr::BsonKey{"Amount", &Order::Amount}};
// These two sit in Order's own namespace so that the unqualified calls in the db_mgr templates
// find them by argument-dependent lookup.
void ToBson(const Order& o, db_mgr::BsonWriter& w) { kOrderKeys.Write(o, w); }
void FromBson(const db_mgr::BsonReader& r, Order& o) { kOrderKeys.Read(r, o); }

}  // namespace store_test

namespace db_mgr {
namespace {

using store_test::Order;

class RecordStoreTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so it has to be checked here
    // before the connection is used.
    if (IsSkipped()) return;
    if (!Connected()) {
      ASSERT_EQ(Connect(mongo().Uri(), 4), "");
    }
    coll_ = GetCollection(db_name_, "orders");
    ASSERT_TRUE(coll_) << coll_.error();
  }
  // Dropping the handle gives its client back to the pool for the next test.
  void TearDown() override { coll_ = Collection(); }

  void Put(const std::vector<Order>& orders) {
    for (const auto& o : orders) {
      auto r = InsertRecord(coll_, o);
      // An ASSERT leaves only Put: the test is marked failed, but its body goes on.
      ASSERT_TRUE(r.ok()) << r.error;
      ASSERT_TRUE(r.value);
    }
  }
  std::optional<Order> Get(int64_t id) {
    auto r = FindOne<Order>(coll_, KeyDoc("_id", id));
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(r.ok()) << r.error;
    return r.value;
  }
  // The filter of a versioned save: it matches only while the stored version is still the one the
  // writer read.
  static BsonDoc IdAndVersion(int64_t id, uint32_t version) {
    return MakeDoc([&](BsonWriter& w) { w.Put("_id", id).Put("Version", version); });
  }

  Collection coll_;
};

TEST_F(RecordStoreTest, InsertFindAndDuplicateKey) {
  // The amount is the largest uint64_t, which does not fit BSON's signed 64-bit integer, so the
  // comparison below also checks that such values survive the round trip.
  const Order a{1, 1, 0, "ann", 18446744073709551615ull};
  Put({a});
  EXPECT_EQ(Get(1), a);
  EXPECT_EQ(Get(2), std::nullopt);

  auto again = InsertRecord(coll_, Order{1, 9, 0, "bob", 5});
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_FALSE(again.value) << "an existing key is an answer, not a failure";
  // The stored order is still ann's, so the refused insert changed nothing.
  EXPECT_EQ(Get(1), a);
}

TEST_F(RecordStoreTest, VersionedReplaceSeesItsConflict) {
  Put({{1, 1, 0, "ann", 10}});
  Order next{1, 2, 0, "ann", 20};

  auto saved = ReplaceRecord(coll_, IdAndVersion(1, 1), next);
  ASSERT_TRUE(saved.ok()) << saved.error;
  EXPECT_EQ(saved.value.matched, 1);
  EXPECT_EQ(saved.value.modified, 1);

  // A writer still holding version 1 must learn that it lost.
  auto stale = ReplaceRecord(coll_, IdAndVersion(1, 1), Order{1, 2, 0, "ann", 99});
  ASSERT_TRUE(stale.ok()) << stale.error;
  // The first save moved the stored Version to 2, so a filter on Version 1 matches nothing. A
  // caller has to read matched 0 as the conflict, because the command itself succeeded.
  EXPECT_EQ(stale.value.matched, 0);
  EXPECT_EQ(stale.value.modified, 0);
  EXPECT_EQ(stale.value.upserted, 0);
  EXPECT_EQ(Get(1), next);
}

TEST_F(RecordStoreTest, UpsertByKeyInsertsThenReplaces) {
  // The wanted counts are in the order matched, modified, upserted: first an insert (0, 0, 1),
  // then a replacement of that document (1, 1, 0).
  const struct {
    Order rec;
    WriteCount want;
  } steps[] = {
      {{5, 1, 0, "cat", 1}, {0, 0, 1}},
      {{5, 2, 0, "cat", 2}, {1, 1, 0}},
  };
  for (const auto& s : steps) {
    auto r = UpsertByKey(coll_, "_id", s.rec.Id, s.rec);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value.matched, s.want.matched);
    EXPECT_EQ(r.value.modified, s.want.modified);
    EXPECT_EQ(r.value.upserted, s.want.upserted);
    EXPECT_EQ(Get(5), s.rec);
  }
}

TEST_F(RecordStoreTest, UpdateOneByStatusGrantsOnce) {
  Put({{7, 1, 0, "ann", 100}});
  // Status 0 is part of the filter, so checking and changing the state is one atomic step on the
  // server. After the first update Status is 1 and the same filter no longer matches.
  const BsonDoc pending = MakeDoc([](BsonWriter& w) { w.Int64("_id", 7).Int32("Status", 0); });
  const BsonDoc paid =
      MakeDoc([](BsonWriter& w) { w.Doc("$set", [](BsonWriter& s) { s.Int32("Status", 1); }); });

  auto first = UpdateOne(coll_, pending, paid);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.value.matched, 1);
  EXPECT_EQ(first.value.modified, 1);
  auto second = UpdateOne(coll_, pending, paid);
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.value.modified, 0) << "a second grant must see nothing to change";
  EXPECT_EQ(Get(7)->Status, 1);

  // A whole document is no update: refused, not applied.
  auto bad = UpdateOne(coll_, pending, MakeDoc([](BsonWriter& w) { w.Int32("Status", 5); }));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(Get(7)->Status, 1);
}

TEST_F(RecordStoreTest, CursorCountAndDeleteMany) {
  Put({{1, 1, 0, "ann", 3}, {2, 1, 1, "bob", 1}, {3, 1, 0, "cat", 2}, {4, 1, 0, "dan", 4}});
  const BsonDoc open = KeyDoc("Status", int32_t{0});

  FindOptions by_amount;
  // -1 sorts downwards: the open orders have amounts 3 (ann), 2 (cat) and 4 (dan), which gives
  // dan, ann, cat. Bob's status is 1, so he is filtered out.
  by_amount.sort = KeyDoc("Amount", int32_t{-1});
  auto all = FindMany<Order>(coll_, open, by_amount);
  ASSERT_TRUE(all.ok()) << all.error;
  std::vector<std::string> owners;
  for (const auto& o : all.value) owners.push_back(o.Owner);
  EXPECT_EQ(owners, (std::vector<std::string>{"dan", "ann", "cat"}));

  std::vector<int64_t> seen;
  auto n = ForEachRecord<Order>(coll_, BsonDoc(), FindOptions{}, [&](Order&& o) {
    seen.push_back(o.Id);
    return seen.size() < 2;  // stop after two
  });
  ASSERT_TRUE(n.ok()) << n.error;
  // The callback returns true at size 1 and false at size 2, and the document that stopped it is
  // counted too.
  EXPECT_EQ(n.value, 2);
  EXPECT_EQ(seen.size(), 2u);

  FindOptions page;
  // Paging needs a sort, since natural order promises nothing. Ids 1 to 4 with skip 1 and limit 2
  // leave 2 and 3.
  page.sort = KeyDoc("_id", int32_t{1});
  page.skip = 1;
  page.limit = 2;
  // MongoDB keeps _id in a projection unless it is excluded, so Id is still filled below.
  page.projection = KeyDoc("Owner", int32_t{1});
  auto got = FindMany<Order>(coll_, BsonDoc(), page);
  ASSERT_TRUE(got.ok()) << got.error;
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].Id, 2);
  EXPECT_EQ(got.value[0].Owner, "bob");
  // Bob's stored amount is 1; the 0 is the member's default, left alone because the field was
  // absent.
  EXPECT_EQ(got.value[0].Amount, 0u) << "the projection left Amount out";

  EXPECT_EQ(Count(coll_, open).value, 3);
  auto del = DeleteMany(coll_, open);
  ASSERT_TRUE(del.ok()) << del.error;
  EXPECT_EQ(del.value, 3);
  EXPECT_EQ(Count(coll_, BsonDoc()).value, 1);
  // Deleting when nothing matches is a success with count 0.
  EXPECT_EQ(DeleteMany(coll_, open).value, 0);
}

TEST_F(RecordStoreTest, FindOneAndModifyAnswersBeforeOrAfter) {
  Put({{1, 1, 0, "ann", 10}});
  // The cases share one collection and run in order. Order 1 goes from 10 to 15 and answers 15,
  // then goes to 20 but answers the old 15. Id 9 is missing at first, is created by the upsert
  // with Amount 5, and is then removed, answering that 5. Reordering the rows changes the expected
  // values.
  const struct {
    const char* name;
    int64_t id;
    bool upsert, return_new, remove;
    std::optional<uint64_t> want_amount;
    int64_t left;  // documents afterwards
  } cases[] = {
      {"after the change", 1, false, true, false, 15, 1},
      {"before the change", 1, false, false, false, 15, 1},
      {"nothing matches", 9, false, true, false, std::nullopt, 1},
      {"upsert creates", 9, true, true, false, 5, 2},
      {"remove answers the removed", 9, false, false, true, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FindAndModifyOptions o;
    if (!c.remove) {
      o.update = MakeDoc(
          [](BsonWriter& w) { w.Doc("$inc", [](BsonWriter& s) { s.Int64("Amount", 5); }); });
    }
    o.upsert = c.upsert;
    o.return_new = c.return_new;
    o.remove = c.remove;
    auto r = FindOneAndModifyRecord<Order>(coll_, KeyDoc("_id", c.id), o);
    ASSERT_TRUE(r.ok()) << r.error;
    if (c.want_amount) {
      ASSERT_TRUE(r.value.has_value());
      EXPECT_EQ(r.value->Amount, *c.want_amount);
    } else {
      EXPECT_FALSE(r.value.has_value());
    }
    EXPECT_EQ(Count(coll_, BsonDoc()).value, c.left);
  }
}

// Every helper answers a failure on a handle without a client.
TEST_F(RecordStoreTest, AnEmptyHandleIsAFailureEverywhere) {
  const Collection none;
  const BsonDoc f = KeyDoc("_id", int64_t{1});
  EXPECT_FALSE(FindOne<Order>(none, f).ok());
  EXPECT_FALSE(FindMany<Order>(none, f).ok());
  EXPECT_FALSE(InsertRecord(none, Order{}).ok());
  EXPECT_FALSE(ReplaceRecord(none, f, Order{}).ok());
  EXPECT_FALSE(UpsertByKey(none, "_id", 1, Order{}).ok());
  // f holds no update operators, but the handle is checked first, so the driver never sees it.
  EXPECT_FALSE(UpdateOne(none, f, f).ok());
  EXPECT_FALSE(DeleteMany(none, f).ok());
  EXPECT_FALSE(Count(none, f).ok());
  EXPECT_FALSE(FindOneAndModify(none, f, {}).ok());
}

// A pool whose clients are all taken answers an empty handle after the
// URL's wait limit instead of waiting for ever or handing on no client.
TEST_F(RecordStoreTest, ABusyPoolIsAFailureAfterTheWaitLimit) {
  // The fixture's client has to be back in the pool before the pool is torn down.
  coll_ = Collection();
  Disconnect();
  // With room for one client, the handle held below exhausts the pool.
  ASSERT_EQ(Connect(mongo().Uri() + "/?waitQueueTimeoutMS=200", 1), "");
  {
    Collection held = GetCollection(db_name_, "orders");
    ASSERT_TRUE(held) << held.error();
    const auto start = std::chrono::steady_clock::now();
    Collection second = GetCollection(db_name_, "orders");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(second);
    EXPECT_NE(second.error().find("no pooled client"), std::string::npos) << second.error();
    // The lower bound sits below the 200 ms limit to allow for timer slack; the upper one leaves
    // room for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(5));
    auto r = FindOne<Order>(second, BsonDoc());
    // The handle's own error text is passed on unchanged, so the caller learns why there was no
    // client.
    EXPECT_EQ(r.error, second.error());
    auto seq = NextSeq(db_name_, "counters", "k", 1);
    EXPECT_FALSE(seq.ok());
  }
  Collection again = GetCollection(db_name_, "orders");  // the held client is back
  EXPECT_TRUE(again) << again.error();
  again = Collection();
  Disconnect();
  // SetUp connects only when there is no connection, so without this later tests would run on the
  // one-client pool or its remains.
  ASSERT_EQ(Connect(mongo().Uri(), 4), "");
}

}  // namespace
}  // namespace db_mgr
