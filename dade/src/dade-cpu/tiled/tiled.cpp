// The tiled road of the quantised matrix products: its switches, gates and
// work size, and the dispatch frame that computes a plain product or one
// expert's share of an expert product.
//
// The frame converts the activations to q8_K, cuts the output into windows
// of at most 256 weight rows by 256 activation rows and walks the shared
// dimension super-block by super-block: weights and activations are unpacked
// into the thread's tiles and the micro-kernel adds 16 × 16 blocks into an
// accumulator window, stored once at the end. Every accumulator element
// receives one contribution per super-block in increasing order, so results
// do not depend on windows, modes or thread counts.

#include "dade-cpu/tiled/tiled.h"
#include "dade-cpu/tiled/tiled-window.h"
#include "dade-cpu/dade-cpu-traits.h"
#include "dade-cpu/matmul.h"
#include "dade-cpu/repack/repack.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

const size_t TILED_THREAD_AREA = 524288; // per-thread scratch
const size_t TILED_MARGIN      = 64;     // rounding the plain product's area start up

bool g_enabled = true;
bool g_forced  = false;

void read_enabled() {
    const char * v = getenv("DADE_CPU_TILED_MM");
    g_enabled      = v == nullptr || atoi(v) != 0;
}

void read_forced() {
    const char * v = getenv("DADE_CPU_TILED_MM_FORCE");
    g_forced       = v != nullptr && atoi(v) == 1;
}

// The accepted weight types with their frame parameters. The grid-coded
// i-quants have no code books in this build and are declined.
struct tiled_type {
    int  sub;    // weights per scale entry
    bool mins;   // minima and dmin
    int  bias;   // stored byte of code 0
    bool shift;  // activations offset by 128, compensation in the weight tile
};

bool tiled_type_of(enum dade_type t, tiled_type & out) {
    switch (t) {
        case DADE_TYPE_Q2_K: out = {16, true, 0, false}; return true;
        case DADE_TYPE_Q3_K: out = {16, false, 4, true}; return true;
        case DADE_TYPE_Q4_K: out = {32, true, 0, false}; return true;
        case DADE_TYPE_Q5_K: out = {32, true, 0, false}; return true;
        case DADE_TYPE_Q6_K: out = {16, false, 32, true}; return true;
        case DADE_TYPE_IQ4_XS: out = {32, false, 128, false}; return true;
        default: return false;
    }
}

bool accepted(enum dade_type t) {
    tiled_type unused;
    return tiled_type_of(t, unused);
}

using microtile_fn = void (*)(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, int, int, float *, int);
using repack0_fn   = void (*)(tiled_tile_src0 *, int, int, int, bool);

// Everything the frame needs of one weight type.
struct frame_type {
    tiled_type   t;
    microtile_fn kernel;
    // the AMX form, which meets each activation strip rearranged once for
    // the tile unit (null: the kernel alone)
    tiled_microtile_rearranged_t rearranged;
    // the AMX form on prepared weights (null: none), which takes the place
    // of the two above in wide windows (a narrow one would prepare the
    // weights for a single strip)
    void (*prepare)(const tiled_tile_src0 &, int, int, int, int8_t *);
    void (*prepared)(const tiled_tile_src0 &, const tiled_tile_src1 &, const int8_t *, const int8_t *, int, int, int,
                     int, float *, int);
    // the AVX2 form in two steps (null: none), taken where the AVX2 form is
    // the kernel: each activation strip rearranged once for all the weight
    // rows it meets
    tiled_microtile_rearranged_t columns;
    // the same for a run of 16-row groups in one call (set with columns)
    void (*column_rows)(const tiled_tile_src0 &, const tiled_tile_src1 &, const int8_t *, int, int, int, int, int,
                        float *, int);
    repack0_fn   repack0;
    using unpack_fn = void (*)(const void * x, long long step, int n_rows, tiled_tile_src0 * tile, int count);
    unpack_fn unpack;
    unpack_fn unpack_compensated; // the unpack and the compensation in one pass (null: none)
    // the column form's fill when it differs from fill (null: fill)
    unpack_fn unpack_columns;
    // the window stores, plain and scattered over the expert product's
    // rows: the AVX2 forms where the processor runs them
    void (*store)(const float * acc, int n_rows, int n_cols, float * dst, size_t ld);
    void (*store_scatter)(const float * acc, int n_rows, int n_cols, float * const * dst_rows);

    // The weight rows' tile fill: the unpack, then the compensation pass
    // unless the caller's form does without it.
    void fill(const void * x, long long step, int n_rows, tiled_tile_src0 * tile, int count,
              bool compensation = true) const {
        if (compensation && unpack_compensated != nullptr) {
            unpack_compensated(x, step, n_rows, tile, count);
            return;
        }
        unpack(x, step, n_rows, tile, count);
        if (compensation) {
            repack0(tile, n_rows, count, t.bias, t.shift);
        }
    }
    void fill_columns(const void * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) const {
        if (unpack_columns != nullptr) {
            unpack_columns(x, step, n_rows, tile, count);
        } else {
            fill(x, step, n_rows, tile, count);
        }
    }
};

// WMAX: the largest |weight| of the type as its instance reads the tile's
// bytes (0: the type has no column form).
template <int G, bool has_mins, int zero_point, bool biased_src1, int WMAX = 0> void pick_kernels(frame_type & f) {
    f.kernel     = dade_tiled_microtile<G, has_mins, zero_point, biased_src1>();
    f.rearranged = dade_tiled_microtile_rearranged<G, has_mins, zero_point, biased_src1>();
    f.prepare    = nullptr;
    f.prepared   = nullptr;
    f.columns    = nullptr;
    f.column_rows = nullptr;
#if defined(__x86_64__) || defined(_M_X64)
    if constexpr (WMAX > 0) {
        if (f.kernel == tiled_run_microtile_avx2<G, has_mins, zero_point, biased_src1>) {
            f.columns     = tiled_run_microtile_avx2_columns<G, has_mins, zero_point, biased_src1, WMAX>;
            f.column_rows = tiled_run_microtile_avx2_column_rows<G, has_mins, zero_point, biased_src1, WMAX>;
        }
    }
    if constexpr ((has_mins && zero_point == 0) || (G == 16 && biased_src1 && (zero_point == 4 || zero_point == 32))) {
        if (f.rearranged != nullptr) {
            f.prepare  = tiled_prepare_src0_amx<G, has_mins, zero_point>;
            f.prepared = tiled_run_microtile_amx_prepared<G, has_mins, zero_point>;
        }
    }
#endif
}

template <typename B> void unpack_as(const void * x, long long step, int n_rows, tiled_tile_src0 * tile, int count) {
    tiled_unpack_src0((const B *) x, step, n_rows, tile, count);
}

bool frame_type_of(enum dade_type type, frame_type & f) {
    if (!tiled_type_of(type, f.t)) {
        return false;
    }
    f.repack0            = f.t.sub == 16 ? tiled_repack_src0<16> : tiled_repack_src0<32>;
    f.unpack_compensated = nullptr;
    f.unpack_columns     = nullptr;
    f.store              = tiled_store_window;
    f.store_scatter      = tiled_store_window_scatter;
#if defined(__x86_64__) || defined(_M_X64)
    if (dade_cpu_x86_avx2()) {
        f.store         = tiled_store_window_avx2;
        f.store_scatter = tiled_store_window_scatter_avx2;
    }
#endif
    switch (type) {
        case DADE_TYPE_Q2_K:
            pick_kernels<16, true, 0, false, 3>(f);
            f.unpack = unpack_as<block_q2_K>;
            break;
        case DADE_TYPE_Q3_K:
            pick_kernels<16, false, 4, true, 4>(f);
            f.unpack = unpack_as<block_q3_K>;
            break;
        case DADE_TYPE_Q4_K:
            pick_kernels<32, true, 0, false, 15>(f);
            f.unpack = unpack_as<block_q4_K>;
            break;
        case DADE_TYPE_Q5_K:
            pick_kernels<32, true, 0, false, 31>(f);
            f.unpack = unpack_as<block_q5_K>;
            break;
        case DADE_TYPE_Q6_K:
            pick_kernels<16, false, 32, true, 32>(f);
            f.unpack = unpack_as<block_q6_K>;
#if defined(__x86_64__) || defined(_M_X64)
            if (dade_cpu_x86_avx2()) {
                f.unpack_compensated = [](const void * x, long long step, int n_rows, tiled_tile_src0 * tile,
                                          int count) {
                    tiled_unpack_q6_K_compensated_avx2((const block_q6_K *) x, step, n_rows, tile, count);
                };
            }
            if (f.columns != nullptr) {
                // the bytes offset once in the fill, not once per product
                f.columns        = tiled_run_microtile_avx2_columns<16, false, 32, true, 32, true>;
                f.column_rows    = tiled_run_microtile_avx2_column_rows<16, false, 32, true, 32, true>;
                f.unpack_columns = [](const void * x, long long step, int n_rows, tiled_tile_src0 * tile,
                                      int count) {
                    tiled_unpack_q6_K_offset_avx2((const block_q6_K *) x, step, n_rows, tile, count);
                };
            }
#endif
            break;
        default:
            pick_kernels<32, false, 128, false>(f);
            f.unpack = unpack_as<block_iq4_xs>;
            break;
    }
    return f.kernel != nullptr;
}

// The thread's tiles and accumulator inside its 512 KiB area.
struct thread_area {
    tiled_tile_src0 * tile0;
    tiled_tile_src1 * tile1;
    float *           acc;
    // the AMX forms' and the AVX2 column form's rearranged activations:
    // sixteen strips of one block, or one strip of up to three blocks (up
    // to sixteen in the column form)
    int8_t *          strip;
    int8_t *          wv; // the prepared weights of one 16-row group and block
    explicit thread_area(char * base) {
        tile0 = (tiled_tile_src0 *) base;
        tile1 = (tiled_tile_src1 *) (base + DADE_PAD(sizeof(tiled_tile_src0), 64));
        acc   = (float *) ((char *) tile1 + DADE_PAD(sizeof(tiled_tile_src1), 64));
        strip = (int8_t *) (acc + 256 * 256);
        wv    = strip + 16 * TILED_AMX_STRIP;
    }
};
static_assert(DADE_PAD(sizeof(tiled_tile_src0), 64) + DADE_PAD(sizeof(tiled_tile_src1), 64) +
                      256 * 256 * sizeof(float) + 16 * TILED_AMX_STRIP + TILED_AMX_PREPARED <=
                  TILED_THREAD_AREA,
              "the tiles, accumulator, rearranged strips and prepared weights fit a thread's area");
static_assert(16 * TILED_AVX2_STRIP <= 16 * TILED_AMX_STRIP, "a strip of sixteen blocks in the column form fits");

// The column forms' activation tile: scales, and the group sums only for
// the types whose kernel reads them (those with minima).
void unpack_columns_tile(const frame_type & f, const block_q8_K * const * cols, int ncols, tiled_tile_src1 * tile,
                         int kb, int count) {
    if (f.t.mins) {
        tiled_unpack_src1_q8_K_sums(cols, ncols, tile, kb, count);
    } else {
        tiled_unpack_src1_q8_K_scales(cols, ncols, tile, kb, count);
    }
}

#if defined(__x86_64__) || defined(_M_X64)
// A narrow window through the AVX2 column form. With few columns the
// weight stream costs about as much as the products, so the walk follows
// the weights' layout: K chunks of up to 16 blocks (all of a 4096-wide
// row), the chunk's activations unpacked and rearranged once, and each
// 16-row group running through the whole chunk before the next, whose
// blocks are fetched while the current group computes. The rows are thus
// read as long runs instead of pieces of a few blocks across the window.
// Each accumulator element still receives its blocks in increasing order.
void run_narrow_columns(const frame_type & f, const thread_area & area, const char * w, long long step, size_t bsize,
                        int64_t w0, int64_t w1, const block_q8_K * const * cols, int ncols, int nkb) {
    for (int kb = 0; kb < nkb; kb += 16) {
        const int count = std::min(16, nkb - kb);
        // the kernel reads the quants from the strip only
        unpack_columns_tile(f, cols, ncols, area.tile1, kb, count);
        tiled_rearrange_columns_avx2(cols, ncols, kb, count, f.t.shift, area.strip);
        for (int64_t g = w0; g < w1; g += 16) {
            const int     n    = (int) std::min<int64_t>(w1 - g, 16);
            const int64_t gn   = g + 16;
            const int     next = (int) std::min<int64_t>(w1 - gn, 16); // rows of the next group (0 or less: none)
            f.fill_columns(w + (g * step + kb) * bsize, step, n, area.tile0, count);
            float * acc = area.acc + (g - w0) * 256;
            for (int s = 0; s < count; ++s) {
                for (int j = 0; j < next; ++j) {
                    prefetch_span(w + ((gn + j) * step + kb + s) * bsize, bsize);
                }
                f.columns(*area.tile0, *area.tile1, area.strip + s * TILED_AVX2_STRIP, 0, 0, count, s, acc, 256);
            }
        }
    }
}
#endif

// Weight rows [w0, w1) of the matrix at w (row stride `step` blocks) against
// the ncols activation columns: accumulates into area.acc (row stride 256).
void run_window(const frame_type & f, const thread_area & area, const char * w, long long step, size_t bsize,
                int64_t w0, int64_t w1, const block_q8_K * const * cols, int ncols, int64_t ne00) {
    const int nrows = (int) (w1 - w0);
    const int nkb   = (int) (ne00 / QK_K);
#if defined(__x86_64__) || defined(_M_X64)
    if (ncols <= 16 && f.columns != nullptr) {
        run_narrow_columns(f, area, w, step, bsize, w0, w1, cols, ncols, nkb);
        return;
    }
#endif
    if (ncols <= 16) {
        // narrow: K windows of up to three super-blocks, weights in 16-row groups
        const int count = ne00 % 768 == 0 ? 3 : ne00 % 512 == 0 ? 2 : 1;
        for (int kb = 0; kb + count <= nkb; kb += count) {
            tiled_unpack_src1_q8_K(cols, ncols, area.tile1, kb, count);
            tiled_repack_src1(area.tile1, 0, count, f.t.shift);
            // with as few columns the vector form is quicker for groups of
            // 16: the rearranged AMX form pays a scale step per group, the
            // prepared one a preparation of the weights for one strip only
            const bool amx = f.rearranged != nullptr && f.t.sub == 32;
#if defined(__x86_64__) || defined(_M_X64)
            if (amx) {
                tiled_rearrange_src1_amx(*area.tile1, 0, count, f.t.shift, area.strip);
            }
#endif
            for (int64_t g = w0; g < w1; g += 16) {
                const int n = (int) std::min<int64_t>(w1 - g, 16);
                f.fill(w + (g * step + kb) * bsize, step, n, area.tile0, count);
                for (int s = 0; s < count; ++s) {
                    float * acc = area.acc + (g - w0) * 256;
                    if (amx) {
                        f.rearranged(*area.tile0, *area.tile1, area.strip + s * TILED_AMX_STRIP, 0, 0, count, s, acc,
                                     256);
                    } else {
                        f.kernel(*area.tile0, *area.tile1, 0, 0, count, s, acc, 256);
                    }
                }
            }
        }
        return;
    }
    DADE_CHECK_TEXT(nrows <= TILED_TILE_ROWS, "n_rows <= TILED_TILE_ROWS");
    for (int kb = 0; kb < nkb; ++kb) {
        // the prepared form sums the exact products itself: no compensation
        if (f.columns != nullptr) {
            f.fill_columns(w + (w0 * step + kb) * bsize, step, nrows, area.tile0, 1);
        } else {
            f.fill(w + (w0 * step + kb) * bsize, step, nrows, area.tile0, 1, f.prepared == nullptr);
        }
#if defined(__x86_64__) || defined(_M_X64)
        if (f.prepared != nullptr) {
            // the tile unit takes the quants straight from the columns,
            // unbiased (the tile holds only their scales and group sums):
            // every strip rearranged once, then each 16-row group prepared
            // once for all of them
            tiled_unpack_src1_q8_K_sums(cols, ncols, area.tile1, kb);
            for (int c = 0; c < ncols; c += 16) {
                tiled_rearrange_columns_amx(cols + c, std::min(ncols - c, 16), kb,
                                            area.strip + c / 16 * TILED_AMX_STRIP);
            }
            for (int r = 0; r < nrows; r += 16) {
                f.prepare(*area.tile0, r, 1, 0, area.wv);
                for (int c = 0; c < ncols; c += 16) {
                    f.prepared(*area.tile0, *area.tile1, area.wv, area.strip + c / 16 * TILED_AMX_STRIP, r, c, 1, 0,
                               area.acc, 256);
                }
            }
            continue;
        }
        if (f.columns != nullptr) {
            // the kernel reads the quants from the strips only
            unpack_columns_tile(f, cols, ncols, area.tile1, kb, 1);
            for (int c = 0; c < ncols; c += 16) {
                tiled_rearrange_columns_avx2(cols + c, std::min(ncols - c, 16), kb, 1, f.t.shift, area.strip);
                // the strip's next block, which the activations' rows hold
                // far apart, fetched while this one meets the weight rows
                if (kb + 1 < nkb) {
                    for (int j = c; j < std::min(ncols, c + 16); ++j) {
                        prefetch_span(&cols[j][kb + 1], sizeof(block_q8_K));
                    }
                }
                f.column_rows(*area.tile0, *area.tile1, area.strip, 0, (nrows + 15) / 16 * 16, c, 1, 0, area.acc, 256);
            }
            continue;
        }
#endif
        tiled_unpack_src1_q8_K(cols, ncols, area.tile1, kb, 1);
        for (int c = 0; c < ncols; c += 16) {
            tiled_repack_src1(area.tile1, c, 1, f.t.shift);
            for (int r = 0; r < nrows; r += 16) {
                f.kernel(*area.tile0, *area.tile1, r, c, 1, 0, area.acc, 256);
            }
        }
    }
}

// Zeroes the accumulator elements the micro-kernel can reach for a window
// (its 16 × 16 blocks); the others are never read or written, and clearing
// all 256 KiB for a small window would cost a share of its products and
// push the tiles out of the core's cache.
void clear_window(float * acc, int nrows, int ncols) {
    const int rows = (nrows + 15) / 16 * 16, cols = (ncols + 15) / 16 * 16;
    for (int r = 0; r < rows; ++r) {
        memset(acc + r * 256, 0, cols * sizeof(float));
    }
}

// The activation source: converted rows in the work buffer, or src1 itself.
struct act_source {
    const char * base;
    size_t       stride;
};

act_source activations(const struct dade_compute_params * params, const struct dade_tensor * src1, bool plain) {
    if (src1->type == DADE_TYPE_Q8_K) {
        const size_t bs = sizeof(block_q8_K);
        return {(const char *) src1->data, plain ? src1->nb[1] / bs * bs : src1->nb[1]};
    }
    return {(const char *) params->wdata, dade_row_size(DADE_TYPE_Q8_K, src1->ne[0])};
}

// The plain product's work hand-out: windows of dr0 weight rows by dr1
// activation rows, as large as still gives every thread four or more, are
// claimed in order. Threads do not run at one speed (their caches, the
// shared L3, other work on the machine), so with whole windows to the end
// the first to finish waited on average half a window for the last; the
// last nth windows are therefore cut into pieces of about a quarter of
// their rows, which the threads take as they finish.
struct handout {
    int64_t ne01, N;
    int64_t nc0, dr0, dr1;
    int64_t whole;  // windows handed out whole
    int64_t cut;    // windows cut into pieces
    int64_t pieces; // pieces of a cut window
    int64_t sr;     // weight rows of a piece (a multiple of 16)

    int64_t total() const { return whole + cut * pieces; }

    // The weight rows [a0, a1) and activation rows [b0, b1) of claim q
    // (either may be empty).
    void range(int64_t q, int64_t & a0, int64_t & a1, int64_t & b0, int64_t & b1) const {
        int64_t w = q, k = 0;
        if (q >= whole) {
            w = whole + (q - whole) / pieces;
            k = (q - whole) % pieces;
        }
        a0 = (w % nc0) * dr0;
        a1 = std::min(a0 + dr0, ne01);
        b0 = (w / nc0) * dr1;
        b1 = std::min(b0 + dr1, N);
        if (q >= whole) {
            a1 = std::min(a0 + (k + 1) * sr, a1);
            a0 = std::min(a0 + k * sr, a1);
        }
    }
};

handout handout_of(int64_t ne01, int64_t N, int nth) {
    int64_t W = 16;
    for (int64_t cand : {256, 128, 64, 32}) {
        if (((ne01 + cand - 1) / cand) * ((N + cand - 1) / cand) >= 4 * (int64_t) nth) {
            W = cand;
            break;
        }
    }
    handout h;
    h.ne01 = ne01;
    h.N    = N;
    h.nc0  = (ne01 + W - 1) / W;
    const int64_t nc1 = (N + W - 1) / W;
    h.dr0  = (ne01 + h.nc0 - 1) / h.nc0;
    h.dr1  = (N + nc1 - 1) / nc1;
    const int64_t windows = h.nc0 * nc1;
    h.sr     = ((h.dr0 + 3) / 4 + 15) / 16 * 16;
    h.pieces = (h.dr0 + h.sr - 1) / h.sr;
    // one thread has nobody to wait for
    h.cut    = nth > 1 && windows >= 2 * (int64_t) nth && h.pieces > 1 ? nth : 0;
    h.whole  = windows - h.cut;
    return h;
}

bool plain_product(const frame_type & f, const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    DADE_CHECK_TEXT(dst->ne[0] == src0->ne[1], "ne0 == ne01");
    DADE_CHECK_TEXT(dst->ne[1] == src1->ne[1], "ne1 == ne11");
    DADE_CHECK_TEXT(dst->ne[2] == src1->ne[2], "ne2 == ne12");
    DADE_CHECK_TEXT(dst->ne[3] == src1->ne[3], "ne3 == ne13");
    DADE_CHECK_TEXT(src1->nb[0] == dade_type_size(src1->type), "nb10 == dade_type_size(src1->type)");
    DADE_CHECK_TEXT(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    DADE_CHECK_TEXT(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    DADE_CHECK_TEXT(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    DADE_CHECK_TEXT(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");

    const int     ith = params->ith, nth = params->nth;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];

    char * area_base = (char *) params->wdata;
    if (src1->type != DADE_TYPE_Q8_K) {
        DADE_CHECK_TEXT(src1->type == DADE_TYPE_F32, "src1->type == DADE_TYPE_F32");
        // the vector row quantiser where there is one (same bits as the
        // plain one): a serial share of every thread's work before the
        // barrier. Each thread takes one run of the rows' blocks in order,
        // so that it reads and writes long stretches rather than a few
        // blocks of every row.
        const dade_from_float_t from_float = dade_repack_row_quantizer(DADE_TYPE_Q8_K);
        const size_t            row        = dade_row_size(DADE_TYPE_Q8_K, ne10);
        const int64_t           nblk       = ne10 / QK_K;
        const int64_t           total      = ne11 * ne12 * ne13 * nblk;
        const int64_t           t1         = total * (ith + 1) / nth;
        for (int64_t t = total * ith / nth; t < t1;) {
            const int64_t r = t / nblk, b = t % nblk;
            const int64_t e   = std::min(t1, (r + 1) * nblk);
            const int64_t i13 = r / (ne12 * ne11), i12 = r / ne11 % ne12, i11 = r % ne11;
            const char *  x = (const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
            char *        y = (char *) params->wdata + r * row;
            from_float((const float *) x + b * QK_K, y + b * sizeof(block_q8_K), (e - t) * QK_K);
            t = e;
        }
        area_base += DADE_PAD(dade_row_size(DADE_TYPE_Q8_K, dade_nelements(src1)), 64);
    }
    area_base = (char *) DADE_PAD((uintptr_t) area_base, 64);
    // a compute on more threads than the plan sized must not write past the
    // work buffer
    DADE_CHECK_TEXT(area_base + (size_t) nth * TILED_THREAD_AREA <= (char *) params->wdata + params->wsize,
                    "area + nth * TILED_THREAD_AREA <= wdata + wsize");
    if (ith == 0) {
        dade_threadpool_chunk_set(params->threadpool, nth);
    }
    dade_barrier(params->threadpool);

    const handout h = handout_of(ne01, ne11 * ne12 * ne13, nth);
    if (ith >= h.total()) {
        return true;
    }

    const thread_area  area(area_base + (size_t) ith * TILED_THREAD_AREA);
    const act_source   act   = activations(params, src1, true);
    const size_t       bsize = dade_type_size(src0->type);
    const long long    step  = (long long) (src0->nb[1] / bsize);
    const int64_t      r2 = ne12 / src0->ne[2], r3 = ne13 / src0->ne[3];
    const block_q8_K * cols[TILED_TILE_ROWS];

    for (int64_t q = ith; q < h.total();) {
        int64_t a0, a1, b0, b1;
        h.range(q, a0, a1, b0, b1);
        if (a0 < a1 && b0 < b1) {
            DADE_CHECK_TEXT(ne00 % 256 == 0, "ne00 % 256 == 0");
            for (int64_t b = b0; b < b1;) {
                const int64_t e   = std::min({b + 256, b1, (b / ne11 + 1) * ne11});
                const int64_t i13 = b / (ne12 * ne11);
                const int64_t i12 = (b - i13 * ne12 * ne11) / ne11;
                const int64_t i11 = b - (i13 * ne12 + i12) * ne11;
                const int     ncols = (int) (e - b);
                for (int c = 0; c < ncols; ++c) {
                    cols[c] = (const block_q8_K *) (act.base + (b + c) * act.stride);
                }
                const char * w   = (const char *) src0->data + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3];
                char *       out = (char *) dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3];
                for (int64_t w0 = a0; w0 < a1; w0 += 256) {
                    const int64_t w1 = std::min(w0 + 256, a1);
                    clear_window(area.acc, (int) (w1 - w0), ncols);
                    run_window(f, area, w, step, bsize, w0, w1, cols, ncols, ne00);
                    f.store(area.acc, (int) (w1 - w0), ncols, (float *) (out + w0 * dst->nb[0]),
                            dst->nb[1] / dst->nb[0]);
                }
                b = e;
            }
        }
        if (h.total() <= nth) {
            return true;
        }
        q = dade_threadpool_chunk_add(params->threadpool, 1);
    }
    return true;
}

bool expert_product(const frame_type & f, const struct dade_compute_params * params, struct dade_tensor * dst,
                    const struct mmid_row_mapping * rows, int64_t expert, int64_t n_routed, char * area_start) {
    if (n_routed <= 0) {
        return true;
    }
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const int64_t              ne00 = src0->ne[0], ne01 = src0->ne[1], ne11 = src1->ne[1];
    DADE_CHECK_TEXT(area_start + (size_t) params->nth * TILED_THREAD_AREA <= (char *) params->wdata + params->wsize,
                    "area + nth * TILED_THREAD_AREA <= wdata + wsize");
    const int64_t              nr = (ne01 + 63) / 64;
    const int64_t              c0 = nr * params->ith / params->nth, c1 = nr * (params->ith + 1) / params->nth;
    if (c0 >= c1) {
        return true;
    }
    const thread_area  area(area_start + (size_t) params->ith * TILED_THREAD_AREA);
    const act_source   act   = activations(params, src1, false);
    const size_t       bsize = dade_type_size(src0->type);
    const long long    step  = (long long) (src0->nb[1] / bsize);
    const char *       w     = (const char *) src0->data + expert * src0->nb[2];
    const block_q8_K * cols[TILED_TILE_ROWS];
    float *            outs[TILED_TILE_ROWS];

    for (int64_t m0 = 0; m0 < n_routed; m0 += 256) {
        const int ncols = (int) std::min<int64_t>(256, n_routed - m0);
        for (int c = 0; c < ncols; ++c) {
            const struct mmid_row_mapping & rm = rows[m0 + c];
            cols[c] = (const block_q8_K *) (act.base + (rm.i2 * ne11 + rm.i1 % ne11) * act.stride);
        }
        for (int64_t chunk = c0; chunk < c1; ++chunk) {
            const int64_t r0 = 64 * chunk, r1 = std::min(r0 + 64, ne01);
            clear_window(area.acc, (int) (r1 - r0), ncols);
            for (int c = 0; c < ncols; ++c) {
                const struct mmid_row_mapping & rm = rows[m0 + c];
                outs[c] = (float *) ((char *) dst->data + rm.i1 * dst->nb[1] + rm.i2 * dst->nb[2] + r0 * dst->nb[0]);
            }
            run_window(f, area, w, step, bsize, r0, r1, cols, ncols, ne00);
            f.store_scatter(area.acc, (int) (r1 - r0), ncols, outs);
        }
    }
    return true;
}

// Activations already in q8_K are read as one run of rows: anything else is
// left to the ordinary road rather than misread.
bool q8_K_rows_readable(const struct dade_tensor * a) {
    return a->type != DADE_TYPE_Q8_K || dade_is_contiguous(a);
}

} // namespace

bool dade_tiled_matmul_enabled(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, read_enabled);
    return g_enabled;
}

bool dade_tiled_matmul_forced(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, read_forced);
    return g_forced;
}

bool dade_tiled_matmul_type_dispatch(const struct dade_compute_params * params, struct dade_tensor * dst,
                                     const struct mmid_row_mapping * row_map, int64_t expert, int64_t n_routed,
                                     void * area) {
    frame_type f;
    if (!frame_type_of(dst->src[0]->type, f)) {
        return false;
    }
    if (row_map == nullptr) {
        return plain_product(f, params, dst);
    }
    return expert_product(f, params, dst, row_map, expert, n_routed, (char *) area);
}

size_t dade_tiled_wdata_size(int n_threads, const struct dade_tensor * node) {
    const struct dade_tensor * w = node->src[0];
    if (!dade_tiled_matmul_enabled() || w->extra != nullptr || !accepted(w->type) || !dade_tiled_available()) {
        return 0;
    }
    return (size_t) n_threads * TILED_THREAD_AREA + TILED_MARGIN;
}

bool dade_compute_forward_mul_mat_tiled(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * w = dst->src[0];
    if (params->use_ref || !dade_tiled_matmul_enabled() || w->extra != nullptr || !accepted(w->type) ||
        !dade_tiled_available()) {
        return false;
    }
    if (dst->src[1]->ne[1] <= 7 && !dade_tiled_matmul_forced()) {
        return false;
    }
    if (!q8_K_rows_readable(dst->src[1])) {
        return false;
    }
    return dade_tiled_matmul_type_dispatch(params, dst, nullptr, 0, 0, nullptr);
}

bool dade_compute_forward_mul_mat_id_tiled(const struct dade_compute_params * params, struct dade_tensor * dst,
                                           int expert, int64_t n, const struct mmid_row_mapping * rows, void * area) {
    const struct dade_tensor * w = dst->src[0];
    if (params->use_ref || !dade_tiled_matmul_enabled() || w->extra != nullptr || !accepted(w->type) ||
        !dade_tiled_available()) {
        return false;
    }
    if (n <= 7 && !dade_tiled_matmul_forced()) {
        return false;
    }
    if (!q8_K_rows_readable(dst->src[1])) {
        return false;
    }
    return dade_tiled_matmul_type_dispatch(params, dst, rows, expert, n, area);
}
