// Kernels that produce positions and orders: ARANGE (an evenly spaced
// sequence), TIMESTEP_EMBEDDING (sinusoidal embedding of timesteps), ARGSORT
// (the permutation sorting each row) and TOP_K (the indices of each row's k
// largest values). All four interleave their items over the threads.

#include "ops-misc.h"

#include <algorithm>

namespace {

// Orders of the row values. Plain less-than and greater-than on the numbers;
// a NaN compares with nothing, which would break the strict weak order the
// standard sorts need (and let them run past the ends of the row), so NaNs
// form one class placed after every number in both orders.
struct cmp_argsort_asc {
    const float * row;
    bool operator()(int32_t a, int32_t b) const {
        const float va = row[a], vb = row[b];
        return !isnan(va) && (isnan(vb) || va < vb);
    }
};

struct cmp_argsort_desc {
    const float * row;
    bool operator()(int32_t a, int32_t b) const {
        const float va = row[a], vb = row[b];
        return !isnan(va) && (isnan(vb) || va > vb);
    }
};

using cmp_top_k = cmp_argsort_desc;

} // namespace

void dade_compute_forward_arange(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (dst->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dst->nb[0] == sizeof(float));

    const float start = dade_get_op_params_f32(dst, 0);
    const float stop  = dade_get_op_params_f32(dst, 1);
    const float step  = dade_get_op_params_f32(dst, 2);

    // a zero step gives an infinite (or undefined) count, and a count that
    // is not a number or does not fit 64 bits has no integer value at all
    DADE_ASSERT(step != 0.0f);
    const float count = ceilf((stop - start) / step);
    DADE_ASSERT(count >= 0.0f && count < 9.2e18f);
    const int64_t steps = (int64_t) count;
    DADE_ASSERT(dade_nelements(dst) == steps);

    float * y = (float *) dst->data;
    for (int64_t i = params->ith; i < steps; i += params->nth) {
        y[i] = fmaf((float) i, step, start);
    }
}

void dade_compute_forward_timestep_embedding(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(src0->nb[0] == sizeof(float));

    const int dim        = dade_get_op_params_i32(dst, 0);
    const int max_period = dade_get_op_params_i32(dst, 1);
    DADE_ASSERT(dst->ne[0] == dim && dst->ne[1] == src0->ne[0] && dst->nb[0] == sizeof(float));

    const int   half = dim / 2;
    const float L    = logf((float) max_period);

    const int64_t n_t = src0->ne[0];
    for (int64_t i = 0; i < n_t; ++i) {
        const float t = *(const float *) ((const char *) src0->data + i * src0->nb[0]);
        float *     y = (float *) ((char *) dst->data + i * dst->nb[1]);
        for (int j = params->ith; j < half; j += params->nth) {
            const float freq = expf((-L * (float) j) / (float) half);
            const float arg  = freq * t;
            float       s, c;
            sincosf(arg, &s, &c);
            y[j]        = c;
            y[j + half] = s;
        }
        if (dim % 2 != 0 && params->ith == 0) {
            y[2 * half] = 0.0f;
        }
    }
}

void dade_compute_forward_argsort(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dst->nb[0] == sizeof(int32_t));
    DADE_ASSERT(src0->nb[0] == sizeof(float));
    // the indices address the source row, so both rows have one length
    DADE_ASSERT(dst->ne[0] == src0->ne[0] && dst->ne[1] == src0->ne[1] && dst->ne[2] == src0->ne[2] &&
                dst->ne[3] == src0->ne[3]);

    const int32_t order = dade_get_op_params_i32(dst, 0);
    const int64_t ne0   = dst->ne[0];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = dade_nrows(src0);

    for (int64_t r = params->ith; r < nr; r += params->nth) {
        int64_t i1, i2, i3;
        dade_ops_row_index(r, ne01, ne02, &i1, &i2, &i3);
        const float * x   = (const float *) dade_ops_row(src0, i1, i2, i3);
        int32_t *     idx = (int32_t *) dade_ops_row(dst, i1, i2, i3);
        for (int64_t k = 0; k < ne0; ++k) {
            idx[k] = (int32_t) k;
        }
        switch (order) {
            case DADE_SORT_ORDER_ASC:  std::sort(idx, idx + ne0, cmp_argsort_asc{ x }); break;
            case DADE_SORT_ORDER_DESC: std::sort(idx, idx + ne0, cmp_argsort_desc{ x }); break;
            default:                   DADE_ABORT("invalid sort order");
        }
    }
}

void dade_compute_forward_top_k(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dst->nb[0] == sizeof(int32_t));
    DADE_ASSERT(src0->nb[0] == sizeof(float));

    const int64_t ne00 = src0->ne[0];
    const int64_t k    = dst->ne[0];
    // more indices than the row has would read past the selection
    DADE_ASSERT(k <= ne00);
    DADE_ASSERT(dst->ne[1] == src0->ne[1] && dst->ne[2] == src0->ne[2] && dst->ne[3] == src0->ne[3]);
    // each thread's index row lies in the work buffer the plan reserves
    const size_t per_thread = (size_t) (ne00 + DADE_OPS_SLICE_PAD) * sizeof(int32_t);
    DADE_ASSERT(params->wdata != NULL && params->wsize >= per_thread * (size_t) params->nth);

    int32_t * tmp = (int32_t *) params->wdata + (int64_t) params->ith * (ne00 + DADE_OPS_SLICE_PAD);

    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = dade_nrows(src0);
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        int64_t i1, i2, i3;
        dade_ops_row_index(r, ne01, ne02, &i1, &i2, &i3);
        const float * x = (const float *) dade_ops_row(src0, i1, i2, i3);
        int32_t *     y = (int32_t *) dade_ops_row(dst, i1, i2, i3);
        for (int64_t i = 0; i < ne00; ++i) {
            tmp[i] = (int32_t) i;
        }
        std::partial_sort(tmp, tmp + k, tmp + ne00, cmp_top_k{ x });
        if (k > 0) {
            memcpy(y, tmp, (size_t) k * sizeof(int32_t));
        }
        if (k >= 2) {
            std::swap(y[0], y[1]);
        }
    }
}
