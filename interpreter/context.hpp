// The interpreter state, its token lists and the callable types of its dictionaries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace forth {

struct Context;

// A word: receives the Context and nothing else.
using WordHandler = std::function<void(Context&)>;
// A sigil: receives the Context and its own copy of the token after the sigil character.
using SigilHandler = std::function<void(Context&, const std::string&)>;

// The evaluator's own types, opaque here.
struct Engine;
struct ListNotes;

class TokenList;

// The evaluator's ways to its state for a Context and for a token list, whose friends
// they are: defined with that state (engine/engine.hpp), which nothing outside the core
// includes. Declared inline here as there, since a friend declaration must agree with
// the definition.
inline Engine& engine_of(Context& context);
inline std::atomic<ListNotes*>* notes_home(const TokenList& list);

// An ordered list of tokens that never changes once made. Copies share one storage, so
// the private copy that every running word, block and loop takes costs a handle copy;
// since nothing can edit a list in place, sharing looks exactly like copying. The count
// of copies is atomic, so a copy may be carried to a Context on another thread while
// no other thread uses the original; the tokens are then only read.
class TokenList {
 public:
  TokenList() = default;
  explicit TokenList(std::vector<std::string> tokens);
  TokenList(std::initializer_list<std::string> tokens);
  TokenList(const TokenList& other) noexcept : items(other.items) {
    if (items != nullptr) items->references.fetch_add(1, std::memory_order_relaxed);
  }
  TokenList(TokenList&& other) noexcept : items(other.items) { other.items = nullptr; }
  TokenList& operator=(const TokenList& other) noexcept {
    TokenList copy(other);
    swap(copy);
    return *this;
  }
  TokenList& operator=(TokenList&& other) noexcept {
    TokenList moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~TokenList() {
    if (items != nullptr && items->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroy(items);
    }
  }
  void swap(TokenList& other) noexcept { std::swap(items, other.items); }

  const std::string* begin() const { return items ? items->tokens.data() : nullptr; }
  const std::string* end() const {
    return items ? items->tokens.data() + items->tokens.size() : nullptr;
  }
  std::size_t size() const { return items ? items->tokens.size() : 0; }
  bool empty() const { return size() == 0; }
  const std::string& operator[](std::size_t index) const { return items->tokens[index]; }

 private:
  struct Storage {
    std::vector<std::string> tokens;
    std::atomic<std::size_t> references{1};
    // The evaluator's own, for the first Context that runs the list: opaque here.
    std::atomic<ListNotes*> notes{nullptr};
  };
  static void destroy(Storage* storage) noexcept;
  friend std::atomic<ListNotes*>* notes_home(const TokenList& list);

  Storage* items = nullptr;
};

// A user-defined word: evaluates its tokens in order, each looked up when it runs.
struct UserWord {
  TokenList tokens;

  void operator()(Context& context) const;
};

// The whole state of the interpreter. Its eleven members are public: the words read and
// write them directly, and so may C++ code between and during evaluations; the next
// token evaluated sees every such change. Code that the words' streams run (a stream
// buffer of the caller's on std::cout, std::cin, std::cerr or input) is not such code:
// it runs in the middle of a word and must not touch the Context, as an element's copy
// must not edit the container copying it. The declaration order is the construction
// order. A Context is used by one thread at a time, as a standard container is;
// Contexts on different threads share nothing. What may go from one Context to another, on
// another thread too, is a copy of a UserWord, a TokenList or a handler holding one,
// made while no other thread uses the original.
struct Context {
  std::vector<double> stack;
  std::unordered_map<std::string, WordHandler> words;
  std::unordered_map<std::string, std::string> aliases;
  std::unordered_map<char, SigilHandler> sigils;
  std::unordered_map<std::string, double> variables;
  std::string terminator;              // Closing token of the open form; empty when none is.
  std::vector<std::string> collected;  // Tokens gathered by the open (or the last) form.
  TokenList block;
  TokenList loop_body;
  std::string text;
  std::stringstream input;

  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void push(double value) { stack.push_back(value); }
  // Throws std::out_of_range "stack underflow" on an empty stack, which stays empty.
  double pop() {
    if (stack.empty()) throw_stack_underflow();
    const double top = stack.back();
    stack.pop_back();
    return top;
  }
  [[noreturn]] static void throw_stack_underflow();

  // Evaluates one token by the rules: open form, alias, word, sigil, number.
  // Throws std::domain_error "unknown word - TOKEN", std::out_of_range "stod" for a
  // number out of range, std::runtime_error "nesting too deep" past the nesting bound
  // or "interrupted" on request, and whatever the handler it runs throws.
  void eval(const std::string& token, bool expand_aliases);
  // Splits source on whitespace and evaluates each token; a lone "\" ends it.
  void interpret(const std::string& source);
  // As above, on a text handed over to the call, which then needs no copy of it.
  void interpret(std::string&& source);

 private:
  // One member beyond the interpreter's eleven, which no program can reach: the
  // evaluator's own state for this Context (what tokens resolved to, the poll
  // countdown), owned by the Context. Only engine_of, the evaluator's, reads it.
  Engine* const engine;
  friend Engine& engine_of(Context& context);
};

}  // namespace forth
