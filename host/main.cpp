// Owns the one Context of the run, installs the vocabulary and hands argv on.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ios>
#include <string>
#include <vector>

#include "builtins.hpp"
#include "host.hpp"
#include "standard_output.hpp"

namespace {

// A standard stream started closed would be taken by the first file opened, so that
// std::cin read from a program file or output landed in it: give it /dev/null instead.
void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != -1 && opened != fd) close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_streams();
  // The standard streams keep their own buffers; std::cin stays tied to std::cout.
  std::ios::sync_with_stdio(false);
  install_standard_output();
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
