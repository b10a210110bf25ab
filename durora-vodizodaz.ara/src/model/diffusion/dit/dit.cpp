// Patch tokens and the runner's host-tensor inputs and outputs.
//
// The patch functions move data only through reshapes, permutes and
// contiguous copies, so a round trip restores a latent exactly. The library's
// permute names each source axis's destination; the PyTorch-style permute of
// the graph helpers names each destination's source.
#include "model/diffusion/dit/dit.h"

#include "core/dade_extend.h"
#include "core/runner.h"

#include <algorithm>
#include <type_traits>

namespace DiT {

dade_tensor * patchify(dade_context * ctx, dade_tensor * x, int pw, int ph, bool patch_last) {
    const int64_t W = x->ne[0];
    const int64_t H = x->ne[1];
    const int64_t C = x->ne[2];
    const int64_t N = x->ne[3];
    const int64_t h = H / ph;
    const int64_t w = W / pw;
    DADE_ASSERT(h * ph == H && w * pw == W);
    const int64_t P = int64_t(ph) * pw;
    x = dade_reshape_4d(ctx, x, pw, w, ph, h * C * N);
    x = dade_cont(ctx, dade_permute(ctx, x, 0, 2, 1, 3));  // [pw, ph, w, h * C * N]
    x = dade_reshape_4d(ctx, x, P, h * w, C, N);
    if (patch_last) {
        x = dade_cont(ctx, dade_permute(ctx, x, 0, 2, 1, 3));  // [P, C, L, N]
    } else {
        x = dade_cont(ctx, dade_ext_torch_permute(ctx, x, 2, 0, 1, 3));  // [C, P, L, N]
    }
    return dade_reshape_3d(ctx, x, C * P, h * w, N);
}

dade_tensor * unpatchify(dade_context * ctx, dade_tensor * x, int64_t h, int64_t w, int ph, int pw, bool patch_last) {
    const int64_t N = x->ne[2];
    const int64_t C = x->ne[0] / ph / pw;
    DADE_ASSERT(C * ph * pw == x->ne[0]);
    const int64_t P = int64_t(ph) * pw;
    if (patch_last) {
        x = dade_permute(ctx, dade_reshape_4d(ctx, x, P, C, h * w, N), 0, 2, 1, 3);
    } else {
        x = dade_permute(ctx, dade_reshape_4d(ctx, x, C, P, h * w, N), 2, 0, 1, 3);
    }
    x = dade_cont(ctx, x);  // [P, h * w, C, N]
    x = dade_reshape_4d(ctx, x, pw, ph, w, h * C * N);
    x = dade_cont(ctx, dade_permute(ctx, x, 0, 2, 1, 3));  // [pw, w, ph, h * C * N]
    return dade_reshape_4d(ctx, x, w * pw, h * ph, C, N);
}

dade_tensor * patchify_3d(dade_context * ctx, dade_tensor * x, int pt, int ph, int pw, int64_t N, bool patch_last) {
    const int64_t W = x->ne[0];
    const int64_t H = x->ne[1];
    const int64_t T = x->ne[2];
    const int64_t C = x->ne[3] / N;
    DADE_ASSERT(C * N == x->ne[3]);
    const int64_t t_len = T / pt;
    const int64_t h_len = H / ph;
    const int64_t w_len = W / pw;
    DADE_ASSERT(t_len * pt == T && h_len * ph == H && w_len * pw == W);
    const int64_t P = int64_t(pt) * ph * pw;
    x = dade_reshape_4d(ctx, x, W, H, pt, t_len * C * N);
    x = dade_ext_cont(ctx, dade_ext_torch_permute(ctx, x, 0, 2, 1, 3));  // [W, pt, H, t * C * N]
    x = dade_reshape_4d(ctx, x, W, pt, ph, h_len * t_len * C * N);
    x = dade_ext_cont(ctx, dade_ext_torch_permute(ctx, x, 0, 2, 1, 3));  // [W, ph, pt, ...]
    x = dade_reshape_4d(ctx, x, pw, w_len, int64_t(ph) * pt, h_len * t_len * C * N);
    x = dade_ext_cont(ctx, dade_ext_torch_permute(ctx, x, 0, 2, 1, 3));  // [pw, ph * pt, w, ...]
    x = dade_reshape_4d(ctx, x, P, t_len * h_len * w_len, C, N);
    if (patch_last) {
        x = dade_ext_torch_permute(ctx, x, 0, 2, 1, 3);  // [P, C, L, N]
    } else {
        x = dade_ext_torch_permute(ctx, x, 2, 0, 1, 3);  // [C, P, L, N]
    }
    x = dade_ext_cont(ctx, x);
    return dade_reshape_4d(ctx, x, C * P, t_len * h_len * w_len, N, 1);
}

dade_tensor * unpatchify_3d(dade_context * ctx, dade_tensor * x, int64_t t, int64_t h, int64_t w, int pt, int ph,
                            int pw, bool patch_last) {
    const int64_t N = x->ne[2];
    const int64_t C = x->ne[0] / pt / ph / pw;
    DADE_ASSERT(C * pt * ph * pw == x->ne[0]);
    const int64_t P    = int64_t(pt) * ph * pw;
    const int64_t rest = h * t * N * C;
    if (patch_last) {
        x = dade_ext_torch_permute(ctx, dade_reshape_4d(ctx, x, P, C, t * h * w, N), 0, 2, 1, 3);
    } else {
        x = dade_ext_torch_permute(ctx, dade_reshape_4d(ctx, x, C, P, t * h * w, N), 1, 2, 0, 3);
    }
    x = dade_ext_cont(ctx, x);  // [P, t * h * w, C, N]
    x = dade_reshape_4d(ctx, x, pw, int64_t(ph) * pt, w, rest);
    x = dade_ext_cont(ctx, dade_ext_torch_permute(ctx, x, 0, 2, 1, 3));  // [pw, w, ph * pt, ...]
    x = dade_reshape_4d(ctx, x, w * pw, ph, pt, rest);
    x = dade_ext_cont(ctx, dade_ext_torch_permute(ctx, x, 0, 2, 1, 3));  // [W, pt, ph, ...]
    x = dade_reshape_4d(ctx, x, w * pw, pt, h * ph, t * C * N);
    x = dade_ext_cont(ctx, dade_ext_torch_permute(ctx, x, 0, 2, 1, 3));  // [W, H, pt, t * C * N]
    return dade_reshape_4d(ctx, x, w * pw, h * ph, int64_t(pt) * t, C * N);
}

} // namespace DiT

template <typename T> dade_tensor * DADERunner::make_optional_input(const dv::Tensor<T> & tensor) {
    if (tensor.numel() == 0) {
        return nullptr;
    }
    DADE_ASSERT(tensor.dim() > 0 && tensor.dim() <= 5);
    int64_t      ne[4] = { 1, 1, 1, 1 };
    const size_t rank  = size_t(tensor.dim());
    for (size_t i = 0; i < std::min<size_t>(rank, 4); ++i) {
        ne[i] = tensor.shape(i);
    }
    if (rank == 5) {
        ne[3] *= tensor.shape(4);
    }
    // float tensors become F32 inputs, int ones (ids) I32 inputs
    const dade_type type = std::is_same_v<T, int> ? DADE_TYPE_I32 : DADE_TYPE_F32;
    dade_tensor *   t    = dade_new_tensor(compute_ctx, type, int(std::min<size_t>(rank, 4)), ne);
    set_backend_tensor_data(t, tensor.data());
    return t;
}

template <typename T>
dv::Tensor<T> DADERunner::restore_trailing_singleton_dims(std::optional<dv::Tensor<T>> result, size_t rank) {
    if (!result) {
        return {};
    }
    if (result->numel() == 0) {
        return std::move(*result);
    }
    while (size_t(result->dim()) < rank) {
        result->unsqueeze_(size_t(result->dim()));
    }
    return std::move(*result);
}

template dade_tensor * DADERunner::make_optional_input<float>(const dv::Tensor<float> & tensor);
template dade_tensor * DADERunner::make_optional_input<int>(const dv::Tensor<int> & tensor);
template dv::Tensor<float> DADERunner::restore_trailing_singleton_dims<float>(std::optional<dv::Tensor<float>> result,
                                                                             size_t rank);
