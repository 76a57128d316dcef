// tolva-check: reads Tolva programs without running them and reports, in the form that
// compilers use, what will almost surely go wrong. The names it knows come from a
// Context set up exactly as tolva sets up its own.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.hpp"
#include "checker.hpp"
#include "host.hpp"
#include "hosting.hpp"
#include "standard_output.hpp"
#include "tokens.hpp"

namespace {

constexpr std::string_view usage_text =
    " [OPTION...] [ FILE... | - | -e CODE ]\n"
    "\n"
    "Checks each program without running it; - reads standard input.\n"
    "Exit status: 0 nothing found, 1 warnings, 2 unreadable file, bad usage or output.\n"
    "\n"
    "Options:\n"
    "    -e, --exec:    check given CODE as tolva -e would run it\n"
    "    -h, --help:    show this message and quit\n"
    "    -v, --version: show the version and quit\n"
    "    --caret=WHEN:  show each finding's line and a caret under its token: auto (when\n"
    "                   standard output is a terminal), always or never\n"
    "    -Wno-CHECK:    leave out the findings of CHECK, such as -Wno-redefined\n";

// Every check, as the findings name them.
constexpr std::string_view checks[] = {"unclosed-form",   "stray-closer", "nested-form",
                                       "number-prefix",   "sign-sigil",   "number-range",
                                       "empty-name",      "unknown-word", "unset-variable",
                                       "stack-underflow", "redefined"};

// How findings look: gcc's, with the source line and caret, coloured at a terminal.
struct Presentation {
  bool caret = false;
  bool colour = false;
  std::set<std::string, std::less<>> silenced;
};

// The escape sequences gcc uses, when colour is on.
struct Colours {
  const char* locus = "";
  const char* warning = "";
  const char* note = "";
  const char* caret = "";
  const char* reset = "";
};

Colours colours_for(const Presentation& presentation) {
  if (!presentation.colour) return {};
  return {"\033[01m", "\033[01;35m", "\033[01;36m", "\033[01;32m", "\033[m"};
}

// The lines of one input that findings point into, by number.
using Lines = std::map<std::size_t, std::string>;

// Lines longer than this are not shown: a caret under a token of a megabyte line says
// nothing a column number does not.
constexpr std::size_t longest_shown = 4096;

Lines lines_of(std::istream& in, const std::set<std::size_t>& wanted) {
  Lines lines;
  std::string line;
  for (std::size_t number = 1;
       !wanted.empty() && number <= *wanted.rbegin() && forth::read_line(in, line); ++number) {
    if (wanted.count(number) && line.size() <= longest_shown) lines.emplace(number, line);
  }
  return lines;
}

// Writes the finding's line with its number and, under it, a caret and tildes beneath
// its token.
void show_caret(const std::string& line, std::size_t number, std::size_t column,
                const Colours& colours) {
  if (column == 0 || column > line.size()) return;
  std::cout << std::setw(5) << number << " | " << line << '\n';
  std::string under;
  // Tabs stay tabs and a character of several bytes takes one place, so that the caret
  // falls under the token however a terminal shows them.
  const auto place = [](unsigned char c) { return (c & 0xC0) != 0x80; };
  for (std::size_t at = 0; at + 1 < column; ++at) {
    if (line[at] == '\t') {
      under += '\t';
    } else if (place(static_cast<unsigned char>(line[at]))) {
      under += ' ';
    }
  }
  std::size_t end = column - 1;
  std::size_t width = 0;
  while (end < line.size() && !forth::is_space(line[end])) {
    width += place(static_cast<unsigned char>(line[end]));
    ++end;
  }
  std::cout << std::setw(5) << ""
            << " | " << under << colours.caret << '^' << std::string(width > 0 ? width - 1 : 0, '~')
            << colours.reset << '\n';
}

void print(const std::string& name, const checker::Report& report, const Presentation& presentation,
           std::string_view code, bool& warned) {
  const Colours colours = colours_for(presentation);
  for (const auto& note : report.notes) {
    std::cout << colours.locus << name << ':' << colours.reset << ' ' << colours.note
              << "note:" << colours.reset << ' ' << note << '\n';
  }
  std::vector<const checker::Finding*> shown;
  for (const auto& finding : report.findings) {
    if (!presentation.silenced.count(finding.check)) shown.push_back(&finding);
  }
  warned = warned || !shown.empty();
  // The lines to show, read again from each file only when there is one to show.
  std::map<std::string, Lines> sources;
  if (presentation.caret) {
    std::map<std::string, std::set<std::size_t>> wanted;
    for (const auto* finding : shown) wanted[finding->file].insert(finding->line);
    for (const auto& [file, numbers] : wanted) {
      if (file == name && !code.data()) {
        std::ifstream in;
        if (file != "<stdin>" && checker::open_program_file(file, in)) {
          sources[file] = lines_of(in, numbers);
        }
      } else if (file == name) {
        std::istringstream in{std::string(code)};
        sources[file] = lines_of(in, numbers);
      } else {
        std::ifstream in;
        if (checker::open_program_file(file, in)) sources[file] = lines_of(in, numbers);
      }
    }
  }
  for (const auto* finding : shown) {
    std::cout << colours.locus << finding->file << ':' << finding->line << ':' << finding->column
              << ':' << colours.reset << ' ' << colours.warning << "warning:" << colours.reset
              << ' ' << finding->message << " [" << colours.warning << finding->check
              << colours.reset << "]\n";
    if (!presentation.caret) continue;
    const auto file = sources.find(finding->file);
    if (file == sources.end()) continue;
    const auto line = file->second.find(finding->line);
    if (line != file->second.end())
      show_caret(line->second, finding->line, finding->column, colours);
  }
}

// What -e CODE and - check: their text, kept when carets must show its lines.
struct Input {
  std::string name;
  std::string text;
};

// Everything but the streams' set-up and the last word on them.
int run(const std::vector<std::string>& arguments, const std::string& program) {
  // Check the whole command line first: a usage mistake checks nothing.
  bool usage_error = arguments.size() < 2;
  bool checked_anything = false;
  std::string caret = "auto";
  Presentation presentation;
  for (std::size_t at = 1; at < arguments.size() && !usage_error; ++at) {
    const std::string& argument = arguments[at];
    if (argument == "-h" || argument == "--help") {
      std::cout << "Usage: " << program << usage_text;
      return 0;
    }
    if (argument == "-v" || argument == "--version") {
      std::cout << "tolva-check, " << version << '\n';
      return 0;
    }
    if (argument == "-e" || argument == "--exec") {
      if (at + 1 == arguments.size()) {
        std::cerr << program << ": missing CODE after " << argument << '\n';
        return 2;
      }
      ++at;
      checked_anything = true;
    } else if (argument.rfind("--caret=", 0) == 0) {
      caret = argument.substr(8);
      if (caret != "auto" && caret != "always" && caret != "never") {
        std::cerr << program << ": --caret takes auto, always or never, not '" << caret << "'\n";
        usage_error = true;
      }
    } else if (argument.rfind("-Wno-", 0) == 0) {
      const std::string check = argument.substr(5);
      if (std::find(std::begin(checks), std::end(checks), check) == std::end(checks)) {
        std::cerr << program << ": no check is named '" << check << "'\n";
        usage_error = true;
      }
      presentation.silenced.insert(check);
    } else if (argument.size() > 1 && argument[0] == '-') {
      std::cerr << program << ": unknown option " << argument << '\n';
      usage_error = true;
    } else {
      checked_anything = true;
    }
  }
  if (usage_error || !checked_anything) {
    std::cerr << "Usage: " << program << usage_text;
    return 2;
  }
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const char* no_colour = std::getenv("NO_COLOR");
  presentation.caret = caret == "always" || (caret == "auto" && terminal);
  presentation.colour = terminal && (no_colour == nullptr || *no_colour == '\0');

  forth::Context context;
  forth::load_builtins(context);
  install_host_words(context);
  const checker::Vocabulary vocabulary = checker::read_vocabulary(context);

  bool warned = false;
  bool unreadable = false;
  for (std::size_t at = 1; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument.rfind("--caret=", 0) == 0 || argument.rfind("-Wno-", 0) == 0) continue;
    checker::Report report;
    std::string name;
    std::string text;
    std::string_view code;  // The text itself, for inputs that cannot be read again.
    if (argument == "-e" || argument == "--exec") {
      name = "<command line>";
      code = arguments[++at];
      report = checker::check_code(vocabulary, name, code);
    } else if (argument == "-") {
      name = "<stdin>";
      if (presentation.caret) {
        // Standard input is read once: its lines are kept to show them.
        std::ostringstream whole;
        whole << std::cin.rdbuf();
        text = std::move(whole).str();
        code = text;
        std::istringstream in{text};
        report = checker::check_lines(vocabulary, name, {}, in);
      } else {
        report = checker::check_lines(vocabulary, name, {}, std::cin);
      }
    } else {
      name = argument;
      std::ifstream file;
      std::string reason;
      if (!checker::open_program_file(argument, file, &reason)) {
        std::cerr << program << ": cannot read " << argument << ": " << reason << '\n';
        unreadable = true;
        continue;
      }
      report = checker::check_lines(vocabulary, name, argument, file);
    }
    print(name, report, presentation, code, warned);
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
