// libFuzzer target: the number evaluator that turns settings and table cells
// into numbers, for every target type. Built by scripts/fuzz with clang.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "xkit_util/xkit/expr_eval.h"
#include "xkit_util/xkit/str_to_num.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A view with nothing readable after it, as a cell inside a larger text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  xkit::expr::Program prog;
  std::string error;
  if (prog.Compile(text, error)) {
    xkit::expr::Value v;
    prog.Run(v, error);
  }

  xkit::TryStrToNum<int32_t>(text);
  xkit::TryStrToNum<uint32_t>(text);
  xkit::TryStrToNum<uint64_t>(text);
  xkit::TryStrToNum<double>(text);
  // A result without an error is exact for a 64-bit target: the same text
  // read as a 32-bit number agrees whenever it fits.
  const auto wide = xkit::TryStrToNum<int64_t>(text);
  const auto narrow = xkit::TryStrToNum<int32_t>(text);
  if (wide.ok() && wide.value >= std::numeric_limits<int32_t>::min() &&
      wide.value <= std::numeric_limits<int32_t>::max()) {
    if (!narrow.ok() || narrow.value != wide.value) __builtin_trap();
  }
  return 0;
}
