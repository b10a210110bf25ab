// Hyper-connection kernels: a hidden state widened into hc streams per
// token. DSV4_HC_COMB turns each token's 16 comb logits into a 4 x 4 mixing
// matrix normalised over rows and columns (Sinkhorn iterations),
// DSV4_HC_PRE collapses the streams into one layer input and DSV4_HC_POST
// widens a layer's output back into streams. Single precision throughout,
// in the order of operations given with each step.

#include "ops-misc.h"

#include <algorithm>

namespace {

// Reads one element through the tensor's strides. The type is not checked, so each kernel asserts
// F32 before it relies on this. The overload is picked by constness: a const tensor yields the
// value, a mutable one a pointer to write through.
inline float at_f32(const struct dade_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return *(const float *) dade_ops_at(t, i0, i1, i2, i3);
}

inline float * at_f32(struct dade_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return (float *) dade_ops_at(t, i0, i1, i2, i3);
}

constexpr int HC          = 4;
// With HC = 4 a token has 4 * 6 = 24 mix values. The comb logits start at index 8 and fill 8 to
// 23.
constexpr int HC_MIX_DIM  = HC * (HC + 2);
constexpr int HC_COMB_OFF = 2 * HC;

// Column step: c_k = 1/(eps + M[0][k] + ... + M[3][k]), then M[j][k] *= c_k.
inline void normalise_columns(float M[HC][HC], float eps) {
    for (int k = 0; k < HC; ++k) {
        // Starting the sum at eps keeps a positive eps in the divisor even if the column is all
        // zeros. It also leaves the scaled column adding up to slightly less than 1.
        float s = eps;
        for (int j = 0; j < HC; ++j) {
            s += M[j][k];
        }
        const float c = 1.0f / s;
        for (int j = 0; j < HC; ++j) {
            M[j][k] *= c;
        }
    }
}

// The counterpart of normalise_columns: each row j is divided by eps plus its own sum. It disturbs
// the column sums, which is why the two steps alternate.
inline void normalise_rows(float M[HC][HC], float eps) {
    for (int j = 0; j < HC; ++j) {
        float s = eps;
        for (int k = 0; k < HC; ++k) {
            s += M[j][k];
        }
        const float r = 1.0f / s;
        for (int k = 0; k < HC; ++k) {
            M[j][k] *= r;
        }
    }
}

} // namespace

void dade_compute_forward_dsv4_hc_comb(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * mixes = dst->src[0];
    const struct dade_tensor * scale = dst->src[1];
    const struct dade_tensor * base  = dst->src[2];
    if (mixes->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const float eps = dade_get_op_params_f32(dst, 0);
    const int32_t n_iter = dst->op_params[1];

    DADE_ASSERT(scale->type == DADE_TYPE_F32);
    DADE_ASSERT(base->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(mixes->ne[0] == HC_MIX_DIM);
    DADE_ASSERT(dst->ne[0] == HC);
    DADE_ASSERT(dst->ne[1] == HC);
    DADE_ASSERT(dst->ne[2] == mixes->ne[1]);
    // Index 2 is the one scale entry read here, hence a minimum of three.
    DADE_ASSERT(scale->ne[0] >= 3);
    DADE_ASSERT(base->ne[0] == HC_MIX_DIM);
    // The first column step runs unconditionally, so a count of zero could not be honoured.
    DADE_ASSERT(n_iter > 0);

    const float s2 = at_f32(scale, 2);

    const int64_t n_tokens = mixes->ne[1];
    int64_t       t0, t1;
    // Tokens are independent of each other, so the threads split them and share nothing but their
    // inputs.
    dade_ops_block_range(n_tokens, params->ith, params->nth, &t0, &t1);

    for (int64_t t = t0; t < t1; ++t) {
        float M[HC][HC];
        for (int j = 0; j < HC; ++j) {
            for (int k = 0; k < HC; ++k) {
                const int e = HC_COMB_OFF + HC * j + k;
                // The logit is s2 * mixes + base, rounded once by the fused form. scale and base
                // are the same for all tokens. For j = 2, k = 1 the index is 8 + 8 + 1 = 17.
                M[j][k]     = fmaf(s2, at_f32(mixes, e, t), at_f32(base, e));
            }
        }
        // row soft-max, then the floor
        for (int j = 0; j < HC; ++j) {
            // Subtracting the row's maximum makes the largest exponent 0 and its exponential 1, so
            // finite logits cannot overflow and the sum is at least 1. A logit of 100 fed straight
            // to expf would exceed the f32 range.
            float m = M[j][0];
            for (int k = 1; k < HC; ++k) {
                m = M[j][k] > m ? M[j][k] : m;
            }
            float e[HC];
            float sum = 0.0f;
            for (int k = 0; k < HC; ++k) {
                e[k] = expf(M[j][k] - m);
                sum += e[k];
            }
            const float r = 1.0f / sum;
            for (int k = 0; k < HC; ++k) {
                M[j][k] = fmaf(e[k], r, eps);
            }
        }
        normalise_columns(M, eps);
        // n_iter counts column steps: 1 runs the column step alone, 3 runs columns, rows, columns,
        // rows, columns. Ending on columns leaves the column sums near 1, while the row sums are
        // as close as the iterations have brought them.
        for (int32_t it = 1; it < n_iter; ++it) {
            normalise_rows(M, eps);
            normalise_columns(M, eps);
        }
        // Column k goes to dimension 0 and row j to dimension 1. When this result serves as comb
        // in dade_compute_forward_dsv4_hc_post, output stream h is thus weighted by column h,
        // whose entries sum to about 1.
        for (int j = 0; j < HC; ++j) {
            for (int k = 0; k < HC; ++k) {
                *at_f32(dst, k, j, t) = M[j][k];
            }
        }
    }
}

void dade_compute_forward_dsv4_hc_pre(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * x       = dst->src[0];
    const struct dade_tensor * weights = dst->src[1];
    if (x->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const float scale = dade_get_op_params_f32(dst, 0);
    const bool gated = dst->op_params[1] != 0;

    const int64_t n_embd = x->ne[0], hc = x->ne[1], n_tokens = x->ne[2];

    DADE_ASSERT(weights->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->ne[0] == n_embd && dst->ne[1] == n_tokens);
    // Gated weights give each element of each stream its own logit; ungated ones give one factor
    // per stream and token.
    if (gated) {
        DADE_ASSERT(weights->ne[0] == n_embd && weights->ne[1] == hc && weights->ne[2] == n_tokens);
    } else {
        DADE_ASSERT(weights->ne[0] == hc && weights->ne[1] == n_tokens);
    }

    int64_t i0, i1;
    // The split is by element, not by token, so even a single token's row is shared among threads.
    // A range may therefore begin and end in the middle of a row.
    dade_ops_block_range(n_embd * n_tokens, params->ith, params->nth, &i0, &i1);
    if (!gated && x->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float)) {
        // each thread's part of a row as hc multiply-adds from zero, then the
        // scale: the element loop's bits
        for (int64_t i = i0; i < i1;) {
            const int64_t t = i / n_embd;
            const int64_t e = i - t * n_embd;
            // The piece stops at the end of the row or of the thread's range, whichever is first.
            // With n_embd = 10 and the range 5 to 15, the first piece is elements 5 to 9 of token
            // 0 and the second elements 0 to 4 of token 1.
            const int64_t n = std::min(n_embd - e, i1 - i);
            float *       y = at_f32(dst, e, t);
            // The multiply-adds accumulate into y, so whatever dst held before must be cleared
            // first.
            std::fill(y, y + n, 0.0f);
            for (int64_t h = 0; h < hc; ++h) {
                dade_ops_axpy_f32(n, y, (const float *) dade_ops_at(x, e, h, t, 0), at_f32(weights, h, t));
            }
            // The scale is applied after the whole sum; folding it into the weights would round
            // differently from the element loop below.
            for (int64_t k = 0; k < n; ++k) {
                y[k] = scale * y[k];
            }
            i += n;
        }
        return;
    }
    for (int64_t i = i0; i < i1; ++i) {
        const int64_t t   = i / n_embd;
        const int64_t e   = i - t * n_embd;
        float         acc = 0.0f;
        for (int64_t h = 0; h < hc; ++h) {
            float w;
            if (gated) {
                // The weight passes through a sigmoid and varies with e, so a row routine taking a
                // single factor per stream cannot replace this loop.
                w = 1.0f / (expf(-at_f32(weights, e, h, t)) + 1.0f);
            } else {
                w = at_f32(weights, h, t);
            }
            acc = fmaf(w, at_f32(x, e, h, t), acc);
        }
        *at_f32(dst, e, t) = scale * acc;
    }
}

void dade_compute_forward_dsv4_hc_post(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * x        = dst->src[0];
    const struct dade_tensor * residual = dst->src[1];
    const struct dade_tensor * post     = dst->src[2];
    const struct dade_tensor * comb     = dst->src[3];
    if (x->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const int64_t n_embd = x->ne[0], n_tokens = x->ne[1], hc = residual->ne[1];

    DADE_ASSERT(residual->type == DADE_TYPE_F32);
    DADE_ASSERT(post->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->ne[0] == n_embd && dst->ne[1] == hc && dst->ne[2] == n_tokens);
    DADE_ASSERT(residual->ne[0] == n_embd && residual->ne[2] == n_tokens);
    DADE_ASSERT(post->ne[0] == hc && post->ne[1] == n_tokens);
    // comb is optional. Without it each output stream adds its own residual stream unchanged; with
    // it each adds a mix of all hc streams.
    if (comb != NULL) {
        DADE_ASSERT(comb->type == DADE_TYPE_F32);
        DADE_ASSERT(comb->ne[0] == hc && comb->ne[1] == hc && comb->ne[2] == n_tokens);
    }

    // rows of unit stride run as a multiply and hc multiply-adds over each
    // thread's part of the row, with the same bits as the element loop
    const bool rows = x->nb[0] == sizeof(float) && residual->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);

    int64_t i0, i1;
    dade_ops_block_range(n_embd * hc * n_tokens, params->ith, params->nth, &i0, &i1);
    for (int64_t i = i0; i < i1;) {
        // The flat index runs over elements, then streams, then tokens. With n_embd = 8 and hc =
        // 4, i = 75 gives e = 3, th = 9, h = 1 and t = 2.
        const int64_t e  = i % n_embd;
        const int64_t th = i / n_embd;
        const int64_t h  = th % hc;
        const int64_t t  = th / hc;
        // When a stride is not that of packed floats, n is 1 and every element is addressed anew,
        // since the pointers below are then valid for just one step.
        const int64_t n  = rows ? std::min(n_embd - e, i1 - i) : 1;
        const float   p  = at_f32(post, h, t);
        const float * xr = (const float *) dade_ops_at(x, e, t, 0, 0);
        float *       y  = at_f32(dst, e, h, t);
        for (int64_t k = 0; k < n; ++k) {
            // This overwrites y before any residual is read, so dst must not share memory with
            // residual. x has no stream dimension: the same row feeds every h, scaled by that
            // stream's own post factor.
            y[k] = xr[k] * p;
        }
        if (comb == NULL) {
            const float * r = (const float *) dade_ops_at(residual, e, h, t, 0);
            for (int64_t j = 0; j < n; ++j) {
                y[j] += r[j];
            }
        } else {
            for (int64_t k = 0; k < hc; ++k) {
                // The first index of comb is the output stream and the second the residual stream;
                // swapping them would apply the transposed matrix.
                dade_ops_axpy_f32(n, y, (const float *) dade_ops_at(residual, e, k, t, 0), at_f32(comb, h, k, t));
            }
        }
        i += n;
    }
}
