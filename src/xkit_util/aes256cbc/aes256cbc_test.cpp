/*
 * Checks the encryption from two sides. One test compares exact output sizes around the 16-byte
 * block boundary; the other lets the openssl command line tool decrypt what EncryptString made, so
 * the format is confirmed by a separate program, which must be installed where the tests run.
 */
#include "xkit_util/aes256cbc/aes256cbc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

namespace aes256cbc {
namespace {

// Decrypts with the openssl command line tool; the passphrase goes through
// the environment, not the command line.
std::string OpensslDecrypt(const std::string& b64, const std::string& passphrase) {
  // The process id keeps test processes that run at the same time from sharing a file. Calls
  // within one process follow each other and can reuse the name.
  const std::string path = ::testing::TempDir() + "/h6_aes_" + std::to_string(::getpid());
  std::ofstream(path) << b64;
  ::setenv("H6_AES_PASS", passphrase.c_str(), 1);
  const std::string cmd =
      "openssl enc -d -aes-256-cbc -md md5 -a -A -pass env:H6_AES_PASS -in " + path + " 2>/dev/null";
  // The deleter closes the pipe and waits for the child when the function returns. If popen fails,
  // p is null, the loop is skipped and the result stays empty.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> buf;
  size_t n;
  while (p && (n = std::fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  std::remove(path.c_str());
  return out;
}

TEST(Aes256Cbc, LayoutAndSizes) {
  // Header and salt take 16 bytes, then comes the padded text: 15 bytes pad to 16, giving 32,
  // while 16 bytes gain a whole block, giving 48. The 21-byte address also pads to 32, so it gives
  // 48 as well.
  const struct {
    std::string plain;
    size_t raw, b64;
  } cases[] = {{"", 32, 44}, {std::string(15, 'a'), 32, 44}, {std::string(16, 'a'), 48, 64},
               {"ws://10.0.0.5:3653/ws", 48, 64}};
  for (const auto& c : cases) {
    auto raw = Encrypt("secret", c.plain);
    ASSERT_TRUE(raw.ok()) << raw.error;
    EXPECT_EQ(raw.value.size(), c.raw) << c.plain;
    EXPECT_EQ(raw.value.substr(0, 8), "Salted__");
    auto b64 = EncryptString("secret", c.plain);
    EXPECT_EQ(b64.value.size(), c.b64) << c.plain;
  }
}

TEST(Aes256Cbc, OpensslDecryptsIt) {
  const struct {
    std::string pass, plain;
  } cases[] = {{"phrase", "ws://10.0.0.5:3653/ws"},
               {"", "empty passphrase"},
               {"p", ""},
               {"long passphrase with blanks", std::string(100, 'z')}};
  for (const auto& c : cases) {
    auto a = EncryptString(c.pass, c.plain);
    auto b = EncryptString(c.pass, c.plain);
    ASSERT_TRUE(a.ok() && b.ok());
    if (!c.plain.empty()) {
      EXPECT_NE(a.value, b.value);  // a new salt every time
    }
    EXPECT_EQ(OpensslDecrypt(a.value, c.pass), c.plain);
    EXPECT_EQ(OpensslDecrypt(b.value, c.pass), c.plain);
  }
}

}  // namespace
}  // namespace aes256cbc
