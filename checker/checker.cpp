// Following a program token by token without running it: forms, definitions, stores.
#include "checker.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "hosting.hpp"
#include "names.hpp"
#include "numbers.hpp"
#include "tokens.hpp"

namespace checker {
namespace {

enum class FormKind { comment, text, block, definition };

// The forms, as the opening words and the ":" sigil set them up: each waits for its own
// closing token and gathers everything else, so forms do not nest.
struct FormRule {
  std::string_view opener;  // The opening word; empty for the sigil.
  char sigil;               // The opening sigil; 0 for a word.
  std::string_view closer;
  FormKind kind;
  std::string_view what;
};
constexpr FormRule form_rules[] = {{"/*", 0, "*/", FormKind::comment, "comment"},
                                   {"(", 0, ")", FormKind::text, "text"},
                                   {"[", 0, "]", FormKind::block, "block"},
                                   {"{", 0, "}", FormKind::block, "block"},
                                   {"", ':', ";", FormKind::definition, "definition"}};

// The built-in words whose effect matters to what the checker knows.
enum class WordEffect {
  includes,    // Reads the file named by the text.
  interprets,  // Runs text read at run time.
  sets_text,   // Puts a name read at run time into the text.
  counts,      // Stores the pass number in "i", then runs the block.
  runs,        // Runs stored tokens, which may set the text and the gathered tokens.
};
constexpr std::pair<std::string_view, WordEffect> word_effects[] = {
    {"included", WordEffect::includes},    {"interpret", WordEffect::interprets},
    {"parse-name", WordEffect::sets_text}, {"times", WordEffect::counts},
    {"execute", WordEffect::runs},         {"iftrue", WordEffect::runs},
    {"iffalse", WordEffect::runs},         {"repeat", WordEffect::runs}};

struct Location {
  std::size_t file = 0;  // Index into Walk::files.
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t order = 0;  // Position in the whole input, included files spliced in.
};

struct Token {
  std::string text;
  Location where;
};

struct OpenForm {
  const FormRule* rule = nullptr;
  Token opener;
  std::string name;  // A definition's name.
  std::vector<Token> gathered;
};

// One stream of tokens that run in order: the top level, which runs as it is read, or
// a gathered list of a block or definition, which runs later.
struct Reader {
  bool deferred = false;
  std::optional<OpenForm> form;
  // What the text and the gathered tokens of the last form hold here, when known; a
  // list that runs later starts without knowing.
  std::optional<std::string> text = std::string();
  std::optional<std::vector<std::string>> collected = std::vector<std::string>();
};

// A token whose meaning depends on what the whole input defines and stores: decided
// once the input has been read.
struct Use {
  Token token;
  bool deferred = false;
  std::optional<std::string> replacement;  // An alias definition's text, when known.
};

struct Walk {
  explicit Walk(const Vocabulary& names) : vocabulary(names) {}

  const Vocabulary& vocabulary;
  std::vector<std::string> files;
  std::vector<std::string> reading;  // Files being read now, to follow no cycle.
  std::size_t order = 0;
  // Name to the order of its first definition or store.
  std::unordered_map<std::string, std::size_t> defined_words;
  std::unordered_map<std::string, std::size_t> defined_aliases;
  std::unordered_map<std::string, std::size_t> stored;
  // The aliases made so far, each with its replacement when that is known.
  std::unordered_map<std::string, std::optional<std::string>> aliases_now;
  std::vector<Use> uses;
  std::vector<std::pair<std::size_t, Finding>> findings;  // Keyed by the token's order.
  std::string dynamic_reason;  // Why names may come from outside the text; empty if none.
};

std::string in_quotes(std::string_view text) {
  std::string result = "'";
  result += text;
  result += '\'';
  return result;
}

void report(Walk& walk, const Location& where, std::string message, const char* check) {
  walk.findings.emplace_back(where.order, Finding{walk.files[where.file], where.line, where.column,
                                                  std::move(message), check});
}

// "line 3, column 5", naming the file too when it differs from the finding's.
std::string place(const Walk& walk, const Location& where, const Location& from) {
  std::string result;
  if (where.file != from.file) result = walk.files[where.file] + " ";
  result += "line " + std::to_string(where.line) + ", column " + std::to_string(where.column);
  return result;
}

void note_dynamic(Walk& walk, std::string reason) {
  if (walk.dynamic_reason.empty()) walk.dynamic_reason = std::move(reason);
}

void define(std::unordered_map<std::string, std::size_t>& names, const std::string& name,
            std::size_t order) {
  names.emplace(name, order);  // The first definition counts.
}

const FormRule* opened_by_word(const Vocabulary& vocabulary, std::string_view token) {
  for (const auto& rule : form_rules) {
    if (!rule.opener.empty() && rule.opener == token &&
        vocabulary.words.count(std::string(rule.closer)) &&
        vocabulary.words.count(std::string(token))) {
      return &rule;
    }
  }
  return nullptr;
}

const FormRule* opened_by_sigil(const Vocabulary& vocabulary, char sigil) {
  for (const auto& rule : form_rules) {
    if (rule.sigil != 0 && rule.sigil == sigil && vocabulary.sigils.count(sigil) &&
        vocabulary.words.count(std::string(rule.closer))) {
      return &rule;
    }
  }
  return nullptr;
}

const FormRule* closed_by(std::string_view token) {
  for (const auto& rule : form_rules) {
    if (rule.closer == token) return &rule;
  }
  return nullptr;
}

std::string join(const std::vector<std::string>& tokens) {
  std::string result;
  for (const auto& token : tokens) {
    result += token;
    result += ' ';
  }
  if (!result.empty()) result.pop_back();
  return result;
}

void feed(Walk& walk, Reader& reader, const Token& token);
void read_file(Walk& walk, Reader& reader, const std::string& path, std::istream& in);

// Checks a block's or definition's tokens as the code they become, closed by closer.
void check_list(Walk& walk, const OpenForm& outer, const Token& closer) {
  Reader inner;
  inner.deferred = true;
  inner.text.reset();
  for (const auto& token : outer.gathered) feed(walk, inner, token);
  if (!inner.form) return;
  const OpenForm& cut = *inner.form;
  if (cut.rule->closer == outer.rule->closer) {
    report(walk, cut.opener.where,
           in_quotes(cut.opener.text) + " inside a " + std::string(outer.rule->what) +
               " does not nest: the " + std::string(outer.rule->what) + " ends at the first " +
               in_quotes(outer.rule->closer) + " (" + place(walk, closer.where, cut.opener.where) +
               "), and this " + in_quotes(cut.opener.text) +
               " opens a form that is left open when it runs; use a word of its own for the "
               "inner part",
           "nested-form");
    return;
  }
  report(walk, closer.where,
         in_quotes(closer.text) + " ends the " + std::string(outer.rule->what) + " opened at " +
             place(walk, outer.opener.where, closer.where) + ", cutting short the " +
             std::string(cut.rule->what) + " that " + in_quotes(cut.opener.text) + " opened at " +
             place(walk, cut.opener.where, closer.where) + ": what follows runs as code; a " +
             std::string(cut.rule->what) + " inside a " + std::string(outer.rule->what) +
             " cannot hold " + in_quotes(closer.text),
         "nested-form");
}

void close_form(Walk& walk, Reader& reader, const Token& closer) {
  const OpenForm form = std::move(*reader.form);
  reader.form.reset();
  // The closing words leave the gathered tokens behind, except "*/".
  reader.collected.emplace();
  if (form.rule->kind != FormKind::comment) {
    for (const auto& token : form.gathered) reader.collected->push_back(token.text);
  }
  switch (form.rule->kind) {
    case FormKind::comment:
      return;
    case FormKind::text:
      reader.text = join(reader.collected.value());
      return;
    case FormKind::block:
      check_list(walk, form, closer);
      return;
    case FormKind::definition:
      check_list(walk, form, closer);
      define(walk.defined_words, form.name, closer.where.order);
      return;
  }
}

void open_form(Reader& reader, const FormRule& rule, const Token& opener, std::string name) {
  reader.form = OpenForm{&rule, opener, std::move(name), {}};
}

// Running stored tokens may open and close forms and set the text.
void forget_state(Reader& reader) {
  reader.text.reset();
  reader.collected.reset();
}

// One name for one file however it is reached, so that no cycle of inclusions is followed.
std::string canonical_path(const std::string& path) {
  std::error_code error;
  std::string canonical = std::filesystem::weakly_canonical(path, error).string();
  return error ? path : canonical;
}

void include(Walk& walk, Reader& reader, const Token& token) {
  if (!reader.text) {
    note_dynamic(walk, "\"included\" opens a file whose name is made at run time");
    return;
  }
  const std::string path = *reader.text;
  const std::string canonical = canonical_path(path);
  if (std::find(walk.reading.begin(), walk.reading.end(), canonical) != walk.reading.end()) {
    return;  // Already being read: its names are being followed.
  }
  std::ifstream file;
  if (!open_program_file(path, file)) {
    note_dynamic(walk, "the file " + in_quotes(path) + " included at " +
                           place(walk, token.where, token.where) + " cannot be read");
    return;
  }
  walk.reading.push_back(canonical);
  if (reader.deferred) {
    // It runs when the list does; its own lines run at once then.
    Reader top;
    read_file(walk, top, path, file);
    if (top.form) {
      report(walk, top.form->opener.where,
             in_quotes(top.form->opener.text) + " opens a " + std::string(top.form->rule->what) +
                 " that the file never closes; it waits for " + in_quotes(top.form->rule->closer),
             "unclosed-form");
    }
  } else {
    // A form left open at its end goes on in the including line.
    read_file(walk, reader, path, file);
  }
  walk.reading.pop_back();
}

// A store or definition that the replacement of a new alias makes when the alias is
// used, which may be anywhere later.
void record_replacement(Walk& walk, const std::string& replacement, std::size_t order) {
  if (replacement.size() < 2 || walk.vocabulary.words.count(replacement)) return;
  const std::string name = replacement.substr(1);
  if (replacement[0] == '=' || replacement[0] == '+' || replacement[0] == '-') {
    define(walk.stored, name, order);
  } else if (replacement[0] == '/') {
    define(walk.defined_words, name, order);
  }
}

// A token that runs (no form is open). An alias known by now runs its replacement, which
// may open a form; one defined later is checked once the whole input has been read.
void evaluate(Walk& walk, Reader& reader, const Token& token, bool expand_aliases) {
  const Vocabulary& vocabulary = walk.vocabulary;
  const std::string& text = token.text;
  if (expand_aliases) {
    const auto alias = walk.aliases_now.find(text);
    if (alias != walk.aliases_now.end()) {
      if (alias->second) evaluate(walk, reader, Token{*alias->second, token.where}, false);
      return;
    }
    if (vocabulary.aliases.count(text)) return;
  }
  if (vocabulary.words.count(text)) {
    if (const FormRule* rule = opened_by_word(vocabulary, text)) {
      open_form(reader, *rule, token, {});
      return;
    }
    if (const FormRule* rule = closed_by(text)) {
      report(walk, token.where,
             in_quotes(text) +
                 " closes nothing: no form is open here, so it runs on what the last form "
                 "left; remove it, or open the " +
                 std::string(rule->what) + " it was meant to close",
             "stray-closer");
      // It acts on the leftovers of the last form: ";" defines a word named by the text.
      if (rule->kind == FormKind::definition && reader.text) {
        define(walk.defined_words, *reader.text, token.where.order);
      }
      if (rule->kind == FormKind::text) {
        reader.text.reset();
        if (reader.collected) reader.text = join(*reader.collected);
      }
      if (rule->kind == FormKind::comment && reader.collected) reader.collected->clear();
      return;
    }
    for (const auto& [word, effect] : word_effects) {
      if (word != text) continue;
      switch (effect) {
        case WordEffect::includes:
          return include(walk, reader, token);
        case WordEffect::interprets:
          return note_dynamic(walk, "\"interpret\" runs code read at run time");
        case WordEffect::sets_text:
          reader.text.reset();
          return;
        case WordEffect::counts:
          define(walk.stored, "i", token.where.order);
          return forget_state(reader);
        case WordEffect::runs:
          return forget_state(reader);
      }
    }
    return;
  }
  Use use{token, reader.deferred, {}};
  if (!text.empty() && vocabulary.sigils.count(text[0])) {
    const std::string name = text.substr(1);
    switch (text[0]) {
      case '=':
      case '+':
      case '-':
        define(walk.stored, name, token.where.order);
        break;
      case '/':
        define(walk.defined_words, name, token.where.order);
        break;
      case '@':
        define(walk.defined_aliases, name, token.where.order);
        use.replacement = reader.text;
        walk.aliases_now[name] = reader.text;
        if (reader.text) record_replacement(walk, *reader.text, token.where.order);
        break;
      default:
        break;
    }
    if (const FormRule* rule = opened_by_sigil(vocabulary, text[0])) {
      open_form(reader, *rule, token, name);
      reader.text = name;
    }
  } else if (walk.defined_words.count(text)) {
    forget_state(reader);
  }
  // A replacement was checked where its alias was made.
  if (expand_aliases) walk.uses.push_back(std::move(use));
}

void feed(Walk& walk, Reader& reader, const Token& token) {
  if (!reader.form) return evaluate(walk, reader, token, true);
  OpenForm& form = *reader.form;
  if (token.text == form.rule->closer) return close_form(walk, reader, token);
  // A comment holds no code; the one mistake there is expecting it to nest. A text may
  // well hold a "(" of its own: what goes wrong after a ")" meant as inner shows anyway.
  if (form.rule->kind == FormKind::comment && token.text == form.rule->opener) {
    report(walk, token.where,
           in_quotes(token.text) + " inside a " + std::string(form.rule->what) +
               " does not nest: the " + std::string(form.rule->what) + " opened at " +
               place(walk, form.opener.where, token.where) + " ends at the first " +
               in_quotes(form.rule->closer) + ", and what follows it runs",
           "nested-form");
  }
  form.gathered.push_back(token);
}

// Feeds the tokens of one text; false when a lone "\" ended it.
bool read_text(Walk& walk, Reader& reader, std::size_t file, std::string_view text,
               std::size_t line) {
  std::size_t at = 0;
  std::size_t line_start = 0;
  std::size_t counted = 0;  // Offset up to which newlines have been counted.
  forth::TokenSpan span;
  while (forth::next_token(text, at, span)) {
    for (; counted < span.offset; ++counted) {
      if (text[counted] == '\n') {
        ++line;
        line_start = counted + 1;
      }
    }
    const std::string_view token = text.substr(span.offset, span.size);
    if (forth::ends_text(token)) return false;
    feed(walk, reader,
         Token{std::string(token), {file, line, span.offset - line_start + 1, walk.order++}});
  }
  return true;
}

void read_file(Walk& walk, Reader& reader, const std::string& path, std::istream& in) {
  const std::size_t file = walk.files.size();
  walk.files.push_back(path);
  std::string line;
  for (std::size_t number = 1; forth::read_line(in, line); ++number) {
    read_text(walk, reader, file, line, number);
  }
}

// "; did you mean 'x'?" for the closest candidate, when one is close enough.
template <typename Names>
std::string suggestion(std::string_view name, const Names& candidates, std::string_view prefix) {
  const std::string best = forth::nearest_name(
      name, candidates, [](const auto& entry) -> std::string_view { return entry.first; });
  if (best.empty()) return {};
  return "; did you mean " + in_quotes(std::string(prefix) + best) + "?";
}

struct Resolver {
  Walk& walk;
  std::unordered_map<std::string, std::size_t> names;  // Every known name, for suggestions.
  // Suggestions already found, by name: a misspelling tends to come back.
  std::unordered_map<std::string, std::string> known_suggestions;
  std::unordered_map<std::string, std::string> variable_suggestions;

  explicit Resolver(Walk& w) : walk(w) {
    for (const auto& word : walk.vocabulary.words) names.emplace(word, 0);
    for (const auto& alias : walk.vocabulary.aliases) names.emplace(alias.first, 0);
    for (const auto& word : walk.defined_words) names.insert(word);
    for (const auto& alias : walk.defined_aliases) names.insert(alias);
  }

  // Whether name is defined where a token at order runs: anywhere for a list, which
  // runs later; before it at the top level, which runs at once.
  static bool visible(const std::unordered_map<std::string, std::size_t>& defined,
                      const std::string& name, const Use& use) {
    const auto found = defined.find(name);
    return found != defined.end() && (use.deferred || found->second < use.token.where.order);
  }
  bool is_word(const std::string& name, const Use& use) const {
    return walk.vocabulary.words.count(name) || visible(walk.defined_words, name, use);
  }
  bool is_alias(const std::string& name, const Use& use) const {
    return walk.vocabulary.aliases.count(name) || visible(walk.defined_aliases, name, use);
  }
  bool dynamic() const { return !walk.dynamic_reason.empty(); }

  template <typename Names>
  static const std::string& suggest(std::unordered_map<std::string, std::string>& cache,
                                    const std::string& name, const Names& candidates,
                                    std::string_view prefix) {
    const auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    return cache.emplace(name, suggestion(name, candidates, prefix)).first->second;
  }

  void unknown(const Use& use, const std::string& name, const std::string& what) {
    if (dynamic()) return;
    std::string message = what;
    if (walk.defined_words.count(name) || walk.defined_aliases.count(name)) {
      message += "; it is defined only later, and this runs at once: define it first";
    } else {
      message += suggest(known_suggestions, name, names, "");
    }
    report(walk, use.token.where, message, "unknown-word");
  }

  void resolve(const Use& use) {
    const std::string& text = use.token.text;
    if (is_alias(text, use) || is_word(text, use)) return;
    if (!text.empty() && walk.vocabulary.sigils.count(text[0])) return resolve_sigil(use);
    double value = 0;
    const forth::LiteralResult literal = forth::read_literal(text.c_str(), value);
    if (literal == forth::LiteralResult::out_of_range) {
      report(
          walk, use.token.where,
          in_quotes(text) + " is out of the range of a double: it fails with \"stod\" when it runs",
          "number-range");
      return;
    }
    if (literal == forth::LiteralResult::number) {
      char* end = nullptr;
      forth::strtod_classic(text.c_str(), &end);
      const auto used = static_cast<std::size_t>(end - text.c_str());
      if (used < text.size()) {
        const std::string number = text.substr(0, used);
        const std::string rest = text.substr(used);
        report(walk, use.token.where,
               in_quotes(text) + " runs as the number " + in_quotes(number) + " and ignores " +
                   in_quotes(rest) + "; write " + in_quotes(number + " " + rest) +
                   " if two tokens were meant",
               "number-prefix");
      }
      return;
    }
    unknown(use, text,
            in_quotes(text) +
                " is no word, alias, sigil form or number: it fails with \"unknown word - " + text +
                "\" when it runs");
  }

  void resolve_sigil(const Use& use) {
    const std::string& text = use.token.text;
    const char sigil = text[0];
    const std::string name = text.substr(1);
    if (name.empty()) return empty_name(use);
    switch (sigil) {
      case '+':
      case '-':
        return sign(use, name);
      case '$':
        if (dynamic() || visible(walk.stored, name, use)) return;
        if (walk.stored.count(name)) {
          report(walk, use.token.where,
                 in_quotes(text) + " reads the variable " + in_quotes(name) +
                     " before anything "
                     "stores it, and fails with \"_Map_base::at\"; store it first",
                 "unset-variable");
          return;
        }
        report(walk, use.token.where,
               in_quotes(text) + " reads the variable " + in_quotes(name) +
                   ", which nothing stores (=" + name + ", +" + name + " or -" + name +
                   "), and fails with \"_Map_base::at\"" +
                   suggest(variable_suggestions, name, walk.stored, "$"),
               "unset-variable");
        return;
      case '\'':
      case '?':
        if (is_word(name, use)) return;
        if (is_alias(name, use)) {
          if (!dynamic()) {
            report(walk, use.token.where,
                   in_quotes(name) + " is an alias, and " + in_quotes(std::string(1, sigil)) +
                       " finds only words: " + in_quotes(text) + " fails with \"unknown word - " +
                       name + "\"",
                   "unknown-word");
          }
          return;
        }
        return unknown(use, name,
                       in_quotes(text) + " names " + in_quotes(name) +
                           ", which is no word: it fails with \"unknown word - " + name +
                           "\" when it runs");
      case '@':
        return replacement(use, name);
      default:
        return;
    }
  }

  void empty_name(const Use& use) {
    const char sigil = use.token.text[0];
    std::string message;
    switch (sigil) {
      case ':':
        message =
            "':' alone opens a definition of the word with the empty name, and the next token "
            "becomes its body; write the name right after the colon, as in ':name'";
        break;
      case '@':
        message =
            "'@' alone makes an alias with the empty name; write the name right after it, as in "
            "'@name'";
        break;
      case '$':
        message =
            "'$' alone reads the variable with the empty name, which nothing can store; write the "
            "name right after it, as in '$name'";
        break;
      default:
        message = in_quotes(use.token.text) + " alone names the word with the empty name; write " +
                  "the name right after it, as in " + in_quotes(use.token.text + "name");
        break;
    }
    report(walk, use.token.where, message, "empty-name");
  }

  void sign(const Use& use, const std::string& name) {
    char* end = nullptr;
    forth::strtod_classic(name.c_str(), &end);
    if (end == name.c_str() || static_cast<std::size_t>(end - name.c_str()) != name.size()) return;
    const bool minus = use.token.text[0] == '-';
    report(walk, use.token.where,
           in_quotes(use.token.text) + (minus ? " subtracts the top from" : " adds the top to") +
               " the variable named " + in_quotes(name) + "; it is no number: write " +
               in_quotes(minus ? name + " negate" : name) + " for the " +
               (minus ? "negative " : "") + "number",
           "sign-sigil");
  }

  void replacement(const Use& use, const std::string& name) {
    if (!use.replacement || dynamic()) return;
    const std::string& replaced = *use.replacement;
    Use anywhere = use;
    anywhere.deferred = true;  // An alias runs its replacement when it is used.
    if (!replaced.empty()) {
      if (walk.vocabulary.words.count(replaced) || visible(walk.defined_words, replaced, anywhere))
        return;
      if (walk.vocabulary.sigils.count(replaced[0])) return;
      double value = 0;
      if (forth::read_literal(replaced.c_str(), value) != forth::LiteralResult::not_a_number)
        return;
    }
    std::string message = "the alias " + in_quotes(name) + " stands for " + in_quotes(replaced) +
                          ", which is no word, sigil form or number: using it fails with \"unknown "
                          "word - " +
                          replaced + "\"";
    if (is_alias(replaced, anywhere)) {
      message += "; a replacement is never rewritten by another alias";
    } else if (!replaced.empty()) {
      message += suggest(known_suggestions, replaced, names, "");
    }
    report(walk, use.token.where, message, "unknown-word");
  }
};

Report finish(Walk& walk, const Reader& top) {
  if (top.form) {
    const OpenForm& form = *top.form;
    std::string message = in_quotes(form.opener.text) + " opens a " + std::string(form.rule->what) +
                          " that is never closed: it waits for " + in_quotes(form.rule->closer) +
                          " and gathers the rest of the input, which never runs";
    // "]5" is an ordinary token: the likeliest cause.
    for (const auto& token : form.gathered) {
      if (token.text.rfind(form.rule->closer, 0) == 0) {
        message += "; " + in_quotes(token.text) + " at " +
                   place(walk, token.where, form.opener.where) +
                   " does not close it, since a closing token stands alone";
        break;
      }
    }
    report(walk, form.opener.where, message, "unclosed-form");
  }
  Resolver resolver(walk);
  for (const auto& use : walk.uses) resolver.resolve(use);
  std::stable_sort(walk.findings.begin(), walk.findings.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Report result;
  for (auto& finding : walk.findings) result.findings.push_back(std::move(finding.second));
  if (!walk.dynamic_reason.empty()) {
    result.notes.push_back(walk.dynamic_reason +
                           ", so the unknown-word and unset-variable checks may be incomplete");
  }
  return result;
}

}  // namespace

bool open_program_file(const std::string& path, std::ifstream& file) {
  std::error_code error;
  if (path.find('\0') != std::string::npos || std::filesystem::is_directory(path, error)) {
    return false;
  }
  file.open(path);
  return file.is_open();
}

Vocabulary read_vocabulary(const forth::Context& context) {
  Vocabulary vocabulary;
  for (const auto& word : context.words) vocabulary.words.insert(word.first);
  for (const auto& alias : context.aliases) vocabulary.aliases.insert(alias);
  for (const auto& sigil : context.sigils) vocabulary.sigils.insert(sigil.first);
  return vocabulary;
}

Report check_lines(const Vocabulary& vocabulary, const std::string& name, const std::string& path,
                   std::istream& in) {
  Walk walk{vocabulary};
  if (!path.empty()) {
    walk.reading.push_back(canonical_path(path));
  }
  Reader top;
  read_file(walk, top, name, in);
  return finish(walk, top);
}

Report check_code(const Vocabulary& vocabulary, const std::string& name, std::string_view code) {
  Walk walk{vocabulary};
  walk.files.push_back(name);
  Reader top;
  read_text(walk, top, 0, code, 1);
  return finish(walk, top);
}

}  // namespace checker
