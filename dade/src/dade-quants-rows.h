// Reference quantisers, dequantisers and row quantisers of the quantised
// element types.
//
// quantize_row_<type>_ref and dequantize_row_<type> convert the whole blocks
// of one row (a trailing partial block is ignored); quantize_<type> converts
// nrows rows of n_per_row values with an optional importance vector (one
// weight per column) and returns the bytes written. All routines are
// stateless and may run on many threads at once on disjoint outputs.
//
// Over the block records alone, apart from dade-quants.h (which adds what
// names dade.h's types), so that code every build of the library shares can
// quantise and dequantise rows too.
#pragma once

#include "dade-abort.h"
#include "dade-common.h"
#include "dade-quants-codebooks.h"

#include <stddef.h>
#include <stdint.h>

// ---- Reference quantisers (type table from_float_ref) ----------------------
void quantize_row_q4_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q4_1_ref(const float * x, void * y, int64_t k);
void quantize_row_q5_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q5_1_ref(const float * x, void * y, int64_t k);
void quantize_row_q8_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q8_1_ref(const float * x, void * y, int64_t k);

void quantize_row_q1_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q2_0_ref(const float * x, void * y, int64_t k);
void quantize_row_mxfp4_ref(const float * x, void * y, int64_t k);
void quantize_row_nvfp4_ref(const float * x, void * y, int64_t k);
void quantize_row_f8_e4m3_ref(const float * x, void * y, int64_t k);

void quantize_row_q2_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q3_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q4_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q5_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q6_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q8_K_ref(const float * x, void * y, int64_t k);

void quantize_row_tq1_0_ref(const float * x, void * y, int64_t k);
void quantize_row_tq2_0_ref(const float * x, void * y, int64_t k);

void quantize_row_iq4_nl_ref(const float * x, void * y, int64_t k);
void quantize_row_iq4_xs_ref(const float * x, void * y, int64_t k);

// Grid i-quant types: their codebooks are not part of this build, so these
// end the process with a message naming the type.
void quantize_row_iq3_xxs_ref(const float * x, void * y, int64_t k);
void quantize_row_iq3_s_ref(const float * x, void * y, int64_t k);
void quantize_row_iq2_s_ref(const float * x, void * y, int64_t k);

// ---- Dequantisers (type table to_float) ------------------------------------
void dequantize_row_q4_0(const void * x, float * y, int64_t k);
void dequantize_row_q4_1(const void * x, float * y, int64_t k);
void dequantize_row_q5_0(const void * x, float * y, int64_t k);
void dequantize_row_q5_1(const void * x, float * y, int64_t k);
void dequantize_row_q8_0(const void * x, float * y, int64_t k);

void dequantize_row_q1_0(const void * x, float * y, int64_t k);
void dequantize_row_q2_0(const void * x, float * y, int64_t k);
void dequantize_row_mxfp4(const void * x, float * y, int64_t k);
void dequantize_row_nvfp4(const void * x, float * y, int64_t k);
void dequantize_row_f8_e4m3(const void * x, float * y, int64_t k);

void dequantize_row_q2_K(const void * x, float * y, int64_t k);
void dequantize_row_q3_K(const void * x, float * y, int64_t k);
void dequantize_row_q4_K(const void * x, float * y, int64_t k);
void dequantize_row_q5_K(const void * x, float * y, int64_t k);
void dequantize_row_q6_K(const void * x, float * y, int64_t k);
void dequantize_row_q8_K(const void * x, float * y, int64_t k);

void dequantize_row_tq1_0(const void * x, float * y, int64_t k);
void dequantize_row_tq2_0(const void * x, float * y, int64_t k);

void dequantize_row_iq4_nl(const void * x, float * y, int64_t k);
void dequantize_row_iq4_xs(const void * x, float * y, int64_t k);

// Grid i-quant types: end the process with a message naming the type.
void dequantize_row_iq2_xxs(const void * x, float * y, int64_t k);
void dequantize_row_iq2_xs(const void * x, float * y, int64_t k);
void dequantize_row_iq2_s(const void * x, float * y, int64_t k);
void dequantize_row_iq3_xxs(const void * x, float * y, int64_t k);
void dequantize_row_iq3_s(const void * x, float * y, int64_t k);
void dequantize_row_iq1_s(const void * x, float * y, int64_t k);
void dequantize_row_iq1_m(const void * x, float * y, int64_t k);

// ---- Row quantisers with optional importance weights -----------------------
size_t quantize_q4_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q4_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q5_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q5_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_mxfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_nvfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_f8_e4m3(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);

size_t quantize_q2_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q3_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q4_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q5_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q6_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);

size_t quantize_tq1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_tq2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);

size_t quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);

// Grid i-quant types: end the process with a message naming the type.
size_t quantize_iq2_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq2_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq2_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq3_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq3_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq1_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq1_m(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);

// ---- Grid i-quant types -----------------------------------------------------
// The seven i-quant types whose codebooks this build does not have, by
// their ids (GGUF fixes them; dade-quants.h checks them against dade.h's),
// for code that answers for them without reading the build's type table.
enum dade_type : int32_t;
enum : int32_t {
    DADE_QUANTS_TYPE_IQ2_XXS = 16,
    DADE_QUANTS_TYPE_IQ2_XS  = 17,
    DADE_QUANTS_TYPE_IQ3_XXS = 18,
    DADE_QUANTS_TYPE_IQ1_S   = 19,
    DADE_QUANTS_TYPE_IQ3_S   = 21,
    DADE_QUANTS_TYPE_IQ2_S   = 22,
    DADE_QUANTS_TYPE_IQ1_M   = 29,
};
// Ends the process: `what` was asked of a grid i-quant type.
DADE_NORETURN void dade_quants_grid_unsupported(const char * what, enum dade_type type);
