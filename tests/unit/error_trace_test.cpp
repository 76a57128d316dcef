// The trace an error leaves for a program around the interpreter: the token running in
// each text and stream line it left, and in each user word and block, innermost first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosting.hpp"
#include "test_support.hpp"

namespace {

using forth::ErrorTrace;

// "word at token" for each call, "in compiled loop" for one whose token is not known.
std::vector<std::string> calls_of(const ErrorTrace& trace) {
  std::vector<std::string> calls;
  for (const auto& call : trace.calls) {
    calls.push_back(call.word + (call.in_compiled_loop ? " in its loop" : " at " + call.token));
  }
  return calls;
}

std::string token_of(const forth::ErrorPlace& place) {
  return place.text.substr(place.token.offset, place.token.size);
}

TEST(ErrorTrace, NamesTheTokenOfEachWordAndBlockInnermostFirst) {
  const struct {
    const char* definitions;
    const char* run;
    const char* top_token;
    std::vector<std::string> calls;
  } cases[] = {
      {":avg + 2 / ; :report avg . ;", "clear 1 report", "report", {"avg at +", "report at avg"}},
      {"", "[ 1 0 / drop $zz ] execute", "execute", {"block at $zz"}},
      {":w $i 5 - drop drop ;", "[ w ] 10 times", "times", {"w at drop", "block at w"}},
      {":f =x ;", "clear [ f ] 1 iftrue", "iftrue", {"f at =x", "block at f"}},
      {":g 1 frob ;", "5 =n { g } while { $n } 0 repeat", "repeat", {"g at frob", "block at g"}},
      // A word defined after the word that calls it.
      {":outer inner ; :inner 7 nope ;", "outer", "outer", {"inner at nope", "outer at inner"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    LoadedContext loaded;
    loaded.context.interpret(c.definitions);
    EXPECT_ANY_THROW(loaded.context.interpret(c.run));
    const ErrorTrace& trace = forth::last_error_trace(loaded.context);
    EXPECT_EQ(calls_of(trace), c.calls);
    ASSERT_EQ(trace.places.size(), 1u);
    EXPECT_EQ(trace.places[0].text, c.run);
    EXPECT_EQ(token_of(trace.places[0]), c.top_token);
    EXPECT_EQ(trace.calls_left_out, 0u);
  }
}

TEST(ErrorTrace, KeepsTheInnermostCallsAndCountsTheRest) {
  LoadedContext loaded;
  // Twelve calls of c, each but the last through the block of its iftrue.
  loaded.context.interpret(":c 1 - dup [ c ] iftrue 1 0 frob ;");
  EXPECT_ANY_THROW(loaded.context.interpret("12 c"));
  const ErrorTrace& trace = forth::last_error_trace(loaded.context);
  ASSERT_EQ(trace.calls.size(), forth::max_error_calls);
  EXPECT_EQ(calls_of(trace)[0], "c at frob");
  EXPECT_EQ(calls_of(trace)[1], "block at c");
  EXPECT_EQ(calls_of(trace)[2], "c at iftrue");
  EXPECT_EQ(trace.calls.size() + trace.calls_left_out, 12u + 11u);
}

TEST(ErrorTrace, GivesEachStreamLineWithItsSourceAndTheTextsAroundIt) {
  LoadedContext loaded;
  forth::Context& context = loaded.context;
  // A word of the caller's that runs a named stream, as "included" runs a file.
  context.words["inner"] = [](forth::Context& running) {
    std::istringstream lines("1\n  2 frob 3\n");
    forth::interpret_lines(running, lines, "inner.tv");
  };
  std::istringstream outer("1 2\n( a ) inner 4\n");
  EXPECT_THROW(forth::interpret_lines(context, outer, "outer.tv"), std::domain_error);
  const ErrorTrace& trace = forth::last_error_trace(context);
  ASSERT_EQ(trace.places.size(), 2u);
  EXPECT_EQ(trace.places[0].source, "inner.tv");
  EXPECT_EQ(trace.places[0].line, 2u);
  EXPECT_EQ(trace.places[0].text, "  2 frob 3");
  EXPECT_EQ(trace.places[0].token.offset, 4u);
  EXPECT_EQ(token_of(trace.places[0]), "frob");
  EXPECT_EQ(trace.places[1].source, "outer.tv");
  EXPECT_EQ(trace.places[1].line, 2u);
  EXPECT_EQ(token_of(trace.places[1]), "inner");
  EXPECT_TRUE(trace.calls.empty());
}

TEST(ErrorTrace, KeepsTheInnermostTextsAndTheOutermost) {
  LoadedContext loaded;
  forth::Context& context = loaded.context;
  // Each run of "nest" runs one more level of text, 30 in all, the innermost failing.
  context.words["nest"] = [](forth::Context& running) {
    const double depth = running.pop();
    if (depth == 0) throw std::domain_error("innermost");
    running.interpret(std::to_string(static_cast<int>(depth) - 1) + " nest");
  };
  EXPECT_THROW(context.interpret("29 nest"), std::domain_error);
  const ErrorTrace& trace = forth::last_error_trace(context);
  ASSERT_EQ(trace.places.size(), forth::max_error_places);
  EXPECT_EQ(trace.places.size() + trace.places_left_out, 30u);
  EXPECT_EQ(trace.places.front().text, "0 nest");
  EXPECT_EQ(trace.places.back().text, "29 nest");
}

TEST(ErrorTrace, IsOfTheLastErrorUntilCleared) {
  LoadedContext loaded;
  forth::Context& context = loaded.context;
  EXPECT_TRUE(forth::last_error_trace(context).places.empty());
  EXPECT_ANY_THROW(context.interpret("1 first"));
  EXPECT_ANY_THROW(context.interpret("second 2"));
  EXPECT_EQ(forth::last_error_trace(context).places.size(), 1u);
  EXPECT_EQ(token_of(forth::last_error_trace(context).places[0]), "second");
  // A run without an error leaves the trace as it was.
  context.interpret("1 2 +");
  EXPECT_EQ(token_of(forth::last_error_trace(context).places[0]), "second");
  forth::clear_error_trace(context);
  EXPECT_TRUE(forth::last_error_trace(context).places.empty());
}

}  // namespace
