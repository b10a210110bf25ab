// AVX2/FMA/F16C forms of the attention and soft-max row routines. Every
// element goes through the same fused multiply-adds in the same order as
// the portable forms, so both store the same bits.

#include "ops-attn-avx2.h"
#include "../../ops-attn.h"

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

namespace {

template <bool F16> inline __m256 load_keys8(const void * krow, int64_t d) {
    if (F16) {
        return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) ((const dade_fp16_t *) krow + d)));
    }
    return _mm256_loadu_ps((const float *) krow + d);
}

// ((l0+l4)+(l2+l6))+((l1+l5)+(l3+l7))
inline float sum_lanes(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s        = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s        = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

template <bool F16, int NQ>
void dot_keys_n(int64_t DK, const void * const * krows, int nk, const float * const * q, float * out) {
    for (int j = 0; j < nk; ++j) {
        const void * krow = krows[j];
        __m256       c0[NQ], c1[NQ];
#pragma GCC unroll 4
        for (int h = 0; h < NQ; ++h) {
            c0[h] = _mm256_setzero_ps();
            c1[h] = _mm256_setzero_ps();
        }
        int64_t d = 0;
        for (; d + 16 <= DK; d += 16) {
            const __m256 k0 = load_keys8<F16>(krow, d);
            const __m256 k1 = load_keys8<F16>(krow, d + 8);
#pragma GCC unroll 4
            for (int h = 0; h < NQ; ++h) {
                c0[h] = _mm256_fmadd_ps(k0, _mm256_loadu_ps(q[h] + d), c0[h]);
                c1[h] = _mm256_fmadd_ps(k1, _mm256_loadu_ps(q[h] + d + 8), c1[h]);
            }
        }
        if (d + 8 <= DK) {
            const __m256 k0 = load_keys8<F16>(krow, d);
#pragma GCC unroll 4
            for (int h = 0; h < NQ; ++h) {
                c0[h] = _mm256_fmadd_ps(k0, _mm256_loadu_ps(q[h] + d), c0[h]);
            }
            d += 8;
        }
#pragma GCC unroll 4
        for (int h = 0; h < NQ; ++h) {
            float s = sum_lanes(_mm256_add_ps(c0[h], c1[h]));
            for (int64_t t = d; t < DK; ++t) {
                const float kv = F16 ? _cvtsh_ss(((const dade_fp16_t *) krow)[t]) : ((const float *) krow)[t];
                s              = fmaf(kv, q[h][t], s);
            }
            out[j * 8 + h] = s;
        }
    }
}

template <bool F16>
void dot_keys_t(int64_t DK, const void * const * krows, int nk, const float * const * q, int nq, float * out) {
    switch (nq) {
        case 1: dot_keys_n<F16, 1>(DK, krows, nk, q, out); break;
        case 2: dot_keys_n<F16, 2>(DK, krows, nk, q, out); break;
        case 3: dot_keys_n<F16, 3>(DK, krows, nk, q, out); break;
        default: dot_keys_n<F16, 4>(DK, krows, nk, q, out); break;
    }
}

} // namespace

void dot_keys(int64_t DK, const void * const * krows, int nk, bool k_f16, const float * const * q, int nq,
              float * out) {
    if (k_f16) {
        dot_keys_t<true>(DK, krows, nk, q, nq, out);
    } else {
        dot_keys_t<false>(DK, krows, nk, q, nq, out);
    }
}

void exp_row(int64_t n, const float * x, float * y) {
    namespace c = exp_consts;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 xv = _mm256_loadu_ps(x + i);
        const __m256 nn = _mm256_sub_ps(_mm256_fmadd_ps(xv, _mm256_set1_ps(c::log2e), _mm256_set1_ps(c::round)),
                                        _mm256_set1_ps(c::round));
        __m256 r = _mm256_fmadd_ps(nn, _mm256_set1_ps(-c::ln2_hi), xv);
        r        = _mm256_fmadd_ps(nn, _mm256_set1_ps(-c::ln2_lo), r);
        __m256 p = _mm256_set1_ps(c::p0);
        p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p1));
        p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p2));
        p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p3));
        p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p4));
        p        = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p5));
        __m256 e = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
        const __m256i ni  = _mm256_cvtps_epi32(nn);
        const __m256i n1  = _mm256_srai_epi32(ni, 1);
        const __m256i n2  = _mm256_sub_epi32(ni, n1);
        const __m256i b   = _mm256_set1_epi32(127);
        e = _mm256_mul_ps(e, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, b), 23)));
        e = _mm256_mul_ps(e, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, b), 23)));
        // out of range: +INFINITY above, 0 below; NaN kept as it is
        e = _mm256_blendv_ps(e, _mm256_set1_ps(INFINITY), _mm256_cmp_ps(xv, _mm256_set1_ps(c::hi), _CMP_GT_OQ));
        e = _mm256_andnot_ps(_mm256_cmp_ps(xv, _mm256_set1_ps(c::lo), _CMP_LT_OQ), e);
        e = _mm256_blendv_ps(e, xv, _mm256_cmp_ps(xv, xv, _CMP_UNORD_Q));
        _mm256_storeu_ps(y + i, e);
    }
    if (i < n) {
        portable::exp_row(n - i, x + i, y + i);
    }
}

void online_steps(int n, const float * s, float & M, float & S, float * ms, float * vs) {
    float arg[64] = {}, e[64];
    bool  grew[64];
    float m = M;
    for (int t = 0; t < n; ++t) {
        grew[t] = s[t] > m;
        arg[t]  = grew[t] ? m - s[t] : s[t] - m;
        m       = grew[t] ? s[t] : m;
    }
    exp_row(n, arg, e);
    float sum = S;
    for (int t = 0; t < n; ++t) {
        ms[t] = grew[t] ? e[t] : 1.0f;
        vs[t] = grew[t] ? 1.0f : e[t];
        sum   = fmaf(sum, ms[t], vs[t]);
    }
    M = m;
    S = sum;
}

// acc[i .. i + 8 W) through all rows, held in W registers.
template <int W>
inline void acc_rows_block(float * acc, const float * const * v, const float * ms, const float * vs, int n_rows,
                           int64_t i) {
    __m256 a[W];
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
        a[r] = _mm256_loadu_ps(acc + i + 8 * r);
    }
    for (int t = 0; t < n_rows; ++t) {
        if (ms[t] != 1.0f) {
            const __m256 m = _mm256_set1_ps(ms[t]);
#pragma GCC unroll 8
            for (int r = 0; r < W; ++r) {
                a[r] = _mm256_mul_ps(a[r], m);
            }
        }
        const __m256  w  = _mm256_set1_ps(vs[t]);
        const float * vt = v[t] + i;
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            a[r] = _mm256_fmadd_ps(_mm256_loadu_ps(vt + 8 * r), w, a[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
        _mm256_storeu_ps(acc + i + 8 * r, a[r]);
    }
}

void online_steps_heads(int n, int g, const float * s, float * M, float * S, float * ms, float * vs) {
    float  arg[MAX_STEPS * 8] = {}, e[MAX_STEPS * 8];
    __m256 grew[MAX_STEPS];
    float  m8[8], s8[8];
    for (int h = 0; h < 8; ++h) {
        m8[h] = h < g ? M[h] : 0.0f;
        s8[h] = h < g ? S[h] : 0.0f;
    }
    __m256 m = _mm256_loadu_ps(m8);
    for (int t = 0; t < n; ++t) {
        const __m256 st = _mm256_loadu_ps(s + t * 8);
        grew[t]         = _mm256_cmp_ps(st, m, _CMP_GT_OQ);
        _mm256_storeu_ps(arg + t * 8, _mm256_blendv_ps(_mm256_sub_ps(st, m), _mm256_sub_ps(m, st), grew[t]));
        m = _mm256_blendv_ps(m, st, grew[t]);
    }
    exp_row(n * 8, arg, e);
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256       sum = _mm256_loadu_ps(s8);
    for (int t = 0; t < n; ++t) {
        const __m256 et = _mm256_loadu_ps(e + t * 8);
        const __m256 mt = _mm256_blendv_ps(one, et, grew[t]);
        const __m256 vt = _mm256_blendv_ps(et, one, grew[t]);
        sum             = _mm256_fmadd_ps(sum, mt, vt);
        _mm256_storeu_ps(ms + t * 8, mt);
        _mm256_storeu_ps(vs + t * 8, vt);
    }
    _mm256_storeu_ps(m8, m);
    _mm256_storeu_ps(s8, sum);
    for (int h = 0; h < g; ++h) {
        M[h] = m8[h];
        S[h] = s8[h];
    }
}

void acc_rows(int64_t n, float * acc, const float * const * v, const float * ms, const float * vs, int n_rows) {
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        acc_rows_block<8>(acc, v, ms, vs, n_rows, i);
    }
    for (; i + 32 <= n; i += 32) {
        __m256 a0 = _mm256_loadu_ps(acc + i), a1 = _mm256_loadu_ps(acc + i + 8);
        __m256 a2 = _mm256_loadu_ps(acc + i + 16), a3 = _mm256_loadu_ps(acc + i + 24);
        for (int t = 0; t < n_rows; ++t) {
            if (ms[t] != 1.0f) {
                const __m256 m = _mm256_set1_ps(ms[t]);
                a0 = _mm256_mul_ps(a0, m);
                a1 = _mm256_mul_ps(a1, m);
                a2 = _mm256_mul_ps(a2, m);
                a3 = _mm256_mul_ps(a3, m);
            }
            const __m256  w  = _mm256_set1_ps(vs[t]);
            const float * vt = v[t] + i;
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(vt), w, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(vt + 8), w, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(vt + 16), w, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(vt + 24), w, a3);
        }
        _mm256_storeu_ps(acc + i, a0);
        _mm256_storeu_ps(acc + i + 8, a1);
        _mm256_storeu_ps(acc + i + 16, a2);
        _mm256_storeu_ps(acc + i + 24, a3);
    }
    for (; i + 8 <= n; i += 8) {
        __m256 a = _mm256_loadu_ps(acc + i);
        for (int t = 0; t < n_rows; ++t) {
            if (ms[t] != 1.0f) {
                a = _mm256_mul_ps(a, _mm256_set1_ps(ms[t]));
            }
            a = _mm256_fmadd_ps(_mm256_loadu_ps(v[t] + i), _mm256_set1_ps(vs[t]), a);
        }
        _mm256_storeu_ps(acc + i, a);
    }
    for (; i < n; ++i) {
        float a = acc[i];
        for (int t = 0; t < n_rows; ++t) {
            if (ms[t] != 1.0f) {
                a = a * ms[t];
            }
            a = fmaf(v[t][i], vs[t], a);
        }
        acc[i] = a;
    }
}

namespace {

inline __m256 load_row8(const float * v, int64_t i) {
    return _mm256_loadu_ps(v + i);
}

inline __m256 load_row8(const dade_fp16_t * v, int64_t i) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (v + i)));
}

inline float row_at(const float * v, int64_t i) {
    return v[i];
}

inline float row_at(const dade_fp16_t * v, int64_t i) {
    return _cvtsh_ss(v[i]);
}

// HN heads (1 to 4), 16 floats of each accumulator from i on, over all rows:
// each value row is loaded once for all heads.
template <int HN, typename T>
void acc_heads_16(float * const * acc, const T * const * v, const float * ms, const float * vs, int n_rows, int64_t i,
                  bool rescale) {
    __m256 a0[HN], a1[HN];
#pragma GCC unroll 4
    for (int h = 0; h < HN; ++h) {
        a0[h] = _mm256_loadu_ps(acc[h] + i);
        a1[h] = _mm256_loadu_ps(acc[h] + i + 8);
    }
    for (int t = 0; t < n_rows; ++t) {
        const __m256 v0 = load_row8(v[t], i);
        const __m256 v1 = load_row8(v[t], i + 8);
#pragma GCC unroll 4
        for (int h = 0; h < HN; ++h) {
            if (rescale && ms[t * 8 + h] != 1.0f) {
                const __m256 m = _mm256_set1_ps(ms[t * 8 + h]);
                a0[h]          = _mm256_mul_ps(a0[h], m);
                a1[h]          = _mm256_mul_ps(a1[h], m);
            }
            const __m256 w = _mm256_set1_ps(vs[t * 8 + h]);
            a0[h]          = _mm256_fmadd_ps(v0, w, a0[h]);
            a1[h]          = _mm256_fmadd_ps(v1, w, a1[h]);
        }
    }
#pragma GCC unroll 4
    for (int h = 0; h < HN; ++h) {
        _mm256_storeu_ps(acc[h] + i, a0[h]);
        _mm256_storeu_ps(acc[h] + i + 8, a1[h]);
    }
}

template <int HN, typename T>
void acc_heads(int64_t n, float * const * acc, const T * const * v, const float * ms, const float * vs, int n_rows,
               bool rescale) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc_heads_16<HN>(acc, v, ms, vs, n_rows, i, rescale);
    }
    for (; i < n; ++i) {
        for (int h = 0; h < HN; ++h) {
            float a = acc[h][i];
            for (int t = 0; t < n_rows; ++t) {
                if (ms[t * 8 + h] != 1.0f) {
                    a = a * ms[t * 8 + h];
                }
                a = fmaf(row_at(v[t], i), vs[t * 8 + h], a);
            }
            acc[h][i] = a;
        }
    }
}

template <typename T>
void acc_rows_heads_t(int64_t n, int g, float * const * acc, const T * const * v, const float * ms, const float * vs,
                      int n_rows) {
    // after the first positions the maximum rarely rises: a block without
    // a rise skips the rescale tests
    bool rescale = false;
    for (int t = 0; t < n_rows && !rescale; ++t) {
        for (int h = 0; h < g; ++h) {
            rescale = rescale || ms[t * 8 + h] != 1.0f;
        }
    }
    for (int h0 = 0; h0 < g; h0 += 4) {
        const int hn = g - h0 < 4 ? g - h0 : 4;
        switch (hn) {
            case 1: acc_heads<1>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rescale); break;
            case 2: acc_heads<2>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rescale); break;
            case 3: acc_heads<3>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rescale); break;
            default: acc_heads<4>(n, acc + h0, v, ms + h0, vs + h0, n_rows, rescale); break;
        }
    }
}

} // namespace

void acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                    const float * vs, int n_rows) {
    acc_rows_heads_t(n, g, acc, v, ms, vs, n_rows);
}

void acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                        const float * vs, int n_rows) {
    acc_rows_heads_t(n, g, acc, v, ms, vs, n_rows);
}

void merge_row(int64_t n, float * acc, const float * rec, float a, float b) {
    const __m256 va = _mm256_set1_ps(a);
    const __m256 vb = _mm256_set1_ps(b);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(_mm256_loadu_ps(rec + i), vb, _mm256_mul_ps(_mm256_loadu_ps(acc + i), va)));
    }
    for (; i < n; ++i) {
        acc[i] = fmaf(rec[i], b, acc[i] * a);
    }
}

} // namespace dade::cpu::attn::avx2

#endif
