// OUT_PROD against a double-precision reference and, bit for bit, against
// the plain chain of fused multiply-adds in ascending source-row order, over
// shapes, slice broadcasting, layouts, element types, vector forms and 1, 2,
// 3 and 8 threads; and its refusals.

#include "test_kernels2_util.h"

namespace test_kernels2_outer {

namespace {

const bool death_setup = kh::configure_death_tests();
const bool registered  = k2::register_kernels();

void fill_src0(struct dade_tensor * a, uint32_t seed) {
    if (a->type == DADE_TYPE_F32 || a->type == DADE_TYPE_F16) {
        kh::fill_uniform(a, seed);
        return;
    }
    k2::quantise_rows(a, seed);
}

void check(const struct dade_tensor * a, const struct dade_tensor * b, const struct dade_tensor * out,
           const std::string & what) {
    const int64_t r2 = out->ne[2] / a->ne[2], r3 = out->ne[3] / a->ne[3];
    for (int64_t i3 = 0; i3 < out->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < out->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < out->ne[1]; ++i1) {
                std::vector<float>  chain(out->ne[0], 0.0f);
                std::vector<double> ref(out->ne[0], 0.0), mag(out->ne[0], 0.0);
                for (int64_t j = 0; j < a->ne[1]; ++j) {
                    const std::vector<float> x = k2::row_f32(a, j, i2 / r2, i3 / r3);
                    const float              s = kh::get(b, i1, j, i2, i3);
                    for (int64_t i0 = 0; i0 < out->ne[0]; ++i0) {
                        chain[i0] = fmaf(x[i0], s, chain[i0]);
                        ref[i0] += (double) x[i0] * s;
                        mag[i0] += std::fabs((double) x[i0] * s);
                    }
                }
                for (int64_t i0 = 0; i0 < out->ne[0]; ++i0) {
                    const float got = kh::get(out, i0, i1, i2, i3);
                    ASSERT_TRUE(k2::same_bits(got, chain[i0]))
                        << what << " at " << i0 << "," << i1 << "," << i2 << "," << i3 << ": " << got << " want "
                        << chain[i0];
                    ASSERT_TRUE(k2::near(got, ref[i0], 1e-6 * mag[i0] + 1e-30)) << what;
                }
            }
}

TEST(KernelsOutProd, F32OverRowLengthsSourceBlocksAndBroadcasting) {
    struct tc {
        int64_t ne00, ne01, ne10, ne02, ne03, ne12, ne13;
    };
    const tc cases[] = {
        { 1, 31, 3, 1, 1, 1, 1 },   { 31, 32, 5, 1, 1, 1, 1 },  { 32, 33, 17, 1, 1, 1, 1 },
        { 33, 64, 2, 1, 1, 1, 1 },  { 100, 7, 40, 2, 1, 4, 1 }, { 40, 65, 3, 1, 2, 2, 4 },
        { 64, 1, 19, 1, 1, 1, 1 },
        // source rows past one pass and past two with a remainder, dst rows
        // past one group and not a multiple of the register tile, elements
        // in blocks of 32 and 8 with a tail (an attention's value product),
        // and rows of elements past one block of columns (its scores)
        { 45, 130, 53, 1, 1, 1, 1 }, { 72, 193, 26, 2, 1, 4, 1 }, { 300, 64, 29, 1, 1, 1, 1 },
        { 557, 9, 7, 1, 1, 2, 1 },
        // source rows past one pass of 256 and past two with a remainder
        // (an attention's value product over more keys)
        { 129, 257, 31, 1, 1, 1, 1 }, { 40, 600, 27, 2, 1, 4, 1 },
    };
    for (const tc & c : cases) {
        for (k2::layout lb : { k2::layout::contiguous, k2::layout::transposed }) {
            for (k2::form f : { k2::form::picked, k2::form::avx2, k2::form::portable }) {
                k2::form_scope       hold(f);
                kh::runner           r;
                struct dade_tensor * a = k2::make(r.ctx, DADE_TYPE_F32, { { c.ne00, c.ne01, c.ne02, c.ne03 } },
                                                  k2::layout::padded);
                struct dade_tensor * b = k2::make(r.ctx, DADE_TYPE_F32, { { c.ne10, c.ne01, c.ne12, c.ne13 } }, lb);
                kh::fill_uniform(a, 1);
                kh::fill_uniform(b, 2);
                struct dade_tensor * out = dade_out_prod(r.ctx, a, b);
                r.compute_all(out);
                check(a, b, out,
                      "f32 " + std::to_string(c.ne00) + "x" + std::to_string(c.ne01) + " " + k2::str(lb) + " " +
                          k2::str(f));
            }
        }
    }
}

TEST(KernelsOutProd, ConvertedRowTypes) {
    for (dade_type t : { DADE_TYPE_F16, DADE_TYPE_Q8_0, DADE_TYPE_Q4_K, DADE_TYPE_F8_E4M3 }) {
        for (int64_t ne01 : { 1, 9 }) {
            const int64_t        ne00 = dade_blck_size(t) == 256 ? 256 : 64;
            kh::runner           r;
            struct dade_tensor * a = dade_new_tensor_4d(r.ctx, t, ne00, ne01, 2, 1);
            struct dade_tensor * b = k2::make(r.ctx, DADE_TYPE_F32, { { 11, ne01, 2, 1 } }, k2::layout::transposed);
            fill_src0(a, 3);
            kh::fill_uniform(b, 4);
            struct dade_tensor * out = dade_out_prod(r.ctx, a, b);
            r.compute_all(out);
            check(a, b, out, std::string(dade_type_name(t)) + " rows " + std::to_string(ne01));
        }
    }
}

TEST(KernelsOutProd, NoSourceRowsGiveZeros) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 5, 0);
    struct dade_tensor * b   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 3, 0);
    struct dade_tensor * out = dade_out_prod(r.ctx, a, b);
    r.compute_all(out);
    for (float v : kh::values(out)) {
        EXPECT_EQ(kh::bits(v), 0u);
    }
}

TEST(KernelsOutProdDeath, SliceBroadcastOfConvertedRowsIsRefused) {
    for (dade_type t : { DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
        kh::runner           r;
        struct dade_tensor * a = dade_new_tensor_3d(r.ctx, t, 32, 4, 1);
        struct dade_tensor * b = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 3, 4, 2);
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_out_prod(r.ctx, a, b)), kh::assert_re("ne02 == ne12"))
            << dade_type_name(t);
    }
}

TEST(KernelsOutProdDeath, UnservedTypesAreRefused) {
    for (dade_type t : { DADE_TYPE_BF16, DADE_TYPE_Q8_1 }) {
        kh::runner           r;
        struct dade_tensor * a = dade_new_tensor_2d(r.ctx, t, 32, 4);
        struct dade_tensor * b = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 3, 4);
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_out_prod(r.ctx, a, b)), kh::abort_re("fatal error"))
            << dade_type_name(t);
    }
}

// Row i01 of src1 is read for every row of src0: fewer src1 rows would be
// read past their end.
TEST(KernelsOutProdDeath, FewerSecondSourceRowsAreRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 6);
    struct dade_tensor * b   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 3, 6);
    struct dade_tensor * out = dade_out_prod(r.ctx, a, b);
    out->src[1]              = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 3, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("ne11 == ne01"));
}

} // namespace

}  // namespace test_kernels2_outer
