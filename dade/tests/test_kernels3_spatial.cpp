// Pooling, resampling, padding and rolling against direct references over
// shapes, strides and thread counts, the edge cases of each, and the
// refusals (unknown pooling methods, out-of-range paddings and shifts).

#include "test_kernels3_util.h"

#include <float.h>

namespace test_kernels3_spatial {

namespace {

// Namespace-scope initialisers in one source file run in order of definition, so the death-test
// setup comes first and the kernel registration second, both before a test body here can run.
const bool death_setup = kh::configure_death_tests();
const bool kernels_set = k3::register_kernels();

using kh::get;

// ---------------------------------------------------------------------------
// POOL_1D and POOL_2D
// ---------------------------------------------------------------------------

TEST(KernelsPool, OneDimensionalMatchesReference) {
    // Row width and row count, followed by the window, stride and padding along dimension 0.
    struct pc {
        int64_t IW, rows;
        int     k0, s0, p0;
    };
    // The cases cover touching windows, overlapping windows, a stride shorter than the window with
    // padding on both sides, and one window that spans a whole row of 5.
    for (const pc & c : { pc{ 10, 4, 3, 2, 0 }, pc{ 7, 3, 3, 1, 1 }, pc{ 9, 2, 4, 3, 2 }, pc{ 5, 6, 5, 5, 0 } }) {
        // The numbers are cast to dade_op_pool below. The reference treats 0 as the maximum and 1
        // as the average.
        for (int method : { 0, 1 }) {
            for (enum dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
                kh::runner    r;
                dade_tensor * a = dade_new_tensor_3d(r.ctx, t, c.IW, c.rows, 2);
                kh::fill_uniform(a, 1, -3.0f, 3.0f);
                dade_tensor * out = dade_pool_1d(r.ctx, a, (enum dade_op_pool) method, c.k0, c.s0, c.p0);
                r.compute_all(out);
                std::vector<double> want;
                // Dimension 0 runs fastest, so want fills up in the element order of a contiguous
                // output and can be compared with it position by position.
                for (int64_t i2 = 0; i2 < 2; ++i2)
                    for (int64_t i1 = 0; i1 < c.rows; ++i1)
                        for (int64_t k = 0; k < out->ne[0]; ++k) {
                            // The running maximum starts at the lowest finite float, so a window
                            // that meets no element would leave -FLT_MAX as the expected value.
                            double m = -FLT_MAX, s = 0;
                            int    n = 0;
                            for (int j = 0; j < c.k0; ++j) {
                                // With window 4, stride 3 and padding 2, output 0 covers x =
                                // -2..1. Positions -2 and -1 are skipped, so n ends at 2 and the
                                // average divides by 2, not 4.
                                const int64_t x = k * c.s0 - c.p0 + j;
                                if (x < 0 || x >= c.IW) continue;
                                const double v = get(a, x, i1, i2);
                                m              = std::max(m, v);
                                s += v;
                                ++n;
                            }
                            // The divisor is the number of elements really met, unlike the
                            // two-dimensional average further down. The test on n keeps an empty
                            // window from dividing by zero and expects 0 instead.
                            want.push_back(method == 0 ? m : (n ? s / n : 0.0));
                        }
                k3::expect_close(k3::f(out), want, 1e-6, 1e-6,
                                 "pool_1d method " + std::to_string(method) + " " + dade_type_name(t));
            }
        }
    }
}

TEST(KernelsPool, OneDimensionalEdgeCases) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    const float   v[] = { 1, 3, 2, 5 };
    memcpy(a->data, v, sizeof(v));
    dade_tensor * out = dade_pool_1d(r.ctx, a, DADE_OP_POOL_MAX, 2, 2, 0);
    r.compute_all(out);
    EXPECT_EQ(k3::f(out)[0], 3.0f);
    EXPECT_EQ(k3::f(out)[1], 5.0f);

    // padding positions are not counted in the average
    kh::runner    r2;
    dade_tensor * b = dade_new_tensor_1d(r2.ctx, DADE_TYPE_F32, 2);
    k3::f(b)[0]     = 3.0f;
    k3::f(b)[1]     = 6.0f;
    // The two windows cover positions -1..1 and 0..2. Both hold 3 and 6, so the result is 9 / 2 =
    // 4.5, where dividing by the window size would give 3.
    dade_tensor * o2 = dade_pool_1d(r2.ctx, b, DADE_OP_POOL_AVG, 3, 1, 1);
    r2.compute_all(o2);
    // A fatal assertion, because the next two lines index the output and must not run if its width
    // differs.
    ASSERT_EQ(o2->ne[0], 2);
    EXPECT_EQ(k3::f(o2)[0], 4.5f);
    EXPECT_EQ(k3::f(o2)[1], 4.5f);
}

// Suffix 0 belongs to the width and suffix 1 to the height. The forward and backward tests share
// these cases, so a new entry has to suit both.
struct pool2_case {
    int64_t IW, IH;
    int     k0, k1, s0, s1, p0, p1;
};

// In the last case the padding equals the window size: the first window covers x = -2..-1 and
// touches no element. In the first case a width of 7 with window 2 and stride 2 leaves column 6
// outside all windows.
const pool2_case pool2_cases[] = {
    { 7, 7, 2, 2, 2, 2, 0, 0 }, { 6, 5, 3, 3, 1, 1, 1, 1 }, { 8, 6, 3, 2, 2, 1, 1, 0 },
    { 4, 4, 2, 2, 2, 2, 1, 1 }, { 5, 3, 2, 2, 1, 1, 2, 2 }, // windows wholly in the padding
};

TEST(KernelsPool, TwoDimensionalMatchesReference) {
    for (const auto & c : pool2_cases) {
        for (int method : { 0, 1 }) {
            for (enum dade_type t : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
                kh::runner    r;
                dade_tensor * a = dade_new_tensor_4d(r.ctx, t, c.IW, c.IH, 3, 2);
                kh::fill_uniform(a, 2, -3.0f, 3.0f);
                // The paddings are whole numbers in the table and are converted because the call
                // is given floats. The reference keeps using the integers.
                dade_tensor * out = dade_pool_2d(r.ctx, a, (enum dade_op_pool) method, c.k0, c.k1, c.s0, c.s1,
                                                 (float) c.p0, (float) c.p1);
                r.compute_all(out);
                std::vector<double> want;
                for (int64_t i3 = 0; i3 < 2; ++i3)
                    for (int64_t i2 = 0; i2 < 3; ++i2)
                        for (int64_t oy = 0; oy < out->ne[1]; ++oy)
                            for (int64_t ox = 0; ox < out->ne[0]; ++ox) {
                                // A window wholly in the padding leaves both at their start
                                // values, so the expected maximum is -FLT_MAX and the expected
                                // average is 0.
                                double m = -FLT_MAX, s = 0;
                                for (int ky = 0; ky < c.k1; ++ky)
                                    for (int kx = 0; kx < c.k0; ++kx) {
                                        // For the 4 by 4 case with padding 1, the first window
                                        // covers x and y from -1 to 0. One element of four is
                                        // inside, so the expected average is a quarter of that
                                        // element.
                                        const int64_t x = ox * c.s0 - c.p0 + kx, y = oy * c.s1 - c.p1 + ky;
                                        if (x < 0 || x >= c.IW || y < 0 || y >= c.IH) continue;
                                        m = std::max(m, (double) get(a, x, y, i2, i3));
                                        s += get(a, x, y, i2, i3);
                                    }
                                // the average divides by the whole window, padding included
                                want.push_back(method == 0 ? m : s / (c.k0 * c.k1));
                            }
                k3::expect_close(k3::f(out), want, 1e-6, 1e-6,
                                 "pool_2d method " + std::to_string(method) + " " + dade_type_name(t));
            }
        }
    }
}

TEST(KernelsPool, TwoDimensionalBackMatchesReference) {
    for (const auto & c : pool2_cases) {
        for (int method : { 0, 1 }) {
            kh::runner    r;
            dade_tensor * af = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.IW, c.IH, 2, 1);
            // few distinct values, so that windows hold equal maxima
            kh::fill(af, [](int64_t i) { return (float) ((i * 7) % 5); });
            // The incoming gradient must have the shape of the forward output. Integer division
            // drops a partial last step: width 7, window 2, stride 2 gives 5 / 2 + 1 = 3 columns.
            const int64_t OW = (2 * c.p0 + c.IW - c.k0) / c.s0 + 1, OH = (2 * c.p1 + c.IH - c.k1) / c.s1 + 1;
            dade_tensor * g  = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, OW, OH, 2, 1);
            kh::fill_uniform(g, 3);
            dade_tensor * out = dade_pool_2d_back(r.ctx, g, af, (enum dade_op_pool) method, c.k0, c.k1, c.s0, c.s1,
                                                  (float) c.p0, (float) c.p1);
            r.compute_all(out);
            // Starts at zero because overlapping windows add into the same element, and elements
            // that no window reaches must end with a zero gradient.
            std::vector<double> want(c.IW * c.IH * 2, 0.0);
            for (int64_t i2 = 0; i2 < 2; ++i2)
                for (int64_t oy = 0; oy < OH; ++oy)
                    for (int64_t ox = 0; ox < OW; ++ox) {
                        const double gv   = get(g, ox, oy, i2);
                        double       best = -FLT_MAX;
                        // Stays at -1 when the window meets no element, which marks that there is
                        // nowhere to send its gradient.
                        int64_t      bi   = -1;
                        for (int ky = 0; ky < c.k1; ++ky)
                            for (int kx = 0; kx < c.k0; ++kx) {
                                const int64_t x = ox * c.s0 - c.p0 + kx, y = oy * c.s1 - c.p1 + ky;
                                if (x < 0 || x >= c.IW || y < 0 || y >= c.IH) continue;
                                // Flat position in a contiguous tensor with the input's extents.
                                // The fourth extent is 1, so it needs no term.
                                const int64_t idx = (i2 * c.IH + y) * c.IW + x;
                                // For the average, every element inside gets gv divided by the
                                // full window size, and the shares of padding positions are
                                // dropped. For the maximum, the strict comparison decides ties: if
                                // two elements both hold 4, the one met first in row order keeps
                                // the gradient.
                                if (method == 1) {
                                    want[idx] += gv / (c.k0 * c.k1);
                                } else if (get(af, x, y, i2) > best) { // the first maximum met
                                    best = get(af, x, y, i2);
                                    bi   = idx;
                                }
                            }
                        // The whole gradient goes to one element, added rather than assigned
                        // because the same element can be the maximum of several overlapping
                        // windows.
                        if (method == 0 && bi >= 0) want[bi] += gv;
                    }
            k3::expect_close(k3::f(out), want, 1e-6, 1e-6, "pool_2d_back method " + std::to_string(method));
        }
    }
}

TEST(KernelsPoolDeath, UnknownMethodsAreRefused) {
    for (int method : { 2, 7, -1 }) {
        kh::runner    r;
        dade_tensor * a  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
        dade_tensor * o1 = dade_pool_1d(r.ctx, a, DADE_OP_POOL_MAX, 2, 2, 0);
        dade_tensor * o2 = dade_pool_2d(r.ctx, a, DADE_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
        // The shape the backward step needs for an 8 by 2 input with window and stride 2: (8 - 2)
        // / 2 + 1 = 4 columns and 1 row.
        dade_tensor * g  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 1);
        dade_tensor * o3 = dade_pool_2d_back(r.ctx, g, a, DADE_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
        // The nodes are built with a valid method and changed afterwards, so the refusal is
        // provoked in the compute step and not while building.
        o1->op_params[0] = o2->op_params[0] = o3->op_params[0] = method;
        // EXPECT_DEATH runs its statement in a child process, so the abort leaves this process and
        // its context usable for the next check.
        EXPECT_DEATH(kh::compute_once(r.ctx, o1), kh::abort_re("fatal error")) << method;
        EXPECT_DEATH(kh::compute_once(r.ctx, o2), kh::abort_re("fatal error")) << method;
        EXPECT_DEATH(kh::compute_once(r.ctx, o3), kh::assert_re("method == 0 || method == 1")) << method;
    }
    kh::runner    r;
    // Here the method is valid and the element type is what gets refused.
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_BF16, 8, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_pool_1d(r.ctx, a, DADE_OP_POOL_AVG, 2, 2, 0)), kh::abort_re("fatal error"));
}

// ---------------------------------------------------------------------------
// UPSCALE
// ---------------------------------------------------------------------------

double clampd(double v, double lo, double hi) {
    // Expects lo <= hi. Callers use it both to hold an index inside the source and to hold a blend
    // factor between 0 and 1.
    return v < lo ? lo : (v > hi ? hi : v);
}

// Reference resampling in double precision.
std::vector<double> ref_upscale(const dade_tensor * a, const int64_t * ne, int mode) {
    const int64_t ne00 = a->ne[0], ne01 = a->ne[1], ne02 = a->ne[2], ne03 = a->ne[3];
    // Scale factors are output extent over input extent, so dividing an output index by one gives
    // a source position. The offset po = 0.5 makes positions refer to pixel centres.
    double        sf0 = (double) ne[0] / ne00, sf1 = (double) ne[1] / ne01, sf2 = (double) ne[2] / ne02,
           sf3 = (double) ne[3] / ne03, po = 0.5;
    // Bit 256 aligns the corners: no centre offset, and the scale compares gaps instead of pixels.
    // Going from 3 to 5 columns gives 4 / 2 = 2, so output column 4 lands exactly on source column
    // 2. The guards skip extents of 1, which would make the scale zero or divide by zero.
    if (mode & 256) {
        po = 0;
        if (ne[0] >= 2 && ne00 >= 2) sf0 = (double) (ne[0] - 1) / (ne00 - 1);
        if (ne[1] >= 2 && ne01 >= 2) sf1 = (double) (ne[1] - 1) / (ne01 - 1);
    }
    // Rows and columns outside the source repeat the border pixel. The two outer indices are
    // passed through unchanged, so they must already be in range.
    auto src = [&](int64_t x, int64_t y, int64_t i2, int64_t i3) {
        return (double) get(a, (int64_t) clampd((double) x, 0, ne00 - 1), (int64_t) clampd((double) y, 0, ne01 - 1), i2, i3);
    };
    // Cubic convolution weights with coefficient -0.75, w1 for distances 0 to 1 and w2 for 1 to 2.
    // Halfway between pixels they give 0.59375 and -0.09375, and the four weights add up to 1.
    auto w1 = [](double t) { return (1.25 * t - 2.25) * t * t + 1; };
    auto w2 = [](double t) { return ((-0.75 * t + 3.75) * t - 6) * t + 3; };
    std::vector<double> out;
    for (int64_t i3 = 0; i3 < ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
                    // Planes and volumes are picked by index in all modes and never blended. Going
                    // from 2 to 4 planes, output plane 3 reads 3 / 2, truncated to 1.
                    const int64_t i02 = (int64_t) (i2 / sf2), i03 = (int64_t) (i3 / sf3);
                    // The low byte selects the method, and the bits above it are flags.
                    const int     m   = mode & 0xFF;
                    if (m == 0) {
                        out.push_back(src((int64_t) (i0 / sf0), (int64_t) (i1 / sf1), i02, i03));
                    } else if (m == 1 && !(mode & 512)) {
                        // Doubling 5 columns, output 1 sits at 1.5 / 2 - 0.5 = 0.25, so it takes
                        // 0.75 of column 0 and 0.25 of column 1.
                        const double y = (i1 + po) / sf1 - po, x = (i0 + po) / sf0 - po;
                        const double y0 = clampd(std::floor(y), 0, ne01 - 1), x0 = clampd(std::floor(x), 0, ne00 - 1);
                        // The right neighbour comes from the unclamped floor. At x = -0.25 the
                        // floor is -1, so both neighbours become column 0 and dx is clamped to 0,
                        // which yields the border pixel itself.
                        const double y1 = clampd(std::floor(y) + 1, 0, ne01 - 1), x1 = clampd(std::floor(x) + 1, 0, ne00 - 1);
                        const double dy = clampd(y - y0, 0, 1), dx = clampd(x - x0, 0, 1);
                        out.push_back(src(x0, y0, i02, i03) * (1 - dx) * (1 - dy) + src(x1, y0, i02, i03) * dx * (1 - dy) +
                                      src(x0, y1, i02, i03) * (1 - dx) * dy + src(x1, y1, i02, i03) * dx * dy);
                    } else if (m == 1) {
                        // Half-width of the triangle filter in source pixels. Shrinking 16 columns
                        // to 4 widens it to 4, while enlarging keeps it at 1, the reach of plain
                        // bilinear.
                        const double sy = std::max(1.0, 1 / sf1), sx = std::max(1.0, 1 / sf0);
                        const double y = (i1 + po) / sf1, x = (i0 + po) / sf0;
                        double       val = 0, total = 0;
                        // Visits the whole source for simplicity, since pixels beyond the triangle
                        // get weight 0. For 16 to 4 columns, output 0 is centred at 2 and draws on
                        // columns 0 to 5, with weights from 0.625 at column 0 to 0.125 at column
                        // 5.
                        for (int64_t yy = 0; yy < ne01; ++yy)
                            for (int64_t xx = 0; xx < ne00; ++xx) {
                                const double w = std::max(0.0, 1 - std::fabs((yy - y + po) / sy)) *
                                                 std::max(0.0, 1 - std::fabs((xx - x + po) / sx));
                                val += w * src(xx, yy, i02, i03);
                                total += w;
                            }
                        // Dividing by the weight sum makes up for a triangle cut off at the
                        // border. In the 16 to 4 example the column weights sum to 3.5 at the left
                        // edge and to 4 further in.
                        out.push_back(total > 0 ? val / total : val);
                    } else {
                        const double y = (i1 + po) / sf1 - po, x = (i0 + po) / sf0 - po;
                        const double fy = std::floor(y), fx = std::floor(x), ty = y - fy, tx = x - fx;
                        // Weights for the pixels at floor - 1, floor, floor + 1 and floor + 2, in
                        // that order. The loops below rely on it when they add j and k to the
                        // starting index.
                        const double wy[4] = { w2(ty + 1), w1(ty), w1(1 - ty), w2(2 - ty) };
                        const double wx[4] = { w2(tx + 1), w1(tx), w1(1 - tx), w2(2 - tx) };
                        double       v     = 0;
                        // Near the border src repeats the edge: with fx = -1 the four columns
                        // asked for are -2 to 1, which read 0, 0, 0 and 1.
                        for (int j = 0; j < 4; ++j)
                            for (int k = 0; k < 4; ++k) v += wy[j] * wx[k] * src((int64_t) fx - 1 + k, (int64_t) fy - 1 + j, i02, i03);
                        out.push_back(v);
                    }
                }
    return out;
}

TEST(KernelsUpscale, MatchesReference) {
    struct uc {
        int64_t in[4], out[4];
        int     mode;
    };
    const uc cases[] = {
        { { 3, 2, 2, 1 }, { 6, 4, 2, 1 }, 0 },        // nearest by 2
        { { 4, 4, 2, 2 }, { 2, 8, 4, 1 }, 0 },        // nearest, planes and volumes by index
        { { 5, 4, 2, 1 }, { 10, 8, 2, 1 }, 1 },       // bilinear by 2
        { { 5, 4, 1, 1 }, { 7, 3, 1, 1 }, 1 },        // bilinear to other sizes
        { { 3, 3, 1, 1 }, { 5, 7, 1, 1 }, 1 | 256 },  // bilinear, corners aligned
        { { 16, 12, 2, 1 }, { 4, 3, 2, 1 }, 1 | 512 }, // antialiased downscale by 4
        { { 6, 5, 1, 1 }, { 9, 10, 1, 1 }, 1 | 512 }, // antialias upscaling
        { { 5, 4, 2, 1 }, { 10, 7, 2, 1 }, 2 },       // bicubic
        { { 4, 4, 1, 1 }, { 7, 7, 1, 1 }, 2 | 256 },  // bicubic, corners aligned
    };
    for (const auto & c : cases) {
        kh::runner    r;
        dade_tensor * a = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.in[0], c.in[1], c.in[2], c.in[3]);
        kh::fill_uniform(a, 4);
        dade_tensor * out = dade_interpolate(r.ctx, a, c.out[0], c.out[1], c.out[2], c.out[3], c.mode);
        r.compute_all(out);
        k3::expect_close(k3::f(out), ref_upscale(a, c.out, c.mode), 1e-5, 1e-5,
                         "upscale " + k3::shape(a) + " -> " + k3::shape(out) + " mode " + std::to_string(c.mode));
    }
}

TEST(KernelsUpscale, EdgeCases) {
    // aligned corners map the end columns exactly; bicubic keeps a constant
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 3, 1);
    const float   v[] = { 1.5f, -2.0f, 7.25f };
    memcpy(a->data, v, sizeof(v));
    // With aligned corners the scale is (5 - 1) / (3 - 1) = 2, so columns 0 and 4 read source
    // columns 0 and 2 with no blending. This is why the checks below ask for exact equality.
    dade_tensor * out = dade_interpolate(r.ctx, a, 5, 1, 1, 1, 1 | 256);
    r.compute_all(out);
    EXPECT_EQ(k3::f(out)[0], 1.5f);
    EXPECT_EQ(k3::f(out)[4], 7.25f);

    kh::runner    r2;
    dade_tensor * c = dade_new_tensor_2d(r2.ctx, DADE_TYPE_F32, 4, 3);
    kh::fill(c, [](int64_t) { return 0.3f; });
    dade_tensor * o2 = dade_interpolate(r2.ctx, c, 9, 7, 1, 1, 2);
    r2.compute_all(o2);
    for (int64_t i = 0; i < dade_nelements(o2); ++i) {
        // The cubic weights add up to 1, so a constant must survive at the borders too. Rounding
        // of the weights is the reason for a tolerance.
        EXPECT_NEAR(k3::f(o2)[i], 0.3f, 1e-6) << i;
    }
}

// ---------------------------------------------------------------------------
// PAD, PAD_REFLECT_1D, ROLL
// ---------------------------------------------------------------------------

TEST(KernelsPad, ZeroAndCircularMatchReference) {
    // Source extents, then the paddings before and after the data, one entry per dimension.
    struct pc {
        int64_t ne[4];
        int     lp[4], rp[4];
    };
    const pc cases[] = {
        { { 2, 2, 1, 1 }, { 1, 1, 0, 0 }, { 1, 1, 0, 0 } },
        { { 4, 3, 2, 1 }, { 0, 0, 0, 0 }, { 1, 0, 0, 2 } },
        { { 5, 4, 3, 2 }, { 2, 1, 1, 1 }, { 3, 0, 2, 0 } },
        { { 6, 4, 2, 1 }, { -2, 1, 0, 0 }, { 1, -1, 1, 0 } }, // negative paddings remove elements
    };
    for (const auto & c : cases) {
        for (bool circular : { false, true }) {
            // The same extents are used for both kinds of source, and the reference reads by index
            // through get, so it needs no separate branch.
            for (bool transposed : { false, true }) {
                kh::runner    r;
                dade_tensor * a = transposed ? kh::transposed(r.ctx, DADE_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3])
                                             : dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
                kh::fill_uniform(a, 5);
                dade_tensor * out =
                    circular ? dade_pad_ext_circular(r.ctx, a, c.lp[0], c.rp[0], c.lp[1], c.rp[1], c.lp[2], c.rp[2],
                                                     c.lp[3], c.rp[3])
                             : dade_pad_ext(r.ctx, a, c.lp[0], c.rp[0], c.lp[1], c.rp[1], c.lp[2], c.rp[2], c.lp[3], c.rp[3]);
                r.compute_all(out);
                std::vector<double> want;
                kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    const int64_t idx[4] = { i0, i1, i2, i3 };
                    int64_t       s[4];
                    bool          inside = true;
                    for (int d = 0; d < 4; ++d) {
                        // With left padding -2 on width 6, output 0 reads column 2. A right
                        // padding of 1 then gives 5 outputs, and the last asks for column 6: zero
                        // normally, column 0 when circular.
                        s[d] = idx[d] - c.lp[d];
                        if (circular) {
                            // The remainder of a negative number is negative or zero in C++, so
                            // the extent is added and the remainder taken again: -1 with extent 4
                            // becomes 3.
                            s[d] = ((s[d] % c.ne[d]) + c.ne[d]) % c.ne[d];
                        } else if (s[d] < 0 || s[d] >= c.ne[d]) {
                            inside = false;
                        }
                    }
                    // Outside the source get is not called at all, as s would index beyond the
                    // tensor.
                    want.push_back(inside ? get(a, s[0], s[1], s[2], s[3]) : 0.0);
                });
                // Padding copies values or writes zeros, so no tolerance is allowed.
                k3::expect_close(k3::f(out), want, 0, 0,
                                 std::string("pad ") + (circular ? "circular " : "") + k3::shape(out));
            }
        }
    }
}

TEST(KernelsPad, ReflectRows) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    const float   v[] = { 1, 2, 3, 4 };
    memcpy(a->data, v, sizeof(v));
    // The mirror axis is the end element itself, which is not repeated: 3 2 before 1 2 3 4, and 3
    // after it.
    dade_tensor * out = dade_pad_reflect_1d(r.ctx, a, 2, 1);
    r.compute_all(out);
    const float want[] = { 3, 2, 1, 2, 3, 4, 3 };
    EXPECT_EQ(0, memcmp(out->data, want, sizeof(want)));

    kh::runner    r2;
    dade_tensor * b = dade_new_tensor_3d(r2.ctx, DADE_TYPE_F32, 6, 5, 3);
    kh::fill_uniform(b, 6);
    // A left padding of 5 on rows of 6 is the largest the kernel accepts, since paddings must be
    // smaller than the row.
    dade_tensor * o2 = dade_pad_reflect_1d(r2.ctx, b, 5, 3);
    r2.compute_all(o2);
    std::vector<double> w2;
    kh::for_each_index(o2, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
        // Folds the index at both ends. Output 0 gives -5, mirrored to 5, and output 13 gives 8,
        // mirrored about the last column to 10 - 8 = 2.
        int64_t s = i0 - 5;
        if (s < 0) s = -s;
        if (s > 5) s = 10 - s;
        w2.push_back(get(b, s, i1, i2));
    });
    k3::expect_close(k3::f(o2), w2, 0, 0, "pad_reflect_1d");
}

TEST(KernelsRoll, MatchesCyclicShift) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 3);
    const float   v[] = { 1, 2, 3 };
    memcpy(a->data, v, sizeof(v));
    // A positive shift moves elements towards higher indices and wraps the last one to the front.
    // The negative shift below does the reverse.
    dade_tensor * out = dade_roll(r.ctx, a, 1, 0, 0, 0);
    r.compute_all(out);
    const float w1[] = { 3, 1, 2 };
    EXPECT_EQ(0, memcmp(out->data, w1, sizeof(w1)));

    kh::runner    r1;
    dade_tensor * a1 = dade_new_tensor_1d(r1.ctx, DADE_TYPE_F32, 3);
    memcpy(a1->data, v, sizeof(v));
    dade_tensor * o1 = dade_roll(r1.ctx, a1, -1, 0, 0, 0);
    r1.compute_all(o1);
    const float w2[] = { 2, 3, 1 };
    EXPECT_EQ(0, memcmp(o1->data, w2, sizeof(w2)));

    struct rc {
        int64_t ne[4];
        int     sh[4];
    };
    // The second and third cases use the largest shift allowed in each dimension, one less than
    // the extent, with both signs.
    for (const rc & c : { rc{ { 4, 5, 1, 1 }, { 1, 2, 0, 0 } }, rc{ { 3, 5, 2, 3 }, { -2, -4, 1, 2 } },
                          rc{ { 7, 1, 4, 2 }, { 6, 0, -3, -1 } } }) {
        kh::runner    rr;
        dade_tensor * b = dade_new_tensor_4d(rr.ctx, DADE_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        kh::fill_uniform(b, 7);
        dade_tensor * o = dade_roll(rr.ctx, b, c.sh[0], c.sh[1], c.sh[2], c.sh[3]);
        rr.compute(o, 4); // 5 rows over 4 threads: blocks of 2, 2, 1 and none
        // The bytes are copied out before the next compute writes to the same tensor, otherwise
        // the comparison would be of the result with itself.
        std::vector<uint8_t> four = kh::bytes(o);
        rr.compute_all(o);
        EXPECT_TRUE(four == kh::bytes(o));
        std::vector<double> want;
        kh::for_each_index(o, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            const int64_t idx[4] = { i0, i1, i2, i3 };
            int64_t       s[4];
            // Works backwards from output to source: with shift 1 and extent 3, output 0 asks for
            // -1, which wraps to 2.
            for (int d = 0; d < 4; ++d) s[d] = ((idx[d] - c.sh[d]) % c.ne[d] + c.ne[d]) % c.ne[d];
            want.push_back(get(b, s[0], s[1], s[2], s[3]));
        });
        k3::expect_close(k3::f(o), want, 0, 0, "roll " + k3::shape(b));
    }
}

TEST(KernelsResampleDeath, Refusals) {
    kh::runner    r;
    dade_tensor * a = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 4, 3, 2, 1);
    {
        // extents that do not match the paddings
        dade_tensor * out = dade_pad_ext(r.ctx, a, 1, 1, 0, 0, 0, 0, 0, 0);
        // The output was built with 4 + 1 + 1 = 6 columns. Changing a stored padding afterwards
        // makes its shape disagree with the parameters.
        out->op_params[1] = 3;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("dst->ne[d] == src0->ne[d] + lp[d] + rp[d]"));
        // a circular left padding beyond the source extent
        dade_tensor * c = dade_pad_ext_circular(r.ctx, a, 5, -5, 0, 0, 0, 0, 0, 0);
        EXPECT_DEATH(kh::compute_once(r.ctx, c), kh::assert_re("src0->ne[d] > 0 && lp[d] <= src0->ne[d]"));
        dade_tensor * h = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 4, 3);
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_pad(r.ctx, h, 1, 0, 0, 0)), kh::abort_re("fatal error"));
    }
    {
        dade_tensor * out = dade_pad_reflect_1d(r.ctx, a, 2, 1);
        // Equal to the row length of 4, one more than the largest reflection that has a source
        // element.
        out->op_params[0] = 4;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("p0 >= 0 && p1 >= 0 && p0 < ne00 && p1 < ne00"));
    }
    {
        dade_tensor * out = dade_roll(r.ctx, a, 1, 0, 0, 0);
        // The bounds are strict, so a full turn of 4 on extent 4 is refused and not treated as no
        // shift.
        out->op_params[0] = 4;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("shift[d] > -src0->ne[d] && shift[d] < src0->ne[d]"));
        // Resets the first shift to a valid value, so that the failure below can only come from -3
        // on the second extent of 3.
        out->op_params[0] = 0;
        out->op_params[1] = -3;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("shift[d] > -src0->ne[d] && shift[d] < src0->ne[d]"));
    }
    {
        dade_tensor * out = dade_interpolate(r.ctx, a, 8, 6, 2, 1, 1);
        // The low byte becomes 3, beyond the methods 0 to 2 that the reference covers. It is set
        // after building, so the compute step has to refuse it.
        out->op_params[0] = 3;
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("unsupported upscale mode"));
    }
}

} // namespace

}  // namespace test_kernels3_spatial
