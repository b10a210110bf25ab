// AVX2 form of the short-row f32 products by lanes (matmul-panel.h): eight
// src0 rows, one per lane; each lane repeats dade_vec_dot_f32's steps for
// its row.

#include "../../matmul-panel.h"

#include <immintrin.h>

namespace dade::cpu::avx2 {

namespace {

constexpr int L = PANEL_LANES;

// Lane element j of the four block accumulators (elements 32b + 8k + j of
// every block b), summed as (a0 + a2) + (a1 + a3).
inline __m256 lane_sum(const float * panel, const float * y, int nb, int j) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int b = 0; b < nb; ++b) {
        const int e = 32 * b + j;
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(panel + (e + 0) * L), _mm256_set1_ps(y[e + 0]), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(panel + (e + 8) * L), _mm256_set1_ps(y[e + 8]), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(panel + (e + 16) * L), _mm256_set1_ps(y[e + 16]), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(panel + (e + 24) * L), _mm256_set1_ps(y[e + 24]), a3);
    }
    return _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
}

inline __m256 one_row(int n, int nb, const float * panel, const float * y) {
    const __m256 w0 = _mm256_add_ps(lane_sum(panel, y, nb, 0), lane_sum(panel, y, nb, 4));
    const __m256 w1 = _mm256_add_ps(lane_sum(panel, y, nb, 1), lane_sum(panel, y, nb, 5));
    const __m256 w2 = _mm256_add_ps(lane_sum(panel, y, nb, 2), lane_sum(panel, y, nb, 6));
    const __m256 w3 = _mm256_add_ps(lane_sum(panel, y, nb, 3), lane_sum(panel, y, nb, 7));
    __m256 sum = _mm256_add_ps(_mm256_add_ps(w0, w1), _mm256_add_ps(w2, w3));
    for (int i = 32 * nb; i < n; ++i) {
        sum = _mm256_fmadd_ps(_mm256_loadu_ps(panel + i * L), _mm256_set1_ps(y[i]), sum);
    }
    return sum;
}

} // namespace

void dot_panel_f32(int n, const float * panel, const float * y, int64_t y_stride, int64_t count, float * out,
                   int64_t out_stride) {
    const int nb = n / 32;
    int64_t   c  = 0;
    // two src1 rows at a time: their tails are independent chains
    for (; c + 1 < count; c += 2) {
        const __m256 s0 = one_row(n, nb, panel, y + c * y_stride);
        const __m256 s1 = one_row(n, nb, panel, y + (c + 1) * y_stride);
        _mm256_storeu_ps(out + c * out_stride, s0);
        _mm256_storeu_ps(out + (c + 1) * out_stride, s1);
    }
    for (; c < count; ++c) {
        _mm256_storeu_ps(out + c * out_stride, one_row(n, nb, panel, y + c * y_stride));
    }
}

} // namespace dade::cpu::avx2
