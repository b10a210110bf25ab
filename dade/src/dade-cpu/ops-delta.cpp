// Gated delta rule (a linear-attention recurrence with a rank-1 correction
// per token and optional state snapshots) and the lower-triangular solve.

#include "ops-seq.h"
#include "arch/x86/ops-delta-avx.h"
#include "dade-cpu-impl.h"
#include "vec.h"

#include <atomic>

// ---------------------------------------------------------------------------
// Row routines of the delta rule, in a portable form and vector forms picked
// at run time; all store the same bits.
// ---------------------------------------------------------------------------

namespace dade::cpu::delta {

namespace portable {

float decay_dot(int64_t n, float * w, const float * gate, float gs, const float * k) {
    if (gate) {
        for (int64_t j = 0; j < n; ++j) {
            w[j] = w[j] * gate[j];
        }
    } else {
        dade_ops_scale_row(n, w, w, gs);
    }
    float d = 0.0f;
    dade_vec_dot_f32((int) n, &d, 0, w, 0, k, 0, 1);
    return d;
}

float update_dot(int64_t n, float * w, float d, const float * k, const float * q) {
    for (int64_t j = 0; j < n; ++j) {
        w[j] = fmaf(d, k[j], w[j]);
    }
    float s = 0.0f;
    dade_vec_dot_f32((int) n, &s, 0, w, 0, q, 0, 1);
    return s;
}

} // namespace portable

std::atomic<bool> g_limit_to_avx2{ false };

// decay_dot: w[j] = w[j] * gate[j] (w[j] * gs when gate is null), returns
// w . k; update_dot: w[j] = fma(d, k[j], w[j]), returns w . q. Both sums in
// the order of dade_vec_dot_f32.
struct row_forms {
    float (*decay_dot)(int64_t n, float * w, const float * gate, float gs, const float * k);
    float (*update_dot)(int64_t n, float * w, float d, const float * k, const float * q);
};

row_forms pick_rows(void) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        if (dade_cpu_x86_avx512() && !g_limit_to_avx2.load(std::memory_order_relaxed)) {
            return { avx512::decay_dot, avx512::update_dot };
        }
        return { avx2::decay_dot, avx2::update_dot };
    }
#endif
    return { portable::decay_dot, portable::update_dot };
}

} // namespace dade::cpu::delta

void dade_gated_delta_net_limit_to_avx2(bool on) {
    dade::cpu::delta::g_limit_to_avx2.store(on);
}

bool dade_gated_delta_net_limited_to_avx2(void) {
    return dade::cpu::delta::g_limit_to_avx2.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// GATED_DELTA_NET
// ---------------------------------------------------------------------------

void dade_compute_forward_gated_delta_net(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src_q     = dst->src[0];
    const struct dade_tensor * src_k     = dst->src[1];
    const struct dade_tensor * src_v     = dst->src[2];
    const struct dade_tensor * src_g     = dst->src[3];
    const struct dade_tensor * src_beta  = dst->src[4];
    const struct dade_tensor * src_state = dst->src[5];

    if (src_q->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const int64_t S = src_v->ne[0];
    const int64_t H = src_v->ne[1];
    const int64_t T = src_v->ne[2];
    const int64_t N = src_v->ne[3];
    const int32_t K = dst->op_params[0];

    DADE_ASSERT(dade_is_contiguous_rows(src_q));
    DADE_ASSERT(dade_is_contiguous_rows(src_k));
    DADE_ASSERT(dade_is_contiguous_rows(src_v));
    DADE_ASSERT(dade_is_contiguous(src_g));
    DADE_ASSERT(dade_is_contiguous(src_beta));
    DADE_ASSERT(dade_is_contiguous(src_state));
    DADE_ASSERT(src_g->ne[0] == 1 || src_g->ne[0] == S);
    DADE_ASSERT(src_beta->ne[0] == 1);
    DADE_ASSERT(K >= 1);

    // Shapes the addressing relies on. q and k may have fewer heads and
    // sequences than v: heads wrap around and sequences are taken in blocks,
    // so the sequence count of v must be a multiple of theirs.
    DADE_ASSERT(src_k->type == DADE_TYPE_F32 && src_v->type == DADE_TYPE_F32 && src_g->type == DADE_TYPE_F32 &&
                src_beta->type == DADE_TYPE_F32 && src_state->type == DADE_TYPE_F32);
    DADE_ASSERT(src_q->ne[0] == S && src_k->ne[0] == S);
    DADE_ASSERT(src_q->ne[1] > 0 && src_k->ne[1] > 0 && src_q->ne[3] > 0 && src_k->ne[3] > 0);
    DADE_ASSERT(N % src_q->ne[3] == 0 && N % src_k->ne[3] == 0);
    DADE_ASSERT(src_q->ne[2] == T && src_k->ne[2] == T);
    DADE_ASSERT(src_g->ne[1] == H && src_g->ne[2] == T && src_g->ne[3] == N);
    DADE_ASSERT(src_beta->ne[1] == H && src_beta->ne[2] == T && src_beta->ne[3] == N);
    DADE_ASSERT(src_state->ne[0] == S && src_state->ne[1] == S && src_state->ne[2] == H && src_state->ne[3] == N);
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dade_is_contiguous(dst));
    DADE_ASSERT(dade_nelements(dst) == S * H * N * (T + (int64_t) K * S));

    // per-thread scratch: the gate factors and the deltas, and the working
    // state when snapshots are taken
    const int64_t region = K == 1 ? S : S + S * S;
    DADE_ASSERT(params->wsize >= (size_t) (params->nth * region + 16) * sizeof(float));
    float * scratch = (float *) params->wdata + params->ith * region + 16;
    float * wstate  = K == 1 ? NULL : (float *) params->wdata + params->ith * region + S + 16;

    // Work items are blocks of state rows of one sequence and head. Each row
    // goes through every token on its own (its delta, update and output read
    // no other row), so rows split as well as heads do, and the results are
    // the same bits however they split: with few heads a thread (16 heads of
    // a decoded token on 15 threads) the rows even out the shares.
    const int64_t NH  = N * H;
    const int     nth = params->nth;
    int64_t       per_head = 1; // row blocks of a head
    if (nth > 1 && NH > 0 && NH < 4 * (int64_t) nth) {
        per_head = (4 * (int64_t) nth + NH - 1) / NH;
        per_head = per_head < S ? per_head : S;
    }
    const int64_t rb      = S > 0 ? (S + per_head - 1) / per_head : 0; // rows of a block
    per_head              = rb > 0 ? (S + rb - 1) / rb : 1;
    const int64_t n_items = NH * per_head;
    int64_t       n_chunks;
    {
        const int64_t dr0 = (n_items + 4 * nth - 1) / (4 * nth);
        n_chunks          = dr0 > 0 ? (n_items + dr0 - 1) / dr0 : 0;
        if (nth == 1 || n_chunks < nth || dade_is_numa()) {
            n_chunks = nth;
        }
    }
    // the executor sets the chunk counter to nth before a unit starts; a
    // caller that did not gets it set here, behind a barrier
    if (!params->chunks_preset) {
        if (params->ith == 0) {
            dade_threadpool_chunk_set(params->threadpool, nth);
        }
        dade_barrier(params->threadpool);
    }

    const int64_t dr     = (n_items + n_chunks - 1) / n_chunks;
    const int64_t Hq     = src_q->ne[1];
    const int64_t Hk     = src_k->ne[1];
    const int64_t Nq     = N / src_q->ne[3];
    const int64_t Nk     = N / src_k->ne[3];
    const int64_t SS     = S * S;
    float *       out    = (float *) dst->data;
    float *       block0 = out + S * H * T * N;
    const float   scale  = 1.0f / sqrtf((float) S);
    const float * g      = (const float *) src_g->data;
    const float * beta   = (const float *) src_beta->data;
    const bool    gate_scalar = src_g->ne[0] == 1;
    const dade::cpu::delta::row_forms rows = dade::cpu::delta::pick_rows();

    for (int64_t c = params->ith; c < n_chunks;) {
        const int64_t i0 = dr * c;
        const int64_t i1 = i0 + dr < n_items ? i0 + dr : n_items;
        for (int64_t item = i0; item < i1; ++item) {
            const int64_t o  = item / per_head;
            const int64_t m0 = (item % per_head) * rb;
            const int64_t m1 = m0 + rb < S ? m0 + rb : S;
            const int64_t n  = o / H;
            const int64_t h  = o % H;
            // rows m0..m1 of the state; snapshots and the final state at the
            // same rows of their planes
            const size_t  at    = (size_t) ((n * H + h) * SS + m0 * S);
            const size_t  bytes = (size_t) ((m1 - m0) * S) * sizeof(float);
            float *       W     = K == 1 ? block0 + at : wstate + m0 * S;
            memcpy(W, (const float *) src_state->data + at, bytes);

            for (int64_t t = 0; t < T; ++t) {
                const float * qt = (const float *) dade_ops_at(src_q, 0, h % Hq, t, n / Nq);
                const float * kt = (const float *) dade_ops_at(src_k, 0, h % Hk, t, n / Nk);
                const float * vt = (const float *) dade_ops_at(src_v, 0, h, t, n);
                const int64_t gi = (n * T + t) * H + h;
                const float   b  = beta[gi];

                // decay, delta from the decayed row, rank-1 update and
                // output from the updated row, one row in two passes while
                // it is in cache
                const float   gs   = gate_scalar ? expf(g[gi]) : 0.0f;
                const float * gate = NULL;
                if (!gate_scalar) {
                    const float * gr = g + gi * S;
                    for (int64_t j = 0; j < S; ++j) {
                        scratch[j] = expf(gr[j]);
                    }
                    gate = scratch;
                }
                float * y = out + gi * S;
                for (int64_t m = m0; m < m1; ++m) {
                    float *     Wm = W + (m - m0) * S;
                    const float d  = rows.decay_dot(S, Wm, gate, gs, kt);
                    y[m]           = rows.update_dot(S, Wm, b * (vt[m] - d), kt, qt) * scale;
                }
                if (K > 1) {
                    const int64_t O = T - 1 - t;
                    if (O < K) {
                        memcpy(block0 + O * N * H * SS + at, W, bytes);
                    }
                }
            }
            // with no tokens the final state is the input state
            if (K > 1 && T == 0) {
                memcpy(block0 + at, W, bytes);
            }
        }
        if (nth >= n_chunks) {
            break;
        }
        c = dade_threadpool_chunk_add(params->threadpool, 1);
    }
}

// ---------------------------------------------------------------------------
// SOLVE_TRI
// ---------------------------------------------------------------------------

void dade_compute_forward_solve_tri(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    if (src0->type != DADE_TYPE_F32 || src1->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(ne00 == ne01);
    DADE_ASSERT(ne0 == ne10);
    DADE_ASSERT(ne1 == ne11);
    DADE_ASSERT(ne02 == ne12 && ne12 == ne2);
    DADE_ASSERT(ne03 == ne13 && ne13 == ne3);
    // one equation per row of A
    DADE_ASSERT(ne11 == ne01);
    DADE_ASSERT(src0->nb[0] == sizeof(float) && src1->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));

    const int64_t n = ne00;
    const int64_t k = ne10;

    int64_t ic0, ic1;
    dade_ops_block_range(ne3 * ne2 * k, params->ith, params->nth, &ic0, &ic1);

    for (int64_t i = ic0; i < ic1; ++i) {
        const int64_t i3 = i / (ne2 * k);
        const int64_t i2 = (i % (ne2 * k)) / k;
        const int64_t c  = i % k;
        for (int64_t j = 0; j < n; ++j) {
            const float * Aj = (const float *) dade_ops_at(src0, 0, j, i2, i3);
            float         s  = 0.0f;
            for (int64_t p = 0; p < j; ++p) {
                s = fmaf(Aj[p], *(const float *) dade_ops_at(dst, c, p, i2, i3), s);
            }
            const float b                           = *(const float *) dade_ops_at(src1, c, j, i2, i3);
            *(float *) dade_ops_at(dst, c, j, i2, i3) = (b - s) / Aj[j];
        }
    }
}
