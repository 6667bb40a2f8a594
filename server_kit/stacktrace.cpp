/*
 * Captures the calling thread's stack as text in two forms. Both collect at most 64 return
 * addresses with backtrace and drop the first skipFrames, the innermost being the function's own.
 * StackText then looks up names, while RawStackText only prints numbers.
 */
#include "server_kit/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace server_kit {

std::string StackText(size_t maxBytes, int skipFrames) {
  if (maxBytes == 0) return {};
  void* frames[64];
  int n = backtrace(frames, 64);
  // The pointers and their text share one malloc block, so a single free releases both. A null
  // result ends the loop at once and gives empty text.
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = skipFrames; i < n && names; ++i) {
    std::string line = names.get()[i];
    // "binary(mangled+0x1f) [0x...]": demangle the symbol when there is one.
    auto open = line.find('(');
    auto plus = open == std::string::npos ? std::string::npos : line.find('+', open);
    // An empty name, as in "binary(+0x1f)", has nothing to demangle and the line stays as it is.
    if (plus != std::string::npos && plus > open + 1) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(
          abi::__cxa_demangle(line.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && dem) line = dem.get();
    }
    out += line;
    out += '\n';
    if (out.size() >= maxBytes) {
      out.resize(maxBytes);
      break;
    }
  }
  return out;
}

std::string RawStackText(int maxFrames, int skipFrames) {
  // Where the program is loaded, looked up once.
  static const uintptr_t base = [] {
    // If the lookup fails the base is 0, and every address is then printed in absolute form.
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&RawStackText), &info) != 0
               ? reinterpret_cast<uintptr_t>(info.dli_fbase)
               : uintptr_t{0};
  }();
  constexpr int kMax = 64;
  void* frames[kMax];
  // Skipped frames are asked for on top of maxFrames: 8 and 1 collect 9 and print up to 8, while 0
  // and 1 print nothing.
  const int n = backtrace(frames, std::clamp(maxFrames + skipFrames, 0, kMax));
  std::string out;
  out.reserve(static_cast<size_t>(std::max(n - skipFrames, 0)) * 20);
  char buf[32];
  for (int i = skipFrames; i < n; ++i) {
    const auto a = reinterpret_cast<uintptr_t>(frames[i]);
    // Offsets are only meaningful inside the program's own image; code of
    // shared libraries lies far above it.
    const bool own = base != 0 && a >= base && a - base < (uintptr_t{1} << 32);
    const int len = own ? std::snprintf(buf, sizeof buf, "+0x%zx ", static_cast<size_t>(a - base))
                        : std::snprintf(buf, sizeof buf, "0x%zx ", static_cast<size_t>(a));
    out.append(buf, static_cast<size_t>(std::max(len, 0)));
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace server_kit
