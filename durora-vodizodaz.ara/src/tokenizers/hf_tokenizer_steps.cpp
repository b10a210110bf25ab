// The normalizer, pre-tokenizer and decoder steps of a tokenizer file, the
// patterns they search with, and the UTF-8 and error helpers of the whole
// tokenizer-file tokenizer.
//
// A pattern cuts a text into parts, each part a match or a gap; the five
// split behaviours are then only a question of which parts to drop and
// which neighbours to join, so one walk over the parts serves them all
// ("MergedWithNext" is "MergedWithPrevious" over the reversed list).
#include "tokenizers/hf_tokenizer_impl.h"

#include "core/log.h"

#include <utf8proc.h>

#include <ctype.h>
#include <stdlib.h>

#include <algorithm>
#include <stdexcept>

namespace {

// The split pattern of a regex-using "ByteLevel" pre-tokenizer.
const char kByteLevelPattern[] =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// parse_steps checks a Split against these five names because split compares them as plain text
// and would treat an unknown name like "Isolated".
bool is_split_behavior(const std::string & b) {
    return b == "Removed" || b == "Isolated" || b == "Contiguous" || b == "MergedWithPrevious" ||
           b == "MergedWithNext";
}

// Four bytes hold the longest UTF-8 sequence. A value that utf8proc cannot encode returns length
// 0, so nothing is appended.
void append_code_point(std::string & out, int32_t cp) {
    uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
}

// Length of a UTF-8 character at data[0], or 0 when the bytes there are
// not one.
size_t valid_char_length(const char * data, size_t size) {
    utf8proc_int32_t cp = 0;
    // The size bounds the read, so a character cut off by the end of the data gives a negative
    // result and becomes 0, as malformed bytes do.
    const utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(data), static_cast<utf8proc_ssize_t>(size), &cp);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The maximal ill-formed subpart at bytes[pos]: the lead byte and the
// continuation bytes that still fit its sequence.
size_t ill_formed_length(const std::string & bytes, size_t pos) {
    const uint8_t lead = static_cast<uint8_t>(bytes[pos]);
    size_t        need = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF cannot begin a well-formed sequence, so
        // such a byte is replaced alone.
        return 1;
    }
    // The second byte has a narrower range after four leads: E0 and F0 shut out overlong forms, ED
    // the surrogates and F4 code points above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) {
        lo = 0xA0;
    } else if (lead == 0xED) {
        hi = 0x9F;
    } else if (lead == 0xF0) {
        lo = 0x90;
    } else if (lead == 0xF4) {
        hi = 0x8F;
    }
    size_t length = 1;
    // Stops at the first byte that does not fit or at the end of the string. E2 82 41 gives 2, so
    // the 'A' is kept; F0 80 gives 1, since the second byte must be at least 90.
    for (size_t k = 1; k <= need && pos + k < bytes.size(); ++k) {
        const uint8_t b = static_cast<uint8_t>(bytes[pos + k]);
        if (b < lo || b > hi) {
            break;
        }
        ++length;
        // The narrowed range holds for the second byte alone; later ones take the full 80 to BF.
        lo = 0x80;
        hi = 0xBF;
    }
    return length;
}

// The member holding the members of a "Sequence" in each section.
const char * sequence_member(const std::string & section) {
    if (section == "normalizer") {
        return "normalizers";
    }
    // The member name drops the underscore of the section name. A section other than these two is
    // read as a decoder.
    if (section == "pre_tokenizer") {
        return "pretokenizers";
    }
    return "decoders";
}

bool is_byte_token(const std::string & t, uint8_t & byte) {
    // The length test comes first, so the fixed indices after it stay inside the string. byte is
    // written only on success.
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>' || !isxdigit(static_cast<unsigned char>(t[3])) ||
        !isxdigit(static_cast<unsigned char>(t[4]))) {
        return false;
    }
    // Both digits were checked, so stoi cannot throw: "<0xE2>" yields "E2" and then 226.
    byte = static_cast<uint8_t>(std::stoi(t.substr(3, 2), nullptr, 16));
    return true;
}

}  // namespace

// Used while the steps of a tokenizer file are read, where a failed check ends loading with an
// exception; the functions that run on text return false through report_error instead.
void tokenizer_require(bool condition, const std::string & message) {
    if (!condition) {
        throw std::runtime_error("tokenizer.json: " + message);
    }
}

// The constant false lets a caller write "return report_error(...)". Without an error string the
// message goes to the log.
bool report_error(std::string * error, const std::string & message) {
    if (error) {
        *error = "tokenizer.json: " + message;
    } else {
        LOG_ERROR("tokenizer.json: %s", message.c_str());
    }
    return false;
}

// Moves position past one character on success and leaves both outputs alone on failure. At the
// end of the text it fails too, so callers loop on position < size. With C3 A9 at position 0 it
// gives code point E9 and position 2.
bool tokenizer_next(const std::string & text, size_t & position, int32_t & code_point, std::string * error) {
    if (position >= text.size()) {
        return report_error(error, "invalid UTF-8 input");
    }
    utf8proc_int32_t       cp = 0;
    const utf8proc_ssize_t n  = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text.data() + position),
                                                 static_cast<utf8proc_ssize_t>(text.size() - position), &cp);
    if (n <= 0) {
        return report_error(error, "invalid UTF-8 input");
    }
    code_point = cp;
    position += static_cast<size_t>(n);
    return true;
}

// Copies well-formed characters and replaces the rest in one of two ways. For 'A' E2 82, the
// piecewise way gives "A" and one U+FFFD, while all_or_nothing gives three U+FFFD, one per input
// byte.
std::string tokenizer_lossy_utf8(const std::string & bytes, bool all_or_nothing) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t n = valid_char_length(bytes.data() + pos, bytes.size() - pos);
        if (n > 0) {
            out.append(bytes, pos, n);
            pos += n;
            continue;
        }
        if (all_or_nothing) {
            // One bad sequence discards the characters already copied, so the result depends on
            // the byte count alone.
            out.clear();
            for (size_t i = 0; i < bytes.size(); ++i) {
                out += kReplacement;
            }
            return out;
        }
        out += kReplacement;
        // The length is at least 1, so the loop advances.
        pos += ill_formed_length(bytes, pos);
    }
    return out;
}

HFTokenizer::Impl::Pattern::Pattern(const nlohmann::json & value) {
    // Exactly one member is required, so an object naming both "String" and "Regex" is refused.
    tokenizer_require(value.is_object() && value.size() == 1, "invalid String/Regex pattern");
    if (value.contains("String")) {
        literal = value.at("String").get<std::string>();
        return;
    }
    tokenizer_require(value.contains("Regex"), "unsupported pattern");
    auto        re = std::make_shared<dv::Regex>();
    std::string message;
    // The regex is compiled once, at load; an invalid one throws here instead of failing on the
    // first text.
    const bool  compiled = re->compile(value.at("Regex").get<std::string>(), &message);
    tokenizer_require(compiled, "invalid regex: " + message);
    regex = std::move(re);
}

// Fills out with half-open byte ranges in text order. A set regex decides the search, otherwise
// the literal does. replace and split walk these ranges with a cursor, so they must be sorted and
// must not overlap.
bool HFTokenizer::Impl::Pattern::matches(const std::string & text, std::vector<std::pair<size_t, size_t>> & out,
                                         std::string * error) const {
    out.clear();
    if (regex) {
        std::vector<std::pair<uint64_t, uint64_t>> found;
        std::string                                message;
        if (!regex->find_matches(text, found, &message)) {
            return report_error(error, "regex search failed: " + message);
        }
        out.reserve(found.size());
        for (const auto & m : found) {
            out.emplace_back(static_cast<size_t>(m.first), static_cast<size_t>(m.second));
        }
        return true;
    }
    // An empty literal matches between characters and at both ends: "ab" gives (0,0), (1,1),
    // (2,2). Stepping with tokenizer_next keeps the cuts out of multi-byte characters.
    if (literal.empty()) {
        size_t pos = 0;
        out.emplace_back(0, 0);
        while (pos < text.size()) {
            int32_t cp = 0;
            if (!tokenizer_next(text, pos, cp, error)) {
                out.clear();
                return false;
            }
            out.emplace_back(pos, pos);
        }
        return true;
    }
    // The search resumes behind the match, so "aa" is found once in "aaa", at 0.
    for (size_t at = text.find(literal); at != std::string::npos; at = text.find(literal, at + literal.size())) {
        out.emplace_back(at, at + literal.size());
    }
    return true;
}

// out is cleared before text is read, so the two must be different strings; normalize and
// apply_decoders pass a scratch string and swap afterwards. The content is inserted as it stands,
// without group references.
bool HFTokenizer::Impl::Pattern::replace(const std::string & text, const std::string & content, std::string & out,
                                         std::string * error) const {
    out.clear();
    std::vector<std::pair<size_t, size_t>> found;
    if (!matches(text, found, error)) {
        return false;
    }
    size_t cursor = 0;
    for (const auto & m : found) {
        out.append(text, cursor, m.first - cursor);
        out += content;
        cursor = m.second;
    }
    // Copies the tail behind the last match, or the whole text when nothing matched.
    out.append(text, cursor, std::string::npos);
    return true;
}

bool HFTokenizer::Impl::Pattern::split(const std::string & text, const std::string & behavior, bool invert,
                                       std::vector<std::string> & pieces, std::string * error) const {
    pieces.clear();
    std::vector<std::pair<size_t, size_t>> found;
    if (!matches(text, found, error)) {
        return false;
    }
    struct Part {
        size_t start, end;
        bool   is_match;
    };
    std::vector<Part> parts;
    // n matches leave at most n + 1 gaps, hence 2n + 1 parts.
    parts.reserve(found.size() * 2 + 1);
    size_t cursor = 0;
    // With invert set, gaps are marked as matches and matches as gaps, so the behaviours below
    // need no case for it.
    for (const auto & m : found) {
        if (cursor < m.first) {
            parts.push_back({ cursor, m.first, invert });
        }
        parts.push_back({ m.first, m.second, !invert });
        cursor = m.second;
    }
    if (cursor < text.size()) {
        parts.push_back({ cursor, text.size(), invert });
    }

    const bool merged_next = behavior == "MergedWithNext";
    // Reversing makes the following part the previous one. For "a-b" cut at "-" the list becomes
    // b, -, a; the dash joins b, and reversing back gives "a" and "-b".
    if (merged_next) {
        std::reverse(parts.begin(), parts.end());
    }
    std::vector<Part> out;
    out.reserve(parts.size());
    bool previous = false;
    // "Isolated" takes none of the branches, so its parts are kept unjoined.
    for (const Part & p : parts) {
        bool merge = false;
        bool keep  = true;
        if (behavior == "Removed") {
            keep = !p.is_match;
        } else if (behavior == "Contiguous") {
            // Neighbours with the same mark are joined: "a--b" cut at "-" gives "a", "--", "b".
            merge = p.is_match == previous;
        } else if (behavior == "MergedWithPrevious" || merged_next) {
            // A match joins a gap but not another match, so "a--b" with "MergedWithPrevious" gives
            // "a-", "-", "b".
            merge = p.is_match && !previous;
        }
        previous = p.is_match;
        // A part that is to be joined but comes first has no predecessor, so it falls through and
        // is kept by itself.
        if (merge && !out.empty()) {
            // In the reversed list the new part lies before the held one in the text, so both
            // bounds are widened by min and max.
            out.back().start = std::min(out.back().start, p.start);
            out.back().end   = std::max(out.back().end, p.end);
        } else if (keep) {
            out.push_back(p);
        }
    }
    if (merged_next) {
        std::reverse(out.begin(), out.end());
    }
    for (const Part & p : out) {
        // Empty matches still cut the text but give no piece of their own.
        if (p.end > p.start) {
            pieces.push_back(text.substr(p.start, p.end - p.start));
        }
    }
    return true;
}

// Flattens nested "Sequence" entries depth first into one list, so steps run in file order.
// Missing members and wrong types throw from the JSON library's at and get.
void HFTokenizer::Impl::parse_steps(const nlohmann::json & value, const std::string & section,
                                    std::vector<Step> & list, int depth) {
    tokenizer_require(depth < 32, section + " nesting is too deep");
    // A null section adds no step, so that stage passes its input through.
    if (value.is_null()) {
        return;
    }
    const std::string type = value.at("type").get<std::string>();
    if (type == "Sequence") {
        for (const nlohmann::json & member : value.at(sequence_member(section))) {
            parse_steps(member, section, list, depth + 1);
        }
        return;
    }
    Step step;
    step.type             = type;
    const bool normalizer = section == "normalizer";
    const bool pre        = section == "pre_tokenizer";
    const bool decoder    = section == "decoder";
    // A type is accepted only in the sections whose run function below handles it; a known type in
    // the wrong section reaches the final else and is refused. NFC, Lowercase, ByteFallback and
    // Fuse carry no settings, so their branches are empty.
    if (type == "Replace" && (normalizer || decoder)) {
        step.pattern = std::make_shared<const Pattern>(value.at("pattern"));
        step.content = value.at("content").get<std::string>();
    } else if ((type == "NFC" || type == "Lowercase") && normalizer) {
    } else if (type == "Split" && pre) {
        step.pattern  = std::make_shared<const Pattern>(value.at("pattern"));
        step.behavior = value.at("behavior").get<std::string>();
        tokenizer_require(is_split_behavior(step.behavior), "unsupported Split behavior: " + step.behavior);
        step.invert = value.contains("invert") ? value.at("invert").get<bool>() : false;
    } else if (type == "ByteLevel" && (pre || decoder)) {
        step.add_prefix_space = value.contains("add_prefix_space") ? value.at("add_prefix_space").get<bool>() : true;
        // use_regex counts as true when absent. A null pattern later tells pre_tokenize to map the
        // piece without splitting it; the decoder form gets no pattern.
        if (pre && (!value.contains("use_regex") || value.at("use_regex").get<bool>())) {
            Pattern p;
            p.regex = std::make_shared<dv::Regex>();
            std::string message;
            const bool compiled = p.regex->compile(kByteLevelPattern, &message);
            tokenizer_require(compiled, "invalid regex: " + message);
            step.pattern = std::make_shared<const Pattern>(std::move(p));
        }
    } else if ((type == "ByteFallback" || type == "Fuse") && decoder) {
    } else {
        tokenizer_require(false, "unsupported " + section + ": " + type);
    }
    list.push_back(std::move(step));
}

// Runs the steps in order, with out holding the text so far and next the result being built. On
// failure out is left empty. parse_steps admits three normalizer types, so the last branch needs
// no test.
bool HFTokenizer::Impl::normalize(const std::string & text, std::string & out, std::string * error) const {
    out = text;
    std::string next;
    for (const Step & step : normalizers) {
        next.clear();
        if (step.type == "NFC") {
            utf8proc_uint8_t *     mapped = nullptr;
            // STABLE with COMPOSE is NFC: e followed by U+0301 becomes U+00E9. The length is
            // passed, so a zero byte does not end the text.
            const utf8proc_ssize_t n      = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(out.data()),
                                                         static_cast<utf8proc_ssize_t>(out.size()), &mapped,
                                                         static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
            if (n < 0) {
                out.clear();
                return report_error(error, std::string("NFC normalization failed: ") + utf8proc_errmsg(n));
            }
            next.assign(reinterpret_cast<const char *>(mapped), static_cast<size_t>(n));
            // utf8proc allocates the result with malloc, so it is released with free once copied.
            free(mapped);
        } else if (step.type == "Replace") {
            if (!step.pattern->replace(out, step.content, next, error)) {
                out.clear();
                return false;
            }
        } else {  // Lowercase
            next.reserve(out.size());
            size_t pos = 0;
            while (pos < out.size()) {
                int32_t cp = 0;
                if (!tokenizer_next(out, pos, cp, error)) {
                    out.clear();
                    return false;
                }
                // The full lowercase of U+0130 is two code points, which the one-to-one
                // utf8proc_tolower cannot return.
                if (cp == 0x130) {
                    next += "i\xCC\x87";  // i + combining dot above
                } else {
                    append_code_point(next, utf8proc_tolower(cp));
                }
            }
        }
        out.swap(next);
    }
    return true;
}

bool HFTokenizer::Impl::pre_tokenize(const std::string & text, std::vector<std::string> & pieces,
                                     std::string * error) const {
    // The text starts as one piece. With no steps it is returned as it is, even when empty; a step
    // drops empty pieces.
    pieces.assign(1, text);
    std::vector<std::string> next, parts;
    for (const Step & step : pre_tokenizers) {
        next.clear();
        for (const std::string & piece : pieces) {
            if (piece.empty()) {
                continue;
            }
            if (step.type == "Split") {
                if (!step.pattern->split(piece, step.behavior, step.invert, parts, error)) {
                    pieces.clear();
                    return false;
                }
                // The strings can be moved out because split clears parts before filling it again.
                for (std::string & p : parts) {
                    next.push_back(std::move(p));
                }
                continue;
            }
            // ByteLevel
            std::string spaced;
            // The space goes before each piece, not just before the text: after a Split into "a"
            // and "b" both get one. Empty pieces were skipped, so piece[0] exists.
            if (step.add_prefix_space && piece[0] != ' ') {
                spaced = " " + piece;
            } else {
                spaced = piece;
            }
            if (step.pattern) {
                // "Isolated" keeps gaps as well as matches, so no byte of the piece is lost.
                if (!step.pattern->split(spaced, "Isolated", false, parts, error)) {
                    pieces.clear();
                    return false;
                }
            } else {
                parts.assign(1, std::move(spaced));
            }
            for (const std::string & p : parts) {
                std::string mapped;
                mapped.reserve(p.size() * 2);
                // The unsigned type turns bytes 80 to FF into indices 128 to 255 instead of
                // negative ones.
                for (unsigned char b : p) {
                    mapped += byte_encoder[b];
                }
                next.push_back(std::move(mapped));
            }
        }
        pieces.swap(next);
    }
    return true;
}

// Rewrites tokens in place, step after step, and their number can change: ByteLevel and Fuse leave
// one string, ByteFallback merges runs. On failure tokens may hold a partly converted list.
bool HFTokenizer::Impl::apply_decoders(std::vector<std::string> & tokens, std::string * error) const {
    for (const Step & step : decoders) {
        if (step.type == "Replace") {
            std::string replaced;
            for (std::string & t : tokens) {
                if (!step.pattern->replace(t, step.content, replaced, error)) {
                    return false;
                }
                t.swap(replaced);
            }
        } else if (step.type == "ByteLevel") {
            // The bytes of the tokens are joined before the UTF-8 check, because a character can
            // be spread over tokens, such as E2 82 in one and AC in the next.
            std::string bytes, token_bytes;
            for (const std::string & t : tokens) {
                token_bytes.clear();
                bool   all_mapped = true;
                size_t pos        = 0;
                while (pos < t.size()) {
                    int32_t cp = 0;
                    if (!tokenizer_next(t, pos, cp, error)) {
                        return false;
                    }
                    const auto it = byte_decoder.find(cp);
                    // One character outside the byte table makes the whole token go in as its own
                    // text; the bytes gathered for it are dropped.
                    if (it == byte_decoder.end()) {
                        all_mapped = false;
                    } else {
                        token_bytes += static_cast<char>(it->second);
                    }
                }
                bytes += all_mapped ? token_bytes : t;
            }
            tokens.assign(1, tokenizer_lossy_utf8(bytes, false));
        } else if (step.type == "Fuse") {
            // An empty token list also becomes one empty string.
            std::string fused;
            for (const std::string & t : tokens) {
                fused += t;
            }
            tokens.assign(1, std::move(fused));
        } else {  // ByteFallback
            // Collects a run such as "<0xE2>", "<0x82>", "<0xAC>" into bytes and emits it as one
            // token, here the euro sign. If the run is not well-formed UTF-8, that token holds one
            // U+FFFD per byte.
            std::vector<std::string> out;
            out.reserve(tokens.size());
            std::string run;
            bool        in_run = false;
            for (std::string & t : tokens) {
                uint8_t byte = 0;
                if (is_byte_token(t, byte)) {
                    run += static_cast<char>(byte);
                    in_run = true;
                    continue;
                }
                // The run is emitted before the ordinary token that ends it, which keeps the
                // order.
                if (in_run) {
                    out.push_back(tokenizer_lossy_utf8(run, true));
                    run.clear();
                    in_run = false;
                }
                out.push_back(std::move(t));
            }
            // A run at the end of the list has no following token to trigger its output.
            if (in_run) {
                out.push_back(tokenizer_lossy_utf8(run, true));
            }
            tokens.swap(out);
        }
    }
    return true;
}
