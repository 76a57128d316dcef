// The nearest of a set of names to a misspelt one: what the checker's findings and the
// host's reports suggest ("did you mean 'dup'?"), so that both suggest the same name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace forth {

// Edit distance in bytes, a swap of two neighbours counting as one edit: "dpu" is one
// edit from "dup".
std::size_t edit_distance(std::string_view a, std::string_view b);

// How many edits a suggestion for name may be away: none for a name of one or two
// bytes, where one edit makes any other such name.
inline std::size_t suggestion_limit(std::string_view name) {
  return name.size() <= 2 ? 0 : name.size() <= 5 ? 1 : 2;
}

// The candidate nearest to name within its limit, the first in byte order among equally
// near ones; empty when none is near enough. `name_of` gives a candidate's name.
template <typename Candidates, typename NameOf>
std::string nearest_name(std::string_view name, const Candidates& candidates, NameOf name_of) {
  const std::size_t limit = suggestion_limit(name);
  std::string_view best;
  std::size_t best_distance = limit + 1;
  for (const auto& entry : candidates) {
    const std::string_view candidate = name_of(entry);
    // Each edit changes the length by one at most; this also keeps a huge token cheap.
    const std::size_t longer = std::max(name.size(), candidate.size());
    if (candidate == name || longer - std::min(name.size(), candidate.size()) > limit) continue;
    const std::size_t d = edit_distance(name, candidate);
    if (d >= candidate.size()) continue;  // Nothing of it would be left.
    if (d < best_distance || (d == best_distance && candidate < best)) {
      best = candidate;
      best_distance = d;
    }
  }
  if (best_distance > limit) return {};
  return std::string(best);
}

}  // namespace forth
