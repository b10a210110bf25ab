// Codebooks and small number encodings of the quantised types. Apart from
// dade-quants.h, whose quantisers name dade.h's types, so that vector
// kernels every build of the library shares can decode blocks too.
#pragma once

#include <stdint.h>

// ---- Codebooks --------------------------------------------------------------
// E2M1 values times two, indexed by the 4-bit code (bit 3 the sign).
extern const int8_t kvalues_fp4[16];
#define kvalues_mxfp4 kvalues_fp4
// Non-linear 4-bit levels of iq4_nl and iq4_xs.
extern const int8_t kvalues_iq4nl[16];

// ---- Small number encodings ---------------------------------------------------
// Half of the value of an E8M0 exponent byte: 2^(e - 128).
float dade_e8m0_to_fp32_half(uint8_t e);
// Half of the value of a UE4M3 scale byte (0x7F means zero).
float dade_ue4m3_to_fp32_half(uint8_t b);
// Encodes a non-negative scale as UE4M3 (never 0x78..0x7D).
uint8_t dade_fp32_to_ue4m3(float s);
// E4M3 element conversions (448 saturation, NaN 0x7F).
float   dade_fp8_e4m3_to_fp32(uint8_t b);
uint8_t dade_fp32_to_fp8_e4m3(float x);
