// The interactive loop: banner, prompts, "ok" and a report for each failing line.
#include <iostream>
#include <string>
#include <utility>

#include "host.hpp"

namespace {

// Runs a typed line, reporting a failure; with marks, the report is followed by the
// line with its failing token marked. True when the line ran to its end. Without marks
// the line is handed over, not copied: a huge one is then held once.
bool run_line(forth::Context& context, std::string& line, bool marks) {
  if (!marks) return run_reporting([&] { context.interpret(std::move(line)); });
  forth::TokenSpan token;
  if (run_reporting([&] { interpret_tracking(context, line, token); })) return true;
  if (token.size != 0) show_error_mark(line, token);
  return false;
}

// The loop at a terminal, where the line editor prompts. Ctrl-C at the prompt drops
// the half-typed line and closes an open form; during a line it interrupts it, which
// then ends with its report instead of "ok". Ctrl-D on an empty line ends the session.
void run_edited(forth::Context& context, bool marks) {
  struct Stop {
    ~Stop() { stop_line_editing(); }  // Also when "bye" unwinds through here.
  } stop;
  const char* prompt = "? ";
  std::string line;
  for (;;) {
    std::cout << std::flush;  // The editor writes through stdio, not std::cout.
    const EditedRead read = read_edited_line(prompt, line);
    if (read == EditedRead::end) {
      std::cout << '\n' << std::flush;
      return;
    }
    if (read == EditedRead::dropped) {
      // The way out of a form whose closing token the user does not know; whatever
      // it gathered is dropped with it.
      context.terminator.clear();
      context.collected.clear();
      prompt = "? ";
      std::cout << '\n';
      continue;
    }
    // Neither a Ctrl-C at the prompt nor an input end met by an earlier "accept"
    // carries over into this line.
    forth::clear_interrupt();
    std::cin.clear();
    // The last poll catches a Ctrl-C that came after the last token had started.
    if (run_line(context, line, marks) && run_reporting([&] { forth::poll_interrupt(context); })) {
      std::cout << "ok\n";
    }
    prompt = context.terminator.empty() ? "? " : "... ";
  }
}

}  // namespace

int run_interactive(forth::Context& context) {
  std::cout << "Welcome to " << version << '\n'
            << "Words: " << context.words.size() << " Sigils: " << context.sigils.size()
            << " Aliases: " << context.aliases.size() << '\n'
            << "Enter code or 'bye' to exit:\n"
            << std::flush;
  const bool marks = start_error_marks();
  if (start_line_editing(context)) {
    run_edited(context, marks);
    return 0;
  }
  // The first prompt is always the ready one, even if an included file left a form open.
  std::cout << "? ";
  std::string line;
  // std::cin is tied to std::cout, so the prompt is flushed before each read.
  for (;;) {
    bool read = false;
    // A line too long for memory is reported and ends the session: what follows it
    // may never end (/dev/zero), so it is not skipped.
    if (!run_reporting([&] { read = forth::read_line(std::cin, line); })) return 2;
    if (!read) return 0;
    if (run_line(context, line, marks)) std::cout << "ok\n";
    std::cout << (context.terminator.empty() ? "? " : "... ");
  }
}

void run_self_test(forth::Context& context) {
  for (const std::string_view line : self_test_lines) {
    run_reporting([&] { context.interpret(std::string(line)); });
  }
}
