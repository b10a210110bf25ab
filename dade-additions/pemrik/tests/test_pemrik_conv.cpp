// Image-to-column forms and masks of the audio program's build, at 1, 2, 3,
// 4 and 8 threads: IM2COL_FAST_1D byte for byte against the shared IM2COL
// kernel over a table of shapes, its convolution against numpy,
// IM2COL_ASYM against a plain loop, and the diagonal masks against a plain
// loop, including views whose planes are not evenly spaced.

#include "kernel_harness.h"
#include "pemrik_test_util.h"

#include <math.h>

#include <vector>

namespace test_pemrik_conv {

namespace {

using namespace pemrik_test;
using test_util::assert_re;

// Initialised for the side effect of the call. As a namespace-scope constant it is set up before
// the test bodies of this file run, so the death tests find their settings in place.
const bool death_setup = test_util::configure_death_tests();

// Dimensions are given in ne order, the fastest-varying first. Trailing ones default to 1, so a
// call with three numbers describes a three-dimensional tensor with ne[3] equal to 1.
dade_tensor * t4(dade_context * ctx, dade_type type, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
    return dade_new_tensor_4d(ctx, type, a, b, c, d);
}

// Bytes of out after each thread count; all counts must agree.
std::vector<uint8_t> compute_everywhere(kh::runner & r, dade_tensor * out) {
    // Empty doubles as the mark for "no run yet", so the one-thread result becomes the reference
    // for the other counts. The same out is recomputed five times, and callers go on to read its
    // data as the eight-thread run left it.
    std::vector<uint8_t> first;
    for (int n : { 1, 2, 3, 4, 8 }) {
        kh::run_opts o;
        o.through_graph = true;
        EXPECT_TRUE(r.compute(out, n, o).canary_ok);
        std::vector<uint8_t> b = kh::bytes(out);
        if (first.empty()) {
            first = b;
        } else {
            // Bytes are compared, not numbers, so even a zero of the other sign from a different
            // split of the work would count as a difference.
            EXPECT_TRUE(b == first) << n << " threads";
        }
    }
    return first;
}

// dst is the type of the expanded output and also picks the kernel tensor's type, while data is
// the type of the input signal. The two differ in the rows that expand f32 input into f16.
struct Im2colCase { int64_t K, s0, p0, d0; dade_type dst, data; int64_t IC, N, IW; };

TEST(PemrikIm2colFast, EqualsTheSharedIm2col) {
    // Padding can leave whole windows outside the data. With K 2, s0 5, p0 9 and IW 8 there are (8
    // + 18 - 1 - 1) / 5 + 1 = 5 windows, starting at -9, -4, 1, 6 and 11, and just the two at 1
    // and 6 touch the signal. With K 5, p0 4 and f16 data, the first window covers -4 to 0 and so
    // copies a single tap.
    const Im2colCase cases[] = {
        { 3, 1, 1, 1, DADE_TYPE_F32, DADE_TYPE_F32, 4, 1, 20 },
        { 5, 2, 2, 1, DADE_TYPE_F32, DADE_TYPE_F32, 3, 3, 17 },
        { 3, 1, 4, 3, DADE_TYPE_F32, DADE_TYPE_F32, 5, 2, 12 },   // dilation
        { 1, 1, 2, 1, DADE_TYPE_F32, DADE_TYPE_F32, 2, 2, 6 },    // padding beyond the kernel span
        { 7, 3, 0, 1, DADE_TYPE_F16, DADE_TYPE_F16, 6, 2, 40 },
        { 4, 1, 3, 2, DADE_TYPE_F16, DADE_TYPE_F32, 3, 2, 15 },   // f32 data into an f16 expansion
        { 11, 1, 5, 1, DADE_TYPE_F16, DADE_TYPE_F32, 9, 1, 64 },
        { 2, 5, 9, 1, DADE_TYPE_F32, DADE_TYPE_F32, 3, 1, 8 },    // stride over padding
        // runs of taps copied in fixed-size moves: whole and partial runs
        // of 1-76 bytes around the move sizes' edges
        { 8, 1, 7, 1, DADE_TYPE_F32, DADE_TYPE_F32, 2, 1, 20 },   // 32 bytes
        { 11, 1, 5, 1, DADE_TYPE_F32, DADE_TYPE_F32, 3, 2, 30 },  // 44 bytes
        { 19, 1, 9, 1, DADE_TYPE_F32, DADE_TYPE_F32, 2, 1, 40 },  // 76 bytes
        { 16, 1, 3, 1, DADE_TYPE_F16, DADE_TYPE_F16, 3, 1, 30 },  // 32 bytes
        { 5, 1, 4, 1, DADE_TYPE_F16, DADE_TYPE_F16, 2, 1, 9 },    // single taps of 2 bytes
    };
    for (const Im2colCase & c : cases) {
        // Index 0 holds the shared kernel's bytes and index 1 those of the fast one. Each pass has
        // its own runner but the same fill seeds, so the inputs are identical.
        std::vector<uint8_t> out[2];
        for (int fast = 0; fast < 2; ++fast) {
            kh::runner r;
            dade_tensor * k = t4(r.ctx, c.dst == DADE_TYPE_F16 ? DADE_TYPE_F16 : DADE_TYPE_F32, c.K, c.IC, 2);
            dade_tensor * x = t4(r.ctx, c.data, c.IW, c.IC, c.N);
            kh::fill_uniform(k, 1);
            kh::fill_uniform(x, 2, -3.0f, 3.0f);
            dade_tensor * col = dade_im2col(r.ctx, k, x, (int) c.s0, 0, (int) c.p0, 0, (int) c.d0, 0, false, c.dst);
            if (fast) {
                // Both passes use the same builder, so shape and parameters agree and the operator
                // is the one thing that changes. The swap has to come before compute_everywhere,
                // which runs the node with whatever operator it then holds.
                col->op = DADE_OP_IM2COL_FAST_1D;
            }
            out[fast] = compute_everywhere(r, col);
        }
        EXPECT_TRUE(out[0] == out[1]) << "K " << c.K << " s0 " << c.s0 << " p0 " << c.p0 << " d0 " << c.d0
                                      << " dst " << dade_type_name(c.dst) << " IC " << c.IC << " N " << c.N;
    }
}

TEST(PemrikIm2colFast, ConvolutionEqualsNumpy) {
    struct Case { int64_t K, IC, OC, N, IW; int s0, p0, d0; dade_type kt; double tol; };
    const Case cases[] = {
        { 3, 4, 5, 1, 30, 1, 1, 1, DADE_TYPE_F32, 1e-5 },
        { 5, 3, 6, 3, 25, 2, 2, 2, DADE_TYPE_F32, 1e-5 },
        { 4, 8, 4, 2, 19, 1, 3, 1, DADE_TYPE_F16, 2e-2 },
    };
    for (const Case & c : cases) {
        kh::runner r(32);
        dade_tensor * k = t4(r.ctx, c.kt, c.K, c.IC, c.OC);
        dade_tensor * x = t4(r.ctx, DADE_TYPE_F32, c.IW, c.IC, c.N);
        kh::fill_uniform(k, 11);
        kh::fill_uniform(x, 12);
        dade_tensor * y = dade_conv_1d_fast_1d_im2col(r.ctx, k, x, c.s0, c.p0, c.d0);
        compute_everywhere(r, y);
        ScratchDir dir;
        // Shapes are written in reverse of ne order: numpy's last axis varies fastest, as ne[0]
        // does here, so the values can be written without transposing.
        write_npy(dir.file("k"), { c.OC, c.IC, c.K }, kh::values(k));
        write_npy(dir.file("x"), { c.N, c.IC, c.IW }, kh::values(x));
        write_npy(dir.file("params"), { 3 }, std::vector<float>{ (float) c.s0, (float) c.p0, (float) c.d0 });
        // Stops the test here when the reference run fails, since y, which is read next, is that
        // run's output.
        ASSERT_TRUE(run_reference("conv1d", dir));
        const auto want = read_npy<double>(dir.file("y"));
        const auto got  = kh::values(y);
        // Must be fatal, because the loop below indexes want with positions taken from got.
        ASSERT_EQ(got.size(), want.size());
        // An equal element count would not reveal swapped axes, so channels and batch are checked
        // on their own.
        ASSERT_EQ(y->ne[1], c.OC);
        ASSERT_EQ(y->ne[2], c.N);
        for (size_t i = 0; i < got.size(); ++i) {
            // The tolerance is absolute near zero and relative for large values: with tol 1e-5 and
            // an expected 3.0, the permitted error is 4e-5.
            EXPECT_NEAR(got[i], want[i], c.tol * (1.0 + fabs(want[i]))) << i;
        }
    }
}

TEST(PemrikIm2colAsym, LeftPaddingShiftsTheRowsAndTheScaleIsKept) {
    kh::runner r;
    const int64_t K = 3, IC = 2, IW = 9, N = 2;
    dade_tensor * k = t4(r.ctx, DADE_TYPE_F32, K, IC);
    dade_tensor * x = t4(r.ctx, DADE_TYPE_I8_S, IW, IC, N);
    const auto q = codes((size_t) (IW * IC * N), 5);
    // Copies the 36 element codes and nothing behind them; the scale is stored separately by the
    // next call.
    memcpy(x->data, q.data(), q.size());
    set_in_band_scale(x, 0.125f);
    const int s0 = 2, left = 2, right = 0, d0 = 2;
    dade_tensor * col = dade_im2col_asym(r.ctx, k, x, s0, 1, left, right, 0, d0, 1, false, DADE_TYPE_I8_S);
    // Here (9 + 2 + 0 - 4 - 1) / 2 + 1 = 4 rows, starting at -2, 0, 2 and 4. The last one reads
    // positions 4, 6 and 8, ending exactly on the final sample, so no right padding is needed.
    const int64_t OW = (IW + left + right - d0 * (K - 1) - 1) / s0 + 1;
    ASSERT_EQ(col->ne[1], OW);
    compute_everywhere(r, col);
    const int8_t * got = (const int8_t *) col->data;
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t ow = 0; ow < OW; ++ow) {
            for (int64_t c = 0; c < IC; ++c) {
                for (int64_t t = 0; t < K; ++t) {
                    // Row 0 reads positions -2, 0 and 2, so its first tap is padding and the other
                    // two are data.
                    const int64_t pos  = ow * s0 - left + t * d0;
                    const int8_t  want = pos >= 0 && pos < IW ? q[(size_t) ((n * IC + c) * IW + pos)] : 0;
                    // Taps vary fastest in the output, then channels, rows and batch. For n 1, ow
                    // 2, c 1, t 0 the index is ((1 * 4 + 2) * 2 + 1) * 3 = 39 of 48. Codes are
                    // moved unchanged, hence the exact comparison.
                    EXPECT_EQ(got[((n * OW + ow) * IC + c) * K + t], want) << n << " " << ow << " " << c << " " << t;
                }
            }
        }
    }
    EXPECT_EQ(got[0], 0); // the first row starts two positions before the data
    EXPECT_EQ(in_band_scale(col), 0.125f);
}

// ---------------------------------------------------------------------------
// Diagonal masks
// ---------------------------------------------------------------------------

TEST(PemrikDiagMask, UpperTriangleShiftedByNPast) {
    struct Case { bool inf; int n_past; bool inplace; };
    const Case cases[] = { { true, 0, false }, { true, 1, false }, { false, 0, true }, { false, 2, false } };
    for (const Case & c : cases) {
        kh::runner r;
        dade_tensor * a = t4(r.ctx, DADE_TYPE_F32, 3, 3, 2);
        // Values start at 1, so an element cleared to zero can't be mistaken for an original one.
        kh::fill(a, [](int64_t i) { return (float) i + 1.0f; });
        dade_tensor * out = c.inf ? (c.inplace ? dade_diag_mask_inf_inplace(r.ctx, a, c.n_past) : dade_diag_mask_inf(r.ctx, a, c.n_past))
                                  : (c.inplace ? dade_diag_mask_zero_inplace(r.ctx, a, c.n_past) : dade_diag_mask_zero(r.ctx, a, c.n_past));
        // For the in-place case the later runs start from an already masked tensor. The result
        // stays the same because masking twice equals masking once.
        compute_everywhere(r, out);
        for (int64_t k = 0; k < 2; ++k) {
            for (int64_t j = 0; j < 3; ++j) {
                for (int64_t i = 0; i < 3; ++i) {
                    const float orig = (float) (k * 9 + j * 3 + i) + 1.0f;
                    // With n_past 1, row 0 loses just column 2. With n_past 2 no column of a 3 by
                    // 3 plane exceeds the limit, so that case expects the input back unchanged.
                    const float want = i > c.n_past + j ? (c.inf ? -INFINITY : 0.0f) : orig;
                    EXPECT_EQ(kh::get(out, i, j, k), want) << i << "," << j << "," << k << " n_past " << c.n_past;
                }
            }
        }
    }
}

TEST(PemrikDiagMask, PlanesUseTheirOwnStridesAndNothingOutsideIsWritten) {
    kh::runner r;
    // a [4, 4, 2, 2] view of a [4, 4, 3, 2] tensor: dimension-3 planes are
    // three planes apart, not two
    dade_tensor * base = t4(r.ctx, DADE_TYPE_F32, 4, 4, 3, 2);
    kh::fill(base, [](int64_t i) { return (float) i; });
    // Passing the base's nb[3] keeps the gap: a plane is 64 bytes, so the second group starts at
    // byte 192. A kernel that assumed packed planes would go to byte 128, which is the plane the
    // view leaves out.
    dade_tensor * v = dade_view_4d(r.ctx, base, 4, 4, 2, 2, base->nb[1], base->nb[2], base->nb[3], 0);
    dade_tensor * out = dade_diag_mask_inf_inplace(r.ctx, v, 0);
    compute_everywhere(r, out);
    for (int64_t i3 = 0; i3 < 2; ++i3) {
        // Runs over all three planes of the base, not the view's two, so a write into the skipped
        // plane shows up as a changed value.
        for (int64_t i2 = 0; i2 < 3; ++i2) {
            for (int64_t j = 0; j < 4; ++j) {
                for (int64_t i = 0; i < 4; ++i) {
                    const float orig = (float) (((i3 * 3 + i2) * 4 + j) * 4 + i);
                    const bool  in_view = i2 < 2;
                    const float want = in_view && i > j ? -INFINITY : orig;
                    EXPECT_EQ(kh::get(base, i, j, i2, i3), want) << i << "," << j << "," << i2 << "," << i3;
                }
            }
        }
    }
}

// The tensors are built inside the death statement, so they exist in the child process that is
// expected to stop.
TEST(PemrikDiagMaskDeathTest, OnlyF32) {
    EXPECT_DEATH(
        {
            kh::runner r;
            dade_tensor * a = t4(r.ctx, DADE_TYPE_F16, 3, 3);
            kh::fill_uniform(a, 1);
            r.compute(dade_diag_mask_inf(r.ctx, a, 0), 1, { false, true, true });
        },
        "fatal error");
}

} // namespace

}  // namespace test_pemrik_conv
