/*
 * Tests hashing and addresses against fixed values, and the signature check against signatures
 * made here. The SignatureTest fixture sets up one key and its address, and Sign gives the hex
 * text a wallet would send, so the accepted cases are full round trips. The refused cases are
 * mostly cut, extended or altered from one good signature, which shows which check reports which
 * failure.
 */
#include "xkit_util/chain_util/chain_util.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

namespace chain_util {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

TEST(ChainUtil, Keccak256) {
  // The well-known digest of empty input. SHA3-256 pads its input differently and gives another
  // value, so a mix-up of the two would show here.
  const Hash32 empty = Keccak256("");
  EXPECT_EQ(Hex(empty.data(), 32),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(ChainUtil, ChecksumAddresses) {
  // A digits-only address has no letter to change case, so it is valid as it stands. The rows
  // after it alter the first address in one way each: upper-case X, no prefix, one digit short,
  // one too many, and a last character that is not hex. An empty text ends the table.
  const struct {
    const char* addr;
    bool valid;
  } cases[] = {
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", true},
      {"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359", true},
      {"0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", true},
      {"0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb", true},
      {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", false},  // all lower case
      {"0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED", false},  // all upper case
      {"0x1234567890123456789012345678901234567890", true},   // digits only
      {"0X5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", false},
      {"5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", false},
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe", false},
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAedd", false},
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidAddress(c.addr), c.valid) << c.addr;
}

// Signs like a browser wallet, with a key made for the test.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Fills the key with 1, 8, 15 and so on up to 218, which fits a byte without wrapping. The key
    // is the same on every run, and the next line confirms that the curve accepts it.
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(secp256k1_ec_seckey_verify(ctx_, key_));
    secp256k1_pubkey pub;
    ASSERT_TRUE(secp256k1_ec_pubkey_create(ctx_, &pub, key_));
    unsigned char raw[65];
    size_t len = sizeof raw;
    secp256k1_ec_pubkey_serialize(ctx_, raw, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // The same steps as in CheckAuthForEtherJS: skip the marker byte, hash 64 bytes, keep the last
    // 20.
    const Hash32 h = Keccak256(std::string_view(reinterpret_cast<char*>(raw + 1), 64));
    Address20 a{};
    std::copy(h.end() - 20, h.end(), a.begin());
    address_ = ToChecksumAddress(a);
  }
  void TearDown() override { secp256k1_context_destroy(ctx_); }

  // "0x" + r + s + v, with v offset by v_base (27 as wallets write it, or 0).
  std::string Sign(std::string_view msg, int v_base) {
    const Hash32 h = PersonalMessageHash(msg);
    secp256k1_ecdsa_recoverable_signature sig;
    // The null nonce function selects the library's default, which is deterministic, so a message
    // gets the same signature on each run.
    EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(ctx_, &sig, h.data(), key_, nullptr, nullptr));
    unsigned char out[65];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx_, out, &recid, &sig);
    // The library gives a recovery id of 0 to 3, so a base of 27 writes 27 to 30.
    out[64] = static_cast<unsigned char>(recid + v_base);
    return "0x" + Hex(out, 65);
  }

  secp256k1_context* ctx_ = nullptr;
  unsigned char key_[32];
  std::string address_;
};

TEST_F(SignatureTest, RecoversTheSignerWithEitherFormOfV) {
  const std::string msg = "Welcome to Tassomere.\nPlease sign this message to login.\nTimestamp: 1";
  EXPECT_TRUE(IsValidAddress(address_));
  EXPECT_EQ(CheckAuthForEtherJS(address_, msg, Sign(msg, 27)), "");
  EXPECT_EQ(CheckAuthForEtherJS(address_, msg, Sign(msg, 0)), "");
  // Multi-byte characters: the prefix counts bytes, not characters.
  const std::string utf8 = "héllo wörld ✓";
  EXPECT_EQ(CheckAuthForEtherJS(address_, utf8, Sign(utf8, 27)), "");
}

TEST_F(SignatureTest, RefusesWithoutCrashing) {
  const std::string msg = "Please sign this message to bind wallet.\nTimestamp: 5";
  const std::string good = Sign(msg, 27);
  std::string lower = address_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // A changed message still leads to a key, only not to this one. The address it gives is not
  // known beforehand, so the comparison stops after its "0x".
  std::string other_msg = CheckAuthForEtherJS(address_, msg + "x", good);
  EXPECT_EQ(other_msg.rfind("address not match: " + address_ + " 0x", 0), 0u) << other_msg;
  // If the checksum put no letter in upper case, both spellings are equal and there is nothing to
  // refuse.
  if (lower != address_) {
    EXPECT_EQ(CheckAuthForEtherJS(lower, msg, good),
              "address not match: " + lower + " " + address_);
  }

  // Replaces only the last two hex digits, which are the byte v, and leaves r and s as signed. For
  // example, 26 is written as 1a.
  auto with_v = [&](int v) {
    std::string s = good.substr(0, good.size() - 2);
    static constexpr char kHex[] = "0123456789abcdef";
    s.push_back(kHex[(v >> 4) & 15]);
    s.push_back(kHex[v & 15]);
    return s;
  };
  // The rows follow the order of the checks: prefix, even length, hex digits, byte count, recovery
  // id and then the library. The last two carry a v that passes, 0 and 27 (1b), so that r and s
  // decide. Zeros parse and fail in the recovery, while values beyond the order already fail in
  // the parse.
  const struct {
    std::string sig;
    const char* want_prefix;
  } cases[] = {
      {"", "empty hex string"},
      {good.substr(2), "hex string without 0x prefix"},
      {good.substr(0, good.size() - 1), "hex string of odd length"},
      {good.substr(0, good.size() - 2) + "zz", "invalid hex string"},
      {good.substr(0, good.size() - 2), "invalid signature length"},  // 64 bytes
      {good + "00", "invalid signature length"},
      {with_v(4), "invalid signature recovery id"},
      {with_v(26), "invalid signature recovery id"},
      {with_v(31), "invalid signature recovery id"},
      {with_v(255), "invalid signature recovery id"},
      {"0x" + std::string(130, '0'), "recovery failed"},  // r = s = 0
      {"0x" + std::string(128, 'f') + "1b", "invalid signature"},  // r, s beyond the order
  };
  for (const auto& c : cases) {
    const std::string e = CheckAuthForEtherJS(address_, msg, c.sig);
    EXPECT_EQ(e.rfind(c.want_prefix, 0), 0u) << c.sig << " gave " << e;
  }
  // v = 29 becomes recovery id 2: the library decides, and it is not this key.
  EXPECT_FALSE(CheckAuthForEtherJS(address_, msg, with_v(29)).empty());
}

}  // namespace
}  // namespace chain_util
