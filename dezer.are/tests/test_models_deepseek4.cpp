// The DeepSeek-V4 class over the DeepSeek-V4 memory, against the numpy pass
// of tests/reference/lm_forward_dsv4.py (which pools the compressed rows
// from the replayed history of every position): the kit's row through the
// context with f32 and f16 caches; a 300-token sequence (past two HCA
// blocks of 128, the indexer choosing 4 of up to 75 CSA rows) decoded in
// one batch, in pieces of 1, 7 and 64, and after a rewind of 3 tokens and
// their re-decode, each equal to numpy over the kept tokens; the fused
// hyper-connection switches against the plain graph; embedding rows routed
// through the scores; the output width; a partial-state checkpoint replayed;
// the load refusals with their texts. The NextN block's draft steps, fed
// with the trunk's whole stream state or chained on their own, against
// numpy's block, and the refusals of its graph.
#include "models/deepseek4.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_models_deepseek4 {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

struct Dsv4 : rodiv_test::TinyModelRun {};

rodiv_context_params params(dade_type kv = DADE_TYPE_F32, uint32_t n_batch = 512,
                            int32_t ctx_type = RODIV_CONTEXT_TYPE_GENERAL) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(n_batch, kv, 1);
    p.ctx_type             = ctx_type;
    return p;
}

TEST_F(Dsv4, LogitsMatchTheNumpyPass) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek4"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 4 * 64);
    expect_numpy_each_cache(model.get(), path, k_calls, [](dade_type kv) { return params(kv); }, "deepseek4");
}

// The output width is the whole stream state: 4 x n_embd, 16384 for a
// model of 4096 (read without allocating its weights).
TEST_F(Dsv4, OutputWidthIsTheStreamState) {
    TinyModel m = gguf_test_files::tiny_arch_row("deepseek4");
    m.n_embd    = 4096;
    m.type      = DADE_TYPE_F16;
    const std::string path  = write(m, "wide.gguf");
    model_ptr         model = load(path, 0, 0, true, true, true);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 16384);
}

// The 300 tokens of the long sequence: past two HCA blocks of 128 and 75
// CSA rows, of which the indexer keeps 4 per query.
std::vector<int> long_tokens() {
    std::vector<int> t;
    for (int i = 0; i < 300; ++i) {
        t.push_back((i * 7 + 3) % 32);
    }
    return t;
}

// The tokens cut into decodes of n (the last one shorter).
std::vector<std::vector<int>> pieces(const std::vector<int> & toks, size_t n) {
    std::vector<std::vector<int>> out;
    for (size_t i = 0; i < toks.size(); i += n) {
        out.emplace_back(toks.begin() + long(i), toks.begin() + long(std::min(toks.size(), i + n)));
    }
    return out;
}

rodiv_context_params long_params(uint32_t n_rs_seq = 0) {
    rodiv_context_params p = params(DADE_TYPE_F32, 512);
    p.n_ctx                = 512;
    p.n_rs_seq             = n_rs_seq;
    return p;
}

// Decisive: the compressed caches and compressor windows carry over every
// micro-batch boundary and a rewind, so one batch, pieces of 1, 7 and 64
// and a rejected draft of 3 re-decoded all give numpy's rows of the kept
// tokens.
TEST_F(Dsv4, LongSequenceInPiecesAndAfterARewind) {
    const std::string      path  = write(gguf_test_files::tiny_arch_row("deepseek4"));
    model_ptr              model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int> toks = long_tokens();
    RodivReference         ref;
    ref.model  = path;
    ref.calls  = { toks };
    ref.n_ctx  = 512;
    const Rows want = reference(ref);
    ASSERT_EQ(want.size(), toks.size());

    for (size_t n : { size_t(300), size_t(1), size_t(7), size_t(64) }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), long_params()));
        ASSERT_NE(ctx, nullptr);
        expect_rows_near(rodiv_test::run_calls(ctx.get(), pieces(toks, n)), want, 1e-4,
                         "pieces of " + std::to_string(n));
    }

    // 298 kept tokens and a rejected draft of 3 at 298..300: the draft's
    // row at 300 takes the window slot of 292, which CSA row 74 (296..299,
    // with 292..295 before it) still needs; the rewind brings it back from
    // the snapshot before 298 and 299 are decoded again
    ctx_ptr ctx(rodiv_init_from_model(model.get(), long_params(3)));
    ASSERT_NE(ctx, nullptr);
    const std::vector<int> head(toks.begin(), toks.begin() + 298);
    Rows got = rodiv_test::run_calls(ctx.get(), pieces(head, 64));
    rodiv_test::run_calls(ctx.get(), { { 30, 29, 28 } });
    ASSERT_TRUE(rodiv_memory_seq_rm(rodiv_get_memory(ctx.get()), 0, 298, -1));
    const Rows tail = rodiv_test::run_calls(ctx.get(), { { toks[298], toks[299] } });
    got.insert(got.end(), tail.begin(), tail.end());
    expect_rows_near(got, want, 1e-4, "after a rewind of 3");

    // the indexer may pass row 74 over, so the memory itself is compared:
    // the saved sequence equals that of a run that never saw the draft
    ctx_ptr fresh(rodiv_init_from_model(model.get(), long_params(3)));
    ASSERT_NE(fresh, nullptr);
    rodiv_test::run_calls(fresh.get(), pieces(head, 64));
    rodiv_test::run_calls(fresh.get(), { { toks[298], toks[299] } });
    auto saved = [](rodiv_context * c) {
        std::vector<uint8_t> b(rodiv_state_seq_get_size(c, 0));
        b.resize(rodiv_state_seq_get_data(c, b.data(), b.size(), 0));
        return b;
    };
    const std::vector<uint8_t> a = saved(ctx.get()), b = saved(fresh.get());
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "the rewound sequence's state differs from the fresh one";
}

// The row with the Sinkhorn step count ts, or (ts < 0) as the kit writes it.
TinyModel row_with_sinkhorn(int ts) {
    TinyModel m = gguf_test_files::tiny_arch_row("deepseek4");
    if (ts >= 0) {
        m.extra_kv = [ts](gguf_test_files::GgufBuilder & b) {
            b.set_u32("deepseek4.hyper_connection.sinkhorn_iterations", uint32_t(ts));
        };
    }
    return m;
}

// Values of the nodes named name-<layer> that one decode evaluates.
struct Captured {
    std::string                     prefix;
    std::vector<std::vector<float>> rows;  // one per node, with its shape
    std::vector<std::vector<int64_t>> ne;
};

bool capture(dade_tensor * t, bool ask, void * ud) {
    auto * c = static_cast<std::vector<Captured> *>(ud);
    for (Captured & k : *c) {
        if (std::string(t->name).rfind(k.prefix, 0) == 0 && t->type == DADE_TYPE_F32) {
            if (ask) {
                return true;
            }
            std::vector<float> v(size_t(dade_nelements(t)));
            dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            k.rows.push_back(v);
            k.ne.push_back({ t->ne[0], t->ne[1], t->ne[2] });
            return true;
        }
    }
    return !ask;
}

// Sinkhorn with 0, 1 and 3 steps (0 behaving as 1) against numpy, fused
// and plain alike; the fused forms within 1e-5 of the plain graph and
// recorded per layer (two pre, comb and post nodes each, none at the head).
TEST_F(Dsv4, HyperConnectionsFusedAndPlain) {
    for (int ts : { 0, 1, 3 }) {
        const std::string path  = write(row_with_sinkhorn(ts), "ts" + std::to_string(ts) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        RodivReference ref;
        ref.model       = path;
        ref.calls       = k_calls;
        const Rows want = reference(ref);
        std::map<bool, Rows> got;
        for (bool fused : { true, false }) {
            const std::string what = "T_s " + std::to_string(ts) + (fused ? ", fused" : ", plain");
            ctx_ptr           ctx(rodiv_init_from_model(model.get(), params()));
            ASSERT_NE(ctx, nullptr) << what;
            ctx->cparams.fused_dsv4_hc_pre = ctx->cparams.fused_dsv4_hc_comb = ctx->cparams.fused_dsv4_hc_post = fused;
            got[fused] = rodiv_test::run_calls(ctx.get(), k_calls);
            expect_rows_near(got[fused], want, 1e-4, what);
            auto nodes = rodiv_test::fused_node_counts(ctx.get());  // kind -> layer -> count
            for (int kind : { 2, 3, 4 }) {
                EXPECT_EQ(nodes[kind].size(), fused ? 4u : 0u) << what << ", kind " << kind;
                for (const auto & [il, n] : nodes[kind]) {
                    EXPECT_GE(il, 0) << what;
                    EXPECT_EQ(n, 2) << what << ", kind " << kind << " layer " << il;
                }
            }
        }
        expect_rows_near(got[true], got[false], 1e-5, "T_s " + std::to_string(ts) + ", fused against plain");
    }
}

// With one Sinkhorn step every pre weight lies above eps, every post gate
// in (0, 2), and each row comb[a, .] of the plain graph sums just below 1.
TEST_F(Dsv4, MixRanges) {
    const std::string path  = write(row_with_sinkhorn(1));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const float           eps = 1e-3f;  // the row's hyper_connection.epsilon
    std::vector<Captured> cap(3);
    cap[0].prefix = "hc_pre-";
    cap[1].prefix = "hc_post-";
    cap[2].prefix = "hc_comb-";
    rodiv_context_params  p   = params();
    p.cb_eval                 = capture;
    p.cb_eval_user_data       = &cap;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    ctx->cparams.fused_dsv4_hc_comb = false;
    rodiv_test::run_calls(ctx.get(), { k_calls[0] });
    ASSERT_EQ(cap[0].rows.size(), 8u);
    ASSERT_EQ(cap[2].rows.size(), 8u);
    for (const auto & r : cap[0].rows) {
        for (float v : r) {
            EXPECT_GT(v, eps);
        }
    }
    for (const auto & r : cap[1].rows) {
        for (float v : r) {
            EXPECT_GT(v, 0.0f);
            EXPECT_LT(v, 2.0f);
        }
    }
    for (size_t n = 0; n < cap[2].rows.size(); ++n) {
        const auto & c = cap[2].rows[n];
        ASSERT_EQ(cap[2].ne[n][0], 4);
        for (int64_t t = 0; t < cap[2].ne[n][2]; ++t) {
            for (int a = 0; a < 4; ++a) {
                float sum = 0.0f;
                for (int b = 0; b < 4; ++b) {
                    sum += c[size_t(t * 16 + b * 4 + a)];
                }
                EXPECT_LT(sum, 1.0f);
                EXPECT_GT(sum, 0.8f);  // S / (S + eps), S at least 4 eps
            }
        }
    }
}

// The head merges the streams of the output rows alone: rows asked for one
// in three equal the same rows of a run with every row an output (the
// output rows are the whole stream state of a token, the model's output
// width).
TEST_F(Dsv4, HeadOnOutputRowsEqualsAllRowsThenSelection) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek4"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_context_params p = params();
    p.embeddings           = true;
    p.pooling_type         = 0;
    ctx_ptr    all(rodiv_init_from_model(model.get(), p));
    const Rows full = rodiv_test::run_calls(all.get(), { k_calls[0] }, 0, rodiv_test::RowKind::embd);
    rodiv_test::expect_some_rows_like_full(model.get(), p, k_calls[0], full, "deepseek4");
}

// Rows given in place of tokens have no token id: every layer, the hash
// layers too, routes by the scores with the exp_probs_b_vl bias. The shared
// experts clamp with their own limits when the file gives them.
TEST_F(Dsv4, EmbeddingRowsAndSharedExpertLimits) {
    TinyModel m = gguf_test_files::tiny_arch_row("deepseek4");
    m.extra_kv  = [](gguf_test_files::GgufBuilder & b) {
        const float sh[5] = { 0.4f, 0.0f, 0.7f, 0.2f, 0.0f };
        b.set_arr("deepseek4.swiglu_clamp_shexp", GGUF_TYPE_FLOAT32, sh, 5);
    };
    const std::string path  = write(m);
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    {
        ctx_ptr        ctx(rodiv_init_from_model(model.get(), params()));
        RodivReference ref;
        ref.model = path;
        ref.calls = k_calls;
        expect_rows_near(rodiv_test::run_calls(ctx.get(), k_calls), reference(ref), 1e-4, "shared-expert limits");
    }
    const int64_t E = 64;
    Rows          embd;
    for (int t = 0; t < 7; ++t) {
        std::vector<float> r(static_cast<size_t>(E));
        for (int64_t i = 0; i < E; ++i) {
            r[size_t(i)] = 0.3f * float(std::sin(0.37 * double(t * E + i)));
        }
        embd.push_back(r);
    }
    ctx_ptr    ctx(rodiv_init_from_model(model.get(), params()));
    const Rows got = rodiv_test::decode_stage(ctx.get(), {}, embd, 0);
    RodivReference ref;
    ref.model = path;
    ref.calls = { { 0, 0, 0, 0, 0, 0, 0 } };
    ref.embd  = embd;
    expect_rows_near(got, reference(ref), 1e-4, "embedding rows");
}

// What a file gives that the class cannot run fails the load with its text.
TEST_F(Dsv4, LoadRefusals) {
    auto ratios = [](std::vector<uint32_t> r) {
        return [r](gguf_test_files::GgufBuilder & b) {
            b.set_arr("deepseek4.attention.compress_ratios", GGUF_TYPE_UINT32, r.data(), r.size());
        };
    };
    // layer 0 with ratio 8: its compressor tensors in the ratio-128 shapes
    auto ratio_8 = [ratios](TinyModel & m) {
        m.extra_kv = ratios({ 8, 4, 128, 4, 0 });
        for (const char * n : { "attn_compressor_kv", "attn_compressor_gate" }) {
            m.extra_tensors.push_back({ std::string("blk.0.") + n + ".weight", DADE_TYPE_F32, { 64, 32 }, true });
        }
        m.extra_tensors.push_back({ "blk.0.attn_compressor_ape.weight", DADE_TYPE_F32, { 32, 8 }, true });
        m.extra_tensors.push_back({ "blk.0.attn_compressor_norm.weight", DADE_TYPE_F32, { 32 }, true });
    };
    auto bad_table = [](TinyModel & m) {
        m.omit = "ffn_gate_tid2eid,";
        for (int il = 0; il < 2; ++il) {
            std::vector<int32_t> ids = gguf_test_files::tiny_dsv4_hash_table(m, il);
            if (il == 1) {
                ids[37] = 4;  // one past the experts
            }
            gguf_test_files::TensorSpec t{ "blk." + std::to_string(il) + ".ffn_gate_tid2eid.weight", DADE_TYPE_I32,
                                           { 2, int64_t(m.vocab_size()) } };
            t.bytes.resize(ids.size() * sizeof(int32_t));
            std::memcpy(t.bytes.data(), ids.data(), t.bytes.size());
            m.extra_tensors.push_back(t);
        }
    };
    expect_refusals({
        { "deepseek4", "ratios shorter than the blocks",
          [ratios](TinyModel & m) { m.extra_kv = ratios({ 0, 4, 128, 4 }); },
          "DeepSeek-V4 compress_ratios is shorter than block_count" },
        { "deepseek4", "ratio 8", ratio_8, "DeepSeek-V4 loader only supports compression ratios 0, 4, and 128" },
        { "deepseek4", "sigmoid scoring", [](TinyModel & m) { m.gating_func = 2; },
          "DeepSeek-V4 loader currently expects sqrtsoftplus MoE scoring" },
        { "deepseek4", "expert id past the experts", bad_table,
          "DeepSeek-V4 layer 1: ffn_gate_tid2eid entry 37 names expert 4, the layer has 4" },
        { "deepseek4", "no experts used", [](TinyModel & m) { m.n_expert_used = 0; }, "n_expert_used_max > 0" },
        { "deepseek4", "no experts", [](TinyModel & m) { m.n_expert = 0; }, "n_expert must be > 0" },
    });
}

// A checkpoint of the windows (the partial state: the raw window and the
// compressor windows, not the compressed rows) taken after the prompt,
// restored after more steps and trimmed to the prompt, replays the steps'
// rows, step by step and in one batch, with f32 and f16 caches: how a
// server rewinds past the rollback depth.
TEST_F(Dsv4, PartialStateCheckpointReplaysTheSteps) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek4"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    for (dade_type kv : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
    SCOPED_TRACE(dade_type_name(kv));
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(kv)));
    rodiv_test::run_calls(ctx.get(), { k_calls[0] });
    std::vector<uint8_t> cp(rodiv_state_seq_get_size_ext(ctx.get(), 0, 1));
    cp.resize(rodiv_state_seq_get_data_ext(ctx.get(), cp.data(), cp.size(), 0, 1));
    ASSERT_FALSE(cp.empty());
    const std::vector<std::vector<int>> steps(k_calls.begin() + 1, k_calls.end());
    const Rows first = rodiv_test::run_calls(ctx.get(), steps);
    ASSERT_EQ(rodiv_state_seq_set_data_ext(ctx.get(), cp.data(), cp.size(), 0, 1), cp.size());
    ASSERT_TRUE(rodiv_memory_seq_rm(rodiv_get_memory(ctx.get()), 0, 7, -1));
    expect_rows_near(rodiv_test::run_calls(ctx.get(), steps), first, 1e-6, "replayed from the checkpoint");
    ASSERT_EQ(rodiv_state_seq_set_data_ext(ctx.get(), cp.data(), cp.size(), 0, 1), cp.size());
    ASSERT_TRUE(rodiv_memory_seq_rm(rodiv_get_memory(ctx.get()), 0, 7, -1));
    // (with an f16 cache one batch lands up to 3e-5 from the single steps, measured)
    expect_rows_near(rodiv_test::run_calls(ctx.get(), rodiv_test::one_pass(steps)), first,
                     kv == DADE_TYPE_F16 ? 1e-4 : 1e-5, "replayed in one batch");
    }
}

// -- the NextN block --

const std::vector<int> k_draft = { 5, 9, 13, 17, 21, 25, 29 };

// The NextN rows 0..n-1 that ctx holds (an empty row where it holds none).
Rows nextn_rows(rodiv_context * ctx, int n, size_t width) {
    Rows out;
    for (int i = 0; i < n; ++i) {
        const float * r = rodiv_get_embeddings_nextn_ith(ctx, i);
        out.push_back(r ? std::vector<float>(r, r + width) : std::vector<float>());
    }
    return out;
}

// A token's NextN row is its whole stream state (4 x n_embd): unmasked
// every token keeps one, masked only the outputs; both equal numpy's state
// after the last layer.
TEST_F(Dsv4, NextNRowsAreTheStreamState) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek4"));
    model_ptr         model = load_nextn(path);
    ASSERT_NE(model, nullptr);
    const size_t W = size_t(4 * model->hparams.n_embd);
    EXPECT_EQ(model->hparams.n_embd_nextn(), W);
    RodivReference ref;
    ref.model       = path;
    ref.calls       = { k_calls[0] };
    ref.head        = false;
    const Rows state = reference(ref);
    ASSERT_EQ(state.size(), 7u);
    ASSERT_EQ(state[0].size(), W);
    for (bool masked : { false, true }) {
        const std::string what = masked ? "masked" : "unmasked";
        ctx_ptr           ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr);
        rodiv_set_embeddings_nextn(ctx.get(), true, masked);
        ASSERT_EQ(rodiv_test::decode_prompt(ctx.get(), k_calls[0]), 0) << what;
        const Rows got = nextn_rows(ctx.get(), 7, W);
        for (size_t i = 0; i < 7; ++i) {
            if (masked && i < 6) {
                EXPECT_TRUE(got[i].empty()) << what << " row " << i;
            } else {
                expect_rows_near({ got[i] }, { state[i] }, 1e-4, what + " row " + std::to_string(i));
            }
        }
    }
}

// The decisive check: drafted tokens fed with the trunk's state rows give
// numpy's NextN block logits; chained steps, each fed with the state the
// block returned for the step before (the model's head norm in place of
// the block's), give numpy's chain from the prompt's last state.
TEST_F(Dsv4, MtpDraftStepsEqualTheNumpyNextNBlock) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek4"));
    model_ptr         model = load_nextn(path);
    ASSERT_NE(model, nullptr);
    const size_t W = size_t(4 * model->hparams.n_embd);

    ctx_ptr trunk(rodiv_init_from_model(model.get(), params()));
    rodiv_set_embeddings_nextn(trunk.get(), true, false);
    ASSERT_EQ(rodiv_test::decode_prompt(trunk.get(), k_calls[0]), 0);
    const Rows h = nextn_rows(trunk.get(), 7, W);
    ctx_ptr mtp(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 512, RODIV_CONTEXT_TYPE_MTP)));
    ASSERT_NE(mtp, nullptr);
    ASSERT_EQ(rodiv_test::decode_draft(mtp.get(), k_draft, h, 0), 0);
    RodivReference ref;
    ref.model      = path;
    ref.mtp_tokens = k_draft;
    ref.mtp_h      = h;
    expect_rows_near(rodiv_test::output_rows(mtp.get(), k_draft.size()), reference(ref), 1e-4, "given rows");

    TinyModel m = gguf_test_files::tiny_arch_row("deepseek4");
    m.omit      = "nextn.shared_head_norm,";
    const std::string chain_path = write(m, "no-head-norm.gguf");
    model_ptr         chain      = load_nextn(chain_path);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain->layers[4].nextn_shared_head_norm, nullptr);
    ctx_ptr t2(rodiv_init_from_model(chain.get(), params()));
    rodiv_set_embeddings_nextn(t2.get(), true, true);
    ASSERT_EQ(rodiv_test::decode_prompt(t2.get(), k_calls[0]), 0);
    std::vector<float> row = nextn_rows(t2.get(), 7, W)[6];
    ASSERT_EQ(row.size(), W);
    ctx_ptr            d(rodiv_init_from_model(chain.get(), params(DADE_TYPE_F32, 512, RODIV_CONTEXT_TYPE_MTP)));
    rodiv_set_embeddings_nextn(d.get(), true, true);
    Rows                             got;
    std::vector<std::pair<int, int>> steps;
    for (int i = 0; i < 4; ++i) {
        const int tok = 6 + 7 * i;
        ASSERT_EQ(rodiv_test::decode_draft(d.get(), { tok }, { row }, 7 + i), 0) << "step " << i;
        const Rows out = rodiv_test::output_rows(d.get(), 1);
        got.insert(got.end(), out.begin(), out.end());
        row = nextn_rows(d.get(), 1, W)[0];
        ASSERT_EQ(row.size(), W) << "step " << i;
        steps.emplace_back(tok, 7 + i);
    }
    RodivReference cref;
    cref.model = chain_path;
    cref.calls = { k_calls[0] };
    cref.mtp   = steps;
    expect_rows_near(got, reference(cref), 1e-4, "chained steps");
}

// Each refusal of the block's graph fails the draft's build with its text,
// naming this file, and the context decodes the next micro-batch.
TEST_F(Dsv4, MtpRefusalsFailTheGraphAndDecodingGoesOn) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("deepseek4"));
    model_ptr         model = load_nextn(path);
    ASSERT_NE(model, nullptr);
    rodiv_hparams & hp    = model->hparams;
    rodiv_layer &   block = model->layers[hp.n_layer()];
    const Rows      h(2, std::vector<float>(size_t(4 * hp.n_embd), 0.25f));
    const std::vector<int> toks = { 3, 4 };

    struct Case {
        const char *          what;
        std::function<void()> take, give;
        std::string           text;
    };
    dade_tensor *  kept = nullptr;
    dade_tensor *  kept_norm = nullptr;
    const uint32_t out_w = hp.n_embd_out;
    auto slot = [&](dade_tensor ** t) {
        return std::pair<std::function<void()>, std::function<void()>>{ [&kept, t] { kept = *t; *t = nullptr; },
                                                                        [&kept, t] { *t = kept; } };
    };
    std::vector<Case> cases;
    for (auto [name, t] : { std::pair<const char *, dade_tensor **>{ "eh_proj", &block.nextn_eh_proj },
                            { "enorm", &block.nextn_enorm }, { "hnorm", &block.nextn_hnorm } }) {
        auto [take, give] = slot(t);
        cases.push_back({ name, take, give, std::string("\"MTP block missing nextn.") + name + "\"" });
    }
    auto [take_head, give_head] = slot(&model->output);
    cases.push_back({ "head", take_head, give_head, "\"DEEPSEEK4 MTP missing LM head\"" });
    cases.push_back({ "head norm",
                      [&] {
                          kept      = block.nextn_shared_head_norm;
                          kept_norm = model->output_norm;
                          block.nextn_shared_head_norm = model->output_norm = nullptr;
                      },
                      [&] {
                          block.nextn_shared_head_norm = kept;
                          model->output_norm           = kept_norm;
                      },
                      "\"DEEPSEEK4 MTP missing shared head norm\"" });
    cases.push_back({ "no block", [&] { hp.n_layer_nextn = 0; }, [&] { hp.n_layer_nextn = 1; },
                      "\"DEEPSEEK4 MTP requires n_layer_nextn > 0\"" });
    cases.push_back({ "hash-routed block", [&] { hp.dsv4_hash_layer_count = 5; },
                      [&] { hp.dsv4_hash_layer_count = 2; },
                      "\"DEEPSEEK4 MTP does not support hash-routed MTP blocks\"" });
    cases.push_back({ "width", [&] { hp.n_embd_out = hp.n_embd; }, [&] { hp.n_embd_out = out_w; },
                      "\"DEEPSEEK4 MTP hidden width mismatch\"" });
    for (const Case & c : cases) {
        ctx_ptr mtp(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 512, RODIV_CONTEXT_TYPE_MTP)));
        ASSERT_NE(mtp, nullptr) << c.what;
        c.take();
        {
            rodiv_test::RodivLogCapture log;
            EXPECT_NE(rodiv_test::decode_draft(mtp.get(), toks, h, 0), 0) << c.what;
            const std::string err = log.text(DADE_LOG_LEVEL_ERROR);
            EXPECT_NE(err.find(c.text), std::string::npos) << c.what << ": " << err;
            EXPECT_NE(err.find("dezer.are/src/models/deepseek4.cpp"), std::string::npos) << c.what << ": " << err;
        }
        c.give();
        EXPECT_EQ(rodiv_test::decode_draft(mtp.get(), toks, h, 0), 0) << c.what << ", given back";
    }

    // a block offset past the one block
    {
        ctx_ptr mtp(rodiv_init_from_model(model.get(), params(DADE_TYPE_F32, 512, RODIV_CONTEXT_TYPE_MTP)));
        rodiv_set_nextn_layer_offset(mtp.get(), 1);
        {
            rodiv_test::RodivLogCapture log;
            EXPECT_NE(rodiv_test::decode_draft(mtp.get(), toks, h, 0), 0);
            EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("\"nextn_layer_offset out of range [0, n_layer_nextn)\""),
                      std::string::npos)
                << log.text();
        }
        rodiv_set_nextn_layer_offset(mtp.get(), 0);
        EXPECT_EQ(rodiv_test::decode_draft(mtp.get(), toks, h, 0), 0);
    }

    // a file with two blocks; one whose block lacks eh_proj loads without it
    {
        TinyModel two = gguf_test_files::tiny_arch_row("deepseek4");
        two.n_nextn   = 2;
        model_ptr m2  = load_nextn(write(two, "two-blocks.gguf"));
        ASSERT_NE(m2, nullptr);
        // the context reserves its graphs at once: the build fails there
        rodiv_test::RodivLogCapture log;
        ctx_ptr mtp(rodiv_init_from_model(m2.get(), params(DADE_TYPE_F32, 512, RODIV_CONTEXT_TYPE_MTP)));
        EXPECT_EQ(mtp, nullptr);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("\"DEEPSEEK4 MTP currently only supports a single MTP block\""),
                  std::string::npos)
            << log.text();
    }
    // a file that declares the block but has no eh_proj for it (the
    // block's layers left out) loads as the trunk alone
    {
        TinyModel bare = gguf_test_files::tiny_arch_row("deepseek4");
        bare.n_nextn   = 0;
        bare.extra_kv  = [](gguf_test_files::GgufBuilder & b) { b.set_u32("deepseek4.nextn_predict_layers", 1); };
        model_ptr m0   = load_nextn(write(bare, "no-eh-proj.gguf"));
        ASSERT_NE(m0, nullptr);
        EXPECT_EQ(m0->hparams.n_layer_nextn, 0u);
        EXPECT_EQ(m0->hparams.n_layer(), 4u);
        ctx_ptr a(rodiv_init_from_model(m0.get(), params()));
        ctx_ptr b(rodiv_init_from_model(model.get(), params()));
        expect_rows_near(rodiv_test::run_calls(a.get(), { k_calls[0] }),
                         rodiv_test::run_calls(b.get(), { k_calls[0] }), 1e-6, "the trunk alone");
    }
}

}  // namespace

}  // namespace test_models_deepseek4
