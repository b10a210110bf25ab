// The plain whole-model decoders (BLOOM, ChatGLM, BitNet, Chameleon,
// Baichuan, Apertus, Arcee, Arctic, Deci, CogVLM, CodeShell) and the CLIP
// name: their kit rows over micro-batches of 1, 3 and 7 rows against one
// pass, the forms the kit rows do not take against the numpy passes of
// tests/reference (Baichuan at 32 layers, BitNet without scales, Chameleon's
// swin norms, CodeShell without a token table, CogVLM's embedding rows and
// its fixed rotation), Chameleon's image-token columns, the output rows of
// Deci, Arctic and CogVLM, the labels, and the refusals. The rows' numpy
// equality, caches and two sequences run in the conformance table.
#include "models/plain-decoders.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace test_models_plain_decoders {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;
using rodiv_test::CtxPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::ModelPtr;
using rodiv_test::RowKind;
using rodiv_test::Rows;
using rodiv_test::run_calls;

namespace {

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

struct Plain : rodiv_test::TinyModelRun {
    int files = 0;
    // The model of m against the numpy pass over the calls (f32 cache) within
    // 1e-4 (Chameleon's forced columns, the most negative finite value in
    // both, outside the rows' scale).
    void expect_numpy(const TinyModel & m, const std::string & what, rodiv_context_params p = {},
                      bool custom = false, bool one_call = false) {
        const std::string path  = write(m, m.arch + "-" + std::to_string(++files) + ".gguf");
        ModelPtr          model = load(path);
        ASSERT_NE(model, nullptr) << what;
        CtxPtr ctx(rodiv_init_from_model(model.get(), custom ? p : rodiv_test::tiny_ctx_params(64)));
        ASSERT_NE(ctx, nullptr) << what;
        const auto     calls = one_call ? rodiv_test::one_pass(k_calls) : k_calls;
        const Rows     got   = run_calls(ctx.get(), calls);
        RodivReference ref;
        ref.model   = path;
        ref.calls   = calls;
        ref.q8_ties = got;
        expect_rows_near(got, reference(ref), 1e-4, what);
    }

};

}  // namespace

// Every row's prompt cut into micro-batches of 1, 3 and 7 rows gives the
// numpy pass's rows (its f16 ties settled against each run: the GELU table
// of BLOOM and CodeShell may round one input a step apart between two
// batch shapes, which moves a logit by about 1e-4 of its row).
TEST_F(Plain, RowsOverMicroBatchesMatchNumpy) {
    for (const std::string & arch : gguf_test_files::tiny_plain_row_names()) {
        for (uint32_t ub : { 1u, 3u, 7u }) {
            rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
            p.n_ubatch             = ub;
            expect_numpy(gguf_test_files::tiny_arch_row(arch), arch + ", n_ubatch " + std::to_string(ub), p, true,
                         true);
        }
    }
}

TEST(PlainDecoderLabels, ByShape) {
    const auto name = [](llm_type t) { return std::string(llm_type_name(t)); };
    EXPECT_EQ(name(rodiv_bloom_type(24, 2048)), "1B");
    EXPECT_EQ(name(rodiv_bloom_type(30, 4096)), "7B");
    EXPECT_EQ(name(rodiv_bloom_type(30, 2560)), "3B");
    EXPECT_EQ(name(rodiv_bloom_type(30, 1024)), "?B");
    EXPECT_EQ(name(rodiv_chatglm_type(28, 32)), "6B");
    EXPECT_EQ(name(rodiv_chatglm_type(28, 16)), "1.5B");
    EXPECT_EQ(name(rodiv_chatglm_type(40, 24)), "4B");
    EXPECT_EQ(name(rodiv_chatglm_type(40, 32)), "9B");
    EXPECT_EQ(name(rodiv_chatglm_type(2, 4)), "?B");
    EXPECT_EQ(name(rodiv_bitnet_type(26)), "3B");
    EXPECT_EQ(name(rodiv_chameleon_type(32)), "7B");
    EXPECT_EQ(name(rodiv_chameleon_type(48)), "34B");
    EXPECT_EQ(name(rodiv_baichuan_type(32)), "7B");
    EXPECT_EQ(name(rodiv_baichuan_type(40)), "13B");
    EXPECT_EQ(name(rodiv_baichuan_type(2)), "?B");
    EXPECT_EQ(name(rodiv_apertus_type(32)), "8B");
    EXPECT_EQ(name(rodiv_arcee_type(36)), "4B");
    EXPECT_EQ(name(rodiv_arctic_type(35, 128)), "10B+128x3.66B");
    EXPECT_EQ(name(rodiv_arctic_type(35, 64)), "?B");
    EXPECT_EQ(name(rodiv_deci_type(32)), "7B");
    EXPECT_EQ(name(rodiv_deci_type(80)), "70B");
    EXPECT_EQ(name(rodiv_deci_type(162)), "405B");
    EXPECT_EQ(name(rodiv_deci_type(5)), "?B");
    EXPECT_EQ(name(rodiv_cogvlm_type(32)), "13B");
    EXPECT_EQ(name(rodiv_codeshell_type(42)), "7B");
    EXPECT_EQ(name(rodiv_codeshell_type(40)), "?B");
}

// BLOOM and Baichuan at 40 layers: ALiBi at a maximum bias of 8 and no
// rotation; Baichuan at 32 layers rotates without ALiBi, against numpy;
// at 2 layers neither.
TEST_F(Plain, AlibiAndRotationByDepth) {
    for (const char * arch : { "bloom", "baichuan" }) {
        ModelPtr m = load(write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf"));
        ASSERT_NE(m, nullptr) << arch;
        EXPECT_TRUE(m->hparams.use_alibi) << arch;
        EXPECT_FLOAT_EQ(m->hparams.f_max_alibi_bias, 8.0f) << arch;
        if (std::string(arch) == "bloom") {
            EXPECT_EQ(m->hparams.rope_type, RODIV_ROPE_TYPE_NONE);
            continue;
        }
        for (uint32_t il = 0; il < m->hparams.n_layer(); ++il) {
            EXPECT_EQ(m->get_rope_params(rodiv_cparams{}, int(il)).n_rot, 0) << arch << " layer " << il;
        }
    }
    TinyModel b32 = gguf_test_files::tiny_arch_row("baichuan");
    b32.n_layer   = 32;
    {
        ModelPtr m = load(write(b32, "b32.gguf"));
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->hparams.use_alibi);
        EXPECT_STREQ(llm_type_name(m->type), "7B");
        EXPECT_EQ(m->get_rope_params(rodiv_cparams{}, 31).n_rot, int32_t(m->hparams.n_rot));
    }
    expect_numpy(b32, "baichuan-32");
    TinyModel b2 = gguf_test_files::tiny_arch_row("baichuan");
    b2.n_layer   = 2;
    ModelPtr m   = load(write(b2, "b2.gguf"));
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->hparams.use_alibi);
    EXPECT_EQ(m->get_rope_params(rodiv_cparams{}, 0).n_rot, 0);
    expect_numpy(b2, "baichuan-2");
}

// BitNet without any scale computes plain products; the scales of the row
// are loaded onto all seven projections.
TEST_F(Plain, BitnetScales) {
    TinyModel plain = gguf_test_files::tiny_arch_row("bitnet");
    plain.scales    = false;
    expect_numpy(plain, "bitnet-plain");
    ModelPtr m = load(write(gguf_test_files::tiny_arch_row("bitnet"), "bitnet.gguf"));
    ASSERT_NE(m, nullptr);
    for (const rodiv_layer & l : m->layers) {
        for (const dade_tensor * s : { l.wq_s, l.wk_s, l.wv_s, l.wo_s, l.ffn_gate_s, l.ffn_down_s, l.ffn_up_s }) {
            EXPECT_NE(s, nullptr);
        }
    }
    EXPECT_EQ(m->output, nullptr);  // the head is the token table
}

// Chameleon with swin norms; the forced columns of every output row, within
// a vocabulary larger than the image range, leave the rest of each row to
// the numpy pass.
TEST_F(Plain, ChameleonSwinNormAndImageColumns) {
    TinyModel swin = gguf_test_files::tiny_arch_row("chameleon");
    swin.swin_norm = true;
    expect_numpy(swin, "chameleon-swin");
    {
        ModelPtr m = load(write(swin, "swin.gguf"));
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->hparams.swin_norm);
    }

    TinyModel wide = gguf_test_files::tiny_arch_row("chameleon");
    wide.n_vocab   = 8200;
    const std::string path  = write(wide, "wide.gguf");
    ModelPtr          model = load(path);
    ASSERT_NE(model, nullptr);
    CtxPtr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(64)));
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<int>> calls = { { 1, 5, 8199, 13 }, { 8196 } };
    const Rows                          got   = run_calls(ctx.get(), calls);
    RodivReference                      ref;
    ref.model = path;
    ref.calls = calls;
    const Rows want = reference(ref);
    ASSERT_EQ(got.size(), 5u);
    for (const auto & row : got) {
        ASSERT_EQ(row.size(), 8200u);
        EXPECT_EQ(row[4], -FLT_MAX);
        EXPECT_EQ(row[8195], -FLT_MAX);
        EXPECT_GT(row[8196], -1e3f);
        EXPECT_GT(row[3], -1e3f);
    }
    expect_rows_near(got, want, 1e-4, "chameleon, 8200 tokens");
}

// Deci: the layers' own widths (the linear layer caches nothing), the last
// layer without a feed-forward block adds its attention and keeps only the
// output rows; long-RoPE factors loaded once for every layer.
TEST_F(Plain, DeciLayers) {
    ModelPtr m = load(write(gguf_test_files::tiny_arch_row("deci"), "deci.gguf"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hparams.n_embd_k_gqa(1), 0u);
    EXPECT_EQ(m->hparams.n_embd_k_gqa(3), 16u);
    EXPECT_EQ(m->hparams.n_ff(4), 0u);
    EXPECT_EQ(m->layers[2].wo, nullptr);
    EXPECT_EQ(m->layers[4].ffn_up, nullptr);
    const std::vector<int> toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };
    CtxPtr                 full(rodiv_init_from_model(m.get(), rodiv_test::tiny_ctx_params(64)));
    const Rows             rows = run_calls(full.get(), { toks });
    rodiv_context_params   p    = rodiv_test::tiny_ctx_params(64);
    CtxPtr                 some(rodiv_init_from_model(m.get(), p));
    ASSERT_EQ(rodiv_test::decode_some_outputs(some.get(), toks, [](int32_t i) { return i % 3 == 2; }), 0);
    for (int32_t i = 2; i < int32_t(toks.size()); i += 3) {
        const float * row = rodiv_get_logits_ith(some.get(), i);
        ASSERT_NE(row, nullptr) << i;
        expect_rows_near({ std::vector<float>(row, row + rows[size_t(i)].size()) }, { rows[size_t(i)] }, 1e-5,
                         "deci output row " + std::to_string(i));
    }

    ModelPtr lrm = load(write(rodiv_test::longrope_row("deci"), "longrope.gguf"));
    ASSERT_NE(lrm, nullptr);
    rodiv_test::expect_longrope_shared(lrm.get());
}

// Arctic's and CogVLM's last layers keep only the output rows.
TEST_F(Plain, OutputRowsOfTheLastLayer) {
    const std::vector<int> toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };
    for (const char * arch : { "arctic", "cogvlm", "codeshell", "bloom" }) {
        ModelPtr m = load(write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf"));
        ASSERT_NE(m, nullptr) << arch;
        CtxPtr     full(rodiv_init_from_model(m.get(), rodiv_test::tiny_ctx_params(64)));
        const Rows rows = run_calls(full.get(), { toks });
        CtxPtr     some(rodiv_init_from_model(m.get(), rodiv_test::tiny_ctx_params(64)));
        ASSERT_EQ(rodiv_test::decode_some_outputs(some.get(), toks, [](int32_t i) { return i % 3 == 2; }), 0) << arch;
        for (int32_t i = 2; i < int32_t(toks.size()); i += 3) {
            const float * row = rodiv_get_logits_ith(some.get(), i);
            ASSERT_NE(row, nullptr) << arch << " " << i;
            expect_rows_near({ std::vector<float>(row, row + rows[size_t(i)].size()) }, { rows[size_t(i)] }, 1e-5,
                             std::string(arch) + " output row " + std::to_string(i));
        }
    }
}

// CogVLM: a micro-batch of embedding rows runs through the vision weights
// (against numpy's vision pass) and never reads the text set, a micro-batch
// of tokens never the vision set (a NaN there reaches no row); the rotation
// keeps base 10000 and no factors whatever the context and the file ask
// for.
TEST_F(Plain, CogvlmWeightSetsAndFixedRotation) {
    TinyModel cog = gguf_test_files::tiny_arch_row("cogvlm");
    cog.rope_freqs = true;
    const std::string path = write(cog, "cogvlm.gguf");
    ModelPtr          m    = load(path);
    ASSERT_NE(m, nullptr);
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    p.rope_freq_base       = 500.0f;
    p.rope_freq_scale      = 0.5f;
    CtxPtr ctx(rodiv_init_from_model(m.get(), p));
    ASSERT_NE(ctx, nullptr);

    Rows                          rows;
    std::vector<std::vector<int>> calls = { {} };
    for (int i = 0; i < 6; ++i) {
        std::vector<float> r(size_t(cog.n_embd));
        for (size_t j = 0; j < r.size(); ++j) {
            r[j] = 0.5f * std::sin(0.37f * float(j + 1) * float(i + 2));
        }
        rows.push_back(r);
        calls[0].push_back(0);
    }
    const Rows     got = rodiv_test::decode_stage(ctx.get(), {}, rows, 0);
    RodivReference ref;
    ref.model = path;
    ref.calls = calls;
    ref.embd  = rows;
    expect_rows_near(got, reference(ref), 1e-4, "cogvlm embedding rows");

    CtxPtr         tok(rodiv_init_from_model(m.get(), p));
    const Rows     tgot = run_calls(tok.get(), k_calls);
    RodivReference tref;
    tref.model   = path;
    tref.calls   = k_calls;
    tref.q8_ties = tgot;
    expect_rows_near(tgot, reference(tref), 1e-4, "cogvlm tokens, another base asked for");
    const rodiv_rope_params rp = m->get_rope_params(rodiv_cparams{}, 1);
    EXPECT_FLOAT_EQ(rp.freq_base, 10000.0f);
    EXPECT_FLOAT_EQ(rp.freq_scale, 1.0f);
    EXPECT_EQ(rp.freq_factors, nullptr);

    // a NaN in a weight of the other set reaches no row
    for (const char * spoiled : { "blk.1.vis_up.weight", "blk.0.ffn_gate.weight" }) {
        TinyModel s  = gguf_test_files::tiny_arch_row("cogvlm");
        s.nan_tensor = spoiled;
        ModelPtr sm  = load(write(s, std::string("nan-") + spoiled + ".gguf"));
        ASSERT_NE(sm, nullptr) << spoiled;
        CtxPtr     c(rodiv_init_from_model(sm.get(), rodiv_test::tiny_ctx_params(64)));
        const bool vision_spoiled = std::string(spoiled).find("vis_") != std::string::npos;
        const Rows r = vision_spoiled ? run_calls(c.get(), k_calls) : rodiv_test::decode_stage(c.get(), {}, rows, 0);
        ASSERT_FALSE(r.empty()) << spoiled;
        for (const auto & row : r) {
            for (float x : row) {
                ASSERT_TRUE(std::isfinite(x)) << spoiled;
            }
        }
    }
}

// CodeShell without a token table reads its rows from the head; Apertus'
// Q/K norm biases are loaded and not applied (the row equals numpy, which
// ignores them); the tied heads of Arcee and Arctic.
TEST_F(Plain, OptionalTensors) {
    TinyModel cs = gguf_test_files::tiny_arch_row("codeshell");
    cs.drop      = { "token_embd.weight" };
    expect_numpy(cs, "codeshell-no-token-table");

    ModelPtr ap = load(write(gguf_test_files::tiny_arch_row("apertus"), "apertus.gguf"));
    ASSERT_NE(ap, nullptr);
    EXPECT_NE(ap->layers[0].attn_q_norm_b, nullptr);
    ASSERT_NE(ap->layers[0].rope_freqs, nullptr);
    EXPECT_EQ(ap->layers[1].rope_freqs, ap->layers[0].rope_freqs);

    TinyModel arctic   = gguf_test_files::tiny_arch_row("arctic");
    arctic.with_output = false;
    expect_numpy(arctic, "arctic-tied");
}

// Files the classes refuse: Apertus and Baichuan without a head, Apertus
// without an xIELU parameter, Deci with per-layer heads that miss a layer,
// tensors a layer's form needs; and the CLIP name, which neither loads nor
// builds.
TEST_F(Plain, Refusals) {
    struct Case {
        const char * arch;
        const char * what;
        std::function<void(TinyModel &)> spoil;
        const char * text;
    };
    const std::vector<Case> cases = {
        { "apertus", "no head", [](TinyModel & m) { m.with_output = false; }, "output.weight" },
        { "baichuan", "no head", [](TinyModel & m) { m.with_output = false; }, "output.weight" },
        { "bitnet", "no sub-norm", [](TinyModel & m) { m.drop = { "blk.1.attn_sub_norm.weight" }; },
          "blk.1.attn_sub_norm.weight" },
        { "chameleon", "no k norm", [](TinyModel & m) { m.drop = { "blk.0.attn_k_norm.weight" }; },
          "blk.0.attn_k_norm.weight" },
        { "deci", "no linear map", [](TinyModel & m) { m.drop = { "blk.1.attn_output.weight" }; },
          "blk.1.attn_output.weight" },
        { "cogvlm", "no vision projection", [](TinyModel & m) { m.drop = { "blk.0.vis_up.weight" }; },
          "blk.0.vis_up.weight" },
        { "apertus", "no xIELU beta", [](TinyModel & m) { m.drop = { "xielu.beta" }; }, "xielu.beta" },
        { "deci", "heads for 4 of 5 layers",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) {
                  b.set_arr_i32("deci.attention.head_count", { 4, 4, 0, 2 });
              };
          },
          "deci.attention.head_count" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        c.spoil(m);
        std::string errors;
        ModelPtr    model = load_logged(m, std::string(c.arch) + "-bad.gguf", &errors);
        EXPECT_EQ(model, nullptr) << c.arch << " " << c.what;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.arch << " " << c.what << ": " << errors;
    }

    TinyModel   clip = gguf_test_files::tiny_arch_row("rodiv");
    clip.arch        = "clip";
    std::string errors;
    ModelPtr    model = load_logged(clip, "clip.gguf", &errors);
    EXPECT_EQ(model, nullptr);
    EXPECT_NE(errors.find("CLIP cannot be used as main model, load it as a vision projector instead"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("not available in this build"), std::string::npos) << errors;
    rodiv_model_clip stub(rodiv_model_default_params());
    EXPECT_EQ(rodiv_test::thrown_text([&] { stub.build_arch_graph(llm_graph_params{}); }),
              "CLIP has no inference graph via rodiv_model dispatch; it runs in a separate vision runtime");
}

}  // namespace test_models_plain_decoders
