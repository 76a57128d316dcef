// The interrupt poll: one per evaluated token and one per loop pass, counted per Context.
#pragma once

#include <cstddef>

namespace forth {

// A poll costs a decrement: the countdown says how many more polls may pass before one
// looks at the request and the budget. A request made from outside (a signal handler,
// another thread) is seen when the countdown next runs out, at most poll_interval polls
// later, or at once by the next entry into evaluation from outside.
struct PollState {
  long countdown = 0;
  long long budgeted = -1;  // Polls allowed beyond the countdown; negative: no budget.
};

// The poll that found the countdown run out: throws std::runtime_error "interrupted"
// (clearing the request and the budget) when one is pending or the budget is spent.
[[gnu::noinline]] void poll_slowly(PollState& state);

inline void poll(PollState& state) {
  if (--state.countdown < 0) [[unlikely]]
    poll_slowly(state);
}

// count polls at once, as count calls of poll would make them.
void poll_many(PollState& state, std::size_t count);

// Makes the next poll look at the request, keeping the budget's count exact.
void look_at_request_soon(PollState& state) noexcept;

}  // namespace forth
