// The Qwen Image transformer's blocks and its forward step.
//
// Everything here adds graph nodes only. Token streams are [C, L, N];
// modulation vectors [6C, N] split into shift, scale and gate of the
// attention branch, then of the feed-forward branch.
#include "model/diffusion/qwen_image/qwen_image.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/block_count.h"
#include "model/diffusion/dit/dit.h"

#include <stdexcept>
#include <tuple>

namespace Qwen {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// Looks a sub-block up under the name its constructor registered and casts it with no type check,
// so T has to be the type stored there. A name that was not registered stops at the assert.
template <typename T> std::shared_ptr<T> child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return std::static_pointer_cast<T>(it->second);
}

// Computes x · (1 + scale) + shift as x + x · scale + shift, which needs no tensor of ones. With x
// = 2, scale = 0.5 and shift = 1 the result is 2 + 1 + 1 = 4; zero scale and shift leave x
// unchanged.
dade_tensor * modulate(dade_context * c, dade_tensor * x, dade_tensor * shift, dade_tensor * scale) {
    return dade_add(c, dade_add(c, x, dade_mul(c, x, scale)), shift);
}

} // namespace

QwenImageConfig QwenImageConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    QwenImageConfig c;
    c.num_layers = 0;
    // The flag follows from the presence of a name; the tensor's contents are not read. The marker
    // may stand anywhere in a name that begins with prefix, and a map without it leaves
    // zero_cond_t at its default, false.
    for (const auto & [name, storage] : map) {
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find("__index_timestep_zero__") != std::string::npos) {
            c.zero_cond_t = true;
        }
    }
    try {
        c.num_layers = Daroz::count_blocks(map, prefix, "transformer_blocks.");
    } catch (const std::runtime_error & e) {
        // Rethrown as the same exception type, so a caller that catches std::runtime_error keeps
        // working while the message now says which model failed.
        throw std::runtime_error(std::string("qwen_image: ") + e.what());
    }
    LOG_DEBUG("qwen_image: num_layers = %d, zero_cond_t = %s", int(c.num_layers), c.zero_cond_t ? "true" : "false");
    return c;
}

// -- timestep projection --

QwenTimestepProjEmbeddings::QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_addition_t_cond) :
    embedding_dim(embedding_dim),
    use_addition_t_cond(use_addition_t_cond) {
    // The input width of 256 has to equal the width of the sinusoidal projection made in forward.
    // The two zeros select the embedding's fallbacks: an output as wide as embedding_dim and no
    // condition projection.
    blocks["timestep_embedder"] = std::make_shared<TimestepEmbedding>(256, embedding_dim, 0, 0, true);
    if (use_addition_t_cond) {
        blocks["addition_t_embedding"] = std::make_shared<Embedding>(2, embedding_dim);
    }
}

dade_tensor * QwenTimestepProjEmbeddings::forward(DADERunnerContext * ctx, dade_tensor * timesteps,
                                                  dade_tensor * addition_t_cond) {
    dade_context * c    = ctx->dade_ctx;
    dade_tensor *  proj = dade_ext_timestep_embedding(c, timesteps, 256, 10000, 1.0f);
    dade_tensor *  temb = child<TimestepEmbedding>(*this, "timestep_embedder")->forward(ctx, proj);
    if (use_addition_t_cond) {
        DADE_ASSERT(addition_t_cond != nullptr);
        dade_tensor * row = child<Embedding>(*this, "addition_t_embedding")->forward(ctx, addition_t_cond);
        // The looked-up rows are laid out as [D, N] like temb, so condition n is added to timestep
        // n. The table has two rows, which limits the condition to the values 0 and 1.
        temb              = dade_add(c, temb, dade_reshape_2d(c, row, embedding_dim, temb->ne[1]));
    }
    return temb;
}

// -- final norm --

AdaLayerNormContinuous::AdaLayerNormContinuous(int64_t embedding_dim, int64_t conditioning_dim, bool elementwise_affine,
                                               float eps, bool bias) {
    blocks["norm"]   = std::make_shared<LayerNorm>(conditioning_dim, eps, elementwise_affine, bias);
    blocks["linear"] = std::make_shared<Linear>(conditioning_dim, 2 * embedding_dim, bias);
}

dade_tensor * AdaLayerNormContinuous::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cond) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  e = child<Linear>(*this, "linear")->forward(ctx, dade_silu(c, cond));
    // Scale comes first here, while the blocks' six chunks start with a shift, so the two orders
    // must not be mixed up. Each half gets a token axis of length 1, letting one vector per batch
    // entry spread over all tokens of x.
    const auto     halves = dade_ext_chunk(c, e, 2, 0, true);
    dade_tensor *  scale  = dade_reshape_3d(c, halves[0], halves[0]->ne[0], 1, halves[0]->ne[1]);
    dade_tensor *  shift  = dade_reshape_3d(c, halves[1], halves[1]->ne[0], 1, halves[1]->ne[1]);
    dade_tensor *  y      = child<LayerNorm>(*this, "norm")->forward(ctx, x);
    return modulate(c, y, shift, scale);
}

// -- the block --

QwenImageTransformerBlock::QwenImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps,
                                                     bool zero_cond_t) :
    dim(dim),
    zero_cond_t(zero_cond_t) {
    // Both streams get the same layers under their own name prefix. The norms are created without
    // learned weights; their scale and shift come from the "_mod.1" layer, whose 6 · dim outputs
    // are cut into chunks by get_mod_params_vec.
    for (const char * s : { "img", "txt" }) {
        const std::string p = s;
        blocks[p + "_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
        blocks[p + "_norm1"] = std::make_shared<LayerNorm>(dim, eps, false);
        blocks[p + "_norm2"] = std::make_shared<LayerNorm>(dim, eps, false);
        blocks[p + "_mlp"]   = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU, true, true);
    }
    // The zeros make the attention fall back to head_dim · num_heads inside and to dim for both
    // outputs. It takes head_dim before num_heads, the reverse of this constructor, and both are
    // int64_t, so the compiler would not notice a swap.
    blocks["attn"] = std::make_shared<QwenImageAttention>(dim, head_dim, num_heads, 0, 0, true, true, eps);
}

std::vector<dade_tensor *> QwenImageTransformerBlock::get_mod_params_vec(DADERunnerContext * ctx,
                                                                         dade_tensor * m,
                                                                         dade_tensor * modulate_index) {
    dade_context * c = ctx->dade_ctx;
    std::vector<dade_tensor *> out;
    if (modulate_index == nullptr) {
        for (dade_tensor * chunk : dade_ext_chunk(c, m, 6, 0, true)) {
            out.push_back(dade_reshape_3d(c, chunk, chunk->ne[0], 1, chunk->ne[1]));
        }
        return out;
    }
    const int64_t L     = modulate_index->ne[0];
    dade_tensor * flat  = dade_reshape_1d(c, dade_cont(c, m), dade_nelements(m));
    // With a selector, m has to be [6 · dim, 2]. Flattened, its two columns lie end to end: chunk
    // k of the first starts at k · dim and of the second at (k + 6) · dim. For dim = 3072 the two
    // scales (k = 1) start at 3072 and 21504.
    auto          chunk = [&](int64_t k) {
        return dade_reshape_3d(c, dade_cont(c, dade_view_1d(c, flat, dim, size_t(k * dim) * flat->nb[0])), dim, 1, 1);
    };
    dade_tensor * q = dade_repeat_4d(c, dade_reshape_3d(c, modulate_index, 1, L, 1), dim, L, 1, 1);
    for (int64_t k = 0; k < 6; ++k) {
        dade_tensor * a = chunk(k);
        dade_tensor * b = chunk(k + 6);
        // Together with the next line this forms a − q · a + q · b, a choice without a branch in
        // the graph: q = 0 leaves a and q = 1 leaves b. Repeating a to q's shape gives each token
        // its own vector.
        dade_tensor * v = dade_sub(c, dade_repeat(c, a, q), dade_mul(c, q, a));
        out.push_back(dade_add(c, v, dade_mul(c, q, b)));
    }
    return out;
}

std::pair<dade_tensor *, dade_tensor *> QwenImageTransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * img,
                                                                           dade_tensor * txt, dade_tensor * temb,
                                                                           dade_tensor * pe,
                                                                           dade_tensor * modulate_index) {
    dade_context * c = ctx->dade_ctx;
    // Has to run before temb is narrowed below. With zero_cond_t the image modulation needs both
    // timestep columns, because the selector picks between them token by token.
    dade_tensor *  img_mod = child<Linear>(*this, "img_mod.1")->forward(ctx, dade_silu(c, temb));
    const std::vector<dade_tensor *> im = get_mod_params_vec(ctx, img_mod, modulate_index);
    if (zero_cond_t) {
        temb = dade_ext_chunk(c, temb, 2, 1, true)[0];
    }
    dade_tensor * txt_mod = child<Linear>(*this, "txt_mod.1")->forward(ctx, dade_silu(c, temb));
    const std::vector<dade_tensor *> tm = get_mod_params_vec(ctx, txt_mod, nullptr);

    dade_tensor * img_in1 = modulate(c, child<LayerNorm>(*this, "img_norm1")->forward(ctx, img), im[0], im[1]);
    dade_tensor * txt_in1 = modulate(c, child<LayerNorm>(*this, "txt_norm1")->forward(ctx, txt), tm[0], tm[1]);
    // The one step of the block where the streams exchange information; the norms and feed-forward
    // layers around it work on each stream alone. The pair comes back image first, although the
    // attention joins the tokens text first.
    auto [img_attn, txt_attn] = child<QwenImageAttention>(*this, "attn")->forward(ctx, img_in1, txt_in1, pe, nullptr);
    img = dade_add(c, img, dade_mul(c, img_attn, im[2]));
    txt = dade_add(c, txt, dade_mul(c, txt_attn, tm[2]));

    // The second half reads the streams as updated by the attention, not the block's input. Chunks
    // 3, 4 and 5 play the parts that 0, 1 and 2 played above.
    dade_tensor * img_in2 = modulate(c, child<LayerNorm>(*this, "img_norm2")->forward(ctx, img), im[3], im[4]);
    dade_tensor * txt_in2 = modulate(c, child<LayerNorm>(*this, "txt_norm2")->forward(ctx, txt), tm[3], tm[4]);
    img = dade_add(c, img, dade_mul(c, child<FeedForward>(*this, "img_mlp")->forward(ctx, img_in2), im[5]));
    txt = dade_add(c, txt, dade_mul(c, child<FeedForward>(*this, "txt_mlp")->forward(ctx, txt_in2), tm[5]));
    return { img, txt };
}

// -- the model --

QwenImageModel::QwenImageModel(QwenImageConfig config_in, std::shared_ptr<QwenTimestepProjEmbeddings> embed) :
    config(std::move(config_in)),
    time_text_embed(std::move(embed)) {
    // Reads the member because config_in has already been moved from. The defaults give 128 · 24 =
    // 3072.
    const int64_t C = config.inner_dim();
    if (time_text_embed == nullptr) {
        time_text_embed = std::make_shared<QwenTimestepProjEmbeddings>(C, config.use_addition_t_cond);
    }
    // The member and the block table share one object, so the weights loaded through the table are
    // the ones forward_orig uses. An embedding passed in by the caller has to produce vectors C
    // wide.
    blocks["time_text_embed"] = time_text_embed;
    blocks["txt_norm"]        = std::make_shared<RMSNorm>(config.joint_attention_dim, 1e-6f, true);
    blocks["img_in"]          = std::make_shared<Linear>(config.in_channels, C, true);
    blocks["txt_in"]          = std::make_shared<Linear>(config.joint_attention_dim, C, true);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<QwenImageTransformerBlock>(
            C, config.num_attention_heads, config.attention_head_dim, 1e-6f, config.zero_cond_t);
    }
    blocks["norm_out"] = std::make_shared<AdaLayerNormContinuous>(C, C, false, 1e-6f, true);
    // One token carries a whole output patch: 2 · 2 · 16 = 64 values with the defaults, which
    // unpatchify later spreads over the pixels of the patch.
    blocks["proj_out"] = std::make_shared<Linear>(C, int64_t(config.patch_size) * config.patch_size *
                                                         config.out_channels, true);
}

dade_tensor * QwenImageModel::forward_orig(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * timesteps,
                                           dade_tensor * addition_t_cond, dade_tensor * context, dade_tensor * pe,
                                           dade_tensor * modulate_index) {
    dade_context * c    = ctx->dade_ctx;
    dade_tensor *  temb = time_text_embed->forward(ctx, timesteps, addition_t_cond);
    if (config.zero_cond_t) {
        // The same embedder runs again on zeros and its result is joined as a second column, in
        // the order the selector relies on: column 0 for the current timestep, column 1 for
        // timestep 0. Two columns in total means one timestep per call in this mode.
        dade_tensor * temb0 = time_text_embed->forward(ctx, dade_ext_zeros_like(c, timesteps), addition_t_cond);
        temb                = dade_concat(c, temb, temb0, 1);
    }
    dade_tensor * img = child<Linear>(*this, "img_in")->forward(ctx, tokens);
    dade_tensor * txt = child<Linear>(*this, "txt_in")->forward(ctx, child<RMSNorm>(*this, "txt_norm")->forward(ctx, context));
    mark_graph_cut(img, "qwen_image.prelude", "img");
    mark_graph_cut(txt, "qwen_image.prelude", "txt");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        std::tie(img, txt)     = child<QwenImageTransformerBlock>(*this, name)->forward(ctx, img, txt, temb, pe,
                                                                                     modulate_index);
        mark_graph_cut(img, "qwen_image." + name, "img");
        mark_graph_cut(txt, "qwen_image." + name, "txt");
    }
    if (config.zero_cond_t) {
        // The final norm would otherwise receive two columns and build a scale and shift for two
        // batch entries.
        temb = dade_ext_chunk(c, temb, 2, 1, true)[0];
    }
    img = child<AdaLayerNormContinuous>(*this, "norm_out")->forward(ctx, img, temb);
    return child<Linear>(*this, "proj_out")->forward(ctx, img);
}

dade_tensor * QwenImageModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                      dade_tensor * addition_t_cond, dade_tensor * context, dade_tensor * pe,
                                      const std::vector<dade_tensor *> & refs, dade_tensor * modulate_index) {
    dade_context * c     = ctx->dade_ctx;
    const int      p     = config.patch_size;
    const int64_t  W     = x->ne[0];
    const int64_t  H     = x->ne[1];
    // A fourth extent other than 1 means a latent with frames, where that extent is channels times
    // batch. For 16 channels and one sample it reads 16, so the batch is taken from the length of
    // addition_t_cond when that is given.
    const bool     video = x->ne[3] != 1;
    const int64_t  batch = addition_t_cond != nullptr ? addition_t_cond->ne[0] : x->ne[3];
    const int64_t  T     = x->ne[2];
    // The elements missing up to the next multiple of p. With p = 2, n = 5 gives (2 − 1) % 2 = 1
    // and n = 4 gives (2 − 0) % 2 = 0; the outer modulo keeps an exact multiple from gaining a
    // full patch.
    auto pad_of = [p](int64_t n) { return int((p - n % p) % p); };
    auto patch  = [&](dade_tensor * t) {
        t = dade_ext_pad(c, t, pad_of(t->ne[0]), pad_of(t->ne[1]), 0, 0, ctx->circular_x_enabled,
                         ctx->circular_y_enabled);
        if (!video) {
            return DiT::patchify(c, t, p, p, true);
        }
        if (t->ne[3] == 1) {
            // A reference of shape [W_r, H_r, C, 1] gets a frame axis of length 1 and its channels
            // move to the fourth axis, the layout x itself has in the video case.
            t = dade_reshape_4d(c, t, t->ne[0], t->ne[1], 1, t->ne[2]);
        }
        return DiT::patchify_3d(c, t, 1, p, p, batch, true);
    };
    dade_tensor * tokens = patch(x);
    // Taken before any reference is appended, because tokens grows in the loop below and the
    // output has to be cut back to this count.
    const int64_t n_img  = tokens->ne[1];
    for (dade_tensor * r : refs) {
        dade_tensor * rt = patch(r);
        tokens           = dade_concat(c, tokens, dade_reshape_3d(c, rt, rt->ne[0], rt->ne[1], tokens->ne[2]), 1);
    }
    if (video) {
        tokens = dade_reshape_3d(c, tokens, tokens->ne[0], tokens->ne[1], tokens->ne[2]);
    }
    dade_tensor * out = forward_orig(ctx, tokens, timesteps, addition_t_cond, context, pe, modulate_index);
    // The reference tokens stand behind the image's, so the first n_img tokens are the prediction.
    // The rest took part in the attention and is dropped here.
    if (out->ne[1] > n_img) {
        out = dade_cont(c, dade_view_3d(c, out, out->ne[0], n_img, out->ne[2], out->nb[1], out->nb[2], 0));
    }
    // The grid counts the padding too: H = 5 with p = 2 gives 3 rows of patches, 6 elements high,
    // and the slices below bring the result back to 5.
    const int64_t h_len = (H + pad_of(H)) / p;
    const int64_t w_len = (W + pad_of(W)) / p;
    out = video ? DiT::unpatchify_3d(c, out, T, h_len, w_len, 1, p, p, true)
                : DiT::unpatchify(c, out, h_len, w_len, p, p, true);
    if (pad_of(H) != 0) {
        out = dade_ext_slice(c, out, 1, 0, H, true);
    }
    if (pad_of(W) != 0) {
        out = dade_ext_slice(c, out, 0, 0, W, true);
    }
    return out;
}

} // namespace Qwen
