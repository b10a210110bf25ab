// AVX-512 VNNI form of the tiled micro-kernel for the types with minima or
// offset activations: the column-pair form on 64-byte vectors, two 32-byte
// chunks of a K block per step, so that each byte and word dot product does
// twice the work. The group scales are spread per 16-byte lane. Before the
// reduction the upper half of each accumulator is added into its lower
// half, giving each column the same lane sums modulo 2^32 as the 32-byte
// forms: the results are theirs bit for bit.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (casts, extracts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-cpu/arch/x86/tiled_pairs.h"

namespace {

struct avx512_sums {
    static __m256i dot_words(__m256i acc, __m256i a, __m256i b) { return _mm256_dpwssd_epi32(acc, a, b); }

    template <int G, bool has_mins, int zero_point, bool biased_src1>
    __attribute__((always_inline)) static inline void run(const uint8_t * x, const int32_t * sc, const int8_t * yh,
                                                          size_t cs, __m256i out[4]) {
        const __m512i zp = _mm512_set1_epi8((char) zero_point);
        // word i of 16-byte lane L takes the low word of scale entry
        // 4u + L (G = 16) or 2u + L / 2 (G = 32), loaded from sc + 4u or 2u
        const __m512i idx = G == 16 ? _mm512_set_epi16(6, 6, 6, 6, 6, 6, 6, 6, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2,
                                                       2, 2, 0, 0, 0, 0, 0, 0, 0, 0)
                                    : _mm512_set_epi16(2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        __m512i acc[4];
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            acc[p] = _mm512_setzero_si512();
        }
#pragma GCC unroll 2
        for (int u = 0; u < 4; ++u) {
            __m512i w = _mm512_loadu_si512((const void *) (x + 64 * u));
            if constexpr (biased_src1) {
                w = _mm512_sub_epi8(w, zp); // signed x - zero_point
            }
            const __m128i raw = G == 16 ? _mm_loadu_si128((const __m128i *) (sc + 4 * u))
                                        : _mm_loadl_epi64((const __m128i *) (sc + 2 * u));
            const __m512i scale = _mm512_permutexvar_epi16(idx, _mm512_zextsi128_si512(raw));
            const int8_t * yt   = yh + 64 * u;
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
                const __m512i y0 = _mm512_loadu_si512((const void *) (yt + (2 * p) * cs));
                const __m512i y1 = _mm512_loadu_si512((const void *) (yt + (2 * p + 1) * cs));
                __m512i       s0, s1;
                if constexpr (has_mins) {
                    s0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w, y0);
                    s1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w, y1);
                } else {
                    s0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), y0, w); // y holds q + 128
                    s1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), y1, w);
                }
                acc[p] = _mm512_dpwssd_epi32(acc[p], _mm512_packs_epi32(s0, s1), scale);
            }
        }
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            out[p] = _mm256_add_epi32(_mm512_castsi512_si256(acc[p]),
                                      _mm512_castsi512_si256(_mm512_shuffle_i64x2(acc[p], acc[p], 0xEE)));
        }
    }
};

} // namespace

template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_avx512_vnni(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0,
                                     int count, int block, float * out, int ld) {
    static_assert(has_mins || biased_src1, "the column-pair form needs the narrow byte sums");
    if (count == 1) {
        microtile_pairs_live<avx512_sums, 256, G, has_mins, zero_point, biased_src1>(a, b, row0, col0, count, block,
                                                                                     out, ld);
    } else {
        microtile_pairs_live<avx512_sums, 0, G, has_mins, zero_point, biased_src1>(a, b, row0, col0, count, block, out,
                                                                                   ld);
    }
}

#define DADE_TILED_AVX512_VNNI(G, M, Z, B)                                                                             \
    template void tiled_run_microtile_avx512_vnni<G, M, Z, B>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, \
                                                              int, int, int, float *, int);

DADE_TILED_AVX512_VNNI(16, true, 0, false)
DADE_TILED_AVX512_VNNI(32, true, 0, false)
DADE_TILED_AVX512_VNNI(16, false, 4, true)
DADE_TILED_AVX512_VNNI(16, false, 32, true)
