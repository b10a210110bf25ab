// Inputs and builders of the graph-building context for graphs other than
// the plain decoder, computed on the CPU backend: the indexer's RoPE against
// a plain-loop rotation in double precision, hidden state rows given as
// values or as rows of the state source, the encoder output for cross
// attention, and the relative-position buckets between tokens and between
// tokens and the cells of a real key/value cache (reference: the bucket
// formula written here in double precision, plus values worked by hand).
#include "rodiv-cross.h"
#include "rodiv-graph-context.h"
#include "rodiv-kv-cache.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include "dade-alloc.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace test_rodiv_graph_context_inputs {

using rodiv_test::BatchBuilder;

namespace {

// A model whose attention indexer uses the record the test sets.
struct IndexerModel : rodiv_test::rodiv_model_test_rodiv {
    IndexerModel() : rodiv_model_test_rodiv(rodiv_model_default_params()) {}
    rodiv_rope_params indexer;
    // The layer and context parameters are ignored and the record is returned as it stands at the
    // call, so a test may fill it until it calls the builder.
    rodiv_rope_params get_rope_params_indexer(const rodiv_cparams &, int) const override { return indexer; }
};

// One graph over a micro-batch, computed on the CPU backend.
struct Fixture {
    IndexerModel                        model;
    rodiv_vocab                         vocab;
    std::unique_ptr<rodiv_batch_allocr> balloc;
    llm_graph_result                    res{1024};
    llm_graph_params                    params;
    std::vector<std::string>            names;
    dade_context *                      wctx   = nullptr;
    dade_gallocr_t                      galloc = nullptr;

    // The batch is split once here. A test then adjusts model and params before it creates its
    // llm_graph_context. The callback stored below captures this, so a fixture must not be copied
    // or moved.
    explicit Fixture(const BatchBuilder & bb) {
        rodiv_backend_init();
        model.hparams.n_layer_all = 1;
        // The model's width follows the batch, 4 in these tests, which also gives the fallback
        // shape of the cross attention input.
        model.hparams.n_embd      = int32_t(bb.b.n_embd);
        balloc                    = std::make_unique<rodiv_batch_allocr>(1, false);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(balloc->init(bb.b, vocab, false));
        params.model  = &model;
        // The limit of 64 is above the size of the batches used here, so one micro-batch takes the
        // whole batch.
        params.ubatch = balloc->split_simple(64);
        params.res    = &res;
        params.cb     = [this](const rodiv_ubatch &, dade_tensor *, const char * name, int) { names.push_back(name); };
        // Unlike the graph's tensors, those made in this context have memory at once, so tests can
        // copy values in before the graph is allocated. Everything put here has to fit into 1 MiB.
        dade_init_params ip = {1024 * 1024, nullptr, false};
        wctx                = dade_init(ip);
    }
    ~Fixture() {
        // Still null when a test builds a graph without calling run().
        if (galloc) {
            dade_gallocr_free(galloc);
        }
        dade_free(wctx);
    }

    // The caller passes exactly n0 * n1 * n2 values, since the copy takes its length from the
    // vector and not from the tensor.
    dade_tensor * tensor(const std::vector<float> & v, int64_t n0, int64_t n1 = 1, int64_t n2 = 1) {
        dade_tensor * t = dade_new_tensor_3d(wctx, DADE_TYPE_F32, n0, n1, n2);
        EXPECT_EQ(v.size(), size_t(n0 * n1 * n2));
        memcpy(t->data, v.data(), v.size() * sizeof(float));
        return t;
    }

    // Allocates the graph and fills its inputs from the micro-batch; with
    // compute also runs it (inputs may then share memory with later nodes).
    void run(dade_tensor * out, bool compute = true) {
        // The steps depend on each other: the allocator gives memory to what the graph contains,
        // and the inputs can be written once they have that memory. Call run() once per fixture,
        // because galloc holds a single allocator.
        dade_build_forward_expand(res.get_gf(), out);
        galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
        ASSERT_TRUE(dade_gallocr_alloc_graph(galloc, res.get_gf()));
        res.set_inputs(&params.ubatch);
        // Tests that check the inputs themselves stop here, with the filled values still in place.
        if (!compute) {
            return;
        }
        dade_backend_t cpu = dade_backend_cpu_init();
        EXPECT_EQ(dade_backend_graph_compute(cpu, res.get_gf()), DADE_STATUS_SUCCESS);
        dade_backend_free(cpu);
    }
};

// T has to match the tensor's element type: the byte count is the element count times sizeof(T).
template <typename T> std::vector<T> read(const dade_tensor * t) {
    std::vector<T> v(size_t(dade_nelements(t)));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(T));
    return v;
}

// -- RoPE of the attention indexer --

TEST(BuildRopeIndexer, RotatesPastTheRecordsOffset) {
    constexpr int HEAD = 12, HEADS = 2;
    struct Case {
        const char * name;
        int          n_rot, offset;
    };
    // Of the 12 values of a head, the second case rotates 4 to 7 and copies 0 to 3 and 8 to 11;
    // the third rotates 2 to 7. The last case has nothing to rotate.
    const Case cases[] = {
        {"whole_head_from_0", 12, 0},
        {"tail_after_offset_4", 4, 4},
        {"middle_after_offset_2", 6, 2},
        {"no_rope", 0, 0},
    };
    for (const auto & c : cases) {
        BatchBuilder bb(4);
        // Position 0 turns by angle zero and has to return its values nearly unchanged; 5 and 17
        // give real rotations.
        const rodiv_pos pos[3] = {0, 5, 17};
        for (int i = 0; i < 3; ++i) {
            // A sequence of its own for each token, so the jumps from 0 to 5 to 17 do not fall
            // inside one sequence.
            bb.tok(1, pos[i], {i});
        }
        Fixture f(bb);
        rodiv_rope_params & rp = f.model.indexer;
        rp.n_rot               = c.n_rot;
        rp.n_nope              = c.offset;
        rp.rope_type           = 2;
        rp.n_ctx_orig          = 4096;
        rp.freq_base           = 1000.0f;
        // The scale halves the positions and returns as the factor 0.5 in the reference.
        // ext_factor 0 and attn_factor 1 keep the rotation plain, since the reference has no term
        // for either.
        rp.freq_scale          = 0.5f;
        rp.ext_factor          = 0.0f;
        rp.attn_factor         = 1.0f;
        rp.beta_fast           = 32.0f;
        rp.beta_slow           = 1.0f;

        std::vector<float> x(size_t(HEAD * HEADS * 3));
        for (size_t i = 0; i < x.size(); ++i) {
            // The sine and the step of period 5 give neighbouring positions and heads different
            // values, so a value written to the wrong place shows up.
            x[i] = std::sin(0.37f * float(i)) + 0.1f * float(i % 5);
        }
        llm_graph_context g(f.params);
        dade_tensor *     cur = f.tensor(x, HEAD, HEADS, 3);
        dade_tensor *     p   = dade_new_tensor_1d(f.wctx, DADE_TYPE_I32, 3);
        memcpy(p->data, pos, sizeof(pos));
        dade_tensor * out = g.build_rope_indexer(cur, p, 0);
        // Without rotated dimensions the builder hands back the very tensor it was given, so there
        // is no graph to run or compare.
        if (c.n_rot == 0) {
            EXPECT_EQ(out, cur) << c.name;
            continue;
        }
        f.run(out);
        const auto got = read<float>(out);
        // NeoX pairs (i, i + n_rot/2) inside [offset, offset + n_rot); the rest copied
        for (int t = 0; t < 3; ++t) {
            for (int h = 0; h < HEADS; ++h) {
                // Values are laid out by token, then head, then dimension: token 2, head 1 starts
                // at (2 * 2 + 1) * 12 = 60.
                const float * in = x.data() + (t * HEADS + h) * HEAD;
                // The expectation starts as a copy of the input, so dimensions outside the rotated
                // range are checked to be untouched.
                std::vector<double> want(in, in + HEAD);
                const int half = c.n_rot / 2;
                for (int i = 0; i < half; ++i) {
                    // For position 5, i = 1 and n_rot = 4 the angle is 5 * 0.5 * 1000^(-0.5),
                    // about 0.079.
                    const double th = pos[t] * 0.5 * std::pow(1000.0, -2.0 * i / c.n_rot);
                    const double a = in[c.offset + i], b = in[c.offset + i + half];
                    want[size_t(c.offset + i)]        = a * std::cos(th) - b * std::sin(th);
                    want[size_t(c.offset + i + half)] = a * std::sin(th) + b * std::cos(th);
                }
                for (int i = 0; i < HEAD; ++i) {
                    // The graph works in single precision and the reference in double, so the
                    // results agree within a tolerance and not exactly.
                    EXPECT_NEAR(got[size_t((t * HEADS + h) * HEAD + i)], want[size_t(i)], 2e-5)
                        << c.name << " t " << t << " h " << h << " i " << i;
                }
            }
        }
    }
}

// -- hidden state rows --

// Entries with state rows: either values carried by the batch, or row
// indices into the state source.
BatchBuilder state_batch(bool as_rows, int n, int64_t n_state, const std::vector<int32_t> & rows = {}) {
    BatchBuilder bb(4);
    bb.b.n_embd_state = uint64_t(n_state);
    for (int i = 0; i < n; ++i) {
        // Token ids start at 3, so an id cannot be mistaken for its position, which counts from 0.
        bb.tok(3 + i, i);
        auto & t = bb.b.tokens.back();
        if (as_rows) {
            // rows needs at least n entries, one for each token.
            t.state_row = rows[size_t(i)];
        } else {
            t.has_state    = true;
            // The states of the whole batch share one flat array. The offset counts values, so
            // entry i starts at i * n_state, and the loop has to append in that same order.
            t.state_offset = i * n_state;
            for (int64_t j = 0; j < n_state; ++j) {
                // Entry 1 with a width of 2 holds 10 and 10.5, so both the entry and the column
                // can be read off a value.
                bb.b.state_values.push_back(float(i) * 10.0f + float(j) * 0.5f);
            }
        }
    }
    return bb;
}

// Builds the input without its state part: the caller sets h from build_inp_embd_state(), and
// hands the input to the result if the graph is to be run.
std::unique_ptr<llm_graph_input_embd_h> embd_h_input(const llm_graph_context & g, int64_t n_state) {
    auto inp    = std::make_unique<llm_graph_input_embd_h>(g.n_embd, n_state);
    inp->tokens = dade_new_tensor_1d(g.ctx0, DADE_TYPE_I32, g.n_tokens);
    inp->embd   = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, g.n_embd, g.n_tokens);
    dade_set_input(inp->tokens);
    dade_set_input(inp->embd);
    // The state graph does not read tokens or embd. Unless they are added here, the allocator
    // would give them no memory, and the fill would have nowhere to write the token ids.
    dade_build_forward_expand(g.gf, inp->tokens);
    dade_build_forward_expand(g.gf, inp->embd);
    return inp;
}

TEST(EmbdState, RowsOfTheStateSourceAtTheGivenIndices) {
    constexpr int64_t          S = 3, N = 3;
    const std::vector<int32_t> rows = {4, 0, 2};
    // The rows are out of order and leave out 1 and 3, so copying the first three rows of the
    // source would fail.
    Fixture                    f(state_batch(true, N, S, rows));
    std::vector<float>         src(S * 5);
    for (size_t i = 0; i < src.size(); ++i) {
        // The values are distinct and exact in single precision, so the comparison below can ask
        // for equality. Row 4 starts at 12 - 7.25 = 4.75.
        src[i] = float(i) - 7.25f;
    }
    // Has to be set before the graph context is created from these parameters.
    f.params.h_nextn_src = dade_reshape_2d(f.wctx, f.tensor(src, S, 5), S, 5);
    llm_graph_context g(f.params);
    auto              inp = embd_h_input(g, S);
    // The plain pointer stays usable after the ownership moves to the result below.
    auto *            raw = inp.get();
    raw->h                = g.build_inp_embd_state(raw, S);
    ASSERT_NE(raw->state_rows, nullptr);
    EXPECT_STREQ(raw->state_rows->name, "mtp_h_rows");
    dade_tensor * h = raw->h;
    // run() fills the inputs through the result, so the input has to be added before it; otherwise
    // the row indices would stay unset.
    f.res.add_input(std::move(inp));
    f.run(h);
    const auto got = read<float>(h);
    ASSERT_EQ(got.size(), size_t(S * N));
    for (int64_t i = 0; i < N; ++i) {
        for (int64_t j = 0; j < S; ++j) {
            EXPECT_EQ(got[size_t(i * S + j)], src[size_t(rows[size_t(i)] * S + j)]) << i << " " << j;
        }
    }
}

TEST(EmbdState, ValuesOfTheBatchCopiedIntoTheNewInput) {
    constexpr int64_t S = 2, N = 3;
    Fixture           f(state_batch(false, N, S));
    llm_graph_context g(f.params);
    auto              inp = embd_h_input(g, S);
    auto *            raw = inp.get();
    raw->h                = g.build_inp_embd_state(raw, S);
    EXPECT_EQ(raw->state_rows, nullptr);
    EXPECT_STREQ(raw->h->name, "mtp_h_input");
    f.res.add_input(std::move(inp));
    // h is itself an input here, so filling is enough, and not computing keeps its memory from
    // being reused before it is read.
    f.run(raw->h, false);
    EXPECT_EQ(read<int32_t>(raw->tokens), (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(read<float>(raw->h), (std::vector<float>{0, 0.5f, 10, 10.5f, 20, 20.5f}));
}

TEST(EmbdState, ReuseFollowsLengthAndKindOfTheStateRows) {
    constexpr int64_t          S = 2;
    const std::vector<int32_t> rows3 = {0, 1, 0}, rows2 = {1, 0};
    // The input is built for 3 tokens whose states are given as rows; the cases change the count
    // and the kind in turn.
    Fixture                    f(state_batch(true, 3, S, rows3));
    std::vector<float>         src(S * 2, 1.0f);
    f.params.h_nextn_src = dade_reshape_2d(f.wctx, f.tensor(src, S, 2), S, 2);
    llm_graph_context g(f.params);
    auto              inp = embd_h_input(g, S);
    inp->h                = g.build_inp_embd_state(inp.get(), S);

    struct Case {
        const char *   name;
        BatchBuilder   bb;
        bool           want;
    };
    const Case cases[] = {
        {"same_shape", state_batch(true, 3, S, rows3), true},
        {"fewer_rows", state_batch(true, 2, S, rows2), false},
        {"values_instead_of_rows", state_batch(false, 3, S), false},
    };
    for (const auto & c : cases) {
        // A new allocator for each case; the parameters are copied from the fixture with just the
        // micro-batch replaced, so the answer depends on that alone.
        rodiv_batch_allocr ba(1, false);
        ASSERT_TRUE(ba.init(c.bb.b, f.vocab, false));
        llm_graph_params p = f.params;
        p.ubatch           = ba.split_simple(64);
        EXPECT_EQ(inp->can_reuse(p), c.want) << c.name;
    }
}

TEST(EmbdStateDeath, MissingOrMismatchedState) {
    rodiv_test::configure_death_tests();
    // a graph built for state values, fed a micro-batch without any
    auto no_state = [] {
        // The whole scene is built inside the lambda, so it is set up in the process that is
        // expected to end.
        Fixture           f(state_batch(false, 2, 2));
        llm_graph_context g(f.params);
        auto              inp = embd_h_input(g, 2);
        dade_tensor *     h   = g.build_inp_embd_state(inp.get(), 2);
        inp->h                = h;
        f.res.add_input(std::move(inp));
        BatchBuilder bb(4);
        bb.tok(1, 0).tok(2, 1);
        rodiv_batch_allocr ba(1, false);
        EXPECT_TRUE(ba.init(bb.b, f.vocab, false));
        // The micro-batch is swapped after the graph has been built, so the missing state is first
        // noticed when run() fills the inputs.
        f.params.ubatch = ba.split_simple(64);
        f.run(h, false);
    };
    EXPECT_DEATH(no_state(), "this graph requires a state embedding");
    // a state source narrower than the rows asked for
    auto narrow_src = [] {
        const std::vector<int32_t> rows = {0, 1};
        Fixture                    f(state_batch(true, 2, 3, rows));
        // The source has enough rows, 4 for the indices 0 and 1, but it is 2 wide where 3 is asked
        // for, so the width is what fails.
        f.params.h_nextn_src = dade_new_tensor_2d(f.wctx, DADE_TYPE_F32, 2, 4);
        llm_graph_context g(f.params);
        auto              inp = embd_h_input(g, 3);
        g.build_inp_embd_state(inp.get(), 3);
    };
    EXPECT_DEATH(narrow_src(), rodiv_test::re_literal("h_nextn_src != nullptr && h_nextn_src->ne[0] == n_embd_state"));
    // a mixed micro-batch
    auto mixed = [] {
        Fixture           f(state_batch(false, 1, 2));
        llm_graph_context g(f.params);
        auto              inp = embd_h_input(g, 2);
        rodiv_ubatch      ub  = f.params.ubatch;
        int8_t            kinds[1] = {0};
        // One entry for the single token. The array is local to the lambda and has to outlive the
        // set_input call below.
        ub.type                    = kinds;
        // Called directly and not through run(), so the graph's tensors have no memory yet: the
        // refusal has to come before the first write.
        inp->set_input(&ub);
    };
    EXPECT_DEATH(mixed(), "mixed token/embd ubatch is not supported here");
}

// -- cross attention --

TEST(CrossEmbd, EncoderOutputOrTheModelsShape) {
    BatchBuilder bb(4);
    bb.tok(1, 0);
    struct Case {
        const char * name;
        bool         has_cross, has_values;
        int64_t      ne0, ne1;
    };
    // Without encoder values the shape falls back to the model's own: 4 from n_embd and 16 from
    // n_ctx_train. A cross state that exists but is empty counts as none.
    const Case cases[] = {
        {"encoder_output", true, true, 3, 2},
        {"empty_cross_state", true, false, 4, 16},
        {"no_cross_state", false, false, 4, 16},
    };
    for (const auto & c : cases) {
        Fixture f(bb);
        f.model.hparams.n_ctx_train = 16;
        rodiv_cross cross;
        if (c.has_values) {
            cross.n_embd = 3;
            cross.n_enc  = 2;
            // Two encoder tokens of width 3, laid out one token after the other.
            cross.v_embd = {1.5f, -2, 0.25f, 8, 9.5f, -0.125f};
        }
        f.params.cross = c.has_cross ? &cross : nullptr;
        llm_graph_context g(f.params);
        dade_tensor *     t = g.build_inp_cross_embd();
        EXPECT_STREQ(t->name, "cross_embd") << c.name;
        EXPECT_EQ(t->ne[0], c.ne0) << c.name;
        EXPECT_EQ(t->ne[1], c.ne1) << c.name;
        // The builder adds the input to the result by itself; the size is asserted because the
        // next line indexes it.
        ASSERT_EQ(f.res.inputs.size(), 1u);
        // Refused even for the parameters the input was built from.
        EXPECT_FALSE(f.res.inputs[0]->can_reuse(f.params)) << c.name;
        if (c.has_values) {
            f.run(t, false);
            EXPECT_EQ(read<float>(t), cross.v_embd) << c.name;
        }
    }
}

// -- relative-position buckets --

// The bucket of x - y by its definition, in double precision.
int32_t bucket_ref(int64_t x, int64_t y, int64_t n_buckets, bool bidirectional) {
    const int64_t r     = x - y;
    const int64_t n     = bidirectional ? n_buckets / 2 : n_buckets;
    // In both directions the buckets are split in two halves, and a positive difference takes the
    // upper one: x - y = 3 with 32 buckets gives 16 + 3 = 19.
    const int64_t start = bidirectional && r > 0 ? n : 0;
    // In one direction a positive difference counts as distance 0, so positions ahead share bucket
    // 0.
    const int64_t mag   = bidirectional ? std::abs(r) : std::max<int64_t>(-r, 0);
    const int64_t me    = n / 2;
    // Distances below half of the available buckets get a bucket of their own. Returning here also
    // keeps distance 0 away from the logarithm.
    if (mag < me) {
        return int32_t(start + mag);
    }
    // Longer distances share buckets that widen logarithmically up to distance 128. For 0 - 200
    // with 16 buckets on that side this gives 8 + log(25) * 8 / log(16), about 17.3, and the last
    // line caps it at 15.
    const double v = std::floor(me + std::log(double(mag) / me) * (n - me) / std::log(128.0 / me));
    return int32_t(start + std::min<int64_t>(n - 1, int64_t(v)));
}

TEST(PosBucketEnc, EveryPairOfTokensBothWays) {
    BatchBuilder    bb(4);
    // The differences cover the three ranges: 3 has an exact bucket, 37 and 40 fall in the
    // logarithmic part, and 160 or more hit the cap.
    const rodiv_pos pos[4] = {0, 3, 40, 200};
    for (int i = 0; i < 4; ++i) {
        bb.tok(1, pos[i], {i});
    }
    Fixture f(bb);
    f.model.hparams.n_rel_attn_bkts = 32;
    llm_graph_context g(f.params);
    dade_tensor *     t = g.build_inp_pos_bucket_enc();
    EXPECT_STREQ(t->name, "pos_bucket_enc");
    f.run(t, false);
    const auto got = read<int32_t>(t);
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            // Column i is x and row j is y, so swapping the two tokens changes the sign and with
            // it the half: 40 - 3 gives 28, 3 - 40 gives 12.
            EXPECT_EQ(got[size_t(i + j * 4)], bucket_ref(pos[i], pos[j], 32, true)) << i << " " << j;
        }
    }
    // by hand: 3 - 0 is its own offset in the upper half, 0 - 200 saturates
    EXPECT_EQ(got[1], 19);
    // Index 12 is column 0 of row 3, the token at position 0 seen from position 200.
    EXPECT_EQ(got[size_t(0 + 3 * 4)], 15);
}

// A key/value cache of 32 cells holding positions 0 .. n_cells - 1 of
// sequence 0, and a context placing the next micro-batch after them.
struct CacheFixture {
    rodiv_test::rodiv_model_test_rodiv model{rodiv_model_default_params()};
    std::unique_ptr<rodiv_kv_cache>    kv;
    rodiv_vocab                        vocab;
    rodiv_batch_allocr                 balloc{1, false};
    // Declared after the cache and the allocator it was made from, so it is destroyed before them.
    rodiv_memory_context_ptr           mctx;

    CacheFixture(int n_cells, const std::vector<rodiv_pos> & next) {
        model.hparams.n_layer_all     = 1;
        model.hparams.n_embd          = 4;
        model.hparams.n_embd_head_k   = model.hparams.n_embd_head_v = 4;
        model.hparams.n_head_kv_arr[0] = 1;
        model.hparams.n_rel_attn_bkts = 32;
        model.layers.resize(1);
        kv = std::make_unique<rodiv_kv_cache>(model, false, model.hparams, DADE_TYPE_F16, DADE_TYPE_F16, false, false,
                                              true, 32, 1, 0, RODIV_SWA_TYPE_NONE, nullptr, nullptr, nullptr, nullptr);
        BatchBuilder first(4);
        for (int i = 0; i < n_cells; ++i) {
            first.tok(1, i);
        }
        // Has to come before the next micro-batch, so that its cells are already taken when that
        // one looks for room.
        place(first);
        BatchBuilder bb(4);
        for (rodiv_pos p : next) {
            bb.tok(2, p);
        }
        EXPECT_TRUE(balloc.init(bb.b, vocab, false));
        // The context is kept in a member and not dropped as in place(), because the tests read
        // the placement from it later.
        mctx = kv->init_batch(balloc, 64, false);
        EXPECT_EQ(mctx->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
        EXPECT_TRUE(mctx->apply());
    }

    // The allocator and the context are local: once applied, the positions stay in the cache
    // without them.
    void place(const BatchBuilder & bb) {
        rodiv_batch_allocr ba(1, false);
        ASSERT_TRUE(ba.init(bb.b, vocab, false));
        auto ctx = kv->init_batch(ba, 64, false);
        ASSERT_EQ(ctx->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
        ASSERT_TRUE(ctx->apply());
    }
};

TEST(PosBucketDec, CellsAgainstTokensFilledByTheCache) {
    // 30 old and 2 new tokens fill the 32 cells completely, so the loop below finds a position in
    // each cell it reads.
    CacheFixture cf(30, {30, 31});
    BatchBuilder bb(4);
    bb.tok(2, 30).tok(2, 31);
    Fixture f(bb);
    f.model.hparams.n_rel_attn_bkts = 32;
    // The fixture's own micro-batch is replaced by the one the cache placed; the cell numbers in
    // mctx belong to that one.
    f.params.ubatch                 = cf.mctx->get_ubatch();
    f.params.mctx                   = cf.mctx.get();
    llm_graph_context g(f.params);
    dade_tensor *     t    = g.build_inp_pos_bucket_dec();
    const int64_t     n_kv = static_cast<const rodiv_kv_cache_context &>(*cf.mctx).get_n_kv();
    EXPECT_STREQ(t->name, "pos_bucket_dec");
    // Asserted, because the comparison below uses n_kv as the row length.
    ASSERT_EQ(t->ne[0], n_kv);
    ASSERT_EQ(t->ne[1], 2);
    f.run(t, false);
    const auto got = read<int32_t>(t);
    const auto & cells = cf.kv->get_cells(0);
    for (int64_t i = 0; i < 2; ++i) {
        for (int64_t j = 0; j < n_kv; ++j) {
            const rodiv_pos cell = cells.pos_get(uint32_t(j));
            // Columns are cells and rows are tokens. Cell 31 lies ahead of the token at 30, a
            // difference of +1, which is bucket 0 in one direction. Cell 0 lies 30 back: 16 +
            // log(30 / 16) * 16 / log(8) is about 20.8, so bucket 20.
            EXPECT_EQ(got[size_t(i * n_kv + j)], bucket_ref(cell, 30 + i, 32, false)) << i << " " << j;
        }
    }
    // by hand: cell 0 seen from position 30 lies 30 back; cell 30 is the token itself
    EXPECT_EQ(got[0], 20);
    EXPECT_EQ(got[30], 0);
}

TEST(PosBucketDecDeath, NeedsAKeyValueCacheContext) {
    rodiv_test::configure_death_tests();
    auto without_cache = [] {
        BatchBuilder bb(4);
        bb.tok(1, 0);
        Fixture           f(bb);
        rodiv_test::FakeMemory mem;
        // A valid memory context, but not one of a key/value cache, so the builder has to look at
        // its kind and not just whether it is set.
        auto              ctx = mem.init_full();
        f.params.mctx         = ctx.get();
        llm_graph_context g(f.params);
        g.build_inp_pos_bucket_dec();
    };
    EXPECT_DEATH(without_cache(), "the decoder's position buckets need a key/value cache");
}

}  // namespace

}  // namespace test_rodiv_graph_context_inputs
