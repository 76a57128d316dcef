// load_builtins: the one ordered table of built-in words, sigils and aliases, with what
// the evaluator may rely on when each runs.
#include "builtins.hpp"

#include <string>

#include "words.hpp"

namespace forth {
namespace {

// One entry of the vocabulary: a word, a sigil or an alias, with its role (see Role)
// and, for an opening word that the evaluator may gather in one step, its closing token.
struct Builtin {
  const char* word = nullptr;
  char sigil = 0;
  const char* alias = nullptr;
  PlainWord word_handler = nullptr;
  PlainSigil sigil_handler = nullptr;
  const char* replacement = nullptr;
  Role role = Role::any;
  const char* closing = nullptr;
};

constexpr Builtin word(const char* name, PlainWord handler, Role role,
                       const char* closing = nullptr) {
  return {name, 0, nullptr, handler, nullptr, nullptr, role, closing};
}
constexpr Builtin sigil(char name, PlainSigil handler, Role role) {
  return {nullptr, name, nullptr, nullptr, handler, nullptr, role, nullptr};
}
constexpr Builtin alias(const char* name, const char* replacement) {
  return {nullptr, 0, name, nullptr, nullptr, replacement, Role::pure, nullptr};
}

// The listing words walk the maps in their own iteration order, which follows from the
// order of insertion: keep every entry at its place.
constexpr Builtin vocabulary[] = {
    word("depth", word_depth, Role::values),
    word(".s", word_print_stack, Role::values),
    word("words", word_list_words, Role::pure),
    word("sigils", word_list_sigils, Role::pure),
    word("aliases", word_list_aliases, Role::pure),
    word("/*", word_open_comment, Role::opens_form),
    word("*/", word_close_comment, Role::pure),
    word("[", word_open_block, Role::opens_form, "]"),
    word("]", word_close_block, Role::makes_block),
    word("{", word_open_brace, Role::opens_form, "}"),
    word("}", word_close_brace, Role::makes_block),
    word("(", word_open_text, Role::opens_form, ")"),
    word(")", word_close_text, Role::makes_text),
    word(".", word_print_top, Role::values),
    word("emit", word_emit, Role::values),
    word("space", word_space, Role::values),
    word("spaces", word_spaces, Role::values),
    word("cr", word_newline, Role::values),
    word("..", word_print_text, Role::values),
    word("accept", word_accept, Role::pure),
    sigil('=', sigil_store, Role::store),
    sigil('+', sigil_add_to, Role::add_to),
    sigil('-', sigil_subtract_from, Role::subtract_from),
    sigil('$', sigil_fetch, Role::fetch),
    sigil('\'', sigil_quote, Role::pure),
    sigil('/', sigil_define_from_block, Role::writes_dictionary),
    sigil('?', sigil_show, Role::pure),
    word("interpret", word_interpret, Role::runs_tokens),
    word("execute", word_execute, Role::runs_tokens),
    word("number", word_number, Role::pure),
    word("parse-name", word_parse_name, Role::pure),
    sigil(':', sigil_begin_definition, Role::opens_form),
    word(";", word_end_definition, Role::writes_dictionary),
    sigil('@', sigil_define_alias, Role::writes_dictionary),
    word("+", word_add, Role::add),
    word("-", word_subtract, Role::subtract),
    word("*", word_multiply, Role::multiply),
    word("/", word_divide, Role::divide),
    word("mod", word_modulo, Role::values),
    word("/mod", word_divide_modulo, Role::values),
    word("negate", word_negate, Role::values),
    word("abs", word_absolute, Role::values),
    word("min", word_min, Role::values),
    word("max", word_max, Role::values),
    word("1+", word_increment, Role::increment),
    word("1-", word_decrement, Role::decrement),
    word("drop", word_drop, Role::drop),
    word("dup", word_dup, Role::dup),
    word("2dup", word_two_dup, Role::values),
    word("over", word_over, Role::over),
    word("swap", word_swap, Role::swap),
    word("rot", word_rotate, Role::values),
    word("-rot", word_rotate_back, Role::values),
    word("<", word_less, Role::less),
    word("<=", word_less_equal, Role::less_equal),
    word(">", word_greater, Role::greater),
    word(">=", word_greater_equal, Role::greater_equal),
    word("=", word_equal, Role::equal),
    word("<>", word_not_equal, Role::not_equal),
    word("and", word_and, Role::values),
    word("or", word_or, Role::values),
    word("not", word_not, Role::values),
    alias("true", "1"),
    alias("false", "0"),
    word("times", word_times, Role::runs_tokens),
    word("iftrue", word_if_true, Role::runs_tokens),
    word("iffalse", word_if_false, Role::runs_tokens),
    word("while", word_while, Role::pure),
    word("until", word_until, Role::pure),
    word("repeat", word_repeat, Role::runs_tokens),
};

}  // namespace

void load_builtins(Context& context) {
  for (const Builtin& entry : vocabulary) {
    if (entry.word != nullptr) {
      context.words[entry.word] = entry.word_handler;
    } else if (entry.alias != nullptr) {
      context.aliases[entry.alias] = std::string(entry.replacement);
    } else {
      context.sigils[entry.sigil] = entry.sigil_handler;
    }
  }
}

Role role_of(PlainWord handler) {
  for (const Builtin& entry : vocabulary) {
    if (entry.word_handler == handler && entry.word != nullptr) return entry.role;
  }
  return Role::any;
}

Role role_of(PlainSigil handler) {
  for (const Builtin& entry : vocabulary) {
    if (entry.sigil_handler == handler && entry.sigil != 0) return entry.role;
  }
  return Role::any;
}

const char* closing_token_of(PlainWord opener) {
  for (const Builtin& entry : vocabulary) {
    if (entry.word_handler == opener && entry.word != nullptr) return entry.closing;
  }
  return nullptr;
}

}  // namespace forth
