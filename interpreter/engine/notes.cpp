// Making notes: whether a list or a typed token gets them at all, and resolving a token
// against the dictionaries as they stand.
#include "notes.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "loops.hpp"
#include "numbers.hpp"
#include "words.hpp"

#ifndef TOLVA_RESOLUTION_CACHE
#define TOLVA_RESOLUTION_CACHE 1
#endif

namespace forth {
namespace {

// Whether evaluation keeps notes at all; without them every token takes the plain
// rules, which the differential test compares against.
constexpr bool keep_notes = TOLVA_RESOLUTION_CACHE;

using Kind = Resolution::Kind;
using WordEntry = std::pair<const std::string, WordHandler>;

Kind kind_of_builtin(Role role) {
  switch (role) {
#define TOLVA_APPLY_KIND(unused, name, function, word, sort) \
  case Role::name:                                           \
    return Kind::apply_##name;
    TOLVA_FOR_BINARIES(, TOLVA_APPLY_KIND)
#undef TOLVA_APPLY_KIND
#define TOLVA_UNARY_KIND(unused, name, function, word) \
  case Role::name:                                     \
    return Kind::apply_##name;
    TOLVA_FOR_UNARIES(, TOLVA_UNARY_KIND)
#undef TOLVA_UNARY_KIND
#define TOLVA_STACK_KIND(unused, name, word) \
  case Role::name:                           \
    return Kind::apply_##name;
    TOLVA_FOR_STACK_OPS(, TOLVA_STACK_KIND)
#undef TOLVA_STACK_KIND
    case Role::any:
      return Kind::handler;
    default:
      return Kind::builtin;
  }
}

using BlockCall = Resolution::BlockCall;

// The built-ins whose whole work is running the block, which a list's run takes on
// itself; BlockCall::none for the others.
BlockCall block_call_of(PlainWord function) {
  if (function == word_execute) return BlockCall::execute;
  if (function == word_if_true) return BlockCall::if_true;
  if (function == word_if_false) return BlockCall::if_false;
  return BlockCall::none;
}

Kind kind_of_variable_sigil(Role role) {
  switch (role) {
    case Role::fetch:
      return Kind::fetch;
    case Role::store:
      return Kind::store;
    case Role::add_to:
      return Kind::add_to;
    case Role::subtract_from:
      return Kind::subtract_from;
    default:
      return Kind::sigil;
  }
}

}  // namespace

Engine::Engine(std::uint64_t given, Context& owning) : number(given), owner(owning) {}

Engine::~Engine() = default;

namespace {

template <typename Function, std::size_t size>
const Engine::RoleMemo<Function>& remembered(Engine::RoleMemo<Function> (&memo)[size],
                                             Function function) {
  static_assert((size & (size - 1)) == 0, "a power of two");
  // A multiplicative hash: the functions' addresses lie close together, and their low
  // bits alone made two hot built-ins share a slot, and look their roles up every time.
  const std::uint64_t mixed =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(function)) * 0x9E3779B97F4A7C15u;
  auto& entry = memo[(mixed >> 40) & (size - 1)];
  if (entry.function != function) {
    entry.function = function;
    entry.role = role_of(function);
    entry.effect = effect_of(function);
  }
  return entry;
}

}  // namespace

Role role_in(Engine& engine, PlainWord function) {
  return remembered(engine.word_roles, function).role;
}

Role role_in(Engine& engine, PlainSigil function) {
  return remembered(engine.sigil_roles, function).role;
}

StackEffect effect_in(Engine& engine, PlainWord function) {
  return remembered(engine.word_roles, function).effect;
}

Resolution* ListNotes::notes() noexcept {
  return std::launder(reinterpret_cast<Resolution*>(this + 1));
}

Resolution* notes_of(Engine& engine, const TokenList& list) {
  std::atomic<ListNotes*>* const home = notes_home(list);
  if (!keep_notes || home == nullptr) return nullptr;
  ListNotes* held = home->load(std::memory_order_acquire);
  if (held == nullptr) {
    // Unclaimed: the first Context to run the list claims it; any other runs it plainly.
    const std::size_t count = list.size() + 1;
    void* const memory = ::operator new(sizeof(ListNotes) + count * sizeof(Resolution));
    auto* const made = new (memory) ListNotes{engine.number, nullptr, count};
    std::uninitialized_default_construct_n(made->notes(), count);
    made->notes()[count - 1].kind = Kind::end_of_list;
    if (home->compare_exchange_strong(held, made, std::memory_order_acq_rel)) return made->notes();
    free_notes(made);  // Another Context's thread claimed it first: held is its.
  }
  return held->owner == engine.number ? held->notes() : nullptr;
}

TypedSlot* typed_slots_of(Engine& engine) {
  if (!keep_notes) return nullptr;
  if (!engine.typed_slots) engine.typed_slots = std::make_unique<TypedSlot[]>(typed_slot_count);
  return engine.typed_slots.get();
}

void free_notes(ListNotes* notes) noexcept {
  if (notes == nullptr) return;
  free_loop_code(notes->loop_code);
  free_loop_code(notes->word_code);
  std::destroy_n(notes->notes(), notes->count);
  notes->~ListNotes();
  ::operator delete(notes);
}

void resolve(const Context& context, Engine& engine, const std::string& token,
             Resolution& resolution) {
  resolution.kind = Kind::unresolved;
  resolution.single = Kind::unresolved;
  resolution.role = Role::any;
  resolution.block_call = BlockCall::none;
  resolution.generation = engine.generation;
  resolution.entry = nullptr;
  resolution.number = 0;
  resolution.callee_notes = nullptr;
  // An aside is kept for the next resolution of the same token, which mostly needs one
  // again; what it holds goes now.
  if (Resolution::Aside* const aside = resolution.aside.get()) {
    aside->rest.clear();
    aside->form_end = 0;
    aside->form_tokens = 0;
    aside->makes_text = false;
    if (!aside->gathered.empty()) aside->gathered = TokenList();
    aside->joined.clear();
    aside->stamp = 0;
    aside->gathered_notes = nullptr;
  }
  if (const auto alias = context.aliases.find(token); alias != context.aliases.end()) {
    resolution.kind = Kind::alias;
    resolution.entry = &*alias;
    return;
  }
  if (const auto word = context.words.find(token); word != context.words.end()) {
    resolution.entry = &*word;
    resolution.kind = Kind::handler;
    // Built-ins first: asking a handler for the type it does not hold costs more.
    if (const auto* function = word->second.target<PlainWord>()) {
      resolution.role = role_in(engine, *function);
      resolution.kind = kind_of_builtin(resolution.role);
      resolution.function = *function;
      if (resolution.kind == Kind::builtin) resolution.block_call = block_call_of(*function);
    } else if (word->second.target<UserWord>() != nullptr) {
      resolution.kind = Kind::user_word;
    }
    return;
  }
  if (!token.empty()) {
    if (const auto sigil = context.sigils.find(token.front()); sigil != context.sigils.end()) {
      if (const auto* function = sigil->second.target<PlainSigil>()) {
        resolution.role = role_in(engine, *function);
      }
      const Kind kind = kind_of_variable_sigil(resolution.role);
      if (kind != Kind::sigil) {
        // A variable sigil goes straight to its variable's node, and takes the plain
        // rules while the variable does not exist, since it creates or demands it; the
        // sigil's node marks the note as one to resolve again once it has run.
        const auto variable = context.variables.find(token.substr(1));
        if (variable == context.variables.end()) {
          resolution.role = Role::any;
          resolution.entry = &*sigil;
          return;
        }
        resolution.kind = kind;
        resolution.entry = &*variable;
        return;
      }
      if (!resolution.aside) resolution.aside = std::make_unique<Resolution::Aside>();
      resolution.aside->rest.assign(token, 1);
      resolution.kind = Kind::sigil;
      resolution.entry = &*sigil;
      return;
    }
  }
  double value = 0;
  if (read_literal(token.c_str(), value) == LiteralResult::number) {
    resolution.kind = Kind::number;
    resolution.number = value;
  }
}

namespace {

// The superinstruction of a token that comes before one applied in place, by the
// kind of the first (number, dup, fetch: the family's first member given) and the op:
// each family lists the operations in the order of apply_'s.
Kind with_operation(Kind family, Kind operation) {
  const int offset = static_cast<int>(operation) - static_cast<int>(Kind::apply_add);
  constexpr int operations = 0
#define TOLVA_COUNT(unused, name, function, word, sort) +1
      TOLVA_FOR_BINARIES(, TOLVA_COUNT);
#undef TOLVA_COUNT
  if (offset < 0 || offset >= operations) return Kind::unresolved;
  return static_cast<Kind>(static_cast<int>(family) + offset);
}

// A note's kind when it runs alone.
Kind alone(const Resolution& note) {
  return note.single != Kind::unresolved ? note.single : note.kind;
}

void make_fused(Resolution& first, Kind fused) {
  if (fused == Kind::unresolved) return;
  first.single = alone(first);
  first.kind = fused;
}

}  // namespace

void fuse(const Context&, Engine& engine, const TokenList&, Resolution* notes, std::size_t index) {
  // Looks back from a token just resolved: tokens are mostly resolved in order, so the
  // ones before it are already noted in this generation when they ran before it.
  if (index == 0) return;
  const Resolution& last = notes[index];
  Resolution& before = notes[index - 1];
  if (before.generation != engine.generation) return;
  const Kind previous = alone(before);
  const Kind kind = last.kind;
  if (previous == Kind::number) {
    if (kind == Kind::add_to) {
      make_fused(before, Kind::number_add_to);
    } else if (kind == Kind::subtract_from) {
      make_fused(before, Kind::number_subtract_from);
    } else {
      make_fused(before, with_operation(Kind::number_add, kind));
    }
    if (index >= 2) {
      Resolution& first = notes[index - 2];
      if (first.generation != engine.generation) return;
      if (alone(first) == Kind::apply_dup) {
        make_fused(first, with_operation(Kind::dup_number_add, kind));
      } else if (alone(first) == Kind::fetch) {
        make_fused(first, with_operation(Kind::fetch_number_add, kind));
      }
    }
    return;
  }
  if (previous == Kind::apply_decrement && kind == Kind::apply_dup) {
    make_fused(before, Kind::decrement_dup);
  } else if (previous == Kind::apply_swap && kind == Kind::apply_decrement) {
    make_fused(before, Kind::swap_decrement);
  } else if (previous == Kind::apply_dup && kind == Kind::apply_multiply) {
    make_fused(before, Kind::dup_multiply);
  }
}

void resolve_form(const Context& context, Engine& engine, const TokenList& list, std::size_t index,
                  Resolution& resolution) {
  const char* const closing = closing_token_of(resolution.function);
  if (closing == nullptr) return;
  std::size_t end = index + 1;
  while (end < list.size() && list[end] != closing) ++end;
  // A form too long for its count of tokens takes the plain rules.
  if (end == list.size() || end - index >= std::numeric_limits<std::uint32_t>::max()) return;
  const auto closer = context.words.find(closing);
  if (closer == context.words.end()) return;
  const auto* function = closer->second.target<PlainWord>();
  const Role role = function != nullptr ? role_of(*function) : Role::any;
  if (role != Role::makes_block && role != Role::makes_text) return;
  if (!resolution.aside) resolution.aside = std::make_unique<Resolution::Aside>();
  Resolution::Aside& aside = *resolution.aside;
  aside.makes_text = role == Role::makes_text;
  if (aside.makes_text) {
    aside.joined = join_tokens(list.begin() + index + 1, list.begin() + end);
  } else {
    aside.gathered =
        TokenList(std::vector<std::string>(list.begin() + index + 1, list.begin() + end));
  }
  aside.form_end = end;
  aside.form_tokens = static_cast<std::uint32_t>(end - index + 1);
  aside.stamp = ++engine.form_stamps;
  resolution.kind = Kind::form;
}

}  // namespace forth
