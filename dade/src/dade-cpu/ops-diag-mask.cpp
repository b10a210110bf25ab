// DIAG_MASK_INF and DIAG_MASK_ZERO on the CPU, for the worker builds that
// add these operators (the extension header each names declares the two entry
// points): in each matrix of an F32 tensor, the elements of row j past
// column j + n_past are set to -inf or 0 (a causal attention mask when the
// matrix is a score or zero matrix).
//
// The copying form has thread 0 copy the source first, all threads meeting
// at the pool's barrier before any writes its rows; the in-place form (dst a
// view of the source) skips both.

#include "dade-cpu/kernels.h"

#include <math.h>
#include <string.h>

namespace {

void diag_mask(const struct dade_compute_params * params, struct dade_tensor * dst, float value) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    const int n_past = dade_get_op_params_i32(dst, 0);
    DADE_ASSERT(n_past >= 0);

    if (dst->data != src0->data) {
        if (params->ith == 0) {
            DADE_ASSERT(dade_nelements(dst) == dade_nelements(src0));
            DADE_ASSERT(dade_is_contiguous(dst) && dade_is_contiguous(src0));
            memcpy(dst->data, src0->data, dade_nbytes(dst));
        }
        dade_barrier(params->threadpool);
    }
    DADE_ASSERT(dst->nb[0] == sizeof(float));
    DADE_ASSERT(src0->nb[0] == sizeof(float));

    const int64_t nc = dst->ne[0], nr = dst->ne[1];
    // every plane through its own strides: a view whose dimension-3 planes
    // are not spaced like its dimension-2 planes stays inside the tensor
    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
            char * plane = (char *) dst->data + i2 * dst->nb[2] + i3 * dst->nb[3];
            for (int64_t j = params->ith; j < nr; j += params->nth) {
                float * row = (float *) (plane + j * dst->nb[1]);
                for (int64_t i = n_past + j + 1; i < nc; ++i) {
                    row[i] = value;
                }
            }
        }
    }
}

} // namespace

void dade_compute_forward_diag_mask_inf(const struct dade_compute_params * params, struct dade_tensor * dst) {
    diag_mask(params, dst, -INFINITY);
}

void dade_compute_forward_diag_mask_zero(const struct dade_compute_params * params, struct dade_tensor * dst) {
    diag_mask(params, dst, 0.0f);
}
