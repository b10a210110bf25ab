// Hyper-connection kernels against double-precision references over token
// counts, layouts and 1, 2, 3 and 8 threads, with their edge cases and
// refusals.

#include "test_kernels2_util.h"

namespace test_kernels2_hc {

namespace {

// Each test builds one small graph in a kh::runner, fills the inputs from fixed seeds or simple
// formulas, runs it, and then recomputes the output with scalar loops that read the same input
// tensors. Comparisons use a tolerance scaled to the size of the summed terms, or demand equal
// values or bits where the arithmetic leaves no freedom. The refusal tests first build a valid
// node, then change its op_params or src entries and expect the compute step to die with a given
// assertion. The constants here and on the next line are namespace-scope so that their
// initialisers do the setup ahead of the tests.
const bool death_setup = kh::configure_death_tests();
const bool registered  = k2::register_kernels();

// ---------------------------------------------------------------------------
// DSV4_HC_COMB
// ---------------------------------------------------------------------------

// The matrix of one token: soft-max of each row plus eps, a column step, then
// n_iter - 1 row and column steps; each divides by (eps + the sum).
void ref_comb(const double L[4][4], int n_iter, double eps, double M[4][4]) {
    // Subtracting the row maximum m makes the largest exponent 0, so s lies between 1 and 4 and
    // exp cannot overflow. The soft-max itself is unchanged, since the common factor exp(-m)
    // cancels in the division.
    for (int j = 0; j < 4; ++j) {
        double m = L[j][0];
        for (int k = 1; k < 4; ++k) {
            m = std::max(m, L[j][k]);
        }
        double s = 0.0;
        for (int k = 0; k < 4; ++k) {
            s += std::exp(L[j][k] - m);
        }
        for (int k = 0; k < 4; ++k) {
            // eps is added after the division, so a row sums to 1 + 4 eps here and no entry is
            // zero, even where the exponential underflows.
            M[j][k] = std::exp(L[j][k] - m) / s + eps;
        }
    }
    // The divisor is summed in full before an entry of that column changes. Because s starts at
    // eps, a column that summed to S ends at S / (S + eps), slightly under 1, and a division by
    // zero cannot occur.
    auto cols = [&] {
        for (int k = 0; k < 4; ++k) {
            double s = eps;
            for (int j = 0; j < 4; ++j) {
                s += M[j][k];
            }
            for (int j = 0; j < 4; ++j) {
                M[j][k] /= s;
            }
        }
    };
    // The same step along the other index. It disturbs the column sums that cols() has just set,
    // which is why a column step has to follow it.
    auto rows = [&] {
        for (int j = 0; j < 4; ++j) {
            double s = eps;
            for (int k = 0; k < 4; ++k) {
                s += M[j][k];
            }
            for (int k = 0; k < 4; ++k) {
                M[j][k] /= s;
            }
        }
    };
    // The column step stands outside the loop, so n_iter = 1 does no row step at all and n_iter =
    // 3 runs cols, rows, cols, rows, cols. The sequence ends on columns, so it is the column sums,
    // not the row sums, that are held near 1.
    cols();
    for (int it = 1; it < n_iter; ++it) {
        rows();
        cols();
    }
}

TEST(KernelsHcComb, MatchesDoubleReference) {
    // None of these token counts divides evenly by 2, 3 or 8, so threads get unequal shares, and a
    // single token leaves some threads without work.
    for (int64_t n_tokens : { 1, 5, 19 }) {
        for (int n_iter : { 1, 3, 20 }) {
            for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
                const float          eps = 1e-6f;
                kh::runner           r;
                struct dade_tensor * mixes = k2::make(r.ctx, DADE_TYPE_F32, { { 24, n_tokens, 1, 1 } }, l);
                struct dade_tensor * scale = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 3);
                struct dade_tensor * base  = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 24);
                kh::fill_uniform(mixes, 1, -3.0f, 3.0f);
                // The three scales are 0.5, 0.75 and 1.0. They differ so that a kernel taking the
                // wrong one for the matrix gives other logits.
                kh::fill(scale, [](int64_t i) { return 0.5f + (float) i * 0.25f; });
                kh::fill_uniform(base, 2, -1.0f, 1.0f);
                struct dade_tensor * out = dade_dsv4_hc_comb(r.ctx, mixes, scale, base, n_iter, eps);
                r.compute_all(out);
                for (int64_t t = 0; t < n_tokens; ++t) {
                    double L[4][4], M[4][4];
                    for (int j = 0; j < 4; ++j) {
                        for (int k = 0; k < 4; ++k) {
                            // The matrix logits are the last 16 of a token's 24 entries, stored
                            // row by row from index 8: j = 2, k = 3 reads entry 8 + 8 + 3 = 19.
                            // The first eight entries have no part in this output.
                            const int e = 8 + 4 * j + k;
                            // The cast makes the whole product and sum double precision. With
                            // scale[2] = 1.0, mixes within 3 and base within 1 of zero, the logits
                            // stay between -4 and 4.
                            L[j][k] = (double) kh::get(scale, 2) * kh::get(mixes, e, t) + kh::get(base, e);
                        }
                    }
                    ref_comb(L, n_iter, eps, M);
                    for (int j = 0; j < 4; ++j) {
                        for (int k = 0; k < 4; ++k) {
                            // The output keeps the column index k in dimension 0 and the row index
                            // j in dimension 1, the reverse of M[j][k]. The last tolerance grows
                            // with the iterations by integer division: 2e-5 for n_iter 1 and 3,
                            // and 2e-5 * 6 = 1.2e-4 for 20.
                            ASSERT_TRUE(k2::near(kh::get(out, k, j, t), M[j][k], 1e-7, 2e-5 * (1 + n_iter / 4)))
                                << "token " << t << " n_iter " << n_iter << " M[" << j << "][" << k
                                << "]: " << kh::get(out, k, j, t) << " want " << M[j][k];
                        }
                    }
                }
            }
        }
    }
}

TEST(KernelsHcComb, EqualLogitsAndOneIteration) {
    // A large eps makes its effect visible: the equal-logit entries become 0.251 / 1.005, about
    // 0.24975, which is 2.5e-4 away from the 0.25 that a kernel ignoring eps would give, far
    // beyond the 1e-7 tolerance.
    const float          eps = 1e-3f;
    kh::runner           r;
    struct dade_tensor * mixes = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 24, 2);
    struct dade_tensor * scale = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 3);
    struct dade_tensor * base  = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 24);
    // token 0: all logits equal; token 1: random
    kh::fill(mixes, [](int64_t i) { return i < 24 ? 0.7f : (float) ((i * 37) % 11) * 0.3f; });
    // Unit scale and zero base make the logits equal to the mixes, so token 0 really has sixteen
    // equal logits.
    kh::fill(scale, [](int64_t) { return 1.0f; });
    kh::fill(base, [](int64_t) { return 0.0f; });
    struct dade_tensor * out = dade_dsv4_hc_comb(r.ctx, mixes, scale, base, 1, eps);
    r.compute_all(out);
    // 0.25 + eps everywhere before the column step, then / (1 + 5 eps)
    const double want = (0.25 + eps) / (eps + 4 * (0.25 + eps));
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_TRUE(k2::near(kh::get(out, k, j, 0), want, 1e-7)) << kh::get(out, k, j, 0) << " want " << want;
        }
    }
    // one iteration: the columns sum to slightly under 1
    for (int k = 0; k < 4; ++k) {
        // A column with sum S before the step has S / (S + eps) after it, about 0.999 for S = 1.
        // The lower bound 1 - 2 eps holds while S + eps is above 0.5, which the fixed values of
        // token 1 satisfy in all four columns; other fill values could break it.
        double s = 0.0;
        for (int j = 0; j < 4; ++j) {
            s += kh::get(out, k, j, 1);
        }
        EXPECT_LT(s, 1.0);
        EXPECT_GT(s, 1.0 - 2 * eps);
    }
}

TEST(KernelsHcCombDeath, ZeroIterationsAreRefusedAfterTheShapes) {
    {
        kh::runner           r;
        struct dade_tensor * mixes = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 24, 2);
        struct dade_tensor * scale = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 3);
        struct dade_tensor * base  = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 24);
        struct dade_tensor * out   = dade_dsv4_hc_comb(r.ctx, mixes, scale, base, 1, 1e-6f);
        // The builder gets a valid count of 1, and the stored parameter is overwritten afterwards,
        // so the refusal tested is the one made at compute time.
        out->op_params[1]          = 0;
        // The death statement runs in a child process, so the runner and the node remain usable
        // here for the second check.
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("n_iter > 0"));
        // a shape error comes first
        out->src[1] = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
        // op_params[1] is still 0, so the node now has two faults. Matching the scale message
        // shows that the shapes are checked before the iteration count.
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("scale->ne[0] >= 3"));
    }
    {
        kh::runner           r;
        struct dade_tensor * mixes = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 24, 2);
        struct dade_tensor * scale = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 3);
        struct dade_tensor * base  = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 24);
        struct dade_tensor * out   = dade_dsv4_hc_comb(r.ctx, mixes, scale, base, 1, 1e-6f);
        // The iteration count is valid in this block, which leaves the row length of 25 instead of
        // 24 as the single fault.
        out->src[0]                = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 25, 2);
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("mixes->ne[0] == HC_MIX_DIM"));
    }
}

// ---------------------------------------------------------------------------
// DSV4_HC_PRE
// ---------------------------------------------------------------------------

TEST(KernelsHcPre, PlainAndGatedMatchDoubleReference) {
    struct tc {
        int64_t n_embd, hc, n_tokens;
    };
    // The sizes cover a single element, a row shorter than 8, a multiple of 8 and one element more
    // than 32. The stream count varies too, so a kernel that assumes four streams fails on the
    // first and last cases.
    const tc cases[] = { { 1, 1, 1 }, { 7, 4, 3 }, { 64, 4, 9 }, { 33, 3, 5 } };
    for (const tc & c : cases) {
        for (bool gated : { false, true }) {
            for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
                kh::runner           r;
                struct dade_tensor * x = k2::make(r.ctx, DADE_TYPE_F32, { { c.n_embd, c.hc, c.n_tokens, 1 } }, l);
                // A gated weight is a logit for each element, stream and token, shaped like x. A
                // plain weight is one factor per stream and token, shared by the whole row of
                // elements.
                struct dade_tensor * w =
                    gated ? k2::make(r.ctx, DADE_TYPE_F32, { { c.n_embd, c.hc, c.n_tokens, 1 } }, l)
                          : k2::make(r.ctx, DADE_TYPE_F32, { { c.hc, c.n_tokens, 1, 1 } }, l);
                kh::fill_uniform(x, 3, -2.0f, 2.0f);
                kh::fill_uniform(w, 4, -3.0f, 3.0f);
                // The plain builder takes no scale, so 1.0 leaves the expected value below
                // unchanged in that case.
                const float          scale = gated ? 1.75f : 1.0f;
                struct dade_tensor * out   = gated ? dade_dsv4_hc_pre_gated(r.ctx, x, w, scale)
                                                   : dade_dsv4_hc_pre(r.ctx, x, w);
                r.compute_all(out);
                for (int64_t t = 0; t < c.n_tokens; ++t) {
                    for (int64_t e = 0; e < c.n_embd; ++e) {
                        double acc = 0.0, mag = 0.0;
                        for (int64_t h = 0; h < c.hc; ++h) {
                            // Gated weights pass through the sigmoid, which maps the filled range
                            // of -3 to 3 to about 0.047 to 0.953. Plain weights are used as they
                            // are and may be negative.
                            const double wv = gated ? 1.0 / (1.0 + std::exp(-(double) kh::get(w, e, h, t)))
                                                    : (double) kh::get(w, h, t);
                            acc += wv * kh::get(x, e, h, t);
                            // The tolerance follows the sum of magnitudes, not the result, because
                            // terms can cancel: 2 and -2 give acc = 0 but mag = 4, which still
                            // allows 2e-6 at scale 1. The added 1e-30 keeps the bound above zero
                            // when the products vanish.
                            mag += std::fabs(wv * kh::get(x, e, h, t));
                        }
                        ASSERT_TRUE(k2::near(kh::get(out, e, t), scale * acc, 5e-7 * scale * mag + 1e-30))
                            << (gated ? "gated " : "plain ") << c.n_embd << "x" << c.hc << "x" << c.n_tokens
                            << " e " << e << " t " << t;
                    }
                }
            }
        }
    }
}

TEST(KernelsHcPre, EdgeWeights) {
    kh::runner           r;
    struct dade_tensor * x  = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 3, 4, 2);
    struct dade_tensor * w1 = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 2);
    struct dade_tensor * w0 = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 3, 4, 2);
    // The values are whole numbers from -2 to 4, so the sums over four streams and their halves
    // are exact in float. That is what permits the exact comparisons below.
    kh::fill(x, [](int64_t i) { return (float) (i % 7) - 2.0f; });
    kh::fill(w1, [](int64_t) { return 1.0f; });
    kh::fill(w0, [](int64_t) { return 0.0f; });
    struct dade_tensor * plain = dade_dsv4_hc_pre(r.ctx, x, w1);
    struct dade_tensor * gated = dade_dsv4_hc_pre_gated(r.ctx, x, w0, 1.0f);
    // Joining the two results gives the graph one root that depends on both. The joined tensor
    // itself is not read; the checks look at the two nodes directly.
    r.compute_all(dade_concat(r.ctx, plain, gated, 1));
    for (int64_t t = 0; t < 2; ++t) {
        for (int64_t e = 0; e < 3; ++e) {
            float sum = 0.0f;
            for (int64_t h = 0; h < 4; ++h) {
                sum += kh::get(x, e, h, t);
            }
            EXPECT_EQ(kh::get(plain, e, t), sum);
            EXPECT_EQ(kh::get(gated, e, t), 0.5f * sum); // sigmoid(0) halves every stream
        }
    }
}

TEST(KernelsHcPre, NoStreamsGiveZeroTimesScale) {
    kh::runner           r;
    // With zero streams the inputs hold no elements, but the output still has 5 * 3 = 15 values
    // that the kernel must write.
    struct dade_tensor * x   = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 5, 0, 3);
    struct dade_tensor * w   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 0, 3);
    struct dade_tensor * out = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 5, 3);
    out->op                  = DADE_OP_DSV4_HC_PRE;
    out->src[0]              = x;
    out->src[1]              = w;
    const float scale        = -2.0f;
    // op_params is an integer array, so the float scale is stored as its four bytes; a plain
    // assignment would convert -2.0f to an integer.
    memcpy(&out->op_params[0], &scale, 4);
    r.compute_all(out);
    for (float v : kh::values(out)) {
        // The empty sum is +0, and +0 times -2 is -0. The bits are compared because -0.0f == 0.0f
        // is true, so a value comparison would miss a kernel that skips the scaling.
        EXPECT_EQ(kh::bits(v), kh::bits(-0.0f));
    }
}

// ---------------------------------------------------------------------------
// DSV4_HC_POST
// ---------------------------------------------------------------------------

TEST(KernelsHcPost, WithAndWithoutCombMatchDoubleReference) {
    struct tc {
        int64_t n_embd, hc, n_tokens;
    };
    const tc cases[] = { { 1, 1, 1 }, { 7, 4, 3 }, { 64, 4, 9 }, { 33, 2, 5 } };
    for (const tc & c : cases) {
        for (bool with_comb : { false, true }) {
            for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
                kh::runner           r;
                struct dade_tensor * x    = k2::make(r.ctx, DADE_TYPE_F32, { { c.n_embd, c.n_tokens, 1, 1 } }, l);
                struct dade_tensor * res  = k2::make(r.ctx, DADE_TYPE_F32, { { c.n_embd, c.hc, c.n_tokens, 1 } }, l);
                struct dade_tensor * post = k2::make(r.ctx, DADE_TYPE_F32, { { c.hc, c.n_tokens, 1, 1 } }, l);
                // A null comb selects the form in which a stream receives its own residual
                // unmixed.
                struct dade_tensor * comb =
                    with_comb ? k2::make(r.ctx, DADE_TYPE_F32, { { c.hc, c.hc, c.n_tokens, 1 } }, l) : nullptr;
                kh::fill_uniform(x, 5, -2.0f, 2.0f);
                kh::fill_uniform(res, 6, -2.0f, 2.0f);
                kh::fill_uniform(post, 7, -1.0f, 1.0f);
                if (comb) {
                    kh::fill_uniform(comb, 8, 0.0f, 1.0f);
                }
                struct dade_tensor * out = dade_dsv4_hc_post(r.ctx, x, res, post, comb);
                r.compute_all(out);
                kh::for_each_index(out, [&](int64_t e, int64_t h, int64_t t, int64_t) {
                    // mag collects the absolute size of each term alongside want, so the tolerance
                    // stays meaningful when the x term and the residuals cancel.
                    double want = (double) kh::get(x, e, t) * kh::get(post, h, t);
                    double mag  = std::fabs(want);
                    if (comb) {
                        for (int64_t k = 0; k < c.hc; ++k) {
                            // The destination stream h is the first index of comb and the source
                            // stream k the second. The random matrix is not symmetric, so swapping
                            // the two would show as a mismatch once hc is above 1.
                            want += (double) kh::get(res, e, k, t) * kh::get(comb, h, k, t);
                            mag += std::fabs((double) kh::get(res, e, k, t) * kh::get(comb, h, k, t));
                        }
                    } else {
                        want += kh::get(res, e, h, t);
                        mag += std::fabs(kh::get(res, e, h, t));
                    }
                    ASSERT_TRUE(k2::near(kh::get(out, e, h, t), want, 4e-7 * mag + 1e-30))
                        << (comb ? "comb " : "") << c.n_embd << "x" << c.hc << "x" << c.n_tokens << " at " << e
                        << "," << h << "," << t;
                });
            }
        }
    }
}

TEST(KernelsHcPost, ZeroPostCopiesTheResidualAndIdentityCombMatchesNoComb) {
    kh::runner           r;
    const int64_t        E = 9, H = 4, T = 3;
    struct dade_tensor * x    = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, E, T);
    struct dade_tensor * res  = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, E, H, T);
    struct dade_tensor * p0   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, H, T);
    struct dade_tensor * p1   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, H, T);
    struct dade_tensor * comb = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, H, H, T);
    kh::fill_uniform(x, 1);
    kh::fill_uniform(res, 2);
    kh::fill(p0, [](int64_t) { return 0.0f; });
    kh::fill_uniform(p1, 3);
    // Each token gets its own identity matrix, so a stream takes its own residual with weight 1
    // and the others with weight 0.
    kh::for_each_index(comb, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
        kh::set(comb, i0 == i1 ? 1.0f : 0.0f, i0, i1, i2);
    });
    struct dade_tensor * copy  = dade_dsv4_hc_post(r.ctx, x, res, p0, nullptr);
    struct dade_tensor * plain = dade_dsv4_hc_post(r.ctx, x, res, p1, nullptr);
    struct dade_tensor * ident = dade_dsv4_hc_post(r.ctx, x, res, p1, comb);
    r.compute_all(dade_concat(r.ctx, dade_concat(r.ctx, copy, plain, 2), ident, 2));
    kh::for_each_index(res, [&](int64_t e, int64_t h, int64_t t, int64_t) {
        // x times zero adds a zero of either sign, which leaves the residual's value unchanged, so
        // exact equality is required.
        EXPECT_EQ(kh::get(copy, e, h, t), kh::get(res, e, h, t));
        // the identity mixture fuses the addition: equal up to one rounding
        EXPECT_TRUE(k2::near(kh::get(ident, e, h, t), kh::get(plain, e, h, t), 3e-7));
    });
}

// The row forms keep the element loop's chain of single-precision steps:
// pre is fma(w_h, x_h, acc) from zero over the streams, then the scale; post
// is x post_h, then fma(residual_k, comb[h, k], y) over the streams. A row
// long enough for the vector body and its tail, cut at other places by each
// thread count, gives the same bits.
TEST(KernelsHcPrePost, RowFormsKeepTheElementBits) {
    // 1029 is 1024 + 5, so blocks of 8 or 16 elements leave a remainder and both the vector body
    // and the tail run.
    const int64_t E = 1029, H = 4, T = 2;
    for (int threads : { 1, 3, 8 }) {
        kh::runner           r(64);
        struct dade_tensor * x    = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, E, T);
        struct dade_tensor * s    = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, E, H, T);
        struct dade_tensor * w    = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, H, T);
        struct dade_tensor * comb = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, H, H, T);
        kh::fill_uniform(x, 11, -3.0f, 3.0f);
        kh::fill_uniform(s, 12, -3.0f, 3.0f);
        kh::fill_uniform(w, 13, -1.0f, 1.0f);
        kh::fill_uniform(comb, 14, 0.0f, 1.0f);
        // The streams s and weights w feed both operations: s is the input of pre and the residual
        // of post, and w gives the stream weights of both.
        struct dade_tensor * pre  = dade_dsv4_hc_pre(r.ctx, s, w);
        struct dade_tensor * post = dade_dsv4_hc_post(r.ctx, x, s, w, comb);
        // pre lacks a stream dimension, so it is viewed as E x 1 x T before being joined to the E
        // x H x T post along dimension 1. The thread count is passed explicitly so that a failure
        // message can name it.
        r.compute(dade_concat(r.ctx, dade_reshape_3d(r.ctx, pre, E, 1, T), post, 1), threads);
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t e = 0; e < E; ++e) {
                float acc = 0.0f;
                for (int64_t h = 0; h < H; ++h) {
                    // fmaf rounds once per step, while a separate multiply and add round twice and
                    // can differ in the last bit. The ascending order of h matters as well,
                    // because float addition is not associative.
                    acc = fmaf(kh::get(w, h, t), kh::get(s, e, h, t), acc);
                }
                ASSERT_EQ(kh::bits(kh::get(pre, e, t)), kh::bits(acc)) << threads << " threads, pre " << e;
                for (int64_t h = 0; h < H; ++h) {
                    // The chain starts from the rounded product x * w and then takes the residuals
                    // in ascending k. Adding the product last would round differently and break
                    // the bit comparison.
                    float y = kh::get(x, e, t) * kh::get(w, h, t);
                    for (int64_t k = 0; k < H; ++k) {
                        y = fmaf(kh::get(s, e, k, t), kh::get(comb, h, k, t), y);
                    }
                    ASSERT_EQ(kh::bits(kh::get(post, e, h, t)), kh::bits(y))
                        << threads << " threads, post " << e << "," << h << "," << t;
                }
            }
        }
    }
}

TEST(KernelsHcPostDeath, CombOfTheWrongTokenCountIsRefused) {
    kh::runner           r;
    struct dade_tensor * x    = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 3);
    struct dade_tensor * res  = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 8, 4, 3);
    struct dade_tensor * post = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 3);
    struct dade_tensor * out  = dade_dsv4_hc_post(r.ctx, x, res, post, nullptr);
    // The node is built without a comb, then given one in src[3]. Its 4 x 4 matrix size fits the
    // four streams, so just the token count, 2 against 3, violates the assertion.
    out->src[3]               = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 4, 4, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, out),
                 kh::assert_re("comb->ne[0] == hc && comb->ne[1] == hc && comb->ne[2] == n_tokens"));
}

} // namespace

}  // namespace test_kernels2_hc
