// Handlers of the built-in vocabulary, shared between builtins.cpp and words_*.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "context.hpp"
#include "operations.hpp"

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

// Whether tokens holds exactly the strings from first to last, in order: how forms and
// definitions tell that what they would make equals what is already there. The bytes
// are compared in line, since tokens are mostly a few bytes long.
template <typename Tokens, typename Iterator>
bool equal_tokens(const Tokens& tokens, Iterator first, Iterator last) {
  if (tokens.size() != static_cast<std::size_t>(last - first)) return false;
  for (const std::string& token : tokens) {
    const std::string& other = *first;
    const std::size_t size = token.size();
    if (size != other.size()) return false;
    for (std::size_t at = 0; at < size; ++at) {
      if (token[at] != other[at]) return false;
    }
    ++first;
  }
  return true;
}

// True when handler holds exactly the plain function function; false for any other
// callable, a user-defined word included.
template <typename Handler, typename Function>
bool holds(const Handler& handler, Function function) {
  const auto* target = handler.template target<Function>();
  return target != nullptr && *target == function;
}

using PlainWord = void (*)(Context&);
using PlainSigil = void (*)(Context&, const std::string&);

// What the evaluator may rely on when a built-in's handler runs, a column of the
// registration table in builtins.cpp. A handler that is not in that table (a host word,
// a C++ caller's own, a built-in replaced in place) counts as `any`.
enum class Role : unsigned char {
  any,                // May evaluate tokens, change a dictionary, do anything.
  pure,               // Changes values only (stack, variables, output, the other members
                      // but terminator), evaluates nothing, reads dictionaries at most.
  values,             // As pure, touching nothing but the stack, the standard output and
                      // text, which it only reads: no form's member, input or dictionary.
  opens_form,         // As pure, and also sets terminator.
  makes_block,        // As pure: the closing word that makes block from collected.
  makes_text,         // As pure: the closing word that makes text from collected.
  writes_dictionary,  // Adds or replaces words or aliases, telling the evaluator (see
                      // note_new_meaning); evaluates nothing.
  runs_tokens,        // Evaluates tokens, entering evaluation through its entry points.
  // Variable sigils, pure: $name, =name, +name, -name.
  fetch,
  store,
  add_to,
  subtract_from,
// Pure words that the evaluator may apply to the stack itself.
// clang-format off
#define TOLVA_ROLE(unused, name, function, word, sort) name,
  TOLVA_FOR_BINARIES(, TOLVA_ROLE)
#undef TOLVA_ROLE
#define TOLVA_ROLE(unused, name, function, word) name,
  TOLVA_FOR_UNARIES(, TOLVA_ROLE)
#undef TOLVA_ROLE
#define TOLVA_ROLE(unused, name, word) name,
  TOLVA_FOR_STACK_OPS(, TOLVA_ROLE)
#undef TOLVA_ROLE
  // clang-format on
};

// How many values a built-in takes from the stack and gives back when it succeeds,
// unless it runs tokens, whose effect is theirs (fixed false).
struct StackEffect {
  int takes = 0;
  int gives = 0;
  bool fixed = true;
};

// Throws std::domain_error "unknown word - NAME", the message made in name's own
// buffer, so that a huge name is not held twice more. It ends at the first NUL byte,
// since a message is read as a C string and nothing can see past one.
[[noreturn]] void throw_unknown_word(std::string&& name);

// The registration table's answer for a handler; Role::any for one not in it.
Role role_of(PlainWord handler);
Role role_of(PlainSigil handler);
// The registration table's stack effect for a handler; not fixed for one not in it.
StackEffect effect_of(PlainWord handler);
StackEffect effect_of(PlainSigil handler);
// For a word that opens a form whose gathering starts afresh and that the named word
// closes: that closing token (the evaluator may gather such a form in one step); else
// nullptr.
const char* closing_token_of(PlainWord opener);

// Throws std::out_of_range "Stack underflow in NAME" unless the stack holds at least
// depth values; the stack is then untouched.
void require_depth(const Context& context, std::size_t depth, const char* name);

// Arithmetic, comparison and logic.
#define TOLVA_DECLARE(unused, name, function, word, sort) void word_##name(Context& context);
TOLVA_FOR_BINARIES(, TOLVA_DECLARE)
#undef TOLVA_DECLARE
#define TOLVA_DECLARE(unused, name, function, word) void word_##name(Context& context);
TOLVA_FOR_UNARIES(, TOLVA_DECLARE)
#undef TOLVA_DECLARE
void word_modulo(Context& context);
void word_divide_modulo(Context& context);
void word_increment(Context& context);
void word_decrement(Context& context);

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
// What "." and "emit" do with the value they pop, for code that has popped it itself.
void print_number(double value);
void emit_byte(double value);
void word_print_top(Context& context);
void word_emit(Context& context);
void word_space(Context& context);
void word_spaces(Context& context);
void word_newline(Context& context);
void word_print_text(Context& context);
void word_print_stack(Context& context);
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
