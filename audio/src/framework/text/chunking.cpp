// Text chunking. Each mode first cuts the trimmed text into code points,
// then into units (words, tags, single punctuation marks) and packs them
// greedily: a window holds as many units as fit the budget and the cut
// falls after the last sentence end in it, or else after the last clause
// break, or else at the window's end. Chunks are substrings of the trimmed
// text, so the work stays linear apart from the backward searches, which
// never leave the current window.
#include "framework/text/chunking.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "framework/io/text.h"
#include "framework/runtime/options.h"

namespace engine::text {
namespace {

// Cuts text into trimmed chunks whose budget is counted in code points. split_text_chunks trims
// the input, limits the budget and picks a splitter by mode; each splitter has the UTF-8 checked
// before it walks the text, because span_at relies on the lead bytes. Apart from the line-end
// mode, which cuts segments itself and passes long ones to the Japanese splitter, units are made
// on demand in a sliding list and dropped once their chunk is out. Pieces are views into the
// trimmed copy until they are stored as strings of their own.
struct Utf8Span {
    size_t begin;
    size_t end;
    std::string_view bytes;
};

// Positions are half-open and kept twice: code points measure the budget, bytes cut the text.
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

// These labels open the error messages of utf8_codepoint_count, so a failure on bad bytes tells
// which mode was running.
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
    // Ideographic full stop, fullwidth exclamation mark and fullwidth question mark, compared as
    // whole byte sequences.
    return s.bytes == "\u3002" || s.bytes == "\uFF01" || s.bytes == "\uFF1F";
}

bool is_sentence_end(const Utf8Span & s) {
    return is_ascii(s, '.') || is_ascii(s, '!') || is_ascii(s, '?') || is_wide_sentence_end(s);
}

bool is_wide_clause_break(const Utf8Span & s) {
    // Fullwidth comma, ideographic comma, fullwidth semicolon and fullwidth colon.
    return s.bytes == "\uFF0C" || s.bytes == "\u3001" || s.bytes == "\uFF1B" || s.bytes == "\uFF1A";
}

bool is_clause_break(const Utf8Span & s) {
    return is_ascii(s, ',') || is_ascii(s, ':') || is_ascii(s, ';') || is_wide_clause_break(s);
}

// The code point at byte pos of validated text.
Utf8Span span_at(std::string_view text, size_t pos) {
    // Neither the lead byte nor the remaining length is checked: a stray continuation byte would
    // be taken for the start of a two-byte character.
    const auto lead = static_cast<unsigned char>(text[pos]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return Utf8Span{pos, pos + len, text.substr(pos, len)};
}

// Items made on demand by a generator and dropped once a chunk is cut
// before them, indexed by their position in the whole sequence. Memory
// stays within the current window however long the text is, so the
// chunker's time per byte does not depend on the text's size.
template <typename T, typename Generator>
class SlidingList {
public:
    explicit SlidingList(Generator next) : next_(std::move(next)) {}
    // Whether item i exists, making items up to it.
    bool available(size_t i) {
        while (base_ + items_.size() <= i) {
            T item;
            // Testing done_ first keeps an exhausted generator from being called again.
            if (done_ || !next_(item)) {
                done_ = true;
                return false;
            }
            items_.push_back(item);
        }
        return true;
    }
    // There is no range check: item i must have been made by available and not yet released.
    const T & operator[](size_t i) const { return items_[i - base_]; }
    // The number of items; only meaningful once available() has said no.
    size_t end_index() const { return base_ + items_.size(); }
    void release_before(size_t i) {
        // Stops when no item is left, so base_ cannot run ahead of the items actually made.
        while (base_ < i && !items_.empty()) {
            items_.pop_front();
            ++base_;
        }
    }

private:
    Generator next_;
    std::deque<T> items_;
    size_t base_ = 0;
    bool done_ = false;
};

template <typename T, typename Generator>
SlidingList<T, Generator> make_sliding(Generator next) {
    return SlidingList<T, Generator>(std::move(next));
}

// A piece that is blank after trimming leaves no chunk.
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
    // Needs a window of at least one item, since e - 1 is read at once.
    if (!ends_sentence(e - 1)) {
        // The test compares before it decrements, so the unsigned index cannot wrap. For s = 0 and
        // e = 5 it tries items 3, 2, 1; the first item is left out, and the last was tested above.
        for (size_t j = e - 1; j-- > s + 1;) {
            if (ends_sentence(j)) return j + 1;
        }
    }
    // Starts one item later than the search above: for s = 0 and e = 5 it tries 4, 3, 2, 1.
    for (size_t j = e; j-- > s + 1;) {
        if (clause_break(j)) return j + 1;
    }
    return e;
}

std::vector<std::string> split_default(std::string_view text, int64_t budget) {
    // The count does two jobs: it rejects invalid UTF-8 before span_at runs, and it returns short
    // text as one chunk.
    if (utf8_codepoint_count(text, kDefaultLabel) <= budget) return {std::string(text)};
    size_t pos = 0;
    size_t cp = 0;
    // The generator holds pos and cp by reference and moves them along, so units come strictly in
    // text order. Skipped blanks still advance cp, which makes the gaps between words count
    // towards the budget.
    auto units = make_sliding<WordRange>([&](WordRange & unit) {
        while (pos < text.size() && io::is_ascii_whitespace(text[pos])) {
            ++pos;
            ++cp;
        }
        if (pos >= text.size()) return false;
        const size_t begin = pos;
        const size_t begin_cp = cp;
        Utf8Span last = span_at(text, pos);
        // A wide mark is a unit by itself, because such text often has no blanks at which a cut
        // could fall.
        if (is_wide_sentence_end(last) || is_wide_clause_break(last)) {
            pos = last.end;
            ++cp;
        } else {
            while (pos < text.size()) {
                const Utf8Span next = span_at(text, pos);
                if (is_space(next) || is_wide_sentence_end(next) || is_wide_clause_break(next)) break;
                // Only the last code point decides the flags: "Hello," is a clause break, while
                // "3.5" ends on a digit and is no sentence end.
                last = next;
                pos = next.end;
                ++cp;
            }
        }
        unit = WordRange{begin_cp, cp, begin, pos, is_sentence_end(last), is_clause_break(last)};
        return true;
    });
    std::vector<std::string> out;
    for (size_t s = 0; units.available(s);) {
        size_t e = s;
        while (units.available(e) && static_cast<int64_t>(units[e].cp_end - units[s].cp_begin) <= budget) ++e;
        // A word longer than the budget becomes a chunk of its own, over budget. Without this step
        // the window would be empty and the loop would not advance.
        if (e == s) e = s + 1;
        // The rest is taken whole when nothing follows it. With budget 15, "Go on. Then we went"
        // first fits "Go on. Then we"; the cut moves back behind "on.", and the next window holds
        // "Then we went" with its 12 code points.
        const size_t c = (!units.available(e) || e == s + 1)
                             ? e
                             : choose_cut(s, e, [&](size_t j) { return units[j].ends_sentence; },
                                          [&](size_t j) { return units[j].clause_break; });
        append_trimmed(out, text.substr(units[s].byte_begin, units[c - 1].byte_end - units[s].byte_begin));
        s = c;
        // Comes after the chunk is stored, since storing it reads units before the cut.
        units.release_before(s);
    }
    return out;
}

// Japanese mode over text already validated.
std::vector<std::string> split_japanese_valid(std::string_view text, int64_t count, int64_t budget) {
    if (count <= budget) return {std::string(text)};
    size_t pos = 0;
    // Each code point is an item here, so a cut can fall inside a word.
    auto cps = make_sliding<Utf8Span>([&](Utf8Span & span) {
        if (pos >= text.size()) return false;
        span = span_at(text, pos);
        pos = span.end;
        return true;
    });
    std::vector<std::string> out;
    size_t s = 0;
    for (;;) {
        while (cps.available(s) && is_space(cps[s])) ++s;
        if (!cps.available(s)) break;
        // The window [s, w) holds exactly budget code points. Leading blanks were skipped above
        // and do not use any of it.
        const size_t w = s + static_cast<size_t>(budget);
        // If item w does not exist, the rest fits. With budget 4 and no marks, "abcdefg" gives
        // "abcd"; then w is 8, past the end, and "efg" is taken whole.
        const size_t c = !cps.available(w) ? cps.end_index()
                                           : choose_cut(s, w, [&](size_t j) { return is_sentence_end(cps[j]); },
                                                        [&](size_t j) { return is_clause_break(cps[j]); });
        append_trimmed(out, text.substr(cps[s].begin, cps[c - 1].end - cps[s].begin));
        s = c;
        cps.release_before(s);
    }
    return out;
}

std::vector<std::string> split_japanese(std::string_view text, int64_t budget) {
    return split_japanese_valid(text, utf8_codepoint_count(text, kJapaneseLabel), budget);
}

void append_endline_chunk(std::vector<std::string> & out, std::string_view segment, int64_t budget) {
    const std::string trimmed = io::trim_ascii_whitespace(std::string(segment));
    if (trimmed.empty()) return;
    // Counted after trimming, so blanks around a segment cannot push it over the budget.
    const int64_t count = utf8_codepoint_count(trimmed, kEndlineLabel);
    if (count <= budget) {
        out.push_back(trimmed);
        return;
    }
    for (std::string & chunk : split_japanese_valid(trimmed, count, budget)) out.push_back(std::move(chunk));
}

std::vector<std::string> split_endline(std::string_view text, int64_t budget) {
    // Called for its check alone: the loop below uses span_at, which needs valid text.
    utf8_codepoint_count(text, kEndlineLabel);
    std::vector<std::string> out;
    const size_t n = text.size();
    size_t segment_start = 0;
    for (size_t pos = 0; pos < n;) {
        const Utf8Span span = span_at(text, pos);
        pos = span.end;
        if (!is_sentence_end(span)) continue;
        size_t k = pos;
        while (k < n && (text[k] == ' ' || text[k] == '\t' || text[k] == '\v' || text[k] == '\f')) ++k;
        // A sentence end cuts only if nothing but blanks follows on its line. In "A. B.\nC" the
        // first full stop is passed over, the second closes the segment "A. B.", and "C" is left
        // for the tail.
        if (k < n && text[k] != '\n' && text[k] != '\r') continue;
        append_endline_chunk(out, text.substr(segment_start, span.end - segment_start), budget);
        // Blanks and line breaks after the mark open the next segment, where trimming removes
        // them.
        segment_start = span.end;
    }
    // The tail has no closing sentence end at a line end but is still text to be output.
    if (segment_start < n) append_endline_chunk(out, text.substr(segment_start), budget);
    return out;
}

std::vector<std::string> split_tag_aware_body(std::string_view body, int64_t budget) {
    if (utf8_codepoint_count(body, kTagBodyLabel) <= budget) return {std::string(body)};
    const size_t n = body.size();
    // Position of the next closer of each kind, found once and reused while
    // it lies ahead, so unmatched openers do not rescan the text.
    size_t next_close[2] = {0, 0};
    bool searched[2] = {false, false};
    auto closer_after = [&](size_t pos, int kind, char closer) {
        // A failed search is remembered too: once no closer was found, later openers of that kind
        // cost no further scan.
        if (!searched[kind] || (next_close[kind] != std::string_view::npos && next_close[kind] <= pos)) {
            next_close[kind] = body.find(closer, pos + 1);
            searched[kind] = true;
        }
        return next_close[kind];
    };
    auto is_opener = [](char c) { return c == '[' || c == '<'; };
    size_t pos = 0;
    size_t cp = 0;
    auto units = make_sliding<TextUnit>([&](TextUnit & unit) {
        while (pos < n && io::is_ascii_whitespace(body[pos])) {
            ++pos;
            ++cp;
        }
        if (pos >= n) return false;
        const size_t begin = pos;
        const size_t begin_cp = cp;
        Utf8Span last = span_at(body, pos);
        bool tag = false;
        if (is_opener(body[pos])) {
            const bool square = body[pos] == '[';
            const size_t close = closer_after(pos, square ? 0 : 1, square ? ']' : '>');
            // With a closer present, everything up to it is one unit, blanks included, so "[soft
            // voice]" cannot be torn apart by a cut.
            if (close != std::string_view::npos) {
                // Counts the bytes that are not continuation bytes, which equals the code points
                // of the tag.
                for (size_t k = pos; k <= close; ++k) cp += (static_cast<unsigned char>(body[k]) & 0xC0) != 0x80;
                pos = close + 1;
                last = span_at(body, close);
                tag = true;
            } else {
                // An opener without a closer is ordinary text. It is consumed before the loop,
                // which stops at openers and would otherwise make no progress.
                pos = last.end;
                ++cp;
                while (pos < n && !io::is_ascii_whitespace(body[pos]) && !is_opener(body[pos])) {
                    last = span_at(body, pos);
                    pos = last.end;
                    ++cp;
                }
            }
        } else {
            while (pos < n && !io::is_ascii_whitespace(body[pos]) && !is_opener(body[pos])) {
                last = span_at(body, pos);
                pos = last.end;
                ++cp;
                // A sentence mark closes its unit even without a blank behind it, so "Hi!Bye"
                // gives two units.
                if (is_sentence_end(last)) break;
            }
        }
        unit = TextUnit{begin_cp, cp, begin, pos, tag, !tag && is_sentence_end(last)};
        return true;
    });

    std::vector<std::string> out;
    auto join_units = [&](size_t a, size_t b) {
        // Cuts one substring out of the body, so the blanks between its units stay as they were
        // written.
        append_trimmed(out, body.substr(units[a].byte_begin, units[b - 1].byte_end - units[a].byte_begin));
    };
    // Measures from the start of unit a to the end of unit b - 1, gaps included; b must be greater
    // than a.
    auto span = [&](size_t a, size_t b) { return static_cast<int64_t>(units[b - 1].cp_end - units[a].cp_begin); };
    // The end (exclusive) of the sentence that starts at unit a.
    auto sentence_end = [&](size_t a) {
        size_t u = a;
        while (!units[u].ends_sentence && units.available(u + 1)) ++u;
        // Text that runs out without a sentence mark ends its last sentence at the last unit.
        return u + 1;
    };
    for (size_t first = 0; units.available(first);) {
        const size_t last = sentence_end(first);
        // A sentence over the budget is packed unit by unit, and its remainder is not joined with
        // the following sentence. A single unit over the budget goes out whole, as b starts at a +
        // 1.
        if (span(first, last) > budget) {
            for (size_t a = first; a < last;) {
                size_t b = a + 1;
                while (b < last && span(a, b + 1) <= budget) ++b;
                join_units(a, b);
                a = b;
            }
            first = last;
        } else {
            // Whole sentences are added while they fit. With budget 12, "Hi. Go on. Then stop."
            // reaches 10 with the second sentence and 21 with the third, so the chunks are "Hi. Go
            // on." and "Then stop.".
            size_t end = last;
            while (units.available(end)) {
                const size_t next = sentence_end(end);
                if (span(first, next) > budget) break;
                end = next;
            }
            join_units(first, end);
            first = end;
        }
        units.release_before(first);
    }
    return out;
}

std::vector<std::string> split_tag_aware(std::string_view text, int64_t budget) {
    // A leading "(...)" applies to the whole text, so it is taken off here and put in front of
    // every chunk. Without a closing bracket or any text behind it, the input is handled as plain
    // body.
    if (!text.empty() && text[0] == '(') {
        const size_t close = text.find(')');
        if (close != std::string_view::npos && close + 1 < text.size()) {
            const std::string_view tag = text.substr(0, close + 1);
            const std::string body = io::trim_ascii_whitespace(std::string(text.substr(close + 1)));
            const int64_t tag_cps = utf8_codepoint_count(tag, kTagLabel);
            if (!body.empty()) {
                // The tag and the joining space are paid from the budget: with "(sad)" and budget
                // 20 the body gets 20 - 5 - 1 = 14. The lower limit of 1 keeps the splitter going
                // when the tag alone uses up the budget.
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

// Checks lead bytes, lengths and continuation bytes along the way, so a returned count also means
// that span_at can walk the text. Empty text counts 0.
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
        // Has to precede the loop over the continuation bytes, which would otherwise read past the
        // end.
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
    // Tested before the text is looked at, so a budget below 1 fails even for blank input.
    if (budget < 1) throw std::runtime_error("text chunk budget must be positive");
    // The splitters get views of this copy and return strings of their own, so nothing refers to
    // it after the return.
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
    // Reached only by a value outside the enumerators.
    return "unknown";
}

std::optional<int64_t> parse_text_chunk_size_override(const std::unordered_map<std::string, std::string> & options) {
    const std::optional<runtime::OptionMatch> m = runtime::find_option_match(options, {"text_chunk_size", "chunk_size"});
    if (!m) return std::nullopt;
    // stoll throws by itself when there is no number or it exceeds the range, which leaves only
    // zero and negative values to reject.
    const int64_t v = std::stoll(m->value, nullptr, 10);
    // Names the key that was actually found, so the message fits either spelling of the option.
    if (v < 1) throw std::runtime_error(m->key + " must be positive");
    return v;
}

std::optional<TextChunkMode> parse_text_chunk_mode_override(
    const std::unordered_map<std::string, std::string> & options) {
    const std::optional<runtime::OptionMatch> m = runtime::find_option_match(options, {"text_chunk_mode", "chunk_mode"});
    if (!m) return std::nullopt;
    const std::string & v = m->value;
    // Names are compared exactly, upper and lower case included. An unlisted value throws at the
    // end and does not fall back to the default mode.
    if (v == "default" || v == "word_budget") return TextChunkMode::Default;
    if (v == "tag_aware" || v == "tag-aware" || v == "tagaware") return TextChunkMode::TagAware;
    if (v == "japanese" || v == "ja") return TextChunkMode::Japanese;
    if (v == "endline") return TextChunkMode::Endline;
    throw std::runtime_error(m->key + " must be one of default (or alias: word_budget), tag_aware, japanese, endline");
}

}  // namespace engine::text
