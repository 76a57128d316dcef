// What a program around the interpreter needs beyond Context: reading lines, running
// them, and interrupting or bounding an evaluation.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "tokens.hpp"

namespace forth {

// Reads one line as std::getline does. Memory running out in the middle of a line is
// thrown on as std::bad_alloc instead of ending the input in silence; the stream is then
// left bad, so that the input is over (the rest of the line may never end). A read
// error ends the input just as its end does.
bool read_line(std::istream& in, std::string& line);

// Interprets each line of in, as read_line reads it, before reading the next; an error
// ends it and passes through. Context::interpret line by line does the same, but this
// is one evaluation from outside, so what the lines' tokens resolved to carries over
// from line to line. source names the stream in last_error_trace's places (a file name).
void interpret_lines(Context& context, std::istream& in, std::string_view source = {});

// Where the last error that left an evaluation arose, kept as it unwound, so that a
// program around the interpreter can say more than the exception's message. Made on the
// way out of an error only: a run without one keeps nothing.
struct ErrorPlace {
  std::string source;    // interpret_lines' source; empty for a text handed over whole.
  std::size_t line = 0;  // The line of interpret_lines' stream, from 1; 0 for a text.
  std::string text;      // That line, or the text; empty when too long to keep.
  TokenSpan token;       // The token that was running, in text (in bytes).
};
// A user word or a block that was running: its name ("block" for a block or a loop's
// body) and the token of its body that failed or called on.
struct ErrorCall {
  std::string word;
  std::string token;
  // The token is not known: a compiled loop ran the body, with the words it calls, as
  // one piece of code.
  bool in_compiled_loop = false;
};
struct ErrorTrace {
  // Each text or stream level the error left, innermost first: a line of an included
  // file, then the line that included it, and so on out to what the caller handed over.
  // At most max_error_places: the innermost ones and, last, the outermost.
  std::vector<ErrorPlace> places;
  std::size_t places_left_out = 0;  // Between the last two kept.
  // The words and blocks, innermost first, at most max_error_calls of them.
  std::vector<ErrorCall> calls;
  std::size_t calls_left_out = 0;
};
constexpr std::size_t max_error_calls = 10;
constexpr std::size_t max_error_places = 10;
// The trace of the last error that left an evaluation of context; empty before any, and
// after clear_error_trace (which an error that no evaluation saw, say in reading a
// line, then leaves so).
const ErrorTrace& last_error_trace(Context& context);
void clear_error_trace(Context& context);

// Tells the nesting bound that this thread evaluates on a stack the caller mapped whole,
// of size bytes above lowest, so that room is measured on it rather than on the thread's
// own stack; a null lowest returns to that.
void use_native_stack(const void* lowest, std::size_t size) noexcept;

// Asks the running evaluation to stop: the next poll that looks throws
// std::runtime_error "interrupted". One request serves the whole process: the first
// Context to look takes it. Safe to call from a signal handler or another thread.
void request_interrupt() noexcept;
// Withdraws a pending request, so that one made while nothing ran stops nothing later.
void clear_interrupt() noexcept;
// Makes the poll after the next `polls` ones of context raise the interrupt, so that a
// caller can bound the work of untrusted text; a negative count removes the budget.
void set_poll_budget(Context& context, long long polls) noexcept;
// Polls once for context: throws std::runtime_error "interrupted" (clearing the request)
// when one is pending or its budget is spent. Evaluation polls once per token and every
// loop once per pass.
void poll_interrupt(Context& context);

}  // namespace forth
