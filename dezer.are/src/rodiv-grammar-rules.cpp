// Preparing a rule table for the engine: left factoring, so that many
// alternatives sharing a leading run keep one parse stack for the run
// instead of one each, and the left-recursion check, which refuses rules
// that reach themselves without consuming input (the engine would expand
// them forever).
//
// Whether a rule can match the empty text is worked out for the whole
// table before the check, through references too: a rule is left-recursive
// when any chain of leftmost references, each preceded only by rules that
// can be empty, leads back to it.
#include "rodiv-grammar.h"

#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t k_max_rule_chain = 256;

// One alternative body: the rule holding it and its element range (end is
// the index of the ALT or END that closes it).
struct alt_info {
    size_t rule_id;
    size_t start;
    size_t end;
};

std::vector<alt_info> split_alternatives(const rodiv_grammar_rules & rules, size_t rule_id) {
    std::vector<alt_info>      alts;
    const rodiv_grammar_rule & rule  = rules[rule_id];
    size_t                     start = 0;
    for (size_t i = 0; i < rule.size(); ++i) {
        if (rule[i].type == RODIV_GRETYPE_ALT || rule[i].type == RODIV_GRETYPE_END) {
            alts.push_back({rule_id, start, i});
            start = i + 1;
            if (rule[i].type == RODIV_GRETYPE_END) {
                break;
            }
        }
    }
    return alts;
}

const rodiv_grammar_element & body_at(const rodiv_grammar_rules & rules, const alt_info & a, size_t offset) {
    return rules[a.rule_id][a.start + offset];
}

bool is_set_continuation(rodiv_gretype type) {
    return type == RODIV_GRETYPE_CHAR_RNG_UPPER || type == RODIV_GRETYPE_CHAR_ALT;
}

// The bodies to compare for rule r: the rule's own alternatives, or, for a
// rule of the original table whose alternatives are each one reference to
// a rule of one alternative, those rules' bodies. Inlined bodies are copied
// into the new rule, and one rule may be referenced by many alternatives
// (a | a | a | ...), so their lengths are charged to *budget: once it would
// run out, the rule's own alternatives are compared instead, which matches
// the same texts, so that factoring never copies more than the table held.
std::vector<alt_info> bodies_of(const rodiv_grammar_rules & rules, size_t r, size_t n_original, size_t * budget) {
    std::vector<alt_info> alts = split_alternatives(rules, r);
    if (r >= n_original) {
        return alts;
    }
    std::vector<alt_info> inlined;
    size_t                charged = 0;
    for (const alt_info & a : alts) {
        const rodiv_grammar_element & e = rules[r][a.start];
        if (a.end - a.start != 1 || e.type != RODIV_GRETYPE_RULE_REF || e.value >= rules.size()) {
            return alts;
        }
        // one alternative: the rule is its body and its END
        const rodiv_grammar_rule & ref = rules[e.value];
        if (charged + ref.size() > *budget) {
            return alts;
        }
        std::vector<alt_info> ref_alts = split_alternatives(rules, e.value);
        if (ref_alts.size() != 1) {
            return alts;
        }
        charged += ref.size();
        inlined.push_back(ref_alts[0]);
    }
    *budget -= charged;
    return inlined;
}

// Which rules can match the empty text: a rule with an empty alternative,
// or one of whose alternatives holds only references to such rules. A rule
// found empty-capable settles, through an index of where each rule is
// referenced, the alternatives that wait for it, so that the work is linear
// in the table (sweeping the table until nothing changes would take a
// sweep per link of a chain of rules that are empty through each other).
std::vector<bool> empty_capable_rules(const rodiv_grammar_rules & rules) {
    std::vector<bool>   may_be_empty(rules.size(), false);
    std::vector<size_t> alt_rule;                 // rule of each alternative
    std::vector<size_t> pending;                  // references still unsettled, per alternative
    std::vector<std::vector<size_t>> waiting(rules.size());  // per rule: the alternatives referencing it
    std::vector<size_t> settled;                  // rules found empty-capable, to propagate

    auto mark = [&](size_t rule) {
        if (!may_be_empty[rule]) {
            may_be_empty[rule] = true;
            settled.push_back(rule);
        }
    };
    for (size_t i = 0; i < rules.size(); ++i) {
        bool   possible = true;  // the current alternative holds only references
        size_t refs     = 0;
        size_t alt      = alt_rule.size();
        for (const rodiv_grammar_element & e : rules[i]) {
            if (e.type == RODIV_GRETYPE_ALT || e.type == RODIV_GRETYPE_END) {
                alt_rule.push_back(i);
                pending.push_back(possible ? refs : SIZE_MAX);
                if (possible && refs == 0) {
                    mark(i);
                }
                if (e.type == RODIV_GRETYPE_END) {
                    break;
                }
                possible = true;
                refs     = 0;
                alt      = alt_rule.size();
            } else if (e.type == RODIV_GRETYPE_RULE_REF && e.value < rules.size()) {
                if (possible) {
                    waiting[e.value].push_back(alt);
                    ++refs;
                }
            } else {
                possible = false;
            }
        }
    }
    while (!settled.empty()) {
        const size_t rule = settled.back();
        settled.pop_back();
        for (size_t alt : waiting[rule]) {
            // an alternative that cannot be empty is never settled
            if (pending[alt] != SIZE_MAX && --pending[alt] == 0) {
                mark(alt_rule[alt]);
            }
        }
    }
    return may_be_empty;
}

}  // namespace

void rodiv_grammar_left_factor(rodiv_grammar_rules & rules) {
    const size_t n_original = rules.size();
    size_t       budget     = 0;  // elements inlined bodies may still take
    for (const rodiv_grammar_rule & rule : rules) {
        budget += rule.size();
    }
    for (bool changed = true; changed;) {
        changed = false;
        const size_t n_pass = rules.size();
        for (size_t r = 0; r < n_pass; ++r) {
            if (split_alternatives(rules, r).size() < 4) {
                continue;
            }
            const std::vector<alt_info> bodies = bodies_of(rules, r, n_original, &budget);

            size_t shortest = SIZE_MAX;
            for (const alt_info & b : bodies) {
                shortest = std::min(shortest, b.end - b.start);
            }
            size_t prefix = 0;
            for (; prefix < shortest; ++prefix) {
                const rodiv_grammar_element & first = body_at(rules, bodies[0], prefix);
                bool                          same  = true;
                for (size_t k = 1; k < bodies.size() && same; ++k) {
                    const rodiv_grammar_element & e = body_at(rules, bodies[k], prefix);
                    same = e.type == first.type && e.value == first.value;
                }
                if (!same) {
                    break;
                }
            }
            // a character set is never cut in two
            for (const alt_info & b : bodies) {
                while (prefix > 0 && is_set_continuation(body_at(rules, b, prefix).type)) {
                    --prefix;
                }
            }
            if (prefix == 0) {
                continue;
            }

            rodiv_grammar_rule suffixes;
            for (size_t k = 0; k < bodies.size(); ++k) {
                if (k > 0) {
                    suffixes.push_back({RODIV_GRETYPE_ALT, 0});
                }
                const rodiv_grammar_rule & src = rules[bodies[k].rule_id];
                suffixes.insert(suffixes.end(), src.begin() + ptrdiff_t(bodies[k].start + prefix),
                                src.begin() + ptrdiff_t(bodies[k].end));
            }
            suffixes.push_back({RODIV_GRETYPE_END, 0});

            const rodiv_grammar_rule & first_src = rules[bodies[0].rule_id];
            rodiv_grammar_rule         head(first_src.begin() + ptrdiff_t(bodies[0].start),
                                            first_src.begin() + ptrdiff_t(bodies[0].start + prefix));
            head.push_back({RODIV_GRETYPE_RULE_REF, uint32_t(rules.size())});
            head.push_back({RODIV_GRETYPE_END, 0});

            rules.push_back(std::move(suffixes));
            rules[r] = std::move(head);
            changed  = true;
        }
    }
}

bool rodiv_grammar_detect_left_recursion(const rodiv_grammar_rules & rules, size_t rule_index,
                                         std::vector<bool> * rules_visited, std::vector<bool> * rules_in_progress,
                                         std::vector<bool> * rules_may_be_empty, uint32_t depth) {
    if ((*rules_in_progress)[rule_index]) {
        return true;
    }
    if ((*rules_visited)[rule_index]) {
        return false;
    }
    if (depth > k_max_rule_chain) {
        throw std::runtime_error("grammar rules are chained more than " + std::to_string(k_max_rule_chain) +
                                 " levels deep");
    }
    (*rules_in_progress)[rule_index] = true;

    const rodiv_grammar_rule & rule = rules[rule_index];

    // an empty alternative: END or ALT at the start or right after an ALT
    bool at_rule_start = true;
    for (const rodiv_grammar_element & e : rule) {
        if (at_rule_start && (e.type == RODIV_GRETYPE_END || e.type == RODIV_GRETYPE_ALT)) {
            (*rules_may_be_empty)[rule_index] = true;
        }
        at_rule_start = e.type == RODIV_GRETYPE_ALT;
        if (e.type == RODIV_GRETYPE_END) {
            break;
        }
    }

    // every reference reachable without consuming input
    at_rule_start = true;
    for (const rodiv_grammar_element & e : rule) {
        if (e.type == RODIV_GRETYPE_END || e.type == RODIV_GRETYPE_ALT) {
            at_rule_start = true;
            if (e.type == RODIV_GRETYPE_END) {
                break;
            }
        } else if (e.type == RODIV_GRETYPE_RULE_REF && at_rule_start) {
            if (rodiv_grammar_detect_left_recursion(rules, e.value, rules_visited, rules_in_progress,
                                                    rules_may_be_empty, depth + 1)) {
                return true;
            }
            at_rule_start = (*rules_may_be_empty)[e.value];
        } else {
            at_rule_start = false;
        }
    }

    (*rules_in_progress)[rule_index] = false;
    (*rules_visited)[rule_index]     = true;
    return false;
}

size_t rodiv_grammar_left_recursion_index(const rodiv_grammar_rules & rules) {
    std::vector<bool> visited(rules.size(), false);
    std::vector<bool> in_progress(rules.size(), false);
    std::vector<bool> may_be_empty = empty_capable_rules(rules);
    for (size_t i = 0; i < rules.size(); ++i) {
        if (visited[i]) {
            continue;
        }
        if (rodiv_grammar_detect_left_recursion(rules, i, &visited, &in_progress, &may_be_empty, 0)) {
            return i;
        }
    }
    return SIZE_MAX;
}
