// Native loops: a loop's lists compiled into ops, and passes run over them. A list is
// fused when every token is a number, a variable sigil on an existing variable, a
// built-in that only changes values, a call of a user word whose body is fused in turn,
// or a form, alone or with the control word that runs its block at once ("execute",
// "iftrue", "iffalse", "times", and "while" or "until" with a second form and "repeat"),
// whose lists are fused in turn. A pass runs natively only when the stack is deep enough
// for all of it; every op polls as its tokens would, one at a time where the countdown
// runs out, so that an interrupt stops at the plain rules' token. Anything else runs
// token by token in the caller, so that errors, interrupts and their partial effects are
// the plain rules' own.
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

// The ops, once: the enumeration and the dispatch tables are made from this list.
// Values only: one token each.
#define TOLVA_SIMPLE_OPS(X)                                                        \
  X(push)                                                                          \
  X(fetch)                                                                         \
  X(store)                                                                         \
  X(add_to)                                                                        \
  X(subtract_from)                                                                 \
  X(binary)                                                                        \
  X(increment)                                                                     \
  X(decrement)                                                                     \
  X(negate)                                                                        \
  X(dup)                                                                           \
  X(drop)                                                                          \
  X(swap)                                                                          \
  X(over)                                                                          \
  X(modulo)                                                                        \
  X(logical_and)                                                                   \
  X(logical_or)                                                                    \
  X(logical_not)                                                                   \
  X(absolute)                                                                      \
  X(minimum)                                                                       \
  X(maximum)                                                                       \
  X(two_dup)                                                                       \
  X(rotate)                                                                        \
  X(rotate_back)                                                                   \
  X(depth)                                                                         \
  X(call)       /* A built-in of known stack effect, through its function. */      \
  X(call_quiet) /* A built-in that leaves the stack alone: "space", "cr", "..". */ \
  X(call_value) /* A built-in of one value, popped: ".", "emit". */                \
  X(nothing)    /* Tokens that only poll: a value pushed and dropped at once. */
// Values only: several tokens each, the shapes that loops are mostly made of.
#define TOLVA_COMBINED_OPS(X)                  \
  X(add_number_to)           /* N +v */        \
  X(subtract_number_from)    /* N -v */        \
  X(store_number)            /* N =v */        \
  X(binary_number)           /* N op */        \
  X(binary_variable)         /* $v op */       \
  X(push_variable_number)    /* $v N op */     \
  X(push_number_variable)    /* N $v op */     \
  X(push_top_number)         /* dup N op */    \
  X(push_variables)          /* $v $w op */    \
  X(variables_add_to)        /* $v $w op +u */ \
  X(variables_subtract_from) /* $v $w op -u */ \
  X(variables_store)         /* $v $w op =u */ \
  X(variables_modulo)        /* $v $w mod */   \
  X(modulo_number)           /* N mod */       \
  X(store_kept)              /* =v $v */       \
  X(push_negated)            /* $v negate */   \
  X(store_negated)           /* $v negate =w */
// The rest poll for themselves: forms, and the control words whose block a form of the
// same ops made.
#define TOLVA_OTHER_OPS(X)                                                              \
  X(form)        /* Makes block or text. */                                             \
  X(branch)      /* "execute", "iftrue" or "iffalse": the block's ops follow. */        \
  X(loop_body)   /* "while" or "until". */                                              \
  X(repeat_loop) /* "repeat". */                                                        \
  X(times_loop)  /* "times". */                                                         \
  X(repeat_test) /* A pass's end: its result popped, the next pass unless it ends. */   \
  X(times_test)  /* A pass's end: the next pass, its number in "i", unless the last. */ \
  X(block_end)   /* Only while compiling: where a branch's block ends. */
#define TOLVA_ALL_OPS(X) TOLVA_SIMPLE_OPS(X) TOLVA_COMBINED_OPS(X) TOLVA_OTHER_OPS(X)

enum class LoopOpCode : unsigned char {
#define TOLVA_ENUMERATE(name) name,
  TOLVA_ALL_OPS(TOLVA_ENUMERATE)
#undef TOLVA_ENUMERATE
};

// How many codes there are; LoopOp::dispatch adds it to a value op's code where the op
// begins a segment.
#define TOLVA_COUNT(name) +1
constexpr std::size_t op_codes = 0 TOLVA_ALL_OPS(TOLVA_COUNT);
#undef TOLVA_COUNT
static_assert(2 * op_codes <= 256, "a dispatch index fits LoopOp::dispatch");

struct LoopCode;

// A form's tokens, or what a control word's op runs: its block's ops follow it (a
// branch), or its lists have codes of their own (a loop).
struct Structure {
  // A form's.
  bool makes_text = false;
  std::uint32_t form_polls = 0;  // Its tokens, the opening and closing ones included.
  const char* closer = nullptr;  // Its closing token.
  TokenList gathered;
  std::string joined;  // A text form's text.
  // A control word's.
  enum class Run : unsigned char { always, if_true, if_false };
  Run run = Run::always;
  double stop = 0;                  // What "while" or "until" pushes.
  const TokenList* list = nullptr;  // What "while" or "until" makes loop_body.
  LoopCode* body = nullptr;         // The loops'.
  LoopCode* condition = nullptr;
  // A repeat loop's body and condition as one code, ending in its test, unless the loop
  // counts in registers: its passes then run in one go, entered at the cost of a call.
  LoopCode* pass = nullptr;
  double* counter = nullptr;  // "i", when it existed as the ops were made.
};

struct LoopOp {
  LoopOpCode code = LoopOpCode::push;
  LoopBinary operation = LoopBinary::add;
  // A call's stack effect, which the ops after it rely on: checked in debug builds.
  std::uint8_t takes = 0;
  std::uint8_t gives = 0;
  // The polls before this op's effect: its tokens, and the calls of user words whose
  // bodies begin with it; a control word's op counts its forms and its own token.
  std::uint32_t polls = 0;
  // The one-token ops this one stands for (LoopCode::simple), run one by one where the
  // countdown runs out part way.
  std::uint32_t first_simple = 0;
  std::uint32_t simple_count = 0;
  // A branch's: the ops of its block, which follow it; the first value op of a run of
  // them (a segment): the run's length, whose polls it takes at once.
  std::uint32_t skip = 0;
  std::uint32_t segment_polls = 0;
  // A value op's: the polls of the ops after it in its segment, which took them all.
  std::uint32_t rest = 0;
  // The code run_ops jumps to: code's own, or for a segment's first op, the code that
  // takes the segment's polls first.
  std::uint8_t dispatch = 0;
  double number = 0;
  double* variable = nullptr;     // A variable map node's value: nodes never move.
  double* target = nullptr;       // store_negated's destination; push_variables' second value.
  double* destination = nullptr;  // Where variables_add_to and its like put their value.
  PlainWord function = nullptr;
  void (*of_value)(double) = nullptr;  // call_value's.
  const Structure* structure = nullptr;
};

// A list's ops. They hold as a list's notes do (engine.hpp), for the same reasons: they
// remember what a token resolved to (a built-in's function, a variable's node, a
// number) in the generation they were made in, and within it no entry is erased and no
// built-in replaced. Nothing that fused ops run can start a generation, so a loop looks
// at it only when it starts and after each pass run token by token. Only the owner's Context
// reaches them, since it alone gets the list's notes. The lists of a control word inside
// get codes of their own, owned by this one and holding as it does.
struct LoopCode {
  std::uint64_t owner = 0;       // The number of the Engine that made it.
  std::uint64_t generation = 0;  // Never current before the first compilation.
  bool fused = false;            // Else the list cannot be fused in this generation.
  // No form or control word: every pass polls `tokens` times, so passes run in batches
  // that the countdown covers.
  bool straight = true;
  std::vector<LoopOp> ops;
  std::vector<LoopOp> simple;  // The one-token ops that `ops` stand for, in order.
  std::uint32_t tokens = 0;    // The polls of a straight run.
  // Calls of user words whose bodies are inlined and blocks run, at most this deep: the
  // ops then hold only while Engine::definitions is this count, and a run needs that
  // much room below the nesting bound.
  int depth = 0;
  std::uint32_t definitions = 0;
  std::size_t need = 0;       // The depth a run needs at its start.
  std::ptrdiff_t growth = 0;  // What a run adds to the depth.
  std::ptrdiff_t peak = 0;    // The most a run has pushed above its start at any point.
  // Apart, so that ops may point at them; none is made for a list without forms.
  std::vector<std::unique_ptr<Structure>> structures;
  std::vector<std::unique_ptr<LoopCode>> children;
  // The code of passes of times over this list, made when it first runs so.
  mutable std::unique_ptr<LoopCode> times_pass;
  double* counter = nullptr;  // "i", when it existed as the ops were made.
};

LoopCode*& loop_code_of(const TokenList& list) { return list.items->loop_code; }

void free_loop_code(LoopCode* code) noexcept { delete code; }

namespace {

// Longer lists are never fused: their polls must fit an op's count, and a pass that
// long gains nothing from it.
constexpr std::size_t max_fused_tokens = std::size_t{1} << 16;
// How deep calls of user words, blocks and inner loops are taken in; a deeper one, or a
// word that recurses, leaves the list unfused.
constexpr int max_inlined_depth = 8;
// The most one-token ops a list and all it takes in may have: words that call others
// many times over grow by a factor at each level.
constexpr std::size_t max_compiled_ops = std::size_t{1} << 14;
// The native stack a level of nesting may take in the plain rules (a loop word's
// handler, which recurses), kept free below the current frame for each level the ops
// stand for, so that the rules' own check could not have stopped them either.
constexpr std::ptrdiff_t native_level_bytes = 8192;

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
constexpr CallEffect call_effects[] = {{word_divide_modulo, {2, 2}}};
// Those that leave the stack alone, called with it as the ops leave it.
constexpr PlainWord quiet_calls[] = {word_space, word_newline, word_print_text};
// Those of one value, which the op pops and hands over.
struct ValueCall {
  PlainWord function;
  void (*of_value)(double);
};
constexpr ValueCall value_calls[] = {{word_print_top, print_number}, {word_emit, emit_byte}};

// The built-ins applied in place that have no role of their own.
struct InPlace {
  PlainWord function;
  LoopOpCode code;
  Effect effect;
};
constexpr InPlace in_place[] = {{word_negate, LoopOpCode::negate, {1, 1}},
                                {word_modulo, LoopOpCode::modulo, {2, 1}},
                                {word_and, LoopOpCode::logical_and, {2, 1}},
                                {word_or, LoopOpCode::logical_or, {2, 1}},
                                {word_not, LoopOpCode::logical_not, {1, 1}},
                                {word_absolute, LoopOpCode::absolute, {1, 1}},
                                {word_min, LoopOpCode::minimum, {2, 1}},
                                {word_max, LoopOpCode::maximum, {2, 1}},
                                {word_two_dup, LoopOpCode::two_dup, {2, 4}},
                                {word_rotate, LoopOpCode::rotate, {3, 3}},
                                {word_rotate_back, LoopOpCode::rotate_back, {3, 3}},
                                {word_depth, LoopOpCode::depth, {0, 1}}};

// The control words that run a block form's tokens, when they follow the form.
enum class Control { none, execute, if_true, if_false, times, while_loop, until_loop, repeat };

Control control_of(PlainWord function) {
  if (function == word_execute) return Control::execute;
  if (function == word_if_true) return Control::if_true;
  if (function == word_if_false) return Control::if_false;
  if (function == word_times) return Control::times;
  if (function == word_while) return Control::while_loop;
  if (function == word_until) return Control::until_loop;
  if (function == word_repeat) return Control::repeat;
  return Control::none;
}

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
  for (const InPlace& entry : in_place) {
    if (entry.function != function) continue;
    op.code = entry.code;
    effect = entry.effect;
    return Compiled::fused;
  }
  for (const PlainWord quiet : quiet_calls) {
    if (quiet != function) continue;
    op.code = LoopOpCode::call_quiet;
    op.function = function;
    effect = {0, 0};
    return Compiled::fused;
  }
  for (const ValueCall& entry : value_calls) {
    if (entry.function != function) continue;
    op.code = LoopOpCode::call_value;
    op.of_value = entry.of_value;
    effect = {1, 0};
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

// What a token of a list resolved to, with no form open: an op, a user word's body to
// take in, a form's opening word, or a control word.
struct Resolved {
  Compiled compiled = Compiled::never;
  const TokenList* body = nullptr;
  PlainWord opener = nullptr;
  Control control = Control::none;
};

// Resolves token as evaluation would with no form open.
Resolved resolve_op(Context& context, Engine& engine, const std::string& token, LoopOp& op,
                    Effect& effect) {
  Resolved resolved;
  if (context.aliases.contains(token)) return resolved;
  if (const auto word = context.words.find(token); word != context.words.end()) {
    const auto* function = word->second.target<PlainWord>();
    if (function == nullptr) {
      // A host word or any other callable may do anything.
      const auto* user_word = word->second.target<UserWord>();
      if (user_word == nullptr) return resolved;
      resolved.body = &user_word->tokens;
      resolved.compiled = Compiled::fused;
      return resolved;
    }
    const Role role = role_in(engine, *function);
    if (role == Role::opens_form) {
      resolved.opener = *function;
      resolved.compiled = Compiled::fused;
      return resolved;
    }
    resolved.control = control_of(*function);
    if (resolved.control != Control::none) {
      resolved.compiled = Compiled::fused;
      return resolved;
    }
    resolved.compiled = resolve_word(*function, role, op, effect);
    return resolved;
  }
  if (!token.empty()) {
    if (const auto sigil = context.sigils.find(token.front()); sigil != context.sigils.end()) {
      const auto* function = sigil->second.target<PlainSigil>();
      if (function == nullptr) return resolved;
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
          return resolved;
      }
      const auto variable = context.variables.find(token.substr(1));
      if (variable == context.variables.end()) {
        resolved.compiled = Compiled::later;
        return resolved;
      }
      op.variable = &variable->second;
      resolved.compiled = Compiled::fused;
      return resolved;
    }
  }
  double value = 0;
  if (read_literal(token.c_str(), value) != LiteralResult::number) return resolved;
  op.code = LoopOpCode::push;
  op.number = value;
  effect = {0, 1};
  resolved.compiled = Compiled::fused;
  return resolved;
}

// A form of a list, from its opening token to its closing one, gathered in one step as
// evaluation would: the closing word must be the built-in that makes block or text.
struct FormAt {
  std::size_t end = 0;  // The closing token's index.
  bool makes_text = false;
  const char* closer = nullptr;
};

bool form_at(Context& context, Engine& engine, const TokenList& list, std::size_t at,
             PlainWord opener, FormAt& form) {
  const char* const closing = closing_token_of(opener);
  if (closing == nullptr) return false;  // A comment: its gathering does not start afresh.
  std::size_t end = at + 1;
  while (end < list.size() && list[end] != closing) ++end;
  if (end == list.size()) return false;  // Open past the list's end: the plain rules.
  const auto closer = context.words.find(closing);
  if (closer == context.words.end()) return false;
  const auto* function = closer->second.target<PlainWord>();
  const Role role = function != nullptr ? role_in(engine, *function) : Role::any;
  if (role != Role::makes_block && role != Role::makes_text) return false;
  form.end = end;
  form.makes_text = role == Role::makes_text;
  form.closer = closing;
  return true;
}

// What compiling gathers across a list and all it takes in.
struct Tree {
  Context& context;
  Engine& engine;
  std::size_t ops = 0;
  int deepest = 0;  // The deepest level a list taken in runs at.
};

// What compiling one list's ops gathers: its one-token ops, and the stack they need.
struct Compiling {
  LoopCode& code;
  std::vector<LoopOp> simple;
  std::ptrdiff_t depth = 0;  // Of the stack, from the run's start.
  std::ptrdiff_t need = 0;
  std::ptrdiff_t peak = 0;
  std::uint32_t waiting_calls = 0;  // Calls whose bodies' first op is still to come.
  bool structured = false;          // Some form or control word is among the ops.
  // The block form whose tokens block holds here, and the one loop_body holds, when
  // the ops so far tell; and a count of the ops that write either.
  const Structure* known_block = nullptr;
  const Structure* known_loop_body = nullptr;
  std::uint32_t writes = 0;
};

void take(Compiling& into, Effect effect) {
  into.need = std::max(into.need, effect.takes - into.depth);
  into.depth += effect.gives - effect.takes;
  into.peak = std::max(into.peak, into.depth);
}

Compiled append_ops(Tree& tree, const TokenList& list, Compiling& into, int level);
Compiled compile_into(Tree& tree, const TokenList& list, LoopCode& code, int level);

// The code of a control word's list, run one level deeper, owned by into's code.
Compiled compile_child(Tree& tree, const TokenList& list, Compiling& into, int level,
                       LoopCode*& child) {
  auto made = std::make_unique<LoopCode>();
  const Compiled compiled = compile_into(tree, list, *made, level);
  if (compiled != Compiled::fused) return compiled;
  child = made.get();
  into.code.children.push_back(std::move(made));
  return Compiled::fused;
}

bool counts_in_registers(const LoopCode& body, const LoopCode& condition);

// A repeat loop's pass as one code: the body's ops, the condition's, and the test.
void join_pass(const LoopCode& body, const LoopCode& condition, LoopCode& pass) {
  pass.owner = body.owner;
  pass.generation = body.generation;
  pass.fused = true;
  pass.straight = false;
  pass.ops = body.ops;
  pass.simple = body.simple;
  const auto offset = static_cast<std::uint32_t>(body.simple.size());
  for (LoopOp op : condition.ops) {
    op.first_simple += offset;
    pass.ops.push_back(op);
  }
  pass.simple.insert(pass.simple.end(), condition.simple.begin(), condition.simple.end());
  LoopOp test;
  test.code = LoopOpCode::repeat_test;
  test.dispatch = static_cast<std::uint8_t>(test.code);
  test.skip = static_cast<std::uint32_t>(pass.ops.size());
  pass.ops.push_back(test);
}

// Appends the op of the form that starts at `at`, which is left at its closing token.
Compiled append_form(Tree& tree, const TokenList& list, std::size_t& at, PlainWord opener,
                     Compiling& into) {
  FormAt form;
  if (!form_at(tree.context, tree.engine, list, at, opener, form)) return Compiled::never;
  Structure& structure = *into.code.structures.emplace_back(std::make_unique<Structure>());
  structure.makes_text = form.makes_text;
  structure.closer = form.closer;
  structure.form_polls = static_cast<std::uint32_t>(form.end - at + 1);
  structure.gathered =
      TokenList(std::vector<std::string>(list.begin() + at + 1, list.begin() + form.end));
  if (form.makes_text) {
    structure.joined = join_tokens(structure.gathered.begin(), structure.gathered.end());
  } else {
    into.known_block = &structure;
  }
  LoopOp op;
  op.code = LoopOpCode::form;
  op.structure = &structure;
  op.polls = std::exchange(into.waiting_calls, 0) + structure.form_polls;
  into.structured = true;
  ++into.writes;
  into.simple.push_back(op);
  at = form.end;
  return Compiled::fused;
}

// Appends the op of a control word, which runs the block that a form of these ops made
// (or "while" made loop_body of): its lists' ops are taken in, so the block must be
// known here.
Compiled append_control(Tree& tree, Control control, Compiling& into, int level) {
  const Structure* const block = into.known_block;
  if (block == nullptr || level >= max_inlined_depth) return Compiled::never;
  Structure& structure = *into.code.structures.emplace_back(std::make_unique<Structure>());
  LoopOp op;
  op.structure = &structure;
  op.polls = 1 + std::exchange(into.waiting_calls, 0);
  into.structured = true;
  tree.deepest = std::max(tree.deepest, level + 1);
  // What a list run here leaves in block and loop_body: unknown once it holds a form.
  const auto after_child = [&](const LoopCode& child) {
    if (!child.straight) {
      into.known_block = nullptr;
      into.known_loop_body = nullptr;
    }
  };
  switch (control) {
    case Control::execute:
    case Control::if_true:
    case Control::if_false: {
      op.code = LoopOpCode::branch;
      structure.run = control == Control::execute   ? Structure::Run::always
                      : control == Control::if_true ? Structure::Run::if_true
                                                    : Structure::Run::if_false;
      if (control != Control::execute) take(into, {1, 0});
      const std::ptrdiff_t before = into.depth;
      const std::uint32_t writes = into.writes;
      into.simple.push_back(op);
      const Compiled compiled = append_ops(tree, block->gathered, into, level + 1);
      if (compiled != Compiled::fused) return compiled;
      if (control != Control::execute) {
        // A block that may not run must leave the depth as it found it, so that the ops
        // after it find one depth either way; and what its forms made is known only if
        // it made none.
        if (into.depth != before) return Compiled::never;
        if (into.writes != writes) {
          into.known_block = nullptr;
          into.known_loop_body = nullptr;
        } else {
          into.known_block = block;
        }
      }
      LoopOp end;
      end.code = LoopOpCode::block_end;
      into.simple.push_back(end);
      return Compiled::fused;
    }
    case Control::times: {
      op.code = LoopOpCode::times_loop;
      take(into, {1, 0});
      const Compiled compiled =
          compile_child(tree, block->gathered, into, level + 1, structure.body);
      if (compiled != Compiled::fused) return compiled;
      // Each pass must find the stack as the first did, whatever the count.
      if (structure.body->growth != 0) return Compiled::never;
      into.need =
          std::max(into.need, static_cast<std::ptrdiff_t>(structure.body->need) - into.depth);
      if (const auto counter = tree.context.variables.find("i");
          counter != tree.context.variables.end()) {
        structure.counter = &counter->second;
      }
      after_child(*structure.body);
      into.simple.push_back(op);
      return Compiled::fused;
    }
    case Control::while_loop:
    case Control::until_loop:
      op.code = LoopOpCode::loop_body;
      structure.stop = control == Control::while_loop ? 0 : 1;
      structure.list = &block->gathered;
      take(into, {0, 1});
      into.known_loop_body = block;
      ++into.writes;
      into.simple.push_back(op);
      return Compiled::fused;
    case Control::repeat:
      break;
    default:
      return Compiled::never;
  }
  const Structure* const body = into.known_loop_body;
  if (body == nullptr) return Compiled::never;
  op.code = LoopOpCode::repeat_loop;
  take(into, {1, 0});  // The stop value.
  Compiled compiled = compile_child(tree, body->gathered, into, level + 1, structure.body);
  if (compiled != Compiled::fused) return compiled;
  compiled = compile_child(tree, block->gathered, into, level + 1, structure.condition);
  if (compiled != Compiled::fused) return compiled;
  const std::ptrdiff_t after_body = structure.body->growth;
  const std::ptrdiff_t after_condition = after_body + structure.condition->growth;
  // Each pass must find the stack as the first did; the pop of its result needs one value.
  if (after_condition != 1) return Compiled::never;
  const std::ptrdiff_t pass_need = std::max(
      {static_cast<std::ptrdiff_t>(structure.body->need),
       static_cast<std::ptrdiff_t>(structure.condition->need) - after_body, std::ptrdiff_t{0}});
  into.need = std::max(into.need, pass_need - into.depth);
  into.peak = std::max(into.peak, into.depth + std::max(structure.body->peak,
                                                        after_body + structure.condition->peak));
  after_child(*structure.body);
  after_child(*structure.condition);
  if (!counts_in_registers(*structure.body, *structure.condition)) {
    auto pass = std::make_unique<LoopCode>();
    join_pass(*structure.body, *structure.condition, *pass);
    structure.pass = pass.get();
    into.code.children.push_back(std::move(pass));
  }
  into.simple.push_back(op);
  return Compiled::fused;
}

// Appends the ops of list's tokens, which run `level` deep: a user word's call as its
// body's ops (after the poll of its own token), a form as its op.
Compiled append_ops(Tree& tree, const TokenList& list, Compiling& into, int level) {
  for (std::size_t at = 0; at < list.size(); ++at) {
    LoopOp op;
    Effect effect;
    const Resolved resolved = resolve_op(tree.context, tree.engine, list[at], op, effect);
    if (resolved.compiled != Compiled::fused) return resolved.compiled;
    if (++tree.ops > max_compiled_ops) return Compiled::never;
    if (resolved.body != nullptr) {
      if (level >= max_inlined_depth || into.waiting_calls >= 0xFFFF) return Compiled::never;
      tree.deepest = std::max(tree.deepest, level + 1);
      ++into.waiting_calls;
      const Compiled inlined = append_ops(tree, *resolved.body, into, level + 1);
      if (inlined != Compiled::fused) return inlined;
      continue;
    }
    if (resolved.opener != nullptr) {
      const Compiled compiled = append_form(tree, list, at, resolved.opener, into);
      if (compiled != Compiled::fused) return compiled;
      continue;
    }
    if (resolved.control != Control::none) {
      const Compiled compiled = append_control(tree, resolved.control, into, level);
      if (compiled != Compiled::fused) return compiled;
      continue;
    }
    take(into, effect);
    op.polls = 1 + std::exchange(into.waiting_calls, 0);
    into.simple.push_back(op);
  }
  return Compiled::fused;
}

bool is(const std::vector<LoopOp>& ops, std::size_t at, LoopOpCode code) {
  return at < ops.size() && ops[at].code == code;
}

bool is_value_op(LoopOpCode code) { return code < LoopOpCode::form; }

// Folds the one-token ops into superinstructions, left to right, the longest shape
// first; each op counts the polls of all the tokens it stands for. Forms and control
// words stay as they are, and no shape reaches across one.
void combine(const std::vector<LoopOp>& simple, std::vector<LoopOp>& ops) {
  using Code = LoopOpCode;
  std::vector<std::size_t> open_blocks;
  // The first op of each run of value ops takes all their polls at once.
  constexpr std::size_t no_segment = ~std::size_t{0};
  std::size_t segment = no_segment;
  const auto emit = [&](const LoopOp& op) {
    if (!is_value_op(op.code)) {
      segment = no_segment;
      ops.push_back(op);
      return;
    }
    if (segment == no_segment) segment = ops.size();
    ops.push_back(op);
    ops[segment].segment_polls += op.polls;
    ++ops[segment].skip;
  };
  // Values pushed and dropped just before, from lead_start on: the next op stands for
  // their tokens too, or an op of nothing does.
  constexpr std::size_t no_lead = ~std::size_t{0};
  std::size_t lead_start = no_lead;
  std::uint32_t lead_polls = 0;
  const auto end_lead = [&](std::size_t at) {
    if (lead_start == no_lead) return;
    // After an op of the same run of values, they are its last tokens: the shapes of
    // loops stay one op ("1+ dup drop"). Not after a call or "mod", which must find
    // the countdown as their own token left it.
    if (segment != no_segment) {
      LoopOp& last = ops.back();
      if (last.code != Code::call && last.code != Code::modulo &&
          last.first_simple + last.simple_count == lead_start) {
        last.polls += lead_polls;
        ops[segment].segment_polls += lead_polls;
        last.simple_count = static_cast<std::uint32_t>(at - last.first_simple);
        lead_start = no_lead;
        lead_polls = 0;
        return;
      }
    }
    LoopOp nothing;
    nothing.code = Code::nothing;
    nothing.polls = lead_polls;
    nothing.first_simple = static_cast<std::uint32_t>(lead_start);
    nothing.simple_count = static_cast<std::uint32_t>(at - lead_start);
    emit(nothing);
    lead_start = no_lead;
    lead_polls = 0;
  };
  for (std::size_t at = 0; at < simple.size();) {
    const LoopOp& first = simple[at];
    if (!is_value_op(first.code)) end_lead(at);
    if (first.code == Code::block_end) {
      const std::size_t branch = open_blocks.back();
      open_blocks.pop_back();
      ops[branch].skip = static_cast<std::uint32_t>(ops.size() - branch - 1);
      segment = no_segment;
      ++at;
      continue;
    }
    if (!is_value_op(first.code)) {
      if (first.code == Code::branch) open_blocks.push_back(ops.size());
      emit(first);
      ++at;
      continue;
    }
    // A value pushed and dropped at once changes nothing: its tokens only poll, before
    // the next op's. The depth the pair needs was taken when the list was compiled.
    if ((first.code == Code::push || first.code == Code::fetch || first.code == Code::dup) &&
        is(simple, at + 1, Code::drop)) {
      if (lead_start == no_lead) lead_start = at;
      lead_polls += first.polls + simple[at + 1].polls;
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
    } else if (first.code == Code::fetch && is(simple, at + 1, Code::fetch) &&
               is(simple, at + 2, Code::modulo)) {
      op.code = Code::variables_modulo;
      op.target = simple[at + 1].variable;
      used = 3;
    } else if (first.code == Code::fetch && is(simple, at + 1, Code::fetch) &&
               is(simple, at + 2, Code::binary)) {
      op.code = Code::push_variables;
      op.target = simple[at + 1].variable;
      op.operation = simple[at + 2].operation;
      used = 3;
      // The value goes straight on into a variable: "$x $dt * +y".
      if (at + 3 < simple.size()) {
        const LoopOp& next = simple[at + 3];
        const Code into = next.code == Code::add_to          ? Code::variables_add_to
                          : next.code == Code::subtract_from ? Code::variables_subtract_from
                          : next.code == Code::store         ? Code::variables_store
                                                             : Code::push_variables;
        if (into != Code::push_variables) {
          op.code = into;
          op.destination = next.variable;
          used = 4;
        }
      }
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
        case Code::modulo:
          // The divisor converted once; a zero one still fails when the op runs.
          op.code = Code::modulo_number;
          op.number = static_cast<double>(to_int32(first.number));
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
    } else if (first.code == Code::store && is(simple, at + 1, Code::fetch) &&
               simple[at + 1].variable == first.variable) {
      op.code = Code::store_kept;  // The value stored stays on the stack.
      used = 2;
    }
    // "1 +" and "1 -" are "1+" and "1-": the same operation on the same values.
    if (op.code == Code::binary_number && op.number == 1 &&
        (op.operation == LoopBinary::add || op.operation == LoopBinary::subtract)) {
      op.code = op.operation == LoopBinary::add ? Code::increment : Code::decrement;
    }
    op.polls = 0;
    for (std::size_t taken = at; taken < at + used; ++taken) op.polls += simple[taken].polls;
    op.first_simple = static_cast<std::uint32_t>(at);
    if (lead_start != no_lead) {
      op.first_simple = static_cast<std::uint32_t>(lead_start);
      op.polls += lead_polls;
      lead_start = no_lead;
      lead_polls = 0;
    }
    op.simple_count = static_cast<std::uint32_t>(at + used - op.first_simple);
    emit(op);
    at += used;
  }
  end_lead(simple.size());
  // What a call, or an error, finds the countdown at: the segment's polls less those of
  // the ops after it.
  for (std::size_t at = 0; at < ops.size(); ++at) {
    ops[at].dispatch = static_cast<std::uint8_t>(ops[at].code);
    if (!is_value_op(ops[at].code)) continue;
    const std::size_t length = ops[at].skip;
    std::uint32_t after = 0;
    for (std::size_t last = at + length; last-- > at;) {
      ops[last].rest = after;
      after += ops[last].polls;
      ops[last].dispatch = static_cast<std::uint8_t>(ops[last].code);
    }
    ops[at].dispatch = static_cast<std::uint8_t>(static_cast<std::size_t>(ops[at].code) + op_codes);
    at += length - 1;
  }
}

// The value ops of a straight code.
struct Values {
  const LoopOp* first = nullptr;
  std::size_t size = 0;
};

Values values_of(const LoopCode& code) { return {code.ops.data(), code.ops.size()}; }

// Compiles list into code, whose lists taken in run `level` deep.
Compiled compile_into(Tree& tree, const TokenList& list, LoopCode& code, int level) {
  code.owner = tree.engine.number;
  code.generation = tree.engine.generation;
  if (list.size() > max_fused_tokens) return Compiled::never;
  Compiling compiling{code, {}};
  compiling.simple.reserve(list.size());
  const Compiled compiled = append_ops(tree, list, compiling, level);
  if (compiled != Compiled::fused) return compiled;
  if (compiling.waiting_calls != 0) {
    // Calls of words with empty bodies at the end: their tokens only poll.
    LoopOp nothing;
    nothing.code = LoopOpCode::nothing;
    nothing.polls = compiling.waiting_calls;
    compiling.simple.push_back(nothing);
  }
  combine(compiling.simple, code.ops);
  code.simple = std::move(compiling.simple);
  std::uint64_t tokens = 0;
  for (const LoopOp& op : code.ops) tokens += op.polls;
  if (tokens > max_fused_tokens) return Compiled::never;
  code.tokens = static_cast<std::uint32_t>(tokens);
  code.straight = !compiling.structured;
  code.need = static_cast<std::size_t>(compiling.need);
  code.growth = compiling.depth;
  code.peak = compiling.peak;
  if (level == 0) {
    // Within the generation no variable is erased, so the node stays.
    if (const auto i = tree.context.variables.find("i"); i != tree.context.variables.end()) {
      code.counter = &i->second;
    }
  }
  code.fused = true;
  return Compiled::fused;
}

Compiled compile(Context& context, Engine& engine, const TokenList& list, LoopCode& code) {
  code.times_pass.reset();
  code.counter = nullptr;
  code.ops.clear();
  code.simple.clear();
  code.structures.clear();
  code.children.clear();
  code.fused = false;
  code.straight = true;
  code.depth = 0;
  code.definitions = engine.definitions;
  Tree tree{context, engine, 0, 0};
  const Compiled compiled = compile_into(tree, list, code, 0);
  // The inlined bodies hold only while no definition replaces a word.
  code.depth = tree.deepest;
  if (compiled != Compiled::fused) {
    code.fused = false;
    code.ops.clear();
    code.simple.clear();
    code.structures.clear();
    code.children.clear();
    // A variable still to be made is looked for again on the next try.
    code.generation = compiled == Compiled::never ? engine.generation : 0;
  }
  return compiled;
}

// Whether a run of code, which nests `depth` levels below its list, stays below the
// nesting bound, as the rules' own check would have found it at every level.
bool room_to_nest(int depth) {
  if (nesting_depth + depth + 1 >= max_nesting) return false;
  if (depth == 0) return true;
  return stack_floor != nullptr && current_frame() - stack_floor >
                                       static_cast<std::ptrdiff_t>(depth + 1) * native_level_bytes;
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
    return room_to_nest(code->depth) ? Compiled::fused : Compiled::never;
  }
  const Compiled compiled = compile(context, engine, list, *code);
  if (compiled == Compiled::fused && !room_to_nest(code->depth)) return Compiled::never;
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
template <typename Body>
[[gnu::always_inline]] inline auto with_binary(LoopBinary operation, Body run) {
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

// What fused ops did to the forms' members, made real when the run leaves (FormsMade):
// a block form run in a loop sets block each pass, and nothing but the end of the run
// can look at it.
struct Forms {
  const TokenList* block = nullptr;
  const TokenList* loop_body = nullptr;
  bool collected_is_block = false;  // The last form was a block form.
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
  double stop = 0;   // The stop value of the repeat loop whose pass runs.
  TimesCount times;  // The count of the times loop whose passes run.
  double* sp = nullptr;
  double* room_end = nullptr;
  bool open = false;
  Forms forms;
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

void show_forms_made(Run& run) noexcept {
  Forms& forms = run.forms;
  Engine& engine = run.engine;
  if (forms.loop_body != nullptr) run.context.loop_body = *forms.loop_body;
  if (forms.block != nullptr) {
    // As a form's own run writes block (run.cpp): the frames first keep their lists.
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
  forms = Forms{};
}

// Held by a fused run: on every way out, the stack is closed and the forms it ran are
// made real.
class FormsMade {
 public:
  explicit FormsMade(Run& running) : run(running) {}
  ~FormsMade() {
    close_stack(run);
    if (run.forms.block != nullptr || run.forms.loop_body != nullptr) show_forms_made(run);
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
  closed_for(run, [&] { poll_many(polls, count); });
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
[[gnu::cold]] void leave_form_open(Run& run, const TokenList& tokens, std::size_t gathered,
                                   const char* closer) noexcept {
  close_stack(run);
  show_forms_made(run);
  Engine& engine = run.engine;
  Context& context = run.context;
  settle_but_collected(engine);
  engine.collected_pending = false;
  try {
    context.collected.assign(tokens.begin(), tokens.begin() + gathered);
  } catch (...) {  // Memory ran out: collected is left empty, and the interrupt goes on.
    context.collected.clear();
  }
  context.terminator = closer;  // A closing token is short: no allocation.
}

[[gnu::noinline]] void form_polls_exactly(Run& run, const TokenList& tokens, std::uint32_t count,
                                          const char* closer) {
  PollState& polls = run.engine.polls;
  polls.countdown = run.countdown;
  std::uint32_t done = 0;
  closed_for(run, [&] {
    try {
      for (; done < count; ++done) poll(polls);
    } catch (...) {
      if (done >= 1) leave_form_open(run, tokens, done - 1, closer);
      throw;
    }
  });
  run.countdown = polls.countdown;
}

// A form's polls: its opening word's, each gathered token's and its closing word's.
[[gnu::always_inline]] inline void take_form_polls(Run& run, long& countdown, double* sp,
                                                   const TokenList& tokens, std::uint32_t count,
                                                   const char* closer) {
  if (countdown >= static_cast<long>(count)) [[likely]] {
    countdown -= count;
    return;
  }
  run.countdown = countdown;
  run.sp = sp;
  form_polls_exactly(run, tokens, count, closer);
  countdown = run.countdown;
}

// A text form's run, as the plain rules make it: text and collected at once, since a
// word of the ops (..) may read text.
[[gnu::noinline]] void make_text(Run& run, const Structure& form) {
  Engine& engine = run.engine;
  Context& context = run.context;
  engine.polls.countdown = run.countdown;
  closed_for(run, [&] {
    settle_but_collected(engine);
    if (!equal_tokens(context.collected, form.gathered.begin(), form.gathered.end())) {
      engine.collected_pending = false;
      context.collected.assign(form.gathered.begin(), form.gathered.end());
    }
    engine.collected_pending = false;
    engine.form_memo = 0;
    engine.form_memo_notes = nullptr;
    engine.form_memo_notes_home = nullptr;
    context.text = form.joined;
  });
  run.forms.collected_is_block = false;
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_division_by_zero(Run& run) {
  run.engine.polls.countdown = run.countdown;
  close_stack(run);
  throw std::domain_error("division by zero");
}

// A built-in called through its function, on the stack closed: it may grow it, or throw.
[[gnu::noinline]] void call_out(Run& run, const LoopOp& op) {
  run.engine.polls.countdown = run.countdown;
  close_stack(run);
  [[maybe_unused]] const std::size_t depth = run.stack.size();
  op.function(run.context);
  assert(run.stack.size() + op.takes == depth + op.gives && "a call left another depth");
  open_stack(run, run.span);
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
template <LoopOpCode code>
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
      sp[-1] = apply(op.operation, sp[-1], b);
      break;
    }
    case Code::increment:
      sp[-1] = operations::Increment{}(sp[-1]);
      break;
    case Code::decrement:
      sp[-1] = operations::Decrement{}(sp[-1]);
      break;
    case Code::negate:
      sp[-1] = -sp[-1];  // As "negate": the sign bit flips, NaN's too.
      break;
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
      // As "mod": both operands converted and popped, then the divisor tested. In 32
      // bits, the one quotient that overflows (by -1) having remainder 0.
      const std::int32_t b = to_int32(sp[-1]);
      const std::int32_t a = to_int32(sp[-2]);
      --sp;
      if (b == 0) [[unlikely]] {
        run.sp = sp - 1;
        run.countdown = countdown;
        throw_division_by_zero(run);
      }
      sp[-1] = static_cast<double>(b == -1 ? 0 : a % b);
      break;
    }
    case Code::logical_and: {
      const double b = sp[-1];
      --sp;
      sp[-1] = operations::flag(sp[-1] != 0.0 && b != 0.0);
      break;
    }
    case Code::logical_or: {
      const double b = sp[-1];
      --sp;
      sp[-1] = operations::flag(sp[-1] != 0.0 || b != 0.0);
      break;
    }
    case Code::logical_not:
      sp[-1] = operations::flag(sp[-1] == 0.0);
      break;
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
    case Code::absolute:
      sp[-1] = sp[-1] < 0 ? -sp[-1] : sp[-1];  // As "abs": -0 and NaN come back unchanged.
      break;
    case Code::minimum: {
      // As "min" and "max": ties, NaN and zeros of either sign keep the former top.
      const double b = *--sp;
      sp[-1] = sp[-1] < b ? sp[-1] : b;
      break;
    }
    case Code::maximum: {
      const double b = *--sp;
      sp[-1] = sp[-1] > b ? sp[-1] : b;
      break;
    }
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
      sp[-1] = apply(op.operation, sp[-1], op.number);
      break;
    case Code::binary_variable:
      sp[-1] = apply(op.operation, sp[-1], *op.variable);
      break;
    case Code::push_variable_number:
      *sp++ = apply(op.operation, *op.variable, op.number);
      break;
    case Code::push_number_variable:
      *sp++ = apply(op.operation, op.number, *op.variable);
      break;
    case Code::push_variables:
      *sp++ = apply(op.operation, *op.variable, *op.target);
      break;
    case Code::variables_add_to:
      *op.destination = apply(op.operation, *op.variable, *op.target) + *op.destination;
      break;
    case Code::variables_subtract_from:
      *op.destination = *op.destination - apply(op.operation, *op.variable, *op.target);
      break;
    case Code::variables_store:
      *op.destination = apply(op.operation, *op.variable, *op.target);
      break;
    case Code::variables_modulo: {
      const std::int32_t b = to_int32(*op.target);
      const std::int32_t a = to_int32(*op.variable);
      if (b == 0) [[unlikely]] {
        run.sp = sp;  // Both values were pushed and popped.
        run.countdown = countdown;
        throw_division_by_zero(run);
      }
      *sp++ = static_cast<double>(b == -1 ? 0 : a % b);
      break;
    }
    case Code::modulo_number: {
      const auto b = static_cast<std::int32_t>(op.number);
      const std::int32_t a = to_int32(sp[-1]);
      if (b == 0) [[unlikely]] {
        run.sp = sp - 1;
        run.countdown = countdown;
        throw_division_by_zero(run);
      }
      sp[-1] = static_cast<double>(b == -1 ? 0 : a % b);
      break;
    }
    case Code::store_kept:
      *op.variable = sp[-1];
      break;
    case Code::push_top_number:
      *sp = apply(op.operation, sp[-1], op.number);
      ++sp;
      break;
    case Code::push_negated:
      *sp++ = -*op.variable;
      break;
    case Code::store_negated:
      *op.target = -*op.variable;
      break;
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

// Threaded where the compiler takes the address of a label: each op's code ends by
// jumping straight to the next op's, so that the processor predicts each jump from the
// op that makes it. TOLVA_SWITCH_DISPATCH builds the same code as one switch.
#if defined(__GNUC__) && !defined(TOLVA_SWITCH_DISPATCH)
#define TOLVA_THREADED 1
#endif

// Runs ops from op to end (a whole code, or one less its result op) on a stack known
// to be deep enough for all of them, so no op checks it. The first op of each run of
// value ops takes their polls at once where the countdown covers them, else they poll
// one at a time.
// As run.cpp's call loop: tail merging and cross-jumping would fold the ops' jumps to
// the next op into a few shared ones, each predicted worse, and global common
// subexpression elimination hoists loads across the jumps.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-gcse", "no-crossjumping", "no-tree-tail-merge")
#endif
[[gnu::noinline]] void run_ops(Run& run, const LoopCode& code, const LoopOp* op,
                               const LoopOp* const end) {
  using Code = LoopOpCode;
  double* sp = run.sp;
  long countdown = run.countdown;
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
  static const void* const code_of[] = {
#define TOLVA_LABEL(name) &&op_##name,
#define TOLVA_HEAD_LABEL(name) &&head_##name,
      TOLVA_ALL_OPS(TOLVA_LABEL) TOLVA_SIMPLE_OPS(TOLVA_HEAD_LABEL)
          TOLVA_COMBINED_OPS(TOLVA_HEAD_LABEL)
#undef TOLVA_HEAD_LABEL
#undef TOLVA_LABEL
  };
#define TOLVA_OP(name) op_##name:
#define TOLVA_HEAD(name) head_##name:
#define TOLVA_FALLTHROUGH
#define TOLVA_JUMP() goto* code_of[op->dispatch]
#define TOLVA_NEXT()             \
  do {                           \
    if (++op == end) goto done;  \
    goto* code_of[op->dispatch]; \
  } while (false)
  if (op == end) goto done;
  goto* code_of[op->dispatch];
#else
#define TOLVA_OP(name) case static_cast<std::size_t>(Code::name):
#define TOLVA_HEAD(name) case op_codes + static_cast<std::size_t>(Code::name):
#define TOLVA_FALLTHROUGH [[fallthrough]]
#define TOLVA_JUMP() goto dispatch
#define TOLVA_NEXT() \
  do {               \
    ++op;            \
    goto dispatch;   \
  } while (false)
dispatch:
  if (op == end) goto done;
  switch (static_cast<std::size_t>(op->dispatch)) {
#endif
// A value op; first, where it begins a segment, the segment's polls.
#define TOLVA_VALUE(name)                                            \
  TOLVA_HEAD(name)                                                   \
  if (countdown < static_cast<long>(op->segment_polls)) [[unlikely]] \
    goto exactly;                                                    \
  countdown -= op->segment_polls;                                    \
  TOLVA_FALLTHROUGH;                                                 \
  TOLVA_OP(name)                                                     \
  run_value<Code::name>(run, *op, sp, countdown + op->rest);         \
  TOLVA_NEXT();
  TOLVA_SIMPLE_OPS(TOLVA_VALUE)
  TOLVA_COMBINED_OPS(TOLVA_VALUE)
#undef TOLVA_VALUE

exactly:
  // A segment whose polls the countdown does not cover.
  out_of_line([&] { run_segment_exactly(run, code, op); });
  op += op->skip - 1;
  TOLVA_NEXT();

  TOLVA_OP(form) {
    const Structure& structure = *op->structure;
    // Calls of words whose bodies begin here, then the form's own tokens.
    take_polls(run, countdown, sp, op->polls - structure.form_polls);
    take_form_polls(run, countdown, sp, structure.gathered, structure.form_polls, structure.closer);
    if (structure.makes_text) {
      out_of_line([&] { make_text(run, structure); });
    } else {
      run.forms.block = &structure.gathered;
      run.forms.collected_is_block = true;
    }
    TOLVA_NEXT();
  }

  TOLVA_OP(branch) {
    const Structure& structure = *op->structure;
    take_polls(run, countdown, sp, op->polls);
    if (structure.run != Structure::Run::always) {
      const double flag = *--sp;
      // A NaN flag runs "iftrue"'s block; -0 runs "iffalse"'s.
      const bool runs = structure.run == Structure::Run::if_true ? flag != 0.0 : flag == 0.0;
      if (!runs) op += op->skip;
    }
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

  TOLVA_OP(repeat_test) {
    if (*--sp == run.stop) TOLVA_NEXT();  // The last op: the loop has ended.
    take_polls(run, countdown, sp, 1);    // The next pass's.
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

  TOLVA_OP(block_end)
  __builtin_unreachable();  // Never among a code's ops.
#ifndef TOLVA_THREADED
}
#endif
#undef TOLVA_OP
#undef TOLVA_HEAD
#undef TOLVA_FALLTHROUGH
#undef TOLVA_JUMP
#undef TOLVA_NEXT
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
done : run.sp = sp;
run.countdown = countdown;
}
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
  return code.straight && code.ops.size() == 1 && code.ops[0].code == LoopOpCode::add_number_to;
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
  if (body.times_pass == nullptr) {
    auto pass = std::make_unique<LoopCode>();
    pass->owner = body.owner;
    pass->generation = body.generation;
    pass->fused = true;
    pass->straight = false;
    pass->ops = body.ops;
    pass->simple = body.simple;
    LoopOp end;
    end.code = LoopOpCode::times_test;
    end.dispatch = static_cast<std::uint8_t>(end.code);
    end.skip = static_cast<std::uint32_t>(pass->ops.size());
    pass->ops.push_back(end);
    body.times_pass = std::move(pass);
  }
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
      batch = std::min(batch, passes_deep_enough(depth_of(run), code.need, code.growth));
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
    run_ops(run, passes, passes.ops.data(), passes.ops.data() + passes.ops.size());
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
  const Values updates = values_of(body);
  if (updates.size == 0 || !std::all_of(updates.first, updates.first + updates.size,
                                        [](const LoopOp& op) { return is_update(op.code); })) {
    return loop;
  }
  const Values test = values_of(condition);
  const LoopOp* const ops = test.first;
  if (test.size == 1 && ops[0].code == LoopOpCode::push_variable_number) {
    loop.left = ops[0].variable;
    loop.right = &ops[0].number;
  } else if (test.size == 1 && ops[0].code == LoopOpCode::push_number_variable) {
    loop.left = &ops[0].number;
    loop.right = ops[0].variable;
  } else if (test.size == 1 && ops[0].code == LoopOpCode::push_variables) {
    loop.left = ops[0].variable;
    loop.right = ops[0].target;
  } else {
    return loop;
  }
  loop.operation = ops[test.size - 1].operation;
  loop.updates = updates.size;
  loop.fits = true;
  return loop;
}

// Whether a repeat loop takes one of the shapes that repeat_batches runs in registers.
bool counts_in_registers(const LoopCode& body, const LoopCode& condition) {
  if (!body.straight || !condition.straight) return false;
  const Values updates = values_of(body);
  const Values test = values_of(condition);
  if (updates.size == 1 && test.size == 1 && updates.first->code == LoopOpCode::add_number_to &&
      test.first->code == LoopOpCode::push_variable_number &&
      updates.first->variable == test.first->variable) {
    return true;
  }
  if (updates.size == 1 && updates.first->code == LoopOpCode::increment &&
      ((test.size == 1 && test.first->code == LoopOpCode::push_top_number) ||
       (test.size == 2 && test.first[0].code == LoopOpCode::dup &&
        test.first[1].code == LoopOpCode::binary_variable))) {
    return true;
  }
  return counting_loop_of(body, condition).fits;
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
  const LoopOp* const body_last = body_first + body.ops.size();
  const LoopOp* const condition_first = condition.ops.data();
  const LoopOp* condition_last = condition_first + condition.ops.size();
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
          if (apply(operation.value, top, limit) == stop) {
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
              const double result = counter_left.value ? apply(operation.value, one, fixed)
                                                       : apply(operation.value, fixed, one);
              if (result == stop) return finish(done + 1);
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
            if (apply(operation.value, value(left_side, left_fixed),
                      value(right_side, right_fixed)) == stop) {
              return finish(done + 1);
            }
          }
          return finish(0);
        }
        for (long done = 0; done < batch; ++done) {
          for (const LoopOp* op = updates.first; op != updates.first + updates.size; ++op) {
            *op->variable = updated(*op, *op->variable);
          }
          if (apply(operation.value, *left, *right) == stop) return done + 1;
        }
        return 0L;
      });
    });
  }
  // Otherwise the condition's last op gives its result straight, where it can. Its
  // polls are its segment's, which a batch always covers: the segment never runs its
  // ops one at a time, which would run this one too.
  const LoopOp* const result_op =
      condition_first != condition_last && gives_one_value(condition_last[-1].code)
          ? --condition_last
          : nullptr;
  // A condition of that op alone: the polls it takes as its segment's first op.
  const long result_polls =
      result_op != nullptr && result_op == condition_first ? result_op->segment_polls : 0;
  return batches([&](long batch, long countdown) {
    for (long done = 0; done < batch; ++done) {
      run.countdown = countdown - done * pass_polls - 1;
      run_ops(run, body, body_first, body_last);
      run_ops(run, condition, condition_first, condition_last);
      double result = 0;
      if (result_op != nullptr) {
        run.countdown -= result_polls;
        result = value_of(run.sp, *result_op);
      } else {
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
  const std::ptrdiff_t after_body = body.growth;
  const std::ptrdiff_t after_condition = after_body + condition.growth;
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
    run_ops(run, body, body.ops.data(), body.ops.data() + body.ops.size());
    run_ops(run, condition, condition.ops.data(), condition.ops.data() + condition.ops.size());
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
  // test. A loop inside keeps its own stop value.
  take_polls(run, run.countdown, run.sp, 1);
  const double outer = std::exchange(run.stop, stop);
  const LoopCode& pass = *loop.pass;
  run_ops(run, pass, pass.ops.data(), pass.ops.data() + pass.ops.size());
  run.stop = outer;
}

// The room a run of code may need above the values at any point of it: its highest
// push above its start, from as far below it as it reaches.
std::size_t span_of(const LoopCode& code) {
  return static_cast<std::size_t>(code.peak) + code.need;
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
  Run run{context,
          engine,
          context.stack,
          engine.polls.countdown,
          span_of(*code),
          0,
          {},
          nullptr,
          nullptr,
          false,
          {}};
  const FormsMade made(run);
  open_stack(run, run.span);
  double* counter = code->counter;
  const Fused fused = times_passes(run, *code, counter, pass, count, true);
  engine.polls.countdown = run.countdown;
  return fused;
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
  Run run{context, engine, context.stack, engine.polls.countdown, span, 0, {}, nullptr, nullptr,
          false,   {}};
  const FormsMade made(run);
  open_stack(run, run.span);
  const Fused fused = repeat_passes(run, *body_code, *condition_code, stop, true);
  engine.polls.countdown = run.countdown;
  return fused;
}

}  // namespace forth
