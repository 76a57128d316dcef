// The interrupt request, shared by the whole process, and each Context's poll countdown.
#include "interrupt.hpp"

#include <atomic>
#include <stdexcept>

#include "context.hpp"
#include "engine.hpp"
#include "hosting.hpp"

namespace forth {
namespace {

constexpr long poll_interval = 1L << 14;

// The one request of the process: set from a signal handler or another thread, taken by
// whichever evaluation polls first.
std::atomic<int> interrupt_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the request is set from a signal handler");

void start_countdown(PollState& state) {
  long chunk = poll_interval;
  if (state.budgeted >= 0 && state.budgeted < chunk) chunk = static_cast<long>(state.budgeted);
  if (state.budgeted >= 0) state.budgeted -= chunk;
  state.countdown = chunk;
}

[[noreturn]] void throw_interrupted(PollState& state) {
  interrupt_requested.store(0, std::memory_order_relaxed);
  state.budgeted = -1;
  start_countdown(state);
  throw std::runtime_error("interrupted");
}

}  // namespace

void poll_slowly(PollState& state) {
  if (interrupt_requested.load(std::memory_order_relaxed) != 0) throw_interrupted(state);
  if (state.budgeted == 0) throw_interrupted(state);
  if (state.budgeted > 0) --state.budgeted;  // This poll passes.
  start_countdown(state);
}

void poll_many(PollState& state, std::size_t count) {
  const long left = state.countdown - static_cast<long>(count);
  if (left >= 0) {
    state.countdown = left;
    return;
  }
  for (; count > 0; --count) poll(state);
}

void look_at_request_soon(PollState& state) noexcept {
  if (interrupt_requested.load(std::memory_order_relaxed) == 0 || state.countdown <= 0) return;
  // The polls left in the countdown go back to the budget, so that it stays exact.
  if (state.budgeted >= 0) state.budgeted += state.countdown;
  state.countdown = 0;
}

void request_interrupt() noexcept { interrupt_requested.store(1, std::memory_order_relaxed); }

void clear_interrupt() noexcept { interrupt_requested.store(0, std::memory_order_relaxed); }

void set_poll_budget(Context& context, long long polls) noexcept {
  PollState& state = engine_of(context).polls;
  state.budgeted = polls;
  start_countdown(state);
}

void poll_interrupt(Context& context) {
  PollState& state = engine_of(context).polls;
  look_at_request_soon(state);
  poll(state);
}

}  // namespace forth
