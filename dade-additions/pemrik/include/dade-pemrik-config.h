// How the audio program's build of the tensor library differs from the
// shared one: the switches and extension lists that dade.h reads before its
// enumerations (this build names this header in DADE_EXTENSION_CONFIG).
//
// Operator numbers: ADD1 after ADD_ID, MUL_MAT_PACK4 after MUL_MAT, the two
// diagonal masks after DIAG, IM2COL_FAST_1D after IM2COL, the two SageAttention
// operators after FLASH_ATTN_EXT and the fused audio operators after GLU;
// neither the sparse-attention indexer and hyper-connection operators nor
// TOP_K_MASK and SLEEP. Types: ids 42 and 43 are the integer types i8_s and
// i2_s with their in-band scale, in place of q2_0 and f8_e4m3.
#pragma once

#define DADE_HAS_TYPES_Q2_0_F8_E4M3 0
#define DADE_HAS_INDEXER_OPS        0
#define DADE_HAS_OP_TOP_K_MASK      0
#define DADE_HAS_OP_SLEEP           0
#define DADE_HAS_GLU_SWIGLU_CLAMP   0
#define DADE_HAS_TYPE_TRAILERS      1

#define DADE_HAS_OP_ADD1            1
#define DADE_HAS_OPS_DIAG_MASK      1
#define DADE_HAS_OP_MUL_MAT_PACK4   1
#define DADE_HAS_OP_IM2COL_FAST_1D  1
#define DADE_HAS_UNARY_ROUND_BF16   1

// Rules of its operators and kernels: gradients of sums and means through
// ADD1 and of the diagonal masks; convolutions unfold in the kernel's type;
// fused attention knows precisions 0 and 10 and stops on another in the
// kernel; the GELU and SiLU family and the Walsh-Hadamard product take no
// bf16, respectively f16; the blocked product is tried in reference mode
// too; the CPU entries of cpu/dade-cpu-extension.h.
#define DADE_HAS_ADD1_GRADS                    1
#define DADE_HAS_DIAG_MASK_GRADS               1
#define DADE_HAS_CONV_EXPANSION_IN_KERNEL_TYPE 1
#define DADE_HAS_FLASH_ATTN_PREC_15            0
#define DADE_HAS_FLASH_ATTN_PREC_FILTER        0
#define DADE_HAS_UNARY_BF16                    0
#define DADE_HAS_FWHT_F16_INPUT                0
#define DADE_HAS_BLOCKMM_IN_REF_MODE           1
#define DADE_HAS_CPU_EXTENSION                 1
#define DADE_CPU_EXTENSION_HEADER "cpu/dade-cpu-extension.h" // under this build's src/

#define DADE_EXT_OPS_AFTER_FLASH_ATTN_EXT(X) \
    X(SAGE_ATTN2, "sage_attn2(q, k, v)")      \
    X(SAGE_ATTN2_I8, "sage_attn2_i8(q_i8, k_i8, v, q_scale, k_scale)")

#define DADE_EXT_OPS_LAST(X)                                                  \
    X(CONVROT_LINEAR, "convrot_linear(weight_i8, input, weight_scale, bias)") \
    X(ADD_SCALED, "a*scale+b")                                                \
    X(RMS_NORM_SCALED, "rms_norm(x)*scale")                                   \
    X(MUL_MAT_ADD, "a*b+bias")                                                \
    X(MUL_MAT_ADD_RELU, "relu(a*b+bias)")                                     \
    X(IM2COL_ASYM, "im2col_asym(x)")                                          \
    X(CONV_3D_CONCAT_PAD_SPATIAL_GEMM, "conv_3d_concat_pad_spatial_gemm(x)")  \
    X(RMS_NORM_CHANNELS, "rms_norm_channels(x)")                              \
    X(RMS_NORM_CHANNELS_SILU, "rms_norm_channels_silu(x)")                    \
    X(RMS_NORM_CHANNELS_ADD_BIAS_SILU, "rms_norm_channels_add_bias_silu(x)")  \
    X(ROPE_INTERLEAVED_PAIRS, "rope_interleaved_pairs(even, odd, cos, sin)")  \
    X(MUL_MAT_ACC, "mul_mat_acc(a, b, acc)")                                  \
    X(SNAKE_1D, "snake_1d(a, alpha)")

// signed bytes, and ternary 2-bit codes, each with one in-band f32 scale per
// tensor; no row routines: their kernels call the types' own functions
#define DADE_EXT_TYPES(X)                                \
    X(I8_S, 42, "i8_s", 1, 1, true, NULL, NULL)          \
    X(I2_S, 43, "i2_s", 128, 32, true, NULL, NULL)

// The interface these additions give (declarations that need dade.h's types).
#define DADE_EXTENSION_API "dade-pemrik.h"
