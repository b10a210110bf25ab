// UNet configuration detection: the version preset, then the tensor probes,
// each later step overwriting what an earlier one set.
#include "model/diffusion/unet/unet_config.h"

#include "core/log.h"
#include "pipeline/model_version.h"

#include <algorithm>

namespace {

// The name is joined to the prefix with a dot, or used bare when the prefix is empty. Absence is a
// normal result, returned as null, so each caller decides what a missing tensor means. The pointer
// refers to the entry inside the map and holds only as long as that entry does.
const TensorStorage * probe(const TensorStorageMap & map, const std::string & prefix, const std::string & name) {
    auto it = map.find(prefix.empty() ? name : prefix + "." + name);
    return it == map.end() ? nullptr : &it->second;
}

// The fixed level widths of the motion modules: they fit the SD 1.x layout
// only.
const std::vector<int64_t> kMotionDownChannels = { 320, 640, 1280, 1280 };

// Transformer blocks stored under a spatial transformer's key ("...1"):
// the count of consecutive "transformer_blocks.N" present; 0 without one.
int32_t stored_depth(const TensorStorageMap & map, const std::string & prefix, const std::string & transformer) {
    int32_t depth = 0;
    // Counting stops at the first missing index, so blocks 0, 1 and 3 would give a depth of 2.
    while (probe(map, prefix, transformer + ".transformer_blocks." + std::to_string(depth) + ".norm1.weight")) {
        ++depth;
    }
    return depth;
}

// The levels as stored: walking the down path with the block tree's
// numbering, each level's width is its first residual block's output
// channels, its transformer depth the blocks under that residual block's
// transformer, and a level follows while a downsampler closes the one
// before. A checkpoint whose widths are no whole multiples of the base
// width, or that stores no residual block, keeps the preset; the block tree
// then reports the mismatch by name when the weights are bound.
void read_levels(const TensorStorageMap & map, const std::string & prefix, UNetConfig & c) {
    auto                 block = [](int64_t k) { return "input_blocks." + std::to_string(k); };
    std::vector<int32_t> mults, depths, factors;
    int64_t              k  = 0;
    int32_t              ds = 1;
    // Results gather in local vectors and reach c only after the loop ends by its break. The
    // return below therefore leaves the whole preset in place, even when earlier levels were
    // already read. With two residual blocks per level, the levels start at input blocks 1, 4, 7
    // and 10, and the downsamplers sit at 3, 6 and 9.
    for (;;) {
        const TensorStorage * conv = probe(map, prefix, block(k + 1) + ".0.out_layers.3.weight");
        // The positivity test on model_channels has to come before the modulo, which would
        // otherwise divide by zero. ne[3] is the convolution's output channel count, so 1280 over
        // a base of 320 gives multiplier 4.
        if (conv == nullptr || conv->n_dims != 4 || c.model_channels <= 0 || conv->ne[3] % c.model_channels != 0) {
            return;
        }
        mults.push_back(int32_t(conv->ne[3] / c.model_channels));
        const int32_t depth = stored_depth(map, prefix, block(k + 1) + ".1");
        depths.push_back(depth);
        if (depth > 0) {
            factors.push_back(ds);
        }
        // k is the last input block of the level once this is added. The tiny layout uses two
        // indices per residual block, so one block there advances k by 2, just as two blocks do in
        // the full layout.
        k += int64_t(c.num_res_blocks) * (c.tiny_unet ? 2 : 1);
        if (!probe(map, prefix, block(k + 1) + ".0.op.weight")) {
            break;
        }
        k += 1;
        ds *= 2;
    }
    // The middle transformer takes the last level's depth.
    if (depths.back() == 0) {
        // In the SD 1.x layout the last level has no transformer of its own, so its depth reads 0
        // here and the middle block's count fills the entry.
        depths.back() = stored_depth(map, prefix, "middle_block.1");
    }
    for (size_t i = 0; i < depths.size(); ++i) {
        if (depths[i] == 0) {
            // A level still at 0 takes the preset's depth, with the index clamped in case more
            // levels are stored than the preset lists. For SDXL, stored depths { 0, 2, 10 } become
            // { 1, 2, 10 }. The filled entry does not make the level attend: attention_factors was
            // gathered from the stored depths and stays { 2, 4 }.
            depths[i] = c.transformer_depths[std::min(i, c.transformer_depths.size() - 1)];
        }
    }
    c.channel_multipliers = mults;
    c.attention_factors   = factors;
    // SSD1B's block tree thins given blocks of the published depths itself.
    if (c.version != VERSION_SDXL_SSD1B) {
        c.transformer_depths = depths;
    }
}

}  // namespace

bool unet_has_label_embedding(ModelVersion version) {
    // This is a range test on the enumerators, so it depends on their declaration order: a version
    // inserted between these two counts as having the embedding.
    return version >= VERSION_SDXL && version <= VERSION_SVD;
}

UNetConfig UNetConfig::detect_from_weights(const TensorStorageMap & storage_map, const std::string & prefix,
                                           ModelVersion version) {
    // The member defaults describe the plain SD 1.x layout, so versions that reach the default
    // case below change only what differs from it.
    UNetConfig c;
    c.version = version;

    switch (version) {
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_09:
            c.context_dim       = 1024;
            // With num_heads at -1, unet_heads divides the width by num_head_channels: a 640-wide
            // level gets 10 heads of 64.
            c.num_heads         = -1;
            c.num_head_channels = 64;
            c.linear_projection = true;
            if (version == VERSION_SD2_INPAINT) {
                c.in_channels = 9;
            }
            break;
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
            c.context_dim         = 2048;
            c.attention_factors   = { 4, 2 };
            c.channel_multipliers = { 1, 2, 4 };
            c.transformer_depths  = { 1, 2, 10 };
            c.num_heads           = -1;
            c.num_head_channels   = 64;
            c.linear_projection   = true;
            if (version == VERSION_SDXL_INPAINT) {
                c.in_channels = 9;
            } else if (version == VERSION_SDXL_PIX2PIX) {
                c.in_channels = 8;
            } else if (version == VERSION_SDXL_VEGA) {
                c.transformer_depths = { 1, 1, 2 };
            }
            break;
        default:
            if (version == VERSION_SD1_INPAINT) {
                c.in_channels = 9;
            } else if (version == VERSION_SD1_PIX2PIX) {
                c.in_channels = 8;
            } else if (version == VERSION_SVD) {
                c.in_channels       = 8;
                c.out_channels      = 4;
                c.context_dim       = 1024;
                c.adm_in_channels   = 768;
                c.num_heads         = -1;
                c.num_head_channels = 64;
                c.linear_projection = true;
            }
            break;
    }

    // This runs after the switch because the tiny variants of both SD 1.x and SD 2.x share these
    // block counts while keeping the context and head settings chosen above.
    if (version == VERSION_SD1_TINY_UNET || version == VERSION_SD2_TINY_UNET || version == VERSION_SDXS_512_DS ||
        version == VERSION_SDXS_09) {
        c.num_res_blocks      = 1;
        c.channel_multipliers = { 1, 2, 4 };
        c.tiny_unet           = true;
        if (version == VERSION_SDXS_512_DS) {
            // Dropping factor 1 from the default list leaves the first, undownsampled level
            // without transformers.
            c.attention_factors = { 4, 2 };
        }
    }

    if (probe(storage_map, prefix, "motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight")) {
        c.has_motion_module = true;
        c.motion_module_has_mid_block =
            probe(storage_map, prefix, "motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight") !=
            nullptr;
    }

    // From here on the stored shapes outrank the preset. Convolution weights hold input channels
    // in ne[2] and output channels in ne[3]. The fourfold time_embed_dim is an estimate that
    // stands when neither embedding weight below is found.
    if (const TensorStorage * t = probe(storage_map, prefix, "input_blocks.0.0.weight"); t && t->n_dims == 4) {
        c.in_channels    = static_cast<int32_t>(t->ne[2]);
        c.model_channels = static_cast<int32_t>(t->ne[3]);
        c.time_embed_dim = 4 * c.model_channels;
    }
    // Linear weights hold input features in ne[0] and output features in ne[1], so a [320, 1280]
    // tensor gives the base width and the embedding width directly.
    if (const TensorStorage * t = probe(storage_map, prefix, "time_embed.0.weight"); t && t->n_dims == 2) {
        c.model_channels = static_cast<int32_t>(t->ne[0]);
        c.time_embed_dim = static_cast<int32_t>(t->ne[1]);
    }
    if (const TensorStorage * t = probe(storage_map, prefix, "label_emb.0.0.weight"); t && t->n_dims == 2) {
        c.adm_in_channels = static_cast<int32_t>(t->ne[0]);
        c.time_embed_dim  = static_cast<int32_t>(t->ne[1]);
    }
    if (const TensorStorage * t = probe(storage_map, prefix, "out.2.weight"); t && t->n_dims == 4) {
        c.out_channels = static_cast<int32_t>(t->ne[3]);
    }
    // The cross-attention key projection takes the context as input, so its ne[0] is the context
    // width. The first match in the map's iteration order decides, and an empty prefix matches
    // every name.
    for (const auto & [name, ts] : storage_map) {
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find("attn2.to_k.weight") != std::string::npos &&
            ts.n_dims == 2) {
            c.context_dim = static_cast<int32_t>(ts.ne[0]);
            break;
        }
    }
    // The level walk has to come last: it divides by model_channels and steps by num_res_blocks
    // and tiny_unet, which must be final by now.
    read_levels(storage_map, prefix, c);

    LOG_DEBUG("unet: in_channels = %d, out_channels = %d, model_channels = %d, time_embed_dim = %d, context_dim = %d, "
              "adm_in_channels = %d, num_res_blocks = %d, tiny_unet = %s",
              c.in_channels, c.out_channels, c.model_channels, c.time_embed_dim, c.context_dim, c.adm_in_channels,
              c.num_res_blocks, c.tiny_unet ? "true" : "false");
    return c;
}

// One of the two settings is given and the other follows from the width: 8 heads on width 640 give
// 80 channels each. The divisions truncate and a non-positive divisor yields 0, so the result is
// usable only if n_head * d_head equals ch, which unet_config_problem checks.
UNetHeads unet_heads(const UNetConfig & config, int64_t ch, bool spatial_transformer) {
    UNetHeads h;
    if (config.num_head_channels == -1) {
        h.n_head = config.num_heads;
        h.d_head = config.num_heads > 0 ? ch / config.num_heads : 0;
    } else {
        h.n_head = config.num_head_channels > 0 ? ch / config.num_head_channels : 0;
        h.d_head = config.num_head_channels;
    }
    // With 64 channels per head, width 320 comes out as 5 heads. The replacement is one head of
    // 320, which keeps the product at 320.
    if (spatial_transformer && config.version == VERSION_SDXS_09 && h.n_head == 5) {
        h.n_head = 1;
        h.d_head = 320;
    }
    return h;
}

std::string unet_config_problem(const UNetConfig & c) { return unet_config_problem(c, kMotionDownChannels); }

// Checks run from the most basic to the most specific and the first failure is returned, so later
// ones may rely on positive sizes and at least one level.
std::string unet_config_problem(const UNetConfig & c, const std::vector<int64_t> & motion_level_widths) {
    const std::string v = model_version_to_str[c.version];
    if (c.version == VERSION_SDXS_09) {
        // Its single-head self-attentions store key and value projections of
        // 1024 inputs over a 320-wide sequence; nothing says how to feed them.
        return "unet: version \"" + v + "\" is not supported: its self-attention key and value projections take 1024 "
               "features over a 320-wide sequence";
    }
    if (c.model_channels <= 0 || c.in_channels <= 0 || c.out_channels <= 0 || c.time_embed_dim <= 0 ||
        c.context_dim <= 0 || c.num_res_blocks < 1 || c.channel_multipliers.empty()) {
        return dv_format("unet: impossible configuration for \"%s\": model_channels = %d, in_channels = %d, "
                         "out_channels = %d, time_embed_dim = %d, context_dim = %d, num_res_blocks = %d",
                         v.c_str(), c.model_channels, c.in_channels, c.out_channels, c.time_embed_dim, c.context_dim,
                         c.num_res_blocks);
    }
    for (size_t i = 0; i < c.channel_multipliers.size(); ++i) {
        // The product is widened to 64 bits before multiplying, so large stored values do not
        // overflow the check.
        const int64_t width = int64_t(c.channel_multipliers[i]) * c.model_channels;
        if (width <= 0 || width % 32 != 0) {
            return dv_format("unet: level %zu width %lld is not a multiple of the 32 norm groups", i, (long long) width);
        }
        // Level i runs at downsampling factor 1 << i, so level 2 attends when the list contains 4.
        const bool attends = std::find(c.attention_factors.begin(), c.attention_factors.end(), 1 << i) !=
                             c.attention_factors.end();
        // The last level of a non-tiny UNet is checked even when its factor is not listed, because
        // the middle transformer works at that width. In SD 1.x, level 3 has factor 8, outside {
        // 4, 2, 1 }, yet its 1280 must still split into 8 heads of 160.
        if (!attends && !(i + 1 == c.channel_multipliers.size() && !c.tiny_unet)) {
            continue;
        }
        const UNetHeads h = unet_heads(c, width, true);
        // Multiplying back exposes a truncated division: width 352 passes the group test, but at
        // 64 channels per head it gives 5 heads covering only 320.
        if (h.n_head <= 0 || h.d_head <= 0 || h.n_head * h.d_head != width) {
            return dv_format("unet: level %zu width %lld does not split into heads (%d heads, %d channels per head)", i,
                             (long long) width, c.num_heads, c.num_head_channels);
        }
    }
    if (c.has_motion_module) {
        bool        fits = c.channel_multipliers.size() == motion_level_widths.size();
        std::string widths;
        for (size_t i = 0; i < motion_level_widths.size(); ++i) {
            // The short circuit on fits keeps the multiplier index in bounds when the level counts
            // differ, while the loop carries on to collect all widths for the message. The
            // published widths fit a base of 320 with multipliers { 1, 2, 4, 4 }.
            fits = fits && int64_t(c.channel_multipliers[i]) * c.model_channels == motion_level_widths[i];
            widths += (i == 0 ? "" : ", ") + std::to_string(motion_level_widths[i]);
        }
        if (!fits) {
            return dv_format(
                "unet: motion modules need level widths %s; the UNet has model_channels = %d over %zu "
                "levels",
                widths.c_str(), c.model_channels, c.channel_multipliers.size());
        }
    }
    return "";
}
