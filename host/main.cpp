// Owns the one Context of the run, installs the vocabulary and hands argv on.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ios>
#include <iostream>
#include <string>
#include <vector>

#include "builtins.hpp"
#include "host.hpp"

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

struct Work {
  int argc;
  char** argv;
  sigset_t signal_mask;
  int status = 0;
};

// Everything but the set-up of the standard streams, so that it all runs on the one
// stack whose end the nesting bound knows.
void run(Work& work) {
  // Memory can run out before the first line runs (under a tight ulimit -v): that is
  // reported like any exhaustion, not left to abort the process.
  work.status = 2;
  run_reporting([&] {
    forth::Context context;
    forth::load_builtins(context);
    install_host_words(context);
    try {
      const std::vector<std::string> arguments(work.argv, work.argv + work.argc);
      work.status = run_command_line(context, arguments);
    } catch (const ExitRequest& request) {
      work.status = request.status;  // "bye", from any depth; the Context ends here too.
    }
  });
}

void* run_thread(void* data) {
  auto& work = *static_cast<Work*>(data);
  // Signals meant for the process reach this thread alone: the line editor waits for
  // Ctrl-C here.
  pthread_sigmask(SIG_SETMASK, &work.signal_mask, nullptr);
  run(work);
  return nullptr;
}

// Evaluation nests on the native stack, and the nesting bound needs to know where that
// stack really ends. The main thread's stack is as small as RLIMIT_STACK says, and it
// grows into address space that a limit on it (ulimit -v) may refuse; a thread's stack
// is mapped whole at its start, so its end is known and every byte of it is there.
// The stack is at least the usual 8 MiB, more if RLIMIT_STACK asks for more, less only
// when that much cannot be mapped.
constexpr std::size_t usual_stack = std::size_t{8} << 20;
constexpr std::size_t largest_stack = std::size_t{1} << 30;
constexpr std::size_t smallest_stack = std::size_t{64} << 10;

std::size_t wanted_stack() {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return usual_stack;
  }
  return std::clamp(static_cast<std::size_t>(limit.rlim_cur), usual_stack, largest_stack);
}

// Runs work on a thread of its own; false when no such thread could be started.
bool run_on_own_stack(Work& work) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &work.signal_mask);
  bool started = false;
  for (std::size_t size = wanted_stack(); size >= smallest_stack && !started; size /= 2) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) break;
    pthread_t thread;
    started = pthread_attr_setstacksize(&attributes, size) == 0 &&
              pthread_create(&thread, &attributes, run_thread, &work) == 0;
    pthread_attr_destroy(&attributes);
    if (started) pthread_join(thread, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &work.signal_mask, nullptr);
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_streams();
  // The standard streams keep their own buffers; std::cin stays tied to std::cout.
  std::ios::sync_with_stdio(false);
  watch_standard_output();
  Work work{argc, argv, {}};
  if (!run_on_own_stack(work)) run(work);
  // Lost output is no success, whichever way the run ended.
  const int write_error = finish_standard_output();
  if (write_error != 0) {
    std::cerr << "Error: write error: " << std::strerror(write_error) << '\n' << std::flush;
    if (work.status == 0) work.status = 2;
  }
  return work.status;
}
