/*
 * Turns client and server frames into message bytes and back, with LZ4 applied where the size slot
 * is nonzero. A client body is checksummed first, then scrambled, then perhaps compressed, so
 * DecodeClientFrame undoes those steps in reverse and compares checksums last. Server frames carry
 * neither checksum nor scramble, and Compress yields just the payload, leaving the header to its
 * caller. The functions share no state; decoded bytes may point into the caller's frame or into a
 * buffer handed over with the result.
 */
#include "ostrel/network/frame.h"

#include <lz4.h>

#include <fmt/format.h>

#include <algorithm>

#include "ostrel/log.h"

namespace ostrel::network {

// The fold happens once and the cast keeps 16 bits, so a second carry is lost: words FFFF, FFFF,
// 0001 sum to 0x1FFFF, adding 1 gives 0x20000, the low half is 0 and the result is 0xFFFF.
std::uint16_t FrameChecksum(std::span<const std::uint8_t> data) {
  // A signed 32-bit sum that wraps; unsigned arithmetic gives the same bits.
  std::uint32_t s = 0;
  const std::size_t m = data.size();
  std::size_t i = 0;
  // Testing i + 1 < m rather than i < m - 1 matters for empty input, where m - 1 would wrap to a
  // huge value.
  for (; i + 1 < m; i += 2) s += (std::uint32_t{data[i]} << 8) + data[i + 1];
  if (i < m) s += data[i];
  const auto signed_sum = static_cast<std::int32_t>(s);
  const std::int32_t folded = signed_sum >> 16;  // arithmetic shift
  return static_cast<std::uint16_t>(~(s + static_cast<std::uint32_t>(folded)));
}

void PutLE32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened before its shift, so a top byte of 0x80 or more never lands in a signed
// int's sign bit. Reading bytewise also works at any alignment, which the size slot at offset 2
// needs.
std::uint32_t GetLE32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

namespace {

constexpr const char* kTooShort = "protobuf data too short";

// Only the checksum follows this flag; the size slot is little-endian either way.
std::uint16_t GetU16(const std::uint8_t* p, bool little_endian) {
  return little_endian ? static_cast<std::uint16_t>(p[0] | p[1] << 8)
                       : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void PutU16(std::uint8_t* p, std::uint16_t v, bool little_endian) {
  const auto lo = static_cast<std::uint8_t>(v), hi = static_cast<std::uint8_t>(v >> 8);
  p[0] = little_endian ? lo : hi;
  p[1] = little_endian ? hi : lo;
}

}  // namespace

// What a client sent is at fault here: warnings, limited, never error lines
// (those page the operators).
std::string DecodeClientFrame(std::span<std::uint8_t> frame, bool little_endian,
                              std::uint32_t max_body, ClientBody& out) {
  // Eight bytes is the least a plain frame can hold, and it guarantees the two checksum bytes read
  // further down.
  if (frame.size() < kFrameHeadLen + kChecksumLen) {
    LogWarningLimitedF("{}", kTooShort);
    return kTooShort;
  }
  const std::uint32_t size = GetLE32(frame.data() + 2);
  std::span<std::uint8_t> body = frame.subspan(kFrameHeadLen);
  if (size != 0) {
    // The size slot is the client's claim: bound it before it picks a buffer.
    if (size > max_body) {
      std::string err = fmt::format("uncompressed size too large {}/{}", size, max_body);
      LogWarningLimitedF("Uncompress Error {}", err);
      return err;
    }
    PooledBuffer buf(size);
    // The claimed size is the output capacity, so a block holding more fails with a negative
    // result. One holding less is accepted, and n, not the claim, becomes the body length.
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                      reinterpret_cast<char*>(buf.data()),
                                      static_cast<int>(body.size()), static_cast<int>(size));
    if (n < 0) {
      std::string err = fmt::format("lz4 block corrupt or larger than {} bytes", size);
      LogWarningLimitedF("Uncompress Error {}", err);
      return err;
    }
    // The first length check counted compressed bytes, so the checksum's room has to be checked
    // again on the decompressed body.
    if (n < static_cast<int>(kChecksumLen)) {
      LogWarningLimitedF("{}", kTooShort);
      return kTooShort;
    }
    buf.resize(static_cast<std::size_t>(n));
    // Ownership moves to the caller before the span is taken, so body and later out.proto refer to
    // memory that outlives this call.
    out.storage = std::move(buf);
    body = out.storage.span();
  }
  // XOR is its own inverse: 'a' (0x61) travels as 0x0A and comes back as 0x61. A plain frame is
  // changed in the caller's buffer, so decoding the same buffer twice would scramble it again.
  for (std::size_t i = kChecksumLen; i < body.size(); ++i) body[i] ^= kScrambleMask;
  const std::uint16_t received = GetU16(body.data(), little_endian);
  const std::span<const std::uint8_t> proto = body.subspan(kChecksumLen);
  // The sum covers the unscrambled bytes, so this must follow the XOR loop.
  const std::uint16_t computed = FrameChecksum(proto);
  if (received != computed) {
    std::string err = fmt::format("msg invalid {}, {}", received, computed);
    LogWarningLimitedF("checkData Error {}", err);
    out.storage = PooledBuffer{};
    return err;
  }
  out.proto = proto;
  out.body_len = body.size();
  return {};
}

namespace {
// The checksum and the scrambled message, written at out (kChecksumLen +
// proto.size() bytes).
void PutBody(std::uint8_t* out, std::span<const std::uint8_t> proto, bool little_endian) {
  // Summed before the XOR, matching the order in which the decoder checks it.
  PutU16(out, FrameChecksum(proto), little_endian);
  for (std::size_t i = 0; i < proto.size(); ++i) out[kChecksumLen + i] = proto[i] ^ kScrambleMask;
}
}  // namespace

Bytes EncodeClientFrame(std::span<const std::uint8_t> proto, bool compress, bool little_endian) {
  const std::size_t bodyLen = kChecksumLen + proto.size();
  if (!compress) {
    // Written in place: no copy of the body, and no vector insert, which
    // GCC 12 flags with a false -Warray-bounds in release builds.
    Bytes frame(kFrameHeadLen + bodyLen);
    PutBody(frame.data() + kFrameHeadLen, proto, little_endian);
    return frame;
  }
  Bytes body(bodyLen);
  PutBody(body.data(), proto, little_endian);
  // With this much room LZ4 cannot fail for lack of output space, even when the body does not
  // shrink.
  const int bound = LZ4_compressBound(static_cast<int>(body.size()));
  Bytes frame(kFrameHeadLen + static_cast<std::size_t>(bound));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(body.data()),
                                     reinterpret_cast<char*>(frame.data() + kFrameHeadLen),
                                     static_cast<int>(body.size()), bound);
  frame.resize(kFrameHeadLen + static_cast<std::size_t>(std::max(n, 0)));
  // The slot counts the checksum too: a 3-byte message is recorded as 5.
  PutLE32(frame.data() + 2, static_cast<std::uint32_t>(body.size()));
  return frame;
}

CompressResult Compress(bool use_pool, std::span<const std::uint8_t> data) {
  CompressResult r;
  r.bytes = data;
  const std::size_t n = data.size();
  if (n <= kCompressSizeLimit) return r;
  // Checked before the casts to int below, which a larger length would not survive.
  if (n > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    r.error = fmt::format("input of {} bytes too large", n);
    LogErrorF("CompressBlock: {}", r.error);
    r.bytes = {};
    return r;
  }
  const std::size_t bound = n + n / 255 + 16;
  PooledBuffer buf = use_pool ? PooledBuffer(bound) : PooledBuffer(Bytes(bound), bound);
  // Room for at most n - 1 bytes: a block that would not shrink comes back as
  // 0 and the body goes out plain.
  const int c = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                     reinterpret_cast<char*>(buf.data()), static_cast<int>(n),
                                     static_cast<int>(n - 1));
  // r.bytes still refers to the caller's data here, so returning early sends the body plain.
  if (c <= 0) return r;
  buf.resize(static_cast<std::size_t>(c));
  r.compressed = true;
  r.buffer = std::move(buf);
  r.bytes = r.buffer.span();
  return r;
}

// Overwrites whatever out held. After a failed decompression out keeps its resized, meaningless
// contents, so use it only when the returned text is empty.
std::string DecodeServerFrame(std::span<const std::uint8_t> frame, std::uint32_t max_body,
                              Bytes& out) {
  // A frame of exactly six bytes passes and, with a zero size slot, decodes to an empty body.
  if (frame.size() < kFrameHeadLen) return "server frame too short";
  const std::uint32_t size = GetLE32(frame.data() + 2);
  const auto payload = frame.subspan(kFrameHeadLen);
  if (size == 0) {
    out.assign(payload.begin(), payload.end());
    return {};
  }
  // Must come before the resize, or the sender's number would choose the allocation.
  if (size > max_body) return fmt::format("uncompressed size too large {}/{}", size, max_body);
  out.resize(size);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()),
                                    reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(payload.size()), static_cast<int>(size));
  if (n < 0) return "lz4 block corrupt";
  out.resize(static_cast<std::size_t>(n));
  return {};
}

}  // namespace ostrel::network
