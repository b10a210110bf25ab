// The Qwen Image 2.1 transformer's blocks and its forward step.
//
// Everything here adds graph nodes only. Tensors are [h, L, 1] token
// streams; a modulation pair [h, 2] holds the current timestep's column
// and timestep 0's.
#include "model/diffusion/qwen_image_21/qwen_image_21.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/runner.h"
#include "model/common/rope.h"
#include "model/diffusion/dit/dit.h"

#include <cstring>
#include <memory>

namespace Qwen {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// Yields null both for an unknown name and for a block of another type. The layer loop of
// forward_stage relies on this to pass over blocks that this stage does not hold.
template <typename T> std::shared_ptr<T> child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    return it == block.blocks.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

// Tokens [begin, end) of a [ne0, L, ...] tensor along ne1, contiguous.
dade_tensor * tokens(dade_context * c, dade_tensor * x, int64_t begin, int64_t end) {
    // The view skips begin whole rows of nb[1] bytes and keeps the strides of x; the copy then
    // makes the range contiguous, so it can be reshaped freely. With begin = 30 and end = 50 the
    // result has 20 tokens.
    return dade_cont(c, dade_view_3d(c, x, x->ne[0], end - begin, x->ne[2], x->nb[1], x->nb[2],
                                     size_t(begin) * x->nb[1]));
}

dade_tensor * concat_tokens(dade_context * c, dade_tensor * a, dade_tensor * b) {
    // A null a stands for nothing gathered yet, which lets loops start from a null accumulator
    // without treating their first round apart.
    return a == nullptr ? b : dade_concat(c, a, b, 1);
}

// Matches by part of the backend's name, with case taken into account. A null backend or a null
// name counts as no match, so precision is then left as it was.
bool full_precision_backend(dade_backend * backend) {
    if (backend == nullptr) {
        return false;
    }
    const char * name = dade_backend_name(backend);
    return name != nullptr && (std::strstr(name, "Vulkan") != nullptr || std::strstr(name, "ROCm") != nullptr);
}

} // namespace

// -- timestep embedding --

TimestepEmbedding::TimestepEmbedding(int64_t in_dim, int64_t embedding_dim, int64_t out_dim, int64_t cond_dim,
                                     bool bias) :
    in_dim(in_dim),
    embedding_dim(embedding_dim),
    out_dim(out_dim > 0 ? out_dim : embedding_dim),
    cond_dim(cond_dim > 0 ? cond_dim : 0),
    bias(bias) {
    // The parameters share their names with the members. Only the members hold the resolved
    // fallbacks, hence this-> for out_dim and cond_dim in this body: a plain out_dim of 0 would
    // create a layer with no outputs.
    blocks["linear_1"] = std::make_shared<Linear>(in_dim, embedding_dim, bias);
    if (this->cond_dim > 0) {
        blocks["cond_proj"] = std::make_shared<Linear>(this->cond_dim, in_dim, false);
    }
    blocks["linear_2"] = std::make_shared<Linear>(embedding_dim, this->out_dim, bias);
}

dade_tensor * TimestepEmbedding::forward(DADERunnerContext * ctx, dade_tensor * sample, dade_tensor * condition) {
    dade_context * c = ctx->dade_ctx;
    if (condition != nullptr) {
        // The projection exists only if the constructor was given a positive cond_dim, so passing
        // a condition to an embedding built without one stops at the assert.
        auto proj = child<Linear>(*this, "cond_proj");
        DADE_ASSERT(proj != nullptr);
        sample = dade_add(c, sample, proj->forward(ctx, condition));
    }
    dade_tensor * h = child<Linear>(*this, "linear_1")->forward(ctx, sample);
    // Overwriting h is possible because the output of linear_1 has no other reader.
    h               = dade_silu_inplace(c, h);
    return child<Linear>(*this, "linear_2")->forward(ctx, h);
}

// -- attention --

QwenImageAttention::QwenImageAttention(int64_t query_dim, int64_t head_dim, int64_t num_heads, int64_t out_dim,
                                       int64_t out_context_dim, bool proj_bias, bool out_bias, float eps) :
    head_dim(head_dim),
    num_heads(num_heads) {
    // A positive out_dim replaces both the inner width and the image output width; otherwise the
    // inner width is head_dim · num_heads and the output returns to query_dim. The inner width has
    // to be a multiple of head_dim for the split into heads.
    const int64_t inner  = out_dim > 0 ? out_dim : head_dim * num_heads;
    const int64_t output = out_dim > 0 ? out_dim : query_dim;
    const int64_t c_out  = out_context_dim > 0 ? out_context_dim : query_dim;
    // The text projections also take query_dim inputs, so both streams must have the same width
    // when they reach the attention.
    for (const char * n : { "to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj" }) {
        blocks[n] = std::make_shared<Linear>(query_dim, inner, proj_bias);
    }
    // These norms are as wide as one head, not the inner width, because they are applied after the
    // split into heads. Values get no norm.
    for (const char * n : { "norm_q", "norm_k", "norm_added_q", "norm_added_k" }) {
        blocks[n] = std::make_shared<RMSNorm>(head_dim, eps, true);
    }
    blocks["to_out.0"]   = std::make_shared<Linear>(inner, output, out_bias, false, false, 1.0f / 32.0f);
    blocks["to_add_out"] = std::make_shared<Linear>(inner, c_out, out_bias, false, false, 1.0f / 32.0f);
}

std::pair<dade_tensor *, dade_tensor *> QwenImageAttention::forward(DADERunnerContext * ctx, dade_tensor * img,
                                                                    dade_tensor * txt, dade_tensor * pe,
                                                                    dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    auto           proj_out = child<Linear>(*this, "to_out.0");
    if (full_precision_backend(ctx->backend)) {
        proj_out->force_prec_f32 = true;
    }
    const int64_t d = head_dim;
    auto heads = [&](dade_tensor * x, const char * linear, const char * norm) {
        dade_tensor * y = child<Linear>(*this, linear)->forward(ctx, x);
        // Splits the projected width into heads, giving [d, n, L, N]. The token and batch extents
        // are read from x, as y is replaced here.
        y               = dade_reshape_4d(c, y, d, y->ne[0] / d, x->ne[1], x->ne[2]);
        return norm == nullptr ? y : child<RMSNorm>(*this, norm)->forward(ctx, y);
    };
    const int64_t n     = child<Linear>(*this, "to_q")->out_features / d;
    const int64_t L_txt = txt->ne[1];
    const int64_t L_img = img->ne[1];
    // Joins along the token axis with text first. The rotary table has to follow the same order,
    // and the views that split the result below depend on it: text at offset 0, image L_txt rows
    // further on.
    dade_tensor * q = dade_concat(c, heads(txt, "add_q_proj", "norm_added_q"), heads(img, "to_q", "norm_q"), 2);
    dade_tensor * k = dade_concat(c, heads(txt, "add_k_proj", "norm_added_k"), heads(img, "to_k", "norm_k"), 2);
    dade_tensor * v = dade_concat(c, heads(txt, "add_v_proj", nullptr), heads(img, "to_v", nullptr), 2);
    q = Rope::apply_rope(ctx, q, pe, true);  // [d, L, n·N]
    k = Rope::apply_rope(ctx, k, pe, true);
    // k and v scaled down by 128 inside the attention, the result scaled
    // back: the same values with smaller intermediate products
    dade_tensor * out = dade_ext_attention_ext(ctx, q, k, v, n, mask, true, ctx->flash_attn_enabled, 1.0f / 128.0f,
                                               nullptr);  // [n·d, L_txt + L_img, N]
    dade_tensor * txt_out = dade_cont(c, dade_view_3d(c, out, out->ne[0], L_txt, out->ne[2], out->nb[1], out->nb[2], 0));
    dade_tensor * img_out = dade_cont(c, dade_view_3d(c, out, out->ne[0], L_img, out->ne[2], out->nb[1], out->nb[2],
                                                      size_t(L_txt) * out->nb[1]));
    return { proj_out->forward(ctx, img_out), child<Linear>(*this, "to_add_out")->forward(ctx, txt_out) };
}

QwenImage21Attention::QwenImage21Attention(const QwenImage21Config & config) :
    QwenImageAttention(config.hidden_size, config.attention_head_dim, config.num_heads(), 0, 0, false, false, 1e-6f) {
    // This attention runs a single stream that already holds text and image tokens, so the
    // text-side layers made by the base constructor are removed. If they stayed, loading would ask
    // for weights this model does not use.
    for (const char * n : { "add_q_proj", "add_k_proj", "add_v_proj", "norm_added_q", "norm_added_k", "to_add_out" }) {
        blocks.erase(n);
    }
}

// Works in three ways, by cache.mode: 1 stores the keys and values of the first token_count tokens
// while computing normally, 2 reads them back and gets just the tokens behind that prefix in x,
// and other values run without a cache.
dade_tensor * QwenImage21Attention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                                            const std::vector<QwenImage21Segment> & segments,
                                            const std::vector<dade_tensor *> & masks,
                                            const QwenImage21PrefixCache & cache) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  d = head_dim;
    const int64_t  n = x->ne[0] / d;
    const int64_t  L = x->ne[1];
    auto heads = [&](const char * name) {
        return dade_reshape_4d(c, child<Linear>(*this, name)->forward(ctx, x), d, n, L, 1);
    };
    dade_tensor * q = child<RMSNorm>(*this, "norm_q")->forward(ctx, heads("to_q"));
    dade_tensor * k = child<RMSNorm>(*this, "norm_k")->forward(ctx, heads("to_k"));
    dade_tensor * v = heads("to_v");  // [d, n, L, 1]
    // Positions are applied before anything is cached, so stored keys already carry theirs. In
    // mode 2, pe therefore covers the tokens in x and not the prefix.
    q = Rope::apply_rope(ctx, q, pe, true);  // [d, L, n]
    k = Rope::apply_rope(ctx, k, pe, true);

    auto attend = [&](dade_tensor * qs, dade_tensor * ks, dade_tensor * vs, dade_tensor * mask) {
        bool          used_flash = false;
        dade_tensor * o = dade_ext_attention_ext(ctx, qs, ks, vs, n, mask, true, ctx->flash_attn_enabled, 1.0f,
                                                 &used_flash);
        // The flag gathers over all calls: one attention that did not use the flash path turns it
        // false, and it stays false. It has to be true before the first call to mean anything at
        // the end.
        if (cache.flag != nullptr) {
            *cache.flag = *cache.flag && used_flash;
        }
        return o;
    };

    dade_tensor * out = nullptr;
    // Queries come from the new tokens alone, while keys and values are the stored prefix followed
    // by the new ones. With 30 cached and 20 new tokens, 20 queries look at 50 keys. No mask is
    // passed, so each new token sees all of them.
    if (cache.mode == 2) {
        dade_tensor * pk = ctx->get_cache_tensor ? ctx->get_cache_tensor(cache.key_name + ".k") : nullptr;
        dade_tensor * pv = ctx->get_cache_tensor ? ctx->get_cache_tensor(cache.key_name + ".v") : nullptr;
        DADE_ASSERT(pk != nullptr && pv != nullptr);
        const int64_t P = cache.token_count;
        // The stored type may differ from the freshly computed one, since it is chosen through
        // cache.type on writing; both parts of a concatenation need the same type.
        if (pk->type != k->type) {
            pk = dade_cast(c, pk, k->type);
        }
        if (pv->type != v->type) {
            pv = dade_cast(c, pv, v->type);
        }
        // The token axis differs: after the rotary step k is [d, L, n], while v is still [d, n,
        // L]. That is why keys are joined along axis 1 and values along axis 2, and why the two
        // reshapes order P and n differently.
        dade_tensor * kk = dade_concat(c, dade_reshape_4d(c, pk, d, P, n, 1), k, 1);
        dade_tensor * vv = dade_concat(c, dade_reshape_4d(c, pv, d, n, P, 1), dade_cont(c, v), 2);
        out              = attend(q, kk, vv, nullptr);
    } else {
        if (cache.mode == 1) {
            const int64_t P = cache.token_count;
            if (ctx->gf != nullptr) {
                // Puts q and what it depends on into the graph ahead of the key and value rows
                // captured below.
                dade_build_forward_expand(ctx->gf, q);
            }
            dade_tensor * rk = dade_cont(c, dade_view_3d(c, k, d, P, n, k->nb[1], k->nb[2], 0));
            // Flattens [d, P, n] to [d · n, P] for storage. For keys this is a change of shape
            // without a transpose, so a column is not one token's key; the reading side has to
            // restore [d, P, n] exactly, as it does.
            rk               = dade_reshape_2d(c, rk, d * n, P);
            if (rk->type != cache.type) {
                rk = dade_cast(c, rk, cache.type);
            }
            mark_graph_cut(rk, cache.cut_group, "k");
            dade_tensor * rv = dade_cont(c, dade_view_3d(c, v, d, n, P, v->nb[1], v->nb[2], 0));
            rv               = dade_reshape_2d(c, rv, d * n, P);
            if (rv->type != cache.type) {
                rv = dade_cast(c, rv, cache.type);
            }
            mark_graph_cut(rv, cache.cut_group, "v");
            if (ctx->cache_tensor) {
                // The names end in ".k" and ".v", the same ones the reading branch asks for.
                // Without a cache_tensor callback nothing is stored and the attention still
                // computes its normal result.
                ctx->cache_tensor(cache.key_name + ".k", rk);
                ctx->cache_tensor(cache.key_name + ".v", rv);
            }
        }
        // Each segment attends to the tokens from 0 to its own end, never to later ones. For
        // segments [0, 10), [10, 30) and [30, 50), the second sends 20 queries to 30 keys. The
        // outputs are joined in order, so the segments have to cover the tokens in sequence,
        // without gaps or overlap.
        for (size_t s = 0; s < segments.size(); ++s) {
            const QwenImage21Segment & g  = segments[s];
            dade_tensor *              qs = dade_cont(c, dade_view_3d(c, q, d, g.end - g.start, n, q->nb[1], q->nb[2],
                                                                      size_t(g.start) * q->nb[1]));
            dade_tensor * ks = g.end == L ? k : dade_cont(c, dade_view_3d(c, k, d, g.end, n, k->nb[1], k->nb[2], 0));
            dade_tensor * vs = dade_view_4d(c, v, d, n, g.end, 1, v->nb[1], v->nb[2], v->nb[3], 0);
            // The mask list may be shorter than the segment list; segments beyond its end run
            // without a mask.
            dade_tensor * m  = s < masks.size() ? masks[s] : nullptr;
            out              = concat_tokens(c, out, attend(qs, ks, vs, m));
        }
    }
    auto proj = child<Linear>(*this, "to_out.0");
    if (full_precision_backend(ctx->backend)) {
        proj->force_prec_f32 = true;
    }
    return proj->forward(ctx, out);
}

// -- norms and the text projection --

dade_tensor * QwenImage21ZeroCenterRMSNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = params["weight"];
    // A weight adapter supplies a patched tensor for this graph, looked up under the full weight
    // name. The stored parameter is read here and not replaced.
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(c, ctx->backend, w, prefix + "weight");
    }
    dade_tensor * y = dade_rms_norm(c, x, eps);
    // The weight is stored as an offset from 1: the result is y · (1 + w), so a weight of 0 leaves
    // the plain RMS norm and 0.5 makes the output half as large again.
    return dade_add(c, y, dade_mul(c, y, w));
}

QwenImage21TextProjection::QwenImage21TextProjection(const QwenImage21Config & config) {
    blocks["text_norm"] = std::make_shared<QwenImage21ZeroCenterRMSNorm>(config.context_dim, 1e-6f, true);
    blocks["in_layer"]  = std::make_shared<Linear>(config.context_dim, config.hidden_size, false);
    blocks["out_layer"] = std::make_shared<Linear>(config.hidden_size, config.hidden_size, false);
}

dade_tensor * QwenImage21TextProjection::forward(DADERunnerContext * ctx, dade_tensor * rows) {
    dade_tensor * h = child<QwenImage21ZeroCenterRMSNorm>(*this, "text_norm")->forward(ctx, rows);
    h               = child<Linear>(*this, "in_layer")->forward(ctx, h);
    h               = dade_ext_gelu(ctx->dade_ctx, dade_cont(ctx->dade_ctx, h), false);
    return child<Linear>(*this, "out_layer")->forward(ctx, h);
}

// -- the block --

QwenImage21TransformerBlock::QwenImage21TransformerBlock(const QwenImage21Config & config) :
    gated_mlp(config.gated_mlp) {
    const int64_t h = config.hidden_size, m = config.mlp_hidden_dim;
    blocks["img_norm1"] = std::make_shared<LayerNorm>(h, 1e-6f, false);
    blocks["img_norm2"] = std::make_shared<LayerNorm>(h, 1e-6f, false);
    blocks["attn"]      = std::make_shared<QwenImage21Attention>(config);
    // Two layouts of the same gated layer, chosen to fit the names in the weights: either one
    // layer producing gate and value together, 2 · m wide, or two layers of m. Both end with m
    // values for "img_mlp.out".
    if (gated_mlp) {
        blocks["img_mlp.gate_up"] = std::make_shared<Linear>(h, 2 * m, false);
    } else {
        blocks["img_mlp.proj"]       = std::make_shared<Linear>(h, m, false);
        blocks["img_mlp.gate_layer"] = std::make_shared<Linear>(h, m, false);
    }
    blocks["img_mlp.out"] = std::make_shared<Linear>(m, h, false);
}

// Applies one modulation pair to a token stream. The first P tokens use column 1, timestep 0's,
// and the rest column 0, the current timestep's. With P = 30 and 50 tokens, tokens 0 to 29 get
// column 1 and 30 to 49 column 0.
dade_tensor * QwenImage21TransformerBlock::modulate(DADERunnerContext * ctx, dade_tensor * v, dade_tensor * pair,
                                                    int64_t P, bool gate) {
    dade_context * c     = ctx->dade_ctx;
    const int64_t  h     = pair->ne[0];
    auto           column = [&](int64_t j) {
        // Picks one column as [h, 1], which spreads over the tokens of a part. Gates pass through
        // tanh, which keeps them between −1 and 1, and multiply alone; scales multiply by 1 + col,
        // so a zero scale changes nothing while a zero gate removes the branch.
        dade_tensor * col = dade_view_2d(c, pair, h, 1, pair->nb[1], size_t(j) * pair->nb[1]);
        return gate ? dade_tanh(c, col) : col;
    };
    // v * (col + 1) as v + v * col: no constant tensor needed
    auto apply = [&](dade_tensor * part, int64_t j) {
        dade_tensor * col = column(j);
        return gate ? dade_mul(c, part, col) : dade_add(c, part, dade_mul(c, part, col));
    };
    const int64_t L = v->ne[1];
    // Without a prefix the whole stream takes the current timestep's column, and no empty part is
    // built.
    if (P <= 0) {
        return apply(v, 0);
    }
    dade_tensor * head = apply(tokens(c, v, 0, P), 1);
    dade_tensor * tail = apply(tokens(c, v, P, L), 0);
    return dade_concat(c, head, tail, 1);
}

dade_tensor * QwenImage21TransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x,
                                                   const std::vector<dade_tensor *> & mods, dade_tensor * pe,
                                                   const QwenImage21Layout & layout,
                                                   const std::vector<dade_tensor *> & masks,
                                                   const QwenImage21PrefixCache & cache) {
    dade_context * c = ctx->dade_ctx;
    // In mode 2 the stream holds no prefix tokens, as those come from the cache, so the current
    // timestep's column applies to all of it. Using the layout's count here would give image
    // tokens timestep 0's modulation.
    const int64_t  P = cache.mode == 2 ? 0 : layout.prefix_tokens;
    dade_tensor *  n1 = child<LayerNorm>(*this, "img_norm1")->forward(ctx, x);
    // The four pairs are used in a fixed order: 0 scales the attention input, 1 gates its output,
    // 2 scales the feed-forward input and 3 gates its output. There are no shifts in this model.
    dade_tensor *  a  = child<QwenImage21Attention>(*this, "attn")
                         ->forward(ctx, modulate(ctx, n1, mods[0], P, false), pe, layout.segments, masks, cache);
    x                 = dade_add(c, x, modulate(ctx, a, mods[1], P, true));
    dade_tensor * g2  = modulate(ctx, child<LayerNorm>(*this, "img_norm2")->forward(ctx, x), mods[2], P, false);
    dade_tensor * act = nullptr;
    if (gated_mlp) {
        act = dade_ext_silu_act(c, child<Linear>(*this, "img_mlp.gate_up")->forward(ctx, g2), true);
    } else {
        dade_tensor * gate = child<Linear>(*this, "img_mlp.gate_layer")->forward(ctx, g2);
        dade_tensor * up   = child<Linear>(*this, "img_mlp.proj")->forward(ctx, g2);
        // The gate goes through SiLU and the value does not, so the two layers are not
        // interchangeable although their shapes are equal.
        act                = dade_mul(c, up, dade_silu(c, gate));
    }
    dade_tensor * y = child<Linear>(*this, "img_mlp.out")->forward(ctx, act);
    return dade_add(c, x, modulate(ctx, y, mods[3], P, true));
}

// -- the model --

QwenImage21Model::QwenImage21Model(const QwenImage21Config & config_in) : config(config_in) {
    const int64_t h = config.hidden_size;
    // One model may be run in several stages, each holding part of the layers. The stage with the
    // embedders turns raw inputs into tokens, the one with the final layer produces the latent,
    // and stages in between pass a packed tensor along.
    if (config.holds_embedders()) {
        blocks["time_text_embed.timestep_embedder"] = std::make_shared<TimestepEmbedding>(256, h, 0, 0, false);
        blocks["txt_in"]       = std::make_shared<QwenImage21TextProjection>(config);
        blocks["img_in"]       = std::make_shared<Linear>(config.in_channels, h, false);
        blocks["modulation.1"] = std::make_shared<Linear>(h, 4 * h, false);
    }
    if (config.holds_final_layer()) {
        blocks["norm_out.linear"] = std::make_shared<Linear>(h, h, false);
        blocks["norm_out.norm"]   = std::make_shared<LayerNorm>(h, 1e-6f, false);
        blocks["proj_out"]        = std::make_shared<Linear>(h, config.out_channels, false);
    }
    for (int32_t n = 0; n < config.num_layers; ++n) {
        if (config.holds_block(n)) {
            blocks["transformer_blocks." + std::to_string(n)] = std::make_shared<QwenImage21TransformerBlock>(config);
        }
    }
}

dade_tensor * QwenImage21Model::forward_stage(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                              dade_tensor * context, const std::vector<dade_tensor *> & refs,
                                              dade_tensor * hop, dade_tensor * pe, const QwenImage21Layout & layout,
                                              const std::vector<dade_tensor *> & masks,
                                              const QwenImage21PrefixCache & cache, int64_t width, int64_t height) {
    dade_context *             c = ctx->dade_ctx;
    const int64_t              h = config.hidden_size;
    const bool                 read = cache.mode == 2;
    dade_tensor *              stream = nullptr;
    std::vector<dade_tensor *> mods(4, nullptr);
    dade_tensor *              e = nullptr;

    if (!config.holds_embedders()) {
        DADE_ASSERT(hop != nullptr && hop->ne[2] == 1);
        DADE_ASSERT(hop->ne[0] == config.hidden_size);
        // The incoming tensor carries ten extra columns behind the tokens: four modulation pairs
        // of two columns each and the timestep embedding pair. The token count that remains has to
        // equal the number of positions in the layout.
        const int64_t n_tok = hop->ne[1] - 10;
        DADE_ASSERT(n_tok == static_cast<int64_t>(layout.positions.size()));
        stream = tokens(c, hop, 0, n_tok);
        for (int k = 0; k < 4; ++k) {
            // With 100 tokens the pairs lie at columns 100–101, 102–103, 104–105 and 106–107, and
            // the embedding at 108–109. This order mirrors the packing at the end of this method
            // and must change together with it.
            mods[size_t(k)] = dade_reshape_2d(c, tokens(c, hop, n_tok + 2 * k, n_tok + 2 * k + 2), h, 2);
        }
        e = dade_reshape_2d(c, tokens(c, hop, n_tok + 8, n_tok + 10), h, 2);
    } else {
        // Multiplying by 0 gives the second timestep without a new graph input. The two run
        // through the embedder as one batch, the current timestep in column 0 and timestep 0 in
        // column 1. The pairs are two columns wide, so timesteps has to hold a single value.
        dade_tensor * t2   = dade_concat(c, timesteps, dade_scale(c, timesteps, 0.0f), 0);
        dade_tensor * temb = dade_ext_timestep_embedding(c, t2, 256, 10000, 1.0f);  // [256, 2]
        temb = child<TimestepEmbedding>(*this, "time_text_embed.timestep_embedder")->forward(ctx, temb);
        e    = dade_silu(c, temb);  // [h, 2]
        dade_tensor * m = child<Linear>(*this, "modulation.1")->forward(ctx, e);  // [4h, 2]
        for (int k = 0; k < 4; ++k) {
            // Cuts h rows out of each column of 4 · h, starting at k · h. Such a view leaves gaps
            // between its columns, and the copy closes them before the pairs are reshaped or
            // joined.
            mods[size_t(k)] = dade_cont(c, dade_view_2d(c, m, h, m->ne[1], m->nb[1], size_t(k) * size_t(h) * m->nb[0]));
        }
        auto img_tokens = [&](dade_tensor * latent) {
            dade_tensor * p = DiT::patchify(c, latent, 1, 1, true);  // [i, w·h, 1]
            return child<Linear>(*this, "img_in")->forward(ctx, p);
        };
        // When the cache is read, just the latent being generated becomes tokens. Text and
        // references are represented by the stored keys and values, so context and refs are not
        // touched.
        if (read) {
            stream = img_tokens(x);
        } else {
            // a prompt of no text (no text segment) needs no projection
            dade_tensor * txt = nullptr;
            for (const QwenImage21Segment & s : layout.segments) {
                dade_tensor * part = nullptr;
                if (s.slot < 0) {
                    // The prompt is projected once, at the first text segment, and later text
                    // segments take their rows from that result.
                    if (txt == nullptr) {
                        DADE_ASSERT(context != nullptr);
                        txt = child<QwenImage21TextProjection>(*this, "txt_in")->forward(ctx, context);
                        txt = dade_reshape_3d(c, txt, h, txt->ne[1], 1);
                    }
                    // source is the segment's first row in the prompt, which is separate from its
                    // place in the stream: start = 20, end = 30 and source = 5 puts prompt rows 5
                    // to 14 at stream tokens 20 to 29.
                    part = tokens(c, txt, s.source, s.source + (s.end - s.start));
                } else {
                    // A slot below the number of references selects that reference, and a slot
                    // equal to it selects the latent being generated. With two references, slots 0
                    // and 1 are the references and 2 is x.
                    dade_tensor * latent = size_t(s.slot) == refs.size() ? x : refs[size_t(s.slot)];
                    part                 = img_tokens(latent);
                }
                part   = dade_reshape_3d(c, part, h, part->ne[1], 1);
                stream = concat_tokens(c, stream, part);
            }
        }
        stream = dade_reshape_3d(c, stream, h, stream->ne[1], 1);
        mark_graph_cut(stream, "qwen_image_2_1.prelude", "joint");
    }

    for (int32_t n = 0; n < config.num_layers; ++n) {
        auto block = child<QwenImage21TransformerBlock>(*this, "transformer_blocks." + std::to_string(n));
        // A block held by another stage is skipped without an error; its index is still counted,
        // so names stay the same whatever the split.
        if (block == nullptr) {
            continue;
        }
        QwenImage21PrefixCache own = cache;
        // Each block gets its own copy of the cache record with the block number added, so "base"
        // becomes "base.3" for block 3 and the attention adds ".k" or ".v". Without the number,
        // all blocks would write to the same two entries.
        own.key_name               = cache.key_name + "." + std::to_string(n);
        own.cut_group              = "qwen_image_2_1.transformer_blocks." + std::to_string(n);
        stream                     = block->forward(ctx, stream, mods, pe, layout, masks, own);
        mark_graph_cut(stream, own.cut_group, "joint");
    }

    if (config.holds_final_layer()) {
        // Text and reference tokens have done their work in the attention and are dropped before
        // the final norm. In mode 2 the stream consists of the image alone, and cutting it again
        // would remove image tokens.
        dade_tensor * img = read ? stream : tokens(c, stream, layout.prefix_tokens, stream->ne[1]);
        // Column 0 is the current timestep's, the one that applies to the generated image. The
        // final norm takes a scale from it and no shift.
        dade_tensor * e0  = dade_view_2d(c, e, h, 1, e->nb[1], 0);
        dade_tensor * s   = child<Linear>(*this, "norm_out.linear")->forward(ctx, e0);  // [h, 1]
        dade_tensor * y   = child<LayerNorm>(*this, "norm_out.norm")->forward(ctx, img);
        y                 = dade_add(c, y, dade_mul(c, y, s));
        dade_tensor * out = child<Linear>(*this, "proj_out")->forward(ctx, y);  // [o, W·H]
        // With a patch size of 1 each token is one latent position, so width · height must equal
        // the number of image tokens left above.
        out               = DiT::unpatchify(c, out, height, width, 1, 1, true);
        return out;
    }
    dade_tensor * out = stream;
    // Packs what the next stage needs behind the tokens, which adds 4 · 2 + 2 = 10 columns. The
    // next stage then needs no timestep input of its own, and it unpacks in this same order.
    for (dade_tensor * r : { mods[0], mods[1], mods[2], mods[3], e }) {
        out = dade_concat(c, out, dade_reshape_3d(c, dade_cont(c, r), h, 2, 1), 1);
    }
    return out;
}

} // namespace Qwen
