// Installation of the built-in vocabulary.
#pragma once

#include <string_view>

#include "context.hpp"

namespace forth {

// Installs the built-in words, sigils and aliases into context, in a fixed order.
void load_builtins(Context& context);

// The stack effect of the built-in word named so, as installed: how many values it takes
// from the stack and gives back when it succeeds. False for a word that is no built-in
// or whose effect is that of the tokens it runs ("execute", "times", "interpret"...).
bool builtin_stack_effect(std::string_view word, int& takes, int& gives);

}  // namespace forth
