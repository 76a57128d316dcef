// Colon definitions inside stored lists made in one step, and what a redefinition may keep.
#include "definitions.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "nesting.hpp"
#include "words.hpp"

namespace forth {
namespace {

using Kind = Resolution::Kind;
using SigilEntry = std::pair<const char, SigilHandler>;

// The closing token that the ":" sigil sets.
constexpr const char* definition_end = ";";

}  // namespace

bool take_form_polls(Engine& engine, std::size_t count) {
  if (engine.polls.countdown < static_cast<long>(count)) return false;
  poll(engine.polls);
  check_nesting();
  poll_many(engine.polls, count - 1);
  return true;
}

std::size_t evaluate_each(Context& context, const TokenList& list, std::size_t first,
                          std::size_t last) {
  for (std::size_t at = first; at <= last; ++at) evaluate(context, list[at], true);
  return last;
}

bool noted_elsewhere(const Engine& engine, const TokenList& list) {
  if (list.items == nullptr) return false;
  const std::uint64_t owner = list.items->owner.load(std::memory_order_acquire);
  return owner != 0 && owner != engine.number;
}

void resolve_definition(const Context& context, const TokenList& list, std::size_t index,
                        Resolution& resolution) {
  const auto* sigil = static_cast<const SigilEntry*>(resolution.entry);
  if (!holds(sigil->second, sigil_begin_definition)) return;
  std::size_t end = index + 1;
  while (end < list.size() && list[end] != definition_end) ++end;
  if (end == list.size()) return;
  // Within a generation ";" keeps its handler: replacing a built-in starts a new one.
  const auto closer = context.words.find(definition_end);
  if (closer == context.words.end() || !holds(closer->second, word_end_definition)) return;
  resolution.kind = Kind::definition;
  resolution.form_end = end;
}

std::size_t run_definition(Context& context, Engine& engine, const TokenList& list,
                           std::size_t index, const Resolution& resolution) {
  const std::size_t end = resolution.form_end;
  // The check on ";" would give the same answer as the sigil's, at the same depth.
  if (!take_form_polls(engine, end - index + 1)) [[unlikely]] {
    return evaluate_each(context, list, index, end);
  }
  context.text = resolution.rest;
  context.terminator = definition_end;
  // A loop defines the same body pass after pass: comparing costs less than copying.
  auto& collected = context.collected;
  const std::string* const first = list.begin() + index + 1;
  const std::string* const last = list.begin() + end;
  if (collected.size() != static_cast<std::size_t>(last - first) ||
      !std::equal(collected.begin(), collected.end(), first)) {
    collected.assign(first, last);
  }
  word_end_definition(context);
  // Cleared only after ";" returns, as evaluation clears it; on an error it stays open.
  context.terminator.clear();
  return end;
}

}  // namespace forth
