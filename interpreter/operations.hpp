// The arithmetic and comparison of the built-in words, shared by their handlers and by
// the evaluation of stored lists, which applies the commonest ones to the stack itself.
#pragma once

// The binary operations applied in place, once: each by its name (that of its Role, its
// handler word_NAME and the evaluator's notes and ops), its function below, its word and
// its sort (arithmetic, or a comparison giving a flag). The roles, the handlers and every
// note kind, op and dispatch entry of the evaluator that applies an operation are made
// from this list, so that a new one is a row here, its function and its row in the
// registration table. S passes through to Y. The commonest come first: the compiled
// loops have dispatch entries of their own for each of them in each of their commonest
// shapes (TOLVA_FOR_COMMON_BINARIES); the others only for the op that applies one to the
// top two values, and in the other shapes choose it by a second jump.
// clang-format off
#define TOLVA_FOR_COMMON_BINARIES(S, Y)                     \
  Y(S, add, Add, "+", arithmetic)                           \
  Y(S, subtract, Subtract, "-", arithmetic)                 \
  Y(S, multiply, Multiply, "*", arithmetic)                 \
  Y(S, divide, Divide, "/", arithmetic)                     \
  Y(S, less, Less, "<", comparison)                         \
  Y(S, less_equal, LessEqual, "<=", comparison)             \
  Y(S, greater, Greater, ">", comparison)                   \
  Y(S, greater_equal, GreaterEqual, ">=", comparison)       \
  Y(S, equal, Equal, "=", comparison)                       \
  Y(S, not_equal, NotEqual, "<>", comparison)
#define TOLVA_FOR_OTHER_BINARIES(S, Y)                      \
  Y(S, minimum, Minimum, "min", arithmetic)                 \
  Y(S, maximum, Maximum, "max", arithmetic)                 \
  Y(S, logical_and, LogicalAnd, "and", comparison)          \
  Y(S, logical_or, LogicalOr, "or", comparison)
#define TOLVA_FOR_BINARIES(S, Y)                            \
  TOLVA_FOR_COMMON_BINARIES(S, Y)                           \
  TOLVA_FOR_OTHER_BINARIES(S, Y)
// The unary operations applied in place, likewise: each by its name, its function below
// and its word.
#define TOLVA_FOR_UNARIES(S, Y)                  \
  Y(S, negate, Negate, "negate")                 \
  Y(S, absolute, Absolute, "abs")                \
  Y(S, logical_not, LogicalNot, "not")
// The other built-ins applied in place, which change or move the top values: each by its
// name (that of its Role, the evaluator's note kind apply_NAME and its op) and its word;
// each kind's code is the evaluator's own.
#define TOLVA_FOR_STACK_OPS(S, Y) \
  Y(S, increment, "1+")           \
  Y(S, decrement, "1-")           \
  Y(S, dup, "dup")                \
  Y(S, drop, "drop")              \
  Y(S, swap, "swap")              \
  Y(S, over, "over")
// clang-format on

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

// Ties, NaN and zeros of either sign keep the former top.
struct Minimum {
  double operator()(double a, double b) const { return a < b ? a : b; }
};
struct Maximum {
  double operator()(double a, double b) const { return a > b ? a : b; }
};
// A value is true when it is not equal to 0: a NaN is true.
struct LogicalAnd {
  double operator()(double a, double b) const { return flag(a != 0.0 && b != 0.0); }
};
struct LogicalOr {
  double operator()(double a, double b) const { return flag(a != 0.0 || b != 0.0); }
};

// The sign bit flips: 0 gives -0, and a NaN keeps its payload.
struct Negate {
  double operator()(double a) const { return -a; }
};
// -0 and NaN come back unchanged.
struct Absolute {
  double operator()(double a) const { return a < 0 ? -a : a; }
};
struct LogicalNot {
  double operator()(double a) const { return flag(a == 0.0); }
};

struct Increment {
  double operator()(double a) const { return a + 1; }
};
struct Decrement {
  double operator()(double a) const { return a - 1; }
};

}  // namespace forth::operations
