// Linear-attention recurrences: RWKV-6 time mixing, gated linear attention
// and RWKV-7. Each head of each sequence keeps an S x S state that is
// updated token by token inside the destination's state block.

#include "ops-seq.h"
#include "arch/x86/ops-rwkv-avx.h"
#include "vec.h"

namespace {

// The shapes shared by the three operators.
struct lin_attn_frame {
    int64_t C; // channels
    int64_t H; // heads
    int64_t S; // head size
    int64_t T; // tokens in the batch
    int64_t N; // sequences
    // Half-open range [h0, h1). It may be empty when there are more threads than heads.
    int64_t h0, h1; // this thread's heads
};

// Checks the frame of a recurrence whose per-token inputs are the sources
// listed in `inputs` and whose state is src[state_src]; every condition is
// checked before anything is written.
lin_attn_frame lin_attn_check(const struct dade_compute_params * params, const struct dade_tensor * dst,
                              const int * inputs, int n_inputs, int state_src) {
    const struct dade_tensor * src0  = dst->src[0];
    const struct dade_tensor * state = dst->src[state_src];

    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    lin_attn_frame f;
    f.C                 = dst->ne[0];
    // Heads and tokens are read from the shape of src[1], while the sequence count comes from the
    // state; the element counts checked below tie these sources together.
    const int64_t HEADS = dst->src[1]->ne[1];
    f.T                 = dst->src[1]->ne[2];
    f.N                 = state->ne[1];

    DADE_ASSERT(HEADS > 0);
    DADE_ASSERT(f.C % HEADS == 0);
    f.H = HEADS;
    f.S = f.C / HEADS;

    // The batch holds N sequences of T / N tokens each: a token count that is
    // not a multiple of the sequence count would mix the tokens of two
    // sequences and run past the last state block.
    DADE_ASSERT(f.N > 0);
    DADE_ASSERT(f.T % f.N == 0);

    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dade_is_contiguous(dst));
    // dst holds C * T outputs followed by one S x S state per head and sequence, which is S * C *
    // N values because H * S = C. With S = 32, H = 2, T = 6 and N = 2 that is 384 + 4096 = 4480 =
    // 64 * (6 + 64).
    DADE_ASSERT(dade_nelements(dst) == f.C * (f.T + f.S * f.N));
    DADE_ASSERT(state->type == DADE_TYPE_F32 && dade_is_contiguous(state));
    DADE_ASSERT(dade_nelements(state) == f.S * f.S * f.H * f.N);
    for (int k = 0; k < n_inputs; ++k) {
        const struct dade_tensor * t = dst->src[inputs[k]];
        DADE_ASSERT(t->type == DADE_TYPE_F32 && dade_is_contiguous(t));
        DADE_ASSERT(dade_nelements(t) == f.C * f.T);
    }

    // heads by proportion
    f.h0 = f.H * params->ith / params->nth;
    // The same formula with ith + 1, so one thread's end is the next one's start and no head is
    // skipped or shared. Five heads on two threads give [0, 2) and [2, 5).
    f.h1 = f.H * (params->ith + 1) / params->nth;
    if (f.h1 > f.H) {
        f.h1 = f.H;
    }
    return f;
}

// Previous state of head h of the sequence of token t: the source state for
// the sequence's first token, the destination's state block afterwards.
inline const float * lin_attn_prev(const lin_attn_frame & f, const float * state, const float * dst_state, int64_t t,
                                   int64_t h) {
    // Tokens per sequence. This is zero when T is zero, so callers must return on T < 1 before
    // they get here.
    const int64_t per = f.T / f.N;
    const int64_t n   = t / per;
    // With T = 6 and N = 2, tokens 0 and 3 open a sequence and read the source state; the other
    // tokens read what the token before them left in dst.
    const float * base = t % per == 0 ? state : dst_state;
    return base + n * f.S * f.C + h * f.S * f.S;
}

// Where token t writes its state. After the first token of a sequence this is the same address
// that lin_attn_prev returns, so the update runs in place and old values must be read before they
// are overwritten.
inline float * lin_attn_next(const lin_attn_frame & f, float * dst_state, int64_t t, int64_t h) {
    const int64_t n = t / (f.T / f.N);
    return dst_state + n * f.S * f.C + h * f.S * f.S;
}

} // namespace

// ---------------------------------------------------------------------------
// RWKV_WKV6
// ---------------------------------------------------------------------------

void dade_compute_forward_rwkv_wkv6(const struct dade_compute_params * params, struct dade_tensor * dst) {
    // src[3] is missing from this list because it holds C values shared by all tokens, not C * T;
    // it gets its own check below.
    static const int     inputs[] = { 0, 1, 2, 4 }; // k, v, r, td
    const lin_attn_frame f        = lin_attn_check(params, dst, inputs, 4, 5);
    const struct dade_tensor * tf = dst->src[3];
    DADE_ASSERT(tf->type == DADE_TYPE_F32 && dade_is_contiguous(tf) && dade_nelements(tf) == f.C);

    float * y = (float *) dst->data;
    if (params->ith == 0) {
        // Outputs are sums over the state rows and must start at zero. The state block behind them
        // is left alone, as the first token of each sequence writes it in full.
        memset(y, 0, (size_t) (f.C * f.T) * sizeof(float));
    }
    // No thread may start adding before thread 0 has finished clearing. The early return comes
    // after this point so that threads without heads still arrive at the barrier; otherwise the
    // others would wait for them.
    dade_barrier(params->threadpool);

    if (f.T < 1 || f.h0 >= f.h1 || f.S <= 0) {
        return;
    }

    const float * k       = (const float *) dst->src[0]->data;
    const float * v       = (const float *) dst->src[1]->data;
    const float * r       = (const float *) dst->src[2]->data;
    const float * tfd     = (const float *) tf->data;
    const float * td      = (const float *) dst->src[4]->data;
    const float * state   = (const float *) dst->src[5]->data;
    float *       dstate  = y + f.C * f.T;
    const int64_t S       = f.S;

    // Tokens must run in order, since each one reads the state of the one before. A head stays
    // with one thread for the whole batch, so no synchronisation is needed between tokens.
    for (int64_t t = 0; t < f.T; ++t) {
        for (int64_t h = f.h0; h < f.h1; ++h) {
            // Offset of this head's S values within the C values of token t. With H = 2, S = 32, t
            // = 3 and h = 1 it is (6 + 1) * 32 = 224.
            const int64_t tok  = (t * f.H + h) * S;
            const float * P    = lin_attn_prev(f, state, dstate, t, h);
            float *       Pn   = lin_attn_next(f, dstate, t, h);
            float *       yt   = y + tok;
            const float * vt   = v + tok;
            for (int64_t i = 0; i < S; ++i) {
                const float k_i  = k[tok + i];
                const float r_i  = r[tok + i];
                const float tf_i = tfd[h * S + i];
                const float td_i = td[tok + i];
                const float * Pi  = P + i * S;
                float *       Pni = Pn + i * S;
                for (int64_t j = 0; j < S; ++j) {
                    const float kv = k_i * vt[j];
                    // Kept in a local because Pi and Pni may be the same row; both results below
                    // use the old state.
                    const float p  = Pi[j];
                    // Row i adds r_i * (k_i * v_j * tf_i + p) to output j. With k = 2, v = 3, tf =
                    // 0.5, p = 1, r = 1 and td = 0.5, the output grows by 4 and the new state is
                    // 0.5 * 1 + 6 = 6.5.
                    yt[j]          = fmaf(r_i, fmaf(kv, tf_i, p), yt[j]);
                    Pni[j]         = fmaf(td_i, p, kv);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// GATED_LINEAR_ATTN
// ---------------------------------------------------------------------------

void dade_compute_forward_gla(const struct dade_compute_params * params, struct dade_tensor * dst) {
    // All four per-token inputs have C * T values, so the shared check covers them, and the state
    // is src[4].
    static const int     inputs[] = { 0, 1, 2, 3 }; // k, v, q, g
    const lin_attn_frame f        = lin_attn_check(params, dst, inputs, 4, 4);
    const float          scale    = dade_get_op_params_f32(dst, 0);

    float * y = (float *) dst->data;
    if (params->ith == 0) {
        memset(y, 0, (size_t) (f.C * f.T) * sizeof(float));
    }
    // Same order as in RWKV-6: clear, wait, and only then let idle threads leave.
    dade_barrier(params->threadpool);

    if (f.T < 1 || f.h0 >= f.h1 || f.S <= 0) {
        return;
    }

    const float * k      = (const float *) dst->src[0]->data;
    const float * v      = (const float *) dst->src[1]->data;
    const float * q      = (const float *) dst->src[2]->data;
    const float * g      = (const float *) dst->src[3]->data;
    const float * state  = (const float *) dst->src[4]->data;
    float *       dstate = y + f.C * f.T;
    const int64_t S      = f.S;

    for (int64_t t = 0; t < f.T; ++t) {
        for (int64_t h = f.h0; h < f.h1; ++h) {
            const int64_t tok = (t * f.H + h) * S;
            const float * P   = lin_attn_prev(f, state, dstate, t, h);
            float *       Pn  = lin_attn_next(f, dstate, t, h);
            float *       yt  = y + tok;
            const float * vt  = v + tok;
            for (int64_t i = 0; i < S; ++i) {
                const float   k_i  = k[tok + i];
                const float   g_i  = g[tok + i];
                const float   qs_i = scale * q[tok + i];
                const float * Pi   = P + i * S;
                float *       Pni  = Pn + i * S;
                for (int64_t j = 0; j < S; ++j) {
                    // Unlike RWKV-6, the output uses the state after the update. With g = 0.5, P =
                    // 4, k = 1 and v = 3, pn is 5; scale = 0.5 and q = 2 make qs_i = 1, so 5 is
                    // added to the output.
                    const float pn = fmaf(g_i, Pi[j], k_i * vt[j]);
                    Pni[j]         = pn;
                    yt[j]          = fmaf(pn, qs_i, yt[j]);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// RWKV_WKV7
// ---------------------------------------------------------------------------

void dade_compute_forward_rwkv_wkv7(const struct dade_compute_params * params, struct dade_tensor * dst) {
    static const int     inputs[] = { 0, 1, 2, 3, 4, 5 }; // r, w, k, v, a, b
    const lin_attn_frame f        = lin_attn_check(params, dst, inputs, 6, 6);
    // rows are reduced in blocks of 32 values, with no remainder step
    DADE_ASSERT(f.S % 32 == 0);

    // Needs neither clearing nor a barrier: each output value is assigned once, by the thread that
    // owns its head, instead of being summed up.
    if (f.T < 1 || f.h0 >= f.h1 || f.S <= 0) {
        return;
    }

    const float * r      = (const float *) dst->src[0]->data;
    const float * w      = (const float *) dst->src[1]->data;
    const float * k      = (const float *) dst->src[2]->data;
    const float * v      = (const float *) dst->src[3]->data;
    const float * a      = (const float *) dst->src[4]->data;
    const float * b      = (const float *) dst->src[5]->data;
    const float * state  = (const float *) dst->src[6]->data;
    float *       y      = (float *) dst->data;
    float *       dstate = y + f.C * f.T;
    const int64_t S      = f.S;
#if DADE_OPS_HAVE_AVX2
    // Asked once before the loops, so all rows of this call take the same path.
    const bool fma_form = dade_ops_use_avx2();
#endif

    for (int64_t t = 0; t < f.T; ++t) {
        for (int64_t h = f.h0; h < f.h1; ++h) {
            const int64_t tok = (t * f.H + h) * S;
            const float * P   = lin_attn_prev(f, state, dstate, t, h);
            float *       Pn  = lin_attn_next(f, dstate, t, h);
#if DADE_OPS_HAVE_AVX2
            if (fma_form) {
                for (int64_t i = 0; i < S; ++i) {
                    // The vector kernel handles one state row and returns its output value; v is
                    // passed as a single number because it is constant along the row.
                    y[tok + i] = dade::cpu::rwkv::avx2::wkv7_row(S, P + i * S, Pn + i * S, a + tok, w + tok, k + tok,
                                                                 b + tok, r + tok, v[tok + i]);
                }
                continue;
            }
#endif
            for (int64_t i = 0; i < S; ++i) {
                const float * Pi  = P + i * S;
                float *       Pni = Pn + i * S;
                float         sa  = 0.0f;
                // Must run before the loop below, which may overwrite Pi in place: sa is the
                // product of a with the whole old row.
                dade_vec_dot_f32((int) S, &sa, 0, a + tok, 0, Pi, 0, 1);
                const float v_i = v[tok + i];
                for (int64_t j = 0; j < S; ++j) {
                    const float vk = v_i * k[tok + j];
                    // State rows follow v and columns follow k, the transpose of the two operators
                    // above. With P = 2, w = 0.5, v = 3 and k = 1 the inner part is 4; sa = 2 and
                    // b = 0.25 raise it to 4.5.
                    Pni[j]         = fmaf(sa, b[tok + j], fmaf(Pi[j], w[tok + j], vk));
                }
                float yi = 0.0f;
                // The output is the product of r with the updated row, so it has to follow the
                // loop that fills Pni.
                dade_vec_dot_f32((int) S, &yi, 0, r + tok, 0, Pni, 0, 1);
                y[tok + i] = yi;
            }
        }
    }
}
