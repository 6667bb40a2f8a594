/*
 * Turns the exception being handled into log text by rethrowing it, and appends the thread's stack
 * unless LenStackBuf is below 1.
 */
#include "ostrel/fault.h"

#include "server_kit/stacktrace.h"

namespace ostrel {

std::string StackText() {
  if (LenStackBuf < 1) return {};
  return server_kit::StackText(static_cast<size_t>(LenStackBuf), 2);
}

std::string CurrentExceptionText() {
  try {
    // With no exception in flight, a bare throw ends in std::terminate.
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
