// libFuzzer target: one fresh Context per input, fed as program text.
//
// An input is up to three parts separated by NUL bytes: the program text, one line of
// standard input for "accept", and the content of a virtual file that "included"
// runs whatever path it is given. Standard output is discarded and standard input
// comes from memory; "bye" and "included" are replaced here, so that no input can
// leave the process or touch the file system.
//
// An input whose first byte is \x01 also edits the Context from C++, as an embedding
// program may, to reach what program text alone cannot: a program line that starts with
// "!" is an edit run between evaluations, and the word "cpp" (or any word an edit binds
// to it) runs the next line of the third part, the edit script, from inside one; the
// virtual file then stays empty. An edit is a command and its operands, split on spaces
// (see edit_once); one line may hold several, separated by "|".
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.hpp"
#include "context.hpp"
#include "host.hpp"

namespace {

// Polls allowed per input: enough for real programs, few enough that a loop of
// 2147483647 passes or a huge "spaces" ends in milliseconds.
constexpr long long poll_budget = 4000;

// Output allowed per input before the run is interrupted: a word such as ".s" on a
// deep stack costs time in proportion to its output, not to the polls it makes.
constexpr std::streamsize output_budget = 1 << 20;

// Discards everything, so that output-heavy inputs cost no memory, and interrupts the
// run once the output budget is spent.
class NullBuffer : public std::streambuf {
 public:
  void reset() { written = 0; }

 protected:
  int overflow(int c) override {
    count(1);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize size) override {
    count(size);
    return size;
  }

 private:
  void count(std::streamsize size) {
    written += size;
    if (written > output_budget) forth::request_interrupt();
  }
  std::streamsize written = 0;
};

struct HarnessBye {};

std::string virtual_file;

void harness_bye(forth::Context&) { throw HarnessBye{}; }

// Mirrors include_file over the virtual file: line by line, as lines are read.
void harness_included(forth::Context& context) {
  if (context.text.empty()) throw std::runtime_error("can't open file");
  std::istringstream file(virtual_file);
  std::string line;
  while (std::getline(file, line)) context.interpret(line);
}

// The edit script's lines not yet run, and handlers kept by "keep".
std::vector<std::string> edit_script;
std::size_t next_edit = 0;
std::vector<forth::WordHandler> kept;

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

forth::TokenList tokens_after(const std::vector<std::string>& words, std::size_t first) {
  if (first >= words.size()) return {};
  return forth::TokenList(
      std::vector<std::string>(words.begin() + static_cast<long>(first), words.end()));
}

std::string joined_after(const std::vector<std::string>& words, std::size_t first) {
  std::string text;
  for (std::size_t at = first; at < words.size(); ++at) text += (at > first ? " " : "") + words[at];
  return text;
}

void run_next_edit(forth::Context& context);
void edit(forth::Context& context, const std::string& line);

void push_length(forth::Context& context, const std::string& name) {
  context.push(static_cast<double>(name.size()));
}

// One edit of the Context, as C++ code may make it between evaluations or from a handler
// during one. Unknown commands and missing operands do nothing.
void edit_once(forth::Context& context, const std::string& command_line) {
  const std::vector<std::string> words = split(command_line);
  if (words.empty()) return;
  const std::string& command = words[0];
  const std::string name = words.size() > 1 ? words[1] : std::string();
  if (command == "block") {
    context.block = tokens_after(words, 1);
  } else if (command == "loop") {
    context.loop_body = tokens_after(words, 1);
  } else if (command == "collected") {
    context.collected.assign(words.begin() + 1, words.end());
  } else if (command == "text") {
    context.text = joined_after(words, 1);
  } else if (command == "terminator") {
    context.terminator = name;
  } else if (command == "input") {
    context.input.clear();
    context.input.str(joined_after(words, 1));
  } else if (command == "word") {  // A user word over the tokens after its name.
    context.words[name] = forth::UserWord{tokens_after(words, 2)};
  } else if (command == "native") {  // A handler of C++'s own, which edits in its turn.
    context.words[name] = run_next_edit;
  } else if (command == "erase") {
    context.words.erase(name);
  } else if (command == "alias") {
    context.aliases[name] = joined_after(words, 2);
  } else if (command == "unalias") {
    context.aliases.erase(name);
  } else if (command == "var") {
    context.variables[name] = words.size() > 2 ? static_cast<double>(words[2].size()) : 0;
  } else if (command == "unvar") {
    context.variables.erase(name);
  } else if (command == "sigil" && !name.empty()) {
    context.sigils[name[0]] = push_length;
  } else if (command == "unsigil" && !name.empty()) {
    context.sigils.erase(name[0]);
  } else if (command == "clear") {  // Every dictionary, then the vocabulary again.
    context.words.clear();
    context.aliases.clear();
    context.sigils.clear();
    context.variables.clear();
    forth::load_builtins(context);
    install_host_words(context);
    context.words["cpp"] = run_next_edit;
  } else if (command == "rehash") {
    context.words.rehash(context.words.size() * 4 + 64);
    context.variables.rehash(context.variables.size() * 4 + 64);
  } else if (command == "keep") {
    const auto found = context.words.find(name);
    if (found != context.words.end() && kept.size() < 64) kept.push_back(found->second);
  } else if (command == "kept" && !kept.empty()) {  // Calls a kept handler.
    const forth::WordHandler handler = kept[name.size() % kept.size()];
    handler(context);
  } else if (command == "call") {  // A word's handler called directly.
    const auto found = context.words.find(name);
    if (found != context.words.end()) {
      const forth::WordHandler handler = found->second;
      handler(context);
    }
  } else if (command == "eval") {
    context.eval(name, words.size() < 3);
  } else if (command == "interpret") {
    context.interpret(joined_after(words, 1));
  } else if (command == "stack") {
    context.stack.clear();
  }
}

// The edits of one line, separated by "|", one after another.
void edit(forth::Context& context, const std::string& line) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find('|', start);
    edit_once(context, line.substr(start, end - start));
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

// The handler of "cpp": each edit line runs once, so edits that call words which edit
// again end when the script does.
void run_next_edit(forth::Context& context) {
  if (next_edit < edit_script.size()) edit(context, edit_script[next_edit++]);
}

std::string_view next_part(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const bool editing = !rest.empty() && rest[0] == '\x01';
  if (editing) rest.remove_prefix(1);
  const std::string program(next_part(rest));
  std::istringstream standard_input{std::string(next_part(rest))};
  virtual_file.clear();
  edit_script.clear();
  next_edit = 0;
  kept.clear();
  if (editing) {
    std::istringstream script{std::string(rest)};
    for (std::string line; std::getline(script, line);) edit_script.push_back(line);
  } else {
    virtual_file = std::string(rest);
  }

  static NullBuffer discard;
  discard.reset();
  std::streambuf* const saved_out = std::cout.rdbuf(&discard);
  std::streambuf* const saved_err = std::cerr.rdbuf(&discard);
  std::streambuf* const saved_in = std::cin.rdbuf(standard_input.rdbuf());
  std::cin.clear();

  {
    forth::Context context;
    forth::load_builtins(context);
    install_host_words(context);
    context.words["bye"] = harness_bye;
    context.words["included"] = harness_included;
    if (editing) context.words["cpp"] = run_next_edit;
    forth::set_poll_budget(context, poll_budget);
    try {
      // Line by line, as a program file runs.
      std::istringstream lines(program);
      std::string line;
      while (std::getline(lines, line)) {
        const bool between = editing && !line.empty() && line[0] == '!';
        if (!run_reporting([&] {
              if (between) {
                edit(context, line.substr(1));
              } else {
                context.interpret(line);
              }
            })) {
          break;
        }
      }
    } catch (const HarnessBye&) {
    }
    kept.clear();  // Handlers of this Context's, which may hold its lists.
    forth::set_poll_budget(context, -1);
    try {
      forth::poll_interrupt(context);  // Clears a request left by the output budget.
    } catch (const std::runtime_error&) {
    }
  }

  std::cout.rdbuf(saved_out);
  std::cerr.rdbuf(saved_err);
  std::cin.rdbuf(saved_in);
  std::cin.clear();
  return 0;
}
