// The Z-Image blocks' graphs. Modulation vectors [dim, B] are reshaped to
// [dim, 1, B] so that they apply to every token of their batch entry.
#include "model/diffusion/z_image/z_image_blocks.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "model/common/rope.h"

#include <algorithm>
#include <memory>
#include <string>

namespace ZImage {

namespace {

// The name must have been registered by the constructor, or the assertion stops the graph build.
// The cast itself is unchecked, so T has to be the very type the constructor stored under that
// name.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

constexpr float kOutScaleQuantised = 1.0f / 16.0f;
constexpr float kDownScale         = 1.0f / 128.0f;
constexpr float kKeyValueScale     = 1.0f / 128.0f;

// [dim, B] (or any shape whose ne[1] differs from the stream's) as [dim, 1, B].
dade_tensor * per_token(dade_context * c, dade_tensor * v, const dade_tensor * stream) {
    // A vector whose ne[1] already equals the stream's broadcasts as it stands. Otherwise [3840,
    // 2] beside a stream of 64 tokens becomes [3840, 1, 2], one row per batch entry that spreads
    // over its 64 tokens.
    if (v->ne[1] == stream->ne[1]) {
        return v;
    }
    return dade_reshape_3d(c, dade_cont(c, v), v->ne[0], 1, dade_nelements(v) / v->ne[0]);
}

} // namespace

// -- attention --

JointAttention::JointAttention(int64_t dim, int64_t hd, int64_t H, int64_t K, bool qk_norm_in, bool norm_weights,
                               bool split, float qk_eps) :
    head_dim(hd),
    num_heads(H),
    num_kv_heads(K),
    qk_norm(qk_norm_in),
    split_projections(split) {
    // The two layouts register different child names, and forward looks them up by the same flag,
    // so both places must change together. With dim 3840, hd 128 and H = K = 30 the fused
    // projection yields (30 + 60) * 128 = 11520 values per token, where the split one has three
    // outputs of 3840.
    if (split) {
        blocks["to_q"]     = std::make_shared<Linear>(dim, H * hd, false);
        blocks["to_k"]     = std::make_shared<Linear>(dim, K * hd, false);
        blocks["to_v"]     = std::make_shared<Linear>(dim, K * hd, false);
        blocks["to_out.0"] = std::make_shared<Linear>(H * hd, dim, false);
    } else {
        blocks["qkv"] = std::make_shared<Linear>(dim, (H + 2 * K) * hd, false);
        blocks["out"] = std::make_shared<Linear>(H * hd, dim, false);
    }
    // The norms are hd wide, not dim wide: they work on single heads, which is why forward splits
    // the projections into heads before it applies them.
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<RMSNorm>(hd, qk_eps, norm_weights);
        blocks["k_norm"] = std::make_shared<RMSNorm>(hd, qk_eps, norm_weights);
    }
}

// Nothing is copied: the three views share t's data and differ only in head count and byte offset.
// With H = 30 and K = 10 they start at heads 0, 30 and 40. Since they keep t's strides, a step to
// the next token still skips all 50 heads, so the views are not contiguous.
std::array<dade_tensor *, 3> JointAttention::fused_views(dade_context * c, dade_tensor * t, int64_t H, int64_t K) {
    const int64_t hd = t->ne[0], N = t->ne[2], B = t->ne[3];
    auto heads = [&](int64_t first, int64_t count) {
        return dade_view_4d(c, t, hd, count, N, B, t->nb[1], t->nb[2], t->nb[3], size_t(first) * t->nb[1]);
    };
    return { heads(0, H), heads(H, K), heads(H + K, K) };
}

dade_tensor * JointAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  N   = x->ne[1];
    const int64_t  B   = x->ne[2];
    Linear *       out = child<Linear>(*this, split_projections ? "to_out.0" : "out");
    const auto     w   = out->params.find("weight");
    // The weight's type is known only once the parameters exist, so the scale is chosen here and
    // not in the constructor. It is stored on the child and stays set for later graphs.
    if (w != out->params.end() && w->second != nullptr && dade_is_quantized(w->second->type)) {
        out->scale = kOutScaleQuantised;
    }
    const bool rocm = dv_backend_is(ctx->backend, "ROCm");

    dade_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (split_projections) {
        Linear * pq = child<Linear>(*this, "to_q");
        Linear * pk = child<Linear>(*this, "to_k");
        Linear * pv = child<Linear>(*this, "to_v");
        for (Linear * p : { pq, pk, pv, out }) {
            // The OR only ever adds the flag on ROCm; a projection that already forces f32 keeps
            // doing so on other backends.
            p->force_prec_f32 = p->force_prec_f32 || rocm;
        }
        q = dade_reshape_4d(c, pq->forward(ctx, x), head_dim, num_heads, N, B);
        k = dade_reshape_4d(c, pk->forward(ctx, x), head_dim, num_kv_heads, N, B);
        v = dade_reshape_4d(c, pv->forward(ctx, x), head_dim, num_kv_heads, N, B);
    } else {
        Linear * qkv = child<Linear>(*this, "qkv");
        for (Linear * p : { qkv, out }) {
            p->force_prec_f32 = p->force_prec_f32 || rocm;
        }
        dade_tensor * t = dade_reshape_4d(c, qkv->forward(ctx, x), head_dim, num_heads + 2 * num_kv_heads, N, B);
        const auto    views = fused_views(c, t, num_heads, num_kv_heads);
        q = views[0];
        k = views[1];
        v = views[2];
    }
    // Only q and k are normalised; v goes on as projected.
    if (qk_norm) {
        q = child<RMSNorm>(*this, "q_norm")->forward(ctx, q);
        k = child<RMSNorm>(*this, "k_norm")->forward(ctx, k);
    }
    // Positions enter through q and k alone. Their heads are folded into the batch dimension here,
    // while v keeps its [hd, K, N, B] layout on the way into the attention call.
    q = Rope::apply_rope(ctx, q, pe, true);  // [hd, N, H·B]
    k = Rope::apply_rope(ctx, k, pe, true);  // [hd, N, K·B]
    dade_tensor * a = dade_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled,
                                             kKeyValueScale, nullptr);  // [H·hd, N, B]
    return out->forward(ctx, a);
}

// -- feed-forward --

int64_t FeedForward::hidden_width(int64_t hidden, int64_t multiple, float multiplier) {
    // With hidden 3840, multiplier 8/3 and multiple 256 the product is 10240, already 40 * 256,
    // and it stays so: m = 10495, minus the remainder 255. A width of 10241 would go up to 10496.
    // A multiplier of zero or less skips the product and leaves just the rounding; multiple must
    // not be zero, as it is the divisor.
    if (multiplier > 0.0f) {
        hidden = int64_t(float(hidden) * multiplier);
    }
    const int64_t m = multiple + hidden - 1;
    return m - m % multiple;
}

FeedForward::FeedForward(int64_t dim, int64_t hidden, int64_t multiple, float multiplier) :
    hidden_dim(hidden_width(hidden, multiple, multiplier)) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden_dim, false);
    // Only this projection, back from the wide hidden size to dim, gets the down scale; w1 and w3
    // run without it.
    blocks["w2"] = std::make_shared<Linear>(hidden_dim, dim, false, false, false, kDownScale);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden_dim, false);
}

dade_tensor * FeedForward::forward(DADERunnerContext * ctx, dade_tensor * x) {
    Linear * w2 = child<Linear>(*this, "w2");
    // Set on the block itself, so the flag outlives this graph.
    if (dv_backend_is(ctx->backend, "Vulkan") || dv_backend_is(ctx->backend, "ROCm")) {
        w2->force_prec_f32 = true;
    }
    dade_tensor * gate = child<Linear>(*this, "w1")->forward(ctx, x);
    dade_tensor * up   = child<Linear>(*this, "w3")->forward(ctx, x);
    // The two halves are not interchangeable: SwiGLU passes just one of them, the gate from w1,
    // through SiLU before the product.
    return w2->forward(ctx, dade_swiglu_split(ctx->dade_ctx, gate, up));
}

// -- the transformer block --

JointTransformerBlock::JointTransformerBlock(int64_t /*layer_index*/, int64_t dim_in, int64_t hd, int64_t H, int64_t K,
                                             int64_t multiple, float multiplier, float norm_eps, bool qk_norm,
                                             bool modulation_in, bool norm_weights, bool split, float qk_eps) :
    dim(dim_in),
    modulation(modulation_in) {
    blocks["attention"]    = std::make_shared<JointAttention>(dim, hd, H, K, qk_norm, norm_weights, split, qk_eps);
    // The block's own dim is the base hidden size, so the real width comes from the multiplier and
    // the rounding in hidden_width.
    blocks["feed_forward"] = std::make_shared<FeedForward>(dim, dim, multiple, multiplier);
    // Each sublayer is normed twice, on its input (norm1) and on its output before the residual
    // add (norm2).
    for (const char * n : { "attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2" }) {
        blocks[n] = std::make_shared<RMSNorm>(dim, norm_eps, norm_weights);
    }
    if (modulation) {
        // One projection makes all four modulation vectors at once: for dim 3840 it maps 256
        // inputs to 15360 outputs, which forward cuts into four runs of 3840.
        blocks["adaLN_modulation.0"] = std::make_shared<Linear>(std::min<int64_t>(dim, 256), 4 * dim, true);
    }
}

dade_tensor * JointTransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                                             dade_tensor * mask, dade_tensor * adaln_input) {
    dade_context *   c     = ctx->dade_ctx;
    JointAttention * attn  = child<JointAttention>(*this, "attention");
    FeedForward *    ff    = child<FeedForward>(*this, "feed_forward");
    RMSNorm *        an1   = child<RMSNorm>(*this, "attention_norm1");
    RMSNorm *        an2   = child<RMSNorm>(*this, "attention_norm2");
    RMSNorm *        fn1   = child<RMSNorm>(*this, "ffn_norm1");
    RMSNorm *        fn2   = child<RMSNorm>(*this, "ffn_norm2");
    // A block built without modulation has no adaLN child, so a conditioning vector passed to it
    // is a caller's error and not something to ignore.
    if (!modulation) {
        DADE_ASSERT(adaln_input == nullptr);
        x = dade_add(c, x, an2->forward(ctx, attn->forward(ctx, an1->forward(ctx, x), pe, mask)));
        return dade_add(c, x, fn2->forward(ctx, ff->forward(ctx, fn1->forward(ctx, x))));
    }
    DADE_ASSERT(adaln_input != nullptr);
    dade_tensor * m = child<Linear>(*this, "adaLN_modulation.0")->forward(ctx, adaln_input);  // [4·dim, B]
    auto chunk      = [&](int64_t i) {
        // Chunk i starts at element i * dim of each row, so for dim 3840 chunk 2 starts at 7680.
        // The view keeps m's row stride of 4 * dim, hence the cont that packs it before per_token.
        dade_tensor * v = dade_view_2d(c, m, dim, m->ne[1], m->nb[1], size_t(i * dim) * m->nb[0]);
        return per_token(c, dade_cont(c, v), x);
    };
    // The order is fixed by the layout of the projection's weights: scale then gate for attention,
    // scale then gate for the feed-forward. There are no shift vectors.
    dade_tensor * s_a = chunk(0);
    dade_tensor * g_a = chunk(1);
    dade_tensor * s_f = chunk(2);
    dade_tensor * g_f = chunk(3);

    dade_tensor * h = an1->forward(ctx, x);
    // This is h * (1 + s_a), so a zero scale leaves the normed input unchanged.
    h               = dade_add(c, h, dade_mul(c, h, s_a));
    dade_tensor * a = an2->forward(ctx, attn->forward(ctx, h, pe, mask));
    // Tanh keeps the gate between -1 and 1; a gate of 0 drops the attention's contribution and
    // leaves x as it was.
    x               = dade_add(c, x, dade_mul(c, a, dade_tanh(c, g_a)));
    // The feed-forward reads x after the attention's residual add, so the two sublayers cannot be
    // reordered or run side by side.
    h               = fn1->forward(ctx, x);
    h               = dade_add(c, h, dade_mul(c, h, s_f));
    dade_tensor * f = fn2->forward(ctx, ff->forward(ctx, h));
    return dade_add(c, x, dade_mul(c, f, dade_tanh(c, g_f)));
}

// -- the final layer --

FinalLayer::FinalLayer(int64_t hidden_in, int64_t p, int64_t C) : hidden(hidden_in) {
    blocks["norm_final"]         = std::make_shared<LayerNorm>(hidden, 1e-6f, false, false);
    // One token becomes one patch: p = 2 and C = 16 give 64 values.
    blocks["linear"]             = std::make_shared<Linear>(hidden, p * p * C, true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(std::min<int64_t>(hidden, 256), hidden, true);
}

dade_tensor * FinalLayer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cond) {
    dade_context * c = ctx->dade_ctx;
    // The SiLU on the condition belongs to this layer alone; the transformer blocks feed theirs to
    // the projection as it is.
    dade_tensor *  s = child<Linear>(*this, "adaLN_modulation.1")->forward(ctx, dade_silu(c, cond));  // [hidden, B]
    dade_tensor *  h = child<LayerNorm>(*this, "norm_final")->forward(ctx, x);
    s                = per_token(c, s, h);
    // Scale only, as h * (1 + s), with neither a shift nor a gate.
    h                = dade_add(c, h, dade_mul(c, h, s));
    return child<Linear>(*this, "linear")->forward(ctx, h);
}

} // namespace ZImage
