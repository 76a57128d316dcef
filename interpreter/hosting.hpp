// What a program around the interpreter needs beyond Context: reading lines, running
// them, and interrupting or bounding an evaluation.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "context.hpp"

namespace forth {

// Reads one line as std::getline does. Memory running out in the middle of a line is
// thrown on as std::bad_alloc instead of ending the input in silence; the stream is then
// left bad, so that the input is over (the rest of the line may never end). A read
// error ends the input just as its end does.
bool read_line(std::istream& in, std::string& line);

// Interprets each line of in, as read_line reads it, before reading the next; an error
// ends it and passes through. Context::interpret line by line does the same, but this
// is one evaluation from outside, so what the lines' tokens resolved to carries over
// from line to line.
void interpret_lines(Context& context, std::istream& in);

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
