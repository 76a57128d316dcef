// The compiled loops' ops and codes: what the compiler (loop_compile.cpp) makes of a
// loop's lists and the loop that runs them (loops.cpp) reads, kept apart from both so
// that either can change its own side alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context.hpp"
#include "engine.hpp"
#include "operations.hpp"
#include "words.hpp"

namespace forth {

enum class LoopBinary : unsigned char {
#define TOLVA_ENUMERATE(unused, name, function, word, sort) name,
  TOLVA_FOR_BINARIES(, TOLVA_ENUMERATE)
#undef TOLVA_ENUMERATE
};
#define TOLVA_COUNT(unused, name, function, word, sort) +1
constexpr std::size_t binary_operations = 0 TOLVA_FOR_BINARIES(, TOLVA_COUNT);
// The first ones, which have dispatch entries of their own.
constexpr std::size_t common_operations = 0 TOLVA_FOR_COMMON_BINARIES(, TOLVA_COUNT);
#undef TOLVA_COUNT
constexpr bool is_common(LoopBinary operation) {
  return static_cast<std::size_t>(operation) < common_operations;
}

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
  X(logical_not)                                                                   \
  X(absolute)                                                                      \
  X(two_dup)                                                                       \
  X(rotate)                                                                        \
  X(rotate_back)                                                                   \
  X(depth)                                                                         \
  X(call)       /* A built-in of known stack effect, through its function. */      \
  X(call_quiet) /* A built-in that leaves the stack alone: "space", "cr", "..". */ \
  X(call_value) /* A built-in of one value, popped: ".", "emit". */                \
  X(nothing)    /* Tokens that only poll: a value pushed and dropped at once. */
// Values only: several tokens each, the shapes that loops are mostly made of.
#define TOLVA_COMBINED_OPS(X)                    \
  X(add_number_to)           /* N +v */          \
  X(subtract_number_from)    /* N -v */          \
  X(store_number)            /* N =v */          \
  X(binary_number)           /* N op */          \
  X(binary_variable)         /* $v op */         \
  X(push_variable_number)    /* $v N op */       \
  X(push_number_variable)    /* N $v op */       \
  X(push_top_number)         /* dup N op */      \
  X(push_variables)          /* $v $w op */      \
  X(variables_add_to)        /* $v $w op +u */   \
  X(variables_subtract_from) /* $v $w op -u */   \
  X(variables_store)         /* $v $w op =u */   \
  X(variables_modulo)        /* $v $w mod */     \
  X(modulo_number)           /* N mod */         \
  X(variable_modulo_number)  /* $v N mod */      \
  X(store_kept)              /* =v $v */         \
  X(push_negated)            /* $v negate */     \
  X(store_negated)           /* $v negate =w */  \
  X(tuck)                    /* swap over */     \
  X(swap_binary)             /* swap op */       \
  X(over_binary)             /* over op */       \
  X(tuck_binary)             /* swap over op */  \
  X(swap_modulo)             /* swap mod */      \
  X(over_modulo)             /* over mod */      \
  X(tuck_modulo)             /* swap over mod */ \
  X(decrement_dup)           /* 1- dup */        \
  X(swap_decrement)          /* swap 1- */       \
  X(nip)                     /* swap drop */     \
  X(two_drop)                /* drop drop */     \
  X(self_binary)             /* dup op */
// The rest poll for themselves: forms, and the control words whose block a form of the
// same ops made.
#define TOLVA_OTHER_OPS(X)                                                                  \
  X(form)          /* Makes block or text. */                                               \
  X(comment)       /* A comment: its tokens only poll, and collected is emptied. */         \
  X(branch)        /* "execute", "iftrue" or "iffalse": the block's ops follow. */          \
  X(form_branch)   /* A block form and the branch that runs it at once. */                  \
  X(form_if_true)  /* A block form and "iftrue" after it. */                                \
  X(form_if_false) /* A block form and "iffalse" after it. */                               \
  X(kept_if_true)  /* "dup", a block form and "iftrue": the flag tested in place. */        \
  X(kept_if_false) /* "dup", a block form and "iffalse". */                                 \
  X(loop_body)     /* "while" or "until". */                                                \
  X(repeat_loop)   /* "repeat". */                                                          \
  X(repeat_inline) /* "repeat", its passes' ops after it, their test's going back. */       \
  X(times_loop)    /* "times". */                                                           \
  X(repeat_test)   /* A pass's end: its result popped, the next pass unless it is the       \
                      stop (the op's number). */                                            \
  X(times_test)    /* A pass's end: the next pass, its number in "i", unless the last. */   \
  X(call_self)     /* A word's call of the word whose body the code is: a frame. */         \
  X(call_code)     /* A loop's call of a word that calls itself: the word's own code. */    \
  X(call_polling)  /* A built-in that polls as it runs ("spaces"), through its function. */ \
  X(block_end)     /* Only while compiling: where a branch's block ends. */                 \
  X(end)           /* After a code's last op, so that no op tests for the last. */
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
// The value ops, which alone begin segments: the codes that take a segment's polls
// first follow the op codes, one for each.
constexpr std::size_t value_op_codes =
    0 TOLVA_SIMPLE_OPS(TOLVA_COUNT) TOLVA_COMBINED_OPS(TOLVA_COUNT);
#undef TOLVA_COUNT

// The ops whose code run_ops also has once for each binary operation, so that the
// operation is compiled in rather than chosen by a second jump.
// clang-format off
#define TOLVA_SPECIALISED_OPS(X) \
  X(binary_number)               \
  X(binary_variable)             \
  X(push_variables)              \
  X(push_top_number)             \
  X(variables_add_to)            \
  X(variables_subtract_from)
// clang-format on
#define TOLVA_COUNT(name) +1
constexpr std::size_t specialised_ops = 0 TOLVA_SPECIALISED_OPS(TOLVA_COUNT);
#undef TOLVA_COUNT
constexpr std::size_t specialised_base = op_codes + value_op_codes;
// Then, for each operation, "dup N op" ending a repeat loop's pass and testing its value
// itself: the pass's test without a push and a pop, for a while loop's stop and then for
// an until loop's.
constexpr std::size_t top_test_base = specialised_base + 2 * specialised_ops * common_operations;
// Then, for each of the others, the op that applies it to the top two values.
constexpr std::size_t other_binary_base = top_test_base + 2 * common_operations;

// The value ops that make a flag for the block form and branch after them (form_if_true,
// form_if_false), whose code run_ops also has with that op's run after it, once for each
// operation (the flag then never goes through the stack, nor the dispatch between); then
// those of no operation.
// clang-format off
#define TOLVA_FLAG_OPS(X) \
  X(push_top_number)      \
  X(binary_number)        \
  X(push_variable_number) \
  X(binary_variable)      \
  X(binary)
#define TOLVA_PLAIN_FLAG_OPS(X) \
  X(fetch)                      \
  X(logical_not)
// clang-format on
#define TOLVA_COUNT(name) +1
constexpr std::size_t flag_ops = 0 TOLVA_FLAG_OPS(TOLVA_COUNT);
constexpr std::size_t plain_flag_ops = 0 TOLVA_PLAIN_FLAG_OPS(TOLVA_COUNT);
#undef TOLVA_COUNT
constexpr std::size_t flag_base = other_binary_base + 2 * (binary_operations - common_operations);
constexpr std::size_t plain_flag_base = flag_base + 2 * flag_ops * common_operations;
constexpr std::size_t dispatch_codes = plain_flag_base + 2 * plain_flag_ops;
static_assert(dispatch_codes <= 65536, "a dispatch index fits LoopOp::dispatch");

// Where run_ops jumps for a value op that makes the flag of the form_if op after it, or 0
// for an op that has no such code.
constexpr std::size_t flag_dispatch_of(LoopOpCode code, LoopBinary operation, bool head) {
  std::size_t index = 0;
#define TOLVA_INDEX(name)                                                                      \
  if (code == LoopOpCode::name) {                                                              \
    if (!is_common(operation)) return 0;                                                       \
    return flag_base + (index * common_operations + static_cast<std::size_t>(operation)) * 2 + \
           (head ? 1 : 0);                                                                     \
  }                                                                                            \
  ++index;
  TOLVA_FLAG_OPS(TOLVA_INDEX)
#undef TOLVA_INDEX
  index = 0;
#define TOLVA_INDEX(name)                                                            \
  if (code == LoopOpCode::name) return plain_flag_base + index * 2 + (head ? 1 : 0); \
  ++index;
  TOLVA_PLAIN_FLAG_OPS(TOLVA_INDEX)
#undef TOLVA_INDEX
  return 0;
}

// The index of a specialised op's shape, or specialised_ops for an op of no such shape.
constexpr std::size_t specialised_index(LoopOpCode code) {
  std::size_t index = 0;
#define TOLVA_INDEX(name)                     \
  if (code == LoopOpCode::name) return index; \
  ++index;
  TOLVA_SPECIALISED_OPS(TOLVA_INDEX)
#undef TOLVA_INDEX
  return index;
}

// Where run_ops jumps for a value op: its own code, that code after the segment's polls
// (head), or the same for its operation compiled in.
constexpr std::size_t dispatch_of(LoopOpCode code, LoopBinary operation, bool head) {
  const std::size_t shape = specialised_index(code);
  if (code == LoopOpCode::binary && !is_common(operation)) {
    return other_binary_base + (static_cast<std::size_t>(operation) - common_operations) * 2 +
           (head ? 1 : 0);
  }
  if (shape < specialised_ops && is_common(operation)) {
    return specialised_base +
           (shape * common_operations + static_cast<std::size_t>(operation)) * 2 + (head ? 1 : 0);
  }
  return static_cast<std::size_t>(code) + (head ? op_codes : 0);
}

// "mod" by a divisor known when compiling whose magnitude is a power of two: the
// dividend's magnitude masked, with the dividend's sign. 0 for any other divisor.
constexpr std::uint32_t power_mask_of(std::int32_t divisor) {
  const std::uint32_t magnitude =
      divisor < 0 ? 0u - static_cast<std::uint32_t>(divisor) : static_cast<std::uint32_t>(divisor);
  return magnitude != 0 && (magnitude & (magnitude - 1)) == 0 ? magnitude - 1 : 0;
}
[[gnu::always_inline]] inline std::int32_t masked_remainder(std::int32_t dividend,
                                                            std::uint32_t mask) {
  const std::uint32_t sign = dividend < 0 ? ~0u : 0u;
  const std::uint32_t magnitude = (static_cast<std::uint32_t>(dividend) ^ sign) - sign;
  return static_cast<std::int32_t>(((magnitude & mask) ^ sign) - sign);
}

struct LoopCode;

// A form's tokens, or what a control word's op runs: its block's ops follow it (a
// branch), or its lists have codes of their own (a loop).
struct Structure {
  // A form's.
  bool makes_text = false;
  bool is_comment = false;       // A comment: its tokens, like a text form's, are its own.
  std::uint32_t form_polls = 0;  // Its tokens, the opening and closing ones included.
  const char* closer = nullptr;  // Its closing token.
  // A text form's tokens are a copy of its own. A block form's are its note's list,
  // pointed at and never shared: that list's notes may own this code (a recursive
  // word's form gathers the list a loop in it runs), and a share back would keep both
  // alive for ever. A note is made again only in a later generation, or after its list
  // was freed by a redefinition, and then this code no longer holds.
  TokenList text_tokens;
  const TokenList* block_tokens = nullptr;
  const TokenList& gathered() const {
    return makes_text || is_comment ? text_tokens : *block_tokens;
  }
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
  // Its ops go after the loop's own op in the code around it (repeat_inline), entered
  // and left without a call: a short pass, whose code is then dropped.
  bool inline_pass = false;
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
  // A value op's: the polls of the ops after it in its segment, which took them all; for
  // one that ends a pass and tests its value (top_test_base), the ops back to the first.
  std::uint32_t rest = 0;
  // The code run_ops jumps to: code's own, or for a segment's first op, the code that
  // takes the segment's polls first.
  std::uint16_t dispatch = 0;
  // form_branch's: how its branch runs the block (Structure::Run), the branch's polls
  // being in `rest`; form_if_true's and form_if_false's total of polls in
  // segment_polls.
  Structure::Run branch_run = Structure::Run::always;
  // call_self's and call_code's: the calls and blocks it is inside, within its frame or
  // loop, which each count a level of nesting as their handlers would.
  std::uint8_t levels = 0;
  // Where the threaded op loop jumps for this op: its label for `dispatch`, filled in
  // by run_ops when the code first runs there, since only the loop knows its labels.
  mutable const void* address = nullptr;
  double number = 0;
  double* variable = nullptr;  // A variable map node's value: nodes never move.
  double* target = nullptr;    // store_negated's destination; push_variables' second value.
  union {
    double* destination = nullptr;  // Where variables_add_to and its like put their value.
    // modulo_number's: power_mask_of its divisor.
    std::uint32_t mask;
  };
  union {
    PlainWord function = nullptr;
    const LoopCode* callee;  // call_code's: the word's code (word_code_of its body).
  };
  void (*of_value)(double) = nullptr;  // call_value's.
  union {
    const Structure* structure = nullptr;
    // call_self's and call_code's: the word's entry, whose handler a call at the
    // nesting bound runs.
    const std::pair<const std::string, WordHandler>* word;
  };
};
static_assert(sizeof(LoopOp) <= 96, "ops stay within their cache lines' stride");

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
  std::uint64_t deferred = 0;    // The generation of an entry that did not compile it.
  bool fused = false;            // Else the list cannot be fused in this generation.
  // No form or control word: every pass polls `tokens` times, so passes run in batches
  // that the countdown covers.
  bool straight = true;
  std::vector<LoopOp> ops;     // Once compiled, the last is an end op.
  std::vector<LoopOp> simple;  // The one-token ops that `ops` stand for, in order.
  std::uint32_t tokens = 0;    // The polls of a straight run.
  // Calls of user words whose bodies are inlined and blocks run, at most this deep: the
  // ops then hold only while Engine::definitions is this count, and a run needs that
  // much room below the nesting bound.
  int depth = 0;
  std::uint32_t definitions = 0;
  std::size_t need = 0;  // The depth a run needs at its start.
  // What a run adds to the depth: the most, and the least, which differ only for the
  // lists of a loop run from outside, whose branches may leave different depths; every
  // list inside another's code leaves one.
  std::ptrdiff_t growth = 0;
  std::ptrdiff_t least_growth = 0;
  std::ptrdiff_t peak = 0;  // The most a run has pushed above its start at any point.
  // Apart, so that ops may point at them; none is made for a list without forms.
  std::vector<std::unique_ptr<Structure>> structures;
  std::vector<std::unique_ptr<LoopCode>> children;
  // The aliases its tokens went through, with the replacement each had: within a
  // generation "@" may give an alias another in place, which no op looks at.
  std::vector<std::pair<const std::pair<const std::string, std::string>*, std::string>> aliases;
  // The code of passes of times over this list, made when it first runs so.
  mutable std::unique_ptr<LoopCode> times_pass;
  double* counter = nullptr;  // "i", when it existed as the ops were made.
  // Which op loop's labels the ops' addresses are: 0 none yet, else 1 + with_frames.
  mutable std::uint8_t linked = 0;
};

// The code slot of a list that holds this Context's notes (notes_of).
LoopCode*& loop_code_of(const TokenList& list);
// The slot of a user word's body run as a word (its calls of itself frames, not taken
// in), by the body's notes: a code there is fused only if it calls itself.
LoopCode*& word_code_of(Resolution* body_notes);

// Whether a loop over list, owned by engine, with `passes` passes to run is to run its
// code now, compiling it if it is not current; when not, the list is marked, so that
// its next entry in the generation compiles it.
bool worth_compiling(Engine& engine, const TokenList& list, std::int64_t passes);

// Whether every alias that code went through keeps the replacement it had.
bool aliases_hold(const LoopCode& code);

// Whether the native stack has room for a compilation here.
bool room_to_compile();

// Whether a run of code, which nests `depth` levels below its list, stays below the
// nesting bound, as the rules' own check would have found it at every level.
bool room_to_nest(int depth);

// Compiles a user word's body to run as the word (run_word_code) when it calls itself,
// unless its code holds for this generation: notes are the body's.
void prepare_word_code(Context& context, Engine& engine,
                       const std::pair<const std::string, WordHandler>& word, const TokenList& body,
                       Resolution* notes);

enum class Compiled {
  fused,
  never,  // Some token is not for fusing.
  later   // A variable sigil whose variable does not exist yet: a plain pass makes it.
};

// The list's ops for this generation, compiled when they are not current, and whether
// they may run here.
Compiled code_for(Context& context, Engine& engine, const TokenList& list, LoopCode*& code);

// The value ops of a straight code.
struct Values {
  const LoopOp* first = nullptr;
  std::size_t size = 0;
};

// The ops of a compiled code, less the end op after them.
inline std::size_t op_count(const LoopCode& code) {
  return code.ops.empty() ? 0 : code.ops.size() - 1;
}

inline Values values_of(const LoopCode& code) { return {code.ops.data(), op_count(code)}; }

// A repeat loop that counts in variables (see run_fused_repeat): where the comparison's
// two values are read, each a variable's value or the number an op holds.
struct CountingLoop {
  bool fits = false;
  std::size_t updates = 0;
  LoopBinary operation = LoopBinary::add;
  const double* left = nullptr;
  const double* right = nullptr;
};

CountingLoop counting_loop_of(const LoopCode& body, const LoopCode& condition);
// A loop's passes as one code: the body's ops, the condition's after them (a repeat
// loop's), and the op `end` that ends a pass and goes back for the next.
// A repeat loop's pass ends when its result is `stop`.
std::unique_ptr<LoopCode> pass_code(const LoopCode& body, const LoopCode* condition, LoopOpCode end,
                                    double stop = 0);
// Whether a repeat loop takes one of the shapes that run in registers.
bool counts_in_registers(const LoopCode& body, const LoopCode& condition);

}  // namespace forth
