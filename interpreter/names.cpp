#include "names.hpp"

#include <array>
#include <vector>

namespace forth {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t width = b.size() + 1;
  // Names are short: their table fits on the stack, and a suggestion weighs thousands.
  constexpr std::size_t small = 32 * 32;
  std::array<std::size_t, small> local;
  std::vector<std::size_t> large;
  std::size_t* table = local.data();
  if ((a.size() + 1) * width > small) {
    large.resize((a.size() + 1) * width);
    table = large.data();
  }
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
    return table[i * width + j];
  };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

std::string nearest_name(std::string_view name, const NameIndex& index) {
  const std::size_t limit = suggestion_limit(name);
  const std::uint64_t letters = name_letters(name);
  std::string_view best;
  std::size_t best_distance = limit + 1;
  const std::size_t shortest = name.size() > limit ? name.size() - limit : 0;
  for (std::size_t length = shortest;
       length <= name.size() + limit && length < index.by_length.size(); ++length) {
    for (const auto& entry : index.by_length[length]) {
      detail::weigh(name, letters, limit, entry.name, entry.letters, best, best_distance);
    }
  }
  if (best_distance > limit) return {};
  return std::string(best);
}

}  // namespace forth
