// The nearest of a set of names to a misspelt one: what the checker's findings and the
// host's reports suggest ("did you mean 'dup'?"), so that both suggest the same name.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace forth {

// Edit distance in bytes, a swap of two neighbours counting as one edit: "dpu" is one
// edit from "dup".
std::size_t edit_distance(std::string_view a, std::string_view b);

// How many edits a suggestion for name may be away: none for a name of one or two
// bytes, where one edit makes any other such name.
inline std::size_t suggestion_limit(std::string_view name) {
  return name.size() <= 2 ? 0 : name.size() <= 5 ? 1 : 2;
}

// Which bytes a name holds, folded into 64 bits. An insertion or a deletion changes at
// most one bit, a change of one byte two, a swap none: names whose sets differ in more
// than twice the limit's bits cannot be near enough, which spares the distance.
inline std::uint64_t name_letters(std::string_view name) {
  std::uint64_t letters = 0;
  for (const char c : name) letters |= std::uint64_t{1} << (static_cast<unsigned char>(c) & 63);
  return letters;
}

namespace detail {
// One candidate weighed against name: keeps it in best when it is nearer, or as near
// and first in byte order.
inline void weigh(std::string_view name, std::uint64_t letters, std::size_t limit,
                  std::string_view candidate, std::uint64_t candidate_letters,
                  std::string_view& best, std::size_t& best_distance) {
  // Each edit changes the length by one at most; this also keeps a huge token cheap.
  const std::size_t longer = std::max(name.size(), candidate.size());
  if (candidate == name || longer - std::min(name.size(), candidate.size()) > limit) return;
  if (static_cast<std::size_t>(std::popcount(letters ^ candidate_letters)) > 2 * limit) return;
  const std::size_t d = edit_distance(name, candidate);
  if (d >= candidate.size()) return;  // Nothing of it would be left.
  if (d < best_distance || (d == best_distance && candidate < best)) {
    best = candidate;
    best_distance = d;
  }
}
}  // namespace detail

// The candidate nearest to name within its limit, the first in byte order among equally
// near ones; empty when none is near enough. `name_of` gives a candidate's name.
template <typename Candidates, typename NameOf>
std::string nearest_name(std::string_view name, const Candidates& candidates, NameOf name_of) {
  const std::size_t limit = suggestion_limit(name);
  const std::uint64_t letters = name_letters(name);
  std::string_view best;
  std::size_t best_distance = limit + 1;
  for (const auto& entry : candidates) {
    const std::string_view candidate = name_of(entry);
    if (candidate.size() + limit < name.size() || candidate.size() > name.size() + limit) continue;
    detail::weigh(name, letters, limit, candidate, name_letters(candidate), best, best_distance);
  }
  if (best_distance > limit) return {};
  return std::string(best);
}

// A set of names made ready for many questions: nearest_name over it answers as over the
// set itself, looking only at the names of a near length whose bytes could be near.
struct NameIndex {
  struct Entry {
    std::string name;
    std::uint64_t letters = 0;
  };
  std::vector<std::vector<Entry>> by_length;  // by_length[n]: the names of n bytes.
};

template <typename Candidates, typename NameOf>
NameIndex make_name_index(const Candidates& candidates, NameOf name_of) {
  NameIndex index;
  for (const auto& entry : candidates) {
    const std::string_view name = name_of(entry);
    if (index.by_length.size() <= name.size()) index.by_length.resize(name.size() + 1);
    index.by_length[name.size()].push_back({std::string(name), name_letters(name)});
  }
  return index;
}

std::string nearest_name(std::string_view name, const NameIndex& index);

}  // namespace forth
