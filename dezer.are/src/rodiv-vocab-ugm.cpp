// Unigram (the T5 family): normalisation through the precompiled character
// map, then the segmentation of highest total score.
//
// The map is an XOR-compressed double array (XCDA) over byte strings whose
// leaves point into an area of NUL-terminated replacements; at each position
// the longest key that matches is replaced, and text the map does not know
// passes one code point at a time (invalid UTF-8 as U+FFFD). Texts of
// user-defined tokens pass unchanged. The search is a Viterbi pass over byte
// positions: every token that starts at a code point competes by its summed
// score, and a code point that no token covers costs the unknown score, so
// a run of uncovered code points becomes one unknown id.
#include "rodiv-vocab-impl.h"

#include "unicode.h"

#include <algorithm>
#include <cfloat>

namespace {

// Offset from a unit to its children: the bits from 10 up, shifted left by a further 8 when bit 9
// is set (512 >> 6 = 8), which lets large arrays be addressed in steps of 256.
uint32_t xcda_base(uint32_t node) { return (node >> 10) << ((node & (1u << 9)) >> 6); }
// Keeps bit 31 along with the label byte, so a unit that holds a value (bit 31 set) can't compare
// equal to an input byte.
uint32_t xcda_lcheck(uint32_t node) { return node & ((1u << 31) | 0xFF); }
bool     xcda_leaf(uint32_t node) { return (node >> 8) & 1; }
uint32_t xcda_value(uint32_t node) { return node & ((1u << 31) - 1); }

} // namespace

// The session later reads the replacements through a pointer into charsmap, so the caller's vector
// must outlive this object and must not be resized. The nodes are copied into a member instead.
llm_tokenizer_ugm::llm_tokenizer_ugm(const rodiv_vocab & vocab, const std::vector<char> & charsmap) {
    if (!charsmap.empty()) {
        // The load refuses maps shorter than their header says; a map that
        // reaches here holds its node array whole.
        uint32_t blob = 0;
        // Little-endian size of the node array in bytes, put together from the high byte down so
        // that the host's byte order plays no part: 0C 00 00 00 gives 12.
        for (int i = 3; i >= 0; --i) {
            blob = (blob << 8) | uint8_t(charsmap[size_t(i)]);
        }
        // The sum is taken in 64 bits so that a huge size can't wrap round. At least one byte must
        // follow the nodes: with blob 12, a map of 16 bytes is refused and one of 17 passes.
        if (charsmap.size() < 4 || uint64_t(blob) + 4 >= charsmap.size()) {
            throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
        }
        nodes.resize(blob / 4);
        for (size_t i = 0; i < nodes.size(); ++i) {
            uint32_t v = 0;
            for (int k = 3; k >= 0; --k) {
                v = (v << 8) | uint8_t(charsmap[4 + 4 * i + size_t(k)]);
            }
            nodes[i] = v;
        }
        // These point into nodes, which must not change size from here on.
        xcda_array               = nodes.data();
        xcda_array_size          = nodes.size();
        prefix_replacements      = charsmap.data() + 4 + blob;
        prefix_replacements_size = charsmap.size() - 4 - blob;
    }

    const uint32_t n = vocab.n_tokens();
    scores.assign(n, 0.0);
    for (uint32_t id = 0; id < n; ++id) {
        const rodiv_vocab::token_data & td = vocab.get_token_data(rodiv_token(id));
        // Only normal tokens set the minimum that the unknown score is derived from.
        if (vocab.is_normal(rodiv_token(id))) {
            min_score = std::min(min_score, td.score);
        }
        // Tokens of other kinds stay out of the matcher, so the search can't produce them from
        // matching text.
        if (vocab.is_normal(rodiv_token(id)) || vocab.is_user_defined(rodiv_token(id)) ||
            vocab.is_unused(rodiv_token(id))) {
            token_matcher.insert(td.text, rodiv_token(id));
        }
        // User-defined tokens keep the score 0.0 from the assign above, whatever the vocabulary
        // says, so they win against pieces whose scores add up to less than zero. The 0 stored in
        // their own trie is a placeholder: normalize_prefix follows its edges and reads no value.
        if (vocab.is_user_defined(rodiv_token(id))) {
            user_defined_token_matcher.insert(td.text, 0);
        } else {
            scores[id] = double(td.score);
        }
    }
    // Has to come after the loop, when min_score is final.
    unknown_token_score = min_score - unknown_token_score_penalty;
}

// fffd holds the UTF-8 bytes of U+FFFD as a member because normalize_prefix returns pointers to
// them.
llm_tokenizer_ugm_session::llm_tokenizer_ugm_session(const rodiv_vocab & vocab, const llm_tokenizer_ugm & tokenizer)
    : vocab(vocab), tokenizer(tokenizer), unk_id(vocab.token_unk()), fffd("\xEF\xBF\xBD") {}

// Returns the text to emit, its length and the number of input bytes it stands for. The text is
// not owned: it lies in input, in the replacement area or in fffd, so it must be used before input
// changes. The order of the attempts matters, as user-defined text has to be caught before the map
// can rewrite it.
llm_tokenizer_ugm_session::normalization_result llm_tokenizer_ugm_session::normalize_prefix(const std::string & input,
                                                                                          size_t input_offset) const {
    if (input_offset == input.size()) {
        return { input.data() + input_offset, 0, 0 };
    }

    // User-defined tokens pass unchanged: as far as the walk goes, whether
    // or not it ends on a whole token.
    {
        // Node 0 is the root, and as a result of child it means that no edge exists.
        int32_t node = 0;
        size_t  d    = 0;
        while (input_offset + d < input.size()) {
            const int32_t next = tokenizer.user_defined_token_matcher.child(node, uint8_t(input[input_offset + d]));
            if (next == 0) {
                break;
            }
            node = next;
            d++;
        }
        // With a user-defined token "<foo>", the input "<fox" passes "<fo" in one step, past the
        // map.
        if (d > 0) {
            return { input.data() + input_offset, d, d };
        }
    }

    size_t longest_len    = 0;
    size_t longest_offset = 0;
    if (tokenizer.xcda_array_size > 0) {
        const uint32_t * a     = tokenizer.xcda_array;
        const size_t     count = tokenizer.xcda_array_size;
        // The root unit has no label to check; only its offset is used.
        size_t           index = xcda_base(a[0]);
        for (size_t q = input_offset; q < input.size() && input[q] != 0; ++q) {
            const uint8_t c = uint8_t(input[q]);
            index ^= c;
            // The index comes from map data and input bytes, so it is checked before each read of
            // the array.
            if (index >= count) {
                throw std::runtime_error("Index out of array bounds in XCDA array!");
            }
            const uint32_t unit = a[index];
            if (xcda_lcheck(unit) != c) {
                break;
            }
            const bool leaf = xcda_leaf(unit);
            // Now index is the base of the children. For a leaf, the unit at exactly this place
            // holds the value, hence the second bounds check.
            index ^= xcda_base(unit);
            if (leaf) {
                if (index >= count) {
                    throw std::runtime_error("Index out of array bounds in XCDA array!");
                }
                // The walk goes on after a match and a longer one overwrites it: with keys "a" and
                // "ab", the input "abc" leaves a length of 2.
                longest_len    = q - input_offset + 1;
                longest_offset = xcda_value(a[index]);
            }
        }
    }
    if (longest_len > 0) {
        if (longest_offset >= tokenizer.prefix_replacements_size) {
            throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
        }
        const char * r   = tokenizer.prefix_replacements + longest_offset;
        const char * end = tokenizer.prefix_replacements + tokenizer.prefix_replacements_size;
        // The search is bounded by the end of the area, so a missing terminator is reported
        // instead of read past. An empty replacement is valid and deletes the matched input.
        const char * z   = static_cast<const char *>(memchr(r, 0, size_t(end - r)));
        if (z == nullptr) {
            throw std::runtime_error("Unterminated string in precompiled charsmap!");
        }
        return { r, size_t(z - r), longest_len };
    }

    size_t p = input_offset;
    try {
        unicode_cpt_from_utf8(input, p);
        return { input.data() + input_offset, p - input_offset, p - input_offset };
    } catch (const std::invalid_argument &) {
        // Consumes a single byte, so decoding resumes at the next one: a lone FF becomes the three
        // bytes of U+FFFD.
        return { fffd.data(), fffd.size(), 1 };
    }
}

void llm_tokenizer_ugm_session::normalize(const std::string & input, std::string & out) const {
    space_rules rules;
    rules.escape  = vocab.get_escape_whitespaces();
    // At most one of prepend and append is true, depending on which side of a word carries the
    // space.
    rules.prepend = vocab.get_add_space_prefix() && !vocab.get_treat_whitespace_as_suffix();
    rules.append  = vocab.get_add_space_prefix() && vocab.get_treat_whitespace_as_suffix();
    rules.merge   = vocab.get_remove_extra_whitespaces();
    normalize(input, out, rules);
}

void llm_tokenizer_ugm_session::normalize(const std::string & input, std::string & out,
                                          const space_rules & rules) const {
    out.clear();
    // Only a first guess at the size; longer replacements make the string grow.
    out.reserve(input.size() * 3);
    const std::string_view space = rules.escape ? std::string_view(k_escaped_space) : std::string_view(" ");

    bool is_space_prepended = false;
    bool processing_non_ws  = false;
    for (size_t at = 0; at < input.size();) {
        const normalization_result r = normalize_prefix(input, at);
        for (size_t i = 0; i < r.normalized_len; ++i) {
            // The space rules see the normalised bytes, so a character that the map turns into ' '
            // counts as a space too.
            const char c = r.normalized[i];
            if (c != ' ') {
                if (!processing_non_ws) {
                    processing_non_ws = true;
                    // At the start of a word. Under merge each word gets one space here and the
                    // spaces of the input are dropped below, so "a  b " becomes " a b", even with
                    // prepend off. With prepend alone, only the first word gets one.
                    if ((rules.prepend && !is_space_prepended) || rules.merge) {
                        out += space;
                        is_space_prepended = true;
                    }
                }
                out += c;
            } else {
                if (processing_non_ws) {
                    processing_non_ws = false;
                }
                if (!rules.merge) {
                    out += space;
                }
            }
        }
        at += r.consumed_input;
    }
    // Runs for empty input too, which then yields a lone space.
    if (rules.append) {
        out += space;
    }
}

void llm_tokenizer_ugm_session::tokenize(const std::string & text, std::vector<rodiv_token> & output) {
    if (vocab.get_normalizer_opts().nfc) {
        bool composed = false;
        try {
            // unicode_cpts_from_utf8 never throws; a code point that cannot
            // be encoded again can.
            std::string nfc;
            for (uint32_t c : unicode_cpts_normalize_nfc(unicode_cpts_from_utf8(text))) {
                nfc += unicode_cpt_to_utf8(c);
            }
            normalize(nfc, normalized);
            composed = true;
        } catch (const std::invalid_argument &) {
        }
        // Falls back to the text without NFC; normalize clears its output first, so nothing of a
        // failed attempt remains.
        if (!composed) {
            normalize(text, normalized);
        }
    } else {
        normalize(text, normalized);
    }

    const size_t n = normalized.size();
    if (n == 0) {
        return;
    }
    // best[i] describes the best split of the first i bytes: its last token, where that token
    // starts and the total score. The lowest double lets any real candidate replace the initial
    // entry.
    best.assign(n + 1, best_tokenization{ unk_id, 0, -DBL_MAX });
    best[0] = { unk_id, 0, 0.0 };

    const naive_trie & matcher = tokenizer.token_matcher;
    const double       unk     = double(tokenizer.unknown_token_score);
    for (size_t o = 0; o < n;) {
        const size_t k          = std::min(unicode_len_utf8(normalized[o]), n - o);
        // Final by now, since every step leads forward and all earlier starts are done.
        const double base       = best[o].score_sum;
        bool         single_cpt = false;
        int32_t      node       = 0;
        for (size_t q = o; q < n;) {
            node = matcher.child(node, uint8_t(normalized[q]));
            if (node == 0) {
                break;
            }
            ++q;
            if (matcher.has_value(node)) {
                const rodiv_token t = matcher.value(node);
                // Only a token that is exactly this code point rules out the unknown step below; a
                // longer match does not. One of the two therefore reaches o + k each time, which
                // keeps every code point boundary reachable.
                if (q == o + k) {
                    single_cpt = true;
                }
                const double candidate = base + tokenizer.scores[size_t(t)];
                // On equal scores the entry found first stays, which is the one with the earlier
                // start. With "a" -1, "b" -2 and "ab" -2.5, best[2] keeps "ab", since -3 is lower.
                if (candidate > best[q].score_sum) {
                    best[q] = { t, o, candidate };
                }
            }
        }
        if (!single_cpt) {
            const double candidate = base + unk;
            if (candidate > best[o + k].score_sum) {
                best[o + k] = { unk_id, o, candidate };
            }
        }
        o += k;
    }

    const size_t first           = output.size();
    bool         is_prev_unknown = false;
    // Follows the starts back from the end, so the ids come out last first. Neighbouring unknowns
    // give one id.
    for (const best_tokenization * t = &best[n];; t = &best[t->input_offset]) {
        const bool is_unknown = t->token_id == unk_id;
        if (!(is_prev_unknown && is_unknown)) {
            output.push_back(t->token_id);
        }
        if (t->input_offset == 0) {
            break;
        }
        is_prev_unknown = is_unknown;
    }
    // Only the ids of this call are turned round; output may hold earlier ones.
    std::reverse(output.begin() + std::ptrdiff_t(first), output.end());
    // Without an unknown id the run may contain RODIV_TOKEN_NULL. All ids of this call are then
    // dropped and rodiv_push_unknown takes over, while earlier output stays.
    if (unk_id == RODIV_TOKEN_NULL && std::find(output.begin() + std::ptrdiff_t(first), output.end(),
                                                RODIV_TOKEN_NULL) != output.end()) {
        output.resize(first);
        rodiv_push_unknown(output, unk_id, "Unigram");
    }
}
