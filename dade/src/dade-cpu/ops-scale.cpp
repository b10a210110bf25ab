// Element-wise kernels with constants: SCALE (x*s + b), CLAMP, LEAKY_RELU
// and SILU_BACK (the gradient of SiLU). All compute in f32; half-precision
// values are widened and the results rounded once.

#include "ops.h"

namespace {

// Used by the scale operator for f16 and bf16 rows. fmaf keeps s * x + b exact until its one f32
// rounding, and from_f32 then narrows the result to T.
template <typename T> void scale_half(int64_t n, T * y, const T * x, float s, float b) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = dade_ops_elem<T>::from_f32(fmaf(s, dade_ops_elem<T>::to_f32(x[i]), b));
    }
}

// Threads take rows in turn rather than in blocks: with two threads and five rows, thread 0
// handles rows 0, 2 and 4 and thread 1 handles rows 1 and 3. A thread whose number is nr or above
// does nothing.
template <typename T> void clamp_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    DADE_ASSERT(dst->nb[0] == sizeof(T));
    DADE_ASSERT(src0->nb[0] == sizeof(T));

    const float min = dade_get_op_params_f32(dst, 0);
    const float max = dade_get_op_params_f32(dst, 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = dade_nrows(src0);
    for (int64_t ir = params->ith; ir < nr; ir += params->nth) {
        // Row number to coordinates: with ne01 = 3 and ne02 = 2, ir = 10 gives i1 = 1, i2 = 3 % 2
        // = 1 and i3 = 10 / 6 = 1.
        const int64_t i1 = ir % ne01, i2 = (ir / ne01) % ne02, i3 = ir / (ne01 * ne02);
        const T *     x  = (const T *) dade_ops_row(src0, i1, i2, i3);
        T *           y  = (T *) dade_ops_row(dst, i1, i2, i3);
        for (int64_t i = 0; i < ne00; ++i) {
            const float v = dade_ops_elem<T>::to_f32(x[i]);
            // The upper bound is applied first and the lower one last, so min wins if the two
            // bounds cross. A NaN input fails v < max and is therefore replaced by max before the
            // lower bound is applied.
            const float t = v < max ? v : max;
            y[i]          = dade_ops_elem<T>::from_f32(t > min ? t : min);
        }
    }
}

// Each thread a block of rows: every value is its own, so the result does
// not depend on the thread count.
template <typename T> void leaky_relu_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    DADE_ASSERT(src0->nb[0] == sizeof(T) && dst->nb[0] == sizeof(T));

    const float   slope = dade_get_op_params_f32(dst, 0);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = dade_nrows(src0);
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, ne01, ne02, &i1, &i2, &i3);
        const T * x = (const T *) dade_ops_row(src0, i1, i2, i3);
        T *       y = (T *) dade_ops_row(dst, i1, i2, i3);
        for (int64_t i = 0; i < ne00; ++i) {
            const float v   = dade_ops_elem<T>::to_f32(x[i]);
            // Splits the value into a positive and a negative part, at least one of which is zero,
            // so a single fmaf serves both sides without a branch on the formula. With slope 0.1,
            // v = 3 gives 3 and v = -2 gives -0.2.
            const float pos = v > 0.0f ? v : 0.0f;
            const float neg = v < 0.0f ? v : 0.0f;
            y[i]            = dade_ops_elem<T>::from_f32(fmaf(slope, neg, pos));
        }
    }
}

// Multiplies the incoming gradient dy by the derivative of x * sigmoid(x), taken at the original
// input x. All three tensors must agree in type and shape, because one set of row coordinates
// addresses them all.
template <typename T> void silu_back_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0]; // dy
    const struct dade_tensor * src1 = dst->src[1]; // x
    DADE_ASSERT(src1->type == src0->type && dst->type == src0->type);
    DADE_ASSERT(dade_are_same_shape(src0, src1) && dade_are_same_shape(src0, dst));
    DADE_ASSERT(src0->nb[0] == sizeof(T) && src1->nb[0] == sizeof(T) && dst->nb[0] == sizeof(T));

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t nr   = dade_nrows(src1);
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, ne11, ne12, &i1, &i2, &i3);
        const T * dy = (const T *) dade_ops_row(src0, i1, i2, i3);
        const T * x  = (const T *) dade_ops_row(src1, i1, i2, i3);
        T *       dx = (T *) dade_ops_row(dst, i1, i2, i3);
        for (int64_t i = 0; i < ne10; ++i) {
            const float xv = dade_ops_elem<T>::to_f32(x[i]);
            const float g  = dade_ops_elem<T>::to_f32(dy[i]);
            // The sigmoid of x. For a very negative finite x, expf overflows to infinity and s
            // becomes 0, so the gradient goes to zero instead of turning into NaN.
            const float s  = 1.0f / (expf(-xv) + 1.0f);
            // The derivative is s * (1 + x * (1 - s)), and f is its second factor. At x = 0, s is
            // 0.5 and f is 1, so dx is half of dy; for large positive x both approach 1 and dy
            // passes through.
            const float f  = fmaf(1.0f - s, xv, 1.0f);
            dx[i]          = dade_ops_elem<T>::from_f32((s * g) * f);
        }
    }
}

} // namespace

void dade_compute_forward_scale(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const enum dade_type       type = src0->type;
    if (type != DADE_TYPE_F32 && type != DADE_TYPE_F16 && type != DADE_TYPE_BF16) {
        DADE_ABORT("fatal error");
    }
    // Values must be dense within each row, as the row kernels take plain pointers and a count;
    // gaps between rows are fine because rows are addressed one by one.
    DADE_ASSERT(dade_is_contiguous_rows(src0) && dade_is_contiguous_rows(dst) && dade_are_same_shape(src0, dst));
    DADE_ASSERT(dst->type == type);

    const float s = dade_get_op_params_f32(dst, 0);
    const float b = dade_get_op_params_f32(dst, 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = dade_nrows(src0);
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i1 = ir % ne01, i2 = (ir / ne01) % ne02, i3 = ir / (ne01 * ne02);
        const char *  x  = dade_ops_row(src0, i1, i2, i3);
        char *        y  = dade_ops_row(dst, i1, i2, i3);
        switch (type) {
            case DADE_TYPE_F32:
                // A zero bias selects the kernel that just multiplies. The half-precision cases
                // have no such split and pass b on even when it is zero.
                if (b == 0.0f) {
                    dade_ops_scale_row(ne00, (float *) y, (const float *) x, s);
                } else {
                    dade_ops_scale_bias_row(ne00, (float *) y, (const float *) x, s, b);
                }
                break;
            case DADE_TYPE_F16:
                scale_half<dade_fp16_t>(ne00, (dade_fp16_t *) y, (const dade_fp16_t *) x, s, b);
                break;
            // Can only be bf16, since the check at the top has turned away the remaining types.
            default:
                scale_half<dade_bf16_t>(ne00, (dade_bf16_t *) y, (const dade_bf16_t *) x, s, b);
                break;
        }
    }
}

// Picks the element type from the source; clamp_rows then checks that both tensors are dense in
// elements of that size.
void dade_compute_forward_clamp(const struct dade_compute_params * params, struct dade_tensor * dst) {
    switch (dst->src[0]->type) {
        case DADE_TYPE_F32:  clamp_rows<float>(params, dst); break;
        case DADE_TYPE_F16:  clamp_rows<dade_fp16_t>(params, dst); break;
        case DADE_TYPE_BF16: clamp_rows<dade_bf16_t>(params, dst); break;
        default:             DADE_ABORT("fatal error");
    }
}

void dade_compute_forward_leaky_relu(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const enum dade_type type = dst->src[0]->type;
    if (type != DADE_TYPE_F32 && type != DADE_TYPE_F16 && type != DADE_TYPE_BF16) {
        DADE_ABORT("fatal error");
    }
    // The row function checks element sizes alone, and f16 and bf16 have the same size, so the
    // types have to be compared here.
    DADE_ASSERT(dst->type == type && dade_are_same_shape(dst->src[0], dst));
    switch (type) {
        case DADE_TYPE_F32:  leaky_relu_rows<float>(params, dst); break;
        case DADE_TYPE_F16:  leaky_relu_rows<dade_fp16_t>(params, dst); break;
        // Stands for bf16, the one accepted type without a case of its own.
        default:             leaky_relu_rows<dade_bf16_t>(params, dst); break;
    }
}

// Accepts f32 and f16; bf16 ends in the abort, unlike in the other three operators here. The type
// is taken from the gradient, and silu_back_rows checks that x and dst match it.
void dade_compute_forward_silu_back(const struct dade_compute_params * params, struct dade_tensor * dst) {
    switch (dst->src[0]->type) {
        case DADE_TYPE_F32: silu_back_rows<float>(params, dst); break;
        case DADE_TYPE_F16: silu_back_rows<dade_fp16_t>(params, dst); break;
        default:            DADE_ABORT("fatal error");
    }
}
