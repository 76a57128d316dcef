// The manual's glossary is the help table's: every built-in, sigil, alias and host word
// with its stack effect and line, in the table's order, so that the manual and the
// prompt's help key never say different things.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.hpp"
#include "host.hpp"

namespace {

// Text as roff prints it: backslashes and minus signs escaped.
std::string roff(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A text line that does not start with a control character ("." or "'").
std::string text_line(std::string_view text) {
  const std::string line = roff(text);
  return (line.starts_with('.') || line.starts_with('\'') ? "\\&" : "") + line + "\n";
}

std::string entry(const forth::BuiltinHelp& help) {
  std::string head = "\\fB" + roff(help.name) + "\\fR";
  if (help.kind == forth::BuiltinHelp::Kind::sigil) head += "\\fINAME\\fR";
  if (!help.effect.empty()) head += " " + roff(help.effect);
  return ".TP\n" + head + "\n" + text_line(help.summary);
}

// The glossary section as the tables give it.
std::string expected_glossary() {
  using Kind = forth::BuiltinHelp::Kind;
  const struct {
    const char* title;
    Kind kind;
  } parts[] = {{"Words", Kind::word}, {"Sigils", Kind::sigil}, {"Aliases", Kind::alias}};
  std::string text = ".SH GLOSSARY\n";
  text +=
      "What each built-in takes from the stack and leaves on it, as the help key at the\n"
      "prompt shows it.\n";
  for (const auto& part : parts) {
    text += ".SS " + std::string(part.title) + "\n";
    for (const auto& help : forth::builtin_glossary()) {
      if (help.kind == part.kind) text += entry(help);
    }
  }
  text += ".SS \"Host words\"\n";
  for (const auto& help : host_glossary()) text += entry(help);
  return text;
}

TEST(ManualGlossary, IsTheHelpTable) {
  std::ifstream file(TOLVA_MANUAL);
  ASSERT_TRUE(file.is_open()) << TOLVA_MANUAL;
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string manual = whole.str();
  const std::string expected = expected_glossary();
  // What it should be, to paste in, when it is not.
  std::ofstream(std::string(TOLVA_BINARY_DIR) + "/glossary.roff") << expected;
  const std::size_t start = manual.find(".SH GLOSSARY\n");
  ASSERT_NE(start, std::string::npos) << "no GLOSSARY section";
  const std::size_t end = manual.find("\n.SH ", start + 1);
  const std::string glossary =
      manual.substr(start, end == std::string::npos ? end : end + 1 - start);
  EXPECT_EQ(glossary, expected) << "the section as the tables give it is in " << TOLVA_BINARY_DIR
                                << "/glossary.roff";
}

}  // namespace
