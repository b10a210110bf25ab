// The position-space pair: its indexer cache, construction checks, lock-step
// restores and the three position inputs against a plain reading of the
// rules.
#include "memory_harness.h"
#include "rodiv-kv-cache-msa.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_io.h"
#include "rodiv_test_kpool.h"
#include "rodiv_test_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace test_rodiv_kv_msa {

namespace {

using rodiv_test::MemReader;
using rodiv_test::MemWriter;
using rodiv_test::UbatchBuilder;
using runtime_test::HarnessToken;

// Two layers with 2 KV heads of size 4, so a base key row is 2 * 4 = 8 values wide. The indexer
// head size of 6 differs from 4 on purpose of the checks below: a row built from the wrong size
// shows up at once. Entry 1 of kv_source_arr points at layer 0, and the indexer's own hparams must
// keep that.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m;
    Model() : m(rodiv_model_default_params()) {
        auto & hp        = m.hparams;
        hp.n_layer_all   = 2;
        hp.n_embd_head_k = hp.n_embd_head_k_swa = 4;
        hp.n_embd_head_v = hp.n_embd_head_v_swa = 4;
        for (uint32_t il = 0; il < 2; ++il) {
            hp.n_head_kv_arr[il] = 2;
        }
        hp.kv_source_arr[1]  = 0;
        hp.indexer_head_size = 6;
        m.layers.resize(2);
    }
};

// The defaults give a cache without a window. With unified false each sequence gets its own
// stream, and kv_size then counts the cells of one stream.
std::unique_ptr<rodiv_kv_cache_msa> make(const Model & md, uint32_t kv_size, uint32_t n_seq, bool unified,
                                         uint32_t n_swa = 0, rodiv_swa_type t = RODIV_SWA_TYPE_NONE) {
    return std::make_unique<rodiv_kv_cache_msa>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, unified,
                                                kv_size, n_seq, n_swa, t, nullptr, nullptr, nullptr);
}

// The range is half open: run(0, 0, 3) yields positions 0, 1 and 2, and p1 <= p0 yields an empty
// batch.
std::vector<HarnessToken> run(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1) {
    std::vector<HarnessToken> t;
    for (rodiv_pos p = p0; p < p1; ++p) {
        t.push_back({ 1, p, { s } });
    }
    return t;
}

using rodiv_test::HostTensor;

// The cast is unchecked, so c must hold the context of a rodiv_kv_cache_msa. The reference lives
// no longer than c; a temporary from init_full() is enough within one full expression, but a
// reference kept beyond it would dangle.
const rodiv_kv_cache_msa_context_impl & ctx_of(const rodiv_memory_context_ptr & c) {
    return *static_cast<const rodiv_kv_cache_msa_context_impl *>(c.get());
}

TEST(KvMsa, IndexerCacheKeepsTheModelsKeySources) {
    Model md;
    auto  kv = make(md, 256, 1, true);
    const auto & hi = kv->get_hparams_idx();
    EXPECT_EQ(hi.n_head_kv_arr[0], 1u);
    // Entry 511 lies far past the model's two layers, so the single head must be set across the
    // array and not just for the layers in use.
    EXPECT_EQ(hi.n_head_kv_arr[511], 1u);
    EXPECT_EQ(hi.n_embd_head_k, 6u);
    EXPECT_EQ(hi.kv_source_arr[1], 0u);
    // One head of 6 values gives rows of 6 in the indexer cache, while the base cache keeps 2 * 4
    // = 8.
    EXPECT_EQ(kv->get_idx()->get_k_storage(0)->ne[0], 6);
    EXPECT_EQ(kv->get_base()->get_k_storage(0)->ne[0], 8);
}

// Mended: a window type that needs a window size is refused without one.
TEST(KvMsa, WindowTypesWithoutASizeAreRefused) {
    Model md;
    for (rodiv_swa_type t : { RODIV_SWA_TYPE_STANDARD, RODIV_SWA_TYPE_CHUNKED, RODIV_SWA_TYPE_SYMMETRIC }) {
        EXPECT_EQ(rodiv_test::thrown_text([&] { make(md, 256, 1, true, 0, t); }),
                  "rodiv_kv_cache_msa: sliding-window type " + std::to_string((int) t) +
                      " needs a window size above 0");
    }
    // Size 0 is fine as long as no window type asks for one, so the refusal depends on the type
    // and not on the size alone.
    EXPECT_NO_THROW(make(md, 256, 1, true, 0, RODIV_SWA_TYPE_NONE));
}

// Positions count from 0, so a largest position of 255 still fits a width of 256, while 256 needs
// 257 entries and moves up to 512. The cache has just 64 cells, which shows that the width follows
// positions and not the cell count.
TEST(KvMsa, PositionSpaceWidthCoversTheLargestPositionOfAnySequence) {
    Model md;
    struct Case {
        rodiv_pos largest;  // held by sequence 1; -1 for none
        uint32_t  want;
    } cases[] = { { -1, 256 }, { 255, 256 }, { 256, 512 }, { 1000, 1024 } };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.largest);
        auto kv = make(md, 64, 2, true);
        // Sequence 0 stays at positions 0 to 2, so a width taken from the first sequence alone
        // would be 256 in the larger cases too.
        ASSERT_EQ(runtime_test::decode(*kv, run(0, 0, 3), 8, 1, nullptr), 0);
        if (c.largest >= 0) {
            ASSERT_EQ(runtime_test::decode(*kv, { { 1, c.largest, { 1 } } }, 8, 1, nullptr), 0);
        } else {
            // Clearing also drops sequence 0, so this case shows the smallest width, 256, for a
            // cache that holds nothing.
            kv->clear(true);
        }
        EXPECT_EQ(ctx_of(kv->init_full()).get_n_pos(), c.want);
    }
}

// Sequence 0 at positions 0-9 and 130, sequence 1 at 100-104, in one stream.
std::unique_ptr<rodiv_kv_cache_msa> filled(const Model & md) {
    // The order of the three decodes fixes which cell holds what, and the tests using this cache
    // compare cell indices. Swapping them would break those checks even though the same positions
    // were stored.
    auto kv = make(md, 32, 2, true);
    // EXPECT is used because the fatal ASSERT macros need a function that returns void.
    EXPECT_EQ(runtime_test::decode(*kv, run(0, 0, 10), 16, 1, nullptr), 0);
    EXPECT_EQ(runtime_test::decode(*kv, run(1, 100, 105), 16, 1, nullptr), 0);
    EXPECT_EQ(runtime_test::decode(*kv, { { 1, 130, { 0 } } }, 16, 1, nullptr), 0);
    return kv;
}

TEST(KvMsa, CellPositionsOfTheRowsSequenceDividedByDiv) {
    Model md;
    auto  kv    = filled(md);
    auto  full  = kv->init_full();
    const auto & cells = kv->get_base()->get_stream_cells(0);
    // where the cells went: 0-9, then 10-14, then 15
    ASSERT_EQ(cells.pos_get(9), 9);
    ASSERT_EQ(cells.pos_get(10), 100);
    ASSERT_EQ(cells.pos_get(15), 130);
    // The batch supplies the sequence for the row: one token of sequence 0, so the cells of
    // sequence 1 must read 0.
    const auto ub = UbatchBuilder().add(131, { 0 }).build();
    for (int32_t div : { 1, 64 }) {
        SCOPED_TRACE(div);
        HostTensor t(DADE_TYPE_I32, 20, 1);
        // The -7 shows up wherever the setter skips an entry. The row is 20 wide, so cells 16 to
        // 19, which are empty, must be written with 0 as well.
        std::fill((int32_t *) t.t->data, (int32_t *) t.t->data + 20, -7);
        ctx_of(full).set_input_cell_pos(t.t, ub, div);
        for (int64_t j = 0; j < 20; ++j) {
            // With div 64, cell 15 gives 130 / 64 = 2 and cells 0 to 9 give 0. Cells 10 to 14 are
            // 0 for either divisor because they belong to sequence 1.
            const int32_t want = j < 10 ? (int32_t) j / div : j == 15 ? 130 / div : 0;
            EXPECT_EQ(t.i(j), want) << "cell " << j;
        }
    }
    // the row of sequence 1
    HostTensor t(DADE_TYPE_I32, 20, 1);
    ctx_of(full).set_input_cell_pos(t.t, UbatchBuilder().add(105, { 1 }).build(), 1);
    EXPECT_EQ(t.i(10), 100);
    EXPECT_EQ(t.i(14), 104);
    EXPECT_EQ(t.i(3), 0);
    EXPECT_EQ(t.i(15), 0);
}

// Rows follow the order in which streams appear in the batch, not the sequence ids. Both streams
// start at cell 0, so a mix-up would put 0, 1, 2 where 40 to 43 belong.
TEST(KvMsa, CellPositionsPerStreamRow) {
    Model md;
    auto  kv = make(md, 16, 2, false);
    ASSERT_EQ(runtime_test::decode(*kv, run(0, 0, 3), 8, 1, nullptr), 0);
    ASSERT_EQ(runtime_test::decode(*kv, run(1, 40, 44), 8, 1, nullptr), 0);
    auto       full = kv->init_full();
    HostTensor t(DADE_TYPE_I32, 16, 2);
    // two tokens per stream, sequence 1's first: row 0 is sequence 1
    const auto ub = UbatchBuilder().add(44, { 1 }).add(45, { 1 }).add(3, { 0 }).add(4, { 0 }).build();
    ctx_of(full).set_input_cell_pos(t.t, ub, 1);
    for (int64_t j = 0; j < 16; ++j) {
        EXPECT_EQ(t.i(j), j < 4 ? 40 + (int32_t) j : 0) << j;
        // The second row starts at element 16, the length of the first dimension.
        EXPECT_EQ(t.i(16 + j), j < 3 ? (int32_t) j : 0) << j;
    }
}

// This input is the inverse of the cell positions: entry p names the cell that holds position p.
// Positions without a cell read 0, the same value as cell 0, so the input alone cannot tell the
// two apart.
TEST(KvMsa, PositionSlotsInBothTypes) {
    Model md;
    auto  kv = filled(md);
    // position 3 of sequence 0 again, in a later cell: the later cell wins
    ASSERT_EQ(runtime_test::decode(*kv, { { 1, 3, { 0 } } }, 16, 1, nullptr), 0);
    const auto & cells = kv->get_base()->get_stream_cells(0);
    ASSERT_EQ(cells.pos_get(16), 3);
    auto       full = kv->init_full();
    const auto ub   = UbatchBuilder().add(131, { 0 }).build();
    // The same slots are written as integers and as floats, and both tensors must agree. Their
    // width of 128 bounds the positions covered, which leaves out 130.
    HostTensor ti(DADE_TYPE_I32, 128, 1), tf(DADE_TYPE_F32, 128, 1);
    ctx_of(full).set_input_pos_slot(ti.t, ub);
    ctx_of(full).set_input_pos_slot(tf.t, ub);
    for (int64_t p = 0; p < 128; ++p) {
        // 130 lies beyond n_pos 128; sequence 1's positions are not this row's
        const int32_t want = p == 3 ? 16 : p < 10 ? (int32_t) p : 0;
        EXPECT_EQ(ti.i(p), want) << p;
        EXPECT_EQ(tf.f(p), (float) want) << p;
    }
}

// A plain reading of the mask rules, cell by cell.
std::vector<float> mask_reference(const rodiv_kv_cache & kv, const rodiv_ubatch & ub, int64_t n_pos, uint32_t n_swa,
                                  rodiv_swa_type t) {
    // Everything starts closed and visible cells open their position with 0. Token i owns entries
    // i * n_pos to i * n_pos + n_pos - 1. Two cells at the same position write the same 0, so
    // duplicates do no harm.
    std::vector<float> m((size_t) (n_pos * ub.n_tokens), -INFINITY);
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        const int64_t      p1    = ub.pos[i];
        const rodiv_seq_id q     = ub.seq_id[i][0];
        const auto &       cells = kv.get_cells(q);
        for (uint32_t c = 0; c < cells.size(); ++c) {
            const int64_t p = cells.pos_get(c);
            // An empty cell reports position -1 and drops out here. A later position than the
            // token's is dropped before the window rule, so a symmetric window never opens its
            // forward half.
            if (p < 0 || p >= n_pos || !cells.seq_has(c, q) || p > p1) {
                continue;
            }
            bool vis = true;
            if (t == RODIV_SWA_TYPE_STANDARD) {
                // With a token at 10 and window 4 the standard rule leaves 7 to 10, since 10 - 6 =
                // 4 is no longer below 4. The chunked rule starts at 10 / 4 * 4 = 8, and the
                // symmetric one reaches back 4 / 2 = 2, also to 8.
                vis = p1 - p < (int64_t) n_swa;
            } else if (t == RODIV_SWA_TYPE_CHUNKED) {
                vis = p >= (p1 / n_swa) * n_swa;
            } else if (t == RODIV_SWA_TYPE_SYMMETRIC) {
                vis = std::llabs(p1 - p) <= (int64_t) (n_swa / 2);
            }
            if (vis) {
                m[(size_t) (i * n_pos + p)] = 0.0f;
            }
        }
    }
    return m;
}

TEST(KvMsa, PositionMaskFollowsTheWindowRules) {
    Model md;
    struct Case {
        rodiv_swa_type t;
        rodiv_pos      first, last;  // what a token at 10 sees, window 4
    } cases[] = {
        { RODIV_SWA_TYPE_NONE, 0, 10 },
        { RODIV_SWA_TYPE_STANDARD, 7, 10 },
        { RODIV_SWA_TYPE_CHUNKED, 8, 10 },
        { RODIV_SWA_TYPE_SYMMETRIC, 8, 10 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE((int) c.t);
        auto kv = make(md, 64, 3, true, 4, c.t);
        // Positions 11 to 13 are stored as well, so the token at 10 has later cells that must stay
        // closed under every rule.
        ASSERT_EQ(runtime_test::decode(*kv, run(0, 0, 14), 16, 1, nullptr), 0);
        ASSERT_EQ(runtime_test::decode(*kv, run(1, 5, 12), 16, 1, nullptr), 0);
        auto full = kv->init_full();
        // a token at 10 of sequence 0, one of sequence 1, one of sequence 2 (no cells)
        const auto ub = UbatchBuilder().add(10, { 0 }).add(9, { 1 }).add(3, { 2 }).build();
        HostTensor m(DADE_TYPE_F32, 32, 3);
        ctx_of(full).set_input_pos_mask(m.t, ub);
        for (int64_t p = 0; p < 32; ++p) {
            const bool open = p >= c.first && p <= c.last;
            EXPECT_EQ(m.f(p), open ? 0.0f : -INFINITY) << p;
            // Row 2 starts at 2 * 32 = 64. Sequence 2 has no cells, so its whole row must be
            // closed even though other sequences hold the same positions.
            EXPECT_EQ(m.f(64 + p), -INFINITY) << p;
        }
        const auto want = mask_reference(*kv->get_base(), ub, 32, 4, c.t);
        for (size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(m.f((int64_t) k), want[k]) << k;
        }
    }
    // random cells, sequences and windows against the reference
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        const rodiv_swa_type t     = (rodiv_swa_type) (rng() % 4);
        // The window is 1 to 9 and never 0, since construction refuses 0 for a window type and the
        // chunked reference divides by it.
        const uint32_t       n_swa = 1 + rng() % 9;
        auto                 kv    = make(md, 128, 3, true, n_swa, t);
        for (int k = 0; k < 6; ++k) {
            const rodiv_seq_id s  = (rodiv_seq_id) (rng() % 3);
            const rodiv_pos    p0 = (rodiv_pos) (rng() % 40);
            // A run starts at 39 at most and has up to 8 positions, so the largest stored position
            // is 46, inside the width of 48. Six runs take at most 48 of the 128 cells.
            ASSERT_EQ(runtime_test::decode(*kv, run(s, p0, p0 + 1 + (rodiv_pos) (rng() % 8)), 16, 1, nullptr), 0);
        }
        // The removal leaves holes among the cells. The reference reads the cells afterwards, so
        // whatever was removed, both sides describe the same state.
        kv->seq_rm((rodiv_seq_id) (rng() % 3), (rodiv_pos) (rng() % 20), (rodiv_pos) (rng() % 40));
        auto          full = kv->init_full();
        UbatchBuilder b;
        for (int k = 0; k < 6; ++k) {
            // Tokens may sit at 48 or 49, past the mask's width; they can still see cells below
            // it.
            b.add((rodiv_pos) (rng() % 50), { (rodiv_seq_id) (rng() % 3) });
        }
        const auto ub = b.build();
        HostTensor m(DADE_TYPE_F32, 48, 6);
        ctx_of(full).set_input_pos_mask(m.t, ub);
        const auto want = mask_reference(*kv->get_base(), ub, 48, n_swa, t);
        for (size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(m.f((int64_t) k), want[k]) << "round " << round << " entry " << k;
        }
    }
}

// Mended: a failed restore clears the sequence in both caches.
TEST(KvMsa, FailedRestoreClearsBothCaches) {
    Model md;
    auto  src = make(md, 64, 2, true);
    ASSERT_EQ(runtime_test::decode(*src, run(0, 0, 3), 8, 1, nullptr), 0);
    MemWriter w, wb;
    src->state_write(w, 0, 0);
    src->get_base()->state_write(wb, 0, 0);
    // One cut ends 3 bytes short of the length of the base cache's own state, the other 3 bytes
    // short of the whole pair's. Both must leave the two caches in step.
    for (size_t keep : { wb.buf.size() - 3, w.buf.size() - 3 }) {
        auto dst = make(md, 64, 2, true);
        ASSERT_EQ(runtime_test::decode(*dst, run(1, 0, 5), 8, 1, nullptr), 0);
        ASSERT_EQ(runtime_test::decode(*dst, run(0, 0, 2), 8, 1, nullptr), 0);
        std::vector<uint8_t> b(w.buf.begin(), w.buf.begin() + (long) keep);
        MemReader            r(b);
        EXPECT_THROW(dst->state_read(r, 1, 0), std::runtime_error);
        for (rodiv_kv_cache * p : { dst->get_base(), dst->get_idx() }) {
            // Sequence 1 held positions 0 to 4 before and must be gone from both caches, while
            // sequence 0 keeps its largest position 1.
            EXPECT_EQ(p->seq_pos_max(1), -1) << keep;
            EXPECT_EQ(p->seq_pos_max(0), 1) << keep;
        }
    }
    auto      dst = make(md, 64, 2, true);
    MemReader r(w.buf);
    // The uncut state saved from sequence 0 loads into sequence 1, so the cuts alone caused the
    // failures above.
    dst->state_read(r, 1, 0);
    EXPECT_EQ(dst->get_base()->seq_pos_max(1), 2);
    EXPECT_EQ(dst->get_idx()->seq_pos_max(1), 2);
}

}  // namespace

}  // namespace test_rodiv_kv_msa
