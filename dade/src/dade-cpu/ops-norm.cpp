// Normalisation kernels: NORM, RMS_NORM (and its fusion with the MUL that
// consumes it), RMS_NORM_BACK, GROUP_NORM and L2_NORM. NORM and RMS_NORM
// (fused or not) share their rows out by dade_ops_rows, the others by
// interleaving (groups for GROUP_NORM); a row's statistics are complete
// before any of its elements is written, so every kernel may run in place.

#include "ops.h"
#include "arch/x86/ops-avx2.h"

namespace {

// Dense rows a thread normalises at once. A row's sum of squares adds its
// terms in index order, each addition waiting for the one before; side by
// side, the rows' additions overlap.
constexpr int NORM_ROWS_AT_ONCE = 8;

// G dense rows of n: the mean, the centred row, the sum of its squares in
// index order, the scale; each row as the others do not exist.
template <int G>
void norm_dense_rows(int64_t n, const float * const * x, float * const * y, float eps) {
    const float nf = (float) n;
    // Centres all G rows before any square is added, because the interleaved loop below reads
    // every y[g]. The mean is final before the first write, so x[g] and y[g] may be the same row,
    // but y[g] must not overlap the x of a later row in the batch, which has yet to be read.
    for (int g = 0; g < G; ++g) {
        const float mean = dade_ops_sum_f32(n, x[g]) / nf;
        for (int64_t i = 0; i < n; ++i) {
            y[g][i] = x[g][i] + (-mean);
        }
    }
    float ss[G];
    for (int g = 0; g < G; ++g) {
        ss[g] = 0.0f;
    }
    for (int64_t i = 0; i < n; ++i) {
        for (int g = 0; g < G; ++g) {
            ss[g] += y[g][i] * y[g][i];
        }
    }
    for (int g = 0; g < G; ++g) {
        // The variance divides by n, not n - 1, and eps sits under the root. With eps 0 the row
        // {1, 2, 3} has mean 2, centred values {-1, 0, 1}, ss 2 and scale 1 / sqrt(2/3), about
        // 1.2247, giving {-1.2247, 0, 1.2247}. A constant row has ss 0, so only a positive eps
        // keeps the scale finite.
        const float scale = 1.0f / sqrtf(eps + ss[g] / nf);
        dade_ops_scale_row(n, y[g], y[g], scale);
    }
}

} // namespace

// Turns each row into (v - mean) / sqrt(variance + eps). Rows are numbered through the three outer
// dimensions as one flat list, so threads can split work evenly even when ne01 alone is small.
// Dense rows go through norm_dense_rows in batches; other strides take the scalar loops at the
// end.
void dade_compute_forward_norm(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(dst->type == DADE_TYPE_F32);

    const float eps = dade_get_op_params_f32(dst, 0);
    DADE_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // The nb values are strides in bytes, which is why row addresses are computed on char pointers
    // and cast to float only at the access.
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    // Both tensors must have adjacent elements for the batched path, since norm_dense_rows indexes
    // plain float arrays. A transposed or otherwise strided view on either side sends the whole
    // tensor to the strided loops.
    const bool    dense = nb00 == sizeof(float) && nb0 == sizeof(float);
    const float   n     = (float) ne00;

    // row r of the flattened rows
    const auto row_of = [&](int64_t r, const char ** x, char ** y) {
        int64_t i01, i02, i03;
        dade_ops_row_index(r, ne01, ne02, &i01, &i02, &i03);
        *x = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
        *y = (char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3;
    };
    dade_ops_rows rows(params, ne01 * ne02 * ne03);
    for (int64_t ir0, ir1; rows.next(&ir0, &ir1);) {
        // r is shared by the batch loop and the leftover loop, so the second resumes where the
        // first stopped. A range of 20 rows runs as two batches of 8 and then 4 single rows.
        int64_t r = ir0;
        if (dense) {
            // G rows at a time
            for (; r + NORM_ROWS_AT_ONCE <= ir1; r += NORM_ROWS_AT_ONCE) {
                const float * x[NORM_ROWS_AT_ONCE];
                float *       y[NORM_ROWS_AT_ONCE];
                for (int g = 0; g < NORM_ROWS_AT_ONCE; ++g) {
                    const char * xr;
                    char *       yr;
                    row_of(r + g, &xr, &yr);
                    x[g] = (const float *) xr;
                    y[g] = (float *) yr;
                }
                norm_dense_rows<NORM_ROWS_AT_ONCE>(ne00, x, y, eps);
            }
            // Fewer than NORM_ROWS_AT_ONCE rows remain here. They use the same template with G = 1
            // so that the arithmetic for a row stays the same whichever loop its position in the
            // range puts it in.
            for (; r < ir1; ++r) {
                const char * xr;
                char *       yr;
                row_of(r, &xr, &yr);
                const float * x = (const float *) xr;
                float *       y = (float *) yr;
                norm_dense_rows<1>(ne00, &x, &y, eps);
            }
            continue;
        }
        for (; r < ir1; ++r) {
            const char * x;
            char *       y;
            row_of(r, &x, &y);
            // The strided form takes three passes over the row: sum, centre and accumulate
            // squares, then scale. The scale depends on every centred value, so the last two
            // cannot be merged.
            float s = 0.0f;
            for (int64_t i = 0; i < ne00; ++i) {
                s += *(const float *) (x + i * nb00);
            }
            const float mean = s / n;
            float       ss   = 0.0f;
            for (int64_t i = 0; i < ne00; ++i) {
                const float v = *(const float *) (x + i * nb00) - mean;
                *(float *) (y + i * nb0) = v;
                // The fused multiply-add rounds once per term, keeping the running float sum
                // closer to the exact one than a separately rounded square would.
                ss = fmaf(v, v, ss);
            }
            const float scale = 1.0f / sqrtf(eps + ss / n);
            for (int64_t i = 0; i < ne00; ++i) {
                *(float *) (y + i * nb0) *= scale;
            }
        }
    }
}

namespace {

// The squares' sum in the fast order: eight partial sums in four pairs,
// in registers (any order of the additions serves, see below), sixteen in
// the AVX2 form.
inline double sum_sq_any_order(const float * x, int64_t n) {
#if DADE_OPS_HAVE_AVX2
    // The macro decides whether the AVX2 form is built at all, this call whether it is used at run
    // time. The partial sums differ between the two forms, so their totals may differ in the last
    // bits; rms_mean is written to tolerate that.
    if (dade_ops_use_avx2()) {
        return dade::cpu::ops_avx2::sum_sq_f64_any_order(n, x);
    }
#endif
    typedef float  f32x4 __attribute__((vector_size(16)));
    typedef double f64x2 __attribute__((vector_size(16)));
    f64x2   acc[4] = {};
    int64_t i      = 0;
    for (; i + 8 <= n; i += 8) {
        f32x4 a, b;
        // memcpy loads the vectors because x is only known to be aligned for float, while
        // dereferencing a vector pointer would require 16 bytes.
        memcpy(&a, x + i, sizeof(a));
        memcpy(&b, x + i + 4, sizeof(b));
        // Squares are rounded to float before they are widened, exactly as in the tail loop and in
        // the index-order sum. Widening first would add different terms, and the error bound in
        // rms_mean covers only a different order of the same terms.
        a *= a;
        b *= b;
        acc[0] += __builtin_convertvector(__builtin_shufflevector(a, a, 0, 1), f64x2);
        acc[1] += __builtin_convertvector(__builtin_shufflevector(a, a, 2, 3), f64x2);
        acc[2] += __builtin_convertvector(__builtin_shufflevector(b, b, 0, 1), f64x2);
        acc[3] += __builtin_convertvector(__builtin_shufflevector(b, b, 2, 3), f64x2);
    }
    const f64x2 pairs = (acc[0] + acc[2]) + (acc[1] + acc[3]);
    double      sum   = pairs[0] + pairs[1];
    // Takes the up to seven elements left after the blocks of eight: for n = 11 the vector loop
    // covers 0 to 7 and this loop 8 to 10.
    for (; i < n; ++i) {
        const float sq = x[i] * x[i];
        sum += (double) sq;
    }
    return sum;
}

// The mean of the squares of a dense f32 row: the float squares added in
// index order in double precision, the sum divided by n and rounded to
// float. Additions in index order wait for each other, a few cycles per
// element; but only the float mean counts, so the squares are first added
// in partial sums that do not wait (sum_sq_any_order), and any two orders of
// adding n non-negative terms lie within 4 n 2^-53 of their sum of each
// other. When both ends of twice that bound around the fast sum give the
// same float mean, the sum in index order, which lies between them, gives
// it too (division and rounding keep the order); otherwise (a mean within
// that bound of halfway between two floats, a non-finite sum or an empty
// row) the squares are added again in index order.
inline float rms_mean(const float * x, int64_t n) {
    const double sum   = sum_sq_any_order(x, n);
    // 0x1p-50 is 8 * 2^-53, twice the 4 n 2^-53 above once multiplied by n. For n = 4096 the bound
    // is 2^-38 of the sum, while neighbouring floats are about 2^-23 apart relative to their size,
    // so lo and hi seldom differ and the second pass is rare. An all-zero row has bound 0 and
    // returns 0 at once.
    const double bound = sum * ((double) n * 0x1p-50);
    const float  lo    = (float) ((sum - bound) / (double) n);
    const float  hi    = (float) ((sum + bound) / (double) n);
    if (lo == hi) {
        return lo;
    }
    return (float) (dade_ops_sum_sq_f64(n, x) / (double) n);
}

// 1/sqrt(mean of squares + eps) of a dense f32 row.
inline float rms_scale(const float * x, int64_t n, float eps) {
    // eps is added to the mean that has already been rounded to float. The row {3, 4} with eps 0
    // has mean 12.5 and scale about 0.2828. An all-zero row gets 1 / sqrt(eps), finite only for a
    // positive eps. An element of magnitude 2^64 or more overflows when squared, which drives the
    // mean to infinity and the scale to 0.
    return 1.0f / sqrtf(rms_mean(x, n) + eps);
}

} // namespace

// Gives code outside this file the scale of the kernels here, including the exact index-order
// rounding, since rms_scale itself is local to the unnamed namespace.
float dade_cpu_rms_scale_f32(const float * x, int64_t n, float eps) { return rms_scale(x, n, eps); }

// Divides each row by the root of its mean square plus eps, without centring it first. f32 rows
// use rms_scale and the row helper; bf16 rows are widened element by element and computed in f32.
void dade_compute_forward_rms_norm(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const bool                 bf16 = src0->type == DADE_TYPE_BF16;
    if (src0->type != DADE_TYPE_F32 && !bf16) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(dst->type == src0->type);
    // Elements must be adjacent in both tensors for either type: unlike NORM, there is no strided
    // path, and the row code below indexes typed arrays directly.
    if (bf16) {
        DADE_ASSERT(src0->nb[0] == sizeof(dade_bf16_t));
        DADE_ASSERT(dst->nb[0] == sizeof(dade_bf16_t));
    } else {
        DADE_ASSERT(src0->nb[0] == sizeof(float));
        DADE_ASSERT(dst->nb[0] == sizeof(float));
    }

    const float eps = dade_get_op_params_f32(dst, 0);
    DADE_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    dade_ops_rows rows(params, ne01 * ne02 * ne03);
    for (int64_t ir0, ir1; rows.next(&ir0, &ir1);) {
        for (int64_t r = ir0; r < ir1; ++r) {
            int64_t i01, i02, i03;
            dade_ops_row_index(r, ne01, ne02, &i01, &i02, &i03);
            const char * x = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
            char *       y = (char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3;
            if (!bf16) {
                const float scale = rms_scale((const float *) x, ne00, eps);
                dade_ops_scale_row(ne00, (float *) y, (const float *) x, scale);
            } else {
                const dade_bf16_t * xb  = (const dade_bf16_t *) x;
                dade_bf16_t *       yb  = (dade_bf16_t *) y;
                // The bf16 row is summed directly in index order with float squares and a double
                // total, the order that rms_mean reproduces for f32, so no check of the rounding
                // is needed.
                double              sum = 0.0;
                for (int64_t i = 0; i < ne00; ++i) {
                    const float v  = dade_cpu_bf16_to_f32(xb[i]);
                    const float sq = v * v;
                    sum += (double) sq;
                }
                const float mean  = (float) (sum / (double) ne00);
                const float scale = 1.0f / sqrtf(mean + eps);
                for (int64_t i = 0; i < ne00; ++i) {
                    // The input is widened again from xb and the result is rounded to bf16 once,
                    // after scaling. Element i is read before it is written, and the scale is
                    // already final, so yb may be xb.
                    yb[i] = dade_cpu_f32_to_bf16(scale * dade_cpu_bf16_to_f32(xb[i]));
                }
            }
        }
    }
}

// Computes the normalisation and the following multiplication in one pass per row, writing only to
// dst_mul. The data of dst_rms_norm is never filled; that tensor supplies just the source and eps,
// so nothing else may depend on its values.
void dade_compute_forward_rms_norm_mul_fused(const struct dade_compute_params * params,
                                             struct dade_tensor * dst_rms_norm, struct dade_tensor * dst_mul) {
    DADE_ASSERT(dst_mul != NULL);

    const struct dade_tensor * w;
    // The multiplication may hold the normalised tensor as either operand; the other one is the
    // weight.
    if (dst_mul->src[0] == dst_rms_norm) {
        w = dst_mul->src[1];
    } else {
        DADE_ASSERT(dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm);
        w = dst_mul->src[0];
    }

    const struct dade_tensor * src0 = dst_rms_norm->src[0];
    struct dade_tensor *       dst  = dst_mul;
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = dade_get_op_params_f32(dst_rms_norm, 0);
    DADE_ASSERT(eps >= 0.0f);

    // what the compute dispatch checks before it fuses
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dst->nb[0] == sizeof(float));
    // The weight must match the full row length, because it is broadcast only over the outer
    // dimensions and never along a row.
    DADE_ASSERT(w->type == DADE_TYPE_F32 && w->ne[0] == src0->ne[0] && w->nb[0] == sizeof(float));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    dade_ops_rows rows(params, ne01 * ne02 * ne03);
    for (int64_t ir0, ir1; rows.next(&ir0, &ir1);) {
        for (int64_t r = ir0; r < ir1; ++r) {
            int64_t i01, i02, i03;
            dade_ops_row_index(r, ne01, ne02, &i01, &i02, &i03);
            const float * x = (const float *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
            float *       y = (float *) ((char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);
            // The remainders repeat the weight over larger outer dimensions. With w->ne[1] = 1,
            // i01 % 1 is 0 and every row meets the same weights; with w->ne[1] equal to ne01, each
            // row has its own.
            const float * wr = (const float *) ((const char *) w->data + (i01 % w->ne[1]) * w->nb[1] +
                                                (i02 % w->ne[2]) * w->nb[2] + (i03 % w->ne[3]) * w->nb[3]);
            // The scale needs the whole of x, so it is taken before the call that writes y. This
            // order is what permits y to share memory with x.
            const float scale = rms_scale(x, ne00, eps);
            dade_ops_scale_mul_row(ne00, y, x, scale, wr);
        }
    }
}

// Each thread has its own copy, starting with null pointers and false, so a value set by one
// thread is not seen by another.
thread_local struct dade_cpu_norm_carry dade_cpu_norm_before = { nullptr, nullptr, false };

// Single-row form of the fused kernel, for a caller that supplies its own output row. It reads
// src->ne[0] floats from the start of both the source and the weight data and checks nothing, so
// the caller must ensure f32 type, adjacent elements and a weight row of that length. If rms_norm
// is not the first operand of mul, the first operand is taken as the weight.
void dade_cpu_rms_norm_mul_row(const struct dade_tensor * rms_norm, const struct dade_tensor * mul, float * y) {
    const struct dade_tensor * w   = mul->src[0] == rms_norm ? mul->src[1] : mul->src[0];
    const struct dade_tensor * src = rms_norm->src[0];
    const float *              x   = (const float *) src->data;
    const float                eps = dade_get_op_params_f32(rms_norm, 0);
    dade_ops_scale_mul_row(src->ne[0], y, x, rms_scale(x, src->ne[0], eps), (const float *) w->data);
}

// Gradient of RMS_NORM: from the incoming gradient dz and the forward input x it computes dx = r *
// (dz - x * sum(x * dz) / (sum(x * x) + n * eps)), where r is the forward scale. The second term
// appears because each x[i] also changes the scale applied to the whole row.
void dade_compute_forward_rms_norm_back(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0]; // dz
    const struct dade_tensor * src1 = dst->src[1]; // x
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dade_are_same_shape(src0, dst) && dade_are_same_shape(src0, src1));
    DADE_ASSERT(src0->nb[0] == sizeof(float));
    DADE_ASSERT(src1->nb[0] == sizeof(float));
    DADE_ASSERT(src1->type == DADE_TYPE_F32 && dst->type == DADE_TYPE_F32 && dst->nb[0] == sizeof(float));

    const float eps = dade_get_op_params_f32(dst, 0);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const float   n    = (float) ne00;

    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            // Threads interleave rows within every i02, i03 slice: with nth = 3 and 7 rows, thread
            // 1 takes rows 1 and 4. No two threads write the same row, so no locking is needed.
            for (int64_t i01 = params->ith; i01 < ne01; i01 += params->nth) {
                const float * dz = (const float *) ((const char *) src0->data + i01 * src0->nb[1] +
                                                    i02 * src0->nb[2] + i03 * src0->nb[3]);
                const float * x  = (const float *) ((const char *) src1->data + i01 * src1->nb[1] +
                                                    i02 * src1->nb[2] + i03 * src1->nb[3]);
                float *       dx = (float *) ((char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] +
                                              i03 * dst->nb[3]);

                double sum_xx  = 0.0;
                double sum_xdz = 0.0;
                for (int64_t i = 0; i < ne00; ++i) {
                    const float xx  = x[i] * x[i];
                    const float xdz = x[i] * dz[i];
                    sum_xx += (double) xx;
                    sum_xdz += (double) xdz;
                }
                // The cast applies before the division, so the sum is rounded to float and then
                // divided in float.
                const float rrms    = 1.0f / sqrtf(eps + (float) sum_xx / n);
                const float sum_eps = fmaf(eps, n, (float) sum_xx);
                // With x = {3, 4}, dz = {1, 0} and eps 0, sum_xx is 25 and sum_xdz is 3, so c is
                // -0.12. rrms is about 0.2828, and dx becomes about {0.181, -0.136}, which is
                // orthogonal to x, as it must be when scaling x leaves the output unchanged.
                const float c       = -(float) sum_xdz / sum_eps;
                // Both sums are complete here and element i is read before it is written, so dx
                // may share memory with either x or dz.
                for (int64_t i = 0; i < ne00; ++i) {
                    dx[i] = rrms * fmaf(c, x[i], dz[i]);
                }
            }
        }
    }
}

// Normalises blocks of consecutive channels (dimension 2), with one mean and variance per group
// and per i03 index, taken over all rows and columns of its channels. Work is divided by whole
// groups, so threads beyond n_groups have nothing to do.
void dade_compute_forward_group_norm(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(src0->nb[0] == sizeof(float));
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dst->nb[0] == sizeof(float));

    const int32_t n_groups = dst->op_params[0];
    // eps is in slot 1 because slot 0 holds the group count as an integer.
    const float   eps      = dade_get_op_params_f32(dst, 1);
    // a count below one would leave the result unwritten
    DADE_ASSERT(n_groups >= 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne03 = src0->ne[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int32_t n_channels = (int32_t) src0->ne[2];
    // Rounds up so that the groups cover every channel. 10 channels in 4 groups give 3 per group:
    // 0-2, 3-5, 6-8 and 9 alone. The addition is done in 64 bits so that a large group count
    // cannot overflow it.
    const int32_t per_group  = (int32_t) (((int64_t) n_channels + n_groups - 1) / n_groups);

    for (int32_t g = params->ith; g < n_groups; g += params->nth) {
        const int64_t start = (int64_t) g * per_group;
        int64_t       end   = start + per_group;
        if (end > n_channels) {
            end = n_channels;
        }
        // Rounding up can leave trailing groups without channels. 5 channels in 4 groups give 2
        // per group, so group 3 would start at 6, past the end. Skipping it also keeps N from
        // being zero or negative because of its channel range.
        if (end <= start) {
            continue;
        }
        const double N = (double) ((end - start) * ne00 * ne01);

        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            double sum = 0.0;
            for (int64_t i02 = start; i02 < end; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const float * x = (const float *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
                    // Each row is summed separately and then added to the group total. Folding
                    // this into one running sum would change the order of the additions and
                    // possibly the last bits of the result.
                    double        row = 0.0;
                    for (int64_t i = 0; i < ne00; ++i) {
                        row += (double) x[i];
                    }
                    sum += row;
                }
            }
            const float mean = (float) (sum / N);

            // The second pass writes centred values to dst while it gathers their squares. It can
            // start only after the mean has seen the whole group, or an in-place run would
            // overwrite inputs that are still to be summed.
            double sum2 = 0.0;
            for (int64_t i02 = start; i02 < end; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const float * x = (const float *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
                    float *       y = (float *) ((char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);
                    double        row = 0.0;
                    for (int64_t i = 0; i < ne00; ++i) {
                        const float v  = x[i] - mean;
                        y[i]           = v;
                        const float sq = v * v;
                        row += (double) sq;
                    }
                    sum2 += row;
                }
            }
            const float variance = (float) (sum2 / N);
            const float scale    = 1.0f / sqrtf(variance + eps);

            // The scale is known only once every channel of the group is centred, hence a third
            // pass. It reads dst rather than src0, since dst now holds the centred values.
            for (int64_t i02 = start; i02 < end; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    float * y = (float *) ((char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);
                    dade_ops_scale_row(ne00, y, y, scale);
                }
            }
        }
    }
}

// Divides each row by its Euclidean length, with rows interleaved between threads inside each
// slice. The sum of squares is not divided by n, so the result does depend on the row length in a
// way RMS_NORM does not.
void dade_compute_forward_l2_norm(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(dst->type == DADE_TYPE_F32);

    const float eps = dade_get_op_params_f32(dst, 0);
    DADE_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const bool    dense = nb00 == sizeof(float) && nb0 == sizeof(float);

    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = params->ith; i01 < ne01; i01 += params->nth) {
                const char * x = (const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                char *       y = (char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3;
                double       sum = 0.0;
                if (dense) {
                    sum = dade_ops_sum_sq_f64(ne00, (const float *) x);
                } else {
                    for (int64_t i = 0; i < ne00; ++i) {
                        const float v  = *(const float *) (x + i * nb00);
                        // Squares in float and adds in double, in index order, so that the strided
                        // path follows the same scheme as the dense sum.
                        const float sq = v * v;
                        sum += (double) sq;
                    }
                }
                const float norm  = sqrtf((float) sum);
                // Here eps is a lower limit for the length, not a term under the root, so rows
                // longer than eps are unaffected by it. {3, 4} has length 5 and scale 0.2, giving
                // {0.6, 0.8}. An all-zero row uses 1 / eps and stays zero as long as that is
                // finite.
                const float scale = 1.0f / fmaxf(norm, eps);
                if (dense) {
                    dade_ops_scale_row(ne00, (float *) y, (const float *) x, scale);
                } else {
                    for (int64_t i = 0; i < ne00; ++i) {
                        *(float *) (y + i * nb0) = scale * *(const float *) (x + i * nb00);
                    }
                }
            }
        }
    }
}
