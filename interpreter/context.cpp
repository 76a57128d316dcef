// The data stack, token lists and the call of a user-defined word.
#include "context.hpp"

#include <stdexcept>
#include <utility>

namespace forth {

TokenList::TokenList(std::vector<std::string> tokens)
    : items(std::make_shared<const std::vector<std::string>>(std::move(tokens))) {}

TokenList::TokenList(std::initializer_list<std::string> tokens)
    : TokenList(std::vector<std::string>(tokens)) {}

double Context::pop() {
  if (stack.empty()) throw std::out_of_range("stack underflow");
  const double top = stack.back();
  stack.pop_back();
  return top;
}

void run_tokens(Context& context, const TokenList& list) {
  for (const auto& token : list) context.eval(token, true);
}

void UserWord::operator()(Context& context) const {
  // A copy: the body may redefine this very word, which destroys *this while the
  // call goes on. Nothing below may touch a member.
  const TokenList body = tokens;
  run_tokens(context, body);
}

}  // namespace forth
