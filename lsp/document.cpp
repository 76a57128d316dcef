// Lines and positions. Documents arrive in JSON strings, so they are valid UTF-8; a
// client's positions are not trusted to fall on a character, or inside the text at all.
#include "document.hpp"

#include <algorithm>
#include <utility>

namespace lsp {
namespace {

// How many bytes the UTF-8 sequence starting with lead takes; 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

void index_lines(Document& document) {
  document.line_starts.assign(1, 0);
  const std::string& text = document.text;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    document.line_starts.push_back(at + 1);
  }
}

}  // namespace

void Document::set_text(std::string replacement) {
  text = std::move(replacement);
  index_lines(*this);
}

std::string_view Document::line(std::size_t index) const {
  if (index >= line_starts.size()) return {};
  const std::size_t first = line_starts[index];
  std::size_t last = index + 1 < line_starts.size() ? line_starts[index + 1] - 1 : text.size();
  if (last > first && text[last - 1] == '\r') --last;
  return std::string_view(text).substr(first, last - first);
}

std::size_t Document::offset(Position position, Encoding encoding) const {
  if (position.line >= line_starts.size()) return text.size();
  const std::string_view bytes = line(position.line);
  const std::size_t first = line_starts[position.line];
  if (encoding == Encoding::utf8) {
    std::size_t at = std::min(position.character, bytes.size());
    while (at > 0 && at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) {
      --at;
    }
    return first + at;
  }
  std::size_t at = 0;
  std::size_t units = 0;
  while (at < bytes.size()) {
    const std::size_t length =
        std::min(sequence_length(static_cast<unsigned char>(bytes[at])), bytes.size() - at);
    const std::size_t width = length == 4 ? 2 : 1;
    if (units + width > position.character) break;
    units += width;
    at += length;
  }
  return first + at;
}

Position Document::position(std::size_t offset, Encoding encoding) const {
  offset = std::min(offset, text.size());
  const auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  const std::size_t index = static_cast<std::size_t>(after - line_starts.begin()) - 1;
  const std::size_t first = line_starts[index];
  if (encoding == Encoding::utf8) return {index, offset - first};
  std::size_t units = 0;
  for (std::size_t at = first; at < offset;) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
    units += length == 4 ? 2 : 1;
    at += length;
  }
  return {index, units};
}

void replace_range(Document& document, std::size_t first, std::size_t last,
                   std::string_view replacement) {
  document.text.replace(first, last - first, replacement);
  index_lines(document);
}

}  // namespace lsp
