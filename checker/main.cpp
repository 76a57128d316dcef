// tolva-check: reads Tolva programs without running them and reports, in the form that
// compilers use, what will almost surely go wrong. The names it knows come from a
// Context set up exactly as tolva sets up its own.
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.hpp"
#include "checker.hpp"
#include "host.hpp"
#include "standard_output.hpp"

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

// Everything but the streams' set-up and the last word on them.
int run(const std::vector<std::string>& arguments, const std::string& program) {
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
  if (unreadable) return 2;
  return warned ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool output_closed = occupy_closed_standard_streams();
  std::ios::sync_with_stdio(false);
  install_standard_output(output_closed);
  std::string program = "tolva-check";
  int status = 2;
  try {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (!arguments.empty()) program = arguments[0];
    status = run(arguments, program);
  } catch (const std::bad_alloc&) {
    std::cerr << program << ": out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << '\n';
  }
  // Findings (or a usage text) that could not be written must not pass for success.
  const int write_error = finish_standard_output();
  if (write_error != 0) {
    std::cerr << program << ": cannot write the findings: " << std::strerror(write_error) << '\n';
    status = 2;
  }
  return status;
}
