/*
 * Exercises the initial server from start-up through its HTTP routes, settings reload and version
 * broadcast. Most tests fill an in-memory store, call Start, then compare three views of the same
 * data: the store, the server's caches and the HTTP replies. Store contents, root path and
 * settings have to be ready before Start, because it loads the caches and copies the path into the
 * server's dependencies; failure switches are normally set after it. The settings tests call the
 * file reader and checker directly on a scratch directory, and the last test sends a version
 * record over a real message bus.
 */
#include "server_http_initial/initial_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server_http_initial/test_http_util.h"
#include "server_http_initial/version_broadcast.h"
#include "tests/support/test_services.h"
#include "xkit_util/message_queue3/message_queue3.h"

namespace server_http_initial {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The area store in memory; writes can be made to fail from the n-th on.
class FakeStore final : public AreaStore {
 public:
  // An empty optional means the record was never stored, which is what makes a first start seed
  // it. A test that fills it before Start simulates a later start.
  std::optional<VersionData> version;
  std::optional<HttpServerWhiteListData> whiteList;
  std::optional<std::string> notice;
  // Left empty, it makes the start write the default list under "0-0"; with one or more keys in it
  // the start adds nothing.
  AddressMap lists;
  bool down = false;    // every call fails
  // Failed writes do not use up the allowance. With 1, the first write succeeds and leaves 0, and
  // the next one is refused; -1 is never counted down.
  int writesLeft = -1;  // writes that still succeed; -1: all
  // Counts successful writes, deletions included. Tests compare it with an earlier value to prove
  // that a refused request never touched the store.
  int writes = 0;
  bool readAfterWriteFails = false;  // the first read after each write fails
  // Pause inside each write, before the change is applied, to widen the window in which a
  // concurrent reader could observe a half-finished edit.
  std::chrono::microseconds writeTime{0};

  xkit::Result<std::optional<VersionData>> GetVersion() override {
    if (ReadFails()) return {{}, "connection refused"};
    return {version, {}};
  }
  std::string SetVersion(const VersionData& v) override {
    return Write([&] { version = v; });
  }
  xkit::Result<std::optional<HttpServerWhiteListData>> GetWhiteList() override {
    if (ReadFails()) return {{}, "connection refused"};
    return {whiteList, {}};
  }
  std::string SetWhiteList(const HttpServerWhiteListData& w) override {
    return Write([&] { whiteList = w; });
  }
  // A notice that was never stored reads as empty text, not as a failure, so callers of this
  // method cannot tell "none" from "cleared".
  xkit::Result<std::string> GetNotice() override {
    if (ReadFails()) return {{}, "connection refused"};
    return {notice.value_or(""), {}};
  }
  std::string SetNotice(std::string_view n) override {
    return Write([&] { notice = std::string(n); });
  }
  xkit::Result<AddressMap> GetAllAddressLists() override {
    if (ReadFails()) return {{}, "connection refused"};
    return {lists, {}};
  }
  std::string SetAddressList(std::string_view key, const LoginServerAddressList& l) override {
    return Write([&] { lists[std::string(key)] = l; });
  }
  // Goes through Write like the setters, so a deletion uses up writesLeft and is counted in
  // writes. Erasing an absent key succeeds.
  std::string DelAddressList(std::string_view key) override {
    return Write([&] { lists.erase(std::string(key)); });
  }

 private:
  // The exchange clears the flag as it reads it, so one write spoils one read and the next read
  // succeeds. While down is set the flag is not looked at and stays as it was.
  bool ReadFails() { return down || std::exchange(justWrote_, false); }
  // Common path of all setters. The refusal comes before the counters and the change, so a failed
  // write leaves the data as it was; the empty text means success, as in the real interface.
  std::string Write(const std::function<void()>& apply) {
    if (down || writesLeft == 0) return "connection refused";
    if (writesLeft > 0) --writesLeft;
    ++writes;
    if (writeTime.count() > 0) std::this_thread::sleep_for(writeTime);
    apply();
    // Armed after the change is applied: the write itself succeeds, and just the read that follows
    // it fails.
    justWrote_ = readAfterWriteFails;
    return {};
  }
  bool justWrote_ = false;
};

// Builds one address list; each login gets a name derived from its address, so "l12" becomes
// {"l12", "name-l12"}. With no logins the List is empty, which an address edit takes as a request
// to delete the key.
LoginServerAddressList Lists(std::vector<std::string> gateways, std::vector<std::string> logins) {
  LoginServerAddressList l;
  l.ServerGatewayAddressList = std::move(gateways);
  for (auto& a : logins) l.List.push_back({a, "name-" + a});
  return l;
}

// Settings shared by the tests, whose expected values depend on them: with the limit at 10, a
// client of initial version 9 is too old and one of 12 is served. The server gets its store
// through InitialDeps and its listener through ServerOptions, so the fixture does not connect to
// the Redis address given here.
ServerHttpInitialCfg BaseCfg() {
  ServerHttpInitialCfg c;
  c.ListenPort = 1;
  c.ServerLoginId = 1;
  c.RedisAddress = "127.0.0.1:1";
  c.AuthToken = "right-token";
  c.IsDevelopment = true;
  c.TimeZone = "UTC";  // as the sample file, which the reload tests read
  // Becomes the app version of the seeded version record when the store holds none, so a first
  // start serves 7 with an empty url.
  c.TempInitClientAppVersion = 7;
  c.LimitClientInitialAppVersion = 10;
  c.LimitClientInitialAppVersionMsg = "请下载新版本";
  c.ServerList = {{"10.1.0.1:9012", "login-1"}, {"10.1.0.2:9012", "login-2"}};
  c.ServerGatewayAddressList = {"gw-default"};
  return c;
}

// Must equal AuthToken in BaseCfg, and the overlay that ReloadFixture writes. It is defined before
// kAuth because objects in one source file are initialised in order of definition.
const std::string kToken = "right-token";
const http_test::Headers kAuth = {{"token", kToken}};

// An initial server over the fake store, serving on a free loopback port.
struct InitialFixture : ::testing::Test {
  // The member order matters: members are destroyed in reverse, so the HTTP server goes first,
  // then the InitialServer its routes belong to, and last the store that InitialServer points to.
  FakeStore store;
  // Filled while a "/setVersion" request is being handled; the tests look at it once the reply has
  // arrived.
  std::vector<VersionData> broadcasts;
  std::string rootPath;
  std::unique_ptr<InitialServer> server;
  std::unique_ptr<xhttp::HttpServer> http;

  // Brings the server up in the order it needs: the caches are loaded first, with the first flag
  // set so that a store failure is reported, and the listener starts last, so no request meets an
  // empty cache. Set store and rootPath before calling it.
  void Start(ServerHttpInitialCfg cfg = BaseCfg(), server_config::ChannelCfgStc channels = {}) {
    InitialDeps deps;
    deps.store = &store;
    deps.rootPath = rootPath;
    // No delay in the token guard, so that the tests with refused tokens do not have to wait.
    deps.guardDelays = {0ms, 0ms};
    deps.broadcastVersion = [this](const VersionData& v) {
      broadcasts.push_back(v);
      return std::string();
    };
    server = std::make_unique<InitialServer>(std::move(cfg), std::move(channels), std::move(deps));
    ASSERT_EQ(server->InitLoginAddressConfigure(), "");
    ASSERT_EQ(server->RefreshVersion(true), "");
    ASSERT_EQ(server->RefreshNotice(true), "");
    ASSERT_EQ(server->RefreshWhiteListInfo(true), "");
    xhttp::ServerOptions o;
    o.address = "127.0.0.1";
    http = std::make_unique<xhttp::HttpServer>(o);
    InitialServer::UseMiddlewares(*http);
    server->RegisterRoutes(*http);
    std::string err;
    ASSERT_TRUE(http->Start(&err)) << err;
  }
  // http is still null when Start stopped at one of its earlier assertions.
  void TearDown() override {
    if (http) http->Stop(1s);
  }
  uint16_t Port() const { return http->Port(); }
  // Posts a JSON body to a guarded route with the token of BaseCfg. After a reload has changed the
  // token, these requests are refused.
  http_test::Reply Inner(const std::string& path, const json& body) {
    return http_test::Post(Port(), "/inner" + path, body.dump(), kAuth);
  }
};

TEST_F(InitialFixture, FirstStartSeedsTheDefaultListVersionAndEmptyWhiteList) {
  Start();
  ASSERT_EQ(store.lists.count("0-0"), 1u);
  EXPECT_EQ(store.lists["0-0"].ServerGatewayAddressList, std::vector<std::string>{"gw-default"});
  EXPECT_EQ(store.lists["0-0"].List, BaseCfg().ServerList);
  EXPECT_EQ(store.version, (VersionData{7, ""}));
  EXPECT_EQ(store.whiteList, HttpServerWhiteListData{});
  EXPECT_EQ(server->AddressMapCopy(), store.lists);
}

// Stored data wins over the settings: nothing is written, and a map that holds just "12" does not
// gain a "0-0" entry.
TEST_F(InitialFixture, StoredRecordsAreTakenAsTheyAreOnALaterStart) {
  store.lists = {{"12", Lists({"gw12"}, {"l12"})}};
  store.version = VersionData{30, "https://dl/30"};
  store.whiteList = HttpServerWhiteListData{1, 2, "u", {"1.2.3.4"}};
  store.notice = "maintenance at noon";
  Start();
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(server->AddressMapCopy().count("0-0"), 0u);
  EXPECT_EQ(server->CachedVersion(), (VersionData{30, "https://dl/30"}));
  EXPECT_EQ(server->CachedWhiteList().WhiteIpList, std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(server->CachedNotice(), "maintenance at noon");
}

// Built without the fixture because Start would stop at the first failure; here each of the four
// loads is called on its own and has to report the failure itself.
TEST(InitialStart, StoreFailuresOnTheFirstCallsAreReported) {
  FakeStore store;
  store.down = true;
  InitialDeps deps;
  deps.store = &store;
  InitialServer s(BaseCfg(), {}, deps);
  EXPECT_NE(s.InitLoginAddressConfigure(), "");
  EXPECT_NE(s.RefreshVersion(true), "");
  EXPECT_NE(s.RefreshNotice(true), "");
  EXPECT_NE(s.RefreshWhiteListInfo(true), "");
}

// One request and the reply expected for it. Null gateways and servers stand for a client that is
// given no addresses.
struct VersionCase {
  const char* name;
  ReqGetVersion req;
  std::string clientIp;
  int appVersion;
  std::string url;
  json gateways;
  json servers;
  std::string notice;
  std::string jumpUrl;
};

// Drives GetVersion directly, so that the client address can be chosen freely. Iv values below the
// limit of 10, or not strictly decimal, get app version 0, no addresses and a download message.
// Other requests find a list under the version ("12") or version and channel ("13-apple"), else
// under "0-0". The expected url is empty for an ordinary client with a list of its own and filled
// for one on the default list.
TEST_F(InitialFixture, VersionRepliesByInitialVersionChannelLanguageAndAddress) {
  store.lists = {{"12", Lists({"gw12"}, {"l12a", "l12b"})},
                 {"13-apple", Lists({"gw13"}, {"l13"})},
                 {"0-0", Lists({"gw0"}, {"l0"})}};
  store.version = VersionData{20, "https://dl/20"};
  store.notice = "hello";
  store.whiteList = HttpServerWhiteListData{5, 99, "https://wl", {"10.0.0.9"}};
  server_config::ChannelCfgStc channels;
  // The same channel appears twice on purpose: the expected jump address is the first entry's.
  channels.ChannelList = {{"google", "https://play/cat"}, {"google", "https://second"}};
  Start(BaseCfg(), channels);

  const std::string other = "10.0.0.1";
  // A default-constructed json is null, which differs from an empty array; the replies must carry
  // null when there is no list.
  const json null;
  const VersionCase cases[] = {
      {"too old, Korean",
       {"", "google", "9", "ko"},
       other,
       0,
       "",
       null,
       null,
       "Please download the new version.",
       "https://play/cat"},
      {"too old, no language",
       {"", "nowhere", "9", ""},
       other,
       0,
       "",
       null,
       null,
       "请下载新版本",
       ""},
      {"too old, Chinese", {"", "", "1", "zh"}, other, 0, "", null, null, "请下载新版本", ""},
      {"no initial version",
       {"", "google", "", "en"},
       other,
       0,
       "",
       null,
       null,
       "Please download the new version.",
       "https://play/cat"},
      // An expression is not a version: "3*4" must not reach the list of 12.
      {"expression is not evaluated",
       {"", "", "3*4", "en"},
       other,
       0,
       "",
       null,
       null,
       "Please download the new version.",
       ""},
      {"blank around digits",
       {"", "", " 12", "en"},
       other,
       0,
       "",
       null,
       null,
       "Please download the new version.",
       ""},
      {"specific version",
       {"", "google", "12", "en"},
       other,
       20,
       "",
       json{"gw12"},
       json{"l12a", "l12b"},
       "hello",
       ""},
      {"specific version and channel",
       {"", "apple", "13", "en"},
       other,
       20,
       "",
       json{"gw13"},
       json{"l13"},
       "hello",
       ""},
      {"falls back to 0-0",
       {"", "google", "13", "en"},
       other,
       20,
       "https://dl/20",
       json{"gw0"},
       json{"l0"},
       "hello",
       ""},
      {"white-listed on a specific list",
       {"", "", "12", "en"},
       "10.0.0.9",
       99,
       "https://wl",
       json{"gw12"},
       json{"l12a", "l12b"},
       "",
       ""},
      {"white-listed on the default list",
       {"", "", "40", "en"},
       "10.0.0.9",
       99,
       "https://wl",
       json{"gw0"},
       json{"l0"},
       "",
       ""},
      {"white list is exact, not a prefix",
       {"", "", "40", "en"},
       "10.0.0.90",
       20,
       "https://dl/20",
       json{"gw0"},
       json{"l0"},
       "hello",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dumping and parsing turns the ordered_json reply into plain json, the type of the expected
    // values, and checks the serialised form at the same time.
    const json got = json::parse(server->GetVersion(c.req, c.clientIp).dump());
    EXPECT_EQ(got["appVersion"], c.appVersion);
    EXPECT_EQ(got["url"], c.url);
    EXPECT_EQ(got["gatewayAddressList"], c.gateways);
    EXPECT_EQ(got["serverList"], c.servers);
    EXPECT_EQ(got["notice"], c.notice);
    EXPECT_EQ(got["jumpUrl"], c.jumpUrl);
  }
}

// Comparing the whole object fails on a missing or an extra key, which checks of single fields
// would not notice.
TEST_F(InitialFixture, VersionOverHttpWritesEveryKeyAndNullLists) {
  store.lists = {{"12", Lists({"gw12"}, {"l12"})}};  // no "0-0": nothing to fall back to
  store.version = VersionData{20, "https://dl/20"};
  Start();
  auto r = http_test::Get(Port(), "/version?v=1.0&ch=google&iv=14&lang=en");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"appVersion", 20},
                                       {"url", "https://dl/20"},
                                       {"gatewayAddressList", nullptr},
                                       {"serverList", nullptr},
                                       {"notice", ""},
                                       {"jumpUrl", ""}}));
  // The list stored under "12" now matches, so the addresses are sent and the url is left empty,
  // although the version record has one.
  r = http_test::Get(Port(), "/version?iv=12");
  EXPECT_EQ(json::parse(r.body)["serverList"], json{"l12"});
  EXPECT_EQ(json::parse(r.body)["url"], "");
}

// Replies are compared as raw text, so any change in the caches shows. The failed notice write
// between the reads must not reach the cache either.
TEST_F(InitialFixture, VersionKeepsAnsweringFromTheCachesWhenTheStoreIsDown) {
  store.version = VersionData{20, "https://dl/20"};
  store.notice = "hello";
  Start();
  const std::string before = http_test::Get(Port(), "/version?iv=15").body;
  store.down = true;
  EXPECT_EQ(http_test::Get(Port(), "/version?iv=15").body, before);
  auto r = Inner("/setNotice", {{"notice", "x"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), (json{{"msg", "error"}}));
  EXPECT_EQ(http_test::Get(Port(), "/version?iv=15").body, before);
}

TEST_F(InitialFixture, InnerRoutesRefuseAWrongOrMissingToken) {
  Start();
  // Taken after Start, because a first start writes its seed records and the count is no longer 0.
  const int writesBefore = store.writes;
  for (const auto& headers : {http_test::Headers{{"token", "wrong"}}, http_test::Headers{}}) {
    auto r = http_test::Post(Port(), "/inner/setNotice", R"({"notice":"x"})", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(store.writes, writesBefore);
  // The same request with the right token succeeds, so the refusals above are due to the token and
  // not to the body or the path.
  EXPECT_EQ(Inner("/setNotice", {{"notice", "x"}}).status, 200);
}

TEST_F(InitialFixture, SetVersionStoresRefreshesAndBroadcasts) {
  Start();
  auto r = Inner("/setVersion", {{"appVersion", 31}, {"url", "https://dl/31"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"msg", "success"}}));
  EXPECT_EQ(store.version, (VersionData{31, "https://dl/31"}));
  EXPECT_EQ(server->CachedVersion(), (VersionData{31, "https://dl/31"}));
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0], (VersionData{31, "https://dl/31"}));
  // 50 is above the limit of 10 and has no list of its own, so the reply comes from the default
  // list and shows the cached app version.
  EXPECT_EQ(json::parse(http_test::Get(Port(), "/version?iv=50").body)["appVersion"], 31);

  // When the store refuses the record, neither the cache nor the other servers may learn of
  // version 32: the broadcast follows a successful write.
  store.down = true;
  r = Inner("/setVersion", {{"appVersion", 32}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), (json{{"msg", "error"}}));
  EXPECT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(server->CachedVersion().AppVersion, 31);
}

// Binding errors answer with status 200 and "param error", unlike store failures, which answer
// 500. An app version of 0 is treated like a missing one. 4294967297 is 2^32 + 1: cut down to 32
// bits it would become 1 and pass as valid, so it has to be refused by range.
TEST_F(InitialFixture, BodiesThatCannotBeBoundAreParamErrors) {
  Start();
  const struct {
    std::string path;
    std::string body;
  } cases[] = {
      {"/setVersion", R"({"appVersion":0,"url":"u"})"},
      {"/setVersion", R"({"url":"u"})"},
      {"/setVersion", R"({"appVersion":"5"})"},
      {"/setVersion", R"({"appVersion":4294967297})"},
      {"/setVersion", R"({"appVersion":5,"url":7})"},
      {"/setVersion", "not json"},
      {"/setNotice", R"({"notice":12})"},
      {"/setNotice", "[]"},
      {"/setWhiteListInfo", R"({})"},
      {"/setWhiteListInfo", R"({"data":"x"})"},
      {"/editLoginAddressConfigure", R"({"edit":[1]})"},
      {"/editLoginAddressConfigure", "{"},
  };
  const int writesBefore = store.writes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = http_test::Post(Port(), "/inner" + c.path, c.body, kAuth);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"msg", "param error"}}));
  }
  EXPECT_EQ(store.writes, writesBefore);
  EXPECT_TRUE(broadcasts.empty());
}

TEST_F(InitialFixture, NoticeAndWhiteListEditsReachVersionReplies) {
  Start();
  EXPECT_EQ(Inner("/setNotice", {{"notice", "new notice"}}).status, 200);
  EXPECT_EQ(store.notice, "new notice");
  EXPECT_EQ(json::parse(http_test::Get(Port(), "/version?iv=50").body)["notice"], "new notice");

  const json wl = {{"codeVersion", 1},
                   {"appVersion", 77},
                   {"url", "https://wl"},
                   {"whiteIpList", {"127.0.0.1"}}};
  EXPECT_EQ(Inner("/setWhiteListInfo", {{"data", wl}}).status, 200);
  auto got = json::parse(Inner("/getWhiteListInfo", json::object()).body);
  EXPECT_EQ(got["data"], wl);
  // This test's client is the white-listed loopback address.
  auto v = json::parse(http_test::Get(Port(), "/version?iv=50").body);
  EXPECT_EQ(v["appVersion"], 77);
  EXPECT_EQ(v["url"], "https://wl");
  EXPECT_EQ(v["notice"], "");

  // A body without the key is valid here and clears the notice, whereas a key of the wrong type is
  // a param error.
  EXPECT_EQ(Inner("/setNotice", json::object()).status, 200);
  EXPECT_EQ(store.notice, "");
}

// A store write that succeeds is what the process serves and broadcasts,
// even when reading the record back fails.
TEST_F(InitialFixture, WhatWasStoredIsServedWhenTheReadBackFails) {
  store.notice = "old notice";
  Start();
  // Set after Start, so that the reads and seed writes of the start are not affected.
  store.readAfterWriteFails = true;
  EXPECT_EQ(Inner("/setVersion", {{"appVersion", 31}, {"url", "https://dl/31"}}).status, 200);
  EXPECT_EQ(server->CachedVersion(), (VersionData{31, "https://dl/31"}));
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0], (VersionData{31, "https://dl/31"}));
  EXPECT_EQ(Inner("/setNotice", {{"notice", "new notice"}}).status, 200);
  // The address differs from the loopback client of this test, so the "/version" reply below still
  // shows the ordinary version 31 and the notice.
  const json wl = {{"codeVersion", 1}, {"appVersion", 77}, {"url", "u"}, {"whiteIpList", {"9.9.9.9"}}};
  EXPECT_EQ(Inner("/setWhiteListInfo", {{"data", wl}}).status, 200);
  const json v = json::parse(http_test::Get(Port(), "/version?iv=50").body);
  EXPECT_EQ(v["appVersion"], 31);
  EXPECT_EQ(v["notice"], "new notice");
  EXPECT_EQ(server->CachedWhiteList().WhiteIpList, std::vector<std::string>{"9.9.9.9"});
  // A failed periodic read keeps the notice too.
  store.down = true;
  // Without the first flag a failed read is not returned as an error, and the cached notice stays
  // in use.
  EXPECT_EQ(server->RefreshNotice(false), "");
  EXPECT_EQ(server->CachedNotice(), "new notice");
}

// An edit that moves a client's entry from one key to another is seen whole:
// the reader never falls back to the default list in between.
TEST(InitialAddressEdit, ReadersNeverSeeHalfAnEdit) {
  FakeStore store;
  store.lists = {{"0-0", Lists({"gw0"}, {"fallback"})}, {"12", Lists({"gw"}, {"specific"})}};
  store.writeTime = 200us;
  InitialDeps deps;
  deps.store = &store;
  InitialServer s(BaseCfg(), {}, deps);
  ASSERT_EQ(s.InitLoginAddressConfigure(), "");
  // Gateways but no logins: this deletes the key, while logins without gateways would be refused.
  const LoginServerAddressList emptied = Lists({"gw"}, {});
  const AddressMap toChannelKey = {{"12", emptied}, {"12-google", Lists({"gw"}, {"specific"})}};
  const AddressMap toVersionKey = {{"12", Lists({"gw"}, {"specific"})}, {"12-google", emptied}};

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, fallbacks{0};
  std::thread reader([&] {
    const ReqGetVersion req{"", "google", "12", "en"};
    while (!done) {
      const auto rsp = s.GetVersion(req, "10.0.0.1");
      if (rsp["serverList"] != nlohmann::ordered_json{"specific"}) ++fallbacks;
      ++reads;
    }
  });
  // The store starts with the entry under "12", so even rounds move it to "12-google" and odd
  // rounds move it back; round 99 leaves it under "12".
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(s.EditLoginAddressConfigure(i % 2 ? toVersionKey : toChannelKey).error, "");
  }
  done = true;
  reader.join();
  // Makes sure the reader really ran alongside the edits; with hardly any reads, zero fallbacks
  // would prove nothing.
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(fallbacks.load(), 0);
  EXPECT_EQ(s.AddressMapCopy(), store.lists);
}

// In both refused edits another entry is acceptable by itself: "14" is complete, and "12" may be
// deleted. Store and cache must still equal the original, so the checks have to finish before the
// first write. The default list cannot be emptied, since it is what clients without a list of
// their own fall back to.
TEST_F(InitialFixture, AddressEditsCheckEveryEntryBeforeApplyingAny) {
  store.lists = {{"0-0", Lists({"gw0"}, {"l0"})}, {"12", Lists({"gw12"}, {"l12"})}};
  Start();
  const AddressMap original = store.lists;
  const struct {
    const char* name;
    json edit;
  } refused[] = {
      {"one entry lacks gateways",
       {{"14", {{"serverGatewayAddressList", {"gw14"}}, {"list", {{{"address", "l14"}}}}}},
        {"15", {{"serverGatewayAddressList", json::array()}, {"list", {{{"address", "l15"}}}}}}}},
      {"the default list emptied",
       {{"12", {{"serverGatewayAddressList", {"gw"}}, {"list", json::array()}}},
        {"0-0", {{"serverGatewayAddressList", {"gw"}}, {"list", json::array()}}}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = Inner("/editLoginAddressConfigure", {{"edit", c.edit}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body), (json{{"msg", "error"}}));
    EXPECT_EQ(store.lists, original);
    EXPECT_EQ(server->AddressMapCopy(), original);
  }

  // Emptying another key removes it; a new key is added.
  auto r = Inner("/editLoginAddressConfigure",
                 {{"edit",
                   {{"12", {{"serverGatewayAddressList", {"gw"}}, {"list", json::array()}}},
                    {"14-apple",
                     {{"serverGatewayAddressList", {"gw14"}},
                      {"list", {{{"address", "l14"}, {"name", "n14"}}}}}}}}});
  EXPECT_EQ(r.status, 200);
  const json result = json::parse(r.body)["result"];
  // The reply holds the complete map after the edit, not just the changed keys: "0-0" was
  // untouched, "12" is gone and "14-apple" is new.
  EXPECT_EQ(result.size(), 2u);
  EXPECT_TRUE(result.contains("0-0"));
  EXPECT_EQ(result["14-apple"]["list"][0]["address"], "l14");
  EXPECT_EQ(store.lists.count("12"), 0u);
  EXPECT_EQ(store.lists.count("14-apple"), 1u);
  EXPECT_EQ(json::parse(Inner("/getAllLoginAddressConfigure", json::object()).body)["result"],
            result);
}

// Store writes are not rolled back. Key "20" is stored before "21" fails, so the reply names "20"
// as applied, and the cache has to take over the partial result to stay equal to the store.
TEST_F(InitialFixture, AddressEditCutShortByTheStoreSaysWhatWasApplied) {
  store.lists = {{"0-0", Lists({"gw0"}, {"l0"})}};
  Start();
  store.writesLeft = 1;  // the first entry (in key order) is written, the second fails
  auto r = Inner(
      "/editLoginAddressConfigure",
      {{"edit",
        {{"20", {{"serverGatewayAddressList", {"gw20"}}, {"list", {{{"address", "l20"}}}}}},
         {"21", {{"serverGatewayAddressList", {"gw21"}}, {"list", {{{"address", "l21"}}}}}}}}});
  EXPECT_EQ(r.status, 500);
  const json body = json::parse(r.body);
  EXPECT_EQ(body["msg"], "error");
  EXPECT_EQ(body["applied"], json{"20"});
  EXPECT_TRUE(body["result"].contains("20"));
  EXPECT_FALSE(body["result"].contains("21"));
  EXPECT_EQ(server->AddressMapCopy(), store.lists);
}

// ---- Reload from files.

struct ReloadFixture : InitialFixture {
  std::unique_ptr<http_test::WorkDir> dir;
  // Works on a scratch directory, so the tests can spoil or delete settings files. The overlay
  // repeats the token of BaseCfg, so a reload of these files leaves kAuth valid.
  void SetUp() override {
    dir = std::make_unique<http_test::WorkDir>(XK_SOURCE_DIR);
    rootPath = dir->Path().string();
    WriteOverlay("AuthToken: right-token\n");
  }
  void WriteOverlay(const std::string& text) {
    http_test::WriteFile(dir->Conf() / "server_http_initial_local.yaml", text);
  }
  // Passes the token explicitly, since a successful reload may change which one is accepted.
  http_test::Reply Reload(const std::string& token) {
    return http_test::Get(Port(), "/inner/reload", {{"token", token}});
  }
};

// The cases run against one server, one after the other, so each must leave the old token working
// for the next. Several overlays carry a new token beside the bad value: if a reload took over
// part of the settings, the token check would show it.
TEST_F(ReloadFixture, ABadFileKeepsTheSettingsInUse) {
  Start();
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"unparsable overlay", [&] { WriteOverlay("AuthToken: [unclosed\n"); }},
      {"token removed", [&] { WriteOverlay("AuthToken: \"\"\n"); }},
      {"unknown time zone", [&] { WriteOverlay("AuthToken: right-token\nTimeZone: Mars/Base\n"); }},
      // The zone is set once for the process: a change would be ignored.
      {"another time zone", [&] { WriteOverlay("AuthToken: other-token\nTimeZone: Asia/Tokyo\n"); }},
      // A number that is none must not become 0 (and take the new token along).
      {"version limit no number",
       [&] { WriteOverlay("AuthToken: other-token\nLimitClientInitialAppVersion: abc\n"); }},
      {"channel list unreadable",
       [&] {
         // The overlay is valid this time, so the failure can come just from the missing channel
         // list, and even then the new token must not be adopted.
         WriteOverlay("AuthToken: other-token\n");
         std::filesystem::remove(dir->Conf() / "channel_cfg.yaml");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto r = Reload(kToken);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body), (json{{"msg", "error"}}));
    EXPECT_EQ(server->CurrentAuthToken(), kToken);
  }
  EXPECT_EQ(Inner("/setNotice", {{"notice", "still guarded by the old token"}}).status, 200);
}

// At start a numeric setting that is no number, or outside its range, is a
// failure naming the file that holds it, the key and the value.
TEST(InitialSettings, ABadNumberNamesTheFileTheKeyAndTheValue) {
  http_test::WorkDir dir(XK_SOURCE_DIR);
  const std::string base = (dir.Conf() / "server_http_initial.yaml").string();
  const std::string overlay = (dir.Conf() / "server_http_initial_local.yaml").string();
  const struct {
    const char* overlayText;
    std::string error;
  } cases[] = {
      {"ListenPort: abc\n", overlay + ": ListenPort: \"abc\" is not a number"},
      {"ListenPort: 70000\n", overlay + ": ListenPort: 70000 is outside 0 to 65535"},
      {"TempInitClientAppVersion: 1.2.3\n", overlay + ": TempInitClientAppVersion: \"1.2.3\" is not a number"},
      {"ServerLoginId: 4294967297\n",
       overlay + ": ServerLoginId: 4294967297 is outside -2147483648 to 2147483647"},
      {"IsDevelopment: maybe\n", overlay + ": IsDevelopment: \"maybe\" is not a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overlayText);
    http_test::WriteFile(overlay, c.overlayText);
    EXPECT_EQ(ReadInitialCfg(dir.Path().string()).error, c.error);
  }
  // With the overlay gone, the bad value comes from the base file, and the error must name that
  // file instead.
  std::filesystem::remove(overlay);
  http_test::WriteFile(base, "ListenPort: 90 00\n");
  EXPECT_EQ(ReadInitialCfg(dir.Path().string()).error, base + ": ListenPort: \"90 00\" is not a number");
}

// The start checks name the file, the key and the value; outside development
// mode a short route token or a secret left at its published sample value is
// refused (the value itself is not shown).
TEST(InitialSettings, StartChecksNameTheFileAndRefuseSampleSecretsOutsideDevelopment) {
  http_test::WorkDir dir(XK_SOURCE_DIR);
  const std::string base = (dir.Conf() / "server_http_initial.yaml").string();
  const std::string overlay = (dir.Conf() / "server_http_initial_local.yaml").string();
  // The token has 36 characters, more than the 32 that have to be exceeded outside development
  // mode. Cases that append another AuthToken or RedisPassword line expect the later value to be
  // the one checked.
  const std::string own = "AuthToken: own-token-0123456789abcdef0123456789\nRedisPassword: own-redis\n"
                          "NatsToken: own-nats\n";
  const struct {
    const char* name;
    std::string overlayText;
    bool isDev;
    std::string error;
  } cases[] = {
      {"own secrets", own, false, ""},
      {"sample route token", own + "AuthToken: dev-initial-token-0123456789abcdef01\n", false,
       overlay + ": AuthToken: holds a published sample value: set a secret of your own"},
      {"login's sample token", own + "AuthToken: dev-inner-token-0123456789abcdef0123\n", false,
       overlay + ": AuthToken: holds a published sample value: set a secret of your own"},
      {"sample store password", own + "RedisPassword: dev-redis-password\n", false,
       overlay + ": RedisPassword: holds a published sample value: set a secret of your own"},
      {"sample bus token from the base file", "AuthToken: own-token-0123456789abcdef0123456789\n"
       "RedisPassword: own-redis\n", false,
       base + ": NatsToken: holds a published sample value: set a secret of your own"},
      {"short token", own + "AuthToken: short\n", false, overlay + ": AuthToken: 正式环境 token 长度必须大于 32 5"},
      {"the samples in development mode", "", true, ""},
      {"no port", "ListenPort: 0\n", true, overlay + ": ListenPort: 0 is not set"},
      {"no area", "ServerLoginId: 0\n", true, overlay + ": ServerLoginId: 0 is not set"},
      {"no store", "RedisAddress: \"\"\n", true, overlay + ": RedisAddress: \"\" is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_test::WriteFile(overlay, c.overlayText);
    auto cfg = ReadInitialCfg(dir.Path().string());
    // Reading has to succeed for these files: a port of 0 is within the reader's range, and it is
    // CheckInitialCfg that refuses it as not set.
    ASSERT_TRUE(cfg.ok()) << cfg.error;
    EXPECT_EQ(CheckInitialCfg(cfg.value, c.isDev, dir.Path().string()), c.error);
  }
}

// The same client, initial version 12, is served under the limit of 10 and turned away once the
// limit is 13. This shows that the reload reaches the version check, the message and the channel
// list, and not just the token.
TEST_F(ReloadFixture, AGoodReloadRotatesTheTokenAndTheVersionLimits) {
  Start();
  EXPECT_EQ(json::parse(http_test::Get(Port(), "/version?iv=12").body)["appVersion"], 7);
  WriteOverlay(
      "AuthToken: rotated-token\nLimitClientInitialAppVersion: 13\n"
      "LimitClientInitialAppVersionMsg: 请更新\n");
  http_test::WriteFile(dir->Conf() / "channel_cfg.yaml",
                       "channel_list:\n  - channel: huawei\n    appstore_url: https://hw/cat\n");
  auto r = Reload(kToken);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  // The old token stops working at once, and the next line shows that the new one is accepted.
  EXPECT_EQ(http_test::Get(Port(), "/inner/reload", kAuth).status, 401);
  EXPECT_EQ(Reload("rotated-token").status, 200);
  const json v = json::parse(http_test::Get(Port(), "/version?iv=12&ch=huawei").body);
  EXPECT_EQ(v["notice"], "请更新");
  EXPECT_EQ(v["jumpUrl"], "https://hw/cat");
}

// ---- The broadcast on a real bus.

TEST(VersionBroadcast, EveryServerOfTheAreaHearsTheNewVersion) {
  const auto& nats = testsvc::Nats();
  const int32_t area = 7;
  auto listener = message_queue3::MessageQueue3::New(
      nats.Url(), nats.token, {message_queue3::GetStreamNameOfAllBroadcast(area)}, area);
  ASSERT_TRUE(listener.queue) << listener.error;
  std::mutex mu;
  std::vector<message_queue3::InnerMsg> got;
  listener.queue->SetInitData(
      listener.queue->OnReceiveInnerMsg([&](std::unique_ptr<message_queue3::InnerMsg> m) {
        std::lock_guard lk(mu);
        got.push_back(*m);
        return true;
      }));
  ASSERT_EQ(listener.queue->SubscribeBaseSubjs(), "");

  auto bus = message_queue3::MessageQueue3::New(nats.Url(), nats.token, {}, area);
  ASSERT_TRUE(bus.queue) << bus.error;
  cross_server_msg_sender::CrossServerMsgSender sender(2, 0, "", bus.queue.get(), 1000);
  EXPECT_EQ(VersionBroadcaster(sender)(VersionData{42, "https://dl/42"}), "");

  ASSERT_TRUE(http_test::PollUntil(
      [&] {
        // The poll itself drives the receiving. ReceiveOne is called before the lock is taken
        // because the message handler locks the same mutex, and a std::mutex cannot be locked
        // twice by one thread.
        listener.queue->ReceiveOne(20ms);
        std::lock_guard lk(mu);
        return !got.empty();
      },
      5s));
  std::lock_guard lk(mu);
  ASSERT_TRUE(got[0].body().has_on_version_update());
  EXPECT_EQ(got[0].body().on_version_update().app_version(), 42);
  EXPECT_EQ(got[0].body().on_version_update().url(), "https://dl/42");
  EXPECT_EQ(got[0].body().on_version_update().code_version(), 0);
  EXPECT_EQ(got[0].head().req_sequence(), 0u);
}

}  // namespace
}  // namespace server_http_initial
