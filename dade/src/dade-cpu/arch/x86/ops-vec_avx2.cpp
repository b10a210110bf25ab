// AVX2/FMA forms of the operator kernels' row routines. The lanes do what the
// portable loops do element by element, with the same roundings and the same
// order of additions, so both forms store the same bits.

#include "ops-avx2.h"
#include "../../softplus-fixed.h"

#include <immintrin.h>
#include <math.h>

// the scalar softplus and sigmoid (unary-ops.cpp; its header includes
// dade.h, which a source compiled once for every build of the library may
// not)
namespace dade::cpu::unary {
float softplus(float x);
float sigmoid(float x);
}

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

namespace {

namespace sf = dade::cpu::softplus_fixed;

// exp_fixed of four lanes (|x| < 88)
__m128 exp_fixed4(__m128 x) {
    const __m256d inv   = _mm256_set1_pd(sf::exp_inv_ln2_32);
    const __m256d shift = _mm256_set1_pd(sf::exp_shift);
    const __m256d xd    = _mm256_cvtps_pd(x);
    __m256d       kd    = _mm256_fmadd_pd(inv, xd, shift);
    const __m256i ki    = _mm256_castpd_si256(kd);
    kd                  = _mm256_sub_pd(kd, shift);
    const __m256d r     = _mm256_fmsub_pd(inv, xd, kd);
    const __m256i j     = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    const __m256i t     = _mm256_add_epi64(
        _mm256_i64gather_epi64((const long long *) sf::exp_table.bits, j, 8), _mm256_slli_epi64(ki, 47));
    const __m256d z  = _mm256_fmadd_pd(_mm256_set1_pd(sf::exp_c0), r, _mm256_set1_pd(sf::exp_c1));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d       y  = _mm256_fmadd_pd(r, _mm256_set1_pd(sf::exp_c2), _mm256_set1_pd(1.0));
    y                = _mm256_fmadd_pd(z, r2, y);
    return _mm256_cvtpd_ps(_mm256_mul_pd(y, _mm256_castsi256_pd(t)));
}

// The row of a function f with a lane form: lanes(xv, redo) gives eight
// results and sets redo's bits for the lanes that f redoes; the row's last
// n mod 8 values are f's. y may be x (each lane reads its x first).
template <float (*f)(float), typename Lanes>
void lane_row(int64_t n, float * y, const float * x, const Lanes & lanes) {
    alignas(32) float r[8];
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        int          redo = 0;
        const __m256 res  = lanes(_mm256_loadu_ps(x + i), redo);
        if (redo == 0) {
            _mm256_storeu_ps(y + i, res);
            continue;
        }
        _mm256_store_ps(r, res);
        for (int j = 0; j < 8; ++j) {
            y[i + j] = (redo >> j) & 1 ? f(x[i + j]) : r[j];
        }
    }
    for (; i < n; ++i) {
        y[i] = f(x[i]);
    }
}

} // namespace

// unary::softplus's lanes: exp_fixed in double-precision halves, then
// log1p_fixed's single-precision operations for eight at once. Both of
// log1p's ranges are computed and each lane takes its own (e < 0.41422:
// f = e, k = 0; above: 1 + e reduced to 2^k (1 + f) with its correction c).
// The lanes the vector form does not cover (|x| >= 88 below 20, a NaN, or
// the rare reductions with f's low bits all zero) are redone by the scalar
// function.
void softplus_row(int64_t n, float * y, const float * x) {
    const __m256  one    = _mm256_set1_ps(1.0f);
    const __m256  half   = _mm256_set1_ps(0.5f);
    const __m256  two    = _mm256_set1_ps(2.0f);
    const __m256  ln2_hi = _mm256_set1_ps(sf::log1p_ln2_hi);
    const __m256  ln2_lo = _mm256_set1_ps(sf::log1p_ln2_lo);
    const __m256i low23  = _mm256_set1_epi32(0x007fffff);
    lane_row<unary::softplus>(n, y, x, [&](const __m256 xv, int & redo) {
        const __m256  ev = _mm256_set_m128(exp_fixed4(_mm256_extractf128_ps(xv, 1)),
                                           exp_fixed4(_mm256_castps256_ps128(xv)));
        const __m256i hx = _mm256_castps_si256(ev);
        // e >= 0.41422: 1 + e = 2^k (1 + f)
        const __m256  u    = _mm256_add_ps(one, ev);
        const __m256i hu   = _mm256_castps_si256(u);
        __m256i       kb   = _mm256_sub_epi32(_mm256_srli_epi32(hu, 23), _mm256_set1_epi32(127));
        const __m256  kpos = _mm256_castsi256_ps(_mm256_cmpgt_epi32(kb, _mm256_setzero_si256()));
        __m256 c = _mm256_blendv_ps(_mm256_sub_ps(ev, _mm256_sub_ps(u, one)), _mm256_sub_ps(one, _mm256_sub_ps(u, ev)),
                                    kpos);
        c                  = _mm256_div_ps(c, u);
        const __m256i m    = _mm256_and_si256(hu, low23);
        const __m256i big  = _mm256_cmpgt_epi32(m, _mm256_set1_epi32(0x3504f6));
        kb                 = _mm256_sub_epi32(kb, big);
        const __m256i mb   = _mm256_blendv_epi8(_mm256_or_si256(m, _mm256_set1_epi32(0x3f800000)),
                                                _mm256_or_si256(m, _mm256_set1_epi32(0x3f000000)), big);
        const __m256i hub  = _mm256_blendv_epi8(m, _mm256_srli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(0x00800000), m), 2),
                                                big);
        const __m256  fb   = _mm256_sub_ps(_mm256_castsi256_ps(mb), one);
        // e < 0.41422: f = e, k = 0
        const __m256i lowi = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x3ed413d7), hx);
        const __m256  f    = _mm256_blendv_ps(fb, ev, _mm256_castsi256_ps(lowi));
        const __m256i k    = _mm256_andnot_si256(lowi, kb);
        const __m256  kf   = _mm256_cvtepi32_ps(k);

        const __m256 hfsq = _mm256_mul_ps(_mm256_mul_ps(half, f), f);
        const __m256 s    = _mm256_div_ps(f, _mm256_add_ps(two, f));
        const __m256 z    = _mm256_mul_ps(s, s);
        __m256       p    = _mm256_set1_ps(sf::log1p_lp[6]);
        for (int j = 5; j >= 0; --j) {
            p = _mm256_add_ps(_mm256_set1_ps(sf::log1p_lp[j]), _mm256_mul_ps(z, p));
        }
        const __m256 rr  = _mm256_mul_ps(z, p);
        const __m256 shr = _mm256_mul_ps(s, _mm256_add_ps(hfsq, rr));
        const __m256 r0  = _mm256_sub_ps(f, _mm256_sub_ps(hfsq, shr));
        const __m256 r1  = _mm256_sub_ps(
            _mm256_mul_ps(kf, ln2_hi),
            _mm256_sub_ps(_mm256_sub_ps(hfsq, _mm256_add_ps(shr, _mm256_add_ps(_mm256_mul_ps(kf, ln2_lo), c))), f));
        __m256 res = _mm256_blendv_ps(r1, r0, _mm256_castsi256_ps(_mm256_cmpeq_epi32(k, _mm256_setzero_si256())));
        // e < 2^-29: e - e*e/2, and e itself below 2^-54
        const __m256 tiny  = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x31000000), hx));
        const __m256 tiny2 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x24800000), hx));
        const __m256 tr    = _mm256_blendv_ps(_mm256_sub_ps(ev, _mm256_mul_ps(_mm256_mul_ps(ev, ev), half)), ev, tiny2);
        res                = _mm256_blendv_ps(res, tr, tiny);
        // softplus(x) = x above 20
        const __m256 gt20 = _mm256_cmp_ps(xv, _mm256_set1_ps(20.0f), _CMP_GT_OQ);
        res               = _mm256_blendv_ps(res, xv, gt20);
        // |x| >= 88 (or an infinity or NaN), or hu = 0 above 0.41422
        const __m256i xtop = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(xv), 20), _mm256_set1_epi32(0x7ff));
        const __m256i odd  = _mm256_or_si256(_mm256_cmpgt_epi32(xtop, _mm256_set1_epi32(0x42a)),
                                             _mm256_andnot_si256(_mm256_or_si256(lowi, _mm256_castps_si256(tiny)),
                                                                 _mm256_cmpeq_epi32(hub, _mm256_setzero_si256())));
        redo = _mm256_movemask_ps(_mm256_andnot_ps(gt20, _mm256_castsi256_ps(odd)));
        return res;
    });
}

// unary::sigmoid's lanes: exp_fixed(-x) in double-precision halves, then
// 1 / (1 + e) in single precision, the same two roundings. Lanes with
// |x| >= 88 (or an infinity or a NaN) are redone by the scalar function.
void sigmoid_row(int64_t n, float * y, const float * x) {
    const __m256 one  = _mm256_set1_ps(1.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    lane_row<unary::sigmoid>(n, y, x, [&](const __m256 xv, int & redo) {
        const __m256 nx  = _mm256_xor_ps(xv, sign);
        const __m256 ev  = _mm256_set_m128(exp_fixed4(_mm256_extractf128_ps(nx, 1)), exp_fixed4(_mm256_castps256_ps128(nx)));
        const __m256 res = _mm256_div_ps(one, _mm256_add_ps(one, ev));
        const __m256i xtop =
            _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(xv), 20), _mm256_set1_epi32(0x7ff));
        redo = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(xtop, _mm256_set1_epi32(0x42a))));
        return res;
    });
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

double sum_sq_f64_any_order(int64_t n, const float * x) {
    __m256d acc[4] = { _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd() };
    int64_t i      = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_loadu_ps(x + i);
        const __m256 b = _mm256_loadu_ps(x + i + 8);
        const __m256 p = _mm256_mul_ps(a, a);
        const __m256 q = _mm256_mul_ps(b, b);
        acc[0]         = _mm256_add_pd(acc[0], _mm256_cvtps_pd(_mm256_castps256_ps128(p)));
        acc[1]         = _mm256_add_pd(acc[1], _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)));
        acc[2]         = _mm256_add_pd(acc[2], _mm256_cvtps_pd(_mm256_castps256_ps128(q)));
        acc[3]         = _mm256_add_pd(acc[3], _mm256_cvtps_pd(_mm256_extractf128_ps(q, 1)));
    }
    const __m256d s = _mm256_add_pd(_mm256_add_pd(acc[0], acc[2]), _mm256_add_pd(acc[1], acc[3]));
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    double        sum = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    for (; i < n; ++i) {
        const float sq = x[i] * x[i];
        sum += (double) sq;
    }
    return sum;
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
