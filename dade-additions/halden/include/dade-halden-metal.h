// What the image worker's build gives the Metal backend beyond the shared
// one: the switches and lists dade-metal-ops.h reads (the Metal planner's
// flavour of this build names this header in DADE_METAL_EXTENSION_CONFIG).
//
// The shader source of this build adds the expert product's input
// pre-scaling and copies out of both 8-bit float types into F16 and, on a
// bfloat device, BF16; it has no kernel for the operators the build adds
// (ADD1, the diagonal masks, the int8 quantiser, the two declared attention
// operators, the rotary application) nor for I8 weights, so the support
// test declines them and the scheduler keeps them on the CPU.
#pragma once

#define DADE_HAS_METAL_MUL_MAT_ID_AMAX 1

#define DADE_EXT_METAL_CPY_KERNELS(X) \
    X(F8_E4M3, F16)                   \
    X(F8_E5M2, F16)                   \
    X(F8_E4M3, BF16)                  \
    X(F8_E5M2, BF16)
