// Native loops: every run of a fused loop leaves what the plain rules leave. The plain
// reference runs the same loop on lists that another Context owns, which run by the
// plain rules alone.
#include "loops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.hpp"
#include "hosting.hpp"
#include "test_support.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A list that a throwaway Context has claimed, so that running it elsewhere takes the
// plain rules.
forth::TokenList plain_list(const std::vector<std::string>& tokens) {
  static LoadedContext owner;
  forth::TokenList list(tokens);
  owner.context.block = list;
  owner.context.interpret("0 times");  // Claims the list and runs nothing.
  owner.context.block = forth::TokenList();
  return list;
}

struct LoopCase {
  const char* name;
  const char* setup;
  std::vector<std::string> body;
  std::vector<std::string> condition;
  const char* loop;  // "N times", or "S repeat", S the stop value.
};

// Everything a run can leave: values bit for bit (NaN's sign, -0), variables, output,
// the error, the forms' members, and where the next polls stand.
struct Outcome {
  std::vector<std::uint64_t> stack;
  std::map<std::string, std::uint64_t> variables;
  std::string output;
  std::string error;
  std::vector<std::string> forms;  // block, loop_body, collected, terminator and text.
  std::string after;               // What a probe run after the loop leaves: the polls left over.

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "stack " << outcome.stack.size() << " values, error '" << outcome.error << "', output '"
       << outcome.output << "', after '" << outcome.after << "'";
}

std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

std::string join(const std::vector<std::string>& tokens) {
  std::string joined;
  for (const std::string& token : tokens) joined += token + " ";
  return joined;
}

// Runs the case; a budget of -1 runs it unbounded.
Outcome run_case(const LoopCase& c, bool fused, long long budget, bool* was_fused = nullptr) {
  LoadedContext loaded;
  forth::Context& context = loaded.context;
  context.interpret(c.setup);
  const forth::TokenList body = fused ? forth::TokenList(c.body) : plain_list(c.body);
  const forth::TokenList condition =
      fused ? forth::TokenList(c.condition) : plain_list(c.condition);
  Outcome outcome;
  {
    const CaptureOutput capture;
    forth::set_poll_budget(context, budget);
    try {
      if (std::string(c.loop).ends_with("times")) {
        context.block = body;
      } else {
        context.loop_body = body;
        context.block = condition;
      }
      context.interpret(c.loop);
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    if (was_fused != nullptr) *was_fused = forth::runs_fused(forth::engine_of(context), body);
    for (const forth::TokenList* list : {&context.block, &context.loop_body}) {
      outcome.forms.push_back(join(std::vector<std::string>(list->begin(), list->end())));
    }
    outcome.forms.push_back(join(context.collected));
    outcome.forms.push_back(context.terminator);
    outcome.forms.push_back(context.text);
    // The polls left over show in how far a probe gets before the budget stops it; typed
    // tokens, so that it leaves the loop's state alone.
    std::string probe = "0 =probe";
    for (int count = 0; count < 40; ++count) probe += " 1 +probe";
    try {
      context.interpret(probe);
    } catch (const std::exception& e) {
      outcome.after = e.what();
    }
    forth::set_poll_budget(context, -1);
    outcome.after += " " + std::to_string(context.variables["probe"]);
    outcome.output = capture.text();
  }
  for (const double value : context.stack) outcome.stack.push_back(bits(value));
  for (const auto& [name, value] : context.variables) outcome.variables[name] = bits(value);
  return outcome;
}

const LoopCase cases[] = {
    {"count a variable", "0 =n", {"1", "+n"}, {}, "1000 times"},
    {"count the loop variable", "5 =i", {"2", "+i"}, {}, "100 times"},
    {"series",
     "0 =s 1 =t",
     {"$t", "2", "$i", "*", "1+", "/", "+s", "$t", "negate", "=t"},
     {},
     "500 times"},
    {"print", "", {"$i", "7", "mod", ".", "cr"}, {}, "30 times"},
    {"user words' bodies",
     ":sq dup * ; :e ; :acc sq e +s ; 0 =s",
     {"$i", "acc", "e"},
     {},
     "50 times"},
    {"a word's division by zero in pass 3",
     ":m swap mod ;",
     {"$i", "3", "-", "0", "m", "."},
     {},
     "10 times"},
    {"repeat with words", ":more $n 40 < ; :inc 1 +n ; 0 =n", {"inc"}, {"more"}, "0 repeat"},
    // Counting loops however they are spelled.
    {"count reversed", "0 =n", {"1", "+n"}, {"40", "$n", ">"}, "0 repeat"},
    {"count to a limit in a variable",
     "0 =n 40 =lim",
     {"$n", "1+", "=n"},
     {"$n", "$lim", "<"},
     "0 repeat"},
    {"the limit moving too",
     "0 =n 90 =lim",
     {"2", "+n", "1", "-lim", "$n", "drop"},
     {"$lim", "$n", ">"},
     "0 repeat"},
    {"two counters and a store",
     "0 =n 0 =j",
     {"1", "+n", "3", "+j", "7", "=k"},
     {"$j", "100", "<"},
     "0 repeat"},
    {"until on a sum of halves", "0 =n", {"0.5", "+n"}, {"$n", "7", ">="}, "1 repeat"},
    {"a counter and a sum", "0 =n 0 =s", {"1", "+n", "2", "+s"}, {"$n", "25", "<"}, "0 repeat"},
    {"the sum tested", "0 =n 0 =s", {"1", "+n", "3", "-s"}, {"-100", "$s", "<"}, "0 repeat"},
    {"one counter twice", "0 =n", {"1", "+n", "2", "+n"}, {"$n", "50", "<"}, "0 repeat"},
    {"a counter against itself", "0 =n", {"1", "+n"}, {"$n", "$n", "<>"}, "0 repeat"},
    {"stack count to a variable", "30 =lim 0", {"1+"}, {"dup", "$lim", "<"}, "0 repeat"},
    {"stack count respelled", "0", {"1", "+", "dup", "drop"}, {"dup", "30", "<"}, "0 repeat"},
    {"a count that never ends before the budget",
     "0 =n",
     {"1", "+n"},
     {"$n", "nan", "<"},
     "0 repeat"},
    {"output words", "( hi )", {"65", "emit", "space", "..", "$i", "."}, {}, "5 times"},
    {"division by zero in pass 3", "", {"$i", "3", "-", "0", "swap", "mod", "."}, {}, "10 times"},
    {"underflow in pass 3", "1 2 3", {"+"}, {}, "5 times"},
    {"shuffles before an operation",
     "0 =s",
     {"$i",   "10", "swap", "-",    "+s",   "$i",   "1+",   "3",    "over", "/", "+",
      "+s",   "7",  "$i",   "swap", "over", "-",    "+",    "+s",   "$i",   "2", "swap",
      "over", "<",  "+",    "+s",   "$i",   "2",    "swap", "over", "mod",  "+", "+s",
      "$i",   "5",  "swap", "over", "dup",  "drop", "+",    "+",    "+s"},
     {},
     "8 times"},
    // Divisions by powers of two, which compile to multiplications: results in the
    // subnormals and beyond the largest double, and divisors at both ends of the range.
    {"division by powers of two",
     "0 =s",
     {"$i", "3", "-", "dup", "4", "/", "+s", "dup", "2", "negate", "/", "+s", "0.25", "/", "+s"},
     {},
     "9 times"},
    {"division by powers of two at the ends of the range, and by others",
     "0 =s 0 =t 0 =u 0 =w",
     {"1e-300", "1e-10", "*",  "$i",        "*",  "8",  "/",  "+t", "$i", "8.98846567431158e307",
      "/",      "+t",    "$i", "0x1p-1022", "/",  "+s", "$t", "2",  "/",  "+s",
      "$i",     "3",     "/",  "+u",        "$i", "10", "/",  "+w"},
     {},
     "9 times"},
    // Divisors of a power of two's magnitude, dividends of either sign and the extremes.
    {"mod by powers of two",
     "0 =s",
     {"$i",     "9",          "-",   "dup", "4", "mod", "+s", "dup",        "8",
      "negate", "mod",        "+s",  "dup", "1", "mod", "+s", "2147483648", "*",
      "dup",    "2147483648", "mod", "+s",  "2", "mod", "+s"},
     {},
     "18 times"},
    {"swap mod by zero in pass 3", "", {"$i", "3", "-", "7", "swap", "mod"}, {}, "6 times"},
    {"over mod by zero in pass 3", "", {"$i", "3", "-", "8", "over", "mod"}, {}, "6 times"},
    {"swap over mod by zero in pass 3",
     "",
     {"8", "$i", "3", "-", "swap", "over", "mod"},
     {},
     "6 times"},
    {"if-else on a kept flag",
     "0 =s",
     {"$i", "3", "mod", "dup", "[", "1", "+s", "]", "iftrue", "dup", "[", "2", "+s", "]", "iffalse",
      "drop"},
     {},
     "20 times"},
    {"pairs of shuffles, and the top with itself",
     "0 =s",
     {"$i",  "1",   "2",   "swap", "drop", "+", "3",    "4",    "drop", "drop", "5", "6",
      "rot", "rot", "-",   "+",    "7",    "8", "-rot", "-rot", "over", "over", "-", "+",
      "+",   "+",   "dup", "*",    "dup",  "+", "dup",  "dup",  "<",    "+",    "+s"},
     {},
     "12 times"},
    {"counting down with copies",
     "0 =s",
     {"$i", "1-", "dup", "7", "swap", "1-", "+", "+", "+s"},
     {},
     "20 times"},
    {"a word that calls itself, as a loop calls it",
     ":f dup 2 < dup [ 0 + ] iftrue [ 1- dup f swap 1- f + ] iffalse ; 0 =s",
     {"$i", "7", "mod", "f", "+s"},
     {},
     "20 times"},
    {"three words that call each other in turn, as a loop calls the first",
     ":ta dup 0 > [ 1- tb 1+ ] iftrue ; :tb dup 0 > [ 1- tc 2 + ] iftrue ; "
     ":tc dup 0 > [ 1- ta 3 + ] iftrue ; 0 =s",
     {"$i", "9", "mod", "ta", "+s"},
     {},
     "20 times"},
    // A branch that leaves a value fewer, and a second on the flag that the first kept,
    // moved back to the top by rot or -rot, which evens the depth out again.
    {"branches of two depths, evened out by the kept flag",
     ":q over 0 = dup [ rot rot swap drop swap ] iftrue [ + ] iffalse ; "
     ":r over 0 = dup [ -rot drop swap ] iftrue [ swap drop ] iffalse ; 0 =s",
     {"$i", "3", "mod", "$i", "q", "+s", "$i", "2", "mod", "7", "r", "+s"},
     {},
     "20 times"},
    {"Euclid's steps",
     "0 =s",
     {"$i", "1+", "360", "{", "swap", "over", "mod", "}", "while", "{", "dup", "0", "<>", "}",
      "repeat", "drop", "+s"},
     {},
     "30 times"},
    {"an inner loop in a branch, a second after it, a third inside a fourth",
     ":inner { 1 +m } while { $m 4 mod } repeat ; 0 =n 0 =m 0 =s",
     {"$i", "2",      "mod",  "[",      "{",     "1", "+n", "}", "while", "{", "$n",  "3", "mod",
      "}",  "repeat", "]",    "iftrue", "$i",    "{", "1-", "}", "until", "{", "dup", "0", "<=",
      "}",  "repeat", "drop", "{",      "inner", "1", "+n", "}", "while", "{", "$n",  "5", "mod",
      "}",  "repeat", "$n",   "$m",     "+",     "+s"},
     {},
     "30 times"},
    // Passes that leave different depths, by a branch that pushes or drops on some; the
    // drops run the stack out part way, where the plain pass reports it.
    {"a branch that pushes on some passes",
     "",
     {"$i", "3", "mod", "0", "=", "{", "$i", "}", "iftrue"},
     {},
     "40 times"},
    {"a branch that drops on some passes",
     "1 2 3 4 5 6 7",
     {"$i", "2", "mod", "{", "drop", "}", "iftrue", "$i", "5", "mod", "0", "=", "{", "drop", "}",
      "iftrue"},
     {},
     "40 times"},
    {"a repeat body that pushes on some passes",
     "0 =n",
     {"1", "+n", "$n", "3", "mod", "0", "=", "{", "$n", "}", "iftrue"},
     {"$n", "40", "<"},
     "0 repeat"},
    {"a repeat body that drops on some passes",
     "0 =n 1 2 3 4 5",
     {"1", "+n", "$n", "2", "mod", "{", "drop", "}", "iftrue"},
     {"dup", "0", "<>"},
     "0 repeat"},
    {"a repeat condition that pushes on some passes",
     "0 =n",
     {"1", "+n"},
     {"$n", "2", "mod", "{", "$n", "}", "iftrue", "$n", "40", "<"},
     "0 repeat"},
    // Each op that makes the flag of the branch after it, with either branch, the flag a
    // comparison's, a sum's, NaN or -0.
    {"flags made right before their branches",
     "0 =s 0 =z 1 =one 0 0 / =nan",
     {"$i",     "3",   "mod", "dup", "1",       "=",    "{",      "1",   "+s",      "}",
      "iftrue", "dup", "2",   "-",   "{",       "2",    "+s",     "}",   "iffalse", "$i",
      "4",      "<",   "{",   "4",   "+s",      "}",    "iftrue", "$z",  "$i",      "<",
      "{",      "8",   "+s",  "}",   "iffalse", "$i",   "5",      "mod", "$one",    "-",
      "{",      "16",  "+s",  "}",   "iftrue",  "$i",   "$one",   "+",   "$nan",    "*",
      "{",      "32",  "+s",  "}",   "iffalse", "$nan", "{",      "64",  "+s",      "}",
      "iftrue", "$i",  "2",   "mod", "negate",  "not",  "{",      "128", "+s",      "}",
      "iftrue", "$i",  "7",   "<>",  "{",       "256",  "+s",     "}",   "iffalse"},
     {},
     "30 times"},
    // "spaces" polls once for each 4096 it writes, so a pass polls a count of its own.
    {"spaces, long ones polling as they write",
     "0 =s",
     {"$i", "3", "mod", "3000", "*", "spaces", "1", "+s", "$i", "2", "mod", "{", "1", "spaces", "}",
      "iftrue"},
     {},
     "10 times"},
    // A comment's opening word leaves collected as it was and its tokens go after it;
    // its closing word empties it, after a block form or a text form alike.
    {"comments in a body",
     "0 =s",
     {"{",     "1",  "+s", "}",   "/*", "run", "it", "*/", "execute", "$i", "/*", "the",
      "index", "*/", "3",  "mod", "+s", "(",   "x",  ")",  "/*",      "y",  "*/"},
     {},
     "20 times"},
    {"a comment last, after a block form",
     "0 =s",
     {"{", "$i", "}", "execute", "+s", "/*", "done", "*/"},
     {},
     "20 times"},
    {"a comment whose closing word is a user's",
     ":*/ 5 ; 0 =s",
     {"$i", "/*", "x", "*/", "+s", "+s"},
     {},
     "20 times"},
    {"inner until ending on dup N op",
     "0 =s",
     {"$i", "{", "1+", "}", "until", "{", "dup", "4", ">=", "}", "repeat", "+s"},
     {},
     "7 times"},
    {"mod of variables by zero before tokens that only poll",
     "0 =s",
     {"$i", "7", "mod", "dup", "drop", "+s", "$i", "2", "-", "=u", "$i", "$u", "mod", "dup", "drop",
      "+s"},
     {},
     "6 times"},
    {"a variable's mod by the number zero on a later pass, before tokens that only poll",
     "0 =s",
     {"1", "+s", "$i", "3", "=", "{", "$i", "0", "mod", "7", "drop", "}", "iftrue"},
     {},
     "6 times"},
    {"mod by the number zero on a later pass, before tokens that only poll",
     "0 =s",
     {"1", "+s", "$i", "3", "=", "{", "$i", "1+", "0", "mod", "7", "drop", "}", "iftrue"},
     {},
     "6 times"},
    {"mod of variables by zero on a later pass, before tokens that only poll",
     "0 =s 0 =z",
     {"1", "+s", "$i", "3", "=", "{", "$i", "$z", "mod", "7", "drop", "}", "iftrue"},
     {},
     "6 times"},
    {"mod by the number zero before tokens that only poll",
     "",
     {"$i", "0", "mod", "dup", "drop"},
     {},
     "6 times"},
    {"mod by a number, a value stored and kept",
     "0 =s 0 =t",
     {"$i", "=t", "$t", "7", "mod", "+s"},
     {},
     "20 times"},
    {"products into variables",
     "1 =x 0 =y 0.5 =d",
     {"$x", "$d", "*", "-y", "$y", "$d", "*", "+x", "$x", "$y", "-", "=x", "$x", "$x", "/", "+x"},
     {},
     "30 times"},
    {"mod by 0", "0 =s 0 =i", {"$i", "+s", "$s", "0", "mod"}, {}, "3 times"},
    {"mod of variables, by 0 in pass 4",
     "0 =s 0 =i 9 =t",
     {"$i", "3", "-", "=d", "$t", "$d", "mod", "+s"},
     {},
     "6 times"},
    {"underflow in pass 1", "", {"1", "swap"}, {}, "5 times"},
    {"stack words",
     "0",
     {"1", "2", "swap", "over", "rot", "-rot", "2dup", "drop", "drop", "+", "+", "+"},
     {},
     "20 times"},
    {"growing stack", "", {"$i", "depth", "dup", "*", "/mod"}, {}, "50 times"},
    {"variable shapes",
     "1 =a 2 =b 0 =c",
     {"3",      "-a", "2",  "=b", "$b", "$a", "-",  "+c",     "5",  "$a", "/",  "+c", "$a",
      "negate", "+c", "10", "$c", "*",  "=b", "$a", "negate", "=c", "$b", "1-", "=b"},
     {},
     "40 times"},
    {"comparisons",
     "0 =s",
     {"$i", "5",  "<", "$i", "5", "<=", "$i", "5",  ">", "$i", "5", ">=", "$i", "5", "=", "$i",
      "5",  "<>", "+", "+",  "+", "+",  "+",  "+s", "2", "$i", "<", "+s", "$i", "2", "=", "+s"},
     {},
     "12 times"},
    {"nan and zeros",
     "0",
     {"$i", "nan", "min", "0",      "max", "abs", "not", "1",      "and", "0",
      "or", "+",   "0",   "negate", "nan", "max", "0",   "negate", "min", "+"},
     {},
     "9 times"},
    {"variables made by the first pass", "", {"$i", "+s", "1", "-d", "7", "=e"}, {}, "6 times"},
    {"missing variable", "", {"1", "$nope"}, {}, "3 times"},
    {"empty body", "", {}, {}, "7 times"},
    {"count with repeat", "0 =n", {"1", "+n"}, {"$n", "1000", "<"}, "0 repeat"},
    {"count on the stack", "0", {"1+"}, {"dup", "1000", "<"}, "0 repeat"},
    {"count two variables",
     "0 =n 0 =m",
     {"1", "+m", "2", "+n"},
     {"$n", "$m", "-", "30", "<"},
     "0 repeat"},
    {"until a nan turns into 1", "0 =n", {"1", "+n"}, {"$n", "5", ">=", "dup", "/"}, "1 repeat"},
    {"only exact equality stops", "0 =n", {"1", "+n"}, {"$n", "30", "<", "2", "*"}, "0 repeat"},
    {"condition ending in a call", "0 =n", {"1", "+n"}, {"$n", "20", "-", "abs"}, "0 repeat"},
    {"empty lists on an empty stack", "", {}, {}, "0 repeat"},
    {"nothing left for the pop", "1 2 3", {}, {"drop"}, "0 repeat"},
    {"drop until the stack runs out", "1 2 3", {"drop"}, {"1"}, "0 repeat"},
    {"drop while the stack is deep", "1 2 3 4 5 6", {"drop"}, {"depth", "2", ">"}, "0 repeat"},
    // Forms, and the control words that run their blocks at once.
    {"branches",
     "0 =a 0 =b",
     {"$i", "2", "mod", "[", "1", "+a", "]", "iftrue", "$i", "3", "mod", "{", "1", "+b", "}",
      "iffalse"},
     {},
     "30 times"},
    {"if and else through a variable in a word",
     ":step dup 2 mod =odd $odd [ 3 * 1+ ] iftrue $odd not [ 2 / ] iftrue ; 0 =odd 0 =s",
     {"$i", "7", "+", "step", "+s"},
     {},
     "25 times"},
    {"a word with a while loop",
     ":gcd { swap over mod } while { dup 0 <> } repeat drop ; 0 =s",
     {"$i", "1+", "12", "gcd", "+s"},
     {},
     "40 times"},
    {"a word with an until loop",
     ":count 0 =j { 1 +j 1 +n } until { $j 3 >= } repeat ; 0 =n",
     {"count"},
     {},
     "20 times"},
    {"a word with times, sharing i",
     ":inner [ $i +s ] 5 times ; 0 =s",
     {"inner", "$i", "+s"},
     {},
     "10 times"},
    {"inner counts of every kind",
     "0 =n",
     {"$i", "2", "-", "[", "1", "+n", "]", "times"},
     {},
     "6 times"},
    {"texts and blocks left behind",
     "",
     {"(", "x", "$i", ")", "..", "[", "1", "2", "]", "{", "a", "}"},
     {},
     "4 times"},
    {"a text last", "", {"[", "1", "]", "(", "y", ")"}, {}, "3 times"},
    {"a form run by execute",
     "0 =s",
     {"[", "{", "7", "}", "8", "]", "execute", "+s"},
     {},
     "5 times"},
    {"a condition with a form", "0 =n", {"1", "+n"}, {"[", "1", "]", "$n", "5", "<"}, "0 repeat"},
    {"division by zero in a block in pass 3",
     "0 =s",
     {"1", "[", "1", "$i", "2", "-", "mod", "+s", "]", "iftrue"},
     {},
     "5 times"},
    {"a block that is not balanced", "", {"1", "[", "drop", "drop", "]", "iftrue"}, {}, "3 times"},
    {"a control word apart from its form",
     "0 =s",
     {"{", "1", "}", "$s", "drop", "execute", "+s"},
     {},
     "4 times"},
    {"a loop apart from its forms",
     ":body { 1 +n } ; :test { $n 30 < } ; 0 =n",
     {"body", "until", "$n", "drop", "test", "2", "drop", "repeat", "$n", "+s"},
     {},
     "3 times"},
    {"while's value replaced before repeat",
     "0 =n",
     {"{", "1", "+n", "}", "while", "{", "$n", "3", "mod", "}", "drop", "1", "repeat"},
     {},
     "4 times"},
    {"a stop that is neither while's nor until's",
     "0 =n",
     {"{", "1", "+n", "}", "while", "{", "$n", "4", "mod", "}", "drop", "3", "repeat"},
     {},
     "40 times"},
    // Compiled as if it were while's, the inner loop would end on the first pass.
    {"a stop that the ops do not know",
     "0 =n 1 =one",
     {"{", "1", "+n", "}", "while", "{", "$n", "3", "mod", "}", "drop", "$one", "repeat"},
     {},
     "40 times"},
    {"an inner times loop pushing more than the ops around it",
     "0 =s",
     {"[", "1", "2", "3", "4", "+", "+", "+", "+s", "]", "3", "times"},
     {},
     "20 times"},
    {"a branch whose block holds a form",
     "0 =s",
     {"$i", "2", "mod", "[", "{", "5", "}", "]", "iftrue", "execute", "+s"},
     {},
     "6 times"},
};

TEST(Loops, FusedLoopsLeaveWhatThePlainRulesLeave) {
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool fused = false;
    const Outcome expected = run_case(c, false, -1);
    EXPECT_EQ(run_case(c, true, -1, &fused), expected);
    // Every case but those that fail on the first pass runs natively.
    const std::string name = c.name;
    if (name != "missing variable" && name != "underflow in pass 1" && !c.body.empty() &&
        name != "mod by the number zero before tokens that only poll" &&
        name != "a block that is not balanced" && name != "a branch whose block holds a form" &&
        name != "a stop that the ops do not know" &&
        name != "a comment whose closing word is a user's") {
      EXPECT_TRUE(fused);
    }
  }
}

TEST(Loops, AnInterruptByBudgetStopsAtTheSameTokenAsThePlainRules) {
  // Every budget up to a few passes past the loop's start, then a few in passes far in,
  // where the fused loop has run whole batches first.
  std::vector<long long> budgets;
  for (long long budget = 0; budget < 120; ++budget) budgets.push_back(budget);
  for (long long budget : {1000, 1001, 1002, 1003, 16384, 16385, 16390, 20000, 20001}) {
    budgets.push_back(budget);
  }
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const long long budget : budgets) {
      SCOPED_TRACE(budget);
      ASSERT_EQ(run_case(c, true, budget), run_case(c, false, budget));
    }
  }
}

TEST(Loops, LoopsThatNeverEndStopOnlyByInterrupt) {
  const LoopCase endless[] = {
      {"nan stop value", "0 =n", {"1", "+n"}, {"$n", "10", "<"}, "nan repeat"},
      {"nan result", "0", {"1+"}, {"0", "0", "/"}, "0 repeat"},
      {"until with 2", "0 =n", {"1", "+n"}, {"2"}, "1 repeat"},
  };
  for (const LoopCase& c : endless) {
    SCOPED_TRACE(c.name);
    for (const long long budget : {7, 50000}) {
      const Outcome fused = run_case(c, true, budget);
      EXPECT_EQ(fused.error, "interrupted");
      EXPECT_EQ(fused, run_case(c, false, budget));
    }
  }
}

TEST(Loops, NestedTimesShareTheLoopVariable) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":inner [ 1 +n ] 3 times ; 0 =n 0 =s 0 =f");
  context.interpret("[ inner $i +s ] 4 times");
  context.interpret("[ $i +f inner ] 4 times");
  context.interpret("$n $s $f $i");
  // After each inner loop "i" holds its last index, 2, until the outer pass sets it.
  EXPECT_THAT(context.stack, ElementsAre(24, 8, 6, 2));
}

TEST(Loops, AHostWordKeepsALoopOnThePlainRules) {
  LoadedContext loaded;
  auto& context = loaded.context;
  // It may do anything: here it erases the variable the loop counts.
  context.words["forget"] = [](forth::Context& c) { c.variables.erase("n"); };
  const forth::TokenList body({"1", "+n", "$n", "forget"});
  context.block = body;
  context.interpret("5 times");
  EXPECT_FALSE(forth::runs_fused(forth::engine_of(context), body));
  EXPECT_THAT(context.stack, ElementsAre(1, 1, 1, 1, 1));
  EXPECT_FALSE(context.variables.contains("n"));
}

TEST(Loops, AWordReplacedBetweenRunsIsSeenByTheNextRun) {
  LoadedContext loaded;
  auto& context = loaded.context;
  const forth::TokenList body({"$i", "+"});
  context.block = body;
  context.interpret("0 4 times");
  EXPECT_TRUE(forth::runs_fused(forth::engine_of(context), body));
  context.words["+"] = context.words["*"];  // From C++, between evaluations.
  context.interpret("drop 1 4 times");
  EXPECT_THAT(context.stack, ElementsAre(0));  // 1 * 0 * 1 * 2 * 3
  // Now a user word, whose body the next run takes in (a short loop compiled again
  // once it runs twice in one evaluation).
  context.interpret(":+ 1 ; drop 2 3 times 3 times");
  EXPECT_TRUE(forth::runs_fused(forth::engine_of(context), body));
  EXPECT_THAT(context.stack, ElementsAre(2, 0, 1, 1, 1, 2, 1, 0, 1, 1, 1, 2, 1));
}

// A loop's code is kept from one evaluation to the next only while its tokens resolve
// to the same ops: variables erased and made again from C++ between them move, the
// loop's own "i" too.
TEST(Loops, VariablesMadeAgainBetweenRunsAreTheNextRunsOwn) {
  LoadedContext loaded;
  auto& context = loaded.context;
  const forth::TokenList body({"1", "+n", "2", "+m"});
  context.block = body;
  context.interpret("0 =n 0 =m 0 =i 20 times");  // "i" exists as the code is made.
  ASSERT_TRUE(forth::runs_fused(forth::engine_of(context), body));
  int filler = 0;
  for (const char* erased : {"i", "n"}) {
    SCOPED_TRACE(erased);
    const double n = context.variables["n"];
    context.variables.erase(erased);
    // Other nodes first, so that the new one is unlikely to reuse the old address.
    for (int more = 0; more < 64; ++more) context.variables["f" + std::to_string(filler++)] = 0;
    context.variables["n"] = n;
    context.block = body;
    context.interpret("30 times");
    EXPECT_TRUE(forth::runs_fused(forth::engine_of(context), body));
    EXPECT_EQ(context.variables["n"], n + 30);
    EXPECT_EQ(context.variables["i"], 29);
  }
  EXPECT_EQ(context.variables["m"], 160);
}

// A word whose form gathers the very list a loop then runs: that list's code takes the
// word in, form and all. Its code must not hold the list that owns it, or neither is
// ever freed (the sanitizer build's leak check fails this test then).
TEST(Loops, ALoopOverTheListItsOwnCodeGathersIsFreed) {
  struct Program {
    const char* text;
    double n;
  };
  for (const Program& program : {Program{":t { 1 +n t } ; 0 =n t 20 times", 20},
                                 Program{":t { $n 30 < t } ; 0 =n { 1 +n } while t repeat", 30}}) {
    SCOPED_TRACE(program.text);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(program.text);
    EXPECT_TRUE(forth::runs_fused(forth::engine_of(context), context.block));
    EXPECT_EQ(context.variables["n"], program.n);
  }
}

TEST(Loops, ControlWordsApartAndOtherSigilsAreNotFused) {
  const char* const bodies[] = {"0 iftrue 1 +n", "1 +n 'one"};
  for (const char* text : bodies) {
    SCOPED_TRACE(text);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(std::string(":one 1 ; 0 =n [ ") + text + " ]");
    const forth::TokenList body = context.block;
    context.interpret("3 times $n");
    EXPECT_FALSE(forth::runs_fused(forth::engine_of(context), body));
    EXPECT_EQ(context.stack.back(), 3);
  }
}

// A loop body run three times after setup, in a Context of its own: whether its list ran
// compiled, and n at the end.
struct ThreePasses {
  const char* setup;
  const char* body;
  bool fused;
  double n;
};

void expect_three_passes(const ThreePasses& c) {
  SCOPED_TRACE(std::string(c.setup) + " / " + c.body);
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(std::string(c.setup) + " 0 =n [ " + c.body + " ]");
  const forth::TokenList body = context.block;
  context.interpret("3 times $n");
  EXPECT_EQ(forth::runs_fused(forth::engine_of(context), body), c.fused);
  EXPECT_EQ(context.stack.back(), c.n);
}

// An alias to a number or a word runs as its replacement, with the second poll the
// replacement's evaluation makes; "@" may give it another replacement within one
// evaluation, which the loop's next entry sees.
TEST(Loops, AliasesRunAsTheirReplacements) {
  const ThreePasses aliased[] = {
      {"", "1 true +n", true, 3},
      {"( 2 ) @two", "two +n", true, 6},
      {":one 1 ; ( one ) @uno", "uno +n", true, 3},
      {"( + ) @plus", "1 $n plus =n", true, 3},
      {"( $n ) @en", "1 en + =n", false, 3},  // A sigil form: the plain rules.
  };
  for (const auto& c : aliased) expect_three_passes(c);
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret("0 =n ( 2 ) @two { [ two +n ] 100 times ( 5 ) @two } 2 times $n");
  EXPECT_THAT(context.stack, ElementsAre(700));
  // Two polls for the alias: the budget ends in the second pass.
  context.interpret("clear 0 =n ( 2 ) @two [ two +n ]");
  forth::set_poll_budget(context, 6);
  EXPECT_THAT([&] { context.interpret("100 times"); },
              ThrowsMessage<std::runtime_error>(StrEq("interrupted")));
  forth::set_poll_budget(context, -1);
  EXPECT_THAT(context.stack, ElementsAre());
  EXPECT_EQ(context.variables["n"], 2);
}

// A word that calls itself cannot be taken in; a loop that calls it stays compiled and
// calls the word's own code, with the word's polls, bound and values as the rules'.
TEST(Loops, WordsThatCallThemselvesKeepALoopCompiled) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(
      ":fib dup 2 < dup [ 0 + ] iftrue [ 1- dup fib swap 1- fib + ] iffalse ; "
      "0 =s [ $i 12 mod fib +s ]");
  const forth::TokenList body = context.block;
  context.interpret("60 times $s");
  EXPECT_TRUE(forth::runs_fused(forth::engine_of(context), body));
  EXPECT_THAT(context.stack, ElementsAre(5 * (0 + 1 + 1 + 2 + 3 + 5 + 8 + 13 + 21 + 34 + 55 + 89)));
  // Redefined, the word is called as it is now.
  context.interpret("clear 0 =s :fib drop 1 ; [ $i 12 mod fib +s ] 60 times $s");
  EXPECT_THAT(context.stack, ElementsAre(60));
  // Stopped by the nesting bound, again and again: each run gives back its frames.
  context.interpret(":f f ; [ f ]");
  for (int run = 0; run < 3; ++run) {
    EXPECT_THAT([&] { context.interpret("20 times"); },
                ThrowsMessage<std::runtime_error>(StrEq("nesting too deep")));
    EXPECT_EQ(forth::engine_of(context).returns_used, 0u);
  }
}

// A user word's call in a loop body runs as its body's ops, a few calls deep, with the
// polls of its own token, while no definition replaces a word.
TEST(Loops, UserWordsCalledInALoopAreTakenIn) {
  const ThreePasses calls[] = {
      {":one 1 ;", "one +n", true, 3},
      {":e ; :one e 1 e ;", "e one +n e", true, 3},
      {":a b ; :b c ; :c d ; :d e ; :e f ; :f g ; :g h ; :h 1 +n ;", "a", true, 3},
      // Too deep: token by token.
      {":a b ; :b c ; :c d ; :d e ; :e f ; :f g ; :g h ; :h j ; :j 1 +n ;", "a", false, 3},
      {":one 1 ; ( 2 ) @one", "one +n", true, 6},  // An alias comes first.
  };
  for (const auto& c : calls) expect_three_passes(c);
  // Redefined between runs, and a poll budget that ends inside a call's body.
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(":one 1 ; 0 =n [ one +n ] 3 times :one 2 ; [ one +n ] 3 times $n");
  EXPECT_THAT(context.stack, ElementsAre(9));
  context.interpret("clear 0 =n");
  // Six polls for the typed tokens, four a pass: the thirteenth is the second pass's "2".
  forth::set_poll_budget(context, 12);
  EXPECT_THAT([&] { context.interpret("[ one +n ] 5 times"); },
              ThrowsMessage<std::runtime_error>(StrEq("interrupted")));
  forth::set_poll_budget(context, -1);
  EXPECT_THAT(context.stack, ElementsAre());
  EXPECT_EQ(context.variables.at("n"), 2);
  EXPECT_EQ(context.variables.at("i"), 1);
}

}  // namespace
