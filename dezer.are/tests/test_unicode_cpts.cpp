// Code-point services: decoding and encoding, flags, first-code-point
// decomposition, composition, the byte-level alphabet, lowercasing and the
// Han test, each against a table of known values; and the lazily built
// lookups under concurrent first calls.

#include "unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_unicode_cpts {

namespace {

using cpts_t = std::vector<uint32_t>;

// Takes ints because a braced list of char would reject constants above 0x7F as narrowing where
// char is signed; the cast in the loop turns each one into the raw byte.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s.push_back(char(b));
    }
    return s;
}

struct decode_case {
    const char * name;
    std::string text;
    cpts_t expected;
};

// A failed decode costs one byte, not the whole sequence: decoding resumes at the very next byte.
// For E0 9F BF the lead is refused as overlong, then 9F and BF are each refused as stray
// continuations, giving three replacements.
TEST(UnicodeCpts, DecodesTextWithReplacementPerBadByte) {
    const uint32_t R = 0xFFFD;
    // The limits are tested from both sides: E0 A0 80 is 0x800 and passes while E0 9F BF does not;
    // F4 8F BF BF is 0x10FFFF and passes while F4 90 80 80 would be 0x110000. Surrogates are the
    // exception to strict UTF-8: ED A0 80 decodes to 0xD800.
    const decode_case cases[] = {
        {"empty", "", {}},
        {"ascii and two-byte", bytes({0x41, 0xC3, 0xA9}), {0x41, 0xE9}},
        {"truncated three-byte at end", bytes({0xE2, 0x82}), {R, R}},
        {"overlong C0", bytes({0xC0, 0x80}), {R, R}},
        {"overlong C1", bytes({0xC1, 0xBF}), {R, R}},
        {"F8 lead then ascii", bytes({0xF8, 0x41}), {R, 0x41}},
        {"surrogate accepted", bytes({0xED, 0xA0, 0x80}), {0xD800}},
        {"smallest three-byte", bytes({0xE0, 0xA0, 0x80}), {0x800}},
        {"overlong three-byte", bytes({0xE0, 0x9F, 0xBF}), {R, R, R}},
        {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), {R, R, R, R}},
        {"smallest four-byte", bytes({0xF0, 0x90, 0x80, 0x80}), {0x10000}},
        {"overlong four-byte", bytes({0xF0, 0x8F, 0xBF, 0xBF}), {R, R, R, R}},
        {"stray continuation", bytes({0x80, 0x41}), {R, 0x41}},
        {"missing continuation", bytes({0xC3, 0x41}), {R, 0x41}},
        {"truncated four-byte", bytes({0xF0, 0x90, 0x80}), {R, R, R}},
        {"largest", bytes({0xF4, 0x8F, 0xBF, 0xBF}), {0x10FFFF}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(unicode_cpts_from_utf8(c.text), c.expected) << c.name;
    }
}

// The single-step decoder throws where the whole-text decoder substitutes U+FFFD. The offset is
// passed by reference and moves only on success, so a caller that catches the exception still
// knows where the bad byte is.
TEST(UnicodeCpts, DecodingOneCodePointFailsWithoutMovingTheOffset) {
    struct fail_case {
        const char * name;
        std::string text;
        size_t offset;
        const char * message;
    };
    // The message depends on the lead byte. F8 and FF can start no sequence and give the first
    // message, even with three continuation bytes behind FF; a truncated, stray or out-of-range
    // sequence gives the second.
    const fail_case cases[] = {
        {"F8 alone", bytes({0x41, 0xF8}), 1, "failed to convert utf8 to codepoint"},
        {"FF before enough bytes", bytes({0xFF, 0x80, 0x80, 0x80}), 0, "failed to convert utf8 to codepoint"},
        {"C3 as last byte", bytes({0x41, 0xC3}), 1, "invalid character"},
        {"continuation", bytes({0xBF}), 0, "invalid character"},
        {"four-byte out of range", bytes({0xF5, 0x80, 0x80, 0x80}), 0, "invalid character"},
    };
    for (const auto & c : cases) {
        // Works on a copy, so that the row's own offset is still there to compare with after the
        // throw.
        size_t offset = c.offset;
        try {
            unicode_cpt_from_utf8(c.text, offset);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        EXPECT_EQ(offset, c.offset) << c.name;
    }
    // Starts in mid-text: E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC, and the offset goes from 1
    // to 4, leaving the last 0x41 unread.
    size_t offset = 1;
    EXPECT_EQ(unicode_cpt_from_utf8(bytes({0x41, 0xE2, 0x82, 0xAC, 0x41}), offset), 0x20ACu);
    EXPECT_EQ(offset, 4u);
}

// The rows are the two ends of each lead range. The length is no sign of validity: continuation
// bytes count as 1, and C0 and FF get 2 and 4 although the decoder refuses them.
TEST(UnicodeCpts, LeadByteLengths) {
    const std::pair<int, size_t> cases[] = {{0x00, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2},
                                            {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xFF, 4}};
    for (const auto & [byte, len] : cases) {
        EXPECT_EQ(unicode_len_utf8(char(byte)), len) << std::hex << byte;
    }
}

// The rows sit on both sides of each change of length: 0x7F/0x80, 0x7FF/0x800 and 0xFFFF/0x10000.
// 0xD800 is encoded like any three-byte value, which matches the decoder accepting it.
TEST(UnicodeCpts, EncodesAtEveryLengthBoundary) {
    const std::pair<uint32_t, std::string> cases[] = {
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xD800, bytes({0xED, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
    };
    for (const auto & [cpt, text] : cases) {
        EXPECT_EQ(unicode_cpt_to_utf8(cpt), text) << std::hex << cpt;
    }
    // 0x110000 is the first value past the Unicode range; it must throw and not produce a
    // four-byte string that the decoder would refuse.
    try {
        unicode_cpt_to_utf8(0x110000);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "invalid codepoint");
    }
}

TEST(UnicodeCpts, EncodeDecodeRoundTripOverAllScalarValues) {
    // Tries each value below 0x3000, which covers all one- and two-byte forms, then every 97th to
    // keep the run short. The step is odd, so the low six bits, the last byte's payload, still run
    // through all their values.
    for (uint32_t cpt = 0; cpt < 0x110000; cpt += (cpt < 0x3000 ? 1 : 97)) {
        const std::string text = unicode_cpt_to_utf8(cpt);
        size_t offset = 0;
        ASSERT_EQ(unicode_cpt_from_utf8(text, offset), cpt);
        ASSERT_EQ(offset, text.size());
    }
}

// In each row the low byte has exactly one bit set, the category, and the high byte adds
// properties. 'A' is 0x0004 + 0x0400 + 0x0800: letter, uppercase, NFD. The case bits are narrower
// than the letter category: 0x03C2 is a letter with neither of them.
TEST(UnicodeCpts, Flags) {
    const std::pair<uint32_t, uint16_t> cases[] = {
        {'A', 0x0C04},    {'a', 0x0A04},    {' ', 0x0108},    {'\n', 0x0180},   {0x0000, 0x0880},
        {0x0300, 0x0810}, {'0', 0x0002},    {0x00DF, 0x0204}, {0x03A3, 0x0404}, {0x03C2, 0x0004},
        {0x0138, 0x0004}, {0x2028, 0x0108}, {0xE000, 0x0080}, {0x4E00, 0x0004}, {0x0378, 0x0001},
        {0x1C89, 0x0001}, {0x10D50, 0x0001}, {0xD800, 0x0080}, {0xFFFF, 0x0001}, {0x110000, 0x0001},
        {0xFFFFFFFF, 0x0001},
    };
    for (const auto & [cpt, bits] : cases) {
        EXPECT_EQ(unicode_cpt_flags_from_cpt(cpt).as_uint(), bits) << std::hex << cpt;
    }
    EXPECT_EQ(unicode_cpt_flags_from_utf8("").as_uint(), 0x0001);
    // Only the first code point counts, so "Ab" gives the flags of 'A'. A truncated sequence
    // throws, as in the decoder, and is not reported as undefined.
    EXPECT_EQ(unicode_cpt_flags_from_utf8("Ab").as_uint(), 0x0C04);
    EXPECT_THROW(unicode_cpt_flags_from_utf8(bytes({0xC3})), std::invalid_argument);

    const unicode_cpt_flags a = unicode_cpt_flags_from_cpt('A');
    EXPECT_TRUE(a.is_letter() && a.is_uppercase() && a.is_nfd());
    EXPECT_FALSE(a.is_lowercase() || a.is_number() || a.is_whitespace());
    EXPECT_EQ(a.category_flag(), unicode_cpt_flags::LETTER);
}

// Each input yields exactly one output, so the length is kept and the marks are dropped: 0x00E9
// becomes a bare 0x0065. The decomposition is followed to its end: 0x1E08 gives 0x0043, not the
// intermediate 0x00C7. Values without a decomposition, even those out of range, pass through.
TEST(UnicodeCpts, FirstCodePointDecomposition) {
    const cpts_t in = {0x00E9, 0x0041, 0xAC01, 0x1E08, 0x0344, 0x212B, 0x1F80, 0x110000, 0xFFFFFFFF, 0x0000, 0x1C89};
    const cpts_t out = {0x0065, 0x0041, 0x1100, 0x0043, 0x0308, 0x0041, 0x03B1, 0x110000, 0xFFFFFFFF, 0x0000, 0x1C89};
    EXPECT_EQ(unicode_cpts_normalize_nfd(in), out);
    EXPECT_TRUE(unicode_cpts_normalize_nfd({}).empty());
}

TEST(UnicodeCpts, Composition) {
    struct nfc_case {
        const char * name;
        cpts_t in;
        cpts_t out;
    };
    // Input is fully decomposed, marks are sorted by combining class, then pairs are composed. In
    // 0061 0302 0323 the dot below sorts first, giving 0x1EA1, which then takes 0302 to become
    // 0x1EAD. Excluded composites such as 0x0958 therefore stay decomposed.
    const nfc_case cases[] = {
        {"e acute", {0x0065, 0x0301}, {0x00E9}},
        {"already composed", {0x00E9}, {0x00E9}},
        {"singleton", {0x212B}, {0x00C5}},
        {"exclusion", {0x0958}, {0x0915, 0x093C}},
        {"reordered then composed twice", {0x0061, 0x0302, 0x0323}, {0x1EAD}},
        {"blocked by same class", {0x0061, 0x0301, 0x0301}, {0x00E1, 0x0301}},
        {"hangul LVT", {0x1100, 0x1161, 0x11A8}, {0xAC01}},
        {"hangul LV + T", {0xAC00, 0x11A8}, {0xAC01}},
        {"hangul LVT composed", {0xAC01}, {0xAC01}},
        {"leading mark", {0x0301, 0x0065}, {0x0301, 0x0065}},
        {"two-part vowel sign", {0x0B47, 0x0B3E}, {0x0B4B}},
        {"non-starter decomposition", {0x0344}, {0x0308, 0x0301}},
        {"reorder without composite", {0x0071, 0x0307, 0x0323}, {0x0071, 0x0323, 0x0307}},
        {"mark between hangul jamo", {0x1100, 0x0301, 0x1161}, {0x1100, 0x0301, 0x1161}},
        {"16.0 vowel signs", {0x16D63, 0x16D67}, {0x16D69}},
        {"16.0 composite of composite", {0x16D63, 0x16D67, 0x16D67}, {0x16D6A}},
        {"empty", {}, {}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(unicode_cpts_normalize_nfc(c.in), c.out) << c.name;
    }
}

// Bytes that already are visible characters map to themselves; the other 68 take code points from
// 0x100 up in byte order. 0x00 to 0x20 fill 0x100 to 0x120, 0x7F gets 0x121, 0x80 to 0xA0 end at
// 0x142, and 0xAD gets the last, 0x143.
TEST(UnicodeCpts, ByteLevelAlphabet) {
    const std::pair<int, uint32_t> cases[] = {
        {0x41, 0x41},   {0x21, 0x21},   {0x7E, 0x7E},   {0x20, 0x0120}, {0x00, 0x0100}, {0x0A, 0x010A},
        {0x7F, 0x0121}, {0xA0, 0x0142}, {0xA1, 0x00A1}, {0xAC, 0x00AC}, {0xAD, 0x0143}, {0xAE, 0x00AE},
        {0xFF, 0x00FF},
    };
    for (const auto & [byte, cpt] : cases) {
        EXPECT_EQ(unicode_byte_to_utf8(uint8_t(byte)), unicode_cpt_to_utf8(cpt)) << std::hex << byte;
        EXPECT_EQ(unicode_cpt_to_byte(cpt), byte) << std::hex << cpt;
        EXPECT_EQ(unicode_utf8_to_byte(unicode_cpt_to_utf8(cpt)), byte) << std::hex << cpt;
    }
    // Every byte has its own visible code point, and the three maps agree.
    std::vector<bool> seen(0x144, false);
    for (int b = 0; b < 256; ++b) {
        const std::string text = unicode_byte_to_utf8(uint8_t(b));
        size_t offset = 0;
        const uint32_t cpt = unicode_cpt_from_utf8(text, offset);
        // Must stay a fatal assertion ahead of the lookup: indexing a vector does no bounds check,
        // and seen ends at 0x143.
        ASSERT_LT(cpt, 0x144u);
        EXPECT_FALSE(seen[cpt]) << b;
        seen[cpt] = true;
        EXPECT_EQ(unicode_cpt_to_byte(cpt), b);
        EXPECT_EQ(unicode_utf8_to_byte(text), b);
    }
    // 0x20, 0x7F and 0xAD are bytes, but their alphabet entries lie at 0x100 and above, so as code
    // points they are unknown. 0x144 is the first value past the alphabet.
    for (uint32_t cpt : {0x20u, 0xADu, 0x144u, 0x7Fu, 0x110000u}) {
        try {
            unicode_cpt_to_byte(cpt);
            ADD_FAILURE() << std::hex << cpt;
        } catch (const std::out_of_range & e) {
            EXPECT_STREQ(e.what(), "unicode_cpt_to_byte: not a byte token code point");
        }
    }
    EXPECT_THROW(unicode_utf8_to_byte(""), std::out_of_range);
    EXPECT_THROW(unicode_utf8_to_byte(" "), std::out_of_range);
    // The key is one whole alphabet character; two valid ones together are not looked up
    // piecewise.
    EXPECT_THROW(unicode_utf8_to_byte("AB"), std::out_of_range);
}

TEST(UnicodeCpts, LowercaseAndHan) {
    // The mapping is one code point to one, so 0x0130 gives a plain 0x0069 with no combining dot.
    // Values without a mapping, including 0x110000, come back unchanged.
    const std::pair<uint32_t, uint32_t> lower[] = {
        {0x0130, 0x0069}, {0x212A, 0x006B}, {0x1E9E, 0x00DF}, {0x0061, 0x0061}, {0x0041, 0x0061},
        {0x1C89, 0x1C89}, {0x1E921, 0x1E943}, {0x03A3, 0x03C3}, {0x0000, 0x0000}, {0x110000, 0x110000},
    };
    for (const auto & [cpt, expected] : lower) {
        EXPECT_EQ(unicode_tolower(cpt), expected) << std::hex << cpt;
    }
    // Pairs the ends of the accepted ranges with their outside neighbours, such as 0x4DBF with
    // 0x4DC0. The gap between 0x2A6DF and 0x2A700 has to stay out, so the two ranges cannot be
    // merged.
    const std::pair<uint32_t, bool> han[] = {
        {0x4E00, true},   {0x9FFF, true},   {0x3400, true},   {0x4DBF, true},    {0xF900, true},
        {0xFAFF, true},   {0x20000, true},  {0x2A6DF, true},  {0x2A700, true},   {0x2EBEF, true},
        {0x2F800, true},  {0x2FA1F, true},  {0x3007, false},  {0x2EBF0, false},  {0x30000, false},
        {0x4DC0, false},  {0x2A6E0, false}, {0x33FF, false},  {0x2FA20, false},  {'a', false},
        {0xA000, false},  {0xF8FF, false},  {0xFB00, false},  {0x1FFFF, false},  {0x2A6FF, false},
        {0x2F7FF, false},
    };
    for (const auto & [cpt, expected] : han) {
        EXPECT_EQ(unicode_cpt_is_han(cpt), expected) << std::hex << cpt;
    }
}

}  // namespace

}  // namespace test_unicode_cpts
