// Context::eval, Context::interpret, the nesting bound and the interruption poll.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "context.hpp"
#include "numbers.hpp"
#include "operations.hpp"
#include "tokens.hpp"
#include "words.hpp"

#ifndef TOLVA_RESOLUTION_CACHE
#define TOLVA_RESOLUTION_CACHE 1
#endif

#ifndef TOLVA_MAX_NESTING
#define TOLVA_MAX_NESTING 100000
#endif

namespace forth {
namespace {

// Evaluation recurses on the native stack, so runaway nesting is stopped twice over:
// by a count, and by the address of the current frame against the stack's end, since
// the cost of one level depends on the build (sanitizers make frames several times
// larger) and on the path (an included file costs far more than a word call).
constexpr int max_nesting = TOLVA_MAX_NESTING;
// Room kept below the lowest frame that may still start a nested evaluation, for the
// frames that run between two checks and for the error's own unwinding.
constexpr std::size_t stack_margin = 256 * 1024;
// Budget assumed when the stack limit is unlimited or unknown.
constexpr std::size_t default_stack_budget = 8 * 1024 * 1024;

int nesting = 0;
const char* stack_floor = nullptr;
std::uintptr_t own_stack_lowest = 0;  // Set by use_native_stack.
std::size_t own_stack_size = 0;

const char* current_frame() { return static_cast<const char*>(__builtin_frame_address(0)); }

const char* find_stack_floor() {
  const auto here = reinterpret_cast<std::uintptr_t>(current_frame());
  std::size_t budget = default_stack_budget;
  rlimit limit{};
  if (own_stack_lowest != 0 && here > own_stack_lowest &&
      here - own_stack_lowest <= own_stack_size) {
    // A stack mapped whole for evaluation: its end is known, and all of it is there.
    const std::size_t room = here - own_stack_lowest;
    return reinterpret_cast<const char*>(own_stack_lowest + std::min(stack_margin, room / 4));
  }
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
  const std::size_t room = here - floor;
  return reinterpret_cast<const char*>(floor + std::min(stack_margin, room / 4));
}

[[noreturn, gnu::cold]] void throw_nesting_too_deep() {
  throw std::runtime_error("nesting too deep");
}

[[gnu::cold, gnu::noinline]] void check_nesting_first() {
  stack_floor = find_stack_floor();
  if (nesting >= max_nesting || current_frame() < stack_floor) throw_nesting_too_deep();
}

// Throws std::runtime_error "nesting too deep" when a handler started here would
// nest past the bound.
inline void check_nesting() {
  if (stack_floor == nullptr) [[unlikely]] {
    check_nesting_first();
    return;
  }
  if (nesting >= max_nesting || current_frame() < stack_floor) [[unlikely]]
    throw_nesting_too_deep();
}

// Counts the moments after which a word's entry may hold another handler than before:
// the end of every handler that may run arbitrary code, and every call from outside
// (whose caller may have replaced entries directly). A built-in resolution checked
// against its entry at the current count needs no check again.
std::uint64_t entries_may_have_changed = 1;

// Held while a handler runs: only running a handler can nest evaluation.
class NestingGuard {
 public:
  NestingGuard() {
    check_nesting();
    ++nesting;
  }
  ~NestingGuard() {
    --nesting;
    ++entries_may_have_changed;
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// A poll costs a decrement: the countdown says how many more polls may pass before one
// looks at the request and the budget. A request sets it to zero as well; should that
// store be lost to a decrement in progress, the request is seen when the countdown
// next runs out, at most poll_interval polls later.
constexpr long poll_interval = 1L << 14;

volatile std::sig_atomic_t interrupt_pending = 0;
std::atomic<long> poll_countdown{poll_interval};
static_assert(std::atomic<long>::is_always_lock_free, "the countdown is set from a signal handler");
long long polls_budgeted = -1;  // Polls allowed beyond the countdown; negative: no budget.

void start_countdown() {
  long chunk = poll_interval;
  if (polls_budgeted >= 0 && polls_budgeted < chunk) chunk = static_cast<long>(polls_budgeted);
  if (polls_budgeted >= 0) polls_budgeted -= chunk;
  poll_countdown.store(chunk, std::memory_order_relaxed);
}

[[noreturn]] void throw_interrupted() {
  interrupt_pending = 0;
  polls_budgeted = -1;
  start_countdown();
  throw std::runtime_error("interrupted");
}

// The poll that found the countdown run out.
[[gnu::noinline]] void poll_slowly() {
  if (interrupt_pending != 0) throw_interrupted();
  if (polls_budgeted == 0) throw_interrupted();
  if (polls_budgeted > 0) --polls_budgeted;  // This poll passes.
  start_countdown();
}

inline void poll() {
  const long left = poll_countdown.load(std::memory_order_relaxed) - 1;
  poll_countdown.store(left, std::memory_order_relaxed);
  if (left < 0) [[unlikely]]
    poll_slowly();
}

void poll_many(std::size_t count) {
  const long left = poll_countdown.load(std::memory_order_relaxed) - static_cast<long>(count);
  if (left >= 0) {
    poll_countdown.store(left, std::memory_order_relaxed);
    return;
  }
  for (; count > 0; --count) poll();
}

}  // namespace

void use_native_stack(const void* lowest, std::size_t size) noexcept {
  own_stack_lowest = reinterpret_cast<std::uintptr_t>(lowest);
  own_stack_size = size;
  stack_floor = nullptr;  // Found again on the next check.
}

void request_interrupt() noexcept {
  interrupt_pending = 1;
  poll_countdown.store(0, std::memory_order_relaxed);
}

void clear_interrupt() noexcept { interrupt_pending = 0; }

void set_poll_budget(long long polls) noexcept {
  polls_budgeted = polls;
  start_countdown();
}

void poll_interrupt() { poll(); }

void Context::eval(const std::string& token, bool expand_aliases) {
  ++entries_may_have_changed;
  poll();

  // Once a handler has started, token is not touched again: it may refer into the
  // dictionary entry or token list that the handler replaces.
  if (!terminator.empty()) {
    if (token != terminator) {
      collected.push_back(token);
      return;
    }
    const auto closing = words.find(token);
    if (closing == words.end()) throw std::domain_error("unknown word - " + token);
    const NestingGuard guard;
    closing->second(*this);  // Throws std::bad_function_call for an empty entry.
    // Cleared only after the closing word returns; on an error the form stays open.
    terminator.clear();
    return;
  }

  if (expand_aliases) {
    const auto alias = aliases.find(token);
    if (alias != aliases.end()) {
      const NestingGuard guard;
      eval(alias->second, false);
      return;
    }
  }

  const auto word = words.find(token);
  if (word != words.end()) {
    const NestingGuard guard;
    word->second(*this);
    return;
  }

  if (!token.empty()) {
    const auto sigil = sigils.find(token.front());
    if (sigil != sigils.end()) {
      const std::string rest = token.substr(1);
      const NestingGuard guard;
      sigil->second(*this, rest);
      return;
    }
  }

  double value = 0;
  switch (read_literal(token.c_str(), value)) {
    case LiteralResult::number:
      push(value);
      return;
    case LiteralResult::out_of_range:
      throw std::out_of_range("stod");
    case LiteralResult::not_a_number:
      break;
  }
  throw std::domain_error("unknown word - " + token);
}

namespace {

using Kind = Resolution::Kind;
using WordEntry = std::pair<const std::string, WordHandler>;
using AliasEntry = std::pair<const std::string, std::string>;
using SigilEntry = std::pair<const char, SigilHandler>;
using VariableEntry = std::pair<const std::string, double>;

std::uint64_t resolution_epoch = 1;

// Dictionaries only grow and their nodes never move, so a resolution made against
// them stays right for as long as no entry has been added: an existing entry that is
// replaced in place is read through its node when the token runs. Any added word,
// alias or sigil (a new alias may shadow the word, a new word the sigil form or the
// number) sends every token back to full resolution. The sum of the sizes grows with
// every addition, so it tells one state of a Context's dictionaries from another.
std::uint64_t stamp_of(const Context& context) {
  return (resolution_epoch << 40) +
         (context.words.size() + context.aliases.size() + context.sigils.size());
}

bool still_valid(const Resolution& resolution, const Context& context, std::uint64_t stamp) {
  return resolution.stamp == stamp && resolution.context == &context;
}

using PlainWord = void (*)(Context&);
using Effect = Resolution::Effect;

struct BuiltinTraits {
  PlainWord function;
  Effect effect;
  Kind kind;
};

// The built-in words that neither evaluate tokens nor touch a dictionary, so running
// one nests no evaluation and changes no resolution; the commonest are applied in
// place. Every other built-in may do anything.
constexpr BuiltinTraits builtin_traits[] = {
    {word_add, Effect::none, Kind::apply_add},
    {word_subtract, Effect::none, Kind::apply_subtract},
    {word_multiply, Effect::none, Kind::apply_multiply},
    {word_divide, Effect::none, Kind::apply_divide},
    {word_less, Effect::none, Kind::apply_less},
    {word_less_equal, Effect::none, Kind::apply_less_equal},
    {word_greater, Effect::none, Kind::apply_greater},
    {word_greater_equal, Effect::none, Kind::apply_greater_equal},
    {word_equal, Effect::none, Kind::apply_equal},
    {word_not_equal, Effect::none, Kind::apply_not_equal},
    {word_increment, Effect::none, Kind::apply_increment},
    {word_decrement, Effect::none, Kind::apply_decrement},
    {word_dup, Effect::none, Kind::apply_dup},
    {word_drop, Effect::none, Kind::apply_drop},
    {word_swap, Effect::none, Kind::apply_swap},
    {word_over, Effect::none, Kind::apply_over},
    {word_modulo, Effect::none, Kind::builtin},
    {word_divide_modulo, Effect::none, Kind::builtin},
    {word_negate, Effect::none, Kind::builtin},
    {word_absolute, Effect::none, Kind::builtin},
    {word_min, Effect::none, Kind::builtin},
    {word_max, Effect::none, Kind::builtin},
    {word_and, Effect::none, Kind::builtin},
    {word_or, Effect::none, Kind::builtin},
    {word_not, Effect::none, Kind::builtin},
    {word_depth, Effect::none, Kind::builtin},
    {word_two_dup, Effect::none, Kind::builtin},
    {word_rotate, Effect::none, Kind::builtin},
    {word_rotate_back, Effect::none, Kind::builtin},
    {word_print_top, Effect::none, Kind::builtin},
    {word_emit, Effect::none, Kind::builtin},
    {word_space, Effect::none, Kind::builtin},
    {word_spaces, Effect::none, Kind::builtin},
    {word_newline, Effect::none, Kind::builtin},
    {word_print_text, Effect::none, Kind::builtin},
    {word_while, Effect::none, Kind::builtin},
    {word_until, Effect::none, Kind::builtin},
    {word_close_comment, Effect::none, Kind::builtin},
    {word_close_block, Effect::none, Kind::builtin},
    {word_close_brace, Effect::none, Kind::builtin},
    {word_close_text, Effect::none, Kind::builtin},
    {word_open_comment, Effect::opens, Kind::builtin},
    {word_open_block, Effect::opens, Kind::builtin},
    {word_open_brace, Effect::opens, Kind::builtin},
    {word_open_text, Effect::opens, Kind::builtin}};

BuiltinTraits traits_of(PlainWord function) {
  for (const auto& traits : builtin_traits) {
    if (traits.function == function) return traits;
  }
  return {function, Effect::any, Kind::builtin};
}

// Whether the word entry's handler has the bytes it had when they were copied: a
// definition that replaces a built-in in place changes them.
bool holds_bytes(const void* entry, const unsigned char* bytes) {
  const auto* word = static_cast<const WordEntry*>(entry);
  return std::memcmp(bytes, &word->second, sizeof(WordHandler)) == 0;
}

// True while the entry a built-in resolution was made from still holds that built-in.
bool holds_resolved_builtin(const Resolution& resolution) {
  if (resolution.checked == entries_may_have_changed) return true;
  if (!holds_bytes(resolution.entry, resolution.handler_bytes)) return false;
  resolution.checked = entries_may_have_changed;
  return true;
}

// Runs a built-in word resolution by calling its function; returns false when the
// word can have changed no dictionary.
bool run_builtin(Context& context, const Resolution& resolution) {
  if (!holds_resolved_builtin(resolution)) {
    const NestingGuard guard;
    static_cast<const WordEntry*>(resolution.entry)->second(context);
    return true;
  }
  const PlainWord function = resolution.function;
  if (resolution.effect != Effect::any) {
    check_nesting();  // Run as handlers are, under the bound; it nests nothing.
    function(context);
    return false;
  }
  const NestingGuard guard;
  function(context);
  return true;
}

// Resolves token by the rules of Context::eval with no form open and aliases
// expanded. Leaves the resolution unresolved where running it must take the full
// path: errors, and the variable sigils before their variable exists.
[[gnu::noinline]] void resolve(const Context& context, const std::string& token,
                               Resolution& resolution) {
  // Field by field: most resolutions never use the form members.
  resolution.kind = Kind::unresolved;
  resolution.context = &context;
  resolution.stamp = stamp_of(context);
  resolution.entry = nullptr;
  resolution.number = 0;
  resolution.function = nullptr;
  resolution.effect = Effect::any;
  resolution.checked = 0;
  resolution.rest.clear();
  resolution.closer = nullptr;
  resolution.form_end = 0;
  if (!resolution.gathered.empty()) resolution.gathered = TokenList();
  resolution.joined.clear();
  if (const auto alias = context.aliases.find(token); alias != context.aliases.end()) {
    resolution.kind = Kind::alias;
    resolution.entry = &*alias;
    return;
  }
  if (const auto word = context.words.find(token); word != context.words.end()) {
    resolution.kind = Kind::word;
    resolution.entry = &*word;
    if (const auto* function = word->second.target<PlainWord>()) {
      const BuiltinTraits traits = traits_of(*function);
      resolution.kind = traits.kind;
      resolution.function = *function;
      resolution.effect = traits.effect;
      std::memcpy(resolution.handler_bytes, &word->second, sizeof(WordHandler));
      resolution.checked = entries_may_have_changed;
    }
    return;
  }
  if (!token.empty()) {
    if (const auto sigil = context.sigils.find(token.front()); sigil != context.sigils.end()) {
      resolution.rest = token.substr(1);
      resolution.kind = Kind::sigil;
      resolution.entry = &*sigil;
      // The variable sigils go straight to their variable's node, and take the full
      // path while it does not exist, since they create or demand it.
      const std::pair<void (*)(Context&, const std::string&), Kind> variable_sigils[] = {
          {sigil_fetch, Kind::fetch},
          {sigil_store, Kind::store},
          {sigil_add_to, Kind::add},
          {sigil_subtract_from, Kind::subtract}};
      for (const auto& [sigil_word, kind] : variable_sigils) {
        if (!holds(sigil->second, sigil_word)) continue;
        const auto variable = context.variables.find(resolution.rest);
        resolution.kind = variable == context.variables.end() ? Kind::unresolved : kind;
        resolution.entry = variable == context.variables.end() ? nullptr : &*variable;
      }
      return;
    }
  }
  double value = 0;
  if (read_literal(token.c_str(), value) == LiteralResult::number) {
    resolution.kind = Kind::number;
    resolution.number = value;
  }
}

// The variable a variable sigil resolved to; its node is the map's, and writable.
double& variable_of(const Resolution& resolution) {
  return const_cast<VariableEntry*>(static_cast<const VariableEntry*>(resolution.entry))->second;
}

// Runs a resolution of the kinds run_fast leaves alone (an alias, a word that is not a
// built-in, a sigil) exactly as Context::eval would run it.
void run_resolved(Context& context, const Resolution& resolution) {
  switch (resolution.kind) {
    case Kind::alias: {
      const NestingGuard guard;  // Counted as on the full path, so the bound is the same.
      context.eval(static_cast<const AliasEntry*>(resolution.entry)->second, false);
      return;
    }
    case Kind::word: {
      const NestingGuard guard;
      static_cast<const WordEntry*>(resolution.entry)->second(context);
      return;
    }
    case Kind::sigil: {
      const NestingGuard guard;
      // Its own copy: a nested run of the same list may resolve this token afresh.
      const std::string rest = resolution.rest;
      static_cast<const SigilEntry*>(resolution.entry)->second(context, rest);
      return;
    }
    default:
      return;
  }
}

// The built-ins that run_tokens applies in place, exactly as their handlers compute
// them; false, with the stack untouched, when it is too shallow, so that the handler
// runs and reports the underflow.
template <typename Operation>
bool apply_binary(std::vector<double>& stack, Operation operation) {
  const std::size_t size = stack.size();
  if (size < 2) return false;
  stack[size - 2] = operation(stack[size - 2], stack[size - 1]);
  stack.pop_back();
  return true;
}

template <typename Operation>
bool apply_unary(std::vector<double>& stack, Operation operation) {
  if (stack.empty()) return false;
  stack.back() = operation(stack.back());
  return true;
}

[[gnu::always_inline]] inline bool apply_in_place(Kind kind, std::vector<double>& stack) {
  switch (kind) {
    case Kind::apply_add:
      return apply_binary(stack, operations::Add{});
    case Kind::apply_subtract:
      return apply_binary(stack, operations::Subtract{});
    case Kind::apply_multiply:
      return apply_binary(stack, operations::Multiply{});
    case Kind::apply_divide:
      return apply_binary(stack, operations::Divide{});
    case Kind::apply_less:
      return apply_binary(stack, operations::Less{});
    case Kind::apply_less_equal:
      return apply_binary(stack, operations::LessEqual{});
    case Kind::apply_greater:
      return apply_binary(stack, operations::Greater{});
    case Kind::apply_greater_equal:
      return apply_binary(stack, operations::GreaterEqual{});
    case Kind::apply_equal:
      return apply_binary(stack, operations::Equal{});
    case Kind::apply_not_equal:
      return apply_binary(stack, operations::NotEqual{});
    case Kind::apply_increment:
      return apply_unary(stack, operations::Increment{});
    case Kind::apply_decrement:
      return apply_unary(stack, operations::Decrement{});
    case Kind::apply_dup:
      if (stack.empty()) return false;
      stack.push_back(double{stack.back()});
      return true;
    case Kind::apply_drop:
      if (stack.empty()) return false;
      stack.pop_back();
      return true;
    case Kind::apply_swap:
      if (stack.size() < 2) return false;
      std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
      return true;
    case Kind::apply_over:
      if (stack.size() < 2) return false;
      stack.push_back(double{stack[stack.size() - 2]});
      return true;
    default:
      return false;
  }
}

// Whether a handler started now would pass the nesting bound.
bool nesting_bound_reached() {
  if (stack_floor == nullptr) [[unlikely]]
    stack_floor = find_stack_floor();
  return nesting >= max_nesting || current_frame() < stack_floor;
}

// What running a resolution left to its caller.
enum class Ran {
  pure,  // Nothing beyond the stack, the variables and output can have changed.
  any,   // A handler ran that may have changed a dictionary or opened a form.
  slow   // Nothing ran: the kind takes the slow path.
};

// Runs a resolution of the kinds that need neither the token nor its list. at_bound
// is the nesting bound's answer for a handler started by the caller.
[[gnu::always_inline]] inline Ran run_fast(Context& context, const Resolution& resolution,
                                           bool at_bound) {
  std::vector<double>& stack = context.stack;
  const Kind kind = resolution.kind;
  switch (kind) {
    case Kind::number:
      poll();
      stack.push_back(resolution.number);
      return Ran::pure;
    case Kind::fetch:
    case Kind::store:
    case Kind::add:
    case Kind::subtract: {
      poll();
      if (at_bound) throw_nesting_too_deep();  // They run as sigils on the full path.
      double& variable = variable_of(resolution);
      if (kind == Kind::fetch) {
        stack.push_back(variable);
      } else if (kind == Kind::store) {
        variable = context.pop();
      } else {
        const double value = context.pop();
        variable = kind == Kind::add ? value + variable : variable - value;
      }
      return Ran::pure;
    }
    case Kind::builtin:
      poll();
      // Its effect is read only when it cannot have run a nested evaluation.
      if (!run_builtin(context, resolution) && resolution.effect == Effect::none) {
        return Ran::pure;
      }
      return Ran::any;
    case Kind::unresolved:
    case Kind::alias:
    case Kind::word:
    case Kind::sigil:
    case Kind::form:
      return Ran::slow;
    default:
      // A built-in applied in place; else its handler runs and reports.
      poll();
      if (!at_bound && holds_resolved_builtin(resolution) && apply_in_place(kind, stack)) {
        return Ran::pure;
      }
      return run_builtin(context, resolution) ? Ran::any : Ran::pure;
  }
}

// Typed text (lines, files) has no list to keep resolutions in, so short tokens share a
// small direct-mapped table keyed by their spelling: a token's resolution depends on
// nothing but its spelling and the dictionaries.
constexpr std::size_t typed_slot_count = 1024;
constexpr std::size_t max_typed_token = 15;

// A short token's bytes, zero-padded, with its length and a quick hash (FNV-1a).
struct Spelling {
  std::uint64_t bytes[2] = {0, 0};
  std::size_t length = 0;

  bool operator==(const Spelling&) const = default;
};

struct TypedSlot {
  Spelling spelling;
  Resolution resolution;
};

TypedSlot typed_slots[typed_slot_count];

Spelling spelling_of(const char* text, std::size_t length, std::size_t& hash) {
  Spelling spelling;
  spelling.length = length;
  std::uint64_t mixed = 0xCBF29CE484222325u;
  for (std::size_t at = 0; at < length; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    spelling.bytes[at / 8] |= static_cast<std::uint64_t>(byte) << (at % 8 * 8);
    mixed = (mixed ^ byte) * 0x100000001B3u;
  }
  hash = static_cast<std::size_t>(mixed ^ (mixed >> 32));
  return spelling;
}

// Runs a short typed token through its slot; false when it must take the full path,
// with token then holding its text. at_bound is as for run_fast.
bool run_typed(Context& context, const char* text, std::size_t length, std::string& token,
               bool at_bound) {
  std::size_t hash = 0;
  const Spelling spelling = spelling_of(text, length, hash);
  TypedSlot& slot = typed_slots[hash & (typed_slot_count - 1)];
  if (!(slot.spelling == spelling) || !still_valid(slot.resolution, context, stamp_of(context))) {
    token.assign(text, length);
    slot.spelling = Spelling();  // Matches nothing should resolving fail part way.
    resolve(context, token, slot.resolution);
    slot.spelling = spelling;
  }
  if (slot.resolution.kind == Kind::unresolved) {
    token.assign(text, length);
    return false;
  }
  if (run_fast(context, slot.resolution, at_bound) != Ran::slow) return true;
  poll();
  run_resolved(context, slot.resolution);
  return true;
}

// Tokens from this size on are worth a check that spares two copies of them.
constexpr std::size_t huge_token = std::size_t{1} << 20;

// Whether eval would find token to be no alias, word, sigil form or number.
[[gnu::noinline]] bool is_unknown_word(const Context& context, const std::string& token) {
  if (!context.terminator.empty() || context.aliases.contains(token) ||
      context.words.contains(token)) {
    return false;
  }
  if (!token.empty() && context.sigils.contains(token.front())) return false;
  double value = 0;
  return read_literal(token.c_str(), value) == LiteralResult::not_a_number;
}

[[gnu::noinline]] bool only_space_after(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at == text.size();
}

}  // namespace

void retire_resolutions() noexcept { ++resolution_epoch; }

void Context::interpret(const std::string& source) {
  // A private copy: the text's source (the input buffer, say) may change while it runs.
  interpret(std::string(source));
}

void Context::interpret(std::string&& source) {
  ++entries_may_have_changed;
  // Taken over, not copied: a caller that hands its text over has no use for it.
  std::string copy = std::move(source);
  std::string token;
  const char* const line = copy.data();
  const std::size_t length = copy.size();
  // Every token runs from this frame with the nesting as it is now.
  const bool at_bound = TOLVA_RESOLUTION_CACHE && nesting_bound_reached();
  const std::string_view view(line, length);
  std::size_t at = 0;
  TokenSpan span;
  while (next_token(view, at, span)) {
    const std::size_t start = span.offset;
    const std::size_t size = span.size;
    if (ends_text(view.substr(start, size))) return;
    if (TOLVA_RESOLUTION_CACHE && terminator.empty() && size <= max_typed_token) {
      if (run_typed(*this, line + start, size, token, at_bound)) continue;
    } else if (only_space_after(view, at)) {
      // The last token: the text's buffer becomes the token, so that a huge one is
      // not held twice.
      copy.resize(start + size);
      copy.erase(0, start);
      token = std::move(copy);
      if (token.size() >= huge_token && is_unknown_word(*this, token)) {
        // As eval would, but the message is made in the token's own buffer: eval
        // would hold a huge token three times (token, message, the error's copy).
        ++entries_may_have_changed;
        poll();
        throw_unknown_word(std::move(token));
      }
      eval(token, true);
      return;
    } else {
      token.assign(line + start, size);
    }
    eval(token, true);
  }
}

namespace {

// The built-in forms whose gathering a stored list can do in one step: their tokens
// are known in advance when the closing token stands later in the same list.
struct FormWords {
  PlainWord opener;
  const char* closing;
  PlainWord closer;
};
constexpr FormWords form_words[] = {{word_open_block, "]", word_close_block},
                                    {word_open_brace, "}", word_close_brace},
                                    {word_open_text, ")", word_close_text}};

// Turns a word resolution of a built-in opening word into a form resolution when its
// closing token follows within the list and the closing word is the built-in one.
[[gnu::noinline]] void resolve_form(const Context& context, const TokenList& list,
                                    std::size_t index, Resolution& resolution) {
  for (const auto& form : form_words) {
    if (resolution.function != form.opener) continue;
    std::size_t end = index + 1;
    while (end < list.size() && list[end] != form.closing) ++end;
    const auto closer = context.words.find(form.closing);
    if (end == list.size() || closer == context.words.end() ||
        !holds(closer->second, form.closer)) {
      return;
    }
    std::vector<std::string> tokens(list.begin() + index + 1, list.begin() + end);
    if (form.closer == word_close_text) {
      resolution.joined = join_tokens(tokens.begin(), tokens.end());
    } else {
      resolution.gathered = TokenList(std::move(tokens));
    }
    resolution.kind = Kind::form;
    resolution.closer = &*closer;
    std::memcpy(resolution.closer_bytes, &closer->second, sizeof(WordHandler));
    resolution.form_end = end;
    return;
  }
}

// Whether tokens holds exactly the tokens from first to last; inline, since they are
// mostly a few bytes long.
bool same_tokens(const std::vector<std::string>& tokens, const std::string* first,
                 const std::string* last) {
  if (tokens.size() != static_cast<std::size_t>(last - first)) return false;
  for (const std::string& token : tokens) {
    const std::size_t size = token.size();
    if (size != first->size()) return false;
    const char* a = token.data();
    const char* b = first->data();
    for (std::size_t at = 0; at < size; ++at) {
      if (a[at] != b[at]) return false;
    }
    ++first;
  }
  return true;
}

// True while both entries of a form resolution still hold the built-ins it was made
// from, as holds_resolved_builtin tells for one.
bool holds_resolved_form(const Resolution& resolution) {
  if (resolution.checked == entries_may_have_changed) return true;
  if (!holds_bytes(resolution.entry, resolution.handler_bytes) ||
      !holds_bytes(resolution.closer, resolution.closer_bytes)) {
    return false;
  }
  resolution.checked = entries_may_have_changed;
  return true;
}

// Runs a form resolution as opening word, gathering and closing word would, and
// returns the index of its closing token; or returns index itself when either word
// has been redefined since, having then run the opening word as an ordinary word.
[[gnu::noinline]] std::size_t run_form(Context& context, const TokenList& list, std::size_t index,
                                       const Resolution& resolution) {
  if (!holds_resolved_form(resolution)) {
    poll();
    const NestingGuard guard;
    static_cast<const WordEntry*>(resolution.entry)->second(context);
    return index;
  }
  // One poll for each token it stands for, as when each is evaluated in turn.
  poll_many(resolution.form_end - index + 1);
  check_nesting();  // Both words would run as handlers, under the bound.
  // The same tokens are often gathered again (a block in a recursive word): comparing
  // costs less than copying.
  const std::string* const first = list.begin() + index + 1;
  const std::string* const last = list.begin() + resolution.form_end;
  auto& collected = context.collected;
  if (!same_tokens(collected, first, last)) collected.assign(first, last);
  if (resolution.function == word_open_text) {
    context.text = resolution.joined;
  } else {
    context.block = resolution.gathered;
  }
  return resolution.form_end;
}

}  // namespace

namespace {

// run_fast for a token's first run, out of line so that run_token_slowly's frame, which
// nested evaluation passes through, stays small.
[[gnu::noinline]] Ran run_fast_first(Context& context, const Resolution& resolution) {
  return run_fast(context, resolution, nesting_bound_reached());
}

// Everything run_tokens does away from its fast cases: a token while a form is open, a
// token to resolve, and every kind that may run arbitrary code. Returns the index of
// the last token it took. Nested evaluation recurses through here, so what it calls
// for a token's first run (resolve, resolve_form, run_form, run_fast_first) stays out
// of its frame.
[[gnu::noinline]] std::size_t run_token_slowly(Context& context, const TokenList& list,
                                               std::size_t index, std::uint64_t stamp) {
  const std::string& token = list[index];
  Resolution& resolution = list.resolutions()[index];
  // An open form gathers tokens, and its closing token runs its word: full path.
  if (!context.terminator.empty()) {
    context.eval(token, true);
    return index;
  }
  if (!still_valid(resolution, context, stamp)) {
    resolve(context, token, resolution);
    if (resolution.kind == Kind::builtin) resolve_form(context, list, index, resolution);
  }
  switch (resolution.kind) {
    case Kind::unresolved:
      context.eval(token, true);
      return index;
    case Kind::form:
      return run_form(context, list, index, resolution);
    case Kind::alias:
    case Kind::word:
    case Kind::sigil:
      poll();
      run_resolved(context, resolution);
      return index;
    default:
      run_fast_first(context, resolution);
      return index;
  }
}

// The loop of run_tokens, also run pass after pass by the loop words in their own
// frame. Only a handler can add to the dictionaries, so stamp is taken again after
// each one that may have, rather than for every token, and carried from one run to the
// next; likewise only those can open a form. Nothing run here nests evaluation, and
// the frame stays where it is, so the nesting bound gives them all the one answer
// at_bound.
[[gnu::always_inline]] inline void run_list(Context& context, const TokenList& list,
                                            const Resolution* resolutions, std::size_t count,
                                            std::uint64_t& stamp, bool at_bound) {
  bool closed = context.terminator.empty();
  for (std::size_t index = 0; index < count; ++index) {
    const Resolution& resolution = resolutions[index];
    if (closed && still_valid(resolution, context, stamp)) [[likely]] {
      const Ran ran = run_fast(context, resolution, at_bound);
      if (ran == Ran::pure) continue;
      if (ran == Ran::any) {
        stamp = stamp_of(context);
        closed = context.terminator.empty();
        continue;
      }
    }
    index = run_token_slowly(context, list, index, stamp);
    stamp = stamp_of(context);
    closed = context.terminator.empty();
  }
}

}  // namespace

void run_tokens(Context& context, const TokenList& list) {
  ++entries_may_have_changed;
  if (!TOLVA_RESOLUTION_CACHE) {
    for (const auto& token : list) context.eval(token, true);
    return;
  }
  std::uint64_t stamp = stamp_of(context);
  run_list(context, list, list.resolutions(), list.size(), stamp, nesting_bound_reached());
}

void run_repeat(Context& context, const TokenList& body, const TokenList& condition, double stop) {
  ++entries_may_have_changed;
  if (!TOLVA_RESOLUTION_CACHE) {
    for (;;) {
      poll();
      run_tokens(context, body);
      run_tokens(context, condition);
      if (context.pop() == stop) return;
    }
  }
  const Resolution* const body_resolutions = body.resolutions();
  const Resolution* const condition_resolutions = condition.resolutions();
  const std::size_t body_size = body.size();
  const std::size_t condition_size = condition.size();
  std::uint64_t stamp = stamp_of(context);
  const bool at_bound = nesting_bound_reached();
  for (;;) {
    poll();
    run_list(context, body, body_resolutions, body_size, stamp, at_bound);
    run_list(context, condition, condition_resolutions, condition_size, stamp, at_bound);
    if (context.pop() == stop) return;
  }
}

void run_times(Context& context, const TokenList& body, std::int32_t count) {
  ++entries_may_have_changed;
  const Resolution* const resolutions = TOLVA_RESOLUTION_CACHE ? body.resolutions() : nullptr;
  const std::size_t size = body.size();
  std::uint64_t stamp = stamp_of(context);
  const bool at_bound = nesting_bound_reached();
  double* counter = nullptr;  // Variables are never erased, so its node stays.
  for (std::int32_t pass = 0; pass < count; ++pass) {
    poll();
    if (counter == nullptr) counter = &context.variables["i"];
    *counter = static_cast<double>(pass);
    if (TOLVA_RESOLUTION_CACHE) {
      run_list(context, body, resolutions, size, stamp, at_bound);
    } else {
      run_tokens(context, body);
    }
  }
}

}  // namespace forth
