// Delimited forms (comments, texts, blocks, colon definitions) and the defining sigils.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hooks.hpp"
#include "words.hpp"

namespace forth {
namespace {

// Opening words set the closing token; Context::eval gathers until it arrives and
// clears terminator after the closing word has run.
void open_form(Context& context, const char* closing) {
  context.collected.clear();
  context.terminator = closing;
}

// The list a definition stores: its own copy of gathered tokens, or the block itself,
// which never changes.
TokenList list_of(const std::vector<std::string>& tokens) { return TokenList(tokens); }
const TokenList& list_of(const TokenList& tokens) { return tokens; }

// Stores a user word over tokens under name. A user word already there over exactly
// these tokens is kept, and with it what they resolved to: lists never change, so that
// is the same as storing an equal new one (unless another Context has noted the list,
// which would then run here by the plain rules). A user word replacing a user word
// leaves every remembered answer right, since those call whatever user word the entry
// holds; any other definition may change one. Every replaced body is counted
// (note_redefinition), since the notes of a call may keep the body they found.
template <typename Tokens>
void define(Context& context, const std::string& name, const Tokens& tokens) {
  auto entry = context.words.find(name);
  UserWord* const word = entry != context.words.end() ? entry->second.target<UserWord>() : nullptr;
  if (word != nullptr && equal_tokens(word->tokens, tokens.begin(), tokens.end()) &&
      !noted_elsewhere(context, word->tokens)) {
    return;
  }
  // Made before the entry, so that running out of memory adds no entry.
  TokenList list = list_of(tokens);
  if (word != nullptr) {
    // The entry's user word takes the new list: the handler it replaces is exactly that.
    note_redefinition(context);
    word->tokens = std::move(list);
    return;
  }
  note_new_meaning(context);
  note_redefinition(context);
  if (entry == context.words.end()) entry = context.words.try_emplace(name).first;
  entry->second = UserWord{std::move(list)};
}

}  // namespace

void word_open_comment(Context& context) { context.terminator = "*/"; }

void word_close_comment(Context& context) { context.collected.clear(); }

void word_open_text(Context& context) { open_form(context, ")"); }

void word_close_text(Context& context) {
  context.text = join_tokens(context.collected.begin(), context.collected.end());
}

void word_open_block(Context& context) { open_form(context, "]"); }

void word_close_block(Context& context) {
  // A loop or a word that builds the same block on every pass keeps the list already
  // there, and with it what its tokens resolved to; lists never change, so keeping an
  // equal one is the same as making a new one.
  const auto& collected = context.collected;
  const TokenList& block = context.block;
  if (equal_tokens(block, collected.begin(), collected.end())) return;
  context.block = TokenList(collected);
}

void word_open_brace(Context& context) { open_form(context, "}"); }

void word_close_brace(Context& context) { word_close_block(context); }

void word_end_definition(Context& context) { define(context, context.text, context.collected); }

void sigil_begin_definition(Context& context, const std::string& name) {
  context.text = name;
  open_form(context, ";");
}

void sigil_define_from_block(Context& context, const std::string& name) {
  define(context, name, context.block);
}

void sigil_quote(Context& context, const std::string& name) {
  // Words only: an alias of that name plays no part.
  const auto entry = context.words.find(name);
  if (entry == context.words.end()) throw std::domain_error("unknown word - " + name);
  const auto* user_word = entry->second.target<UserWord>();
  context.block = user_word != nullptr ? user_word->tokens : TokenList{name};
}

void sigil_define_alias(Context& context, const std::string& name) {
  // Remembered answers read an alias's replacement when they run: only a new alias
  // may change one.
  const auto [entry, added] = context.aliases.try_emplace(name);
  if (added) note_new_meaning(context);
  entry->second = context.text;
}

}  // namespace forth
