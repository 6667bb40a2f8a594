// LINE sign-in: the ID-token check against the platform's published signing
// keys, and the texts a wallet signs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's key type, kept out of this header.
struct evp_pkey_st;

namespace line_util {

// The text a wallet signs for sign-in (1) or wallet binding (2), stamped with
// the real clock in microseconds.
std::string CreateNonce(int32_t usageType);

// One public key of a JSON Web Key Set.
struct JWK_KEY {
  std::string Kty;  // "kty"
  std::string Alg;  // "alg"
  std::string Use;  // "use"
  std::string Kid;  // "kid"
  std::string N;    // "n", RSA modulus, base64url without padding
  std::string E;    // "e", RSA exponent
  std::string X;    // "x", EC point
  std::string Y;    // "y"
  std::string Crv;  // "crv"
};

struct JWKWrap {
  std::vector<JWK_KEY> Keys;  // "keys", in document order
};

// Decodes {"keys": [...]}; other members are ignored. Empty error = success.
std::optional<JWKWrap> ParseJWKWrap(std::string_view json, std::string* error);

// The identity claims of a verified token.
struct LineIDToken {
  std::string Issuer;    // "iss"
  std::string Subject;   // "sub", the LINE user id
  std::string Audience;  // "aud"
  std::string Email;     // "email"
  std::string Name;      // "name"
  std::string Picture;   // "picture"
};

// A public key ready for signature checks; shared read-only between threads.
using PublicKey = std::shared_ptr<evp_pkey_st>;

struct KeyResult {
  PublicKey key;
  std::string error;  // set when key is empty
};

// RS256 keys: at least 2048 bits.
KeyResult jwkToRSAPublicKey(const JWK_KEY& jwk);
// ES256 keys: a P-256 point that lies on the curve.
KeyResult jwkToECDSAPublicKey(const JWK_KEY& jwk);

// A key set with every key converted once; never changed after Build, so
// verifications read it without a lock.
class KeySet {
 public:
  struct Entry {
    JWK_KEY jwk;
    PublicKey key;      // empty when the conversion failed
    std::string error;  // why it failed
  };

  static std::shared_ptr<const KeySet> Build(JWKWrap wrap);

  // The first key whose kid equals the given one byte for byte.
  const Entry* Find(std::string_view kid) const;
  size_t UsableCount() const;
  const JWKWrap& Wrap() const { return wrap_; }

 private:
  JWKWrap wrap_;
  std::vector<Entry> entries_;
};

struct VerifyResult {
  std::optional<LineIDToken> token;
  std::string error;  // set when token is empty
  bool ok() const { return token.has_value(); }
};

// What a token must carry to be accepted.
struct TokenExpectations {
  std::string issuer;
  std::string audience;  // the channel id; empty refuses every token
};

// A LINE ID token is about a kilobyte; anything longer than this is refused
// before it is decoded.
inline constexpr size_t kMaxIdTokenBytes = 8192;
// JSON of a token nests no deeper than this (objects and arrays).
inline constexpr int kMaxTokenJsonDepth = 16;

// Signature, time and identity checks of one compact JWS against a key set.
// Error texts are short and carry token text only escaped.
VerifyResult VerifyWithKeySet(std::string_view idToken, const KeySet& keys,
                              const TokenExpectations& expect, int64_t nowUnixSec);

// The key set document as the platform serves it, built into the program.
extern const std::string_view kBuiltInJwks;

struct FetchReply {
  long status = 0;
  std::string body;
  std::string error;  // transport failure
};
using JwksFetcher = std::function<FetchReply(const std::string& url)>;

// GET with one time-out for the whole exchange.
FetchReply HttpGet(const std::string& url, std::chrono::milliseconds timeout);

// The cached key set: 48 hours after a good fetch; after a failed or refused
// fetch the next attempt waits 10 minutes and the previous set keeps serving
// (the built-in set until a fetch has ever succeeded). One caller fetches at a
// time, outside the lock; the others get the current set meanwhile.
class JwksCache {
 public:
  static constexpr int64_t kRefreshIntervalMs = 48LL * 3600 * 1000;
  static constexpr int64_t kRetryAfterFailureMs = 10LL * 60 * 1000;

  struct Options {
    std::string certsUrl;
    std::string builtInJwks{kBuiltInJwks};
    JwksFetcher fetch;                // default: HttpGet with 10 s
    std::function<int64_t()> nowMs;   // default: real clock
    std::function<bool()> devMode;    // default: the process's development mode
  };

  explicit JwksCache(Options options);

  // The set to verify with, or empty when there is none at all.
  std::shared_ptr<const KeySet> tryFetchJWKs();

 private:
  void doInitDefaultCertInfo();

  Options opt_;
  std::mutex mu_;
  bool builtInLoaded_ = false;
  bool fetching_ = false;
  std::shared_ptr<const KeySet> fallback_;
  std::shared_ptr<const KeySet> cached_;
  int64_t refreshMs_ = 0;
  int64_t nextAttemptMs_ = 0;
};

// Process-wide settings of the check, taken from the login configuration.
struct LineSettings {
  std::string ChannelID;  // expected audience
  std::string Issuer = "https://access.line.me";
  std::string JwksUrl = "https://api.line.me/oauth2/v2.1/certs";
  // A key set document that replaces the built-in set (the set development
  // mode verifies with, and production's until a fetch succeeds); empty:
  // the built-in set.
  std::string KeySetJwks;
};

// Reads a key set file in the key endpoint's form ({"keys": [...]}) into
// jwks; the failure text (unreadable, not a key set, no usable key), empty
// on success.
std::string LoadKeySetFile(const std::string& path, std::string& jwks);

// Replaces the settings and starts a fresh key cache for them.
void SetLineSettings(LineSettings settings);

// The sign-in check the login server runs on its request workers.
VerifyResult VerifyIDToken(std::string_view idToken);

}  // namespace line_util
