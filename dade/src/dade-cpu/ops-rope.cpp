// Rotary position embedding: ROPE and ROPE_BACK (the same rotation with the
// sine negated). Each thread computes the cosines and sines of a token's
// position once and applies them to every row (head) of that token; for a
// single position it keeps them for the next node that would make the same
// ones (a decoded token's queries and keys of every layer).

#include "ops.h"
#include "arch/x86/ops-avx2.h"

#include <type_traits>

namespace {

struct rope_params {
    int   n_dims;
    int   mode;
    int   n_ctx_orig;
    float freq_base;
    float freq_scale;
    float ext_factor;
    float attn_factor;
    float beta_fast;
    float beta_slow;
    int   sections[4];
    int   n_offs;
};

rope_params read_params(const struct dade_tensor * dst) {
    rope_params p;
    p.n_dims      = dst->op_params[1];
    p.mode        = dst->op_params[2];
    p.n_ctx_orig  = dst->op_params[4];
    p.freq_base   = dade_get_op_params_f32(dst, 5);
    p.freq_scale  = dade_get_op_params_f32(dst, 6);
    p.ext_factor  = dade_get_op_params_f32(dst, 7);
    p.attn_factor = dade_get_op_params_f32(dst, 8);
    p.beta_fast   = dade_get_op_params_f32(dst, 9);
    p.beta_slow   = dade_get_op_params_f32(dst, 10);
    for (int i = 0; i < 4; ++i) {
        p.sections[i] = dst->op_params[11 + i];
    }
    p.n_offs = dst->op_params[15];
    return p;
}

// Everything a cache fill needs, fixed for the call.
struct yarn_state {
    float theta_scale;
    float freq_scale;
    float ext_factor;
    float attn_factor;
    float mscale_ext;
    float corr_dims[2];
    float sin_sign;
};

inline float yarn_ramp(float low, float high, int i0) {
    const float y = ((float) (i0 / 2) - low) / fmaxf(0.001f, high - low);
    return 1.0f - fminf(1.0f, fmaxf(0.0f, y));
}

// Cosine and sine of pair i0/2 from its extrapolated angle.
inline void yarn(const yarn_state & st, float theta_extrap, int i0, float * c, float * s) {
    const float theta_interp = st.freq_scale * theta_extrap;
    float       theta        = theta_interp;
    float       mscale       = st.attn_factor;
    if (st.ext_factor != 0.0f) {
        const float ramp_mix = yarn_ramp(st.corr_dims[0], st.corr_dims[1], i0) * st.ext_factor;
        theta                = fmaf(theta_interp, 1.0f - ramp_mix, theta_extrap * ramp_mix);
        mscale               = st.mscale_ext;
    }
    *c = cosf(theta) * mscale;
    *s = sinf(theta) * mscale * st.sin_sign;
}

// One position: the angle of pair p is pos * theta_scale^p, accumulated by
// repeated multiplication.
void cache_single(const yarn_state & st, float pos, const float * ff, int64_t n_pairs, float * cache) {
    float theta = pos;
    for (int64_t p = 0; p < n_pairs; ++p) {
        const float f = ff ? ff[p] : 1.0f;
        yarn(st, theta / f, (int) (2 * p), &cache[2 * p], &cache[2 * p + 1]);
        theta *= st.theta_scale;
    }
}

// Several positions (time, height, width, extra), one per section of pairs.
void cache_multi(const yarn_state & st, const int32_t * pos, int64_t i2, int64_t ne2, const int sections[4],
                 int mode, const float * ff, int64_t n_pairs, float * cache) {
    const int  sect_dims = sections[0] + sections[1] + sections[2] + sections[3];
    const int  sec_w     = sections[0] + sections[1];
    const int  sec_e     = sec_w + sections[2];
    const bool vision    = mode == DADE_ROPE_TYPE_VISION;
    const bool imrope    = mode == DADE_ROPE_TYPE_IMROPE;

    float theta_t = (float) pos[i2];
    float theta_h = (float) pos[i2 + ne2];
    float theta_w = (float) pos[i2 + 2 * ne2];
    float theta_e = (float) pos[i2 + 3 * ne2];

    for (int64_t p = 0; p < n_pairs; ++p) {
        const int sector = (int) (p % sect_dims);
        if (vision) {
            if (sector == 0) {
                theta_t = (float) pos[i2];
            } else if (sector == sections[0]) {
                theta_h = (float) pos[i2 + ne2];
            } else if (sector == sec_w) {
                theta_w = (float) pos[i2 + 2 * ne2];
            } else if (sector == sec_e) {
                theta_e = (float) pos[i2 + 3 * ne2];
            }
        }
        float theta;
        if (imrope) {
            if (sector % 3 == 1 && sector < 3 * sections[1]) {
                theta = theta_h;
            } else if (sector % 3 == 2 && sector < 3 * sections[2]) {
                theta = theta_w;
            } else if (sector % 3 == 0 && sector < 3 * sections[0]) {
                theta = theta_t;
            } else {
                theta = theta_e;
            }
        } else {
            if (sections[0] <= sector && sector < sec_w) {
                theta = theta_h;
            } else if (sec_w <= sector && sector < sec_e) {
                theta = theta_w;
            } else if (sector < sec_e) {
                theta = theta_t;
            } else {
                theta = theta_e;
            }
        }
        const float f = ff ? ff[p] : 1.0f;
        yarn(st, theta / f, (int) (2 * p), &cache[2 * p], &cache[2 * p + 1]);
        theta_t *= st.theta_scale;
        theta_h *= st.theta_scale;
        theta_w *= st.theta_scale;
        theta_e *= st.theta_scale;
    }
}

// The angles of the last single position this thread computed, with all
// they were made from: the node's parameters, the direction, the position
// and the frequency factors' values. A decoded token's every ROPE node (the
// queries and keys of each layer) rotates by the same position with the
// same parameters, and its angles (32 pairs of a 64-wide head, a cosine and
// a sine each, beside powf and the yarn bounds' logs) were most of a node's
// time: in the 1.1B-shaped q4_0 decode on one thread the 44 nodes took 33
// us a token, 19 with a later node whose settings are all equal taking the
// angles as made. The same function made them, so the rows get the same
// bits either way.
struct angle_memo {
    static constexpr int64_t max_pairs = 256;
    bool                     valid     = false;
    bool                     forward   = false;
    bool                     has_ff    = false;
    int32_t                  pos       = 0;
    int64_t                  n_pairs   = 0;
    int32_t                  op_params[DADE_MAX_OP_PARAMS / sizeof(int32_t)];
    float                    ff[max_pairs];
    float                    cs[2 * max_pairs];

    bool holds(const struct dade_tensor * dst, bool fwd, int32_t p, const float * f, int64_t n) const {
        return valid && forward == fwd && pos == p && n_pairs == n && has_ff == (f != NULL) &&
               memcmp(op_params, dst->op_params, sizeof(op_params)) == 0 &&
               (f == NULL || memcmp(ff, f, (size_t) n * sizeof(float)) == 0);
    }
    void keep(const struct dade_tensor * dst, bool fwd, int32_t p, const float * f, int64_t n) {
        valid   = true;
        forward = fwd;
        pos     = p;
        n_pairs = n;
        has_ff  = f != NULL;
        memcpy(op_params, dst->op_params, sizeof(op_params));
        if (f != NULL) {
            memcpy(ff, f, (size_t) n * sizeof(float));
        }
    }
};

thread_local angle_memo memo;

// Rotations of the pairs (a[p], b[p]) with the cached cos/sin of pair p.
template <typename T>
void rotate(int64_t n_pairs, T * ya, T * yb, const T * a, const T * b, int64_t stride, const float * cs) {
    for (int64_t p = 0; p < n_pairs; ++p) {
        const float x0 = dade_ops_elem<T>::to_f32(a[p * stride]);
        const float x1 = dade_ops_elem<T>::to_f32(b[p * stride]);
        const float c = cs[2 * p], s = cs[2 * p + 1];
        ya[p * stride] = dade_ops_elem<T>::from_f32(fmaf(x0, c, -(x1 * s)));
        yb[p * stride] = dade_ops_elem<T>::from_f32(fmaf(x0, s, x1 * c));
    }
}

// Adjacent pairs (x[2p], x[2p+1]).
template <typename T> void rotate_adjacent(int64_t n_pairs, T * y, const T * x, const float * cs) {
    rotate<T>(n_pairs, y, y + 1, x, x + 1, 2, cs);
}

template <> void rotate_adjacent<float>(int64_t n_pairs, float * y, const float * x, const float * cs) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        dade::cpu::ops_avx2::rope_adjacent(n_pairs, y, x, cs);
        return;
    }
#endif
    rotate<float>(n_pairs, y, y + 1, x, x + 1, 2, cs);
}

// Pairs (x[p], x[p + half]).
template <typename T> void rotate_split(int64_t n_pairs, int64_t half, T * y, const T * x, const float * cs) {
    rotate<T>(n_pairs, y, y + half, x, x + half, 1, cs);
}

template <>
void rotate_split<float>(int64_t n_pairs, int64_t half, float * y, const float * x, const float * cs) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        dade::cpu::ops_avx2::rope_split(n_pairs, y, y + half, x, x + half, cs);
        return;
    }
#endif
    rotate<float>(n_pairs, y, y + half, x, x + half, 1, cs);
}

// Rows of half-precision elements are rotated in f32: widened exactly,
// rotated as f32 rows are, rounded once on the way back.
inline void widen(const dade_fp16_t * x, float * y, int64_t n) { dade_cpu_fp16_to_fp32(x, y, n); }
inline void widen(const dade_bf16_t * x, float * y, int64_t n) { dade_cpu_bf16_to_fp32(x, y, n); }
inline void widen(const float *, float *, int64_t) {}
inline void narrow(const float * x, dade_fp16_t * y, int64_t n) { dade_cpu_fp32_to_fp16(x, y, n); }
inline void narrow(const float * x, dade_bf16_t * y, int64_t n) { dade_cpu_fp32_to_bf16(x, y, n); }
inline void narrow(const float *, float *, int64_t) {}

template <typename T>
void rope_flt(const struct dade_compute_params * params, struct dade_tensor * dst, bool forward) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const struct dade_tensor * src2 = dst->src[2];

    DADE_ASSERT(src1->type == DADE_TYPE_I32);

    const rope_params rp = read_params(dst);

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    DADE_ASSERT(dst->nb[0] == src0->nb[0]);
    DADE_ASSERT(dst->nb[0] == sizeof(T));
    DADE_ASSERT(dst->type == src0->type && dade_are_same_shape(src0, dst));

    const int64_t nr     = dade_nrows(dst);
    const int     n_dims = rp.n_dims;
    const int     n_offs = rp.n_offs;
    const int     mode   = rp.mode;

    DADE_ASSERT(n_dims <= ne0);
    DADE_ASSERT(n_dims % 2 == 0);
    DADE_ASSERT(n_offs >= 0);
    DADE_ASSERT(n_offs % 2 == 0);
    DADE_ASSERT(n_offs + n_dims <= ne0);

    int64_t ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);

    // made at the first angles this call computes: a call that finds all
    // its angles in the memo needs none of it
    yarn_state st;
    bool       st_made   = false;
    const auto make_state = [&] {
        if (st_made) {
            return;
        }
        st.theta_scale = powf(rp.freq_base, -2.0f / n_dims);
        dade_rope_yarn_corr_dims(n_dims, rp.n_ctx_orig, dade_rope_get_truncate(dst), rp.freq_base, rp.beta_fast,
                                 rp.beta_slow, st.corr_dims);
        st.freq_scale  = rp.freq_scale;
        st.ext_factor  = rp.ext_factor;
        st.attn_factor = rp.attn_factor;
        st.mscale_ext  = rp.attn_factor * fmaf(logf(1.0f / rp.freq_scale), 0.1f, 1.0f);
        st.sin_sign    = forward ? 1.0f : -1.0f;
        st_made        = true;
    };

    const bool is_multi  = (mode & 8) != 0;
    const bool is_vision = mode == DADE_ROPE_TYPE_VISION;
    if (is_multi) {
        DADE_ASSERT(rp.sections[0] > 0 || rp.sections[1] > 0 || rp.sections[2] > 0);
    }
    if (is_vision) {
        DADE_ASSERT(n_dims == ne0 / 2);
        DADE_ASSERT(n_offs == 0);
    }

    // Pairs whose angles a row uses: the rotated pairs of the mode. The
    // remaining pairs of the row are never rotated, so their angles (and
    // their frequency factors, which need not exist) are not computed.
    const int64_t n_pairs = is_vision ? n_dims : n_dims / 2;

    const float * ff = NULL;
    if (src2 != NULL) {
        DADE_ASSERT(src2->type == DADE_TYPE_F32);
        DADE_ASSERT(src2->ne[0] >= n_dims / 2);
        // the vision mode rotates n_dims pairs: each needs its factor
        DADE_ASSERT(src2->ne[0] >= n_pairs);
        ff = (const float *) src2->data;
    }

    if (ir0 >= ir1) {
        return;
    }

    float   fallback[DADE_OPS_FALLBACK_FLOATS];
    int64_t cap   = 0;
    float * cache = dade_ops_thread_slice(params, ne0, 1, fallback, DADE_OPS_FALLBACK_FLOATS, &cap);
    DADE_ASSERT(cap >= 2 * n_pairs); // the plan reserves ne0 floats per thread

    const int32_t * pos = (const int32_t *) src1->data;
    if (is_multi) {
        const int sect_dims = rp.sections[0] + rp.sections[1] + rp.sections[2] + rp.sections[3];
        DADE_ASSERT(sect_dims <= ne0);
    }

    const bool mode_ok = mode == DADE_ROPE_TYPE_NORMAL || mode == DADE_ROPE_TYPE_NEOX ||
                         mode == DADE_ROPE_TYPE_MROPE || mode == DADE_ROPE_TYPE_IMROPE || is_vision;

    // the rotated block of a row: [base, base + span)
    const int64_t base = is_vision ? 0 : n_offs;
    const int64_t span = is_vision ? 2 * (int64_t) n_dims : n_dims;
    constexpr int64_t row_floats = 1024;
    float             rowbuf[row_floats];
    const bool        via_f32 = !std::is_same<T, float>::value && span <= row_floats;

    int64_t cached_i2 = -1;
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, ne1, ne2, &i1, &i2, &i3);

        if (i2 != cached_i2) {
            if (is_multi) {
                make_state();
                cache_multi(st, pos, i2, ne2, rp.sections, mode, ff, n_pairs, cache);
            } else if (n_pairs <= angle_memo::max_pairs) {
                cache = memo.cs;
                if (!memo.holds(dst, forward, pos[i2], ff, n_pairs)) {
                    make_state();
                    cache_single(st, (float) pos[i2], ff, n_pairs, cache);
                    memo.keep(dst, forward, pos[i2], ff, n_pairs);
                }
            } else {
                make_state();
                cache_single(st, (float) pos[i2], ff, n_pairs, cache);
            }
            cached_i2 = i2;
        }
        if (!mode_ok) {
            DADE_ABORT("rope type not supported");
        }

        const T * x = (const T *) ((const char *) src0->data + i1 * nb01 + i2 * nb02 + i3 * nb03);
        T *       y = (T *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);

        if (via_f32) {
            widen(x + base, rowbuf, span);
            if (is_vision) {
                rotate_split<float>(n_dims, n_dims, rowbuf, rowbuf, cache);
            } else if (mode == DADE_ROPE_TYPE_NORMAL) {
                rotate_adjacent<float>(n_dims / 2, rowbuf, rowbuf, cache);
            } else {
                rotate_split<float>(n_dims / 2, n_dims / 2, rowbuf, rowbuf, cache);
            }
            narrow(rowbuf, y + base, span);
        } else if (is_vision) {
            rotate_split<T>(n_dims, n_dims, y, x, cache);
        } else if (mode == DADE_ROPE_TYPE_NORMAL) {
            rotate_adjacent<T>(n_dims / 2, y + n_offs, x + n_offs, cache);
        } else {
            rotate_split<T>(n_dims / 2, n_dims / 2, y + n_offs, x + n_offs, cache);
        }
        if (is_vision) {
            if (x != y && 2 * n_dims < ne0) {
                // the last element of a row of odd length
                memcpy(y + 2 * n_dims, x + 2 * n_dims, (size_t) (ne0 - 2 * n_dims) * sizeof(T));
            }
            continue;
        }
        if (x != y) {
            // the elements outside the rotated block, bit for bit
            memcpy(y, x, (size_t) n_offs * sizeof(T));
            memcpy(y + n_offs + n_dims, x + n_offs + n_dims, (size_t) (ne0 - n_offs - n_dims) * sizeof(T));
        }
    }
}

void rope_dispatch(const struct dade_compute_params * params, struct dade_tensor * dst, bool forward) {
    switch (dst->src[0]->type) {
        case DADE_TYPE_F32:  rope_flt<float>(params, dst, forward); break;
        case DADE_TYPE_F16:  rope_flt<dade_fp16_t>(params, dst, forward); break;
        case DADE_TYPE_BF16: rope_flt<dade_bf16_t>(params, dst, forward); break;
        default:             DADE_ABORT("fatal error");
    }
}

} // namespace

void dade_compute_forward_rope(const struct dade_compute_params * params, struct dade_tensor * dst) {
    rope_dispatch(params, dst, true);
}

void dade_compute_forward_rope_back(const struct dade_compute_params * params, struct dade_tensor * dst) {
    rope_dispatch(params, dst, false);
}
