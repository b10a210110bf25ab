// Training kernels: the cross-entropy loss against a double-precision
// reference and its gradient against finite differences of the loss kernel;
// the AdamW and SGD steps exact to their element formulas; the attention
// backward pass against finite differences of a reference attention; and
// the refusals.

#include "test_kernels3_util.h"

#include <random>

namespace test_kernels3_train {

namespace {

// Both constants exist for the side effects of their initialisers, which run in order of
// definition: death tests are configured first, then the kernels are registered, before a test
// body here can look one up.
const bool death_setup = kh::configure_death_tests();
const bool kernels_set = k3::register_kernels();

using kh::get;

// Computes one node on one thread in place, without restoring anything (so
// that a test may change an input between calls).
void run_single(struct dade_tensor * node, size_t work = 1 << 20) {
    // The pool is built on the first call and shared by all later ones; it holds no result of a
    // node, so calls stay independent.
    static struct dade_threadpool * tp = [] {
        struct dade_threadpool_params tpp  = dade_threadpool_params_default(1);
        struct dade_threadpool *      pool = dade_threadpool_new(&tpp);
        pool->graph_word.store(1); // one active thread: the barrier returns at once
        return pool;
    }();
    // Fresh zeroed scratch for each call. Its exact size goes into the params, which is how the
    // death tests hand a kernel a buffer that is a few bytes short.
    std::vector<uint8_t>        buf(work);
    struct dade_compute_params p = { 0, 1, buf.size(), buf.data(), tp, false };
    // The kernel is called directly, with no graph around it, so only this node is computed and
    // its sources must already hold their data.
    kh::kernel_for(node)(&p, node);
}

// ---------------------------------------------------------------------------
// Cross-entropy loss
// ---------------------------------------------------------------------------

// Rows of labels that sum to 1 (soft targets), or one-hot rows.
void fill_labels(dade_tensor * y, bool one_hot, uint32_t seed) {
    // A fixed seed makes the labels repeatable. Rows are addressed as r * nc, so y must be
    // contiguous.
    std::mt19937 rng(seed);
    const int64_t nc = y->ne[0];
    for (int64_t r = 0; r < dade_nrows(y); ++r) {
        float * row = k3::f(y) + r * nc;
        if (one_hot) {
            for (int64_t i = 0; i < nc; ++i) row[i] = 0.0f;
            row[rng() % nc] = 1.0f;
        } else {
            double s = 0;
            // Each draw is stored and summed in one expression. The + 1 keeps every draw positive,
            // so the sum cannot be zero even for a single class. Draws of 1 and 3 become 0.25 and
            // 0.75.
            for (int64_t i = 0; i < nc; ++i) s += row[i] = (float) (rng() % 1000 + 1);
            // Rounding to float leaves the row sum only close to 1, which is why the gradient test
            // measures the label sum instead of assuming it.
            for (int64_t i = 0; i < nc; ++i) row[i] = (float) (row[i] / s);
        }
    }
}

// Mean over the rows of -sum(y * log_softmax(z)). Both tensors must be contiguous and of the same
// shape.
double ref_loss(const dade_tensor * z, const dade_tensor * y) {
    const int64_t nc = z->ne[0], nr = dade_nrows(z);
    double        total = 0;
    for (int64_t r = 0; r < nr; ++r) {
        const float * zr = k3::f((dade_tensor *) z) + r * nc;
        const float * yr = k3::f((dade_tensor *) y) + r * nc;
        double        m  = -INFINITY, s = 0;
        // Subtracting the row maximum makes the largest exponent 0, so exp cannot overflow and s
        // is at least 1.
        for (int64_t i = 0; i < nc; ++i) m = std::max(m, (double) zr[i]);
        for (int64_t i = 0; i < nc; ++i) s += std::exp(zr[i] - m);
        // The log of the softmax is formed as z - m - log(s) rather than as the log of a quotient,
        // so a probability that underflows to zero never reaches log.
        for (int64_t i = 0; i < nc; ++i) total += yr[i] * (zr[i] - m - std::log(s));
    }
    return -total / nr;
}

TEST(KernelsCrossEntropy, LossMatchesReference) {
    struct lc {
        int64_t nc, n1, n2;
        bool    one_hot;
    };
    // The shapes include 12 rows spread over two outer dimensions (4 x 3), 2 rows shared among up
    // to 8 threads, and a single class, whose softmax is 1 and whose loss is therefore 0.
    for (const lc & c : { lc{ 5, 3, 1, false }, lc{ 32000 / 100, 8, 1, true }, lc{ 17, 4, 3, false }, lc{ 1, 2, 1, true },
                          lc{ 9, 11, 1, false } }) {
        kh::runner    r;
        dade_tensor * z = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.nc, c.n1, c.n2);
        dade_tensor * y = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.nc, c.n1, c.n2);
        kh::fill_uniform(z, 1, -4.0f, 4.0f);
        fill_labels(y, c.one_hot, 2);
        dade_tensor * loss = dade_cross_entropy_loss(r.ctx, z, y);
        // one partial sum per thread: the last bits may depend on the count
        for (int n : { 1, 2, 3, 8 }) {
            r.compute(loss, n);
            // The 1 + |loss| bound is absolute near zero and relative for large losses; a purely
            // relative bound would be zero for the single-class case.
            EXPECT_NEAR(k3::f(loss)[0], ref_loss(z, y), 1e-5 * (1 + std::fabs(ref_loss(z, y))))
                << "nc " << c.nc << " threads " << n;
        }
    }
    // equal logits and uniform labels give log(nc)
    kh::runner    r;
    dade_tensor * z = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 10, 4);
    dade_tensor * y = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 10, 4);
    // Any constant logit gives a softmax of 1/10 for each of the 10 classes, so each row
    // contributes -10 * 0.1 * log(0.1) = log(10), about 2.302585.
    kh::fill(z, [](int64_t) { return 0.7f; });
    kh::fill(y, [](int64_t) { return 0.1f; });
    dade_tensor * loss = dade_cross_entropy_loss(r.ctx, z, y);
    r.compute(loss, 3);
    EXPECT_NEAR(k3::f(loss)[0], std::log(10.0), 1e-6);
}

TEST(KernelsCrossEntropy, BackMatchesFiniteDifferences) {
    const int64_t nc = 6, nr = 4;
    kh::runner    r;
    dade_tensor * z  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, nc, nr);
    dade_tensor * y  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, nc, nr);
    dade_tensor * gl = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 1);
    kh::fill_uniform(z, 3, -2.0f, 2.0f);
    fill_labels(y, false, 4);
    // An incoming gradient other than 1 makes a dropped factor visible: with 4 rows, every
    // softmax(z) - y is scaled by 1.5 / 4 = 0.375.
    k3::f(gl)[0]     = 1.5f;
    dade_tensor * dz = dade_cross_entropy_loss_back(r.ctx, gl, z, y);
    r.compute_all(dz);

    // analytic form: (softmax(z) - y) * g / nr
    std::vector<double> want;
    for (int64_t row = 0; row < nr; ++row) {
        double m = -INFINITY, s = 0;
        for (int64_t i = 0; i < nc; ++i) m = std::max(m, (double) get(z, i, row));
        for (int64_t i = 0; i < nc; ++i) s += std::exp(get(z, i, row) - m);
        for (int64_t i = 0; i < nc; ++i) want.push_back((std::exp(get(z, i, row) - m) / s - get(y, i, row)) * 1.5 / nr);
    }
    k3::expect_close(k3::f(dz), want, 1e-7, 1e-5, "cross_entropy_loss_back");

    // central differences of the loss kernel itself
    kh::runner    r2;
    dade_tensor * z2   = dade_new_tensor_2d(r2.ctx, DADE_TYPE_F32, nc, nr);
    dade_tensor * y2   = dade_new_tensor_2d(r2.ctx, DADE_TYPE_F32, nc, nr);
    // The inputs are copied into a second context so that perturbing z2 leaves z, and the dz
    // already computed from it, alone.
    memcpy(z2->data, z->data, dade_nbytes(z));
    memcpy(y2->data, y->data, dade_nbytes(y));
    dade_tensor * loss = dade_cross_entropy_loss(r2.ctx, z2, y2);
    // The loss is a float, so the step has to be fairly large: rounding of about 1e-7 divided by 2
    // * eps = 0.02 stays near 1e-5, while a much smaller step would drown the difference in
    // rounding. The truncation error grows with eps squared.
    const float   eps  = 1e-2f;
    for (int64_t i = 0; i < nc * nr; ++i) {
        const float keep = k3::f(z2)[i];
        k3::f(z2)[i]     = keep + eps;
        run_single(loss);
        const double up = k3::f(loss)[0];
        k3::f(z2)[i]    = keep - eps;
        run_single(loss);
        const double down = k3::f(loss)[0];
        // The saved value is put back rather than eps added again, since float rounding could
        // leave a drift that would spoil later elements.
        k3::f(z2)[i]      = keep;
        // The loss kernel knows nothing of gl, so the difference quotient is multiplied by the
        // same 1.5 here.
        EXPECT_NEAR(k3::f(dz)[i], 1.5 * (up - down) / (2.0 * eps), 2e-4) << "element " << i;
    }

    // each row sums to (1 - label sum) * g / nr
    for (int64_t row = 0; row < nr; ++row) {
        double s = 0, ls = 0;
        for (int64_t i = 0; i < nc; ++i) {
            s += get(dz, i, row);
            ls += get(y, i, row);
        }
        // A softmax row sums to 1, so the logits drop out of the row sum and only the rounding of
        // the labels remains.
        EXPECT_NEAR(s, (1 - ls) * 1.5 / nr, 1e-6);
    }
}

// ---------------------------------------------------------------------------
// Optimiser steps
// ---------------------------------------------------------------------------

TEST(KernelsOptimiser, AdamwIsExactToTheElementFormula) {
    // The field order is the layout of the kernel's parameter tensor: the struct is copied there
    // whole, as seven floats without padding, so reordering fields would change their meaning.
    struct hp {
        float alpha, beta1, beta2, eps, wd, c1, c2;
    };
    // The first set has the bias corrections of step one: 1 / (1 - 0.9) = 10 and 1 / (1 - 0.999) =
    // 1000. The last one switches off both averages, the decay and the corrections, which allows
    // the closed-form check below.
    for (const hp & h : { hp{ 1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, 10.0f, 1000.0f },
                          hp{ 0.05f, 0.8f, 0.95f, 1e-6f, 0.1f, 1.25f, 2.0f }, hp{ 0.1f, 0.0f, 0.0f, 1e-3f, 0.0f, 1.0f, 1.0f } }) {
        for (bool padded : { false, true }) {
            kh::runner    r;
            auto          make = [&](uint32_t seed) {
                // Both layouts must give the same element results. Rows of 13 are no multiple of
                // 4, 8 or 16, so a vector loop of such a width would have a tail to handle.
                dade_tensor * t = padded ? kh::padded(r.ctx, DADE_TYPE_F32, 13, 3, 2, 1, 3)
                                         : dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 13, 3, 2);
                kh::fill_uniform(t, seed);
                return t;
            };
            dade_tensor * x = make(1), *g = make(2), *m = make(3), *v = make(4);
            // v is refilled with values from 0 up because the step takes its square root; a
            // negative entry could turn the expected value into NaN.
            kh::fill_uniform(v, 4, 0.0f, 0.5f);
            x->flags |= DADE_TENSOR_FLAG_PARAM; // (a padded view cannot go through dade_set_param)
            dade_tensor * p = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 7);
            memcpy(p->data, &h, sizeof(h));
            // The snapshots must be taken before the run, since the step overwrites x, m and v in
            // place.
            const std::vector<float> x0 = kh::values(x), g0 = kh::values(g), m0 = kh::values(m), v0 = kh::values(v);

            dade_tensor * step = dade_opt_step_adamw(r.ctx, x, g, m, v, p);
            // x, m and v are named because the step writes to them as well as reading them; g and
            // p are only read.
            r.compute_all(step, true, { x, m, v });

            // This is 1 - alpha * wd with a single rounding, the factor by which decay shrinks x:
            // about 0.995 for alpha 0.05 and wd 0.1, and exactly 1 without decay.
            const float keep = fmaf(-h.alpha, h.wd, 1.0f);
            const std::vector<float> x1 = kh::values(x), m1 = kh::values(m), v1 = kh::values(v);
            for (size_t i = 0; i < x0.size(); ++i) {
                // The results are compared bit for bit, so the grouping and the fused operations
                // here are part of the contract. Rewriting the kernel as a mathematically equal
                // formula can change the last bit and fail the test.
                const float mi  = fmaf(h.beta1, m0[i], (1.0f - h.beta1) * g0[i]);
                const float vi  = fmaf(h.beta2, v0[i], (1.0f - h.beta2) * (g0[i] * g0[i]));
                // The minus sign goes into the numerator, so the final fused operation adds the
                // quotient to keep * x.
                const float num = (mi * h.c1) * (-h.alpha);
                const float den = sqrtf(vi * h.c2) + h.eps;
                ASSERT_EQ(kh::bits(m1[i]), kh::bits(mi)) << i;
                ASSERT_EQ(kh::bits(v1[i]), kh::bits(vi)) << i;
                ASSERT_EQ(kh::bits(x1[i]), kh::bits(fmaf(keep, x0[i], num / den))) << i;
                // A check that does not repeat the fused chain. With m = g and v = g * g the step
                // is alpha * g / (|g| + eps): for g = 0.5 that is 0.1 * 0.5 / 0.501, about 0.0998.
                // The condition tests only beta1 and wd, so a new set meeting it must also have
                // beta2 = 0 and c1 = c2 = 1.
                if (h.beta1 == 0.0f && h.wd == 0.0f) {
                    EXPECT_NEAR(x1[i], x0[i] - h.alpha * g0[i] / (std::fabs(g0[i]) + h.eps), 1e-6);
                }
            }
        }
    }
}

TEST(KernelsOptimiser, SgdIsExactToTheElementFormula) {
    for (float wd : { 0.0f, 0.01f }) {
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 21, 5);
        dade_tensor * g = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 21, 5);
        kh::fill_uniform(x, 1);
        kh::fill_uniform(g, 2);
        dade_set_param(x);
        dade_tensor * p = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
        // Element 0 is the learning rate and element 1 the weight decay, in the order the kernel
        // reads them.
        k3::f(p)[0]     = 0.03f;
        k3::f(p)[1]     = wd;
        const std::vector<float> x0 = kh::values(x), g0 = kh::values(g);
        dade_tensor * step = dade_opt_step_sgd(r.ctx, x, g, p);
        r.compute_all(step, true, { x });
        const std::vector<float> x1   = kh::values(x);
        const float              keep = fmaf(-0.03f, wd, 1.0f);
        for (size_t i = 0; i < x0.size(); ++i) {
            // The decay and the update share one fused operation: keep * x + (-0.03 * g), where
            // only the gradient product is rounded beforehand.
            ASSERT_EQ(kh::bits(x1[i]), kh::bits(fmaf(keep, x0[i], -0.03f * g0[i]))) << i;
            // Without decay keep is exactly 1 and the formula reduces to the plain x - 0.03 * g.
            if (wd == 0.0f) {
                ASSERT_EQ(x1[i], x0[i] - 0.03f * g0[i]);
            }
        }
    }
}

TEST(KernelsTrainDeath, Refusals) {
    {
        // a work buffer one float short
        kh::runner    r;
        dade_tensor * z    = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 3);
        dade_tensor * y    = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 3);
        dade_tensor * loss = dade_cross_entropy_loss(r.ctx, z, y);
        // One thread and 8 classes need 4 * (1 + 8) = 36 bytes, one partial sum plus one row; the
        // call gets 32. The statement dies in a child process, so the parent carries on with its
        // state unchanged.
        EXPECT_DEATH(run_single(loss, sizeof(float) * (1 + 8) - 4),
                     kh::assert_re("params->wsize >= sizeof(float) * (nth + nth * nc)"));
    }
    {
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 8);
        dade_tensor * g = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 8);
        dade_set_param(x);
        dade_tensor * p    = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 7);
        dade_tensor * step = dade_opt_step_adamw(r.ctx, x, g, g, g, p);
        // The node is built with a valid seven-element p and only then given one of 6, so the
        // wrong count meets the kernel's own check. Source 4 is p, after x, g, m and v.
        step->src[4]       = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 6);
        EXPECT_DEATH(run_single(step), kh::assert_re("dade_nelements(hp) == 7"));

        dade_tensor * xh = dade_new_tensor_1d(r.ctx, DADE_TYPE_F16, 8);
        dade_tensor * gh = dade_new_tensor_1d(r.ctx, DADE_TYPE_F16, 8);
        dade_set_param(xh);
        dade_tensor * p2 = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
        EXPECT_DEATH(run_single(dade_opt_step_sgd(r.ctx, xh, gh, p2)), kh::abort_re("fatal error - sgd is F32 only"));
    }
}

// ---------------------------------------------------------------------------
// Attention backward
// ---------------------------------------------------------------------------

struct ab_case {
    // D is the length of a query or key vector, N the number of queries and M of keys; hq and hk
    // count the query and key/value heads, and b the batches. A masked case needs M >= N.
    int64_t D, N, M, hq, hk, b;
    bool    masked;
};

struct ab_io {
    // The context owns the tensors. The offsets are in bytes from the start of out's data; the
    // query gradient sits at 0 and so has no field.
    dade_tensor *q, *k, *v, *d, *out;
    size_t offs_k, offs_v;
};

// Rounds up to a multiple of 16 and leaves exact multiples alone: 1320 becomes 1328, 160 stays
// 160.
size_t round16(size_t x) {
    return (x + 15) & ~(size_t) 15;
}

// The node is made directly: the library's builder for this operator is not
// supported.
ab_io make_ab(struct dade_context * ctx, const ab_case & c, uint32_t seed) {
    ab_io io;
    io.q = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.D, c.N, c.hq, c.b);
    io.k = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.D, c.M, c.hk, c.b);
    // v is stored transposed: the M keys run along the first dimension and the D components along
    // the second, the reverse of k.
    io.v = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.M, c.D, c.hk, c.b);
    io.d = dade_new_tensor_4d(ctx, DADE_TYPE_F32, c.D, c.N, c.hq, c.b);
    kh::fill_uniform(io.q, seed + 1);
    kh::fill_uniform(io.k, seed + 2);
    kh::fill_uniform(io.v, seed + 3);
    kh::fill_uniform(io.d, seed + 4);
    // The gradients of q, k and v lie one after another, each starting on a 16-byte boundary. For
    // D 33, N 5, M 9 and two heads of each kind, q takes 1320 bytes, so k starts at 1328; k takes
    // 2376, so v starts at 3712; the end is 6088 bytes, or 1522 floats.
    io.offs_k        = round16(dade_nelements(io.q) * 4);
    io.offs_v        = io.offs_k + round16(dade_nelements(io.k) * 4);
    const size_t end = io.offs_v + dade_nelements(io.v) * 4;
    io.out           = dade_new_tensor_1d(ctx, DADE_TYPE_F32, (int64_t) (end / 4));
    io.out->op       = DADE_OP_FLASH_ATTN_BACK;
    io.out->src[0]   = io.q;
    io.out->src[1]   = io.k;
    io.out->src[2]   = io.v;
    io.out->src[3]   = io.d;
    io.out->op_params[0] = c.masked ? 1 : 0;
    return io;
}

// L = sum of d * attention(q, k, v) in double precision.
double ref_attn_loss(const ab_case & c, const std::vector<double> & q, const std::vector<double> & k,
                     const std::vector<double> & v, const std::vector<double> & d) {
    const int64_t D = c.D, N = c.N, M = c.M, P = M - N;
    const double  scale = 1.0 / std::sqrt((double) D);
    double        L     = 0;
    for (int64_t b = 0; b < c.b; ++b)
        for (int64_t hq = 0; hq < c.hq; ++hq) {
            // Key/value heads are shared cyclically: with 4 query heads and 2 key heads, query
            // heads 0 to 3 use key heads 0, 1, 0, 1.
            const int64_t hk = hq % c.hk;
            for (int64_t i = 0; i < N; ++i) {
                // Under the mask, query i sees the P keys that precede all queries plus keys up to
                // its own position. With N = 3 and M = 6, query 0 sees 4 keys and query 2 all 6.
                // Hidden keys are left out of the sums, which equals a score of -infinity.
                const int64_t       end = c.masked ? P + 1 + i : M;
                std::vector<double> s(end);
                double              mx = -INFINITY, sum = 0;
                for (int64_t j = 0; j < end; ++j) {
                    double dot = 0;
                    for (int64_t e = 0; e < D; ++e)
                        dot += q[((b * c.hq + hq) * N + i) * D + e] * k[((b * c.hk + hk) * M + j) * D + e];
                    s[j] = dot * scale;
                    mx   = std::max(mx, s[j]);
                }
                // Overwrites each score with its unnormalised weight. The largest exponent is 0,
                // so the sum is at least 1 and the division below is well defined.
                for (int64_t j = 0; j < end; ++j) sum += s[j] = std::exp(s[j] - mx);
                for (int64_t e = 0; e < D; ++e) {
                    double o = 0;
                    for (int64_t j = 0; j < end; ++j) o += s[j] / sum * v[((b * c.hk + hk) * D + e) * M + j];
                    L += o * d[((b * c.hq + hq) * N + i) * D + e];
                }
            }
        }
    return L;
}

// Central differences of the reference loss for every element of one input.
std::vector<double> fd_grad(const ab_case & c, std::vector<double> q, std::vector<double> k, std::vector<double> v,
                            const std::vector<double> & d, int which) {
    // x refers to one of the by-value parameters, so a change through it is seen by ref_attn_loss
    // while the caller's vectors stay untouched.
    std::vector<double> & x = which == 0 ? q : (which == 1 ? k : v);
    std::vector<double>   g(x.size());
    // Double precision allows a far smaller step than the loss test uses: truncation is of the
    // order of h squared, 1e-10, and rounding of about 1e-16 / 1e-5.
    const double          h = 1e-5;
    for (size_t i = 0; i < x.size(); ++i) {
        const double keep = x[i];
        x[i]              = keep + h;
        const double up   = ref_attn_loss(c, q, k, v, d);
        x[i]              = keep - h;
        const double down = ref_attn_loss(c, q, k, v, d);
        x[i]              = keep;
        g[i]              = (up - down) / (2 * h);
    }
    return g;
}

TEST(KernelsFlashAttnBack, MatchesFiniteDifferences) {
    const ab_case cases[] = {
        { 8, 3, 5, 1, 1, 1, false },            // M = 5: Mup = 8, three -infinity scores
        { 8, 4, 4, 1, 1, 1, true },              // causal, M = N
        { 16, 3, 6, 2, 1, 2, true },             // causal with 3 keys before the first query, two query heads per key head
        { 4, 2, 3, 4, 2, 1, false },             // small heads: scratch beyond the old reservation
        { 33, 5, 9, 2, 2, 1, true },
    };
    int n = 0;
    for (const auto & c : cases) {
        kh::runner r;
        // n is raised before use, so messages count cases from 1. Seeds lie 10 apart because
        // make_ab uses seed + 1 to seed + 4, which keeps the fills of different cases distinct.
        ab_io      io = make_ab(r.ctx, c, 10 * ++n);
        kh::run_opts o;
        // enough work buffer for any head size (see dade_flash_attn_back_work_size)
        o.work_size = dade_flash_attn_back_work_size(io.out, 8) + 64 * 8;
        r.compute_all(io.out, true, {}, o);

        const std::vector<double> q = k3::dvalues(io.q), k = k3::dvalues(io.k), v = k3::dvalues(io.v),
                                  d = k3::dvalues(io.d);
        // A char pointer, because the section offsets count bytes and not floats.
        const char * base = (const char *) io.out->data;
        const size_t offs[3] = { 0, io.offs_k, io.offs_v };
        for (int which = 0; which < 3; ++which) {
            k3::expect_close((const float *) (base + offs[which]), fd_grad(c, q, k, v, d, which), 1e-5, 1e-3,
                             "flash_attn_back case " + std::to_string(n) + " gradient " + "qkv"[which]);
        }
    }
}

TEST(KernelsFlashAttnBack, FirstCausalRowHasNoQueryGradient) {
    // With M = N no keys precede the queries, so P is 0 and the first query sees exactly one key.
    ab_case    c = { 8, 3, 3, 1, 1, 1, true };
    kh::runner r;
    ab_io      io = make_ab(r.ctx, c, 3);
    kh::run_opts o;
    o.work_size = dade_flash_attn_back_work_size(io.out, 8) + 64 * 8;
    r.compute_all(io.out, true, {}, o);
    for (int e = 0; e < 8; ++e) {
        // The gradient with respect to a score is p * (a - sum of p * a); with a single p = 1 it
        // vanishes exactly, so no tolerance is needed. The query section comes first in the
        // output, so its first 8 floats are row 0.
        EXPECT_EQ(k3::f(io.out)[e], 0.0f); // row 0 sees key 0 alone: probability 1
    }
}

TEST(KernelsFlashAttnBackDeath, Refusals) {
    {
        // fewer keys than queries
        kh::runner r;
        // Here P = M - N = 3 - 4 = -1.
        ab_io      io = make_ab(r.ctx, { 8, 4, 3, 1, 1, 1, true }, 1);
        EXPECT_DEATH(run_single(io.out), kh::assert_re("P >= 0"));
    }
    {
        // the scratch of every thread must fit, whatever the head size
        ab_case    c = { 4, 2, 3, 1, 1, 1, false };
        kh::runner r;
        ab_io      io   = make_ab(r.ctx, c, 1);
        const size_t need = dade_flash_attn_back_work_size(io.out, 1);
        // Pins the size for one thread at 160 bytes; the next call passes 156 and must be refused.
        EXPECT_EQ(need, (size_t) 2 * (4 + 16) * 4);
        EXPECT_DEATH(run_single(io.out, need - 4),
                     kh::assert_re("params->wdata != NULL && params->wsize >= dade_flash_attn_back_work_size(dst, params->nth)"));
        // From here on the default buffer of 1 MiB is used, so the scratch check passes and the
        // flag value is what gets refused.
        io.out->op_params[0] = 2;
        EXPECT_DEATH(run_single(io.out), kh::assert_re("t == 0 || t == 1"));
        // The flag is made valid again so that the next refusal can only come from the F16 query,
        // which has the same shape as the one it replaces.
        io.out->op_params[0] = 0;
        io.out->src[0]       = dade_new_tensor_4d(r.ctx, DADE_TYPE_F16, 4, 2, 1, 1);
        EXPECT_DEATH(run_single(io.out), kh::abort_re("fatal error"));
    }
    {
        // a destination too small for the three gradient sections
        kh::runner r;
        ab_io      io = make_ab(r.ctx, { 8, 2, 3, 1, 1, 1, false }, 1);
        // Only the declared length shrinks. The sections need 64 + 96 + 96 = 256 bytes, or 64
        // floats, and 63 floats offer 252.
        io.out->ne[0] -= 1;
        EXPECT_DEATH(run_single(io.out),
                     kh::assert_re("offs_v + (size_t) dade_nelements(v) * esize <= n_dst * sizeof(float)"));
    }
}

} // namespace

}  // namespace test_kernels3_train
