// Filters, sorts and projections through libmongoc.
#include <gmock/gmock.h>

#include "tools/mongo_standin/standin_fixture.h"

namespace mongo_standin::testing {
namespace {

using ::testing::ElementsAreArray;

// Stores four small documents before each test and checks which ids or documents come back for
// tables of filters, sort options and projections. Ids gives the matching ids in the order
// returned, so the tables check order as well as membership, while Find gives whole documents or
// an error. The expected values depend on the exact types and missing fields of the four
// documents, so a change to one of them affects all the tables.
class FilterTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    coll_ = Coll("filters");
    // Field a holds an int32, an int64, a double and a string, to test comparison across types.
    // Document 2 stores n as an explicit null, while the others lack n, which separates null from
    // $exists. Document 4 has no field besides _id and a, so it stands for missing values.
    Insert(coll_.get(),
           {R"({"_id": 1, "a": 1, "s": "x", "f": false, "arr": [1, 2, 3], "sub": {"b": 5},
                "docs": [{"k": 1, "v": "p"}, {"k": 2, "v": "q"}]})",
            R"({"_id": 2, "a": {"$numberLong": "2"}, "s": "", "f": true, "arr": [4],
                "sub": {"b": 6}, "n": null})",
            R"({"_id": 3, "a": 3.0, "s": "yy", "docs": [{"k": 3}]})",
            R"({"_id": 4, "a": "1"})"});
  }
  CollectionPtr coll_;
};

TEST_F(FilterTest, MatchesAsTheServerDoes) {
  // For "docs.v": null, document 3 matches by an element without v, and 2 and 4 because they have
  // no docs. The $elemMatch on k 1 and v "q" finds nothing, since those values sit in different
  // elements of document 1. The $in list [4, 1] still yields 1 before 4: results follow the stored
  // order, not the list.
  const struct {
    const char* filter;
    std::vector<int> ids;
  } cases[] = {
      {R"({"a": 1})", {1}},
      {R"({"a": 2})", {2}},  // int32 finds int64
      {R"({"a": 3})", {3}},  // int32 finds double
      {R"({"a": {"$numberLong": "3"}})", {3}},
      {R"({"a": {"$eq": 1}})", {1}},
      {R"({"a": {"$gt": 1}})", {2, 3}},  // the string "1" is not compared with numbers
      {R"({"a": {"$gte": 1, "$lt": 3}})", {1, 2}},
      {R"({"a": {"$lte": 2.5}})", {1, 2}},
      {R"({"a": {"$in": [1, "1"]}})", {1, 4}},
      {R"({"a": {"$nin": [1, 2, 3]}})", {4}},
      {R"({"f": false})", {1}},  // a missing field is not false
      {R"({"f": null})", {3, 4}},
      {R"({"n": null})", {1, 2, 3, 4}},
      {R"({"n": {"$exists": true}})", {2}},
      {R"({"f": {"$exists": false}})", {3, 4}},
      {R"({"f": {"$ne": true}})", {1, 3, 4}},
      {R"({"s": {"$gt": ""}})", {1, 3}},
      {R"({"s": {"$ne": null}})", {1, 2, 3}},
      {R"({"arr": 2})", {1}},
      {R"({"arr": [1, 2, 3]})", {1}},
      {R"({"arr": {"$gt": 3}})", {2}},
      {R"({"arr.1": 2})", {1}},
      {R"({"sub.b": 6})", {2}},
      {R"({"sub": {"b": 5}})", {1}},
      {R"({"docs.k": 2})", {1}},
      {R"({"docs.0.k": 3})", {3}},
      {R"({"docs.v": null})", {2, 3, 4}},  // every element of 1 has v
      {R"({"docs": {"$elemMatch": {"k": 2, "v": "q"}}})", {1}},
      {R"({"docs": {"$elemMatch": {"k": 1, "v": "q"}}})", {}},
      {R"({"arr": {"$elemMatch": {"$gt": 3}}})", {2}},
      {R"({"$or": [{"a": 1}, {"s": "yy"}]})", {1, 3}},
      {R"({"$and": [{"a": {"$gte": 1}}, {"a": {"$lte": 2}}]})", {1, 2}},
      {R"({"_id": 3})", {3}},
      {R"({"_id": 3.0})", {3}},
      {R"({"_id": {"$eq": 4}})", {4}},
      {R"({"_id": {"$in": [4, 1]}})", {1, 4}},
      {R"({})", {1, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_THAT(Ids(coll_.get(), c.filter), ElementsAreArray(c.ids)) << c.filter;
}

// Regular expressions, as $regex or as a literal value, are pattern matches
// the stand-in does not do: refused, never answered with nothing.
TEST_F(FilterTest, UnsupportedFiltersAreRefused) {
  // Some regular expressions are nested in $in or $or, so the check has to reach inner levels. In
  // the last filter the branch a: 2 matches document 2, yet the whole filter must still be
  // refused.
  const char* const filters[] = {
      R"({"a": {"$foo": 1}})",
      R"({"$where": "1"})",
      R"({"$or": []})",
      R"({"s": {"$regex": "^y"}})",
      R"({"_id": {"$regularExpression": {"pattern": "^x", "options": ""}}})",
      R"({"s": {"$regularExpression": {"pattern": "y", "options": "i"}}})",
      R"({"a": {"$in": [1, {"$regularExpression": {"pattern": "1", "options": ""}}]}})",
      R"({"$or": [{"a": 2}, {"sub.b": {"$regularExpression": {"pattern": "5", "options": ""}}}]})",
  };
  for (const char* filter : filters) {
    bson_error_t err;
    Find(coll_.get(), filter, "{}", &err);
    // Code 2 is the server's BadValue. Checking the code tells a refusal from an empty result.
    EXPECT_EQ(err.code, 2u) << filter << ": " << err.message;
  }
}

TEST_F(FilterTest, SortsFollowTheBsonOrder) {
  // Documents with equal keys keep their stored order: 3 and 4 both lack arr and stay 3, 4 in
  // either direction. Ascending, document 1 counts as 1 and document 2 as 4; descending, document
  // 1 counts as 3. Skip and limit apply after the sort, so 4, 3, 2, 1 with skip 1 and limit 2
  // gives 3, 2.
  const struct {
    const char* opts;
    std::vector<int> ids;
  } cases[] = {
      {R"({"sort": {"a": 1}})", {1, 2, 3, 4}},  // numbers by value, then strings
      {R"({"sort": {"a": -1}})", {4, 3, 2, 1}},
      {R"({"sort": {"s": 1}})", {4, 2, 1, 3}},     // missing sorts as null, first
      {R"({"sort": {"arr": 1}})", {3, 4, 1, 2}},   // arrays by their smallest element
      {R"({"sort": {"arr": -1}})", {2, 1, 3, 4}},  // and by their largest descending
      {R"({"sort": {"f": -1, "_id": 1}})", {2, 1, 3, 4}},
      {R"({"sort": {"_id": -1}, "skip": 1, "limit": 2})", {3, 2}},
      {R"({"skip": 3})", {4}},
      {R"({"limit": 1})", {1}},
  };
  for (const auto& c : cases) EXPECT_THAT(Ids(coll_.get(), "{}", c.opts), ElementsAreArray(c.ids)) << c.opts;
}

TEST_F(FilterTest, ProjectionsKeepOrDropFields) {
  // _id stays unless it is set to 0, which is allowed beside included fields. A path through an
  // array applies to each element, so "docs.k" keeps k in both. The value false excludes just as 0
  // does, and including a missing field adds nothing.
  const struct {
    const char* projection;
    const char* doc;
  } cases[] = {
      {R"({"a": 1})", R"({"_id": 1, "a": 1})"},
      {R"({"a": 1, "_id": 0})", R"({"a": 1})"},
      {R"({"sub.b": 1})", R"({"_id": 1, "sub": {"b": 5}})"},
      {R"({"docs.k": 1, "_id": 0})", R"({"docs": [{"k": 1}, {"k": 2}]})"},
      {R"({"docs.v": 0, "arr": 0, "sub": 0, "s": 0, "f": false})",
       R"({"_id": 1, "a": 1, "docs": [{"k": 1}, {"k": 2}]})"},
      {R"({"_id": 0, "missing": 1})", R"({})"},
  };
  for (const auto& c : cases) {
    const auto got = Find(coll_.get(), R"({"_id": 1})",
                          std::string(R"({"projection": )") + c.projection + "}");
    // Canon brings the expected text into the form that Find returns, so spacing in the table
    // doesn't matter.
    EXPECT_THAT(got, ElementsAreArray({Canon(c.doc)})) << c.projection;
  }
  bson_error_t err;
  // Including a and excluding s in one projection is contradictory for any field but _id, so it is
  // an error and not a guess at one of the two.
  Find(coll_.get(), "{}", R"({"projection": {"a": 1, "s": 0}})", &err);
  EXPECT_EQ(err.code, 31254u) << err.message;
}

}  // namespace
}  // namespace mongo_standin::testing
