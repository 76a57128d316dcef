// The interpreter state, its token lists and the callable types of its dictionaries.
#pragma once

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

struct Resolution;

// An ordered list of tokens that never changes once made. Copies share one storage, so
// the private copy that every running word, block and loop takes costs a handle copy;
// since nothing can edit a list in place, sharing looks exactly like copying.
class TokenList {
 public:
  TokenList() = default;
  explicit TokenList(std::vector<std::string> tokens);
  TokenList(std::initializer_list<std::string> tokens);
  TokenList(const TokenList& other) noexcept : items(other.items) {
    if (items != nullptr) ++items->references;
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
    if (items != nullptr && --items->references == 0) destroy(items);
  }
  void swap(TokenList& other) noexcept { std::swap(items, other.items); }

  const std::string* begin() const { return items ? items->tokens.data() : nullptr; }
  const std::string* end() const {
    return items ? items->tokens.data() + items->tokens.size() : nullptr;
  }
  std::size_t size() const { return items ? items->tokens.size() : 0; }
  bool empty() const { return size() == 0; }
  const std::string& operator[](std::size_t index) const { return items->tokens[index]; }

  // One resolution per token, shared by every copy of the list.
  Resolution* resolutions() const {
    return items && items->resolutions ? items->resolutions.get() : make_resolutions();
  }

 private:
  // Counted without atomic operations: there is one thread, and a list is copied for
  // every call of a word, block or loop.
  struct Storage {
    std::vector<std::string> tokens;
    std::unique_ptr<Resolution[]> resolutions;  // Made on the first run.
    std::size_t references = 1;
  };
  Resolution* make_resolutions() const;
  static void destroy(Storage* storage) noexcept;

  Storage* items = nullptr;
};

// What a token of a stored list resolved to when it last ran, so that running the
// list again skips the dictionary lookups and the number conversion. It stays valid
// only while the dictionaries it was resolved against cannot have changed the answer
// (see run_tokens); it never changes what a token does.
struct Resolution {
  enum class Kind : unsigned char {
    unresolved,
    alias,
    word,
    builtin,  // A word whose entry holds a built-in function (see run_tokens).
    sigil,
    number,
    fetch,
    store,
    add,
    subtract,
    form,  // An opening word whose form closes within the same list.
    // Built-in words that run_tokens applies to the stack itself while the entry
    // still holds them and the stack is deep enough.
    apply_add,
    apply_subtract,
    apply_multiply,
    apply_divide,
    apply_less,
    apply_less_equal,
    apply_greater,
    apply_greater_equal,
    apply_equal,
    apply_not_equal,
    apply_increment,
    apply_decrement,
    apply_dup,
    apply_drop,
    apply_swap,
    apply_over
  };
  // What running a built-in word can do beyond the stack, the variables and output.
  enum class Effect : unsigned char {
    any,    // It may evaluate tokens or change a dictionary.
    opens,  // It may open a form, and does nothing else of the kind.
    none
  };
  Kind kind = Kind::unresolved;
  const Context* context = nullptr;
  std::uint64_t stamp = 0;      // The state of the dictionaries it was resolved against.
  const void* entry = nullptr;  // The dictionary node: entries are never erased.
  double number = 0;
  // For a built-in word: its function, its effect, and the bytes of the handler that
  // held it when resolved.
  void (*function)(Context&) = nullptr;
  Effect effect = Effect::any;
  alignas(WordHandler) unsigned char handler_bytes[sizeof(WordHandler)] = {};
  mutable std::uint64_t checked = 0;  // When the entry was last seen to hold it.
  std::string rest;                   // A sigil's operand.
  // For a form: the closing word's node, where the closing token stands in the list,
  // and what the closing word makes of the gathered tokens (a block or a text).
  const void* closer = nullptr;
  alignas(WordHandler) unsigned char closer_bytes[sizeof(WordHandler)] = {};
  std::size_t form_end = 0;
  TokenList gathered;
  std::string joined;
};

// A user-defined word: evaluates its tokens in order, each looked up when it runs.
struct UserWord {
  TokenList tokens;

  void operator()(Context& context) const;
};

// The whole state of the interpreter. The members are public: the words read and
// write them directly. The declaration order is the construction order.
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

  Context() = default;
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
};

// Evaluates each token of list in order. Callers pass their own copy, never a member
// of Context, since the tokens may replace the member while they run.
void run_tokens(Context& context, const TokenList& list);
// The loop of "repeat": runs body, then condition, and pops the top, pass after pass,
// until the popped value equals stop. As for run_tokens, callers pass their own copies.
void run_repeat(Context& context, const TokenList& body, const TokenList& condition, double stop);
// The loop of "times": count passes of body, each after storing its pass number (from
// 0) in the variable "i". As for run_tokens, callers pass their own copy.
void run_times(Context& context, const TokenList& body, std::int32_t count);
// Makes every resolution made so far invalid. A Context calls it when it ends, since
// a later one may take its address.
void retire_resolutions() noexcept;

// Reads one line as std::getline does. Memory running out in the middle of a line is
// thrown on as std::bad_alloc instead of ending the input in silence; the stream is then
// left bad, so that the input is over (the rest of the line may never end). A read
// error ends the input just as its end does.
bool read_line(std::istream& in, std::string& line);

// Tells the nesting bound that evaluation runs on a stack the caller mapped whole, of
// size bytes above lowest, so that room is measured on it rather than on the thread's
// own stack; a null lowest returns to that.
void use_native_stack(const void* lowest, std::size_t size) noexcept;

// Asks the running evaluation to stop: the next poll throws std::runtime_error
// "interrupted". Safe to call from a signal handler.
void request_interrupt() noexcept;
// Withdraws a pending request, so that one made while nothing ran stops nothing later.
void clear_interrupt() noexcept;
// Makes the poll after the next `polls` ones raise the interrupt, so that a caller can
// bound the work of untrusted text; a negative count removes the budget.
void set_poll_budget(long long polls) noexcept;
// Throws std::runtime_error "interrupted" (clearing the request) when one is pending.
// Evaluation polls once per token and every loop once per pass.
void poll_interrupt();

}  // namespace forth
