// load_builtins: the one ordered table of built-in words, sigils and aliases, with what
// the evaluator may rely on when each runs.
#include "builtins.hpp"

#include <string>
#include <string_view>
#include <vector>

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
  // What the help key, the manual and editors show (BuiltinHelp).
  const char* notation = nullptr;
  const char* summary = nullptr;
};

// The effect of a word that runs tokens: what they do to the stack.
constexpr StackEffect varies{0, 0, false};

constexpr Builtin word(const char* name, PlainWord handler, Role role, StackEffect effect,
                       const char* notation, const char* summary, const char* closing = nullptr) {
  return {name, 0, nullptr, handler, nullptr, nullptr, role, effect, closing, notation, summary};
}
constexpr Builtin sigil(char name, PlainSigil handler, Role role, StackEffect effect,
                        const char* notation, const char* summary) {
  return {nullptr, name,   nullptr, nullptr,  handler, nullptr,
          role,    effect, nullptr, notation, summary};
}
constexpr Builtin alias(const char* name, const char* replacement, const char* notation,
                        const char* summary) {
  return {nullptr,    0,      name,    nullptr,  nullptr, replacement,
          Role::pure, {0, 1}, nullptr, notation, summary};
}

// The listing words walk the maps in their own iteration order, which follows from the
// order of insertion: keep every entry at its place.
constexpr Builtin vocabulary[] = {
    word("depth", word_depth, Role::values, {0, 1}, "( -- n )",
         "pushes the number of values on the stack"),
    word(".s", word_print_stack, Role::values, {0, 0}, "( -- )",
         "prints the stack, bottom first, and a newline; the stack stays"),
    word("words", word_list_words, Role::pure, {0, 0}, "( -- )",
         "prints every word name, then a newline"),
    word("sigils", word_list_sigils, Role::pure, {0, 0}, "( -- )",
         "prints every sigil character, then a newline"),
    word("aliases", word_list_aliases, Role::pure, {0, 0}, "( -- )",
         "prints every alias name, then a newline"),
    word("/*", word_open_comment, Role::opens_form, {0, 0}, "( -- )",
         "starts a comment that */ ends"),
    word("*/", word_close_comment, Role::pure, {0, 0}, "( -- )",
         "ends a comment: the tokens gathered are dropped"),
    word("[", word_open_block, Role::opens_form, {0, 0}, "( -- )", "starts a block that ] ends",
         "]"),
    word("]", word_close_block, Role::makes_block, {0, 0}, "( -- )",
         "ends a block: block becomes the tokens gathered"),
    word("{", word_open_brace, Role::opens_form, {0, 0}, "( -- )", "starts a block that } ends",
         "}"),
    word("}", word_close_brace, Role::makes_block, {0, 0}, "( -- )",
         "ends a block: block becomes the tokens gathered"),
    word("(", word_open_text, Role::opens_form, {0, 0}, "( -- )", "starts a text that ) ends", ")"),
    word(")", word_close_text, Role::makes_text, {0, 0}, "( -- )",
         "ends a text: text becomes the tokens gathered, one space apart"),
    word(".", word_print_top, Role::values, {1, 0}, "( x -- )", "prints x and a space"),
    word("emit", word_emit, Role::values, {1, 0}, "( c -- )", "writes the byte whose code is c"),
    word("space", word_space, Role::values, {0, 0}, "( -- )", "writes one space"),
    word("spaces", word_spaces, Role::values, {1, 0}, "( n -- )", "writes n spaces"),
    word("cr", word_newline, Role::values, {0, 0}, "( -- )", "writes a newline"),
    word("..", word_print_text, Role::values, {0, 0}, "( -- )", "prints text and a space"),
    word("accept", word_accept, Role::pure, {0, 0}, "( -- )",
         "reads a line of standard input into the input buffer"),
    sigil('=', sigil_store, Role::store, {1, 0}, "( x -- )", "=NAME stores x in the variable NAME"),
    sigil('+', sigil_add_to, Role::add_to, {1, 0}, "( x -- )", "+NAME adds x to the variable NAME"),
    sigil('-', sigil_subtract_from, Role::subtract_from, {1, 0}, "( x -- )",
          "-NAME subtracts x from the variable NAME"),
    sigil('$', sigil_fetch, Role::fetch, {0, 1}, "( -- v )",
          "$NAME pushes the value of the variable NAME"),
    sigil('\'', sigil_quote, Role::pure, {0, 0}, "( -- )",
          "'NAME makes block the body of the word NAME"),
    sigil('/', sigil_define_from_block, Role::writes_dictionary, {0, 0}, "( -- )",
          "/NAME defines the word NAME as block"),
    sigil('?', sigil_show, Role::pure, {0, 0}, "( -- )", "?NAME shows what NAME is"),
    word("interpret", word_interpret, Role::runs_tokens, varies, "( -- )",
         "runs the input buffer as program text"),
    word("execute", word_execute, Role::runs_tokens, varies, "( -- )", "runs block once"),
    word("number", word_number, Role::pure, {0, 1}, "( -- x )",
         "takes the next number from the input buffer"),
    word("parse-name", word_parse_name, Role::pure, {0, 0}, "( -- )",
         "takes the next word of the input buffer into text"),
    sigil(':', sigil_begin_definition, Role::opens_form, {0, 0}, "( -- )",
          ":NAME starts the definition of NAME, which ; ends"),
    word(";", word_end_definition, Role::writes_dictionary, {0, 0}, "( -- )",
         "ends a definition: the word is the tokens gathered"),
    sigil('@', sigil_define_alias, Role::writes_dictionary, {0, 0}, "( -- )",
          "@NAME makes NAME an alias of text"),
    word("+", word_add, Role::add, {2, 1}, "( a b -- a+b )", "adds"),
    word("-", word_subtract, Role::subtract, {2, 1}, "( a b -- a-b )", "subtracts"),
    word("*", word_multiply, Role::multiply, {2, 1}, "( a b -- a*b )", "multiplies"),
    word("/", word_divide, Role::divide, {2, 1}, "( a b -- a/b )", "divides, as floating point"),
    word("mod", word_modulo, Role::values, {2, 1}, "( a b -- r )",
         "the remainder of a divided by b, as integers"),
    word("/mod", word_divide_modulo, Role::values, {2, 2}, "( a b -- r q )",
         "the remainder and the quotient, as integers"),
    word("negate", word_negate, Role::negate, {1, 1}, "( a -- -a )", "flips the sign"),
    word("abs", word_absolute, Role::absolute, {1, 1}, "( a -- |a| )", "the magnitude"),
    word("min", word_minimum, Role::minimum, {2, 1}, "( a b -- m )", "the smaller of a and b"),
    word("max", word_maximum, Role::maximum, {2, 1}, "( a b -- m )", "the larger of a and b"),
    word("1+", word_increment, Role::increment, {1, 1}, "( a -- a+1 )", "adds 1"),
    word("1-", word_decrement, Role::decrement, {1, 1}, "( a -- a-1 )", "subtracts 1"),
    word("drop", word_drop, Role::drop, {1, 0}, "( a -- )", "removes the top value"),
    word("dup", word_dup, Role::dup, {1, 2}, "( a -- a a )", "copies the top value"),
    word("2dup", word_two_dup, Role::values, {2, 4}, "( a b -- a b a b )",
         "copies the top two values"),
    word("over", word_over, Role::over, {2, 3}, "( a b -- a b a )",
         "copies the second value to the top"),
    word("swap", word_swap, Role::swap, {2, 2}, "( a b -- b a )", "exchanges the top two values"),
    word("rot", word_rotate, Role::values, {3, 3}, "( a b c -- b c a )",
         "brings the third value to the top"),
    word("-rot", word_rotate_back, Role::values, {3, 3}, "( a b c -- c a b )",
         "puts the top value under the next two"),
    word("<", word_less, Role::less, {2, 1}, "( a b -- f )", "1 when a < b, else 0"),
    word("<=", word_less_equal, Role::less_equal, {2, 1}, "( a b -- f )", "1 when a <= b, else 0"),
    word(">", word_greater, Role::greater, {2, 1}, "( a b -- f )", "1 when a > b, else 0"),
    word(">=", word_greater_equal, Role::greater_equal, {2, 1}, "( a b -- f )",
         "1 when a >= b, else 0"),
    word("=", word_equal, Role::equal, {2, 1}, "( a b -- f )", "1 when a equals b, else 0"),
    word("<>", word_not_equal, Role::not_equal, {2, 1}, "( a b -- f )",
         "1 when a differs from b, else 0"),
    word("and", word_logical_and, Role::logical_and, {2, 1}, "( a b -- f )",
         "1 when both are true (not 0), else 0"),
    word("or", word_logical_or, Role::logical_or, {2, 1}, "( a b -- f )",
         "1 when either is true (not 0), else 0"),
    word("not", word_logical_not, Role::logical_not, {1, 1}, "( a -- f )", "1 when a is 0, else 0"),
    alias("true", "1", "( -- 1 )", "an alias of 1"),
    alias("false", "0", "( -- 0 )", "an alias of 0"),
    word("times", word_times, Role::runs_tokens, varies, "( n -- )",
         "runs block n times, the pass number in i"),
    word("iftrue", word_if_true, Role::runs_tokens, varies, "( flag -- )",
         "runs block when flag is not 0"),
    word("iffalse", word_if_false, Role::runs_tokens, varies, "( flag -- )",
         "runs block when flag is 0"),
    word("while", word_while, Role::pure, {0, 1}, "( -- 0 )",
         "makes block the loop body; repeat runs it while the condition is true"),
    word("until", word_until, Role::pure, {0, 1}, "( -- 1 )",
         "makes block the loop body; repeat runs it until the condition is true"),
    word("repeat", word_repeat, Role::runs_tokens, varies, "( stop -- )",
         "runs the loop body and block, the condition, as while or until set"),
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
  const BuiltinHelp* const help = builtin_help(name);
  if (help == nullptr || !help->fixed) return false;
  takes = help->takes;
  gives = help->gives;
  return true;
}

const std::vector<BuiltinHelp>& builtin_glossary() {
  static const std::vector<BuiltinHelp> glossary = [] {
    std::vector<BuiltinHelp> entries;
    for (const Builtin& entry : vocabulary) {
      BuiltinHelp help;
      if (entry.word != nullptr) {
        help.name = entry.word;
        help.kind = BuiltinHelp::Kind::word;
      } else if (entry.alias != nullptr) {
        help.name = entry.alias;
        help.kind = BuiltinHelp::Kind::alias;
      } else {
        help.name = std::string_view(&entry.sigil, 1);
        help.kind = BuiltinHelp::Kind::sigil;
      }
      help.effect = entry.notation;
      help.summary = entry.summary;
      help.takes = entry.effect.takes;
      help.gives = entry.effect.gives;
      help.fixed = entry.effect.fixed;
      entries.push_back(help);
    }
    return entries;
  }();
  return glossary;
}

const BuiltinHelp* builtin_help(std::string_view name, BuiltinHelp::Kind kind) {
  for (const BuiltinHelp& help : builtin_glossary()) {
    if (help.kind == kind && help.name == name) return &help;
  }
  return nullptr;
}

const char* closing_token_of(PlainWord opener) {
  for (const Builtin& entry : vocabulary) {
    if (entry.word_handler == opener && entry.word != nullptr) return entry.closing;
  }
  return nullptr;
}

}  // namespace forth
