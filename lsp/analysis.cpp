// Finding the names of a document. Binding is late, so a word used before its definition
// is still that word: a first pass learns the names that the document defines, and the
// second classifies every token knowing them, in the order that evaluation tries: alias,
// word, sigil form.
#include "analysis.hpp"

#include <algorithm>

#include "tokens.hpp"

namespace lsp {
namespace {

struct Scanner {
  Scanner(std::string_view source, const checker::Vocabulary& names, Analysis& into)
      : text(source), vocabulary(names), result(into) {}

  std::string_view text;
  const checker::Vocabulary& vocabulary;
  Analysis& result;
  bool naming_only = false;  // The first pass: learn the defined names, record nothing.

  // The open form of the top level, and one inside a gathered list that runs later.
  std::string_view terminator;
  bool gathers_code = false;
  std::size_t form_start = 0;
  std::size_t definition = SIZE_MAX;  // The ":name" occurrence whose ";" is awaited.
  std::string_view inner_terminator;
  std::size_t inner_start = 0;

  bool is_alias(std::string_view token) const {
    return result.aliases.count(std::string(token)) != 0;
  }

  std::uint32_t symbol(SymbolKind kind, std::string_view name) {
    auto& names = kind == SymbolKind::word    ? result.words
                  : kind == SymbolKind::alias ? result.aliases
                                              : result.variables;
    const auto [entry, added] =
        names.emplace(std::string(name), static_cast<std::uint32_t>(result.symbols.size()));
    if (added) result.symbols.push_back(Symbol{kind, std::string(name), {}});
    return entry->second;
  }

  void record(SymbolKind kind, std::string_view name, std::size_t offset, std::size_t length,
              std::uint32_t name_start, Role role) {
    if (naming_only) {
      if (role == Role::define) symbol(kind, name);
      return;
    }
    Occurrence occurrence;
    occurrence.offset = offset;
    occurrence.length = static_cast<std::uint32_t>(length);
    occurrence.name_start = name_start;
    occurrence.role = role;
    occurrence.symbol = symbol(kind, name);
    occurrence.end = offset + length;
    result.symbols[occurrence.symbol].occurrences.push_back(
        static_cast<std::uint32_t>(result.occurrences.size()));
    result.occurrences.push_back(occurrence);
  }

  // A token that runs, now or later. True when it is ":name" opening a definition.
  bool classify(std::string_view token, std::size_t offset) {
    if (is_alias(token)) {
      if (!naming_only) record(SymbolKind::alias, token, offset, token.size(), 0, Role::use);
      return false;
    }
    const std::string whole(token);
    if (vocabulary.aliases.count(whole)) return false;
    if (result.words.count(whole)) {
      if (!naming_only) record(SymbolKind::word, token, offset, token.size(), 0, Role::use);
      return false;
    }
    if (vocabulary.words.count(whole) || !vocabulary.sigils.count(token[0])) return false;
    const std::string_view name = token.substr(1);
    const std::size_t size = token.size();
    switch (token[0]) {
      case ':':
        record(SymbolKind::word, name, offset, size, 1, Role::define);
        return true;
      case '/':
        record(SymbolKind::word, name, offset, size, 1, Role::define);
        break;
      case '@':
        record(SymbolKind::alias, name, offset, size, 1, Role::define);
        break;
      case '\'':
      case '?':
        if (naming_only) break;
        if (result.words.count(std::string(name))) {
          record(SymbolKind::word, name, offset, size, 1, Role::quote);
        } else if (token[0] == '?' && is_alias(name)) {
          record(SymbolKind::alias, name, offset, size, 1, Role::quote);
        }
        break;
      case '=':
        if (!naming_only) record(SymbolKind::variable, name, offset, size, 1, Role::store);
        break;
      case '+':
        if (!naming_only) record(SymbolKind::variable, name, offset, size, 1, Role::add);
        break;
      case '-':
        if (!naming_only) record(SymbolKind::variable, name, offset, size, 1, Role::subtract);
        break;
      case '$':
        if (!naming_only) record(SymbolKind::variable, name, offset, size, 1, Role::fetch);
        break;
      default:
        break;
    }
    return false;
  }

  // What a word that opens a form waits for; empty for any other token.
  std::string_view closer_of(std::string_view token) const {
    if (is_alias(token) || result.words.count(std::string(token))) return {};
    if (token == "/*") return "*/";
    if (token == "(") return ")";
    if (token == "[") return "]";
    if (token == "{") return "}";
    return {};
  }

  void quiet(std::size_t first, std::size_t last) {
    if (!naming_only) result.quiet.emplace_back(first, last);
  }

  void feed(std::string_view token, std::size_t offset) {
    const std::size_t end = offset + token.size();
    if (!terminator.empty()) {
      if (token == terminator) {
        if (!gathers_code) quiet(form_start, end);
        if (definition != SIZE_MAX && !naming_only) result.occurrences[definition].end = end;
        terminator = {};
        inner_terminator = {};
        definition = SIZE_MAX;
        return;
      }
      if (!gathers_code) return;
      if (!inner_terminator.empty()) {
        if (token == inner_terminator) {
          quiet(inner_start, end);
          inner_terminator = {};
        }
        return;
      }
      const std::string_view closer = closer_of(token);
      if (closer == "*/" || closer == ")") {
        inner_terminator = closer;
        inner_start = offset;
        return;
      }
      classify(token, offset);
      return;
    }
    const std::string_view closer = closer_of(token);
    if (!closer.empty()) {
      terminator = closer;
      gathers_code = closer == "]" || closer == "}";
      form_start = offset;
      return;
    }
    const std::size_t before = result.occurrences.size();
    if (classify(token, offset)) {
      terminator = ";";
      gathers_code = true;
      form_start = offset;
      definition = naming_only || result.occurrences.size() == before ? SIZE_MAX : before;
    }
  }

  void run() {
    std::size_t line_start = 0;
    while (line_start <= text.size()) {
      std::size_t line_end = text.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = text.size();
      const std::string_view line = text.substr(line_start, line_end - line_start);
      std::size_t at = 0;
      forth::TokenSpan span;
      while (forth::next_token(line, at, span)) {
        const std::string_view token = line.substr(span.offset, span.size);
        if (forth::ends_text(token)) break;
        feed(token, line_start + span.offset);
      }
      line_start = line_end + 1;
    }
    if (!terminator.empty()) {
      if (!gathers_code) quiet(form_start, text.size());
      if (definition != SIZE_MAX && !naming_only) result.occurrences[definition].end = text.size();
    }
    if (!inner_terminator.empty()) quiet(inner_start, text.size());
  }
};

}  // namespace

const Symbol* Analysis::find(SymbolKind kind, const std::string& name) const {
  const auto& names = kind == SymbolKind::word    ? words
                      : kind == SymbolKind::alias ? aliases
                                                  : variables;
  const auto entry = names.find(name);
  return entry == names.end() ? nullptr : &symbols[entry->second];
}

const Occurrence* Analysis::at(std::size_t offset) const {
  const auto after =
      std::upper_bound(occurrences.begin(), occurrences.end(), offset,
                       [](std::size_t where, const Occurrence& o) { return where < o.offset; });
  if (after == occurrences.begin()) return nullptr;
  const Occurrence& candidate = *(after - 1);
  return offset <= candidate.offset + candidate.length ? &candidate : nullptr;
}

bool Analysis::in_quiet(std::size_t offset) const {
  const auto after =
      std::upper_bound(quiet.begin(), quiet.end(), offset,
                       [](std::size_t where, const std::pair<std::size_t, std::size_t>& q) {
                         return where < q.first;
                       });
  if (after == quiet.begin()) return false;
  const auto& candidate = *(after - 1);
  return offset > candidate.first && offset <= candidate.second;
}

std::vector<const Occurrence*> Analysis::definitions(const Symbol& symbol) const {
  std::vector<const Occurrence*> found;
  const Role making = symbol.kind == SymbolKind::variable ? Role::store : Role::define;
  for (const std::uint32_t index : symbol.occurrences) {
    if (occurrences[index].role == making) found.push_back(&occurrences[index]);
  }
  if (found.empty() && symbol.kind == SymbolKind::variable) {
    for (const std::uint32_t index : symbol.occurrences) {
      const Role role = occurrences[index].role;
      if (role == Role::add || role == Role::subtract) {
        found.push_back(&occurrences[index]);
        break;
      }
    }
  }
  return found;
}

Analysis analyse(std::string_view text, const checker::Vocabulary& vocabulary) {
  Analysis result;
  Scanner names(text, vocabulary, result);
  names.naming_only = true;
  names.run();
  Scanner scanner(text, vocabulary, result);
  scanner.run();
  std::sort(result.quiet.begin(), result.quiet.end());
  return result;
}

}  // namespace lsp
