// The image worker's CPU rules for the added operators and for what it
// cannot compute. The rotary application, the two diagonal masks and the
// int8 quantiser have kernels: the support test takes them and the
// scheduler places them on the CPU when no device before it takes them.
// The two declared attention operators and copies into the 8-bit float
// types are declined, so the scheduler places none on the CPU (a device
// that takes them gets them); planning a hand-made node of an added
// operator without a kernel stops with the planner's line naming it, as
// does the count sentinel; and a copy the build cannot compute makes the
// graph fail with a message instead of aborting inside the copy kernel.

#include <gtest/gtest.h>

#include "test_util.h"
#include "fake_gpu.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-backend-sched.h"
#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-ops-basic.h"

#include <string>
#include <vector>

namespace test_halden_dispatch {

namespace {

const bool death_configured = test_util::configure_death_tests();

using test_util::Context;

dade_backend_dev_t cpu_dev() {
    return dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0);
}

// A node made by hand: only the fields the rules read are set.
dade_tensor * node(dade_context * ctx, dade_op op, dade_type type, std::initializer_list<dade_tensor *> srcs) {
    dade_tensor * t = dade_new_tensor_2d(ctx, type, 64, 4);
    t->op           = op;
    int i           = 0;
    for (dade_tensor * s : srcs) {
        t->src[i++] = s;
    }
    return t;
}

// The added operators without a CPU kernel in this build.
const dade_op kWithoutKernel[] = { DADE_OP_SAGE_ATTN, DADE_OP_SOL_ATTN };

TEST(HaldenSupport, AddedOperatorsWithoutAKernelAreDeclined) {
    Context ctx(1 << 20, true);
    dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 4);
    for (dade_op op : kWithoutKernel) {
        EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), node(ctx, op, DADE_TYPE_F32, { a, a, a })))
            << dade_op_name(op);
    }
}

// ADD1 runs on the main build's kernel: its pairs of a tensor and a scalar
// are taken, the pairs it would abort on declined, and a graph of it
// computes here (each value plus the scalar, rounded to f16).
TEST(HaldenSupport, AddOneRunsOnTheMainBuildsKernel) {
    Context       ctx(1 << 20, false);
    dade_tensor * a  = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 64, 4);
    dade_tensor * s  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    dade_tensor * s6 = dade_new_tensor_1d(ctx, DADE_TYPE_F16, 1);
    dade_tensor * f  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 4);
    dade_tensor * y  = node(ctx, DADE_OP_ADD1, DADE_TYPE_F16, { a, s });
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), y));
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), node(ctx, DADE_OP_ADD1, DADE_TYPE_F16, { a, s6 })));
    EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), node(ctx, DADE_OP_ADD1, DADE_TYPE_F32, { f, s6 })));
    dade_fp16_t * pa = static_cast<dade_fp16_t *>(a->data);
    for (int64_t i = 0; i < 256; ++i) {
        pa[i] = dade_fp32_to_fp16(0.25f * float(i) - 20.0f);
    }
    *static_cast<float *>(s->data) = 0.5f;
    dade_cgraph * gf               = dade_new_graph(ctx);
    dade_build_forward_expand(gf, y);
    ASSERT_EQ(dade_graph_compute_with_ctx(ctx, gf, 2), DADE_STATUS_SUCCESS);
    const dade_fp16_t * py = static_cast<const dade_fp16_t *>(y->data);
    for (int64_t i = 0; i < 256; ++i) {
        // 0.25 i - 19.5 is exact in f16 over this range
        EXPECT_EQ(dade_fp16_to_fp32(py[i]), 0.25f * float(i) - 19.5f) << i;
    }
}

// Where the scheduler puts each of the tensors, over a fake device of cfg
// (registered as reg_name) followed by the CPU: "device" or "cpu". With
// compute set the graph is computed there too.
std::vector<std::string> placements(const fake_device::Config & cfg, const char * reg_name, dade_cgraph * gf,
                                    std::initializer_list<dade_tensor *> tensors, bool compute) {
    std::vector<std::string> where;
    dade_backend_reg_t       reg = fake_device::register_backend(reg_name, { cfg });
    EXPECT_NE(reg, nullptr);
    dade_backend_t gpu = reg ? dade_backend_dev_init(dade_backend_reg_dev_get(reg, 0), nullptr) : nullptr;
    dade_backend_t cpu = dade_backend_cpu_init();
    EXPECT_NE(gpu, nullptr);
    if (gpu == nullptr) {
        dade_backend_free(cpu);
        return where;
    }
    dade_backend_t       backends[2] = { gpu, cpu };
    dade_backend_sched_t sched       = dade_backend_sched_new(backends, nullptr, 2, 64, false, true);
    EXPECT_TRUE(dade_backend_sched_alloc_graph(sched, gf));
    for (dade_tensor * t : tensors) {
        dade_backend_t b = dade_backend_sched_get_tensor_backend(sched, t);
        where.push_back(b == cpu ? "cpu" : b == gpu ? "device" : "none");
    }
    if (compute) {
        EXPECT_EQ(dade_backend_sched_graph_compute(sched, gf), DADE_STATUS_SUCCESS);
    }
    dade_backend_sched_free(sched);
    dade_backend_free(cpu);
    dade_backend_free(gpu);
    return where;
}

// A graph of the three operators with CPU kernels, beside a device that
// takes everything else: the scheduler places them on the CPU, and the
// graph computes there.
TEST(HaldenSupport, SchedulerPlacesTheRotaryAndMaskNodesOnTheCpu) {
    fake_device::Config cfg;
    cfg.name           = "HALDEN_GPU1";
    cfg.compute_on_cpu = true;
    cfg.supports_op    = [](const dade_tensor * t) {
        return t->op != DADE_OP_ROPE_APPLY && t->op != DADE_OP_DIAG_MASK_INF && t->op != DADE_OP_DIAG_MASK_ZERO;
    };
    Context ctx(1 << 20, true);
    dade_tensor * a      = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 8, 2, 8, 1);
    dade_tensor * theta  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 8);
    dade_tensor * s      = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 8, 8);
    dade_tensor * scaled = dade_scale(ctx, s, 2.0f);
    dade_tensor * rot    = dade_rope_apply_angles(ctx, a, theta, true);
    dade_tensor * inf    = dade_diag_mask_inf(ctx, s, 0);
    dade_tensor * zero   = dade_diag_mask_zero(ctx, scaled, 1);
    dade_cgraph * gf     = dade_new_graph(ctx);
    for (dade_tensor * t : { rot, inf, zero }) {
        EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), t)) << dade_op_name(t->op);
        dade_build_forward_expand(gf, t);
    }
    EXPECT_EQ(placements(cfg, "HALDEN_FAKE_KERNELS", gf, { rot, inf, zero, scaled }, true),
              (std::vector<std::string>{ "cpu", "cpu", "cpu", "device" }));
}

TEST(HaldenSupport, ProductsByWeightAndInputType) {
    Context ctx(1 << 20, true);
    struct Case { dade_type w, x; bool supported; };
    const Case cases[] = {
        { DADE_TYPE_F16, DADE_TYPE_F32, true },   // rounded to f16 first
        { DADE_TYPE_F16, DADE_TYPE_F16, true },   // the operand type itself
        { DADE_TYPE_F16, DADE_TYPE_BF16, false },
        { DADE_TYPE_F32, DADE_TYPE_F16, false },  // not widened in this build
        { DADE_TYPE_F32, DADE_TYPE_BF16, true },
        { DADE_TYPE_I8, DADE_TYPE_F32, true },    // the int8 product (no scales)
        { DADE_TYPE_I8, DADE_TYPE_F16, false },   // int8 weights take F32 or packed input
        { DADE_TYPE_Q4_K, DADE_TYPE_F32, true },
    };
    for (const Case & c : cases) {
        dade_tensor * w = dade_new_tensor_2d(ctx, c.w, 256, 4);
        dade_tensor * x = dade_new_tensor_2d(ctx, c.x, 256, 2);
        EXPECT_EQ(dade_backend_dev_supports_op(cpu_dev(), dade_mul_mat(ctx, w, x)), c.supported)
            << dade_type_name(c.w) << " x " << dade_type_name(c.x);
    }
}

TEST(HaldenSupport, CopiesOfTheEightBitFloatTypes) {
    Context ctx(1 << 20, true);
    const dade_type f8[] = { DADE_TYPE_F8_E4M3, DADE_TYPE_F8_E5M2 };
    for (dade_type t : f8) {
        for (dade_type other : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
            dade_tensor * from = dade_new_tensor_2d(ctx, other, 64, 4);
            dade_tensor * into = dade_new_tensor_2d(ctx, t, 64, 4);
            const std::string what = std::string(dade_type_name(other)) + " and " + dade_type_name(t);
            EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), dade_cpy(ctx, from, into))) << "into: " << what;
            EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), dade_cpy(ctx, into, from))) << "out of: " << what;
            EXPECT_TRUE(dade_backend_dev_supports_op(
                cpu_dev(), dade_cpy(ctx, dade_transpose(ctx, into), dade_new_tensor_2d(ctx, other, 4, 64))))
                << "out of a transposed view: " << what;
            // a contiguous copy keeps the 8-bit type: it would write one
            EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), dade_cont(ctx, dade_transpose(ctx, into))))
                << "contiguous copy of a transposed " << dade_type_name(t);
            EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), dade_cast(ctx, from, t))) << "cast: " << what;
            EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), node(ctx, DADE_OP_SET_ROWS, t,
                                                                      { from, dade_new_tensor_1d(ctx, DADE_TYPE_I64, 4) })))
                << "rows into: " << what;
        }
    }
    // the other copies keep the shared answers
    dade_tensor * f32 = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 4);
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), dade_cast(ctx, f32, DADE_TYPE_F16)));
    EXPECT_TRUE(dade_backend_dev_supports_op(cpu_dev(), dade_cast(ctx, f32, DADE_TYPE_Q8_0)));
    EXPECT_FALSE(dade_backend_dev_supports_op(cpu_dev(), dade_cast(ctx, f32, DADE_TYPE_IQ2_XS)));
}

// The scheduler asks the support test: an added operator without a kernel
// goes to a device that takes it, never to the CPU.
TEST(HaldenSupport, SchedulerPlacesAnAddedOperatorOffTheCpu) {
    fake_device::Config cfg;
    cfg.name        = "HALDEN_GPU0";
    cfg.supports_op = [](const dade_tensor * t) { return t->op == DADE_OP_SAGE_ATTN; };
    Context ctx(1 << 20, true);
    dade_tensor * a   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 4);
    dade_tensor * att = node(ctx, DADE_OP_SAGE_ATTN, DADE_TYPE_F32, { a, a, a });
    dade_tensor * out = dade_scale(ctx, att, 2.0f);
    dade_cgraph * gf  = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    EXPECT_EQ(placements(cfg, "HALDEN_FAKE", gf, { att, out }, false),
              (std::vector<std::string>{ "device", "cpu" }));
}

TEST(HaldenPlanning, TheAddedKernelsRunOnEveryThread) {
    Context       ctx(1 << 20, true);
    dade_tensor * a = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 8, 2, 8, 1);
    dade_tensor * s = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 8, 8);
    for (dade_tensor * t : { dade_rope_apply(ctx, a, dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 4, 8), false),
                             dade_diag_mask_inf(ctx, s, 0), dade_diag_mask_zero_inplace(ctx, s, 2) }) {
        EXPECT_EQ(dade_get_n_tasks(t, 6), 6) << dade_op_name(t->op);
    }
}

TEST(HaldenPlanningDeathTest, AddedOperatorsWithoutAKernelStopPlanningNamingThemselves) {
    for (dade_op op : kWithoutKernel) {
        EXPECT_DEATH(
            {
                Context ctx(1 << 20, true);
                dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 4);
                dade_cgraph * g = dade_new_graph(ctx);
                dade_build_forward_expand(g, node(ctx, op, DADE_TYPE_F32, { a, a, a }));
                dade_graph_plan(g, 2, nullptr);
            },
            "dade_get_n_tasks: op not implemented: " + std::string(dade_op_name(op)) + "\n.*fatal error")
            << dade_op_name(op);
    }
}

TEST(HaldenPlanningDeathTest, CountSentinelStopsPlanning) {
    EXPECT_DEATH(
        {
            Context ctx(1 << 20, true);
            dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 4);
            dade_cgraph * g = dade_new_graph(ctx);
            dade_build_forward_expand(g, node(ctx, DADE_OP_COUNT, DADE_TYPE_F32, { a }));
            dade_graph_plan(g, 2, nullptr);
        },
        "fatal error");
}

// A copy into an 8-bit float type (and one out of it into I32), computed
// directly on the CPU: the graph fails with the executor's message naming
// the operator, and nothing is written.
TEST(HaldenCompute, CopiesIntoEightBitFloatsFailTheGraph) {
    for (bool into : { true, false }) {
        for (dade_type t : { DADE_TYPE_F8_E4M3, DADE_TYPE_F8_E5M2 }) {
            Context ctx(1 << 20, false);
            dade_tensor * f32 = dade_new_tensor_1d(ctx, into ? DADE_TYPE_F32 : DADE_TYPE_I32, 16);
            dade_tensor * f8  = dade_new_tensor_1d(ctx, t, 16);
            memset(f8->data, 0x3C, 16);
            memset(f32->data, 0, 64);
            dade_tensor * c  = into ? dade_cpy(ctx, f32, f8) : dade_cpy(ctx, f8, f32);
            dade_cgraph * gf = dade_new_graph(ctx);
            dade_build_forward_expand(gf, c);
            test_util::LogCapture cap;
            EXPECT_EQ(dade_graph_compute_with_ctx(ctx, gf, 2), DADE_STATUS_FAILED) << dade_type_name(t);
            EXPECT_NE(cap.text().find("operator CPY"), std::string::npos) << cap.text();
            const uint8_t * bytes = (const uint8_t *) f8->data;
            EXPECT_EQ(bytes[0], 0x3C) << "written into " << dade_type_name(t);
        }
    }
}

} // namespace

} // namespace test_halden_dispatch
