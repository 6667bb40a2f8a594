// Length-prefixed records of the TCP transport: a 1-, 2- or 4-byte length
// (byte order configurable) followed by that many payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/network/buffer_pool.h"

namespace ostrel::network {

using Piece = std::span<const std::uint8_t>;

// The largest record or message when none is configured.
inline constexpr std::uint32_t kDefaultMaxMsgLen = 4096;

class MsgParser {
 public:
  // A width other than 1, 2 or 4 keeps the current one; 0 keeps a limit; the
  // limits are then lowered to what the length field can hold.
  void SetMsgLen(int len_msg_len, std::uint32_t min_msg_len, std::uint32_t max_msg_len);
  void SetByteOrder(bool little_endian) { little_endian_ = little_endian; }

  int len_msg_len() const { return len_msg_len_; }
  std::uint32_t min_msg_len() const { return min_msg_len_; }
  std::uint32_t max_msg_len() const { return max_msg_len_; }
  bool little_endian() const { return little_endian_; }

  std::uint32_t DecodeLen(const std::uint8_t* field) const;
  // The failure text for a received length, empty when it may be read.
  std::string CheckReadLen(std::uint32_t len, std::string_view peer) const;
  // Joins the pieces behind a length field into one buffer.
  std::string Frame(std::span<const Piece> pieces, PooledBuffer& out) const;

 private:
  int len_msg_len_ = 2;
  std::uint32_t min_msg_len_ = 1;
  std::uint32_t max_msg_len_ = kDefaultMaxMsgLen;
  bool little_endian_ = true;
};

}  // namespace ostrel::network
