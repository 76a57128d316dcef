// The slow path of stored lists: a note run by the plain rules (run_resolved,
// run_token_slowly), a token resolved again (renote), a form run in one step (run_form),
// and making what the forms and frames left pending real (settle, show_forms). It is
// apart from the call loop because the loops reach all of it through calls out of line,
// never in their own code.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "definitions.hpp"
#include "engine.hpp"
#include "nesting.hpp"
#include "notes.hpp"
#include "run_fast.hpp"
#include "run_shared.hpp"
#include "words.hpp"

namespace forth {
namespace {

using AliasEntry = std::pair<const std::string, std::string>;
using SigilEntry = std::pair<const char, SigilHandler>;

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

// run_fast for a token's first run, out of line so that run_token_slowly's frame, which
// nested evaluation passes through, stays small.
[[gnu::noinline]] void run_fast_first(Context& context, Engine& engine,
                                      const Resolution& resolution) {
  run_fast(context, engine, resolution, nesting_bound_reached());
}

}  // namespace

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

}  // namespace forth
