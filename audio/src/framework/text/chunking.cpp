// Text chunking. Each mode first cuts the trimmed text into code points,
// then into units (words, tags, single punctuation marks) and packs them
// greedily: a window holds as many units as fit the budget and the cut
// falls after the last sentence end in it, or else after the last clause
// break, or else at the window's end. Chunks are substrings of the trimmed
// text, so the work stays linear apart from the backward searches, which
// never leave the current window.
#include "framework/text/chunking.h"

#include <algorithm>
#include <stdexcept>

#include "framework/io/text.h"
#include "framework/runtime/options.h"

namespace engine::text {
namespace {

struct Utf8Span {
    size_t begin;
    size_t end;
    std::string_view bytes;
};

struct WordRange {
    size_t cp_begin;
    size_t cp_end;
    size_t byte_begin;
    size_t byte_end;
    bool ends_sentence;
    bool clause_break;
};

struct TextUnit {
    size_t cp_begin;
    size_t cp_end;
    size_t byte_begin;
    size_t byte_end;
    bool is_tag;
    bool ends_sentence;
};

constexpr const char * kDefaultLabel = "text chunk";
constexpr const char * kJapaneseLabel = "Japanese text chunk";
constexpr const char * kEndlineLabel = "endline text chunk";
constexpr const char * kTagBodyLabel = "tag-aware text chunk";
constexpr const char * kTagLabel = "tag-aware leading text chunk tag";

bool is_space(const Utf8Span & s) {
    return s.bytes.size() == 1 && io::is_ascii_whitespace(s.bytes[0]);
}

bool is_ascii(const Utf8Span & s, char c) {
    return s.bytes.size() == 1 && s.bytes[0] == c;
}

bool is_wide_sentence_end(const Utf8Span & s) {
    return s.bytes == "\u3002" || s.bytes == "\uFF01" || s.bytes == "\uFF1F";
}

bool is_sentence_end(const Utf8Span & s) {
    return is_ascii(s, '.') || is_ascii(s, '!') || is_ascii(s, '?') || is_wide_sentence_end(s);
}

bool is_wide_clause_break(const Utf8Span & s) {
    return s.bytes == "\uFF0C" || s.bytes == "\u3001" || s.bytes == "\uFF1B" || s.bytes == "\uFF1A";
}

bool is_clause_break(const Utf8Span & s) {
    return is_ascii(s, ',') || is_ascii(s, ':') || is_ascii(s, ';') || is_wide_clause_break(s);
}

// The code points of a text as byte offsets (one more than code points),
// eight bytes each; spans are made on request.
class CodePoints {
public:
    CodePoints(std::string_view text, std::string_view label) : text_(text) {
        offsets_.reserve(static_cast<size_t>(utf8_codepoint_count(text, label)) + 1);
        size_t i = 0;
        while (i < text.size()) {
            offsets_.push_back(i);
            const auto lead = static_cast<unsigned char>(text[i]);
            i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        }
        offsets_.push_back(text.size());
    }
    size_t size() const { return offsets_.size() - 1; }
    Utf8Span operator[](size_t i) const {
        return Utf8Span{offsets_[i], offsets_[i + 1], text_.substr(offsets_[i], offsets_[i + 1] - offsets_[i])};
    }

private:
    std::string_view text_;
    std::vector<size_t> offsets_;
};

void append_trimmed(std::vector<std::string> & out, std::string_view piece) {
    std::string chunk = io::trim_ascii_whitespace(std::string(piece));
    if (!chunk.empty()) out.push_back(std::move(chunk));
}

// Budgets beyond the text's length behave alike; clamping keeps s + budget
// and similar window sums far from overflow.
int64_t clamp_budget(int64_t budget, std::string_view text) {
    return std::min<int64_t>(budget, static_cast<int64_t>(text.size()) + 1);
}

// The cut of a window [s, e) over items with sentence-end and clause-break
// flags: after the last sentence end unless the window ends on one, else
// after the last clause break, else at e. Searches stay inside the window.
template <typename EndsSentence, typename ClauseBreak>
size_t choose_cut(size_t s, size_t e, EndsSentence ends_sentence, ClauseBreak clause_break) {
    if (!ends_sentence(e - 1)) {
        for (size_t j = e - 1; j-- > s + 1;) {
            if (ends_sentence(j)) return j + 1;
        }
    }
    for (size_t j = e; j-- > s + 1;) {
        if (clause_break(j)) return j + 1;
    }
    return e;
}

std::vector<std::string> split_default(std::string_view text, int64_t budget) {
    const CodePoints cps(text, kDefaultLabel);
    if (static_cast<int64_t>(cps.size()) <= budget) return {std::string(text)};
    std::vector<WordRange> units;
    for (size_t i = 0; i < cps.size();) {
        if (is_space(cps[i])) {
            ++i;
            continue;
        }
        const size_t begin = i;
        if (is_wide_sentence_end(cps[i]) || is_wide_clause_break(cps[i])) {
            ++i;
        } else {
            while (i < cps.size() && !is_space(cps[i]) && !is_wide_sentence_end(cps[i]) &&
                   !is_wide_clause_break(cps[i])) {
                ++i;
            }
        }
        units.push_back(WordRange{begin, i, cps[begin].begin, cps[i - 1].end, is_sentence_end(cps[i - 1]),
                                  is_clause_break(cps[i - 1])});
    }
    std::vector<std::string> out;
    const size_t n = units.size();
    for (size_t s = 0; s < n;) {
        size_t e = s;
        while (e < n && static_cast<int64_t>(units[e].cp_end - units[s].cp_begin) <= budget) ++e;
        if (e == s) e = s + 1;
        const size_t c = (e == n || e == s + 1)
                             ? e
                             : choose_cut(s, e, [&](size_t j) { return units[j].ends_sentence; },
                                          [&](size_t j) { return units[j].clause_break; });
        append_trimmed(out, text.substr(units[s].byte_begin, units[c - 1].byte_end - units[s].byte_begin));
        s = c;
    }
    return out;
}

std::vector<std::string> split_japanese_spans(std::string_view text, const CodePoints & cps,
                                              int64_t budget) {
    if (static_cast<int64_t>(cps.size()) <= budget) return {std::string(text)};
    std::vector<std::string> out;
    const size_t n = cps.size();
    size_t s = 0;
    for (;;) {
        while (s < n && is_space(cps[s])) ++s;
        if (s >= n) break;
        const size_t w = s + static_cast<size_t>(budget);
        const size_t c = w >= n ? n
                                : choose_cut(s, w, [&](size_t j) { return is_sentence_end(cps[j]); },
                                             [&](size_t j) { return is_clause_break(cps[j]); });
        append_trimmed(out, text.substr(cps[s].begin, cps[c - 1].end - cps[s].begin));
        s = c;
    }
    return out;
}

std::vector<std::string> split_japanese(std::string_view text, int64_t budget) {
    return split_japanese_spans(text, CodePoints(text, kJapaneseLabel), budget);
}

void append_endline_chunk(std::vector<std::string> & out, std::string_view segment, int64_t budget) {
    const std::string trimmed = io::trim_ascii_whitespace(std::string(segment));
    if (trimmed.empty()) return;
    if (utf8_codepoint_count(trimmed, kEndlineLabel) <= budget) {
        out.push_back(trimmed);
        return;
    }
    for (std::string & chunk : split_japanese(trimmed, budget)) out.push_back(std::move(chunk));
}

std::vector<std::string> split_endline(std::string_view text, int64_t budget) {
    const CodePoints cps(text, kEndlineLabel);
    std::vector<std::string> out;
    const size_t n = cps.size();
    size_t segment_start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_sentence_end(cps[i])) continue;
        size_t k = i + 1;
        while (k < n && (is_ascii(cps[k], ' ') || is_ascii(cps[k], '\t') || is_ascii(cps[k], '\v') ||
                         is_ascii(cps[k], '\f'))) {
            ++k;
        }
        if (k < n && !is_ascii(cps[k], '\n') && !is_ascii(cps[k], '\r')) continue;
        const size_t from = segment_start < n ? cps[segment_start].begin : text.size();
        append_endline_chunk(out, text.substr(from, cps[i].end - from), budget);
        segment_start = i + 1;
    }
    if (segment_start < n) append_endline_chunk(out, text.substr(cps[segment_start].begin), budget);
    return out;
}

std::vector<std::string> split_tag_aware_body(std::string_view body, int64_t budget) {
    const CodePoints cps(body, kTagBodyLabel);
    if (static_cast<int64_t>(cps.size()) <= budget) return {std::string(body)};
    const size_t n = cps.size();
    // Position of the next closer of each kind, found once and reused while
    // it lies ahead, so unmatched openers do not rescan the text.
    size_t next_close[2] = {0, 0};
    bool searched[2] = {false, false};
    auto closer_after = [&](size_t i, int kind, char closer) -> size_t {
        if (!searched[kind] || (next_close[kind] != n && next_close[kind] <= i)) {
            size_t k = i + 1;
            while (k < n && !is_ascii(cps[k], closer)) ++k;
            next_close[kind] = k;
            searched[kind] = true;
        }
        return next_close[kind];
    };
    auto is_opener = [&](size_t i) { return is_ascii(cps[i], '[') || is_ascii(cps[i], '<'); };

    std::vector<TextUnit> units;
    for (size_t i = 0; i < n;) {
        if (is_space(cps[i])) {
            ++i;
            continue;
        }
        const size_t begin = i;
        bool tag = false;
        if (is_opener(i)) {
            const bool square = is_ascii(cps[i], '[');
            const size_t close = closer_after(i, square ? 0 : 1, square ? ']' : '>');
            if (close < n) {
                i = close + 1;
                tag = true;
            } else {
                ++i;
                while (i < n && !is_space(cps[i]) && !is_opener(i)) ++i;
            }
        } else {
            while (i < n && !is_space(cps[i]) && !is_opener(i)) {
                ++i;
                if (is_sentence_end(cps[i - 1])) break;
            }
        }
        units.push_back(TextUnit{begin, i, cps[begin].begin, cps[i - 1].end, tag, !tag && is_sentence_end(cps[i - 1])});
    }

    // Sentences as [first unit, last unit + 1).
    std::vector<std::pair<size_t, size_t>> sentences;
    for (size_t u = 0, start = 0; u < units.size(); ++u) {
        if (units[u].ends_sentence || u + 1 == units.size()) {
            sentences.emplace_back(start, u + 1);
            start = u + 1;
        }
    }
    std::vector<std::string> out;
    auto join_units = [&](size_t a, size_t b) {
        append_trimmed(out, body.substr(units[a].byte_begin, units[b - 1].byte_end - units[a].byte_begin));
    };
    auto span = [&](size_t a, size_t b) { return static_cast<int64_t>(units[b - 1].cp_end - units[a].cp_begin); };
    for (size_t si = 0; si < sentences.size();) {
        const auto [first, last] = sentences[si];
        if (span(first, last) > budget) {
            for (size_t a = first; a < last;) {
                size_t b = a + 1;
                while (b < last && span(a, b + 1) <= budget) ++b;
                join_units(a, b);
                a = b;
            }
            ++si;
            continue;
        }
        size_t sj = si + 1;
        while (sj < sentences.size() && span(first, sentences[sj].second) <= budget) ++sj;
        join_units(first, sentences[sj - 1].second);
        si = sj;
    }
    return out;
}

std::vector<std::string> split_tag_aware(std::string_view text, int64_t budget) {
    if (!text.empty() && text[0] == '(') {
        const size_t close = text.find(')');
        if (close != std::string_view::npos && close + 1 < text.size()) {
            const std::string_view tag = text.substr(0, close + 1);
            const std::string body = io::trim_ascii_whitespace(std::string(text.substr(close + 1)));
            const int64_t tag_cps = utf8_codepoint_count(tag, kTagLabel);
            if (!body.empty()) {
                std::vector<std::string> out =
                    split_tag_aware_body(body, std::max<int64_t>(1, budget - tag_cps - 1));
                for (std::string & chunk : out) chunk = std::string(tag) + " " + chunk;
                return out;
            }
        }
    }
    return split_tag_aware_body(text, budget);
}

}  // namespace

int64_t utf8_codepoint_count(std::string_view text, std::string_view label) {
    int64_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        if (lead < 0x80) {
            len = 1;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            len = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            len = 3;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            len = 4;
        } else {
            throw std::runtime_error(std::string(label) + " contains invalid UTF-8");
        }
        if (len > text.size() - i) throw std::runtime_error(std::string(label) + " contains truncated UTF-8");
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if (b < 0x80 || b > 0xBF) {
                throw std::runtime_error(std::string(label) + " contains invalid UTF-8 continuation byte");
            }
        }
        i += len;
        ++count;
    }
    return count;
}

std::vector<std::string> split_text_chunks(std::string_view text, int64_t budget) {
    return split_text_chunks(text, budget, TextChunkMode::Default);
}

std::vector<std::string> split_text_chunks(std::string_view text, int64_t budget, TextChunkMode mode) {
    if (budget < 1) throw std::runtime_error("text chunk budget must be positive");
    const std::string trimmed = io::trim_ascii_whitespace(std::string(text));
    if (trimmed.empty()) return {};
    budget = clamp_budget(budget, trimmed);
    switch (mode) {
        case TextChunkMode::TagAware: return split_tag_aware(trimmed, budget);
        case TextChunkMode::Japanese: return split_japanese(trimmed, budget);
        case TextChunkMode::Endline: return split_endline(trimmed, budget);
        default: return split_default(trimmed, budget);
    }
}

std::string text_chunk_mode_name(TextChunkMode mode) {
    switch (mode) {
        case TextChunkMode::Default: return "default";
        case TextChunkMode::TagAware: return "tag_aware";
        case TextChunkMode::Japanese: return "japanese";
        case TextChunkMode::Endline: return "endline";
    }
    return "unknown";
}

std::optional<int64_t> parse_text_chunk_size_override(const std::unordered_map<std::string, std::string> & options) {
    const std::optional<runtime::OptionMatch> m = runtime::find_option_match(options, {"text_chunk_size", "chunk_size"});
    if (!m) return std::nullopt;
    const int64_t v = std::stoll(m->value, nullptr, 10);
    if (v < 1) throw std::runtime_error(m->key + " must be positive");
    return v;
}

std::optional<TextChunkMode> parse_text_chunk_mode_override(
    const std::unordered_map<std::string, std::string> & options) {
    const std::optional<runtime::OptionMatch> m = runtime::find_option_match(options, {"text_chunk_mode", "chunk_mode"});
    if (!m) return std::nullopt;
    const std::string & v = m->value;
    if (v == "default" || v == "word_budget") return TextChunkMode::Default;
    if (v == "tag_aware" || v == "tag-aware" || v == "tagaware") return TextChunkMode::TagAware;
    if (v == "japanese" || v == "ja") return TextChunkMode::Japanese;
    if (v == "endline") return TextChunkMode::Endline;
    throw std::runtime_error(m->key + " must be one of default (or alias: word_budget), tag_aware, japanese, endline");
}

}  // namespace engine::text
