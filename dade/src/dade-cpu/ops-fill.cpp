// Kernels that place or generate values: SET (a tensor written into a
// strided window of a copy of another), FILL (a constant), TRI (one triangle
// of each square matrix), DIAG (a row spread onto a diagonal) and SLEEP
// (holds the graph for a number of microseconds).

#include "ops-misc.h"

namespace {

// Each thread writes its own block of rows, so the threads need no synchronising. Rows are reached
// through dst's strides, so gaps between rows are left untouched; the elements within a row must
// be packed because y is indexed as a plain array. The caller passes value already converted to
// the element type T.
template <typename T> void fill_rows(const struct dade_compute_params * params, struct dade_tensor * dst, T value) {
    DADE_ASSERT(dst->nb[0] == sizeof(T));
    // The row length is held in 32 bits, so ne[0] must fit an int32_t.
    const int32_t n  = (int32_t) dst->ne[0];
    const int64_t nr = dade_nrows(dst);
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, dst->ne[1], dst->ne[2], &i1, &i2, &i3);
        T * y = (T *) dade_ops_row(dst, i1, i2, i3);
        for (int32_t i = 0; i < n; ++i) {
            y[i] = value;
        }
    }
}

// One triangle of each matrix, written once over the element's bit width;
// keep(i0, i1) says whether element i0 of row i1 is copied.
template <typename T, typename Keep>
void dade_compute_forward_tri_t(const struct dade_compute_params * params, struct dade_tensor * dst, Keep keep) {
    const struct dade_tensor * src0 = dst->src[0];
    const int64_t              ne0  = dst->ne[0];
    const int64_t              nr   = dade_nrows(src0);
    int64_t                    ir0, ir1;
    // The rows are divided by src0's count and the same index addresses dst, which relies on the
    // equal shapes asserted in dade_compute_forward_tri.
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, src0->ne[1], src0->ne[2], &i1, &i2, &i3);
        const T * x = (const T *) dade_ops_row(src0, i1, i2, i3);
        T *       y = (T *) dade_ops_row(dst, i1, i2, i3);
        for (int64_t i0 = 0; i0 < ne0; ++i0) {
            // Kept elements are copied as raw bits, so NaN payloads and signed zeros survive. A
            // zero word is +0.0 in F32, F16 and BF16 alike, which is why one integer type per
            // width is enough.
            y[i0] = keep((int32_t) i0, (int32_t) i1) ? x[i0] : (T) 0;
        }
    }
}

// In the predicates i0 is the column and i1 the row. For row 1 of a 3 x 3 matrix, kind 0 keeps
// columns 1 and 2, kind 1 keeps column 2, kind 2 keeps columns 0 and 1, and kind 3 keeps column 0.
// Another kind aborts.
template <typename T> void tri_kind(const struct dade_compute_params * params, struct dade_tensor * dst, int32_t kind) {
    switch (kind) {
        case 0:
            dade_compute_forward_tri_t<T>(params, dst, [](int32_t i0, int32_t i1) { return i0 >= i1; });
            break;
        case 1:
            dade_compute_forward_tri_t<T>(params, dst, [](int32_t i0, int32_t i1) { return i0 > i1; });
            break;
        case 2:
            dade_compute_forward_tri_t<T>(params, dst, [](int32_t i0, int32_t i1) { return i0 <= i1; });
            break;
        case 3:
            dade_compute_forward_tri_t<T>(params, dst, [](int32_t i0, int32_t i1) { return i0 < i1; });
            break;
        default:
            DADE_ABORT("invalid tri type");
    }
}

// A source row [a, b, c] becomes the rows [a, 0, 0], [0, b, 0] and [0, 0, c]. The first two
// asserts together make each destination matrix square. The source must not share memory with dst,
// as clearing a row would wipe values still to be read.
template <typename T> void diag_rows(struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    DADE_ASSERT(src0->ne[0] == dst->ne[0]);
    DADE_ASSERT(src0->ne[0] == dst->ne[1]);
    DADE_ASSERT(src0->ne[1] == 1);
    DADE_ASSERT(src0->ne[2] == dst->ne[2]);
    DADE_ASSERT(src0->ne[3] == dst->ne[3]);
    DADE_ASSERT(src0->nb[0] == sizeof(T));
    DADE_ASSERT(dst->nb[0] == sizeof(T));

    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
            const T * x = (const T *) ((const char *) src0->data + i2 * src0->nb[2] + i3 * src0->nb[3]);
            for (int64_t i1 = 0; i1 < dst->ne[1]; ++i1) {
                T * y = (T *) dade_ops_row(dst, i1, i2, i3);
                // The whole row is cleared first and the diagonal element stored afterwards; the
                // other order would erase it.
                memset(y, 0, (size_t) dst->ne[0] * sizeof(T));
                y[i1] = x[i1];
            }
        }
    }
}

} // namespace

// All threads compute the same window check, then thread 0 copies src0 if needed, and finally the
// rows of src1 are shared out and written over the window. The window's strides and offset are in
// bytes and come from op_params, not from dst's own strides.
void dade_compute_forward_set(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    if (src0->type != DADE_TYPE_F32 && src0->type != DADE_TYPE_I32) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(dade_is_contiguous(dst) && dade_is_contiguous(src0));
    DADE_ASSERT(src1->type == src0->type);

    const int32_t nb1     = dst->op_params[0];
    const int32_t nb2     = dst->op_params[1];
    const int32_t nb3     = dst->op_params[2];
    const int32_t offset  = dst->op_params[3];
    const bool    inplace = dst->op_params[4] != 0;

    // The window is checked before anything is written: every element of
    // it, the last one whole, must lie inside dst. With strides and offset
    // not negative, the last element lies furthest.
    const size_t  nb0 = dade_element_size(src0);
    // These are the last indices in each dimension. An empty dimension gives 0 instead of -1,
    // which would wrap when converted to size_t below.
    const int32_t im0 = src1->ne[0] > 0 ? (int32_t) src1->ne[0] - 1 : 0;
    const int32_t im1 = src1->ne[1] > 0 ? (int32_t) src1->ne[1] - 1 : 0;
    const int32_t im2 = src1->ne[2] > 0 ? (int32_t) src1->ne[2] - 1 : 0;
    const int32_t im3 = src1->ne[3] > 0 ? (int32_t) src1->ne[3] - 1 : 0;
    // This must precede the sum below: a negative stride or offset would turn into a huge size_t
    // there.
    DADE_ASSERT(nb1 >= 0 && nb2 >= 0 && nb3 >= 0 && offset >= 0);
    // For a packed 4 x 4 F32 dst of 64 bytes, a 2 x 2 src1 with nb1 = 16 and offset = 20 gives 20
    // + 4 + 16 + 0 + 0 + 4 = 44, which fits. The rows then cover bytes 20 to 27 and 36 to 43.
    const size_t last_end =
        (size_t) offset + im0 * nb0 + (size_t) im1 * nb1 + (size_t) im2 * nb2 + (size_t) im3 * nb3 + nb0;
    DADE_ASSERT(last_end <= dade_nbytes(dst));
    // sizeof(float) serves both accepted types, as F32 and I32 elements are each four bytes; the
    // same holds for the row copy at the end.
    DADE_ASSERT(src1->nb[0] == sizeof(float));

    // With inplace set nothing is copied, so dst's data must already hold the values wanted
    // outside the window.
    if (!inplace) {
        if (params->ith == 0) {
            memcpy(dst->data, src0->data, dade_nbytes(dst));
        }
        // Every thread has to reach this call, so it stands outside the thread 0 test. Without it,
        // the copy could overwrite window rows another thread had already written.
        dade_barrier(params->threadpool);
    }

    const int64_t ne10 = src1->ne[0];
    const int64_t nr   = dade_nrows(src1);
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, src1->ne[1], src1->ne[2], &i1, &i2, &i3);
        const char * x = dade_ops_row(src1, i1, i2, i3);
        char *       y = (char *) dst->data + offset + i1 * nb1 + i2 * nb2 + i3 * nb3;
        memcpy(y, x, (size_t) ne10 * sizeof(float));
    }
}

void dade_compute_forward_fill(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const float                c    = dade_get_op_params_f32(dst, 0);
    // The source supplies just its type here; its values are not read.
    switch (src0->type) {
        case DADE_TYPE_F32:
            DADE_ASSERT(dst->type == DADE_TYPE_F32);
            fill_rows<float>(params, dst, c);
            break;
        case DADE_TYPE_F16:
            DADE_ASSERT(dst->type == DADE_TYPE_F16);
            // The constant is rounded to half precision once, before the loops, so every element
            // gets identical bits.
            fill_rows<dade_fp16_t>(params, dst, dade_cpu_f32_to_f16(c));
            break;
        default:
            DADE_ABORT("unsupported type for dade_compute_forward_fill: %s", dade_type_name(src0->type));
    }
}

void dade_compute_forward_tri(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const enum dade_type       type = src0->type;
    if (type != DADE_TYPE_F32 && type != DADE_TYPE_F16 && type != DADE_TYPE_BF16) {
        DADE_ABORT("fatal error");
    }
    DADE_ASSERT(dade_is_contiguous(src0));
    // src0 is contiguous, so an equal nb[0] makes dst's rows packed too, as the indexing in
    // dade_compute_forward_tri_t needs.
    DADE_ASSERT(dst->type == type && dade_are_same_shape(src0, dst) && dst->nb[0] == src0->nb[0]);

    const int32_t kind = dst->op_params[0];
    // Selection is by bit width, not by format: F16 and BF16 share the 16-bit form because no
    // arithmetic is done on the values.
    if (type == DADE_TYPE_F32) {
        tri_kind<uint32_t>(params, dst, kind);
    } else {
        tri_kind<uint16_t>(params, dst, kind);
    }
}

void dade_compute_forward_diag(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const enum dade_type type = dst->src[0]->type;
    if (type != DADE_TYPE_F32 && type != DADE_TYPE_F16 && type != DADE_TYPE_BF16) {
        DADE_ABORT("fatal error");
    }
    // Thread 0 does all the work; the others return at once without meeting at a barrier here.
    if (params->ith != 0) {
        return;
    }
    if (type == DADE_TYPE_F32) {
        diag_rows<uint32_t>(dst);
    } else {
        diag_rows<uint16_t>(dst);
    }
}

void dade_compute_forward_sleep(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    // a busy wait: the other threads wait at the barrier after the node
    const int64_t us    = dst->op_params[0];
    const int64_t start = dade_time_us();
    // A count of zero or less ends the loop on its first test. Otherwise thread 0 keeps its core
    // busy for the whole time.
    while (dade_time_us() < start + us) {
    }
}
