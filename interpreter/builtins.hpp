// Installation of the built-in vocabulary.
#pragma once

#include "context.hpp"

namespace forth {

// Installs the built-in words, sigils and aliases into context, in a fixed order.
void load_builtins(Context& context);

}  // namespace forth
