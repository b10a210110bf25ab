// What the xing4_0 class reads from a file and how its graphs use it: the
// stream mixes in their fused and plain forms (the plain graph is the
// reference: numpy's lm_forward_xing.py computes it), the clamp of the
// combination logits, the Sinkhorn steps counted on the graph's nodes, the
// dense lead, the tied head, the stored YaRN multiplier, the trunk's
// next-token rows, draft steps of the NextN block through an MTP context
// (chained, and with the model's table, head norm and head) and the
// refusals of the load and of the MTP graph.
#include "models/deepseek2.h"
#include "rodiv-context.h"
#include "rodiv-cparams.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace test_models_xing4_0 {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

const std::vector<std::vector<int>> k_calls  = { { 1, 5, 9, 13, 17, 21 }, { 3 }, { 7 } };
const std::vector<int>              k_prompt = { 1, 5, 9, 13 };
const std::vector<int>              k_draft  = { 5, 9, 13, 17 };

rodiv_context_params params(int32_t ctx_type = RODIV_CONTEXT_TYPE_GENERAL) {
    rodiv_context_params p = tiny_ctx_params(64);
    p.ctx_type             = ctx_type;
    return p;
}

void set_fused(rodiv_context * ctx, bool on) {
    ctx->cparams.fused_dsv4_hc_pre = ctx->cparams.fused_dsv4_hc_comb = ctx->cparams.fused_dsv4_hc_post = on;
}

// The row with every mix scale set to { 1, 1, s }: the combination logits
// of a token are s times its mixes (the kit's mixes are about +-10), its
// pre and post logits as they are.
TinyModel row_with_comb_scale(float s) {
    TinyModel       m = gguf_test_files::tiny_arch_row("xing4_0");
    const float     v[3] = { 1.0f, 1.0f, s };
    const uint8_t * b    = reinterpret_cast<const uint8_t *>(v);
    for (int il = 0; il < m.n_layer; ++il) {
        for (const char * k : { "hc_attn", "hc_ffn" }) {
            gguf_test_files::TensorSpec t{ "blk." + std::to_string(il) + "." + k + "_scale.weight", DADE_TYPE_F32,
                                           { 3 }, false };
            t.bytes.assign(b, b + sizeof(v));
            m.extra_tensors.push_back(t);
        }
    }
    m.omit = "hc_attn_scale.weight,hc_ffn_scale.weight,";
    return m;
}

struct Xing40 : rodiv_test::TinyModelRun {
    // the logits of k_calls with the fused switches on or off
    Rows run(rodiv_model * model, bool fused) {
        ctx_ptr ctx(rodiv_init_from_model(model, params()));
        EXPECT_NE(ctx, nullptr);
        if (!ctx) {
            return {};
        }
        set_fused(ctx.get(), fused);
        return run_calls(ctx.get(), k_calls);
    }
};

// The kit's row through the plain mixes equals numpy; the fused nodes give
// the same logits within 1e-5 and are recorded for each main layer (two
// pre, comb and post nodes each).
TEST_F(Xing40, FusedAndPlainMixesMatchNumpy) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("xing4_0"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    RodivReference ref;
    ref.model       = path;
    ref.calls       = k_calls;
    const Rows want = reference(ref);
    std::map<bool, Rows> got;
    for (bool fused : { true, false }) {
        const std::string what = fused ? "fused" : "plain";
        ctx_ptr           ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr);
        set_fused(ctx.get(), fused);
        got[fused] = run_calls(ctx.get(), k_calls);
        expect_rows_near(got[fused], want, 1e-4, what);
        auto nodes = rodiv_test::fused_node_counts(ctx.get());
        for (int kind : { 2, 3, 4 }) {
            EXPECT_EQ(nodes[kind].size(), fused ? 4u : 0u) << what << ", kind " << kind;
            for (const auto & [il, n] : nodes[kind]) {
                EXPECT_EQ(n, 2) << what << ", kind " << kind << " layer " << il;
            }
        }
    }
    expect_rows_near(got[true], got[false], 1e-5, "fused against plain");
}

// Combination logits of about +-5 keep the fused node within 1e-5 of the
// plain graph; at 60 times the mixes (hundreds) the plain graph clamps
// them to [-30, 30] before the soft-max as numpy does, the fused node does
// not, and the two part. Both stay numpy's in the plain form.
TEST_F(Xing40, CombinationClampBeyondThirty) {
    struct Case {
        const char * name;
        float        scale;
        bool         apart;
    };
    for (const Case & c : { Case{ "inside", 0.5f, false }, Case{ "beyond", 60.0f, true } }) {
        const std::string path  = write(row_with_comb_scale(c.scale), std::string(c.name) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        RodivReference ref;
        ref.model        = path;
        ref.calls        = k_calls;
        const Rows plain = run(model.get(), false);
        const Rows fused = run(model.get(), true);
        expect_rows_near(plain, reference(ref), 1e-4, std::string(c.name) + ", plain against numpy");
        ASSERT_EQ(plain.size(), fused.size());
        double diff = 0.0;
        for (size_t r = 0; r < plain.size(); ++r) {
            for (size_t i = 0; i < plain[r].size(); ++i) {
                diff = std::max(diff, std::fabs(double(plain[r][i]) - double(fused[r][i])));
            }
        }
        if (c.apart) {
            EXPECT_GT(diff, 1e-2) << c.name;
        } else {
            EXPECT_LT(diff, 1e-5) << c.name;
        }
    }
}

// Sinkhorn steps 0 and 1 build one soft-max and one division along the
// second dimension per mix, 3 build three such divisions and two along
// the first (8 mixes: two per main layer), counted on the plain graph's
// nodes; numpy agrees with each.
TEST_F(Xing40, SinkhornStepsOnTheGraph) {
    struct Case {
        uint32_t steps;
        int      soft_max, first_kind, second_kind;  // per mix
    };
    for (const Case & c : { Case{ 0, 1, 1, 0 }, Case{ 1, 1, 1, 0 }, Case{ 3, 1, 3, 2 } }) {
        TinyModel      m     = gguf_test_files::tiny_arch_row("xing4_0");
        const uint32_t steps = c.steps;
        m.extra_kv           = [steps](gguf_test_files::GgufBuilder & b) {
            b.set_u32("xing4_0.hyper_connection.sinkhorn_iterations", steps);
        };
        const std::string what  = "steps " + std::to_string(c.steps);
        const std::string path  = write(m, "ts.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        struct Counts {
            int soft_max = 0, first = 0, second = 0;
        } n;
        rodiv_context_params p = params();
        p.cb_eval              = [](dade_tensor * t, bool ask, void * ud) {
            if (!ask) {
                return false;
            }
            auto * k = static_cast<Counts *>(ud);
            // the 4 x 4 matrices of the tokens
            if (t->ne[0] != 4 || t->ne[1] != 4) {
                return false;
            }
            if (t->op == DADE_OP_SOFT_MAX) {
                ++k->soft_max;
            } else if (t->op == DADE_OP_DIV) {
                // sums over the second dimension are {4, 1, T}, over the first {1, 4, T}
                ++(t->src[1]->ne[0] == 4 ? k->first : k->second);
            }
            return false;
        };
        p.cb_eval_user_data = &n;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << what;
        set_fused(ctx.get(), false);
        const Rows got = run_calls(ctx.get(), { k_calls[0] });
        EXPECT_EQ(n.soft_max, 8 * c.soft_max) << what;
        EXPECT_EQ(n.first, 8 * c.first_kind) << what;
        EXPECT_EQ(n.second, 8 * c.second_kind) << what;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_calls[0] };
        expect_rows_near(got, reference(ref), 1e-4, what);
    }
}

// Layers 0-2 are dense and 3 holds the experts; the NextN block's
// tensors are left unloaded unless asked for; a file without "output"
// ties the head to "token_embd" and still gives numpy's logits; the model
// has no size label.
TEST_F(Xing40, TensorsAndTiedHead) {
    {
        model_ptr model = load(write(gguf_test_files::tiny_arch_row("xing4_0")));
        ASSERT_NE(model, nullptr);
        for (int il = 0; il < 4; ++il) {
            const rodiv_layer & l = model->layers[size_t(il)];
            EXPECT_EQ(l.ffn_gate != nullptr, il < 3) << il;
            EXPECT_EQ(l.ffn_gate_inp != nullptr, il == 3) << il;
            EXPECT_EQ(l.ffn_down_exps != nullptr, il == 3) << il;
        }
        EXPECT_EQ(model->layers[4].nextn_eh_proj, nullptr);
        EXPECT_EQ(model->type_name(), "?B");
        EXPECT_EQ(model->graph_nodes_per_tensor(), 32u);
    }
    TinyModel m = gguf_test_files::tiny_arch_row("xing4_0");
    m.omit      = "output.weight,";
    const std::string path  = write(m, "tied.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->output, nullptr);
    EXPECT_STREQ(model->output->name, "token_embd.weight");
    RodivReference ref;
    ref.model = path;
    ref.calls = k_calls;
    expect_rows_near(run(model.get(), true), reference(ref), 1e-4, "tied head");
}

// A YaRN log multiplier of 0.1 in the file is stored as 1.0, which gives
// the attention scale ((1 + 0.1 L) m)^2 / sqrt(48) with L = ln(1 / freq
// scale) and m = attn_factor (1 + 0.1 L).
TEST_F(Xing40, YarnLogMultiplier) {
    TinyModel m = gguf_test_files::tiny_arch_row("xing4_0");
    m.extra_kv  = [](gguf_test_files::GgufBuilder & b) {
        b.set_f32("xing4_0.rope.scaling.yarn_log_multiplier", 0.1f);
    };
    model_ptr model = load(write(m, "yarn.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_FLOAT_EQ(model->hparams.rope_yarn_log_mul, 1.0f);
    const float  fs = 0.25f, af = 1.2f;
    const double L  = std::log(1.0 / fs);
    const double mm = af * (1.0 + 0.1 * L);
    const double s  = (1.0 + 0.1 * L) * mm;
    EXPECT_NEAR(rodiv_deepseek2_kq_scale(fs, af, model->hparams.rope_yarn_log_mul, 48), s * s / std::sqrt(48.0),
                1e-5);
}

// Load refusals: two streams, no latent widths, no query rank.
TEST_F(Xing40, LoadRefusals) {
    expect_refusals({
        { "xing4_0", "two streams", [](TinyModel & m) { m.n_hc = 2; }, "xing4_0 requires 4 residual streams" },
        { "xing4_0", "no latent widths",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) {
                  b.set_u32("xing4_0.attention.value_length_mla", 0);
              };
          },
          "xing4_0 requires MLA" },
    });
}

// Unmasked next-token rows hold every token's normed stream mean, masked
// only the outputs'; the logits stay those of the output rows.
TEST_F(Xing40, TrunkNextNRows) {
    rodiv_test::expect_kit_trunk_nextn_rows(*this, "xing4_0", true, k_prompt, params());
}

// The decisive check: the NextN block drafts numpy's NextN step for tokens
// fed with the trunk's rows, then three further steps, each fed the MTP
// graph's own next-token row of the step before, continue over the block's
// cache; a block without its own table, head norm and head drafts through
// the model's.
TEST_F(Xing40, DraftStepsEqualNumpyNextNStep) {
    rodiv_test::expect_kit_draft_steps(*this, "xing4_0", k_prompt, k_draft, { 21, 25, 3 }, params(),
                                       params(RODIV_CONTEXT_TYPE_MTP));
}

// A file with two NextN blocks loads, but the MTP context, whose graph is
// built when it is created, is refused with the single-block text naming
// this class's file.
TEST_F(Xing40, TwoNextNBlocksFailTheMtpGraph) {
    TinyModel m = gguf_test_files::tiny_arch_row("xing4_0");
    m.n_nextn   = 2;
    model_ptr model = load_nextn(write(m, "two.gguf"));
    ASSERT_NE(model, nullptr);
    rodiv_test::RodivLogCapture log;
    ctx_ptr                     mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
    EXPECT_EQ(mtp, nullptr);
    const std::string err = log.text(DADE_LOG_LEVEL_ERROR);
    EXPECT_NE(err.find("xing4_0 MTP currently only supports a single MTP block"), std::string::npos) << err;
    EXPECT_NE(err.find("dezer.are/src/models/xing4-0"), std::string::npos) << err;
}

}  // namespace

}  // namespace test_models_xing4_0
