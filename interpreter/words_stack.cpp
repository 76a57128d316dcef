// Words that report the depth of the data stack and rearrange its top.
#include <stdexcept>
#include <string>
#include <utility>

#include "words.hpp"

namespace forth {

// Runs before the caller touches an element, so a word short of operands throws with the stack
// unchanged. The indexing below depends on it: size() is unsigned, and size() - 2 on a one-element
// stack would wrap to a huge index.
void require_depth(const Context& context, std::size_t depth, const char* name) {
  if (context.stack.size() < depth) {
    throw std::out_of_range(std::string("Stack underflow in ") + name);
  }
}

// The size is read before the push, so the result leaves itself out: over 5 6 it pushes 2.
void word_depth(Context& context) { context.push(static_cast<double>(context.stack.size())); }

void word_drop(Context& context) { context.pop(); }

void word_dup(Context& context) {
  require_depth(context, 1, "dup");
  context.push(context.stack.back());
}

void word_two_dup(Context& context) {
  require_depth(context, 2, "2dup");
  auto& stack = context.stack;
  // Both are read before the first push, after which back() would be a: 1 2 becomes 1 2 1 2.
  const double a = stack[stack.size() - 2];
  const double b = stack.back();
  stack.push_back(a);
  stack.push_back(b);
}

void word_over(Context& context) {
  require_depth(context, 2, "over");
  auto& stack = context.stack;
  const double a = stack[stack.size() - 2];
  stack.push_back(a);
}

void word_swap(Context& context) {
  require_depth(context, 2, "swap");
  auto& stack = context.stack;
  std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
}

void word_rotate(Context& context) {
  // ( a b c -- b c a )
  require_depth(context, 3, "rot");
  auto& stack = context.stack;
  const std::size_t top = stack.size() - 1;
  // Saved first because the next line overwrites it: 1 2 3 becomes 2 3 1.
  const double a = stack[top - 2];
  stack[top - 2] = stack[top - 1];
  stack[top - 1] = stack[top];
  stack[top] = a;
}

void word_rotate_back(Context& context) {
  // ( a b c -- c a b )
  require_depth(context, 3, "-rot");
  auto& stack = context.stack;
  const std::size_t top = stack.size() - 1;
  // The shift runs from the top down, so only c needs saving: 1 2 3 becomes 3 1 2.
  const double c = stack[top];
  stack[top] = stack[top - 1];
  stack[top - 1] = stack[top - 2];
  stack[top - 2] = c;
}

}  // namespace forth
