// Grammar-constrained decoding: GBNF text parsed into a table of rules (each
// a flat run of elements), the table prepared (left factoring, the
// left-recursion check) and the live state of one generation over it.
//
// The one idea: the state is a set of parse stacks, each a path of positions
// inside the rule table whose top is the next character set or token to
// match. A text is viable while some stack survives it and complete when
// some stack is empty. Masking asks, for every candidate token at once,
// whether its decoded text keeps a stack alive; accepting moves the stacks.
#pragma once

#include "rodiv-sampler.h"
#include "runtime_regex.h"

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct rodiv_vocab;

// Element types. The numbers are part of the rule tables handed to the
// table constructor.
enum rodiv_gretype : uint32_t {
    RODIV_GRETYPE_END            = 0,  // ends a rule
    RODIV_GRETYPE_ALT            = 1,  // separates two alternatives
    RODIV_GRETYPE_RULE_REF       = 2,  // value: id of the referenced rule
    RODIV_GRETYPE_CHAR           = 3,  // first entry of a positive set
    RODIV_GRETYPE_CHAR_NOT       = 4,  // first entry of a negated set
    RODIV_GRETYPE_CHAR_RNG_UPPER = 5,  // upper end of a range opened by the entry before
    RODIV_GRETYPE_CHAR_ALT       = 6,  // a further entry of the open set
    RODIV_GRETYPE_CHAR_ANY       = 7,  // any single code point
    RODIV_GRETYPE_TOKEN          = 8,  // value: exactly this token
    RODIV_GRETYPE_TOKEN_NOT      = 9,  // value: any single token but this one
};

struct rodiv_grammar_element {
    rodiv_gretype type;
    uint32_t      value;  // code point, rule id or token id
};

using rodiv_grammar_rule   = std::vector<rodiv_grammar_element>;
using rodiv_grammar_rules  = std::vector<rodiv_grammar_rule>;
using rodiv_grammar_stack  = std::vector<const rodiv_grammar_element *>;
using rodiv_grammar_stacks = std::vector<rodiv_grammar_stack>;

// A UTF-8 sequence cut at the end of a text.
struct rodiv_partial_utf8 {
    uint32_t bits;       // value of the bytes seen so far
    int32_t  remaining;  // continuation bytes still expected; -1 after an invalid byte
};

// One token under test during masking.
struct rodiv_grammar_candidate {
    size_t             index;  // into the candidate array
    const uint32_t *   chars;  // decoded code points, 0-terminated
    rodiv_partial_utf8 tail;   // undecoded rest after them
    rodiv_token        token;
};

using rodiv_grammar_candidates = std::vector<rodiv_grammar_candidate>;

// ---------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------

struct rodiv_grammar_parser {
    explicit rodiv_grammar_parser(const rodiv_vocab * vocab = nullptr) : vocab(vocab) {}

    const rodiv_vocab *             vocab;
    std::map<std::string, uint32_t> symbols;  // every name seen, defined or referenced, and generated
    rodiv_grammar_rules             rules;    // by rule id; a slot stays empty until its rule is added

    // Parses a whole NUL-terminated text; on an error writes the report to
    // standard error, empties rules and returns false. A blank text gives
    // no rules and true.
    bool parse(const char * src);
    void print(FILE * file);

    uint32_t get_symbol_id(const char * src, size_t len);
    uint32_t generate_symbol_id(const std::string & base_name);
    void     add_rule(uint32_t rule_id, const rodiv_grammar_rule & rule);

    const char * parse_alternates(const char * src, const std::string & rule_name, uint32_t rule_id, bool is_nested,
                                  uint32_t depth);
    const char * parse_sequence(const char * src, const std::string & rule_name, rodiv_grammar_rule & rule,
                                bool is_nested, uint32_t depth);
    const char * parse_rule(const char * src);

    // The first element of each rule, in id order; valid while the parser
    // lives unchanged.
    std::vector<const rodiv_grammar_element *> c_rules() const;

  private:
    // Elements made by repetitions so far: the guard against texts whose
    // repetitions would expand to an unbounded table.
    uint64_t n_repeated_elements = 0;
    // Bytes of the names registered so far, and their bound.
    uint64_t n_name_bytes = 0;
    void     count_name_bytes(size_t bytes);
};

// ---------------------------------------------------------------------------
// Rule preparation
// ---------------------------------------------------------------------------

// Rewrites rules of four or more alternatives that share a leading run so
// that the run is matched once; new rules go at the end of the table.
void rodiv_grammar_left_factor(rodiv_grammar_rules & rules);
// True when rule_index reaches itself through leftmost references; throws
// std::runtime_error when the chain runs more than 256 levels deep.
bool rodiv_grammar_detect_left_recursion(const rodiv_grammar_rules & rules, size_t rule_index,
                                         std::vector<bool> * rules_visited, std::vector<bool> * rules_in_progress,
                                         std::vector<bool> * rules_may_be_empty, uint32_t depth);
// The check over a whole table, rules in id order: the first rule found
// left-recursive, SIZE_MAX when none is; throws as the check does. Whether
// a rule can be empty is worked out for the whole table first, through
// references, so that recursion behind a rule that is empty only through
// another rule is found too.
size_t rodiv_grammar_left_recursion_index(const rodiv_grammar_rules & rules);

// ---------------------------------------------------------------------------
// Engine
// ---------------------------------------------------------------------------

struct rodiv_grammar_trigger_pattern {
    std::string   pattern;
    runtime_regex matcher;

    // Byte position in text where the grammar starts (the first non-empty
    // capture group of the match, else the match), or SIZE_MAX. A pattern
    // that starts with '^' and ends with '$' must match the whole text.
    // With from above 0 only text[from:] is searched (the text before it
    // still seen by assertions), and a whole-text pattern finds nothing.
    size_t find(const std::string & text, size_t from = 0) const;
};

// The decoded pieces of every token of a vocabulary, built on the first
// masking and shared by the clones of a grammar.
struct rodiv_grammar_piece_table;

struct rodiv_grammar {
    const rodiv_vocab *                        vocab = nullptr;
    std::shared_ptr<const rodiv_grammar_rules> rules;
    rodiv_grammar_stacks                       stacks;
    rodiv_partial_utf8                         pending_utf8 = {0, 0};

    bool lazy             = false;
    bool awaiting_trigger = false;

    std::string                                             trigger_text;
    std::vector<std::pair<rodiv_token, std::pair<size_t, size_t>>> trigger_text_tokens;  // byte ranges of trigger_text
    std::vector<rodiv_token>                                trigger_tokens;
    std::vector<rodiv_grammar_trigger_pattern>              trigger_patterns;
    // Trigger patterns are searched in the last trigger_window bytes of the
    // held text before the newest piece, plus that piece (see
    // rodiv_grammar_trigger_window).
    size_t trigger_window = 0;

    mutable std::shared_ptr<const rodiv_grammar_piece_table> pieces;
};

// Null (with an error line) when the text does not parse, has no root rule,
// is left-recursive or too deeply chained, or a trigger pattern is invalid.
rodiv_grammar * rodiv_grammar_init_impl(const rodiv_vocab * vocab, const char * grammar_str, const char * grammar_root,
                                        bool lazy, const char ** trigger_patterns, size_t num_trigger_patterns,
                                        const rodiv_token * trigger_tokens, size_t num_trigger_tokens);
// A table of n_rules END-terminated rules. Null (with an error line) for an
// empty table, a start index outside it, a rule whose elements are out of
// order or a reference past the last rule.
rodiv_grammar * rodiv_grammar_init_impl(const rodiv_vocab * vocab, const rodiv_grammar_element ** rules,
                                        size_t n_rules, size_t start_rule_index);

void            rodiv_grammar_free_impl(rodiv_grammar * grammar);
rodiv_grammar * rodiv_grammar_clone_impl(const rodiv_grammar & grammar);

// Gives -infinity to every candidate the grammar cannot take next.
void rodiv_grammar_apply_impl(const rodiv_grammar & grammar, rodiv_token_data_array * cur_p);
// Moves the grammar on with a sampled token (lazy triggers included);
// throws std::runtime_error for a token it cannot take.
void rodiv_grammar_accept_impl(rodiv_grammar & grammar, rodiv_token token);

void rodiv_grammar_accept_token(rodiv_grammar & grammar, rodiv_token token, const std::string & piece);
void rodiv_grammar_accept_str(rodiv_grammar & grammar, const std::string & piece);
// One code point; the stacks may become empty.
void rodiv_grammar_accept(rodiv_grammar * grammar, uint32_t chr);

// The candidates no stack can take, in candidate order. The stack list must
// not be empty.
rodiv_grammar_candidates rodiv_grammar_reject_candidates(const rodiv_grammar_rules & rules,
                                                         const rodiv_grammar_stacks & stacks,
                                                         const rodiv_grammar_candidates & candidates);
rodiv_grammar_candidates rodiv_grammar_reject_candidates_for_stack(const rodiv_grammar_rules & rules,
                                                                   const rodiv_grammar_stack & stack,
                                                                   const rodiv_grammar_candidates & candidates);

const rodiv_grammar_rules & rodiv_grammar_get_rules(const rodiv_grammar * grammar);
rodiv_grammar_stacks &      rodiv_grammar_get_stacks(rodiv_grammar * grammar);

// The code points of a UTF-8 text (up to its first NUL), 0-terminated, after
// the carried tail of the text before it, and the new tail. An invalid byte
// gives {0} with tail {0, -1}.
std::pair<std::vector<uint32_t>, rodiv_partial_utf8> rodiv_grammar_decode_utf8(const std::string & src,
                                                                              rodiv_partial_utf8 partial_start);

// Bytes of held text a lazy grammar searches besides the newest piece: the
// longest match any of the patterns can make when every pattern's is
// bounded, at most 4096.
size_t rodiv_grammar_trigger_window(const std::vector<std::string> & patterns);
