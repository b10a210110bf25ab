// ESRGAN: configuration from tensor names, the RRDBNet tree and its graph.
//
// Every convolution is 3 × 3 with padding 1. A network whose file stores
// its convolution weights as F32 (and is loaded without a type override)
// computes in single precision through F32 patches; otherwise the weights
// are half precision and the convolutions run direct: the runner starts
// with its direct switch on, so that no patch matrix of 9 · C values a
// pixel (up to 1,728 here, several times the activations' own bytes) is
// written and read back, and the activations keep single precision.
#include "model/upscaler/esrgan.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/block_count.h"

#include <algorithm>
#include <utility>

namespace {

// Both residual levels use this factor: the fifth convolution's output in a dense block, and the
// result of three chained dense blocks in an RRDB, are multiplied by 0.2 before the block's input
// is added back.
constexpr float kResidualScale = 0.2f;
constexpr float kLeakySlope    = 0.2f;

// Kernel 3, stride 1 and padding 1 keep width and height unchanged, which the channel
// concatenations and residual additions below depend on.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out, bool f32) {
    auto c = std::make_shared<Conv2d>(in, out, std::make_pair(3, 3), std::make_pair(1, 1), std::make_pair(1, 1));
    c->f32 = f32;
    return c;
}

// The last argument makes the operation in place, so x is overwritten. Pass only a fresh result
// that nothing else reads; the callers here hand over a convolution's output directly.
dade_tensor * lrelu(dade_context * ctx, dade_tensor * x) {
    return dade_leaky_relu(ctx, x, kLeakySlope, true);
}

// The cast is unchecked, so name must belong to a block stored as Conv2d. A name that was never
// created throws std::out_of_range from at().
dade_tensor * conv(DADEBlock & owner, const char * name, DADERunnerContext * ctx, dade_tensor * x) {
    return std::static_pointer_cast<Conv2d>(owner.blocks.at(name))->forward(ctx, x);
}

std::string joined(const std::string & prefix, const std::string & name) {
    return prefix.empty() ? name : prefix + "." + name;
}

} // namespace

ESRGANConfig ESRGANConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    ESRGANConfig      c;
    const std::string body = prefix.empty() ? "body." : prefix + ".body.";
    int64_t           most = 0;
    for (const auto & [name, storage] : map) {
        if (name.compare(0, body.size(), body) != 0) {
            continue;
        }
        const size_t dot = name.find('.', body.size());
        // Only names with a digit right after the body prefix and a later dot count.
        // "body.12.rdb1.conv1.weight" passes and yields "12"; a name such as "body.weight" is
        // skipped.
        if (dot == std::string::npos || dot == body.size() || name[body.size()] < '0' || name[body.size()] > '9') {
            continue;
        }
        // The count is the highest index plus one, not the number of distinct blocks: names with
        // only indices 0 and 22 give 23.
        most = std::max(most, dv::checked_block_index(name.substr(body.size(), dot - body.size()), name) + 1);
    }
    bool found = most > 0;
    if (found) {
        c.num_block = (int32_t) most;
    }
    const bool up2 = map.count(joined(prefix, "conv_up2.weight")) > 0;
    const bool up1 = map.count(joined(prefix, "conv_up1.weight")) > 0;
    if (!found) {
        // Without numbered body blocks, any one of these names is enough to recognise the network.
        // num_block then keeps its default and only the scale is set.
        for (const char * n : { "conv_first.weight", "conv_hr.weight", "conv_last.weight" }) {
            if (map.count(joined(prefix, n)) > 0) {
                found = true;
                break;
            }
        }
    }
    if (up2 || up1 || found) {
        // conv_up2 decides first: with it the scale is 4, with conv_up1 alone 2, with neither 1.
        // When nothing was recognised this is skipped and the default scale of 4 stays.
        c.scale = up2 ? 4 : (up1 ? 2 : 1);
        LOG_DEBUG("esrgan: scale = %d, num_block = %d, num_in_ch = %d, num_out_ch = %d, num_feat = %d, "
                  "num_grow_ch = %d",
                  c.scale, c.num_block, c.num_in_ch, c.num_out_ch, c.num_feat, c.num_grow_ch);
    }
    return c;
}

// Each convolution reads the block's input plus every earlier output. With 64 features and a
// growth of 32 the input widths are 64, 96, 128 and 160, and conv5 takes 192 channels back to 64
// so that its result can be added to the input.
ResidualDenseBlock::ResidualDenseBlock(int32_t num_feat, int32_t num_grow_ch, bool f32_convs) :
    num_feat(num_feat),
    num_grow_ch(num_grow_ch) {
    for (int i = 0; i < 4; ++i) {
        blocks["conv" + std::to_string(i + 1)] = conv3x3(num_feat + i * num_grow_ch, num_grow_ch, f32_convs);
    }
    blocks["conv5"] = conv3x3(num_feat + 4 * num_grow_ch, num_feat, f32_convs);
}

dade_tensor * ResidualDenseBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c  = ctx->dade_ctx;
    dade_tensor *  cat = x;
    for (const char * name : { "conv1", "conv2", "conv3", "conv4" }) {
        dade_tensor * xi = lrelu(c, conv(*this, name, ctx, cat));
        // Dimension 2 holds the channels. The older features stay in front and the new ones go
        // behind, and the weights of the next convolution rely on that channel order.
        cat              = dade_concat(c, cat, xi, 2);
    }
    dade_tensor * x5 = conv(*this, "conv5", ctx, cat);
    return dade_add(c, dade_ext_scale(c, x5, kResidualScale, false), x);
}

RRDB::RRDB(int32_t num_feat, int32_t num_grow_ch, bool f32_convs) {
    for (const char * name : { "rdb1", "rdb2", "rdb3" }) {
        blocks[name] = std::make_shared<ResidualDenseBlock>(num_feat, num_grow_ch, f32_convs);
    }
}

dade_tensor * RRDB::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * y = x;
    for (const char * name : { "rdb1", "rdb2", "rdb3" }) {
        y = std::static_pointer_cast<ResidualDenseBlock>(blocks.at(name))->forward(ctx, y);
    }
    return dade_add(ctx->dade_ctx, dade_ext_scale(ctx->dade_ctx, y, kResidualScale, false), x);
}

// The block names double as tensor names and as the keys that forward looks up, so a rename here
// must be made there and in the detection as well.
RRDBNet::RRDBNet(const ESRGANConfig & config, bool f32_convs) : config(config) {
    const int32_t feat = config.num_feat;
    blocks["conv_first"] = conv3x3(config.num_in_ch, feat, f32_convs);
    for (int32_t i = 0; i < config.num_block; ++i) {
        blocks["body." + std::to_string(i)] = std::make_shared<RRDB>(feat, config.num_grow_ch, f32_convs);
    }
    blocks["conv_body"] = conv3x3(feat, feat, f32_convs);
    // A scale of 4 creates both upsampling convolutions, a scale of 2 only the first. The
    // conditions must match those in forward, where a lookup of an absent block throws.
    if (config.scale >= 2) {
        blocks["conv_up1"] = conv3x3(feat, feat, f32_convs);
    }
    if (config.scale == 4) {
        blocks["conv_up2"] = conv3x3(feat, feat, f32_convs);
    }
    blocks["conv_hr"]   = conv3x3(feat, feat, f32_convs);
    blocks["conv_last"] = conv3x3(feat, config.num_out_ch, f32_convs);
}

dade_tensor * RRDBNet::forward(DADERunnerContext * ctx, dade_tensor * x) {
    using dv::dade_graph_cut::mark_graph_cut;
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  f = conv(*this, "conv_first", ctx, x);
    mark_graph_cut(f, "esrgan.prelude", "feat");
    // h runs through the body while f keeps the output of conv_first, which the long skip
    // connection after the loop still needs.
    dade_tensor * h = f;
    for (int32_t i = 0; i < config.num_block; ++i) {
        h = std::static_pointer_cast<RRDB>(blocks.at("body." + std::to_string(i)))->forward(ctx, h);
        mark_graph_cut(h, "esrgan.body." + std::to_string(i), "feat");
    }
    f = dade_add(c, f, conv(*this, "conv_body", ctx, h));
    mark_graph_cut(f, "esrgan.body.out", "feat");
    if (config.scale >= 2) {
        // Nearest-neighbour doubling comes before the convolution, which then works at the larger
        // size. At scale 4 a 64 × 64 input becomes 128 × 128 here and 256 × 256 in the next step.
        f = lrelu(c, conv(*this, "conv_up1", ctx, dade_upscale(c, f, 2, DADE_SCALE_MODE_NEAREST)));
        mark_graph_cut(f, "esrgan.up1", "feat");
    }
    if (config.scale == 4) {
        f = lrelu(c, conv(*this, "conv_up2", ctx, dade_upscale(c, f, 2, DADE_SCALE_MODE_NEAREST)));
        mark_graph_cut(f, "esrgan.up2", "feat");
    }
    dade_tensor * out = conv(*this, "conv_last", ctx, lrelu(c, conv(*this, "conv_hr", ctx, f)));
    mark_graph_cut(out, "esrgan.final", "out");
    return out;
}

ESRGAN::ESRGAN(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
               std::shared_ptr<DeviceResidencyManager> residency) :
    UpscalerNetworkRunner(backend, std::move(residency)),
    config(ESRGANConfig::detect_from_weights(tensor_storage_map, "")) {
    // The stored type of conv_first.weight alone decides the precision for every convolution of
    // the network.
    const bool f32 = block_storage_type(tensor_storage_map, "conv_first.weight", DADE_TYPE_F16) == DADE_TYPE_F32;
    network        = std::make_shared<RRDBNet>(config, f32);
    network->init(params_ctx, tensor_storage_map, "");
    conv2d_direct_enabled = true;
}

ESRGAN::~ESRGAN() = default;
