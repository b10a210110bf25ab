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
#include <bit>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

using flags_t = unicode_cpt_flags;

constexpr uint32_t k_outside = 0xFFFFFFFF;  // equal to no code point
constexpr uint32_t k_long_s = 0x017F;

// Simple lowercase, without a table search for ASCII.
uint32_t fold_case(uint32_t c) {
    if (c < 128) {
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }
    return unicode_tolower(c);
}

// The walk reads one 16-bit entry per code point: the table's flags plus
// marks of its own in the bits the table leaves free, so that no rule needs
// the code point itself except the contractions and the line-feed runs.
constexpr uint16_t k_line_break = 0x1000;  // \r or \n
constexpr uint16_t k_space = 0x2000;       // U+0020
constexpr uint16_t k_joiner = 0x4000;      // U+200C or U+200D
constexpr uint16_t k_han = 0x8000;
static_assert((flags_t::NFD << 1) == k_line_break, "the walk's marks sit above the table's flags");

constexpr uint16_t k_wln = flags_t::WHITESPACE | flags_t::LETTER | flags_t::NUMBER;

// The walk's entry of every code point below 0x110000, built on first use.
const std::vector<uint16_t> & walk_table() {
    static const std::vector<uint16_t> table = [] {
        const std::vector<flags_t> & flags = unicode_cpt_flags_all();
        std::vector<uint16_t> t(flags.size());
        for (size_t c = 0; c < t.size(); ++c) {
            t[c] = uint16_t(flags[c].as_uint() | (unicode_cpt_in_han_ranges(uint32_t(c)) ? k_han : 0));
        }
        t['\r'] |= k_line_break;
        t['\n'] |= k_line_break;
        t[' '] |= k_space;
        t[0x200C] |= k_joiner;
        t[0x200D] |= k_joiner;
        return t;
    }();
    return table;
}

// Runs are scanned eight entries at a time (see run_end), so the entries end
// in as many zero entries.
constexpr size_t k_lanes = 8;

// The walk entries of every code point, and zero entries after the last.
// A zero entry is no code point: every code point has a category flag.
std::unique_ptr<uint16_t[]> walk_entries(const std::vector<uint32_t> & cpts) {
    const std::vector<uint16_t> & table = walk_table();
    const size_t n = cpts.size();
    std::unique_ptr<uint16_t[]> entries(new uint16_t[n + k_lanes]);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = cpts[i];
        entries[i] = c < table.size() ? table[c] : uint16_t(flags_t::UNDEFINED);
    }
    std::fill(entries.get() + n, entries.get() + n + k_lanes, uint16_t(0));
    return entries;
}

// The state of one segment walk over [ini, end). The entry at `end` is set to
// zero for the walk, so lookahead to the segment end never matches; no rule
// reads an entry beyond it. Plain pointers rather than container references
// let the compiler keep them in registers across the output appends.
struct segment_walk {
    const uint32_t * cpts;
    const uint16_t * at;
    std::vector<size_t> & out;
    size_t ini = 0;
    size_t end = 0;
    size_t pos = 0;
    size_t prev = 0;

    // The first position from `p` whose entry has none of `bits`: eight
    // entries at a time, so that a run of up to eight code points (most
    // words) costs no branch per code point. The zero entry at the segment
    // end stops every run; the entries read beyond it are never used.
    [[gnu::always_inline]] size_t run_end(size_t p, uint16_t bits) const {
        if constexpr (std::endian::native == std::endian::little) {
            for (;; p += k_lanes) {
                // Lanes 0-3 and 4-7; countr_zero of an empty mask is 64.
                const unsigned first = unsigned(std::countr_zero(zero_lanes(at + p, bits))) / 16;
                const unsigned second = unsigned(std::countr_zero(zero_lanes(at + p + 4, bits))) / 16;
                const unsigned lane = first + (first == 4 ? second : 0);
                if (lane < k_lanes) {
                    return p + lane;
                }
            }
        } else {
            while (at[p] & bits) {
                ++p;
            }
            return p;
        }
    }

    // The top bit of each of four 16-bit lanes set where the entry has none
    // of `bits`.
    static uint64_t zero_lanes(const uint16_t * entries, uint16_t bits) {
        constexpr uint64_t ones = 0x0001000100010001;
        constexpr uint64_t low = 0x7FFF * ones;
        uint64_t chunk;
        std::memcpy(&chunk, entries, sizeof chunk);
        const uint64_t m = chunk & (bits * ones);
        return ~(((m & low) + low) | m) & ~low;
    }

    // Positions never go below ini: the walk only moves forward from it.
    uint32_t cpt(size_t p) const { return p < end ? cpts[p] : k_outside; }

    [[gnu::always_inline]] void cut(size_t e) {
        if (e != prev) {
            out.push_back(e - prev);
        }
        prev = e;
        pos = e;
    }

    // Contractions 's 't 'm 'd 're 've 'll after an apostrophe at pos.
    [[gnu::always_inline]] bool contraction(bool fold, bool long_s_is_s) {
        if (cpts[pos] != '\'' || pos + 1 >= end) {
            return false;
        }
        const auto folded = [&](uint32_t c) { return fold ? fold_case(c) : c; };
        const uint32_t a = folded(cpts[pos + 1]);
        if (a == 's' || a == 't' || a == 'm' || a == 'd' || (long_s_is_s && a == k_long_s)) {
            cut(pos + 2);
            return true;
        }
        if (pos + 2 < end) {
            const uint32_t b = folded(cpts[pos + 2]);
            if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
                cut(pos + 3);
                return true;
            }
        }
        return false;
    }

    [[gnu::always_inline]] bool digit_triples() {
        if (!(at[pos] & flags_t::NUMBER)) {
            return false;
        }
        size_t s = pos;
        while (at[pos] & flags_t::NUMBER) {
            ++pos;
            if (pos - s == 3) {
                cut(pos);
                s = pos;
            }
        }
        cut(pos);
        return true;
    }

    [[gnu::always_inline]] bool single_digit() {
        if (!(at[pos] & flags_t::NUMBER)) {
            return false;
        }
        cut(pos + 1);
        return true;
    }

    // An optional space, a run of code points outside `excluded`, then any
    // line breaks.
    [[gnu::always_inline]] bool other_run(uint16_t excluded) {
        const uint16_t f = at[pos];
        const bool space = f & k_space;
        const uint16_t g = space ? at[pos + 1] : f;
        if (f == 0 || (g & excluded)) {
            return false;
        }
        if (space) {
            ++pos;
        }
        if (g != 0) {
            ++pos;
            while (at[pos] != 0 && !(at[pos] & excluded)) {
                ++pos;
            }
        }
        while (at[pos] & k_line_break) {
            ++pos;
        }
        cut(pos);
        return true;
    }

    // \s*[\r\n]+ | \s+(?!\S) | \s+ : a run ending in line breaks ends after
    // the last of them; otherwise a run followed by more text leaves its last
    // whitespace code point to lead what follows.
    [[gnu::always_inline]] bool whitespace(bool line_breaks) {
        size_t n = 0;
        size_t after_break = 0;
        while (at[pos + n] & flags_t::WHITESPACE) {
            if (at[pos + n] & k_line_break) {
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
    const std::unique_ptr<uint16_t[]> entries = walk_entries(cpts);
    segment_walk w{cpts.data(), entries.get(), out};
    size_t start = 0;
    for (size_t n : word_lengths) {
        w.ini = w.pos = w.prev = start;
        w.end = start + n;
        const uint16_t next = entries[w.end];
        entries[w.end] = 0;
        step(w);
        entries[w.end] = next;
        start += n;
    }
    return out;
}

// The family of rows 2 to 6: contraction, optional lead then a letter run,
// digits, other run, whitespace, single code point.
struct letter_word_rules {
    bool long_s_is_s;
    uint16_t run_flags;  // a letter run continues over code points with any of these
    bool triples;
    uint16_t other_excludes;
};

// The rules are constants of each instance, so that the walk tests no flag
// of its own per code point.
template <letter_word_rules rules>
std::vector<size_t> split_letter_words(const std::vector<uint32_t> & text, const std::vector<size_t> & word_lengths) {
    constexpr uint16_t run = rules.run_flags;
    return walk_segments(text, word_lengths, [](segment_walk & w) {
        while (w.pos < w.end) {
            if (w.contraction(true, rules.long_s_is_s)) {
                continue;
            }
            // A run code point, or a lead (neither line break nor digit)
            // before one; the entry after the segment is zero.
            const uint16_t f = w.at[w.pos];
            if (!(f & (k_line_break | flags_t::NUMBER)) && ((f | w.at[w.pos + 1]) & run)) {
                w.cut(w.run_end(w.pos + 1, run));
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

constexpr uint16_t k_letters = flags_t::LETTER;
constexpr uint16_t k_letters_marks = flags_t::LETTER | flags_t::MARK;

std::vector<size_t> unicode_regex_split_custom_digit_triples(const std::vector<uint32_t> & text,
                                                             const std::vector<size_t> & word_lengths) {
    return split_letter_words<letter_word_rules{false, k_letters, true, k_wln}>(text, word_lengths);
}

std::vector<size_t> unicode_regex_split_custom_single_digits(const std::vector<uint32_t> & text,
                                                             const std::vector<size_t> & word_lengths) {
    return split_letter_words<letter_word_rules{false, k_letters, false, k_wln}>(text, word_lengths);
}

std::vector<size_t> unicode_regex_split_custom_letter_marks(const std::vector<uint32_t> & text,
                                                            const std::vector<size_t> & word_lengths) {
    return split_letter_words<letter_word_rules{false, k_letters_marks, false, uint16_t(k_wln | flags_t::MARK)}>(
        text, word_lengths);
}

std::vector<size_t> unicode_regex_split_custom_k2_horizon(const std::vector<uint32_t> & text,
                                                          const std::vector<size_t> & word_lengths) {
    return split_letter_words<letter_word_rules{true, uint16_t(k_letters_marks | k_joiner), true, k_wln}>(
        text, word_lengths);
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)
std::vector<size_t> unicode_regex_split_custom_space_prefix(const std::vector<uint32_t> & text,
                                                            const std::vector<size_t> & word_lengths) {
    return walk_segments(text, word_lengths, [](segment_walk & w) {
        while (w.pos < w.end) {
            if (w.contraction(false, false)) {
                continue;
            }
            const bool space = w.at[w.pos] & k_space;
            const uint16_t g = w.at[w.pos + space];
            // The same walk for letters, digits and the other run, each with
            // its own test of which code points continue it.
            const auto run = [&](auto continues) {
                w.pos += 1 + space;
                while (continues(w.at[w.pos])) {
                    ++w.pos;
                }
                w.cut(w.pos);
            };
            if (g & flags_t::LETTER) {
                run([](uint16_t f) { return f & flags_t::LETTER; });
            } else if (g & flags_t::NUMBER) {
                run([](uint16_t f) { return f & flags_t::NUMBER; });
            } else if (g != 0 && !(g & flags_t::WHITESPACE)) {
                run([](uint16_t f) { return f != 0 && !(f & k_wln); });
            } else if (!w.whitespace(false)) {
                w.cut(w.pos + 1);
            }
        }
    });
}

std::vector<size_t> unicode_regex_split_custom_kimi_k2(const std::vector<uint32_t> & text,
                                                       const std::vector<size_t> & word_lengths) {
    return walk_segments(text, word_lengths, [](segment_walk & w) {
        const auto word_letter = [&](size_t p) { return (w.at[p] & (flags_t::LETTER | k_han)) == flags_t::LETTER; };
        while (w.pos < w.end) {
            const uint16_t f = w.at[w.pos];
            if (f & k_han) {
                while (w.at[w.pos] & k_han) {
                    ++w.pos;
                }
                w.cut(w.pos);
                continue;
            }
            const bool lead =
                !(f & (k_line_break | flags_t::LETTER | flags_t::NUMBER)) && word_letter(w.pos + 1);
            if ((f & flags_t::LETTER) || lead) {
                w.pos += lead;
                while (word_letter(w.pos)) {
                    ++w.pos;
                }
                // An optional contraction suffix stays with its word.
                if (w.pos < w.end && w.cpts[w.pos] == '\'' && w.pos + 1 < w.end) {
                    const uint32_t a = fold_case(w.cpts[w.pos + 1]);
                    if (a == 's' || a == 't' || a == 'm' || a == 'd') {
                        w.pos += 2;
                    } else if (w.pos + 2 < w.end) {
                        const uint32_t b = fold_case(w.cpts[w.pos + 2]);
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
            if (!(w.at[w.pos] & flags_t::NUMBER)) {
                ++w.pos;
                continue;
            }
            const size_t s = w.pos;
            size_t run = 0;
            while (w.at[s + run] & flags_t::NUMBER) {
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
