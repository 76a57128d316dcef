// Native loops: "times" and "repeat" over lists of numbers, variables, built-ins that
// only change values, calls of user words, and forms with the control words that run
// their blocks (branches and inner loops), run as compact ops instead of token by token.
// It exists because loops spend nearly all their time dispatching tokens whose meaning
// cannot change while they run: compiled once per list and generation, a pass costs a
// few ops, while every effect a program can see (values, polls, errors, the forms'
// members, the point an interrupt stops at) stays the plain rules'.
#pragma once

#include <cstdint>

#include "context.hpp"
#include "engine.hpp"

namespace forth {

// What a fused run left to the plain loop that called it.
enum class Fused {
  finished,   // The loop has run to its end.
  next_pass,  // The next pass must run token by token; fusing may go on after it.
  never       // The lists cannot be fused in this run: the plain loop does it all.
};

// Runs passes of "times" natively, from pass up to count, for as long as the stack is
// deep enough for each whole pass; pass is left at the first pass it did not run. The
// caller holds the list's notes (it is this Context's) and is not at the nesting bound.
Fused run_fused_times(Context& context, Engine& engine, const TokenList& body, std::int32_t& pass,
                      std::int32_t count);
// The same for "repeat": passes of body and condition, each ended by popping the
// condition's result; finished when it equaled stop.
Fused run_fused_repeat(Context& context, Engine& engine, const TokenList& body,
                       const TokenList& condition, double stop);

// Runs a recursive word's body by its code (prepare_word_code) for a call whose token
// has polled, on the nesting count as the caller's token left it; false, with nothing
// run, when the stack is too shallow for it or the bound too near.
bool run_word_code(Context& context, Engine& engine, const LoopCode& code);

// Whether list, not empty, has run as a fused loop's list in engine's current generation
// (for tests).
bool runs_fused(Engine& engine, const TokenList& list);

// Frees what the loops keep on a list (see TokenList's storage).
void free_loop_code(LoopCode* code) noexcept;

}  // namespace forth
