// The control network's layout per version, its block tree, forward pass
// and runner. The level walk here is the one the UNet's input half takes,
// so the residuals come out in the order the UNet pushes its skips.
#include "model/diffusion/control_net.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/common/block.h"
#include "model/diffusion/unet/unet.h"
#include "model/diffusion/unet/unet_transformer.h"

#include <algorithm>

namespace {

// Key of the encoded control image in the runner's cache. build_graph stores the tensor under it
// on the first run, and later runs fetch it instead of encoding the image again, so storing and
// looking up must use the same string.
const char * const kGuidedHintName = "controlnet.guided_hint";

bool is_sd2_family(ModelVersion v) {
    return v == VERSION_SD2 || v == VERSION_SD2_INPAINT || v == VERSION_SD2_TINY_UNET || v == VERSION_SDXS_09;
}

// A range test on the enum: a version placed between these two values counts as SDXL here.
bool is_sdxl_family(ModelVersion v) {
    return v >= VERSION_SDXL && v <= VERSION_SDXL_SSD1B;
}

// ds is the downsampling factor of a level (1, 2, 4, ...), not its index.
bool attends(const ControlNetConfig & c, int64_t ds) {
    return std::find(c.attention_factors.begin(), c.attention_factors.end(), ds) != c.attention_factors.end();
}

struct Heads {
    int64_t n_head;
    int64_t d_head;
};

// A num_head_channels of -1 means the head count is fixed and the width per head follows;
// otherwise the count follows from the width. With 64 channels per head, a width of 640 gives 10
// heads. A divisor of zero or less yields 0 instead of a division, and a remainder is dropped;
// control_net_config_problem refuses both cases.
Heads heads_for(const ControlNetConfig & c, int64_t ch) {
    if (c.num_head_channels == -1) {
        return { c.num_heads, c.num_heads > 0 ? ch / c.num_heads : 0 };
    }
    return { c.num_head_channels > 0 ? ch / c.num_head_channels : 0, c.num_head_channels };
}

// Builds the middle part of a weight name: ("input_blocks", 4, 1) gives "input_blocks.4.1".
std::string key(const char * part, int64_t k, int sub) {
    return std::string(part) + "." + std::to_string(k) + "." + std::to_string(sub);
}

// Null when the weights lack the tensor, which leaves the caller's preset value in place. The
// pointer refers into the map and is valid only as long as the entry is.
const TensorStorage * probe(const TensorStorageMap & map, const std::string & prefix, const std::string & name) {
    auto it = map.find(prefix.empty() ? name : prefix + "." + name);
    return it != map.end() ? &it->second : nullptr;
}

// A 1x1 convolution with stride 1 and no padding, so a residual keeps the channels and size of the
// state it is taken from.
std::shared_ptr<Conv2d> zero_conv(int64_t ch) {
    return std::make_shared<Conv2d>(ch, ch, std::pair{ 1, 1 }, std::pair{ 1, 1 }, std::pair{ 0, 0 });
}

// Axes beyond the tensor's rank count as 1, so a [W, H, C] latent reads as a batch of one.
int64_t extent(const dv::Tensor<float> & t, size_t i) {
    return size_t(t.dim()) > i ? t.shape(i) : 1;
}

// A fifth axis multiplies into the batch: [64, 64, 4, 2, 3] counts as 6.
int64_t batch_of(const dv::Tensor<float> & t) {
    return extent(t, 3) * extent(t, 4);
}

// The host tensor with extents of 1 appended up to rank 4.
dv::Tensor<float> rank4(dv::Tensor<float> t) {
    std::vector<int64_t> shape = t.shape();
    if (shape.size() >= 4) {
        return t;
    }
    // The added extents are 1, so the element count stays the same and the reshape only changes
    // the view of the data.
    shape.resize(4, 1);
    t.reshape_(shape);
    return t;
}

} // namespace

// -- configuration --

ControlNetConfig ControlNetConfig::of(ModelVersion version) {
    // A version that none of the branches below names keeps the struct's default values.
    ControlNetConfig c;
    c.version = version;
    if (is_sd2_family(version)) {
        c.context_dim       = 1024;
        c.num_heads         = -1;
        c.num_head_channels = 64;
    } else if (is_sdxl_family(version)) {
        c.context_dim         = 2048;
        // Factor 1 is absent, so the first level has no transformers and its entry in
        // transformer_depths goes unused. The last depth, 10, also serves the middle block.
        c.attention_factors   = { 4, 2 };
        c.channel_multipliers = { 1, 2, 4 };
        c.transformer_depths  = { 1, 2, 10 };
        c.num_heads           = -1;
        c.num_head_channels   = 64;
    } else if (version == VERSION_SVD) {
        c.in_channels       = 8;
        c.context_dim       = 1024;
        c.adm_in_channels   = 768;
        c.num_heads         = -1;
        c.num_head_channels = 64;
    }
    return c;
}

// Starts from the version's preset and replaces a width only where a tensor of the expected rank
// is found. Levels, depths and head settings are not read from the weights.
ControlNetConfig ControlNetConfig::detect_from_weights(const TensorStorageMap & storage_map, const std::string & prefix,
                                                       ModelVersion version) {
    ControlNetConfig c = of(version);
    // Convolution weights are laid out as kernel width, kernel height, input channels, output
    // channels, hence axes 2 and 3.
    if (const TensorStorage * t = probe(storage_map, prefix, "input_blocks.0.0.weight"); t && t->n_dims == 4) {
        c.in_channels    = int32_t(t->ne[2]);
        c.model_channels = int32_t(t->ne[3]);
        // A provisional value, 1280 for a model width of 320; the time embedding's own weight
        // replaces it below when present.
        c.time_embed_dim = 4 * c.model_channels;
    }
    // For a linear weight, axis 0 is the input width and axis 1 the output width.
    if (const TensorStorage * t = probe(storage_map, prefix, "time_embed.0.weight"); t && t->n_dims == 2) {
        c.model_channels = int32_t(t->ne[0]);
        c.time_embed_dim = int32_t(t->ne[1]);
    }
    if (const TensorStorage * t = probe(storage_map, prefix, "input_hint_block.0.weight"); t && t->n_dims == 4) {
        c.hint_channels = int32_t(t->ne[2]);
    }
    if (control_net_has_label_embedding(version)) {
        if (const TensorStorage * t = probe(storage_map, prefix, "label_emb.0.0.weight"); t && t->n_dims == 2) {
            c.adm_in_channels = int32_t(t->ne[0]);
        }
    }
    // The first transformer in block order: SDXL has none on its first level.
    for (int64_t k = 1; k < 16; ++k) {
        // Sub-index 1 is where the constructor puts a level's transformer. With two residual
        // blocks per level, the first hit for SDXL is k = 4, after blocks 1 and 2 and the
        // downsampler at 3.
        const TensorStorage * t =
            probe(storage_map, prefix, key("input_blocks", k, 1) + ".transformer_blocks.0.attn2.to_k.weight");
        if (t != nullptr && t->n_dims == 2) {
            // The key projection of the cross attention reads the context, so its input width is
            // the context width.
            c.context_dim = int32_t(t->ne[0]);
            break;
        }
    }
    LOG_DEBUG("control_net: in_channels = %d, hint_channels = %d, model_channels = %d, time_embed_dim = %d, "
              "context_dim = %d",
              c.in_channels, c.hint_channels, c.model_channels, c.time_embed_dim, c.context_dim);
    return c;
}

// Another range test that relies on the enum's order. It decides whether the constructor creates
// label_emb, whether its width is detected and whether check_inputs accepts y, so the three stay
// in agreement.
bool control_net_has_label_embedding(ModelVersion version) {
    return version >= VERSION_SDXL && version <= VERSION_SVD;
}

// Returns an empty string for a usable configuration, otherwise the message that checked_config
// throws.
std::string control_net_config_problem(const ControlNetConfig & c) {
    if (c.model_channels <= 0 || c.in_channels <= 0 || c.hint_channels <= 0 || c.time_embed_dim <= 0 ||
        c.context_dim <= 0) {
        return dv_format("control_net: widths must be positive (model %d, latent %d, hint %d, embedding %d, "
                         "context %d)",
                         c.model_channels, c.in_channels, c.hint_channels, c.time_embed_dim, c.context_dim);
    }
    int64_t ds = 1;
    for (size_t i = 0; i < c.channel_multipliers.size(); ++i, ds *= 2) {
        const int64_t width = int64_t(c.channel_multipliers[i]) * c.model_channels;
        // 320 passes as 10 groups of 32; 336 would leave 16 channels over.
        if (width % 32 != 0) {
            return dv_format("control_net: level %zu width %lld is not a multiple of the norms' 32 groups", i,
                             (long long) width);
        }
        // the middle transformer stands on the last level
        if (!attends(c, ds) && i + 1 < c.channel_multipliers.size()) {
            continue;
        }
        const Heads h = heads_for(c, width);
        // Multiplying back catches the division's dropped remainder: a width of 96 at 64 channels
        // per head gives 1 head, and 1 * 64 is not 96.
        if (h.n_head <= 0 || h.d_head <= 0 || h.n_head * h.d_head != width) {
            return dv_format("control_net: level %zu width %lld does not split into heads (%d heads, %d channels per "
                             "head)",
                             i, (long long) width, c.num_heads, c.num_head_channels);
        }
    }
    return "";
}

// -- the block tree --

ControlNetBlock::ControlNetBlock(ModelVersion version) : ControlNetBlock(ControlNetConfig::of(version)) {}

// Registers each block under the name its weights carry, so these strings must match the weight
// file. The order of levels and the numbering k must stay the same in output_shapes and forward,
// which repeat this walk.
ControlNetBlock::ControlNetBlock(const ControlNetConfig & cfg) : config(cfg) {
    const ControlNetConfig & c   = config;
    const int64_t            mc  = c.model_channels;
    const int64_t            ted = c.time_embed_dim;

    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted, true);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted, true);
    if (control_net_has_label_embedding(c.version)) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(c.adm_in_channels, ted, true);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted, true);
    }
    blocks["input_blocks.0.0"] =
        std::make_shared<Conv2d>(c.in_channels, mc, std::pair{ 3, 3 }, std::pair{ 1, 1 }, std::pair{ 1, 1 });
    blocks["zero_convs.0.0"] = zero_conv(mc);

    // One convolution of the control image encoder; index is its place in input_hint_block.
    struct HintConv {
        int     index;
        int64_t in, out;
        int     stride;
    };
    // The three strides of 2 shrink the image eightfold, 512 to 256 to 128 to 64, which is why
    // check_inputs wants an image 8 times the latent's size. The last convolution gives the model
    // width, so the result can be added to the first latent features. Odd indices are left out
    // because they stand for the activations, which have no weights.
    const HintConv hint[] = { { 0, c.hint_channels, 16, 1 }, { 2, 16, 16, 1 },  { 4, 16, 32, 2 },
                              { 6, 32, 32, 1 },              { 8, 32, 96, 2 },  { 10, 96, 96, 1 },
                              { 12, 96, 256, 2 },            { 14, 256, mc, 1 } };
    for (const HintConv & h : hint) {
        blocks["input_hint_block." + std::to_string(h.index)] = std::make_shared<Conv2d>(
            h.in, h.out, std::pair{ 3, 3 }, std::pair{ h.stride, h.stride }, std::pair{ 1, 1 });
    }

    // ch is the width reached so far, ds the downsampling factor and k the last block number used;
    // 0 belongs to the first convolution.
    int64_t ch = mc;
    int64_t ds = 1;
    int64_t k  = 0;
    const size_t levels = c.channel_multipliers.size();
    for (size_t i = 0; i < levels; ++i) {
        const int64_t out = int64_t(c.channel_multipliers[i]) * mc;
        for (int r = 0; r < c.num_res_blocks; ++r) {
            // With two residual blocks per level the numbers run 1, 2 for the first level, 3 for
            // its downsampler, then 4, 5 and 6, and so on.
            k += 1;
            blocks[key("input_blocks", k, 0)] =
                std::make_shared<ResBlock>(ch, ted, out, std::pair{ 3, 3 }, 2, false, false);
            // Updated after the residual block is made, so the first block of a level changes the
            // width and the following ones keep it.
            ch = out;
            if (attends(c, ds)) {
                const Heads h                     = heads_for(c, ch);
                blocks[key("input_blocks", k, 1)] = std::make_shared<SpatialTransformer>(
                    ch, h.n_head, h.d_head, c.transformer_depths[i], c.context_dim, c.linear_projection);
            }
            blocks[key("zero_convs", k, 0)] = zero_conv(ch);
        }
        // The last level has no downsampler; the middle block works at its resolution.
        if (i + 1 < levels) {
            k += 1;
            blocks[key("input_blocks", k, 0)] = std::make_shared<DownSampleBlock>(int(ch), int(ch), false);
            blocks[key("zero_convs", k, 0)]   = zero_conv(ch);
            ds *= 2;
        }
    }

    // ch now holds the last level's width, whose head split was checked even if that level itself
    // has no transformers.
    const Heads h            = heads_for(c, ch);
    blocks["middle_block.0"] = std::make_shared<ResBlock>(ch, ted, ch, std::pair{ 3, 3 }, 2, false, false);
    blocks["middle_block.1"] = std::make_shared<SpatialTransformer>(ch, h.n_head, h.d_head, c.transformer_depths.back(),
                                                                    c.context_dim, c.linear_projection);
    blocks["middle_block.2"]     = std::make_shared<ResBlock>(ch, ted, ch, std::pair{ 3, 3 }, 2, false, false);
    blocks["middle_block_out.0"] = zero_conv(ch);
}

// Repeats the constructor's walk to give the width and downsampling factor of each residual, in
// forward's order but without the encoded hint. For a model width of 320, multipliers 1, 2, 4 and
// two residual blocks: three times (320, 1), then (320, 2), twice (640, 2), (640, 4), and three
// times (1280, 4), the last being the middle block.
std::vector<ControlNetBlock::OutputShape> ControlNetBlock::output_shapes() const {
    const int64_t            mc = config.model_channels;
    std::vector<OutputShape> out{ { mc, 1 } };
    int64_t                  ds = 1, ch = mc;
    const size_t             levels = config.channel_multipliers.size();
    for (size_t i = 0; i < levels; ++i) {
        ch = int64_t(config.channel_multipliers[i]) * mc;
        for (int r = 0; r < config.num_res_blocks; ++r) {
            out.push_back({ ch, ds });
        }
        if (i + 1 < levels) {
            ds *= 2;
            // The downsampler keeps the level's width and only halves the size, so the new factor
            // is paired with the old ch.
            out.push_back({ ch, ds });
        }
    }
    out.push_back({ ch, ds });
    return out;
}

// Encodes the control image down to latent size and model width.
dade_tensor * ControlNetBlock::input_hint_block_forward(DADERunnerContext * ctx, dade_tensor * hint) {
    dade_tensor * h = hint;
    for (int i = 0; i <= 14; i += 2) {
        h = child<Conv2d>(this, "input_hint_block." + std::to_string(i))->forward(ctx, h);
        // No activation follows the last convolution. The in-place form overwrites a convolution's
        // result, never the caller's hint, since a convolution always comes first.
        if (i < 14) {
            h = dade_silu_inplace(ctx->dade_ctx, h);
        }
    }
    return h;
}

dade_tensor * ControlNetBlock::resblock_forward(const std::string & name, DADERunnerContext * ctx, dade_tensor * x,
                                                dade_tensor * emb) {
    return child<ResBlock>(this, name)->forward(ctx, x, emb);
}

dade_tensor * ControlNetBlock::attention_layer_forward(const std::string & name, DADERunnerContext * ctx,
                                                       dade_tensor * x, dade_tensor * context) {
    return child<SpatialTransformer>(this, name)->forward(ctx, x, context);
}

// Returns the encoded hint at index 0 and the residuals after it. hint is read only when
// guided_hint is null, so one of the two must be given.
std::vector<dade_tensor *> ControlNetBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * hint,
                                                    dade_tensor * guided_hint, dade_tensor * timesteps,
                                                    dade_tensor * context, dade_tensor * y) {
    dade_context *           c  = ctx->dade_ctx;
    const ControlNetConfig & cf = config;
    const int64_t            N  = x->ne[3];

    // Both pointers may be replaced by tensors repeated to N; check_inputs has made sure that N is
    // a multiple of their batches.
    unet_repeat_to_batch(c, N, &context, &y);
    dade_tensor * emb = unet_embedding(this, ctx, timesteps, cf.model_channels, y);

    if (guided_hint == nullptr) {
        guided_hint = input_hint_block_forward(ctx, hint);
    }
    std::vector<dade_tensor *> outs{ guided_hint };

    dade_tensor * h = child<Conv2d>(this, "input_blocks.0.0")->forward(ctx, x);
    // The operand with the larger batch goes first, so the smaller one is broadcast. One control
    // image with a batch of 2 latents takes the second form, with the hint spread over both.
    h               = guided_hint->ne[3] > h->ne[3] ? dade_add(c, guided_hint, h) : dade_add(c, h, guided_hint);
    outs.push_back(child<Conv2d>(this, "zero_convs.0.0")->forward(ctx, h));

    int64_t      ds = 1, k = 0;
    const size_t levels = cf.channel_multipliers.size();
    for (size_t i = 0; i < levels; ++i) {
        for (int r = 0; r < cf.num_res_blocks; ++r) {
            k += 1;
            h = resblock_forward(key("input_blocks", k, 0), ctx, h, emb);
            // The same test as in the constructor, so a transformer is looked up only where one
            // was registered.
            if (attends(cf, ds)) {
                h = attention_layer_forward(key("input_blocks", k, 1), ctx, h, context);
            }
            // The projection goes to the output list alone; h carries on unprojected into the next
            // block.
            outs.push_back(child<Conv2d>(this, key("zero_convs", k, 0))->forward(ctx, h));
        }
        if (i + 1 < levels) {
            k += 1;
            h = child<DownSampleBlock>(this, key("input_blocks", k, 0))->forward(ctx, h);
            outs.push_back(child<Conv2d>(this, key("zero_convs", k, 0))->forward(ctx, h));
            ds *= 2;
        }
    }

    h = resblock_forward("middle_block.0", ctx, h, emb);
    h = attention_layer_forward("middle_block.1", ctx, h, context);
    h = resblock_forward("middle_block.2", ctx, h, emb);
    outs.push_back(child<Conv2d>(this, "middle_block_out.0")->forward(ctx, h));
    return outs;
}

// -- the runner --

namespace {

// Detects and checks the configuration before the block tree exists, so a bad one throws
// BlockLoadError before any block is made.
ControlNetConfig checked_config(const TensorStorageMap & map, const std::string & prefix, ModelVersion version) {
    ControlNetConfig  c       = ControlNetConfig::detect_from_weights(map, prefix, version);
    const std::string problem = control_net_config_problem(c);
    if (!problem.empty()) {
        throw BlockLoadError(problem);
    }
    return c;
}

} // namespace

// The configuration is read through the argument prefix_, not the member, so it does not depend on
// the member being initialised first.
ControlNet::ControlNet(dade_backend * backend, const TensorStorageMap & tensor_storage_map, ModelVersion version_,
                       const std::string & prefix_, std::shared_ptr<DeviceResidencyManager> residency) :
    DADERunner(backend, std::move(residency)),
    version(version_),
    control_net(checked_config(tensor_storage_map, prefix_, version_)),
    prefix(prefix_) {
    control_net.init(params_ctx, tensor_storage_map, prefix);
}

ControlNet::~ControlNet() {
    reset_run_state();
}

// Needed before a new control image: while the encoded hint is cached, compute does not read the
// image passed to it. The tensor pointers and the flag are cleared together with the cache so none
// of them refers to a released buffer.
void ControlNet::reset_run_state() {
    guided_hint        = nullptr;
    guided_hint_cached = false;
    controls.clear();
    control_outputs.clear();
    free_cache_ctx_and_buffer();
}

void ControlNet::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    control_net.get_param_tensors(tensors, prefix);
}

// Returns the reason for a refusal, or an empty string. Empty context and y are accepted as
// absent.
std::string ControlNet::check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & hint,
                                     const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                     const dv::Tensor<float> & y) const {
    const ControlNetConfig & c = control_net.config;
    // The rank is checked first, since the later tests read extents and batches that assume at
    // most five axes.
    for (const dv::Tensor<float> * t : { &x, &hint, &timesteps, &context, &y }) {
        if (t->numel() != 0 && (t->dim() < 1 || t->dim() > 5)) {
            return "a tensor of rank " + std::to_string(t->dim()) + " (1 to 5 are taken)";
        }
    }
    if (x.numel() == 0 || x.dim() < 3 || extent(x, 2) != c.in_channels) {
        return "x " + dv::tensor_shape_to_string(x) + " is not a latent [W, H, " + std::to_string(c.in_channels) +
               ", N]";
    }
    const int64_t W = x.shape(0), H = x.shape(1), N = batch_of(x);
    if (timesteps.numel() != N) {
        return std::to_string(timesteps.numel()) + " timesteps for a batch of " + std::to_string(N);
    }
    // One halving per level after the first: 4 levels give 8, 3 levels give 4. A latent width of
    // 100 is refused with 4 levels and accepted with 3.
    const int64_t step = int64_t(1) << (c.channel_multipliers.size() - 1);
    if (W % step != 0 || H % step != 0) {
        return "x " + dv::tensor_shape_to_string(x) + ": width and height must be multiples of " + std::to_string(step);
    }
    // With an encoding in the cache the image is not used, so it may be empty or of any size.
    if (!guided_hint_cached) {
        if (hint.numel() == 0 || hint.dim() < 3 || extent(hint, 0) != 8 * W || extent(hint, 1) != 8 * H ||
            extent(hint, 2) != c.hint_channels || (batch_of(hint) != N && batch_of(hint) != 1)) {
            return "control image " + dv::tensor_shape_to_string(hint) + " does not fit the latent " +
                   dv::tensor_shape_to_string(x) + ": [" + std::to_string(8 * W) + ", " + std::to_string(8 * H) + ", " +
                   std::to_string(c.hint_channels) + ", " + std::to_string(N) + "] is taken";
        }
    }
    if (context.numel() != 0) {
        if (extent(context, 0) != c.context_dim) {
            return "context " + dv::tensor_shape_to_string(context) + " is not " + std::to_string(c.context_dim) +
                   " wide";
        }
        // The context's batch must divide N so that it can be repeated: for N = 4, batches of 1, 2
        // and 4 pass and 3 does not. The divisor cannot be 0, as an empty context skips this
        // block.
        if (N % (extent(context, 2) * extent(context, 3)) != 0) {
            return "context " + dv::tensor_shape_to_string(context) + " does not fit a batch of " + std::to_string(N);
        }
    }
    if (y.numel() != 0) {
        if (!control_net_has_label_embedding(version)) {
            return "y " + dv::tensor_shape_to_string(y) + " given to a control network without a label embedding";
        }
        if (extent(y, 0) != c.adm_in_channels || N % extent(y, 1) != 0) {
            return "y " + dv::tensor_shape_to_string(y) + " does not fit [" + std::to_string(c.adm_in_channels) + ", " +
                   std::to_string(N) + "]";
        }
    }
    return "";
}

// Builds the graph for one step and leaves the residual tensors in controls for compute to read.
// Returns null when there is neither an image nor a cached encoding.
dade_cgraph * ControlNet::build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & hint,
                                      const dv::Tensor<float> & timesteps, const dv::Tensor<float> & context,
                                      const dv::Tensor<float> & y) {
    dade_cgraph * gf   = new_graph_custom(327680);
    dade_tensor * x_in = make_optional_input(x);
    dade_tensor * t_in = make_optional_input(timesteps);
    dade_tensor * c_in = make_optional_input(context);
    dade_tensor * y_in = make_optional_input(y);

    // These pointers belong to an earlier graph; without clearing, the new residuals would be
    // appended to them.
    controls.clear();
    guided_hint = nullptr;

    dade_tensor * cached = nullptr;
    if (guided_hint_cached) {
        cached = runner_cache.get(kGuidedHintName);
        if (cached == nullptr) {
            guided_hint_cached = false;
        }
    }
    // The image becomes a graph input only when it has to be encoded.
    dade_tensor * hint_in = cached == nullptr ? make_optional_input(hint) : nullptr;
    if (cached == nullptr && hint_in == nullptr) {
        LOG_ERROR("control_net: no control image and no encoded one kept for the run");
        return nullptr;
    }

    DADERunnerContext          ctx  = get_context(gf);
    std::vector<dade_tensor *> outs = control_net.forward(&ctx, x_in, hint_in, cached, t_in, c_in, y_in);
    // Only a fresh encoding is handed to the cache; on a cached run outs[0] is the cached tensor
    // itself.
    if (cached == nullptr && !outs.empty()) {
        guided_hint = outs[0];
        dade_set_output(guided_hint);
        ctx.cache_tensor(kGuidedHintName, guided_hint);
    }
    // Starts at 1 to leave out the encoded hint. It needs no expansion of its own, because the
    // residuals depend on it.
    for (size_t i = 1; i < outs.size(); ++i) {
        dade_set_output(outs[i]);
        dade_build_forward_expand(gf, outs[i]);
        controls.push_back(outs[i]);
    }
    return gf;
}

// Runs the network and returns its residuals in the order of output_shapes, or nullopt after
// refused input or a failed run.
std::optional<std::vector<dv::Tensor<float>>> ControlNet::compute(int n_threads, const dv::Tensor<float> & x,
                                                                   const dv::Tensor<float> & hint,
                                                                   const dv::Tensor<float> & timesteps,
                                                                   const dv::Tensor<float> & context,
                                                                   const dv::Tensor<float> & y) {
    // A cached hint the cache no longer holds: this call needs the image.
    if (guided_hint_cached && runner_cache.get(kGuidedHintName) == nullptr) {
        // Has to happen before check_inputs, which skips the image test while this flag is set.
        guided_hint_cached = false;
    }
    const std::string problem = check_inputs(x, hint, timesteps, context, y);
    if (!problem.empty()) {
        LOG_ERROR("control_net: %s", problem.c_str());
        return std::nullopt;
    }
    // Copies the residuals to the host as part of the run. A single missing or empty one fails the
    // whole call, since the list is matched by position.
    auto read_outputs = [&]() -> bool {
        control_outputs.clear();
        control_outputs.reserve(controls.size());
        for (dade_tensor * t : controls) {
            std::optional<dv::Tensor<float>> host = read_graph_tensor(t, "control");
            if (!host || host->numel() == 0) {
                return false;
            }
            control_outputs.push_back(rank4(std::move(*host)));
        }
        return true;
    };
    const auto done = DADERunner::compute([&]() { return build_graph(x, hint, timesteps, context, y); }, n_threads,
                                          false, true, read_outputs);
    // The graph's tensors are not to be used after the run, so the pointers to them are dropped on
    // success and failure alike.
    controls.clear();
    guided_hint = nullptr;
    if (!done) {
        // The reading may have stopped halfway, so a partial list is discarded.
        control_outputs.clear();
        // Taken from the cache and not from the run's result, so the flag matches what the next
        // call will find.
        guided_hint_cached = runner_cache.get(kGuidedHintName) != nullptr;
        return std::nullopt;
    }
    guided_hint_cached = runner_cache.get(kGuidedHintName) != nullptr;
    // Returns a copy of the list; the member keeps its own until the next run's reading or a
    // reset.
    return control_outputs;
}
