// WIN_PART, WIN_UNPART, GET_REL_POS and ADD_REL_POS against plain references
// over grid and window sizes and 1, 2, 3 and 8 threads, with their edge
// cases and refusals.

#include "test_kernels2_util.h"

namespace test_kernels2_win {

namespace {

// Checks window cutting and joining and the relative-position operators by working out, for each
// output element, which source element or sum it must hold. The tests fill a source with values
// that tell positions apart, run the node through kh::runner and walk the output with its own
// indices. Copies are compared as bits, and sums are repeated in f32 in a fixed order of additions
// so that equality can be asked for. The refusal tests build a node first and then run it under
// EXPECT_DEATH.
const bool death_setup = kh::configure_death_tests();
const bool registered  = k2::register_kernels();

TEST(KernelsWinPart, CutsPaddedWindowsAndUnpartRestoresTheGrid) {
    struct tc {
        int64_t C, W, H;
        int     w;
    };
    // For the 7 x 11 grid in windows of 3 there are 3 x 4 windows; the last column of windows
    // holds one real column and the last row two real rows. The 1 x 1 grid is nearly all padding,
    // and 9 x 6 in windows of 9 is padded in height alone.
    const tc cases[] = { { 3, 14, 14, 8 }, { 1, 16, 8, 8 }, { 5, 7, 11, 3 }, { 2, 1, 1, 4 }, { 4, 9, 6, 9 } };
    for (const tc & c : cases) {
        kh::runner           r;
        struct dade_tensor * a = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.C, c.W, c.H);
        kh::fill(a, [](int64_t i) { return (float) i + 1.0f; }); // no zeros in the grid
        struct dade_tensor * parts = dade_win_part(r.ctx, a, c.w);
        struct dade_tensor * back  = dade_win_unpart(r.ctx, parts, (int) c.W, (int) c.H, c.w);
        // Running the graph up to back computes parts on the way, so both can be examined after
        // one call.
        r.compute_all(back);
        // Division rounded up: 14 cells in windows of 8 give (14 + 7) / 8 = 2.
        const int64_t npx = (c.W + c.w - 1) / c.w, npy = (c.H + c.w - 1) / c.w;
        ASSERT_EQ(parts->ne[3], npx * npy);
        kh::for_each_index(parts, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            // Windows are numbered along the width first. With npx = 2, window 3 is px 1, py 1,
            // and its cell (0, 0) is grid cell (8, 8).
            const int64_t px = i3 % npx, py = i3 / npx;
            const int64_t gx = px * c.w + i1, gy = py * c.w + i2;
            const float   want = gx < c.W && gy < c.H ? kh::get(a, i0, gx, gy) : 0.0f;
            // Comparing bits also demands that the padding is +0, which == would not tell from -0.
            ASSERT_EQ(kh::bits(kh::get(parts, i0, i1, i2, i3)), kh::bits(want))
                << c.W << "x" << c.H << " w " << c.w << " window " << i3 << " cell " << i1 << "," << i2;
        });
        EXPECT_TRUE(kh::bytes(back) == kh::bytes(a)) << c.W << "x" << c.H << " w " << c.w;
    }
}

TEST(KernelsWinPart, FourteenByFourteenInWindowsOfEight) {
    kh::runner           r;
    struct dade_tensor * a = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 1, 14, 14);
    kh::fill(a, [](int64_t i) { return (float) i + 1.0f; });
    struct dade_tensor * parts = dade_win_part(r.ctx, a, 8);
    r.compute_all(parts);
    ASSERT_EQ(parts->ne[3], 4);
    for (int64_t i2 = 0; i2 < 8; ++i2) {
        for (int64_t i1 = 0; i1 < 8; ++i1) {
            // Window 3 starts at (8, 8), where 14 - 8 = 6 rows and columns remain; the last two of
            // each are padding.
            const float want = i1 < 6 && i2 < 6 ? kh::get(a, 0, 8 + i1, 8 + i2) : 0.0f;
            EXPECT_EQ(kh::get(parts, 0, i1, i2, 3), want);
        }
    }
}

TEST(KernelsWinPartDeath, F16GridIsRefused) {
    kh::runner           r;
    struct dade_tensor * a     = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 2, 4, 4);
    struct dade_tensor * parts = dade_win_part(r.ctx, a, 2);
    // The type is changed after the node is built, so the refusal under test is the one made when
    // the kernel runs.
    a->type                    = DADE_TYPE_F16;
    EXPECT_DEATH(kh::compute_once(r.ctx, parts), kh::abort_re("fatal error"));
}

// The window count of the source is not checked when the node is built.
TEST(KernelsWinUnpartDeath, TooFewWindowsAreRefused) {
    kh::runner           r;
    struct dade_tensor * parts = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 2, 4, 4, 3);
    struct dade_tensor * back  = dade_win_unpart(r.ctx, parts, 8, 8, 4); // needs 4 windows
    EXPECT_DEATH(kh::compute_once(r.ctx, back), kh::assert_re("ne00 == ne0 && ne01 == w && ne02 == w && npx * npy <= src0->ne[3]"));
}

TEST(KernelsGetRelPos, CopiesTableRowsPerQueryAndKey) {
    for (dade_type t : { DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        for (int k : { 1, 3, 8 }) {
            kh::runner           r;
            // Key and query differ by -(k - 1) to k - 1, which needs 2k - 1 rows: 5 rows for k =
            // 3.
            struct dade_tensor * table = dade_new_tensor_2d(r.ctx, t, 5, 2 * k - 1);
            kh::fill(table, [](int64_t i) { return (float) i * 0.5f - 3.0f; });
            struct dade_tensor * out = dade_get_rel_pos(r.ctx, table, k, k);
            r.compute_all(out);
            kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                // For k = 3, equal key and query read row 2, key 2 with query 0 reads row 0, and
                // key 0 with query 2 reads row 4. Both types are 16 bits wide, so get_u16 compares
                // the copy without converting.
                ASSERT_EQ(k2::get_u16(out, i0, i1, i2), k2::get_u16(table, i0, (k - 1 - i1) + i2))
                    << dade_type_name(t) << " k " << k << " key " << i1 << " query " << i2;
            });
        }
    }
}

TEST(KernelsAddRelPos, AddsHeightAndWidthTerms) {
    struct tc {
        int64_t K, q1, q2, B;
    };
    const tc cases[] = { { 2, 1, 1, 1 }, { 3, 2, 2, 2 }, { 5, 3, 2, 5 }, { 4, 1, 3, 9 } };
    for (const tc & c : cases) {
        for (bool inplace : { false, true }) {
            kh::runner           r;
            struct dade_tensor * a  = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.K * c.K, c.q1 * c.q2, c.B);
            struct dade_tensor * pw = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.K, c.q1, c.q2, c.B);
            struct dade_tensor * ph = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, c.K, c.q1, c.q2, c.B);
            kh::fill_uniform(a, 1);
            kh::fill_uniform(pw, 2);
            kh::fill_uniform(ph, 3);
            // The source is copied before the run because the in-place form overwrites a, and the
            // expected sums need the old values.
            const std::vector<float> before = kh::values(a);
            struct dade_tensor * out = (inplace ? dade_add_rel_pos_inplace : dade_add_rel_pos)(r.ctx, a, pw, ph);
            r.compute_all(out);
            kh::for_each_index(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                // A row of a is a K x K table laid out flat: for K = 3, i0 = 5 is row 1, column 2.
                // The query index splits the same way by q1.
                const int64_t row = i0 / c.K, col = i0 % c.K;
                const int64_t i11 = i1 % c.q1, i12 = i1 / c.q1;
                const float   h = kh::get(ph, row, i11, i12, i2), w = kh::get(pw, col, i11, i12, i2);
                const float   x = before[(size_t) ((i2 * c.q1 * c.q2 + i1) * c.K * c.K + i0)];
                // the height term first, except below the diagonal
                const float want = row > col ? (x + w) + h : (x + h) + w;
                // Float addition depends on its order, so this equality pins down the order too;
                // the looser check after it compares with the sum taken in double.
                ASSERT_EQ(kh::get(out, i0, i1, i2), want) << "K " << c.K << " at " << i0 << "," << i1 << "," << i2;
                ASSERT_TRUE(k2::near(kh::get(out, i0, i1, i2), (double) x + h + w, 1e-6));
            });
            if (!inplace) {
                EXPECT_EQ(kh::values(a), before) << "the source changed";
            }
        }
    }
}

TEST(KernelsAddRelPos, OneQueryExample) {
    kh::runner           r;
    struct dade_tensor * a  = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 4, 1, 1);
    struct dade_tensor * pw = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 2, 1, 1, 1);
    struct dade_tensor * ph = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 2, 1, 1, 1);
    kh::fill(a, [](int64_t) { return 0.0f; });
    kh::set(ph, 1.0f, 0);
    kh::set(ph, 2.0f, 1);
    kh::set(pw, 10.0f, 0);
    kh::set(pw, 20.0f, 1);
    struct dade_tensor * out = dade_add_rel_pos(r.ctx, a, pw, ph);
    r.compute_all(out);
    // Cell by cell: 1 + 10, 1 + 20, 2 + 10 and 2 + 20, so the height term picks the row and the
    // width term the column.
    EXPECT_EQ(kh::values(out), (std::vector<float>{ 11, 21, 12, 22 }));
}

} // namespace

}  // namespace test_kernels2_win
