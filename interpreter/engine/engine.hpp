// The evaluator's private side: the state it keeps for each Context, what it remembers
// of token lists and typed tokens, and the entry points of stored lists and loops (the
// ones the built-ins' handlers call are in hooks.hpp, all they include of the engine).
// It exists apart from the public headers so that a program embedding the interpreter
// sees only Context and its members, and how evaluation is made fast can change without
// touching them; outside interpreter/ only the tests include it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.hpp"
#include "hooks.hpp"
#include "hosting.hpp"
#include "interrupt.hpp"
#include "words.hpp"

namespace forth {

struct LoopCode;
struct LoopOp;
struct Resolution;
struct TypedSlot;

// A call that a stored list's run took on itself (a user word's body, or the block of
// execute, iftrue or iffalse), running or suspended while it calls another: the list it
// runs and where its caller goes on once the list has run out. Trivially copied, so that
// a call and a return cost a few stores; the copy that pins a frame's list lives in
// Engine::pins.
struct Frame {
  // Where the call found the list: the user word's tokens or Context::block. It still
  // holds the list for as long as the frame is not pinned (see before_any_code).
  const TokenList* origin = nullptr;
  Resolution* notes = nullptr;
  Resolution* back = nullptr;  // The caller's note after the call.
};

// What an alias's replacement resolved to with aliases not expanded (see run_alias),
// for the replacement it was made from.
struct AliasNote {
  enum class Kind : unsigned char { plain, word, number };
  const void* alias = nullptr;  // The alias's dictionary node.
  std::uint64_t generation = 0;
  std::string replacement;
  Kind kind = Kind::plain;
  const void* word = nullptr;  // The word's dictionary node.
  double number = 0;
};

// When a remembered answer holds
// ------------------------------
// What a token resolved to (an alias's, word's, sigil's or variable's entry, a built-in's
// function, a number, a one-step form) is remembered with the Context and the generation
// it was made in, and is used only while both are current. A list's notes belong to the
// one Context whose number they carry (numbers come from one process-wide counter, so no
// two Contexts ever share one; a list carried to another Context runs there by the plain
// rules), and a note holds only while its generation equals its Context's. The
// generation moves on
//   1. at every entry into evaluation from outside: Context::eval, Context::interpret,
//      interpret_lines, UserWord::operator(), run_tokens, run_times and run_repeat
//      (which the control words' handlers call), unless the evaluator itself made that
//      very call (EngineCall); a call that a list's run takes on itself (a user word,
//      or the block of execute, iftrue or iffalse, run on the engine's frames) runs no
//      handler and is no entry at all;
//   2. when a handler returns that the registration table gives no role (a host word, a
//      C++ caller's handler, a built-in replaced in place);
//   3. at a built-in's write that adds a word or an alias, or that replaces a word that
//      is not a user word (note_new_meaning).
// Nothing else decides. Proof sketch: C++ code can change a dictionary only outside
// evaluation (then 1 follows before the next token) or inside a handler without a role
// (2 follows its return, and 1 any evaluation it starts). The built-ins write only
// through the roles writes_dictionary (";", "/", "@"), the variable sigils and "times",
// and never erase. So within one generation no entry is erased (every node pointer stays
// valid: insertion and rehashing move no node), no word but a user word is replaced (a
// remembered built-in function is what its entry holds, and a user word's note calls
// whatever user word its entry holds now), an alias may get a new replacement (its note
// reads the replacement through the entry when it runs, and what that replacement
// resolved to is used only while it is the very replacement the answer was made for),
// and the only keys added are variables, which change no note: a variable sigil whose
// variable did not exist was noted as taking the plain rules. So a one-step definition
// holds too: ":" and ";" keep their handlers (replacing the built-in ";" is a new
// meaning), and the word it defined keeps its node, whose handler it looks at when it
// runs again. A note that does not hold is made again from the dictionaries as they
// are.
//
// Three answers are kept beside a note and hold under narrower conditions:
//   - A user word's note keeps the body its entry held and that body's notes, while
//     Engine::definitions is what it was: within a generation only a definition
//     (define, which counts itself with note_redefinition) replaces a user word, and the
//     body stays alive for as long as its entry holds it.
//   - A superinstruction (notes.hpp) is made when its last token is resolved, from notes
//     of the same generation, so while its first token's note holds, the notes of all
//     its tokens do, and each token runs exactly as its own note says.
//   - Engine::form_memo names the form note whose run last wrote collected and block (or
//     text); every other writer of them runs after before_any_code, which forgets it
//     (any built-in's or host word's handler, the plain rules gathering a form), or
//     before an entry from outside, which forgets it too (C++ code between evaluations,
//     or a handler of its own that calls a word's handler directly); and a stamp is
//     never given twice, so a renoted form or a form of a freed list never matches.
//     While collected_pending is set, collected by the rules is block's tokens: only a
//     form's run and code after before_any_code write block, and only code after it, or
//     after the way out of an entry's first list run, reads collected.
// What an error noted of the levels it left as it unwound (trace.cpp), for
// last_error_trace. Written on an error's way out alone, never by a run without one.
struct ErrorTracing {
  ErrorTrace trace;
  std::exception_ptr error;              // The error the trace is of.
  const TokenList* last_list = nullptr;  // The list whose level was noted last.
  std::size_t calls_seen = 0;
};

struct Engine {
  Engine(std::uint64_t given, Context& owning);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::uint64_t number;
  Context& owner;
  std::uint64_t generation = 1;
  // Set by the evaluator just before it calls a user word or a built-in of role
  // runs_tokens, and cleared by the entry that call makes (or when it returns): that
  // entry then does not count as one from outside.
  bool engine_call = false;
  PollState polls;
  // The registration table's roles and stack effects of functions looked up lately (see
  // role_in). A function's entry never changes, so these hold for ever.
  template <typename Function>
  struct RoleMemo {
    Function function = nullptr;
    Role role = Role::any;
    StackEffect effect;
  };
  RoleMemo<PlainWord> word_roles[64];
  RoleMemo<PlainSigil> sigil_roles[16];
  // What the aliases run lately resolved to, by the alias's node.
  AliasNote alias_notes[8];
  // The stamp of the form note whose run last set collected and block (or text), while
  // they still hold exactly that; 0 once anything else may have written them (see
  // before_any_code). A note's stamp is given when the note is made, so a stamp from an
  // earlier generation or a freed list never matches again.
  std::uint64_t form_memo = 0;
  std::uint64_t form_stamps = 0;  // The last stamp given.
  // The notes of block while form_memo holds, once a call of the block has asked for
  // them; nullptr before.
  Resolution* form_memo_notes = nullptr;
  // While not null, block by the rules holds this list rather than what Context::block
  // holds: a block form run in one step leaves it here, a pointer to the tokens its
  // note gathered, instead of assigning block (two atomic counts, and the frames pinned
  // first), when the list holding the note stays alive until block is made real:
  //   - a word's body on a frame not pinned, which its dictionary entry holds; only code
  //     after before_any_code, which makes block real first, changes an entry;
  //   - the list a loop or a call through a handler runs in its own frame (run_tokens,
  //     run_times, run_repeat), whose copy lives until they return: on every way out
  //     they make block real if it is pending on their lists (ListRun, entries.cpp).
  // Only those runs make notes run, and the first of them since an entry from outside
  // makes block and collected real on every way out (see show_forms), so that the
  // entry's caller finds them as the rules leave them. A call of the block runs this
  // list.
  const TokenList* block_pending = nullptr;
  // The notes of the list whose note holds block_pending.
  const Resolution* block_pending_notes = nullptr;
  // Where the form note that form_memo names keeps the notes of its block, so that a
  // call of the block finds them again on the form's next run; nullptr when it keeps
  // none.
  Resolution** form_memo_notes_home = nullptr;
  // The list a call of the block runs while form_memo holds (Context::block or
  // block_pending), once form_memo_notes is known.
  const TokenList* form_memo_list = nullptr;
  // Set while collected, by the rules, holds what block holds: a block form run in one
  // step leaves its tokens in block alone instead of copying them into collected too,
  // since most forms run again before anything looks (if-else in a recursive word runs
  // two forms a call). Made real by before_any_code, which every reader or writer of
  // collected or block but a form's run calls first, and on the way out of the first
  // list run since an entry from outside (see show_forms).
  bool collected_pending = false;
  // Counts the definitions that replace a user word by another within a generation
  // (note_redefinition): a note of a user word's body holds only while it is the count
  // the note saw.
  std::uint32_t definitions = 0;
  // Notes on short typed tokens, made on the first typed line.
  std::unique_ptr<TypedSlot[]> typed_slots;
  // The return stack of stored lists calling user words and blocks, so that those calls
  // nest no native frame. Each run of a list owns the frames above where it found the
  // top, and each frame counts once in the nesting bound, as the handler call it
  // stands for would. The lowest `pinned` frames hold their lists; the others are kept
  // alive by their origins (see before_any_code).
  // The frames are the first frame_count of `frames`, whose size is its capacity. The
  // run that owns the top frames keeps its own count and stores it here (and the
  // nesting count) before any other code runs; calls and returns store only frames.
  std::vector<Frame> frames;
  std::size_t frame_count = 0;
  std::size_t frame_room = 0;  // The size of `frames`, kept apart from it to skip a division.
  std::size_t pinned = 0;
  // The copies that hold the lowest `pinned` frames' lists, one for each, in order.
  std::vector<TokenList> pins;
  // Whether a frame may be unpinned, a form is remembered or collected is pending (see
  // before_any_code).
  bool unsettled = false;
  // Counts the entries from outside; run_epoch is the count when the first list run
  // since the latest began (see ListRun in entries.cpp), which shows block and collected
  // to the caller on its way out.
  std::uint64_t entry_epoch = 1;
  std::uint64_t run_epoch = 0;
  ErrorTracing tracing;
  // The calls of recursive words' codes waiting for their callees (loops.cpp): the
  // first returns_used are those of the runs suspended below the running one, which
  // owns the rest while it runs; all of them are made, so that a call is one store.
  std::vector<const LoopOp*> returns;
  std::size_t returns_used = 0;
};

// The catch sites of the runs, on an error's way out only (trace.cpp); they never throw,
// and an error they see first starts a new trace.
// A text's level: the token that was running in text, the line of a stream (0 for a text).
void trace_place(Engine& engine, std::string_view text, TokenSpan token, std::size_t line,
                 std::string_view source) noexcept;
// A list's level, index the token that was running; npos when a compiled loop ran it.
// Nothing is noted when list's level, or that of also (a loop's other list), is the one
// noted last: a nested catch saw it.
void trace_list(Engine& engine, const TokenList& list, std::size_t index,
                const TokenList* also = nullptr) noexcept;
// The levels of a call loop's frames from the top down to base, then given's.
void trace_frames(Engine& engine, const TokenList& given, const Resolution* given_notes,
                  std::size_t base, std::size_t top, const Resolution* note) noexcept;

// Lists run on the engine's frames without a count of their own
// -------------------------------------------------------------
// A call taken on the frames does not copy its list (two atomic counts per call): the
// word's tokens or the block it came from hold it. Only code that may drop that hold can
// end the list while it runs: a definition (replacing a user word), a write of block,
// and C++ code (a handler without a role, which may also erase a word). So everything
// but the kinds that touch nothing but values (numbers, variables, the built-ins
// applied in place, calls and returns on the frames) first calls before_any_code, which
// gives each frame not yet pinned its own copy, taken from its origin while that still
// holds the very list. Frames are pinned from the top down to the first pinned one, so
// each is pinned at most once, and a frame above a pinned one is pushed only after it.
//
// Anything that may write collected, block or text but a form's own run also forgets
// the form that set them last (Engine::form_memo), so that its next run sets them again,
// and makes collected what the rules would have made it (Engine::collected_pending).
//
// All three are what before_any_code does, and it costs a test while there is nothing
// to do: `unsettled` is set by every call taken on the frames and every form that is
// remembered, and cleared once all frames are pinned, no form is remembered and
// collected is real. Making collected real may run out of memory, which is thrown on
// with collected still pending.
void settle(Engine& engine);
inline void before_any_code(Engine& engine) {
  if (engine.unsettled) [[unlikely]]
    settle(engine);
}
// What before_any_code does but for collected, for a form's run, which replaces it whole.
void settle_but_collected(Engine& engine) noexcept;
// make_block_real, which only the list runs use, is with them (run_shared.hpp).

// At the way out of the first list run since an entry from outside: block and collected
// become what the rules leave, since the caller may look at them. Should memory run out,
// collected is left empty; the caller owns both from here in either case.
void show_forms(Engine& engine);
// The same on the way out of an error, which then goes on: never throws.
void show_forms_on_error(Engine& engine) noexcept;

// Whether block or collected is not yet what the rules say it holds.
inline bool forms_pending(const Engine& engine) {
  return engine.block_pending != nullptr || engine.collected_pending;
}

// The one way to a Context's engine (declared in context.hpp, whose friend it is).
inline Engine& engine_of(Context& context) { return *context.engine; }

// What the evaluator keeps on a token list (the one pointer of its storage): made by the
// first Context that runs the list, whose number it carries, and used by that Context
// alone; any other runs the list by the plain rules. The notes, one per token and one
// after the last, follow it in the same allocation.
struct ListNotes {
  std::uint64_t owner = 0;
  LoopCode* loop_code = nullptr;  // The compiled loops' code of the list.
  std::size_t count = 0;
  LoopCode* word_code = nullptr;  // The list as a recursive word's body (loop_code.hpp).
  Resolution* notes() noexcept;   // Where Resolution is complete (notes.cpp).
};

inline std::atomic<ListNotes*>* notes_home(const TokenList& list) {
  return list.items != nullptr ? &list.items->notes : nullptr;
}

// The list's notes, whoever made them; nullptr before any Context has run it.
inline ListNotes* list_notes_of(const TokenList& list) {
  const auto* const home = notes_home(list);
  return home != nullptr ? home->load(std::memory_order_acquire) : nullptr;
}

// The registration table's role of function (role_of), remembered in engine, since
// resolving asks it for every built-in again in every generation.
Role role_in(Engine& engine, PlainWord function);
Role role_in(Engine& engine, PlainSigil function);
// The same for its stack effect (effect_of).
StackEffect effect_in(Engine& engine, PlainWord function);

// Starts a new generation: nothing remembered before holds any longer.
inline void advance_generation(Engine& engine) { ++engine.generation; }

// Entry from outside (rule 1): a new generation, and a pending interrupt seen at once.
// The caller may have written block or collected itself (and freed the list whose form
// set them), so the form memo is forgotten too; frames need nothing, since any C++ code
// that could drop their lists ran after before_any_code.
inline void enter_from_outside(Engine& engine) {
  engine.engine_call = false;
  advance_generation(engine);
  engine.form_memo = 0;
  engine.form_memo_notes = nullptr;
  engine.form_memo_notes_home = nullptr;
  ++engine.entry_epoch;
  look_at_request_soon(engine.polls);
}

// An entry point's first act: counts the entry unless the evaluator made the call.
inline void enter(Engine& engine) {
  if (!std::exchange(engine.engine_call, false)) enter_from_outside(engine);
}

// Held by the evaluator around its own call of a user word or a built-in of role
// runs_tokens, whose first entry then is not one from outside. Both make that entry
// before running any other code, or none.
class EngineCall {
 public:
  explicit EngineCall(Engine& running) : engine(running) { engine.engine_call = true; }
  ~EngineCall() { engine.engine_call = false; }
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;

 private:
  Engine& engine;
};

// The rules of evaluation for one token, without counting an entry: Context::eval's
// body, also used by the evaluator itself.
void evaluate(Context& context, const std::string& token, bool expand_aliases);
// Runs a word's handler as rule 3 of evaluation does, under the nesting bound and with
// what its role says about the generation.
void run_word_handler(Context& context, const WordHandler& handler);
// Interprets source as Context::interpret does, without counting an entry; the text is
// taken over, so that no copy of it is needed.
void interpret_text(Context& context, std::string&& source);

// Runs a short typed token through its note in slots (see typed_slots_of); false when
// it must take the plain rules. at_bound is the nesting bound's answer for a handler
// started by the caller.
bool run_typed(Context& context, Engine& engine, TypedSlot* slots, std::string_view text,
               bool at_bound);

// The one place that decides whether lists and typed tokens are evaluated with notes
// or by the plain rules alone: the notes on list for engine (one per token, and an
// end_of_list note after the last), made on first use, or nullptr when it runs by the
// plain rules (another Context's list, or a build without notes).
Resolution* notes_of(Engine& engine, const TokenList& list);
// The typed-token notes of engine, or nullptr likewise.
TypedSlot* typed_slots_of(Engine& engine);
// Frees what notes_of made.
void free_notes(ListNotes* notes) noexcept;

}  // namespace forth
