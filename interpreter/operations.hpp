// The arithmetic and comparison of the built-in words, shared by their handlers and by
// the evaluation of stored lists, which applies the commonest ones to the stack itself.
#pragma once

namespace forth::operations {

inline double flag(bool value) { return value ? 1.0 : 0.0; }

// The top is the right operand b, so "7 2 -" computes 7 - 2.
struct Add {
  double operator()(double a, double b) const { return a + b; }
};
struct Subtract {
  double operator()(double a, double b) const { return a - b; }
};
struct Multiply {
  double operator()(double a, double b) const { return a * b; }
};
// IEEE division: x / 0 is an infinity and 0 / 0 a NaN, never an error.
struct Divide {
  double operator()(double a, double b) const { return a / b; }
};
struct Less {
  double operator()(double a, double b) const { return flag(a < b); }
};
struct LessEqual {
  double operator()(double a, double b) const { return flag(a <= b); }
};
struct Greater {
  double operator()(double a, double b) const { return flag(a > b); }
};
struct GreaterEqual {
  double operator()(double a, double b) const { return flag(a >= b); }
};
struct Equal {
  double operator()(double a, double b) const { return flag(a == b); }
};
struct NotEqual {
  double operator()(double a, double b) const { return flag(a != b); }
};

struct Increment {
  double operator()(double a) const { return a + 1; }
};
struct Decrement {
  double operator()(double a) const { return a - 1; }
};

}  // namespace forth::operations
