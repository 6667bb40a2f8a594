/*
 * Converts between record lengths and their byte form, and enforces the size limits. A reader
 * calls DecodeLen and then CheckReadLen before it reads the payload; a writer calls Frame, which
 * checks, encodes and copies in one step. All of them read the width, limits and byte order
 * without a lock, so these must be set before connections share the parser.
 */
#include "ostrel/network/msg_parser.h"

#include <cstring>

#include <fmt/format.h>

namespace ostrel::network {

void MsgParser::SetMsgLen(int len_msg_len, std::uint32_t min_msg_len,
                          std::uint32_t max_msg_len) {
  if (len_msg_len == 1 || len_msg_len == 2 || len_msg_len == 4) len_msg_len_ = len_msg_len;
  if (min_msg_len != 0) min_msg_len_ = min_msg_len;
  if (max_msg_len != 0) max_msg_len_ = max_msg_len;
  // Width 1 with the default maximum of 4096 leaves a maximum of 255. The lowered value is stored,
  // so a later change to width 2 does not bring 4096 back.
  std::uint32_t max = 4294967295u;
  if (len_msg_len_ == 1) max = 255;
  if (len_msg_len_ == 2) max = 65535;
  if (min_msg_len_ > max) min_msg_len_ = max;
  if (max_msg_len_ > max) max_msg_len_ = max;
}

// The caller must supply as many bytes as the configured width. Bytes 34 12 (hex) give 4660 in
// little-endian order and 13330 in big-endian.
std::uint32_t MsgParser::DecodeLen(const std::uint8_t* p) const {
  switch (len_msg_len_) {
    case 1:
      return p[0];
    case 2:
      return little_endian_ ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8
                            : std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]};
    default:
      return little_endian_ ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                  std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24
                            : std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                  std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
  }
}

std::string MsgParser::CheckReadLen(std::uint32_t len, std::string_view peer) const {
  if (len > max_msg_len_) return fmt::format("message too long a {}/{}. {}", len, max_msg_len_, peer);
  if (len < min_msg_len_) {
    return fmt::format("message too short a {}/{}. {}", len, min_msg_len_, peer);
  }
  return {};
}

std::string MsgParser::Frame(std::span<const Piece> pieces, PooledBuffer& out) const {
  std::uint32_t total = 0;
  for (const Piece& p : pieces) total += static_cast<std::uint32_t>(p.size());
  if (total > max_msg_len_) return fmt::format("message too long b {}/{}", total, max_msg_len_);
  if (total < min_msg_len_) return "message too short";
  const auto n = static_cast<std::size_t>(len_msg_len_);
  // Replaced only after both checks, so a rejected message leaves the caller's buffer as it was.
  out = PooledBuffer(n + total);
  std::uint8_t* d = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    // For total 300 in two bytes, little-endian order writes 2C 01 and big-endian 01 2C.
    const std::size_t shift = little_endian_ ? i : n - 1 - i;
    d[i] = static_cast<std::uint8_t>(total >> (8 * shift));
  }
  std::size_t at = n;
  for (const Piece& p : pieces) {
    // An empty piece may have a null pointer, which memcpy does not allow even for zero bytes.
    if (!p.empty()) std::memcpy(d + at, p.data(), p.size());
    at += p.size();
  }
  return {};
}

}  // namespace ostrel::network
