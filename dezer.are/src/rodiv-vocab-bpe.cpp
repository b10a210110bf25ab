// Byte-pair tokenizing: the pre-tokenizer expressions of every pre-tokenizer
// type cut the text into words, each word starts as one symbol per UTF-8
// character, and the neighbour pair with the lowest merge rank (the leftmost
// on equal ranks) is merged until no pair is a merge. Surviving pieces that
// are no token fall back to byte tokens. A word is merged in the parts
// between the neighbours no merge can join, and each part's pieces are
// emitted at once, so the memory of a call follows its longest part, not
// its text.
//
// The expressions are kept byte for byte as model files expect them: nine of
// them are recognised by their exact text by the hand-written splitters, the
// rest run through the expression engine.
#include "rodiv-vocab-impl.h"

#include "rodiv-impl.h"
#include "unicode.h"

#include "dade.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace {

std::string cp(uint32_t c) { return unicode_cpt_to_utf8(c); }
std::string range(uint32_t a, uint32_t b) { return cp(a) + "-" + cp(b); }

// Class items: pairs are ranges, a zero second value a single character.
std::string items(std::initializer_list<std::pair<uint32_t, uint32_t>> list) {
    // Gives only the inside of a class; the brackets come from the caller and nothing is escaped.
    // { 0x41, 0x5A } followed by { 0xB5, 0 } becomes A-Z and then the one character U+00B5.
    std::string out;
    for (const auto & it : list) {
        out += it.second ? range(it.first, it.second) : cp(it.first);
    }
    return out;
}

// Wrapped in a non-capturing group so that rows can follow it with either a bar or a question mark
// and have that apply to the whole list.
const char * const k_contractions = R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD]))";

// The ASCII punctuation class of the Latin-first expressions.
const std::string k_punct_class = std::string("[!") + "\"" + R"(#$%&'()*+,\-./:;<=>?@\[\\\]^_)" + "`" + "{|}~]";

std::vector<std::string> build_patterns() {
    const std::string c = k_contractions;
    // Slot 0 stays empty, so the row numbers in pattern_table() index this vector directly.
    std::vector<std::string> r(50);
    // Digits are taken in groups of up to three from the left: 12345 gives 123 and 45. Row 14 is
    // the same but for taking each digit alone.
    r[1]  = c + R"(|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    r[2]  = "[\r\n]";
    r[3]  = "\\s?[" +
           items({ { 0x41, 0x5A }, { 0x61, 0x7A }, { 0xB5, 0 }, { 0xC0, 0xD6 }, { 0xD8, 0xF6 }, { 0xF8, 0x1BA },
                   { 0x1BC, 0x1BF }, { 0x1C4, 0x293 }, { 0x295, 0x2AF }, { 0x370, 0x373 }, { 0x376, 0 },
                   { 0x377, 0 }, { 0x37B, 0x37D }, { 0x37F, 0 }, { 0x386, 0 }, { 0x388, 0x38A }, { 0x38C, 0 },
                   { 0x38E, 0x3A1 }, { 0x3A3, 0x3F5 }, { 0x3F7, 0x481 }, { 0x48A, 0x52F }, { 0x531, 0x556 },
                   { 0x10A0, 0x10C5 }, { 0x13A0, 0x13F5 }, { 0x13F8, 0x13FD }, { 0x1C90, 0x1CBA },
                   { 0x1CBD, 0x1CBF }, { 0x1D00, 0x1D2B }, { 0x1D6B, 0x1D77 }, { 0x1D79, 0x1D9A },
                   { 0x1E00, 0x1F15 }, { 0x1F18, 0x1F1D }, { 0x1F20, 0x1F45 }, { 0x1F48, 0x1F4D },
                   { 0x1F50, 0x1F57 }, { 0x1F59, 0 }, { 0x1F5B, 0 }, { 0x1F5D, 0 }, { 0x1F5F, 0x1F7D },
                   { 0x1F80, 0x1FB4 }, { 0x1FB6, 0x1FBC }, { 0x1FBE, 0 }, { 0x1FC2, 0x1FC4 }, { 0x1FC6, 0x1FCC },
                   { 0x1FD0, 0x1FD3 }, { 0x1FD6, 0x1FDB }, { 0x1FE0, 0x1FEC }, { 0x1FF2, 0x1FF4 },
                   { 0x1FF6, 0x1FFC }, { 0x2102, 0 }, { 0x2107, 0 }, { 0x210A, 0x2113 }, { 0x2115, 0 },
                   { 0x2119, 0x211D }, { 0x2124, 0 }, { 0x2126, 0 }, { 0x2128, 0 }, { 0x212A, 0x212D },
                   { 0x212F, 0x2134 }, { 0x2139, 0 }, { 0x213C, 0x213F }, { 0x2145, 0x2149 }, { 0x214E, 0 },
                   { 0x2183, 0 }, { 0x2184, 0 }, { 0x2C00, 0x2C7B }, { 0x2C7E, 0x2CE4 }, { 0x2CEB, 0x2CEE },
                   { 0x2CF2, 0 }, { 0x2CF3, 0 }, { 0xA640, 0xA66D }, { 0xA680, 0xA69B }, { 0xA722, 0xA76F },
                   { 0xA771, 0xA787 }, { 0xA78B, 0xA78E }, { 0xAB70, 0xABBF }, { 0xFB00, 0xFB06 },
                   { 0xFB13, 0xFB17 }, { 0xFF21, 0xFF3A }, { 0xFF41, 0xFF5A }, { 0x10400, 0x1044F },
                   { 0x104B0, 0x104D3 }, { 0x104D8, 0x104FB }, { 0x10C80, 0x10CB2 }, { 0x10CC0, 0x10CF2 },
                   { 0x118A0, 0x118DF }, { 0x1E900, 0x1E943 } }) +
           "]+";
    r[4]  = "\\s?[!-/:-~" + items({ { 0xFF01, 0xFF0F }, { 0xFF1A, 0xFF5E }, { 0x2018, 0x201F }, { 0x3000, 0x3002 } }) +
           "]+";
    r[5]  = R"(\s+$)";
    r[6]  = "[" + items({ { 0x4E00, 0x9FA5 }, { 0x0800, 0x4E00 }, { 0xAC00, 0xD7FF } }) + "]+";
    r[7]  = R"(\p{N}+)";
    r[8]  = R"(\s?\p{L}+)";
    r[9]  = R"(\s?\p{P}+)";
    r[10] = R"(\p{N})";
    r[11] = R"([\p{P}\$\+<=>\^~\|`]+)";
    // The last alternative stops a run of spaces one short of a following word, so that the word
    // can take the final space. With three spaces between a and b, the matches are a, two spaces,
    // and b with one space before it.
    r[12] = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))";
    r[13] = R"([0-9][0-9][0-9])";
    // Inside the brackets the parentheses and the bar are ordinary characters, so they are
    // excluded from the match along with the listed punctuation.
    r[14] = c + R"(|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    r[15] = " ?[^(\\s|.,!?" +
            items({ { 0x2026, 0 }, { 0x3002, 0 }, { 0xFF0C, 0 }, { 0x3001, 0 }, { 0x0964, 0 }, { 0x06D4, 0 },
                    { 0x060C, 0 } }) +
            ")]+";
    // Differs from row 11 only in lacking the backquote. Both are in use, row 11 by type 4 and
    // this one by the default set.
    r[16] = R"([\p{P}\$\+<=>\^~\|]+)";
    // The lookaheads demand a letter or mark; the class behind them then rules out ASCII lower
    // case in the first part and ASCII upper case in the second. So helloWorld splits into hello
    // and World, while letters outside ASCII fit either part.
    r[17] = R"([^\r\n\p{L}\p{N}]?((?=[\p{L}\p{M}])([^a-z]))*((?=[\p{L}\p{M}])([^A-Z]))+|[^\r\n\p{L}\p{N}]?((?=[\p{L}\p{M}])([^a-z]))+((?=[\p{L}\p{M}])([^A-Z]))*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    r[18] = R"(<sentinel:[0-9]+>)";
    r[19] = R"((IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z)";
    // Four spaces stand before two so that the longer form wins: a run of six is matched as four
    // and then two.
    r[20] = R"(([\t\n]|    |  ))";
    r[21] = R"([\p{P}!-/:-@\[-`{-~])";
    r[22] = R"(\p{N}{1,3})";
    const std::string cjk_kana = "[" + items({ { 0x4E00, 0x9FA5 }, { 0x3040, 0x309F }, { 0x30A0, 0x30FF } }) + "]+";
    r[23] = cjk_kana;
    // Holds real carriage return and line feed characters where row 32 spells them as escapes. The
    // two match alike, but their texts differ and are not interchangeable for a comparison by
    // exact text.
    r[24] = k_punct_class + "[A-Za-z]+|[^\r\n" + R"(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)" + "\r\n" +
            R"(]*|\s*[)" + "\r\n" + R"(]+|\s+(?!\S)|\s+)";
    r[25] = R"([^\r\n\p{L}\p{N}]?((?=[\p{L}\p{M}])([^a-z]))*((?=[\p{L}\p{M}])([^A-Z]))+)" + c +
            R"(?|[^\r\n\p{L}\p{N}]?((?=[\p{L}\p{M}])([^a-z]))+((?=[\p{L}\p{M}])([^A-Z]))*)" + c +
            R"(?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    // Matches a position, not characters: the places with a multiple of three digits up to the end
    // of the number. In 1234567 these are before 234 and before 567.
    r[26] = R"((?=(\d{3})+(?!\d)))";
    r[27] = R"('(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)";
    r[28] = c + R"(|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1}| ?[^\s\p{L}\p{N}\r\n]+|\s*[\r\n]+|\s+(?!\S)|\s+)";
    r[29] = R"(\p{Han}+)";
    r[30] = R"(\p{AFMoE_digits})";
    r[31] = "[" +
            items({ { 0x4E00, 0x9FFF }, { 0x3400, 0x4DBF }, { 0x8C48, 0xFAFF }, { 0x3040, 0x309F }, { 0x30A0, 0x30FF },
                    { 0xFF65, 0xFF9F }, { 0x2F00, 0x2FDF }, { 0x0E40, 0x0E7F }, { 0x0E80, 0x0EFF },
                    { 0x1780, 0x17FF }, { 0x1000, 0x109F }, { 0xAA60, 0xAA7F }, { 0xA9E0, 0xA9FF },
                    { 0xAC00, 0xD7AF }, { 0x1100, 0x11FF } }) +
            "]+";
    r[32] = k_punct_class + R"([A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    r[33] = "[" + items({ { 0xAC00, 0xD7A3 }, { 0x3131, 0x318E } }) + "]+|[" +
            items({ { 0xFF01, 0 }, { 0x2026, 0 }, { 0x201C, 0 }, { 0x201D, 0 }, { 0x2018, 0 }, { 0x2019, 0 },
                    { 0x2014, 0 }, { 0xFF1A, 0 }, { 0xFF1B, 0 }, { 0xFF0C, 0 }, { 0x3001, 0x303F },
                    { 0xFE30, 0xFE4F } }) +
            "]+|[" + items({ { 0x3105, 0x312F } }) + "]+|" + cjk_kana;
    const std::string upper = R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+)" + c +
                              R"(?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*)" + c + "?";
    r[34] = upper + R"(|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    // A single space between letters belongs to the match, so several words separated that way,
    // such as new york city, come out as one piece.
    r[35] = c + R"(|[^\r\n\p{L}\p{N}]?(?:\p{L}\p{M}*(?: \p{L}\p{M}*)*)+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]?|\s*[\r\n]|\s+(?!\S)|\s+)";
    r[36] = c + R"(|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    // Groups digits from the right: a group is accepted only when a multiple of three digits
    // follows it, so 1234567 gives 1, 234 and 567.
    r[37] = R"(\d{1,3}(?=(?:\d{3})*\b))";
    r[38] = upper + R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    // Runs of white space are cut into lengths that are powers of two. Seven spaces before a
    // letter give four, then two, and the last one goes with the word.
    r[39] = c + R"(|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s{512}(?!\S)|\s{256}(?!\S)|\s{128}(?!\S)|\s{64}(?!\S)|\s{32}(?!\S)|\s{16}(?!\S)|\s{8}(?!\S)|\s{4}(?!\S)|\s{1,2}(?!\S)|\s{1})";
    // Each word is either free of newlines or made of nothing else, which is the distinction
    // only_newlines() tests.
    r[40] = R"([^\n]+|[\n]+)";
    r[41] = c + R"(|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}+| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    r[42] = R"(\S+)";
    r[43] = k_punct_class + "[A-Za-z]+|[^\r\n" + R"(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+|[)" + "\r\n" +
            R"(]|\s+(?!\S)|\s+)";
    // The two code points named here are the zero-width non-joiner and joiner; together with the
    // marks they keep a word whole in scripts that use them inside words.
    r[44] = R"([^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    r[45] = c + R"(|[^\r\n\p{L}\p{N}]?(?:\p{L}|\p{M}|\u200C|\u200D)+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    // The three classes cover every character between them: white space, word characters with the
    // underscore, and the rest.
    r[46] = upper + R"(| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    r[47] = R"(\s+|[\p{L}\p{N}_]+|[^\p{L}\p{N}_\s]+)";
    r[48] = R"([^\r\n\p{L}\p{N}]?((?=[\p{L}\p{M}])([^a-z]))*((?=[\p{L}\p{M}])([^A-Z]))+|[^\r\n\p{L}\p{N}]?((?=[\p{L}\p{M}])([^a-z]))+((?=[\p{L}\p{M}])([^A-Z]))*|\p{N}{1,3}(?=(?:\p{N}{3})*(?!\p{N}))|\p{N}{1,2}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    r[49] = R"(\p{N}{1,3}| ?[^\s\p{L}\p{N}]{2,}[\r\n/]*| +(?!\S))";
    return r;
}

const std::vector<std::string> & all_patterns() {
    // Built on the first call and kept until the program ends, so references to its strings stay
    // valid. The language makes this initialisation safe across threads.
    static const std::vector<std::string> p = build_patterns();
    return p;
}

// Rows of each pre-tokenizer type; types without a row take the default.
struct pattern_row {
    std::vector<int> types;
    // Expressions in the order they are handed to unicode_regex_split. Each number must lie from 1
    // to 49, because patterns_for() uses it as an index without a check.
    std::vector<int> rows;
    // Passed to the splitter, and also decides how emit() spells a single byte when it falls back.
    bool             byte_encode;
};

const std::vector<pattern_row> & pattern_table() {
    static const std::vector<pattern_row> t = {
        { { 1, 13, 14, 17 }, { 1 }, true },
        { { 2 }, { 2, 3, 4, 5, 6, 7 }, true },
        { { 3 }, { 2, 8, 9, 6, 10 }, true },
        { { 4 }, { 11, 12, 13 }, true },
        { { 5, 7, 12, 19, 31, 40 }, { 12 }, true },
        { { 6, 8, 9, 21, 22, 25, 27, 55 }, { 10, 12 }, true },
        { { 10, 11, 36, 43, 39 }, { 14 }, true },
        { { 15, 23, 24 }, { 15 }, true },
        { { 18 }, { 15, 10 }, true },
        { { 20, 64 }, { 17 }, true },
        { { 26 }, { 18, 19, 20, 10, 21, 12 }, true },
        { { 28, 38, 48, 57 }, { 22, 23, 24 }, true },
        { { 29, 41, 54 }, { 25 }, true },
        { { 30 }, { 7, 26 }, true },
        { { 32 }, { 27 }, true },
        { { 35 }, { 28 }, true },
        { { 37 }, { 29 }, true },
        { { 42 }, { 30, 31, 32 }, true },
        { { 44 }, { 33, 34 }, true },
        { { 45 }, { 35 }, true },
        { { 46 }, { 36 }, true },
        { { 47 }, { 37, 38 }, true },
        { { 49 }, { 39 }, true },
        { { 50, 51, 63, 60 }, { 40 }, false },
        { { 52 }, { 22, 41 }, true },
        { { 53 }, { 42 }, false },
        { { 56 }, { 40, 14 }, true },
        { { 58 }, { 22, 23, 43, 10 }, true },
        { { 59 }, { 44 }, true },
        { { 61 }, { 45 }, true },
        { { 62 }, { 22, 23, 46 }, true },
        { { 65 }, { 10, 47 }, false },
        { { 66 }, { 48 }, true },
        { { 67 }, { 49 }, true },
    };
    return t;
}

// The UTF-8 bytes of U+200C, the zero-width non-joiner.
const char * const k_zwnj = "\xE2\x80\x8C";

bool only_newlines(const std::string & s) {
    // An empty string passes as well, so callers that care test for it separately.
    for (char ch : s) {
        if (ch != '\n') {
            return false;
        }
    }
    return true;
}

// Metaspace words: every piece begins with the escaped space.
void split_metaspace(std::vector<std::string> & words) {
    const std::string sp = k_escaped_space;
    std::vector<std::string> out;
    out.reserve(words.size());
    for (std::string & w : words) {
        // Newline words stay without a marker so that tokenize() can look them up whole.
        if (w.empty() || only_newlines(w)) {
            out.push_back(std::move(w));
            continue;
        }
        // With S for the escaped space, abSSc first becomes SabSSc and is then cut into Sab, S and
        // Sc.
        if (w.compare(0, sp.size(), sp) != 0) {
            w = sp + w;
        }
        size_t start = 0;
        while (true) {
            // The search starts behind the marker that opens the current piece; otherwise it would
            // find that same marker and make no progress.
            const size_t next = w.find(sp, start + sp.size());
            if (next == std::string::npos) {
                out.push_back(w.substr(start));
                break;
            }
            out.push_back(w.substr(start, next - start));
            start = next;
        }
    }
    words = std::move(out);
}

// Lower-cases and folds every white-space run into one space.
std::string normalize_soprano(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    bool prev_space = false;
    for (uint32_t c : unicode_cpts_from_utf8(text)) {
        if (unicode_cpt_flags_from_cpt(c).is_whitespace()) {
            // Only the first white-space character of a run writes a space, so a letter, a space,
            // a tab and another letter end up with one space between them. Runs at either end
            // shrink to one space too; they are not removed.
            if (!prev_space) {
                out += ' ';
            }
            prev_space = true;
            continue;
        }
        prev_space = false;
        if (c == 0x130) {
            out += "i\xCC\x87";
        } else {
            out += unicode_cpt_to_utf8(unicode_tolower(c));
        }
    }
    return out;
}

} // namespace

// A row outside 1 to 49 gives the shared empty string. It is static, so the returned reference is
// valid in that case too.
const std::string & llm_bpe_pattern(int row) {
    static const std::string none;
    return row >= 1 && row <= 49 ? all_patterns()[row] : none;
}

std::vector<std::string> llm_tokenizer_bpe::patterns_for(int pre_type, bool & byte_encode) {
    for (const pattern_row & row : pattern_table()) {
        for (int t : row.types) {
            if (t == pre_type) {
                // The first table row that lists the type decides, so a type entered twice would
                // never reach its second row.
                byte_encode = row.byte_encode;
                std::vector<std::string> out;
                for (int r : row.rows) {
                    out.push_back(all_patterns()[r]);
                }
                return out;
            }
        }
    }
    // Types in no table row get these four expressions, in this order.
    byte_encode = true;
    return { all_patterns()[16], all_patterns()[12], all_patterns()[7], all_patterns()[13] };
}

llm_tokenizer_bpe::llm_tokenizer_bpe(const rodiv_vocab & vocab) {
    DADE_ASSERT(vocab.get_type() == RODIV_VOCAB_TYPE_BPE);
    // Chosen once from the vocabulary's pre-tokenizer type; sessions read the expressions and
    // byte_encode from here for each text.
    patterns = patterns_for(vocab.get_pre_type(), byte_encode);
}

bool llm_tokenizer_bpe_session::append_bos(std::vector<rodiv_token> & output) const {
    // False means that the vocabulary does not ask for the token, not that something failed; the
    // output is then unchanged.
    if (!vocab.get_add_bos()) {
        return false;
    }
    rodiv_push_required(output, vocab.token_bos(), "BOS");
    return true;
}

bool llm_tokenizer_bpe_session::append_eos(std::vector<rodiv_token> & output) const {
    if (!vocab.get_add_eos()) {
        return false;
    }
    rodiv_push_required(output, vocab.token_eos(), "EOS");
    return true;
}

void llm_tokenizer_bpe_session::tokenize(const std::string & text, std::vector<rodiv_token> & output) {
    const int pre = vocab.get_pre_type();

    if (pre == k_pre_soprano) {
        words = unicode_regex_split(normalize_soprano(text), tokenizer.patterns, tokenizer.byte_encode);
    } else if (pre == k_pre_nemotron) {
        // Works on a copy because the caller's text is const. Only a non-joiner directly behind an
        // opening bracket or angle bracket is dropped.
        std::string copy = text;
        replace_all(copy, std::string("[") + k_zwnj, "[");
        replace_all(copy, std::string("<") + k_zwnj, "<");
        words = unicode_regex_split(copy, tokenizer.patterns, tokenizer.byte_encode);
    } else {
        words = unicode_regex_split(text, tokenizer.patterns, tokenizer.byte_encode);
    }
    if (pre == k_pre_mmbert) {
        split_metaspace(words);
    }

    for (const std::string & w : words) {
        const bool whole = vocab.get_ignore_merges() ||
                           ((pre == k_pre_gemma4 || pre == k_pre_mmbert) && only_newlines(w));
        // A whole word that is no token is not given up: it goes on to the merging below like any
        // other.
        if (whole && vocab.text_to_token(w) != RODIV_TOKEN_NULL) {
            emit(w, output);
            continue;
        }
        // merge_part() reads the first byte of its range, so an empty word must not reach it.
        if (w.empty()) {
            continue;
        }
        // A merge joins the last character of its left symbol to the first
        // of its right one, so a cut between two characters that no merge
        // joins that way is never crossed: the parts merge on their own into
        // the pieces the whole word gives, in the same order.
        const std::string_view word(w);
        const char *           p      = word.data();
        size_t                 part   = 0;
        size_t                 prev   = 0;
        // The length comes from the first byte, and a character cut off at the end of the text can
        // claim more than is there: a lead byte for three with one byte left counts as one.
        size_t                 prev_n = std::min(unicode_len_utf8(p[0]), word.size());
        for (size_t at = prev_n; at < word.size();) {
            const size_t n = std::min(unicode_len_utf8(p[at]), word.size() - at);
            // If only b and c in abcd cannot be joined, the word is merged as ab and cd.
            if (!joins.holds(spm_junction(p + prev, prev_n, p + at, n))) {
                merge_part(word, part, at, output);
                part = at;
            }
            prev   = at;
            prev_n = n;
            at += n;
        }
        // The last part, or the whole word when no cut was found; it holds at least one character.
        merge_part(word, part, word.size(), output);
    }
}

// Turns the range into a linked list of characters and merges neighbours through a heap, best pair
// first, until no pair has a rank. The symbols, ranks and heap are session members reused from
// part to part, so one session cannot run two calls at the same time.
void llm_tokenizer_bpe_session::merge_part(std::string_view word, size_t begin, size_t end,
                                           std::vector<rodiv_token> & output) {
    if (std::min(unicode_len_utf8(word[begin]), end - begin) == end - begin) {
        emit(word.substr(begin, end - begin), output);  // one character: nothing to merge
        return;
    }
    // The symbols hold 32-bit offsets and indices.
    if (end > UINT32_MAX) {
        throw std::length_error("a word of " + std::to_string(word.size()) + " bytes is too long to tokenize");
    }
    // A first pass only counts, so that the storage below can be reserved at its exact size. It
    // must step just as the filling loop does.
    size_t count = 0;
    for (size_t offset = begin; offset < end; ++count) {
        offset += std::min(unicode_len_utf8(word[offset]), end - offset);
    }
    if (count > size_t(INT32_MAX)) {
        throw std::length_error("a word of " + std::to_string(count) + " characters is too long to tokenize");
    }
    symbols.clear();
    if (count > symbols.capacity()) {
        // Room for exactly this part, the old room freed first.
        std::vector<symbol>().swap(symbols);
        symbols.reserve(count);
    }
    for (size_t offset = begin; offset < end;) {
        const size_t  n     = std::min(unicode_len_utf8(word[offset]), end - offset);
        const int32_t index = int32_t(symbols.size());
        // Neighbours are linked by index, with -1 at both ends of the part.
        symbols.push_back({ uint32_t(offset), uint32_t(n), index - 1, offset + n == end ? -1 : index + 1 });
        offset += n;
    }

    // ranks[i] belongs to the pair of symbol i and its next neighbour, and the heap names a pair
    // by that left index.
    ranks.resize(count);
    heap.reset(count);
    const auto before = [this](int32_t a, int32_t b) {
        const int32_t ra = ranks[size_t(a)], rb = ranks[size_t(b)];
        // A merged symbol keeps the index of its left half, so index order stays text order and
        // equal ranks go to the leftmost pair.
        return ra < rb || (ra == rb && a < b);
    };
    // Works out the pair that starts at i anew, and enters, moves or removes it in the heap.
    const auto offer = [&](int32_t i) {
        const symbol & l = symbols[size_t(i)];
        int32_t        r = -1;
        if (l.next >= 0) {
            const symbol & n = symbols[size_t(l.next)];
            r = vocab.find_bpe_rank(word.substr(l.start, l.n), word.substr(n.start, n.n));
        }
        // Stored before heap.set, since the comparison reads ranks.
        ranks[size_t(i)] = r;
        heap.set(i, r >= 0, before);
    };
    for (int32_t i = 0; i + 1 < int32_t(count); ++i) {
        offer(i);
    }
    while (!heap.empty()) {
        const int32_t left  = heap.top();
        symbol &      l     = symbols[size_t(left)];
        // Valid for any entry in the heap, as offer() admits a symbol only when it has a next
        // neighbour.
        const int32_t right = l.next;
        symbol &      r     = symbols[size_t(right)];
        // The two symbols lie side by side in the word, so adding the lengths is enough and no
        // text is copied.
        l.n += r.n;
        l.next = r.next;
        if (r.next >= 0) {
            symbols[size_t(r.next)].prev = left;
        }
        // The right symbol has left the list, so the pair that began with it must not come up
        // again.
        heap.set(right, false, before);
        // Both pairs that touch the merged symbol have new text. In abab, with a+b ranked 0 and
        // ab+ab ranked 1, the left ab forms first, then the right one; offering the previous
        // symbol again then finds ab+ab.
        offer(left);
        if (l.prev >= 0) {
            offer(l.prev);
        }
    }

    // Symbol 0 has no left neighbour to be merged into, so it always heads the list.
    for (int32_t i = 0; i != -1; i = symbols[size_t(i)].next) {
        emit(word.substr(symbols[size_t(i)].start, symbols[size_t(i)].n), output);
    }
}

void llm_tokenizer_bpe_session::emit(std::string_view piece, std::vector<rodiv_token> & output) const {
    const rodiv_token id = vocab.text_to_token(piece);
    if (id != RODIV_TOKEN_NULL) {
        output.push_back(id);
        return;
    }
    if (vocab.get_pre_type() == k_pre_soprano) {
        // An id of -1 handed on would index no embedding row.
        if (vocab.token_unk() == RODIV_TOKEN_NULL) {
            throw std::runtime_error("the vocabulary has no unknown token for a piece it cannot tokenize");
        }
        output.push_back(vocab.token_unk());
        return;
    }
    // Runs over the bytes of the piece, not its characters, so one character can give several
    // tokens.
    for (char ch : piece) {
        std::string byte_text;
        if (tokenizer.byte_encode) {
            byte_text = std::string(1, ch);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            // Gives two upper-case digits, so a newline is looked up as <0x0A>. The cast matters
            // where char is signed: a byte from 0x80 up would otherwise give a negative index.
            byte_text = std::string("<0x") + hex[uint8_t(ch) >> 4] + hex[uint8_t(ch) & 15] + ">";
        }
        const rodiv_token bid = vocab.text_to_token(byte_text);
        // A byte that has no token of its own adds nothing to the output.
        if (bid != RODIV_TOKEN_NULL) {
            output.push_back(bid);
        }
    }
}
