// Native loops: passes of "times" and "repeat" run over the ops their lists compiled to
// (loop_compile.cpp), on a stack known to be deep enough for each whole pass; every op
// polls as its tokens would, one at a time where the countdown runs out, so that an
// interrupt stops at the plain rules' token, and the forms' members are what the rules
// leave whenever the run is left. A pass the stack is too shallow for runs token by
// token in the caller, so that errors and their partial effects are the plain rules' own.
#include "loops.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "interrupt.hpp"
#include "loop_code.hpp"
#include "nesting.hpp"
#include "numbers.hpp"
#include "operations.hpp"
#include "words.hpp"

namespace forth {

namespace {

[[gnu::always_inline]] inline double apply(LoopBinary operation, double a, double b) {
  switch (operation) {
#define TOLVA_APPLY(unused, name, function, word, sort) \
  case LoopBinary::name:                                \
    return operations::function{}(a, b);
    TOLVA_FOR_BINARIES(, TOLVA_APPLY)
#undef TOLVA_APPLY
  }
  __builtin_unreachable();
}

// Whether an operation gives nothing but the flags 0 and 1.
constexpr bool gives_flag(LoopBinary operation) {
#define TOLVA_GIVES_FLAG_comparison true
#define TOLVA_GIVES_FLAG_arithmetic false
#define TOLVA_SORT(unused, name, function, word, sort) \
  if (operation == LoopBinary::name) return TOLVA_GIVES_FLAG_##sort;
  TOLVA_FOR_BINARIES(, TOLVA_SORT)
#undef TOLVA_SORT
#undef TOLVA_GIVES_FLAG_arithmetic
#undef TOLVA_GIVES_FLAG_comparison
  return false;
}

// Whether a pass whose result is operation applied to a and b reaches the loop's stop: a
// flag is tested as the comparison that makes it, against `want`, 1 for a stop of 1, 0
// for a stop of 0 and 2 for any other, which no flag is.
template <typename Operation>
[[gnu::always_inline]] inline bool reaches_stop(Operation, double a, double b, double stop,
                                                int want) {
  if constexpr (gives_flag(Operation::value)) {
    return static_cast<int>(apply(Operation::value, a, b) != 0.0) == want;
  } else {
    return apply(Operation::value, a, b) == stop;
  }
}

// apply with the operation known when compiled (known >= 0), or read from the op.
template <int known>
[[gnu::always_inline]] inline double apply_as(LoopBinary operation, double a, double b) {
  if constexpr (known >= 0) {
    return apply(static_cast<LoopBinary>(known), a, b);
  } else {
    return apply(operation, a, b);
  }
}

// Calls run(std::integral_constant<LoopBinary, operation>{}): a loop that runs one
// operation pass after pass then has it compiled in, instead of choosing it each pass.
template <typename Body>
[[gnu::always_inline]] inline auto with_binary(LoopBinary operation, Body run) {
  switch (operation) {
#define TOLVA_WITH(unused, name, function, word, sort) \
  case LoopBinary::name:                               \
    return run(std::integral_constant<LoopBinary, LoopBinary::name>{});
    TOLVA_FOR_BINARIES(, TOLVA_WITH)
#undef TOLVA_WITH
  }
  __builtin_unreachable();
}

// What fused ops did to the forms' members, made real when the run leaves (FormsMade):
// a block form run in a loop sets block each pass, and nothing but the end of the run
// can look at it.
struct Forms {
  const TokenList* block = nullptr;
  const TokenList* loop_body = nullptr;
  bool collected_is_block = false;  // The last form was a block form.
  bool collected_emptied = false;   // A comment came after the last block or text form.
};

// Where a times loop's passes stand: the pass running, and the one to stop before.
struct TimesCount {
  double* counter = nullptr;
  std::int64_t pass = 0;
  std::int64_t end = 0;
};

// A fused run's state. While ops run, the stack is open: its size takes in room above
// the values for the most that the ops may push, and sp points past the top value, so
// that an op moves a pointer instead of the vector's end. Everywhere else, and before
// anything that may throw, it is closed again: its size is that of the values. The
// countdown and sp stay in the running loop's registers, stored here before any code
// out of line.
struct Run {
  Context& context;
  Engine& engine;
  std::vector<double>& stack;
  long countdown;
  std::size_t span;  // The room that the ops may need above the values at any point.
  TimesCount times;  // The count of the times loop whose passes run.
  double* sp = nullptr;
  double* room_end = nullptr;
  bool open = false;
  Forms forms;
  // Of a recursive word's code (run_word_code): the nesting count that the running
  // frame's own tokens would run at by the rules.
  int nesting = 0;
};

[[gnu::always_inline]] inline void close_stack(Run& run) noexcept {
  if (!run.open) return;
  // Shrinks only, and most often not at all.
  const auto size = static_cast<std::size_t>(run.sp - run.stack.data());
  if (size != run.stack.size()) run.stack.resize(size);
  run.open = false;
}

// Opens the stack with room for `room` more values.
void open_stack(Run& run, std::size_t room) {
  std::vector<double>& stack = run.stack;
  const std::size_t size = stack.size();
  if (room != 0) stack.resize(size + room);
  run.sp = stack.data() + size;
  run.room_end = stack.data() + stack.size();
  run.open = true;
}

void reopen_with_room(Run& run, std::size_t room) {
  close_stack(run);
  open_stack(run, room);
}

std::size_t depth_of(const Run& run) { return static_cast<std::size_t>(run.sp - run.stack.data()); }

// Runs work, which leaves the stack alone but may throw, with the stack closed; the
// room comes back without reallocating.
template <typename Work>
[[gnu::always_inline]] inline void closed_for(Run& run, Work work) {
  const std::size_t room = run.stack.size();
  close_stack(run);
  work();
  run.stack.resize(room);
  run.open = true;
}

// Runs work, which only polls, with the stack open, closing it only should work throw:
// a poll looks at nothing else, and reopening would fill the room again each time.
template <typename Work>
[[gnu::always_inline]] inline void closed_if_thrown(Run& run, Work work) {
  try {
    work();
  } catch (...) {
    close_stack(run);
    throw;
  }
}

void show_forms_made(Run& run) noexcept {
  Forms& forms = run.forms;
  Engine& engine = run.engine;
  if (forms.loop_body != nullptr) run.context.loop_body = *forms.loop_body;
  if (forms.block != nullptr) {
    // As a form's own run writes block (run_slow.cpp): the frames first keep their lists.
    settle_but_collected(engine);
    engine.block_pending = nullptr;
    engine.block_pending_notes = nullptr;
    run.context.block = *forms.block;
    engine.form_memo = 0;
    engine.form_memo_notes = nullptr;
    engine.form_memo_notes_home = nullptr;
    if (forms.collected_is_block) {
      engine.collected_pending = true;
      engine.unsettled = true;
    }
  }
  if (forms.collected_emptied) {
    // As "*/" leaves it, after whatever the block or text before it made.
    settle_but_collected(engine);
    engine.collected_pending = false;
    engine.unsettled = false;
    run.context.collected.clear();
  }
  forms = Forms{};
}

// Held by a fused run: on every way out, the stack is closed and the forms it ran are
// made real.
class FormsMade {
 public:
  explicit FormsMade(Run& running) : run(running) {}
  ~FormsMade() {
    close_stack(run);
    const Forms& forms = run.forms;
    if (forms.block != nullptr || forms.loop_body != nullptr || forms.collected_emptied) {
      show_forms_made(run);
    }
  }
  FormsMade(const FormsMade&) = delete;
  FormsMade& operator=(const FormsMade&) = delete;

 private:
  Run& run;
};

// count polls one at a time, as the tokens would make them, where the countdown may run
// out among them.
[[gnu::noinline]] void poll_exactly(Run& run, std::uint32_t count) {
  PollState& polls = run.engine.polls;
  polls.countdown = run.countdown;
  closed_if_thrown(run, [&] { poll_many(polls, count); });
  run.countdown = polls.countdown;
}

// The polls of count tokens from a countdown held in a register.
[[gnu::always_inline]] inline void take_polls(Run& run, long& countdown, double* sp,
                                              std::uint32_t count) {
  if (countdown >= static_cast<long>(count)) [[likely]] {
    countdown -= count;
    return;
  }
  run.countdown = countdown;
  run.sp = sp;
  poll_exactly(run, count);
  countdown = run.countdown;
}

// An interrupt among a form's polls: the opening word has run and `gathered` tokens are
// gathered, so the form is left open as the plain rules would leave it.
// A comment's opening word leaves collected as it was, and its tokens go after it.
[[gnu::cold]] void leave_form_open(Run& run, const TokenList& tokens, std::size_t gathered,
                                   const char* closer, bool comment) noexcept {
  close_stack(run);
  show_forms_made(run);
  Engine& engine = run.engine;
  Context& context = run.context;
  try {
    if (comment) {
      settle(engine);
      context.collected.insert(context.collected.end(), tokens.begin(), tokens.begin() + gathered);
    } else {
      settle_but_collected(engine);
      engine.collected_pending = false;
      context.collected.assign(tokens.begin(), tokens.begin() + gathered);
    }
  } catch (...) {  // Memory ran out: collected is left empty, and the interrupt goes on.
    settle_but_collected(engine);
    engine.collected_pending = false;
    context.collected.clear();
  }
  context.terminator = closer;  // A closing token is short: no allocation.
}

[[gnu::noinline]] void form_polls_exactly(Run& run, const TokenList& tokens, std::uint32_t count,
                                          const char* closer, bool comment) {
  PollState& polls = run.engine.polls;
  polls.countdown = run.countdown;
  std::uint32_t done = 0;
  closed_if_thrown(run, [&] {
    try {
      for (; done < count; ++done) poll(polls);
    } catch (...) {
      if (done >= 1) leave_form_open(run, tokens, done - 1, closer, comment);
      throw;
    }
  });
  run.countdown = polls.countdown;
}

// A form's polls: its opening word's, each gathered token's and its closing word's.
[[gnu::always_inline]] inline void take_form_polls(Run& run, long& countdown, double* sp,
                                                   const TokenList& tokens, std::uint32_t count,
                                                   const char* closer, bool comment) {
  if (countdown >= static_cast<long>(count)) [[likely]] {
    countdown -= count;
    return;
  }
  run.countdown = countdown;
  run.sp = sp;
  form_polls_exactly(run, tokens, count, closer, comment);
  countdown = run.countdown;
}

// A form op's polls: the calls of words whose bodies begin with it, then its own tokens.
[[gnu::always_inline]] inline void take_form(Run& run, long& countdown, double* sp,
                                             const LoopOp& op) {
  const Structure& form = *op.structure;
  take_polls(run, countdown, sp, op.polls - form.form_polls);
  take_form_polls(run, countdown, sp, form.gathered(), form.form_polls, form.closer,
                  form.is_comment);
}

// A block form's run: block, and collected with it, hold its tokens (see Forms).
[[gnu::always_inline]] inline void make_block(Run& run, const Structure& form) {
  run.forms.block = form.block_tokens;
  run.forms.collected_is_block = true;
  run.forms.collected_emptied = false;
}

// A block form and the branch after it, one by one: the form's polls, its block made,
// then the branch's polls (in `rest`).
[[gnu::always_inline]] inline void take_form_and_branch(Run& run, long& countdown, double* sp,
                                                        const LoopOp& op) {
  take_form(run, countdown, sp, op);
  make_block(run, *op.structure);
  take_polls(run, countdown, sp, op.rest);
}

// Whether a branch that runs its block so skips it, its flag popped unless it always
// runs: a NaN flag runs "iftrue"'s block; -0 runs "iffalse"'s.
[[gnu::always_inline]] inline bool skips_block(Structure::Run how, double*& sp) {
  if (how == Structure::Run::always) return false;
  const double flag = *--sp;
  const bool runs = how == Structure::Run::if_true ? flag != 0.0 : flag == 0.0;
  return !runs;
}

// "mod"'s result for a divisor that is not 0, in 32 bits: the one quotient that overflows
// (by -1) has remainder 0.
[[gnu::always_inline]] inline double remainder_of(std::int32_t dividend, std::int32_t divisor) {
  return static_cast<double>(divisor == -1 ? 0 : dividend % divisor);
}

// A text form's run, as the plain rules make it: text and collected at once, since a
// word of the ops (..) may read text.
[[gnu::noinline]] void make_text(Run& run, const Structure& form) {
  Engine& engine = run.engine;
  Context& context = run.context;
  engine.polls.countdown = run.countdown;
  closed_for(run, [&] {
    settle_but_collected(engine);
    if (!equal_tokens(context.collected, form.gathered().begin(), form.gathered().end())) {
      engine.collected_pending = false;
      context.collected.assign(form.gathered().begin(), form.gathered().end());
    }
    engine.collected_pending = false;
    engine.form_memo = 0;
    engine.form_memo_notes = nullptr;
    engine.form_memo_notes_home = nullptr;
    context.text = form.joined;
  });
  run.forms.collected_is_block = false;
  run.forms.collected_emptied = false;
}

// "mod" by zero: sp is where the stack stands when the word fails, its operands popped.
[[noreturn, gnu::cold, gnu::noinline]] void throw_division_by_zero(Run& run, double* sp,
                                                                   long countdown) {
  run.sp = sp;
  run.countdown = countdown;
  run.engine.polls.countdown = countdown;
  close_stack(run);
  throw std::domain_error("division by zero");
}

// "mod" by the divisor an op holds, converted when compiling (see power_mask_of).
[[gnu::always_inline]] inline double remainder_by_number(std::int32_t dividend, const LoopOp& op) {
  return op.mask != 0 ? static_cast<double>(masked_remainder(dividend, op.mask))
                      : remainder_of(dividend, static_cast<std::int32_t>(op.number));
}

// A built-in called through its function, on the stack closed: it may grow it, or throw.
// The countdown comes back with any polls it took ("spaces").
[[gnu::noinline]] void call_out(Run& run, const LoopOp& op) {
  PollState& polls = run.engine.polls;
  polls.countdown = run.countdown;
  close_stack(run);
  [[maybe_unused]] const std::size_t depth = run.stack.size();
  op.function(run.context);
  assert(run.stack.size() + op.takes == depth + op.gives && "a call left another depth");
  open_stack(run, run.span);
  run.countdown = polls.countdown;
}

// A built-in that leaves the stack alone, on the stack as the ops leave it; should it
// throw (a write error), the stack is closed first.
[[gnu::noinline]] void call_quietly(Run& run, const LoopOp& op) {
  run.engine.polls.countdown = run.countdown;
  try {
    op.function(run.context);
  } catch (...) {
    close_stack(run);
    throw;
  }
}

// A built-in of one value, which the op has popped.
[[gnu::noinline]] void call_with_value(Run& run, const LoopOp& op, double value) {
  run.engine.polls.countdown = run.countdown;
  try {
    op.of_value(value);
  } catch (...) {
    close_stack(run);
    throw;
  }
}

// "i", made at its first pass as the plain pass makes it (which may run out of memory).
[[gnu::noinline]] double* counter_of(Run& run) {
  auto& variables = run.context.variables;
  if (const auto found = variables.find("i"); found != variables.end()) return &found->second;
  run.engine.polls.countdown = run.countdown;
  double* counter = nullptr;
  closed_for(run, [&] { counter = &variables["i"]; });
  return counter;
}

// Runs one value op, its polls taken; countdown is what a call or an error must find.
template <LoopOpCode code, int known = -1>
[[gnu::always_inline]] inline void run_value(Run& run, const LoopOp& op, double*& sp,
                                             long countdown) {
  using Code = LoopOpCode;
  switch (code) {
    case Code::push:
      *sp++ = op.number;
      break;
    case Code::fetch:
      *sp++ = *op.variable;
      break;
    case Code::store:
      *op.variable = sp[-1];
      --sp;
      break;
    case Code::add_to: {
      const double value = sp[-1];
      --sp;
      *op.variable = value + *op.variable;
      break;
    }
    case Code::subtract_from: {
      const double value = sp[-1];
      --sp;
      *op.variable = *op.variable - value;
      break;
    }
    case Code::binary: {
      const double b = sp[-1];
      --sp;
      sp[-1] = apply_as<known>(op.operation, sp[-1], b);
      break;
    }
    case Code::increment:
      sp[-1] = operations::Increment{}(sp[-1]);
      break;
    case Code::decrement:
      sp[-1] = operations::Decrement{}(sp[-1]);
      break;
#define TOLVA_UNARY_CASE(unused, name, function, word) \
  case Code::name:                                     \
    sp[-1] = operations::function{}(sp[-1]);           \
    break;
      TOLVA_FOR_UNARIES(, TOLVA_UNARY_CASE)
#undef TOLVA_UNARY_CASE
    case Code::dup:
      *sp = sp[-1];
      ++sp;
      break;
    case Code::drop:
      --sp;
      break;
    case Code::swap:
      std::swap(sp[-1], sp[-2]);
      break;
    case Code::over:
      *sp = sp[-2];
      ++sp;
      break;
    case Code::modulo: {
      // As "mod": both operands converted and popped, then the divisor tested.
      const std::int32_t b = to_int32(sp[-1]);
      const std::int32_t a = to_int32(sp[-2]);
      --sp;
      if (b == 0) [[unlikely]]
        throw_division_by_zero(run, sp - 1, countdown);
      sp[-1] = remainder_of(a, b);
      break;
    }
    case Code::call:
      run.sp = sp;
      run.countdown = countdown;
      call_out(run, op);
      sp = run.sp;
      break;
    case Code::call_quiet:
      run.sp = sp;
      run.countdown = countdown;
      call_quietly(run, op);
      break;
    case Code::call_value:
      run.sp = --sp;  // Popped first, as the word pops it.
      run.countdown = countdown;
      call_with_value(run, op, *sp);
      break;
    case Code::two_dup:
      sp[0] = sp[-2];
      sp[1] = sp[-1];
      sp += 2;
      break;
    case Code::rotate: {  // ( a b c -- b c a )
      const double a = sp[-3];
      sp[-3] = sp[-2];
      sp[-2] = sp[-1];
      sp[-1] = a;
      break;
    }
    case Code::rotate_back: {  // ( a b c -- c a b )
      const double c = sp[-1];
      sp[-1] = sp[-2];
      sp[-2] = sp[-3];
      sp[-3] = c;
      break;
    }
    case Code::depth:
      *sp = static_cast<double>(sp - run.stack.data());
      ++sp;
      break;
    case Code::nothing:
      break;
    case Code::add_number_to:
      *op.variable = op.number + *op.variable;
      break;
    case Code::subtract_number_from:
      *op.variable = *op.variable - op.number;
      break;
    case Code::store_number:
      *op.variable = op.number;
      break;
    case Code::binary_number:
      sp[-1] = apply_as<known>(op.operation, sp[-1], op.number);
      break;
    case Code::binary_variable:
      sp[-1] = apply_as<known>(op.operation, sp[-1], *op.variable);
      break;
    case Code::push_variable_number:
      *sp++ = apply_as<known>(op.operation, *op.variable, op.number);
      break;
    case Code::push_number_variable:
      *sp++ = apply_as<known>(op.operation, op.number, *op.variable);
      break;
    case Code::push_variables:
      *sp++ = apply_as<known>(op.operation, *op.variable, *op.target);
      break;
    case Code::variables_add_to:
      *op.destination = apply_as<known>(op.operation, *op.variable, *op.target) + *op.destination;
      break;
    case Code::variables_subtract_from:
      *op.destination = *op.destination - apply_as<known>(op.operation, *op.variable, *op.target);
      break;
    case Code::variables_store:
      *op.destination = apply_as<known>(op.operation, *op.variable, *op.target);
      break;
    case Code::variables_modulo: {
      const std::int32_t b = to_int32(*op.target);
      const std::int32_t a = to_int32(*op.variable);
      // Both values were pushed and popped.
      if (b == 0) [[unlikely]]
        throw_division_by_zero(run, sp, countdown);
      *sp++ = remainder_of(a, b);
      break;
    }
    case Code::modulo_number: {
      const auto b = static_cast<std::int32_t>(op.number);
      const std::int32_t a = to_int32(sp[-1]);
      if (b == 0) [[unlikely]]
        throw_division_by_zero(run, sp - 1, countdown);
      sp[-1] = remainder_by_number(a, op);
      break;
    }
    case Code::variable_modulo_number: {
      const auto b = static_cast<std::int32_t>(op.number);
      const std::int32_t a = to_int32(*op.variable);
      // Both values were pushed and popped.
      if (b == 0) [[unlikely]]
        throw_division_by_zero(run, sp, countdown);
      *sp++ = remainder_by_number(a, op);
      break;
    }
    case Code::store_kept:
      *op.variable = sp[-1];
      break;
    case Code::push_top_number:
      *sp = apply_as<known>(op.operation, sp[-1], op.number);
      ++sp;
      break;
    case Code::push_negated:
      *sp++ = -*op.variable;
      break;
    case Code::store_negated:
      *op.target = -*op.variable;
      break;
    // A shuffle and the operation after it, on the two values below the top, read once:
    // a b swap op is b op a; a b over op is a (b op a); a b swap over op is b (a op b).
    case Code::tuck: {
      const double b = sp[-1];
      sp[-1] = sp[-2];
      sp[-2] = b;
      *sp++ = b;
      break;
    }
    case Code::decrement_dup:
      sp[-1] = operations::Decrement{}(sp[-1]);
      sp[0] = sp[-1];
      ++sp;
      break;
    case Code::swap_decrement: {
      const double a = sp[-2];
      sp[-2] = sp[-1];
      sp[-1] = operations::Decrement{}(a);
      break;
    }
    case Code::nip:
      sp[-2] = sp[-1];
      --sp;
      break;
    case Code::two_drop:
      sp -= 2;
      break;
    case Code::self_binary:
      sp[-1] = apply(op.operation, sp[-1], sp[-1]);
      break;
    case Code::swap_binary: {
      const double a = sp[-2];
      sp[-2] = apply(op.operation, sp[-1], a);
      --sp;
      break;
    }
    case Code::over_binary:
      sp[-1] = apply(op.operation, sp[-1], sp[-2]);
      break;
    case Code::tuck_binary: {
      const double a = sp[-2];
      const double b = sp[-1];
      sp[-2] = b;
      sp[-1] = apply(op.operation, a, b);
      break;
    }
    case Code::swap_modulo:
    case Code::over_modulo:
    case Code::tuck_modulo: {
      // As "mod" after the shuffle: both converted, then the divisor tested; what stays
      // below them is what the shuffle left there.
      const double a = sp[-2];
      const double b = sp[-1];
      const bool swapped = code == Code::swap_modulo || code == Code::over_modulo;
      const std::int32_t divisor = to_int32(swapped ? a : b);
      const std::int32_t dividend = to_int32(swapped ? b : a);
      const double below = code == Code::over_modulo ? a : b;  // Unused for swap.
      if (divisor == 0) [[unlikely]] {
        if (code == Code::swap_modulo) throw_division_by_zero(run, sp - 2, countdown);
        sp[-2] = below;
        throw_division_by_zero(run, sp - 1, countdown);
      }
      const double remainder = remainder_of(dividend, divisor);
      if (code == Code::swap_modulo) {
        sp[-2] = remainder;
        --sp;
      } else {
        sp[-2] = below;
        sp[-1] = remainder;
      }
      break;
    }
    default:
      __builtin_unreachable();  // Forms and control words run in run_ops.
  }
}

// The same for an op whose code is known only when it runs.
[[gnu::always_inline]] inline void run_one(Run& run, const LoopOp& op, double*& sp,
                                           long countdown) {
  switch (op.code) {
#define TOLVA_RUN_VALUE(name)                            \
  case LoopOpCode::name:                                 \
    run_value<LoopOpCode::name>(run, op, sp, countdown); \
    return;
    TOLVA_SIMPLE_OPS(TOLVA_RUN_VALUE)
    TOLVA_COMBINED_OPS(TOLVA_RUN_VALUE)
#undef TOLVA_RUN_VALUE
    default:
      __builtin_unreachable();
  }
}

// A segment whose polls the countdown does not cover: each token of its ops polls and
// runs in turn.
[[gnu::noinline]] void run_segment_exactly(Run& run, const LoopCode& code, const LoopOp* segment) {
  for (const LoopOp* op = segment; op != segment + segment->skip; ++op) {
    if (op->simple_count <= 1) {
      poll_exactly(run, op->polls);
      run_one(run, *op, run.sp, run.countdown);
      continue;
    }
    for (std::uint32_t at = op->first_simple; at < op->first_simple + op->simple_count; ++at) {
      const LoopOp& simple = code.simple[at];
      poll_exactly(run, simple.polls);
      run_one(run, simple, run.sp, run.countdown);
    }
  }
}

void run_times_loop(Run& run, const Structure& loop, std::int32_t count);
void run_repeat_loop(Run& run, const Structure& loop, double stop);
void call_code(Run& run, const LoopOp& op);

// A call of itself that a word's frame cannot take, so near the nesting bound: the
// word's handler runs it by the rules, which end it there, with everything it may look
// at made real first.
[[gnu::noinline]] void call_plainly(Run& run, const LoopOp& op) {
  Engine& engine = run.engine;
  engine.polls.countdown = run.countdown;
  close_stack(run);
  show_forms_made(run);
  before_any_code(engine);
  const int entered = nesting_depth;
  nesting_depth = run.nesting + op.levels;
  try {
    run_word_handler(run.context, op.word->second);
  } catch (...) {
    nesting_depth = entered;
    throw;
  }
  nesting_depth = entered;
  run.countdown = engine.polls.countdown;
  open_stack(run, run.span);
}

// Room for a frame that may push `peak` above the values: twice as much as there is, so
// that deep recursion grows the stack as often as push_back would.
[[gnu::noinline]] void make_room_for_frame(Run& run) {
  const std::size_t depth = depth_of(run);
  run.stack.resize(depth + std::max(run.span, depth));
  run.sp = run.stack.data() + depth;
  run.room_end = run.stack.data() + run.stack.size();
}

// Makes the engine's returns longer, the first `used` kept.
[[gnu::noinline]] void make_room_for_returns(Engine& engine, std::size_t used) {
  engine.returns.resize(std::max<std::size_t>(64, used * 2));
}

// Threaded where the compiler takes the address of a label: each op's code ends by
// jumping straight to the next op's, so that the processor predicts each jump from the
// op that makes it. TOLVA_SWITCH_DISPATCH builds the same code as one switch.
#if defined(__GNUC__) && !defined(TOLVA_SWITCH_DISPATCH)
#define TOLVA_THREADED 1
#endif

// Runs ops from op to the code's end op on a stack known
// to be deep enough for all of them, so no op checks it. The first op of each run of
// value ops takes their polls at once where the countdown covers them, else they poll
// one at a time.
// As run.cpp's call loop: tail merging and cross-jumping would fold the ops' jumps to
// the next op into a few shared ones, each predicted worse, and global common
// subexpression elimination hoists loads across the jumps. Each op's code starts on a
// boundary of 32 bytes, so that where it falls does not move with every change to the
// code around it: at 16, collatz took a fifth longer in one build than in another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-gcse", "no-crossjumping", "no-tree-tail-merge", "align-labels=32")
#endif
// Built twice: with frames for a recursive word's code alone, so that the loops keep
// the registers they had without them.
template <bool with_frames = false>
[[gnu::noinline]] void run_ops(Run& run, const LoopCode& code, const LoopOp* op) {
  [[maybe_unused]] constexpr std::size_t top_test_while = top_test_base;
  [[maybe_unused]] constexpr std::size_t top_test_until = top_test_base + common_operations;
  constexpr double stop_of_while = 0;
  constexpr double stop_of_until = 1;
  using Code = LoopOpCode;
  double* sp = run.sp;
  long countdown = run.countdown;
  // Of call_self, which only a word's code has: the frames waiting for their callees,
  // from returns_base up in the engine's returns to frame_top, and the levels left
  // before nesting_limit for the frame running now (the rules' count being the limit
  // less them); a call that would reach the limit runs by the rules.
  [[maybe_unused]] const std::size_t returns_base = run.engine.returns_used;
  [[maybe_unused]] const LoopOp** frame_base = nullptr;
  [[maybe_unused]] const LoopOp** frame_top = nullptr;
  [[maybe_unused]] const LoopOp** frame_end = nullptr;
  [[maybe_unused]] const int nesting_limit = max_nesting - code.depth - 2;
  [[maybe_unused]] int headroom = nesting_limit - run.nesting;
  const auto find_returns = [&] {
    frame_base = run.engine.returns.data() + returns_base;
    frame_end = run.engine.returns.data() + run.engine.returns.size();
  };
  if constexpr (with_frames) {
    find_returns();
    frame_top = frame_base;
  }
  // Code out of line finds the countdown and sp in run, and leaves them there.
  const auto out_of_line = [&](auto work) __attribute__((always_inline)) {
    run.sp = sp;
    run.countdown = countdown;
    work();
    sp = run.sp;
    countdown = run.countdown;
  };
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
#ifdef TOLVA_THREADED
    // In the order of the dispatch indices (loop_code.hpp).
#define TOLVA_LABEL(name) &&op_##name,
#define TOLVA_HEAD_LABEL(name) &&head_##name,
#define TOLVA_SPECIAL_LABELS(shape, operation, function, word, sort) \
  &&op_##shape##_##operation, &&head_##shape##_##operation,
#define TOLVA_SHAPE_LABELS(shape) TOLVA_FOR_COMMON_BINARIES(shape, TOLVA_SPECIAL_LABELS)
#define TOLVA_TOP_TEST_LABEL(stop, operation, function, word, sort) &&top_test_##stop##_##operation,
#define TOLVA_FLAG_LABELS(shape, operation, function, word, sort) \
  &&flag_##shape##_##operation, &&flag_head_##shape##_##operation,
#define TOLVA_FLAG_SHAPE_LABELS(shape) TOLVA_FOR_COMMON_BINARIES(shape, TOLVA_FLAG_LABELS)
#define TOLVA_PLAIN_FLAG_LABELS(shape) &&flag_##shape, &&flag_head_##shape,
  static const void* const code_of[] = {
    // clang-format off
      TOLVA_ALL_OPS(TOLVA_LABEL)
      TOLVA_SIMPLE_OPS(TOLVA_HEAD_LABEL)
      TOLVA_COMBINED_OPS(TOLVA_HEAD_LABEL)
      TOLVA_SPECIALISED_OPS(TOLVA_SHAPE_LABELS)
      TOLVA_FOR_COMMON_BINARIES(while, TOLVA_TOP_TEST_LABEL)
      TOLVA_FOR_COMMON_BINARIES(until, TOLVA_TOP_TEST_LABEL)
      TOLVA_FOR_OTHER_BINARIES(binary, TOLVA_SPECIAL_LABELS)
      TOLVA_FLAG_OPS(TOLVA_FLAG_SHAPE_LABELS)
      TOLVA_PLAIN_FLAG_OPS(TOLVA_PLAIN_FLAG_LABELS)
    // clang-format on
  };
#undef TOLVA_PLAIN_FLAG_LABELS
#undef TOLVA_FLAG_SHAPE_LABELS
#undef TOLVA_FLAG_LABELS
#undef TOLVA_TOP_TEST_LABEL
#undef TOLVA_SHAPE_LABELS
#undef TOLVA_SPECIAL_LABELS
#undef TOLVA_HEAD_LABEL
#undef TOLVA_LABEL
  static_assert(std::size(code_of) == dispatch_codes);
#define TOLVA_OP(name) op_##name:
#define TOLVA_HEAD(name) head_##name:
#define TOLVA_SPECIAL_OP(shape, operation) op_##shape##_##operation:
#define TOLVA_SPECIAL_HEAD(shape, operation) head_##shape##_##operation:
#define TOLVA_TOP_TEST_OP(stop, operation) top_test_##stop##_##operation:
#define TOLVA_FLAG_OP(shape, operation) flag_##shape##_##operation:
#define TOLVA_FLAG_HEAD(shape, operation) flag_head_##shape##_##operation:
#define TOLVA_PLAIN_FLAG_OP(shape) flag_##shape:
#define TOLVA_PLAIN_FLAG_HEAD(shape) flag_head_##shape:
#define TOLVA_FALLTHROUGH
#define TOLVA_JUMP() goto * op->address
#define TOLVA_NEXT()    \
  do {                  \
    ++op;               \
    goto * op->address; \
  } while (false)
  if (code.linked != 1 + with_frames) [[unlikely]] {
    for (const LoopOp& each : code.ops) each.address = code_of[each.dispatch];
    code.linked = 1 + with_frames;
  }
  goto * op->address;
#else
#define TOLVA_OP(name) case static_cast<std::size_t>(Code::name):
#define TOLVA_HEAD(name) case op_codes + static_cast<std::size_t>(Code::name):
#define TOLVA_SPECIAL_OP(shape, operation) \
  case dispatch_of(Code::shape, LoopBinary::operation, false):
#define TOLVA_SPECIAL_HEAD(shape, operation) \
  case dispatch_of(Code::shape, LoopBinary::operation, true):
#define TOLVA_TOP_TEST_OP(stop, operation) \
  case top_test_##stop + static_cast<std::size_t>(LoopBinary::operation):
#define TOLVA_FLAG_OP(shape, operation) \
  case flag_dispatch_of(Code::shape, LoopBinary::operation, false):
#define TOLVA_FLAG_HEAD(shape, operation) \
  case flag_dispatch_of(Code::shape, LoopBinary::operation, true):
#define TOLVA_PLAIN_FLAG_OP(shape) case flag_dispatch_of(Code::shape, LoopBinary::add, false):
#define TOLVA_PLAIN_FLAG_HEAD(shape) case flag_dispatch_of(Code::shape, LoopBinary::add, true):
#define TOLVA_FALLTHROUGH [[fallthrough]]
#define TOLVA_JUMP() goto dispatch
#define TOLVA_NEXT() \
  do {               \
    ++op;            \
    goto dispatch;   \
  } while (false)
dispatch:
  switch (static_cast<std::size_t>(op->dispatch)) {
#endif
// The polls of the segment that op begins, or its ops one by one where the countdown
// does not cover them.
#define TOLVA_TAKE_SEGMENT()                                         \
  if (countdown < static_cast<long>(op->segment_polls)) [[unlikely]] \
    goto exactly;                                                    \
  countdown -= op->segment_polls;
// A block form and the branch on a flag after it (op): all their polls at once where the
// countdown covers them, the block made, and the flag popped and tested as `runs`.
#define TOLVA_FORM_IF_RUN(runs)                                       \
  if (countdown >= static_cast<long>(op->segment_polls)) [[likely]] { \
    countdown -= op->segment_polls;                                   \
  } else {                                                            \
    take_form_and_branch(run, countdown, sp, *op);                    \
  }                                                                   \
  make_block(run, *op->structure);                                    \
  const double flag = *--sp;                                          \
  if (!(runs)) op += op->skip;                                        \
  TOLVA_NEXT(); /* The block's ops follow. */

// A value op; first, where it begins a segment, the segment's polls.
#define TOLVA_VALUE(name)                                    \
  TOLVA_HEAD(name)                                           \
  TOLVA_TAKE_SEGMENT()                                       \
  TOLVA_FALLTHROUGH;                                         \
  TOLVA_OP(name)                                             \
  run_value<Code::name>(run, *op, sp, countdown + op->rest); \
  TOLVA_NEXT();
  TOLVA_SIMPLE_OPS(TOLVA_VALUE)
  TOLVA_COMBINED_OPS(TOLVA_VALUE)
#undef TOLVA_VALUE
// The same with the operation compiled in.
#define TOLVA_SPECIAL(shape, operation, function, word, sort)                            \
  TOLVA_SPECIAL_HEAD(shape, operation)                                                   \
  TOLVA_TAKE_SEGMENT()                                                                   \
  TOLVA_FALLTHROUGH;                                                                     \
  TOLVA_SPECIAL_OP(shape, operation)                                                     \
  run_value<Code::shape, static_cast<int>(LoopBinary::operation)>(run, *op, sp,          \
                                                                  countdown + op->rest); \
  TOLVA_NEXT();
#define TOLVA_SPECIAL_SHAPE(shape) TOLVA_FOR_COMMON_BINARIES(shape, TOLVA_SPECIAL)
  TOLVA_SPECIALISED_OPS(TOLVA_SPECIAL_SHAPE)
  TOLVA_FOR_OTHER_BINARIES(binary, TOLVA_SPECIAL)
#undef TOLVA_SPECIAL_SHAPE
#undef TOLVA_SPECIAL

// "dup N op" ending a repeat loop's pass, alone in its run of value ops: its value is
// tested at once against the loop's stop, as repeat_test tests the value it pops.
#define TOLVA_TOP_TEST(stop, operation, function, word, sort)            \
  TOLVA_TOP_TEST_OP(stop, operation) {                                   \
    double value = 0;                                                    \
    if (countdown < static_cast<long>(op->segment_polls)) [[unlikely]] { \
      out_of_line([&] { run_segment_exactly(run, code, op); });          \
      value = *--sp;                                                     \
    } else {                                                             \
      countdown -= op->segment_polls;                                    \
      value = operations::function{}(sp[-1], op->number);                \
    }                                                                    \
    if (value == stop_of_##stop) TOLVA_NEXT(); /* The loop has ended. */ \
    take_polls(run, countdown, sp, 1);         /* The next pass's. */    \
    op -= op->rest;                                                      \
    TOLVA_JUMP();                                                        \
  }
  TOLVA_FOR_COMMON_BINARIES(while, TOLVA_TOP_TEST)
  TOLVA_FOR_COMMON_BINARIES(until, TOLVA_TOP_TEST)
#undef TOLVA_TOP_TEST

// A value op that makes the flag of the block form and branch after it, and then that
// op, as form_if_true and form_if_false run it: the flag is tested as it is made.
#define TOLVA_FLAG_RUN(shape, known)                                 \
  run_value<Code::shape, known>(run, *op, sp, countdown + op->rest); \
  ++op;                                                              \
  {TOLVA_FORM_IF_RUN((flag != 0.0) == (op->branch_run == Structure::Run::if_true))}
#define TOLVA_FLAG(shape, operation, function, word, sort) \
  TOLVA_FLAG_HEAD(shape, operation)                        \
  TOLVA_TAKE_SEGMENT()                                     \
  TOLVA_FALLTHROUGH;                                       \
  TOLVA_FLAG_OP(shape, operation)                          \
  TOLVA_FLAG_RUN(shape, static_cast<int>(LoopBinary::operation))
#define TOLVA_FLAG_SHAPE(shape) TOLVA_FOR_COMMON_BINARIES(shape, TOLVA_FLAG)
  TOLVA_FLAG_OPS(TOLVA_FLAG_SHAPE)
#undef TOLVA_FLAG_SHAPE
#undef TOLVA_FLAG
#define TOLVA_PLAIN_FLAG(shape) \
  TOLVA_PLAIN_FLAG_HEAD(shape)  \
  TOLVA_TAKE_SEGMENT()          \
  TOLVA_FALLTHROUGH;            \
  TOLVA_PLAIN_FLAG_OP(shape)    \
  TOLVA_FLAG_RUN(shape, -1)
  TOLVA_PLAIN_FLAG_OPS(TOLVA_PLAIN_FLAG)
#undef TOLVA_PLAIN_FLAG
#undef TOLVA_FLAG_RUN

exactly:
  // A segment whose polls the countdown does not cover.
  out_of_line([&] { run_segment_exactly(run, code, op); });
  op += op->skip - 1;
  TOLVA_NEXT();

  TOLVA_OP(form) {
    const Structure& structure = *op->structure;
    take_form(run, countdown, sp, *op);
    if (structure.makes_text) {
      out_of_line([&] { make_text(run, structure); });
    } else {
      make_block(run, structure);
    }
    TOLVA_NEXT();
  }

  TOLVA_OP(comment) {
    take_form(run, countdown, sp, *op);
    run.forms.collected_is_block = false;
    run.forms.collected_emptied = true;
    TOLVA_NEXT();
  }

  TOLVA_OP(form_branch) {
    take_form_and_branch(run, countdown, sp, *op);
    if (skips_block(op->branch_run, sp)) op += op->skip;
    TOLVA_NEXT();  // The block's ops follow.
  }

// A form and the branch on a flag after it, the flag tested as the branch knows it.
#define TOLVA_FORM_IF(name, runs) TOLVA_OP(name){TOLVA_FORM_IF_RUN(runs)}
  // A NaN flag runs "iftrue"'s block; -0 runs "iffalse"'s.
  TOLVA_FORM_IF(form_if_true, flag != 0.0)
  TOLVA_FORM_IF(form_if_false, flag == 0.0)
#undef TOLVA_FORM_IF

  TOLVA_OP(branch) {
    take_polls(run, countdown, sp, op->polls);
    if (skips_block(op->structure->run, sp)) op += op->skip;
    TOLVA_NEXT();  // The block's ops follow.
  }

  TOLVA_OP(times_loop) {
    take_polls(run, countdown, sp, op->polls);
    const std::int32_t count = to_int32(*--sp);
    out_of_line([&] { run_times_loop(run, *op->structure, count); });
    TOLVA_NEXT();
  }

  TOLVA_OP(loop_body)
  take_polls(run, countdown, sp, op->polls);
  run.forms.loop_body = op->structure->list;
  *sp++ = op->structure->stop;
  TOLVA_NEXT();

  TOLVA_OP(repeat_loop) {
    take_polls(run, countdown, sp, op->polls);
    const double stop = *--sp;
    out_of_line([&] { run_repeat_loop(run, *op->structure, stop); });
    TOLVA_NEXT();
  }

  TOLVA_OP(repeat_inline) {
    // As run_repeat_loop, without the call: the stop popped (the passes know it), the
    // first pass's poll, and then its ops, which follow.
    take_polls(run, countdown, sp, op->polls);
    --sp;
    take_polls(run, countdown, sp, 1);
    TOLVA_NEXT();
  }

  TOLVA_OP(repeat_test) {
    if (*--sp == op->number) TOLVA_NEXT();  // The loop has ended.
    take_polls(run, countdown, sp, 1);      // The next pass's.
    op -= op->skip;
    TOLVA_JUMP();
  }

  TOLVA_OP(times_test) {
    if (++run.times.pass == run.times.end) TOLVA_NEXT();  // The last op: the passes are run.
    take_polls(run, countdown, sp, 1);                    // The next pass's.
    *run.times.counter = static_cast<double>(run.times.pass);
    op -= op->skip;
    TOLVA_JUMP();
  }

  TOLVA_OP(call_self) if constexpr (!with_frames) { __builtin_unreachable(); }
  else {
    // A frame of the same code, as the call loop takes a call: its token's poll, the
    // bound (the word's levels counted as the rules would), room, and then its ops.
    take_polls(run, countdown, sp, op->polls);
    if (op->levels >= headroom) [[unlikely]] {
      const auto frames = static_cast<std::size_t>(frame_top - frame_base);
      run.nesting = nesting_limit - headroom;
      run.engine.returns_used = returns_base + frames;
      out_of_line([&] { call_plainly(run, *op); });
      run.engine.returns_used = returns_base;
      find_returns();  // Moved, had they to grow.
      frame_top = frame_base + frames;
      TOLVA_NEXT();
    }
    if (run.room_end - sp < code.peak) [[unlikely]]
      out_of_line([&] { make_room_for_frame(run); });
    if (frame_top == frame_end) [[unlikely]] {
      const auto frames = static_cast<std::size_t>(frame_top - frame_base);
      out_of_line([&] { make_room_for_returns(run.engine, returns_base + frames); });
      find_returns();
      frame_top = frame_base + frames;
    }
    *frame_top++ = op;
    headroom -= op->levels + 1;
    op = code.ops.data();
    TOLVA_JUMP();
  }

  TOLVA_OP(call_polling) {
    take_polls(run, countdown, sp, op->polls);
    out_of_line([&] { call_out(run, *op); });
    TOLVA_NEXT();
  }

  TOLVA_OP(call_code) {
    take_polls(run, countdown, sp, op->polls);
    out_of_line([&] { call_code(run, *op); });
    TOLVA_NEXT();
  }

// The same after "dup": the flag that the branch would pop is the one below it, so it is
// tested where it stands. Where the countdown does not cover them all, the dup runs after
// its own poll, as its token would, and the rest as above.
#define TOLVA_KEPT_IF(name, runs)                                         \
  TOLVA_OP(name) if constexpr (!with_frames) { __builtin_unreachable(); } \
  else {                                                                  \
    if (countdown >= static_cast<long>(op->segment_polls)) [[likely]] {   \
      countdown -= op->segment_polls;                                     \
      make_block(run, *op->structure);                                    \
      const double flag = sp[-1];                                         \
      if (!(runs)) op += op->skip;                                        \
      TOLVA_NEXT();                                                       \
    }                                                                     \
    take_polls(run, countdown, sp, 1);                                    \
    *sp = sp[-1];                                                         \
    ++sp;                                                                 \
    take_form_and_branch(run, countdown, sp, *op);                        \
    const double flag = *--sp;                                            \
    if (!(runs)) op += op->skip;                                          \
    TOLVA_NEXT();                                                         \
  }
  TOLVA_KEPT_IF(kept_if_true, flag != 0.0)
  TOLVA_KEPT_IF(kept_if_false, flag == 0.0)
#undef TOLVA_KEPT_IF

  TOLVA_OP(block_end)
  __builtin_unreachable();  // Never among a code's ops.

  TOLVA_OP(end)
  goto done;
#ifndef TOLVA_THREADED
}
#endif
#undef TOLVA_OP
#undef TOLVA_HEAD
#undef TOLVA_SPECIAL_OP
#undef TOLVA_SPECIAL_HEAD
#undef TOLVA_TOP_TEST_OP
#undef TOLVA_TAKE_SEGMENT
#undef TOLVA_FORM_IF_RUN
#undef TOLVA_FLAG_OP
#undef TOLVA_FLAG_HEAD
#undef TOLVA_PLAIN_FLAG_OP
#undef TOLVA_PLAIN_FLAG_HEAD
#undef TOLVA_FALLTHROUGH
#undef TOLVA_JUMP
#undef TOLVA_NEXT
done : if (with_frames && frame_top != frame_base) {
  // A frame's code has run out: back to its caller's op after the call.
  op = *--frame_top;
  headroom += op->levels + 1;
#ifdef TOLVA_THREADED
  goto*(++op)->address;
#else
      ++op;
      goto dispatch;
#endif
}
run.sp = sp;
run.countdown = countdown;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// Whether op's whole effect is to push one value computed from what it takes, so that
// a condition ending in it needs no push and pop for its result.
bool gives_one_value(LoopOpCode code) {
  using Code = LoopOpCode;
  switch (code) {
    case Code::push:
    case Code::fetch:
    case Code::binary:
    case Code::increment:
    case Code::decrement:
    case Code::negate:
    case Code::binary_number:
    case Code::binary_variable:
    case Code::push_variable_number:
    case Code::push_number_variable:
    case Code::push_variables:
    case Code::push_top_number:
    case Code::push_negated:
      return true;
    default:
      return false;
  }
}

// The value op (one that gives_one_value) would push, taken off the stack at once as
// the pop after a condition does.
[[gnu::always_inline]] inline double value_of(double*& sp, const LoopOp& op) {
  using Code = LoopOpCode;
  double value = 0;
  switch (op.code) {
    case Code::push:
      return op.number;
    case Code::fetch:
      return *op.variable;
    case Code::binary: {
      const double b = sp[-1];
      --sp;
      value = apply(op.operation, sp[-1], b);
      break;
    }
    case Code::increment:
      value = operations::Increment{}(sp[-1]);
      break;
    case Code::decrement:
      value = operations::Decrement{}(sp[-1]);
      break;
    case Code::negate:
      value = -sp[-1];
      break;
    case Code::binary_number:
      value = apply(op.operation, sp[-1], op.number);
      break;
    case Code::binary_variable:
      value = apply(op.operation, sp[-1], *op.variable);
      break;
    case Code::push_variable_number:
      return apply(op.operation, *op.variable, op.number);
    case Code::push_number_variable:
      return apply(op.operation, op.number, *op.variable);
    case Code::push_variables:
      return apply(op.operation, *op.variable, *op.target);
    case Code::push_top_number:
      return apply(op.operation, sp[-1], op.number);
    case Code::push_negated:
      return -*op.variable;
    default:
      __builtin_unreachable();
  }
  --sp;
  return value;
}

// How many passes in a row the stack is deep enough for, from depth on, when a pass
// needs need values and leaves growth more.
long passes_deep_enough(std::size_t depth, std::size_t need, std::ptrdiff_t growth) {
  if (depth < need) return 0;
  if (growth >= 0) return std::numeric_limits<long>::max();
  return static_cast<long>((depth - need) / static_cast<std::size_t>(-growth)) + 1;
}

// Room on the open stack for batch passes that each leave growth more values.
void make_room(Run& run, long batch, std::ptrdiff_t growth) {
  const std::size_t room =
      run.span + (growth > 0 ? static_cast<std::size_t>(batch * growth) : std::size_t{0});
  if (static_cast<std::size_t>(run.room_end - run.sp) < room) reopen_with_room(run, room);
}

// A body of "N +v" alone, whose passes run in batches in a register: nothing reads the
// variable or "i" between them. Each batch as many passes as both the countdown and the
// stack allow, checked once. Returns when the loop has finished or the next pass is not
// covered.
bool counts_alone(const LoopCode& code) {
  return code.straight && op_count(code) == 1 && code.ops[0].code == LoopOpCode::add_number_to;
}

Fused times_batches(Run& run, const LoopCode& code, double*& counter, std::int32_t& pass,
                    std::int32_t count) {
  const long pass_polls = static_cast<long>(code.tokens) + 1;  // The pass's, and its tokens'.
  const LoopOp& step = code.ops[0];
  while (pass < count) {
    const long batch = std::min({static_cast<long>(count) - pass, run.countdown / pass_polls,
                                 passes_deep_enough(depth_of(run), code.need, code.growth)});
    if (batch <= 0) return Fused::next_pass;
    // Made where the plain pass makes it: after the pass's poll, which memory running
    // out then follows.
    const long countdown = run.countdown;
    if (counter == nullptr) {
      run.countdown = countdown - 1;
      counter = counter_of(run);
    }
    double* const variable = step.variable;
    if (variable == counter) {  // "+i": each pass starts afresh.
      for (long done = 0; done < batch; ++done) {
        *counter = static_cast<double>(pass + done);
        *variable = step.number + *variable;
      }
    } else {
      double value = *variable;
      for (long done = 0; done < batch; ++done) value = step.number + value;
      *counter = static_cast<double>(pass + batch - 1);
      *variable = value;
    }
    pass += static_cast<std::int32_t>(batch);
    run.countdown = countdown - batch * pass_polls;
  }
  return Fused::finished;
}

// A times loop's body as one code ending in the pass's end, which counts the pass and
// goes back for the next: made on its first use.
const LoopCode& times_pass_of(const LoopCode& body) {
  if (body.times_pass == nullptr)
    body.times_pass = pass_code(body, nullptr, LoopOpCode::times_test);
  return *body.times_pass;
}

// The passes of "times" from pass up to count, as many in one run of the ops as the
// stack is deep enough for, each poll taken where the tokens would take it. top: the
// loop's own list, whose stack may be too shallow for a pass: that pass is left to the
// plain loop (next_pass).
Fused times_passes(Run& run, const LoopCode& code, double*& counter, std::int32_t& pass,
                   std::int32_t count, bool top) {
  const bool counts = counts_alone(code);
  while (pass < count) {
    if (counts && times_batches(run, code, counter, pass, count) == Fused::finished) {
      return Fused::finished;
    }
    // Where the countdown ended a batch in registers, one pass, then batches again.
    long batch = counts ? 1 : static_cast<long>(count) - pass;
    if (top) {
      batch = std::min(batch, passes_deep_enough(depth_of(run), code.need, code.least_growth));
      if (code.growth > 0) batch = std::min(batch, 1L << 16);  // Room made for each pass.
      if (batch <= 0) return Fused::next_pass;
      make_room(run, batch, code.growth);
    }
    assert(depth_of(run) >= code.need && "a list taken in finds the depth it was compiled for");
    take_polls(run, run.countdown, run.sp, 1);
    if (counter == nullptr) counter = counter_of(run);
    *counter = static_cast<double>(pass);
    // A loop inside keeps its own count.
    const TimesCount outer = run.times;
    run.times = {counter, pass, pass + batch};
    const LoopCode& passes = times_pass_of(code);
    run_ops(run, passes, passes.ops.data());
    run.times = outer;
    pass += static_cast<std::int32_t>(batch);
  }
  return Fused::finished;
}

[[gnu::noinline]] void run_times_loop(Run& run, const Structure& loop, std::int32_t count) {
  double* counter = loop.counter;
  std::int32_t pass = 0;
  times_passes(run, *loop.body, counter, pass, count, false);
}

// What an update makes of its variable's value.
[[gnu::always_inline]] inline double updated(const LoopOp& op, double value) {
  switch (op.code) {
    case LoopOpCode::add_number_to:
      return op.number + value;
    case LoopOpCode::subtract_number_from:
      return value - op.number;
    default:  // store_number
      return op.number;
  }
}

// The passes of "repeat" over straight lists likewise, in the shapes that they mostly
// take: returns when the loop has ended or the next pass is not covered.
Fused repeat_batches(Run& run, const LoopCode& body, const LoopCode& condition, double stop,
                     std::size_t need, std::ptrdiff_t growth) {
  const long body_polls = static_cast<long>(body.tokens);
  const long pass_polls = 1 + body_polls + static_cast<long>(condition.tokens);
  const int want = stop == 1 ? 1 : stop == 0 ? 0 : 2;  // See reaches_stop.
  // run_batch(batch, countdown) runs at most batch passes and returns how many it ran
  // when the last of them ended the loop, else 0.
  const auto batches = [&](auto run_batch) {
    for (;;) {
      const long countdown = run.countdown;
      const long batch =
          std::min(countdown / pass_polls, passes_deep_enough(depth_of(run), need, growth));
      if (batch <= 0) return Fused::next_pass;
      make_room(run, batch, growth);
      const long ended = run_batch(batch, countdown);
      if (ended > 0) {
        run.countdown = countdown - ended * pass_polls;
        return Fused::finished;
      }
      run.countdown = countdown - batch * pass_polls;
    }
  };
  const LoopOp* const body_first = body.ops.data();
  const LoopOp* const condition_first = condition.ops.data();
  const LoopOp* const condition_last = condition_first + op_count(condition);
  // The shapes look at the value ops alone, past each code's segment op.
  const Values updates = values_of(body);
  const Values test_ops = values_of(condition);
  // A variable counted and compared with a number, the count in a register for a batch.
  if (updates.size == 1 && test_ops.size == 1 && updates.first->code == LoopOpCode::add_number_to &&
      test_ops.first->code == LoopOpCode::push_variable_number &&
      updates.first->variable == test_ops.first->variable) {
    const LoopOp step = *updates.first;
    const LoopOp test = *test_ops.first;
    double& variable = *step.variable;
    return with_binary(test.operation, [&](auto operation) {
      return batches([&](long batch, long) {
        double value = variable;
        for (long done = 0; done < batch; ++done) {
          value = step.number + value;
          if (reaches_stop(operation, value, test.number, stop, want)) {
            variable = value;
            return done + 1;
          }
        }
        variable = value;
        return 0L;
      });
    });
  }
  // The top counted up to a number, or to a variable's value, which no op of the loop
  // changes.
  const bool counts_top =
      updates.size == 1 && updates.first->code == LoopOpCode::increment &&
      ((test_ops.size == 1 && test_ops.first->code == LoopOpCode::push_top_number) ||
       (test_ops.size == 2 && test_ops.first[0].code == LoopOpCode::dup &&
        test_ops.first[1].code == LoopOpCode::binary_variable));
  if (counts_top) {
    const LoopOp& test = condition_last[-1];
    const double limit = test.code == LoopOpCode::push_top_number ? test.number : *test.variable;
    return with_binary(test.operation, [&](auto operation) {
      return batches([&](long batch, long) {
        double top = run.sp[-1];
        for (long done = 0; done < batch; ++done) {
          top = operations::Increment{}(top);
          if (reaches_stop(operation, top, limit, stop, want)) {
            run.sp[-1] = top;
            return done + 1;
          }
        }
        run.sp[-1] = top;
        return 0L;
      });
    });
  }
  // A body of variable updates alone (additions, subtractions, stores of numbers) and a
  // condition comparing two values that each are a number or a variable: each pass
  // runs the updates and the comparison as the ops would, in a loop of its own.
  if (const CountingLoop counting = counting_loop_of(body, condition); counting.fits) {
    return with_binary(counting.operation, [&](auto operation) {
      return batches([&](long batch, long) {
        const double* const left = counting.left;
        const double* const right = counting.right;
        // One or two variables updated, kept in registers for the batch: a side of the
        // comparison is one of them, or a value no pass changes.
        const LoopOp* const second_update = counting.updates == 2 ? updates.first + 1 : nullptr;
        if (counting.updates == 1 ||
            (second_update != nullptr && second_update->variable != updates.first->variable)) {
          LoopOp first = *updates.first;
          LoopOp second = second_update != nullptr ? *second_update : first;
          // The updates change two variables: their order is the ops' own only where
          // it matters, which it does not. The variable compared goes first.
          if (second_update != nullptr && (left == second.variable || right == second.variable) &&
              left != first.variable && right != first.variable) {
            std::swap(first, second);
          }
          const bool two_updates = second_update != nullptr;
          const auto side_of = [&](const double* side) {
            return side == first.variable ? 1 : side == second.variable ? 2 : 0;
          };
          const int left_side = side_of(left);
          const int right_side = side_of(right);
          const double left_fixed = *left;
          const double right_fixed = *right;
          double one = *first.variable;
          double two = *second.variable;
          const auto finish = [&](long passes) {
            *first.variable = one;
            if (two_updates) *second.variable = two;
            return passes;
          };
          // The commonest: the first variable against a value no pass changes, each
          // spelling compiled on its own.
          const auto against_fixed = [&](auto both, auto counter_left) {
            const double fixed = counter_left.value ? right_fixed : left_fixed;
            for (long done = 0; done < batch; ++done) {
              one = updated(first, one);
              if constexpr (both.value) two = updated(second, two);
              const bool reached = counter_left.value
                                       ? reaches_stop(operation, one, fixed, stop, want)
                                       : reaches_stop(operation, fixed, one, stop, want);
              if (reached) return finish(done + 1);
            }
            return finish(0);
          };
          if (left_side == 1 && right_side == 0) {
            return two_updates ? against_fixed(std::true_type{}, std::true_type{})
                               : against_fixed(std::false_type{}, std::true_type{});
          }
          if (left_side == 0 && right_side == 1) {
            return two_updates ? against_fixed(std::true_type{}, std::false_type{})
                               : against_fixed(std::false_type{}, std::false_type{});
          }
          const auto value = [&](int side, double fixed) {
            return side == 1 ? one : side == 2 ? two : fixed;
          };
          for (long done = 0; done < batch; ++done) {
            one = updated(first, one);
            if (two_updates) two = updated(second, two);
            if (reaches_stop(operation, value(left_side, left_fixed),
                             value(right_side, right_fixed), stop, want)) {
              return finish(done + 1);
            }
          }
          return finish(0);
        }
        for (long done = 0; done < batch; ++done) {
          for (const LoopOp* op = updates.first; op != updates.first + updates.size; ++op) {
            *op->variable = updated(*op, *op->variable);
          }
          if (reaches_stop(operation, *left, *right, stop, want)) return done + 1;
        }
        return 0L;
      });
    });
  }
  // Otherwise a condition of one op that gives its result gives it straight, its polls
  // its own segment's, which a batch always covers.
  const LoopOp* const result_op =
      condition_last - condition_first == 1 && gives_one_value(condition_first->code)
          ? condition_first
          : nullptr;
  return batches([&](long batch, long countdown) {
    for (long done = 0; done < batch; ++done) {
      run.countdown = countdown - done * pass_polls - 1;
      run_ops(run, body, body_first);
      double result = 0;
      if (result_op != nullptr) {
        run.countdown -= result_op->segment_polls;
        result = value_of(run.sp, *result_op);
      } else {
        run_ops(run, condition, condition_first);
        result = *--run.sp;
      }
      if (result == stop) return done + 1;  // Exact equality: a NaN never ends the loop.
    }
    return 0L;
  });
}

// The depth a pass of a repeat loop needs: enough for the body, for the condition after
// the body, and for the pop after both.
std::size_t pass_need(const LoopCode& body, const LoopCode& condition) {
  // After the body leaves the least it may.
  const std::ptrdiff_t after_body = body.least_growth;
  const std::ptrdiff_t after_condition = after_body + condition.least_growth;
  return static_cast<std::size_t>(
      std::max({static_cast<std::ptrdiff_t>(body.need),
                static_cast<std::ptrdiff_t>(condition.need) - after_body, 1 - after_condition,
                std::ptrdiff_t{0}}));
}

// The passes of "repeat" as times_passes runs those of "times".
Fused repeat_passes(Run& run, const LoopCode& body, const LoopCode& condition, double stop,
                    bool top) {
  const std::size_t need = pass_need(body, condition);
  const std::ptrdiff_t growth = body.growth + condition.growth - 1;
  const bool straight = body.straight && condition.straight;
  for (;;) {
    if (straight && repeat_batches(run, body, condition, stop, need, growth) == Fused::finished) {
      return Fused::finished;
    }
    if (top) {
      if (depth_of(run) < need) return Fused::next_pass;
      make_room(run, 1, growth);
    }
    assert(depth_of(run) >= need && "a list taken in finds the depth it was compiled for");
    take_polls(run, run.countdown, run.sp, 1);
    run_ops(run, body, body.ops.data());
    run_ops(run, condition, condition.ops.data());
    const double result = *--run.sp;
    if (result == stop) return Fused::finished;
  }
}

[[gnu::noinline]] void run_repeat_loop(Run& run, const Structure& loop, double stop) {
  if (loop.pass == nullptr) {
    repeat_passes(run, *loop.body, *loop.condition, stop, false);
    return;
  }
  // The passes in one run of the ops: the first pass's poll here, the others' at the
  // test, which knows the stop (the compiler found it to be this one).
  take_polls(run, run.countdown, run.sp, 1);
  assert(stop == loop.stop && "a pass tests for the stop that repeat pops");
  const LoopCode& pass = *loop.pass;
  run_ops(run, pass, pass.ops.data());
}

// The room a run of code may need above the values at any point of it: its highest
// push above its start, from as far below it as it reaches.
std::size_t span_of(const LoopCode& code) {
  return static_cast<std::size_t>(code.peak) + code.need;
}

// A loop's call of a word that calls itself, its token polled: the word's code runs on
// the loop's stack, its frames counted from the loop's own nesting.
[[gnu::noinline]] void call_code(Run& run, const LoopOp& op) {
  const LoopCode& callee = *op.callee;
  const int outer = run.nesting;
  const std::size_t span = run.span;
  run.nesting = nesting_depth;
  if (run.nesting + op.levels + 1 + callee.depth + 1 >= max_nesting) {
    call_plainly(run, op);
    run.nesting = outer;
    return;
  }
  run.nesting += op.levels + 1;
  run.span = std::max(span, span_of(callee));
  if (run.room_end - run.sp < callee.peak) make_room_for_frame(run);
  // A call at the bound inside leaves the frames below it counted on its way out.
  const std::size_t returns = run.engine.returns_used;
  try {
    run_ops<true>(run, callee, callee.ops.data());
  } catch (...) {
    run.engine.returns_used = returns;
    throw;
  }
  run.nesting = outer;
  run.span = span;
}

Fused fused_of(Compiled compiled) {
  return compiled == Compiled::later ? Fused::next_pass : Fused::never;
}

}  // namespace

bool runs_fused(Engine& engine, const TokenList& list) {
  if (list.empty() || notes_of(engine, list) == nullptr) return false;
  const LoopCode* const code = loop_code_of(list);
  return code != nullptr && code->owner == engine.number && code->generation == engine.generation &&
         code->fused;
}

Fused run_fused_times(Context& context, Engine& engine, const TokenList& body, std::int32_t& pass,
                      std::int32_t count) {
  // A form open while the loop starts gathers its tokens (a closing word redefined to
  // run a loop): plain rules.
  if (!context.terminator.empty()) return Fused::never;
  if (!worth_compiling(engine, body, std::int64_t{count} - pass)) return Fused::never;
  LoopCode* code = nullptr;
  const Compiled compiled = code_for(context, engine, body, code);
  if (compiled != Compiled::fused) return fused_of(compiled);
  Run run{context,        engine, context.stack, engine.polls.countdown,
          span_of(*code), {},     nullptr,       nullptr,
          false,          {}};
  const FormsMade made(run);
  open_stack(run, run.span);
  double* counter = code->counter;
  const Fused fused = times_passes(run, *code, counter, pass, count, true);
  engine.polls.countdown = run.countdown;
  return fused;
}

bool run_word_code(Context& context, Engine& engine, const LoopCode& code) {
  if (context.stack.size() < code.need || !context.terminator.empty() || !aliases_hold(code)) {
    return false;
  }
  // The word's own level, as its handler's guard would count it.
  struct Level {
    Level() { ++nesting_depth; }
    ~Level() { --nesting_depth; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  } level;
  if (!room_to_nest(code.depth)) return false;
  const std::size_t returns = engine.returns_used;
  Run run{context,       engine, context.stack, engine.polls.countdown,
          span_of(code), {},     nullptr,       nullptr,
          false,         {},     nesting_depth};
  try {
    const FormsMade made(run);
    open_stack(run, run.span);
    run_ops<true>(run, code, code.ops.data());
  } catch (...) {
    engine.returns_used = returns;
    throw;
  }
  engine.polls.countdown = run.countdown;
  return true;
}

Fused run_fused_repeat(Context& context, Engine& engine, const TokenList& body,
                       const TokenList& condition, double stop) {
  if (!context.terminator.empty()) return Fused::never;
  LoopCode* body_code = nullptr;
  LoopCode* condition_code = nullptr;
  const Compiled body_compiled = code_for(context, engine, body, body_code);
  if (body_compiled == Compiled::never) return Fused::never;
  const Compiled condition_compiled = code_for(context, engine, condition, condition_code);
  if (condition_compiled != Compiled::fused) return fused_of(condition_compiled);
  if (body_compiled != Compiled::fused) return fused_of(body_compiled);
  // The pass's highest push, from as far below its start as it reaches.
  const std::ptrdiff_t peak = std::max(body_code->peak, body_code->growth + condition_code->peak);
  const std::size_t span = static_cast<std::size_t>(peak) + pass_need(*body_code, *condition_code);
  Run run{context, engine, context.stack, engine.polls.countdown, span, {}, nullptr, nullptr,
          false,   {}};
  const FormsMade made(run);
  open_stack(run, run.span);
  const Fused fused = repeat_passes(run, *body_code, *condition_code, stop, true);
  engine.polls.countdown = run.countdown;
  return fused;
}

}  // namespace forth
