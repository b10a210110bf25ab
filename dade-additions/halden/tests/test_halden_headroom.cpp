// The graph allocator's re-allocation in the image worker's build, on a
// recording fake buffer type with virtual memory: a compute buffer of
// 256 MiB or more that grows gets 1/32 spare room (300 MiB after 200 MiB
// allocates 309.375 MiB), a smaller one exactly its size; a failed attempt
// at the spare falls back to the exact size; a smaller plan never
// re-allocates, and a chunk that shrinks while another grows keeps its old
// size. ZORV_GALLOCR_NO_HEADROOM (read once per process, so checked in a
// process of its own) removes the spare, even when set to nothing.

#include "test_backend_fakes.h"

#include "dade-alloc-impl.h"

#include <stdlib.h>

#include <string>
#include <vector>

namespace test_halden_headroom {

using namespace backend_test;

namespace {

const bool death_configured = configure_death_tests();

constexpr size_t MiB = (size_t) 1 << 20;

// A plan of `bytes` in all: an input and a product of half of it each.
struct Plan {
    Ctx           ctx;
    dade_cgraph * g;
    Plan(size_t x_bytes, size_t m_bytes) {
        dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, (int64_t) (x_bytes / 4));
        dade_tensor * m = dade_new_tensor_1d(ctx, DADE_TYPE_F32, (int64_t) (m_bytes / 4));
        m->op           = DADE_OP_MUL_MAT;
        m->src[0]       = x;
        g               = dade_new_graph_custom(ctx, 16, false);
        dade_build_forward_expand(g, m);
    }
    explicit Plan(size_t bytes) : Plan(bytes / 2, bytes / 2) {}
};

struct Galloc {
    dade_gallocr_t g;
    explicit Galloc(dade_backend_buffer_type_t buft) : g(dade_gallocr_new(buft)) {}
    ~Galloc() { dade_gallocr_free(g); }
    operator dade_gallocr_t() const { return g; }
};

// The sizes the buffer type was asked for (and gave) over a run of plans.
std::vector<size_t> sizes_after(FakeBuft & ft, std::initializer_list<size_t> plans) {
    Galloc ga(ft.get());
    for (size_t bytes : plans) {
        Plan p(bytes);
        EXPECT_TRUE(dade_gallocr_reserve(ga, p.g)) << bytes;
    }
    return ft.alloc_sizes;
}

TEST(HaldenHeadroom, LargeBuffersGrowWithSpareRoom) {
    struct Case {
        const char *          name;
        std::vector<size_t>   plans;
        std::vector<size_t>   allocated;
    };
    const Case cases[] = {
        { "300 MiB after 200 MiB", { 200 * MiB, 300 * MiB }, { 200 * MiB, 300 * MiB + 9 * MiB + 384 * 1024 } },
        { "256 MiB after 128 MiB", { 128 * MiB, 256 * MiB }, { 128 * MiB, 264 * MiB } },
        { "100 MiB after 50 MiB", { 50 * MiB, 100 * MiB }, { 50 * MiB, 100 * MiB } },
        // the spare room takes the next plan without a new buffer
        { "a plan within the spare", { 200 * MiB, 300 * MiB, 308 * MiB }, { 200 * MiB, 300 * MiB + 9600 * 1024 } },
        // a first buffer is a growth from nothing
        { "a smaller plan", { 300 * MiB, 200 * MiB, 300 * MiB }, { 300 * MiB + 9600 * 1024 } },
    };
    for (const Case & c : cases) {
        FakeBuft ft;
        ft.virtual_mem = true;
        Galloc ga(ft.get());
        for (size_t bytes : c.plans) {
            Plan p(bytes);
            ASSERT_TRUE(dade_gallocr_reserve(ga, p.g)) << c.name;
        }
        EXPECT_EQ(ft.alloc_sizes, c.allocated) << c.name;
        EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), c.allocated.back()) << c.name;
    }
}

TEST(HaldenHeadroom, FailedSpareFallsBackToTheExactSize) {
    FakeBuft ft;
    ft.virtual_mem = true;
    ft.fail_above  = 300 * MiB;
    EXPECT_EQ(sizes_after(ft, { 200 * MiB, 300 * MiB }), (std::vector<size_t>{ 200 * MiB, 300 * MiB }));
    EXPECT_EQ(ft.n_refused, 1);

    // neither size to be had: the reservation fails and says so
    FakeBuft none;
    none.virtual_mem = true;
    none.fail_above  = 250 * MiB;
    Galloc     ga(none.get());
    Plan       small(200 * MiB);
    ASSERT_TRUE(dade_gallocr_reserve(ga, small.g));
    Plan       big(300 * MiB);
    LogCapture log;
    EXPECT_FALSE(dade_gallocr_reserve(ga, big.g));
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_gallocr_reserve_n_impl: failed to allocate FAKE buffer of size " +
                                                       std::to_string(300 * MiB) + "\n"));
}

// Chunks of at most 100 bytes: a plan of two 64-byte chunks, then one whose
// first chunk grows to 96 and whose second shrinks to 32.
TEST(HaldenHeadroom, AShrinkingChunkKeepsItsSize) {
    FakeBuft ft;
    ft.virtual_mem  = true;
    ft.has_max_size = true;
    ft.max_size     = 100;
    ft.rebuild();
    Galloc ga(ft.get());
    {
        Plan p(64, 64);
        ASSERT_TRUE(dade_gallocr_reserve(ga, p.g));
    }
    ASSERT_EQ(ft.alloc_sizes, (std::vector<size_t>{ 64, 64 }));
    {
        Plan p(96, 32);
        ASSERT_TRUE(dade_gallocr_reserve(ga, p.g));
    }
    EXPECT_EQ(ft.alloc_sizes, (std::vector<size_t>{ 64, 64, 96, 64 }));
    EXPECT_EQ(ft.n_freed, 2);
    {
        // fits what is there: nothing new
        Plan p(64, 64);
        ASSERT_TRUE(dade_gallocr_reserve(ga, p.g));
    }
    EXPECT_EQ(ft.alloc_sizes.size(), 4u);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), 160u);
}

// In a process of its own, where the switch is read first: set, even to
// nothing, the buffer is the plan's size exactly.
TEST(HaldenHeadroomDeathTest, TheSwitchRemovesTheSpareEvenWhenEmpty) {
    EXPECT_EXIT(
        {
            setenv("ZORV_GALLOCR_NO_HEADROOM", "", 1);
            FakeBuft ft;
            ft.virtual_mem = true;
            const std::vector<size_t> got   = sizes_after(ft, { 200 * MiB, 300 * MiB });
            const bool                exact = got == std::vector<size_t>({ 200 * MiB, 300 * MiB });
            fprintf(stderr, "allocated %zu bytes last\n", got.empty() ? (size_t) 0 : got.back());
            exit(exact ? 0 : 1);
        },
        testing::ExitedWithCode(0), "allocated 314572800 bytes last");
}

} // namespace

} // namespace test_halden_headroom
