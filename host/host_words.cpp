// Words that only the host program installs: .buffer .input clear included bye.
#include <iostream>
#include <stdexcept>
#include <string>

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

}  // namespace

void install_host_words(forth::Context& context) {
  auto& words = context.words;
  words[".buffer"] = word_print_collected;
  words[".input"] = word_print_input;
  words["clear"] = word_clear;
  words["included"] = word_included;
  words["bye"] = word_bye;
}
