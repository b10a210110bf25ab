// UNet block tree, forward pass and runner.
#include "model/diffusion/unet/unet.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/block.h"
#include "model/diffusion/unet/unet_transformer.h"
#include "model/diffusion/unet/unet_video.h"

#include <algorithm>

namespace {

// Builds the UNet's blocks under their checkpoint names, records its forward pass as a graph and
// runs that graph on host tensors. UnetModelBlock's constructor and its forward walk the same
// levels with the same counters k and ds and the same helpers, so a change to numbering or block
// choice in one must be made in the other. The runner detects the config, builds the tree once,
// and for each compute call checks the host tensors before build_graph turns them into graph
// inputs. Skips form a stack: the input side pushes, the output side pops in reverse.
bool attends(const UNetConfig & c, int ds) {
    return std::find(c.attention_factors.begin(), c.attention_factors.end(), ds) != c.attention_factors.end();
}

// The constructor and forward both ask this, so a version without middle attention neither creates
// nor runs middle_block.1 and middle_block.2.
bool has_middle_attention(ModelVersion v) {
    return v != VERSION_SDXL_VEGA && v != VERSION_SDXL_SSD1B;
}

// Gives names such as input_blocks.4.1, where the last number is the sub-block: 0 for the residual
// block or downsample, 1 for the transformer.
std::string key(const char * part, int64_t k, int sub) {
    return std::string(part) + "." + std::to_string(k) + "." + std::to_string(sub);
}

// Depth of a transformer on level i: SSD1B thins its deepest levels.
int64_t input_depth(const UNetConfig & c, size_t i) {
    if (c.version == VERSION_SDXL_SSD1B && i == 2) {
        return 4;
    }
    // Levels beyond the end of the list reuse its last depth: with depths {1, 2, 10}, level 3 also
    // gets 10.
    return c.transformer_depths[std::min(i, c.transformer_depths.size() - 1)];
}

// Here i is the same level index as on the input side, although the output side visits it from
// high to low, and j is the step within that level. On SSD1B, steps not named below, such as j = 2
// on level 2, fall through to the common list.
int64_t output_depth(const UNetConfig & c, size_t i, int j) {
    if (c.version == VERSION_SDXL_SSD1B) {
        if (i == 2 && (j == 0 || j == 1)) {
            return 4;
        }
        if (i == 1 && (j == 1 || j == 2)) {
            return 1;
        }
    }
    return c.transformer_depths[std::min(i, c.transformer_depths.size() - 1)];
}

// The sub-index of the upsample after the last step of a level, advancing
// k first on pruned UNets (which keep the full-size numbering).
int upsample_sub(const UNetConfig & c, int64_t & k, int u) {
    // On a full UNet the upsample shares the number of the last step, so k stays. On a pruned one
    // with one residual block per level, the first level uses 0 and 1 and the upsample becomes
    // output_blocks.2.1; the next level uses 3 and 4 and its upsample is output_blocks.5 with
    // sub-index u. Since k is a reference, the caller's own increment then lands on 3 and 6.
    if (!c.tiny_unet) {
        return u;
    }
    k += 1;
    return k == 2 ? 1 : u;
}

// Dimensions past the tensor's rank count as 1, so a rank 3 latent reads as a batch of one.
int64_t extent(const dv::Tensor<float> & t, size_t i) {
    return size_t(t.dim()) > i ? t.shape(i) : 1;
}

// The fourth graph extent of a host tensor: a fifth dimension folds into it.
int64_t batch_of(const dv::Tensor<float> & t) {
    // A [64, 64, 4, 8, 2] tensor therefore counts as a batch of 16.
    return extent(t, 3) * extent(t, 4);
}

}  // namespace

// -- the shared prelude --

void unet_repeat_to_batch(dade_context * c, int64_t N, dade_tensor ** context, dade_tensor ** y) {
    // Both pointers are replaced in the caller, and null or already matching tensors stay as they
    // are. The new tensor only supplies the target shape. Repeating works in whole multiples, so N
    // must be divisible by the current batch; check_inputs tests this for the runner.
    if (*context != nullptr && (*context)->ne[2] != N) {
        *context = dade_repeat(c, *context,
                               dade_new_tensor_3d(c, DADE_TYPE_F32, (*context)->ne[0], (*context)->ne[1], N));
    }
    if (*y != nullptr && (*y)->ne[1] != N) {
        *y = dade_repeat(c, *y, dade_new_tensor_2d(c, DADE_TYPE_F32, (*y)->ne[0], N));
    }
}

// The tree passed in must own the time_embed blocks, and also the label_emb blocks whenever y is
// given. The timestep vector is model_channels wide on entry, and the two linear layers bring it
// to the width the residual blocks expect.
dade_tensor * unet_embedding(DADEBlock * tree, DADERunnerContext * ctx, dade_tensor * timesteps,
                             int64_t model_channels, dade_tensor * y) {
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  t   = dade_ext_timestep_embedding(c, timesteps, int(model_channels), 10000, 1.0f);
    dade_tensor *  emb = child<Linear>(tree, "time_embed.0")->forward(ctx, t);
    emb                = dade_silu_inplace(c, emb);
    emb                = child<Linear>(tree, "time_embed.2")->forward(ctx, emb);
    if (y != nullptr) {
        dade_tensor * l = child<Linear>(tree, "label_emb.0.0")->forward(ctx, y);
        l               = dade_silu_inplace(c, l);
        l               = child<Linear>(tree, "label_emb.0.2")->forward(ctx, l);
        // The add broadcasts its second operand to the shape of the first, so the one with the
        // larger batch has to come first. One timestep row with two label rows takes the first
        // form.
        emb             = l->ne[1] > emb->ne[1] ? dade_add(c, l, emb) : dade_add(c, emb, l);
    }
    return emb;
}

// -- the block tree --

UnetModelBlock::UnetModelBlock(const UNetConfig & cfg, const AnimateDiff::MotionModuleConfig & motion) : config(cfg) {
    // This refers to the member copy, not the constructor argument; the members used later in
    // forward are thus the ones the tree was built from.
    const UNetConfig & c   = config;
    const bool         svd = c.version == VERSION_SVD;
    const int64_t      mc  = c.model_channels;
    const int64_t      ted = c.time_embed_dim;

    // The block type picked here must match the cast in resblock_forward, and the one picked below
    // must match attention_layer_forward: both sides decide by the same version test.
    const auto resblock = [&](int64_t in, int64_t out) -> std::shared_ptr<DADEBlock> {
        if (svd) {
            return std::make_shared<VideoResBlock>(in, ted, out, std::pair{ 3, 3 }, 3, 2);
        }
        return std::make_shared<ResBlock>(in, ted, out, std::pair{ 3, 3 }, 2, false, false);
    };
    const auto transformer = [&](int64_t ch, int64_t depth) -> std::shared_ptr<DADEBlock> {
        const UNetHeads h = unet_heads(c, ch, !svd);
        if (svd) {
            return std::make_shared<SpatialVideoTransformer>(ch, h.n_head, h.d_head, depth, c.context_dim,
                                                             c.linear_projection, 1, 10000);
        }
        return std::make_shared<SpatialTransformer>(ch, h.n_head, h.d_head, depth, c.context_dim, c.linear_projection);
    };

    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted, true);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted, true);
    if (unet_has_label_embedding(c.version)) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(c.adm_in_channels, ted, true);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted, true);
    }
    blocks["input_blocks.0.0"] = std::make_shared<Conv2d>(c.in_channels, mc, std::pair{ 3, 3 }, std::pair{ 1, 1 },
                                                          std::pair{ 1, 1 });

    int64_t              ch = mc;
    // The stack holds the channel count of each skip that forward will push, starting with the
    // first convolution. With 320 model channels, multipliers {1, 2, 4, 4} and two residual blocks
    // per level it ends with 1 + 4 * 2 + 3 = 12 entries, just what the 4 * 3 output steps pop.
    std::vector<int64_t> skips{ mc };
    int                  ds = 1;
    int64_t              k  = 0;
    const size_t         levels = c.channel_multipliers.size();
    for (size_t i = 0; i < levels; ++i) {
        for (int r = 0; r < c.num_res_blocks; ++r) {
            const int64_t out               = int64_t(c.channel_multipliers[i]) * mc;
            blocks[key("input_blocks", k + 1, 0)] = resblock(ch, out);
            ch                              = out;
            if (attends(c, ds)) {
                blocks[key("input_blocks", k + 1, 1)] = transformer(ch, input_depth(c, i));
            }
            skips.push_back(ch);
            // Pruned UNets jump over the number of the residual block they lack: with one per
            // level, level 0 uses input_blocks.1, its downsample is 3, and level 1 starts at 4.
            k += c.tiny_unet ? 2 : 1;
        }
        // The deepest level has no downsample. Elsewhere the downsample leaves the channels alone,
        // but it pushes a skip of its own and doubles ds, which decides whether the next level
        // attends.
        if (i + 1 < levels) {
            blocks[key("input_blocks", k + 1, 0)] = std::make_shared<DownSampleBlock>(int(ch), int(ch), false);
            k += 1;
            skips.push_back(ch);
            ds *= 2;
        }
    }

    if (!c.tiny_unet) {
        blocks["middle_block.0"] = resblock(ch, ch);
        if (has_middle_attention(c.version)) {
            blocks["middle_block.1"] = transformer(ch, c.transformer_depths.back());
            blocks["middle_block.2"] = resblock(ch, ch);
        }
    }

    k = 0;
    for (size_t i = levels; i-- > 0;) {
        for (int j = 0; j <= c.num_res_blocks; ++j) {
            const int64_t s   = skips.back();
            const int64_t out = int64_t(c.channel_multipliers[i]) * mc;
            skips.pop_back();
            // Forward concatenates the skip on the channel axis, so the block takes the sum of
            // both widths. In the example above the first output block takes 1280 + 1280 = 2560
            // channels and gives 1280.
            blocks[key("output_blocks", k, 0)] = resblock(ch + s, out);
            ch                                 = out;
            // The upsample follows whatever sub-blocks exist: index 1 after a residual block
            // alone, index 2 when a transformer already holds 1.
            int u                              = 1;
            if (attends(c, ds)) {
                blocks[key("output_blocks", k, 1)] = transformer(ch, output_depth(c, i, j));
                u                                  = 2;
            }
            if (i > 0 && j == c.num_res_blocks) {
                const int sub                        = upsample_sub(c, k, u);
                blocks[key("output_blocks", k, sub)] = std::make_shared<UpSampleBlock>(int(ch), int(ch));
                ds /= 2;
            }
            k += 1;
        }
    }

    blocks["out.0"] = std::make_shared<GroupNorm32>(ch);
    // The input width is mc while the norm above takes ch, so the two agree when the first channel
    // multiplier is 1.
    blocks["out.2"] = std::make_shared<Conv2d>(mc, c.out_channels, std::pair{ 3, 3 }, std::pair{ 1, 1 },
                                               std::pair{ 1, 1 });

    if (c.has_motion_module) {
        AnimateDiff::MotionModuleConfig m = motion;
        // The mid-block flag comes from the UNet config and overrides the one in the caller's
        // motion config, which is copied rather than changed.
        m.has_mid_block                   = c.motion_module_has_mid_block;
        blocks["motion_module"] = std::make_shared<AnimateDiff::AnimateDiffModel>(m);
    }
}

// Repeats the order in which the constructor and forward push skips, first entry for the first
// convolution, then residual blocks and the downsample of each level. check_inputs sizes the
// control residuals from it, so it must follow any change to those loops.
std::vector<int64_t> UnetModelBlock::skip_widths() const {
    std::vector<int64_t> widths{ config.model_channels };
    for (size_t i = 0; i < config.channel_multipliers.size(); ++i) {
        const int64_t w = int64_t(config.channel_multipliers[i]) * config.model_channels;
        for (int r = 0; r < config.num_res_blocks; ++r) {
            widths.push_back(w);
        }
        if (i + 1 < config.channel_multipliers.size()) {
            widths.push_back(w);
        }
    }
    return widths;
}

// Only the video block takes the frame count; for other versions num_video_frames is dropped here,
// and frames mix only through motion modules.
dade_tensor * UnetModelBlock::resblock_forward(const std::string & k, DADERunnerContext * ctx, dade_tensor * x,
                                               dade_tensor * emb, int64_t num_video_frames) {
    if (config.version == VERSION_SVD) {
        return child<VideoResBlock>(this, k)->forward(ctx, x, emb, num_video_frames);
    }
    return child<ResBlock>(this, k)->forward(ctx, x, emb);
}

dade_tensor * UnetModelBlock::attention_layer_forward(const std::string & k, DADERunnerContext * ctx, dade_tensor * x,
                                                      dade_tensor * context, int64_t num_video_frames) {
    if (config.version == VERSION_SVD) {
        return child<SpatialVideoTransformer>(this, k)->forward(ctx, x, context, num_video_frames);
    }
    return child<SpatialTransformer>(this, k)->forward(ctx, x, context);
}

dade_tensor * UnetModelBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                      dade_tensor * context, dade_tensor * c_concat, dade_tensor * y,
                                      int64_t num_video_frames, std::vector<dade_tensor *> controls,
                                      float control_strength) {
    using dv::dade_graph_cut::mark_graph_cut;
    dade_context *     c = ctx->dade_ctx;
    const UNetConfig & cf = config;
    const int64_t      N = x->ne[3];

    // This runs before the embedding and the transformers, so that both see one row of y and one
    // context per batch entry.
    unet_repeat_to_batch(c, N, &context, &y);
    if (c_concat != nullptr) {
        if (c_concat->ne[3] != N) {
            // along the batch axis only: the channels are the condition's own
            c_concat = dade_repeat(c, c_concat, dade_new_tensor_4d(c, DADE_TYPE_F32, c_concat->ne[0], c_concat->ne[1],
                                                                   c_concat->ne[2], N));
        }
        // The condition is joined on axis 2, the channels, before the first convolution, whose
        // in_channels therefore counts the latent's channels plus the condition's.
        x = dade_concat(c, x, c_concat, 2);
    }
    dade_tensor * emb = unet_embedding(this, ctx, timesteps, cf.model_channels, y);

    dade_tensor * h = child<Conv2d>(this, "input_blocks.0.0")->forward(ctx, x);
    dade_set_name(h, "bench-start");
    std::vector<dade_tensor *> skips{ h };

    AnimateDiff::AnimateDiffModel * motion = nullptr;
    // With fewer than two frames there is nothing to attend across, so motion stays null and the
    // network runs as a plain image UNet even when the weights hold motion modules.
    if (cf.has_motion_module && num_video_frames >= 2 && blocks.count("motion_module") != 0) {
        motion = child<AnimateDiff::AnimateDiffModel>(this, "motion_module");
    }
    const size_t levels = cf.channel_multipliers.size();
    const auto   motion_after = [&](const std::string & name, dade_tensor * v) {
        // An empty name, a missing module and a null motion model all lead to v being returned
        // unchanged, so callers need no test of their own.
        AnimateDiff::MotionModule * m = motion != nullptr && !name.empty() ? motion->module(name) : nullptr;
        return m != nullptr ? m->forward(ctx, v, num_video_frames) : v;
    };

    int     ds = 1;
    int64_t k  = 0;
    for (size_t i = 0; i < levels; ++i) {
        for (int r = 0; r < cf.num_res_blocks; ++r) {
            const int64_t ki = k + 1;
            h                = resblock_forward(key("input_blocks", ki, 0), ctx, h, emb, num_video_frames);
            if (attends(cf, ds)) {
                h = attention_layer_forward(key("input_blocks", ki, 1), ctx, h, context, num_video_frames);
            }
            // The motion module runs after the spatial layers and before the push, so the skip
            // carries the temporally mixed result too. Downsample outputs below get no module.
            h = motion_after(AnimateDiff::down_module_name(ki, levels, cf.num_res_blocks), h);
            mark_graph_cut(h, "unet.input_blocks." + std::to_string(ki), "h");
            skips.push_back(h);
            k += cf.tiny_unet ? 2 : 1;
        }
        if (i + 1 < levels) {
            h = child<DownSampleBlock>(this, key("input_blocks", k + 1, 0))->forward(ctx, h);
            k += 1;
            skips.push_back(h);
            ds *= 2;
        }
    }

    if (!cf.tiny_unet) {
        h = resblock_forward("middle_block.0", ctx, h, emb, num_video_frames);
        if (has_middle_attention(cf.version)) {
            h = attention_layer_forward("middle_block.1", ctx, h, context, num_video_frames);
            h = resblock_forward("middle_block.2", ctx, h, emb, num_video_frames);
        }
        h = motion_after(AnimateDiff::mid_module_name(), h);
    }
    mark_graph_cut(h, "unet.middle_block", "h");

    // The last control residual belongs to the middle block, and the others line up with the
    // skips. With 13 controls and 12 skips, controls[12] is added to the middle output, the cursor
    // starts at 11 for the deepest skip and ends at controls[0] for the first convolution.
    int64_t cursor = int64_t(controls.size()) - 2;
    if (!controls.empty()) {
        h = dade_add(c, h, dade_scale_inplace(c, controls.back(), control_strength));
    }

    k = 0;
    for (size_t i = levels; i-- > 0;) {
        for (int j = 0; j <= cf.num_res_blocks; ++j) {
            dade_tensor * s = skips.back();
            skips.pop_back();
            if (!controls.empty()) {
                // Each control is consumed once, so scaling it in place does not disturb a later
                // read.
                s = dade_add(c, s, dade_scale_inplace(c, controls[size_t(cursor)], control_strength));
                cursor -= 1;
            }
            h     = dade_concat(c, h, s, 2);
            h     = resblock_forward(key("output_blocks", k, 0), ctx, h, emb, num_video_frames);
            int u = 1;
            if (attends(cf, ds)) {
                h = attention_layer_forward(key("output_blocks", k, 1), ctx, h, context, num_video_frames);
                u = 2;
            }
            // The name is taken from k before upsample_sub can advance it; on a pruned UNet the
            // later value would select a different slot.
            h = motion_after(AnimateDiff::up_module_name(k, levels, cf.num_res_blocks), h);
            if (i > 0 && j == cf.num_res_blocks) {
                // From here k may be one higher, and both the graph cut name and the increment
                // below use the changed value.
                const int sub = upsample_sub(cf, k, u);
                h             = child<UpSampleBlock>(this, key("output_blocks", k, sub))->forward(ctx, h);
                ds /= 2;
            }
            mark_graph_cut(h, "unet.output_blocks." + std::to_string(k), "h");
            k += 1;
        }
    }

    h = child<GroupNorm>(this, "out.0")->forward(ctx, h);
    // The activation has no weights, which is why the names go from out.0 straight to out.2.
    h = dade_silu_inplace(c, h);
    h = child<Conv2d>(this, "out.2")->forward(ctx, h);
    dade_set_name(h, "bench-end");
    return h;
}

// -- the runner --

UNetModelRunner::UNetModelRunner(dade_backend * backend, const TensorStorageMap & storage_map,
                                 const std::string & prefix, ModelVersion version,
                                 std::shared_ptr<DeviceResidencyManager> residency)
    : UNetModelRunner(backend, storage_map, prefix, version, std::move(residency), AnimateDiff::MotionModuleConfig{}) {}

UNetModelRunner::UNetModelRunner(dade_backend * backend, const TensorStorageMap & storage_map,
                                 const std::string & prefix, ModelVersion version,
                                 std::shared_ptr<DeviceResidencyManager> residency,
                                 const AnimateDiff::MotionModuleConfig & motion)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(UNetConfig::detect_from_weights(storage_map, prefix, version)) {
    // The config is checked against the motion widths before the tree is built, so a mismatch
    // raises a load error with a readable reason instead of failing during construction or init.
    const std::string problem = unet_config_problem(config, motion.down_block_channels);
    if (!problem.empty()) {
        throw BlockLoadError(problem);
    }
    unet = std::make_unique<UnetModelBlock>(config, motion);
    unet->init(params_ctx, storage_map, prefix);
}

UNetModelRunner::~UNetModelRunner() = default;

void UNetModelRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    unet->get_param_tensors(tensors, p);
}

// Unpacks the general parameter record for the full overload below. A missing latent, timestep or
// UNet record is logged and gives an empty tensor, as a failed input check does; it does not
// throw.
dv::Tensor<float> UNetModelRunner::compute(int n_threads, const DiffusionParams & params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("unet: diffusion_params.x != nullptr && diffusion_params.timesteps != nullptr failed");
        return {};
    }
    const UNetExtra * extra = std::get_if<UNetExtra>(&params.extra);
    if (extra == nullptr) {
        LOG_ERROR("unet: extra != nullptr failed: the evaluation carries no UNet record");
        return {};
    }
    // Absent optional inputs are represented by these empty objects. They are static so the
    // references handed on stay valid, and the checks recognise them by numel() == 0 or an empty
    // vector.
    static const dv::Tensor<float>              kEmpty;
    static const std::vector<dv::Tensor<float>> kNoControls;
    return compute(n_threads, *params.x, *params.timesteps, params.context ? *params.context : kEmpty,
                   params.c_concat ? *params.c_concat : kEmpty, params.c_vector ? *params.c_vector : kEmpty,
                   extra->num_video_frames, extra->controls ? *extra->controls : kNoControls, extra->control_strength,
                   extra->ip_adapter_tokens ? *extra->ip_adapter_tokens : kEmpty, extra->ip_adapter_scale);
}

// Returns the first problem found as a message, or an empty string when the inputs fit. Catching
// them here keeps bad shapes from reaching graph construction, and the order matters: x comes
// first because W, H and N from it are used by the later tests.
std::string UNetModelRunner::check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                          const dv::Tensor<float> & context, const dv::Tensor<float> & c_concat,
                                          const dv::Tensor<float> & y, int num_video_frames,
                                          const std::vector<dv::Tensor<float>> & controls,
                                          const dv::Tensor<float> & ip_adapter_tokens) const {
    for (const dv::Tensor<float> * t : { &x, &timesteps, &context, &c_concat, &y, &ip_adapter_tokens }) {
        if (t->numel() != 0 && (t->dim() < 1 || t->dim() > 5)) {
            return "a tensor of rank " + std::to_string(t->dim()) + " (1 to 5 are taken)";
        }
    }
    if (x.numel() == 0 || x.dim() < 3) {
        return "x " + dv::tensor_shape_to_string(x) + " is not a latent [W, H, C, N]";
    }
    const int64_t W = x.shape(0), H = x.shape(1), N = batch_of(x);
    const int64_t C = x.shape(2) + (c_concat.numel() != 0 ? extent(c_concat, 2) : 0);
    if (C != config.in_channels) {
        return "x " + dv::tensor_shape_to_string(x) +
               (c_concat.numel() != 0 ? " with c_concat " + dv::tensor_shape_to_string(c_concat) : "") + " gives " +
               std::to_string(C) + " channels, input_blocks.0.0 takes " + std::to_string(config.in_channels);
    }
    if (timesteps.numel() != N) {
        return std::to_string(timesteps.numel()) + " timesteps for a batch of " + std::to_string(N);
    }
    // Each level but the deepest halves the picture once, so four levels need multiples of 8. An
    // odd extent on the way down would not return to its size after doubling, and the skip could
    // not be concatenated.
    const int64_t step = int64_t(1) << (config.channel_multipliers.size() - 1);
    if (W % step != 0 || H % step != 0) {
        return "x " + dv::tensor_shape_to_string(x) + ": width and height must be multiples of " + std::to_string(step);
    }
    // A non-empty tensor has no zero extent, so the remainder is defined here and in the similar
    // tests below. A batch of 4 accepts 1, 2 or 4 conditions, which forward then repeats.
    if (c_concat.numel() != 0 &&
        (extent(c_concat, 0) != W || extent(c_concat, 1) != H || N % batch_of(c_concat) != 0)) {
        return "c_concat " + dv::tensor_shape_to_string(c_concat) + " does not fit x " + dv::tensor_shape_to_string(x);
    }
    if (context.numel() != 0) {
        if (extent(context, 0) != config.context_dim) {
            return "context " + dv::tensor_shape_to_string(context) + " is not " + std::to_string(config.context_dim) +
                   " wide";
        }
        if (N % (extent(context, 2) * extent(context, 3)) != 0) {
            return "context " + dv::tensor_shape_to_string(context) + " does not fit a batch of " + std::to_string(N);
        }
    }
    if (y.numel() != 0) {
        if (!unet_has_label_embedding(config.version)) {
            return "y " + dv::tensor_shape_to_string(y) + " given to a UNet without a label embedding";
        }
        if (extent(y, 0) != config.adm_in_channels || N % extent(y, 1) != 0) {
            return "y " + dv::tensor_shape_to_string(y) + " does not fit [" + std::to_string(config.adm_in_channels) +
                   ", " + std::to_string(N) + "]";
        }
    }
    if (ip_adapter_tokens.numel() != 0 && N % (extent(ip_adapter_tokens, 2) * extent(ip_adapter_tokens, 3)) != 0) {
        return "ip_adapter_tokens " + dv::tensor_shape_to_string(ip_adapter_tokens) + " do not fit a batch of " +
               std::to_string(N);
    }
    // A frame count of -1 means the whole batch is one video; build_graph resolves it the same way
    // and the two must stay alike.
    const int64_t frames = num_video_frames == -1 ? N : num_video_frames;
    if (config.version == VERSION_SVD && frames != N) {
        return "a video of " + std::to_string(frames) + " frames in a batch of " + std::to_string(N) +
               " (one video per call)";
    }
    if (config.has_motion_module && frames >= 2) {
        if (frames != N) {
            return "motion modules over " + std::to_string(frames) + " frames in a batch of " + std::to_string(N);
        }
        if (frames > 32) {
            return std::to_string(frames) + " frames, the motion modules' position table holds 32";
        }
    }
    if (!controls.empty()) {
        const std::vector<int64_t> widths = unet->skip_widths();
        // One residual per skip plus one for the middle block: 12 skips ask for 13 controls. An
        // empty list is also accepted and turns the additions off.
        if (controls.size() != widths.size() + 1) {
            return std::to_string(controls.size()) + " control residuals, the UNet takes 0 or " +
                   std::to_string(widths.size() + 1);
        }
        int64_t w = W, h = H;
        size_t  idx = 0;
        std::vector<std::vector<int64_t>> shapes;
        // The expected shapes are listed by walking the levels as forward does. shapes.size() is
        // read before each push, so it is the index of the skip about to be added. For a 64x64
        // latent in the 320-channel example, entries 0 to 2 are 64x64x320, entry 3 is 32x32x320
        // and the closing middle entry is 8x8x1280.
        shapes.push_back({ w, h, widths[0], N });
        for (size_t i = 0; i < config.channel_multipliers.size(); ++i) {
            for (int r = 0; r < config.num_res_blocks; ++r) {
                shapes.push_back({ w, h, widths[shapes.size()], N });
            }
            if (i + 1 < config.channel_multipliers.size()) {
                w /= 2;
                h /= 2;
                shapes.push_back({ w, h, widths[shapes.size()], N });
            }
        }
        shapes.push_back({ w, h, widths.back(), N });
        for (idx = 0; idx < controls.size(); ++idx) {
            const dv::Tensor<float> & ct = controls[idx];
            const std::vector<int64_t> got = { extent(ct, 0), extent(ct, 1), extent(ct, 2), batch_of(ct) };
            if (got != shapes[idx]) {
                return "control " + std::to_string(idx) + " " + dv::tensor_shape_to_string(ct) + " is not [" +
                       std::to_string(shapes[idx][0]) + ", " + std::to_string(shapes[idx][1]) + ", " +
                       std::to_string(shapes[idx][2]) + ", " + std::to_string(shapes[idx][3]) + "]";
            }
        }
    }
    return "";
}

dade_cgraph * UNetModelRunner::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                           const dv::Tensor<float> & context, const dv::Tensor<float> & c_concat,
                                           const dv::Tensor<float> & y, int num_video_frames,
                                           const std::vector<dv::Tensor<float>> & controls, float control_strength,
                                           const dv::Tensor<float> & ip_adapter_tokens, float ip_adapter_scale) {
    dade_cgraph * gf    = new_graph_custom(102400);
    dade_tensor * x_in  = make_optional_input(x);
    dade_tensor * t_in  = make_optional_input(timesteps);
    dade_tensor * c_in  = make_optional_input(context);
    dade_tensor * cc_in = make_optional_input(c_concat);
    dade_tensor * y_in  = make_optional_input(y);
    dade_tensor * ip_in = make_optional_input(ip_adapter_tokens);
    std::vector<dade_tensor *> control_in;
    for (const dv::Tensor<float> & ct : controls) {
        control_in.push_back(make_optional_input(ct));
    }
    const int64_t     frames = num_video_frames == -1 ? x_in->ne[3] : num_video_frames;
    DADERunnerContext ctx    = get_context(gf);
    // The adapter tokens travel in the runner context rather than as an argument of forward, so
    // they have to be set before the call below.
    ctx.ip_adapter_tokens    = ip_in;
    ctx.ip_adapter_scale     = ip_adapter_scale;
    dade_tensor * out = unet->forward(&ctx, x_in, t_in, c_in, cc_in, y_in, frames, control_in, control_strength);
    dade_build_forward_expand(gf, out);
    return gf;
}

dv::Tensor<float> UNetModelRunner::compute(int n_threads, const dv::Tensor<float> & x,
                                           const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                           const dv::Tensor<float> & c_concat, const dv::Tensor<float> & y,
                                           int num_video_frames, const std::vector<dv::Tensor<float>> & controls,
                                           float control_strength, const dv::Tensor<float> & ip_adapter_tokens,
                                           float ip_adapter_scale) {
    // One timestep stands for the whole batch: the engine's batched
    // evaluation of a condition and its negative sends the step's single
    // timestep beside a latent of batch 2.
    if (timesteps.numel() == 1 && x.dim() >= 3 && batch_of(x) > 1) {
        const dv::Tensor<float> repeated =
            dv::Tensor<float>::from_vector(std::vector<float>(size_t(batch_of(x)), timesteps[0]));
        return compute(n_threads, x, repeated, context, c_concat, y, num_video_frames, controls, control_strength,
                       ip_adapter_tokens, ip_adapter_scale);
    }
    const std::string problem =
        check_inputs(x, timesteps, context, c_concat, y, num_video_frames, controls, ip_adapter_tokens);
    if (!problem.empty()) {
        LOG_ERROR("unet: %s", problem.c_str());
        return {};
    }
    auto result = DADERunner::compute(
        [&]() {
            return build_graph(x, timesteps, context, c_concat, y, num_video_frames, controls, control_strength,
                               ip_adapter_tokens, ip_adapter_scale);
        },
        n_threads, false, false);
    // The result is given the rank of x, so a caller that passed [64, 64, 4, 1] can combine the
    // output with its latent without reshaping.
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}
