// Client frame codec: the frame layouts of both directions, the checksum and
// scramble of client bodies, and LZ4 block compression of large server bodies.
//
// Client frame:  [2 id slot][4 LE uncompressed size, 0 = plain][payload]
//   payload = body, or an LZ4 block of it; body = [2 checksum][proto ^ mask]
// Server frame:  [00 00][4 LE uncompressed size, 0 = plain][proto or LZ4 block]
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ostrel/network/buffer_pool.h"

namespace ostrel::network {

// XOR-ed into every protobuf byte of a client body by the client; shared by
// the server, the test clients and the load client.
inline constexpr std::uint8_t kScrambleMask = 0x6B;

inline constexpr std::size_t kFrameHeadLen = 6;
inline constexpr std::size_t kChecksumLen = 2;
// Largest frame in either direction, and the largest body a client frame may
// claim after decompression.
inline constexpr std::uint32_t kMaxMsgLen = 131072;
// Server bodies longer than this are compressed (when that shrinks them).
inline constexpr std::size_t kCompressSizeLimit = 384;

// One's-complement style sum over big-endian 16-bit words; an odd last byte is
// added unshifted and the carry is folded once.
std::uint16_t FrameChecksum(std::span<const std::uint8_t> data);

void PutLE32(std::uint8_t* out, std::uint32_t v);
std::uint32_t GetLE32(const std::uint8_t* in);

// A decoded client body: the unscrambled protobuf bytes, which live either in
// the caller's frame (plain) or in `storage` (decompressed).
struct ClientBody {
  std::span<const std::uint8_t> proto;
  std::size_t body_len = 0;  // protobuf bytes + the 2 checksum bytes
  PooledBuffer storage;
};

// Decodes one client frame, unscrambling it in place. Returns the failure
// text, empty on success. A claimed size above `max_body` is refused before
// anything is allocated.
std::string DecodeClientFrame(std::span<std::uint8_t> frame, bool little_endian,
                              std::uint32_t max_body, ClientBody& out);

// Builds a client frame around protobuf bytes (test and load clients).
Bytes EncodeClientFrame(std::span<const std::uint8_t> proto, bool compress,
                        bool little_endian = true);

// Result of Compress: when `compressed`, `bytes` points into `buffer`, which
// must outlive every use of them; otherwise `bytes` is the input unchanged.
struct CompressResult {
  bool compressed = false;
  std::span<const std::uint8_t> bytes;
  PooledBuffer buffer;
  std::string error;
};

// LZ4 block compression of a server body; bodies of kCompressSizeLimit bytes
// or fewer, and bodies that would not shrink, are returned unchanged.
CompressResult Compress(bool use_pool, std::span<const std::uint8_t> data);

// Decodes a server frame into `out` (test and load clients). Returns the
// failure text, empty on success.
std::string DecodeServerFrame(std::span<const std::uint8_t> frame, std::uint32_t max_body,
                              Bytes& out);

}  // namespace ostrel::network
