// A windowed MoE stage through the inference context: a tiny ROdIV model
// with 16 experts (2 used), F32 and Q8_0, loaded with an expert window of 4,
// gives the logits of the same file loaded whole (within 1e-6 of each row's
// largest magnitude) for a prompt, which takes the prefill banks, and for
// single-token steps, which take the slots; afterwards every slot holds the
// file's bytes of its expert, misses times the bytes of one expert equal the
// bytes counter, and a second context on the windowed model is refused
// while the first lives. The reference is the whole model's own run.
#include "rodiv-context.h"
#include "rodiv_test_moe_slot.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test_rodiv_moe_slot_context {

using rodiv_test::MoeKit;
using rodiv_test::RodivLogCapture;
using rodiv_test::Rows;
using rodiv_test::run_calls;

using ctx_ptr = rodiv_test::CtxPtr;

void expect_rows_near(const Rows & got, const Rows & want, double tol, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t r = 0; r < want.size(); ++r) {
        double scale = 0, worst = 0;
        for (size_t i = 0; i < want[r].size(); ++i) {
            scale = std::max(scale, std::fabs(double(want[r][i])));
            worst = std::max(worst, std::fabs(double(got[r][i]) - double(want[r][i])));
        }
        EXPECT_LE(worst, tol * scale) << what << " row " << r;
    }
}

TEST(MoeSlotContext, WindowedStageGivesTheWholeModelsLogits) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 },
                                                  { 4 }, { 19 }, { 23 }, { 8 }, { 27 }, { 14 }, { 6 } };
    for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_Q8_0 }) {
        const std::string what = dade_type_name(type);
        MoeKit            whole, windowed;
        whole.m.type = windowed.m.type = type;
        ASSERT_NE(whole.load(0), nullptr) << what;
        ctx_ptr    wctx(rodiv_init_from_model(whole.model, rodiv_test::tiny_ctx_params(512)));
        ASSERT_NE(wctx, nullptr) << what;
        const Rows want = run_calls(wctx.get(), calls);

        ASSERT_NE(windowed.load(4), nullptr) << what;
        ctx_ptr ctx(rodiv_init_from_model(windowed.model, rodiv_test::tiny_ctx_params(512)));
        ASSERT_NE(ctx, nullptr) << what;
        ASSERT_NE(ctx->moe_slot_runtime, nullptr) << what;
        EXPECT_EQ(wctx->moe_slot_runtime, nullptr) << what;
        expect_rows_near(run_calls(ctx.get(), calls), want, 1e-6, what);

        const rodiv_moe_slot_counters c = ctx->moe_counters();
        EXPECT_GT(c.bank_installs, 0) << what;  // the prompt
        EXPECT_GT(c.misses, 4) << what;         // the steps, evicting
        EXPECT_EQ(c.slot_maps, ctx->moe_counters().slot_maps) << what;
        const rodiv_moe_slot_runtime::impl & r          = *ctx->moe_slot_runtime->internals();
        int64_t                              per_expert = 0;
        for (const auto & b : r.layers[0].bindings) {
            per_expert += int64_t(b.span->expert_bytes);
        }
        EXPECT_EQ(c.bytes, c.misses * per_expert) << what;
        for (size_t il = 0; il < r.layers.size(); ++il) {
            for (int s = 0; s < r.window; ++s) {
                const int e = r.layers[il].slot_expert[size_t(s)];
                ASSERT_GE(e, 0) << what;
                for (const auto & b : r.layers[il].bindings) {
                    EXPECT_EQ(MoeKit::tensor_slice(b.tensor, size_t(s) * b.tensor->nb[2], b.span->expert_bytes),
                              windowed.expert_bytes(b.span->name, e))
                        << what << " " << b.span->name << " slot " << s;
                }
            }
        }
        std::vector<rodiv_moe_lookahead_layer> la;
        ctx->moe_lookahead_layers(la);
        EXPECT_EQ(la.size(), 2u);
        EXPECT_EQ(ctx->moe_lookahead_k(), 0);
        EXPECT_EQ(ctx->moe_prefetch().active, 0);
    }
}

TEST(MoeSlotContext, OneLiveContextPerWindowedModel) {
    MoeKit kit;
    ASSERT_NE(kit.load(4), nullptr);
    ctx_ptr first(rodiv_init_from_model(kit.model, rodiv_test::tiny_ctx_params(512)));
    ASSERT_NE(first, nullptr);
    {
        RodivLogCapture cap;
        EXPECT_EQ(rodiv_init_from_model(kit.model, rodiv_test::tiny_ctx_params(512)), nullptr);
        EXPECT_NE(cap.text(DADE_LOG_LEVEL_ERROR)
                      .find("failed to initialize the context: windowed model already has a live slot runtime; a "
                            "second context would share its slot tensors and install experts behind the first "
                            "context's map\n"),
                  std::string::npos);
    }
    first.reset();
    ctx_ptr second(rodiv_init_from_model(kit.model, rodiv_test::tiny_ctx_params(512)));
    EXPECT_NE(second, nullptr);
    // a context without a runtime reports zeros
    MoeKit whole;
    ASSERT_NE(whole.load(0), nullptr);
    ctx_ptr plain(rodiv_init_from_model(whole.model, rodiv_test::tiny_ctx_params(512)));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->moe_counters().misses + plain->moe_counters().slot_maps, 0);
    std::vector<rodiv_moe_lookahead_layer> la(3);
    plain->moe_lookahead_layers(la);
    EXPECT_TRUE(la.empty());
}

} // namespace test_rodiv_moe_slot_context
