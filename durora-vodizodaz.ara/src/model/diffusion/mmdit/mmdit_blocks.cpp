// The MMDiT blocks' graphs. Chunks of a modulation are contiguous [hidden,
// N] tensors reshaped to [hidden, 1, N] so that they apply to every token
// of their batch entry; the joint attention's two output views are not
// copied.
#include "model/diffusion/mmdit/mmdit_blocks.h"

#include "core/dade_extend.h"

#include <memory>
#include <vector>

namespace SD3 {

namespace {

// The code builds the joint blocks of the transformer and the embedders and final layer around
// them. A stream block works in two halves: pre_attention normalises and modulates the tokens,
// returns query, key and value and saves what the second half needs in a StreamState, and
// post_attention applies the attention result and the MLP. JointBlock runs the first half for both
// streams, attends over their joined tokens, splits the result and gives each part to its stream's
// second half. Which children exist depends on flags fixed at construction, so the forward paths
// must branch on the same flags.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

constexpr float kNormEps = 1e-6f;

// [hidden, N] as [hidden, 1, N].
dade_tensor * per_token(dade_context * c, dade_tensor * v) {
    // N is computed from the element count, so a plain [hidden] vector also works and gives N = 1.
    return dade_reshape_3d(c, v, v->ne[0], 1, dade_nelements(v) / v->ne[0]);
}

// Computes h * (1 + scale) + shift, so zero shift and scale leave h unchanged. With h = 2, scale =
// 0.5 and shift = 1 the result is 2 + 1 + 1 = 4.
dade_tensor * modulate(dade_context * c, dade_tensor * h, dade_tensor * shift, dade_tensor * scale) {
    h = dade_add(c, h, dade_mul(c, h, per_token(c, scale)));
    return dade_add(c, h, per_token(c, shift));
}

// Scales a residual branch per channel before it is added; a gate of 0 removes the branch and
// leaves the stream as it was.
dade_tensor * gated(dade_context * c, dade_tensor * y, dade_tensor * gate) {
    return dade_mul(c, y, per_token(c, gate));
}

// The chunk count must equal the factor the block's linear layer was built with: for a width of
// 1536 and 6 chunks, 9216 outputs split into six pieces of 1536.
std::vector<dade_tensor *> modulation(DADERunnerContext * ctx, DADEBlock & block, dade_tensor * c, int chunks) {
    // The SiLU must not work in place, because the same c is read by both streams, by later blocks
    // and by the final layer.
    dade_tensor * m = child<Linear>(block, "adaLN_modulation.1")->forward(ctx, dade_silu(ctx->dade_ctx, c));
    return dade_ext_chunk(ctx->dade_ctx, m, chunks, 0, true);
}

// Accepts the same two strings for which the SelfAttention constructor creates ln_q and ln_k. A
// new norm kind has to be added in both places, or it would be built and not applied, or looked up
// and not found.
bool normalises(const std::string & qk_norm) {
    return qk_norm == "rms" || qk_norm == "ln";
}

} // namespace

// -- embedders --

PatchEmbed::PatchEmbed(int64_t, int p, int64_t in_channels, int64_t E, bool bias, bool flatten_in, bool dynamic_pad,
                       bool temporal_in) :
    patch_size(p),
    embed_dim(E),
    flatten(flatten_in),
    dynamic_img_pad(dynamic_pad),
    temporal(temporal_in) {
    // Kernel and stride are both p with no padding, so the patches do not overlap and each one
    // becomes a single token.
    if (temporal) {
        blocks["proj"] = std::make_shared<Conv3d>(in_channels, E, Conv3d::Triple{ p, p, p }, Conv3d::Triple{ p, p, p },
                                                  Conv3d::Triple{ 0, 0, 0 }, Conv3d::Triple{ 1, 1, 1 }, bias);
    } else {
        blocks["proj"] = std::make_shared<Conv2d>(in_channels, E, std::pair<int, int>{ p, p },
                                                  std::pair<int, int>{ p, p }, std::pair<int, int>{ 0, 0 },
                                                  std::pair<int, int>{ 1, 1 }, bias);
    }
}

dade_tensor * PatchEmbed::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    const int      p = patch_size;
    if (dynamic_img_pad) {
        // The outer % p turns a full patch of padding into none: a width of 64 with p = 2 gives 0,
        // and 65 gives 1.
        const int pad_w = int((p - x->ne[0] % p) % p);
        const int pad_h = int((p - x->ne[1] % p) % p);
        // Without the temporal flag, dimension 2 holds the channels and must not be padded.
        const int pad_t = temporal ? int((p - x->ne[2] % p) % p) : 0;
        if (pad_w + pad_h + pad_t > 0) {
            x = dade_pad(c, x, pad_w, pad_h, pad_t, 0);
        }
    }
    dade_tensor * y = temporal ? child<Conv3d>(*this, "proj")->forward(ctx, x)
                               : child<Conv2d>(*this, "proj")->forward(ctx, x);
    if (!flatten) {
        return y;
    }
    if (temporal) {
        // In the temporal case dimension 3 holds embed_dim * N together, so the batch size is
        // recovered by dividing by embed_dim.
        y = dade_reshape_3d(c, y, y->ne[0] * y->ne[1] * y->ne[2], embed_dim, y->ne[3] / embed_dim);
    } else {
        y = dade_reshape_3d(c, y, y->ne[0] * y->ne[1], y->ne[2], y->ne[3]);
    }
    // Tokens come out of the reshape as the first dimension, while the blocks expect the features
    // first. The copy makes the permuted tensor contiguous.
    return dade_cont(c, dade_permute(c, y, 1, 0, 2, 3));  // [E, tokens, N]
}

VectorEmbedder::VectorEmbedder(int64_t input_dim, int64_t hidden) {
    blocks["mlp.0"] = std::make_shared<Linear>(input_dim, hidden, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true, true);
}

dade_tensor * VectorEmbedder::forward(DADERunnerContext * ctx, dade_tensor * y) {
    dade_tensor * h = child<Linear>(*this, "mlp.0")->forward(ctx, y);
    // Working in place is fine here because h is the fresh output of mlp.0 and has no other
    // reader.
    h               = dade_silu_inplace(ctx->dade_ctx, h);
    return child<Linear>(*this, "mlp.2")->forward(ctx, h);
}

Mlp::Mlp(int64_t in, int64_t hidden, int64_t out, bool bias) {
    blocks["fc1"] = std::make_shared<Linear>(in, hidden, bias);
    blocks["fc2"] = std::make_shared<Linear>(hidden, out, bias);
}

dade_tensor * Mlp::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = child<Linear>(*this, "fc1")->forward(ctx, x);
    h               = dade_ext_gelu(ctx->dade_ctx, h, true);
    return child<Linear>(*this, "fc2")->forward(ctx, h);
}

// -- attention --

SelfAttention::SelfAttention(int64_t dim, int64_t heads, const std::string & qk_norm_in, bool qkv_bias,
                             bool pre_only_in) :
    num_heads(heads),
    pre_only(pre_only_in),
    qk_norm(qk_norm_in) {
    blocks["qkv"] = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    // A pre_only attention supplies query, key and value but has no output projection, which is
    // why post_attention asserts on the flag.
    if (!pre_only) {
        blocks["proj"] = std::make_shared<Linear>(dim, dim);
    }
    // The norms cover one head's width, not the whole one: 1536 / 24 = 64.
    const int64_t D = dim / heads;
    if (qk_norm == "rms") {
        blocks["ln_q"] = std::make_shared<RMSNorm>(D, kNormEps);
        blocks["ln_k"] = std::make_shared<RMSNorm>(D, kNormEps);
    } else if (qk_norm == "ln") {
        blocks["ln_q"] = std::make_shared<LayerNorm>(D, kNormEps);
        blocks["ln_k"] = std::make_shared<LayerNorm>(D, kNormEps);
    }
}

// Stops short of the attention itself, so that the caller can join these tensors with another
// stream's. The value is passed on without a norm.
QKV SelfAttention::pre_attention(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  t   = child<Linear>(*this, "qkv")->forward(ctx, x);
    auto           qkv = split_qkv(c, t);
    dade_tensor *  q = qkv[0], *k = qkv[1];
    if (normalises(qk_norm)) {
        const int64_t dim = q->ne[0], T = q->ne[1], N = q->ne[2], D = dim / num_heads;
        // The heads get a dimension of their own so that the norm runs over the D values of one
        // head; afterwards the tensors go back to [dim, T, N], the form JointBlock concatenates.
        q = dade_reshape_4d(c, q, D, num_heads, T, N);
        k = dade_reshape_4d(c, k, D, num_heads, T, N);
        // UnaryBlock stands for either norm type, so this path does not need to know whether
        // RMSNorm or LayerNorm was created.
        q = child<UnaryBlock>(*this, "ln_q")->forward(ctx, q);
        k = child<UnaryBlock>(*this, "ln_k")->forward(ctx, k);
        q = dade_reshape_3d(c, q, dim, T, N);
        k = dade_reshape_3d(c, k, dim, T, N);
    }
    return { q, k, qkv[2] };
}

dade_tensor * SelfAttention::post_attention(DADERunnerContext * ctx, dade_tensor * x) {
    DADE_ASSERT(!pre_only);
    return child<Linear>(*this, "proj")->forward(ctx, x);
}

// -- stream blocks --

int DismantledBlock::modulation_chunks(bool pre_only, bool self_attn) {
    // Six chunks are shift, scale and gate for the attention and the same for the MLP. Two are
    // shift and scale alone, as a pre_only block has no second half to gate. Nine add a shift,
    // scale and gate for attn2, and self_attn takes precedence over pre_only.
    return self_attn ? 9 : (pre_only ? 2 : 6);
}

DismantledBlock::DismantledBlock(int64_t hidden, int64_t heads, float mlp_ratio, const std::string & qk_norm,
                                 bool qkv_bias, bool pre_only_in, bool self_attn_in) :
    num_heads(heads),
    pre_only(pre_only_in),
    self_attn(self_attn_in) {
    blocks["norm1"] = std::make_shared<LayerNorm>(hidden, kNormEps, false);
    blocks["attn"]  = std::make_shared<SelfAttention>(hidden, heads, qk_norm, qkv_bias, pre_only);
    if (self_attn) {
        // The second attention is built with its output projection whatever pre_only says, since
        // post_attention_x needs it.
        blocks["attn2"] = std::make_shared<SelfAttention>(hidden, heads, qk_norm, qkv_bias, false);
    }
    if (!pre_only) {
        blocks["norm2"] = std::make_shared<LayerNorm>(hidden, kNormEps, false);
        // The MLP width is computed in float and truncated: 1536 * 4.0 gives 6144.
        blocks["mlp"]   = std::make_shared<Mlp>(hidden, int64_t(float(hidden) * mlp_ratio), hidden, true);
    }
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden, hidden * modulation_chunks(pre_only, self_attn));
}

// Meant for blocks without self_attn: their linear layer has 2 or 6 chunks, matching the split
// below, whereas a self_attn block has 9 and must go through pre_attention_x. JointBlock::forward
// makes that choice.
std::pair<QKV, StreamState> DismantledBlock::pre_attention(DADERunnerContext * ctx, dade_tensor * x,
                                                           dade_tensor * c) {
    dade_context * g = ctx->dade_ctx;
    const auto     m = modulation(ctx, *this, c, pre_only ? 2 : 6);
    dade_tensor *  h = modulate(g, child<LayerNorm>(*this, "norm1")->forward(ctx, x), m[0], m[1]);
    QKV            qkv = child<SelfAttention>(*this, "attn")->pre_attention(ctx, h);
    StreamState    s;
    if (!pre_only) {
        // Keeps x as it was before the norm, because the residual additions start from it. A
        // pre_only block leaves the state unfilled, and post_attention is not called for it.
        s = { x, m[2], m[3], m[4], m[5], nullptr };
    }
    return { qkv, s };
}

std::pair<std::pair<QKV, QKV>, StreamState> DismantledBlock::pre_attention_x(DADERunnerContext * ctx,
                                                                             dade_tensor * x, dade_tensor * c) {
    DADE_ASSERT(self_attn);
    dade_context * g    = ctx->dade_ctx;
    const auto     m    = modulation(ctx, *this, c, 9);
    // The norm runs once and both attentions read its result, each with its own shift and scale:
    // chunks 0 and 1 for the joint one, 6 and 7 for the second. Chunk 8 is the second gate.
    dade_tensor *  n    = child<LayerNorm>(*this, "norm1")->forward(ctx, x);
    QKV            qkv  = child<SelfAttention>(*this, "attn")->pre_attention(ctx, modulate(g, n, m[0], m[1]));
    QKV            qkv2 = child<SelfAttention>(*this, "attn2")->pre_attention(ctx, modulate(g, n, m[6], m[7]));
    return { { qkv, qkv2 }, StreamState{ x, m[2], m[3], m[4], m[5], m[8] } };
}

dade_tensor * DismantledBlock::post_attention(DADERunnerContext * ctx, dade_tensor * attn, const StreamState & s) {
    DADE_ASSERT(!pre_only);
    dade_context * g = ctx->dade_ctx;
    dade_tensor *  x = dade_add(g, s.x, gated(g, child<SelfAttention>(*this, "attn")->post_attention(ctx, attn),
                                              s.gate_msa));
    // norm2 reads x after the attention has been added, so the MLP sees the updated stream.
    dade_tensor *  h = modulate(g, child<LayerNorm>(*this, "norm2")->forward(ctx, x), s.shift_mlp, s.scale_mlp);
    return dade_add(g, x, gated(g, child<Mlp>(*this, "mlp")->forward(ctx, h), s.gate_mlp));
}

dade_tensor * DismantledBlock::post_attention_x(DADERunnerContext * ctx, dade_tensor * attn, dade_tensor * attn2,
                                                const StreamState & s) {
    DADE_ASSERT(!pre_only);
    dade_context * g = ctx->dade_ctx;
    dade_tensor *  x = dade_add(g, s.x, gated(g, child<SelfAttention>(*this, "attn")->post_attention(ctx, attn),
                                              s.gate_msa));
    // Both attention results come from the same normalised input and are added one after the
    // other, before the MLP step.
    x = dade_add(g, x, gated(g, child<SelfAttention>(*this, "attn2")->post_attention(ctx, attn2), s.gate_msa2));
    dade_tensor * h = modulate(g, child<LayerNorm>(*this, "norm2")->forward(ctx, x), s.shift_mlp, s.scale_mlp);
    return dade_add(g, x, gated(g, child<Mlp>(*this, "mlp")->forward(ctx, h), s.gate_mlp));
}

// The flags go to different sides: pre_only affects the context block alone, and self_attn_x the
// image block alone. The image side therefore has its second half in every joint block.
JointBlock::JointBlock(int64_t hidden, int64_t heads, float mlp_ratio, const std::string & qk_norm, bool qkv_bias,
                       bool pre_only, bool self_attn_x) {
    blocks["context_block"] =
        std::make_shared<DismantledBlock>(hidden, heads, mlp_ratio, qk_norm, qkv_bias, pre_only, false);
    blocks["x_block"] = std::make_shared<DismantledBlock>(hidden, heads, mlp_ratio, qk_norm, qkv_bias, false,
                                                          self_attn_x);
}

std::pair<dade_tensor *, dade_tensor *> JointBlock::forward(DADERunnerContext * ctx, dade_tensor * context,
                                                            dade_tensor * x, dade_tensor * c) {
    dade_context *    g  = ctx->dade_ctx;
    DismantledBlock * cb = child<DismantledBlock>(*this, "context_block");
    DismantledBlock * xb = child<DismantledBlock>(*this, "x_block");

    auto [cqkv, cstate] = cb->pre_attention(ctx, context, c);
    QKV         xqkv, xqkv2{};
    StreamState xstate;
    if (xb->self_attn) {
        auto both = xb->pre_attention_x(ctx, x, c);
        xqkv      = both.first.first;
        xqkv2     = both.first.second;
        xstate    = both.second;
    } else {
        auto one = xb->pre_attention(ctx, x, c);
        xqkv     = one.first;
        xstate   = one.second;
    }
    // Joined along the token dimension with the context first. The order has to be the same for q,
    // k and v, and the views below depend on it.
    dade_tensor * q = dade_concat(g, cqkv[0], xqkv[0], 1);
    dade_tensor * k = dade_concat(g, cqkv[1], xqkv[1], 1);
    dade_tensor * v = dade_concat(g, cqkv[2], xqkv[2], 1);
    dade_tensor * a = dade_ext_attention_ext(ctx, q, k, v, xb->num_heads, nullptr, false, ctx->flash_attn_enabled,
                                             1.0f, nullptr);  // [hidden, L + T, N]
    const int64_t L  = context->ne[1];
    const int64_t T  = x->ne[1];
    // The strides come from the joint tensor, so each batch step jumps over the other stream's
    // tokens. With L = 154 and T = 1024 the result has 1178 tokens: the context view covers 0 to
    // 153 and the image view starts at 154.
    dade_tensor * ca = dade_view_3d(g, a, a->ne[0], L, a->ne[2], a->nb[1], a->nb[2], 0);
    dade_tensor * xa = dade_view_3d(g, a, a->ne[0], T, a->ne[2], a->nb[1], a->nb[2], size_t(L) * a->nb[1]);

    // A null context tells the caller that this stream ends here; the context still took part in
    // the joint attention above.
    dade_tensor * new_context = cb->pre_only ? nullptr : cb->post_attention(ctx, ca, cstate);
    if (xb->self_attn) {
        // The second attention runs over the image tokens alone, using the tensors from attn2, so
        // no split is needed.
        dade_tensor * a2 = dade_ext_attention_ext(ctx, xqkv2[0], xqkv2[1], xqkv2[2], xb->num_heads, nullptr, false,
                                                  ctx->flash_attn_enabled, 1.0f, nullptr);
        x = xb->post_attention_x(ctx, xa, a2, xstate);
    } else {
        x = xb->post_attention(ctx, xa, xstate);
    }
    return { new_context, x };
}

FinalLayer::FinalLayer(int64_t hidden, int64_t p, int64_t C) {
    blocks["norm_final"]         = std::make_shared<LayerNorm>(hidden, kNormEps, false);
    // One token yields all values of its patch: p = 2 and C = 16 give 64 outputs, which
    // MMDiT::forward later unpatchifies.
    blocks["linear"]             = std::make_shared<Linear>(hidden, p * p * C, true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden, 2 * hidden);
}

dade_tensor * FinalLayer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c) {
    // Two chunks are enough, shift then scale, because there is no residual branch here that would
    // need a gate.
    const auto    m = modulation(ctx, *this, c, 2);
    dade_tensor * h = modulate(ctx->dade_ctx, child<LayerNorm>(*this, "norm_final")->forward(ctx, x), m[0], m[1]);
    return child<Linear>(*this, "linear")->forward(ctx, h);
}

} // namespace SD3
