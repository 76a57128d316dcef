// Requests and notifications: what each method answers, and the protocol's errors for
// what a client should not have sent.
#include "server.hpp"

#include <algorithm>
#include <new>
#include <streambuf>
#include <unordered_set>
#include <utility>
#include <vector>

#include "builtins.hpp"
#include "host.hpp"
#include "tokens.hpp"

namespace lsp {
namespace {

// The protocol's error codes.
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int internal_error = -32603;
constexpr int server_not_initialized = -32002;
constexpr int request_failed = -32803;

struct RequestError {
  int code;
  std::string message;
};

// Reads a document held in memory as a stream, without a copy.
struct ViewBuffer : std::streambuf {
  explicit ViewBuffer(std::string_view text) {
    char* first = const_cast<char*>(text.data());
    setg(first, first, first + text.size());
  }
};

Json error_answer(const Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::size_t count(const Json& params, const char* key) {
  const Json& value = params.at(key);
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<long long>() >= 0)) {
    throw RequestError{invalid_params, std::string(key) + " must be a whole number of 0 or more"};
  }
  return value.get<std::size_t>();
}

Position position_of(const Json& params) {
  const Json& position = params.at("position");
  return {count(position, "line"), count(position, "character")};
}

// A file: URI's path, its %XX escapes decoded; empty for any other URI.
std::string path_of(const std::string& uri) {
  static constexpr std::string_view scheme = "file://";
  if (uri.compare(0, scheme.size(), scheme) != 0) return {};
  std::string path;
  for (std::size_t at = scheme.size(); at < uri.size(); ++at) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (uri[at] == '%' && at + 2 < uri.size() && hex(uri[at + 1]) >= 0 && hex(uri[at + 2]) >= 0) {
      path += static_cast<char>(hex(uri[at + 1]) * 16 + hex(uri[at + 2]));
      at += 2;
    } else {
      path += uri[at];
    }
  }
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

// The token around offset: [first, last), empty when offset is in whitespace.
std::pair<std::size_t, std::size_t> token_around(std::string_view text, std::size_t offset) {
  std::size_t first = std::min(offset, text.size());
  while (first > 0 && !forth::is_space(text[first - 1])) --first;
  std::size_t last = std::min(offset, text.size());
  while (last < text.size() && !forth::is_space(text[last])) ++last;
  return {first, last};
}

const forth::BuiltinHelp* help_for_word(const std::string& name) {
  if (const auto* help = forth::builtin_help(name)) return help;
  return host_word_help(name);
}

std::string help_text(const forth::BuiltinHelp& help, std::string_view shown) {
  return "```\n" + std::string(shown) + " " + std::string(help.effect) + "\n```\n" +
         std::string(help.summary);
}

// One source line for a hover, shortened when long.
std::string quoted_line(const Document& document, std::size_t offset) {
  const Position where = document.position(offset, Encoding::utf8);
  std::string line(document.line(where.line));
  const auto begin = line.find_first_not_of(" \t");
  line = begin == std::string::npos ? std::string() : line.substr(begin);
  if (line.size() > 120) {
    std::size_t cut = 117;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut) + "...";
  }
  return "line " + std::to_string(where.line + 1) + ": `" + line + "`";
}

// More findings than an editor could show would only cost memory and time to send.
constexpr std::size_t diagnostics_limit = 1000;

constexpr int kind_function = 3;  // CompletionItemKind
constexpr int kind_variable = 6;
constexpr int kind_constant = 21;

}  // namespace

Server::Server(std::function<void(const Json&)> send_message) : send_(std::move(send_message)) {
  forth::Context context;
  forth::load_builtins(context);
  install_host_words(context);
  vocabulary_ = checker::read_vocabulary(context);
}

void Server::notify(const std::string& method, Json params) {
  send_({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

void Server::show(int type, const std::string& text) {
  notify("window/showMessage", {{"type", type}, {"message", "tolva-lsp: " + text}});
}

void Server::too_large(std::size_t length) {
  send_(error_answer(nullptr, invalid_request,
                     "a message of " + std::to_string(length) +
                         " bytes was dropped unread: the limit is " +
                         std::to_string(message_limit)));
}

void Server::bad_header() {
  send_(error_answer(nullptr, parse_error, "a header without Content-Length"));
}

void Server::receive(std::string_view body) {
  Json message = Json::parse(body, nullptr, false);
  if (message.is_discarded()) {
    send_(error_answer(nullptr, parse_error, "the message is no JSON (or no UTF-8)"));
    return;
  }
  if (!message.is_object()) {
    send_(error_answer(nullptr, invalid_request, "a message is a JSON object"));
    return;
  }
  const bool request = message.contains("id");
  Json id = request ? message["id"] : Json();
  if (request && !id.is_string() && !id.is_number_integer()) {
    send_(error_answer(nullptr, invalid_request, "an id is a number or a string"));
    return;
  }
  const auto method_entry = message.find("method");
  if (method_entry == message.end() || !method_entry->is_string()) {
    // A response to a request of ours: the server sends none that need an answer.
    if (request && (message.contains("result") || message.contains("error"))) return;
    send_(error_answer(id, invalid_request, "a request or notification has a method"));
    return;
  }
  const std::string method = *method_entry;
  const Json params = message.contains("params") ? message["params"] : Json::object();

  if (!request) {
    if (method == "exit") {
      exited = true;
      exit_status = shut_down_ ? 0 : 1;
      return;
    }
    if (!initialized_ || shut_down_) return;
    try {
      bool known = false;
      dispatch(method, params, known);
    } catch (const std::bad_alloc&) {
      show(1, "out of memory handling " + method);
    } catch (const RequestError& error) {
      show(1, method + ": " + error.message);
    } catch (const std::exception& error) {
      show(1, method + ": " + error.what());
    }
    return;
  }

  if (!initialized_ && method != "initialize") {
    send_(error_answer(id, server_not_initialized, "the first request must be initialize"));
    return;
  }
  if (shut_down_) {
    send_(error_answer(id, invalid_request, "the server was shut down; only exit is left"));
    return;
  }
  if (initialized_ && method == "initialize") {
    send_(error_answer(id, invalid_request, "initialize was already received"));
    return;
  }
  try {
    bool known = false;
    Json result = dispatch(method, params, known);
    if (!known) {
      send_(error_answer(id, method_not_found, "no method " + method));
      return;
    }
    send_({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
    if (method == "initialize") initialized_ = true;
  } catch (const RequestError& error) {
    send_(error_answer(id, error.code, error.message));
  } catch (const Json::exception& error) {
    send_(error_answer(id, invalid_params, std::string("bad params: ") + error.what()));
  } catch (const std::bad_alloc&) {
    send_(error_answer(id, internal_error, "out of memory"));
  } catch (const std::exception& error) {
    send_(error_answer(id, internal_error, error.what()));
  }
}

Json Server::dispatch(const std::string& method, const Json& params, bool& known) {
  known = true;
  if (method == "initialize") return initialize(params);
  if (method == "shutdown") {
    shut_down_ = true;
    return nullptr;
  }
  if (method == "textDocument/didOpen") {
    did_open(params);
    return nullptr;
  }
  if (method == "textDocument/didChange") {
    did_change(params);
    return nullptr;
  }
  if (method == "textDocument/didSave") {
    const std::string uri = params.at("textDocument").at("uri");
    if (OpenDocument* open = find(params)) publish(uri, *open);
    return nullptr;
  }
  if (method == "textDocument/didClose") {
    const std::string uri = params.at("textDocument").at("uri");
    if (documents_.erase(uri)) {
      notify("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", Json::array()}});
    }
    return nullptr;
  }
  if (method == "textDocument/completion") return completion(params);
  if (method == "textDocument/hover") return hover(params);
  if (method == "textDocument/definition") return definition(params);
  if (method == "textDocument/references") return references(params);
  if (method == "textDocument/documentSymbol") return document_symbols(params);
  if (method == "textDocument/prepareRename") return prepare_rename(params);
  if (method == "textDocument/rename") return rename(params);
  known = false;
  return nullptr;
}

Json Server::initialize(const Json& params) {
  encoding_ = Encoding::utf16;
  const Json* offered = nullptr;
  if (params.is_object() && params.contains("capabilities")) {
    const Json& capabilities = params["capabilities"];
    if (capabilities.is_object() && capabilities.contains("general") &&
        capabilities["general"].is_object() &&
        capabilities["general"].contains("positionEncodings")) {
      offered = &capabilities["general"]["positionEncodings"];
    }
  }
  if (offered && offered->is_array()) {
    for (const Json& name : *offered) {
      if (name == "utf-8") encoding_ = Encoding::utf8;
    }
  }
  return {{"capabilities",
           {{"positionEncoding", encoding_ == Encoding::utf8 ? "utf-8" : "utf-16"},
            {"textDocumentSync",
             {{"openClose", true}, {"change", 2}, {"save", {{"includeText", false}}}}},
            {"completionProvider",
             {{"triggerCharacters", {"$", "=", "+", "-", "'", "?", "@", ":", "/"}}}},
            {"hoverProvider", true},
            {"definitionProvider", true},
            {"referencesProvider", true},
            {"documentSymbolProvider", true},
            {"renameProvider", {{"prepareProvider", true}}}}},
          {"serverInfo", {{"name", "tolva-lsp"}, {"version", std::string(version)}}}};
}

OpenDocument* Server::find(const Json& params) {
  const std::string uri = params.at("textDocument").at("uri");
  const auto entry = documents_.find(uri);
  return entry == documents_.end() ? nullptr : &entry->second;
}

const Analysis& Server::analysis_of(OpenDocument& open) {
  if (!open.analysis) open.analysis = analyse(open.document.text, vocabulary_);
  return *open.analysis;
}

void Server::did_open(const Json& params) {
  const Json& item = params.at("textDocument");
  const std::string uri = item.at("uri");
  const std::string& text = item.at("text").get_ref<const std::string&>();
  if (text.size() > document_limit) {
    documents_.erase(uri);
    show(2, uri + " is not read: its " + std::to_string(text.size()) +
                " bytes are more than the limit of " + std::to_string(document_limit));
    return;
  }
  OpenDocument open;
  open.document.set_text(text);
  if (item.contains("version") && item["version"].is_number_integer()) {
    open.document.version = item["version"];
  }
  open.path = path_of(uri);
  open.name = open.path.empty() ? uri : open.path;
  OpenDocument& stored = documents_[uri] = std::move(open);
  publish(uri, stored);
}

void Server::did_change(const Json& params) {
  const std::string uri = params.at("textDocument").at("uri");
  OpenDocument* open = find(params);
  if (!open) return;
  Document& document = open->document;
  for (const Json& change : params.at("contentChanges")) {
    const std::string& text = change.at("text").get_ref<const std::string&>();
    std::size_t first = 0;
    std::size_t last = document.text.size();
    if (change.contains("range")) {
      const Json& range = change["range"];
      const Json& start = range.at("start");
      const Json& end = range.at("end");
      first = document.offset({count(start, "line"), count(start, "character")}, encoding_);
      last = document.offset({count(end, "line"), count(end, "character")}, encoding_);
      if (first > last) std::swap(first, last);
    }
    if (document.text.size() - (last - first) + text.size() > document_limit) {
      documents_.erase(uri);
      show(2, uri + " is closed: the change makes it larger than the limit of " +
                  std::to_string(document_limit) + " bytes");
      notify("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", Json::array()}});
      return;
    }
    if (change.contains("range")) {
      replace_range(document, first, last, text);
    } else {
      document.set_text(text);
    }
  }
  const Json& identifier = params["textDocument"];
  if (identifier.contains("version") && identifier["version"].is_number_integer()) {
    document.version = identifier["version"];
  }
  open->analysis.reset();
  publish(uri, *open);
}

void Server::publish(const std::string& uri, OpenDocument& open) {
  const Document& document = open.document;
  ViewBuffer buffer(document.text);
  std::istream in(&buffer);
  const checker::Report report = checker::check_lines(vocabulary_, open.name, open.path, in);
  Json diagnostics = Json::array();
  for (const checker::Finding& finding : report.findings) {
    if (diagnostics.size() == diagnostics_limit) break;
    // Findings in the files it includes belong to those files.
    if (finding.file != open.name || finding.line == 0 || finding.line > document.line_count()) {
      continue;
    }
    const std::size_t line_start = document.line_starts[finding.line - 1];
    const std::size_t first =
        std::min(line_start + (finding.column == 0 ? 0 : finding.column - 1), document.text.size());
    std::size_t last = first;
    while (last < document.text.size() && !forth::is_space(document.text[last])) ++last;
    diagnostics.push_back({{"range", range(document, first, last)},
                           {"severity", 2},
                           {"code", finding.check},
                           {"source", "tolva-check"},
                           {"message", finding.message}});
  }
  Json params = {{"uri", uri}, {"diagnostics", std::move(diagnostics)}};
  params["version"] = document.version;
  notify("textDocument/publishDiagnostics", std::move(params));
}

Json Server::range(const Document& document, std::size_t first, std::size_t last) const {
  const Position start = document.position(first, encoding_);
  const Position end = document.position(last, encoding_);
  return {{"start", {{"line", start.line}, {"character", start.character}}},
          {"end", {{"line", end.line}, {"character", end.character}}}};
}

Json Server::location(const std::string& uri, const Document& document, const Occurrence& o) const {
  return {{"uri", uri}, {"range", range(document, o.offset, o.offset + o.length)}};
}

Json Server::completion(const Json& params) {
  Json items = Json::array();
  OpenDocument* open = find(params);
  if (!open) return {{"isIncomplete", false}, {"items", std::move(items)}};
  const Document& document = open->document;
  const std::size_t offset = document.offset(position_of(params), encoding_);
  const Analysis& analysis = analysis_of(*open);
  if (analysis.in_quiet(offset)) return {{"isIncomplete", false}, {"items", std::move(items)}};
  std::size_t start = offset;
  while (start > 0 && !forth::is_space(document.text[start - 1])) --start;
  const std::string prefix = document.text.substr(start, offset - start);
  std::unordered_set<std::string> labels;

  const auto add = [&](const std::string& label, const std::string& name, std::size_t from,
                       int kind, const std::string& detail, std::string_view documentation) {
    if (!labels.insert(label).second) return;
    Json item = {{"label", label},
                 {"kind", kind},
                 {"detail", detail},
                 {"filterText", name},
                 {"textEdit", {{"range", range(document, from, offset)}, {"newText", name}}}};
    if (!documentation.empty()) item["documentation"] = std::string(documentation);
    items.push_back(std::move(item));
  };
  const auto user_detail = [&](const Symbol& symbol) {
    const auto made = analysis.definitions(symbol);
    if (made.empty()) return std::string(symbol.kind == SymbolKind::variable ? "variable" : "");
    return quoted_line(document, made.front()->offset);
  };
  const auto starts = [](const std::string& name, std::string_view with) {
    return name.compare(0, with.size(), with) == 0;
  };
  // Words: the file's own first, since a definition replaces a built-in of that name.
  const auto add_words = [&](const std::string& sigil, std::string_view typed, std::size_t from,
                             bool with_aliases) {
    for (const Symbol& symbol : analysis.symbols) {
      if (symbol.kind == SymbolKind::variable ||
          (symbol.kind == SymbolKind::alias && !with_aliases) || !starts(symbol.name, typed)) {
        continue;
      }
      add(sigil + symbol.name, symbol.name, from,
          symbol.kind == SymbolKind::word ? kind_function : kind_constant, user_detail(symbol),
          symbol.kind == SymbolKind::word ? "a word of this file" : "an alias of this file");
    }
    std::vector<forth::BuiltinHelp> known = host_glossary();
    const auto& builtins = forth::builtin_glossary();
    known.insert(known.begin(), builtins.begin(), builtins.end());
    for (const forth::BuiltinHelp& help : known) {
      const std::string name(help.name);
      if (help.kind == forth::BuiltinHelp::Kind::sigil || !starts(name, typed)) continue;
      if (help.kind == forth::BuiltinHelp::Kind::alias && !with_aliases) continue;
      add(sigil + name, name, from,
          help.kind == forth::BuiltinHelp::Kind::alias ? kind_constant : kind_function,
          std::string(help.effect), help.summary);
    }
  };

  if (!prefix.empty() && vocabulary_.sigils.count(prefix[0])) {
    const std::string sigil(1, prefix[0]);
    const std::string_view typed = std::string_view(prefix).substr(1);
    switch (prefix[0]) {
      case '$':
      case '=':
      case '+':
      case '-':
        for (const Symbol& symbol : analysis.symbols) {
          // A name only read is the mistake being typed, not one to offer.
          if (symbol.kind != SymbolKind::variable || !starts(symbol.name, typed) ||
              analysis.definitions(symbol).empty()) {
            continue;
          }
          add(sigil + symbol.name, symbol.name, start + 1, kind_variable, user_detail(symbol),
              "a variable of this file");
        }
        break;
      case '\'':
      case '?':
        add_words(sigil, typed, start + 1, prefix[0] == '?');
        break;
      case '@':
      case ':':
      case '/':
        for (const Symbol& symbol : analysis.symbols) {
          const SymbolKind wanted = prefix[0] == '@' ? SymbolKind::alias : SymbolKind::word;
          if (symbol.kind != wanted || !starts(symbol.name, typed)) continue;
          add(sigil + symbol.name, symbol.name, start + 1,
              wanted == SymbolKind::word ? kind_function : kind_constant, user_detail(symbol),
              "redefines it");
        }
        break;
      default:
        break;
    }
  }
  // Whole tokens: "-rot" and "/mod" are words although they start with a sigil.
  add_words("", prefix, start, true);
  return {{"isIncomplete", false}, {"items", std::move(items)}};
}

Json Server::hover(const Json& params) {
  OpenDocument* open = find(params);
  if (!open) return nullptr;
  const Document& document = open->document;
  const std::size_t offset = document.offset(position_of(params), encoding_);
  const auto [first, last] = token_around(document.text, offset);
  if (first == last) return nullptr;
  const Analysis& analysis = analysis_of(*open);
  // Inside a comment or text, but not its opening or closing word.
  if (analysis.in_quiet(first) && analysis.in_quiet(last + 1)) return nullptr;
  const std::string token = document.text.substr(first, last - first);
  std::string text;
  const Occurrence* found = analysis.at(first);
  if (found && found->offset == first) {
    const Symbol& symbol = analysis.symbols[found->symbol];
    if (found->name_start == 1) {
      if (const auto* help =
              forth::builtin_help(token.substr(0, 1), forth::BuiltinHelp::Kind::sigil)) {
        text = help_text(*help, token) + "\n\n";
      }
    }
    const auto made = analysis.definitions(symbol);
    if (symbol.kind == SymbolKind::variable) {
      text += "variable `" + symbol.name + "`, changed at:\n";
      std::size_t shown = 0;
      for (const std::uint32_t index : symbol.occurrences) {
        const Occurrence& o = analysis.occurrences[index];
        if (o.role == Role::fetch) continue;
        if (++shown > 10) {
          text += "- ...\n";
          break;
        }
        text += "- " + quoted_line(document, o.offset) + "\n";
      }
      if (shown == 0) text += "- nothing in this file: reading it fails\n";
    } else if (made.empty()) {
      text += "`" + symbol.name + "`, defined nowhere in this file";
    } else {
      const Occurrence& where = *made.front();
      const Position at = document.position(where.offset, Encoding::utf8);
      text += std::string(symbol.kind == SymbolKind::word ? "word" : "alias") + " `" + symbol.name +
              "`, defined at line " + std::to_string(at.line + 1) + ":\n```\n";
      std::string shown = where.end > where.offset + where.length
                              ? document.text.substr(where.offset, where.end - where.offset)
                              : std::string(document.line(at.line));
      if (shown.size() > 400) {
        std::size_t cut = 400;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = shown.substr(0, cut) + " ...";
      }
      text += shown + "\n```";
    }
  } else if (vocabulary_.aliases.count(token)) {
    if (const auto* help = forth::builtin_help(token, forth::BuiltinHelp::Kind::alias)) {
      text = help_text(*help, token);
    }
  } else if (vocabulary_.words.count(token)) {
    if (const auto* help = help_for_word(token)) text = help_text(*help, token);
  } else if (vocabulary_.sigils.count(token[0])) {
    if (const auto* help =
            forth::builtin_help(token.substr(0, 1), forth::BuiltinHelp::Kind::sigil)) {
      text = help_text(*help, token);
    }
  }
  if (text.empty()) return nullptr;
  return {{"contents", {{"kind", "markdown"}, {"value", text}}},
          {"range", range(document, first, last)}};
}

namespace {

// The occurrence under the cursor, for the requests about a name.
const Occurrence* named_at(const Document& document, const Analysis& analysis, Position position,
                           Encoding encoding) {
  const std::size_t offset = document.offset(position, encoding);
  const auto [first, last] = token_around(document.text, offset);
  if (first == last) return nullptr;
  const Occurrence* found = analysis.at(first);
  return found && found->offset == first ? found : nullptr;
}

}  // namespace

Server::NameAt Server::name_at(const Json& params) {
  OpenDocument* open = find(params);
  if (!open) return {};
  const Analysis& analysis = analysis_of(*open);
  return {open, &analysis, named_at(open->document, analysis, position_of(params), encoding_)};
}

Json Server::definition(const Json& params) {
  const auto [open, found_in, found] = name_at(params);
  if (!found) return nullptr;
  const Analysis& analysis = *found_in;
  const std::string uri = params["textDocument"]["uri"];
  Json locations = Json::array();
  for (const Occurrence* made : analysis.definitions(analysis.symbols[found->symbol])) {
    locations.push_back(location(uri, open->document, *made));
  }
  if (locations.empty()) return nullptr;
  return locations;
}

Json Server::references(const Json& params) {
  const auto [open, found_in, found] = name_at(params);
  if (!found) return nullptr;
  const Analysis& analysis = *found_in;
  bool declarations = true;
  if (params.contains("context") && params["context"].contains("includeDeclaration")) {
    declarations = params["context"]["includeDeclaration"].get<bool>();
  }
  const Symbol& symbol = analysis.symbols[found->symbol];
  const auto made = analysis.definitions(symbol);
  const std::string uri = params["textDocument"]["uri"];
  Json locations = Json::array();
  for (const std::uint32_t index : symbol.occurrences) {
    const Occurrence& o = analysis.occurrences[index];
    if (!declarations && std::find(made.begin(), made.end(), &o) != made.end()) continue;
    locations.push_back(location(uri, open->document, o));
  }
  return locations;
}

Json Server::document_symbols(const Json& params) {
  Json symbols = Json::array();
  OpenDocument* open = find(params);
  if (!open) return symbols;
  const Document& document = open->document;
  const Analysis& analysis = analysis_of(*open);
  std::vector<std::pair<const Occurrence*, const Symbol*>> made;
  for (const Symbol& symbol : analysis.symbols) {
    auto definitions = analysis.definitions(symbol);
    if (symbol.kind == SymbolKind::variable && definitions.size() > 1) definitions.resize(1);
    for (const Occurrence* o : definitions) made.emplace_back(o, &symbol);
  }
  std::sort(made.begin(), made.end(),
            [](const auto& a, const auto& b) { return a.first->offset < b.first->offset; });
  for (const auto& [o, symbol] : made) {
    constexpr int function = 12, variable = 13, constant = 14;  // SymbolKind
    const int kind = symbol->kind == SymbolKind::word    ? function
                     : symbol->kind == SymbolKind::alias ? constant
                                                         : variable;
    symbols.push_back(
        {{"name", symbol->name.empty() ? std::string("(empty name)") : symbol->name},
         {"kind", kind},
         {"range", range(document, o->offset, o->end)},
         {"selectionRange", range(document, o->offset + o->name_start, o->offset + o->length)}});
  }
  return symbols;
}

Json Server::prepare_rename(const Json& params) {
  const auto [open, found_in, found] = name_at(params);
  if (!found) return nullptr;
  return {{"range",
           range(open->document, found->offset + found->name_start, found->offset + found->length)},
          {"placeholder", found_in->symbols[found->symbol].name}};
}

Json Server::rename(const Json& params) {
  const auto [open, found_in, found] = name_at(params);
  if (!open) throw RequestError{request_failed, "the document is not open"};
  if (!found) throw RequestError{request_failed, "no word, alias or variable of this file here"};
  const Analysis& analysis = *found_in;
  const std::string& name = params.at("newName").get_ref<const std::string&>();
  const Symbol& symbol = analysis.symbols[found->symbol];
  if (name.empty() || std::any_of(name.begin(), name.end(), forth::is_space)) {
    throw RequestError{request_failed, "a name is one token: not empty, no spaces"};
  }
  if (analysis.find(symbol.kind, name)) {
    throw RequestError{request_failed, "this file already has '" + name + "'"};
  }
  // Each renamed token must still reach what it reached: no alias or word may take it.
  const auto taken = [&](const std::string& token) {
    return vocabulary_.aliases.count(token) || analysis.aliases.count(token) ||
           vocabulary_.words.count(token) || analysis.words.count(token) || forth::ends_text(token);
  };
  for (const std::uint32_t index : symbol.occurrences) {
    const Occurrence& o = analysis.occurrences[index];
    const std::string token = o.name_start ? open->document.text.substr(o.offset, 1) + name : name;
    if (taken(token)) {
      throw RequestError{request_failed, "'" + token + "' would mean something else"};
    }
  }
  Json edits = Json::array();
  for (const std::uint32_t index : symbol.occurrences) {
    const Occurrence& o = analysis.occurrences[index];
    edits.push_back({{"range", range(open->document, o.offset + o.name_start, o.offset + o.length)},
                     {"newText", name}});
  }
  const std::string uri = params["textDocument"]["uri"];
  return {{"changes", {{uri, std::move(edits)}}}};
}

}  // namespace lsp
