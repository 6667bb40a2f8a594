/*
 * Checks the codec by encoding frames, damaging some of them, and decoding them again, and checks
 * the buffer pool it draws from. Expected checksums are partly fixed values and partly recomputed
 * by a separate signed loop, so an error made alike in encoder and decoder still shows. The
 * damaged frames each aim at a different refusal in DecodeClientFrame. The pool test measures
 * changes in the idle count rather than totals, because the pool is shared with the tests that ran
 * earlier.
 */
#include "ostrel/network/frame.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <string>

namespace ostrel::network {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// For "abc" the word 0x6162 plus the lone byte 0x63 gives 0x61C5, whose complement is 0x9E3A.
// Empty input sums to 0, hence 0xFFFF.
TEST(FrameChecksum, KnownVectors) {
  struct Case {
    Bytes data;
    std::uint16_t sum;
  } cases[] = {
      {B("abc"), 0x9E3A},          // odd length: last byte unshifted
      {B(""), 0xFFFF},
      {B("ab"), static_cast<std::uint16_t>(~0x6162)},
      // The carry is folded once: 0xFFFF + 0xFFFF = 0x1FFFE -> 0xFFFF -> 0x0000.
      {Bytes{0xFF, 0xFF, 0xFF, 0xFF}, 0x0000},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameChecksum(c.data), c.sum);
}

TEST(FrameChecksum, SumWrapsAsSigned32Bit) {
  // 40000 words of 0xFFFF overflow 31 bits; the shift must propagate the sign.
  Bytes d(80000 * 2, 0xFF);
  // The 160000 bytes form 80000 words adding up to 5,242,800,000, which wraps past 32 bits to
  // 947,832,704. The addition goes through unsigned because signed overflow is undefined.
  std::int32_t s = 0;
  for (std::size_t i = 0; i < d.size(); i += 2) {
    s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) + 0xFFFFu);
  }
  const auto expect = static_cast<std::uint16_t>(~(s + (s >> 16)));
  EXPECT_EQ(FrameChecksum(d), expect);
}

TEST(ClientFrame, RoundTripPlainAndCompressed) {
  // 604 bytes, mostly one letter, so that the compressed pass has something to shrink.
  const Bytes proto = B(std::string(600, 'x') + "tail");
  for (bool compress : {false, true}) {
    Bytes frame = EncodeClientFrame(proto, compress);
    ClientBody body;
    ASSERT_EQ(DecodeClientFrame(frame, true, kMaxMsgLen, body), "") << compress;
    EXPECT_EQ(Bytes(body.proto.begin(), body.proto.end()), proto);
    EXPECT_EQ(body.body_len, proto.size() + 2);
    // Storage is filled only by decompression; a plain message stays in the frame itself.
    EXPECT_EQ(body.storage.empty(), !compress);
  }
}

TEST(ClientFrame, ChecksumIsSentInProcessorByteOrder) {
  Bytes frame = EncodeClientFrame(B("abc"), false);
  ASSERT_EQ(frame.size(), 6u + 2u + 3u);
  // The sum of "abc" is 0x9E3A, so little-endian order puts 0x3A first, right after the six header
  // bytes.
  EXPECT_EQ(frame[6], 0x3A);
  EXPECT_EQ(frame[7], 0x9E);
  EXPECT_EQ(frame[8], 'a' ^ kScrambleMask);
}

TEST(ClientFrame, EightBytePlainFrameIsEmptyMessage) {
  // The checksum of no bytes is 0xFFFF, which reads the same in either byte order.
  Bytes frame{0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  ClientBody body;
  ASSERT_EQ(DecodeClientFrame(frame, true, kMaxMsgLen, body), "");
  EXPECT_EQ(body.body_len, 2u);
  EXPECT_TRUE(body.proto.empty());
}

TEST(ClientFrame, BadFramesAreRefused) {
  const Bytes good = EncodeClientFrame(B("hello world"), false);
  Bytes flipped = good;
  // Index 9 is the second message byte, after six header and two checksum bytes; flipping one bit
  // there changes the sum without changing the length.
  flipped[9] ^= 0x01;

  // A compressed frame whose block holds more than its size slot claims.
  Bytes overfull = EncodeClientFrame(B(std::string(1000, 'a')), true);
  // The block really holds 1002 bytes, so LZ4 runs out of its 100-byte output.
  PutLE32(overfull.data() + 2, 100);

  Bytes corrupt = EncodeClientFrame(B(std::string(1000, 'a')), true);
  corrupt.erase(corrupt.end() - 3, corrupt.end());

  // A claimed size above the limit is refused before anything is allocated.
  Bytes huge = EncodeClientFrame(B("abc"), true);
  // Cast to int this would be negative, so the limit has to be compared while the value is still
  // unsigned.
  PutLE32(huge.data() + 2, 0xFFFFFFF0u);

  // Decompresses to a single byte: no room for the checksum.
  Bytes one(6);
  {
    const char src = 'z';
    char block[32];
    const int n = LZ4_compress_default(&src, block, 1, sizeof block);
    // LZ4 stores one byte as a token and a literal, making the frame eight bytes long: just enough
    // to pass the first length check and fail the second, after decompression.
    one.insert(one.end(), block, block + std::max(n, 0));
    PutLE32(one.data() + 2, 1);
  }

  struct Case {
    const char* name;
    Bytes frame;
    std::string error_prefix;
  } cases[] = {
      {"seven bytes", Bytes(7, 0), "protobuf data too short"},
      {"flipped byte", flipped, "msg invalid"},
      {"block larger than size", overfull, "lz4 block corrupt"},
      {"truncated block", corrupt, "lz4 block corrupt"},
      {"size above limit", huge, "uncompressed size too large"},
      {"body of one byte", one, "protobuf data too short"},
  };
  for (auto& c : cases) {
    ClientBody body;
    const std::string err = DecodeClientFrame(c.frame, true, kMaxMsgLen, body);
    // Only the prefix is compared, since some messages go on to give sizes or sums.
    EXPECT_EQ(err.substr(0, c.error_prefix.size()), c.error_prefix) << c.name << ": " << err;
  }
}

TEST(ClientFrame, MismatchNamesBothSums) {
  Bytes frame = EncodeClientFrame(B("abc"), false);
  // Bytes 01 00 read as 1, while the sum computed for "abc" is 0x9E3A, or 40506.
  frame[6] = 0x01;
  frame[7] = 0x00;
  ClientBody body;
  EXPECT_EQ(DecodeClientFrame(frame, true, kMaxMsgLen, body), "msg invalid 1, 40506");
}

TEST(Compress, OnlyAboveLimitAndOnlyWhenItShrinks) {
  const Bytes at_limit(kCompressSizeLimit, 'a');
  const Bytes above(kCompressSizeLimit + 1, 'a');
  Bytes noise(1000);
  std::uint32_t x = 12345;
  for (auto& b : noise) {
    // A fixed seed gives the same noise on each run. The byte comes from bits 16 to 23 because the
    // low bits of such a generator repeat after short cycles.
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }

  auto r1 = Compress(true, at_limit);
  EXPECT_FALSE(r1.compressed);
  // Equal pointers show that the input was handed back, not copied.
  EXPECT_EQ(r1.bytes.data(), at_limit.data());

  auto r2 = Compress(true, above);
  ASSERT_TRUE(r2.compressed);
  EXPECT_LT(r2.bytes.size(), above.size());
  Bytes back(above.size());
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(r2.bytes.data()),
                                reinterpret_cast<char*>(back.data()),
                                static_cast<int>(r2.bytes.size()), static_cast<int>(back.size())),
            static_cast<int>(above.size()));
  EXPECT_EQ(back, above);

  auto r3 = Compress(true, noise);
  // Above the size limit, yet still plain, because LZ4 could not fit the noise into 999 bytes.
  EXPECT_FALSE(r3.compressed);
  EXPECT_EQ(r3.bytes.size(), noise.size());
}

TEST(ServerFrame, DecodesBothForms) {
  const Bytes body(500, 'q');
  auto c = Compress(true, body);
  ASSERT_TRUE(c.compressed);
  Bytes frame(6);
  PutLE32(frame.data() + 2, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), c.bytes.begin(), c.bytes.end());
  Bytes out;
  ASSERT_EQ(DecodeServerFrame(frame, kMaxMsgLen, out), "");
  EXPECT_EQ(out, body);

  Bytes plain{0, 0, 0, 0, 0, 0, 'h', 'i'};
  // out still holds 500 bytes from the first decode, so this also shows that old contents are
  // replaced.
  ASSERT_EQ(DecodeServerFrame(plain, kMaxMsgLen, out), "");
  EXPECT_EQ(out, B("hi"));
}

// A request is rounded up to its class, so 2049 gets 8192 bytes, while 40000 is above the classes
// and gets exactly its size.
TEST(BufferPool, SizeClasses) {
  EXPECT_EQ(GetBufferPool(1).size(), 2048u);
  EXPECT_EQ(GetBufferPool(2048).size(), 2048u);
  EXPECT_EQ(GetBufferPool(2049).size(), 8192u);
  EXPECT_EQ(GetBufferPool(32768).size(), 32768u);
  EXPECT_EQ(GetBufferPool(40000).size(), 40000u);

  // One taken out first leaves room for it to come back, however full the
  // tests before this one left the pool.
  Bytes taken = GetBufferPool(5000);
  const std::size_t before = IdleBuffers(8192);
  // The size passed back is the one requested, 5000, which selects the 8192 class again.
  ReturnBufferToPool(5000, std::move(taken));
  EXPECT_EQ(IdleBuffers(8192), before + 1);
  // A buffer above the classes is dropped, and a wrong-sized one is refused.
  ReturnBufferToPool(40000, Bytes(40000));
  ReturnBufferToPool(5000, Bytes(100));
  EXPECT_EQ(IdleBuffers(8192), before + 1);
  { PooledBuffer p(6000); }  // goes back on destruction
  EXPECT_EQ(IdleBuffers(8192), before + 1);  // taken from and returned to the pool
}

}  // namespace
}  // namespace ostrel::network
