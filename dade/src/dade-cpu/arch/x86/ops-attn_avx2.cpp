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
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            c0[r] = _mm256_loadu_ps(C + (int64_t) r * N + j);
            c1[r] = _mm256_loadu_ps(C + (int64_t) r * N + j + 8);
        }
        for (int k = 0; k < K; ++k) {
            const __m256 b0 = _mm256_loadu_ps(B + (int64_t) k * N + j);
            const __m256 b1 = _mm256_loadu_ps(B + (int64_t) k * N + j + 8);
    #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
                const __m256 a = _mm256_broadcast_ss(A + (int64_t) r * K + k);
                c0[r]          = _mm256_fmadd_ps(a, b0, c0[r]);
                c1[r]          = _mm256_fmadd_ps(a, b1, c1[r]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_ps(C + (int64_t) r * N + j, c0[r]);
            _mm256_storeu_ps(C + (int64_t) r * N + j + 8, c1[r]);
        }
    }
    for (; j + 8 <= N; j += 8) {
        __m256 c[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            c[r] = _mm256_loadu_ps(C + (int64_t) r * N + j);
        }
        for (int k = 0; k < K; ++k) {
            const __m256 b = _mm256_loadu_ps(B + (int64_t) k * N + j);
    #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
                c[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(A + (int64_t) r * K + k), b, c[r]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_ps(C + (int64_t) r * N + j, c[r]);
        }
    }
    if (j < N) {
        const __m256i m = tail_mask(N - j);
        __m256        c[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            c[r] = _mm256_maskload_ps(C + (int64_t) r * N + j, m);
        }
        for (int k = 0; k < K; ++k) {
            const __m256 b = _mm256_maskload_ps(B + (int64_t) k * N + j, m);
    #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
                c[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(A + (int64_t) r * K + k), b, c[r]);
            }
        }
#pragma GCC unroll 8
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

uint64_t mask_tile_row(int n, float * out, const dade_fp16_t * m, float slope) {
    const __m256 vs   = _mm256_set1_ps(slope);
    const __m256 ninf = _mm256_set1_ps(-INFINITY);
    uint64_t     live = 0;
    int          j    = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 v = _mm256_mul_ps(vs, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (m + j))));
        _mm256_storeu_ps(out + j, v);
        // unordered compare: a NaN counts as not -INFINITY, as in the portable form
        live |= (uint64_t) (uint32_t) _mm256_movemask_ps(_mm256_cmp_ps(v, ninf, _CMP_NEQ_UQ)) << j;
    }
    for (; j < n; ++j) {
        out[j] = slope * _cvtsh_ss(m[j]);
        if (out[j] != -INFINITY) {
            live |= (uint64_t) 1 << j;
        }
    }
    for (; j < 64; ++j) {
        out[j] = -INFINITY;
    }
    return live;
}

void fix_scores(float * S, const float * M, uint64_t dead) {
    const __m256  ninf = _mm256_set1_ps(-INFINITY);
    const __m256i bit  = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    __m256        dmask[8];
    for (int b = 0; b < 8; ++b) {
        const __m256i d = _mm256_set1_epi32((int) ((dead >> (8 * b)) & 0xFF));
        dmask[b]        = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(d, bit), bit));
    }
    for (int r = 0; r < 64; ++r) {
        float *       s = S + r * 64;
        const float * m = M ? M + r * 64 : NULL;
        for (int b = 0; b < 8; ++b) {
            __m256 v = _mm256_loadu_ps(s + 8 * b);
            if (m != NULL) {
                const __m256 mv = _mm256_loadu_ps(m + 8 * b);
                v               = _mm256_blendv_ps(_mm256_add_ps(v, mv), ninf, _mm256_cmp_ps(mv, ninf, _CMP_EQ_OQ));
            }
            _mm256_storeu_ps(s + 8 * b, _mm256_blendv_ps(v, ninf, dmask[b]));
        }
    }
}

namespace {

// rows[0..7] become columns: r[i] holds element i of the 8 rows.
inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0]            = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1]            = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2]            = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3]            = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4]            = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5]            = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6]            = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7]            = _mm256_permute2f128_ps(u3, u7, 0x31);
}

} // namespace

void load_keys_t(float * KT, const void * const * rows, int64_t DK, bool f16) {
    const int64_t DK8 = DK - DK % 8;
    for (int jb = 0; jb < 64; jb += 8) {
        for (int64_t d = 0; d < DK8; d += 8) {
            __m256 r[8];
            for (int i = 0; i < 8; ++i) {
                const void * row = rows[jb + i];
                if (row == NULL) {
                    r[i] = _mm256_setzero_ps();
                } else if (f16) {
                    r[i] = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) ((const dade_fp16_t *) row + d)));
                } else {
                    r[i] = _mm256_loadu_ps((const float *) row + d);
                }
            }
            transpose8(r);
            for (int i = 0; i < 8; ++i) {
                _mm256_storeu_ps(KT + (d + i) * 64 + jb, r[i]);
            }
        }
        for (int64_t d = DK8; d < DK; ++d) {
            for (int i = 0; i < 8; ++i) {
                const void * row = rows[jb + i];
                float        x   = 0.0f;
                if (row != NULL) {
                    x = f16 ? _cvtsh_ss(((const dade_fp16_t *) row)[d]) : ((const float *) row)[d];
                }
                KT[d * 64 + jb + i] = x;
            }
        }
    }
}

} // namespace dade::cpu::attn::avx2

#endif
