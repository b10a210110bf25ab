// MiniMax-01 files and runs against the token-by-token numpy recurrence of
// tests/reference/lm_forward_minimax.py: a 40-token prompt evaluated as one
// chunk and as chunks of 16, 16 and 8 (the chunk form against the plain
// recurrence), the prompt followed by steps against one pass, two sequences
// of different start positions in one micro-batch; the decay exponents the
// lightning input writes (worked out here by plain formulas), its reuse rule,
// the layer kinds of the interval, the decay factors and the load refusals.
// MiniMax-M2 against numpy's pass with its gating from the file and without
// the key (softmax), and its Q, K and V reported twice per layer.
// MiniMax-M3 against numpy's block selection (the decisive check: a top-k
// that keeps every block equals dense attention, a small one numpy's kept
// blocks, over a 40-token prompt of ten blocks and decode steps), the dense
// fallback without flash attention or with a unified cache of two
// sequences (one warning each per process), the decode and prefill forms,
// the local blocks, indexer types and the load refusals.
#include "models/minimax.h"
#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-graph.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace test_models_minimax {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;
using rodiv_test::BatchBuilder;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

namespace {

struct MiniMax : rodiv_test::TinyModelRun {};

std::vector<int> prompt(int n) {
    std::vector<int> p;
    for (int i = 0; i < n; ++i) {
        p.push_back((i * 11 + 5) % 32);
    }
    return p;
}

rodiv_context_params params(uint32_t n_ubatch, uint32_t n_seq = 1) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, n_seq);
    p.n_ubatch             = n_ubatch;
    return p;
}

// The four decay tensors of one micro-batch, in one host buffer.
struct Decays {
    dade_context *        ctx = nullptr;
    dade_backend_buffer_t buf = nullptr;
    llm_graph_input_la    inp;

    Decays(const rodiv_hparams & hp, int64_t T, int64_t S) : inp(hp) {
        dade_init_params ip = { 8 * dade_tensor_overhead(), nullptr, true };
        ctx                 = dade_init(ip);
        const int64_t H     = hp.n_head(0);
        inp.inp_slopes      = dade_new_tensor_1d(ctx, DADE_TYPE_F32, H);
        inp.inp_q_decay     = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, H, T, S);
        inp.inp_k_decay     = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, H, T, S);
        inp.inp_diag_decay  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, T, T, H, S);
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    }
    ~Decays() {
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
    static float at(const dade_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const char * p = (const char *) t->data;
        return *(const float *) (p + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
    }
};

rodiv_hparams heads(uint32_t n_head) {
    rodiv_hparams hp;
    hp.n_layer_all = 1;
    hp.n_head_arr.fill(n_head);
    return hp;
}

}  // namespace

// The decisive check: the 40-token prompt in one chunk and in chunks of 16,
// 16 and 8 equals numpy's recurrence token by token; the prompt's first 32
// tokens then 8 single steps equal the one pass of all 40.
TEST_F(MiniMax, ChunkFormEqualsTheRecurrence) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("minimax-01"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int> p40 = prompt(40);
    RodivReference         ref;
    ref.model       = path;
    ref.calls       = { p40 };
    const Rows want = reference(ref);
    ASSERT_EQ(want.size(), 40u);

    Rows one;
    for (uint32_t ub : { 512u, 16u }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params(ub)));
        ASSERT_NE(ctx, nullptr);
        const Rows got = rodiv_test::run_calls(ctx.get(), { p40 });
        expect_rows_near(got, want, 1e-4, "chunks of " + std::to_string(ub));
        if (ub == 512) {
            one = got;
        }
    }
    std::vector<std::vector<int>> calls = { std::vector<int>(p40.begin(), p40.begin() + 32) };
    for (int i = 32; i < 40; ++i) {
        calls.push_back({ p40[size_t(i)] });
    }
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(512)));
    ASSERT_NE(ctx, nullptr);
    expect_rows_near(rodiv_test::run_calls(ctx.get(), calls), one, 1e-4, "prompt and steps");
}

// Two sequences in one micro-batch: sequence 1 already holds two tokens, so
// its chunk starts at position 2 and sequence 0's at 0; each continues from
// its own state and matches numpy over its own history.
TEST_F(MiniMax, TwoSequencesKeepTheirStartsAndStates) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("minimax-01"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(512, 2)));
    ASSERT_NE(ctx, nullptr);
    const std::vector<int> head1 = { 4, 9 };
    const Rows             pre   = rodiv_test::run_calls(ctx.get(), { head1 }, 1);
    const std::vector<std::vector<int>> seqs = { { 1, 5, 9 }, { 20, 3, 14 } };
    rodiv_batch b = rodiv_batch_init(6, 0, 1);
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < 3; ++i) {
            const int k    = 3 * s + i;
            b.token[k]     = seqs[size_t(s)][size_t(i)];
            b.pos[k]       = (s == 1 ? 2 : 0) + i;
            b.n_seq_id[k]  = 1;
            b.seq_id[k][0] = s;
            b.logits[k]    = 1;
        }
    }
    b.n_tokens = 6;
    ASSERT_EQ(rodiv_decode(ctx.get(), b), 0);
    rodiv_batch_free(b);
    const Rows both = rodiv_test::output_rows(ctx.get(), 6);
    const std::vector<std::vector<int>> next = { { 7 }, { 11 } };
    for (int s = 0; s < 2; ++s) {
        RodivReference ref;
        ref.model = path;
        ref.calls = s == 1 ? std::vector<std::vector<int>>{ head1, seqs[1], next[1] }
                           : std::vector<std::vector<int>>{ seqs[0], next[0] };
        Rows want = reference(ref);
        if (s == 1) {
            want.erase(want.begin(), want.begin() + 2);
        }
        const std::string what = "sequence " + std::to_string(s);
        expect_rows_near(Rows(both.begin() + 3 * s, both.begin() + 3 * s + 3), Rows(want.begin(), want.begin() + 3),
                         1e-4, what);
        expect_rows_near(rodiv_test::run_calls(ctx.get(), { next[size_t(s)] }, s), Rows(want.begin() + 3, want.end()),
                         1e-4, what + ", next step");
    }
    (void) pre;
}

// The exponents of a micro-batch of two sequences of three tokens, sequence
// 1 from position 5, against the formulas; a decode step (T = 1): the query
// exponent is -slope, the key and in-chunk exponents 0.
TEST_F(MiniMax, DecayExponents) {
    struct Case {
        const char * name;
        int          T;
        rodiv_pos    start1;
    };
    for (const Case & c : { Case{ "prefill", 3, 5 }, Case{ "decode", 1, 9 } }) {
        BatchBuilder bb(4, 8, 100);
        for (int s = 0; s < 2; ++s) {
            for (int j = 0; j < c.T; ++j) {
                bb.tok(1 + j, (s == 1 ? c.start1 : 0) + j, { s }, true);
            }
        }
        rodiv_vocab        vocab;
        rodiv_batch_allocr balloc(1, true);
        ASSERT_TRUE(balloc.init(bb.b, vocab, false));
        const rodiv_ubatch ub = balloc.split_equal(64, false, 0);
        ASSERT_EQ(ub.n_seqs, 2u) << c.name;
        ASSERT_EQ(ub.n_seq_tokens, uint32_t(c.T)) << c.name;
        const uint32_t H = 4;
        Decays         d(heads(H), c.T, 2);
        d.inp.set_input(&ub);
        for (uint32_t h = 0; h < H; ++h) {
            const double slope = std::pow(2.0, -8.0 * (h + 1) / H);
            EXPECT_NEAR(Decays::at(d.inp.inp_slopes, h, 0, 0, 0), slope, 1e-7) << h;
            for (int i = 0; i < 2; ++i) {
                const int s = ub.seq_idx[ub.seq_id[size_t(i * c.T)][0]];
                for (int j = 0; j < c.T; ++j) {
                    const int r = j;  // the tokens stand in order from each start
                    EXPECT_NEAR(Decays::at(d.inp.inp_q_decay, 0, h, j, s), -slope * (r + 1), 1e-6) << c.name;
                    EXPECT_NEAR(Decays::at(d.inp.inp_k_decay, 0, h, j, s), -slope * (c.T - 1 - r), 1e-6) << c.name;
                    for (int k = 0; k < c.T; ++k) {
                        const float v = Decays::at(d.inp.inp_diag_decay, k, j, h, s);
                        if (j >= k) {
                            EXPECT_NEAR(v, -slope * (j - k), 1e-6) << c.name << " " << j << "," << k;
                        } else {
                            EXPECT_EQ(v, -std::numeric_limits<float>::infinity()) << c.name;
                        }
                    }
                }
            }
        }
        if (c.T == 1) {
            // what the graph makes of them with lambda = 1: exp(0) on the
            // diagonal and for the keys, exp(-s') for the query and block
            EXPECT_EQ(std::exp(Decays::at(d.inp.inp_diag_decay, 0, 0, 0, 0)), 1.0f);
            EXPECT_EQ(std::exp(Decays::at(d.inp.inp_k_decay, 0, 0, 0, 0)), 1.0f);
            EXPECT_FLOAT_EQ(std::exp(Decays::at(d.inp.inp_q_decay, 0, 0, 0, 0)),
                            std::exp(-Decays::at(d.inp.inp_slopes, 0, 0, 0, 0)));
        }
    }
}

// A graph is reused only while the tokens per sequence and the sequence
// count stay the same.
TEST_F(MiniMax, ReuseFollowsTheChunkShape) {
    Decays d(heads(4), 3, 2);
    struct Case {
        uint32_t T, S;
        bool     reuse;
    };
    for (const Case & c : { Case{ 3, 2, true }, Case{ 1, 2, false }, Case{ 4, 2, false }, Case{ 3, 1, false } }) {
        llm_graph_params p;
        p.ubatch.n_seq_tokens = c.T;
        p.ubatch.n_seqs       = c.S;
        EXPECT_EQ(d.inp.can_reuse(p), c.reuse) << c.T << " x " << c.S;
    }
    llm_graph_input_la empty(heads(4));
    EXPECT_FALSE(empty.can_reuse(llm_graph_params{}));
}

TEST_F(MiniMax, SlopesAndLambda) {
    for (uint32_t H : { 4u, 6u, 8u, 64u }) {
        const std::vector<float> s    = rodiv_lightning_slopes(H);
        const double             base = std::pow(2.0, -std::pow(2.0, -(std::log2(double(H)) - 3.0)));
        for (uint32_t h = 0; h < H; ++h) {
            EXPECT_NEAR(s[h], std::pow(base, h + 1), 1e-6 * std::pow(base, h + 1)) << H << " " << h;
        }
    }
    EXPECT_EQ(rodiv_lightning_lambda(0, 24), float(1.0 + 1e-5));
    EXPECT_EQ(rodiv_lightning_lambda(23, 24), float(1e-5));
    EXPECT_EQ(rodiv_lightning_lambda(1, 3), float(0.5 + 1e-5));
}

// Without flags or interval layers 7, 15 and 23 (1-based multiples of 8)
// are softmax layers with Q, K and V, the others lightning layers with the
// fused projection, gate and output norm; interval 1 makes every layer a
// softmax layer; the size label.
TEST_F(MiniMax, LayerKindsByInterval) {
    struct Case {
        const char * name;
        int          n_layer, interval;
    };
    for (const Case & c : { Case{ "default", 24, 0 }, Case{ "interval 1", 3, 1 } }) {
        TinyModel m          = gguf_test_files::tiny_arch_row("minimax-01");
        m.n_layer            = c.n_layer;
        m.full_attn_interval = c.interval;
        model_ptr model      = load(write(m, "kinds.gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr) << c.name;
        for (uint32_t il = 0; il < uint32_t(c.n_layer); ++il) {
            const bool lightning = c.interval == 1 ? false : (il + 1) % 8 != 0;
            const rodiv_layer & l = model->layers[il];
            EXPECT_EQ(model->hparams.is_recr(il), lightning) << c.name << " " << il;
            EXPECT_EQ(l.wqkv != nullptr, lightning) << c.name << " " << il;
            EXPECT_EQ(l.attn_gate != nullptr, lightning) << c.name << " " << il;
            EXPECT_EQ(l.wq != nullptr, !lightning) << c.name << " " << il;
            EXPECT_NE(l.ffn_gate_inp, nullptr);
        }
        EXPECT_EQ(model->hparams.n_embd_s(), 16u * 16u * 4u);
        EXPECT_STREQ(llm_type_name(model->type), "?B");
    }
    // a file of softmax layers alone, whose graphs read none of the decay
    // inputs, runs and gives numpy's rows
    TinyModel m          = gguf_test_files::tiny_arch_row("minimax-01");
    m.n_layer            = 2;
    m.full_attn_interval = 1;
    const std::string path  = write(m, "softmax.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(512)));
    ASSERT_NE(ctx, nullptr);
    RodivReference ref;
    ref.model = path;
    ref.calls = { prompt(5), { 4 } };
    expect_rows_near(rodiv_test::run_calls(ctx.get(), ref.calls), reference(ref), 1e-4, "softmax layers only");
}


// With a residual scale of 1 and attention outputs of zero, ffn_inp of a
// lightning and of a softmax layer is the normalised input itself, not the
// raw one.
TEST_F(MiniMax, ResidualAddsTheNormalisedInput) {
    TinyModel m      = gguf_test_files::tiny_arch_row("minimax-01");
    m.residual_scale = 1.0f;
    m.omit           = "attn_output.weight,";
    for (int il = 0; il < m.n_layer; ++il) {
        gguf_test_files::TensorSpec z{ "blk." + std::to_string(il) + ".attn_output.weight", DADE_TYPE_F32,
                                       { int64_t(m.head_dim()) * m.n_head, m.n_embd }, true };
        z.scale = 0.0f;
        m.extra_tensors.push_back(z);
    }
    model_ptr model = load(write(m, "zero.gguf"));
    ASSERT_NE(model, nullptr);
    rodiv_test::Taps taps;
    taps.names = { "attn_norm-0", "ffn_inp-0", "attn_norm-1", "ffn_inp-1" };
    rodiv_context_params p = params(512);
    p.cb_eval              = rodiv_test::Taps::eval;
    p.cb_eval_user_data    = &taps;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    rodiv_test::run_calls(ctx.get(), { prompt(5) });
    for (const char * il : { "0", "1" }) {
        const std::vector<float> * n = taps.last(std::string("attn_norm-") + il);
        const std::vector<float> * f = taps.last(std::string("ffn_inp-") + il);
        ASSERT_TRUE(n && f) << il;
        ASSERT_EQ(n->size(), f->size());
        for (size_t i = 0; i < n->size(); ++i) {
            ASSERT_EQ((*f)[i], (*n)[i]) << "layer " << il << " element " << i;
        }
    }
}

// One layer (the decay factor would divide by zero) and an interval of 0
// are refused at load.
TEST_F(MiniMax, LoadRefusals) {
    TinyModel one          = gguf_test_files::tiny_arch_row("minimax-01");
    one.n_layer            = 1;
    one.full_attn_interval = 0;
    one.recurrent_layers   = { 1 };
    EXPECT_EQ(load(write(one, "one.gguf")), nullptr);
    TinyModel zero = gguf_test_files::tiny_arch_row("minimax-01");
    zero.extra_kv  = [](gguf_test_files::GgufBuilder & b) { b.set_u32("minimax-01.full_attention_interval", 0); };
    zero.full_attn_interval = 0;
    EXPECT_EQ(load(write(zero, "zero.gguf")), nullptr);
}

// The file's sigmoid gating and a file without the key (softmax, where the
// kind 0 it would otherwise read stops the expert block): both equal numpy.
TEST_F(MiniMax, M2GatingFromTheFileOrSoftmax) {
    for (int gating : { 2, -1 }) {
        TinyModel m         = gguf_test_files::tiny_arch_row("minimax-m2");
        m.gating_func       = gating;
        const std::string path  = write(m, "m2.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << gating;
        EXPECT_EQ(model->hparams.expert_gating_func, gating < 0 ? 1u : uint32_t(gating));
        const std::vector<std::vector<int>> calls = { prompt(7), { 3 }, { 8 } };
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params(512)));
        ASSERT_NE(ctx, nullptr);
        RodivReference ref;
        ref.model = path;
        ref.calls = calls;
        expect_rows_near(rodiv_test::run_calls(ctx.get(), calls), reference(ref), 1e-4,
                         "gating " + std::to_string(gating));
        // Q, K and V each named twice in every layer: the projections and the
        // rotated (or reshaped) heads
        dade_cgraph * gf = ctx->get_gf_res_prev()->get_gf();
        for (const char * name : { "Qcur-1", "Kcur-1", "Vcur-1" }) {
            int n = 0;
            for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
                n += std::string(dade_get_name(dade_graph_node(gf, i))) == name;
            }
            EXPECT_EQ(n, 2) << name;
        }
    }
}

namespace {

// f16 keys and values, which every attention kernel reads as they are
rodiv_context_params fa_params(bool fa, uint32_t n_seq = 1, bool unified = false) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F16, n_seq);
    p.flash_attn_type      = fa ? RODIV_FLASH_ATTN_TYPE_ENABLED : RODIV_FLASH_ATTN_TYPE_DISABLED;
    p.kv_unified           = unified;
    return p;
}

// The nodes of the last graph named name-il for some layer il.
int count_nodes(rodiv_context * ctx, const std::string & name) {
    dade_cgraph * gf = ctx->get_gf_res_prev()->get_gf();
    int           n  = 0;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const std::string s = dade_get_name(dade_graph_node(gf, i));
        n += s.rfind(name + "-", 0) == 0 && s.find_first_not_of("0123456789", name.size() + 1) == std::string::npos;
    }
    return n;
}

int count(const std::string & text, const std::string & what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<std::vector<int>> m3_calls() { return { prompt(40), { 3 }, { 17 }, { 9 } }; }

// Each of the dense-attention warnings is given once a process, and a test
// before this one in the same binary may have given it already. So the two
// contexts run first, in a child process of their own (a re-executed
// death-test child runs this test alone), which exits 0 when the warning
// came exactly once. Call it before anything in the test builds a graph.
void expect_warned_once_in_a_fresh_process(rodiv_model * model, const rodiv_context_params & cp,
                                           const std::vector<std::vector<int>> & calls, const std::string & warning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rodiv_test::RodivLogCapture log;
            for (int i = 0; i < 2; ++i) {
                ctx_ptr ctx(rodiv_init_from_model(model, cp));
                if (ctx == nullptr) {
                    std::exit(2);
                }
                rodiv_test::run_calls(ctx.get(), calls);
            }
            std::exit(count(log.text(DADE_LOG_LEVEL_WARN), warning) == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << warning;
}

}  // namespace

// Without flash attention every layer attends densely: numpy's dense pass,
// no indexer node, one warning over two contexts.
TEST_F(MiniMax, M3DenseWithoutFlashAttention) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("minimax-m3"), "m3.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    expect_warned_once_in_a_fresh_process(model.get(), fa_params(false), { { 3 } },
                                          "flash attention disabled; MSA requires it");
    RodivReference ref;
    ref.model  = path;
    ref.calls  = m3_calls();
    ref.kv_f16 = true;
    const Rows want = reference(ref);
    for (int i = 0; i < 2; ++i) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), fa_params(false)));
        ASSERT_NE(ctx, nullptr);
        expect_rows_near(rodiv_test::run_calls(ctx.get(), ref.calls), want, 1e-4, "dense");
        EXPECT_EQ(count_nodes(ctx.get(), "msa_bs"), 0);
    }
}

// A unified cache serving two sequences attends densely and warns once.
TEST_F(MiniMax, M3UnifiedCacheOfTwoSequencesIsDense) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("minimax-m3"), "m3.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    expect_warned_once_in_a_fresh_process(model.get(), fa_params(true, 2, true), { { 5 } },
                                          "unified KV cache with n_seq_max > 1");
    RodivReference ref;
    ref.model = path;
    ref.calls  = { prompt(12), { 5 } };
    ref.kv_f16 = true;
    const Rows want = reference(ref);
    for (int i = 0; i < 2; ++i) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), fa_params(true, 2, true)));
        ASSERT_NE(ctx, nullptr);
        expect_rows_near(rodiv_test::run_calls(ctx.get(), ref.calls), want, 5e-4, "unified");
        EXPECT_EQ(count_nodes(ctx.get(), "msa_bs"), 0);
    }
}

// The decisive check: with flash attention and a top-k of at least the
// block count MSA keeps every block and equals dense attention (the same
// context type with a unified cache of two sequences, which attends
// densely) within 1e-4; with a top-k of 2 (of ten blocks, the own
// block forced) it equals numpy's block selection, within the 5e-4 that
// flash attention's f16 queries leave (numpy rounds keys and values to f16
// as the cache holds them). The prompt runs in the prefill form, each step
// in the decode form.
TEST_F(MiniMax, M3BlockSelectionAgainstNumpy) {
    const std::vector<std::vector<int>> calls = m3_calls();
    Rows                                all_blocks;
    for (int top_k : { 1000, 2 }) {
        TinyModel m             = gguf_test_files::tiny_arch_row("minimax-m3");
        m.indexer_top_k         = top_k;
        const std::string path  = write(m, "m3.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        const std::string name = "top " + std::to_string(top_k);
        ctx_ptr           ctx(rodiv_init_from_model(model.get(), fa_params(true)));
        ASSERT_NE(ctx, nullptr);
        Rows got = rodiv_test::run_calls(ctx.get(), { calls[0] });
        // the prefill form names its block scores and its cell mask; two
        // indexer layers
        EXPECT_EQ(count_nodes(ctx.get(), "msa_bsf"), 2) << name;
        EXPECT_EQ(count_nodes(ctx.get(), "msa_mask4"), 2) << name;
        const Rows steps = rodiv_test::run_calls(ctx.get(), { calls[1], calls[2], calls[3] });
        got.insert(got.end(), steps.begin(), steps.end());
        // the decode form: scores and the flash attention, no masks
        EXPECT_EQ(count_nodes(ctx.get(), "msa_bs"), 2) << name;
        for (const char * node : { "msa_bsf", "msa_mask4" }) {
            EXPECT_EQ(count_nodes(ctx.get(), node), 0) << name << " " << node;
        }
        if (top_k == 1000) {
            ctx_ptr dense(rodiv_init_from_model(model.get(), fa_params(true, 2, true)));
            ASSERT_NE(dense, nullptr);
            expect_rows_near(got, rodiv_test::run_calls(dense.get(), calls), 1e-4, "every block against dense");
            all_blocks = got;
        }
        RodivReference ref;
        ref.model  = path;
        ref.calls  = calls;
        ref.msa    = top_k == 2;
        ref.kv_f16 = true;
        expect_rows_near(got, reference(ref), 5e-4, name + " against numpy");
    }
    // two kept blocks change the rows well beyond that tolerance
    double diff = 0, scale = 0;
    TinyModel m     = gguf_test_files::tiny_arch_row("minimax-m3");
    m.indexer_top_k = 2;
    write(m, "m3.gguf");
    RodivReference b;
    b.model = dir + "/m3.gguf";
    b.calls = calls;
    b.msa   = true;
    const Rows sparse = reference(b);
    for (size_t i = 0; i < sparse.size(); ++i) {
        for (size_t j = 0; j < sparse[i].size(); ++j) {
            diff  = std::max(diff, double(std::fabs(sparse[i][j] - all_blocks[i][j])));
            scale = std::max(scale, double(std::fabs(sparse[i][j])));
        }
    }
    EXPECT_GT(diff, 5e-3 * scale);
}

// Positions inside a kept block that no cell holds (removed from the
// sequence) are hidden: with every block kept the decode and prefill forms
// equal dense attention over the same remaining cells.
TEST_F(MiniMax, M3PositionsWithoutCellsAreHidden) {
    TinyModel m             = gguf_test_files::tiny_arch_row("minimax-m3");
    m.indexer_top_k         = 1000;
    model_ptr model         = load(write(m, "holes.gguf"));
    ASSERT_NE(model, nullptr);
    rodiv_test::RodivLogCapture quiet;
    Rows                        rows[2];
    for (int dense = 0; dense < 2; ++dense) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), fa_params(true, dense ? 2 : 1, dense != 0)));
        ASSERT_NE(ctx, nullptr);
        rodiv_test::run_calls(ctx.get(), { prompt(24) });
        ASSERT_TRUE(rodiv_memory_seq_rm(rodiv_get_memory(ctx.get()), 0, 5, 11));
        rows[dense] = rodiv_test::run_calls(ctx.get(), { { 3 }, { 9, 14 } });
        EXPECT_EQ(count_nodes(ctx.get(), "msa_bs"), dense ? 0 : 2);
    }
    expect_rows_near(rows[0], rows[1], 1e-4, "with positions 5 to 10 removed");
}

// The prefill form's selection nodes (the block scores and the cell mask as
// one node each) equal the form for backends without them (a product of
// every position, pooling, and the block mask spread to the cells), with a
// small top-k over blocks that hold positions no cell holds: removed ones
// (5 to 10) and those past the prompt's end in the last block (26, 27).
// A kept block's missing position must open no cell: read as cell 0 it
// would show position 0 to rows that did not keep block 0.
TEST_F(MiniMax, M3SelectionNodesEqualTheSpreadBlockMask) {
    TinyModel m     = gguf_test_files::tiny_arch_row("minimax-m3");
    m.indexer_top_k = 2;
    model_ptr model = load(write(m, "node.gguf"));
    ASSERT_NE(model, nullptr);
    Rows rows[2];
    for (int fused = 0; fused < 2; ++fused) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), fa_params(true)));
        ASSERT_NE(ctx, nullptr);
        ctx->cparams.fused_top_k_mask      = fused != 0;
        ctx->cparams.auto_fused_top_k_mask = false;
        rows[fused] = rodiv_test::run_calls(ctx.get(), { prompt(26) });
        ASSERT_TRUE(rodiv_memory_seq_rm(rodiv_get_memory(ctx.get()), 0, 5, 11));
        const Rows more = rodiv_test::run_calls(ctx.get(), { { 9, 14, 3 }, { 21, 6 } });
        rows[fused].insert(rows[fused].end(), more.begin(), more.end());
        EXPECT_EQ(count_nodes(ctx.get(), "msa_mask4"), 2);
    }
    expect_rows_near(rows[1], rows[0], 1e-6, "selection nodes against the spread block mask");
}

// An indexer types array switches layers: only layer 2 keeps blocks (layer 1
// has no indexer tensors), and the rows are numpy's.
TEST_F(MiniMax, M3IndexerTypesSwitchLayers) {
    TinyModel m        = gguf_test_files::tiny_arch_row("minimax-m3");
    m.indexer_types    = { 0, 0, 1 };
    m.indexer_top_k    = 2;
    const std::string path  = write(m, "types.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->hparams.is_indexer_full(1));
    EXPECT_TRUE(model->hparams.is_indexer_full(2));
    {
        // no indexer layer at all: the MSA input's tensors go unread
        TinyModel none          = m;
        none.indexer_types      = { 0, 0, 0 };
        const std::string pnone = write(none, "none.gguf");
        model_ptr         mnone = load(pnone);
        ASSERT_NE(mnone, nullptr);
        ctx_ptr c(rodiv_init_from_model(mnone.get(), fa_params(true)));
        ASSERT_NE(c, nullptr);
        RodivReference r;
        r.model  = pnone;
        r.calls  = { prompt(9), { 2 } };
        r.kv_f16 = true;
        expect_rows_near(rodiv_test::run_calls(c.get(), r.calls), reference(r), 5e-4, "no indexer layer");
    }
    RodivReference ref;
    ref.model = path;
    ref.calls  = m3_calls();
    ref.msa    = true;
    ref.kv_f16 = true;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), fa_params(true)));
    ASSERT_NE(ctx, nullptr);
    expect_rows_near(rodiv_test::run_calls(ctx.get(), ref.calls), reference(ref), 5e-4, "types");
    EXPECT_EQ(count_nodes(ctx.get(), "msa_bs"), 1);
}

TEST_F(MiniMax, M3LocalBlocks) {
    struct Case {
        int32_t              pos, B, Lb;
        std::vector<int32_t> want;
    };
    for (const Case & c : { Case{ 20, 4, 3, { 5, 4, 3 } }, Case{ 2, 4, 3, { 0 } }, Case{ 20, 4, 0, {} },
                            Case{ 5, 4, 1, { 1 } }, Case{ 9, 4, 8, { 2, 1, 0 } } }) {
        EXPECT_EQ(rodiv_msa_local_blocks(c.pos, c.B, c.Lb), c.want) << c.pos << " " << c.Lb;
    }
}

// A block size of 0 and one that is not a power of two are refused.
TEST_F(MiniMax, M3LoadRefusals) {
    for (int B : { 0, 6 }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("minimax-m3");
        m.indexer_block = B;
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load(write(m, "b.gguf")), nullptr) << B;
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(B == 0 ? "hparams.indexer_block_size > 0" : "not a power of two"),
                  std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
}

}  // namespace test_models_minimax
