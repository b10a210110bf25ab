// Motion modules: the temporal transformer of every module and the names
// that tie each module to the UNet block it follows.
//
// The library's permute names each source axis's destination: permuting
// [W, H, C, F] with (2, 3, 0, 1) gives [C, F, W, H], and the same order
// brings [C, F, W, H] back.
#include "model/diffusion/unet/animatediff.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/diffusion/unet/unet_transformer.h"

namespace AnimateDiff {

// Builds the graph operations that let the frames of a video exchange information at fixed pixel
// positions. AnimateDiffModel keeps a flat table of motion modules keyed by name; the UNet gets a
// key from one of the three name functions, looks it up with module() and runs that module on a
// block's output. The call passes through MotionModule to TemporalTransformer, which turns the
// picture layout into one frame sequence per pixel, then through two rounds of TemporalAttention
// and a feed-forward. The names built in the constructor and by the name functions must agree, or
// lookup yields null.
TemporalAttention::TemporalAttention(int64_t dim, int64_t num_heads, int32_t position_encoding_length) :
    dim(dim),
    num_heads(num_heads),
    position_encoding_length(position_encoding_length) {
    blocks["to_q"]     = std::make_shared<Linear>(dim, dim, false);
    blocks["to_k"]     = std::make_shared<Linear>(dim, dim, false);
    blocks["to_v"]     = std::make_shared<Linear>(dim, dim, false);
    blocks["to_out.0"] = std::make_shared<Linear>(dim, dim, true);
}

// The table is a bare tensor rather than a child block, so it is declared here by hand: one row of
// dim values for each frame index.
void TemporalAttention::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["pos_encoder.pe"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, dim, position_encoding_length, 1);
}

dade_tensor * TemporalAttention::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  F  = x->ne[1];
    dade_tensor *  pe = params["pos_encoder.pe"];
    // This must come before the view below, which would otherwise reach past the end of the table.
    // With 32 rows, 32 frames pass and 33 throw.
    if (F > position_encoding_length) {
        throw UNetGraphError(dv_format("motion module: %lld frames, the position table holds %d", (long long) F,
                                       position_encoding_length));
    }
    if (F != position_encoding_length) {
        // The view starts at offset 0, so 16 frames use rows 0 to 15: a frame's position is its
        // index within this call, not within a longer video.
        pe = dade_view_3d(c, pe, pe->ne[0], F, 1, pe->nb[1], pe->nb[2], 0);
    }
    dade_tensor * xp = dade_add(c, x, dade_repeat(c, pe, x));
    // All three projections read xp, so the frame position influences both the attention weights
    // and the values that get mixed.
    dade_tensor * q  = child<Linear>(this, "to_q")->forward(ctx, xp);
    dade_tensor * k  = child<Linear>(this, "to_k")->forward(ctx, xp);
    dade_tensor * v  = child<Linear>(this, "to_v")->forward(ctx, xp);
    dade_tensor * a  = dade_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled, 1.0f, nullptr);
    return child<Linear>(this, "to_out.0")->forward(ctx, a);
}

TemporalTransformerBlock::TemporalTransformerBlock(int64_t dim, int64_t num_heads, int32_t position_encoding_length) {
    blocks["attention_blocks.0"] = std::make_shared<TemporalAttention>(dim, num_heads, position_encoding_length);
    blocks["attention_blocks.1"] = std::make_shared<TemporalAttention>(dim, num_heads, position_encoding_length);
    blocks["norms.0"]            = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["norms.1"]            = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["ff"]      = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU, false, true);
    blocks["ff_norm"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
}

dade_tensor * TemporalTransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // Each round normalises a copy and adds the result to the unnormalised x, so the second round
    // already works on what the first one mixed in.
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        dade_tensor *     h = child<LayerNorm>(this, "norms." + n)->forward(ctx, x);
        x = dade_add(c, x, child<TemporalAttention>(this, "attention_blocks." + n)->forward(ctx, h));
    }
    dade_tensor * h = child<LayerNorm>(this, "ff_norm")->forward(ctx, x);
    return dade_add(c, x, child<FeedForward>(this, "ff")->forward(ctx, h));
}

TemporalTransformer::TemporalTransformer(int64_t channels, int64_t num_heads, int32_t norm_groups,
                                         int32_t position_encoding_length) :
    position_encoding_length(position_encoding_length) {
    blocks["norm"]    = std::make_shared<GroupNorm>(norm_groups, channels, 1e-5f, true);
    blocks["proj_in"] = std::make_shared<Linear>(channels, channels, true);
    blocks["transformer_blocks.0"] =
        std::make_shared<TemporalTransformerBlock>(channels, num_heads, position_encoding_length);
    blocks["proj_out"] = std::make_shared<Linear>(channels, channels, true);
}

dade_tensor * TemporalTransformer::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t num_frames) {
    if (x->ne[3] != num_frames) {
        throw UNetGraphError(dv_format("motion module: x->ne[3] == num_frames failed (%lld, %lld)",
                                       (long long) x->ne[3], (long long) num_frames));
    }
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], C = x->ne[2], F = x->ne[3];
    dade_tensor *  h = child<GroupNorm>(this, "norm")->forward(ctx, x);
    // The permuted tensor is made contiguous before the reshape, because permuting changes only
    // the strides. A [64, 64, 320, 16] input becomes [320, 16, 4096]: 4096 pixel sequences of 16
    // frames.
    h                = dade_reshape_3d(c, dade_cont(c, dade_permute(c, h, 2, 3, 0, 1)), C, F, W * H);
    h                = child<Linear>(this, "proj_in")->forward(ctx, h);
    h                = child<TemporalTransformerBlock>(this, "transformer_blocks.0")->forward(ctx, h);
    h                = child<Linear>(this, "proj_out")->forward(ctx, h);
    // W * H has to be split again before the axes can move back; the result then has the shape of
    // x, which the residual add below needs.
    h                = dade_cont(c, dade_permute(c, dade_reshape_4d(c, h, C, F, W, H), 2, 3, 0, 1));
    return dade_add(c, h, x);
}

MotionModule::MotionModule(int64_t channels, int64_t num_heads, int32_t norm_groups,
                           int32_t position_encoding_length) {
    blocks["temporal_transformer"] =
        std::make_shared<TemporalTransformer>(channels, num_heads, norm_groups, position_encoding_length);
}

dade_tensor * MotionModule::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t num_frames) {
    return child<TemporalTransformer>(this, "temporal_transformer")->forward(ctx, x, num_frames);
}

AnimateDiffModel::AnimateDiffModel(const MotionModuleConfig & config) : config(config) {
    const auto add = [&](const std::string & name, int64_t channels) {
        blocks[name] = std::make_shared<MotionModule>(channels, config.num_heads, config.norm_groups,
                                                      config.position_encoding_length);
    };
    // With the default config the two loops register 4 * 2 = 8 down modules and 4 * 3 = 12 up
    // modules.
    for (size_t i = 0; i < config.down_block_channels.size(); ++i) {
        for (int32_t j = 0; j < config.down_layers_per_block; ++j) {
            add("down_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j),
                config.down_block_channels[i]);
        }
    }
    for (size_t i = 0; i < config.up_block_channels.size(); ++i) {
        for (int32_t j = 0; j < config.up_layers_per_block; ++j) {
            add("up_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j), config.up_block_channels[i]);
        }
    }
    if (config.has_mid_block) {
        add(mid_module_name(), config.mid_block_channels);
    }
}

MotionModule * AnimateDiffModel::module(const std::string & name) {
    // The constructor stores nothing but MotionModule objects in blocks, which is what makes the
    // static_cast valid.
    auto it = blocks.find(name);
    return it == blocks.end() ? nullptr : static_cast<MotionModule *>(it->second.get());
}

std::string down_module_name(int64_t k, size_t levels, int32_t num_res_blocks) {
    // Block 0 gives j = -1 because C++ division truncates toward zero, so the j < 0 test catches
    // the first convolution. With two residual blocks, k = 3 gives j = 2 and no module, while k =
    // 4 gives level 1, j = 0.
    const int64_t level = (k - 1) / 3;
    const int64_t j     = (k - 1) % 3;
    if (j < 0 || level >= int64_t(levels) || j >= num_res_blocks) {
        return "";
    }
    return "down_blocks." + std::to_string(level) + ".motion_modules." + std::to_string(j);
}

std::string mid_module_name() {
    return "mid_block.motion_modules.0";
}

std::string up_module_name(int64_t k, size_t levels, int32_t num_res_blocks) {
    // Output blocks count from 0 at the deepest level and have one step more than the input side,
    // hence j may equal num_res_blocks. For k = 5 this gives up_blocks.1.motion_modules.2.
    const int64_t level = k / 3;
    const int64_t j     = k % 3;
    if (j < 0 || level >= int64_t(levels) || j > num_res_blocks) {
        return "";
    }
    return "up_blocks." + std::to_string(level) + ".motion_modules." + std::to_string(j);
}

}  // namespace AnimateDiff
