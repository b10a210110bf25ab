// AVX2/FMA/F16C forms of the attention and soft-max row routines. Every
// element goes through the same fused multiply-adds in the same order as
// the portable forms, so both store the same bits.

#include "ops-attn-avx2.h"

#if DADE_OPS_HAVE_AVX2

#include <immintrin.h>
#include <math.h>

namespace dade::cpu::attn::avx2 {

namespace {

// Lanes j + lane < n of an 8-lane block, for the masked loads and stores of
// the last columns.
inline __m256i tail_mask(int rem) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(rem), lanes);
}

// R rows of C (row stride N) += R rows of A (row stride K) times B.
template <int R> void gemm_rows(float * C, const float * A, const float * B, int K, int N) {
    int j = 0;
    for (; j + 16 <= N; j += 16) {
        __m256 c0[R], c1[R];
        for (int r = 0; r < R; ++r) {
            c0[r] = _mm256_loadu_ps(C + (int64_t) r * N + j);
            c1[r] = _mm256_loadu_ps(C + (int64_t) r * N + j + 8);
        }
        for (int k = 0; k < K; ++k) {
            const __m256 b0 = _mm256_loadu_ps(B + (int64_t) k * N + j);
            const __m256 b1 = _mm256_loadu_ps(B + (int64_t) k * N + j + 8);
            for (int r = 0; r < R; ++r) {
                const __m256 a = _mm256_broadcast_ss(A + (int64_t) r * K + k);
                c0[r]          = _mm256_fmadd_ps(a, b0, c0[r]);
                c1[r]          = _mm256_fmadd_ps(a, b1, c1[r]);
            }
        }
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_ps(C + (int64_t) r * N + j, c0[r]);
            _mm256_storeu_ps(C + (int64_t) r * N + j + 8, c1[r]);
        }
    }
    for (; j + 8 <= N; j += 8) {
        __m256 c[R];
        for (int r = 0; r < R; ++r) {
            c[r] = _mm256_loadu_ps(C + (int64_t) r * N + j);
        }
        for (int k = 0; k < K; ++k) {
            const __m256 b = _mm256_loadu_ps(B + (int64_t) k * N + j);
            for (int r = 0; r < R; ++r) {
                c[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(A + (int64_t) r * K + k), b, c[r]);
            }
        }
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_ps(C + (int64_t) r * N + j, c[r]);
        }
    }
    if (j < N) {
        const __m256i m = tail_mask(N - j);
        __m256        c[R];
        for (int r = 0; r < R; ++r) {
            c[r] = _mm256_maskload_ps(C + (int64_t) r * N + j, m);
        }
        for (int k = 0; k < K; ++k) {
            const __m256 b = _mm256_maskload_ps(B + (int64_t) k * N + j, m);
            for (int r = 0; r < R; ++r) {
                c[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(A + (int64_t) r * K + k), b, c[r]);
            }
        }
        for (int r = 0; r < R; ++r) {
            _mm256_maskstore_ps(C + (int64_t) r * N + j, m, c[r]);
        }
    }
}

} // namespace

void simd_gemm(float * C, const float * A, const float * B, int K, int N, int M) {
    int i = 0;
    for (; i + 6 <= M; i += 6) {
        gemm_rows<6>(C + (int64_t) i * N, A + (int64_t) i * K, B, K, N);
    }
    for (; i < M; ++i) {
        gemm_rows<1>(C + (int64_t) i * N, A + (int64_t) i * K, B, K, N);
    }
}

void acc_fma_f32(int64_t n, float * acc, const float * v, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t      i  = 0;
    for (; i + 16 <= n; i += 16) {
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(_mm256_loadu_ps(v + i), vs, _mm256_loadu_ps(acc + i)));
        _mm256_storeu_ps(acc + i + 8,
                         _mm256_fmadd_ps(_mm256_loadu_ps(v + i + 8), vs, _mm256_loadu_ps(acc + i + 8)));
    }
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(_mm256_loadu_ps(v + i), vs, _mm256_loadu_ps(acc + i)));
    }
    for (; i < n; ++i) {
        acc[i] = fmaf(v[i], s, acc[i]);
    }
}

void acc_fma_f16(int64_t n, float * acc, const dade_fp16_t * v, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t      i  = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i)));
        const __m256 b = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i + 8)));
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(a, vs, _mm256_loadu_ps(acc + i)));
        _mm256_storeu_ps(acc + i + 8, _mm256_fmadd_ps(b, vs, _mm256_loadu_ps(acc + i + 8)));
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i)));
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(a, vs, _mm256_loadu_ps(acc + i)));
    }
    for (; i < n; ++i) {
        acc[i] = fmaf(_cvtsh_ss(v[i]), s, acc[i]);
    }
}

float max_f32(int64_t n, const float * x) {
    // maxps returns its second operand when the first is NaN, so NaN
    // elements never replace the running maximum
    __m256  m = _mm256_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        m = _mm256_max_ps(_mm256_loadu_ps(x + i), m);
    }
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h        = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h        = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    float r  = _mm_cvtss_f32(h);
    for (; i < n; ++i) {
        r = x[i] > r ? x[i] : r;
    }
    return r;
}

void add_mask_f32(int64_t n, float * x, const float * m, float slope) {
    const __m256 vs = _mm256_set1_ps(slope);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(x + i, _mm256_fmadd_ps(vs, _mm256_loadu_ps(m + i), _mm256_loadu_ps(x + i)));
    }
    for (; i < n; ++i) {
        x[i] = fmaf(slope, m[i], x[i]);
    }
}

void add_mask_f16(int64_t n, float * x, const dade_fp16_t * m, float slope) {
    const __m256 vs = _mm256_set1_ps(slope);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 mv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (m + i)));
        _mm256_storeu_ps(x + i, _mm256_fmadd_ps(vs, mv, _mm256_loadu_ps(x + i)));
    }
    for (; i < n; ++i) {
        x[i] = fmaf(slope, _cvtsh_ss(m[i]), x[i]);
    }
}

} // namespace dade::cpu::attn::avx2

#endif
