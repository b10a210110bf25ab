// Graph helpers of the LTX audio path: replicate padding along ne0, a
// transposed 1-D convolution of every channel with one shared filter, and
// a repeat that runs half-precision tensors in F32 on Vulkan, whose repeat
// of half-precision values is not trusted.
#pragma once

#include "core/runner.h"

#include "dade.h"
#include "dade-backend.h"

namespace LTXV {

// x repeated to [ne0, ne1, ne2, ne3]; F16 and BF16 go through F32 on a
// backend whose device name holds "vulkan" (any case).
dade_tensor * repeat_with_vulkan_f32_workaround(dade_backend_t backend, dade_context * ctx, dade_tensor * x,
                                                int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// ne0 padded by left copies of the first and right copies of the last
// element (non-positive pads add nothing).
dade_tensor * replicate_pad_1d(DADERunnerContext * ctx, dade_tensor * x, int64_t left, int64_t right);
// x [T, C, 1, 1], filter [K, 1, 1, 1] -> [(T - 1) · stride + K, C, 1, 1]:
// y[c, n] = stride · Σ_t x[c, t] · filter[n - t · stride].
dade_tensor * depthwise_conv_transpose1d(dade_context * ctx, dade_tensor * x, dade_tensor * filter, int stride);

} // namespace LTXV
