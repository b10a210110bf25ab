// Element conversions applied while weights load: the stored types the
// tensor library lacks (8-bit floats, 64-bit floats and integers) widen or
// narrow into types it has, and whole tensors convert between library types
// (copy, dequantise, quantise) row by row.
//
// The 8-bit array forms run from the last element to the first, so a buffer
// can be expanded in place: the loader reads the stored bytes into the start
// of the destination and widens them there. The narrowing forms run forward,
// which is in-place safe for them.
#pragma once

#include "dade.h"

#include <stdint.h>

#include <vector>

// One 8-bit float to the bits of the half of the same value. E4M3 has no
// infinities (0x7F and 0xFF are NaN, decoded to 0x7E00 and 0xFE00); E5M2 is
// the upper byte of a half.
uint16_t f8_e4m3_to_f16(uint8_t x);
uint16_t f8_e5m2_to_f16(uint8_t x);

// n bytes at src to n halves at dst; n <= 0 does nothing. dst may equal src
// (the output is twice as wide as the input).
void f8_e4m3_to_f16_vec(const uint8_t * src, uint16_t * dst, int64_t n);
void f8_e5m2_to_f16_vec(const uint8_t * src, uint16_t * dst, int64_t n);

// n doubles to n floats, rounding to nearest even (overflow gives infinity).
void f64_to_f32_vec(const double * src, float * dst, int64_t n);
// n 64-bit integers to their low 32 bits (no saturation).
void i64_to_i32_vec(const int64_t * src, int32_t * dst, int64_t n);

// Whether convert_tensor can read `type` as floats, and whether it can write
// `type` from floats, in this build of the tensor library.
bool convert_tensor_can_read(enum dade_type type);
bool convert_tensor_can_write(enum dade_type type);

// Converts nrows rows of n_per_row elements from src_type at src to dst_type
// at dst (rows dense, one after the other). Equal types copy the bytes;
// quantised targets receive importance_weights resized to n_per_row (missing
// entries 1.0), never a null pointer. Throws std::runtime_error, before
// writing anything, for a source that cannot be read as floats ("type %s
// unsupported for integer quantization: no dequantization available"), for
// a target that cannot be written, and for rows that do not fill whole
// blocks of either type.
void convert_tensor(const void * src, enum dade_type src_type, void * dst, enum dade_type dst_type, int64_t nrows,
                    int64_t n_per_row, std::vector<float> importance_weights);
