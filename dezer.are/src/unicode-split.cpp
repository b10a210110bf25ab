// Pre-tokenizer splitting: cuts text into words by an ordered list of
// expressions, each expression cutting every piece left by the ones before.
//
// Known expressions go to the hand-written splitters; any other runs through
// the standard library's ECMAScript engine. That engine knows no Unicode
// categories, so when the list uses \p{..} classes the text is collapsed to
// one byte per code point (ASCII stays, every other code point becomes a
// marker byte of its category) and the classes are rewritten into bracket
// expressions over those markers. Positions in either engine text are
// code-point positions, so the engine's matches are piece lengths directly.
//
// The engine recurses once or more per character it matches, so a long piece
// can need far more stack than the caller's thread has. The engine therefore
// runs on a thread of its own whose stack is reserved (not committed) to a
// size derived from the longest piece and the expression; a piece too long
// for any reservation is the engine's own out-of-stack error.

#include "unicode.h"
#include "unicode-impl.h"

#include <sys/mman.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <exception>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace {

using flags_t = unicode_cpt_flags;

constexpr char k_marker_whitespace = 0x0B;
constexpr char k_marker_other = char(0xD0);

const std::unordered_map<std::string, uint16_t> & ucat_enum() {
    static const std::unordered_map<std::string, uint16_t> k_ucat_enum = {
        {"\\p{N}", flags_t::NUMBER},  {"\\p{L}", flags_t::LETTER},  {"\\p{P}", flags_t::PUNCTUATION},
        {"\\p{M}", flags_t::MARK},    {"\\p{S}", flags_t::SYMBOL},  {"\\p{Lu}", flags_t::LETTER},
        {"\\p{Ll}", flags_t::LETTER}, {"\\p{Lt}", flags_t::LETTER}, {"\\p{Lm}", flags_t::LETTER},
        {"\\p{Lo}", flags_t::LETTER},
    };
    return k_ucat_enum;
}

const std::unordered_map<uint16_t, char> & ucat_cpt() {
    static const std::unordered_map<uint16_t, char> k_ucat_cpt = {
        {flags_t::NUMBER, char(0xD1)}, {flags_t::LETTER, char(0xD2)}, {flags_t::PUNCTUATION, char(0xD3)},
        {flags_t::MARK, char(0xD4)},   {flags_t::SYMBOL, char(0xD5)},
    };
    return k_ucat_cpt;
}

// The ASCII members of each category as bracket-expression text.
const std::unordered_map<uint16_t, std::string> & ucat_map() {
    static const std::unordered_map<uint16_t, std::string> k_ucat_map = {
        {flags_t::NUMBER, "0-9"},
        {flags_t::LETTER, "A-Za-z"},
        {flags_t::PUNCTUATION, "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}"},
        {flags_t::MARK, ""},
        {flags_t::SYMBOL, "\\$\\+<->^`\\|\\~"},
    };
    return k_ucat_map;
}

bool uses_categories(const std::string & expr) {
    for (const auto & [key, flag] : ucat_enum()) {
        if (expr.find(key) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string collapse_text(const std::vector<uint32_t> & cpts) {
    std::string out;
    out.reserve(cpts.size());
    for (uint32_t cpt : cpts) {
        if (cpt <= 0x7F) {
            out.push_back(char(cpt));
            continue;
        }
        const flags_t f = unicode_cpt_flags_from_cpt(cpt);
        if (f.is_whitespace()) {
            out.push_back(k_marker_whitespace);
            continue;
        }
        const auto it = ucat_cpt().find(f.category_flag());
        out.push_back(it == ucat_cpt().end() ? k_marker_other : it->second);
    }
    return out;
}

// Rewrites every \p{..} category key into a bracket expression over its
// marker byte and ASCII members (only the members inside an enclosing
// bracket expression).
std::string collapse_expression(const std::string & expr) {
    std::string out;
    bool inside = false;
    for (size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        const bool escaped = i > 0 && expr[i - 1] == '\\';
        if (c == '[' && (i == 0 || !escaped)) {
            inside = true;
            out += c;
            continue;
        }
        if (inside && c == ']' && !escaped) {
            inside = false;
            out += c;
            continue;
        }
        if (c == '\\' && i + 3 < expr.size() && expr[i + 1] == 'p' && expr[i + 2] == '{') {
            const size_t j = expr.find('}', i + 3);
            if (j != std::string::npos && j <= i + 10) {
                const auto key = ucat_enum().find(expr.substr(i, j - i + 1));
                if (key != ucat_enum().end()) {
                    const char marker = ucat_cpt().at(key->second);
                    const std::string & ascii = ucat_map().at(key->second);
                    out += inside ? std::string(1, marker) + ascii : "[" + std::string(1, marker) + ascii + "]";
                    i = j;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

// Cuts every piece by the engine's successive matches; an unmatched gap is a
// piece of its own and an empty match is an empty piece.
template <typename CharT>
std::vector<size_t> engine_split(const std::basic_string<CharT> & text, const std::basic_regex<CharT> & re,
                                 const std::vector<size_t> & word_lengths) {
    using iterator = std::regex_iterator<typename std::basic_string<CharT>::const_iterator>;
    std::vector<size_t> out;
    out.reserve(word_lengths.size());
    size_t start = 0;
    for (size_t n : word_lengths) {
        const auto first = text.begin() + std::ptrdiff_t(start);
        size_t last = 0;
        for (iterator it(first, first + std::ptrdiff_t(n), re), end; it != end; ++it) {
            const size_t p = size_t(it->position());
            const size_t m = size_t(it->length());
            if (p > last) {
                out.push_back(p - last);
            }
            out.push_back(m);
            last = p + m;
        }
        if (last < n) {
            out.push_back(n - last);
        }
        start += n;
    }
    return out;
}

// A generous bound of the engine's stack: its compiler recurses per nesting
// level of the expression, its matcher once or more per state on the path per
// character of the longest piece. The bound is far above what ordinary text
// needs (the depth follows the longest match attempt, not the piece), but
// reserved address space costs nothing until the engine touches it, so only
// the touched depth is ever backed by memory. Beyond the cap the engine
// reports its own out-of-stack error.
constexpr size_t k_stack_base = size_t(1) << 20;
constexpr size_t k_stack_per_expr_unit = 512;
constexpr size_t k_stack_per_state = 128;
constexpr size_t k_stack_cap = size_t(256) << 30;

// The caller's own stack serves small jobs; larger ones get a thread.
constexpr size_t k_inline_stack = size_t(256) << 10;

// 0 when even the cap is too small.
size_t engine_stack_size(size_t expr_units, const std::vector<size_t> & word_lengths) {
    const size_t longest = word_lengths.empty() ? 0 : *std::max_element(word_lengths.begin(), word_lengths.end());
    const size_t per_unit = k_stack_per_state * (expr_units + 16);
    const size_t compile = k_stack_per_expr_unit * expr_units;
    if (expr_units > k_stack_cap / (2 * k_stack_per_expr_unit) ||
        longest > (k_stack_cap - k_stack_base - compile) / per_unit) {
        return 0;
    }
    return k_stack_base + compile + longest * per_unit;
}

template <typename CharT>
std::vector<size_t> compile_and_split(const std::basic_string<CharT> & text, const std::basic_string<CharT> & expr,
                                      const std::vector<size_t> & word_lengths) {
    const auto options = std::regex_constants::ECMAScript | std::regex_constants::nosubs |
                         std::regex_constants::optimize;
    return engine_split(text, std::basic_regex<CharT>(expr, options), word_lengths);
}

template <typename CharT>
struct engine_job {
    const std::basic_string<CharT> & text;
    const std::basic_string<CharT> & expr;
    const std::vector<size_t> & word_lengths;
    std::vector<size_t> result;
    std::exception_ptr error;

    static void * run(void * p) {
        auto * job = static_cast<engine_job *>(p);
        try {
            job->result = compile_and_split(job->text, job->expr, job->word_lengths);
        } catch (...) {
            job->error = std::current_exception();
        }
        return nullptr;
    }
};

// Compiles and runs the expression on a thread with a reserved stack of
// `stack_size` bytes above a guard page, or on the caller's stack when that
// is small.
template <typename CharT>
std::vector<size_t> engine_split_guarded(const std::basic_string<CharT> & text, const std::basic_string<CharT> & expr,
                                         const std::vector<size_t> & word_lengths) {
    const size_t stack_size = engine_stack_size(expr.size(), word_lengths);
    if (stack_size == 0) {
        throw std::regex_error(std::regex_constants::error_stack);
    }
    if (stack_size - k_stack_base <= k_inline_stack) {
        return compile_and_split(text, expr, word_lengths);
    }
    const size_t page = 4096;
    const size_t size = (stack_size + page - 1) / page * page + page;
    void * mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
    if (mem == MAP_FAILED) {
        throw std::regex_error(std::regex_constants::error_stack);
    }
    engine_job<CharT> job{text, expr, word_lengths, {}, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, static_cast<char *>(mem) + page, size - page);
    pthread_t thread;
    // The stack grows down onto the guard page: an overflow faults instead of
    // writing over other memory.
    int rc = mprotect(mem, page, PROT_NONE);
    if (rc == 0) {
        rc = pthread_create(&thread, &attr, engine_job<CharT>::run, &job);
    }
    pthread_attr_destroy(&attr);
    if (rc == 0) {
        pthread_join(thread, nullptr);
    }
    munmap(mem, size);
    if (rc != 0) {
        throw std::regex_error(std::regex_constants::error_stack);
    }
    if (job.error) {
        std::rethrow_exception(job.error);
    }
    return std::move(job.result);
}

// `collapsed` is built on the first expression that needs it.
std::vector<size_t> split_by_engine(const std::string & expr, const std::vector<uint32_t> & cpts,
                                    std::string & collapsed, const std::vector<size_t> & word_lengths) {
    const std::vector<uint32_t> expr_cpts = unicode_cpts_from_utf8(expr);
    if (uses_categories(expr)) {
        if (std::any_of(expr_cpts.begin(), expr_cpts.end(), [](uint32_t c) { return c >= 0x80; })) {
            throw std::runtime_error(
                "Regex includes both unicode categories and non-ASCII characters - not supported");
        }
        if (collapsed.size() != cpts.size()) {
            collapsed = collapse_text(cpts);
        }
        return engine_split_guarded(collapsed, collapse_expression(expr), word_lengths);
    }
    const std::wstring wexpr(expr_cpts.begin(), expr_cpts.end());
    std::wstring wtext;
    wtext.reserve(cpts.size());
    for (uint32_t cpt : cpts) {
        // The engine's \s knows only ASCII whitespace.
        const bool other_space = cpt >= 0x80 && unicode_cpt_flags_from_cpt(cpt).is_whitespace();
        wtext.push_back(other_space ? wchar_t(k_marker_whitespace) : wchar_t(cpt));
    }
    return engine_split_guarded(wtext, wexpr, word_lengths);
}

// Words shorter than this fit in a string's own buffer.
constexpr size_t k_short_word = 15;

bool is_continuation(char byte) { return (uint8_t(byte) & 0xC0) == 0x80; }

// The bytes of the `n` code points at `byte` of valid UTF-8.
size_t utf8_bytes_of(const std::string & text, size_t byte, size_t n) {
    size_t end = byte;
    for (size_t leads = 0; end < text.size() && (leads < n || is_continuation(text[end])); ++end) {
        leads += !is_continuation(text[end]);
    }
    return end - byte;
}

// The UTF-8 length of a code point by the count of its leading zero bits:
// a table load instead of three comparisons in the loops over every code
// point.
uint32_t utf8_length(uint32_t cpt) {
    static constexpr uint8_t k_length[33] = {
        4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  // 17 or more significant bits
        3, 3, 3, 3, 3,                                   // 12 to 16
        2, 2, 2, 2,                                      // 8 to 11
        1, 1, 1, 1, 1, 1, 1, 1,                          // 7 or fewer
    };
    return k_length[std::countl_zero(cpt | 1)];
}

static_assert(sizeof(wchar_t) == 4, "the wide engine text holds one code point per unit");

} // namespace

std::vector<std::string> unicode_regex_split(const std::string & text, const std::vector<std::string> & regex_exprs,
                                             bool byte_level) {
    if (text.empty()) {
        return {};
    }
    bool replaced = false;
    std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text, &replaced);
    // Only the engine reads the collapsed text, so expressions served by the
    // hand-written splitters never pay for it.
    std::string collapsed;

    std::vector<size_t> word_lengths = {cpts.size()};
    for (const std::string & expr : regex_exprs) {
        std::vector<size_t> cut = unicode_regex_split_custom(cpts, expr, word_lengths);
        if (cut.empty()) {
            try {
                cut = split_by_engine(expr, cpts, collapsed, word_lengths);
            } catch (const std::regex_error & e) {
                fprintf(stderr, "Failed to process regex: '%s'\n", expr.c_str());
                fprintf(stderr, "Regex error: %s\n", e.what());
                throw std::runtime_error("Failed to process regex");
            }
        }
        word_lengths = std::move(cut);
    }

    // Each word is its code points re-encoded; without replaced bytes that is
    // the text's own slice.
    std::vector<std::string> words;
    words.reserve(word_lengths.size());
    if (replaced) {
        size_t start = 0;
        for (size_t n : word_lengths) {
            std::string word;
            word.reserve(n);
            for (size_t i = start; i < start + n; ++i) {
                unicode_cpt_append_utf8(cpts[i], word);
            }
            words.push_back(std::move(word));
            start += n;
        }
    } else {
        // Each code point is replaced by its byte offset modulo 2^32, in one
        // pass without branches: a word's length is then the difference of
        // two entries, exact while a word has fewer than 2^30 code points
        // (four bytes each at most). Longer words count their lead bytes.
        uint32_t offset = 0;
        for (uint32_t & cpt : cpts) {
            const uint32_t length = utf8_length(cpt);
            cpt = offset;
            offset += length;
        }
        const auto offset_at = [&](size_t i) { return i < cpts.size() ? cpts[i] : offset; };
        size_t start = 0;
        size_t byte = 0;
        for (size_t n : word_lengths) {
            const size_t bytes = n < (size_t(1) << 30) ? uint32_t(offset_at(start + n) - offset_at(start))
                                                       : utf8_bytes_of(text, byte, n);
            if (bytes < k_short_word && byte + k_short_word <= text.size()) {
                // A copy of fixed length, then trimmed: the copy of a
                // varying length of a few bytes costs a mispredicted branch
                // per word.
                words.emplace_back(text.data() + byte, k_short_word).resize(bytes);
            } else {
                words.emplace_back(text.data() + byte, bytes);
            }
            byte += bytes;
            start += n;
        }
    }
    if (!byte_level) {
        return words;
    }
    // The words are already the re-encoded code points, so mapping their
    // bytes gives the byte-level form.
    static const std::vector<std::string> byte_text = [] {
        std::vector<std::string> map(256);
        for (int b = 0; b < 256; ++b) {
            map[size_t(b)] = unicode_byte_to_utf8(uint8_t(b));
        }
        return map;
    }();
    for (std::string & word : words) {
        std::string mapped;
        mapped.reserve(word.size() * 2);
        for (char byte : word) {
            mapped += byte_text[uint8_t(byte)];
        }
        word = std::move(mapped);
    }
    return words;
}
