// At a terminal, where an error is: the typed line again with its failing token marked.
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <cwchar>
#include <iostream>
#include <string>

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

}  // namespace

bool start_error_marks() {
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0 || ::isatty(STDERR_FILENO) == 0) {
    return false;
  }
  // Columns are counted in the terminal's encoding; numbers keep the classic locale.
  std::setlocale(LC_CTYPE, "");
  return true;
}

void interpret_tracking(forth::Context& context, const std::string& line, forth::TokenSpan& token) {
  std::string text;
  std::size_t at = 0;
  while (forth::next_token(line, at, token)) {
    text.assign(line, token.offset, token.size);
    if (forth::ends_text(text)) break;
    context.eval(text, true);
  }
  token = forth::TokenSpan{};
}

void show_error_mark(const std::string& line, forth::TokenSpan token) {
  std::string shown = "  ";
  std::string mark = "  ";
  bool marked = false;
  for_each_shown(line, [&](const Shown& character, std::size_t at) {
    shown += character.text;
    if (at < token.offset) {
      mark += character.tab ? "\t" : std::string(character.width, ' ');
    } else if (at < token.offset + token.size) {
      for (std::size_t column = 0; column < character.width; ++column) {
        mark += marked ? '~' : '^';
        marked = true;
      }
    }
  });
  if (!marked) mark += '^';  // A token of characters that take no column.
  std::cerr << shown << '\n' << mark << '\n' << std::flush;
}
