// tolva_count_polls FILE [ESTIMATE]: runs FILE as "tolva FILE" does, output discarded,
// and prints how many times the evaluation polled for an interrupt. Context::eval polls
// once per token and each "times"/"repeat" pass once more, so the count checks the
// token formulas that run_bench.py uses for tokens per second: polls = evals + passes.
//
// The interpreter only exposes a poll budget, not a counter, so the count is read back
// from the budget: run under a budget B, then poll until the budget runs out; if k more
// polls succeed, the program used B - k. A budget too small stops the run with
// "interrupted", and the run starts over with twice the budget.
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "builtins.hpp"
#include "context.hpp"
#include "host.hpp"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

bool is_interrupt(const std::runtime_error& error) {
  return std::string(error.what()) == "interrupted";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: " << argv[0] << " FILE [ESTIMATE]\n";
    return 1;
  }
  const std::string path = argv[1];
  long long budget = argc == 3 ? std::atoll(argv[2]) : 1LL << 20;
  if (budget < 1) budget = 1;

  NullBuffer null_buffer;
  std::streambuf* const saved = std::cout.rdbuf();
  for (;;) {
    forth::Context context;
    forth::load_builtins(context);
    install_host_words(context);
    std::cout.rdbuf(&null_buffer);
    forth::set_poll_budget(context, budget);
    bool finished = false;
    try {
      if (!include_file(path, context)) {
        std::cout.rdbuf(saved);
        std::cerr << "cannot open " << path << '\n';
        return 2;
      }
      finished = true;
    } catch (const ExitRequest&) {
      finished = true;
    } catch (const std::runtime_error& error) {
      if (!is_interrupt(error)) {
        std::cout.rdbuf(saved);
        std::cerr << "error: " << error.what() << '\n';
        return 2;
      }
    } catch (const std::exception& error) {
      std::cout.rdbuf(saved);
      std::cerr << "error: " << error.what() << '\n';
      return 2;
    }
    std::cout.rdbuf(saved);
    if (!finished) {
      budget *= 2;
      continue;
    }
    long long left = 0;
    try {
      for (;;) {
        forth::poll_interrupt(context);
        ++left;
      }
    } catch (const std::runtime_error&) {
    }
    std::cout << budget - left << '\n';
    return 0;
  }
}
