// The full + sliding-window cache pair: window cache sizes, which layers
// each cache holds, forwarding of the sequence operations, placement in
// both caches, its saved state (base section then window section) and a
// failed restore that leaves the two caches agreeing.
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_io.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

namespace test_rodiv_kv_iswa {

namespace {

using rodiv_test::MemReader;
using rodiv_test::MemWriter;
using rodiv_test::UbatchBuilder;

// Four layers; 1 and 3 see a standard window of n_swa positions.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m;
    explicit Model(uint32_t n_swa = 4) : m(rodiv_model_default_params()) {
        rodiv_test::set_iswa_layers(m, n_swa);
    }
};

// With the default window of 4 and micro-batch of 8, the window cache still gets 256 cells, since
// its size is rounded up.
std::unique_ptr<rodiv_kv_cache_iswa> make(const Model & md, uint32_t kv_size, uint32_t n_seq, bool unified,
                                          uint32_t n_ubatch = 8, bool swa_full = false,
                                          const rodiv_kv_cache::layer_filter_cb & filter = nullptr) {
    return std::make_unique<rodiv_kv_cache_iswa>(md.m, false, DADE_TYPE_F16, DADE_TYPE_F16, false, false, swa_full,
                                                 unified, kv_size, n_seq, n_ubatch, nullptr, filter, nullptr);
}

// Puts one micro-batch into both caches without going through init_batch. Each cache is asked for
// its own slot, as the free cells of the two can differ once one of them has dropped positions. A
// failed assertion leaves this helper only, not the calling test.
void place(rodiv_kv_cache_iswa & kv, const rodiv_ubatch & ub) {
    for (rodiv_kv_cache * c : { kv.get_base(), kv.get_swa() }) {
        auto slot = c->find_slot(ub);
        ASSERT_FALSE(slot.empty());
        c->apply_ubatch(slot, ub);
    }
}

TEST(KvIswa, WindowCacheSizes) {
    struct Case {
        const char * name;
        uint32_t     kv_size, n_seq, n_swa, n_ubatch;
        bool         unified, swa_full;
        // Expected window cells. Case one: 4 x 1024 + 512 = 4608, capped at the base's 4096. Case
        // two counts one window per stream: 1024 + 512 = 1536. Case three: 500 + 512 = 1012,
        // rounded up to 1024. Case four is capped at 1000 first and rounded afterwards, so it ends
        // above the base at 1024. The full-size case takes 1000 as it is, with no rounding.
        uint32_t     want;
    } cases[] = {
        { "unified, limited by the base", 4096, 4, 1024, 512, true, false, 4096 },
        { "per-sequence streams", 4096, 4, 1024, 512, false, false, 1536 },
        { "rounded up to 256", 8192, 1, 500, 512, false, false, 1024 },
        { "larger than a base of 1000", 1000, 1, 4096, 512, false, false, 1024 },
        { "full size", 1000, 1, 64, 32, false, true, 1000 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rodiv_kv_cache_iswa::window_size(c.n_swa, c.unified, c.n_seq, c.n_ubatch, c.kv_size, c.swa_full),
                  c.want);
        Model md(c.n_swa);
        // The capture has to exist before the cache is built, because the warning looked for below
        // is logged during construction.
        rodiv_test::RodivLogCapture log;
        auto kv = make(md, c.kv_size, c.n_seq, c.unified, c.n_ubatch, c.swa_full);
        // The base keeps the size asked for, even 1000, which is no multiple of 256.
        EXPECT_EQ(kv->get_base()->get_size(), c.kv_size);
        EXPECT_EQ(kv->get_swa()->get_size(), c.want);
        bool warned = false;
        for (const auto & l : log.lines) {
            warned = warned || l.second.find("rodiv_kv_cache_iswa: using full-size SWA cache (ref: ") == 0;
        }
        // The warning must appear for full size and stay away otherwise, so both directions are
        // checked.
        EXPECT_EQ(warned, c.swa_full);
    }
    Model md(4096);
    // Shifting is refused when the two caches differ in size, whichever is larger: here 1024
    // window cells against 1000 in the base.
    EXPECT_FALSE(make(md, 1000, 1, false, 512)->get_can_shift());
    Model md2(64);
    EXPECT_FALSE(make(md2, 1000, 1, false, 32)->get_can_shift());  // 1000 vs 256 cells
    // Full size makes both caches 1000 cells, and shifting is allowed again.
    EXPECT_TRUE(make(md2, 1000, 1, false, 32, true)->get_can_shift());
}

TEST(KvIswa, LayersSplitByTheModelAndTheFilter) {
    Model md;
    auto  kv = make(md, 256, 1, true);
    EXPECT_EQ(kv->get_base()->get_layer_ids(), (std::vector<int32_t>{ 0, 2 }));
    EXPECT_EQ(kv->get_swa()->get_layer_ids(), (std::vector<int32_t>{ 1, 3 }));
    EXPECT_EQ(kv->get_base()->get_swa_type(), RODIV_SWA_TYPE_NONE);
    EXPECT_EQ(kv->get_swa()->get_swa_type(), RODIV_SWA_TYPE_STANDARD);
    EXPECT_EQ(kv->get_swa()->get_n_swa(), 4u);

    // The filter narrows the model's split and does not replace it: of layers 2 and 3 that pass, 2
    // still goes to the base and 3 to the window cache.
    auto f = make(md, 256, 1, true, 8, false, [](int32_t il) { return il >= 2; });
    EXPECT_EQ(f->get_base()->get_layer_ids(), (std::vector<int32_t>{ 2 }));
    EXPECT_EQ(f->get_swa()->get_layer_ids(), (std::vector<int32_t>{ 3 }));
}

TEST(KvIswa, PositionQueriesComeFromTheWindowCache) {
    Model md(4);
    auto  kv = make(md, 256, 1, true, 8);
    // a window cache of only 4 cells would overwrite; here positions 0-9
    // stay in both, then the window's oldest go
    place(*kv, UbatchBuilder().range(0, 10).build());
    // Removing from the window cache alone makes the two minima differ (6 and 0), which shows
    // which cache answers the pair's query.
    kv->get_swa()->seq_rm(0, 0, 6);
    EXPECT_EQ(kv->seq_pos_min(0), 6);
    EXPECT_EQ(kv->get_base()->seq_pos_min(0), 0);
    EXPECT_EQ(kv->seq_pos_max(0), 9);

    // An end of -1 leaves the range open, so positions 8 and 9 go from both caches.
    EXPECT_TRUE(kv->seq_rm(0, 8, -1));
    EXPECT_EQ(kv->get_base()->seq_pos_max(0), 7);
    EXPECT_EQ(kv->get_swa()->seq_pos_max(0), 7);
    // The copy carries over what each cache still holds, so in the window cache sequence 2 starts
    // at 6, not 0.
    kv->seq_cp(0, 2, -1, -1);
    EXPECT_EQ(kv->get_base()->seq_pos_max(2), 7);
    EXPECT_EQ(kv->get_swa()->seq_pos_min(2), 6);
    kv->seq_keep(2);
    // A maximum of -1 means the sequence has no cells.
    EXPECT_EQ(kv->get_base()->seq_pos_max(0), -1);
    kv->clear(true);
    EXPECT_EQ(kv->get_base()->seq_pos_max(2), -1);
    EXPECT_EQ(kv->seq_pos_max(2), -1);
}

TEST(KvIswa, BatchContextPlacesInBothCaches) {
    Model md;
    // Two sequences without unified mode get a stream each, and a micro-batch holds 4 tokens.
    auto  kv = make(md, 256, 2, false, 4);
    rodiv_test::BatchBuilder bb;
    for (int i = 0; i < 4; ++i) {
        bb.tok(1, i, { 0 }).tok(1, i, { 1 });
    }
    rodiv_vocab        vocab;
    rodiv_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    auto ctx = kv->init_batch(balloc, 4, false);
    ASSERT_EQ(ctx->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    int n_ub = 0;
    do {
        // streams of their own: equal splits only
        EXPECT_TRUE(ctx->get_ubatch().equal_seqs());
        // Each micro-batch is applied before moving on to the next. An equal split takes two
        // tokens from each sequence per micro-batch, so the 8 tokens need two rounds.
        EXPECT_TRUE(ctx->apply());
        ++n_ub;
    } while (ctx->next());
    EXPECT_EQ(n_ub, 2);
    for (rodiv_seq_id s : { 0, 1 }) {
        EXPECT_EQ(kv->get_base()->seq_pos_max(s), 3);
        EXPECT_EQ(kv->get_swa()->seq_pos_max(s), 3);
    }
    // The full context is made without a batch and reports the whole 256 cells, not just the four
    // in use per sequence.
    auto full = kv->init_full();
    EXPECT_EQ(full->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    auto * fc = static_cast<rodiv_kv_cache_iswa_context *>(full.get());
    EXPECT_EQ(fc->get_base()->get_n_kv(), 256u);

    // a batch that fits neither split
    rodiv_test::BatchBuilder big;
    // 300 tokens of one sequence cannot fit a base stream of 256 cells, however they are split.
    for (int i = 0; i < 300; ++i) {
        big.tok(1, 10 + i, { 0 });
    }
    rodiv_batch_allocr b2(1, false);
    ASSERT_TRUE(b2.init(big.b, vocab, false));
    // The failure comes back as a status in the returned context, so callers have to check it
    // before applying.
    EXPECT_EQ(kv->init_batch(b2, 512, false)->get_status(), RODIV_MEMORY_STATUS_FAILED_PREPARE);
}

TEST(KvIswa, StateIsBaseThenWindowAndPartialIsWindowOnly) {
    Model md;
    auto  kv = make(md, 256, 1, true);
    place(*kv, UbatchBuilder().range(0, 3).build());
    MemWriter all, base, win, partial, win_partial;
    // The last argument selects what is saved: 0 writes both sections, 1 the window section alone.
    kv->state_write(all, -1, 0);
    kv->get_base()->state_write(base, -1, 0);
    kv->get_swa()->state_write(win, -1, 0);
    kv->state_write(partial, -1, 1);
    kv->get_swa()->state_write(win_partial, -1, 1);
    std::vector<uint8_t> cat = base.buf;
    cat.insert(cat.end(), win.buf.begin(), win.buf.end());
    EXPECT_EQ(all.buf, cat);
    EXPECT_EQ(partial.buf, win_partial.buf);
    // Without this check, two empty buffers would pass the comparison above.
    EXPECT_FALSE(partial.buf.empty());

    auto dst = make(md, 256, 1, true);
    MemReader r(all.buf);
    dst->state_read(r, -1, 0);
    // Reading must use up the stream exactly. Leftover bytes would mean that the reader and writer
    // disagree on the layout.
    EXPECT_EQ(r.pos, all.buf.size());
    EXPECT_EQ(dst->get_base()->seq_pos_max(0), 2);
    EXPECT_EQ(dst->get_swa()->seq_pos_max(0), 2);
}

// Mended: when one cache's section fails, the other cache drops the same
// sequence too, so the pair never holds a sequence in one cache only.
TEST(KvIswa, FailedRestoreLeavesBothCachesAgreeing) {
    Model md;
    auto  src = make(md, 256, 2, true);
    place(*src, UbatchBuilder().range(0, 3, { 0 }).build());
    MemWriter w;
    src->state_write(w, 0, 0);
    MemWriter wb;
    // The base section is written on its own just for its length, which tells where the window
    // section starts in the full stream.
    src->get_base()->state_write(wb, 0, 0);

    struct Case {
        const char * name;
        size_t       keep;  // bytes of the stream left
    } cases[] = {
        { "window section cut", w.buf.size() - 3 },
        { "base section cut", wb.buf.size() - 3 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto dst = make(md, 256, 2, true);
        // The target sequence starts with five positions of its own, so the checks also show that
        // its old contents do not survive a failed restore.
        place(*dst, UbatchBuilder().range(0, 5, { 1 }).build());
        place(*dst, UbatchBuilder().range(0, 2, { 0 }).build());
        std::vector<uint8_t> b(w.buf.begin(), w.buf.begin() + (long) c.keep);
        MemReader r(b);
        // The saved sequence 0 is read into sequence 1. Both share one unified stream with
        // sequence 0 of the target, so the cleanup must pick cells by sequence and not clear the
        // stream.
        EXPECT_EQ(rodiv_test::thrown_text([&] { dst->state_read(r, 1, 0); }), "failed to restore kv cache");
        EXPECT_EQ(dst->get_base()->seq_pos_max(1), -1);
        EXPECT_EQ(dst->get_swa()->seq_pos_max(1), -1);
        // the other sequence is untouched in both
        EXPECT_EQ(dst->get_base()->seq_pos_max(0), 1);
        EXPECT_EQ(dst->get_swa()->seq_pos_max(0), 1);
    }
    // whole-memory restore: both caches end empty
    auto dst = make(md, 256, 2, true);
    place(*dst, UbatchBuilder().range(0, 5, { 1 }).build());
    MemWriter ww;
    src->state_write(ww, -1, 0);
    // The cut falls in the window section, so the base has read its part in full and must still
    // end empty.
    std::vector<uint8_t> b(ww.buf.begin(), ww.buf.end() - 3);
    MemReader r(b);
    EXPECT_THROW(dst->state_read(r, -1, 0), std::runtime_error);
    // In unified mode stream 0 holds the cells of all sequences, so a used count of zero covers
    // the whole cache.
    EXPECT_EQ(dst->get_base()->get_stream_cells(0).used_count(), 0u);
    EXPECT_EQ(dst->get_swa()->get_stream_cells(0).used_count(), 0u);
}

TEST(KvIswa, MemoryBreakdownAddsBothCaches) {
    Model md;
    auto  kv  = make(md, 256, 1, true);
    auto  sum = kv->get_base()->memory_breakdown();
    size_t total = 0, base = 0, win = 0;
    // Sizes are added up over the keys, because both caches may report under the same key and a
    // comparison entry by entry would not fit then.
    for (const auto & [b, n] : kv->memory_breakdown()) {
        total += n;
    }
    for (const auto & [b, n] : sum) {
        base += n;
    }
    for (const auto & [b, n] : kv->get_swa()->memory_breakdown()) {
        win += n;
    }
    EXPECT_EQ(total, base + win);
    // A window share above zero makes the sum meaningful; otherwise a breakdown of the base alone
    // would pass too.
    EXPECT_GT(win, 0u);
}

}  // namespace

}  // namespace test_rodiv_kv_iswa
