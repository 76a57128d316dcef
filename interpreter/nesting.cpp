// The nesting bound: the count and the native stack floor of each thread.
#include "nesting.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace forth {
namespace {

// Room kept below the lowest frame that may still start a nested evaluation, for the
// frames that run between two checks and for the error's own unwinding: a quarter of
// the stack, at most 256 KiB, and never less than the unwinding itself needs, which a
// thread's small stack (PTHREAD_STACK_MIN is 16 KiB) would not leave as a quarter. On
// such a stack little or no nesting is left, but the bound still ends it cleanly.
constexpr std::size_t stack_margin = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVA_INSTRUMENTED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVA_INSTRUMENTED_FRAMES 1
#endif
#endif
#if TOLVA_INSTRUMENTED_FRAMES
constexpr std::size_t least_margin = 32 * 1024;  // Sanitizers' frames are far larger.
#elif defined(__OPTIMIZE__)
constexpr std::size_t least_margin = 8 * 1024;  // Unwinding took 6 KiB (measured).
#else
constexpr std::size_t least_margin = 16 * 1024;
#endif

std::size_t margin_for(std::size_t room) {
  return std::max(least_margin, std::min(stack_margin, room / 4));
}
// Budget assumed when the stack limit is unlimited or unknown.
constexpr std::size_t default_stack_budget = 8 * 1024 * 1024;

// A stack that the host mapped whole for this thread's evaluation (use_native_stack).
constinit thread_local std::uintptr_t own_stack_lowest = 0;
constinit thread_local std::size_t own_stack_size = 0;

const char* find_stack_floor() {
  const auto here = reinterpret_cast<std::uintptr_t>(current_frame());
  if (own_stack_lowest != 0 && here > own_stack_lowest &&
      here - own_stack_lowest <= own_stack_size) {
    // Its end is known, and all of it is there: no limit can make part of it unmappable.
    return reinterpret_cast<const char*>(own_stack_lowest + margin_for(here - own_stack_lowest));
  }
  std::size_t budget = default_stack_budget;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = static_cast<std::size_t>(limit.rlim_cur);
  }
  std::uintptr_t floor = here > budget ? here - budget : 0;
  // The thread's own record of its stack also counts what lies above this frame
  // (for the main thread: the environment and the frames before the first eval).
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
      const auto lowest = reinterpret_cast<std::uintptr_t>(address);
      if (lowest < here) floor = std::max(floor, lowest);
    }
    pthread_attr_destroy(&attributes);
  }
  return reinterpret_cast<const char*>(floor + margin_for(here - floor));
}

}  // namespace

constinit thread_local int nesting_depth = 0;
constinit thread_local const char* stack_floor = nullptr;

void use_native_stack(const void* lowest, std::size_t size) noexcept {
  own_stack_lowest = reinterpret_cast<std::uintptr_t>(lowest);
  own_stack_size = size;
  stack_floor = nullptr;  // Found again on the next check.
}

void throw_nesting_too_deep() { throw std::runtime_error("nesting too deep"); }

void check_nesting_first() {
  stack_floor = find_stack_floor();
  if (nesting_depth >= max_nesting || current_frame() < stack_floor) throw_nesting_too_deep();
}

bool nesting_bound_reached() {
  if (stack_floor == nullptr) [[unlikely]]
    stack_floor = find_stack_floor();
  return nesting_depth >= max_nesting || current_frame() < stack_floor;
}

}  // namespace forth
