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
inline int nearest_int(float fval) {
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

} // namespace dade_quants
