// Public interface of the dade tensor library core.
//
// The library is procedural: plain records, opaque handles and functions
// prefixed dade_. Broken invariants end the process through dade_abort.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "dade-abort.h"
#include "dade-log.h"
#include "dade-scalar.h"

#define DADE_UNUSED(x) (void)(x)

// ---------------------------------------------------------------------------
// Build variants
// ---------------------------------------------------------------------------

// A worker may link its own build of the library: the same sources compiled
// with the definitions of its additions (dade-additions/<worker>/). Such a
// build names its configuration header in DADE_EXTENSION_CONFIG; the header
// sets the switches below (each a feature a build keeps or lacks) and fills
// the extension lists that add operators, unary members and element types at
// fixed places of the shared enumerations. A build without one is the shared
// library, with every switch at its default. The shared sources test
// switches and walk the lists; they never name a worker.
#if defined(DADE_EXTENSION_CONFIG)
#  include DADE_EXTENSION_CONFIG
#endif
// The objects that every build of the library shares (dade/CMakeLists.txt)
// are compiled without a build's configuration: no source among them may
// read it.
#if defined(DADE_SHARED_OBJECT)
#  error "a source compiled once for every build of the library includes dade.h, which differs per build"
#endif

// Parts of the shared tables a build may lack.
#ifndef DADE_HAS_TYPES_Q2_0_F8_E4M3
#  define DADE_HAS_TYPES_Q2_0_F8_E4M3 1 // ids 42 (q2_0) and 43 (f8_e4m3)
#endif
#ifndef DADE_HAS_INDEXER_OPS
#  define DADE_HAS_INDEXER_OPS 1 // LIGHTNING_INDEXER, DSV4_HC_COMB, DSV4_HC_PRE, DSV4_HC_POST
#endif
#ifndef DADE_HAS_OP_TOP_K_MASK
#  define DADE_HAS_OP_TOP_K_MASK 1
#endif
#ifndef DADE_HAS_OP_SLEEP
#  define DADE_HAS_OP_SLEEP 1
#endif
#ifndef DADE_HAS_GLU_SWIGLU_CLAMP
#  define DADE_HAS_GLU_SWIGLU_CLAMP 1
#endif
#ifndef DADE_HAS_F8_E4M3_KERNELS
#  define DADE_HAS_F8_E4M3_KERNELS 1 // f8_e4m3 has quantisers and an f32 dot product
#endif
#ifndef DADE_HAS_F8_E4M3_SIGNED_NAN
#  define DADE_HAS_F8_E4M3_SIGNED_NAN 0 // 0xFF decodes to the negative quiet NaN, not the positive one
#endif

// Operators and members a build adds where the shared code must know them.
#ifndef DADE_HAS_OP_ADD1
#  define DADE_HAS_OP_ADD1 0 // after ADD_ID: a tensor plus one value
#endif
#ifndef DADE_HAS_OPS_DIAG_MASK
#  define DADE_HAS_OPS_DIAG_MASK 0 // after DIAG: DIAG_MASK_INF, DIAG_MASK_ZERO
#endif
#ifndef DADE_HAS_OP_MUL_MAT_PACK4
#  define DADE_HAS_OP_MUL_MAT_PACK4 0 // after MUL_MAT: a product computed as MUL_MAT
#endif
#ifndef DADE_HAS_OP_IM2COL_FAST_1D
#  define DADE_HAS_OP_IM2COL_FAST_1D 0 // after IM2COL: its 1-D form
#endif
#ifndef DADE_HAS_UNARY_ROUND_BF16
#  define DADE_HAS_UNARY_ROUND_BF16 0 // after TRUNC: f32 rounded to bfloat16 precision
#endif

// Rules of operators and kernels where builds differ.
#ifndef DADE_HAS_ADD1_GRADS
#  define DADE_HAS_ADD1_GRADS 0 // SUM and MEAN gradients added through ADD1
#endif
#ifndef DADE_HAS_DIAG_MASK_GRADS
#  define DADE_HAS_DIAG_MASK_GRADS 0 // gradients of the diagonal masks (needs their builders)
#endif
#ifndef DADE_HAS_CONV_EXPANSION_IN_KERNEL_TYPE
#  define DADE_HAS_CONV_EXPANSION_IN_KERNEL_TYPE 0 // convolutions unfold in the kernel's own type
#endif
#ifndef DADE_HAS_FLASH_ATTN_PREC_15
#  define DADE_HAS_FLASH_ATTN_PREC_15 1 // fused attention knows precision 15 beside 0 and 10
#endif
#ifndef DADE_HAS_FLASH_ATTN_PREC_FILTER
#  define DADE_HAS_FLASH_ATTN_PREC_FILTER 1 // an unknown precision is refused before the graph runs
#endif
#ifndef DADE_HAS_UNARY_BF16
#  define DADE_HAS_UNARY_BF16 1 // the GELU and SiLU family takes bf16
#endif
#ifndef DADE_HAS_FWHT_F16_INPUT
#  define DADE_HAS_FWHT_F16_INPUT 1 // the Walsh-Hadamard product takes f16 rows
#endif
#ifndef DADE_HAS_BLOCKMM_IN_REF_MODE
#  define DADE_HAS_BLOCKMM_IN_REF_MODE 0 // the blocked product is tried in reference mode too
#endif
#ifndef DADE_HAS_F16_DOT_F16
#  define DADE_HAS_F16_DOT_F16 0 // f16 weights multiply f16 activations (f32 ones rounded to f16)
#endif
#ifndef DADE_HAS_MUL_MAT_WIDENED_F16_INPUT
#  define DADE_HAS_MUL_MAT_WIDENED_F16_INPUT 1 // f16 input of f32-operand weights is widened, not refused
#endif
// The build's own CPU entries: its additions provide dade-cpu-extension.h,
// which fills slots of the executor's kernel table.
#ifndef DADE_HAS_CPU_EXTENSION
#  define DADE_HAS_CPU_EXTENSION 0
#endif

// Operators no shared code names, as X(enumerator, symbol) entries: the
// enumerator is DADE_OP_<enumerator>, its name the enumerator's text.
#ifndef DADE_EXT_OPS_AFTER_FLASH_ATTN_EXT
#  define DADE_EXT_OPS_AFTER_FLASH_ATTN_EXT(X)
#endif
#ifndef DADE_EXT_OPS_LAST
#  define DADE_EXT_OPS_LAST(X) // after GLU (and SLEEP)
#endif
// Element types after the shared ids, as X(enumerator, id, name, block size,
// type size, quantised, row-to-f32 converter, reference row quantiser); the
// ids continue the shared ones without a gap.
#ifndef DADE_EXT_TYPES
#  define DADE_EXT_TYPES(X)
#endif
#ifndef DADE_HAS_TYPE_TRAILERS
#  define DADE_HAS_TYPE_TRAILERS 0 // some added type keeps bytes after its elements
#endif
// Bytes of a tensor name with its terminator.
#ifndef DADE_MAX_NAME
#  define DADE_MAX_NAME 64
#endif

// ---------------------------------------------------------------------------
// Element types
// ---------------------------------------------------------------------------

// Ids are stored in GGUF tensor records: never renumber, never reuse. The
// enumeration is 32 bits wide whatever its enumerators, so that an id read
// from a file or a request is a value of the type even when no row holds it.
enum dade_type : int32_t {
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
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    DADE_TYPE_Q2_0    = 42,
    DADE_TYPE_F8_E4M3 = 43,
#endif
#define DADE_TYPE_ENUMERATOR(type, id, ...) DADE_TYPE_##type = id,
    DADE_EXT_TYPES(DADE_TYPE_ENUMERATOR)
#undef DADE_TYPE_ENUMERATOR
    DADE_TYPE_COUNT, // one past the last id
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
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    DADE_FTYPE_MOSTLY_Q2_0    = 28,
    DADE_FTYPE_MOSTLY_F8_E4M3 = 29,
#endif
};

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

// The accessors answer for every id: one without a row of the table has the
// row of a removed id (block size and byte size 0, not quantised, no
// routines) named "NONE", and a row size of 0, as removed ids do.
DADE_API const struct dade_type_traits * dade_get_type_traits(enum dade_type type);
DADE_API const char * dade_type_name(enum dade_type type);
DADE_API int64_t      dade_blck_size(enum dade_type type);
DADE_API size_t       dade_type_size(enum dade_type type);
DADE_API size_t       dade_row_size(enum dade_type type, int64_t ne);
DADE_API bool         dade_is_quantized(enum dade_type type);
DADE_API size_t       dade_element_size(const struct dade_tensor * tensor);
// Bytes per element: block bytes over block length (4 for f32, 0.5625 for
// q4_K); 0 for an id without a row.
DADE_API double       dade_type_sizef(enum dade_type type);
// Bytes a tensor of the type owns after its element data (dade_nbytes and
// the data reserved for a new tensor include them): none in a build whose
// types carry no in-band trailer, the additions' answer in one that does.
#if defined(DADE_CHECKED_OBJECT)
// (not for the objects that workers' builds share, whose types may differ)
#elif DADE_HAS_TYPE_TRAILERS
DADE_API size_t dade_type_extra_bytes(enum dade_type type);
#else
static inline size_t dade_type_extra_bytes(enum dade_type type) {
    (void) type;
    return 0;
}
#endif
DADE_API enum dade_type dade_ftype_to_dade_type(enum dade_ftype ftype);

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

#define DADE_MAX_DIMS        4
#define DADE_MAX_SRC         10
#define DADE_MAX_OP_PARAMS   64
#define DADE_MEM_ALIGN       16
#define DADE_MAX_N_THREADS   512
#define DADE_DEFAULT_GRAPH_SIZE 2048
#define DADE_N_TASKS_MAX     (-1)

#define DADE_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// ---------------------------------------------------------------------------
// Diagnostics, logging, status, time
// ---------------------------------------------------------------------------

typedef void (*dade_abort_callback_t)(const char * error_message);

// Installs the callback that receives the finished abort message instead of
// standard error; returns the previous one. Null restores the default.
DADE_API dade_abort_callback_t dade_set_abort_callback(dade_abort_callback_t callback);

DADE_API void dade_print_backtrace(void);
DADE_API void dade_print_backtrace_symbols(void);

typedef void (*dade_log_callback)(enum dade_log_level level, const char * text, void * user_data);

DADE_API void dade_log_callback_default(enum dade_log_level level, const char * text, void * user_data);
// A null callback installs dade_log_callback_default (user_data is still stored).
DADE_API void dade_log_set(dade_log_callback log_callback, void * user_data);
DADE_API void dade_log_get(dade_log_callback * log_callback, void ** user_data);

enum dade_status {
    DADE_STATUS_ALLOC_FAILED = -2,
    DADE_STATUS_FAILED       = -1,
    DADE_STATUS_SUCCESS      =  0,
    DADE_STATUS_ABORTED      =  1,
};

DADE_API const char * dade_status_to_string(enum dade_status status);

DADE_API void    dade_time_init(void);
DADE_API int64_t dade_time_ms(void);
DADE_API int64_t dade_time_us(void);
DADE_API int64_t dade_cycles(void);
DADE_API int64_t dade_cycles_per_ms(void);

DADE_API FILE * dade_fopen(const char * fname, const char * mode);

typedef uint8_t dade_guid[16];
typedef dade_guid * dade_guid_t;

DADE_API bool dade_guid_matches(dade_guid_t guid_a, dade_guid_t guid_b);

DADE_API const char * dade_version(void);
DADE_API const char * dade_commit(void);

// One library-wide lock for one-time initialisation; not re-entrant.
DADE_API void dade_critical_section_start(void);
DADE_API void dade_critical_section_end(void);

// ---------------------------------------------------------------------------
// Thread-pool parameters (interpreted by the CPU backend)
// ---------------------------------------------------------------------------

enum dade_sched_priority {
    DADE_SCHED_PRIO_LOW      = -1,
    DADE_SCHED_PRIO_NORMAL   =  0,
    DADE_SCHED_PRIO_MEDIUM   =  1,
    DADE_SCHED_PRIO_HIGH     =  2,
    DADE_SCHED_PRIO_REALTIME =  3,
};

struct dade_threadpool_params {
    bool                     cpumask[DADE_MAX_N_THREADS]; // CPUs a worker may run on
    int32_t                  n_threads;
    enum dade_sched_priority prio;       // 0 = normal
    uint32_t                 poll;       // busy-polling level
    bool                     strict_cpu;
    bool                     paused;     // start the pool paused
};

DADE_API void dade_threadpool_params_init(struct dade_threadpool_params * p, int n_threads);
DADE_API struct dade_threadpool_params dade_threadpool_params_default(int n_threads);
DADE_API bool dade_threadpool_params_match(const struct dade_threadpool_params * p0,
                                           const struct dade_threadpool_params * p1);

// ---------------------------------------------------------------------------
// Operators
// ---------------------------------------------------------------------------

// Operator numbers are private to this build: files and messages use names.
#define DADE_OP_ENUMERATOR(op, symbol) DADE_OP_##op,
enum dade_op {
    DADE_OP_NONE = 0,

    DADE_OP_DUP,
    DADE_OP_ADD,
    DADE_OP_ADD_ID,
#if DADE_HAS_OP_ADD1
    DADE_OP_ADD1,
#endif
    DADE_OP_ACC,
    DADE_OP_SUB,
    DADE_OP_MUL,
    DADE_OP_DIV,
    DADE_OP_SQR,
    DADE_OP_SQRT,
    DADE_OP_LOG,
    DADE_OP_SIN,
    DADE_OP_COS,
    DADE_OP_SUM,
    DADE_OP_SUM_ROWS,
    DADE_OP_CUMSUM,
    DADE_OP_MEAN,
    DADE_OP_ARGMAX,
    DADE_OP_COUNT_EQUAL,
    DADE_OP_REPEAT,
    DADE_OP_REPEAT_BACK,
    DADE_OP_CONCAT,
    DADE_OP_SILU_BACK,
    DADE_OP_NORM,
    DADE_OP_RMS_NORM,
    DADE_OP_RMS_NORM_BACK,
    DADE_OP_GROUP_NORM,
    DADE_OP_L2_NORM,
    DADE_OP_MUL_MAT,
#if DADE_HAS_OP_MUL_MAT_PACK4
    DADE_OP_MUL_MAT_PACK4,
#endif
    DADE_OP_MUL_MAT_ID,
    DADE_OP_OUT_PROD,
    DADE_OP_SCALE,
    DADE_OP_SET,
    DADE_OP_CPY,
    DADE_OP_CONT,
    DADE_OP_RESHAPE,
    DADE_OP_VIEW,
    DADE_OP_PERMUTE,
    DADE_OP_TRANSPOSE,
    DADE_OP_GET_ROWS,
    DADE_OP_GET_ROWS_BACK,
    DADE_OP_SET_ROWS,
    DADE_OP_DIAG,
#if DADE_HAS_OPS_DIAG_MASK
    DADE_OP_DIAG_MASK_INF,
    DADE_OP_DIAG_MASK_ZERO,
#endif
    DADE_OP_SOFT_MAX,
    DADE_OP_SOFT_MAX_BACK,
    DADE_OP_ROPE,
    DADE_OP_ROPE_BACK,
    DADE_OP_CLAMP,
    DADE_OP_CONV_TRANSPOSE_1D,
    DADE_OP_IM2COL,
#if DADE_HAS_OP_IM2COL_FAST_1D
    DADE_OP_IM2COL_FAST_1D,
#endif
    DADE_OP_IM2COL_BACK,
    DADE_OP_IM2COL_3D,
    DADE_OP_COL2IM_1D,
    DADE_OP_CONV_2D,
    DADE_OP_CONV_3D,
    DADE_OP_CONV_2D_DW,
    DADE_OP_CONV_TRANSPOSE_2D,
    DADE_OP_POOL_1D,
    DADE_OP_POOL_2D,
    DADE_OP_POOL_2D_BACK,
    DADE_OP_UPSCALE,
    DADE_OP_PAD,
    DADE_OP_PAD_REFLECT_1D,
    DADE_OP_ROLL,
    DADE_OP_ARANGE,
    DADE_OP_TIMESTEP_EMBEDDING,
    DADE_OP_ARGSORT,
    DADE_OP_TOP_K,
    DADE_OP_LEAKY_RELU,
    DADE_OP_TRI,
    DADE_OP_FILL,
    DADE_OP_FLASH_ATTN_EXT,
    DADE_EXT_OPS_AFTER_FLASH_ATTN_EXT(DADE_OP_ENUMERATOR)
    DADE_OP_FLASH_ATTN_BACK,
    DADE_OP_SSM_CONV,
    DADE_OP_SSM_SCAN,
    DADE_OP_WIN_PART,
    DADE_OP_WIN_UNPART,
    DADE_OP_GET_REL_POS,
    DADE_OP_ADD_REL_POS,
    DADE_OP_RWKV_WKV6,
    DADE_OP_GATED_LINEAR_ATTN,
    DADE_OP_RWKV_WKV7,
    DADE_OP_SOLVE_TRI,
    DADE_OP_GATED_DELTA_NET,
#if DADE_HAS_INDEXER_OPS
    DADE_OP_LIGHTNING_INDEXER,
    DADE_OP_DSV4_HC_COMB,
    DADE_OP_DSV4_HC_PRE,
    DADE_OP_DSV4_HC_POST,
#endif
#if DADE_HAS_OP_TOP_K_MASK
    DADE_OP_TOP_K_MASK,
#endif
    DADE_OP_UNARY,
    DADE_OP_MAP_CUSTOM1,
    DADE_OP_MAP_CUSTOM2,
    DADE_OP_MAP_CUSTOM3,
    DADE_OP_CUSTOM,
    DADE_OP_CROSS_ENTROPY_LOSS,
    DADE_OP_CROSS_ENTROPY_LOSS_BACK,
    DADE_OP_OPT_STEP_ADAMW,
    DADE_OP_OPT_STEP_SGD,
    DADE_OP_GLU,
#if DADE_HAS_OP_SLEEP
    DADE_OP_SLEEP,
#endif
#if DADE_HAS_OP_TOP_K_MASK
    DADE_OP_BLOCK_SCORES, // last, so that the numbers before it stay
#endif
    DADE_EXT_OPS_LAST(DADE_OP_ENUMERATOR)
#undef DADE_OP_ENUMERATOR

    DADE_OP_COUNT,
};

enum dade_unary_op {
    DADE_UNARY_OP_ABS,
    DADE_UNARY_OP_SGN,
    DADE_UNARY_OP_NEG,
    DADE_UNARY_OP_STEP,
    DADE_UNARY_OP_TANH,
    DADE_UNARY_OP_ELU,
    DADE_UNARY_OP_RELU,
    DADE_UNARY_OP_SIGMOID,
    DADE_UNARY_OP_GELU,
    DADE_UNARY_OP_GELU_QUICK,
    DADE_UNARY_OP_SILU,
    DADE_UNARY_OP_HARDSWISH,
    DADE_UNARY_OP_HARDSIGMOID,
    DADE_UNARY_OP_EXP,
    DADE_UNARY_OP_EXPM1,
    DADE_UNARY_OP_SOFTPLUS,
    DADE_UNARY_OP_GELU_ERF,
    DADE_UNARY_OP_XIELU,
    DADE_UNARY_OP_FLOOR,
    DADE_UNARY_OP_CEIL,
    DADE_UNARY_OP_ROUND,
    DADE_UNARY_OP_TRUNC,
#if DADE_HAS_UNARY_ROUND_BF16
    DADE_UNARY_OP_ROUND_BF16,
#endif

    DADE_UNARY_OP_COUNT,
};

enum dade_glu_op {
    DADE_GLU_OP_REGLU,
    DADE_GLU_OP_GEGLU,
    DADE_GLU_OP_SWIGLU,
    DADE_GLU_OP_SWIGLU_OAI,
    DADE_GLU_OP_GEGLU_ERF,
    DADE_GLU_OP_GEGLU_QUICK,
#if DADE_HAS_GLU_SWIGLU_CLAMP
    DADE_GLU_OP_SWIGLU_CLAMP,
#endif

    DADE_GLU_OP_COUNT,
};

// ---------------------------------------------------------------------------
// Tensors and contexts
// ---------------------------------------------------------------------------

struct dade_backend_buffer;
struct dade_cgraph;

enum dade_tensor_flag {
    DADE_TENSOR_FLAG_INPUT   =  1,
    DADE_TENSOR_FLAG_OUTPUT  =  2,
    DADE_TENSOR_FLAG_PARAM   =  4,
    DADE_TENSOR_FLAG_LOSS    =  8,
    DADE_TENSOR_FLAG_COMPUTE = 16, // graph building marks the nodes to execute
};

struct dade_tensor {
    enum dade_type type;

    struct dade_backend_buffer * buffer;

    int64_t ne[DADE_MAX_DIMS]; // number of elements
    size_t  nb[DADE_MAX_DIMS]; // stride in bytes; nb[0] is the byte size of one block

    enum dade_op op;

    // op params, 32-bit slots (floats are stored by their bits)
    int32_t op_params[DADE_MAX_OP_PARAMS / sizeof(int32_t)];

    int32_t flags;

    struct dade_tensor * src[DADE_MAX_SRC];

    // a view shares the data of view_src, view_offs bytes in
    struct dade_tensor * view_src;
    size_t               view_offs;

    void * data;

    char name[DADE_MAX_NAME];

    void * extra; // owned by the backend

    char padding[8]; // keeps the record a multiple of 16 bytes
};

static const size_t DADE_TENSOR_SIZE = sizeof(struct dade_tensor);

struct dade_init_params {
    size_t mem_size;   // arena size in bytes
    void * mem_buffer; // caller memory, or NULL to let the context allocate its own
    bool   no_alloc;   // records only, no tensor data
};

DADE_API struct dade_context * dade_init(struct dade_init_params params);
DADE_API void                  dade_reset(struct dade_context * ctx);
DADE_API void                  dade_free(struct dade_context * ctx);

DADE_API size_t dade_used_mem(const struct dade_context * ctx);
DADE_API bool   dade_get_no_alloc(struct dade_context * ctx);
DADE_API void   dade_set_no_alloc(struct dade_context * ctx, bool no_alloc);
DADE_API void * dade_get_mem_buffer(const struct dade_context * ctx);
DADE_API size_t dade_get_mem_size(const struct dade_context * ctx);
DADE_API size_t dade_get_max_tensor_size(const struct dade_context * ctx);

DADE_API size_t dade_tensor_overhead(void);

DADE_API void * dade_new_buffer(struct dade_context * ctx, size_t nbytes);

DADE_API struct dade_tensor * dade_new_tensor(struct dade_context * ctx, enum dade_type type,
                                              int n_dims, const int64_t * ne);
DADE_API struct dade_tensor * dade_new_tensor_1d(struct dade_context * ctx, enum dade_type type,
                                                 int64_t ne0);
DADE_API struct dade_tensor * dade_new_tensor_2d(struct dade_context * ctx, enum dade_type type,
                                                 int64_t ne0, int64_t ne1);
DADE_API struct dade_tensor * dade_new_tensor_3d(struct dade_context * ctx, enum dade_type type,
                                                 int64_t ne0, int64_t ne1, int64_t ne2);
DADE_API struct dade_tensor * dade_new_tensor_4d(struct dade_context * ctx, enum dade_type type,
                                                 int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

DADE_API struct dade_tensor * dade_dup_tensor(struct dade_context * ctx, const struct dade_tensor * src);
DADE_API struct dade_tensor * dade_view_tensor(struct dade_context * ctx, struct dade_tensor * src);

DADE_API struct dade_tensor * dade_dup(struct dade_context * ctx, struct dade_tensor * a);
DADE_API struct dade_tensor * dade_dup_inplace(struct dade_context * ctx, struct dade_tensor * a);

DADE_API struct dade_tensor * dade_get_first_tensor(const struct dade_context * ctx);
DADE_API struct dade_tensor * dade_get_next_tensor(const struct dade_context * ctx, struct dade_tensor * tensor);
DADE_API struct dade_tensor * dade_get_tensor(struct dade_context * ctx, const char * name);

DADE_API const char *         dade_get_name(const struct dade_tensor * tensor);
DADE_API struct dade_tensor * dade_set_name(struct dade_tensor * tensor, const char * name);
DADE_API DADE_ATTRIBUTE_FORMAT(2, 3)
struct dade_tensor * dade_format_name(struct dade_tensor * tensor, const char * fmt, ...);

DADE_API void *  dade_get_data(const struct dade_tensor * tensor);
DADE_API float * dade_get_data_f32(const struct dade_tensor * tensor);

DADE_API void dade_unravel_index(const struct dade_tensor * tensor, int64_t i,
                                 int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);

DADE_API void dade_print_objects(const struct dade_context * ctx);

// ---------------------------------------------------------------------------
// Shape and layout queries
// ---------------------------------------------------------------------------

DADE_API int64_t dade_nelements(const struct dade_tensor * tensor);
DADE_API int64_t dade_nrows(const struct dade_tensor * tensor);
DADE_API size_t  dade_nbytes(const struct dade_tensor * tensor);
DADE_API size_t  dade_nbytes_pad(const struct dade_tensor * tensor);
DADE_API int     dade_n_dims(const struct dade_tensor * tensor);

DADE_API bool dade_is_scalar(const struct dade_tensor * tensor);
DADE_API bool dade_is_vector(const struct dade_tensor * tensor);
DADE_API bool dade_is_matrix(const struct dade_tensor * tensor);
DADE_API bool dade_is_3d(const struct dade_tensor * tensor);
DADE_API bool dade_is_empty(const struct dade_tensor * tensor);
DADE_API bool dade_is_view(const struct dade_tensor * tensor);

DADE_API bool dade_are_same_shape(const struct dade_tensor * t0, const struct dade_tensor * t1);
DADE_API bool dade_are_same_stride(const struct dade_tensor * t0, const struct dade_tensor * t1);
// whether t0 can be tiled over t1's shape
DADE_API bool dade_can_repeat(const struct dade_tensor * t0, const struct dade_tensor * t1);
// the same, with whole rows: t0->ne[0] == t1->ne[0]
DADE_API bool dade_can_repeat_rows(const struct dade_tensor * t0, const struct dade_tensor * t1);

DADE_API bool dade_is_contiguous(const struct dade_tensor * tensor);
DADE_API bool dade_is_contiguous_0(const struct dade_tensor * tensor);
DADE_API bool dade_is_contiguous_1(const struct dade_tensor * tensor);
DADE_API bool dade_is_contiguous_2(const struct dade_tensor * tensor);
DADE_API bool dade_is_contiguous_to_1(const struct dade_tensor * tensor);
DADE_API bool dade_is_contiguous_to_2(const struct dade_tensor * tensor);
DADE_API bool dade_is_contiguous_to_3(const struct dade_tensor * tensor);
DADE_API bool dade_is_contiguous_rows(const struct dade_tensor * tensor);
DADE_API bool dade_is_contiguously_allocated(const struct dade_tensor * tensor);
DADE_API bool dade_is_contiguous_channels(const struct dade_tensor * tensor);
DADE_API bool dade_is_transposed(const struct dade_tensor * tensor);
DADE_API bool dade_is_permuted(const struct dade_tensor * tensor);

// ---------------------------------------------------------------------------
// Operator names
// ---------------------------------------------------------------------------

DADE_API const char * dade_op_name(enum dade_op op);
DADE_API const char * dade_op_symbol(enum dade_op op);
DADE_API const char * dade_unary_op_name(enum dade_unary_op op);
DADE_API const char * dade_glu_op_name(enum dade_glu_op op);
DADE_API const char * dade_op_desc(const struct dade_tensor * t); // unary/glu member name or op name

DADE_API enum dade_unary_op dade_get_unary_op(const struct dade_tensor * tensor);
DADE_API enum dade_glu_op   dade_get_glu_op(const struct dade_tensor * tensor);

// ---------------------------------------------------------------------------
// Element-wise binary operators
// ---------------------------------------------------------------------------

DADE_API struct dade_tensor * dade_add(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_add_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_add_cast(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                            enum dade_type type);
// rows of a indexed by (i1, i2) get the row ids[i1, i2] of b added
DADE_API struct dade_tensor * dade_add_id(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          struct dade_tensor * ids);
// adds b into the region of a given by the byte strides nb1..nb3 and the byte offset
DADE_API struct dade_tensor * dade_acc(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
DADE_API struct dade_tensor * dade_acc_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
DADE_API struct dade_tensor * dade_sub(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_sub_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_mul(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_mul_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_div(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);
DADE_API struct dade_tensor * dade_div_inplace(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b);

// ---------------------------------------------------------------------------
// Compute graphs
// ---------------------------------------------------------------------------

enum dade_cgraph_eval_order {
    DADE_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    DADE_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    DADE_CGRAPH_EVAL_ORDER_COUNT
};

DADE_API struct dade_cgraph * dade_new_graph(struct dade_context * ctx); // size DADE_DEFAULT_GRAPH_SIZE, no gradients
DADE_API struct dade_cgraph * dade_new_graph_custom(struct dade_context * ctx, size_t size, bool grads);
DADE_API struct dade_cgraph * dade_graph_dup(struct dade_context * ctx, struct dade_cgraph * cgraph, bool force_grads);
DADE_API void                 dade_graph_cpy(struct dade_cgraph * src, struct dade_cgraph * dst);
DADE_API void                 dade_graph_clear(struct dade_cgraph * cgraph);
// prepares a training graph for a new step: zero gradients, loss gradient 1
DADE_API void                 dade_graph_reset(struct dade_cgraph * cgraph);

DADE_API size_t dade_graph_overhead(void);
DADE_API size_t dade_graph_overhead_custom(size_t size, bool grads);

DADE_API void dade_build_forward_expand(struct dade_cgraph * cgraph, struct dade_tensor * tensor);
DADE_API void dade_build_forward_order(struct dade_cgraph * cgraph, struct dade_tensor * tensor);
DADE_API struct dade_tensor * dade_build_forward_select(struct dade_cgraph * cgraph, struct dade_tensor ** tensors,
                                                        int n_tensors, int idx);

DADE_API int                   dade_graph_size(struct dade_cgraph * cgraph);
DADE_API int                   dade_graph_n_nodes(struct dade_cgraph * cgraph);
DADE_API struct dade_tensor ** dade_graph_nodes(struct dade_cgraph * cgraph);
DADE_API struct dade_tensor *  dade_graph_node(struct dade_cgraph * cgraph, int i); // i < 0 counts from the end
DADE_API void                  dade_graph_add_node(struct dade_cgraph * cgraph, struct dade_tensor * tensor);

DADE_API struct dade_tensor * dade_graph_get_tensor(const struct dade_cgraph * cgraph, const char * name);
DADE_API struct dade_tensor * dade_graph_get_grad(const struct dade_cgraph * cgraph, const struct dade_tensor * node);
DADE_API struct dade_tensor * dade_graph_get_grad_acc(const struct dade_cgraph * cgraph, const struct dade_tensor * node);

DADE_API uint64_t dade_graph_next_uid(void);

DADE_API struct dade_tensor * dade_set_zero(struct dade_tensor * tensor);

DADE_API void dade_set_input(struct dade_tensor * tensor);
DADE_API void dade_set_output(struct dade_tensor * tensor);
DADE_API void dade_set_param(struct dade_tensor * tensor);
DADE_API void dade_set_loss(struct dade_tensor * tensor);

#if __has_include("dade-ops-basic.h")
#include "dade-ops-basic.h"
#endif
#if __has_include("dade-ops-model.h")
#include "dade-ops-model.h"
#endif
#if __has_include("dade-quantize.h")
#include "dade-quantize.h"
#endif
#if defined(DADE_EXTENSION_API)
#include DADE_EXTENSION_API
#endif

// The objects that the shared build compiles for the workers' builds too
// (DADE_CHECKED_OBJECT_SOURCES in dade/CMakeLists.txt) read no switch and no
// extension list: past this point they are not defined there, and those
// objects compile with -Werror=undef, so a source among them that comes to
// test one stops the build. (Every switch defaulted above is undefined here;
// the source check of those objects holds the two lists together.)
#if defined(DADE_CHECKED_OBJECT)
#  undef DADE_HAS_TYPES_Q2_0_F8_E4M3
#  undef DADE_HAS_INDEXER_OPS
#  undef DADE_HAS_OP_TOP_K_MASK
#  undef DADE_HAS_OP_SLEEP
#  undef DADE_HAS_GLU_SWIGLU_CLAMP
#  undef DADE_HAS_F8_E4M3_KERNELS
#  undef DADE_HAS_F8_E4M3_SIGNED_NAN
#  undef DADE_HAS_OP_ADD1
#  undef DADE_HAS_OPS_DIAG_MASK
#  undef DADE_HAS_OP_MUL_MAT_PACK4
#  undef DADE_HAS_OP_IM2COL_FAST_1D
#  undef DADE_HAS_UNARY_ROUND_BF16
#  undef DADE_HAS_ADD1_GRADS
#  undef DADE_HAS_DIAG_MASK_GRADS
#  undef DADE_HAS_CONV_EXPANSION_IN_KERNEL_TYPE
#  undef DADE_HAS_FLASH_ATTN_PREC_15
#  undef DADE_HAS_FLASH_ATTN_PREC_FILTER
#  undef DADE_HAS_UNARY_BF16
#  undef DADE_HAS_FWHT_F16_INPUT
#  undef DADE_HAS_BLOCKMM_IN_REF_MODE
#  undef DADE_HAS_F16_DOT_F16
#  undef DADE_HAS_MUL_MAT_WIDENED_F16_INPUT
#  undef DADE_HAS_CPU_EXTENSION
#  undef DADE_CPU_EXTENSION_HEADER
#  undef DADE_HAS_TYPE_TRAILERS
#  undef DADE_EXT_OPS_AFTER_FLASH_ATTN_EXT
#  undef DADE_EXT_OPS_LAST
#  undef DADE_EXT_TYPES
#endif
