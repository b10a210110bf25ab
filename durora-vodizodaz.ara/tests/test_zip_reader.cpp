// The zip reader against archives written by Python's zipfile module
// (stored, deflated, and zip64 throughout): listing, names, whole reads,
// range reads in any order, streaming extraction, memory archives, the
// opening and error codes, and entries whose declared sizes, CRC or deflate
// data do not match what the archive holds.
#include "model_io/zip_reader.h"

#include "checkpoint_fixtures.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace test_zip_reader {

using checkpoint_fixtures::from_hex;
using checkpoint_fixtures::manifest;
using checkpoint_fixtures::read_file;

// The manifest maps an archive's short name to its path, so the tests name archives and not files.
std::string zip_case(const char * name) { return manifest()["zipcases"]["files"][name].get<std::string>(); }

// The expected bytes come from the manifest and not from an archive, so they stay independent of
// the reader under test.
std::vector<uint8_t> text_bytes() { return from_hex(manifest()["zipcases"]["text_hex"].get<std::string>()); }
std::vector<uint8_t> payload_bytes() { return from_hex(manifest()["zipcases"]["payload_hex"].get<std::string>()); }

// Owns the handle for the length of a test, also when an ASSERT leaves it early. Copying is
// deleted because two owners would close one handle twice. A failed open leaves z null, which
// zip_close accepts, so tests check z before they use it.
struct Zip {
    zip_handle * z;
    explicit Zip(const std::string & path) : z(zip_open(path.c_str(), 0, 'r')) {}
    ~Zip() { zip_close(z); }
    Zip(const Zip &) = delete;
    Zip & operator=(const Zip &) = delete;
};

std::vector<uint8_t> read_whole(zip_handle * z) {
    void *  buf  = nullptr;
    // A size no entry is expected to have, so a read that forgets to set it fails the comparison
    // with n.
    size_t  size = 12345;
    ssize_t n    = zip_entry_read(z, &buf, &size);
    std::vector<uint8_t> out;
    if (n >= 0 && buf != nullptr) {
        EXPECT_EQ((size_t) n, size);
        out.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
        // The reader allocates the buffer and the caller releases it with free. A failed read
        // falls through to an empty vector, which then differs from the expected bytes of an entry
        // that has some.
        free(buf);
    }
    return out;
}

TEST(ZipReader, OpenCodes) {
    struct Case {
        const char * name;
        std::string  path;
        // The level is checked even though reading does not compress. Only its low four bits
        // count: 27 is 16 + 11, so it is refused just as 11 is.
        int          level;
        char         mode;
        int          code;
    };
    const std::string good = zip_case("stored");
    const std::vector<Case> cases = {
        { "empty path", "", 0, 'r', -22 },
        { "level 11", good, 11, 'r', -5 },
        { "level 27 (low bits 11)", good, 27, 'r', -5 },
        { "mode x", good, 0, 'x', -4 },
        { "missing file", good + ".missing", 0, 'r', -30 },
        { "not a zip", zip_case("not_zip"), 0, 'r', -30 },
        { "a folder", checkpoint_fixtures::fixture_dir(), 0, 'r', -30 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // No case expects 99, so a code the function never wrote shows up as a mismatch.
        int          code = 99;
        zip_handle * z    = zip_openwitherror(c.path.c_str(), c.level, c.mode, &code);
        EXPECT_EQ(z, nullptr);
        EXPECT_EQ(code, c.code);
        // Null when the case passes; when it fails, this releases the handle that should not have
        // been opened.
        zip_close(z);
    }
    // A null path needs its own call because the table's std::string cannot hold one. It gets the
    // same code as the empty path.
    int code = 99;
    EXPECT_EQ(zip_openwitherror(nullptr, 0, 'r', &code), nullptr);
    EXPECT_EQ(code, -22);
    // a negative level stands for the default and opens
    zip_handle * z = zip_openwitherror(good.c_str(), -1, 'r', &code);
    EXPECT_NE(z, nullptr);
    // The code still held -22 from the refused open above, so success has to write 0 and not
    // merely leave the variable alone.
    EXPECT_EQ(code, 0);
    zip_close(z);
}

TEST(ZipReader, ErrorTexts) {
    // Texts exist for -1 down to -32. Zero, positive values and anything below that range give
    // null, so a caller must not print the result unchecked.
    EXPECT_EQ(zip_strerror(0), nullptr);
    EXPECT_EQ(zip_strerror(-33), nullptr);
    EXPECT_EQ(zip_strerror(1), nullptr);
    EXPECT_STREQ(zip_strerror(-1), "not initialized");
    EXPECT_STREQ(zip_strerror(-4), "invalid zip mode");
    EXPECT_STREQ(zip_strerror(-18), "extracting data using no memory allocation");
    EXPECT_STREQ(zip_strerror(-32), "cannot initialize writer from reader");
}

// Every archive form lists the same entries, in directory order, with
// backslashes read as "/", and reads back the bytes that were written.
TEST(ZipReader, ListsAndReadsEveryForm) {
    // One expected list serves all the forms, so they must agree on order, names, sizes and
    // contents whatever the storage method.
    const nlohmann::json & entries = manifest()["zipcases"]["entries"];
    for (const char * form : { "stored", "deflated", "zip64" }) {
        SCOPED_TRACE(form);
        Zip zip(zip_case(form));
        ASSERT_NE(zip.z, nullptr);
        EXPECT_EQ(zip_is64(zip.z), std::string(form) == "zip64" ? 1 : 0);
        ASSERT_EQ(zip_entries_total(zip.z), (ssize_t) entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const nlohmann::json & e = entries[i];
            SCOPED_TRACE(e["name"].get<std::string>());
            ASSERT_EQ(zip_entry_openbyindex(zip.z, i), 0);
            EXPECT_STREQ(zip_entry_name(zip.z), e["name"].get<std::string>().c_str());
            EXPECT_EQ(zip_entry_index(zip.z), (ssize_t) i);
            EXPECT_EQ(zip_entry_size(zip.z), e["size"].get<uint64_t>());
            EXPECT_EQ(zip_entry_isdir(zip.z), e["is_dir"].get<bool>() ? 1 : 0);
            // Folders are skipped because reading one is an error, tested on its own below.
            if (!e["is_dir"].get<bool>()) {
                EXPECT_EQ(read_whole(zip.z), from_hex(e["hex"].get<std::string>()));
            }
            EXPECT_EQ(zip_entry_close(zip.z), 0);
            // Closing the entry drops the current selection while the archive stays open, so the
            // next index can be opened on the same handle.
            EXPECT_EQ(zip_entry_name(zip.z), nullptr);
        }
        // The total is the first index out of range: with n entries, n - 1 is the last that opens.
        EXPECT_EQ(zip_entry_openbyindex(zip.z, entries.size()), -10);
    }
}

TEST(ZipReader, DirectoryAndBufferLimits) {
    Zip zip(zip_case("deflated"));
    ASSERT_NE(zip.z, nullptr);
    ASSERT_EQ(zip_entry_openbyindex(zip.z, 1), 0);  // "dir/"
    // Points at a live object, so a refused read that clears or replaces the pointer is noticed. A
    // caller's pointer and size must survive this error untouched.
    void * sentinel = &zip;
    void * buf      = sentinel;
    size_t size     = 7;
    EXPECT_EQ(zip_entry_read(zip.z, &buf, &size), -17);
    EXPECT_EQ(buf, sentinel);
    EXPECT_EQ(size, 7u);
    uint8_t one;
    // A folder is refused even for a range of no bytes, which a file entry would answer with 0.
    EXPECT_EQ(zip_entry_read_range(zip.z, 0, &one, 0), -17);

    const std::vector<uint8_t> text = text_bytes();
    // Opening an entry while another is still open simply replaces the selection; no close is
    // needed in between.
    ASSERT_EQ(zip_entry_opencasesensitive(zip.z, "Text.txt"), 0);
    // One byte too few, 7699 for 7700, is refused as a whole and not filled partway. The exact
    // buffer then works on the same open entry.
    std::vector<uint8_t> small(text.size() - 1);
    EXPECT_EQ(zip_entry_noallocread(zip.z, small.data(), small.size()), -18);
    std::vector<uint8_t> exact(text.size());
    EXPECT_EQ(zip_entry_noallocread(zip.z, exact.data(), exact.size()), (ssize_t) text.size());
    EXPECT_EQ(exact, text);

    // the empty deflated entry: a real (empty) stream, read as 0 bytes
    ASSERT_EQ(zip_entry_open(zip.z, "empty"), 0);
    // A return of 0 is not enough to recognise an empty entry: here the buffer is set and must be
    // freed, while an entry that fails to decode also returns 0 but with a null buffer.
    buf = nullptr;
    EXPECT_EQ(zip_entry_read(zip.z, &buf, &size), 0);
    EXPECT_NE(buf, nullptr);
    EXPECT_EQ(size, 0u);
    free(buf);
}

TEST(ZipReader, OpensByName) {
    Zip zip(zip_case("stored"));
    ASSERT_NE(zip.z, nullptr);
    // The plain open ignores case and still reports the name as the archive spells it; the
    // case-sensitive one finds nothing for the same spelling.
    EXPECT_EQ(zip_entry_open(zip.z, "text.TXT"), 0);
    EXPECT_STREQ(zip_entry_name(zip.z), "Text.txt");
    EXPECT_EQ(zip_entry_opencasesensitive(zip.z, "text.TXT"), -3);
    EXPECT_EQ(zip_entry_opencasesensitive(zip.z, "a/b/c.bin"), 0);
    // Backslashes in the requested name are read as slashes too, so both spellings lead to entry
    // 0.
    EXPECT_EQ(zip_entry_opencasesensitive(zip.z, "a\\b\\c.bin"), 0);
    EXPECT_EQ(zip_entry_index(zip.z), 0);
    // An empty or null name is a bad argument, -2, and is kept apart from a name that is not in
    // the archive, -3.
    EXPECT_EQ(zip_entry_open(zip.z, ""), -2);
    EXPECT_EQ(zip_entry_open(zip.z, nullptr), -2);
    EXPECT_EQ(zip_entry_open(zip.z, "missing"), -3);
}

// Ranges read in ascending order, backwards and overlapping give the
// entry's bytes, stored or deflated; ranges past the end are refused.
TEST(ZipReader, RangeReads) {
    const std::vector<uint8_t> text = text_bytes();
    struct Range {
        uint64_t offset;
        size_t   size;
    };
    // The order matters for a deflated entry, which can only be decoded forwards: 0 to 1010 runs
    // on, 4000 skips ahead, and 3 lies behind the position reached, so decoding must start over.
    // The range at 7700 is empty and sits exactly at the end, which is allowed.
    const std::vector<Range> ranges = {
        { 0, 10 }, { 10, 1000 }, { 4000, 3700 }, { 3, 5 }, { 7699, 1 }, { 0, 7700 }, { 7700, 0 }, { 2000, 2000 },
    };
    // The offsets in the table are written for this length, so a changed fixture stops here and
    // not in a confusing range failure.
    ASSERT_EQ(text.size(), 7700u);
    for (const char * form : { "stored", "deflated", "zip64" }) {
        SCOPED_TRACE(form);
        Zip zip(zip_case(form));
        ASSERT_NE(zip.z, nullptr);
        ASSERT_EQ(zip_entry_opencasesensitive(zip.z, "Text.txt"), 0);
        EXPECT_EQ(zip_entry_is_stored(zip.z), std::string(form) == "stored" ? 1 : 0);
        for (const Range & r : ranges) {
            SCOPED_TRACE(testing::Message() << r.offset << "+" << r.size);
            // The extra byte is a guard: it must still be 0xee afterwards, or the read wrote past
            // the size it was given.
            std::vector<uint8_t> got(r.size + 1, 0xee);
            ASSERT_EQ(zip_entry_read_range(zip.z, r.offset, got.data(), r.size), (ssize_t) r.size);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + (ptrdiff_t) r.size, text.begin() + (ptrdiff_t) r.offset));
            EXPECT_EQ(got[r.size], 0xee);
        }
        // an empty range needs no buffer
        EXPECT_EQ(zip_entry_read_range(zip.z, 100, nullptr, 0), 0);
        uint8_t b[2];
        // 7699 + 2 ends at 7701, one past the entry. An offset of 7701 is refused even for no
        // bytes, and UINT64_MAX + 1 would wrap to 0, so the bound has to hold without trusting
        // that sum.
        EXPECT_EQ(zip_entry_read_range(zip.z, 7699, b, 2), -10);
        EXPECT_EQ(zip_entry_read_range(zip.z, 7701, b, 0), -10);
        EXPECT_EQ(zip_entry_read_range(zip.z, UINT64_MAX, b, 1), -10);
    }
}

TEST(ZipReader, ExtractStreamsPiecesInOrder) {
    Zip zip(zip_case("zip64"));
    ASSERT_NE(zip.z, nullptr);
    ASSERT_EQ(zip_entry_opencasesensitive(zip.z, "a/b/c.bin"), 0);
    struct Sink {
        std::vector<uint8_t> bytes;
        bool                 ordered = true;
    } sink;
    // The lambda captures nothing so that it can be passed as a plain function pointer; its state
    // travels through arg. Each piece must start where the bytes gathered so far end, which rules
    // out gaps, repeats and reordering.
    auto cb = [](void * arg, uint64_t offset, const void * data, size_t size) -> size_t {
        Sink * s = static_cast<Sink *>(arg);
        s->ordered = s->ordered && offset == s->bytes.size();
        s->bytes.insert(s->bytes.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
        return size;
    };
    EXPECT_EQ(zip_entry_extract(zip.z, cb, &sink), 0);
    EXPECT_TRUE(sink.ordered);
    EXPECT_EQ(sink.bytes, payload_bytes());
    // The return value is the number of bytes taken. Taking fewer than offered stops the
    // extraction and turns it into an error.
    auto refuse = [](void *, uint64_t, const void *, size_t) -> size_t { return 0; };
    EXPECT_EQ(zip_entry_extract(zip.z, refuse, nullptr), -10);
}

TEST(ZipReader, MemoryArchive) {
    const std::vector<uint8_t> bytes = read_file(zip_case("deflated"));
    int          code = 99;
    zip_handle * z    = zip_stream_openwitherror(bytes.data(), bytes.size(), 0, 'r', &code);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(zip_entry_opencasesensitive(z, "Text.txt"), 0);
    EXPECT_EQ(read_whole(z), text_bytes());
    std::vector<uint8_t> mid(100);
    EXPECT_EQ(zip_entry_read_range(z, 5000, mid.data(), mid.size()), 100);
    EXPECT_TRUE(std::equal(mid.begin(), mid.end(), text_bytes().begin() + 5000));
    zip_stream_close(z);
    // Missing data gets the code of a file that is not a zip, and a memory archive cannot be
    // opened for writing through this call.
    EXPECT_EQ(zip_stream_openwitherror(nullptr, 10, 0, 'r', &code), nullptr);
    EXPECT_EQ(code, -30);
    EXPECT_EQ(zip_stream_openwitherror(bytes.data(), bytes.size(), 0, 'w', &code), nullptr);
    EXPECT_EQ(code, -4);
    // an archive cut before its end records is not one
    EXPECT_EQ(zip_stream_open(bytes.data(), bytes.size() - 30, 0, 'r'), nullptr);
}

// Entries whose directory promises what the data cannot give: every way of
// reading them fails, and no buffer is sized from the lie.
TEST(ZipReader, EntriesThatDoNotMatchTheirData) {
    struct Case {
        const char * file;
        const char * entry;
        bool         head_readable;  // the first bytes still come out of a range read
    };
    const std::vector<Case> cases = {
        { "oversized_stored", "a/b/c.bin", false },
        { "long_deflated", "Text.txt", true },
        { "bomb_deflated", "Text.txt", false },
        { "short_deflated", "Text.txt", true },
        { "bad_crc", "Text.txt", true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.file);
        Zip zip(zip_case(c.file));
        ASSERT_NE(zip.z, nullptr);
        ASSERT_EQ(zip_entry_opencasesensitive(zip.z, c.entry), 0);
        // Opening succeeds because it goes by the directory; the mismatch shows only on reading.
        // The pointer starts non-null so that the reset to null is visible, while size has to keep
        // its 3.
        void * buf  = &zip;
        size_t size = 3;
        EXPECT_EQ(zip_entry_read(zip.z, &buf, &size), 0);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(size, 3u);
        const uint64_t       declared = zip_entry_size(zip.z);
        // The declared size may be huge, so the test does not allocate from it either: at 1 MiB or
        // more it takes 16 bytes and leaves out the whole-entry reads.
        std::vector<uint8_t> big(declared < (1u << 20) ? declared : 16);
        if (declared < (1u << 20)) {
            // The buffer is as large as the entry claims to be, yet the answer is the code for a
            // buffer that is too small, so -18 also covers data that does not fit its declaration.
            EXPECT_EQ(zip_entry_noallocread(zip.z, big.data(), big.size()), -18);
            // the whole range through the stream fails at its end too
            EXPECT_EQ(zip_entry_read_range(zip.z, 0, big.data(), big.size()), -28);
        }
        uint8_t head[16];
        // Where the start decodes, the fault is met only further on, so a short range succeeds
        // although the whole range failed just before. A good partial read therefore says nothing
        // about the rest of the entry.
        EXPECT_EQ(zip_entry_read_range(zip.z, 0, head, sizeof(head)), c.head_readable ? 16 : -28);
        // Takes all it is offered, so the error can only come from the entry and not from the
        // callback.
        auto keep = [](void *, uint64_t, const void *, size_t size) -> size_t { return size; };
        EXPECT_EQ(zip_entry_extract(zip.z, keep, nullptr), -10);
    }
    // the other entries of the archive with the lying stored entry still read
    Zip zip(zip_case("oversized_stored"));
    ASSERT_EQ(zip_entry_opencasesensitive(zip.z, "Text.txt"), 0);
    EXPECT_EQ(read_whole(zip.z), text_bytes());
}

TEST(ZipReader, NullHandleAndNoEntry) {
    // The codes are not uniform: most calls answer a null handle with -1, the reads with -3, the
    // name with null and the size with 0, which an empty entry has as well.
    EXPECT_EQ(zip_entries_total(nullptr), -1);
    EXPECT_EQ(zip_is64(nullptr), -1);
    EXPECT_EQ(zip_entry_openbyindex(nullptr, 0), -1);
    EXPECT_EQ(zip_entry_open(nullptr, "x"), -1);
    EXPECT_EQ(zip_entry_close(nullptr), -1);
    EXPECT_EQ(zip_entry_name(nullptr), nullptr);
    EXPECT_EQ(zip_entry_index(nullptr), -1);
    EXPECT_EQ(zip_entry_size(nullptr), 0u);
    void * buf = nullptr;
    size_t size = 0;
    EXPECT_EQ(zip_entry_read(nullptr, &buf, &size), -3);
    EXPECT_EQ(zip_entry_noallocread(nullptr, &size, sizeof(size)), -3);
    zip_close(nullptr);

    // From here the archive is open but no entry is selected. The reads give the same -3 as for a
    // null handle, while the folder question gives -10, so its result must be compared with 1 and
    // not merely tested for being non-zero.
    Zip zip(zip_case("stored"));
    ASSERT_NE(zip.z, nullptr);
    EXPECT_EQ(zip_entry_read(zip.z, &buf, &size), -3);
    EXPECT_EQ(zip_entry_noallocread(zip.z, &size, sizeof(size)), -3);
    EXPECT_EQ(zip_entry_read_range(zip.z, 0, &size, 1), -3);
    EXPECT_EQ(zip_entry_isdir(zip.z), -10);
    EXPECT_EQ(zip_entry_index(zip.z), -1);
}

} // namespace test_zip_reader
