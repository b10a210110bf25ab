// Ruza's configuration detection and its parameter tree.
//
// Detection gathers the projections' and the head norm's shapes over the
// whole map and derives heads and text layers only after the walk, so that
// no order of the map changes them; the block count is the largest index
// after "transformer_blocks." through the shared bounded parser.
#include "model/diffusion/ruza/ruza.h"

#include "core/log.h"
#include "model/common/block_count.h"
#include "model/diffusion/qwen_image_21/qwen_image_21.h"

#include <memory>
#include <numeric>
#include <stdexcept>

namespace Ruza {

namespace {

bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// -- configuration --

RuzaConfig RuzaConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    RuzaConfig    c;
    int64_t       proj_rows = 0;
    const int64_t p2        = int64_t(c.patch_size) * c.patch_size;
    for (const auto & [name, t] : map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with(name, "img_in.weight") && t.n_dims == 2) {
            c.in_channels  = t.ne[0];
            c.img_in_width = t.ne[1];
        } else if (ends_with(name, "txt_in.weight") && t.n_dims == 2) {
            c.txt_in_width = t.ne[0];
        } else if (ends_with(name, "proj_out.weight") && t.n_dims == 2) {
            proj_rows = t.ne[1];
        } else if (ends_with(name, "transformer_blocks.0.attn.norm_q.weight") && t.n_dims == 1) {
            c.attention_head_dim = t.ne[0];
        }
    }
    const int64_t blocks = Daroz::count_blocks(map, prefix, "transformer_blocks.");
    c.num_layers         = blocks > 0 ? int32_t(blocks) : 48;
    // the head width is known only after the walk, whatever came first
    if (c.img_in_width > 0 && c.attention_head_dim > 0) {
        c.num_attention_heads = c.img_in_width / c.attention_head_dim;
    }
    if (c.txt_in_width > 0) {
        c.selected_layer_count = int32_t(c.txt_in_width / c.text_layer_dim);
    }
    if (proj_rows > 0) {
        c.out_channels = proj_rows / p2;
    }
    c.rot_dim = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), 0);
    LOG_DEBUG("ruza: num_layers = %d, selected_layer_count = %d, hidden_size = %lld, num_attention_heads = %lld, "
              "attention_head_dim = %lld, in_channels = %lld, out_channels = %lld",
              c.num_layers, c.selected_layer_count, (long long) c.hidden(), (long long) c.num_attention_heads,
              (long long) c.attention_head_dim, (long long) c.in_channels, (long long) c.out_channels);
    return c;
}

void RuzaConfig::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("ruza: " + what); };
    auto n    = [](int64_t v) { return std::to_string(v); };
    if (selected_layer_count < 1) {
        fail("selected_layer_count " + n(selected_layer_count) + ": the context holds no text-encoder layer of " +
             n(text_layer_dim) + " features");
    }
    if (txt_in_width > 0 && txt_in_width % text_layer_dim != 0) {
        fail("txt_in's " + n(txt_in_width) + " input features are not whole text layers of " + n(text_layer_dim));
    }
    if (attention_head_dim < 1 || (img_in_width > 0 && img_in_width % attention_head_dim != 0)) {
        fail("img_in's width " + n(img_in_width) + " is not a whole number of heads of " + n(attention_head_dim));
    }
    if (num_attention_heads < 1 || in_channels < 1 || out_channels < 1) {
        fail("num_attention_heads " + n(num_attention_heads) + ", in_channels " + n(in_channels) +
             " and out_channels " + n(out_channels) + " must be positive");
    }
    // the rotary table turns rot_dim features of every head
    if (rot_dim > attention_head_dim) {
        fail("the rotary width " + n(rot_dim) + " exceeds the head width " + n(attention_head_dim));
    }
}

void require_block_weights(const RuzaConfig & c, const TensorStorageMap & map, const std::string & prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ".";
    for (int32_t i = 0; i < c.num_layers; ++i) {
        const std::string name = p + "transformer_blocks." + std::to_string(i) + ".img_mod.1.weight";
        if (map.find(name) == map.end()) {
            throw std::runtime_error("ruza: block " + std::to_string(i) + " of " + std::to_string(c.num_layers) +
                                     " has no weight " + name);
        }
    }
}

int64_t mlp_hidden(int64_t dim) {
    return dim / 3 * 8;
}

// -- the tree --

RuzaTimestepProjEmbeddings::RuzaTimestepProjEmbeddings(int64_t hidden) {
    blocks["timestep_embedder"] = std::make_shared<Qwen::TimestepEmbedding>(256, hidden, 0, 0, true);
}

RuzaGateMLP::RuzaGateMLP(int64_t dim, int64_t hidden) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

RuzaJointAttention::RuzaJointAttention(int64_t dim, int64_t head_dim_in, int64_t heads_in, float eps) :
    head_dim(head_dim_in),
    heads(heads_in) {
    blocks["img_qkv"] = std::make_shared<Linear>(dim, 3 * heads * head_dim, true);
    blocks["txt_qkv"] = std::make_shared<Linear>(dim, 3 * heads * head_dim, true);
    for (const char * n : { "norm_q", "norm_k", "norm_added_q", "norm_added_k" }) {
        blocks[n] = std::make_shared<RMSNorm>(head_dim, eps);
    }
    blocks["to_out.0"]   = std::make_shared<Linear>(heads * head_dim, dim, true);
    blocks["to_add_out"] = std::make_shared<Linear>(heads * head_dim, dim, true);
}

RuzaTransformerBlock::RuzaTransformerBlock(int64_t dim, int64_t heads, int64_t head_dim, float eps) {
    blocks["img_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
    blocks["txt_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
    for (const char * n : { "img_norm1", "img_norm2", "txt_norm1", "txt_norm2" }) {
        blocks[n] = std::make_shared<RMSNorm>(dim, eps);
    }
    blocks["img_mlp"] = std::make_shared<RuzaGateMLP>(dim, mlp_hidden(dim));
    blocks["txt_mlp"] = std::make_shared<RuzaGateMLP>(dim, mlp_hidden(dim));
    blocks["attn"]    = std::make_shared<RuzaJointAttention>(dim, head_dim, heads, 1e-5f);
}

RuzaAdaLayerNormContinuous::RuzaAdaLayerNormContinuous(int64_t dim_in, float eps_in) : dim(dim_in), eps(eps_in) {
    blocks["linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
}

RuzaModel::RuzaModel(const RuzaConfig & config_in) : config(config_in) {
    const RuzaConfig & c  = config;
    const int64_t      h  = c.hidden();
    const int64_t      p2 = int64_t(c.patch_size) * c.patch_size;
    blocks["time_text_embed"] = std::make_shared<RuzaTimestepProjEmbeddings>(h);
    blocks["img_in"]          = std::make_shared<Linear>(c.in_channels, h, true);
    blocks["txt_in"]          = std::make_shared<Linear>(c.text_layer_dim * c.selected_layer_count, h, true);
    for (int32_t i = 0; i < c.selected_layer_count; ++i) {
        blocks["txt_norm." + std::to_string(i)] = std::make_shared<RMSNorm>(c.text_layer_dim, 1e-5f);
    }
    for (int32_t i = 0; i < c.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<RuzaTransformerBlock>(h, c.num_attention_heads, c.attention_head_dim, 1e-6f);
    }
    blocks["norm_out"] = std::make_shared<RuzaAdaLayerNormContinuous>(h, 1e-6f);
    blocks["proj_out"] = std::make_shared<Linear>(h, c.out_channels * p2, true);
}

} // namespace Ruza
