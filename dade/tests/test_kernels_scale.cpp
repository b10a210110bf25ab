// SCALE, CLAMP, LEAKY_RELU and SILU_BACK kernels.

#include "kernel_harness.h"

#include <cmath>

namespace test_kernels_scale {

namespace {

// Runs during static initialization, so the death tests of this file are configured before the
// first of them starts.
const bool death_setup = kh::configure_death_tests();

// Gives the f32 value that remains after v has been stored in type t and read back; types other
// than f16 and bf16 return v unchanged. Expected values go through it once, matching a kernel that
// rounds once on storing.
float round_to(dade_type t, float v) {
    switch (t) {
        case DADE_TYPE_F16:  return dade_fp16_to_fp32(dade_cpu_f32_to_f16(v));
        case DADE_TYPE_BF16: return dade_bf16_to_fp32(dade_fp32_to_bf16(v));
        default:             return v;
    }
}

// Plain == would accept -0 for +0 and reject NaN against NaN. Comparing bits settles the first,
// and the extra test accepts a NaN of any payload.
bool same(float a, float b) {
    return kh::bits(a) == kh::bits(b) || (std::isnan(a) && std::isnan(b));
}

TEST(KernelsScale, ScaleExamples) {
    // The input is always { 1, -3 }. With s = 2 and b = 1 that gives 1 * 2 + 1 = 3 and -3 * 2 + 1
    // = -5; a bias of either zero leaves 2 and -6.
    struct scase { float s, b; float want0, want1; };
    for (scase c : { scase{ 2.0f, 0.0f, 2.0f, -6.0f }, scase{ 2.0f, -0.0f, 2.0f, -6.0f },
                     scase{ 2.0f, 1.0f, 3.0f, -5.0f } }) {
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
        ((float *) x->data)[0] = 1.0f;
        ((float *) x->data)[1] = -3.0f;
        dade_tensor * out = dade_scale_bias(r.ctx, x, c.s, c.b);
        r.compute_all(out);
        EXPECT_EQ(kh::get(out, 0), c.want0);
        EXPECT_EQ(kh::get(out, 1), c.want1);
    }
}

// f32: the product, then the bias added (two roundings); f16 and bf16: one
// fused multiply-add rounded once to the element type. The f32 rows of 45
// take the vector form's groups of eight and a tail, and the portable loop.
TEST(KernelsScale, ScaleEveryTypeAndLayout) {
    for (bool portable : { false, true }) {
        // This switch is not tied to a runner or tensor and lasts beyond the test body, so it is
        // set back to false after the loops.
        dade_ops_force_portable(portable);
        for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
            // The three biases pick the branches of the expected value: zero skips the addition,
            // 0.37 rounds a second time in f32, and NaN, which does not compare equal to zero, is
            // added and turns every element into NaN.
            for (float b : { 0.0f, 0.37f, NAN }) {
                for (bool padded : { false, true }) {
                    for (bool inplace : { false, true }) {
                        kh::runner    r;
                        dade_tensor * x = padded ? kh::padded(r.ctx, t, 45, 3, 2, 1, 3)
                                                 : dade_new_tensor_3d(r.ctx, t, 45, 3, 2);
                        const auto & sp = kh::special_values();
                        // The special values come first and the rest is a sine wave between -9 and
                        // 9, so ordinary numbers of both signs follow the edge cases.
                        kh::fill(x, [&](int64_t k) { return k < (int64_t) sp.size() ? sp[k] : std::sin((float) k) * 9.0f; });
                        // Read back from the tensor, so the inputs already carry the rounding of
                        // f16 or bf16. It must happen before the compute, since the in-place form
                        // overwrites x.
                        const std::vector<float> in  = kh::values(x);
                        const float              s   = 1.7f;
                        dade_tensor *            out = inplace ? dade_scale_bias_inplace(r.ctx, x, s, b)
                                                               : dade_scale_bias(r.ctx, x, s, b);
                        r.compute_all(out);
                        const std::vector<float> got = kh::values(out);
                        // The f16 and bf16 expectation uses fmaf so that product and sum are
                        // rounded together in f32, before the one rounding to the element type.
                        for (size_t k = 0; k < in.size(); ++k) {
                            // a zero bias (either sign) is not added at all: -0 stays -0
                            const float want = t != DADE_TYPE_F32 ? round_to(t, fmaf(s, in[k], b))
                                             : b == 0.0f          ? in[k] * s
                                                                  : in[k] * s + b;
                            ASSERT_TRUE(same(got[k], want)) << dade_type_name(t) << " b " << b << " k " << k << ": "
                                                            << got[k] << " vs " << want << (portable ? " (portable)" : "");
                        }
                    }
                }
            }
        }
    }
    dade_ops_force_portable(false);
}

TEST(KernelsScale, ClampExamples) {
    for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_2d(r.ctx, t, 4, 3);
        const float   v[4] = { -5.0f, 0.5f, 7.0f, NAN };
        kh::fill(x, [&](int64_t k) { return v[k % 4]; });
        dade_tensor * out = dade_clamp(r.ctx, x, 0.0f, 1.0f);
        r.compute_all(out);
        // -5 rises to the lower bound, 7 drops to the upper one, and NaN ends as the upper bound
        // rather than staying NaN. All of these are exact in the three types, so plain equality
        // holds.
        const float want[4] = { 0.0f, 0.5f, 1.0f, 1.0f };
        for (int64_t k = 0; k < 12; ++k) {
            EXPECT_EQ(kh::get(out, k % 4, k / 4), want[k % 4]) << dade_type_name(t);
        }
        // min above max: every element becomes min
        kh::runner    r2;
        dade_tensor * x2 = dade_new_tensor_2d(r2.ctx, t, 4, 3);
        kh::fill(x2, [&](int64_t k) { return v[k % 4]; });
        // The outcome fits applying the upper bound first and the lower bound last: 0.5 becomes -1
        // and then 2, and NaN takes the same path. Swapping the two steps would give -1
        // everywhere.
        dade_tensor * o2 = dade_clamp(r2.ctx, x2, 2.0f, -1.0f);
        r2.compute_all(o2);
        for (int64_t k = 0; k < 12; ++k) {
            EXPECT_EQ(kh::get(o2, k % 4, k / 4), 2.0f);
        }
    }
}

TEST(KernelsScale, LeakyRelu) {
    for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_1d(r.ctx, t, 4);
        // One input for each case: negative, positive, negative zero and NaN. -2 * 0.1 = -0.2 is
        // not exact, so its expectation is rounded to the element type.
        const float   v[4] = { -2.0f, 3.0f, -0.0f, NAN };
        kh::fill(x, [&](int64_t k) { return v[k]; });
        dade_tensor * out = dade_leaky_relu(r.ctx, x, 0.1f, false);
        r.compute_all(out);
        EXPECT_EQ(kh::get(out, 0), round_to(t, -0.2f));
        EXPECT_EQ(kh::get(out, 1), 3.0f);
        // The result is a positive part plus the slope times a negative part. Neither -0 nor NaN
        // is above or below zero, so both parts are zero and the sum is +0.
        EXPECT_EQ(kh::bits(kh::get(out, 2)), 0u) << "-0 gives +0";
        EXPECT_EQ(kh::bits(kh::get(out, 3)), 0u) << "NaN gives +0";
    }
}

// Rows not evenly spaced (a permuted tensor) are read and written where they lie.
TEST(KernelsScale, LeakyReluAndSiluBackOnPermutedRows) {
    kh::runner    r;
    dade_tensor * base = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 6, 4, 3, 2);
    kh::fill_uniform(base, 3, -4.0f, 4.0f);
    dade_tensor * x   = dade_permute(r.ctx, base, 0, 2, 1, 3); // [6, 3, 4, 2], rows not evenly spaced
    dade_tensor * out = dade_leaky_relu(r.ctx, x, 0.25f, false);
    r.compute_all(out);
    // The expectation splits v into its negative and positive part: -4 gives 0.25 * -4 + 0 = -1,
    // and 3 gives 0 + 3 = 3. Input and output are addressed by the same four indices, so their
    // differing strides do not matter.
    kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float v = kh::get(x, i0, i1, i2, i3);
        ASSERT_EQ(kh::get(out, i0, i1, i2, i3), fmaf(0.25f, v < 0 ? v : 0.0f, v > 0 ? v : 0.0f));
    });
}

TEST(KernelsScale, SiluBackMatchesTheDerivative) {
    for (dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
        kh::runner    r;
        dade_tensor * dy = dade_new_tensor_3d(r.ctx, t, 37, 5, 2);
        dade_tensor * x  = dade_new_tensor_3d(r.ctx, t, 37, 5, 2);
        kh::fill_uniform(dy, 1, -2.0f, 2.0f);
        kh::fill_uniform(x, 2, -8.0f, 8.0f);
        // Plants a point with an exact answer: at x = 0 the sigmoid is 0.5 and the x term
        // vanishes, so dy = 1 gives 0.5 in either type.
        kh::set(x, 0.0f, 0, 0, 0);
        kh::set(dy, 1.0f, 0, 0, 0);
        dade_tensor * out = dade_silu_back(r.ctx, dy, x);
        r.compute_all(out);
        EXPECT_EQ(kh::get(out, 0, 0, 0), 0.5f);
        kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            // x and dy are read back from the tensors, so f16 storage rounding is already in them.
            // The reference is then worked out in double: the derivative of x * s(x) is s * (1 + x
            // * (1 - s)), times dy.
            const double xv = kh::get(x, i0, i1, i2), g = kh::get(dy, i0, i1, i2);
            const double s  = 1.0 / (1.0 + std::exp(-xv));
            const double want = g * s * (1.0 + xv * (1.0 - s));
            // f32 rounding of the terms of 1 + x(1 - s), which may cancel, and of the product
            double tol = 6e-7 * std::fabs(g) * s * (1.0 + std::fabs(xv));
            // Storing the result in f16 adds up to half a unit in the last place, a relative
            // 2^-11, and the small absolute term covers results so near zero that the relative one
            // vanishes.
            if (t == DADE_TYPE_F16) {
                tol += std::ldexp(1.0, -11) * std::fabs(want) + 6e-8;
            }
            ASSERT_NEAR(kh::get(out, i0, i1, i2), want, tol) << dade_type_name(t);
        });
    }
}

TEST(KernelsScaleDeathTest, Refusals) {
    kh::runner    r;
    // i32 is a type none of the next three kernels serves, and each has to abort rather than read
    // the integers as floats.
    dade_tensor * q = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 4);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_clamp(r.ctx, q, 0, 1)), kh::abort_re("fatal error"));
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_leaky_relu(r.ctx, q, 0.1f, false)), kh::abort_re("fatal error"));
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_scale(r.ctx, q, 2.0f)), kh::abort_re("fatal error"));
    dade_tensor * b = dade_new_tensor_1d(r.ctx, DADE_TYPE_BF16, 4);
    // The same tensor is passed twice so that the types agree and only the lack of bf16 support
    // can cause the abort.
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_silu_back(r.ctx, b, b)), kh::abort_re("fatal error"));
    dade_tensor * f = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    dade_tensor * h = dade_new_tensor_1d(r.ctx, DADE_TYPE_F16, 4);
    // f32 and f16 are each served when used for both operands, so what is refused here is the mix.
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_silu_back(r.ctx, f, h)),
                 kh::assert_re("src1->type == src0->type && dst->type == src0->type"));
    // The type is one clamp accepts, but after the transpose neighbours in a row are no longer one
    // element apart, which the kernel requires.
    dade_tensor * tr = kh::transposed(r.ctx, DADE_TYPE_F32, 4, 3);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_clamp(r.ctx, tr, 0, 1)), kh::assert_re("src0->nb[0] == sizeof(T)"));
}

} // namespace

}  // namespace test_kernels_scale
