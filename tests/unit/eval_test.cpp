// The evaluation rules of single tokens and of whole texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nesting.hpp"
#include "test_support.hpp"

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(Eval, NumberLiteralTakesTheLongestPrefix) {
  const struct {
    const char* text;
    double top;
  } cases[] = {
      {".5", 0.5},     {"12abc", 12}, {"0x10", 16}, {"3.25", 3.25},    {"1e3", 1000},
      {"007", 7},      {"5.", 5},     {"0.1", 0.1}, {"inf", INFINITY}, {"infinity", INFINITY},
      {"1.5e+2x", 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    forth::Context context;
    context.eval(c.text, true);
    ASSERT_EQ(context.stack.size(), 1u);
    EXPECT_EQ(context.pop(), c.top);
  }
  forth::Context context;
  context.eval("nan", true);
  EXPECT_TRUE(std::isnan(context.pop()));
}

TEST(Eval, UnconvertibleAndOutOfRangeTokensFail) {
  forth::Context context;
  EXPECT_THAT([&] { context.eval("abc", true); },
              ThrowsMessage<std::domain_error>(StrEq("unknown word - abc")));
  EXPECT_THAT([&] { context.eval(".", true); },
              ThrowsMessage<std::domain_error>(StrEq("unknown word - .")));
  for (const char* token : {"1e999", "1e-999"}) {
    SCOPED_TRACE(token);
    EXPECT_THAT([&] { context.eval(token, true); },
                ThrowsMessage<std::out_of_range>(StrEq("stod")));
  }
  EXPECT_TRUE(context.stack.empty());
}

TEST(Eval, AliasIsRewrittenOnlyOnce) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.aliases["a"] = "b";
  context.aliases["b"] = "1";
  EXPECT_THAT([&] { context.eval("a", true); },
              ThrowsMessage<std::domain_error>(StrEq("unknown word - b")));
  context.aliases["dup"] = "dup";  // Its own name reaches the word.
  context.interpret("4 dup");
  EXPECT_THAT(context.stack, ElementsAre(4, 4));
  context.aliases["dup"] = "drop";
  context.interpret("dup");
  EXPECT_THAT(context.stack, ElementsAre(4));
  context.aliases["three"] = "1 2 +";  // One token, read as a number prefix.
  context.interpret("three");
  EXPECT_THAT(context.stack, ElementsAre(4, 1));
  context.aliases["nothing"] = "";
  EXPECT_THAT([&] { context.eval("nothing", true); },
              ThrowsMessage<std::domain_error>(StrEq("unknown word - ")));
  context.interpret("true false");
  EXPECT_THAT(context.stack, ElementsAre(4, 1, 1, 0));
}

TEST(Eval, WordComesBeforeSigilAndNumber) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret("7 2 /mod");  // The word, not a definition of "mod".
  EXPECT_THAT(context.stack, ElementsAre(1, 3));
  EXPECT_EQ(context.words.count("mod"), 1u);
  context.interpret(":42 7 ; 42");
  EXPECT_THAT(context.stack, ElementsAre(1, 3, 7));
  EXPECT_THAT([&] { context.interpret("clear -5"); },
              ThrowsMessage<std::out_of_range>(StrEq("stack underflow")));
}

TEST(Eval, OpenFormGathersEverythingUnevaluated) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret("[ true dup $a 7 [ 1");
  EXPECT_EQ(context.terminator, "]");
  EXPECT_THAT(context.collected, ElementsAre("true", "dup", "$a", "7", "[", "1"));
  EXPECT_TRUE(context.stack.empty());
  context.interpret("]");
  EXPECT_TRUE(context.terminator.empty());
  EXPECT_EQ(context.block.size(), 6u);
}

TEST(Eval, BackslashEndsTheTextEvenInsideAForm) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret("[ 1 \\ 2 ]");
  EXPECT_EQ(context.terminator, "]");
  context.interpret("2 ]");
  EXPECT_THAT(context.collected, ElementsAre("1", "2"));
  EXPECT_THAT([&] { context.interpret("1 \\x"); },
              ThrowsMessage<std::domain_error>(StrEq("unknown word - \\x")));
  context.interpret("\\ 5");
  EXPECT_THAT(context.stack, ElementsAre(1));
}

TEST(Eval, ClosingWordThatFailsLeavesTheFormOpen) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.words["]"] = [](forth::Context&) { throw std::out_of_range("closing failed"); };
  EXPECT_THAT([&] { context.interpret("[ 1 ]"); },
              ThrowsMessage<std::out_of_range>(StrEq("closing failed")));
  EXPECT_EQ(context.terminator, "]");
  context.words["]"] = forth::WordHandler();
  EXPECT_THROW(context.interpret("]"), std::bad_function_call);
  EXPECT_EQ(context.terminator, "]");
}

TEST(Eval, EmptyEntryIsABadFunctionCall) {
  forth::Context context;
  context.words["hole"] = forth::WordHandler();
  EXPECT_THROW(context.eval("hole", true), std::bad_function_call);
}

TEST(Eval, SigilGetsItsOwnCopyOfTheRest) {
  forth::Context context;
  std::string seen;
  context.sigils['~'] = [&seen](forth::Context&, const std::string& rest) { seen = rest; };
  context.eval("~name", true);
  EXPECT_EQ(seen, "name");
  context.eval("~", true);
  EXPECT_EQ(seen, "");
}

TEST(Eval, SplitsOnEveryKindOfWhitespace) {
  forth::Context context;
  context.interpret(" 1\t2\r\n3\v4\f5  ");
  EXPECT_THAT(context.stack, ElementsAre(1, 2, 3, 4, 5));
  context.interpret("");
  context.interpret(" \t ");
  EXPECT_EQ(context.stack.size(), 5u);
}

TEST(Eval, ErrorKeepsTheStateOfTheFailingToken) {
  LoadedContext loaded;
  auto& context = loaded.context;
  EXPECT_THROW(context.interpret("1 2 foo 3"), std::domain_error);
  EXPECT_THAT(context.stack, ElementsAre(1, 2));
}

TEST(Eval, HugeLastTokenOfATextFollowsTheRules) {
  // The last token of a text takes over the text's buffer, and a huge unknown one is
  // reported from it: each rule must still decide as for any token.
  const std::string name(std::size_t{2} << 20, 'w');
  LoadedContext loaded;
  forth::Context& context = loaded.context;
  context.interpret(":" + name + " 5 ; " + name);
  context.interpret("7 =" + name + "\n $" + name + " \t");
  context.interpret("12" + name);
  EXPECT_EQ(context.stack, (std::vector<double>{5, 7, 12}));
  context.interpret("( " + name);
  context.interpret(")");
  EXPECT_EQ(context.text, name);
  const std::string unknown = name + "x";
  EXPECT_THAT([&] { context.interpret(unknown); },
              ThrowsMessage<std::domain_error>(StrEq("unknown word - " + unknown)));
  EXPECT_THAT([&] { context.interpret("1" + std::string(name.size(), '0')); },
              ThrowsMessage<std::out_of_range>(StrEq("stod")));
  EXPECT_EQ(context.stack.size(), 3u);
}

TEST(Interrupt, RequestStopsEvaluationOnceAndIsCleared) {
  LoadedContext loaded;
  auto& context = loaded.context;
  forth::request_interrupt();
  EXPECT_THAT([&] { context.interpret("1 2"); },
              ThrowsMessage<std::runtime_error>(StrEq("interrupted")));
  EXPECT_TRUE(context.stack.empty());
  context.interpret("1 2");
  EXPECT_THAT(context.stack, ElementsAre(1, 2));
}

TEST(Interrupt, BudgetStopsARunawayLoop) {
  LoadedContext loaded;
  auto& context = loaded.context;
  forth::set_poll_budget(context, 10000);
  EXPECT_THAT([&] { context.interpret("{ } while { 1 } repeat"); },
              ThrowsMessage<std::runtime_error>(StrEq("interrupted")));
  forth::set_poll_budget(context, 100000);
  EXPECT_THAT([&] { context.interpret("[ ] 2147483647 times"); },
              ThrowsMessage<std::runtime_error>(StrEq("interrupted")));
  forth::set_poll_budget(context, -1);
  context.interpret("clear 3 4 +");
  EXPECT_THAT(context.stack, ElementsAre(7));
}

TEST(Interrupt, BudgetCountsEveryPoll) {
  LoadedContext loaded;
  auto& context = loaded.context;
  forth::set_poll_budget(context, 3);
  EXPECT_THROW(context.interpret("1 2 3 4 5"), std::runtime_error);
  EXPECT_THAT(context.stack, ElementsAre(1, 2, 3));
  // Six polls to open, fill and close the block and run "times", then three a pass
  // (the pass and its two tokens), over many times the polls looked at in one go.
  context.interpret("clear 0 =n");
  forth::set_poll_budget(context, 6 + 3 * 40000);
  EXPECT_THROW(context.interpret("[ 1 +n ] 1000000 times"), std::runtime_error);
  context.interpret("$n");
  EXPECT_THAT(context.stack, ElementsAre(40000));
}

TEST(StoredList, RunsAgainstDefinitionsMadeWhileItRuns) {
  const struct {
    const char* setup;
    const char* run;
    std::vector<double> stack;
  } cases[] = {
      // A word replaced in place, then shadowed by a new alias, mid-loop.
      {":w 1 ;", "[ w :w 2 ; w ( 3 ) @w w ] 2 times", {1, 2, 3, 3, 3, 3}},
      // A number, then a word of the same name defined after the list first ran.
      {"[ 5 ] /f", "f :5 9 ; f", {5, 9}},
      // A variable that did not exist when the list first ran.
      {"[ $q ] /r", "5 =q r 6 =q r", {5, 6}},
      // An alias whose replacement changes between runs.
      {"( 1 ) @a [ a ] /g", "g ( 2 ) @a g", {1, 2}},
      // "+" creates its variable on the first pass and finds it afterwards.
      {"", "[ 1 +k ] 3 times $k", {3}},
      // A block form in a body, whose closing word is redefined between runs: the new
      // "]" gathers its own body token and leaves the block alone.
      {":mk [ 7 ] execute ;", "mk :] 9 ; mk collected_is_7_9", {7, 7}},
      // A text form in a body, its opening word redefined between runs.
      {":t ( 4 ) ;", "t :( 5 ; t", {5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.setup);
    if (std::string(c.setup) == "[ $q ] /r") {
      EXPECT_THAT([&] { context.interpret("r"); },
                  ThrowsMessage<std::out_of_range>(StrEq("_Map_base::at")));
    }
    context.words["collected_is_7_9"] = [](forth::Context& inner) {
      EXPECT_THAT(inner.collected, ElementsAre("7", "9"));
    };
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
  }
}

// Calls of user words and blocks from stored lists, which run without nesting native
// frames: each call still counts in the nesting bound, and an error or an interrupt
// leaves the state of the token that failed, with nothing of the calls left behind.

// How deep "f" recursed before the bound stopped it.
double recursion_depth(forth::Context& context, const std::string& run) {
  context.interpret("0 =n");
  EXPECT_THAT([&] { context.interpret(run); },
              ThrowsMessage<std::runtime_error>(StrEq("nesting too deep")));
  context.interpret("clear $n");
  const double depth = context.pop();
  return depth;
}

TEST(Calls, RedefinitionWhileTheWordsFramesRunFinishesTheOldBodies) {
  const struct {
    const char* setup;
    const char* run;
    std::vector<double> stack;
  } cases[] = {
      {":w 1 [ 2 ] /w 3 ;", "w w", {1, 3, 2}},
      // Two frames down: "b" replaces its caller, whose body goes on.
      {":a 5 b 6 ; :b [ 20 ] /a 7 ;", "a a", {5, 7, 6, 20}},
      // The same from a block: no call on the way copies the body of "a".
      {":a 5 b 6 ; :b [ 20 ] /a 7 ;", "[ a a ] execute", {5, 7, 6, 20}},
      // A level replaces the word it recursed through before it calls it again: the
      // call finds the new definition, and the old body finishes.
      {":r dup 0 > [ { 9 } /r 1- dup r 4 ] iftrue ;", "2 r r", {1, 1, 9, 4, 9}},
      // The block a frame runs is replaced by the blocks of the calls it makes.
      {":k [ 1 ] execute [ 2 ] ;", "[ k 3 ] execute execute", {1, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.setup);
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
  }
}

TEST(Calls, ErrorThreeCallsDownLeavesTheStateOfTheFailingToken) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":c 1 [ 2 ] /q foo 3 ; :b 4 1 [ c ] iftrue 5 ; :a 6 b 7 ;");
  for (int round = 0; round < 2; ++round) {
    context.interpret("clear");
    EXPECT_THAT([&] { context.interpret("a 8"); },
                ThrowsMessage<std::domain_error>(StrEq("unknown word - foo")));
    EXPECT_THAT(context.stack, ElementsAre(6, 4, 1));
  }
  // The form opened before the error, and the word it made, stay.
  context.interpret("clear q");
  EXPECT_THAT(context.stack, ElementsAre(2));
  EXPECT_THAT(context.collected, ElementsAre("2"));
}

TEST(Calls, NestingBoundCountsEveryCall) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":f 1 +n f ; :g 1 +n [ g ] execute ; :h 1 +n 1 [ h ] iftrue ;");
  const double direct = recursion_depth(context, "f");
  // No native frame per call: the count is what stops it, one for each call and one
  // for each block run.
  EXPECT_GE(direct, forth::max_nesting - 10);
  EXPECT_LE(direct, forth::max_nesting);
  EXPECT_EQ(recursion_depth(context, "f"), direct);
  const double through_blocks = recursion_depth(context, "g");
  EXPECT_GE(through_blocks, forth::max_nesting / 2 - 10);
  EXPECT_EQ(recursion_depth(context, "h"), through_blocks);
  // Every failed run gave its counts back.
  EXPECT_EQ(recursion_depth(context, "[ f ] execute"), direct - 1);
  EXPECT_EQ(recursion_depth(context, "f"), direct);
}

TEST(Calls, NestingBoundThroughCallsAndInterpretMixed) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":f 1 +n f ; :m 1 +n [ m2 ] execute ; :m2 interpret ;");
  const double direct = recursion_depth(context, "f");
  context.input.str("m");
  const double mixed = recursion_depth(context, "m");
  EXPECT_GT(mixed, 100);
  EXPECT_EQ(recursion_depth(context, "m"), mixed);
  EXPECT_EQ(recursion_depth(context, "f"), direct);
}

TEST(Calls, InterruptDeepInACallChainLeavesNothingBehind) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":f 1 +n f ; :d 1 +n dup 0 > [ 1- d ] iftrue ;");
  const double depth = recursion_depth(context, "f");
  // Each level of "f" polls three times; each level of "d" twelve: "1 +n dup 0 >", the
  // block's four tokens, "iftrue", then "1-" and "d" in the block.
  const struct {
    const char* run;
    long long polls;
    double levels;
    std::vector<double> stack;
  } cases[] = {
      {"0 =n f", 2 + 3 * 1000, 1000, {}},
      // 1500 levels count 3000 towards the bound (the block and the word), which
      // stays under the smallest bound of any build (ThreadSanitizer's).
      {"0 =n 5000 d", 4 + 12 * 1500, 1500, {3500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    context.interpret("clear");
    forth::set_poll_budget(context, c.polls);
    EXPECT_THAT([&] { context.interpret(c.run); },
                ThrowsMessage<std::runtime_error>(StrEq("interrupted")));
    forth::set_poll_budget(context, -1);
    EXPECT_EQ(context.stack, c.stack);
    context.interpret("$n");
    EXPECT_EQ(context.pop(), c.levels);
    EXPECT_EQ(recursion_depth(context, "f"), depth);
  }
}

// Definitions and aliases inside stored lists, which the evaluator may make in one step,
// keep when they repeat, or run through what they resolved to: what a program can see
// (the stack, text, collected, terminator, the words) stays as token-by-token
// evaluation leaves it.

TEST(Definitions, InStoredListsLeaveWhatEvaluatingEachTokenLeaves) {
  const struct {
    const char* setup;
    const char* run;
    std::vector<double> stack;
    const char* text;
    const char* terminator;
    std::vector<std::string> collected;
  } cases[] = {
      // The same site defines the word again after another site replaced it.
      {":w 0 ;", "[ :w 1 ; w :w 2 ; w ] 3 times", {1, 2, 1, 2, 1, 2}, "w", "", {"2"}},
      // The first ";" closes; the second runs as a word over what was gathered; the
      // word then opens a definition that its body leaves open.
      {"", "[ :a :b 1 ; ; a ] execute", {}, "b", ";", {"1"}},
      // ";" redefined by the list itself: from then on it is a user word, whose own
      // token is gathered into the form it closes.
      {":w 1 ;", "[ :w 1 ; w :; 7 ; ] 2 times", {1, 1}, ";", "", {"7", "7"}},
      // Gathered tokens are never alias-expanded; the alias applies when w runs.
      {"( 9 ) @1", "[ :w 1 ; w ] execute", {9}, "w", "", {"1"}},
      // The empty name.
      {"", "[ : 5 ; ] execute ' execute", {5}, "", "", {"5"}},
      // Forms in the body are gathered, not run.
      {"", "{ :w [ 1 ] ( t ) ; w } execute", {}, "t", "", {"t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.setup);
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(context.text, c.text);
    EXPECT_EQ(context.terminator, c.terminator);
    EXPECT_EQ(context.collected, c.collected);
  }
}

// A list's tokens as a vector, which the matchers can show.
std::vector<std::string> tokens_of(const forth::TokenList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(Definitions, SemicolonRedefinedInALoopKeepsItsFirstNewBody) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":w 1 ; [ :w 1 ; w :; 7 ; ] 2 times ';");
  EXPECT_THAT(tokens_of(context.block), ElementsAre("7"));
  EXPECT_THAT(tokens_of(context.words["w"].target<forth::UserWord>()->tokens), ElementsAre("1"));
}

TEST(Definitions, OneStepDefinitionLeftOpenGathersWhatFollows) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret("[ :w 1 + ] /open open");
  EXPECT_EQ(context.terminator, ";");
  EXPECT_EQ(context.text, "w");
  EXPECT_THAT(context.collected, ElementsAre("1", "+"));
  EXPECT_EQ(context.words.count("w"), 0u);
  context.interpret("* ; 3 4 w");
  EXPECT_THAT(context.stack, ElementsAre(15));
}

TEST(Definitions, SameTokensWhileTheWordRunsThenDifferentOnes) {
  LoadedContext loaded;
  auto& context = loaded.context;
  // v redefines its caller w over the tokens w already holds, while w's frame runs.
  context.interpret("[ :w 1 v 2 ; ] /v :w 1 v 2 ; w w");
  EXPECT_THAT(context.stack, ElementsAre(1, 2, 1, 2));
  context.interpret("clear 'w");
  EXPECT_THAT(tokens_of(context.block), ElementsAre("1", "v", "2"));
  // Now v makes a different body: the running call finishes the old one.
  context.interpret("clear [ :w 5 ; ] /v w w");
  EXPECT_THAT(context.stack, ElementsAre(1, 2, 5));
}

TEST(Definitions, AliasRunsItsCurrentReplacement) {
  const struct {
    const char* setup;
    const char* run;
    std::vector<double> stack;
  } cases[] = {
      // Retargeted inside the loop, to words and to a number.
      {":w 1 ; :v 2 ;", "[ ( w ) @a a ( v ) @a a ( 7 ) @a a ] 2 times", {1, 2, 7, 1, 2, 7}},
      // The word it names redefined inside the loop.
      {":w 1 ; ( w ) @a", "[ a :w 2 ; a :w 1 ; ] 2 times", {1, 2, 1, 2}},
      // A sigil form, whose variable changes.
      {"( $q ) @a 3 =q", "[ a 4 =q a ] 2 times", {3, 4, 4, 4}},
      // Its own name reaches the word; a number-like word comes before the number.
      {"( dup ) @dup :5 6 ; ( 5 ) @f", "[ 3 dup f ] 2 times", {3, 3, 6, 3, 3, 6}},
      // A word added under the replacement's name after the alias first ran.
      {"( 8 ) @e", "[ e :8 9 ; e ] 2 times", {8, 9, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.setup);
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
  }
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret("( zz ) @a");
  EXPECT_THAT([&] { context.interpret("[ 1 a 2 ] execute"); },
              ThrowsMessage<std::domain_error>(StrEq("unknown word - zz")));
  EXPECT_THAT(context.stack, ElementsAre(1));
}

TEST(Definitions, InterruptStopsAOneStepFormAtItsToken) {
  // Budgets that run out in the third run, after the form was resolved, noted and kept:
  // each run polls once for "run" and once for each of its nine tokens.
  struct State {
    long long polls;
    const char* terminator;
    const char* text;
    std::vector<std::string> collected;
    std::size_t depth;
  };
  const struct {
    const char* setup;
    std::vector<State> states;
  } cases[] = {
      {"( a ) [ :y 4 5 ; 6 ( b ) ] /run",
       {{19, "", "b", {"b"}, 2},
        {20, ";", "y", {}, 2},
        {21, ";", "y", {"4"}, 2},
        {22, ";", "y", {"4", "5"}, 2},
        {23, "", "y", {"4", "5"}, 2},
        {24, "", "y", {"4", "5"}, 3},
        {25, ")", "y", {}, 3}}},
      {"( a ) [ { 4 5 } 6 ( b ) ] /run",
       {{19, "", "b", {"b"}, 2},
        {20, "}", "b", {}, 2},
        {21, "}", "b", {"4"}, 2},
        {22, "}", "b", {"4", "5"}, 2},
        {23, "", "b", {"4", "5"}, 2},
        {24, "", "b", {"4", "5"}, 3},
        {25, ")", "b", {}, 3}}},
  };
  for (const auto& c : cases) {
    for (const State& state : c.states) {
      SCOPED_TRACE(std::string(c.setup) + " polls " + std::to_string(state.polls));
      LoadedContext loaded;
      auto& context = loaded.context;
      context.interpret(c.setup);
      forth::set_poll_budget(context, state.polls);
      EXPECT_THAT([&] { context.interpret("run run run"); },
                  ThrowsMessage<std::runtime_error>(StrEq("interrupted")));
      forth::set_poll_budget(context, -1);
      EXPECT_EQ(context.terminator, state.terminator);
      EXPECT_EQ(context.text, state.text);
      EXPECT_EQ(context.collected, state.collected);
      EXPECT_EQ(context.stack.size(), state.depth);
    }
  }
}

// Tokens that a stored list runs as one step (a literal and the operation after it, a
// stack word and the one after it) stop where the tokens one by one would: on a stack
// too shallow, with the same error, and at an interrupt after any of their polls. The
// same tokens typed, each resolved alone, are the reference; "nop" stands in for the
// call of "t", costing its one poll and doing nothing.
TEST(StoredList, TokensRunAsOneStopWhereTheyWouldOneByOne) {
  const char* const bodies[] = {"1 >",  "2 +",    "dup 1 >", "dup 3 <", "$x 3 <", "1 +x",
                                "1 -x", "1- dup", "swap 1-", "dup *",   "0 = 1",  "dup 1 -x"};
  const char* const starts[] = {"", "7", "7 8", "7 8 9"};
  struct Outcome {
    std::vector<double> stack;
    double x = 0;
    std::string error;
  };
  const auto outcome_of = [](const std::string& body, const std::string& run, long long polls) {
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret("5 =x :nop ; :t " + body + " ;");
    Outcome outcome;
    forth::set_poll_budget(context, polls);
    try {
      context.interpret(run);
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    forth::set_poll_budget(context, -1);
    outcome.stack = context.stack;
    outcome.x = context.variables["x"];
    return outcome;
  };
  for (const std::string body : bodies) {
    for (const std::string start : starts) {
      // The first call of t notes its tokens; the later ones run them as one, on a
      // stack that "drop" makes shallower each time.
      const std::string stored = start + " t drop t drop t drop t";
      const std::string typed =
          start + " nop " + body + " drop nop " + body + " drop nop " + body + " drop nop " + body;
      for (long long polls = 0; polls < 40; ++polls) {
        SCOPED_TRACE(stored + " with " + std::to_string(polls) + " polls");
        const Outcome expected = outcome_of(body, typed, polls);
        const Outcome got = outcome_of(body, stored, polls);
        EXPECT_EQ(got.stack, expected.stack);
        EXPECT_EQ(got.x, expected.x);
        EXPECT_EQ(got.error, expected.error);
      }
    }
  }
}

// A form run again by the same list (a block in a recursive word) may find collected
// and block as it left them, but only while nothing else has written them since.
TEST(StoredList, FormRunAgainAfterAnyWriterSetsItsBlockAgain) {
  const struct {
    const char* writer;
    std::vector<double> stack;
  } cases[] = {
      {"'dup", {1, 7, 8, 7, 8}},
      {"/* c */", {1, 7, 8, 7, 8}},
      {"( t ) drop", {7, 7, 8}},
      {"hostwrite", {1, 7, 8, 7, 8}},
      // Values only: nothing to forget, and the form finds its block as it left it.
      {"drop 3", {3, 7, 3, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.words["hostwrite"] = [](forth::Context& inner) {
      inner.block = forth::TokenList{"9"};
      inner.collected = {"h"};
      inner.text = "h";
    };
    context.interpret(std::string(":k ") + c.writer + " [ 7 8 ] execute ; 1 k k");
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_THAT(context.collected, ElementsAre("7", "8"));
    EXPECT_EQ(std::vector<std::string>(context.block.begin(), context.block.end()),
              (std::vector<std::string>{"7", "8"}));
  }
}
