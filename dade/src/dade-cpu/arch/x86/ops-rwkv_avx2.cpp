// AVX2/FMA form of the WKV-7 state row: eight lanes doing what the portable
// loop does element by element (a fused multiply-add is exactly rounded,
// so the lanes and fmaf agree bit for bit), the two dot products summed in
// dade_vec_dot_f32's order.

#include "ops-rwkv-avx.h"
#include "fold-avx2.h"

#include <immintrin.h>

namespace dade::cpu::rwkv::avx2 {

namespace {

using x86::fold_chains;

inline __m256 dot8(const float * x, const float * y, __m256 c) {
    return _mm256_fmadd_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(y), c);
}

// out = fma(sa, b, fma(prev, w, v k)), accumulated into c as r . out
inline __m256 row8(int64_t j, const float * prev, float * out, const float * w, const float * k, const float * b,
                   const float * r, __m256 vsa, __m256 vv, __m256 c) {
    const __m256 vk = _mm256_mul_ps(vv, _mm256_loadu_ps(k + j));
    const __m256 x  = _mm256_fmadd_ps(vsa, _mm256_loadu_ps(b + j),
                                      _mm256_fmadd_ps(_mm256_loadu_ps(prev + j), _mm256_loadu_ps(w + j), vk));
    _mm256_storeu_ps(out + j, x);
    return _mm256_fmadd_ps(_mm256_loadu_ps(r + j), x, c);
}

} // namespace

float wkv7_row(int64_t n, const float * prev, float * out, const float * a, const float * w, const float * k,
               const float * b, const float * r, float v) {
    __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
    for (int64_t j = 0; j < n; j += 32) {
        c0 = dot8(a + j, prev + j, c0);
        c1 = dot8(a + j + 8, prev + j + 8, c1);
        c2 = dot8(a + j + 16, prev + j + 16, c2);
        c3 = dot8(a + j + 24, prev + j + 24, c3);
    }
    const __m256 vsa = _mm256_set1_ps(fold_chains(c0, c1, c2, c3));
    const __m256 vv  = _mm256_set1_ps(v);
    c0 = c1 = c2 = c3 = _mm256_setzero_ps();
    for (int64_t j = 0; j < n; j += 32) {
        c0 = row8(j, prev, out, w, k, b, r, vsa, vv, c0);
        c1 = row8(j + 8, prev, out, w, k, b, r, vsa, vv, c1);
        c2 = row8(j + 16, prev, out, w, k, b, r, vsa, vv, c2);
        c3 = row8(j + 24, prev, out, w, k, b, r, vsa, vv, c3);
    }
    return fold_chains(c0, c1, c2, c3);
}

} // namespace dade::cpu::rwkv::avx2
