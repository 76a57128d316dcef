// Following a program token by token without running it: forms, definitions, stores.
#include "checker.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "builtins.hpp"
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
  // False for a file read where no one knows when it runs: its "bye" ends nothing known.
  bool certain = true;
  // A top-level definition's body: an "included" in it is read where the word runs, so
  // the rest of the body is judged there, after the file.
  bool defer_includes = false;
  bool stopped = false;  // Such an "included" was met: the rest waits for the call.
  std::size_t list = 0;  // Which list the tokens belong to; 0 for the top level.
  std::optional<OpenForm> form;
  // How many values are on the stack, when that is certain (only at the top level).
  std::optional<long> depth;
  // The tokens in the block and the list each last came from, when known.
  std::optional<std::vector<std::string>> block;
  std::size_t block_list = 0;
  std::size_t loop_list = 0;  // The list "while" or "until" made the loop body.
  // What the text and the gathered tokens of the last form hold here, when known; a
  // list that runs later starts without knowing.
  std::optional<std::string> text = std::string();
  std::optional<std::vector<std::string>> collected = std::vector<std::string>();
};

struct Effect {
  long takes = 0;
  long gives = 0;
};

// Hashes a std::string and a view of one alike, so that a token is looked up unmade.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// A top-level definition whose body runs an "included": the file is read, and the rest
// of the body judged, where a top-level token calls the word.
struct IncludingWord {
  OpenForm form;
  Token closer;
  bool expanded = false;
};

// A token whose meaning depends on what the whole input defines and stores: decided
// once the input has been read.
struct Use {
  Token token;
  bool deferred = false;
  std::size_t list = 0;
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

  // The words defined at the top level so far, each with its latest body: what runs
  // when a top-level token names one.
  std::unordered_map<std::string, std::vector<std::string>> bodies;
  // Names defined or aliased where the checker cannot tell when (inside a list, or by
  // "/" from a block): what they do is not known anywhere.
  std::unordered_set<std::string> unsure_names;
  // Stack effects of user words as the dictionary stands now; emptied by any definition.
  std::unordered_map<std::string, std::optional<Effect>> effects;
  // Top-level tokens that, as the dictionaries stand, only move the depth and can never
  // be judged otherwise (a built-in, a number, a store, a read of a stored variable):
  // most of a long program, told at one look-up. Emptied with the effects.
  std::unordered_map<std::string, Effect, ViewHash, std::equal_to<>> plain;
  std::unordered_set<std::string> computing;  // Words whose effect is being computed.
  // Top-level definitions whose body includes a file, read where they run.
  std::unordered_map<std::string, IncludingWord> including;
  std::unordered_set<std::string> expanding;
  std::unordered_set<std::string> replaced_builtins;  // "redefined" said once a name.
  std::unordered_set<std::size_t> certain_lists;      // Lists that run at once, in order.
  std::unordered_set<std::size_t> quiet;  // Orders whose unknown-word another finding covers.
  std::unordered_map<std::size_t, std::string> hints;  // Extra words for a token's finding.
  std::optional<std::size_t> dot_quote;  // The order of a '."' whose text is being read.
  std::string dot_quote_text;
  std::size_t lists = 0;
  bool ended = false;  // A top-level "bye" ran: nothing after it does.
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
bool settle_now(Walk& walk, const Use& use);
void read_file(Walk& walk, Reader& reader, const std::string& path, std::istream& in);

// The host words' effects, which the core's table does not hold: "clear" empties the
// stack, "included" runs a file and "bye" ends the program, so none has fixed counts.
constexpr std::pair<std::string_view, Effect> host_effects[] = {{".buffer", {0, 0}},
                                                                {".input", {0, 0}}};

// How many values a control word pops before it runs any token.
constexpr std::pair<std::string_view, long> control_pops[] = {
    {"times", 1}, {"iftrue", 1}, {"iffalse", 1}, {"repeat", 1}};

std::optional<Effect> fixed_effect(std::string_view word) {
  // Looked up for most tokens of a program: the table once, by name.
  static const std::unordered_map<std::string_view, Effect> effects = [] {
    std::unordered_map<std::string_view, Effect> table(std::begin(host_effects),
                                                       std::end(host_effects));
    for (const auto& help : forth::builtin_glossary()) {
      int takes = 0;
      int gives = 0;
      if (help.kind == forth::BuiltinHelp::Kind::word &&
          forth::builtin_stack_effect(help.name, takes, gives)) {
        table.emplace(help.name, Effect{takes, gives});
      }
    }
    return table;
  }();
  const auto found = effects.find(word);
  if (found == effects.end()) return std::nullopt;
  return found->second;
}

std::optional<Effect> sigil_effect(char sigil) {
  const forth::BuiltinHelp* help =
      forth::builtin_help(std::string_view(&sigil, 1), forth::BuiltinHelp::Kind::sigil);
  if (help == nullptr || !help->fixed) return std::nullopt;
  return Effect{help->takes, help->gives};
}

// Running one effect after another.
struct Depth {
  long now = 0;
  long lowest = 0;
  void run(const Effect& effect) {
    lowest = std::min(lowest, now - effect.takes);
    now += effect.gives - effect.takes;
  }
  Effect effect() const { return {-lowest, now - lowest}; }
};

std::optional<Effect> word_effect(Walk& walk, const std::string& name);

// The effect of a token that runs, as the dictionaries stand now; none when it is not
// certain. opens is set to the closer of a form that the token opens.
std::optional<Effect> token_effect(Walk& walk, const std::string& token, bool expand_aliases,
                                   std::string& opens) {
  const Vocabulary& vocabulary = walk.vocabulary;
  if (walk.unsure_names.count(token)) return std::nullopt;
  if (expand_aliases) {
    const auto alias = walk.aliases_now.find(token);
    if (alias != walk.aliases_now.end()) {
      if (!alias->second) return std::nullopt;
      return token_effect(walk, *alias->second, false, opens);
    }
    const auto builtin = vocabulary.aliases.find(token);
    if (builtin != vocabulary.aliases.end()) {
      return token_effect(walk, builtin->second, false, opens);
    }
  }
  if (walk.bodies.count(token)) return word_effect(walk, token);
  if (vocabulary.words.count(token)) {
    for (const auto& rule : form_rules) {
      if (rule.opener == token) {
        opens = rule.closer;
        return Effect{};
      }
    }
    if (token == ";") return std::nullopt;  // Defines a word.
    return fixed_effect(token);
  }
  if (!token.empty() && vocabulary.sigils.count(token[0])) {
    // Definitions and aliases change what later tokens do.
    if (token[0] == ':' || token[0] == '/' || token[0] == '@') return std::nullopt;
    return sigil_effect(token[0]);
  }
  double value = 0;
  if (forth::read_literal(token.c_str(), value) == forth::LiteralResult::number) {
    return Effect{0, 1};
  }
  return std::nullopt;
}

// The effect of a list run straight through; none when any token's is unknown or a
// form is left open.
std::optional<Effect> list_effect(Walk& walk, const std::vector<std::string>& tokens) {
  Depth depth;
  std::string closer;
  std::vector<std::string> gathered;
  std::optional<std::vector<std::string>> block;  // What the last block form holds.
  for (const auto& token : tokens) {
    if (!closer.empty()) {
      if (token != closer) {
        gathered.push_back(token);
      } else {
        if (closer == "]" || closer == "}") block = std::move(gathered);
        closer.clear();
        gathered.clear();
      }
      continue;
    }
    const bool builtin = walk.vocabulary.words.count(token) && !walk.bodies.count(token) &&
                         !walk.aliases_now.count(token) && !walk.unsure_names.count(token);
    if (builtin &&
        (token == "execute" || token == "iftrue" || token == "iffalse" || token == "times")) {
      // A block that leaves the depth as it found it is balanced, however often it runs;
      // what it takes counts only where it surely runs.
      const std::optional<Effect> ran = block ? list_effect(walk, *block) : std::nullopt;
      if (!ran || (token != "execute" && ran->takes != ran->gives)) return std::nullopt;
      depth.run(token == "execute" ? *ran : Effect{1, 0});
      block.reset();  // What ran may have replaced it.
      continue;
    }
    const std::optional<Effect> effect = token_effect(walk, token, true, closer);
    if (!effect) return std::nullopt;
    depth.run(*effect);
    // A word of the program's own or an alias may run a block form, "'" copies a word,
    // a stray closer copies the leftovers.
    if ((!builtin &&
         (walk.bodies.count(token) || walk.aliases_now.count(token) || token[0] == '\'')) ||
        token == "]" || token == "}") {
      block.reset();
    }
  }
  if (!closer.empty()) return std::nullopt;
  return depth.effect();
}

std::optional<Effect> word_effect(Walk& walk, const std::string& name) {
  const auto known = walk.effects.find(name);
  if (known != walk.effects.end()) return known->second;
  const auto body = walk.bodies.find(name);
  // A word that runs itself again has an effect only through its branches.
  if (body == walk.bodies.end() || !walk.computing.insert(name).second) return std::nullopt;
  const std::optional<Effect> effect = list_effect(walk, body->second);
  walk.computing.erase(name);
  walk.effects[name] = effect;
  return effect;
}

std::string values(long count) {
  return std::to_string(count) + (count == 1 ? " value" : " values");
}

// Applies a token's effect to the depth at the top level: reports an underflow that is
// certain, and forgets the depth where the effect is not known.
void apply(Walk& walk, Reader& reader, const Token& token, const std::string& name,
           std::optional<Effect> effect) {
  if (reader.deferred || !reader.depth) return;
  if (!effect) {
    reader.depth.reset();
    return;
  }
  if (effect->takes > *reader.depth) {
    std::string message = in_quotes(name) + " takes " + values(effect->takes) + "; at most " +
                          std::to_string(*reader.depth) + " can be on the stack here";
    if (const forth::BuiltinHelp* help = forth::builtin_help(name);
        help != nullptr && help->fixed && !walk.bodies.count(name)) {
      message += ": " + in_quotes(name) + " is " + std::string(help->effect);
    }
    report(walk, token.where, message, "stack-underflow");
    // It fails there; what follows is judged as if it did not.
    reader.depth.reset();
    return;
  }
  *reader.depth += effect->gives - effect->takes;
}

// A definition of name, wherever made: a built-in replaced is said once, and every
// effect known so far may change.
void defining(Walk& walk, Reader& reader, const std::string& name, const Token& where,
              const std::optional<std::vector<std::string>>& body) {
  walk.effects.clear();
  walk.plain.clear();
  if (walk.vocabulary.words.count(name) && !walk.defined_words.count(name) &&
      walk.replaced_builtins.insert(name).second) {
    report(walk, where.where,
           in_quotes(where.text) + " redefines the built-in word " + in_quotes(name) +
               ", everywhere it runs from here on, in words defined before too; choose "
               "another name if the built-in was not meant to go",
           "redefined");
  }
  if (reader.deferred || !body || !reader.certain) {
    walk.unsure_names.insert(name);
    walk.bodies.erase(name);
    return;
  }
  walk.bodies[name] = *body;
  walk.including.erase(name);
}

std::vector<std::string> texts(const std::vector<Token>& tokens) {
  std::vector<std::string> result;
  result.reserve(tokens.size());
  for (const auto& token : tokens) result.push_back(token.text);
  return result;
}

// Checks a block's or definition's tokens as the code they become, closed by closer;
// returns the list's number. A body whose "included" waits for the call says so in
// stopped.
std::size_t check_list(Walk& walk, const OpenForm& outer, const Token& closer, bool defer_includes,
                       bool& stopped) {
  Reader inner;
  inner.deferred = true;
  inner.defer_includes = defer_includes;
  inner.list = ++walk.lists;
  inner.text.reset();
  // ": name ..." is one mistake, which the empty-name finding tells whole.
  if (outer.rule->kind == FormKind::definition && outer.name.empty() && !outer.gathered.empty()) {
    walk.quiet.insert(outer.gathered.front().where.order);
    walk.hints[outer.opener.where.order] = join(texts(outer.gathered));
  }
  for (const auto& token : outer.gathered) {
    feed(walk, inner, token);
    if (inner.stopped) break;
  }
  stopped = inner.stopped;
  if (!inner.form || inner.stopped) return inner.list;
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
    return inner.list;
  }
  report(walk, closer.where,
         in_quotes(closer.text) + " ends the " + std::string(outer.rule->what) + " opened at " +
             place(walk, outer.opener.where, closer.where) + ", cutting short the " +
             std::string(cut.rule->what) + " that " + in_quotes(cut.opener.text) + " opened at " +
             place(walk, cut.opener.where, closer.where) + ": what follows runs as code; a " +
             std::string(cut.rule->what) + " inside a " + std::string(outer.rule->what) +
             " cannot hold " + in_quotes(closer.text),
         "nested-form");
  return inner.list;
}

void close_form(Walk& walk, Reader& reader, const Token& closer) {
  OpenForm form = std::move(*reader.form);
  reader.form.reset();
  // The closing words leave the gathered tokens behind, except "*/".
  reader.collected.emplace();
  if (form.rule->kind != FormKind::comment) *reader.collected = texts(form.gathered);
  bool stopped = false;
  switch (form.rule->kind) {
    case FormKind::comment:
      return;
    case FormKind::text:
      reader.text = join(reader.collected.value());
      return;
    case FormKind::block:
      reader.block_list = check_list(walk, form, closer, false, stopped);
      reader.block = reader.collected;
      return;
    case FormKind::definition: {
      const bool top = !reader.deferred && reader.certain;
      check_list(walk, form, closer, top, stopped);
      defining(walk, reader, form.name, form.opener, reader.collected);
      define(walk.defined_words, form.name, closer.where.order);
      if (stopped) {
        const std::string name = form.name;
        walk.including[name] = IncludingWord{std::move(form), closer, false};
      }
      return;
    }
  }
}

void open_form(Reader& reader, const FormRule& rule, const Token& opener, std::string name) {
  reader.form = OpenForm{&rule, opener, std::move(name), {}};
}

// Running stored tokens may open and close forms and set the text and the block.
void forget_state(Reader& reader) {
  reader.text.reset();
  reader.collected.reset();
  reader.block.reset();
  reader.block_list = 0;
  reader.loop_list = 0;
}

// One name for one file however it is reached, so that no cycle of inclusions is followed.
std::string canonical_path(const std::string& path) {
  std::error_code error;
  std::string canonical = std::filesystem::weakly_canonical(path, error).string();
  return error ? path : canonical;
}

// Whether path names a file whose lines are there to be read: not a device, a pipe or
// a process's own descriptor, which may wait for input or never end.
bool regular_file(const std::string& path, const std::string& canonical) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  return canonical.rfind("/dev/", 0) != 0 && canonical.rfind("/proc/", 0) != 0;
}

void include(Walk& walk, Reader& reader, const Token& token) {
  if (!reader.text) {
    note_dynamic(walk, "\"included\" opens a file whose name is made at run time");
    reader.depth.reset();
    return forget_state(reader);
  }
  const std::string path = *reader.text;
  const std::string canonical = canonical_path(path);
  if (std::find(walk.reading.begin(), walk.reading.end(), canonical) != walk.reading.end()) {
    // Already being read: its names are being followed.
    reader.depth.reset();
    return forget_state(reader);
  }
  std::ifstream file;
  if (!regular_file(path, canonical) || !open_program_file(path, file)) {
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    note_dynamic(walk, "the file " + in_quotes(path) + " included at " +
                           place(walk, token.where, token.where) +
                           (exists && !std::filesystem::is_directory(path, error)
                                ? " is no regular file, and what it gives is known only then"
                                : " cannot be read"));
    reader.depth.reset();
    return forget_state(reader);
  }
  if (reader.deferred && reader.defer_includes) {
    // Read where the word runs, with what is defined then; the rest of the body waits.
    reader.stopped = true;
    return;
  }
  walk.reading.push_back(canonical);
  if (reader.deferred) {
    // It runs when the list does; its own lines run at once then.
    Reader top;
    top.certain = false;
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

// Runs a top-level call of a word whose body includes a file: the body's tokens, and
// the file's in their place, as if they stood where the call does.
void expand_call(Walk& walk, Reader& reader, const std::string& name) {
  IncludingWord& word = walk.including.at(name);
  word.expanded = true;
  walk.expanding.insert(name);
  const std::vector<Token> body = word.form.gathered;
  for (const auto& token : body) {
    if (walk.ended) break;
    Token now = token;
    now.where.order = walk.order++;
    feed(walk, reader, now);
  }
  walk.expanding.erase(name);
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

// A built-in word that runs (no form is open, and no definition of the program's own
// hides it).
void run_builtin(Walk& walk, Reader& reader, const Token& token) {
  const Vocabulary& vocabulary = walk.vocabulary;
  const std::string& text = token.text;
  // Perhaps replaced by a definition that runs at a time no one knows.
  const bool sure = !walk.unsure_names.count(text);
  if (!sure) reader.depth.reset();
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
      defining(walk, reader, *reader.text, token, reader.collected);
      define(walk.defined_words, *reader.text, token.where.order);
    }
    if (rule->kind == FormKind::text) {
      reader.text.reset();
      if (reader.collected) reader.text = join(*reader.collected);
    }
    if (rule->kind == FormKind::comment && reader.collected) reader.collected->clear();
    if (rule->kind == FormKind::block) {
      reader.block = reader.collected;
      reader.block_list = 0;  // Never checked as a list of its own.
    }
    return;
  }
  if (!reader.deferred && reader.certain) {
    if (text == "bye" && sure) {
      walk.ended = true;
      return;
    }
    if (text == "clear") {
      reader.depth = 0;
      return;
    }
    for (const auto& [word, pops] : control_pops) {
      if (word != text) continue;
      // Whether the block runs, and how often, is known only then: the depth after is
      // known only when the block leaves it as it found it.
      apply(walk, reader, token, text, Effect{pops, 0});
      std::optional<Effect> block;
      if (reader.block && text != "repeat") block = list_effect(walk, *reader.block);
      if (!block || block->takes != block->gives) reader.depth.reset();
      if (text == "repeat" && reader.loop_list != 0 && reader.block_list != 0) {
        // The first pass runs the body, then the condition, at once.
        walk.certain_lists.insert(reader.loop_list);
        walk.certain_lists.insert(reader.block_list);
      }
      break;
    }
    if (text == "while" || text == "until") reader.loop_list = reader.block_list;
    if (text == "execute") {
      apply(walk, reader, token, text,
            reader.block ? list_effect(walk, *reader.block) : std::nullopt);
    } else if (text != "included" &&
               !std::any_of(std::begin(control_pops), std::end(control_pops),
                            [&](const auto& entry) { return entry.first == text; })) {
      const std::optional<Effect> effect = fixed_effect(text);
      apply(walk, reader, token, text, effect);
      if (effect && sure && text != "while" && text != "until" &&
          std::none_of(std::begin(word_effects), std::end(word_effects),
                       [&](const auto& entry) { return entry.first == text; })) {
        walk.plain.emplace(text, *effect);
      }
    }
  }
  for (const auto& [word, effect] : word_effects) {
    if (word != text) continue;
    switch (effect) {
      case WordEffect::includes:
        return include(walk, reader, token);
      case WordEffect::interprets:
        reader.depth.reset();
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
}

// Forth's «." hello"»: the words up to the closing quote make the text of one finding.
void note_dot_quote(Walk& walk, const Token& token) {
  constexpr std::size_t longest = 32;  // Tokens looked at for the closing quote.
  if (walk.dot_quote) {
    walk.quiet.insert(token.where.order);
    std::string_view word = token.text;
    const bool last = word.back() == '"';
    if (last) word.remove_suffix(1);
    if (!word.empty()) walk.dot_quote_text += std::string(word) + " ";
    if (last) {
      walk.hints[*walk.dot_quote] =
          "; a text is written " + in_quotes("( " + walk.dot_quote_text + ") ..");
    }
    if (last || token.where.order - *walk.dot_quote > longest) walk.dot_quote.reset();
    return;
  }
  if (std::string_view(token.text) == ".\"" && !walk.vocabulary.words.count(token.text)) {
    walk.dot_quote = token.where.order;
    walk.dot_quote_text.clear();
  }
}

// A token that runs (no form is open). An alias known by now runs its replacement, which
// may open a form; one defined later is checked once the whole input has been read. A
// word of the program's own comes before a built-in and a sigil form spelled like it.
void evaluate(Walk& walk, Reader& reader, const Token& token, bool expand_aliases) {
  const Vocabulary& vocabulary = walk.vocabulary;
  const std::string& text = token.text;
  if (expand_aliases) note_dot_quote(walk, token);
  const bool top = !reader.deferred && reader.certain;
  if (expand_aliases && top) {
    const auto plain = walk.plain.find(text);
    if (plain != walk.plain.end()) return apply(walk, reader, token, text, plain->second);
  }
  if (expand_aliases) {
    const auto alias = walk.aliases_now.find(text);
    if (alias != walk.aliases_now.end()) {
      if (alias->second) {
        evaluate(walk, reader, Token{*alias->second, token.where}, false);
      } else {
        reader.depth.reset();
      }
      return;
    }
    const auto builtin = vocabulary.aliases.find(text);
    if (builtin != vocabulary.aliases.end()) {
      return evaluate(walk, reader, Token{builtin->second, token.where}, false);
    }
  }
  const bool own_word = (top && walk.bodies.count(text)) ||
                        (!vocabulary.words.count(text) &&
                         (walk.defined_words.count(text) || (!top && walk.bodies.count(text))));
  if (own_word) {
    if (top && walk.including.count(text) && !walk.expanding.count(text)) {
      if (expand_aliases) walk.uses.push_back(Use{token, false, reader.list, {}});
      return expand_call(walk, reader, text);
    }
    apply(walk, reader, token, text,
          walk.unsure_names.count(text) ? std::nullopt : word_effect(walk, text));
    forget_state(reader);
    // At the top level it is a word here, whatever comes later.
    if (expand_aliases && !top) walk.uses.push_back(Use{token, reader.deferred, reader.list, {}});
    return;
  }
  if (vocabulary.words.count(text)) return run_builtin(walk, reader, token);
  Use use{token, reader.deferred, reader.list, {}};
  std::optional<Effect> plain;  // The effect, when the token is one of the plain ones.
  if (!text.empty() && vocabulary.sigils.count(text[0])) {
    const std::string name = text.substr(1);
    switch (text[0]) {
      case '=':
      case '+':
      case '-':
        define(walk.stored, name, token.where.order);
        break;
      case '/':
        defining(walk, reader, name, token, std::nullopt);
        define(walk.defined_words, name, token.where.order);
        break;
      case '\'':
        reader.block.reset();  // The word's tokens, or its name.
        reader.block_list = 0;
        break;
      case '@':
        walk.effects.clear();
        walk.plain.clear();
        if (reader.deferred || !reader.certain) walk.unsure_names.insert(name);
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
    } else {
      const std::optional<Effect> effect =
          name.empty() && text[0] == '$' ? std::nullopt : sigil_effect(text[0]);
      apply(walk, reader, token, text, effect);
      if (!name.empty() && std::string_view("$=+-").find(text[0]) != std::string_view::npos) {
        plain = effect;
      }
    }
  } else {
    double value = 0;
    if (forth::read_literal(text.c_str(), value) == forth::LiteralResult::number) {
      plain = Effect{0, 1};
    }
    apply(walk, reader, token, text, plain);
  }
  // A replacement was checked where its alias was made.
  if (!expand_aliases) return;
  const std::size_t findings = walk.findings.size();
  if (!settle_now(walk, use)) return walk.uses.push_back(std::move(use));
  if (top && plain && walk.findings.size() == findings) walk.plain.emplace(text, *plain);
}

void feed(Walk& walk, Reader& reader, const Token& token) {
  if (walk.ended || reader.stopped) return;
  if (!reader.form) return evaluate(walk, reader, token, true);
  OpenForm& form = *reader.form;
  if (std::string_view(token.text) == form.rule->closer) return close_form(walk, reader, token);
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
    // Most tokens of a long program are plain: their depth moves without more ado.
    if (!reader.form && !reader.deferred && reader.certain && !reader.stopped && !walk.ended &&
        !walk.dot_quote) {
      const auto plain = walk.plain.find(token);
      if (plain != walk.plain.end() && (!reader.depth || plain->second.takes <= *reader.depth)) {
        if (reader.depth) *reader.depth += plain->second.gives - plain->second.takes;
        ++walk.order;
        continue;
      }
    }
    feed(walk, reader,
         Token{std::string(token), {file, line, span.offset - line_start + 1, walk.order++}});
  }
  return true;
}

void read_file(Walk& walk, Reader& reader, const std::string& path, std::istream& in) {
  const std::size_t file = walk.files.size();
  walk.files.push_back(path);
  std::string line;
  for (std::size_t number = 1; !walk.ended && forth::read_line(in, line); ++number) {
    read_text(walk, reader, file, line, number);
  }
}

// What a number literal's token says: false when it is no number.
bool number_findings(Walk& walk, const Use& use) {
  const std::string& text = use.token.text;
  double value = 0;
  const forth::LiteralResult literal = forth::read_literal(text.c_str(), value);
  if (literal == forth::LiteralResult::out_of_range) {
    report(
        walk, use.token.where,
        in_quotes(text) + " is out of the range of a double: it fails with \"stod\" when it runs",
        "number-range");
    return true;
  }
  if (literal != forth::LiteralResult::number) return false;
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
  return true;
}

void sign_finding(Walk& walk, const Use& use, const std::string& name) {
  char* end = nullptr;
  forth::strtod_classic(name.c_str(), &end);
  if (end == name.c_str() || static_cast<std::size_t>(end - name.c_str()) != name.size()) return;
  const bool minus = use.token.text[0] == '-';
  report(walk, use.token.where,
         in_quotes(use.token.text) + (minus ? " subtracts the top from" : " adds the top to") +
             " the variable named " + in_quotes(name) + "; it is no number: write " +
             in_quotes(minus ? name + " negate" : name) + " for the " + (minus ? "negative " : "") +
             "number",
         "sign-sigil");
}

// Judges a top-level token at once where nothing read later can change the verdict
// (top-level code sees only what came before it), so that a long straight-line program
// keeps no list of its tokens; false for what must wait for the whole input.
bool settle_now(Walk& walk, const Use& use) {
  const std::string& text = use.token.text;
  if (use.deferred || use.list != 0) return false;
  if (walk.vocabulary.words.count(text) || walk.defined_words.count(text) ||
      walk.defined_aliases.count(text)) {
    return true;
  }
  if (text.empty()) return false;
  if (walk.vocabulary.sigils.count(text[0])) {
    if (text.size() == 1) return false;
    const std::string name = text.substr(1);
    switch (text[0]) {
      case '=':
      case ':':
      case '/':
        return true;
      case '+':
      case '-':
        sign_finding(walk, use, name);
        return true;
      case '$':
        return walk.stored.count(name) != 0;
      case '\'':
      case '?':
        return walk.vocabulary.words.count(name) || walk.defined_words.count(name);
      default:
        return false;
    }
  }
  return number_findings(walk, use);
}

// "; did you mean 'x'?" for the closest candidate, when one is close enough.
std::string suggestion(std::string_view name, const forth::NameIndex& candidates,
                       std::string_view prefix) {
  const std::string best = forth::nearest_name(name, candidates);
  if (best.empty()) return {};
  return "; did you mean " + in_quotes(std::string(prefix) + best) + "?";
}

struct Resolver {
  Walk& walk;
  std::unordered_map<std::string, std::size_t> names;  // Every known name, for suggestions.
  // Suggestions already found, by name: a misspelling tends to come back.
  std::unordered_map<std::string, std::string> known_suggestions;
  std::unordered_map<std::string, std::string> variable_suggestions;
  // The names made ready for suggestions, when the first one is asked for.
  std::optional<forth::NameIndex> name_index;
  std::optional<forth::NameIndex> variable_index;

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
                                    const std::string& name, std::optional<forth::NameIndex>& index,
                                    const Names& candidates, std::string_view prefix) {
    const auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    if (!index) {
      index = forth::make_name_index(
          candidates, [](const auto& entry) -> std::string_view { return entry.first; });
    }
    return cache.emplace(name, suggestion(name, *index, prefix)).first->second;
  }

  void unknown(const Use& use, const std::string& name, const std::string& what) {
    if (dynamic() || walk.quiet.count(use.token.where.order)) return;
    std::string message = what;
    if (walk.defined_words.count(name) || walk.defined_aliases.count(name)) {
      message += "; it is defined only later, and this runs at once: define it first";
    } else if (const auto hint = walk.hints.find(use.token.where.order); hint != walk.hints.end()) {
      message += hint->second;
    } else if (const std::string_view habit = forth_habit(name); !habit.empty()) {
      message += habit;
    } else {
      const std::string& near = suggest(known_suggestions, name, name_index, names, "");
      // A variable's name alone, as a Forth "i" is: reading it takes the "$".
      if (near.empty() && (name == "i" || walk.stored.count(name))) {
        message += "; did you mean " + in_quotes("$" + name) + "?";
      } else {
        message += near;
      }
    }
    report(walk, use.token.where, message, "unknown-word");
  }

  // What Forth words that this language has not become here.
  static std::string_view forth_habit(std::string_view name) {
    if (name == "if" || name == "else" || name == "then") {
      return "; there is no 'if': a block runs on a flag with 'iftrue' or 'iffalse', as in "
             "'{ ... } iftrue'";
    }
    if (name == "do" || name == "?do" || name == "loop" || name == "+loop") {
      return "; there is no 'do' loop: 'times' runs a block n times, the pass number in "
             "'$i', as in '[ ... ] 10 times'";
    }
    if (name == "begin" || name == "again") {
      return "; a loop is written '{ body } while { condition } repeat', or with 'until'";
    }
    if (name == ".\"") return "; a text is written '( ... ) ..'";
    return {};
  }

  void resolve(const Use& use) {
    const std::string& text = use.token.text;
    if (is_alias(text, use) || is_word(text, use)) return;
    if (!text.empty() && walk.vocabulary.sigils.count(text[0])) return resolve_sigil(use);
    if (number_findings(walk, use)) return;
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
        return sign_finding(walk, use, name);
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
                   suggest(variable_suggestions, name, variable_index, walk.stored, "$"),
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
        if (const auto body = walk.hints.find(use.token.where.order); body != walk.hints.end()) {
          message =
              "':' alone opens a definition of the word with the empty name, whose body is "
              "every token up to ';' (" +
              in_quotes(body->second) + "); write the name right after the colon, as in " +
              in_quotes(":" + body->second + " ;");
        } else {
          message =
              "':' alone opens a definition of the word with the empty name; write the name "
              "right after the colon, as in ':name'";
        }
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
      message += suggest(known_suggestions, replaced, name_index, names, "");
    }
    report(walk, use.token.where, message, "unknown-word");
  }
};

Report finish(Walk& walk, const Reader& top) {
  if (top.form && !walk.ended) {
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
  // A word that includes a file but never runs at the top level: its body is judged as
  // code that runs later, the file read on its own.
  std::vector<std::string> unexpanded;
  for (const auto& [name, word] : walk.including) {
    if (!word.expanded) unexpanded.push_back(name);
  }
  std::sort(unexpanded.begin(), unexpanded.end());
  for (const auto& name : unexpanded) {
    const IncludingWord word = walk.including.at(name);
    bool stopped = false;
    check_list(walk, word.form, word.closer, false, stopped);
  }
  // The first pass of a top-level loop runs at once, its body then its condition.
  for (auto& use : walk.uses) {
    if (use.list != 0 && walk.certain_lists.count(use.list)) use.deferred = false;
  }
  Resolver resolver(walk);
  for (const auto& use : walk.uses) resolver.resolve(use);
  std::stable_sort(walk.findings.begin(), walk.findings.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Report result;
  // A file included twice, or a body run at its call, gives the same finding again.
  std::set<std::tuple<std::string, std::size_t, std::size_t, std::string, std::string>> said;
  for (auto& [order, finding] : walk.findings) {
    if (!said.emplace(finding.file, finding.line, finding.column, finding.check, finding.message)
             .second) {
      continue;
    }
    result.findings.push_back(std::move(finding));
  }
  if (!walk.dynamic_reason.empty()) {
    result.notes.push_back(walk.dynamic_reason +
                           ", so the unknown-word and unset-variable checks may be incomplete");
  }
  return result;
}

}  // namespace

bool open_program_file(const std::string& path, std::ifstream& file, std::string* reason) {
  std::error_code error;
  const auto fail = [&](const char* why) {
    if (reason != nullptr) *reason = why;
    return false;
  };
  if (path.find('\0') != std::string::npos) return fail("the name holds a NUL byte");
  if (std::filesystem::is_directory(path, error)) return fail(std::strerror(EISDIR));
  errno = 0;
  file.open(path);
  if (!file.is_open()) return fail(errno != 0 ? std::strerror(errno) : "it cannot be opened");
  return true;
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
  top.depth = 0;
  read_file(walk, top, name, in);
  return finish(walk, top);
}

Report check_code(const Vocabulary& vocabulary, const std::string& name, std::string_view code) {
  Walk walk{vocabulary};
  walk.files.push_back(name);
  Reader top;
  top.depth = 0;
  read_text(walk, top, 0, code, 1);
  return finish(walk, top);
}

}  // namespace checker
