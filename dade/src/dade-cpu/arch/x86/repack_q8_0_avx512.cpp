// AVX-512 VNNI form of the sixteen-row q8_0 kernels. A step's four bytes of
// each of the sixteen rows lie in one 512-bit load, a 32-bit lane a row;
// the four matching activation bytes, broadcast, meet them in one unsigned-
// by-signed byte dot product (the weights are stored + 128), whose lanes
// start each block at -128 times the activation block's sum, so that after
// the block's eight steps each lane holds the exact sum of its row. The
// scaling is the portable form's, lane by lane, so the bits are the same.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics, not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-cpu/arch/x86/repack_q8_0_sums.h"
#include "dade-cpu/dade-cpu-kernel.h"

#include <immintrin.h>
#include <string.h>

namespace {

using namespace dade_repack_q8_0_16;

inline __m512i dword(const int8_t * p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

inline __m512 scales(const block_q8_0x16 & b) {
    return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) b.d));
}

// G groups of sixteen weight rows (x, x + 1, ...) against the four rows of
// activation group y: 4 × G vectors of sixteen outputs.
template <int G>
void tile(int nb, float * s, size_t bs, const block_q8_0x16 * w, const block_q8_0x4 * a, const int32_t * bias, int x,
          int y) {
    __m512 acc[4][G];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            acc[m][g] = _mm512_setzero_ps();
        }
    }
    const block_q8_0x16 * wr[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        wr[g] = w + (size_t) (x + g) * nb;
    }
    const block_q8_0x4 * ar = a + (size_t) y * nb;
    const int32_t *      br = bias + (size_t) y * nb * 4;
    for (int l = 0; l < nb; ++l) {
        __m512i sum[4][G];
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            const __m512i b = _mm512_set1_epi32(br[4 * l + m]);
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                sum[m][g] = b;
            }
        }
        const int8_t * aq = ar[l].qs;
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) {
            __m512i wv[G];
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                wv[g] = _mm512_loadu_si512(wr[g][l].qs + 64 * q);
            }
            // step q's bytes of row m in the activation's 8-byte interleave
            const int8_t * at = aq + 32 * (q >> 1) + 4 * (q & 1);
#pragma GCC unroll 4
            for (int m = 0; m < 4; ++m) {
                const __m512i av = dword(at + 8 * m);
#pragma GCC unroll 4
                for (int g = 0; g < G; ++g) {
                    sum[m][g] = _mm512_dpbusd_epi32(sum[m][g], wv[g], av);
                }
            }
        }
        __m512 dw[G];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            dw[g] = scales(wr[g][l]);
        }
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            const __m512 da = _mm512_set1_ps(dade_table_f32_f16[ar[l].d[m]]);
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                acc[m][g] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum[m][g]), _mm512_mul_ps(dw[g], da), acc[m][g]);
            }
        }
    }
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            _mm512_storeu_ps(s + (size_t) (4 * y + m) * bs + (size_t) (x + g) * ROWS, acc[m][g]);
        }
    }
}

} // namespace

void dade_gemv_q8_0_16x4_q8_0_avx512(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (void) bs;
    (void) nr;
    const int nb = n / QK8_0, ng = nc / ROWS;
    if (ng == 0) {
        return;
    }
    const block_q8_0x16 * w    = (const block_q8_0x16 *) vx;
    const block_q8_0 *    a    = (const block_q8_0 *) vy;
    int32_t *             bias = bias_store((size_t) nb);
    row_bias(a, nb, bias);
    // The weights stream by the processor's own prefetcher: prefetches 2 or
    // 4 KiB ahead of every line made a decode's products read 3-5% slower.
    for (int x = 0; x < ng; ++x) {
        const block_q8_0x16 * wr  = w + (size_t) x * nb;
        __m512                acc = _mm512_setzero_ps();
        for (int l = 0; l < nb; ++l) {
            // two chains of four steps, added exactly
            __m512i s0 = _mm512_set1_epi32(bias[l]), s1 = _mm512_setzero_si512();
#pragma GCC unroll 8
            for (int q = 0; q < 8; q += 2) {
                s0 = _mm512_dpbusd_epi32(s0, _mm512_loadu_si512(wr[l].qs + 64 * q), dword(a[l].qs + 4 * q));
                s1 = _mm512_dpbusd_epi32(s1, _mm512_loadu_si512(wr[l].qs + 64 * q + 64), dword(a[l].qs + 4 * q + 4));
            }
            const __m512 p = _mm512_mul_ps(scales(wr[l]), _mm512_set1_ps(dade_table_f32_f16[a[l].d]));
            acc            = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(s0, s1)), p, acc);
        }
        _mm512_storeu_ps(s + (size_t) x * ROWS, acc);
    }
}

void dade_gemm_q8_0_16x4_q8_0_avx512(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int nb = n / QK8_0, ng = nc / ROWS, nq = nr / 4;
    if (ng == 0 || nq == 0) {
        return;
    }
    const block_q8_0x16 * w    = (const block_q8_0x16 *) vx;
    const block_q8_0x4 *  a    = (const block_q8_0x4 *) vy;
    int32_t *             bias = bias_store((size_t) nb * nq * 4);
    quad_bias(a, nb, nq, bias);
    const int panel = panel_groups(nb);
    for (int x0 = 0; x0 < ng; x0 += panel) {
        const int x1 = std::min(ng, x0 + panel);
        for (int y = 0; y < nq; ++y) {
            int x = x0;
            for (; x + 2 <= x1; x += 2) {
                tile<2>(nb, s, bs, w, a, bias, x, y);
            }
            if (x < x1) {
                tile<1>(nb, s, bs, w, a, bias, x, y);
            }
        }
    }
}
