// C++ code that edits a Context's members between and during evaluations, Contexts on
// several threads, and deep nesting: the next token sees every edit, and nothing that
// a token resolved to earlier outlives the entry it came from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace {

using forth::Context;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

void push_99(Context& context, const std::string&) { context.push(99); }

TEST(CppEdits, NextTokenSeesEveryEdit) {
  const struct {
    const char* name;
    // Runs first, so that the stored lists and the typed tokens have been resolved.
    const char* setup;
    std::function<void(Context&)> edit;
    const char* run;
    std::vector<double> stack;
  } cases[] = {
      {"a sigil replaced in place, for a stored list and a typed line",
       "5 =x [ $x ] /r r $x",
       [](Context& c) { c.sigils['$'] = push_99; },
       "clear r $x",
       {99, 99}},
      {"a word replaced in place",
       "[ 1 2 + ] /r r 1 2 +",
       [](Context& c) { c.words["+"] = [](Context& inner) { inner.push(42); }; },
       "clear r 1 2 +",
       {1, 2, 42, 1, 2, 42}},
      // The dictionaries keep their summed size: one entry fewer, one more.
      {"a word erased and an alias of its name added",
       ":foo 1 ; [ foo ] /r r",
       [](Context& c) {
         c.words.erase("foo");
         c.aliases["foo"] = "7";
       },
       "clear r",
       {7}},
      {"every dictionary cleared, the built-ins loaded again and a kept word re-added",
       ":sq dup * ; [ 3 sq ] /r r",
       [](Context& c) {
         const forth::WordHandler kept = c.words["r"];
         c.words.clear();
         c.aliases.clear();
         c.sigils.clear();
         c.variables.clear();
         c.stack.clear();
         forth::load_builtins(c);
         c.words["r"] = kept;
         c.words["sq"] = forth::UserWord{forth::TokenList{"1+"}};
       },
       "r",
       {4}},
      {"the dictionaries rehashed",
       "[ 1 2 + ] /r r",
       [](Context& c) {
         c.words.rehash(4096);
         c.aliases.rehash(4096);
         c.variables.rehash(4096);
       },
       "clear r",
       {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.interpret(c.setup);
    c.edit(context);
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
  }
}

TEST(CppEdits, HandlerEditsAreSeenByTheNextTokenOfARunningList) {
  const struct {
    const char* name;
    forth::WordHandler edit;
    const char* run;
    std::vector<double> stack;
  } cases[] = {
      {"a handler that erases \"+\" and adds a new one while a loop runs",
       [](Context& c) {
         c.words.erase("+");
         c.words["+"] = [](Context& inner) { inner.push(inner.pop() * inner.pop()); };
       },
       "[ 2 3 + edit ] 2 times",
       {5, 6}},
      {"a handler that replaces a sigil in place",
       [](Context& c) { c.sigils['$'] = push_99; },
       "5 =x [ $x edit $x ] execute",
       {5, 99}},
      {"a handler that erases the loop's counter",
       [](Context& c) { c.variables.clear(); },
       "[ $i edit ] 3 times",
       {0, 1, 2}},
      {"a handler that redefines the word that called it",
       [](Context& c) { c.words["w"] = forth::UserWord{forth::TokenList{"8"}}; },
       ":w edit 1 ; [ w w ] execute",
       {1, 8}},
      // The callers' bodies wait on the engine's frames, held by nothing but the
      // entries the handler replaces or erases: they must finish as they were.
      {"a handler that redefines a word whose call waits two calls down",
       [](Context& c) { c.words["w"] = forth::UserWord{forth::TokenList{"8"}}; },
       ":w x 1 ; :x y 2 ; :y edit 3 ; w w",
       {3, 2, 1, 8}},
      {"a handler that erases the words whose calls wait",
       [](Context& c) {
         c.words.erase("w");
         c.words.erase("x");
       },
       ":w x 1 ; :x edit 2 ; w",
       {2, 1}},
      {"a handler that replaces the block a waiting call runs",
       [](Context& c) { c.block = forth::TokenList{"9"}; },
       ":x edit 2 ; [ x 1 ] execute execute",
       {2, 1, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedContext loaded;
    auto& context = loaded.context;
    context.words["edit"] = c.edit;
    context.interpret(c.run);
    EXPECT_EQ(context.stack, c.stack);
  }
}

TEST(CppEdits, HandlersCalledDirectlyRunAgainstTheirEdits) {
  LoadedContext loaded;
  auto& context = loaded.context;
  // One list, run by "r" and by "times" (the second block equals it, so it is kept).
  context.interpret("[ 1 2 + ] /r r [ 1 2 + ] 1 times clear");
  context.words["+"] = [](Context& inner) { inner.push(42); };
  context.words["r"](context);
  context.push(1);
  context.words["times"](context);
  (*context.words["r"].target<forth::UserWord>())(context);
  EXPECT_THAT(context.stack, ElementsAre(1, 2, 42, 1, 2, 42, 1, 2, 42));
}

// A block written from C++ and then run by a direct call: the call must run the block
// as written, not the one the last form of a list set, nor that list's freed notes.
TEST(CppEdits, BlockWrittenFromCppThenRunByADirectCall) {
  const struct {
    const char* name;
    const char* setup;
    // Writes block and calls a handler, between evaluations or inside one.
    std::function<void(Context&)> edit;
    std::vector<double> stack;
  } cases[] = {
      {"a shorter block, run by execute",
       ":w [ 1 2 ] execute ; :v execute ; w",
       [](Context& c) {
         c.block = forth::TokenList{"7"};
         c.words.at("v")(c);
       },
       {1, 2, 7}},
      {"a longer block, run by iftrue",
       ":w [ 1 2 ] execute ; :v 1 iftrue ; w",
       [](Context& c) {
         c.block = forth::TokenList{"7", "8", "9"};
         c.words.at("v")(c);
       },
       {1, 2, 7, 8, 9}},
      {"the word whose form set the block erased first",
       ":w [ 1 2 ] execute ; :v execute ; w",
       [](Context& c) {
         c.words.erase("w");
         c.block = forth::TokenList{"7", "8", "9"};
         c.words.at("v")(c);
       },
       {1, 2, 7, 8, 9}},
      {"inside one handler: the form's word run, the block written, then the caller",
       ":w [ 1 2 ] execute ; :v execute ;",
       [](Context& c) {
         c.words.at("w")(c);
         c.block = forth::TokenList{"5", "6", "7"};
         c.words.at("v")(c);
       },
       {1, 2, 5, 6, 7}},
      {"by times and by the loop of repeat",
       ":w [ 1 2 ] execute ; w",
       [](Context& c) {
         c.block = forth::TokenList{"3"};
         c.push(2);
         c.words.at("times")(c);
         c.words.at("w")(c);
         c.loop_body = forth::TokenList{"4"};
         c.block = forth::TokenList{"0"};
         c.push(0);
         c.words.at("repeat")(c);
       },
       {1, 2, 3, 3, 1, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LoadedContext loaded;
      loaded.context.interpret(c.setup);
      c.edit(loaded.context);
      EXPECT_EQ(loaded.context.stack, c.stack);
    }
    {
      // The same from a handler of the embedder's, called by a running list.
      LoadedContext loaded;
      auto& context = loaded.context;
      context.interpret(c.setup);
      context.words["edit"] = c.edit;
      context.interpret("[ edit ] execute");
      EXPECT_EQ(context.stack, c.stack);
    }
  }
}

TEST(CppEdits, DictionariesSwappedBetweenContexts) {
  LoadedContext first;
  LoadedContext second;
  first.context.interpret(":w 1 ; [ w ] /r r");
  second.context.interpret(":w 2 ; [ w ] /r r");
  std::swap(first.context.words, second.context.words);
  first.context.interpret("clear r");
  second.context.interpret("r");
  EXPECT_THAT(first.context.stack, ElementsAre(2));
  // The second Context's "clear" went with its words: its stack keeps the first run.
  EXPECT_THAT(second.context.stack, ElementsAre(2, 1));
}

TEST(CppEdits, UserWordCarriedToANewContextRunsThere) {
  forth::UserWord kept;
  {
    LoadedContext old;
    old.context.interpret(":w 1 2 + ; w w");
    kept = *old.context.words["w"].target<forth::UserWord>();
  }
  LoadedContext fresh;
  auto& context = fresh.context;
  context.words["w"] = kept;
  context.interpret("w :+ * ; w");
  EXPECT_THAT(context.stack, ElementsAre(3, 2));
}

TEST(CppEdits, DefinitionsInALoopAgainstAHostWordAndKeptHandlers) {
  LoadedContext loaded;
  auto& context = loaded.context;
  std::vector<forth::WordHandler> kept;
  // Between the loop's definitions of w, a host word keeps w's handler and replaces it.
  context.words["replace_w"] = [&kept](Context& c) {
    kept.push_back(c.words["w"]);
    c.words["w"] = [](Context& inner) { inner.push(99); };
  };
  context.interpret("[ :w 1 ; w replace_w w :w 2 ; w :w 2 ; w ] 2 times");
  EXPECT_THAT(context.stack, ElementsAre(1, 99, 2, 2, 1, 99, 2, 2));
  // Each kept copy still runs the body its word had, whatever the loop did after.
  context.stack.clear();
  for (const auto& handler : kept) handler(context);
  EXPECT_THAT(context.stack, ElementsAre(1, 1));
  // A copy kept before the loop redefines w over the same tokens and then other ones.
  context.interpret("clear :v 3 ;");
  const forth::WordHandler before = context.words["v"];
  context.interpret("[ :v 3 ; v :v 4 ; v ] 2 times");
  before(context);
  EXPECT_THAT(context.stack, ElementsAre(3, 4, 3, 4, 3));
}

// Deep enough to need more than a small part of a thread's stack in every build.
constexpr const char* countdown_word = ":down dup 0 > [ 1- down ] iftrue ;";

TEST(Threads, NewContextOnASecondThreadNestsAsDeeplyAsOnTheFirst) {
  LoadedContext first;
  first.context.interpret(std::string(countdown_word) + " 1000 down");
  std::vector<double> stack;
  std::thread worker([&] {
    LoadedContext second;
    second.context.interpret(std::string(countdown_word) + " 1000 down");
    stack = second.context.stack;
  });
  worker.join();
  EXPECT_THAT(stack, ElementsAre(0));
  EXPECT_THAT(first.context.stack, ElementsAre(0));
}

TEST(Threads, TwoContextsRunAtOnceSharingACarriedWord) {
  LoadedContext first;
  first.context.interpret(":w 0 =n [ 1 +n ] 1000 times $n ; [ w ] /r");
  // Copied while no other thread uses the original: the copies share their tokens.
  const forth::WordHandler carried_w = first.context.words["w"];
  const forth::WordHandler carried_r = first.context.words["r"];
  auto work = [](Context& context) {
    for (int round = 0; round < 200; ++round) {
      context.interpret("r drop w drop 3 4 + drop");
    }
    forth::set_poll_budget(context, 100);
    EXPECT_THROW(context.interpret("[ ] 1000 times"), std::runtime_error);
    context.interpret("r");
  };
  std::vector<double> second_stack;
  std::thread worker([&] {
    LoadedContext second;
    second.context.words["w"] = carried_w;
    second.context.words["r"] = carried_r;
    work(second.context);
    second_stack = second.context.stack;
  });
  work(first.context);
  worker.join();
  EXPECT_THAT(first.context.stack, ElementsAre(1000));
  EXPECT_THAT(second_stack, ElementsAre(1000));
}

TEST(Threads, TwoContextsRedefineACarriedWordOverItsOwnTokens) {
  LoadedContext first;
  first.context.interpret(":w 1 2 + ; [ w ] /r r drop");
  const forth::WordHandler carried_w = first.context.words["w"];
  const forth::WordHandler carried_r = first.context.words["r"];
  // Each redefinition may keep the list it finds, which the other Context may run.
  auto work = [](Context& context) {
    for (int round = 0; round < 200; ++round) {
      context.interpret("{ :w 1 2 + ; w drop r drop ( w ) @a a drop } 5 times");
    }
    context.interpret("w r");
  };
  std::vector<double> second_stack;
  std::thread worker([&] {
    LoadedContext second;
    second.context.words["w"] = carried_w;
    second.context.words["r"] = carried_r;
    work(second.context);
    second_stack = second.context.stack;
  });
  work(first.context);
  worker.join();
  EXPECT_THAT(first.context.stack, ElementsAre(3, 3));
  EXPECT_THAT(second_stack, ElementsAre(3, 3));
}

// Runs work on a new thread with a stack of size bytes.
void on_thread_with_stack(std::size_t size, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0);
  pthread_t thread;
  const auto start = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&work)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Runaway nesting on the smallest stack a thread can have ends in the bound's error,
// not in a fault while that error unwinds; such a stack may leave no room to nest at
// all. On a stack of 64 KiB the Context then goes on working in every build.
TEST(Nesting, RunawayNestingOnTheSmallestThreadStacks) {
  const std::string itself = testing::TempDir() + "tolva_includes_itself.tv";
  std::ofstream(itself) << "( " << itself << " ) included\n";
  const std::string shapes[] = {":r interpret ; r", ":f f ; f", "[ execute ] execute", ":] ] ; [ ]",
                                "( " + itself + " ) included"};
  const std::size_t smallest = std::max<std::size_t>(
      PTHREAD_STACK_MIN, static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN)));
  for (const std::size_t size : {smallest, smallest + 4096, std::size_t{64} << 10}) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(shape + " on " + std::to_string(size) + " bytes");
      std::string error;
      std::vector<double> stack;
      on_thread_with_stack(size, [&] {
        LoadedContext loaded;
        auto& context = loaded.context;
        context.input.str("r");
        try {
          context.interpret(shape);
        } catch (const std::runtime_error& caught) {
          error = caught.what();
        }
        if (size < (std::size_t{64} << 10)) return;
        // Braces, since one shape redefines "]" and leaves its form open.
        context.terminator.clear();
        context.interpret("clear 1 2 + :d dup 0 > { 1- d } iftrue ; 50 d");
        stack = context.stack;
      });
      EXPECT_EQ(error, "nesting too deep");
      if (size >= (std::size_t{64} << 10)) {
        EXPECT_THAT(stack, ElementsAre(3, 0));
      }
    }
  }
  std::remove(itself.c_str());
}

TEST(Nesting, TenThousandNestedUserWordCalls) {
  LoadedContext loaded;
  auto& context = loaded.context;
  context.interpret(countdown_word);
  auto run = [&] { context.interpret("10000 down"); };
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  run();
  EXPECT_THAT(context.stack, ElementsAre(0));
#else
  // Debug and sanitizer frames are several times larger: the bound may come first,
  // and must then stop the run cleanly.
  try {
    run();
    EXPECT_THAT(context.stack, ElementsAre(0));
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), StrEq("nesting too deep"));
  }
#endif
  context.interpret("clear 2 3 +");
  EXPECT_THAT(context.stack, ElementsAre(5));
}

}  // namespace
