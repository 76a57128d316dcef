// libFuzzer target: one fresh Context per input, fed as program text.
//
// An input is up to three parts separated by NUL bytes: the program text, one line of
// standard input for "accept", and the content of a virtual file that "included"
// runs whatever path it is given. Standard output is discarded and standard input
// comes from memory; "bye" and "included" are replaced here, so that no input can
// leave the process or touch the file system.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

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

std::string_view next_part(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string program(next_part(rest));
  std::istringstream standard_input{std::string(next_part(rest))};
  virtual_file = std::string(rest);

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
    forth::set_poll_budget(context, poll_budget);
    try {
      // Line by line, as a program file runs.
      std::istringstream lines(program);
      std::string line;
      while (std::getline(lines, line) && run_reporting([&] { context.interpret(line); })) {
      }
    } catch (const HarnessBye&) {
    }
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
