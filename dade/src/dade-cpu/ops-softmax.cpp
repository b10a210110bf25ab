// SOFT_MAX: each row of f32 scores scaled, plus an optional mask weighted
// by the head's ALiBi slope, normalised over the row with optional per-head
// sinks; and its gradient SOFT_MAX_BACK.

#include "ops-attn.h"
#include "vec.h"

using namespace dade::cpu::attn;

namespace {
// The longest rows whose lines are asked for ahead (16 KiB): a longer row
// is a stream the processor fetches ahead by itself.
const int64_t SOFT_MAX_FETCH_MAX_ROW = 4096;

// Asks for every line of bytes at p (the empty volatile statement keeps
// the requests: gcc drops a loop whose only work is requests).
void fetch_lines(const void * p, size_t bytes) {
    const uintptr_t a = (uintptr_t) p;
    for (uintptr_t l = a & ~(uintptr_t) 63; l < a + bytes; l += 64) {
        __builtin_prefetch((const char *) l, 0);
    }
    __asm__ volatile("");
}
} // namespace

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

    // Each thread takes one stretch of rows, in order, and asks for the
    // lines of the row after next while it works on one: the scores are
    // mostly read from memory, and a row alone is too short for the
    // processor to fetch it ahead by itself. The rows are split by count,
    // as every row costs the same.
    int64_t r0, r1;
    dade_ops_block_range(ne01 * ne02 * ne03, ith, nth, &r0, &r1);
    const bool fetch = ne00 <= SOFT_MAX_FETCH_MAX_ROW;
    for (int64_t r = r0; r < r1; ++r) {
        int64_t i01, i02, i03;
        dade_ops_row_index(r, ne01, ne02, &i01, &i02, &i03);
        if (fetch && r + 2 < r1) {
            int64_t n01, n02, n03;
            dade_ops_row_index(r + 2, ne01, ne02, &n01, &n02, &n03);
            fetch_lines(dade_ops_row(src0, n01, n02, n03), (size_t) ne00 * sizeof(float));
        }
        const float   slope = ab.slope((uint32_t) i02);
        const float * sp    = (const float *) dade_ops_row(src0, i01, i02, i03);
        float *       dp    = (float *) dade_ops_row(dst, i01, i02, i03);
        float *       row   = wp != NULL ? wp : dp;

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
