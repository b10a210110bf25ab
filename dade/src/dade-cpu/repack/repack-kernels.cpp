// Portable kernels of the interleaved 4-bit layouts (q4_0, iq4_nl, mxfp4).
//
// One algorithm with three parameters: the interleaved rows NCOLS, the
// interleave width BL and the code book. Per block, per group of BL byte
// positions, an exact integer sum is formed, scaled by the weight row's scale
// (one rounding) and added to the accumulator with one fused multiply-add by
// the activation scale. That per-output order defines the bits; the AVX2
// 8-row kernels round per whole block instead and agree within rounding.

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/repack/repack-kernels.h"
#include "dade-quants-codebooks.h"

#include <math.h>

namespace {

// The three ways of turning a 4-bit code into an integer and of reading a
// row's scale. q4_0 codes were stored with the top bit flipped at re-layout,
// so the two's-complement reading yields the q4_0 value directly.
const int8_t kvalues_q4_0_signed[16] = {0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1};

struct code_q4_0 {
    static constexpr int      scale_bytes = 2;
    static const int8_t *     table() { return kvalues_q4_0_signed; }
    static float              scale(const uint8_t * head, int j) {
        dade_half h;
        memcpy(&h, head + 2 * j, 2);
        return dade_table_f32_f16[h];
    }
};
struct code_iq4_nl : code_q4_0 {
    static const int8_t * table() { return kvalues_iq4nl; }
};
struct code_mxfp4 {
    static constexpr int  scale_bytes = 1;
    static const int8_t * table() { return kvalues_fp4; }
    static float          scale(const uint8_t * head, int j) { return dade_table_f32_e8m0_half[head[j]]; }
};

// Sum over i < BL of the codes of byte k·NCOLS·BL + j·BL + i of row j
// against the activation quants at lo (elements k·BL + i) and hi
// (elements 16 + k·BL + i).
template <int NCOLS, int BL>
inline int32_t group_sum(const uint8_t * qs, const int8_t * table, int k, int j, const int8_t * lo, const int8_t * hi) {
    int32_t S = 0;
    for (int i = 0; i < BL; ++i) {
        const uint8_t b = qs[k * NCOLS * BL + j * BL + i];
        S += table[b & 0x0F] * lo[i] + table[b >> 4] * hi[i];
    }
    return S;
}

template <int NCOLS, int BL, typename CODE>
void gemv_4bit(int n, float * s, const void * vx, const void * vy, int nc) {
    constexpr int    G          = 16 / BL;
    constexpr size_t block_size = NCOLS * CODE::scale_bytes + 16 * NCOLS;
    const int        nb         = n / 32;
    const int        X          = nc / NCOLS;
    if (nc < NCOLS) {
        return;
    }
    const int8_t *     table = CODE::table();
    const block_q8_0 * a     = (const block_q8_0 *) vy;
    for (int x = 0; x < X; ++x) {
        float acc[NCOLS] = {};
        for (int l = 0; l < nb; ++l) {
            const uint8_t * blk = (const uint8_t *) vx + (size_t) (x * nb + l) * block_size;
            const uint8_t * qs  = blk + NCOLS * CODE::scale_bytes;
            const float     da  = dade_table_f32_f16[a[l].d];
            for (int k = 0; k < G; ++k) {
                for (int j = 0; j < NCOLS; ++j) {
                    const int32_t S = group_sum<NCOLS, BL>(qs, table, k, j, a[l].qs + k * BL, a[l].qs + 16 + k * BL);
                    const float   t = (float) S * CODE::scale(blk, j);
                    acc[j]          = fmaf(da, t, acc[j]);
                }
            }
        }
        for (int j = 0; j < NCOLS; ++j) {
            s[x * NCOLS + j] = acc[j];
        }
    }
}

template <int NCOLS, int BL, typename CODE>
void gemm_4bit(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    constexpr int    G          = 16 / BL;
    constexpr size_t block_size = NCOLS * CODE::scale_bytes + 16 * NCOLS;
    const int        nb         = n / 32;
    const int        X          = nc / NCOLS;
    if (nr < 4 || nc < NCOLS) {
        return;
    }
    const int8_t *       table = CODE::table();
    const block_q8_0x4 * a     = (const block_q8_0x4 *) vy;
    for (int y = 0; y < nr / 4; ++y) {
        for (int x = 0; x < X; ++x) {
            float acc[4][NCOLS] = {};
            for (int l = 0; l < nb; ++l) {
                const uint8_t *      blk = (const uint8_t *) vx + (size_t) (x * nb + l) * block_size;
                const uint8_t *      qs  = blk + NCOLS * CODE::scale_bytes;
                const block_q8_0x4 & ab  = a[(size_t) y * nb + l];
                for (int k = 0; k < G; ++k) {
                    for (int m = 0; m < 4; ++m) {
                        const float    da = dade_table_f32_f16[ab.d[m]];
                        const int8_t * lo = ab.qs + k * 4 * BL + m * BL;
                        for (int j = 0; j < NCOLS; ++j) {
                            const int32_t S = group_sum<NCOLS, BL>(qs, table, k, j, lo, lo + 64);
                            const float   t = (float) S * CODE::scale(blk, j);
                            acc[m][j]       = fmaf(da, t, acc[m][j]);
                        }
                    }
                }
            }
            for (int m = 0; m < 4; ++m) {
                for (int j = 0; j < NCOLS; ++j) {
                    s[(size_t) (4 * y + m) * bs + x * NCOLS + j] = acc[m][j];
                }
            }
        }
    }
}

} // namespace

#define DADE_REPACK_PORTABLE(suffix, NCOLS, BL, CODE)                                                        \
    void dade_gemv_##suffix(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
        (void) bs;                                                                                            \
        (void) nr;                                                                                            \
        gemv_4bit<NCOLS, BL, CODE>(n, s, vx, vy, nc);                                                        \
    }                                                                                                         \
    void dade_gemm_##suffix(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
        gemm_4bit<NCOLS, BL, CODE>(n, s, bs, vx, vy, nr, nc);                                                \
    }

DADE_REPACK_PORTABLE(q4_0_4x4_q8_0, 4, 4, code_q4_0)
DADE_REPACK_PORTABLE(q4_0_4x8_q8_0, 4, 8, code_q4_0)
DADE_REPACK_PORTABLE(q4_0_8x8_q8_0_generic, 8, 8, code_q4_0)
DADE_REPACK_PORTABLE(iq4_nl_4x4_q8_0, 4, 4, code_iq4_nl)
DADE_REPACK_PORTABLE(iq4_nl_8x8_q8_0_generic, 8, 8, code_iq4_nl)
DADE_REPACK_PORTABLE(mxfp4_4x4_q8_0, 4, 4, code_mxfp4)
DADE_REPACK_PORTABLE(mxfp4_8x8_q8_0_generic, 8, 8, code_mxfp4)

// The 8-row entry points: the AVX2 kernels where the processor runs them;
// the q4_0 matrix-vector one takes its AVX-512 VNNI or AVX-VNNI form before
// that, which reads the same bytes with less work per byte.
#if defined(__x86_64__) || defined(_M_X64)
#  define DADE_REPACK_DISPATCH(name)                                                              \
      void name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
          (dade_cpu_x86_avx2() ? name##_avx2 : name##_generic)(n, s, bs, vx, vy, nr, nc);        \
      }
#else
#  define DADE_REPACK_DISPATCH(name)                                                              \
      void name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
          name##_generic(n, s, bs, vx, vy, nr, nc);                                               \
      }
#endif

thread_local const void * dade_repack_stream_end = nullptr;

namespace {

// The rows of one copy whose values were made: a decode's copy holds one
// row (up to three where a product's rows leave some outside its groups of
// four); a row past SUMS_ROWS is computed by each call.
constexpr int SUMS_ROWS = 4;
// A copy of at most 16 KiB holds fewer q8_0 blocks than this.
constexpr size_t SUMS_BLOCKS = 16384 / sizeof(block_q8_0) + 1;

struct kept_sums {
    const uint8_t * copy  = nullptr;
    size_t          bytes = 0;
    int             rows  = 0;
    struct {
        size_t first; // the row's first block in the copy
        int    nb, offset;
    } row[SUMS_ROWS];
    dade_repack_act_block blocks[SUMS_BLOCKS];
};

kept_sums & thread_sums() {
    static thread_local kept_sums k;
    return k;
}

} // namespace

void dade_repack_keep_sums(const void * copy, size_t bytes) {
    kept_sums & k = thread_sums();
    k.copy        = bytes <= sizeof(k.blocks) / sizeof(k.blocks[0]) * sizeof(block_q8_0) ? (const uint8_t *) copy
                                                                                           : nullptr;
    k.bytes       = bytes;
    k.rows        = 0;
}

dade_repack_act_block * dade_repack_kept_sums(const void * row, int nb, int offset, bool * made) {
    kept_sums &     k = thread_sums();
    const uint8_t * r = (const uint8_t *) row;
    if (k.copy == nullptr || r < k.copy || nb <= 0) {
        return nullptr;
    }
    const size_t at = (size_t) (r - k.copy);
    if (at % sizeof(block_q8_0) != 0 || at + (size_t) nb * sizeof(block_q8_0) > k.bytes) {
        return nullptr;
    }
    const size_t first = at / sizeof(block_q8_0);
    for (int i = 0; i < k.rows; ++i) {
        if (k.row[i].first == first && k.row[i].nb == nb) {
            // another code book's offset over the same copy: made again
            *made           = k.row[i].offset == offset;
            k.row[i].offset = offset;
            return k.blocks + first;
        }
    }
    if (k.rows == SUMS_ROWS) {
        return nullptr;
    }
    // rows of one copy do not overlap unless one call reads it with another
    // row width: such a row takes its own values each call
    for (int i = 0; i < k.rows; ++i) {
        if (first < k.row[i].first + (size_t) k.row[i].nb && k.row[i].first < first + (size_t) nb) {
            return nullptr;
        }
    }
    k.row[k.rows++] = {first, nb, offset};
    *made           = false;
    return k.blocks + first;
}

#if defined(__x86_64__) || defined(_M_X64)
void dade_gemv_q4_0_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    if (dade_repack_x86_avx512_vnni() && !dade_repack_limited_to_avx2()) {
        dade_gemv_q4_0_8x8_q8_0_avx512(n, s, bs, vx, vy, nr, nc);
    } else if (dade_cpu_x86_avx_vnni() && !dade_repack_limited_to_avx2()) {
        dade_gemv_q4_0_8x8_q8_0_avxvnni(n, s, bs, vx, vy, nr, nc);
    } else {
        (dade_cpu_x86_avx2() ? dade_gemv_q4_0_8x8_q8_0_avx2 : dade_gemv_q4_0_8x8_q8_0_generic)(n, s, bs, vx, vy, nr,
                                                                                                 nc);
    }
}
#else
DADE_REPACK_DISPATCH(dade_gemv_q4_0_8x8_q8_0)
#endif
DADE_REPACK_DISPATCH(dade_gemv_iq4_nl_8x8_q8_0)
DADE_REPACK_DISPATCH(dade_gemv_mxfp4_8x8_q8_0)
#if defined(__x86_64__) || defined(_M_X64)
void dade_gemm_q4_0_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    if (dade_repack_x86_avx512_vnni() && !dade_repack_limited_to_avx2()) {
        dade_gemm_q4_0_8x8_q8_0_avx512(n, s, bs, vx, vy, nr, nc);
    } else {
        (dade_cpu_x86_avx2() ? dade_gemm_q4_0_8x8_q8_0_avx2 : dade_gemm_q4_0_8x8_q8_0_generic)(n, s, bs, vx, vy, nr,
                                                                                                 nc);
    }
}
#else
DADE_REPACK_DISPATCH(dade_gemm_q4_0_8x8_q8_0)
#endif
DADE_REPACK_DISPATCH(dade_gemm_iq4_nl_8x8_q8_0)
DADE_REPACK_DISPATCH(dade_gemm_mxfp4_8x8_q8_0)
