// Running stored lists and loops with their notes: the fast cases in a lean loop, the
// rest through the plain rules, and typed tokens through their table.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "definitions.hpp"
#include "engine.hpp"
#include "loops.hpp"
#include "nesting.hpp"
#include "notes.hpp"
#include "operations.hpp"
#include "words.hpp"

namespace forth {
namespace {

using Kind = Resolution::Kind;
using BlockCall = Resolution::BlockCall;
using WordEntry = std::pair<const std::string, WordHandler>;
using AliasEntry = std::pair<const std::string, std::string>;
using SigilEntry = std::pair<const char, SigilHandler>;
using VariableEntry = std::pair<const std::string, double>;

// The variable a variable sigil resolved to; its node is the map's, and writable.
double& variable_of(const Resolution& resolution) {
  return const_cast<VariableEntry*>(static_cast<const VariableEntry*>(resolution.entry))->second;
}

// What running a resolution left to its caller.
enum class Ran {
  pure,      // Nothing but values can have changed: no dictionary, no form opened.
  compared,  // Likewise, and a comparison left a flag, which a form and its call may take.
  any,       // A handler ran that may have started a generation or opened a form.
  slow       // Nothing ran: the kind takes the slow path.
};

// Runs a built-in word through its function, as rule 3 of evaluation would run its
// handler.
Ran run_builtin(Context& context, Engine& engine, const Resolution& resolution) {
  const PlainWord function = resolution.function;
  if (resolution.role == Role::values) {
    // It can neither drop a list nor see a form's members.
    check_nesting();
    function(context);
    return Ran::pure;
  }
  if (resolution.role == Role::runs_tokens ||
      (resolution.role == Role::pure && function != word_close_comment)) {
    // The control words and the pure words but "*/" never look at collected, and
    // change block only through the code they run, which settles for itself: collected
    // may stay pending, often to be replaced by the next form.
    if (engine.unsettled) [[unlikely]] {
      settle_but_collected(engine);
      make_block_real(engine);
    }
  } else {
    before_any_code(engine);
  }
  switch (resolution.role) {
    case Role::runs_tokens: {
      const NestingGuard guard;
      const EngineCall call(engine);
      function(context);
      return Ran::any;
    }
    case Role::opens_form:
    case Role::writes_dictionary:
      check_nesting();  // Run as handlers are, under the bound; it nests nothing.
      function(context);
      return Ran::any;
    default:
      check_nesting();
      function(context);
      return Ran::pure;
  }
}

// Runs a resolution of the kinds run_fast leaves alone (an alias, a word without a
// role or a user word, a sigil, a word that runs the block) exactly as the plain rules
// would run it.
void run_resolved(Context& context, Engine& engine, const Resolution& resolution) {
  before_any_code(engine);
  switch (resolution.kind) {
    case Kind::builtin:  // One that runs the block.
      run_builtin(context, engine, resolution);
      return;
    case Kind::alias: {
      const NestingGuard guard;  // Counted as on the plain path, so the bound is the same.
      run_alias(context, engine, *static_cast<const AliasEntry*>(resolution.entry));
      return;
    }
    case Kind::user_word: {
      const NestingGuard guard;
      const EngineCall call(engine);
      static_cast<const WordEntry*>(resolution.entry)->second(context);
      return;
    }
    case Kind::handler: {
      const NestingGuard guard;
      static_cast<const WordEntry*>(resolution.entry)->second(context);
      advance_generation(engine);
      return;
    }
    case Kind::sigil: {
      // Its own copy: a nested run of the same list may resolve this token afresh.
      const std::string rest = resolution.aside->rest;
      const Role role = resolution.role;
      const NestingGuard guard;
      static_cast<const SigilEntry*>(resolution.entry)->second(context, rest);
      if (role == Role::any) advance_generation(engine);
      return;
    }
    default:
      return;
  }
}

// Pushes a value as push_back does, with the growing path out of line: in the long
// loops below the compiler otherwise calls push_back out of line for every value.
[[gnu::noinline]] void push_growing(std::vector<double>& stack, double value) {
  stack.push_back(value);
}

[[gnu::always_inline]] inline void push_value(std::vector<double>& stack, double value) {
  if (stack.size() == stack.capacity()) [[unlikely]] {
    push_growing(stack, value);
    return;
  }
  stack.push_back(value);
}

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
    case Kind::apply_add:
      return apply_binary(stack, operations::Add{});
    case Kind::apply_subtract:
      return apply_binary(stack, operations::Subtract{});
    case Kind::apply_multiply:
      return apply_binary(stack, operations::Multiply{});
    case Kind::apply_divide:
      return apply_binary(stack, operations::Divide{});
    case Kind::apply_less:
      return apply_binary(stack, operations::Less{});
    case Kind::apply_less_equal:
      return apply_binary(stack, operations::LessEqual{});
    case Kind::apply_greater:
      return apply_binary(stack, operations::Greater{});
    case Kind::apply_greater_equal:
      return apply_binary(stack, operations::GreaterEqual{});
    case Kind::apply_equal:
      return apply_binary(stack, operations::Equal{});
    case Kind::apply_not_equal:
      return apply_binary(stack, operations::NotEqual{});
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

// Runs a resolution of the kinds that need neither the token nor its list. at_bound
// is the nesting bound's answer for a handler started by the caller.
[[gnu::always_inline]] inline Ran run_alone(Context& context, Engine& engine,
                                            const Resolution& resolution, Kind kind,
                                            bool at_bound) {
  std::vector<double>& stack = context.stack;
  switch (kind) {
    case Kind::number:
      poll(engine.polls);
      push_value(stack, resolution.number);
      return Ran::pure;
    case Kind::fetch:
    case Kind::store:
    case Kind::add_to:
    case Kind::subtract_from: {
      poll(engine.polls);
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
      poll(engine.polls);
      return run_builtin(context, engine, resolution);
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
      poll(engine.polls);
      if (!at_bound && apply_in_place(kind, stack)) return Ran::pure;
      return run_builtin(context, engine, resolution);
  }
}

// Superinstructions: each takes its whole fast path only when every token of it would
// take its own (the stack deep enough, no poll due, the nesting bound not reached), and
// otherwise leaves all to its first token alone, so that what a run leaves on an error
// or an interrupt is what the tokens one by one leave. The tokens after the first are
// the next notes of the same list, current when the first is (see fuse).
inline bool polls_free(Engine& engine, long polls) {
  if (engine.polls.countdown < polls) return false;
  engine.polls.countdown -= polls;
  return true;
}

inline double number_after(const Resolution& first) { return (&first)[1].number; }

template <typename Operation>
[[gnu::always_inline]] inline bool number_operation(Engine& engine, std::vector<double>& stack,
                                                    const Resolution& first, bool at_bound,
                                                    Operation operation, std::size_t& skip) {
  if (at_bound || stack.empty() || !polls_free(engine, 2)) return false;
  stack.back() = operation(stack.back(), first.number);
  skip = 1;
  return true;
}

template <typename Operation>
[[gnu::always_inline]] inline bool dup_number_operation(Engine& engine, std::vector<double>& stack,
                                                        const Resolution& first, bool at_bound,
                                                        Operation operation, std::size_t& skip) {
  if (at_bound || stack.empty() || !polls_free(engine, 3)) return false;
  push_value(stack, operation(stack.back(), number_after(first)));
  skip = 2;
  return true;
}

template <typename Operation>
[[gnu::always_inline]] inline bool fetch_number_operation(Engine& engine,
                                                          std::vector<double>& stack,
                                                          const Resolution& first, bool at_bound,
                                                          Operation operation, std::size_t& skip) {
  if (at_bound || !polls_free(engine, 3)) return false;
  push_value(stack, operation(variable_of(first), number_after(first)));
  skip = 2;
  return true;
}

// "1- dup" and "swap 1-" at once, as the two tokens would run; false, with nothing
// changed, when either would not take its fast path.
[[gnu::always_inline]] inline bool decrement_dup(Engine& engine, std::vector<double>& stack,
                                                 bool at_bound) {
  if (at_bound || stack.empty() || !polls_free(engine, 2)) return false;
  stack.back() = operations::Decrement{}(stack.back());
  push_value(stack, double{stack.back()});
  return true;
}

[[gnu::always_inline]] inline bool swap_decrement(Engine& engine, std::vector<double>& stack,
                                                  bool at_bound) {
  const std::size_t size = stack.size();
  if (at_bound || size < 2 || !polls_free(engine, 2)) return false;
  std::swap(stack[size - 1], stack[size - 2]);
  stack[size - 1] = operations::Decrement{}(stack[size - 1]);
  return true;
}

// The first token of a superinstruction, alone.
[[gnu::noinline]] Ran run_first_alone(Context& context, Engine& engine,
                                      const Resolution& resolution, bool at_bound) {
  return run_alone(context, engine, resolution, resolution.single, at_bound);
}

// The cases of run_fast for superinstructions of an operation: whole through run, or
// else their first token alone; a comparison leaves a flag. Each family lists the
// operations in the order of Resolution::Kind.
#define TOLVA_FUSED_PURE(kind, run, Operation)                                      \
  case Kind::kind:                                                                  \
    fast = run(engine, stack, resolution, at_bound, operations::Operation{}, skip); \
    break;
#define TOLVA_FUSED_COMPARED(kind, run, Operation)                                  \
  case Kind::kind:                                                                  \
    done = Ran::compared;                                                           \
    fast = run(engine, stack, resolution, at_bound, operations::Operation{}, skip); \
    break;
#define TOLVA_FUSED_FAMILY(prefix, run)                          \
  TOLVA_FUSED_PURE(prefix##add, run, Add)                        \
  TOLVA_FUSED_PURE(prefix##subtract, run, Subtract)              \
  TOLVA_FUSED_PURE(prefix##multiply, run, Multiply)              \
  TOLVA_FUSED_COMPARED(prefix##less, run, Less)                  \
  TOLVA_FUSED_COMPARED(prefix##less_equal, run, LessEqual)       \
  TOLVA_FUSED_COMPARED(prefix##greater, run, Greater)            \
  TOLVA_FUSED_COMPARED(prefix##greater_equal, run, GreaterEqual) \
  TOLVA_FUSED_COMPARED(prefix##equal, run, Equal)                \
  TOLVA_FUSED_COMPARED(prefix##not_equal, run, NotEqual)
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
  bool fast = false;
  Ran done = Ran::pure;
  switch (resolution.kind) {
    TOLVA_FUSED_FAMILY(number_, number_operation)
    TOLVA_FUSED_FAMILY(dup_number_, dup_number_operation)
    TOLVA_FUSED_FAMILY(fetch_number_, fetch_number_operation)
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
      if (!decrement_dup(engine, stack, at_bound)) break;
      skip = 1;
      return Ran::pure;
    case Kind::swap_decrement:
      if (!swap_decrement(engine, stack, at_bound)) break;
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
    TOLVA_ALONE_CASE(apply_add)
    TOLVA_ALONE_CASE(apply_subtract)
    TOLVA_ALONE_CASE(apply_multiply)
    TOLVA_ALONE_CASE(apply_divide)
    TOLVA_ALONE_CASE(apply_less)
    TOLVA_ALONE_CASE(apply_less_equal)
    TOLVA_ALONE_CASE(apply_greater)
    TOLVA_ALONE_CASE(apply_greater_equal)
    TOLVA_ALONE_CASE(apply_equal)
    TOLVA_ALONE_CASE(apply_not_equal)
    TOLVA_ALONE_CASE(apply_increment)
    TOLVA_ALONE_CASE(apply_decrement)
    TOLVA_ALONE_CASE(apply_dup)
    TOLVA_ALONE_CASE(apply_drop)
    TOLVA_ALONE_CASE(apply_swap)
    TOLVA_ALONE_CASE(apply_over)
    // clang-format on
    default:  // The kinds of the slow path.
      return Ran::slow;
  }
  if (fast) return done;
  return run_first_alone(context, engine, resolution, at_bound);
}

#undef TOLVA_ALONE_CASE
#undef TOLVA_FUSED_FAMILY
#undef TOLVA_FUSED_COMPARED
#undef TOLVA_FUSED_PURE

// A single token's note: a typed one, or one run by the slow path.
[[gnu::always_inline]] inline Ran run_fast(Context& context, Engine& engine,
                                           const Resolution& resolution, bool at_bound) {
  return run_alone(context, engine, resolution,
                   resolution.single != Kind::unresolved ? resolution.single : resolution.kind,
                   at_bound);
}

// Makes collected hold what block holds, reusing its strings' buffers. Should memory run
// out part way, collected is left empty.
void copy_block_to_collected(Context& context) {
  auto& collected = context.collected;
  const TokenList& block = context.block;
  if (equal_tokens(collected, block.begin(), block.end())) return;
  try {
    collected.assign(block.begin(), block.end());
  } catch (...) {
    collected.clear();
    throw;
  }
}

// A block form's run that writes nothing: no list can be dropped, so no frame needs
// pinning (see Engine::block_pending). The list whose notes are notes holds the form.
[[gnu::always_inline]] inline void leave_block_pending(Engine& engine, Resolution::Aside& aside,
                                                       const Resolution* notes) {
  engine.block_pending = &aside.gathered;
  engine.block_pending_notes = notes;
  engine.collected_pending = true;
  engine.form_memo = aside.stamp;
  engine.form_memo_list = &aside.gathered;
  engine.form_memo_notes = aside.gathered_notes;
  engine.form_memo_notes_home = &aside.gathered_notes;
  engine.unsettled = true;
}

// Runs a form resolution as opening word, gathering and closing word would, and
// returns the index of its closing token. lasting: the list, whose notes are notes,
// stays alive until block is made real (see
// Engine::block_pending), so that the block may be left pending.
// The note's index is found from notes: six arguments pass in registers, and a seventh
// on the stack made the call loop, which inlines much around the call, a fifth slower.
[[gnu::noinline]] std::size_t run_form(Context& context, Engine& engine, const TokenList& list,
                                       const Resolution* notes, const Resolution& resolution,
                                       bool lasting) {
  const auto index = static_cast<std::size_t>(&resolution - notes);
  const Resolution::Aside& aside = *resolution.aside;
  // One poll for each token it stands for, as when each is evaluated in turn; both words
  // would run as handlers, under the bound. Should a poll stop it part way, the tokens
  // are evaluated in turn, so that the form stays open where the interrupt found it.
  if (!take_form_polls(engine, aside.form_end - index + 1)) [[unlikely]] {
    return evaluate_each(context, list, index, aside.form_end);
  }
  // A form run again with nothing else run since (a block in a recursive word) finds
  // collected and block as it left them.
  if (engine.form_memo == aside.stamp) return aside.form_end;
  if (lasting && !aside.makes_text) {
    leave_block_pending(engine, *resolution.aside, notes);
    return aside.form_end;
  }
  settle_but_collected(engine);
  if (aside.makes_text) {
    // The same tokens are often gathered again by another run of an equal form:
    // comparing costs less than copying.
    const std::string* const first = list.begin() + index + 1;
    const std::string* const last = list.begin() + aside.form_end;
    auto& collected = context.collected;
    if (!equal_tokens(collected, first, last)) collected.assign(first, last);
    context.text = aside.joined;
  } else {
    engine.block_pending = nullptr;
    engine.block_pending_notes = nullptr;
    if (aside.gathered.empty() || context.block.begin() != aside.gathered.begin()) {
      // Two lists with the same first token string share their storage; a block gathered
      // again by a recursive word mostly still is the block, and assigning costs two
      // atomic counts.
      context.block = aside.gathered;
    }
  }
  // Collected is made real from block only when something may look at it.
  engine.collected_pending = !aside.makes_text;
  engine.form_memo = aside.stamp;
  engine.unsettled = true;
  engine.form_memo_notes = nullptr;
  engine.form_memo_notes_home = nullptr;
  return aside.form_end;
}

// run_fast for a token's first run, out of line so that run_token_slowly's frame, which
// nested evaluation passes through, stays small.
[[gnu::noinline]] void run_fast_first(Context& context, Engine& engine,
                                      const Resolution& resolution) {
  run_fast(context, engine, resolution, nesting_bound_reached());
}

// Resolves a list's token again once its note no longer holds, as the plain rules
// would find it, and makes it the last token of a superinstruction where it can be;
// out of line, since it is rare once a list has run.
[[gnu::noinline]] void renote(Context& context, Engine& engine, const TokenList& list,
                              Resolution* notes, std::size_t index) {
  Resolution& resolution = notes[index];
  resolve(context, engine, list[index], resolution);
  if (resolution.kind == Kind::builtin && resolution.role == Role::opens_form) {
    resolve_form(context, engine, list, index, resolution);
  } else if (resolution.kind == Kind::sigil) {
    resolve_defining_sigil(context, list, index, resolution);
  }
  fuse(context, engine, list, notes, index);
}

// Everything run_list does away from its fast cases: a token while a form is open, a
// token to resolve, and every kind that may run arbitrary code. Returns the index of
// the last token it took. Nested evaluation recurses through here, so what it calls
// for a token's first run stays out of its frame.
[[gnu::noinline]] std::size_t run_token_slowly(Context& context, Engine& engine,
                                               const TokenList& list, Resolution* resolutions,
                                               std::size_t index) {
  const std::string& token = list[index];
  Resolution& resolution = resolutions[index];
  // An open form gathers tokens, and its closing token runs its word: plain rules.
  if (!context.terminator.empty()) {
    before_any_code(engine);
    evaluate(context, token, true);
    return index;
  }
  if (resolution.generation != engine.generation) renote(context, engine, list, resolutions, index);
  switch (resolution.kind) {
    case Kind::unresolved: {
      const bool makes_variable = resolution.entry != nullptr;
      before_any_code(engine);
      evaluate(context, token, true);
      // A variable made now (a store, an addition) is one a note can name: resolve the
      // token again on its next run rather than take the plain rules for the rest of the
      // generation. A variable sigil runs no code that could drop this list.
      if (makes_variable) resolution.generation = 0;
      return index;
    }
    case Kind::form:
      return run_form(context, engine, list, resolutions, resolution, false);
    case Kind::definition:
      return run_definition(context, engine, list, index, resolution);
    case Kind::alias_definition:
      run_alias_definition(context, engine, resolution);
      return index;
    case Kind::alias:
    case Kind::user_word:
    case Kind::handler:
    case Kind::sigil:
      poll(engine.polls);
      run_resolved(context, engine, resolution);
      return index;
    case Kind::builtin:
      if (resolution.block_call != BlockCall::none) {
        poll(engine.polls);
        run_resolved(context, engine, resolution);
        return index;
      }
      run_fast_first(context, engine, resolution);
      return index;
    default:
      run_fast_first(context, engine, resolution);
      return index;
  }
}

// Whether a resolution is a call that a list's run may take on itself.
bool makes_call(const Resolution& resolution) {
  return resolution.kind == Kind::user_word || resolution.block_call != BlockCall::none;
}

// What the list loops compare a note's generation with while a form is open: no note
// holds it, since generations count up from 1 one at a time.
constexpr std::uint64_t form_open = ~std::uint64_t{0};

inline std::uint64_t current_or_open(const Context& context, const Engine& engine) {
  return context.terminator.empty() ? engine.generation : form_open;
}

// Drops the pins of the frames from `first` up, once those frames are gone.
inline void unpin_above(Engine& engine, std::size_t first) noexcept {
  if (engine.pinned > first) [[unlikely]] {
    engine.pinned = first;
    engine.pins.resize(first);
  }
}

// The list that frame `at` of the engine's frames runs.
inline const TokenList& list_of_frame(const Engine& engine, std::size_t at) {
  return at < engine.pinned ? engine.pins[at] : *engine.frames[at].origin;
}

// Gives back, when a run of a list ends or an error unwinds it, the frames it pushed
// and their counts in the nesting bound: the state the handler calls they stand for
// leave behind.
class OwnFrames {
 public:
  explicit OwnFrames(Engine& running) : engine(running), base(running.frame_count) {}
  // A run that ends normally has taken up all its frames again: only an error leaves
  // any, and a loop pass pays no more than the test. run_calls stores the frame count
  // and the nesting count together, and only before code that may look at them, so
  // after an error they may be behind its frames, but always by the same count.
  ~OwnFrames() {
    if (engine.frame_count != base) [[unlikely]]
      unwind();
  }
  OwnFrames(const OwnFrames&) = delete;
  OwnFrames& operator=(const OwnFrames&) = delete;

  std::size_t first() const { return base; }

 private:
  [[gnu::cold, gnu::noinline]] void unwind() noexcept {
    nesting_depth -= static_cast<int>(engine.frame_count - base);
    engine.frame_count = base;
    unpin_above(engine, base);
  }

  Engine& engine;
  const std::size_t base;
};

// What a call that a list makes itself runs: the user word's current body, or the
// block, with its notes; nullptr notes when the call must go through its handler.
struct Callee {
  const TokenList* list = nullptr;
  Resolution* notes = nullptr;
};

// A user word's body as its entry holds it now, noted for its next calls.
[[gnu::noinline]] Callee user_word_callee(Engine& engine, Resolution& resolution) {
  // Within a generation a user word's entry holds a user word (engine.hpp); the test
  // keeps a wrong note from doing harm.
  const auto* word = static_cast<const WordEntry*>(resolution.entry)->second.target<UserWord>();
  if (word == nullptr) return Callee{};
  Callee callee{&word->tokens, notes_of(engine, word->tokens)};
  resolution.callee = callee.list;
  resolution.callee_notes = callee.notes;
  resolution.definitions = engine.definitions;
  return callee;
}

// The list a call would run now (the rules' late binding: the word's entry as it is,
// the block as it is), before anything of the call has happened. word tells a user
// word's call from a block's.
[[gnu::always_inline]] inline Callee callee_of(Context& context, Engine& engine,
                                               Resolution& resolution, bool word) {
  if (word) {
    if (resolution.callee_notes != nullptr && resolution.definitions == engine.definitions) {
      return Callee{resolution.callee, resolution.callee_notes};
    }
    return user_word_callee(engine, resolution);
  }
  // The block is as the form that set it left it while the memo holds (engine.hpp).
  if (engine.form_memo != 0 && engine.form_memo_notes != nullptr) {
    return Callee{engine.form_memo_list, engine.form_memo_notes};
  }
  const TokenList* const list =
      engine.block_pending != nullptr ? engine.block_pending : &context.block;
  Callee callee{list, notes_of(engine, *list)};
  if (engine.form_memo != 0) {
    engine.form_memo_notes = callee.notes;
    engine.form_memo_list = list;
    if (engine.form_memo_notes_home != nullptr && list == engine.block_pending) {
      *engine.form_memo_notes_home = callee.notes;
    }
  }
  return callee;
}

// What the call loop runs away from its own code, out of line: the loop keeps so few
// values live that the compiler holds the note running in a register, and every call
// inlined into it adds its own.
[[gnu::noinline]] Ran run_builtin_apart(Context& context, Engine& engine,
                                        const Resolution& resolution) {
  return run_builtin(context, engine, resolution);
}

[[gnu::noinline]] Ran run_fast_apart(Context& context, Engine& engine, const Resolution& resolution,
                                     std::size_t& skip) {
  return run_fast(context, engine, resolution, false, skip);
}

// Makes room for more frames, and for as many pins, so that settle never allocates.
[[gnu::noinline]] void grow_frames(Engine& engine) {
  const std::size_t size = std::max<std::size_t>(64, engine.frames.size() * 2);
  engine.frames.resize(size);
  engine.pins.reserve(size);
  engine.frame_room = size;
}

// The rest of a list's run from index, where it calls a user word or a block: the
// callee runs in this same loop, its caller suspended on the engine's frames and taken
// up again when the callee has run out, so calls nest no native frame. Only a handler
// can start a generation or open a form, so both are looked at again after each. The
// native frame stays where it is, so the nesting bound's answer changes only with the
// frames' count.
//
// Threaded: each kind of note has its own code, which ends by jumping straight to the
// next note's, so that the processor predicts each jump from the kind that makes it; a
// note that is not current (one to resolve again, any note while a form is open, and
// the end_of_list note after every list's last token) jumps to `slow`. Flattened: the
// loop is too long for the compiler to inline even push_back into it on its own, and
// every call left in it costs a few percent of a call-heavy run.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
// GCC's global common subexpression elimination hoists loads across the jumps and left
// the note running in memory, a load and a store on every token; tail merging and
// cross-jumping fold the kinds' jumps to the next note into a few shared ones, each
// predicted worse; SLP vectorising turns "swap" into a 16-byte load of two 8-byte
// stores, which the store buffer cannot forward (as in loops.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-gcse", "no-tree-slp-vectorize", "no-crossjumping", "no-tree-tail-merge")
#endif
[[gnu::noinline, gnu::flatten]] void run_calls(Context& context, Engine& engine,
                                               const TokenList& given, Resolution* given_notes,
                                               std::size_t index, bool native_at_bound) {
  std::vector<double>& stack = context.stack;
  const OwnFrames own(engine);
  // The engine's frame count: this run's frames are those from base up to top, counted
  // here, where the count stays in a register, and stored in the engine only before
  // other code runs (see sync). Few values stay live through the loop, so that the
  // compiler keeps the note running in a register.
  const std::size_t base = own.first();
  std::size_t top = base;
  // The list running and its notes: given, or the top frame's. Any code but the
  // values-only kinds may pin the top frame, so the list is found afresh where it is
  // needed, which is only away from the fast cases.
  const auto running = [&]() -> const TokenList& {
    return top == base ? given : list_of_frame(engine, top - 1);
  };
  const auto running_notes = [&]() -> Resolution* {
    return top == base ? given_notes : engine.frames[top - 1].notes;
  };
  Resolution* note = given_notes + index;
  // The nesting count less base, to which each frame adds one.
  const int depth = nesting_depth - static_cast<int>(base);
  // How high top may go before a handler started from the top frame would pass the
  // bound: the count grows with the frames alone, one for each.
  const std::size_t frame_limit =
      base + (native_at_bound || nesting_depth >= max_nesting
                  ? 0
                  : static_cast<std::size_t>(max_nesting - nesting_depth));
  // The generation, or a value no note ever holds while a form is open or a handler
  // started now would pass the nesting bound, so that one test tells the notes to run
  // from the others: those take the plain path, which asks the bound itself. So no code
  // below is ever run at the bound.
  std::uint64_t generation = 0;
  const auto look_again = [&] {
    generation = top >= frame_limit ? form_open : current_or_open(context, engine);
  };
  look_again();
  // The engine's frame count and the nesting count, stored only before code that may
  // look at them runs, and when the run ends: a call or a return stores nothing but its
  // frame. Should an error leave them behind, they are still each other's match, which
  // is all OwnFrames needs.
  const auto sync = [&] {
    engine.frame_count = top;
    nesting_depth = depth + static_cast<int>(top);
  };
  // The index of the note running in its list.
  const auto at = [&]() -> std::size_t { return static_cast<std::size_t>(note - running_notes()); };
  // Takes the call of note call on the frames, or returns false when it must go through
  // its handler: a list without notes (another Context's). word: a user word's call,
  // else a block's; each call site knows which.
  const auto take_call = [&](Resolution & call, bool word) __attribute__((always_inline)) {
    const Callee callee = callee_of(context, engine, call, word);
    if (callee.notes == nullptr) return false;
    // What the handler would do, in its order: the token's poll, the bound, the flag,
    // and then the list, held by its origin (see before_any_code). An empty list's
    // frame returns at once, from its end_of_list note.
    poll(engine.polls);
    if (word) {
      // No flag.
    } else if (call.block_call == BlockCall::if_true) {
      if (!(context.pop() != 0.0)) {  // A NaN flag runs the block.
        note = &call + 1;
        return true;
      }
    } else if (call.block_call == BlockCall::if_false) {
      if (context.pop() != 0.0) {
        note = &call + 1;
        return true;
      }
    }
    if (top == engine.frame_room) [[unlikely]]
      grow_frames(engine);
    engine.frames[top] = Frame{callee.list, callee.notes, &call + 1};
    ++top;
    engine.unsettled = true;
    note = callee.notes;
    if (top >= frame_limit) generation = form_open;
    return true;
  };

  // The code of each kind, in the order of Resolution::Kind.
  static const void* const code_of[] = {
      &&plain,                 // unresolved
      &&plain,                 // alias
      &&user_word,             // user_word
      &&plain,                 // handler
      &&builtin,               // builtin
      &&plain,                 // sigil
      &&number,                // number
      &&fetch,                 // fetch
      &&store,                 // store
      &&add_to,                // add_to
      &&subtract_from,         // subtract_from
      &&form,                  // form
      &&plain,                 // definition
      &&alias_definition,      // alias_definition
      &&apply_add,             // apply_add
      &&apply_subtract,        // apply_subtract
      &&apply_multiply,        // apply_multiply
      &&other,                 // apply_divide
      &&apply_less,            // apply_less
      &&other,                 // apply_less_equal
      &&apply_greater,         // apply_greater
      &&other,                 // apply_greater_equal
      &&apply_equal,           // apply_equal
      &&other,                 // apply_not_equal
      &&other,                 // apply_increment
      &&other,                 // apply_decrement
      &&apply_dup,             // apply_dup
      &&apply_drop,            // apply_drop
      &&apply_swap,            // apply_swap
      &&apply_over,            // apply_over
      &&number_add,            // number_add
      &&number_subtract,       // number_subtract
      &&other,                 // number_multiply
      &&number_less,           // number_less
      &&other,                 // number_less_equal
      &&number_greater,        // number_greater
      &&other,                 // number_greater_equal
      &&number_equal,          // number_equal
      &&other,                 // number_not_equal
      &&other,                 // dup_number_add
      &&other,                 // dup_number_subtract
      &&other,                 // dup_number_multiply
      &&dup_number_less,       // dup_number_less
      &&other,                 // dup_number_less_equal
      &&dup_number_greater,    // dup_number_greater
      &&other,                 // dup_number_greater_equal
      &&dup_number_equal,      // dup_number_equal
      &&other,                 // dup_number_not_equal
      &&other,                 // fetch_number_add
      &&other,                 // fetch_number_subtract
      &&other,                 // fetch_number_multiply
      &&fetch_number_less,     // fetch_number_less
      &&other,                 // fetch_number_less_equal
      &&fetch_number_greater,  // fetch_number_greater
      &&other,                 // fetch_number_greater_equal
      &&other,                 // fetch_number_equal
      &&other,                 // fetch_number_not_equal
      &&other,                 // number_add_to
      &&other,                 // number_subtract_from
      &&decrement_dup,         // decrement_dup
      &&swap_decrement,        // swap_decrement
      &&other,                 // dup_multiply
      &&slow,                  // end_of_list
  };
  static_assert(std::size(code_of) == static_cast<std::size_t>(Kind::end_of_list) + 1,
                "one code for each kind of note");

#define TOLVA_NEXT                                       \
  do {                                                   \
    if (note->generation != generation) [[unlikely]]     \
      goto slow;                                         \
    goto* code_of[static_cast<std::size_t>(note->kind)]; \
  } while (false)

// A number or a variable sigil: values only, run as run_alone runs its kind.
#define TOLVA_ALONE(name)                               \
  name:                                                 \
  assert(note->kind == Kind::name);                     \
  run_alone(context, engine, *note, Kind::name, false); \
  ++note;                                               \
  TOLVA_NEXT;

// A built-in applied in place, as run_alone runs it: else its function runs and reports.
#define TOLVA_APPLY(name)                      \
  name:                                        \
  assert(note->kind == Kind::name);            \
  poll(engine.polls);                          \
  if (!apply_in_place(Kind::name, stack)) {    \
    sync();                                    \
    run_builtin_apart(context, engine, *note); \
  }                                            \
  ++note;                                      \
  TOLVA_NEXT;

// A superinstruction: all its tokens at once, or its first token alone.
#define TOLVA_FUSED(name, run, Operation)                                                   \
  name : {                                                                                  \
    assert(note->kind == Kind::name);                                                       \
    std::size_t skip = 0;                                                                   \
    if (!run(engine, stack, *note, false, operations::Operation{}, skip)) goto first_alone; \
    note += skip + 1;                                                                       \
    TOLVA_NEXT;                                                                             \
  }

  TOLVA_NEXT;

  TOLVA_ALONE(number)
  TOLVA_ALONE(fetch)
  TOLVA_ALONE(store)
  TOLVA_ALONE(add_to)
  TOLVA_ALONE(subtract_from)

  TOLVA_APPLY(apply_add)
  TOLVA_APPLY(apply_subtract)
  TOLVA_APPLY(apply_multiply)
  TOLVA_APPLY(apply_less)
  TOLVA_APPLY(apply_greater)
  TOLVA_APPLY(apply_equal)
  TOLVA_APPLY(apply_dup)
  TOLVA_APPLY(apply_drop)
  TOLVA_APPLY(apply_swap)
  TOLVA_APPLY(apply_over)
  TOLVA_FUSED(number_add, number_operation, Add)
  TOLVA_FUSED(number_subtract, number_operation, Subtract)
  TOLVA_FUSED(number_less, number_operation, Less)
  TOLVA_FUSED(number_greater, number_operation, Greater)
  TOLVA_FUSED(number_equal, number_operation, Equal)
  TOLVA_FUSED(dup_number_less, dup_number_operation, Less)
  TOLVA_FUSED(dup_number_greater, dup_number_operation, Greater)
  TOLVA_FUSED(dup_number_equal, dup_number_operation, Equal)
  TOLVA_FUSED(fetch_number_less, fetch_number_operation, Less)
  TOLVA_FUSED(fetch_number_greater, fetch_number_operation, Greater)

decrement_dup:
  assert(note->kind == Kind::decrement_dup);
  if (!decrement_dup(engine, stack, false)) goto first_alone;
  note += 2;
  TOLVA_NEXT;

swap_decrement:
  assert(note->kind == Kind::swap_decrement);
  if (!swap_decrement(engine, stack, false)) goto first_alone;
  note += 2;
  TOLVA_NEXT;

first_alone:
  // A superinstruction that cannot run whole: its first token, as it would run alone.
  sync();
  if (run_first_alone(context, engine, *note, false) == Ran::any) look_again();
  ++note;
  TOLVA_NEXT;

other : {
  // The kinds run_fast runs as well as its own code would.
  std::size_t skip = 0;
  sync();
  if (run_fast_apart(context, engine, *note, skip) == Ran::any) look_again();
  note += skip + 1;
  TOLVA_NEXT;
}

user_word:
  assert(note->kind == Kind::user_word);
  if (!take_call(*note, true)) goto plain;
  TOLVA_NEXT;

builtin:
  assert(note->kind == Kind::builtin);
  if (note->block_call != BlockCall::none) {
    if (!take_call(*note, false)) goto plain;
    TOLVA_NEXT;
  }
  poll(engine.polls);
  sync();
  if (run_builtin_apart(context, engine, *note) == Ran::any) look_again();
  ++note;
  TOLVA_NEXT;

form : {
  // It changes neither the generation nor whether a form is open, and mostly makes the
  // block that the call after it runs, which is taken at once.
  assert(note->kind == Kind::form);
  const Resolution::Aside& aside = *note->aside;
  // Run again with nothing else run since (a block in a recursive word), it finds
  // collected and block as it left them, and costs its polls.
  if (engine.form_memo == aside.stamp && polls_free(engine, static_cast<long>(aside.form_tokens)))
      [[likely]] {
    note += aside.form_tokens;
  } else if (!aside.makes_text &&
             // The base list, or a frame above it not yet pinned whose call note is a
             // user word's, holds its list until block is made real (block_pending).
             (top == base || (top - 1 >= engine.pinned &&
                              (engine.frames[top - 1].back - 1)->kind == Kind::user_word)) &&
             polls_free(engine, static_cast<long>(aside.form_tokens))) {
    // As run_form would, here: its polls pass without looking, and no code below runs
    // at the bound.
    leave_block_pending(engine, *note->aside, running_notes());
    note += aside.form_tokens;
  } else {
    // A text form, or one whose block must be written, or one whose polls do not all
    // pass (run_form then evaluates its tokens in turn).
    sync();
    Resolution* const notes = running_notes();
    note = notes + run_form(context, engine, running(), notes, *note, false) + 1;
    look_again();
  }
  if (note->generation == generation && note->block_call != BlockCall::none) {
    take_call(*note, false);  // Else the call's own code finds it must go through its handler.
  }
  TOLVA_NEXT;
}

alias_definition:
  // It changes neither the generation nor whether a form is open: it only gives an
  // alias that exists a new replacement.
  assert(note->kind == Kind::alias_definition);
  sync();
  run_alias_definition(context, engine, *note);
  ++note;
  TOLVA_NEXT;

plain:
  // Every kind that may run arbitrary code, and a call through its handler.
  {
    sync();
    Resolution* const notes = running_notes();
    note = notes + run_token_slowly(context, engine, running(), notes, at()) + 1;
  }
  look_again();
  TOLVA_NEXT;

slow:
  if (note->kind == Kind::end_of_list) goto end;
  if (generation == form_open) goto plain;
  renote(context, engine, running(), running_notes(), at());
  goto* code_of[static_cast<std::size_t>(note->kind)];

end:
  // The list has run out: back to the caller, whose note after the call may be its own
  // end, and so on. A return runs no token; the generation, and whether a form is open,
  // are as the callee's last token left them.
  if (top == base) {
    sync();
    return;
  }
  --top;
  note = engine.frames[top].back;
  unpin_above(engine, top);
  if (generation == form_open) look_again();
  TOLVA_NEXT;

#undef TOLVA_FUSED
#undef TOLVA_APPLY
#undef TOLVA_ALONE
#undef TOLVA_NEXT
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// What run_list does away from its fast cases, out of line so that its loop stays as
// lean as it is without calls: a token to resolve again, a form, a call (run_calls then
// runs the rest of the list), and through run_token_slowly all else. Returns the index
// of the last token it took.
[[gnu::noinline]] std::size_t run_list_slowly(Context& context, Engine& engine,
                                              const TokenList& list, Resolution* resolutions,
                                              std::size_t index) {
  Resolution& resolution = resolutions[index];
  if (context.terminator.empty()) {
    if (resolution.generation != engine.generation) {
      renote(context, engine, list, resolutions, index);
      if (!makes_call(resolution))
        return run_token_slowly(context, engine, list, resolutions, index);
    }
    if (makes_call(resolution)) {
      // This frame is the loop's, as far as the bound can tell.
      run_calls(context, engine, list, resolutions, index, nesting_bound_reached());
      return list.size() - 1;
    }
    // It changes neither the generation nor whether a form is open.
    if (resolution.kind == Kind::form) {  // The base list's.
      return run_form(context, engine, list, resolutions, resolution, true);
    }
    if (resolution.kind == Kind::definition) {
      return run_definition(context, engine, list, index, resolution);
    }
  }
  return run_token_slowly(context, engine, list, resolutions, index);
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
  for (std::size_t index = 0; index < count; ++index) {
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
}

Spelling spelling_of(const char* text, std::size_t length, std::size_t& hash) {
  Spelling spelling;
  spelling.length = length;
  std::uint64_t mixed = 0xCBF29CE484222325u;  // FNV-1a
  for (std::size_t at = 0; at < length; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    spelling.bytes[at / 8] |= static_cast<std::uint64_t>(byte) << (at % 8 * 8);
    mixed = (mixed ^ byte) * 0x100000001B3u;
  }
  hash = static_cast<std::size_t>(mixed ^ (mixed >> 32));
  return spelling;
}

// Held by the entries that run lists of their callers' copies in their own frame
// (run_tokens, run_times, run_repeat), which are the only runs that notes take part in.
// On every way out, block pending on one of their lists is made real, since the copy may
// be the list's last holder; the frames above are gone by then, and those below were
// pinned before the handler that made the copy started. The first such run since an
// entry from outside also makes block and collected what the rules say, since the
// caller may look at them next: so the entries from outside themselves need no guard,
// and an error passing through them none of its cost.
class ListRun {
 public:
  ListRun(Engine& running, const Resolution* first, const Resolution* second = nullptr)
      : engine(running),
        one(first),
        other(second),
        outermost(running.run_epoch != running.entry_epoch),
        saved(running.run_epoch) {
    engine.run_epoch = engine.entry_epoch;
  }
  // The way out without an error; collected may run out of memory, thrown on from here.
  void finish() {
    left = true;
    leave();
    if (outermost && forms_pending(engine)) show_forms(engine);
  }
  ~ListRun() {
    if (left) return;
    leave();
    if (outermost && forms_pending(engine)) show_forms_on_error(engine);
  }
  ListRun(const ListRun&) = delete;
  ListRun& operator=(const ListRun&) = delete;

 private:
  void leave() noexcept {
    const Resolution* const notes = engine.block_pending_notes;
    if (notes != nullptr && (notes == one || notes == other)) make_block_real(engine);
    engine.run_epoch = saved;
  }

  Engine& engine;
  const Resolution* const one;
  const Resolution* const other;
  const bool outermost;
  const std::uint64_t saved;
  bool left = false;
};

void run_plainly(Context& context, const TokenList& list) {
  for (const auto& token : list) evaluate(context, token, true);
}

}  // namespace

void settle_but_collected(Engine& engine) noexcept {
  // grow_frames has made room for a pin of every frame: this allocates nothing.
  const std::vector<Frame>& frames = engine.frames;
  for (std::size_t at = engine.pinned; at < engine.frame_count; ++at) {
    engine.pins.push_back(*frames[at].origin);
  }
  engine.pinned = engine.frame_count;
  engine.form_memo = 0;
  engine.form_memo_notes_home = nullptr;
  engine.unsettled = engine.collected_pending;
}

void make_block_real(Engine& engine) noexcept {
  if (engine.block_pending == nullptr) return;
  engine.owner.block = *engine.block_pending;
  // The same list: a call of the block finds it there from now on.
  if (engine.form_memo_list == engine.block_pending) engine.form_memo_list = &engine.owner.block;
  engine.block_pending = nullptr;
  engine.block_pending_notes = nullptr;
}

void settle(Engine& engine) {
  settle_but_collected(engine);
  make_block_real(engine);
  if (engine.collected_pending) {
    copy_block_to_collected(engine.owner);  // On running out of memory it still waits.
    engine.collected_pending = false;
  }
  engine.unsettled = false;
}

void show_forms(Engine& engine) {
  settle_but_collected(engine);
  make_block_real(engine);
  if (!engine.collected_pending) return;
  // The caller owns collected from here, whether or not it can be made real.
  engine.collected_pending = false;
  copy_block_to_collected(engine.owner);
}

void show_forms_on_error(Engine& engine) noexcept {
  try {
    show_forms(engine);
  } catch (...) {  // Memory ran out: collected is left empty, and the first error goes on.
  }
}

bool run_typed(Context& context, Engine& engine, TypedSlot* slots, std::string_view text,
               bool at_bound) {
  if (text.size() > max_typed_token || !context.terminator.empty()) return false;
  std::size_t hash = 0;
  const Spelling spelling = spelling_of(text.data(), text.size(), hash);
  TypedSlot& slot = slots[hash & (typed_slot_count - 1)];
  if (!(slot.spelling == spelling) || slot.resolution.generation != engine.generation) {
    slot.spelling = Spelling();  // Matches nothing should resolving fail part way.
    resolve(context, engine, std::string(text), slot.resolution);
    slot.spelling = spelling;
  }
  if (slot.resolution.kind == Kind::unresolved) return false;
  if (run_fast(context, engine, slot.resolution, at_bound) != Ran::slow) return true;
  poll(engine.polls);
  run_resolved(context, engine, slot.resolution);
  return true;
}

void run_tokens(Context& context, const TokenList& list) {
  Engine& engine = engine_of(context);
  enter(engine);
  Resolution* const resolutions = notes_of(engine, list);
  ListRun run(engine, resolutions);
  if (resolutions == nullptr) {
    run_plainly(context, list);
  } else {
    run_list(context, engine, list, resolutions, list.size(), nesting_bound_reached());
  }
  run.finish();
}

namespace {

void repeat_entered(Context& context, Engine& engine, const TokenList& body,
                    Resolution* body_resolutions, const TokenList& condition,
                    Resolution* condition_resolutions, double stop) {
  if (body_resolutions == nullptr || condition_resolutions == nullptr) {
    for (;;) {
      poll(engine.polls);
      run_plainly(context, body);
      run_plainly(context, condition);
      if (context.pop() == stop) return;
    }
  }
  const std::size_t body_size = body.size();
  const std::size_t condition_size = condition.size();
  const bool at_bound = nesting_bound_reached();
  bool fusing = !at_bound;  // Natively while whole passes can run so (loops.hpp).
  for (;;) {
    if (fusing) {
      const Fused fused = run_fused_repeat(context, engine, body, condition, stop);
      if (fused == Fused::finished) return;
      fusing = fused != Fused::never;
    }
    poll(engine.polls);
    run_list(context, engine, body, body_resolutions, body_size, at_bound);
    run_list(context, engine, condition, condition_resolutions, condition_size, at_bound);
    if (context.pop() == stop) return;
  }
}

void times_entered(Context& context, Engine& engine, const TokenList& body, Resolution* resolutions,
                   std::int32_t count) {
  const std::size_t size = body.size();
  const bool at_bound = nesting_bound_reached();
  // Built-ins never erase a variable, so the counter's node stays for as long as the
  // generation does; a handler without a role may have erased "i".
  double* counter = nullptr;
  std::uint64_t counter_generation = 0;
  bool fusing = resolutions != nullptr && !at_bound;  // As run_repeat's.
  for (std::int32_t pass = 0; pass < count; ++pass) {
    if (fusing) {
      const Fused fused = run_fused_times(context, engine, body, pass, count);
      if (fused == Fused::finished) return;
      fusing = fused != Fused::never;
    }
    poll(engine.polls);
    if (counter_generation != engine.generation) [[unlikely]] {
      counter = &context.variables["i"];
      counter_generation = engine.generation;
    }
    *counter = static_cast<double>(pass);
    if (resolutions == nullptr) [[unlikely]] {
      run_plainly(context, body);
      continue;
    }
    run_list(context, engine, body, resolutions, size, at_bound);
  }
}

}  // namespace

void run_repeat(Context& context, const TokenList& body, const TokenList& condition, double stop) {
  Engine& engine = engine_of(context);
  enter(engine);
  Resolution* const body_resolutions = notes_of(engine, body);
  Resolution* const condition_resolutions = notes_of(engine, condition);
  ListRun run(engine, body_resolutions, condition_resolutions);
  repeat_entered(context, engine, body, body_resolutions, condition, condition_resolutions, stop);
  run.finish();
}

void run_times(Context& context, const TokenList& body, std::int32_t count) {
  Engine& engine = engine_of(context);
  enter(engine);
  Resolution* const resolutions = notes_of(engine, body);
  ListRun run(engine, resolutions);
  times_entered(context, engine, body, resolutions, count);
  run.finish();
}

}  // namespace forth
