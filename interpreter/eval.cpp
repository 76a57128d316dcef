// Context::eval, Context::interpret, the nesting bound and the interruption poll.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "context.hpp"
#include "numbers.hpp"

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

const char* current_frame() { return static_cast<const char*>(__builtin_frame_address(0)); }

const char* find_stack_floor() {
  const auto here = reinterpret_cast<std::uintptr_t>(current_frame());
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
  const std::size_t room = here - floor;
  return reinterpret_cast<const char*>(floor + std::min(stack_margin, room / 4));
}

class NestingGuard {
 public:
  NestingGuard() {
    if (stack_floor == nullptr) stack_floor = find_stack_floor();
    if (nesting >= max_nesting || current_frame() < stack_floor) {
      throw std::runtime_error("nesting too deep");
    }
    ++nesting;
  }
  ~NestingGuard() { --nesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

volatile std::sig_atomic_t interrupt_pending = 0;
long long poll_budget = -1;

[[noreturn]] void throw_interrupted() {
  interrupt_pending = 0;
  poll_budget = -1;
  throw std::runtime_error("interrupted");
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void request_interrupt() noexcept { interrupt_pending = 1; }

void set_poll_budget(long long polls) noexcept { poll_budget = polls; }

void poll_interrupt() {
  if (interrupt_pending != 0) [[unlikely]]
    throw_interrupted();
  if (poll_budget >= 0 && poll_budget-- == 0) [[unlikely]]
    throw_interrupted();
}

void Context::eval(const std::string& token, bool expand_aliases) {
  poll_interrupt();
  const NestingGuard guard;

  // Once a handler has started, token is not touched again: it may refer into the
  // dictionary entry or token list that the handler replaces.
  if (!terminator.empty()) {
    if (token != terminator) {
      collected.push_back(token);
      return;
    }
    const auto closing = words.find(token);
    if (closing == words.end()) throw std::domain_error("unknown word - " + token);
    closing->second(*this);  // Throws std::bad_function_call for an empty entry.
    // Cleared only after the closing word returns; on an error the form stays open.
    terminator.clear();
    return;
  }

  if (expand_aliases) {
    const auto alias = aliases.find(token);
    if (alias != aliases.end()) {
      eval(alias->second, false);
      return;
    }
  }

  const auto word = words.find(token);
  if (word != words.end()) {
    word->second(*this);
    return;
  }

  if (!token.empty()) {
    const auto sigil = sigils.find(token.front());
    if (sigil != sigils.end()) {
      const std::string rest = token.substr(1);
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

void Context::interpret(const std::string& source) {
  // A private copy: the text's source (the input buffer, say) may change while it runs.
  const std::string copy = source;
  std::string token;
  const std::size_t length = copy.size();
  std::size_t at = 0;
  for (;;) {
    while (at < length && is_space(copy[at])) ++at;
    if (at == length) return;
    const std::size_t start = at;
    while (at < length && !is_space(copy[at])) ++at;
    token.assign(copy, start, at - start);
    if (token == "\\") return;
    eval(token, true);
  }
}

}  // namespace forth
