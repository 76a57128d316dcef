// Embeds Tolva: adds a word written in C++, runs a line, reads the results from C++.
#include <iostream>
#include <stdexcept>
#include <tolva/builtins.hpp>
#include <tolva/context.hpp>

int main() {
  forth::Context context;
  forth::load_builtins(context);

  // ( a b -- mean ): a word is any callable that takes the Context.
  context.words["mean"] = [](forth::Context& c) {
    const double b = c.pop();
    const double a = c.pop();
    c.push((a + b) / 2);
  };

  // Tolva's output words write to std::cout.
  context.interpret("3 4 mean dup . cr =m $m 10 *");
  std::cout << "top: " << context.stack.back() << ", m: " << context.variables.at("m") << '\n';

  // An error is an exception; the Context keeps what the line did before it failed.
  try {
    context.interpret("1 frob 2");
  } catch (const std::domain_error& error) {
    std::cout << "error: " << error.what() << ", depth: " << context.stack.size() << '\n';
  }
}
