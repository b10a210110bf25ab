// MMDiT's configuration detection and its model's graph.
//
// Detection walks the weight catalogue in the files' order: a few shapes
// give the widths (later ones overwrite earlier ones, which a consistent
// file never notices), every "joint_blocks.<i>." name raises the block
// count, and the query/key norm names and "attn2" names give the norm kind
// and the MMDiT-X blocks. The block count starts at 24 and is only raised.
#include "model/diffusion/mmdit/mmdit.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/block_count.h"
#include "model/diffusion/dit/dit.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

using dv::dade_graph_cut::mark_graph_cut;

namespace {

// The code derives an MMDiT configuration from tensor names and shapes, builds the child blocks
// from it and wires them into a graph. The constructor registers children under the names that
// forward later looks up, with the type each lookup must repeat, since the cast is unchecked. In
// forward the latent becomes patch tokens with a cropped position table added, the timestep and
// the optional vector are summed into one conditioning tensor, and the joint blocks update the
// image and context streams in turn. The final layer's tokens are then put back into an image and
// cut to the input size.
template <typename T> T * model_child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

bool contains(const std::string & s, const char * part) {
    return s.find(part) != std::string::npos;
}

// The side of a square table of n rows, 0 when n is no square.
int64_t square_side(int64_t n) {
    if (n <= 0) {
        return 0;
    }
    // The rounded root may be off by one for large n, so the two loops move s to the exact integer
    // root. For 36864 the result is 192; for 10 the root is 3, and 9 != 10 gives 0.
    int64_t s = int64_t(std::llround(std::sqrt(double(n))));
    while (s * s > n) {
        --s;
    }
    while ((s + 1) * (s + 1) <= n) {
        ++s;
    }
    return s * s == n ? s : 0;
}

} // namespace

MMDiTConfig MMDiTConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    MMDiTConfig c;
    // Both widths start at zero instead of their defaults, so that the fallbacks after the loop
    // can tell a missing width from a real one.
    c.hidden_size              = 0;
    c.context_embedder_out_dim = 0;
    bool width_found = false, context_found = false, table_found = false, recognised = false;
    const std::string marker = "joint_blocks.";

    for (const auto & [name, ts] : map) {
        // Names outside the prefix are skipped, so another model's tensors in the same map do not
        // affect the result.
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const int dims = ts.n_dims;
        if (contains(name, "x_embedder.proj.weight") && dims == 4) {
            c.patch_size  = int32_t(ts.ne[0]);
            c.in_channels = ts.ne[2];
            c.hidden_size = ts.ne[3];
            width_found = recognised = true;
        } else if (contains(name, "t_embedder.mlp.0.weight") && dims == 2) {
            c.hidden_size = ts.ne[1];
            width_found = recognised = true;
        } else if (contains(name, "y_embedder.mlp.0.weight") && dims == 2) {
            c.adm_in_channels = ts.ne[0];
            c.hidden_size     = ts.ne[1];
            width_found = recognised = true;
        } else if (contains(name, "context_embedder.weight") && dims == 2) {
            c.context_size             = ts.ne[0];
            c.context_embedder_out_dim = ts.ne[1];
            context_found = recognised = true;
        } else if (contains(name, "final_layer.linear.weight") && dims == 2) {
            c.hidden_size = ts.ne[0];
            if (c.patch_size != 0) {
                // The layer's output width is patch * patch * channels: 64 outputs with a patch of
                // 2 give 64 / 4 = 16 channels.
                c.out_channels = ts.ne[1] / (int64_t(c.patch_size) * c.patch_size);
            }
            width_found = recognised = true;
        } else if (contains(name, "pos_embed") && dims == 3) {
            c.hidden_size = ts.ne[0];
            c.num_patches = ts.ne[1];
            if (const int64_t s = square_side(ts.ne[1]); s > 0) {
                c.pos_embed_max_size = s;
            }
            width_found = table_found = recognised = true;
        }
        const size_t at = name.find(marker);
        if (at != std::string::npos) {
            // The name is cut at the marker, so the norm and attn2 tests below see the block's own
            // part and not the text before it.
            const std::string s = name.substr(at);
            int64_t           i = 0;
            try {
                i = dv::checked_block_index(s.substr(marker.size()), name);
            } catch (const std::runtime_error &) {
                throw std::runtime_error("mmdit: joint block index of '" + name + "' is not below " +
                                         std::to_string(dv::kMaxCountedBlocks));
            }
            // An index is turned into a count: block 37 raises the count to 38, and further
            // tensors of the same block change nothing.
            c.num_layers = std::max(c.num_layers, i + 1);
            if (contains(s, "attn.ln")) {
                c.qk_norm = contains(s, ".bias") ? "ln" : "rms";
            }
            if (contains(s, "attn2")) {
                // The highest index with an attn2 tensor sets the count, so the MMDiT-X blocks are
                // taken to be the leading ones: index 12 means blocks 0 to 12. The constructor
                // relies on this with i < num_mmdit_x_layers.
                c.num_mmdit_x_layers = std::max(c.num_mmdit_x_layers, i + 1);
            }
            recognised = true;
        }
    }
    // Without a table to read, a model with MMDiT-X blocks gets twice the side and so four times
    // the rows: 192 becomes 384, and 36864 becomes 147456 = 384 * 384. Both must change together,
    // as the crop uses the side as its row stride.
    if (c.num_mmdit_x_layers > 0 && !table_found) {
        c.pos_embed_max_size *= 2;
        c.num_patches *= 4;
    }
    if (!width_found || c.hidden_size <= 0) {
        // Uses 64 channels per head with as many heads as joint blocks: 24 blocks give 1536.
        c.hidden_size = 64 * c.num_layers;
    }
    if (!context_found || c.context_embedder_out_dim <= 0) {
        // Must follow the width fallback above, because it copies the final hidden_size.
        c.context_embedder_out_dim = c.hidden_size;
    }
    if (recognised) {
        LOG_DEBUG("mmdit: num_layers = %lld, num_mmdit_x_layers = %lld, hidden_size = %lld, patch_size = %d, "
                  "in_channels = %lld, out_channels = %lld, context_size = %lld, adm_in_channels = %lld, "
                  "qk_norm = %s",
                  (long long) c.num_layers, (long long) c.num_mmdit_x_layers, (long long) c.hidden_size, c.patch_size,
                  (long long) c.in_channels, (long long) c.out_channels, (long long) c.context_size,
                  (long long) c.adm_in_channels, c.qk_norm.empty() ? "none" : c.qk_norm.c_str());
    }
    return c;
}

// Registers the children under names that follow the tensor names the detection looks for. The
// y_embedder is built even though forward accepts a null y.
MMDiT::MMDiT(const MMDiTConfig & c) : config(c) {
    const int64_t hidden = c.hidden_size;
    blocks["x_embedder"] =
        std::make_shared<SD3::PatchEmbed>(0, c.patch_size, c.in_channels, hidden, true, true, true, false);
    blocks["t_embedder"]       = std::make_shared<SD3::TimestepEmbedder>(hidden, 256, 0);
    blocks["y_embedder"]       = std::make_shared<SD3::VectorEmbedder>(c.adm_in_channels, hidden);
    blocks["context_embedder"] = std::make_shared<Linear>(c.context_size, c.context_embedder_out_dim, true, true);
    for (int64_t i = 0; i < c.num_layers; ++i) {
        // num_layers is passed as the head count, so a width of 1536 with 24 blocks gives heads of
        // 64. The last block is built with a pre_only context side, since nothing reads the
        // context after it.
        blocks["joint_blocks." + std::to_string(i)] =
            std::make_shared<SD3::JointBlock>(hidden, c.num_layers, c.mlp_ratio, c.qk_norm, true,
                                              i == c.num_layers - 1, i < c.num_mmdit_x_layers);
    }
    blocks["final_layer"] = std::make_shared<SD3::FinalLayer>(hidden, c.patch_size, c.out_channels);
}

// The position table belongs to the model itself and not to a child block, so it is created here,
// as F32 and with the shape from the configuration; the weight map is not read.
void MMDiT::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["pos_embed"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, config.hidden_size, config.num_patches, 1);
}

dade_tensor * MMDiT::cropped_pos_embed(dade_context * c, int64_t latent_h, int64_t latent_w) {
    const int64_t p = config.patch_size;
    const int64_t M = config.pos_embed_max_size;
    // the patch grid of the padded latent; the runner refuses a larger one
    const int64_t h = (latent_h + p - 1) / p;
    const int64_t w = (latent_w + p - 1) / p;
    // These bounds keep top and left from going negative and the view below inside the table.
    DADE_ASSERT(h <= config.pos_embed_max_size && h > 0);
    DADE_ASSERT(w <= config.pos_embed_max_size && w > 0);
    const int64_t rows = h, cols = w;
    // For a 128 x 128 latent and a patch of 2 there are 64 rows and columns, so with M = 192 both
    // margins are 64 and the view starts at table row 64 * 192 + 64 = 12352. An odd difference
    // rounds the margin down.
    const int64_t top  = (M - rows) / 2;
    const int64_t left = (M - cols) / 2;
    dade_tensor * t    = params["pos_embed"];
    const int64_t hid  = t->ne[0];
    // [hidden, cols, rows] cut from the [hidden, M (columns), M (rows)] grid
    dade_tensor * v = dade_view_3d(c, t, hid, cols, rows, t->nb[1], t->nb[1] * size_t(M),
                                   (size_t(top) * size_t(M) + size_t(left)) * t->nb[1]);
    // The view steps by M columns from row to row, so a narrower crop is not contiguous and has to
    // be copied before it can be reshaped into a token list.
    return dade_reshape_3d(c, dade_cont(c, v), hid, rows * cols, 1);
}

dade_tensor * MMDiT::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * t, dade_tensor * y,
                             dade_tensor * context, const std::vector<int> & skip_layers) {
    dade_context * g = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1];
    const int      p = config.patch_size;

    dade_tensor * h = model_child<SD3::PatchEmbed>(*this, "x_embedder")->forward(ctx, x);
    // The crop takes height before width, the reverse of the tensor's order. Its last dimension is
    // 1, so the same table is added to every batch entry.
    h               = dade_add(g, h, cropped_pos_embed(g, H, W));
    dade_tensor * c = model_child<SD3::TimestepEmbedder>(*this, "t_embedder")->forward(ctx, t);
    if (y != nullptr) {
        c = dade_add(g, c, model_child<SD3::VectorEmbedder>(*this, "y_embedder")->forward(ctx, y));
    }
    if (context != nullptr) {
        context = model_child<Linear>(*this, "context_embedder")->forward(ctx, context);
    }
    mark_graph_cut(h, "mmdit.prelude", "x");
    mark_graph_cut(c, "mmdit.prelude", "c");
    if (context != nullptr) {
        mark_graph_cut(context, "mmdit.prelude", "context");
    }
    h = forward_core_with_concat(ctx, h, c, context, skip_layers);

    // Repeats the padding that PatchEmbed applied, so the token count matches the grid: W = 65
    // with a patch of 2 pads by 1 and gives 33 columns.
    const int64_t pad_h = (p - H % p) % p;
    const int64_t pad_w = (p - W % p) % p;
    h = DiT::unpatchify(g, h, (H + pad_h) / p, (W + pad_w) / p, p, p, false);  // [W + pad_w, H + pad_h, C, N]
    // The padding was added at the end of both axes, so keeping the first H rows and W columns
    // removes it: 66 columns become 65 again.
    h = dade_ext_slice(g, h, 1, 0, H, true);
    h = dade_ext_slice(g, h, 0, 0, W, true);
    return h;
}

dade_tensor * MMDiT::forward_core_with_concat(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c,
                                              dade_tensor * context, const std::vector<int> & skip_layers) {
    for (int64_t i = 0; i < config.num_layers; ++i) {
        // Skipping leaves both x and context as the previous block returned them. An index outside
        // the block range matches nothing.
        if (std::find(skip_layers.begin(), skip_layers.end(), int(i)) != skip_layers.end()) {
            continue;
        }
        const std::string name = "joint_blocks." + std::to_string(i);
        auto [ctx_out, x_out]  = model_child<SD3::JointBlock>(*this, name)->forward(ctx, context, x, c);
        context                = ctx_out;
        x                      = x_out;
        // The last block returns a null context because its context side is pre_only, so there is
        // nothing to mark after it.
        if (context != nullptr) {
            mark_graph_cut(context, "mmdit." + name, "context");
        }
        mark_graph_cut(x, "mmdit." + name, "x");
    }
    return model_child<SD3::FinalLayer>(*this, "final_layer")->forward(ctx, x, c);
}
