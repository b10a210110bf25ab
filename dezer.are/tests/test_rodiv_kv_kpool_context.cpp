// The pooled key context and its inputs. The decisive test runs the host
// harness (pooled key = exact sum of its pool's token parts) through random
// edits and refills, some of tokens two sequences share, and checks every
// pooled key the indexer reads, and every pool a from-scratch search finds,
// after every micro-batch and batch. The index and mask inputs are compared
// with a plain reading of the visibility and tail rules written here from
// the pools' positions, in both modes.
#include "rodiv-kv-cache-kpool.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_io.h"
#include "rodiv_test_kpool.h"
#include "rodiv_test_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>

namespace test_rodiv_kv_kpool_context {

namespace {

using rodiv_test::HostTensor;
using rodiv_test::KpoolHarness;
using rodiv_test::KpoolInputs;
using rodiv_test::UbatchBuilder;
using Kpool = rodiv_kv_cache_kpool;
using Ctx   = rodiv_kv_cache_kpool_context;

struct Model {
    rodiv_test::rodiv_model_test_rodiv m;
    explicit Model(bool by_rank, uint32_t kpool = 4) : m(rodiv_model_default_params()) {
        auto & hp        = m.hparams;
        hp.n_layer_all   = 1;
        hp.n_embd_head_k = hp.n_embd_head_v = 4;
        hp.n_head_kv_arr[0]      = 1;
        hp.indexer_head_size     = 2;
        hp.indexer_kpool         = kpool;
        hp.indexer_kpool_by_rank = by_rank;
        m.layers.resize(1);
    }
};

std::unique_ptr<Kpool> make(const Model & md, uint32_t kv_size = 64, uint32_t n_seq = 3, bool unified = true) {
    return std::make_unique<Kpool>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, unified, kv_size, n_seq, 0,
                                   RODIV_SWA_TYPE_NONE, nullptr);
}

// A batch context over micro-batches placed by the cache itself (as the
// sibling attention cache would place them in lock step), asked first, as
// the memories ask, whether the batch may go ahead (unless check is off).
std::unique_ptr<Ctx> batch(Kpool & kp, const std::vector<rodiv_ubatch> & ubs, bool check = true,
                           bool * refused = nullptr) {
    auto sinfos = kp.get_cache().prepare(ubs);
    if (sinfos.empty()) {
        return nullptr;
    }
    if (check && !kp.batch_ok(ubs, sinfos)) {
        if (refused) {
            *refused = true;
        }
        return nullptr;
    }
    return std::make_unique<Ctx>(&kp, std::move(sinfos), ubs);
}

// Runs a whole batch through the harness; the first failure, "no room",
// "refused", or "".
std::string run(Kpool & kp, KpoolHarness & h, const std::vector<rodiv_ubatch> & ubs, bool check = true) {
    bool refused = false;
    auto c       = batch(kp, ubs, check, &refused);
    if (!c) {
        return refused ? "refused" : "no room";
    }
    for (size_t i = 0; i < ubs.size(); ++i) {
        if (i > 0) {
            c->next();
        }
        if (!c->apply(true)) {
            return "apply failed";
        }
        const std::string err = h.run_ubatch(*c, ubs[i]);
        if (!err.empty()) {
            return "micro-batch " + std::to_string(i) + ": " + err;
        }
    }
    c->next();
    return "";
}

// Decisive: the indexer reads right pooled keys after any history.
TEST(KvKpoolContext, PooledKeysStayRightAfterRandomEditsAndRefills) {
    for (bool by_rank : { false, true }) {
        for (bool unified : { true, false }) {
            SCOPED_TRACE(std::string(by_rank ? "rank" : "position") + (unified ? ", unified" : ", streams"));
            Model          md(by_rank, 3);
            const uint32_t n_seq = 3;
            auto           kp    = make(md, 128, n_seq, unified);
            KpoolHarness   h(*kp, 0);
            std::mt19937   rng(7 + by_rank * 2 + unified);
            std::mt19937   rng_shared(3 + by_rank);  // draws for shared tokens only
            std::vector<std::string> hist;  // the edits and batches so far, for a failure's message
            rodiv_test::RodivLogCapture log;
            const auto & kv = kp->get_cache();
            auto n_cells = [&](rodiv_seq_id q) { return kv.get_cells(q).seq_pos_set(q).size(); };
            auto shares  = [&](rodiv_seq_id q) {
                for (const auto & pc : kv.get_cells(q).seq_pos_set(q)) {
                    if (kv.get_cells(q).cell_seq_count(pc.second) > 1) {
                        return true;
                    }
                }
                return false;
            };
            int n_mid_taken = 0;  // middle removals of a sharer that went ahead
            int n_cp_taken  = 0;  // copies into a sequence with cells that went ahead
            int n_batch_refused = 0;  // batches with tokens two sequences share: refused
            int n_shared_taken  = 0;  // and taken
            auto said = [&]() {
                std::string r;
                for (size_t i = hist.size() > 12 ? hist.size() - 12 : 0; i < hist.size(); ++i) {
                    r += hist[i] + "\n";
                }
                return r;
            };
            for (int step = 0; step < 300; ++step) {
                const rodiv_seq_id s = (rodiv_seq_id) (rng() % n_seq);
                const rodiv_pos    a = (rodiv_pos) (rng() % 30);
                const std::string  at = "(" + std::to_string(s) + ", " + std::to_string(a);
                switch (rng() % 9) {
                    case 0:
                        kp->seq_rm(s, a, -1);
                        hist.push_back("seq_rm" + at + ", -1)");
                        break;
                    case 1: {
                        // removals in the middle, of sequences that may share
                        // cells: one that would give two sequences different
                        // pools ending in one cell is refused
                        const rodiv_pos b      = a + 1 + (rodiv_pos) (rng() % 4);
                        const bool      shared = shares(s);
                        const size_t    n      = n_cells(s);
                        const bool      ok     = kp->seq_rm(s, a, b);
                        n_mid_taken += ok && shared && n_cells(s) < n && kp->get_cache().seq_pos_max(s) >= b;
                        hist.push_back("seq_rm" + at + ", " + std::to_string(b) + ")" + (ok ? "" : " refused"));
                        break;
                    }
                    case 2: {
                        const rodiv_pos d = (rodiv_pos) (rng() % 7) - 3;
                        kp->seq_add(s, a, -1, d);
                        hist.push_back("seq_add" + at + ", -1, " + std::to_string(d) + ")");
                        break;
                    }
                    case 3: {
                        const rodiv_seq_id dst = (rodiv_seq_id) (rng() % n_seq);
                        if (unified && dst != s) {
                            // a whole copy, into an emptied sequence or one
                            // with cells of its own
                            if (rng() % 2 == 0) {
                                kp->seq_rm(dst, -1, -1);
                                hist.push_back("seq_rm(" + std::to_string(dst) + ", -1, -1)");
                            }
                            const size_t n = n_cells(dst);
                            kp->seq_cp(s, dst, -1, -1);
                            n_cp_taken += n != 0 && n_cells(dst) > n;
                            hist.push_back("seq_cp(" + std::to_string(s) + ", " + std::to_string(dst) + ")" +
                                           (n != 0 && n_cells(dst) == n ? " (nothing new or refused)" : ""));
                        }
                        break;
                    }
                    case 4:
                        if (rng() % 8 == 0) {
                            kp->seq_keep(s);
                            hist.push_back("seq_keep(" + std::to_string(s) + ")");
                        }
                        break;
                    default: {
                        // one to three micro-batches of new tokens at the ends
                        std::vector<rodiv_ubatch> ubs;
                        std::vector<rodiv_pos>    next(n_seq);
                        for (rodiv_seq_id q = 0; q < (rodiv_seq_id) n_seq; ++q) {
                            next[(size_t) q] = kp->get_cache().seq_pos_max(q) + 1 + (rng() % 6 == 0 ? 2 : 0);
                        }
                        const int n_ub   = 1 + (int) (rng() % 3);
                        bool      shared = false;
                        for (int u = 0; u < n_ub; ++u) {
                            const rodiv_seq_id        q    = (rodiv_seq_id) (rng() % n_seq);
                            const rodiv_pos           n    = 1 + (rodiv_pos) (rng() % 5);
                            std::vector<rodiv_seq_id> seqs = { q };
                            rodiv_pos                 p0   = next[(size_t) q];
                            // now and then tokens two sequences share, after
                            // the cells of both: refused when their pools
                            // would differ and end in one cell
                            if (unified && rng_shared() % 4 == 0) {
                                const rodiv_seq_id r =
                                    (q + 1 + (rodiv_seq_id) (rng_shared() % (n_seq - 1))) % n_seq;
                                seqs.push_back(r);
                                p0 = std::max(p0, next[(size_t) r]);
                                // mostly the one behind first catches up alone,
                                // so both reach the shared tokens with cells of
                                // their own
                                for (rodiv_seq_id b : seqs) {
                                    if (next[(size_t) b] < p0 && rng_shared() % 4 != 0) {
                                        ubs.push_back(UbatchBuilder().range(next[(size_t) b], p0, { b }).build());
                                        hist.push_back("  tokens " + std::to_string(next[(size_t) b]) + ".." +
                                                       std::to_string(p0 - 1) + " of " + std::to_string(b) + ",");
                                    }
                                }
                            }
                            ubs.push_back(UbatchBuilder().range(p0, p0 + n, seqs).build());
                            hist.push_back("  tokens " + std::to_string(p0) + ".." + std::to_string(p0 + n - 1) +
                                           " of " + std::to_string(q) +
                                           (seqs.size() > 1 ? " and " + std::to_string(seqs[1]) : "") +
                                           (u + 1 < n_ub ? "," : ""));
                            for (rodiv_seq_id r : seqs) {
                                next[(size_t) r] = p0 + n;
                            }
                            shared = shared || seqs.size() > 1;
                        }
                        const std::string err = run(*kp, h, ubs);
                        if (err == "no room") {
                            kp->clear(true);
                            hist.push_back("clear");
                            break;
                        }
                        if (err == "refused") {
                            hist.push_back("  refused");
                            ++n_batch_refused;
                            break;
                        }
                        ASSERT_EQ(err, "") << "step " << step << " after\n" << said();
                        ASSERT_EQ(h.check({ 0, 1, 2 }), "") << "step " << step << " after\n" << said();
                        n_shared_taken += shared;
                        break;
                    }
                }
            }
            EXPECT_GT(h.n_new_seen, 100u);
            if (unified) {  // sequences of their own streams share nothing
                EXPECT_GT(n_mid_taken, 0);
                EXPECT_GT(n_cp_taken, 0);
            }
            size_t n_refused = 0;
            for (const auto & l : log.lines) {
                n_refused += l.second.rfind("seq_", 0) == 0 &&
                             l.second.find("whose row holds one pooled key") != std::string::npos;
            }
            // the refusals are the mend at work; a history that needs none
            // would not test it
            if (unified) {
                EXPECT_GT(n_refused, 0u);
                EXPECT_GT(n_batch_refused, 0);
                EXPECT_GT(n_shared_taken, 0);
            }
        }
    }
}

// -- the inputs against a plain reading of the rules --

struct Expected {
    std::vector<int32_t> pool_cells, pool_idxs, tail_idxs;
    std::vector<float>   pool_mask, sel_mask;
};

// From the cache's cells alone: the pools of each named sequence in order of
// sequence id, a pool visible to a token of its own sequence once it ends
// before the token (a full tail) or at it (kpool - 1 slots), and the tail the
// cells of the token's own group of kpool, newest first, up to the token.
Expected brute(const Kpool & kp, const rodiv_ubatch & ub, uint32_t n_pool, uint32_t n_tail, uint32_t n_sel,
               int32_t n_kv) {
    const auto &   kv      = kp.get_cache();
    const uint32_t kpool   = kp.get_hparams().indexer_kpool;
    const bool     by_rank = kp.get_hparams().indexer_kpool_by_rank;
    const bool     full    = n_tail == kpool;
    const float    ninf    = -INFINITY;
    std::set<rodiv_seq_id> named;
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        for (int32_t q = 0; q < ub.n_seq_id[i]; ++q) {
            named.insert(ub.seq_id[i][q]);
        }
    }
    struct P {
        rodiv_seq_id s;
        int64_t      last_key;  // position, or rank in rank mode
    };
    std::vector<P> pools;
    Expected       x;
    for (rodiv_seq_id s : named) {
        const auto sq = rodiv_test::kpool_scratch(kv, s, kpool, by_rank);
        for (uint32_t st : sq.pools) {
            const uint32_t last = st + kpool - 1;
            pools.push_back({ s, by_rank ? (int64_t) last : (int64_t) sq.cells[last].first });
            x.pool_cells.push_back((int32_t) (kv.get_stream(s) * kv.get_size() + sq.cells[last].second));
            for (uint32_t j = 0; j < kpool; ++j) {
                x.pool_idxs.push_back((int32_t) sq.cells[st + j].second);
            }
        }
    }
    // pads: the first token's own cell, and n_kv indices
    int32_t first = -1;
    for (const auto & [p, c] : kv.get_cells(ub.seq_id[0][0]).seq_pos_set(ub.seq_id[0][0])) {
        if (p == ub.pos[0]) {
            first = (int32_t) (kv.get_stream(ub.seq_id[0][0]) * kv.get_size() + c);
            break;
        }
    }
    while (x.pool_cells.size() < n_pool) {
        x.pool_cells.push_back(first);
        x.pool_idxs.insert(x.pool_idxs.end(), kpool, n_kv);
    }
    const uint32_t n_tail_sel = n_sel == 0 ? 0 : full ? kpool : n_sel % kpool;
    const uint32_t n_top      = n_sel == 0 ? 0 : (n_sel - n_tail_sel) / kpool;
    for (uint32_t t = 0; t < ub.n_tokens; ++t) {
        const rodiv_seq_id s  = ub.seq_id[t][0];
        const auto         sq = rodiv_test::kpool_scratch(kv, s, kpool, by_rank);
        int64_t            key = -1;  // the token's position or rank
        for (size_t r = 0; r < sq.cells.size(); ++r) {
            if (sq.cells[r].first == ub.pos[t]) {
                key = by_rank ? (int64_t) r : ub.pos[t];
                break;
            }
        }
        uint32_t n_vis = 0;
        for (uint32_t i = 0; i < n_pool; ++i) {
            const bool vis = i < pools.size() && pools[i].s == s &&
                             (full ? pools[i].last_key < key : pools[i].last_key <= key);
            x.pool_mask.push_back(vis ? 0.0f : ninf);
            n_vis += vis;
        }
        std::vector<float> sel_row;
        for (uint32_t i = 0; i < n_top * kpool; ++i) {
            sel_row.push_back(i < std::min(n_vis, n_top) * kpool ? 0.0f : ninf);
        }
        // the token's group of kpool: from its start up to the token
        const int64_t d     = by_rank ? key : key - sq.base;
        const int64_t start = key - d % kpool;
        const bool    open  = full || d % kpool != kpool - 1;
        for (uint32_t j = 0; j < n_tail; ++j) {
            int32_t c = n_kv;
            if (open && key - (int64_t) j >= start) {
                if (by_rank) {
                    c = (int32_t) sq.cells[(size_t) (key - j)].second;
                } else {
                    for (const auto & pc : sq.cells) {
                        if (pc.first == key - (int64_t) j) {
                            c = (int32_t) pc.second;
                        }
                    }
                }
            }
            x.tail_idxs.push_back(c);
            if (n_tail_sel != 0) {
                sel_row.push_back(c == n_kv ? ninf : 0.0f);
            }
        }
        x.sel_mask.insert(x.sel_mask.end(), sel_row.begin(), sel_row.end());
    }
    return x;
}

template <typename F> std::vector<std::decay_t<decltype(std::declval<F>()(0))>> read(int64_t n, F f) {
    std::vector<std::decay_t<decltype(f(0))>> r;
    for (int64_t i = 0; i < n; ++i) {
        r.push_back(f(i));
    }
    return r;
}

TEST(KvKpoolContext, InputsEqualAPlainReadingOfTheRules) {
    struct Case {
        const char * name;
        bool         by_rank;
        uint32_t     n_tail;  // 3 or 4 (full)
        uint32_t     n_sel;   // 0: no selection mask
        dade_type    mask_type;
        bool         unified = true;
    } cases[] = {
        { "position, 3 slots", false, 3, 0, DADE_TYPE_F32 },
        { "position, 4 slots, f16 mask", false, 4, 0, DADE_TYPE_F16 },
        { "position, 3 slots, 2 pools + tail", false, 3, 11, DADE_TYPE_F32 },
        { "position, 4 slots, 3 pools + tail", false, 4, 16, DADE_TYPE_F32 },
        { "position, 3 slots, pools only", false, 3, 8, DADE_TYPE_F32 },
        { "rank, 3 slots, 1 pool + tail", true, 3, 7, DADE_TYPE_F32 },
        { "rank, 4 slots, 2 pools + tail", true, 4, 12, DADE_TYPE_F16 },
        { "position, 3 slots, a stream per sequence", false, 3, 11, DADE_TYPE_F32, false },
        { "rank, 4 slots, a stream per sequence", true, 4, 12, DADE_TYPE_F32, false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Model md(c.by_rank);
        auto  kp = make(md, 64, 3, c.unified);
        KpoolHarness h(*kp, 0);
        // sequence 0 at 0-12 without 5, sequence 1 at 0-9, sequence 2 at 0-7
        UbatchBuilder b0;
        for (rodiv_pos p = 0; p < 13; ++p) {
            if (p != 5) {
                b0.add(p, { 0 });
            }
        }
        ASSERT_EQ(run(*kp, h, { b0.build(), UbatchBuilder().range(0, 10, { 1 }).build(),
                                UbatchBuilder().range(0, 8, { 2 }).build() }),
                  "");
        // one micro-batch of both sequences 0 and 1; in one stream sequence 2
        // also shares a token, with a stream each the tokens split evenly
        UbatchBuilder b1;
        b1.add(13, { 0 }).add(14, { 0 }).add(10, c.unified ? std::vector<rodiv_seq_id>{ 1, 2 } : std::vector<rodiv_seq_id>{ 1 });
        b1.add(11, { 1 });
        b1.equal_seqs         = !c.unified;
        const rodiv_ubatch ub = b1.build();
        auto ctx = batch(*kp, { ub });
        ASSERT_TRUE(ctx && ctx->apply(true));
        EXPECT_EQ(ctx->get_n_stream(), c.unified ? 1u : 2u);
        KpoolInputs in(*ctx, 4, ub.n_tokens, c.n_tail, c.n_sel, 0, c.mask_type);
        in.fill(*ctx, ub);
        const int32_t n_kv = (int32_t) ctx->get_idx()->get_n_kv();
        const Expected x   = brute(*kp, ub, in.n_pool, c.n_tail, c.n_sel, n_kv);
        EXPECT_EQ(in.n_pool, 64u);
        EXPECT_EQ(read(in.n_pool, [&](int64_t i) { return in.pool_cells->i(i); }), x.pool_cells);
        EXPECT_EQ(read(4 * in.n_pool, [&](int64_t i) { return in.pool_idxs->i(i); }), x.pool_idxs);
        EXPECT_EQ(read(in.n_pool * ub.n_tokens, [&](int64_t i) { return in.pool_mask->f(i); }), x.pool_mask);
        EXPECT_EQ(read(c.n_tail * ub.n_tokens, [&](int64_t i) { return in.tail_idxs->i(i); }), x.tail_idxs);
        if (c.n_sel != 0) {
            EXPECT_EQ(read(c.n_sel * ub.n_tokens, [&](int64_t i) { return in.sel_mask->f(i); }), x.sel_mask);
        }
    }
}

// Tokens at 7 and 9, kpool 4 in position mode from base 0, under both tail
// widths.
TEST(KvKpoolContext, TokensAtSevenAndNine) {
    for (uint32_t n_tail : { 3u, 4u }) {
        SCOPED_TRACE(n_tail);
        Model md(false);
        auto  kp = make(md);
        KpoolHarness h(*kp, 0);
        ASSERT_EQ(run(*kp, h, { UbatchBuilder().range(0, 7, { 0 }).build() }), "");
        const rodiv_ubatch ub  = UbatchBuilder().range(7, 10, { 0 }).build();  // 7, 8, 9
        auto               ctx = batch(*kp, { ub });
        ASSERT_TRUE(ctx->apply(true));
        KpoolInputs in(*ctx, 4, 3, n_tail);
        in.fill(*ctx, ub);
        const int32_t n_kv = (int32_t) ctx->get_idx()->get_n_kv();
        auto visible = [&](uint32_t t) {
            std::vector<int> v;
            for (uint32_t i = 0; i < 2; ++i) {
                v.push_back(in.pool_mask->f((int64_t) t * in.n_pool + i) == 0.0f);
            }
            return v;
        };
        auto tail = [&](uint32_t t) {
            std::vector<int32_t> r;
            for (uint32_t j = 0; j < n_tail; ++j) {
                r.push_back(in.tail_idxs->i((int64_t) t * n_tail + j));
            }
            return r;
        };
        // cells hold positions 0-9 in cells 0-9
        if (n_tail == 3) {
            EXPECT_EQ(visible(0), (std::vector<int>{ 1, 1 }));
            EXPECT_EQ(tail(0), (std::vector<int32_t>{ n_kv, n_kv, n_kv }));
            EXPECT_EQ(visible(2), (std::vector<int>{ 1, 1 }));
            EXPECT_EQ(tail(2), (std::vector<int32_t>{ 9, 8, n_kv }));
        } else {
            EXPECT_EQ(visible(0), (std::vector<int>{ 1, 0 }));
            EXPECT_EQ(tail(0), (std::vector<int32_t>{ 7, 6, 5, 4 }));
        }
    }
}

// n_pool is the pool count with its low 6 bits cleared plus 64: 64 without
// a pool, 128 for 64 pools, whose last real entry still leaves a pad.
TEST(KvKpoolContext, PoolSlotsRoundUpWithAPad) {
    EXPECT_EQ(kpool_pad(0), 64u);
    EXPECT_EQ(kpool_pad(63), 64u);
    EXPECT_EQ(kpool_pad(64), 128u);
    {
        Model md(false);
        auto  kp = make(md);
        const rodiv_ubatch ub  = UbatchBuilder().range(0, 3, { 0 }).build();
        auto               ctx = batch(*kp, { ub });
        ASSERT_TRUE(ctx->apply(true));
        KpoolInputs in(*ctx, 4, 3, 3);
        in.fill(*ctx, ub);
        EXPECT_EQ(ctx->kpool_cur().n_pool_ub, 0u);
        EXPECT_EQ(in.n_pool, 64u);
        const int32_t n_kv = (int32_t) ctx->get_idx()->get_n_kv();
        for (int64_t i = 0; i < 64; ++i) {
            ASSERT_EQ(in.pool_cells->i(i), 0);  // the first token's cell
            for (int64_t j = 0; j < 4; ++j) {
                ASSERT_EQ(in.pool_idxs->i(i * 4 + j), n_kv);
            }
            for (int64_t t = 0; t < 3; ++t) {
                ASSERT_EQ(in.pool_mask->f(t * 64 + i), -INFINITY);
            }
        }
    }
    Model        md(false);
    auto         kp = make(md, 512, 1);
    KpoolHarness h(*kp, 0);
    ASSERT_EQ(run(*kp, h, { UbatchBuilder().range(0, 256, { 0 }).build() }), "");
    const rodiv_ubatch ub  = UbatchBuilder().add(256, { 0 }).build();
    auto               ctx = batch(*kp, { ub });
    ASSERT_TRUE(ctx->apply(true));
    KpoolInputs in(*ctx, 4, 1, 3);
    in.fill(*ctx, ub);
    EXPECT_EQ(ctx->kpool_cur().n_pool_ub, 64u);
    EXPECT_EQ(in.n_pool, 128u);
    EXPECT_EQ(in.pool_cells->i(63), 255);
    EXPECT_EQ(in.pool_mask->f(63), 0.0f);
    EXPECT_EQ(in.pool_cells->i(64), 256);
    EXPECT_EQ(in.pool_mask->f(64), -INFINITY);
}

// New-pool slots beyond the real new pools write into spare cells: each a
// different cell, ascending, none a pool's representative.
TEST(KvKpoolContext, PadSlotsTakeDistinctSpareCells) {
    Model        md(false);
    auto         kp = make(md, 32, 2);
    KpoolHarness h(*kp, 0);
    ASSERT_EQ(run(*kp, h, { UbatchBuilder().range(0, 8, { 0 }).build(), UbatchBuilder().range(0, 4, { 1 }).build() }),
              "");
    // representatives now: cells 3, 7 (sequence 0) and 11 (sequence 1); the
    // micro-batch goes to cells 12-19, sequence 1's positions 4-7 to 15-18
    const rodiv_ubatch ub  = UbatchBuilder().range(8, 11, { 0 }).range(4, 9, { 1 }).build();
    auto               ctx = batch(*kp, { ub });
    ASSERT_TRUE(ctx->apply(true));
    const auto & st = ctx->kpool_cur();
    EXPECT_EQ(st.n_new, 1u);       // the pool of sequence 1 at 4-7
    EXPECT_EQ(st.n_new_g, 4u);     // 8 / 4 + 2 sequences
    KpoolInputs in(*ctx, 4, ub.n_tokens, 3);
    in.fill(*ctx, ub);
    const std::set<int64_t> reps = { 3, 7, 11, 18 };
    EXPECT_EQ(in.new_rep->l(0), 18);
    int64_t prev = -1;
    for (uint32_t s = 1; s < st.n_new_g; ++s) {
        const int64_t c = in.new_rep->l(s);
        EXPECT_GT(c, prev);
        EXPECT_EQ(reps.count(c), 0u) << "slot " << s << " cell " << c;
        for (uint32_t j = 0; j < 4; ++j) {
            EXPECT_EQ(in.new_idxs->i(s * 4 + j), c);
        }
        prev = c;
    }
    EXPECT_EQ(in.new_rep->l(1), 0);
    EXPECT_EQ(in.new_rep->l(2), 1);
}

// Sequences that share cells after seq_cp get their common pooled keys
// computed once: one new slot per shared pool.
TEST(KvKpoolContext, SharedCellsGetOneSlotPerPool) {
    Model        md(false);
    auto         kp = make(md, 32, 3);
    KpoolHarness h(*kp, 0);
    ASSERT_EQ(run(*kp, h, { UbatchBuilder().range(0, 8, { 0 }).build() }), "");
    kp->seq_cp(0, 1, -1, -1);
    kp->seq_cp(0, 2, -1, -1);
    kp->seq_rm(0, 0, -1);  // sequence 0 gone: the pools live on only in 1 and 2
    kp->stale_set(1, 0);
    const rodiv_ubatch ub  = UbatchBuilder().add(8, { 1 }).build();
    auto               ctx = batch(*kp, { ub });
    ASSERT_TRUE(ctx->apply(true));
    EXPECT_EQ(ctx->kpool_cur().n_pool_real, 4u);
    EXPECT_EQ(ctx->kpool_cur().n_new, 2u);
    KpoolInputs in(*ctx, 4, 1, 3);
    in.fill(*ctx, ub);
    EXPECT_EQ(in.new_rep->l(0), 3);
    EXPECT_EQ(in.new_rep->l(1), 7);
    EXPECT_EQ(h.run_ubatch(*ctx, ub), "");
    EXPECT_EQ(h.check({ 1, 2 }), "");
}

// Mended: a row holds one pooled key, so an edit that would give two
// sequences different pools ending in one shared cell is refused before
// anything changes; otherwise the sharer reading that cell next reads the
// other's pooled key (the harness's sums show it). Edits that keep the
// shared pools alike go ahead.
TEST(KvKpoolContext, NoEditGivesTwoDifferentPoolsOneLastCell) {
    using Edit = std::function<bool(Kpool &)>;
    auto rm    = [](rodiv_seq_id s, rodiv_pos p0, rodiv_pos p1) -> Edit {
        return [=](Kpool & kp) { return kp.seq_rm(s, p0, p1); };
    };
    const Edit cp = [](Kpool & kp) {
        kp.seq_cp(0, 1, -1, -1);
        return true;
    };
    auto add = [](rodiv_pos p0, rodiv_pos shift) -> Edit {
        return [=](Kpool & kp) {
            kp.seq_add(0, p0, -1, shift);
            return true;
        };
    };
    struct Case {
        const char * name;
        bool         by_rank;
        // in order: a batch of sequence q's next positions up to n - 1, or
        // for q = -1 a copy of sequence 0 into 1
        std::vector<std::pair<rodiv_seq_id, rodiv_pos>> fill;
        Edit                                            edit;
        bool                                            taken;  // the edit's result
        size_t                                          n_1;    // cells of sequence 1 after it
        const char *                                    log;    // its error, or ""
    };
    const char * rm_log = "seq_rm: removing positions [1, 5) of sequence 1 would give sequences 1 and 0 different "
                          "pools ending in cell 7, whose row holds one pooled key\n";
    const char * cp_log = "seq_cp: copying sequence 0 into sequence 1 would give sequences 1 and 0 different pools "
                          "ending in cell 7, whose row holds one pooled key\n";
    const Case cases[] = {
        // cells 0..7 shared; sequence 1 would have the pool 0, 5, 6, 7
        { "rank: four cells out of a sharer's middle", true, { { 0, 8 }, { -1, 0 } }, rm(1, 1, 5), false, 8, rm_log },
        { "rank: two cells out of a sharer's middle", true, { { 0, 8 }, { -1, 0 } }, rm(1, 1, 3), true, 6, "" },
        { "rank: the same cells out of every sequence", true, { { 0, 8 }, { -1, 0 } }, rm(-1, 1, 5), true, 4, "" },
        { "position: four cells out of a sharer's middle", false, { { 0, 8 }, { -1, 0 } }, rm(1, 1, 5), true, 4, "" },
        // sequence 1's own cell 12 at position 4 would start its pool 12, 5, 6, 7
        { "position: copy over a cell of the destination", false, { { 0, 8 }, { 1, 5 } }, cp, true, 5, cp_log },
        // sequence 1's cells 0..3 come first: its pools would be 0, 4, 1, 5 and 2, 6, 3, 7
        { "rank: copy behind cells of the destination", true, { { 1, 4 }, { 0, 8 } }, cp, true, 4, cp_log },
        // pools 0, 8, 1, 9 and 2, 10, 3, 11, then 4..7 as in the source
        { "rank: copy whose shared pools agree", true, { { 0, 8 }, { 1, 4 } }, cp, true, 12, "" },
        { "position: copy whose shared pools agree", false, { { 0, 8 }, { 1, 4 } }, cp, true, 12, "" },
        // shared cells 6 and 7 moving past sequence 1's own 8..11 would give
        // it the pool 10, 11, 6, 7
        { "rank: shift of shared cells past a sharer's own", true, { { 0, 8 }, { -1, 0 }, { 1, 12 } }, add(6, 10),
          true, 12,
          "seq_add: shifting positions [6, -1) of sequence 0 by 10 would give sequences 0 and 1 different pools "
          "ending in cell 7, whose row holds one pooled key\n" },
        // a whole pool 4..7 moving keeps it whole for both
        { "rank: shift of a whole shared pool", true, { { 0, 8 }, { -1, 0 }, { 1, 12 } }, add(4, 10), true, 12, "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Model        md(c.by_rank);
        auto         kp = make(md, 64, 3);
        KpoolHarness h(*kp, 0);
        for (const auto & [q, n] : c.fill) {
            if (q < 0) {
                kp->seq_cp(0, 1, -1, -1);
                continue;
            }
            const rodiv_pos p = kp->get_cache().seq_pos_max(q) + 1;
            ASSERT_EQ(run(*kp, h, { UbatchBuilder().range(p, n, { q }).build() }), "");
        }
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(c.edit(*kp), c.taken);
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), c.log);
        EXPECT_EQ(kp->get_cache().get_cells(1).seq_pos_set(1).size(), c.n_1);
        // both sequences go on; each reads its pools' keys
        for (rodiv_seq_id q : { 1, 0 }) {
            const rodiv_pos p = kp->get_cache().seq_pos_max(q) + 1;
            EXPECT_EQ(run(*kp, h, { UbatchBuilder().range(p, p + 2, { q }).build() }), "") << "sequence " << q;
        }
        EXPECT_EQ(h.check({ 0, 1 }), "");
    }
}

// Mended: a token that carries two sequences ends a pool of each in its one
// cell, and when their earlier cells differ the two pools differ while the
// row holds one pooled key. Such a batch is refused before anything changes
// (its micro-batches are placed on trial and put back), and each sequence
// then goes on alone; forced through, one sequence reads the other's pooled
// key. A shared token whose pools agree, or that ends no pool, is taken.
TEST(KvKpoolContext, NoBatchGivesTwoDifferentPoolsOneLastCell) {
    using Step  = std::function<void(Kpool &, KpoolHarness &)>;
    auto tokens = [](rodiv_seq_id q, rodiv_pos n) -> Step {
        return [=](Kpool & kp, KpoolHarness & h) {
            const rodiv_pos p = kp.get_cache().seq_pos_max(q) + 1;
            ASSERT_EQ(run(kp, h, { UbatchBuilder().range(p, n, { q }).build() }), "");
        };
    };
    const Step copy = [](Kpool & kp, KpoolHarness &) { kp.seq_cp(0, 1, -1, -1); };
    auto       rm1  = [](rodiv_pos p0, rodiv_pos p1) -> Step {
        return [=](Kpool & kp, KpoolHarness &) { ASSERT_TRUE(kp.seq_rm(1, p0, p1)); };
    };
    struct Case {
        const char *                               name;
        std::vector<Step>                          fill;
        std::vector<std::pair<rodiv_pos, rodiv_pos>> shared;  // micro-batches of sequences 0 and 1
        rodiv_pos                                  pos;     // where two pools would end, or -1: taken
        uint32_t                                   cell;
    };
    const Case cases[] = {
        { "copied sequences", { tokens(0, 6), copy }, { { 6, 8 } }, -1, 0 },
        // sequence 0's pool 4, 5, 8, 9 beside sequence 1's 6, 7, 8, 9
        { "tails that diverged after a copy", { tokens(0, 6), copy, rm1(4, -1), tokens(1, 6) }, { { 6, 8 } }, 7, 9 },
        // 0, 1, 2, 6 beside 3, 4, 5, 6
        { "separate histories, a token that ends a pool", { tokens(0, 3), tokens(1, 3) }, { { 3, 4 } }, 3, 6 },
        { "separate histories, a token that ends no pool", { tokens(0, 6), tokens(1, 6) }, { { 6, 7 } }, -1, 0 },
        // the first micro-batch alone would be taken; the whole batch is not
        { "separate histories, the second micro-batch ends a pool", { tokens(0, 6), tokens(1, 6) },
          { { 6, 7 }, { 7, 8 } }, 7, 13 },
        // without position 1 sequence 1 still gets the shared 4..7 and 8..11
        // by position; by rank its pools end in cells 4 and 8, none of 0's
        { "one sequence with a hole", { tokens(0, 8), copy, rm1(1, 2) }, { { 8, 12 } }, -1, 0 },
    };
    for (bool by_rank : { false, true }) {
        for (const Case & c : cases) {
            for (bool check : { true, false }) {
                if (!check && c.pos < 0) {
                    continue;
                }
                SCOPED_TRACE(std::string(by_rank ? "rank: " : "position: ") + c.name +
                             (check ? "" : ", forced through"));
                Model        md(by_rank);
                auto         kp = make(md, 64, 3);
                KpoolHarness h(*kp, 0);
                for (const Step & st : c.fill) {
                    st(*kp, h);
                }
                std::vector<rodiv_ubatch> ubs;
                for (const auto & [p0, p1] : c.shared) {
                    ubs.push_back(UbatchBuilder().range(p0, p1, { 0, 1 }).build());
                }
                rodiv_test::MemWriter before;
                kp->get_cache().state_write(before, -1, 0);
                const auto                  stale = kp->stale_all();
                rodiv_test::RodivLogCapture log;
                const std::string           got = run(*kp, h, ubs, check);
                if (!check) {
                    // each reads the pooled key of the one pool computed
                    std::string err = got;
                    for (rodiv_seq_id q : { 1, 0 }) {
                        const rodiv_pos p = kp->get_cache().seq_pos_max(q) + 1;
                        if (err.empty()) {
                            err = run(*kp, h, { UbatchBuilder().range(p, p + 4, { q }).build() });
                        }
                    }
                    EXPECT_NE(err.find("its cells sum to"), std::string::npos) << err;
                    continue;
                }
                if (c.pos < 0) {
                    EXPECT_EQ(got, "");
                    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "");
                } else {
                    EXPECT_EQ(got, "refused");
                    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
                              "init_batch: the batch would give sequences 0 and 1 different pools ending at position " +
                                  std::to_string(c.pos) + " in cell " + std::to_string(c.cell) +
                                  ", whose row holds one pooled key\n");
                    rodiv_test::MemWriter after;
                    kp->get_cache().state_write(after, -1, 0);
                    EXPECT_EQ(after.buf, before.buf);
                    EXPECT_EQ(kp->stale_all(), stale);
                }
                // both sequences go on alone; each reads its pools' keys
                for (rodiv_seq_id q : { 1, 0 }) {
                    const rodiv_pos p = kp->get_cache().seq_pos_max(q) + 1;
                    EXPECT_EQ(run(*kp, h, { UbatchBuilder().range(p, p + 4, { q }).build() }), "") << "sequence " << q;
                }
                EXPECT_EQ(h.check({ 0, 1 }), "");
            }
        }
    }
}

// The positions of each new pool's first cell: plane 0 and 3 its position,
// planes 1 and 2 the extra planes its cell keeps.
TEST(KvKpoolContext, NewPoolPositionsInOneOrFourPlanes) {
    Model         md(false);
    auto          kp = make(md);
    UbatchBuilder b;
    for (rodiv_pos p = 0; p < 8; ++p) {
        b.add4(p, 100 + p, 200 + p, 300 + p);
    }
    const rodiv_ubatch ub  = b.build();
    auto               ctx = batch(*kp, { ub });
    ASSERT_TRUE(ctx->apply(true));
    ASSERT_EQ(ctx->kpool_cur().n_new, 2u);
    const uint32_t g = ctx->kpool_cur().n_new_g;  // 8 / 4 + 1 = 3
    ASSERT_EQ(g, 3u);
    for (uint32_t planes : { 1u, 4u }) {
        SCOPED_TRACE(planes);
        KpoolInputs in(*ctx, 4, 8, 3, 0, planes);
        in.fill(*ctx, ub);
        std::vector<int32_t> want = { 0, 4, 0 };
        if (planes == 4) {
            want = { 0, 4, 0, 100, 104, 0, 200, 204, 0, 0, 4, 0 };
        }
        EXPECT_EQ(read(planes * g, [&](int64_t i) { return in.new_pos->i(i); }), want);
    }
}

// An edit before a batch is honoured by that batch's first micro-batch
// only: it marks every pool from the stale position on, touched or not;
// later micro-batches mark only the pools their tokens fall in.
TEST(KvKpoolContext, StalePoolsAreMarkedInTheFirstMicroBatchOnly) {
    Model        md(false);
    auto         kp = make(md, 64, 2);
    KpoolHarness h(*kp, 0);
    ASSERT_EQ(run(*kp, h, { UbatchBuilder().range(0, 12, { 0 }).build(), UbatchBuilder().range(0, 6, { 1 }).build() }),
              "");
    kp->seq_rm(0, 6, -1);
    kp->stale_set(1, 0);
    ASSERT_EQ(kp->stale_get(0), 6);
    // refill sequence 0 in the second micro-batch; the first names only 1
    const std::vector<rodiv_ubatch> ubs = { UbatchBuilder().add(6, { 1 }).build(),
                                            UbatchBuilder().range(6, 12, { 0 }).build(),
                                            UbatchBuilder().add(7, { 1 }).build() };
    auto ctx = batch(*kp, ubs);
    ASSERT_TRUE(ctx->apply(true));
    EXPECT_EQ(ctx->stale_snapshot()[0], 6);
    // sequence 0 keeps its pool at 0-3; sequence 1's pool at 0-3 is stale
    EXPECT_EQ(ctx->kpool_cur().n_new, 1u);
    EXPECT_EQ(h.run_ubatch(*ctx, ubs[0]), "");
    ctx->next();
    EXPECT_EQ(kp->stale_get(0), Kpool::STALE_NONE);
    EXPECT_EQ(kp->stale_get(1), Kpool::STALE_NONE);
    ASSERT_TRUE(ctx->apply(true));
    EXPECT_EQ(ctx->kpool_cur().n_new, 2u);  // the refilled pools at 4-7 and 8-11
    EXPECT_EQ(h.run_ubatch(*ctx, ubs[1]), "");
    ctx->next();
    ASSERT_TRUE(ctx->apply(true));
    EXPECT_EQ(ctx->kpool_cur().n_new, 1u);  // sequence 1's pool at 4-7 completes
    EXPECT_EQ(h.run_ubatch(*ctx, ubs[2]), "");
    EXPECT_EQ(h.check({ 0, 1 }), "");
}

TEST(KvKpoolContext, StateGettersBetweenNextAndApplyAbort) {
    Model md(false);
    auto  kp = make(md);
    const std::vector<rodiv_ubatch> ubs = { UbatchBuilder().range(0, 4, { 0 }).build(),
                                            UbatchBuilder().range(4, 6, { 0 }).build() };
    auto ctx = batch(*kp, ubs);
    EXPECT_DEATH(ctx->get_n_kpool(), "k-pool state read before apply\\(\\)");
    ASSERT_TRUE(ctx->apply(true));
    EXPECT_EQ(ctx->get_n_kpool(), 64u);
    ctx->next();
    EXPECT_DEATH(ctx->kpool_cur(), "k-pool state read before apply\\(\\)");
    EXPECT_DEATH(ctx->get_n_kpool_new(), "k-pool state read before apply\\(\\)");
    EXPECT_DEATH(ctx->get_n_kpool(), "k-pool state read before apply\\(\\)");
    ASSERT_TRUE(ctx->apply(true));
    EXPECT_EQ(ctx->get_n_kpool_new(), 1u);
}

TEST(KvKpoolContext, KindsOfContext) {
    // empty: no cache, passes the sibling's answer through
    Ctx e;
    EXPECT_FALSE(e.next());
    EXPECT_TRUE(e.apply(true));
    EXPECT_FALSE(e.apply(false));
    EXPECT_FALSE(e.kpool_track());
    EXPECT_EQ(e.get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    EXPECT_DEATH(e.get_kpool_access(nullptr, 0, 2), "mem != nullptr");

    // full: the worst case of n_seq_max x (kv_size / kpool) pools
    Model md(false);
    auto  kp = make(md, 64, 3);
    Ctx   f(kp.get());
    EXPECT_TRUE(f.kpool_track());
    EXPECT_EQ(f.get_n_stream(), 1u);
    EXPECT_EQ(f.kpool_cur().n_pool_ub, 48u);
    EXPECT_EQ(f.get_n_kpool(), 64u);
    EXPECT_EQ(f.get_n_kpool_new(), 48u);
    EXPECT_EQ(f.kpool_build_sizes().n_pool_real, 0u);
    Model md0(false, 0);
    auto  kp0 = make(md0, 64, 3);
    Ctx   f0(kp0.get());
    EXPECT_FALSE(f0.kpool_track());
    EXPECT_DEATH(f0.kpool_cur(), "k-pool state read before apply\\(\\)");

    // update: the owned cache's pending work; its keys are never rotated,
    // so a shift only clears the cells' pending shifts
    {
        auto         kpu = make(md, 64, 1);
        KpoolHarness hu(*kpu, 0);
        ASSERT_EQ(run(*kpu, hu, { UbatchBuilder().range(0, 6, { 0 }).build() }), "");
        Ctx nothing(kpu.get(), nullptr, false);
        EXPECT_EQ(nothing.get_status(), RODIV_MEMORY_STATUS_NO_UPDATE);
        kpu->seq_add(0, 2, -1, 3);
        ASSERT_TRUE(kpu->get_cache().get_has_shift());
        Ctx u(kpu.get(), nullptr, false);
        EXPECT_EQ(u.get_status(), RODIV_MEMORY_STATUS_SUCCESS);
        EXPECT_FALSE(u.kpool_track());
        EXPECT_TRUE(u.apply(true));
        EXPECT_FALSE(kpu->get_cache().get_has_shift());
        EXPECT_EQ(kpu->get_cache().seq_pos_max(0), 8);
    }

    // a failed sibling: the idx context still places its rows, the state stays
    const rodiv_ubatch ub = UbatchBuilder().range(0, 4, { 0 }).build();
    auto               b  = batch(*kp, { ub });
    EXPECT_EQ(b->get_n_stream(), 1u);
    EXPECT_FALSE(b->apply(false));
    EXPECT_EQ(kp->get_cache().seq_pos_max(0), 3);
    EXPECT_DEATH(b->kpool_cur(), "k-pool state read before apply\\(\\)");
}

TEST(KvKpoolContext, AccessSplitsEachRowIntoTokenAndPooledParts) {
    Model md(false);
    auto  kp = make(md, 16, 2, false);
    dade_init_params p = { 16 * dade_tensor_overhead(), nullptr, true };
    dade_context * ctx = dade_init(p);
    Ctx            c;
    const auto     a = Ctx::kpool_access(ctx, kp->get_cache().get_k_storage(0), 2);
    EXPECT_EQ(a.tok->ne[0], 4);
    EXPECT_EQ(a.tok->ne[1], 32);  // both streams
    EXPECT_EQ(a.pooled->ne[0], 2);
    EXPECT_EQ(a.pooled->view_offs, 4 * sizeof(float));
    EXPECT_EQ(a.pooled->nb[1], kp->get_cache().get_k_storage(0)->nb[1]);
    EXPECT_DEATH(Ctx::kpool_access(ctx, kp->get_cache().get_k_storage(0), 4), "n_tok > 0 && n_tok % n_embd == 0");
    EXPECT_DEATH(Ctx::kpool_access(ctx, kp->get_cache().get_k_storage(0), 6), "n_tok > 0 && n_tok % n_embd == 0");
    dade_free(ctx);
}

// The three row operations computed on the CPU over a cache of two
// streams: token parts and pooled parts land in and come from the right
// bytes of the right rows, and a scatter leaves the token parts alone.
TEST(KvKpoolContext, AccessGathersAndScattersTheRightBytes) {
    rodiv_backend_init();
    Model         md(false);
    auto          kp = make(md, 16, 2, false);
    dade_tensor * k  = kp->get_cache().get_k_storage(0);  // [6, 16, 2]: 4 token, 2 pooled values a row
    std::vector<float> rows(6 * 32);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i] = (float) i;
    }
    dade_backend_tensor_set(k, rows.data(), 0, rows.size() * sizeof(float));

    HostTensor tok_idx(DADE_TYPE_I32, 3), rep_idx(DADE_TYPE_I64, 2), pool_idx(DADE_TYPE_I32, 3);
    HostTensor src(DADE_TYPE_F32, 2, 2);
    const int32_t tok_rows[] = { 1, 17, 30 };
    const int64_t rep_rows[] = { 5, 20 };
    const int32_t pool_rows[] = { 20, 7, 5 };
    const float   pooled[]    = { 100, 101, 200, 201 };
    std::memcpy(tok_idx.t->data, tok_rows, sizeof(tok_rows));
    std::memcpy(rep_idx.t->data, rep_rows, sizeof(rep_rows));
    std::memcpy(pool_idx.t->data, pool_rows, sizeof(pool_rows));
    std::memcpy(src.t->data, pooled, sizeof(pooled));

    auto compute = [&](const std::function<dade_tensor *(const Ctx::kpool_access &)> & op) {
        dade_init_params p  = { 64 * dade_tensor_overhead() + dade_graph_overhead(), nullptr, true };
        dade_context *   gc = dade_init(p);
        const Ctx::kpool_access a(gc, k, 2);
        dade_tensor *    r  = op(a);
        dade_cgraph *    gf = dade_new_graph(gc);
        dade_build_forward_expand(gf, r);
        dade_gallocr_t ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
        EXPECT_TRUE(dade_gallocr_alloc_graph(ga, gf));
        dade_backend_t cpu = dade_backend_cpu_init();
        EXPECT_EQ(dade_backend_graph_compute(cpu, gf), DADE_STATUS_SUCCESS);
        std::vector<float> out((size_t) dade_nelements(r));
        dade_backend_tensor_get(r, out.data(), 0, out.size() * sizeof(float));
        dade_backend_free(cpu);
        dade_gallocr_free(ga);
        dade_free(gc);
        return out;
    };
    std::vector<float> want;
    for (int32_t r : tok_rows) {
        for (int e = 0; e < 4; ++e) {
            want.push_back((float) (r * 6 + e));
        }
    }
    EXPECT_EQ(compute([&](const Ctx::kpool_access & a) { return a.gather_key_gate(tok_idx.t); }), want);
    compute([&](const Ctx::kpool_access & a) { return a.scatter_pooled(src.t, rep_idx.t); });
    EXPECT_EQ(compute([&](const Ctx::kpool_access & a) { return a.gather_pooled(pool_idx.t); }),
              (std::vector<float>{ 200, 201, 7 * 6 + 4, 7 * 6 + 5, 100, 101 }));
    // the token parts of the written rows, and every other row, are as they were
    std::vector<float> after(rows.size());
    dade_backend_tensor_get(k, after.data(), 0, after.size() * sizeof(float));
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t r = i / 6, e = i % 6;
        if ((r == 5 || r == 20) && e >= 4) {
            continue;
        }
        ASSERT_EQ(after[i], rows[i]) << "row " << r << " element " << e;
    }
}

}  // namespace

}  // namespace test_rodiv_kv_kpool_context
