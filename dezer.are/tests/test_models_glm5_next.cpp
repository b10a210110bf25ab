// The GLM-5-next class over its hybrid index memory (KDA layers in the
// recurrent part, DSA layers in the attention part, the indexer rows and
// pooled keys in the key-pool part): the kit's row decoded token by token
// equals one pass; the fused selection mask and hyper-connection nodes
// equal the plain graph over prompt and steps, also over micro-batches
// during which pools complete; the selection width table; the load
// refusals with their texts and the file layouts that load; the model
// label; a batch of unequal sequences decoded through the context; the
// pool groups a micro-batch completes and the graph reuse the pool count's
// padding allows; layers adding nothing; masked NextN rows; a zero query
// row; a shared indexer layer with no full one before it.
#include "models/glm5-next.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace test_models_glm5_next {

using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

struct Glm5Next : rodiv_test::TinyModelRun {};

rodiv_context_params params(uint32_t n_batch = 512) { return rodiv_test::tiny_ctx_params(n_batch, DADE_TYPE_F32, 1); }

// 22 tokens: five pools of 4 complete, the last two tokens sit in a
// partial pool
std::vector<int> prompt() {
    std::vector<int> t;
    for (int i = 0; i < 22; ++i) {
        t.push_back((i * 5 + 3) % 32);
    }
    return t;
}

std::vector<std::vector<int>> pieces(const std::vector<int> & toks, size_t n) {
    std::vector<std::vector<int>> out;
    for (size_t i = 0; i < toks.size(); i += n) {
        out.emplace_back(toks.begin() + long(i), toks.begin() + long(std::min(toks.size(), i + n)));
    }
    return out;
}

// Every value finite and the rows not all alike: a graph that lost its
// values to NaN or to zero would still match itself.
void expect_live(const Rows & rows, const std::string & what) {
    ASSERT_GE(rows.size(), 2u) << what;
    bool differ = false;
    for (const std::vector<float> & r : rows) {
        for (size_t i = 0; i < r.size(); ++i) {
            ASSERT_TRUE(std::isfinite(r[i])) << what;
            differ = differ || r[i] != rows[0][i];
        }
    }
    EXPECT_TRUE(differ) << what << ": every row alike";
}

void set_fused(rodiv_context * ctx, bool on) {
    ctx->cparams.fused_dsv4_hc_pre = ctx->cparams.fused_dsv4_hc_comb = ctx->cparams.fused_dsv4_hc_post = on;
    ctx->cparams.fused_top_k_mask  = on;
}

}  // namespace

// n_sel = P min(top_k / P, n_pool) + (P - 1 with the tail).
TEST(Glm5NextSelection, WidthTable) {
    struct Case {
        const char * name;
        uint32_t     top_k, kpool, n_pool;
        bool         tail;
        uint32_t     want;
    };
    const Case cases[] = {
        { "P 4, top-k 64, tail", 64, 4, 64, true, 67 },
        { "P 4, top-k 64, no tail", 64, 4, 64, false, 64 },
        { "more pools than asked for", 64, 4, 128, true, 67 },
        { "fewer pools than asked for", 64, 4, 2, true, 11 },
        { "P 8, top-k 8, tail", 8, 8, 64, true, 15 },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(rodiv_glm5_next_n_sel(c.top_k, c.kpool, c.tail, c.n_pool), c.want) << c.name;
    }
}

// Decisive: the recurrent state, the carried convolution inputs, the
// indexer rows and the pooled keys carry over every micro-batch boundary,
// so pieces of 1, 3 and 5 give the rows of one pass.
TEST_F(Glm5Next, PiecesEqualOnePass) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("glm5-next"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int> toks = prompt();
    ctx_ptr                one(rodiv_init_from_model(model.get(), params()));
    ASSERT_NE(one, nullptr);
    const Rows want = rodiv_test::run_calls(one.get(), { toks });
    ASSERT_EQ(want.size(), toks.size());
    expect_live(want, "one pass");
    for (size_t n : { size_t(1), size_t(3), size_t(5) }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr);
        expect_rows_near(rodiv_test::run_calls(ctx.get(), pieces(toks, n)), want, 1e-4,
                         "pieces of " + std::to_string(n));
    }
}

// The kit's row against the numpy pass (pooled keys from the replayed
// history, KDA's three convolutions, the streams), over a prompt and steps.
TEST_F(Glm5Next, LogitsMatchTheNumpyPass) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("glm5-next"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<std::vector<int>> calls = { prompt(), { 7 }, { 11 }, { 2 } };
    gguf_test_files::RodivReference     ref;
    ref.model = path;
    ref.calls = calls;
    const Rows want = reference(ref);
    for (bool fused : { true, false }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr);
        set_fused(ctx.get(), fused);
        expect_rows_near(rodiv_test::run_calls(ctx.get(), calls), want, 1e-4, fused ? "fused" : "plain");
    }
}

// The values of the nodes whose names start with prefix that one decode
// evaluates.
struct Captured {
    std::string                     prefix;
    std::vector<std::vector<float>> rows;
};

bool capture(dade_tensor * t, bool ask, void * ud) {
    auto * c = static_cast<Captured *>(ud);
    if (std::string(t->name).rfind(c->prefix, 0) != 0 || t->type != DADE_TYPE_F32) {
        return !ask;
    }
    if (!ask) {
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        c->rows.push_back(v);
    }
    return true;
}

// With the file's lower bound of -5 every decay gate lies strictly inside
// (-5, 0); without the key the gate is softplus(f) a, which numpy follows.
TEST_F(Glm5Next, KdaGateForms) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("glm5-next"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    Captured             cap{ "kda_g1-", {} };
    rodiv_context_params p = params();
    p.cb_eval              = capture;
    p.cb_eval_user_data    = &cap;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    rodiv_test::run_calls(ctx.get(), { prompt() });
    ASSERT_GE(cap.rows.size(), 2u);  // the two KDA layers (and views of them)
    for (const std::vector<float> & r : cap.rows) {
        for (float v : r) {
            EXPECT_GT(v, -5.0f);
            EXPECT_LT(v, 0.0f);
        }
    }

    TinyModel m = gguf_test_files::tiny_arch_row("glm5-next");
    m.extra_kv  = [](gguf_test_files::GgufBuilder & b) { gguf_remove_key(b.kv(), "glm5-next.kda.gate_lower_bound"); };
    const std::string free_path = write(m, "softplus.gguf");
    model_ptr         free_model = load(free_path);
    ASSERT_NE(free_model, nullptr);
    gguf_test_files::RodivReference ref;
    ref.model = free_path;
    ref.calls = { prompt(), { 7 } };
    ctx_ptr c2(rodiv_init_from_model(free_model.get(), params()));
    expect_rows_near(rodiv_test::run_calls(c2.get(), ref.calls), reference(ref), 1e-4, "softplus gate");
}

// Decisive: with the fused hyper-connection nodes and the fused selection
// mask the logits equal those of the plain graph within 1e-5, over a
// prompt and steps and over micro-batches of 3 during which pools
// complete; the fused nodes are recorded (pre, comb and post twice per
// layer, one mask per full indexer layer).
TEST_F(Glm5Next, FusedEqualsPlain) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("glm5-next"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int>                        toks  = prompt();
    const std::vector<std::vector<std::vector<int>>> plans = {
        { toks, { 7 }, { 11 }, { 2 } },
        pieces(toks, 3),
    };
    for (size_t p = 0; p < plans.size(); ++p) {
        std::map<bool, Rows> got;
        for (bool fused : { true, false }) {
            ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
            ASSERT_NE(ctx, nullptr);
            set_fused(ctx.get(), fused);
            got[fused] = rodiv_test::run_calls(ctx.get(), plans[p]);
            std::map<int, int> kinds;
            for (const llm_graph_fused_node & fn : ctx->get_gf_res_prev()->fused_nodes) {
                ++kinds[fn.kind];
            }
            EXPECT_EQ(kinds[2], fused ? 8 : 0) << "plan " << p;
            EXPECT_EQ(kinds[3], fused ? 8 : 0) << "plan " << p;
            EXPECT_EQ(kinds[4], fused ? 8 : 0) << "plan " << p;
            EXPECT_EQ(kinds[5], fused ? 1 : 0) << "plan " << p;
        }
        expect_live(got[false], "plan " + std::to_string(p));
        expect_rows_near(got[true], got[false], 1e-5, "plan " + std::to_string(p) + ", fused against plain");
    }
}

// Two sequences of 3 and 5 tokens in one batch: the context splits them
// into equal-length micro-batches, and each sequence's rows equal those
// of decoding it alone.
TEST_F(Glm5Next, UnequalSequencesInOneBatch) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("glm5-next"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<int> a = { 3, 9, 14 }, b = { 5, 1, 22, 8, 30 };
    rodiv_context_params   p = params();
    p.n_seq_max              = 2;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    rodiv_batch batch = rodiv_batch_init(8, 0, 1);
    for (size_t i = 0; i < a.size() + b.size(); ++i) {
        const bool first = i < a.size();
        const int  j     = int(first ? i : i - a.size());
        batch.token[batch.n_tokens]     = first ? a[size_t(j)] : b[size_t(j)];
        batch.pos[batch.n_tokens]       = j;
        batch.n_seq_id[batch.n_tokens]  = 1;
        batch.seq_id[batch.n_tokens][0] = first ? 0 : 1;
        batch.logits[batch.n_tokens]    = 1;
        ++batch.n_tokens;
    }
    ASSERT_EQ(rodiv_decode(ctx.get(), batch), 0);
    const int n_vocab = rodiv_vocab_n_tokens(rodiv_model_get_vocab(model.get()));
    Rows      got;
    for (int i = 0; i < batch.n_tokens; ++i) {
        const float * r = rodiv_get_logits_ith(ctx.get(), i);
        got.emplace_back(r, r + n_vocab);
    }
    rodiv_batch_free(batch);
    for (int s = 0; s < 2; ++s) {
        ctx_ptr    alone(rodiv_init_from_model(model.get(), params()));
        const Rows want = rodiv_test::run_calls(alone.get(), { s == 0 ? a : b });
        const Rows part(got.begin() + (s == 0 ? 0 : long(a.size())),
                        s == 0 ? got.begin() + long(a.size()) : got.end());
        expect_rows_near(part, want, 1e-4, "sequence " + std::to_string(s));
    }
}

// The layouts a file may take: KDA convolution taps with the trailing
// extent of 1, a shared indexer layer without its indexer tensors; 45
// trunk layers give the label "320B.A18B", 4 give "?B".
TEST_F(Glm5Next, FileLayoutsThatLoad) {
    {
        TinyModel m = gguf_test_files::tiny_arch_row("glm5-next");
        m.omit      = "blk.0.ssm_conv1d_q,blk.0.ssm_conv1d_k,blk.0.ssm_conv1d_v,";
        for (const char * k : { "ssm_conv1d_q", "ssm_conv1d_k", "ssm_conv1d_v" }) {
            m.extra_tensors.push_back({ std::string("blk.0.") + k + ".weight", DADE_TYPE_F32, { 4, 1, 128, 1 }, true });
        }
        model_ptr model = load(write(m, "conv4.gguf"));
        ASSERT_NE(model, nullptr) << "taps with the trailing extent";
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        EXPECT_EQ(rodiv_test::run_calls(ctx.get(), { { 1, 2, 3 } }).size(), 3u);
    }
    {
        TinyModel m = gguf_test_files::tiny_arch_row("glm5-next");
        m.omit      = "blk.3.indexer.k_norm,blk.3.indexer.proj,blk.3.indexer.attn_k,blk.3.indexer.attn_q_b,"
                      "blk.3.indexer_compressor_gate,blk.3.indexer_compressor_ape,";
        model_ptr model = load(write(m, "shared.gguf"));
        ASSERT_NE(model, nullptr) << "a shared indexer layer without its tensors";
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        EXPECT_EQ(rodiv_test::run_calls(ctx.get(), { prompt() }).size(), prompt().size());
    }
    for (int n : { 45, 4 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("glm5-next");
        m.n_layer   = n;
        m.recurrent_layers.assign(size_t(n), 0);
        for (int il = 0; il < n; il += 2) {
            m.recurrent_layers[size_t(il)] = 1;
        }
        m.indexer_types.assign(size_t(n), 1);
        m.swiglu_clamps.assign(size_t(n + 1), 0.0f);
        model_ptr model = load(write(m, "n" + std::to_string(n) + ".gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr) << n;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(n == 45 ? "320B.A18B" : "?B"), std::string::npos) << desc;
    }
}

// What a file gives that the class cannot run fails the load with its text.
TEST_F(Glm5Next, LoadRefusals) {
    auto u32 = [](const char * key, uint32_t v) {
        return [key, v](TinyModel & m) {
            m.extra_kv = [key, v](gguf_test_files::GgufBuilder & b) { b.set_u32(std::string("glm5-next.") + key, v); };
        };
    };
    expect_refusals({
        { "glm5-next", "pools of 1", u32("attention.indexer.kpool", 1),
          "hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0" },
        { "glm5-next", "top-k not a multiple of the pool", u32("attention.indexer.top_k", 6),
          "hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0" },
        { "glm5-next", "eight streams", u32("hyper_connection.count", 8), "mHC with hc_mult != 4 is not supported" },
        { "glm5-next", "a full indexer layer without its indexer",
          [](TinyModel & m) { m.omit = "blk.1.indexer.proj,"; }, "tensor 'blk.1.indexer.proj.weight' not found" },
        { "glm5-next", "no experts", [](TinyModel & m) { m.n_expert = 0; }, "n_expert must be > 0" },
    });
}

namespace {

// The shapes and values of the nodes one decode evaluates under the given
// names (the last evaluation of each).
struct Shapes {
    std::map<std::string, std::vector<int64_t>> ne;
    std::map<std::string, std::vector<float>>   val;
    explicit Shapes(std::initializer_list<const char *> names) {
        for (const char * n : names) {
            ne[n] = {};
        }
    }
};

bool shapes_cb(dade_tensor * t, bool ask, void * ud) {
    auto * s = static_cast<Shapes *>(ud);
    if (s->ne.count(t->name) == 0) {
        return !ask;
    }
    if (!ask) {
        s->ne[t->name] = { t->ne[0], t->ne[1], t->ne[2], t->ne[3] };
        if (t->type == DADE_TYPE_F32) {
            std::vector<float> v(size_t(dade_nelements(t)));
            dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            s->val[t->name] = v;
        }
    }
    return true;
}

rodiv_context_params shape_params(Shapes * s, uint32_t n_ctx = 256) {
    rodiv_context_params p = params();
    p.n_ctx                = n_ctx;
    p.cb_eval              = shapes_cb;
    p.cb_eval_user_data    = s;
    return p;
}

int32_t reused(const rodiv_context * ctx) { return rodiv_perf_context(ctx).n_reused; }

// The model read into memory of its own (not mapped), so that a test may
// change its weights.
model_ptr load_writable(const std::string & path) {
    rodiv_model_params p = rodiv_test::cpu_model_params();
    p.load_mode          = RODIV_LOAD_MODE_NONE;
    return model_ptr(rodiv_model_load_from_file(path.c_str(), p));
}

}  // namespace

// A micro-batch that completes no pool still pools one group (n_new 1,
// written nowhere that is read), one that completes two pools at least two. Single
// steps reuse their graph while the visible pools (12 up to 63) pad to 64
// entries, and build anew at the step whose pool makes 64 (padded to 128).
TEST_F(Glm5Next, PoolGroupsAndGraphReuse) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("glm5-next")));
    ASSERT_NE(model, nullptr);
    Shapes  s({ "indexer_pool_k_new-1", "indexer_pool_k-1" });
    ctx_ptr ctx(rodiv_init_from_model(model.get(), shape_params(&s, 512)));
    ASSERT_NE(ctx, nullptr);
    rodiv_test::run_calls(ctx.get(), { { 1, 2, 3, 4, 5 } });
    struct Step {
        std::vector<int> toks;
        int64_t          n_new;
    };
    for (const Step & st : { Step{ { 6 }, 1 }, Step{ { 7 }, 1 }, Step{ { 8 }, 1 } }) {
        rodiv_test::run_calls(ctx.get(), { st.toks });
        EXPECT_EQ(s.ne["indexer_pool_k_new-1"][1], st.n_new) << "position " << st.toks[0] - 1;
    }
    // (the groups a micro-batch of 8 may complete, one per 4 tokens and
    // one per sequence, rather than the 2 it does)
    rodiv_test::run_calls(ctx.get(), { { 1, 2, 3, 4, 5, 6, 7, 8 } });
    EXPECT_GE(s.ne["indexer_pool_k_new-1"][1], 2);
    // up to position 47 in one batch, then single steps
    std::vector<int> fill;
    for (int p = 16; p < 48; ++p) {
        fill.push_back(p % 32);
    }
    rodiv_test::run_calls(ctx.get(), { fill });
    for (int p = 48; p < 256; ++p) {
        const int32_t before = reused(ctx.get());
        rodiv_test::run_calls(ctx.get(), { { p % 32 } });
        const int64_t pools   = (p + 1) / 4;
        const bool    was     = reused(ctx.get()) > before;
        const int64_t n_pool  = s.ne["indexer_pool_k-1"][2];
        ASSERT_EQ(n_pool, pools < 64 ? 64 : 128) << "position " << p;
        if (p > 48) {
            ASSERT_EQ(was, pools != 64) << "position " << p << ", " << pools << " pools";
        }
    }
}

// With every layer's output projections zero the streams carry the token
// row alone (the mixes only scale it), so the logits are output times the
// RMS-normed embedding row times output_norm: a plain loop.
TEST_F(Glm5Next, LayersAddingNothingLeaveTheNormedEmbedding) {
    model_ptr model = load_writable(write(gguf_test_files::tiny_arch_row("glm5-next")));
    ASSERT_NE(model, nullptr);
    for (const auto & [name, t] : rodiv_internal_get_tensor_map(model.get())) {
        const bool out = name.find("attn_output.") != std::string::npos || name.find("ffn_down") != std::string::npos;
        if (out && name.rfind("blk.", 0) == 0) {
            std::vector<uint8_t> zero(dade_nbytes(t), 0);
            dade_backend_tensor_set(t, zero.data(), 0, zero.size());
        }
    }
    auto read = [](const dade_tensor * t) {
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    const std::vector<float> emb = read(model->tok_embd), out = read(model->output), on = read(model->output_norm);
    const int64_t            E = model->hparams.n_embd, V = int64_t(out.size()) / E;
    ctx_ptr                  ctx(rodiv_init_from_model(model.get(), params()));
    const std::vector<int>   toks = { 3, 17, 29 };
    const Rows               got  = rodiv_test::run_calls(ctx.get(), { toks });
    Rows                     want;
    for (int tok : toks) {
        double ss = 0;
        for (int64_t i = 0; i < E; ++i) {
            ss += double(emb[size_t(tok * E + i)]) * emb[size_t(tok * E + i)];
        }
        const double       r = 1.0 / std::sqrt(ss / double(E) + model->hparams.f_norm_rms_eps);
        std::vector<float> row(static_cast<size_t>(V));
        for (int64_t v = 0; v < V; ++v) {
            double acc = 0;
            for (int64_t i = 0; i < E; ++i) {
                acc += double(out[size_t(v * E + i)]) * emb[size_t(tok * E + i)] * r * on[size_t(i)];
            }
            row[size_t(v)] = float(acc);
        }
        want.push_back(row);
    }
    expect_rows_near(got, want, 1e-4, "normed embedding through the head");
}

// Masked NextN rows of a micro-batch of 8 tokens with one output: that
// output's row alone, equal to its unmasked row.
TEST_F(Glm5Next, MaskedNextNRowsOfOneOutput) {
    model_ptr model = load_nextn(write(gguf_test_files::tiny_arch_row("glm5-next")));
    ASSERT_NE(model, nullptr);
    const std::vector<int> toks = { 1, 5, 9, 13, 17, 21, 25, 29 };
    const size_t           E    = size_t(model->hparams.n_embd_nextn());
    std::vector<float>     unmasked;
    for (bool masked : { false, true }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        rodiv_set_embeddings_nextn(ctx.get(), true, masked);
        ASSERT_EQ(rodiv_test::decode_prompt(ctx.get(), toks), 0);
        for (int i = 0; i < 8; ++i) {
            const float * h = rodiv_get_embeddings_nextn_ith(ctx.get(), i);
            if (masked && i < 7) {
                EXPECT_EQ(h, nullptr) << "row " << i;
                continue;
            }
            ASSERT_NE(h, nullptr) << "row " << i << (masked ? " masked" : "");
            if (i == 7 && !masked) {
                unmasked.assign(h, h + E);
            } else if (i == 7) {
                expect_rows_near({ std::vector<float>(h, h + E) }, { unmasked }, 1e-6, "masked row 7");
            }
        }
    }
}

// A KDA layer whose query projection is zero keeps a zero query (the 1e-6
// keeps the L2 norm's divisor positive): its read is zero, nothing is NaN.
TEST_F(Glm5Next, ZeroQueryRowStaysZero) {
    model_ptr model = load_writable(write(gguf_test_files::tiny_arch_row("glm5-next")));
    ASSERT_NE(model, nullptr);
    dade_tensor *        wq = model->layers[0].wq;
    ASSERT_NE(wq, nullptr);
    std::vector<uint8_t> zero(dade_nbytes(wq), 0);
    dade_backend_tensor_set(wq, zero.data(), 0, zero.size());
    Shapes  s({ "kda_q_conv-0", "kda_scan_out-0" });
    ctx_ptr ctx(rodiv_init_from_model(model.get(), shape_params(&s)));
    const Rows got = rodiv_test::run_calls(ctx.get(), { { 1, 5, 9, 13 }, { 17 } });
    expect_live(got, "zero query");
    for (const char * n : { "kda_q_conv-0", "kda_scan_out-0" }) {
        ASSERT_FALSE(s.val[n].empty()) << n;
        for (float v : s.val[n]) {
            ASSERT_EQ(v, 0.0f) << n;
        }
    }
}

// A shared indexer layer takes the selection of the last full one, across
// KDA layers between them (the kit's layer 3 after KDA layer 2: numpy's
// rows elsewhere); with no full indexer layer before it the graph build
// fails with the text, and the process goes on.
TEST_F(Glm5Next, SharedIndexerLayerWithoutAFullOneBefore) {
    TinyModel m     = gguf_test_files::tiny_arch_row("glm5-next");
    m.indexer_types = { 1, 0, 1, 1 };
    model_ptr model = load(write(m, "shared-first.gguf"));
    ASSERT_NE(model, nullptr);
    ASSERT_FALSE(model->hparams.is_indexer_full(1));
    rodiv_test::RodivLogCapture log;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
    // (the context reserves its graphs at once, so the build may fail there)
    if (ctx) {
        EXPECT_NE(rodiv_test::decode_prompt(ctx.get(), { 1, 5, 9 }), 0);
    }
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("shared indexer layer must follow a full indexer layer"),
              std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
}

}  // namespace test_models_glm5_next
