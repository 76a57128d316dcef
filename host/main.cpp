// Owns the one Context of the run, installs the vocabulary and hands argv on.
#include <ios>
#include <string>
#include <vector>

#include "builtins.hpp"
#include "host.hpp"

int main(int argc, char** argv) {
  // The standard streams keep their own buffers; std::cin stays tied to std::cout.
  std::ios::sync_with_stdio(false);
  forth::Context context;
  forth::load_builtins(context);
  install_host_words(context);
  try {
    const std::vector<std::string> arguments(argv, argv + argc);
    return run_command_line(context, arguments);
  } catch (const ExitRequest& request) {
    return request.status;  // "bye", from any depth; std::cout is flushed on the way out.
  }
}
