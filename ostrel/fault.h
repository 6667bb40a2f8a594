// Error values and faults of the framework.
//
// Failures the caller must handle are `Error` values with fixed texts.
// Programming errors found at start-up are `Fault` exceptions. Any exception
// that escapes a handler, callback, timer, timing task, loop function or
// destroy hook is caught at the framework boundary and logged with a short
// stack; the loop goes on.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace ostrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}
  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  bool set_ = false;
};

class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Longest stack text attached to a caught fault; below 1 no stack is taken.
inline int LenStackBuf = 2048;

// The current thread's stack as text, cut to LenStackBuf bytes.
std::string StackText();

// The text of the exception in flight (call inside a catch block).
std::string CurrentExceptionText();

// "<fault text>: <stack>" (or the fault text alone when stacks are off), for
// logging from a catch block.
std::string FaultWithStack();

}  // namespace ostrel

template <>
struct fmt::formatter<ostrel::Error> : fmt::formatter<std::string_view> {
  auto format(const ostrel::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};
