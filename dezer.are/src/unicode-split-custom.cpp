// Hand-written pre-tokenizer splitters for the known expressions.
//
// Each splitter walks every current piece (a segment) code point by code
// point and tries its rules in the order of the expression's alternatives; the
// first rule that applies cuts a piece at the position where the walk goes
// on. Where a splitter's rule departs from the plain meaning of its
// expression (the afmoe digit grouping, U+017F in the k2 contraction) the
// rule, not the expression, is the behaviour the tokenizers were built with.

#include "unicode.h"
#include "unicode-impl.h"

#include <algorithm>
#include <string_view>

namespace {

using flags_t = unicode_cpt_flags;

constexpr uint32_t k_outside = 0xFFFFFFFF;  // equal to no code point
constexpr uint32_t k_long_s = 0x017F;

bool is_line_break(uint32_t cpt) { return cpt == '\r' || cpt == '\n'; }

// The state of one segment walk. Outside [ini, end) a position has no code
// point and empty flags, so lookahead past the segment end never matches.
// Plain pointers rather than container references let the compiler keep them
// in registers across the output appends.
struct segment_walk {
    const uint32_t * cpts;
    std::vector<size_t> & out;
    const flags_t * table;
    size_t table_size;
    size_t ini = 0;
    size_t end = 0;
    size_t pos = 0;
    size_t prev = 0;

    // Positions never go below ini: the walk only moves forward from it.
    uint32_t cpt(size_t p) const { return p < end ? cpts[p] : k_outside; }
    flags_t flags(size_t p) const {
        if (p >= end) {
            return flags_t();
        }
        return cpts[p] < table_size ? table[cpts[p]] : flags_t(flags_t::UNDEFINED);
    }

    void cut(size_t e) {
        if (e != prev) {
            out.push_back(e - prev);
        }
        prev = e;
        pos = e;
    }

    // Contractions 's 't 'm 'd 're 've 'll after an apostrophe at pos.
    bool contraction(bool fold_case, bool long_s_is_s) {
        if (cpt(pos) != '\'' || pos + 1 >= end) {
            return false;
        }
        const auto fold = [&](uint32_t c) { return fold_case ? unicode_tolower(c) : c; };
        const uint32_t a = fold(cpt(pos + 1));
        if (a == 's' || a == 't' || a == 'm' || a == 'd' || (long_s_is_s && a == k_long_s)) {
            cut(pos + 2);
            return true;
        }
        if (pos + 2 < end) {
            const uint32_t b = fold(cpt(pos + 2));
            if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
                cut(pos + 3);
                return true;
            }
        }
        return false;
    }

    bool digit_triples() {
        if (!flags(pos).is_number()) {
            return false;
        }
        size_t s = pos;
        while (flags(pos).is_number()) {
            ++pos;
            if (pos - s == 3) {
                cut(pos);
                s = pos;
            }
        }
        cut(pos);
        return true;
    }

    bool single_digit() {
        if (!flags(pos).is_number()) {
            return false;
        }
        cut(pos + 1);
        return true;
    }

    // An optional space, a run of code points outside `excluded`, then any
    // line breaks.
    bool other_run(uint16_t excluded) {
        const flags_t f = flags(pos);
        const bool space = cpt(pos) == ' ';
        const flags_t g = space ? flags(pos + 1) : f;
        if (f.as_uint() == 0 || (g.as_uint() & excluded)) {
            return false;
        }
        if (space) {
            ++pos;
        }
        if (g.as_uint() != 0) {
            ++pos;
            while (flags(pos).as_uint() != 0 && !(flags(pos).as_uint() & excluded)) {
                ++pos;
            }
        }
        while (is_line_break(cpt(pos))) {
            ++pos;
        }
        cut(pos);
        return true;
    }

    // \s*[\r\n]+ | \s+(?!\S) | \s+ : a run ending in line breaks ends after
    // the last of them; otherwise a run followed by more text leaves its last
    // whitespace code point to lead what follows.
    bool whitespace(bool line_breaks) {
        size_t n = 0;
        size_t after_break = 0;
        while (flags(pos + n).is_whitespace()) {
            if (is_line_break(cpt(pos + n))) {
                after_break = pos + n + 1;
            }
            ++n;
        }
        if (line_breaks && after_break != 0) {
            cut(after_break);
        } else if (n > 1 && pos + n < end) {
            cut(pos + n - 1);
        } else if (n > 0) {
            cut(pos + n);
        } else {
            return false;
        }
        return true;
    }
};

template <typename Step>
std::vector<size_t> walk_segments(const std::vector<uint32_t> & cpts, const std::vector<size_t> & word_lengths,
                                  Step step) {
    std::vector<size_t> out;
    // Pieces average a few code points; reserving for one per two code points
    // spares the growth copies on long texts, and untouched reserve is never
    // backed by memory.
    out.reserve(std::max(word_lengths.size(), cpts.size() / 2));
    const std::vector<flags_t> & table = unicode_cpt_flags_all();
    segment_walk w{cpts.data(), out, table.data(), table.size()};
    size_t start = 0;
    for (size_t n : word_lengths) {
        w.ini = w.pos = w.prev = start;
        w.end = start + n;
        step(w);
        start += n;
    }
    return out;
}

// The family of rows 2 to 6: contraction, optional lead then a letter run,
// digits, other run, whitespace, single code point.
struct letter_word_rules {
    bool long_s_is_s;
    uint16_t run_flags;  // a letter run continues over code points with any of these
    bool run_joiners;    // and over U+200C and U+200D
    bool triples;
    uint16_t other_excludes;
};

std::vector<size_t> split_letter_words(const std::vector<uint32_t> & text, const std::vector<size_t> & word_lengths,
                                       const letter_word_rules & rules) {
    return walk_segments(text, word_lengths, [&](segment_walk & w) {
        const auto in_run = [&](size_t p) {
            return (w.flags(p).as_uint() & rules.run_flags) ||
                   (rules.run_joiners && (w.cpt(p) == 0x200C || w.cpt(p) == 0x200D));
        };
        while (w.pos < w.end) {
            if (w.contraction(true, rules.long_s_is_s)) {
                continue;
            }
            const flags_t f = w.flags(w.pos);
            if (!is_line_break(w.cpt(w.pos)) && !f.is_number() &&
                (in_run(w.pos) || (w.pos + 1 < w.end && in_run(w.pos + 1)))) {
                ++w.pos;
                while (in_run(w.pos)) {
                    ++w.pos;
                }
                w.cut(w.pos);
                continue;
            }
            if (rules.triples ? w.digit_triples() : w.single_digit()) {
                continue;
            }
            if (w.other_run(rules.other_excludes) || w.whitespace(true)) {
                continue;
            }
            w.cut(w.pos + 1);
        }
    });
}

constexpr uint16_t k_wln = flags_t::WHITESPACE | flags_t::LETTER | flags_t::NUMBER;

constexpr uint16_t k_letters = flags_t::LETTER;
constexpr uint16_t k_letters_marks = flags_t::LETTER | flags_t::MARK;

std::vector<size_t> unicode_regex_split_custom_digit_triples(const std::vector<uint32_t> & text,
                                                             const std::vector<size_t> & word_lengths) {
    return split_letter_words(text, word_lengths, {false, k_letters, false, true, k_wln});
}

std::vector<size_t> unicode_regex_split_custom_single_digits(const std::vector<uint32_t> & text,
                                                             const std::vector<size_t> & word_lengths) {
    return split_letter_words(text, word_lengths, {false, k_letters, false, false, k_wln});
}

std::vector<size_t> unicode_regex_split_custom_letter_marks(const std::vector<uint32_t> & text,
                                                            const std::vector<size_t> & word_lengths) {
    return split_letter_words(text, word_lengths,
                              {false, k_letters_marks, false, false, uint16_t(k_wln | flags_t::MARK)});
}

std::vector<size_t> unicode_regex_split_custom_k2_horizon(const std::vector<uint32_t> & text,
                                                          const std::vector<size_t> & word_lengths) {
    return split_letter_words(text, word_lengths, {true, k_letters_marks, true, true, k_wln});
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)
std::vector<size_t> unicode_regex_split_custom_space_prefix(const std::vector<uint32_t> & text,
                                                            const std::vector<size_t> & word_lengths) {
    return walk_segments(text, word_lengths, [](segment_walk & w) {
        while (w.pos < w.end) {
            if (w.contraction(false, false)) {
                continue;
            }
            const bool space = w.cpt(w.pos) == ' ';
            const flags_t g = space ? w.flags(w.pos + 1) : w.flags(w.pos);
            // The same walk for letters, digits and the other run, each with
            // its own test of which code points continue it.
            const auto run = [&](auto continues) {
                if (space) {
                    ++w.pos;
                }
                ++w.pos;
                while (continues(w.flags(w.pos))) {
                    ++w.pos;
                }
                w.cut(w.pos);
            };
            if (g.is_letter()) {
                run([](flags_t f) { return f.is_letter(); });
            } else if (g.is_number()) {
                run([](flags_t f) { return f.is_number(); });
            } else if (g.as_uint() != 0 && !g.is_whitespace()) {
                run([](flags_t f) { return f.as_uint() != 0 && !(f.as_uint() & k_wln); });
            } else if (!w.whitespace(false)) {
                w.cut(w.pos + 1);
            }
        }
    });
}

std::vector<size_t> unicode_regex_split_custom_kimi_k2(const std::vector<uint32_t> & text,
                                                       const std::vector<size_t> & word_lengths) {
    return walk_segments(text, word_lengths, [](segment_walk & w) {
        const auto word_letter = [&](size_t p) { return w.flags(p).is_letter() && !unicode_cpt_is_han(w.cpt(p)); };
        while (w.pos < w.end) {
            const uint32_t c = w.cpt(w.pos);
            const flags_t f = w.flags(w.pos);
            if (unicode_cpt_is_han(c)) {
                while (unicode_cpt_is_han(w.cpt(w.pos))) {
                    ++w.pos;
                }
                w.cut(w.pos);
                continue;
            }
            const bool lead = !is_line_break(c) && !f.is_letter() && !f.is_number() && w.pos + 1 < w.end &&
                              word_letter(w.pos + 1);
            if (f.is_letter() || lead) {
                if (lead) {
                    ++w.pos;
                }
                while (word_letter(w.pos)) {
                    ++w.pos;
                }
                // An optional contraction suffix stays with its word.
                if (w.pos < w.end && w.cpt(w.pos) == '\'' && w.pos + 1 < w.end) {
                    const uint32_t a = unicode_tolower(w.cpt(w.pos + 1));
                    if (a == 's' || a == 't' || a == 'm' || a == 'd') {
                        w.pos += 2;
                    } else if (w.pos + 2 < w.end) {
                        const uint32_t b = unicode_tolower(w.cpt(w.pos + 2));
                        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
                            w.pos += 3;
                        }
                    }
                }
                w.cut(w.pos);
                continue;
            }
            if (w.digit_triples() || w.other_run(k_wln) || w.whitespace(true)) {
                continue;
            }
            w.cut(w.pos + 1);
        }
    });
}

// Digit runs in groups of three counted from the run's end; the text before a
// run opens its first group.
std::vector<size_t> unicode_regex_split_custom_afmoe(const std::vector<uint32_t> & text,
                                                     const std::vector<size_t> & word_lengths) {
    return walk_segments(text, word_lengths, [](segment_walk & w) {
        while (w.pos < w.end) {
            if (!w.flags(w.pos).is_number()) {
                ++w.pos;
                continue;
            }
            const size_t s = w.pos;
            size_t run = 0;
            while (w.flags(s + run).is_number()) {
                ++run;
            }
            const size_t q = run % 3;
            if (q > 0) {
                w.cut(s + q);
            }
            for (size_t t = s + q; t < s + run; t += 3) {
                w.cut(t + 3);
            }
            w.pos = s + run;
        }
        if (w.prev < w.end) {
            w.cut(w.end);
        }
    });
}

// Alternating runs of line feeds and of everything else.
std::vector<size_t> unicode_regex_split_custom_newlines(const std::vector<uint32_t> & text,
                                                        const std::vector<size_t> & word_lengths) {
    return walk_segments(text, word_lengths, [](segment_walk & w) {
        while (w.pos < w.end) {
            const bool feed = w.cpt(w.pos) == '\n';
            size_t p = w.pos + 1;
            while (p < w.end && (w.cpt(p) == '\n') == feed) {
                ++p;
            }
            w.cut(p);
        }
    });
}

using splitter_fn = std::vector<size_t> (*)(const std::vector<uint32_t> &, const std::vector<size_t> &);

struct known_expression {
    std::string_view expr;
    splitter_fn split;
};

const known_expression k_known_expressions[] = {
    {"'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)",
     unicode_regex_split_custom_space_prefix},
    {"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
     "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
     unicode_regex_split_custom_digit_triples},
    {"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
     "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
     unicode_regex_split_custom_digit_triples},
    {"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| "
     "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
     unicode_regex_split_custom_single_digits},
    {"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| "
     "?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
     unicode_regex_split_custom_letter_marks},
    {"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}|\\p{M}|\\u200C|"
     "\\u200D)+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
     unicode_regex_split_custom_k2_horizon},
    {"\\p{Han}+", unicode_regex_split_custom_kimi_k2},
    {"\\p{AFMoE_digits}", unicode_regex_split_custom_afmoe},
    {"[^\\n]+|[\\n]+", unicode_regex_split_custom_newlines},
    {"\\d{1,3}(?=(?:\\d{3})*\\b)", unicode_regex_split_custom_afmoe},
};

} // namespace

std::vector<size_t> unicode_regex_split_custom(const std::string & text, const std::string & regex_expr,
                                               const std::vector<size_t> & word_lengths) {
    for (const auto & known : k_known_expressions) {
        if (known.expr == regex_expr) {  // length first, then bytes
            return known.split(unicode_cpts_from_utf8(text), word_lengths);
        }
    }
    return {};
}

std::vector<size_t> unicode_regex_split_custom(const std::vector<uint32_t> & cpts, const std::string & regex_expr,
                                               const std::vector<size_t> & word_lengths) {
    for (const auto & known : k_known_expressions) {
        if (known.expr == regex_expr) {
            return known.split(cpts, word_lengths);
        }
    }
    return {};
}
