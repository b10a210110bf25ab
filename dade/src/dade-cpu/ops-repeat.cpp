// REPEAT (tiling to a larger shape), REPEAT_BACK (its gradient: the tiles
// summed back onto the small shape) and CONCAT (two tensors joined along one
// dimension, in batches of whole rows, block by block for quantised types).

#include "ops-misc.h"

namespace {

// Row x (`row` bytes) `times` times over into y. A row of one element (a
// rotation's pair value doubled) is stored directly instead of by a
// library call per copy.
template <typename E> void one_element_times(char * y, const char * x, int32_t times) {
    // The value is loaded once, before the first store, and moved with fixed-size copies that need
    // no alignment on either side.
    E v;
    memcpy(&v, x, sizeof(E));
    for (int32_t i = 0; i < times; ++i) {
        memcpy(y + (size_t) i * sizeof(E), &v, sizeof(E));
    }
}

// The choice is by row bytes, not element type: a row of two 16-bit elements also takes the 4-byte
// case, which is correct because only bit patterns are moved.
void row_times(char * y, const char * x, size_t row, int32_t times) {
    switch (row) {
        case 2: return one_element_times<uint16_t>(y, x, times);
        case 4: return one_element_times<uint32_t>(y, x, times);
        default:
            for (int32_t i = 0; i < times; ++i) {
                memcpy(y + (size_t) i * row, x, row);
            }
    }
}

// Copies the bit patterns of a tile: element size 2 or 4.
void repeat_rows(const struct dade_tensor * src0, struct dade_tensor * dst, size_t esize) {
    DADE_ASSERT(dade_can_repeat(src0, dst));
    // Only the elements within a row must be packed, since whole rows are copied as bytes. Rows
    // and planes are addressed through their strides and may have gaps.
    DADE_ASSERT(dst->nb[0] == esize);
    DADE_ASSERT(src0->nb[0] == esize);

    const int32_t ne00 = (int32_t) src0->ne[0], ne01 = (int32_t) src0->ne[1];
    const int32_t ne02 = (int32_t) src0->ne[2], ne03 = (int32_t) src0->ne[3];
    // Tile counts per dimension. A source of 2 x 3 repeated to 4 x 9 has nr0 = 2 and nr1 = 3.
    const int32_t nr0 = (int32_t) (dst->ne[0] / src0->ne[0]), nr1 = (int32_t) (dst->ne[1] / src0->ne[1]);
    const int32_t nr2 = (int32_t) (dst->ne[2] / src0->ne[2]), nr3 = (int32_t) (dst->ne[3] / src0->ne[3]);
    const size_t  row = (size_t) ne00 * esize;

    // Each tile loop (i) sits directly outside its source loop (k), so destination rows are
    // written in ascending order while the source rows are read again for every tile.
    for (int32_t i3 = 0; i3 < nr3; ++i3) {
        for (int32_t k3 = 0; k3 < ne03; ++k3) {
            for (int32_t i2 = 0; i2 < nr2; ++i2) {
                for (int32_t k2 = 0; k2 < ne02; ++k2) {
                    for (int32_t i1 = 0; i1 < nr1; ++i1) {
                        for (int32_t k1 = 0; k1 < ne01; ++k1) {
                            const char * x = (const char *) src0->data + k1 * src0->nb[1] + k2 * src0->nb[2] +
                                             k3 * src0->nb[3];
                            // Source row k of tile i lands at i * ne + k in each dimension: with
                            // ne01 = 3, row 1 of tile 2 goes to destination row 7. The nr0 copies
                            // along the row are left to row_times.
                            char * y = (char *) dst->data + (int64_t) (i3 * ne03 + k3) * dst->nb[3] +
                                       (int64_t) (i2 * ne02 + k2) * dst->nb[2] +
                                       (int64_t) (i1 * ne01 + k1) * dst->nb[1];
                            row_times(y, x, row, nr0);
                        }
                    }
                }
            }
        }
    }
}

// Elements of `size` bytes (a constant, so that each is one move) `stride`
// bytes apart into packed rows.
template <size_t size>
void concat_strided_rows(char * dst, size_t dst_row_stride, const char * src_data, size_t src_row_stride,
                         size_t stride, int64_t ne, int64_t nrows) {
    for (int64_t r = 0; r < nrows; ++r) {
        const char * x = src_data + r * src_row_stride;
        char *       y = dst + r * dst_row_stride;
        for (int64_t e = 0; e < ne; ++e) {
            memcpy(y + e * size, x + e * stride, size);
        }
    }
}

// Byte copy of `nrows` rows of `ne` elements; the destination rows are
// packed whatever the source's element stride. Short rows (a convolution's
// carried columns beside a decoded token's one) are moved inline rather than
// by a library call each.
void dade_concat_copy_rows(char * dst, size_t dst_row_stride, const struct dade_tensor * src, const char * src_data,
                           size_t src_row_stride, int64_t ne, int64_t nrows) {
    // Leaves early so that an empty source, which concat may be given, adds nothing and its
    // address is never read.
    if (ne < 1 || nrows < 1) {
        return;
    }
    const size_t size = dade_type_size(src->type);
    // Packed elements can move as whole rows. Quantised types must come this way, as their size is
    // that of a block and ne counts elements; dade_row_size turns the count into bytes.
    if (size == src->nb[0]) {
        const size_t bytes = dade_row_size(src->type, ne);
        // The length test is made once per batch and not once per row, since all rows of the batch
        // have the same length.
        if (bytes <= 32) {
            for (int64_t r = 0; r < nrows; ++r) {
                dade_ops_copy_short(dst + r * dst_row_stride, src_data + r * src_row_stride, bytes);
            }
            return;
        }
        for (int64_t r = 0; r < nrows; ++r) {
            memcpy(dst + r * dst_row_stride, src_data + r * src_row_stride, bytes);
        }
        return;
    }
    const size_t stride = src->nb[0];
    // The size is turned into a template constant here, so that each element copy has a fixed
    // length. Any other element size aborts instead of falling back to a slower loop.
    switch (size) {
        case 1: concat_strided_rows<1>(dst, dst_row_stride, src_data, src_row_stride, stride, ne, nrows); return;
        case 2: concat_strided_rows<2>(dst, dst_row_stride, src_data, src_row_stride, stride, ne, nrows); return;
        case 4: concat_strided_rows<4>(dst, dst_row_stride, src_data, src_row_stride, stride, ne, nrows); return;
        case 8: concat_strided_rows<8>(dst, dst_row_stride, src_data, src_row_stride, stride, ne, nrows); return;
        default: DADE_ABORT("unsupported element size");
    }
}

} // namespace

// Only the element size matters for tiling, so types of equal width share one path and no value is
// ever converted. Types not listed abort, even those whose elements are 2 or 4 bytes wide.
void dade_compute_forward_repeat(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    size_t                     esize;
    switch (src0->type) {
        case DADE_TYPE_F16:
        case DADE_TYPE_I16:
        case DADE_TYPE_BF16: esize = 2; break;
        case DADE_TYPE_F32:
        case DADE_TYPE_I32:  esize = 4; break;
        default:             DADE_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    repeat_rows(src0, dst, esize);
}

// Every destination element receives the sum of all its copies: a source row 1, 2, 3, 4 folded
// onto two elements gives 1 + 3 = 4 and 2 + 4 = 6. One thread does it all, because different tiles
// add into the same destination rows.
void dade_compute_forward_repeat_back(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0->type != DADE_TYPE_F32) {
        DADE_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    // The arguments are swapped compared with REPEAT: here the source is the large shape and dst
    // the small one, and the tile counts below are source over destination.
    DADE_ASSERT(dade_can_repeat(dst, src0));
    DADE_ASSERT(dst->nb[0] == sizeof(float));
    DADE_ASSERT(src0->nb[0] == sizeof(float));

    const int32_t ne0 = (int32_t) dst->ne[0], ne1 = (int32_t) dst->ne[1];
    const int32_t ne2 = (int32_t) dst->ne[2], ne3 = (int32_t) dst->ne[3];
    const int32_t nr0 = (int32_t) (src0->ne[0] / dst->ne[0]), nr1 = (int32_t) (src0->ne[1] / dst->ne[1]);
    const int32_t nr2 = (int32_t) (src0->ne[2] / dst->ne[2]), nr3 = (int32_t) (src0->ne[3] / dst->ne[3]);

    // The destination is summed into, so it must be zero first. One memset does when there are no
    // gaps; otherwise each row is cleared alone, so that bytes between the rows, which may belong
    // to another tensor, are left as they are.
    if (dade_is_contiguous(dst)) {
        memset(dst->data, 0, (size_t) dade_nelements(dst) * sizeof(float));
    } else {
        for (int32_t k3 = 0; k3 < ne3; ++k3) {
            for (int32_t k2 = 0; k2 < ne2; ++k2) {
                for (int32_t k1 = 0; k1 < ne1; ++k1) {
                    memset((char *) dst->data + k1 * dst->nb[1] + k2 * dst->nb[2] + k3 * dst->nb[3], 0,
                           (size_t) ne0 * sizeof(float));
                }
            }
        }
    }

    for (int32_t i3 = 0; i3 < nr3; ++i3) {
        for (int32_t k3 = 0; k3 < ne3; ++k3) {
            for (int32_t i2 = 0; i2 < nr2; ++i2) {
                for (int32_t k2 = 0; k2 < ne2; ++k2) {
                    for (int32_t i1 = 0; i1 < nr1; ++i1) {
                        for (int32_t k1 = 0; k1 < ne1; ++k1) {
                            // y depends only on the k indices, so every tile comes back to the
                            // same destination row, while xr moves on with the i indices as well.
                            float * y = (float *) ((char *) dst->data + k1 * dst->nb[1] + k2 * dst->nb[2] +
                                                   k3 * dst->nb[3]);
                            const char * xr = (const char *) src0->data +
                                              (int64_t) (i3 * ne3 + k3) * src0->nb[3] +
                                              (int64_t) (i2 * ne2 + k2) * src0->nb[2] +
                                              (int64_t) (i1 * ne1 + k1) * src0->nb[1];
                            for (int32_t i0 = 0; i0 < nr0; ++i0) {
                                // Tiles along the row lie ne0 elements apart. They are added in
                                // ascending order in single precision, and changing that order
                                // could change the rounding.
                                const float * x = (const float *) (xr + (int64_t) i0 * ne0 * src0->nb[0]);
                                for (int32_t k = 0; k < ne0; ++k) {
                                    y[k] += x[k];
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

void dade_compute_forward_concat(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    const int32_t dim = dst->op_params[0];
    DADE_ASSERT(dim >= 0 && dim < 4);
    // the rows read from each source are the rows of dst they land in
    DADE_ASSERT(src0->type == dst->type && src1->type == dst->type);
    // Along dim the lengths add up; in every other dimension both sources must equal dst. Joining
    // 5 x 2 and 5 x 3 along dimension 1 therefore needs a dst of 5 x 5.
    for (int d = 0; d < 4; ++d) {
        DADE_ASSERT(dst->ne[d] == (d == dim ? src0->ne[d] + src1->ne[d] : src0->ne[d]));
        DADE_ASSERT(d == dim || src1->ne[d] == src0->ne[d]);
    }
    DADE_ASSERT(dst->nb[0] == dade_type_size(dst->type));
    if (dade_is_quantized(dst->type)) {
        // Blocks can only be moved as whole packed rows. A different stride would send the copy
        // down the per-element path, which knows nothing of blocks.
        DADE_ASSERT(src0->nb[0] == dst->nb[0] && src1->nb[0] == dst->nb[0]);
    }
    if (dim == 0) {
        // The join must fall on a block boundary, or the second source would have to begin in the
        // middle of a block.
        const int64_t bs = dade_blck_size(dst->type);
        DADE_ASSERT(src0->ne[0] % bs == 0 && src1->ne[0] % bs == 0);
    }

    // Byte position in each destination row where the second source begins: 12 for f32 with three
    // elements from the first. It is used only when joining along dimension 0.
    const size_t offset1 = dim == 0 ? dade_row_size(dst->type, src0->ne[0]) : 0;

    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t nr  = dade_nrows(dst);
    // a conv window's unit gives each task the block of rows its copy and
    // convolution read after it (the static form of dade_ops_rows)
    dade_ops_rows rows(params, nr);
    // The ranges handed out are in destination rows, so a thread writes only rows within the
    // ranges it was given.
    for (int64_t ir0, ir1; rows.next(&ir0, &ir1);) {
        for (int64_t ir = ir0; ir < ir1;) {
            const int64_t i1 = ir % ne1;
            const int64_t i2 = (ir / ne1) % ne2;
            const int64_t i3 = ir / (ne1 * ne2);

            // A batch is cut at the end of the thread's range and at the end of the plane, because
            // a single row stride is valid only within one plane. It is always at least 1, so the
            // loop advances.
            int64_t n = ir1 - ir;
            if (ne1 - i1 < n) {
                n = ne1 - i1;
            }
            if (n > 32) {
                n = 32;
            }
            // A batch must come from one source only. With 6 rows from the first source and 4 from
            // the second, a range of 0-10 is done as rows 0-5 and then 6-9. Joins along dimensions
            // 2 and 3 need no such cut, as a batch never leaves its plane.
            if (dim == 1 && i1 < src0->ne[1] && src0->ne[1] - i1 < n) {
                n = src0->ne[1] - i1;
            }

            char * y = dade_ops_row(dst, i1, i2, i3);

            if (dim == 0) {
                // Both sources have every destination row here, so the same row indices serve
                // both; the two parts are written side by side in each row of the batch.
                dade_concat_copy_rows(y, dst->nb[1], src0, dade_ops_row(src0, i1, i2, i3), src0->nb[1], src0->ne[0], n);
                dade_concat_copy_rows(y + offset1, dst->nb[1], src1, dade_ops_row(src1, i1, i2, i3), src1->nb[1],
                                      src1->ne[0], n);
            } else {
                // Row position within the source, indexed by dimension so that the one named by
                // dim can be tested and shifted. Entry 0 is only a filler, since dim is at least 1
                // here.
                int64_t j[4] = { 0, i1, i2, i3 };
                if (j[dim] < src0->ne[dim]) {
                    dade_concat_copy_rows(y, dst->nb[1], src0,
                                          (const char *) src0->data + j[1] * src0->nb[1] + j[2] * src0->nb[2] +
                                              j[3] * src0->nb[3],
                                          src0->nb[1], src0->ne[0], n);
                } else {
                    // Rows past the first source are counted from the start of the second: with 6
                    // rows in the first, destination row 6 reads row 0 of the second.
                    j[dim] -= src0->ne[dim];
                    dade_concat_copy_rows(y, dst->nb[1], src1,
                                          (const char *) src1->data + j[1] * src1->nb[1] + j[2] * src1->nb[2] +
                                              j[3] * src1->nb[3],
                                          src1->nb[1], src1->ne[0], n);
                }
            }
            ir += n;
        }
    }
}
