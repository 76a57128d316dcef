// Typed tokens: a short token of a line or a file, which has no list to keep a note in,
// runs through a note in a small table keyed by its spelling. It is apart from the list
// loops because only the evaluator of typed text calls it; it shares their fast cases
// (run_fast.hpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine.hpp"
#include "notes.hpp"
#include "run_fast.hpp"
#include "run_shared.hpp"

namespace forth {
namespace {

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

}  // namespace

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

}  // namespace forth
