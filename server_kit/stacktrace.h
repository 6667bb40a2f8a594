#pragma once

#include <cstddef>
#include <string>

namespace server_kit {
// The calling thread's stack, one demangled frame per line, cut to maxBytes.
std::string StackText(size_t maxBytes, int skipFrames = 1);
}  // namespace server_kit
