// Context::eval and Context::interpret: the rules of evaluation, one token at a time.
#include <cstdint>
#include <fstream>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "context.hpp"
#include "engine.hpp"
#include "hosting.hpp"
#include "nesting.hpp"
#include "numbers.hpp"
#include "tokens.hpp"
#include "words.hpp"

namespace forth {
namespace {

// What the generation needs to know of a word's handler, by the registration table; a
// user word runs its tokens through the evaluator's entries.
Role role_of(Engine& engine, const WordHandler& handler) {
  // Built-ins first: asking a handler for the type it does not hold costs more.
  if (const auto* function = handler.target<PlainWord>()) return role_in(engine, *function);
  if (handler.target<UserWord>() != nullptr) return Role::runs_tokens;
  return Role::any;
}

void run_sigil_handler(Context& context, const SigilHandler& handler, const std::string& rest) {
  const auto* function = handler.target<PlainSigil>();
  const Role role = function != nullptr ? role_in(engine_of(context), *function) : Role::any;
  const NestingGuard guard;
  handler(context, rest);
  if (role == Role::any) advance_generation(engine_of(context));
}

}  // namespace

void run_word_handler(Context& context, const WordHandler& handler) {
  Engine& engine = engine_of(context);
  const Role role = role_of(engine, handler);
  const NestingGuard guard;
  if (role == Role::runs_tokens) {
    const EngineCall call(engine);
    handler(context);  // Throws std::bad_function_call for an empty entry.
    return;
  }
  handler(context);
  if (role == Role::any) advance_generation(engine);
}

void evaluate(Context& context, const std::string& token, bool expand_aliases) {
  poll(engine_of(context).polls);
  // Any rule below may run code that replaces a word or writes block or collected.
  before_any_code(engine_of(context));

  // Once a handler has started, token is not touched again: it may refer into the
  // dictionary entry or token list that the handler replaces.
  if (!context.terminator.empty()) {
    if (token != context.terminator) {
      context.collected.push_back(token);
      return;
    }
    const auto closing = context.words.find(token);
    if (closing == context.words.end()) throw std::domain_error("unknown word - " + token);
    run_word_handler(context, closing->second);
    // Cleared only after the closing word returns; on an error the form stays open.
    context.terminator.clear();
    return;
  }

  if (expand_aliases) {
    const auto alias = context.aliases.find(token);
    if (alias != context.aliases.end()) {
      const NestingGuard guard;
      evaluate(context, alias->second, false);
      return;
    }
  }

  const auto word = context.words.find(token);
  if (word != context.words.end()) {
    run_word_handler(context, word->second);
    return;
  }

  if (!token.empty()) {
    const auto sigil = context.sigils.find(token.front());
    if (sigil != context.sigils.end()) {
      const std::string rest = token.substr(1);
      run_sigil_handler(context, sigil->second, rest);
      return;
    }
  }

  double value = 0;
  switch (read_literal(token.c_str(), value)) {
    case LiteralResult::number:
      context.push(value);
      return;
    case LiteralResult::out_of_range:
      throw std::out_of_range("stod");
    case LiteralResult::not_a_number:
      break;
  }
  throw std::domain_error("unknown word - " + token);
}

namespace {

// Tokens from this size on are worth a check that spares two copies of them.
constexpr std::size_t huge_token = std::size_t{1} << 20;

// Whether evaluate would find token to be no alias, word, sigil form or number.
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

// The last token of a text, when huge: the text's buffer becomes the token, and an
// unknown word's message is made in that buffer, so that the token is not held three
// times (text, token, message).
[[gnu::noinline]] void evaluate_last_huge_token(Context& context, std::string&& text,
                                                TokenSpan span) {
  text.resize(span.offset + span.size);
  text.erase(0, span.offset);
  std::string token = std::move(text);
  if (!is_unknown_word(context, token)) {
    evaluate(context, token, true);
    return;
  }
  poll(engine_of(context).polls);
  throw_unknown_word(std::move(token));
}

// Interprets text, which nothing the tokens run can reach: the caller's own. A huge last
// token may take it over. span is the token being evaluated, for the caller's trace.
[[gnu::always_inline]] inline void interpret_tokens(Context& context, std::string& copy,
                                                    TokenSpan& span) {
  const std::string_view text(copy);
  Engine& engine = engine_of(context);
  TypedSlot* const slots = typed_slots_of(engine);
  // Every token runs from this frame with the nesting as it is now.
  const bool at_bound = slots != nullptr && nesting_bound_reached();
  std::string token;
  std::size_t at = 0;
  while (next_token(text, at, span)) {
    const std::string_view spelling = text.substr(span.offset, span.size);
    if (ends_text(spelling)) return;
    if (slots != nullptr && run_typed(context, engine, slots, spelling, at_bound)) continue;
    if (span.size >= huge_token && only_space_after(text, at)) {
      evaluate_last_huge_token(context, std::move(copy), span);
      return;
    }
    token.assign(spelling);
    evaluate(context, token, true);
  }
}

// interpret_tokens, noting on an error's way out the token that was running; line and
// source say where the text is from (0 and nothing for a text handed over whole).
void interpret_private(Context& context, std::string& copy, std::size_t line = 0,
                       std::string_view source = {}) {
  TokenSpan span;
  const std::size_t size = copy.size();
  try {
    interpret_tokens(context, copy, span);
  } catch (...) {
    // A huge last token has taken the text over, and left it shorter.
    const std::string_view text = copy.size() == size ? std::string_view(copy) : std::string_view();
    trace_place(engine_of(context), text, span, line, source);
    throw;
  }
}

}  // namespace

void interpret_text(Context& context, std::string&& source) {
  // A private text, taken over from the caller: its source (the input buffer, say) may
  // change while it runs.
  std::string copy = std::move(source);
  interpret_private(context, copy);
}

void Context::eval(const std::string& token, bool expand_aliases) {
  enter_from_outside(*engine);
  evaluate(*this, token, expand_aliases);
}

void Context::interpret(const std::string& source) {
  enter_from_outside(*engine);
  interpret_text(*this, std::string(source));
}

void Context::interpret(std::string&& source) {
  enter_from_outside(*engine);
  interpret_text(*this, std::move(source));
}

void interpret_lines(Context& context, std::istream& in, std::string_view source) {
  Engine& engine = engine_of(context);
  enter_from_outside(engine);
  // Reading a file or a string runs none of the caller's code; reading any other stream
  // may, so each of its lines counts as a new entry.
  const std::streambuf* const buffer = in.rdbuf();
  const bool plain_stream = buffer != nullptr && (typeid(*buffer) == typeid(std::filebuf) ||
                                                  typeid(*buffer) == typeid(std::stringbuf));
  // One line buffer for the whole stream: the tokens cannot reach it, and reading into
  // it again costs no allocation.
  std::string line;
  std::size_t number = 0;
  while (read_line(in, line)) {
    if (!plain_stream) enter_from_outside(engine);
    interpret_private(context, line, ++number, source);
  }
}

}  // namespace forth
