// libFuzzer target: the client frame decoder (and the server frame decoder of
// the clients) on arbitrary bytes. Built by scripts/fuzz with clang.
#include <cstddef>
#include <cstdint>

#include "ostrel/network/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::network;
  Bytes frame(data, data + size);
  ClientBody body;
  if (DecodeClientFrame(frame, true, kMaxMsgLen, body).empty()) {
    // A decoded body must lie inside what was decoded.
    if (body.body_len != body.proto.size() + kChecksumLen) __builtin_trap();
  }
  Bytes out;
  DecodeServerFrame(std::span<const std::uint8_t>(data, size), kMaxMsgLen, out);
  return 0;
}
