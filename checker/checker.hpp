// tolva-check exists because the language fails silently or far from the cause: an
// unclosed form swallows the rest of a file, forms do not nest, "2*" runs as the number
// 2, "-1" changes a variable, and a misspelt word in a definition is found only when it
// runs. The checker follows a program as evaluation would, without running it, and
// reports what will almost surely go wrong. It splits tokens and reads numbers with the
// interpreter's own functions, takes every name from an installed Context and every
// built-in's stack effect from the core's table, so that it follows the depth where
// that is certain.
#pragma once

#include <cstddef>
#include <fstream>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "context.hpp"

namespace checker {

// The names that a freshly started tolva knows, read from its dictionaries.
struct Vocabulary {
  std::unordered_set<std::string> words;
  std::unordered_map<std::string, std::string> aliases;
  std::unordered_set<char> sigils;
};

// Opens path as tolva opens a program: false for what cannot be opened, a directory (which
// opens on Linux but has no lines) or a path with a NUL (which would name a shorter one),
// with the reason in reason when it is given.
bool open_program_file(const std::string& path, std::ifstream& file, std::string* reason = nullptr);

// Reads the names of context's words, aliases and sigils.
Vocabulary read_vocabulary(const forth::Context& context);

// One warning: where (1-based line, column in bytes of the token's first byte), what
// will happen and what was probably meant, and the name of the check.
struct Finding {
  std::string file;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
  std::string check;
};

// What checking one program found, in the order of the program's tokens.
struct Report {
  std::vector<Finding> findings;
  std::vector<std::string> notes;  // Said once each; they do not count as warnings.
};

// Checks a program read line by line, as a PROGRAM file runs: a lone "\" ends its line.
// name is how findings name the input; path, when not empty, is the file itself, so that
// an "included" of it is not followed again.
Report check_lines(const Vocabulary& vocabulary, const std::string& name, const std::string& path,
                   std::istream& in);
// Checks code given as one text, as "-e" runs it: a lone "\" ends the rest of the whole
// code, and lines are counted by the newlines inside it.
Report check_code(const Vocabulary& vocabulary, const std::string& name, std::string_view code);

}  // namespace checker
