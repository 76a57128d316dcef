// At a terminal, where an error is: a source line again with its failing token marked.
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <cwchar>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "tokens.hpp"

namespace {

// How a character of the line is shown: tabs stay tabs, so that both lines, indented
// alike, reach the same tab stops; other control characters become a space each, so
// that nothing sent to the terminal moves the cursor by an unknown amount.
struct Shown {
  std::string text;   // as written on the line
  std::size_t width;  // columns it takes, tabs aside
  bool tab;
};

// Calls visit with each character of the line as the terminal shows it and the offset
// of its first byte, decoding by the locale's encoding. A byte that begins no
// character takes one column, as terminals show one sign for it.
template <typename Visit>
void for_each_shown(std::string_view text, Visit&& visit) {
  std::mbstate_t state{};
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char first = static_cast<unsigned char>(text[at]);
    if (first == '\t') {
      visit(Shown{"\t", 0, true}, at);
      ++at;
      continue;
    }
    if (first < 0x20 || first == 0x7f) {
      visit(Shown{" ", 1, false}, at);
      ++at;
      continue;
    }
    wchar_t character = 0;
    const std::size_t size = std::mbrtowc(&character, text.data() + at, text.size() - at, &state);
    if (size == 0 || size > text.size() - at) {  // invalid or cut short
      state = std::mbstate_t{};
      visit(Shown{std::string(1, text[at]), 1, false}, at);
      ++at;
      continue;
    }
    const int columns = ::wcwidth(character);
    const std::size_t width = columns < 0 ? 1 : static_cast<std::size_t>(columns);
    visit(Shown{std::string(text.substr(at, size)), width, false}, at);
    at += size;
  }
}

constexpr std::string_view indent = "  ";

}  // namespace

std::size_t characters_in(std::string_view text) {
  std::size_t count = 0;
  for_each_shown(text, [&](const Shown&, std::size_t) { ++count; });
  return count;
}

void show_error_mark(std::string_view line, forth::TokenSpan token, std::size_t width) {
  struct Character {
    Shown shown;
    std::size_t at;
  };
  std::vector<Character> characters;
  std::size_t columns = indent.size();
  for_each_shown(line, [&](const Shown& character, std::size_t at) {
    characters.push_back({character, at});
    columns = character.tab ? (columns / 8 + 1) * 8 : columns + character.width;
  });
  const auto in_token = [&](std::size_t at) {
    return at >= token.offset && at < token.offset + token.size;
  };
  std::string shown(indent);
  std::string mark(indent);
  bool marked = false;
  const auto add_mark = [&](std::size_t count) {
    for (std::size_t column = 0; column < count; ++column) {
      mark += marked ? '~' : '^';
      marked = true;
    }
  };
  if (columns < width) {
    // Tabs stay tabs, so that both lines, indented alike, reach the same tab stops.
    for (const Character& character : characters) {
      shown += character.shown.text;
      if (character.at < token.offset) {
        mark += character.shown.tab ? "\t" : std::string(character.shown.width, ' ');
      } else if (in_token(character.at)) {
        add_mark(character.shown.width);
      }
    }
  } else {
    // Wider than the terminal: a window around the token, its cut ends shown as "...",
    // each tab as one space.
    const std::size_t room = width > indent.size() + 12 ? width - indent.size() - 1 : 11;
    std::size_t before = 0;  // Columns before the token.
    std::size_t total = 0;
    for (const Character& character : characters) {
      const std::size_t size = character.shown.tab ? 1 : character.shown.width;
      if (character.at < token.offset) before += size;
      total += size;
    }
    // The token a third of the way in; near the line's end, the room left after the
    // end goes to what comes before.
    std::size_t from = before > room / 3 ? before - room / 3 : 0;
    if (from > 0 && from + (room - 3) > total) from = total > room - 3 ? total - (room - 3) : 0;
    const std::size_t left = room - (from > 0 ? 3 : 0);
    const std::size_t budget = total - from <= left ? left : left - 3;
    if (from > 0) {
      shown += "...";
      mark += "   ";
    }
    std::size_t column = 0;
    std::size_t used = 0;
    bool cut = false;
    for (const Character& character : characters) {
      const std::size_t size = character.shown.tab ? 1 : character.shown.width;
      if (column < from) {
        column += size;
        continue;
      }
      if (used + size > budget) {
        cut = true;
        break;
      }
      shown += character.shown.tab ? std::string(" ") : character.shown.text;
      if (in_token(character.at)) {
        add_mark(size);
      } else if (character.at < token.offset) {
        mark += std::string(size, ' ');
      }
      column += size;
      used += size;
    }
    if (cut) shown += "...";
  }
  if (!marked) mark += '^';  // A token of characters that take no column.
  std::cerr << shown << '\n' << mark << '\n' << std::flush;
}
