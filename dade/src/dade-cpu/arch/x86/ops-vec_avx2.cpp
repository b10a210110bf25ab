// AVX2/FMA forms of the operator kernels' row routines. The lanes do what the
// portable loops do element by element, with the same roundings and the same
// order of additions, so both forms store the same bits.

#include "ops-avx2.h"

#include <immintrin.h>
#include <math.h>

namespace dade::cpu::ops_avx2 {

void scale_row(int64_t n, float * y, const float * x, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vs));
    }
    for (; i < n; ++i) {
        y[i] = x[i] * s;
    }
}

// a multiply, then an add: not fused, so the product rounds first as in
// the portable loop
void scale_bias_row(int64_t n, float * y, const float * x, float s, float b) {
    const __m256 vs = _mm256_set1_ps(s);
    const __m256 vb = _mm256_set1_ps(b);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), vs), vb));
    }
    for (; i < n; ++i) {
        y[i] = x[i] * s + b;
    }
}

void scale_mul_row(int64_t n, float * y, const float * x, float s, const float * w) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 t = _mm256_mul_ps(_mm256_loadu_ps(x + i), vs);
        _mm256_storeu_ps(y + i, _mm256_mul_ps(t, _mm256_loadu_ps(w + i)));
    }
    for (; i < n; ++i) {
        y[i] = (x[i] * s) * w[i];
    }
}

void dw_row(int64_t n, float * out, const float * const * src, int64_t n_rows, const float * k, int64_t kw, int64_t s0,
            int64_t d0) {
    const __m256i step = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32((int) s0));
    int64_t       i    = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int64_t r = 0; r < n_rows; ++r) {
            const float * row = src[r] + i * s0;
            for (int64_t c = 0; c < kw; ++c) {
                const __m256 v = s0 == 1 ? _mm256_loadu_ps(row + c * d0) : _mm256_i32gather_ps(row + c * d0, step, 4);
                acc            = _mm256_fmadd_ps(_mm256_set1_ps(k[r * kw + c]), v, acc);
            }
        }
        _mm256_storeu_ps(out + i, acc);
    }
    for (; i < n; ++i) {
        float acc = 0.0f;
        for (int64_t r = 0; r < n_rows; ++r) {
            for (int64_t c = 0; c < kw; ++c) {
                acc = fmaf(k[r * kw + c], src[r][i * s0 + c * d0], acc);
            }
        }
        out[i] = acc;
    }
}

float sum_f32(int64_t n, const float * x) {
    __m256  acc = _mm256_setzero_ps();
    int64_t i   = 0;
    for (; i + 8 <= n; i += 8) {
        acc = _mm256_add_ps(acc, _mm256_loadu_ps(x + i));
    }
    // (l0+l4, l1+l5, l2+l6, l3+l7), then (w0+w1) + (w2+w3)
    const __m128 w = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    const __m128 h = _mm_hadd_ps(w, w);
    float        s = _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
    for (; i < n; ++i) {
        s += x[i];
    }
    return s;
}

void rope_adjacent(int64_t n_pairs, float * y, const float * x, const float * cs) {
    const int64_t n = 2 * n_pairs;
    int64_t       i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v  = _mm256_loadu_ps(x + i);
        const __m256 c  = _mm256_loadu_ps(cs + i);          // cos, sin, ...
        const __m256 sc = _mm256_permute_ps(c, 0xB1);       // sin, cos, ...
        const __m256 x0 = _mm256_moveldup_ps(v);            // x0, x0, ...
        const __m256 x1 = _mm256_movehdup_ps(v);            // x1, x1, ...
        const __m256 p  = _mm256_mul_ps(x1, sc);            // x1*sin, x1*cos
        // even lanes x0*cos - x1*sin, odd lanes x0*sin + x1*cos, each rounded once
        _mm256_storeu_ps(y + i, _mm256_fmaddsub_ps(x0, c, p));
    }
    for (; i < n; i += 2) {
        const float x0 = x[i], x1 = x[i + 1];
        const float c = cs[i], s = cs[i + 1];
        y[i]     = fmaf(x0, c, -(x1 * s));
        y[i + 1] = fmaf(x0, s, x1 * c);
    }
}

void rope_split(int64_t n_pairs, float * ya, float * yb, const float * a, const float * b, const float * cs) {
    int64_t p = 0;
    for (; p + 8 <= n_pairs; p += 8) {
        const __m256 v0 = _mm256_loadu_ps(cs + 2 * p);
        const __m256 v1 = _mm256_loadu_ps(cs + 2 * p + 8);
        const __m256 c  = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 s  = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 x0 = _mm256_loadu_ps(a + p);
        const __m256 x1 = _mm256_loadu_ps(b + p);
        const __m256 r0 = _mm256_fmsub_ps(x0, c, _mm256_mul_ps(x1, s));
        const __m256 r1 = _mm256_fmadd_ps(x0, s, _mm256_mul_ps(x1, c));
        _mm256_storeu_ps(ya + p, r0);
        _mm256_storeu_ps(yb + p, r1);
    }
    for (; p < n_pairs; ++p) {
        const float x0 = a[p], x1 = b[p];
        const float c = cs[2 * p], s = cs[2 * p + 1];
        ya[p] = fmaf(x0, c, -(x1 * s));
        yb[p] = fmaf(x0, s, x1 * c);
    }
}

} // namespace dade::cpu::ops_avx2
