// The interactive loop: banner, prompts, "ok" and a report for each failing line.
#include <iostream>
#include <string>

#include "host.hpp"

void run_interactive(forth::Context& context) {
  std::cout << "Welcome to " << version << '\n'
            << "Words: " << context.words.size() << " Sigils: " << context.sigils.size()
            << " Aliases: " << context.aliases.size() << '\n'
            << "Enter code or 'bye' to exit:\n"
            << std::flush;
  // The first prompt is always the ready one, even if an included file left a form open.
  std::cout << "? ";
  std::string line;
  // std::cin is tied to std::cout, so the prompt is flushed before each read.
  for (;;) {
    bool read = false;
    // A line too long for memory is reported and skipped, like a failing line.
    if (run_reporting([&] { read = forth::read_line(std::cin, line); })) {
      if (!read) return;
      if (run_reporting([&] { context.interpret(line); })) std::cout << "ok\n";
    }
    std::cout << (context.terminator.empty() ? "? " : "... ");
  }
}

void run_self_test(forth::Context& context) {
  for (const std::string_view line : self_test_lines) {
    run_reporting([&] { context.interpret(std::string(line)); });
  }
}
