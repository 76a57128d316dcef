// Handlers of the built-in vocabulary, shared between builtins.cpp and words_*.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "context.hpp"

namespace forth {

// The tokens in order, each separated from the next by one space, with none before or
// after: what ")" makes of a text form and what "?name" shows of a definition.
template <typename Iterator>
std::string join_tokens(Iterator first, Iterator last) {
  std::string joined;
  for (Iterator token = first; token != last; ++token) {
    if (token != first) joined += ' ';
    joined += *token;
  }
  return joined;
}

// True when handler holds exactly the plain function function; false for any other
// callable, a user-defined word included.
template <typename Handler, typename Function>
bool holds(const Handler& handler, Function function) {
  const auto* target = handler.template target<Function>();
  return target != nullptr && *target == function;
}

// Throws std::domain_error "unknown word - NAME", the message made in name's own
// buffer, so that a huge name is not held twice more. It ends at the first NUL byte,
// since a message is read as a C string and nothing can see past one.
[[noreturn]] void throw_unknown_word(std::string&& name);

// Throws std::out_of_range "Stack underflow in NAME" unless the stack holds at least
// depth values; the stack is then untouched.
void require_depth(const Context& context, std::size_t depth, const char* name);

// Arithmetic, comparison and logic.
void word_add(Context& context);
void word_subtract(Context& context);
void word_multiply(Context& context);
void word_divide(Context& context);
void word_modulo(Context& context);
void word_divide_modulo(Context& context);
void word_negate(Context& context);
void word_absolute(Context& context);
void word_min(Context& context);
void word_max(Context& context);
void word_increment(Context& context);
void word_decrement(Context& context);
void word_less(Context& context);
void word_less_equal(Context& context);
void word_greater(Context& context);
void word_greater_equal(Context& context);
void word_equal(Context& context);
void word_not_equal(Context& context);
void word_and(Context& context);
void word_or(Context& context);
void word_not(Context& context);

// Stack words.
void word_depth(Context& context);
void word_drop(Context& context);
void word_dup(Context& context);
void word_two_dup(Context& context);
void word_over(Context& context);
void word_swap(Context& context);
void word_rotate(Context& context);
void word_rotate_back(Context& context);

// Output and introspection.
void word_print_top(Context& context);
void word_emit(Context& context);
void word_space(Context& context);
void word_spaces(Context& context);
void word_newline(Context& context);
void word_print_text(Context& context);
void word_print_stack(const Context& context);
void word_list_words(Context& context);
void word_list_sigils(Context& context);
void word_list_aliases(Context& context);
void sigil_show(Context& context, const std::string& name);

// Input buffer.
void word_accept(Context& context);
void word_parse_name(Context& context);
void word_number(Context& context);
void word_interpret(Context& context);

// Delimited forms and definitions.
void word_open_comment(Context& context);
void word_close_comment(Context& context);
void word_open_text(Context& context);
void word_close_text(Context& context);
void word_open_block(Context& context);
void word_close_block(Context& context);
void word_open_brace(Context& context);
void word_close_brace(Context& context);
void word_end_definition(Context& context);
void sigil_begin_definition(Context& context, const std::string& name);
void sigil_define_from_block(Context& context, const std::string& name);
void sigil_quote(Context& context, const std::string& name);
void sigil_define_alias(Context& context, const std::string& name);

// Variables.
void sigil_store(Context& context, const std::string& name);
void sigil_add_to(Context& context, const std::string& name);
void sigil_subtract_from(Context& context, const std::string& name);
void sigil_fetch(Context& context, const std::string& name);

// Control words.
void word_execute(Context& context);
void word_times(Context& context);
void word_if_true(Context& context);
void word_if_false(Context& context);
void word_while(Context& context);
void word_until(Context& context);
void word_repeat(Context& context);

}  // namespace forth
