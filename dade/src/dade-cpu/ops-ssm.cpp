// State-space kernels: the short causal convolution that precedes the scan,
// and the selective scan with state slots and state snapshots.

#include "ops-seq.h"
#include "arch/x86/ops-ssm-avx.h"
#include "vec.h"

// ---------------------------------------------------------------------------
// SSM_CONV
// ---------------------------------------------------------------------------

void dade_compute_forward_ssm_conv(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * sx = dst->src[0];
    const struct dade_tensor * c  = dst->src[1];

    if (sx->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const int64_t nc  = c->ne[0];   // d_conv
    const int64_t ncs = sx->ne[0];  // d_conv - 1 + n_t
    const int64_t nr  = sx->ne[1];  // d_inner
    const int64_t n_t = dst->ne[1]; // tokens per sequence
    const int64_t n_s = sx->ne[2];  // sequences

    DADE_ASSERT(dst->ne[0] == nr);
    DADE_ASSERT(sx->nb[0] == sizeof(float));
    DADE_ASSERT(c->nb[0] == sizeof(float));
    DADE_ASSERT(sx->nb[1] == sx->ne[0] * sizeof(float));
    // the taps are read as dense rows, one per channel, and every window
    // must lie inside the channel's row
    DADE_ASSERT(c->type == DADE_TYPE_F32 && c->ne[1] == nr && c->nb[1] == (size_t) nc * sizeof(float));
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dst->nb[0] == sizeof(float));
    DADE_ASSERT(n_t + nc - 1 <= ncs || n_t == 0);
    DADE_ASSERT(dst->ne[2] == n_s);

    // channels in blocks (32-bit division)
    const int32_t nr32 = (int32_t) nr;
    const int32_t dr   = (nr32 + params->nth - 1) / params->nth;
    const int32_t ir0  = dr * params->ith;
    const int32_t ir1  = ir0 + dr < nr32 ? ir0 + dr : nr32;
    if (ir0 >= ir1) {
        return;
    }

#if DADE_OPS_HAVE_AVX2
    const bool fma_form = dade_ops_use_avx2();
#endif
    for (int64_t i3 = 0; i3 < n_s; ++i3) {
        for (int64_t i2 = 0; i2 < n_t; ++i2) {
            float * out = (float *) ((char *) dst->data + i2 * dst->nb[1] + i3 * dst->nb[2]);
#if DADE_OPS_HAVE_AVX2
            if (fma_form) {
                dade::cpu::ssm::avx2::conv_channels(ir0, ir1, nc,
                                                    (const char *) sx->data + i3 * sx->nb[2] + i2 * sizeof(float),
                                                    sx->nb[1], (const char *) c->data, c->nb[1], out);
                continue;
            }
#endif
            for (int32_t k = ir0; k < ir1; ++k) {
                const float * w = (const float *) ((const char *) sx->data + k * sx->nb[1] + i3 * sx->nb[2]) + i2;
                const float * t = (const float *) ((const char *) c->data + k * c->nb[1]);
                float         s = 0.0f;
                for (int64_t j = 0; j < nc; ++j) {
                    s = fmaf(w[j], t[j], s);
                }
                out[k] = s;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// SSM_SCAN
// ---------------------------------------------------------------------------

// The heads [*h0, *h1) of task ith of nth: heads in blocks.
static void ssm_scan_heads(int64_t nh, int ith, int nth, int64_t * h0, int64_t * h1) {
    const int64_t dh = (nh + nth - 1) / nth;
    *h0              = dh * ith < nh ? dh * ith : nh;
    *h1              = *h0 + dh < nh ? *h0 + dh : nh;
}

static inline float dade_ssm_softplus(float x) {
    return x > 20.0f ? x : logf(expf(x) + 1.0f);
}

// The scan with its state blocks at `states` (the state part of dst, or
// where a copy of that part would put it).
static void ssm_scan_into(const struct dade_compute_params * params, struct dade_tensor * dst, char * states) {
    const struct dade_tensor * s   = dst->src[0];
    const struct dade_tensor * x   = dst->src[1];
    const struct dade_tensor * dt  = dst->src[2];
    const struct dade_tensor * A   = dst->src[3];
    const struct dade_tensor * B   = dst->src[4];
    const struct dade_tensor * C   = dst->src[5];
    const struct dade_tensor * ids = dst->src[6];

    if (s->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const int32_t K  = dst->op_params[0];
    const int64_t nc = s->ne[0]; // d_state
    const int64_t nr = x->ne[0]; // head_dim
    const int64_t nh = x->ne[1]; // n_head
    const int64_t ng = B->ne[1]; // n_group
    const int64_t nt = x->ne[2]; // n_seq_tokens
    const int64_t ns = x->ne[3]; // n_seqs

    DADE_ASSERT(K >= 1);
    DADE_ASSERT(dade_nelements(x) + K * nc * nr * nh * ns == dade_nelements(dst));
    DADE_ASSERT(s->nb[0] == sizeof(float));
    DADE_ASSERT(x->nb[0] == sizeof(float));
    DADE_ASSERT(dt->nb[0] == sizeof(float));
    DADE_ASSERT(A->nb[0] == sizeof(float));
    DADE_ASSERT(B->nb[0] == sizeof(float));
    DADE_ASSERT(C->nb[0] == sizeof(float));
    DADE_ASSERT(ids->nb[0] == sizeof(int32_t));
    DADE_ASSERT(ng > 0);
    DADE_ASSERT(nh % ng == 0);
    const struct dade_tensor * src3 = A;
    DADE_ASSERT(src3->ne[0] == 1 || K == 1);

    // The shapes the addressing below relies on: dense state slots (the
    // snapshot blocks in dst are laid out like them), one decay row per head,
    // B and C of one shape, one time step per head and token.
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dade_is_contiguous(dst));
    DADE_ASSERT(x->type == DADE_TYPE_F32 && dt->type == DADE_TYPE_F32 && A->type == DADE_TYPE_F32 &&
                B->type == DADE_TYPE_F32 && C->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(s) && s->ne[1] == nr && s->ne[2] == nh);
    DADE_ASSERT(dt->ne[0] == nh && dt->ne[1] == nt && dt->ne[2] == ns);
    DADE_ASSERT(A->ne[1] == nh && (A->ne[0] == 1 || A->ne[0] == nc));
    DADE_ASSERT(dade_are_same_shape(B, C) && B->ne[0] == nc && B->ne[2] == nt && B->ne[3] == ns);
    DADE_ASSERT(ids->type == DADE_TYPE_I32 && ids->ne[0] >= ns);

    // Every sequence's state slot must exist: a slot id outside the pool
    // would read another tensor's memory. Checked before anything is written.
    const int64_t n_slots = s->ne[3];
    for (int64_t i = 0; i < ns; ++i) {
        const int32_t id = *(const int32_t *) ((const char *) ids->data + i * ids->nb[0]);
        if (id < 0 || id >= n_slots) {
            DADE_ABORT("ssm_scan: state slot %d of sequence %lld is outside [0, %lld)", (int) id, (long long) i,
                       (long long) n_slots);
        }
    }

    if (ns <= 0 || nt <= 0) {
        return;
    }

    int64_t ih0, ih1;
    ssm_scan_heads(nh, params->ith, params->nth, &ih0, &ih1);

    const bool    scalar_decay = A->ne[0] == 1;
    const int64_t n32          = scalar_decay && nc >= 32 ? (nc & ~(int64_t) 31) : 0;
    const int64_t heads_per_g  = nh / ng;

    float * y      = (float *) dst->data;
    char *  block0 = states;
#if DADE_OPS_HAVE_AVX2
    const bool fma_form = dade_ops_use_avx2();
#endif

    for (int64_t i = 0; i < ns; ++i) {
        const int32_t id = *(const int32_t *) ((const char *) ids->data + i * ids->nb[0]);
        char *        st = block0 + i * s->nb[3];
        for (int64_t t = 0; t < nt; ++t) {
            const char * prev_base = t == 0 ? (const char *) s->data + id * s->nb[3] : st;
            for (int64_t h = ih0; h < ih1; ++h) {
                const int64_t g   = h / heads_per_g;
                const float   dtv = *(const float *) ((const char *) dt->data + h * sizeof(float) + t * dt->nb[1] +
                                                    i * dt->nb[2]);
                const float   sp  = dade_ssm_softplus(dtv);
                const float * a   = (const float *) ((const char *) A->data + h * A->nb[1]);
                const float * xr  = (const float *) ((const char *) x->data + t * x->nb[2] + i * x->nb[3]) + h * nr;
                const float * b   = (const float *) ((const char *) B->data + t * B->nb[2] + i * B->nb[3]) + g * nc;
                const float * cc  = (const float *) ((const char *) C->data + t * C->nb[2] + i * C->nb[3]) + g * nc;
                float *       yo  = y + ((i * nt + t) * nh + h) * nr;

                for (int64_t i1 = 0; i1 < nr; ++i1) {
                    const float   x_dt = sp * xr[i1];
                    const float * prev = (const float *) prev_base + (h * nr + i1) * nc;
                    float *       out  = (float *) st + (h * nr + i1) * nc;
                    float         sumy = 0.0f;
                    if (scalar_decay) {
                        const float dA = expf(sp * a[0]);
                        // whole groups of 32 state elements: two separately
                        // rounded products, then the lane-wise dot product
#if DADE_OPS_HAVE_AVX2
                        if (fma_form && n32 > 0) {
                            sumy = dade::cpu::ssm::avx2::scan_row(n32, dA, x_dt, prev, b, cc, out);
                        } else
#endif
                        {
                            for (int64_t i0 = 0; i0 < n32; ++i0) {
                                const float p = dA * prev[i0];
                                const float q = x_dt * b[i0];
                                out[i0]       = p + q;
                            }
                            if (n32 > 0) {
                                dade_vec_dot_f32((int) n32, &sumy, 0, out, 0, cc, 0, 1);
                            }
                        }
                        for (int64_t i0 = n32; i0 < nc; ++i0) {
                            const float v = fmaf(dA, prev[i0], x_dt * b[i0]);
                            out[i0]       = v;
                            sumy          = fmaf(v, cc[i0], sumy);
                        }
                    } else {
                        for (int64_t i0 = 0; i0 < nc; ++i0) {
                            const float dA = expf(sp * a[i0]);
                            const float v  = fmaf(dA, prev[i0], x_dt * b[i0]);
                            out[i0]        = v;
                            sumy           = fmaf(v, cc[i0], sumy);
                        }
                    }
                    yo[i1] = sumy;
                }
            }
            // snapshot: the state as it stands I tokens before the end
            if (K > 1) {
                const int64_t I = nt - 1 - t;
                if (I > 0 && I < K) {
                    char * snap = block0 + (i + ns * I) * s->nb[3];
                    for (int64_t h = ih0; h < ih1; ++h) {
                        memcpy(snap + h * s->nb[2], st + h * s->nb[2], s->nb[2]);
                    }
                }
            }
        }
    }
}

void dade_compute_forward_ssm_scan(const struct dade_compute_params * params, struct dade_tensor * dst) {
    ssm_scan_into(params, dst, (char *) dst->data + dade_nelements(dst->src[1]) * sizeof(float));
}

// ---------------------------------------------------------------------------
// SSM_SCAN with the copy of its states into the recurrent memory
//
// A decoded token's scan writes a state of every head (a megabyte for a
// Mamba-2 of 2048 channels), and the copy that stores it in the memory
// would read all of it again, on other threads than the ones that wrote
// it, after a barrier. When the copy moves plain f32 bytes, each task of the
// scan copies the states of its own heads right after scanning them, while
// they are in its cache. The bytes are the copy's. A task writes the memory
// only where the heads it scanned lie, so when the destination is the
// memory the scan reads its states from, no other task's reads meet its
// writes; its own reads are all done before it copies.
//
// When the copy takes the whole state part of a scan without snapshots and
// nothing else reads that part, the tasks write the states straight into
// the copy's destination instead (the state part is then left unwritten, as
// a fused norm leaves its own result): the memory is read and written once.
// A task then writes a sequence's states before it reads the next
// sequence's, so this holds only while no sequence reads a slot that an
// earlier one writes; the slot ids are known only when the scan runs, and
// otherwise the tasks copy after scanning.
// ---------------------------------------------------------------------------

static bool ssm_spans_meet(const struct dade_tensor * a, const struct dade_tensor * b) {
    const char * pa = (const char *) a->data;
    const char * pb = (const char *) b->data;
    return pa < pb + dade_nbytes(b) && pb < pa + dade_nbytes(a);
}

bool dade_ssm_scan_store_pairs(const struct dade_tensor * scan, const struct dade_tensor * cpy) {
    if (scan->op != DADE_OP_SSM_SCAN || cpy->op != DADE_OP_CPY) {
        return false;
    }
    const struct dade_tensor * src = cpy->src[0];
    const struct dade_tensor * dst = cpy->src[1];
    const struct dade_tensor * s   = scan->src[0];
    const struct dade_tensor * x   = scan->src[1];
    if (src->view_src != scan || scan->data == NULL || dst->data == NULL || src->data == NULL ||
        cpy->data != dst->data) {
        return false;
    }
    if (scan->type != DADE_TYPE_F32 || src->type != DADE_TYPE_F32 || dst->type != DADE_TYPE_F32 ||
        cpy->type != DADE_TYPE_F32 || s->type != DADE_TYPE_F32 || x->type != DADE_TYPE_F32 ||
        !dade_is_contiguous(scan) || !dade_is_contiguous(s) || !dade_is_contiguous(src) ||
        !dade_is_contiguous(dst) || dade_nelements(src) != dade_nelements(dst) || s->ne[1] != x->ne[0] ||
        s->ne[2] != x->ne[1]) {
        return false;
    }
    // the copied bytes lie in the state part of the scan's result
    const char * states = (const char *) scan->data + dade_nelements(x) * sizeof(float);
    const char * lo     = (const char *) src->data;
    if (lo < states || lo + dade_nbytes(src) > (const char *) scan->data + dade_nbytes(scan)) {
        return false;
    }
    for (int j = 1; j < DADE_MAX_SRC; ++j) {
        if (scan->src[j] != NULL && (scan->src[j]->data == NULL || ssm_spans_meet(dst, scan->src[j]))) {
            return false;
        }
    }
    if (ssm_spans_meet(dst, scan)) {
        return false;
    }
    // into the scan's own state memory, every head lands where it lies in
    // a slot, so that each task writes only beside the heads it read
    if (ssm_spans_meet(dst, s)) {
        const int64_t shift = ((const char *) dst->data - (const char *) s->data) - (lo - states);
        if (shift % (int64_t) s->nb[3] != 0) {
            return false;
        }
    }
    return true;
}

bool dade_ssm_scan_store_takes_all(const struct dade_tensor * scan, const struct dade_tensor * cpy) {
    const struct dade_tensor * x = scan->src[1];
    return scan->op_params[0] == 1 && cpy->src[0]->data == (char *) scan->data + dade_nelements(x) * sizeof(float) &&
           dade_nbytes(cpy->src[0]) == dade_nbytes(scan) - dade_nelements(x) * sizeof(float);
}

// Whether a sequence of the scan reads the slot that an earlier sequence's
// states would be written to at out.
static bool ssm_store_meets_later_reads(const struct dade_tensor * scan, const char * out) {
    const struct dade_tensor * s   = scan->src[0];
    const struct dade_tensor * ids = scan->src[6];
    const int64_t              ns  = scan->src[1]->ne[3];
    for (int64_t i = 0; i < ns; ++i) {
        const char * w = out + i * s->nb[3];
        for (int64_t j = i + 1; j < ns; ++j) {
            const int32_t id = *(const int32_t *) ((const char *) ids->data + j * ids->nb[0]);
            const char *  r  = (const char *) s->data + (int64_t) id * (int64_t) s->nb[3];
            if (w < r + s->nb[3] && r < w + s->nb[3]) {
                return true;
            }
        }
    }
    return false;
}

void dade_compute_forward_ssm_scan_store(const struct dade_compute_params * params, struct dade_tensor * scan,
                                         struct dade_tensor * cpy, bool direct) {
    char * out = (char *) cpy->src[1]->data;
    if (direct && !ssm_store_meets_later_reads(scan, out)) {
        ssm_scan_into(params, scan, out);
        return;
    }
    dade_compute_forward_ssm_scan(params, scan);

    const struct dade_tensor * s  = scan->src[0];
    const struct dade_tensor * x  = scan->src[1];
    const int64_t              nb = (int64_t) scan->op_params[0] * x->ne[3]; // state blocks
    int64_t                    h0, h1;
    ssm_scan_heads(x->ne[1], params->ith, params->nth, &h0, &h1);
    if (h0 >= h1) {
        return;
    }
    const char * states = (const char *) scan->data + dade_nelements(x) * sizeof(float);
    const char * lo     = (const char *) cpy->src[0]->data;
    const char * hi     = lo + dade_nbytes(cpy->src[0]);
    for (int64_t k = 0; k < nb; ++k) {
        const char * a = states + k * s->nb[3] + h0 * s->nb[2];
        const char * b = states + k * s->nb[3] + h1 * s->nb[2];
        a              = a < lo ? lo : a;
        b              = b > hi ? hi : b;
        if (a < b) {
            memcpy(out + (a - lo), a, (size_t) (b - a));
        }
    }
}
