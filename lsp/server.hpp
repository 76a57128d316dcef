// The language server's state and its one entry: a message in, the messages it sends out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "analysis.hpp"
#include "checker.hpp"
#include "document.hpp"

namespace lsp {

using Json = nlohmann::json;

// The largest message read, and the largest document held: a document that outgrows it
// is dropped with a message to the user, so that memory stays bounded.
constexpr std::size_t message_limit = std::size_t{16} << 20;
constexpr std::size_t document_limit = std::size_t{1} << 20;

struct OpenDocument {
  Document document;
  std::string path;  // The file, for the checker's names and "included"; may be empty.
  std::string name;  // What the checker's findings call it.
  std::optional<Analysis> analysis;  // Made when a request first needs it after a change.
};

struct Server {
  explicit Server(std::function<void(const Json&)> send_message);

  // Handles one message's body, sending its answer and notifications.
  void receive(std::string_view body);
  // A message longer than message_limit was dropped unread.
  void too_large(std::size_t length);
  // A header block gave no length.
  void bad_header();

  bool exited = false;
  int exit_status = 1;

 private:
  Json dispatch(const std::string& method, const Json& params, bool& answered);
  void notify(const std::string& method, Json params);
  void show(int type, const std::string& text);
  void publish(const std::string& uri, OpenDocument& open);
  OpenDocument* find(const Json& params);
  const Analysis& analysis_of(OpenDocument& open);
  // The open document a request names, its analysis, and the name of a word, alias or
  // variable at its position; each null where there is none.
  struct NameAt {
    OpenDocument* open = nullptr;
    const Analysis* analysis = nullptr;
    const Occurrence* found = nullptr;
  };
  NameAt name_at(const Json& params);

  Json initialize(const Json& params);
  void did_open(const Json& params);
  void did_change(const Json& params);
  Json completion(const Json& params);
  Json hover(const Json& params);
  Json definition(const Json& params);
  Json references(const Json& params);
  Json document_symbols(const Json& params);
  Json prepare_rename(const Json& params);
  Json rename(const Json& params);

  Json range(const Document& document, std::size_t first, std::size_t last) const;
  Json location(const std::string& uri, const Document& document, const Occurrence& o) const;

  std::function<void(const Json&)> send_;
  checker::Vocabulary vocabulary_;
  std::unordered_map<std::string, OpenDocument> documents_;
  Encoding encoding_ = Encoding::utf16;
  bool initialized_ = false;
  bool shut_down_ = false;
};

}  // namespace lsp
