// A small arithmetic evaluator for settings and table cells: integer and
// real literals, unary + and -, + - * / % and parentheses; no variables and
// no functions. Integers stay exact 64-bit values (ids above 2^53 survive);
// "/" divides as real numbers unless the division is exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xkit::expr {

struct Value {
  bool is_int = true;
  int64_t i = 0;
  double d = 0;
  static Value Int(int64_t v) { return {true, v, 0}; }
  static Value Real(double v) { return {false, 0, v}; }
  double AsReal() const { return is_int ? static_cast<double>(i) : d; }
};

// Longest text and deepest nesting the compiler accepts.
inline constexpr size_t kMaxTextLength = 256;
inline constexpr int kMaxDepth = 32;

class Program {
 public:
  enum class Op : uint8_t { Push, Neg, Add, Sub, Mul, Div, Mod };
  struct Instr {
    Op op;
    Value v;
  };

  // Compiles the text; on failure returns false and sets error.
  bool Compile(std::string_view text, std::string& error);
  // Runs a compiled program; on failure returns false and sets error.
  bool Run(Value& out, std::string& error) const;

 private:
  std::vector<Instr> code_;
};

}  // namespace xkit::expr
