// The fused Snake-beta kernel over eight samples at a time: the portable
// form's operations in the same order, lane by lane (no fused multiply-
// add), so the bytes are the portable form's. A group holding an argument
// past the reduction's bound, or not finite, and the row's tail go through
// the portable form. The resampling chains likewise: eight outputs' chains
// side by side, the same fused multiply-adds in the same order.
#include "model/vae/ltx_audio_snake.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace LTXV {

using namespace snake;

__attribute__((target("avx2"))) void snake_beta_row_avx2(const float * x, float * y, int64_t n, float a, float b) {
    const __m256 va    = _mm256_set1_ps(a);
    const __m256 vb    = _mm256_set1_ps(b);
    const __m256 bound = _mm256_set1_ps(kSnakeReducedBound);
    const __m256 abs   = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    int64_t      i     = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 vx = _mm256_loadu_ps(x + i);
        const __m256 u  = _mm256_mul_ps(vx, va);
        // lanes inside the bound (false for NaN)
        if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(u, abs), bound, _CMP_LE_OQ)) != 0xff) {
            snake_beta_row_portable(x + i, y + i, 8, a, b);
            continue;
        }
        const __m256 k = _mm256_round_ps(_mm256_mul_ps(u, _mm256_set1_ps(kInvPi)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        __m256 r        = _mm256_sub_ps(u, _mm256_mul_ps(k, _mm256_set1_ps(kPiA)));
        r               = _mm256_sub_ps(r, _mm256_mul_ps(k, _mm256_set1_ps(kPiB)));
        r               = _mm256_sub_ps(r, _mm256_mul_ps(k, _mm256_set1_ps(kPiC)));
        const __m256 r2 = _mm256_mul_ps(r, r);
        __m256 p        = _mm256_set1_ps(kC13);
        p               = _mm256_sub_ps(_mm256_mul_ps(p, r2), _mm256_set1_ps(kC11));
        p               = _mm256_add_ps(_mm256_mul_ps(p, r2), _mm256_set1_ps(kC9));
        p               = _mm256_sub_ps(_mm256_mul_ps(p, r2), _mm256_set1_ps(kC7));
        p               = _mm256_add_ps(_mm256_mul_ps(p, r2), _mm256_set1_ps(kC5));
        p               = _mm256_sub_ps(_mm256_mul_ps(p, r2), _mm256_set1_ps(kC3));
        const __m256 s  = _mm256_add_ps(r, _mm256_mul_ps(r, _mm256_mul_ps(r2, p)));
        _mm256_storeu_ps(y + i, _mm256_add_ps(vx, _mm256_div_ps(_mm256_mul_ps(s, s), vb)));
    }
    snake_beta_row_portable(x + i, y + i, n - i, a, b);
}

__attribute__((target("avx2,fma"))) void resample_chain_avx2(const float * const * src, const float * w, float scale,
                                                              float * out, int64_t n) {
    __m256 tap[kResampleTaps];
    for (int i = 0; i < kResampleTaps; ++i) {
        tap[i] = _mm256_set1_ps(w[i]);
    }
    const __m256 vs = _mm256_set1_ps(scale);
    int64_t      k  = 0;
    for (; k + 8 <= n; k += 8) {
        __m256 sum = _mm256_setzero_ps();
        for (int i = 0; i < kResampleTaps; ++i) {
            sum = _mm256_fmadd_ps(_mm256_loadu_ps(src[i] + k), tap[i], sum);
        }
        _mm256_storeu_ps(out + k, _mm256_mul_ps(sum, vs));
    }
    const float * rest[kResampleTaps];
    for (int i = 0; i < kResampleTaps; ++i) {
        rest[i] = src[i] + k;
    }
    resample_chain_portable(rest, w, scale, out + k, n - k);
}

}  // namespace LTXV
#endif
