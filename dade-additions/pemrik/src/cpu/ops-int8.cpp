// CPU kernels on the integer types: the requantiser shared by the i8_s
// kernels, MUL_MAT_ADD(_RELU), ADD_SCALED, RMS_NORM_SCALED and the product
// of i2_s weights with f32 activations.
//
// The i8_s kernels write their f32 results into the planned work buffer
// (one value per destination element, then one float per thread), keep the
// largest magnitude each thread produced, and let dade_i8_s_requantize pick
// one scale for the whole destination: amax/127, with codes rounded half to
// even. Every thread enters the requantiser, also those without rows.

#include "dade-cpu-extension.h"
#include "dade-cpu/ops.h"
#include "pemrik-round.h"

#include <math.h>

namespace {

// Upper bound on the rows handed to one dot-product call. The slots arrays on the stack have this
// length, so a group size k must never exceed it.
constexpr int kRowsPerDot = 64;

// A NaN in y compares false and leaves m as it was, so a running maximum that starts at 0 stays a
// number.
inline float max_abs(float m, float y) {
    const float a = fabsf(y);
    return a > m ? a : m;
}

// Each output is the integer dot product times sa*sb, plus the bias. relu changes nothing here: it
// only becomes the requantiser's lower clamp, and amax is taken before that clamp. Results -4 and
// 2 give a scale of 4/127, so the 2 becomes code 64 and the -4 becomes 0.
void mul_mat_add_common(const struct dade_compute_params * params, struct dade_tensor * dst, bool relu) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const struct dade_tensor * bias = dst->src[2];

    DADE_ASSERT(src0->type == DADE_TYPE_I8_S);
    DADE_ASSERT(src1->type == DADE_TYPE_I8_S);
    DADE_ASSERT(dst->type == DADE_TYPE_I8_S);
    DADE_ASSERT(dade_is_contiguous(src0));
    DADE_ASSERT(dade_is_contiguous(src1));
    const float sa = *dade_in_band_scale(src0);
    const float sb = *dade_in_band_scale(src1);

    const int64_t K = src0->ne[0], M = src0->ne[1], N = src1->ne[1];
    // One weight row per channel, with the channels in the third dimension. A single channel fails
    // the second test and takes the ordinary path, which treats it as a matrix of one row.
    const bool    depthwise = M == 1 && src0->ne[2] >= 2;
    const int64_t OC        = depthwise ? src0->ne[2] : M;
    const int64_t ne11      = N;
    DADE_ASSERT(dst->ne[3] == 1);
    DADE_ASSERT(depthwise || dst->ne[2] == 1);
    DADE_ASSERT(ne11*OC == dade_nelements(dst));

    float * work    = (float *) params->wdata;
    // The per-thread floats follow the results directly, as dade_pemrik_work_size plans it: 6
    // elements and 4 threads need 10 floats, with scratch starting at the seventh.
    float * scratch = work + dade_nelements(dst);
    const float f   = sa * sb;
    const float * bv = (const float *) bias->data;
    const int8_t * a = (const int8_t *) src0->data;
    const char *   b = (const char *) src1->data;

    int64_t r0, r1;
    // The split is over activation rows in both branches. A thread may get none; it then skips the
    // loops with amax at 0 and still reaches the requantiser's barriers.
    dade_ops_block_range(N, params->ith, params->nth, &r0, &r1);

    int32_t slots[kRowsPerDot];
    float   amax = 0.0f;
    if (!depthwise) {
        // a group of weight rows stays in cache while the thread's
        // activation rows pass by; every output is the same dot product
        for (int64_t m0 = 0; m0 < M; m0 += kRowsPerDot) {
            // The last group may be short: 100 weight rows are done as 64 and then 36.
            const int k = (int) (M - m0 < kRowsPerDot ? M - m0 : kRowsPerDot);
            for (int64_t r = r0; r < r1; ++r) {
                const int8_t * y = (const int8_t *) (b + r * src1->nb[1]);
                dade_vec_dot_i8_i8((int) K, slots, 1, a + m0 * K, (size_t) K, y, k);
                for (int j = 0; j < k; ++j) {
                    const float v        = (float) slots[j] * f + bv[m0 + j];
                    work[r * M + m0 + j] = v;
                    amax                 = max_abs(amax, v);
                }
            }
        }
        // The matrix is passed as one long row, which works because a thread's activation rows are
        // adjacent in work. With M = 3, rows 2 and 3 are the elements 6 to 11.
        dade_i8_s_requantize(params, dst, work, scratch, M * N, 1, r0 * M, r1 * M, amax, relu);
    } else {
        const int8_t * acts = (const int8_t *) b;
        for (int64_t c = 0; c < OC; ++c) {
            const int8_t * w = a + c * K;
            for (int64_t rr = r0; rr < r1; rr += kRowsPerDot) {
                const int k = (int) (r1 - rr < kRowsPerDot ? r1 - rr : kRowsPerDot);
                // The roles are swapped against the branch above: the channel's one weight row is
                // the fixed vector, and k consecutive activation rows of that channel run against
                // it.
                dade_vec_dot_i8_i8((int) K, slots, 1, acts + (c * N + rr) * K, (size_t) K, w, k);
                for (int j = 0; j < k; ++j) {
                    const float v       = (float) slots[j] * f + bv[c];
                    work[c * N + rr + j] = v;
                    amax                = max_abs(amax, v);
                }
            }
        }
        // Here a thread's results are the columns r0 to r1 of every channel's row, so they are not
        // one block and need the stride and row count.
        dade_i8_s_requantize(params, dst, work, scratch, N, OC, r0, r1, amax, relu);
    }
}

} // namespace

// The threads first agree on the largest magnitude, then each converts the columns it is given.
// Both barriers count on every thread of the node entering once, and the column ranges must not
// overlap between threads.
void dade_i8_s_requantize(const struct dade_compute_params * params, struct dade_tensor * dst, const float * src,
                          float * scratch, int64_t stride, int64_t n_rows, int64_t col0, int64_t col1, float amax,
                          bool clamp_at_zero) {
    scratch[params->ith] = amax;
    // Thread 0 may read the slots only after all threads have stored their maximum.
    dade_barrier(params->threadpool);
    if (params->ith == 0) {
        float m = 0.0f;
        for (int i = 0; i < params->nth; ++i) {
            m = scratch[i] > m ? scratch[i] : m;
        }
        scratch[0] = m;
    }
    // Holds the other threads back until scratch[0] has changed from thread 0's own maximum to the
    // common one; without it threads could convert with different factors.
    dade_barrier(params->threadpool);

    const float total = scratch[0];
    // An all-zero result would divide by zero. It gets factor 0 instead, hence codes 0 and a
    // stored scale of 0.
    const float mult  = total != 0.0f ? 127.0f / total : 0.0f;
    const float lo    = clamp_at_zero ? 0.0f : -127.0f;
    int8_t *    q     = (int8_t *) dst->data;
    for (int64_t r = 0; r < n_rows; ++r) {
        for (int64_t c = col0; c < col1; ++c) {
            // With total 254 the factor is 0.5 and the stored scale 2: a value of 100 becomes code
            // 50, and 5 becomes 2.5, which rounds to the even code 2.
            q[r * stride + c] = (int8_t) dade_pemrik_round_clamped(src[r * stride + c] * mult, lo, 127.0f);
        }
    }
    // The destination has a single scale, so one thread writes it. It is the inverse of mult, so
    // that code times scale gives back the value.
    if (params->ith == 0) {
        *dade_in_band_scale(dst) = total != 0.0f ? total / 127.0f : 0.0f;
    }
}

void dade_compute_forward_mul_mat_add(const struct dade_compute_params * params, struct dade_tensor * dst) {
    mul_mat_add_common(params, dst, false);
}

void dade_compute_forward_mul_mat_add_relu(const struct dade_compute_params * params, struct dade_tensor * dst) {
    mul_mat_add_common(params, dst, true);
}

// The two inputs carry different scales, so their codes cannot be added directly; the sum is
// formed in f32 and requantised. Only src0 is multiplied by the third source.
void dade_compute_forward_add_scaled(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0  = dst->src[0];
    const struct dade_tensor * src1  = dst->src[1];
    const struct dade_tensor * scale = dst->src[2];

    DADE_ASSERT(src0->type == DADE_TYPE_I8_S);
    DADE_ASSERT(src1->type == DADE_TYPE_I8_S);
    DADE_ASSERT(dst->type == DADE_TYPE_I8_S);
    DADE_ASSERT(dade_are_same_shape(src0, src1));
    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(dade_is_contiguous(src0));
    DADE_ASSERT(dade_is_contiguous(src1));
    const float sa = *dade_in_band_scale(src0);
    const float sb = *dade_in_band_scale(src1);

    const int64_t  n   = dade_nelements(dst);
    const int64_t  ne0 = src0->ne[0];
    const int8_t * a   = (const int8_t *) src0->data;
    const int8_t * b   = (const int8_t *) src1->data;
    const float *  s   = (const float *) scale->data;
    float *        work    = (float *) params->wdata;
    float *        scratch = work + n;

    int64_t i0, i1;
    // The split is by element and may begin inside a row, which is why the factor is looked up
    // with i % ne0 rather than by a running column.
    dade_ops_block_range(n, params->ith, params->nth, &i0, &i1);
    float amax = 0.0f;
    for (int64_t i = i0; i < i1; ++i) {
        // (sa*a)*scale + sb*b with one rounding at the end
        const float y = fmaf(sa * (float) a[i], s[i % ne0], sb * (float) b[i]);
        work[i]       = y;
        amax          = max_abs(amax, y);
    }
    dade_i8_s_requantize(params, dst, work, scratch, n, 1, i0, i1, amax, false);
}

// Normalises the bytes without turning them into real values first: s appears in both the value
// and its root mean square and cancels, leaving it only in eps. Codes 3 and 4 with a negligible
// eps have mean square 12.5 and become about 0.85 and 1.13 before the gain g.
void dade_compute_forward_rms_norm_scaled(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0  = dst->src[0];
    const struct dade_tensor * scale = dst->src[1];

    DADE_ASSERT(src0->type == DADE_TYPE_I8_S);
    DADE_ASSERT(dst->type == DADE_TYPE_I8_S);
    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(dade_is_contiguous(src0));

    const int64_t L    = src0->ne[0];
    const int64_t rows = dade_nelements(src0) / L;
    const float   s    = *dade_in_band_scale(src0);
    // For a source whose scale is 0, a positive eps makes eps_q infinite and rs 0, so the row
    // comes out as zeros.
    const float   eps  = dade_get_op_params_f32(dst, 0);
    // eps acts on the real values byte x s: divided by s^2 for the bytes
    const float eps_q = (float) ((double) eps / ((double) s * (double) s));

    const int8_t * q       = (const int8_t *) src0->data;
    const float *  g       = (const float *) scale->data;
    float *        work    = (float *) params->wdata;
    float *        scratch = work + dade_nelements(dst);

    int64_t r0, r1;
    dade_ops_block_range(rows, params->ith, params->nth, &r0, &r1);
    float amax = 0.0f;
    for (int64_t r = r0; r < r1; ++r) {
        const int8_t * x   = q + r * L;
        // A squared code can reach 16384, so a 32-bit sum could overflow from 131072 elements on.
        int64_t        sum = 0;
        for (int64_t j = 0; j < L; ++j) {
            sum += (int64_t) x[j] * x[j];
        }
        const float rs = 1.0f / sqrtf((float) sum / (float) L + eps_q);
        for (int64_t j = 0; j < L; ++j) {
            const float y   = (rs * (float) x[j]) * g[j];
            work[r * L + j] = y;
            amax            = max_abs(amax, y);
        }
    }
    dade_i8_s_requantize(params, dst, work, scratch, rows * L, 1, r0 * L, r1 * L, amax, false);
}

// Quantises the activations row by row, then multiplies in integers. The results stay f32, so no
// common output scale is needed and the requantiser is not called.
void dade_compute_forward_mul_mat_i2_s(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb0 = dst->nb[0], nb10 = src1->nb[0];

    const int64_t nrows_y  = ne11 * ne12 * ne13;
    // Rounded up to a multiple of 4 because the float and int32 arrays follow the codes: 10 bytes
    // become 12. The layout must agree with i2_s_work_size, which plans the buffer.
    const size_t  qy_bytes = ((size_t) (nrows_y * ne10) + 3) & ~(size_t) 3;

    DADE_ASSERT(src0->type == DADE_TYPE_I2_S);
    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_is_contiguous(src0));
    DADE_ASSERT(ne0 == ne01);
    DADE_ASSERT(ne1 == ne11);
    DADE_ASSERT(ne2 == ne12);
    DADE_ASSERT(ne3 == ne13);
    DADE_ASSERT(nb0 == sizeof(float));
    // activation rows are read as consecutive floats
    DADE_ASSERT(nb10 == sizeof(float));
    DADE_ASSERT(ne00 % 128 == 0);
    DADE_ASSERT(ne02 == 1 && ne03 == 1);
    DADE_ASSERT(params->wsize >= qy_bytes + nrows_y*(sizeof(float) + sizeof(int32_t)));

    char *    wdata  = (char *) params->wdata;
    int8_t *  codes  = (int8_t *) wdata;
    float *   scales = (float *) (wdata + qy_bytes);
    int32_t * sums   = (int32_t *) (wdata + qy_bytes + sizeof(float) * (size_t) nrows_y);

    // phase 1: every activation row quantised once
    for (int64_t r = params->ith; r < nrows_y; r += params->nth) {
        // Splits the flat row number into its three indices: with ne11 = 4 and ne12 = 2, row 6 is
        // i1 = 2, i2 = 1, i3 = 0.
        const int64_t i1 = r % ne11, i2 = (r / ne11) % ne12, i3 = r / (ne11 * ne12);
        const float * x  = (const float *) ((const char *) src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] +
                                           i3 * src1->nb[3]);
        dade_i8_s_quantize_act(x, codes + r * ne10, ne10, &scales[r], &sums[r]);
    }
    // Phase 2 reads the codes, scales and sums of all rows, including those other threads
    // quantised.
    dade_barrier(params->threadpool);

    // phase 2: this thread's weight rows against every activation row
    const float     ws = *dade_in_band_scale(src0);
    const uint8_t * w  = (const uint8_t *) src0->data;
    int64_t         w0, w1;
    // Weight rows are the columns of dst, so threads write separate elements although they all
    // visit every activation row.
    dade_ops_block_range(ne01, params->ith, params->nth, &w0, &w1);
    int32_t slots[kRowsPerDot];
    // a group of weight rows stays in cache while every activation row
    // passes by; each output is the same integer dot product
    for (int64_t row = w0; row < w1; row += kRowsPerDot) {
        const int k = (int) (w1 - row < kRowsPerDot ? w1 - row : kRowsPerDot);
        for (int64_t r = 0; r < nrows_y; ++r) {
            // Each activation row was quantised with its own scale, so the factor changes with r.
            const float   F  = ws * scales[r];
            const int64_t i1 = r % ne11, i2 = (r / ne11) % ne12, i3 = r / (ne11 * ne12);
            float * out = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
            dade_vec_dot_i2_i8((int) ne00, slots, 1, w + row * src0->nb[1], src0->nb[1], codes + r * ne10, k);
            for (int j = 0; j < k; ++j) {
                // Taking away the row's code sum equals lowering every weight code by one. Weight
                // codes 2, 0, 1 on activations 5, 7, 3 give 13 - 15 = -2, the same as 5 - 7.
                out[row + j] = F * (float) (slots[j] - sums[r]);
            }
        }
    }
}
