#include "server_login/internal/logic/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include "server_kit/time_util.h"
#include "server_login/internal/logic/dispatch/client_basics.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "server_login/internal/logic/struct_data/fake_agent.h"
#include "server_common_data/records_bson.h"
#include "tests/support/test_services.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace dispatch {
namespace {

TEST(AcceptSequence, Table) {
  struct Case {
    uint32_t last, seq;
    bool accepted;
  };
  const Case cases[] = {
      {0, 0, false},  // a new connection never accepts 0
      {0, 1, true},   {0, 5, true},   {5, 6, true},  {6, 1, true},  {1, 2, true},
      {5, 5, false},  {6, 3, false},  {1, 1, false}, {9, 0, false},
      {0xFFFFFFFFu, 1, true},          {1, 0xFFFFFFFFu, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptSequence(c.last, c.seq), c.accepted) << c.last << " then " << c.seq;
  }
}


TEST(Heartbeat, SilentForLongerThanIntervalTimesCount) {
  const int64_t limit = 10 * 3;
  EXPECT_FALSE(IsHeartbeatExpired(1000, 1000 - 30, limit));
  EXPECT_TRUE(IsHeartbeatExpired(1000, 1000 - 31, limit));
}

class FirstPacketTest : public testsvc::MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    if (IsSkipped()) return;
    if (!db_mgr::Connected()) {
      ASSERT_EQ(db_mgr::Connect(mongo().Uri(), 4), "");
    }
    db_mgr::DoInitLoginDBConfig(db_name_);
    ASSERT_EQ(time_util::DoInit("UTC"), "");
  }
  static net_proto::CSMsg Packet(const std::string& imei, const std::string& channel, int32_t score) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(3);
    auto* b = m.mutable_body()->mutable_mcs_first_pkg_req();
    b->mutable_client_info()->set_imei(imei);
    b->mutable_client_info()->set_score(score);
    b->mutable_client_info()->set_device_model("m");
    b->mutable_login_common_data()->set_channel_id(channel);
    return m;
  }
  common_struct_data::CollectionImeiRecordInfo Stored(const std::string& imei) {
    auto d = login_db::FindOne("login_imei_record", login_db::Filter("Imei", imei));
    EXPECT_TRUE(d.ok() && d.value);
    if (!d.value) return {};
    return db_mgr::FromBsonDoc<common_struct_data::CollectionImeiRecordInfo>(d.value->get());
  }
};

TEST_F(FirstPacketTest, DeviceRecordKeepsTenNewestChannels) {
  auto agent = std::make_shared<login_data::testing::FakeAgent>();
  net_proto::CSMsg missing;
  missing.mutable_head()->set_sequence(2);
  missing.mutable_body()->mutable_mcs_first_pkg_req();
  HandleFirstPak(missing, agent);
  EXPECT_EQ(agent->Last().head().error_code(), 9000550 * 2 + 1);

  HandleFirstPak(Packet("", "c", 1), agent);
  EXPECT_TRUE(agent->Last().body().has_msc_first_pkg_rsp());
  auto none = login_db::Count("login_imei_record", db_mgr::BsonDoc());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value, 0) << "an empty imei writes nothing";

  for (int i = 0; i < 11; ++i) HandleFirstPak(Packet("dev", "ch" + std::to_string(i), 5), agent);
  auto rec = Stored("dev");
  ASSERT_EQ(rec.OtherDataList.size(), 10u);
  EXPECT_EQ(rec.OtherDataList.front().ChannelId, "ch10");
  EXPECT_EQ(rec.OtherDataList.back().ChannelId, "ch1") << "the oldest went out";
  EXPECT_EQ(rec.OnlineDayRecord.size(), 1u);

  HandleFirstPak(Packet("dev", "ch5", 0), agent);
  rec = Stored("dev");
  for (const auto& e : rec.OtherDataList) {
    if (e.ChannelId == "ch5") {
      EXPECT_EQ(e.Score, 5) << "a known channel keeps its score when 0 is sent";
    }
  }
}

}  // namespace
}  // namespace dispatch
