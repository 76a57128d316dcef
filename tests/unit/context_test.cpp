// The data stack, token lists and user-defined words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

#include "test_support.hpp"

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(Stack, PopsInReverseOrderThenUnderflowsLeavingItEmpty) {
  forth::Context context;
  context.interpret("1 2 3");
  EXPECT_EQ(context.pop(), 3);
  EXPECT_EQ(context.pop(), 2);
  EXPECT_EQ(context.pop(), 1);
  EXPECT_THAT([&] { context.pop(); }, ThrowsMessage<std::out_of_range>(StrEq("stack underflow")));
  EXPECT_TRUE(context.stack.empty());
}

TEST(Stack, KeepsSpecialValuesBitForBit) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           -0.0,
                           std::numeric_limits<double>::denorm_min()};
  forth::Context context;
  for (const double value : values) {
    context.push(value);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(context.pop()), std::bit_cast<std::uint64_t>(value));
  }
}

TEST(TokenList, CopiesShareStorageAndKeepTheirTokens) {
  const forth::TokenList original{"1", "dup"};
  const forth::TokenList copy = original;
  EXPECT_EQ(copy.begin(), original.begin());  // A handle copy, not a copy of each string.
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[1], "dup");
  EXPECT_TRUE(forth::TokenList().empty());
}

TEST(UserWord, QueryTellsUserWordsFromNativeOnes) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":sq dup * ; [ 1 ] /one");
  for (const char* name : {"sq", "one"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(context.words.at(name).target<forth::UserWord>(), nullptr);
  }
  for (const char* name : {"dup", "bye", "included"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(context.words.at(name).target<forth::UserWord>(), nullptr);
  }
  const auto* sq = context.words.at("sq").target<forth::UserWord>();
  ASSERT_EQ(sq->tokens.size(), 2u);
  EXPECT_EQ(sq->tokens[0], "dup");
  EXPECT_EQ(sq->tokens[1], "*");
}

TEST(UserWord, RedefiningItselfWhileRunningFinishesTheOldBody) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.words["self"] = forth::UserWord{forth::TokenList{"[", "9", "]", "/self", "1", "2"}};
  context.interpret("self");
  EXPECT_EQ(context.stack, (std::vector<double>{1, 2}));
  context.interpret("self");
  EXPECT_EQ(context.stack, (std::vector<double>{1, 2, 9}));
}

TEST(UserWord, BindsLateToWordsDefinedAfterIt) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":quad sq sq ;");
  EXPECT_THAT([&] { context.interpret("2 quad"); },
              ThrowsMessage<std::domain_error>(StrEq("unknown word - sq")));
  context.stack.clear();
  context.interpret(":sq dup * ; 2 quad");
  EXPECT_EQ(context.stack, (std::vector<double>{16}));
}

TEST(UserWord, SelfRecursionFailsCleanlyEveryTime) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.words["r"] = forth::UserWord{forth::TokenList{"1", "+depth_count", "r"}};
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    context.variables["depth_count"] = 0;
    EXPECT_THAT([&] { context.interpret("r"); },
                ThrowsMessage<std::runtime_error>(StrEq("nesting too deep")));
    EXPECT_GT(context.variables["depth_count"], 1000);
    // The Context works as before once the error has unwound.
    EXPECT_EQ(output_of(context, "2 3 + ."), "5 ");
  }
}

namespace {

// A stream buffer that serves a few characters, then fails the way it was told to.
class FailingBuffer : public std::streambuf {
 public:
  FailingBuffer(std::string text, bool fail_for_memory)
      : content(std::move(text)), out_of_memory(fail_for_memory) {
    setg(content.data(), content.data(), content.data() + content.size());
  }

 protected:
  int_type underflow() override {
    if (out_of_memory) throw std::bad_alloc();
    throw std::ios::failure("read error");
  }

 private:
  std::string content;
  bool out_of_memory;
};

}  // namespace

TEST(ReadLine, ReadErrorEndsInputButMemoryExhaustionIsThrown) {
  std::string line;
  FailingBuffer broken("partial", false);
  std::istream failing(&broken);
  EXPECT_FALSE(forth::read_line(failing, line));  // As at the end of input.

  FailingBuffer starved("partial", true);
  std::istream exhausted(&starved);
  EXPECT_THROW(forth::read_line(exhausted, line), std::bad_alloc);
  EXPECT_EQ(exhausted.exceptions(), std::ios::goodbit);  // The stream's own mask is back.

  std::istringstream plain("one\ntwo");
  ASSERT_TRUE(forth::read_line(plain, line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(forth::read_line(plain, line));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(forth::read_line(plain, line));
}

TEST(ReadLine, MemoryRunningOutEndsTheInput) {
  // A line that does not fit is not skipped to its end, which may never come: the
  // stream is left bad, so the next read ends the input at once.
  FailingBuffer starved("partial", true);
  std::istream exhausted(&starved);
  std::string line = "old";
  EXPECT_THROW(forth::read_line(exhausted, line), std::bad_alloc);
  EXPECT_TRUE(exhausted.bad());
  EXPECT_EQ(line, "");
  EXPECT_FALSE(forth::read_line(exhausted, line));

  // "accept" then leaves nothing to read, not even the line it accepted before.
  LoadedContext loaded;
  std::istringstream earlier("1 2 +\n");
  std::streambuf* const saved = std::cin.rdbuf(earlier.rdbuf());
  loaded.context.interpret("accept");
  FailingBuffer endless("0000", true);
  std::cin.rdbuf(&endless);
  EXPECT_THROW(loaded.context.interpret("accept"), std::bad_alloc);
  std::cin.rdbuf(saved);
  std::cin.clear();
  EXPECT_EQ(loaded.context.input.str(), "");
  EXPECT_FALSE(loaded.context.input.good());
  loaded.context.interpret("interpret parse-name number depth");
  EXPECT_EQ(loaded.context.stack, (std::vector<double>{0, 1}));
}

TEST(Report, EachKindGetsItsPrefixInOrder) {
  const struct {
    std::function<void()> work;
    const char* line;
  } cases[] = {
      {[] { throw std::domain_error("unknown word - x"); }, "Domain error: unknown word - x\n"},
      {[] { throw std::bad_function_call(); }, "Bad function call: bad_function_call\n"},
      {[] { throw std::out_of_range("stod"); }, "Out of range: stod\n"},
      {[] { throw std::runtime_error("can't open file"); }, "Runtime error: can't open file\n"},
      {[] { throw std::bad_alloc(); }, "Error: std::bad_alloc\n"},
      {[] { throw std::invalid_argument("odd"); }, "Error: odd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ostringstream captured;
    std::streambuf* const saved = std::cerr.rdbuf(captured.rdbuf());
    const bool completed = run_reporting(c.work);
    std::cerr.rdbuf(saved);
    EXPECT_FALSE(completed);
    EXPECT_EQ(captured.str(), c.line);
  }
  EXPECT_TRUE(run_reporting([] {}));
}

// The stack effects that the registration table states (which the compiled loops and
// the tools read) are what each built-in does: with enough values it leaves the depth
// moved by gives - takes, and with one value fewer than it takes it fails.
TEST(Builtins, EveryStatedStackEffectIsWhatTheWordDoes) {
  LoadedContext probe;
  int stated = 0;
  for (const auto& [name, handler] : probe.context.words) {
    int takes = 0;
    int gives = 0;
    // "accept" reads the standard input; a word opening a form gathers what follows.
    if (!forth::builtin_stack_effect(name, takes, gives) || name == "accept") continue;
    SCOPED_TRACE(name);
    ++stated;
    for (const int depth : {takes, takes + 3, takes - 1}) {
      if (depth < 0) continue;
      LoadedContext loaded;
      auto& context = loaded.context;
      context.interpret("( 7 ) 3 =y");  // Something in text and a variable.
      context.input.str("12 rest");
      for (int value = 0; value < depth; ++value) context.push(2 + value);
      const CaptureOutput capture;
      if (depth < takes) {
        EXPECT_ANY_THROW(context.eval(name, true));
      } else {
        context.eval(name, true);
        EXPECT_EQ(static_cast<int>(context.stack.size()), depth - takes + gives);
      }
    }
  }
  EXPECT_GT(stated, 40);
  int takes = 0;
  int gives = 0;
  EXPECT_FALSE(forth::builtin_stack_effect("times", takes, gives));
  EXPECT_FALSE(forth::builtin_stack_effect("nosuch", takes, gives));
}

// The help's written effect is the counted one, and every installed name has help.
TEST(Builtins, EveryBuiltinHasHelpWhoseWrittenEffectMatchesItsCounts) {
  using Kind = forth::BuiltinHelp::Kind;
  LoadedContext loaded;
  auto& context = loaded.context;
  auto glossary = forth::builtin_glossary();
  const auto host = host_glossary();
  glossary.insert(glossary.end(), host.begin(), host.end());
  EXPECT_EQ(glossary.size(), context.words.size() + context.sigils.size() + context.aliases.size());
  for (const auto& [name, handler] : context.words)
    EXPECT_TRUE(forth::builtin_help(name) != nullptr || host_word_help(name) != nullptr) << name;
  for (const auto& [name, replacement] : context.aliases)
    EXPECT_NE(forth::builtin_help(name, Kind::alias), nullptr) << name;
  for (const auto& [sigil, handler] : context.sigils)
    EXPECT_NE(forth::builtin_help(std::string(1, sigil), Kind::sigil), nullptr) << sigil;
  for (const forth::BuiltinHelp& help : glossary) {
    SCOPED_TRACE(help.name);
    EXPECT_FALSE(help.summary.empty());
    std::istringstream effect{std::string(help.effect)};
    std::string item;
    int before = 0;
    int after = 0;
    bool past = false;
    effect >> item;
    EXPECT_EQ(item, "(");
    while (effect >> item && item != ")") {
      if (item == "--") {
        past = true;
      } else {
        ++(past ? after : before);
      }
    }
    EXPECT_EQ(item, ")");
    EXPECT_TRUE(past);
    if (help.fixed) {
      EXPECT_EQ(before, help.takes);
      EXPECT_EQ(after, help.gives);
    }
  }
  EXPECT_EQ(forth::builtin_help("+", Kind::sigil)->effect, "( x -- )");
  EXPECT_EQ(forth::builtin_help("+")->effect, "( a b -- a+b )");
  EXPECT_EQ(forth::builtin_help("nosuch"), nullptr);
  EXPECT_EQ(host_word_help("clear")->effect, "( ... -- )");
}
