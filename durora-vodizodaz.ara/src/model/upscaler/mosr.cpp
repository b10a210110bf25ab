// MoSR: configuration from tensor names and shapes, its acceptance, the
// MoSRNet tree and its graph. mish(x) = x · tanh(softplus(x)).
#include "model/upscaler/mosr.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/block_count.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace {

// Padding by k / 2 at stride 1 keeps width and height for the odd sizes used here: k = 3 pads by
// 1, k = 1 by 0. The skip additions below rely on that.
std::shared_ptr<Conv2d> conv2d(int64_t in, int64_t out, int k, bool f32) {
    auto c = std::make_shared<Conv2d>(in, out, std::make_pair(k, k), std::make_pair(1, 1),
                                      std::make_pair(k / 2, k / 2));
    c->f32 = f32;
    return c;
}

dade_tensor * mish(dade_context * ctx, dade_tensor * x) {
    return dade_mul(ctx, x, dade_tanh(ctx, dade_softplus(ctx, x)));
}

// The cast is unchecked, so name must be registered as a UnaryBlock. MoSRConvBlock and
// MoSRGatedCNNBlock derive from DADEBlock directly, which is why MoSRNet::forward casts those
// itself. An unregistered name makes at() throw.
dade_tensor * run(DADEBlock & owner, const std::string & name, DADERunnerContext * ctx, dade_tensor * x) {
    return std::static_pointer_cast<UnaryBlock>(owner.blocks.at(name))->forward(ctx, x);
}

// x − 0.5: the residual the blocks add is their input lowered by a half.
dade_tensor * lowered(dade_context * ctx, dade_tensor * x) {
    return dade_scale_bias(ctx, x, 1.0f, -0.5f);
}

std::string prefixed(const std::string & prefix, const std::string & name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// The pointer refers to the map's own entry, so it is usable only while that entry exists. An
// absent name and a wrong rank both give null.
const TensorStorage * rank4(const TensorStorageMap & map, const std::string & name) {
    const auto it = map.find(name);
    return it != map.end() && it->second.n_dims == 4 ? &it->second : nullptr;
}

// An extent as a configuration field; -1 (refused later) when it does not fit.
int32_t field(int64_t v) {
    return v >= 0 && v <= INT32_MAX ? (int32_t) v : -1;
}

std::string gblock(int32_t i) {
    return "gblocks." + std::to_string(i);
}

} // namespace

MoSRConfig MoSRConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    MoSRConfig            c;
    const TensorStorage * first = rank4(map, prefixed(prefix, "gblocks.0.weight"));
    const TensorStorage * fc1   = rank4(map, prefixed(prefix, "gblocks.1.fc1.weight"));
    const TensorStorage * dw    = rank4(map, prefixed(prefix, "gblocks.1.conv.weight"));
    const TensorStorage * up    = rank4(map, prefixed(prefix, "upsampler.0.weight"));
    if (first == nullptr || fc1 == nullptr || dw == nullptr || up == nullptr) {
        // The other fields keep their defaults, which pass the earlier tests in accepted(), so the
        // refusal names n_block.
        c.n_block = 0;
        return c;
    }
    const std::string body = prefix.empty() ? "gblocks." : prefix + ".gblocks.";
    int64_t           most = 0;
    for (const auto & [name, storage] : map) {
        if (name.compare(0, body.size(), body) != 0) {
            continue;
        }
        const size_t dot = name.find('.', body.size());
        // Only names with a further dot and a digit right after "gblocks." count as blocks.
        if (dot == std::string::npos || dot == body.size() || name[body.size()] < '0' || name[body.size()] > '9') {
            continue;
        }
        most = std::max(most, dv::checked_block_index(name.substr(body.size(), dot - body.size()), name) + 1);
    }
    // The constructor's last body index is n_block + 5, so the highest index plus one is n_block +
    // 6: a file ending at gblocks.29 gives 30 - 6 = 24. The highest index decides, not the number
    // of names. A body too short gives zero or less, which accepted() refuses.
    c.n_block     = (int32_t) (most - 6);
    // Convolution weights are laid out [kernel, kernel, in, out], so ne[2] is the input width and
    // ne[3] the output width.
    c.in_ch       = field(first->ne[2]);
    c.dim         = field(first->ne[3]);
    // fc1 puts out twice hidden channels, the gate half and the value half, hence the division.
    c.hidden      = field(fc1->ne[3] / 2);
    c.conv_ch     = field(dw->ne[3]);
    c.kernel_size = field(dw->ne[0]);
    // The product in 64 bits: a channel count near 2^31 must not wrap into
    // a match.
    const int64_t channels = up->ne[3];
    c.scale                = 0;
    if (c.in_ch > 0 && channels > 0) {
        // The upsampler puts out in_ch · scale² channels. 48 channels over 3 give a root of 4, and
        // 3 · 4 · 4 = 48 matches. 50 also rounds to 4, but 48 is not 50, so scale stays 0 and is
        // refused.
        const long    s       = std::lround(std::sqrt((double) channels / (double) c.in_ch));
        const int64_t product = (int64_t) c.in_ch * s * s;
        if (s > 0 && s <= INT32_MAX / c.in_ch && product == channels) {
            c.scale = (int32_t) s;
        }
    }
    LOG_DEBUG("mosr: scale = %d, n_block = %d, in_ch = %d, dim = %d, hidden = %d, conv_ch = %d, kernel_size = %d",
              c.scale, c.n_block, c.in_ch, c.dim, c.hidden, c.conv_ch, c.kernel_size);
    return c;
}

// The tests form one chain, so only the first failure is reported. The constructors below take the
// accepted ranges for granted and do not check them again.
bool MoSRConfig::accepted(std::string * why) const {
    std::string problem;
    if (in_ch != 3) {
        problem = "in_ch " + std::to_string(in_ch) + " is not 3";
    } else if (scale <= 0) {
        problem = "scale " + std::to_string(scale) + " is not a whole square factor of the upsampler's channels";
    } else if (n_block <= 0) {
        problem = "n_block " + std::to_string(n_block) + " is not positive";
    } else if (conv_ch > hidden) {
        problem = "conv_ch " + std::to_string(conv_ch) + " is above hidden " + std::to_string(hidden);
    } else if (dim <= 0 || hidden <= 0 || conv_ch <= 0) {
        problem = "dim " + std::to_string(dim) + ", hidden " + std::to_string(hidden) + " and conv_ch " +
                  std::to_string(conv_ch) + " must be positive";
    } else if (kernel_size <= 0 || kernel_size % 2 == 0) {
        // an even kernel with half padding would change the image size
        problem = "kernel_size " + std::to_string(kernel_size) + " is not a positive odd size";
    }
    // Acceptance overwrites *why too, with an empty string.
    if (why != nullptr) {
        *why = problem;
    }
    return problem.empty();
}

void MoSRLayerNorm2d::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["weight"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
    params["bias"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
}

// The channels move to the first axis because the norm works along it: each position of each image
// is normalised across its own channels, with one weight and bias per channel. The second permute
// restores [W, H, C, N].
dade_tensor * MoSRLayerNorm2d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  t = dade_ext_cont(c, dade_permute(c, x, 1, 2, 0, 3));  // [C, W, H, N]
    t                = dade_ext_layer_norm(c, t, params["weight"], params["bias"], 1e-6f);
    return dade_ext_cont(c, dade_permute(c, t, 2, 0, 1, 3));
}

void MoSRDepthwiseConv2d::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // One single-input filter per channel, so channels are not mixed here.
    params["weight"] = dade_new_tensor_4d(ctx, DADE_TYPE_F32, kernel_size, kernel_size, 1, channels);
    params["bias"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
}

dade_tensor * MoSRDepthwiseConv2d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c   = ctx->dade_ctx;
    const int      pad = kernel_size / 2;
    // The input may be a view into a wider tensor, as in the gated block, so it is made contiguous
    // first. A kernel of 7 pads by 3 and keeps the size.
    dade_tensor *  y   = dade_conv_2d_dw_direct(c, params["weight"], dade_ext_cont(c, x), 1, 1, pad, pad, 1, 1);
    // The bias is shaped [1, 1, C, 1] to broadcast over positions and batch. Adding in place
    // touches only the fresh convolution result, not x.
    return dade_add_inplace(c, y, dade_reshape_4d(c, params["bias"], 1, 1, channels, 1));
}

// The keys must equal the file's tensor names. Index 1 is absent because the activation between
// the two convolutions holds no weights.
MoSRConvBlock::MoSRConvBlock(int64_t in_channels, int64_t out_channels, bool f32_convs) {
    blocks["block.0"] = conv2d(in_channels, out_channels, 3, f32_convs);
    blocks["block.2"] = conv2d(out_channels, out_channels, 3, f32_convs);
    blocks["conv11"]  = conv2d(in_channels, out_channels, 1, f32_convs);
}

dade_tensor * MoSRConvBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  y = mish(c, run(*this, "block.0", ctx, x));
    y                = mish(c, run(*this, "block.2", ctx, y));
    // The 1x1 convolution brings the input to out_channels so that the sum fits; this branch gets
    // no activation.
    return dade_add(c, y, run(*this, "conv11", ctx, x));
}

MoSRGatedCNNBlock::MoSRGatedCNNBlock(int32_t dim, int32_t hidden, int32_t conv_ch, int32_t kernel_size,
                                     bool f32_convs) :
    hidden(hidden),
    conv_ch(conv_ch) {
    blocks["norm"] = std::make_shared<MoSRLayerNorm2d>(dim);
    blocks["fc1"]  = conv2d(dim, 2 * (int64_t) hidden, 3, f32_convs);
    blocks["conv"] = std::make_shared<MoSRDepthwiseConv2d>(conv_ch, kernel_size);
    blocks["fc2"]  = conv2d(hidden, dim, 3, f32_convs);
}

// fc1's output is split by channel into gate, pass-through and depthwise parts. With hidden 96 and
// conv_ch 64, of 192 channels 0-95 are the gate, 96-127 pass unchanged and 128-191 are convolved;
// 32 + 64 gives 96 again, matching the gate.
dade_tensor * MoSRGatedCNNBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c    = ctx->dade_ctx;
    dade_tensor *  y    = run(*this, "fc1", ctx, run(*this, "norm", ctx, x));
    // Views share y's memory; first is a channel offset, turned into bytes by nb[2].
    auto           part = [&](int64_t first, int64_t count) {
        return dade_view_4d(c, y, y->ne[0], y->ne[1], count, y->ne[3], y->nb[1], y->nb[2], y->nb[3],
                            (size_t) first * y->nb[2]);
    };
    const int64_t h    = hidden;
    dade_tensor * g    = part(0, h);
    dade_tensor * conv = run(*this, "conv", ctx, part(2 * h - conv_ch, conv_ch));
    // With equal widths the pass-through slice would be empty, so the concatenation is skipped.
    // Its order, pass-through before convolved, fixes which gate channel meets which value
    // channel.
    if (hidden > conv_ch) {
        conv = dade_concat(c, dade_ext_cont(c, part(h, h - conv_ch)), conv, 2);
    }
    dade_tensor * m = dade_mul(c, conv, mish(c, dade_ext_cont(c, g)));
    dade_tensor * z = mish(c, run(*this, "fc2", ctx, m));
    return dade_add(c, z, lowered(c, x));
}

// Indices n + 2 and n + 4 stay free: forward applies mish there, which has no weights. For n = 24
// the tail convolutions are 25, 27 and 29. detect_from_weights counts on this numbering, so both
// must change together.
MoSRNet::MoSRNet(const MoSRConfig & config, bool f32_convs) : config(config) {
    const int32_t n  = config.n_block;
    const int64_t d  = config.dim;
    blocks[gblock(0)] = conv2d(config.in_ch, d, 3, f32_convs);
    for (int32_t i = 1; i <= n; ++i) {
        blocks[gblock(i)] =
            std::make_shared<MoSRGatedCNNBlock>(config.dim, config.hidden, config.conv_ch, config.kernel_size, f32_convs);
    }
    blocks[gblock(n + 1)] = conv2d(d, 2 * d, 3, f32_convs);
    blocks[gblock(n + 3)] = conv2d(2 * d, d, 3, f32_convs);
    blocks[gblock(n + 5)] = conv2d(d, d, 1, f32_convs);
    blocks["shortcut"]    = std::make_shared<MoSRConvBlock>(config.in_ch, d, f32_convs);
    blocks["upsampler.0"] =
        conv2d(d, (int64_t) config.in_ch * config.scale * config.scale, 3, f32_convs);
}

// The shortcut reads the input image itself, not the prelude's features, and rejoins after the
// tail, lowered by a half as in the gated blocks. Both branches have dim channels at that point.
dade_tensor * MoSRNet::forward(DADERunnerContext * ctx, dade_tensor * x) {
    using dv::dade_graph_cut::mark_graph_cut;
    dade_context * c  = ctx->dade_ctx;
    const int32_t  n  = config.n_block;
    dade_tensor *  sc = std::static_pointer_cast<MoSRConvBlock>(blocks.at("shortcut"))->forward(ctx, x);
    mark_graph_cut(sc, "mosr.shortcut", "skip");
    dade_tensor * h = run(*this, gblock(0), ctx, x);
    mark_graph_cut(h, "mosr.prelude", "feat");
    for (int32_t i = 1; i <= n; ++i) {
        h = std::static_pointer_cast<MoSRGatedCNNBlock>(blocks.at(gblock(i)))->forward(ctx, h);
        mark_graph_cut(h, "mosr.gblocks." + std::to_string(i), "feat");
    }
    h = mish(c, run(*this, gblock(n + 1), ctx, h));
    h = mish(c, run(*this, gblock(n + 3), ctx, h));
    // The last tail convolution has no activation, unlike the two before it.
    h = run(*this, gblock(n + 5), ctx, h);
    h = dade_add(c, h, lowered(c, sc));
    mark_graph_cut(h, "mosr.body.out", "feat");
    dade_tensor * out = pixel_shuffle(c, run(*this, "upsampler.0", ctx, h), config.scale);
    mark_graph_cut(out, "mosr.final", "out");
    return out;
}

// Each reshape and permute pair interleaves one factor r: first [r, W, H, C·N·r] folds into width,
// then [W·r, r, H, C·N] folds into height. With r = 2, input channel 3 has i = 1 and j = 1, so it
// lands at (2x + 1, 2y + 1) of channel 0. The copies after the permutes give the reshapes
// contiguous data.
dade_tensor * MoSRNet::pixel_shuffle(dade_context * ctx, dade_tensor * x, int r) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2] / ((int64_t) r * r), N = x->ne[3];
    dade_tensor * t = dade_reshape_4d(ctx, x, W, H, r, C * N * r);
    t               = dade_cont(ctx, dade_permute(ctx, t, 1, 2, 0, 3));
    t               = dade_reshape_4d(ctx, t, W * r, H, r, C * N);
    t               = dade_cont(ctx, dade_permute(ctx, t, 0, 2, 1, 3));
    return dade_reshape_4d(ctx, t, W * r, H * r, C, N);
}

MoSR::MoSR(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
           std::shared_ptr<DeviceResidencyManager> residency) :
    UpscalerNetworkRunner(backend, std::move(residency)),
    config(MoSRConfig::detect_from_weights(tensor_storage_map, "")) {
    // On refusal network stays null, so has_network() is false and build_graph returns null.
    if (!config.accepted(&refusal)) {
        return;
    }
    // The prelude weight's storage type decides for every convolution built through conv2d; the
    // layer norms and depthwise convolutions are F32 either way.
    const bool f32 = block_storage_type(tensor_storage_map, "gblocks.0.weight", DADE_TYPE_F16) == DADE_TYPE_F32;
    network        = std::make_shared<MoSRNet>(config, f32);
    network->init(params_ctx, tensor_storage_map, "");
}

MoSR::~MoSR() = default;
