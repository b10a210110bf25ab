// What the Step-3.5 class reads from a file and how its graphs use it: the
// rotary width of full layers (half the file's) beside the window layers'
// own, the sigmoid gating when the file names none, layers without head
// gate or router, the size label, the trunk's next-token rows, draft steps
// of the NextN layer through an MTP context (chained, and with the model's
// table, head norm and head), and the offset it refuses. Rows are checked
// against the numpy pass of tests/reference/lm_forward_step35.py.
#include "models/step35.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"
#include "rodiv-cparams.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_step35 {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::decode_draft;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

const std::vector<int> k_toks   = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };
const std::vector<int> k_prompt = { 1, 5, 9, 13 };
const std::vector<int> k_draft  = { 5, 9, 13, 17 };

rodiv_context_params params(int32_t ctx_type = RODIV_CONTEXT_TYPE_GENERAL) {
    rodiv_context_params p = tiny_ctx_params(64);
    p.ctx_type             = ctx_type;
    return p;
}

struct Step35 : rodiv_test::TinyModelRun {
    void expect_numpy(rodiv_model * model, const std::string & path, const std::string & what) {
        ctx_ptr ctx(rodiv_init_from_model(model, tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << what;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(run_calls(ctx.get(), { k_toks }), reference(ref), 1e-4, what);
    }
};

// Full layers turn half of "rope.dimension_count", window layers all of it
// (the kit's row: 16 of a head of 16; a head of 128 turns 64 on a full
// layer); without "expert_gating_func" the experts are sigmoid-gated, with
// 1 soft-max-gated, and numpy agrees with both.
TEST_F(Step35, RotaryWidthsAndGating) {
    struct Case {
        const char * name;
        int          n_embd;
        int          n_rot;
        int          gating;  // < 0: no key
        uint32_t     rot_full, rot_swa, gating_loaded;
        bool         numpy;
    };
    for (const Case & c : { Case{ "kit row", 64, 16, -1, 8, 16, 2, true },
                            Case{ "soft-max key", 64, 16, 1, 8, 16, 1, true },
                            Case{ "head of 128", 512, 128, -1, 64, 128, 2, false } }) {
        TinyModel m   = gguf_test_files::tiny_arch_row("step35");
        m.n_embd      = c.n_embd;
        m.n_rot       = c.n_rot;
        m.gating_func = c.gating;
        const std::string path  = write(m, "rot.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        const auto & hp = model->hparams;
        EXPECT_EQ(hp.swa_type, RODIV_SWA_TYPE_STANDARD);
        const std::vector<bool> swa = { false, true, true, false, true };
        for (uint32_t il = 0; il < 5; ++il) {
            EXPECT_EQ(hp.is_swa(il), swa[il]) << c.name << ", layer " << il;
            EXPECT_EQ(hp.n_rot_l(il), swa[il] ? c.rot_swa : c.rot_full) << c.name << ", layer " << il;
        }
        EXPECT_EQ(hp.expert_gating_func, c.gating_loaded) << c.name;
        if (c.numpy) {
            expect_numpy(model.get(), path, c.name);
        }
    }
}

// Full layers divide their frequencies by the head of the file's factor
// table (8 factors, half the window layers' width): one
// "rope_freqs", or with long-RoPE scaling "rope_factors_long" for a context
// longer than the original 512 positions and "rope_factors_short" for one
// within it (contexts are at least 256); window layers use none. Each gives numpy's rows.
TEST_F(Step35, FrequencyFactorTables) {
    struct Case {
        const char * name;
        bool         longrope;
        uint32_t     n_ctx;
    };
    const auto table = [](const char * name, float scale, float offset) {
        gguf_test_files::TensorSpec t{ name, DADE_TYPE_F32, { 8 }, true };
        t.scale  = scale;
        t.offset = offset;
        return t;
    };
    for (const Case & c : { Case{ "rope_freqs", false, 256 }, Case{ "long table", true, 1024 },
                            Case{ "short table", true, 256 } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("step35");
        if (c.longrope) {
            m.extra_tensors = { table("rope_factors_long.weight", 0.5f, 1.5f),
                                table("rope_factors_short.weight", 0.2f, 0.7f) };
            m.extra_kv      = [](gguf_test_files::GgufBuilder & b) {
                b.set_str("step35.rope.scaling.type", "longrope");
                b.set_u32("step35.rope.scaling.original_context_length", 512);
            };
        } else {
            m.extra_tensors = { table("rope_freqs.weight", 0.5f, 1.5f) };
        }
        const std::string path  = write(m, "factors.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        for (uint32_t il : { 0u, 3u, 4u }) {
            const rodiv_layer & l = model->layers[il];
            EXPECT_EQ(l.rope_freqs != nullptr, !c.longrope) << c.name << ", layer " << il;
            EXPECT_EQ(l.rope_long != nullptr && l.rope_short != nullptr, c.longrope) << c.name << ", layer " << il;
        }
        rodiv_context_params p = tiny_ctx_params(32);
        p.n_ctx                = c.n_ctx;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << c.name;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        ref.n_ctx = int(c.n_ctx);
        expect_rows_near(run_calls(ctx.get(), { k_toks }), reference(ref), 1e-4, c.name);
    }
}

// Layer 2 has no head gate and layer 0 no router: neither builds the gate
// or the experts, the others do.
TEST_F(Step35, LayersWithoutGateOrRouter) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("step35")));
    ASSERT_NE(model, nullptr);
    const auto names = rodiv_test::eval_node_names(model.get(), k_toks);
    for (int il = 0; il < 4; ++il) {
        const std::string n = std::to_string(il);
        EXPECT_EQ(names.count("attn_gated-" + n), il == 2 ? 0u : 1u) << il;
        EXPECT_EQ(names.count("ffn_moe_out-" + n), il == 0 ? 0u : 1u) << il;
        EXPECT_EQ(names.count("ffn_shared_out-" + n), il == 0 ? 0u : 1u) << il;
    }
}

// 45 main layers are "196B.A11B" whatever NextN layers follow; 44 are "?B".
TEST_F(Step35, SizeLabels) {
    EXPECT_STREQ(llm_type_name(rodiv_model_step35_type(45)), "196B.A11B");
    EXPECT_STREQ(llm_type_name(rodiv_model_step35_type(44)), "?B");
    for (int main : { 45, 44 }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("step35");
        m.n_layer       = main;
        m.n_embd        = 16;
        m.n_ff          = 16;
        m.n_ff_exp      = 8;
        m.n_ff_shexp    = 8;
        m.n_rot         = 4;
        m.swa_pattern   = std::vector<int>(size_t(main + 1), 0);
        m.swiglu_clamps = std::vector<float>(size_t(main + 1), 0.0f);
        m.swiglu_clamps_shexp.clear();
        model_ptr model = load(write(m, "labels.gguf"));
        ASSERT_NE(model, nullptr) << main;
        EXPECT_EQ(model->type_name(), main == 45 ? "196B.A11B" : "?B") << main << " main layers";
    }
}

// Unmasked next-token rows hold every token's hidden row after the last
// main layer (before the output norm), masked only the outputs'; the
// logits stay those of the output rows.
TEST_F(Step35, TrunkNextNRows) {
    rodiv_test::expect_kit_trunk_nextn_rows(*this, "step35", false, k_prompt, params());
}

// The decisive check: the NextN layer drafts numpy's NextN step for tokens
// fed with the trunk's rows, then three further steps, each fed the MTP
// graph's own next-token row of the step before, continue over the layer's
// cache; a layer without its own table, head norm and head drafts through
// the model's.
TEST_F(Step35, DraftStepsEqualNumpyNextNStep) {
    rodiv_test::expect_kit_draft_steps(*this, "step35", k_prompt, k_draft, { 21, 25, 3 }, params(),
                                       params(RODIV_CONTEXT_TYPE_MTP));
}

// An offset equal to the NextN layer count fails the draft's graph with
// the range text; the context drafts again once the offset is mended.
TEST_F(Step35, OffsetOutOfRangeFailsTheGraph) {
    model_ptr model = load_nextn(write(gguf_test_files::tiny_arch_row("step35")));
    ASSERT_NE(model, nullptr);
    const Rows h(4, std::vector<float>(size_t(model->hparams.n_embd), 0.25f));
    ctx_ptr    mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
    ASSERT_NE(mtp, nullptr);
    rodiv_set_nextn_layer_offset(mtp.get(), 1);
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_NE(decode_draft(mtp.get(), k_draft, h, 0), 0);
        const std::string err = log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_NE(err.find("nextn_layer_offset out of range [0, n_layer_nextn)"), std::string::npos) << err;
        EXPECT_NE(err.find("dezer.are/src/models/step35"), std::string::npos) << err;
    }
    rodiv_set_nextn_layer_offset(mtp.get(), 0);
    EXPECT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0);
}

}  // namespace

}  // namespace test_models_step35
