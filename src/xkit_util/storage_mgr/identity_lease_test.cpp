#include "xkit_util/storage_mgr/identity_lease.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/support/test_services.h"

namespace storage_mgr {
namespace {

class IdentityLeaseTest : public testsvc::RedisTest {
 protected:
  using State = IdentityLease::State;
  struct Seen {
    std::vector<std::pair<State, std::string>> changes;
  };
  IdentityLease::Options Opts(Seen* seen = nullptr) {
    IdentityLease::Options o;
    o.redis.address = redis().Address();
    o.redis.password = redis().password;
    o.key = GameLeaseKey(3, 3 * 65536 + 1);
    // The thread never renews by itself within a test: RenewNow does.
    o.renew_every = std::chrono::hours(1);
    if (seen)
      o.on_state = [seen](State s, const std::string& why) { seen->changes.emplace_back(s, why); };
    return o;
  }
  RedisResult Raw(const std::vector<std::string_view>& args) {
    RedisClient::Options o;
    o.address = redis().Address();
    o.password = redis().password;
    RedisClient c(o);
    return c.Command(args);
  }
  std::string Fence() { return Raw({"GET", LeaseFenceKey(Opts().key)}).reply.str; }
};

TEST_F(IdentityLeaseTest, KeysNameTheIdentity) {
  EXPECT_EQ(GameLeaseKey(3, 196609), "Area:3:Lease:Game:196609");
  EXPECT_EQ(ControllerLeaseKey(3), "Area:3:Lease:Controller");
  EXPECT_EQ(LeaseFenceKey("Area:3:Lease:Controller"), "Area:3:Lease:Controller:Fence");
}

// A second process with the same identity is refused and told who holds it;
// once the holder ends, the identity is free again, and each new holder
// writes with a higher lease number.
TEST_F(IdentityLeaseTest, SecondTakeIsRefusedNamingTheHolderUntilItEnds) {
  auto first = IdentityLease::Take(Opts());
  ASSERT_NE(first.lease, nullptr) << first.error;
  for (const char* field : {"host ", " boot ", " pidns ", " pid ", " start ", " run "}) {
    EXPECT_NE(first.lease->Holder().find(field), std::string::npos) << first.lease->Holder();
  }
  EXPECT_EQ(first.lease->Holder().find("unknown"), std::string::npos) << first.lease->Holder();
  auto pttl = Raw({"PTTL", Opts().key});
  ASSERT_TRUE(pttl.ok());
  EXPECT_GT(pttl.reply.integer, 0) << "the key expires if the holder dies";
  const int64_t n = first.lease->Fence();
  EXPECT_GT(n, 0);
  EXPECT_EQ(Fence(), std::to_string(n));

  auto second = IdentityLease::Take(Opts());
  EXPECT_EQ(second.lease, nullptr);
  EXPECT_NE(second.error.find(first.lease->Holder()), std::string::npos) << second.error;
  EXPECT_EQ(Fence(), std::to_string(n)) << "a refused take leaves the number alone";

  first.lease.reset();
  auto third = IdentityLease::Take(Opts());
  ASSERT_NE(third.lease, nullptr) << third.error;
  EXPECT_EQ(third.lease->Fence(), n + 1);
}

// Renewal puts the expiry back; a key that merely expired is taken again
// with the same number (said in the log); a key held by someone else, or
// one another process held while this one was cut off, is lost for good,
// said once, and left alone.
TEST_F(IdentityLeaseTest, AnExpiredKeyIsTakenAgainAndOnlyAnotherHolderLosesIt) {
  const std::string key = Opts().key;
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> meanwhile;  // Redis commands while the holder is away
    State state;
    const char* why;  // part of the reason given for a loss
  } cases[] = {
      {"the expiry was put back", {{"PEXPIRE", key, "50"}}, State::Held, ""},
      {"the key expired", {{"DEL", key}}, State::Held, ""},
      {"Redis lost its data", {{"DEL", key}, {"DEL", LeaseFenceKey(key)}}, State::Held, ""},
      {"another process holds it",
       {{"SET", key, "host other pid 7"}},
       State::LostToAnother,
       "host other pid 7"},
      {"another process held it meanwhile and is gone",
       {{"DEL", key}, {"INCR", LeaseFenceKey(key)}},
       State::LostToAnother,
       "held it meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Raw({"DEL", key}).ok());
    Seen seen;
    auto t = IdentityLease::Take(Opts(&seen));
    ASSERT_NE(t.lease, nullptr) << t.error;
    const int64_t n = t.lease->Fence();
    const std::string holder = t.lease->Holder();
    for (const auto& cmd : c.meanwhile) {
      ASSERT_TRUE(Raw(std::vector<std::string_view>(cmd.begin(), cmd.end())).ok());
    }
    const bool held = c.state == State::Held;
    EXPECT_EQ(t.lease->RenewNow(), held);
    EXPECT_EQ(t.lease->GetState(), c.state);
    EXPECT_EQ(t.lease->Fence(), n);
    if (held) {
      EXPECT_EQ(Raw({"GET", key}).reply.str, holder);
      EXPECT_EQ(Fence(), std::to_string(n));
      EXPECT_GT(Raw({"PTTL", key}).reply.integer, 10000);
      EXPECT_TRUE(seen.changes.empty()) << "it never stopped being held";
      continue;
    }
    const std::string after = Raw({"GET", key}).reply.str;
    // Lost for good: a free key later is not taken again by this process.
    ASSERT_TRUE(Raw({"DEL", key}).ok());
    EXPECT_FALSE(t.lease->RenewNow());
    EXPECT_EQ(Raw({"EXISTS", key}).reply.integer, 0);
    ASSERT_EQ(seen.changes.size(), 1u);
    EXPECT_EQ(seen.changes[0].first, State::LostToAnother);
    EXPECT_NE(seen.changes[0].second.find(c.why), std::string::npos) << seen.changes[0].second;
    ASSERT_TRUE(Raw({"SET", key, after}).ok());
    t.lease.reset();
    EXPECT_EQ(Raw({"GET", key}).reply.str, after) << "the new holder's key is left to it";
  }
  ASSERT_TRUE(Raw({"DEL", key}).ok());
}

// Redis not answering for longer than the expiry leaves the lease
// unconfirmed (another process may hold it by now), not lost; once Redis
// answers and the key is free with the number unchanged, it is held again.
TEST_F(IdentityLeaseTest, AnUnconfirmedLeaseIsHeldAgainOnceRedisAnswers) {
  Seen seen;
  auto o = Opts(&seen);
  o.ttl = std::chrono::milliseconds(100);
  o.redis.command_timeout = std::chrono::milliseconds(200);
  auto t = IdentityLease::Take(std::move(o));
  ASSERT_NE(t.lease, nullptr) << t.error;
  ASSERT_TRUE(Raw({"CLIENT", "PAUSE", "10000", "WRITE"}).ok());
  EXPECT_TRUE(t.lease->RenewNow()) << "renewal goes on";
  EXPECT_EQ(t.lease->GetState(), State::Unconfirmed);
  ASSERT_TRUE(Raw({"CLIENT", "UNPAUSE"}).ok());
  EXPECT_TRUE(t.lease->RenewNow());
  EXPECT_EQ(t.lease->GetState(), State::Held);
  ASSERT_EQ(seen.changes.size(), 2u);
  EXPECT_EQ(seen.changes[0].first, State::Unconfirmed);
  EXPECT_EQ(seen.changes[1].first, State::Held);
}

// Records may carry a higher number than the counter (Redis lost it): the
// holder raises it, and only while the identity is still its own.
TEST_F(IdentityLeaseTest, TheNumberIsRaisedOnlyByTheHolder) {
  Seen seen;
  auto t = IdentityLease::Take(Opts(&seen));
  ASSERT_NE(t.lease, nullptr) << t.error;
  const int64_t n = t.lease->Fence();
  EXPECT_TRUE(t.lease->RaiseFence(n - 1));
  EXPECT_EQ(t.lease->Fence(), n);
  EXPECT_TRUE(t.lease->RaiseFence(n + 40));
  EXPECT_EQ(t.lease->Fence(), n + 40);
  EXPECT_EQ(Fence(), std::to_string(n + 40));
  EXPECT_TRUE(t.lease->RenewNow());

  ASSERT_TRUE(Raw({"SET", Opts().key, "host other pid 7"}).ok());
  EXPECT_FALSE(t.lease->RaiseFence(n + 80));
  EXPECT_EQ(Fence(), std::to_string(n + 40));
  EXPECT_EQ(t.lease->GetState(), State::LostToAnother);
  t.lease.reset();
  ASSERT_TRUE(Raw({"DEL", Opts().key}).ok());
}

// A holder that crashed on this machine leaves its key behind until it
// expires; a restart there need not wait. Only a holder known to be gone is
// taken over: same host, boot and PID namespace, and no process with its
// pid and start time. A holder elsewhere (another machine, or a container
// with the same host name), a running one, or one it cannot read waits for
// the expiry.
TEST_F(IdentityLeaseTest, OnlyAHolderKnownToBeGoneIsTakenOver) {
  std::string mine;
  {
    auto t = IdentityLease::Take(Opts());
    ASSERT_NE(t.lease, nullptr) << t.error;
    mine = t.lease->Holder();
  }
  // mine with some fields' values replaced.
  auto with = [&](const std::map<std::string, std::string>& values) {
    std::istringstream in(mine);
    std::string out, name, v;
    while (in >> name >> v) {
      const auto it = values.find(name);
      out += (out.empty() ? "" : " ") + name + " " + (it == values.end() ? v : it->second);
    }
    return out;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  struct Case {
    std::string what;
    std::string holder;
    bool taken;
  } cases[] = {
      {"its process is gone", with({{"pid", gone}}), true},
      {"its pid now names a later process", with({{"start", "1"}}), true},
      {"it still runs", mine, false},
      {"another boot", with({{"pid", gone}, {"boot", "00000000-0000-4000-8000-000000000000"}}),
       false},
      {"another PID namespace with the same host name", with({{"pid", gone}, {"pidns", "1"}}),
       false},
      {"another host", with({{"pid", gone}, {"host", "elsewhere.example"}}), false},
      {"an older holder text",
       mine.substr(0, mine.find(" boot ")) + " pid " + gone + " run 0000abcd", false},
      {"an unreadable pid", with({{"pid", "x"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Raw({"SET", Opts().key, c.holder, "PX", "60000"}).ok());
    auto t = IdentityLease::Take(Opts());
    EXPECT_EQ(t.lease != nullptr, c.taken) << c.holder << ": " << t.error;
    if (!c.taken) {
      EXPECT_NE(t.error.find(c.holder), std::string::npos) << t.error;
    }
  }
  ASSERT_TRUE(Raw({"DEL", Opts().key}).ok());
}

}  // namespace
}  // namespace storage_mgr
