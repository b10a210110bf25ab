// Addition kernels: ADD (float operands through the binary kernels, block
// types row by row through f32), ADD_ID (per-row bias chosen by an id),
// ADD1 (a one-element tensor added everywhere) and ACC (a tensor added into
// a strided window of a copy of another).

#include "ops.h"
#include "binary-ops.h"

#include <algorithm>
#include <numeric>

namespace {

// Elements per piece when a row goes through f32 in pieces: whole blocks of
// both the source and the destination type.
int64_t piece_unit(enum dade_type a, enum dade_type b) {
    // A multiple of both block sizes lets a piece start on a block boundary in the source and in
    // the destination at once: blocks of 32 and 256 elements give 256, blocks of 32 and 1 give 32.
    return std::lcm(dade_blck_size(a), dade_blck_size(b));
}

// Row path of ADD: src0 rows expanded to f32, src1 added, dst rows packed.
void add_rows_q(const struct dade_compute_params * params, struct dade_tensor * dst) {
    // src1 is plain f32 and is read in place; only src0 and dst need conversion, so one scratch
    // row per thread is enough. dst may have another type than src0, which is why the two block
    // and type sizes are kept apart below.
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    DADE_ASSERT(dade_are_same_shape(src0, src1) && dade_are_same_shape(src0, dst));
    DADE_ASSERT(src0->nb[0] == dade_type_size(src0->type));
    DADE_ASSERT(src1->nb[0] == sizeof(float));
    // Non-decreasing strides rule out a permuted destination, whose packed rows could not be
    // written as dense runs of blocks.
    DADE_ASSERT(dst->nb[0] <= dst->nb[1] && dst->nb[1] <= dst->nb[2] && dst->nb[2] <= dst->nb[3]);
    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    DADE_ASSERT(src0->ne[0] % dade_blck_size(src0->type) == 0);

    const dade_to_float_t   to_float   = dade_ops_to_float(src0->type);
    const dade_from_float_t from_float = dade_ops_from_float(dst->type);
    // Both converters are fetched before any row is touched, so an unsupported type stops the node
    // with dst still unwritten.
    if (to_float == NULL || from_float == NULL) {
        DADE_ABORT("fatal error"); // the row cannot be read or stored
    }
    // the packed row is written densely
    DADE_ASSERT(dst->nb[0] == dade_type_size(dst->type) && dst->ne[0] % dade_blck_size(dst->type) == 0);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = dade_nrows(src0);

    int64_t ir0, ir1;
    // Each thread handles only rows ir0 to ir1 - 1 and writes only those rows of dst, so the
    // threads need no barrier between them. With more threads than rows a share can be empty, and
    // that thread leaves before asking for scratch space.
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }

    const int64_t unit = piece_unit(src0->type, dst->type);
    float         fallback[DADE_OPS_FALLBACK_FLOATS];
    int64_t       cap  = 0;
    // cap receives how many floats the scratch row can hold, and the piece loop advances by it.
    // The loop relies on cap being positive and, where a row takes more than one piece, a multiple
    // of unit. The stack array stands in when the work buffer has no slice for this thread.
    float *       wbuf = dade_ops_thread_slice(params, ne00, unit, fallback, DADE_OPS_FALLBACK_FLOATS, &cap);

    const int64_t bs0 = dade_blck_size(src0->type), bsd = dade_blck_size(dst->type);
    const size_t  ts0 = dade_type_size(src0->type), tsd = dade_type_size(dst->type);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        // The flat row number is split into the three outer indices, and the same indices address
        // all three tensors because their shapes were asserted equal.
        dade_ops_row_index(ir, ne01, ne02, &i1, &i2, &i3);
        const char *  x = dade_ops_row(src0, i1, i2, i3);
        const float * b = (const float *) dade_ops_row(src1, i1, i2, i3);
        char *        y = dade_ops_row(dst, i1, i2, i3);
        // A row longer than the scratch space goes in several pieces, the last one possibly
        // shorter: 640 elements with cap 256 give pieces of 256, 256 and 128.
        for (int64_t k0 = 0; k0 < ne00; k0 += cap) {
            const int64_t n = std::min(cap, ne00 - k0);
            // Block types can only be addressed by whole blocks, so the element index becomes a
            // block count before it is scaled to bytes: at k0 = 256 with blocks of 32 the piece
            // starts 8 * ts0 bytes into the row. The division is exact because k0 is a multiple of
            // unit.
            to_float(x + (size_t) (k0 / bs0) * ts0, wbuf, n);
            for (int64_t k = 0; k < n; ++k) {
                // The scratch index restarts at 0 for each piece while b is indexed from the start
                // of the row, hence k0 + k.
                wbuf[k] = wbuf[k] + b[k0 + k];
            }
            // The whole piece has been read into wbuf before anything is packed, so dst may share
            // src0's memory when both have the same type.
            from_float(wbuf, y + (size_t) (k0 / bsd) * tsd, n);
        }
    }
}

} // namespace

// Only src0's type picks the route. The three float types go to the binary kernels whatever the
// other operand is, and block types go to add_rows_q, which makes its own checks of src1 and dst;
// every other type aborts.
void dade_compute_forward_add(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const enum dade_type t = dst->src[0]->type;
    if (t == DADE_TYPE_F32 || t == DADE_TYPE_F16 || t == DADE_TYPE_BF16) {
        dade_compute_forward_add_non_quantized(params, dst);
        return;
    }
    if (dade_ops_is_block_row_type(t)) {
        add_rows_q(params, dst);
        return;
    }
    DADE_ABORT("fatal error");
}

// Adds to each row of src0 the row of src1 that src2 names for it. The id depends on the row index
// i1 and the plane index i2 alone, so all outer slices i3 use the same ids.
void dade_compute_forward_add_id(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const struct dade_tensor * src2 = dst->src[2];

    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("unsupported type for dade_compute_forward_add_id: %s", dade_type_name(src0->type));
    }
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    DADE_ASSERT(src2->type == DADE_TYPE_I32);
    // Rows are walked as plain float arrays, so all three float tensors must be dense along their
    // first dimension; their outer strides are free.
    DADE_ASSERT(src0->nb[0] == sizeof(float));
    DADE_ASSERT(src1->nb[0] == sizeof(float));
    DADE_ASSERT(dst->nb[0] == sizeof(float));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t ne11 = src1->ne[1];
    const size_t  nb11 = src1->nb[1];
    const size_t  nb20 = src2->nb[0], nb21 = src2->nb[1];

    const int64_t nr = dade_nrows(src0);
    int64_t       ir0, ir1;
    // No early return is needed for an empty share: the loop below then runs zero times.
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, ne1, ne2, &i1, &i2, &i3);

        int32_t id;
        // The id is fetched through src2's byte strides, so src2 may be a view with gaps between
        // its elements.
        memcpy(&id, (const char *) src2->data + i1 * nb20 + i2 * nb21, sizeof(id));
        // The check comes before the id is used as an offset. With four bias rows the accepted
        // values are -1, 0, 1, 2 and 3.
        DADE_ASSERT(id == -1 || (id >= 0 && id < ne11));

        const float * x = (const float *) dade_ops_row(src0, i1, i2, i3);
        float *       y = (float *) dade_ops_row(dst, i1, i2, i3);
        // An id of -1 means the row has no bias and passes through unchanged.
        if (id == -1) {
            // When the node runs in place the row is already where it belongs, and memcpy must not
            // be given overlapping ranges.
            if (x != y) {
                memcpy(y, x, (size_t) ne0 * sizeof(float));
            }
            continue;
        }
        // id is known to be non-negative here, so the product with the unsigned stride cannot
        // wrap. Only src1's second dimension is indexed.
        const float * b = (const float *) ((const char *) src1->data + id * nb11);
        for (int64_t i = 0; i < ne0; ++i) {
            y[i] = x[i] + b[i];
        }
    }
}

namespace {

// Reads the first element of t as a T and widens it to f32. The caller must have checked that t's
// type really is T, since nothing here looks at it.
template <typename T> float scalar_of(const struct dade_tensor * t) {
    T v;
    memcpy(&v, t->data, sizeof(T));
    return dade_ops_elem<T>::to_f32(v);
}

// The rows of src0 plus v into dst's, rows shared in blocks: each element
// widened to f32, v added and the sum rounded once (exact for f32).
template <typename T> void add1_rows(const struct dade_compute_params * params, struct dade_tensor * dst, float v) {
    const struct dade_tensor * src0 = dst->src[0];
    const int64_t              ne0  = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t              nr   = dade_nrows(src0);

    int64_t ir0, ir1;
    // The kernels that call this have already checked types and element strides; here only the
    // rows are shared out, and an empty share simply skips the loop.
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, ne1, ne2, &i1, &i2, &i3);
        const T * x = (const T *) dade_ops_row(src0, i1, i2, i3);
        T *       y = (T *) dade_ops_row(dst, i1, i2, i3);
        for (int64_t i = 0; i < ne0; ++i) {
            // The sum is formed in f32 and narrowed only at the end. For f16 around 2048, where
            // neighbouring values are 2 apart, 2048 + 1.5 is 2049.5 in f32 and is stored as 2050
            // when rounded to nearest.
            y[i] = dade_ops_elem<T>::from_f32(dade_ops_elem<T>::to_f32(x[i]) + v);
        }
    }
}

// Half-precision ADD1: x widened, v added in f32, the sum rounded once.
template <typename T, typename V>
void add1_half(const struct dade_compute_params * params, struct dade_tensor * dst, enum dade_type tt,
               enum dade_type vt) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    // T and V fix how the bytes are read, while tt and vt are the run-time tags they must
    // correspond to; a mismatch would reinterpret the data instead of converting it.
    DADE_ASSERT(src0->type == tt);
    DADE_ASSERT(src1->type == vt);
    DADE_ASSERT(dst->type == tt);
    DADE_ASSERT(dst->nb[0] == sizeof(T));
    DADE_ASSERT(src0->nb[0] == sizeof(T));

    // The scalar is widened once per call, so the row loop sees one f32 value whatever type it was
    // stored in.
    add1_rows<T>(params, dst, scalar_of<V>(src1));
}

// This and the next three wrappers only tie element types to their tags. In each call the first
// template argument must match the first tag and the second must match the second.
void dade_compute_forward_add1_f16_f32(const struct dade_compute_params * params, struct dade_tensor * dst) {
    add1_half<dade_fp16_t, float>(params, dst, DADE_TYPE_F16, DADE_TYPE_F32);
}

void dade_compute_forward_add1_f16_f16(const struct dade_compute_params * params, struct dade_tensor * dst) {
    add1_half<dade_fp16_t, dade_fp16_t>(params, dst, DADE_TYPE_F16, DADE_TYPE_F16);
}

void dade_compute_forward_add1_bf16_f32(const struct dade_compute_params * params, struct dade_tensor * dst) {
    add1_half<dade_bf16_t, float>(params, dst, DADE_TYPE_BF16, DADE_TYPE_F32);
}

void dade_compute_forward_add1_bf16_bf16(const struct dade_compute_params * params, struct dade_tensor * dst) {
    add1_half<dade_bf16_t, dade_bf16_t>(params, dst, DADE_TYPE_BF16, DADE_TYPE_BF16);
}

void add1_f32(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    DADE_ASSERT(dst->nb[0] == sizeof(float));
    DADE_ASSERT(src0->nb[0] == sizeof(float));
    DADE_ASSERT(dst->type == DADE_TYPE_F32);
    // the scalar is read as an f32 value: it must be one
    if (src1->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    add1_rows<float>(params, dst, scalar_of<float>(src1));
}

// The block-type form of ADD1 works as add_rows_q does, but source and destination share one type,
// so a single block size, type size and byte offset serve both.
void add1_q(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const enum dade_type       type = src0->type;

    const dade_to_float_t   to_float   = dade_ops_to_float(type);
    const dade_from_float_t from_float = dade_ops_from_float(type);
    if (to_float == NULL || from_float == NULL) {
        DADE_ABORT("fatal error");
    }

    DADE_ASSERT(src0->nb[0] == dade_type_size(type));
    DADE_ASSERT(dst->nb[0] <= dst->nb[1] && dst->nb[1] <= dst->nb[2] && dst->nb[2] <= dst->nb[3]);
    DADE_ASSERT(dst->type == type);
    DADE_ASSERT(src1->type == DADE_TYPE_F32);
    DADE_ASSERT(dst->nb[0] == dade_type_size(type));

    // src1's type was asserted to be f32 above, which scalar_of<float> depends on.
    const float   v   = scalar_of<float>(src1);
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t nr  = dade_nrows(src0);
    const int64_t bs  = dade_blck_size(type);
    const size_t  ts  = dade_type_size(type);

    int64_t ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);
    // Leaving here spares a thread without rows the scratch set-up.
    if (ir0 >= ir1) {
        return;
    }

    // no operator of this build plans a work buffer for ADD1: rows go through
    // the thread's slice when the buffer has one, else through the stack
    float   fallback[DADE_OPS_FALLBACK_FLOATS];
    int64_t cap  = 0;
    // The piece unit is one block of the common type, so every piece starts on a block boundary.
    float * wbuf = dade_ops_thread_slice(params, ne0, bs, fallback, DADE_OPS_FALLBACK_FLOATS, &cap);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, ne1, ne2, &i1, &i2, &i3);
        const char * x = dade_ops_row(src0, i1, i2, i3);
        char *       y = dade_ops_row(dst, i1, i2, i3);
        for (int64_t k0 = 0; k0 < ne0; k0 += cap) {
            const int64_t n   = std::min(cap, ne0 - k0);
            // One offset is valid for x and y alike: with blocks of 32, k0 = 64 lies two blocks,
            // or 2 * ts bytes, into both rows.
            const size_t  off = (size_t) (k0 / bs) * ts;
            to_float(x + off, wbuf, n);
            for (int64_t k = 0; k < n; ++k) {
                wbuf[k] = wbuf[k] + v;
            }
            // Packing quantizes the sums afresh, so a block's stored values can change even where
            // v is 0.
            from_float(wbuf, y + off, n);
        }
    }
}

} // namespace

// Tells ahead of time whether dade_compute_forward_add1 has a route for the node, returning false
// where that function would assert or abort over shapes or types. Missing operands also give
// false. Strides are not examined; the kernels assert those themselves.
bool dade_ops_add1_takes(const struct dade_tensor * node) {
    const struct dade_tensor * src0 = node->src[0];
    const struct dade_tensor * src1 = node->src[1];
    if (src0 == NULL || src1 == NULL || !dade_is_scalar(src1) || !dade_are_same_shape(src0, node) ||
        node->type != src0->type) {
        return false;
    }
    switch (src0->type) {
        case DADE_TYPE_F32:
            // An f32 tensor takes only an f32 scalar, while the half types below also accept a
            // scalar of their own type.
            return src1->type == DADE_TYPE_F32;
        case DADE_TYPE_F16:
            return src1->type == DADE_TYPE_F32 || src1->type == DADE_TYPE_F16;
        case DADE_TYPE_BF16:
            return src1->type == DADE_TYPE_F32 || src1->type == DADE_TYPE_BF16;
        // Listed by itself so that the quantized test in the default case cannot let it through;
        // the dispatcher refuses it in the same way.
        case DADE_TYPE_Q8_K:
            return false;
        default:
            // block rows (and f8_e4m3) go through f32 and back
            return (dade_is_quantized(src0->type) || dade_type_is_f8_e4m3(src0->type)) &&
                   src1->type == DADE_TYPE_F32 && dade_ops_to_float(src0->type) != NULL &&
                   dade_ops_from_float(src0->type) != NULL;
    }
}

// Dispatches on src0's type, then for half precision on the scalar's type as well. The cases must
// stay in step with dade_ops_add1_takes, or a node accepted there would abort here.
void dade_compute_forward_add1(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    DADE_ASSERT(dade_are_same_shape(src0, dst));
    DADE_ASSERT(dade_is_scalar(src1));

    switch (src0->type) {
        case DADE_TYPE_F32:
            add1_f32(params, dst);
            return;
        case DADE_TYPE_F16:
            if (src1->type == DADE_TYPE_F32) {
                dade_compute_forward_add1_f16_f32(params, dst);
            } else if (src1->type == DADE_TYPE_F16) {
                dade_compute_forward_add1_f16_f16(params, dst);
            } else {
                // Mixing the two half formats, such as an f16 tensor with a bf16 scalar, has no
                // kernel.
                DADE_ABORT("fatal error");
            }
            return;
        case DADE_TYPE_BF16:
            if (src1->type == DADE_TYPE_F32) {
                dade_compute_forward_add1_bf16_f32(params, dst);
            } else if (src1->type == DADE_TYPE_BF16) {
                dade_compute_forward_add1_bf16_bf16(params, dst);
            } else {
                DADE_ABORT("fatal error");
            }
            return;
        case DADE_TYPE_Q8_K:
        case DADE_TYPE_I8:
        case DADE_TYPE_I16:
        case DADE_TYPE_I32:
        case DADE_TYPE_I64:
        case DADE_TYPE_F64:
            DADE_ABORT("fatal error");
        default:
            // f8_e4m3 is tested separately from the quantized types but shares their route, as it
            // also goes through the to_float and from_float converters.
            if (dade_is_quantized(src0->type) || dade_type_is_f8_e4m3(src0->type)) {
                add1_q(params, dst);
                return;
            }
            DADE_ABORT("fatal error");
    }
}

// Each row of src1 is added into the window of dst that starts at a byte offset and advances by
// its own strides, taken from op_params. Elements outside the window keep src0's values.
void dade_compute_forward_acc(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    // Equal shapes and contiguous storage mean that one byte position names the same element in
    // src0 and dst, which the row loop relies on.
    DADE_ASSERT(dade_are_same_shape(src0, dst) && dade_is_contiguous(dst) && dade_is_contiguous(src0));
    DADE_ASSERT(dst->type == DADE_TYPE_F32 && src1->type == DADE_TYPE_F32);

    // window strides and offset in bytes of dst
    const int64_t nb1     = dst->op_params[0];
    const int64_t nb2     = dst->op_params[1];
    const int64_t nb3     = dst->op_params[2];
    const int64_t offset  = dst->op_params[3];
    // With this flag set, the copy and the barrier are both skipped and dst is expected to hold
    // src0's values already.
    const bool    inplace = dst->op_params[4] != 0;

    if (!inplace) {
        if (params->ith == 0) {
            // the window is added to a copy of src0
            memcpy(dst->data, src0->data, dade_nbytes(dst));
        }
        // Every thread waits until the copy is complete; otherwise thread 0 could still be copying
        // over sums another thread had written. The call stays outside the ith test because all
        // threads must reach it.
        dade_barrier(params->threadpool);
    }

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t nb0  = (int64_t) dade_element_size(src0);

    // The window lies inside dst (and src0): its last element must fit whole,
    // not only start inside. Negative strides or offsets (slot values of 2^31
    // and more) are refused.
    DADE_ASSERT(nb1 >= 0 && nb2 >= 0 && nb3 >= 0 && offset >= 0);
    // An empty dimension counts as index 0 here, so that an index of -1 cannot pull the computed
    // end below the window's start.
    const int64_t im0 = ne10 > 0 ? ne10 - 1 : 0;
    const int64_t im1 = ne11 > 0 ? ne11 - 1 : 0;
    const int64_t im2 = ne12 > 0 ? ne12 - 1 : 0;
    const int64_t im3 = ne13 > 0 ? ne13 - 1 : 0;
    // Byte position of the window's last element. For a 3 x 2 window with nb1 = 40 and offset 8 it
    // is 8 + 2 * 4 + 1 * 40 = 56, so the tensor must have at least 60 bytes.
    const int64_t last = offset + im0 * nb0 + im1 * nb1 + im2 * nb2 + im3 * nb3;
    DADE_ASSERT(last + nb0 <= (int64_t) dade_nbytes(dst) && last + nb0 <= (int64_t) dade_nbytes(src0));
    DADE_ASSERT(src1->nb[0] == sizeof(float));

    const int64_t nr = dade_nrows(src1);
    int64_t       ir0, ir1;
    // The rows shared out are those of src1, so threads divide the window and not the whole of
    // dst.
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, ne11, ne12, &i1, &i2, &i3);
        const int64_t pos = offset + i1 * nb1 + i2 * nb2 + i3 * nb3;
        const float * a   = (const float *) ((const char *) src0->data + pos);
        const float * b   = (const float *) dade_ops_row(src1, i1, i2, i3);
        float *       y   = (float *) ((char *) dst->data + pos);
        for (int64_t i = 0; i < ne10; ++i) {
            // The left operand is read from src0, not from dst, so the sum does not depend on
            // whether the copy was made.
            y[i] = a[i] + b[i];
        }
    }
}
