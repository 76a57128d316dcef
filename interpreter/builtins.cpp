// load_builtins: the one ordered table of built-in words, sigils and aliases.
#include "builtins.hpp"

#include <string>

#include "words.hpp"

namespace forth {

void load_builtins(Context& context) {
  auto& words = context.words;
  auto& sigils = context.sigils;
  auto& aliases = context.aliases;
  // The listing words walk these maps in their own iteration order, which follows
  // from the order of insertion: keep every entry at its place.
  words["depth"] = word_depth;
  words[".s"] = word_print_stack;
  words["words"] = word_list_words;
  words["sigils"] = word_list_sigils;
  words["aliases"] = word_list_aliases;
  words["/*"] = word_open_comment;
  words["*/"] = word_close_comment;
  words["["] = word_open_block;
  words["]"] = word_close_block;
  words["{"] = word_open_brace;
  words["}"] = word_close_brace;
  words["("] = word_open_text;
  words[")"] = word_close_text;
  words["."] = word_print_top;
  words["emit"] = word_emit;
  words["space"] = word_space;
  words["spaces"] = word_spaces;
  words["cr"] = word_newline;
  words[".."] = word_print_text;
  words["accept"] = word_accept;
  sigils['='] = sigil_store;
  sigils['+'] = sigil_add_to;
  sigils['-'] = sigil_subtract_from;
  sigils['$'] = sigil_fetch;
  sigils['\''] = sigil_quote;
  sigils['/'] = sigil_define_from_block;
  sigils['?'] = sigil_show;
  words["interpret"] = word_interpret;
  words["execute"] = word_execute;
  words["number"] = word_number;
  words["parse-name"] = word_parse_name;
  sigils[':'] = sigil_begin_definition;
  words[";"] = word_end_definition;
  sigils['@'] = sigil_define_alias;
  words["+"] = word_add;
  words["-"] = word_subtract;
  words["*"] = word_multiply;
  words["/"] = word_divide;
  words["mod"] = word_modulo;
  words["/mod"] = word_divide_modulo;
  words["negate"] = word_negate;
  words["abs"] = word_absolute;
  words["min"] = word_min;
  words["max"] = word_max;
  words["1+"] = word_increment;
  words["1-"] = word_decrement;
  words["drop"] = word_drop;
  words["dup"] = word_dup;
  words["2dup"] = word_two_dup;
  words["over"] = word_over;
  words["swap"] = word_swap;
  words["rot"] = word_rotate;
  words["-rot"] = word_rotate_back;
  words["<"] = word_less;
  words["<="] = word_less_equal;
  words[">"] = word_greater;
  words[">="] = word_greater_equal;
  words["="] = word_equal;
  words["<>"] = word_not_equal;
  words["and"] = word_and;
  words["or"] = word_or;
  words["not"] = word_not;
  aliases["true"] = std::string("1");
  aliases["false"] = std::string("0");
  words["times"] = word_times;
  words["iftrue"] = word_if_true;
  words["iffalse"] = word_if_false;
  words["while"] = word_while;
  words["until"] = word_until;
  words["repeat"] = word_repeat;
}

}  // namespace forth
