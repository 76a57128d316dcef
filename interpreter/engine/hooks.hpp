// What the built-in vocabulary's handlers (words_*.cpp) ask of the evaluator: the runs
// of lists that the control words start, and what a definition must tell it. It is all
// they see of it, so that the engine's state can change without touching them.
#pragma once

#include <cstdint>

#include "context.hpp"

namespace forth {

// Evaluates each token of list in order. Callers pass their own copy, never a member
// of Context, since the tokens may replace the member while they run.
void run_tokens(Context& context, const TokenList& list);
// The loop of "repeat": runs body, then condition, and pops the top, pass after pass,
// until the popped value equals stop. As for run_tokens, callers pass their own copies.
void run_repeat(Context& context, const TokenList& body, const TokenList& condition, double stop);
// The loop of "times": count passes of body, each after storing its pass number (from
// 0) in the variable "i". As for run_tokens, callers pass their own copy.
void run_times(Context& context, const TokenList& body, std::int32_t count);

// Called by every definition before it replaces a word: a user word's remembered body
// no longer holds. The count never comes round again within a generation.
void note_redefinition(Context& context);
// Rule 3 of when a remembered answer holds (engine.hpp), for the built-ins that write
// words and aliases: called before the write when it adds a key, or replaces a word
// that is not a user word.
void note_new_meaning(Context& context);
// Whether another Context has made notes on list, so that this one would run it by the
// plain rules.
bool noted_elsewhere(Context& context, const TokenList& list);

}  // namespace forth
