// The Walsh-Hadamard row transform of a MUL_MAT node hinted as a Hadamard
// rotation: against the product by the normalised Sylvester matrix in double
// precision, applied twice, over sizes, layouts and 1, 2, 3 and 8 threads;
// and its refusals.

#include "test_kernels2_util.h"

namespace test_kernels2_hadamard {

namespace {

// Checks the fast transform by building a matrix product, marking it with the Hadamard hint and
// comparing the result with a direct sum over the Sylvester matrix. The hadamard helper builds
// such nodes for most tests, and sylvester supplies the reference entries in double precision. The
// refusal tests hand the compute a wrong length, type or output width and match its message in a
// child process. Both constants are initialised at program start, before a test body runs.
const bool death_setup = kh::configure_death_tests();
const bool registered  = k2::register_kernels();

// A hinted product of the n x n rotation matrix (never read) and x.
struct dade_tensor * hadamard(struct dade_context * ctx, struct dade_tensor * x) {
    struct dade_tensor * m   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, x->ne[0], x->ne[0]);
    struct dade_tensor * out = dade_mul_mat(ctx, m, x);
    // The hint goes on the product node, not on m. m only gives the node its shape here, which is
    // why its elements are never filled.
    dade_mul_mat_set_hint(out, DADE_MUL_MAT_HINT_HADAMARD);
    return out;
}

// Entry (i, j) is negative when i and j share an odd number of set bits. For n = 4, (3, 1) shares
// one bit and gives -0.5, while (3, 3) shares two and gives 0.5. Dividing by sqrt(n) gives the
// rows unit length.
double sylvester(int64_t i, int64_t j, int64_t n) {
    return (__builtin_popcountll((unsigned long long) (i & j)) % 2 ? -1.0 : 1.0) / std::sqrt((double) n);
}

// Row types the transform takes: f32 only in a build that says so
// (DADE_TEST_FWHT_F32_ONLY).
#if defined(DADE_TEST_FWHT_F32_ONLY)
const dade_type kRowTypes[] = { DADE_TYPE_F32 };
#else
const dade_type kRowTypes[] = { DADE_TYPE_F32, DADE_TYPE_F16 };
#endif

TEST(KernelsFwht, MatchesTheNormalisedHadamardProduct) {
    struct tc {
        // Supplies the row length, so ne[0] in rows is left at 0 and not read.
        int64_t n;
        k2::shape rows; // ne[1..3] of x
    };
    const tc cases[] = {
        { 1, { { 0, 3, 1, 1 } } },   { 2, { { 0, 1, 1, 1 } } },   { 4, { { 0, 5, 1, 1 } } },
        { 8, { { 0, 2, 3, 1 } } },   { 16, { { 0, 7, 1, 2 } } },  { 64, { { 0, 3, 2, 1 } } },
        { 256, { { 0, 9, 1, 1 } } }, { 1024, { { 0, 2, 1, 1 } } },
    };
    for (const tc & c : cases) {
        for (dade_type t : kRowTypes) {
            for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
                kh::runner           r;
                struct dade_tensor * x =
                    k2::make(r.ctx, t, { { c.n, c.rows.ne[1], c.rows.ne[2], c.rows.ne[3] } }, l);
                kh::fill_uniform(x, (uint32_t) c.n, -4.0f, 4.0f);
                struct dade_tensor * out = hadamard(r.ctx, x);
                r.compute_all(out);
                for (int64_t i3 = 0; i3 < x->ne[3]; ++i3)
                    for (int64_t i2 = 0; i2 < x->ne[2]; ++i2)
                        for (int64_t i1 = 0; i1 < x->ne[1]; ++i1) {
                            // Sum of the absolute inputs of the row. No partial sum in the
                            // transform can exceed it, so it scales the permitted error.
                            double mag = 0.0;
                            for (int64_t j = 0; j < c.n; ++j) {
                                mag += std::fabs(kh::get(x, j, i1, i2, i3));
                            }
                            for (int64_t i = 0; i < c.n; ++i) {
                                double want = 0.0;
                                for (int64_t j = 0; j < c.n; ++j) {
                                    // Uses the values as stored in x, so the rounding of the
                                    // inputs to F16 does not count as an error of the transform.
                                    want += sylvester(i, j, c.n) * kh::get(x, j, i1, i2, i3);
                                }
                                // log2(n) roundings of sums of magnitude <= mag/sqrt(n)
                                const double tol = 2e-7 * (1 + std::log2((double) c.n)) * mag / std::sqrt((double) c.n);
                                // With n = 4 and mag = 8 the tolerance is 2e-7 * 3 * 8 / 2 =
                                // 2.4e-6. The added 1e-30 keeps it above zero for a row of zeros.
                                ASSERT_TRUE(k2::near(kh::get(out, i, i1, i2, i3), want, tol + 1e-30))
                                    << dade_type_name(t) << " n " << c.n << " " << k2::str(l) << " row " << i1 << ","
                                    << i2 << "," << i3 << " element " << i << ": " << kh::get(out, i, i1, i2, i3)
                                    << " want " << want;
                            }
                        }
            }
        }
    }
}

// The normalised matrix is its own inverse.
TEST(KernelsFwht, TwiceGivesTheInputBack) {
    for (int64_t n : { 1, 2, 8, 128, 1024 }) {
        kh::runner           r;
        struct dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, n, 3);
        kh::fill_uniform(x, 5, -10.0f, 10.0f);
        struct dade_tensor * once  = hadamard(r.ctx, x);
        // Takes the first product as its input, so one graph holds both transforms and computing
        // the second also computes the first.
        struct dade_tensor * twice = hadamard(r.ctx, once);
        r.compute_all(twice);
        for (int64_t i1 = 0; i1 < 3; ++i1) {
            for (int64_t i = 0; i < n; ++i) {
                // The bound is absolute for inputs within -10 .. 10 and grows with the number of
                // stages: 2e-6 for n = 1 and 2.2e-5 for n = 1024.
                ASSERT_TRUE(k2::near(kh::get(twice, i, i1), kh::get(x, i, i1), 2e-6 * (1 + std::log2((double) n))))
                    << "n " << n << " element " << i << ": " << kh::get(twice, i, i1) << " want " << kh::get(x, i, i1);
            }
        }
    }
}

TEST(KernelsFwht, SmallExamples) {
    kh::runner           r;
    struct dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 2);
    // Two rows of 4. The single 1 spreads to 1 / sqrt(4) = 0.5 everywhere; the constant row adds
    // up to 4 * 0.5 = 2 in the first element and cancels in the others. These values are exact in
    // f32, so plain equality works.
    const float          v[8] = { 1, 0, 0, 0, 1, 1, 1, 1 };
    kh::fill(x, [&](int64_t i) { return v[i]; });
    struct dade_tensor * out = hadamard(r.ctx, x);
    r.compute_all(out);
    EXPECT_EQ(kh::values(out), (std::vector<float>{ 0.5f, 0.5f, 0.5f, 0.5f, 2, 0, 0, 0 }));
}

#if defined(DADE_TEST_FWHT_F32_ONLY)
TEST(KernelsFwhtDeath, F16RowsAreRefused) {
    kh::runner           r;
    struct dade_tensor * xh = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 64, 4);
    kh::fill_uniform(xh, 9, -3.0f, 3.0f);
    // The node is built inside the macro's statement, so that step runs in the child process too.
    EXPECT_DEATH(kh::compute_once(r.ctx, hadamard(r.ctx, xh)), kh::abort_re("fatal error - fwht is F32 only"));
}
#else
TEST(KernelsFwht, F16RowsEqualTheirF32Conversion) {
    kh::runner           r;
    struct dade_tensor * xh = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 64, 4);
    struct dade_tensor * xf = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 64, 4);
    kh::fill_uniform(xh, 9, -3.0f, 3.0f);
    // Copies the values read back from xh, after their rounding to F16, so both products start
    // from exactly the same numbers. The last two indices are ignored because both tensors are
    // two-dimensional.
    kh::for_each_index(xh, [&](int64_t i0, int64_t i1, int64_t, int64_t) { kh::set(xf, kh::get(xh, i0, i1), i0, i1); });
    struct dade_tensor * oh = hadamard(r.ctx, xh);
    struct dade_tensor * of = hadamard(r.ctx, xf);
    // The concatenation only joins the two products into one graph; its own result is not looked
    // at.
    r.compute_all(dade_concat(r.ctx, oh, of, 1));
    // A byte comparison leaves no room for rounding differences: the F16 path has to give exactly
    // the F32 result.
    EXPECT_TRUE(kh::bytes(oh) == kh::bytes(of));
}
#endif

TEST(KernelsFwhtDeath, LengthThatIsNotAPowerOfTwoIsRefused) {
    kh::runner           r;
    struct dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 6, 2);
    // 6 & 5 is 4, so the test for a power of two fails; for 8 it would be 8 & 7 = 0.
    EXPECT_DEATH(kh::compute_once(r.ctx, hadamard(r.ctx, x)), kh::assert_re("(n & (n - 1)) == 0"));
}

TEST(KernelsFwhtDeath, IntegerRowsAreRefused) {
    kh::runner           r;
    struct dade_tensor * x   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
    struct dade_tensor * out = hadamard(r.ctx, x);
    // Swapped in after the node was built, with the same dimensions, so only the element type can
    // cause the refusal.
    out->src[1]              = dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, 8, 2);
#if defined(DADE_TEST_FWHT_F32_ONLY)
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("fatal error - fwht is F32 only"));
#else
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("fatal error - fwht supports F32 and F16 input"));
#endif
}

// A hinted product whose matrix is not n x n gives rows of another width
// than the transform writes.
TEST(KernelsFwhtDeath, OutputOfAnotherWidthIsRefused) {
    kh::runner           r;
    struct dade_tensor * x   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 16, 2);
    // Its width of 16 matches x, so the product itself is valid, but its 4 rows make the output
    // rows 4 wide. n = 16 passes the power-of-two test, and writing 16 values into a row of 4
    // would run past its end.
    struct dade_tensor * m   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 16, 4);
    struct dade_tensor * out = dade_mul_mat(r.ctx, m, x); // rows of 4
    dade_mul_mat_set_hint(out, DADE_MUL_MAT_HINT_HADAMARD);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("dst->ne[0] == n"));
}

} // namespace

}  // namespace test_kernels2_hadamard
