// What the block-quantised product's vector forms share, so that their
// lanes agree bit for bit: the shift that makes weight values unsigned bytes
// for vpdpbusd, and the reduction of eight lanes.
#pragma once

#include "dade-common.h"

#include <immintrin.h>

namespace {

// u = v + c is an unsigned byte for every value v of the weight type; the
// accumulator starts at -c · (sum of the four activation values), so the
// four-product sums come out exact.
template <typename TA> struct shift;
template <> struct shift<block_q8_0> {
    static constexpr int c = 128;
};
template <> struct shift<block_q4_0> {
    static constexpr int c = 8;
};
template <> struct shift<block_q5_0> {
    static constexpr int c = 16;
};
template <> struct shift<block_iq4_nl> {
    static constexpr int c = 128;
};

// s_t = x_t + x_(t+4); (s0 + s2) + (s1 + s3).
inline float reduce(__m256 x) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    const __m128 u = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(u, _mm_movehdup_ps(u)));
}

} // namespace
