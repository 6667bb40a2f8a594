// A value or the text of the failure that kept it from being made.
#pragma once

#include <string>

namespace xkit {

template <typename T>
struct Result {
  T value{};
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

}  // namespace xkit
