// Colon definitions inside stored lists made in one step, and what a redefinition may keep.
#include "definitions.hpp"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "nesting.hpp"
#include "numbers.hpp"
#include "words.hpp"

namespace forth {
namespace {

using Kind = Resolution::Kind;
using SigilEntry = std::pair<const char, SigilHandler>;
using WordEntry = std::pair<const std::string, WordHandler>;
using AliasEntry = std::pair<const std::string, std::string>;

// The closing token that the ":" sigil sets.
constexpr const char* definition_end = ";";

}  // namespace

std::size_t evaluate_each(Context& context, const TokenList& list, std::size_t first,
                          std::size_t last) {
  for (std::size_t at = first; at <= last; ++at) evaluate(context, list[at], true);
  return last;
}

bool noted_elsewhere(const Engine& engine, const TokenList& list) {
  const ListNotes* const notes = list_notes_of(list);
  return notes != nullptr && notes->owner != engine.number;
}

bool noted_elsewhere(Context& context, const TokenList& list) {
  return noted_elsewhere(engine_of(context), list);
}

// Out of line, since only definitions call them, and each definition builds a list.
void note_redefinition(Context& context) {
  Engine& engine = engine_of(context);
  if (++engine.definitions == 0) advance_generation(engine);
}

void note_new_meaning(Context& context) { advance_generation(engine_of(context)); }

void resolve_defining_sigil(const Context& context, const TokenList& list, std::size_t index,
                            Resolution& resolution) {
  const auto& sigil = static_cast<const SigilEntry*>(resolution.entry)->second;
  if (holds(sigil, sigil_define_alias)) {
    // A new alias starts a generation; one that exists keeps its node for as long as
    // the generation lasts.
    const auto alias = context.aliases.find(resolution.aside->rest);
    if (alias == context.aliases.end()) return;
    resolution.kind = Kind::alias_definition;
    resolution.entry = &*alias;
    return;
  }
  if (!holds(sigil, sigil_begin_definition)) return;
  std::size_t end = index + 1;
  while (end < list.size() && list[end] != definition_end) ++end;
  if (end == list.size()) return;
  // Within a generation ";" keeps its handler: replacing a built-in starts a new one.
  const auto closer = context.words.find(definition_end);
  if (closer == context.words.end() || !holds(closer->second, word_end_definition)) return;
  resolution.kind = Kind::definition;
  resolution.aside->form_end = end;
  resolution.entry = nullptr;  // The word's node, once it has been defined here.
}

namespace {

// Whether ";" would find the word that resolution last defined still holding the list it
// made (so the same tokens) and so keep it: then it would do nothing at all.
bool still_defined(const Engine& engine, const Resolution& resolution) {
  if (resolution.entry == nullptr) return false;
  const auto* word = static_cast<const WordEntry*>(resolution.entry)->second.target<UserWord>();
  // A live list's tokens are its own; two empty lists hold the same tokens.
  return word != nullptr && word->tokens.begin() == resolution.aside->gathered.begin() &&
         word->tokens.size() == resolution.aside->gathered.size() &&
         !noted_elsewhere(engine, word->tokens);
}

// Notes the word that ";" has just defined, while the generation it was resolved in
// lasts: its node then stays where it is.
void note_defined(const Context& context, const Engine& engine, Resolution& resolution) {
  if (resolution.generation != engine.generation) return;
  if (resolution.entry == nullptr) {
    const auto word = context.words.find(resolution.aside->rest);
    if (word == context.words.end()) return;
    resolution.entry = &*word;
  }
  const auto* word = static_cast<const WordEntry*>(resolution.entry)->second.target<UserWord>();
  if (word == nullptr) {
    resolution.entry = nullptr;
    return;
  }
  resolution.aside->gathered = word->tokens;
}

}  // namespace

std::size_t run_definition(Context& context, Engine& engine, const TokenList& list,
                           std::size_t index, Resolution& resolution) {
  const std::size_t end = resolution.aside->form_end;
  // The check on ";" would give the same answer as the sigil's, at the same depth.
  if (!take_form_polls(engine, end - index + 1)) [[unlikely]] {
    return evaluate_each(context, list, index, end);
  }
  // The sigil's and ";"'s own functions, with the gathering between them in one step.
  before_any_code(engine);  // It writes text and collected, and ";" may drop a list.
  sigil_begin_definition(context, resolution.aside->rest);
  context.collected.assign(list.begin() + index + 1, list.begin() + end);
  if (!still_defined(engine, resolution)) {
    word_end_definition(context);
    note_defined(context, engine, resolution);
  }
  // Cleared only after ";" returns, as evaluation clears it; on an error it stays open.
  context.terminator.clear();
  return end;
}

void run_alias_definition(Context& context, Engine& engine, const Resolution& resolution) {
  poll(engine.polls);
  check_nesting();  // The sigil's handler would run under the bound.
  before_any_code(engine);
  // The alias exists, so all that "@" does is give it a copy of text.
  const_cast<AliasEntry*>(static_cast<const AliasEntry*>(resolution.entry))->second = context.text;
}

namespace {

// Resolves an alias's replacement as evaluation with aliases not expanded would: a word,
// or a number where no word or sigil comes first; anything else takes the plain rules.
void note_alias(const Context& context, Engine& engine, const AliasEntry& alias, AliasNote& note) {
  note.alias = nullptr;  // Matches nothing should noting fail part way.
  note.kind = AliasNote::Kind::plain;
  const std::string& replacement = alias.second;
  if (const auto word = context.words.find(replacement); word != context.words.end()) {
    note.kind = AliasNote::Kind::word;
    note.word = &*word;
  } else if (replacement.empty() || !context.sigils.contains(replacement.front())) {
    double value = 0;
    if (read_literal(replacement.c_str(), value) == LiteralResult::number) {
      note.kind = AliasNote::Kind::number;
      note.number = value;
    }
  }
  note.replacement = replacement;
  note.generation = engine.generation;
  note.alias = &alias;
}

}  // namespace

void run_alias(Context& context, Engine& engine, const AliasEntry& alias) {
  const std::string& replacement = alias.second;
  if (!context.terminator.empty()) [[unlikely]] {
    evaluate(context, replacement, false);
    return;
  }
  AliasNote& note = engine.alias_notes[(reinterpret_cast<std::uintptr_t>(&alias) >> 4) %
                                       std::size(engine.alias_notes)];
  // The replacement may have changed within the generation ("@" replaces it in place).
  if (note.alias != &alias || note.generation != engine.generation ||
      note.replacement != replacement) {
    note_alias(context, engine, alias, note);
  }
  switch (note.kind) {
    case AliasNote::Kind::word: {
      poll(engine.polls);
      const WordHandler& handler = static_cast<const WordEntry*>(note.word)->second;
      // A user word's call as the handler would make it, without std::function's detour.
      if (const auto* word = handler.target<UserWord>()) {
        const NestingGuard guard;
        const EngineCall call(engine);
        (*word)(context);
        return;
      }
      run_word_handler(context, handler);
      return;
    }
    case AliasNote::Kind::number:
      poll(engine.polls);
      context.push(note.number);
      return;
    case AliasNote::Kind::plain:
      evaluate(context, replacement, false);
      return;
  }
}

}  // namespace forth
