// At a terminal, what a report says beyond its one line: where the error arose (file,
// line and column, the source line with its token marked), the words and blocks that
// were running, and the error said in the language's own words. Through a pipe or a file
// standard error gets the report line alone, byte for byte as ever.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "checker.hpp"
#include "host.hpp"
#include "names.hpp"
#include "standard_output.hpp"

namespace {

constexpr std::string_view unknown_prefix = "unknown word - ";

// The columns of standard error's terminal; 80 when it does not say.
std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Line and column (from 1, the column in characters) of a byte offset in text.
void line_and_column(std::string_view text, std::size_t offset, std::size_t& line,
                     std::size_t& column) {
  line = 1;
  std::size_t start = 0;
  for (std::size_t at = 0; at < offset && at < text.size(); ++at) {
    if (text[at] == '\n') {
      ++line;
      start = at + 1;
    }
  }
  column = 1 + characters_in(text.substr(start, offset - start));
}

// The line of text that holds the token, and the token's span in it.
std::string_view line_of(std::string_view text, forth::TokenSpan& token) {
  const std::size_t begin = text.rfind('\n', token.offset);
  const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  const std::size_t end = text.find('\n', token.offset);
  token.offset -= from;
  return text.substr(from, end == std::string_view::npos ? text.npos : end - from);
}

std::string token_of(const forth::ErrorPlace& place) {
  if (place.token.offset + place.token.size > place.text.size()) return {};
  return place.text.substr(place.token.offset, place.token.size);
}

// "FILE:LINE:COL: in TOKEN", then the line with its token marked.
void show_place(const forth::ErrorPlace& place, std::string_view name) {
  const std::string token = token_of(place);
  std::size_t line = place.line;
  std::size_t column = 1;
  if (token.empty()) {
    std::cerr << name << ':' << line << ": (the line is too long to show)\n";
    return;
  }
  std::size_t text_line = 1;
  line_and_column(place.text, place.token.offset, text_line, column);
  if (line == 0) line = text_line;
  std::cerr << name << ':' << line << ':' << column << ": in " << token << '\n';
  forth::TokenSpan span = place.token;
  show_error_mark(line_of(place.text, span), span, terminal_width());
}

void show_calls(const forth::ErrorTrace& trace) {
  for (const forth::ErrorCall& call : trace.calls) {
    std::cerr << "  in " << call.word;
    if (call.in_compiled_loop) {
      std::cerr << ", somewhere in its loop\n";
    } else {
      std::cerr << ", at " << call.token << '\n';
    }
  }
  if (trace.calls_left_out != 0) {
    std::cerr << "  ... and " << trace.calls_left_out << " more\n";
  }
}

// The token the error arose at: the innermost word's, else the innermost text's.
std::string failing_token(const forth::ErrorTrace& trace) {
  if (!trace.calls.empty()) return trace.calls.front().token;
  if (!trace.places.empty()) return token_of(trace.places.front());
  return {};
}

std::string suggestion(std::string_view name, const std::vector<std::string_view>& names) {
  const std::string nearest =
      forth::nearest_name(name, names, [](std::string_view entry) { return entry; });
  return nearest.empty() ? std::string() : "; did you mean '" + nearest + "'?";
}

// The error in the language's words, where its message is a library's text or names a
// token that may be a slip of the keys; empty when the report says it already.
std::string plain_words(forth::Context& context, const std::exception& error,
                        const std::string& token) {
  const std::string_view message = error.what();
  if (dynamic_cast<const std::domain_error*>(&error) != nullptr &&
      message.starts_with(unknown_prefix)) {
    const std::string_view name = message.substr(unknown_prefix.size());
    std::vector<std::string_view> names;
    for (const auto& entry : context.words) names.push_back(entry.first);
    for (const auto& entry : context.aliases) names.push_back(entry.first);
    // Without a name to suggest, this would only say the report again.
    const std::string nearest = suggestion(name, names);
    return nearest.empty() ? std::string() : "unknown word '" + std::string(name) + "'" + nearest;
  }
  if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
    if (message == "_Map_base::at") {
      if (token.size() < 2 || token.front() != '$') return "a variable is not set";
      const std::string_view name = std::string_view(token).substr(1);
      std::vector<std::string_view> names;
      for (const auto& entry : context.variables) names.push_back(entry.first);
      return "variable '" + std::string(name) + "' is not set" + suggestion(name, names);
    }
    if (message == "stod") {
      if (token.empty()) return "a number is out of the range of a double";
      return token + " is out of the range of a double";
    }
  }
  if (dynamic_cast<const std::bad_function_call*>(&error) != nullptr) {
    return "the word's dictionary entry holds no code";
  }
  return {};
}

}  // namespace

bool explaining() {
  static const bool at_terminal = [] {
    if (::isatty(STDERR_FILENO) == 0) return false;
    // Columns are counted in the terminal's encoding; numbers keep the classic locale.
    std::setlocale(LC_CTYPE, "");
    return true;
  }();
  return at_terminal;
}

void start_report_line() {
  if (!explaining()) return;
  // Output of the failing line may have left the shared terminal's cursor mid-line.
  std::cout << std::flush;
  if (::isatty(STDOUT_FILENO) != 0 && !standard_output_at_line_start()) {
    std::cerr << '\n';
  }
}

void explain_error(forth::Context& context, Unit unit, const std::exception& error) {
  if (!explaining()) return;
  try {
    const forth::ErrorTrace& trace = forth::last_error_trace(context);
    const std::size_t places = trace.places.size();
    for (std::size_t at = 0; at < places; ++at) {
      const forth::ErrorPlace& place = trace.places[at];
      const bool outermost = at + 1 == places;
      if (outermost && trace.places_left_out != 0) {
        std::cerr << "... and " << trace.places_left_out << " more lines that included it\n";
      }
      if (!place.source.empty()) {
        show_place(place, place.source);
      } else if (outermost && unit == Unit::typed_line) {
        // The line just typed: its mark alone, right under it.
        forth::TokenSpan span = place.token;
        show_error_mark(line_of(place.text, span), span, terminal_width());
      } else if (outermost && unit == Unit::command_line) {
        show_place(place, "<command line>");
      } else {
        show_place(place, "<input buffer>");  // What "interpret" ran.
      }
    }
    show_calls(trace);
    const std::string words = plain_words(context, error, failing_token(trace));
    if (!words.empty()) std::cerr << words << '\n';
    std::cerr << std::flush;
  } catch (...) {  // Memory ran out: the report line has been written, which is enough.
  }
}

void explain_unopened_program(const std::string& path) {
  if (!explaining()) return;
  // The reason as the system gives it; include_file counts a directory and a name with a
  // NUL byte as unopenable too, which open(2) alone would not say.
  std::error_code error;
  int number = 0;
  if (path.find('\0') != std::string::npos) {
    number = EINVAL;
  } else if (std::filesystem::is_directory(path, error)) {
    number = EISDIR;
  } else {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    number = file < 0 ? errno : 0;
    if (file >= 0) ::close(file);
  }
  const std::string reason = number != 0 ? std::strerror(number) : "it cannot be read";
  std::cerr << "tolva: ";
  if (path.starts_with('-')) {
    std::cerr << "'" << path << "' is no option; cannot open it as a program: " << reason;
  } else {
    std::cerr << "cannot open '" << path << "': " << reason;
  }
  std::cerr << '\n' << std::flush;
}

namespace {

// Whether the token at offset runs when the line does, outside every form: an unknown
// word there is reported a moment later anyway, with its mark. The forms are the
// built-in openers and their closers.
bool runs_at_once(const std::string& line, std::size_t offset) {
  std::string_view closer;
  std::size_t at = 0;
  forth::TokenSpan token;
  while (forth::next_token(line, at, token)) {
    const std::string_view text = std::string_view(line).substr(token.offset, token.size);
    if (forth::ends_text(text)) return false;
    if (!closer.empty()) {
      if (text == closer) closer = {};
      continue;
    }
    if (token.offset == offset) return true;
    if (text == "/*") {
      closer = "*/";
    } else if (text == "(") {
      closer = ")";
    } else if (text == "[") {
      closer = "]";
    } else if (text == "{") {
      closer = "}";
    } else if (text.starts_with(':')) {
      closer = ";";
    }
  }
  return false;
}

}  // namespace

void warn_before_typed_line(const forth::Context& context, const std::string& line) {
  // A line inside an open form is the rest of a form begun earlier, which the checker
  // would read from its start.
  if (!explaining() || !context.terminator.empty()) return;
  try {
    const checker::Report report =
        checker::check_code(checker::read_vocabulary(context), "<typed line>", line);
    for (const checker::Finding& finding : report.findings) {
      // Variables set by earlier lines are not in the vocabulary.
      if (finding.check == "unset-variable") continue;
      forth::TokenSpan token;
      std::size_t at = finding.column > 0 ? finding.column - 1 : 0;
      const bool found = finding.line == 1 && forth::next_token(line, at, token);
      if (found && finding.check == "unknown-word" && runs_at_once(line, token.offset)) continue;
      std::cerr << "warning: " << finding.message << " [" << finding.check << "]\n";
      if (found) show_error_mark(line, token, terminal_width());
    }
    std::cerr << std::flush;
  } catch (...) {  // Memory ran out: the line runs without its warnings.
  }
}
