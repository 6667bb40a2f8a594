/*
 * Checks wallet addresses and message signatures, with Keccak256 underneath both.
 * CheckAuthForEtherJS hashes the prefixed message, decodes the signature, recovers the public key
 * that made it, derives that key's address and compares it as text with the given one. An address
 * in another letter case therefore does not match, even if its bytes are the same. Failures come
 * back as text, and an empty string means success.
 */
#include "xkit_util/chain_util/chain_util.h"

#include <cryptopp/keccak.h>
#include <fmt/format.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <vector>

namespace chain_util {
namespace {

// The failure value -1 lies outside the digit values 0 to 15, so callers test both halves of a
// byte for below zero.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "0x"-prefixed hex; the failure text, empty on success.
std::string DecodeHex(std::string_view text, std::vector<uint8_t>& out) {
  if (text.empty()) return "empty hex string";
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return "hex string without 0x prefix";
  }
  text.remove_prefix(2);
  // This also keeps text[i + 1] in the loop within bounds. A bare "0x" passes and gives no bytes;
  // the caller checks the length.
  if (text.size() % 2 != 0) return "hex string of odd length";
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return "invalid hex string";
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return {};
}

// Recovery must never reach the library's default illegal-argument
// callback, which aborts the process; report instead.
void OnIllegal(const char* /*message*/, void* data) { *static_cast<bool*>(data) = true; }

}  // namespace

Hash32 Keccak256(std::string_view data) {
  CryptoPP::Keccak_256 k;
  k.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  Hash32 out{};
  k.Final(out.data());
  return out;
}

Hash32 PersonalMessageHash(std::string_view msg) {
  // The literal is in two pieces because a hex escape takes in every hex digit that follows, and
  // the E of Ethereum is one.
  std::string data = "\x19""Ethereum Signed Message:\n";
  data += std::to_string(msg.size());
  data.append(msg);
  return Keccak256(data);
}

std::string ToChecksumAddress(const Address20& addr) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string lower;
  lower.reserve(40);
  for (uint8_t b : addr) {
    lower.push_back(kHex[b >> 4]);
    lower.push_back(kHex[b & 0x0F]);
  }
  // The checksum is taken over the 40 lower-case characters without "0x", not over the 20 address
  // bytes.
  const Hash32 h = Keccak256(lower);
  std::string out = "0x";
  for (size_t i = 0; i < lower.size(); ++i) {
    // Character i is paired with hex digit i of the hash: an even i takes the high half of byte i
    // / 2, an odd one the low half, so i = 5 reads the low half of h[2]. A letter is upper-cased
    // when that digit is 8 or more; decimal digits stay as they are.
    const uint8_t nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0x0F);
    char c = lower[i];
    if (c >= 'a' && c <= 'f' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

bool IsValidAddress(std::string_view wallet_addr) {
  // The length is checked first, so the loop's highest index, 3 + 2 * 19 = 41, is within the text.
  if (wallet_addr.size() != 42 || wallet_addr[0] != '0' || wallet_addr[1] != 'x') return false;
  Address20 addr{};
  for (size_t i = 0; i < 20; ++i) {
    const int hi = HexValue(wallet_addr[2 + 2 * i]), lo = HexValue(wallet_addr[3 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    addr[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return ToChecksumAddress(addr) == wallet_addr;
}

std::string CheckAuthForEtherJS(std::string_view wallet_addr, std::string_view msg,
                                std::string_view signature) {
  const Hash32 hash = PersonalMessageHash(msg);
  std::vector<uint8_t> sig;
  if (auto e = DecodeHex(signature, sig); !e.empty()) return e;
  if (sig.size() != 65) return "invalid signature length";
  int recid = sig[64];
  // Both forms of v end up as 0 to 3: 28 becomes 1 and 1 stays 1. The value 26 is left alone and
  // 31 becomes 4, so both are refused below.
  if (recid > 26) recid -= 27;
  if (recid < 0 || recid > 3) return "invalid signature recovery id";

  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return c;
  }();
  // The illegal-argument flag is per call; the context itself is shared
  // read-only, so the callback is set on a per-call clone.
  bool illegal = false;
  secp256k1_context* local = secp256k1_context_clone(ctx);
  // The callback writes through a pointer to a local variable, so the clone must not outlive this
  // call; it is destroyed before any later return.
  secp256k1_context_set_illegal_callback(local, OnIllegal, &illegal);
  secp256k1_ecdsa_recoverable_signature rsig;
  secp256k1_pubkey pub;
  std::string failure;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(local, &rsig, sig.data(), recid) ||
      illegal) {
    failure = "invalid signature";
  } else if (!secp256k1_ecdsa_recover(local, &pub, &rsig, hash.data()) || illegal) {
    failure = "recovery failed";
  }
  unsigned char raw[65];
  size_t raw_len = sizeof raw;
  // After a failed recovery pub holds no usable key, so serialising is skipped and the first
  // failure text is kept.
  if (failure.empty() &&
      !secp256k1_ec_pubkey_serialize(local, raw, &raw_len, &pub, SECP256K1_EC_UNCOMPRESSED)) {
    failure = "recovery failed";
  }
  secp256k1_context_destroy(local);
  if (!failure.empty()) return failure;

  const Hash32 key_hash =
      Keccak256(std::string_view(reinterpret_cast<const char*>(raw + 1), 64));
  Address20 signer{};
  std::copy(key_hash.end() - 20, key_hash.end(), signer.begin());
  const std::string signer_text = ToChecksumAddress(signer);
  if (signer_text != wallet_addr) {
    return fmt::format("address not match: {} {}", wallet_addr, signer_text);
  }
  return {};
}

}  // namespace chain_util
