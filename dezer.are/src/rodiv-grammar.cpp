// The grammar engine: the parse stacks of one generation over a prepared
// rule table, moved on by accepted text and asked, during masking, which
// candidate tokens keep some stack alive.
//
// A stack is a path of positions inside the table; its top is always a
// character set or a token element (references are expanded as soon as
// they reach the top), and an empty stack is a complete parse. Masking
// tests every candidate's decoded text against all stacks at once, one
// code point offset per level of an explicit work list, so that a token's
// text is walked only as far as some stack still takes it. A lazy grammar
// holds the text back until a trigger token or pattern appears, then feeds
// the grammar from the trigger on.
#include "rodiv-grammar.h"

#include "rodiv-impl.h"
#include "rodiv-vocab.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <unordered_map>
#include <stdexcept>
#include <string>

// The decoded pieces of a vocabulary's tokens: code points with their
// terminators end to end, each token's start, tail and kind.
struct rodiv_grammar_piece_table {
    enum kind : uint8_t { ORDINARY = 0, END_OF_GENERATION = 1, NO_TEXT = 2 };

    std::vector<uint32_t>           chars;
    std::vector<size_t>             start;
    std::vector<rodiv_partial_utf8> tail;
    std::vector<uint8_t>            kinds;
};

namespace {

bool is_end_of_sequence(const rodiv_grammar_element * pos) {
    return pos->type == RODIV_GRETYPE_END || pos->type == RODIV_GRETYPE_ALT;
}

bool is_token_element(const rodiv_grammar_element * pos) {
    return pos->type == RODIV_GRETYPE_TOKEN || pos->type == RODIV_GRETYPE_TOKEN_NOT;
}

bool match_token(const rodiv_grammar_element * pos, rodiv_token token) {
    return pos->type == RODIV_GRETYPE_TOKEN ? uint32_t(token) == pos->value : uint32_t(token) != pos->value;
}

// Decodes src (up to its first NUL) after the carried tail, appending the
// code points and a terminating 0 to out; returns the new tail. An invalid
// byte drops what this text gave and leaves {0} with tail {0, -1}.
rodiv_partial_utf8 decode_utf8_into(const char * src, rodiv_partial_utf8 partial_start, std::vector<uint32_t> & out) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    const size_t     first_out = out.size();
    const char *     pos       = src;
    uint32_t         value     = partial_start.bits;
    int32_t          n_remain  = partial_start.remaining;

    // continue the sequence the text before this one cut
    while (*pos != 0 && n_remain > 0) {
        const uint8_t next_byte = uint8_t(*pos);
        if ((next_byte >> 6) != 2) {
            out.resize(first_out);
            out.push_back(0);
            return {0, -1};
        }
        value = (value << 6) + (next_byte & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial_start.remaining > 0 && n_remain == 0) {
        out.push_back(value);
    }

    while (*pos != 0) {
        const uint8_t first_byte = uint8_t(*pos);
        n_remain                 = lookup[first_byte >> 4] - 1;
        if (n_remain < 0) {
            out.resize(first_out);
            out.push_back(0);
            return {0, -1};
        }
        value = first_byte & ((1u << (7 - n_remain)) - 1);
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            value = (value << 6) + (uint8_t(*pos) & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            out.push_back(value);
        }
    }
    out.push_back(0);
    return {value, n_remain};
}

// Whether chr matches the set starting at pos, and the position after the
// set.
std::pair<bool, const rodiv_grammar_element *> match_char(const rodiv_grammar_element * pos, uint32_t chr) {
    bool       found            = false;
    const bool is_positive_char = pos->type == RODIV_GRETYPE_CHAR || pos->type == RODIV_GRETYPE_CHAR_ANY;
    do {
        if (pos[1].type == RODIV_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else if (pos->type == RODIV_GRETYPE_CHAR_ANY) {
            found = true;
            pos += 1;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == RODIV_GRETYPE_CHAR_ALT);
    return std::make_pair(found == is_positive_char, pos);
}

// Whether some character that completes the partial sequence matches the
// set starting at pos.
bool match_partial_char(const rodiv_grammar_element * pos, rodiv_partial_utf8 partial) {
    const bool     is_positive_char = pos->type == RODIV_GRETYPE_CHAR || pos->type == RODIV_GRETYPE_CHAR_ANY;
    const uint32_t partial_value    = partial.bits;
    const int32_t  n_remain         = partial.remaining;

    // invalid sequence, or an overlong two-byte form
    if (n_remain < 0 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }
    // the completions run from low to high
    uint32_t       low  = partial_value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }

    if (is_positive_char) {
        do {
            if (pos[1].type == RODIV_GRETYPE_CHAR_RNG_UPPER) {
                if (pos->value <= high && low <= pos[1].value) {
                    return true;
                }
                pos += 2;
            } else if (pos->type == RODIV_GRETYPE_CHAR_ANY) {
                return true;
            } else {
                if (low <= pos->value && pos->value <= high) {
                    return true;
                }
                pos += 1;
            }
        } while (pos->type == RODIV_GRETYPE_CHAR_ALT);
        return false;
    }

    // A negated set takes a completion that none of its entries holds: one
    // entry inside [low, high] excludes only that character, so the entries
    // are checked for covering the whole interval.
    std::vector<std::pair<uint32_t, uint32_t>> excluded;
    do {
        if (pos[1].type == RODIV_GRETYPE_CHAR_RNG_UPPER) {
            excluded.emplace_back(pos->value, pos[1].value);
            pos += 2;
        } else if (pos->type == RODIV_GRETYPE_CHAR_ANY) {
            excluded.emplace_back(0, UINT32_MAX);
            pos += 1;
        } else {
            excluded.emplace_back(pos->value, pos->value);
            pos += 1;
        }
    } while (pos->type == RODIV_GRETYPE_CHAR_ALT);
    std::sort(excluded.begin(), excluded.end());
    uint64_t next_free = low;  // the lowest completion not yet known to be excluded
    for (const auto & [a, b] : excluded) {
        if (a > next_free) {
            break;
        }
        next_free = std::max<uint64_t>(next_free, uint64_t(b) + 1);
        if (next_free > high) {
            return false;
        }
    }
    return next_free <= high;
}

// Expands references on top of stack until every result has a matchable
// top (or is empty), appending the results new_stacks does not hold yet.
void advance_stack(const rodiv_grammar_rules & rules, const rodiv_grammar_stack & stack,
                   rodiv_grammar_stacks & new_stacks) {
    std::vector<rodiv_grammar_stack> todo;
    todo.push_back(stack);
    std::set<rodiv_grammar_stack> seen;

    auto append = [&](rodiv_grammar_stack && s) {
        if (std::find(new_stacks.begin(), new_stacks.end(), s) == new_stacks.end()) {
            new_stacks.push_back(std::move(s));
        }
    };

    while (!todo.empty()) {
        rodiv_grammar_stack cur = std::move(todo.back());
        todo.pop_back();
        if (!seen.insert(cur).second) {
            continue;
        }
        if (cur.empty()) {
            append(std::move(cur));
            continue;
        }
        const rodiv_grammar_element * pos = cur.back();
        switch (pos->type) {
            case RODIV_GRETYPE_RULE_REF: {
                const rodiv_grammar_element * subpos = rules[pos->value].data();
                // one new stack per alternative of the referenced rule
                while (true) {
                    rodiv_grammar_stack next(cur.begin(), cur.end() - 1);
                    if (!is_end_of_sequence(pos + 1)) {
                        next.push_back(pos + 1);
                    }
                    if (!is_end_of_sequence(subpos)) {
                        next.push_back(subpos);
                    }
                    todo.push_back(std::move(next));
                    while (!is_end_of_sequence(subpos)) {
                        subpos++;
                    }
                    if (subpos->type != RODIV_GRETYPE_ALT) {
                        break;
                    }
                    subpos++;
                }
                break;
            }
            case RODIV_GRETYPE_CHAR:
            case RODIV_GRETYPE_CHAR_NOT:
            case RODIV_GRETYPE_CHAR_ANY:
            case RODIV_GRETYPE_TOKEN:
            case RODIV_GRETYPE_TOKEN_NOT:
                append(std::move(cur));
                break;
            default:
                DADE_ABORT("fatal error");
        }
    }
}

void accept_chr(const rodiv_grammar_rules & rules, const rodiv_grammar_stack & stack, uint32_t chr,
                rodiv_grammar_stacks & new_stacks) {
    if (stack.empty()) {
        return;
    }
    const rodiv_grammar_element * pos = stack.back();
    if (is_token_element(pos)) {
        return;
    }
    const auto match = match_char(pos, chr);
    if (match.first) {
        rodiv_grammar_stack new_stack(stack.begin(), stack.end() - 1);
        if (!is_end_of_sequence(match.second)) {
            new_stack.push_back(match.second);
        }
        advance_stack(rules, new_stack, new_stacks);
    }
}

// Whether a stack can go on after a text that ends inside a UTF-8 sequence:
// its top set must take some character that completes it (as masking asks).
bool takes_tail(const rodiv_grammar_stack & stack, rodiv_partial_utf8 tail) {
    if (tail.remaining == 0) {
        return true;
    }
    return !stack.empty() && !is_token_element(stack.back()) && match_partial_char(stack.back(), tail);
}

// The stack after the set on top of it, advanced.
rodiv_grammar_stacks stacks_after_set(const rodiv_grammar_rules & rules, const rodiv_grammar_stack & stack) {
    const rodiv_grammar_element * after = match_char(stack.back(), 0).second;
    rodiv_grammar_stack           next(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(after)) {
        next.push_back(after);
    }
    rodiv_grammar_stacks out;
    advance_stack(rules, next, out);
    return out;
}

// Candidate rejection over a list of stacks: the indices of the candidates
// no stack takes, in candidate order. A level of the work list holds a list
// of stacks, the candidates under test against it and their code point
// offset d. A candidate whose text ends at d is decided there; any other
// goes on with the stacks that the sets matching its code point lead to,
// merged into one list, so that candidates whose code points match the
// same sets share a child level. A text that parses in many ways is thus
// walked once per offset, not once per parse (an ambiguous grammar would
// otherwise make the walk grow with the number of parses of every prefix).
std::vector<size_t> reject_indices(const rodiv_grammar_rules & rules, const rodiv_grammar_stacks & stacks,
                                   const rodiv_grammar_candidates & candidates) {
    DADE_ASSERT(!stacks.empty());

    struct level {
        rodiv_grammar_stacks         owned;            // a child level's stacks
        const rodiv_grammar_stacks * outer = nullptr;  // the caller's, at offset 0
        std::vector<size_t>          live;
        size_t                       d = 0;

        const rodiv_grammar_stacks & list() const { return outer ? *outer : owned; }
    };

    std::vector<uint8_t> rejected(candidates.size(), 0);
    std::vector<level>   work(1);
    work[0].outer = &stacks;
    work[0].live.resize(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        work[0].live[i] = i;
    }

    while (!work.empty()) {
        level                        cur = std::move(work.back());
        work.pop_back();
        const rodiv_grammar_stacks & list = cur.list();
        const size_t                 d    = cur.d;

        std::vector<uint32_t> set_stacks, token_stacks;
        bool                  has_empty = false;
        for (uint32_t k = 0; k < list.size(); ++k) {
            if (list[k].empty()) {
                has_empty = true;
            } else if (is_token_element(list[k].back())) {
                token_stacks.push_back(k);
            } else {
                set_stacks.push_back(k);
            }
        }
        // a text that ends here on a sequence boundary fits a complete
        // parse, a set still to match, or (past the first code point) a
        // token element still to come
        const bool ends_fit = has_empty || !set_stacks.empty() || (d > 0 && !token_stacks.empty());

        // The sets each code point matches, as a group of candidates going
        // on together; code points below 128 are looked up in a table.
        std::map<std::vector<uint32_t>, size_t>  group_of_sets;
        std::vector<std::vector<uint32_t>>       group_sets;
        std::vector<std::vector<size_t>>         group_live;
        int64_t                                  ascii_group[128];
        std::fill(std::begin(ascii_group), std::end(ascii_group), -2);
        std::unordered_map<uint32_t, int64_t> other_group;
        auto group_of = [&](uint32_t c) -> int64_t {
            int64_t * slot = nullptr;
            if (c < 128) {
                slot = &ascii_group[c];
            } else {
                slot = &other_group.emplace(c, -2).first->second;
            }
            if (*slot == -2) {
                std::vector<uint32_t> matched;
                for (uint32_t k : set_stacks) {
                    if (match_char(list[k].back(), c).first) {
                        matched.push_back(k);
                    }
                }
                if (matched.empty()) {
                    *slot = -1;
                } else {
                    const auto it = group_of_sets.emplace(matched, group_sets.size());
                    if (it.second) {
                        group_sets.push_back(std::move(matched));
                        group_live.emplace_back();
                    }
                    *slot = int64_t(it.first->second);
                }
            }
            return *slot;
        };

        for (size_t i : cur.live) {
            const rodiv_grammar_candidate & cand = candidates[i];
            if (d == 0) {
                // a token element takes the candidate's token itself, so only
                // at its first code point, whatever its text
                bool token_taken = false;
                for (uint32_t k : token_stacks) {
                    token_taken = token_taken || match_token(list[k].back(), cand.token);
                }
                if (token_taken) {
                    continue;
                }
            }
            const uint32_t c = cand.chars[d];
            if (c == 0) {
                bool fits = false;
                if (cand.tail.remaining == 0) {
                    fits = ends_fit;
                } else {
                    for (uint32_t k : set_stacks) {
                        fits = fits || match_partial_char(list[k].back(), cand.tail);
                    }
                }
                rejected[i] = !fits;
                continue;
            }
            const int64_t g = group_of(c);
            if (g < 0) {
                rejected[i] = 1;
            } else {
                group_live[size_t(g)].push_back(i);
            }
        }

        std::vector<rodiv_grammar_stacks> after(list.size());
        std::vector<uint8_t>              after_done(list.size(), 0);
        for (size_t g = 0; g < group_sets.size(); ++g) {
            if (group_live[g].empty()) {
                continue;
            }
            level child;
            child.d    = d + 1;
            child.live = std::move(group_live[g]);
            for (uint32_t k : group_sets[g]) {
                if (!after_done[k]) {
                    after[k]      = stacks_after_set(rules, list[k]);
                    after_done[k] = 1;
                    DADE_ASSERT(!after[k].empty());
                }
                for (const rodiv_grammar_stack & s : after[k]) {
                    if (std::find(child.owned.begin(), child.owned.end(), s) == child.owned.end()) {
                        child.owned.push_back(s);
                    }
                }
            }
            work.push_back(std::move(child));
        }
    }

    std::vector<size_t> out;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (rejected[i]) {
            out.push_back(i);
        }
    }
    return out;
}

rodiv_grammar * grammar_from_rules(const rodiv_vocab * vocab, rodiv_grammar_rules && rules_in, size_t start_rule_index,
                                   bool text_form) {
    rodiv_grammar_left_factor(rules_in);
    try {
        const size_t recursive = rodiv_grammar_left_recursion_index(rules_in);
        if (recursive != SIZE_MAX) {
            RODIV_LOG_ERROR(text_form ? "%s: unsupported grammar, left recursion detected for nonterminal at index %zu\n"
                                      : "%s: unsupported grammar, left recursion detected for nonterminal at index %zu",
                            "rodiv_grammar_init_impl", recursive);
            return nullptr;
        }
    } catch (const std::runtime_error & err) {
        RODIV_LOG_ERROR("%s: unsupported grammar: %s\n", "rodiv_grammar_init_impl", err.what());
        return nullptr;
    }

    auto rules = std::make_shared<const rodiv_grammar_rules>(std::move(rules_in));

    // one stack per alternative of the start rule
    rodiv_grammar_stacks          stacks;
    const rodiv_grammar_element * pos = (*rules)[start_rule_index].data();
    while (true) {
        rodiv_grammar_stack stack;
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        advance_stack(*rules, stack, stacks);
        while (!is_end_of_sequence(pos)) {
            pos++;
        }
        if (pos->type != RODIV_GRETYPE_ALT) {
            break;
        }
        pos++;
    }

    rodiv_grammar * grammar = new rodiv_grammar;
    grammar->vocab          = vocab;
    grammar->rules          = std::move(rules);
    grammar->stacks         = std::move(stacks);
    return grammar;
}

// Why a rule of a caller's table is malformed ("" when it is not): every
// type known, and each range end and set continuation inside a set.
std::string table_rule_error(const rodiv_grammar_rule & rule) {
    for (size_t j = 0; j < rule.size(); ++j) {
        const rodiv_grammar_element & e = rule[j];
        if (uint32_t(e.type) > uint32_t(RODIV_GRETYPE_TOKEN_NOT)) {
            return format("element %zu has the unknown type %u", j, uint32_t(e.type));
        }
        const rodiv_gretype prev = j > 0 ? rule[j - 1].type : RODIV_GRETYPE_END;
        if (e.type == RODIV_GRETYPE_CHAR_RNG_UPPER && prev != RODIV_GRETYPE_CHAR && prev != RODIV_GRETYPE_CHAR_NOT &&
            prev != RODIV_GRETYPE_CHAR_ALT) {
            return format("element %zu ends a range without a character before it", j);
        }
        if (e.type == RODIV_GRETYPE_CHAR_ALT && (j == 0 || prev < RODIV_GRETYPE_CHAR || prev > RODIV_GRETYPE_CHAR_ANY)) {
            return format("element %zu continues a character set that was not opened", j);
        }
    }
    return "";
}

// The pieces of every token of the vocabulary, decoded from a clean start.
std::shared_ptr<const rodiv_grammar_piece_table> build_piece_table(const rodiv_vocab & vocab) {
    auto         table = std::make_shared<rodiv_grammar_piece_table>();
    const size_t n     = vocab.n_tokens();
    size_t       bytes = 0;
    for (size_t id = 0; id < n; ++id) {
        bytes += vocab.token_to_piece(rodiv_token(id)).size();
    }
    table->chars.reserve(bytes + n);
    table->start.resize(n);
    table->tail.resize(n);
    table->kinds.resize(n);
    for (size_t id = 0; id < n; ++id) {
        const std::string & piece = vocab.token_to_piece(rodiv_token(id));
        table->start[id]          = table->chars.size();
        if (vocab.is_eog(rodiv_token(id))) {
            table->kinds[id] = rodiv_grammar_piece_table::END_OF_GENERATION;
        } else if (piece.empty() || piece[0] == 0) {
            table->kinds[id] = rodiv_grammar_piece_table::NO_TEXT;
        }
        table->tail[id] = decode_utf8_into(piece.c_str(), {0, 0}, table->chars);
    }
    return table;
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoding and accepting
// ---------------------------------------------------------------------------

std::pair<std::vector<uint32_t>, rodiv_partial_utf8> rodiv_grammar_decode_utf8(const std::string & src,
                                                                              rodiv_partial_utf8 partial_start) {
    std::vector<uint32_t> code_points;
    code_points.reserve(src.size() + 2);
    const rodiv_partial_utf8 tail = decode_utf8_into(src.c_str(), partial_start, code_points);
    return std::make_pair(std::move(code_points), tail);
}

void rodiv_grammar_accept(rodiv_grammar * grammar, uint32_t chr) {
    rodiv_grammar_stacks stacks_new;
    stacks_new.reserve(grammar->stacks.size());
    for (const rodiv_grammar_stack & stack : grammar->stacks) {
        accept_chr(*grammar->rules, stack, chr, stacks_new);
    }
    grammar->stacks = std::move(stacks_new);
}

void rodiv_grammar_accept_token(rodiv_grammar & grammar, rodiv_token token, const std::string & piece) {
    const auto                  decoded     = rodiv_grammar_decode_utf8(piece, grammar.pending_utf8);
    const std::vector<uint32_t> & code_points = decoded.first;
    const rodiv_grammar_rules &  rules       = *grammar.rules;

    rodiv_grammar_stacks stacks_new;
    stacks_new.reserve(grammar.stacks.size());
    for (const rodiv_grammar_stack & stack : grammar.stacks) {
        if (stack.empty()) {
            continue;
        }
        const rodiv_grammar_element * pos = stack.back();
        if (is_token_element(pos)) {
            if (match_token(pos, token)) {
                rodiv_grammar_stack new_stack(stack.begin(), stack.end() - 1);
                if (!is_end_of_sequence(pos + 1)) {
                    new_stack.push_back(pos + 1);
                }
                advance_stack(rules, new_stack, stacks_new);
            }
            continue;
        }
        if (decoded.second.remaining < 0) {
            continue;  // invalid UTF-8 continues no character set
        }
        rodiv_grammar_stacks current = {stack};
        for (auto it = code_points.begin(), end = code_points.end() - 1; it != end && !current.empty(); ++it) {
            rodiv_grammar_stacks next;
            for (const rodiv_grammar_stack & s : current) {
                accept_chr(rules, s, *it, next);
            }
            current = std::move(next);
        }
        for (rodiv_grammar_stack & s : current) {
            if (!takes_tail(s, decoded.second)) {
                continue;
            }
            if (std::find(stacks_new.begin(), stacks_new.end(), s) == stacks_new.end()) {
                stacks_new.push_back(std::move(s));
            }
        }
    }
    grammar.stacks       = std::move(stacks_new);
    grammar.pending_utf8 = decoded.second;
    if (grammar.stacks.empty()) {
        throw std::runtime_error("Unexpected empty grammar stack after accepting piece: " + piece + " (" +
                                 std::to_string(token) + ")");
    }
}

void rodiv_grammar_accept_str(rodiv_grammar & grammar, const std::string & piece) {
    const auto decoded = rodiv_grammar_decode_utf8(piece, grammar.pending_utf8);
    for (auto it = decoded.first.begin(), end = decoded.first.end() - 1; it != end; ++it) {
        rodiv_grammar_accept(&grammar, *it);
    }
    if (decoded.second.remaining < 0) {
        grammar.stacks.clear();  // invalid UTF-8 continues no character set
    }
    grammar.stacks.erase(std::remove_if(grammar.stacks.begin(), grammar.stacks.end(),
                                        [&](const rodiv_grammar_stack & s) { return !takes_tail(s, decoded.second); }),
                         grammar.stacks.end());
    grammar.pending_utf8 = decoded.second;
    if (grammar.stacks.empty()) {
        throw std::runtime_error("Unexpected empty grammar stack after accepting piece: " + piece);
    }
}

rodiv_grammar_candidates rodiv_grammar_reject_candidates(const rodiv_grammar_rules & rules,
                                                         const rodiv_grammar_stacks & stacks,
                                                         const rodiv_grammar_candidates & candidates) {
    rodiv_grammar_candidates rejects;
    for (size_t i : reject_indices(rules, stacks, candidates)) {
        rejects.push_back(candidates[i]);
    }
    return rejects;
}

rodiv_grammar_candidates rodiv_grammar_reject_candidates_for_stack(const rodiv_grammar_rules & rules,
                                                                   const rodiv_grammar_stack & stack,
                                                                   const rodiv_grammar_candidates & candidates) {
    return rodiv_grammar_reject_candidates(rules, rodiv_grammar_stacks{stack}, candidates);
}

const rodiv_grammar_rules & rodiv_grammar_get_rules(const rodiv_grammar * grammar) {
    return *grammar->rules;
}

rodiv_grammar_stacks & rodiv_grammar_get_stacks(rodiv_grammar * grammar) {
    return grammar->stacks;
}

// ---------------------------------------------------------------------------
// Construction and lifetime
// ---------------------------------------------------------------------------

rodiv_grammar * rodiv_grammar_init_impl(const rodiv_vocab * vocab, const char * grammar_str, const char * grammar_root,
                                        bool lazy, const char ** trigger_patterns, size_t num_trigger_patterns,
                                        const rodiv_token * trigger_tokens, size_t num_trigger_tokens) {
    if (num_trigger_tokens > 0) {
        DADE_ASSERT(trigger_tokens != nullptr);
    }
    if (num_trigger_patterns > 0) {
        DADE_ASSERT(trigger_patterns != nullptr);
    }
    if (grammar_str == nullptr || grammar_root == nullptr) {
        RODIV_LOG_ERROR("%s: the grammar text and its root name are required\n", "rodiv_grammar_init_impl");
        return nullptr;
    }

    rodiv_grammar_parser parser(vocab);
    if (!parser.parse(grammar_str) || parser.rules.empty()) {
        RODIV_LOG_ERROR("%s: failed to parse grammar\n", "rodiv_grammar_init_impl");
        return nullptr;
    }
    const auto root = parser.symbols.find(grammar_root);
    if (root == parser.symbols.end()) {
        RODIV_LOG_ERROR("%s: grammar does not contain a '%s' symbol\n", "rodiv_grammar_init_impl", grammar_root);
        return nullptr;
    }

    // compile the triggers before the rules are prepared
    std::vector<rodiv_grammar_trigger_pattern> patterns;
    std::vector<std::string>                   pattern_texts;
    for (size_t i = 0; i < num_trigger_patterns; ++i) {
        if (trigger_patterns[i] == nullptr) {
            RODIV_LOG_ERROR("%s: trigger pattern %zu is null\n", "rodiv_grammar_init_impl", i);
            return nullptr;
        }
        try {
            patterns.push_back({trigger_patterns[i], runtime_regex(trigger_patterns[i])});
        } catch (const std::regex_error & err) {
            RODIV_LOG_ERROR("%s: invalid trigger pattern '%s': %s\n", "rodiv_grammar_init_impl", trigger_patterns[i],
                            err.what());
            return nullptr;
        }
        pattern_texts.push_back(trigger_patterns[i]);
    }

    rodiv_grammar_rules rules;
    rules.reserve(parser.rules.size());
    for (const rodiv_grammar_element * rule : parser.c_rules()) {
        rodiv_grammar_rule copy;
        for (const rodiv_grammar_element * pos = rule; pos->type != RODIV_GRETYPE_END; ++pos) {
            copy.push_back(*pos);
        }
        copy.push_back({RODIV_GRETYPE_END, 0});
        rules.push_back(std::move(copy));
    }

    rodiv_grammar * grammar = grammar_from_rules(vocab, std::move(rules), root->second, true);
    if (grammar == nullptr) {
        return nullptr;
    }
    grammar->lazy             = lazy;
    grammar->awaiting_trigger = lazy;
    grammar->trigger_tokens.assign(trigger_tokens, trigger_tokens + num_trigger_tokens);
    grammar->trigger_patterns = std::move(patterns);
    grammar->trigger_window   = rodiv_grammar_trigger_window(pattern_texts);
    return grammar;
}

rodiv_grammar * rodiv_grammar_init_impl(const rodiv_vocab * vocab, const rodiv_grammar_element ** rules,
                                        size_t n_rules, size_t start_rule_index) {
    if (rules == nullptr || n_rules == 0) {
        RODIV_LOG_ERROR("%s: invalid grammar: no rules\n", "rodiv_grammar_init_impl");
        return nullptr;
    }
    if (start_rule_index >= n_rules) {
        RODIV_LOG_ERROR("%s: invalid grammar: start rule %zu outside the %zu rules\n", "rodiv_grammar_init_impl",
                        start_rule_index, n_rules);
        return nullptr;
    }
    rodiv_grammar_rules copy(n_rules);
    for (size_t i = 0; i < n_rules; ++i) {
        if (rules[i] == nullptr) {
            RODIV_LOG_ERROR("%s: invalid grammar: rule %zu is null\n", "rodiv_grammar_init_impl", i);
            return nullptr;
        }
        for (const rodiv_grammar_element * pos = rules[i]; pos->type != RODIV_GRETYPE_END; ++pos) {
            copy[i].push_back(*pos);
        }
        copy[i].push_back({RODIV_GRETYPE_END, 0});
    }
    for (size_t i = 0; i < n_rules; ++i) {
        for (const rodiv_grammar_element & e : copy[i]) {
            if (e.type == RODIV_GRETYPE_RULE_REF && e.value >= n_rules) {
                RODIV_LOG_ERROR("%s: invalid grammar: rule %zu references undefined rule %u\n",
                                "rodiv_grammar_init_impl", i, e.value);
                return nullptr;
            }
        }
        const std::string error = table_rule_error(copy[i]);
        if (!error.empty()) {
            RODIV_LOG_ERROR("%s: invalid grammar: rule %zu: %s\n", "rodiv_grammar_init_impl", i, error.c_str());
            return nullptr;
        }
    }
    return grammar_from_rules(vocab, std::move(copy), start_rule_index, false);
}

void rodiv_grammar_free_impl(rodiv_grammar * grammar) {
    delete grammar;
}

rodiv_grammar * rodiv_grammar_clone_impl(const rodiv_grammar & grammar) {
    return new rodiv_grammar(grammar);
}

// ---------------------------------------------------------------------------
// Masking and accepting sampled tokens
// ---------------------------------------------------------------------------

void rodiv_grammar_apply_impl(const rodiv_grammar & grammar, rodiv_token_data_array * cur_p) {
    DADE_ASSERT(grammar.vocab != nullptr);
    if (grammar.awaiting_trigger) {
        return;
    }
    const float       neg_inf = -std::numeric_limits<float>::infinity();
    const rodiv_vocab & vocab = *grammar.vocab;

    if (!grammar.pieces) {
        grammar.pieces = build_piece_table(vocab);
    }
    const rodiv_grammar_piece_table & table = *grammar.pieces;
    auto kind_of = [&](rodiv_token id) {
        if (id < 0 || size_t(id) >= table.kinds.size()) {
            throw std::out_of_range(format("%s: token %d is outside the vocabulary of %zu tokens",
                                           "rodiv_grammar_apply_impl", id, table.kinds.size()));
        }
        return table.kinds[size_t(id)];
    };

    if (grammar.stacks.empty()) {
        // a token the grammar could not take was accepted: nothing can
        // continue the text, so only ending it stays open
        RODIV_LOG_ERROR("%s: the grammar has no parse left (it was given a token it could not take); "
                        "only end of generation stays allowed\n",
                        "rodiv_grammar_apply_impl");
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (kind_of(cur_p->data[i].id) != rodiv_grammar_piece_table::END_OF_GENERATION) {
                cur_p->data[i].logit = neg_inf;
            }
        }
        return;
    }

    bool allow_eog = false;
    for (const rodiv_grammar_stack & stack : grammar.stacks) {
        if (stack.empty()) {
            allow_eog = true;
            break;
        }
    }

    // Pieces decode as in the table unless the accepted text ends inside a
    // UTF-8 sequence, which each piece then continues.
    const bool            fresh = grammar.pending_utf8.remaining <= 0;
    std::vector<uint32_t> own_chars;
    std::vector<size_t>   own_start;
    if (!fresh) {
        size_t bytes = 0;
        for (size_t i = 0; i < cur_p->size; ++i) {
            kind_of(cur_p->data[i].id);
            bytes += vocab.token_to_piece(cur_p->data[i].id).size();
        }
        own_chars.reserve(bytes + 2 * cur_p->size);
        own_start.resize(cur_p->size);
    }

    rodiv_grammar_candidates candidates;
    candidates.reserve(cur_p->size);
    std::vector<rodiv_partial_utf8> own_tails;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const rodiv_token id   = cur_p->data[i].id;
        const uint8_t     kind = kind_of(id);
        if (kind == rodiv_grammar_piece_table::END_OF_GENERATION) {
            if (!allow_eog) {
                cur_p->data[i].logit = neg_inf;
            }
        } else if (kind == rodiv_grammar_piece_table::NO_TEXT) {
            cur_p->data[i].logit = neg_inf;
        } else if (fresh) {
            candidates.push_back({i, table.chars.data() + table.start[size_t(id)], table.tail[size_t(id)], id});
        } else {
            own_start[i] = own_chars.size();
            own_tails.push_back(decode_utf8_into(vocab.token_to_piece(id).c_str(), grammar.pending_utf8, own_chars));
            candidates.push_back({i, nullptr, own_tails.back(), id});
        }
    }
    if (!fresh) {
        // the buffer is complete: its addresses hold from here on
        for (rodiv_grammar_candidate & c : candidates) {
            c.chars = own_chars.data() + own_start[c.index];
        }
    }

    for (size_t i : reject_indices(*grammar.rules, grammar.stacks, candidates)) {
        cur_p->data[candidates[i].index].logit = neg_inf;
    }
}

void rodiv_grammar_accept_impl(rodiv_grammar & grammar, rodiv_token token) {
    DADE_ASSERT(grammar.vocab != nullptr);
    const std::string & piece = grammar.vocab->token_to_piece(token);

    if (grammar.awaiting_trigger) {
        if (std::find(grammar.trigger_tokens.begin(), grammar.trigger_tokens.end(), token) !=
            grammar.trigger_tokens.end()) {
            grammar.awaiting_trigger = false;
            grammar.trigger_text.clear();
            grammar.trigger_text_tokens.clear();
            rodiv_grammar_accept_token(grammar, token, piece);
            RODIV_LOG_DEBUG("Grammar triggered on token %u (`%s`)", uint32_t(token), piece.c_str());
            return;
        }
        const size_t start = grammar.trigger_text.size();
        grammar.trigger_text_tokens.push_back({token, {start, start + piece.size()}});
        grammar.trigger_text += piece;

        // Only the newest piece and the window before it can hold a match
        // that the earlier searches did not find; searching no further
        // back keeps each step's work bounded however long the text grows.
        const size_t reach = grammar.trigger_window + piece.size();
        const size_t from  = grammar.trigger_text.size() > reach ? grammar.trigger_text.size() - reach : 0;
        for (const rodiv_grammar_trigger_pattern & pattern : grammar.trigger_patterns) {
            const size_t found = pattern.find(grammar.trigger_text, from);
            if (found == SIZE_MAX) {
                continue;
            }
            grammar.awaiting_trigger = false;
            for (const auto & [held_token, range] : grammar.trigger_text_tokens) {
                if (range.second <= found) {
                    continue;
                }
                const size_t begin = std::max(range.first, found);
                rodiv_grammar_accept_token(grammar, held_token, grammar.trigger_text.substr(begin, range.second - begin));
            }
            RODIV_LOG_DEBUG("Grammar triggered on regex: '%s'\n", grammar.trigger_text.substr(found).c_str());
            grammar.trigger_text.clear();
            grammar.trigger_text_tokens.clear();
            return;
        }
        RODIV_LOG_DEBUG("Grammar still awaiting trigger after token %d (`%s`)\n", token, piece.c_str());
        return;
    }

    if (grammar.vocab->is_eog(token)) {
        for (const rodiv_grammar_stack & stack : grammar.stacks) {
            if (stack.empty()) {
                return;
            }
        }
        throw std::runtime_error("Unexpected end of generation token " + std::to_string(token) +
                                 ": the grammar is not complete");
    }
    rodiv_grammar_accept_token(grammar, token, piece);
}
