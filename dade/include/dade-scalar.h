// The storage types of half-precision and bfloat16 elements and their
// conversions to and from single precision. Apart from dade.h, so that code
// every build of the library shares (the vector kernels, which must not
// read a build's configuration) can name them.
#pragma once

#include "dade-abort.h"

#include <stdint.h>

// IEEE 754 binary16 bits.
typedef uint16_t dade_fp16_t;
// Upper half of an IEEE 754 binary32 value.
typedef struct { uint16_t bits; } dade_bf16_t;

DADE_API float       dade_fp16_to_fp32(dade_fp16_t h);
DADE_API dade_fp16_t dade_fp32_to_fp16(float f);
DADE_API float       dade_bf16_to_fp32(dade_bf16_t h);
DADE_API dade_bf16_t dade_fp32_to_bf16(float f);

DADE_API void dade_fp16_to_fp32_row(const dade_fp16_t * x, float * y, int64_t n);
DADE_API void dade_fp32_to_fp16_row(const float * x, dade_fp16_t * y, int64_t n);
DADE_API void dade_bf16_to_fp32_row(const dade_bf16_t * x, float * y, int64_t n);
DADE_API void dade_fp32_to_bf16_row_ref(const float * x, dade_bf16_t * y, int64_t n);
DADE_API void dade_fp32_to_bf16_row(const float * x, dade_bf16_t * y, int64_t n);
