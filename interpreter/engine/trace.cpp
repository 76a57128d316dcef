// What an error notes of the texts, words and blocks it leaves as it unwinds, for
// last_error_trace. Only the runs' catch sites call here, so a run without an error pays
// nothing; everything here is cold, and gives up quietly should memory run out.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "engine.hpp"
#include "hosting.hpp"
#include "notes.hpp"

namespace forth {
namespace {

// A text longer than this is not copied into the trace: the span still says where.
constexpr std::size_t longest_kept_text = std::size_t{1} << 20;

// The trace of the error being thrown now: a new one when the last was of another.
ErrorTracing& tracing_now(Engine& engine) {
  ErrorTracing& tracing = engine.tracing;
  std::exception_ptr error = std::current_exception();
  if (error != tracing.error) {
    tracing.trace = ErrorTrace{};
    tracing.error = std::move(error);
    tracing.last_list = nullptr;
    tracing.calls_seen = 0;
  }
  return tracing;
}

// The name of the user word whose body list is: the same storage as its entry's tokens.
// A block, a loop's body or a body since replaced is "block".
std::string name_of_list(const Context& context, const TokenList& list) {
  if (!list.empty()) {
    for (const auto& [name, handler] : context.words) {
      const auto* word = handler.target<UserWord>();
      if (word != nullptr && word->tokens.begin() == list.begin()) return name;
    }
  }
  return "block";
}

void note_call(Engine& engine, ErrorTracing& tracing, const TokenList& list, std::size_t index) {
  tracing.last_list = &list;
  if (tracing.calls_seen++ >= max_error_calls) {
    ++tracing.trace.calls_left_out;
    return;
  }
  ErrorCall call;
  call.word = name_of_list(engine.owner, list);
  call.in_compiled_loop = index == std::string::npos;
  if (!call.in_compiled_loop && index < list.size()) call.token = list[index];
  tracing.trace.calls.push_back(std::move(call));
}

const TokenList& list_of_frame(const Engine& engine, std::size_t at) {
  return at < engine.pinned ? engine.pins[at] : *engine.frames[at].origin;
}

}  // namespace

void trace_place(Engine& engine, std::string_view text, TokenSpan token, std::size_t line,
                 std::string_view source) noexcept {
  try {
    ErrorTracing& tracing = tracing_now(engine);
    ErrorPlace place;
    place.source = source;
    place.line = line;
    if (text.size() <= longest_kept_text) place.text = text;
    place.token = token;
    auto& places = tracing.trace.places;
    // Past the limit each level replaces the last kept, which so stays the outermost.
    if (places.size() == max_error_places) {
      places.back() = std::move(place);
      ++tracing.trace.places_left_out;
    } else {
      places.push_back(std::move(place));
    }
  } catch (...) {  // Memory ran out: the trace stays as far as it got.
  }
}

void trace_list(Engine& engine, const TokenList& list, std::size_t index,
                const TokenList* also) noexcept {
  try {
    ErrorTracing& tracing = tracing_now(engine);
    if (tracing.last_list == &list || (also != nullptr && tracing.last_list == also)) return;
    note_call(engine, tracing, list, index);
  } catch (...) {
  }
}

void trace_frames(Engine& engine, const TokenList& given, const Resolution* given_notes,
                  std::size_t base, std::size_t top, const Resolution* note) noexcept {
  try {
    ErrorTracing& tracing = tracing_now(engine);
    // Each frame's note running is the one after the call of the frame above it.
    const Resolution* running = note;
    for (std::size_t at = top; at > base; --at) {
      const Frame& frame = engine.frames[at - 1];
      note_call(engine, tracing, list_of_frame(engine, at - 1),
                static_cast<std::size_t>(running - frame.notes));
      running = frame.back - 1;
    }
    note_call(engine, tracing, given, static_cast<std::size_t>(running - given_notes));
  } catch (...) {
  }
}

const ErrorTrace& last_error_trace(Context& context) { return engine_of(context).tracing.trace; }

void clear_error_trace(Context& context) { engine_of(context).tracing = ErrorTracing{}; }

}  // namespace forth
