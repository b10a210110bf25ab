// What the Cohere classes read from a file and how their graphs vary with
// it: the logit scale, the per-head norms of the largest Command-R models,
// Cohere 2's window and rotation pattern, Cohere 2 MoE's norm kind and
// rotation rule, gating default, size labels and the load refusals.
#include "models/cohere.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace test_models_cohere {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

rodiv_context_params params() {
    rodiv_context_params p = rodiv_context_default_params();
    p.n_ctx                = 256;
    p.n_batch = p.n_ubatch = 64;
    p.n_seq_max            = 1;
    p.type_k = p.type_v = DADE_TYPE_F32;
    p.flash_attn_type   = RODIV_FLASH_ATTN_TYPE_DISABLED;
    p.n_threads = p.n_threads_batch = 2;
    return p;
}

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };

Rows decode_all(rodiv_context * ctx, const std::vector<int> & toks) {
    rodiv_batch b = rodiv_batch_init(int32_t(toks.size()), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        b.token[i]     = toks[i];
        b.pos[i]       = rodiv_pos(i);
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
    }
    b.n_tokens = int32_t(toks.size());
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    rodiv_batch_free(b);
    Rows         out;
    const size_t V = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    for (size_t i = 0; i < toks.size(); ++i) {
        const float * row = rodiv_get_logits_ith(ctx, int32_t(i));
        EXPECT_NE(row, nullptr);
        if (row) {
            out.emplace_back(row, row + V);
        }
    }
    return out;
}

struct Cohere : rodiv_test::TinyModelRun {
    model_ptr load_logged(const TinyModel & m, const std::string & name, std::string * errors) {
        const std::string path = write(m, name);
        rodiv_test::RodivLogCapture log;
        model_ptr model = load(path);
        *errors = log.text(DADE_LOG_LEVEL_ERROR);
        return model;
    }

    // the graph of a variant against numpy, with the model for more checks
    model_ptr expect_numpy(const TinyModel & m, const std::string & name) {
        const std::string path  = write(m, name + ".gguf");
        model_ptr         model = load(path);
        EXPECT_NE(model, nullptr) << name;
        if (!model) {
            return model;
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        EXPECT_NE(ctx, nullptr) << name;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(decode_all(ctx.get(), k_toks), reference(ref), 1e-4, name);
        return model;
    }

    static void narrow(TinyModel & m, int n_layer) {
        m.n_layer   = n_layer;
        m.n_embd    = 16;
        m.n_head    = 2;
        m.n_head_kv = 2;
        m.n_ff      = 16;
        m.n_ff_exp  = 16;
    }
};

void set_f32(TinyModel & m, const std::string & key, float v) {
    m.extra_kv = [key, v](GgufBuilder & b) { b.set_f32(key, v); };
}

void drop_key(TinyModel & m, const std::string & key) {
    m.extra_kv = [key](GgufBuilder & b) { gguf_remove_key(b.kv(), key.c_str()); };
}

// A logit scale of 0 leaves the logits raw (the kit's rows use 0.5); the
// head is the token table however the file is written.
TEST_F(Cohere, LogitScaleAndTheTiedHead) {
    for (const char * arch : { "command-r", "cohere2" }) {
        TinyModel m = gguf_test_files::tiny_arch_row(arch);
        set_f32(m, std::string(arch) + ".logit_scale", 0.0f);
        m.with_output   = true;  // an output tensor in the file is left unread
        model_ptr model = expect_numpy(m, std::string(arch) + " scale 0");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.f_logit_scale, 0.0f);
        EXPECT_STREQ(dade_get_name(model->output), "token_embd.weight");
    }
    // Command-R without the key: no scaling; Cohere 2 requires it
    TinyModel r = gguf_test_files::tiny_arch_row("command-r");
    drop_key(r, "command-r.logit_scale");
    expect_numpy(r, "command-r without a scale");
    TinyModel c = gguf_test_files::tiny_arch_row("cohere2");
    drop_key(c, "cohere2.logit_scale");
    std::string err;
    EXPECT_EQ(load_logged(c, "c2.gguf", &err), nullptr);
    EXPECT_NE(err.find("cohere2.logit_scale"), std::string::npos) << err;
}

// Command-R normalises Q and K per head from 64 layers on (their tensors
// then required), not below.
TEST_F(Cohere, PerHeadNormsFrom64Layers) {
    TinyModel m64 = gguf_test_files::tiny_arch_row("command-r");
    narrow(m64, 64);
    model_ptr big = expect_numpy(m64, "64 layers");
    ASSERT_NE(big, nullptr);
    EXPECT_NE(big->layers[63].attn_q_norm, nullptr);
    EXPECT_NE(big->layers[0].attn_k_norm, nullptr);
    TinyModel m63 = gguf_test_files::tiny_arch_row("command-r");
    narrow(m63, 63);
    std::string err;
    model_ptr   small = load_logged(m63, "63.gguf", &err);
    ASSERT_NE(small, nullptr) << err;
    EXPECT_EQ(small->layers[0].attn_q_norm, nullptr);
    // a 64-layer file without them fails its load
    m64.omit = "attn_k_norm,";
    EXPECT_EQ(load_logged(m64, "64-without.gguf", &err), nullptr);
    EXPECT_NE(err.find("blk.0.attn_k_norm.weight"), std::string::npos) << err;
}

// Cohere 2 with period 4: layers 3 and 7 attend in full without rotation,
// the others through the window with it. Cohere 2 MoE with dense lead 2 and
// period 4: layers 0 and 4 attend in full, and of them only layer 4 (an
// expert layer) is unrotated; the NextN layer rotates and never slides.
TEST_F(Cohere, WindowAndRotationPatterns) {
    struct Case {
        const char *      arch;
        int               n_layer;
        std::vector<bool> swa, rope;
    };
    const Case cases[] = {
        { "cohere2", 8, { 1, 1, 1, 0, 1, 1, 1, 0 }, { 1, 1, 1, 0, 1, 1, 1, 0 } },
        { "cohere2moe", 8, { 0, 1, 1, 1, 0, 1, 1, 1, 0 }, { 1, 1, 1, 1, 0, 1, 1, 1, 1 } },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        narrow(m, c.n_layer);
        std::string err;
        model_ptr   model = load_logged(m, "p.gguf", &err);
        ASSERT_NE(model, nullptr) << err;
        const rodiv_hparams & hp = model->hparams;
        ASSERT_EQ(hp.n_layer_all, c.swa.size());
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            EXPECT_EQ(hp.is_swa(il), c.swa[il]) << c.arch << " layer " << il;
            EXPECT_EQ(hp.has_rope(il), c.rope[il]) << c.arch << " layer " << il;
        }
        EXPECT_EQ(hp.swa_type, RODIV_SWA_TYPE_STANDARD);
        EXPECT_EQ(hp.n_swa, 3u);
    }
    // the 8-layer files against numpy (the window base is never used)
    TinyModel c2 = gguf_test_files::tiny_arch_row("cohere2");
    c2.n_layer   = 8;
    expect_numpy(c2, "cohere2, 8 layers");
    TinyModel moe = gguf_test_files::tiny_arch_row("cohere2moe");
    moe.n_layer   = 8;
    expect_numpy(moe, "cohere2moe, 8 layers");
}

// The norm kind of every norm follows the epsilon key the file gives: RMS
// norms when it has the RMS key, layer norms otherwise; neither key fails.
TEST_F(Cohere, MoeNormKindByItsEpsilonKey) {
    TinyModel rms = gguf_test_files::tiny_arch_row("cohere2moe");
    rms.extra_kv  = [](GgufBuilder & b) {
        gguf_remove_key(b.kv(), "cohere2moe.attention.layer_norm_epsilon");
        b.set_f32("cohere2moe.attention.layer_norm_rms_epsilon", 1e-5f);
    };
    model_ptr m = expect_numpy(rms, "rms norms");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->hparams.f_norm_rms_eps, 0.0f);

    TinyModel none = gguf_test_files::tiny_arch_row("cohere2moe");
    drop_key(none, "cohere2moe.attention.layer_norm_epsilon");
    std::string err;
    EXPECT_EQ(load_logged(none, "none.gguf", &err), nullptr);
    EXPECT_NE(err.find("missing Cohere2 MoE norm epsilon"), std::string::npos) << err;
}

// Gating defaults to sigmoid; no experts fail the load; size labels.
TEST_F(Cohere, MoeGatingExpertsAndSizeLabels) {
    TinyModel g = gguf_test_files::tiny_arch_row("cohere2moe");
    std::string err;
    model_ptr   model = load_logged(g, "g.gguf", &err);
    ASSERT_NE(model, nullptr) << err;
    EXPECT_EQ(model->hparams.expert_gating_func, 2u);

    TinyModel none = gguf_test_files::tiny_arch_row("cohere2moe");
    none.extra_kv  = [](GgufBuilder & b) {
        b.set_u32("cohere2moe.expert_count", 0);
        b.set_u32("cohere2moe.expert_used_count", 0);
    };
    EXPECT_EQ(load_logged(none, "x.gguf", &err), nullptr);
    EXPECT_NE(err.find("n_expert must be > 0 for Cohere2Moe"), std::string::npos) << err;

    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "command-r", 40, "35B" }, Case{ "command-r", 2, "?B" }, Case{ "cohere2", 32, "8B" },
                            Case{ "cohere2", 4, "?B" }, Case{ "cohere2moe", 49, "30B.A3B" },
                            Case{ "cohere2moe", 6, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        narrow(m, c.n_layer);
        model_ptr sized = load_logged(m, "s.gguf", &err);
        ASSERT_NE(sized, nullptr) << c.arch << ": " << err;
        EXPECT_EQ(sized->type_name(), c.label) << c.arch << " " << c.n_layer;
    }
}

// Head sizes a file gets wrong fail its load, naming the class's file.
TEST_F(Cohere, HeadSizeRefusals) {
    struct Case {
        const char * arch;
        const char * key;
        const char * text;
    };
    for (const Case & c : { Case{ "command-r", "command-r.attention.value_length", "hparams.n_embd_head_v == hparams.n_embd_head_k" },
                            Case{ "cohere2", "cohere2.attention.value_length", "hparams.n_embd_head_v == hparams.n_embd_head_k" },
                            Case{ "cohere2moe", "cohere2moe.rope.dimension_count", "hp.n_embd_head_k == hp.n_rot" } }) {
        TinyModel         m   = gguf_test_files::tiny_arch_row(c.arch);
        const std::string key = c.key;
        m.extra_kv            = [key](GgufBuilder & b) { b.set_u32(key, 8); };
        std::string err;
        EXPECT_EQ(load_logged(m, "h.gguf", &err), nullptr) << c.arch;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.arch << ": " << err;
        EXPECT_NE(err.find("dezer.are/src/models/" + std::string(c.arch) + ".cpp"), std::string::npos) << err;
    }
}

}  // namespace

}  // namespace test_models_cohere
