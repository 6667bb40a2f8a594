/*
 * Encrypts text under a passphrase with OpenSSL. Encrypt draws a new salt, derives key and IV from
 * passphrase and salt, and returns header, salt and cipher text as raw bytes; EncryptString calls
 * it and turns those bytes into base64. When the random source, the cipher set-up or the
 * encryption fails, the result carries an error text and no output.
 */
#include "xkit_util/aes256cbc/aes256cbc.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace aes256cbc {
namespace {

constexpr std::string_view kSaltHeader = "Salted__";

// Lets unique_ptr free the cipher context on every return path, the early error returns included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void Md5(std::string_view a, std::string_view b, std::string_view c, unsigned char out[16]) {
  std::string data;
  data.reserve(a.size() + b.size() + c.size());
  data.append(a).append(b).append(c);
  unsigned int len = 16;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
}

}  // namespace

Result Encrypt(std::string_view passphrase, std::string_view plaintext) {
  Result r;
  unsigned char salt[8];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    r.error = "random source failed";
    return r;
  }
  const std::string_view salt_view(reinterpret_cast<const char*>(salt), sizeof salt);

  // key = D1 || D2, IV = D3, with Di = MD5(D(i-1) || passphrase || salt).
  unsigned char d[48];
  // Three digests of 16 bytes fill d: bytes 0 to 31 are the key, 32 to 47 the IV. The first has no
  // predecessor, hence the empty view; each later one reads the digest before it, so the order is
  // fixed.
  Md5({}, passphrase, salt_view, d);
  Md5(std::string_view(reinterpret_cast<char*>(d), 16), passphrase, salt_view, d + 16);
  Md5(std::string_view(reinterpret_cast<char*>(d + 16), 16), passphrase, salt_view, d + 32);

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, d, d + 32) != 1) {
    r.error = "cipher set-up failed";
    return r;
  }
  // PKCS#7 padding of the text alone equals padding header, salt and text
  // together, since those 16 bytes are one whole block.
  std::string out(kSaltHeader);
  out.append(salt_view);
  const size_t head = out.size();
  // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: 15 bytes of text become 16, and 16
  // become 32. The surplus is cut off after the final block.
  out.resize(head + plaintext.size() + 16);
  int n1 = 0, n2 = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + head);
  if (EVP_EncryptUpdate(ctx.get(), dst, &n1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n1, &n2) != 1) {
    r.error = "encryption failed";
    return r;
  }
  out.resize(head + static_cast<size_t>(n1 + n2));
  r.value = std::move(out);
  return r;
}

Result EncryptString(std::string_view passphrase, std::string_view plaintext) {
  Result r = Encrypt(passphrase, plaintext);
  if (!r.ok()) return r;
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For 32 bytes that is 44 + 1, and the resize to n drops the NUL.
  std::string b64(4 * ((r.value.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(r.value.data()),
                                static_cast<int>(r.value.size()));
  b64.resize(static_cast<size_t>(n));
  r.value = std::move(b64);
  return r;
}

}  // namespace aes256cbc
