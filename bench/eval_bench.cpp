// Micro-benchmarks of the evaluation paths: one token of each kind through
// Context::eval, and short texts through Context::interpret. Output words write to a
// discarding buffer put in place of std::cout's, so that terminal speed plays no part.
#include <benchmark/benchmark.h>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "builtins.hpp"
#include "context.hpp"
#include "host.hpp"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Swaps std::cout's buffer for a discarding one while it lives. Restored before the
// benchmark returns, since the reporter writes to std::cout.
class DiscardOutput {
 public:
  DiscardOutput() : saved(std::cout.rdbuf(&null_buffer)) {}
  ~DiscardOutput() { std::cout.rdbuf(saved); }
  DiscardOutput(const DiscardOutput&) = delete;
  DiscardOutput& operator=(const DiscardOutput&) = delete;

 private:
  NullBuffer null_buffer;
  std::streambuf* saved;
};

// A Context as the program sets it up: built-in and host vocabulary.
struct Loaded {
  forth::Context context;
  Loaded() {
    forth::load_builtins(context);
    install_host_words(context);
  }
};

// One token through eval; the stack is reset after each so that it never grows.
void eval_token(benchmark::State& state, const std::string& setup, const std::string& token,
                std::optional<double> push_before) {
  Loaded loaded;
  forth::Context& context = loaded.context;
  const DiscardOutput discard;
  context.interpret(setup);
  for (auto _ : state) {
    if (push_before) context.push(*push_before);
    context.eval(token, true);
    context.stack.clear();
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr std::nullopt_t nothing = std::nullopt;

void BM_NumberLiteral(benchmark::State& state) { eval_token(state, "", "42", nothing); }
BENCHMARK(BM_NumberLiteral);

void BM_NumberLiteralFraction(benchmark::State& state) { eval_token(state, "", "3.25", nothing); }
BENCHMARK(BM_NumberLiteralFraction);

void BM_NumberLiteralExponent(benchmark::State& state) { eval_token(state, "", "1e10", nothing); }
BENCHMARK(BM_NumberLiteralExponent);

// A built-in word found in the dictionary.
void BM_WordHit(benchmark::State& state) { eval_token(state, "", "dup", 1); }
BENCHMARK(BM_WordHit);

// An alias: looked up, then its text evaluated as a token of its own.
void BM_Alias(benchmark::State& state) { eval_token(state, "", "true", nothing); }
BENCHMARK(BM_Alias);

void BM_UserAlias(benchmark::State& state) { eval_token(state, "( dup ) @twin", "twin", 1); }
BENCHMARK(BM_UserAlias);

void BM_SigilFetch(benchmark::State& state) { eval_token(state, "7 =x", "$x", nothing); }
BENCHMARK(BM_SigilFetch);

void BM_SigilStore(benchmark::State& state) { eval_token(state, "", "=x", 7); }
BENCHMARK(BM_SigilStore);

void BM_SigilAddTo(benchmark::State& state) { eval_token(state, "0 =x", "+x", 1); }
BENCHMARK(BM_SigilAddTo);

// Every other dictionary is searched before the number is read.
void BM_UnknownWord(benchmark::State& state) {
  Loaded loaded;
  const std::string token = "nosuchword";
  for (auto _ : state) {
    try {
      loaded.context.eval(token, true);
    } catch (const std::domain_error&) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnknownWord);

void BM_UserWordEmpty(benchmark::State& state) { eval_token(state, ":nop ;", "nop", nothing); }
BENCHMARK(BM_UserWordEmpty);

void BM_UserWordSquare(benchmark::State& state) { eval_token(state, ":sq dup * ;", "sq", 3); }
BENCHMARK(BM_UserWordSquare);

void BM_PrintTop(benchmark::State& state) { eval_token(state, "", ".", 12345); }
BENCHMARK(BM_PrintTop);

void BM_PrintTopFraction(benchmark::State& state) { eval_token(state, "", ".", 3.14159265); }
BENCHMARK(BM_PrintTopFraction);

// "cr" flushes std::cout each time.
void BM_NewLine(benchmark::State& state) { eval_token(state, "", "cr", nothing); }
BENCHMARK(BM_NewLine);

// Texts through interpret: splitting included. Items are the tokens evaluated.
void interpret_text(benchmark::State& state, const std::string& setup, const std::string& text,
                    long long evals_per_run) {
  Loaded loaded;
  forth::Context& context = loaded.context;
  const DiscardOutput discard;
  context.interpret(setup);
  for (auto _ : state) {
    context.interpret(text);
    context.stack.clear();
  }
  state.SetItemsProcessed(state.iterations() * evals_per_run);
}

void BM_InterpretLine(benchmark::State& state) {
  interpret_text(state, "0 =n", "1 2 + 3 * drop 1 +n", 8);
}
BENCHMARK(BM_InterpretLine);

// Forming the block and the loop; 2 tokens per pass.
void BM_TimesLoop(benchmark::State& state) {
  const auto passes = state.range(0);
  interpret_text(state, "0 =n", "[ 1 +n ] " + std::to_string(passes) + " times", 6 + 2 * passes);
}
BENCHMARK(BM_TimesLoop)->Arg(1)->Arg(100)->Arg(10000);

// 5 tokens per pass: "1 +n" in the body, "$n N <" in the condition.
void BM_WhileRepeat(benchmark::State& state) {
  interpret_text(state, "", "0 =n { 1 +n } while { $n 1000 < } repeat", 13 + 5 * 1000);
}
BENCHMARK(BM_WhileRepeat);

// The call "n fib" evaluates 33 * fib(n + 1) - 20 tokens besides its own; fib(21) = 10946.
void BM_Fib(benchmark::State& state) {
  interpret_text(state, ":fib dup 1 > [ 1- dup fib swap 1- fib + ] iftrue ;", "20 fib drop",
                 33 * 10946 - 20 + 3);
}
BENCHMARK(BM_Fib);

void BM_PrintLoop(benchmark::State& state) {
  interpret_text(state, "", "[ $i . ] 1000 times", 6 + 2 * 1000);
}
BENCHMARK(BM_PrintLoop);

// Redefining a word and an alias: the dictionaries' entries are replaced each time.
void BM_Redefine(benchmark::State& state) { interpret_text(state, "", ":w 1 ; ( w ) @a", 7); }
BENCHMARK(BM_Redefine);

}  // namespace
