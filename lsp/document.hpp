// An open document as the server holds it: its bytes, where its lines start, and the
// conversion between byte offsets and the client's positions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lsp {

// How the client counts characters in a line: UTF-16 code units unless it offered UTF-8.
enum class Encoding { utf8, utf16 };

struct Position {
  std::size_t line = 0;
  std::size_t character = 0;
};

struct Document {
  std::string text;
  long long version = 0;
  std::vector<std::size_t> line_starts{0};  // Byte offset of each line's first byte.

  void set_text(std::string replacement);
  std::size_t line_count() const { return line_starts.size(); }
  // The line's bytes without its line break.
  std::string_view line(std::size_t index) const;
  // The byte offset of a position; a line or character past the end is clamped to it,
  // and a position inside a character falls back to that character's first byte.
  std::size_t offset(Position position, Encoding encoding) const;
  Position position(std::size_t offset, Encoding encoding) const;
};

// Replaces the bytes from first to last (offsets, first <= last) by replacement.
void replace_range(Document& document, std::size_t first, std::size_t last,
                   std::string_view replacement);

}  // namespace lsp
