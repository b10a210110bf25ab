// Half and bfloat16 conversions by bit manipulation alone (no tables), and
// the bits of a single-precision value. Over the storage types only, so
// that code every build of the library shares can convert as the rest does.
#pragma once

#include "dade-scalar.h"

#include <stdint.h>
#include <string.h>

static inline float dade_fp32_from_bits(uint32_t w) {
    float f;
    memcpy(&f, &w, sizeof(f));
    return f;
}

static inline uint32_t dade_fp32_to_bits(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

static inline float dade_compute_fp16_to_fp32(dade_fp16_t h) {
    const uint32_t w     = (uint32_t) h << 16;
    const uint32_t sign  = w & UINT32_C(0x80000000);
    // Doubling shifts the sign out, which leaves the five exponent bits on top and the ten
    // mantissa bits right below them.
    const uint32_t two_w = w + w;

    // Adding 224 to the exponent and scaling by 2^-112 raises it by 112 in all, while exponent 31
    // becomes 255 and so stays infinity or NaN. For 0x3C00 the sum is 2^112 and the product 1.0.
    const uint32_t exp_offset = UINT32_C(0xE0) << 23;
    const float    exp_scale  = dade_fp32_from_bits(UINT32_C(0x7800000)); // 2^-112
    const float normalized_value = dade_fp32_from_bits((two_w >> 4) + exp_offset) * exp_scale;

    // With a zero exponent, the mantissa m becomes the low bits of 0.5 + m * 2^-24, and
    // subtracting 0.5 leaves exactly m * 2^-24.
    const uint32_t magic_mask = UINT32_C(126) << 23;
    const float    magic_bias = 0.5f;
    const float denormalized_value = dade_fp32_from_bits((two_w >> 17) | magic_mask) - magic_bias;

    const uint32_t denormalized_cutoff = UINT32_C(1) << 27;
    const uint32_t result = sign |
        (two_w < denormalized_cutoff ? dade_fp32_to_bits(denormalized_value)
                                     : dade_fp32_to_bits(normalized_value));
    return dade_fp32_from_bits(result);
}

static inline dade_fp16_t dade_compute_fp32_to_fp16(float f) {
    const float scale_to_inf  = dade_fp32_from_bits(UINT32_C(0x77800000)); // 2^112
    const float scale_to_zero = dade_fp32_from_bits(UINT32_C(0x08800000)); // 2^-110
    // The products must stay separate: from 2^16 up the first overflows to infinity, which the
    // second keeps. Smaller inputs come out as 4|f|.
    float base = (__builtin_fabsf(f) * scale_to_inf) * scale_to_zero;

    const uint32_t w      = dade_fp32_to_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign   = w & UINT32_C(0x80000000);
    uint32_t bias = shl1_w & UINT32_C(0xFF000000);
    // Holding the exponent at 2^-14 or above fixes the rounding step at 2^-24, the spacing of half
    // subnormals.
    if (bias < UINT32_C(0x71000000)) {
        bias = UINT32_C(0x71000000);
    }

    // The large addend makes the float addition itself round to ten mantissa bits. For 1.0 the sum
    // is 32772, whose fields 0x3800 and 0x400 add up to 0x3C00.
    base = dade_fp32_from_bits((bias >> 1) + UINT32_C(0x07800000)) + base;
    const uint32_t bits          = dade_fp32_to_bits(base);
    const uint32_t exp_bits      = (bits >> 13) & UINT32_C(0x00007C00);
    const uint32_t mantissa_bits = bits & UINT32_C(0x00000FFF);
    const uint32_t nonsign       = exp_bits + mantissa_bits;
    return (dade_fp16_t) ((sign >> 16) | (shl1_w > UINT32_C(0xFF000000) ? UINT16_C(0x7E00) : nonsign));
}

static inline float dade_compute_bf16_to_fp32(dade_bf16_t h) {
    return dade_fp32_from_bits((uint32_t) h.bits << 16);
}

static inline dade_bf16_t dade_compute_fp32_to_bf16(float s) {
    dade_bf16_t h;
    const uint32_t u = dade_fp32_to_bits(s);
    if ((u & UINT32_C(0x7fffffff)) > UINT32_C(0x7f800000)) { // NaN: keep it quiet
        h.bits = (uint16_t) ((u >> 16) | 64);
        return h;
    }
    // Ties go to even: 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82.
    h.bits = (uint16_t) ((u + (UINT32_C(0x7fff) + ((u >> 16) & 1))) >> 16);
    return h;
}

#define DADE_FP16_TO_FP32(x) dade_compute_fp16_to_fp32(x)
#define DADE_FP32_TO_FP16(x) dade_compute_fp32_to_fp16(x)
#define DADE_BF16_TO_FP32(x) dade_compute_bf16_to_fp32(x)
#define DADE_FP32_TO_BF16(x) dade_compute_fp32_to_bf16(x)
