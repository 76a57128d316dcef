// What the files that run stored lists (run.cpp, run_slow.cpp, typed.cpp and entries.cpp)
// share: the answer a note's run gives, the small helpers each of them inlines, and the
// functions one of them calls in another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "context.hpp"
#include "engine.hpp"
#include "notes.hpp"
#include "words.hpp"

namespace forth {

using Kind = Resolution::Kind;
using BlockCall = Resolution::BlockCall;
using WordEntry = std::pair<const std::string, WordHandler>;
using VariableEntry = std::pair<const std::string, double>;

// The variable a variable sigil resolved to; its node is the map's, and writable.
inline double& variable_of(const Resolution& resolution) {
  return const_cast<VariableEntry*>(static_cast<const VariableEntry*>(resolution.entry))->second;
}

// What running a resolution left to its caller.
enum class Ran {
  pure,      // Nothing but values can have changed: no dictionary, no form opened.
  compared,  // Likewise, and a comparison left a flag, which a form and its call may take.
  any,       // A handler ran that may have started a generation or opened a form.
  slow       // Nothing ran: the kind takes the slow path.
};

// Pushes a value as push_back does, with the growing path out of line (in run.cpp): in
// the long loops the compiler otherwise calls push_back out of line for every value.
void push_growing(std::vector<double>& stack, double value);

[[gnu::always_inline]] inline void push_value(std::vector<double>& stack, double value) {
  if (stack.size() == stack.capacity()) [[unlikely]] {
    push_growing(stack, value);
    return;
  }
  stack.push_back(value);
}

// What the list loops compare a note's generation with while a form is open: no note
// holds it, since generations count up from 1 one at a time.
constexpr std::uint64_t form_open = ~std::uint64_t{0};

inline std::uint64_t current_or_open(const Context& context, const Engine& engine) {
  return context.terminator.empty() ? engine.generation : form_open;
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

// Makes block what the rules say it holds (Engine::block_pending), once nothing that may
// be running the list it holds now can be dropped by that: every frame pinned, or none.
inline void make_block_real(Engine& engine) noexcept {
  if (engine.block_pending == nullptr) return;
  engine.owner.block = *engine.block_pending;
  // The same list: a call of the block finds it there from now on.
  if (engine.form_memo_list == engine.block_pending) engine.form_memo_list = &engine.owner.block;
  engine.block_pending = nullptr;
  engine.block_pending_notes = nullptr;
}

// Out of line, in run.cpp beside the call loop, which inlines the first into its code
// for a built-in.
Ran run_builtin(Context& context, Engine& engine, const Resolution& resolution);
Ran run_first_alone(Context& context, Engine& engine, const Resolution& resolution, bool at_bound);
std::size_t run_list_slowly(Context& context, Engine& engine, const TokenList& list,
                            Resolution* resolutions, std::size_t index);

// The slow path, in run_slow.cpp.
void run_resolved(Context& context, Engine& engine, const Resolution& resolution);
std::size_t run_form(Context& context, Engine& engine, const TokenList& list,
                     const Resolution* notes, const Resolution& resolution, bool lasting);
void renote(Context& context, Engine& engine, const TokenList& list, Resolution* notes,
            std::size_t index);
std::size_t run_token_slowly(Context& context, Engine& engine, const TokenList& list,
                             Resolution* resolutions, std::size_t index);
}  // namespace forth
