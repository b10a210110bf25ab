// The row routines of the int8 product with group rotation. The portable
// forms (cpu/ops-int8-convrot.cpp) are the reference; the AVX2 forms
// (arch/x86/int8-convrot_avx2.cpp) and the AVX-512 VNNI dot products
// (arch/x86/int8-convrot_avx512.cpp) give the same bytes, scales and sums:
// the rotation runs the same additions in the same order, the largest
// magnitude and the rounding are exact operations, and the dot products are
// integer sums.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Largest rotation group of the CPU kernels (a fixed scratch per thread).
#define DADE_I8_MAX_GROUP 256

// The three steps of quantising a row, one form of each: a group's rotation
// in place, the largest magnitude of n floats (NaNs passed over) kept with
// h, and n values times inv rounded to nearest even and held to +-127.
struct dade_i8_row_steps {
    void (*rotate)(float * x, int g);
    float (*largest)(const float * x, int64_t n, float h);
    void (*quantize)(const float * x, int64_t n, float inv, int8_t * q);
};

// The portable steps.
extern const struct dade_i8_row_steps dade_i8_row_steps_portable;

// One row of k floats rotated in groups of g (0: no rotation) and quantised
// into k signed bytes with the given steps; returns the row's scale
// (largest magnitude / 127).
float dade_i8_quantize_row(const float * v, int64_t k, int g, int8_t * q, const struct dade_i8_row_steps & steps);
// The sum of x[i] * w[i] over i < k.
int32_t dade_i8_dot(const int8_t * x, const int8_t * w, int64_t k);

#if defined(__x86_64__) || defined(__i386__)
#  define DADE_I8_CONVROT_X86 1
extern const struct dade_i8_row_steps dade_i8_row_steps_avx2;
// sums[a * nw + b] = dot of x row a with w row b, for a < nx <= 4 and
// b < nw <= 2 (rows k bytes apart in both), exact while no x byte is -128;
// mag holds the w rows' magnitudes (dade_i8_magnitudes_avx2), or is null.
void dade_i8_dot_tile_avx2(const int8_t * x, int nx, const int8_t * w, int nw, int64_t k, const int8_t * mag,
                           int32_t * sums);
// mag[i] = |w[i]| for i < n, as unsigned bytes (128 for -128).
void dade_i8_magnitudes_avx2(const int8_t * w, int64_t n, int8_t * mag);
// Whether one of n bytes is -128.
bool dade_i8_holds_min_avx2(const int8_t * x, int64_t n);
// AVX-512 VNNI: the same sums for nx, nw <= 4, given each w row's sum
// (dade_i8_row_sums_avx512 of the n rows).
void dade_i8_row_sums_avx512(const int8_t * w, int n, int64_t k, int32_t * sums);
void dade_i8_dot_tile_avx512(const int8_t * x, int nx, const int8_t * w, int nw, int64_t k, const int32_t * wsum,
                             int32_t * sums);
#else
#  define DADE_I8_CONVROT_X86 0
#endif
