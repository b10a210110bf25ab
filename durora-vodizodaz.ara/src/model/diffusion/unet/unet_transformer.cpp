// Spatial transformer, transformer layer and cross-attention of the UNet.
//
// The library's permute names each source axis's destination: permuting
// [W, H, C, N] with (1, 2, 0, 3) gives [C, W, H, N].
#include "model/diffusion/unet/unet_transformer.h"

#include "core/dade_extend.h"

CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head,
                               bool probe_ip_adapter) :
    query_dim(query_dim),
    context_dim(context_dim),
    n_head(n_head),
    d_head(d_head),
    wide_key(context_dim == 320 && d_head == 320),
    probe_ip_adapter(probe_ip_adapter) {
    const int64_t inner     = n_head * d_head;
    // With wide_key set, context_dim still reads 320 while to_k and to_v are built for 1024 input
    // features, so the context given to forward must be 1024 wide. Both conditions count: a
    // context of 320 with heads of 40 keeps a key width of 320.
    const int64_t key_width = wide_key ? 1024 : context_dim;
    blocks["to_q"]          = std::make_shared<Linear>(query_dim, inner, false);
    blocks["to_k"]          = std::make_shared<Linear>(key_width, inner, false);
    blocks["to_v"]          = std::make_shared<Linear>(key_width, inner, false);
    blocks["to_out.0"]      = std::make_shared<Linear>(inner, query_dim, true);
}

// The image projections are added only when the constructor's flag is set and the weight is
// stored. Either early return leaves has_ip_adapter false, and forward then skips the image
// branch.
void CrossAttention::init_params(dade_context *, const TensorStorageMap & storage_map, const std::string prefix) {
    if (!probe_ip_adapter) {
        return;
    }
    auto it = storage_map.find(prefix + "to_k_ip.weight");
    if (it == storage_map.end()) {
        return;
    }
    // The first axis of a linear weight is its input width, so the image tokens' width comes from
    // the file and not from context_dim. to_v_ip takes the same width without a lookup of its own.
    const int64_t width = it->second.ne[0];
    const int64_t inner = n_head * d_head;
    blocks["to_k_ip"]   = std::make_shared<Linear>(width, inner, false);
    blocks["to_v_ip"]   = std::make_shared<Linear>(width, inner, false);
    has_ip_adapter      = true;
}

dade_tensor * CrossAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context) {
    dade_tensor * q = child<Linear>(this, "to_q")->forward(ctx, x);
    dade_tensor * k = child<Linear>(this, "to_k")->forward(ctx, context);
    dade_tensor * v = child<Linear>(this, "to_v")->forward(ctx, context);
    dade_tensor * a = dade_ext_attention_ext(ctx, q, k, v, n_head, nullptr, false, ctx->flash_attn_enabled, 1.0f,
                                             nullptr);
    // All three conditions must hold; with a scale of 0 the second attention is not even added to
    // the graph.
    if (has_ip_adapter && ctx->ip_adapter_tokens != nullptr && ctx->ip_adapter_scale != 0.0f) {
        dade_tensor * kp = child<Linear>(this, "to_k_ip")->forward(ctx, ctx->ip_adapter_tokens);
        dade_tensor * vp = child<Linear>(this, "to_v_ip")->forward(ctx, ctx->ip_adapter_tokens);
        dade_tensor * ap = dade_ext_attention_ext(ctx, q, kp, vp, n_head, nullptr, false, ctx->flash_attn_enabled,
                                                  1.0f, nullptr);
        // The image attention reuses the text attention's query and is summed before to_out.0, so
        // one output projection serves both. A scale of 0.5 adds half of ap.
        a = dade_add(ctx->dade_ctx, a, dade_scale(ctx->dade_ctx, ap, ctx->ip_adapter_scale));
    }
    return child<Linear>(this, "to_out.0")->forward(ctx, a);
}

BasicTransformerBlock::BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim,
                                             bool ff_in) :
    n_head(n_head),
    d_head(d_head),
    ff_in(ff_in) {
    // attn1 has dim as its context width because forward passes it the same normed tokens as query
    // and context. Its last argument is false, so only attn2 looks for image weights.
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, n_head, d_head, false);
    blocks["attn2"] = std::make_shared<CrossAttention>(dim, context_dim, n_head, d_head, true);
    blocks["ff"]    = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU, false, true);
    blocks["norm1"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["norm3"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    // forward finds children with at(), which throws on an unknown name, so these two blocks and
    // their use in forward must hang on the same flag.
    if (ff_in) {
        blocks["norm_in"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
        blocks["ff_in"]   = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU, false, true);
    }
}

// Each sublayer reads a normed copy and adds its result to the un-normed x, so width and token
// count stay those of the input throughout.
dade_tensor * BasicTransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context) {
    dade_context * c = ctx->dade_ctx;
    if (ff_in) {
        dade_tensor * n = child<LayerNorm>(this, "norm_in")->forward(ctx, x);
        x               = dade_add(c, child<FeedForward>(this, "ff_in")->forward(ctx, n), x);
    }
    dade_tensor * n = child<LayerNorm>(this, "norm1")->forward(ctx, x);
    x               = dade_add(c, child<CrossAttention>(this, "attn1")->forward(ctx, n, n), x);
    n               = child<LayerNorm>(this, "norm2")->forward(ctx, x);
    x               = dade_add(c, child<CrossAttention>(this, "attn2")->forward(ctx, n, context), x);
    n               = child<LayerNorm>(this, "norm3")->forward(ctx, x);
    return dade_add(c, child<FeedForward>(this, "ff")->forward(ctx, n), x);
}

SpatialTransformer::SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                       int64_t context_dim, bool use_linear) :
    in_channels(in_channels),
    n_head(n_head),
    d_head(d_head),
    depth(depth),
    context_dim(context_dim),
    use_linear(use_linear) {
    const int64_t inner = n_head * d_head;
    blocks["norm"]      = std::make_shared<GroupNorm32>(in_channels);
    for (int64_t i = 0; i < depth; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(inner, n_head, d_head, context_dim, false);
    }
    set_projections(use_linear);
}

void SpatialTransformer::set_projections(bool linear) {
    const int64_t inner = n_head * d_head;
    // The flag is set together with the blocks because project_in and project_out pick the class
    // for child() by it. That is an unchecked static_cast, so a flag that disagreed with the
    // blocks would be undefined behaviour.
    use_linear          = linear;
    if (linear) {
        blocks["proj_in"]  = std::make_shared<Linear>(in_channels, inner, true);
        blocks["proj_out"] = std::make_shared<Linear>(inner, in_channels, true);
    } else {
        blocks["proj_in"]  = std::make_shared<Conv2d>(in_channels, inner, std::pair{ 1, 1 });
        blocks["proj_out"] = std::make_shared<Conv2d>(inner, in_channels, std::pair{ 1, 1 });
    }
}

void SpatialTransformer::init_params(dade_context *, const TensorStorageMap & storage_map, const std::string prefix) {
    // Only proj_out is looked up, and proj_in is given the same form. Without the weight the
    // constructor's choice stands.
    auto it = storage_map.find(prefix + "proj_out.weight");
    if (it == storage_map.end()) {
        return;
    }
    // A linear weight has 2 axes and a convolution weight 4. Any other count, or a form that
    // already agrees, leaves the blocks alone.
    if (it->second.n_dims == 2 && !use_linear) {
        set_projections(true);
    } else if (it->second.n_dims == 4 && use_linear) {
        set_projections(false);
    }
}

dade_tensor * SpatialTransformer::project_in(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c     = ctx->dade_ctx;
    const int64_t  inner = n_head * d_head;
    const int64_t  S     = x->ne[0] * x->ne[1];
    const int64_t  N     = x->ne[3];
    dade_tensor *  h     = child<GroupNorm>(this, "norm")->forward(ctx, x);
    if (use_linear) {
        // The reshape comes before proj_in but already names inner as the width, so the element
        // count fits only when in_channels equals inner. A 64x64 map of 320 channels becomes [320,
        // 4096, N].
        h = dade_reshape_3d(c, dade_cont(c, dade_permute(c, h, 1, 2, 0, 3)), inner, S, N);
        return child<Linear>(this, "proj_in")->forward(ctx, h);
    }
    // The convolution needs the map layout, so here the projection runs first and the flattening
    // sees inner channels.
    h = child<Conv2d>(this, "proj_in")->forward(ctx, h);
    return dade_reshape_3d(c, dade_cont(c, dade_permute(c, h, 1, 2, 0, 3)), inner, S, N);
}

dade_tensor * SpatialTransformer::project_out(DADERunnerContext * ctx, dade_tensor * h, int64_t w, int64_t hgt,
                                              int64_t n) {
    dade_context * c = ctx->dade_ctx;
    if (use_linear) {
        h = child<Linear>(this, "proj_out")->forward(ctx, h);
        // Swapping the first two axes puts the pixels first, [S, in_channels, N], so that S can be
        // split into w and hgt again.
        return dade_reshape_4d(c, dade_cont(c, dade_permute(c, h, 1, 0, 2, 3)), w, hgt, in_channels, n);
    }
    // The convolution form unfolds first, still with inner channels, and lets proj_out bring them
    // back to in_channels.
    h = dade_reshape_4d(c, dade_cont(c, dade_permute(c, h, 1, 0, 2, 3)), w, hgt, n_head * d_head, n);
    return child<Conv2d>(this, "proj_out")->forward(ctx, h);
}

dade_tensor * SpatialTransformer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context) {
    dade_tensor * h = project_in(ctx, x);
    for (int64_t i = 0; i < depth; ++i) {
        h = child<BasicTransformerBlock>(this, "transformer_blocks." + std::to_string(i))->forward(ctx, h, context);
    }
    // Width and height come from the untouched x, since the tokens only keep their product: 4096
    // could be 64x64 or 128x32.
    h = project_out(ctx, h, x->ne[0], x->ne[1], x->ne[3]);
    return dade_add(ctx->dade_ctx, h, x);
}
