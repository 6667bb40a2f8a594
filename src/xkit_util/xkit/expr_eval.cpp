/*
 * Turns arithmetic text into postfix code and runs that code on a value stack. The parser has one
 * method per precedence level, and each emits its operands before their operator, so Run finds the
 * operands already on the stack. Compile must succeed before Run: a failed compile leaves the code
 * empty, which Run reports as an error. Values stay 64-bit integers until a real operand or an
 * inexact division turns them into doubles.
 */
#include "xkit_util/xkit/expr_eval.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace xkit::expr {
namespace {

// Appends straight to the caller's vector, so a failed parse can leave half a program there, which
// Compile clears. The text is held as a view and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Program::Instr>& code) : s_(text), code_(code) {}

  // The whole text must be used up: "1 2" parses the 1 and then fails with "unexpected '2' at 2".
  bool Parse(std::string& error) {
    SkipBlanks();
    if (pos_ == s_.size()) return Fail("empty expression", error);
    if (!Expr(0, error)) return false;
    SkipBlanks();
    if (pos_ != s_.size()) {
      return Fail(std::string("unexpected '") + s_[pos_] + "' at " + std::to_string(pos_), error);
    }
    return true;
  }

 private:
  bool Fail(std::string msg, std::string& error) {
    error = std::move(msg);
    return false;
  }

  // Blanks are spaces and tabs only; a line break is reported as an unexpected character.
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  // Moves past blanks even when the answer is false, but leaves the character itself for the
  // caller to consume.
  bool Peek(char c) {
    SkipBlanks();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  // The loop makes + and - group from the left: "8-3-2" becomes 8 3 Sub 2 Sub, which is 3.
  // Recursing on the right side would give 7.
  bool Expr(int depth, std::string& error) {
    if (!Term(depth, error)) return false;
    while (true) {
      if (Peek('+') || Peek('-')) {
        const char c = s_[pos_++];
        if (!Term(depth, error)) return false;
        Emit(c == '+' ? Program::Op::Add : Program::Op::Sub);
      } else {
        return true;
      }
    }
  }

  // Sits below Expr so that these operators bind tighter: "2+3*4" becomes 2 3 4 Mul Add.
  bool Term(int depth, std::string& error) {
    if (!Unary(depth, error)) return false;
    while (true) {
      if (Peek('*') || Peek('/') || Peek('%')) {
        const char c = s_[pos_++];
        if (!Unary(depth, error)) return false;
        Emit(c == '*' ? Program::Op::Mul : c == '/' ? Program::Op::Div : Program::Op::Mod);
      } else {
        return true;
      }
    }
  }

  bool Unary(int depth, std::string& error) {
    // Each sign and each parenthesis adds one to depth, and every nested path comes through here,
    // so this one check bounds the recursion. With a limit of 32, a number inside 31 parentheses
    // passes and one inside 32 fails.
    if (depth >= kMaxDepth) return Fail("expression nested too deeply", error);
    if (Peek('-')) {
      ++pos_;
      if (!Unary(depth + 1, error)) return false;
      Emit(Program::Op::Neg);
      return true;
    }
    if (Peek('+')) {
      ++pos_;
      return Unary(depth + 1, error);
    }
    return Primary(depth, error);
  }

  bool Primary(int depth, std::string& error) {
    SkipBlanks();
    if (pos_ == s_.size()) return Fail("unexpected end of expression", error);
    const char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      if (!Expr(depth + 1, error)) return false;
      if (!Peek(')')) return Fail("missing ')'", error);
      ++pos_;
      return true;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return Number(error);
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      // Collects the whole word only to name it in the message.
      size_t end = pos_;
      while (end < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) {
        ++end;
      }
      return Fail("unknown name '" + std::string(s_.substr(pos_, end - pos_)) +
                      "' (no variables or functions)",
                  error);
    }
    return Fail(std::string("unexpected '") + c + "' at " + std::to_string(pos_), error);
  }

  // A point or an exponent makes the literal real even if its value is whole: "10" is an integer,
  // "1e3" is the real 1000.
  bool Number(std::string& error) {
    const size_t start = pos_;
    bool real = false;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      real = true;
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      real = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      const size_t digits = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      // An exponent needs at least one digit, so "1e+" is refused.
      if (digits == pos_) return Fail("bad number '" + std::string(s_.substr(start, pos_ - start)) + "'", error);
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    if (lit == ".") return Fail("bad number '.'", error);
    // A letter, digit or underscore may not touch the number: "12ab" fails as "bad number '12a'".
    if (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
      return Fail("bad number '" + std::string(s_.substr(start, pos_ + 1 - start)) + "'", error);
    }
    if (real) {
      double d = 0;
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
      // Also catches what the scan above lets through, such as ".e5", which has no digits before
      // the exponent, and "1e999", which no double can hold.
      if (ec != std::errc{} || p != lit.data() + lit.size() || !std::isfinite(d)) {
        return Fail("bad number '" + std::string(lit) + "'", error);
      }
      code_.push_back({Program::Op::Push, Value::Real(d)});
    } else {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
      // The sign is never part of lit, so 9223372036854775807 is the largest integer literal.
      if (ec != std::errc{} || p != lit.data() + lit.size()) {
        return Fail("integer '" + std::string(lit) + "' out of range", error);
      }
      code_.push_back({Program::Op::Push, Value::Int(i)});
    }
    return true;
  }

  void Emit(Program::Op op) { code_.push_back({op, {}}); }

  std::string_view s_;
  std::vector<Program::Instr>& code_;
  size_t pos_ = 0;
};

bool Overflow(std::string& error) {
  error = "integer overflow";
  return false;
}

// Here a is the left operand and b the right. Push and Neg must not get this far, as an operator
// that is not tested for by name is taken as a multiplication; Run handles those two itself.
bool Apply(Program::Op op, const Value& a, const Value& b, Value& out, std::string& error) {
  using Op = Program::Op;
  // The sign of the result follows the left operand: -7 % 3 is -1.
  if (op == Op::Mod) {
    if (!a.is_int || !b.is_int) {
      error = "% needs integer operands";
      return false;
    }
    if (b.i == 0) {
      error = "integer divide by zero";
      return false;
    }
    // INT64_MIN % -1 traps on x86; its value is 0.
    out = Value::Int(b.i == -1 ? 0 : a.i % b.i);
    return true;
  }
  if (op == Op::Div) {
    if (b.AsReal() == 0) {
      error = "divide by zero";
      return false;
    }
    // 6/3 stays the integer 2, while 7/2 becomes the real 3.5. The smallest integer divided by -1
    // does not fit in 64 bits and must be ruled out before the % is evaluated; it is then divided
    // as reals.
    if (a.is_int && b.is_int && !(a.i == std::numeric_limits<int64_t>::min() && b.i == -1) &&
        a.i % b.i == 0) {
      out = Value::Int(a.i / b.i);  // exact: keep every bit of large ids
    } else {
      out = Value::Real(a.AsReal() / b.AsReal());
    }
    return true;
  }
  if (a.is_int && b.is_int) {
    int64_t r = 0;
    // Two integers never slip into doubles on overflow: the run fails instead of losing digits.
    const bool bad = op == Op::Add   ? __builtin_add_overflow(a.i, b.i, &r)
                     : op == Op::Sub ? __builtin_sub_overflow(a.i, b.i, &r)
                                     : __builtin_mul_overflow(a.i, b.i, &r);
    if (bad) return Overflow(error);
    out = Value::Int(r);
    return true;
  }
  // One real operand is enough to make both real, so an integer above 2^53 may be rounded here.
  const double x = a.AsReal(), y = b.AsReal();
  out = Value::Real(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y);
  return true;
}

}  // namespace

bool Program::Compile(std::string_view text, std::string& error) {
  // Cleared first, so that a failed compile does not leave the previous program runnable.
  code_.clear();
  if (text.size() > kMaxTextLength) {
    error = "expression longer than " + std::to_string(kMaxTextLength) + " characters";
    return false;
  }
  Parser p(text, code_);
  if (!p.Parse(error)) {
    code_.clear();
    return false;
  }
  return true;
}

// Parsed code is balanced: each operator finds its operands on the stack and exactly one value
// remains at the end. That is why back() and pop_back() need no checks once empty code is ruled
// out.
bool Program::Run(Value& out, std::string& error) const {
  if (code_.empty()) {
    error = "nothing compiled";
    return false;
  }
  // Depth is bounded by the text length, so a small local stack will do.
  std::vector<Value> stack;
  stack.reserve(code_.size());
  for (const auto& ins : code_) {
    switch (ins.op) {
      case Op::Push:
        stack.push_back(ins.v);
        break;
      case Op::Neg: {
        Value& v = stack.back();
        if (v.is_int) {
          // The smallest integer has no positive counterpart in 64 bits;
          // "-(-9223372036854775807-1)" ends up here.
          if (v.i == std::numeric_limits<int64_t>::min()) return Overflow(error);
          v.i = -v.i;
        } else {
          v.d = -v.d;
        }
        break;
      }
      default: {
        // The right operand is on top. For "7-2" the 2 is popped and the 7 is overwritten with 5,
        // so the stack shrinks by one.
        const Value b = stack.back();
        stack.pop_back();
        Value r;
        if (!Apply(ins.op, stack.back(), b, r, error)) return false;
        stack.back() = r;
        break;
      }
    }
  }
  out = stack.back();
  // An overflow of doubles, as in "1e308*10", gives infinity without an error in Apply and is
  // caught here. By then out has been written, so callers must go by the return value.
  if (!out.is_int && !std::isfinite(out.d)) {
    error = "result is not a finite number";
    return false;
  }
  return true;
}

}  // namespace xkit::expr
