// Nemotron, Nemotron-H and Nemotron-H MoE files and runs against
// tests/reference/lm_forward_ssm.py: the layer kinds by KV heads and
// feed-forward widths, the size labels, the RMS epsilon falling back to the
// LayerNorm's, the expert-count and draft-layer refusals, the draft layer's
// tensors only on a whole load, a stage of feed-forward layers only without
// a memory input, splits at every boundary and over three stages equal to
// the whole model, and the draft head's steps against numpy's.
#include "models/nemotron.h"
#include "gguf.h"
#include "rodiv-context.h"
#include "rodiv-graph-mem.h"
#include "rodiv-graph.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_nemotron {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

namespace {

const std::vector<int>              k_prompt = { 1, 5, 9, 13, 17, 21, 25 };
const std::vector<std::vector<int>> k_calls  = { k_prompt, { 3 }, { 7 }, { 11 } };

struct Nemotron : rodiv_test::TinyModelRun {};

bool has_hybrid_input(const llm_graph_result * res) {
    for (const auto & in : res->inputs) {
        if (dynamic_cast<const llm_graph_input_mem_hybrid *>(in.get())) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST_F(Nemotron, LayerKindsAndLabels) {
    EXPECT_EQ(rodiv_nemotron_h_layer_kind(0, 0), RODIV_NEMOTRON_H_MAMBA);
    EXPECT_EQ(rodiv_nemotron_h_layer_kind(8, 0), RODIV_NEMOTRON_H_ATTENTION);
    EXPECT_EQ(rodiv_nemotron_h_layer_kind(0, 21504), RODIV_NEMOTRON_H_FFN);
    EXPECT_EQ(rodiv_nemotron_h_layer_kind(8, 21504), RODIV_NEMOTRON_H_FFN);

    rodiv_hparams hp;
    hp.n_layer_all = 88;
    hp.n_expert_used_arr.fill(22);
    EXPECT_STREQ(llm_type_name(rodiv_nemotron_h_type(hp)), "120B.A12B");
    hp.n_expert_used_arr[5] = 0;
    EXPECT_STREQ(llm_type_name(rodiv_nemotron_h_type(hp)), "75B.A9B");
    hp.n_layer_all = 52;
    EXPECT_STREQ(llm_type_name(rodiv_nemotron_h_type(hp)), "31B.A3.5B");
    hp.n_layer_all = 56;
    EXPECT_STREQ(llm_type_name(rodiv_nemotron_h_type(hp)), "9B");
    hp.n_layer_all = 6;
    EXPECT_STREQ(llm_type_name(rodiv_nemotron_h_type(hp)), "?B");

    // the kit's file: Mamba, feed-forward, attention, feed-forward, Mamba,
    // feed-forward; only the Mamba layers are recurrent
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("nemotron_h")));
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < 6; ++il) {
        const char kind = "mfafmf"[il];
        EXPECT_EQ(model->hparams.is_recr(il), kind == 'm') << il;
        EXPECT_EQ(model->layers[il].ssm_in != nullptr, kind == 'm') << il;
        EXPECT_EQ(model->layers[il].wq != nullptr, kind == 'a') << il;
        EXPECT_EQ(model->layers[il].ffn_up != nullptr, kind == 'f') << il;
    }
    TinyModel dense = gguf_test_files::tiny_arch_row("nemotron");
    dense.n_layer   = 32;
    model_ptr four  = load(write(dense, "n32.gguf"));
    ASSERT_NE(four, nullptr);
    EXPECT_STREQ(llm_type_name(four->type), "4B");
}

// Without "attention.layer_norm_rms_epsilon" the RMS norms take the
// LayerNorm's epsilon, and the logits stay numpy's (which reads it alike).
TEST_F(Nemotron, RmsEpsilonFallsBackToTheLayerNorms) {
    TinyModel m = gguf_test_files::tiny_arch_row("nemotron_h");
    m.extra_kv  = [](GgufBuilder & b) {
        gguf_remove_key(b.kv(), "nemotron_h.attention.layer_norm_rms_epsilon");
        b.set_f32("nemotron_h.attention.layer_norm_epsilon", 0.05f);
    };
    const std::string path  = write(m, "no-rms.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_FLOAT_EQ(model->hparams.f_norm_rms_eps, 0.05f);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512)));
    RodivReference ref;
    ref.model = path;
    ref.calls = k_calls;
    expect_rows_near(rodiv_test::run_calls(ctx.get(), k_calls), reference(ref), 1e-4, "LayerNorm epsilon");
}

TEST_F(Nemotron, LoadRefusals) {
    expect_refusals({
        // a router of 4 experts in a model of 2
        { "nemotron_h_moe", "router wider than the model",
          [](TinyModel & m) { m.extra_kv = [](GgufBuilder & b) { b.set_u32("nemotron_h_moe.expert_count", 2); }; },
          "Invalid per-layer Nemotron expert count" },
        // a router of 4 experts where 5 are used of 8
        { "nemotron_h_moe", "router narrower than the used experts",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_u32("nemotron_h_moe.expert_count", 8);
                  b.set_u32("nemotron_h_moe.expert_used_count", 5);
              };
          },
          "Invalid per-layer Nemotron expert count" },
        { "nemotron_h", "no groups",
          [](TinyModel & m) { m.extra_kv = [](GgufBuilder & b) { b.set_u32("nemotron_h.ssm.group_count", 0); }; },
          "nemotron_h: ssm.group_count must be greater than 0" },
    });
}

// The draft layer's tensors exist only on a load of the whole model, even
// when the draft layers are asked for.
TEST_F(Nemotron, DraftLayerOnlyOnAWholeLoad) {
    const std::string path = write(gguf_test_files::tiny_arch_row("nemotron_h_moe"));
    model_ptr         whole = load_nextn(path);
    ASSERT_NE(whole, nullptr);
    EXPECT_NE(whole->layers[6].nextn_eh_proj, nullptr);
    EXPECT_NE(whole->layers[6].ffn_gate_inp, nullptr);
    rodiv_model_params p = rodiv_test::cpu_model_params();
    p.layer_start        = 2;
    p.layer_end          = 4;
    p.is_first_stage     = false;
    p.is_last_stage      = false;
    p.load_nextn         = true;
    model_ptr middle(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->layers[6].nextn_eh_proj, nullptr);
    EXPECT_EQ(middle->layers[6].ffn_gate_inp, nullptr);
    EXPECT_EQ(middle->layers[1].ffn_gate_inp, nullptr);
    EXPECT_NE(middle->layers[3].ffn_gate_inp, nullptr);
}

// Two stages split at every boundary, and three stages over [0, 2), [2, 4)
// and [4, 6), give the whole model's logits; the middle and first stages
// hand on a row for every token. A stage of the feed-forward layer 1 alone
// builds no memory input.
TEST_F(Nemotron, SplitsEqualTheWholeModel) {
    for (const char * arch : { "nemotron_h", "nemotron_h_moe" }) {
        const std::string path = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
        RodivReference    ref;
        ref.model       = path;
        ref.calls       = k_calls;
        const Rows want = reference(ref);
        std::vector<std::vector<int>> cuts;
        for (int k = 1; k < 6; ++k) {
            cuts.push_back({ 0, k, 6 });
        }
        cuts.push_back({ 0, 2, 4, 6 });
        for (const auto & cut : cuts) {
            std::string what = arch;
            std::vector<model_ptr> models;
            std::vector<ctx_ptr>   ctxs;
            for (size_t s = 0; s + 1 < cut.size(); ++s) {
                const bool first = s == 0, last = s + 2 == cut.size();
                what += " [" + std::to_string(cut[s]) + ", " + std::to_string(cut[s + 1]) + ")";
                models.push_back(load(path, cut[s], last ? 0 : cut[s + 1], first, last));
                ASSERT_NE(models.back(), nullptr) << what;
                ctxs.emplace_back(rodiv_init_from_model(models.back().get(),
                                                        rodiv_test::stage_ctx_params(cut[s], last ? 0 : cut[s + 1], last)));
                ASSERT_NE(ctxs.back(), nullptr) << what;
            }
            Rows      got;
            rodiv_pos pos = 0;
            for (const auto & call : k_calls) {
                Rows rows;
                for (size_t s = 0; s < ctxs.size(); ++s) {
                    rows = rodiv_test::decode_stage(ctxs[s].get(), s == 0 ? call : std::vector<int>{}, s == 0 ? Rows{} : rows,
                                                    pos);
                    ASSERT_EQ(rows.size(), call.size()) << what << ": stage " << s << " rows";
                }
                got.insert(got.end(), rows.begin(), rows.end());
                pos += rodiv_pos(call.size());
            }
            expect_rows_near(got, want, 1e-4, what);
        }

        model_ptr ffn = load(path, 1, 2, false, false);
        ASSERT_NE(ffn, nullptr) << arch;
        ctx_ptr ctx(rodiv_init_from_model(ffn.get(), rodiv_test::stage_ctx_params(1, 2, false)));
        ASSERT_NE(ctx, nullptr) << arch;
        ASSERT_NE(ctx->get_gf_res_reserve(), nullptr) << arch;
        EXPECT_FALSE(has_hybrid_input(ctx->get_gf_res_reserve())) << arch << " feed-forward stage";
        model_ptr mamba = load(path, 0, 1, true, false);
        ctx_ptr   mctx(rodiv_init_from_model(mamba.get(), rodiv_test::stage_ctx_params(0, 1, false)));
        ASSERT_NE(mctx, nullptr) << arch;
        EXPECT_TRUE(has_hybrid_input(mctx->get_gf_res_reserve())) << arch << " Mamba stage";
    }
}

// The draft head of the expert form: fed with the trunk's next-token rows
// of the prompt, its steps give numpy's draft logits.
TEST_F(Nemotron, DraftStepsEqualNumpy) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("nemotron_h_moe"));
    model_ptr         model = load_nextn(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr trunk(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(64)));
    ASSERT_NE(trunk, nullptr);
    rodiv_set_embeddings_nextn(trunk.get(), true, false);
    const std::vector<int> prompt = { 1, 5, 9, 13 };
    ASSERT_EQ(rodiv_test::decode_prompt(trunk.get(), prompt), 0);
    Rows h;
    for (int i = 0; i < 4; ++i) {
        const float * r = rodiv_get_embeddings_nextn_ith(trunk.get(), i);
        ASSERT_NE(r, nullptr);
        h.emplace_back(r, r + model->hparams.n_embd);
    }
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    p.ctx_type             = RODIV_CONTEXT_TYPE_MTP;
    ctx_ptr mtp(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(mtp, nullptr);
    const std::vector<int> draft = { 5, 9, 13, 17 };
    ASSERT_EQ(rodiv_test::decode_draft(mtp.get(), draft, h, 0), 0);
    const Rows got = rodiv_test::output_rows(mtp.get(), draft.size());
    RodivReference ref;
    ref.model      = path;
    ref.mtp_tokens = draft;
    ref.mtp_h      = h;
    expect_rows_near(got, reference(ref), 1e-4, "draft steps");
}

}  // namespace test_models_nemotron
