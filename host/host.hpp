// What the host program's files share: texts, reporting, inclusion, modes.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.hpp"
#include "context.hpp"
#include "hosting.hpp"
#include "tokens.hpp"

// Thrown by "bye" and caught by main alone, which then returns its status. It is no
// std::exception, so no report catches it on the way out, and unwinding closes files.
struct ExitRequest {
  int status;
};

extern const std::string_view version;
extern const std::array<std::string_view, 11> usage_lines;
extern const std::array<std::string_view, 18> self_test_lines;

// Runs one unit of work. On failure writes the single report line to standard error
// and returns false; the Context keeps whatever state the failure left.
bool run_reporting(const std::function<void()>& work);

// Installs ".buffer", ".input", "clear", "included" and "bye", in that order.
void install_host_words(forth::Context& context);
// Their help, as builtin_glossary gives the built-ins'; null for another name.
const forth::BuiltinHelp* host_word_help(std::string_view name);
std::vector<forth::BuiltinHelp> host_glossary();

// Runs the file line by line as it is read. False when it cannot be opened (a
// directory counts as such); errors of its lines pass through, the file closed.
bool include_file(const std::string& path, forth::Context& context);
// As include_file, but an error is reported and turns the result to false.
bool include_file_reporting(const std::string& path, forth::Context& context);

// The banner, then prompt, read, evaluate and acknowledge until input ends. Returns the
// exit status: 0, or 2 when a line could not be read for want of memory.
int run_interactive(forth::Context& context);

// What one read of the line editor ended with: a line, Ctrl-C (the half-typed line is
// dropped) or the end of input.
enum class EditedRead { line, dropped, end };
// Starts line editing when the build has it and stdin and stdout are terminals (else
// returns false and changes nothing): loads the history, completes names from context's
// dictionaries, makes SIGINT request an interrupt and lets it cut short std::cin's reads.
bool start_line_editing(forth::Context& context);
// Puts the signal actions and std::cin's buffer back as they were.
void stop_line_editing();
// Reads a line after the prompt; a non-blank one joins the history and its file.
EditedRead read_edited_line(const char* prompt, std::string& line);

// What a unit of work was, for what a report at a terminal says of where it failed.
enum class Unit { typed_line, command_line, file };
// Runs one unit of work as run_reporting does; when standard error is a terminal the
// report also starts on a line of its own and is followed by where the error arose,
// the words that were running and the error in plain words (explain_error).
bool run_reporting(forth::Context& context, Unit unit, const std::function<void()>& work);

// Whether reports say more than their line: standard error is a terminal (so "2>file"
// and pipes keep the report line alone). Then sets the character encoding from the
// environment, to count columns by.
bool explaining();
// Before a report line at a terminal: a newline when the failing unit's output left the
// cursor mid-line on the same terminal.
void start_report_line();
// After it: each text the error left with its token marked (a typed line's mark alone,
// others under "FILE:LINE:COL: in TOKEN"), innermost first; the words and blocks that
// were running; the error in the language's own words, with the nearest name.
void explain_error(forth::Context& context, Unit unit, const std::exception& error);
// Before a typed line runs at a terminal: what the checker finds in it (a number prefix,
// a sign sigil, an empty name, a stray closer, a form left open, a word that does not
// exist), each as "warning: ..." and the line with the token marked. Nothing else
// changes: the line then runs as ever.
void warn_before_typed_line(const forth::Context& context, const std::string& line);
// The characters of text, as the terminal shows them, one for each.
std::size_t characters_in(std::string_view text);
// Writes line to standard error, indented, and under it a mark of token's columns
// ("  5 sqaure ." then "    ^~~~~~"); a line wider than width columns is shown as a
// window around the token.
void show_error_mark(std::string_view line, forth::TokenSpan token, std::size_t width);
// Help on one token, as the prompt's help key shows it: a built-in's stack effect and
// line, a user word's definition, a variable's value, an alias's replacement.
std::string help_on(forth::Context& context, std::string_view token);

// "tolva: cannot open 'NAME': REASON" at a terminal, for a PROGRAM that cannot be opened.
void explain_unopened_program(const std::string& path);

// Runs the built-in test lines, reporting each failing line and going on.
void run_self_test(forth::Context& context);
// Selects the mode from the arguments and runs it; returns the exit status.
int run_command_line(forth::Context& context, const std::vector<std::string>& arguments);
