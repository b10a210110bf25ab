// The diagonal masks (DIAG_MASK_INF, DIAG_MASK_ZERO) on the CPU against a
// plain loop: element (i, j) of every matrix takes the fill value exactly
// when i > j + n_past and keeps the source otherwise, for n_past 0 and 2, a
// square and a wide matrix, several matrices, at 1, 3 and 8 threads; the
// in-place form gives the copying form's values. The builders refuse
// non-F32 tensors and the in-place one a non-contiguous tensor; the support
// test and the executor's filter decline what the kernel cannot compute.

#include <gtest/gtest.h>

#include "kernel_harness.h"
#include "test_util.h"

#include "dade-backend.h"
#include "dade-cpu.h"

#include <math.h>

#include <string>

namespace test_halden_masks {

namespace {

const bool death_configured = test_util::configure_death_tests();

struct Case {
    const char * name;
    int64_t      nc, nr, n2, n3;
    int          n_past;
    bool         inf;
    bool         inplace;
};

const Case kCases[] = {
    { "square, n_past 0, -inf", 6, 6, 1, 1, 0, true, false },
    { "square, n_past 0, -inf, in place", 6, 6, 1, 1, 0, true, true },
    { "square, n_past 2, zero", 7, 7, 2, 1, 2, false, false },
    { "wide, n_past 2, -inf, in place", 9, 4, 3, 2, 2, true, true },
    { "tall, n_past 0, zero, in place", 3, 8, 2, 1, 0, false, true },
    { "n_past past every column", 4, 3, 1, 1, 5, true, false },
};

dade_tensor * masked(dade_context * ctx, dade_tensor * a, const Case & c) {
    if (c.inf) {
        return c.inplace ? dade_diag_mask_inf_inplace(ctx, a, c.n_past) : dade_diag_mask_inf(ctx, a, c.n_past);
    }
    return c.inplace ? dade_diag_mask_zero_inplace(ctx, a, c.n_past) : dade_diag_mask_zero(ctx, a, c.n_past);
}

kh::run_opts through_graph() {
    kh::run_opts o;
    o.through_graph = true;
    return o;
}

TEST(HaldenDiagMask, FillsAboveTheShiftedDiagonal) {
    for (const Case & c : kCases) {
        SCOPED_TRACE(c.name);
        kh::runner    r(1);
        dade_tensor * a = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.nc, c.nr, c.n2, c.n3);
        kh::fill(a, [](int64_t k) { return 1.0f + (float) k; });
        dade_tensor * out = masked(r.ctx, a, c);
        ASSERT_EQ(out->op, c.inf ? DADE_OP_DIAG_MASK_INF : DADE_OP_DIAG_MASK_ZERO);
        EXPECT_EQ(out->data == a->data, c.inplace);
        for (int n : { 1, 3, 8 }) {
            r.compute(out, n, through_graph());
            int64_t k = 0, filled = 0;
            test_util::for_each_index(out, [&](int64_t i, int64_t j, int64_t i2, int64_t i3) {
                const float source = 1.0f + (float) k++;
                const float got    = kh::get(out, i, j, i2, i3);
                if (i > j + c.n_past) {
                    filled++;
                    EXPECT_EQ(got, c.inf ? -INFINITY : 0.0f) << i << ", " << j << " at " << n << " threads";
                } else {
                    EXPECT_EQ(got, source) << i << ", " << j << " at " << n << " threads";
                }
            });
            if (c.n_past == 0 && c.nc == c.nr) {
                // the strict upper triangle of each matrix
                EXPECT_EQ(filled, c.n2 * c.n3 * c.nc * (c.nc - 1) / 2);
            }
        }
    }
}

TEST(HaldenDiagMask, InPlaceEqualsTheCopyingForm) {
    for (bool inf : { true, false }) {
        std::vector<uint8_t> results[2];
        for (bool inplace : { false, true }) {
            kh::runner    r(1);
            dade_tensor * a = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 5, 5, 3, 1);
            kh::fill_uniform(a, 11);
            const Case    c   = { "", 5, 5, 3, 1, 1, inf, inplace };
            dade_tensor * out = masked(r.ctx, a, c);
            r.compute(out, 3, through_graph());
            results[inplace] = kh::bytes(out);
        }
        EXPECT_TRUE(results[0] == results[1]) << (inf ? "-inf" : "zero");
    }
}

TEST(HaldenDiagMask, SupportAndFilters) {
    test_util::Context ctx(1 << 16, true);
    dade_backend_dev_t cpu = dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0);
    dade_tensor *      a   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 4);
    for (dade_tensor * t : { dade_diag_mask_inf(ctx, a, 0), dade_diag_mask_zero_inplace(ctx, a, 1) }) {
        EXPECT_TRUE(dade_backend_dev_supports_op(cpu, t)) << dade_op_name(t->op);
        EXPECT_TRUE(dade_cpu_node_has_kernel(t, false));
    }
    // nodes made by hand past the builders: an f16 source, a permuted one
    dade_tensor * f16 = dade_diag_mask_inf(ctx, a, 0);
    f16->src[0]       = dade_new_tensor_2d(ctx, DADE_TYPE_F16, 4, 4);
    dade_tensor * permuted = dade_diag_mask_zero(ctx, a, 0);
    permuted->src[0]       = dade_transpose(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 4));
    for (dade_tensor * t : { f16, permuted }) {
        EXPECT_FALSE(dade_backend_dev_supports_op(cpu, t));
        EXPECT_FALSE(dade_cpu_node_has_kernel(t, false));
    }
}

TEST(HaldenDiagMaskDeathTest, BuildersAndKernelRefuse) {
    EXPECT_DEATH(
        {
            test_util::Context ctx(1 << 16, true);
            dade_diag_mask_inf(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F16, 4, 4), 0);
        },
        test_util::assert_re("a->type == DADE_TYPE_F32"));
    EXPECT_DEATH(
        {
            test_util::Context ctx(1 << 16, true);
            dade_diag_mask_zero_inplace(ctx, dade_transpose(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 4)), 0);
        },
        test_util::assert_re("dade_is_contiguous(a)"));
    EXPECT_DEATH(
        {
            kh::runner    r(1);
            dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 4);
            r.compute(dade_diag_mask_inf(r.ctx, a, -1), 1, through_graph());
        },
        test_util::assert_re("n_past >= 0"));
}

} // namespace

} // namespace test_halden_masks
