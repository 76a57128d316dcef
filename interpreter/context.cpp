// The data stack, token lists and the call of a user-defined word.
#include "context.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine.hpp"
#include "hosting.hpp"
#include "notes.hpp"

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
  free_notes(storage->notes);
  delete storage;
}

Context::Context()
    : engine(new Engine(next_engine_number.fetch_add(1, std::memory_order_relaxed))) {}

Context::~Context() { delete engine; }

void Context::throw_stack_underflow() { throw std::out_of_range("stack underflow"); }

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
    in.exceptions(saved);
    in.clear();
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    line.clear();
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
