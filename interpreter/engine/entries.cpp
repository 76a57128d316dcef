// The entries from outside into stored lists: run_tokens, and the loops of "times" and
// "repeat", which try the compiled loops first and else run their lists' notes pass
// after pass; with ListRun, which they hold for the way out. They are apart from the
// call loop because they run once per handler's call, not per token; the list loop
// they run is built into each of them from run_fast.hpp.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine.hpp"
#include "loops.hpp"
#include "nesting.hpp"
#include "notes.hpp"
#include "run_fast.hpp"
#include "run_shared.hpp"

namespace forth {
namespace {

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
  std::size_t index = 0;
  try {
    for (; index < list.size(); ++index) evaluate(context, list[index], true);
  } catch (...) {
    trace_list(engine_of(context), list, index);
    throw;
  }
}

// The list loop of run_tokens, out of line: a handler that runs lists recursing through
// the plain rules (another Context's lists) keeps its native frames small.
[[gnu::noinline]] void tokens_entered(Context& context, Engine& engine, const TokenList& list,
                                      Resolution* resolutions) {
  run_list(context, engine, list, resolutions, list.size(), nesting_bound_reached());
}

// The pass loops of run_repeat and run_times, out of line so that their registers are
// the loop's alone, not shared with the ListRun around them.
[[gnu::noinline]] void repeat_entered(Context& context, Engine& engine, const TokenList& body,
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

[[gnu::noinline]] void times_entered(Context& context, Engine& engine, const TokenList& body,
                                     Resolution* resolutions, std::int32_t count) {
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

void run_tokens(Context& context, const TokenList& list) {
  Engine& engine = engine_of(context);
  enter(engine);
  Resolution* const resolutions = notes_of(engine, list);
  ListRun run(engine, resolutions);
  if (resolutions == nullptr) {
    run_plainly(context, list);
  } else {
    tokens_entered(context, engine, list, resolutions);
  }
  run.finish();
}

void run_repeat(Context& context, const TokenList& body, const TokenList& condition, double stop) {
  Engine& engine = engine_of(context);
  enter(engine);
  Resolution* const body_resolutions = notes_of(engine, body);
  Resolution* const condition_resolutions = notes_of(engine, condition);
  ListRun run(engine, body_resolutions, condition_resolutions);
  try {
    repeat_entered(context, engine, body, body_resolutions, condition, condition_resolutions, stop);
  } catch (...) {
    // Not noted by a list's run: the compiled loop ran the pass, or the final pop failed.
    trace_list(engine, body, std::string::npos, &condition);
    throw;
  }
  run.finish();
}

void run_times(Context& context, const TokenList& body, std::int32_t count) {
  Engine& engine = engine_of(context);
  enter(engine);
  Resolution* const resolutions = notes_of(engine, body);
  ListRun run(engine, resolutions);
  try {
    times_entered(context, engine, body, resolutions, count);
  } catch (...) {
    trace_list(engine, body, std::string::npos);  // When the compiled loop ran the pass.
    throw;
  }
  run.finish();
}

}  // namespace forth
