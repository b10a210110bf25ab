// The indexer pair and its sliding-window form: the shape of the indexer
// cache, lock-step edits under random histories, batch splitting and
// placement, update statuses, window cache sizes and failed restores.
#include "memory_harness.h"
#include "rodiv-kv-cache-dsa.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_io.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <random>

namespace test_rodiv_kv_dsa {

namespace {

using rodiv_test::MemReader;
using rodiv_test::MemWriter;
using runtime_test::HarnessToken;

// Four layers with two KV heads of size 4; the indexer has heads of size 6.
// Without a window, layer 3 reads layer 1's attention keys; with one,
// layers 1 and 3 see a standard window.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m;
    // The parameters must be complete before a cache is built over the model, so the tests only
    // pass arguments here. n_swa has an effect only when window is true.
    explicit Model(bool window = false, uint32_t n_swa = 4) : m(rodiv_model_default_params()) {
        auto & hp        = m.hparams;
        hp.n_layer_all   = 4;
        // Full and window layers get the same head size, so with two heads a main key row is 2 x 4
        // = 8 values wide in either kind of layer.
        hp.n_embd_head_k = hp.n_embd_head_k_swa = 4;
        hp.n_embd_head_v = hp.n_embd_head_v_swa = 4;
        for (uint32_t il = 0; il < 4; ++il) {
            hp.n_head_kv_arr[il] = 2;
            // The remainder test picks layers 1 and 3. Without a window the flag is false for all
            // four layers.
            hp.swa_layers[il]    = window && il % 2 == 1;
        }
        hp.indexer_head_size = 6;
        // The shared source and the window are exclusive here: layer 3 borrows layer 1's keys only
        // in the plain form, so the window cache has keys of its own for both of its layers.
        if (!window) {
            hp.kv_source_arr[3] = 1;
        } else {
            hp.swa_type = RODIV_SWA_TYPE_STANDARD;
            hp.n_swa    = n_swa;
        }
        m.layers.resize(4);
    }
};

// filter_idx selects the layers that get indexer keys, and null keeps all four. Each test declares
// its Model before the cache, so the model is destroyed after it.
std::unique_ptr<rodiv_kv_cache_dsa> make_dsa(const Model & md, uint32_t kv_size, uint32_t n_seq, bool unified,
                                             const rodiv_kv_cache::layer_filter_cb & filter_idx = nullptr) {
    return std::make_unique<rodiv_kv_cache_dsa>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, unified,
                                                kv_size, n_seq, 0, RODIV_SWA_TYPE_NONE, nullptr, filter_idx, nullptr);
}

// The same setup for the window form. n_ubatch matters because the window cache is sized from it,
// as WindowCacheSizes works out; swa_full asks for a window cache as large as the main one.
std::unique_ptr<rodiv_kv_cache_dsa_iswa> make_iswa(const Model & md, uint32_t kv_size, uint32_t n_seq, bool unified,
                                                   uint32_t n_ubatch = 8, bool swa_full = false) {
    return std::make_unique<rodiv_kv_cache_dsa_iswa>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false,
                                                     swa_full, unified, kv_size, n_seq, n_ubatch, nullptr, nullptr,
                                                     nullptr);
}

// Every cell of every stream: its position and which of the first n_seq
// sequences it holds.
std::vector<std::pair<rodiv_pos, uint32_t>> occupancy(const rodiv_kv_cache & kv, uint32_t n_seq) {
    std::vector<std::pair<rodiv_pos, uint32_t>> out;
    for (uint32_t s = 0; s < kv.get_n_stream(); ++s) {
        const auto & c = kv.get_stream_cells(s);
        // Empty cells are recorded too, with a mask of 0. Two results are therefore equal only if
        // the tokens also sit at the same cell indices, not merely if the caches hold the same
        // tokens.
        for (uint32_t i = 0; i < c.size(); ++i) {
            uint32_t mask = 0;
            for (uint32_t q = 0; q < n_seq; ++q) {
                // Emptiness is tested first, so an empty cell is not asked about its sequences. A
                // cell held by sequences 0 and 2 gives 1 | 4 = 5. One bit per sequence limits
                // n_seq to 32.
                mask |= !c.is_empty(i) && c.seq_has(i, (rodiv_seq_id) q) ? 1u << q : 0u;
            }
            out.emplace_back(c.pos_get(i), mask);
        }
    }
    return out;
}

// The range is half open: run(0, 2, 80) gives 78 tokens at positions 2 to 79, and p1 at or below
// p0 gives none.
std::vector<HarnessToken> run(rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1) {
    std::vector<HarnessToken> t;
    for (rodiv_pos p = p0; p < p1; ++p) {
        t.push_back({ 1, p, { s } });
    }
    return t;
}

TEST(KvDsa, IndexerCacheHasOneHeadOfTheIndexerSizeAndItsOwnKeysPerLayer) {
    Model md;
    auto  kv = make_dsa(md, 256, 1, true);
    const auto & hl = kv->get_hparams_lid();
    // Entry 511 lies far beyond the model's four layers; it shows that the indexer's parameters
    // are rewritten for the whole array and not just for the layers in use.
    for (uint32_t il : { 0u, 1u, 2u, 3u, 511u }) {
        EXPECT_EQ(hl.n_head_kv_arr[il], 1u);
        EXPECT_EQ(hl.kv_source_arr[il], il);
    }
    EXPECT_EQ(hl.n_embd_head_k, 6u);
    // the model's own parameters are untouched
    EXPECT_EQ(md.m.hparams.kv_source_arr[3], 1u);
    EXPECT_EQ(md.m.hparams.n_head_kv_arr[0], 2u);
    // The main row is 2 heads x 4 = 8 values, the indexer row 1 head x 6 = 6.
    EXPECT_EQ(kv->get_mla()->get_k_storage(0)->ne[0], 8);
    EXPECT_EQ(kv->get_lid()->get_k_storage(0)->ne[0], 6);
    EXPECT_EQ(kv->get_lid()->get_k_storage(3)->ne[0], 6);
    EXPECT_EQ(kv->get_mla()->get_size(), kv->get_lid()->get_size());

    // layer 3 has no attention keys of its own, but indexer keys of its own
    EXPECT_EQ(kv->get_mla()->get_layer_ids(), (std::vector<int32_t>{ 0, 1, 2 }));
    EXPECT_EQ(kv->get_lid()->get_layer_ids(), (std::vector<int32_t>{ 0, 1, 2, 3 }));
    // The filter drops layer 2 from the indexer cache, while layer 3 stays although it comes after
    // the gap.
    auto f = make_dsa(md, 256, 1, true, [](int32_t il) { return il != 2; });
    EXPECT_EQ(f->get_lid()->get_layer_ids(), (std::vector<int32_t>{ 0, 1, 3 }));
}

TEST(KvDsa, BothCachesHoldTheSameCellsAfterRandomHistories) {
    for (bool unified : { true, false }) {
        SCOPED_TRACE(unified ? "unified" : "per-sequence streams");
        Model              md;
        const uint32_t     n_seq = 3;
        auto               kv    = make_dsa(md, 64, n_seq, unified);
        // A fixed seed for each mode makes a failing history repeat exactly, so the step number in
        // the message is enough to find it again.
        std::mt19937       rng(unified ? 7 : 11);
        // The position at which each sequence continues. Removals do not lower it, so a history
        // may leave gaps.
        std::vector<rodiv_pos> next(n_seq, 0);
        for (int step = 0; step < 300; ++step) {
            const rodiv_seq_id s  = (rodiv_seq_id) (rng() % n_seq);
            const rodiv_seq_id s2 = (rodiv_seq_id) (rng() % n_seq);
            // a runs from -2 to 9 and b from a - 2 to a + 7, so the edits also meet negative
            // bounds and empty or reversed ranges.
            const rodiv_pos    a  = (rodiv_pos) (rng() % 12) - 2;
            const rodiv_pos    b  = a + (rodiv_pos) (rng() % 10) - 2;
            switch (rng() % 7) {
                case 0:
                case 1: {
                    // Shifts and copies can move a sequence past its counter. With a counter of 5
                    // and a highest held position of 8, the next token goes to 9; an empty
                    // sequence reports -1, which leaves the counter alone.
                    next[s] = std::max(next[s], kv->seq_pos_max(s) + 1);
                    const rodiv_pos n = 1 + (rodiv_pos) (rng() % 5);
                    // A batch that finds no room is an accepted outcome: the counter stays put and
                    // the history goes on, and the comparison below then covers the failed
                    // placement too.
                    if (runtime_test::decode(*kv, run(s, next[s], next[s] + n), 4, 1, nullptr) == 0) {
                        next[s] += n;
                    }
                    break;
                }
                case 2: EXPECT_TRUE(kv->seq_rm(s, a, b)); break;
                case 3:
                    if (unified) {
                        kv->seq_cp(s, s2, a, b);
                    }
                    break;
                // The shift is between -2 and 2, zero included, so positions can also move
                // downwards.
                case 4: kv->seq_add(s, a, b, (rodiv_pos) (rng() % 5) - 2); break;
                case 5: kv->seq_div(s, a, b, 2); break;
                case 6:
                    // Together with the switch this reaches seq_keep in about one step of 56, so
                    // the other sequences have time to build up histories in between.
                    if (rng() % 8 == 0) {
                        kv->seq_keep(s);
                    }
                    break;
            }
            // Comparing after every step stops the test at the first operation that lets the two
            // caches drift apart.
            ASSERT_EQ(occupancy(*kv->get_mla(), n_seq), occupancy(*kv->get_lid(), n_seq)) << "step " << step;
            for (rodiv_seq_id q = 0; q < (rodiv_seq_id) n_seq; ++q) {
                // The pair answers position queries as its main cache does. As the cells were just
                // found equal, the indexer cache would give the same answer.
                ASSERT_EQ(kv->seq_pos_max(q), kv->get_mla()->seq_pos_max(q));
                ASSERT_EQ(kv->seq_pos_min(q), kv->get_mla()->seq_pos_min(q));
            }
        }
        kv->clear(true);
        EXPECT_EQ(kv->get_lid()->get_stream_cells(0).used_count(), 0u);
    }
}

TEST(KvDsa, CoupledSequencesOnPerSequenceStreamsFailToPrepare) {
    Model md;
    auto  kv = make_dsa(md, 64, 2, false);
    rodiv_test::RodivLogCapture log;
    // The first token belongs to sequences 0 and 1 at once, which have separate streams here; the
    // pair reports this through the status and does not throw.
    EXPECT_EQ(runtime_test::decode(*kv, { { 1, 0, { 0, 1 } }, { 1, 1, { 0 } } }, 4, 1, nullptr),
              (int) RODIV_MEMORY_STATUS_FAILED_PREPARE);
    // nothing was placed in either cache
    EXPECT_EQ(kv->get_mla()->seq_pos_max(0), -1);
    EXPECT_EQ(kv->get_lid()->seq_pos_max(0), -1);
    // the unified pair takes the same batch
    auto u = make_dsa(md, 64, 2, true);
    EXPECT_EQ(runtime_test::decode(*u, { { 1, 0, { 0, 1 } }, { 1, 1, { 0 } } }, 4, 1, nullptr), 0);
    // Only the token at position 0 was shared, so sequence 1 ends at 0 while sequence 0 goes on to
    // 1.
    EXPECT_EQ(u->get_lid()->seq_pos_max(1), 0);
    // a batch larger than the cache
    EXPECT_EQ(runtime_test::decode(*u, run(0, 2, 80), 16, 1, nullptr), (int) RODIV_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_EQ(u->get_lid()->seq_pos_max(0), 1);
}

TEST(KvDsa, UpdateContextIsNoUpdateOnlyWhenBothPartsAre) {
    Model md;
    auto  kv = make_dsa(md, 64, 1, true);
    ASSERT_EQ(runtime_test::decode(*kv, run(0, 0, 4), 4, 1, nullptr), 0);
    EXPECT_EQ(kv->init_update(nullptr, false)->get_status(), RODIV_MEMORY_STATUS_NO_UPDATE);
    // a shift pending in one part only: that part has work
    for (int part = 0; part < 2; ++part) {
        // A fresh pair for each part keeps the other part idle. The edit goes straight to one
        // cache, past the pair's own methods, because those would shift both.
        auto k = make_dsa(md, 64, 1, true);
        ASSERT_EQ(runtime_test::decode(*k, run(0, 0, 4), 4, 1, nullptr), 0);
        (part == 0 ? k->get_mla() : k->get_lid())->seq_add(0, 0, 2, 3);
        // Only the status is read and the context is not applied, so no inference context has to
        // be supplied.
        EXPECT_EQ(k->init_update(nullptr, false)->get_status(), RODIV_MEMORY_STATUS_SUCCESS) << part;
    }
    auto full = kv->init_full();
    ASSERT_EQ(full->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    auto * fc = static_cast<rodiv_kv_cache_dsa_context *>(full.get());
    // Four cells are in use, yet the full context reports all 64, in both parts.
    EXPECT_EQ(fc->get_mla()->get_n_kv(), 64u);
    EXPECT_EQ(fc->get_lid()->get_n_kv(), 64u);
}

TEST(KvDsa, StateIsMainThenIndexerAndAFailedIndexerReadClearsTheMainCache) {
    Model md;
    auto  src = make_dsa(md, 64, 2, true);
    ASSERT_EQ(runtime_test::decode(*src, run(0, 0, 3), 4, 1, nullptr), 0);
    MemWriter all, mla, lid;
    src->state_write(all, 0, 0);
    src->get_mla()->state_write(mla, 0, 0);
    src->get_lid()->state_write(lid, 0, 0);
    // Joining the two separately written sections must give the pair's own bytes, which shows that
    // the pair adds no header or separator.
    std::vector<uint8_t> cat = mla.buf;
    cat.insert(cat.end(), lid.buf.begin(), lid.buf.end());
    EXPECT_EQ(all.buf, cat);

    auto dst = make_dsa(md, 64, 2, true);
    MemReader r(all.buf);
    dst->state_read(r, 1, 0);
    // The reader must stop exactly at the end: bytes left over would mean that one section was not
    // read in full. The state of sequence 0 is restored as sequence 1 here.
    EXPECT_EQ(r.pos, all.buf.size());
    EXPECT_EQ(dst->get_mla()->seq_pos_max(1), 2);
    EXPECT_EQ(dst->get_lid()->seq_pos_max(1), 2);

    // the indexer section cut short: the main cache read its section, then drops it
    auto bad = make_dsa(md, 64, 2, true);
    // Sequence 0 gets positions 0 to 4 as a bystander, so the checks can tell clearing the target
    // sequence from clearing the whole cache.
    ASSERT_EQ(runtime_test::decode(*bad, run(0, 0, 5), 4, 1, nullptr), 0);
    // The indexer section comes last, so dropping three bytes at the end damages it and leaves the
    // main section complete.
    std::vector<uint8_t> cut(all.buf.begin(), all.buf.end() - 3);
    MemReader            rc(cut);
    EXPECT_THROW(bad->state_read(rc, 1, 0), std::runtime_error);
    EXPECT_EQ(bad->get_mla()->seq_pos_max(1), -1);
    EXPECT_EQ(bad->get_lid()->seq_pos_max(1), -1);
    EXPECT_EQ(bad->get_mla()->seq_pos_max(0), 4);
    // whole memory: the main cache ends empty
    MemWriter whole;
    src->state_write(whole, -1, 0);
    std::vector<uint8_t> cw(whole.buf.begin(), whole.buf.end() - 3);
    MemReader            rw(cw);
    // Sequence id -1 restores the whole memory, so this failure also takes the bystander that
    // survived the one before.
    EXPECT_THROW(bad->state_read(rw, -1, 0), std::runtime_error);
    EXPECT_EQ(bad->get_mla()->get_stream_cells(0).used_count(), 0u);
}

TEST(KvDsaIswa, WindowCacheSizes) {
    // The wanted sizes follow from window plus micro-batch, rounded up to a multiple of 256.
    // Unified streams count the window once per sequence: 4 x 128 + 512 = 1024. Separate streams
    // need 128 + 512 = 640, which becomes 768. In the last case 688 + 512 = 1200 is capped at 1000
    // and then rounded to 1024.
    struct Case {
        const char * name;
        uint32_t     kv_size, n_seq, n_swa, n_ubatch;
        bool         unified, swa_full;
        uint32_t     want;
    } cases[] = {
        { "unified, four sequences", 4096, 4, 128, 512, true, false, 1024 },
        { "per-sequence streams", 4096, 4, 128, 512, false, false, 768 },
        { "full size", 4096, 4, 128, 512, true, true, 4096 },
        { "limited by a size of 1000", 1000, 1, 688, 512, false, false, 1024 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Model md(true, c.n_swa);
        // The capture has to exist before the cache is built, because the warning is logged by the
        // constructor.
        rodiv_test::RodivLogCapture log;
        auto kv = std::make_unique<rodiv_kv_cache_dsa_iswa>(md.m, true, DADE_TYPE_F32, DADE_TYPE_F32, false, false,
                                                            c.swa_full, c.unified, c.kv_size, c.n_seq, c.n_ubatch,
                                                            nullptr, nullptr, nullptr);
        EXPECT_EQ(kv->get_dsa()->get_mla()->get_size(), c.kv_size);
        EXPECT_EQ(kv->get_swa()->get_size(), c.want);
        // Shifting is possible only when both sizes agree, here in the full-size case alone; 1024
        // against 1000 already rules it out.
        EXPECT_EQ(kv->get_can_shift(), c.want == c.kv_size);
        bool warned = false;
        for (const auto & l : log.lines) {
            // A result of 0 from find means that the line starts with this text, not merely
            // contains it.
            warned = warned || l.second.find("rodiv_kv_cache_dsa_iswa: using full-size SWA cache (ref: ") == 0;
        }
        EXPECT_EQ(warned, c.swa_full);
    }
}

TEST(KvDsaIswa, LayersSplitAndPositionQueriesComeFromTheWindowCache) {
    Model md(true, 4);
    auto  kv = make_iswa(md, 256, 1, true);
    EXPECT_EQ(kv->get_dsa()->get_mla()->get_layer_ids(), (std::vector<int32_t>{ 0, 2 }));
    EXPECT_EQ(kv->get_swa()->get_layer_ids(), (std::vector<int32_t>{ 1, 3 }));
    EXPECT_EQ(kv->get_dsa()->get_mla()->get_swa_type(), RODIV_SWA_TYPE_NONE);
    ASSERT_EQ(runtime_test::decode(*kv, run(0, 0, 10), 8, 1, nullptr), 0);
    // Only the window cache loses positions 0 to 5, so the two parts now give different minimums
    // and the next checks show which of them answers.
    kv->get_swa()->seq_rm(0, 0, 6);
    EXPECT_EQ(kv->seq_pos_min(0), 6);
    EXPECT_EQ(kv->get_dsa()->seq_pos_min(0), 0);
    // The end -1 leaves the range open, so positions 8 and 9 go from all three caches.
    EXPECT_TRUE(kv->seq_rm(0, 8, -1));
    for (rodiv_kv_cache * c : { kv->get_dsa()->get_mla(), kv->get_dsa()->get_lid(), kv->get_swa() }) {
        EXPECT_EQ(c->seq_pos_max(0), 7);
    }
}

TEST(KvDsaIswa, UnifiedTriesTheSimpleSplitFirst) {
    Model md(true, 4);
    // two sequences of unequal length: the simple split mixes them, the
    // equal split cannot
    std::vector<HarnessToken> toks = run(0, 0, 3);
    for (auto & t : run(1, 0, 1)) {
        toks.push_back(t);
    }
    for (bool unified : { true, false }) {
        SCOPED_TRACE(unified ? "unified" : "per-sequence streams");
        auto kv      = make_iswa(md, 256, 2, unified);
        bool all_eq  = true;
        int  n_ubs   = 0;
        // The simple split puts all four tokens into one micro-batch. The equal split first takes
        // one token of each sequence, then the remaining two of sequence 0, which makes two.
        ASSERT_EQ(runtime_test::decode(*kv, toks, 8, 1,
                                       [&](const rodiv_memory_context_i &, const rodiv_ubatch & ub) {
                                           all_eq = all_eq && ub.equal_seqs();
                                           ++n_ubs;
                                       }),
                  0);
        EXPECT_EQ(all_eq, !unified);
        EXPECT_EQ(n_ubs, unified ? 1 : 2);
        for (rodiv_kv_cache * c : { kv->get_dsa()->get_mla(), kv->get_dsa()->get_lid(), kv->get_swa() }) {
            EXPECT_EQ(c->seq_pos_max(0), 2);
            EXPECT_EQ(c->seq_pos_max(1), 0);
        }
    }
}

// Mended: a failed restore clears the sequence in every part, not only in
// the parts read before the failure.
TEST(KvDsaIswa, FailedRestoreClearsTheSequenceInEveryPart) {
    Model md(true, 4);
    auto  src = make_iswa(md, 256, 2, true);
    ASSERT_EQ(runtime_test::decode(*src, run(0, 0, 3), 8, 1, nullptr), 0);
    MemWriter w, wd;
    src->state_write(w, 0, 0);
    // The pair's section is written separately only for its length: it comes first in the full
    // state, so this length tells where the window section begins.
    src->get_dsa()->state_write(wd, 0, 0);
    // keep is the number of bytes left. The first case damages only the last section; the second
    // ends inside the pair's section, so the window cache is never reached by the read.
    struct Case {
        const char * name;
        size_t       keep;
    } cases[] = {
        { "window section cut", w.buf.size() - 3 },
        { "pair section cut", wd.buf.size() - 3 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto dst = make_iswa(md, 256, 2, true);
        // Sequence 1 is the target and already holds five tokens, so clearing it is visible even
        // in a part that read nothing. Sequence 0 must keep positions 0 and 1.
        ASSERT_EQ(runtime_test::decode(*dst, run(1, 0, 5), 8, 1, nullptr), 0);
        ASSERT_EQ(runtime_test::decode(*dst, run(0, 0, 2), 8, 1, nullptr), 0);
        std::vector<uint8_t> b(w.buf.begin(), w.buf.begin() + (long) c.keep);
        MemReader            r(b);
        EXPECT_THROW(dst->state_read(r, 1, 0), std::runtime_error);
        for (rodiv_kv_cache * p : { dst->get_dsa()->get_mla(), dst->get_dsa()->get_lid(), dst->get_swa() }) {
            EXPECT_EQ(p->seq_pos_max(1), -1);
            EXPECT_EQ(p->seq_pos_max(0), 1);
        }
    }
    MemWriter whole;
    src->state_write(whole, -1, 0);
    auto dst = make_iswa(md, 256, 2, true);
    ASSERT_EQ(runtime_test::decode(*dst, run(1, 0, 5), 8, 1, nullptr), 0);
    MemReader ok(whole.buf);
    // The source holds only sequence 0. A successful whole restore replaces the contents, so the
    // earlier sequence 1 disappears and is not merged in.
    dst->state_read(ok, -1, 0);
    for (rodiv_kv_cache * p : { dst->get_dsa()->get_mla(), dst->get_dsa()->get_lid(), dst->get_swa() }) {
        EXPECT_EQ(p->seq_pos_max(0), 2);
        EXPECT_EQ(p->seq_pos_max(1), -1);
    }
}

}  // namespace

}  // namespace test_rodiv_kv_dsa
