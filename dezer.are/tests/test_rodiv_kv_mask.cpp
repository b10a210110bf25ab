// The attention mask fill. Golden rows pin the documented examples; the
// decisive check compares the row-reusing fill with a brute-force oracle
// written here apart from the cache's code: every row and every column is
// evaluated from the rules directly, over random caches (one or two
// streams, shared and empty cells, row-index column maps) for every switch
// combination, window kind, non-causal type, seq_first_pos and both
// element types.
#include "rodiv-kv-cache.h"
#include "rodiv-model.h"
#include "models/rodiv.h"
#include "rodiv_test_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace test_rodiv_kv_mask {

namespace {

using rodiv_test::UbatchBuilder;

// The smallest model a cache can be built on here: one layer, one key/value head, head size 4. The
// cache is constructed from this object's members, and HalfValues changes hparams after
// construction and expects the next fill to follow. Keep the Model alive as long as its cache, and
// declare it first.
struct Model {
    rodiv_model_rodiv m;
    Model() : m(rodiv_model_default_params()) {
        m.hparams.n_layer_all   = 1;
        m.hparams.n_embd_head_k = m.hparams.n_embd_head_v = 4;
        m.hparams.n_head_kv_arr[0] = 1;
        m.layers.resize(1);
    }
};

// With n_stream 1 the cache is one pool for up to 4 sequence ids. With more streams the sequence
// count equals n_stream, so ids run from 0 to n_stream - 1. Tests must pick their sequence ids to
// match.
std::unique_ptr<rodiv_kv_cache> make(const Model & md, uint32_t size, uint32_t n_stream, uint32_t n_swa,
                                     rodiv_swa_type type) {
    return std::make_unique<rodiv_kv_cache>(md.m, false, md.m.hparams, DADE_TYPE_F16, DADE_TYPE_F16, false, false,
                                            n_stream == 1, size, n_stream == 1 ? 4 : n_stream, n_swa, type, nullptr,
                                            nullptr, nullptr);
}

// Gives a built micro-batch three position planes (plane-major).
void make_2d(rodiv_ubatch & ub, const std::vector<rodiv_pos> & y, const std::vector<rodiv_pos> & x) {
    auto & pos = ub.data->pos;
    const size_t n = ub.n_tokens;
    // Growing the vector keeps plane 0, the plain positions, in front. For two tokens the result
    // is p0 p1 y0 y1 x0 x1, so y and x need one entry per token.
    pos.resize(3 * n);
    for (size_t i = 0; i < n; ++i) {
        pos[n + i]     = y[i];
        pos[2 * n + i] = x[i];
    }
    // The resize may have moved the storage, so the raw pointer has to be taken again after it.
    ub.pos   = pos.data();
    ub.n_pos = 3;
}

// The slot is applied at once, because it describes the cache as it was when searched. A failed
// ASSERT leaves only this helper, so the calling test carries on with the tokens unplaced.
void place(rodiv_kv_cache & kv, const rodiv_ubatch & ub) {
    auto slot = kv.find_slot(ub);
    ASSERT_FALSE(slot.empty());
    kv.apply_ubatch(slot, ub);
}

// Host tensors for a mask and a column map.
struct Tensors {
    // Owns the context and the buffer. The two tensor pointers below point into them and are valid
    // only as long as this member is.
    rodiv_memory_bufs bufs;
    dade_tensor *     mask = nullptr;
    dade_tensor *     rows = nullptr;
    Tensors(dade_type type, int64_t n_kv, int64_t n_tps, int64_t n_stream, bool with_rows) {
        // The context has room for tensor headers only; the element memory comes from the CPU
        // buffer set up at the end of the constructor.
        dade_init_params params = { 4 * dade_tensor_overhead(), nullptr, true };
        rodiv_memory_bufs::context_ptr ctx(dade_init(params));
        mask = dade_new_tensor_4d(ctx.get(), type, n_kv, n_tps, 1, n_stream);
        if (with_rows) {
            rows = dade_new_tensor_2d(ctx.get(), DADE_TYPE_I32, n_kv, n_stream);
        }
        // Must come after the tensors are created: the move leaves ctx empty, and the data
        // pointers read by at() exist only from here on.
        bufs.emplace(std::move(ctx), dade_backend_cpu_buffer_type(), "test");
    }
    // Takes a flat element index and widens halves to float, so both element types compare against
    // the same expected values.
    float at(int64_t idx) const {
        if (mask->type == DADE_TYPE_F16) {
            return dade_fp16_to_fp32(((const dade_fp16_t *) mask->data)[idx]);
        }
        return ((const float *) mask->data)[idx];
    }
    // Rows are numbered across streams, since the streams lie one after another in memory. With 3
    // rows per stream, row 4 is the second row of the second stream.
    std::vector<float> row(int64_t i) const {
        std::vector<float> r;
        for (int64_t j = 0; j < mask->ne[0]; ++j) r.push_back(at(i * mask->ne[0] + j));
        return r;
    }
};

// The value of a closed cell. An open cell holds 0, or minus the distance when alibi is on.
const float NI = -INFINITY;

// -- golden rows --

struct GoldenCase {
    const char *       name;
    rodiv_swa_type     type;
    uint32_t           n_swa;
    bool               causal;
    int32_t            non_causal_type;
    bool               alibi;
    rodiv_pos          p1;
    std::vector<float> row;  // over cells holding positions 0..13
};

TEST(KvMask, GoldenRows) {
    // A query at position 7 sees itself and everything before it: eight open cells, then six
    // closed ones.
    const std::vector<float> causal7 = { 0, 0, 0, 0, 0, 0, 0, 0, NI, NI, NI, NI, NI, NI };
    // Worked windows for a query at 10: standard 4 keeps distances below 4, so 7 to 10. Chunked 4
    // starts at 10 - 10 % 4 = 8. Symmetric 5 reaches 5 / 2 = 2 to each side, so 8 to 12. Standard
    // and chunked limit only the past, so without causality all later cells stay open.
    const GoldenCase cases[] = {
        { "causal p1 7", RODIV_SWA_TYPE_NONE, 0, true, 0, false, 7, causal7 },
        { "causal alibi", RODIV_SWA_TYPE_NONE, 0, true, 0, true, 7, { -7, -6, -5, -4, -3, -2, -1, 0, NI, NI, NI, NI, NI, NI } },
        { "standard 4", RODIV_SWA_TYPE_STANDARD, 4, true, 0, false, 10, { NI, NI, NI, NI, NI, NI, NI, 0, 0, 0, 0, NI, NI, NI } },
        { "chunked 4 p1 10", RODIV_SWA_TYPE_CHUNKED, 4, true, 0, false, 10, { NI, NI, NI, NI, NI, NI, NI, NI, 0, 0, 0, NI, NI, NI } },
        { "chunked 4 p1 8", RODIV_SWA_TYPE_CHUNKED, 4, true, 0, false, 8, { NI, NI, NI, NI, NI, NI, NI, NI, 0, NI, NI, NI, NI, NI } },
        { "chunked non-causal", RODIV_SWA_TYPE_CHUNKED, 4, false, 0, false, 8, { NI, NI, NI, NI, NI, NI, NI, NI, 0, 0, 0, 0, 0, 0 } },
        { "symmetric non-causal", RODIV_SWA_TYPE_SYMMETRIC, 5, false, 0, false, 10, { NI, NI, NI, NI, NI, NI, NI, NI, 0, 0, 0, 0, 0, NI } },
        { "symmetric causal", RODIV_SWA_TYPE_SYMMETRIC, 5, true, 0, false, 10, { NI, NI, NI, NI, NI, NI, NI, NI, 0, 0, 0, NI, NI, NI } },
        { "type 1 full cache stays causal", RODIV_SWA_TYPE_NONE, 0, false, 1, false, 7, causal7 },
        { "type 3 full cache bidirectional", RODIV_SWA_TYPE_NONE, 0, false, 3, false, 7, std::vector<float>(14, 0) },
        { "type 1 window bidirectional", RODIV_SWA_TYPE_STANDARD, 4, false, 1, false, 10, { NI, NI, NI, NI, NI, NI, NI, 0, 0, 0, 0, 0, 0, 0 } },
        { "type 3 window causal", RODIV_SWA_TYPE_STANDARD, 100, false, 3, false, 7, causal7 },
        { "type 2 window: batch cells free", RODIV_SWA_TYPE_STANDARD, 2, false, 2, false, 10, { NI, NI, NI, NI, NI, NI, NI, NI, NI, 0, 0, 0, 0, 0 } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Model md;
        md.m.hparams.non_causal_type  = c.non_causal_type;
        // The bias acts as a switch: the expected values are plain negative distances such as -7,
        // not scaled by 8.
        md.m.hparams.f_max_alibi_bias = c.alibi ? 8.0f : 0.0f;
        auto kv = make(md, 14, 1, c.n_swa, c.type);
        // Fills all 14 cells of an empty cache in order, so cell index equals position and the
        // expected rows can be read as positions.
        place(*kv, UbatchBuilder().range(0, 14).build());
        // The query's sequence starts at 11 in this micro-batch (for type 2),
        // its own position is p1.
        const auto ub = UbatchBuilder().add(11).add(c.p1).build();
        for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            Tensors ts(t, 14, 2, 1, false);
            kv->set_input_attn_mask(ts.mask, nullptr, false, &ub, c.causal);
            // Row 1 belongs to the token at p1; row 0 is the helper token at 11 and is not
            // compared. Exact equality works for halves too, because small integers and infinity
            // are represented exactly.
            EXPECT_EQ(ts.row(1), c.row) << dade_type_name(t);
        }
    }
}

TEST(KvMask, TwoDimensionalTieBreak) {
    struct Case {
        rodiv_pos x1, y1;
        bool      allowed;
    };
    // The cell sits at position 5 with y 2 and x 3, and the query shares that position. Order is
    // by y, then x: the query at x 5, y 1 is refused despite its larger x, while x 0, y 3 is
    // allowed. Equal coordinates are allowed, so a token can see itself.
    const Case cases[] = { { 2, 2, false }, { 5, 1, false }, { 3, 2, true }, { 0, 3, true } };
    for (const auto & c : cases) {
        Model md;
        auto kv = make(md, 4, 1, 0, RODIV_SWA_TYPE_NONE);
        auto cell = UbatchBuilder().add(5).build();
        make_2d(cell, { 2 }, { 3 });
        place(*kv, cell);
        auto q = UbatchBuilder().add(5).build();
        // The case lists x before y, whereas make_2d takes y first.
        make_2d(q, { c.y1 }, { c.x1 });
        Tensors ts(DADE_TYPE_F32, 4, 1, 1, false);
        kv->set_input_attn_mask(ts.mask, nullptr, false, &q, true);
        EXPECT_EQ(ts.at(0), c.allowed ? 0.0f : NI) << c.x1 << "," << c.y1;
    }
}

TEST(KvMask, HalfValues) {
    Model md;
    md.m.hparams.f_max_alibi_bias = 8.0f;
    auto kv = make(md, 4, 1, 0, RODIV_SWA_TYPE_NONE);
    // The query at 72049 is 72049, 2049 and 70000 away from cells 0, 1 and 2. Cell 3 stays empty.
    place(*kv, UbatchBuilder().add(0).add(70000).add(2049).build());
    const auto ub = UbatchBuilder().add(70000 + 2049).build();
    Tensors ts(DADE_TYPE_F16, 4, 1, 1, false);
    kv->set_input_attn_mask(ts.mask, nullptr, false, &ub, true);
    // Raw bits are compared, so an overflowing distance has to give exactly the pattern of a
    // closed cell. The largest finite half is 65504, and 2049 lies midway between the
    // representable 2048 and 2050.
    const auto * h = (const uint16_t *) ts.mask->data;
    EXPECT_EQ(h[0], 0xFC00);                              // distance 72049: beyond half range
    EXPECT_EQ(dade_fp16_to_fp32(h[1]), -2048.0f);         // 2049 rounds to even
    EXPECT_EQ(h[3], 0xFC00);                              // empty cell
    md.m.hparams.f_max_alibi_bias = 0.0f;
    // Refills the same tensor with the bias off, so the old distances must be overwritten. The bit
    // check wants positive zero and would reject a negative one.
    kv->set_input_attn_mask(ts.mask, nullptr, false, &ub, true);
    EXPECT_EQ(h[1], 0x0000);
}

// -- oracle --

struct Combo {
    bool           causal_attn;
    rodiv_swa_type type;
    bool           is_2d;
    bool           alibi;
    int32_t        nct;
    bool           seq_first_pos;
    bool           f16;
};

// Each element evaluated from the rules, with no row reuse.
float oracle(const rodiv_kv_cache & kv, const rodiv_hparams & hp, const rodiv_ubatch & ub, const Combo & cb,
             uint32_t n_swa, const int32_t * rows, int64_t n_kv, int64_t n_stream, int64_t i, int64_t j) {
    // Settles causality before any cell is looked at. Type 1 makes a full cache causal and leaves
    // windows bidirectional, type 3 does the reverse, and types 0 and 2 leave the request as it
    // is.
    bool causal = cb.causal_attn;
    if (!causal && hp.non_causal_type == 1) causal = cb.type == RODIV_SWA_TYPE_NONE;
    if (!causal && hp.non_causal_type == 3) causal = cb.type != RODIV_SWA_TYPE_NONE;
    const int64_t      n_tps = ub.n_tokens / n_stream;
    // Row i counts tokens over the whole micro-batch, so the tokens must be grouped by stream in
    // equal shares for this division to find the right slice of the column map.
    const int64_t      s     = i / n_tps;
    const rodiv_seq_id seq   = ub.seq_id[i][0];
    int64_t q = i;
    rodiv_pos min_pos = INT32_MAX;
    // Walking backwards leaves q at the first token of the sequence when seq_first_pos is set.
    // min_pos is the true minimum over the sequence's tokens, which need not be in ascending
    // order: for positions 11, 10 q is the token at 11 while min_pos is 10.
    for (int64_t t = ub.n_tokens - 1; t >= 0; --t) {
        if (ub.seq_id[t][0] == seq) {
            if (cb.seq_first_pos) q = t;
            min_pos = std::min(min_pos, ub.pos[t]);
        }
    }
    const rodiv_pos p1 = ub.pos[q];
    const int64_t cell = rows ? rows[s * n_kv + j] : j;
    const rodiv_kv_cells & c = kv.get_cells(seq);
    // The test for a negative cell must come first, because a map tail of -1 cast to unsigned
    // would index far outside the cells. A position is read only from a cell known to be occupied
    // by this sequence.
    if (cell < 0 || c.is_empty((uint32_t) cell) || !c.seq_has((uint32_t) cell, seq)) return NI;
    const rodiv_pos p0 = c.pos_get((uint32_t) cell);
    if (causal) {
        if (p0 > p1) return NI;
        if (cb.is_2d && p0 == p1) {
            // Reads through q, not i, so with seq_first_pos the y and x also come from the
            // sequence's first token.
            const rodiv_pos y1 = ub.pos[q + ub.n_tokens], x1 = ub.pos[q + 2 * ub.n_tokens];
            const auto & e = c.cell_ext((uint32_t) cell);
            if (e.y > y1 || (e.y == y1 && e.x > x1)) return NI;
        }
    }
    // Type 2 lifts the window for cells at or after the sequence's lowest position in the
    // micro-batch, but only when attention is not causal. Causal rows keep the window in every
    // type.
    if (cb.type != RODIV_SWA_TYPE_NONE && (causal || !(hp.non_causal_type == 2 && p0 >= min_pos))) {
        const int64_t d = (int64_t) p1 - p0;
        if (cb.type == RODIV_SWA_TYPE_STANDARD && d >= n_swa) return NI;
        // Keeps cells from the start of the query's chunk on. With n_swa 4, a query at 8 starts
        // its own chunk and sees no earlier cell, while one at 10 reaches back to 8.
        if (cb.type == RODIV_SWA_TYPE_CHUNKED && p0 < p1 - (rodiv_pos) ((uint32_t) p1 % n_swa)) return NI;
        // The halving rounds down: n_swa 5 and 4 both reach 2 to each side, and n_swa 1 leaves
        // only the query's own position.
        if (cb.type == RODIV_SWA_TYPE_SYMMETRIC && (d < -(int64_t) (n_swa / 2) || d > (int64_t) (n_swa / 2))) return NI;
    }
    // At distance 0 this gives negative zero, which still compares equal to the 0 of an open cell.
    const float v = cb.alibi ? -std::fabs((float) (p1 - p0)) : 0.0f;
    // Sends the value through half precision so that rounding and overflow match what a half mask
    // can store.
    return cb.f16 ? dade_fp16_to_fp32(dade_fp32_to_fp16(v)) : v;
}

TEST(KvMask, RowReuseMatchesBruteForceOracle) {
    // The fixed seed repeats the same data on each run with a given standard library. Adding,
    // removing or reordering a draw changes all data drawn after it.
    std::mt19937 rng(7);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int n_checked = 0;
    for (int causal = 0; causal < 2; ++causal)
    for (int type = 0; type < 4; ++type)
    for (int is_2d = 0; is_2d < 2; ++is_2d)
    for (int alibi = 0; alibi < 2; ++alibi)
    for (int nct = 0; nct < 4; ++nct)
    for (int sfp = 0; sfp < 2; ++sfp)
    for (int f16 = 0; f16 < 2; ++f16) {
        const Combo cb = { causal != 0, (rodiv_swa_type) type, is_2d != 0, alibi != 0, nct, sfp != 0, f16 != 0 };
        const uint32_t n_stream = (uint32_t) rnd(1, 2);
        // The column map is tried with one stream only. The second draw is skipped for two streams
        // because of the short circuit.
        const bool     use_rows = n_stream == 1 && rnd(0, 1);
        const uint32_t n_swa    = (uint32_t) rnd(1, 6);
        // One stream receives at most 4 rounds of 3 sequences with 4 tokens, exactly 48 cells, so
        // the history fits. Raise this together with the round, sequence or run limits.
        const uint32_t size     = 48;
        Model md;
        md.m.hparams.non_causal_type  = nct;
        md.m.hparams.f_max_alibi_bias = alibi ? 8.0f : 0.0f;
        auto kv = make(md, size, n_stream, n_swa, cb.type);
        const int n_seq = n_stream == 1 ? 3 : 2;
        // History: each sequence gets a run of positions, some shared,
        // some removed, placed in interleaved chunks.
        for (int round = 0; round < 4; ++round) {
            for (int s = 0; s < n_seq; ++s) {
                // Each run continues its own sequence while the sequences take turns, so the cells
                // of one sequence end up scattered between those of the others.
                const rodiv_pos p0 = kv->seq_pos_max(s) + 1;
                const int       n  = rnd(1, 4);
                auto ub = UbatchBuilder().range(p0, p0 + n, { s }).build();
                if (is_2d) {
                    std::vector<rodiv_pos> y(n), x(n);
                    for (int k = 0; k < n; ++k) { y[k] = rnd(0, 2); x[k] = rnd(0, 2); }
                    make_2d(ub, y, x);
                }
                place(*kv, ub);
            }
        }
        if (n_stream == 1) {
            kv->seq_cp(0, 1, 2, 5);  // shared cells
        }
        kv->seq_rm(n_seq - 1, 1, 3);  // holes
        // The micro-batch: tokens of every sequence (stream order for two
        // streams), positions continuing each sequence, with repeats.
        UbatchBuilder b;
        std::vector<rodiv_pos> ys, xs;
        const int per = rnd(1, 3);
        for (int s = 0; s < n_seq; ++s) {
            // Together with the shift below, query positions range from 2 before the sequence's
            // highest cached position to 3 after it. Cached cells can therefore lie behind, at and
            // ahead of a query, which is what the causal and tie rules need.
            const rodiv_pos base = kv->seq_pos_max(s) + 1 - rnd(0, 2);
            for (int k = 0; k < per; ++k) {
                b.add(std::max(0, base + rnd(-1, 2)), { s });
                // One coordinate pair per added token, in the same order, because make_2d matches
                // them by token index. The small range 0 to 2 makes equal y values frequent, so
                // the x comparison is reached.
                ys.push_back(rnd(0, 2));
                xs.push_back(rnd(0, 2));
            }
        }
        // This micro-batch is not placed in the cache, so both the fill and the oracle see only
        // the history.
        auto ub = b.build();
        if (is_2d) make_2d(ub, ys, xs);
        if (n_stream == 2) {
            // Two mask streams of equal length: one sequence each.
            ASSERT_EQ(ub.n_tokens % 2, 0u);
        }
        // A width of 40 leaves the last 8 cells of a stream outside the mask.
        const int64_t n_kv = rnd(0, 1) ? size : 40;
        const int64_t n_ms = n_stream;
        Tensors ts(f16 ? DADE_TYPE_F16 : DADE_TYPE_F32, n_kv, ub.n_tokens / n_ms, n_ms, use_rows);
        // With a row-index tensor the fill first writes the column map from
        // the slices (with -1 tails); the oracle reads the map it wrote.
        kv->set_input_attn_mask(ts.mask, ts.rows, cb.seq_first_pos, &ub, cb.causal_attn);
        const int32_t * rows = use_rows ? (const int32_t *) ts.rows->data : nullptr;
        for (int64_t i = 0; i < ub.n_tokens; ++i) {
            for (int64_t j = 0; j < n_kv; ++j) {
                const float want = oracle(*kv, md.m.hparams, ub, cb, n_swa, rows, n_kv, n_ms, i, j);
                const float got  = ts.at(i * n_kv + j);
                ASSERT_EQ(got, want) << "causal " << causal << " type " << type << " 2d " << is_2d << " alibi "
                                     << alibi << " nct " << nct << " sfp " << sfp << " f16 " << f16 << " row " << i
                                     << " col " << j;
                ++n_checked;
            }
        }
    }
    // Guards against a test that passes by comparing almost nothing. The loops build 512 caches,
    // with at most 9 rows of 48 columns each.
    EXPECT_GT(n_checked, 100000);
}

// Streams of several 64-cell words, with mask widths that end inside a
// word, on a word boundary and at the stream's end: full rows found through
// the sequences' cell bits must still match the oracle everywhere.
TEST(KvMask, WideStreamsMatchBruteForceOracle) {
    std::mt19937 rng(11);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const uint32_t size = 300;
    // The widths cover each ending: 300 is four words plus 44 cells, 256 is exactly four words,
    // and 130 is two words plus 2 cells.
    for (rodiv_swa_type type : { RODIV_SWA_TYPE_NONE, RODIV_SWA_TYPE_STANDARD })
    for (int causal = 0; causal < 2; ++causal)
    for (int64_t n_kv : { 300, 256, 130 }) {
        SCOPED_TRACE("type " + std::to_string(type) + " causal " + std::to_string(causal) + " n_kv " +
                     std::to_string(n_kv));
        Model md;
        auto  kv = make(md, size, 1, 50, type);
        // The last run starts with at most 269 cells used and adds at most 20, so the total stays
        // at or below 289 of the 300 cells.
        for (uint32_t used = 0; used < 270;) {
            const int       s  = rnd(0, 2);
            const rodiv_pos p0 = kv->seq_pos_max(s) + 1;
            const int       n  = rnd(5, 20);
            place(*kv, UbatchBuilder().range(p0, p0 + n, { s }).build());
            used += n;
        }
        // Punches a hole into one sequence's run, so its cell bits are not simply the record of
        // what was placed.
        kv->seq_rm(1, 10, 30);
        UbatchBuilder b;
        for (int s = 0; s < 3; ++s) {
            for (int k = 0; k < 4; ++k) {
                b.add(kv->seq_pos_max(s) + 1 + k, { s });
            }
        }
        const auto  ub = b.build();
        const Combo cb = { causal != 0, type, false, false, 0, false, false };
        // The mask is a view of the first rows of a larger tensor: the row
        // after it is a guard that no cell past n_kv may reach.
        rodiv_memory_bufs              bufs;
        dade_init_params               params = { 4 * dade_tensor_overhead(), nullptr, true };
        rodiv_memory_bufs::context_ptr ctx(dade_init(params));
        // One row more than the mask needs. The view below starts at offset 0 with the same
        // strides, so the extra row directly follows the mask's last element.
        dade_tensor * big  = dade_new_tensor_2d(ctx.get(), DADE_TYPE_F32, n_kv, ub.n_tokens + 1);
        dade_tensor * mask = dade_view_4d(ctx.get(), big, n_kv, ub.n_tokens, 1, 1, big->nb[1], big->nb[2], big->nb[3], 0);
        bufs.emplace(std::move(ctx), dade_backend_cpu_buffer_type(), "test");
        float * all = (float *) big->data;
        // 7 is neither 0 nor minus infinity, so a mask element that was skipped shows up as a
        // mismatch just as a touched guard element does.
        std::fill(all, all + dade_nelements(big), 7.0f);
        kv->set_input_attn_mask(mask, nullptr, false, &ub, cb.causal_attn);
        int n_open = 0;
        for (int64_t i = 0; i < ub.n_tokens; ++i) {
            for (int64_t j = 0; j < n_kv; ++j) {
                // The window of 50 must equal the one given to make above, as the oracle does not
                // read it from the cache.
                const float want = oracle(*kv, md.m.hparams, ub, cb, 50, nullptr, n_kv, 1, i, j);
                ASSERT_EQ(all[i * n_kv + j], want) << "row " << i << " col " << j;
                n_open += want == 0.0f;
            }
        }
        for (int64_t j = 0; j < n_kv; ++j) {
            ASSERT_EQ(all[ub.n_tokens * n_kv + j], 7.0f) << "guard column " << j;
        }
        // Without an open cell the comparison would hold for a mask that is closed throughout.
        EXPECT_GT(n_open, 0);
    }
}

// The record an attention input holds reaches the same fill: its mask, its
// row indices (ignored while they have no buffer) and its seq_first_pos.
TEST(KvMask, MaskRecordEntryFillsLikeItsFields) {
    Model md;
    auto  kv = make(md, 16, 1, 0, RODIV_SWA_TYPE_NONE);
    place(*kv, UbatchBuilder().range(0, 8, { 0 }).build());
    place(*kv, UbatchBuilder().range(0, 4, { 1 }).build());
    // Cached positions 5 and 6 of sequence 0 tell its two rows apart.
    const auto ub = UbatchBuilder().add(5, { 0 }).add(6, { 0 }).add(4, { 1 }).add(5, { 1 }).build();

    dade_init_params params = { dade_tensor_overhead(), nullptr, true };
    rodiv_memory_bufs::context_ptr ctx(dade_init(params));
    // Its context is never given a buffer, so this tensor has a shape but no data. A fill that
    // wrote row indices through it would have nowhere to write.
    dade_tensor * unallocated = dade_new_tensor_2d(ctx.get(), DADE_TYPE_I32, 16, 1);

    for (bool with_rows : { false, true }) {
        for (bool sfp : { false, true }) {
            SCOPED_TRACE(std::string("rows ") + (with_rows ? "1" : "0") + " seq_first_pos " + (sfp ? "1" : "0"));
            Tensors want(DADE_TYPE_F32, 16, 4, 1, with_rows), got(DADE_TYPE_F32, 16, 4, 1, with_rows);
            // Without rows this call passes a null pointer while the record below carries the
            // unallocated tensor; the two must give the same mask.
            kv->set_input_attn_mask(want.mask, want.rows, sfp, &ub, true);
            llm_attn_mask rec;
            rec.raw           = got.mask;
            rec.rows          = with_rows ? got.rows : unallocated;
            // When set, both rows of sequence 0 are computed from position 5 and come out equal.
            // Otherwise the second uses position 6 and also opens the cell holding 6.
            rec.seq_first_pos = sfp;
            kv->set_input_attn_mask(rec, &ub, true);
            for (int64_t i = 0; i < 4; ++i) {
                EXPECT_EQ(got.row(i), want.row(i)) << "row " << i;
            }
            if (with_rows) {
                // The column map is written by the fill as well, so it has to match byte for byte,
                // including its tail.
                EXPECT_EQ(memcmp(got.rows->data, want.rows->data, dade_nbytes(got.rows)), 0);
            }
            // seq_first_pos: the rows of a sequence are those of its first token.
            EXPECT_EQ(got.row(0) == got.row(1), sfp);
        }
    }
}

TEST(KvMask, RowIndicesListEachSliceCells) {
    Model md;
    auto kv = make(md, 1024, 1, 0, RODIV_SWA_TYPE_NONE);
    place(*kv, UbatchBuilder().range(0, 3, { 0 }).build());
    place(*kv, UbatchBuilder().range(0, 2, { 1 }).build());
    const auto ub = UbatchBuilder().add(3, { 0 }).add(2, { 1 }).build();
    // Placed before the fill, so the micro-batch's own cells 5 and 6 appear in the lists. Sequence
    // 0 then owns cells 0, 1, 2 and 5, and sequence 1 owns 3, 4 and 6.
    place(*kv, ub);
    // Two slices of 8 columns over a cache with a single stream: here each slice stands for one
    // sequence of the micro-batch, not for a stream.
    Tensors ts(DADE_TYPE_F32, 8, 1, 2, true);
    // A null mask asks for the column map alone.
    kv->set_input_attn_mask(nullptr, ts.rows, false, &ub, true);
    const auto * r = (const int32_t *) ts.rows->data;
    // Both slices are read as one run of 16: the cells of each in ascending order, then -1 up to
    // the width of 8.
    EXPECT_EQ(std::vector<int32_t>(r, r + 16),
              (std::vector<int32_t>{ 0, 1, 2, 5, -1, -1, -1, -1, 3, 4, 6, -1, -1, -1, -1, -1 }));
}

}  // namespace

}  // namespace test_rodiv_kv_mask
