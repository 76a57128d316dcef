// The data stack, token lists and the call of a user-defined word.
#include "context.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine.hpp"
#include "hosting.hpp"
#include "notes.hpp"
#include "words.hpp"

namespace forth {
namespace {

// The one counter of the process: hands each Context a number no other ever gets.
std::atomic<std::uint64_t> next_engine_number{1};

}  // namespace

TokenList::TokenList(std::vector<std::string> tokens) : items(new Storage{std::move(tokens)}) {}

TokenList::TokenList(std::initializer_list<std::string> tokens)
    : TokenList(std::vector<std::string>(tokens)) {}

// Out of line, so that the frames of the many callers that drop a list stay small.
[[gnu::noinline]] void TokenList::destroy(Storage* storage) noexcept {
  free_notes(storage->notes.load(std::memory_order_acquire));
  delete storage;
}

Context::Context()
    : engine(new Engine(next_engine_number.fetch_add(1, std::memory_order_relaxed), *this)) {}

Context::~Context() { delete engine; }

void Context::throw_stack_underflow() { throw std::out_of_range("stack underflow"); }

namespace {
constexpr std::string_view unknown_word_prefix = "unknown word - ";
}  // namespace

void throw_unknown_word(std::string&& name) {
  // A message is read as a C string: nothing can see past a NUL byte in it.
  name.resize(std::min(name.size(), name.find('\0')));
  name.insert(0, unknown_word_prefix);
  throw std::domain_error(name);
}

bool read_line(std::istream& in, std::string& line) {
  if (in.bad()) return false;
  const std::ios::iostate saved = in.exceptions();
  // With badbit in the mask, getline rethrows what went wrong instead of only
  // setting badbit.
  in.exceptions(std::ios::badbit);
  try {
    const bool read = static_cast<bool>(std::getline(in, line));
    in.exceptions(saved);
    return read;
  } catch (const std::ios::failure&) {
    in.exceptions(saved);
    return false;
  } catch (...) {
    // The rest of a line that did not fit may never end (/dev/zero), so it is not
    // skipped: the input is over, and what was read of it is given back.
    in.exceptions(saved);
    std::string().swap(line);
    in.setstate(std::ios::badbit);
    throw;
  }
}

void UserWord::operator()(Context& context) const {
  // A copy: the body may redefine this very word, which destroys *this while the
  // call goes on. Nothing below may touch a member.
  const TokenList body = tokens;
  run_tokens(context, body);
}

}  // namespace forth
