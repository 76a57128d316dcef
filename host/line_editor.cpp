// Line editing at a terminal through libedit: prompts, history, completion, Ctrl-C.
#include "host.hpp"

#if defined(TOLVA_HAVE_LIBEDIT)

#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t history_limit = 1000;
constexpr const char* history_name = "/.tolva_history";

// Set by the SIGINT handler, cleared by the reader that acts on it. It tells a
// Ctrl-C apart from the end of input, since both end a read with nothing.
volatile std::sig_atomic_t interrupted = 0;
// Set by the SIGCONT handler: the program has been stopped and resumed (Ctrl-Z, fg).
volatile std::sig_atomic_t resumed = 0;
// Set by the SIGWINCH handler: the terminal has changed size.
volatile std::sig_atomic_t resized = 0;

void on_interrupt(int) {
  forth::request_interrupt();
  interrupted = 1;
}

void on_resume(int) { resumed = 1; }

void on_resize(int) { resized = 1; }

// What a wait for input ended with: input to read, Ctrl-C or a read error, or a
// change of the screen.
enum class Wait { input, stopped, screen_resumed, screen_resized };

// Waits until standard input can be read, Ctrl-C is pressed or, when screen_changes is
// set, the program resumes from a stop or the terminal changes size; without it those
// two stay pending for the editor's next line. The signals get through only inside pselect, so each
// either comes before its check or ends the wait: none can slip in between and go unnoticed while
// the wait goes on.
Wait wait_for_input(bool screen_changes) {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGCONT);
  sigaddset(&watched, SIGWINCH);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &watched, &previous);
  sigset_t waiting = previous;
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGCONT);
  sigdelset(&waiting, SIGWINCH);
  Wait result = Wait::stopped;
  while (interrupted == 0) {
    if (screen_changes && (resized != 0 || resumed != 0)) {
      result = resized != 0 ? Wait::screen_resized : Wait::screen_resumed;
      resized = 0;
      resumed = 0;
      break;
    }
    fd_set input;
    FD_ZERO(&input);
    FD_SET(STDIN_FILENO, &input);
    const int ready = ::pselect(STDIN_FILENO + 1, &input, nullptr, nullptr, nullptr, &waiting);
    if (ready > 0) {
      result = Wait::input;
      break;
    }
    if (ready < 0 && errno != EINTR) break;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// Reads what is there, up to size bytes; 0 at the end of input or after Ctrl-C.
std::size_t read_input(char* data, std::size_t size) {
  for (;;) {
    if (wait_for_input(false) != Wait::input) return 0;
    const ssize_t count = ::read(STDIN_FILENO, data, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return 0;
  }
}

// Whether more input is already waiting to be read: keys that a paste delivers
// together, as no typist could.
bool input_waiting() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0 && (input.revents & POLLIN) != 0;
}

void bind_tab(bool as_text);  // Below, beside the editor state that it keeps.

// The key that the reader hands the editor after a resize, bound to redraw_resized. A
// function bound to a key is the one place where the editor tells the line and the
// cursor's place in it. Ctrl-^ is otherwise unused.
constexpr int redraw_key = 0x1e;

// The key that the reader hands the editor for the help keys, bound to show_help: F1 and
// Alt-H arrive as sequences after an Escape, which the reader spots itself, as this
// libedit calls a function of its own only for a single key. Ctrl-] is otherwise unused.
constexpr int help_key = 0x1d;
// Bytes read after an Escape that turned out to begin no help key, handed out next.
std::string held_keys;

// After an Escape: reads what came with it (a terminal sends a key's sequence at once)
// for as long as it may be one of the help keys' sequences. True when it is one;
// otherwise what was read is held for the editor.
bool read_help_key() {
  static constexpr std::array<std::string_view, 4> sequences = {"h", "H", "OP", "[11~"};
  std::string read;
  while (input_waiting()) {
    char byte = 0;
    if (::read(STDIN_FILENO, &byte, 1) != 1) break;
    read += byte;
    bool prefix = false;
    for (const std::string_view sequence : sequences) {
      if (sequence == read) return true;
      if (sequence.starts_with(read)) prefix = true;
    }
    if (!prefix) break;
  }
  held_keys += read;
  return false;
}

// The editor's key reader. Its own would wait on through a Ctrl-C that came while it
// was busy between two keys. A key travels as one wide character in the int, decoded
// by the locale's encoding; bytes that form none are dropped. Bytes are read one at a
// time, so what a paste brought and the editor has not yet taken stays waiting. After
// a resize it hands over redraw_key instead.
int read_key(FILE*) {
  std::mbstate_t state{};
  for (;;) {
    if (!held_keys.empty()) {  // Read ahead after an Escape that began no help key.
      const char byte = held_keys.front();
      held_keys.erase(0, 1);
      return static_cast<unsigned char>(byte);
    }
    const Wait wait = wait_for_input(true);
    // The shell has written on the line since the stop: the prompt and the line being
    // typed start again below.
    if (wait == Wait::screen_resumed) {
      rl_forced_update_display();
      continue;
    }
    if (wait == Wait::screen_resized) {
      rl_resize_terminal();
      return redraw_key;
    }
    if (wait == Wait::stopped) return EOF;
    char byte = 0;
    const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return EOF;
    if (byte == '\t') bind_tab(input_waiting());
    if (byte == '\x1b' && read_help_key()) return help_key;
    wchar_t key = 0;
    const std::size_t size = std::mbrtowc(&key, &byte, 1, &state);
    if (size == static_cast<std::size_t>(-2)) continue;
    if (size == static_cast<std::size_t>(-1)) {
      state = std::mbstate_t{};
      continue;
    }
    return static_cast<int>(key);
  }
}

// std::cin's buffer at a terminal. The standard one repeats a read that a signal cut
// short, so "accept" would wait through Ctrl-C; this one ends the input there instead.
class InterruptibleInput : public std::streambuf {
 protected:
  int_type underflow() override {
    const std::size_t count = read_input(buffer.data(), buffer.size());
    if (count == 0) return traits_type::eof();
    setg(buffer.data(), buffer.data(), buffer.data() + count);
    return traits_type::to_int_type(buffer[0]);
  }

 private:
  std::array<char, 4096> buffer{};
};

// Blank lines are neither recalled nor saved.
bool is_blank(const std::string& line) {
  return line.find_first_not_of(" \t\r\v\f") == std::string::npos;
}

bool write_all(int file, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t count = ::write(file, data.data() + done, data.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// The editor keeps its lines as text in the locale's encoding and cannot show, or even
// step past, one whose bytes do not decode. Such bytes (and NUL, which would end the
// line) travel through the editor as characters of a private-use block, one for each
// byte value, and turn back into the same bytes on the way out.
constexpr wchar_t escaped_bytes = 0xF0000;

bool is_escape(wchar_t character) {
  return character >= escaped_bytes && character <= escaped_bytes + 0xFF;
}

// Appends byte as its escape character, or as it is when the locale has no such one.
void append_escaped(std::string& text, char byte) {
  std::array<char, MB_LEN_MAX> encoded{};
  std::mbstate_t state{};
  const wchar_t escape = escaped_bytes + static_cast<unsigned char>(byte);
  const std::size_t length = std::wcrtomb(encoded.data(), escape, &state);
  if (length == static_cast<std::size_t>(-1)) {
    text += byte;
  } else {
    text.append(encoded.data(), length);
  }
}

// The line as the editor is given it.
std::string shown(const std::string& line) {
  std::string text;
  std::mbstate_t state{};
  const char* at = line.data();
  const char* const end = at + line.size();
  while (at < end) {
    const auto left = static_cast<std::size_t>(end - at);
    wchar_t character = 0;
    const std::size_t size = std::mbrtowc(&character, at, left, &state);
    if (size != 0 && size <= left && !is_escape(character)) {
      text.append(at, size);
      at += size;
      continue;
    }
    // Undecodable, cut short by the end of the line or NUL: one byte escaped. A
    // character of the escape block itself is escaped byte by byte, so that it too
    // comes back as it was.
    const std::size_t count = size != 0 && size <= left ? size : 1;
    for (std::size_t byte = 0; byte < count; ++byte) append_escaped(text, at[byte]);
    at += count;
    state = std::mbstate_t{};
  }
  return text;
}

// The line that the editor returned, with escaped bytes turned back.
std::string unshown(const char* text) {
  std::string line;
  std::mbstate_t state{};
  const char* at = text;
  const char* const end = text + std::strlen(text);
  while (at < end) {
    wchar_t character = 0;
    const std::size_t size =
        std::mbrtowc(&character, at, static_cast<std::size_t>(end - at), &state);
    if (size == 0 || size > static_cast<std::size_t>(end - at)) {
      state = std::mbstate_t{};
      line += *at++;
      continue;
    }
    if (is_escape(character)) {
      line += static_cast<char>(character - escaped_bytes);
    } else {
      line.append(at, size);
    }
    at += size;
  }
  return line;
}

std::vector<std::string> read_history_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (!is_blank(line)) lines.push_back(line);
  }
  if (lines.size() > history_limit) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(history_limit));
  }
  return lines;
}

// Everything the editor keeps between two lines.
struct Editor {
  forth::Context* context = nullptr;
  std::string history_path;             // Empty when HOME is unset: nothing is saved.
  std::size_t saved_lines = 0;          // Lines in the history file, as far as this session knows.
  std::string last_line;                // The newest history entry: a repeat of it is not kept.
  bool tab_inserts = false;             // Tab is bound to insert itself rather than complete.
  std::string prompt;                   // The prompt of the line being read.
  std::vector<std::string> candidates;  // Completions of the token being completed.
  std::size_t next_candidate = 0;
  InterruptibleInput input;
  std::streambuf* previous_input = nullptr;
  struct sigaction previous_interrupt {};
  struct sigaction previous_resume {};
  struct sigaction previous_resize {};
};

std::unique_ptr<Editor> editor;

// A Tab that comes with more input already waiting is part of a paste: it is inserted
// as text, where it separates tokens as any blank does, instead of completing and
// swallowing itself. Typed alone, it completes. The key reader switches the binding
// just before the editor looks the key up.
void bind_tab(bool as_text) {
  if (as_text == editor->tab_inserts) return;
  rl_parse_and_bind(as_text ? "bind ^I ed-insert" : "bind ^I rl_complete");
  editor->tab_inserts = as_text;
}

// Columns from `column` on that text takes as the editor draws it: a tab to the next
// multiple of 8, a control character as two (^X), other characters by the locale.
std::size_t columns_after(std::size_t column, std::string_view text) {
  std::mbstate_t state{};
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte == '\t') {
      column = (column / 8 + 1) * 8;
      ++at;
      continue;
    }
    if (byte < 0x20 || byte == 0x7f) {
      column += 2;
      ++at;
      continue;
    }
    wchar_t character = 0;
    const std::size_t size = std::mbrtowc(&character, text.data() + at, text.size() - at, &state);
    if (size == 0 || size > text.size() - at) {
      state = std::mbstate_t{};
      ++column;
      ++at;
      continue;
    }
    const int width = ::wcwidth(character);
    column += width < 0 ? 1 : static_cast<std::size_t>(width);
    at += size;
  }
  return column;
}

// Bound to redraw_key. A terminal that rewraps its lines at the new width has moved the
// prompt's first row up or down; the cursor's row within the prompt and line, counted at
// that width, tells where it now is. From there the rest of the screen is cleared and
// the editor, whose picture of the screen is reset, draws the prompt and line again.
int redraw_resized(int, int) {
  int rows = 0;
  int width = 0;
  rl_get_screen_size(&rows, &width);
  const std::size_t point = rl_point < 0 ? 0 : static_cast<std::size_t>(rl_point);
  const std::string_view line = rl_line_buffer == nullptr ? "" : rl_line_buffer;
  const std::size_t cursor =
      columns_after(columns_after(0, editor->prompt), line.substr(0, std::min(point, line.size())));
  std::string moves = "\r";
  if (width > 0 && cursor / static_cast<std::size_t>(width) > 0) {
    moves += "\x1b[" + std::to_string(cursor / static_cast<std::size_t>(width)) + "A";
  }
  moves += "\x1b[J";
  std::fputs(moves.c_str(), rl_outstream != nullptr ? rl_outstream : stdout);
  std::fflush(rl_outstream != nullptr ? rl_outstream : stdout);
  rl_forced_update_display();
  return 0;
}

// Appends line to the file, on a line of its own even when the file's last line (from
// an editor or another program) has no newline.
bool append_history_line(const char* path, const std::string& line) {
  const int file = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file < 0) return false;
  std::string text = line + '\n';
  struct stat status {};
  char last = '\n';
  if (::fstat(file, &status) == 0 && status.st_size > 0 &&
      ::pread(file, &last, 1, status.st_size - 1) == 1 && last != '\n') {
    text.insert(text.begin(), '\n');
  }
  const bool written = write_all(file, text);
  ::close(file);
  return written;
}

// Replaces the file with text in one step, through a new file in the same directory
// renamed over it, so that no moment leaves it empty or half written. A symbolic link
// is followed, so that the link stays and its target gets the new text.
bool replace_history_file(const std::string& path, const std::string& text) {
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::string temporary = target + ".XXXXXX";
  const int file = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (file < 0) return false;
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0) ::fchmod(file, status.st_mode & 07777);
  const bool written = write_all(file, text) && ::fsync(file) == 0;
  const bool closed = ::close(file) == 0;
  if (written && closed && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

// One entry per line, written as it is entered, so that a killed session loses
// nothing; past the limit the file is rewritten without its oldest lines, read
// afresh so that what another session appended meanwhile is kept.
void save_history_line(const std::string& line) {
  if (editor->history_path.empty()) return;
  if (editor->saved_lines < history_limit) {
    if (append_history_line(editor->history_path.c_str(), line)) ++editor->saved_lines;
    return;
  }
  std::vector<std::string> lines = read_history_lines(editor->history_path);
  lines.push_back(line);
  const std::size_t keep = std::min(lines.size(), history_limit);
  std::string text;
  for (auto at = lines.end() - static_cast<std::ptrdiff_t>(keep); at != lines.end(); ++at) {
    text += *at;
    text += '\n';
  }
  if (replace_history_file(editor->history_path, text)) editor->saved_lines = keep;
}

void load_history() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  editor->history_path = std::string(home) + history_name;
  const std::vector<std::string> lines = read_history_lines(editor->history_path);
  for (const auto& line : lines) add_history(shown(line).c_str());
  editor->saved_lines = lines.size();
  if (!lines.empty()) editor->last_line = lines.back();
}

bool is_completable(const std::string& name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), forth::is_space);
}

// What the token so far may become: a word or an alias name, or a sigil form whose
// operand is a variable ("$", "=", "+", "-") or a word ("?", "'"). Words win over
// sigil forms when a token runs, so a prefix such as "-r" offers both kinds.
void collect_candidates(const std::string& prefix) {
  auto& candidates = editor->candidates;
  candidates.clear();
  editor->next_candidate = 0;
  const auto offer = [&](const std::string& completion) {
    if (completion.starts_with(prefix)) candidates.push_back(completion);
  };
  const forth::Context& context = *editor->context;
  for (const auto& [name, handler] : context.words) {
    if (is_completable(name)) offer(name);
  }
  for (const auto& [name, replacement] : context.aliases) {
    if (is_completable(name)) offer(name);
  }
  if (!prefix.empty()) {
    const char sigil = prefix.front();
    if (sigil == '$' || sigil == '=' || sigil == '+' || sigil == '-') {
      for (const auto& [name, value] : context.variables) {
        if (is_completable(name)) offer(sigil + name);
      }
    } else if (sigil == '?' || sigil == '\'') {
      for (const auto& [name, handler] : context.words) {
        if (is_completable(name)) offer(sigil + name);
      }
    }
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
}

// The generator that rl_completion_matches calls until it returns null; the
// library frees each string it returns.
char* next_completion(const char*, int) {
  if (editor->next_candidate == editor->candidates.size()) return nullptr;
  return strdup(editor->candidates[editor->next_candidate++].c_str());
}

char** complete_token(const char* text, int, int) {
  rl_attempted_completion_over = 1;  // No file names, even when nothing matches.
  collect_candidates(text);
  if (editor->candidates.empty()) return nullptr;
  return rl_completion_matches(text, next_completion);
}

// The token under the cursor, or the one that ends just before it.
std::string token_at_cursor() {
  const char* const buffer = rl_line_buffer != nullptr ? rl_line_buffer : "";
  const std::size_t point = std::min(
      rl_point < 0 ? std::size_t{0} : static_cast<std::size_t>(rl_point), std::strlen(buffer));
  const std::string line = unshown(buffer);
  const std::size_t cursor = unshown(std::string(buffer, point).c_str()).size();
  std::size_t at = 0;
  forth::TokenSpan token;
  while (forth::next_token(line, at, token)) {
    if (cursor >= token.offset && cursor <= token.offset + token.size) {
      return line.substr(token.offset, token.size);
    }
  }
  return {};
}

// Bound to the help keys: the help on the token at the cursor, on a line of its own
// below the line being typed, which is then drawn again as it was.
int show_help(int, int) {
  FILE* const out = rl_outstream != nullptr ? rl_outstream : stdout;
  const std::string help = help_on(*editor->context, token_at_cursor());
  std::fputs(("\r\n" + help + "\r\n").c_str(), out);
  std::fflush(out);
  rl_forced_update_display();
  return 0;
}

// Tokens are split on whitespace alone, so a sigil stays part of the completed text.
char word_breaks[] = " \t\n";

}  // namespace

bool start_line_editing(forth::Context& context) {
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) return false;
  editor = std::make_unique<Editor>();
  editor->context = &context;
  // The editor decodes keys and measures text by the terminal's character encoding.
  // Numbers are converted in the classic locale everywhere, whatever this sets.
  std::setlocale(LC_CTYPE, "");
  rl_readline_name = "tolva";
  rl_getc_function = read_key;
  rl_initialize();
  // This libedit rings the bell after every completion, even a unique one; a bell of
  // zero padding keeps the terminal quiet.
  rl_parse_and_bind("settc bl $<0>");
  rl_attempted_completion_function = complete_token;
  rl_add_defun("tolva-redraw-resized", redraw_resized, redraw_key);
  rl_add_defun("tolva-help", show_help, help_key);
  rl_completer_word_break_characters = word_breaks;
  rl_basic_word_break_characters = word_breaks;
  stifle_history(static_cast<int>(history_limit));
  load_history();
  // Without SA_RESTART, so that a read waiting at the terminal ends on Ctrl-C.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, &editor->previous_interrupt);
  action.sa_handler = on_resume;
  sigaction(SIGCONT, &action, &editor->previous_resume);
  action.sa_handler = on_resize;
  sigaction(SIGWINCH, &action, &editor->previous_resize);
  editor->previous_input = std::cin.rdbuf(&editor->input);
  return true;
}

void stop_line_editing() {
  if (!editor) return;
  std::cin.rdbuf(editor->previous_input);
  sigaction(SIGINT, &editor->previous_interrupt, nullptr);
  sigaction(SIGCONT, &editor->previous_resume, nullptr);
  sigaction(SIGWINCH, &editor->previous_resize, nullptr);
  editor.reset();
}

EditedRead read_edited_line(const char* prompt, std::string& line) {
  interrupted = 0;
  editor->prompt = prompt;
  resumed = 0;  // The prompt is drawn afresh anyway, at the width measured now.
  if (resized != 0) {
    resized = 0;
    rl_resize_terminal();
  }
  const std::unique_ptr<char, decltype(&std::free)> read(readline(prompt), &std::free);
  // A Ctrl-C may leave the editor returning what was typed so far: it is dropped too.
  const bool dropped = interrupted != 0;
  interrupted = 0;
  if (dropped) return EditedRead::dropped;
  if (read == nullptr) return EditedRead::end;
  line = unshown(read.get());
  // As a shell's ignoredups: recalling a line and entering it again keeps one entry.
  if (!is_blank(line) && line != editor->last_line) {
    add_history(read.get());
    save_history_line(line);
    editor->last_line = line;
  }
  return EditedRead::line;
}

#else

bool start_line_editing(forth::Context&) { return false; }

void stop_line_editing() {}

EditedRead read_edited_line(const char*, std::string&) { return EditedRead::end; }

#endif
