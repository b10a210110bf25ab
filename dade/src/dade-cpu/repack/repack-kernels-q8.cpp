// The sixteen-row q8_0 layout's kernels: the portable forms, which fix the
// bits, and the entry points that take the AVX-512 VNNI or AVX2 form where
// the processor runs it.
//
// Per output and block, in block order: S, the exact integer sum of the
// block's 32 weight-by-activation products; p = dw·da, the two widened half
// scales' product (exact in single precision); acc = fma(S, p, acc). A 32-
// product sum lies within 32·128·127 < 2^24, so S converts exactly, and
// nothing in this order depends on how the sums were formed: every form
// gives the same bits, and one activation row the same through gemv as
// through gemm.

#include "dade-cpu/dade-cpu-kernel.h"
#include "dade-cpu/repack/repack-kernels.h"

#include <math.h>
#include <string.h>

namespace {

constexpr int ROWS = 16;

// weight j's value e of a block: byte 64·(e / 4) + 4·j + e % 4, stored + 128
inline int weight(const block_q8_0x16 & b, int j, int e) {
    return (int) b.qs[64 * (e / 4) + 4 * j + e % 4] - 128;
}

inline float half(dade_half h) {
    return dade_table_f32_f16[h];
}

} // namespace

void dade_gemv_q8_0_16x4_q8_0_generic(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (void) bs;
    (void) nr;
    const int nb = n / QK8_0, ng = nc / ROWS;
    if (ng == 0) {
        return;
    }
    const block_q8_0x16 * w = (const block_q8_0x16 *) vx;
    const block_q8_0 *    a = (const block_q8_0 *) vy;
    for (int x = 0; x < ng; ++x) {
        float acc[ROWS] = {};
        for (int l = 0; l < nb; ++l) {
            const block_q8_0x16 & b  = w[(size_t) x * nb + l];
            const float           da = half(a[l].d);
            for (int j = 0; j < ROWS; ++j) {
                int32_t S = 0;
                for (int e = 0; e < QK8_0; ++e) {
                    S += weight(b, j, e) * a[l].qs[e];
                }
                acc[j] = fmaf((float) S, half(b.d[j]) * da, acc[j]);
            }
        }
        for (int j = 0; j < ROWS; ++j) {
            s[x * ROWS + j] = acc[j];
        }
    }
}

void dade_gemm_q8_0_16x4_q8_0_generic(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int nb = n / QK8_0, ng = nc / ROWS, nq = nr / 4;
    if (ng == 0 || nq == 0) {
        return;
    }
    const block_q8_0x16 * w = (const block_q8_0x16 *) vx;
    const block_q8_0x4 *  a = (const block_q8_0x4 *) vy;
    for (int y = 0; y < nq; ++y) {
        for (int x = 0; x < ng; ++x) {
            float acc[4][ROWS] = {};
            for (int l = 0; l < nb; ++l) {
                const block_q8_0x16 & b  = w[(size_t) x * nb + l];
                const block_q8_0x4 &  ab = a[(size_t) y * nb + l];
                for (int m = 0; m < 4; ++m) {
                    const float da = half(ab.d[m]);
                    for (int j = 0; j < ROWS; ++j) {
                        int32_t S = 0;
                        for (int e = 0; e < QK8_0; ++e) {
                            // the activation's 8-byte interleave
                            S += weight(b, j, e) * ab.qs[32 * (e / 8) + 8 * m + e % 8];
                        }
                        acc[m][j] = fmaf((float) S, half(b.d[j]) * da, acc[m][j]);
                    }
                }
            }
            for (int m = 0; m < 4; ++m) {
                for (int j = 0; j < ROWS; ++j) {
                    s[(size_t) (4 * y + m) * bs + x * ROWS + j] = acc[m][j];
                }
            }
        }
    }
}

// The AVX-512 VNNI form, else AVX2, else the portable one.
#if defined(__x86_64__) || defined(_M_X64)
#    define DADE_REPACK_Q8_0_16_DISPATCH(name)                                                      \
        void name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
            if (dade_repack_x86_avx512_vnni() && !dade_repack_limited_to_avx2()) {                 \
                name##_avx512(n, s, bs, vx, vy, nr, nc);                                           \
            } else {                                                                               \
                (dade_cpu_x86_avx2() ? name##_avx2 : name##_generic)(n, s, bs, vx, vy, nr, nc);    \
            }                                                                                      \
        }
#else
#    define DADE_REPACK_Q8_0_16_DISPATCH(name)                                                      \
        void name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) { \
            name##_generic(n, s, bs, vx, vy, nr, nc);                                              \
        }
#endif

DADE_REPACK_Q8_0_16_DISPATCH(dade_gemv_q8_0_16x4_q8_0)
DADE_REPACK_Q8_0_16_DISPATCH(dade_gemm_q8_0_16x4_q8_0)
