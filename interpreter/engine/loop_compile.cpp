// The compiled loops' compiler: a loop's lists into ops. A list compiles when every
// token is a number, a variable sigil on an existing variable, a built-in that only
// changes values, a call of a user word whose body compiles in turn, a form, or a control
// word whose block a form of the same ops made (its lists compiled in turn); the ops hold
// for the generation they were made in (engine.hpp). Anything else leaves the list to
// the plain rules. It exists apart from the loop that runs the ops so that how a list is
// read and how its ops run can each change alone.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "interrupt.hpp"
#include "loop_code.hpp"
#include "loops.hpp"
#include "nesting.hpp"
#include "notes.hpp"
#include "numbers.hpp"
#include "operations.hpp"
#include "run_shared.hpp"
#include "words.hpp"

namespace forth {

LoopCode*& loop_code_of(const TokenList& list) { return list_notes_of(list)->loop_code; }

LoopCode*& word_code_of(Resolution* body_notes) {
  return (reinterpret_cast<ListNotes*>(body_notes) - 1)->word_code;
}

void free_loop_code(LoopCode* code) noexcept { delete code; }

bool worth_compiling(Engine& engine, const TokenList& list, std::int64_t passes) {
  // Below this many passes a loop runs faster through its notes than it compiles.
  constexpr std::int64_t few_passes = 16;
  LoopCode* const code = loop_code_of(list);
  // Never compiled, or waiting for a variable that a plain pass makes: compiled now.
  if (code == nullptr || code->generation == 0 || code->generation == engine.generation ||
      passes >= few_passes) {
    return true;
  }
  // Every entry from outside starts a generation, so a loop typed at the prompt, or in
  // a word the prompt calls, would be compiled again on every line: past its first
  // compilation, only a second entry in one generation shows that compiling pays.
  if (code->deferred == engine.generation) return true;
  code->deferred = engine.generation;
  return false;
}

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
// The most ops of an inner repeat loop's pass that go into the code around it: each
// level of loops keeps a copy, and a longer pass pays its call back many times over.
constexpr std::size_t most_inlined_pass_ops = 64;
// The native stack a level of nesting may take in the plain rules (a loop word's
// handler, which recurses), kept free below the current frame for each level the ops
// stand for, so that the rules' own check could not have stopped them either.
constexpr std::ptrdiff_t native_level_bytes = 8192;

// How many values an op takes from the stack and gives back: for a built-in, its row's
// in the registration table.
using Effect = StackEffect;

// The built-ins called through their functions, which a fixed stack effect makes safe to
// call with the stack as the ops leave it: pure ones among the value ops, and those that
// poll as they run (so that a long run can be interrupted) as an op of their own, since
// no run of them is a fixed count of polls.
struct EffectCall {
  PlainWord function;
  LoopOpCode code;
};
constexpr EffectCall effect_calls[] = {{word_divide_modulo, LoopOpCode::call},
                                       {word_spaces, LoopOpCode::call_polling}};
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
};
constexpr InPlace in_place[] = {{word_modulo, LoopOpCode::modulo},
                                {word_two_dup, LoopOpCode::two_dup},
                                {word_rotate, LoopOpCode::rotate},
                                {word_rotate_back, LoopOpCode::rotate_back},
                                {word_depth, LoopOpCode::depth}};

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
#define TOLVA_BINARY_ROLE(unused, name, function, word, sort) \
  case Role::name:                                            \
    operation = LoopBinary::name;                             \
    return true;
    TOLVA_FOR_BINARIES(, TOLVA_BINARY_ROLE)
#undef TOLVA_BINARY_ROLE
    default:
      return false;
  }
}

// The op of a built-in word with its function and role, which applies it in place,
// calls it or hands it a value popped, with the stack effect of its row; never for one
// whose effect the ops cannot know.
Compiled resolve_word(Engine& engine, PlainWord function, Role role, LoopOp& op, Effect& effect) {
  effect = effect_in(engine, function);
  if (!effect.fixed) return Compiled::never;
  if (binary_of(role, op.operation)) {
    op.code = LoopOpCode::binary;
    return Compiled::fused;
  }
  switch (role) {
#define TOLVA_UNARY_OP(unused, name, function, word) \
  case Role::name:                                   \
    op.code = LoopOpCode::name;                      \
    return Compiled::fused;
    TOLVA_FOR_UNARIES(, TOLVA_UNARY_OP)
#undef TOLVA_UNARY_OP
#define TOLVA_STACK_OP(unused, name, word) \
  case Role::name:                         \
    op.code = LoopOpCode::name;            \
    return Compiled::fused;
    TOLVA_FOR_STACK_OPS(, TOLVA_STACK_OP)
#undef TOLVA_STACK_OP
    case Role::pure:
    case Role::values:
      break;
    default:
      return Compiled::never;
  }
  for (const InPlace& entry : in_place) {
    if (entry.function != function) continue;
    op.code = entry.code;
    return Compiled::fused;
  }
  for (const PlainWord quiet : quiet_calls) {
    if (quiet != function) continue;
    op.code = LoopOpCode::call_quiet;
    op.function = function;
    return Compiled::fused;
  }
  for (const ValueCall& entry : value_calls) {
    if (entry.function != function) continue;
    op.code = LoopOpCode::call_value;
    op.of_value = entry.of_value;
    return Compiled::fused;
  }
  for (const EffectCall& entry : effect_calls) {
    if (entry.function != function) continue;
    op.code = entry.code;
    op.function = function;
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
  const std::pair<const std::string, WordHandler>* word = nullptr;  // The body's word.
  // The token's polls: two through an alias, whose replacement is evaluated in turn.
  std::uint32_t polls = 1;
  const std::pair<const std::string, std::string>* alias = nullptr;  // The alias gone through.
  PlainWord opener = nullptr;
  const Resolution* form = nullptr;  // The opener's note, a form's.
  Control control = Control::none;
  bool comment = false;  // "/*", the built-in.
};

// The op of the token at `at` of list, read from its note (notes, the list's), which is
// made again first if it is not of this generation: the one resolution that running the
// list by its notes uses too. With no form open, as a loop starts.
Resolved resolve_op(Context& context, Engine& engine, const TokenList& list, Resolution* notes,
                    std::size_t at, LoopOp& op, Effect& effect) {
  using Kind = Resolution::Kind;
  Resolved resolved;
  Resolution& note = notes[at];
  if (note.generation != engine.generation) renote(context, engine, list, notes, at);
  // A superinstruction's first token stands for itself here: the ops combine anew.
  const Kind kind = note.single != Kind::unresolved ? note.single : note.kind;
  switch (kind) {
    case Kind::number:
      op.code = LoopOpCode::push;
      op.number = note.number;
      effect = {0, 1};
      break;
    // The variable sigils, by what their roles mean: a value pushed, or one popped.
    case Kind::fetch:
      op.code = LoopOpCode::fetch;
      effect = {0, 1};
      break;
    case Kind::store:
      op.code = LoopOpCode::store;
      effect = {1, 0};
      break;
    case Kind::add_to:
      op.code = LoopOpCode::add_to;
      effect = {1, 0};
      break;
    case Kind::subtract_from:
      op.code = LoopOpCode::subtract_from;
      effect = {1, 0};
      break;
    case Kind::alias: {
      // Its replacement, evaluated with aliases not expanded, as a word or a number: the
      // code then holds only while the alias keeps that replacement (aliases_hold).
      const auto* alias = static_cast<const std::pair<const std::string, std::string>*>(note.entry);
      const std::string& replacement = alias->second;
      resolved.alias = alias;
      resolved.polls = 2;
      if (const auto word = context.words.find(replacement); word != context.words.end()) {
        if (const auto* user_word = word->second.target<UserWord>()) {
          resolved.body = &user_word->tokens;
          resolved.word = &*word;
          resolved.compiled = Compiled::fused;
          return resolved;
        }
        const auto* function = word->second.target<PlainWord>();
        if (function == nullptr || control_of(*function) != Control::none) return resolved;
        resolved.compiled = resolve_word(engine, *function, role_in(engine, *function), op, effect);
        return resolved;
      }
      double value = 0;
      if (replacement.empty() || context.sigils.contains(replacement.front()) ||
          read_literal(replacement.c_str(), value) != LiteralResult::number) {
        return resolved;
      }
      op.code = LoopOpCode::push;
      op.number = value;
      effect = {0, 1};
      resolved.compiled = Compiled::fused;
      return resolved;
    }
    case Kind::unresolved:
      // A variable sigil whose variable does not exist yet keeps the sigil's node.
      if (note.entry != nullptr) resolved.compiled = Compiled::later;
      return resolved;
    case Kind::user_word: {
      const auto* word = static_cast<const std::pair<const std::string, WordHandler>*>(note.entry);
      const auto* user_word = word->second.target<UserWord>();
      if (user_word == nullptr) return resolved;
      resolved.body = &user_word->tokens;
      resolved.word = word;
      resolved.compiled = Compiled::fused;
      return resolved;
    }
    case Kind::form:
      resolved.opener = note.function;
      resolved.form = &note;
      resolved.compiled = Compiled::fused;
      return resolved;
    case Kind::builtin:
      if (note.function == word_open_comment) {
        resolved.comment = true;
        resolved.compiled = Compiled::fused;
        return resolved;
      }
      resolved.control = control_of(note.function);
      if (resolved.control != Control::none) {
        resolved.compiled = Compiled::fused;
        return resolved;
      }
      resolved.compiled = resolve_word(engine, note.function, note.role, op, effect);
      return resolved;
    default:
      // The kinds that apply a built-in in place (all after alias_definition) carry its
      // function and role too; the others (aliases, handlers, other sigils, definitions)
      // take the plain rules.
      if (kind > Kind::alias_definition && kind != Kind::end_of_list) {
        resolved.compiled = resolve_word(engine, note.function, note.role, op, effect);
      }
      return resolved;
  }
  if (kind != Kind::number) op.variable = &variable_of(note);
  resolved.compiled = Compiled::fused;
  return resolved;
}

// What compiling gathers across a list and all it takes in.
struct Tree {
  Context& context;
  Engine& engine;
  std::size_t ops = 0;
  int deepest = 0;  // The deepest level a list taken in runs at.
  // A word's body compiled to run as the word (compile_word): its calls of itself in its
  // own ops, not inside a loop's, are frames, compiled for the need and growth assumed.
  const TokenList* self = nullptr;
  const LoopCode* self_code = nullptr;
  Effect self_effect;
  std::size_t self_calls = 0;
  LoopCode* root = nullptr;  // The code compiled, which keeps the aliases gone through.
  // The effect that self_effect should be, when the ways through the word's ops left
  // depths that differ.
  std::optional<Effect> guess;
};

// How many values on top a path keeps track of, how many facts it keeps, and how many
// ways of different depths the ops after a branch may be compiled for at once.
constexpr std::size_t tracked_values = 16;
constexpr std::size_t tracked_truths = 16;
constexpr std::size_t most_paths = 4;

// The last few of a sequence, in place, since every list compiled makes some: pushing
// onto a full one lets its first go. Only the first `count` items are ever read, so the
// others are left unset: a loop typed at the prompt compiles on every line.
template <typename T, std::size_t capacity>
struct Latest {
  static_assert(std::is_trivially_default_constructible_v<T>, "items are left unset");
  Latest() noexcept {}  // The items stay unset.
  std::array<T, capacity> items;
  std::size_t count = 0;
  T* begin() { return items.data(); }
  T* end() { return items.data() + count; }
  const T* begin() const { return items.data(); }
  const T* end() const { return items.data() + count; }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  T& back() { return items[count - 1]; }
  const T& back() const { return items[count - 1]; }
  T& operator[](std::size_t at) { return items[at]; }
  const T& operator[](std::size_t at) const { return items[at]; }
  void push_back(T item) {  // A copy: item may be one of the items.
    if (count == capacity) drop_first(1);
    items[count++] = item;
  }
  void pop_back() { --count; }
  void shrink_to(std::size_t size) { count = size; }
  void drop_first(std::size_t dropped) {
    std::move(begin() + dropped, end(), begin());
    count -= dropped;
  }
  // Room for `added` items before the first, which become `filler`.
  void put_first(std::size_t added, const T& filler) {
    std::move_backward(begin(), end(), end() + added);
    std::fill(begin(), begin() + added, filler);
    count += added;
  }
  template <typename Drops>
  void drop_if(Drops drops) {
    count = static_cast<std::size_t>(std::remove_if(begin(), end(), drops) - begin());
  }
};

// A value known to be true or false, and a value known to be a number.
struct Truth {
  std::uint32_t value;
  bool truth;
};
struct KnownNumber {
  std::uint32_t value;
  double number;
};

// One way that a run may take through the ops so far: the depth it leaves, from the
// run's start, and what it knows of the values on top. Values of one number are copies
// of one value (a flag kept by dup), 0 a value of which nothing is known; only the top
// ones are kept, the top last. Numbers known true or false are those of flags that a
// branch on this way tested, so that a second branch on a copy of one goes one way.
struct Path {
  std::ptrdiff_t depth = 0;
  Latest<std::uint32_t, tracked_values> values;
  Latest<Truth, tracked_truths> truths;
  std::uint32_t self_calls = 0;  // Of the word whose code this is, on this way.
};

// What compiling one list's ops gathers: its one-token ops, and the stack they need on
// every way through them.
struct Compiling {
  LoopCode& code;
  std::vector<LoopOp> simple;
  std::vector<Path> paths{Path{}};
  std::uint32_t values_made = 0;  // The last number a value was given.
  std::ptrdiff_t need = 0;
  std::ptrdiff_t peak = 0;
  std::uint32_t waiting_calls = 0;  // Calls whose bodies' first op is still to come.
  bool structured = false;          // Some form or control word is among the ops.
  // The block form whose tokens block holds here, and the one loop_body holds, when
  // the ops so far tell; and a count of the ops that write either.
  const Structure* known_block = nullptr;
  const Structure* known_loop_body = nullptr;
  std::uint32_t writes = 0;
  // The last values pushed as numbers, "while"'s and "until"'s stops among them, each
  // with its number: a repeat loop's passes test their result against the one that
  // "repeat" pops, which must be known.
  Latest<KnownNumber, tracked_values> numbers{};
};

// The number that the value numbered `value` is, if known.
std::optional<double> number_of(const Compiling& into, std::uint32_t value) {
  for (const auto& [known, number] : into.numbers) {
    if (known == value && value != 0) return number;
  }
  return std::nullopt;
}

// The lowest and highest depth of the ways so far.
std::ptrdiff_t lowest_depth(const Compiling& into) {
  std::ptrdiff_t lowest = into.paths.front().depth;
  for (const Path& path : into.paths) lowest = std::min(lowest, path.depth);
  return lowest;
}
std::ptrdiff_t highest_depth(const Compiling& into) {
  std::ptrdiff_t highest = into.paths.front().depth;
  for (const Path& path : into.paths) highest = std::max(highest, path.depth);
  return highest;
}

// The tracked values of path, as deep as `count` at least, those below unknown.
void reach(Path& path, std::size_t count) {
  if (path.values.size() < count) path.values.put_first(count - path.values.size(), 0);
}

// Keeps a fact of path's, first forgetting those of values no longer on top.
void learn(Path& path, std::uint32_t value, bool truth) {
  if (path.truths.size() == tracked_truths) {
    path.truths.drop_if([&](const Truth& known) {
      return std::find(path.values.begin(), path.values.end(), known.value) == path.values.end();
    });
  }
  path.truths.push_back({value, truth});
}

// What an op of the effect does to each way's depth and values: the shuffles move and
// copy values, any other op takes its values and gives new ones.
void take(Compiling& into, Effect effect, LoopOpCode code = LoopOpCode::call) {
  using Code = LoopOpCode;
  into.need = std::max(into.need, effect.takes - lowest_depth(into));
  const std::uint32_t first_made = into.values_made + 1;
  if (code != Code::dup && code != Code::drop && code != Code::swap && code != Code::over &&
      code != Code::rotate && code != Code::rotate_back && code != Code::two_dup) {
    into.values_made += static_cast<std::uint32_t>(std::max(effect.gives, 0));
  }
  for (Path& path : into.paths) {
    path.depth += effect.gives - effect.takes;
    auto& values = path.values;
    switch (code) {
      case Code::dup:
        reach(path, 1);
        values.push_back(values.back());
        break;
      case Code::drop:
        reach(path, 1);
        values.pop_back();
        break;
      case Code::swap:
        reach(path, 2);
        std::swap(values.back(), values[values.size() - 2]);
        break;
      case Code::over:
        reach(path, 2);
        values.push_back(values[values.size() - 2]);
        break;
      case Code::two_dup:
        reach(path, 2);
        values.push_back(values[values.size() - 2]);
        values.push_back(values[values.size() - 2]);
        break;
      case Code::rotate:  // ( a b c -- b c a )
        reach(path, 3);
        std::rotate(values.end() - 3, values.end() - 2, values.end());
        break;
      case Code::rotate_back:  // ( a b c -- c a b )
        reach(path, 3);
        std::rotate(values.end() - 3, values.end() - 1, values.end());
        break;
      default: {
        const auto taken = std::min(values.size(), static_cast<std::size_t>(effect.takes));
        values.shrink_to(values.size() - taken);
        for (int made = 0; made < effect.gives; ++made) {
          values.push_back(first_made + static_cast<std::uint32_t>(made));
        }
      }
    }
  }
  into.peak = std::max(into.peak, highest_depth(into));
}

// Forgets what the ways know of the values on top, as after a loop, whose passes may
// move them any number of times.
void forget_values(Compiling& into) {
  for (Path& path : into.paths) path.values.shrink_to(0);
}

// Whether path knows the value numbered `value` to be true (1), false (0), or not (-1).
int truth_on(const Path& path, std::uint32_t value) {
  if (value == 0) return -1;
  for (const auto& [known, truth] : path.truths) {
    if (known == value) return truth ? 1 : 0;
  }
  return -1;
}

// Ways of one depth become one, which keeps only what both know; false when there are
// more depths than the ops may be compiled for.
bool merge_paths(std::vector<Path>& paths) {
  std::vector<Path> merged;
  for (Path& path : paths) {
    Path* same = nullptr;
    for (Path& kept : merged) {
      if (kept.depth == path.depth) same = &kept;
    }
    if (same == nullptr) {
      merged.push_back(std::move(path));
      continue;
    }
    auto& values = same->values;
    const std::size_t common = std::min(values.size(), path.values.size());
    values.drop_first(values.size() - common);
    for (std::size_t at = 0; at < common; ++at) {
      if (values[values.size() - 1 - at] != path.values[path.values.size() - 1 - at]) {
        values[values.size() - 1 - at] = 0;
      }
    }
    same->truths.drop_if(
        [&](const Truth& known) { return truth_on(path, known.value) != (known.truth ? 1 : 0); });
  }
  paths = std::move(merged);
  return paths.size() <= most_paths;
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

// Appends the op of the form that starts at `at`, which is left at its closing token.
Compiled append_form(const TokenList& list, std::size_t& at, const Resolved& resolved,
                     Compiling& into) {
  const Resolution::Aside& form = *resolved.form->aside;
  Structure& structure = *into.code.structures.emplace_back(std::make_unique<Structure>());
  structure.makes_text = form.makes_text;
  structure.closer = closing_token_of(resolved.opener);
  structure.form_polls = form.form_tokens;
  if (form.makes_text) {
    structure.text_tokens =
        TokenList(std::vector<std::string>(list.begin() + at + 1, list.begin() + form.form_end));
    structure.joined = form.joined;
  } else {
    structure.block_tokens = &form.gathered;  // The note's own: one list, one set of notes.
    into.known_block = &structure;
  }
  LoopOp op;
  op.code = LoopOpCode::form;
  op.structure = &structure;
  op.polls = std::exchange(into.waiting_calls, 0) + structure.form_polls;
  into.structured = true;
  ++into.writes;
  into.simple.push_back(op);
  at = form.form_end;
  return Compiled::fused;
}

// Appends the op of the comment that starts at `at`, which is left at its closing token,
// if that token is the built-in "*/": its tokens only poll, and collected is emptied.
Compiled append_comment(const Tree& tree, const TokenList& list, std::size_t& at, Compiling& into) {
  constexpr const char* closer = "*/";
  std::size_t end = at + 1;
  while (end < list.size() && list[end] != closer) ++end;
  if (end == list.size() || end - at >= max_fused_tokens) return Compiled::never;
  const auto closing = tree.context.words.find(closer);
  if (closing == tree.context.words.end()) return Compiled::never;
  const auto* function = closing->second.target<PlainWord>();
  if (function == nullptr || *function != word_close_comment) return Compiled::never;
  Structure& structure = *into.code.structures.emplace_back(std::make_unique<Structure>());
  structure.is_comment = true;
  structure.closer = closer;
  structure.form_polls = static_cast<std::uint32_t>(end - at + 1);
  structure.text_tokens =
      TokenList(std::vector<std::string>(list.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                         list.begin() + static_cast<std::ptrdiff_t>(end)));
  LoopOp op;
  op.code = LoopOpCode::comment;
  op.structure = &structure;
  op.polls = std::exchange(into.waiting_calls, 0) + structure.form_polls;
  into.structured = true;
  into.simple.push_back(op);
  at = end;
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
      // The ways on which the block runs, and those on which it does not: a way that
      // knows the flag goes one of them, any other both, with the flag known on each.
      std::vector<Path> skipping;
      if (control != Control::execute) {
        std::vector<std::uint32_t> flags;
        for (const Path& path : into.paths) {
          flags.push_back(path.values.empty() ? 0 : path.values.back());
        }
        take(into, {1, 0});  // The flag, popped either way.
        std::vector<Path> running;
        const bool runs_on_true = control == Control::if_true;
        for (std::size_t way = 0; way < into.paths.size(); ++way) {
          Path& path = into.paths[way];
          const std::uint32_t flag = flags[way];
          const int truth = truth_on(path, flag);
          if (truth < 0) {
            Path other = path;
            if (flag != 0) {
              learn(other, flag, !runs_on_true);
              learn(path, flag, runs_on_true);
            }
            skipping.push_back(std::move(other));
            running.push_back(std::move(path));
          } else if ((truth == 1) == runs_on_true) {
            running.push_back(std::move(path));
          } else {
            skipping.push_back(std::move(path));
          }
        }
        into.paths = std::move(running);
      }
      const std::uint32_t writes = into.writes;
      into.simple.push_back(op);
      // A block that runs on no way is left without ops.
      if (!into.paths.empty()) {
        const Compiled compiled = append_ops(tree, block->gathered(), into, level + 1);
        if (compiled != Compiled::fused) return compiled;
      }
      if (control != Control::execute) {
        // The ops after it are compiled for each depth it may leave, and what its forms
        // made is known only if it made none.
        into.paths.insert(into.paths.end(), std::make_move_iterator(skipping.begin()),
                          std::make_move_iterator(skipping.end()));
        if (!merge_paths(into.paths)) return Compiled::never;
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
          compile_child(tree, block->gathered(), into, level + 1, structure.body);
      if (compiled != Compiled::fused) return compiled;
      // Each pass must find the stack as the first did, whatever the count.
      if (structure.body->growth != 0) return Compiled::never;
      into.need = std::max(into.need,
                           static_cast<std::ptrdiff_t>(structure.body->need) - lowest_depth(into));
      // Its passes push above the depth it starts at: room the run must hold open.
      into.peak = std::max(into.peak, highest_depth(into) + structure.body->peak);
      forget_values(into);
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
      structure.list = &block->gathered();
      take(into, {0, 1});
      into.numbers.push_back({into.values_made, structure.stop});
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
  std::optional<double> stop;
  for (const Path& path : into.paths) {
    const std::optional<double> popped =
        path.values.empty() ? std::nullopt : number_of(into, path.values.back());
    if (!popped ||
        (stop && std::bit_cast<std::uint64_t>(*stop) != std::bit_cast<std::uint64_t>(*popped))) {
      return Compiled::never;
    }
    stop = popped;
  }
  structure.stop = stop.value_or(0);
  op.code = LoopOpCode::repeat_loop;
  take(into, {1, 0});  // The stop value.
  Compiled compiled = compile_child(tree, body->gathered(), into, level + 1, structure.body);
  if (compiled != Compiled::fused) return compiled;
  compiled = compile_child(tree, block->gathered(), into, level + 1, structure.condition);
  if (compiled != Compiled::fused) return compiled;
  const std::ptrdiff_t after_body = structure.body->growth;
  const std::ptrdiff_t after_condition = after_body + structure.condition->growth;
  // Each pass must find the stack as the first did; the pop of its result needs one value.
  if (after_condition != 1) return Compiled::never;
  const std::ptrdiff_t pass_need = std::max(
      {static_cast<std::ptrdiff_t>(structure.body->need),
       static_cast<std::ptrdiff_t>(structure.condition->need) - after_body, std::ptrdiff_t{0}});
  into.need = std::max(into.need, pass_need - lowest_depth(into));
  into.peak = std::max(
      into.peak,
      highest_depth(into) + std::max(structure.body->peak, after_body + structure.condition->peak));
  forget_values(into);
  after_child(*structure.body);
  after_child(*structure.condition);
  if (!counts_in_registers(*structure.body, *structure.condition)) {
    auto pass =
        pass_code(*structure.body, structure.condition, LoopOpCode::repeat_test, structure.stop);
    structure.pass = pass.get();
    structure.inline_pass = pass->ops.size() <= most_inlined_pass_ops;
    into.code.children.push_back(std::move(pass));
  }
  into.simple.push_back(op);
  return Compiled::fused;
}

// Appends a call that runs a word's code of its own (call_self, call_code), of the given
// effect; what the callee's forms leave in block and loop_body is not known after it.
void append_call(Compiling& into, LoopOp& op, LoopOpCode code, const Resolved& resolved, int level,
                 Effect effect) {
  op.code = code;
  op.polls = resolved.polls + std::exchange(into.waiting_calls, 0);
  op.levels = static_cast<std::uint8_t>(level);
  op.word = resolved.word;
  take(into, effect);
  into.structured = true;
  into.known_block = nullptr;
  into.known_loop_body = nullptr;
  ++into.writes;
  into.simple.push_back(op);
}

// The code of a word that calls itself, for this generation, or nullptr for any other.
const LoopCode* recursive_code(Tree& tree, const std::pair<const std::string, WordHandler>& word,
                               const TokenList& body) {
  Resolution* const notes = notes_of(tree.engine, body);
  if (notes == nullptr) return nullptr;
  prepare_word_code(tree.context, tree.engine, word, body, notes);
  const LoopCode* const code = word_code_of(notes);
  if (code == nullptr || !code->fused || code->generation != tree.engine.generation) {
    return nullptr;
  }
  return code;
}

// Appends the ops of list's tokens, which run `level` deep: a user word's call as its
// body's ops (after the poll of its own token), a form as its op.
Compiled append_ops(Tree& tree, const TokenList& list, Compiling& into, int level) {
  Resolution* const notes = notes_of(tree.engine, list);
  if (notes == nullptr) return Compiled::never;  // Another Context's list.
  for (std::size_t at = 0; at < list.size(); ++at) {
    LoopOp op;
    Effect effect;
    const Resolved resolved = resolve_op(tree.context, tree.engine, list, notes, at, op, effect);
    if (resolved.compiled != Compiled::fused) return resolved.compiled;
    if (++tree.ops > max_compiled_ops) return Compiled::never;
    if (resolved.alias != nullptr)
      tree.root->aliases.emplace_back(resolved.alias, resolved.alias->second);
    if (resolved.body != nullptr && resolved.body == tree.self && &into.code == tree.self_code) {
      append_call(into, op, LoopOpCode::call_self, resolved, level, tree.self_effect);
      ++tree.self_calls;
      for (Path& path : into.paths) ++path.self_calls;
      continue;
    }
    if (resolved.body != nullptr && tree.self == nullptr && level < max_inlined_depth) {
      // A word that calls itself cannot be taken in: a loop calls its own code, whose
      // frames need no more of the loop than a call.
      if (const LoopCode* const callee = recursive_code(tree, *resolved.word, *resolved.body)) {
        op.callee = callee;
        const auto need = static_cast<int>(callee->need);
        append_call(into, op, LoopOpCode::call_code, resolved, level,
                    {need, need + static_cast<int>(callee->growth)});
        tree.deepest = std::max(tree.deepest, level + 1 + callee->depth);
        tree.root->aliases.insert(tree.root->aliases.end(), callee->aliases.begin(),
                                  callee->aliases.end());
        continue;
      }
    }
    if (resolved.body != nullptr) {
      if (level >= max_inlined_depth || into.waiting_calls >= 0xFFFF) return Compiled::never;
      tree.deepest = std::max(tree.deepest, level + 1);
      into.waiting_calls += resolved.polls;
      const Compiled inlined = append_ops(tree, *resolved.body, into, level + 1);
      if (inlined != Compiled::fused) return inlined;
      continue;
    }
    if (resolved.opener != nullptr) {
      const Compiled compiled = append_form(list, at, resolved, into);
      if (compiled != Compiled::fused) return compiled;
      continue;
    }
    if (resolved.comment) {
      const Compiled compiled = append_comment(tree, list, at, into);
      if (compiled != Compiled::fused) return compiled;
      continue;
    }
    if (resolved.control != Control::none) {
      const Compiled compiled = append_control(tree, resolved.control, into, level);
      if (compiled != Compiled::fused) return compiled;
      continue;
    }
    take(into, effect, op.code);
    if (op.code == LoopOpCode::push) {
      // A number's truth is known: a flag pushed as a number sends a branch one way.
      for (Path& path : into.paths) learn(path, path.values.back(), op.number != 0.0);
      into.numbers.push_back({into.values_made, op.number});
    }
    // Its own polls vary from run to run: no pass of these ops is a fixed count of them.
    if (op.code == LoopOpCode::call_polling) into.structured = true;
    op.polls = resolved.polls + std::exchange(into.waiting_calls, 0);
    into.simple.push_back(op);
  }
  return Compiled::fused;
}

bool is(const std::vector<LoopOp>& ops, std::size_t at, LoopOpCode code) {
  return at < ops.size() && ops[at].code == code;
}

bool is_value_op(LoopOpCode code) { return code < LoopOpCode::form; }

// The ops that may fail, or call out, after all their own tokens have polled: those whose
// last token is "mod", and the built-ins called through their functions.
bool may_fail_last(LoopOpCode code) {
  using Code = LoopOpCode;
  return code == Code::modulo || code == Code::swap_modulo || code == Code::over_modulo ||
         code == Code::tuck_modulo || code == Code::modulo_number ||
         code == Code::variable_modulo_number || code == Code::variables_modulo ||
         code == Code::call || code == Code::call_quiet || code == Code::call_value;
}

// Whether 1 / value is exact: value is a power of two (of either sign) whose reciprocal
// is finite and not rounded into the subnormals.
bool has_exact_reciprocal(double value) {
  int exponent = 0;
  if (!std::isfinite(value) || std::abs(std::frexp(value, &exponent)) != 0.5) return false;
  const double reciprocal = 1 / value;
  return std::isfinite(reciprocal) && std::abs(std::frexp(reciprocal, &exponent)) == 0.5;
}

// The shapes that begin with the values an operation takes (variables, numbers, the
// top, a shuffle), into op; how many one-token ops it stands for, 0 for none.
std::size_t fold_operands(const std::vector<LoopOp>& simple, std::size_t at, LoopOp& op) {
  using Code = LoopOpCode;
  const LoopOp& first = simple[at];
  std::size_t used = 0;
  if (first.code == Code::fetch &&
      (is(simple, at + 1, Code::increment) || is(simple, at + 1, Code::decrement)) &&
      is(simple, at + 2, Code::store) && simple[at + 2].variable == first.variable) {
    // "$v 1+ =v" is "1 +v": one addition of the same two values.
    op.code =
        simple[at + 1].code == Code::increment ? Code::add_number_to : Code::subtract_number_from;
    op.number = 1;
    used = 3;
  } else if (first.code == Code::fetch && is(simple, at + 1, Code::push) &&
             is(simple, at + 2, Code::modulo)) {
    // As "N mod" after the fetch: the divisor converted once.
    op.code = Code::variable_modulo_number;
    op.number = static_cast<double>(to_int32(simple[at + 1].number));
    op.mask = power_mask_of(static_cast<std::int32_t>(op.number));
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
  } else if (first.code == Code::swap && is(simple, at + 1, Code::over)) {
    op.code = Code::tuck;
    used = 2;
    if (is(simple, at + 2, Code::binary)) {
      op.code = Code::tuck_binary;
      op.operation = simple[at + 2].operation;
      used = 3;
    } else if (is(simple, at + 2, Code::modulo)) {
      op.code = Code::tuck_modulo;
      used = 3;
    }
  } else if ((first.code == Code::swap || first.code == Code::over) &&
             (is(simple, at + 1, Code::binary) || is(simple, at + 1, Code::modulo))) {
    const bool swap = first.code == Code::swap;
    if (simple[at + 1].code == Code::modulo) {
      op.code = swap ? Code::swap_modulo : Code::over_modulo;
    } else {
      op.code = swap ? Code::swap_binary : Code::over_binary;
      op.operation = simple[at + 1].operation;
    }
    used = 2;
  }
  return used;
}

// The other shapes, of two ops mostly, likewise.
std::size_t fold_pairs(const std::vector<LoopOp>& simple, std::size_t at, LoopOp& op) {
  using Code = LoopOpCode;
  const LoopOp& first = simple[at];
  std::size_t used = 0;
  if (first.code == Code::decrement && is(simple, at + 1, Code::dup)) {
    op.code = Code::decrement_dup;
    used = 2;
  } else if (first.code == Code::swap && is(simple, at + 1, Code::drop)) {
    op.code = Code::nip;
    used = 2;
  } else if (first.code == Code::drop && is(simple, at + 1, Code::drop)) {
    op.code = Code::two_drop;
    used = 2;
  } else if ((first.code == Code::rotate && is(simple, at + 1, Code::rotate)) ||
             (first.code == Code::rotate_back && is(simple, at + 1, Code::rotate_back))) {
    // Two turns of three values one way are one turn the other way.
    op.code = first.code == Code::rotate ? Code::rotate_back : Code::rotate;
    used = 2;
  } else if (first.code == Code::over && is(simple, at + 1, Code::over)) {
    op.code = Code::two_dup;  // "over over" copies the top two, as "2dup" does.
    used = 2;
  } else if (first.code == Code::dup && is(simple, at + 1, Code::binary)) {
    op.code = Code::self_binary;  // "dup *", "dup +": the top with itself.
    op.operation = simple[at + 1].operation;
    used = 2;
  } else if (first.code == Code::swap && is(simple, at + 1, Code::decrement)) {
    op.code = Code::swap_decrement;
    used = 2;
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
        op.mask = power_mask_of(static_cast<std::int32_t>(op.number));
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
  return used;
}

// The superinstruction that the one-token ops from `at` on fold into, the longest shape
// first, into op; returns how many of them it stands for.
std::size_t fold_shape(const std::vector<LoopOp>& simple, std::size_t at, LoopOp& op) {
  using Code = LoopOpCode;
  op = simple[at];
  std::size_t used = fold_operands(simple, at, op);
  if (used == 0) used = fold_pairs(simple, at, op);
  if (used == 0) used = 1;
  // "N /" by a power of two whose reciprocal is exact is a multiplication by it: the
  // two name the same real number, each rounded once, and a division takes several
  // times as long.
  if ((op.code == Code::binary_number || op.code == Code::push_top_number ||
       op.code == Code::push_variable_number) &&
      op.operation == LoopBinary::divide && has_exact_reciprocal(op.number)) {
    op.operation = LoopBinary::multiply;
    op.number = 1 / op.number;
  }
  // "1 +" and "1 -" are "1+" and "1-": the same operation on the same values.
  if (op.code == Code::binary_number && op.number == 1 &&
      (op.operation == LoopBinary::add || op.operation == LoopBinary::subtract)) {
    op.code = op.operation == LoopBinary::add ? Code::increment : Code::decrement;
  }
  return used;
}

// What a call, or an error, finds the countdown at: each segment's polls less those of
// the ops after it; and where each op's dispatch goes.
void mark_segments(std::vector<LoopOp>& ops) {
  for (std::size_t at = 0; at < ops.size(); ++at) {
    ops[at].dispatch = static_cast<std::uint16_t>(ops[at].code);
    if (!is_value_op(ops[at].code)) continue;
    const std::size_t length = ops[at].skip;
    std::uint32_t after = 0;
    for (std::size_t last = at + length; last-- > at;) {
      ops[last].rest = after;
      after += ops[last].polls;
      ops[last].dispatch =
          static_cast<std::uint16_t>(dispatch_of(ops[last].code, ops[last].operation, last == at));
    }
    // Its last op makes the flag of a form_if op after it: both run as one.
    const std::size_t last = at + length - 1;
    if (last + 1 < ops.size() && (ops[last + 1].code == LoopOpCode::form_if_true ||
                                  ops[last + 1].code == LoopOpCode::form_if_false)) {
      const std::size_t fused = flag_dispatch_of(ops[last].code, ops[last].operation, last == at);
      if (fused != 0) ops[last].dispatch = static_cast<std::uint16_t>(fused);
    }
    at += length - 1;
  }
}

// The op after a code's last, where its run ends.
void append_end(std::vector<LoopOp>& ops) {
  LoopOp end;
  end.code = LoopOpCode::end;
  end.dispatch = static_cast<std::uint16_t>(LoopOpCode::end);
  ops.push_back(end);
}

// Folds the one-token ops into superinstructions, left to right, the longest shape
// first; each op counts the polls of all the tokens it stands for. Forms and control
// words stay as they are, and no shape reaches across one.
void combine(const std::vector<LoopOp>& simple, std::vector<LoopOp>& ops,
             std::vector<LoopOp>& spliced_simple, bool keeps_flags) {
  using Code = LoopOpCode;
  // The passes' ops put after their loops' own: where each went, to take back what
  // marking the segments makes of the tests that go back.
  std::vector<std::pair<std::size_t, const LoopCode*>> spliced;
  std::vector<std::size_t> open_blocks;
  // The first op of each run of value ops takes all their polls at once.
  constexpr std::size_t no_segment = ~std::size_t{0};
  std::size_t segment = no_segment;
  std::size_t last_segment = no_segment;  // The first op of the last run of values.
  const auto emit = [&](const LoopOp& op) {
    if (!is_value_op(op.code)) {
      segment = no_segment;
      ops.push_back(op);
      return;
    }
    if (segment == no_segment) segment = ops.size();
    last_segment = segment;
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
    // the countdown as their own token left it, should they fail.
    if (segment != no_segment) {
      LoopOp& last = ops.back();
      if (!may_fail_last(last.code) && last.first_simple + last.simple_count == lead_start) {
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
    if (first.code == Code::branch && !ops.empty() && ops.back().code == Code::form &&
        !ops.back().structure->makes_text) {
      // The branch right after the form that made its block: one op, a dispatch fewer
      // for every "[ ... ] iftrue".
      LoopOp& form = ops.back();
      form.branch_run = first.structure->run;
      form.code = form.branch_run == Structure::Run::always    ? Code::form_branch
                  : form.branch_run == Structure::Run::if_true ? Code::form_if_true
                                                               : Code::form_if_false;
      form.rest = first.polls;
      form.segment_polls = form.polls + form.rest;
      // A flag kept by "dup" for a second branch: the copy that this branch would pop is
      // never made, and the dup's polls go first among the op's. Only in a recursive
      // word's own code, whose op loop has frames: in the loops' one, the same op left
      // their other ops slower (collatz by a fifth, by where the code of each fell).
      const std::size_t form_at = ops.size() - 1;
      if (keeps_flags && form.branch_run != Structure::Run::always && form_at >= 1 &&
          ops[form_at - 1].code == Code::dup && ops[form_at - 1].polls == 1 &&
          last_segment != no_segment && last_segment + ops[last_segment].skip == form_at) {
        const LoopOp dup = ops[form_at - 1];
        LoopOp& head = ops[last_segment];
        head.segment_polls -= dup.polls;
        --head.skip;
        LoopOp fused = ops.back();
        fused.code = fused.code == Code::form_if_true ? Code::kept_if_true : Code::kept_if_false;
        fused.segment_polls += dup.polls;
        ops.pop_back();
        ops.pop_back();
        ops.push_back(fused);
      }
      open_blocks.push_back(ops.size() - 1);
      ++at;
      continue;
    }
    if (first.code == Code::repeat_loop && first.structure->inline_pass) {
      LoopOp loop = first;
      loop.code = Code::repeat_inline;
      emit(loop);
      // The pass's ops, their one-token ops after this code's own.
      const LoopCode& pass = *first.structure->pass;
      const auto offset = static_cast<std::uint32_t>(simple.size() + spliced_simple.size());
      spliced.emplace_back(ops.size(), &pass);
      for (std::size_t each = 0; each < op_count(pass); ++each) {
        LoopOp op = pass.ops[each];
        op.first_simple += offset;
        ops.push_back(op);
      }
      spliced_simple.insert(spliced_simple.end(), pass.simple.begin(), pass.simple.end());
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
    LoopOp op;
    const std::size_t used = fold_shape(simple, at, op);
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
  mark_segments(ops);
  for (const auto& [start, pass] : spliced) {
    for (std::size_t each = 0; each < op_count(*pass); ++each) {
      ops[start + each].dispatch = pass->ops[each].dispatch;
      ops[start + each].rest = pass->ops[each].rest;
    }
  }
}

// Compiles list into code, whose lists taken in run `level` deep.
Compiled compile_into(Tree& tree, const TokenList& list, LoopCode& code, int level) {
  code.owner = tree.engine.number;
  code.generation = tree.engine.generation;
  if (list.size() > max_fused_tokens) return Compiled::never;
  // The last compilation's buffer, whose room a list compiled every generation reuses.
  Compiling compiling{code, std::move(code.simple)};
  compiling.simple.clear();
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
  std::vector<LoopOp> spliced_simple;
  code.ops.reserve(compiling.simple.size() + 1);  // At most one op a token, and the end.
  combine(compiling.simple, code.ops, spliced_simple, &code == tree.self_code);
  append_end(code.ops);
  code.simple = std::move(compiling.simple);
  code.simple.insert(code.simple.end(), spliced_simple.begin(), spliced_simple.end());
  // The passes now in these ops need no code of their own.
  for (const auto& structure : code.structures) {
    if (!structure->inline_pass) continue;
    std::erase_if(code.children, [&](const std::unique_ptr<LoopCode>& child) {
      return child.get() == structure->pass;
    });
    structure->pass = nullptr;
  }
  std::uint64_t tokens = 0;
  for (const LoopOp& op : code.ops) tokens += op.polls;
  if (tokens > max_fused_tokens) return Compiled::never;
  code.tokens = static_cast<std::uint32_t>(tokens);
  code.straight = !compiling.structured;
  code.need = static_cast<std::size_t>(compiling.need);
  // A run's growth must be one, whichever way it goes, but for a loop's list run from
  // outside, whose passes are counted against the least and the most. A word's calls of
  // itself may have been compiled for a growth that it does not have: the way with the
  // fewest of them tells the next to assume.
  const bool uneven = compiling.paths.size() != 1;
  if (compiling.paths.empty()) return Compiled::never;
  if (uneven && (level != 0 || &code == tree.self_code)) {
    if (&code == tree.self_code) {
      const Path& fewest = *std::min_element(
          compiling.paths.begin(), compiling.paths.end(),
          [](const Path& a, const Path& b) { return a.self_calls < b.self_calls; });
      const auto need = static_cast<int>(compiling.need);
      tree.guess = Effect{need, need + static_cast<int>(fewest.depth)};
    }
    return Compiled::never;
  }
  code.growth = highest_depth(compiling);
  code.least_growth = lowest_depth(compiling);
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

// What a compilation that failed leaves: no ops to run.
void drop_ops(LoopCode& code) {
  code.fused = false;
  code.ops.clear();
  code.linked = 0;
  code.simple.clear();
  code.structures.clear();
  code.children.clear();
}

// Empties code for a compilation in engine's generation.
void clear_code(const Engine& engine, LoopCode& code) {
  drop_ops(code);
  code.times_pass.reset();
  code.counter = nullptr;
  code.aliases.clear();
  code.straight = true;
  code.depth = 0;
  code.definitions = engine.definitions;
}

Compiled compile(Context& context, Engine& engine, const TokenList& list, LoopCode& code) {
  clear_code(engine, code);
  Tree tree{context, engine, 0, 0, nullptr, nullptr, {}, 0, &code, std::nullopt};
  const Compiled compiled = compile_into(tree, list, code, 0);
  // The inlined bodies hold only while no definition replaces a word.
  code.depth = tree.deepest;
  if (compiled != Compiled::fused) {
    drop_ops(code);
    // A variable still to be made is looked for again on the next try.
    code.generation = compiled == Compiled::never ? engine.generation : 0;
  }
  return compiled;
}

// A user word's body as the word runs it, its calls of itself frames (run_word_code):
// recursion then needs neither native frames nor taking the body in again. Those calls
// are compiled for a need and growth assumed, first none, then what the code came to,
// until both agree: then every frame finds the depth the code needs, by induction on
// the calls, and leaves what it assumed. A code that does not settle is not used.
Compiled compile_word(Context& context, Engine& engine, const TokenList& list, LoopCode& code) {
  Effect assumed{0, 0};
  Compiled compiled = Compiled::never;
  for (int attempt = 0; attempt < 4; ++attempt) {
    clear_code(engine, code);
    Tree tree{context, engine, 0, 0, &list, &code, assumed, 0, &code, std::nullopt};
    compiled = compile_into(tree, list, code, 0);
    code.depth = tree.deepest;
    if (compiled == Compiled::never && tree.guess) {
      assumed = *tree.guess;
      continue;
    }
    if (compiled != Compiled::fused || tree.self_calls == 0) break;
    const auto need = static_cast<int>(code.need);
    const Effect found{need, need + static_cast<int>(code.growth)};
    if (found.takes == assumed.takes && found.gives == assumed.gives) return Compiled::fused;
    assumed = found;
  }
  drop_ops(code);
  code.generation = compiled == Compiled::later ? 0 : engine.generation;
  return compiled == Compiled::fused ? Compiled::never : compiled;
}

}  // namespace

bool aliases_hold(const LoopCode& code) {
  for (const auto& [alias, replacement] : code.aliases) {
    if (alias->second != replacement) return false;
  }
  return true;
}

bool room_to_compile() {
  // Compiling recurses over the lists it takes in, at most max_inlined_depth deep, on
  // the native stack of the evaluation that asks for it; near the stack's end a list is
  // left to the call loop instead.
  constexpr std::ptrdiff_t compile_room = 64 << 10;
  if (nesting_bound_reached()) return false;  // Finds the floor on a thread's first call.
  return current_frame() - stack_floor > compile_room;
}

bool room_to_nest(int depth) {
  if (nesting_depth + depth + 1 >= max_nesting) return false;
  if (depth == 0) return true;
  return stack_floor != nullptr && current_frame() - stack_floor >
                                       static_cast<std::ptrdiff_t>(depth + 1) * native_level_bytes;
}

namespace {

// Whether code, a straight code of list that takes no other list in, holds in this
// generation as it stands: every token resolves to the very op it was made from, and all
// else the code holds follows from those ops. A loop typed at the prompt is entered in a
// new generation each time; so it is not compiled again.
bool holds_again(Context& context, Engine& engine, const TokenList& list, LoopCode& code) {
  if (!code.fused || code.depth != 0 || !code.structures.empty() || !code.children.empty() ||
      !code.aliases.empty() || code.simple.size() != list.size()) {
    return false;
  }
  Resolution* const notes = notes_of(engine, list);
  for (std::size_t at = 0; at < list.size(); ++at) {
    LoopOp op;
    Effect effect;
    const Resolved resolved = resolve_op(context, engine, list, notes, at, op, effect);
    const LoopOp& was = code.simple[at];
    if (resolved.compiled != Compiled::fused || resolved.body != nullptr ||
        resolved.alias != nullptr || resolved.opener != nullptr ||
        resolved.control != Control::none || op.code != was.code || op.operation != was.operation ||
        std::bit_cast<std::uint64_t>(op.number) != std::bit_cast<std::uint64_t>(was.number) ||
        op.variable != was.variable || op.function != was.function || op.of_value != was.of_value) {
      return false;
    }
  }
  // A C++ caller may have erased "i" and made it again between the generations.
  const auto i = context.variables.find("i");
  code.counter = i != context.variables.end() ? &i->second : nullptr;
  code.generation = engine.generation;
  return true;
}

}  // namespace

// The list's ops for this generation, compiled when they are not current.
Compiled code_for(Context& context, Engine& engine, const TokenList& list, LoopCode*& code) {
  // Only the Context that holds a list's notes may keep anything on it.
  if (notes_of(engine, list) == nullptr) return Compiled::never;
  LoopCode*& slot = loop_code_of(list);
  if (slot == nullptr) slot = new LoopCode;
  code = slot;
  if (code->generation == engine.generation &&
      (code->depth == 0 || code->definitions == engine.definitions) && aliases_hold(*code)) {
    if (!code->fused) return Compiled::never;
    return room_to_nest(code->depth) ? Compiled::fused : Compiled::never;
  }
  if (code->generation != 0 && holds_again(context, engine, list, *code)) {
    return room_to_nest(code->depth) ? Compiled::fused : Compiled::never;
  }
  if (!room_to_compile()) return Compiled::never;  // Tried again on a later entry.
  const Compiled compiled = compile(context, engine, list, *code);
  if (compiled == Compiled::fused && !room_to_nest(code->depth)) return Compiled::never;
  return compiled;
}

namespace {

// Whether a run of body may come back to the word: whether body, or the body of a user
// word it calls, or of one that calls, and so on, names it. A chain of more words than
// this is taken as not calling back, so that the word only stays on the call loop.
constexpr std::size_t most_words_searched = 64;

bool may_call_itself(const Context& context, const std::string& name, const TokenList& body) {
  std::vector<const TokenList*> seen{&body};
  std::vector<const TokenList*> pending{&body};
  while (!pending.empty()) {
    const TokenList& list = *pending.back();
    pending.pop_back();
    for (const std::string& token : list) {
      if (token == name) return true;
      const auto found = context.words.find(token);
      if (found == context.words.end()) continue;
      const auto* callee = found->second.target<UserWord>();
      if (callee == nullptr || std::find(seen.begin(), seen.end(), &callee->tokens) != seen.end()) {
        continue;
      }
      if (seen.size() == most_words_searched) return false;
      seen.push_back(&callee->tokens);
      pending.push_back(&callee->tokens);
    }
  }
  return false;
}

}  // namespace

void prepare_word_code(Context& context, Engine& engine, const WordEntry& word,
                       const TokenList& body, Resolution* notes) {
  LoopCode*& slot = word_code_of(notes);
  if (slot != nullptr && slot->generation == engine.generation &&
      slot->definitions == engine.definitions && aliases_hold(*slot)) {
    return;
  }
  // Only a body that may come back to its word is compiled so: any other runs on the
  // call loop.
  if (!may_call_itself(context, word.first, body)) {
    if (slot != nullptr) slot->fused = false;
    return;
  }
  if (!room_to_compile()) return;  // The word runs on the call loop until a later call.
  if (slot == nullptr) slot = new LoopCode;
  compile_word(context, engine, body, *slot);
}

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

std::unique_ptr<LoopCode> pass_code(const LoopCode& body, const LoopCode* condition, LoopOpCode end,
                                    double stop) {
  auto pass = std::make_unique<LoopCode>();
  pass->owner = body.owner;
  pass->generation = body.generation;
  pass->fused = true;
  pass->straight = false;
  pass->ops.assign(body.ops.begin(),
                   body.ops.begin() + static_cast<std::ptrdiff_t>(op_count(body)));
  pass->simple = body.simple;
  if (condition != nullptr) {
    const auto offset = static_cast<std::uint32_t>(body.simple.size());
    const Values ops = values_of(*condition);
    for (LoopOp op : std::span(ops.first, ops.size)) {
      op.first_simple += offset;
      pass->ops.push_back(op);
    }
    pass->simple.insert(pass->simple.end(), condition->simple.begin(), condition->simple.end());
  }
  if (end == LoopOpCode::repeat_test && condition != nullptr && op_count(*condition) != 0) {
    LoopOp& result = pass->ops.back();
    // "dup N op" alone in its run of value ops tests its value itself, against the stop
    // of "while" or "until".
    if (result.code == LoopOpCode::push_top_number && result.skip == 1 &&
        is_common(result.operation) && (stop == 0 || stop == 1)) {
      result.dispatch =
          static_cast<std::uint16_t>(top_test_base + (stop == 1 ? common_operations : 0) +
                                     static_cast<std::size_t>(result.operation));
      result.rest = static_cast<std::uint32_t>(pass->ops.size() - 1);  // Back to the first.
      append_end(pass->ops);
      return pass;
    }
  }
  LoopOp last;
  last.code = end;
  last.dispatch = static_cast<std::uint16_t>(end);
  last.skip = static_cast<std::uint32_t>(pass->ops.size());  // Back to the first op.
  last.number = stop;
  pass->ops.push_back(last);
  append_end(pass->ops);
  return pass;
}

}  // namespace forth
