// The committed Unicode tables: their counts, the rows that pin how they were
// derived and their structural invariants; then Debian's unicode-data package
// (an older database version, read at test time) as an outside oracle of the
// categories, simple case maps, composition and first-code-point
// decomposition.

#include "unicode.h"
#include "unicode-data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// found by the comparisons only beside the type it compares
static bool operator==(const unicode_nfd_range & a, const unicode_nfd_range & b) {
    // All three fields must agree, so a range with the right bounds but another target counts as
    // absent when contains() looks for it.
    return a.first == b.first && a.last == b.last && a.nfd == b.nfd;
}

namespace test_unicode_tables {

namespace {

using flags_t = unicode_cpt_flags;

// A linear scan, so the answer does not depend on the sort order that the tests themselves have
// yet to prove.
template <typename Span, typename T>
bool contains(const Span & span, const T & value) {
    return std::find(span.begin(), span.end(), value) != span.end();
}

// Each entry holds the first code point of a range and its flags, and the range runs up to the
// next entry's first code point. The entry at 0x21, for example, covers 0x21 to 0x23, because 0x24
// starts the next one.
TEST(UnicodeTables, FlagRanges) {
    // Asserted, not just expected, since the lines below index from the end of the table.
    ASSERT_EQ(unicode_ranges_flags.size(), 2273u);
    using row = std::pair<uint32_t, uint16_t>;
    const row telling[] = {
        {0x000000, flags_t::CONTROL},     {0x000020, flags_t::SEPARATOR}, {0x000021, flags_t::PUNCTUATION},
        {0x000024, flags_t::SYMBOL},      {0x000030, flags_t::NUMBER},    {0x000041, flags_t::LETTER},
        {0x00D800, flags_t::CONTROL},     {0x0F0000, flags_t::CONTROL},   {0x0FFFFE, flags_t::UNDEFINED},
        {0x100000, flags_t::CONTROL},
    };
    for (const auto & r : telling) {
        EXPECT_TRUE(contains(unicode_ranges_flags, r)) << std::hex << r.first;
    }
    // A start at 0 and a closing entry at 0x110000, one past the last code point, put each code
    // point between two entries, so a search finds a range for it.
    EXPECT_EQ(unicode_ranges_flags.front().first, 0u);
    EXPECT_EQ(unicode_ranges_flags.back(), row(0x110000, 0));
    // The last two code points of a plane are noncharacters, so the private use run of plane 16
    // has to stop at 0x10FFFD.
    EXPECT_EQ(unicode_ranges_flags[unicode_ranges_flags.size() - 2], row(0x10FFFE, flags_t::UNDEFINED));
    // Surrogates and private use through U+F8FF are one run.
    const auto d800 = std::find(unicode_ranges_flags.begin(), unicode_ranges_flags.end(), row(0xD800, flags_t::CONTROL));
    // Guards the step to the following entry, which would run past the table if the row were
    // missing.
    ASSERT_NE(d800, unicode_ranges_flags.end());
    EXPECT_EQ((d800 + 1)->first, 0xF900u);
    for (size_t i = 1; i < unicode_ranges_flags.size(); ++i) {
        ASSERT_LT(unicode_ranges_flags[i - 1].first, unicode_ranges_flags[i].first) << i;
        // The closing entry carries no category, so it is left out of the rule that neighbours
        // must differ.
        if (i + 1 < unicode_ranges_flags.size()) {
            // Two neighbours with equal flags would describe one range, and the table is meant to
            // be the shortest form.
            ASSERT_NE(unicode_ranges_flags[i - 1].second, unicode_ranges_flags[i].second) << "mergeable at " << i;
        }
    }
}

// Walks the whole code space through the lookup function, so it checks the expanded result and not
// only the compact ranges.
TEST(UnicodeTables, ExactlyOneCategoryPerCodePoint) {
    for (uint32_t cpt = 0; cpt < 0x110000; ++cpt) {
        const uint16_t cat = unicode_cpt_flags_from_cpt(cpt).category_flag();
        // cat & (cat - 1) clears the lowest set bit, so it is zero only when a single bit was set:
        // 0100 & 0011 is 0, but 0110 & 0101 leaves 0100. Zero itself would pass that test, hence
        // the separate check.
        ASSERT_TRUE(cat != 0 && (cat & (cat - 1)) == 0) << std::hex << cpt;
        // The top four of the sixteen flag bits must stay clear.
        ASSERT_EQ(unicode_cpt_flags_from_cpt(cpt).as_uint() & 0xF000, 0) << std::hex << cpt;
    }
}

// The expected set is 9 single code points, 5 from U+0009 to U+000D and 11 from U+2000 to U+200A,
// 25 in all.
TEST(UnicodeTables, WhitespaceSet) {
    std::set<uint32_t> expected = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (uint32_t c = 0x09; c <= 0x0D; ++c) {
        expected.insert(c);
    }
    for (uint32_t c = 0x2000; c <= 0x200A; ++c) {
        expected.insert(c);
    }
    // Compared as sets, so the order of the table does not matter here.
    EXPECT_EQ(std::set<uint32_t>(unicode_set_whitespace.begin(), unicode_set_whitespace.end()), expected);
    // The flag is stored apart from the set, so the two are compared over all code points, which
    // finds an extra whitespace flag as well as a missing one.
    for (uint32_t cpt = 0; cpt < 0x110000; ++cpt) {
        ASSERT_EQ(unicode_cpt_flags_from_cpt(cpt).is_whitespace(), expected.count(cpt) == 1) << std::hex << cpt;
    }
}

// The two maps are not inverses of each other. U+212A lower-cases to "k", but "k" upper-cases to
// "K"; U+03C2 upper-cases to U+03A3, whose lower case is U+03C3. Neither table can therefore be
// built by turning the other round.
TEST(UnicodeTables, CaseMaps) {
    using pair = std::pair<uint32_t, uint32_t>;
    ASSERT_EQ(unicode_map_lowercase.size(), 1433u);
    ASSERT_EQ(unicode_map_uppercase.size(), 1450u);
    for (const pair & r : {pair{0x41, 0x61}, pair{0x130, 0x69}, pair{0x1E9E, 0xDF}, pair{0x212A, 0x6B}}) {
        EXPECT_TRUE(contains(unicode_map_lowercase, r)) << std::hex << r.first;
    }
    EXPECT_EQ(unicode_map_lowercase.back(), pair(0x1E921, 0x1E943));
    for (const pair & r : {pair{0x61, 0x41}, pair{0xB5, 0x39C}, pair{0x3C2, 0x3A3}, pair{0x1F80, 0x1F88}}) {
        EXPECT_TRUE(contains(unicode_map_uppercase, r)) << std::hex << r.first;
    }
    EXPECT_EQ(unicode_map_uppercase.back(), pair(0x1E943, 0x1E921));
    // U+00DF has no simple upper case, although U+1E9E lower-cases to it, so it must not appear as
    // a key.
    for (const auto & p : unicode_map_uppercase) {
        EXPECT_NE(p.first, 0xDFu);
    }
    // Strictly rising keys mean one entry per code point, and they are what the binary search in
    // map_lookup relies on.
    for (const auto * map : {&unicode_map_lowercase, &unicode_map_uppercase}) {
        for (size_t i = 1; i < map->size(); ++i) {
            ASSERT_LT((*map)[i - 1].first, (*map)[i].first) << i;
        }
    }
}

// Each entry gives an inclusive range and the first code point of the decomposition that its
// members share. U+00C0 to U+00C5 all begin with "A", and U+AC00 to U+AE4B are the 588 (21 * 28)
// Hangul syllables that begin with U+1100.
TEST(UnicodeTables, NfdRanges) {
    ASSERT_EQ(unicode_ranges_nfd.size(), 1828u);
    EXPECT_EQ(unicode_ranges_nfd.front(), (unicode_nfd_range{0, 0, 0}));
    for (const unicode_nfd_range & r : {unicode_nfd_range{0xC0, 0xC5, 0x41}, unicode_nfd_range{0xC7, 0xC7, 0x43},
                                        unicode_nfd_range{0xAC00, 0xAE4B, 0x1100}}) {
        EXPECT_TRUE(contains(unicode_ranges_nfd, r)) << std::hex << r.first;
    }
    EXPECT_EQ(unicode_ranges_nfd.back(), (unicode_nfd_range{0x2FA1D, 0x2FA1D, 0x2A600}));
    // Counting starts at the second entry, so the leading {0, 0, 0} adds nothing to the total.
    size_t covered = 0;
    for (size_t i = 1; i < unicode_ranges_nfd.size(); ++i) {
        const auto & a = unicode_ranges_nfd[i - 1];
        const auto & b = unicode_ranges_nfd[i];
        ASSERT_LE(b.first, b.last);
        // Ranges rise and do not overlap, so a code point has at most one target.
        ASSERT_LT(a.last, b.first) << i;
        // Adjacent ranges with the same target must already be one range.
        ASSERT_FALSE(a.last + 1 == b.first && a.nfd == b.nfd) << "mergeable at " << i;
        // Both ends belong to the range: 0xC0 to 0xC5 counts as 6.
        covered += b.last - b.first + 1;
    }
    EXPECT_EQ(covered, 13233u);
}

TEST(UnicodeTables, CompositionTables) {
    ASSERT_EQ(unicode_combining_class.size(), 934u);
    using cc = std::pair<uint32_t, uint8_t>;
    for (const cc & r : {cc{0x300, 230}, cc{0x316, 220}, cc{0x334, 1}, cc{0x897, 230}, cc{0x1E94A, 7}}) {
        ASSERT_EQ(unicode_combining_class.count(r.first), 1u) << std::hex << r.first;
        EXPECT_EQ(unicode_combining_class.at(r.first), r.second) << std::hex << r.first;
    }
    // The largest key is found by scanning, which does not rely on the order in which the
    // container is walked.
    uint32_t last_cc = 0;
    for (const auto & [cpt, k] : unicode_combining_class) {
        // Class 0 is not stored, so a code point absent from the table has class 0. The cls helper
        // below depends on that.
        EXPECT_GE(k, 1);
        EXPECT_LE(k, 240);
        last_cc = std::max(last_cc, cpt);
    }
    EXPECT_EQ(last_cc, 0x1E94Au);

    ASSERT_EQ(unicode_decomposition.size(), 2081u);
    size_t singles = 0;
    for (const auto & [cpt, d] : unicode_decomposition) {
        // A second value of 0 marks a decomposition into a single code point.
        singles += d.second == 0;
        // Hangul syllables are composed and decomposed by arithmetic in the Unicode standard, so
        // the table must not hold them.
        EXPECT_FALSE(cpt >= 0xAC00 && cpt <= 0xD7A3);
    }
    EXPECT_EQ(singles, 1035u);
    // The table holds one step, not the full decomposition: U+00C7 can itself be taken apart into
    // U+0043 and a mark.
    EXPECT_EQ(unicode_decomposition.at(0x1E08), std::make_pair(0xC7u, 0x301u));

    ASSERT_EQ(unicode_composition.size(), 961u);
    const auto cls = [](uint32_t c) {
        const auto it = unicode_combining_class.find(c);
        return it == unicode_combining_class.end() ? 0 : it->second;
    };
    size_t class0_second = 0;
    std::set<uint32_t> composites;
    // A key packs the first code point into the upper 32 bits and the second into the lower 32;
    // the narrowing cast below keeps just the lower half.
    for (const auto & [key, composite] : unicode_composition) {
        const uint32_t first = uint32_t(key >> 32);
        const uint32_t second = uint32_t(key);
        EXPECT_EQ(cls(first), 0) << std::hex << composite;
        // The second code point is usually a combining mark, but 59 pairs join two code points of
        // class 0. A composer that looks only at marks would miss them.
        class0_second += cls(second) == 0;
        // Every composition maps back through its decomposition.
        ASSERT_EQ(unicode_decomposition.count(composite), 1u) << std::hex << composite;
        EXPECT_EQ(unicode_decomposition.at(composite), std::make_pair(first, second)) << std::hex << composite;
        composites.insert(composite);
    }
    EXPECT_EQ(class0_second, 59u);
    // These have decompositions, but the standard keeps them out of composition, so no pair may
    // lead to them.
    for (uint32_t excluded : {0x958u, 0x344u, 0xF73u, 0xF75u, 0xF81u}) {
        EXPECT_EQ(composites.count(excluded), 0u) << std::hex << excluded;
    }
    // One of the pairs in which both halves have class 0. The widening to 64 bits must come before
    // the shift, because shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(unicode_composition.at(uint64_t(0xB47) << 32 | 0xB3E), 0xB4Bu);
    EXPECT_EQ(unicode_composition.at(uint64_t(0x41) << 32 | 0x300), 0xC0u);
    EXPECT_EQ(unicode_composition.at(uint64_t(0x16D69) << 32 | 0x16D67), 0x16D6Au);
}

// Concurrent first calls of every lazily built lookup give the same answers
// as a later single-threaded call. Under CTest every test runs in a process of
// its own, so nothing is built when the threads start.
TEST(UnicodeLazy, ConcurrentFirstCallsAgree) {
    constexpr int k_threads = 4;
    // The outer vector gets its full size before a thread starts and each thread appends only to
    // its own inner vector, so the recording needs no lock.
    std::vector<std::vector<uint32_t>> seen(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t, &seen] {
            auto & out = seen[size_t(t)];
            // Each thread starts at its own index and strides by 4099, which samples the code
            // space at different points in each thread.
            for (uint32_t cpt = uint32_t(t); cpt < 0x110000; cpt += 4099) {
                out.push_back(unicode_cpt_flags_from_cpt(cpt).as_uint());
            }
            for (int b = 0; b < 256; ++b) {
                // The start is turned by 64 bytes per thread, so thread 1 begins at byte 64 and
                // thread 2 at byte 128, and the first lookups of the threads fall on different
                // keys.
                const int byte = (b + t * 64) % 256;
                const std::string text = unicode_byte_to_utf8(uint8_t(byte));
                out.push_back(unicode_utf8_to_byte(text));
                out.push_back(unicode_cpt_to_byte(unicode_cpts_from_utf8(text)[0]));
            }
        });
    }
    // All threads must be joined before seen is read, or the checks would race with the writers.
    for (auto & th : threads) {
        th.join();
    }
    // Replays the recording in the same order, so i steps through flags first and then two values
    // for each byte.
    for (int t = 0; t < k_threads; ++t) {
        size_t i = 0;
        for (uint32_t cpt = uint32_t(t); cpt < 0x110000; cpt += 4099) {
            ASSERT_EQ(seen[size_t(t)][i++], unicode_cpt_flags_from_cpt(cpt).as_uint());
        }
        for (int b = 0; b < 256; ++b) {
            const uint32_t byte = uint32_t((b + t * 64) % 256);
            // The text route and the code point route must both lead back to the byte that was
            // encoded.
            ASSERT_EQ(seen[size_t(t)][i++], byte);
            ASSERT_EQ(seen[size_t(t)][i++], byte);
        }
    }
}

// --- Debian's unicode-data as oracle ---

std::vector<std::string> split_fields(const std::string & line, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string field;
    // getline yields an empty field between two separators but none after a final separator, so
    // that one is added below: "a;;b;" gives "a", "", "b", "".
    while (std::getline(ss, field, sep)) {
        out.push_back(field);
    }
    if (!line.empty() && line.back() == sep) {
        out.emplace_back();
    }
    return out;
}

// Reads hex numbers parted by white space, so "0041 0300" gives {0x41, 0x300} and an empty text
// gives an empty list. A field that does not start as hex makes stoul throw, which fails the
// calling test.
std::vector<uint32_t> parse_cpts(const std::string & text) {
    std::vector<uint32_t> out;
    std::stringstream ss(text);
    std::string hex;
    while (ss >> hex) {
        out.push_back(uint32_t(std::stoul(hex, nullptr, 16)));
    }
    return out;
}

// Database version ("15.0") at which each code point was assigned.
std::map<uint32_t, double> read_ages() {
    // A file that cannot be opened gives an empty map, which the caller asserts against.
    std::ifstream in(UNICODE_DATA_DIR "/DerivedAge.txt");
    std::map<uint32_t, double> ages;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The trailing comment is cut off before the split, so that a semicolon inside it cannot
        // add fields.
        const auto fields = split_fields(line.substr(0, line.find('#')), ';');
        const std::string range = fields[0].substr(0, fields[0].find_last_not_of(' ') + 1);
        const size_t dots = range.find("..");
        // Without ".." dots is npos, substr takes the whole text and the range is one code point
        // long. "0000..001F" gives 0 and 0x1F.
        const uint32_t first = uint32_t(std::stoul(range.substr(0, dots), nullptr, 16));
        const uint32_t last = dots == std::string::npos ? first : uint32_t(std::stoul(range.substr(dots + 2), nullptr, 16));
        const double age = std::stod(fields[1]);
        for (uint32_t c = first; c <= last; ++c) {
            ages[c] = age;
        }
    }
    return ages;
}

// The first letter of the general category decides, except for C: "Cn" is unassigned and maps to
// UNDEFINED, while the other C categories, such as "Cf" and "Co", map to CONTROL. An unfamiliar
// letter gives 0, which matches no single-category flag and so shows up as a mismatch.
uint16_t category_flag(const std::string & gc) {
    switch (gc[0]) {
    case 'N': return flags_t::NUMBER;
    case 'L': return flags_t::LETTER;
    case 'Z': return flags_t::SEPARATOR;
    case 'M': return flags_t::MARK;
    case 'P': return flags_t::PUNCTUATION;
    case 'S': return flags_t::SYMBOL;
    case 'C': return gc == "Cn" ? flags_t::UNDEFINED : flags_t::CONTROL;
    }
    return 0;
}

// Binary search over a map that must be sorted by key. A missing key gives 0, the same value that
// the test uses for an empty case field, so "no mapping" compares equal on both sides.
uint32_t map_lookup(std::span<const std::pair<uint32_t, uint32_t>> map, uint32_t cpt) {
    const auto it = std::lower_bound(map.begin(), map.end(), cpt,
                                     [](const std::pair<uint32_t, uint32_t> & p, uint32_t c) { return p.first < c; });
    return it != map.end() && it->first == cpt ? it->second : 0;
}

// Category and simple case maps of every code point the older database
// assigns. Between its version and ours no assigned code point changed
// category or simple case mapping; a change in a later oracle version would
// have to be listed here.
TEST(UnicodeOracle, CategoriesAndCaseMapsMatchDebian) {
    std::ifstream in(UNICODE_DATA_DIR "/UnicodeData.txt");
    ASSERT_TRUE(in) << "Debian package unicode-data is not installed";
    const auto ages = read_ages();
    ASSERT_FALSE(ages.empty());
    std::string line;
    size_t checked = 0;
    uint32_t range_first = 0;
    while (std::getline(in, line)) {
        const auto f = split_fields(line, ';');
        // Field 13 is the last one read below, so 14 fields are the least a line may have.
        ASSERT_GE(f.size(), 14u) << line;
        const uint32_t cpt = uint32_t(std::stoul(f[0], nullptr, 16));
        const uint16_t cat = category_flag(f[2]);
        // Large blocks are written as two lines whose names end in ", First>" and ", Last>". The
        // first only stores its code point, and the second then checks the whole block; an
        // ordinary line is a block of one.
        if (f[1].size() > 8 && f[1].compare(f[1].size() - 8, 8, ", First>") == 0) {
            range_first = cpt;
            continue;
        }
        uint32_t first = cpt;
        if (f[1].size() > 7 && f[1].compare(f[1].size() - 7, 7, ", Last>") == 0) {
            first = range_first;
        }
        for (uint32_t c = first; c <= cpt; ++c) {
            const auto age = ages.find(c);
            // Code points without a known age, or assigned after version 15.1, are passed over.
            if (age == ages.end() || age->second > 15.1) {
                continue;
            }
            ASSERT_EQ(unicode_cpt_flags_from_cpt(c).category_flag(), cat) << std::hex << c;
            ++checked;
        }
        const uint32_t upper = f[12].empty() ? 0 : uint32_t(std::stoul(f[12], nullptr, 16));
        const uint32_t lower = f[13].empty() ? 0 : uint32_t(std::stoul(f[13], nullptr, 16));
        EXPECT_EQ(map_lookup(unicode_map_uppercase, cpt), upper) << std::hex << cpt;
        EXPECT_EQ(map_lookup(unicode_map_lowercase, cpt), lower) << std::hex << cpt;
        // unicode_tolower returns the code point itself where there is no mapping, unlike the
        // table lookup, which gives 0.
        EXPECT_EQ(unicode_tolower(cpt), lower ? lower : cpt) << std::hex << cpt;
    }
    // A floor on the count, so that a short file or a filter that skips too much cannot pass by
    // checking next to nothing.
    EXPECT_GT(checked, 280000u);
}

TEST(UnicodeOracle, WhitespaceMatchesDebian) {
    std::ifstream in(UNICODE_DATA_DIR "/PropList.txt");
    ASSERT_TRUE(in) << "Debian package unicode-data is not installed";
    std::set<uint32_t> white;
    std::string line;
    while (std::getline(in, line)) {
        // Searches for the property name after its semicolon and leaves out the comment lines,
        // which may mention it too.
        if (line.find("; White_Space") == std::string::npos || line[0] == '#') {
            continue;
        }
        const std::string range = line.substr(0, line.find(' '));
        const size_t dots = range.find("..");
        const uint32_t first = uint32_t(std::stoul(range.substr(0, dots), nullptr, 16));
        const uint32_t last = dots == std::string::npos ? first : uint32_t(std::stoul(range.substr(dots + 2), nullptr, 16));
        for (uint32_t c = first; c <= last; ++c) {
            white.insert(c);
        }
    }
    EXPECT_EQ(std::set<uint32_t>(unicode_set_whitespace.begin(), unicode_set_whitespace.end()), white);
}

// NormalizationTest.txt ships compressed; the standard library's bz2 module
// reads it through the tests' Python interpreter.
std::string read_normalization_test() {
    // The Python code stands in double quotes for the shell, so its own strings use single quotes.
    // The decompressed bytes go straight to the binary stdout and are read here through a pipe.
    const std::string cmd = std::string(RUNTIME_PYTHON_PATH) +
                            " -c \"import bz2,sys; sys.stdout.buffer.write(bz2.open('" UNICODE_DATA_DIR
                            "/NormalizationTest.txt.bz2').read())\"";
    FILE * pipe = popen(cmd.c_str(), "r");
    // An empty result is the failure signal; the size check in the test turns it into a message.
    if (!pipe) {
        return {};
    }
    std::string text;
    char buf[65536];
    size_t n;
    // A read may be shorter than the buffer, so exactly n bytes are appended until a read gives
    // none.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        text.append(buf, n);
    }
    pclose(pipe);
    return text;
}

TEST(UnicodeOracle, NormalizationTestOfDebian) {
    const std::string text = read_normalization_test();
    ASSERT_GT(text.size(), 1000000u) << "cannot read NormalizationTest.txt.bz2";
    std::stringstream lines(text);
    std::string line;
    size_t nfc_checked = 0;
    size_t nfd_checked = 0;
    while (std::getline(lines, line)) {
        // Lines that begin with "@" are the headings of the file's parts.
        if (line.empty() || line[0] == '#' || line[0] == '@') {
            continue;
        }
        const auto f = split_fields(line, ';');
        ASSERT_GE(f.size(), 5u) << line;
        const auto source = parse_cpts(f[0]);
        const auto nfc = parse_cpts(f[1]);
        const auto nfd = parse_cpts(f[2]);
        ASSERT_EQ(unicode_cpts_normalize_nfc(source), nfc) << line;
        ++nfc_checked;
        // The function under test gives one code point for each input, the first of its
        // decomposition, so it is compared only where the source is a single code point. U+00C0
        // decomposes to 0041 0300 and must give {0x41}.
        if (source.size() == 1) {
            ASSERT_EQ(unicode_cpts_normalize_nfd(source), std::vector<uint32_t>{nfd[0]}) << line;
            ++nfd_checked;
        }
    }
    // Floors on both counts, so that a change in the line format cannot empty the test unnoticed.
    EXPECT_GT(nfc_checked, 19000u);
    EXPECT_GT(nfd_checked, 17000u);
}

}  // namespace

}  // namespace test_unicode_tables
