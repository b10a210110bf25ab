// SenseNova U1.5's configuration detection and blocks: the language model
// with its two weight sets and split-head three-axis rotation, the image
// embedding, the embedders of time and noise scale, and the pixel decoder.
#include "model/diffusion/sensenova/sensenova_u1.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "core/util.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace SenseNovaU1 {

namespace {

// Detects the model's sizes from tensor names and shapes, checks that they can be built, and
// defines the blocks that turn inputs into graph nodes. Each block registers its children under
// the names the weight files use and looks them up again in its forward, so a renamed key breaks
// both loading and lookup. Attention, feed-forward and norm weights exist twice, and the Branch
// argument picks the set by name suffix. The Understanding branch has to run first under a given
// key, because it hands the keys and values of each layer to the cache that the Generation branch
// reads back.
template <typename T> std::shared_ptr<T> child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    return it == block.blocks.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

// For children the constructor always registers: a missing name or a child of another type stops
// at the assertion here instead of at a null dereference later. child returns null in both of
// those cases.
template <typename T> std::shared_ptr<T> must(DADEBlock & block, const std::string & name) {
    std::shared_ptr<T> c = child<T>(block, name);
    DADE_ASSERT(c != nullptr);
    return c;
}

// The empty suffix selects the plain weights. The same string is appended to child names in
// Attention and TransformerBlock, so it must match the two suffixes their constructors loop over.
std::string suffix_of(Branch branch) {
    return branch == Branch::Generation ? "_mot_gen" : "";
}

// Fixes the arguments the rotations share, so callers differ only in axis width, mode, context and
// theta. The context is narrowed to int, which the configured 262144 and 10000 fit.
dade_tensor * rope(dade_context * c, dade_tensor * a, dade_tensor * pos, int n_dims, int mode, int64_t context,
                   float theta) {
    return dade_rope_ext(c, a, pos, nullptr, n_dims, mode, int(context), theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

} // namespace

// -- configuration --

namespace {

// 1048576, far above the 4096 layers problem() accepts, so a capped count is still refused there.
constexpr int64_t kLayerCap = int64_t(1) << 20;

} // namespace

// Reads shapes innermost first, so ne[0] of a linear weight is its input width and ne[1] its
// output width. A size whose tensor is absent, or has another number of dimensions, keeps the
// default of the struct. The result is not checked here; the caller runs problem() on it.
SenseNovaU1Config SenseNovaU1Config::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    SenseNovaU1Config c;
    // With an empty prefix the pattern is empty too, so every name passes the starts_with test
    // below.
    const std::string pattern = prefix.empty() ? "" : prefix + ".";
    const std::string layers  = pattern + "language_model.model.layers.";
    int64_t           count   = 0;
    for (const auto & [name, t] : map) {
        if (!starts_with(name, pattern)) {
            continue;
        }
        if (ends_with(name, "language_model.model.embed_tokens.weight") && t.n_dims == 2) {
            c.hidden_size = t.ne[0];
            c.vocab_size  = t.ne[1];
        } else if (ends_with(name, "language_model.model.layers.0.mlp.gate_proj.weight") && t.n_dims == 2) {
            c.intermediate_size = t.ne[1];
        } else if (ends_with(name, "language_model.model.layers.0.self_attn.q_proj.weight") && t.n_dims == 2) {
            // head_dim is not detected but stays 128, so the head counts follow from the
            // projection widths: 4096 / 128 = 32 query heads and 1024 / 128 = 8 key/value heads. A
            // width under 128 gives 0 heads, which problem() refuses.
            c.num_heads = t.ne[1] / c.head_dim;
        } else if (ends_with(name, "language_model.model.layers.0.self_attn.k_proj.weight") && t.n_dims == 2) {
            c.num_kv_heads = t.ne[1] / c.head_dim;
        } else if (ends_with(name, "fm_modules.vision_model_mot_gen.embeddings.patch_embedding.weight") &&
                   t.n_dims == 4) {
            // Convolution weights are laid out [kernel width, kernel height, in, out], as
            // StorageConv2d::init_params creates them, so one shape yields the patch side, the
            // image channels and the vision width.
            c.patch_size         = t.ne[0];
            c.in_channels        = t.ne[2];
            c.vision_hidden_size = t.ne[3];
        } else if (ends_with(name, "fm_modules.vision_model_mot_gen.embeddings.dense_embedding.weight") &&
                   t.n_dims == 4) {
            c.merge_size = t.ne[0];
        }
        // Layers are counted by the highest index plus one, not by how many were seen: the map's
        // order does not matter, and names for layers 0 and 5 alone give 6. strtoll stops at the
        // dot after the number, so "layers.41.mlp..." reads 41 and gives 42.
        if (starts_with(name, layers)) {
            // a number past any model's depth stands for "too many" (the
            // construction refuses it) without overflowing the count
            const long long n = strtoll(name.c_str() + layers.size(), nullptr, 10);
            count             = std::max<int64_t>(count, n >= kLayerCap ? kLayerCap : int64_t(n) + 1);
        }
    }
    c.num_layers               = count > 0 ? count : 42;
    // Decides whether the noise-scale embedder exists at all. The model constructor, its accessor
    // and the step graph test this same flag, so they stay in agreement.
    c.has_noise_scale_embedder = map.find(pattern + "fm_modules.noise_scale_embedder.mlp.0.weight") != map.end();
    LOG_VERBOSE("sensenova-u1.5: layers=%lld, hidden=%lld, intermediate=%lld, heads=%lld, kv_heads=%lld, "
                "patch=%lldx%lld",
                (long long) c.num_layers, (long long) c.hidden_size, (long long) c.intermediate_size,
                (long long) c.num_heads, (long long) c.num_kv_heads, (long long) c.patch_size,
                (long long) c.merge_size);
    return c;
}

// Returns the first problem found. The order matters: the positive checks come first so that the
// remainder by num_kv_heads below cannot divide by zero.
std::string SenseNovaU1Config::problem() const {
    auto n = [](int64_t v) { return std::to_string(v); };
    if (hidden_size <= 0 || num_heads <= 0 || num_kv_heads <= 0 || intermediate_size <= 0 || vocab_size <= 0 ||
        num_layers <= 0 || num_layers > 4096) {
        return "hidden " + n(hidden_size) + ", heads " + n(num_heads) + ", key/value heads " + n(num_kv_heads) +
               ", intermediate " + n(intermediate_size) + ", vocabulary " + n(vocab_size) + ", layers " +
               n(num_layers) + ": every size must be positive (layers at most 4096)";
    }
    // Each key/value head is shared by a whole group of query heads, for example 32 / 8 = 4
    // queries per key/value head.
    if (num_heads % num_kv_heads != 0) {
        return "heads " + n(num_heads) + " are not a multiple of the key/value heads " + n(num_kv_heads);
    }
    if (hidden_size % 4 != 0) {
        return "hidden " + n(hidden_size) + " is not a multiple of 4, which the pixel decoder's first shuffle needs";
    }
    // The vision width is halved between column and row in apply_vision_rope, and each half is
    // rotated in pairs of channels, hence the multiple of 4.
    if (patch_size <= 0 || merge_size <= 0 || in_channels <= 0 || vision_hidden_size <= 0 ||
        vision_hidden_size % 4 != 0) {
        return "patch " + n(patch_size) + ", merge " + n(merge_size) + ", channels " + n(in_channels) +
               ", vision width " + n(vision_hidden_size) +
               ": every size must be positive, the vision width a multiple of 4";
    }
    // PixelDecoder enlarges by 2, 2 and 8, which is 32 in total. With another stride the decoded
    // picture would not have the size of the input image that build_graph subtracts from it.
    if (image_token_stride() != 32) {
        return "an image token of " + n(image_token_stride()) + " pixels (patch " + n(patch_size) + " x merge " +
               n(merge_size) + "): the pixel decoder rebuilds 32 pixels per token";
    }
    return "";
}

float SenseNovaU1Config::noise_scale(int64_t n_img) const {
    // An image of 1024 x 1024 pixels has 32 x 32 = 1024 tokens: sqrt(1024 / 64) = 4, and 4 / 16 =
    // 0.25. From 16384 tokens on the cap holds and the value stays at 1.
    return std::min(sqrtf(float(n_img) / noise_scale_base_tokens), noise_scale_max) / noise_scale_max;
}

float SenseNovaU1Config::output_factor(float t) const {
    // The floor keeps the division finite as t reaches 1: t = 0.5 gives 2, while t = 0.99 leaves
    // 0.01, is raised to 0.02 and gives 50, the largest factor possible.
    return 1.0f / std::max(min_time_gap, 1.0f - t);
}

// -- prompt hash --

uint64_t prompt_hash(const int32_t * ids, size_t n) {
    const uint64_t prime = 0x100000001B3ull;
    uint64_t       h     = 0x14650FB0739D0383ull;
    for (size_t i = 0; i < n; ++i) {
        // Going through uint32_t and taking bytes by shifting, lowest first, makes the hash
        // independent of the machine's byte order. The multiplication wraps modulo 2^64, which is
        // defined for unsigned types.
        const uint32_t v = uint32_t(ids[i]);
        for (int b = 0; b < 4; ++b) {
            h = (h ^ ((v >> (8 * b)) & 0xFFu)) * prime;
        }
    }
    // The length is mixed in last. Different prompts can still share a hash, so
    // ensure_prefix_cache compares the ids as well.
    return (h ^ uint64_t(n)) * prime;
}

std::string prefix_key(uint64_t hash) {
    // Attention extends this name with the layer number and ".k" or ".v", as in
    // "snu15.<hash>.0.k"; the runner probes that exact form.
    return "snu15." + std::to_string(hash);
}

// -- language model --

Attention::Attention(const SenseNovaU1Config & c, int64_t layer) : config(c), layer(layer) {
    // The projection widths come from the head counts and not from hidden_size, so the two need
    // not be equal; o_proj maps back to hidden_size.
    const int64_t q = c.num_heads * c.head_dim, kv = c.num_kv_heads * c.head_dim;
    // Both weight sets are created in one block, so a single model serves the prompt run and the
    // denoising steps.
    for (const std::string s : { "", "_mot_gen" }) {
        blocks["q_proj" + s] = std::make_shared<Linear>(c.hidden_size, q, false);
        blocks["k_proj" + s] = std::make_shared<Linear>(c.hidden_size, kv, false);
        blocks["v_proj" + s] = std::make_shared<Linear>(c.hidden_size, kv, false);
        blocks["o_proj" + s] = std::make_shared<Linear>(q, c.hidden_size, false);
        for (const char * norm : { "q_norm", "k_norm", "q_norm_hw", "k_norm_hw" }) {
            // The norms are half a head wide because normalize_and_rotate norms the two halves of
            // each head separately, one with the plain name and one with "_hw".
            blocks[norm + s] = std::make_shared<LLM::LLMRMSNorm>(c.head_dim / 2, c.rms_norm_eps, false);
        }
    }
}

// Splits each head into a time part and a spatial part, norms each, then rotates time, row and
// column separately. For a head of 128, channels 0 to 63 turn with position_t, 64 to 95 with
// position_h and 96 to 127 with position_w. Queries and keys must both go through here with the
// same split, or their products would compare unrelated channels.
dade_tensor * Attention::normalize_and_rotate(DADERunnerContext * ctx, dade_tensor * t, dade_tensor * position_t,
                                              dade_tensor * position_h, dade_tensor * position_w,
                                              const std::string & norm_name, const std::string & norm_hw_name) {
    dade_context * c       = ctx->dade_ctx;
    const int64_t  half    = config.head_dim / 2;
    const int64_t  quarter = (config.head_dim - half) / 2;
    dade_tensor *  a       = dade_ext_slice(c, t, 0, 0, half, true);
    dade_tensor *  b       = dade_ext_slice(c, t, 0, half, config.head_dim, true);
    a                      = must<LLM::LLMRMSNorm>(*this, norm_name)->forward(ctx, a);
    // The row and column channels share one norm, so it has to run before they are cut apart.
    b                      = must<LLM::LLMRMSNorm>(*this, norm_hw_name)->forward(ctx, b);
    dade_tensor * bh       = dade_ext_slice(c, b, 0, 0, quarter, true);
    // b is already the upper half, so its own indices run from 0 to half: 32 to 64 here is 96 to
    // 128 of the head.
    dade_tensor * bw       = dade_ext_slice(c, b, 0, quarter, half, true);
    a  = rope(c, a, position_t, int(half), 2, config.text_rope_context, config.text_rope_theta);
    bh = rope(c, bh, position_h, int(quarter), 2, config.spatial_rope_context, config.spatial_rope_theta);
    bw = rope(c, bw, position_w, int(quarter), 2, config.spatial_rope_context, config.spatial_rope_theta);
    // Joined in the order they were cut, time, row, column, which restores the head's width.
    // Prefix keys in the cache have this layout too.
    return dade_concat(c, dade_concat(c, a, bh, 0), bw, 0);
}

// Projects, norms and rotates the tokens of x, then attends. The Understanding branch stores its
// keys and values per layer; the Generation branch puts the stored ones in front of its own, so
// the prompt's tokens take part without being run again.
dade_tensor * Attention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_t,
                                 dade_tensor * position_h, dade_tensor * position_w, dade_tensor * mask, Branch branch,
                                 const std::string & key) {
    dade_context *    c  = ctx->dade_ctx;
    const std::string s  = suffix_of(branch);
    const int64_t     L  = x->ne[1];
    const int64_t     B  = x->ne[2];
    const int64_t     hd = config.head_dim;
    auto heads = [&](const char * name, int64_t n) {
        // The token axis is third here, which is where the rotation applies its L positions, so
        // the heads are moved out of the way only after rotating.
        return dade_reshape_4d(c, must<Linear>(*this, name + s)->forward(ctx, x), hd, n, L, B);
    };
    dade_tensor * q = heads("q_proj", config.num_heads);
    dade_tensor * k = heads("k_proj", config.num_kv_heads);
    dade_tensor * v = heads("v_proj", config.num_kv_heads);
    q = normalize_and_rotate(ctx, q, position_t, position_h, position_w, "q_norm" + s, "q_norm_hw" + s);
    k = normalize_and_rotate(ctx, k, position_t, position_h, position_w, "k_norm" + s, "k_norm_hw" + s);

    const std::string layer_key = key + "." + std::to_string(layer);
    if (branch == Branch::Generation) {
        // The assertion fires when no prefix was computed under this key. The runner prevents that
        // by calling ensure_prefix_cache before it builds a step graph.
        dade_tensor * pk = ctx->get_cache_tensor ? ctx->get_cache_tensor(layer_key + ".k") : nullptr;
        dade_tensor * pv = ctx->get_cache_tensor ? ctx->get_cache_tensor(layer_key + ".v") : nullptr;
        DADE_ASSERT(pk != nullptr && pv != nullptr);
        // Axis 2 is the token axis. The cached keys are already normed and rotated, so only the
        // new ones were treated above; 20 prompt tokens and 1024 image tokens give 1044 keys for
        // 1024 queries.
        k = dade_concat(c, pk, k, 2);
        v = dade_concat(c, pv, dade_cont(c, v), 2);
    } else {
        // Adds q and what it depends on to the graph before the keys and values are handed over.
        // The prefix graph supplies gf through get_context; a context made without a graph skips
        // this.
        if (ctx->gf != nullptr) {
            dade_build_forward_expand(ctx->gf, q);
        }
        // Stored after the norm and rotation and before the permutation below, in [head_dim,
        // heads, tokens, batch]. The concatenation in the Generation branch relies on exactly that
        // layout.
        if (ctx->cache_tensor) {
            ctx->cache_tensor(layer_key + ".k", k);
            ctx->cache_tensor(layer_key + ".v", v);
        }
    }
    const int64_t Lk = k->ne[2];
    // Moves tokens next to the head width and folds heads and batch into one axis, giving
    // [head_dim, L, heads * B]. Only q and k are rearranged; v is passed on as [head_dim, heads,
    // Lk, B].
    q = dade_reshape_3d(c, dade_cont(c, dade_ext_torch_permute(c, q, 0, 2, 1, 3)), hd, L, config.num_heads * B);
    k = dade_reshape_3d(c, dade_cont(c, dade_ext_torch_permute(c, k, 0, 2, 1, 3)), hd, Lk, config.num_kv_heads * B);
    bool          used_flash = false;
    dade_tensor * o = dade_ext_attention_ext(ctx, q, k, v, config.num_heads, mask, true, ctx->flash_attn_enabled, 1.0f,
                                             &used_flash);
    return must<Linear>(*this, "o_proj" + s)->forward(ctx, o);
}

TransformerBlock::TransformerBlock(const SenseNovaU1Config & c, int64_t layer) {
    // One attention block holds both weight sets itself, while the feed-forward and the norms are
    // registered once per set below.
    blocks["self_attn"] = std::make_shared<Attention>(c, layer);
    for (const std::string s : { "", "_mot_gen" }) {
        blocks["mlp" + s] = std::make_shared<LLM::MLP>(c.hidden_size, c.intermediate_size, false,
                                                       LLM::MLPActivation::SILU);
        blocks["input_layernorm" + s] = std::make_shared<LLM::LLMRMSNorm>(c.hidden_size, c.rms_norm_eps, false);
        blocks["post_attention_layernorm" + s] =
            std::make_shared<LLM::LLMRMSNorm>(c.hidden_size, c.rms_norm_eps, false);
    }
}

dade_tensor * TransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_t,
                                        dade_tensor * position_h, dade_tensor * position_w, dade_tensor * mask,
                                        Branch branch, const std::string & key) {
    dade_context *    c = ctx->dade_ctx;
    const std::string s = suffix_of(branch);
    dade_tensor * a = must<Attention>(*this, "self_attn")
                          ->forward(ctx, must<LLM::LLMRMSNorm>(*this, "input_layernorm" + s)->forward(ctx, x),
                                    position_t, position_h, position_w, mask, branch, key);
    // The sum is written over a, the fresh attention output, and not over x. In the next sum m is
    // overwritten in the same way, because x1 is an operand of both the norm and that sum.
    // Swapping the operands would change which tensor is destroyed.
    dade_tensor * x1 = dade_add_inplace(c, a, x);
    dade_tensor * m  = must<LLM::MLP>(*this, "mlp" + s)
                          ->forward(ctx, must<LLM::LLMRMSNorm>(*this, "post_attention_layernorm" + s)->forward(ctx, x1));
    return dade_add_inplace(c, m, x1);
}

TextModel::TextModel(const SenseNovaU1Config & c) : config(c) {
    // There is a single token table with no "_mot_gen" twin, since image tokens come from
    // VisionEmbeddings instead.
    blocks["embed_tokens"] = std::make_shared<Embedding>(c.vocab_size, c.hidden_size);
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(c, i);
    }
    blocks["norm"]         = std::make_shared<LLM::LLMRMSNorm>(c.hidden_size, c.rms_norm_eps, false);
    blocks["norm_mot_gen"] = std::make_shared<LLM::LLMRMSNorm>(c.hidden_size, c.rms_norm_eps, false);
}

dade_tensor * TextModel::embed(DADERunnerContext * ctx, dade_tensor * ids) {
    return must<Embedding>(*this, "embed_tokens")->forward(ctx, ids);
}

// Runs the layers in order on tokens that are already embedded. The index in the child name is the
// same one Attention uses in its cache key, so both branches meet layer by layer. The result is
// the normed hidden state, with no projection to the vocabulary.
dade_tensor * TextModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_t,
                                 dade_tensor * position_h, dade_tensor * position_w, dade_tensor * mask, Branch branch,
                                 const std::string & key) {
    for (int64_t i = 0; i < config.num_layers; ++i) {
        x = must<TransformerBlock>(*this, "layers." + std::to_string(i))
                ->forward(ctx, x, position_t, position_h, position_w, mask, branch, key);
    }
    return must<LLM::LLMRMSNorm>(*this, branch == Branch::Generation ? "norm_mot_gen" : "norm")->forward(ctx, x);
}

// -- image embedding, embedders, pixel decoder --

void StorageConv2d::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    // The names are joined without a separator, so the prefix must bring its own trailing dot.
    this->prefix     = prefix;
    const dade_type t = block_storage_type(storage_map, prefix + "weight", DADE_TYPE_F16);
    // The convolution reads F16 or F32 kernels; any other stored type
    // (a quantised one) is converted to F16 while loading.
    const dade_type w = t == DADE_TYPE_F32 ? DADE_TYPE_F32 : DADE_TYPE_F16;
    f32               = w == DADE_TYPE_F32;
    // kernel_size holds (height, width) while shapes run innermost first, hence second before
    // first.
    params["weight"]  = dade_new_tensor_4d(ctx, w, kernel_size.second, kernel_size.first, in_channels, out_channels);
    if (bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
    }
}

dade_tensor * apply_vision_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_x,
                                dade_tensor * position_y, float theta, int context) {
    // An odd width could not be split into equal column and row halves.
    DADE_ASSERT(x->ne[0] % 2 == 0);
    dade_context * c = ctx->dade_ctx;
    const int64_t  C = x->ne[0];
    // The axis of size 1 stands in for the heads and brings the tokens to the third axis, where
    // the positions apply.
    dade_tensor *  y = dade_reshape_4d(c, x, C, 1, x->ne[1], x->ne[2]);
    dade_tensor *  a = dade_ext_slice(c, y, 0, 0, C / 2, true);
    dade_tensor *  b = dade_ext_slice(c, y, 0, C / 2, C, true);
    // Column first, then row: for 1024 channels, 0 to 511 turn with position_x and 512 to 1023
    // with position_y. Attention orders its spatial channels the other way round, row before
    // column. The mode is also 0 here and 2 there.
    a                = rope(c, a, position_x, int(C / 2), 0, context, theta);
    b                = rope(c, b, position_y, int(C / 2), 0, context, theta);
    return dade_concat(c, a, b, 0);
}

VisionEmbeddings::VisionEmbeddings(const SenseNovaU1Config & c) : config(c) {
    const int p = int(c.patch_size), m = int(c.merge_size);
    // Kernel and stride are equal in both convolutions, so patches do not overlap and each
    // merge_size x merge_size group of patches becomes exactly one token.
    blocks["patch_embedding"] =
        std::make_shared<StorageConv2d>(c.in_channels, c.vision_hidden_size, std::pair<int, int>{ p, p },
                                        std::pair<int, int>{ p, p });
    blocks["dense_embedding"] = std::make_shared<StorageConv2d>(c.vision_hidden_size, c.hidden_size,
                                                                std::pair<int, int>{ m, m }, std::pair<int, int>{ m, m });
}

// Goes from pixels to patches, rotates the patches by position, then merges them into tokens. An
// image of 1024 x 1024 gives 64 x 64 patches of width 1024, then 32 x 32 = 1024 tokens of
// hidden_size.
dade_tensor * VisionEmbeddings::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_x,
                                        dade_tensor * position_y) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  V = config.vision_hidden_size;
    dade_tensor *  p = dade_gelu_erf(c, must<StorageConv2d>(*this, "patch_embedding")->forward(ctx, x));
    const int64_t  pw = p->ne[0], ph = p->ne[1], B = p->ne[3];
    // Flattens the grid with the column running fastest, so patch (column, row) is token row * pw
    // + column. The positions built by the runner follow the same order.
    dade_tensor * tokens = dade_cont(c, dade_permute(c, dade_reshape_3d(c, p, pw * ph, V, B), 1, 0, 2, 3));
    dade_tensor * r      = apply_vision_rope(ctx, tokens, position_x, position_y, config.spatial_rope_theta,
                                             int(config.spatial_rope_context));
    // Back to [pw, ph, V, B], since the merging convolution needs the two image axes innermost
    // again.
    dade_tensor * g      = dade_cont(c, dade_permute(c, dade_reshape_4d(c, r, V, pw, ph, B), 2, 0, 1, 3));
    dade_tensor * m      = must<StorageConv2d>(*this, "dense_embedding")->forward(ctx, g);
    const int64_t tw = m->ne[0], th = m->ne[1];
    return dade_cont(c, dade_permute(c, dade_reshape_3d(c, m, tw * th, config.hidden_size, B), 1, 0, 2, 3));
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden, int64_t freq_dim) : freq_dim(freq_dim) {
    // The keys are 0 and 2 because the SiLU between them holds no weights.
    blocks["mlp.0"] = std::make_shared<Linear>(freq_dim, hidden, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true);
}

dade_tensor * TimestepEmbedder::forward(DADERunnerContext * ctx, dade_tensor * t) {
    dade_tensor * e = dade_ext_timestep_embedding(ctx->dade_ctx, t, int(freq_dim), 10000, 1.0f);
    // Working in place is possible because nothing else reads the first layer's output.
    dade_tensor * h = dade_silu_inplace(ctx->dade_ctx, must<Linear>(*this, "mlp.0")->forward(ctx, e));
    return must<Linear>(*this, "mlp.2")->forward(ctx, h);
}

// Input element (x, y, c r² + i r + j) lies in memory in the order x, y, j,
// i, c (fastest first); output element (x r + j, y r + i, c) in the order j,
// x, i, y, c. Two copies get there: i moved in front of (y, j) in rows of w
// values, then j moved innermost, a batch of transposes. The route through
// a token layout and unpatchify took three copies, two of them in pieces of
// two or four values, whose writes the threads shared cache lines over.
dade_tensor * pixel_shuffle(DADERunnerContext * ctx, dade_tensor * x, int upscale_factor) {
    // The channels must split into r * r equal groups, one for each pixel of the enlarged cell.
    DADE_ASSERT(x->ne[2] % (upscale_factor * upscale_factor) == 0);
    dade_context * c = ctx->dade_ctx;
    const int64_t  r = upscale_factor, w = x->ne[0], h = x->ne[1], C = x->ne[2] / (r * r), N = x->ne[3];
    // The batch is folded into the outermost axis and restored by the last reshape. For [2, 2, 4,
    // 1] and r = 2 the shapes run [2, 4, 2, 1], [2, 2, 4, 1], [8, 2, 1, 1], [2, 8, 1, 1] and
    // finally [4, 4, 1, 1].
    dade_tensor *  t = dade_reshape_4d(c, x, w, h * r, r, C * N);      // [x, (y, j), i, c]
    t                = dade_cont(c, dade_permute(c, t, 0, 2, 1, 3));   // [x, i, (y, j), c]
    t                = dade_reshape_4d(c, t, w * r * h, r, C * N, 1);  // [(x, i, y), j, c]
    t                = dade_cont(c, dade_permute(c, t, 1, 0, 2, 3));   // [j, (x, i, y), c]
    return dade_reshape_4d(c, t, w * r, h * r, C, N);
}

PixelDecoder::PixelDecoder(const SenseNovaU1Config & c) {
    // Only the input width follows hidden_size, already divided by the 4 of the first shuffle. The
    // other widths are fixed: 1024 / 4 = 256 enters conv2, and its 192 outputs / 64 leave 3 colour
    // channels.
    blocks["conv1"] = std::make_shared<StorageConv2d>(c.hidden_size / 4, 1024, std::pair<int, int>{ 3, 3 },
                                                      std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
    blocks["conv2"] = std::make_shared<StorageConv2d>(256, 192, std::pair<int, int>{ 3, 3 },
                                                      std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
}

// For 32 x 32 tokens of width 4096 the shapes are [64, 64, 1024], [128, 128, 256] and [1024, 1024,
// 3]. The convolutions pad by 1 around a 3 x 3 kernel and so keep the sides; the shuffles do all
// the enlarging.
dade_tensor * PixelDecoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * y = pixel_shuffle(ctx, x, 2);
    y               = dade_gelu_erf(ctx->dade_ctx, must<StorageConv2d>(*this, "conv1")->forward(ctx, y));
    y               = pixel_shuffle(ctx, y, 2);
    y               = must<StorageConv2d>(*this, "conv2")->forward(ctx, y);
    return pixel_shuffle(ctx, y, 8);
}

SenseNovaU1Model::SenseNovaU1Model(const SenseNovaU1Config & c) : config(c) {
    blocks["language_model.model"]                        = std::make_shared<TextModel>(c);
    blocks["fm_modules.vision_model_mot_gen.embeddings"] = std::make_shared<VisionEmbeddings>(c);
    blocks["fm_modules.timestep_embedder"] = std::make_shared<TimestepEmbedder>(c.hidden_size, c.timestep_freq_dim);
    // Created only when the weights contain it, so that no parameters are registered that the file
    // cannot fill.
    if (c.has_noise_scale_embedder) {
        blocks["fm_modules.noise_scale_embedder"] =
            std::make_shared<TimestepEmbedder>(c.hidden_size, c.timestep_freq_dim);
    }
    blocks["fm_modules.fm_head"] = std::make_shared<PixelDecoder>(c);
}

std::shared_ptr<TextModel> SenseNovaU1Model::text_model() {
    return child<TextModel>(*this, "language_model.model");
}

std::shared_ptr<VisionEmbeddings> SenseNovaU1Model::vision_embeddings() {
    return child<VisionEmbeddings>(*this, "fm_modules.vision_model_mot_gen.embeddings");
}

std::shared_ptr<TimestepEmbedder> SenseNovaU1Model::timestep_embedder() {
    return child<TimestepEmbedder>(*this, "fm_modules.timestep_embedder");
}

std::shared_ptr<TimestepEmbedder> SenseNovaU1Model::noise_scale_embedder() {
    // Null is a normal result here, so a caller must test the flag or the pointer before using it.
    if (!config.has_noise_scale_embedder) {
        return nullptr;
    }
    return child<TimestepEmbedder>(*this, "fm_modules.noise_scale_embedder");
}

std::shared_ptr<PixelDecoder> SenseNovaU1Model::pixel_decoder() {
    return child<PixelDecoder>(*this, "fm_modules.fm_head");
}

} // namespace SenseNovaU1
