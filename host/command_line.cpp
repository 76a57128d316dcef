// Mode selection from the first argument, and the exit statuses.
#include <iostream>
#include <string>
#include <vector>

#include "host.hpp"

namespace {

void print_usage(const std::string& program) {
  std::cout << "Usage: " << program;
  for (const std::string_view line : usage_lines) std::cout << line << '\n';
  std::cout << std::flush;
}

}  // namespace

int run_command_line(forth::Context& context, const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) {
    return run_interactive(context);
  }
  // Only the first argument selects; "-ecode", "-V" or "" name program files.
  const std::string& mode = arguments[1];
  if (mode == "-v" || mode == "--version") {
    std::cout << version << '\n' << std::flush;
    return 0;
  }
  if (mode == "-h" || mode == "--help") {
    print_usage(arguments[0]);
    return 0;
  }
  if (mode == "-t" || mode == "--test") {
    run_self_test(context);
    return 0;
  }
  const bool exec = mode == "-e" || mode == "--exec";
  const bool include = mode == "-i" || mode == "--include";
  if (!exec && !include) {
    bool opened = false;
    const bool completed =
        run_reporting(context, Unit::file, [&] { opened = include_file(mode, context); });
    if (completed && !opened) explain_unopened_program(mode);
    return completed && opened ? 0 : 2;
  }
  if (arguments.size() < 3) {
    std::cerr << "Missing argument to " << mode << '\n' << std::flush;
    return 1;
  }
  const std::string& operand = arguments[2];
  if (exec) {
    return run_reporting(context, Unit::command_line, [&] { context.interpret(operand); }) ? 0 : 2;
  }
  if (include_file_reporting(operand, context)) {
    std::cout << "Included " << operand << '\n' << std::flush;
  } else {
    std::cerr << "Failed to include " << operand << '\n' << std::flush;
  }
  return run_interactive(context);
}
