/*
 * Exercises the call server, its client and the bounded queue beneath them. Some tests start an
 * Owner thread that executes calls as they come; others leave the server without one, so calls
 * stay queued until the test pops them by hand or closes the server. That makes full queues, reply
 * order and shutdown repeatable without sleeping. Handlers are registered before an Owner starts,
 * and the Owner is declared after the variables its handlers write to, so it is joined before they
 * go away.
 */
#include "ostrel/chanrpc.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ostrel/log.h"

namespace ostrel::chanrpc {
namespace {

// Runs a server's calls on a thread of its own, like a module loop.
class Owner {
 public:
  // s_ is declared before t_ and so is set before the thread starts using it. The loop ends when
  // Pop returns nothing, which happens once the queue is closed and drained.
  explicit Owner(Server& s) : s_(s), t_([this] {
                                      while (auto ci = s_.ChanCall().Pop()) s_.Exec(*ci);
                                    }) {}
  ~Owner() {
    // Close must come before join, or the thread would stay blocked in Pop.
    s_.Close();
    t_.join();
  }

 private:
  Server& s_;
  std::thread t_;
};

TEST(ChanRpc, RegisterRefusesDuplicatesAndEmptyFunctions) {
  Server s(10);
  s.Register("f", [](Values&) {});
  try {
    s.Register("f", [](Values&) {});
    FAIL();
  } catch (const Fault& e) {
    EXPECT_STREQ(e.what(), "function id f: already registered");
  }
  try {
    // RegisterFunction takes the ready-made variant, so an empty Func1 reaches the check
    // unchanged.
    s.RegisterFunction("g", Func1());
    FAIL();
  } catch (const Fault& e) {
    EXPECT_STREQ(e.what(), "function id g: definition of function is invalid");
  }
}

TEST(ChanRpc, SynchronousCallsOfEachKindAndTheirErrors) {
  Server s(10);
  // The return type picks the kind: int makes this a one-value function, Values makes "swap" a
  // list function, and void makes "note" one without a result.
  s.Register("sum", [](Values& a) { return std::any_cast<int>(a[0]) + std::any_cast<int>(a[1]); });
  s.Register("swap", [](Values& a) { return Values{a[1], a[0]}; });
  int seen = 0;
  s.Register("note", [&](Values& a) { seen = std::any_cast<int>(a[0]); });
  s.Register("boom", [](Values&) -> std::any { throw std::runtime_error("handler broke"); });
  // A type can serve as the id. The handler returns size_t, so the result must be cast to exactly
  // that type.
  s.Register(TypeId<std::string>(), [](Values& a) { return std::any_cast<std::string>(a[0]).size(); });
  Owner owner(s);

  auto [v, err] = s.Call1("sum", 2, 3);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::any_cast<int>(v), 5);

  auto [list, err2] = s.CallN("swap", 1, 2);
  ASSERT_FALSE(err2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::any_cast<int>(list[0]), 2);

  EXPECT_FALSE(s.Call0("note", 7));
  // Call0 returns after the handler has run, so the value can be read here without a lock.
  EXPECT_EQ(seen, 7);

  auto [len, err3] = s.Call1(TypeId<std::string>(), std::string("abcd"));
  ASSERT_FALSE(err3);
  EXPECT_EQ(std::any_cast<size_t>(len), 4u);

  struct Case {
    Error got;
    std::string want;
  } cases[] = {
      {s.Call0("sum", 1, 2), "function id sum: return type mismatch"},
      {s.Call1("note", 1).second, "function id note: return type mismatch"},
      {s.CallN("sum", 1, 2).second, "function id sum: return type mismatch"},
      {s.Call0("missing"), "function id missing: function not registered"},
      // A failing handler answers with its fault text, and the server goes on.
      {s.Call1("boom").second, "handler broke"},
      {s.Call1("sum", 1, 1).second, ""},
  };
  // The mismatched and missing calls were refused by the client's check and never reached a
  // handler.
  for (const auto& c : cases) EXPECT_EQ(c.got.Text(), c.want);

  // A client that was never attached must answer with an error before it looks up the id.
  Client detached(1);
  EXPECT_EQ(detached.Call0("note", 1).Text(), "server not attached");
}

// No Owner runs here, so the three calls stay queued and Close alone can release their callers.
// The wait in the loop makes sure each call is queued before the next thread starts.
TEST(ChanRpc, CloseReleasesQueuedCallersInOrder) {
  Server s(10);
  s.Register("f", [](Values&) {});
  std::vector<std::thread> callers;
  std::mutex mu;
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      Error e = s.Call0("f");
      // The callers append from their own threads, hence the lock.
      std::lock_guard lk(mu);
      answers.push_back(e.Text());
    });
    while (s.ChanCall().Size() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  s.Go("f");  // a queued fire-and-forget call is dropped
  s.Close();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answers, std::vector<std::string>(3, "chanrpc server closed"));
  // Later submissions fail or are ignored.
  EXPECT_EQ(s.Call0("f").Text(), "chanrpc server closed");
  s.Go("f");
  EXPECT_EQ(s.ChanCall().Size(), 0u);
}

// The asynchronous client is driven by hand here, as a module loop would.
TEST(ChanRpc, AsynchronousCallsReplyThroughTheOwnersQueue) {
  Server s(1);
  s.Register("double", [](Values& a) { return std::any_cast<int>(a[0]) * 2; });
  s.Register("void", [](Values&) {});
  // Capacity 2 allows two outstanding calls. "double" takes the server's one place, the next call
  // fails on the full queue but still counts, and the third finds 2 of 2 in use.
  auto c = s.Open(2);
  std::vector<std::string> log;

  c->AsynCall("double", 21, [&](std::any v, Error e) {
    log.push_back(e ? e.Text() : std::to_string(std::any_cast<int>(v)));
  });
  // The server queue (capacity 1) is full now.
  c->AsynCall("void", [&](Error e) { log.push_back(e.Text()); });
  // Two outstanding calls reach the capacity: called back at once.
  c->AsynCall("void", [&](Error e) { log.push_back("now: " + e.Text()); });
  EXPECT_EQ(log, std::vector<std::string>{"now: too many calls"});
  EXPECT_EQ(c->PendingAsynCall(), 2);

  auto ci = s.ChanCall().TryPop();
  ASSERT_TRUE(ci);
  s.Exec(*ci);
  while (!c->Idle()) {
    auto ri = c->ChanAsynRet().TryPop();
    ASSERT_TRUE(ri);
    c->Cb(*ri);
  }
  // The "channel full" reply was queued at submission, before "double" ran, so it comes ahead of
  // 42.
  EXPECT_EQ(log, (std::vector<std::string>{"now: too many calls", "chanrpc channel full", "42"}));

  log.clear();
  c->AsynCall("nobody", [&](Error e) { log.push_back(e.Text()); });
  // "double" returns a value (kind 1) while a callback taking just an Error is kind 0, so the
  // check refuses it.
  c->AsynCall("double", 1, [&](Error e) { log.push_back(e.Text()); });
  EXPECT_TRUE(log.empty());  // errors arrive later, through the loop
  // Both failures are already in the reply queue, so Close finishes although nobody serves the
  // server.
  c->Close();
  EXPECT_EQ(log, (std::vector<std::string>{"function id nobody: function not registered",
                                           "function id double: return type mismatch"}));
  EXPECT_TRUE(c->Idle());
}

TEST(ChanRpc, AsynCallRefusesBadCallbacksAndZeroCapacityCallsBackAtOnce) {
  Server s(1);
  s.Register("void", [](Values&) {});
  Client c(0);
  c.Attach(&s);
  try {
    // With no arguments there is no callback to take, so this faults before the id is looked up.
    c.AsynCall("void");
    FAIL();
  } catch (const Fault& e) {
    EXPECT_STREQ(e.what(), "callback function not found");
  }
  try {
    // The last argument is taken as the callback; the int 2 is not callable and yields an empty
    // Callback.
    c.AsynCall("void", 1, 2);
    FAIL();
  } catch (const Fault& e) {
    EXPECT_STREQ(e.what(), "definition of callback function is invalid");
  }
  std::string got;
  c.AsynCall("void", [&](Error e) { got = e.Text(); });
  EXPECT_EQ(got, "too many calls");
  // A call answered at once is not counted as pending.
  EXPECT_TRUE(c.Idle());
}

TEST(ChanRpc, CallbackFaultIsCaughtAndCounted) {
  Server s(1);
  s.Register("void", [](Values&) {});
  auto c = s.Open(1);
  c->AsynCall("void", [](Error) { throw std::runtime_error("callback broke"); });
  auto ci = s.ChanCall().TryPop();
  ASSERT_TRUE(ci);
  s.Exec(*ci);
  // The callback throws inside Close. The fault is logged there, and the count had already gone
  // down, so the client ends up idle.
  EXPECT_NO_THROW(c->Close());
  EXPECT_TRUE(c->Idle());
}

// An unbuffered hand-off closed before a consumer took the element must not
// leave it behind: a later drain would answer a caller that already gave up.
TEST(BoundedQueue, UnbufferedPushWithdrawsItsElementWhenClosed) {
  BoundedQueue<int> q(0);
  // Starts as true so that the check below can only pass if Push itself returned false.
  bool pushed = true;
  std::thread producer([&] { pushed = q.Push(7); });
  while (q.Size() == 0) std::this_thread::yield();
  // Size() counts the element on offer, so the producer is known to be waiting when the queue
  // closes.
  q.Close();
  producer.join();
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(q.TryPop());

  // PushFor gives the element back on time-out and on close, and hands it
  // over when a consumer takes it in time.
  BoundedQueue<std::string> r(0);
  std::string v = "kept";
  EXPECT_EQ(r.PushFor(v, std::chrono::milliseconds(5)), BoundedQueue<std::string>::PushResult::kTimeout);
  EXPECT_EQ(v, "kept");
  EXPECT_EQ(r.Size(), 0u);
  std::thread consumer([&] { EXPECT_EQ(r.Pop(), "kept"); });
  // The long limit gives the consumer thread time to start; the push returns as soon as the
  // element is taken.
  EXPECT_EQ(r.PushFor(v, std::chrono::seconds(10)), BoundedQueue<std::string>::PushResult::kOk);
  consumer.join();
  r.Close();
  // v was handed over above, so it needs a new value before the next push.
  v = "late";
  EXPECT_EQ(r.PushFor(v, std::chrono::milliseconds(1)), BoundedQueue<std::string>::PushResult::kClosed);
  EXPECT_EQ(v, "late");
}

// A thread whose call to an unbuffered server was cut short by Close must get
// its own answer from its next call, not a stale "chanrpc server closed".
TEST(ChanRpc, CallCutShortByCloseLeavesNoStaleReply) {
  Server other(10);
  // Echoes its argument, so an answer can be matched to its round: round 7 must give "7".
  other.Register("id", [](int v) { return v; });
  Owner owner(other);
  for (int round = 0; round < 50; ++round) {
    // Nobody serves this unbuffered server, so the first call can only end through Close.
    // Repeating the round varies how the two threads interleave.
    Server s(0);
    s.Register("f", [](Values&) {});
    std::string first, second;
    std::thread caller([&] {
      first = s.Call0("f").Text();
      auto [v, err] = other.Call<int>("id", round);
      second = err ? err.Text() : std::to_string(v);
    });
    while (s.ChanCall().Size() == 0) std::this_thread::yield();
    s.Close();
    caller.join();
    EXPECT_EQ(first, "chanrpc server closed");
    ASSERT_EQ(second, std::to_string(round)) << "round " << round;
  }
}

TEST(ChanRpc, TypedRegistrationAndCalls) {
  Server s(10);
  std::vector<std::string> seen;
  // Arguments are matched by exact type, so callers pass std::string("a"); a bare literal would be
  // stored as a const char* and refused.
  s.Register("note", [&](const std::string& who, int n) { seen.push_back(who + ":" + std::to_string(n)); });
  s.Register("sum", [](int a, int b) { return a + b; });
  s.Register("ptr", [](std::shared_ptr<std::string> p) { return p->size(); });
  s.Register("none", [] { return std::string("ok"); });
  // Returning Values makes this a list function, so it is called with CallN; 4 gives the list 4,
  // 5.
  s.Register("pair", [](int a) { return Values{a, a + 1}; });
  Owner owner(s);

  EXPECT_FALSE(s.Call0("note", std::string("a"), 1));
  s.Go("note", std::string("b"), 2);
  auto [sum, e1] = s.Call<int>("sum", 2, 3);
  EXPECT_FALSE(e1);
  EXPECT_EQ(sum, 5);
  auto [len, e2] = s.Call<size_t>("ptr", std::make_shared<std::string>("abc"));
  EXPECT_FALSE(e2);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(s.Call<std::string>("none").first, "ok");
  auto [list, e3] = s.CallN("pair", 4);
  ASSERT_FALSE(e3);
  EXPECT_EQ(std::any_cast<int>(list[1]), 5);

  // Mistyped calls are errors of that call; the server goes on.
  struct Case {
    Error got;
    std::string want;
  } cases[] = {
      {s.Call0("note", 1, 1), "function id note: argument 0 is int, not std::__cxx11::basic_string<char, "
                              "std::char_traits<char>, std::allocator<char> >"},
      {s.Call<int>("sum", 1).second, "function id sum: 1 arguments, want 2"},
      {s.Call<int>("sum", 1L, 2).second, "function id sum: argument 0 is long, not int"},
      {s.Call<long>("sum", 1, 2).second, "chanrpc result is int, not long"},
      {s.Call<int>("note", std::string("c"), 3).second, "function id note: return type mismatch"},
      {s.Call<int>("sum", 2, 2).second, ""},
  };
  // The argument count is checked before the types. A long is not converted to int, and asking for
  // a long result fails on the caller's side after the handler has run.
  for (const auto& c : cases) EXPECT_EQ(c.got.Text(), c.want);
  // The Go call needs no wait of its own: the owner runs calls in queue order, so the later
  // synchronous calls prove it is done. The two bad "note" calls add nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(ChanRpc, TypedAsynchronousCallbacks) {
  Server s(10);
  s.Register("double", [](int v) { return v * 2; });
  auto c = s.Open(10);
  std::vector<std::string> log;
  c->AsynCall("double", 21, [&](int v, Error e) { log.push_back(e ? e.Text() : std::to_string(v)); });
  // The handler returns an int, so a callback expecting a string gets an empty one and the
  // mismatch error.
  c->AsynCall("double", 1, [&](std::string v, Error e) { log.push_back(v + "|" + e.Text()); });
  c->AsynCall("nobody", [&](int v, Error e) { log.push_back(std::to_string(v) + "|" + e.Text()); });
  while (auto ci = s.ChanCall().TryPop()) s.Exec(*ci);
  // Runs the three waiting callbacks in the order their replies were queued.
  c->Close();
  // The failed check is queued at once, the two replies after the calls ran.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "0|function id nobody: function not registered", "42",
                     "|chanrpc result is int, not std::__cxx11::basic_string<char, std::char_traits<char>, "
                     "std::allocator<char> >"}));
}

TEST(ChanRpc, TryGoReportsWhetherTheCallWasTaken) {
  Server s(1);
  s.Register("f", [](int) {});
  Values a{1};
  EXPECT_EQ(s.TryGoValues("nobody", a, std::chrono::milliseconds(0)), Server::Post::kNotRegistered);
  // The refusal above left the argument in a, so it can be sent now. It fills the only place, and
  // with no Owner it stays there.
  EXPECT_EQ(s.TryGoValues("f", a, std::chrono::milliseconds(0)), Server::Post::kTaken);
  Values b{2};
  EXPECT_EQ(s.TryGoValues("f", b, std::chrono::milliseconds(5)), Server::Post::kFull);
  ASSERT_EQ(b.size(), 1u);  // left to the caller
  EXPECT_EQ(std::any_cast<int>(b[0]), 2);
  // Close also empties the queue, so the next refusal comes from the closed state and not from
  // lack of room.
  s.Close();
  EXPECT_EQ(s.TryGoValues("f", b, std::chrono::milliseconds(5)), Server::Post::kClosed);
  EXPECT_EQ(std::any_cast<int>(b[0]), 2);
}

}  // namespace
}  // namespace ostrel::chanrpc
