// Input buffer words: accept, parse-name, number, interpret.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <istream>
#include <string>
#include <utility>

#include "hosting.hpp"
#include "numbers.hpp"
#include "tokens.hpp"
#include "words.hpp"

namespace forth {
namespace {

// Whitespace as program text has it, for a character that peek may give as end of input.
bool is_buffer_space(int c) {
  return c != std::char_traits<char>::eof() && is_space(static_cast<char>(c));
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Skips whitespace; false (with the buffer at end and failed) when nothing else is left.
bool skip_space(std::istream& in) {
  while (is_buffer_space(in.peek())) in.get();
  if (in.peek() == std::char_traits<char>::eof()) {
    in.setstate(std::ios::failbit);  // peek has set eofbit
    return false;
  }
  return true;
}

// Takes the next character if accept(it) holds.
template <typename Accept>
bool take_if(std::istream& in, std::string& taken, Accept accept) {
  const int c = in.peek();
  if (c == std::char_traits<char>::eof() || !accept(c)) return false;
  taken += static_cast<char>(in.get());
  return true;
}

// Takes sign, digits with at most one point, then an exponent, greedily; returns
// false (value 0) when what was taken is not a whole number.
bool read_decimal(std::istream& in, double& value) {
  std::string taken;
  take_if(in, taken, [](int c) { return c == '+' || c == '-'; });
  bool seen_point = false;
  bool seen_digit = false;
  for (;;) {
    if (take_if(in, taken, is_digit)) {
      seen_digit = true;
    } else if (!seen_point && take_if(in, taken, [](int c) { return c == '.'; })) {
      seen_point = true;
    } else {
      break;
    }
  }
  value = 0;
  if (!seen_digit) return false;
  if (take_if(in, taken, [](int c) { return c == 'e' || c == 'E'; })) {
    take_if(in, taken, [](int c) { return c == '+' || c == '-'; });
    bool exponent_digit = false;
    while (take_if(in, taken, is_digit)) exponent_digit = true;
    if (!exponent_digit) return false;
  }
  errno = 0;
  value = strtod_classic(taken.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(value)) {
    value = std::copysign(DBL_MAX, value);
    return false;
  }
  return true;  // Underflow gives the nearest value, possibly 0, and is no failure.
}

}  // namespace

void word_accept(Context& context) {
  // Reading through std::cin flushes std::cout first unless the input has ended.
  std::string line;
  try {
    read_line(std::cin, line);
  } catch (...) {
    // A line too long for memory ends the input: the buffer then holds nothing, and
    // not even "interpret" sees the line accepted before.
    context.input.str(std::string());
    context.input.setstate(std::ios::failbit);
    throw;
  }
  // An interrupt can end the read early (the host arranges that at a terminal): it
  // stops the line here, before the buffer changes.
  if (!std::cin.good()) poll_interrupt(context);
  context.input.str(line);
  // Every accepted line is readable again, even after a failed read of the last one.
  context.input.clear();
}

void word_parse_name(Context& context) {
  auto& in = context.input;
  if (!in.good()) {
    in.setstate(std::ios::failbit);
    return;
  }
  if (!skip_space(in)) return;
  std::string name;
  while (in.peek() != std::char_traits<char>::eof() && !is_buffer_space(in.peek())) {
    name += static_cast<char>(in.get());
  }
  context.text = std::move(name);
}

void word_number(Context& context) {
  auto& in = context.input;
  double value = 0;  // What a read of nothing pushes.
  if (!in.good()) {
    in.setstate(std::ios::failbit);
  } else if (skip_space(in) && !read_decimal(in, value)) {
    in.setstate(std::ios::failbit);
  }
  context.push(value);
}

void word_interpret(Context& context) {
  // The whole content, whatever has been read of it; interpret works on its own copy.
  context.interpret(context.input.str());
}

}  // namespace forth
