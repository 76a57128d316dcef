// The shapes that a fast evaluator runs its own way (calls on a return stack, fused
// loops, superinstructions, one-step definitions), each with the exact state that the
// rules leave: the stack, the variables and every member a later token can see, after
// a normal end, an error, an interrupt at a given poll or the nesting bound. This file
// is also built against the plain evaluator (engine_shapes_plain_tests), so every
// expectation holds for both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nesting.hpp"
#include "test_support.hpp"

namespace {

using forth::Context;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<std::string> tokens_of(const forth::TokenList& list) {
  return {list.begin(), list.end()};
}

// The tokens of the user word name, or {"?"} when it is no user word.
std::vector<std::string> definition_of(Context& context, const std::string& name) {
  const auto entry = context.words.find(name);
  if (entry == context.words.end()) return {"?"};
  const auto* word = entry->second.target<forth::UserWord>();
  if (word == nullptr) return {"?"};
  return tokens_of(word->tokens);
}

double variable(Context& context, const std::string& name) {
  const auto entry = context.variables.find(name);
  return entry == context.variables.end() ? NAN : entry->second;
}

// Runs source, which must fail with message; what it threw is the kind a host reports.
template <typename Error>
void expect_failure(Context& context, const std::string& source, const std::string& message) {
  EXPECT_THAT([&] { context.interpret(source); }, ThrowsMessage<Error>(StrEq(message)));
  // Nothing of the calls and loops it stopped is left counting in the bound.
  EXPECT_EQ(forth::nesting_depth, 0);
}

// How a run of a table's case ends.
enum class Fails { no, domain, range };

void run_case(Context& context, const std::string& source, Fails fails,
              const std::string& message) {
  if (fails == Fails::domain) {
    expect_failure<std::domain_error>(context, source, message);
  } else if (fails == Fails::range) {
    expect_failure<std::out_of_range>(context, source, message);
  } else {
    context.interpret(source);
  }
}

TEST(Shapes, WordRedefinedWhileItsFrameIsSuspendedFinishesTheOldBody) {
  const struct {
    const char* setup;
    const char* run;
    std::vector<double> stack;
    std::vector<std::string> definition_of_a;
  } cases[] = {
      // "b" gives "a" the tokens "a" has: the running body is the same either way.
      {":a 5 b 6 ; :b 'a /a 7 ;", "a a", {5, 7, 6, 5, 7, 6}, {"5", "b", "6"}},
      // A one-step definition in the callee replaces the suspended caller.
      {":a 5 b 6 ; [ :a 8 ; 7 ] /b", "a a", {5, 7, 6, 8}, {"8"}},
      // Three frames down, both suspended callers are replaced; each finishes.
      {":a 1 b 2 ; :b 3 c 4 ; :c [ 0 ] /a [ 9 ] /b 5 ;", "a a b", {1, 3, 5, 4, 2, 0, 9}, {"0"}},
      // A word replaced inside a loop that it runs in, pass after pass.
      {":a [ { $i } /a 1 ] 3 times a ;", "a a", {1, 1, 1, 2, 2}, {"$i"}},
      // Replaced by a word that calls the old body's callee, which replaces it again.
      {":a 1 b ; :b [ 2 b ] /a [ 3 ] /b ;", "a a a", {1, 2, 3, 2, 3}, {"2", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.setup);
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(definition_of(context, "a"), c.definition_of_a);
  }
}

TEST(Shapes, OneStepDefinitionsInStoredListsLeaveTheFormsState) {
  LoadedContext loaded;
  auto& context = loaded.context;
  // Defined on every pass with the same tokens; the last one left collected and text.
  context.interpret("[ :d $i 2 * ; d ] 3 times d");
  EXPECT_THAT(context.stack, ElementsAre(0, 2, 4, 4));
  EXPECT_THAT(context.collected, ElementsAre("$i", "2", "*"));
  EXPECT_EQ(context.text, "d");
  EXPECT_TRUE(context.terminator.empty());

  // Left open by the list: the second pass's tokens are gathered, and so is the rest
  // of the line up to ";". The word then opens a definition of its own name again.
  context.interpret("clear [ :e 1 2 ] 2 times 3 ; e");
  EXPECT_THAT(definition_of(context, "e"), ElementsAre("1", "2", ":e", "1", "2", "3"));
  EXPECT_THAT(context.stack, ElementsAre(1, 2));
  EXPECT_EQ(context.terminator, ";");
  EXPECT_THAT(context.collected, ElementsAre("1", "2", "3"));
  context.interpret(";");
  EXPECT_THAT(definition_of(context, "e"), ElementsAre("1", "2", "3"));
  context.interpret("clear [ :f 5 ] execute");
  EXPECT_EQ(context.terminator, ";");
  EXPECT_THAT(context.collected, ElementsAre("5"));
  EXPECT_EQ(context.text, "f");
  context.interpret("6 ;");
  EXPECT_THAT(definition_of(context, "f"), ElementsAre("5", "6"));
}

TEST(Shapes, FormsInStoredListsLeaveWhatTheyGathered) {
  const struct {
    const char* run;
    std::vector<std::string> collected;
    std::string text;
    std::vector<std::string> block;
  } cases[] = {
      // Each time as many tokens as the form before gathered, but others.
      {":t ( c d ) ; ( a b ) t", {"c", "d"}, "c d", {}},
      {":t [ c d ] ; [ a b ] t", {"c", "d"}, "t", {"c", "d"}},
      {"[ :g c d ; ] /t [ a b ] t", {"c", "d"}, "g", {"a", "b"}},
      // Left open by the list and closed by the typed tokens after it.
      {"[ ( c ] /t t d )", {"c", "d"}, "c d", {"(", "c"}},
      {"[ [ c ] /t ( a b ) t d ]", {"c", "d"}, "a b", {"c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.run);
    EXPECT_EQ(context.collected, c.collected);
    EXPECT_EQ(context.text, c.text);
    EXPECT_EQ(tokens_of(context.block), c.block);
    EXPECT_TRUE(context.terminator.empty());
  }
}

// Forms that run one after another in a stored list (if-else in a recursive word, two
// blocks in a loop's body): wherever other code can look, between them (a handler of
// C++'s own), after an error or once the evaluation is over, collected, block and text
// are what the rules leave.
TEST(Shapes, CollectedIsWhatTheRulesLeaveWhereverCodeLooks) {
  const struct {
    const char* run;
    Fails fails;
    std::vector<std::string> seen;  // What "look" saw, each time: collected | block.
    std::vector<std::string> collected;
    std::vector<std::string> block;
    std::string text;
  } cases[] = {
      {":w [ 1 2 ] execute look { 3 } execute look ; w",
       Fails::no,
       {"1 2 | 1 2", "3 | 3"},
       {"3"},
       {"3"},
       "w"},
      {":w dup [ drop 1 ] iftrue [ 2 ] iffalse ; [ 0 w look 1 w look ] 2 times",
       Fails::no,
       {"2 | 2", "2 | 2", "2 | 2", "2 | 2"},
       {"2"},
       {"2"},
       "w"},
      {":w [ a b ] drop ; w", Fails::range, {}, {"a", "b"}, {"a", "b"}, "w"},
      {":w [ a b ] [ c ] drop ; :v [ x ] w ; [ v ] execute", Fails::range, {}, {"c"}, {"c"}, "v"},
      {":w [ a ] ( b c ) [ d ] look ; w", Fails::no, {"d | d"}, {"d"}, {"d"}, "b c"},
      {":w [ a ] ( b c ) ; w", Fails::no, {}, {"b", "c"}, {"a"}, "b c"},
      {":w [ a b ] /* ; w c */ look", Fails::no, {" | a b"}, {}, {"a", "b"}, "w"},
      {":w [ a b ] { ; w c }", Fails::no, {}, {"c"}, {"c"}, "w"},
      // The same forms in words called from a stored list, which run on frames.
      {":w [ 5 6 ] execute look ; [ w w ] execute",
       Fails::no,
       {"5 6 | 5 6", "5 6 | 5 6"},
       {"5", "6"},
       {"5", "6"},
       "w"},
      {":w [ 5 6 ] erase ; [ w execute ] execute", Fails::no, {}, {"5", "6"}, {"5", "6"}, "w"},
      {":w [ 5 6 ] ; [ w { 9 } /w execute w ] execute look",
       Fails::no,
       {"9 | 9"},
       {"9"},
       {"9"},
       "w"},
      {":w [ 5 6 ] ; :v w [ 7 ] w ; [ v v ] execute", Fails::no, {}, {"5", "6"}, {"5", "6"}, "v"},
      {":w [ 5 6 ] drop ; [ w ] execute", Fails::range, {}, {"5", "6"}, {"5", "6"}, "w"},
      {":w [ 5 6 ] iftrue ; [ w ] execute", Fails::range, {}, {"5", "6"}, {"5", "6"}, "w"},
      {":w [ 5 6 ] [ 3 ] /w look ; [ w w ] execute", Fails::no, {"3 | 3"}, {"3"}, {"3"}, "w"},
      {":w [ 5 6 ] ; [ nested 7 ] execute look",
       Fails::no,
       {"5 6 | 5 6", "5 6 | 5 6"},
       {"5", "6"},
       {"5", "6"},
       "w"},
      {":w [ 5 6 ] drop ; :v [ w ] execute ; [ nested ] execute",
       Fails::range,
       {},
       {"5", "6"},
       {"5", "6"},
       "v"},
      {":w dup [ drop 1 ] iftrue [ 2 ] iffalse ; :f 0 w 1 w ; [ f look ] 2 times",
       Fails::no,
       {"2 | 2", "2 | 2"},
       {"2"},
       {"2"},
       "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    std::vector<std::string> seen;
    context.words["look"] = [&seen](Context& inner) {
      std::string view;
      for (const auto& token : inner.collected) view += (view.empty() ? "" : " ") + token;
      view += " |";
      for (const auto& token : inner.block) view += " " + token;
      seen.push_back(view);
    };
    context.words["erase"] = [](Context& inner) { inner.words.erase("w"); };
    // Runs w from a handler, as an embedder may, then looks before returning.
    context.words["nested"] = [&seen, look = context.words["look"]](Context& inner) {
      inner.interpret("[ w ] execute");
      look(inner);
    };
    run_case(context, c.run, c.fails, "stack underflow");
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(context.collected, c.collected);
    EXPECT_EQ(tokens_of(context.block), c.block);
    EXPECT_EQ(context.text, c.text);
  }
  // A word's handler called directly by C++ is an evaluation of its own.
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":w [ 1 ] execute [ b c ] ; clear");
  context.words.at("w")(context);
  EXPECT_EQ(context.collected, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(tokens_of(context.block), (std::vector<std::string>{"b", "c"}));
}

TEST(Shapes, OneStepDefinitionsFollowARedefinedColonOrSemicolon) {
  const struct {
    const char* run;
    std::vector<double> stack;
    std::vector<std::string> collected;
    std::vector<std::string> definition_of_d;
  } cases[] = {
      // ";" redefined: the closing token runs the user word, whose token is gathered
      // while the form is still open; nothing is defined.
      {"[ 7 ] /; [ :d 1 ; ] execute", {}, {"1", "7"}, {"?"}},
      {":; 8 ; [ :d 1 ; 2 ] execute", {2}, {"1", "8"}, {"?"}},
      // A word named ":d" comes before the sigil; ";" then defines the word named by
      // text, here the empty name.
      {"[ 9 ] /:d [ :d 1 ; ] execute", {9, 1}, {":d", "1", ";"}, {"?"}},
      // So does an alias of that spelling.
      {"( 5 ) @:d [ :d 1 ] 2 times", {5, 1, 5, 1}, {":d", "1"}, {"?"}},
      // An alias of ";" is not expanded while the form is open.
      {"( ; ) @semi [ :d 4 semi ] execute 5 ; d", {4, 5}, {"4", "semi", "5"}, {"4", "semi", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(context.collected, c.collected);
    EXPECT_EQ(definition_of(context, "d"), c.definition_of_d);
  }
}

TEST(Shapes, AliasesRetargetedInsideLoopsAreReadWhenTheyRun) {
  const struct {
    const char* run;
    std::vector<double> stack;
  } cases[] = {
      {"( 1 ) @a [ a ( 2 ) @a a ] 3 times", {1, 2, 2, 2, 2, 2}},
      {"( dup ) @a 3 [ a a * ( 1+ ) @a ] 2 times", {33}},
      // From one variable sigil to another.
      {"( $k ) @a 5 =k [ a 1 +k ( +k ) @a ] 2 times $k", {12}},
      {"( 1+ ) @a :u 5 a ; u ( 1- ) @a u", {6, 4}},
      // An alias shadowing the word that the loop runs, set by the loop itself.
      {":w 2 ; [ w ( 7 ) @w ] 2 times w", {2, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
  }
}

TEST(Shapes, PureLoopBodiesKeepEveryRuleOfTheirTokens) {
  const struct {
    const char* run;
    std::vector<double> stack;
  } cases[] = {
      {"1 =x [ $x 1 + =x ] 5 times $x", {6}},
      {"2 [ dup * ] 3 times", {256}},
      {"0 =k { 1 +k } while { $k 5 < } repeat $k", {5}},
      {"5 { 1- } while { dup 0 > } repeat", {0}},
      {"0 =k { 1 +k } until { $k 3 = } repeat $k", {3}},
      // Division by zero is no error; the IEEE results flow on.
      {"[ 1 0 / ] 2 times +", {INFINITY}},
      // A NaN flag runs "iftrue" and not "iffalse"; -0 the other way round.
      {"[ 0 0 / { 1 } iftrue 0 0 / { 2 } iffalse 0 negate { 3 } iffalse ] 2 times", {1, 3, 1, 3}},
      // "repeat" ends only on exact equality: 2 is not the 1 that "until" wants.
      {"0 =k { 1 +k } until { $k 3 = 2 * $k 4 = + } repeat $k", {4}},
      // Superinstruction shapes fed by a literal, then that literal word redefined.
      {"0 =k [ $k 1 + =k $k 3 < { :1 2 ; } iffalse ] 5 times $k", {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
  }
}

TEST(Shapes, ErrorInAPassOfALoopLeavesThatPassesState) {
  const struct {
    const char* run;
    Fails fails;
    const char* message;
    std::vector<double> stack;
    double k;
    double i;  // NaN: never set.
    std::vector<std::string> block;
  } cases[] = {
      // A shallow stack at pass 2: the inner form had replaced the block.
      {"[ 1 +k $i 2 = { drop } iftrue ] 5 times",
       Fails::range,
       "stack underflow",
       {},
       3,
       2,
       {"drop"}},
      {"[ 1 +k dup * ] 3 times",
       Fails::range,
       "Stack underflow in dup",
       {},
       1,
       0,
       {"1", "+k", "dup", "*"}},
      // Both operands of "mod" are gone, the loop's own value stays.
      {"1 { 1 +k dup * $k 3 = [ 1 0 mod ] iftrue } while { $k 5 < } repeat",
       Fails::domain,
       "division by zero",
       {1},
       3,
       NAN,
       {"1", "0", "mod"}},
      // An unset variable in the condition, after the body's pass.
      {"{ 1 +k $k } until { $nope } repeat", Fails::range, "_Map_base::at", {1}, 1, NAN, {"$nope"}},
      // The condition leaves nothing: "repeat" itself fails after the first pass.
      {"{ 1 +k } while { } repeat", Fails::range, "stack underflow", {}, 1, NAN, {}},
      // Redefined "+" in pass 1; the error comes from its new body in pass 2.
      {"[ 1 +k 1 2 + $i 1 = { :+ foo ; } iftrue ] 3 times",
       Fails::domain,
       "unknown word - foo",
       {3, 3, 1, 2},
       3,
       2,
       {":+", "foo", ";"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret("0 =k");
    run_case(context, c.run, c.fails, c.message);
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(variable(context, "k"), c.k);
    if (std::isnan(c.i)) {
      EXPECT_EQ(context.variables.count("i"), 0u);
    } else {
      EXPECT_EQ(variable(context, "i"), c.i);
    }
    EXPECT_EQ(tokens_of(context.block), c.block);
    EXPECT_TRUE(context.terminator.empty());
  }
}

TEST(Shapes, ErrorThreeFramesDownLeavesThePlainStateAndTheNextRunStartsClean) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(
      ":c 1 +k $k 3 = [ 2 =x ( gone ) foo ] iftrue 7 ; "
      ":b [ c ] 5 times ; :a { b } until { 1 } repeat ;");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    context.interpret("clear 0 =k 0 =x");
    expect_failure<std::domain_error>(context, "a 8", "unknown word - foo");
    EXPECT_THAT(context.stack, ElementsAre(7, 7));
    EXPECT_EQ(variable(context, "k"), 3);
    EXPECT_EQ(variable(context, "i"), 2);
    EXPECT_EQ(variable(context, "x"), 2);
    EXPECT_EQ(context.text, "gone");
    EXPECT_THAT(context.collected, ElementsAre("gone"));
    EXPECT_THAT(tokens_of(context.block), ElementsAre("2", "=x", "(", "gone", ")", "foo"));
    EXPECT_THAT(tokens_of(context.loop_body), ElementsAre("b"));
    EXPECT_TRUE(context.terminator.empty());
  }
  // The words still run, from the top, and nothing of the failed run comes back.
  context.interpret("clear 10 =k a 8");
  EXPECT_THAT(context.stack, ElementsAre(7, 7, 7, 7, 7, 8));
  EXPECT_EQ(variable(context, "k"), 15);
}

// How deep a run recursed (the variable n) before the bound stopped it. The native
// stack's end may stop any token, a closing one too, whose form the rules then leave
// open (the plain rules' build, whose frames reach the end first): it is closed here, as
// a C++ caller may, so that the next text runs.
double depth_reached(Context& context, const std::string& run) {
  context.interpret("0 =n");
  expect_failure<std::runtime_error>(context, run, "nesting too deep");
  context.terminator.clear();
  context.interpret("$n");
  return context.pop();
}

TEST(Shapes, NestingTooDeepThroughFramesLoopsAndInterpretMixed) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(
      ":f 1 +n f ; "
      ":t 1 +n [ t ] 1 times ; "
      ":r 1 +n { r } until { 1 } repeat ; "
      ":q 1 +n 'q execute ; "
      ":m 1 +n [ m2 ] execute ; :m2 interpret ; "
      ":x 1 +n 1 [ y ] iftrue ; :y ( x ) @z z ;");
  context.input.str("m");
  for (const char* run : {"f", "t", "r", "q", "m", "x"}) {
    SCOPED_TRACE(run);
    context.interpret("clear 1 2");
    const double first = depth_reached(context, run);
    EXPECT_GT(first, 100);
    EXPECT_LE(first, forth::max_nesting);
    // The bound may stop a "+n" whose "1" is already pushed: once each run.
    const std::size_t left = context.stack.size();
    EXPECT_LE(left, 3u);
    // The same again: the failed run gave back every count it took.
    EXPECT_EQ(depth_reached(context, run), first);
    EXPECT_EQ(context.stack.size(), 2 * left - 2);
  }
  context.interpret("clear 3 4 +");
  EXPECT_THAT(context.stack, ElementsAre(7));
}

TEST(Shapes, DeepRecursionReplacedAtTheBottomFinishesEveryOldBody) {
  LoadedContext loaded;
  auto& context = loaded.context;
  // Each level runs a built-in before it recurses, so the callers' lists are held at
  // every depth on the way down; the bottom replaces the word, and every caller still
  // finishes its own body on the way back.
  context.interpret(
      ":r [ 0 ] /d ; :d 1 +n depth drop $n 300 < [ d ] iftrue $n 300 = [ r ] iftrue 1 +m ; "
      ":w [ ] execute 1 [ ] iftrue 5 ;");
  context.interpret("0 =n 0 =m d w");
  EXPECT_EQ(variable(context, "n"), 300);
  EXPECT_EQ(variable(context, "m"), 300);
  EXPECT_THAT(definition_of(context, "d"), ElementsAre("0"));
  EXPECT_THAT(context.stack, ElementsAre(5));
  context.interpret("d");
  EXPECT_THAT(context.stack, ElementsAre(5, 0));
  EXPECT_EQ(forth::nesting_depth, 0);
}

// Words that call themselves, which an engine may run as code of their own with the
// calls as frames: the values, the forms' members and what was written are the rules'
// however deep the calls go and wherever the run stops.
TEST(Shapes, RecursiveWordsLeaveWhatTheRulesLeave) {
  const char* const fib = ":fib dup 2 < dup [ 0 + ] iftrue [ 1- dup fib swap 1- fib + ] iffalse ; ";
  const struct {
    std::string run;
    Fails fails;
    std::string message;
    std::vector<double> stack;
    std::vector<std::string> block;
    std::string text;
    std::string output;
  } cases[] = {
      // The deepest last call's second form is the last one run.
      {std::string(fib) + "18 fib",
       Fails::no,
       "",
       {2584},
       {"1-", "dup", "fib", "swap", "1-", "fib", "+"},
       "fib",
       ""},
      {std::string(fib) + "1 fib 0 fib",
       Fails::no,
       "",
       {1, 0},
       {"1-", "dup", "fib", "swap", "1-", "fib", "+"},
       "fib",
       ""},
      // A text form and output at every level, on the way back.
      {":t dup 0 > [ 1- t ( x ) .. $n . 1 +n ] iftrue ; 0 =n 3 t",
       Fails::no,
       "",
       {0},
       {"1-", "t", "(", "x", ")", "..", "$n", ".", "1", "+n"},
       "x",
       "x 0 x 1 x 2 "},
      // Values left below at each level, taken back on the way up.
      {":s dup 0 > [ dup 1- s + ] iftrue ; 100 s",
       Fails::no,
       "",
       {5050},
       {"dup", "1-", "s", "+"},
       "s",
       ""},
      // An error at the bottom, three calls down: what each level had pushed stays.
      {":e dup 0 > [ dup 1- e ] iftrue 1 0 mod ; 3 e",
       Fails::domain,
       "division by zero",
       {3, 2, 1, 0},
       {"dup", "1-", "e"},
       "e",
       ""},
      // A word whose calls take more than it gives back runs out of values.
      {":z drop z ; 1 2 z", Fails::range, "stack underflow", {}, {}, "z", ""},
      // Two words that call each other.
      {":ev dup 0 > dup [ swap 1- od swap ] iftrue [ drop 1 ] iffalse ; "
       ":od dup 0 > dup [ swap 1- ev swap ] iftrue [ drop 0 ] iffalse ; 7 ev 8 ev 9 od",
       Fails::no,
       "",
       {0, 1, 1},
       {"drop", "0"},
       "od",
       ""},
      // Three words in a cycle, and an error at the bottom of one: each level's value stays.
      {":ta dup 0 > [ 1- tb 1+ ] iftrue ; :tb dup 0 > [ 1- tc 2 + ] iftrue ; "
       ":tc dup 0 > [ 1- ta 3 + ] iftrue ; 7 ta 5 tc",
       Fails::no,
       "",
       {13, 10},
       {"1-", "tc", "2", "+"},
       "tc",
       ""},
      {":ua dup 0 > [ dup 1- ub ] iftrue ; :ub dup 0 > [ dup 1- uc ] iftrue 0 0 mod ; "
       ":uc dup 0 > [ dup 1- ua ] iftrue ; 4 ua",
       Fails::domain,
       "division by zero",
       {4, 3, 2, 1, 0},
       {"dup", "1-", "uc"},
       "uc",
       ""},
      // Ackermann's function: a branch that leaves a value fewer, and a second on the kept
      // flag, which the first moved back to the top, on every level.
      {":ack over 0 = dup [ rot rot swap drop 1+ swap ] iftrue [ dup 0 = dup { drop drop 1- 1 "
       "ack 1 } iftrue { over swap 1- ack swap 1- swap ack } iffalse ] iffalse ; 2 3 ack 3 3 ack",
       Fails::no,
       "",
       {9, 61},
       {"dup",    "0", "=",    "dup",  "{",  "drop", "drop", "1-", "1",    "ack", "1", "}",
        "iftrue", "{", "over", "swap", "1-", "ack",  "swap", "1-", "swap", "ack", "}", "iffalse"},
       "ack",
       ""},
      // The same, failing a few levels down on one way through it.
      {":ae over 0 = dup [ rot rot swap drop 1+ swap ] iftrue [ dup 0 = dup { drop drop 1- 1 ae "
       "1 } iftrue { over swap 1- ae swap 1- swap 1 0 mod ae } iffalse ] iffalse ; 2 2 ae",
       Fails::domain,
       "division by zero",
       {2, 2, 0, 2},
       {"over", "swap", "1-", "ae", "swap", "1-", "swap", "1", "0", "mod", "ae"},
       "ae",
       ""},
      // A loop inside each level.
      {":w dup 0 > [ 1- w { 1 +n } 3 times ] iftrue ; 0 =n 4 w $n",
       Fails::no,
       "",
       {0, 12},
       {"1", "+n"},
       "w",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    auto& context = loaded.context;
    const CaptureOutput capture;
    run_case(context, c.run, c.fails, c.message);
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(tokens_of(context.block), c.block);
    EXPECT_EQ(context.text, c.text);
    EXPECT_EQ(capture.text(), c.output);
    EXPECT_TRUE(context.terminator.empty());
  }
}

// Stops the run of source at the poll after the next `polls` ones.
void interrupt_after(Context& context, long long polls, const std::string& source) {
  forth::set_poll_budget(context, polls);
  expect_failure<std::runtime_error>(context, source, "interrupted");
  forth::set_poll_budget(context, -1);
}

// A block's frame runs a list that block was made from by a form the list before it
// left open; a one-step definition in it writes block while the frame still runs that
// list, pass after pass, until the budget ends the loop.
TEST(Shapes, ADefinitionInABlocksFrameKeepsTheListItRuns) {
  LoadedContext loaded;
  auto& context = loaded.context;
  interrupt_after(context, 199, "{ 3 :s dup [ dup 1 [ 1- s ] iftrue ; s } while repeat");
  EXPECT_EQ(context.stack, (std::vector<double>{3, 1, 0, 3}));
  EXPECT_EQ(context.terminator, "]");
  EXPECT_THAT(tokens_of(context.block), ElementsAre("dup", "1", "[", "1-", "s"));
  EXPECT_THAT(definition_of(context, "s"), ElementsAre("dup", "[", "dup", "1", "[", "1-", "s"));
}

TEST(Shapes, InterruptInATimesLoopStopsAtTheExactToken) {
  // Ten polls before the first pass ("[", six tokens gathered, "]", "1000000", "times"),
  // then seven a pass: the pass itself, then each of its six tokens.
  constexpr long long before = 10;
  constexpr long long pass = 7;
  const struct {
    long long passes;     // Passes run to their end.
    long long into_pass;  // Polls of the next pass that go before the one that stops it.
    std::vector<double> stack;
    double k;
    double i;
  } cases[] = {
      {37, 0, {}, 37, 36},       // At the pass's own poll: "i" not yet set.
      {37, 1, {}, 37, 37},       // At "1".
      {37, 2, {1}, 37, 37},      // At "+k".
      {37, 3, {}, 38, 37},       // At "$k".
      {37, 5, {38, 2}, 38, 37},  // At "*".
      {37, 6, {76}, 38, 37},     // At "=x".
      // Far beyond any number of polls looked at in one go.
      {54321, 4, {54322}, 54322, 54321},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passes);
    SCOPED_TRACE(c.into_pass);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret("0 =k 0 =x");
    interrupt_after(context, before + pass * c.passes + c.into_pass,
                    "[ 1 +k $k 2 * =x ] 1000000 times");
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(variable(context, "k"), c.k);
    EXPECT_EQ(variable(context, "i"), c.i);
    EXPECT_EQ(variable(context, "x"), 2 * c.passes);
    EXPECT_THAT(tokens_of(context.block), ElementsAre("1", "+k", "$k", "2", "*", "=x"));
    // The next run goes on from there, unbounded.
    context.interpret("clear [ 1 +k ] 2 times $k");
    EXPECT_THAT(context.stack, ElementsAre(c.k + 2));
  }
}

TEST(Shapes, InterruptAfterAFormInALoopCountsEachOfItsTokens) {
  // Nine polls before the first pass ("[", five tokens, "]", "1000", "times"), then six
  // a pass: the pass, "(", "t", ")", "1", "+k".
  const struct {
    long long into_pass;  // Polls of pass 10 before the one that stops it.
    std::vector<double> stack;
    double k;
  } cases[] = {
      {0, {}, 10},   // At the pass's own poll.
      {4, {}, 10},   // At "1", just after the form.
      {5, {1}, 10},  // At "+k".
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.into_pass);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret("0 =k");
    interrupt_after(context, 9 + 6 * 10 + c.into_pass, "[ ( t ) 1 +k ] 1000 times");
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(variable(context, "k"), c.k);
    EXPECT_EQ(context.text, "t");
    EXPECT_TRUE(context.terminator.empty());
  }
}

TEST(Shapes, InterruptInARepeatLoopStopsAtTheExactToken) {
  // Fifteen polls before the first pass ("{", six tokens, "}", "while", "{", three
  // tokens, "}", "repeat"), then ten a pass: the pass, six body tokens, three of the
  // condition. The stop value 0 is popped before the first pass.
  constexpr long long before = 15;
  constexpr long long pass = 10;
  const struct {
    long long into_pass;  // Polls of pass 20 (k becomes 21) before the one that stops it.
    std::vector<double> stack;
    double k;
    double x;
  } cases[] = {
      {0, {}, 20, 400},         // At the pass's own poll.
      {4, {21}, 21, 400},       // At the second "$k".
      {6, {441}, 21, 400},      // At "=x".
      {7, {}, 21, 441},         // At the condition's "$k".
      {9, {21, 100}, 21, 441},  // At "<".
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.into_pass);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret("0 =k 0 =x");
    interrupt_after(context, before + pass * 20 + c.into_pass,
                    "{ 1 +k $k $k * =x } while { $k 100 < } repeat");
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(variable(context, "k"), c.k);
    EXPECT_EQ(variable(context, "x"), c.x);
    EXPECT_THAT(tokens_of(context.loop_body), ElementsAre("1", "+k", "$k", "$k", "*", "=x"));
    EXPECT_THAT(tokens_of(context.block), ElementsAre("$k", "100", "<"));
  }
}

TEST(Shapes, InterruptInACallInsideALoopUnwindsTheFrames) {
  // Seven polls before the loop ("[", three tokens, "]", "100", "times"), then ten a
  // pass: the pass, "$i", "quad", "sq" "dup" "*" twice, "drop".
  const struct {
    long long into_pass;  // Polls of pass 12 before the one that stops it.
    std::vector<double> stack;
  } cases[] = {
      {0, {}},          // At the pass's own poll.
      {2, {12}},        // At "quad".
      {5, {12, 12}},    // At the first "*".
      {8, {144, 144}},  // At the second "*", two frames down.
      {9, {20736}},     // At "drop", back in the loop's list.
  };
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":sq dup * ; :quad sq sq ;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.into_pass);
    context.interpret("clear");
    interrupt_after(context, 7 + 10 * 12 + c.into_pass, "[ $i quad drop ] 100 times");
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(variable(context, "i"), c.into_pass == 0 ? 11 : 12);
    context.interpret("clear 3 quad");
    EXPECT_THAT(context.stack, ElementsAre(81));
  }
}

TEST(Shapes, InterruptAroundAFlagItsFormAndItsCallInARecursiveWord) {
  // "2" and "d" poll first, then each call of d polls "dup" "0" ">" "[" "1-" "d" "]"
  // "iftrue", and its block "1-" "d" while the flag holds: the second call starts at
  // poll 13, its flag, form and call run as one step once the first call has noted them.
  const struct {
    long long poll;  // The poll that stops the run, counted from 1.
    std::vector<double> stack;
    std::string terminator;
    std::vector<std::string> collected;
  } cases[] = {
      {13, {1}, "", {"1-", "d"}},        // At the second call's "dup".
      {15, {1, 1, 0}, "", {"1-", "d"}},  // At its ">".
      {16, {1, 1}, "", {"1-", "d"}},     // At "[", the flag left.
      {17, {1, 1}, "]", {}},             // At "1-", gathered: the form stays open.
      {19, {1, 1}, "]", {"1-", "d"}},    // At "]".
      {20, {1, 1}, "", {"1-", "d"}},     // At "iftrue".
      {21, {1}, "", {"1-", "d"}},        // At the block's "1-", one frame down.
      {25, {0, 0, 0}, "", {"1-", "d"}},  // At the third call's ">".
      {30, {0, 0}, "", {"1-", "d"}},     // At its "iftrue", which would not run the block.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(":d dup 0 > [ 1- d ] iftrue ;");
    interrupt_after(context, c.poll - 1, "2 d");
    EXPECT_EQ(context.stack, c.stack);
    EXPECT_EQ(context.terminator, c.terminator);
    EXPECT_EQ(context.collected, c.collected);
    EXPECT_THAT(tokens_of(context.block), ElementsAre("1-", "d"));
    // Whatever the interrupt left, the next run starts from it and is not stopped.
    if (!c.terminator.empty()) context.interpret("]");
    context.interpret("clear 3 d 2 d");
    EXPECT_THAT(context.stack, ElementsAre(0, 0));
  }
}

// The plain rules leave open the form whose gathering an interrupt stopped, even where
// a stored list's form is otherwise taken in one step.
TEST(Shapes, InterruptWhileAStoredListGathersAFormLeavesItOpen) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret("[ ( a b ) 1 ] /q");
  // "q", "(" and "a" pass; the poll of "b" stops the run.
  interrupt_after(context, 3, "q");
  EXPECT_EQ(context.terminator, ")");
  EXPECT_THAT(context.collected, ElementsAre("a"));
  EXPECT_TRUE(context.stack.empty());
  context.interpret("b ) ..");
  EXPECT_EQ(context.text, "a b");
}

TEST(Shapes, HostWordEditingWhatTheLoopRunsLeavesWhatTheRulesSay) {
  const struct {
    const char* name;
    forth::WordHandler edit;
    const char* setup;
    const char* run;
    std::vector<double> stack;
    Fails fails;
    const char* message;
  } cases[] = {
      {"erases the running word, which finishes; the next pass finds none",
       [](Context& c) { c.words.erase("w"); },
       ":w 1 edit 2 ;",
       "[ w ] 3 times",
       {1, 2},
       Fails::domain,
       "unknown word - w"},
      {"replaces the running word by a native one",
       [](Context& c) { c.words["w"] = [](Context& inner) { inner.push(42); }; },
       ":w 1 edit 2 ;",
       "[ w ] 3 times",
       {1, 2, 42, 42},
       Fails::no,
       ""},
      {"erases the word the loop calls next",
       [](Context& c) { c.words.erase("sq"); },
       ":sq dup * ;",
       "[ $i sq edit ] 3 times",
       {0, 1},
       Fails::domain,
       "unknown word - sq"},
      {"erases a variable the loop reads next",
       [](Context& c) { c.variables.erase("k"); },
       "",
       "[ 1 +k edit $k ] 3 times",
       {},
       Fails::range,
       "_Map_base::at"},
      {"erases a variable the loop writes next",
       [](Context& c) { c.variables.erase("k"); },
       "",
       "[ edit 1 +k $k ] 3 times",
       {1, 1, 1},
       Fails::no,
       ""},
      {"erases \"i\" after each pass has set it",
       [](Context& c) { c.variables.erase("i"); },
       "",
       "[ $i edit ] 3 times",
       {0, 1, 2},
       Fails::no,
       ""},
      {"erases \"i\" before the pass reads it",
       [](Context& c) { c.variables.erase("i"); },
       "",
       "[ edit $i ] 3 times",
       {},
       Fails::range,
       "_Map_base::at"},
      {"replaces every variable's node",
       [](Context& c) {
         c.variables = {{"k", 100}};
       },
       "0 =k",
       "[ 1 +k edit $k ] 2 times $k",
       {100, 100, 100},
       Fails::no,
       ""},
      {"clears every dictionary and loads the built-ins again",
       [](Context& c) {
         const forth::WordHandler kept = c.words["edit"];
         c.words.clear();
         c.aliases.clear();
         c.variables.clear();
         forth::load_builtins(c);
         c.words["edit"] = kept;
       },
       ":w 1 +k $k edit 2 ;",
       "w [ 1 +k $k ] 2 times w",
       {1, 2, 1, 2},
       Fails::domain,
       "unknown word - w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.words["edit"] = c.edit;
    context.interpret(c.setup);
    run_case(context, c.run, c.fails, c.message);
    EXPECT_EQ(context.stack, c.stack);
  }
}

TEST(Shapes, HostWordReplacingTheListsOfARunningLoopChangesOnlyLaterRuns) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.words["edit"] = [](Context& c) {
    c.block = forth::TokenList{"99"};
    c.loop_body = forth::TokenList{"98"};
  };
  context.interpret("0 =k { 1 +k edit } while { $k 3 < } repeat [ $k edit ] 2 times");
  EXPECT_THAT(context.stack, ElementsAre(3, 3));
  EXPECT_THAT(tokens_of(context.block), ElementsAre("99"));
  EXPECT_THAT(tokens_of(context.loop_body), ElementsAre("98"));
  context.interpret("execute");
  EXPECT_THAT(context.stack, ElementsAre(3, 3, 99));
}

}  // namespace
