// AVX-VNNI form of the tiled micro-kernel: the scale step is one word dot
// product into the accumulators. Both it and the multiply-add pair it
// replaces form the exact 32-bit sum, so the results are the AVX2 form's.

#include "dade-cpu/arch/x86/tiled_microtile.h"

namespace {

struct dot_words {
    static __m256i step(__m256i acc, __m256i p, __m256i scale) {
        return _mm256_dpwssd_avx_epi32(acc, p, scale);
    }
};

} // namespace

template <int G, bool MINS, int Z, bool BIASED>
void tiled_run_microtile_avx_vnni(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0,
                                  int count, int block, float * out, int ld) {
    tiled_microtile_body<dot_words, G, MINS, Z, BIASED>(a, b, row0, col0, count, block, out, ld);
}

#define DADE_TILED_AVX_VNNI(G, M, Z, B)                                                                              \
    template void tiled_run_microtile_avx_vnni<G, M, Z, B>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, \
                                                           int, int, float *, int);

DADE_TILED_AVX_VNNI(16, true, 0, false)
DADE_TILED_AVX_VNNI(32, true, 0, false)
DADE_TILED_AVX_VNNI(16, false, 4, true)
DADE_TILED_AVX_VNNI(16, false, 32, true)
DADE_TILED_AVX_VNNI(32, false, 128, false)
