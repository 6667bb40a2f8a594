// JSON Web Token checks for LINE ID tokens: compact JWS, ES256 and RS256 only.
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "server_common_data/line_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/xkit/redact.h"

namespace line_util {
namespace {

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// Ties the key to its OpenSSL release function, so callers never free it by hand.
PublicKey Own(EVP_PKEY* p) { return PublicKey(p, [](EVP_PKEY* k) { EVP_PKEY_free(k); }); }

// The URL alphabet uses '-' for 62 and '_' for 63. The characters '+', '/' and the padding '='
// give -1 and are refused.
int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// base64url without padding, as JOSE writes it.
std::optional<std::string> DecodeBase64Url(std::string_view in, std::string* error) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // acc collects six bits per character and gives up a byte once eight are waiting. For "QUI" the
  // values 16, 20, 8 yield 65 and 66, "AB", with two bits left over. Old bits shifted out at the
  // top have already been written.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const int v = Base64UrlValue(in[i]);
    if (v < 0) {
      *error = fmt::format("illegal base64 data at input byte {}", i);
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A single leftover character carries six bits and cannot complete a byte: five characters hold
  // 30 bits, three bytes and a remainder of six.
  if (in.size() % 4 == 1) {
    *error = fmt::format("illegal base64 data at input byte {}", in.size() - 1);
    return std::nullopt;
  }
  return out;
}

// Reads the bytes as a big-endian number. Empty input gives zero, which the RSA conversion
// rejects.
BnPtr ToBn(const std::string& bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr));
}

// Builds a public key from named parameters and returns null on any failure. The params stay owned
// by the caller.
PublicKey FromData(const char* type, OSSL_PARAM* params) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return nullptr;
  }
  return Own(pkey);
}

// Lets OpenSSL validate the public key itself; for an EC key this includes that the point lies on
// the curve.
bool PublicCheck(const PublicKey& key) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// R || S (32 bytes each) into the DER form OpenSSL verifies.
std::optional<std::string> RawEs256ToDer(const std::string& raw) {
  // The raw form has a fixed length, so another size cannot be split into R and S.
  if (raw.size() != 64) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  auto* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  auto* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this path they still belong to
  // this function and must be freed; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, so it is released with OPENSSL_free
  // after the copy.
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The key's type decides whether this checks ECDSA or RSA; the data is hashed with SHA-256 in both
// cases. OpenSSL reports a mismatch as 0 and other errors as further values, so only 1 counts as
// success.
bool VerifySha256(const PublicKey& key, std::string_view data, const std::string& sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                          sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

VerifyResult Fail(std::string error) { return VerifyResult{std::nullopt, std::move(error)}; }
// Adds the common prefix for failures of format, key, signature and time; issuer, audience,
// subject and profile failures use Fail without it.
VerifyResult ParseFail(std::string_view reason) {
  return Fail(fmt::format("parse token failed: {}", reason));
}

// Parses token JSON whose nesting stays within kMaxTokenJsonDepth; a
// deeper text is refused before the parser sees it.
nlohmann::json ParseShallow(std::string_view text) {
  int depth = 0;
  // Brackets inside a text are not nesting, so {"a":"[[["} has depth 1.
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, otherwise the quote in \" would seem to end the text.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Gives the same discarded value as a failed parse, so callers need one check for both.
      if (++depth > kMaxTokenJsonDepth) return nlohmann::json::value_t::discarded;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // The last argument turns exceptions off; bad JSON comes back as a discarded value.
  return nlohmann::json::parse(text, nullptr, false);
}

// A claim that must be a text when present.
bool OptionalText(const nlohmann::json& claims, const char* key, std::string& out) {
  // An absent claim leaves the output untouched and passes, while a present null is refused
  // because it is not a text.
  auto it = claims.find(key);
  if (it == claims.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// A missing or null "keys" gives an empty set and no error, whereas one malformed key refuses the
// whole document. Whether the keys can be used is decided later, in KeySet::Build.
std::optional<JWKWrap> ParseJWKWrap(std::string_view json, std::string* error) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "invalid JSON document";
    return std::nullopt;
  }
  JWKWrap wrap;
  auto keys = doc.find("keys");
  if (keys == doc.end() || keys->is_null()) return wrap;
  if (!keys->is_array()) {
    *error = "\"keys\" is not an array";
    return std::nullopt;
  }
  for (const auto& k : *keys) {
    if (!k.is_object()) {
      *error = "a key is not an object";
      return std::nullopt;
    }
    JWK_KEY jwk;
    const std::pair<const char*, std::string*> fields[] = {
        {"kty", &jwk.Kty}, {"alg", &jwk.Alg}, {"use", &jwk.Use}, {"kid", &jwk.Kid},
        {"n", &jwk.N},     {"e", &jwk.E},     {"x", &jwk.X},     {"y", &jwk.Y},
        {"crv", &jwk.Crv}};
    for (const auto& [name, out] : fields) {
      auto it = k.find(name);
      // Absent and null members stay empty; which members a key needs depends on its type and is
      // checked during conversion.
      if (it == k.end() || it->is_null()) continue;
      if (!it->is_string()) {
        *error = fmt::format("key member \"{}\" is not a text", name);
        return std::nullopt;
      }
      *out = it->get<std::string>();
    }
    wrap.Keys.push_back(std::move(jwk));
  }
  return wrap;
}

// Decodes modulus and exponent, hands them to OpenSSL as named parameters and then checks the
// size. The result holds either a key or an error text.
KeyResult jwkToRSAPublicKey(const JWK_KEY& jwk) {
  std::string err;
  auto n = DecodeBase64Url(jwk.N, &err);
  if (!n) return {nullptr, fmt::format("解析 N 失败: {}", err)};
  auto e = DecodeBase64Url(jwk.E, &err);
  if (!e) return {nullptr, fmt::format("解析 E 失败: {}", err)};
  if (jwk.Kty != "RSA") return {nullptr, fmt::format("key type {} is not RSA", jwk.Kty)};
  auto bnN = ToBn(*n);
  auto bnE = ToBn(*e);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // A JWK without "n" or "e" decodes to empty bytes and so to zero, which is stopped here.
  if (!bnN || !bnE || !bld || BN_is_zero(bnN.get()) || BN_is_zero(bnE.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get())) {
    return {nullptr, "invalid RSA key"};
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  auto key = params ? FromData("RSA", params.get()) : nullptr;
  if (!key) return {nullptr, "invalid RSA key"};
  // Short moduli can be factored; the platform's keys are 2048 bits.
  if (EVP_PKEY_get_bits(key.get()) < 2048) return {nullptr, "RSA key shorter than 2048 bits"};
  return {std::move(key), {}};
}

// Decodes both coordinates, assembles them into one encoded point and has OpenSSL validate it on
// P-256.
KeyResult jwkToECDSAPublicKey(const JWK_KEY& jwk) {
  std::string err;
  auto x = DecodeBase64Url(jwk.X, &err);
  if (!x) return {nullptr, fmt::format("解析 X 失败: {}", err)};
  auto y = DecodeBase64Url(jwk.Y, &err);
  if (!y) return {nullptr, fmt::format("解析 Y 失败: {}", err)};
  if (jwk.Kty != "EC") return {nullptr, fmt::format("key type {} is not EC", jwk.Kty)};
  // A missing curve name is accepted, since the point is checked against P-256 either way.
  if (!jwk.Crv.empty() && jwk.Crv != "P-256") {
    return {nullptr, fmt::format("curve {} is not P-256", jwk.Crv)};
  }
  // Must come before the padding below, where a longer coordinate would make the offset arithmetic
  // wrong.
  if (x->size() > 32 || y->size() > 32) return {nullptr, "invalid P-256 point"};
  // Uncompressed point: 04 || X || Y, coordinates left-padded to 32 bytes.
  std::string point(65, '\0');
  point[0] = 0x04;
  // X ends at index 32 and Y at index 64. A 31-byte X starts at 1 + 32 - 31 = 2, and index 1 keeps
  // its zero.
  point.replace(1 + 32 - x->size(), x->size(), *x);
  point.replace(33 + 32 - y->size(), y->size(), *y);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return {nullptr, "invalid P-256 point"};
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  auto key = params ? FromData("EC", params.get()) : nullptr;
  // Coordinates of the right length need not form a curve point, so the key is returned only after
  // this check.
  if (!key || !PublicCheck(key)) return {nullptr, "invalid P-256 point"};
  return {std::move(key), {}};
}

// Makes one entry per key in document order. A key that cannot be converted stays in the set with
// its error, so a token naming it is refused with the actual reason.
std::shared_ptr<const KeySet> KeySet::Build(JWKWrap wrap) {
  auto set = std::make_shared<KeySet>();
  set->entries_.reserve(wrap.Keys.size());
  for (const auto& jwk : wrap.Keys) {
    KeyResult r;
    if (jwk.Kty == "EC") {
      r = jwkToECDSAPublicKey(jwk);
    } else if (jwk.Kty == "RSA") {
      r = jwkToRSAPublicKey(jwk);
    } else {
      r.error = fmt::format("unsupported key type {}", jwk.Kty);
    }
    set->entries_.push_back(Entry{jwk, std::move(r.key), std::move(r.error)});
  }
  // Moved only after the loop, which still reads wrap.Keys.
  set->wrap_ = std::move(wrap);
  return set;
}

// The first entry wins when a kid occurs twice, even if it has no usable key. The pointer refers
// into entries_ and is valid only while the set lives.
const KeySet::Entry* KeySet::Find(std::string_view kid) const {
  for (const auto& e : entries_) {
    if (e.jwk.Kid == kid) return &e;
  }
  return nullptr;
}

size_t KeySet::UsableCount() const {
  size_t n = 0;
  for (const auto& e : entries_) n += e.key ? 1 : 0;
  return n;
}

// Splits and decodes the token, picks the key by kid, checks the signature, and only then judges
// the claims. Keep that order: until the signature holds, the payload is unproven input.
VerifyResult VerifyWithKeySet(std::string_view idToken, const KeySet& keys,
                              const TokenExpectations& expect, int64_t nowUnixSec) {
  // Bounds the work before anything is decoded.
  if (idToken.size() > kMaxIdTokenBytes) {
    return ParseFail(fmt::format("token longer than {} bytes", kMaxIdTokenBytes));
  }
  const size_t dot1 = idToken.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : idToken.find('.', dot1 + 1);
  // Exactly two dots are required. In "a.b.c" they sit at 1 and 3, and the signed part is "a.b".
  if (dot2 == std::string_view::npos || idToken.find('.', dot2 + 1) != std::string_view::npos) {
    return ParseFail("token contains an invalid number of segments");
  }
  const std::string_view signingInput = idToken.substr(0, dot2);
  std::string err;
  auto headerText = DecodeBase64Url(idToken.substr(0, dot1), &err);
  if (!headerText) return ParseFail(err);
  auto header = ParseShallow(*headerText);
  if (header.is_discarded() || !header.is_object()) return ParseFail("malformed token header");
  auto payloadText = DecodeBase64Url(idToken.substr(dot1 + 1, dot2 - dot1 - 1), &err);
  if (!payloadText) return ParseFail(err);
  auto claims = ParseShallow(*payloadText);
  if (claims.is_discarded()) return ParseFail("malformed token claims");
  auto sig = DecodeBase64Url(idToken.substr(dot2 + 1), &err);
  if (!sig) return ParseFail(err);

  // Key choice: the header's kid names the key, its alg the method.
  auto kid = header.find("kid");
  const KeySet::Entry* entry =
      kid != header.end() && kid->is_string() ? keys.Find(kid->get_ref<const std::string&>())
                                              : nullptr;
  // Covers a missing kid, one that is not a text, and one the set does not hold.
  if (entry == nullptr) return ParseFail("not found match JWK");
  auto algIt = header.find("alg");
  if (algIt == header.end() || !algIt->is_string()) return ParseFail("signing method is not a text");
  const std::string alg = algIt->get<std::string>();
  std::string wantKty;
  if (alg == "ES256") {
    wantKty = "EC";
  } else if (alg == "RS256") {
    wantKty = "RSA";
  } else {
    // The name comes from an unverified token, so it is escaped and shortened before it enters the
    // error text.
    return ParseFail(fmt::format("unexpected signing method: {}", xkit::EscapeForLog(alg, 16)));
  }
  // A key serves only its own algorithm.
  if (entry->jwk.Kty != wantKty || (!entry->jwk.Alg.empty() && entry->jwk.Alg != alg)) {
    return ParseFail(fmt::format("key {} is not a {} key", entry->jwk.Kid, alg));
  }
  // The kid matched, but the key failed conversion; its stored error explains why.
  if (!entry->key) return ParseFail(entry->error);

  bool good = false;
  if (alg == "ES256") {
    // A signature that is not 64 bytes long gives no DER form and counts as a failed check.
    auto der = RawEs256ToDer(*sig);
    good = der && VerifySha256(entry->key, signingInput, *der);
  } else {
    good = VerifySha256(entry->key, signingInput, *sig);
  }
  if (!good) return ParseFail("signature is invalid");

  // Valid JSON may still be an array or a number, on which the claim lookups below would not work.
  if (!claims.is_object()) return Fail("token invalid");
  // Time claims: "exp" is required and must lie ahead, "nbf" must have come.
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return ParseFail("token has no valid expiry");
  // No leeway is given. With the clock at 1000, an expiry of 1000 is refused and 1001 passes,
  // while a not-before of 1000 passes and 1001 is refused.
  if (!(exp->get<double>() > static_cast<double>(nowUnixSec))) {
    return ParseFail("token is expired");
  }
  auto nbf = claims.find("nbf");
  if (nbf != claims.end()) {
    if (!nbf->is_number()) return ParseFail("token has an invalid not-before time");
    if (nbf->get<double>() > static_cast<double>(nowUnixSec)) {
      return ParseFail("token is not valid yet");
    }
  }

  auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string() || iss->get_ref<const std::string&>() != expect.issuer) {
    return Fail("invalid issuer");
  }
  auto aud = claims.find("aud");
  // An empty expected audience refuses every token, so a missing setting cannot match an empty
  // claim. An audience given as an array is refused too.
  if (expect.audience.empty() || aud == claims.end() || !aud->is_string() ||
      aud->get_ref<const std::string&>() != expect.audience) {
    return Fail("invalid audience");
  }
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return Fail("token has no subject");

  LineIDToken out;
  out.Issuer = iss->get<std::string>();
  out.Audience = aud->get<std::string>();
  out.Subject = sub->get<std::string>();
  // These claims may be absent, but one of the wrong type refuses the token.
  if (!OptionalText(claims, "email", out.Email) || !OptionalText(claims, "name", out.Name) ||
      !OptionalText(claims, "picture", out.Picture)) {
    return Fail("token has a malformed profile claim");
  }
  // The subject only: the claim set carries the player's e-mail and name.
  xlog::InfoF("account:{}", out.Subject);
  return VerifyResult{std::move(out), {}};
}

}  // namespace line_util
