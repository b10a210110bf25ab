// SOFT_MAX: each row of f32 scores scaled, plus an optional mask weighted
// by the head's ALiBi slope, normalised over the row with optional per-head
// sinks; and its gradient SOFT_MAX_BACK.

#include "ops-attn.h"
#include "vec.h"

using namespace dade::cpu::attn;

void dade_cpu_soft_max_f32(const float * x, float * y, int64_t n, float scale) {
    // the operator's row steps without mask and sinks
    dade_ops_scale_row(n, y, x, scale);
    const float  max = max_f32(n, y);
    const double sum = dade_vec_soft_max_f32((int) n, y, y, max);
    dade_ops_scale_row(n, y, y, (float) (1.0 / sum));
}

void dade_compute_forward_soft_max(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0  = dst->src[0];
    const struct dade_tensor * src1  = dst->src[1];
    const struct dade_tensor * src2  = dst->src[2];

    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const float scale    = dade_get_op_params_f32(dst, 0);
    const float max_bias = dade_get_op_params_f32(dst, 1);

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne12 = src1 ? src1->ne[2] : 1, ne13 = src1 ? src1->ne[3] : 1;

    const alibi ab((uint32_t) ne02, max_bias);

    // scratch row of ne00 floats; without room for it in the work buffer the
    // row is formed in the destination row itself, with the same result
    float * wp = NULL;
    if (params->wdata != NULL && params->wsize / sizeof(float) >= (size_t) (ne00 + 16) * (size_t) (ith + 1)) {
        wp = (float *) params->wdata + (ne00 + 16) * (int64_t) ith;
    }

    const bool mask_f16 = src1 != NULL && src1->type == DADE_TYPE_F16;
    const float * sinks = src2 ? (const float *) src2->data : NULL;

    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            const float slope = ab.slope((uint32_t) i02);
            for (int64_t i01 = ith; i01 < ne01; i01 += nth) {
                const float * sp  = (const float *) dade_ops_row(src0, i01, i02, i03);
                float *       dp  = (float *) dade_ops_row(dst, i01, i02, i03);
                float *       row = wp != NULL ? wp : dp;

                dade_ops_scale_row(ne00, row, sp, scale);

                if (src1 != NULL) {
                    const char * mp = dade_ops_row(src1, i01, i02 % ne12, i03 % ne13);
                    if (mask_f16) {
                        add_mask_f16(ne00, row, (const dade_fp16_t *) mp, slope);
                    } else {
                        add_mask_f32(ne00, row, (const float *) mp, slope);
                    }
                }

                float max = max_f32(ne00, row);

                float s = 0.0f;
                if (sinks != NULL) {
                    s = sinks[i02];
                    if (!(max > s)) {
                        max = s;
                    }
                }

                double sum = dade_vec_soft_max_f32((int) ne00, dp, row, max);
                if (sinks != NULL) {
                    sum += (double) expf(s - max);
                }

                const float inv = (float) (1.0 / sum);
                dade_ops_scale_row(ne00, dp, dp, inv);
            }
        }
    }
}

void dade_compute_forward_soft_max_ext_back(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0]; // dy
    const struct dade_tensor * src1 = dst->src[1]; // y

    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    DADE_ASSERT(dade_is_contiguous(src0));
    DADE_ASSERT(dade_is_contiguous(src1));
    DADE_ASSERT(dade_is_contiguous(dst));
    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(dade_are_same_shape(src1, dst));

    const float scale    = dade_get_op_params_f32(dst, 0);
    const float max_bias = dade_get_op_params_f32(dst, 1);
    DADE_ASSERT(max_bias == 0.0f);

    // the rows are read as f32 whatever y's and dx's declared types
    DADE_ASSERT(src1->type == DADE_TYPE_F32 && dst->type == DADE_TYPE_F32);

    const int nc = (int) src0->ne[0];

    int64_t ir0, ir1;
    dade_ops_block_range(dade_nrows(src0), params->ith, params->nth, &ir0, &ir1);

    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        const float * dy = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        const float * y  = (const float *) ((const char *) src1->data + i1 * src1->nb[1]);
        float *       dx = (float *) ((char *) dst->data + i1 * dst->nb[1]);

        float dot = 0.0f;
        dade_vec_dot_f32(nc, &dot, 0, y, 0, dy, 0, 1);

        for (int i = 0; i < nc; ++i) {
            dx[i] = (scale * (dy[i] - dot)) * y[i];
        }
    }
}
