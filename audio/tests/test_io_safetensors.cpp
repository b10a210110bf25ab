// Safetensors files. The header scanner is checked as one table of header
// texts against the index they give or the message they fail with; loading
// bounds the header length by the file; the writer is checked byte for byte
// against hand-written files, for its refusals (no file made) and for
// failing writes (the old file stays, no partial file). The independent
// Python reader and writer (tests/reference/safetensors_ref.py) checks both
// directions: for the same entries both writers give identical bytes, the
// engine's files read in Python to the same index and data, and
// Python-written files read in the engine to the same index and data.
#include "framework/io/binary_file.h"
#include "framework/io/safetensors.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace test_io_safetensors {

namespace fs = std::filesystem;
using namespace engine::io;
using audio_test::error_message;

namespace {

// Joins dimensions with commas and no brackets, so {2,1} gives "2,1" and a scalar's empty shape
// gives an empty string. The Python manifest and both forms of dump use this text, so a change
// here must be matched in the reference script.
std::string join_dims(const std::vector<int64_t> & dims) {
    std::string s;
    for (size_t i = 0; i < dims.size(); ++i) {
        s += (i ? "," : "") + std::to_string(dims[i]);
    }
    return s;
}

// The index as sorted lines; with data, in the reference script's dump form.
std::vector<std::string> dump(const SafeTensorIndex & index, const BinaryBlob * blob) {
    // One vector collects both forms. Without a blob the lines are short readable text for the
    // scanner table; with one they are tab-separated and carry the tensor bytes.
    std::vector<std::string> lines;
    if (blob != nullptr) {
        lines.push_back("offset\t" + std::to_string(index.data_offset));
    }
    for (const auto & [k, v] : index.metadata) {
        // Names and metadata may hold tabs, newlines or quotes, so the form shared with Python
        // writes them in hex to keep one record on one line with fixed columns.
        lines.push_back(blob ? "meta\t" + audio_test::to_hex(k) + "\t" + audio_test::to_hex(v) : "meta " + k + "=" + v);
    }
    for (const auto & [name, t] : index.tensors) {
        // A tensor's name is stored twice, as the map key and inside the entry; the two must
        // agree.
        EXPECT_EQ(name, t.name);
        if (blob == nullptr) {
            lines.push_back("tensor " + name + " " + t.dtype + " [" + join_dims(t.shape) + "] " +
                            std::to_string(t.data_begin) + " " + std::to_string(t.data_end));
            continue;
        }
        // Offsets in the index count from the start of the data section, not of the file, so
        // data_offset is added before touching the blob. In WriterBytes data_offset is 120, and a
        // tensor at 4 to 6 lies at file bytes 124 to 126.
        const uint64_t begin = index.data_offset + t.data_begin;
        const uint64_t end = index.data_offset + t.data_end;
        EXPECT_LE(end, blob->size()) << name;
        const std::string data(reinterpret_cast<const char *>(blob->data()) + begin, end - begin);
        lines.push_back("tensor\t" + audio_test::to_hex(name) + "\t" + t.dtype + "\t" + join_dims(t.shape) + "\t" +
                        std::to_string(t.data_begin) + "\t" + std::to_string(t.data_end) + "\t" +
                        audio_test::to_hex(data));
    }
    // The maps promise no useful order, so sorting is what makes two dumps comparable. By their
    // first letters the lines fall into the order meta, offset, tensor.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Builds the start of a file by hand, without the writer under test: eight length bytes, lowest
// first, then the header. For "{}" the first byte is 2 and the other seven are 0, ten bytes in
// all. The length is that of the string passed in, so padding has to be part of it.
std::string with_length(const std::string & header) {
    std::string file(8, '\0');
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i, n >>= 8) {
        file[i] = static_cast<char>(n & 0xFF);
    }
    return file + header;
}

// Runs the reference script with the interpreter set by the build and returns what it prints. The
// arguments are pasted into one command line without quoting, so callers pass plain words and
// paths free of spaces.
std::string reference(const std::string & args) {
    return audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + RUNTIME_SAFETENSORS_REFERENCE + " " + args);
}

// One row of the scanner table. When error is set the scan must fail with exactly that message and
// index is not looked at; otherwise index lists the expected lines in the short form of dump, in
// any order.
struct ScanCase {
    const char * name;
    std::string header;
    std::string error;  // empty: scans
    std::vector<std::string> index;
};

// A consistent entry, two 4-byte floats filling bytes 0 to 8, so rows that use it test what
// surrounds the entry rather than the entry itself.
const std::string kEntry = "{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8]}";

// The rows also fix how repeats resolve: a second metadata object replaces the first, the first of
// two equal keys inside one object wins, the last of two equal fields wins, and the first of two
// equal tensor names wins. The bounds come in pairs: 64 nested arrays pass and 65 fail; 4294967296
// times 2147483647 is just below 2^63 and passes, while 4294967296 squared is 2^64 and fails.
std::vector<ScanCase> scan_cases() {
    // The line dump gives for kEntry stored under the name t, shared by the rows that expect that
    // tensor to survive.
    const std::string t = "tensor t F32 [2] 0 8";
    return {
        {"empty header", "{}", "", {}},
        {"padding after the end", "{}    ", "", {}},
        {"anything after the end", "{} not json", "", {}},
        {"metadata first", "{\"__metadata__\":{\"format\":\"pt\"},\"t\":" + kEntry + "}", "", {"meta format=pt", t}},
        {"metadata last", "{\"t\":" + kEntry + ",\"__metadata__\":{\"format\":\"pt\"}}", "", {"meta format=pt", t}},
        {"metadata trailing comma", "{\"__metadata__\":{\"a\":\"1\",},}", "", {"meta a=1"}},
        {"metadata first pair wins", "{\"__metadata__\":{\"a\":\"1\",\"a\":\"2\"}}", "", {"meta a=1"}},
        {"later metadata replaces", "{\"__metadata__\":{\"a\":\"1\"},\"__metadata__\":{\"b\":\"2\"}}", "", {"meta b=2"}},
        {"metadata number skipped", "{\"__metadata__\":12,\"t\":" + kEntry + "}", "", {t}},
        {"metadata array skipped", "{\"__metadata__\":[1,[true,null],{\"k\":false},],\"t\":" + kEntry + "}", "", {t}},
        {"metadata string skipped", "{\"__metadata__\":\"x\"}", "", {}},
        {"metadata non-string value", "{\"__metadata__\":{\"a\":1}}", "expected json string", {}},
        {"metadata bad separator", "{\"__metadata__\":1 2}", "invalid safetensors metadata object", {}},
        {"metadata at end of text", "{\"__metadata__\":1", "invalid safetensors metadata object", {}},
        {"string map bad separator", "{\"__metadata__\":{\"a\":\"1\" \"b\":\"2\"}}", "invalid string map object", {}},
        {"skipped key not a string", "{\"__metadata__\":[{1:2}]}", "expected json string", {}},
        {"skipped fraction", "{\"__metadata__\":[1.5]}", "invalid json array while skipping value", {}},
        {"skipped object bad", "{\"__metadata__\":[{\"k\":1 2}]}", "invalid json object while skipping value", {}},
        {"skipped object at end", "{\"__metadata__\":[{\"k\":{", "invalid json object while skipping value", {}},
        {"skipped unknown word", "{\"__metadata__\":nope}", "unsupported json value while skipping", {}},
        {"skipped end of text", "{\"__metadata__\":", "unexpected end of json while skipping value", {}},
        {"skipped too deep", "{\"__metadata__\":" + std::string(65, '[') + std::string(65, ']') + "}",
         "json nesting is too deep while skipping value: more than 64 levels", {}},
        {"skipped deepest allowed", "{\"__metadata__\":" + std::string(64, '[') + std::string(64, ']') + "}", "", {}},
        {"extra field", "{\"t\":{\"dtype\":\"F32\",\"offsets\":[0,1]}}", "unsupported safetensors header field: offsets", {}},
        {"offsets unordered", "{\"t\":{\"data_offsets\":[8,4]}}", "safetensors data_offsets must be ordered begin <= end: t", {}},
        {"three offsets", "{\"t\":{\"data_offsets\":[0,4,8]}}", "safetensors data_offsets must contain 2 entries", {}},
        {"negative offset", "{\"t\":{\"data_offsets\":[-1,4]}}", "safetensors data_offsets must be non-negative: t", {}},
        {"negative dim", "{\"t\":{\"shape\":[2,-3]}}", "safetensors shape dimensions must be non-negative: t", {}},
        {"fractional dim", "{\"t\":{\"shape\":[1.5]}}", "invalid integer array", {}},
        {"empty shape", "{\"t\":{\"dtype\":\"I64\",\"shape\":[],\"data_offsets\":[0,8]}}", "", {"tensor t I64 [] 0 8"}},
        {"shape trailing comma", "{\"t\":{\"shape\":[2,]}}", "", {"tensor t  [2] 0 0"}},
        {"shape without bracket", "{\"t\":{\"shape\":2}}", "expected '['", {}},
        {"shape empty element", "{\"t\":{\"shape\":[,]}}", "expected integer", {}},
        {"dash alone", "{\"t\":{\"shape\":[-]}}", "invalid safetensors header integer: -", {}},
        {"dim out of range", "{\"t\":{\"shape\":[99999999999999999999]}}",
         "invalid safetensors header integer: 99999999999999999999", {}},
        {"offset out of range", "{\"t\":{\"data_offsets\":[0,9223372036854775808]}}",
         "invalid safetensors header integer: 9223372036854775808", {}},
        {"dims overflow together", "{\"t\":{\"shape\":[4294967296,4294967296]}}",
         "safetensors shape element count overflows 64 bits: t", {}},
        {"dims at the bound", "{\"t\":{\"shape\":[4294967296,2147483647]}}", "", {"tensor t  [4294967296,2147483647] 0 0"}},
        {"a zero dim first keeps the count at 0", "{\"t\":{\"shape\":[0,4294967296,4294967296]}}", "",
         {"tensor t  [0,4294967296,4294967296] 0 0"}},
        {"digits after dash read up to it", "{\"t\":{\"shape\":[3-4]}}", "", {"tensor t  [3] 0 0"}},
        {"field given twice", "{\"t\":{\"dtype\":\"F16\",\"dtype\":\"BF16\"}}", "", {"tensor t BF16 [] 0 0"}},
        {"entry without fields", "{\"t\":{}}", "expected json string", {}},
        {"entry trailing comma", "{\"t\":{\"dtype\":\"F16\",}}", "expected json string", {}},
        {"entry bad separator", "{\"t\":{\"dtype\":\"F16\" \"shape\":[]}}", "invalid safetensors tensor object", {}},
        {"entry at end of text", "{\"t\":{\"dtype\":\"F16\"", "invalid safetensors tensor object", {}},
        {"entry not an object", "{\"t\":[1]}", "expected '{'", {}},
        {"two entries of one name", "{\"t\":" + kEntry + ",\"t\":{\"dtype\":\"F16\"}}", "", {t}},
        {"entries without a comma", "{\"a\":{\"dtype\":\"A\"} \"b\":{\"dtype\":\"B\"}}", "",
         {"tensor a A [] 0 0", "tensor b B [] 0 0"}},
        {"escaped quote and backslash", "{\"q\\\"\\\\\":{\"dtype\":\"X\"}}", "", {"tensor q\"\\ X [] 0 0"}},
        {"backslash-n is the letter n", "{\"a\\nb\":{\"dtype\":\"X\"}}", "", {"tensor anb X [] 0 0"}},
        {"backslash-u is the letter u", "{\"\\u0041\":{\"dtype\":\"X\"}}", "", {"tensor u0041 X [] 0 0"}},
        {"high bytes pass", "{\"\xC3\xA9\xFF\":{\"dtype\":\"X\"}}", "", {"tensor \xC3\xA9\xFF X [] 0 0"}},
        {"missing colon", "{\"t\" {}}", "expected ':'", {}},
        {"not an object", "[]", "expected '{'", {}},
        {"empty text", "", "expected '{'", {}},
        {"key missing at end", "{", "expected json string", {}},
        {"key not a string", "{1:2}", "expected json string", {}},
        {"unterminated key", "{\"abc", "unterminated json string", {}},
        {"escape at the end", "{\"abc\\", "invalid string escape", {}},
        {"white space everywhere", " \t{ \"t\" : { \"dtype\" : \"F32\" , \"shape\" : [ 2 ] , "
                                   "\"data_offsets\" : [ 0 , 8 ] } \n} ", "", {t}},
    };
}

}  // namespace

TEST(IoSafetensors, ScannerTable) {
    for (const ScanCase & c : scan_cases()) {
        SafeTensorIndex index;
        // error_message turns the outcome into text: the exception's message, or "(no exception)"
        // when the scan returns. Success and failure rows can then go through one call.
        const std::string error = error_message([&] { scan_safetensors_header(c.header, index); });
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.name;
            // After a failed scan the index may be partly filled, so nothing is asserted about it.
            continue;
        }
        // An ASSERT, because a dump of an index whose scan threw would only add a misleading
        // second failure. It ends the whole table at that row, unlike the EXPECT checks, which let
        // later rows run.
        ASSERT_EQ(error, "(no exception)") << c.name;
        std::vector<std::string> want = c.index;
        // The row is const and lists its lines in reading order, so a copy is sorted to match the
        // sorted dump.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(dump(index, nullptr), want) << c.name;
    }
}

// Seeds of the header fuzz target: every header of the scanner table and a
// written file's header; only when SAFETENSORS_FUZZ_CORPUS_DIR names a
// directory.
TEST(SafetensorsSeedCorpus, Write) {
    const char * dir = std::getenv("SAFETENSORS_FUZZ_CORPUS_DIR");
    // An unset and an empty variable both skip; an empty path would otherwise put the seeds into
    // the current directory.
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "SAFETENSORS_FUZZ_CORPUS_DIR is not set";
    }
    int i = 0;
    for (const ScanCase & c : scan_cases()) {
        // Seeds are bare header text without the eight length bytes, the same input that
        // scan_safetensors_header takes. They are numbered by row, so inserting a row shifts the
        // names after it.
        audio_test::write_bytes(fs::path(dir) / ("scan-" + std::to_string(i++)), c.header);
    }
    // Adds what the table lacks, text made by the writer itself: a name that needs escapes, a zero
    // dimension, an empty shape and the padding at the end.
    audio_test::write_bytes(fs::path(dir) / "written",
                            build_safetensors_header({{"w\n\"", "F16", {2, 0}, {}}, {"b", "BF16", {}, {1, 2}}}));
}

TEST(IoSafetensors, LoadIndex) {
    audio_test::ScratchDir dir;
    audio_test::write_bytes(dir / "empty.safetensors", with_length("{}"));
    // The extra "." in the path is deliberate: the index must report the canonical path, not the
    // spelling it was given.
    const SafeTensorIndex empty = load_safetensors_index(dir.path() / "." / "empty.safetensors");
    // Eight length bytes plus the two of "{}" put the data at 10, here also the end of the file. A
    // file without tensors loads.
    EXPECT_EQ(empty.data_offset, 10u);
    EXPECT_TRUE(empty.tensors.empty());
    EXPECT_TRUE(empty.metadata.empty());
    EXPECT_EQ(empty.path, fs::canonical(dir / "empty.safetensors"));

    const std::string header = "{\"__metadata__\":{\"arch\":\"x\"},\"t\":" + kEntry + "}";
    // Eight data bytes follow the header, as many as the 0 to 8 offsets of kEntry claim.
    audio_test::write_bytes(dir / "one.safetensors", with_length(header) + std::string(8, '\x01'));
    const SafeTensorIndex one = load_safetensors_index(dir / "one.safetensors");
    EXPECT_EQ(one.data_offset, header.size() + 8);
    EXPECT_EQ(one.metadata.at("arch"), "x");
    EXPECT_EQ(one.tensors.at("t").shape, (std::vector<int64_t>{2}));
}

TEST(IoSafetensors, LoadRefusals) {
    audio_test::ScratchDir dir;
    // The messages quote the path as passed in, so the expected texts are built from the same
    // scratch directory.
    const auto path_of = [&](const char * name) { return (dir / name).native(); };
    // Five bytes cannot hold the length field, so this fails before any length is known.
    audio_test::write_bytes(dir / "short", "abcde");
    // a length beyond what the file holds is refused before any allocation
    audio_test::write_bytes(dir / "long", std::string("\xff\xff\xff\xff\xff\xff\xff\xff{}", 10));
    // Keeps the length field, which says 2, but only one header byte: the file has 9 bytes where
    // 10 are needed.
    audio_test::write_bytes(dir / "one-over", with_length("{}").substr(0, 8) + "{");
    // The same check with a padded header: 8 + 8 bytes are needed and one is dropped, leaving 15.
    // What is missing is only a space, yet the file is refused.
    std::string cut = with_length("{}      ");
    audio_test::write_bytes(dir / "cut", cut.substr(0, cut.size() - 1));
    struct Case {
        const char * file;
        std::string error;
    };
    const Case cases[] = {
        {"absent", "failed to open safetensors file: " + path_of("absent") +
                       "; the file may be missing, malformed, or placed in the wrong location"},
        {"short", "failed to read safetensors header length: " + path_of("short")},
        {"long", "safetensors header length 18446744073709551615 exceeds the file size 10: " + path_of("long")},
        {"one-over", "safetensors header length 2 exceeds the file size 9: " + path_of("one-over")},
        {"cut", "safetensors header length 8 exceeds the file size 15: " + path_of("cut")},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(error_message([&] { load_safetensors_index(dir / c.file); }), c.error) << c.file;
    }

    // above the stated maximum, though the (sparse) file is large enough
    const uint64_t n = kSafetensorsMaxHeaderBytes + 1;
    audio_test::write_bytes(dir / "huge", with_length("").substr(0, 0));
    // The length field is built alone, since with_length would need a real header of that size.
    // Byte i takes bits 8*i and up, the lowest byte first.
    std::string length(8, '\0');
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    audio_test::write_bytes(dir / "huge", length);
    // Growing the file to n + 8 bytes makes the length agree with the file size, so the check
    // against the size passes and only the fixed maximum can refuse it. The added bytes read as
    // zeros and need not take up disk space.
    fs::resize_file(dir / "huge", n + 8);
    EXPECT_EQ(error_message([&] { load_safetensors_index(dir / "huge"); }),
              "safetensors header length 100000001 exceeds the maximum of 100000000 bytes: " + path_of("huge"));
}

TEST(IoSafetensors, WriterBytes) {
    audio_test::ScratchDir dir;
    // Neither directory exists yet, so this also shows that the writer creates missing parents.
    const fs::path out = dir / "nested" / "deeper" / "w.safetensors";
    // The names are given in reverse alphabetical order on purpose: a writer that sorted its
    // entries would change the bytes expected below.
    write_safetensors_file(out, {{"b", "F32", {1}, {1, 2, 3, 4}}, {"a", "I8", {2, 1}, {9, 8}}});
    // entry order kept, compact, padded with spaces to a multiple of 8
    const std::string header = "{\"b\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]},"
                               "\"a\":{\"dtype\":\"I8\",\"shape\":[2,1],\"data_offsets\":[4,6]}}";
    // Guards the four spaces written by hand below: 108 is rounded up to 112, which with the
    // length field puts the data at 120.
    ASSERT_EQ(header.size(), 108u);
    // The length field counts the padding, 112 and not 108. The data follows in entry order
    // without gaps, four bytes of b and then two of a.
    EXPECT_EQ(audio_test::read_bytes(out), with_length(header + "    ") + "\x01\x02\x03\x04\x09\x08");

    // 57 bytes of header become 64
    const std::vector<SafeTensorWriteEntry> e = {{"abcdefg", "F", {}, {}}};
    const std::string written = build_safetensors_header(e);
    EXPECT_EQ(written, "{\"abcdefg\":{\"dtype\":\"F\",\"shape\":[],\"data_offsets\":[0,0]}}       ");
    EXPECT_EQ(written.size(), 64u);
    write_safetensors_file(dir / "p.safetensors", e);
    // 64 is 0x40 in the lowest byte. The explicit count of 8 is needed because the literal holds
    // zero bytes, at which a plain C string would end.
    EXPECT_EQ(audio_test::read_bytes(dir / "p.safetensors").substr(0, 8), std::string("\x40\0\0\0\0\0\0\0", 8));

    // escapes: short forms, \u00xx for other controls, DEL and high bytes raw
    const std::string name = std::string("\b\t\n\f\r\"\\\x01\x1f\x7f\xC3\xA9", 12);
    EXPECT_EQ(build_safetensors_header({{name, "X", {}, {}}}),
              "{\"\\b\\t\\n\\f\\r\\\"\\\\\\u0001\\u001f\x7f\xC3\xA9\":{\"dtype\":\"X\",\"shape\":[],"
              "\"data_offsets\":[0,0]}} ");

    // metadata first, in the given order, and read back as a map
    const std::string with_meta = build_safetensors_header(e, {{"architecture", "Net\""}, {"v", "2"}});
    const std::string meta_text = "{\"__metadata__\":{\"architecture\":\"Net\\\"\",\"v\":\"2\"},"
                                  "\"abcdefg\":{\"dtype\":\"F\",\"shape\":[],\"data_offsets\":[0,0]}}";
    // The outer remainder matters when the text is already a multiple of 8: 8 - 0 would add eight
    // spaces, and the second % 8 turns that into none.
    EXPECT_EQ(with_meta, meta_text + std::string((8 - meta_text.size() % 8) % 8, ' '));
    // The value ends in a quote, so the escape must survive both writing and scanning for the maps
    // to be equal.
    write_safetensors_file(dir / "m.safetensors", e, {{"architecture", "Net\""}});
    EXPECT_EQ(load_safetensors_index(dir / "m.safetensors").metadata,
              (std::unordered_map<std::string, std::string>{{"architecture", "Net\""}}));

    // and what is written reads back
    const SafeTensorIndex index = load_safetensors_index(out);
    const BinaryBlob blob = read_binary_blob(out);
    // a comes first here only because dump sorts; its offsets 4 to 6 still show that it was
    // written after b.
    EXPECT_EQ(dump(index, &blob),
              (std::vector<std::string>{"offset\t120", "tensor\t61\tI8\t2,1\t4\t6\t0908",
                                        "tensor\t62\tF32\t1\t0\t4\t01020304"}));
}

TEST(IoSafetensors, WriterRefusalsMakeNoFile) {
    audio_test::ScratchDir dir;
    struct Case {
        const char * name;
        std::vector<SafeTensorWriteEntry> entries;
        const char * error;
    };
    // Each row breaks one rule, except the third, which breaks two: the message shows that an
    // empty name is reported before a negative dimension. The duplicate row puts another tensor
    // between the equal names, so comparing neighbours would not find it.
    const Case cases[] = {
        {"no entries", {}, "safetensors writer requires at least one tensor"},
        {"empty dtype", {{"a", "", {1}, {}}}, "safetensors writer received an unnamed tensor or dtype"},
        {"empty name before negative dim", {{"", "F32", {-1}, {}}},
         "safetensors writer received an unnamed tensor or dtype"},
        {"duplicate", {{"a", "F32", {}, {}}, {"b", "F32", {}, {}}, {"a", "F32", {}, {}}},
         "safetensors writer received duplicate tensor: a"},
        {"negative dim", {{"a", "F32", {}, {}}, {"n", "F32", {4, -1}, {}}},
         "safetensors writer received negative shape dimension: n"},
    };
    for (const Case & c : cases) {
        // The parent does not exist, so its absence afterwards shows that the entries are checked
        // before any directory is made. All rows share the path; if one created it, the later rows
        // would fail too.
        const fs::path out = dir / "sub" / "x.safetensors";
        EXPECT_EQ(error_message([&] { write_safetensors_file(out, c.entries); }), c.error) << c.name;
        EXPECT_FALSE(fs::exists(dir / "sub")) << c.name;
    }
}

namespace {

// Names of the direct children only, sorted because a directory iterator gives no set order.
// Comparing the full list is how the tests notice a temporary file left behind.
std::vector<std::string> directory_names(const fs::path & dir) {
    std::vector<std::string> names;
    for (const auto & e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().native());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(IoSafetensors, FailedWriteKeepsTheOldFile) {
    audio_test::ScratchDir dir;
    const fs::path out = dir / "model.safetensors";
    write_safetensors_file(out, {{"old", "U8", {3}, {1, 2, 3}}});
    // Kept as bytes, because the later check is that the old file is unchanged and not merely
    // still readable.
    const std::string old = audio_test::read_bytes(out);

    // writes beyond the file size limit fail (EFBIG, the signal ignored)
    struct rlimit saved {};
    // The limit applies to the whole process, so the old value must be known before it is lowered;
    // otherwise later tests would run under it.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {}, previous {};
    // By default SIGXFSZ ends the process. Once it is ignored, the write call returns the error
    // and the writer can report it.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // can raise the soft one again. The old file is far below 4096 bytes, while the new one
    // carries 10000 bytes of data.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // error_message catches the exception, so the limit and the signal handler are restored even
    // when the write fails, and before any check can print or return.
    const std::string error = error_message(
        [&] { write_safetensors_file(out, {{"new", "U8", {10000}, std::vector<uint8_t>(10000, 7)}}); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(error, "failed to write safetensors output file: " + out.native() + ": File too large");
    EXPECT_EQ(audio_test::read_bytes(out), old);
    // The old file is the only name left, so a temporary file used on the way has been removed.
    EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"model.safetensors"}));

    // a target that cannot be replaced (a directory) leaves nothing behind
    fs::create_directory(dir / "taken");
    // The directory is given a child so that it is not empty, which rules out treating it as an
    // empty place to be replaced.
    fs::create_directory(dir / "taken" / "x");
    EXPECT_EQ(error_message([&] { write_safetensors_file(dir / "taken", {{"t", "U8", {}, {1}}}); }),
              "failed to replace safetensors output file: " + (dir / "taken").native() + ": Is a directory");
    // The failure comes at the replacing step, after the data could be written, so the listing
    // must again show no temporary file.
    EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"model.safetensors", "taken"}));

    // a parent that is a file: the file system's own error
    EXPECT_THROW(write_safetensors_file(dir / "model.safetensors" / "x", {{"t", "U8", {}, {1}}}),
                 fs::filesystem_error);
}

namespace {

// Random entries with every escape class in names and dtypes.
std::vector<SafeTensorWriteEntry> random_entries(std::mt19937 & rng) {
    static const char * pieces[] = {"a", "Z", ".", "/", "\"", "\\", "\b", "\t", "\n", "\f", "\r",
                                    "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE6\xBC\xA2", " "};
    std::vector<SafeTensorWriteEntry> entries;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
        SafeTensorWriteEntry e;
        // The index keeps names distinct: there are at most six entries and no piece holds a
        // digit, so t0 with any tail differs from t1 with any tail. A repeated name would make the
        // writer refuse the whole set.
        e.name = "t" + std::to_string(i);
        for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
            e.name += pieces[rng() % std::size(pieces)];
        }
        // About one entry in four gets an odd dtype. The leading D and the plain F32 keep it from
        // being empty, which the writer refuses.
        e.dtype = rng() % 4 == 0 ? std::string("D") + pieces[rng() % std::size(pieces)] : "F32";
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
            // Up to three dimensions of 0 to 4 each, so scalars and zero-sized shapes turn up
            // among the entries.
            e.shape.push_back(rng() % 5);
        }
        // The byte count, 0 to 39, is drawn without regard to dtype or shape. These tests
        // therefore rely on the writer taking offsets from the bytes it is given; a check of size
        // against shape would need new data here.
        e.bytes.resize(rng() % 40);
        for (uint8_t & b : e.bytes) {
            b = static_cast<uint8_t>(rng());
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace

// A weights file that is a FIFO is refused by name rather than waited on;
// an output that is a link keeps pointing at the replaced file, and a
// device is written in place with its error reported.
TEST(HostileSafetensorsFiles, FifosLinksAndDevices) {
    audio_test::ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.safetensors").c_str(), 0600), 0);
    {
        // Opening a FIFO for reading normally blocks until a writer appears, so a loader without
        // the file type check would hang here. The rescuer lives only for this block, around the
        // one load.
        audio_test::FifoRescuer rescuer(dir / "pipe.safetensors");
        EXPECT_EQ(error_message([&] { load_safetensors_index(dir / "pipe.safetensors"); }),
                  "safetensors file is not a regular file: " + (dir / "pipe.safetensors").native());
    }
    write_safetensors_file(dir / "plain.safetensors", {{"t", "U8", {2}, {1, 2}}});
    // The same entries written to an ordinary path give the bytes expected behind the link below.
    const std::string bytes = audio_test::read_bytes(dir / "plain.safetensors");
    fs::create_directory(dir / "real");
    write_safetensors_file(dir / "real" / "m.safetensors", {{"old", "U8", {1}, {9}}});
    // A relative target is resolved from the directory that holds the link, not from the working
    // directory of the test.
    fs::create_symlink("real/m.safetensors", dir / "link.safetensors");
    write_safetensors_file(dir / "link.safetensors", {{"t", "U8", {2}, {1, 2}}});
    // Renaming a finished file onto the link's own path would replace the link itself, so the
    // writer has to work on the target.
    EXPECT_TRUE(fs::is_symlink(dir / "link.safetensors"));
    EXPECT_EQ(audio_test::read_bytes(dir / "real" / "m.safetensors"), bytes);
    // Checked in the target's directory, where a temporary file for that target could have been
    // left.
    EXPECT_EQ(directory_names(dir / "real"), (std::vector<std::string>{"m.safetensors"}));
    EXPECT_EQ(load_safetensors_index(dir / "link.safetensors").tensors.size(), 1u);

    const fs::path full = audio_test::device_node(dir, "full", 1, 7);
    EXPECT_EQ(error_message([&] { write_safetensors_file(full, {{"t", "U8", {2}, {1, 2}}}); }),
              "failed to write safetensors output file: " + full.native() + ": No space left on device");
    // The node must still be a device; replacing it with a regular file would have hidden the
    // error from the device.
    EXPECT_TRUE(fs::is_character_file(full));
}

TEST(IoSafetensors, WritersAgreeWithPython) {
    audio_test::ScratchDir dir;
    // The fixed seed makes a failing round repeatable. The generator's sequence is set by the C++
    // standard, and the entries use plain remainders instead of library distributions, which may
    // differ between implementations.
    std::mt19937 rng(33103);
    for (int round = 0; round < 12; ++round) {
        const std::vector<SafeTensorWriteEntry> entries = random_entries(rng);
        std::string manifest;
        std::vector<std::string> expected = {};
        // The running end of the data, kept independently of the writer: entries of 5 and 3 bytes
        // must get the offsets 0 to 5 and 5 to 8.
        uint64_t offset = 0;
        for (const SafeTensorWriteEntry & e : entries) {
            const std::string data(e.bytes.begin(), e.bytes.end());
            // One entry per manifest line in four tab-separated columns. Hex keeps the tabs and
            // newlines in random names and dtypes from splitting a line.
            manifest += audio_test::to_hex(e.name) + "\t" + audio_test::to_hex(e.dtype) + "\t" + join_dims(e.shape) +
                        "\t" + audio_test::to_hex(data) + "\n";
            // Python reports dtypes as text; the random ones hold no byte it would escape
            expected.push_back("tensor\t" + audio_test::to_hex(e.name) + "\t" + e.dtype + "\t" + join_dims(e.shape) +
                               "\t" + std::to_string(offset) + "\t" + std::to_string(offset + data.size()) + "\t" +
                               audio_test::to_hex(data));
            offset += data.size();
        }
        const fs::path ours = dir / "ours.safetensors";
        const fs::path theirs = dir / "theirs.safetensors";
        write_safetensors_file(ours, entries);
        audio_test::write_bytes(dir / "manifest", manifest);
        reference("write " + (dir / "manifest").native() + " " + theirs.native());
        // Hex keeps a mismatch readable in the test output. It is an ASSERT because once the files
        // differ, the Python dump below says nothing more.
        ASSERT_EQ(audio_test::to_hex(audio_test::read_bytes(ours)), audio_test::to_hex(audio_test::read_bytes(theirs)))
            << "round " << round;

        std::vector<std::string> got = audio_test::split_lines(reference("dump " + ours.native()));
        ASSERT_FALSE(got.empty());
        // These files have no metadata, so the offset line sorts before all the tensor lines and
        // is the first one. With metadata added to the entries this would remove the wrong line.
        got.erase(got.begin());  // the offset line
        // True when the dtypes hold only bytes 0x20 to 0x7E, whose text can be compared directly.
        // The cast to unsigned matters where char is signed, since bytes such as 0xC3 would
        // otherwise be negative.
        bool printable = true;
        for (const SafeTensorWriteEntry & e : entries) {
            printable = printable && std::all_of(e.dtype.begin(), e.dtype.end(), [](char c) {
                            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
                        });
        }
        if (printable) {
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(got, expected) << "round " << round;
        } else {
            // With another byte in a dtype the two sides may spell it differently, so only the
            // number of tensors is compared. The file bytes were already found equal above.
            EXPECT_EQ(got.size(), expected.size()) << "round " << round;
        }
    }
}

TEST(IoSafetensors, ReadsPythonFiles) {
    audio_test::ScratchDir dir;
    for (int seed = 1; seed <= 8; ++seed) {
        const fs::path file = dir / ("py" + std::to_string(seed) + ".safetensors");
        // The gen command does two things: it writes the file and prints the index and data it
        // should read as. It must therefore run before the load, and its lines must come in the
        // sorted form of dump.
        const std::vector<std::string> want =
            audio_test::split_lines(reference("gen " + std::to_string(seed) + " " + file.native()));
        const SafeTensorIndex index = load_safetensors_index(file);
        const BinaryBlob blob = read_binary_blob(file);
        EXPECT_EQ(dump(index, &blob), want) << "seed " << seed;
        // Each generated file is expected to hold two metadata pairs and a tensor named scalar
        // with an empty shape, so these cases cannot drop out of the generator unnoticed.
        EXPECT_EQ(index.metadata.size(), 2u);
        EXPECT_EQ(index.tensors.at("scalar").shape.size(), 0u);
    }
}

}  // namespace test_io_safetensors
