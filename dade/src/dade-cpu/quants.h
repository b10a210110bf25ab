// CPU conversion entries and dot-product kernels of the quantised types.
//
// Every kernel has the shape (n, s, bs, x, bx, y, by, nrc): it stores at *s
// the dot product of n values of the weight row x with the activation row y
// and writes nothing else; the strides and nrc (always 1) are ignored. The
// `_generic` form is portable and defines the arithmetic; the plain name is
// the x86 vector form, chosen at run time when the processor has AVX2, FMA,
// F16C and BMI2, and otherwise the portable form. The two may differ in the
// last bits of their float sums, never in their integer block sums.
#pragma once

#include "dade-common.h"

#include <stddef.h>
#include <stdint.h>

// The kernels read the CPU backend's conversion tables (dade_table_f32_f16,
// dade_table_f32_e8m0_half, dade_table_f32_ue4m3, dade_table_f32_f8_e4m3 of
// dade-cpu-impl.h): dade_cpu_init must have run before any of them.

// ---- Conversion entries (float rows into the type) ---------------------------
void quantize_row_q4_0(const float * x, void * y, int64_t k);
void quantize_row_q4_1(const float * x, void * y, int64_t k);
void quantize_row_q5_0(const float * x, void * y, int64_t k);
void quantize_row_q5_1(const float * x, void * y, int64_t k);
void quantize_row_q8_0(const float * x, void * y, int64_t k);
void quantize_row_q8_1(const float * x, void * y, int64_t k);
void quantize_row_q8_0_generic(const float * x, void * y, int64_t k);
void quantize_row_q8_1_generic(const float * x, void * y, int64_t k);

void quantize_row_q2_K(const float * x, void * y, int64_t k);
void quantize_row_q3_K(const float * x, void * y, int64_t k);
void quantize_row_q4_K(const float * x, void * y, int64_t k);
void quantize_row_q5_K(const float * x, void * y, int64_t k);
void quantize_row_q6_K(const float * x, void * y, int64_t k);
void quantize_row_q8_K(const float * x, void * y, int64_t k);
void quantize_row_q8_K_generic(const float * x, void * y, int64_t k);

void quantize_row_tq1_0(const float * x, void * y, int64_t k);
void quantize_row_tq2_0(const float * x, void * y, int64_t k);
void quantize_row_iq4_nl(const float * x, void * y, int64_t k);
void quantize_row_iq4_xs(const float * x, void * y, int64_t k);

void quantize_row_mxfp4(const float * x, void * y, int64_t k);
void quantize_row_nvfp4(const float * x, void * y, int64_t k);
void quantize_row_q1_0(const float * x, void * y, int64_t k);
void quantize_row_q2_0(const float * x, void * y, int64_t k);
void quantize_row_f8_e4m3(const float * x, void * y, int64_t k);

// ---- Dot-product kernels --------------------------------------------------------
#define DADE_DECLARE_VEC_DOT(name)                                                                          \
    void name(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);   \
    void name##_generic(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,   \
                        int nrc)

DADE_DECLARE_VEC_DOT(dade_vec_dot_q4_0_q8_0);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q4_1_q8_1);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q5_0_q8_0);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q5_1_q8_1);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q8_0_q8_0);
DADE_DECLARE_VEC_DOT(dade_vec_dot_mxfp4_q8_0);
DADE_DECLARE_VEC_DOT(dade_vec_dot_nvfp4_q8_0);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q1_0_q8_0);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q2_0_q8_0);

DADE_DECLARE_VEC_DOT(dade_vec_dot_q2_K_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q3_K_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q4_K_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q5_K_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_q6_K_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_tq1_0_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_tq2_0_q8_K);

DADE_DECLARE_VEC_DOT(dade_vec_dot_iq4_nl_q8_0);
DADE_DECLARE_VEC_DOT(dade_vec_dot_iq4_xs_q8_K);

// Grid i-quant types: their codebooks are not part of this build; both forms
// end the process with a message naming the type.
DADE_DECLARE_VEC_DOT(dade_vec_dot_iq2_xxs_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_iq2_xs_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_iq2_s_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_iq3_xxs_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_iq3_s_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_iq1_s_q8_K);
DADE_DECLARE_VEC_DOT(dade_vec_dot_iq1_m_q8_K);

#undef DADE_DECLARE_VEC_DOT

// f8_e4m3 weights times f32 activations: one kernel, the same result with or
// without vector instructions.
void dade_vec_dot_f8_e4m3_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,
                              int nrc);

// Several weight rows against one activation row: s[i] is the product of
// row i of x (bx bytes from row i - 1) with y, for i < nx.
typedef void (*dade_vec_dot_rows_t)(int n, float * s, const void * x, size_t bx, const void * y, int nx);

// q8_0 rows against a q8_0 activation: every result has the bits
// dade_vec_dot_q8_0_q8_0 gives that row, with less work per block (an
// activation with a -128 quant goes row by row through that product).
void dade_vec_dot_q8_0_q8_0_rows(int n, float * s, const void * x, size_t bx, const void * y, int nx);
// q4_0 rows against a q8_0 activation: every result has the bits
// dade_vec_dot_q4_0_q8_0 gives that row.
void dade_vec_dot_q4_0_q8_0_rows(int n, float * s, const void * x, size_t bx, const void * y, int nx);

// ---- Run-time selection ----------------------------------------------------------
// True when the vector forms run: the processor has AVX2, FMA, F16C and BMI2
// and the portable forms have not been forced.
bool dade_cpu_quants_use_avx2(void);
// Makes every plain-named entry run its portable form (for tests that check
// the fallback a processor without AVX2 takes).
void dade_cpu_quants_force_generic(bool force);
// True when the q4_0 and q8_0 products with q8_0 activations run their
// AVX-512 VNNI forms (same bits as the AVX2 forms): the vector forms run,
// the processor has AVX-512 with VNNI, and they are not limited to AVX2.
bool dade_cpu_quants_use_avx512(void);
// With true, the plain-named entries take at most their AVX2 forms (for
// tests and benchmarks that hold the two forms against each other); the
// lightning indexer's scores follow the same switch.
void dade_cpu_quants_limit_to_avx2(bool on);
// True while dade_cpu_quants_limit_to_avx2(true) holds.
bool dade_cpu_quants_limited_to_avx2(void);
// True when the q4_0 rows product runs its AVX-VNNI form (same bits as the
// AVX2 form): the vector forms run, the processor has AVX-VNNI, the AVX-512
// VNNI forms do not run and the forms are not limited to AVX2.
bool dade_cpu_quants_use_avx_vnni(void);
// With true, the AVX-512 forms are held off but the AVX-VNNI form is not,
// as on a processor with AVX-VNNI and no AVX-512 (for benchmarks that time
// that form on a processor that has both).
void dade_cpu_quants_limit_to_avx_vnni(bool on);
