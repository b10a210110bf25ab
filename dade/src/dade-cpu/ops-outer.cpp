// OUT_PROD: dst[i0, i1, i2, i3] = sum over i01 of src0[i0, i01, i02, i03] *
// src1[i1, i01, i2, i3], the sum of the outer products of matching rows.
// Every element is one chain of fused multiply-adds over i01 in ascending
// order from +0, so the result does not depend on the thread count, the
// tiling or the vector width. src0 is f32 (shared over the slice
// dimensions), f16, or a type converted to f32 row by row.

#include "ops-misc.h"
#include "quants.h"

#include <algorithm>

namespace {

inline float src1_at(const struct dade_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return *(const float *) dade_ops_at(t, i0, i1, i2, i3);
}

// Whether the AVX-512 form updates the rows: it holds six rows where the
// AVX2 form holds three.
bool wide_rows() {
#if DADE_OPS_HAVE_AVX2
    return dade_ops_use_avx2() && dade_cpu_x86_avx512() && !dade_cpu_quants_limited_to_avx2();
#else
    return false;
#endif
}

// Up to three dst rows of one slice (six in the AVX-512 form, wide)
// against m source rows from x, each x row read once for all the rows;
// with first, the chains begin at +0 instead of at y.
void axpy_rows(int64_t n, int64_t m, float * const * y, int rows, const float * x, size_t row_stride,
               const float * s, int64_t s_stride, bool first, bool wide) {
#if DADE_OPS_HAVE_AVX2
    if (wide) {
        dade::cpu::ops_misc_avx512::axpy_rows_f32(n, m, y, rows, x, row_stride, s, s_stride, first);
        return;
    }
    if (dade_ops_use_avx2()) {
        dade::cpu::ops_misc_avx2::axpy_rows_f32(n, m, y, rows, x, row_stride, s, s_stride, first);
        return;
    }
#else
    (void) wide;
#endif
    const char * xb = (const char *) x;
    for (int r = 0; r < rows; ++r) {
        for (int64_t k = 0; k < n; ++k) {
            float acc = first ? 0.0f : y[r][k];
            for (int64_t j = 0; j < m; ++j) {
                acc = fmaf(((const float *) (xb + (size_t) j * row_stride))[k], s[r * s_stride + j], acc);
            }
            y[r][k] = acc;
        }
    }
}

// Source rows a pass of the f32 path takes, elements of a block of
// columns, and dst rows a group takes: a block of src0 (256 rows of 256
// columns, 256 KiB) and the group's src1 values (24 rows of a few thousand
// keys when src1 is an attention's scores) stay in the core's second-level
// cache while the group meets them. Each tile keeps its sums in registers
// for the whole pass: passes of 64 rows loaded and stored them four times
// as often, and an attention's value product (1,280 keys, 128 columns) ran
// about 15% slower.
constexpr int64_t ROWS_PER_PASS    = 256;
constexpr int64_t COLUMNS_PER_PASS = 256;
constexpr int64_t GROUP_ROWS       = 24;
// dst rows one call of axpy_rows holds in registers: three in the AVX2
// form's sixteen registers, six in the AVX-512 form's 32.
constexpr int TILE_ROWS      = 3;
constexpr int WIDE_TILE_ROWS = 6;

enum class path { f32, f16, converted };

} // namespace

void dade_ops_axpy_f32(int64_t n, float * y, const float * x, float s) {
#if DADE_OPS_HAVE_AVX2
    if (dade_ops_use_avx2()) {
        dade::cpu::ops_misc_avx2::axpy_f32(n, y, x, s);
        return;
    }
#endif
    for (int64_t k = 0; k < n; ++k) {
        y[k] = fmaf(x[k], s, y[k]);
    }
}

void dade_compute_forward_out_prod(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];

    path p;
    if (src0->type == DADE_TYPE_F32) {
        p = path::f32;
    } else if (src0->type == DADE_TYPE_F16) {
        p = path::f16;
    } else if (dade_ops_is_block_row_type(src0->type)) {
        p = path::converted;
    } else {
        DADE_ABORT("fatal error");
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb00 = src0->nb[0], nb0 = dst->nb[0];

    switch (p) {
        case path::f32:
            DADE_ASSERT(dst->type == DADE_TYPE_F32);
            DADE_ASSERT(src1->type == DADE_TYPE_F32);
            DADE_ASSERT(ne0 == ne00);
            DADE_ASSERT(ne1 == ne10);
            DADE_ASSERT(ne2 == ne12);
            DADE_ASSERT(ne3 == ne13);
            DADE_ASSERT(ne02 > 0 && ne2 % ne02 == 0);
            DADE_ASSERT(ne03 > 0 && ne3 % ne03 == 0);
            DADE_ASSERT(nb00 == sizeof(float));
            DADE_ASSERT(nb0 == sizeof(float));
            break;
        case path::f16:
            DADE_ASSERT(src1->type == DADE_TYPE_F32);
            DADE_ASSERT(dst->type == DADE_TYPE_F32);
            DADE_ASSERT(ne02 == ne12);
            DADE_ASSERT(ne03 == ne13);
            DADE_ASSERT(ne2 == ne12);
            DADE_ASSERT(ne3 == ne13);
            DADE_ASSERT(nb00 == sizeof(dade_fp16_t));
            DADE_ASSERT(nb0 == sizeof(float));
            DADE_ASSERT(ne0 == ne00);
            DADE_ASSERT(ne1 == ne10);
            break;
        case path::converted:
            DADE_ASSERT(ne02 == ne12);
            DADE_ASSERT(ne03 == ne13);
            DADE_ASSERT(ne2 == ne12);
            DADE_ASSERT(ne3 == ne13);
            DADE_ASSERT(nb00 == dade_type_size(src0->type));
            DADE_ASSERT(nb0 == sizeof(float));
            DADE_ASSERT(ne0 == ne00);
            DADE_ASSERT(ne1 == ne10);
            // src1 is read as f32 values and dst written as f32, as in the
            // other two paths
            DADE_ASSERT(src1->type == DADE_TYPE_F32);
            DADE_ASSERT(dst->type == DADE_TYPE_F32);
            break;
    }
    // Row i01 of src1 is read for every row i01 of src0: the two must have
    // the same number of rows, or the reads run past src1.
    DADE_ASSERT(ne11 == ne01);
    // the clear covers dst's elements from the start of its data
    DADE_ASSERT(dade_is_contiguous(dst));

    float * scratch = NULL;
    if (p != path::f32) {
        // one converted row per thread, a cache line between neighbours
        DADE_ASSERT(params->wdata != NULL &&
                    params->wsize >= (size_t) params->nth * (size_t) (ne0 + DADE_OPS_SLICE_PAD) * sizeof(float));
        scratch = (float *) params->wdata + (int64_t) params->ith * (ne0 + DADE_OPS_SLICE_PAD);
    }

    const int64_t nr = ne1 * ne2 * ne3;
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);

    if (p == path::f32 && ne01 > 0) {
        // groups of dst rows, each taking the source rows in passes of
        // blocks and the elements in blocks of columns, in tiles of one
        // slice: the group's src1 values and a block of src0 stay in the
        // core's cache while the group meets them, and each element is
        // still one chain in ascending source-row order (begun at +0 by the
        // first pass, so no clear is needed), kept in dst between passes
        const int64_t r2 = ne2 / ne02, r3 = ne3 / ne03;
        const bool    transposed = src1->nb[1] == sizeof(float) && src1->nb[0] % sizeof(float) == 0;
        const bool    wide       = wide_rows();
        const int64_t tile_rows  = wide ? WIDE_TILE_ROWS : TILE_ROWS;
        float         s[GROUP_ROWS * ROWS_PER_PASS];
        for (int64_t g0 = ir0; g0 < ir1; g0 += GROUP_ROWS) {
            const int64_t g1 = std::min(ir1, g0 + GROUP_ROWS);
            for (int64_t j0 = 0; j0 < ne01; j0 += ROWS_PER_PASS) {
                const int64_t m = std::min(ROWS_PER_PASS, ne01 - j0);
                if (!transposed) {
                    for (int64_t ir = g0; ir < g1; ++ir) {
                        int64_t i1, i2, i3;
                        dade_ops_row_index(ir, ne1, ne2, &i1, &i2, &i3);
                        for (int64_t j = 0; j < m; ++j) {
                            s[(ir - g0) * ROWS_PER_PASS + j] = src1_at(src1, i1, j0 + j, i2, i3);
                        }
                    }
                }
                for (int64_t c0 = 0; c0 < ne0; c0 += COLUMNS_PER_PASS) {
                    const int64_t cn = std::min(COLUMNS_PER_PASS, ne0 - c0);
                    for (int64_t ir = g0; ir < g1;) {
                        int64_t i1, i2, i3;
                        dade_ops_row_index(ir, ne1, ne2, &i1, &i2, &i3);
                        const int rows = (int) std::min<int64_t>({ tile_rows, g1 - ir, ne1 - i1 });
                        float *   y[WIDE_TILE_ROWS];
                        for (int r = 0; r < rows; ++r) {
                            y[r] = (float *) dade_ops_row(dst, i1 + r, i2, i3) + c0;
                        }
                        // a transposed src1 (an attention's scores or
                        // queries) is read in place: its values for one dst
                        // row lie side by side
                        const float * sv       = s + (ir - g0) * ROWS_PER_PASS;
                        int64_t       s_stride = ROWS_PER_PASS;
                        if (transposed) {
                            sv       = (const float *) dade_ops_at(src1, i1, j0, i2, i3);
                            s_stride = (int64_t) (src1->nb[0] / sizeof(float));
                        }
                        const float * x = (const float *) dade_ops_row(src0, j0, i2 / r2, i3 / r3) + c0;
                        axpy_rows(cn, m, y, rows, x, src0->nb[1], sv, s_stride, j0 == 0, wide);
                        ir += rows;
                    }
                }
            }
        }
        return;
    }

    if (params->ith == 0) {
        const int64_t n = ne0 * ne1 * ne2 * ne3;
        if (n > 0) {
            memset(dst->data, 0, (size_t) n * sizeof(float));
        }
    }
    dade_barrier(params->threadpool);

    if (ne01 <= 0) {
        return;
    }

    const dade_to_float_t to_float = p == path::converted ? dade_ops_to_float(src0->type) : NULL;
    DADE_ASSERT(p == path::f16 || to_float != NULL);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        dade_ops_row_index(ir, ne1, ne2, &i1, &i2, &i3);
        float * y = (float *) dade_ops_row(dst, i1, i2, i3);
        for (int64_t i01 = 0; i01 < ne01; ++i01) {
            const char * x = dade_ops_row(src0, i01, i2, i3);
            if (p == path::f16) {
                dade_fp16_to_fp32_row((const dade_fp16_t *) x, scratch, ne00);
            } else {
                to_float(x, scratch, ne00);
            }
            dade_ops_axpy_f32(ne0, y, scratch, src1_at(src1, i1, i01, i2, i3));
        }
    }
}
