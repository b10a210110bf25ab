// Feed-forward blocks: an activation projection (net.0) and an output
// linear layer (net.2).
//
// The widest tensor of the block is the activation's input, [mult * dim
// (twice that for GEGLU), tokens, ...]. A backend that cannot run GELU on
// it as a whole and whose largest buffer is too small for it gets the block
// in pieces of tokens, each piece through both layers, joined along the
// tokens; every token's result is the one the whole graph would give.
#include "model/common/dade_block.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"

#include <algorithm>
#include <limits>

GELU::GELU(int64_t dim_in, int64_t dim_out, bool bias) {
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out, bias, false, false, 1.0f);
}

dade_tensor * GELU::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = std::static_pointer_cast<Linear>(blocks["proj"])->forward(ctx, x);
    return dade_ext_gelu(ctx->dade_ctx, h, true);
}

GEGLU::GEGLU(int64_t dim_in, int64_t dim_out) : dim_in(dim_in), dim_out(dim_out) {
    blocks["proj"] = std::make_shared<Linear>(dim_in, 2 * dim_out, true, false, false, 1.0f);
}

dade_tensor * GEGLU::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c      = ctx->dade_ctx;
    dade_tensor *  h      = std::static_pointer_cast<Linear>(blocks["proj"])->forward(ctx, x);
    const auto     halves = dade_ext_chunk(c, h, 2, 0, false);
    dade_tensor *  gate   = dade_ext_gelu(c, dade_cont(c, halves[1]), true);
    return dade_mul(c, halves[0], gate);
}

FeedForward::FeedForward(int64_t dim, int64_t dim_out, int64_t mult, Activation activation, bool precision_fix,
                         bool bias) {
    const int64_t inner_dim = mult * dim;
    if (activation == Activation::GELU) {
        blocks["net.0"]  = std::make_shared<GELU>(dim, inner_dim, bias);
        activation_width = inner_dim;
    } else {
        blocks["net.0"]  = std::make_shared<GEGLU>(dim, inner_dim);
        activation_width = inner_dim * 2;
    }
    // The output layer's products can overflow half-precision accumulators
    // on some backends; scaling the input down inside the product avoids it.
    blocks["net.2"] = std::make_shared<Linear>(inner_dim, dim_out, bias, false, false,
                                               precision_fix ? 1.0f / 128.0f : 1.0f);
}

int64_t FeedForward::tokens_per_piece(DADERunnerContext * ctx, dade_tensor * x) {
    if (ctx->backend == nullptr) {
        return 0;
    }
    // probe nodes only: they stay out of the graph
    dade_tensor * probe = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, activation_width, x->ne[1], x->ne[2],
                                             x->ne[3]);
    if (dade_backend_supports_op(ctx->backend, dade_gelu(ctx->dade_ctx, probe))) {
        return 0;
    }
    const size_t max = dade_backend_get_max_size(ctx->backend);
    if (max == 0 || max == std::numeric_limits<size_t>::max()) {
        return 0;
    }
    const uint64_t row = uint64_t(activation_width) * uint64_t(x->ne[2]) * uint64_t(x->ne[3]) * 4;
    if (row == 0 || row > max) {
        return 0;
    }
    return std::min<int64_t>(int64_t(max / row), x->ne[1]);
}

dade_tensor * FeedForward::forward(DADERunnerContext * ctx, dade_tensor * x) {
    auto net0 = std::static_pointer_cast<UnaryBlock>(blocks["net.0"]);
    auto net2 = std::static_pointer_cast<Linear>(blocks["net.2"]);
    if (dv_backend_is(ctx->backend, "Vulkan") || dv_backend_is(ctx->backend, "ROCm")) {
        net2->force_prec_f32 = true;
    }
    const int64_t n      = tokens_per_piece(ctx, x);
    const int64_t tokens = x->ne[1];
    if (n == 0 || n >= tokens) {
        return net2->forward(ctx, net0->forward(ctx, x));
    }
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  out = nullptr;
    for (int64_t d = 0; d < tokens; d += n) {
        const int64_t len   = std::min(n, tokens - d);
        dade_tensor * piece = dade_view_4d(c, x, x->ne[0], len, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                           size_t(d) * x->nb[1]);
        dade_tensor * y     = net2->forward(ctx, net0->forward(ctx, dade_cont(c, piece)));
        out                 = out == nullptr ? y : dade_concat(c, out, y, 1);
    }
    return out;
}
