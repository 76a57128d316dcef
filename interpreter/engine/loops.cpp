// Native loops: a loop's lists compiled into ops, and passes run over them. A list is
// fused when every token is a number, a variable sigil on an existing variable, or a
// built-in that only changes values; a pass runs natively only when it can run whole:
// its polls all pass without looking, and the stack is deep enough for every op.
// Anything else runs token by token in the caller, so that errors, interrupts and their
// partial effects are the plain rules' own.
#include "loops.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "interrupt.hpp"
#include "nesting.hpp"
#include "numbers.hpp"
#include "operations.hpp"
#include "words.hpp"

namespace forth {

enum class LoopBinary : unsigned char {
  add,
  subtract,
  multiply,
  divide,
  less,
  less_equal,
  greater,
  greater_equal,
  equal,
  not_equal
};

enum class LoopOpCode : unsigned char {
  // One token each.
  push,
  fetch,
  store,
  add_to,
  subtract_from,
  binary,
  increment,
  decrement,
  negate,
  dup,
  drop,
  swap,
  over,
  call,  // A built-in of known stack effect, through its function.
  // Several tokens each: the shapes that loops are mostly made of.
  add_number_to,         // N +v
  subtract_number_from,  // N -v
  store_number,          // N =v
  binary_number,         // N op
  binary_variable,       // $v op
  push_variable_number,  // $v N op
  push_number_variable,  // N $v op
  push_top_number,       // dup N op
  push_negated,          // $v negate
  store_negated          // $v negate =w
};

struct LoopOp {
  LoopOpCode code = LoopOpCode::push;
  LoopBinary operation = LoopBinary::add;
  // A call's stack effect, which the ops after it rely on: checked in debug builds.
  std::uint8_t takes = 0;
  std::uint8_t gives = 0;
  // The list's polls up to and including this op's last token: what the countdown must
  // show when a call runs, should it throw.
  std::uint32_t polls = 0;
  // Calls of user words whose bodies begin with this op (each polls once, as its token).
  std::uint16_t calls = 0;
  double number = 0;
  double* variable = nullptr;  // A variable map node's value: nodes never move.
  double* target = nullptr;    // store_negated's destination.
  PlainWord function = nullptr;
};

// A list's ops. They hold as a list's notes do (engine.hpp), for the same reasons: they
// remember what a token resolved to (a built-in's function, a variable's node, a
// number) in the generation they were made in, and within it no entry is erased and no
// built-in replaced. Nothing that fused ops run can start a generation, so a loop looks
// at it only when it starts and after each pass run token by token. Only the owner's Context
// reaches them, since it alone gets the list's notes.
struct LoopCode {
  std::uint64_t owner = 0;       // The number of the Engine that made it.
  std::uint64_t generation = 0;  // Never current before the first compilation.
  bool fused = false;            // Else the list cannot be fused in this generation.
  std::vector<LoopOp> ops;
  std::uint32_t tokens = 0;  // The polls of a run: tokens, those of inlined bodies too.
  // Calls of user words whose bodies are inlined, at most this deep: the ops then hold
  // only while Engine::definitions is this count, and a run needs that much room below
  // the nesting bound.
  int depth = 0;
  std::uint32_t definitions = 0;
  std::size_t need = 0;       // The depth a run needs at its start.
  std::ptrdiff_t growth = 0;  // What a run adds to the depth.
};

LoopCode*& loop_code_of(const TokenList& list) { return list.items->loop_code; }

void free_loop_code(LoopCode* code) noexcept { delete code; }

namespace {

// Longer lists are never fused: their polls must fit an op's count, and a pass that
// long gains nothing from it.
constexpr std::size_t max_fused_tokens = std::size_t{1} << 16;
// How deep calls of user words are inlined; a deeper one, or one that recurses, leaves
// the list unfused.
constexpr int max_inlined_depth = 4;

enum class Compiled {
  fused,
  never,  // Some token is not for fusing.
  later   // A variable sigil whose variable does not exist yet: a plain pass makes it.
};

// How many values an op takes from the stack and gives back.
struct Effect {
  int takes = 0;
  int gives = 0;
};

// The pure built-ins called through their functions, with their exact stack effects.
// "spaces" is not here: it polls.
struct CallEffect {
  PlainWord function;
  Effect effect;
};
constexpr CallEffect call_effects[] = {
    {word_print_top, {1, 0}},     {word_emit, {1, 0}},       {word_space, {0, 0}},
    {word_newline, {0, 0}},       {word_print_text, {0, 0}}, {word_modulo, {2, 1}},
    {word_divide_modulo, {2, 2}}, {word_absolute, {1, 1}},   {word_min, {2, 1}},
    {word_max, {2, 1}},           {word_two_dup, {2, 4}},    {word_rotate, {3, 3}},
    {word_rotate_back, {3, 3}},   {word_and, {2, 1}},        {word_or, {2, 1}},
    {word_not, {1, 1}},           {word_depth, {0, 1}}};

bool binary_of(Role role, LoopBinary& operation) {
  switch (role) {
    case Role::add:
      operation = LoopBinary::add;
      return true;
    case Role::subtract:
      operation = LoopBinary::subtract;
      return true;
    case Role::multiply:
      operation = LoopBinary::multiply;
      return true;
    case Role::divide:
      operation = LoopBinary::divide;
      return true;
    case Role::less:
      operation = LoopBinary::less;
      return true;
    case Role::less_equal:
      operation = LoopBinary::less_equal;
      return true;
    case Role::greater:
      operation = LoopBinary::greater;
      return true;
    case Role::greater_equal:
      operation = LoopBinary::greater_equal;
      return true;
    case Role::equal:
      operation = LoopBinary::equal;
      return true;
    case Role::not_equal:
      operation = LoopBinary::not_equal;
      return true;
    default:
      return false;
  }
}

Compiled resolve_word(PlainWord function, Role role, LoopOp& op, Effect& effect) {
  if (binary_of(role, op.operation)) {
    op.code = LoopOpCode::binary;
    effect = {2, 1};
    return Compiled::fused;
  }
  switch (role) {
    case Role::increment:
      op.code = LoopOpCode::increment;
      effect = {1, 1};
      return Compiled::fused;
    case Role::decrement:
      op.code = LoopOpCode::decrement;
      effect = {1, 1};
      return Compiled::fused;
    case Role::dup:
      op.code = LoopOpCode::dup;
      effect = {1, 2};
      return Compiled::fused;
    case Role::drop:
      op.code = LoopOpCode::drop;
      effect = {1, 0};
      return Compiled::fused;
    case Role::swap:
      op.code = LoopOpCode::swap;
      effect = {2, 2};
      return Compiled::fused;
    case Role::over:
      op.code = LoopOpCode::over;
      effect = {2, 3};
      return Compiled::fused;
    case Role::pure:
    case Role::values:
      break;
    default:
      return Compiled::never;
  }
  if (function == word_negate) {
    op.code = LoopOpCode::negate;
    effect = {1, 1};
    return Compiled::fused;
  }
  for (const CallEffect& entry : call_effects) {
    if (entry.function != function) continue;
    op.code = LoopOpCode::call;
    op.function = function;
    effect = entry.effect;
    op.takes = static_cast<std::uint8_t>(effect.takes);
    op.gives = static_cast<std::uint8_t>(effect.gives);
    return Compiled::fused;
  }
  return Compiled::never;
}

// Resolves token as evaluation would with no form open, into one op; a call of a user
// word leaves its body in *body instead, for the caller to take in.
Compiled resolve_op(Context& context, Engine& engine, const std::string& token, LoopOp& op,
                    Effect& effect, const TokenList** body) {
  if (context.aliases.contains(token)) return Compiled::never;
  if (const auto word = context.words.find(token); word != context.words.end()) {
    const auto* function = word->second.target<PlainWord>();
    if (function == nullptr) {
      // A host word or any other callable may do anything.
      const auto* user_word = word->second.target<UserWord>();
      if (user_word == nullptr) return Compiled::never;
      *body = &user_word->tokens;
      return Compiled::fused;
    }
    return resolve_word(*function, role_in(engine, *function), op, effect);
  }
  if (!token.empty()) {
    if (const auto sigil = context.sigils.find(token.front()); sigil != context.sigils.end()) {
      const auto* function = sigil->second.target<PlainSigil>();
      if (function == nullptr) return Compiled::never;
      switch (role_in(engine, *function)) {
        case Role::fetch:
          op.code = LoopOpCode::fetch;
          effect = {0, 1};
          break;
        case Role::store:
          op.code = LoopOpCode::store;
          effect = {1, 0};
          break;
        case Role::add_to:
          op.code = LoopOpCode::add_to;
          effect = {1, 0};
          break;
        case Role::subtract_from:
          op.code = LoopOpCode::subtract_from;
          effect = {1, 0};
          break;
        default:
          return Compiled::never;
      }
      const auto variable = context.variables.find(token.substr(1));
      if (variable == context.variables.end()) return Compiled::later;
      op.variable = &variable->second;
      return Compiled::fused;
    }
  }
  double value = 0;
  if (read_literal(token.c_str(), value) != LiteralResult::number) return Compiled::never;
  op.code = LoopOpCode::push;
  op.number = value;
  effect = {0, 1};
  return Compiled::fused;
}

bool is(const std::vector<LoopOp>& ops, std::size_t at, LoopOpCode code) {
  return at < ops.size() && ops[at].code == code;
}

// Folds the one-token ops into superinstructions, left to right, the longest shape
// first; each op counts the polls of all the tokens it stands for.
void combine(const std::vector<LoopOp>& simple, std::vector<LoopOp>& ops) {
  using Code = LoopOpCode;
  std::uint32_t polls = 0;
  for (std::size_t at = 0; at < simple.size();) {
    const LoopOp& first = simple[at];
    // A value pushed and dropped at once changes nothing: its tokens only poll. The
    // depth the pair needs was taken when the list was compiled.
    if ((first.code == Code::push || first.code == Code::fetch || first.code == Code::dup) &&
        is(simple, at + 1, Code::drop)) {
      polls += 2 + first.calls + simple[at + 1].calls;
      at += 2;
      continue;
    }
    LoopOp op = first;
    std::size_t used = 1;
    if (first.code == Code::fetch &&
        (is(simple, at + 1, Code::increment) || is(simple, at + 1, Code::decrement)) &&
        is(simple, at + 2, Code::store) && simple[at + 2].variable == first.variable) {
      // "$v 1+ =v" is "1 +v": one addition of the same two values.
      op.code =
          simple[at + 1].code == Code::increment ? Code::add_number_to : Code::subtract_number_from;
      op.number = 1;
      used = 3;
    } else if (is(simple, at + 2, Code::binary) &&
               ((first.code == Code::fetch && is(simple, at + 1, Code::push)) ||
                (first.code == Code::push && is(simple, at + 1, Code::fetch)) ||
                (first.code == Code::dup && is(simple, at + 1, Code::push)))) {
      const LoopOp& second = simple[at + 1];
      op.operation = simple[at + 2].operation;
      if (first.code == Code::fetch) {
        op.code = Code::push_variable_number;
        op.number = second.number;
      } else if (first.code == Code::push) {
        op.code = Code::push_number_variable;
        op.variable = second.variable;
      } else {
        op.code = Code::push_top_number;
        op.number = second.number;
      }
      used = 3;
    } else if (first.code == Code::fetch && is(simple, at + 1, Code::negate) &&
               is(simple, at + 2, Code::store)) {
      op.code = Code::store_negated;
      op.target = simple[at + 2].variable;
      used = 3;
    } else if (first.code == Code::push && at + 1 < simple.size()) {
      const LoopOp& second = simple[at + 1];
      used = 2;
      switch (second.code) {
        case Code::add_to:
          op.code = Code::add_number_to;
          op.variable = second.variable;
          break;
        case Code::subtract_from:
          op.code = Code::subtract_number_from;
          op.variable = second.variable;
          break;
        case Code::store:
          op.code = Code::store_number;
          op.variable = second.variable;
          break;
        case Code::binary:
          op.code = Code::binary_number;
          op.operation = second.operation;
          break;
        default:
          used = 1;
      }
    } else if (first.code == Code::fetch && is(simple, at + 1, Code::binary)) {
      op.code = Code::binary_variable;
      op.operation = simple[at + 1].operation;
      used = 2;
    } else if (first.code == Code::fetch && is(simple, at + 1, Code::negate)) {
      op.code = Code::push_negated;
      used = 2;
    }
    // "1 +" and "1 -" are "1+" and "1-": the same operation on the same values.
    if (op.code == Code::binary_number && op.number == 1 &&
        (op.operation == LoopBinary::add || op.operation == LoopBinary::subtract)) {
      op.code = op.operation == LoopBinary::add ? Code::increment : Code::decrement;
    }
    polls += static_cast<std::uint32_t>(used);
    for (std::size_t taken = at; taken < at + used; ++taken) polls += simple[taken].calls;
    op.polls = polls;
    ops.push_back(op);
    at += used;
  }
}

// What compiling a list gathers: its one-token ops, and the stack and polls they need.
struct Compiling {
  std::vector<LoopOp> simple;
  std::ptrdiff_t depth = 0;  // Of the stack, from the run's start.
  std::ptrdiff_t need = 0;
  std::uint32_t polls = 0;
  std::uint32_t waiting_calls = 0;  // Calls whose bodies' first op is still to come.
  int deepest = 0;                  // Of the calls inlined.
};

// Appends the ops of list's tokens, a user word's call as its body's ops (after the poll
// of its own token), nesting calls `depth` deep.
Compiled append_ops(Context& context, Engine& engine, const TokenList& list, Compiling& into,
                    int depth) {
  for (const std::string& token : list) {
    LoopOp op;
    Effect effect;
    const TokenList* body = nullptr;
    const Compiled compiled = resolve_op(context, engine, token, op, effect, &body);
    if (compiled != Compiled::fused) return compiled;
    if (body != nullptr) {
      if (depth >= max_inlined_depth || into.waiting_calls >= 0xFFFF) return Compiled::never;
      into.deepest = std::max(into.deepest, depth + 1);
      ++into.polls;
      ++into.waiting_calls;
      const Compiled inlined = append_ops(context, engine, *body, into, depth + 1);
      if (inlined != Compiled::fused) return inlined;
      continue;
    }
    into.need = std::max(into.need, effect.takes - into.depth);
    into.depth += effect.gives - effect.takes;
    op.calls = static_cast<std::uint16_t>(std::exchange(into.waiting_calls, 0));
    into.simple.push_back(op);
    if (++into.polls > max_fused_tokens) return Compiled::never;
  }
  return Compiled::fused;
}

Compiled compile(Context& context, Engine& engine, const TokenList& list, LoopCode& code) {
  code.ops.clear();
  code.owner = engine.number;
  code.fused = false;
  code.generation = 0;
  code.depth = 0;
  if (list.size() > max_fused_tokens) {
    code.generation = engine.generation;
    return Compiled::never;
  }
  Compiling compiling;
  compiling.simple.reserve(list.size());
  const Compiled compiled = append_ops(context, engine, list, compiling, 0);
  // The inlined bodies hold only while no definition replaces a word.
  code.depth = compiling.deepest;
  code.definitions = engine.definitions;
  if (compiled == Compiled::never) code.generation = engine.generation;
  if (compiled != Compiled::fused) return compiled;
  combine(compiling.simple, code.ops);
  code.tokens = compiling.polls;
  code.need = static_cast<std::size_t>(compiling.need);
  code.growth = compiling.depth;
  code.fused = true;
  code.generation = engine.generation;
  return Compiled::fused;
}

// The list's ops for this generation, compiled when they are not current.
Compiled code_for(Context& context, Engine& engine, const TokenList& list, LoopCode*& code) {
  // Only the Context that holds a list's notes may keep anything on it.
  if (notes_of(engine, list) == nullptr) return Compiled::never;
  LoopCode*& slot = loop_code_of(list);
  if (slot == nullptr) slot = new LoopCode;
  code = slot;
  if (code->generation == engine.generation &&
      (code->depth == 0 || code->definitions == engine.definitions)) {
    if (!code->fused) return Compiled::never;
    // An inlined call nests as deep as its frame would: it needs that room below the
    // bound, which the caller's answer covers for its own level only.
    if (nesting_depth + code->depth + 1 >= max_nesting) return Compiled::never;
    return Compiled::fused;
  }
  const Compiled compiled = compile(context, engine, list, *code);
  if (compiled == Compiled::fused && nesting_depth + code->depth + 1 >= max_nesting) {
    return Compiled::never;
  }
  return compiled;
}

[[gnu::always_inline]] inline double apply(LoopBinary operation, double a, double b) {
  switch (operation) {
    case LoopBinary::add:
      return operations::Add{}(a, b);
    case LoopBinary::subtract:
      return operations::Subtract{}(a, b);
    case LoopBinary::multiply:
      return operations::Multiply{}(a, b);
    case LoopBinary::divide:
      return operations::Divide{}(a, b);
    case LoopBinary::less:
      return operations::Less{}(a, b);
    case LoopBinary::less_equal:
      return operations::LessEqual{}(a, b);
    case LoopBinary::greater:
      return operations::Greater{}(a, b);
    case LoopBinary::greater_equal:
      return operations::GreaterEqual{}(a, b);
    case LoopBinary::equal:
      return operations::Equal{}(a, b);
    case LoopBinary::not_equal:
      return operations::NotEqual{}(a, b);
  }
  __builtin_unreachable();
}

// Calls run(std::integral_constant<LoopBinary, operation>{}): a loop that runs one
// operation pass after pass then has it compiled in, instead of choosing it each pass.
template <typename Run>
[[gnu::always_inline]] inline auto with_binary(LoopBinary operation, Run run) {
  using Binary = LoopBinary;
  switch (operation) {
    case Binary::add:
      return run(std::integral_constant<Binary, Binary::add>{});
    case Binary::subtract:
      return run(std::integral_constant<Binary, Binary::subtract>{});
    case Binary::multiply:
      return run(std::integral_constant<Binary, Binary::multiply>{});
    case Binary::divide:
      return run(std::integral_constant<Binary, Binary::divide>{});
    case Binary::less:
      return run(std::integral_constant<Binary, Binary::less>{});
    case Binary::less_equal:
      return run(std::integral_constant<Binary, Binary::less_equal>{});
    case Binary::greater:
      return run(std::integral_constant<Binary, Binary::greater>{});
    case Binary::greater_equal:
      return run(std::integral_constant<Binary, Binary::greater_equal>{});
    case Binary::equal:
      return run(std::integral_constant<Binary, Binary::equal>{});
    case Binary::not_equal:
      return run(std::integral_constant<Binary, Binary::not_equal>{});
  }
  __builtin_unreachable();
}

// Runs ops on a stack known to be deep enough for all of them, so no op checks it. A
// call may throw: the countdown then shows the polls up to its token, counted from base.
[[gnu::always_inline]] inline void run_ops(Context& context, PollState& polls, long base,
                                           const LoopOp* op, const LoopOp* const end) {
  using Code = LoopOpCode;
  std::vector<double>& stack = context.stack;
  for (; op != end; ++op) {
    switch (op->code) {
      case Code::push:
        stack.push_back(op->number);
        break;
      case Code::fetch:
        stack.push_back(*op->variable);
        break;
      case Code::store:
        *op->variable = stack.back();
        stack.pop_back();
        break;
      case Code::add_to: {
        const double value = stack.back();
        stack.pop_back();
        *op->variable = value + *op->variable;
        break;
      }
      case Code::subtract_from: {
        const double value = stack.back();
        stack.pop_back();
        *op->variable = *op->variable - value;
        break;
      }
      case Code::binary: {
        const double b = stack.back();
        stack.pop_back();
        stack.back() = apply(op->operation, stack.back(), b);
        break;
      }
      case Code::increment:
        stack.back() = operations::Increment{}(stack.back());
        break;
      case Code::decrement:
        stack.back() = operations::Decrement{}(stack.back());
        break;
      case Code::negate:
        stack.back() = -stack.back();  // As "negate": the sign bit flips, NaN's too.
        break;
      case Code::dup:
        stack.push_back(double{stack.back()});
        break;
      case Code::drop:
        stack.pop_back();
        break;
      case Code::swap:
        std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
        break;
      case Code::over:
        stack.push_back(double{stack[stack.size() - 2]});
        break;
      case Code::call: {
        polls.countdown = base - static_cast<long>(op->polls);
        [[maybe_unused]] const std::size_t depth = stack.size();
        op->function(context);
        assert(stack.size() + op->takes == depth + op->gives && "a call left another depth");
        break;
      }
      case Code::add_number_to:
        *op->variable = op->number + *op->variable;
        break;
      case Code::subtract_number_from:
        *op->variable = *op->variable - op->number;
        break;
      case Code::store_number:
        *op->variable = op->number;
        break;
      case Code::binary_number:
        stack.back() = apply(op->operation, stack.back(), op->number);
        break;
      case Code::binary_variable:
        stack.back() = apply(op->operation, stack.back(), *op->variable);
        break;
      case Code::push_variable_number:
        stack.push_back(apply(op->operation, *op->variable, op->number));
        break;
      case Code::push_number_variable:
        stack.push_back(apply(op->operation, op->number, *op->variable));
        break;
      case Code::push_top_number:
        stack.push_back(apply(op->operation, stack.back(), op->number));
        break;
      case Code::push_negated:
        stack.push_back(-*op->variable);
        break;
      case Code::store_negated:
        *op->target = -*op->variable;
        break;
      default:
        __builtin_unreachable();  // Every op is one of the above.
    }
  }
}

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
    case Code::push_top_number:
    case Code::push_negated:
      return true;
    default:
      return false;
  }
}

// The value op (one that gives_one_value) would push, taken off the stack at once as
// the pop after a condition does.
[[gnu::always_inline]] inline double value_of(std::vector<double>& stack, const LoopOp& op) {
  using Code = LoopOpCode;
  double value = 0;
  switch (op.code) {
    case Code::push:
      return op.number;
    case Code::fetch:
      return *op.variable;
    case Code::binary: {
      const double b = stack.back();
      stack.pop_back();
      value = apply(op.operation, stack.back(), b);
      break;
    }
    case Code::increment:
      value = operations::Increment{}(stack.back());
      break;
    case Code::decrement:
      value = operations::Decrement{}(stack.back());
      break;
    case Code::negate:
      value = -stack.back();
      break;
    case Code::binary_number:
      value = apply(op.operation, stack.back(), op.number);
      break;
    case Code::binary_variable:
      value = apply(op.operation, stack.back(), *op.variable);
      break;
    case Code::push_variable_number:
      return apply(op.operation, *op.variable, op.number);
    case Code::push_number_variable:
      return apply(op.operation, op.number, *op.variable);
    case Code::push_top_number:
      return apply(op.operation, stack.back(), op.number);
    case Code::push_negated:
      return -*op.variable;
    default:
      __builtin_unreachable();
  }
  stack.pop_back();
  return value;
}

// How many passes in a row the stack is deep enough for, from depth on, when a pass
// needs need values and leaves growth more.
long passes_deep_enough(std::size_t depth, std::size_t need, std::ptrdiff_t growth) {
  if (depth < need) return 0;
  if (growth >= 0) return std::numeric_limits<long>::max();
  return static_cast<long>((depth - need) / static_cast<std::size_t>(-growth)) + 1;
}

// The passes of "times" in batches that run whole: each batch as many passes as both
// the countdown and the stack allow, checked once. run_batch(counter, first, batch,
// countdown) runs passes first to first + batch - 1, storing each one's number in
// *counter before its body; countdown is the count before the first pass's poll.
template <typename Batch>
[[gnu::always_inline]] inline Fused run_times_batches(Context& context, PollState& polls,
                                                      const LoopCode& code, std::int32_t& pass,
                                                      std::int32_t count, Batch run_batch) {
  const long pass_polls = static_cast<long>(code.tokens) + 1;  // The pass's, and its tokens'.
  double* counter = nullptr;
  while (pass < count) {
    const long countdown = polls.countdown;
    const long batch = std::min({static_cast<long>(count) - pass, countdown / pass_polls,
                                 passes_deep_enough(context.stack.size(), code.need, code.growth)});
    if (batch <= 0) return Fused::next_pass;
    // Made where the plain pass makes it: after the pass's poll, which memory running
    // out then follows.
    if (counter == nullptr) {
      polls.countdown = countdown - 1;
      counter = &context.variables["i"];
    }
    run_batch(counter, pass, batch, countdown);
    pass += static_cast<std::int32_t>(batch);
    polls.countdown = countdown - batch * pass_polls;
  }
  return Fused::finished;
}

// The passes of "repeat" likewise. run_batch(batch, countdown) runs at most batch passes
// and returns how many it ran when the last of them ended the loop, else 0.
template <typename Batch>
[[gnu::always_inline]] inline Fused run_repeat_batches(Context& context, PollState& polls,
                                                       long pass_polls, std::size_t need,
                                                       std::ptrdiff_t growth, Batch run_batch) {
  for (;;) {
    const long countdown = polls.countdown;
    const long batch =
        std::min(countdown / pass_polls, passes_deep_enough(context.stack.size(), need, growth));
    if (batch <= 0) return Fused::next_pass;
    const long ended = run_batch(batch, countdown);
    if (ended > 0) {
      polls.countdown = countdown - ended * pass_polls;
      return Fused::finished;
    }
    polls.countdown = countdown - batch * pass_polls;
  }
}

// A repeat loop that counts in variables (see run_fused_repeat): where the comparison's
// two values are read, each a variable's value or the number an op holds.
struct CountingLoop {
  bool fits = false;
  std::size_t updates = 0;
  LoopBinary operation = LoopBinary::add;
  const double* left = nullptr;
  const double* right = nullptr;
};

bool is_update(LoopOpCode code) {
  return code == LoopOpCode::add_number_to || code == LoopOpCode::subtract_number_from ||
         code == LoopOpCode::store_number;
}

CountingLoop counting_loop_of(const LoopCode& body, const LoopCode& condition) {
  CountingLoop loop;
  if (body.ops.empty() || !std::all_of(body.ops.begin(), body.ops.end(),
                                       [](const LoopOp& op) { return is_update(op.code); })) {
    return loop;
  }
  const std::vector<LoopOp>& test = condition.ops;
  if (test.size() == 1 && test[0].code == LoopOpCode::push_variable_number) {
    loop.left = test[0].variable;
    loop.right = &test[0].number;
  } else if (test.size() == 1 && test[0].code == LoopOpCode::push_number_variable) {
    loop.left = &test[0].number;
    loop.right = test[0].variable;
  } else if (test.size() == 2 && test[0].code == LoopOpCode::fetch &&
             test[1].code == LoopOpCode::binary_variable) {
    loop.left = test[0].variable;
    loop.right = test[1].variable;
  } else {
    return loop;
  }
  loop.operation = test.back().operation;
  loop.updates = body.ops.size();
  loop.fits = true;
  return loop;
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

Fused fused_of(Compiled compiled) {
  return compiled == Compiled::later ? Fused::next_pass : Fused::never;
}

}  // namespace

bool runs_fused(Engine& engine, const TokenList& list) {
  if (list.empty()) return false;
  const LoopCode* const code = loop_code_of(list);
  return code != nullptr && code->owner == engine.number && code->generation == engine.generation &&
         code->fused;
}

Fused run_fused_times(Context& context, Engine& engine, const TokenList& body, std::int32_t& pass,
                      std::int32_t count) {
  // A form open while the loop starts gathers its tokens (a closing word redefined to
  // run a loop): plain rules.
  if (!context.terminator.empty()) return Fused::never;
  LoopCode* code = nullptr;
  const Compiled compiled = code_for(context, engine, body, code);
  if (compiled != Compiled::fused) return fused_of(compiled);
  PollState& polls = engine.polls;
  const LoopOp* const first = code->ops.data();
  const LoopOp* const last = first + code->ops.size();
  const long pass_polls = static_cast<long>(code->tokens) + 1;
  // The counting body on its own: nothing reads the variable or "i" between passes, so
  // a batch counts in a register.
  if (code->ops.size() == 1 && first->code == LoopOpCode::add_number_to) {
    double* const variable = first->variable;
    const double number = first->number;
    return run_times_batches(context, polls, *code, pass, count,
                             [=](double* counter, std::int32_t from, long batch, long) {
                               if (variable == counter) {  // "+i": each pass starts afresh.
                                 for (long done = 0; done < batch; ++done) {
                                   *counter = static_cast<double>(from + done);
                                   *variable = number + *variable;
                                 }
                                 return;
                               }
                               double value = *variable;
                               for (long done = 0; done < batch; ++done) value = number + value;
                               *counter = static_cast<double>(from + batch - 1);
                               *variable = value;
                             });
  }
  return run_times_batches(context, polls, *code, pass, count,
                           [&](double* counter, std::int32_t from, long batch, long countdown) {
                             for (long done = 0; done < batch; ++done) {
                               *counter = static_cast<double>(from + done);
                               run_ops(context, polls, countdown - done * pass_polls - 1, first,
                                       last);
                             }
                           });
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
  std::vector<double>& stack = context.stack;
  PollState& polls = engine.polls;
  const long body_polls = static_cast<long>(body_code->tokens);
  const long pass_polls = 1 + body_polls + static_cast<long>(condition_code->tokens);
  // Deep enough for the body, for the condition after the body, and for the pop after both.
  const std::ptrdiff_t after_body = body_code->growth;
  const std::ptrdiff_t after_condition = after_body + condition_code->growth;
  const auto need = static_cast<std::size_t>(
      std::max({static_cast<std::ptrdiff_t>(body_code->need),
                static_cast<std::ptrdiff_t>(condition_code->need) - after_body, 1 - after_condition,
                std::ptrdiff_t{0}}));
  const std::ptrdiff_t growth = after_condition - 1;
  const LoopOp* const body_first = body_code->ops.data();
  const LoopOp* const body_last = body_first + body_code->ops.size();
  const LoopOp* const condition_first = condition_code->ops.data();
  const LoopOp* condition_last = condition_first + condition_code->ops.size();
  // The shapes of counting loops on their own, the count in a register for a batch: a
  // variable counted and compared, or the top of the stack.
  // A variable counted and compared with a number, the count in a register for a batch.
  if (body_code->ops.size() == 1 && condition_code->ops.size() == 1 &&
      body_first->code == LoopOpCode::add_number_to &&
      condition_first->code == LoopOpCode::push_variable_number &&
      body_first->variable == condition_first->variable) {
    const LoopOp step = *body_first;
    const LoopOp test = *condition_first;
    double& variable = *step.variable;
    return with_binary(test.operation, [&](auto operation) {
      return run_repeat_batches(context, polls, pass_polls, need, growth, [&](long batch, long) {
        double value = variable;
        for (long done = 0; done < batch; ++done) {
          value = step.number + value;
          if (apply(operation.value, value, test.number) == stop) {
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
      body_code->ops.size() == 1 && body_first->code == LoopOpCode::increment &&
      ((condition_code->ops.size() == 1 && condition_first->code == LoopOpCode::push_top_number) ||
       (condition_code->ops.size() == 2 && condition_first[0].code == LoopOpCode::dup &&
        condition_first[1].code == LoopOpCode::binary_variable));
  if (counts_top) {
    const LoopOp& test = condition_last[-1];
    const double limit = test.code == LoopOpCode::push_top_number ? test.number : *test.variable;
    return with_binary(test.operation, [&](auto operation) {
      return run_repeat_batches(context, polls, pass_polls, need, growth, [&](long batch, long) {
        double top = stack.back();
        for (long done = 0; done < batch; ++done) {
          top = operations::Increment{}(top);
          if (apply(operation.value, top, limit) == stop) {
            stack.back() = top;
            return done + 1;
          }
        }
        stack.back() = top;
        return 0L;
      });
    });
  }
  // A body of variable updates alone (additions, subtractions, stores of numbers) and a
  // condition comparing two values that each are a number or a variable: each pass
  // runs the updates and the comparison as the ops would, in a loop of its own.
  if (const CountingLoop counting = counting_loop_of(*body_code, *condition_code); counting.fits) {
    return with_binary(counting.operation, [&](auto operation) {
      return run_repeat_batches(context, polls, pass_polls, need, growth, [&](long batch, long) {
        const double* const left = counting.left;
        const double* const right = counting.right;
        // One or two variables updated, kept in registers for the batch: a side of the
        // comparison is one of them, or a value no pass changes.
        const LoopOp* const second_update = counting.updates == 2 ? body_first + 1 : nullptr;
        if (counting.updates == 1 ||
            (second_update != nullptr && second_update->variable != body_first->variable)) {
          const LoopOp first = *body_first;
          const LoopOp second = second_update != nullptr ? *second_update : first;
          const auto side_of = [&](const double* side) {
            return side == first.variable ? 1 : side == second.variable ? 2 : 0;
          };
          const int left_side = side_of(left);
          const int right_side = side_of(right);
          const double left_fixed = *left;
          const double right_fixed = *right;
          double one = *first.variable;
          double two = *second.variable;
          const auto value = [&](int side, double fixed) {
            return side == 1 ? one : side == 2 ? two : fixed;
          };
          for (long done = 0; done < batch; ++done) {
            one = updated(first, one);
            if (second_update != nullptr) two = updated(second, two);
            if (apply(operation.value, value(left_side, left_fixed),
                      value(right_side, right_fixed)) == stop) {
              *first.variable = one;
              if (second_update != nullptr) *second.variable = two;
              return done + 1;
            }
          }
          *first.variable = one;
          if (second_update != nullptr) *second.variable = two;
          return 0L;
        }
        for (long done = 0; done < batch; ++done) {
          for (const LoopOp* op = body_first; op != body_last; ++op) {
            *op->variable = updated(*op, *op->variable);
          }
          if (apply(operation.value, *left, *right) == stop) return done + 1;
        }
        return 0L;
      });
    });
  }
  // Otherwise the condition's last op gives its result straight, where it can.
  const LoopOp* const result_op =
      condition_first != condition_last && gives_one_value(condition_last[-1].code)
          ? --condition_last
          : nullptr;
  return run_repeat_batches(
      context, polls, pass_polls, need, growth, [&](long batch, long countdown) {
        for (long done = 0; done < batch; ++done) {
          const long base = countdown - done * pass_polls - 1;
          run_ops(context, polls, base, body_first, body_last);
          run_ops(context, polls, base - body_polls, condition_first, condition_last);
          double result = 0;
          if (result_op != nullptr) {
            result = value_of(stack, *result_op);
          } else {
            result = stack.back();
            stack.pop_back();
          }
          if (result == stop) return done + 1;  // Exact equality: a NaN never ends the loop.
        }
        return 0L;
      });
}

}  // namespace forth
