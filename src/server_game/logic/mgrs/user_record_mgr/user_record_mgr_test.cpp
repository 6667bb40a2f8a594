/*
 * Drives the sign-in step of UserRecordMgr on a record built by InitUser, with a fake connection
 * whose address the tests pick. SignIn sets the address and the login time first, because the step
 * reads both while it builds an entry. The checks cover the order of entries, the length limit,
 * the error counter and a record without its Record part.
 */
#include "server_game/logic/mgrs/user_record_mgr/user_record_mgr.h"

#include <gtest/gtest.h>

#include "server_game/msg_mgr/recording_agent_for_test.h"
#include "server_game/msg_mgr/user.h"
#include "server_game/logic/struct_data/user_data.h"

namespace game::mgrs::user_record_mgr {
namespace {

// The sign-in step takes the address from RealRemoteIp, so changing ip is enough to move the
// player.
class AgentAt : public game::testing::RecordingAgent {
 public:
  std::string ip;
  std::string RealRemoteIp() const override { return ip; }
};

class LoginRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user.MyUserData = std::make_shared<UserData>();
    user.Agent = agent;
    Ins.InitUser(*user.MyUserData);
    // InitUser builds only the Record part; Basic must exist before SignIn writes its
    // LastLoginTime.
    user.MyUserData->Basic.emplace();
    user.MyUserData->LastDevice.emplace().Device.emplace().Imei = "imei-1";
  }
  // A sign-in from ip at time t, as the sign-in pass runs it.
  void SignIn(const std::string& ip, int64_t t) {
    agent->ip = ip;
    user.MyUserData->Basic->LastLoginTime = t;
    Ins.OnUserOnlineDataLoadedStart(user);
  }
  struct_data::RecordDataContainer& R() { return *user.MyUserData->Record; }

  std::shared_ptr<AgentAt> agent = std::make_shared<AgentAt>();
  User user;
};

TEST_F(LoginRecordTest, KeepsNewestThirtyAndSkipsTheSameAddress) {
  // A value other than zero shows whether a sign-in kept the counter or restarted it.
  R().CurrentErrorCount = 5;
  SignIn("ip0", 1);
  ASSERT_EQ(R().LoginRecord.size(), 1u);
  EXPECT_EQ(R().LoginRecord[0].IP, "ip0");
  EXPECT_EQ(R().LoginRecord[0].LoginTime, 1);
  ASSERT_TRUE(R().LoginRecord[0].DeviceData);
  EXPECT_EQ(R().LoginRecord[0].DeviceData->Imei, "imei-1");
  EXPECT_EQ(R().CurrentErrorCount.get(), 5) << "the first entry keeps the session counters";

  SignIn("ip0", 2);
  ASSERT_EQ(R().LoginRecord.size(), 1u);
  EXPECT_EQ(R().LoginRecord[0].LoginTime, 1) << "same address: nothing changes";
  EXPECT_EQ(R().CurrentErrorCount.get(), 5);

  SignIn("ip1", 3);
  EXPECT_EQ(R().LoginRecord.front().IP, "ip1");
  EXPECT_EQ(R().CurrentErrorCount.get(), 0) << "a new address restarts the session counters";

  // Adds ip2 to ip39, which makes 40 addresses with ip0 and ip1; the newest 30 are ip39 down to
  // ip10.
  for (int i = 2; i < 40; ++i) SignIn("ip" + std::to_string(i), i + 2);
  ASSERT_EQ(R().LoginRecord.size(), 30u);
  EXPECT_EQ(R().LoginRecord.front().IP, "ip39");
  EXPECT_EQ(R().LoginRecord.back().IP, "ip10");
}

TEST_F(LoginRecordTest, APlayerWithoutARecordPartIsLeftAlone) {
  user.MyUserData->Record.reset();
  SignIn("ip0", 1);
  EXPECT_FALSE(user.MyUserData->Record);
}

}  // namespace
}  // namespace game::mgrs::user_record_mgr
