// Output words: numbers, characters, spaces, line ends, text, listings and ?name.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hosting.hpp"
#include "numbers.hpp"
#include "words.hpp"

namespace forth {
namespace {

// Puts bytes straight into std::cout's buffer. It keeps std::cout.write's rules (nothing
// is written once the stream has failed; a short write marks it bad) without its sentry,
// whose set-up and tear-down cost more than copying a number's few bytes.
void put(const char* data, std::size_t size) {
  if (!std::cout.good()) return;
  const auto length = static_cast<std::streamsize>(size);
  if (std::cout.rdbuf()->sputn(data, length) != length) std::cout.setstate(std::ios::badbit);
}

// What std::cout.flush does: the buffer's one write, a failure marking the stream bad.
void flush_output() {
  if (!std::cout.good()) return;
  if (std::cout.rdbuf()->pubsync() == -1) std::cout.setstate(std::ios::badbit);
}

void write_number(double value) {
  char text[max_number_text + 1];
  const std::size_t length = format_number(value, text);
  text[length] = ' ';
  put(text, length + 1);
}

// Writes each key followed by one space, in the map's own iteration order, then a
// newline; listings are never sorted.
template <typename Map, typename Write>
void list_keys(const Map& map, Write write_key) {
  std::string line;
  for (const auto& entry : map) {
    write_key(line, entry.first);
    line += ' ';
  }
  line += '\n';
  std::cout << line << std::flush;
}

}  // namespace

void print_number(double value) { write_number(value); }

void emit_byte(double value) {
  // The low byte of the 16-bit conversion: 321 writes 'A', -1 the byte 255.
  const auto code = static_cast<std::uint16_t>(to_int16(value));
  std::cout.put(static_cast<char>(code & 0xFF));
}

void word_print_top(Context& context) { write_number(context.pop()); }

void word_emit(Context& context) { emit_byte(context.pop()); }

void word_space(Context&) { std::cout.put(' '); }

void word_spaces(Context& context) {
  const std::int32_t count = to_int32(context.pop());
  // In blocks, polling between them, so that a huge count can be interrupted.
  static const std::string blanks(4096, ' ');
  for (std::int64_t left = count; left > 0;) {
    poll_interrupt(context);
    const auto chunk = std::min<std::int64_t>(left, static_cast<std::int64_t>(blanks.size()));
    std::cout.write(blanks.data(), chunk);
    left -= chunk;
  }
}

void word_newline(Context&) {
  put("\n", 1);
  flush_output();
}

void word_print_text(Context& context) {
  std::cout.write(context.text.data(), static_cast<std::streamsize>(context.text.size()));
  std::cout.put(' ');
}

void word_print_stack(Context& context) {
  std::string line;
  char text[max_number_text];
  for (const double value : context.stack) {
    line.append(text, format_number(value, text));
    line += ' ';
  }
  line += '\n';
  std::cout << line << std::flush;
}

void word_list_words(Context& context) {
  list_keys(context.words, [](std::string& line, const std::string& name) { line += name; });
}

void word_list_sigils(Context& context) {
  list_keys(context.sigils, [](std::string& line, char sigil) { line += sigil; });
}

void word_list_aliases(Context& context) {
  list_keys(context.aliases, [](std::string& line, const std::string& name) { line += name; });
}

void sigil_show(Context& context, const std::string& name) {
  const auto entry = context.words.find(name);
  if (entry == context.words.end()) throw std::domain_error("unknown word - " + name);
  const auto* user_word = entry->second.target<UserWord>();
  if (user_word == nullptr) {
    std::cout << "(native code)\n" << std::flush;
    return;
  }
  std::string line = join_tokens(user_word->tokens.begin(), user_word->tokens.end());
  line += '\n';
  std::cout << line << std::flush;
}

}  // namespace forth
