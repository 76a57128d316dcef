// Running stored lists: the call loop (run_calls), which takes a list's calls of user
// words and blocks on the engine's frames and gives each kind of note its own code, and
// run_list_slowly, which hands a list over to it from the lean loop (run_list, in
// run_fast.hpp). Built-ins run by their function are here as well, since the call loop
// builds them into its code. The slow path, typed tokens and the entries from outside
// have files of their own, so that this one holds the loop and what it inlines.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "definitions.hpp"
#include "engine.hpp"
#include "loop_code.hpp"
#include "loops.hpp"
#include "nesting.hpp"
#include "notes.hpp"
#include "operations.hpp"
#include "run_fast.hpp"
#include "run_shared.hpp"
#include "words.hpp"

namespace forth {

[[gnu::noinline]] void push_growing(std::vector<double>& stack, double value) {
  stack.push_back(value);
}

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

// The first token of a superinstruction, alone.
[[gnu::noinline]] Ran run_first_alone(Context& context, Engine& engine,
                                      const Resolution& resolution, bool at_bound) {
  return run_alone(context, engine, resolution, resolution.single, at_bound);
}

namespace {

// Whether a resolution is a call that a list's run may take on itself.
bool makes_call(const Resolution& resolution) {
  return resolution.kind == Kind::user_word || resolution.block_call != BlockCall::none;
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
  if (callee.notes != nullptr) {
    prepare_word_code(engine.owner, engine, *static_cast<const WordEntry*>(resolution.entry),
                      word->tokens, callee.notes);
  }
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

// The call loop's polls: a copy of the countdown that stays in a register while the
// notes' own code runs, since the engine's, in memory, made every token wait on the
// last one's store. It is the engine's again (hand_over) before any other code runs and
// read back after (take_back); `live` says which of the two holds, for the way out on
// an error.
struct HeldPolls {
  Engine& engine;
  long countdown;
  bool live = true;
};

[[gnu::always_inline]] inline void hand_over(HeldPolls& polls) {
  polls.engine.polls.countdown = polls.countdown;
  polls.live = false;
}
[[gnu::always_inline]] inline void take_back(HeldPolls& polls) {
  polls.countdown = polls.engine.polls.countdown;
  polls.live = true;
}
[[gnu::always_inline]] inline void poll_on(HeldPolls& polls) {
  if (--polls.countdown < 0) [[unlikely]] {
    hand_over(polls);
    poll_slowly(polls.engine.polls);
    take_back(polls);
  }
}
[[gnu::always_inline]] inline bool take_polls(HeldPolls& polls, long count) {
  if (polls.countdown < count) return false;
  polls.countdown -= count;
  return true;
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
  // The same for code that may write block, whose origin (Context::block) the top frame
  // may be running: pinned first, the list handed over is the frame's own copy, which
  // stays what it is however block changes.
  const auto running_held = [&]() -> const TokenList& {
    if (top != base && top - 1 >= engine.pinned) settle_but_collected(engine);
    return running();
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
  HeldPolls polls{engine, engine.polls.countdown};
  const auto sync = [&] {
    engine.frame_count = top;
    nesting_depth = depth + static_cast<int>(top);
    hand_over(polls);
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
    poll_on(polls);
    if (word) {
      // No flag; a word that calls itself runs its code, frames and all, when it can.
      const LoopCode* const code = word_code_of(callee.notes);
      if (code != nullptr && code->fused && code->generation == engine.generation &&
          code->definitions == engine.definitions) {
        sync();
        const bool ran = run_word_code(context, engine, *code);
        take_back(polls);
        if (ran) {
          note = &call + 1;
          return true;
        }
      }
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
  // clang-format off
  static const void* const code_of[] = {
      &&plain,             // unresolved
      &&plain,             // alias
      &&user_word,         // user_word
      &&plain,             // handler
      &&builtin,           // builtin
      &&plain,             // sigil
      &&number,            // number
      &&fetch,             // fetch
      &&store,             // store
      &&add_to,            // add_to
      &&subtract_from,     // subtract_from
      &&form,              // form
      &&plain,             // definition
      &&alias_definition,  // alias_definition
#define TOLVA_LABEL(prefix, name, function, word, sort) &&prefix##name,
#define TOLVA_STACK_LABEL(prefix, name, word) &&prefix##name,
#define TOLVA_UNARY_LABEL(prefix, name, function, word) &&prefix##name,
      TOLVA_FOR_BINARIES(apply_, TOLVA_LABEL)
      TOLVA_FOR_UNARIES(apply_, TOLVA_UNARY_LABEL)
      TOLVA_FOR_STACK_OPS(apply_, TOLVA_STACK_LABEL)
      TOLVA_FOR_BINARIES(number_, TOLVA_LABEL)
      TOLVA_FOR_BINARIES(dup_number_, TOLVA_LABEL)
      TOLVA_FOR_BINARIES(fetch_number_, TOLVA_LABEL)
#undef TOLVA_UNARY_LABEL
#undef TOLVA_STACK_LABEL
#undef TOLVA_LABEL
      &&other,             // number_add_to
      &&other,             // number_subtract_from
      &&decrement_dup,     // decrement_dup
      &&swap_decrement,    // swap_decrement
      &&other,             // dup_multiply
      &&slow,              // end_of_list
  };
  // clang-format on
  static_assert(std::size(code_of) == static_cast<std::size_t>(Kind::end_of_list) + 1,
                "one code for each kind of note");

#define TOLVA_NEXT                                       \
  do {                                                   \
    if (note->generation != generation) [[unlikely]]     \
      goto slow;                                         \
    goto* code_of[static_cast<std::size_t>(note->kind)]; \
  } while (false)

// A number or a variable sigil: values only, run as run_alone runs its kind.
#define TOLVA_ALONE(name)                                      \
  name:                                                        \
  assert(note->kind == Kind::name);                            \
  run_alone(context, engine, polls, *note, Kind::name, false); \
  ++note;                                                      \
  TOLVA_NEXT;

// A built-in applied in place, as run_alone runs it: else its function runs and reports.
#define TOLVA_APPLY(name)                      \
  name:                                        \
  assert(note->kind == Kind::name);            \
  poll_on(polls);                              \
  if (!apply_in_place(Kind::name, stack)) {    \
    sync();                                    \
    run_builtin_apart(context, engine, *note); \
    take_back(polls);                          \
  }                                            \
  ++note;                                      \
  TOLVA_NEXT;

// A superinstruction: all its tokens at once, or its first token alone.
#define TOLVA_FUSED(name, run, Operation)                                                  \
  name : {                                                                                 \
    assert(note->kind == Kind::name);                                                      \
    std::size_t skip = 0;                                                                  \
    if (!run(polls, stack, *note, false, operations::Operation{}, skip)) goto first_alone; \
    note += skip + 1;                                                                      \
    TOLVA_NEXT;                                                                            \
  }

  // An error in the notes' own code leaves the countdown as they took it.
  try {
    TOLVA_NEXT;

    TOLVA_ALONE(number)
    TOLVA_ALONE(fetch)
    TOLVA_ALONE(store)
    TOLVA_ALONE(add_to)
    TOLVA_ALONE(subtract_from)

#define TOLVA_APPLY_LABEL(unused, name, function, word, sort) TOLVA_APPLY(apply_##name)
    TOLVA_FOR_BINARIES(, TOLVA_APPLY_LABEL)
#undef TOLVA_APPLY_LABEL
#define TOLVA_UNARY_APPLY(unused, name, function, word) TOLVA_APPLY(apply_##name)
    TOLVA_FOR_UNARIES(, TOLVA_UNARY_APPLY)
#undef TOLVA_UNARY_APPLY
#define TOLVA_STACK_APPLY(unused, name, word) TOLVA_APPLY(apply_##name)
    TOLVA_FOR_STACK_OPS(, TOLVA_STACK_APPLY)
#undef TOLVA_STACK_APPLY
#define TOLVA_FUSED_LABEL(prefix, name, function, word, sort) \
  TOLVA_FUSED(prefix##name, prefix##operation, function)
    TOLVA_FOR_BINARIES(number_, TOLVA_FUSED_LABEL)
    TOLVA_FOR_BINARIES(dup_number_, TOLVA_FUSED_LABEL)
    TOLVA_FOR_BINARIES(fetch_number_, TOLVA_FUSED_LABEL)
#undef TOLVA_FUSED_LABEL

  decrement_dup:
    assert(note->kind == Kind::decrement_dup);
    if (!decrement_dup(polls, stack, false)) goto first_alone;
    note += 2;
    TOLVA_NEXT;

  swap_decrement:
    assert(note->kind == Kind::swap_decrement);
    if (!swap_decrement(polls, stack, false)) goto first_alone;
    note += 2;
    TOLVA_NEXT;

  first_alone:
    // A superinstruction that cannot run whole: its first token, as it would run alone.
    sync();
    if (run_first_alone(context, engine, *note, false) == Ran::any) look_again();
    take_back(polls);
    ++note;
    TOLVA_NEXT;

  other : {
    // The kinds run_fast runs as well as its own code would.
    std::size_t skip = 0;
    sync();
    if (run_fast_apart(context, engine, *note, skip) == Ran::any) look_again();
    take_back(polls);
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
    poll_on(polls);
    sync();
    if (run_builtin_apart(context, engine, *note) == Ran::any) look_again();
    take_back(polls);
    ++note;
    TOLVA_NEXT;

  form : {
    // It changes neither the generation nor whether a form is open, and mostly makes the
    // block that the call after it runs, which is taken at once.
    assert(note->kind == Kind::form);
    const Resolution::Aside& aside = *note->aside;
    // Run again with nothing else run since (a block in a recursive word), it finds
    // collected and block as it left them, and costs its polls.
    if (engine.form_memo == aside.stamp && take_polls(polls, static_cast<long>(aside.form_tokens)))
        [[likely]] {
      note += aside.form_tokens;
    } else if (!aside.makes_text &&
               // The base list, or a frame above it not yet pinned whose call note is a
               // user word's, holds its list until block is made real (block_pending).
               (top == base || (top - 1 >= engine.pinned &&
                                (engine.frames[top - 1].back - 1)->kind == Kind::user_word)) &&
               take_polls(polls, static_cast<long>(aside.form_tokens))) {
      // As run_form would, here: its polls pass without looking, and no code below runs
      // at the bound.
      leave_block_pending(engine, *note->aside, running_notes());
      note += aside.form_tokens;
    } else {
      // A text form, or one whose block must be written, or one whose polls do not all
      // pass (run_form then evaluates its tokens in turn).
      sync();
      Resolution* const notes = running_notes();
      note = notes + run_form(context, engine, running_held(), notes, *note, false) + 1;
      look_again();
      take_back(polls);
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
    take_back(polls);
    ++note;
    TOLVA_NEXT;

  plain:
    // Every kind that may run arbitrary code, and a call through its handler.
    {
      sync();
      Resolution* const notes = running_notes();
      note = notes + run_token_slowly(context, engine, running_held(), notes, at()) + 1;
    }
    look_again();
    take_back(polls);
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
  } catch (...) {
    // An error leaves the countdown as the notes took it, and notes where each frame was:
    // a landing pad alone, so the loop's own code is as without it.
    if (polls.live) engine.polls.countdown = polls.countdown;
    trace_frames(engine, given, given_notes, base, top, note);
    throw;
  }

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

}  // namespace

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

}  // namespace forth
