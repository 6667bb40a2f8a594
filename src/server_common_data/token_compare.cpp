#include "server_common_data/token_compare.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace token_compare {

bool Equal(std::string_view presented, std::string_view required) {
  if (required.empty()) return false;
  // Digests have one length, so neither the length nor the first differing
  // byte of the token shows in the time taken.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(required.data()), required.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace token_compare
