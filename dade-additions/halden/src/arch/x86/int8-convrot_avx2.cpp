// AVX2 bodies of the int8 product's row routines (cpu/int8-convrot-rows.h).
//
// Built with AVX2 code generation and entered only after the run-time check
// in cpu/ops-int8-convrot.cpp, so it includes no header with C++ inline
// functions that the linker could pick for code running elsewhere.
//
// Rotation: the stages of span 16 and more take eight values of one offset
// range at a time; span 4 takes the four of a block's quarter; span 1 takes
// a whole block of four, each output its four inputs broadcast and added
// with their signs in the portable order (x + (-y) is x - y exactly). The
// largest magnitude passes NaNs over as the portable loop does (max with
// the running value second), and the rounding is the current (nearest
// even) mode, then held to [-127, 127] the same way. This file is compiled
// without contraction.
//
// Dot products: |w| (unsigned, up to 128) times x with w's sign, pairs
// summed into 16 bits (at most 2 * 128 * 127, no saturation) and widened to
// 32, which is the exact integer sum for x in [-127, 127] (x = -128 has no
// negation in a byte, so rows holding it take the plain loop). A tile is
// four x rows by two w rows: the eight sums, the two w vectors and their
// magnitudes stay in registers while each x vector is loaded once for two
// sums, so a pair of 32-byte vectors costs its sign, its two multiplying
// steps (vpmaddubsw, vpmaddwd) and an add, and little else.
#include "cpu/int8-convrot-rows.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

namespace {

// ((u + v) + w) + z with each term's sign flipped where its mask has -0.
inline __m256 signed_sum(__m256 u, __m256 v, __m256 w, __m256 z, __m256 su, __m256 sv, __m256 sw, __m256 sz) {
    const __m256 t = _mm256_add_ps(_mm256_xor_ps(u, su), _mm256_xor_ps(v, sv));
    return _mm256_add_ps(_mm256_add_ps(t, _mm256_xor_ps(w, sw)), _mm256_xor_ps(z, sz));
}

inline __m128 signed_sum4(__m128 u, __m128 v, __m128 w, __m128 z, __m128 su, __m128 sv, __m128 sw, __m128 sz) {
    const __m128 t = _mm_add_ps(_mm_xor_ps(u, su), _mm_xor_ps(v, sv));
    return _mm_add_ps(_mm_add_ps(t, _mm_xor_ps(w, sw)), _mm_xor_ps(z, sz));
}

void rotate_group(float * x, int g) {
    const float  f  = 1.0f / sqrtf((float) g);
    const __m256 vf = _mm256_set1_ps(f);
    int          i  = 0;
    for (; i + 8 <= g; i += 8) {
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vf));
    }
    for (; i < g; ++i) {
        x[i] *= f;
    }
    if (g < 4) {
        return;
    }
    // span 1: outputs (a, b, c, d) of one block (u, v, w, z)
    {
        const __m128 su = _mm_setr_ps(0, 0, 0, -0.0f);
        const __m128 sv = _mm_setr_ps(0, 0, -0.0f, 0);
        const __m128 sw = _mm_setr_ps(0, -0.0f, 0, 0);
        const __m128 sz = _mm_setr_ps(-0.0f, 0, 0, 0);
        for (int t = 0; t < g; t += 4) {
            const __m128 b = _mm_loadu_ps(x + t);
            const __m128 u = _mm_shuffle_ps(b, b, 0x00), v = _mm_shuffle_ps(b, b, 0x55);
            const __m128 w = _mm_shuffle_ps(b, b, 0xAA), z = _mm_shuffle_ps(b, b, 0xFF);
            _mm_storeu_ps(x + t, signed_sum4(u, v, w, z, su, sv, sw, sz));
        }
    }
    const __m256 zero = _mm256_setzero_ps(), neg = _mm256_set1_ps(-0.0f);
    const __m128 zero4 = _mm_setzero_ps(), neg4 = _mm_set1_ps(-0.0f);
    for (int e = 4; 4 * e <= g; e *= 4) {
        for (int t = 0; t < g; t += 4 * e) {
            float * pu = x + t, *pv = x + t + e, *pw = x + t + 2 * e, *pz = x + t + 3 * e;
            if (e == 4) {
                const __m128 u = _mm_loadu_ps(pu), v = _mm_loadu_ps(pv), w = _mm_loadu_ps(pw), z = _mm_loadu_ps(pz);
                _mm_storeu_ps(pu, signed_sum4(u, v, w, z, zero4, zero4, zero4, neg4));
                _mm_storeu_ps(pv, signed_sum4(u, v, w, z, zero4, zero4, neg4, zero4));
                _mm_storeu_ps(pw, signed_sum4(u, v, w, z, zero4, neg4, zero4, zero4));
                _mm_storeu_ps(pz, signed_sum4(u, v, w, z, neg4, zero4, zero4, zero4));
                continue;
            }
            for (int l = 0; l < e; l += 8) {
                const __m256 u = _mm256_loadu_ps(pu + l), v = _mm256_loadu_ps(pv + l);
                const __m256 w = _mm256_loadu_ps(pw + l), z = _mm256_loadu_ps(pz + l);
                _mm256_storeu_ps(pu + l, signed_sum(u, v, w, z, zero, zero, zero, neg));
                _mm256_storeu_ps(pv + l, signed_sum(u, v, w, z, zero, zero, neg, zero));
                _mm256_storeu_ps(pw + l, signed_sum(u, v, w, z, zero, neg, zero, zero));
                _mm256_storeu_ps(pz + l, signed_sum(u, v, w, z, neg, zero, zero, zero));
            }
        }
    }
}

float largest_magnitude(const float * x, int64_t n, float h) {
    const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256       vh   = _mm256_set1_ps(h);
    int64_t      i    = 0;
    for (; i + 8 <= n; i += 8) {
        vh = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), mask), vh);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, vh);
    for (int j = 0; j < 8; ++j) {
        h = lanes[j] > h ? lanes[j] : h;
    }
    for (; i < n; ++i) {
        const float a = fabsf(x[i]);
        h = a > h ? a : h;
    }
    return h;
}

void quantize_values(const float * x, int64_t n, float inv, int8_t * q) {
    const __m256 vinv = _mm256_set1_ps(inv);
    const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
    int64_t      i  = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 r = _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), vinv),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        r = _mm256_min_ps(_mm256_max_ps(r, lo), hi);
        const __m256i v   = _mm256_cvtps_epi32(r);
        const __m128i s16 = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64((__m128i *) (q + i), _mm_packs_epi16(s16, s16));
    }
    for (; i < n; ++i) {
        float r = nearbyintf(x[i] * inv);
        r = r > -127.0f ? r : -127.0f;
        r = r < 127.0f ? r : 127.0f;
        q[i] = (int8_t) r;
    }
}

inline int32_t hsum(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// Holds v in its register from step to step: left to itself the compiler
// keeps a copy of half a tile's sums on the stack for the loop's exit, four
// stores a step (measured a few per cent slower).
inline void in_register(__m256i & v) { __asm__("" : "+x"(v)); }

template <int NX, int NW, bool MAG>
void dot_tile(const int8_t * x, const int8_t * w, int64_t k, const int8_t * mag, int32_t * sums) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i       acc[NX][NW];
    #pragma GCC unroll 4
    for (int a = 0; a < NX; ++a)
        #pragma GCC unroll 4
        for (int b = 0; b < NW; ++b)
            acc[a][b] = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 32 <= k; i += 32) {
        __m256i vw[NW], aw[NW];
        #pragma GCC unroll 4
        for (int b = 0; b < NW; ++b) {
            vw[b] = _mm256_loadu_si256((const __m256i *) (w + b * k + i));
            aw[b] = MAG ? _mm256_loadu_si256((const __m256i *) (mag + b * k + i)) : _mm256_abs_epi8(vw[b]);
        }
        #pragma GCC unroll 4
        for (int a = 0; a < NX; ++a) {
            const __m256i vx = _mm256_loadu_si256((const __m256i *) (x + a * k + i));
            #pragma GCC unroll 4
            for (int b = 0; b < NW; ++b) {
                const __m256i p = _mm256_maddubs_epi16(aw[b], _mm256_sign_epi8(vx, vw[b]));
                acc[a][b]       = _mm256_add_epi32(acc[a][b], _mm256_madd_epi16(p, ones));
                in_register(acc[a][b]);
            }
        }
    }
    #pragma GCC unroll 4
    for (int a = 0; a < NX; ++a) {
        #pragma GCC unroll 4
        for (int b = 0; b < NW; ++b) {
            int32_t s = hsum(acc[a][b]);
            for (int64_t j = i; j < k; ++j) {
                s += (int32_t) x[a * k + j] * (int32_t) w[b * k + j];
            }
            sums[a * NW + b] = s;
        }
    }
}

typedef void (*tile_fn)(const int8_t *, const int8_t *, int64_t, const int8_t *, int32_t *);

template <int NX, bool MAG>
constexpr tile_fn row_of_tiles[2] = { dot_tile<NX, 1, MAG>, dot_tile<NX, 2, MAG> };

template <bool MAG>
constexpr const tile_fn * tiles[4] = { row_of_tiles<1, MAG>, row_of_tiles<2, MAG>, row_of_tiles<3, MAG>,
                                       row_of_tiles<4, MAG> };

} // namespace

const struct dade_i8_row_steps dade_i8_row_steps_avx2 = { rotate_group, largest_magnitude, quantize_values };

void dade_i8_dot_tile_avx2(const int8_t * x, int nx, const int8_t * w, int nw, int64_t k, const int8_t * mag,
                           int32_t * sums) {
    const tile_fn * const * table = mag != nullptr ? tiles<true> : tiles<false>;
    table[nx - 1][nw - 1](x, w, k, mag, sums);
}

void dade_i8_magnitudes_avx2(const int8_t * w, int64_t n, int8_t * mag) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        _mm256_storeu_si256((__m256i *) (mag + i), _mm256_abs_epi8(_mm256_loadu_si256((const __m256i *) (w + i))));
    }
    for (; i < n; ++i) {
        mag[i] = (int8_t) (w[i] < 0 ? -w[i] : w[i]);
    }
}

bool dade_i8_holds_min_avx2(const int8_t * x, int64_t n) {
    const __m256i min = _mm256_set1_epi8((char) -128);
    __m256i       any = _mm256_setzero_si256();
    int64_t       i   = 0;
    for (; i + 32 <= n; i += 32) {
        any = _mm256_or_si256(any, _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *) (x + i)), min));
    }
    bool found = !_mm256_testz_si256(any, any);
    for (; i < n; ++i) {
        found = found || x[i] == -128;
    }
    return found;
}
