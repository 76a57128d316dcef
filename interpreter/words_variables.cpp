// Variable sigils: =name stores, +name adds, -name subtracts, $name reads.
#include <stdexcept>
#include <string>

#include "words.hpp"

namespace forth {

void sigil_store(Context& context, const std::string& name) {
  // The entry is made before the pop: on an empty stack a new name is left at 0.
  double& variable = context.variables[name];
  variable = context.pop();
}

void sigil_add_to(Context& context, const std::string& name) {
  // Popped first: on an empty stack no entry is made.
  const double value = context.pop();
  double& variable = context.variables[name];
  variable = value + variable;
}

void sigil_subtract_from(Context& context, const std::string& name) {
  const double value = context.pop();
  double& variable = context.variables[name];
  variable = variable - value;
}

void sigil_fetch(Context& context, const std::string& name) {
  const auto entry = context.variables.find(name);
  if (entry == context.variables.end()) throw std::out_of_range("_Map_base::at");
  context.push(entry->second);
}

}  // namespace forth
