// Hunyuan video's token refiner, ByT5 mapper, configuration detection and
// block tree with its forward pass.
//
// Token sequences are [width, tokens, batch] with batch 1; the latent is
// [W, H, T, C]. The conditioning tokens join the sequence before the image
// tokens (vision, then ByT5 and text in the order the condition-type table
// decides), as the rotary table's positions do.
#include "model/diffusion/hunyuan_video/hunyuan_video.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/common/block_count.h"
#include "model/diffusion/flux/flux_blocks.h"
#include "model/diffusion/z_image_l2p/token_runs.h"

#include <algorithm>
#include <stdexcept>

namespace Hunyuan {

using dv::token_runs::child;

namespace {

// Looks up a child whose forward takes a single tensor. Blocks that need more inputs, such as the
// refiner and the stream blocks, go through child with their own type instead.
UnaryBlock * unary(DADEBlock & block, const std::string & name) {
    return child<UnaryBlock>(block, name);
}

// The length test comes first because s.size() - suffix.size() is unsigned and would wrap for a
// name shorter than the suffix.
bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The 3-D patch embedding: its "proj" convolution (kernel = stride = the
// patch) and the grid flattened to tokens, column fastest.
class PatchEmbed3D : public UnaryBlock {
  public:
    PatchEmbed3D(std::tuple<int, int, int> patch, int64_t in_channels, int64_t embed) {
        blocks["proj"] = std::make_shared<WAN::PatchConv3d>(in_channels, embed, patch);
    }
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override {
        dade_context * c = ctx->dade_ctx;
        x                = unary(*this, "proj")->forward(ctx, x);  // [w, h, t, D]
        const int64_t D = x->ne[3], L = x->ne[0] * x->ne[1] * x->ne[2];
        // Flattening the three grid dimensions keeps memory order, so a 4 x 3 x 2 grid gives 24
        // tokens and cell (x, y, t) becomes token x + 4 * (y + 3 * t). The channels are still the
        // outer dimension here; the transpose below brings them to the front, and the copies give
        // each reshape contiguous memory.
        x               = dade_reshape_2d(c, dade_cont(c, x), L, D);
        return dade_reshape_3d(c, dade_cont(c, dade_transpose(c, x)), D, L, 1);
    }
};

std::string n(int64_t v) {
    return std::to_string(v);
}

} // namespace

// -- the token refiner --

IndividualTokenRefinerBlock::IndividualTokenRefinerBlock(int64_t heads, int64_t head_dim, int64_t mlp_ratio,
                                                         bool qkv_bias) :
    num_heads(heads) {
    const int64_t W = heads * head_dim;
    blocks["self_attn.qkv"]      = std::make_shared<Linear>(W, 3 * W, qkv_bias);
    blocks["self_attn.proj"]     = std::make_shared<Linear>(W, W, qkv_bias);
    blocks["norm1"]              = std::make_shared<LayerNorm>(W, 1e-6f, true, true);
    blocks["norm2"]              = std::make_shared<LayerNorm>(W, 1e-6f, true, true);
    blocks["mlp.0"]              = std::make_shared<Linear>(W, W * mlp_ratio, true);
    blocks["mlp.2"]              = std::make_shared<Linear>(W * mlp_ratio, W, true);
    // The modulation yields two widths only, one gate for attention and one for the MLP. Shift and
    // scale are not modulated; the norms carry their own learned weights.
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(W, 2 * W, true);
}

// Each half normalises its input, transforms it and adds the result back through a gate computed
// from c. The MLP half reads x after attention has been added, so the two halves cannot be
// swapped.
dade_tensor * IndividualTokenRefinerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c,
                                                   dade_tensor * mask) {
    dade_context * cc  = ctx->dade_ctx;
    dade_tensor *  qkv = unary(*this, "self_attn.qkv")->forward(ctx, unary(*this, "norm1")->forward(ctx, x));
    const std::vector<dade_tensor *> p = split_qkv(cc, qkv);
    dade_tensor * attn = dade_ext_attention_ext(ctx, p[0], p[1], p[2], num_heads, mask, false,
                                                ctx->flash_attn_enabled, 1.0f, nullptr);
    attn               = unary(*this, "self_attn.proj")->forward(ctx, attn);
    // The activation is not done in place, because the same c is passed to each block of the
    // refiner and must reach the next one unchanged.
    dade_tensor * m    = unary(*this, "adaLN_modulation.1")->forward(ctx, dade_silu(cc, c));
    // Splitting along the width gives two gates of W values with a token dimension of 1, which
    // broadcast over the sequence.
    const std::vector<dade_tensor *> gates = dade_ext_chunk(cc, m, 2, 0, true);  // attention, MLP
    x = dade_add(cc, x, dade_mul(cc, attn, gates[0]));
    dade_tensor * f = unary(*this, "mlp.0")->forward(ctx, unary(*this, "norm2")->forward(ctx, x));
    // Working in place is fine here: f is the fresh output of mlp.0 and nothing else reads it.
    f               = unary(*this, "mlp.2")->forward(ctx, dade_silu_inplace(cc, f));
    return dade_add(cc, x, dade_mul(cc, f, gates[1]));
}

IndividualTokenRefiner::IndividualTokenRefiner(int64_t heads, int64_t head_dim, int d, int64_t mlp_ratio,
                                               bool qkv_bias) :
    depth(d) {
    for (int i = 0; i < depth; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<IndividualTokenRefinerBlock>(heads, head_dim, mlp_ratio, qkv_bias);
    }
}

// The blocks run in sequence on x, while c and mask are the same for all of them.
dade_tensor * IndividualTokenRefiner::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c,
                                              dade_tensor * mask) {
    for (int i = 0; i < depth; ++i) {
        x = child<IndividualTokenRefinerBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, x, c, mask);
    }
    return x;
}

TokenRefiner::TokenRefiner(int64_t in_width, int64_t heads, int64_t head_dim, int depth, int64_t mlp_ratio,
                           bool qkv_bias) {
    const int64_t W                    = heads * head_dim;
    blocks["input_embedder"]           = std::make_shared<Linear>(in_width, W, true);
    // The input width of 256 must equal the size of the timestep embedding made in forward.
    blocks["t_embedder"]               = std::make_shared<Flux::MLPEmbedder>(256, W, true);
    blocks["c_embedder"]               = std::make_shared<Flux::MLPEmbedder>(in_width, W, true);
    blocks["individual_token_refiner"] = std::make_shared<IndividualTokenRefiner>(heads, head_dim, depth, mlp_ratio,
                                                                                  qkv_bias);
}

// Builds one conditioning vector from the timestep and the averaged context, then refines the
// projected tokens under it. The average is taken from x at its input width, before
// input_embedder, since c_embedder expects in_width.
dade_tensor * TokenRefiner::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                    dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  t =
        unary(*this, "t_embedder")->forward(ctx, dade_ext_timestep_embedding(c, timesteps, 256, 10000, 1.0f));
    // the tokens' mean (the mask takes no part in it)
    const int64_t L      = x->ne[1];
    // The sum runs along the first dimension, so the permute puts the tokens there. Dividing by L
    // then gives the mean: tokens 1, 2 and 6 in one channel sum to 9 and pool to 3.
    dade_tensor * pooled = dade_sum_rows(c, dade_cont(c, dade_permute(c, x, 1, 0, 2, 3)));  // [1, in, N]
    pooled               = dade_scale(c, pooled, 1.0f / float(L));
    pooled               = dade_cont(c, dade_permute(c, pooled, 1, 0, 2, 3));  // [in, 1, N]
    dade_tensor * cvec   = unary(*this, "c_embedder")->forward(ctx, pooled);
    // The timestep vector gets a token dimension of 1 to line up with the pooled [W, 1, N], so
    // each batch item receives its own timestep.
    cvec = dade_add(c, cvec, dade_reshape_3d(c, t, t->ne[0], 1, dade_nelements(t) / t->ne[0]));
    dade_tensor * h = unary(*this, "input_embedder")->forward(ctx, x);
    return child<IndividualTokenRefiner>(*this, "individual_token_refiner")->forward(ctx, h, cvec, mask);
}

ByT5Mapper::ByT5Mapper(int64_t in_width, int64_t out_width) {
    blocks["layernorm"] = std::make_shared<LayerNorm>(in_width, 1e-5f, true, true);
    blocks["fc1"]       = std::make_shared<Linear>(in_width, 2048, true);
    blocks["fc2"]       = std::make_shared<Linear>(2048, 2048, true);
    blocks["fc3"]       = std::make_shared<Linear>(2048, out_width, true);
}

// A plain chain without a residual path: normalise, then three linear layers with a GELU between
// each pair. Only the last layer moves to the model's width, so the result can be joined with the
// text tokens.
dade_tensor * ByT5Mapper::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    x = unary(*this, "fc1")->forward(ctx, unary(*this, "layernorm")->forward(ctx, x));
    x = unary(*this, "fc2")->forward(ctx, dade_ext_gelu(c, x, false));
    return unary(*this, "fc3")->forward(ctx, dade_ext_gelu(c, x, false));
}

// -- configuration --

HunyuanVideoConfig HunyuanVideoConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    HunyuanVideoConfig c;
    // The depth starts from zero so that it reflects the blocks found in the map and not a
    // default.
    c.depth = 0;
    int64_t bias_width = 0;
    // A pass of its own finds the patch bias first, because its length is the hidden size needed
    // to split a 4-D patch weight, and the main walk may meet that weight before the bias.
    for (const auto & [name, s] : map) {
        if (name.compare(0, prefix.size(), prefix) == 0 && ends_with(name, "img_in.proj.bias")) {
            bias_width = s.ne[0];
            break;
        }
    }
    auto pt = &std::get<0>(c.patch_size), ph = &std::get<1>(c.patch_size), pw = &std::get<2>(c.patch_size);
    bool    found = false;
    int64_t key_norm = 0, mlp_in = 0, mlp_out = 0;
    // Raises depth to the highest block index plus one: "double_blocks.19.img_attn..." gives at
    // least 20. Taking the maximum makes the order of names irrelevant. A name without the marker,
    // or without a dot after the index, changes nothing.
    auto    count = [](const std::string & name, const std::string & marker, int32_t * depth) {
        const size_t at = name.find(marker);
        if (at == std::string::npos) {
            return;
        }
        const size_t start = at + marker.size(), dot = name.find('.', start);
        if (dot == std::string::npos) {
            return;
        }
        const int64_t i = dv::checked_block_index(name.substr(start, dot - start), name);
        *depth          = int32_t(std::max<int64_t>(*depth, i + 1));
    };
    for (const auto & [name, s] : map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        count(name, "double_blocks.", &c.depth);
        count(name, "single_blocks.", &c.depth_single);
        // A 5-D weight lists its dimensions as patch width, height, frames, input channels and
        // hidden size, so everything can be read directly.
        if (ends_with(name, "img_in.proj.weight") && s.n_dims == 5) {
            *pt = int(s.ne[2]), *ph = int(s.ne[1]), *pw = int(s.ne[0]);
            c.in_channels = s.ne[3], c.hidden_size = s.ne[4], found = true;
        } else if (ends_with(name, "img_in.proj.weight") && s.n_dims == 4) {
            *pt = int(s.ne[2]), *ph = int(s.ne[1]), *pw = int(s.ne[0]), found = true;
            // A 4-D weight has input channels and hidden size folded into the last dimension. With
            // ne[3] = 49152 and a bias of 3072, the channels are 16. Without a bias, or when the
            // division leaves a remainder, both widths keep their previous values.
            if (bias_width > 0 && s.ne[3] % bias_width == 0) {
                c.hidden_size = bias_width, c.in_channels = s.ne[3] / bias_width;
            }
        } else if (ends_with(name, "txt_in.input_embedder.weight")) {
            c.context_in_dim = s.ne[0], found = true;
        } else if (ends_with(name, "vector_in.in_layer.weight")) {
            c.vec_in_dim = s.ne[0];
        } else if (ends_with(name, "vision_in.proj.0.weight")) {
            c.vision_in_dim = s.ne[0];
        } else if (ends_with(name, "double_blocks.0.img_attn.norm.key_norm.scale") ||
                   ends_with(name, "double_blocks.0.img_attn.norm.key_norm.weight")) {
            key_norm = s.ne[0];
        } else if (ends_with(name, "double_blocks.0.img_mlp.0.weight")) {
            mlp_in = s.ne[0], mlp_out = s.ne[1];
        }
        // The flags are or-ed with their old value, so one matching name anywhere in the walk is
        // enough and later names cannot reset it.
        c.guidance_embed = c.guidance_embed || name.find("guidance_in.") != std::string::npos;
        c.byt5_embed     = c.byt5_embed || name.find("byt5_in.") != std::string::npos;
        c.time_r_embed   = c.time_r_embed || name.find("time_r_in.") != std::string::npos;
    }
    // derived only now, from the widths the whole walk found
    if (key_norm > 0) {
        // A hidden size of 3072 with a key norm of 128 gives 24 heads. Division drops any
        // remainder; validate checks the result against the rotary axes.
        c.num_heads = int32_t(c.hidden_size / key_norm);
    }
    if (mlp_in > 0) {
        c.mlp_ratio = float(mlp_out) / float(mlp_in);
    }
    // The lookups from here on add the dot themselves, so prefix must come without a trailing one.
    c.cond_type_embedding = map.find(prefix + ".cond_type_embedding.weight") != map.end();
    c.image_conditioned   = c.vision_in_dim > 0;
    const auto final      = map.find(prefix + ".final_layer.linear.weight");
    if (final != map.end()) {
        // The final layer emits a whole patch per token, so its width is divided by the patch
        // volume: 64 outputs with a 1 x 2 x 2 patch mean 16 channels. The patch size must
        // therefore be known by now.
        c.out_channels = final->second.ne[1] / (int64_t(*pt) * *ph * *pw);
    }
    c.qkv_bias = map.find(prefix + ".double_blocks.0.img_attn.qkv.bias") != map.end();
    // found decides only whether the summary is logged. The configuration is returned either way,
    // and rejecting an unusable one is validate's job.
    if (found) {
        LOG_DEBUG("hunyuan video: depth = %d, single depth = %d, in_channels = %lld, out_channels = %lld, "
                  "hidden_size = %lld, context_in_dim = %lld, patch_size = %dx%dx%d",
                  c.depth, c.depth_single, (long long) c.in_channels, (long long) c.out_channels,
                  (long long) c.hidden_size, (long long) c.context_in_dim, *pt, *ph, *pw);
    }
    return c;
}

// Throws std::runtime_error on the first rule broken. The order matters: num_heads is known to be
// positive before it is used as a divisor.
void HunyuanVideoConfig::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("hunyuan video: " + what); };
    const auto [pt, ph, pw] = patch_size;
    if (pt < 1 || ph < 1 || pw < 1 || in_channels < 1 || out_channels < 1 || hidden_size < 1 || context_in_dim < 1) {
        fail("patch " + n(pt) + "x" + n(ph) + "x" + n(pw) + ", in_channels " + n(in_channels) + ", out_channels " +
             n(out_channels) + ", hidden_size " + n(hidden_size) + " and context_in_dim " + n(context_in_dim) +
             " must be positive");
    }
    if (num_heads < 1) {
        fail("num_heads " + n(num_heads) + " must be positive");
    }
    if (hidden_size % num_heads != 0) {
        fail("config.hidden_size % config.num_heads == 0 failed (" + n(hidden_size) + " over " + n(num_heads) + ")");
    }
    // Each head's width has to equal the sum of the rotary axes, since the positions are applied
    // per head: 3072 over 24 heads needs a sum of 128.
    if (hidden_size / num_heads != axes_dim_sum) {
        fail("config.hidden_size / config.num_heads == config.axes_dim_sum failed (" + n(hidden_size) + " / " +
             n(num_heads) + " is not " + n(axes_dim_sum) + ")");
    }
    // The ratio test is written as a negated comparison so that NaN is rejected as well; mlp_ratio
    // <= 0 would let it pass.
    if (depth < 0 || depth_single < 0 || depth > dv::kMaxCountedBlocks || depth_single > dv::kMaxCountedBlocks ||
        !(mlp_ratio > 0.0f) || vec_in_dim < 0 || vision_in_dim < 0) {
        fail("depth " + n(depth) + ", single depth " + n(depth_single) + ", mlp_ratio " + std::to_string(mlp_ratio) +
             " or an input width is out of range");
    }
}

// -- the model --

HunyuanVideoModel::HunyuanVideoModel(HunyuanVideoConfig cfg) : config(std::move(cfg)) {
    // Sizes are read from the member, because cfg has already been moved from.
    const HunyuanVideoConfig & c = config;
    const int64_t              H = c.hidden_size;
    const auto [pt, ph, pw]      = c.patch_size;
    blocks["txt_in"]  = std::make_shared<TokenRefiner>(c.context_in_dim, c.num_heads, H / c.num_heads, 2, 4, true);
    blocks["img_in"]  = std::make_shared<PatchEmbed3D>(c.patch_size, c.in_channels, H);
    blocks["time_in"] = std::make_shared<Flux::MLPEmbedder>(256, H, true);
    // Optional embedders exist only when the configuration asks for them. forward_orig repeats the
    // same conditions before looking each one up, so a change here has to be made there too.
    if (c.vec_in_dim > 0) {
        blocks["vector_in"] = std::make_shared<Flux::MLPEmbedder>(c.vec_in_dim, H, true);
    }
    if (c.vision_in_dim > 0) {
        blocks["vision_in"] = std::make_shared<WAN::MLPProj>(c.vision_in_dim, H, 0);
    }
    if (c.guidance_embed) {
        blocks["guidance_in"] = std::make_shared<Flux::MLPEmbedder>(256, H, true);
    }
    if (c.byt5_embed) {
        blocks["byt5_in"] = std::make_shared<ByT5Mapper>(1472, H);
    }
    if (c.time_r_embed) {
        blocks["time_r_in"] = std::make_shared<Flux::MLPEmbedder>(256, H, true);
    }
    for (int i = 0; i < c.depth; ++i) {
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<Flux::DoubleStreamBlock>(
            H, c.num_heads, c.mlp_ratio, i, c.qkv_bias, false, false, true, false, false);
    }
    for (int i = 0; i < c.depth_single; ++i) {
        blocks["single_blocks." + std::to_string(i)] = std::make_shared<Flux::SingleStreamBlock>(
            H, c.num_heads, c.mlp_ratio, i, 0.0f, false, false, true, false, false);
    }
    // The last argument is the patch volume, the same product that detection divides the final
    // layer's width by to get out_channels.
    blocks["final_layer"] = std::make_shared<Flux::LastLayer>(H, pw, c.out_channels, false, true, pt * ph * pw);
}

void HunyuanVideoModel::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    if (config.cond_type_embedding) {
        const std::string name = prefix + "cond_type_embedding.weight";
        // The table has three rows, which forward_orig uses as 0 for text, 1 for ByT5 and 2 for
        // vision. The stored type is followed where there is one, with F16 as the fallback.
        params["cond_type_embedding.weight"] =
            dade_new_tensor_2d(ctx, block_storage_type(storage_map, name, DADE_TYPE_F16), config.hidden_size, 3);
    }
}

// Adds row k of the table to all the given tokens, or returns them untouched when the model has no
// table, so callers need no test of their own.
dade_tensor * HunyuanVideoModel::add_condition_type(DADERunnerContext * ctx, dade_tensor * tokens, int k) {
    if (!config.cond_type_embedding) {
        return tokens;
    }
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  tab = params["cond_type_embedding.weight"];
    // The view starts k rows into the table and is one token long, so the addition broadcasts it
    // over the sequence. The row is then brought to F32, as the table may be stored in another
    // type.
    dade_tensor *  row = dade_view_3d(c, tab, config.hidden_size, 1, 1, tab->nb[1], tab->nb[1], size_t(k) * tab->nb[1]);
    row                = dade_cont(c, row);
    if (row->type != DADE_TYPE_F32) {
        row = dade_cast(c, row, DADE_TYPE_F32);
    }
    return dade_add(c, tokens, row);
}

// Pads the latent to whole patches, runs the blocks and cuts the result back to the input's size,
// so callers may pass sizes that are not multiples of the patch.
dade_tensor * HunyuanVideoModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                         dade_tensor * context, dade_tensor * pe, dade_tensor * guidance,
                                         dade_tensor * vector, dade_tensor * byt5, dade_tensor * vision,
                                         dade_tensor * timestep_r) {
    dade_context * c = ctx->dade_ctx;
    const auto [pt, ph, pw] = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    // The outer modulo turns a full patch of padding into none: with pw = 2, a width of 33 gives
    // 1, while 32 gives 2 % 2 = 0.
    const int p0 = int((pw - W % pw) % pw), p1 = int((ph - H % ph) % ph), p2 = int((pt - T % pt) % pt);
    if (p0 != 0 || p1 != 0 || p2 != 0) {
        x = dade_ext_pad(c, x, p0, p1, p2, 0, false, false);
    }
    // Rounding up gives the token grid of the padded latent, so a width of 33 with pw = 2 makes 17
    // columns. These lengths must agree with what img_in produced, or the tokens could not be put
    // back in place.
    const int64_t t_len = (T + pt - 1) / pt, h_len = (H + ph - 1) / ph, w_len = (W + pw - 1) / pw;
    dade_tensor * out   = forward_orig(ctx, x, context, timesteps, pe, guidance, vector, byt5, vision, timestep_r);
    out = WAN::unpatchify_video(c, out, t_len, h_len, w_len, pt, ph, pw);
    // Padding was added at the end of each dimension, so keeping the range from 0 to the original
    // length removes exactly that.
    out = dade_ext_slice(c, out, 2, 0, T, true);
    out = dade_ext_slice(c, out, 1, 0, H, true);
    return dade_ext_slice(c, out, 0, 0, W, true);
}

// Works on an already padded latent and returns patch tokens, not a picture. Optional inputs count
// only when the tensor is given and the configuration has the matching embedder; otherwise they
// are ignored without an error.
dade_tensor * HunyuanVideoModel::forward_orig(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                              dade_tensor * timesteps, dade_tensor * pe, dade_tensor * guidance,
                                              dade_tensor * vector, dade_tensor * byt5, dade_tensor * vision,
                                              dade_tensor * timestep_r) {
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  img = unary(*this, "img_in")->forward(ctx, x);
    // No mask is passed, so the refiner attends to all context tokens, and its mean includes them
    // all as well.
    dade_tensor *  txt = child<TokenRefiner>(*this, "txt_in")->forward(ctx, context, timesteps, nullptr);
    auto embed = [&](dade_tensor * t, float factor) { return dade_ext_timestep_embedding(c, t, 256, 10000, factor); };
    dade_tensor * vec = unary(*this, "time_in")->forward(ctx, embed(timesteps, 1.0f));
    if (timestep_r != nullptr && config.time_r_embed) {
        // The second timestep is embedded with a factor of 1000 and the first with 1, so callers
        // must keep each in its own unit.
        vec = dade_add(c, vec, unary(*this, "time_r_in")->forward(ctx, embed(timestep_r, 1000.0f)));
        // Without image conditioning the two time embeddings are averaged; with it they stay
        // summed. This has to happen before the vector and guidance embeddings are added, or those
        // would be halved too.
        if (!config.image_conditioned) {
            vec = dade_scale(c, vec, 0.5f);
        }
    }
    if (vector != nullptr && config.vec_in_dim > 0) {
        vec = dade_add(c, vec, unary(*this, "vector_in")->forward(ctx, vector));
    }
    if (guidance != nullptr && config.guidance_embed) {
        vec = dade_add(c, vec, unary(*this, "guidance_in")->forward(ctx, embed(guidance, 1.0f)));
    }
    // Type rows are added before the sequences are joined, while each kind of token is still
    // separate.
    txt = add_condition_type(ctx, txt, 0);
    if (byt5 != nullptr && config.byt5_embed) {
        dade_tensor * b = add_condition_type(ctx, unary(*this, "byt5_in")->forward(ctx, byt5), 1);
        // With a type table ByT5 goes before the text, without one after it. The rotary positions
        // in pe must be laid out in the same order.
        txt = config.cond_type_embedding ? dade_concat(c, b, txt, 1) : dade_concat(c, txt, b, 1);
    }
    if (vision != nullptr && config.vision_in_dim > 0) {
        dade_tensor * v = add_condition_type(ctx, child<WAN::MLPProj>(*this, "vision_in")->forward(ctx, vision), 2);
        // Vision tokens go in front of whatever has been joined so far, so with a type table the
        // full order is vision, ByT5, text.
        txt             = dade_concat(c, v, txt, 1);
    }
    for (int i = 0; i < config.depth; ++i) {
        // Both streams come back from each block and feed the next, so the text tokens change
        // along with the image tokens.
        std::tie(img, txt) = child<Flux::DoubleStreamBlock>(*this, "double_blocks." + std::to_string(i))
                                 ->forward(ctx, img, txt, vec, pe, nullptr, {}, {});
    }
    if (config.depth_single > 0) {
        const int64_t L_txt = txt->ne[1], L_img = img->ne[1];
        // Single blocks take one joined sequence with the conditioning first. The lengths are
        // noted before joining because they are needed to find the image tokens again.
        dade_tensor * s     = dade_concat(c, txt, img, 1);
        for (int i = 0; i < config.depth_single; ++i) {
            s = child<Flux::SingleStreamBlock>(*this, "single_blocks." + std::to_string(i))
                    ->forward(ctx, s, vec, pe, nullptr, {});
        }
        // Skips the conditioning tokens by their byte offset: with 300 of them and 1000 image
        // tokens, the view covers tokens 300 to 1299. When there are no single blocks this step is
        // not needed, as img was never joined.
        img = dade_cont(c, dade_view_3d(c, s, s->ne[0], L_img, s->ne[2], s->nb[1], s->nb[2], size_t(L_txt) * s->nb[1]));
    }
    return child<Flux::LastLayer>(*this, "final_layer")->forward(ctx, img, vec);
}

} // namespace Hunyuan
