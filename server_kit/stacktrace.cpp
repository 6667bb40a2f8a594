#include "server_kit/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace server_kit {

std::string StackText(size_t maxBytes, int skipFrames) {
  if (maxBytes == 0) return {};
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = skipFrames; i < n && names; ++i) {
    std::string line = names.get()[i];
    // "binary(mangled+0x1f) [0x...]": demangle the symbol when there is one.
    auto open = line.find('(');
    auto plus = open == std::string::npos ? std::string::npos : line.find('+', open);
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

}  // namespace server_kit
