// The hybrid memories over a real KV cache and a real sliding-window pair
// beside a real recurrent memory: how a range removal combines the parts
// (a refusal of the recurrent part leaves the attention positions alone),
// the position rule, the splits (one sequence set per micro-batch for
// embd_all, the rollback tail, sequential splits over per-sequence
// streams), the summed breakdown, and a restore whose recurrent section is
// truncated, which leaves the sequence in neither part.
#include "memory_harness.h"
#include "rodiv-memory-hybrid.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_io.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

namespace test_rodiv_memory_hybrid {

namespace {

using runtime_test::HarnessToken;

// Layer 0 recurrent, layers 1 and 2 attention; layer 2 windowed in the pair form.
struct Model {
    // Declared ahead of the constructor body, which fills in the hyperparameters before a memory
    // is built from the model.
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    explicit Model(bool window) {
        runtime_test::set_recurrent_hparams(m.hparams, 3, { 0 });
        if (window) {
            m.hparams.swa_type      = RODIV_SWA_TYPE_STANDARD;
            m.hparams.n_swa         = 4;
            m.hparams.swa_layers[2] = 1;
        }
        // The layer list must match the three layers set in the hyperparameters.
        m.layers.resize(3);
    }
};

// The tests fill this by position, so { window, 2 } sets n_rs_seq to 2 and leaves unified on.
// Reordering the fields would silently change what they build.
struct Opts {
    bool     window   = false;
    uint32_t n_rs_seq = 0;
    bool     unified  = true;
};

// Either form behind the memory interface, with its parts.
struct Hybrid {
    // The model comes before mem because the memory is built from it; members are destroyed in
    // reverse, so the memory goes first. recr and caches are borrowed pointers into mem and must
    // not be freed.
    Model                           md;
    std::unique_ptr<rodiv_memory_i> mem;
    rodiv_memory_recurrent *        recr = nullptr;
    std::vector<rodiv_kv_cache *>   caches;

    explicit Hybrid(const Opts & o) : md(o.window) {
        if (o.window) {
            auto * h = new rodiv_memory_hybrid_iswa(md.m, false, DADE_TYPE_F16, DADE_TYPE_F16, false, false, 64, 8,
                                                    DADE_TYPE_F32, DADE_TYPE_F32, 4, 4, o.n_rs_seq, false, o.unified,
                                                    nullptr, nullptr);
            // mem takes ownership before the parts are fetched; h stays usable as a typed view of
            // the same object.
            mem.reset(h);
            recr   = h->get_mem_recr();
            // The base cache is first and the windowed one second. Tests read caches[0] as the
            // full attention cache, and the number of caches later tells the two forms apart.
            caches = { h->get_mem_attn()->get_base(), h->get_mem_attn()->get_swa() };
        } else {
            auto * h = new rodiv_memory_hybrid(md.m, false, DADE_TYPE_F16, DADE_TYPE_F16, false, 64, 0,
                                               RODIV_SWA_TYPE_NONE, DADE_TYPE_F32, DADE_TYPE_F32, 4, 4, o.n_rs_seq,
                                               false, o.unified, nullptr, nullptr);
            mem.reset(h);
            recr   = h->get_mem_recr();
            caches = { h->get_mem_attn() };
        }
    }

    // Feeds the tokens through the shared harness and returns 0 or the failing status as an
    // integer. The callback runs once a micro-batch has been placed; shapes, when given, collects
    // the split that the memory chose.
    int decode(const std::vector<HarnessToken> & toks, uint32_t n_ubatch = 8, bool embd_all = false,
               std::vector<std::pair<uint32_t, uint32_t>> * shapes = nullptr) {
        return runtime_test::decode(
            *mem, toks, n_ubatch, 1,
            [&](const rodiv_memory_context_i & c, const rodiv_ubatch & ub) {
                // The context type follows the form of the memory: one cache means the plain
                // hybrid context, two the sliding-window one. The static casts are unchecked, so
                // this choice must agree with the constructor.
                const rodiv_memory_recurrent_context * rc =
                    caches.size() == 1 ? static_cast<const rodiv_memory_hybrid_context &>(c).get_recr()
                                       : static_cast<const rodiv_memory_hybrid_iswa_context &>(c).get_recr();
                // The recurrent part needs its own context to step the state, hence the cast
                // above; the attention caches get no such call here.
                runtime_test::run_ubatch(*recr, *rc, ub);
                if (shapes) {
                    shapes->push_back({ ub.n_seqs, ub.n_seq_tokens });
                }
            },
            embd_all);
    }
};

// Positions are half open, [p0, p1). The token id encodes sequence and position: run(1, 0, 2)
// gives tokens 101 and 102 at positions 0 and 1.
std::vector<HarnessToken> run(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1) {
    std::vector<HarnessToken> t;
    for (rodiv_pos p = p0; p < p1; ++p) {
        t.push_back({ 1 + p + 100 * s, p, { s } });
    }
    return t;
}

// Appends b after a, so the sequences stay in blocks rather than interleaved; the splitter has to
// pair them up itself.
std::vector<HarnessToken> cat(std::vector<HarnessToken> a, const std::vector<HarnessToken> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char * form(bool window) { return window ? "sliding-window pair" : "one cache"; }

TEST(HybridMemory, RefusedRemovalLeavesTheAttentionPositions) {
    for (bool window : { false, true }) {
        SCOPED_TRACE(form(window));
        Hybrid h({ window, 0 });
        // Five tokens at positions 0 to 4, so the state sits at 4 and cannot be wound back to 1
        // without snapshots.
        ASSERT_EQ(h.decode(run(0, 0, 5)), 0);
        // inside the state, no snapshots: the recurrent part refuses
        EXPECT_FALSE(h.mem->seq_rm(0, 2, -1));
        for (rodiv_kv_cache * c : h.caches) {
            // A removal applied to the caches before the recurrent part was asked would leave them
            // at 1 here, out of step with the state.
            EXPECT_EQ(c->seq_pos_max(0), 4);
        }
        EXPECT_EQ(h.recr->seq_pos_max(0), 4);
        // all sequences at once is refused by the recurrent part too
        EXPECT_FALSE(h.mem->seq_rm(-1, -1, -1));
        // Checked on the base cache, which still starts at position 0 after the refusal.
        EXPECT_EQ(h.caches[0]->seq_pos_min(0), 0);
        // the whole sequence goes from both
        EXPECT_TRUE(h.mem->seq_rm(0, 0, -1));
        for (rodiv_kv_cache * c : h.caches) {
            EXPECT_EQ(c->seq_pos_max(0), -1);
        }
        EXPECT_EQ(h.recr->seq_pos_max(0), -1);

        // clear empties both parts
        ASSERT_EQ(h.decode(cat(run(0, 0, 2), run(1, 0, 2))), 0);
        h.mem->clear(true);
        for (rodiv_seq_id s : { 0, 1 }) {
            for (rodiv_kv_cache * c : h.caches) {
                EXPECT_EQ(c->seq_pos_max(s), -1);
            }
            EXPECT_EQ(h.recr->seq_pos_max(s), -1);
        }
        // Cells are counted as well, since a cell could stay in use although no sequence reports a
        // position.
        EXPECT_EQ(h.recr->used_cells, 0u);
    }
}

TEST(HybridMemory, AcceptedRollbackReachesTheAttentionPart) {
    // Three snapshots per sequence. The state stands at 3 and the removal from 2 on asks for
    // position 1, two steps back, which is within reach.
    Hybrid h({ false, 3 });
    ASSERT_EQ(h.decode(run(0, 0, 4)), 0);
    EXPECT_TRUE(h.mem->seq_rm(0, 2, -1));
    EXPECT_EQ(h.caches[0]->seq_pos_max(0), 1);
    // The hybrid reports the smaller maximum of its parts, so 1 here means the recurrent state
    // moved back together with the cache.
    EXPECT_EQ(h.mem->seq_pos_max(0), 1);
}

TEST(HybridMemory, PositionsComeFromBothParts) {
    for (bool window : { false, true }) {
        SCOPED_TRACE(form(window));
        Hybrid h({ window, 0 });
        ASSERT_EQ(h.decode(run(0, 0, 5)), 0);
        // the attention part holds 0 .. 4, the state sits at 4
        EXPECT_EQ(h.mem->seq_pos_min(0), 4);
        EXPECT_EQ(h.mem->seq_pos_max(0), 4);
        // a part without the sequence answers -1
        ASSERT_TRUE(h.recr->seq_rm(0, -1, -1));
        EXPECT_EQ(h.mem->seq_pos_max(0), -1);
        EXPECT_EQ(h.mem->seq_pos_min(0), 0);
        // Sequence 3 was never decoded, so both parts answer -1.
        EXPECT_EQ(h.mem->seq_pos_min(3), -1);
    }
}

TEST(HybridMemory, Splits) {
    struct Case {
        const char *                               name;
        uint32_t                                   n_rs_seq;
        bool                                       embd_all;
        std::vector<HarnessToken>                  toks;
        uint32_t                                   n_ubatch;
        std::vector<std::pair<uint32_t, uint32_t>> want;  // (sets, tokens per set) per micro-batch
    };
    // In the first case the last 3 of 5 tokens must share a micro-batch, so the split is 2 and 3
    // instead of 4 and 1. In the third, both sequences would fit in one batch of 8, yet each gets
    // its own; the fourth has the same tokens without embd_all and gives one batch of two sets.
    const Case cases[] = {
        { "rollback tail 3 for n_rs_seq 2", 2, false, run(0, 0, 5), 4, { { 1, 2 }, { 1, 3 } } },
        { "no tail without snapshots", 0, false, run(0, 0, 5), 4, { { 1, 4 }, { 1, 1 } } },
        { "embd_all: one sequence set each", 0, true, cat(run(0, 0, 2), run(1, 0, 2)), 8, { { 1, 2 }, { 1, 2 } } },
        { "equal split over two sequences", 0, false, cat(run(0, 0, 2), run(1, 0, 2)), 8, { { 2, 2 } } },
    };
    for (bool window : { false, true }) {
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(form(window)) + ": " + c.name);
            // A fresh memory for every case, so earlier positions cannot influence the split.
            Hybrid                                     h({ window, c.n_rs_seq });
            std::vector<std::pair<uint32_t, uint32_t>> shapes;
            ASSERT_EQ(h.decode(c.toks, c.n_ubatch, c.embd_all, &shapes), 0);
            EXPECT_EQ(shapes, c.want);
        }
    }
}

TEST(HybridMemory, PerSequenceStreamsSplitSequentially) {
    // a token shared by two sequences cannot be split sequentially
    const std::vector<HarnessToken> coupled = { { 1, 0, { 0, 1 } }, { 2, 1, { 0, 1 } } };
    for (bool window : { false, true }) {
        for (bool unified : { true, false }) {
            SCOPED_TRACE(std::string(form(window)) + (unified ? ", unified" : ", per-sequence streams"));
            Hybrid                      h({ window, 0, unified });
            rodiv_test::RodivLogCapture log;
            const int                   st = h.decode(coupled);
            // Unified streams accept the shared tokens. Separate streams need the sequential
            // split, which refuses them before anything is placed.
            EXPECT_EQ(st, unified ? 0 : (int) RODIV_MEMORY_STATUS_FAILED_PREPARE);
            // Checked in both directions: the message must appear with separate streams and must
            // be absent with a unified one.
            EXPECT_EQ(log.text().find("sequential split is not supported") != std::string::npos, !unified);
        }
    }
}

TEST(HybridMemory, TooManySequencesFailTheRecurrentPrepareFirst) {
    Hybrid                      h({ false, 0 });
    rodiv_test::RodivLogCapture log;
    // Sequence id 5 lies beyond what the recurrent part was built for, so preparing it fails while
    // the attention cache would still have to be prepared.
    EXPECT_EQ(h.decode(run(5, 0, 2)), (int) RODIV_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_NE(log.text().find("init_batch: failed to prepare recurrent ubatches"), std::string::npos);
    // The failed batch must leave no trace in the attention cache.
    EXPECT_EQ(h.caches[0]->seq_pos_max(5), -1);
}

TEST(HybridMemory, BreakdownSumsBothParts) {
    for (bool window : { false, true }) {
        SCOPED_TRACE(form(window));
        Hybrid h({ window, 0 });
        size_t want = 0;
        for (rodiv_kv_cache * c : h.caches) {
            for (const auto & [buft, n] : c->memory_breakdown()) {
                want += n;
            }
        }
        const auto recr = h.recr->memory_breakdown();
        // The recurrent part uses a single buffer type, so its first entry is its whole size.
        ASSERT_EQ(recr.size(), 1u);
        want += recr.begin()->second;
        const auto mb = h.mem->memory_breakdown();
        // Both parts sit on the same buffer type here. The merged map must add their sizes under
        // one key rather than let one part replace the other.
        ASSERT_EQ(mb.size(), 1u);
        EXPECT_EQ(mb.begin()->second, want);
        // Guards against a sum that would match merely because the recurrent share was zero.
        EXPECT_GT(recr.begin()->second, 0u);
    }
}

TEST(HybridMemory, TruncatedRecurrentSectionRemovesTheSequenceFromBothParts) {
    for (bool window : { false, true }) {
        SCOPED_TRACE(form(window));
        Hybrid src({ window, 0 });
        ASSERT_EQ(src.decode(run(1, 0, 3)), 0);
        rodiv_test::MemWriter w;
        // The state of sequence 1 alone, with the attention section ahead of the recurrent one.
        // The second writer saves just the recurrent part, to show that the full stream holds more
        // than that.
        src.mem->state_write(w, 1, 0);
        rodiv_test::MemWriter wr;
        src.recr->state_write(wr, 1, 0);
        ASSERT_GT(w.buf.size(), wr.buf.size());
        // cut inside the recurrent rows
        const size_t cut = w.buf.size() - 8;

        Hybrid dst({ window, 0 });
        // The target already holds sequence 1 at positions 0 and 1, so the test also covers what
        // happens to old content when a restore fails. Sequence 0 is the bystander.
        ASSERT_EQ(dst.decode(cat(run(0, 0, 2), run(1, 0, 2))), 0);
        rodiv_test::MemReader r(std::vector<uint8_t>(w.buf.begin(), w.buf.begin() + (long) cut));
        EXPECT_EQ(rodiv_test::thrown_text([&] { dst.mem->state_read(r, 1, 0); }), "failed to restore kv cache");
        for (rodiv_kv_cache * c : dst.caches) {
            // Sequence 1 is gone, both its old cells and the ones just restored, while sequence 0
            // keeps its position 1. Keeping the attention cells would leave positions with no
            // matching recurrent state.
            EXPECT_EQ(c->seq_pos_max(1), -1);
            EXPECT_EQ(c->seq_pos_max(0), 1);
        }
        EXPECT_EQ(dst.recr->seq_pos_max(1), -1);
        EXPECT_EQ(dst.recr->seq_pos_max(0), 1);

        // the whole section restores both parts
        rodiv_test::MemReader whole(w.buf);
        // Reading into the same memory shows that the failed attempt left it usable. The source
        // held positions 0 to 2, so both parts now end at 2.
        dst.mem->state_read(whole, 1, 0);
        EXPECT_EQ(dst.mem->seq_pos_max(1), 2);
        for (rodiv_kv_cache * c : dst.caches) {
            EXPECT_EQ(c->seq_pos_max(1), 2);
        }
    }
}

}  // namespace

}  // namespace test_rodiv_memory_hybrid
