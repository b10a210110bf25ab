// Attention backward: recomputes each query row's soft-max attention and
// accumulates the gradients of the queries, keys and values into one
// destination of three packed sections.

#include "ops-seq.h"
#include "vec.h"

namespace {

// Length of a scratch row: the larger of D and M rounded up to a multiple of 4. D = 8 with M = 10
// gives 12; D = 64 with M = 10 gives 64.
inline int64_t attn_back_mxDM(int64_t D, int64_t M) {
    const int64_t Mup = (M + 3) & ~(int64_t) 3;
    return D > Mup ? D : Mup;
}

// Next multiple of 16, unchanged if x already is one: 20 becomes 32.
inline size_t round_up_16(size_t x) {
    return (x + 15) & ~(size_t) 15;
}

} // namespace

// The kernel asserts its work buffer against this same function, so the two layouts must change
// together. With D = 64, M = 10 and 4 threads the size is 4 * 2 * 80 * 4 = 2560 bytes.
size_t dade_flash_attn_back_work_size(const struct dade_tensor * node, int n_threads) {
    const int64_t mxDM = attn_back_mxDM(node->src[0]->ne[0], node->src[1]->ne[1]);
    // a score row and a probability row of mxDM + 16 floats per thread
    return (size_t) n_threads * 2 * (size_t) (mxDM + 16) * sizeof(float);
}

void dade_compute_forward_flash_attn_back(const struct dade_compute_params * params, bool masked,
                                          struct dade_tensor * dst) {
    const struct dade_tensor * q = dst->src[0];
    const struct dade_tensor * k = dst->src[1];
    const struct dade_tensor * v = dst->src[2];
    const struct dade_tensor * d = dst->src[3];

    if (q->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const int64_t D    = q->ne[0];
    const int64_t N    = q->ne[1];
    const int64_t neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek0 = k->ne[0], M = k->ne[1], nek2 = k->ne[2], nek3 = k->ne[3];
    const int64_t nev0 = v->ne[0], nev1 = v->ne[1];
    const int64_t ned0 = d->ne[0], ned1 = d->ne[1];
    const size_t  nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    // P is how many keys come before the first query's own position; under the mask every query
    // sees these as well.
    const int64_t P    = M - N;

    DADE_ASSERT(P >= 0);
    DADE_ASSERT(nbq0 == sizeof(float));
    DADE_ASSERT(nbk0 == sizeof(float));
    DADE_ASSERT(nbv0 == sizeof(float));
    DADE_ASSERT(nek0 == D);
    DADE_ASSERT(nev1 == D);
    DADE_ASSERT(ned0 == D);
    DADE_ASSERT(ned1 == N);
    DADE_ASSERT(nb0 == sizeof(float));
    DADE_ASSERT(nb0 <= nb1);
    DADE_ASSERT(nb1 <= nb2);
    DADE_ASSERT(nb2 <= nb3);

    // The shapes the addressing relies on: f32 operands, one value column
    // per key, query heads grouped evenly over the key heads, and a
    // destination that holds all three gradient sections.
    DADE_ASSERT(k->type == DADE_TYPE_F32 && v->type == DADE_TYPE_F32 && d->type == DADE_TYPE_F32);
    DADE_ASSERT(d->nb[0] == sizeof(float));
    DADE_ASSERT(nev0 == M && v->ne[2] == nek2 && v->ne[3] == nek3);
    DADE_ASSERT(d->ne[2] == neq2 && d->ne[3] == neq3);
    DADE_ASSERT(nek2 > 0 && neq2 % nek2 == 0 && neq3 == nek3);
    DADE_ASSERT(dade_blck_size(dst->type) == 1);

    const size_t esize  = dade_type_size(dst->type);
    // The sections lie in the order queries, keys, values, the later two each starting on a
    // multiple of 16 bytes. Five query floats take 20 bytes, so the key section would start at
    // byte 32.
    const size_t offs_k = round_up_16((size_t) dade_nelements(q) * esize);
    const size_t offs_v = offs_k + round_up_16((size_t) dade_nelements(k) * esize);
    const size_t n_dst  = (size_t) (dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3]);
    DADE_ASSERT(offs_v + (size_t) dade_nelements(v) * esize <= n_dst * sizeof(float));

    // every thread's two scratch rows lie inside the work buffer, whatever
    // the head size and key count
    const int64_t mxDM = attn_back_mxDM(D, M);
    const int64_t Mup  = (M + 3) & ~(int64_t) 3;
    DADE_ASSERT(params->wdata != NULL && params->wsize >= dade_flash_attn_back_work_size(dst, params->nth));

    // All gradients are accumulated with +=, so the destination must start at zero. One thread
    // clears it, and the barrier keeps the others from adding before that is done.
    if (params->ith == 0) {
        memset(dst->data, 0, n_dst * sizeof(float));
    }
    dade_barrier(params->threadpool);

    const int64_t rep = neq2 / nek2;
    if (rep <= 0 || N <= 0) {
        return;
    }

    const int32_t nr  = (int32_t) (nek2 * nek3);
    // Work is split by key head, not by query head: all query heads that share a key head add into
    // the same key and value gradients, so they must stay on one thread. Ten heads on four threads
    // give shares of 3, 3, 3 and 1; a thread starting past the end gets an empty loop.
    const int32_t dr  = (nr + params->nth - 1) / params->nth;
    const int32_t ir0 = dr * params->ith;
    const int32_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    const float scale = 1.0f / sqrtf((float) D);
    // Each thread owns two adjacent rows, S for scores and SM for probabilities, with 16 floats of
    // spacing after each.
    float *     S     = (float *) params->wdata + 2 * (int64_t) params->ith * (mxDM + 16);
    float *     SM    = S + mxDM + 16;

    float * grad_q = (float *) dst->data;
    float * grad_k = (float *) ((char *) dst->data + offs_k);
    float * grad_v = (float *) ((char *) dst->data + offs_v);

    for (int32_t ir = ir0; ir < ir1; ++ir) {
        const int64_t ik2 = ir % nek2;
        const int64_t ik3 = ir / nek2;
        for (int64_t irep = 0; irep < rep; ++irep) {
            // With two key heads and rep = 3, key head 1 serves query heads 1, 3 and 5.
            const int64_t iq2 = ik2 + irep * nek2;
            const int64_t iq3 = ik3;
            for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                // The soft-max below runs over Mup entries, so the padding after the last key is
                // set to -INFINITY and adds nothing to the sum.
                for (int64_t ic = M; ic < Mup; ++ic) {
                    S[ic] = -INFINITY;
                }
                // Number of keys this query may see. With M = 6 and N = 4, P is 2: query 1 sees
                // keys 0 to 3 and query 3 sees all six.
                const int64_t masked_begin = masked ? P + 1 + iq1 : M;
                const float * qrow         = (const float *) dade_ops_at(q, 0, iq1, iq2, iq3);

                for (int64_t ic = 0; ic < masked_begin; ++ic) {
                    const float * krow = (const float *) dade_ops_at(k, 0, ic, ik2, ik3);
                    dade_vec_dot_f32((int) D, &S[ic], 0, krow, 0, qrow, 0, 1);
                }
                dade_ops_scale_row(masked_begin, S, S, scale);
                // Hidden keys get a probability of zero this way, and every later loop stops at
                // masked_begin.
                for (int64_t ic = masked_begin; ic < M; ++ic) {
                    S[ic] = -INFINITY;
                }

                // Subtracting the maximum keeps the largest exponential at 1, so the exponentials
                // cannot overflow. SM then holds unnormalized values until it is scaled by 1 /
                // sum.
                const float  max = dade_ops_max_f32(masked_begin, S);
                const double sum = dade_vec_soft_max_f32((int) Mup, SM, S, max);
                dade_ops_scale_row(masked_begin, SM, SM, (float) (1.0 / sum));

                // gradient of the probabilities, in S
                float * G = S;
                // The scores are no longer needed, so their row is reused. SM must stay intact, as
                // the value gradient still reads it.
                for (int64_t ic = 0; ic < masked_begin; ++ic) {
                    G[ic] = 0.0f;
                }
                // v stores one row per output channel with the keys along it, so the gradient for
                // each key is built up channel by channel: the sum over i of d[i] * v[i][ic].
                for (int64_t i = 0; i < D; ++i) {
                    const float   g    = *(const float *) dade_ops_at(d, i, iq1, iq2, iq3);
                    const float * vrow = (const float *) dade_ops_at(v, 0, i, ik2, ik3);
                    for (int64_t ic = 0; ic < masked_begin; ++ic) {
                        G[ic] = fmaf(g, vrow[ic], G[ic]);
                    }
                }
                float dot = 0.0f;
                dade_vec_dot_f32((int) masked_begin, &dot, 0, SM, 0, G, 0, 1);
                for (int64_t ic = 0; ic < masked_begin; ++ic) {
                    // Backward step of the soft-max: each entry loses the probability-weighted
                    // mean and is multiplied by its own probability. For SM = (0.5, 0.5) and G =
                    // (2, 0) the mean is 1 and the result is (0.5, -0.5).
                    G[ic] = (G[ic] - dot) * SM[ic];
                }
                // The scores were multiplied by scale on the way forward, so their gradient takes
                // the same factor before it reaches q and k.
                dade_ops_scale_row(masked_begin, G, G, scale);

                // query gradient
                float * gq = grad_q + ((iq3 * neq2 + iq2) * N + iq1) * D;
                for (int64_t ic = 0; ic < masked_begin; ++ic) {
                    const float * krow = (const float *) dade_ops_at(k, 0, ic, ik2, ik3);
                    const float   gc   = G[ic];
                    for (int64_t j = 0; j < D; ++j) {
                        // A score is the dot product of q and k, so each key row contributes in
                        // proportion to its score gradient.
                        gq[j] = fmaf(gc, krow[j], gq[j]);
                    }
                }
                // key gradient
                for (int64_t ic = 0; ic < masked_begin; ++ic) {
                    // Indexed by key head, not query head, so contributions from all N queries and
                    // all repeats add up in the same rows.
                    float *     gk = grad_k + ((ik3 * nek2 + ik2) * M + ic) * D;
                    const float gc = G[ic];
                    for (int64_t j = 0; j < D; ++j) {
                        gk[j] = fmaf(gc, qrow[j], gk[j]);
                    }
                }
                // value gradient
                for (int64_t i = 0; i < D; ++i) {
                    // A value row has nev0 = M entries, one per key; those of hidden keys receive
                    // nothing from this query.
                    float *     gv = grad_v + ((ik3 * nek2 + ik2) * D + i) * nev0;
                    const float g  = *(const float *) dade_ops_at(d, i, iq1, iq2, iq3);
                    for (int64_t ic = 0; ic < masked_begin; ++ic) {
                        gv[ic] = fmaf(g, SM[ic], gv[ic]);
                    }
                }
            }
        }
    }
}

// Reads the mask flag from the node's first parameter and accepts only 0 or 1, so any other stored
// value stops here.
void dade_compute_forward_flash_attn_back_node(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const int32_t t = dst->op_params[0];
    DADE_ASSERT(t == 0 || t == 1);
    dade_compute_forward_flash_attn_back(params, t != 0, dst);
}
