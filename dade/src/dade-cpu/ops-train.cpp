// Training kernels: the cross-entropy loss over soft-max rows and its
// gradient, and the in-place AdamW and SGD steps.

#include "ops-seq.h"
#include "vec.h"

// ---------------------------------------------------------------------------
// CROSS_ENTROPY_LOSS
// ---------------------------------------------------------------------------

void dade_compute_forward_cross_entropy_loss(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0]; // logits
    const struct dade_tensor * src1 = dst->src[1]; // labels

    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const int64_t nc  = src0->ne[0];
    const int64_t nr  = dade_nrows(src0);
    const int     ith = params->ith;
    const int     nth = params->nth;

    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    DADE_ASSERT(src0->nb[0] == dade_type_size(src0->type));
    DADE_ASSERT(src1->nb[0] == dade_type_size(src1->type));
    DADE_ASSERT(dade_are_same_shape(src0, src1));
    DADE_ASSERT(dade_is_scalar(dst));
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    // The work buffer starts with nth partial sums, one per task, followed by one scratch row of
    // nc floats per task. With nth = 4 and nc = 10 that is 44 floats, and task 2's row starts at
    // float 4 + 2 * 10 = 24, so no two tasks write the same element.
    DADE_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    float * sums = (float *) params->wdata;
    float * q    = sums + nth + ith * nc;

    int64_t ir0, ir1;
    dade_ops_block_range(nr, ith, nth, &ir0, &ir1);

    float partial = 0.0f;
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        // Only nb[0] is checked for the two inputs, so a row is found through its three indices
        // and the tensor's own strides rather than as ir * nb[1].
        dade_ops_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        const float * z = (const float *) dade_ops_at(src0, 0, i1, i2, i3);
        const float * y = (const float *) dade_ops_at(src1, 0, i1, i2, i3);

        const float max = dade_ops_max_f32(nc, z);
        const float L   = (float) dade_vec_log_soft_max_f32((int) nc, q, z, max);
        // L is the row's log normaliser, so q holds log-probabilities only after this loop. For
        // logits {0, 0} both entries become -ln 2, about -0.693; labels {1, 0} then leave -0.693
        // as the row's contribution, and with nr = 1 the final loss is +0.693.
        for (int64_t i = 0; i < nc; ++i) {
            q[i] = q[i] - L;
        }
        for (int64_t i = 0; i < nc; ++i) {
            q[i] = q[i] * y[i];
        }
        partial += dade_ops_sum_f32(nc, q);
    }
    // This store must happen even when the task got no rows: task 0 adds up nth entries, and a
    // skipped one would bring in whatever the work buffer held before.
    sums[ith] = partial;

    // Task 0 reads the other tasks' sums next, so it has to wait until they are stored.
    dade_barrier(params->threadpool);

    if (ith == 0) {
        float * out = (float *) dst->data;
        out[0]      = dade_ops_sum_f32(nth, sums);
        // The sign flip and the mean over rows are applied once, to the total. The divisor is the
        // row count of the whole tensor, not of one task's block.
        out[0]      = out[0] * (-1.0f / (float) nr);
    }
}

// ---------------------------------------------------------------------------
// CROSS_ENTROPY_LOSS_BACK
// ---------------------------------------------------------------------------

void dade_compute_forward_cross_entropy_loss_back(const struct dade_compute_params * params,
                                                  struct dade_tensor * dst) {
    const struct dade_tensor * grad   = dst->src[0]; // gradient of the loss
    const struct dade_tensor * logits = dst->src[1];
    const struct dade_tensor * labels = dst->src[2];

    if (grad->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    // Contiguity is what lets the loop below address row ir as ir * nb[1] straight across the
    // higher dimensions.
    DADE_ASSERT(dade_is_contiguous(dst));
    DADE_ASSERT(dade_is_contiguous(logits));
    DADE_ASSERT(dade_is_contiguous(labels));
    DADE_ASSERT(dade_is_contiguous(grad));
    DADE_ASSERT(dade_are_same_shape(logits, labels) && dade_are_same_shape(logits, dst));
    // the rows are read and written as f32
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && logits->type == DADE_TYPE_F32 && labels->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_nelements(grad) >= 1);

    const int64_t nc = logits->ne[0];
    const int64_t nr = dade_nrows(logits);

    int64_t ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }
    // The incoming gradient is a single value, its first element, spread over the total row count
    // to match the mean taken by the forward loss. The early return above means nr is at least 1
    // here.
    const float d = ((const float *) grad->data)[0] / (float) nr;

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        float *       r = (float *) ((char *) dst->data + ir * dst->nb[1]);
        const float * z = (const float *) ((const char *) logits->data + ir * logits->nb[1]);
        const float * y = (const float *) ((const char *) labels->data + ir * labels->nb[1]);

        const float  max   = dade_ops_max_f32(nc, z);
        // r receives unnormalised exponentials and S their sum. The row of dst is overwritten
        // before the labels are read, so dst must not share memory with labels.
        const double S     = dade_vec_soft_max_f32((int) nc, r, z, max);
        const float  scale = (float) (1.0 / S);
        dade_ops_scale_row(nc, r, r, scale);
        // Soft-max minus label is the gradient with respect to the logits when the label row sums
        // to 1. Logits {0, 0} with labels {1, 0} give {-0.5, 0.5}; an incoming gradient of 1 over
        // 2 rows makes d = 0.5 and the stored row {-0.25, 0.25}.
        for (int64_t i = 0; i < nc; ++i) {
            r[i] = r[i] - y[i];
        }
        dade_ops_scale_row(nc, r, r, d);
    }
}

// ---------------------------------------------------------------------------
// OPT_STEP_ADAMW and OPT_STEP_SGD
// ---------------------------------------------------------------------------

namespace {

// Rows of x in blocks (32-bit), with their indices.
template <typename F>
void opt_rows(const struct dade_compute_params * params, const struct dade_tensor * x, F f) {
    const int32_t nr  = (int32_t) dade_nrows(x);
    // The block size is rounded up, so late tasks may get fewer rows or none. For 5 rows and 4
    // tasks dr = 2, giving [0, 2), [2, 4), [4, 5), and a start of 6 for the last task, whose loop
    // does not run. The row count has to fit in 32 bits.
    const int32_t dr  = (nr + params->nth - 1) / params->nth;
    const int32_t ir0 = dr * params->ith;
    const int32_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const int64_t ne01 = x->ne[1], ne02 = x->ne[2];
    for (int32_t ir = ir0; ir < ir1; ++ir) {
        // Unflattens the row number: with ne01 = 3 and ne02 = 2, row 10 gives i03 = 1, remainder
        // 4, hence i02 = 1 and i01 = 1.
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir % (ne02 * ne01)) / ne01;
        const int64_t i01 = (ir % (ne02 * ne01)) % ne01;
        f(i01, i02, i03);
    }
}

} // namespace

// Updates the weights x and both moments m and v in place through their source tensors; dst serves
// only to reach them. Tasks own disjoint rows, so no barrier is needed.
void dade_compute_forward_opt_step_adamw(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * x  = dst->src[0];
    const struct dade_tensor * g  = dst->src[1];
    const struct dade_tensor * m  = dst->src[2];
    const struct dade_tensor * v  = dst->src[3];
    const struct dade_tensor * hp = dst->src[4];

    if (x->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dade_are_same_shape(x, g));
    DADE_ASSERT(dade_are_same_shape(x, m));
    DADE_ASSERT(dade_are_same_shape(x, v));
    DADE_ASSERT(dade_nelements(hp) == 7);
    DADE_ASSERT(x->nb[0] == sizeof(float));
    // the gradient, the moments and the hyper-parameters are read as f32,
    // each row at its own strides
    DADE_ASSERT(g->type == DADE_TYPE_F32 && m->type == DADE_TYPE_F32 && v->type == DADE_TYPE_F32 &&
                hp->type == DADE_TYPE_F32);
    DADE_ASSERT(g->nb[0] == sizeof(float) && m->nb[0] == sizeof(float) && v->nb[0] == sizeof(float));

    const int64_t ne00 = x->ne[0];
    if (ne00 <= 0) {
        return;
    }
    const float * p     = dade_get_data_f32(hp);
    const float   alpha = p[0];
    const float   beta1 = p[1];
    const float   beta2 = p[2];
    const float   eps   = p[3];
    const float   wd    = p[4];
    // c1 and c2 are multipliers for the moments, and the kernel keeps no step count, so the caller
    // must supply values that fit the current step.
    const float   c1    = p[5];
    const float   c2    = p[6];
    // Weight decay shrinks the weight directly and never enters the gradient, so the moments are
    // free of it. With alpha = 0.1 and wd = 0.01, keep is 0.999.
    const float   keep  = fmaf(-alpha, wd, 1.0f);
    const float   b1h   = 1.0f - beta1;
    const float   b2h   = 1.0f - beta2;

    opt_rows(params, x, [&](int64_t i1, int64_t i2, int64_t i3) {
        float *       xr = (float *) dade_ops_at(x, 0, i1, i2, i3);
        const float * gr = (const float *) dade_ops_at(g, 0, i1, i2, i3);
        float *       mr = (float *) dade_ops_at(m, 0, i1, i2, i3);
        float *       vr = (float *) dade_ops_at(v, 0, i1, i2, i3);
        for (int64_t i = 0; i < ne00; ++i) {
            const float gi  = gr[i];
            const float mi  = fmaf(beta1, mr[i], b1h * gi);
            const float vi  = fmaf(beta2, vr[i], b2h * (gi * gi));
            const float num = (mi * c1) * (-alpha);
            // eps is added outside the root, so a positive eps keeps the divisor above zero when
            // vi is 0. Starting from zero moments with g = 2, beta1 = 0.9, beta2 = 0.999, c1 = 10
            // and c2 = 1000, mi = 0.2 and vi = 0.004, so the step is -2 * alpha / (2 + eps), about
            // -alpha.
            const float den = sqrtf(vi * c2) + eps;
            mr[i]           = mi;
            vr[i]           = vi;
            xr[i]           = fmaf(keep, xr[i], num / den);
        }
    });
}

// Plain step without moments: only x is written, in place, and the two hyper-parameters are the
// step size and the weight decay, in that order.
void dade_compute_forward_opt_step_sgd(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * x  = dst->src[0];
    const struct dade_tensor * g  = dst->src[1];
    const struct dade_tensor * hp = dst->src[2];

    if (x->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error - sgd is F32 only");
    }
    DADE_ASSERT(dade_are_same_shape(x, g));
    DADE_ASSERT(dade_nelements(hp) == 2);
    DADE_ASSERT(x->nb[0] == sizeof(float));
    DADE_ASSERT(g->type == DADE_TYPE_F32 && hp->type == DADE_TYPE_F32 && g->nb[0] == sizeof(float));

    const int64_t ne00 = x->ne[0];
    if (ne00 <= 0) {
        return;
    }
    const float * p     = dade_get_data_f32(hp);
    const float   alpha = p[0];
    const float   wd    = p[1];
    const float   keep  = fmaf(-alpha, wd, 1.0f);

    opt_rows(params, x, [&](int64_t i1, int64_t i2, int64_t i3) {
        float *       xr = (float *) dade_ops_at(x, 0, i1, i2, i3);
        const float * gr = (const float *) dade_ops_at(g, 0, i1, i2, i3);
        for (int64_t i = 0; i < ne00; ++i) {
            // With alpha = 0.1 and wd = 0.5, keep is 0.95, so x = 2 and g = 3 give 1.9 - 0.3 =
            // 1.6.
            xr[i] = fmaf(keep, xr[i], (-alpha) * gr[i]);
        }
    });
}
