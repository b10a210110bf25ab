// AVX-VNNI form of the tiled micro-kernel.
//
// For the types with minima or offset activations, the column-pair form:
// vpdpbusd sums of two columns narrowed together into words and weighted by
// the group scale in one word dot product, three integer steps per column
// pair and chunk instead of four, and half the accumulators: four hold a
// row's eight columns without spilling. iq4_xs (products up to 127 × 128)
// keeps the pair-sum form, with its scale step fused into one word dot
// product.

#include "dade-cpu/arch/x86/tiled_pairs.h"

namespace {

struct dot_words {
    static __m256i step(__m256i acc, __m256i p, __m256i scale) {
        return _mm256_dpwssd_avx_epi32(acc, p, scale);
    }
};

// A row's eight columns from yh (column stride cs) over the K block, 32
// bytes per step.
struct vnni_sums {
    static __m256i dot_words(__m256i acc, __m256i a, __m256i b) { return _mm256_dpwssd_avx_epi32(acc, a, b); }

    template <int G, bool has_mins, int zero_point, bool biased_src1>
    __attribute__((always_inline)) static inline void run(const uint8_t * x, const int32_t * sc, const int8_t * yh,
                                                          size_t cs, __m256i acc[4]) {
        const __m256i zp = _mm256_set1_epi8((char) zero_point);
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            acc[p] = _mm256_setzero_si256();
        }
#pragma GCC unroll 2
        for (int t = 0; t < 8; ++t) {
            __m256i w = _mm256_loadu_si256((const __m256i *) (x + 32 * t));
            if constexpr (biased_src1) {
                w = _mm256_sub_epi8(w, zp); // signed x - zero_point
            }
            __m256i scale;
            if constexpr (G == 16) {
                scale = _mm256_setr_m128i(_mm_set1_epi16((int16_t) sc[2 * t]), _mm_set1_epi16((int16_t) sc[2 * t + 1]));
            } else {
                scale = _mm256_set1_epi16((int16_t) sc[t]);
            }
            const int8_t * yt = yh + 32 * t;
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
                const __m256i y0 = _mm256_loadu_si256((const __m256i *) (yt + (2 * p) * cs));
                const __m256i y1 = _mm256_loadu_si256((const __m256i *) (yt + (2 * p + 1) * cs));
                __m256i       s0, s1;
                if constexpr (has_mins) {
                    s0 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), w, y0);
                    s1 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), w, y1);
                } else {
                    s0 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), y0, w); // y holds q + 128
                    s1 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), y1, w);
                }
                acc[p] = _mm256_dpwssd_avx_epi32(acc[p], _mm256_packs_epi32(s0, s1), scale);
            }
        }
    }
};

} // namespace

template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_avx_vnni(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0,
                                  int count, int block, float * out, int ld) {
    if constexpr (has_mins || biased_src1) {
        if (count == 1) {
            microtile_pairs_live<vnni_sums, 256, G, has_mins, zero_point, biased_src1>(a, b, row0, col0, count, block,
                                                                                       out, ld);
        } else {
            microtile_pairs_live<vnni_sums, 0, G, has_mins, zero_point, biased_src1>(a, b, row0, col0, count, block,
                                                                                     out, ld);
        }
    } else {
        tiled_microtile_body<dot_words, G, has_mins, zero_point, biased_src1>(a, b, row0, col0, count, block, out, ld);
    }
}

#define DADE_TILED_AVX_VNNI(G, M, Z, B)                                                                              \
    template void tiled_run_microtile_avx_vnni<G, M, Z, B>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, \
                                                           int, int, float *, int);

DADE_TILED_AVX_VNNI(16, true, 0, false)
DADE_TILED_AVX_VNNI(32, true, 0, false)
DADE_TILED_AVX_VNNI(16, false, 4, true)
DADE_TILED_AVX_VNNI(16, false, 32, true)
DADE_TILED_AVX_VNNI(32, false, 128, false)
