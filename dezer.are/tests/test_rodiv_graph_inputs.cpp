// Graph inputs filled from micro-batches: each input's tensor is read back
// and compared with values worked out by hand or with a plain formula in the
// test (relative-position buckets, temperature scales, expert ids, pooling
// weights and picks), and the sampling input is driven with recording fake
// samplers.
#include "rodiv-graph.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include "dade-alloc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

namespace test_rodiv_graph_inputs {

using rodiv_test::BatchBuilder;

namespace {

// A context whose tensors live in one host buffer.
struct HostTensors {
    dade_context *        ctx = nullptr;
    dade_backend_buffer_t buf = nullptr;

    HostTensors() {
        // Room for 64 tensor headers and no data: a tensor's memory comes from alloc(), so create
        // every tensor first, then call alloc(), and only then fill or read one.
        dade_init_params ip = {64 * dade_tensor_overhead(), nullptr, true};
        ctx                 = dade_init(ip);
    }
    ~HostTensors() {
        // buf is still null if a test ends before alloc(). The buffer goes before the context,
        // whose tensors point into it.
        if (buf) {
            dade_backend_buffer_free(buf);
        }
        dade_free(ctx);
    }
    void alloc() { buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type()); }
};

// Keeps the vocabulary and the batch allocator alive next to the micro-batch cut from them, so a
// test can use ub for as long as it holds the Split.
struct Split {
    rodiv_vocab        vocab;
    rodiv_batch_allocr balloc;
    rodiv_ubatch       ub;

    Split(const BatchBuilder & bb, bool equal = false) : balloc(uint32_t(bb.b.n_pos_per_embd), true) {
        // A constructor cannot use ASSERT_*, which needs a function returning void, so a failed
        // init is recorded and the split below still runs.
        EXPECT_TRUE(balloc.init(bb.b, vocab, false));
        // 64 is more than the entries of any batch built here, so one split is enough for the
        // whole batch and the tests can compare with full-length vectors. The equal split regroups
        // entries by sequence; the mean test relies on that.
        ub = equal ? balloc.split_equal(64, false, 0) : balloc.split_simple(64);
    }
};

template <typename T> std::vector<T> read(const dade_tensor * t) {
    // Reads t->data directly, which works because HostTensors allocates in host memory. T must
    // match the tensor's element type, since nothing here checks it.
    const T * p = (const T *) t->data;
    return std::vector<T>(p, p + dade_nelements(t));
}

TEST(RelativePositionBucket, KnownValues) {
    struct Case {
        int32_t x, y;
        int     n_buckets;
        bool    bidirectional;
        int32_t want;
    };
    // With 32 buckets and both directions, each direction has 16: x=5, y=0 gives 16 + 5 = 21, and
    // the mirrored pair gives 5. With one direction, x above y falls into bucket 0, while y above
    // x uses all 32: distance 20 gives 16 + floor(16 * ln(20/16) / ln(8)) = 17. Far distances stop
    // at the last bucket, 31.
    const Case cases[] = {
        {5, 0, 32, true, 21},   {0, 5, 32, true, 5},     {0, 20, 32, false, 17}, {0, 0, 32, true, 0},
        {20, 0, 32, false, 0},  {1000, 0, 32, true, 31}, {0, 1000, 32, false, 31},
        {0, 7, 32, false, 7},   {0, 16, 32, false, 16},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(rodiv_relative_position_bucket(c.x, c.y, uint64_t(c.n_buckets), c.bidirectional), c.want)
            << c.x << " " << c.y << " " << c.bidirectional;
    }
    // against the formula in double precision over a range of distances
    for (int d = -300; d <= 300; ++d) {
        const int    n     = 16;
        const int    start = d > 0 ? n : 0;
        const int    mag   = std::abs(d);
        // Distances below 8 have a bucket each; from 8 on the buckets widen logarithmically and
        // stop at 15. For d = 20: 8 + ln(2.5) * 8 / ln(16) = 10.64, so bucket 10, plus 16 for the
        // positive side = 26; d = -20 gives 10. From distance 91 on the cap of 15 applies.
        const double v     = mag < 8 ? mag : std::min(15.0, std::floor(8 + std::log(mag / 8.0) * 8 / std::log(16.0)));
        EXPECT_EQ(rodiv_relative_position_bucket(d, 0, 32, true), start + int(v)) << d;
    }
}

TEST(PosInput, PlanesByKindAndSectionOrder) {
    struct Case {
        const char *         name;
        bool                 mixed;
        int32_t              order;
        std::vector<int32_t> want;  // 4 planes x 2 entries
    };
    // entry 0: token at 7 (planes 7,7,7,0); entry 1: token at 8, or a row
    // with planes (8,2,3,4)
    const Case cases[] = {
        {"tokens_order0_copied", false, 0, {7, 8, 7, 8, 7, 8, 0, 0}},
        {"tokens_order1_copied", false, 1, {7, 8, 7, 8, 7, 8, 0, 0}},
        {"mixed_order0_copied", true, 0, {7, 8, 7, 2, 7, 3, 0, 4}},
        {"mixed_order1_embd_swapped", true, 1, {7, 4, 7, 2, 7, 3, 0, 8}},
    };
    for (const auto & c : cases) {
        BatchBuilder bb(4, 8, 100, 4);
        bb.tok(1, 7);
        if (c.mixed) {
            bb.emb(0.f, 8).planes(8, 2, 3, 4);
        } else {
            bb.tok(2, 8);
        }
        Split               s(bb);
        HostTensors         h;
        llm_graph_input_pos in(4, c.order);
        // Two entries times four planes.
        in.pos = dade_new_tensor_1d(h.ctx, DADE_TYPE_I32, 8);
        h.alloc();
        in.set_input(&s.ub);
        EXPECT_EQ(read<int32_t>(in.pos), c.want) << c.name;
    }
}

TEST(PosInput, RowsOnlyAreAllSwapped) {
    BatchBuilder bb(4, 8, 100, 4);
    bb.emb(0.f, 0).planes(1, 2, 3, 4);
    Split               s(bb);
    HostTensors         h;
    llm_graph_input_pos in(4, 1);
    in.pos = dade_new_tensor_1d(h.ctx, DADE_TYPE_I32, 4);
    h.alloc();
    in.set_input(&s.ub);
    // The explicit planes replace the position 0 passed to emb(), and order 1 exchanges the first
    // and the last of them: 1,2,3,4 becomes 4,2,3,1.
    EXPECT_EQ(read<int32_t>(in.pos), (std::vector<int32_t>{4, 2, 3, 1}));
}

TEST(PosInputDeath, UnknownSectionOrder) {
    rodiv_test::configure_death_tests();
    BatchBuilder bb(4, 8, 100, 4);
    bb.emb(0.f, 0);
    Split               s(bb);
    HostTensors         h;
    // Orders 0 and 1 are the ones accepted above. The tensor is still created and allocated in
    // full, so that the order is the one thing left to abort on.
    llm_graph_input_pos in(4, 2);
    in.pos = dade_new_tensor_1d(h.ctx, DADE_TYPE_I32, 4);
    h.alloc();
    EXPECT_DEATH(in.set_input(&s.ub), "unsupported rope section order");
}

TEST(AttnTempInput, BothFormulas) {
    BatchBuilder bb;
    for (int p : {0, 3, 4, 9, 100}) {
        bb.tok(1, p);
    }
    // positions must be continuous for init; build them as separate sequences
    bb.b.tokens.clear();
    // One sequence per position, so the jumps from 4 to 9 and from 9 to 100 never fall inside a
    // sequence.
    int seq = 0;
    for (int p : {0, 3, 4, 9, 100}) {
        bb.tok(1, p, {seq++});
    }
    Split s(bb);
    for (bool continuous : {false, true}) {
        HostTensors               h;
        llm_graph_input_attn_temp in(4, 0.1f, 1.0f, continuous);
        in.attn_scale = dade_new_tensor_3d(h.ctx, DADE_TYPE_F32, 1, 1, 5);
        h.alloc();
        in.set_input(&s.ub);
        const std::vector<float> got = read<float>(in.attn_scale);
        int                      i   = 0;
        for (int p : {0, 3, 4, 9, 100}) {
            const double x    = p + 1.0;
            // For p = 3, x is 4: the stepped form gives 1 + 0.1 * ln(2) = 1.0693 and the
            // continuous one 2^0.1 = 1.0718. For p = 4 the stepped form stays at 1.0693, because
            // floor(5/4) is still 1, while the continuous one rises to 1.0845.
            const double want = continuous ? std::pow(1.0 + x / 4.0, 0.1) : 1.0 + 0.1 * std::log(std::floor(x / 4.0) + 1.0);
            EXPECT_NEAR(got[size_t(i)], want, 1e-6) << p << " continuous=" << continuous;
            ++i;
        }
        llm_graph_params p;
        p.ubatch = s.ub;
        // Even with the same micro-batch the stepped form refuses reuse; the continuous form
        // accepts it.
        EXPECT_EQ(in.can_reuse(p), continuous);
    }
}

TEST(OutIdsInput, AllOrFlagged) {
    BatchBuilder bb;
    bb.tok(1, 0).tok(2, 1, {0}, true).tok(3, 2).tok(4, 3, {0}, true);
    Split s(bb);
    {
        HostTensors             h;
        // The count must equal the number of flagged entries, here 2. The ids written are the
        // entries' indices in the micro-batch, not their token values 2 and 4.
        llm_graph_input_out_ids in(2);
        in.out_ids = dade_new_tensor_1d(h.ctx, DADE_TYPE_I32, 2);
        h.alloc();
        in.set_input(&s.ub);
        EXPECT_EQ(read<int32_t>(in.out_ids), (std::vector<int32_t>{1, 3}));
    }
    {
        // all outputs: the flags are not read
        rodiv_ubatch            ub = s.ub;
        // Changes the copy alone, so s.ub keeps its flags. With a null pointer, a read of the
        // flags would crash instead of passing unnoticed.
        ub.output                  = nullptr;
        HostTensors             h;
        llm_graph_input_out_ids in(4);
        in.out_ids = dade_new_tensor_1d(h.ctx, DADE_TYPE_I32, 4);
        h.alloc();
        in.set_input(&ub);
        EXPECT_EQ(read<int32_t>(in.out_ids), (std::vector<int32_t>{0, 1, 2, 3}));
        llm_graph_params p;
        p.n_outputs = 4;
        EXPECT_TRUE(in.can_reuse(p));
        // Reuse hangs on the output count, which sets the tensor's length.
        p.n_outputs = 3;
        EXPECT_FALSE(in.can_reuse(p));
    }
}

// Fills ids for n_tokens consecutive positions starting at first: 3 picks out of 8 experts per
// token, one row per token.
std::vector<int32_t> moe_ids_for(rodiv_pos first, int n_tokens) {
    BatchBuilder bb;
    for (int i = 0; i < n_tokens; ++i) {
        bb.tok(1, first + i);
    }
    Split                   s(bb);
    HostTensors             h;
    llm_graph_input_moe_ids in(8);
    in.ids = dade_new_tensor_2d(h.ctx, DADE_TYPE_I32, 3, n_tokens);
    h.alloc();
    in.set_input(&s.ub);
    return read<int32_t>(in.ids);
}

TEST(MoeIdsInput, SeededByFirstPositionAndDistinctPerRow) {
    const auto a = moe_ids_for(5, 4);
    EXPECT_EQ(a, moe_ids_for(5, 4));
    // Another seed need not give other ids in general; it does for 5 and 6, and std::mt19937
    // yields the same numbers on every platform.
    EXPECT_NE(a, moe_ids_for(6, 4));
    // the same walk written out: one generator, one permutation across rows
    std::mt19937         rng(5);
    // Declared outside the token loop on purpose: each row starts from the order the previous row
    // left behind, so resetting it per token would give other ids from the second row on.
    std::vector<int32_t> perm = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<int32_t> want;
    for (int t = 0; t < 4; ++t) {
        for (uint32_t k = 0; k < 3; ++k) {
            // Step k of a partial shuffle: j lies in k..7, so earlier picks cannot be drawn again
            // and a row holds no expert twice. With k = 1 a draw of 9 gives j = 1 + 9 % 7 = 3.
            // There is one draw per pick, 12 in all, and their order matters.
            const uint32_t j = k + rng() % (8 - k);
            std::swap(perm[k], perm[j]);
            want.push_back(perm[k]);
        }
    }
    EXPECT_EQ(a, want);
    for (int t = 0; t < 4; ++t) {
        std::set<int32_t> row(a.begin() + 3 * t, a.begin() + 3 * t + 3);
        EXPECT_EQ(row.size(), 3u);
    }
}

TEST(MeanInput, WeightsPerSequence) {
    rodiv_cparams cp;
    cp.embeddings   = true;
    cp.pooling_type = 1;
    {
        BatchBuilder bb;
        bb.tok(1, 0).tok(2, 1).tok(3, 2).tok(4, 3);
        Split                s(bb, true);
        HostTensors          h;
        llm_graph_input_mean in(cp);
        // One column per token and one row per sequence.
        in.mean = dade_new_tensor_2d(h.ctx, DADE_TYPE_F32, 4, 1);
        h.alloc();
        in.set_input(&s.ub);
        EXPECT_EQ(read<float>(in.mean), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));
    }
    {
        // two sequences of two tokens each in one equal split
        BatchBuilder bb;
        // The batch interleaves the two sequences, so the expected weights also show that the
        // input follows the micro-batch's order and not the batch's. Each token weighs 1/2, and
        // the other sequence's columns stay 0.
        bb.tok(1, 0, {0}).tok(2, 0, {1}).tok(3, 1, {0}).tok(4, 1, {1});
        Split                s(bb, true);
        HostTensors          h;
        llm_graph_input_mean in(cp);
        in.mean = dade_new_tensor_2d(h.ctx, DADE_TYPE_F32, 4, 2);
        h.alloc();
        in.set_input(&s.ub);
        // micro-batch order: seq 0 block (entries 0, 2), then seq 1 block
        EXPECT_EQ(read<float>(in.mean), (std::vector<float>{0.5f, 0.5f, 0, 0, 0, 0, 0.5f, 0.5f}));
    }
}

TEST(ClsInput, PicksPerPoolingType) {
    struct Case {
        const char *         name;
        int32_t              pooling;
        bool                 causal;
        std::vector<int32_t> want;  // per sequence 0, 1
    };
    // seq 0 at rows 0 (pos 4), 2 (pos 5), 3 (pos 5); seq 1 at row 1 (pos 0)
    const Case cases[] = {
        {"cls_first", 2, true, {0, 1}},
        {"last_later_wins_ties", 3, true, {3, 1}},
        {"rank_causal_last", 4, true, {3, 1}},
        {"rank_noncausal_first", 4, false, {0, 1}},
    };
    BatchBuilder bb;
    // Sequence 0 starts at position 4 so that a pick looking for position 0, rather than for the
    // lowest one, would fail.
    bb.tok(1, 4, {0}).tok(2, 0, {1}).tok(3, 5, {0}).tok(4, 5, {0});
    Split s(bb);
    for (const auto & c : cases) {
        rodiv_cparams cp;
        cp.embeddings   = true;
        cp.pooling_type = c.pooling;
        cp.causal_attn  = c.causal;
        HostTensors         h;
        llm_graph_input_cls in(cp);
        in.cls = dade_new_tensor_1d(h.ctx, DADE_TYPE_I32, 2);
        h.alloc();
        in.set_input(&s.ub);
        EXPECT_EQ(read<int32_t>(in.cls), c.want) << c.name;
    }
}

TEST(BatchIdxsInput, WidensBatchIndices) {
    BatchBuilder bb;
    bb.tok(1, 0, {0}).tok(2, 0, {1}).tok(3, 1, {0});
    rodiv_vocab        vocab;
    rodiv_batch_allocr balloc(1, false);
    // Fatal, because splitting a batch that failed to initialise would make the rest meaningless.
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    rodiv_ubatch               ub = balloc.split_seq(8);  // entries 0 and 2
    HostTensors                h;
    llm_graph_input_batch_idxs in;
    in.idxs = dade_new_tensor_1d(h.ctx, DADE_TYPE_I64, 2);
    h.alloc();
    in.set_input(&ub);
    // The indices refer to the original batch, hence 0 and 2 and not 0 and 1; entry 1 belongs to
    // the other sequence. They are stored as 64-bit integers.
    EXPECT_EQ(read<int64_t>(in.idxs), (std::vector<int64_t>{0, 2}));
}

TEST(SamplingInput, SetInputOnlyForSequencesWithOutputs) {
    std::vector<std::string>     log;
    // Declared before the input, which is handed pointers to their smpl members, so they are
    // destroyed after it.
    rodiv_test::RecordingSampler s3("s3", &log), s5("s5", &log), s7("s7", &log);
    llm_graph_input_sampling     in({{3, &s3.smpl}, {5, &s5.smpl}, {7, &s7.smpl}});

    BatchBuilder bb;
    bb.tok(1, 0, {5}, true).tok(2, 0, {3}, true).tok(3, 1, {5}, true).tok(4, 0, {7});
    Split s(bb);
    in.set_input(&s.ub);
    // Sequence 5 comes first in the batch and has two outputs, yet it is called once and after
    // sequence 3. Sequence 7 has a token but no output, so s7 is not called.
    EXPECT_EQ(log, (std::vector<std::string>{"set_input s3", "set_input s5"}));

    llm_graph_params p;
    p.samplers = {{3, &s3.smpl}, {5, &s5.smpl}, {7, &s7.smpl}};
    EXPECT_TRUE(in.can_reuse(p));
    rodiv_test::RecordingSampler other("other", &log);
    // Reuse needs the same sampler pointer for each sequence: first another sampler stands in for
    // sequence 5, then the sequence has none.
    p.samplers[5] = &other.smpl;
    EXPECT_FALSE(in.can_reuse(p));
    p.samplers.erase(5);
    EXPECT_FALSE(in.can_reuse(p));
}

}  // namespace

}  // namespace test_rodiv_graph_inputs
