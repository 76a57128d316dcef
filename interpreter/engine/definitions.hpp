// The evaluator's side of definitions: a colon definition inside a stored list made in
// one step, a redefinition over the same tokens kept as it is, and aliases run through
// a note on their replacement. It exists apart from the list loop because a loop that
// defines a word on every pass spends its time here, in gathering, building lists and
// rewriting aliases, none of which the loop's fast cases see.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "context.hpp"
#include "engine.hpp"
#include "interrupt.hpp"
#include "nesting.hpp"
#include "notes.hpp"

namespace forth {

// For a form of count tokens run in one step: counts their polls, with the bound's
// check on the opening word's handler after the first, as evaluating them in turn
// would. False, with nothing counted, when one of those polls would look at the request
// or the budget and could stop the form part way: it must then take the plain rules.
inline bool take_form_polls(Engine& engine, std::size_t count) {
  PollState& polls = engine.polls;
  const long remaining = polls.countdown - static_cast<long>(count);
  // None of the polls can run out the countdown, so each is a decrement.
  if (remaining < 0) [[unlikely]]
    return false;
  --polls.countdown;
  check_nesting();
  polls.countdown = remaining;
  return true;
}
// Evaluates the tokens of list from first to last by the plain rules; returns last. Cold,
// so that the one-step forms' callers keep their common path lean (it moved Fibonacci,
// whose recursion runs a block form per call, by a tenth).
[[gnu::cold]] std::size_t evaluate_each(Context& context, const TokenList& list, std::size_t first,
                                        std::size_t last);

// Whether another Context has made notes on list, so that this one would run it by the
// plain rules.
bool noted_elsewhere(const Engine& engine, const TokenList& list);

// Turns the resolution of a defining sigil at index of list into one the evaluator runs
// itself: a colon definition (":") when ";" follows within the list and the word ";" is
// the built-in one, since gathering cannot stop anywhere else (an open form looks at
// nothing but its closing token); an alias definition ("@") when the alias exists.
void resolve_defining_sigil(const Context& context, const TokenList& list, std::size_t index,
                            Resolution& resolution);
// Runs a colon definition with exactly the effects of its tokens evaluated in turn
// (text holds the name, collected the body, terminator is empty, the word is defined by
// ";"'s own function, one poll per token) and returns the index of its ";". When the
// polls would stop it part way, its tokens are evaluated one by one instead. Notes in
// resolution the word it defined, so that defining it again over the same list can be
// seen to leave everything as it is.
std::size_t run_definition(Context& context, Engine& engine, const TokenList& list,
                           std::size_t index, Resolution& resolution);
// Runs an alias definition as the "@" sigil's handler would run it.
void run_alias_definition(Context& context, Engine& engine, const Resolution& resolution);

// Evaluates the replacement of alias with aliases not expanded, as evaluation's alias
// rule does, through a note on what the replacement resolved to when it is a word or a
// number; the caller holds the nesting guard that the rule counts.
void run_alias(Context& context, Engine& engine,
               const std::pair<const std::string, std::string>& alias);

}  // namespace forth
