// The positional term's row in AVX2: eight columns at a time, each product
// and sum in the portable form's order (no fused multiply-add), so both
// forms give the same bits.
#include <immintrin.h>

#include <cstdint>

#include "models/zipenhancer/zipenhancer_position_rows.h"

namespace engine::audio::zipenhancer::detail {

__attribute__((target("avx2"))) void position_row_avx2(float * y, const float * x, const float * const * c,
                                                       const float * p, int64_t n) {
    const __m256 p0 = _mm256_set1_ps(p[0]), p1 = _mm256_set1_ps(p[1]), p2 = _mm256_set1_ps(p[2]),
                 p3 = _mm256_set1_ps(p[3]);
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256 pos = _mm256_mul_ps(_mm256_loadu_ps(c[0] + k), p0);
        pos = _mm256_add_ps(pos, _mm256_mul_ps(_mm256_loadu_ps(c[1] + k), p1));
        pos = _mm256_add_ps(pos, _mm256_mul_ps(_mm256_loadu_ps(c[2] + k), p2));
        pos = _mm256_add_ps(pos, _mm256_mul_ps(_mm256_loadu_ps(c[3] + k), p3));
        _mm256_storeu_ps(y + k, _mm256_add_ps(_mm256_loadu_ps(x + k), pos));
    }
    if (k < n) {
        const float * const rest[4] = {c[0] + k, c[1] + k, c[2] + k, c[3] + k};
        position_row(y + k, x + k, rest, p, n - k);
    }
}

}  // namespace engine::audio::zipenhancer::detail
