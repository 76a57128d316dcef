// Fails the Nth allocation, for every N through a representative program, and checks
// that each failure is reported, leaks nothing and leaves a Context that still works.
// Its own executable: it replaces the global operator new.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include "test_support.hpp"

namespace {

// Allocations left before the one that fails; 0 means none fails.
long long allocations_until_failure = 0;
long long live_allocations = 0;

void* allocate(std::size_t size) {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) throw std::bad_alloc();
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  ++live_allocations;
  return memory;
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  --live_allocations;
  std::free(memory);
}

// Words, forms, variables, loops, the input buffer and output: most of what allocates.
const char* const program[] = {
    ":sq dup * ; 3 sq . ( text ) .. [ 1 +n ] 3 times $n . cr",
    "( sq ) @square 4 square . 2 =x 5 'sq execute . $x 1+ . cr",
    "{ $x . 1 +x } while { $x 5 < } repeat .s words .buffer",
    "[ 7 ] /seven seven ?seven ?dup 1e3 0.5 + . 12abc . cr",
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }

TEST(AllocationFailure, EveryFailureIsReportedAndRecoveredFrom) {
  std::ostringstream captured_out;
  std::ostringstream captured_err;
  // Enough room that the capture streams themselves never allocate during a run.
  captured_out.str(std::string(1 << 16, ' '));
  captured_err.str(std::string(1 << 16, ' '));
  std::streambuf* const saved_out = std::cout.rdbuf(captured_out.rdbuf());
  std::streambuf* const saved_err = std::cerr.rdbuf(captured_err.rdbuf());

  int failures_seen = 0;
  for (long long nth = 1;; ++nth) {
    const long long live_before = live_allocations;
    bool every_line_ran = true;
    {
      LoadedContext loaded;
      captured_err.seekp(0);
      allocations_until_failure = nth;
      for (const char* line : program) {
        if (!run_reporting([&] { loaded.context.interpret(line); })) every_line_ran = false;
      }
      const bool failed = allocations_until_failure == 0;
      allocations_until_failure = 0;
      if (!failed) {
        EXPECT_TRUE(every_line_ran) << "no allocation failed, yet a line did";
        break;
      }
      ++failures_seen;
      const std::string report = captured_err.str().substr(0, captured_err.tellp());
      EXPECT_NE(report.find("Error: std::bad_alloc\n"), std::string::npos)
          << "allocation " << nth << " reported: " << report;
      // The same Context goes on: a fresh line computes correctly.
      captured_out.seekp(0);
      loaded.context.stack.clear();
      loaded.context.terminator.clear();
      EXPECT_TRUE(run_reporting([&] { loaded.context.interpret("6 7 * . :two 2 ; two ."); }))
          << "after allocation " << nth;
      EXPECT_EQ(captured_out.str().substr(0, 5), "42 2 ") << "after allocation " << nth;
    }
    EXPECT_EQ(live_allocations, live_before) << "leak after failing allocation " << nth;
  }

  std::cout.rdbuf(saved_out);
  std::cerr.rdbuf(saved_err);
  EXPECT_GT(failures_seen, 20);  // The sweep really went through the program.
}
