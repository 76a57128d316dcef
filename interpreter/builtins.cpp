// load_builtins: the one ordered table of built-in words, sigils and aliases, with what
// the evaluator may rely on when each runs.
#include "builtins.hpp"

#include <string>
#include <string_view>

#include "words.hpp"

namespace forth {
namespace {

// One entry of the vocabulary: a word, a sigil or an alias, with its role (see Role),
// its stack effect when a successful run's is fixed and, for an opening word that the
// evaluator may gather in one step, its closing token.
struct Builtin {
  const char* word = nullptr;
  char sigil = 0;
  const char* alias = nullptr;
  PlainWord word_handler = nullptr;
  PlainSigil sigil_handler = nullptr;
  const char* replacement = nullptr;
  Role role = Role::any;
  StackEffect effect;
  const char* closing = nullptr;
};

// The effect of a word that runs tokens: what they do to the stack.
constexpr StackEffect varies{0, 0, false};

constexpr Builtin word(const char* name, PlainWord handler, Role role, StackEffect effect,
                       const char* closing = nullptr) {
  return {name, 0, nullptr, handler, nullptr, nullptr, role, effect, closing};
}
constexpr Builtin sigil(char name, PlainSigil handler, Role role, StackEffect effect) {
  return {nullptr, name, nullptr, nullptr, handler, nullptr, role, effect, nullptr};
}
constexpr Builtin alias(const char* name, const char* replacement) {
  return {nullptr, 0, name, nullptr, nullptr, replacement, Role::pure, {0, 1}, nullptr};
}

// The listing words walk the maps in their own iteration order, which follows from the
// order of insertion: keep every entry at its place.
constexpr Builtin vocabulary[] = {
    word("depth", word_depth, Role::values, {0, 1}),
    word(".s", word_print_stack, Role::values, {0, 0}),
    word("words", word_list_words, Role::pure, {0, 0}),
    word("sigils", word_list_sigils, Role::pure, {0, 0}),
    word("aliases", word_list_aliases, Role::pure, {0, 0}),
    word("/*", word_open_comment, Role::opens_form, {0, 0}),
    word("*/", word_close_comment, Role::pure, {0, 0}),
    word("[", word_open_block, Role::opens_form, {0, 0}, "]"),
    word("]", word_close_block, Role::makes_block, {0, 0}),
    word("{", word_open_brace, Role::opens_form, {0, 0}, "}"),
    word("}", word_close_brace, Role::makes_block, {0, 0}),
    word("(", word_open_text, Role::opens_form, {0, 0}, ")"),
    word(")", word_close_text, Role::makes_text, {0, 0}),
    word(".", word_print_top, Role::values, {1, 0}),
    word("emit", word_emit, Role::values, {1, 0}),
    word("space", word_space, Role::values, {0, 0}),
    word("spaces", word_spaces, Role::values, {1, 0}),
    word("cr", word_newline, Role::values, {0, 0}),
    word("..", word_print_text, Role::values, {0, 0}),
    word("accept", word_accept, Role::pure, {0, 0}),
    sigil('=', sigil_store, Role::store, {1, 0}),
    sigil('+', sigil_add_to, Role::add_to, {1, 0}),
    sigil('-', sigil_subtract_from, Role::subtract_from, {1, 0}),
    sigil('$', sigil_fetch, Role::fetch, {0, 1}),
    sigil('\'', sigil_quote, Role::pure, {0, 0}),
    sigil('/', sigil_define_from_block, Role::writes_dictionary, {0, 0}),
    sigil('?', sigil_show, Role::pure, {0, 0}),
    word("interpret", word_interpret, Role::runs_tokens, varies),
    word("execute", word_execute, Role::runs_tokens, varies),
    word("number", word_number, Role::pure, {0, 1}),
    word("parse-name", word_parse_name, Role::pure, {0, 0}),
    sigil(':', sigil_begin_definition, Role::opens_form, {0, 0}),
    word(";", word_end_definition, Role::writes_dictionary, {0, 0}),
    sigil('@', sigil_define_alias, Role::writes_dictionary, {0, 0}),
    word("+", word_add, Role::add, {2, 1}),
    word("-", word_subtract, Role::subtract, {2, 1}),
    word("*", word_multiply, Role::multiply, {2, 1}),
    word("/", word_divide, Role::divide, {2, 1}),
    word("mod", word_modulo, Role::values, {2, 1}),
    word("/mod", word_divide_modulo, Role::values, {2, 2}),
    word("negate", word_negate, Role::values, {1, 1}),
    word("abs", word_absolute, Role::values, {1, 1}),
    word("min", word_min, Role::values, {2, 1}),
    word("max", word_max, Role::values, {2, 1}),
    word("1+", word_increment, Role::increment, {1, 1}),
    word("1-", word_decrement, Role::decrement, {1, 1}),
    word("drop", word_drop, Role::drop, {1, 0}),
    word("dup", word_dup, Role::dup, {1, 2}),
    word("2dup", word_two_dup, Role::values, {2, 4}),
    word("over", word_over, Role::over, {2, 3}),
    word("swap", word_swap, Role::swap, {2, 2}),
    word("rot", word_rotate, Role::values, {3, 3}),
    word("-rot", word_rotate_back, Role::values, {3, 3}),
    word("<", word_less, Role::less, {2, 1}),
    word("<=", word_less_equal, Role::less_equal, {2, 1}),
    word(">", word_greater, Role::greater, {2, 1}),
    word(">=", word_greater_equal, Role::greater_equal, {2, 1}),
    word("=", word_equal, Role::equal, {2, 1}),
    word("<>", word_not_equal, Role::not_equal, {2, 1}),
    word("and", word_and, Role::values, {2, 1}),
    word("or", word_or, Role::values, {2, 1}),
    word("not", word_not, Role::values, {1, 1}),
    alias("true", "1"),
    alias("false", "0"),
    word("times", word_times, Role::runs_tokens, varies),
    word("iftrue", word_if_true, Role::runs_tokens, varies),
    word("iffalse", word_if_false, Role::runs_tokens, varies),
    word("while", word_while, Role::pure, {0, 1}),
    word("until", word_until, Role::pure, {0, 1}),
    word("repeat", word_repeat, Role::runs_tokens, varies),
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

StackEffect effect_of(PlainWord handler) {
  for (const Builtin& entry : vocabulary) {
    if (entry.word_handler == handler && entry.word != nullptr) return entry.effect;
  }
  return varies;
}

StackEffect effect_of(PlainSigil handler) {
  for (const Builtin& entry : vocabulary) {
    if (entry.sigil_handler == handler && entry.sigil != 0) return entry.effect;
  }
  return varies;
}

bool builtin_stack_effect(std::string_view name, int& takes, int& gives) {
  for (const Builtin& entry : vocabulary) {
    if (entry.word == nullptr || name != entry.word || !entry.effect.fixed) continue;
    takes = entry.effect.takes;
    gives = entry.effect.gives;
    return true;
  }
  return false;
}

const char* closing_token_of(PlainWord opener) {
  for (const Builtin& entry : vocabulary) {
    if (entry.word_handler == opener && entry.word != nullptr) return entry.closing;
  }
  return nullptr;
}

}  // namespace forth
