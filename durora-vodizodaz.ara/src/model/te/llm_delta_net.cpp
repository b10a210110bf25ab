// The gated delta-rule layer's graph. The convolution is conv_kernel
// products of a kernel column with shifted views of the zero-padded input,
// so no convolution operator is needed; the recurrence is one operator.
#include "model/te/llm_delta_net.h"

#include "model/te/llm_layers.h"

#include <cmath>
#include <stdexcept>

namespace LLM {

namespace {

using detail::child;

} // namespace

// The sub-blocks are stored under names that forward looks up again, so both places must change
// together. conv_dim is the width of queries, keys and values side by side: with the default
// 128-wide heads, 16 key heads and 32 value heads it is 128 * (32 + 2 * 16) = 8192.
Qwen35DeltaNet::Qwen35DeltaNet(const LLMConfig & config) :
    head_dim(config.linear_head_dim),
    num_k_heads(config.linear_num_key_heads),
    num_v_heads(config.linear_num_value_heads),
    conv_dim(config.linear_head_dim * (config.linear_num_value_heads + 2 * config.linear_num_key_heads)),
    conv_kernel(config.linear_conv_kernel),
    converted(config.linear_attn_converted) {
    // both layouts spread the key heads evenly over the value heads
    if (head_dim <= 0 || num_k_heads <= 0 || num_v_heads <= 0 || num_v_heads % num_k_heads != 0 || conv_kernel <= 0) {
        // The tests run left to right, so the remainder is taken only once num_k_heads is known to
        // be positive.
        throw LLMConfigError("the linear-attention layer is refused: its configuration breaks the condition "
                             "\"head_dim > 0 && num_k_heads > 0 && num_v_heads % num_k_heads == 0 && conv_kernel > 0\" "
                             "(head_dim " + std::to_string(head_dim) + ", key heads " + std::to_string(num_k_heads) +
                             ", value heads " + std::to_string(num_v_heads) + ", kernel " + std::to_string(conv_kernel) +
                             ")");
    }
    const int64_t W  = config.hidden_size;
    const int64_t vd = int64_t(head_dim) * num_v_heads;
    blocks["in_proj_qkv"] = std::make_shared<Linear>(W, conv_dim, false);
    blocks["in_proj_z"]   = std::make_shared<Linear>(W, vd, false);
    blocks["in_proj_a"]   = std::make_shared<Linear>(W, num_v_heads, false);
    blocks["in_proj_b"]   = std::make_shared<Linear>(W, num_v_heads, false);
    blocks["out_proj"]    = std::make_shared<Linear>(vd, W, false);
    blocks["norm"]        = std::make_shared<LLMRMSNorm>(head_dim, 1e-6f, false);
    zero_state.assign(size_t(head_dim) * size_t(head_dim) * size_t(num_v_heads), 0.0f);
}

void Qwen35DeltaNet::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // Both shapes hold the same conv_kernel * conv_dim values, which lets forward flatten either
    // one to [K, C]. The parameter name below follows the same flag, and forward must pick it by
    // that flag too.
    params["conv1d.weight"] = converted ? dade_new_tensor_2d(ctx, DADE_TYPE_F32, conv_kernel, conv_dim)
                                        : dade_new_tensor_3d(ctx, DADE_TYPE_F32, conv_kernel, 1, conv_dim);
    params[converted ? "A" : "A_log"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, num_v_heads);
    params["dt_bias"]                  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, num_v_heads);
}

dade_tensor * Qwen35DeltaNet::forward(DADERunnerContext * ctx, dade_tensor * x) {
    DADE_ASSERT(x->ne[2] == 1);
    dade_context * c  = ctx->dade_ctx;
    const int64_t  T  = x->ne[1];
    const int64_t  hd = head_dim;
    const int64_t  nk = num_k_heads;
    const int64_t  nv = num_v_heads;
    const int64_t  C  = conv_dim;
    const int64_t  K  = conv_kernel;

    // causal depthwise convolution: tap K - 1 weights the token itself
    dade_tensor * qkv    = dade_reshape_2d(c, child<Linear>(*this, "in_proj_qkv")->forward(ctx, x), C, T);
    // The K - 1 zero columns go in front of the first token, which moves token t to column t + K -
    // 1. Padding at the end instead would let a window reach later tokens.
    dade_tensor * padded = dade_pad_ext(c, qkv, 0, 0, int(K - 1), 0, 0, 0, 0, 0);  // [C, T + K - 1]
    dade_tensor * taps   = dade_cont(c, dade_transpose(c, dade_reshape_2d(c, params["conv1d.weight"], K, C)));  // [C, K]
    dade_tensor * conv   = nullptr;
    // Column t of window i is token t + i - (K - 1). With K = 4, tap 0 weights token t - 3 and tap
    // 3 token t; for t = 0 the first three taps meet only zeros.
    for (int64_t i = 0; i < K; ++i) {
        dade_tensor * column = dade_view_2d(c, taps, C, 1, taps->nb[1], size_t(i) * taps->nb[1]);
        dade_tensor * window = dade_view_2d(c, padded, C, T, padded->nb[1], size_t(i) * padded->nb[1]);
        dade_tensor * tap    = dade_mul(c, window, column);
        conv                 = conv == nullptr ? tap : dade_add(c, conv, tap);
    }
    conv = dade_silu(c, conv);

    const size_t  es    = dade_element_size(conv);
    // The view skips the rest of each C-wide row, so it is not contiguous and is copied before the
    // reshape. At the default sizes the queries start at 0, the keys at 2048 and the values at
    // 4096.
    const auto    split = [&](int64_t begin, int64_t heads) {
        dade_tensor * v = dade_view_2d(c, conv, hd * heads, T, conv->nb[1], size_t(begin) * es);
        return dade_reshape_4d(c, dade_cont(c, v), hd, heads, T, 1);
    };
    dade_tensor * q = split(0, nk);
    dade_tensor * k = split(hd * nk, nk);
    dade_tensor * v = split(2 * hd * nk, nv);

    // x / sqrt(sum x^2 + 1e-6) per head
    const auto l2 = [&](dade_tensor * t) {
        // The RMS norm works on the mean, which is the sum divided by hd. Dividing the epsilon by
        // hd as well and scaling by 1 / sqrt(hd) cancels hd in both terms.
        return dade_scale(c, dade_rms_norm(c, t, 1e-6f / float(hd)), 1.0f / std::sqrt(float(hd)));
    };
    q = l2(q);
    k = l2(k);
    if (!converted && nv != nk) {
        const int64_t r      = nv / nk;
        const auto    repeat = [&](dade_tensor * t) {
            // The unit axis in front of the key heads puts the copies side by side: with r = 2,
            // heads 0, 1 become 0, 0, 1, 1. Repeating along the head axis itself would give 0, 1,
            // 0, 1.
            dade_tensor * spread = dade_repeat_4d(c, dade_reshape_4d(c, t, hd, 1, nk, T), hd, r, nk, T);
            return dade_reshape_4d(c, dade_cont(c, spread), hd, nv, T, 1);
        };
        q = repeat(q);
        k = repeat(k);
    }

    dade_tensor * beta = dade_sigmoid(c, child<Linear>(*this, "in_proj_b")->forward(ctx, x));
    beta               = dade_reshape_4d(c, dade_cont(c, beta), 1, nv, T, 1);
    // d is negative in both layouts and softplus is not, so g stays at or below zero and the decay
    // exp(g) cannot exceed 1.
    dade_tensor * d    = converted ? params["A"] : dade_neg(c, dade_exp(c, params["A_log"]));
    dade_tensor * a    = dade_add(c, child<Linear>(*this, "in_proj_a")->forward(ctx, x), params["dt_bias"]);
    dade_tensor * g    = dade_mul(c, dade_softplus(c, a), d);
    g                  = dade_reshape_4d(c, dade_cont(c, g), 1, nv, T, 1);

    dade_tensor * state = dade_new_tensor_4d(c, DADE_TYPE_F32, hd, hd, nv, 1);
    ctx->set_backend_tensor_data(state, zero_state.data());

    dade_tensor * res = dade_gated_delta_net(c, q, k, v, g, beta, state, 1);  // [hd nv, T + hd]
    // The first T rows are the outputs and the hd rows behind them the final state, which is left
    // unread.
    dade_tensor * o   = dade_view_2d(c, res, hd * nv, T, res->nb[1], 0);
    o                 = dade_reshape_3d(c, dade_cont(c, o), hd, nv, T);
    o                 = child<LLMRMSNorm>(*this, "norm")->forward(ctx, o);
    dade_tensor * z   = dade_reshape_3d(c, child<Linear>(*this, "in_proj_z")->forward(ctx, x), hd, nv, T);
    o                 = dade_mul(c, o, dade_silu(c, z));
    return child<Linear>(*this, "out_proj")->forward(ctx, dade_reshape_3d(c, o, hd * nv, T, 1));
}

} // namespace LLM
