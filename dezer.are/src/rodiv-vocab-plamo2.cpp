// PLaMo-2 and PLaMo-3: the split of a text into vocabulary pieces of the
// highest summed score, by dynamic programming from the text's end.
//
// The build turns the vocabulary into a flat table: every token text and
// every suffix of one (cut at code points) owns a block of rows, one per
// prefix of it that is a key, longest first, closed by a row that stands for
// the byte fallback. Walking the text backwards, a map from (code point,
// suffix) to the longer suffix tells which block holds the pieces that start
// at the current code point, so each position relaxes only the pieces that
// really match there. Scores are integers (10000 per unit) so that sums
// compare exactly; a code point no piece covers costs 10000000 and becomes
// the byte tokens of its UTF-8 form. PLaMo-3 first cuts the text at tags,
// long runs of one character and the separator U+EE00, and encodes each
// segment alone.
#include "rodiv-vocab-impl.h"

#include "unicode.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

size_t next_boundary(std::string_view s, size_t p) {
    return std::min(s.size(), p + unicode_len_utf8(s[p]));
}

int32_t scaled_score(float score) {
    if (!std::isfinite(score)) {
        return llm_tokenizer_plamo2::k_invalid_score;
    }
    // Halves away from zero; a score too large for 32 bits is clamped (below
    // the invalid score it is never relaxed anyway).
    const double x = std::round(double(score) * 10000.0);
    return int32_t(std::clamp(x, double(INT32_MIN), double(INT32_MAX)));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
    return c <= '9' ? c - '0' : c >= 'a' ? c - 'a' + 10 : c - 'A' + 10;
}

struct view_hash {
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

} // namespace

void llm_tokenizer_plamo2::build(const rodiv_vocab & vocab) {
    byte_tokens.assign(256, 0);
    suffix_code_to_id.clear();
    suffix_table.clear();

    const uint32_t n_tokens = vocab.n_tokens();
    std::unordered_map<std::string_view, float, view_hash>       score_map;
    std::unordered_map<std::string_view, rodiv_token, view_hash> token_map;
    score_map.reserve(size_t(n_tokens) * 4);
    token_map.reserve(n_tokens);
    const float nan = std::numeric_limits<float>::quiet_NaN();

    for (uint32_t id = 0; id < n_tokens; ++id) {
        const rodiv_vocab::token_data & td   = vocab.get_token_data(rodiv_token(id));
        const std::string_view          text = td.text;
        token_map[text]                      = rodiv_token(id);
        if (vocab.is_byte(rodiv_token(id))) {
            if (text.size() == 6 && text.substr(0, 3) == "<0x" && text[5] == '>' && is_hex(text[3]) &&
                is_hex(text[4])) {
                byte_tokens[size_t(hex_value(text[3]) * 16 + hex_value(text[4]))] = rodiv_token(id);
            }
            continue;
        }
        score_map[text] = td.score;
        for (size_t p = next_boundary(text, 0); p < text.size(); p = next_boundary(text, p)) {
            score_map.emplace(text.substr(p), nan);
        }
    }

    for (int v = 0; v < 256; ++v) {
        if (byte_tokens[size_t(v)] == 0) {
            throw std::runtime_error("Byte token for <0x" + std::to_string(v) + "> is not set");
        }
    }

    std::vector<std::string_view> suffixes;
    suffixes.reserve(score_map.size() + 1);
    for (const auto & e : score_map) {
        suffixes.push_back(e.first);
    }
    suffixes.emplace_back();
    // Suffix order: the byte strings read backwards.
    std::sort(suffixes.begin(), suffixes.end(), [](std::string_view a, std::string_view b) {
        auto ia = a.rbegin(), ib = b.rbegin();
        for (; ia != a.rend() && ib != b.rend(); ++ia, ++ib) {
            if (*ia != *ib) {
                return uint8_t(*ia) < uint8_t(*ib);
            }
        }
        return ia == a.rend() && ib != b.rend();
    });

    // The prefixes of s (cut at code points, s included) that are keys,
    // longest first.
    std::vector<std::string_view> prefixes;
    auto key_prefixes = [&](std::string_view s) {
        prefixes.clear();
        std::vector<size_t> ends;
        for (size_t p = 0; p < s.size();) {
            p = next_boundary(s, p);
            ends.push_back(p);
        }
        for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
            const std::string_view pre = s.substr(0, *it);
            if (score_map.count(pre)) {
                prefixes.push_back(pre);
            }
        }
    };

    std::unordered_map<std::string_view, int32_t, view_hash> suffix_to_id;
    suffix_to_id.reserve(suffixes.size());
    int32_t rows = 0;
    for (std::string_view s : suffixes) {
        suffix_to_id[s] = rows;
        if (s.empty()) {
            rows += 1;
            continue;
        }
        const size_t   first = next_boundary(s, 0);
        const uint32_t c     = unicode_cpts_from_utf8(std::string(s.substr(0, first)))[0];
        const int32_t  rest  = suffix_to_id.at(s.substr(first));
        suffix_code_to_id[int64_t((uint64_t(c) << 32) | uint32_t(rest))] = rows;
        key_prefixes(s);
        rows += 1 + int32_t(prefixes.size());
    }

    suffix_table.assign(size_t(rows), table_row{ 0, 0, 0, 0 });
    size_t t = 0;
    for (std::string_view s : suffixes) {
        key_prefixes(s);
        for (std::string_view p : prefixes) {
            int32_t len = 0;
            for (size_t q = 0; q < p.size(); q = next_boundary(p, q)) {
                len++;
            }
            const auto tok = token_map.find(p);
            suffix_table[t++] = table_row{ len, tok == token_map.end() ? -1 : tok->second,
                                           scaled_score(score_map.at(p)), suffix_to_id.at(p) };
        }
        suffix_table[t++] = table_row{ 1, -1, k_unknown_score, 0 };
    }
}

std::vector<rodiv_token> llm_tokenizer_plamo2::encode_cpts(const std::vector<uint32_t> & cpts) const {
    const size_t n = cpts.size();
    if (n == 0) {
        return {};
    }
    struct path_entry {
        int32_t len;
        int32_t token;
        int32_t count;
    };
    std::vector<int64_t>    cost(n + 1, int64_t(1) << 60);
    std::vector<path_entry> path(n + 1, path_entry{ 0, 0, 0 });
    cost[n] = 0;

    const size_t n_rows = suffix_table.size();
    int32_t      node   = 0;
    for (size_t i = n; i-- > 0;) {
        const uint32_t c = cpts[i];
        for (size_t p = size_t(node); p < n_rows; ++p) {
            const int64_t code = int64_t((uint64_t(c) << 32) | uint32_t(int64_t(suffix_table[p].piece_id)));
            const auto    it   = suffix_code_to_id.find(code);
            node               = it == suffix_code_to_id.end() ? 0 : it->second;
            if (node > 0 || suffix_table[p].score == k_unknown_score) {
                break;
            }
        }
        for (size_t p = size_t(node); p < n_rows; ++p) {
            const table_row & r = suffix_table[p];
            if (r.score > k_invalid_score) {
                const int64_t candidate = cost[i + size_t(r.piece_length)] - r.score;
                if (candidate < cost[i]) {
                    cost[i]       = candidate;
                    int32_t count = path[i + size_t(r.piece_length)].count + 1;
                    if (r.score == k_unknown_score) {
                        count += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
                    }
                    path[i] = path_entry{ r.piece_length, r.token_id, count };
                }
            }
            if (r.score == k_unknown_score) {
                break;
            }
        }
    }

    std::vector<rodiv_token> out;
    out.reserve(size_t(path[0].count));
    for (size_t pos = 0; pos < n; pos += size_t(path[pos].len)) {
        if (path[pos].token >= 0) {
            out.push_back(path[pos].token);
            continue;
        }
        const uint32_t c = cpts[pos];
        const int      s = 1 + (c > 0x7F) + (c > 0x7FF) + (c > 0xFFFF);
        if (s == 1) {
            out.push_back(byte_tokens[c]);
            continue;
        }
        out.push_back(byte_tokens[((0xF00u >> s) & 0xFF) | ((c >> (6 * (s - 1))) & 0x3F)]);
        for (int k = s - 2; k >= 0; --k) {
            out.push_back(byte_tokens[0x80 | ((c >> (6 * k)) & 0x3F)]);
        }
    }
    return out;
}

std::vector<rodiv_token> llm_tokenizer_plamo2::encode(const std::string & text) const {
    std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    if (!plamo3_mode) {
        if (!cpts.empty() && cpts[0] == 0xFEFF) {
            cpts.erase(cpts.begin());
        }
        return encode_cpts(cpts);
    }

    static const uint32_t k_open[8] = { 0x3C, 0x7C, 0x70, 0x6C, 0x61, 0x6D, 0x6F, 0x3A };  // <|plamo:
    const size_t          n         = cpts.size();
    std::vector<bool>     starts(n + 1, false);

    if (n >= 8) {
        for (size_t c = 0; c + 8 <= n;) {
            if (!std::equal(k_open, k_open + 8, cpts.begin() + std::ptrdiff_t(c))) {
                c++;
                continue;
            }
            size_t i = c + 8;
            for (int steps = 0; i < n && steps < 64; ++steps) {
                const uint32_t x = cpts[i];
                if ((x >= 0x1C && x <= 0x1F) || x == 0x7C || unicode_cpt_flags_from_cpt(x).is_whitespace()) {
                    break;
                }
                i++;
            }
            if (i + 1 < n && cpts[i] == 0x7C && cpts[i + 1] == 0x3E) {
                starts[c]     = true;
                starts[i + 2] = true;
                c             = i + 2;
            } else {
                c++;
            }
        }
    }
    for (size_t i = 0; i < n;) {
        size_t r = 1;
        while (i + r < n && !starts[i + r] && cpts[i + r] == cpts[i]) {
            r++;
        }
        if ((cpts[i] != 0x0A && r > 3) || (cpts[i] == 0x20 && r >= 2)) {
            starts[i]     = true;
            starts[i + r] = true;
        }
        i += r;
    }

    std::vector<rodiv_token> out;
    size_t                   start = 0;
    for (size_t i = 0; i <= n; ++i) {
        const bool sep = i < n && cpts[i] == 0xEE00;
        if (i == n || starts[i] || sep) {
            if (start < i) {
                const std::vector<rodiv_token> part =
                    encode_cpts(std::vector<uint32_t>(cpts.begin() + std::ptrdiff_t(start), cpts.begin() + std::ptrdiff_t(i)));
                out.insert(out.end(), part.begin(), part.end());
            }
            start = sep ? i + 1 : i;
        }
    }
    return out;
}
