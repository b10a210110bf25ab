// The Flux family's norms, modulation, attention projections, feed-forwards,
// embedders and last layer.
//
// Everything here adds graph nodes only. Records and head splits are views:
// a packed modulation chunk k is the slab at byte k * nb1 * ne1 of the
// packed tensor, and q, k, v are [D, H, L, N] views of one QKV product laid
// out as all query heads, then all key heads, then all value heads.
#include "model/diffusion/flux/flux_layers.h"

#include "core/dade_extend.h"

namespace Flux {

// -- RMSNorm, QKNorm --

void RMSNorm::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // One learned factor per channel. Inside a QKNorm called "norm" this becomes the
    // "norm.key_norm.scale" tensor from which the configuration reads the head width, so the names
    // and the one-dimensional shape must stay.
    params["scale"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, hidden_size);
}

// Normalises along ne0 and then broadcasts the scale over the remaining dimensions, so x must have
// hidden_size as its first extent.
dade_tensor * RMSNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    return dade_mul(c, dade_rms_norm(c, x, eps), params["scale"]);
}

// dim is the width of one head, not of the model: all heads share the same scale, and queries and
// keys each have their own.
QKNorm::QKNorm(int64_t dim) {
    blocks["query_norm"] = std::make_shared<RMSNorm>(dim);
    blocks["key_norm"]   = std::make_shared<RMSNorm>(dim);
}

dade_tensor * QKNorm::query_norm(DADERunnerContext * ctx, dade_tensor * x) {
    return child<RMSNorm>(*this, "query_norm")->forward(ctx, x);
}

dade_tensor * QKNorm::key_norm(DADERunnerContext * ctx, dade_tensor * x) {
    return child<RMSNorm>(*this, "key_norm")->forward(ctx, x);
}

// -- Modulation --

Modulation::Modulation(int64_t dim, bool is_double, bool bias) : is_double(is_double), multiplier(is_double ? 6 : 3) {
    blocks["lin"] = std::make_shared<Linear>(dim, dim * multiplier, bias);
}

// The linear layer yields [dim * multiplier, N]. Reshaping to [dim, multiplier, N] and swapping
// the last two axes puts each chunk in one unbroken slab, the layout unpack relies on; the final
// copy makes the swap real in memory.
dade_tensor * Modulation::forward_packed(DADERunnerContext * ctx, dade_tensor * vec) {
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  m   = child<Linear>(*this, "lin")->forward(ctx, dade_silu(c, vec));
    const int64_t  dim = m->ne[0] / multiplier;
    const int64_t  n   = m->ne[1];
    m                  = dade_reshape_3d(c, dade_ext_cont(c, m), dim, multiplier, n);
    return dade_cont(c, dade_permute(c, m, 0, 2, 1, 3));  // [dim, N, multiplier]
}

// Creates views only, so packed must be laid out as [dim, N, chunks] without gaps. With dim 3072,
// N 2 and 4-byte floats a row is 12288 bytes and a slab 24576, so chunk 3 starts at byte 73728.
// The result has two entries in either case, but for a single block only the first is filled.
std::vector<ModulationOut> Modulation::unpack(dade_context * ctx, dade_tensor * packed, bool is_double) {
    const size_t  row = packed->nb[1];
    const int64_t n   = packed->ne[1];
    auto chunk = [&](int k) { return dade_view_2d(ctx, packed, packed->ne[0], n, row, size_t(k) * row * size_t(n)); };
    std::vector<ModulationOut> out(2);
    out[0] = { chunk(0), chunk(1), chunk(2) };
    if (is_double) {
        out[1] = { chunk(3), chunk(4), chunk(5) };
    }
    return out;
}

// -- SelfAttention --

SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool proj_bias) : num_heads(num_heads) {
    blocks["qkv"]  = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    blocks["norm"] = std::make_shared<QKNorm>(dim / num_heads);
    blocks["proj"] = std::make_shared<Linear>(dim, dim, proj_bias);
}

// With dim 3072 and 24 heads the product is 9216 wide, a third is 3072 and D is 128, so queries
// start at element 0, keys at 3072 and values at 6144 of each token.
std::vector<dade_tensor *> SelfAttention::pre_attention(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c     = ctx->dade_ctx;
    dade_tensor *  t     = child<Linear>(*this, "qkv")->forward(ctx, x);
    const int64_t  third = t->ne[0] / 3;
    const int64_t  D     = third / num_heads;
    const size_t   es    = dade_element_size(t);
    auto view = [&](int64_t offset) {
        // The strides step by one head, then by a whole token of the product, then by batch, which
        // skips the other two thirds without a copy.
        return dade_view_4d(c, t, D, num_heads, t->ne[1], t->ne[2], size_t(D) * es, t->nb[1], t->nb[2],
                            size_t(offset) * es);
    };
    auto          norm = child<QKNorm>(*this, "norm");
    // Splitting into heads comes before the norm so that each head is normalised over its own D
    // values. The values are returned as a plain view whose token stride still spans all three
    // parts, so it is not contiguous across tokens.
    dade_tensor * q    = norm->query_norm(ctx, view(0));
    dade_tensor * k    = norm->key_norm(ctx, view(third));
    return { q, k, view(2 * third) };
}

// Expects the attention result with its heads already joined back to the model width; the
// attention itself runs in the caller, between pre_attention and this call.
dade_tensor * SelfAttention::post_attention(DADERunnerContext * ctx, dade_tensor * x) {
    return child<Linear>(*this, "proj")->forward(ctx, x);
}

// -- feed-forwards and embedders --

MLP::MLP(int64_t hidden, int64_t mlp_hidden, bool silu_gated, bool bias) : silu_gated(silu_gated) {
    // The gated activation uses one half of its input to scale the other and so halves the width.
    // The first layer doubles its output to make up for that, and layer "2" sees mlp_hidden either
    // way.
    blocks["0"] = std::make_shared<Linear>(hidden, mlp_hidden * (silu_gated ? 2 : 1), bias);
    blocks["2"] = std::make_shared<Linear>(mlp_hidden, hidden, bias);
}

dade_tensor * MLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = child<Linear>(*this, "0")->forward(ctx, x);
    h = silu_gated ? dade_ext_silu_act(ctx->dade_ctx, h, true) : dade_ext_gelu(ctx->dade_ctx, h, true);
    return child<Linear>(*this, "2")->forward(ctx, h);
}

YakMLP::YakMLP(int64_t hidden, int64_t intermediate, bool bias) {
    blocks["gate_proj"] = std::make_shared<Linear>(hidden, intermediate, bias);
    blocks["up_proj"]   = std::make_shared<Linear>(hidden, intermediate, bias);
    blocks["down_proj"] = std::make_shared<Linear>(intermediate, hidden, bias);
}

dade_tensor * YakMLP::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c    = ctx->dade_ctx;
    // Working in place is possible because the gate is the linear layer's own fresh result; x
    // stays untouched for the up projection that reads it next.
    dade_tensor *  gate = dade_silu_inplace(c, child<Linear>(*this, "gate_proj")->forward(ctx, x));
    dade_tensor *  up   = child<Linear>(*this, "up_proj")->forward(ctx, x);
    return child<Linear>(*this, "down_proj")->forward(ctx, dade_mul(c, gate, up));
}

MLPEmbedder::MLPEmbedder(int64_t in_dim, int64_t hidden, bool bias) {
    blocks["in_layer"]  = std::make_shared<Linear>(in_dim, hidden, bias);
    blocks["out_layer"] = std::make_shared<Linear>(hidden, hidden, bias);
}

dade_tensor * MLPEmbedder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = dade_silu_inplace(ctx->dade_ctx, child<Linear>(*this, "in_layer")->forward(ctx, x));
    return child<Linear>(*this, "out_layer")->forward(ctx, h);
}

// -- LastLayer --

LastLayer::LastLayer(int64_t hidden, int patch_size, int64_t out_channels, bool prune_mod, bool bias,
                     int patch_volume) :
    prune_mod(prune_mod) {
    // A positive patch_volume takes the place of the square patch. With patch_volume 0, patch_size
    // 2 and 16 output channels, P is 4 and each token yields 64 values.
    const int64_t P       = patch_volume > 0 ? patch_volume : int64_t(patch_size) * patch_size;
    blocks["norm_final"]  = std::make_shared<LayerNorm>(hidden, 1e-6f, false);
    blocks["linear"]      = std::make_shared<Linear>(hidden, P * out_channels, bias);
    if (!prune_mod) {
        blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden, 2 * hidden, bias);
    }
}

// The meaning of c depends on prune_mod: the distilled tensor [hidden, N, M] when it is set,
// otherwise the conditioning vector that the layer's own linear turns into shift and scale.
dade_tensor * LastLayer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c) {
    dade_context * g = ctx->dade_ctx;
    dade_tensor *  shift;
    dade_tensor *  scale;
    if (prune_mod) {
        // The last two rows belong to this layer, shift before scale: for M = 10 they are rows 8
        // and 9. Counting from the end keeps this independent of the number of blocks, but
        // requires that nothing is stored after them.
        const int64_t M = c->ne[2];
        shift           = distilled_row(g, c, M - 2);
        scale           = distilled_row(g, c, M - 1);
    } else {
        dade_tensor * m = child<Linear>(*this, "adaLN_modulation.1")->forward(ctx, dade_silu(g, c));
        auto halves     = dade_ext_chunk(g, m, 2, 0, true);
        shift           = halves[0];
        scale           = halves[1];
    }
    dade_tensor * a = child<LayerNorm>(*this, "norm_final")->forward(ctx, x);
    a               = modulate(g, a, shift, scale);
    return child<Linear>(*this, "linear")->forward(ctx, a);
}

// -- shared helpers --

dade_tensor * modulate(dade_context * ctx, dade_tensor * a, dade_tensor * shift, dade_tensor * scale) {
    auto token_broadcast = [&](dade_tensor * v) {
        // Reshaping needs contiguous memory, which a view may not have. The extra extent of 1
        // turns [dim, N] into [dim, 1, N], so one vector serves every token of its batch entry;
        // without it N would line up with the token axis.
        v = dade_is_contiguous(v) ? v : dade_cont(ctx, v);
        return dade_reshape_3d(ctx, v, v->ne[0], 1, v->ne[1]);
    };
    dade_tensor * scaled = dade_add(ctx, a, dade_mul(ctx, a, token_broadcast(scale)));
    return dade_add(ctx, scaled, token_broadcast(shift));
}

// Returns [hidden, N] as a view with the same slab layout that Modulation::unpack uses. The row
// must lie in [0, M), and the distilled tensor must be packed without gaps between rows.
dade_tensor * distilled_row(dade_context * ctx, dade_tensor * distilled, int64_t row) {
    return dade_view_2d(ctx, distilled, distilled->ne[0], distilled->ne[1], distilled->nb[1],
                        size_t(row) * distilled->nb[1] * size_t(distilled->ne[1]));
}

} // namespace Flux
