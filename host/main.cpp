// Owns the one Context of the run, installs the vocabulary and hands argv on.
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ios>
#include <iostream>
#include <string>
#include <vector>

#include "builtins.hpp"
#include "host.hpp"
#include "standard_output.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TOLVA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVA_ADDRESS_SANITIZER 1
#endif
#endif
#if TOLVA_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

struct Work {
  int argc;
  char** argv;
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

// Evaluation nests on the native stack, and the nesting bound needs to know where that
// stack really ends. The process's own stack is as small as RLIMIT_STACK says, and it
// grows into address space that a limit on it (ulimit -v) may refuse; so the run goes
// on a stack mapped whole beforehand, whose every byte is there. It is the usual 8 MiB,
// more if RLIMIT_STACK asks for more, less only when that much cannot be mapped. The
// process stays single-threaded (a second thread would make every allocation slower):
// the main thread switches to that stack and back.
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

Work* switched_work = nullptr;
ucontext_t main_context;
ucontext_t run_context;
#if TOLVA_ADDRESS_SANITIZER
void* main_fake_stack = nullptr;
const void* main_stack_bottom = nullptr;
std::size_t main_stack_size = 0;
#endif

// The first function on the mapped stack; on return the main thread goes on where it
// switched (uc_link). The sanitizer is told of each switch, or it would take the
// other stack for an overflow.
void run_switched() {
#if TOLVA_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(nullptr, &main_stack_bottom, &main_stack_size);
#endif
  run(*switched_work);
#if TOLVA_ADDRESS_SANITIZER
  __sanitizer_start_switch_fiber(nullptr, main_stack_bottom, main_stack_size);
#endif
}

// Runs work on a stack mapped for it; false when none could be mapped.
bool run_on_own_stack(Work& work) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = MAP_FAILED;
  std::size_t size = wanted_stack();
  for (; size >= smallest_stack; size /= 2) {
    mapped =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped != MAP_FAILED) break;
  }
  if (mapped == MAP_FAILED) return false;
  char* const lowest = static_cast<char*>(mapped) + page;
  const std::size_t usable = size - page;
  // A guard page below, so that an overflow faults rather than writes elsewhere.
  if (mprotect(mapped, page, PROT_NONE) != 0 || getcontext(&run_context) != 0) {
    munmap(mapped, size);
    return false;
  }
  run_context.uc_stack.ss_sp = lowest;
  run_context.uc_stack.ss_size = usable;
  run_context.uc_link = &main_context;
  makecontext(&run_context, run_switched, 0);
  forth::use_native_stack(lowest, usable);
  switched_work = &work;
  volatile bool switched = false;
  getcontext(&main_context);  // Returns a second time when run_switched has returned.
  if (!switched) {
    switched = true;
#if TOLVA_ADDRESS_SANITIZER
    __sanitizer_start_switch_fiber(&main_fake_stack, lowest, usable);
#endif
    setcontext(&run_context);
  }
#if TOLVA_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(main_fake_stack, nullptr, nullptr);
#endif
  forth::use_native_stack(nullptr, 0);
  munmap(mapped, size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool output_closed = occupy_closed_standard_streams();
  // The standard streams keep their own buffers; std::cin stays tied to std::cout.
  std::ios::sync_with_stdio(false);
  install_standard_output(output_closed);
  Work work{argc, argv};
  if (!run_on_own_stack(work)) run(work);
  // Lost output is no success, whichever way the run ended.
  const int write_error = finish_standard_output();
  if (write_error != 0) {
    std::cerr << "Error: write error: " << std::strerror(write_error) << '\n' << std::flush;
    if (work.status == 0) work.status = 2;
  }
  return work.status;
}
