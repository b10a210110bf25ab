// The LTX latent upsampler's detection, block tree, forward and runner.
//
// Convolution weights are half precision, as every 3-D convolution of the
// tensor library takes them; the norms, biases and the blur kernel stay in
// single precision.

#include "model/upscaler/ltx_latent_upscaler.h"

#include "core/graph_cut.h"
#include "core/log.h"
#include "model/diffusion/dit/dit.h"

#include <cmath>
#include <utility>

namespace LTXVUpsampler {
namespace {

// The cast is unchecked: T must be the type the constructor stored under this name. An absent name
// throws std::out_of_range.
template <typename T> T & child(DADEBlock & block, const std::string & name) {
    return *static_cast<T *>(block.blocks.at(name).get());
}

// Returns null for an absent tensor, which detection treats as a hint about the layout and
// structure_refusal as an error. The pointer refers into the map and is valid only as long as the
// entry is.
const TensorStorage * find(const TensorStorageMap & weights, const std::string & prefix, const std::string & name) {
    const auto it = weights.find(prefix.empty() ? name : prefix + "." + name);
    return it == weights.end() ? nullptr : &it->second;
}

void cut(dade_tensor * x, const std::string & group) {
    dv::dade_graph_cut::mark_graph_cut(x, group, "x");
}

// [W, H, A, B] -> [W, H, B, A], contiguous.
dade_tensor * swap_last_two(dade_context * c, dade_tensor * x) {
    // The permutation only changes strides, so the copy is needed to give later reshapes
    // contiguous memory. Applying the function twice restores the original order, which is how
    // callers turn frames into a batch and back.
    return dade_cont(c, dade_permute(c, x, 0, 1, 3, 2));
}

// Padding 1 around a kernel of 3 at stride 1 preserves frames, height and width, so ResBlock can
// add its input to its output.
std::shared_ptr<Conv3d> conv3(int64_t in, int64_t out) {
    return std::make_shared<Conv3d>(in, out, Conv3d::Triple{ 3, 3, 3 }, Conv3d::Triple{ 1, 1, 1 },
                                    Conv3d::Triple{ 1, 1, 1 }, Conv3d::Triple{ 1, 1, 1 }, true);
}

std::shared_ptr<Conv2d> conv2(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ 1, 1 },
                                    std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 }, true);
}

// Product of non-negative factors; -1 when it does not fit in 64 bits.
int64_t product(std::initializer_list<int64_t> factors) {
    int64_t p = 1;
    for (int64_t f : factors) {
        // A -1 from an inner product makes the outer one -1 too. No tensor holds -1 values, so an
        // overflowing size ends as a refusal in structure_refusal instead of matching by
        // wraparound.
        if (f < 0 || __builtin_mul_overflow(p, f, &p)) {
            return -1;
        }
    }
    return p;
}

}  // namespace

// ---- detection ----------------------------------------------------------------

LatentUpsamplerConfig LatentUpsamplerConfig::detect_from_weights(const TensorStorageMap & weights,
                                                                 const std::string & prefix) {
    LatentUpsamplerConfig c;
    bool                  found = false;
    if (const TensorStorage * t = find(weights, prefix, "initial_norm.weight")) {
        // A norm has one weight per channel, so its length is the working width. In the same way
        // the bias of the final convolution, one value per output channel, gives the latent's
        // channel count below.
        c.mid_channels = t->ne[0];
        found          = true;
    }
    if (const TensorStorage * t = find(weights, prefix, "final_conv.bias")) {
        c.in_channels = t->ne[0];
        found         = true;
    }
    const std::string blocks = prefix.empty() ? "res_blocks." : prefix + ".res_blocks.";
    // Starting at -1 keeps "no blocks" apart from "only block 0": most + 1 is then 0 or 1.
    int64_t           most   = -1;
    for (const auto & [name, storage] : weights) {
        if (name.compare(0, blocks.size(), blocks) != 0) {
            continue;
        }
        const size_t dot = name.find('.', blocks.size());
        if (dot == std::string::npos || dot == blocks.size()) {
            continue;
        }
        // A decimal index that fits a 32-bit count; anything else is skipped.
        int64_t v  = 0;
        bool    ok = true;
        for (size_t i = blocks.size(); i < dot && ok; ++i) {
            const char ch = name[i];
            // The value is built inside the condition and checked after each digit. It is below
            // INT32_MAX before every multiplication, so the 64-bit arithmetic cannot overflow, and
            // most + 1 still fits the 32-bit count.
            ok            = ch >= '0' && ch <= '9' && (v = v * 10 + (ch - '0')) < INT32_MAX;
        }
        if (ok && v > most) {
            most = v;
        }
    }
    if (most + 1 > 0) {
        c.num_blocks_per_stage = (int32_t) (most + 1);
        found                  = true;
    }
    c.rational_resampler = find(weights, prefix, "upsampler.conv.weight") != nullptr;
    const TensorStorage * up_bias = find(weights, prefix, "upsampler.0.bias");
    // The bias length is the number of channels the convolution makes for the shuffle. With 512
    // working channels, 2,048 means a spatial doubling (2 · 2 per pixel) and 1,024 a temporal one
    // (2 per frame). A missing bias counts as 0.
    const int64_t         up      = up_bias ? up_bias->ne[0] : 0;
    c.spatial_upsample            = c.rational_resampler || up == 4 * c.mid_channels;
    c.temporal_upsample           = up == 2 * c.mid_channels;
    if (c.temporal_upsample) {
        c.temporal_up_factor = 2;
    }
    if (c.rational_resampler) {
        // ne[3] of a 2-D convolution weight is its output channel count, here the working channels
        // times the square of the upscale numerator.
        const int64_t x = find(weights, prefix, "upsampler.conv.weight")->ne[3];
        if (c.mid_channels >= 1 && x % c.mid_channels == 0) {
            const int64_t q = x / c.mid_channels;
            // The root is rounded and then squared again, so only perfect squares pass. 4,608
            // outputs over 512 channels give q = 9 and d = 3; q = 8 also rounds to 3, but 9 is not
            // 8 and spatial_num keeps its default.
            const int64_t d = (int64_t) std::llround(std::sqrt((double) q));
            if (d > 0 && d * d == q && d <= INT32_MAX) {
                c.spatial_num = (int32_t) d;
            }
        }
        // The denominator is not stored in the weights and follows from the numerator: 3 means
        // 3/2, a scale of 1.5, while 4 and the remaining values are whole-number scales over 1.
        if (c.spatial_num == 4) {
            c.spatial_den   = 1;
            c.spatial_scale = 4.0f;
        } else if (c.spatial_num == 3) {
            c.spatial_den   = 2;
            c.spatial_scale = 1.5f;
        } else {
            c.spatial_den   = 1;
            c.spatial_scale = (float) c.spatial_num;
        }
    }
    if (!found && up <= 0 && !c.rational_resampler) {
        return c;
    }
    LOG_DEBUG("ltx latent upsampler: in_channels = %lld, mid_channels = %lld, num_blocks_per_stage = %d, "
              "spatial_scale = %.3f, temporal_up_factor = %d, rational_resampler = %d",
              (long long) c.in_channels, (long long) c.mid_channels, c.num_blocks_per_stage,
              (double) c.spatial_scale, c.temporal_up_factor, (int) c.rational_resampler);
    return c;
}

// An empty string means the configuration can be built. The runner logs the text, while the
// LatentUpsampler constructor throws it.
std::string config_refusal(const LatentUpsamplerConfig & c) {
    if (c.dims == 3 && (c.spatial_upsample || c.temporal_upsample) && c.spatial_num > 0 && c.spatial_den > 0 &&
        c.temporal_up_factor > 0) {
        return {};
    }
    char text[256];
    snprintf(text, sizeof(text),
             "unsupported LTX latent upsampler config: dims=%d spatial=%d temporal=%d rational=%d scale=%.3f "
             "temporal_factor=%d",
             c.dims, (int) c.spatial_upsample, (int) c.temporal_upsample, (int) c.rational_resampler,
             (double) c.spatial_scale, c.temporal_up_factor);
    return text;
}

// Checks that every tensor the block tree will ask for exists and has the right number of values,
// and returns the first problem or an empty string. Only element counts are compared, not the
// order of dimensions. Names and sizes have to follow the LatentUpsampler constructor.
std::string structure_refusal(const TensorStorageMap & weights, const std::string & prefix,
                              const LatentUpsamplerConfig & c) {
    const int64_t in  = c.in_channels;
    const int64_t mid = c.mid_channels;
    if (in < 1 || mid < 1) {
        return "the file declares a latent upsampler of " + std::to_string(in) + " channels and " +
               std::to_string(mid) + " working channels";
    }
    // name, the values it must hold
    std::string refusal;
    // Once a refusal is recorded later calls do nothing, so the message names the first tensor
    // that fails, in the order of the calls below.
    auto        need = [&](const std::string & name, int64_t values) {
        if (!refusal.empty()) {
            return;
        }
        const TensorStorage * t    = find(weights, prefix, name);
        const std::string     full = prefix.empty() ? name : prefix + "." + name;
        if (!t) {
            refusal = "the file holds no '" + full + "', which its latent upsampler of " + std::to_string(in) +
                      " channels (" + std::to_string(mid) + " working, " + std::to_string(c.num_blocks_per_stage) +
                      " residual blocks a stage) needs";
        } else if (t->nelements() != values) {
            refusal = "'" + full + "' holds " + std::to_string(t->nelements()) + " values, where the latent upsampler of " +
                      std::to_string(in) + " channels and " + std::to_string(mid) + " working channels needs " +
                      std::to_string(values);
        }
    };
    // taps is the kernel's volume, 27 for 3 × 3 × 3 and 9 for 3 × 3; a is the input and b the
    // output width. A 3-D convolution from 128 to 512 channels must hold 27 · 128 · 512 =
    // 1,769,472 weights and 512 biases.
    auto conv = [&](const std::string & name, int64_t taps, int64_t a, int64_t b) {
        need(name + ".weight", product({ taps, a, b }));
        need(name + ".bias", b);
    };
    auto norm = [&](const std::string & name) {
        need(name + ".weight", mid);
        need(name + ".bias", mid);
    };
    auto res_blocks = [&](const std::string & list) {
        // Stops at the first block the file lacks, so a declared count far
        // beyond the names costs nothing.
        for (int32_t i = 0; i < c.num_blocks_per_stage && refusal.empty(); ++i) {
            const std::string b = list + "." + std::to_string(i) + ".";
            conv(b + "conv1", 27, mid, mid);
            norm(b + "norm1");
            conv(b + "conv2", 27, mid, mid);
            norm(b + "norm2");
        }
    };
    conv("initial_conv", 27, in, mid);
    norm("initial_norm");
    res_blocks("res_blocks");
    // The branches come in the same order as in the constructor and in forward: rational,
    // temporal, then the plain spatial doubling, whose factor of 4 is 2 · 2 sub-pixels.
    if (c.rational_resampler) {
        conv("upsampler.conv", 9, mid, product({ mid, c.spatial_num, c.spatial_num }));
    } else if (c.temporal_upsample) {
        conv("upsampler.0", 27, mid, product({ mid, c.temporal_up_factor }));
    } else {
        conv("upsampler.0", 9, mid, product({ mid, 4 }));
    }
    res_blocks("post_upsample_res_blocks");
    conv("final_conv", 27, mid, in);
    return refusal;
}

// ---- blocks -------------------------------------------------------------------

void VideoGroupNorm::init_params(dade_context * ctx, const TensorStorageMap &, const std::string prefix) {
    // Kept for forward, which looks up adapter patches by full tensor name. It is joined to
    // "weight" and "bias" without a separator, so it must already end in a dot.
    this->prefix     = prefix;
    params["weight"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, num_channels);
    params["bias"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, num_channels);
}

// Normalises [W, H, T, C] with statistics shared by all frames, then applies the learned scale and
// shift per channel. The last dimension is the channels, so there is no room for a batch.
dade_tensor * VideoGroupNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    DADE_ASSERT(x->ne[3] == num_channels);
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], T = x->ne[2];
    // Folding the frames into the height puts the channels in dimension 2, where the group norm
    // expects them, and makes each group's mean and variance span space and time together.
    dade_tensor *  h = dade_reshape_4d(c, dade_cont(c, x), W, H * T, num_channels, 1);
    h                = dade_group_norm(c, h, num_groups, eps);
    dade_tensor * w  = params["weight"];
    dade_tensor * b  = params["bias"];
    // The patched tensors replace only the local pointers; the stored parameters stay as loaded.
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(c, ctx->backend, w, prefix + "weight");
        b = ctx->weight_adapter->patch_weight(c, ctx->backend, b, prefix + "bias");
    }
    // Working in place is possible because h is the group norm's own result. The reshape to [1, 1,
    // C, 1] lets one value per channel broadcast over all positions and frames.
    h = dade_mul_inplace(c, h, dade_reshape_4d(c, w, 1, 1, num_channels, 1));
    h = dade_add_inplace(c, h, dade_reshape_4d(c, b, 1, 1, num_channels, 1));
    return dade_reshape_4d(c, h, W, H, T, num_channels);
}

ResBlock::ResBlock(int64_t channels, int dims) {
    DADE_ASSERT(dims == 3);
    blocks["conv1"] = conv3(channels, channels);
    blocks["norm1"] = std::make_shared<VideoGroupNorm>(channels);
    blocks["conv2"] = conv3(channels, channels);
    blocks["norm2"] = std::make_shared<VideoGroupNorm>(channels);
}

// Two rounds of convolution and norm, with the input added before the last activation, so the sum
// as a whole is activated. x is read again at the end and must not be changed on the way, which is
// why only the intermediate h is activated in place.
dade_tensor * ResBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = child<Conv3d>(*this, "conv1").forward(ctx, x);
    h                = child<VideoGroupNorm>(*this, "norm1").forward(ctx, h);
    h                = dade_silu_inplace(c, h);
    h                = child<Conv3d>(*this, "conv2").forward(ctx, h);
    h                = child<VideoGroupNorm>(*this, "norm2").forward(ctx, h);
    return dade_silu(c, dade_add(c, h, x));
}

// Trades channels for resolution: [W, H, C r², N] becomes [W r, H r, C, N]. With r = 2, a 32 × 16
// map of 2,048 channels becomes 512 tokens of 2,048 features and then a 64 × 32 map of 512
// channels.
dade_tensor * PixelShuffleND::forward(DADERunnerContext * ctx, dade_tensor * x) {
    const int64_t r = upscale_factor;
    DADE_ASSERT(upscale_factor > 0);
    DADE_ASSERT(x->ne[2] % (upscale_factor * upscale_factor) == 0);
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], N = x->ne[3];
    // channels to the front: one token of C r² features per pixel, the
    // in-patch position the fastest part of the channel index
    dade_tensor * t = dade_cont(c, dade_permute(c, x, 1, 2, 0, 3));
    t               = dade_reshape_3d(c, t, x->ne[2], W * H, N);
    // The height goes in before the width, the reverse of the tensor's own dimension order.
    return DiT::unpatchify(c, t, H, W, (int) r, (int) r, true);
}

// Trades channels for frames: [W, H, T, C r] becomes [W, H, T r, C]. Channel c · r + k of frame t
// ends up as channel c of frame t · r + k, so with r = 2 output frame 5 comes from the odd
// channels of input frame 2.
dade_tensor * TemporalPixelShuffleND::forward(DADERunnerContext * ctx, dade_tensor * x) {
    const int64_t r = upscale_factor;
    DADE_ASSERT(upscale_factor > 0);
    DADE_ASSERT(x->ne[3] % upscale_factor == 0);
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3] / r;
    // Width and height are merged to keep within four dimensions while the channel index is split
    // into r and C. The permutation then puts r directly before T, so that the final reshape
    // interleaves the new frames.
    dade_tensor *  t = dade_reshape_4d(c, dade_cont(c, x), W * H, T, r, C);
    t                = dade_cont(c, dade_permute(c, t, 0, 2, 1, 3));  // [W H, r, T, C]
    return dade_reshape_4d(c, t, W, H, T * r, C);
}

BlurDownsample::BlurDownsample(int64_t channels, int32_t stride) : channels(channels), stride(stride) {
    DADE_ASSERT(stride >= 1);
    // The taps sum to 16 and their outer product to 256, so after the division each 5 × 5 kernel
    // sums to 1 and a flat area keeps its value. The centre weight is 36/256.
    static const float taps[5] = { 1, 4, 6, 4, 1 };
    // Every channel gets its own copy of the same 25 values, because the depthwise convolution
    // takes one kernel per channel.
    kernel_data.resize((size_t) channels * 25);
    for (int64_t ch = 0; ch < channels; ++ch) {
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 5; ++x) {
                kernel_data[(size_t) (ch * 25 + y * 5 + x)] = taps[y] * taps[x] / 256.0f;
            }
        }
    }
    kernel_half.resize(kernel_data.size());
    dade_fp32_to_fp16_row(kernel_data.data(), kernel_half.data(), (int64_t) kernel_data.size());
}

// The kernel is computed, not loaded, so no parameter is declared. Only a name for the graph
// tensor is kept, and none is needed at stride 1, where forward does not use the kernel.
void BlurDownsample::init_params(dade_context *, const TensorStorageMap &, const std::string prefix) {
    if (stride != 1) {
        kernel_name = prefix + "kernel";
    }
}

dade_tensor * BlurDownsample::forward(DADERunnerContext * ctx, dade_tensor * x) {
    // At stride 1 the input is returned as it is, without blurring. That is the case for the
    // whole-number scales, whose denominator is 1.
    if (stride == 1) {
        return x;
    }
    DADE_ASSERT(ctx != nullptr);
    DADE_ASSERT(!kernel_data.empty());
    DADE_ASSERT(x->ne[2] == channels);
    dade_context * c = ctx->dade_ctx;
    // The patch-matrix form expands its input to binary16 whatever the
    // kernel's type, and no backend multiplies a binary32 kernel by binary16
    // patches: it takes the kernel in binary16, where every tap (a multiple
    // of 1/256) is exact. The direct form computes in binary32.
    const bool    direct = ctx->conv2d_direct_enabled;
    dade_tensor * k      = dade_new_tensor_4d(c, direct ? DADE_TYPE_F32 : DADE_TYPE_F16, 5, 5, 1, channels);
    dade_set_name(k, kernel_name.empty() ? "blur_down.kernel" : kernel_name.c_str());
    ctx->set_backend_tensor_data(k, direct ? (const void *) kernel_data.data() : (const void *) kernel_half.data());
    // Padding 2 centres the 5-wide kernel, so the output size is the input divided by the stride,
    // rounded up: at stride 2, 96 becomes 48 and 99 becomes 50.
    return direct ? dade_conv_2d_dw_direct(c, k, x, stride, stride, 2, 2, 1, 1)
                  : dade_conv_2d_dw(c, k, x, stride, stride, 2, 2, 1, 1);
}

// Scales by num/den: the convolution makes num² values per channel, the shuffle spreads them over
// a num times larger image and the blur thins that by den. For 3/2 and 512 channels the
// convolution has 4,608 outputs.
SpatialRationalResampler::SpatialRationalResampler(int64_t channels, int32_t num, int32_t den) :
    channels(channels),
    num(num),
    den(den) {
    DADE_ASSERT(num >= 1);
    DADE_ASSERT(den >= 1);
    blocks["conv"]          = conv2(channels, channels * num * num);
    blocks["pixel_shuffle"] = std::make_shared<PixelShuffleND>(num);
    blocks["blur_down"]     = std::make_shared<BlurDownsample>(channels, den);
}

// Enlarges before it shrinks: at 3/2 a width of 32 becomes 96 and then 48. The frames act as the
// batch, so each is resampled on its own, and the channels move to dimension 2, where the 2-D
// blocks look for them.
dade_tensor * SpatialRationalResampler::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = swap_last_two(c, x);  // frames as the batch
    h                = child<Conv2d>(*this, "conv").forward(ctx, h);
    h                = child<PixelShuffleND>(*this, "pixel_shuffle").forward(ctx, h);
    h                = child<BlurDownsample>(*this, "blur_down").forward(ctx, h);
    return swap_last_two(c, h);
}

LatentUpsampler::LatentUpsampler(const LatentUpsamplerConfig & cfg) : config(cfg) {
    // Checked before any block is built, because the factors below go straight into channel counts
    // and into constructors that assert on them.
    const std::string refused = config_refusal(config);
    if (!refused.empty()) {
        throw BlockLoadError(refused);
    }
    const int64_t in  = config.in_channels;
    const int64_t mid = config.mid_channels;
    blocks["initial_conv"] = conv3(in, mid);
    blocks["initial_norm"] = std::make_shared<VideoGroupNorm>(mid);
    for (int32_t i = 0; i < config.num_blocks_per_stage; ++i) {
        blocks["res_blocks." + std::to_string(i)] = std::make_shared<ResBlock>(mid, config.dims);
    }
    // The rational resampler is one block whose child is named "conv", giving "upsampler.conv" in
    // the file. The other two layouts are a numbered pair of convolution and shuffle, where only
    // number 0 has weights.
    if (config.rational_resampler) {
        blocks["upsampler"] = std::make_shared<SpatialRationalResampler>(mid, config.spatial_num, config.spatial_den);
    } else if (config.temporal_upsample) {
        blocks["upsampler.0"] = conv3(mid, mid * config.temporal_up_factor);
        blocks["upsampler.1"] = std::make_shared<TemporalPixelShuffleND>(config.temporal_up_factor);
    } else {
        blocks["upsampler.0"] = conv2(mid, 4 * mid);
        blocks["upsampler.1"] = std::make_shared<PixelShuffleND>(2);
    }
    // Both stages use the same block count, which was detected from the first stage's names alone.
    for (int32_t i = 0; i < config.num_blocks_per_stage; ++i) {
        blocks["post_upsample_res_blocks." + std::to_string(i)] = std::make_shared<ResBlock>(mid, config.dims);
    }
    blocks["final_conv"] = conv3(mid, in);
}

// Takes and returns [W, H, T, C] with the same channel count; only the size or the frame count
// grows. Each stage ends with a graph cut mark, and forward must choose the same upsampler branch
// as the constructor or the block lookup fails.
dade_tensor * LatentUpsampler::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = child<Conv3d>(*this, "initial_conv").forward(ctx, x);
    h                = dade_silu(c, child<VideoGroupNorm>(*this, "initial_norm").forward(ctx, h));
    cut(h, "ltx_latent_upsampler.initial");
    for (int32_t i = 0; i < config.num_blocks_per_stage; ++i) {
        h = child<ResBlock>(*this, "res_blocks." + std::to_string(i)).forward(ctx, h);
        cut(h, "ltx_latent_upsampler.res_blocks." + std::to_string(i));
    }
    if (config.rational_resampler) {
        h = child<SpatialRationalResampler>(*this, "upsampler").forward(ctx, h);
    } else if (config.temporal_upsample) {
        h                = child<Conv3d>(*this, "upsampler.0").forward(ctx, h);
        h                = child<TemporalPixelShuffleND>(*this, "upsampler.1").forward(ctx, h);
        // the first frame stands alone in a causal latent: it is not doubled
        const int64_t T2 = h->ne[2];
        // The view starts one frame in (offset nb[2]) and is one frame shorter, so T input frames
        // give 2T - 1: 3 become 6 and then 5. It keeps the old strides, and the copy makes the
        // result contiguous for the blocks that follow.
        h = dade_cont(c, dade_view_4d(c, h, h->ne[0], h->ne[1], T2 - 1, h->ne[3], h->nb[1], h->nb[2], h->nb[3],
                                      h->nb[2]));
    } else {
        dade_tensor * f = swap_last_two(c, h);  // frames as the batch
        f               = child<Conv2d>(*this, "upsampler.0").forward(ctx, f);
        f               = child<PixelShuffleND>(*this, "upsampler.1").forward(ctx, f);
        h               = swap_last_two(c, f);
    }
    // The mark has this name for all three branches, the temporal one included.
    cut(h, "ltx_latent_upsampler.spatial_up");
    for (int32_t i = 0; i < config.num_blocks_per_stage; ++i) {
        h = child<ResBlock>(*this, "post_upsample_res_blocks." + std::to_string(i)).forward(ctx, h);
        cut(h, "ltx_latent_upsampler.post_blocks." + std::to_string(i));
    }
    h = child<Conv3d>(*this, "final_conv").forward(ctx, h);
    cut(h, "ltx_latent_upsampler.final");
    return h;
}

// ---- the classic road's runner --------------------------------------------------

LatentUpsamplerRunner::LatentUpsamplerRunner(dade_backend * backend, const TensorStorageMap & weights,
                                             const std::string & prefix,
                                             std::shared_ptr<DeviceResidencyManager> manager) :
    DADERunner(backend, std::move(manager)),
    config(LatentUpsamplerConfig::detect_from_weights(weights, prefix)),
    prefix(prefix) {
    // A refusal is logged and leaves upsampler null instead of throwing, so the object exists but
    // cannot compute. The other methods test for that null. The configuration is checked first
    // because the structure check derives tensor sizes from its factors.
    std::string refused = config_refusal(config);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return;
    }
    refused = structure_refusal(weights, prefix, config);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return;
    }
    // Parameters are created only now, after the file was found to hold every tensor at the
    // expected size.
    upsampler = std::make_shared<LatentUpsampler>(config);
    upsampler->init(params_ctx, weights, prefix);
}

LatentUpsamplerRunner::~LatentUpsamplerRunner() = default;

void LatentUpsamplerRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    // After a refused load the map is left as it came.
    if (upsampler) {
        upsampler->get_param_tensors(tensors, prefix);
    }
}

dade_cgraph * LatentUpsamplerRunner::build_graph(const dv::Tensor<float> & latent) {
    if (!upsampler) {
        return nullptr;
    }
    dade_cgraph * gf = new_graph_custom(10240);
    DADE_ASSERT(latent.dim() > 0 && latent.dim() <= 5);
    dade_tensor *     x   = make_optional_input(latent);
    DADERunnerContext ctx = get_context(gf);
    // Expanding from the final output pulls in every operation it depends on.
    dade_build_forward_expand(gf, upsampler->forward(&ctx, x));
    return gf;
}

// Runs one latent [W, H, T, C], with or without a trailing batch dimension of 1. Each rejected
// input is logged and gives an empty tensor.
dv::Tensor<float> LatentUpsamplerRunner::compute(int n_threads, const dv::Tensor<float> & latent) {
    if (!upsampler) {
        LOG_ERROR("LTX latent upsampler is not loaded");
        return {};
    }
    const int64_t dim = latent.dim();
    // The rank is checked first, because the tests below read shape(3) and, for five dimensions,
    // shape(4).
    if (dim != 4 && dim != 5) {
        LOG_ERROR("LTX latent upsampler expects 4D or 5D video latent, got dim=%lld", (long long) dim);
        return {};
    }
    // The blocks use all four tensor dimensions for width, height, frames and channels, so a real
    // batch would have no place.
    if (dim == 5 && latent.shape(4) != 1) {
        LOG_ERROR("LTX latent upsampler currently supports batch size 1, got batch=%lld", (long long) latent.shape(4));
        return {};
    }
    if (latent.shape(3) != config.in_channels) {
        LOG_ERROR("LTX latent upsampler expected %lld channels, got %lld", (long long) config.in_channels,
                  (long long) latent.shape(3));
        return {};
    }
    auto result = DADERunner::compute([&]() { return build_graph(latent); }, n_threads, false, false);
    // The caller gets back the rank it passed in: a latent of shape [W, H, T, C, 1] gives a
    // five-dimensional result, although the batch of 1 carries no data of its own.
    return restore_trailing_singleton_dims(std::move(result), (size_t) dim);
}

}  // namespace LTXVUpsampler
