// The pooled key cache: its key-only rows, the pool layout in both modes
// (the hole example, random histories against a from-scratch search) and
// the stale position of every edit.
#include "rodiv-kv-cache-kpool.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_io.h"
#include "rodiv_test_kpool.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <random>

namespace test_rodiv_kv_kpool {

namespace {

using rodiv_test::UbatchBuilder;
using Kpool = rodiv_kv_cache_kpool;

// Holds just the hyperparameters the cache reads, with two layers that carry no tensors. The
// defaults, groups of 4 counted by position, are what most tests here use.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m;
    explicit Model(bool by_rank = false, uint32_t kpool = 4) : m(rodiv_model_default_params()) {
        auto & hp        = m.hparams;
        hp.n_layer_all   = 2;
        hp.n_embd_head_k = hp.n_embd_head_v = 4;
        for (uint32_t il = 0; il < 2; ++il) {
            hp.n_head_kv_arr[il] = 2;
        }
        // Unlike the attention head size of 4 set above, so a row built from the wrong size would
        // show up in the tests.
        hp.indexer_head_size     = 8;
        hp.indexer_kpool         = kpool;
        hp.indexer_kpool_by_rank = by_rank;
        m.layers.resize(2);
    }
};

// With unified true all sequences keep their cells in one stream and can share them; with false
// each sequence has a stream of its own.
std::unique_ptr<Kpool> make(const Model & md, uint32_t kv_size = 64, uint32_t n_seq = 3, bool unified = true) {
    return std::make_unique<Kpool>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, unified, kv_size, n_seq, 0,
                                   RODIV_SWA_TYPE_NONE, nullptr);
}

// Puts tokens straight into the cells, with no batch context, so no pooled key is computed.
// Returns false, having applied nothing, when no slot is found. Placing marks no sequence stale,
// which the expected values further down count on.
bool place(Kpool & kp, const rodiv_ubatch & ub) {
    auto slot = kp.get_cache().find_slot(ub);
    if (slot.empty()) {
        return false;
    }
    kp.get_cache().apply_ubatch(slot, ub);
    return true;
}

// The positions of a sequence's pool starts.
std::vector<rodiv_pos> pool_positions(const Kpool::seq_layout & sq) {
    std::vector<rodiv_pos> r;
    // A pool is named by the index of its first cell in sq.cells, not by a position. With position
    // 5 missing, the pool at position 8 has index 7.
    for (uint32_t p : sq.pools) {
        r.push_back(sq.cells[p].first);
    }
    return r;
}

TEST(KvKpool, RowsAreKeyOnlyOfTheIndexerParts) {
    Model                       md;
    // Must exist before the cache is made, since the line looked for below is logged during
    // construction.
    rodiv_test::RodivLogCapture log;
    auto                        kp = make(md);
    const auto &                hp = kp->get_hparams();
    // The model sets head counts for layers 0 and 1 only, so entry 300 shows that the cache's
    // count of one head reaches past the layers in use.
    EXPECT_EQ(hp.n_head_kv_arr[300], 1u);
    EXPECT_EQ(hp.n_embd_head_k, 24u);  // 8 x 3 parts
    EXPECT_EQ(hp.rope_type, RODIV_ROPE_TYPE_NONE);
    EXPECT_TRUE(hp.is_mla());
    EXPECT_EQ(kp->get_cache().get_k_storage(0)->ne[0], 24);
    EXPECT_EQ(std::string(dade_get_name(kp->get_cache().get_k_storage(1))), "cache_idx_k_l1");
    bool logged = false;
    for (const auto & l : log.lines) {
        logged = logged || l.second == "operator(): creating indexer KV cache, size = 64 cells\n";
    }
    EXPECT_TRUE(logged);
    // Ids at both ends of the range stale_set accepts: the limit is the fixed maximum, not the 3
    // sequences this cache was made for.
    for (rodiv_seq_id s : { 0, 255 }) {
        EXPECT_EQ(kp->stale_get(s), Kpool::STALE_NONE);
    }
    // With a group size of 0 nothing is pooled, and the row shrinks to the 8 values of the indexer
    // head.
    Model without(false, 0);
    EXPECT_EQ(make(without)->get_hparams().n_embd_head_k, 8u);
}

// Positions 0-4 and 6-11 give 11 cells. By rank, every four cells in order form a pool: 0-3, then
// 4, 6, 7, 8, and the three left over stay open, so scan stops at index 8. By position, the group
// 4-7 lacks 5 and gives no pool, while 0-3 and 8-11 do; the last group is full, so scan passes all
// 11 cells.
TEST(KvKpool, LayoutOfASequenceWithAHole) {
    for (bool by_rank : { false, true }) {
        SCOPED_TRACE(by_rank ? "rank mode" : "position mode");
        Model md(by_rank);
        auto  kp = make(md);
        UbatchBuilder b;
        for (rodiv_pos p = 0; p < 12; ++p) {
            if (p != 5) {
                b.add(p, { 0 });
            }
        }
        ASSERT_TRUE(place(*kp, b.build()));
        const auto & lay = kp->layout_update();
        const auto & sq  = lay.seqs[0];
        EXPECT_EQ(sq.cells.size(), 11u);
        if (by_rank) {
            EXPECT_EQ(sq.pools, (std::vector<uint32_t>{ 0, 4 }));
            EXPECT_EQ(sq.scan, 8u);
        } else {
            EXPECT_EQ(pool_positions(sq), (std::vector<rodiv_pos>{ 0, 8 }));
            EXPECT_EQ(sq.scan, 11u);
        }
        EXPECT_EQ(lay.total, 2u);
        // an empty sequence
        EXPECT_EQ(lay.seqs[1].base, 0);
        EXPECT_TRUE(lay.seqs[1].cells.empty());
        EXPECT_TRUE(lay.seqs[1].pools.empty());
    }
}

TEST(KvKpool, LayoutReadBeforeTheFirstUpdateAborts) {
    Model md;
    auto  kp = make(md);
    // layout_get only hands out what layout_update has built; it does not build a layout itself.
    EXPECT_DEATH(kp->layout_get(), "lay != nullptr");
}

// Each case edits a fresh cache with sequence 0 at 0-11, sequence 1 at 3-8 and sequence 2 empty. A
// shift marks the lower of its old and new start: from 8 by -3 gives 5, by +3 gives 8, and 2 - 4
// gives 0, not -2. A copy marks the destination alone.
TEST(KvKpool, StalePositionOfEveryEdit) {
    Model md;
    struct Case {
        const char *                    name;
        std::function<void(Kpool & kp)> edit;
        std::vector<rodiv_pos>          want;  // sequences 0, 1, 2
    } cases[] = {
        { "clear", [](Kpool & k) { k.clear(true); }, { 0, 0, 0 } },
        { "removal after earlier cells", [](Kpool & k) { k.seq_rm(0, 6, -1); }, { 6, Kpool::STALE_NONE, Kpool::STALE_NONE } },
        { "removal from the first position", [](Kpool & k) { k.seq_rm(0, 0, -1); }, { 0, Kpool::STALE_NONE, Kpool::STALE_NONE } },
        { "removal of every sequence", [](Kpool & k) { k.seq_rm(-1, 6, -1); }, { 0, 0, 0 } },
        { "negative shift", [](Kpool & k) { k.seq_add(0, 8, -1, -3); }, { 5, Kpool::STALE_NONE, Kpool::STALE_NONE } },
        { "positive shift", [](Kpool & k) { k.seq_add(0, 8, -1, 3); }, { 8, Kpool::STALE_NONE, Kpool::STALE_NONE } },
        { "shift below the first position", [](Kpool & k) { k.seq_add(1, 2, -1, -4); }, { Kpool::STALE_NONE, 0, Kpool::STALE_NONE } },
        { "copy", [](Kpool & k) { k.seq_cp(0, 2, -1, -1); }, { Kpool::STALE_NONE, Kpool::STALE_NONE, 0 } },
        { "keep", [](Kpool & k) { k.seq_keep(1); }, { 0, 0, 0 } },
        { "division", [](Kpool & k) { k.seq_div(1, 0, -1, 2); }, { Kpool::STALE_NONE, 0, Kpool::STALE_NONE } },
        { "state clear", [](Kpool & k) { k.state_clear(1); }, { Kpool::STALE_NONE, 0, Kpool::STALE_NONE } },
        { "lowered twice keeps the lower", [](Kpool & k) { k.seq_rm(0, 4, -1); k.seq_rm(0, 9, -1); }, { 4, Kpool::STALE_NONE, Kpool::STALE_NONE } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto kp = make(md);
        ASSERT_TRUE(place(*kp, UbatchBuilder().range(0, 12, { 0 }).build()));
        ASSERT_TRUE(place(*kp, UbatchBuilder().range(3, 9, { 1 }).build()));
        c.edit(*kp);
        for (rodiv_seq_id s = 0; s < 3; ++s) {
            EXPECT_EQ(kp->stale_get(s), c.want[(size_t) s]) << "sequence " << s;
        }
    }
    // stale_set raises a negative position to 0 and rejects ids past the set
    auto kp = make(md);
    kp->stale_set(4, -9);
    EXPECT_EQ(kp->stale_get(4), 0);
    // Sequence -1 stands for all of them, which share no one first position, so the answer is 0
    // whatever position is passed.
    EXPECT_EQ(kp->stale_pos(-1, 5), 0);
    EXPECT_DEATH(kp->stale_set(256, 3), "seq_id < \\(rodiv_seq_id\\) RODIV_MAX_SEQ");
}

// Mended: a shift or division of one sequence moves the cells it shares
// with others, so those others turn stale from the lowest position moved.
TEST(KvKpool, SharedCellsMovedByAnotherSequenceMarkItsSharers) {
    Model md;
    auto  kp = make(md);
    ASSERT_TRUE(place(*kp, UbatchBuilder().range(0, 12, { 0 }).build()));
    // Sequence 1 now shares the cells at 4-11 and next gets its own at 0-3. A cell has one
    // position for all its sequences, so moving it for sequence 0 moves it for sequence 1 too.
    kp->seq_cp(0, 1, 4, -1);
    ASSERT_TRUE(place(*kp, UbatchBuilder().range(0, 4, { 1 }).build()));
    // The copy marked sequence 1, and a mark only goes down until it is reset, so it could hide
    // the 6 expected below.
    kp->stale_reset();
    // The shared cells at 8-11 go to 6-9, so both sequences turn stale from 6; sequence 2 holds
    // none of them and stays unmarked.
    kp->seq_add(0, 8, -1, -2);
    EXPECT_EQ(kp->stale_get(0), 6);
    EXPECT_EQ(kp->stale_get(1), 6);
    EXPECT_EQ(kp->stale_get(2), Kpool::STALE_NONE);
    kp->stale_reset();
    kp->seq_div(0, 8, -1, 2);  // the cells at 8 and 9 move down to 4
    EXPECT_EQ(kp->stale_get(0), 0);
    EXPECT_EQ(kp->stale_get(1), 4);
}

// Decisive: batches and edits in any order, with an update after each batch
// as a batch context does, give the layout a search from nothing gives.
TEST(KvKpool, IncrementalLayoutEqualsAFromScratchSearch) {
    for (bool by_rank : { false, true }) {
        for (bool unified : { true, false }) {
            SCOPED_TRACE(std::string(by_rank ? "rank" : "position") + (unified ? ", unified" : ", streams"));
            Model          md(by_rank, 3);
            const uint32_t n_seq = 3;
            auto           kp    = make(md, 96, n_seq, unified);
            // A fixed seed, different for each of the four combinations, so a failing step can be
            // run again.
            std::mt19937   rng(by_rank * 2 + unified + 1);
            for (int step = 0; step < 400; ++step) {
                const rodiv_seq_id s = (rodiv_seq_id) (rng() % n_seq);
                const rodiv_pos    a = (rodiv_pos) (rng() % 30);
                switch (rng() % 8) {
                    // The width is 0 to 5, so empty ranges occur as well.
                    case 0: kp->seq_rm(s, a, a + (rodiv_pos) (rng() % 6)); break;
                    case 1: kp->seq_rm(s, a, -1); break;
                    case 2: kp->seq_add(s, a, -1, (rodiv_pos) (rng() % 7) - 3); break;
                    case 3:
                        if (unified) {
                            // The destination may be s itself, and the copy may land on a sequence
                            // that already has cells.
                            kp->seq_cp(s, (rodiv_seq_id) (rng() % n_seq), a, -1);
                        }
                        break;
                    case 4:
                        // Halving can put two cells of a sequence at one position, as 8 and 9 both
                        // become 4.
                        if (rng() % 6 == 0) {
                            kp->seq_div(s, a, -1, 2);
                        }
                        break;
                    default: {
                        // a few new tokens at the end, sometimes past a gap
                        const rodiv_pos p0 = kp->get_cache().seq_pos_max(s) + 1 + (rng() % 5 == 0 ? 2 : 0);
                        if (!place(*kp, UbatchBuilder().range(p0, p0 + 1 + (rodiv_pos) (rng() % 4), { s }).build())) {
                            // No room: sequence s is emptied so that later batches can be placed.
                            kp->seq_rm(s, 0, -1);
                        }
                        break;
                    }
                }
                if (rng() % 3 == 0) {
                    // This skips stale_reset too, so the marks of several edits merge and the next
                    // update must cover them all.
                    continue;  // edits pile up before the next batch
                }
                const auto & lay   = kp->layout_update();
                uint32_t     total = 0;
                for (rodiv_seq_id q = 0; q < (rodiv_seq_id) n_seq; ++q) {
                    // The reference reads the cells alone, without marks or an earlier layout. Its
                    // 3 is the group size given to the model above; the two must change together.
                    const auto want = rodiv_test::kpool_scratch(kp->get_cache(), q, 3, by_rank);
                    const auto & got = lay.seqs[(size_t) q];
                    // Compared first because pools and scan are indices into cells and mean
                    // nothing if these differ.
                    ASSERT_EQ(got.cells, want.cells) << "step " << step << " seq " << q;
                    ASSERT_EQ(got.base, want.base) << "step " << step << " seq " << q;
                    ASSERT_EQ(got.pools, want.pools) << "step " << step << " seq " << q;
                    ASSERT_EQ(got.scan, want.scan) << "step " << step << " seq " << q;
                    ASSERT_EQ(got.stream, unified ? 0u : (uint32_t) q);
                    // Counted per sequence: a pool two sequences share adds two.
                    total += (uint32_t) want.pools.size();
                }
                ASSERT_EQ(lay.total, total);
                // The update has used the marks. From here an edit that fails to mark a sequence
                // leaves its old layout in place, and a later comparison fails.
                kp->stale_reset();
            }
        }
    }
}

}  // namespace

}  // namespace test_rodiv_kv_kpool
