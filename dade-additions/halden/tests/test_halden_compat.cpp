// The scalar addition, the declared attention operators and the older
// builder forms of the image worker's build. Known values: ADD1 of a
// one-element tensor adds it to every element (a copy and the in-place
// view); the backward builder gives each of four values 0.25 for a MEAN and
// accumulates a value used by two SUMs through ADD1 (2 each). The attention
// builders record their nodes (shape and parameters) which every CPU rule
// declines; the compatibility builders make exactly the nodes of the
// builders they stand for. Each builder's assertions end the process with
// their text.

#include <gtest/gtest.h>

#include "test_util.h"

#include "dade-autodiff.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace test_halden_compat {

namespace {

// The initialiser makes the call run during static initialisation, before a test body starts; the
// bool only gives the call a place at namespace scope.
const bool death_configured = test_util::configure_death_tests();

using test_util::Context;

// Device 0 of the CPU registry, the one asked below whether it supports a node.
dade_backend_dev_t cpu_dev() {
    return dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0);
}

// Reads by flat index with no check of type or bounds, so it suits only contiguous F32 tensors
// whose data is in host memory.
float at(const dade_tensor * t, int64_t i) {
    return ((const float *) t->data)[i];
}

// Runs the same sum as a new tensor and as a view of a. Inputs are 0.25 i - 1 and the addend is
// 0.5, so element 0 goes from -1 to -0.5 and element 14 from 2.5 to 3. All these values are exact
// in binary, which is why plain equality serves.
TEST(HaldenAdd1, AddsTheOneValueToEveryElement) {
    for (bool inplace : { false, true }) {
        Context       ctx(1 << 20, false);
        dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 5, 3);
        dade_tensor * b = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, 1, 1, 1);
        // Named before the builder runs, because the in-place result takes its own name, "a
        // (view)", from it.
        dade_set_name(a, "a");
        for (int i = 0; i < 15; ++i) {
            ((float *) a->data)[i] = 0.25f * (float) i - 1.0f;
        }
        *(float *) b->data = 0.5f;
        dade_tensor * y = inplace ? dade_add1_inplace(ctx, a, b) : dade_add1(ctx, a, b);
        EXPECT_EQ(y->op, DADE_OP_ADD1);
        EXPECT_EQ(y->view_src, inplace ? a : nullptr);
        if (inplace) {
            EXPECT_STREQ(dade_get_name(y), "a (view)");
        }
        EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), y));
        dade_cgraph * g = dade_new_graph(ctx);
        dade_build_forward_expand(g, y);
        ASSERT_EQ(dade_graph_compute_with_ctx(ctx, g, 3), DADE_STATUS_SUCCESS);
        for (int i = 0; i < 15; ++i) {
            // The expectation is computed from i and not read back from a, whose values the
            // in-place run has overwritten.
            EXPECT_EQ(at(y, i), 0.25f * (float) i - 0.5f) << i << (inplace ? " in place" : "");
        }
    }
}

// A trainable vector with the values -2, -0.5, 1, 2.5 and so on. The losses below are linear in x,
// so the expected gradients do not depend on these numbers.
dade_tensor * parameter(dade_context * ctx, int64_t n, const char * name) {
    dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    for (int64_t i = 0; i < n; ++i) {
        ((float *) x->data)[i] = 1.5f * (float) i - 2.0f;
    }
    dade_set_param(x);
    dade_set_name(x, name);
    return x;
}

// The gradient of x after the backward pass of the loss l.
std::vector<float> gradient(dade_context * ctx, dade_tensor * l, dade_tensor * x, dade_op * op) {
    // The loss has to be marked before the backward graph is expanded, and the forward graph has
    // to be expanded before the backward one, which is derived from it.
    dade_set_loss(l);
    dade_cgraph * g = dade_new_graph_custom(ctx, 256, true);
    dade_build_forward_expand(g, l);
    dade_build_backward_expand(ctx, g, nullptr);
    dade_tensor * gx = dade_graph_get_grad(g, x);
    EXPECT_NE(gx, nullptr);
    // EXPECT_NE does not stop the function, so this return prevents the null access below. The
    // empty vector then fails the caller's comparison too, and *op keeps the caller's value.
    if (gx == nullptr) {
        return {};
    }
    EXPECT_STREQ(dade_get_name(gx), "grad for x");
    *op = gx->op;
    // The reset prepares the gradients for the run, so it comes after the backward nodes exist and
    // before the compute; moved after the compute it would disturb the values that are read next.
    dade_graph_reset(g);
    EXPECT_EQ(dade_graph_compute_with_ctx(ctx, g, 2), DADE_STATUS_SUCCESS);
    // Copies the values out, so the result does not depend on the context's memory.
    return std::vector<float>((const float *) gx->data, (const float *) gx->data + dade_nelements(gx));
}

// Each input has the derivative 1/4 in a mean of four, and one value spread over four places is a
// REPEAT node. The operator is checked in a second statement because gradient() fills op during
// the first.
TEST(HaldenAdd1, MeanBackwardGivesAQuarterToEachOfFourValues) {
    Context       ctx(1 << 22, false);
    dade_tensor * x  = parameter(ctx, 4, "x");
    dade_op       op = DADE_OP_NONE;
    EXPECT_EQ(gradient(ctx, dade_mean(ctx, x), x, &op), (std::vector<float>{ 0.25f, 0.25f, 0.25f, 0.25f }));
    EXPECT_EQ(op, DADE_OP_REPEAT);
}

// Each SUM contributes 1 to every element, so two of them over the same x give 1 + 1 = 2. The last
// node of the gradient must be ADD1: what is added is one scalar for all elements, not a tensor of
// x's shape.
TEST(HaldenAdd1, SumsOfOneValueAccumulateThroughAdd1) {
    Context       ctx(1 << 22, false);
    dade_tensor * x  = parameter(ctx, 6, "x");
    dade_op       op = DADE_OP_NONE;
    // the second SUM meets the gradient the first one set
    dade_tensor * l = dade_add(ctx, dade_sum(ctx, x), dade_sum(ctx, x));
    EXPECT_EQ(gradient(ctx, l, x, &op), std::vector<float>(6, 2.0f));
    EXPECT_EQ(op, DADE_OP_ADD1) << dade_op_name(op);
}

// The context is made with true here, as this test looks only at shapes, parameters and sources
// and never touches tensor data.
TEST(HaldenAttention, BuildersRecordNodesNoCpuRuleTakes) {
    Context       ctx(1 << 20, true);
    dade_tensor * q  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 64, 10, 8, 2);
    // 12 key tokens against 10 query tokens, and 4 heads against 8: the builder accepts this since
    // 8 % 4 == 0 and the token counts of q and k need not agree.
    dade_tensor * k  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 64, 12, 4, 2);
    dade_tensor * v  = dade_new_tensor_4d(ctx, DADE_TYPE_F16, 64, 12, 4, 2);
    dade_tensor * sa = dade_sage_attn(ctx, q, k, v, DADE_SAGE_ATTN_2_PLUS_PLUS, 0.125f);
    EXPECT_EQ(sa->op, DADE_OP_SAGE_ATTN);
    EXPECT_EQ(sa->type, DADE_TYPE_F32);
    // The result swaps the two middle extents of q: [64, 10, 8, 2] becomes [64, 8, 10, 2], heads
    // before tokens.
    EXPECT_EQ(std::vector<int64_t>(sa->ne, sa->ne + 4), (std::vector<int64_t>{ 64, 8, 10, 2 }));
    EXPECT_EQ(dade_get_op_params_f32(sa, 0), 0.125f);
    // Slot 1 holds the mode as an integer here, while the other builder stores the float tau in
    // the same slot, so each must be read with the matching getter.
    EXPECT_EQ(dade_get_op_params_i32(sa, 1), 2);
    EXPECT_EQ(sa->src[0], q);
    EXPECT_EQ(sa->src[2], v);

    // 128 features, because the builder asserts exactly that width; one tensor can serve as q, k
    // and v since all three must be F32 and of one shape.
    dade_tensor * q1 = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 128, 10, 8, 1);
    dade_tensor * so = dade_sol_attn(ctx, q1, q1, q1, 0.5f, -3.0f);
    EXPECT_EQ(so->op, DADE_OP_SOL_ATTN);
    EXPECT_EQ(std::vector<int64_t>(so->ne, so->ne + 4), (std::vector<int64_t>{ 128, 8, 10, 1 }));
    EXPECT_EQ(dade_get_op_params_f32(so, 0), 0.5f);
    EXPECT_EQ(dade_get_op_params_f32(so, 1), -3.0f);
    EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), sa));
    EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), so));
}

// Builds each node twice, through the full builder and through the older form, and compares the
// two. The older rotary form takes no third tensor, so its counterpart is given nullptr there and
// src[2] must stay empty.
TEST(HaldenCompatBuilders, RopeCustomAndUpscaleExtAreTheNodesTheyStandFor) {
    Context       ctx(1 << 20, true);
    dade_tensor * a   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 64, 4, 6);
    dade_tensor * pos = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 6);
    for (bool inplace : { false, true }) {
        dade_tensor * want = inplace ? dade_rope_ext_inplace(ctx, a, pos, nullptr, 32, 2, 4096, 10000.0f, 0.5f, 1.0f,
                                                             1.0f, 32.0f, 1.0f)
                                     : dade_rope_ext(ctx, a, pos, nullptr, 32, 2, 4096, 10000.0f, 0.5f, 1.0f, 1.0f,
                                                     32.0f, 1.0f);
        dade_tensor * got = inplace ? dade_rope_custom_inplace(ctx, a, pos, 32, 2, 4096, 10000.0f, 0.5f, 1.0f, 1.0f,
                                                               32.0f, 1.0f)
                                    : dade_rope_custom(ctx, a, pos, 32, 2, 4096, 10000.0f, 0.5f, 1.0f, 1.0f, 32.0f,
                                                       1.0f);
        EXPECT_EQ(got->op, want->op);
        // Compares the whole parameter block bytewise, so a slot set by only one of the two
        // builders fails as well.
        EXPECT_EQ(memcmp(got->op_params, want->op_params, sizeof(got->op_params)), 0) << "parameters";
        EXPECT_EQ(got->src[0], a);
        EXPECT_EQ(got->src[1], pos);
        EXPECT_EQ(got->src[2], nullptr);
        EXPECT_EQ(got->view_src, inplace ? a : nullptr);
    }
    // The target extents are given directly, so a ratio need not be whole: 4 grows to 7 in the
    // second dimension.
    dade_tensor * up = dade_upscale_ext(ctx, a, 128, 7, 6, 1, (int) DADE_SCALE_MODE_BILINEAR | (int) DADE_SCALE_FLAG_ANTIALIAS);
    EXPECT_EQ(up->op, DADE_OP_UPSCALE);
    EXPECT_EQ(up->type, DADE_TYPE_F32);
    EXPECT_EQ(std::vector<int64_t>(up->ne, up->ne + 4), (std::vector<int64_t>{ 128, 7, 6, 1 }));
    EXPECT_EQ(dade_get_op_params_i32(up, 0), (int) DADE_SCALE_MODE_BILINEAR | (int) DADE_SCALE_FLAG_ANTIALIAS);
    EXPECT_EQ(up->src[0], a);
}

// Each row breaks one condition and keeps the other operands valid, so that the process ends at
// the intended assertion and not at an earlier one. The mode row, for instance, passes a good
// scale because the scale is checked before the mode.
TEST(HaldenCompatDeathTest, BuildersCheckTheirOperands) {
    struct Bad { const char * cond; std::function<void(dade_context *)> build; };
    // Shape [d, t, 2, 1]; t differs from 4 only in the row that needs k and v to disagree.
    const auto f32 = [](dade_context * c, int64_t d, int64_t t = 4) { return dade_new_tensor_4d(c, DADE_TYPE_F32, d, t, 2, 1); };
    const auto f16 = [](dade_context * c, int64_t d, int64_t t = 4) { return dade_new_tensor_4d(c, DADE_TYPE_F16, d, t, 2, 1); };
    const auto one = [](dade_context * c) { return dade_new_tensor_1d(c, DADE_TYPE_F32, 1); };
    // cond is the asserted expression as spelled in the builder, so rewording an assertion there
    // means changing its row here. The lambdas capture the helpers above by reference, which holds
    // because they run within this same scope.
    const Bad bad[] = {
        { "dade_is_scalar(b)", [&](dade_context * c) { dade_add1(c, f32(c, 8), dade_new_tensor_1d(c, DADE_TYPE_F32, 2)); } },
        { "dade_is_padded_1d(a)", [&](dade_context * c) { dade_add1(c, dade_transpose(c, dade_new_tensor_2d(c, DADE_TYPE_F32, 4, 3)), one(c)); } },
        { "mode >= DADE_SAGE_ATTN_AUTO && mode <= DADE_SAGE_ATTN_2_PLUS_PLUS", [&](dade_context * c) { dade_sage_attn(c, f32(c, 64), f32(c, 64), f16(c, 64), 3, 0.125f); } },
        { "isfinite(scale) && scale > 0.0f", [&](dade_context * c) { dade_sage_attn(c, f32(c, 64), f32(c, 64), f16(c, 64), 0, 0.0f); } },
        { "q->type == DADE_TYPE_F32 && k->type == DADE_TYPE_F32 && v->type == DADE_TYPE_F16", [&](dade_context * c) { dade_sage_attn(c, f32(c, 64), f32(c, 64), f32(c, 64), 0, 0.125f); } },
        { "q->ne[0] == k->ne[0] && dade_are_same_shape(k, v)", [&](dade_context * c) { dade_sage_attn(c, f32(c, 64), f32(c, 64), f16(c, 64, 5), 0, 0.125f); } },
        { "q->ne[0] == 128 && q->ne[1] > 0 && dade_are_same_shape(q, k) && dade_are_same_shape(q, v)", [&](dade_context * c) { dade_sol_attn(c, f32(c, 64), f32(c, 64), f32(c, 64), 0.125f, 1.0f); } },
        { "isfinite(scale) && scale > 0.0f && isfinite(tau)", [&](dade_context * c) { dade_sol_attn(c, f32(c, 128), f32(c, 128), f32(c, 128), 0.125f, NAN); } },
        { "!(mode & DADE_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == DADE_SCALE_MODE_BILINEAR", [&](dade_context * c) { dade_upscale_ext(c, f32(c, 8), 16, 8, 2, 1, (int) DADE_SCALE_MODE_NEAREST | (int) DADE_SCALE_FLAG_ANTIALIAS); } },
        { "(mode & 0xFF) < DADE_SCALE_MODE_COUNT", [&](dade_context * c) { dade_upscale_ext(c, f32(c, 8), 16, 8, 2, 1, 3); } },
    };
    for (const Bad & b : bad) {
        // The context is created inside the statement, so it belongs to the child process that is
        // expected to die.
        EXPECT_DEATH(
            {
                Context ctx(1 << 20, true);
                b.build(ctx);
            },
            test_util::assert_re(b.cond))
            << b.cond;
    }
}

} // namespace

} // namespace test_halden_compat
