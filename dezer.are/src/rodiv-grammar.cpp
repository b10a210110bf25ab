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
#include <unordered_set>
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

// Whether byte can follow a sequence that holds bits and still expects
// remaining bytes. Beyond the 10xxxxxx form, the second byte of a three- or
// four-byte sequence decides whether any code point can come of it: after
// E0 it must be A0 or above (below is an overlong form), after ED 9F or
// below (above are the surrogates), after F0 90 or above, after F4 8F or
// below (above is past U+10FFFF). A three-byte lead alone holds bits below
// 0x10 and a four-byte lead alone is the only state expecting three bytes.
bool continues_sequence(uint32_t bits, int32_t remaining, uint8_t byte) {
    if ((byte >> 6) != 2) {
        return false;
    }
    if (remaining == 2 && bits < 0x10) {
        return (bits != 0x0 || byte >= 0xA0) && (bits != 0xD || byte <= 0x9F);
    }
    if (remaining == 3) {
        return bits <= 4 && (bits != 0 || byte >= 0x90) && (bits != 4 || byte <= 0x8F);
    }
    return true;
}

// Decodes src (up to its first NUL) after the carried tail, appending the
// code points and a terminating 0 to out; returns the new tail. A byte that
// no UTF-8 text can hold there (a continuation byte first, the leads C0, C1
// and F5 to FF, a lead not followed by continuation bytes, an overlong, a
// surrogate or a value past U+10FFFF) drops what this text gave and leaves
// {0} with tail {0, -1}: no code point encodes to it, so it continues no
// character set.
rodiv_partial_utf8 decode_utf8_into(const char * src, rodiv_partial_utf8 partial_start, std::vector<uint32_t> & out) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    const size_t     first_out = out.size();
    const char *     pos       = src;
    uint32_t         value     = partial_start.bits;
    int32_t          n_remain  = partial_start.remaining;
    auto             invalid   = [&]() -> rodiv_partial_utf8 {
        out.resize(first_out);
        out.push_back(0);
        return {0, -1};
    };

    // continue the sequence the text before this one cut
    while (*pos != 0 && n_remain > 0) {
        const uint8_t next_byte = uint8_t(*pos);
        if (!continues_sequence(value, n_remain, next_byte)) {
            return invalid();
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
        if (n_remain < 0 || first_byte == 0xC0 || first_byte == 0xC1 || first_byte >= 0xF5) {
            return invalid();
        }
        value = first_byte & ((1u << (7 - n_remain)) - 1);
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            if (!continues_sequence(value, n_remain, uint8_t(*pos))) {
                return invalid();
            }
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

// Whether [lo, hi] holds a Unicode scalar value: at most U+10FFFF and not a
// surrogate, the only values a UTF-8 text can encode.
bool holds_scalar(uint64_t lo, uint64_t hi) {
    hi = std::min<uint64_t>(hi, 0x10FFFF);
    return lo <= hi && !(lo >= 0xD800 && hi <= 0xDFFF);
}

// Whether some character that completes the partial sequence matches the
// set starting at pos. The completions are the code points whose UTF-8 form
// starts with the bytes seen; those past U+10FFFF and the surrogates are
// none (a lone F4 can only become U+100000 to U+10FFFF, a lone ED only
// U+D000 to U+D7FF), so no set, negated or not, takes a tail that nothing
// completes.
bool match_partial_char(const rodiv_grammar_element * pos, rodiv_partial_utf8 partial) {
    const bool     is_positive_char = pos->type == RODIV_GRETYPE_CHAR || pos->type == RODIV_GRETYPE_CHAR_ANY;
    const uint32_t partial_value    = partial.bits;
    const int32_t  n_remain         = partial.remaining;

    // invalid sequence, or an overlong two-byte form
    if (n_remain < 0 || n_remain > 3 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }
    // the completions run from low to high
    uint64_t       low  = uint64_t(partial_value) << (n_remain * 6);
    const uint64_t high = low | ((uint64_t(1) << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    if (!holds_scalar(low, high)) {
        return false;
    }

    if (is_positive_char) {
        do {
            if (pos[1].type == RODIV_GRETYPE_CHAR_RNG_UPPER) {
                if (holds_scalar(std::max<uint64_t>(pos->value, low), std::min<uint64_t>(pos[1].value, high))) {
                    return true;
                }
                pos += 2;
            } else if (pos->type == RODIV_GRETYPE_CHAR_ANY) {
                return true;
            } else {
                if (low <= pos->value && pos->value <= high && holds_scalar(pos->value, pos->value)) {
                    return true;
                }
                pos += 1;
            }
        } while (pos->type == RODIV_GRETYPE_CHAR_ALT);
        return false;
    }

    // A negated set takes a completion that none of its entries holds: one
    // entry inside [low, high] excludes only that character, so the entries,
    // with the values that are no code point, are checked for covering the
    // whole interval.
    std::vector<std::pair<uint32_t, uint32_t>> excluded = {{0xD800, 0xDFFF}, {0x110000, UINT32_MAX}};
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

// Positions all the stacks that building one stack list may handle (those
// it keeps and those it expands on the way): far above what any real
// grammar's parse holds (a rule of a million literal alternatives keeps two
// million), it stops grammars whose stacks multiply with every rule they
// pass through, or grow one position per rule of a long reference chain,
// before they take the machine's memory and time.
constexpr size_t k_max_stack_positions = size_t(1) << 24;

struct stack_hash {
    size_t operator()(const rodiv_grammar_stack & s) const {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
        for (const rodiv_grammar_element * p : s) {
            h = (h ^ uint64_t(uintptr_t(p))) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        return size_t(h);
    }
};

// The positions one operation (building the start stacks, accepting a
// code point or a token, one masking walk) may handle, counted against
// k_max_stack_positions over every list that operation builds: a walk
// that builds a list per code point offset, or per stack of the previous
// step, would otherwise multiply the bound by their number.
class stack_budget {
  public:
    void charge(size_t positions, size_t n_stacks) {
        positions_ += positions;
        if (positions_ > k_max_stack_positions) {
            throw std::runtime_error(format("the grammar's parse stacks take more than %zu positions (%zu stacks so "
                                            "far): its alternatives multiply or its rules chain too deep",
                                            k_max_stack_positions, n_stacks));
        }
    }

  private:
    size_t positions_ = 0;
};

// A list of distinct stacks in the order they first arrived, with a hash
// index over it: adding a stack costs its own length, not a comparison with
// every stack already there, so a list of n stacks is built in time linear
// in n. The positions handled while it is built count against the
// operation's budget.
class stack_list {
  public:
    stack_list(rodiv_grammar_stacks & out, stack_budget & budget)
        : out_(out), budget_(budget), index_(out.size() * 2 + 16, by_index{&out}, same{&out}) {
        for (size_t i = 0; i < out.size(); ++i) {
            index_.insert(i);
        }
    }

    // Appends s unless an equal stack is there.
    void add(rodiv_grammar_stack && s) {
        charge(s.size() + 1);
        out_.push_back(std::move(s));
        if (!index_.insert(out_.size() - 1).second) {
            out_.pop_back();
        }
    }

    void charge(size_t positions) { budget_.charge(positions, out_.size()); }

  private:
    struct by_index {
        const rodiv_grammar_stacks * list;
        size_t operator()(size_t i) const { return stack_hash()((*list)[i]); }
    };
    struct same {
        const rodiv_grammar_stacks * list;
        bool operator()(size_t a, size_t b) const { return (*list)[a] == (*list)[b]; }
    };

    rodiv_grammar_stacks &                        out_;
    stack_budget &                                budget_;
    std::unordered_set<size_t, by_index, same>    index_;
};

// Expands references on top of stack until every result has a matchable
// top (or is empty), adding the results to out.
void advance_stack(const rodiv_grammar_rules & rules, const rodiv_grammar_stack & stack, stack_list & out) {
    std::vector<rodiv_grammar_stack> todo;
    todo.push_back(stack);
    std::unordered_set<rodiv_grammar_stack, stack_hash> seen;

    while (!todo.empty()) {
        rodiv_grammar_stack cur = std::move(todo.back());
        todo.pop_back();
        out.charge(cur.size() + 1);
        if (!seen.insert(cur).second) {
            continue;
        }
        if (cur.empty()) {
            out.add(std::move(cur));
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
                out.add(std::move(cur));
                break;
            default:
                DADE_ABORT("fatal error");
        }
    }
}

void accept_chr(const rodiv_grammar_rules & rules, const rodiv_grammar_stack & stack, uint32_t chr,
                stack_list & new_stacks) {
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
rodiv_grammar_stacks stacks_after_set(const rodiv_grammar_rules & rules, const rodiv_grammar_stack & stack,
                                      stack_budget & budget) {
    const rodiv_grammar_element * after = match_char(stack.back(), 0).second;
    rodiv_grammar_stack           next(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(after)) {
        next.push_back(after);
    }
    rodiv_grammar_stacks out;
    stack_list           list(out, budget);
    advance_stack(rules, next, list);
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
    stack_budget         budget;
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

        // Stacks whose top is one literal character are indexed by it, so
        // that finding the stacks a code point matches costs the matches
        // and the other sets, not every stack: a rule of many literal
        // alternatives would otherwise be scanned once per code point.
        std::unordered_map<uint32_t, std::vector<uint32_t>> literal_stacks;
        std::vector<uint32_t>                               other_stacks;
        for (uint32_t k : set_stacks) {
            const rodiv_grammar_element * top = list[k].back();
            if (top->type == RODIV_GRETYPE_CHAR && top[1].type != RODIV_GRETYPE_CHAR_RNG_UPPER &&
                top[1].type != RODIV_GRETYPE_CHAR_ALT) {
                literal_stacks[top->value].push_back(k);
            } else {
                other_stacks.push_back(k);
            }
        }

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
                std::vector<uint32_t> others;
                for (uint32_t k : other_stacks) {
                    if (match_char(list[k].back(), c).first) {
                        others.push_back(k);
                    }
                }
                std::vector<uint32_t> matched;
                const auto            lit = literal_stacks.find(c);
                if (lit == literal_stacks.end()) {
                    matched = std::move(others);
                } else {
                    matched.reserve(lit->second.size() + others.size());
                    std::merge(lit->second.begin(), lit->second.end(), others.begin(), others.end(),
                               std::back_inserter(matched));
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

        // whether some set takes a tail, once per distinct tail
        std::map<std::pair<uint32_t, int32_t>, bool> tail_fits;
        auto fits_tail = [&](rodiv_partial_utf8 tail) {
            const auto it = tail_fits.find({tail.bits, tail.remaining});
            if (it != tail_fits.end()) {
                return it->second;
            }
            bool fits = false;
            for (uint32_t k : set_stacks) {
                if (match_partial_char(list[k].back(), tail)) {
                    fits = true;
                    break;
                }
            }
            tail_fits.emplace(std::make_pair(tail.bits, tail.remaining), fits);
            return fits;
        };

        for (size_t i : cur.live) {
            const rodiv_grammar_candidate & cand = candidates[i];
            if (d == 0) {
                // a token element takes the candidate's token itself, so only
                // at its first code point, whatever its text
                bool token_taken = false;
                for (uint32_t k : token_stacks) {
                    if (match_token(list[k].back(), cand.token)) {
                        token_taken = true;
                        break;
                    }
                }
                if (token_taken) {
                    continue;
                }
            }
            const uint32_t c = cand.chars[d];
            if (c == 0) {
                rejected[i] = !(cand.tail.remaining == 0 ? ends_fit : fits_tail(cand.tail));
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
            {
                stack_list owned(child.owned, budget);
                for (uint32_t k : group_sets[g]) {
                    if (!after_done[k]) {
                        after[k]      = stacks_after_set(rules, list[k], budget);
                        after_done[k] = 1;
                        DADE_ASSERT(!after[k].empty());
                    }
                    for (const rodiv_grammar_stack & s : after[k]) {
                        owned.add(rodiv_grammar_stack(s));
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
    try {
        stack_budget budget;
        stack_list   list(stacks, budget);
        while (true) {
            rodiv_grammar_stack stack;
            if (!is_end_of_sequence(pos)) {
                stack.push_back(pos);
            }
            advance_stack(*rules, stack, list);
            while (!is_end_of_sequence(pos)) {
                pos++;
            }
            if (pos->type != RODIV_GRETYPE_ALT) {
                break;
            }
            pos++;
        }
    } catch (const std::runtime_error & err) {
        RODIV_LOG_ERROR("%s: unsupported grammar: %s\n", "rodiv_grammar_init_impl", err.what());
        return nullptr;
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
    stack_budget budget;
    stack_list   list(stacks_new, budget);
    for (const rodiv_grammar_stack & stack : grammar->stacks) {
        accept_chr(*grammar->rules, stack, chr, list);
    }
    grammar->stacks = std::move(stacks_new);
}

void rodiv_grammar_accept_token(rodiv_grammar & grammar, rodiv_token token, const std::string & piece) {
    const auto                  decoded     = rodiv_grammar_decode_utf8(piece, grammar.pending_utf8);
    const std::vector<uint32_t> & code_points = decoded.first;
    const rodiv_grammar_rules &  rules       = *grammar.rules;

    rodiv_grammar_stacks stacks_new;
    stacks_new.reserve(grammar.stacks.size());
    stack_budget         budget;
    stack_list           new_list(stacks_new, budget);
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
                advance_stack(rules, new_stack, new_list);
            }
            continue;
        }
        if (decoded.second.remaining < 0) {
            continue;  // invalid UTF-8 continues no character set
        }
        rodiv_grammar_stacks current = {stack};
        for (auto it = code_points.begin(), end = code_points.end() - 1; it != end && !current.empty(); ++it) {
            rodiv_grammar_stacks next;
            stack_list           next_list(next, budget);
            for (const rodiv_grammar_stack & s : current) {
                accept_chr(rules, s, *it, next_list);
            }
            current = std::move(next);
        }
        for (rodiv_grammar_stack & s : current) {
            if (takes_tail(s, decoded.second)) {
                new_list.add(std::move(s));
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
