// Arithmetic, comparison and logic words.
#include <cstdint>
#include <stdexcept>

#include "numbers.hpp"
#include "operations.hpp"
#include "words.hpp"

namespace forth {
namespace {

using operations::flag;

template <typename Operation>
void binary(Context& context, Operation operation) {
  const double b = context.pop();
  const double a = context.pop();
  context.push(operation(a, b));
}

struct IntegerDivision {
  std::int64_t quotient;
  std::int64_t remainder;
};

// Pops both operands, then divides their 32-bit conversions with truncation toward
// zero. In 64 bits, so INT32_MIN / -1 gives 2147483648 instead of trapping.
// Throws std::domain_error "division by zero" when the converted divisor is 0.
IntegerDivision divide_integers(Context& context) {
  const std::int64_t b = to_int32(context.pop());
  const std::int64_t a = to_int32(context.pop());
  if (b == 0) throw std::domain_error("division by zero");
  return {a / b, a % b};
}

}  // namespace

#define TOLVA_DEFINE(unused, name, function, word, sort) \
  void word_##name(Context& context) { binary(context, operations::function{}); }
TOLVA_FOR_BINARIES(, TOLVA_DEFINE)
#undef TOLVA_DEFINE
#define TOLVA_DEFINE(unused, name, function, word) \
  void word_##name(Context& context) { context.push(operations::function{}(context.pop())); }
TOLVA_FOR_UNARIES(, TOLVA_DEFINE)
#undef TOLVA_DEFINE

void word_modulo(Context& context) {
  context.push(static_cast<double>(divide_integers(context).remainder));
}

void word_divide_modulo(Context& context) {
  const IntegerDivision result = divide_integers(context);
  context.push(static_cast<double>(result.remainder));
  context.push(static_cast<double>(result.quotient));
}

void word_increment(Context& context) { context.push(operations::Increment{}(context.pop())); }

void word_decrement(Context& context) { context.push(operations::Decrement{}(context.pop())); }

}  // namespace forth
