// How program text splits into tokens: one definition, used by interpret and by the
// tools that read programs without running them, so that both see the same tokens.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace forth {

namespace detail {
constexpr auto space_table = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[c] = true;
  return table;
}();
}  // namespace detail

// Space, tab, newline, vertical tab, form feed and carriage return.
inline bool is_space(char c) { return detail::space_table[static_cast<unsigned char>(c)]; }

// A token of a text: where it starts (a byte offset) and how long it is.
struct TokenSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Finds the token that starts at or after `at`, skipping whitespace, and moves `at`
// past it. False when only whitespace is left. A lone "\" is returned like any token:
// deciding that it ends the text is the caller's rule.
inline bool next_token(std::string_view text, std::size_t& at, TokenSpan& token) {
  const std::size_t length = text.size();
  while (at < length && is_space(text[at])) ++at;
  if (at == length) return false;
  token.offset = at;
  while (at < length && !is_space(text[at])) ++at;
  token.size = at - token.offset;
  return true;
}

// Whether the token is the lone backslash that ends the rest of its text.
inline bool ends_text(std::string_view token) { return token.size() == 1 && token[0] == '\\'; }

}  // namespace forth
