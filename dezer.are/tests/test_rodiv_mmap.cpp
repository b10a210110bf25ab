// Files, mappings, read-ahead and huge-page advice and memory locks. The
// recording OS layer shows the exact advice, unmap and lock calls; one test
// unmaps for real and asks the kernel (mincore) which pages are left, and one
// asks it (/proc/self/smaps) which pages of a mapping are huge. The page size
// comes from the system.
#include "rodiv-mmap.h"
#include "rodiv_test_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#ifndef MADV_COLLAPSE
#    define MADV_COLLAPSE 25
#endif

namespace test_rodiv_mmap {

using rodiv_test::RecordingOs;
using rodiv_test::RodivLogCapture;
using Call = RecordingOs::Call;

namespace {

const size_t P = rodiv_os_page_size();

// A temporary file with n bytes of a known pattern, written at once or in
// writes of `piece` bytes (a page at a time leaves the file's cache in small
// pages, where one large write may leave it in huge ones).
// With Sparse, n bytes of a sparse file instead, nothing written (for the
// recording layer, which never reads the pages).
struct TempFile {
    struct Sparse {};
    std::string path;
    TempFile(size_t n, Sparse) {
        const int fd = create();
        EXPECT_EQ(ftruncate(fd, off_t(n)), 0);
        close(fd);
    }
    explicit TempFile(size_t n, size_t piece = 0) {
        const int fd = create();
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) {
            bytes[i] = uint8_t(i * 7 + 1);
        }
        piece = piece == 0 ? n : piece;
        for (size_t at = 0; at < n; at += piece) {
            const size_t len = std::min(piece, n - at);
            EXPECT_EQ(write(fd, bytes.data() + at, len), ssize_t(len));
        }
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }

  private:
    int create() {
        char tmpl[] = "/tmp/rodiv_mmap_XXXXXX";
        const int fd = mkstemp(tmpl);
        path = tmpl;
        return fd;
    }
};

TEST(RodivFile, ReadsExactlyOrThrows) {
    TempFile tf(100);
    rodiv_file f(tf.path.c_str(), "rb");
    EXPECT_EQ(f.size(), 100u);
    EXPECT_EQ(f.read_alignment(), 1u);
    EXPECT_FALSE(f.has_direct_io());

    uint8_t buf[8];
    f.seek(10, SEEK_SET);
    f.read_raw(buf, 2);
    EXPECT_EQ(buf[0], uint8_t(71));
    EXPECT_EQ(f.tell(), 12u);

    struct Case {
        const char * name;
        size_t       pos;
        size_t       n;
        const char * want;
    };
    const Case cases[] = {
        { "reaching past the end", 96, 8, "unexpectedly reached end of file" },
        { "at the end", 100, 1, "unexpectedly reached end of file" },
        { "beyond the end", 150, 4, "unexpectedly reached end of file" },
        { "nothing at the end", 100, 0, "" },
        { "the last bytes", 92, 8, "" },
    };
    for (const auto & c : cases) {
        f.seek(c.pos, SEEK_SET);
        EXPECT_EQ(rodiv_test::thrown_text([&] { f.read_raw(buf, c.n); }), c.want) << c.name;
        f.seek(c.pos, SEEK_SET);
        EXPECT_EQ(rodiv_test::thrown_text([&] { f.read_raw_unsafe(buf, c.n); }), c.want) << c.name;
    }
    f.seek(96, SEEK_SET);
    EXPECT_EQ(rodiv_test::thrown_text([&] { f.read_u32(); }), "");
    EXPECT_EQ(rodiv_test::thrown_text([&] { f.read_u32(); }), "unexpectedly reached end of file");
}

TEST(RodivFile, OpenFailureNamesThePath) {
    EXPECT_EQ(rodiv_test::thrown_text([] { rodiv_file f("/nonexistent/dir/x.gguf", "rb"); }),
              "failed to open /nonexistent/dir/x.gguf: No such file or directory");
}

// Reading opens regular files only, at once: a FIFO (held open here for
// reading and writing, so that an open that waited for a writer would not
// hang the test but fail late), a directory or a device is refused by name.
// Writing still reaches a device.
TEST(HostileRodivFile, ReadingRefusesWhatIsNotARegularFile) {
    char dir[] = "/tmp/rodiv_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/model.gguf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    for (const std::string & path : { fifo, std::string(dir), std::string("/dev/zero") }) {
        EXPECT_EQ(rodiv_test::thrown_text([&] { rodiv_file f(path.c_str(), "rb"); }),
                  "failed to open " + path + ": not a regular file");
        std::string reason;
        EXPECT_EQ(rodiv_fopen_regular(path.c_str(), reason), nullptr) << path;
        EXPECT_EQ(reason, "not a regular file") << path;
    }
    EXPECT_EQ(rodiv_test::thrown_text([] { rodiv_file f("/dev/null", "wb"); }), "");
    close(held);
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(RodivFile, WritesAndReadsBack) {
    TempFile tf(0);
    {
        rodiv_file f(tf.path.c_str(), "wb");
        f.write_u32(0x01020304u);
        f.write_raw("xyz", 3);
        f.write_raw(nullptr, 0);
    }
    rodiv_file f(tf.path.c_str(), "rb");
    EXPECT_EQ(f.size(), 7u);
    EXPECT_EQ(f.read_u32(), 0x01020304u);
    char s[3];
    f.read_raw(s, 3);
    EXPECT_EQ(std::string(s, 3), "xyz");
}

TEST(RodivFile, SeekAndWriteFailures) {
    TempFile tf(10);
    rodiv_file f(tf.path.c_str(), "rb");
    EXPECT_EQ(rodiv_test::thrown_text([&] { f.seek(size_t(-1), SEEK_SET); }), "seek error: Invalid argument");
    f.seek(4, SEEK_SET);
    f.seek(size_t(-2), SEEK_CUR);
    EXPECT_EQ(f.tell(), 2u);

    rodiv_file full("/dev/full", "wb");
    std::vector<uint8_t> big(1 << 20, 1);
    EXPECT_EQ(rodiv_test::thrown_text([&] { full.write_raw(big.data(), big.size()); }),
              "write error: No space left on device");
}

TEST(RodivFile, WrappedStreamIsRewoundAndLeftOpen) {
    TempFile tf(64);
    FILE * fp = fopen(tf.path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    fseek(fp, 10, SEEK_SET);
    {
        rodiv_file f(fp);
        EXPECT_EQ(f.size(), 64u);
        EXPECT_EQ(f.tell(), 0u);
        EXPECT_EQ(f.file_id(), fileno(fp));
    }
    EXPECT_EQ(fgetc(fp), 1);  // still open, at the first byte
    fclose(fp);
}

TEST(RodivMmap, ReadAheadAroundRandomRanges) {
    // 20,000 bytes with 4 KiB pages; the same shape with other page sizes.
    const size_t size = 4 * P + (20000 - 4 * 4096);
    TempFile tf(size);
    rodiv_file f(tf.path.c_str(), "rb");
    RecordingOs os;
    {
        rodiv_mmap map(&f, SIZE_MAX, false, { { 3 * P, 4 * P }, { P, 2 * P } });
        const std::vector<Call> want = {
            { "posix_madvise", 0, P, POSIX_MADV_WILLNEED },
            { "posix_madvise", 2 * P, P, POSIX_MADV_WILLNEED },
            { "posix_madvise", 4 * P, size - 4 * P, POSIX_MADV_WILLNEED },
            { "posix_madvise", 3 * P, P, POSIX_MADV_RANDOM },
            { "posix_madvise", P, P, POSIX_MADV_RANDOM },
        };
        EXPECT_EQ(os.named("posix_madvise"), want);
        EXPECT_EQ(map.size(), size);
        EXPECT_EQ(static_cast<const uint8_t *>(map.addr())[5], uint8_t(36));
    }
    EXPECT_EQ(os.named("munmap"), (std::vector<Call>{ { "munmap", 0, size, 0 } }));
}

TEST(RodivMmap, AdviceVariants) {
    const size_t size = 4 * P + 100;
    TempFile tf(size);
    rodiv_file f(tf.path.c_str(), "rb");
    struct Case {
        const char * name;
        size_t prefetch;
        bool numa;
        std::vector<std::pair<size_t, size_t>> random;
        std::vector<Call> want;
    };
    const std::vector<Case> cases = {
        { "whole file", SIZE_MAX, false, {}, { { "posix_madvise", 0, size, POSIX_MADV_WILLNEED } } },
        { "no prefetch", 0, false, { { 10, 20 } }, { { "posix_madvise", 0, P, POSIX_MADV_RANDOM } } },
        { "limited prefetch rounds up", P + 1, false, {}, { { "posix_madvise", 0, 2 * P, POSIX_MADV_WILLNEED } } },
        { "prefetch ends inside a random range", 2 * P, false, { { P, 3 * P } },
          { { "posix_madvise", 0, P, POSIX_MADV_WILLNEED }, { "posix_madvise", P, 2 * P, POSIX_MADV_RANDOM } } },
        { "numa drops the read-ahead", SIZE_MAX, true, {}, { { "posix_madvise", 0, size, POSIX_MADV_RANDOM } } },
        { "random range widened to its page", 0, false, { { 5, 5 } }, { { "posix_madvise", 0, P, POSIX_MADV_RANDOM } } },
        { "random range clipped to the file", 0, false, { { 4 * P + 1, 9 * P } },
          { { "posix_madvise", 4 * P, 100, POSIX_MADV_RANDOM } } },
    };
    for (const auto & c : cases) {
        RecordingOs os;
        rodiv_mmap map(&f, c.prefetch, c.numa, c.random);
        EXPECT_EQ(os.named("posix_madvise"), c.want) << c.name;
    }
}

TEST(RodivMmap, RefusedAdviceIsAWarning) {
    TempFile tf(P);
    rodiv_file f(tf.path.c_str(), "rb");
    RecordingOs os;
    os.posix_madvise_result = EINVAL;
    RodivLogCapture cap;
    rodiv_mmap map(&f, SIZE_MAX, false, { { 0, 1 } });
    const std::vector<std::string> want = {
        "warning: posix_madvise(.., POSIX_MADV_WILLNEED) failed: Invalid argument\n",
        "warning: posix_madvise(.., POSIX_MADV_RANDOM) failed: Invalid argument\n",
    };
    // The read-ahead after the random range starts inside its page.
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_WARN), want);
}

TEST(RodivMmap, UnmapFragmentSplitsAndDropsFragments) {
    const size_t size = 8 * P + 10;
    TempFile tf(size);
    rodiv_file f(tf.path.c_str(), "rb");
    RecordingOs os;
    using Frags = std::vector<std::pair<size_t, size_t>>;
    {
        rodiv_mmap map(&f, 0);
        map.unmap_fragment(100, 200);
        EXPECT_TRUE(os.named("munmap").empty());
        EXPECT_EQ(map.fragments(), (Frags{ { 0, size } }));

        map.unmap_fragment(1, 3 * P + 5);
        EXPECT_EQ(os.named("munmap"), (std::vector<Call>{ { "munmap", P, 2 * P, 0 } }));
        EXPECT_EQ(map.fragments(), (Frags{ { 0, P }, { 3 * P, size } }));

        // Cuts the tail of one fragment and the head of the next.
        map.unmap_fragment(0, 4 * P);
        EXPECT_EQ(map.fragments(), (Frags{ { 4 * P, size } }));
        // The partial last page stays mapped.
        map.unmap_fragment(6 * P, size);
        EXPECT_EQ(map.fragments(), (Frags{ { 4 * P, 6 * P }, { 8 * P, size } }));
        os.calls.clear();
    }
    EXPECT_EQ(os.named("munmap"), (std::vector<Call>{ { "munmap", 4 * P, 2 * P, 0 }, { "munmap", 8 * P, 10, 0 } }));
}

TEST(RodivMmap, RealUnmapFragmentGivesPagesBack) {
    const size_t size = 4 * P;
    TempFile tf(size);
    rodiv_file f(tf.path.c_str(), "rb");
    rodiv_mmap map(&f, SIZE_MAX);
    uint8_t * base = static_cast<uint8_t *>(map.addr());
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < size; i += P) {
        sum = uint8_t(sum + base[i]);
    }
    map.unmap_fragment(P, 3 * P);
    unsigned char vec[2];
    errno = 0;
    EXPECT_EQ(mincore(base + P, 2 * P, vec), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(mincore(base, P, vec), 0);
    EXPECT_EQ(mincore(base + 3 * P, P, vec), 0);
    EXPECT_EQ(base[3 * P], uint8_t(3 * P * 7 + 1));
}

const size_t H = size_t(2) << 20;

// The span [b, e) of whole huge pages by address, of bytes [first, last) of
// a mapping at base.
std::pair<uintptr_t, uintptr_t> huge_span(uintptr_t base, size_t first, size_t last) {
    return { (base + first + H - 1) / H * H, (base + last) / H * H };
}

// The calls with the advice, in address order (the copying runs on
// several threads).
std::vector<Call> with_advice(const RecordingOs & os, int advice) {
    std::vector<Call> out;
    for (const auto & c : os.calls) {
        if (c.name == "madvise" && c.advice == advice) {
            out.push_back(c);
        }
    }
    std::sort(out.begin(), out.end(), [](const Call & a, const Call & b) { return a.offset < b.offset; });
    return out;
}

// The whole huge pages inside the bound ranges, merged across the padding
// between tensors but not across a gap of a page or more, are advised and
// then copied in spans of at most 64 MiB; ranges that hold no whole huge
// page ask for nothing.
TEST(RodivMmap, HugePagesCoverTheWholeHugePagesOfTheMergedRanges) {
    const size_t size = 150 * (size_t(1) << 20);
    TempFile     sf(size, TempFile::Sparse{});
    rodiv_file   f(sf.path.c_str(), "rb");
    using Ranges = std::vector<std::pair<size_t, size_t>>;
    using Spans  = std::vector<std::pair<size_t, size_t>>;  // offsets from the base
    struct Case {
        const char * name;
        Ranges       ranges;
        Spans        advised;  // merged ranges (bytes), whose huge pages are advised
    };
    const size_t M = size_t(1) << 20;
    const std::vector<Case> cases = {
        { "one range", { { 3 * M + 5, 11 * M } }, { { 3 * M + 5, 11 * M } } },
        { "padding between tensors joins", { { 5 * M + 32, 9 * M }, { M, 5 * M } }, { { M, 9 * M } } },
        { "a page apart stays apart", { { M, 5 * M }, { 5 * M + P, 12 * M } }, { { M, 5 * M }, { 5 * M + P, 12 * M } } },
        { "overlapping and inside", { { 2 * M, 8 * M }, { 3 * M, 4 * M }, { 7 * M, 10 * M } }, { { 2 * M, 10 * M } } },
        { "no whole huge page", { { M, 2 * M + 7 } }, {} },
        { "clipped to the file", { { 140 * M, 400 * M } }, { { 140 * M, size } } },
        { "more than one copy request", { { 0, size } }, { { 0, size } } },
        { "nothing", {}, {} },
    };
    for (const auto & c : cases) {
        RecordingOs os;
        rodiv_mmap  map(&f, 0);
        const uintptr_t base = uintptr_t(map.addr());
        os.calls.clear();
        map.prefer_huge_pages(c.ranges);
        std::vector<Call> advised, copied;
        for (const auto & r : c.advised) {
            const auto [b, e] = huge_span(base, r.first, r.second);
            if (b >= e) {
                continue;
            }
            advised.push_back({ "madvise", b, e - b, MADV_HUGEPAGE });
            for (uintptr_t x = b; x < e; x += 64 * M) {
                copied.push_back({ "madvise", x, std::min<size_t>(64 * M, e - x), MADV_COLLAPSE });
            }
        }
        EXPECT_EQ(with_advice(os, MADV_HUGEPAGE), advised) << c.name;
        EXPECT_EQ(with_advice(os, MADV_COLLAPSE), copied) << c.name;
        EXPECT_EQ(os.calls.size(), advised.size() + copied.size()) << c.name;
    }
}

// Under NUMA nothing is asked; a kernel that refuses the advice is not
// asked to copy; a refused copy is no warning (the pages read the same).
TEST(RodivMmap, HugePagesAreAdviceOnly) {
    const size_t size = 16 * (size_t(1) << 20);
    TempFile     sf(size, TempFile::Sparse{});
    rodiv_file   f(sf.path.c_str(), "rb");
    {
        RecordingOs os;
        rodiv_mmap  map(&f, 0, true);
        os.calls.clear();
        map.prefer_huge_pages({ { 0, size } });
        EXPECT_TRUE(os.calls.empty());
    }
    {
        RecordingOs     os;
        rodiv_mmap      map(&f, 0);
        RodivLogCapture cap;
        os.calls.clear();
        os.madvise_result = -1;
        map.prefer_huge_pages({ { 0, size } });
        EXPECT_EQ(os.calls.size(), 1u);
        EXPECT_TRUE(with_advice(os, MADV_COLLAPSE).empty());
        EXPECT_TRUE(cap.texts(DADE_LOG_LEVEL_WARN).empty());
    }
}

// With the system's calls, where the kernel can hold a file's cached pages
// in huge pages at all (asked of another file first): a file cached in
// small pages comes to be mapped by huge entries over the bound range's
// whole huge pages, and reads the file's bytes.
TEST(RodivMmap, RealHugePagesReadTheFile) {
    const size_t size = 3 * H + 12345;
    // FilePmdMapped of the mapping that holds addr, in kB (-1: not found)
    auto file_pmd_kb = [](const void * addr) {
        FILE *    f  = fopen("/proc/self/smaps", "r");
        char      line[512];
        long long kb = -1;
        bool      in = false;
        while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
            unsigned long lo = 0, hi = 0;
            if (sscanf(line, "%lx-%lx", &lo, &hi) == 2) {
                in = uintptr_t(addr) >= lo && uintptr_t(addr) < hi;
            } else if (in && sscanf(line, "FilePmdMapped: %lld kB", &kb) == 1) {
                break;
            }
        }
        if (f != nullptr) {
            fclose(f);
        }
        return kb;
    };
    {
        TempFile probe(size, P);
        const int fd = open(probe.path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        void * p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(p, MAP_FAILED);
        const uintptr_t b = (uintptr_t(p) + H - 1) / H * H;
        const bool ok = madvise((void *) b, H, MADV_HUGEPAGE) == 0 && madvise((void *) b, H, MADV_COLLAPSE) == 0 &&
                        file_pmd_kb(p) > 0;
        munmap(p, size);
        if (!ok) {
            GTEST_SKIP() << "this kernel keeps a cached file in small pages";
        }
    }
    TempFile        tf(size, P);
    rodiv_file      f(tf.path.c_str(), "rb");
    rodiv_mmap      map(&f, SIZE_MAX);
    const uint8_t * bytes = static_cast<const uint8_t *>(map.addr());
    volatile uint8_t sum  = 0;
    for (size_t i = 0; i < size; i += P) {
        sum = uint8_t(sum + bytes[i]);
    }
    if (file_pmd_kb(map.addr()) != 0) {
        GTEST_SKIP() << "this kernel cached the file in huge pages already";
    }
    // the mapping reports a span the kernel refused (no free huge page at
    // that moment, as on a machine short of memory): those pages stay small
    std::string log;
    rodiv_log_set([](dade_log_level, const char * text, void * out) { *static_cast<std::string *>(out) += text; },
                  &log);
    map.prefer_huge_pages({ { 0, size } });
    rodiv_log_set(nullptr, nullptr);
    const auto [b, e] = huge_span(uintptr_t(map.addr()), 0, size);
    ASSERT_LT(b, e);
    for (size_t i = 0; i < size; i += P) {
        sum = uint8_t(sum + bytes[i]);
    }
    size_t wrong = 0;
    for (size_t i = 0; i < size; ++i) {
        wrong += bytes[i] != uint8_t(i * 7 + 1);
    }
    EXPECT_EQ(wrong, 0u);
    if (log.find("stay in small pages") != std::string::npos) {
        GTEST_SKIP() << "the kernel had no free huge page for a span: " << log;
    }
    EXPECT_EQ(file_pmd_kb(map.addr()), (long long) ((e - b) / 1024));
}

TEST(RodivMlock, GrowsInPagesStopsAfterAFailureAndUnlocksWhenDestroyed) {
    std::vector<uint8_t> mem(8 * P);
    RecordingOs os;
    os.base = uintptr_t(mem.data());
    {
        rodiv_mlock lock;
        lock.init(mem.data());
        lock.grow_to(1);
        lock.grow_to(1);
        lock.grow_to(P);
        lock.grow_to(2 * P + 1);
        EXPECT_EQ(os.calls, (std::vector<Call>{ { "mlock", 0, P, 0 }, { "mlock", P, 2 * P, 0 } }));
        os.calls.clear();
    }
    EXPECT_EQ(os.calls, (std::vector<Call>{ { "munlock", 0, 3 * P, 0 } }));

    os.calls.clear();
    RodivLogCapture cap;
    {
        rodiv_mlock lock;
        lock.init(mem.data());
        lock.grow_to(P);
        os.mlock_result = -1;
        lock.grow_to(4 * P);
        lock.grow_to(5 * P);
        EXPECT_EQ(os.named("mlock").size(), 2u);
    }
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_WARN),
              std::vector<std::string>{ format("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): "
                                               "Cannot allocate memory\n", 3 * P, P) });
    EXPECT_EQ(os.named("munlock"), (std::vector<Call>{ { "munlock", 0, P, 0 } }));

    os.calls.clear();
    { rodiv_mlock unused; }
    EXPECT_TRUE(os.calls.empty());
}

TEST(RodivMlockDeathTest, MisuseEndsTheProcess) {
    rodiv_test::configure_death_tests();
    std::vector<uint8_t> mem(P);
    EXPECT_DEATH({
        rodiv_mlock lock;
        lock.grow_to(1);
    }, test_util::assert_re("addr"));
    EXPECT_DEATH({
        RecordingOs os;
        rodiv_mlock lock;
        lock.init(mem.data());
        lock.grow_to(1);
        lock.init(mem.data());
    }, test_util::assert_re("addr == NULL && size == 0"));
}

TEST(RodivPrefetch, MergesRangesIntoPageSpans) {
    const uint64_t b = 16 * P;
    struct Case {
        const char * name;
        std::vector<rodiv_memory_range> ranges;
        std::vector<Call> want;
    };
    const std::vector<Case> cases = {
        { "same page", { { b + 16, 10 }, { b, 10 } }, { { "madvise", b, P, MADV_WILLNEED } } },
        { "touching spans join", { { b, P }, { b + P, 5 } }, { { "madvise", b, 2 * P, MADV_WILLNEED } } },
        { "a gap splits", { { b + 2 * P, 1 }, { b, 1 } },
          { { "madvise", b, P, MADV_WILLNEED }, { "madvise", b + 2 * P, P, MADV_WILLNEED } } },
        { "empty ranges skipped", { { 0, 10 }, { b, 0 } }, {} },
        { "nothing", {}, {} },
    };
    for (const auto & c : cases) {
        RecordingOs os;
        rodiv_prefetch(c.ranges);
        EXPECT_EQ(os.calls, c.want) << c.name;
    }
}

TEST(RodivPrefetch, StopsAtTheFirstRefusal) {
    const uint64_t b = 16 * P;
    RecordingOs os;
    os.madvise_result = -1;
    RodivLogCapture cap;
    rodiv_prefetch({ { b, 1 }, { b + 4 * P, 1 } });
    EXPECT_EQ(os.calls.size(), 1u);
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_WARN),
              std::vector<std::string>{ "rodiv_prefetch: madvise(MADV_WILLNEED) failed: Invalid argument\n" });
}

} // namespace

}  // namespace test_rodiv_mmap
