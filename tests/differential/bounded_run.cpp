// The program the differential test runs on each build: standard input line by line, as
// the interactive loop runs it through a pipe, but with every line under a poll budget
// and the whole Context written out wherever a line fails and at the end.
//
// Two builds that differ only in how stored lists are evaluated must agree on all of
// it. Output, errors and status alone miss a wrong collected, block or loop_body, so
// the dump shows every member a program can reach. The budget turns a run-away loop
// into an "interrupted" at an exact token (both builds must stop at the same one)
// instead of a timeout that decides nothing, and the word "budget" ( n -- ) lets a
// program set the next interrupt itself, in the middle of a loop or a call.
//
// With "whole", the input runs as a program file does: all of it in one evaluation
// from outside (so what tokens resolved to carries over from line to line), ended by
// the first error, under one budget for all its lines.
//
//     bounded_run [POLLS_PER_LINE [whole]]
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "builtins.hpp"
#include "host.hpp"
#include "hosting.hpp"
#include "standard_output.hpp"

namespace {

long long polls_per_line = 200000;
bool whole = false;

std::string number_text(double value) {
  // Exact, so that two values printed alike by "." still differ here.
  char text[40];
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

void dump_list(const char* label, const forth::TokenList& list) {
  std::cout << label << " [" << list.size() << "]";
  for (const std::string& token : list) std::cout << " <" << token << ">";
  std::cout << '\n';
}

template <typename Map, typename Show>
void dump_sorted(const char* label, const Map& map, Show show) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : map) {
    std::string line;
    if (show(line, key, value)) lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::cout << label << " [" << lines.size() << "]\n";
  for (const std::string& line : lines) std::cout << "  " << line << '\n';
}

// Everything a program can reach: the members, each variable exactly, every user
// word's tokens and every alias.
void dump_state(forth::Context& context) {
  std::cout << "--- state\nstack [" << context.stack.size() << "]";
  for (const double value : context.stack) std::cout << ' ' << number_text(value);
  std::cout << "\nterminator <" << context.terminator << ">\ncollected ["
            << context.collected.size() << "]";
  for (const std::string& token : context.collected) std::cout << " <" << token << ">";
  std::cout << '\n';
  dump_list("block", context.block);
  dump_list("loop_body", context.loop_body);
  std::cout << "text <" << context.text << ">\n";
  dump_sorted("variables", context.variables,
              [](std::string& line, const std::string& name, double value) {
                line = "<" + name + "> " + number_text(value);
                return true;
              });
  dump_sorted("user words", context.words,
              [](std::string& line, const std::string& name, const forth::WordHandler& handler) {
                const auto* word = handler.target<forth::UserWord>();
                if (word == nullptr) return false;
                line = "<" + name + "> [" + std::to_string(word->tokens.size()) + "]";
                for (const std::string& token : word->tokens) line += " <" + token + ">";
                return true;
              });
  dump_sorted("aliases", context.aliases,
              [](std::string& line, const std::string& name, const std::string& replacement) {
                line = "<" + name + "> <" + replacement + ">";
                return true;
              });
  std::cout << "words " << context.words.size() << "\n---\n" << std::flush;
}

void word_budget(forth::Context& context) {
  forth::set_poll_budget(context, static_cast<long long>(context.pop()));
}

int run() {
  forth::Context context;
  forth::load_builtins(context);
  install_host_words(context);
  context.words["budget"] = word_budget;
  try {
    if (whole) {
      forth::set_poll_budget(context, polls_per_line * 4);
      run_reporting([&] { forth::interpret_lines(context, std::cin); });
      forth::set_poll_budget(context, -1);
      dump_state(context);
      return 0;
    }
    std::string line;
    while (forth::read_line(std::cin, line)) {
      forth::set_poll_budget(context, polls_per_line);
      if (run_reporting([&] { context.interpret(line); })) {
        std::cout << "ok\n";
      } else {
        dump_state(context);
      }
    }
  } catch (const ExitRequest& request) {
    dump_state(context);
    return request.status;
  }
  forth::set_poll_budget(context, -1);
  dump_state(context);
  return 0;
}

void* run_thread(void* status) {
  // All of this thread's stack is the evaluation's, beyond the process's stack limit,
  // which the bound would otherwise take for the room there is.
  pthread_attr_t own;
  void* lowest = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &own) == 0) {
    if (pthread_attr_getstack(&own, &lowest, &size) == 0) forth::use_native_stack(lowest, size);
    pthread_attr_destroy(&own);
  }
  *static_cast<int*>(status) = run();
  forth::use_native_stack(nullptr, 0);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) polls_per_line = std::atoll(argv[1]);
  whole = argc > 2 && std::string(argv[2]) == "whole";
  std::ios::sync_with_stdio(false);
  install_standard_output();
  // Reports go into the output at the place where they happen.
  std::cerr.rdbuf(std::cout.rdbuf());
  // A stack so large that the count of the nesting bound, the same in both builds,
  // always stops a runaway before the room left on the stack does: native recursion
  // costs each build a different amount of it.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::size_t{128} << 20);
  int status = 2;
  pthread_t thread;
  if (pthread_create(&thread, &attributes, run_thread, &status) != 0) return 3;
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return finish_standard_output() != 0 ? 2 : status;
}
