// Reductions along rows: SUM, SUM_ROWS, CUMSUM, MEAN, ARGMAX and
// COUNT_EQUAL. The order of accumulation and the precision of each
// accumulator are part of the results: SUM over f32 adds in double
// precision, the others in single precision (COUNT_EQUAL in 64-bit
// integers).

#include "ops-misc.h"

namespace {

// Row lengths kept in 32 bits; a length of zero or less adds nothing.
inline int32_t len32(int64_t n) {
    return (int32_t) n;
}

// Adds all elements in double precision and rounds to f32 once at the end. Summing 16777216, 1 and
// 1 gives 16777218 this way, whereas an f32 accumulator would lose both ones and stay at 16777216.
void sum_f32(const struct dade_tensor * src0, struct dade_tensor * dst) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    double        total = 0.0;
    if (src0->nb[0] == sizeof(float)) {
        const int32_t n = len32(ne00);
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const float * x   = (const float *) dade_ops_row(src0, i01, i02, i03);
                    // Each row has its own subtotal, which is then added to the total. This
                    // grouping decides the rounding, so merging the two accumulators could change
                    // the last bits.
                    double        row = 0.0;
                    for (int32_t i = 0; i < n; ++i) {
                        row += (double) x[i];
                    }
                    total += row;
                }
            }
        }
    } else {
        // Elements that are not packed are reached through nb[0]. Here they go straight into the
        // total without row subtotals, so the additions are grouped differently from the packed
        // path.
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const char * x = dade_ops_row(src0, i01, i02, i03);
                    for (int64_t i = 0; i < ne00; ++i) {
                        total += (double) *(const float *) (x + i * src0->nb[0]);
                    }
                }
            }
        }
    }
    *(float *) dst->data = (float) total;
}

// Half-precision sums in f32: per-row sums added to an f32 total, rounded
// once to the element type. Elements are read through the element stride,
// so a strided view sums its own elements.
template <typename T> void sum_half(const struct dade_tensor * src0, struct dade_tensor * dst) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int32_t n     = len32(src0->ne[0]);
    const size_t  nb00  = src0->nb[0];
    float         total = 0.0f;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = 0; i01 < ne01; ++i01) {
                const char * x   = dade_ops_row(src0, i01, i02, i03);
                float        row = 0.0f;
                for (int32_t i = 0; i < n; ++i) {
                    // The element is copied out bytewise, which puts no alignment demand on x, and
                    // is widened to f32 before it is added.
                    T v;
                    memcpy(&v, x + i * nb00, sizeof(T));
                    row += dade_ops_elem<T>::to_f32(v);
                }
                total += row;
            }
        }
    }
    // Rounding to the element type happens only here. In f16, where values from 2048 up are 2
    // apart, adding 1 twice to 2048 step by step would stay at 2048; the f32 total reaches 2050,
    // which f16 can hold.
    const T out = dade_ops_elem<T>::from_f32(total);
    memcpy(dst->data, &out, sizeof(T));
}

} // namespace

// The type is checked before the thread test, so an unsupported type aborts on whichever thread
// gets here first. After that thread 0 does the whole sum, which keeps the order of additions
// independent of the thread count.
void dade_compute_forward_sum(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const enum dade_type       type = src0->type;
    if (type != DADE_TYPE_F32 && type != DADE_TYPE_F16 && type != DADE_TYPE_BF16) {
        DADE_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    DADE_ASSERT(dst->type == type && dade_is_scalar(dst));
    switch (type) {
        case DADE_TYPE_F32: sum_f32(src0, dst); break;
        case DADE_TYPE_F16: sum_half<dade_fp16_t>(src0, dst); break;
        // The test at the top has let through only three types, so what remains here is BF16.
        default:            sum_half<dade_bf16_t>(src0, dst); break;
    }
}

// Collapses each row to one element: a 3 x 2 source with rows 1, 2, 3 and 4, 5, 6 gives 6 and 15.
// An empty row writes 0 without calling the sum helper.
void dade_compute_forward_sum_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    DADE_ASSERT(src0->nb[0] == sizeof(float));
    DADE_ASSERT(dst->nb[0] == sizeof(float));
    DADE_ASSERT(dst->ne[0] == 1);
    DADE_ASSERT(dst->ne[1] == src0->ne[1]);
    DADE_ASSERT(dst->ne[2] == src0->ne[2]);
    DADE_ASSERT(dst->ne[3] == src0->ne[3]);

    const int32_t n = len32(src0->ne[0]);
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                const float * x = (const float *) dade_ops_row(src0, i1, i2, i3);
                *(float *) dade_ops_row(dst, i1, i2, i3) = n > 0 ? dade_ops_sum_f32(n, x) : 0.0f;
            }
        }
    }
}

// Running sums that start afresh in each row, so rows are independent and can be shared among the
// threads. The row 1, 2, 3 becomes 1, 3, 6.
void dade_compute_forward_cumsum(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(src0->nb[0] == sizeof(float));
    DADE_ASSERT(dst->nb[0] == sizeof(float));
    DADE_ASSERT(dade_are_same_shape(src0, dst));

    const int32_t n  = len32(src0->ne[0]);
    const int64_t nr = dade_nrows(src0);
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        const float * x = (const float *) dade_ops_row(src0, i1, i2, i3);
        float *       y = (float *) dade_ops_row(dst, i1, i2, i3);
        // An empty row has no x[0], which is read unconditionally below.
        if (n < 1) {
            continue;
        }
        // Starting from x[0] and not from 0 keeps the first element bit for bit; 0.0 + -0.0 would
        // turn a negative zero positive.
        float acc = x[0];
        y[0]      = acc;
        for (int32_t k = 1; k < n; ++k) {
            // x[k] is read before y[k] is written and the sum is carried in acc, so the loop also
            // holds when dst and the source are the same memory.
            acc += x[k];
            y[k] = acc;
        }
    }
}

void dade_compute_forward_mean(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    // rows are summed as packed floats into one element per row of dst
    DADE_ASSERT(src0->nb[0] == sizeof(float));
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && dst->ne[1] == src0->ne[1] && dst->ne[2] == src0->ne[2] &&
                dst->ne[3] == src0->ne[3]);

    const int32_t n   = len32(src0->ne[0]);
    // The divisor is the row length and is shared by all rows. An empty row is 0 / 0 here, so its
    // mean is a NaN.
    const float   div = (float) src0->ne[0];
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                const float * x   = (const float *) dade_ops_row(src0, i1, i2, i3);
                const float   sum = n > 0 ? dade_ops_sum_f32(n, x) : 0.0f;
                *(float *) dade_ops_row(dst, i1, i2, i3) = sum / div;
            }
        }
    }
}

// Writes one i32 index per source row, with the indices laid along the first dimension of dst;
// that is why ne[0] of dst must match ne[1] of the source and the write steps by nb[0].
void dade_compute_forward_argmax(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    // one index per row of a matrix of packed rows
    DADE_ASSERT(src0->nb[0] == sizeof(float));
    DADE_ASSERT(src0->ne[2] == 1 && src0->ne[3] == 1);
    DADE_ASSERT(dst->type == DADE_TYPE_I32 && dst->ne[0] == src0->ne[1]);

    const int32_t n = len32(src0->ne[0]);
    for (int64_t i01 = 0; i01 < src0->ne[1]; ++i01) {
        const float * x   = (const float *) ((const char *) src0->data + i01 * src0->nb[1]);
        // This is also the answer for an empty row.
        int32_t       idx = 0;
        if (n > 0) {
            float max = -INFINITY;
            for (int32_t k = 0; k < n; ++k) {
                // a NaN takes the maximum without its index; the element
                // after it then takes both
                if (!(max > x[k])) {
                    max = x[k];
                }
                // Because equality is enough to move the index, the last of equal maxima wins: 3,
                // 7, 7 gives 2, not 1. For the same reason a row made up of -INFINITY yields its
                // last index.
                if (max == x[k]) {
                    idx = k;
                }
            }
        }
        *(int32_t *) ((char *) dst->data + i01 * dst->nb[0]) = idx;
    }
}

// Every thread counts its own block of rows, then thread 0 adds the partial counts together. All
// threads must come through here, since each one has to reach the barrier.
void dade_compute_forward_count_equal(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    if (src0->type != DADE_TYPE_I32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(src1->type == DADE_TYPE_I32);
    DADE_ASSERT(dade_are_same_shape(src0, src1));
    DADE_ASSERT(dade_is_scalar(dst));
    DADE_ASSERT(dst->type == DADE_TYPE_I64);
    // one 64-bit slot per thread in the work buffer
    DADE_ASSERT(params->nth == 1 ||
                (params->wdata != NULL && params->wsize >= (size_t) params->nth * sizeof(int64_t)));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = dade_nrows(src0);
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);

    int64_t count = 0;
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Unpacks the flat row number with i01 running fastest. With ne01 = 4 and ne02 = 3, row 17
        // gives i03 = 1, i02 = 5 / 4 = 1 and i01 = 1.
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        const char *  a   = dade_ops_row(src0, i01, i02, i03);
        const char *  b   = dade_ops_row(src1, i01, i02, i03);
        for (int64_t i00 = 0; i00 < ne00; ++i00) {
            int32_t va, vb;
            // Each source is stepped by its own element stride, so the two may be laid out
            // differently as long as their shapes agree.
            memcpy(&va, a + i00 * src0->nb[0], sizeof(va));
            memcpy(&vb, b + i00 * src1->nb[0], sizeof(vb));
            count += va == vb;
        }
    }

    int64_t * slots = (int64_t *) params->wdata;
    // The slot must be written before the barrier, as thread 0 reads it right after. Slot 0 stays
    // unused because thread 0 keeps its count in the local variable; with a single thread the work
    // buffer is not touched at all and may be NULL.
    if (params->ith != 0) {
        slots[params->ith] = count;
        dade_barrier(params->threadpool);
        return;
    }
    // Once past this point, every other thread has stored its count, so the slots can be read
    // without further locking.
    dade_barrier(params->threadpool);
    for (int j = 1; j < params->nth; ++j) {
        count += slots[j];
    }
    *(int64_t *) dst->data = count;
}
