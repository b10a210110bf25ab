// Image-to-column transforms and convolutions against direct
// double-precision convolutions, over kernels, strides, paddings,
// dilations, channels, batches, f16 kernels and thread counts; the adjoint
// identity of IM2COL and IM2COL_BACK; a forced small work buffer for the
// batched patch path; and the refusals.

#include "test_kernels3_util.h"

namespace test_kernels3_conv {

namespace {

// Holds the patch transforms and the convolutions built on them against nested loops that follow
// the definition, tap by tap. The shared case table and ref_conv2d serve both the composite route
// (patches, then a product) and the direct operator, while ref_im2col gives the patches alone. The
// loops append expected values in the output's own order, width innermost, so the lists can be
// compared position by position. Copies and runs of two vector forms must agree exactly; sums get
// a small tolerance unless the order of additions is fixed. Switches that force a form outlive a
// runner and are put back by the test that sets them.
const bool death_setup = kh::configure_death_tests();
// Fills the kernel table during static initialisation; the value itself says nothing more than
// that the call was made.
const bool kernels_set = k3::register_kernels();

using kh::get;

// f32 value as stored in half precision.
double h(double v) {
    // Goes to f32 first and then to half and back, as a stored f32 value would. A value that is
    // already exact in half precision comes back unchanged, so applying it twice does no harm.
    return dade_fp16_to_fp32(dade_fp32_to_fp16((float) v));
}

// Output extent of a convolution.
int64_t out_extent(int64_t in, int64_t k, int s, int p, int d) {
    // d * (k - 1) + 1 is the span of the dilated kernel, and the division drops a last step that
    // does not fit. For in = 11, k = 4, s = 2, p = 1, d = 3: (11 + 2 - 9 - 1) / 2 + 1 = 2. The
    // span must fit the padded input and s must not be 0.
    return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

struct conv2_case {
    int64_t IW, IH, IC, N, KW, KH, OC;
    // Index 0 belongs to the width and index 1 to the height, for stride, padding and dilation
    // alike.
    int     s0, s1, p0, p1, d0, d1;
};

// In the fifth case the width is padded by 4 while the kernel reaches over 2 columns, so output
// column 0 taps columns -4 and -3 and the last one columns 8 and 9 of a 6-wide input: both sums
// are empty and must come out as zero.
const conv2_case conv2_cases[] = {
    { 5, 4, 1, 1, 1, 1, 2, 1, 1, 0, 0, 1, 1 },  // 1x1: a product over channels
    { 7, 6, 3, 2, 3, 3, 4, 1, 1, 1, 1, 1, 1 },  // padding 1, 3x3
    { 9, 8, 2, 1, 3, 2, 3, 2, 2, 0, 1, 1, 1 },  // stride 2
    { 9, 9, 2, 2, 3, 3, 2, 1, 1, 2, 2, 2, 2 },  // dilation 2
    { 6, 7, 4, 1, 2, 3, 5, 3, 1, 4, 0, 1, 2 },  // padding wider than the reach at the borders
    { 11, 3, 5, 3, 4, 1, 3, 2, 1, 1, 0, 3, 1 }, // mixed
};

// Direct 2-D convolution of a [IW, IH, IC, N] input with a [KW, KH, IC, OC]
// kernel, as [OW, OH, OC, N]; `round_in` rounds the input to half precision.
std::vector<double> ref_conv2d(const conv2_case & c, const dade_tensor * in, const dade_tensor * knl, bool round_in) {
    const int64_t OW = out_extent(c.IW, c.KW, c.s0, c.p0, c.d0), OH = out_extent(c.IH, c.KH, c.s1, c.p1, c.d1);
    // Values are appended with ox innermost, then oy, oc and n, which is the memory order of a
    // contiguous [OW, OH, OC, N] tensor.
    std::vector<double> out;
    for (int64_t n = 0; n < c.N; ++n)
        for (int64_t oc = 0; oc < c.OC; ++oc)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox) {
                    double s = 0;
                    for (int64_t ic = 0; ic < c.IC; ++ic)
                        for (int64_t ky = 0; ky < c.KH; ++ky)
                            for (int64_t kx = 0; kx < c.KW; ++kx) {
                                // With dilation 2 and padding 2, output 0 taps positions -2, 0 and
                                // 2: the first lies in the padding, the other two in the input.
                                const int64_t x = ox * c.s0 + kx * c.d0 - c.p0, y = oy * c.s1 + ky * c.d1 - c.p1;
                                // Padding counts as zeros, so leaving the tap out of a sum gives
                                // the same result as adding it.
                                if (x < 0 || x >= c.IW || y < 0 || y >= c.IH) continue;
                                const double v = get(in, x, y, ic, n);
                                // Rounding the input models a route that stores its patches in
                                // half precision. The kernel needs no such step, since get reads
                                // it as already stored in its own type.
                                s += (round_in ? h(v) : v) * get(knl, kx, ky, ic, oc);
                            }
                    out.push_back(s);
                }
    return out;
}

// ---------------------------------------------------------------------------
// IM2COL
// ---------------------------------------------------------------------------

// Expected IM2COL output (2-D when is_2D, else 1-D with IH = KH = 1).
std::vector<double> ref_im2col(const dade_tensor * in, int64_t KW, int64_t KH, int64_t OW, int64_t OH, int s0, int s1,
                               int p0, int p1, int d0, int d1, bool is_2D) {
    // A 1-D input is [IW, IC, N], so channels and images sit one dimension lower than in 2-D.
    // Taking IH as 1 lets the same loops serve both.
    const int64_t IW = in->ne[0], IH = is_2D ? in->ne[1] : 1, IC = is_2D ? in->ne[2] : in->ne[1],
                  N = is_2D ? in->ne[3] : in->ne[2];
    std::vector<double> out;
    for (int64_t n = 0; n < N; ++n)
        for (int64_t oh = 0; oh < OH; ++oh)
            for (int64_t ow = 0; ow < OW; ++ow)
                for (int64_t ic = 0; ic < IC; ++ic)
                    for (int64_t kh = 0; kh < KH; ++kh)
                        for (int64_t kw = 0; kw < KW; ++kw) {
                            // In the 1-D calls oh, kh, and p1 are 0, so ih stays 0 and passes the
                            // range test below; only iw decides.
                            const int64_t ih = oh * s1 + kh * d1 - p1, iw = ow * s0 + kw * d0 - p0;
                            if (ih < 0 || ih >= IH || iw < 0 || iw >= IW) {
                                // Unlike in a sum, a padding tap must leave its zero behind:
                                // skipping it would shift all later values of the list.
                                out.push_back(0.0);
                            } else {
                                out.push_back(is_2D ? get(in, iw, ih, ic, n) : get(in, iw, ic, n));
                            }
                        }
    return out;
}

TEST(KernelsIm2col, TwoDimensionalMatchesReference) {
    for (const auto & c : conv2_cases) {
        for (auto types : { std::make_pair(DADE_TYPE_F32, DADE_TYPE_F32), std::make_pair(DADE_TYPE_F32, DADE_TYPE_F16),
                            std::make_pair(DADE_TYPE_F16, DADE_TYPE_F16) }) {
            // The first type of the pair is the input's and the second the output's. Padded rows
            // leave a gap in memory after each row, so a kernel that ignores nb[1] reads wrong
            // values.
            for (bool padded_rows : { false, true }) {
                kh::runner    r;
                // The kernel is left unfilled, because the expected patches depend on its extents
                // alone.
                dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.KW, c.KH, c.IC, c.OC);
                dade_tensor * in  = padded_rows ? kh::padded(r.ctx, types.first, c.IW, c.IH, c.IC, c.N, 3)
                                                : dade_new_tensor_4d(r.ctx, types.first, c.IW, c.IH, c.IC, c.N);
                kh::fill_uniform(in, 7, -2.0f, 2.0f);
                dade_tensor * out =
                    dade_im2col(r.ctx, knl, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, true, types.second);
                r.compute_all(out);
                std::vector<double> want = ref_im2col(in, c.KW, c.KH, out->ne[1], out->ne[2], c.s0, c.s1, c.p0,
                                                      c.p1, c.d0, c.d1, true);
                if (types.second == DADE_TYPE_F16) {
                    // The expected values are rounded as the output stores them. For an F16 input
                    // this changes nothing, as its values are exact already.
                    for (auto & w : want) w = h(w);
                }
                // Both tolerances are 0: patches are copies, with one well-defined rounding at
                // most, so a difference means a wrong tap.
                k3::expect_close(kh::values(out).data(), want, 0, 0,
                                 "im2col " + k3::shape(in) + (padded_rows ? " padded rows" : ""));
            }
        }
    }
}

TEST(KernelsIm2col, OneDimensionalMatchesReference) {
    struct c1 {
        int64_t IL, IC, N, K;
        // A dilation of 0 makes all taps of a patch read the same input. In the last case, with
        // padding 1, position ow holds input ow - 1 three times over, or three zeros at the ends.
        int     s0, p0, d0;
    };
    // (then: rows split unevenly among the threads, taps past both ends with
    // dilation, positions whose every tap is padding, and a dilation of 0)
    for (const c1 & c : { c1{ 10, 3, 2, 3, 1, 0, 1 }, c1{ 9, 2, 1, 4, 2, 2, 1 }, c1{ 12, 4, 3, 3, 1, 1, 3 },
                          c1{ 37, 5, 2, 7, 1, 6, 2 }, c1{ 23, 3, 3, 5, 3, 4, 1 }, c1{ 4, 2, 1, 3, 1, 5, 1 },
                          c1{ 6, 2, 1, 3, 1, 1, 0 } }) {
        kh::runner    r;
        // The 5 output channels of the kernel have no part in the patches; the extents that count
        // are K and IC.
        dade_tensor * knl = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.K, c.IC, 5);
        dade_tensor * in  = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.IL, c.IC, c.N);
        kh::fill_uniform(in, 3);
        // The second axis does not exist in 1-D, so its stride, padding and dilation are passed as
        // 0, to the operator and to the reference alike.
        dade_tensor * out = dade_im2col(r.ctx, knl, in, c.s0, 0, c.p0, 0, c.d0, 0, false, DADE_TYPE_F32);
        r.compute_all(out);
        k3::expect_close(k3::f(out), ref_im2col(in, c.K, 1, out->ne[1], 1, c.s0, 0, c.p0, 0, c.d0, 0, false), 0, 0,
                         "im2col 1d " + k3::shape(in));
    }
}

TEST(KernelsIm2col, HalfPrecisionRounding) {
    // f32 to f16: 1 + 2^-11 is a tie that rounds to 1, 65520 overflows
    kh::runner    r;
    // With a 1 x 1 kernel and one channel a patch is a single value, so output i is the conversion
    // of input i and nothing else.
    dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 1, 1, 1, 1);
    dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 3, 1, 1, 1);
    k3::f(in)[0]      = 1.0f + 1.0f / 2048.0f;
    // 65504 is the largest finite half; 65520 lies midway between it and 65536, and rounding to
    // even takes it up to infinity.
    k3::f(in)[1]      = 65520.0f;
    k3::f(in)[2]      = -0.0f;
    dade_tensor * out = dade_im2col(r.ctx, knl, in, 1, 1, 0, 0, 1, 1, true, DADE_TYPE_F16);
    r.compute_all(out);
    const dade_fp16_t * o = (const dade_fp16_t *) out->data;
    // The raw patterns are compared, since 0x8000 is -0 and would equal +0 as a float. 0x3C00 is 1
    // and 0x7C00 is +infinity.
    EXPECT_EQ(o[0], 0x3C00);
    EXPECT_EQ(o[1], 0x7C00);
    EXPECT_EQ(o[2], 0x8000);
}

// Single precision into half: the rows gathered and converted in lanes give
// the bits of each value's own conversion, at 8, 3, 2 and 1 threads, over
// rows of every length modulo the lanes, padding, strides, dilation, a
// padded input and the values whose rounding is special (ties, overflow,
// half-precision subnormals, infinities, NaN payloads, -0).
TEST(KernelsIm2col, HalfVectorFormKeepsThePortableBits) {
    // The shared table is copied so that rows of other lengths can be added without changing the
    // cases of the other tests.
    std::vector<conv2_case> cases(std::begin(conv2_cases), std::end(conv2_cases));
    cases.push_back({ 19, 5, 3, 1, 3, 3, 2, 1, 1, 1, 1, 1, 1 });  // 27 values a row: three lanes and a tail
    cases.push_back({ 13, 2, 1, 1, 7, 1, 2, 1, 1, 3, 0, 1, 1 });  // 7 values a row: the tail alone
    cases.push_back({ 64, 9, 16, 1, 3, 3, 2, 2, 2, 1, 1, 1, 1 }); // a VAE's downsampling convolution
    // Given as bit patterns because float literals cannot spell out NaN payloads.
    const uint32_t special[] = { 0x3f801000u, 0x3f803000u, 0x477fefffu, 0x477ff000u, 0x33800000u, 0x33000001u,
                                 0x38800000u, 0x387fc000u, 0x80000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u,
                                 0x7fa00000u, 0xffc12345u, 0x7f800001u, 0x00000001u };
    for (const conv2_case & c : cases) {
        for (bool padded_rows : { false, true }) {
            kh::runner    r;
            dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, c.KW, c.KH, c.IC, c.OC);
            dade_tensor * in  = padded_rows ? kh::padded(r.ctx, DADE_TYPE_F32, c.IW, c.IH, c.IC, c.N, 3)
                                            : dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.IW, c.IH, c.IC, c.N);
            // The range goes past the largest finite half, 65504, so ordinary random values
            // overflow now and then as well.
            kh::fill_uniform(in, 11, -70000.0f, 70000.0f);
            // Every fifth value is replaced, working through the patterns in turn. A small input
            // meets just the first ones: the 20 values of the first case take four.
            for (int64_t i = 0; i < c.IW * c.IH * c.IC * c.N; i += 5) {
                // Splits the running index into coordinates, width first. In a 19 x 5 x 3 input, i
                // = 100 is x = 5, y = 0, channel 1. The address is then formed from nb, which
                // keeps it right when rows are padded.
                const int64_t x = i % c.IW, y = i / c.IW % c.IH, ch = i / (c.IW * c.IH) % c.IC,
                              n = i / (c.IW * c.IH * c.IC);
                float * at = (float *) ((char *) in->data + x * in->nb[0] + y * in->nb[1] + ch * in->nb[2] +
                                        n * in->nb[3]);
                // Copied as bytes so that a NaN arrives with its payload intact, which a trip
                // through a float conversion need not preserve.
                std::memcpy(at, &special[size_t(i / 5) % std::size(special)], sizeof(float));
            }
            dade_tensor * out = dade_im2col(r.ctx, knl, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, true, DADE_TYPE_F16);
            // The portable result is the yardstick. The switch has to be off again before the
            // second run, or the portable form would be compared with itself.
            dade_ops_force_portable(true);
            const std::vector<uint8_t> portable = r.compute_all(out);
            dade_ops_force_portable(false);
            const std::vector<uint8_t> vector = r.compute_all(out);
            // The vectors hold bytes, so equality here covers NaN payloads and the sign of zero.
            EXPECT_TRUE(vector == portable) << "im2col " << k3::shape(in) << (padded_rows ? " padded rows" : "");
        }
    }
}

// IM2COL followed by the product with the kernel is the convolution.
TEST(KernelsIm2col, ProductEqualsDirectConvolution) {
    for (const auto & c : conv2_cases) {
        // Half-precision kernels are tried as well; the reference reads them after rounding, so
        // their loss is on both sides of the comparison.
        for (enum dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            kh::runner    r;
            dade_tensor * knl = dade_new_tensor_4d(r.ctx, kt, c.KW, c.KH, c.IC, c.OC);
            dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.IW, c.IH, c.IC, c.N);
            kh::fill_uniform(knl, 1);
            kh::fill_uniform(in, 2);
            // Unlike dade_conv_2d_direct, this builds the convolution from separate nodes, so the
            // last node brings the patch transform and the product with it.
            dade_tensor * out = dade_conv_2d(r.ctx, knl, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
            r.compute_all(out);
            // the composite form passes the input through f16 patches
            k3::expect_close(kh::values(out).data(), ref_conv2d(c, in, knl, true), 1e-5, 1e-5,
                             "im2col conv " + k3::shape(in) + " kernel " + dade_type_name(kt));
        }
    }
    // 1-D
    kh::runner    r;
    dade_tensor * knl = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 3, 2, 4);
    dade_tensor * in  = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 11, 2, 2);
    kh::fill_uniform(knl, 5);
    kh::fill_uniform(in, 6);
    dade_tensor * out = dade_conv_1d(r.ctx, knl, in, 2, 1, 1);
    r.compute_all(out);
    // (11 + 2 - 2 - 1) / 2 + 1 = 6 output positions.
    const int64_t       OL = out_extent(11, 3, 2, 1, 1);
    std::vector<double> want;
    for (int64_t n = 0; n < 2; ++n)
        for (int64_t oc = 0; oc < 4; ++oc)
            for (int64_t o = 0; o < OL; ++o) {
                double s = 0;
                for (int64_t ic = 0; ic < 2; ++ic)
                    for (int64_t k = 0; k < 3; ++k) {
                        // Stride 2 and padding 1 written out. Position 0 starts at x = -1 and
                        // position 5 ends at x = 11, so both ends lose one tap to the padding.
                        const int64_t x = o * 2 + k - 1;
                        // The input is rounded to half precision, as the patches are, and the
                        // kernel is used as it stands.
                        if (x >= 0 && x < 11) s += h(get(in, x, ic, n)) * get(knl, k, ic, oc);
                    }
                want.push_back(s);
            }
    k3::expect_close(kh::values(out).data(), want, 1e-5, 1e-5, "conv_1d");
}

// <im2col(x), y> = <x, im2col_back(y)>
TEST(KernelsIm2col, AdjointIdentity) {
    // The check needs no reference for im2col_back: if it is the true transpose of im2col, the two
    // inner products agree for arbitrary x and y. A tap dropped or counted twice by one side
    // breaks the equality.
    for (const auto & c : conv2_cases) {
        for (bool is_2D : { true, false }) {
            kh::runner    r1, r2;
            // The kernel supplies extents only, and their place depends on the form: [KW, KH, IC,
            // 1] in 2-D and [KW, IC, 1, 1] in 1-D.
            dade_tensor * knl1 = dade_new_tensor_4d(r1.ctx, DADE_TYPE_F32, c.KW, is_2D ? c.KH : c.IC, is_2D ? c.IC : 1, 1);
            dade_tensor * x    = is_2D ? dade_new_tensor_4d(r1.ctx, DADE_TYPE_F32, c.IW, c.IH, c.IC, c.N)
                                       : dade_new_tensor_3d(r1.ctx, DADE_TYPE_F32, c.IW, c.IC, c.N);
            kh::fill_uniform(x, 11);
            // The second axis is switched off in 1-D by zeros, which both directions must receive
            // alike to be each other's adjoint.
            const int s1 = is_2D ? c.s1 : 0, p1 = is_2D ? c.p1 : 0, d1 = is_2D ? c.d1 : 0;
            dade_tensor * col = dade_im2col(r1.ctx, knl1, x, c.s0, s1, c.p0, p1, c.d0, d1, is_2D, DADE_TYPE_F32);
            r1.compute_all(col);

            dade_tensor * knl2 = dade_new_tensor_4d(r2.ctx, DADE_TYPE_F32, c.KW, is_2D ? c.KH : c.IC, is_2D ? c.IC : 1, 1);
            dade_tensor * y    = dade_new_tensor_4d(r2.ctx, DADE_TYPE_F32, col->ne[0], col->ne[1], col->ne[2], col->ne[3]);
            // y takes its shape from the patches but random values of its own; reusing col would
            // test the identity for one special pair.
            kh::fill_uniform(y, 12);
            // x->ne has to be passed because patches do not determine it: with a kernel of 4,
            // stride 2, padding 1 and dilation 3, widths 10 and 11 both give two positions.
            dade_tensor * back = dade_im2col_back(r2.ctx, y, knl2, x->ne, c.s0, s1, c.p0, p1, c.d0, d1, is_2D);
            r2.compute_all(back);

            double lhs = 0, rhs = 0, mag = 0;
            for (int64_t i = 0; i < dade_nelements(col); ++i) {
                lhs += (double) k3::f(col)[i] * k3::f(y)[i];
                // The products have mixed signs and may cancel, so the allowance follows the sum
                // of their sizes. The 1 added to it keeps it above zero for tiny sums.
                mag += std::fabs((double) k3::f(col)[i] * k3::f(y)[i]);
            }
            for (int64_t i = 0; i < dade_nelements(x); ++i) rhs += (double) k3::f(x)[i] * k3::f(back)[i];
            EXPECT_NEAR(lhs, rhs, 1e-5 * (1 + mag)) << (is_2D ? "2d " : "1d ") << k3::shape(x);
        }
    }
}

TEST(KernelsIm2col, BackReproducesInputForTilingKernel) {
    // stride = kernel, no padding: every input value is copied exactly once
    kh::runner    r1, r2;
    dade_tensor * knl = dade_new_tensor_4d(r1.ctx, DADE_TYPE_F32, 2, 3, 2, 1);
    dade_tensor * x   = dade_new_tensor_4d(r1.ctx, DADE_TYPE_F32, 6, 9, 2, 2);
    kh::fill_uniform(x, 4);
    // A 6 x 9 plane cut by 2 x 3 tiles gives 3 x 3 patches of 2 x 3 x 2 = 12 values, for two
    // images 216 values in all, as many as x holds.
    dade_tensor * col = dade_im2col(r1.ctx, knl, x, 2, 3, 0, 0, 1, 1, true, DADE_TYPE_F32);
    r1.compute_all(col);
    dade_tensor * knl2 = dade_new_tensor_4d(r2.ctx, DADE_TYPE_F32, 2, 3, 2, 1);
    dade_tensor * y    = dade_new_tensor_4d(r2.ctx, DADE_TYPE_F32, col->ne[0], col->ne[1], col->ne[2], col->ne[3]);
    // The patches move to the second runner's context as plain bytes, which is possible because y
    // was made with the same type and extents.
    memcpy(y->data, col->data, dade_nbytes(col));
    dade_tensor * back = dade_im2col_back(r2.ctx, y, knl2, x->ne, 2, 3, 0, 0, 1, 1, true);
    r2.compute_all(back);
    // With one contribution to each position there is no sum to round, so the bytes can be
    // compared.
    EXPECT_EQ(0, memcmp(back->data, x->data, dade_nbytes(x)));
}

TEST(KernelsIm2col, ThreeDimensional) {
    // Rows of the input that are longer than their extent (a view) are read
    // at their stride; padding wider than a kernel's reach leaves whole taps
    // of zeros; the autoencoders' form (3 x 3 x 3, width and height padded
    // by 1) has patches inside the row and patches over both of its ends.
    struct c3 {
        int64_t IW, IH, ID, IC, N, KW, KH, KD;
        // The three entries are width, height and depth, in this order, as the calls below hand
        // them over.
        int     s[3], p[3], d[3];
        int64_t row_pad;  // extra input columns beyond IW, read past by none
    };
    const c3 cases[] = { { 5, 4, 3, 2, 2, 2, 2, 2, { 1, 1, 1 }, { 0, 0, 0 }, { 1, 1, 1 }, 0 },
                         { 7, 6, 5, 3, 1, 3, 2, 3, { 2, 1, 2 }, { 1, 0, 1 }, { 1, 2, 1 }, 0 },
                         { 11, 5, 4, 3, 1, 3, 3, 3, { 1, 1, 1 }, { 1, 1, 0 }, { 1, 1, 1 }, 0 },
                         { 11, 5, 4, 3, 2, 3, 3, 3, { 1, 1, 1 }, { 1, 1, 0 }, { 1, 1, 1 }, 5 },
                         { 6, 3, 3, 2, 2, 3, 1, 2, { 1, 2, 1 }, { 5, 0, 1 }, { 2, 1, 1 }, 0 } };
    for (const auto & c : cases) {
        for (enum dade_type dt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            kh::runner    r;
            // A tensor has four dimensions, so the kernel's last one combines input channels with
            // 4 output channels; the input's last one combines channels with images in the same
            // way.
            dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.KW, c.KH, c.KD, c.IC * 4);
            dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.IW + c.row_pad, c.IH, c.ID, c.IC * c.N);
            kh::fill_uniform(in, 8);
            // The longer parent is filled before the view is taken, so the columns past IW hold
            // random numbers, and a kernel that read them in place of padding would be caught.
            if (c.row_pad > 0) {
                in = dade_view_4d(r.ctx, in, c.IW, c.IH, c.ID, c.IC * c.N, in->nb[1], in->nb[2], in->nb[3], 0);
            }
            dade_tensor * out = dade_im2col_3d(r.ctx, knl, in, c.IC, c.s[0], c.s[1], c.s[2], c.p[0], c.p[1], c.p[2],
                                               c.d[0], c.d[1], c.d[2], dt);
            r.compute_all(out);
            // Depth and images share the output's last dimension, so dividing by N gives the depth
            // positions of one image.
            const int64_t OW = out->ne[1], OH = out->ne[2], OD = out->ne[3] / c.N;
            std::vector<double> want;
            for (int64_t n = 0; n < c.N; ++n)
                for (int64_t od = 0; od < OD; ++od)
                    for (int64_t oh = 0; oh < OH; ++oh)
                        for (int64_t ow = 0; ow < OW; ++ow)
                            for (int64_t ic = 0; ic < c.IC; ++ic)
                                for (int64_t kd = 0; kd < c.KD; ++kd)
                                    for (int64_t kh_ = 0; kh_ < c.KH; ++kh_)
                                        for (int64_t kw = 0; kw < c.KW; ++kw) {
                                            // In the last case width padding 5 and dilation 2 put
                                            // the three taps of position 0 at columns -5, -3 and
                                            // -1, so whole rows of that patch are zeros.
                                            const int64_t id = od * c.s[2] + kd * c.d[2] - c.p[2];
                                            const int64_t ih = oh * c.s[1] + kh_ * c.d[1] - c.p[1];
                                            const int64_t iw = ow * c.s[0] + kw * c.d[0] - c.p[0];
                                            double        v  = 0;
                                            if (id >= 0 && id < c.ID && ih >= 0 && ih < c.IH && iw >= 0 && iw < c.IW) {
                                                // Channels vary faster than images in the shared
                                                // dimension: image 1, channel 0 of a 2-channel input
                                                // is index 2.
                                                v = get(in, iw, ih, id, n * c.IC + ic);
                                            }
                                            // v stays 0 for a tap outside the input and is pushed
                                            // all the same, to keep the list in step with the
                                            // output.
                                            want.push_back(dt == DADE_TYPE_F16 ? h(v) : v);
                                        }
            k3::expect_close(kh::values(out).data(), want, 0, 0, "im2col_3d " + k3::shape(in));
        }
    }
}

// ---------------------------------------------------------------------------
// COL2IM_1D
// ---------------------------------------------------------------------------

TEST(KernelsCol2im, MatchesOverlapAdd) {
    struct cc {
        int64_t K, oc, T_in;
        int     s0, p0;
    };
    // Stride 5 with a kernel of 2 leaves three positions between columns that nothing reaches;
    // they must be written as zeros and not left as found in memory.
    for (const cc & c : { cc{ 3, 4, 10, 2, 1 }, cc{ 3, 2, 5, 3, 0 }, cc{ 3, 1, 6, 1, 0 }, cc{ 2, 3, 4, 5, 0 },
                          cc{ 4, 2, 7, 2, 3 } }) {
        for (enum dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
            kh::runner    r;
            // An input column carries K values for channel 0, then K for channel 1 and so on,
            // hence the index ch * K + k further down.
            dade_tensor * a = dade_new_tensor_2d(r.ctx, t, c.K * c.oc, c.T_in);
            kh::fill_uniform(a, 9);
            dade_tensor * out = dade_col2im_1d(r.ctx, a, c.s0, c.oc, c.p0);
            r.compute_all(out);
            const int64_t       T_out = out->ne[0];
            std::vector<double> want;
            for (int64_t ch = 0; ch < c.oc; ++ch)
                for (int64_t tt = 0; tt < T_out; ++tt) {
                    float s = 0.0f; // f32 sum in ascending column order, rounded once
                    for (int64_t q = 0; q < c.T_in; ++q) {
                        // Works backwards from an output position to the kernel tap. With K = 3,
                        // stride 2 and padding 1, position 1 gets tap 2 of column 0 and tap 0 of
                        // column 1, while position 0 gets tap 1 of column 0 alone.
                        const int64_t k = tt + c.p0 - q * c.s0;
                        if (k >= 0 && k < c.K) s += get(a, ch * c.K + k, q);
                    }
                    want.push_back(s);
                }
            std::vector<double> w2 = want;
            for (auto & w : w2) {
                // The finished sum is rounded, not the single terms; rounding after each addition
                // would give other bits, and the tolerance below is zero.
                if (t == DADE_TYPE_F16) w = h(w);
                if (t == DADE_TYPE_BF16) w = dade_bf16_to_fp32(dade_fp32_to_bf16((float) w));
            }
            k3::expect_close(kh::values(out).data(), w2, 0, 0,
                             std::string("col2im_1d ") + dade_type_name(t) + " K=" + std::to_string(c.K));
        }
    }
}

// ---------------------------------------------------------------------------
// CONV_2D
// ---------------------------------------------------------------------------

TEST(KernelsConv2d, MatchesDirectConvolution) {
    for (const auto & c : conv2_cases) {
        for (enum dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            kh::runner    r;
            dade_tensor * knl = dade_new_tensor_4d(r.ctx, kt, c.KW, c.KH, c.IC, c.OC);
            dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.IW, c.IH, c.IC, c.N);
            kh::fill_uniform(knl, 1);
            kh::fill_uniform(in, 2);
            // One operator does the whole convolution here, so the reference takes the input
            // unrounded.
            dade_tensor * out = dade_conv_2d_direct(r.ctx, knl, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
            r.compute_all(out);
            k3::expect_close(k3::f(out), ref_conv2d(c, in, knl, false), 1e-5, 1e-5,
                             "conv_2d " + k3::shape(in) + " " + dade_type_name(kt));
        }
    }
}

// An F16 kernel multiplies patch rows converted to F16. Enough patches
// that every thread converts rows of its own: converted in place, one
// thread's rows would overwrite patch rows another has not read yet.
TEST(KernelsConv2d, F16KernelOnManyThreads) {
    // Padding 1 keeps the 24 x 20 plane, which makes 480 patches of 3 x 3 x 32 = 288 values,
    // enough to share out.
    const conv2_case c = { 24, 20, 32, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1 };
    kh::runner    r(64);
    dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, c.KW, c.KH, c.IC, c.OC);
    dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.IW, c.IH, c.IC, c.N);
    kh::fill_uniform(knl, 7);
    kh::fill_uniform(in, 8);
    dade_tensor * out = dade_conv_2d_direct(r.ctx, knl, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    r.compute_all(out);
    // the tolerance allows the F16 products; overwritten patches miss by the values themselves
    k3::expect_close(k3::f(out), ref_conv2d(c, in, knl, true), 1e-2, 1e-2, "conv_2d f16 kernel on threads");
}

TEST(KernelsConv2d, SmallWorkBufferRunsBatches) {
    // patches that do not fill the last batch, batches of 3 (below 8) and
    // of 16 (rounded down to a multiple of 8)
    const conv2_case c = { 9, 7, 3, 2, 3, 3, 4, 1, 1, 1, 1, 1, 1 };
    // Room for one patch and its results: 27 patch values and 4 output channels at 4 bytes are 124
    // bytes.
    const size_t     per_patch = (size_t) (c.KW * c.KH * c.IC + c.OC) * sizeof(float);
    // The two images have 9 x 7 output positions each, 126 patches together, which batches of 16
    // do not divide evenly.
    for (size_t patches : { (size_t) 1, (size_t) 3, (size_t) 19 }) {
        for (enum dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            kh::runner    r;
            dade_tensor * knl = dade_new_tensor_4d(r.ctx, kt, c.KW, c.KH, c.IC, c.OC);
            dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.IW, c.IH, c.IC, c.N);
            kh::fill_uniform(knl, 3);
            kh::fill_uniform(in, 4);
            dade_tensor * out = dade_conv_2d_direct(r.ctx, knl, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
            kh::run_opts  o;
            // The 5 spare bytes make the size no multiple of a patch. For 3 patches it is 377, and
            // 377 / 124 still gives 3 when rounded down.
            o.work_size = per_patch * patches + 5;
            r.compute_all(out, true, {}, o);
            k3::expect_close(k3::f(out), ref_conv2d(c, in, knl, false), 1e-5, 1e-5,
                             "conv_2d batches of " + std::to_string(patches));
        }
    }
}

// Stride 1 and dilation 1 over f32 rows take the road that widens the
// kernel once and stages input rows: every output is one fused
// multiply-add chain from +0 over the channels, then the kernel rows, then
// the kernel columns, the padding's taps included as zeros. The chain is
// written out here in floats and held bit for bit against the best form,
// the AVX2 form and the portable one, at 8, 3, 2 and 1 threads; the cases
// give outputs past the vector forms' widths (64 and 24), output channels
// that are not a multiple of four, a 2-wide and a 1 × 1 kernel, rows that
// are all padding, a batch of two, and a row cut into segments.
TEST(KernelsConv2d, StrideOneRoadIsOneChainInEveryForm) {
    const conv2_case cases[] = {
        { 70, 5, 3, 2, 3, 3, 5, 1, 1, 1, 1, 1, 1 },  // two AVX-512 blocks, the second short; OC 5
        { 19, 4, 2, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1 },  // one short block; OC 3 (an RGB head)
        { 9, 6, 3, 1, 2, 3, 4, 1, 1, 0, 2, 1, 1 },   // 2-wide kernel, whole rows of padding
        { 5, 4, 6, 1, 1, 1, 8, 1, 1, 0, 0, 1, 1 },   // 1 x 1
        { 200, 3, 256, 1, 3, 3, 4, 1, 1, 1, 1, 1, 1 }, // 256 channels of 200: two segments a row
    };
    for (const conv2_case & c : cases) {
        for (enum dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            std::vector<uint8_t> bits[3];
            std::vector<float>   want;
            for (int form = 0; form < 3; ++form) {
                // Pass 0 leaves both switches off, pass 1 limits to AVX2 and pass 2 forces the
                // portable form. Setting both in each pass also clears what the pass before had
                // set.
                dade_conv_2d_limit_to_avx2(form == 1);
                dade_ops_force_portable(form == 2);
                kh::runner    r;
                dade_tensor * knl = dade_new_tensor_4d(r.ctx, kt, c.KW, c.KH, c.IC, c.OC);
                dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.IW, c.IH, c.IC, c.N);
                // Fixed seeds give the three passes the same operands, which is what allows their
                // bytes to be compared and want to be built just once, in pass 0.
                kh::fill_uniform(knl, 21);
                kh::fill_uniform(in, 22);
                bits[form] = r.compute_all(dade_conv_2d_direct(r.ctx, knl, in, 1, 1, c.p0, c.p1, 1, 1));
                if (form == 0) {
                    const int64_t OW = out_extent(c.IW, c.KW, 1, c.p0, 1), OH = out_extent(c.IH, c.KH, 1, c.p1, 1);
                    for (int64_t n = 0; n < c.N; ++n)
                        for (int64_t oc = 0; oc < c.OC; ++oc)
                            for (int64_t oy = 0; oy < OH; ++oy)
                                for (int64_t ox = 0; ox < OW; ++ox) {
                                    // The chain starts from +0, so an output whose taps are all
                                    // padding is a zero and not garbage.
                                    float acc = 0.0f;
                                    for (int64_t ic = 0; ic < c.IC; ++ic)
                                        for (int64_t ky = 0; ky < c.KH; ++ky)
                                            for (int64_t kx = 0; kx < c.KW; ++kx) {
                                                // Stride and dilation are 1, so they drop out of the
                                                // index.
                                                const int64_t x = ox + kx - c.p0, y = oy + ky - c.p1;
                                                const bool inside = x >= 0 && x < c.IW && y >= 0 && y < c.IH;
                                                // fmaf rounds once, after the addition. A separate
                                                // product and sum would round twice and miss the
                                                // expected bits, and so would another nesting of
                                                // these loops.
                                                acc = std::fmaf((float) get(knl, kx, ky, ic, oc),
                                                                inside ? (float) get(in, x, y, ic, n) : 0.0f, acc);
                                            }
                                    want.push_back(acc);
                                }
                }
            }
            // Both switches are cleared before the assertions, because ASSERT_EQ leaves the test
            // on failure and later tests would then run with a limited form.
            dade_conv_2d_limit_to_avx2(false);
            dade_ops_force_portable(false);
            const std::string what = "conv_2d " + std::to_string(c.IW) + "x" + std::to_string(c.IH) + "x" +
                                     std::to_string(c.IC) + " kernel " + std::to_string(c.KW) + "x" +
                                     std::to_string(c.KH) + " " + dade_type_name(kt);
            // The sizes are settled first, as the memcmp below reads bits[0].size() bytes from
            // want.
            ASSERT_EQ(bits[0].size(), want.size() * sizeof(float)) << what;
            EXPECT_TRUE(std::memcmp(bits[0].data(), want.data(), bits[0].size()) == 0)
                << what << ": not the chain of fused multiply-adds";
            EXPECT_TRUE(bits[1] == bits[0]) << what << ": the AVX2 form differs";
            EXPECT_TRUE(bits[2] == bits[0]) << what << ": the portable form differs";
        }
    }
}

TEST(KernelsConv2d, StridedDestination) {
    // an input with padded rows is read through its strides, and a
    // destination with channels innermost in memory gets every value at its
    // strided address
    const conv2_case c = { 6, 5, 2, 2, 3, 3, 3, 1, 1, 1, 1, 1, 1 };
    kh::runner       r;
    dade_tensor *    knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.KW, c.KH, c.IC, c.OC);
    dade_tensor *    in  = kh::padded(r.ctx, DADE_TYPE_F32, c.IW, c.IH, c.IC, c.N, 2);
    kh::fill_uniform(knl, 5);
    kh::fill_uniform(in, 6);
    dade_tensor * out = dade_conv_2d_direct(r.ctx, knl, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    const size_t  ts  = sizeof(float);
    // Channels become innermost. With 3 channels and a 6 x 5 plane the strides are 4 bytes for a
    // channel, 12 for a column, 72 for a row and 360 for an image; two images take 720 bytes, the
    // same as before. The order of the assignments matters, since nb[1] is made from nb[0] and
    // nb[3] from nb[1].
    out->nb[2]        = ts;
    out->nb[0]        = out->ne[2] * ts;
    out->nb[1]        = out->ne[0] * out->nb[0];
    out->nb[3]        = out->ne[1] * out->nb[1];
    r.compute_all(out);
    // The output is read through its strides with kh::values; a flat pointer would deliver the
    // channels interleaved.
    k3::expect_close(kh::values(out).data(), ref_conv2d(c, in, knl, false), 1e-5, 1e-5, "conv_2d strided input and dst");
}

// ---------------------------------------------------------------------------
// CONV_3D
// ---------------------------------------------------------------------------

TEST(KernelsConv3d, MatchesDirectConvolution) {
    struct c3 {
        // c is the number of input channels, n the number of images and oc the number of output
        // channels; the capital letters are extents along width, height and depth.
        int64_t IW, IH, ID, c, n, oc, KW, KH, KD;
        int     s[3], p[3], d[3];
    };
    const c3 cases[] = { { 5, 4, 3, 2, 2, 3, 2, 2, 2, { 1, 1, 1 }, { 0, 0, 0 }, { 1, 1, 1 } },
                         { 7, 6, 6, 3, 1, 2, 3, 2, 3, { 2, 1, 2 }, { 1, 0, 1 }, { 1, 2, 1 } } };
    for (const auto & c : cases) {
        for (enum dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            for (size_t work : { (size_t) 0, (size_t) 5 }) { // 0: as planned; else patches per batch
                kh::runner    r;
                // The last dimension of the kernel holds c * oc and that of the input c * n, so
                // the operator is told all three counts separately to take them apart.
                dade_tensor * knl = dade_new_tensor_4d(r.ctx, kt, c.KW, c.KH, c.KD, c.c * c.oc);
                dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.IW, c.IH, c.ID, c.c * c.n);
                kh::fill_uniform(knl, 1);
                kh::fill_uniform(in, 2);
                dade_tensor * out = dade_conv_3d_direct(r.ctx, knl, in, c.s[0], c.s[1], c.s[2], c.p[0], c.p[1],
                                                        c.p[2], c.d[0], c.d[1], c.d[2], (int) c.c, (int) c.n, (int) c.oc);
                kh::run_opts o;
                // For the first case a patch and its results take (2 x 2 x 2 x 2 + 3) x 4 = 76
                // bytes, so 5 patches get 380. With work = 0 the options keep their defaults.
                if (work) o.work_size = work * (size_t) (c.KW * c.KH * c.KD * c.c + c.oc) * 4;
                r.compute_all(out, true, {}, o);
                const int64_t OW = out->ne[0], OH = out->ne[1], OD = out->ne[2];
                std::vector<double> want;
                for (int64_t b = 0; b < c.n; ++b)
                    for (int64_t ioc = 0; ioc < c.oc; ++ioc)
                        for (int64_t z = 0; z < OD; ++z)
                            for (int64_t y = 0; y < OH; ++y)
                                for (int64_t x = 0; x < OW; ++x) {
                                    double s = 0;
                                    for (int64_t ic = 0; ic < c.c; ++ic)
                                        for (int64_t kz = 0; kz < c.KD; ++kz)
                                            for (int64_t ky = 0; ky < c.KH; ++ky)
                                                for (int64_t kx = 0; kx < c.KW; ++kx) {
                                                    const int64_t sx = x * c.s[0] + kx * c.d[0] - c.p[0];
                                                    const int64_t sy = y * c.s[1] + ky * c.d[1] - c.p[1];
                                                    const int64_t sz = z * c.s[2] + kz * c.d[2] - c.p[2];
                                                    // A tap outside along one axis is enough to drop it.
                                                    if (sx < 0 || sx >= c.IW || sy < 0 || sy >= c.IH || sz < 0 ||
                                                        sz >= c.ID)
                                                        continue;
                                                    // Input channel ic of output channel ioc lies at ioc
                                                    // * c + ic in the kernel: with c = 2, output channel
                                                    // 1 starts at index 2.
                                                    s += (double) get(in, sx, sy, sz, b * c.c + ic) *
                                                         get(knl, kx, ky, kz, ioc * c.c + ic);
                                                }
                                    want.push_back(s);
                                }
                k3::expect_close(k3::f(out), want, 1e-5, 1e-5,
                                 "conv_3d " + k3::shape(in) + " " + dade_type_name(kt) + " work " + std::to_string(work));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// CONV_2D_DW
// ---------------------------------------------------------------------------

TEST(KernelsConv2dDw, PlanarAndChannelsInnermostMatchReference) {
    struct cd {
        int64_t W, H, C, N, KW, KH;
        int     s0, s1, p0, p1, d0, d1;
    };
    for (const cd & c : { cd{ 7, 6, 12, 2, 3, 3, 1, 1, 1, 1, 1, 1 }, cd{ 9, 5, 3, 1, 2, 3, 2, 1, 0, 2, 2, 1 },
                          cd{ 5, 5, 8, 1, 5, 5, 1, 2, 2, 2, 1, 1 } }) {
        for (enum dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            // Keeps the planar result so that the channels-innermost pass, which runs second, can
            // be held to it.
            std::vector<float> first;
            for (bool cwhn : { false, true }) {
                kh::runner    r;
                dade_tensor * knl = dade_new_tensor_4d(r.ctx, kt, c.KW, c.KH, 1, c.C);
                kh::fill_uniform(knl, 1);
                dade_tensor * in;
                if (cwhn) {
                    // The base has channels first in memory. The permutation moves its dimension 0
                    // to place 2, so the view is [W, H, C, N] like the planar input but with the
                    // smallest stride on the channels.
                    dade_tensor * base = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.C, c.W, c.H, c.N);
                    in                 = dade_permute(r.ctx, base, 2, 0, 1, 3);
                } else {
                    in = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.W, c.H, c.C, c.N);
                }
                kh::fill_uniform(in, 2); // rank order: the same values in both layouts
                dade_tensor * out = dade_conv_2d_dw_direct(r.ctx, knl, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
                r.compute_all(out);
                const int64_t OW = out->ne[0], OH = out->ne[1];
                std::vector<double> want;
                for (int64_t b = 0; b < c.N; ++b)
                    for (int64_t ch = 0; ch < c.C; ++ch)
                        for (int64_t y = 0; y < OH; ++y)
                            for (int64_t x = 0; x < OW; ++x) {
                                double s = 0;
                                for (int64_t ky = 0; ky < c.KH; ++ky)
                                    for (int64_t kx = 0; kx < c.KW; ++kx) {
                                        const int64_t sx = x * c.s0 + kx * c.d0 - c.p0, sy = y * c.s1 + ky * c.d1 - c.p1;
                                        if (sx < 0 || sx >= c.W || sy < 0 || sy >= c.H) continue;
                                        // A channel has a kernel of its own, so the sum runs over
                                        // the taps and not over channels.
                                        s += (double) get(knl, kx, ky, 0, ch) * get(in, sx, sy, ch, b);
                                    }
                                want.push_back(s);
                            }
                // Read through the strides, so that both layouts come out in the same order and
                // can be compared.
                std::vector<float> got = kh::values(out);
                k3::expect_close(got.data(), want, 1e-5, 1e-5,
                                 std::string("conv_2d_dw ") + (cwhn ? "cwhn " : "planar ") + dade_type_name(kt));
                if (first.empty()) {
                    first = got;
                } else {
                    // Stricter than the tolerance above: the two layouts must give identical bits,
                    // so both have to add the taps in the same way.
                    EXPECT_EQ(0, memcmp(first.data(), got.data(), got.size() * sizeof(float))) << "layouts differ";
                }
            }
        }
    }
}

// The planar vector form (whole rows of interior columns in lanes, the edges
// by the chain of each value) against the portable form, byte for byte, at
// 8, 3, 2 and 1 threads: rows of full lanes and tails of every length, none
// or all columns interior, strides 1 to 3 (gathered lanes), dilations,
// padding wider than the kernel's reach, rows above and below the input
// skipped, f16 kernels, and the audio filters' one-row kernels on long rows.
TEST(KernelsConv2dDw, PlanarVectorFormKeepsThePortableBits) {
    struct cd {
        int64_t W, H, C, N, KW, KH;
        int     s0, s1, p0, p1, d0, d1;
    };
    // In the third case height padding 3 puts output row 0 on input rows -3 to -1 and row 3 on
    // rows 3 to 5, all outside a height of 3. In the sixth, padding 11 with 12 taps makes output x
    // depend on samples x - 11 to x, so output 0 uses its last tap alone.
    const cd cases[] = {
        { 40, 6, 5, 2, 3, 3, 1, 1, 1, 1, 1, 1 },   // lanes and a tail
        { 33, 4, 3, 1, 5, 2, 2, 1, 2, 1, 1, 2 },   // stride 2
        { 57, 3, 2, 1, 4, 3, 3, 2, 0, 3, 2, 1 },   // stride 3, dilation 2, rows skipped
        { 17, 2, 3, 1, 3, 1, 1, 1, 9, 0, 1, 1 },   // padding past the reach: edges only
        { 6, 2, 2, 1, 9, 1, 1, 1, 4, 0, 1, 1 },    // kernel wider than the row
        { 1001, 1, 4, 1, 12, 1, 1, 1, 11, 0, 1, 1 }, // a causal 12-tap filter
        { 1001, 1, 3, 2, 12, 1, 2, 1, 0, 0, 1, 1 },  // a low-pass taken every second sample
        { 64, 1, 2, 1, 7, 1, 1, 1, 6, 0, 3, 1 },     // dilated causal
    };
    for (const cd & c : cases) {
        for (enum dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            kh::runner    r;
            dade_tensor * knl = dade_new_tensor_4d(r.ctx, kt, c.KW, c.KH, 1, c.C);
            kh::fill_uniform(knl, 3);
            dade_tensor * in = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.W, c.H, c.C, c.N);
            kh::fill_uniform(in, 4);
            dade_tensor * out = dade_conv_2d_dw_direct(r.ctx, knl, in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
            const std::string what = "W " + std::to_string(c.W) + " KW " + std::to_string(c.KW) + " s0 " +
                                     std::to_string(c.s0) + " " + dade_type_name(kt);
            // The portable pass runs first and its bytes are kept; the second pass writes into the
            // same output tensor.
            dade_ops_force_portable(true);
            const std::vector<uint8_t> portable = r.compute_all(out);
            dade_ops_force_portable(false);
            const std::vector<uint8_t> vector = r.compute_all(out);
            EXPECT_TRUE(vector == portable) << what;
        }
    }
}

// ---------------------------------------------------------------------------
// Transposed convolutions
// ---------------------------------------------------------------------------

TEST(KernelsConvTranspose, OneDimensionalMatchesScatter) {
    struct ct {
        int64_t K, Cout, Cin, L;
        int     s0;
    };
    for (const ct & c : { ct{ 3, 8, 4, 10, 2 }, ct{ 3, 2, 3, 5, 1 }, ct{ 2, 3, 2, 4, 2 }, ct{ 4, 1, 1, 1, 3 },
                          ct{ 5, 2, 40, 3, 1 } }) {
        for (enum dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            kh::runner    r;
            dade_tensor * knl = dade_new_tensor_3d(r.ctx, kt, c.K, c.Cout, c.Cin);
            dade_tensor * in  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, c.L, c.Cin);
            kh::fill_uniform(knl, 1);
            kh::fill_uniform(in, 2);
            // The last three arguments are stride 2 or whatever the case asks for, padding 0 and
            // dilation 1.
            dade_tensor * out = dade_conv_transpose_1d(r.ctx, knl, in, c.s0, 0, 1);
            r.compute_all(out);
            const int64_t       T = out->ne[0];
            // Scattering adds to positions out of order, so the list starts as zeros at full size
            // instead of growing by push_back. Input l spreads over positions l * s0 to l * s0 + K
            // - 1: with K = 3 and stride 2, position 2 is reached by tap 2 of input 0 and tap 0 of
            // input 1.
            std::vector<double> want(T * c.Cout, 0.0);
            for (int64_t co = 0; co < c.Cout; ++co)
                for (int64_t l = 0; l < c.L; ++l)
                    for (int64_t k = 0; k < c.K; ++k)
                        for (int64_t ci = 0; ci < c.Cin; ++ci)
                            want[co * T + l * c.s0 + k] += (double) get(knl, k, co, ci) * get(in, l, ci);
            k3::expect_close(k3::f(out), want, 1e-5, 1e-5,
                             "conv_transpose_1d K=" + std::to_string(c.K) + " " + dade_type_name(kt));
        }
    }
}

TEST(KernelsConvTranspose, TwoDimensionalMatchesScatter) {
    struct ct {
        int64_t Kw, Kh, Cout, Cin, Sw, Sh, N;
        int     stride;
    };
    for (const ct & c : { ct{ 2, 2, 3, 2, 4, 3, 1, 2 }, ct{ 3, 3, 2, 3, 3, 4, 2, 2 }, ct{ 4, 4, 8, 16, 5, 6, 1, 2 },
                          ct{ 3, 2, 1, 2, 3, 3, 3, 1 } }) {
        for (enum dade_type kt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            kh::runner    r;
            // Output channels come before input channels here, the reverse of the kernels for the
            // ordinary convolutions above.
            dade_tensor * knl = dade_new_tensor_4d(r.ctx, kt, c.Kw, c.Kh, c.Cout, c.Cin);
            dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.Sw, c.Sh, c.Cin, c.N);
            kh::fill_uniform(knl, 3);
            kh::fill_uniform(in, 4);
            dade_tensor * out = dade_conv_transpose_2d_p0(r.ctx, knl, in, c.stride);
            r.compute_all(out);
            const int64_t       OW = out->ne[0], OH = out->ne[1];
            // One flat list for all images: channel co of image n starts at (n * Cout + co) * OH *
            // OW. With a 2 x 2 kernel and stride 2 the scattered blocks touch without overlapping;
            // with 3 x 3 they share a row or column and add up.
            std::vector<double> want(OW * OH * c.Cout * c.N, 0.0);
            for (int64_t n = 0; n < c.N; ++n)
                for (int64_t co = 0; co < c.Cout; ++co)
                    for (int64_t y = 0; y < c.Sh; ++y)
                        for (int64_t x = 0; x < c.Sw; ++x)
                            for (int64_t ky = 0; ky < c.Kh; ++ky)
                                for (int64_t kx = 0; kx < c.Kw; ++kx)
                                    for (int64_t ci = 0; ci < c.Cin; ++ci)
                                        want[((n * c.Cout + co) * OH + y * c.stride + ky) * OW + x * c.stride + kx] +=
                                            (double) get(knl, kx, ky, co, ci) * get(in, x, y, ci, n);
            k3::expect_close(k3::f(out), want, 1e-5, 1e-5,
                             "conv_transpose_2d " + k3::shape(knl) + " " + dade_type_name(kt));
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(KernelsConvDeath, Refusals) {
    {
        // a zero stride would divide by zero in the gradient
        kh::runner    r;
        dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 3, 3, 2, 1);
        // The extents agree with the node to be built: 3 x 3 x 2 = 18 values a patch and 6 - 3 + 1
        // = 4 positions each way. That leaves the stride as the reason for the refusal.
        dade_tensor * g   = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 18, 4, 4, 1);
        const int64_t ne[4] = { 6, 6, 2, 1 };
        dade_tensor * back  = dade_im2col_back(r.ctx, g, knl, ne, 0, 1, 0, 0, 1, 1, true);
        EXPECT_DEATH(kh::compute_once(r.ctx, back), kh::assert_re("s.s0 > 0 && (!s.is_2D || s.s1 > 0)"));
        // The width stride is made valid and the height stride 0, so the second half of the
        // condition is what fails this time.
        back->op_params[0] = 1;
        back->op_params[1] = 0;
        EXPECT_DEATH(kh::compute_once(r.ctx, back), kh::assert_re("s.s0 > 0 && (!s.is_2D || s.s1 > 0)"));
    }
    {
        // an IM2COL destination for fewer batches than the input holds
        kh::runner    r;
        dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 2, 2, 2, 1);
        dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 5, 5, 2, 3);
        dade_tensor * out = dade_im2col(r.ctx, knl, in, 1, 1, 0, 0, 1, 1, true, DADE_TYPE_F32);
        // The source is swapped after building: the output was sized for 3 images and the new
        // input has 4.
        out->src[1]       = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 5, 5, 2, 4);
        EXPECT_DEATH(kh::compute_once(r.ctx, out),
                     kh::assert_re("s.is_2D ? dst->ne[3] == s.N : (dst->ne[2] == s.N && dst->ne[3] == 1)"));
        dade_tensor * bf = dade_im2col(r.ctx, knl, in, 1, 1, 0, 0, 1, 1, true, DADE_TYPE_BF16);
        EXPECT_DEATH(kh::compute_once(r.ctx, bf), kh::abort_re("fatal error"));
    }
    {
        // channel count that does not divide the input's outer extent
        kh::runner    r;
        dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 2, 2, 2, 2);
        dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 4, 4, 4, 4);
        dade_tensor * out = dade_im2col_3d(r.ctx, knl, in, 2, 1, 1, 1, 0, 0, 0, 1, 1, 1, DADE_TYPE_F32);
        // Parameter 9 is the channel count. 3 does not divide the 4 of the input's last dimension.
        out->op_params[9] = 3;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("IC > 0 && src1->ne[3] > 0 && src1->ne[3] % IC == 0"));
        // A count of 0 must be caught by IC > 0, which stands first in the condition so that the
        // remainder is not taken with 0.
        out->op_params[9] = 0;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("IC > 0 && src1->ne[3] > 0 && src1->ne[3] % IC == 0"));
    }
    {
        kh::runner    r;
        dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 12, 10);
        dade_tensor * out = dade_col2im_1d(r.ctx, a, 2, 4, 1);
        // Parameters are spoiled one at a time and put right again before the next, so that each
        // run gets as far as the check it is meant for.
        out->op_params[0] = 0;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("s0 > 0 && oc > 0 && p0 >= 0"));
        out->op_params[0] = 2;
        // K comes from dividing 12 by the channel count: 5 channels give K = 2, and 2 x 5 = 10 is
        // not 12.
        out->op_params[1] = 5;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("K > 0 && src->ne[0] == K * oc"));
        a->type           = DADE_TYPE_I32;
        out->type         = DADE_TYPE_I32;
        // Back to 4 channels, so K = 3 passes the extent check and the unsupported type is what
        // stops the run.
        out->op_params[1] = 4;
        EXPECT_DEATH(kh::compute_once(r.ctx, out),
                     kh::abort_re("col2im_1d: unsupported type " + std::to_string((int) DADE_TYPE_I32)));
    }
    {
        // transposed convolutions: output extents and strides
        kh::runner    r;
        dade_tensor * knl = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 3, 8, 4);
        dade_tensor * in  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 10, 4);
        dade_tensor * out = dade_conv_transpose_1d(r.ctx, knl, in, 2, 0, 1);
        // The output was sized for stride 2, 9 x 2 + 3 = 21 positions; stride 3 would need 9 x 3 +
        // 3 = 30.
        out->op_params[0] = 3; // positions past the destination's end
        EXPECT_DEATH(kh::compute_once(r.ctx, out),
                     kh::assert_re("dst->ne[0] == (L - 1) * s0 + K && dst->ne[1] == Cout && dst->ne[2] == 1 && dst->ne[3] == 1"));
        out->op_params[0] = 0;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("s0 > 0"));

        dade_tensor * knl2 = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 3, 3, 2, 4);
        dade_tensor * in2  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 5, 5, 4, 1);
        dade_tensor * out2 = dade_conv_transpose_2d_p0(r.ctx, knl2, in2, 2);
        // Again the stride no longer fits the extent: 4 x 2 + 3 = 11 was allotted and 4 x 3 + 3 =
        // 15 would be needed.
        out2->op_params[0] = 3;
        EXPECT_DEATH(kh::compute_once(r.ctx, out2),
                     kh::assert_re("dst->ne[0] == (Sw - 1) * stride + Kw && dst->ne[1] == (Sh - 1) * stride + Kh && "
                                   "dst->ne[2] == Cout && dst->ne[3] == N"));
        out2->op_params[0] = -1;
        EXPECT_DEATH(kh::compute_once(r.ctx, out2), kh::assert_re("stride > 0"));
        // The stride is restored and the new kernel has the old extents, which leaves its BF16
        // type as the only thing to refuse.
        out2->op_params[0] = 2;
        out2->src[0]       = dade_new_tensor_4d(r.ctx, DADE_TYPE_BF16, 3, 3, 2, 4);
        EXPECT_DEATH(kh::compute_once(r.ctx, out2), kh::abort_re("fatal error"));
    }
    {
        // no room for one patch
        kh::runner    r;
        dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 3, 3, 2, 2);
        dade_tensor * in  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 6, 6, 2, 1);
        // One patch with its results needs (3 x 3 x 2 + 2) x 4 = 80 bytes, so a work buffer of 16
        // bytes holds none and the batch count falls to 0.
        dade_tensor * out = dade_conv_2d_direct(r.ctx, knl, in, 1, 1, 0, 0, 1, 1);
        EXPECT_DEATH(
            {
                kh::run_opts o;
                o.work_size = 16;
                r.compute(out, 1, o);
            },
            kh::assert_re("patches_per_batch > 0 && batch_size >= 1"));
        // channel counts of CONV_3D that do not split the extents
        dade_tensor * k3d = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 2, 2, 2, 6);
        dade_tensor * i3d = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 4, 4, 4, 4);
        dade_tensor * o3d = dade_conv_3d_direct(r.ctx, k3d, i3d, 1, 1, 1, 0, 0, 0, 1, 1, 1, 2, 2, 3);
        // The node was built for 3 output channels. With 2, c * oc is 4 while the kernel's last
        // dimension is 6.
        o3d->op_params[11] = 2;
        EXPECT_DEATH(kh::compute_once(r.ctx, o3d),
                     kh::assert_re("kernel->ne[3] == c * oc && src->ne[3] == c * n && dst->ne[3] == oc * n"));
    }
    {
        // a depth-wise input that is neither planar nor channels innermost
        kh::runner    r;
        dade_tensor * knl = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 3, 3, 1, 4);
        // The gap after each row means the input is not contiguous, and its channels are not
        // innermost either, so neither supported layout applies.
        dade_tensor * in  = kh::padded(r.ctx, DADE_TYPE_F32, 6, 6, 4, 2);
        dade_tensor * out = dade_conv_2d_dw_direct(r.ctx, knl, in, 1, 1, 1, 1, 1, 1);
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("non-contiguous memory layout not supported"));
    }
}

} // namespace

}  // namespace test_kernels3_conv
