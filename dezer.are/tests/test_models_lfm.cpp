// The LFM decoders (lfm2, lfm2moe, lfm3 causal and not), the LFM2 decision
// model and Jamba, against the numpy pass of tests/reference/lm_forward_lfm.py
// (the short convolution and the Mamba-1 scan as token loops): each kit row
// decoded token by token, in micro-batches of 3 and in one pass; the
// stateless convolution against the recurrent one from a zero state, with
// two sequences in one micro-batch; the non-causal recurrent form's left
// context; the labels, layer kinds, head, embeddings mode (dense_2 and
// its bias on the pooled rows) and load refusals; Jamba's Mamba-1 layers
// refusing a rollback; the decision model's masks against the hand-worked
// cases, its scores and two sequences.
#include "models/lfm2.h"

#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace test_models_lfm {

using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::one_by_one;
using rodiv_test::one_pass;
using rodiv_test::RowKind;
using rodiv_test::Rows;
using rodiv_test::run_calls;

struct Lfm : rodiv_test::TinyModelRun {};

rodiv_context_params params(uint32_t n_ubatch = 512, uint32_t n_seq_max = 1, bool embd = false) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, n_seq_max);
    p.n_ubatch             = n_ubatch;
    p.embeddings           = embd;
    return p;
}

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25, 3, 7 }, { 2 }, { 30 }, { 11, 6 } };

Rows run(rodiv_model * model, const std::vector<std::vector<int>> & calls, const rodiv_context_params & p,
         RowKind kind = RowKind::logits) {
    ctx_ptr ctx(rodiv_init_from_model(model, p));
    EXPECT_NE(ctx, nullptr);
    return ctx ? run_calls(ctx.get(), calls, 0, kind) : Rows{};
}

}  // namespace

// Stepwise equals batch: every decoder row token by token, in micro-batches
// of 3 and in one pass gives the same logits (1e-5), and numpy's (1e-4).
TEST_F(Lfm, DecodersMatchNumpyHoweverBatched) {
    for (const char * arch : { "lfm2", "lfm2moe", "lfm3", "jamba" }) {
        TinyModel m = gguf_test_files::tiny_arch_row(arch);
        // (Jamba's seven Mamba layers amplify the f32 rounding that differs
        // between one token and nine at the kit's weight scale)
        m.weight_scale         = std::string(arch) == "jamba" ? 0.2f : 0.3f;
        const std::string path = dir + "/" + arch + ".gguf";
        ASSERT_TRUE(gguf_test_files::write_tiny_model(path, m));
        model_ptr model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        gguf_test_files::RodivReference ref;
        ref.model       = path;
        ref.calls       = k_calls;
        const Rows want = reference(ref);
        const Rows once = run(model.get(), one_pass(k_calls), params());
        expect_rows_near(once, want, 1e-4, std::string(arch) + " one pass");
        const Rows each = run(model.get(), one_by_one(k_calls), params());
        expect_rows_near(each, want, 1e-4, std::string(arch) + " token by token, numpy");
        expect_rows_near(each, once, 1e-5, std::string(arch) + " token by token");
        expect_rows_near(run(model.get(), one_pass(k_calls), params(3)), once, 1e-5,
                         std::string(arch) + " micro-batches of 3");
    }
}

// A convolution layer and a window layer: the causal file runs the
// recurrent form over a zero state, the non-causal one the stateless form
// (its window layer stays causal), and both give numpy's rows; two
// sequences in one micro-batch of the stateless form each give their own
// rows, as alone.
TEST_F(Lfm, StatelessConvolutionIsTheRecurrentOneFromZero) {
    TinyModel m        = gguf_test_files::tiny_arch_row("lfm3");
    m.n_layer          = 2;
    m.recurrent_layers = { 1, 0 };
    m.swa_pattern      = { 0, 1 };
    m.omit             = "rope_freqs.weight,";  // every attention layer is a window layer
    const std::vector<int> seq_a = { 1, 5, 9, 13, 17, 21 }, seq_b = { 30, 2, 7, 11 };
    const std::string causal = write(m, "causal.gguf");
    m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_bool("lfm3.attention.causal", false); };
    const std::string stateless = write(m, "stateless.gguf");
    model_ptr         mc = load(causal), ms = load(stateless);
    ASSERT_NE(mc, nullptr);
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->hparams.non_causal_type, 3);
    ctx_ptr nc(rodiv_init_from_model(ms.get(), params()));
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(rodiv_get_memory(nc.get()), nullptr) << "a non-causal lfm3 has no memory";

    const Rows rec = run(mc.get(), { seq_a }, params());
    const Rows st  = run(ms.get(), { seq_a }, params());
    expect_rows_near(st, rec, 1e-5, "stateless against recurrent");
    gguf_test_files::RodivReference ref;
    ref.model = stateless;
    ref.calls = { seq_a };
    expect_rows_near(st, reference(ref), 1e-4, "stateless against numpy");

    // both sequences in one micro-batch, interleaved
    ctx_ptr     ctx(rodiv_init_from_model(ms.get(), params(512, 2)));
    rodiv_batch b = rodiv_batch_init(int32_t(seq_a.size() + seq_b.size()), 0, 1);
    std::vector<std::pair<int, int>> where;  // (sequence, index)
    for (size_t i = 0, ia = 0, ib = 0; ia < seq_a.size() || ib < seq_b.size(); ++i) {
        const bool from_a = ib >= seq_b.size() || (ia < seq_a.size() && i % 2 == 0);
        const int  k      = from_a ? int(ia++) : int(ib++);
        b.token[i]        = from_a ? seq_a[size_t(k)] : seq_b[size_t(k)];
        b.pos[i]          = k;
        b.n_seq_id[i]     = 1;
        b.seq_id[i][0]    = from_a ? 0 : 1;
        b.logits[i]       = 1;
        where.emplace_back(from_a ? 0 : 1, k);
    }
    b.n_tokens = int32_t(where.size());
    ASSERT_EQ(rodiv_decode(ctx.get(), b), 0);
    const Rows alone_b = run(ms.get(), { seq_b }, params());
    for (size_t i = 0; i < where.size(); ++i) {
        const float * row = rodiv_get_logits_ith(ctx.get(), int32_t(i));
        ASSERT_NE(row, nullptr);
        const Rows & alone = where[i].first == 0 ? st : alone_b;
        expect_rows_near({ std::vector<float>(row, row + 32) }, { alone[size_t(where[i].second)] }, 1e-5,
                         "sequence " + std::to_string(where[i].first) + " token " + std::to_string(where[i].second));
    }
    rodiv_batch_free(b);
}

// The non-causal recurrent form (an lfm2 file without causal attention)
// centres the kernel over the micro-batch: the last token's row sees its
// left neighbour and zeros past itself, whether the neighbour came in the
// same micro-batch or from the stored state. One convolution layer only, so
// that earlier rows feed nothing else.
TEST_F(Lfm, NonCausalLeftContextComesFromTheStoredColumns) {
    TinyModel m        = gguf_test_files::tiny_arch_row("lfm2");
    m.n_layer          = 1;
    m.recurrent_layers = { 1 };
    m.n_swa            = 0;
    m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_bool("lfm2.attention.causal", false); };
    model_ptr model = load(write(m));
    ASSERT_NE(model, nullptr);
    const Rows whole = run(model.get(), { { 1, 5, 9 } }, params());
    const Rows split = run(model.get(), { { 1, 5 }, { 9 } }, params());
    ASSERT_EQ(whole.size(), 3u);
    ASSERT_EQ(split.size(), 3u);
    expect_rows_near({ split[2] }, { whole[2] }, 1e-5, "last token, its neighbour stored");
    EXPECT_NE(split[1], whole[1]) << "the stored micro-batch saw no right neighbour";
}

// LFM2's labels by n_ff, the window marking exactly the attention layers,
// the head tied to token_embd without "output", MoE in every lfm2moe layer
// without a dense-lead key, embeddings mode without logits.
TEST_F(Lfm, Lfm2LabelsWindowHeadAndEmbeddings) {
    for (const auto & [n_ff, label] : std::vector<std::pair<int, const char *>>{ { 8192, "1.2B" }, { 8193, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("lfm2");
        m.n_ff      = n_ff;
        m.type      = DADE_TYPE_F16;
        model_ptr model = load(write(m, "l" + std::to_string(n_ff) + ".gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr) << label;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + label), std::string::npos) << desc;
    }
    struct Window {
        const char * name;
        int          n_swa;  // -1: no key
    };
    for (const Window & w : { Window{ "no key", -1 }, Window{ "zero", 0 }, Window{ "four", 4 } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("lfm2");
        m.n_swa     = 0;
        if (w.n_swa >= 0) {
            m.extra_kv = [n = w.n_swa](gguf_test_files::GgufBuilder & b) {
                b.set_u32("lfm2.attention.sliding_window", uint32_t(n));
            };
        }
        model_ptr model = load(write(m, std::string("w") + w.name + ".gguf"));
        ASSERT_NE(model, nullptr) << w.name;
        const auto & hp = model->hparams;
        EXPECT_EQ(hp.swa_type, w.n_swa > 0 ? RODIV_SWA_TYPE_STANDARD : RODIV_SWA_TYPE_NONE) << w.name;
        for (uint32_t il = 0; il < 4; ++il) {
            EXPECT_EQ(hp.is_swa(il), w.n_swa > 0 && !hp.is_recr(il)) << w.name << " layer " << il;
        }
        if (w.n_swa > 0) {
            // the window matters: the 9-token prompt differs from the full-attention model's
            gguf_test_files::RodivReference ref;
            ref.model = dir + "/w" + w.name + ".gguf";
            ref.calls = { k_calls[0] };
            expect_rows_near(run(model.get(), { k_calls[0] }, params()), reference(ref), 1e-4, "window 4");
        }
    }
    TinyModel tied   = gguf_test_files::tiny_arch_row("lfm2");
    tied.with_output = false;
    const std::string tpath = write(tied, "tied.gguf");
    model_ptr         tm    = load(tpath);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->output, tm->tok_embd) << "no output: the head is token_embd";
    gguf_test_files::RodivReference ref;
    ref.model = tpath;
    ref.calls = { k_calls[0] };
    expect_rows_near(run(tm.get(), { k_calls[0] }, params()), reference(ref), 1e-4, "tied head");

    TinyModel moe    = gguf_test_files::tiny_arch_row("lfm2moe");
    moe.n_dense_lead = 0;  // (the kit's tensors: experts in every layer)
    moe.extra_kv     = [](gguf_test_files::GgufBuilder & b) {
        gguf_remove_key(b.kv(), "lfm2moe.leading_dense_block_count");
    };
    const std::string apath = write(moe, "allmoe.gguf");
    model_ptr         am    = load(apath);
    ASSERT_NE(am, nullptr);
    EXPECT_EQ(am->hparams.n_layer_dense_lead, 0u);
    for (uint32_t il = 0; il < 4; ++il) {
        EXPECT_NE(am->layers[il].ffn_gate_inp, nullptr) << "layer " << il;
        EXPECT_EQ(am->layers[il].ffn_gate, nullptr) << "layer " << il;
    }
    ref.model = apath;
    expect_rows_near(run(am.get(), { k_calls[0] }, params()), reference(ref), 1e-4, "lfm2moe without dense lead");

    for (const char * arch : { "lfm2", "lfm2moe" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + "-e.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params(512, 1, true)));
        const Rows got = run_calls(ctx.get(), { k_calls[0] }, 0, RowKind::embd);
        EXPECT_EQ(rodiv_get_logits_ith(ctx.get(), 0), nullptr) << arch << ": logits in embeddings mode";
        gguf_test_files::RodivReference r;
        r.model = path;
        r.calls = { k_calls[0] };
        r.head  = false;
        r.norm  = true;
        expect_rows_near(got, reference(r), 1e-4, std::string(arch) + " embeddings");
    }
}

// The optional dense_2 projection and its bias on the mean-pooled rows in
// embeddings mode (a file with the bias was refused as holding an unused
// tensor); qwen3 loads the same pair and now adds the bias too. The bias is
// as large as the projected rows, so a lost bias misses numpy's rows.
TEST_F(Lfm, Dense2AndItsBiasProjectThePooledRows) {
    for (const char * arch : { "lfm2", "lfm2moe", "qwen3" }) {
        TinyModel     m = gguf_test_files::tiny_arch_row(arch);
        const int64_t E = m.n_embd;
        gguf_test_files::TensorSpec w{ "dense_2.weight", DADE_TYPE_F32, { E, E }, true };
        gguf_test_files::TensorSpec bias{ "dense_2.bias", DADE_TYPE_F32, { E }, true };
        w.scale    = 0.3f;
        bias.scale = 0.5f;
        m.extra_tensors = { w, bias };
        const std::string path  = write(m, std::string(arch) + "-d2.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        EXPECT_NE(model->dense_2_out_layers_b, nullptr) << arch;
        rodiv_context_params p = params(512, 1, true);
        p.pooling_type         = 1;  // mean
        gguf_test_files::RodivReference r;
        r.model     = path;
        r.calls     = { k_calls[0], k_calls[3] };
        r.head      = false;
        r.norm      = true;
        r.pool_mean = true;
        expect_rows_near(run(model.get(), r.calls, p, RowKind::pooled), reference(r), 1e-4,
                         std::string(arch) + " dense_2 with bias");
    }
}

// Mamba-1 layers keep one state: Jamba (and Mamba) get no rollback planes
// when n_rs_seq 3 is asked (the count clamps to 0), removing drafted tokens
// is refused, where it went on from planes no graph had written, and the
// sequence goes on from its whole draft as a context without planes does.
TEST_F(Lfm, MambaOneLayersRefuseRollback) {
    const std::vector<int> prompt = { 4, 8, 15, 16, 23, 10, 7 }, draft = { 3, 7, 11, 2 }, next = { 30, 4 };
    for (const char * arch : { "jamba", "mamba" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + "-rb.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        rodiv_context_params p = params();
        p.n_rs_seq             = 3;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << arch;
        EXPECT_EQ(rodiv_n_rs_seq(ctx.get()), 0u) << arch;
        run_calls(ctx.get(), { prompt, draft });
        const rodiv_pos n = rodiv_pos(prompt.size() + draft.size());
        EXPECT_FALSE(rodiv_memory_seq_rm(rodiv_get_memory(ctx.get()), 0, n - 2, -1)) << arch;
        EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx.get()), 0), n - 1) << arch;
        const Rows got = run_calls(ctx.get(), { next });
        ctx_ptr    plain(rodiv_init_from_model(model.get(), params()));
        run_calls(plain.get(), { prompt, draft });
        expect_rows_near(got, run_calls(plain.get(), { next }), 1e-5, std::string(arch) + " after the refusal");
    }
}

// The load refusals of the LFM decoders and Jamba, each with its text.
TEST_F(Lfm, LoadRefusals) {
    expect_refusals({
        { "lfm2", "a feed-forward bias",
          [](TinyModel & m) {
              m.extra_tensors.push_back({ "blk.1.ffn_up.bias", DADE_TYPE_F32, { 128 }, true });
          },
          "lfm2: layer 1 has feed-forward biases" },
        { "lfm2", "a convolution of width 1",
          [](TinyModel & m) { m.ssm_kernel = 1; }, "lfm2: shortconv.l_cache must be at least 2, not 1" },
        { "lfm2", "decision blocks with causal attention",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("lfm2.decision.block_count", 2); };
          },
          "invalid decision head" },
        { "lfm3", "an all-zero pattern",
          [](TinyModel & m) { m.swa_pattern = { 0, 0, 0, 0 }; }, "LFM3 requires sliding window attention layers" },
        { "lfm3", "a post-attention norm without its twin",
          [](TinyModel & m) { m.omit = "post_ffw_norm.weight,"; }, "LFM3 requires both post norms or neither" },
        { "lfm3", "no rope_freqs with a full layer",
          [](TinyModel & m) { m.omit = "rope_freqs.weight,"; }, "rope_freqs.weight" },
        { "jamba", "inner width 2 n_embd - 8",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("jamba.ssm.inner_size", 120); };
          },
          "2 * n_embd == d_inner" },
    });
    // neither post norm in any layer runs without them
    TinyModel m = gguf_test_files::tiny_arch_row("lfm3");
    m.omit      = "post_attention_norm.weight,post_ffw_norm.weight,";
    const std::string path  = write(m, "nopost.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    gguf_test_files::RodivReference ref;
    ref.model = path;
    ref.calls = { k_calls[0] };
    expect_rows_near(run(model.get(), { k_calls[0] }, params()), reference(ref), 1e-4, "lfm3 without post norms");
}

// Jamba's schedule from the file: attention where head_count_kv is not 0
// (layer 4 of 8), experts where a router exists (the odd layers), no node
// that rotates or reads positions. (The inner-width refusal is among the
// load refusals above.)
TEST_F(Lfm, JambaLayerKindsAndWidths) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("jamba"), "jamba.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < 8; ++il) {
        EXPECT_EQ(model->hparams.is_recr(il), il != 4) << il;
        EXPECT_EQ(model->layers[il].ffn_gate_inp != nullptr, il % 2 == 1) << il;
        EXPECT_EQ(model->layers[il].wq != nullptr, il == 4) << il;
    }
    // no node of a decode rotates or reads positions
    rodiv_context_params p = params();
    struct Seen {
        int nodes = 0, positional = 0;
    } seen;
    p.cb_eval = [](dade_tensor * t, bool ask, void * ud) {
        auto * s = static_cast<Seen *>(ud);
        if (ask) {
            ++s->nodes;
            bool pos = t->op == DADE_OP_ROPE;
            for (const dade_tensor * src : t->src) {
                pos = pos || (src != nullptr && std::string(src->name) == "inp_pos");
            }
            s->positional += pos ? 1 : 0;
        }
        return false;
    };
    p.cb_eval_user_data = &seen;
    run(model.get(), { { 1, 5, 9 } }, p);
    EXPECT_GT(seen.nodes, 0);
    EXPECT_EQ(seen.positional, 0) << "jamba rotates or reads positions";
}


// A micro-batch view over the caller's arrays, for the decision inputs.
struct Ub {
    std::vector<rodiv_token>    tok;
    std::vector<rodiv_pos>      pos;
    std::vector<int8_t>         type;
    std::vector<rodiv_seq_id>   sid;
    std::vector<rodiv_seq_id *> sidp;
    rodiv_ubatch                ub{};
};

struct MaskCase {
    const char *              name;
    std::vector<rodiv_seq_id> seqs;
    std::vector<rodiv_pos>    pos;
    std::string               kinds;  // 't' text, 'm' media per row; empty: no types
    bool                      ids;    // token ids given (else embedding rows only)
    std::vector<std::string>  backbone, head;  // rows of '0' (attend) and 'x'
    std::vector<float>        prev, next;
};

// The decision model's masks for the hand-worked cases: the two attention
// masks row by row, the convolution neighbours.
TEST(LfmDecisionMasks, HandWorkedCases) {
    const std::vector<MaskCase> cases = {
        { "one text sequence", { 0, 0, 0, 0 }, { 0, 1, 2, 3 }, "", true, { "0000", "0000", "0000", "0000" },
          { "0000", "0000", "0000", "0000" }, { 0, 1, 1, 1 }, { 1, 1, 1, 0 } },
        { "two sequences", { 0, 0, 1, 1 }, { 0, 1, 0, 1 }, "", true, { "00xx", "00xx", "xx00", "xx00" },
          { "00xx", "00xx", "xx00", "xx00" }, { 0, 1, 0, 1 }, { 1, 0, 1, 0 } },
        { "two sequences interleaved", { 0, 1, 0, 1 }, { 0, 0, 1, 1 }, "", true, { "0x0x", "x0x0", "0x0x", "x0x0" },
          { "0x0x", "x0x0", "0x0x", "x0x0" }, { 0, 0, 1, 1 }, { 1, 1, 0, 0 } },
        { "embedding rows without types", { 0, 0, 1 }, { 0, 1, 0 }, "", false, { "00x", "00x", "xx0" },
          { "00x", "00x", "xx0" }, { 0, 1, 0 }, { 1, 0, 0 } },
        { "text, text, media, media, text", { 0, 0, 0, 0, 0 }, { 0, 1, 2, 3, 4 }, "ttmmt", true,
          { "00000", "00000", "xx00x", "xx00x", "00000" }, { "00xx0", "00xx0", "xx00x", "xx00x", "00xx0" },
          { 0, 1, 1, 1, 1 }, { 1, 1, 1, 0, 0 } },
        { "a gap in positions", { 0, 0, 0, 0 }, { 0, 1, 5, 6 }, "", true, { "0000", "0000", "0000", "0000" },
          { "0000", "0000", "0000", "0000" }, { 0, 1, 0, 1 }, { 1, 0, 1, 0 } },
    };
    for (const MaskCase & c : cases) {
        const size_t n = c.seqs.size();
        Ub           u;
        u.tok.assign(n, 1);
        u.pos = c.pos;
        u.sid = c.seqs;
        for (size_t i = 0; i < n; ++i) {
            u.sidp.push_back(&u.sid[i]);
            if (!c.kinds.empty()) {
                u.type.push_back(c.kinds[i] == 'm' ? 1 : 0);
            }
        }
        u.ub.n_tokens = uint32_t(n);
        u.ub.token    = c.ids ? u.tok.data() : nullptr;
        u.ub.pos      = u.pos.data();
        u.ub.seq_id   = u.sidp.data();
        u.ub.type     = u.type.empty() ? nullptr : u.type.data();
        for (bool head : { false, true }) {
            const std::vector<float> m = llm_graph_input_attn_media::mask_values(u.ub, head);
            const auto &             want = head ? c.head : c.backbone;
            for (size_t i = 0; i < n; ++i) {
                std::string row;
                for (size_t j = 0; j < n; ++j) {
                    row += m[i * n + j] == 0.0f ? '0' : std::isinf(m[i * n + j]) && m[i * n + j] < 0 ? 'x' : '?';
                }
                EXPECT_EQ(row, want[i]) << c.name << (head ? ", head" : ", backbone") << " row " << i;
            }
        }
        std::vector<float> prev, next;
        llm_graph_input_conv_mask::mask_values(u.ub, prev, next);
        EXPECT_EQ(prev, c.prev) << c.name;
        EXPECT_EQ(next, c.next) << c.name;
    }
}

struct LfmDecision : rodiv_test::TinyModelRun {
    static rodiv_context_params params(uint32_t n_seq_max = 1) {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, n_seq_max);
        p.embeddings           = true;
        p.pooling_type         = 0;
        return p;
    }

    // The three scores of every output row of one decode: rows of tokens
    // (kind 't', ids[i]) and media rows (kind 'm', rows[i]) on sequences
    // seqs at positions pos; outputs only where out is 1 (all when empty).
    static Rows scores(rodiv_context * ctx, const std::vector<int> & ids, const std::string & kinds,
                       const Rows & rows, const std::vector<rodiv_seq_id> & seqs, const std::vector<rodiv_pos> & pos,
                       const std::vector<int> & out = {}) {
        rodiv_batch_ext * b = rodiv_batch_ext_init(ctx);
        for (size_t i = 0; i < ids.size(); ++i) {
            const int32_t k = kinds[i] == 'm' ? rodiv_batch_ext_add_embd(b, seqs[i], { rows[i].data(), 1, rows[i].size() })
                                              : rodiv_batch_ext_add_token(b, seqs[i], ids[i]);
            EXPECT_GE(k, 0);
            EXPECT_TRUE(rodiv_batch_ext_set_pos(b, k, &pos[i]));
            EXPECT_TRUE(rodiv_batch_ext_set_output_embd(b, k, out.empty() || out[i] != 0));
        }
        EXPECT_EQ(ctx->decode(*b), 0);
        rodiv_batch_ext_free(b);
        Rows got;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (out.empty() || out[i] != 0) {
                const float * r = rodiv_get_embeddings_ith(ctx, int32_t(i));
                EXPECT_NE(r, nullptr) << i;
                if (r) {
                    got.emplace_back(r, r + 3);
                }
            }
        }
        return got;
    }
};

// Scores of text, of media rows and of a mix against numpy; only the
// output rows reach the classifier (their scores those of the full run);
// two sequences in one batch score as each alone; a vocabulary of two
// token types fails the load.
TEST_F(LfmDecision, ScoresMatchNumpy) {
    const TinyModel   m     = gguf_test_files::tiny_lfm2_decision_row();
    const std::string path  = write(m, "decision.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 3);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), params(2)));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(rodiv_get_memory(ctx.get()), nullptr);

    const std::vector<int> ids = { 1, 5, 9, 13, 17, 21 };
    Rows                   rows;
    for (size_t t = 0; t < ids.size(); ++t) {
        std::vector<float> r(64);
        for (size_t i = 0; i < r.size(); ++i) {
            r[i] = 0.3f * float(std::sin(0.37 * double(t * 64 + i)));
        }
        rows.push_back(r);
    }
    const std::vector<rodiv_seq_id> one(ids.size(), 0);
    const std::vector<rodiv_pos>    pos = { 0, 1, 2, 3, 4, 5 };
    for (const std::string kinds : { "tttttt", "mmmmmm", "ttmmtm" }) {
        const Rows                      got = scores(ctx.get(), ids, kinds, rows, one, pos);
        gguf_test_files::RodivReference ref;
        ref.model = path;
        ref.calls = { ids };
        ref.head  = false;
        if (kinds != "tttttt") {
            ref.embd = rows;
            for (char k : kinds) {
                ref.media.push_back(k == 'm' ? 1 : 0);
            }
        }
        expect_rows_near(got, reference(ref), 1e-4, "scores of " + kinds);
        if (kinds == "ttmmtm") {
            const Rows some = scores(ctx.get(), ids, kinds, rows, one, pos, { 0, 1, 0, 0, 1, 1 });
            expect_rows_near(some, { got[1], got[4], got[5] }, 1e-5, "output rows only");
        }
    }
    // two sequences interleaved in one batch
    const std::vector<int>          a = { 1, 5, 9, 13 }, bb = { 30, 2, 7 };
    const std::vector<int>          mixed = { 1, 30, 5, 2, 9, 7, 13 };
    const std::vector<rodiv_seq_id> seqs  = { 0, 1, 0, 1, 0, 1, 0 };
    const std::vector<rodiv_pos>    mpos  = { 0, 0, 1, 1, 2, 2, 3 };
    const Rows both  = scores(ctx.get(), mixed, "ttttttt", Rows(7), seqs, mpos);
    const Rows alone_a = scores(ctx.get(), a, "tttt", Rows(4), { 0, 0, 0, 0 }, { 0, 1, 2, 3 });
    const Rows alone_b = scores(ctx.get(), bb, "ttt", Rows(3), { 0, 0, 0 }, { 0, 1, 2 });
    ASSERT_EQ(both.size(), 7u);
    expect_rows_near({ both[0], both[2], both[4], both[6] }, alone_a, 1e-5, "sequence 0 beside 1");
    expect_rows_near({ both[1], both[3], both[5] }, alone_b, 1e-5, "sequence 1 beside 0");

    TinyModel two   = m;
    two.token_types = 2;
    std::string errors;
    EXPECT_EQ(load_logged(two, "two-types.gguf", &errors), nullptr);
    EXPECT_NE(errors.find("decision model must have one token type per question type"), std::string::npos) << errors;
}

}  // namespace test_models_lfm
