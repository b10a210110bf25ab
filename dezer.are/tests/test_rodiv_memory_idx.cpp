// The index-pool memories over real parts: the hybrid form without an
// indexer is byte for byte the hybrid memory; a saved state restores the
// pooled key cells into the attention cells' indices and the next batch
// recomputes every pooled key of the sequence (counted, and checked with
// the pooled key harness); a failed restore leaves nothing of the sequence
// in any part; refused edits (a partial copy, sequence ids past the table,
// a removal the recurrent part refuses, edits that would give two sequences
// different pools ending in one shared cell) change no part, and neither
// does a batch whose shared token would do so.
#include "memory_harness.h"
#include "rodiv-memory-hybrid-idx.h"
#include "rodiv-memory-idx-iswa.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_io.h"
#include "rodiv_test_kpool.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

namespace test_rodiv_memory_idx {

namespace {

using rodiv_test::KpoolHarness;
using rodiv_test::MemReader;
using rodiv_test::MemWriter;
using runtime_test::HarnessToken;

// Layer 0 recurrent (hybrid form) or windowed (pair form); layers 1 and 2
// attention, layer 2 also an indexer layer with pools of 4.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    explicit Model(bool window, bool by_rank = false) {
        runtime_test::set_recurrent_hparams(m.hparams, 3, window ? std::vector<uint32_t>{} : std::vector<uint32_t>{ 0 });
        if (window) {
            m.hparams.swa_type      = RODIV_SWA_TYPE_STANDARD;
            m.hparams.n_swa         = 4;
            m.hparams.swa_layers[0] = 1;
        }
        m.hparams.indexer_head_size = 2;
        m.hparams.indexer_kpool     = 4;
        m.hparams.indexer_kpool_by_rank = by_rank;
        m.layers.resize(3);
    }
};

const rodiv_kv_cache::layer_filter_cb idx_layer = [](int32_t il) { return il == 2; };

// Either form behind the memory interface, with its parts.
struct Mem {
    Model                           md;
    std::unique_ptr<rodiv_memory_i> mem;
    rodiv_memory_recurrent *        recr = nullptr;
    rodiv_kv_cache *                attn = nullptr;  // the full cache in the pair form
    rodiv_kv_cache_kpool *          kp   = nullptr;
    std::unique_ptr<KpoolHarness>   h;
    std::string                     err;  // the harness's first failure

    Mem(bool window, bool with_idx = true, bool unified = true, bool by_rank = false) : md(window, by_rank) {
        if (window) {
            auto * m = new rodiv_memory_idx_iswa(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, false,
                                                 unified, 64, 3, 8, nullptr, idx_layer);
            mem.reset(m);
            attn = m->get_mem_attn()->get_base();
            kp   = m->get_mem_idx();
        } else {
            auto * m = new rodiv_memory_hybrid_idx(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, 64, 0,
                                                   RODIV_SWA_TYPE_NONE, DADE_TYPE_F32, DADE_TYPE_F32, 3, 3, 0, false,
                                                   unified, nullptr, nullptr, with_idx ? idx_layer : nullptr);
            mem.reset(m);
            recr = m->get_mem_recr();
            attn = m->get_mem_attn();
            kp   = m->get_mem_idx();
        }
        if (kp) {
            h = std::make_unique<KpoolHarness>(*kp, 2);
        }
    }

    const rodiv_kv_cache_kpool_context & kpool_of(const rodiv_memory_context_i & c) const {
        if (recr == nullptr) {
            return static_cast<const rodiv_memory_idx_iswa_context &>(c).get_kpool();
        }
        return static_cast<const rodiv_memory_hybrid_idx_context &>(c).get_kpool();
    }

    // Decodes through the memory; after each micro-batch the harness plays
    // the pooled-key layer, and on_new sees each micro-batch's new pools.
    int decode(const std::vector<HarnessToken> & toks, const std::function<void(uint32_t)> & on_new = nullptr) {
        return runtime_test::decode(*mem, toks, 8, 1, [&](const rodiv_memory_context_i & c, const rodiv_ubatch & ub) {
            if (recr) {
                runtime_test::run_ubatch(*recr, *static_cast<const rodiv_memory_hybrid_context &>(c).get_recr(), ub);
            }
            if (h) {
                const std::string e = h->run_ubatch(kpool_of(c), ub);
                if (err.empty()) {
                    err = e;
                }
                if (on_new) {
                    on_new(kpool_of(c).kpool_cur().n_new);
                }
            }
        });
    }
};

std::vector<HarnessToken> run(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1) {
    std::vector<HarnessToken> t;
    for (rodiv_pos p = p0; p < p1; ++p) {
        t.push_back({ 1 + p + 100 * s, p, { s } });
    }
    return t;
}

const char * form(bool window) { return window ? "sliding-window form" : "hybrid form"; }

// The pairs (position, cell) of a sequence in a cache.
std::vector<std::pair<rodiv_pos, uint32_t>> cells_of(const rodiv_kv_cache & kv, rodiv_seq_id s) {
    const auto & set = kv.get_cells(s).seq_pos_set(s);
    return { set.begin(), set.end() };
}

TEST(MemoryIdx, HybridWithoutAnIndexerIsTheHybridMemory) {
    Mem plain_idx(false, false);
    ASSERT_EQ(plain_idx.kp, nullptr);
    Model               md(false);
    rodiv_memory_hybrid plain(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, 64, 0, RODIV_SWA_TYPE_NONE,
                              DADE_TYPE_F32, DADE_TYPE_F32, 3, 3, 0, false, true, nullptr, nullptr);
    const auto toks = run(0, 0, 6);
    ASSERT_EQ(plain_idx.decode(toks), 0);
    ASSERT_EQ(runtime_test::decode(plain, toks, 8, 1,
                                   [&](const rodiv_memory_context_i & c, const rodiv_ubatch & ub) {
                                       runtime_test::run_ubatch(
                                           *plain.get_mem_recr(),
                                           *static_cast<const rodiv_memory_hybrid_context &>(c).get_recr(), ub);
                                   }),
              0);
    for (rodiv_seq_id s : { 0, -1 }) {
        MemWriter a, b;
        plain_idx.mem->state_write(a, s, 0);
        plain.state_write(b, s, 0);
        EXPECT_EQ(a.buf, b.buf) << "sequence " << s;
    }
    EXPECT_EQ(plain_idx.mem->memory_breakdown(), plain.memory_breakdown());
    // its contexts carry empty pooled key contexts
    auto full = plain_idx.mem->init_full();
    EXPECT_FALSE(static_cast<const rodiv_memory_hybrid_idx_context &>(*full).get_kpool().kpool_track());
}

TEST(MemoryIdx, BreakdownAddsThePooledKeyCache) {
    for (bool window : { false, true }) {
        SCOPED_TRACE(form(window));
        Mem  m(window);
        auto parts = window ? static_cast<rodiv_memory_idx_iswa &>(*m.mem).get_mem_attn()->memory_breakdown()
                            : Mem(false, false).mem->memory_breakdown();
        const auto kp = m.kp->get_cache().memory_breakdown();
        ASSERT_EQ(parts.size(), 1u);
        ASSERT_EQ(kp.size(), 1u);
        const auto mb = m.mem->memory_breakdown();
        ASSERT_EQ(mb.size(), 1u);
        EXPECT_EQ(mb.begin()->second, parts.begin()->second + kp.begin()->second);
        EXPECT_GT(kp.begin()->second, 0u);
    }
}

// A restore puts the pooled key cells where the attention cells went, and
// the first batch after it recomputes every pooled key of the sequence.
TEST(MemoryIdx, RestoreMirrorsTheAttentionCellsAndRecomputesThePools) {
    for (bool window : { false, true }) {
        SCOPED_TRACE(form(window));
        Mem src(window);
        ASSERT_EQ(src.decode(run(1, 0, 10)), 0);
        ASSERT_EQ(src.err, "");
        MemWriter w;
        src.mem->state_write(w, 1, 0);

        Mem dst(window);
        ASSERT_EQ(dst.decode(run(0, 0, 5)), 0);  // the restored cells go after these
        MemReader r(w.buf);
        dst.mem->state_read(r, 1, 0);
        EXPECT_EQ(r.pos, w.buf.size());
        const auto attn = cells_of(*dst.attn, 1);
        ASSERT_EQ(attn.size(), 10u);
        EXPECT_EQ(attn.front().second, 5u);
        EXPECT_EQ(cells_of(dst.kp->get_cache(), 1), attn);
        EXPECT_EQ(dst.kp->stale_get(1), 0);

        // pools 0-3 and 4-7 come back stale and are computed again, with the
        // pool 8-11 the next tokens complete
        std::vector<uint32_t> n_new;
        ASSERT_EQ(dst.decode(run(1, 10, 12), [&](uint32_t n) { n_new.push_back(n); }), 0);
        EXPECT_EQ(n_new, (std::vector<uint32_t>{ 3 }));
        EXPECT_EQ(dst.err, "");
        EXPECT_EQ(dst.h->check({ 0, 1 }), "");
    }
}

// A restore that fails in any section leaves nothing of the sequence in any
// part; one of the whole memory clears it.
TEST(MemoryIdx, FailedRestoreDropsTheSequenceFromEveryPart) {
    for (bool window : { false, true }) {
        for (rodiv_seq_id s : { 1, -1 }) {
            SCOPED_TRACE(std::string(form(window)) + (s < 0 ? ", whole memory" : ", one sequence"));
            Mem src(window);
            ASSERT_EQ(src.decode(run(1, 0, 6)), 0);
            MemWriter w;
            src.mem->state_write(w, s, 0);
            MemWriter wk;
            src.kp->get_cache().state_write(wk, s, 0);
            for (size_t cut : { w.buf.size() - wk.buf.size() / 2, w.buf.size() - wk.buf.size() - 4 }) {
                Mem dst(window);
                ASSERT_EQ(dst.decode(run(0, 0, 3)), 0);
                ASSERT_EQ(dst.decode(run(1, 0, 2)), 0);
                MemReader r(std::vector<uint8_t>(w.buf.begin(), w.buf.begin() + (long) cut));
                EXPECT_NE(rodiv_test::thrown_text([&] { dst.mem->state_read(r, s, 0); }), "");
                EXPECT_EQ(dst.attn->seq_pos_max(1), -1);
                EXPECT_EQ(dst.kp->get_cache().seq_pos_max(1), -1);
                if (dst.recr) {
                    EXPECT_EQ(dst.recr->seq_pos_max(1), -1);
                } else {
                    EXPECT_EQ(static_cast<rodiv_memory_idx_iswa &>(*dst.mem).get_mem_attn()->get_swa()->seq_pos_max(1),
                              -1);
                }
                // the other sequence stays, unless the whole memory was read
                EXPECT_EQ(dst.attn->seq_pos_max(0), s < 0 ? -1 : 2);
                EXPECT_EQ(dst.kp->get_cache().seq_pos_max(0), s < 0 ? -1 : 2);
            }
        }
    }
}

// Mended: a partial copy and a sequence id past the table are refused with
// an error log, and no part changes.
TEST(MemoryIdx, RefusedEditsChangeNoPart) {
    struct Case {
        const char *                             name;
        std::function<void(rodiv_memory_i & m)> edit;
        const char *                             log;
        std::function<void(Mem & m)>             setup   = nullptr;  // else positions 0..5 of sequence 0
        bool                                     by_rank = false;
    } cases[] = {
        { "copy from position 5", [](rodiv_memory_i & m) { m.seq_cp(0, 1, 5, -1); },
          "seq_cp: only whole sequences can be copied, not positions [5, -1)\n" },
        { "copy up to position 10", [](rodiv_memory_i & m) { m.seq_cp(0, 1, 0, 10); },
          "seq_cp: only whole sequences can be copied, not positions [0, 10)\n" },
        { "copy into sequence 256", [](rodiv_memory_i & m) { m.seq_cp(0, 256, -1, -1); },
          "seq_cp: sequence id 256 is out of range: at most 256 sequences\n" },
        { "removal of sequence 300", [](rodiv_memory_i & m) { EXPECT_FALSE(m.seq_rm(300, 0, -1)); },
          "seq_rm: sequence id 300 is out of range: at most 256 sequences\n" },
        { "shift of sequence 256", [](rodiv_memory_i & m) { m.seq_add(256, 0, -1, 2); },
          "seq_add: sequence id 256 is out of range: at most 256 sequences\n" },
        { "division of sequence 256", [](rodiv_memory_i & m) { m.seq_div(256, 0, -1, 2); },
          "seq_div: sequence id 256 is out of range: at most 256 sequences\n" },
        { "keeping sequence 256", [](rodiv_memory_i & m) { m.seq_keep(256); },
          "seq_keep: sequence id 256 is out of range: at most 256 sequences\n" },
        // a row holds one pooled key: sequence 1's own cell at position 4
        // would start a pool 12, 5, 6, 7 beside sequence 0's 4, 5, 6, 7
        { "copy over a cell of the destination", [](rodiv_memory_i & m) { m.seq_cp(0, 1, -1, -1); },
          "seq_cp: copying sequence 0 into sequence 1 would give sequences 1 and 0 different pools ending in cell 7, "
          "whose row holds one pooled key\n",
          [](Mem & m) {
              ASSERT_EQ(m.decode(run(0, 0, 8)), 0);
              ASSERT_EQ(m.decode(run(1, 0, 5)), 0);
          } },
        // in rank mode a copy's middle removal would regroup its later cells
        { "four cells out of a sharer's middle", [](rodiv_memory_i & m) { EXPECT_FALSE(m.seq_rm(1, 1, 5)); },
          "seq_rm: removing positions [1, 5) of sequence 1 would give sequences 1 and 0 different pools ending in "
          "cell 7, whose row holds one pooled key\n",
          [](Mem & m) {
              ASSERT_EQ(m.decode(run(0, 0, 8)), 0);
              m.mem->seq_cp(0, 1, -1, -1);
          },
          true },
    };
    for (bool window : { false, true }) {
        for (const auto & c : cases) {
            SCOPED_TRACE(std::string(form(window)) + ", " + c.name);
            Mem m(window, true, true, c.by_rank);
            if (c.setup) {
                c.setup(m);
            } else {
                ASSERT_EQ(m.decode(run(0, 0, 6)), 0);
            }
            m.kp->stale_reset();
            MemWriter before;
            m.mem->state_write(before, -1, 0);
            rodiv_test::RodivLogCapture log;
            c.edit(*m.mem);
            MemWriter after;
            m.mem->state_write(after, -1, 0);
            EXPECT_EQ(after.buf, before.buf);
            for (rodiv_seq_id s = 0; s < 3; ++s) {
                EXPECT_EQ(m.kp->stale_get(s), rodiv_kv_cache_kpool::STALE_NONE);
            }
            bool logged = false;
            for (const auto & l : log.lines) {
                logged = logged || (l.first == 4 && l.second == c.log);
            }
            EXPECT_TRUE(logged) << log.text();
        }
    }
    // whole copies are taken
    for (bool window : { false, true }) {
        Mem m(window);
        ASSERT_EQ(m.decode(run(0, 0, 6)), 0);
        m.mem->seq_cp(0, 1, 0, -1);
        m.mem->seq_cp(0, 2, -1, -1);
        EXPECT_EQ(m.kp->get_cache().seq_pos_max(1), 5);
        EXPECT_EQ(m.kp->get_cache().seq_pos_max(2), 5);
        EXPECT_EQ(m.kp->stale_get(2), 0);
    }
}

// Both forms ask the pooled key cache about a batch before any part
// changes: a token that two sequences with cells of their own share would
// end a pool of each in its one cell, and the batch fails to prepare with
// every part as it was; each sequence then goes on alone. A shared token
// after a copy, whose pools agree, is taken.
TEST(MemoryIdx, RefusedBatchChangesNoPart) {
    for (bool window : { false, true }) {
        for (bool by_rank : { false, true }) {
            for (bool copied : { false, true }) {
                SCOPED_TRACE(std::string(form(window)) + (by_rank ? ", rank" : ", position") +
                             (copied ? ", copied" : ", separate histories"));
                Mem m(window, true, true, by_rank);
                ASSERT_EQ(m.decode(run(0, 0, 3)), 0);
                if (copied) {
                    m.mem->seq_cp(0, 1, -1, -1);
                } else {
                    ASSERT_EQ(m.decode(run(1, 0, 3)), 0);
                }
                MemWriter before;
                m.mem->state_write(before, -1, 0);
                const auto                  stale = m.kp->stale_all();
                rodiv_test::RodivLogCapture log;
                const int                   st = m.decode({ { 7, 3, { 0, 1 } }, { 8, 4, { 0, 1 } } });
                if (copied) {
                    EXPECT_EQ(st, (int) RODIV_MEMORY_STATUS_SUCCESS);
                    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "");
                } else {
                    EXPECT_EQ(st, (int) RODIV_MEMORY_STATUS_FAILED_PREPARE);
                    // 0, 1, 2, 6 beside 3, 4, 5, 6
                    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
                              "init_batch: the batch would give sequences 0 and 1 different pools ending at position 3 "
                              "in cell 6, whose row holds one pooled key\n");
                    MemWriter after;
                    m.mem->state_write(after, -1, 0);
                    EXPECT_EQ(after.buf, before.buf);
                    EXPECT_EQ(m.kp->stale_all(), stale);
                }
                for (rodiv_seq_id s : { 0, 1 }) {
                    const rodiv_pos p = m.mem->seq_pos_max(s) + 1;
                    EXPECT_EQ(m.decode(run(s, p, p + 6)), 0) << "sequence " << s;
                }
                EXPECT_EQ(m.err, "");
                for (rodiv_seq_id s : { 0, 1 }) {
                    EXPECT_EQ(cells_of(m.kp->get_cache(), s), cells_of(*m.attn, s)) << "sequence " << s;
                }
                EXPECT_EQ(m.h->check({ 0, 1 }), "");
            }
        }
    }
}

// A removal the recurrent part refuses reaches neither the attention part
// nor the pooled key cache, not even its stale positions.
TEST(MemoryIdx, RefusedRemovalChangesNoPart) {
    Mem m(false);
    ASSERT_EQ(m.decode(run(0, 0, 6)), 0);
    m.kp->stale_reset();
    EXPECT_FALSE(m.mem->seq_rm(0, 2, -1));  // inside the state, no snapshots
    EXPECT_EQ(m.attn->seq_pos_max(0), 5);
    EXPECT_EQ(m.kp->get_cache().seq_pos_max(0), 5);
    EXPECT_EQ(m.kp->stale_get(0), rodiv_kv_cache_kpool::STALE_NONE);
    EXPECT_TRUE(m.mem->seq_rm(0, 0, -1));
    EXPECT_EQ(m.kp->get_cache().seq_pos_max(0), -1);
    EXPECT_EQ(m.kp->stale_get(0), 0);
}

// Both forms keep the pooled keys right over edits and refills, with the
// pooled key cache placed where the attention cache was.
TEST(MemoryIdx, PooledKeysFollowTheAttentionCells) {
    for (bool window : { false, true }) {
        for (bool unified : { true, false }) {
            SCOPED_TRACE(std::string(form(window)) + (unified ? ", unified" : ", streams"));
            Mem m(window, true, unified);
            ASSERT_EQ(m.decode(run(0, 0, 9)), 0);
            ASSERT_EQ(m.decode(run(1, 0, 5)), 0);
            if (window) {
                m.mem->seq_rm(0, 6, -1);
            } else {
                m.mem->seq_rm(1, 0, -1);
            }
            m.mem->seq_add(0, 2, -1, 1);
            ASSERT_EQ(m.decode(run(1, 0, 7)), 0);
            ASSERT_EQ(m.decode(run(0, 10, 13)), 0);
            EXPECT_EQ(m.err, "");
            for (rodiv_seq_id s : { 0, 1 }) {
                EXPECT_EQ(cells_of(m.kp->get_cache(), s), cells_of(*m.attn, s)) << "sequence " << s;
            }
            EXPECT_EQ(m.h->check({ 0, 1 }), "");
        }
    }
}

TEST(MemoryIdx, SlidingWindowFormSplitsSimplyOnlyWithOneStream) {
    for (bool unified : { true, false }) {
        SCOPED_TRACE(unified ? "one stream" : "a stream per sequence");
        Mem m(true, true, unified);
        std::vector<std::pair<uint32_t, uint32_t>> shapes;
        ASSERT_EQ(runtime_test::decode(*m.mem, { { 1, 0, { 0 } }, { 2, 0, { 1 } }, { 3, 1, { 0 } }, { 4, 1, { 1 } } },
                                       8, 1,
                                       [&](const rodiv_memory_context_i &, const rodiv_ubatch & ub) {
                                           shapes.push_back({ ub.n_seqs, ub.equal_seqs() });
                                       }),
                  0);
        if (unified) {
            EXPECT_EQ(shapes, (std::vector<std::pair<uint32_t, uint32_t>>{ { 4, 0 } }));
        } else {
            EXPECT_EQ(shapes, (std::vector<std::pair<uint32_t, uint32_t>>{ { 2, 1 } }));
        }
    }
}

// Whole-memory passes give the reserve graph the worst case of pools; an
// update pass has nothing to do until an edit leaves work.
TEST(MemoryIdx, WholeMemoryAndUpdatePasses) {
    for (bool window : { false, true }) {
        SCOPED_TRACE(form(window));
        Mem  m(window);
        auto full = m.mem->init_full();
        EXPECT_EQ(full->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
        const auto & kc = m.kpool_of(*full);
        ASSERT_TRUE(kc.kpool_track());
        EXPECT_EQ(kc.kpool_cur().n_pool_ub, 48u);  // 3 sequences x 64 cells / 4
        EXPECT_EQ(kc.get_n_kpool(), 64u);
        EXPECT_EQ(kc.get_n_kpool_new(), 48u);

        auto upd = m.mem->init_update(nullptr, false);
        EXPECT_FALSE(m.kpool_of(*upd).kpool_track());
        if (window) {
            EXPECT_EQ(upd->get_status(), RODIV_MEMORY_STATUS_NO_UPDATE);
        }
        EXPECT_EQ(m.kpool_of(*upd).get_status(), RODIV_MEMORY_STATUS_NO_UPDATE);
    }
}

TEST(MemoryIdx, AnIndexerLayerCannotBeAWindowLayer) {
    Model md(true);
    EXPECT_DEATH(rodiv_memory_idx_iswa(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, false, true, 64, 1, 8,
                                       nullptr, [](int32_t il) { return il == 0; }),
                 "an indexer layer cannot be a SWA layer");
}

}  // namespace

}  // namespace test_rodiv_memory_idx
