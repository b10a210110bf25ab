// Memory the GGUF reader takes for counts read from a file: the peak heap of
// one read stays within a small multiple of the bytes the source holds,
// however many records a header or an array count claims. The reference is
// a counting replacement of the global allocation functions (a program of
// its own, so no other test runs under it).
#include "test_gguf_util.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <new>

using namespace gguf_test;

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void * counted_alloc(size_t n, size_t align) {
    void * p = nullptr;
    if (align <= alignof(std::max_align_t)) {
        p = malloc(n == 0 ? 1 : n);
    } else if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) {
        p = nullptr;
    }
    if (p != nullptr) {
        const size_t live = g_live += malloc_usable_size(p);
        size_t peak = g_peak.load();
        while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
        }
    }
    return p;
}

void counted_free(void * p) {
    if (p != nullptr) {
        g_live -= malloc_usable_size(p);
        free(p);
    }
}

// Peak heap above what was live when the read started.
struct PeakMeter {
    size_t base;
    PeakMeter() : base(g_live.load()) { g_peak = base; }
    size_t peak() const { return g_peak.load() - base; }
};

} // namespace

void * operator new(size_t n) {
    void * p = counted_alloc(n, 0);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void * operator new[](size_t n) { return operator new(n); }
void * operator new(size_t n, std::align_val_t a) {
    void * p = counted_alloc(n, size_t(a));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void * operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void * operator new(size_t n, const std::nothrow_t &) noexcept { return counted_alloc(n, 0); }
void * operator new[](size_t n, const std::nothrow_t &) noexcept { return counted_alloc(n, 0); }
void operator delete(void * p) noexcept { counted_free(p); }
void operator delete[](void * p) noexcept { counted_free(p); }
void operator delete(void * p, size_t) noexcept { counted_free(p); }
void operator delete[](void * p, size_t) noexcept { counted_free(p); }
void operator delete(void * p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void * p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void * p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void * p, size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

void quiet(enum dade_log_level, const char *, void *) {}

// Peak heap of a metadata read of the bytes, and whether it succeeded.
size_t peak_of_read(const Bytes & bytes, bool * ok) {
    dade_log_set(quiet, nullptr);
    PeakMeter meter;
    struct gguf_context * ctx = gguf_init_from_buffer(bytes.data(), bytes.size(), {true, nullptr});
    const size_t peak = meter.peak();
    *ok = ctx != nullptr;
    gguf_free(ctx);
    dade_log_set(nullptr, nullptr);
    return peak;
}

TEST(GgufMemory, TheMeterSeesContainers) {
    PeakMeter meter;
    std::vector<char> v(1 << 20);
    EXPECT_GE(meter.peak(), size_t(1) << 20);
}

// 20,000 tensor infos without extents: about 30 bytes each in the file, one
// tensor record each in memory.
TEST(GgufMemory, ManySmallTensorInfos) {
    const int n = 20000;
    Bytes b = Bytes().header(3, n, 0);
    char name[16];
    for (int i = 0; i < n; ++i) {
        snprintf(name, sizeof(name), "t%05d", i);
        b.tensor(name, {}, DADE_TYPE_I8, uint64_t(i) * 32);
    }
    b.pad_to(32); // the data section itself is not needed for the metadata
    bool ok = false;
    const size_t peak = peak_of_read(b, &ok);
    ASSERT_TRUE(ok);
    // the records themselves, with nothing reserved ahead of need
    EXPECT_LE(peak, 16 * b.size()) << "peak " << peak << " for " << b.size() << " bytes";
}

// An array of 100,000 empty strings: 8 bytes each in the file.
TEST(GgufMemory, ArrayOfEmptyStrings) {
    const int n = 100000;
    Bytes b = Bytes().header(3, 0, 1).str("a").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(n);
    b.zeros(size_t(n) * 8);
    bool ok = false;
    const size_t peak = peak_of_read(b, &ok);
    ASSERT_TRUE(ok);
    EXPECT_LE(peak, 5 * b.size()) << "peak " << peak << " for " << b.size() << " bytes";
}

// Counts far above what the source holds cost no more than the records the
// source has room for.
TEST(GgufMemory, ClaimedCountsBeyondTheSource) {
    struct Case {
        const char * name;
        Bytes        bytes;
    };
    const Bytes filler = Bytes().zeros(1 << 16);
    Case cases[] = {
        {"pairs", Bytes().header(3, 0, int64_t(1) << 40).kv_u32("a", 1)},
        {"tensor infos", Bytes().header(3, int64_t(1) << 40, 0).tensor("w", {4}, DADE_TYPE_I8, 0)},
        {"array elements", Bytes().header(3, 0, 1).str("a").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT8).u64(1 << 20)},
    };
    for (Case & c : cases) {
        SCOPED_TRACE(c.name);
        c.bytes.raw(filler.data(), filler.size());
        bool ok = true;
        const size_t peak = peak_of_read(c.bytes, &ok);
        EXPECT_FALSE(ok);
        EXPECT_LE(peak, 16 * c.bytes.size()) << "peak " << peak << " for " << c.bytes.size() << " bytes";
    }
}

// The metadata size of a context with the largest alignment is counted, not
// built: nothing near the megabyte of padding is allocated.
TEST(GgufMemory, MetaSizeWithoutPadding) {
    struct gguf_context * ctx = gguf_init_empty();
    gguf_set_val_u32(ctx, GGUF_KEY_GENERAL_ALIGNMENT, 1u << 20);
    PeakMeter meter;
    EXPECT_EQ(gguf_get_meta_size(ctx), size_t(1) << 20);
    EXPECT_LT(meter.peak(), size_t(4096));
    gguf_free(ctx);
}

} // namespace
