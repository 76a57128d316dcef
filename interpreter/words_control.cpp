// Control words: execute, times, iftrue, iffalse, while, until, repeat.
#include <cstdint>

#include "hooks.hpp"
#include "numbers.hpp"
#include "words.hpp"

namespace forth {

// Each word takes its copy of the list once per call: the running tokens may replace
// block or loop_body without disturbing the run in progress.

void word_execute(Context& context) {
  const TokenList body = context.block;
  run_tokens(context, body);
}

void word_times(Context& context) {
  const TokenList body = context.block;
  const std::int32_t count = to_int32(context.pop());
  // The pass counter is private; "i" only reports it, so storing into "i" inside a
  // pass changes nothing.
  run_times(context, body, count);
}

void word_if_true(Context& context) {
  const TokenList body = context.block;
  if (context.pop() != 0.0) run_tokens(context, body);  // A NaN flag runs the block.
}

void word_if_false(Context& context) {
  const TokenList body = context.block;
  if (context.pop() == 0.0) run_tokens(context, body);  // So does -0 here.
}

void word_while(Context& context) {
  context.loop_body = context.block;
  context.push(0);
}

void word_until(Context& context) {
  context.loop_body = context.block;
  context.push(1);
}

void word_repeat(Context& context) {
  const TokenList body = context.loop_body;
  const TokenList condition = context.block;
  const double stop = context.pop();
  // The body runs at least once; only exact equality ends the loop, so a NaN never does.
  run_repeat(context, body, condition, stop);
}

}  // namespace forth
