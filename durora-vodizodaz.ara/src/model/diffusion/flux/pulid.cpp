// PuLID's identity cross-attention. The plain attention path always serves
// it: the keys are a handful of identity tokens.
#include "model/diffusion/flux/pulid.h"

#include "core/dade_extend.h"

PuLIDPerceiverAttentionCA::PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head, int64_t heads, int64_t kv_dim) :
    dim(dim),
    dim_head(dim_head),
    heads(heads),
    kv_dim(kv_dim),
    inner_dim(dim_head * heads) {
    blocks["norm1"]  = std::make_shared<LayerNorm>(kv_dim, 1e-5f, true, true);
    blocks["norm2"]  = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["to_q"]   = std::make_shared<Linear>(dim, inner_dim, false);
    blocks["to_kv"]  = std::make_shared<Linear>(kv_dim, inner_dim * 2, false);
    blocks["to_out"] = std::make_shared<Linear>(inner_dim, dim, false);
}

dade_tensor * PuLIDPerceiverAttentionCA::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * latents) {
    dade_context * c      = ctx->dade_ctx;
    auto           linear = [&](const char * name) { return std::static_pointer_cast<Linear>(blocks[name]); };
    dade_tensor *  xn     = std::static_pointer_cast<LayerNorm>(blocks["norm1"])->forward(ctx, x);
    dade_tensor *  ln     = std::static_pointer_cast<LayerNorm>(blocks["norm2"])->forward(ctx, latents);
    dade_tensor *  q      = linear("to_q")->forward(ctx, ln);
    dade_tensor *  kv     = linear("to_kv")->forward(ctx, xn);
    const size_t   es     = dade_element_size(kv);
    dade_tensor *  k = dade_cont(c, dade_view_3d(c, kv, inner_dim, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
    dade_tensor *  v = dade_cont(c, dade_view_3d(c, kv, inner_dim, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2],
                                                 size_t(inner_dim) * es));
    dade_tensor * o = dade_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, false, 1.0f, nullptr);
    return linear("to_out")->forward(ctx, o);
}
