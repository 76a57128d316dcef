// The fast cases of a note (run_fast) and the lean loop over a list's notes (run_list),
// inline: the call loop, the entries' loops and typed tokens each build them into their
// own code, so that a token taking its fast path costs one jump and no call. Everything
// else a note may need is out of line, declared in run_shared.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "context.hpp"
#include "engine.hpp"
#include "nesting.hpp"
#include "notes.hpp"
#include "operations.hpp"
#include "run_shared.hpp"

namespace forth {

// The built-ins applied in place, exactly as their handlers compute them; false, with
// the stack untouched, when it is too shallow, so that the handler runs and reports
// the underflow.
template <typename Operation>
bool apply_binary(std::vector<double>& stack, Operation operation) {
  const std::size_t size = stack.size();
  if (size < 2) return false;
  stack[size - 2] = operation(stack[size - 2], stack[size - 1]);
  stack.pop_back();
  return true;
}

template <typename Operation>
bool apply_unary(std::vector<double>& stack, Operation operation) {
  if (stack.empty()) return false;
  stack.back() = operation(stack.back());
  return true;
}

[[gnu::always_inline]] inline bool apply_in_place(Kind kind, std::vector<double>& stack) {
  switch (kind) {
#define TOLVA_APPLY_CASE(unused, name, function, word, sort) \
  case Kind::apply_##name:                                   \
    return apply_binary(stack, operations::function{});
    TOLVA_FOR_BINARIES(, TOLVA_APPLY_CASE)
#undef TOLVA_APPLY_CASE
#define TOLVA_APPLY_CASE(unused, name, function, word) \
  case Kind::apply_##name:                             \
    return apply_unary(stack, operations::function{});
    TOLVA_FOR_UNARIES(, TOLVA_APPLY_CASE)
#undef TOLVA_APPLY_CASE
    case Kind::apply_increment:
      return apply_unary(stack, operations::Increment{});
    case Kind::apply_decrement:
      return apply_unary(stack, operations::Decrement{});
    case Kind::apply_dup:
      if (stack.empty()) return false;
      push_value(stack, double{stack.back()});
      return true;
    case Kind::apply_drop:
      if (stack.empty()) return false;
      stack.pop_back();
      return true;
    case Kind::apply_swap:
      if (stack.size() < 2) return false;
      std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
      return true;
    case Kind::apply_over:
      if (stack.size() < 2) return false;
      push_value(stack, double{stack[stack.size() - 2]});
      return true;
    default:
      return false;
  }
}

inline bool polls_free(Engine& engine, long polls) {
  if (engine.polls.countdown < polls) return false;
  engine.polls.countdown -= polls;
  return true;
}

// Where the fast paths take their polls, as Polls: here the engine's countdown itself;
// the call loop keeps a copy in a register instead (run.cpp). Code of the fast paths
// that calls any other code hands the countdown over first and takes it back after.
inline void poll_on(Engine& engine) { poll(engine.polls); }
inline bool take_polls(Engine& engine, long polls) { return polls_free(engine, polls); }
inline void hand_over(Engine&) {}
inline void take_back(Engine&) {}

template <typename Polls>
Ran builtin_handed_over(Context& context, Engine& engine, Polls& polls,
                        const Resolution& resolution) {
  hand_over(polls);
  const Ran ran = run_builtin(context, engine, resolution);
  take_back(polls);
  return ran;
}

template <typename Polls>
[[gnu::always_inline]] inline Ran run_alone(Context& context, Engine& engine, Polls& polls,
                                            const Resolution& resolution, Kind kind,
                                            bool at_bound) {
  std::vector<double>& stack = context.stack;
  switch (kind) {
    case Kind::number:
      poll_on(polls);
      push_value(stack, resolution.number);
      return Ran::pure;
    case Kind::fetch:
    case Kind::store:
    case Kind::add_to:
    case Kind::subtract_from: {
      poll_on(polls);
      if (at_bound) throw_nesting_too_deep();  // They run as sigils on the plain path.
      double& variable = variable_of(resolution);
      if (kind == Kind::fetch) {
        push_value(stack, variable);
      } else if (kind == Kind::store) {
        variable = context.pop();
      } else {
        const double value = context.pop();
        variable = kind == Kind::add_to ? value + variable : variable - value;
      }
      return Ran::pure;
    }
    case Kind::builtin:
      if (resolution.block_call != BlockCall::none) return Ran::slow;
      poll_on(polls);
      return builtin_handed_over(context, engine, polls, resolution);
    case Kind::unresolved:
    case Kind::alias:
    case Kind::user_word:
    case Kind::handler:
    case Kind::sigil:
    case Kind::form:
    case Kind::definition:
    case Kind::alias_definition:
      return Ran::slow;
    default:
      // A built-in applied in place; else its function runs and reports.
      poll_on(polls);
      if (!at_bound && apply_in_place(kind, stack)) return Ran::pure;
      return builtin_handed_over(context, engine, polls, resolution);
  }
}

[[gnu::always_inline]] inline Ran run_alone(Context& context, Engine& engine,
                                            const Resolution& resolution, Kind kind,
                                            bool at_bound) {
  return run_alone(context, engine, engine, resolution, kind, at_bound);
}

// Superinstructions: each takes its whole fast path only when every token of it would
// take its own (the stack deep enough, no poll due, the nesting bound not reached), and
// otherwise leaves all to its first token alone, so that what a run leaves on an error
// or an interrupt is what the tokens one by one leave. The tokens after the first are
// the next notes of the same list, current when the first is (see fuse).
inline double number_after(const Resolution& first) { return (&first)[1].number; }

template <typename Polls, typename Operation>
[[gnu::always_inline]] inline bool number_operation(Polls& polls, std::vector<double>& stack,
                                                    const Resolution& first, bool at_bound,
                                                    Operation operation, std::size_t& skip) {
  if (at_bound || stack.empty() || !take_polls(polls, 2)) return false;
  stack.back() = operation(stack.back(), first.number);
  skip = 1;
  return true;
}

template <typename Polls, typename Operation>
[[gnu::always_inline]] inline bool dup_number_operation(Polls& polls, std::vector<double>& stack,
                                                        const Resolution& first, bool at_bound,
                                                        Operation operation, std::size_t& skip) {
  if (at_bound || stack.empty() || !take_polls(polls, 3)) return false;
  push_value(stack, operation(stack.back(), number_after(first)));
  skip = 2;
  return true;
}

template <typename Polls, typename Operation>
[[gnu::always_inline]] inline bool fetch_number_operation(Polls& polls, std::vector<double>& stack,
                                                          const Resolution& first, bool at_bound,
                                                          Operation operation, std::size_t& skip) {
  if (at_bound || !take_polls(polls, 3)) return false;
  push_value(stack, operation(variable_of(first), number_after(first)));
  skip = 2;
  return true;
}

// "1- dup" and "swap 1-" at once, as the two tokens would run; false, with nothing
// changed, when either would not take its fast path.
template <typename Polls>
[[gnu::always_inline]] inline bool decrement_dup(Polls& polls, std::vector<double>& stack,
                                                 bool at_bound) {
  if (at_bound || stack.empty() || !take_polls(polls, 2)) return false;
  stack.back() = operations::Decrement{}(stack.back());
  push_value(stack, double{stack.back()});
  return true;
}

template <typename Polls>
[[gnu::always_inline]] inline bool swap_decrement(Polls& polls, std::vector<double>& stack,
                                                  bool at_bound) {
  const std::size_t size = stack.size();
  if (at_bound || size < 2 || !take_polls(polls, 2)) return false;
  std::swap(stack[size - 1], stack[size - 2]);
  stack[size - 1] = operations::Decrement{}(stack[size - 1]);
  return true;
}

// The cases of run_fast for superinstructions of an operation: whole through run, or
// else their first token alone; a comparison leaves a flag. Each family lists the
// operations in the order of Resolution::Kind.
#define TOLVA_FUSED_arithmetic(kind, run, Operation)                               \
  case Kind::kind:                                                                 \
    fast = run(polls, stack, resolution, at_bound, operations::Operation{}, skip); \
    break;
#define TOLVA_FUSED_comparison(kind, run, Operation)                               \
  case Kind::kind:                                                                 \
    done = Ran::compared;                                                          \
    fast = run(polls, stack, resolution, at_bound, operations::Operation{}, skip); \
    break;
#define TOLVA_FUSED_CASE(prefix, name, function, word, sort) \
  TOLVA_FUSED_##sort(prefix##name, prefix##operation, function)
#define TOLVA_FUSED_FAMILY(prefix) TOLVA_FOR_BINARIES(prefix, TOLVA_FUSED_CASE)
// A kind that run_alone runs, given as a constant so that its case holds its own code.
#define TOLVA_ALONE_CASE(kind) \
  case Kind::kind:             \
    return run_alone(context, engine, resolution, Kind::kind, at_bound);

// Runs a resolution of the kinds that need neither the token nor its list, and sets
// skip to the number of tokens after it that ran with it. at_bound is the nesting
// bound's answer for a handler started by the caller. One switch, each case run_alone
// for its own kind, so that a token costs one jump.
[[gnu::always_inline]] inline Ran run_fast(Context& context, Engine& engine,
                                           const Resolution& resolution, bool at_bound,
                                           std::size_t& skip) {
  std::vector<double>& stack = context.stack;
  Engine& polls = engine;
  bool fast = false;
  Ran done = Ran::pure;
  switch (resolution.kind) {
    TOLVA_FUSED_FAMILY(number_)
    TOLVA_FUSED_FAMILY(dup_number_)
    TOLVA_FUSED_FAMILY(fetch_number_)
    case Kind::number_add_to:
    case Kind::number_subtract_from: {
      if (at_bound || !polls_free(engine, 2)) break;
      double& variable = variable_of((&resolution)[1]);
      const double value = resolution.number;
      variable = resolution.kind == Kind::number_add_to ? value + variable : variable - value;
      skip = 1;
      return Ran::pure;
    }
    case Kind::decrement_dup:
      if (!decrement_dup(polls, stack, at_bound)) break;
      skip = 1;
      return Ran::pure;
    case Kind::swap_decrement:
      if (!swap_decrement(polls, stack, at_bound)) break;
      skip = 1;
      return Ran::pure;
    case Kind::dup_multiply:
      if (at_bound || stack.empty() || !polls_free(engine, 2)) break;
      stack.back() = operations::Multiply{}(stack.back(), stack.back());
      skip = 1;
      return Ran::pure;
      // clang-format would take the cases below for statements of the one above.
      // clang-format off
    TOLVA_ALONE_CASE(number)
    TOLVA_ALONE_CASE(fetch)
    TOLVA_ALONE_CASE(store)
    TOLVA_ALONE_CASE(add_to)
    TOLVA_ALONE_CASE(subtract_from)
    TOLVA_ALONE_CASE(builtin)
#define TOLVA_ALONE_APPLY(unused, name, function, word, sort) TOLVA_ALONE_CASE(apply_##name)
    TOLVA_FOR_BINARIES(, TOLVA_ALONE_APPLY)
#undef TOLVA_ALONE_APPLY
#define TOLVA_ALONE_UNARY(unused, name, function, word) TOLVA_ALONE_CASE(apply_##name)
    TOLVA_FOR_UNARIES(, TOLVA_ALONE_UNARY)
#undef TOLVA_ALONE_UNARY
#define TOLVA_ALONE_STACK(unused, name, word) TOLVA_ALONE_CASE(apply_##name)
    TOLVA_FOR_STACK_OPS(, TOLVA_ALONE_STACK)
#undef TOLVA_ALONE_STACK
    // clang-format on
    default:  // The kinds of the slow path.
      return Ran::slow;
  }
  if (fast) return done;
  return run_first_alone(context, engine, resolution, at_bound);
}

#undef TOLVA_ALONE_CASE
#undef TOLVA_FUSED_FAMILY
#undef TOLVA_FUSED_CASE
#undef TOLVA_FUSED_comparison
#undef TOLVA_FUSED_arithmetic

// A single token's note: a typed one, or one run by the slow path.
[[gnu::always_inline]] inline Ran run_fast(Context& context, Engine& engine,
                                           const Resolution& resolution, bool at_bound) {
  return run_alone(context, engine, resolution,
                   resolution.single != Kind::unresolved ? resolution.single : resolution.kind,
                   at_bound);
}

// The loop over a list's notes, also run pass after pass by the loop words in their own
// frame; from the first call it makes, run_calls takes over. Only a handler can start a
// generation or open a form, so both are looked at again after each one that may have.
// The frame stays where it is, so the nesting bound gives every token the one answer
// at_bound.
[[gnu::always_inline]] inline void run_list(Context& context, Engine& engine, const TokenList& list,
                                            Resolution* resolutions, std::size_t count,
                                            bool at_bound) {
  std::uint64_t generation = current_or_open(context, engine);
  std::size_t index = 0;
  try {
    for (; index < count; ++index) {
      const Resolution& resolution = resolutions[index];
      if (resolution.generation == generation) [[likely]] {
        std::size_t skip = 0;
        const Ran ran = run_fast(context, engine, resolution, at_bound, skip);
        if (ran == Ran::pure || ran == Ran::compared) {
          index += skip;
          continue;
        }
        if (ran == Ran::any) {
          generation = current_or_open(context, engine);
          continue;
        }
      }
      index = run_list_slowly(context, engine, list, resolutions, index);
      generation = current_or_open(context, engine);
    }
  } catch (...) {
    trace_list(engine, list, index);  // The error's way out alone.
    throw;
  }
}

}  // namespace forth
