// MOSS-Image's configuration detection, its blocks and its model's graph.
//
// Detection reads the sizes from a handful of tensors' shapes and the depth
// from the largest block number, bounded so that a damaged name cannot
// declare millions of blocks; validation refuses sizes no model could be
// built from before any tensor is made, so a bad file fails its load with
// a message instead of dividing by zero.
#include "model/diffusion/moss_image/moss_image.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/runner.h"
#include "model/common/block_count.h"
#include "model/common/rope.h"
#include "model/diffusion/dit/dit.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace MOSSImage {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// Takes MOSS-Image from weight shapes to a compute graph. Detection fills a configuration,
// validate refuses impossible sizes, and the constructors register sub-blocks under their weight
// names, by which the forward methods look them up again. Detection and the constructors do not
// call validate themselves, so it has to be run between them. In the model's graph the text is
// first refined by two blocks of its own, then joined behind the image tokens for the layer stack,
// and only the image rows are turned back into a latent. The layers share one modulation vector
// made from the time embedding.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    // The cast is unchecked: T has to be the very type the constructor registered under this name.
    return static_cast<T *>(it->second.get());
}

dade_tensor * linear(DADERunnerContext * ctx, DADEBlock & block, const std::string & name, dade_tensor * x) {
    return child<Linear>(block, name)->forward(ctx, x);
}

dade_tensor * norm(DADERunnerContext * ctx, DADEBlock & block, const std::string & name, dade_tensor * x) {
    return child<RMSNorm>(block, name)->forward(ctx, x);
}

// Chunk k of a modulation vector: values [k·dim, (k + 1)·dim).
dade_tensor * chunk(dade_context * c, dade_tensor * m, int64_t dim, int64_t k) {
    return dade_ext_slice(c, m, 0, k * dim, (k + 1) * dim, true);
}

// a + a·scale + shift, as the model writes its modulation.
dade_tensor * modulate(dade_context * c, dade_tensor * a, dade_tensor * shift, dade_tensor * scale) {
    // A scale and shift of zero leave a unchanged, since the scaled part is added to a instead of
    // replacing it.
    return dade_add(c, dade_add(c, a, dade_mul(c, a, scale)), shift);
}

// Attention over the normalised tokens a [dim, n, 1] through the block's
// qkv and output projections, queries and keys normed per head and turned
// by the rotary table in split halves.
dade_tensor * attention(DADERunnerContext * ctx, DADEBlock & block, const MOSSImageConfig & config, dade_tensor * a,
                        dade_tensor * pe, const std::string & qkv_name, const std::string & out_name) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  dim = config.dim, hd = config.head_dim, heads = config.heads(), n = a->ne[1];
    dade_tensor *  qkv = linear(ctx, block, qkv_name, a);
    // Cuts one third out of each token's qkv output and splits it into heads. With dim 16 and
    // head_dim 8, part(1) takes values 16 to 31 as two heads of 8. The split comes before the
    // norms because these are head_dim wide.
    auto           part = [&](int64_t k) {
        return dade_reshape_4d(c, dade_ext_slice(c, qkv, 0, k * dim, (k + 1) * dim, true), hd, heads, n, 1);
    };
    dade_tensor * q = norm(ctx, block, "q_norm", part(0));
    dade_tensor * k = norm(ctx, block, "k_norm", part(1));
    dade_tensor * v = part(2);
    // Only queries and keys are turned; the values carry no position. The table needs one row for
    // each of the n tokens, in the same order.
    q               = Rope::apply_rope(ctx, q, pe, false);
    k               = Rope::apply_rope(ctx, k, pe, false);
    dade_tensor * o =
        dade_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f, nullptr);
    return linear(ctx, block, out_name, o);
}

} // namespace

// -- configuration --

MOSSImageConfig MOSSImageConfig::detect_from_weights(const TensorStorageMap & tensor_storage_map,
                                                     const std::string & prefix) {
    // A size whose tensor is not found keeps the value MOSSImageConfig starts with.
    MOSSImageConfig   c;
    int64_t           counter = 0;
    // The dot keeps a prefix such as "model" from also matching names that begin with "model2".
    const std::string stem    = prefix + ".";
    const std::string layers  = "layers.";
    for (const auto & [name, t] : tensor_storage_map) {
        if (name.rfind(stem, 0) != 0) {
            continue;
        }
        const std::string key = name.substr(stem.size());
        if (key == "video_embedder.weight") {
            // A Linear weight is stored as [inputs, outputs], so this one tensor gives both the
            // latent channels and the model width.
            c.channels = t.ne[0];
            c.dim      = t.ne[1];
        } else if (key == "text_embedder.proj.weight") {
            c.text_dim = t.ne[0];
        } else if (key == "layers.0.proj.ffn_down.weight") {
            // ffn_down maps back from the feed-forward width, which is therefore its input axis.
            c.ffn_dim = t.ne[0];
        } else if (key == "layers.0.q_norm.weight") {
            c.head_dim = t.ne[0];
        } else if (key == "time_embedding.0.weight") {
            c.time_dim = t.ne[0];
        }
        // Tested apart from the chain above, because a name like layers.0.q_norm.weight gives both
        // a size and a block number.
        if (key.rfind(layers, 0) == 0) {
            const std::string rest = key.substr(layers.size());
            if (rest.empty() || rest[0] < '0' || rest[0] > '9') {
                throw std::runtime_error("MOSS-Image: tensor '" + name + "' has no block number after \"layers.\"");
            }
            // The depth is the largest number plus one, not a count of blocks: weights for layers
            // 0 and 2 alone still give a depth of 3.
            counter = std::max(counter, dv::checked_block_index(rest, name) + 1);
        }
    }
    // Without any numbered layer the depth keeps its initial value and nothing is logged.
    if (counter != 0) {
        c.depth = counter;
        LOG_DEBUG("moss_image: dim = %lld, ffn_dim = %lld, depth = %lld, head_dim = %lld", (long long) c.dim,
                  (long long) c.ffn_dim, (long long) c.depth, (long long) c.head_dim);
    }
    return c;
}

void MOSSImageConfig::validate() const {
    // Throws, so the first problem found is the one reported.
    auto fail = [](const std::string & what) { throw std::runtime_error("MOSS-Image: " + what); };
    for (const auto & [name, v] : { std::pair<const char *, int64_t>{ "dim", dim }, { "ffn_dim", ffn_dim },
                                    { "text_dim", text_dim }, { "channels", channels }, { "head_dim", head_dim },
                                    { "time_dim", time_dim } }) {
        // Has to come before the remainder tests, where a head_dim of zero would divide by zero.
        if (v <= 0) {
            fail(std::string(name) + " " + std::to_string(v) + " is not positive");
        }
    }
    // For example, dim 3072 with head_dim 128 gives 24 heads; a remainder would leave the reshape
    // into heads with values over.
    if (dim % head_dim != 0) {
        fail("dim " + std::to_string(dim) + " is not a whole number of heads of head_dim " + std::to_string(head_dim));
    }
    // four rotary axes of head_dim / 4 features, each an even number of
    // rotated pairs' halves
    if (head_dim % 8 != 0) {
        // A head_dim of 36 ends up here: it divides by four, but an axis of 9 features cannot be
        // paired. 128 gives four axes of 32.
        fail("head_dim " + std::to_string(head_dim) +
             " does not split into four rotary axes of an even width (head_dim / 4 must be even)");
    }
}

// -- activations --

dade_tensor * capped_silu(dade_context * c, dade_tensor * g) {
    // Computes 4·tanh(g/4)·sigmoid(g): close to SiLU for small g, but never above 4. At g = 2 it
    // gives about 1.63 where SiLU gives 1.76.
    return dade_mul(c, dade_scale(c, dade_tanh(c, dade_scale(c, g, 0.25f)), 4.0f), dade_sigmoid(c, g));
}

dade_tensor * softcap(dade_context * c, dade_tensor * u) {
    // Computes 25·tanh(u/25), as 0.04 is 1/25. Small values pass almost unchanged, while 100 comes
    // out at about 24.98. The two factors are reciprocals and have to change together.
    return dade_scale(c, dade_tanh(c, dade_scale(c, u, 0.04f)), 25.0f);
}

// -- blocks --

TextBlock::TextBlock(const MOSSImageConfig & c) : config(c) {
    blocks["norm1"]    = std::make_shared<RMSNorm>(c.dim, 1e-6f);
    blocks["norm2"]    = std::make_shared<RMSNorm>(c.dim, 1e-6f);
    // Sized head_dim, not dim, because attention norms each head separately.
    blocks["q_norm"]   = std::make_shared<RMSNorm>(c.head_dim, 1e-6f);
    blocks["k_norm"]   = std::make_shared<RMSNorm>(c.head_dim, 1e-6f);
    blocks["qkv"]      = std::make_shared<Linear>(c.dim, 3 * c.dim, true);
    blocks["proj"]     = std::make_shared<Linear>(c.dim, c.dim, true);
    blocks["ffn_up"]   = std::make_shared<Linear>(c.dim, c.ffn_dim, true);
    blocks["ffn_gate"] = std::make_shared<Linear>(c.dim, c.ffn_dim, true);
    blocks["ffn_down"] = std::make_shared<Linear>(c.ffn_dim, c.dim, true);
}

dade_tensor * TextBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe) {
    dade_context * c = ctx->dade_ctx;
    // The second half of the block reads x after this update, so the two residual steps cannot be
    // swapped or run side by side. No modulation enters, which leaves the text blocks independent
    // of the timestep.
    x = dade_add(c, x, attention(ctx, *this, config, norm(ctx, *this, "norm1", x), pe, "qkv", "proj"));
    dade_tensor * b = norm(ctx, *this, "norm2", x);
    // The gate is capped at 4 and the other factor at 25, so no value entering ffn_down exceeds
    // 100 in magnitude.
    dade_tensor * f =
        dade_mul(c, capped_silu(c, linear(ctx, *this, "ffn_gate", b)), softcap(c, linear(ctx, *this, "ffn_up", b)));
    return dade_add(c, x, linear(ctx, *this, "ffn_down", f));
}

Block::Block(const MOSSImageConfig & c) : config(c) {
    blocks["norm1"]            = std::make_shared<RMSNorm>(c.dim, 1e-6f);
    blocks["norm2"]            = std::make_shared<RMSNorm>(c.dim, 1e-6f);
    blocks["q_norm"]           = std::make_shared<RMSNorm>(c.head_dim, 1e-6f);
    blocks["k_norm"]           = std::make_shared<RMSNorm>(c.head_dim, 1e-6f);
    // The dots are part of the registered key; no block named "proj" exists in between. Unlike in
    // TextBlock, these projections have no bias.
    blocks["proj.qkv"]         = std::make_shared<Linear>(c.dim, 3 * c.dim, false);
    blocks["proj.o"]           = std::make_shared<Linear>(c.dim, c.dim, false);
    blocks["proj.ffn_up_gate"] = std::make_shared<Linear>(c.dim, 2 * c.ffn_dim, false);
    blocks["proj.ffn_down"]    = std::make_shared<Linear>(c.ffn_dim, c.dim, false);
}

dade_tensor * Block::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * m) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  dim = config.dim, F = config.ffn_dim;
    // m holds six chunks of dim values: shift, scale and gate for the attention in 0 to 2, the
    // same for the feed-forward in 3 to 5. A gate of zero makes its half of the block pass x
    // through unchanged.
    dade_tensor *  a   = modulate(c, norm(ctx, *this, "norm1", x), chunk(c, m, dim, 0), chunk(c, m, dim, 1));
    x = dade_add(c, x, dade_mul(c, attention(ctx, *this, config, a, pe, "proj.qkv", "proj.o"), chunk(c, m, dim, 2)));
    dade_tensor * b  = modulate(c, norm(ctx, *this, "norm2", x), chunk(c, m, dim, 3), chunk(c, m, dim, 4));
    dade_tensor * u  = linear(ctx, *this, "proj.ffn_up_gate", b);
    // The first ffn_dim values are the up part, the next ffn_dim the gate. Both halves have the
    // same shape, so swapping them would raise no error but apply the wrong activation to each.
    dade_tensor * up = dade_ext_slice(c, u, 0, 0, F, true);
    dade_tensor * gt = dade_ext_slice(c, u, 0, F, 2 * F, true);
    dade_tensor * f  = linear(ctx, *this, "proj.ffn_down", dade_mul(c, capped_silu(c, gt), softcap(c, up)));
    return dade_add(c, x, dade_mul(c, f, chunk(c, m, dim, 5)));
}

// -- the model --

Model::Model(const MOSSImageConfig & c) : config(c) {
    blocks["video_embedder"]     = std::make_shared<Linear>(c.channels, c.dim, true);
    blocks["text_embedder.proj"] = std::make_shared<Linear>(c.text_dim, c.dim, true);
    // The count is repeated in forward, which looks these blocks up by number; the two loops have
    // to agree.
    for (int i = 0; i < 2; ++i) {
        blocks["text_embedder.blocks." + std::to_string(i)] = std::make_shared<TextBlock>(c);
    }
    blocks["time_embedding.0"]        = std::make_shared<Linear>(c.time_dim, c.dim, true);
    blocks["time_embedding.2"]        = std::make_shared<Linear>(c.dim, c.dim, true);
    // Six chunks of dim for the layers, which have no modulation weights of their own. The head
    // below needs only a shift and a scale.
    blocks["shared_block_modulation"] = std::make_shared<Linear>(c.dim, 6 * c.dim, true);
    blocks["video_head_modulation"]   = std::make_shared<Linear>(c.dim, 2 * c.dim, true);
    for (int64_t i = 0; i < c.depth; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<Block>(c);
    }
    blocks["final_norm_video"]   = std::make_shared<RMSNorm>(c.dim, 1e-6f);
    blocks["final_linear_video"] = std::make_shared<Linear>(c.dim, c.channels, false);
}

dade_tensor * Model::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * time_input, dade_tensor * text,
                             dade_tensor * pe, const std::vector<int> & skip_layers) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], n_img = W * H, dim = config.dim;
    // With a patch size of 1 each latent position becomes one token, so a 64 x 48 latent gives
    // 3072.
    dade_tensor *  img = linear(ctx, *this, "video_embedder", DiT::patchify(c, x, 1, 1, true));  // [dim, H·W, 1]

    dade_tensor * txt = linear(ctx, *this, "text_embedder.proj", text);  // [dim, L]
    const int64_t L   = txt->ne[1];
    txt               = dade_reshape_3d(c, txt, dim, L, 1);
    // the text blocks turn their tokens by the table's text rows alone
    dade_tensor * txt_pe = dade_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], L, pe->nb[1], pe->nb[2], pe->nb[3],
                                        size_t(n_img) * pe->nb[3]);
    for (int i = 0; i < 2; ++i) {
        txt = child<TextBlock>(*this, "text_embedder.blocks." + std::to_string(i))->forward(ctx, txt, txt_pe);
    }

    dade_tensor * temb =
        linear(ctx, *this, "time_embedding.2", dade_silu(c, linear(ctx, *this, "time_embedding.0", time_input)));
    // The single column fits one timestep only, in line with the batch of one used for the tokens.
    dade_tensor * shared = dade_reshape_2d(c, linear(ctx, *this, "shared_block_modulation", temb), 6 * dim, 1);
    dade_tensor * head   = dade_reshape_2d(c, linear(ctx, *this, "video_head_modulation", temb), 2 * dim, 1);

    // Image first, then text: the order has to match the rows of pe, and the slice after the
    // layers relies on it too.
    dade_tensor * h = dade_concat(c, img, txt, 1);
    for (int64_t i = 0; i < config.depth; ++i) {
        // A skipped layer hands h on untouched and gets no graph cut mark. Numbers outside the
        // depth match nothing and have no effect.
        if (std::find(skip_layers.begin(), skip_layers.end(), int(i)) != skip_layers.end()) {
            continue;
        }
        const std::string n = "layers." + std::to_string(i);
        h                   = child<Block>(*this, n)->forward(ctx, h, pe, shared);
        mark_graph_cut(h, "moss_image." + n, "x");
    }
    // Drops the text tokens, which have done their work by taking part in the layers' attention.
    dade_tensor * out = dade_ext_slice(c, h, 1, 0, n_img, true);
    dade_tensor * nv  = norm(ctx, *this, "final_norm_video", out);
    // Chunk 0 is the shift and chunk 1 the scale. There is no gate, because no residual is added
    // here.
    out = linear(ctx, *this, "final_linear_video", modulate(c, nv, chunk(c, head, dim, 0), chunk(c, head, dim, 1)));
    // The height goes before the width here, although W is axis 0 of x.
    return DiT::unpatchify(c, out, H, W, 1, 1, true);
}

} // namespace MOSSImage
