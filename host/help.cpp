// Help on one token at the prompt: what a word takes and gives, what a user word is made
// of, what a variable holds. The built-ins' and host words' lines come from their one
// glossary table, which the manual follows too.
#include <string>
#include <string_view>
#include <vector>

#include "builtins.hpp"
#include "host.hpp"
#include "names.hpp"
#include "numbers.hpp"

namespace {

std::string described(const forth::BuiltinHelp& help) {
  std::string line(help.name);
  if (!help.effect.empty()) line += " " + std::string(help.effect);
  return line + "  " + std::string(help.summary);
}

// The number as "." would print it, without its trailing space.
std::string shown_number(double value) {
  char text[forth::max_number_text];
  return std::string(text, forth::format_number(value, text));
}

std::string help_on_name(forth::Context& context, std::string_view name) {
  const std::string key(name);
  if (const auto alias = context.aliases.find(key); alias != context.aliases.end()) {
    return key + " is an alias of '" + alias->second + "'";
  }
  if (const auto word = context.words.find(key); word != context.words.end()) {
    if (const auto* user = word->second.target<forth::UserWord>()) {
      std::string line = ":" + key;
      for (const std::string& token : user->tokens) line += " " + token;
      return line + " ;";
    }
    if (const auto* help = host_word_help(name)) return described(*help);
    if (const auto* help = forth::builtin_help(name)) return described(*help);
    return key + "  (native code)";
  }
  return {};
}

}  // namespace

std::string help_on(forth::Context& context, std::string_view token) {
  if (token.empty()) return "Type a word and press the help key (F1 or Alt-H) on it.";
  std::string line = help_on_name(context, token);
  if (!line.empty()) return line;
  // A sigil form: the sigil's line, and what its name is now.
  const char sigil = token.front();
  if (context.sigils.contains(sigil)) {
    const std::string name(token.substr(1));
    if (const auto* help =
            forth::builtin_help(token.substr(0, 1), forth::BuiltinHelp::Kind::sigil)) {
      line = std::string(help->effect) + "  " + std::string(help->summary);
    }
    if (sigil == '$' || sigil == '=' || sigil == '+' || sigil == '-') {
      const auto variable = context.variables.find(name);
      line += variable != context.variables.end()
                  ? "; " + name + " = " + shown_number(variable->second)
                  : "; " + name + " is not set";
    } else if (sigil == '?' || sigil == '\'') {
      const std::string about = help_on_name(context, name);
      line += "; " + (about.empty() ? "'" + name + "' is no word" : about);
    }
    return line;
  }
  double value = 0;
  if (forth::read_literal(std::string(token).c_str(), value) == forth::LiteralResult::number) {
    return std::string(token) + " is the number " + shown_number(value);
  }
  std::vector<std::string_view> names;
  for (const auto& entry : context.words) names.push_back(entry.first);
  for (const auto& entry : context.aliases) names.push_back(entry.first);
  const std::string nearest =
      forth::nearest_name(token, names, [](std::string_view entry) { return entry; });
  line = "'" + std::string(token) + "' is no word";
  if (!nearest.empty()) line += "; did you mean '" + nearest + "'?";
  return line;
}
