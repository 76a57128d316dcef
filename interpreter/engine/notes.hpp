// What the evaluator remembers of a token: its resolution, per token of a stored list
// and per short typed token (TypedSlot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "context.hpp"
#include "engine.hpp"
#include "words.hpp"

namespace forth {

// What a token resolved to when it last ran, so that running it again skips the
// dictionary lookups and the number conversion. It holds as engine.hpp says; it never
// changes what a token does.
struct Resolution {
  // The lists made from the operations' list are left as they stand.
  // clang-format off
  enum class Kind : unsigned char {
    unresolved,  // Take the plain rules: errors, variables not yet made, open forms.
    alias,
    user_word,
    handler,  // A word whose handler has no role: it may do anything.
    builtin,  // A built-in word with a role, called through its function.
    sigil,
    number,
    fetch,
    store,
    add_to,
    subtract_from,
    form,              // An opening word whose form closes within the same list.
    definition,        // A colon definition that closes within the same list.
    alias_definition,  // The "@" sigil naming an alias that exists.
    // Built-in words applied to the stack itself while it is deep enough.
#define TOLVA_KIND(prefix, name, function, word, sort) prefix##name,
    TOLVA_FOR_BINARIES(apply_, TOLVA_KIND)
#define TOLVA_UNARY_KIND(prefix, name, function, word) prefix##name,
    TOLVA_FOR_UNARIES(apply_, TOLVA_UNARY_KIND)
#undef TOLVA_UNARY_KIND
#define TOLVA_STACK_KIND(prefix, name, word) prefix##name,
    TOLVA_FOR_STACK_OPS(apply_, TOLVA_STACK_KIND)
#undef TOLVA_STACK_KIND
    // Tokens run as one (superinstructions): the first token's note takes the kind, its
    // own kind kept in `single`, and the tokens after it keep notes of their own. Each
    // runs as its tokens would in turn while the stack is deep enough and no poll or
    // bound is due; else the first token runs alone. Of an operation, one family for each
    // first token (N op, dup N op, $x N op), each in the order of the operations' list:
    TOLVA_FOR_BINARIES(number_, TOLVA_KIND)
    TOLVA_FOR_BINARIES(dup_number_, TOLVA_KIND)
    TOLVA_FOR_BINARIES(fetch_number_, TOLVA_KIND)
#undef TOLVA_KIND
    number_add_to,         // N +x
    number_subtract_from,  // N -x
    decrement_dup,         // 1- dup
    swap_decrement,        // swap 1-
    dup_multiply,          // dup *
    // The note after a list's last token, which a run of the list reaches when the list
    // has run out: it is never resolved, and its generation never current.
    end_of_list
  };
  // clang-format on
  // The built-ins of kind builtin that do nothing but run the block, which a list's run
  // takes on itself as a call.
  enum class BlockCall : unsigned char { none, execute, if_true, if_false };
  // The few tokens that need more (a sigil's operand, a form's gathered tokens) keep it
  // aside, so that the note of every other token stays small.
  struct Aside {
    std::string rest;  // A sigil's operand.
    // A form: where its closing token stands in the list, and what the closing word
    // makes of the gathered tokens (a block, or a text).
    std::size_t form_end = 0;
    bool makes_text = false;
    std::uint32_t form_tokens = 0;  // From the opening token to the closing one.
    TokenList gathered;
    std::string joined;
    // Given afresh each time the form is noted, never twice by one engine: while
    // Engine::form_memo holds it, collected and block (or text) hold what this form
    // makes of them.
    std::uint64_t stamp = 0;
    // The notes of gathered, once a call of the block has asked for them.
    Resolution* gathered_notes = nullptr;
  };
  std::uint64_t generation = 0;  // Never current before the first resolution.
  // The dictionary node (a variable's for the variable kinds; for a variable sigil left
  // unresolved because its variable does not exist yet, the sigil's).
  const void* entry = nullptr;
  union {
    double number = 0;
    PlainWord function;       // A built-in word's.
    const TokenList* callee;  // A user word's body, while `definitions` is current.
  };
  std::unique_ptr<Aside> aside;        // Kinds sigil and form only.
  Resolution* callee_notes = nullptr;  // The notes of callee; nullptr when not known.
  Kind kind = Kind::unresolved;
  Role role = Role::any;  // A built-in's or a sigil's.
  BlockCall block_call = BlockCall::none;
  Kind single = Kind::unresolved;  // The kind of this token alone.
  // Engine::definitions when callee was noted: a definition since may have replaced the
  // user word and freed the body.
  std::uint32_t definitions = 0;
};

static_assert(sizeof(Resolution) <= 48, "a note per stored token stays small");

// A short token's bytes, zero-padded, with its length.
struct Spelling {
  std::uint64_t bytes[2] = {0, 0};
  std::size_t length = 0;

  bool operator==(const Spelling&) const = default;
};

// Typed text (lines, files) has no list to keep resolutions in, so short tokens share a
// small direct-mapped table keyed by their spelling: a token's resolution depends on
// nothing but its spelling and the dictionaries.
constexpr std::size_t typed_slot_count = 1024;
constexpr std::size_t max_typed_token = 15;

struct TypedSlot {
  Spelling spelling;
  Resolution resolution;
};

// Resolves token by the rules of evaluation with no form open and aliases expanded, in
// engine's current generation. Leaves it unresolved where running it must take the
// plain rules: errors, and the variable sigils before their variable exists.
void resolve(const Context& context, Engine& engine, const std::string& token,
             Resolution& resolution);
// Gives the note at index of a list the kind of a superinstruction when it and the
// tokens after it make one, resolving those in the same generation if they are not.
void fuse(const Context& context, Engine& engine, const TokenList& list, Resolution* notes,
          std::size_t index);
// Turns the resolution of a built-in opening word at index of list into a form when its
// closing token follows within the list and the closing word is the built-in one.
void resolve_form(const Context& context, Engine& engine, const TokenList& list, std::size_t index,
                  Resolution& resolution);

}  // namespace forth
