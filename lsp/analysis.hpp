// The names a document makes and uses, read as tolva reads a program file: line by line,
// a lone "\" ending the line, forms gathering their tokens. Tokens of comments and texts
// are no code; those of blocks and definitions are, since they run later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "checker.hpp"

namespace lsp {

enum class SymbolKind : std::uint8_t { word, alias, variable };

// What a token does with the name it holds.
enum class Role : std::uint8_t {
  define,    // ":name" or "/name" (a word), "@name" (an alias)
  use,       // the word or alias itself, as a whole token
  quote,     // "'name" or "?name"
  store,     // "=name"
  add,       // "+name"
  subtract,  // "-name"
  fetch,     // "$name"
};

struct Occurrence {
  std::size_t offset = 0;  // The token's first byte.
  std::uint32_t length = 0;
  std::uint32_t name_start = 0;  // 1 when a sigil comes before the name, else 0.
  Role role = Role::use;
  std::uint32_t symbol = 0;
  std::size_t end = 0;  // For ":name", the end of its closing ";"; else the token's end.
};

struct Symbol {
  SymbolKind kind = SymbolKind::word;
  std::string name;
  std::vector<std::uint32_t> occurrences;  // Indices into Analysis::occurrences, in order.
};

struct Analysis {
  std::vector<Symbol> symbols;
  std::vector<Occurrence> occurrences;  // In the document's order.
  // Where comments and texts are, as [first, last) byte ranges: no code there.
  std::vector<std::pair<std::size_t, std::size_t>> quiet;
  std::unordered_map<std::string, std::uint32_t> words, aliases, variables;

  const Symbol* find(SymbolKind kind, const std::string& name) const;
  // The occurrence whose token holds offset (its end included), if any.
  const Occurrence* at(std::size_t offset) const;
  bool in_quiet(std::size_t offset) const;
  // The tokens that make the symbol: definitions of a word or alias, "=name" for a
  // variable (or its first update when nothing stores it).
  std::vector<const Occurrence*> definitions(const Symbol& symbol) const;
};

Analysis analyse(std::string_view text, const checker::Vocabulary& vocabulary);

}  // namespace lsp
