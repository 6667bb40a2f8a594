#pragma once

#include <cstddef>
#include <string>

namespace server_kit {
// The calling thread's stack, one demangled frame per line, cut to maxBytes.
std::string StackText(size_t maxBytes, int skipFrames = 1);
// The calling thread's return addresses without any symbol lookup, for
// lines written often (every error reply): "+0x1a2b" for an offset into the
// program (resolve with addr2line -e <program>), "0x7f.." for other code.
// A fraction of StackText's cost.
std::string RawStackText(int maxFrames = 16, int skipFrames = 1);
}  // namespace server_kit
