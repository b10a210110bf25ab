// Chroma's approximator and Chroma Radiance's pixel decoder blocks.
//
// The GLU block normalises every generated weight column to unit length
// before using it, so the generated parameters act only through their
// directions: scaling a patch's parameter vector leaves its output alone.
#include "model/diffusion/flux/flux_chroma.h"

#include "core/dade_extend.h"

namespace Flux {

ChromaApproximator::ChromaApproximator(int64_t in_dim, int64_t out_dim) {
    blocks["in_proj"] = std::make_shared<Linear>(in_dim, kInnerSize, true);
    for (int64_t i = 0; i < kLayers; ++i) {
        blocks["norms." + std::to_string(i)]  = std::make_shared<RMSNorm>(kInnerSize);
        blocks["layers." + std::to_string(i)] = std::make_shared<MLPEmbedder>(kInnerSize, kInnerSize, true);
    }
    blocks["out_proj"] = std::make_shared<Linear>(kInnerSize, out_dim, true);
}

dade_tensor * ChromaApproximator::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = child<Linear>(*this, "in_proj")->forward(ctx, x);
    for (int64_t i = 0; i < n_layers; ++i) {
        dade_tensor * n = child<RMSNorm>(*this, "norms." + std::to_string(i))->forward(ctx, h);
        h = dade_add_inplace(ctx->dade_ctx, h, child<MLPEmbedder>(*this, "layers." + std::to_string(i))->forward(ctx, n));
    }
    return child<Linear>(*this, "out_proj")->forward(ctx, h);
}

NerfEmbedder::NerfEmbedder(int64_t in_channels, int64_t hidden_size, int64_t max_freqs) {
    blocks["embedder.0"] = std::make_shared<Linear>(in_channels + max_freqs * max_freqs, hidden_size, true);
}

dade_tensor * NerfEmbedder::forward(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * features) {
    dade_context * c = ctx->dade_ctx;
    features = dade_repeat_4d(c, features, features->ne[0], features->ne[1], pixels->ne[2], 1);
    return child<Linear>(*this, "embedder.0")->forward(ctx, dade_concat(c, pixels, features, 0));
}

NerfGLUBlock::NerfGLUBlock(int64_t transformer_hidden, int64_t hidden_size, int64_t mlp_ratio) : mlp_ratio(mlp_ratio) {
    blocks["param_generator"] =
        std::make_shared<Linear>(transformer_hidden, 3 * hidden_size * hidden_size * mlp_ratio, true);
    blocks["norm"] = std::make_shared<RMSNorm>(hidden_size);
}

dade_tensor * NerfGLUBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * s) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  X  = x->ne[0];
    const int64_t  B  = x->ne[2];
    const int64_t  XR = X * mlp_ratio;
    dade_tensor *  p  = child<Linear>(*this, "param_generator")->forward(ctx, s);  // [3 X^2 R, B]
    auto           parts = dade_ext_chunk(c, p, 3, 0, true);
    // row-major X x XR matrices, transposed so that ne0 runs over the inputs
    auto matrix = [&](dade_tensor * t, int64_t rows_fast, int64_t rows) {
        t = dade_reshape_3d(c, t, rows_fast, rows, B);
        t = dade_cont(c, dade_permute(c, t, 1, 0, 2, 3));
        return dade_l2_norm(c, t, 1e-12f);
    };
    dade_tensor * G = matrix(parts[0], XR, X);  // [X, XR, B]
    dade_tensor * U = matrix(parts[1], XR, X);
    dade_tensor * W = matrix(parts[2], X, XR);  // [XR, X, B]
    dade_tensor * y = child<RMSNorm>(*this, "norm")->forward(ctx, x);
    dade_tensor * a = dade_silu(c, dade_mul_mat(c, G, y));  // [XR, P^2, B]
    dade_tensor * h = dade_mul_inplace(c, a, dade_mul_mat(c, U, y));
    dade_tensor * o = dade_mul_mat(c, W, h);  // [X, P^2, B]
    return dade_add_inplace(c, o, x);
}

NerfFinalLayerConv::NerfFinalLayerConv(int64_t hidden_size, int64_t out_channels) {
    blocks["norm"] = std::make_shared<RMSNorm>(hidden_size);
    blocks["conv"] = std::make_shared<Conv2d>(hidden_size, out_channels, std::pair<int, int>{ 3, 3 },
                                              std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
}

dade_tensor * NerfFinalLayerConv::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  t = dade_cont(c, dade_permute(c, x, 1, 2, 0, 3));  // [X, W, H, N]
    t                = child<RMSNorm>(*this, "norm")->forward(ctx, t);
    t                = dade_cont(c, dade_permute(c, t, 2, 0, 1, 3));  // [W, H, X, N]
    return child<Conv2d>(*this, "conv")->forward(ctx, t);
}

} // namespace Flux
