/*
 * Pins down the stored form of the shared records. One test compares documents with ones built by
 * hand through libbson, which catches a renamed key that a round trip would miss, as both
 * directions would change together. Others check that nested records survive a round trip, that
 * numbers of another BSON type are accepted, and that missing, null or unknown fields do no harm.
 * The last stores a record in a real MongoDB and finds it again by nested fields.
 */
#include "server_common_data/records_bson.h"

#include <gtest/gtest.h>

#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace common_struct_data {
namespace {

using db_mgr::BsonDoc;
using db_mgr::FromBsonDoc;
using db_mgr::ToBsonDoc;

// Has the top bit set, so as a signed 64-bit integer it is -9223372036854775803, the form in which
// it is stored.
constexpr uint64_t kHighUuid = 0x8000000000000005ULL;  // above 2^63
constexpr int64_t kHighUuidBits = static_cast<int64_t>(kHighUuid);

MLString Lit(std::string v, std::vector<MLString> params = {}) {
  return MLString{MLString::kTypeString, std::move(v), std::move(params)};
}

// Holds params two levels deep and two rewards, one with an id above 2^63, so a round trip covers
// nesting, list order and the sign bit.
RewardNoticeData SampleNotice() {
  RewardNoticeData n;
  n.Type = RewardNoticeTypeShop;
  n.Title = MLString{MLString::kTypeTextId, "shop_title", {Lit("x", {Lit("deep")}), Lit("y")}};
  n.Reward.List = {{PropTypeItem, 2000002, 0, 500}, {PropTypeCat, 1001, kHighUuid, 1}};
  n.CreateTime = 1700000000123;
  return n;
}

// The second device entry has empty strings and a negative score. The two days are 86400000 ms
// apart with the later one first, so sorting the list would show up as a difference.
CollectionImeiRecordInfo SampleImei() {
  CollectionImeiRecordInfo r;
  r.Imei = "dev-1";
  r.LastUpdateTime = 1700000000001;
  r.OtherDataList = {{"line", 11, 12, "android", "pixel", "p7", "gl3", 80},
                     {"web", 21, 22, "", "", "", "", -1}};
  r.OnlineDayRecord = {1699920000000, 1699833600000};
  r.CreateAt = 5;
  r.UpdateAt = 6;
  return r;
}

// The stored form of each record, written by hand with libbson: exact key
// names, key order and stored types.
struct KeyCase {
  const char* name;
  BsonDoc (*ours)();
  // Returns a new document that the caller owns; BsonDoc::Adopt takes it over in the loop below.
  // Captureless lambdas convert to these plain function pointers.
  bson_t* (*by_hand)();
};

TEST(RecordsBson, StoredKeysAndTypesMatchDocumentsBuiltByHand) {
  const KeyCase cases[] = {
      {"MLString",
       [] {
         // The inner param has no params of its own, yet an empty "C" array is expected for it:
         // empty lists are written, not left out.
         return ToBsonDoc(MLString{1, "k", {Lit("p")}});
       },
       [] {
         return BCON_NEW("A", BCON_INT64(1), "B", BCON_UTF8("k"), "C", "[", "{", "A", BCON_INT64(0),
                         "B", BCON_UTF8("p"), "C", "[", "]", "}", "]");
       }},
      {"AnyPropData",
       [] {
         return ToBsonDoc(AnyPropData{PropTypeCat, 7, kHighUuid, -3});
       },
       [] {
         // The enum is stored as int32 and the unsigned 32-bit config id as int64, where its full
         // range fits without turning negative.
         return BCON_NEW("Tp", BCON_INT32(1), "ID", BCON_INT64(7), "UD", BCON_INT64(kHighUuidBits),
                         "Ct", BCON_INT64(-3));
       }},
      {"RewardNoticeData",
       [] {
         return ToBsonDoc(RewardNoticeData{RewardNoticeTypeInvitee, Lit("t"),
                                           RewardData{{{PropTypeItem, 9, 0, 2}}}, 77});
       },
       [] {
         return BCON_NEW("Type", BCON_INT32(1), "Title", "{", "A", BCON_INT64(0), "B",
                         BCON_UTF8("t"), "C", "[", "]", "}", "Reward", "{", "List", "[", "{", "Tp",
                         BCON_INT32(2), "ID", BCON_INT64(9), "UD", BCON_INT64(0), "Ct",
                         BCON_INT64(2), "}", "]", "}", "CT", BCON_INT64(77));
       }},
      {"Pair",
       [] {
         // 1 << 40 does not fit in 32 bits, so a narrowed second field would fail here.
         return ToBsonDoc(Pair{2000001, 1LL << 40});
       },
       [] { return BCON_NEW("First", BCON_INT64(2000001), "Second", BCON_INT64(1LL << 40)); }},
      {"UserDisplayData",
       [] {
         return ToBsonDoc(UserDisplayData{kHighUuid, "neko", 12, 3, 99});
       },
       [] {
         return BCON_NEW("A", BCON_INT64(kHighUuidBits), "B", BCON_UTF8("neko"), "C",
                         BCON_INT64(12), "D", BCON_INT64(3), "S", BCON_INT64(99));
       }},
      {"BackgroundShowMessage",
       [] {
         return ToBsonDoc(BackgroundShowMessage{3, "t", "st", "c", "s"});
       },
       [] {
         return BCON_NEW("Lang", BCON_INT64(3), "Title", BCON_UTF8("t"), "SubTitle",
                         BCON_UTF8("st"), "Content", BCON_UTF8("c"), "Sign", BCON_UTF8("s"));
       }},
      {"StcLoginWhiteListInfo",
       [] {
         return ToBsonDoc(StcLoginWhiteListInfo{{{"1.2.3.4", "office"}}});
       },
       [] {
         return BCON_NEW("ItemList", "[", "{", "Ip", BCON_UTF8("1.2.3.4"), "Desc",
                         BCON_UTF8("office"), "}", "]");
       }},
      {"StcLoginBlackListInfo",
       [] {
         return ToBsonDoc(StcLoginBlackListInfo{{{"5.6.7.8", "abuse"}, {"::1", ""}}});
       },
       [] {
         return BCON_NEW("ItemList", "[", "{", "Ip", BCON_UTF8("5.6.7.8"), "Desc",
                         BCON_UTF8("abuse"), "}", "{", "Ip", BCON_UTF8("::1"), "Desc",
                         BCON_UTF8(""), "}", "]");
       }},
      {"CollectionImeiRecordInfo",
       [] {
         CollectionImeiRecordInfo r;
         r.Imei = "d";
         r.LastUpdateTime = 1;
         r.OtherDataList = {{"c", 2, 3, "os", "dn", "dm", "gv", 4}};
         r.OnlineDayRecord = {86400000};
         r.CreateAt = 5;
         r.UpdateAt = 6;
         return ToBsonDoc(r);
       },
       [] {
         return BCON_NEW("Imei", BCON_UTF8("d"), "LastUpdateTime", BCON_INT64(1), "OtherDataList",
                         "[", "{", "ChannelId", BCON_UTF8("c"), "CreateTime", BCON_INT64(2),
                         "LastLoginTime", BCON_INT64(3), "OperatingSystem", BCON_UTF8("os"),
                         "DeviceName", BCON_UTF8("dn"), "DeviceModel", BCON_UTF8("dm"),
                         "GraphicsDeviceVersion", BCON_UTF8("gv"), "Score", BCON_INT32(4), "}", "]",
                         "OnlineDayRecord", "[", BCON_INT64(86400000), "]", "CreateAt",
                         BCON_INT64(5), "UpdateAt", BCON_INT64(6));
       }},
  };
  for (const KeyCase& c : cases) {
    const BsonDoc ours = c.ours();
    const BsonDoc want = BsonDoc::Adopt(c.by_hand());
    // Compares the encoded bytes, so key order and number types count as well as values: an int32
    // 1 in place of an int64 1 fails.
    EXPECT_TRUE(bson_equal(ours.get(), want.get()))
        << c.name << "\n ours: " << ours.Json() << "\n want: " << want.Json();
  }
}

TEST(RecordsBson, NestedRecordsRoundTrip) {
  // The literal "##0##" must come back as it is, since storing a text does not fill its
  // placeholders. The empty MLString checks that a blank param keeps its place in the list.
  const MLString title{
      MLString::kTypeTextId, "k", {Lit("a", {Lit("b", {Lit("c")})}), Lit("##0##"), MLString{}}};
  EXPECT_EQ(FromBsonDoc<MLString>(ToBsonDoc(title).get()), title);

  const RewardNoticeData notice = SampleNotice();
  EXPECT_EQ(FromBsonDoc<RewardNoticeData>(ToBsonDoc(notice).get()), notice);

  const CollectionImeiRecordInfo imei = SampleImei();
  EXPECT_EQ(FromBsonDoc<CollectionImeiRecordInfo>(ToBsonDoc(imei).get()), imei);

  // The largest values of both widths: ~0ULL is stored as -1 and must read back unsigned, while
  // ~0U is stored as 4294967295.
  const UserDisplayData card{~0ULL, "名前", ~0U, 0, kHighUuid};
  EXPECT_EQ(FromBsonDoc<UserDisplayData>(ToBsonDoc(card).get()), card);

  const BackgroundShowMessage msg{5, "제목", "sub", "body\nline", "sig"};
  EXPECT_EQ(FromBsonDoc<BackgroundShowMessage>(ToBsonDoc(msg).get()), msg);

  const StcLoginWhiteListInfo white{{{"10.0.0.1", "a"}, {"10.0.0.2", "b"}}};
  EXPECT_EQ(FromBsonDoc<StcLoginWhiteListInfo>(ToBsonDoc(white).get()), white);
  const StcLoginBlackListInfo black{{{"10.0.0.3", "c"}}};
  EXPECT_EQ(FromBsonDoc<StcLoginBlackListInfo>(ToBsonDoc(black).get()), black);

  const Pair pair{~0U, -(1LL << 55)};
  EXPECT_EQ(FromBsonDoc<Pair>(ToBsonDoc(pair).get()), pair);
}

TEST(RecordsBson, NumbersStoredAsOtherTypesReadBack) {
  // As another writer or a hand edit may store them: unsigned as int32,
  // counts as double, times as int32.
  const BsonDoc notice = BsonDoc::Adopt(BCON_NEW(
      "Type", BCON_INT64(2), "Title", "{", "A", BCON_INT32(1), "B", BCON_UTF8("k"), "}", "Reward",
      "{", "List", "[", "{", "Tp", BCON_DOUBLE(2.0), "ID", BCON_INT32(2000002), "UD",
      BCON_INT32(-1), "Ct", BCON_DOUBLE(1e15), "}", "]", "}", "CT", BCON_INT32(1234)));
  // The int32 -1 under "UD" is sign-extended to 64 bits and so reads as ~0ULL, and the double 1e15
  // is a whole number that converts exactly. The title has no "C" key, which gives empty params.
  RewardNoticeData want;
  want.Type = RewardNoticeTypeShop;
  want.Title = MLString{MLString::kTypeTextId, "k", {}};
  want.Reward.List = {{PropTypeItem, 2000002, ~0ULL, 1000000000000000}};
  want.CreateTime = 1234;
  EXPECT_EQ(FromBsonDoc<RewardNoticeData>(notice.get()), want);

  const BsonDoc card =
      BsonDoc::Adopt(BCON_NEW("C", BCON_INT32(-1), "D", BCON_DOUBLE(7.0), "S", BCON_DOUBLE(12.0)));
  // In a 32-bit unsigned field -1 reads as ~0U. "A" and "B" are absent and give 0 and an empty
  // name.
  EXPECT_EQ(FromBsonDoc<UserDisplayData>(card.get()), (UserDisplayData{0, "", ~0U, 7, 12}));
}

TEST(RecordsBson, MissingAndNullFieldsReadAsZero) {
  // A notice written before titles existed, with a null reward, plus keys
  // this program does not know.
  const BsonDoc doc =
      BsonDoc::Adopt(BCON_NEW("CT", BCON_INT64(9), "Reward", BCON_NULL, "_id", BCON_INT32(1),
                              "Future", "{", "x", BCON_INT32(1), "}"));
  // Starts from a filled record, so that a type, title or reward left over from before the read
  // would make the comparison fail. That is why FromBson is called directly on an existing object.
  RewardNoticeData out = SampleNotice();  // overwritten completely
  FromBson(db_mgr::BsonReader(doc.get()), out);
  RewardNoticeData want;
  want.CreateTime = 9;
  EXPECT_EQ(out, want);

  // A null list and an empty array both read as an empty list.
  const BsonDoc device = BsonDoc::Adopt(
      BCON_NEW("Imei", BCON_UTF8("d"), "OtherDataList", BCON_NULL, "OnlineDayRecord", "[", "]"));
  CollectionImeiRecordInfo want_device;
  want_device.Imei = "d";
  EXPECT_EQ(FromBsonDoc<CollectionImeiRecordInfo>(device.get()), want_device);
}

class RecordsBsonMongoTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so this one has to stop by
    // itself before it uses the server.
    if (IsSkipped()) return;
    // The connection belongs to the process, not to the fixture, so it is opened when there is
    // none yet. Connect returns an empty string on success.
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 2), "");
    }
  }
};

// A cut-down player document that puts a plain number, a record, a list of records and a wrapped
// list side by side, as a larger stored record would.
struct StoredPlayerPart {
  int32_t ServerGameID = 0;
  UserDisplayData Card;
  std::vector<RewardNoticeData> Notices;
  StcLoginWhiteListInfo White;
  bool operator==(const StoredPlayerPart&) const = default;
};

constexpr db_mgr::BsonKeys kStoredPlayerPartKeys{
    db_mgr::BsonKey{"ServerGameID", &StoredPlayerPart::ServerGameID},
    db_mgr::BsonKey{"Card", &StoredPlayerPart::Card},
    db_mgr::BsonKey{"Notices", &StoredPlayerPart::Notices},
    db_mgr::BsonKey{"White", &StoredPlayerPart::White},
};
// These stand in the namespace of the type, where argument-dependent lookup finds them for the
// db_mgr templates.
void ToBson(const StoredPlayerPart& r, db_mgr::BsonWriter& w) { kStoredPlayerPartKeys.Write(r, w); }
void FromBson(const db_mgr::BsonReader& r, StoredPlayerPart& out) {
  kStoredPlayerPartKeys.Read(r, out);
}

TEST_F(RecordsBsonMongoTest, StoredFormIsAcceptedQueriedAndReadBack) {
  const StoredPlayerPart rec{131077,
                             UserDisplayData{kHighUuid, "neko", 3, 4, 5},
                             {SampleNotice(), RewardNoticeData{}},
                             StcLoginWhiteListInfo{{{"127.0.0.1", "local"}}}};
  db_mgr::Collection coll = db_mgr::GetCollection(db_name_, "game_users");
  ASSERT_TRUE(coll);
  bson_error_t err;
  {
    const BsonDoc doc = ToBsonDoc(rec);
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &err))
        << err.message;
    // A decoy with the same ServerGameID but another user id and no notices, so the filter has to
    // tell the two apart by the nested fields.
    StoredPlayerPart other_rec;
    other_rec.ServerGameID = 131077;
    other_rec.Card.UserUuid = 6;
    const BsonDoc other = ToBsonDoc(other_rec);
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), other.get(), nullptr, nullptr, &err))
        << err.message;
  }

  // A filter built with the same writer finds the id above 2^63 and the
  // item id inside the nested reward list.
  BsonDoc filter;
  // Dotted paths reach into nested documents, and MongoDB looks through the arrays on the way, so
  // one matching reward in one notice is enough. Put must encode the id as the record writer did,
  // or the filter would find nothing.
  filter.Writer().Put("Card.A", kHighUuid).Put("Notices.Reward.List.ID", uint32_t{2000002});
  mongoc_cursor_t* cur =
      mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr);
  std::vector<StoredPlayerPart> found;
  // The cursor owns the document it hands out and may reuse it on the next step, so each one is
  // converted to a record at once.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cur, &doc)) found.push_back(FromBsonDoc<StoredPlayerPart>(doc));
  // The error has to be read while the cursor exists. The assertion waits until after the destroy,
  // because a failed one returns at once and would leak the cursor.
  const bool failed = mongoc_cursor_error(cur, &err);
  mongoc_cursor_destroy(cur);
  ASSERT_FALSE(failed) << err.message;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], rec);
}

}  // namespace
}  // namespace common_struct_data
