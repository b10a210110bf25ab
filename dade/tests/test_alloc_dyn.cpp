// The linear allocator and the dynamic allocator's block choice, freeing,
// merging and chunk creation.

#include "test_backend_fakes.h"

#include "dade-alloc-impl.h"

namespace test_alloc_dyn {

using namespace backend_test;

namespace {

const bool death_configured = configure_death_tests();

const size_t MiB = 1024 * 1024;

// A dynamic allocator freed at the end of the test.
struct Dyn {
    dade_dyn_tallocr * a;
    Dyn(size_t alignment, size_t max_chunk) : a(dade_dyn_tallocr_new(alignment, max_chunk)) {}
    ~Dyn() { dade_dyn_tallocr_free(a); }
    dade_dyn_tallocr * operator->() { return a; }
    dade_buffer_address alloc(size_t size) { return dade_dyn_tallocr_alloc(a, size); }
    void free_bytes(dade_buffer_address addr, size_t size) { dade_dyn_tallocr_free_bytes(a, addr.chunk, addr.offset, size); }
    std::vector<std::pair<size_t, size_t>> blocks(int c) {
        std::vector<std::pair<size_t, size_t>> out;
        for (int i = 0; i < a->chunks[c]->n_free_blocks; i++) {
            out.emplace_back(a->chunks[c]->free_blocks[i].offset, a->chunks[c]->free_blocks[i].size);
        }
        return out;
    }
};

using Blocks = std::vector<std::pair<size_t, size_t>>;

bool same(dade_buffer_address a, int chunk, size_t offset) {
    return a.chunk == chunk && a.offset == offset;
}

// A buffer whose base sits `skew` bytes past an alignment of 64.
struct SkewedBuffer {
    FakeBuft ft;
    dade_backend_buffer_t buf;
    alignas(64) uint8_t mem[512];
    SkewedBuffer(size_t skew, size_t size) {
        ft.alignment = 64;
        ft.rebuild();
        dade_backend_buffer_i iface = {};
        iface.get_base = [](dade_backend_buffer_t b) { return b->context; };
        buf = dade_backend_buffer_init(ft.get(), iface, mem + skew, size);
    }
    ~SkewedBuffer() { dade_backend_buffer_free(buf); }
};

TEST(AllocLinear, StartsAlignedAndFillsExactly) {
    SkewedBuffer sb(16, 48 + 128);
    dade_tallocr ta = dade_tallocr_new(sb.buf);
    EXPECT_EQ(ta.offset, 48u);
    EXPECT_EQ(ta.alignment, 64u);

    Ctx ctx;
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 10);  // 40 -> 64
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);  // 64: ends exactly at the end
    EXPECT_EQ(dade_tallocr_alloc(&ta, a), DADE_STATUS_SUCCESS);
    EXPECT_EQ(a->data, sb.mem + 64);
    EXPECT_EQ(dade_tallocr_alloc(&ta, b), DADE_STATUS_SUCCESS);
    EXPECT_EQ(b->data, sb.mem + 128);
    EXPECT_EQ(ta.offset, 48u + 128u);
}

TEST(AllocLinear, OneByteTooManyIsFatal) {
    SkewedBuffer sb(0, 127);
    dade_tallocr ta = dade_tallocr_new(sb.buf);
    Ctx ctx;
    dade_tensor * a = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 32), "big");  // 128 bytes
    EXPECT_DEATH(dade_tallocr_alloc(&ta, a), "not enough space in the buffer");
}

TEST(AllocDyn, LargeRequestGetsAChunkOfItsOwnSize) {
    Dyn d(32, 4 * MiB);
    dade_buffer_address addr = d.alloc(10 * MiB);
    EXPECT_TRUE(same(addr, 0, 0));
    EXPECT_EQ(d->n_chunks, 1);
    EXPECT_EQ(d->chunks[0]->max_size, 10 * MiB);
    EXPECT_EQ(d->chunks[0]->n_free_blocks, 0);
    // the next request does not fit and starts a chunk of the preferred size
    addr = d.alloc(100);
    EXPECT_TRUE(same(addr, 1, 0));
    EXPECT_EQ(d.blocks(1), (Blocks{ { 128, 4 * MiB - 128 } }));
    EXPECT_EQ(dade_dyn_tallocr_total_size(d.a), 10 * MiB + 128);
}

TEST(AllocDyn, SizesAreRoundedToTheAlignment) {
    Dyn d(48, 1 * MiB);  // not a power of two
    EXPECT_TRUE(same(d.alloc(1), 0, 0));
    EXPECT_TRUE(same(d.alloc(48), 0, 48));
    EXPECT_TRUE(same(d.alloc(0), 0, 96));
    EXPECT_TRUE(same(d.alloc(49), 0, 96));
    EXPECT_EQ(d->chunks[0]->max_size, 192u);
}

TEST(AllocDyn, BestFittingInnerBlockLaterOfEqualSizes) {
    Dyn d(16, 1 * MiB);
    // carve blocks of 64 | 32 | 64 | 32 | 64 | tail, then free the 64s
    dade_buffer_address a[5];
    const size_t sizes[5] = { 64, 32, 64, 32, 64 };
    for (int i = 0; i < 5; i++) {
        a[i] = d.alloc(sizes[i]);
    }
    d.alloc(16);  // keeps the last 64 from merging into the tail
    d.free_bytes(a[0], 64);
    d.free_bytes(a[2], 64);
    d.free_bytes(a[4], 64);
    EXPECT_EQ(d.blocks(0), (Blocks{ { 0, 64 }, { 96, 64 }, { 192, 64 }, { 272, 1 * MiB - 272 } }));
    // equal sizes: the later one wins
    EXPECT_TRUE(same(d.alloc(48), 0, 192));
    // now the smallest fitting block is the 16-byte rest at 240
    EXPECT_TRUE(same(d.alloc(16), 0, 240));
}

TEST(AllocDyn, InnerBlockOfALaterChunkWins) {
    Dyn d(16, 1024);
    dade_buffer_address h0 = d.alloc(32);
    d.alloc(32);
    dade_buffer_address m = d.alloc(960);  // chunk 0 full
    dade_buffer_address h1 = d.alloc(64);  // chunk 1
    d.alloc(64);
    ASSERT_EQ(h1.chunk, 1);
    d.free_bytes(h1, 64);  // chunk 1: inner {0, 64}, tail {128, 896}
    d.free_bytes(h0, 32);
    d.free_bytes(m, 960);  // chunk 0: inner {0, 32}, tail {64, 960}
    EXPECT_EQ(d.blocks(0), (Blocks{ { 0, 32 }, { 64, 960 } }));
    EXPECT_TRUE(same(d.alloc(32), 1, 0));
}

// Tails: a chunk where the request fits under the high-water mark wins over
// one that must grow (even a later chunk), the tightest such fit wins, and
// among growing chunks the one growing least wins.
TEST(AllocDyn, TailChoice) {
    {
        Dyn d(4, 1000);
        d.alloc(300);                         // chunk 0: mark 300, tail {300, 700}
        dade_buffer_address b = d.alloc(800); // chunk 1: mark 800
        ASSERT_EQ(b.chunk, 1);
        d.free_bytes(b, 800);                 // chunk 1 tail {0, 1000}
        // 600 bytes: chunk 0 grows by 600, chunk 1 leaves 200 below its mark
        EXPECT_TRUE(same(d.alloc(600), 1, 0));
    }
    {
        Dyn d(4, 1000);
        dade_buffer_address a = d.alloc(900); // chunk 0: mark 900
        dade_buffer_address b = d.alloc(500); // chunk 1: mark 500
        d.free_bytes(a, 900);
        d.free_bytes(b, 500);
        // 400 bytes: 500 spare below chunk 0's mark, 100 below chunk 1's
        EXPECT_TRUE(same(d.alloc(400), 1, 0));
        // 600 bytes: chunk 0 leaves 300 spare, chunk 1 (tail {400, 600}) must grow
        EXPECT_TRUE(same(d.alloc(600), 0, 0));
    }
    {
        Dyn d(4, 1000);
        d.alloc(100);                          // chunk 0
        dade_buffer_address b = d.alloc(50);   // chunk 0: mark 150
        dade_buffer_address c = d.alloc(900);  // chunk 1: mark 900
        ASSERT_EQ(c.chunk, 1);
        d.free_bytes(b, 50);                   // chunk 0 tail {100, 900}
        d.free_bytes({ 1, 200 }, 700);         // chunk 1 tail {200, 800}
        // 750 bytes would grow chunk 0 by 700 and chunk 1 by 50
        EXPECT_TRUE(same(d.alloc(750), 1, 200));
    }
}

TEST(AllocDyn, TailChoiceEqualGrowthKeepsTheEarlierChunk) {
    Dyn d(4, 1000);
    d.alloc(1000);  // chunk 0 full
    d.alloc(600);   // chunk 1: tail {600, 400}
    d.alloc(1000);  // chunk 2 full
    d.alloc(700);   // chunk 3: tail {700, 300}
    // 200 bytes grow chunk 1 and chunk 3 alike: chunk 1 stays chosen
    EXPECT_TRUE(same(d.alloc(200), 1, 600));
    // 250: chunk 1's tail {800, 200} is too small
    EXPECT_TRUE(same(d.alloc(250), 3, 700));
}

TEST(AllocDyn, TailChoiceEqualSpareKeepsTheEarlierChunk) {
    Dyn d(4, 1000);
    dade_buffer_address a = d.alloc(600);  // chunk 0: mark 600
    dade_buffer_address b = d.alloc(600);  // chunk 1: mark 600
    ASSERT_EQ(b.chunk, 1);
    d.free_bytes(a, 600);
    d.free_bytes(b, 600);
    EXPECT_TRUE(same(d.alloc(200), 0, 0));  // 400 spare in both
}

TEST(AllocDyn, FreeingMergesWithBothNeighbours) {
    Dyn d(16, 1 * MiB);
    dade_buffer_address a = d.alloc(64);
    dade_buffer_address b = d.alloc(64);
    dade_buffer_address c = d.alloc(64);
    d.alloc(64);
    d.free_bytes(a, 64);
    d.free_bytes(c, 64);
    EXPECT_EQ(d->chunks[0]->n_free_blocks, 3);
    d.free_bytes(b, 64);  // fills the gap between two free blocks
    EXPECT_EQ(d.blocks(0), (Blocks{ { 0, 192 }, { 256, 1 * MiB - 256 } }));
    // freeing the last used block merges everything into the tail
    d.free_bytes({ 0, 192 }, 64);
    EXPECT_EQ(d.blocks(0), (Blocks{ { 0, 1 * MiB } }));
    EXPECT_EQ(d->chunks[0]->max_size, 256u);  // the high-water mark never shrinks
}

TEST(AllocDyn, FreeListInsertsInOffsetOrderAndOverflowIsFatal) {
    Dyn d(16, 1 * MiB);
    std::vector<dade_buffer_address> a;
    for (int i = 0; i < 2 * MAX_FREE_BLOCKS + 2; i++) {
        a.push_back(d.alloc(16));
    }
    d.free_bytes(a[4], 16);
    d.free_bytes(a[2], 16);
    EXPECT_EQ(d.blocks(0)[0], (std::pair<size_t, size_t>(32, 16)));
    EXPECT_EQ(d.blocks(0)[1], (std::pair<size_t, size_t>(64, 16)));
    // every second block freed: separate ranges until the list is full
    for (int i = 6; i < 2 * MAX_FREE_BLOCKS; i += 2) {
        d.free_bytes(a[i], 16);
    }
    EXPECT_EQ(d->chunks[0]->n_free_blocks, MAX_FREE_BLOCKS);
    EXPECT_DEATH(d.free_bytes(a[2 * MAX_FREE_BLOCKS], 16),
                 assert_re("chunk->n_free_blocks < MAX_FREE_BLOCKS && \"out of free blocks\""));
}

TEST(AllocDyn, SixteenthChunkIsUnbounded) {
    Dyn d(8, 64);
    for (int i = 0; i < 15; i++) {
        d.alloc(64);
    }
    EXPECT_EQ(d->n_chunks, 15);
    EXPECT_TRUE(same(d.alloc(8), 15, 0));
    EXPECT_EQ(d.blocks(15), (Blocks{ { 8, SIZE_MAX / 2 - 8 } }));
}

TEST(AllocDyn, ResetForgetsAllChunks) {
    Dyn d(8, 64);
    d.alloc(64);
    d.alloc(64);
    dade_dyn_tallocr_reset(d.a);
    EXPECT_EQ(d->n_chunks, 0);
    EXPECT_EQ(d->chunks[0], nullptr);
    EXPECT_TRUE(same(d.alloc(8), 0, 0));
    EXPECT_EQ(dade_dyn_tallocr_total_size(d.a), 8u);
}

TEST(AllocDyn, MaxChunkSizeIsCapped) {
    Dyn d(8, SIZE_MAX);
    EXPECT_EQ(d->max_chunk_size, SIZE_MAX / 2);
}

}  // namespace

}  // namespace test_alloc_dyn
