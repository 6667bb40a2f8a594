// Test helpers: signing keys made in the test, their public halves as a
// key set document, and compact tokens signed with them.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace line_util::test_keys {

// Works as the inverse of the decoder under test: "AB" becomes "QUI". No padding is added.
inline std::string B64Url(std::string_view bytes) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 63]);
    }
  }
  // Fills the last group with zero bits on the right; for "AB" four bits remain and are shifted
  // left by two.
  if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  return out;
}

// Returns a key parameter as big-endian bytes, at least pad long, or an empty text if the key has
// no such parameter.
inline std::string BnBytes(EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  const int len = std::max(BN_num_bytes(bn), pad);
  std::string out(static_cast<size_t>(len), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
  BN_free(bn);
  return out;
}

// A signing key made for the test, with its public half as a JWK.
struct TestKey {
  // Shared ownership lets tests copy a TestKey without freeing the key twice.
  std::shared_ptr<EVP_PKEY> pkey;
  std::string alg;
  nlohmann::json jwk;
};

inline TestKey MakeEcKey(const std::string& kid) {
  TestKey k{std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free), "ES256", {}};
  k.jwk = {{"kty", "EC"},
           {"alg", "ES256"},
           {"use", "sig"},
           {"crv", "P-256"},
           {"kid", kid},
           {"x", B64Url(BnBytes(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
           {"y", B64Url(BnBytes(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
  return k;
}

// The size is a parameter, so a test can also make a key below the 2048-bit minimum.
inline TestKey MakeRsaKey(const std::string& kid, unsigned bits) {
  TestKey k{std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(bits), EVP_PKEY_free), "RS256", {}};
  k.jwk = {{"kty", "RSA"},
           {"alg", "RS256"},
           {"use", "sig"},
           {"kid", kid},
           {"n", B64Url(BnBytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N))},
           {"e", B64Url(BnBytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E))}};
  return k;
}

// Signs with SHA-256 and returns the signature in the form a token carries. The form follows the
// key's own alg, not a header the test may have altered.
inline std::string Sign(const TestKey& key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.pkey.get());
  size_t len = 0;
  // The first call, without a buffer, only asks for the largest possible length.
  EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // A DER signature is often shorter than that maximum, so the unused tail is cut off.
  sig.resize(len);
  if (key.alg != "ES256") return sig;
  // JOSE carries ECDSA signatures as raw R || S.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  std::string raw(64, '\0');
  // The numbers are borrowed from es and padded to 32 bytes each, so R always fills the first half
  // and S the second.
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return raw;
}

inline std::string MakeToken(const TestKey& key, nlohmann::json claims,
                             nlohmann::json header = nullptr) {
  // A test may pass its own header to create a wrong kid or alg; the signature is still made with
  // the given key.
  if (header.is_null()) header = {{"alg", key.alg}, {"typ", "JWT"}, {"kid", key.jwk["kid"]}};
  const std::string input = B64Url(header.dump()) + "." + B64Url(claims.dump());
  // The signature covers the encoded text, not the JSON, just as the verifier checks it.
  return input + "." + B64Url(Sign(key, input));
}

// Produces the document form ParseJWKWrap reads, with the keys in the order given. No pointers may
// be null.
inline std::string Jwks(std::initializer_list<const TestKey*> keys) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto* k : keys) arr.push_back(k->jwk);
  return nlohmann::json{{"keys", arr}}.dump();
}

}  // namespace line_util::test_keys
