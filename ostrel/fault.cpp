#include "ostrel/fault.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace ostrel {

std::string StackText() {
  if (LenStackBuf < 1) return {};
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1; i < n && names; ++i) {  // skip this function
    std::string line = names.get()[i];
    // "binary(mangled+0x1f) [0x...]": demangle the symbol when there is one.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && dem) line = std::string(dem.get());
    }
    out += line;
    out += '\n';
    if (out.size() >= static_cast<size_t>(LenStackBuf)) {
      out.resize(static_cast<size_t>(LenStackBuf));
      break;
    }
  }
  return out;
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string FaultWithStack() {
  std::string text = CurrentExceptionText();
  if (LenStackBuf < 1) return text;
  return text + ": " + StackText();
}

}  // namespace ostrel
