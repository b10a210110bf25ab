// Ernie-Image's configuration detection, its blocks and its model's graph.
//
// Detection gathers the shapes of a handful of tensors over the whole map
// and derives the head count and output channels only after the walk, so
// that no order of the map changes them; the layer count is the largest
// index after "layers." through the shared bounded parser. Validation
// refuses what no model could be built from before any tensor is created,
// so a bad file fails its load with a message.
#include "model/diffusion/ernie_image/ernie_image.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/runner.h"
#include "model/common/block_count.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/qwen_image_21/qwen_image_21.h"

#include <memory>
#include <numeric>
#include <stdexcept>

namespace ErnieImage {

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// Reads a transformer's sizes from its weight shapes, checks them, then builds and runs the
// network. Constructors register sub-blocks under their weight names and the forward methods fetch
// them through child, so name and type must agree at both ends. The model's forward joins image
// and text tokens into one sequence, derives a single set of six modulation tensors from the
// timestep and hands that same set to each layer. The final norm and projection follow, and the
// leading image tokens are folded back into a latent.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    // The cast is unchecked: T has to be the type the constructor stored under this name.
    return static_cast<T *>(it->second.get());
}

bool ends_with(const std::string & s, const std::string & suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a name shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// n + n·scale + shift, the order the model adds in.
dade_tensor * modulate(dade_context * c, dade_tensor * n, dade_tensor * scale, dade_tensor * shift) {
    // With n = 2, scale = 0.5 and shift = 1 this gives 2 + 1 + 1 = 4. A zero scale and shift leave
    // n as it was.
    return dade_add(c, dade_add(c, n, dade_mul(c, n, scale)), shift);
}

} // namespace

// -- configuration --

ErnieImageConfig ErnieImageConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    ErnieImageConfig c;
    int64_t          head = 0, final_rows = 0;
    for (const auto & [name, t] : map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with(name, "x_embedder.proj.weight") && t.n_dims == 4) {
            // The extents run fastest first, so a kernel of [2, 2, 128, 4096] means patch size 2,
            // 128 input channels and a hidden width of 4096. Only the first extent is read for the
            // patch size.
            c.patch_size  = int32_t(t.ne[0]);
            c.in_channels = t.ne[2];
            c.hidden_size = t.ne[3];
        } else if (ends_with(name, "text_proj.weight") && t.n_dims == 2) {
            c.text_in_dim = t.ne[0];
        } else if (ends_with(name, "layers.0.self_attention.norm_q.weight")) {
            // The query norm acts on one head at a time, so its length is the head width, from
            // which the head count follows below.
            head = t.ne[0];
        } else if (ends_with(name, "layers.0.mlp.gate_proj.weight") && t.n_dims == 2) {
            c.ffn_hidden_size = t.ne[1];
        } else if (ends_with(name, "final_linear.weight") && t.n_dims == 2) {
            final_rows = t.ne[1];
        }
    }
    c.num_layers = Daroz::count_blocks(map, prefix, "layers.");
    if (c.num_layers == 0) {
        // No numbered layer under the prefix leaves the count at 36, and require_layer_weights
        // would then look for layers 0 to 35.
        c.num_layers = 36;
    }
    if (head > 0) {
        // A hidden width of 4096 with heads of 128 gives 32. The division truncates: heads of 100
        // give 40, which validate refuses because 4096 % 40 is 16.
        c.num_heads = c.hidden_size / head;
    }
    // the patch size is known only after the walk, whatever came first
    if (final_rows > 0 && c.patch_size > 0) {
        // Each output row is one channel at one pixel of a patch, so 512 rows at patch size 2 make
        // 512 / 4 = 128 channels.
        c.out_channels = final_rows / (int64_t(c.patch_size) * c.patch_size);
    }
    c.rot_dim = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), 0);
    LOG_DEBUG("ernie_image: num_layers = %lld, hidden_size = %lld, num_heads = %lld, ffn_hidden_size = %lld, "
              "in_channels = %lld, out_channels = %lld",
              (long long) c.num_layers, (long long) c.hidden_size, (long long) c.num_heads,
              (long long) c.ffn_hidden_size, (long long) c.in_channels, (long long) c.out_channels);
    return c;
}

void ErnieImageConfig::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("ernie_image: " + what); };
    auto n    = [](int64_t v) { return std::to_string(v); };
    if (hidden_size <= 0 || in_channels <= 0 || out_channels <= 0 || text_in_dim <= 0 || ffn_hidden_size <= 0 ||
        patch_size <= 0) {
        fail("hidden_size " + n(hidden_size) + ", in_channels " + n(in_channels) + ", out_channels " +
             n(out_channels) + ", text_in_dim " + n(text_in_dim) + ", ffn_hidden_size " + n(ffn_hidden_size) +
             " and patch_size " + n(patch_size) + " must be positive");
    }
    // The count can be 0 when the detected head is wider than the hidden size; testing it first
    // keeps the remainder from dividing by zero.
    if (num_heads < 1 || hidden_size % num_heads != 0) {
        fail("hidden_size " + n(hidden_size) + " is not a whole number of heads (num_heads " + n(num_heads) + ")");
    }
    for (int32_t a : axes_dim) {
        // apply_rotary_emb splits the rotated features into two equal halves, and each axis
        // contributes whole pairs to them.
        if (a <= 0 || a % 2 != 0) {
            fail("the rotary axis width " + n(a) + " is not a positive even number");
        }
    }
    // the rotation reads rot_dim features of every head
    if (rot_dim > hidden_size / num_heads) {
        // A narrower rotary width is allowed: the features beyond it pass through unrotated.
        fail("the rotary width " + n(rot_dim) + " exceeds the head width " + n(hidden_size / num_heads));
    }
}

void require_layer_weights(const ErnieImageConfig & c, const TensorStorageMap & map, const std::string & prefix) {
    // A layer count alone does not reveal a gap. With a count of 4 and weights for layers 0, 1 and
    // 3, the lookup for layer 2 throws. The query projection stands for the whole layer; its other
    // tensors are not looked up here.
    for (int64_t i = 0; i < c.num_layers; ++i) {
        // The dot is added here, so prefix has to come without a trailing one.
        const std::string name = prefix + ".layers." + std::to_string(i) + ".self_attention.to_q.weight";
        if (map.find(name) == map.end()) {
            throw std::runtime_error("ernie_image: layer " + std::to_string(i) + " of " + std::to_string(c.num_layers) +
                                     " has no weight " + name);
        }
    }
}

// -- blocks --

ErnieImageAttention::ErnieImageAttention(int64_t hidden, int64_t heads_in, int64_t head_dim_in, float eps) :
    heads(heads_in),
    head_dim(head_dim_in) {
    for (const char * name : { "to_q", "to_k", "to_v" }) {
        blocks[name] = std::make_shared<Linear>(hidden, heads * head_dim, false);
    }
    // The norms are as wide as one head, so forward must split the projections into heads before
    // applying them.
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(heads * head_dim, hidden, false);
}

dade_tensor * ErnieImageAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                                           dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  S = x->ne[1], N = x->ne[2];
    auto heads_of = [&](const char * name) {
        return dade_reshape_4d(c, child<Linear>(*this, name)->forward(ctx, x), head_dim, heads, S, N);
    };
    dade_tensor * q = child<RMSNorm>(*this, "norm_q")->forward(ctx, heads_of("to_q"));
    dade_tensor * k = child<RMSNorm>(*this, "norm_k")->forward(ctx, heads_of("to_k"));
    dade_tensor * v = heads_of("to_v");
    // Rotation happens while the layout is still [head_dim, heads, S, N], since apply_rotary_emb
    // expects the tokens on axis 2. The values carry no position and are not rotated.
    q               = apply_rotary_emb(c, q, pe);
    k               = apply_rotary_emb(c, k, pe);
    auto laid_out   = [&](dade_tensor * t) {
        // Swaps heads and tokens, then folds the heads into the batch axis. The permute only
        // changes strides, so the contiguous copy is needed before the reshape. v skips this step
        // and goes in as [head_dim, heads, S, N].
        return dade_reshape_3d(c, dade_cont(c, dade_permute(c, t, 0, 2, 1, 3)), head_dim, S, heads * N);
    };
    dade_tensor * o = dade_ext_attention_ext(ctx, laid_out(q), laid_out(k), v, heads, mask, true,
                                             ctx->flash_attn_enabled, 1.0f, nullptr);
    return child<Linear>(*this, "to_out.0")->forward(ctx, o);
}

ErnieImageFeedForward::ErnieImageFeedForward(int64_t hidden, int64_t ffn) {
    blocks["gate_proj"]  = std::make_shared<Linear>(hidden, ffn, false);
    blocks["up_proj"]    = std::make_shared<Linear>(hidden, ffn, false);
    blocks["linear_fc2"] = std::make_shared<Linear>(ffn, hidden, false);
}

dade_tensor * ErnieImageFeedForward::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  g = dade_ext_gelu(c, child<Linear>(*this, "gate_proj")->forward(ctx, x), false);
    dade_tensor *  u = child<Linear>(*this, "up_proj")->forward(ctx, x);
    // The gate scales the other projection feature by feature, so both must have the same ffn
    // width.
    return child<Linear>(*this, "linear_fc2")->forward(ctx, dade_mul(c, u, g));
}

ErnieImageSharedAdaLNBlock::ErnieImageSharedAdaLNBlock(int64_t hidden, int64_t heads, int64_t ffn, float eps) {
    blocks["adaLN_sa_ln"]    = std::make_shared<RMSNorm>(hidden, eps);
    blocks["self_attention"] = std::make_shared<ErnieImageAttention>(hidden, heads, hidden / heads, eps);
    blocks["adaLN_mlp_ln"]   = std::make_shared<RMSNorm>(hidden, eps);
    blocks["mlp"]            = std::make_shared<ErnieImageFeedForward>(hidden, ffn);
}

dade_tensor * ErnieImageSharedAdaLNBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                                                  const std::vector<dade_tensor *> & mods, dade_tensor * mask) {
    // The order is shift, scale, gate for the attention, then shift, scale, gate for the
    // feed-forward.
    DADE_ASSERT(mods.size() == 6);
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  a = modulate(c, child<RMSNorm>(*this, "adaLN_sa_ln")->forward(ctx, x), mods[1], mods[0]);
    // The gate multiplies only the branch, so a gate of 0 passes x on unchanged.
    x = dade_add(c, x, dade_mul(c, child<ErnieImageAttention>(*this, "self_attention")->forward(ctx, a, pe, mask),
                                mods[2]));
    // Norms the x already updated by the attention, so the two branches run in sequence and cannot
    // be swapped without changing the result.
    dade_tensor * b = modulate(c, child<RMSNorm>(*this, "adaLN_mlp_ln")->forward(ctx, x), mods[4], mods[3]);
    return dade_add(c, x, dade_mul(c, child<ErnieImageFeedForward>(*this, "mlp")->forward(ctx, b), mods[5]));
}

ErnieImageAdaLNContinuous::ErnieImageAdaLNContinuous(int64_t hidden_in, float eps) : hidden(hidden_in) {
    blocks["norm"]   = std::make_shared<LayerNorm>(hidden, eps, false);
    blocks["linear"] = std::make_shared<Linear>(hidden, 2 * hidden, true);
}

dade_tensor * ErnieImageAdaLNContinuous::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cond) {
    dade_context *             c  = ctx->dade_ctx;
    const int64_t              N  = x->ne[2];
    // Here the scale is the first half and the shift the second, the reverse of the order in the
    // layers' modulation set.
    std::vector<dade_tensor *> ss = dade_ext_chunk(c, child<Linear>(*this, "linear")->forward(ctx, cond), 2, 0, true);
    dade_tensor * scale = dade_reshape_3d(c, ss[0], hidden, 1, N);
    dade_tensor * shift = dade_reshape_3d(c, ss[1], hidden, 1, N);
    return modulate(c, child<LayerNorm>(*this, "norm")->forward(ctx, x), scale, shift);
}

dade_tensor * apply_rotary_emb(dade_context * c, dade_tensor * x, dade_tensor * pe) {
    const int64_t head_dim = x->ne[0], S = x->ne[2];
    const int64_t rot_dim  = pe->ne[0];
    DADE_ASSERT(rot_dim <= head_dim);
    DADE_ASSERT(rot_dim % 2 == 0);
    // pe holds two planes along its last axis, cosines then sines, with one row per token of the
    // joined sequence. A table built for another token count stops here.
    DADE_ASSERT(pe->ne[1] == 1 && pe->ne[2] == S && pe->ne[3] == 2);
    // The views below step through x by its own strides, and a contiguous copy gives them a plain
    // layout to start from.
    x = dade_cont(c, x);
    auto features = [&](int64_t begin, int64_t n) {
        return dade_view_4d(c, x, n, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                            size_t(begin) * x->nb[0]);
    };
    const int64_t half = rot_dim / 2;
    dade_tensor * xr   = features(0, rot_dim);
    dade_tensor * x1   = features(0, half);
    dade_tensor * x2   = features(half, half);
    // Builds (-x2, x1), so the sum below is (x1·cos - x2·sin, x2·cos + x1·sin). Feature i pairs
    // with feature i + half, not with its neighbour: for rot_dim 4 the pairs are 0 with 2 and 1
    // with 3. At cos 0 and sin 1 a pair (1, 0) becomes (0, 1).
    dade_tensor * rot  = dade_concat(c, dade_neg(c, dade_cont(c, x2)), dade_cont(c, x1), 0);
    // planes [rot_dim, 1, S]: broadcast over the heads and samples
    dade_tensor * cos = dade_view_3d(c, pe, rot_dim, 1, S, pe->nb[1], pe->nb[2], 0);
    // The offset of nb[3] bytes steps over the cosine plane to the sines.
    dade_tensor * sin = dade_view_3d(c, pe, rot_dim, 1, S, pe->nb[1], pe->nb[2], pe->nb[3]);
    dade_tensor * out = dade_add(c, dade_mul(c, dade_cont(c, xr), cos), dade_mul(c, rot, sin));
    if (rot_dim < head_dim) {
        // With heads of 128 and a rotary width of 96, the last 32 features are appended as they
        // were, which restores the full head width.
        out = dade_concat(c, out, dade_cont(c, features(rot_dim, head_dim - rot_dim)), 0);
    }
    return out;
}

// -- the model --

ErnieImageModel::ErnieImageModel(const ErnieImageConfig & config_in) : config(config_in) {
    const ErnieImageConfig & c = config;
    const int                p = c.patch_size;
    // Kernel and stride are both p, so patches neither overlap nor leave gaps and each yields one
    // token.
    blocks["x_embedder.proj"]  = std::make_shared<Conv2d>(c.in_channels, c.hidden_size, std::make_pair(p, p),
                                                         std::make_pair(p, p));
    if (c.hidden_size != c.text_in_dim) {
        // Created only when the widths differ; forward tests for the block's presence and
        // otherwise uses the caption as it is.
        blocks["text_proj"] = std::make_shared<Linear>(c.text_in_dim, c.hidden_size, false);
    }
    blocks["time_embedding"]     = std::make_shared<Qwen::TimestepEmbedding>(c.hidden_size, c.hidden_size);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(c.hidden_size, 6 * c.hidden_size, true);
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] =
            std::make_shared<ErnieImageSharedAdaLNBlock>(c.hidden_size, c.num_heads, c.ffn_hidden_size, c.eps);
    }
    blocks["final_norm"]   = std::make_shared<ErnieImageAdaLNContinuous>(c.hidden_size, c.eps);
    blocks["final_linear"] = std::make_shared<Linear>(c.hidden_size, c.out_channels * p * p, true);
}

dade_tensor * ErnieImageModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                       dade_tensor * context, dade_tensor * pe) {
    dade_context * c = ctx->dade_ctx;
    const int      p = config.patch_size;
    DADE_ASSERT(context != nullptr);
    // A side that is no multiple of p would lose its last pixels in the patch grid, and the output
    // could not match the input's size.
    DADE_ASSERT(x->ne[1] % p == 0 && x->ne[0] % p == 0);
    const int64_t h_len = x->ne[1] / p, w_len = x->ne[0] / p, N = x->ne[3];
    const int64_t hidden = config.hidden_size;

    dade_tensor * img = child<Conv2d>(*this, "x_embedder.proj")->forward(ctx, x);  // [w_len, h_len, hidden, N]
    // Flattens the grid with the column fastest and moves the features to the front, giving
    // [hidden, w_len · h_len, N]. unpatchify numbers tokens the same way, so the two must stay in
    // step.
    img = dade_cont(c, dade_permute(c, dade_reshape_3d(c, img, w_len * h_len, hidden, N), 1, 0, 2, 3));
    dade_tensor * txt = context;
    if (blocks.count("text_proj") != 0) {
        txt = child<Linear>(*this, "text_proj")->forward(ctx, context);
    }
    // Image tokens come first. The rotary table must list its positions in this order, and the
    // slice at the end relies on it.
    dade_tensor * tokens = dade_concat(c, img, txt, 1);

    // the embedding comes as [cos, sin]; the model takes the sine half first
    dade_tensor * e = dade_ext_timestep_embedding(c, timesteps, int(hidden), 10000, 1.0f);
    std::vector<dade_tensor *> halves = dade_ext_chunk(c, e, 2, 0, true);
    e                                 = dade_concat(c, halves[1], halves[0], 0);
    dade_tensor * temb = child<Qwen::TimestepEmbedding>(*this, "time_embedding")->forward(ctx, e);  // [hidden, N]
    dade_tensor * mod  = child<Linear>(*this, "adaLN_modulation.1")->forward(ctx, dade_silu(c, temb));
    mark_graph_cut(tokens, "ernie_image.prelude", "hidden_states");
    std::vector<dade_tensor *> mods = dade_ext_chunk(c, mod, 6, 0, true);
    for (dade_tensor *& m : mods) {
        // The axis of 1 lets one vector per sample spread over all its tokens; as [hidden, N] the
        // samples would line up with the token axis.
        m = dade_reshape_3d(c, m, hidden, 1, N);
    }
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        tokens = child<ErnieImageSharedAdaLNBlock>(*this, name)->forward(ctx, tokens, pe, mods, nullptr);
        mark_graph_cut(tokens, "ernie_image." + name, "hidden_states");
    }
    // Takes the embedding itself, without the SiLU that the layers' modulation goes through.
    dade_tensor * out = child<ErnieImageAdaLNContinuous>(*this, "final_norm")->forward(ctx, tokens, temb);
    out               = child<Linear>(*this, "final_linear")->forward(ctx, out);
    // Drops the text tokens. A 64 x 64 latent at patch size 2 has 32 · 32 = 1024 image tokens;
    // with 77 text tokens the sequence is 1101 long and its first 1024 stay.
    out               = dade_ext_slice(c, out, 1, 0, h_len * w_len, true);
    // With patch_last false the channel is fastest inside a token, so the rows of "final_linear"
    // are read as feature p · C + c.
    return DiT::unpatchify(c, out, h_len, w_len, p, p, false);
}

} // namespace ErnieImage
