// What the Bailing classes read from a file and how their graphs vary with
// it: the shared-expert widths (expert width times the shared count, or
// Bailing MoE 2's own key), the leading dense layer of bailingmoe2 only, the
// NextN block that bailingmoe2 logs as unused, size labels and the load
// refusals; the gating variants against the numpy pass (lm_forward.py).
#include "models/bailing.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace test_models_bailing {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17 }, { 3 }, { 7 }, { 30 } };

rodiv_context_params params() {
    rodiv_context_params p = rodiv_context_default_params();
    p.n_ctx                = 128;
    p.n_batch = p.n_ubatch = 64;
    p.n_seq_max            = 1;
    p.type_k = p.type_v = DADE_TYPE_F32;
    p.flash_attn_type   = RODIV_FLASH_ATTN_TYPE_DISABLED;
    p.n_threads = p.n_threads_batch = 2;
    return p;
}

Rows run_calls(rodiv_context * ctx, const std::vector<std::vector<int>> & calls) {
    Rows         out;
    const size_t V   = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    rodiv_pos    pos = 0;
    for (const auto & call : calls) {
        rodiv_batch b = rodiv_batch_init(int32_t(call.size()), 0, 1);
        for (size_t i = 0; i < call.size(); ++i) {
            b.token[i]     = call[i];
            b.pos[i]       = pos++;
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = 0;
            b.logits[i]    = 1;
        }
        b.n_tokens = int32_t(call.size());
        EXPECT_EQ(rodiv_decode(ctx, b), 0);
        for (size_t i = 0; i < call.size(); ++i) {
            const float * row = rodiv_get_logits_ith(ctx, int32_t(i));
            EXPECT_NE(row, nullptr);
            if (row) {
                out.emplace_back(row, row + V);
            }
        }
        rodiv_batch_free(b);
    }
    return out;
}

struct Bailing : rodiv_test::TinyModelRun {
    model_ptr load_logged(const TinyModel & m, const std::string & name, std::string * errors,
                          std::string * warnings = nullptr) {
        const std::string path = write(m, name);
        rodiv_test::RodivLogCapture log;
        model_ptr model = load(path);
        *errors = log.text(DADE_LOG_LEVEL_ERROR);
        if (warnings) {
            *warnings = log.text(DADE_LOG_LEVEL_WARN);
        }
        return model;
    }
};

// The shared experts' width as the tensors are created (a narrow model):
// Bailing MoE multiplies the expert width by the shared count;
// Bailing MoE 2's own key wins, else the same product.
TEST_F(Bailing, SharedExpertWidths) {
    struct Case {
        const char * arch;
        int          n_ff_exp, n_shared, n_ff_shexp;
        int64_t      width;
    };
    const Case cases[] = {
        { "bailingmoe", 1408, 2, 0, 2816 },
        { "bailingmoe2", 1408, 1, 2048, 2048 },
        { "bailingmoe2", 1408, 2, 0, 2816 },
    };
    for (const Case & c : cases) {
        TinyModel m       = gguf_test_files::tiny_arch_row(c.arch);
        m.n_ff_exp        = c.n_ff_exp;
        m.n_expert_shared = c.n_shared;
        m.n_ff_shexp      = c.n_ff_shexp;
        m.n_embd          = 16;
        m.n_head          = 2;
        m.n_head_kv       = 1;
        std::string err;
        model_ptr   model = load_logged(m, "w.gguf", &err);
        ASSERT_NE(model, nullptr) << c.arch << ": " << err;
        const rodiv_layer & l = model->layers[1];
        ASSERT_NE(l.ffn_gate_shexp, nullptr) << c.arch;
        EXPECT_EQ(l.ffn_gate_shexp->ne[1], c.width) << c.arch << " " << c.n_shared;
        EXPECT_EQ(l.ffn_down_shexp->ne[0], c.width) << c.arch << " " << c.n_shared;
        EXPECT_EQ(l.ffn_gate_exps->ne[1], c.n_ff_exp) << c.arch;
    }
}

// The lead key makes layer 0 of bailingmoe2 dense; bailingmoe reads it and
// keeps experts on every layer. bailingmoe2's NextN block is logged as
// unused, tensor by tensor, and never loaded; both give numpy's logits.
TEST_F(Bailing, DenseLeadAndTheUnusedNextNBlock) {
    for (const char * arch : { "bailingmoe", "bailingmoe2" }) {
        const TinyModel   m = gguf_test_files::tiny_arch_row(arch);
        std::string       err, warn;
        model_ptr         model = load_logged(m, std::string(arch) + ".gguf", &err, &warn);
        ASSERT_NE(model, nullptr) << arch << ": " << err;
        const bool b2 = std::string(arch) == "bailingmoe2";
        EXPECT_EQ(model->hparams.n_layer_dense_lead, 1u) << arch;
        EXPECT_EQ(model->layers[0].ffn_gate_inp == nullptr, b2) << arch;
        EXPECT_EQ(model->layers[0].ffn_gate != nullptr, b2) << arch;
        for (int il = 1; il < m.n_layer; ++il) {
            EXPECT_NE(model->layers[size_t(il)].ffn_gate_inp, nullptr) << arch << " layer " << il;
        }
        if (b2) {
            const int nx = m.n_layer;
            EXPECT_EQ(model->hparams.n_layer(), uint32_t(nx));
            for (const char * t : { "attn_qkv.weight", "ffn_gate_exps.weight", "nextn.eh_proj.weight",
                                    "nextn.enorm.weight", "layer_output_norm.weight" }) {
                const std::string name = "blk." + std::to_string(nx) + "." + t;
                EXPECT_NE(warn.find("model has unused tensor " + name + " (size = "), std::string::npos) << name;
            }
            EXPECT_EQ(model->layers[size_t(nx)].nextn_eh_proj, nullptr);
            EXPECT_EQ(model->layers[size_t(nx)].wqkv, nullptr);
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << arch;
        RodivReference ref;
        ref.model = write(m, std::string(arch) + ".gguf");
        ref.calls = k_calls;
        expect_rows_near(run_calls(ctx.get(), k_calls), reference(ref), 1e-4, arch);
    }
}

// The gating and weight rules of the expert layers against numpy: soft-max
// routing, sigmoid with and without the selection bias, unnormed weights.
TEST_F(Bailing, GatingVariantsMatchTheNumpyPass) {
    struct Variant {
        const char *                     name;
        std::function<void(TinyModel &)> set;
    };
    const Variant variants[] = {
        { "softmax gating", [](TinyModel & m) { m.gating_func = 1; } },
        { "sigmoid gating, no bias", [](TinyModel & m) {
              m.omit         = "exp_probs_b,";
              m.n_dense_lead = 0;
          } },
        { "unnormed, unscaled weights", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_bool("bailingmoe2.expert_weights_norm", false);
                  b.set_f32("bailingmoe2.expert_weights_scale", 1.0f);
              };
          } },
    };
    int k = 0;
    for (const Variant & v : variants) {
        TinyModel m = gguf_test_files::tiny_arch_row("bailingmoe2");
        v.set(m);
        const std::string path  = write(m, "v" + std::to_string(k++) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << v.name;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << v.name;
        RodivReference ref;
        ref.model = path;
        ref.calls = k_calls;
        expect_rows_near(run_calls(ctx.get(), k_calls), reference(ref), 1e-4, v.name);
    }
}

TEST_F(Bailing, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    const Case cases[] = {
        { "bailingmoe", 28, "16B" },       { "bailingmoe", 88, "290B" },  { "bailingmoe", 5, "?B" },
        { "bailingmoe2", 20, "16B.A1B" }, { "bailingmoe2", 32, "100B.A6B" }, { "bailingmoe2", 4, "?B" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        m.n_embd    = 32;
        m.n_head    = 2;
        m.n_head_kv = 1;
        m.n_ff      = 32;
        m.n_ff_exp  = 8;
        std::string err;
        model_ptr   model = load_logged(m, "s.gguf", &err);
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer << ": " << err;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.label + " "), std::string::npos)
            << c.arch << " " << c.n_layer << ": " << desc;
    }
}

// Files without experts fail their load with the class's texts (a file
// with experts but none used is refused before, by the common keys).
TEST_F(Bailing, LoadRefusals) {
    struct Case {
        const char * arch;
        const char * name;
        int          n_expert, n_used;
        const char * text;
    };
    const Case cases[] = {
        { "bailingmoe", "no experts", 0, 0, "n_expert must be > 0" },
        { "bailingmoe2", "no experts", 0, 0, "n_expert > 0 && \"n_expert must be > 0 for bailingmoe2\"" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        const std::string a = c.arch;
        const int ne = c.n_expert, nu = c.n_used;
        m.extra_kv = [a, ne, nu](GgufBuilder & b) {
            b.set_u32(a + ".expert_count", uint32_t(ne));
            b.set_u32(a + ".expert_used_count", uint32_t(nu));
        };
        std::string err;
        model_ptr   model = load_logged(m, "r.gguf", &err);
        EXPECT_EQ(model, nullptr) << c.arch << " " << c.name;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.arch << " " << c.name << ": " << err;
        if (a == "bailingmoe2") {
            EXPECT_NE(err.find("dezer.are/src/models/bailingmoe2"), std::string::npos) << err;
        }
    }
}

}  // namespace

}  // namespace test_models_bailing
