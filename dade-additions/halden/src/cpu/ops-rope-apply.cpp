// ROPE_APPLY on the CPU: a query or key tensor [d, H, L, B] rotated pair by
// pair by a position's 2x2 matrices (or by angles) and written contiguous as
// [d, L, H*B], in one pass that reads the source once through its strides.
//
// Every output is a fused multiply-add of the first product onto the rounded
// second one, or in the rounded form (a matrix table only) the sum or
// difference of the two rounded products, the bits of the same rotation
// built from plain multiplies and adds; either way the portable rows (the
// reference) and the AVX2 rows give the same bits (both files are compiled
// without contraction). Angles are first reduced by whole turns (2 pi split into a
// short high part and a correction, so that k * high is exact) and turned
// into the matrix (cos, -sin, sin, cos) of each pair; the two pair layouts
// then apply matrices alike. Threads share the rows by positions (or by
// blocks of rows when positions are few); a result far larger than the
// caches is stored past them.

#include "dade-cpu-extension.h"
#include "rope-apply-rows.h"

#include <math.h>

#include <algorithm>
#include <vector>

namespace {

// 1/(2 pi) and 2 pi = kTurnHigh + kTurnLow, in single precision.
constexpr float kInvTurn  = 0.15915494f;
constexpr float kTurnHigh = 6.28125f;
constexpr float kTurnLow  = 0.0019353072f;

// Positions a thread takes through all its heads at once.
constexpr int64_t kTile = 16;
// Results from this size on are stored past the caches.
constexpr size_t kStreamBytes = (size_t) 32 << 20;

bool rope_apply_has_avx2() {
#if DADE_ROPE_APPLY_X86
    static const bool yes = dade_cpu_has_avx2() != 0 && dade_cpu_has_fma() != 0;
    return yes;
#else
    return false;
#endif
}

// The table row of pair j at position l: four floats, m(k, r) at
// k * nb0 + r * nb1.
struct table_view {
    const char * base;
    size_t       nb0, nb1, nb2, nb3;
    bool         contiguous; // four floats per pair, pairs adjacent
};

// The matrices of position l's pairs from the angles, (cos, -sin, sin, cos).
void matrices_of_angles(const struct dade_tensor * theta, int64_t l, int64_t n_pairs, float * m) {
    const char * row = (const char *) theta->data + l * theta->nb[1];
    for (int64_t j = 0; j < n_pairs; ++j) {
        float t = *(const float *) (row + j * theta->nb[0]);
        const float k = floorf(fmaf(t, kInvTurn, 0.5f));
        t = fmaf(-k, kTurnHigh, t);
        t = fmaf(-k, kTurnLow, t);
        const float s = sinf(t);
        const float c = cosf(t);
        m[4 * j + 0] = c;
        m[4 * j + 1] = -s;
        m[4 * j + 2] = s;
        m[4 * j + 3] = c;
    }
}

// One output row from a source row read through its element stride and a
// table row read through its strides (the general form).
void strided_row(const char * x, size_t xnb0, const char * m, size_t mnb0, size_t mnb1, size_t mnb2, float * out,
                 int64_t n_pairs, bool interleaved, bool rounded) {
    for (int64_t j = 0; j < n_pairs; ++j) {
        const int64_t p  = interleaved ? 2 * j : j;
        const int64_t q  = interleaved ? 2 * j + 1 : j + n_pairs;
        const float   x0 = *(const float *) (x + p * xnb0);
        const float   x1 = *(const float *) (x + q * xnb0);
        const char *  mj = m + j * mnb2;
        const float   m00 = *(const float *) mj;
        const float   m01 = *(const float *) (mj + mnb1);
        if (interleaved) {
            const float m10 = *(const float *) (mj + mnb0);
            const float m11 = *(const float *) (mj + mnb0 + mnb1);
            out[p] = rounded ? x0 * m00 + x1 * m10 : fmaf(x0, m00, x1 * m10);
            out[q] = rounded ? x0 * m01 + x1 * m11 : fmaf(x0, m01, x1 * m11);
        } else {
            out[p] = rounded ? x0 * m00 - x1 * m01 : fmaf(x0, m00, -(x1 * m01));
            out[q] = rounded ? x0 * m01 + x1 * m00 : fmaf(x0, m01, x1 * m00);
        }
    }
}

struct rope_apply_job {
    const struct dade_tensor * x;
    struct dade_tensor *       dst;
    int64_t                    d, H, L, n_pairs;
    bool                       interleaved;
    bool                       rounded;  // both products rounded before the sum
    bool                       vector;
    bool                       stream;  // vector rows store past the caches
};

// Row r of dst from its source row, with the position's matrices m (four
// floats a pair, adjacent) or, when m is null, the table through its strides.
void rope_apply_row(const rope_apply_job & job, int64_t r, const float * m, const struct dade_tensor * pe) {
    const int64_t l = r % job.L;
    const int64_t h = (r / job.L) % job.H;
    const int64_t b = r / (job.L * job.H);
    const struct dade_tensor * x  = job.x;
    const char *  xrow = (const char *) x->data + h * x->nb[1] + l * x->nb[2] + b * x->nb[3];
    float *       out  = (float *) job.dst->data + r * job.d;
    if (m == nullptr) {
        const char * prow = (const char *) pe->data + l * pe->nb[3];
        if (x->nb[0] != sizeof(float) || pe->nb[0] != sizeof(float) || pe->nb[1] != 2 * sizeof(float) ||
            pe->nb[2] != 4 * sizeof(float)) {
            strided_row(xrow, x->nb[0], prow, pe->nb[0], pe->nb[1], pe->nb[2], out, job.n_pairs, job.interleaved,
                        job.rounded);
            return;
        }
        m = (const float *) prow;
    } else if (x->nb[0] != sizeof(float)) {
        strided_row(xrow, x->nb[0], (const char *) m, sizeof(float), 2 * sizeof(float), 4 * sizeof(float), out,
                    job.n_pairs, job.interleaved, job.rounded);
        return;
    }
    const float * xf = (const float *) xrow;
    int64_t       j0 = 0;
#if DADE_ROPE_APPLY_X86
    if (job.vector) {
        j0 = job.interleaved ? dade_rope_apply_interleaved_row_avx2(xf, m, out, job.n_pairs, job.stream, job.rounded)
                             : dade_rope_apply_split_row_avx2(xf, m, out, job.n_pairs, job.stream, job.rounded);
    }
#endif
    if (job.interleaved) {
        dade_rope_apply_interleaved_row(xf, m, out, j0, job.n_pairs, job.rounded);
    } else {
        dade_rope_apply_split_row(xf, m, out, j0, job.n_pairs, job.rounded);
    }
}

} // namespace

void dade_rope_apply_interleaved_row(const float * x, const float * m, float * out, int64_t j0, int64_t n_pairs,
                                     bool rounded) {
    for (int64_t j = j0; j < n_pairs; ++j) {
        const float   x0 = x[2 * j];
        const float   x1 = x[2 * j + 1];
        const float * mj = m + 4 * j;
        out[2 * j]       = rounded ? x0 * mj[0] + x1 * mj[1] : fmaf(x0, mj[0], x1 * mj[1]);
        out[2 * j + 1]   = rounded ? x0 * mj[2] + x1 * mj[3] : fmaf(x0, mj[2], x1 * mj[3]);
    }
}

void dade_rope_apply_split_row(const float * x, const float * m, float * out, int64_t j0, int64_t n_pairs,
                               bool rounded) {
    for (int64_t j = j0; j < n_pairs; ++j) {
        const float x0     = x[j];
        const float x1     = x[j + n_pairs];
        const float c      = m[4 * j];
        const float s      = m[4 * j + 2];
        out[j]             = rounded ? x0 * c - x1 * s : fmaf(x0, c, -(x1 * s));
        out[j + n_pairs]   = rounded ? x0 * s + x1 * c : fmaf(x0, s, x1 * c);
    }
}

void dade_compute_forward_rope_apply(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * x  = dst->src[0];
    const struct dade_tensor * pe = dst->src[1];
    DADE_ASSERT(x->type == DADE_TYPE_F32 && pe->type == DADE_TYPE_F32 && dst->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(dst));

    rope_apply_job job;
    job.x           = x;
    job.dst         = dst;
    job.d           = x->ne[0];
    job.H           = x->ne[1];
    job.L           = x->ne[2];
    job.n_pairs     = job.d / 2;
    job.interleaved = dade_get_op_params_i32(dst, 0) != 0;
    job.rounded     = dade_get_op_params_i32(dst, 2) != 0;
    job.vector      = !params->use_ref && rope_apply_has_avx2();
    // a result of more than kStreamBytes is not read back from the caches
    // (a plain copy of that size bypasses them as well); the stores of a
    // vector block are then whole aligned 32 bytes
    job.stream = job.vector && dade_nbytes(dst) >= kStreamBytes && (uintptr_t) dst->data % 32 == 0 &&
                 job.d % 16 == 0;
    const bool angles = dade_get_op_params_i32(dst, 1) != 0;

    const int64_t R = job.H * job.L * x->ne[3];
    if (job.d < 2 || R == 0) {
        return;
    }
    // Each thread takes a range of positions through every head when there
    // are positions enough for all threads, else a contiguous block of rows:
    // the rows are independent, so the split changes no value. Within its
    // share a thread goes a tile of kTile positions at a time, every head
    // (k = h + H * b) through the tile before the next tile: the source rows
    // of one position lie together, and so do the result rows of one k, so
    // both sides go through whole pages rather than one row per page. Angles
    // become their matrices once per position and tile.
    const int64_t L  = job.L;
    const int64_t KK = R / L;
    int64_t       r0 = 0, r1 = R, k_first = 0, k_last = KK - 1, l_lo = 0, l_hi = L;
    if (L >= 4 * (int64_t) params->nth) {
        const int64_t c = (L + params->nth - 1) / params->nth;
        l_lo            = std::min(L, params->ith * c);
        l_hi            = std::min(L, l_lo + c);
    } else {
        const int64_t c = (R + params->nth - 1) / params->nth;
        r0              = std::min(R, params->ith * c);
        r1              = std::min(R, r0 + c);
        if (r0 < r1) {
            k_first = r0 / L;
            k_last  = (r1 - 1) / L;
            l_lo    = k_first == k_last ? r0 % L : 0;
            l_hi    = k_first == k_last ? (r1 - 1) % L + 1 : L;
        }
    }
    if (r0 >= r1 || l_lo >= l_hi) {
        return;
    }

    std::vector<float> m(angles ? (size_t) (4 * job.n_pairs * kTile) : 0);
    for (int64_t t0 = l_lo; t0 < l_hi; t0 += kTile) {
        const int64_t t1 = std::min(l_hi, t0 + kTile);
        if (angles) {
            for (int64_t l = t0; l < t1; ++l) {
                matrices_of_angles(pe, l, job.n_pairs, m.data() + 4 * job.n_pairs * (l - t0));
            }
        }
        for (int64_t k = k_first; k <= k_last; ++k) {
            for (int64_t l = t0; l < t1; ++l) {
                const int64_t r = l + L * k;
                if (r >= r0 && r < r1) {
                    rope_apply_row(job, r, angles ? m.data() + 4 * job.n_pairs * (l - t0) : nullptr, pe);
                }
            }
        }
    }
#if DADE_ROPE_APPLY_X86
    if (job.stream) {
        dade_rope_apply_stream_fence();
    }
#endif
}
