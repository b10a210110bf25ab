// The dist sampler's host arithmetic: the largest logit, the exponentials
// against it, their in-order double total and the normalised probabilities.
//
// The draw is fixed bit for bit (a seed must give the same token on every
// machine), so every fast form here returns exactly what the plain loops
// return. Two of them would be slow done literally: the total is a chain of
// dependent double additions, and the normalisation a double division per
// candidate. The vector forms compute the same values without either, and
// check the one condition under which their shortcut could differ, falling
// back to the literal arithmetic there (see dist_total_block_avx2 and
// dist_normalise_avx2 for the arguments).
#include "rodiv-sampler-dist.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RODIV_DIST_X86 1
#endif

// The largest logit; lanes keep the rule "a larger value replaces the
// current one", so a NaN first logit stays the answer as with one running
// maximum, and later NaNs are passed over.
float dist_max_logit_portable(const rodiv_token_data * d, size_t n) {
    float m[8];
    std::fill(m, m + 8, d[0].logit);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; ++l) {
            m[l] = std::max(m[l], d[i + l].logit);
        }
    }
    for (; i < n; ++i) {
        m[0] = std::max(m[0], d[i].logit);
    }
    for (int l = 1; l < 8; ++l) {
        m[0] = std::max(m[0], m[l]);
    }
    return m[0];
}

// e^x in single precision: reduction by multiples of ln 2 and a degree-7
// polynomial, relative error below 2e-7 (e^0 is exactly 1); +INFINITY above
// 88.7228, 0 below -103.97, NaN kept. Both forms take the same fused steps in
// the same order and give the same bits.
namespace dist_exp_consts {
constexpr float hi     = 88.7228f;
constexpr float lo     = -103.97f;
constexpr float log2e  = 1.44269504f;
constexpr float round  = 12582912.0f; // 1.5 * 2^23: adding it rounds to an integer
constexpr float ln2_hi = 0.693359375f;
constexpr float ln2_lo = -2.12194440e-4f;
constexpr float p0     = 1.9875691500e-4f; // e^r = 1 + r + r^2 (p5 + r (p4 + ... r p0))
constexpr float p1     = 1.3981999507e-3f;
constexpr float p2     = 8.3334519073e-3f;
constexpr float p3     = 4.1665795894e-2f;
constexpr float p4     = 1.6666665459e-1f;
constexpr float p5     = 5.0000001201e-1f;
} // namespace dist_exp_consts

float dist_exp_one(float x) {
    namespace c = dist_exp_consts;
    if (std::isnan(x)) {
        return x;
    }
    if (x > c::hi) {
        return INFINITY;
    }
    if (x < c::lo) {
        return 0.0f;
    }
    const float n = std::fma(x, c::log2e, c::round) - c::round;
    float       r = std::fma(n, -c::ln2_hi, x);
    r             = std::fma(n, -c::ln2_lo, r);
    float p       = c::p0;
    p             = std::fma(p, r, c::p1);
    p             = std::fma(p, r, c::p2);
    p             = std::fma(p, r, c::p3);
    p             = std::fma(p, r, c::p4);
    p             = std::fma(p, r, c::p5);
    const float y = std::fma(p, r * r, r) + 1.0f;
    // 2^n in two factors, each a normal float even where e^x is subnormal
    const int32_t ni = (int32_t) n;
    const int32_t n1 = ni >> 1;
    const int32_t n2 = ni - n1;
    uint32_t      b1 = (uint32_t) (n1 + 127) << 23, b2 = (uint32_t) (n2 + 127) << 23;
    float         s1, s2;
    std::memcpy(&s1, &b1, sizeof s1);
    std::memcpy(&s2, &b2, sizeof s2);
    return y * s1 * s2;
}

void dist_exp_block_portable(float * x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        x[i] = dist_exp_one(x[i]);
    }
}

constexpr size_t dist_group = 16; // candidates per group of exponentials

double dist_exp_sum_portable(const rodiv_token_data * d, size_t n, float max_l, float * p, double * block_sums) {
    double sum = 0.0;
    for (size_t i0 = 0; i0 < n; i0 += dist_group) {
        const size_t m = std::min(dist_group, n - i0);
        for (size_t j = 0; j < m; ++j) {
            p[i0 + j] = d[i0 + j].logit - max_l;
        }
        dist_exp_block_portable(p + i0, m);
        for (size_t j = 0; j < m; ++j) {
            sum += (double) p[i0 + j];
        }
        if ((i0 + m) % rodiv_dist_block == 0 || i0 + m == n) {
            block_sums[(i0 + m - 1) / rodiv_dist_block] = sum;
        }
    }
    return sum;
}

void dist_normalise_portable(rodiv_token_data * d, const float * p, size_t n, double total) {
    for (size_t i = 0; i < n; ++i) {
        d[i].p = (float) ((double) p[i] / total);
    }
}

#ifdef RODIV_DIST_X86
bool dist_has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2;
}

__attribute__((target("avx2,fma"))) inline __m256 dist_exp8_avx2(__m256 x) {
    namespace c = dist_exp_consts;
    const __m256 nan  = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 big  = _mm256_cmp_ps(x, _mm256_set1_ps(c::hi), _CMP_GT_OQ);
    const __m256 tiny = _mm256_cmp_ps(x, _mm256_set1_ps(c::lo), _CMP_LT_OQ);
    // out-of-range and NaN lanes compute on 0 and are replaced at the end
    const __m256 xs  = _mm256_andnot_ps(_mm256_or_ps(_mm256_or_ps(nan, big), tiny), x);
    const __m256 rnd = _mm256_set1_ps(c::round);
    const __m256 n   = _mm256_sub_ps(_mm256_fmadd_ps(xs, _mm256_set1_ps(c::log2e), rnd), rnd);
    __m256       r   = _mm256_fmadd_ps(n, _mm256_set1_ps(-c::ln2_hi), xs);
    r                = _mm256_fmadd_ps(n, _mm256_set1_ps(-c::ln2_lo), r);
    __m256 p         = _mm256_set1_ps(c::p0);
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p1));
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p2));
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p3));
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p4));
    p                = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c::p5));
    const __m256 y   = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256i ni = _mm256_cvtps_epi32(n); // n holds integers: exact
    const __m256i n1 = _mm256_srai_epi32(ni, 1);
    const __m256i n2 = _mm256_sub_epi32(ni, n1);
    const __m256i e  = _mm256_set1_epi32(127);
    const __m256  s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, e), 23));
    const __m256  s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, e), 23));
    __m256 out = _mm256_mul_ps(_mm256_mul_ps(y, s1), s2);
    out        = _mm256_blendv_ps(out, _mm256_setzero_ps(), tiny);
    out        = _mm256_blendv_ps(out, _mm256_set1_ps(INFINITY), big);
    return _mm256_blendv_ps(out, x, nan);
}

// Eight consecutive candidates are three registers of their (id, logit, p)
// triples. Their logits sit in lanes 1,4,7 | 2,5 | 0,3,6 and their p fields
// in lanes 2,5 | 0,3,6 | 1,4,7, so two blends gather them into one register
// (in a lane order the element-wise work does not care about) and three
// blends put results back, without gathers or scalar stores.
constexpr int dist_lanes_logit_1 = 0x24, dist_lanes_logit_2 = 0x49;
constexpr int dist_lanes_p_0 = 0x24, dist_lanes_p_1 = 0x49, dist_lanes_p_2 = 0x92;

// The logits of the 8 candidates at d, in the lane order of candidates
// 5, 0, 3, 6, 1, 4, 7, 2.
__attribute__((target("avx2"), always_inline)) inline __m256 dist_logits8(const float * f, __m256 & x0,
                                                                         __m256 & x1, __m256 & x2) {
    x0 = _mm256_loadu_ps(f);
    x1 = _mm256_loadu_ps(f + 8);
    x2 = _mm256_loadu_ps(f + 16);
    return _mm256_blend_ps(_mm256_blend_ps(x0, x1, dist_lanes_logit_1), x2, dist_lanes_logit_2);
}

// p = e^(logit - max) for the 8 candidates at d, in candidate order into out.
__attribute__((target("avx2,fma"), always_inline)) inline void dist_exp_group8(const rodiv_token_data * d,
                                                                              __m256 mx, float * out) {
    const float * f = reinterpret_cast<const float *>(d);
    __m256        x0, x1, x2;
    const __m256  e = dist_exp8_avx2(_mm256_sub_ps(dist_logits8(f, x0, x1, x2), mx));
    _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(e, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6)));
}

// The in-order total without its chain of dependent additions.
//
// Let the total so far be S, with 2^E <= S < 2^(E+1), so that S is a
// multiple of g = 2^(E-52). For x >= 0 whose exact sum S + x stays below
// 2^(E+1), the addition rounds to the grid g, and since S lies on that grid,
// fl(S + x) = S + r where r is x rounded to a multiple of g (to nearest;
// on an exact tie, x = (k + 1/2) g, to whichever of S + k g, S + (k+1) g
// is even in units of g). So while S stays in its binade the in-order total
// is S plus a sum of multiples of g, and that sum is exact in any order:
// every partial sum of non-negative multiples of g below 2^(E+1) is a
// double. For a block of values this gives:
// - r without the running S: fl(2^E + x) - 2^E rounds x to the grid g
//   (the constant's ulp is g; both steps are exact below 2^E), with ties
//   going to an even multiple of g;
// - a tie is |x - r| = g/2 (the difference is exact); where S + k is odd
//   the tie must go the other way, +g if r rounded down and -g if up.
//   After a tie the total is even in units of g, so the parity before
//   each tie is known from the parities of the r since the previous one
//   (or of S for the first): only that bit is followed element by element;
// - if the block's result stays below 2^(E+1), no step left the binade
//   (each exact S_k + x_k is below S_end + g/2 <= 2^(E+1) - g/2), and the
//   result is the in-order total; otherwise the block is summed literally.
//   A NaN or infinite value makes the result fail that test as well.
// The block's result depends on S only through one addition, so blocks
// follow each other at the speed of the vector work.
struct dist_total {
    double s = 0.0;     // the in-order total so far
    bool   grid = false; // s is a positive normal, below 2^1000
    double base, half_g, lim; // 2^E, g/2 and 2^(E+1) for s, when grid is true
};

// Both are inlined into the vector forms that call them, so that their
// scalar arithmetic is encoded as the callers' own: the baseline encoding,
// reached from wide vector code whose upper register halves were not
// cleared, runs many times slower.
__attribute__((always_inline)) inline void dist_total_rebase(dist_total & t) {
    t.grid = t.s > 0.0 && t.s < 0x1p1000;
    if (t.grid) {
        uint64_t b;
        std::memcpy(&b, &t.s, sizeof b);
        b &= 0x7FF0000000000000ull; // 2^E: the exponent alone
        std::memcpy(&t.base, &b, sizeof b);
        t.half_g = t.base * 0x1p-53;
        t.lim    = t.base * 2.0;
    }
}

__attribute__((always_inline)) inline void dist_total_literal(dist_total & t, const float * x, size_t n) {
    double s = t.s;
    for (size_t i = 0; i < n; ++i) {
        s += (double) x[i];
    }
    t.s = s;
    dist_total_rebase(t);
}

// The grid rounding of four values: r, and the lanes that are exact ties.
struct dist_rounded4 {
    __m256d y, r, tie;
};

__attribute__((target("avx2"), always_inline)) inline dist_rounded4 dist_round4(__m256d x, __m256d base,
                                                                                __m256d half_g) {
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    dist_rounded4 o;
    o.y   = _mm256_add_pd(x, base);
    o.r   = _mm256_sub_pd(o.y, base);
    o.tie = _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(x, o.r), abs_mask), half_g, _CMP_EQ_OQ);
    return o;
}

// The correction, in units of g, of the ties of a block of up to 64 values
// from three bit masks (bit i for value i): r / g odd, x an exact tie, and x
// above r (the tie rounded down).
int64_t dist_resolve_ties(const dist_total & t, uint64_t odd, uint64_t tie, uint64_t down) {
    uint64_t sb;
    std::memcpy(&sb, &t.s, sizeof sb);
    unsigned parity = unsigned(sb & 1); // S / g is odd
    int64_t  corr   = 0;
    unsigned from   = 0;
    for (uint64_t rest = tie; rest != 0; rest &= rest - 1) {
        const unsigned j       = unsigned(__builtin_ctzll(rest));
        const uint64_t between = ((uint64_t(1) << j) - 1) & ~((uint64_t(1) << from) - 1);
        parity ^= unsigned(__builtin_popcountll(odd & between)) & 1;
        if (parity) {
            corr += (down >> j & 1) ? 1 : -1;
        }
        parity = 0;
        from   = j + 1;
    }
    return corr;
}

// The correction, in units of g, of the ties among the n <= 64 values at x
// (which sum to a result inside the binade of t.s).
__attribute__((target("avx2"))) int64_t dist_tie_correction(const dist_total & t, const float * x, size_t n) {
    const __m256d base = _mm256_set1_pd(t.base), half_g = _mm256_set1_pd(t.half_g);
    uint64_t      odd = 0, tie = 0, down = 0; // bit i for value i
    alignas(16) float tail[4] = {}; // zeros are no ties
    for (size_t i = 0; i < n; i += 4) {
        const float * v = x + i;
        if (i + 4 > n) {
            for (size_t k = i; k < n; ++k) {
                tail[k - i] = x[k];
            }
            v = tail;
        }
        const __m256d       xd = _mm256_cvtps_pd(_mm_loadu_ps(v));
        const dist_rounded4 o  = dist_round4(xd, base, half_g);
        // r / g is odd when the lowest mantissa bit of 2^E + r is set
        const __m256d low = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(o.y), 63));
        odd |= uint64_t(_mm256_movemask_pd(low)) << i;
        tie |= uint64_t(_mm256_movemask_pd(o.tie)) << i;
        down |= uint64_t(_mm256_movemask_pd(_mm256_cmp_pd(xd, o.r, _CMP_GT_OQ))) << i;
    }
    return dist_resolve_ties(t, odd, tie, down);
}

// Eight values rounded to the grid into the two sums, their ties noted.
__attribute__((target("avx2"), always_inline)) inline void dist_round_add8(__m256 v, __m256d base, __m256d half_g,
                                                                          __m256d * acc, __m256d & ties) {
    const dist_rounded4 a = dist_round4(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), base, half_g);
    const dist_rounded4 b = dist_round4(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), base, half_g);
    acc[0] = _mm256_add_pd(acc[0], a.r);
    acc[1] = _mm256_add_pd(acc[1], b.r);
    ties   = _mm256_or_pd(ties, _mm256_or_pd(a.tie, b.tie));
}

// Adds the n <= 64 values at x to the in-order total t.
__attribute__((target("avx2"))) void dist_total_block_avx2(dist_total & t, const float * x, size_t n) {
    if (!t.grid) {
        dist_total_literal(t, x, n);
        return;
    }
    const __m256d base = _mm256_set1_pd(t.base), half_g = _mm256_set1_pd(t.half_g);
    __m256d       acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()}, ties = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        dist_round_add8(_mm256_loadu_ps(x + i), base, half_g, acc, ties);
    }
    if (i < n) {
        alignas(32) float v[8] = {}; // zeros round to 0 and are no ties
        std::copy(x + i, x + n, v);
        dist_round_add8(_mm256_load_ps(v), base, half_g, acc, ties);
    }
    const __m256d a = _mm256_add_pd(acc[0], acc[1]);
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
    // exact while below 2^(E+1); a larger sum stays at or above it
    double s = t.s + _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    if (s < t.lim && !_mm256_testz_pd(ties, ties)) {
        s += double(dist_tie_correction(t, x, n)) * (2.0 * t.half_g);
    }
    if (!(s < t.lim)) {
        dist_total_literal(t, x, n);
        return;
    }
    t.s = s;
}

// The exponentials block by block, each block summed while it is still in
// the first-level cache.
__attribute__((target("avx2,fma"))) double dist_exp_sum_avx2(const rodiv_token_data * d, size_t n, float max_l,
                                                          float * p, double * block_sums) {
    static_assert(sizeof(rodiv_token_data) == 3 * sizeof(float));
    const __m256 mx = _mm256_set1_ps(max_l);
    dist_total   t;
    for (size_t b0 = 0, b = 0; b0 < n; b0 += rodiv_dist_block, ++b) {
        const size_t m = std::min(rodiv_dist_block, n - b0);
        size_t       j = 0;
        for (; j + 8 <= m; j += 8) {
            dist_exp_group8(d + b0 + j, mx, p + b0 + j);
        }
        for (; j < m; ++j) {
            p[b0 + j] = dist_exp_one(d[b0 + j].logit - max_l);
        }
        dist_total_block_avx2(t, p + b0, m);
        block_sums[b] = t.s;
    }
    return t.s;
}

__attribute__((target("avx2,fma"))) void dist_exp_inplace_avx2(float * x, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(x + i, dist_exp8_avx2(_mm256_loadu_ps(x + i)));
    }
    if (i < n) {
        // the tail through the same vector form, padded with zeros
        alignas(32) float t[8] = {};
        std::copy(x + i, x + n, t);
        _mm256_store_ps(t, dist_exp8_avx2(_mm256_load_ps(t)));
        std::copy(t, t + (n - i), x + i);
    }
}

// dist_max_logit_portable with eight lanes; max_ps(v, m) keeps m unless
// v > m, the same rule, and which lane holds which candidate does not
// change the result.
__attribute__((target("avx2"))) float dist_max_logit_avx2(const rodiv_token_data * d, size_t n) {
    const float * f = reinterpret_cast<const float *>(d);
    __m256        m = _mm256_set1_ps(d[0].logit);
    size_t        i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x0, x1, x2;
        m = _mm256_max_ps(dist_logits8(f + 3 * i, x0, x1, x2), m);
    }
    alignas(32) float l[8];
    _mm256_store_ps(l, m);
    for (; i < n; ++i) {
        l[0] = std::max(l[0], d[i].logit);
    }
    for (int k = 1; k < 8; ++k) {
        l[0] = std::max(l[0], l[k]);
    }
    return l[0];
}

// p / total for four values by a multiply with the reciprocal instead of a
// division, where that gives the same single-precision result.
//
// With q = p / total exactly, the reciprocal R = fl(1 / total) and the
// product m = fl(p R) are each within a relative u = 2^-53, so
// |m - q| <= q (2u + u^2); the correctly rounded quotient a = fl(q) is within
// q u. Hence |m - a| <= q (3u + u^2), less than 3.01 ulps of m (an ulp of m
// exceeds m u, and m >= q (1 - 2u - u^2)). Rounding to single precision is
// a step function whose steps lie on the midpoints between two floats; a
// midpoint inside m's binade has the low 29 mantissa bits 1 followed by 28
// zeros, and those of the neighbouring binades are 2^27 ulps away or more.
// So where m's low bits are more than 8 from that pattern, no step lies
// between m and a and both round to the same float. m must also be a normal
// float (its rounding then keeps 24 bits), or 0 (p = 0, an exact quotient).
// The other lanes (about one in 2^25, and every subnormal result) are
// divided.
__attribute__((target("avx2"))) inline __m128 dist_quotient4(__m256d p, __m256d rec, __m256d total) {
    const __m256d m      = _mm256_mul_pd(p, rec);
    const __m256i low    = _mm256_and_si256(_mm256_castpd_si256(m), _mm256_set1_epi64x(0x1FFFFFFF));
    const __m256i off    = _mm256_sub_epi64(low, _mm256_set1_epi64x(0x10000000 - 8));
    const __m256i near   = _mm256_andnot_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), off),
                                               _mm256_cmpgt_epi64(_mm256_set1_epi64x(17), off));
    const __m256d normal = _mm256_cmp_pd(m, _mm256_set1_pd(0x1p-125), _CMP_GE_OQ);
    const __m256d zero   = _mm256_cmp_pd(m, _mm256_setzero_pd(), _CMP_EQ_OQ);
    const __m256d ok     = _mm256_or_pd(_mm256_andnot_pd(_mm256_castsi256_pd(near), normal), zero);
    if (_mm256_movemask_pd(ok) == 0xF) {
        return _mm256_cvtpd_ps(m);
    }
    return _mm256_cvtpd_ps(_mm256_blendv_pd(_mm256_div_pd(p, total), m, ok));
}

__attribute__((target("avx2"))) void dist_normalise_avx2(rodiv_token_data * d, const float * p, size_t n,
                                                         double total) {
    if (!(total >= 0x1p-1000 && total <= 0x1p1000)) {
        // the reciprocal would lose bits (or total is 0, infinite or NaN)
        dist_normalise_portable(d, p, n, total);
        return;
    }
    const __m256d tot = _mm256_set1_pd(total);
    const __m256d rec = _mm256_set1_pd(1.0 / total);
    float *       f   = reinterpret_cast<float *>(d);
    size_t        i   = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 lo = dist_quotient4(_mm256_cvtps_pd(_mm_loadu_ps(p + i)), rec, tot);
        const __m128 hi = dist_quotient4(_mm256_cvtps_pd(_mm_loadu_ps(p + i + 4)), rec, tot);
        // candidates 2, 5, 0, 3, 6, 1, 4, 7: the order of their p fields' lanes
        const __m256 q  = _mm256_permutevar8x32_ps(_mm256_set_m128(hi, lo), _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
        float *      g  = f + 3 * i;
        const __m256 x0 = _mm256_loadu_ps(g), x1 = _mm256_loadu_ps(g + 8), x2 = _mm256_loadu_ps(g + 16);
        _mm256_storeu_ps(g, _mm256_blend_ps(x0, q, dist_lanes_p_0));
        _mm256_storeu_ps(g + 8, _mm256_blend_ps(x1, q, dist_lanes_p_1));
        _mm256_storeu_ps(g + 16, _mm256_blend_ps(x2, q, dist_lanes_p_2));
    }
    for (; i < n; i += 4) {
        alignas(16) float v[4] = {}, q[4];
        const size_t      m    = std::min(n - i, size_t(4));
        std::copy(p + i, p + i + m, v);
        _mm_store_ps(q, dist_quotient4(_mm256_cvtps_pd(_mm_load_ps(v)), rec, tot));
        for (size_t k = 0; k < m; ++k) {
            d[i + k].p = q[k];
        }
    }
}

// ---- Sixteen lanes ---------------------------------------------------------
// The same operations as the AVX2 forms, sixteen floats or eight doubles at
// a time, so the same bits. Sixteen candidates are three registers of their
// (id, logit, p) triples; masked operations reach their logit and p lanes.
// gcc 12's headers start several of these intrinsics from a deliberately
// undefined register and then warn about it at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

bool dist_has_avx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma") &&
                               __builtin_cpu_supports("bmi2");
    return avx512;
}

#define DIST_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma,bmi2")))

// dist_resolve_ties without a loop over the ties. With q the parity before
// each value of S plus every r before it, the parity before a tie is q
// there, less q at the tie before it (after a tie the total is even, and a
// tie's own r is even): so the q of the ties, gathered in order, differenced
// with their neighbours, say which ties go the other way.
DIST_AVX512 inline int64_t dist_resolve_ties_avx512(const dist_total & t, uint64_t odd, uint64_t tie,
                                                    uint64_t down) {
    uint64_t sb;
    std::memcpy(&sb, &t.s, sizeof sb);
    uint64_t x = odd & ~tie; // inclusive prefix parity
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    const uint64_t q      = (x << 1) ^ (uint64_t(0) - (sb & 1)); // the parity before each value
    const uint64_t qt     = _pext_u64(q, tie);
    const int      n_ties = __builtin_popcountll(tie);
    const uint64_t live   = n_ties == 64 ? ~uint64_t(0) : (uint64_t(1) << n_ties) - 1;
    const uint64_t flip   = (qt ^ (qt << 1)) & live; // ties met with an odd total
    const uint64_t dn     = _pext_u64(down, tie);
    return int64_t(__builtin_popcountll(flip & dn)) - int64_t(__builtin_popcountll(flip & ~dn));
}

// lanes of the three registers of 16 candidates that hold p fields (float
// index 3k + 2)
constexpr __mmask16 dist_p_lanes[3] = {0x4924, 0x2492, 0x9249};

// e^x of lanes within [lo, hi]. The two-factor power of two of the other
// forms is one scaling here: their product y * 2^n1 is exact, so both
// round y * 2^n once, as scalef does, subnormal results included.
DIST_AVX512 inline __m512 dist_exp16_in_range(__m512 xs) {
    namespace c = dist_exp_consts;
    const __m512 rnd = _mm512_set1_ps(c::round);
    const __m512 n   = _mm512_sub_ps(_mm512_fmadd_ps(xs, _mm512_set1_ps(c::log2e), rnd), rnd);
    __m512       r   = _mm512_fmadd_ps(n, _mm512_set1_ps(-c::ln2_hi), xs);
    r                = _mm512_fmadd_ps(n, _mm512_set1_ps(-c::ln2_lo), r);
    __m512 p         = _mm512_fmadd_ps(_mm512_set1_ps(c::p0), r, _mm512_set1_ps(c::p1));
    p                = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c::p2));
    p                = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c::p3));
    p                = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c::p4));
    p                = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c::p5));
    const __m512 y   = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(y, n);
}

// Lanes of x within [lo, hi].
DIST_AVX512 inline __mmask16 dist_exp_in_range(__m512 x) {
    namespace c = dist_exp_consts;
    return _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(x, _mm512_set1_ps(c::lo), _CMP_GE_OQ), x,
                                   _mm512_set1_ps(c::hi), _CMP_LE_OQ);
}

DIST_AVX512 inline __m512 dist_exp16_avx512(__m512 x) {
    namespace c = dist_exp_consts;
    const __mmask16 in = dist_exp_in_range(x);
    if (in == 0xFFFF) {
        return dist_exp16_in_range(x);
    }
    const __mmask16 nan  = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __mmask16 big  = _mm512_cmp_ps_mask(x, _mm512_set1_ps(c::hi), _CMP_GT_OQ);
    const __mmask16 tiny = _mm512_cmp_ps_mask(x, _mm512_set1_ps(c::lo), _CMP_LT_OQ);
    // out-of-range and NaN lanes compute on 0 and are replaced at the end
    __m512 out = dist_exp16_in_range(_mm512_maskz_mov_ps(in, x));
    out        = _mm512_mask_mov_ps(out, tiny, _mm512_setzero_ps());
    out        = _mm512_mask_mov_ps(out, big, _mm512_set1_ps(INFINITY));
    return _mm512_mask_mov_ps(out, nan, x);
}

// e^x of two registers within [lo, hi], step by step together: each step
// of one is independent of the other's, which keeps twice the work ready
// for the vector units along the long chain of dependent steps.
DIST_AVX512 inline void dist_exp16x2_in_range(__m512 & xa, __m512 & xb) {
    namespace c = dist_exp_consts;
    const __m512 rnd = _mm512_set1_ps(c::round), l2e = _mm512_set1_ps(c::log2e);
    const __m512 na = _mm512_sub_ps(_mm512_fmadd_ps(xa, l2e, rnd), rnd);
    const __m512 nb = _mm512_sub_ps(_mm512_fmadd_ps(xb, l2e, rnd), rnd);
    __m512       ra = _mm512_fmadd_ps(na, _mm512_set1_ps(-c::ln2_hi), xa);
    __m512       rb = _mm512_fmadd_ps(nb, _mm512_set1_ps(-c::ln2_hi), xb);
    ra              = _mm512_fmadd_ps(na, _mm512_set1_ps(-c::ln2_lo), ra);
    rb              = _mm512_fmadd_ps(nb, _mm512_set1_ps(-c::ln2_lo), rb);
    __m512 pa       = _mm512_fmadd_ps(_mm512_set1_ps(c::p0), ra, _mm512_set1_ps(c::p1));
    __m512 pb       = _mm512_fmadd_ps(_mm512_set1_ps(c::p0), rb, _mm512_set1_ps(c::p1));
    // written out: a loop over the coefficients is left rolled by the
    // compiler, and its branch splits the chains it should interleave
    pa = _mm512_fmadd_ps(pa, ra, _mm512_set1_ps(c::p2));
    pb = _mm512_fmadd_ps(pb, rb, _mm512_set1_ps(c::p2));
    pa = _mm512_fmadd_ps(pa, ra, _mm512_set1_ps(c::p3));
    pb = _mm512_fmadd_ps(pb, rb, _mm512_set1_ps(c::p3));
    pa = _mm512_fmadd_ps(pa, ra, _mm512_set1_ps(c::p4));
    pb = _mm512_fmadd_ps(pb, rb, _mm512_set1_ps(c::p4));
    pa = _mm512_fmadd_ps(pa, ra, _mm512_set1_ps(c::p5));
    pb = _mm512_fmadd_ps(pb, rb, _mm512_set1_ps(c::p5));
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 ya  = _mm512_add_ps(_mm512_fmadd_ps(pa, _mm512_mul_ps(ra, ra), ra), one);
    const __m512 yb  = _mm512_add_ps(_mm512_fmadd_ps(pb, _mm512_mul_ps(rb, rb), rb), one);
    xa               = _mm512_scalef_ps(ya, na);
    xb               = _mm512_scalef_ps(yb, nb);
}

DIST_AVX512 void dist_exp_inplace_avx512(float * x, size_t n) {
    for (size_t i = 0; i < n; i += 16) {
        const __mmask16 live = i + 16 <= n ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(x + i, live, dist_exp16_avx512(_mm512_maskz_loadu_ps(live, x + i)));
    }
}

// Float indices of the logits of 16 candidates within their three
// registers: the first permute takes those in registers 0 and 1, the second
// adds those of register 2.
struct dist_logit_index {
    int32_t i1[16], i2[16];
    constexpr dist_logit_index() : i1(), i2() {
        for (int k = 0; k < 16; ++k) {
            const int pos = 3 * k + 1;
            i1[k]         = pos < 32 ? pos : 0;
            i2[k]         = pos < 32 ? k : 16 + (pos - 32);
        }
    }
};
alignas(64) constexpr dist_logit_index dist_logit_idx;

// The logits of the 16 candidates at d, in candidate order.
DIST_AVX512 inline __m512 dist_logits16(const rodiv_token_data * d) {
    const float * f = reinterpret_cast<const float *>(d);
    const __m512  t = _mm512_permutex2var_ps(_mm512_loadu_ps(f), _mm512_load_si512(dist_logit_idx.i1),
                                             _mm512_loadu_ps(f + 16));
    return _mm512_permutex2var_ps(t, _mm512_load_si512(dist_logit_idx.i2), _mm512_loadu_ps(f + 32));
}

// Asks for the n cache lines from `ahead` bytes past p. The passes over
// the candidates that do little work per line (the maximum, the
// normalisation) run ahead of what the hardware prefetcher brings from the
// second-level cache; a request a few kilobytes ahead keeps them fed.
inline void dist_prefetch(const void * p, size_t ahead, int n) {
    const uintptr_t c = reinterpret_cast<uintptr_t>(p) + ahead; // may lie past the end: a hint, never read
    for (int k = 0; k < n; ++k) {
        _mm_prefetch(reinterpret_cast<const char *>(c + 64 * k), _MM_HINT_T0);
    }
}

DIST_AVX512 float dist_max_logit_avx512(const rodiv_token_data * d, size_t n) {
    __m512 m0 = _mm512_set1_ps(d[0].logit), m1 = m0;
    size_t i  = 0;
    for (; i + 32 <= n; i += 32) {
        dist_prefetch(d + i, 3072, 6); // the 384 bytes of these 32 candidates, 3 KB on
        // max(v, m) keeps m unless v > m, as in the other forms
        m0 = _mm512_max_ps(dist_logits16(d + i), m0);
        m1 = _mm512_max_ps(dist_logits16(d + i + 16), m1);
    }
    alignas(64) float lanes[32];
    _mm512_store_ps(lanes, m0);
    _mm512_store_ps(lanes + 16, m1);
    float r = lanes[0];
    for (int k = 1; k < 32; ++k) {
        r = std::max(r, lanes[k]);
    }
    for (; i < n; ++i) {
        r = std::max(r, d[i].logit);
    }
    return r;
}

// The sum of the eight lanes, in a fixed order.
DIST_AVX512 inline double dist_hsum_avx512(__m512d a) {
    const __m256d h = _mm256_add_pd(_mm512_castpd512_pd256(a), _mm512_maskz_extractf64x4_pd(0xF, a, 1));
    const __m128d q = _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
    return _mm_cvtsd_f64(_mm_add_sd(q, _mm_unpackhi_pd(q, q)));
}

// The eight values at x (a short tail read as zeros) rounded to the grid
// into acc; dev keeps the largest distance |x - r| met, which is g/2 at a
// tie and below it elsewhere.
DIST_AVX512 inline void dist_round_add8_avx512(const float * x, __mmask8 live, __m512d base, __m512d & acc,
                                               __m512d & dev) {
    const __m512d v = _mm512_maskz_cvtps_pd(0xFF, _mm256_maskz_loadu_ps(live, x));
    const __m512d r = _mm512_sub_pd(_mm512_add_pd(v, base), base);
    dev             = _mm512_range_pd(dev, _mm512_sub_pd(v, r), 0x0B); // the larger magnitude, sign cleared
    acc             = _mm512_add_pd(acc, r);
}

// dist_tie_correction for sixteen floats at a time, where the grid g =
// 2^(e-52) of the total is such that g/2 and b = 2^23 g are floats. A
// value below b is rounded to the grid by fl32(x + b): the float grid of
// [b, 2b] is g and ties go to an even multiple of g, as in the double form.
// A larger value is a multiple of g already, odd in units of g only below
// 2b, where its own float grid is g.
DIST_AVX512 int64_t dist_tie_correction_f32(const dist_total & t, const float * x, size_t n, int e) {
    // 2^(e-29) and 2^(e-28) are normal floats, 2^(e-53) may be subnormal
    const __m512  b  = _mm512_castsi512_ps(_mm512_set1_epi32((e - 29 + 127) << 23));
    const __m512  b2 = _mm512_castsi512_ps(_mm512_set1_epi32((e - 28 + 127) << 23));
    const __m512  hg = _mm512_set1_ps(float(t.half_g));
    const __m512i one = _mm512_set1_epi32(1);
    uint64_t      odd = 0, tie = 0, down = 0; // bit i for value i
    for (size_t i = 0; i < n; i += 16) {
        const __mmask16 live  = i + 16 <= n ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1);
        const __m512    v     = _mm512_maskz_loadu_ps(live, x + i); // zeros are no ties and even
        const __mmask16 small = _mm512_cmp_ps_mask(v, b, _CMP_LT_OQ);
        const __m512    y     = _mm512_add_ps(v, b);
        const __m512    r     = _mm512_mask_sub_ps(v, small, y, b);
        const __m512i   last  = _mm512_castps_si512(_mm512_mask_mov_ps(v, small, y));
        odd |= uint64_t(_mm512_mask_test_epi32_mask(_mm512_cmp_ps_mask(v, b2, _CMP_LT_OQ), last, one)) << i;
        tie |= uint64_t(_mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_sub_ps(v, r)), hg, _CMP_EQ_OQ)) << i;
        down |= uint64_t(_mm512_cmp_ps_mask(v, r, _CMP_GT_OQ)) << i;
    }
    return dist_resolve_ties_avx512(t, odd, tie, down);
}

DIST_AVX512 int64_t dist_tie_correction_avx512(const dist_total & t, const float * x, size_t n) {
    uint64_t bb;
    std::memcpy(&bb, &t.base, sizeof bb);
    const int e = int(bb >> 52) - 1023;
    if (e >= -96 && e <= 155) {
        return dist_tie_correction_f32(t, x, n, e);
    }
    const __m512d base = _mm512_set1_pd(t.base), half_g = _mm512_set1_pd(t.half_g);
    uint64_t      odd = 0, tie = 0, down = 0;
    for (size_t i = 0; i < n; i += 8) {
        const __mmask8 live = i + 8 <= n ? __mmask8(0xFF) : __mmask8((1u << (n - i)) - 1);
        const __m512d  v    = _mm512_maskz_cvtps_pd(0xFF, _mm256_maskz_loadu_ps(live, x + i));
        const __m512d  y    = _mm512_add_pd(v, base);
        const __m512d  r    = _mm512_sub_pd(y, base);
        odd |= uint64_t(_mm512_test_epi64_mask(_mm512_castpd_si512(y), _mm512_set1_epi64(1))) << i;
        tie |= uint64_t(_mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(v, r)), half_g, _CMP_EQ_OQ)) << i;
        down |= uint64_t(_mm512_cmp_pd_mask(v, r, _CMP_GT_OQ)) << i;
    }
    return dist_resolve_ties_avx512(t, odd, tie, down);
}

// The grid-rounded sum of n <= 64 values for the binade of t.s, and whether
// any of them is a tie.
DIST_AVX512 inline double dist_rounded_sum_avx512(const dist_total & t, const float * x, size_t n, bool & any_tie) {
    const __m512d base = _mm512_set1_pd(t.base);
    __m512d       acc0 = _mm512_setzero_pd(), acc1 = acc0, dev0 = acc0, dev1 = acc0;
    size_t        i    = 0;
    for (; i + 16 <= n; i += 16) {
        dist_round_add8_avx512(x + i, 0xFF, base, acc0, dev0);
        dist_round_add8_avx512(x + i + 8, 0xFF, base, acc1, dev1);
    }
    for (; i < n; i += 8) {
        const __mmask8 live = i + 8 <= n ? __mmask8(0xFF) : __mmask8((1u << (n - i)) - 1);
        dist_round_add8_avx512(x + i, live, base, acc0, dev0);
    }
    any_tie = _mm512_cmp_pd_mask(_mm512_range_pd(dev0, dev1, 0x0B), _mm512_set1_pd(t.half_g), _CMP_EQ_OQ) != 0;
    return dist_hsum_avx512(_mm512_add_pd(acc0, acc1));
}

// Adds the block's grid-rounded sum, found for the binade of t.s, to t;
// false, with t unchanged, where the block leaves that binade.
DIST_AVX512 bool dist_total_add_avx512(dist_total & t, const float * x, size_t n, double sum, bool any_tie) {
    double s = t.s + sum;
    if (s < t.lim && any_tie) {
        s += double(dist_tie_correction_avx512(t, x, n)) * (2.0 * t.half_g);
    }
    if (!(s < t.lim)) {
        return false;
    }
    t.s = s;
    return true;
}

// Adds the n <= 64 values at x to t. A block that leaves the binade is
// split in halves down to eight values, so that only the few additions
// around the crossing are made one by one.
DIST_AVX512 void dist_total_block_avx512(dist_total & t, const float * x, size_t n) {
    if (t.grid) {
        bool         any_tie = false;
        const double sum     = dist_rounded_sum_avx512(t, x, n, any_tie);
        if (dist_total_add_avx512(t, x, n, sum, any_tie)) {
            return;
        }
        if (n > 8) {
            const size_t h = (n / 2 + 7) & ~size_t(7);
            dist_total_block_avx512(t, x, h);
            dist_total_block_avx512(t, x + h, n - h);
            return;
        }
    }
    // off the grid (a total of 0 at the start): a few values one by one
    // usually put the total on it
    const size_t m = std::min(n, size_t(8));
    dist_total_literal(t, x, m);
    if (m < n) {
        dist_total_block_avx512(t, x + m, n - m);
    }
}

// Adds the values p[r0, r1) (r0 a multiple of the block) to t, writing
// the total at the end of every block into block_sums. The blocks' rounded
// sums come first, a batch at a time, for the binade the total is in now,
// without branching on the total; then the serial part. A batch ends where
// the total, growing at its rate so far, should leave the binade: a block
// reached after the binade changed is summed anew, and a total that grows
// from small values crosses a binade every few blocks.
DIST_AVX512 inline void dist_total_run_avx512(dist_total & t, const float * p, size_t r0, size_t r1, double * block_sums) {
    constexpr size_t max_blocks = 16;
    double           sums[max_blocks];
    bool             ties[max_blocks];
    size_t           b0 = r0;
    while (b0 < r1) {
        if (!t.grid) {
            const size_t m = std::min(rodiv_dist_block, r1 - b0);
            dist_total_block_avx512(t, p + b0, m);
            block_sums[b0 / rodiv_dist_block] = t.s;
            b0 += m;
            continue;
        }
        size_t batch = std::min(max_blocks, (r1 - b0 + rodiv_dist_block - 1) / rodiv_dist_block);
        if (b0 > 0) {
            // blocks of the average value so far that fit below the binade's
            // end, and the one that reaches it
            const double fit = (t.lim - t.s) / (t.s / double(b0) * double(rodiv_dist_block));
            if (fit < double(batch)) {
                batch = size_t(fit) + 1;
            }
        }
        const dist_total at = t;
        for (size_t k = 0; k < batch; ++k) {
            const size_t s0 = b0 + k * rodiv_dist_block;
            sums[k]         = dist_rounded_sum_avx512(at, p + s0, std::min(rodiv_dist_block, r1 - s0), ties[k]);
        }
        for (size_t k = 0; k < batch && b0 < r1; ++k) {
            const size_t m = std::min(rodiv_dist_block, r1 - b0);
            if (t.base != at.base || !t.grid) {
                break; // the rest of the batch is summed anew
            }
            if (!dist_total_add_avx512(t, p + b0, m, sums[k], ties[k])) {
                dist_total_block_avx512(t, p + b0, m);
            }
            block_sums[b0 / rodiv_dist_block] = t.s;
            b0 += m;
        }
    }
}

// The exponentials of a run of blocks first, in one loop without
// data-dependent branches so that their long dependency chains overlap,
// then the run's block totals while its values are in the first-level cache.
DIST_AVX512 double dist_exp_sum_avx512(const rodiv_token_data * d, size_t n, float max_l, float * p,
                                       double * block_sums, bool below_max) {
    constexpr size_t run = 16 * rodiv_dist_block; // as many blocks as dist_total_run_avx512 takes
    const __m512     mx  = _mm512_set1_ps(max_l);
    const __m512     lo  = _mm512_set1_ps(dist_exp_consts::lo);
    dist_total       t;
    for (size_t r0 = 0; r0 < n; r0 += run) {
        const size_t r1 = std::min(n, r0 + run);
        size_t       j  = r0;
        for (; j + 32 <= r1; j += 32) {
            __m512 a = _mm512_sub_ps(dist_logits16(d + j), mx);
            __m512 b = _mm512_sub_ps(dist_logits16(d + j + 16), mx);
            // at or below the largest logit, x <= 0 < hi: only the lower
            // end needs checking (NaN fails it as well)
            const __mmask16 in = below_max ? _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(a, lo, _CMP_GE_OQ), b, lo,
                                                                     _CMP_GE_OQ)
                                           : dist_exp_in_range(a) & dist_exp_in_range(b);
            if (in == 0xFFFF) {
                dist_exp16x2_in_range(a, b);
            } else {
                a = dist_exp16_avx512(a);
                b = dist_exp16_avx512(b);
            }
            _mm512_storeu_ps(p + j, a);
            _mm512_storeu_ps(p + j + 16, b);
        }
        for (; j + 16 <= r1; j += 16) {
            _mm512_storeu_ps(p + j, dist_exp16_avx512(_mm512_sub_ps(dist_logits16(d + j), mx)));
        }
        if (j < r1) {
            // the last few through the vector form too: the portable one
            // calls the library's fused multiply-add step by step here
            const __mmask16 live = __mmask16((1u << (r1 - j)) - 1);
            alignas(64) float x[16] = {};
            for (size_t k = j; k < r1; ++k) {
                x[k - j] = d[k].logit - max_l;
            }
            _mm512_mask_storeu_ps(p + j, live, dist_exp16_avx512(_mm512_load_ps(x)));
        }
        dist_total_run_avx512(t, p, r0, r1, block_sums);
    }
    return t.s;
}

// The smallest float t with t >= total * 2^-124: from p >= t on the
// quotient p / total is at least 2^-124 and its product form is a normal
// float (dist_quotient4).
float dist_normal_threshold(double total, double scale = 0x1p-124) {
    const double t = total * scale;
    if (t > double(std::numeric_limits<float>::max())) {
        return INFINITY;
    }
    const float f = float(t);
    return double(f) < t ? std::nextafter(f, INFINITY) : std::max(f, std::numeric_limits<float>::denorm_min());
}

// dist_quotient4 for sixteen values, with both checks made on all sixteen
// at once: |p| under the threshold (and not 0), and the low 29 bits of the
// product within 16 of a midpoint's pattern (a window a little wider than
// needed, so that one add and one test find it). Each half is widened
// straight from memory: taking the upper one out of the register costs a
// shuffle on the port the loop is short of.
DIST_AVX512 inline __m512 dist_quotient16(const float * x, __m512d rec, __m512d total, __m512i small_lim) {
    const __m512  p  = _mm512_loadu_ps(x);
    const __m512d pl = _mm512_cvtps_pd(_mm256_loadu_ps(x));
    const __m512d ph = _mm512_cvtps_pd(_mm256_loadu_ps(x + 8));
    __m512d       ml = _mm512_mul_pd(pl, rec), mh = _mm512_mul_pd(ph, rec);
    // magnitudes in (0, threshold): bits - 1 below threshold bits - 1
    const __m512i   mag   = _mm512_and_si512(_mm512_castps_si512(p), _mm512_set1_epi32(0x7FFFFFFF));
    const __mmask16 small = _mm512_cmplt_epu32_mask(_mm512_sub_epi32(mag, _mm512_set1_epi32(1)), small_lim);
    // the low 32 bits of the sixteen products, in value order
    const __m512i low = _mm512_permutex2var_epi32(_mm512_castpd_si512(ml),
                                                  _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26,
                                                                    28, 30),
                                                  _mm512_castpd_si512(mh));
    const __mmask16 near = _mm512_testn_epi32_mask(_mm512_add_epi32(low, _mm512_set1_epi32(16 - 0x10000000)),
                                                   _mm512_set1_epi32(0x1FFFFFE0));
    const __mmask16 bad = small | near;
    if (bad != 0) {
        ml = _mm512_mask_div_pd(ml, __mmask8(bad), pl, total);
        mh = _mm512_mask_div_pd(mh, __mmask8(bad >> 8), ph, total);
    }
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(ml)), _mm512_cvtpd_ps(mh), 1);
}

// p / total for sixteen values in single precision alone, for totals in
// [2^-100, 2^100]: half as many lanes per operation as the double product,
// and no conversions, whose shuffle halves share the one port that the
// stores' shuffles need.
//
// 1 / total is kept as a pair of floats rh + rl = R (1 + d), |d| < 1.04
// 2^-48. With mh = fl(p rh), the fused steps give the product's error e =
// p rh - mh exactly and lo = fl(p rl + e), so mh + lo is the quotient q =
// p / total to within 2.6 2^-24 ulps of mh (R's error, lo's rounding).
// c = fl(mh + lo) and t = lo - (c - mh), the distance from c (c - mh is
// exact; t is within 2^-24 of its own size). Every value closer to c than
// H = half an ulp of c's predecessor (the nearer midpoint on either side)
// rounds to c. So where |t| <= H (1 - 2^-17), q and its double rounding
// fl64(q), which moves it 2^-29 ulps at most, both lie more than 2^-19
// ulps of mh inside that interval, and fl32(fl64(q)) = c. The test is
// made on the bits: H (1 - 2^-17) is the exponent field of c's
// predecessor less a constant.
//
// The steps are exact only for quotients in [2^-90, 2^100], where no
// intermediate value is subnormal or overflows; p below or above that
// (subnormal and zero quotients among them, apart from p = 0, which gives
// c = t = 0), NaN, negative p and lanes that fail the test are divided.
constexpr double dist_f32_total_min = 0x1p-100, dist_f32_total_max = 0x1p100;

DIST_AVX512 inline __m512 dist_quotient16_f32(const float * x, __m512 rh, __m512 rl, __m512d total, __m512i p_lo,
                                             __m512i p_span) {
    const __m512  p  = _mm512_loadu_ps(x);
    const __m512  mh = _mm512_mul_ps(p, rh);
    const __m512  e  = _mm512_fmsub_ps(p, rh, mh);
    const __m512  lo = _mm512_fmadd_ps(p, rl, e);
    const __m512  c  = _mm512_add_ps(mh, lo);
    const __m512  t  = _mm512_sub_ps(lo, _mm512_sub_ps(c, mh));
    const __m512i cb = _mm512_castps_si512(c);
    // bits of H (1 - 2^-17): 2^(k-25) (2 - 2^-16) for c's predecessor in
    // [2^k, 2^(k+1)); for c = 0 the predecessor's bits are all ones, and
    // the bound is large
    const __m512i bound = _mm512_sub_epi32(
        _mm512_and_si512(_mm512_sub_epi32(cb, _mm512_set1_epi32(1)), _mm512_set1_epi32(0x7F800000)),
        _mm512_set1_epi32((25 << 23) - 0x7FFF80));
    const __m512i   pb   = _mm512_castps_si512(p);
    const __mmask16 in   = _mm512_cmplt_epu32_mask(_mm512_sub_epi32(pb, p_lo), p_span) |
                           _mm512_cmpeq_epi32_mask(pb, _mm512_setzero_si512());
    const __mmask16 good = _mm512_mask_cmple_epi32_mask(
        in, _mm512_and_si512(_mm512_castps_si512(t), _mm512_set1_epi32(0x7FFFFFFF)), bound);
    if (good == 0xFFFF) {
        return c;
    }
    const __m512 ql = _mm512_castps256_ps512(_mm512_cvtpd_ps(_mm512_div_pd(_mm512_cvtps_pd(_mm256_loadu_ps(x)), total)));
    const __m512 q  = _mm512_insertf32x8(ql, _mm512_cvtpd_ps(_mm512_div_pd(_mm512_cvtps_pd(_mm256_loadu_ps(x + 8)), total)), 1);
    return _mm512_mask_mov_ps(q, good, c);
}

// The constants of both quotient forms for one total.
struct dist_quotient_consts {
    __m512d total, rec;      // the double form's
    __m512i small_lim;
    __m512  rh, rl;          // the single form's
    __m512i p_lo, p_span;
};

template <bool single>
DIST_AVX512 void dist_normalise_loop_avx512(rodiv_token_data * d, const float * p, size_t n,
                                            const dist_quotient_consts & k) {
    // for register k, lane l: the candidate whose p field it holds
    alignas(64) int32_t idx[3][16];
    for (int r = 0; r < 3; ++r) {
        for (int l = 0; l < 16; ++l) {
            idx[r][l] = (16 * r + l) / 3;
        }
    }
    const __m512i id0 = _mm512_load_si512(idx[0]), id1 = _mm512_load_si512(idx[1]), id2 = _mm512_load_si512(idx[2]);
    float *       f   = reinterpret_cast<float *>(d);
    for (size_t i = 0; i + 16 <= n; i += 16) {
        dist_prefetch(f + 3 * i, 2048, 3); // these 16 candidates' 192 bytes, 2 KB on
        dist_prefetch(p + i, 704, 1);      // and their values, as far on
        const __m512 q = single ? dist_quotient16_f32(p + i, k.rh, k.rl, k.total, k.p_lo, k.p_span)
                                : dist_quotient16(p + i, k.rec, k.total, k.small_lim);
        float *      g = f + 3 * i;
        // whole-register stores: masked ones are slower where the lines are
        // not in the first-level cache
        _mm512_storeu_ps(g, _mm512_mask_permutexvar_ps(_mm512_loadu_ps(g), dist_p_lanes[0], id0, q));
        _mm512_storeu_ps(g + 16, _mm512_mask_permutexvar_ps(_mm512_loadu_ps(g + 16), dist_p_lanes[1], id1, q));
        _mm512_storeu_ps(g + 32, _mm512_mask_permutexvar_ps(_mm512_loadu_ps(g + 32), dist_p_lanes[2], id2, q));
    }
}

DIST_AVX512 void dist_normalise_avx512(rodiv_token_data * d, const float * p, size_t n, double total) {
    if (!(total >= 0x1p-1000 && total <= 0x1p1000)) {
        dist_normalise_portable(d, p, n, total);
        return;
    }
    dist_quotient_consts k;
    k.total = _mm512_set1_pd(total);
    k.rec   = _mm512_set1_pd(1.0 / total);
    uint32_t    lim;
    const float thr = dist_normal_threshold(total);
    std::memcpy(&lim, &thr, sizeof lim);
    k.small_lim = _mm512_set1_epi32(int32_t(lim - 1));
    if (total >= dist_f32_total_min && total <= dist_f32_total_max) {
        const double rd = 1.0 / total;
        const float  rh = float(rd);
        k.rh            = _mm512_set1_ps(rh);
        k.rl            = _mm512_set1_ps(float(rd - double(rh)));
        // p in [lo, hi) gives a quotient in [2^-90, 2^100]
        const float f_lo = dist_normal_threshold(total, 0x1p-90);
        const float f_hi = total * 0x1p100 < double(std::numeric_limits<float>::max()) ? float(total * 0x1p100)
                                                                                       : INFINITY;
        uint32_t    p_lo, p_hi;
        std::memcpy(&p_lo, &f_lo, sizeof p_lo);
        std::memcpy(&p_hi, &f_hi, sizeof p_hi);
        k.p_lo   = _mm512_set1_epi32(int32_t(p_lo));
        k.p_span = _mm512_set1_epi32(int32_t(p_hi - p_lo));
        dist_normalise_loop_avx512<true>(d, p, n, k);
    } else {
        dist_normalise_loop_avx512<false>(d, p, n, k);
    }
    const size_t i = n & ~size_t(15);
    if (i < n) {
        dist_normalise_avx2(d + i, p + i, n - i, total);
    }
}
#pragma GCC diagnostic pop
#endif

} // namespace

float rodiv_dist_max_logit(const rodiv_token_data * d, size_t n) {
#ifdef RODIV_DIST_X86
    if (dist_has_avx512()) {
        return dist_max_logit_avx512(d, n);
    }
    if (dist_has_avx2()) {
        return dist_max_logit_avx2(d, n);
    }
#endif
    return dist_max_logit_portable(d, n);
}

double rodiv_dist_exp_sum(const rodiv_token_data * d, size_t n, float max_l, float * p, double * block_sums,
                          bool below_max) {
#ifdef RODIV_DIST_X86
    if (dist_has_avx512()) {
        return dist_exp_sum_avx512(d, n, max_l, p, block_sums, below_max);
    }
    if (dist_has_avx2()) {
        return dist_exp_sum_avx2(d, n, max_l, p, block_sums);
    }
#endif
    (void) below_max;
    return dist_exp_sum_portable(d, n, max_l, p, block_sums);
}

void rodiv_dist_normalise(rodiv_token_data * d, const float * p, size_t n, double total) {
#ifdef RODIV_DIST_X86
    if (dist_has_avx512()) {
        dist_normalise_avx512(d, p, n, total);
        return;
    }
    if (dist_has_avx2()) {
        dist_normalise_avx2(d, p, n, total);
        return;
    }
#endif
    dist_normalise_portable(d, p, n, total);
}

bool rodiv_dist_exp_vector(int width, float * x, size_t n) {
#ifdef RODIV_DIST_X86
    if (width == 16 && dist_has_avx512()) {
        dist_exp_inplace_avx512(x, n);
        return true;
    }
    if (width == 8 && dist_has_avx2()) {
        dist_exp_inplace_avx2(x, n);
        return true;
    }
#endif
    (void) width;
    (void) x;
    (void) n;
    return false;
}

bool rodiv_dist_total_vector(int width, const float * x, size_t n, double * total, double * block_sums) {
#ifdef RODIV_DIST_X86
    const bool wide = width == 16;
    if (!(wide ? dist_has_avx512() : width == 8 && dist_has_avx2())) {
        return false;
    }
    dist_total t;
    if (wide) {
        // in runs of blocks, as the draw sums them
        constexpr size_t run = 16 * rodiv_dist_block;
        std::vector<double> sums((n + rodiv_dist_block - 1) / rodiv_dist_block);
        for (size_t r0 = 0; r0 < n; r0 += run) {
            dist_total_run_avx512(t, x, r0, std::min(n, r0 + run), sums.data());
        }
        if (block_sums != nullptr) {
            std::copy(sums.begin(), sums.end(), block_sums);
        }
    } else {
        for (size_t i = 0, b = 0; i < n; i += rodiv_dist_block, ++b) {
            dist_total_block_avx2(t, x + i, std::min(rodiv_dist_block, n - i));
            if (block_sums != nullptr) {
                block_sums[b] = t.s;
            }
        }
    }
    *total = t.s;
    return true;
#else
    (void) width;
    (void) x;
    (void) n;
    (void) total;
    (void) block_sums;
    return false;
#endif
}

bool rodiv_dist_normalise_vector(int width, rodiv_token_data * d, const float * p, size_t n, double total) {
#ifdef RODIV_DIST_X86
    if (width == 16 && dist_has_avx512()) {
        dist_normalise_avx512(d, p, n, total);
        return true;
    }
    if (width == 8 && dist_has_avx2()) {
        dist_normalise_avx2(d, p, n, total);
        return true;
    }
#endif
    (void) width;
    (void) d;
    (void) p;
    (void) n;
    (void) total;
    return false;
}

void rodiv_sampler_dist_exp(float * x, size_t n) {
    dist_exp_block_portable(x, n);
}

bool rodiv_sampler_dist_exp_avx2(float * x, size_t n) {
#ifdef RODIV_DIST_X86
    if (!dist_has_avx2()) {
        return false;
    }
    dist_exp_inplace_avx2(x, n);
    return true;
#else
    (void) x;
    (void) n;
    return false;
#endif
}
