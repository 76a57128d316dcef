// The bound on nested evaluation: a count and the native stack's end, per thread.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#define TOLVA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVA_THREAD_SANITIZER 1
#endif
#endif

// ThreadSanitizer records a stack of at most 65536 frames and fails in its own runtime
// past that, and one level of nesting takes up to about a dozen frames.
#ifndef TOLVA_MAX_NESTING
#ifdef TOLVA_THREAD_SANITIZER
#define TOLVA_MAX_NESTING 4000
#else
#define TOLVA_MAX_NESTING 100000
#endif
#endif

namespace forth {

// Evaluation recurses on the native stack, so runaway nesting is stopped twice over:
// by a count, and by the address of the current frame against the stack's end, since
// the cost of one level depends on the build (sanitizers make frames several times
// larger) and on the path (an included file costs far more than a word call). Both
// belong to the thread that evaluates, whichever Context it evaluates.
extern constinit thread_local int nesting_depth;
extern constinit thread_local const char* stack_floor;

constexpr int max_nesting = TOLVA_MAX_NESTING;

[[noreturn, gnu::cold]] void throw_nesting_too_deep();
// Finds the thread's stack floor on its first check, then checks as check_nesting does.
[[gnu::cold, gnu::noinline]] void check_nesting_first();
// Whether a handler started now would pass the bound; finds the floor when unknown.
bool nesting_bound_reached();

inline const char* current_frame() { return static_cast<const char*>(__builtin_frame_address(0)); }

// Throws std::runtime_error "nesting too deep" when a handler started here would nest
// past the bound.
inline void check_nesting() {
  if (stack_floor == nullptr) [[unlikely]] {
    check_nesting_first();
    return;
  }
  if (nesting_depth >= max_nesting || current_frame() < stack_floor) [[unlikely]]
    throw_nesting_too_deep();
}

// Held while a handler runs: only running a handler can nest evaluation.
class NestingGuard {
 public:
  NestingGuard() {
    check_nesting();
    ++nesting_depth;
  }
  ~NestingGuard() { --nesting_depth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace forth
