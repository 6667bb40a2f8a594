/*
 * Checks token verification, key conversion and the key cache with keys generated on the spot, so
 * tokens can be signed here and judged without the real endpoint. The token tests sign claims with
 * an EC or RSA key and compare the refusal text. The cache tests mostly serve key sets from a
 * small HTTP server on loopback, move a fake millisecond clock and count requests to see when a
 * fetch took place. Tests that call SetLineSettings or env::SetIsDev change process-wide state and
 * put it back at their end.
 */
#include "server_common_data/line_util.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "server_common_data/line_test_keys.h"
#include "server_kit/env.h"
#include "tests/support/test_services.h"

namespace line_util {
namespace {

using ::testing::HasSubstr;
using namespace test_keys;

constexpr const char* kIssuer = "https://issuer.test";
constexpr const char* kChannel = "1650000000";

int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stamped afresh on each call and valid for one hour. There is no "email" claim, which is why an
// accepted token must come back with an empty Email.
nlohmann::json GoodClaims() {
  return {{"iss", kIssuer}, {"sub", "U1234567890abcdef"}, {"aud", kChannel},
          {"exp", NowSec() + 3600}, {"iat", NowSec()}, {"name", "Neko"}};
}

std::shared_ptr<const KeySet> SetOf(const std::string& json) {
  std::string err;
  auto wrap = ParseJWKWrap(json, &err);
  EXPECT_TRUE(wrap) << err;
  return KeySet::Build(wrap.value_or(JWKWrap{}));
}

class LineTokenTest : public ::testing::Test {
 protected:
  // Runs once per suite, as RSA key generation is slow. JwksCacheTest inherits both functions, so
  // googletest calls them for that suite too, and the keys deleted after one suite are replaced
  // before the next begins.
  static void SetUpTestSuite() {
    ec_ = new TestKey(MakeEcKey("ec-kid-1"));
    rsa_ = new TestKey(MakeRsaKey("rsa-kid-1", 2048));
  }
  static void TearDownTestSuite() {
    delete ec_;
    delete rsa_;
  }
  VerifyResult Verify(const std::string& token, const KeySet& set,
                      std::string audience = kChannel) {
    return VerifyWithKeySet(token, set, TokenExpectations{kIssuer, std::move(audience)}, NowSec());
  }
  static TestKey* ec_;
  static TestKey* rsa_;
};
TestKey* LineTokenTest::ec_ = nullptr;
TestKey* LineTokenTest::rsa_ = nullptr;

TEST_F(LineTokenTest, ValidEs256AndRs256TokensGiveTheClaims) {
  auto set = SetOf(Jwks({ec_, rsa_}));
  ASSERT_EQ(set->UsableCount(), 2u);
  // The test RSA key has the usual three-byte exponent 65537.
  ASSERT_EQ(rsa_->jwk["e"], "AQAB");
  for (const TestKey* key : {ec_, rsa_}) {
    auto res = Verify(MakeToken(*key, GoodClaims()), *set);
    ASSERT_TRUE(res.ok()) << key->alg << ": " << res.error;
    EXPECT_EQ(res.token->Issuer, kIssuer);
    EXPECT_EQ(res.token->Subject, "U1234567890abcdef");
    EXPECT_EQ(res.token->Audience, kChannel);
    EXPECT_EQ(res.token->Name, "Neko");
    EXPECT_EQ(res.token->Email, "");
  }
}

TEST_F(LineTokenTest, RefusedTokens) {
  auto set = SetOf(Jwks({ec_, rsa_}));
  auto claims = [](auto change) {
    auto c = GoodClaims();
    change(c);
    return c;
  };
  // The header names a kid that the set does hold, so the refusal is due to the algorithm and not
  // to a failed key lookup.
  const auto hmacToken = [] {
    nlohmann::json h = {{"alg", "HS256"}, {"kid", "ec-kid-1"}};
    const std::string input = B64Url(h.dump()) + "." + B64Url(GoodClaims().dump());
    unsigned char mac[32];
    unsigned len = 0;
    // Keyed with the public key text, the classic algorithm-confusion forgery.
    const std::string secret = LineTokenTest::ec_->jwk.dump();
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return input + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
  }();
  // The closing dot gives the token its third, empty segment, so this is not just another
  // two-segment case.
  const auto noneToken = B64Url(R"({"alg":"none","kid":"ec-kid-1"})") + "." +
                         B64Url(GoodClaims().dump()) + ".";
  const std::string good = MakeToken(*ec_, GoodClaims());
  // Someone else's claims under the good signature.
  auto other = GoodClaims();
  other["sub"] = "Uattacker";
  // With good as h.p.s this gives h. + new p + .s: header and signature stay byte for byte and the
  // claims are acceptable, so the signature check has to catch it.
  const std::string tampered = good.substr(0, good.find('.') + 1) + B64Url(other.dump()) +
                               good.substr(good.rfind('.'));

  struct Case {
    const char* name;
    std::string token;
    const char* error;
  };
  // The claim cases are signed with a key from the set, so the claim itself must cause the
  // refusal. "RS256 header on the EC key" is signed by the RSA key but names the EC one, whose
  // type does not fit. The offset in the base64 error counts within a segment: the star in
  // e30.e30.* is byte 8 of the token but byte 0 of its segment.
  const Case cases[] = {
      {"wrong audience", MakeToken(*ec_, claims([](auto& c) { c["aud"] = "other-channel"; })),
       "invalid audience"},
      {"list audience", MakeToken(*ec_, claims([](auto& c) { c["aud"] = {kChannel}; })),
       "invalid audience"},
      {"wrong issuer", MakeToken(*rsa_, claims([](auto& c) { c["iss"] = "https://evil"; })),
       "invalid issuer"},
      {"expired", MakeToken(*ec_, claims([](auto& c) { c["exp"] = NowSec() - 10; })),
       "parse token failed: token is expired"},
      {"no expiry", MakeToken(*ec_, claims([](auto& c) { c.erase("exp"); })),
       "parse token failed: token has no valid expiry"},
      {"not yet valid", MakeToken(*ec_, claims([](auto& c) { c["nbf"] = NowSec() + 600; })),
       "parse token failed: token is not valid yet"},
      {"no subject", MakeToken(*ec_, claims([](auto& c) { c.erase("sub"); })),
       "token has no subject"},
      {"numeric name", MakeToken(*ec_, claims([](auto& c) { c["name"] = 5; })),
       "token has a malformed profile claim"},
      {"unknown kid",
       MakeToken(*ec_, GoodClaims(), {{"alg", "ES256"}, {"kid", "nobody"}}),
       "parse token failed: not found match JWK"},
      {"no kid", MakeToken(*ec_, GoodClaims(), {{"alg", "ES256"}}),
       "parse token failed: not found match JWK"},
      {"HS256", hmacToken, "parse token failed: unexpected signing method: HS256"},
      {"none", noneToken, "parse token failed: unexpected signing method: none"},
      {"RS256 header on the EC key",
       MakeToken(*rsa_, GoodClaims(), {{"alg", "RS256"}, {"kid", "ec-kid-1"}}),
       "parse token failed: key ec-kid-1 is not a RS256 key"},
      {"tampered claims", tampered, "parse token failed: signature is invalid"},
      {"two segments", good.substr(0, good.rfind('.')),
       "parse token failed: token contains an invalid number of segments"},
      {"bad base64", "e30.e30.*", "parse token failed: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto res = Verify(c.token, *set);
    EXPECT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error, c.error) << c.name;
  }
  // No channel configured: nothing is accepted.
  EXPECT_EQ(Verify(good, *set, "").error, "invalid audience");
}

TEST_F(LineTokenTest, KeysAreCheckedWhenConverted) {
  auto shortRsa = MakeRsaKey("short", 1024);
  auto offCurve = ec_->jwk;
  offCurve["kid"] = "off";
  std::string y = ec_->jwk["y"];
  // The replacement is still a valid base64url character, so decoding succeeds and the refusal has
  // to come from the check that the point lies on the curve.
  y[5] = y[5] == 'A' ? 'B' : 'A';
  offCurve["y"] = y;
  auto badX = ec_->jwk;
  // The star sits at index 3, the offset the expected error names.
  badX["x"] = "not*base64";
  auto p384 = ec_->jwk;
  p384["crv"] = "P-384";

  struct Case {
    const char* name;
    nlohmann::json jwk;
    bool rsa;
    const char* error;
  };
  const Case cases[] = {
      {"1024-bit RSA", shortRsa.jwk, true, "RSA key shorter than 2048 bits"},
      {"point off the curve", offCurve, false, "invalid P-256 point"},
      {"bad x", badX, false, "解析 X 失败: illegal base64 data at input byte 3"},
      {"other curve", p384, false, "curve P-384 is not P-256"},
      {"EC key as RSA", ec_->jwk, true, "key type EC is not RSA"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto wrap = ParseJWKWrap(nlohmann::json{{"keys", {c.jwk}}}.dump(), &err);
    ASSERT_TRUE(wrap) << err;
    auto res = c.rsa ? jwkToRSAPublicKey(wrap->Keys[0]) : jwkToECDSAPublicKey(wrap->Keys[0]);
    EXPECT_FALSE(res.key) << c.name;
    EXPECT_THAT(res.error, HasSubstr(c.error)) << c.name;
  }
  // A token naming a key that could not be converted carries the reason.
  auto set = SetOf(nlohmann::json{{"keys", {shortRsa.jwk}}}.dump());
  // The failed key stays in the set as an entry without a key, so the lookup by kid still hits and
  // the stored reason is reported in place of "not found match JWK".
  EXPECT_EQ(set->UsableCount(), 0u);
  EXPECT_EQ(Verify(MakeToken(shortRsa, GoodClaims()), *set).error,
            "parse token failed: RSA key shorter than 2048 bits");
}

// A key endpoint on loopback whose answer the test sets.
class FakeJwksServer {
 public:
  FakeJwksServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
    // back for Url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: stop_ and the shutdown come first so that a blocked accept returns and
  // Serve leaves its loop. Joining before that would wait on an accept that no client may ever
  // end.
  ~FakeJwksServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/oauth2/v2.1/certs";
  }
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int Requests() const { return requests_; }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // The blank line ends a GET request, which may arrive in pieces; a closed or failed
      // connection ends the loop early.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Counted before the reply goes out, so a test that has its answer back already sees the
      // request in Requests().
      ++requests_;
      std::string reply;
      {
        std::lock_guard lk(mu_);
        reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      }
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::thread thread_;
};

class JwksCacheTest : public LineTokenTest {
 protected:
  // fetch stays unset, so the cache uses its default HttpGet against server_. The built-in set
  // holds just the EC key, so where a test serves the RSA key alone, the kid found tells which set
  // is in use.
  JwksCache::Options Opts(bool dev = false) {
    JwksCache::Options o;
    o.certsUrl = server_.Url();
    o.builtInJwks = Jwks({ec_});
    // Reads now_ at each call, so a test moves the cache's time by adding to it; the cache must
    // not outlive the fixture.
    o.nowMs = [this] { return now_; };
    o.devMode = [dev] { return dev; };
    return o;
  }
  FakeJwksServer server_;
  // Verify uses NowSec() and not this clock, so tokens stay valid however far now_ is moved.
  int64_t now_ = 1'700'000'000'000;
};

TEST_F(JwksCacheTest, FetchesOnceAndRefreshesAfter48Hours) {
  server_.Answer(200, Jwks({rsa_}));
  JwksCache cache(Opts());
  auto first = cache.tryFetchJWKs();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Find("rsa-kid-1"));
  EXPECT_FALSE(first->Find("ec-kid-1")) << "the fetched set replaces the built-in one";
  // 48 hours are 172,800,000 ms: at 172,799,999 the same object must come back without a request,
  // and one millisecond more makes the refresh due.
  now_ += JwksCache::kRefreshIntervalMs - 1;
  EXPECT_EQ(cache.tryFetchJWKs(), first);
  EXPECT_EQ(server_.Requests(), 1);
  now_ += 1;
  cache.tryFetchJWKs();
  EXPECT_EQ(server_.Requests(), 2);
}

TEST_F(JwksCacheTest, BadRepliesKeepTheOldSetAndBackOffTenMinutes) {
  server_.Answer(200, Jwks({rsa_}));
  JwksCache cache(Opts());
  auto good = cache.tryFetchJWKs();
  now_ += JwksCache::kRefreshIntervalMs;  // the set is due for a refresh

  // The first reply has a good body, so its status alone must refuse it. The last parses as a key
  // set, but its modulus is far below 2048 bits and leaves no usable key.
  const std::pair<int, std::string> badReplies[] = {
      {500, Jwks({ec_})},            // an error page that happens to be JSON
      {200, "<html>oops</html>"},    // not JSON
      {200, R"({"keys":[]})"},       // nothing usable
      {200, R"({"keys":[{"kty":"RSA","kid":"x","n":"AQAB","e":"AQAB"}]})"},
  };
  int expected = 1;
  for (const auto& [status, body] : badReplies) {
    server_.Answer(status, body);
    EXPECT_EQ(cache.tryFetchJWKs(), good) << body;
    EXPECT_EQ(server_.Requests(), ++expected);
    // Stops 599,999 ms after the failed attempt, where the cache must stay quiet; the last
    // millisecond below makes the next attempt due for the following reply.
    now_ += JwksCache::kRetryAfterFailureMs - 1;
    EXPECT_EQ(cache.tryFetchJWKs(), good) << "no new attempt within 10 minutes";
    EXPECT_EQ(server_.Requests(), expected);
    now_ += 1;
  }
  server_.Answer(200, Jwks({ec_, rsa_}));
  auto fresh = cache.tryFetchJWKs();
  EXPECT_NE(fresh, good);
  EXPECT_EQ(fresh->UsableCount(), 2u);
}

TEST_F(JwksCacheTest, BuiltInSetServesWhileTheEndpointIsDown) {
  auto opts = Opts();
  opts.certsUrl = "http://127.0.0.1:" + std::to_string(testsvc::FreeLoopbackPort()) + "/certs";
  int calls = 0;
  auto realFetch = [](const std::string& url) { return HttpGet(url, std::chrono::seconds(2)); };
  opts.fetch = [&](const std::string& url) {
    ++calls;
    return realFetch(url);
  };
  JwksCache cache(std::move(opts));
  auto set = cache.tryFetchJWKs();
  ASSERT_TRUE(set);
  EXPECT_TRUE(Verify(MakeToken(*ec_, GoodClaims()), *set).ok());
  // Never fetched yet, still no retry before 10 minutes.
  now_ += 60'000;
  EXPECT_EQ(cache.tryFetchJWKs(), set);
  EXPECT_EQ(calls, 1);
  // Now 660,000 ms after the failed attempt (60,000 + 600,000), past the 10-minute wait.
  now_ += JwksCache::kRetryAfterFailureMs;
  cache.tryFetchJWKs();
  EXPECT_EQ(calls, 2);
}

TEST_F(JwksCacheTest, DevelopmentModeUsesOnlyTheBuiltInSet) {
  server_.Answer(200, Jwks({rsa_}));
  JwksCache cache(Opts(/*dev=*/true));
  auto set = cache.tryFetchJWKs();
  now_ += 10 * JwksCache::kRefreshIntervalMs;
  EXPECT_EQ(cache.tryFetchJWKs(), set);
  EXPECT_TRUE(set->Find("ec-kid-1"));
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(JwksCacheTest, OthersUseTheCurrentSetWhileOneCallerFetches) {
  auto opts = Opts();
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  opts.fetch = [&](const std::string&) {
    // A promise takes its value once and a second fetch would throw here, so the test also relies
    // on the other caller not fetching.
    entered.set_value();
    releaseFuture.wait();
    return FetchReply{200, Jwks({rsa_}), {}};
  };
  JwksCache cache(std::move(opts));
  // launch::async forces a real thread; a deferred call would not start before get(), and the wait
  // for entered would never end.
  auto fetcher = std::async(std::launch::async, [&] { return cache.tryFetchJWKs(); });
  // Without this wait the call below could become the fetcher itself and block on a release that
  // comes later in the same thread.
  entered.get_future().wait();
  auto meanwhile = cache.tryFetchJWKs();  // must not wait for the fetch
  ASSERT_TRUE(meanwhile);
  EXPECT_TRUE(meanwhile->Find("ec-kid-1"));
  release.set_value();
  EXPECT_TRUE(fetcher.get()->Find("rsa-kid-1"));
}

TEST_F(JwksCacheTest, VerifyIDTokenUsesTheConfiguredEndpointIssuerAndChannel) {
  server_.Answer(200, Jwks({rsa_}));
  // SetLineSettings starts with an empty cache: the first verification below fetches and the
  // second reuses that set, so the count stays at 1.
  SetLineSettings(LineSettings{kChannel, kIssuer, server_.Url(), {}});
  auto res = VerifyIDToken(MakeToken(*rsa_, GoodClaims()));
  EXPECT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(server_.Requests(), 1);
  EXPECT_EQ(VerifyIDToken(MakeToken(*rsa_, GoodClaims())).error, "");
  EXPECT_EQ(server_.Requests(), 1);
  SetLineSettings(LineSettings{"another-channel", kIssuer, server_.Url(), {}});
  EXPECT_EQ(VerifyIDToken(MakeToken(*rsa_, GoodClaims())).error, "invalid audience");
  // The settings are process-wide; the defaults go back so that no later test uses the address of
  // a server that has ended.
  SetLineSettings(LineSettings{});
}

// An operator's key set file stands in for the built-in set: development
// mode verifies with it alone, production until a fetch succeeds.
TEST_F(JwksCacheTest, KeySetFileReplacesTheBuiltInSet) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("line_keys_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream ends with this statement, which flushes and closes the file before its
    // path is handed out, so the call can be nested in LoadKeySetFile.
    std::ofstream(dir / name, std::ios::trunc) << text;
    return (dir / name).string();
  };
  std::string jwks;
  ASSERT_EQ(LoadKeySetFile(write("keys.json", Jwks({ec_, rsa_})), jwks), "");

  server_.Answer(500, "down");
  // Development mode runs first because Requests() adds up over both passes and must still be 0
  // there. In production the first token triggers one fetch, which gets the 500, and the second
  // falls within the 10-minute wait, so the count ends at 1.
  for (bool dev : {true, false}) {
    env::SetIsDev(dev);
    SetLineSettings(LineSettings{kChannel, kIssuer, server_.Url(), jwks});
    for (const TestKey* key : {ec_, rsa_}) {
      auto res = VerifyIDToken(MakeToken(*key, GoodClaims()));
      EXPECT_TRUE(res.ok()) << key->alg << (dev ? " dev: " : " production: ") << res.error;
    }
    EXPECT_EQ(server_.Requests(), dev ? 0 : 1);
  }
  env::ResetForTest();
  SetLineSettings(LineSettings{});

  const std::pair<std::string, const char*> bad[] = {
      {(dir / "absent.json").string(), "cannot open"},
      {write("html.json", "<html>keys</html>"), "is not a key set"},
      {write("empty.json", R"({"keys":[]})"), "holds no usable key"},
      {write("broken.json", R"({"keys":[{"kty":"EC","kid":"k","x":"AAAA","y":"AAAA"}]})"),
       "holds no usable key"},
  };
  for (const auto& [path, error] : bad) {
    // A marker value: a failed load must leave the caller's string as it was.
    std::string out = "unchanged";
    EXPECT_THAT(LoadKeySetFile(path, out), HasSubstr(error)) << path;
    EXPECT_EQ(out, "unchanged");
  }
  std::filesystem::remove_all(dir);
}

// Usage 3 gives the timestamp line alone. Microseconds since 1970 have 16 digits from 2001 until
// 2286, for example 1700000000000000, and MatchesRegex must match the whole text, so a longer
// number fails.
TEST(CreateNonceTest, TextsByUsage) {
  EXPECT_THAT(CreateNonce(1), ::testing::MatchesRegex(
                                  "Welcome to Tassomere\\.\nPlease sign this message to "
                                  "login\\.\nTimestamp: [0-9]{16}"));
  EXPECT_THAT(CreateNonce(2), ::testing::MatchesRegex(
                                  "Please sign this message to bind wallet\\.\nTimestamp: [0-9]{16}"));
  EXPECT_THAT(CreateNonce(3), ::testing::MatchesRegex("Timestamp: [0-9]{16}"));
}

}  // namespace
}  // namespace line_util
