// Shared helpers for the unit tests: a loaded Context and captured standard output.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "builtins.hpp"
#include "context.hpp"
#include "host.hpp"

// Redirects std::cout into a string for the guard's lifetime.
class CaptureOutput {
 public:
  CaptureOutput() : saved(std::cout.rdbuf(captured.rdbuf())) {}
  ~CaptureOutput() { std::cout.rdbuf(saved); }
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  std::string text() const { return captured.str(); }

 private:
  std::ostringstream captured;
  std::streambuf* saved;
};

// A Context set up as main sets it up: built-in words, then host words.
struct LoadedContext {
  forth::Context context;
  LoadedContext() {
    forth::load_builtins(context);
    install_host_words(context);
  }
};

// Interprets source in context and returns what it wrote to standard output.
inline std::string output_of(forth::Context& context, const std::string& source) {
  const CaptureOutput capture;
  context.interpret(source);
  return capture.text();
}
