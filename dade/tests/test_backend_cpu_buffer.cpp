// CPU host buffer types: owned page memory, wrapped memory, and wrapped
// file mappings, which must never write back into the file.

#include "test_backend_fakes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace test_backend_cpu_buffer {

using namespace backend_test;

namespace {

// Exercises buffers over host memory from three sources: pages the buffer type allocates, memory
// the caller owns, and mappings made with mmap. Tests place tensors at chosen byte offsets, write
// through the generic backend calls and then look at the raw bytes, at the file behind a mapping,
// or at the process's own memory map. Ownership decides the order of cleanup: freeing an allocated
// buffer unmaps its pages, while freeing a wrapped one releases just the record, so the test
// unmaps the memory itself afterwards.
const bool death_configured = configure_death_tests();

TEST(BackendCpuBuffer, TypeRecord) {
    dade_backend_buffer_type_t buft = dade_backend_cpu_buffer_type();
    EXPECT_EQ(buft, dade_backend_cpu_buffer_type());
    EXPECT_STREQ(dade_backend_buft_name(buft), "CPU");
    // Tensor offsets in the tests below are multiples of this value.
    EXPECT_EQ(dade_backend_buft_get_alignment(buft), 32u);
    EXPECT_EQ(dade_backend_buft_get_max_size(buft), SIZE_MAX);
    EXPECT_TRUE(dade_backend_buft_is_host(buft));
    EXPECT_EQ(dade_backend_buft_get_device(buft), nullptr);
    EXPECT_EQ(buft->iface.alloc_buffer_n, nullptr);
}

TEST(BackendCpuBuffer, AllocClearAndTransfers) {
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), 1000);
    ASSERT_NE(buf, nullptr);
    // The size reported is the one requested, not the page-rounded amount behind it.
    EXPECT_EQ(dade_backend_buffer_get_size(buf), 1000u);
    EXPECT_TRUE(dade_backend_buffer_is_host(buf));
    EXPECT_EQ(dade_backend_buffer_get_usage(buf), DADE_BACKEND_BUFFER_USAGE_ANY);
    char * base = (char *) dade_backend_buffer_get_base(buf);
    // The base is the raw allocation with no adjustment: a multiple of 4096 is also a multiple of
    // the 32-byte alignment.
    EXPECT_EQ(base, buf->context);  // page memory is aligned already
    EXPECT_EQ((uintptr_t) base % 4096, 0u);

    // A non-zero byte comes first because fresh pages may read as zero, in which case clearing to
    // 0 alone would prove nothing.
    dade_backend_buffer_clear(buf, 0x5A);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ((uint8_t) base[i], 0x5A) << i;
    }
    dade_backend_buffer_clear(buf, 0);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(base[i], 0) << i;
    }

    Ctx ctx;
    dade_tensor * a = place(buf, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), 0);
    // a fills bytes 0 to 15; offset 32 is the next one that satisfies the alignment.
    dade_tensor * b = place(buf, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), 32);
    const float in[4] = { 1, -2, 3.5f, 4 };
    dade_backend_tensor_set(a, in, 0, sizeof(in));
    EXPECT_EQ(memcmp(a->data, in, sizeof(in)), 0);
    // Offset 4 and size 4 cover the second float alone. Four 0xFF bytes form a NaN, which never
    // equals itself, so the copy below is compared with memcmp and the later float checks use
    // elements 0 and 3.
    dade_backend_tensor_memset(a, 0xFF, 4, 4);
    EXPECT_EQ(((uint8_t *) a->data)[4], 0xFF);

    // host-to-host copy goes through the buffer copy
    EXPECT_TRUE(dade_backend_buffer_copy_tensor(a, b));
    EXPECT_EQ(memcmp(a->data, b->data, 16), 0);
    float out[4];
    dade_backend_tensor_get(b, out, 0, 16);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[3], 4.0f);
    dade_backend_buffer_free(buf);
}

TEST(BackendCpuBuffer, CpyTensorFromNonHostSourceDeclines) {
    FakeBuft dev;
    dade_backend_buffer_t db = dade_backend_buft_alloc_buffer(dev.get(), 64);
    dade_backend_buffer_t cb = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), 64);
    Ctx ctx;
    dade_tensor * s = place(db, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4));
    dade_tensor * d = place(cb, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4));
    // False means the copy was declined and not that the program failed; a caller has to be ready
    // to move the bytes another way.
    EXPECT_FALSE(dade_backend_buffer_copy_tensor(s, d));
    dade_backend_buffer_free(db);
    dade_backend_buffer_free(cb);
}

TEST(BackendCpuBuffer, AllocSlotWithZeroSizeFailsWithLogLines) {
    LogCapture log;
    dade_backend_buffer_type_t buft = dade_backend_cpu_buffer_type();
    // Calling the slot directly makes sure that the zero size reaches this type's own allocator,
    // whatever the generic allocation call does with it.
    EXPECT_EQ(buft->iface.alloc_buffer(buft, 0), nullptr);
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 0\n"));
}

TEST(BackendCpuBuffer, WrappedMemory) {
    // 64 is a multiple of the required 32, so the start of the array is accepted as a base.
    alignas(64) static uint8_t mem[256];
    memset(mem, 3, sizeof(mem));
    dade_backend_buffer_t buf = dade_backend_cpu_buffer_from_ptr(mem, sizeof(mem));
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(dade_backend_buffer_name(buf), "CPU_Mapped");
    EXPECT_EQ(dade_backend_buffer_get_base(buf), (void *) mem);
    EXPECT_EQ(dade_backend_buffer_get_size(buf), 256u);
    EXPECT_TRUE(dade_backend_buffer_is_host(buf));
    dade_backend_buffer_clear(buf, 9);
    dade_backend_buffer_free(buf);
    // freeing released only the record: the memory is still ours and intact
    for (uint8_t v : mem) {
        ASSERT_EQ(v, 9);
    }
    // mem + 16 leaves a remainder of 16 modulo 32, so wrapping it aborts.
    EXPECT_DEATH(dade_backend_cpu_buffer_from_ptr(mem + 16, 64),
                 assert_re("(uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && \"buffer pointer must be aligned\""));
}

// A temporary file with known contents that is closed and deleted when the object goes out of
// scope. The bytes written are kept in memory, so a test can tell whether the file has changed
// since.
struct TempFile {
    std::string path;
    int fd = -1;
    explicit TempFile(size_t size) {
        char tmpl[] = "/tmp/dade_backend_map_XXXXXX";
        fd = mkstemp(tmpl);
        // mkstemp replaces the X characters in tmpl itself, so the path can be taken only after
        // the call.
        path = tmpl;
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; i++) {
            // The pattern wraps at 256 and, as 7 is odd, takes every byte value once in 256 bytes.
            // Byte 0 is 1, and byte 32 is 32 * 7 + 1 = 225.
            bytes[i] = (uint8_t) (i * 7 + 1);
        }
        EXPECT_EQ(write(fd, bytes.data(), size), (ssize_t) size);
        original = bytes;
    }
    ~TempFile() {
        close(fd);
        unlink(path.c_str());
    }
    // Opens the file anew by its path, so the result shows the file's contents and not a mapping's
    // private pages.
    std::vector<uint8_t> read_back() const {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::vector<uint8_t> original;
};

// Every kind of write through a wrapped private file mapping stays in memory.
TEST(BackendCpuBuffer, PrivateFileMappingNeverWritesBackIntoTheFile) {
    const size_t size = 8192;
    TempFile file(size);
    // MAP_PRIVATE gives copy-on-write pages: a write changes this process's copy and leaves the
    // file alone.
    void * map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.fd, 0);
    ASSERT_NE(map, MAP_FAILED);

    dade_backend_buffer_t buf = dade_backend_cpu_buffer_from_ptr(map, size);
    ASSERT_NE(buf, nullptr);
    Ctx ctx;
    dade_tensor * t = place(buf, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 256), 1024);
    // 256 floats take 1024 bytes, so t covers bytes 1024 to 2047 and u starts on the second page.
    // Both pages of the mapping are written to.
    dade_tensor * u = place(buf, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 256), 4096);
    std::vector<float> ones(256, 1.0f);
    dade_backend_tensor_set(t, ones.data(), 0, 1024);
    dade_backend_tensor_memset(u, 0xCD, 0, 512);
    dade_backend_tensor_copy(t, u);
    EXPECT_EQ(memcmp(u->data, ones.data(), 1024), 0);  // the writes are visible in memory
    dade_backend_buffer_clear(buf, 0);
    // The file's first byte is 1, so a zero here shows that the clear reached the mapping.
    EXPECT_EQ(((uint8_t *) map)[0], 0);

    // Forces out anything that could be written back, so that the comparison with the file does
    // not depend on when the kernel flushes.
    ASSERT_EQ(msync(map, size, MS_SYNC), 0);
    dade_backend_buffer_free(buf);
    munmap(map, size);
    EXPECT_EQ(file.read_back(), file.original);
}

TEST(BackendCpuBuffer, SharedWritableFileMappingIsRefused) {
    const size_t size = 8192;
    TempFile file(size);
    // With MAP_SHARED and PROT_WRITE, a tensor write or a clear would change the file itself.
    void * map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    {
        LogCapture log;
        // any part of the range inside the shared mapping is enough
        EXPECT_EQ(dade_backend_cpu_buffer_from_ptr((char *) map + 4096, 64), nullptr);
        // Asserted before indexing, since lines[0] does not exist if nothing was logged.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, DADE_LOG_LEVEL_ERROR);
        EXPECT_NE(log.lines[0].second.find("dade_backend_cpu_buffer_from_ptr: "), std::string::npos);
        EXPECT_NE(log.lines[0].second.find(file.path), std::string::npos);
    }
    munmap(map, size);
    // The refused call must not have written to the range while examining it.
    EXPECT_EQ(file.read_back(), file.original);

    // read-only shared mappings cannot write back: they are accepted
    void * ro = mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd, 0);
    ASSERT_NE(ro, MAP_FAILED);
    dade_backend_buffer_t buf = dade_backend_cpu_buffer_from_ptr(ro, size);
    ASSERT_NE(buf, nullptr);
    Ctx ctx;
    // The pages are read-only and a write would fault, so this tensor is only read. Offset 32
    // satisfies the alignment and holds 225 in the file.
    dade_tensor * t = place(buf, dade_new_tensor_1d(ctx, DADE_TYPE_I8, 16), 32);
    uint8_t got[16];
    dade_backend_tensor_get(t, got, 0, 16);
    EXPECT_EQ(got[0], file.original[32]);
    dade_backend_buffer_free(buf);
    munmap(ro, size);
}

TEST(BackendCpuBuffer, AnonymousSharedMemoryIsAccepted) {
    const size_t size = 4096;
    // Shared and writable like the refused mapping, but with no file behind it, so there is
    // nothing to write back into.
    void * map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    dade_backend_buffer_t buf = dade_backend_cpu_buffer_from_ptr(map, size);
    EXPECT_NE(buf, nullptr);
    dade_backend_buffer_free(buf);
    munmap(map, size);
}

// The mapping of this process that holds address p: its end and whether it
// was asked for huge pages ("hg" among its flags); found false when no
// mapping holds p.
struct MappingOf {
    bool      found = false;
    uintptr_t end   = 0;
    bool      huge  = false;
};

// Reads smaps as a run of header lines, each followed by the detail lines of that mapping. The
// variable inside remembers whether the latest header's range holds p, so a VmFlags line is
// credited to the right mapping.
MappingOf mapping_of(const void * p) {
    std::ifstream f("/proc/self/smaps");
    std::string   line;
    MappingOf     m;
    bool          inside = false;
    while (std::getline(f, line)) {
        uintptr_t lo = 0, hi = 0;
        char      dash = 0;
        std::istringstream head(line);
        // A header looks like "7f00-7f10 r--p 00000000 08:01", where the first space comes before
        // the first colon. In a detail line such as "Size: 4 kB" the colon comes first, which
        // keeps keys that begin with hex letters from passing as addresses.
        if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
            // The range is half open: an address equal to hi belongs to the next mapping, if there
            // is one.
            inside = lo <= (uintptr_t) p && (uintptr_t) p < hi;
            if (inside) {
                m.found = true;
                m.end   = hi;
            }
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            // Flags are two-letter words separated by spaces; the leading space makes the match
            // start at a word.
            m.huge = line.find(" hg") != std::string::npos;
        }
    }
    return m;
}

// Buffers of at least one huge page (2 MiB) start on a huge-page boundary
// and are asked for huge pages; the slack mapped to find that boundary is
// returned at once, and freeing unmaps the whole buffer. Smaller buffers
// stay in ordinary pages.
TEST(BackendCpuBuffer, LargeBuffersAskForHugePagesAndUnmapWhole) {
    if (!std::ifstream("/proc/self/smaps")) {
        GTEST_SKIP() << "no /proc/self/smaps";
    }
    const size_t huge = (size_t) 2 << 20;
    struct Case {
        const char * name;
        size_t       size;
        bool         huge;
    };
    const Case cases[] = {
        { "one page short of a huge page", huge - 4096, false },
        { "exactly one huge page", huge, true },
        { "huge pages and a partial page", 3 * huge + 1000, true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), c.size);
        ASSERT_NE(buf, nullptr);
        char * base = (char *) dade_backend_buffer_get_base(buf);
        // Rounds the end up to a whole page. For the last case 3 * 2 MiB + 1000 bytes is 1536 full
        // pages and a part, so end lies 1537 pages after base.
        const uintptr_t end = ((uintptr_t) base + c.size + 4095) / 4096 * 4096;
        if (c.huge) {
            EXPECT_EQ((uintptr_t) base % huge, 0u);
        }
        const MappingOf m = mapping_of(base);
        ASSERT_TRUE(m.found);
#ifdef MADV_HUGEPAGE
        // The flag records the request on the mapping, not whether the kernel really supplied huge
        // pages. Where MADV_HUGEPAGE is not defined the check is left out.
        EXPECT_EQ(m.huge, c.huge);
#endif
        // the last byte is ours and writable
        base[c.size - 1] = 1;
        dade_backend_buffer_clear(buf, 7);
        // The 1 just written must turn into 7, so the clear has to reach the last byte, even in a
        // partial page.
        EXPECT_EQ(base[c.size - 1], 7);
        dade_backend_buffer_free(buf);
        // neither the buffer nor slack left after its end stays mapped
        EXPECT_FALSE(mapping_of(base).found);
        // base and end serve purely as addresses to look up here and are not dereferenced after
        // the free. For the small case the address after the end is not judged, since an unrelated
        // mapping may lie there.
        EXPECT_FALSE(mapping_of((const void *) end).found && c.huge);
    }
}

}  // namespace

}  // namespace test_backend_cpu_buffer
