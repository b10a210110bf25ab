// Walsh-Hadamard row transform: the product of a MUL_MAT node whose first
// source is the normalised Sylvester Hadamard matrix, entry (i, j) =
// (-1)^popcount(i & j) / sqrt(n). Each row of src1 is scaled by 1/sqrt(n)
// into the destination row and transformed there in place by butterflies,
// in O(n log n) without reading the matrix.

#include "ops-misc.h"

namespace {

// Scaled copy of one row into y (f32 or widened f16 values times s).
inline void scaled_copy(int64_t n, float * y, const float * x, float s) {
    dade_ops_scale_row(n, y, x, s);
}

inline void scaled_copy(int64_t n, float * y, const dade_fp16_t * x, float s) {
    for (int64_t k = 0; k < n; ++k) {
        y[k] = dade_cpu_f16_to_f32(x[k]) * s;
    }
}

// In-place butterflies of widths 1, 2, 4, ..., n/2; each pair (a, c)
// becomes (a + c, a - c).
void butterflies(int64_t n, float * y) {
    for (int64_t h = 1; h < n; h *= 2) {
        for (int64_t b = 0; b < n; b += 2 * h) {
            float * lo = y + b;
            float * hi = y + b + h;
            for (int64_t i = 0; i < h; ++i) {
                const float a = lo[i];
                const float c = hi[i];
                lo[i]         = a + c;
                hi[i]         = a - c;
            }
        }
    }
}

template <typename T> void fwht_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * x  = dst->src[1];
    const int64_t              n  = x->ne[0];
    const int64_t              r1 = x->ne[1], r2 = x->ne[2], r3 = x->ne[3];
    const float                s  = 1.0f / sqrtf((float) n);

    int64_t j0, j1;
    dade_ops_block_range(r1 * r2 * r3, params->ith, params->nth, &j0, &j1);
    for (int64_t j = j0; j < j1; ++j) {
        const int64_t i3 = j / (r1 * r2);
        const int64_t i2 = (j % (r1 * r2)) / r1;
        const int64_t i1 = j % r1;
        const T *     xr = (const T *) dade_ops_row(x, i1, i2, i3);
        float *       y  = (float *) dade_ops_row(dst, i1, i2, i3);
        scaled_copy(n, y, xr, s);
        butterflies(n, y);
    }
}

} // namespace

void dade_compute_forward_fwht(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * x = dst->src[1];
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
#if !DADE_HAS_FWHT_F16_INPUT
    if (x->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error - fwht is F32 only");
    }
#else
    if (x->type != DADE_TYPE_F32 && x->type != DADE_TYPE_F16) {
        DADE_ABORT("fatal error - fwht supports F32 and F16 input");
    }
#endif
    const int64_t n = x->ne[0];
    DADE_ASSERT((n & (n - 1)) == 0);
    // Each output row holds the n transformed values, packed: a product
    // node of another width (a matrix that is not n x n) has no room for
    // them, and rows of x are read as n packed elements.
    DADE_ASSERT(dst->ne[0] == n);
    DADE_ASSERT(dst->ne[1] == x->ne[1] && dst->ne[2] == x->ne[2] && dst->ne[3] == x->ne[3]);
    DADE_ASSERT(dst->nb[0] == sizeof(float));
    DADE_ASSERT(x->nb[0] == dade_type_size(x->type));
    if (n == 0) {
        return;
    }
    if (x->type == DADE_TYPE_F32) {
        fwht_rows<float>(params, dst);
    } else {
        fwht_rows<dade_fp16_t>(params, dst);
    }
}
