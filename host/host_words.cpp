// Words that only the host program installs: .buffer .input clear included bye, and
// their help.
#include <iostream>
#include <stdexcept>
#include <string>

#include "builtins.hpp"
#include "host.hpp"

namespace {

void word_print_collected(forth::Context& context) {
  std::string line;
  for (const auto& token : context.collected) {
    line += token;
    line += ' ';
  }
  line += '\n';
  std::cout << line << std::flush;
}

void word_print_input(forth::Context& context) {
  // The whole content, however much of it has been read.
  std::cout << context.input.str() << '\n' << std::flush;
}

void word_clear(forth::Context& context) { context.stack.clear(); }

void word_included(forth::Context& context) {
  // A copy: the included lines may change text.
  const std::string path = context.text;
  if (!include_file(path, context)) throw std::runtime_error("can't open file");
}

void word_bye(forth::Context&) { throw ExitRequest{0}; }

// The host's vocabulary, with the help the prompt and editors show beside the
// built-ins'.
struct HostWord {
  void (*handler)(forth::Context&);
  forth::BuiltinHelp help;  // Its name too.
};

const HostWord host_vocabulary[] = {
    {word_print_collected,
     {".buffer",
      {},
      "( -- )",
      "prints the tokens gathered by the last form, then a newline",
      0,
      0}},
    {word_print_input,
     {".input", {}, "( -- )", "prints the whole input buffer, then a newline", 0, 0}},
    {word_clear, {"clear", {}, "( ... -- )", "removes every value from the stack", 0, 0, false}},
    {word_included, {"included", {}, "( -- )", "runs the file that text names", 0, 0, false}},
    {word_bye, {"bye", {}, "( -- )", "ends the program, with status 0", 0, 0}},
};

}  // namespace

void install_host_words(forth::Context& context) {
  for (const HostWord& word : host_vocabulary) {
    context.words[std::string(word.help.name)] = word.handler;
  }
}

const forth::BuiltinHelp* host_word_help(std::string_view name) {
  for (const HostWord& word : host_vocabulary) {
    if (word.help.name == name) return &word.help;
  }
  return nullptr;
}

std::vector<forth::BuiltinHelp> host_glossary() {
  std::vector<forth::BuiltinHelp> entries;
  for (const HostWord& word : host_vocabulary) entries.push_back(word.help);
  return entries;
}
