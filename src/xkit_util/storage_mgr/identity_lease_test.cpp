#include "xkit_util/storage_mgr/identity_lease.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/test_services.h"

namespace storage_mgr {
namespace {

class IdentityLeaseTest : public testsvc::RedisTest {
 protected:
  IdentityLease::Options Opts(std::vector<std::string>* lost = nullptr) {
    IdentityLease::Options o;
    o.redis.address = redis().Address();
    o.redis.password = redis().password;
    o.key = GameLeaseKey(3, 3 * 65536 + 1);
    // The thread never renews by itself within a test: RenewNow does.
    o.renew_every = std::chrono::hours(1);
    if (lost) o.on_lost = [lost](const std::string& why) { lost->push_back(why); };
    return o;
  }
  RedisResult Raw(const std::vector<std::string_view>& args) {
    RedisClient::Options o;
    o.address = redis().Address();
    o.password = redis().password;
    RedisClient c(o);
    return c.Command(args);
  }
};

TEST_F(IdentityLeaseTest, KeysNameTheIdentity) {
  EXPECT_EQ(GameLeaseKey(3, 196609), "Area:3:Lease:Game:196609");
  EXPECT_EQ(ControllerLeaseKey(3), "Area:3:Lease:Controller");
}

// A second process with the same identity is refused and told who holds it;
// once the holder ends, the identity is free again.
TEST_F(IdentityLeaseTest, SecondTakeIsRefusedNamingTheHolderUntilItEnds) {
  auto first = IdentityLease::Take(Opts());
  ASSERT_NE(first.lease, nullptr) << first.error;
  EXPECT_NE(first.lease->Holder().find("pid"), std::string::npos);
  auto pttl = Raw({"PTTL", Opts().key});
  ASSERT_TRUE(pttl.ok());
  EXPECT_GT(pttl.reply.integer, 0) << "the key expires if the holder dies";

  auto second = IdentityLease::Take(Opts());
  EXPECT_EQ(second.lease, nullptr);
  EXPECT_NE(second.error.find(first.lease->Holder()), std::string::npos) << second.error;

  first.lease.reset();
  auto third = IdentityLease::Take(Opts());
  EXPECT_NE(third.lease, nullptr) << third.error;
}

// Renewal puts the expiry back; a key taken by someone else (it expired
// while this process was cut off) is lost, said once, and left to its holder.
TEST_F(IdentityLeaseTest, RenewalKeepsTheKeyAndATakenKeyIsLostOnce) {
  std::vector<std::string> lost;
  auto t = IdentityLease::Take(Opts(&lost));
  ASSERT_NE(t.lease, nullptr) << t.error;
  const std::string key = Opts().key;
  ASSERT_TRUE(Raw({"PEXPIRE", key, "50"}).ok());
  EXPECT_TRUE(t.lease->RenewNow());
  EXPECT_GT(Raw({"PTTL", key}).reply.integer, 10000);
  EXPECT_FALSE(t.lease->Lost());

  ASSERT_TRUE(Raw({"SET", key, "host other pid 7"}).ok());
  EXPECT_FALSE(t.lease->RenewNow());
  EXPECT_TRUE(t.lease->Lost());
  EXPECT_FALSE(t.lease->RenewNow());
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("host other pid 7"), std::string::npos) << lost[0];
  t.lease.reset();
  EXPECT_EQ(Raw({"GET", key}).reply.str, "host other pid 7");
}

// A holder that crashed on this host leaves its key behind until it
// expires; a restart there need not wait. A holder elsewhere, or one still
// running, is never taken over.
TEST_F(IdentityLeaseTest, AHolderGoneFromThisHostIsTakenOver) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string here = std::string("host ") + host;
  struct Case {
    std::string holder;
    bool taken;
  } cases[] = {
      {here + " pid " + std::to_string(child) + " run 0000abcd", true},
      {here + " pid " + std::to_string(getpid()) + " run 0000abcd", false},
      {"host elsewhere.example pid " + std::to_string(child) + " run 0000abcd", false},
      {here + " pid x run 0000abcd", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Raw({"SET", Opts().key, c.holder, "PX", "60000"}).ok());
    auto t = IdentityLease::Take(Opts());
    EXPECT_EQ(t.lease != nullptr, c.taken) << c.holder << ": " << t.error;
    if (!c.taken) {
      EXPECT_NE(t.error.find(c.holder), std::string::npos) << t.error;
    }
  }
}

}  // namespace
}  // namespace storage_mgr
