// Binary files: mapping versus reading, the page span that discard_range
// advises (a table against hand-computed spans, and the advice itself seen
// through the recording seam), move and reset semantics, the element
// readers, and the refusal of files that are not regular.
#include "framework/io/binary_file.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace test_io_binary {

using namespace engine::io;
using audio_test::error_message;

namespace {

// One request as it reached the seam. It is kept as raw address and length, so a test can compare
// both exactly against the blob's own data pointer.
struct AdviceCall {
    const void * addr;
    size_t length;
};
// Shared by record_advice, which carries no state of its own, and the tests that read it. Entries
// outlive the RecordAdvice that collected them; the next one clears them.
std::vector<AdviceCall> g_advice;

void record_advice(const void * addr, size_t length) { g_advice.push_back({addr, length}); }

// Scoped swap of the advice function: the constructor keeps the function that was installed and
// the destructor puts it back, also when an ASSERT leaves the test early. Without that, later
// tests would go on recording instead of advising.
struct RecordAdvice {
    PageAdviceFn previous;
    RecordAdvice() : previous(set_page_advice_function(record_advice)) { g_advice.clear(); }
    ~RecordAdvice() { set_page_advice_function(previous); }
};

// Repeatable filler: byte i is (i * 131 + 7) mod 256, so it starts 7, 138, 13. As 131 is odd, all
// 256 values occur before the sequence repeats, zero bytes included.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    return s;
}

}  // namespace

TEST(IoBinary, DiscardSpan) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char * name;
        uint64_t offset, length, mapped;
        long page;
        uint64_t begin, end;
    };
    // Spans are half-open, with the begin rounded down and the end rounded up to a page, then cut
    // to the mapping. Bytes 5000 to 5100 touch only the page 4096 to 8192. For 19000 + 5000 the
    // end is cut to 20000, which is not a page multiple. 10 + max would wrap to 9 if added
    // plainly, yet must cover everything. A span with nothing to advise is 0, 0.
    const Case cases[] = {
        {"touching pages are whole", 5000, 100, 20000, 4096, 4096, 8192},
        {"zero length", 0, 0, 20000, 4096, 0, 0},
        {"offset at the end", 20000, 10, 20000, 4096, 0, 0},
        {"offset past the end", 30000, 10, 20000, 4096, 0, 0},
        {"cut at the mapping's end", 19000, 5000, 20000, 4096, 16384, 20000},
        {"length that would wrap", 10, max, 20000, 4096, 0, 20000},
        {"page below one", 0, 100, 20000, 0, 0, 0},
        {"aligned", 8192, 4096, 20000, 4096, 8192, 12288},
        {"one byte", 4095, 1, 20000, 4096, 0, 4096},
    };
    for (const Case & c : cases) {
        const PageSpan s = discard_span(c.offset, c.length, c.mapped, c.page);
        EXPECT_EQ(s.begin, c.begin) << c.name;
        EXPECT_EQ(s.end, c.end) << c.name;
    }
}

TEST(IoBinary, MappedBlobAndAdvice) {
    audio_test::ScratchDir dir;
    const std::string content = pattern(20000);
    audio_test::write_bytes(dir / "w.bin", content);
    BinaryBlob blob = read_binary_blob(dir / "w.bin");
    // Asserted, since the advice checks below mean something only for a mapped blob.
    ASSERT_TRUE(blob.is_mapped());
    ASSERT_EQ(blob.size(), content.size());
    EXPECT_EQ(std::memcmp(blob.data(), content.data(), content.size()), 0);

    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    {
        // The recorder lives only inside this block, so the discard after it goes to the function
        // that was installed before.
        RecordAdvice rec;
        // With 4096-byte pages this asks for bytes 4106 to 4206, which widen to the second page:
        // address data + 4096, length 4096. The next two calls have empty spans, and the single
        // recorded entry shows that neither reaches the advice function.
        blob.discard_range(page + 10, 100);
        blob.discard_range(0, 0);
        blob.discard_range(20000, 5);
        ASSERT_EQ(g_advice.size(), 1u);
        EXPECT_EQ(g_advice[0].addr, blob.data() + page);
        EXPECT_EQ(g_advice[0].length, page);
    }
    // the real advice changes no contents
    blob.discard_range(0, blob.size());
    EXPECT_EQ(std::memcmp(blob.data(), content.data(), content.size()), 0);

    // moving: the source is empty, the target keeps the mapping alive
    BinaryBlob target = std::move(blob);
    EXPECT_TRUE(blob.empty());
    EXPECT_FALSE(blob.is_mapped());
    // Resetting and reassigning the emptied source must not release the mapping that target now
    // owns; if it did, the comparison below would read unmapped memory.
    blob.reset();
    blob = BinaryBlob();
    EXPECT_TRUE(target.is_mapped());
    EXPECT_EQ(std::memcmp(target.data(), content.data(), content.size()), 0);

    BinaryBlob & alias = target;  // moving onto itself keeps the mapping
    // An assignment that released its own mapping before taking over the source's would be left
    // with nothing here.
    target = std::move(alias);
    EXPECT_EQ(target.size(), content.size());
    target.reset();
    EXPECT_EQ(target.size(), 0u);
    EXPECT_FALSE(target.is_mapped());
}

// The range 0 to 3 is not empty, so it is the ownership that suppresses the call. Vector memory
// shares its pages with other heap data, and a span widened to whole pages would cover that too.
TEST(IoBinary, OwnedBlobTakesNoAdvice) {
    RecordAdvice rec;
    BinaryBlob blob(std::vector<uint8_t>{1, 2, 3});
    blob.discard_range(0, 3);
    EXPECT_TRUE(g_advice.empty());
    EXPECT_EQ(blob.size(), 3u);
    blob.reset();
    EXPECT_TRUE(blob.empty());
}

// A mapping of length zero is an error in POSIX, so an empty file has to come back as an unmapped,
// empty blob and not as a failure. Zero bytes are also a whole number of elements, so the typed
// readers return empty vectors.
TEST(IoBinary, EmptyFile) {
    audio_test::ScratchDir dir;
    audio_test::write_bytes(dir / "empty", "");
    const BinaryBlob blob = read_binary_blob(dir / "empty");
    EXPECT_TRUE(blob.empty());
    EXPECT_FALSE(blob.is_mapped());
    EXPECT_TRUE(read_binary_file(dir / "empty").empty());
    EXPECT_TRUE(read_f32_file(dir / "empty").empty());
    EXPECT_TRUE(read_i32_file(dir / "empty").empty());
}

TEST(IoBinary, ElementFiles) {
    audio_test::ScratchDir dir;
    const float f[3] = {1.5f, -0.0f, 3.0e-20f};
    const int32_t i[2] = {-7, 0x7FFFFFFF};
    // The fixture is the array's memory as it stands, so the readers are checked against the
    // host's own byte order and float layout.
    audio_test::write_bytes(dir / "f", std::string(reinterpret_cast<const char *>(f), sizeof f));
    audio_test::write_bytes(dir / "i", std::string(reinterpret_cast<const char *>(i), sizeof i));
    // Six bytes suit the byte reader but leave a remainder of 2 for 4-byte elements, which must be
    // refused, not cut down to one element.
    audio_test::write_bytes(dir / "six", "abcdef");
    EXPECT_EQ(read_f32_file(dir / "f"), (std::vector<float>{1.5f, -0.0f, 3.0e-20f}));
    EXPECT_EQ(read_i32_file(dir / "i"), (std::vector<int32_t>{-7, 0x7FFFFFFF}));
    EXPECT_EQ(read_binary_file(dir / "six"), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
    EXPECT_EQ(error_message([&] { read_i32_file(dir / "six"); }),
              "binary file has invalid size for requested element type: " + (dir / "six").native());
}

TEST(IoBinary, BoundedElementFiles) {
    audio_test::ScratchDir dir;
    const float f[2] = {0.25f, -8.0f};
    audio_test::write_bytes(dir / "f", std::string(reinterpret_cast<const char *>(f), sizeof f));
    // The bound counts bytes, not elements, and is inclusive: two floats take 8 bytes, so 8 passes
    // and 7 is refused.
    EXPECT_EQ(read_bounded_f32_file(dir / "f", 8, "Song noise"), (std::vector<float>{0.25f, -8.0f}));
    EXPECT_EQ(error_message([&] { read_bounded_f32_file(dir / "f", 7, "Song noise"); }),
              "Song noise is larger than 7 bytes: " + (dir / "f").native());
    const std::filesystem::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_message([&] { read_bounded_f32_file(fifo, 8, "Song noise"); }),
              "Song noise is not a regular file: " + fifo.native());
    // A failed open keeps the general message; the label appears only once the file is open and
    // its type or size is refused.
    EXPECT_EQ(error_message([&] { read_bounded_f32_file(dir / "absent", 8, "Song noise"); }),
              "failed to open binary file: " + (dir / "absent").native());
}

TEST(IoBinary, RefusesMissingAndIrregularFiles) {
    audio_test::ScratchDir dir;
    const std::filesystem::path missing = dir / "missing.bin";
    EXPECT_EQ(error_message([&] { read_binary_blob(missing); }), "failed to open binary file: " + missing.native());
    EXPECT_EQ(error_message([&] { read_f32_file(missing); }), "failed to open binary file: " + missing.native());

    // a FIFO with no writer would block a plain open; it is refused at once
    const std::filesystem::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A directory can be opened for reading on POSIX, so a successful open alone does not rule it
    // out.
    std::filesystem::create_directory(dir / "folder");
    for (const std::filesystem::path & p : {fifo, dir / "folder"}) {
        const std::string want = "binary file is not a regular file: " + p.native();
        EXPECT_EQ(error_message([&] { read_binary_blob(p); }), want);
        EXPECT_EQ(error_message([&] { read_binary_file(p); }), want);
        EXPECT_EQ(error_message([&] { read_i32_file(p); }), want);
    }
}

}  // namespace test_io_binary
