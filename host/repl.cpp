// The interactive loop: banner, prompts, "ok" and a report for each failing line.
#include <iostream>
#include <string>
#include <utility>

#include "host.hpp"
#include "standard_output.hpp"

namespace {

// Runs a typed line, reporting a failure (at a terminal with the line again, its
// failing token marked). True when the line ran to its end. The line is handed over, not
// copied: a huge one is then held once.
bool run_line(forth::Context& context, std::string& line) {
  // The Enter that ended the line also ended the prompt's line on the terminal.
  if (explaining()) standard_output_forget_column();
  return run_reporting(context, Unit::typed_line, [&] { context.interpret(std::move(line)); });
}

// What Ctrl-D drops when a form is open: its opening is gone, so it is told by what
// would have closed it and what it has gathered.
void say_what_is_dropped(const forth::Context& context) {
  std::cout << "(dropped: an open form that '" << context.terminator << "' would have closed, ";
  const std::size_t count = context.collected.size();
  std::cout << count << (count == 1 ? " token" : " tokens") << " gathered)\n";
}

// The loop at a terminal, where the line editor prompts. Ctrl-C at the prompt drops
// the half-typed line and closes an open form; during a line it interrupts it, which
// then ends with its report instead of "ok". Ctrl-D on an empty line ends the session.
void run_edited(forth::Context& context) {
  struct Stop {
    ~Stop() { stop_line_editing(); }  // Also when "bye" unwinds through here.
  } stop;
  const char* prompt = "? ";
  std::string line;
  for (;;) {
    std::cout << std::flush;  // The editor writes through stdio, not std::cout.
    const EditedRead read = read_edited_line(prompt, line);
    if (read == EditedRead::end) {
      std::cout << '\n';
      if (!context.terminator.empty()) say_what_is_dropped(context);
      std::cout << std::flush;
      return;
    }
    if (read == EditedRead::dropped) {
      // The way out of a form whose closing token the user does not know; whatever
      // it gathered is dropped with it.
      context.terminator.clear();
      context.collected.clear();
      prompt = "? ";
      std::cout << "^C\n";  // As a shell shows it, after the dropped text.
      continue;
    }
    // Neither a Ctrl-C at the prompt nor an input end met by an earlier "accept"
    // carries over into this line.
    forth::clear_interrupt();
    std::cin.clear();
    warn_before_typed_line(context, line);
    // The last poll catches a Ctrl-C that came after the last token had started.
    if (run_line(context, line) &&
        run_reporting(context, Unit::typed_line, [&] { forth::poll_interrupt(context); })) {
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
  explaining();  // Sets the character encoding, if at a terminal, before the editor starts.
  if (start_line_editing(context)) {
    run_edited(context);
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
    if (run_line(context, line)) std::cout << "ok\n";
    std::cout << (context.terminator.empty() ? "? " : "... ");
  }
}

void run_self_test(forth::Context& context) {
  for (const std::string_view line : self_test_lines) {
    run_reporting([&] { context.interpret(std::string(line)); });
  }
}
