// AVX2 form of the sixteen-row q8_0 kernels: eight rows a 256-bit vector, a
// step's four bytes of each row in one 32-bit lane. Without a byte dot
// product into 32 bits, each step takes the weight's magnitude times the
// activation with the weight's sign (pairs of products into 16 bits, which
// cannot saturate: |w| <= 128 and |a| <= 127), then the pairs into 32 bits.
// The sums are the exact integers of the portable form and the scaling is
// its own, lane by lane, so the bits are the same.

#include "dade-cpu/arch/x86/repack_q8_0_sums.h"
#include "dade-cpu/arch/x86/weight-stream-requests.h"
#include "dade-cpu/dade-cpu-kernel.h"

#include <immintrin.h>
#include <string.h>

namespace {

using namespace dade_repack_q8_0_16;

inline __m256i dword(const int8_t * p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// sum + the four products of each lane of the stored weights u (w + 128)
// and the activation bytes av
inline __m256i step(__m256i sum, __m256i u, __m256i av) {
    const __m256i w  = _mm256_xor_si256(u, _mm256_set1_epi8((char) 0x80));
    const __m256i pr = _mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(av, w));
    return _mm256_add_epi32(sum, _mm256_madd_epi16(pr, _mm256_set1_epi16(1)));
}

inline __m256 scales(const block_q8_0x16 & b, int h) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (b.d + 8 * h)));
}

// Half h (rows 8h .. 8h + 7) of weight group x against the four rows of
// activation group y.
void tile(int nb, float * s, size_t bs, const block_q8_0x16 * w, const block_q8_0x4 * a, int x, int h, int y) {
    __m256 acc[4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        acc[m] = _mm256_setzero_ps();
    }
    const block_q8_0x16 * wr = w + (size_t) x * nb;
    const block_q8_0x4 *  ar = a + (size_t) y * nb;
    for (int l = 0; l < nb; ++l) {
        __m256i sum[4];
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            sum[m] = _mm256_setzero_si256();
        }
        const int8_t * aq = ar[l].qs;
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) {
            const __m256i  u  = _mm256_loadu_si256((const __m256i *) (wr[l].qs + 64 * q + 32 * h));
            const int8_t * at = aq + 32 * (q >> 1) + 4 * (q & 1);
#pragma GCC unroll 4
            for (int m = 0; m < 4; ++m) {
                sum[m] = step(sum[m], u, dword(at + 8 * m));
            }
        }
        const __m256 dw = scales(wr[l], h);
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            const __m256 da = _mm256_set1_ps(dade_table_f32_f16[ar[l].d[m]]);
            acc[m]          = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[m]), _mm256_mul_ps(dw, da), acc[m]);
        }
    }
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        _mm256_storeu_ps(s + (size_t) (4 * y + m) * bs + (size_t) x * ROWS + 8 * h, acc[m]);
    }
}

} // namespace

void dade_gemv_q8_0_16x4_q8_0_avx2(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (void) bs;
    (void) nr;
    const int nb = n / QK8_0, ng = nc / ROWS;
    const block_q8_0x16 * w = (const block_q8_0x16 *) vx;
    const block_q8_0 *    a = (const block_q8_0 *) vy;
    for (int x = 0; x < ng; ++x) {
        const block_q8_0x16 * wr = w + (size_t) x * nb;
        __m256                acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int l = 0; l < nb; ++l) {
            const char * ahead = (const char *) (wr + l) + 2048;
            for (int c = 0; c < (int) sizeof(block_q8_0x16); c += 64) {
                dade_weight_stream::ask_line(ahead + c);
            }
            __m256i sum[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 8
            for (int q = 0; q < 8; ++q) {
                const __m256i av = dword(a[l].qs + 4 * q);
#pragma GCC unroll 4
                for (int h = 0; h < 2; ++h) {
                    sum[h] = step(sum[h], _mm256_loadu_si256((const __m256i *) (wr[l].qs + 64 * q + 32 * h)), av);
                }
            }
            const __m256 da = _mm256_set1_ps(dade_table_f32_f16[a[l].d]);
#pragma GCC unroll 4
            for (int h = 0; h < 2; ++h) {
                acc[h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[h]), _mm256_mul_ps(scales(wr[l], h), da), acc[h]);
            }
        }
        _mm256_storeu_ps(s + (size_t) x * ROWS, acc[0]);
        _mm256_storeu_ps(s + (size_t) x * ROWS + 8, acc[1]);
    }
}

void dade_gemm_q8_0_16x4_q8_0_avx2(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int nb = n / QK8_0, ng = nc / ROWS, nq = nr / 4;
    if (ng == 0 || nq == 0) {
        return;
    }
    const block_q8_0x16 * w     = (const block_q8_0x16 *) vx;
    const block_q8_0x4 *  a     = (const block_q8_0x4 *) vy;
    const int             panel = panel_groups(nb);
    for (int x0 = 0; x0 < ng; x0 += panel) {
        const int x1 = std::min(ng, x0 + panel);
        for (int y = 0; y < nq; ++y) {
            for (int x = x0; x < x1; ++x) {
                tile(nb, s, bs, w, a, x, 0, y);
                tile(nb, s, bs, w, a, x, 1, y);
            }
        }
    }
}
