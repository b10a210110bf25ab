// The PixArt configuration detection, its model arguments, the host
// position table and the block tree's graphs. Modulation pieces are
// contiguous [D, B] rows viewed as [D, 1, B] so that they apply to every
// token of their batch entry.
#include "model/diffusion/pixart/pixart.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/util.h"
#include "model/common/block_count.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/z_image_l2p/token_runs.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace PixArt {

namespace {

// One epsilon serves both norms of every block and the final LayerNorm. It keeps the division
// finite for a token whose features are all equal.
constexpr float kNormEps = 1e-6f;

using dv::token_runs::child;

// The batch size comes from the element count, not from v's second extent: 2304 elements at D =
// 1152 give [1152, 1, 2]. This is only a reshape, so v has to be contiguous with its D features
// first.
dade_tensor * per_token(dade_context * c, dade_tensor * v) {
    return dade_reshape_3d(c, v, v->ne[0], 1, dade_nelements(v) / v->ne[0]);
}

// Computes h * (1 + scale) + shift, so a zero scale and shift leave h unchanged. With h = 2, scale
// = 0.5 and shift = 1 the result is 2 + 1 + 1 = 4; the shift itself is not scaled. The arguments
// come shift first, in the order of the table rows.
dade_tensor * modulate(dade_context * c, dade_tensor * h, dade_tensor * shift, dade_tensor * scale) {
    h = dade_add(c, h, dade_mul(c, h, per_token(c, scale)));
    return dade_add(c, h, per_token(c, shift));
}

// table [D, rows] (cast to F32 when stored otherwise) plus v, [D, rows, B]
// or one row [D, 1, B] for every table row, cut into rows pieces [D, B].
std::vector<dade_tensor *> table_rows(dade_context * c, dade_tensor * table, dade_tensor * v, int64_t D, int rows,
                                      int v_rows) {
    if (table->type != DADE_TYPE_F32) {
        table = dade_cast(c, table, DADE_TYPE_F32);
    }
    // v_rows tells the two callers apart: a block passes [6 D, B] with 6 rows, the final layer [D,
    // B] with 1. For D = 1152, 6912 / (1152 * 6) and 1152 / (1152 * 1) both give B = 1.
    const int64_t B = dade_nelements(v) / (D * v_rows);
    // The table is the first operand of the add and therefore needs the full [D, rows, B] shape; v
    // is the one that broadcasts when it has a single row.
    table           = dade_repeat_4d(c, dade_reshape_3d(c, table, D, rows, 1), D, rows, B, 1);
    dade_tensor * m = dade_add(c, table, dade_reshape_3d(c, v, D, v_rows, B));
    // Flattening puts row r at elements r * D to (r + 1) * D - 1, so chunking dimension 0 returns
    // the pieces in table row order. Callers index them by that order.
    m               = dade_reshape_2d(c, dade_cont(c, m), D * rows, B);
    return dade_ext_chunk(c, m, rows, 0, true);
}

// Refuses an empty extent here, because the values read go on to become divisors and layer widths.
int64_t extent(const TensorStorage * s, int i, const std::string & name) {
    if (s->ne[i] < 1) {
        throw std::runtime_error("pixart: tensor '" + name + "' has extent " + std::to_string(s->ne[i]) + " at " +
                                 std::to_string(i) + "; no model can be built from it");
    }
    return s->ne[i];
}

} // namespace

// The dot is inserted here, so prefix comes without one. The pointer refers into the map and is
// valid only as long as that entry is.
const TensorStorage * find_stored(const TensorStorageMap & map, const std::string & prefix, const std::string & name) {
    const auto it = map.find(prefix + "." + name);
    return it == map.end() ? nullptr : &it->second;
}

// Each tensor that is found overrides its defaults, and an absent one leaves them in place. The
// head count, base size and interpolation scale are not read from the weights. The patch size has
// to be read before the final layer, which divides by it.
PixArtConfig PixArtConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    PixArtConfig c;
    auto         full = [&](const char * name) { return prefix + "." + name; };
    if (const TensorStorage * s = find_stored(map, prefix, "x_embedder.proj.weight")) {
        // A convolution weight is stored as [kernel width, kernel height, inputs, outputs]. Only
        // the kernel width is read, so patches are taken as square.
        c.patch_size  = extent(s, 0, full("x_embedder.proj.weight"));
        c.in_channels = extent(s, 2, full("x_embedder.proj.weight"));
        c.hidden_size = extent(s, 3, full("x_embedder.proj.weight"));
    }
    if (const TensorStorage * s = find_stored(map, prefix, "final_layer.linear.weight")) {
        // The final layer puts out patch_size * patch_size values per output channel for each
        // token: 32 rows with a patch of 2 give 32 / 4 = 8 channels. Fewer rows than one patch
        // holds, such as 3, divide to 0 and are refused below.
        const int64_t rows = extent(s, 1, full("final_layer.linear.weight"));
        c.out_channels     = rows / (c.patch_size * c.patch_size);
        if (c.out_channels < 1) {
            throw std::runtime_error("pixart: tensor '" + full("final_layer.linear.weight") + "' has " +
                                     std::to_string(rows) + " outputs, fewer than one channel of " +
                                     std::to_string(c.patch_size) + " x " + std::to_string(c.patch_size) +
                                     " patches");
        }
    }
    if (const TensorStorage * s = find_stored(map, prefix, "y_embedder.y_proj.fc1.weight")) {
        c.caption_channels = extent(s, 0, full("y_embedder.y_proj.fc1.weight"));
    }
    if (const TensorStorage * s = find_stored(map, prefix, "blocks.0.cross_attn.kv_linear.weight")) {
        // Extent 0 of a linear weight is its input width and extent 1 its output width, hence 0
        // here and 1 for the MLP's hidden size.
        c.context_dim = extent(s, 0, full("blocks.0.cross_attn.kv_linear.weight"));
    }
    if (const TensorStorage * s = find_stored(map, prefix, "blocks.0.mlp.fc1.weight")) {
        c.mlp_hidden_size = extent(s, 1, full("blocks.0.mlp.fc1.weight"));
    }
    if (find_stored(map, prefix, "csize_embedder.mlp.0.weight") != nullptr) {
        LOG_WARN("pixart: resolution/aspect-ratio micro conditions are not supported; output may differ from the "
                 "reference");
    }
    const std::string pattern = prefix + ".blocks.";
    int64_t           count   = 0;
    for (const auto & [name, storage] : map) {
        if (name.compare(0, pattern.size(), pattern) == 0) {
            // The depth is the highest index plus one, not a count of names, since every block has
            // many tensors. "27.attn.qkv.weight" gives 27 and so a depth of 28, in whatever order
            // the map is walked.
            count = std::max(count, dv::checked_block_index(name.substr(pattern.size()), name) + 1);
        }
    }
    // With no block tensors under the prefix the default depth stays.
    if (count > 0) {
        c.depth = int32_t(count);
        LOG_DEBUG("pixart: layers = %d, hidden_size = %lld", c.depth, (long long) c.hidden_size);
    }
    // Attention splits the width evenly over the heads: 1152 / 16 is 72 per head, while 1150 would
    // leave 14 over.
    if (c.hidden_size % c.num_heads != 0) {
        throw std::runtime_error("pixart: hidden size " + std::to_string(c.hidden_size) + " is not a multiple of the " +
                                 std::to_string(c.num_heads) + " heads");
    }
    return c;
}

// Keys other than these two are passed over without a warning.
void PixArtConfig::apply_model_args(const char * model_args) {
    for (const auto & [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key == "pixart_pos_embed_base_size") {
            int v = 0;
            // a base size below 1 would divide the grid by zero or flip it
            if (parse_strict_int(value, v) && v >= 1) {
                pos_embed_base_size = v;
            } else {
                LOG_WARN("ignoring invalid PixArt model arg '%s=%s'", key.c_str(), value.c_str());
            }
        } else if (key == "pixart_interpolation_scale") {
            float v = 0.0f;
            // zero, negative or non-finite scales give positions of inf or
            // NaN and so a NaN picture
            if (parse_strict_float(value, v) && std::isfinite(v) && v > 0.0f) {
                interpolation_scale = v;
            } else {
                LOG_WARN("ignoring invalid PixArt model arg '%s=%s'", key.c_str(), value.c_str());
            }
        }
    }
}

std::vector<float> sincos_pos_table(int64_t grid_w, int64_t grid_h, int64_t D, int64_t base_size, float scale) {
    const int64_t      N = grid_h * grid_w;
    std::vector<float> v(size_t(D * N), 0.0f);
    // An empty grid gives an empty table, and a D below 4, too small for one frequency per part,
    // gives zeros.
    if (grid_h <= 0 || grid_w <= 0 || D < 4) {
        return v;
    }
    // E is the number of frequencies and F the start of the row-position half: 288 and 576 for D =
    // 1152. If D is not a multiple of 4, the entries no part reaches keep their initial zero.
    const int64_t E = D / 4, F = D / 2;
    // Dividing by these ratios stretches or squeezes each axis on its own to the same span. With
    // 128 rows, a base size of 64 and a scale of 2, rh is 2 and the last row sits at 127 / 2 / 2 =
    // 31.75; at 64 rows it is 63 / 1 / 2 = 31.5.
    const float   rh = float(grid_h) / float(base_size);
    const float   rw = float(grid_w) / float(base_size);
    std::vector<float> omega(static_cast<size_t>(E));
    for (int64_t k = 0; k < E; ++k) {
        // Frequencies fall geometrically from 1 towards 1/10000; for E = 288, k = 144 gives 0.01.
        // They are the same for every token and so computed once.
        omega[size_t(k)] = 1.0f / std::pow(10000.0f, float(k) / float(E));
    }
    for (int64_t i = 0; i < grid_h; ++i) {
        for (int64_t j = 0; j < grid_w; ++j) {
            const float pos_h = float(i) / rh / scale;
            const float pos_w = float(j) / rw / scale;
            // The column runs fastest, which has to match how PixArtModel::forward flattens the
            // patch grid. Otherwise tokens would get the positions of other patches.
            float *     row   = v.data() + (i * grid_w + j) * D;
            for (int64_t k = 0; k < E; ++k) {
                const float aw = pos_w * omega[size_t(k)], ah = pos_h * omega[size_t(k)];
                row[k]         = std::sin(aw);
                row[E + k]     = std::cos(aw);
                row[F + k]     = std::sin(ah);
                row[F + E + k] = std::cos(ah);
            }
        }
    }
    return v;
}

// -- blocks --

PixArtTimestepEmbedding::PixArtTimestepEmbedding(int64_t frequency_dim, int64_t hidden) {
    // The keys form the tensor names, so they must match the stored weights. Index 1 is missing
    // because the SiLU between the layers, applied in forward, has no weights.
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_dim, hidden);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden);
}

dade_tensor * PixArtTimestepEmbedding::forward(DADERunnerContext * ctx, dade_tensor * e) {
    dade_tensor * h = child<Linear>(*this, "mlp.0")->forward(ctx, e);
    return child<Linear>(*this, "mlp.2")->forward(ctx, dade_silu(ctx->dade_ctx, h));
}

PixArtAttention::PixArtAttention(int64_t hidden, int64_t heads, int64_t kv_width, bool self) :
    num_heads(heads),
    self_attention(self) {
    // Self-attention projects queries, keys and values together from x, while cross-attention
    // takes keys and values from a source whose width may differ from hidden. Forward looks up the
    // same names by the same flag.
    if (self) {
        blocks["qkv"] = std::make_shared<Linear>(hidden, 3 * hidden);
    } else {
        blocks["q_linear"]  = std::make_shared<Linear>(hidden, hidden);
        blocks["kv_linear"] = std::make_shared<Linear>(kv_width, 2 * hidden);
    }
    blocks["proj"] = std::make_shared<Linear>(hidden, hidden);
}

dade_tensor * PixArtAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * kv_source,
                                       dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  q = nullptr, *k = nullptr, *v = nullptr;
    if (self_attention) {
        // The split is by feature, in the order q, k, v: 3456 outputs become three pieces of 1152.
        // kv_source is not read in this branch.
        auto qkv = dade_ext_chunk(c, child<Linear>(*this, "qkv")->forward(ctx, x), 3, 0, true);
        q = qkv[0], k = qkv[1], v = qkv[2];
    } else {
        q       = child<Linear>(*this, "q_linear")->forward(ctx, x);
        auto kv = dade_ext_chunk(c, child<Linear>(*this, "kv_linear")->forward(ctx, kv_source), 2, 0, true);
        k = kv[0], v = kv[1];
    }
    // Without a mask m stays null. Otherwise the L scores are repeated for each of the q->ne[1]
    // queries: 77 caption tokens and 1024 image tokens give [77, 1024, 1, 1].
    dade_tensor * m = nullptr;
    if (mask != nullptr) {
        // one row of caption scores, the same for every query
        m = dade_repeat_4d(c, mask, mask->ne[0], q->ne[1], 1, 1);
    }
    // scores scaled by one over the root of the head width inside
    dade_tensor * out = dade_ext_attention_ext(ctx, q, k, v, num_heads, m, false, ctx->flash_attn_enabled, 1.0f,
                                               nullptr);
    return child<Linear>(*this, "proj")->forward(ctx, out);
}

PixArtBlock::PixArtBlock(int64_t D, int64_t heads, int64_t context_dim, int64_t mlp_hidden) : hidden(D) {
    blocks["attn"]       = std::make_shared<PixArtAttention>(D, heads, D, true);
    blocks["cross_attn"] = std::make_shared<PixArtAttention>(D, heads, context_dim, false);
    blocks["mlp.fc1"]    = std::make_shared<Linear>(D, mlp_hidden);
    blocks["mlp.fc2"]    = std::make_shared<Linear>(mlp_hidden, D);
}

void PixArtBlock::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    // The table takes the type it is stored in, with F32 as the fallback; table_rows casts it when
    // the graph is built. The name is joined without a dot, unlike in find_stored.
    const dade_type t           = block_storage_type(storage_map, prefix + "scale_shift_table", DADE_TYPE_F32);
    params["scale_shift_table"] = dade_new_tensor_2d(ctx, t, hidden, 6);
}

dade_tensor * PixArtBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * t, dade_tensor * caption,
                                   dade_tensor * mask) {
    dade_context * c = ctx->dade_ctx;
    // Pieces 0 to 2 are shift, scale and gate for self-attention, 3 to 5 the same for the MLP. t
    // is shared by all blocks, so the learned table is what makes the modulation differ between
    // them.
    const auto     m = table_rows(c, params["scale_shift_table"], t, hidden, 6, 6);
    dade_tensor *  u = modulate(c, dade_norm(c, x, kNormEps), m[0], m[1]);
    // The normalized, modulated u is both query and source, and the gate scales only the branch,
    // not the residual x. The caption mask is not passed, since its length is that of the caption.
    x = dade_add(c, x, dade_mul(c, child<PixArtAttention>(*this, "attn")->forward(ctx, u, u, nullptr), per_token(c, m[2])));
    // Cross-attention reads x without norm or modulation and its output has no gate.
    x = dade_add(c, x, child<PixArtAttention>(*this, "cross_attn")->forward(ctx, x, caption, mask));
    u = modulate(c, dade_norm(c, x, kNormEps), m[3], m[4]);
    dade_tensor * h = dade_ext_gelu(c, child<Linear>(*this, "mlp.fc1")->forward(ctx, u), true);
    h               = child<Linear>(*this, "mlp.fc2")->forward(ctx, h);
    return dade_add(c, x, dade_mul(c, h, per_token(c, m[5])));
}

PixArtModel::PixArtModel(const PixArtConfig & cfg) : config(cfg) {
    const int     p = int(cfg.patch_size);
    const int64_t D = cfg.hidden_size;
    // The stride equals the kernel, so patches do not overlap and each yields one token of width
    // D.
    blocks["x_embedder.proj"] = std::make_shared<Conv2d>(cfg.in_channels, D, std::pair<int, int>{ p, p },
                                                         std::pair<int, int>{ p, p });
    // This width of 256 has to equal the one given to dade_ext_timestep_embedding in forward.
    blocks["t_embedder"]            = std::make_shared<PixArtTimestepEmbedding>(256, D);
    blocks["t_block.1"]             = std::make_shared<Linear>(D, 6 * D);
    blocks["y_embedder.y_proj.fc1"] = std::make_shared<Linear>(cfg.caption_channels, D);
    blocks["y_embedder.y_proj.fc2"] = std::make_shared<Linear>(D, cfg.context_dim);
    for (int32_t i = 0; i < cfg.depth; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<PixArtBlock>(D, cfg.num_heads, cfg.context_dim, cfg.mlp_hidden_size);
    }
    blocks["final_layer.norm_final"] = std::make_shared<LayerNorm>(D, kNormEps, false, false);
    blocks["final_layer.linear"]     = std::make_shared<Linear>(D, int64_t(p) * p * cfg.out_channels);
}

void PixArtModel::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    const dade_type t = block_storage_type(storage_map, prefix + "final_layer.scale_shift_table", DADE_TYPE_F32);
    params["final_layer.scale_shift_table"] = dade_new_tensor_2d(ctx, t, config.hidden_size, 2);
}

dade_tensor * PixArtModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                   dade_tensor * context, dade_tensor * pos, dade_tensor * mask) {
    dade_context * c      = ctx->dade_ctx;
    const int      p      = int(config.patch_size);
    const int64_t  D      = config.hidden_size;
    // Integer division drops a partial patch: a width of 65 with p = 2 gives 32 columns. The
    // reshape below relies on the same count as the convolution.
    const int64_t  grid_w = x->ne[0] / p, grid_h = x->ne[1] / p, B = x->ne[3];
    dade_tensor *  h      = child<Conv2d>(*this, "x_embedder.proj")->forward(ctx, x);
    // Moves the features to the front, [W, H, D, B] to [D, W, H, B]. The permute only changes
    // strides, so the copy is needed before the reshape joins width and height.
    h                     = dade_cont(c, dade_permute(c, h, 1, 2, 0, 3));
    h                     = dade_reshape_3d(c, h, D, grid_h * grid_w, B);
    h                     = dade_add(c, h, pos);

    dade_tensor * e  = dade_ext_timestep_embedding(c, timesteps, 256, 10000, 1.0f);
    dade_tensor * t  = child<PixArtTimestepEmbedding>(*this, "t_embedder")->forward(ctx, e);
    // The timestep rows and the caption projection are computed once and shared by all blocks.
    dade_tensor * t0 = child<Linear>(*this, "t_block.1")->forward(ctx, dade_silu(c, t));

    dade_tensor * cap = child<Linear>(*this, "y_embedder.y_proj.fc1")->forward(ctx, context);
    cap               = dade_ext_gelu(c, cap, true);
    cap               = child<Linear>(*this, "y_embedder.y_proj.fc2")->forward(ctx, cap);

    for (int32_t i = 0; i < config.depth; ++i) {
        h = child<PixArtBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, h, t0, cap, mask);
        dv::dade_graph_cut::mark_graph_cut(h, "pixart.blocks." + std::to_string(i), "h");
    }

    // the final modulation reads t, before the six-row projection
    const auto m = table_rows(c, params["final_layer.scale_shift_table"], t, D, 2, 1);
    // Only a shift and a scale apply here; there is no gate and no residual around the output
    // layer.
    h            = child<LayerNorm>(*this, "final_layer.norm_final")->forward(ctx, h);
    h            = modulate(c, h, m[0], m[1]);
    dade_tensor * out = child<Linear>(*this, "final_layer.linear")->forward(ctx, h);
    // The grid is passed height first. All out_channels come back; the runner does the selection.
    return DiT::unpatchify(c, out, grid_h, grid_w, p, p, false);
}

} // namespace PixArt
