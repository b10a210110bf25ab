// The 8-bit float element types of the image worker's build of the tensor
// library: f8_e4m3 (id 43, its decoder shared with the other builds) and
// f8_e5m2 (id 44). Both are storage types: one byte per element, read into
// wider floats and never written.
//
// Byte layouts, sign in bit 7:
//   f8_e4m3  exponent bits 6..3 (bias 7), mantissa bits 2..0; no infinity,
//            0x7F and 0xFF are NaN, largest finite magnitude 448 (0x7E).
//   f8_e5m2  exponent bits 6..2 (bias 15), mantissa bits 1..0: the high byte
//            of an IEEE half, with its subnormals, infinities (0x7C, 0xFC)
//            and NaNs; largest finite magnitude 57344 (0x7B).
#pragma once

#include "dade.h"

#include <stdint.h>

// Value of one f8_e4m3 byte; a NaN byte gives the quiet NaN of its sign.
DADE_API float dade_fp8_e4m3_to_fp32(uint8_t b);
// Value of one f8_e5m2 byte: the exact value of the half whose high byte it
// is (a NaN comes back quiet, as from any IEEE conversion).
DADE_API float dade_fp8_e5m2_to_fp32(uint8_t b);
// Converts k f8_e5m2 bytes to k floats (nothing for k <= 0); the type
// table's row converter of f8_e5m2.
DADE_API void dequantize_row_f8_e5m2(const void * x, float * y, int64_t k);
