// Replicate padding, the shared-filter transposed convolution and the
// Vulkan-safe repeat of the LTX audio path.
#include "model/vae/ltx_audio_vae.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"

namespace LTXV {

// Supplies the edge padding and the transposed filter that the anti-aliased activation is built
// from. Both ends of the padding go through the guarded repeat, so a half-precision signal takes
// the F32 detour there too. The transposed convolution does no edge padding of its own: a caller
// that needs clean borders pads first and cuts the longer result afterwards.
dade_tensor * repeat_with_vulkan_f32_workaround(dade_backend_t backend, dade_context * ctx, dade_tensor * x,
                                                int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const bool half = x->type == DADE_TYPE_F16 || x->type == DADE_TYPE_BF16;
    if (half && dv_backend_is(backend, "vulkan")) {
        dade_tensor * y = dade_repeat_4d(ctx, dade_cast(ctx, x, DADE_TYPE_F32), ne0, ne1, ne2, ne3);
        return dade_cast(ctx, y, x->type);
    }
    return dade_repeat_4d(ctx, x, ne0, ne1, ne2, ne3);
}

dade_tensor * replicate_pad_1d(DADERunnerContext * ctx, dade_tensor * x, int64_t left, int64_t right) {
    dade_context * c = ctx->dade_ctx;
    if (left > 0) {
        dade_tensor * first = dade_ext_slice(c, x, 0, 0, 1, true);
        first = repeat_with_vulkan_f32_workaround(ctx->backend, c, first, left, x->ne[1], x->ne[2], x->ne[3]);
        x     = dade_concat(c, first, x, 0);
    }
    if (right > 0) {
        // x may already carry the left pad, so the index comes from its current ne[0]: [a, b, c]
        // with left 2 is [a, a, a, b, c] here, and index 4 still picks c.
        dade_tensor * last = dade_ext_slice(c, x, 0, x->ne[0] - 1, x->ne[0], true);
        last = repeat_with_vulkan_f32_workaround(ctx->backend, c, last, right, x->ne[1], x->ne[2], x->ne[3]);
        x    = dade_concat(c, x, last, 0);
    }
    return x;
}

dade_tensor * depthwise_conv_transpose1d(dade_context * ctx, dade_tensor * x, dade_tensor * filter, int stride) {
    DADE_ASSERT(x->ne[2] == 1 && x->ne[3] == 1);
    DADE_ASSERT(filter->ne[1] == 1);
    DADE_ASSERT(filter->ne[2] == 1 && filter->ne[3] == 1);
    const int64_t T = x->ne[0], C = x->ne[1], K = filter->ne[0];
    dade_tensor * u = dade_reshape_3d(ctx, dade_ext_cont(ctx, x), 1, T, C);
    if (stride >= 2) {
        // Zeros of u's own shape, joined along the new front dimension: [1, T, C] grows to
        // [stride, T, C], which the reshape below reads as s0, 0, s1, 0 for stride 2, with the
        // channels acting as the batch.
        dade_tensor * zeros = dade_scale(ctx, u, 0.0f);
        for (int i = 1; i < stride; ++i) {
            u = dade_concat(ctx, u, zeros, 0);
        }
    }
    u = dade_reshape_3d(ctx, dade_cont(ctx, u), T * std::max(stride, 1), 1, C);
    // the full convolution with the reversed filter is the transposed one
    dade_tensor * reversed = nullptr;
    for (int64_t k = K; k-- > 0;) {
        dade_tensor * tap = dade_view_1d(ctx, filter, 1, size_t(k) * filter->nb[0]);
        reversed          = reversed == nullptr ? dade_cont(ctx, tap) : dade_concat(ctx, reversed, tap, 0);
    }
    reversed              = dade_reshape_3d(ctx, dade_cont(ctx, reversed), K, 1, 1);
    // expanded in F32: the library's own 1-D convolution would round the
    // signal and the filter to half precision
    dade_tensor * y       = dade_ext_conv_1d(ctx, u, reversed, nullptr, 1, int(K - 1), 1, 1, true);
    // The padded convolution yields T · stride + K - 1 samples, and the last stride - 1 of them
    // are cut. T = 3, stride 2 and K = 12 give 17 samples, of which 16 stay.
    const int64_t out_time = (T - 1) * stride + K;
    dade_tensor * out = dade_cont(ctx, dade_view_3d(ctx, y, out_time, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0));
    DADE_ASSERT(out->ne[0] == out_time);
    DADE_ASSERT(out->ne[1] == 1);
    DADE_ASSERT(out->ne[2] == C);
    return dade_reshape_4d(ctx, dade_scale(ctx, out, float(stride)), out_time, C, 1, 1);
}

} // namespace LTXV
