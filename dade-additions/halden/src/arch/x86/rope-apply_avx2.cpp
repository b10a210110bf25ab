// AVX2 bodies of the fused rotary application's rows (cpu/rope-apply-rows.h).
//
// Built with AVX2 and FMA code generation and entered only after the run-time
// check in cpu/ops-rope-apply.cpp, so it includes no header with C++ inline
// functions that the linker could pick for code running elsewhere.
//
// Interleaved pairs: four pairs per vector; each pair's even and odd input
// duplicated across its two lanes meet the matrix's first and second rows
// (m(0,0), m(0,1) and m(1,0), m(1,1)) picked out of the table's four floats.
// Split halves: eight pairs per vector, the cosines and sines gathered from
// every fourth float of the table by shuffles.
//
// The rounded forms add (or subtract) the two rounded products; this file is
// compiled without contraction, so each product stays rounded.
#include "cpu/rope-apply-rows.h"

#include <immintrin.h>

namespace {

// A result far larger than the caches goes to memory past them (streaming
// stores need 32-byte aligned addresses, which the caller vouches for).
inline void put(float * p, __m256 v, bool stream) {
    if (stream) {
        _mm256_stream_ps(p, v);
    } else {
        _mm256_storeu_ps(p, v);
    }
}

// a b + c d: fused onto the rounded c d, or both products rounded
inline __m256 pair_sum(__m256 a, __m256 b, __m256 c, __m256 d, bool rounded) {
    return rounded ? _mm256_add_ps(_mm256_mul_ps(a, b), _mm256_mul_ps(c, d))
                   : _mm256_fmadd_ps(a, b, _mm256_mul_ps(c, d));
}

// a b - c d, likewise
inline __m256 pair_difference(__m256 a, __m256 b, __m256 c, __m256 d, bool rounded) {
    return rounded ? _mm256_sub_ps(_mm256_mul_ps(a, b), _mm256_mul_ps(c, d))
                   : _mm256_fmsub_ps(a, b, _mm256_mul_ps(c, d));
}

} // namespace

void dade_rope_apply_stream_fence() {
    _mm_sfence();
}

int64_t dade_rope_apply_interleaved_row_avx2(const float * x, const float * m, float * out, int64_t n_pairs,
                                             bool stream, bool rounded) {
    int64_t j = 0;
    for (; j + 4 <= n_pairs; j += 4) {
        const __m256 v  = _mm256_loadu_ps(x + 2 * j);
        const __m256 x0 = _mm256_moveldup_ps(v);
        const __m256 x1 = _mm256_movehdup_ps(v);
        // pairs j, j+1 and j+2, j+3 of the table, four floats each
        const __m256 t0 = _mm256_loadu_ps(m + 4 * j);
        const __m256 t1 = _mm256_loadu_ps(m + 4 * j + 8);
        // per 128-bit lane: (m00, m01) of the pair there in t0, then in t1
        const __m256 a = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 b = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 1, 3, 1));
        // lanes hold pairs (j, j+2 | j+1, j+3): put them in order
        const __m256 ra = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(a), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 rb = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(b), _MM_SHUFFLE(3, 1, 2, 0)));
        put(out + 2 * j, pair_sum(x0, ra, x1, rb, rounded), stream);
    }
    return j;
}

int64_t dade_rope_apply_split_row_avx2(const float * x, const float * m, float * out, int64_t n_pairs, bool stream,
                                       bool rounded) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int64_t       j     = 0;
    for (; j + 8 <= n_pairs; j += 8) {
        const float * t  = m + 4 * j;
        const __m256  v0 = _mm256_loadu_ps(t);
        const __m256  v1 = _mm256_loadu_ps(t + 8);
        const __m256  v2 = _mm256_loadu_ps(t + 16);
        const __m256  v3 = _mm256_loadu_ps(t + 24);
        // per lane (m00, m01) of pairs (0, 2 | 1, 3) and (4, 6 | 5, 7)
        const __m256 u0 = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 u1 = _mm256_shuffle_ps(v2, v3, _MM_SHUFFLE(2, 0, 2, 0));
        // cosines and sines of pairs (0, 2, 4, 6 | 1, 3, 5, 7), then in order
        const __m256 c  = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(2, 0, 2, 0)), order);
        const __m256 s  = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 1, 3, 1)), order);
        const __m256 x0 = _mm256_loadu_ps(x + j);
        const __m256 x1 = _mm256_loadu_ps(x + n_pairs + j);
        put(out + j, pair_difference(x0, c, x1, s, rounded), stream);
        put(out + n_pairs + j, pair_sum(x0, s, x1, c, rounded), stream);
    }
    return j;
}
