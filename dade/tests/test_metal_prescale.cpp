// The image worker's Metal expert product with input pre-scaling, planned
// on the host: the scale block every MUL_MAT_ID reserves, the two scale
// passes and their place in the dispatch order, and the arithmetic the
// passes and the half-precision tiles do, held to the CPU product.
#include "dade-metal/dade-metal-device.h"
#include "dade-metal/dade-metal-ops.h"

#include "dade-cpu.h"
#include "dade-impl.h"
#include "dade-ops-basic.h"
#include "fake_metal_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

void silent(enum dade_log_level, const char *, void *) {}

struct ExpertCase {
    int64_t k = 64, n = 16, experts = 4, slots = 2, tokens = 32;
};

// An expert product over context memory: f16 weights, f32 input, ids.
struct ExpertProduct {
    dade_context * ctx;
    dade_tensor *  w;
    dade_tensor *  x;
    dade_tensor *  ids;
    dade_tensor *  out;

    ExpertProduct(const ExpertCase & c, float peak, bool prescale) {
        ctx = dade_init({ size_t(64) << 20, nullptr, false });
        w   = dade_new_tensor_3d(ctx, DADE_TYPE_F16, c.k, c.n, c.experts);
        x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, c.k, 1, c.tokens);
        ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, c.slots, c.tokens);
        std::mt19937                          rng(11);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        auto *                                wd = static_cast<dade_fp16_t *>(w->data);
        for (int64_t i = 0; i < dade_nelements(w); ++i) {
            wd[i] = dade_fp32_to_fp16(u(rng) * 0.5f);
        }
        auto * xd = static_cast<float *>(x->data);
        for (int64_t i = 0; i < dade_nelements(x); ++i) {
            xd[i] = u(rng) * 1000.0f;
        }
        xd[7] = peak;  // the largest magnitude of the input
        auto * id = static_cast<int32_t *>(ids->data);
        for (int64_t t = 0; t < c.tokens; ++t) {
            for (int64_t s = 0; s < c.slots; ++s) {
                id[t * c.slots + s] = int32_t((t + s) % c.experts);
            }
        }
        out = dade_mul_mat_id(ctx, w, x, ids);
        if (prescale) {
            dade_prec_set_src(out, DADE_PREC_F32, 1);
        }
    }
    ~ExpertProduct() { dade_free(ctx); }
};

// What the first pass's 256 threadgroups and the final pass compute.
float scale_of(const ExpertProduct & p) {
    std::vector<float> partial(256);
    for (int g = 0; g < 256; ++g) {
        partial[size_t(g)] = dade_metal_mul_mm_id_partial_max(static_cast<const float *>(p.x->data), p.x->ne[0],
                                                              p.x->ne[1], p.x->ne[2], p.x->nb[1], p.x->nb[2], g);
    }
    return dade_metal_mul_mm_id_scale(partial.data());
}

// The product as the Metal tiles compute it: the input divided by the
// scale, rounded to half precision, multiplied in f32, times the scale.
std::vector<float> tiled_product(const ExpertProduct & p, float scale) {
    const int64_t      k = p.w->ne[0], n = p.w->ne[1], slots = p.ids->ne[0], tokens = p.ids->ne[1];
    std::vector<float> y(size_t(n * slots * tokens));
    const auto *       wd = static_cast<const dade_fp16_t *>(p.w->data);
    const auto *       xd = static_cast<const float *>(p.x->data);
    const auto *       id = static_cast<const int32_t *>(p.ids->data);
    const float        inv = 1.0f / scale;
    for (int64_t t = 0; t < tokens; ++t) {
        for (int64_t s = 0; s < slots; ++s) {
            const int64_t e = id[t * slots + s];
            for (int64_t r = 0; r < n; ++r) {
                float acc = 0.0f;
                for (int64_t i = 0; i < k; ++i) {
                    const float xi = dade_fp16_to_fp32(dade_fp32_to_fp16(xd[t * k + i] * inv));
                    acc += dade_fp16_to_fp32(wd[(e * n + r) * k + i]) * xi;
                }
                y[size_t((t * slots + s) * n + r)] = acc * scale;
            }
        }
    }
    return y;
}

std::vector<float> cpu_product(const ExpertProduct & p) {
    dade_cgraph * g = dade_new_graph(p.ctx);
    dade_build_forward_expand(g, p.out);
    EXPECT_EQ(dade_graph_compute_with_ctx(p.ctx, g, 1), DADE_STATUS_SUCCESS);
    const auto * o = static_cast<const float *>(p.out->data);
    return std::vector<float>(o, o + dade_nelements(p.out));
}

TEST(MetalPrescale, ScaleFromTheLargestMagnitude) {
    ExpertCase c;
    struct Row {
        float peak;
        float scale;
    };
    const Row rows[] = {
        { 40000.0f, 2.0f },       // 2^(16 - 15)
        { 32768.0f, 1.0f },       // at the limit: no scaling
        { 1000.0f, 1.0f },
        { 70000.0f, 4.0f },       // 2^(17 - 15)
        { -40000.0f, 2.0f },      // the magnitude counts
        { std::numeric_limits<float>::infinity(), 1.0f },
    };
    for (const Row & r : rows) {
        ExpertProduct p(c, r.peak, true);
        EXPECT_EQ(scale_of(p), r.scale) << r.peak;
    }
}

TEST(MetalPrescale, ScaledProductEqualsTheCpuProduct) {
    ExpertCase    c;
    ExpertProduct p(c, 40000.0f, true);
    const float   scale = scale_of(p);
    ASSERT_EQ(scale, 2.0f);
    const std::vector<float> metal = tiled_product(p, scale);
    const std::vector<float> cpu   = cpu_product(p);
    ASSERT_EQ(metal.size(), cpu.size());
    // within the half-precision rounding of k inputs of magnitude up to 40000
    double worst = 0.0;
    for (size_t i = 0; i < cpu.size(); ++i) {
        worst = std::max(worst, std::fabs(double(metal[i]) - double(cpu[i])));
    }
    EXPECT_LT(worst, 64 * 40000.0 * 0.5 * std::ldexp(1.0, -11));
    EXPECT_GT(worst, 0.0);  // the tiles do round the input

    // at or below 32768 the scale is 1: the same bits as without pre-scaling
    ExpertProduct q(c, 32768.0f, true);
    ASSERT_EQ(scale_of(q), 1.0f);
    EXPECT_EQ(tiled_product(q, scale_of(q)), tiled_product(q, 1.0f));
}

TEST(MetalPrescale, ScaleBlockAndDispatchOrder) {
    dade_log_set(silent, nullptr);
    fake_metal::install({});
    dade_metal_device * dev = dade_metal_device_get(0, 1);
    ExpertCase          c;
    for (bool prescale : { false, true }) {
        ExpertProduct p(c, 40000.0f, prescale);
        EXPECT_EQ(dade_metal_op_mul_mat_id_prescaled(p.out), prescale);
        // every expert product reserves the block, whether or not it scales
        size_t tpe = 0, ids = 0, total = 0;
        ASSERT_TRUE(dade_metal_op_mul_mat_id_extra_tpe(p.out, &tpe));
        ASSERT_TRUE(dade_metal_op_mul_mat_id_extra_ids(p.out, &ids));
        ASSERT_TRUE(dade_metal_alloc_size(p.out, &total));
        EXPECT_EQ(dade_metal_op_mul_mat_id_extra_amax(p.out), 1032u);
        EXPECT_EQ(total, dade_nbytes(p.out) + tpe + ids + 1032);
        // input precision 10 is honoured on the expert product of this build
        EXPECT_TRUE(dade_metal_device_supports_op(dev, p.out));

        std::vector<dade_metal_dispatch> plan = dade_metal_op_mul_mat_id_plan(dev->library, &dev->props, p.out);
        std::vector<std::string>         kernels;
        for (const dade_metal_dispatch & d : plan) {
            kernels.push_back(d.kernel);
        }
        if (prescale) {
            ASSERT_EQ(plan.size(), 5u);
            EXPECT_EQ(kernels[0], "kernel_mul_mm_id_amax_part_f32");
            EXPECT_FALSE(plan[0].barrier_after);  // it touches nothing the map does
            EXPECT_EQ(plan[0].args, (std::vector<int64_t>{ p.x->ne[0], p.x->ne[1], p.x->ne[2], int64_t(p.x->nb[1]),
                                                             int64_t(p.x->nb[2]) }));
            EXPECT_EQ(plan[0].grid[0], 256);
            EXPECT_EQ(plan[0].threads[0], 256);
            EXPECT_EQ(kernels[1], "kernel_mul_mm_id_map0_ne20_2_ne02=4");
            EXPECT_EQ(kernels[2], "kernel_mul_mm_id_zero");
            EXPECT_TRUE(plan[2].barrier_after);
            EXPECT_EQ(kernels[3], "kernel_mul_mm_id_amax_f32");
            EXPECT_EQ(plan[3].threads[0], 32);
            EXPECT_TRUE(plan[3].barrier_after);
            EXPECT_EQ(kernels[4], "kernel_mul_mm_id_f16_f32_bci=0_amax=1");
        } else {
            ASSERT_EQ(plan.size(), 3u);
            EXPECT_EQ(kernels[2], "kernel_mul_mm_id_f16_f32_bci=0_amax=0");
        }
        EXPECT_EQ(plan.back().buffers, 6);  // the scale block after dst
        EXPECT_EQ(plan.back().grid[1], 1);   // 16 rows: one 64-row block
    }
    // the product pipeline carries the pre-scaling as function constant 706
    bool found = false;
    for (const fake_metal::Compile & cc : fake_metal::current()->compiles) {
        if (cc.name == "kernel_mul_mm_id_f16_f32_bci=0_amax=1") {
            found = true;
            ASSERT_EQ(cc.constants.size(), 2u);
            EXPECT_EQ(cc.constants[1].index, 706);
            EXPECT_EQ(cc.constants[1].value, 1);
        }
    }
    EXPECT_TRUE(found);

    // the matrix-vector road (31 tokens) ignores the request
    ExpertCase few;
    few.tokens = 31;
    ExpertProduct p(few, 40000.0f, true);
    std::vector<dade_metal_dispatch> plan = dade_metal_op_mul_mat_id_plan(dev->library, &dev->props, p.out);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].kernel.rfind("kernel_mul_mv_id_f16_f32", 0), 0u) << plan[0].kernel;
}

}  // namespace
