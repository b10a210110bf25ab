// DIAG_MASK_INF and DIAG_MASK_ZERO on the CPU: in each matrix of an F32
// tensor, the elements of row j past column j + n_past are set to -inf or 0
// (a causal attention mask when the matrix is a score or zero matrix).
//
// The copying form has thread 0 copy the source first, all threads meeting
// at the pool's barrier before any writes its rows; the in-place form (dst a
// view of the source) skips both. Matrix k lies at k * nb[2]: dimensions 2
// and 3 are one run of planes, as in a contiguous tensor (the in-place
// builder asserts one, the copying form checks it here).

#include "dade-cpu-extension.h"

#include <math.h>
#include <string.h>

namespace {

void fill_above_diagonal(const struct dade_compute_params * params, struct dade_tensor * dst, float fill) {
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

    const int64_t nc = dst->ne[0];
    const int64_t nr = dst->ne[1];
    const int64_t nz = nr > 0 ? dade_nrows(src0) / nr : 0;
    for (int64_t k = 0; k < nz; ++k) {
        char * matrix = (char *) dst->data + k * dst->nb[2];
        for (int64_t j = params->ith; j < nr; j += params->nth) {
            float * row = (float *) (matrix + j * dst->nb[1]);
            for (int64_t i = (int64_t) n_past + j + 1; i < nc; ++i) {
                row[i] = fill;
            }
        }
    }
}

} // namespace

void dade_compute_forward_diag_mask_inf(const struct dade_compute_params * params, struct dade_tensor * dst) {
    fill_above_diagonal(params, dst, -INFINITY);
}

void dade_compute_forward_diag_mask_zero(const struct dade_compute_params * params, struct dade_tensor * dst) {
    fill_above_diagonal(params, dst, 0.0f);
}
