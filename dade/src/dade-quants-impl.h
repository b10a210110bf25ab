// Internal helpers shared by the quantiser sources: binary16 conversions with
// the library's exact rounding, the quantisers' rounding rule and the scale
// searches. Not part of the public interface; the tests include it to check
// the searches on their own.
#pragma once

#include "dade-common.h"

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

namespace dade_quants {

inline uint32_t f32_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

inline float f32_from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

// binary16 -> binary32, exact for every pattern (the same bit manipulation
// as dade_fp16_to_fp32, inlined for the quantiser loops).
inline float fp16_to_fp32(dade_half h) {
    const uint32_t w     = (uint32_t) h << 16;
    const uint32_t sign  = w & 0x80000000u;
    const uint32_t two_w = w + w;
    float mag;
    if (two_w < 0x08000000u) {
        mag = f32_from_bits((two_w >> 17) | 0x3F000000u) - 0.5f;
    } else {
        mag = f32_from_bits((two_w >> 4) + 0x70000000u) * 0x1.0p-112f;
    }
    return f32_from_bits(sign | f32_bits(mag));
}

// binary32 -> binary16, round to nearest even; NaN becomes 0x7E00 with sign.
inline dade_half fp32_to_fp16(float f) {
    float base = (fabsf(f) * 0x1.0p+112f) * 0x1.0p-110f;
    const uint32_t w      = f32_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign   = w & 0x80000000u;
    const uint32_t bias   = shl1_w >= 0x71000000u ? (w & 0x7F800000u) : 0x38800000u;
    base = f32_from_bits(bias + 0x07800000u) + base;
    const uint32_t bits     = f32_bits(base);
    const uint32_t exp_bits = (bits >> 13) & 0x00007C00u;
    const uint32_t mantissa = bits & 0x00000FFFu;
    const uint32_t nonsign  = exp_bits + mantissa;
    return (dade_half) ((sign >> 16) | (shl1_w > 0xFF000000u ? 0x7E00u : nonsign));
}

// Round to nearest, ties to even, through the 1.5 * 2^23 trick. Callers pass
// values far inside +-4194303.
inline int nearest_even_int(float fval) {
    const float val = fval + 12582912.f;
    int i;
    memcpy(&i, &val, sizeof(int));
    return (i & 0x007FFFFF) - 0x00400000;
}

inline int clamp_int(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// ---- Block scans -------------------------------------------------------------

// The value of largest magnitude in a block, with its sign (the first one
// on ties): the symmetric formats scale so that it maps to the end code.
inline float block_signed_absmax(const float * x, int n) {
    float amax = 0.0f;
    float max  = 0.0f;
    for (int j = 0; j < n; ++j) {
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            max  = x[j];
        }
    }
    return max;
}

// The largest magnitude in a block.
inline float block_absmax(const float * x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float v = fabsf(x[j]);
        if (v > amax) {
            amax = v;
        }
    }
    return amax;
}

// Smallest and largest value of a block (the offset formats).
inline void block_min_max(const float * x, int n, float * pmin, float * pmax) {
    float min = FLT_MAX;
    float max = -FLT_MAX;
    for (int j = 0; j < n; ++j) {
        const float v = x[j];
        if (v < min) {
            min = v;
        }
        if (v > max) {
            max = v;
        }
    }
    *pmin = min;
    *pmax = max;
}

// ---- Scale searches ---------------------------------------------------------

// Fits x ~ scale * (L - nmax), L in 0..2 nmax - 1, trying 19 step sizes.
// Weights are qw, or x^2 without them.
float make_qx_quants(int n, int nmax, const float * x, int8_t * L, const float * qw);

// Fits x ~ scale * (L - nmax) with weights x^2, refining level by level.
float make_q3_refined_quants(int n, int nmax, const float * x, int8_t * L);

// Fits x ~ scale * L - offset with offset >= 0 and L in 0..nmax.
float make_qkx2_quants(int n, int nmax, const float * x, const float * weights, uint8_t * L,
                       float * the_min, uint8_t * Laux, float rmin, float rdelta, int nstep,
                       bool use_mad);

// The weighted asymmetric search: make_qkx2_quants with squared error.
float make_qkx3_quants(int n, int nmax, const float * x, const float * weights, uint8_t * L,
                       float * the_min, uint8_t * Laux, float rmin, float rdelta, int nstep);

// Fits non-negative x ~ scale * L with L in 0..nmax and weights w.
float make_qp_quants(int n, int nmax, const float * x, uint8_t * L, const float * w);

// Level of a in the iq4_nl codebook: the nearest entry, a value exactly on a
// midpoint taking the upper one; NaN gives 15.
int iq4nl_level(float a);

// One iq4_nl block (n = 32) or iq4_xs super-block (n = 256).
void quantize_row_iq4_nl_impl(int n, const float * x, dade_half * dh, uint8_t * q4,
                              uint16_t * scales_h, uint8_t * scales_l, float * scales,
                              float * weight, uint8_t * L, const float * quant_weights,
                              int ntry);

// ---- Neighbour search of the two-bit grids ----------------------------------
//
// A group of 8 magnitudes xval whose rounded levels are no grid point takes
// the listed grid point g (bytes 1, 3 or 5) of least weighted error
// sum_i (w_i (g_i scale - xval_i)) (g_i scale - xval_i), in single precision:
// the first of equal errors. A neighbour list is its count n, then n grid
// indices; a grid point is 8 bytes in one 64-bit word.

// Returns the grid index of the best listed point and writes its levels
// (g_i - 1) / 2 to L. An empty list, or one whose every error is infinite or
// NaN, ends the process.
int iq2_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                            const float * weight, float scale, int8_t * L);

// What the cached search keeps of one group across the candidate scales of
// a sub-block: per-position terms of the error for every level value 0 to 7,
// the sums of the rounding bound, and, for the packed level vector last
// asked about, every listed candidate's sums of those terms.
struct iq2_neighbour_cache {
    uint32_t cached_u;  // packed level vector whose candidate sums are held; 0xFFFFFFFF: none
    int32_t  last_pos;  // position in that vector's list of the last winner
    double   sum_w, sum_wx, sum_wx2;    // sums of |w|, |w||x|, |w||x||x|
    double   sum_w1, sum_w1x, sum_w1x2; // the same with |w| + 1
    double   cross[8][8];               // (x_i (2 w_i)) q
    double   square[8][8];              // (w_i q) q
    double   sum_cross[512];
    double   sum_square[512];
};

// Starts a group's cache from its weights waux and magnitudes xval (8 each):
// no candidate sums held.
void iq2_neighbour_cache_reset(iq2_neighbour_cache * cache, const float * xval, const float * waux);

// iq2_find_best_neighbour for the group of the cache, whose rounded levels
// pack to u, with the same result: candidates are scored in double precision
// from the cached sums (one product and one difference each at a new scale),
// and where two of them come within the bound of the single-precision
// error's rounding, or the scale is not positive, or the list is empty or
// longer than 512, the plain search decides. weight must be the cache's waux.
int iq2_find_best_neighbour_cached(iq2_neighbour_cache * cache, uint32_t u, const uint16_t * neighbours,
                                   const uint64_t * grid, const float * xval, const float * weight, float scale,
                                   int8_t * L);

} // namespace dade_quants
