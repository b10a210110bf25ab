// AVX-512 form of the outer product's row updates. Every element is the
// same chain of single-precision fused multiply-adds as in the portable
// loop, so the bits agree; only the number of loads and stores differs.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics, not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ops-misc-rows.h"
#include "arch/x86/fma-rows-avx512.h"

namespace dade::cpu::ops_misc_avx512 {

void axpy_rows_f32(int64_t n, int64_t m, float * const * y, int rows, const float * x, size_t row_stride,
                   const float * s, int64_t s_stride, bool first) {
    const float * a[x86_avx512::FMA_TILE_ROWS];
    for (int r = 0; r < rows; ++r) {
        a[r] = s + r * s_stride;
    }
    x86_avx512::fma_rows(rows, y, a, (const char *) x, row_stride, m, n, first);
}

} // namespace dade::cpu::ops_misc_avx512
