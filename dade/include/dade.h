// Public interface of the dade tensor library core.
//
// The library is procedural: plain records, opaque handles and functions
// prefixed dade_. Broken invariants end the process through dade_abort.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define DADE_API

#ifdef __GNUC__
#  define DADE_NORETURN __attribute__((noreturn))
#  define DADE_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#  define DADE_NORETURN
#  define DADE_ATTRIBUTE_FORMAT(...)
#endif

#define DADE_UNUSED(x) (void)(x)

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------

DADE_API DADE_NORETURN DADE_ATTRIBUTE_FORMAT(3, 4)
void dade_abort(const char * file, int line, const char * fmt, ...);

#define DADE_ABORT(...) dade_abort(__FILE__, __LINE__, __VA_ARGS__)
#define DADE_ASSERT(x) \
    do { if (!(x)) dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", #x); } while (0)

// ---------------------------------------------------------------------------
// Element types
// ---------------------------------------------------------------------------

// Ids are stored in GGUF tensor records: never renumber, never reuse.
enum dade_type {
    DADE_TYPE_F32     = 0,
    DADE_TYPE_F16     = 1,
    DADE_TYPE_Q4_0    = 2,
    DADE_TYPE_Q4_1    = 3,
    // 4, 5 removed
    DADE_TYPE_Q5_0    = 6,
    DADE_TYPE_Q5_1    = 7,
    DADE_TYPE_Q8_0    = 8,
    DADE_TYPE_Q8_1    = 9,
    DADE_TYPE_Q2_K    = 10,
    DADE_TYPE_Q3_K    = 11,
    DADE_TYPE_Q4_K    = 12,
    DADE_TYPE_Q5_K    = 13,
    DADE_TYPE_Q6_K    = 14,
    DADE_TYPE_Q8_K    = 15,
    DADE_TYPE_IQ2_XXS = 16,
    DADE_TYPE_IQ2_XS  = 17,
    DADE_TYPE_IQ3_XXS = 18,
    DADE_TYPE_IQ1_S   = 19,
    DADE_TYPE_IQ4_NL  = 20,
    DADE_TYPE_IQ3_S   = 21,
    DADE_TYPE_IQ2_S   = 22,
    DADE_TYPE_IQ4_XS  = 23,
    DADE_TYPE_I8      = 24,
    DADE_TYPE_I16     = 25,
    DADE_TYPE_I32     = 26,
    DADE_TYPE_I64     = 27,
    DADE_TYPE_F64     = 28,
    DADE_TYPE_IQ1_M   = 29,
    DADE_TYPE_BF16    = 30,
    // 31, 32, 33 removed (Q4_0_4_4, Q4_0_4_8, Q4_0_8_8)
    DADE_TYPE_TQ1_0   = 34,
    DADE_TYPE_TQ2_0   = 35,
    // 36, 37, 38 removed (IQ4_NL_4_4, IQ4_NL_4_8, IQ4_NL_8_8)
    DADE_TYPE_MXFP4   = 39,
    DADE_TYPE_NVFP4   = 40,
    DADE_TYPE_Q1_0    = 41,
    DADE_TYPE_Q2_0    = 42,
    DADE_TYPE_F8_E4M3 = 43,
    DADE_TYPE_COUNT   = 44,
};

// Model-wide dominant type code used by model files.
enum dade_ftype {
    DADE_FTYPE_UNKNOWN        = -1,
    DADE_FTYPE_ALL_F32        = 0,
    DADE_FTYPE_MOSTLY_F16     = 1,
    DADE_FTYPE_MOSTLY_Q4_0    = 2,
    DADE_FTYPE_MOSTLY_Q4_1    = 3,
    DADE_FTYPE_MOSTLY_Q8_0    = 7,
    DADE_FTYPE_MOSTLY_Q5_0    = 8,
    DADE_FTYPE_MOSTLY_Q5_1    = 9,
    DADE_FTYPE_MOSTLY_Q2_K    = 10,
    DADE_FTYPE_MOSTLY_Q3_K    = 11,
    DADE_FTYPE_MOSTLY_Q4_K    = 12,
    DADE_FTYPE_MOSTLY_Q5_K    = 13,
    DADE_FTYPE_MOSTLY_Q6_K    = 14,
    DADE_FTYPE_MOSTLY_IQ2_XXS = 15,
    DADE_FTYPE_MOSTLY_IQ2_XS  = 16,
    DADE_FTYPE_MOSTLY_IQ3_XXS = 17,
    DADE_FTYPE_MOSTLY_IQ1_S   = 18,
    DADE_FTYPE_MOSTLY_IQ4_NL  = 19,
    DADE_FTYPE_MOSTLY_IQ3_S   = 20,
    DADE_FTYPE_MOSTLY_IQ2_S   = 21,
    DADE_FTYPE_MOSTLY_IQ4_XS  = 22,
    DADE_FTYPE_MOSTLY_IQ1_M   = 23,
    DADE_FTYPE_MOSTLY_BF16    = 24,
    DADE_FTYPE_MOSTLY_MXFP4   = 25,
    DADE_FTYPE_MOSTLY_NVFP4   = 26,
    DADE_FTYPE_MOSTLY_Q1_0    = 27,
    DADE_FTYPE_MOSTLY_Q2_0    = 28,
    DADE_FTYPE_MOSTLY_F8_E4M3 = 29,
};

// IEEE 754 binary16 bits.
typedef uint16_t dade_fp16_t;
// Upper half of an IEEE 754 binary32 value.
typedef struct { uint16_t bits; } dade_bf16_t;

typedef void (*dade_to_float_t)(const void * x, float * y, int64_t k);
typedef void (*dade_from_float_t)(const float * x, void * y, int64_t k);

struct dade_type_traits {
    const char *      type_name;
    int64_t           blck_size;
    int64_t           blck_size_interleave;
    size_t            type_size;
    bool              is_quantized;
    dade_to_float_t   to_float;
    dade_from_float_t from_float_ref;
};

struct dade_tensor;
struct dade_context;

DADE_API const struct dade_type_traits * dade_get_type_traits(enum dade_type type);
DADE_API const char * dade_type_name(enum dade_type type);
DADE_API int64_t      dade_blck_size(enum dade_type type);
DADE_API size_t       dade_type_size(enum dade_type type);
DADE_API size_t       dade_row_size(enum dade_type type, int64_t ne);
DADE_API bool         dade_is_quantized(enum dade_type type);
DADE_API size_t       dade_element_size(const struct dade_tensor * tensor);
DADE_API enum dade_type dade_ftype_to_dade_type(enum dade_ftype ftype);

DADE_API float       dade_fp16_to_fp32(dade_fp16_t h);
DADE_API dade_fp16_t dade_fp32_to_fp16(float f);
DADE_API float       dade_bf16_to_fp32(dade_bf16_t h);
DADE_API dade_bf16_t dade_fp32_to_bf16(float f);

DADE_API void dade_fp16_to_fp32_row(const dade_fp16_t * x, float * y, int64_t n);
DADE_API void dade_fp32_to_fp16_row(const float * x, dade_fp16_t * y, int64_t n);
DADE_API void dade_bf16_to_fp32_row(const dade_bf16_t * x, float * y, int64_t n);
DADE_API void dade_fp32_to_bf16_row_ref(const float * x, dade_bf16_t * y, int64_t n);
DADE_API void dade_fp32_to_bf16_row(const float * x, dade_bf16_t * y, int64_t n);

// ---- The rest of the core interface (logging, contexts, tensors, operators,
// ---- graphs) follows below.
