// Zonos3 files and runs against the token-by-token numpy pass of
// tests/reference/lm_forward_zonos3.py (its routing over the residual
// stack, gated attention and latent experts; the delta-net layer is
// lm_forward.py's plain loop): a prompt then steps in micro-batches of
// every size; the layer kinds from the recurrent-layer flags or the
// interval; layer 0's first routing over its one entry; dense lead layers
// none or all; the size label and load refusals.
#include "models/zonos3.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_zonos3 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

namespace {

rodiv_context_params params(uint32_t n_ubatch = 512) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1);
    p.n_ubatch             = n_ubatch;
    return p;
}

const std::vector<std::vector<int>> k_calls = { { 4, 8, 15, 16, 23, 9, 7 }, { 3 }, { 11 } };

struct Zonos3 : rodiv_test::TinyModelRun {
    // m's rows against numpy's, the prompt in micro-batches of each size
    void expect_like_numpy(const TinyModel & m, const std::string & what, std::vector<uint32_t> ubatches = { 512 }) {
        const std::string path  = write(m, "zonos3.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        RodivReference ref;
        ref.model       = path;
        ref.calls       = k_calls;
        const Rows want = reference(ref);
        for (uint32_t n : ubatches) {
            ctx_ptr ctx(rodiv_init_from_model(model.get(), params(n)));
            ASSERT_NE(ctx, nullptr) << what;
            expect_rows_near(rodiv_test::run_calls(ctx.get(), k_calls), want, 1e-4,
                             what + ", micro-batches of " + std::to_string(n));
        }
    }
};

}  // namespace

TEST_F(Zonos3, PromptAndStepsOverMicroBatches) {
    expect_like_numpy(gguf_test_files::tiny_arch_row("zonos3"), "zonos3", { 512, 1, 3 });
}

// The recurrent-layer flags, when the file has them, decide the layer
// kinds and the interval is not read; without them an interval of 1 makes
// every layer an attention layer.
TEST_F(Zonos3, LayerKinds) {
    struct Case {
        const char *      name;
        std::vector<int>  flags;
        int               interval;
        std::vector<bool> recurrent;
    };
    for (const Case & c : { Case{ "flags over an interval of 2", { 1, 0, 0, 1 }, 2, { true, false, false, true } },
                            Case{ "interval 1", {}, 1, { false, false, false, false } },
                            Case{ "interval 2", {}, 2, { true, false, true, false } } }) {
        TinyModel m          = gguf_test_files::tiny_arch_row("zonos3");
        m.recurrent_layers   = c.flags;
        m.full_attn_interval = c.interval;
        const std::string path  = write(m, "kinds.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        for (uint32_t il = 0; il < 4; ++il) {
            EXPECT_EQ(model->hparams.is_recr(il), c.recurrent[il]) << c.name << ", layer " << il;
        }
        model.reset();
        expect_like_numpy(m, c.name);
    }
}

// Layer 0's attention sublayer routes over the normed embedding alone: its
// routing weights are all 1; its feed-forward sublayer's over two entries
// are not.
TEST_F(Zonos3, FirstRoutingHasOneEntry) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("zonos3"), "first.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_test::Taps taps;
    taps.names             = { "attn_res_probs-0" };
    rodiv_context_params p = params();
    p.cb_eval              = rodiv_test::Taps::eval;
    p.cb_eval_user_data    = &taps;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    rodiv_test::run_calls(ctx.get(), { { 4, 8, 15 } });
    ASSERT_EQ(taps.got.size(), 2u);
    ASSERT_EQ(taps.got[0].second.size(), 3u);  // one entry, three tokens
    for (float w : taps.got[0].second) {
        EXPECT_EQ(w, 1.0f);
    }
    ASSERT_EQ(taps.got[1].second.size(), 6u);  // two entries
    EXPECT_NE(taps.got[1].second[0], 1.0f);
}

// No dense lead: every layer routes to experts; a dense lead over every
// layer: none does (and no expert tensor is read).
TEST_F(Zonos3, DenseLeadNoneOrAll) {
    for (int lead : { 0, 4 }) {
        TinyModel m    = gguf_test_files::tiny_arch_row("zonos3");
        m.n_dense_lead = lead;
        const std::string what  = "dense lead " + std::to_string(lead);
        model_ptr         model = load(write(m, "lead.gguf"));
        ASSERT_NE(model, nullptr) << what;
        for (const rodiv_layer & l : model->layers) {
            EXPECT_EQ(l.ffn_gate_inp != nullptr, lead == 0) << what;
            EXPECT_EQ(l.ffn_gate != nullptr, lead != 0) << what;
        }
        model.reset();
        expect_like_numpy(m, what);
    }
}

TEST_F(Zonos3, SizeLabel) {
    EXPECT_STREQ(llm_type_name(rodiv_zonos3_type(11)), "0.8B");
    EXPECT_STREQ(llm_type_name(rodiv_zonos3_type(12)), "?B");
}

// Shapes the delta-net layer cannot split and a missing interval are load
// refusals naming the keys.
TEST_F(Zonos3, LoadRefusals) {
    using R = rodiv_test::TinyModelRun::Refusal;
    expect_refusals({
        R{ "zonos3", "key heads that do not fill the inner width",
           [](TinyModel & m) { m.extra_kv = [](GgufBuilder & b) { b.set_u32("zonos3.ssm.inner_size", 48); }; },
           "zonos3: ssm.group_count 2 x ssm.state_size 16 must equal ssm.inner_size 48" },
        R{ "zonos3", "value heads other than the key heads",
           [](TinyModel & m) { m.extra_kv = [](GgufBuilder & b) { b.set_u32("zonos3.ssm.time_step_rank", 4); }; },
           "with ssm.time_step_rank 4 equal to ssm.group_count" },
        R{ "zonos3", "an interval of 0",
           [](TinyModel & m) {
               m.full_attn_interval = 0;
               m.extra_kv = [](GgufBuilder & b) { b.set_u32("zonos3.full_attention_interval", 0); };
           },
           "zonos3: full_attention_interval must be > 0" },
    });
}

}  // namespace test_models_zonos3
