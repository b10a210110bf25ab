// How the image worker's build of the tensor library differs from the shared
// one: the switches and extension lists that dade.h reads before its
// enumerations (this build names this header in DADE_EXTENSION_CONFIG).
//
// Operators (105): ADD1 after ADD_ID, the two diagonal masks after DIAG, the
// int8 activation quantiser, two declared attention operators and the fused
// rotary application after GLU; no TOP_K_MASK and no SLEEP. So MUL_MAT is
// 29, DIAG_MASK_INF 44, UPSCALE 63, FLASH_ATTN_EXT 74, GLU 100 and
// ROPE_APPLY 104. Types (45): the shared ids with f8_e5m2 as 44; both 8-bit
// float types are storage only (read into wider floats, never written).
// Tensor names hold up to 159 characters.
#pragma once

#define DADE_HAS_OP_TOP_K_MASK  0
#define DADE_HAS_OP_SLEEP       0
#define DADE_HAS_F8_E4M3_KERNELS 0
#define DADE_HAS_F8_E4M3_SIGNED_NAN 1

#define DADE_HAS_OP_ADD1        1
// the gradients of SUM and MEAN (one value) are added through ADD1
#define DADE_HAS_ADD1_GRADS     1
#define DADE_HAS_OPS_DIAG_MASK  1
// the masks' builders refuse what the image worker's graphs must never reach
// the kernel with: non-F32 input, an in-place mask of a non-contiguous view
#define DADE_HAS_DIAG_MASK_BUILD_CHECKS 1

// Re-allocated compute buffers never shrink, and from 256 MiB get 1/32
// spare room unless ZORV_GALLOCR_NO_HEADROOM is set (to anything).
#define DADE_HAS_GALLOCR_HEADROOM    1
#define DADE_GALLOCR_NO_HEADROOM_ENV "ZORV_GALLOCR_NO_HEADROOM"

// F16 weights multiply F16 activations: F32 input is rounded to F16 first,
// and other 16-bit input of F32-operand weights is not widened. The CPU
// entries of src/cpu/dade-cpu-extension.h.
#define DADE_HAS_F16_DOT_F16               1
#define DADE_HAS_MUL_MAT_WIDENED_F16_INPUT 0
#define DADE_HAS_CPU_EXTENSION             1
#define DADE_CPU_EXTENSION_HEADER "cpu/dade-cpu-extension.h" // under this build's src/

#define DADE_EXT_OPS_LAST(X)                               \
    X(QUANTIZE_I8_CONVROT, "quantize_i8_convrot(x)")       \
    X(SAGE_ATTN, "sage_attn(x,y,z)")                       \
    X(SOL_ATTN, "sol_attn(x,y,z)")                         \
    X(ROPE_APPLY, "rope_apply(x,pe)")

#define DADE_EXT_TYPES(X) \
    X(F8_E5M2, 44, "f8_e5m2", 1, 1, false, dequantize_row_f8_e5m2, NULL)

#define DADE_MAX_NAME 160

// The interface these additions give (declarations that need dade.h's types).
#define DADE_EXTENSION_API "dade-halden.h"
