// Installation of the built-in vocabulary.
#pragma once

#include <string_view>
#include <vector>

#include "context.hpp"

namespace forth {

// Installs the built-in words, sigils and aliases into context, in a fixed order.
void load_builtins(Context& context);

// The stack effect of the built-in word named so, as installed: how many values it takes
// from the stack and gives back when it succeeds. False for a word that is no built-in
// or whose effect is that of the tokens it runs ("execute", "times", "interpret"...).
bool builtin_stack_effect(std::string_view word, int& takes, int& gives);

// What the prompt's help, the manual and editors say about a built-in: its stack
// effect as written, "( a b -- a+b )", and one line on what it does. A sigil's name is
// its one character, and its line is about the form SIGIL followed by a name.
struct BuiltinHelp {
  enum class Kind { word, sigil, alias };
  std::string_view name;
  Kind kind = Kind::word;
  std::string_view effect;
  std::string_view summary;
  // The effect as counts, when a successful run's is fixed (builtin_stack_effect).
  int takes = 0;
  int gives = 0;
  bool fixed = true;
};

// Every built-in word, sigil and alias, in the order load_builtins installs them.
const std::vector<BuiltinHelp>& builtin_glossary();

// The entry of that kind named so; null when there is none.
const BuiltinHelp* builtin_help(std::string_view name,
                                BuiltinHelp::Kind kind = BuiltinHelp::Kind::word);

}  // namespace forth
