// tolva-check: reads Tolva programs without running them and reports, in the form that
// compilers use, what will almost surely go wrong. The names it knows come from a
// Context set up exactly as tolva sets up its own.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.hpp"
#include "checker.hpp"
#include "host.hpp"

namespace {

constexpr std::string_view usage_text =
    " [ FILE... | - | -e CODE ]\n"
    "\n"
    "Checks each program without running it; - reads standard input.\n"
    "Exit status: 0 nothing found, 1 warnings, 2 unreadable file, bad usage or output.\n"
    "\n"
    "Options:\n"
    "    -e, --exec:    check given CODE as tolva -e would run it\n"
    "    -h, --help:    show this message and quit\n";

void print(const std::string& name, const checker::Report& report) {
  for (const auto& note : report.notes) std::cout << name << ": note: " << note << '\n';
  for (const auto& finding : report.findings) {
    std::cout << finding.file << ':' << finding.line << ':' << finding.column
              << ": warning: " << finding.message << " [" << finding.check << "]\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> arguments(argv, argv + argc);
  const std::string program = arguments.empty() ? "tolva-check" : arguments[0];
  // Check the whole command line first: a usage mistake checks nothing.
  bool usage_error = arguments.size() < 2;
  for (std::size_t at = 1; at < arguments.size() && !usage_error; ++at) {
    const std::string& argument = arguments[at];
    if (argument == "-h" || argument == "--help") {
      std::cout << "Usage: " << program << usage_text;
      return 0;
    }
    if (argument == "-e" || argument == "--exec") {
      if (at + 1 == arguments.size()) {
        std::cerr << program << ": missing CODE after " << argument << '\n';
        return 2;
      }
      ++at;
    } else if (argument.size() > 1 && argument[0] == '-') {
      std::cerr << program << ": unknown option " << argument << '\n';
      usage_error = true;
    }
  }
  if (usage_error) {
    std::cerr << "Usage: " << program << usage_text;
    return 2;
  }

  forth::Context context;
  forth::load_builtins(context);
  install_host_words(context);
  const checker::Vocabulary vocabulary = checker::read_vocabulary(context);

  bool warned = false;
  bool unreadable = false;
  for (std::size_t at = 1; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    checker::Report report;
    std::string name;
    if (argument == "-e" || argument == "--exec") {
      name = "<command line>";
      report = checker::check_code(vocabulary, name, arguments[++at]);
    } else if (argument == "-") {
      name = "<stdin>";
      report = checker::check_lines(vocabulary, name, {}, std::cin);
    } else {
      name = argument;
      std::ifstream file;
      if (!checker::open_program_file(argument, file)) {
        std::cerr << program << ": cannot read " << argument << '\n';
        unreadable = true;
        continue;
      }
      report = checker::check_lines(vocabulary, name, argument, file);
    }
    print(name, report);
    warned = warned || !report.findings.empty();
  }
  std::cout << std::flush;
  // Findings that could not be written must not pass for a clean check.
  if (!std::cout) {
    std::cerr << program << ": cannot write the findings\n";
    return 2;
  }
  if (unreadable) return 2;
  return warned ? 1 : 0;
}
