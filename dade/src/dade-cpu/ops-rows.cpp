// Row gather and scatter: GET_ROWS gathers table rows into a dense f32 (or
// i32) result, SET_ROWS stores rows into a destination of any type with a
// conversion from f32, GET_ROWS_BACK adds gradient rows into a zeroed table.

#include "ops.h"

#include <algorithm>

// Each thread takes a block of the flattened index list in src1, turns each position into (i10,
// i11, i12), reads the row number stored there and copies or widens that table row into the
// matching place in dst. Row numbers may repeat, because the table is only read and each position
// has its own destination row; for the same reason the threads need no barrier.
void dade_compute_forward_get_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    const enum dade_type type = src0->type;
    // Stays NULL for the four types that have a case of their own in the row loop. A type that
    // reaches that loop's default case has been given a non-NULL converter here.
    dade_to_float_t      to_float = NULL;
    switch (type) {
        case DADE_TYPE_F32:
        case DADE_TYPE_I32:
        case DADE_TYPE_F16:
        case DADE_TYPE_BF16:
            break;
        case DADE_TYPE_Q8_K:
        case DADE_TYPE_I8:
        case DADE_TYPE_I16:
        case DADE_TYPE_I64:
        case DADE_TYPE_F64:
            DADE_ABORT("fatal error");
        default:
            to_float = dade_ops_to_float(type);
            if (to_float == NULL) {
                DADE_ABORT("fatal error"); // q8_1 and the retired type numbers
            }
            break;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    DADE_ASSERT(src1->type == DADE_TYPE_I32);
    // i32 rows are copied bit for bit, so an i32 table needs an i32 result; the other accepted
    // types end up as f32.
    DADE_ASSERT(dst->type == (type == DADE_TYPE_I32 ? DADE_TYPE_I32 : DADE_TYPE_F32));
    // sizeof(float) also fits the i32 result, as both are four bytes wide; the copy of ne00 * 4
    // bytes below relies on that.
    DADE_ASSERT(dst->nb[0] == sizeof(float) && dst->ne[0] == ne00);
    DADE_ASSERT(src0->nb[0] == dade_type_size(type)); // table rows are read densely

    const int64_t nr = dade_nelements(src1);
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);

    const char * s  = (const char *) src0->data;
    const char * id = (const char *) src1->data;
    char *       d  = (char *) dst->data;

    for (int64_t i = ir0; i < ir1; ++i) {
        // Splits the flat position into index coordinates, innermost first. With ne10 = 3 and ne11
        // = 2, i = 10 gives i12 = 10 / 6 = 1, i11 = 4 / 3 = 1 and i10 = 10 - 6 - 3 = 1.
        const int64_t i12 = i / (ne11 * ne10);
        const int64_t i11 = (i - i12 * ne11 * ne10) / ne10;
        const int64_t i10 = i - i12 * ne11 * ne10 - i11 * ne10;

        int32_t i01;
        // Addressed through the byte strides, so src1 may be a view with gaps, and read with
        // memcpy so that no alignment is assumed.
        memcpy(&i01, id + i10 * nb10 + i11 * nb11 + i12 * nb12, sizeof(i01));
        // Has to come before the row address is formed: a negative number, or one of ne01 and
        // above, would point outside the table slice.
        DADE_ASSERT(i01 >= 0 && i01 < ne01);

        // i11 and i12 also select the slice of the table, so index column i11 looks up rows in
        // table slice i11 and not in slice 0.
        const char * row = s + i01 * nb01 + i11 * nb02 + i12 * nb03;
        char *       out = d + i10 * nb1 + i11 * nb2 + i12 * nb3;
        switch (type) {
            case DADE_TYPE_F32:
            case DADE_TYPE_I32:
                memcpy(out, row, (size_t) ne00 * 4);
                break;
            case DADE_TYPE_F16:
                dade_cpu_fp16_to_fp32((const dade_fp16_t *) row, (float *) out, ne00);
                break;
            case DADE_TYPE_BF16:
                dade_cpu_bf16_to_fp32((const dade_bf16_t *) row, (float *) out, ne00);
                break;
            default:
                to_float(row, (float *) out, ne00);
                break;
        }
    }
}

// The reverse addressing of get_rows: source row i is read in order and the index decides which
// destination row it lands in. Threads divide the source rows, and each walks its own rows through
// all the outer slices.
void dade_compute_forward_set_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    const enum dade_type st = src0->type;
    if (st != DADE_TYPE_F32 && st != DADE_TYPE_F16 && st != DADE_TYPE_BF16) {
        DADE_ABORT("src0->type = %d (%s) not supported", (int) st, dade_type_name(st));
    }
    const enum dade_type it = src1->type;
    if (it != DADE_TYPE_I32 && it != DADE_TYPE_I64) {
        DADE_ABORT("src1->type = %d (%s) not supported", (int) it, dade_type_name(it));
    }

    const enum dade_type    dt         = dst->type;
    // Equal half-precision types are copied raw and need no converter. f32 is left out on purpose
    // of this shortcut, so an f32 source goes through from_float even when the destination is f32
    // too.
    const bool              same       = st == dt && st != DADE_TYPE_F32;
    const dade_from_float_t from_float = same ? NULL : dade_ops_from_float(dt);
    if (!same && from_float == NULL) {
        // no conversion from f32 into this type: the rows cannot be stored
        DADE_ABORT("dst->type = %d (%s) not supported", (int) dt, dade_type_name(dt));
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
    const int64_t ne1 = dst->ne[1];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    int64_t ir0, ir1;
    dade_ops_block_range(ne01, params->ith, params->nth, &ir0, &ir1);
    // A thread without rows leaves before the layout checks and before it asks for work-buffer
    // space.
    if (ne02 < 1 || ne03 < 1 || ir0 >= ir1) {
        return;
    }

    DADE_ASSERT(src0->nb[0] == dade_type_size(st));
    DADE_ASSERT(dst->ne[0] == ne00 && dst->nb[0] == dade_type_size(dt));

    // f16 and bf16 rows into another type are widened first, through this
    // thread's slice of the work buffer (in whole destination blocks)
    const int64_t bs       = dade_blck_size(dt);
    float         fallback[DADE_OPS_FALLBACK_FLOATS];
    int64_t       cap      = 0;
    float *       wbuf     = NULL;
    if (!same && st != DADE_TYPE_F32) {
        wbuf = dade_ops_thread_slice(params, ne00, bs, fallback, DADE_OPS_FALLBACK_FLOATS, &cap);
    }
    const size_t bts = dade_type_size(dt);

    const char * s   = (const char *) src0->data;
    const char * idx = (const char *) src1->data;
    char *       d   = (char *) dst->data;

    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i = ir0; i < ir1; ++i) {
                // The index list wraps over the outer dimensions: with ne11 = 1 all i02 slices
                // share one list, and with ne11 = 2 slice i02 = 3 uses list 1.
                const char * p = idx + i * nb10 + (i02 % ne11) * nb11 + (i03 % ne12) * nb12;
                int64_t      i1;
                if (it == DADE_TYPE_I32) {
                    int32_t v;
                    memcpy(&v, p, sizeof(v));
                    // 32-bit indices are widened, so the range check and the address arithmetic
                    // below are the same for both index types.
                    i1 = v;
                } else {
                    memcpy(&i1, p, sizeof(i1));
                }
                DADE_ASSERT(i1 >= 0 && i1 < ne1);

                const char * row = s + i * nb01 + i02 * nb02 + i03 * nb03;
                char *       out = d + i1 * nb1 + i02 * nb2 + i03 * nb3;
                if (same) {
                    memcpy(out, row, dade_row_size(st, ne00));
                } else if (st == DADE_TYPE_F32) {
                    from_float((const float *) row, out, ne00);
                } else {
                    // Widens and converts the row piecewise, because it may be longer than the
                    // buffer. cap must be a positive multiple of bs, or a piece would start in the
                    // middle of a destination block.
                    for (int64_t k0 = 0; k0 < ne00; k0 += cap) {
                        const int64_t n = std::min(cap, ne00 - k0);
                        if (st == DADE_TYPE_F16) {
                            dade_fp16_to_fp32_row((const dade_fp16_t *) row + k0, wbuf, n);
                        } else {
                            dade_bf16_to_fp32_row((const dade_bf16_t *) row + k0, wbuf, n);
                        }
                        // Blocks, not values, give the output offset. With bs = 32, cap = 64 and
                        // ne00 = 160 the pieces start at k0 = 0, 64 and 128 and are written at
                        // blocks 0, 2 and 4.
                        from_float(wbuf, out + (size_t) (k0 / bs) * bts, n);
                    }
                }
            }
        }
    }
}

// Thread 0 does all the work. Several source rows may add into one destination row, and splitting
// them among threads would make the += updates race.
void dade_compute_forward_get_rows_back(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    const bool is_f16 = src0->type == DADE_TYPE_F16;
    if (!is_f16 && src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }

    const int64_t nc = src0->ne[0];
    const int64_t nr = dade_nelements(src1);

    DADE_ASSERT(dade_is_contiguous(dst));
    // Rows that no index names must come out as zero, and the others are built up by adding, so
    // the clearing comes first. The contiguity check before it ensures that the dade_nbytes range
    // holds the tensor's values without gaps.
    memset(dst->data, 0, dade_nbytes(dst));
    DADE_ASSERT(dst->ne[0] == nc);
    if (is_f16) {
        DADE_ASSERT(src0->nb[0] == sizeof(dade_fp16_t));
    } else {
        DADE_ASSERT(src0->nb[0] == sizeof(float));
    }
    DADE_ASSERT(src1->type == DADE_TYPE_I32);

    const int32_t * ids = (const int32_t *) src1->data;
    for (int64_t i = 0; i < nr; ++i) {
        // Repeated ids accumulate: with ids { 2, 0, 2 }, row 2 receives source rows 0 and 2, row 0
        // receives source row 1, and row 1 stays zero.
        const int32_t r = ids[i];
        DADE_ASSERT(r >= 0 && r < dst->ne[1]);
        float *      y = (float *) ((char *) dst->data + r * dst->nb[1]);
        const char * x = (const char *) src0->data + i * src0->nb[1];
        if (is_f16) {
            const dade_fp16_t * xh = (const dade_fp16_t *) x;
            for (int64_t j = 0; j < nc; ++j) {
                // The 16 bits of the half value index a table of f32 values, so the sum itself is
                // done in f32.
                y[j] += dade_table_f32_f16[xh[j]];
            }
        } else {
            const float * xf = (const float *) x;
            for (int64_t j = 0; j < nc; ++j) {
                y[j] += xf[j];
            }
        }
    }
}
