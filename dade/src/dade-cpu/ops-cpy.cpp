// Copy kernels: DUP, CPY and CONT. Every element of src0 lands in the
// destination element of the same row-major rank, whatever the two shapes
// and strides; equal types are copied byte for byte, plain number formats
// are converted element by element, float rows are packed into block types
// with the type's row quantiser and block types are unpacked into f32.

#include "ops.h"
#include "dade-common.h"
#include "kernels.h"

#include <algorithm>

namespace {

// Destination coordinates of a running rank, advanced without a division per
// element: the counters always hold the coordinates of the rank reached.
struct dst_walk {
    int64_t ne0, ne1, ne2, ne3;
    int64_t i10 = 0, i11 = 0, i12 = 0, i13 = 0;

    dst_walk(int64_t e0, int64_t e1, int64_t e2, int64_t e3) : ne0(e0), ne1(e1), ne2(e2), ne3(e3) {}

    void step() {
        if (++i10 == ne0) {
            i10 = 0;
            carry(1);
        }
    }

    void advance(int64_t n) {
        i10 += n;
        if (i10 >= ne0) {
            const int64_t q = i10 / ne0;
            i10 -= q * ne0;
            carry(q);
        }
    }

    void carry(int64_t q) {
        i11 += q;
        if (i11 < ne1) {
            return;
        }
        q = i11 / ne1;
        i11 -= q * ne1;
        i12 += q;
        if (i12 < ne2) {
            return;
        }
        q = i12 / ne2;
        i12 -= q * ne2;
        i13 = (i13 + q) % ne3;
    }

    size_t offset(const size_t * nb) const {
        return (size_t) i10 * nb[0] + (size_t) i11 * nb[1] + (size_t) i12 * nb[2] + (size_t) i13 * nb[3];
    }
};

template <typename T> inline T load(const char * p) {
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T> inline void store(char * p, T v) {
    memcpy(p, &v, sizeof(T));
}

template <typename S, typename D> inline D convert(S x) {
    return dade_ops_elem<D>::from_f32(dade_ops_elem<S>::to_f32(x));
}

// A dense source row into a dense destination run.
template <typename S, typename D> void convert_row(const S * x, D * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = convert<S, D>(x[i]);
    }
}

template <> void convert_row<float, dade_fp16_t>(const float * x, dade_fp16_t * y, int64_t n) {
    dade_cpu_fp32_to_fp16(x, y, n);
}
template <> void convert_row<dade_fp16_t, float>(const dade_fp16_t * x, float * y, int64_t n) {
    dade_cpu_fp16_to_fp32(x, y, n);
}
template <> void convert_row<float, dade_bf16_t>(const float * x, dade_bf16_t * y, int64_t n) {
    dade_cpu_fp32_to_bf16(x, y, n);
}
template <> void convert_row<dade_bf16_t, float>(const dade_bf16_t * x, float * y, int64_t n) {
    dade_cpu_bf16_to_fp32(x, y, n);
}

// Widens n values of a dense row of S into f32.
template <typename S> void widen_row(const S * x, float * y, int64_t n) {
    convert_row<S, float>(x, y, n);
}
template <> void widen_row<float>(const float * x, float * y, int64_t n) {
    memcpy(y, x, (size_t) n * sizeof(float));
}

// Rows whose elements lie further apart than the rows themselves (a
// transposed source) are read in square tiles, so that the reads of
// neighbouring rows share cache lines; `put(i01, i00, src)` stores one
// element. The stores land where the row-by-row walk would put them.
constexpr int64_t k_tile = 16;

inline bool interleaved_rows(size_t nb00, size_t nb01, size_t es) {
    return nb00 != es && nb01 < nb00;
}

template <typename F>
void tiled_rows(const char * slice, size_t nb00, size_t nb01, int64_t ne00, int64_t ir0, int64_t ir1, F put) {
    for (int64_t r0 = ir0; r0 < ir1; r0 += k_tile) {
        const int64_t r1 = std::min(r0 + k_tile, ir1);
        for (int64_t c0 = 0; c0 < ne00; c0 += k_tile) {
            const int64_t c1 = std::min(c0 + k_tile, ne00);
            // stores along destination rows; the tile's source lines stay in cache
            for (int64_t i01 = r0; i01 < r1; ++i01) {
                for (int64_t i00 = c0; i00 < c1; ++i00) {
                    put(i01, i00, slice + i01 * nb01 + i00 * nb00);
                }
            }
        }
    }
}

// Dense rows on both sides into a destination that is not one block (a
// K/V row per head written into a cache view): every stretch that stays
// within one destination row goes through the row converter, which stores
// the same bits as the element conversion. The tasks share out all the
// source's rows, not only those of dimension 1: a decoded token has one row
// per head, at dimension 1 of length 1.
inline bool dense_rows_apart(const struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    return !dade_is_contiguous(dst) && src0->nb[0] == dade_type_size(src0->type) &&
           dst->nb[0] == dade_type_size(dst->type);
}

template <typename S, typename D>
void dup_flt_rows_apart(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];

    int64_t r0, r1;
    dade_ops_block_range(ne01 * ne02 * ne03, params->ith, params->nth, &r0, &r1);
    if (r0 >= r1) {
        return;
    }

    const char *  s   = (const char *) src0->data;
    char *        d   = (char *) dst->data;
    const int64_t ne0 = dst->ne[0];
    dst_walk      w(dst->ne[0], dst->ne[1], dst->ne[2], dst->ne[3]);
    w.advance(ne00 * r0); // the rank of row r0's first element

    // source rows r0 .. r1 - 1 in rank order, cut where a destination row ends
    const auto stretches = [&](dst_walk wk, auto && visit) {
        int64_t i01 = r0 % ne01, i02 = r0 / ne01 % ne02, i03 = r0 / ne01 / ne02;
        for (int64_t r = r0; r < r1; ++r) {
            const S * row = (const S *) (s + i01 * nb01 + i02 * nb02 + i03 * nb03);
            for (int64_t i00 = 0; i00 < ne00;) {
                const int64_t n = std::min(ne00 - i00, ne0 - wk.i10);
                visit(row + i00, (D *) (d + wk.offset(dst->nb)), n);
                wk.advance(n);
                i00 += n;
            }
            if (++i01 == ne01) {
                i01 = 0;
                if (++i02 == ne02) {
                    i02 = 0;
                    ++i03;
                }
            }
        }
    };
    // A few short stretches far apart (a decoded token's key or value
    // rows written into a long cache) mostly wait for their lines: the
    // cache rows were long evicted and the source rows lie in the other
    // processors' caches. Requesting every line first lets the misses
    // overlap instead of following one another.
    if ((r1 - r0) * ne00 * (int64_t) sizeof(D) <= (64 << 10)) {
        // every line a stretch touches, from the one holding its first byte
        // (the empty volatile statement keeps the requests: gcc takes a
        // walk whose only work is requests for one without effects and
        // drops it whole)
        const auto lines = [](const void * p, size_t bytes, auto && fetch) {
            const uintptr_t a = (uintptr_t) p;
            for (uintptr_t l = a & ~(uintptr_t) 63; l < a + bytes; l += 64) {
                fetch((char *) l);
            }
            __asm__ volatile("");
        };
        stretches(w, [&](const S * x, D * y, int64_t n) {
            lines(x, (size_t) n * sizeof(S), [](const char * l) { __builtin_prefetch(l, 0); });
            lines(y, (size_t) n * sizeof(D), [](char * l) { __builtin_prefetch(l, 1); });
        });
    }
    stretches(w, [](const S * x, D * y, int64_t n) { convert_row<S, D>(x, y, n); });
}

// Element conversion between two plain number formats.
template <typename S, typename D>
void dup_flt(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];

    DADE_ASSERT(dade_nelements(dst) == dade_nelements(src0));
    DADE_ASSERT(!dade_is_quantized(src0->type) && !dade_is_quantized(dst->type));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];

    const char * s = (const char *) src0->data;

    if (dense_rows_apart(dst)) {
        dup_flt_rows_apart<S, D>(params, dst);
        return;
    }

    int64_t ir0, ir1;
    dade_ops_block_range(ne01, params->ith, params->nth, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }

    if (dade_is_contiguous(dst)) {
        D *     out = (D *) dst->data;
        int64_t id  = 0;
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                id += ne00 * ir0;
                if (interleaved_rows(nb00, nb01, sizeof(S))) {
                    D * first = out + id - ne00 * ir0; // where row 0 of the slice goes
                    tiled_rows(s + i02 * nb02 + i03 * nb03, nb00, nb01, ne00, ir0, ir1,
                               [&](int64_t i01, int64_t i00, const char * p) {
                                   first[i01 * ne00 + i00] = convert<S, D>(load<S>(p));
                               });
                    id += ne00 * (ne01 - ir0);
                    continue;
                }
                for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                    const char * row = s + i01 * nb01 + i02 * nb02 + i03 * nb03;
                    if (nb00 == sizeof(S)) {
                        convert_row<S, D>((const S *) row, out + id, ne00);
                    } else {
                        for (int64_t i00 = 0; i00 < ne00; ++i00) {
                            out[id + i00] = convert<S, D>(load<S>(row + i00 * nb00));
                        }
                    }
                    id += ne00;
                }
                id += ne00 * (ne01 - ir1);
            }
        }
        return;
    }

    dst_walk w(dst->ne[0], dst->ne[1], dst->ne[2], dst->ne[3]);
    char *   d = (char *) dst->data;

    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            w.advance(ne00 * ir0);
            for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                const char * row = s + i01 * nb01 + i02 * nb02 + i03 * nb03;
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    store<D>(d + w.offset(dst->nb), convert<S, D>(load<S>(row + i00 * nb00)));
                    w.step();
                }
            }
            w.advance(ne00 * (ne01 - ir1));
        }
    }
}

// One block of ts bytes; the common element sizes as plain moves.
inline void copy_block(char * d, const char * s, size_t ts) {
    switch (ts) {
        case 1: *d = *s; break;
        case 2: memcpy(d, s, 2); break;
        case 4: memcpy(d, s, 4); break;
        case 8: memcpy(d, s, 8); break;
        default: memmove(d, s, ts); break;
    }
}

// Rows of at most this many bytes (a convolution's carried columns, a few
// per channel) are moved inline rather than by a library call each.
constexpr size_t k_short_row = 32;

// Same type on both sides: blocks are moved without looking into them.
void dup_bytes(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];

    DADE_ASSERT(dade_nelements(dst) == dade_nelements(src0));
    DADE_ASSERT(src0->type == dst->type);

    const size_t  ts = dade_type_size(dst->type);
    const int64_t bs = dade_blck_size(dst->type);

    const char * s = (const char *) src0->data;
    char *       d = (char *) dst->data;

    if (dade_is_contiguous(src0) && dade_is_contiguous(dst)) {
        dade_ops_rows pieces(params, dade_nelements(src0) / bs);
        for (int64_t ie0, ie1; pieces.next(&ie0, &ie1);) {
            // memmove: an in-place DUP copies every block onto itself
            memmove(d + ie0 * ts, s + ie0 * ts, (size_t) (ie1 - ie0) * ts);
        }
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // rows [ir0, ir1) of dimension 1 in every (i02, i03)
    const auto copy_rows = [&](int64_t ir0, int64_t ir1) {
        const int64_t nk00 = ne00 / bs; // blocks per source row

        if (dade_are_same_shape(src0, dst) && nb00 == ts && nb0 == ts) {
            const size_t rs = dade_row_size(dst->type, ne00);
            for (int64_t i03 = 0; i03 < ne03; ++i03) {
                for (int64_t i02 = 0; i02 < ne02; ++i02) {
                    for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                        memmove(d + i01 * nb1 + i02 * nb2 + i03 * nb3, s + i01 * nb01 + i02 * nb02 + i03 * nb03, rs);
                    }
                }
            }
            return;
        }

        if (dade_is_contiguous(dst)) {
            const size_t rs = (size_t) nk00 * ts;
            size_t       id = 0;
            for (int64_t i03 = 0; i03 < ne03; ++i03) {
                for (int64_t i02 = 0; i02 < ne02; ++i02) {
                    id += rs * (size_t) ir0;
                    if (bs == 1 && interleaved_rows(nb00, nb01, ts)) {
                        char * first = d + id - rs * (size_t) ir0;
                        tiled_rows(s + i02 * nb02 + i03 * nb03, nb00, nb01, ne00, ir0, ir1,
                                   [&](int64_t i01, int64_t i00, const char * p) {
                                       copy_block(first + (size_t) (i01 * ne00 + i00) * ts, p, ts);
                                   });
                        id += rs * (size_t) (ne01 - ir0);
                        continue;
                    }
                    for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                        const char * row = s + i01 * nb01 + i02 * nb02 + i03 * nb03;
                        if (nb00 == ts) {
                            if (rs <= k_short_row && (d + id >= row + rs || row >= d + id + rs)) {
                                dade_ops_copy_short(d + id, row, rs);
                            } else {
                                memmove(d + id, row, rs);
                            }
                        } else {
                            for (int64_t k00 = 0; k00 < nk00; ++k00) {
                                copy_block(d + id + k00 * ts, row + k00 * nb00, ts);
                            }
                        }
                        id += rs;
                    }
                    id += rs * (size_t) (ne01 - ir1);
                }
            }
            return;
        }

        // any destination: its coordinates walked in blocks
        dst_walk w(dst->ne[0] / bs, dst->ne[1], dst->ne[2], dst->ne[3]);
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                w.advance(nk00 * ir0);
                for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                    const char * row = s + i01 * nb01 + i02 * nb02 + i03 * nb03;
                    for (int64_t k00 = 0; k00 < nk00; ++k00) {
                        copy_block(d + w.offset(dst->nb), row + k00 * nb00, ts);
                        w.step();
                    }
                }
                w.advance(nk00 * (ne01 - ir1));
            }
        }
    };
    dade_ops_rows rows(params, ne01);
    for (int64_t ir0, ir1; rows.next(&ir0, &ir1);) {
        copy_rows(ir0, ir1);
    }
}

// Float rows (f32, f16, bf16) packed by the destination type's row
// quantiser, one source row at a time through f32.
template <typename S>
void dup_to_q(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];

    DADE_ASSERT(dade_nelements(dst) == dade_nelements(src0));
    DADE_ASSERT(!dade_is_quantized(src0->type));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];

    const dade_from_float_t from_float = dade_ops_from_float(dst->type);
    const int64_t           bs         = dade_blck_size(dst->type);

    // A source row must fill whole destination blocks: a shorter tail would
    // leave the end of the destination unwritten and shift every later row.
    if (!dade_is_contiguous(dst) || nb00 != sizeof(S) || from_float == NULL || ne00 % bs != 0) {
        DADE_ABORT("not implemented");
    }

    int64_t ir0, ir1;
    dade_ops_block_range(ne01, params->ith, params->nth, &ir0, &ir1);
    if (ir0 >= ir1) {
        return;
    }

    const size_t ts = dst->nb[0];              // bytes of one destination block
    const size_t rs = ts * (size_t) (ne00 / bs); // bytes of one converted row

    // The row goes through this thread's slice of the work buffer, in pieces
    // of whole blocks when the slice is shorter than the row.
    float   fallback[DADE_OPS_FALLBACK_FLOATS];
    int64_t cap  = 0;
    float * wbuf = dade_ops_thread_slice(params, ne00, bs, fallback, DADE_OPS_FALLBACK_FLOATS, &cap);

    const char * s  = (const char *) src0->data;
    char *       d  = (char *) dst->data;
    size_t       id = 0;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            id += rs * (size_t) ir0;
            for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                const S * row = (const S *) (s + i01 * nb01 + i02 * nb02 + i03 * nb03);
                for (int64_t k0 = 0; k0 < ne00; k0 += cap) {
                    const int64_t n = std::min(cap, ne00 - k0);
                    widen_row<S>(row + k0, wbuf, n);
                    from_float(wbuf, d + id + (size_t) (k0 / bs) * ts, n);
                }
                id += rs;
            }
            id += rs * (size_t) (ne01 - ir1);
        }
    }
}

// Block types unpacked into an f32 destination, block by block.
void dup_from_q(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];

    const dade_to_float_t to_float = dade_ops_to_float(src0->type);
    if (to_float == NULL) {
        DADE_ABORT("fatal error"); // a block type without a row dequantiser
    }

    DADE_ASSERT(dade_nelements(dst) == dade_nelements(src0));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];

    // the destination is the node itself (a view of the copy target, with the
    // target's extents and strides)
    const int64_t ne10 = dst->ne[0], ne11 = dst->ne[1], ne12 = dst->ne[2];
    const size_t  nb10 = dst->nb[0], nb11 = dst->nb[1], nb12 = dst->nb[2], nb13 = dst->nb[3];

    const int64_t qk = dade_blck_size(src0->type);

    DADE_ASSERT(nb10 == sizeof(float));
    // the qk values of a block never straddle two destination rows that lie apart
    DADE_ASSERT(ne10 % qk == 0 || dade_is_contiguous(dst));

    const int64_t nr = dade_nelements(dst) / qk;
    int64_t       ir0, ir1;
    dade_ops_block_range(nr, params->ith, params->nth, &ir0, &ir1);

    const char * s = (const char *) src0->data;
    char *       d = (char *) dst->data;

    if (dade_is_contiguous(src0) && dade_is_contiguous(dst)) {
        // block ir lies at ir*ts in the source and at ir*qk floats in the
        // destination: the thread's blocks in one call
        if (ir0 < ir1) {
            to_float(s + (size_t) ir0 * nb00, (float *) d + ir0 * qk, (ir1 - ir0) * qk);
        }
        return;
    }

    const int64_t sp0 = ne00 * ne01 * ne02, sp1 = ne00 * ne01;
    const int64_t dp0 = ne10 * ne11 * ne12, dp1 = ne10 * ne11;

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i = ir * qk;

        const int64_t i03 = i / sp0;
        const int64_t r   = i % sp0;
        const int64_t i02 = r / sp1;
        const int64_t r2  = r % sp1;
        const int64_t i01 = r2 / ne00;
        const int64_t i00 = r2 % ne00;

        const int64_t i13 = i / dp0;
        const int64_t q   = i % dp0;
        const int64_t i12 = q / dp1;
        const int64_t q2  = q % dp1;
        const int64_t i11 = q2 / ne10;
        const int64_t i10 = q2 % ne10;

        const size_t soff = (size_t) (i00 / qk) * nb00 + i01 * nb01 + i02 * nb02 + i03 * nb03;
        const size_t doff = i10 * nb10 + i11 * nb11 + i12 * nb12 + i13 * nb13;
        to_float(s + soff, (float *) (d + doff), qk);
    }
}

} // namespace

void dade_compute_forward_dup(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const enum dade_type       st   = src0->type;
    const enum dade_type       dt   = dst->type;

    if (st == dt) {
        dup_bytes(params, dst);
        if (dade_cpu_kernel_table.dup_same_type) {
            dade_cpu_kernel_table.dup_same_type(params, dst);
        }
        return;
    }

    switch (st) {
        case DADE_TYPE_F32:
            switch (dt) {
                case DADE_TYPE_F16:     dup_flt<float, dade_fp16_t>(params, dst); return;
                case DADE_TYPE_BF16:    dup_flt<float, dade_bf16_t>(params, dst); return;
#if DADE_HAS_TYPES_Q2_0_F8_E4M3 && DADE_HAS_F8_E4M3_KERNELS
                case DADE_TYPE_F8_E4M3: dup_flt<float, dade_fp8_e4m3_t>(params, dst); return;
#endif
                case DADE_TYPE_I32:     dup_flt<float, int32_t>(params, dst); return;
                default:                dup_to_q<float>(params, dst); return;
            }
        case DADE_TYPE_F16:
            switch (dt) {
                case DADE_TYPE_F32:     dup_flt<dade_fp16_t, float>(params, dst); return;
                case DADE_TYPE_BF16:    dup_flt<dade_fp16_t, dade_bf16_t>(params, dst); return;
#if DADE_HAS_TYPES_Q2_0_F8_E4M3 && DADE_HAS_F8_E4M3_KERNELS
                case DADE_TYPE_F8_E4M3: dup_flt<dade_fp16_t, dade_fp8_e4m3_t>(params, dst); return;
#endif
                default:                dup_to_q<dade_fp16_t>(params, dst); return;
            }
        case DADE_TYPE_BF16:
            switch (dt) {
                case DADE_TYPE_F32:     dup_flt<dade_bf16_t, float>(params, dst); return;
                case DADE_TYPE_F16:     dup_flt<dade_bf16_t, dade_fp16_t>(params, dst); return;
#if DADE_HAS_TYPES_Q2_0_F8_E4M3 && DADE_HAS_F8_E4M3_KERNELS
                case DADE_TYPE_F8_E4M3: dup_flt<dade_bf16_t, dade_fp8_e4m3_t>(params, dst); return;
#endif
                default:                dup_to_q<dade_bf16_t>(params, dst); return;
            }
        case DADE_TYPE_I32:
            if (dt == DADE_TYPE_F32) {
                dup_flt<int32_t, float>(params, dst);
                return;
            }
            DADE_ABORT("not implemented");
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
        case DADE_TYPE_F8_E4M3:
            switch (dt) {
                case DADE_TYPE_F32:  dup_flt<dade_fp8_e4m3_t, float>(params, dst); return;
                case DADE_TYPE_F16:  dup_flt<dade_fp8_e4m3_t, dade_fp16_t>(params, dst); return;
                case DADE_TYPE_BF16: dup_flt<dade_fp8_e4m3_t, dade_bf16_t>(params, dst); return;
                default:             DADE_ABORT("not implemented");
            }
#endif
        default:
            break;
    }

    if (dade_is_quantized(st) && dt == DADE_TYPE_F32) {
        dup_from_q(params, dst);
        return;
    }
    DADE_ABORT("fatal error");
}

int64_t dade_ops_cpy_rows_apart(const struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    if (src0 == NULL || src0->type == dst->type || dade_is_quantized(src0->type) || dade_is_quantized(dst->type) ||
        !dense_rows_apart(dst)) {
        return 0;
    }
    return dade_nrows(src0);
}

void dade_compute_forward_cpy(const struct dade_compute_params * params, struct dade_tensor * dst) {
    dade_compute_forward_dup(params, dst);
}

void dade_compute_forward_cont(const struct dade_compute_params * params, struct dade_tensor * dst) {
    dade_compute_forward_dup(params, dst);
}
