// The tiny autoencoders' blocks, models and runners, the pixel (un)shuffle
// and the grouped convolution.
//
// The (un)shuffles are reshapes and axis reorders: each splits one axis in
// two with a view and moves the inner part with a permute, so that the
// channel formula holds without a kernel of its own. The video model's
// memory blocks read their input shifted by one frame (a zero frame in
// front, the first T frames kept), so the whole clip is one graph.
#include "model/vae/tae.h"

#include "core/dade_extend.h"
#include "core/log.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The map lookup throws when the key is absent, but the cast is unchecked, so B must be the type
// the constructor stored under that key.
template <typename B> B & child(DADEBlock & parent, const std::string & key) {
    return *std::static_pointer_cast<B>(parent.blocks.at(key));
}

// Padding of 1 keeps the sides at stride 1; at stride 2 a side of n becomes n / 2 rounded up, so 7
// gives 4. TinyImageAutoEncoder::refusal counts on this rounding.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out, bool bias, int stride = 1) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ stride, stride },
                                    std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 }, bias);
}

std::shared_ptr<Conv2d> conv1x1(int64_t in, int64_t out, bool bias) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 },
                                    std::pair<int, int>{ 0, 0 }, std::pair<int, int>{ 1, 1 }, bias);
}

// Computes 3 * tanh(z / 3), which is close to z near zero and never leaves -3..3; a latent value
// of 3 becomes about 2.28. The first scale makes a new tensor, so the in-place steps after it
// leave z as it was.
dade_tensor * soft_clamp(dade_context * c, dade_tensor * z) {
    dade_tensor * h = dade_scale(c, z, 1.0f / 3.0f);
    h               = dade_tanh_inplace(c, h);
    return dade_scale_inplace(c, h, 3.0f);
}

// x [.., .., .., T] -> its frames shifted one later, frame 0 zero.
dade_tensor * past_frames(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // The single 1 pads one zero frame at the front of the last axis, giving T + 1 frames. The
    // padding is not circular, so the last frame does not wrap round to the front.
    dade_tensor *  p = dade_ext_pad_ext(c, ctx->backend, dade_ext_cont(c, x), 0, 0, 0, 0, 0, 0, 1, 0, false, false);
    // Taking the first T of the T + 1 frames drops the newest one: frames a, b, c become 0, a, b.
    // The shape then equals that of x, which MemBlock needs to join the two by channel.
    return dade_view_4d(c, p, x->ne[0], x->ne[1], x->ne[2], x->ne[3], p->nb[1], p->nb[2], p->nb[3], 0);
}

// Turns [W, H, T, C] into [W, H, C, T] and back, since the exchange is its own inverse. The
// permute only relabels strides; the copy puts the values in that order in memory, which the later
// reshapes and views by offset rely on.
dade_tensor * swap_last_two(dade_context * c, dade_tensor * x) {
    return dade_cont(c, dade_permute(c, x, 0, 1, 3, 2));
}

// Values in [0, 1]; NaN becomes 0.
void clamp_unit(dv::Tensor<float> & t) {
    for (float & v : t.values()) {
        // The test is written so that NaN, which fails every comparison, falls to the last branch.
        // Swapping the order of the tests could let NaN through to the pixels.
        v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    }
}

// Builds the graph input with at most four axes. Axes from the fourth on are multiplied together,
// so [W, H, T, C, 1] arrives as [W, H, T, C], and a clip batch above 1 would be mixed into the
// last axis; the refusals keep 5-D batches at 1.
dade_tensor * input_tensor(DADERunner & runner, const dv::Tensor<float> & x) {
    const std::vector<int64_t> & s     = x.shape();
    int64_t                      ne[4] = { 1, 1, 1, 1 };
    for (size_t i = 0; i < s.size(); ++i) {
        ne[std::min<size_t>(i, 3)] *= s[i];
    }
    dade_tensor * t = dade_new_tensor(runner.compute_ctx, DADE_TYPE_F32, int(std::min<size_t>(s.size(), 4)), ne);
    runner.set_backend_tensor_data(t, x.data());
    return t;
}

// An empty string means the input is acceptable. Both refusal methods call this first, because
// their later checks read shape(0) and divide sides without testing for a missing or zero axis.
std::string rank_refusal(const std::string & desc, const dv::Tensor<float> & x) {
    if (x.dim() <= 0 || x.dim() > 5) {
        return desc + ": input of rank " + std::to_string(x.dim()) + ", expected 1 to 5 dimensions";
    }
    for (int64_t e : x.shape()) {
        if (e <= 0) {
            return desc + ": empty input " + dv::tensor_shape_to_string(x.shape());
        }
    }
    return {};
}

} // namespace

// -- Conv2d_grouped --

Conv2d_grouped::Conv2d_grouped(int64_t in_channels, int64_t out_channels, int32_t groups,
                               std::pair<int, int> kernel_size, std::pair<int, int> stride,
                               std::pair<int, int> padding, std::pair<int, int> dilation, bool bias) :
    in_channels(in_channels),
    out_channels(out_channels),
    groups(groups),
    kernel_size(kernel_size),
    stride(stride),
    padding(padding),
    dilation(dilation),
    bias(bias) {}

// The size pairs are (height, width) while tensor axes start with width, hence second before
// first. Each filter sees only in_channels / groups inputs, so in_channels has to be a multiple of
// groups.
void Conv2d_grouped::init_params(dade_context * ctx, const TensorStorageMap &, const std::string prefix) {
    this->prefix     = prefix;
    params["weight"] = dade_new_tensor_4d(ctx, DADE_TYPE_F16, kernel_size.second, kernel_size.first,
                                          in_channels / groups, out_channels);
    // Without a bias no entry is made, and forward tests the same flag before it looks the tensor
    // up.
    if (bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
    }
}

dade_tensor * Conv2d_grouped::plain(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b) {
    return conv2d_adapted(ctx, x, w, b, stride, padding, dilation, scale, prefix);
}

// Chooses between three routes that give the same kind of result: one ordinary convolution for a
// single group, one depthwise operation when every channel is its own group, and otherwise one
// convolution per group joined by channel.
dade_tensor * Conv2d_grouped::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = params["weight"];
    dade_tensor *  b = bias ? params["bias"] : nullptr;
    if (groups == 1) {
        return plain(ctx, x, w, b);
    }
    // Both counts must match. With several outputs per input channel the filters no longer pair
    // one to one with the channels, and the general route below handles it.
    if (groups == in_channels && groups == out_channels) {
        dade_tensor * y = ctx->conv2d_direct_enabled
                              ? dade_conv_2d_dw_direct(c, w, x, stride.second, stride.first, padding.second,
                                                       padding.first, dilation.second, dilation.first)
                              : dade_conv_2d_dw(c, w, x, stride.second, stride.first, padding.second, padding.first,
                                                dilation.second, dilation.first);
        // The depthwise operations take no bias, so it is added here, shaped [1, 1, C, 1] to
        // spread over width, height and batch.
        if (b != nullptr) {
            y = dade_add_inplace(c, y, dade_reshape_4d(c, b, 1, 1, b->ne[0], 1));
        }
        return y;
    }
    // With 256 channels in 4 groups both counts are 64, so group 1 reads input channels 64..127
    // and uses filters 64..127.
    const int64_t              in_g = in_channels / groups, out_g = out_channels / groups;
    std::vector<dade_tensor *> parts;
    for (int32_t g = 0; g < groups; ++g) {
        // A channel range of a batch has gaps between one batch entry and the next, so it is
        // copied into one block before the convolution.
        dade_tensor * xg = dade_cont(c, dade_view_4d(c, x, x->ne[0], x->ne[1], in_g, x->ne[3], x->nb[1], x->nb[2],
                                                     x->nb[3], size_t(g) * size_t(in_g) * x->nb[2]));
        // Filters lie on the last axis, so a group's share is already one unbroken stretch and
        // needs no copy.
        dade_tensor * wg = dade_view_4d(c, w, w->ne[0], w->ne[1], w->ne[2], out_g, w->nb[1], w->nb[2], w->nb[3],
                                        size_t(g) * size_t(out_g) * w->nb[3]);
        dade_tensor * bg =
            b == nullptr ? nullptr : dade_view_1d(c, b, out_g, size_t(g) * size_t(out_g) * b->nb[0]);
        parts.push_back(plain(ctx, xg, wg, bg));
    }
    // The groups must be joined in ascending order on the channel axis, as the output channels of
    // group g start at g * out_g.
    return dade_ext_vec_concat(c, parts, 2);
}

// -- pixel (un)shuffle --

dade_tensor * patchify(dade_context * ctx, dade_tensor * x, int64_t p, int64_t) {
    // A block size of 1 changes nothing, so x goes back uncopied.
    if (p == 1) {
        return x;
    }
    // Width and height must be multiples of p; the reshapes below keep the number of values and
    // cannot take a remainder. The refusals check this for pixel input.
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    // Splits each row index into a block row and a row j inside the block; the permute after it
    // moves j behind the block rows, next to the channels.
    x = dade_reshape_4d(ctx, dade_ext_cont(ctx, x), W, p, H / p, C * N);
    x = dade_cont(ctx, dade_ext_torch_permute(ctx, x, 0, 2, 1, 3));
    // Does the same for columns, with i the column inside the block. The following permute puts i
    // in front of j and the channel.
    x = dade_reshape_4d(ctx, x, p, W / p, H / p, p * C * N);
    x = dade_cont(ctx, dade_ext_torch_permute(ctx, x, 1, 2, 0, 3));
    // The output channel is p * p * c + p * j + i. With p = 2, the value of channel 1 at column 5,
    // row 2 has i = 1 and j = 0, so it lands in channel 5 of cell (2, 1).
    return dade_reshape_4d(ctx, x, W / p, H / p, p * p * C, N);
}

// The exact inverse of patchify, in the reverse order: the inner column index is joined to the
// width first, then the inner row index to the height. The channel count must be a multiple of b *
// p * p.
dade_tensor * unpatchify(dade_context * ctx, dade_tensor * x, int64_t p, int64_t b) {
    if (p == 1) {
        return x;
    }
    const int64_t w = x->ne[0], h = x->ne[1], C = x->ne[2], N = x->ne[3];
    // For 12 channels with b = 1 and p = 2 this leaves 3. The factor b is divided out here and
    // multiplied back in the last reshape.
    const int64_t c = C / b / p / p;
    x = dade_reshape_4d(ctx, dade_ext_cont(ctx, x), w, h, p, p * b * c * N);
    x = dade_cont(ctx, dade_ext_torch_permute(ctx, x, 2, 0, 1, 3));
    x = dade_reshape_4d(ctx, x, p * w, h, p, b * c * N);
    x = dade_cont(ctx, dade_ext_torch_permute(ctx, x, 0, 2, 1, 3));
    return dade_reshape_4d(ctx, x, p * w, p * h, b * c, N);
}

// -- TAEBlock, TinyDecoder, TinyEncoder, TAESD --

TAEBlock::TAEBlock(int64_t channels, bool use_pool) : channels(channels), use_pool(use_pool) {
    // The keys are the names the weights are stored under. The odd numbers between them are
    // activations, which hold no weights and are applied in forward.
    for (const char * key : { "conv.0", "conv.2", "conv.4" }) {
        blocks[key] = conv3x3(channels, channels, true);
    }
    // The pooled form adds a side branch that widens to four times the channels, normalises and
    // returns to the block's width; the missing "pool.2" is its ReLU.
    if (use_pool) {
        blocks["pool.0"] = conv1x1(channels, 4 * channels, false);
        blocks["pool.1"] = std::make_shared<GroupNorm>(4, 4 * channels, 1e-5f, true);
        blocks["pool.3"] = conv1x1(4 * channels, channels, false);
    }
}

// Runs the optional side branch, then three convolutions with a residual.
dade_tensor * TAEBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    if (use_pool) {
        dade_tensor * p = child<Conv2d>(*this, "pool.0").forward(ctx, x);
        p               = dade_relu_inplace(c, child<GroupNorm>(*this, "pool.1").forward(ctx, p));
        // The sum replaces x, so the branch reaches the output twice: through the convolutions and
        // through the residual added at the end.
        x               = dade_add(c, x, child<Conv2d>(*this, "pool.3").forward(ctx, p));
    }
    dade_tensor * h = dade_relu_inplace(c, child<Conv2d>(*this, "conv.0").forward(ctx, x));
    h               = dade_relu_inplace(c, child<Conv2d>(*this, "conv.2").forward(ctx, h));
    h               = child<Conv2d>(*this, "conv.4").forward(ctx, h);
    return dade_relu_inplace(c, dade_add(c, h, x));
}

// Lays out the layers under their stored numbers. Numbers without weights are left out on purpose,
// and forward derives the operation from the gap, so keys may not be added or removed here alone.
TinyDecoder::TinyDecoder(int64_t latent_channels, bool latent_patchify, bool pixel_patchify) :
    latent_channels(latent_channels),
    width(pixel_patchify ? 256 : 64),
    output_channels(pixel_patchify ? 16 : 3) {
    // The plain form stays at 64 channels throughout; the pixel-patchify form goes 256, 128, 64,
    // narrowing as the picture grows.
    const int64_t W = width, W1 = pixel_patchify ? W / 2 : W, W2 = pixel_patchify ? W / 4 : W;
    blocks["0"] = conv3x3(latent_channels, W, true);
    for (const char * key : { "2", "3", "4" }) {
        blocks[key] = std::make_shared<TAEBlock>(W, latent_patchify);
    }
    blocks["6"] = conv3x3(W, W1, false);
    for (const char * key : { "7", "8", "9" }) {
        blocks[key] = std::make_shared<TAEBlock>(W1, false);
    }
    blocks["11"] = conv3x3(W1, W2, false);
    for (const char * key : { "12", "13", "14" }) {
        blocks[key] = std::make_shared<TAEBlock>(W2, false);
    }
    blocks["16"] = conv3x3(W2, W2, false);
    blocks["17"] = std::make_shared<TAEBlock>(W2, false);
    blocks["18"] = conv3x3(W2, output_channels, true);
}

// Walks the numbers 0 to 18 in order, picking the operation by what is stored under each.
dade_tensor * TinyDecoder::forward(DADERunnerContext * ctx, dade_tensor * z) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = soft_clamp(c, z);
    for (int i = 0; i <= 18; ++i) {
        const std::string key = std::to_string(i);
        const auto        it  = blocks.find(key);
        if (it == blocks.end()) {
            // The gaps are 1, 5, 10 and 15. The first is a ReLU, the other three each double both
            // sides, so a 64 x 64 latent comes out at 512 x 512. A block left out of the
            // constructor would be read as one more doubling instead of an error.
            h = i == 1 ? dade_relu_inplace(c, h) : dade_upscale(c, h, 2, DADE_SCALE_MODE_NEAREST);
        } else if (auto * block = dynamic_cast<TAEBlock *>(it->second.get())) {
            h = block->forward(ctx, h);
        } else {
            h = child<Conv2d>(*this, key).forward(ctx, h);
        }
    }
    return h;
}

TinyEncoder::TinyEncoder(int64_t latent_channels, bool latent_patchify, bool pixel_patchify) :
    input_channels(pixel_patchify ? 16 : 3),
    latent_channels(latent_channels),
    pixel_patchify(pixel_patchify) {
    // The shift q is 0 or 1, so the later widths are 64 and 64 in the plain form, and 128 and 256
    // in the pixel-patchify one.
    const int     q  = pixel_patchify ? 1 : 0;
    const int64_t w0 = 64, w1 = 64 << q, w2 = 64 << (2 * q);
    auto          k  = [q](int i) { return std::to_string(i + 2 * q - (i == 0 ? q : 0)); };
    // key i of the plain layout is i + 2q in the pixel-patchify one, except
    // its first convolution ("0" -> "1"); "2" there is the extra ReLU
    blocks[k(0)] = conv3x3(input_channels, w0, true);
    blocks[k(1)] = std::make_shared<TAEBlock>(w0, false);
    // The first of three stride-2 convolutions, which together bring a side down to an eighth,
    // rounded up.
    blocks[k(2)] = conv3x3(w0, w0, false, 2);
    for (int i : { 3, 4, 5 }) {
        blocks[k(i)] = std::make_shared<TAEBlock>(w0, false);
    }
    blocks[k(6)] = conv3x3(w0, w1, false, 2);
    for (int i : { 7, 8, 9 }) {
        blocks[k(i)] = std::make_shared<TAEBlock>(w1, false);
    }
    blocks[k(10)] = conv3x3(w1, w2, false, 2);
    for (int i : { 11, 12, 13 }) {
        blocks[k(i)] = std::make_shared<TAEBlock>(w2, latent_patchify);
    }
    blocks[k(14)] = conv3x3(w2, latent_channels, true);
}

// Starts at q because the pixel-patchify layout has no key 0; starting at 0 would take that gap
// for a ReLU and cut off negative input values. The only gap it then meets is key 2, while the
// plain layout has every key from 0 to 14.
dade_tensor * TinyEncoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    const int q = pixel_patchify ? 1 : 0;
    for (int i = q; i <= 14 + 2 * q; ++i) {
        const std::string key = std::to_string(i);
        const auto        it  = blocks.find(key);
        if (it == blocks.end()) {
            x = dade_relu_inplace(ctx->dade_ctx, x);
        } else if (auto * block = dynamic_cast<TAEBlock *>(it->second.get())) {
            x = block->forward(ctx, x);
        } else {
            x = child<Conv2d>(*this, key).forward(ctx, x);
        }
    }
    return x;
}

TAESD::TAESD(bool decode_only, ModelVersion version) : decode_only(decode_only) {
    // The tests compare enum positions, so a version inserted between the named ends takes on 16
    // channels without being listed. The switch below may still replace that number.
    const int v = int(version);
    if (v == VERSION_SD3 || (v >= VERSION_FLUX && v <= VERSION_LLADA_IMAGE) ||
        (v >= VERSION_MING_IMAGE && v <= VERSION_MOSS_IMAGE)) {
        latent_channels = 16;
    }
    switch (version) {
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_ERNIE_IMAGE:
        case VERSION_RUZA:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_LLADA_IMAGE:
        case VERSION_FLUX3_IMAGE_KLEIN:
        case VERSION_MOSS_IMAGE:
        case VERSION_FIBO2_EDIT:
        case VERSION_IDOL:
            // Here the latent arrives with every 2 x 2 block folded into the channels: 32 network
            // channels are 128 at half the side.
            latent_patchify = true;
            latent_channels = 32;
            break;
        case VERSION_QWEN_IMAGE_2_1:
            // Here it is the pixels that are folded, which doubles the network's factor of 8 to 16
            // between latent and image.
            pixel_patchify  = true;
            latent_channels = 64;
            break;
        default:
            break;
    }
    // Built only after the version has settled the three settings, since the layers take their
    // widths from them.
    blocks["decoder.layers"] = std::make_shared<TinyDecoder>(latent_channels, latent_patchify, pixel_patchify);
    // A decode-only model has no encoder entry, so encode would throw on the lookup; the runner's
    // refusal stops such a call earlier.
    if (!decode_only) {
        blocks["encoder.layers"] = std::make_shared<TinyEncoder>(latent_channels, latent_patchify, pixel_patchify);
    }
}

// Unfolds the latent before the network or the picture after it, as the version asks. With pixel
// folding, a 32 x 32 latent leaves the network as 256 x 256 x 16 and becomes 512 x 512 x 4.
dade_tensor * TAESD::decode(DADERunnerContext * ctx, dade_tensor * z) {
    dade_context * c = ctx->dade_ctx;
    if (latent_patchify) {
        z = unpatchify(c, z, 2, 1);
    }
    dade_tensor * y = child<TinyDecoder>(*this, "decoder.layers").forward(ctx, z);
    return pixel_patchify ? unpatchify(c, y, 2, 1) : y;
}

// Mirrors decode: pixels are folded before the network, latents after it. The second fold needs
// even latent sides.
dade_tensor * TAESD::encode(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    if (pixel_patchify) {
        x = patchify(c, x, 2);
    }
    dade_tensor * h = child<TinyEncoder>(*this, "encoder.layers").forward(ctx, x);
    return latent_patchify ? patchify(c, h, 2) : h;
}

// -- TinyImageAutoEncoder --

TinyImageAutoEncoder::TinyImageAutoEncoder(dade_backend * backend, const TensorStorageMap & storage_map,
                                           const std::string & prefix, bool decode_only, ModelVersion version,
                                           std::shared_ptr<DeviceResidencyManager> residency_manager) :
    VAE(version, backend, "tae", std::move(residency_manager)),
    taesd(decode_only, version),
    decode_only(decode_only) {
    scale_pixel_range = false;
    taesd.init(params_ctx, storage_map, prefix);
}

// Returns the reason an input cannot be run, or an empty string. The checks go from rank to
// channels to sides, so each may rely on those before it.
std::string TinyImageAutoEncoder::refusal(const dv::Tensor<float> & x, bool decode) const {
    const std::string d = "taesd";
    std::string       r = rank_refusal(d, x);
    if (!r.empty()) {
        return r;
    }
    if (!decode && decode_only) {
        return d + ": cannot encode: this tiny autoencoder was loaded for previews only";
    }
    // Only the 5-D form is limited to one entry; a 4-D input carries its image batch on the last
    // axis.
    if (x.dim() == 5 && x.shape(4) != 1) {
        return d + ": batch of " + std::to_string(x.shape(4)) + " in " + dv::tensor_shape_to_string(x.shape()) +
               ", one image batch at a time";
    }
    const int64_t W = x.shape(0), H = x.dim() > 1 ? x.shape(1) : 1, C = x.dim() > 2 ? x.shape(2) : 1;
    if (decode) {
        // The caller's latent is still folded here, so a network of 32 channels expects 128.
        const int64_t want = taesd.latent_patchify ? 4 * taesd.latent_channels : taesd.latent_channels;
        if (C != want) {
            return d + ": latent of " + std::to_string(C) + " channels in " + dv::tensor_shape_to_string(x.shape()) +
                   ", this model decodes " + std::to_string(want);
        }
        return {};
    }
    // Four channels folded 2 x 2 make the 16 that TinyEncoder's first convolution takes.
    const int64_t want = taesd.pixel_patchify ? 4 : 3;
    if (C != want) {
        return d + ": image of " + std::to_string(C) + " channels, this model encodes " + std::to_string(want);
    }
    if (taesd.pixel_patchify && (W % 2 != 0 || H % 2 != 0)) {
        return d + ": image of " + std::to_string(W) + "x" + std::to_string(H) +
               " cannot be 2x2 unshuffled: width and height must be even";
    }
    // (W + 7) / 8 is the side after the three halvings that round up. A width of 512 gives 64 and
    // passes; 520 gives 65, which cannot be folded in pairs, and is refused.
    if (taesd.latent_patchify && (((W + 7) / 8) % 2 != 0 || ((H + 7) / 8) % 2 != 0)) {
        return d + ": image of " + std::to_string(W) + "x" + std::to_string(H) +
               " gives an odd latent side; width and height must be multiples of 16";
    }
    return {};
}

// Refuses, computes, then brings the result back to the rank of the input. A refusal gives an
// empty tensor, which callers must test for.
dv::Tensor<float> TinyImageAutoEncoder::_compute(int n_threads, const dv::Tensor<float> & x, bool decode) {
    const std::string refused = refusal(x, decode);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    auto              result = compute([&]() { return build_graph(x, decode); }, n_threads, false, false);
    dv::Tensor<float> out    = restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
    // Only pixels are held to 0..1; latents have no such range and pass unchanged.
    if (decode) {
        clamp_unit(out);
    }
    return out;
}

// Builds the graph anew from the shape of x; expanding from the output pulls in each operation
// that output depends on.
dade_cgraph * TinyImageAutoEncoder::build_graph(const dv::Tensor<float> & x, bool decode) {
    dade_cgraph *     gf  = dade_new_graph(compute_ctx);
    dade_tensor *     in  = input_tensor(*this, x);
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = decode ? taesd.decode(&ctx, in) : taesd.encode(&ctx, in);
    dade_build_forward_expand(gf, out);
    return gf;
}

int TinyImageAutoEncoder::get_encoder_output_channels(int) {
    return int(taesd.latent_channels);
}

void TinyImageAutoEncoder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    taesd.get_param_tensors(tensors, "tae");
}

// -- MemBlock, TGrow, TPool --

MemBlock::MemBlock(int64_t channels, bool wide) : channels(channels), wide(wide) {
    // The first convolution takes twice the channels because forward joins the current and the
    // past frames.
    if (!wide) {
        blocks["conv.0"] = conv3x3(2 * channels, channels, true);
        blocks["conv.2"] = conv3x3(channels, channels, true);
        blocks["conv.4"] = conv3x3(channels, channels, true);
        return;
    }
    // Groups hold 64 channels each: 1024 channels make 16 groups, 256 make 4. The lower bound of 1
    // keeps widths under 64 from giving zero groups.
    const int32_t groups = int32_t(std::max<int64_t>(1, channels / 64));
    auto grouped = [&] {
        return std::make_shared<Conv2d_grouped>(channels, channels, groups, std::pair<int, int>{ 3, 3 },
                                                std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
    };
    blocks["conv.0"] = conv1x1(2 * channels, channels, true);
    blocks["conv.2"] = grouped();
    blocks["conv.4"] = conv1x1(channels, channels, true);
    // This fourth convolution exists only in the wide form, which is what detect_wide_blocks looks
    // for in the stored names.
    blocks["conv.6"] = grouped();
}

// The current frames fill the first half of the channels and the past ones the second. The weights
// depend on that order, so the two arguments are not interchangeable.
dade_tensor * MemBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * past) {
    dade_context * c    = ctx->dade_ctx;
    dade_tensor *  h    = dade_concat(c, x, past, 2);
    const int      last = wide ? 6 : 4;
    for (int i = 0; i <= last; i += 2) {
        if (i > 0) {
            h = dade_relu_inplace(c, h);
        }
        // The steps are of two classes, Conv2d and Conv2d_grouped, so they are called through
        // their common base.
        h = static_cast<UnaryBlock &>(*blocks.at("conv." + std::to_string(i))).forward(ctx, h);
    }
    // The sum is written into h, the last convolution's result; the residual is x alone, without
    // the past frames.
    return dade_relu_inplace(c, dade_add_inplace(c, h, x));
}

TGrow::TGrow(int64_t channels, int64_t stride) : channels(channels), stride(stride) {
    // Makes stride frames' worth of channels for every input frame; forward then deals them out as
    // frames.
    blocks["conv"] = conv1x1(channels, channels * stride, false);
}

dade_tensor * TGrow::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * y = child<Conv2d>(*this, "conv").forward(ctx, x);
    if (stride == 1) {
        return y;
    }
    // Channels lie directly before frames in memory, so the reshape alone splits them. With 64
    // channels and stride 2, channels 0..63 of frame 1 become frame 2 and channels 64..127 become
    // frame 3.
    return dade_reshape_4d(ctx->dade_ctx, dade_ext_cont(ctx->dade_ctx, y), y->ne[0], y->ne[1], channels,
                           y->ne[3] * stride);
}

TPool::TPool(int64_t channels, int64_t stride) : channels(channels), stride(stride) {
    blocks["conv"] = conv1x1(channels * stride, channels, false);
}

// Stacks each run of stride neighbouring frames into the channels, then mixes them down to one.
// The frame count must be a multiple of stride, which TAEHV pads for before the encoder runs.
dade_tensor * TPool::forward(DADERunnerContext * ctx, dade_tensor * x) {
    if (stride != 1) {
        x = dade_reshape_4d(ctx->dade_ctx, dade_ext_cont(ctx->dade_ctx, x), x->ne[0], x->ne[1], channels * stride,
                            x->ne[3] / stride);
    }
    return child<Conv2d>(*this, "conv").forward(ctx, x);
}

// -- TinyVideoDecoder, TinyVideoEncoder, TAEHV --

TAEHVConfig taehv_config(ModelVersion version) {
    TAEHVConfig c;
    switch (version) {
        case VERSION_WAN2_2_TI2V:
            c.latent_channels = 48, c.patch = 2;
            break;
        case VERSION_HUNYUAN_VIDEO:
            c.latent_channels = 32, c.patch = 2;
            break;
        case VERSION_MINIMAX_H3:
            c.latent_channels = 24, c.patch = 2;
            break;
        case VERSION_LTXAV:
            c.latent_channels = 128, c.patch = 4;
            // These two lines switch on one more time stage in each direction and leave the other
            // stages as the config sets them.
            c.encoder_time_downscale[2] = true;
            c.decoder_time_upscale[0]   = true;
            break;
        default:
            break;
    }
    return c;
}

TinyVideoDecoder::TinyVideoDecoder(const TAEHVConfig & config, bool wide_blocks) :
    latent_channels(config.latent_channels),
    widths{ wide_blocks ? 1024 : 256, wide_blocks ? 512 : 128, wide_blocks ? 256 : 64, 64 },
    patch(config.patch) {
    // The stored numbering starts at 1 here; the soft clamp in forward takes the place before it.
    blocks["1"] = conv3x3(latent_channels, widths[0], true);
    int key = 3;
    for (int s = 0; s < 3; ++s) {
        time_upscale[s] = config.decoder_time_upscale[s];
        // Every stage that doubles time doubles this factor. The trimming in forward and the chunk
        // sizes in TAEHV are computed from it.
        frame_factor *= time_upscale[s] ? 2 : 1;
        for (int j = 0; j < 3; ++j) {
            blocks[std::to_string(key++)] = std::make_shared<MemBlock>(widths[s], wide_blocks);
        }
        // The upsample has no weights but does use up a number. A stage therefore takes six
        // numbers: 3 to 8, 9 to 14 and 15 to 20; 21 is the ReLU before the last convolution.
        ++key;  // the upsample
        blocks[std::to_string(key++)] = std::make_shared<TGrow>(widths[s], time_upscale[s] ? 2 : 1);
        blocks[std::to_string(key++)] = conv3x3(widths[s], widths[s + 1], false);
    }
    // Each output pixel carries a patch x patch square of three colours: 12 channels for a patch
    // of 2, 48 for 4.
    blocks["22"] = conv3x3(widths[3], 3 * int64_t(patch) * patch, true);
}

// Takes latents as [W, H, C, T] and runs the whole clip at once. The key counter must advance just
// as in the constructor, or a lookup fetches the wrong block.
dade_tensor * TinyVideoDecoder::forward(DADERunnerContext * ctx, dade_tensor * z) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = soft_clamp(c, z);
    h                = dade_relu_inplace(c, child<Conv2d>(*this, "1").forward(ctx, h));
    int key          = 3;
    for (int s = 0; s < 3; ++s) {
        for (int j = 0; j < 3; ++j) {
            // The past is taken from this block's own input, so each block looks one frame further
            // back and none sees a later frame.
            h = child<MemBlock>(*this, std::to_string(key++)).forward(ctx, h, past_frames(ctx, h));
        }
        ++key;
        h = dade_upscale(c, h, 2, DADE_SCALE_MODE_NEAREST);
        h = child<TGrow>(*this, std::to_string(key++)).forward(ctx, h);
        h = child<Conv2d>(*this, std::to_string(key++)).forward(ctx, h);
    }
    h               = dade_relu_inplace(c, h);
    dade_tensor * y = child<Conv2d>(*this, "22").forward(ctx, h);
    if (patch >= 2) {
        y = unpatchify(c, y, patch, 1);
    }
    // The first latent frame stands for a single video frame, so the surplus is cut from the
    // front: with a factor of 4, 5 latent frames make 20 frames, of which 17 are kept, and 1
    // latent frame gives 1.
    const int64_t drop = frame_factor - 1;
    if (drop > 0) {
        y = dade_view_4d(c, y, y->ne[0], y->ne[1], y->ne[2], y->ne[3] - drop, y->nb[1], y->nb[2], y->nb[3],
                         size_t(drop) * y->nb[3]);
    }
    return y;
}

TinyVideoEncoder::TinyVideoEncoder(const TAEHVConfig & config) :
    latent_channels(config.latent_channels),
    patch(config.patch) {
    blocks["0"] = conv3x3(3 * int64_t(patch) * patch, 64, true);
    // Number 1 is the ReLU after the first convolution. Each stage then takes five numbers with no
    // gap, 2 to 6, 7 to 11 and 12 to 16, unlike the decoder's six.
    int key     = 2;
    for (int s = 0; s < 3; ++s) {
        time_downscale[s] = config.encoder_time_downscale[s];
        frame_factor *= time_downscale[s] ? 2 : 1;
        blocks[std::to_string(key++)] = std::make_shared<TPool>(64, time_downscale[s] ? 2 : 1);
        blocks[std::to_string(key++)] = conv3x3(64, 64, false, 2);
        for (int j = 0; j < 3; ++j) {
            blocks[std::to_string(key++)] = std::make_shared<MemBlock>(64, false);
        }
    }
    blocks["17"] = conv3x3(64, latent_channels, true);
}

// Takes frames as [W, H, C, T], with T a multiple of the frame factor. Each stage merges frames in
// time first and then halves the sides.
dade_tensor * TinyVideoEncoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    if (patch > 1) {
        x = patchify(c, x, patch);
    }
    dade_tensor * h = dade_relu_inplace(c, child<Conv2d>(*this, "0").forward(ctx, x));
    int           key = 2;
    for (int s = 0; s < 3; ++s) {
        h = child<TPool>(*this, std::to_string(key++)).forward(ctx, h);
        h = child<Conv2d>(*this, std::to_string(key++)).forward(ctx, h);
        for (int j = 0; j < 3; ++j) {
            h = child<MemBlock>(*this, std::to_string(key++)).forward(ctx, h, past_frames(ctx, h));
        }
    }
    return child<Conv2d>(*this, "17").forward(ctx, h);
}

TAEHV::TAEHV(bool decode_only, ModelVersion version, bool wide_blocks) :
    decode_only(decode_only),
    version(version),
    wide_blocks(wide_blocks),
    config(taehv_config(version)) {
    // Only the decoder has a wide form; the encoder keeps 64 channels whatever wide_blocks says.
    blocks["decoder"] = std::make_shared<TinyVideoDecoder>(config, wide_blocks);
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<TinyVideoEncoder>(config);
    }
}

// For these versions the caller's tensors are [W, H, T, C], while the networks want frames last as
// their batch axis. A version missing from this list has its frames read as channels.
bool TAEHV::frames_before_channels(ModelVersion v) {
    return v == VERSION_WAN2 || v == VERSION_WAN2_2_I2V || v == VERSION_WAN2_2_TI2V || v == VERSION_WAN2_2_S2V ||
           v == VERSION_HUNYUAN_VIDEO || v == VERSION_LTXAV || v == VERSION_MINIMAX_H3;
}

dade_tensor * TAEHV::decode(DADERunnerContext * ctx, dade_tensor * z) {
    dade_context * c    = ctx->dade_ctx;
    const bool     swap = frames_before_channels(version);
    if (swap) {
        z = swap_last_two(c, z);
    }
    auto &        dec = child<TinyVideoDecoder>(*this, "decoder");
    dade_tensor * y   = dec.forward(ctx, z);
    if (version == VERSION_MINIMAX_H3) {
        // frames regrouped as the encoder's chunks of 17 behind 3 lead
        // frames; padding frames are never handed out
        const int64_t D = 5 * int64_t(dec.frame_factor), keep = D - dec.frame_factor + 1;
        // The outer remainder turns a full D into 0 when n already fits. For 7 latent frames n is
        // 25, so pad is 15 and there are 2 chunks.
        const int64_t n = y->ne[3], pad = (D - n % D) % D, chunks = (n + pad) / D;
        // Pads at the end of time so that the last chunk's view stays inside the tensor.
        y = dade_ext_pad_ext(c, ctx->backend, dade_ext_cont(c, y), 0, 0, 0, 0, 0, 0, 0, int(pad), false, false);
        std::vector<dade_tensor *> kept;
        for (int64_t k = 0; k < chunks; ++k) {
            kept.push_back(dade_view_4d(c, y, y->ne[0], y->ne[1], y->ne[2], keep, y->nb[1], y->nb[2], y->nb[3],
                                        size_t(k * D) * y->nb[3]));
        }
        y                   = dade_ext_vec_concat(c, kept, 3);
        // The encoder drops three latent frames at the end, and this takes away the frames they
        // would have filled: 2 * 17 - 12 = 22 for 7 latent frames.
        const int64_t total = chunks * keep - 3 * dec.frame_factor;
        // Counts the kept frames that came from the network and not from the padding: 17 + min(25
        // - 20, 17) = 22 in the same example.
        const int64_t real  = (chunks - 1) * keep + std::min(n - (chunks - 1) * D, keep);
        // The smaller count wins, and at least one frame is returned: a single latent frame has
        // total 5 but real 1, so one frame comes out.
        const int64_t out   = std::max<int64_t>(1, std::min(total, real));
        y = dade_view_4d(c, dade_ext_cont(c, y), y->ne[0], y->ne[1], y->ne[2], out, y->nb[1], y->nb[2], y->nb[3], 0);
    }
    return swap ? swap_last_two(c, y) : y;
}

dade_tensor * TAEHV::encode(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c    = ctx->dade_ctx;
    const bool     swap = frames_before_channels(version) && version != VERSION_MINIMAX_H3;
    if (version == VERSION_MINIMAX_H3) {
        // A clip [W, H, T, 3] has 3 on the last axis and is swapped. A lone 3-D picture [W, H, 3]
        // has 1 there and is already in the network's order.
        if (x->ne[3] >= 2) {
            x = swap_last_two(c, x);
        }
        return encode_h3(ctx, x);
    }
    if (swap) {
        x = swap_last_two(c, x);
    }
    auto &        enc = child<TinyVideoEncoder>(*this, "encoder");
    const int64_t T   = x->ne[3], f = enc.frame_factor;
    // Time merging needs a multiple of f, so the last frame is repeated: 9 frames with f = 4
    // become 12.
    if (T % f != 0) {
        x = dade_ext_cont(c, x);
        dade_tensor * last = dade_view_4d(c, x, x->ne[0], x->ne[1], x->ne[2], 1, x->nb[1], x->nb[2], x->nb[3],
                                          size_t(T - 1) * x->nb[3]);
        for (int64_t t = T; t % f != 0; ++t) {
            x = dade_concat(c, x, last, 3);
        }
    }
    dade_tensor * y = enc.forward(ctx, x);
    return swap ? swap_last_two(c, y) : y;
}

// Encodes the clip in separate chunks of 17 frames, each behind three zero frames. No memory
// passes between chunks, because every encoder run starts its past frames from zero again.
dade_tensor * TAEHV::encode_h3(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c   = ctx->dade_ctx;
    auto &         enc = child<TinyVideoEncoder>(*this, "encoder");
    x                  = dade_ext_cont(c, x);
    const int64_t T    = x->ne[3];
    dade_tensor * last =
        dade_view_4d(c, x, x->ne[0], x->ne[1], x->ne[2], 1, x->nb[1], x->nb[2], x->nb[3], size_t(T - 1) * x->nb[3]);
    int64_t frames = T;
    // Fills the last chunk with copies of the final frame; one frame becomes 17, so there is
    // always at least one chunk.
    for (; frames % 17 != 0; ++frames) {
        x = dade_concat(c, x, last, 3);
    }
    dade_tensor * first = dade_view_4d(c, x, x->ne[0], x->ne[1], x->ne[2], 1, x->nb[1], x->nb[2], x->nb[3], 0);
    // Scaling a copy of a real frame by zero gives a blank frame of the right shape inside the
    // graph, with no extra input tensor to fill.
    dade_tensor * zero  = dade_scale(c, dade_cont(c, first), 0.0f);
    dade_tensor * lead  = dade_concat(c, dade_concat(c, zero, zero, 3), zero, 3);
    std::vector<dade_tensor *> ys;
    for (int64_t k = 0; k < frames / 17; ++k) {
        dade_tensor * chunk = dade_view_4d(c, x, x->ne[0], x->ne[1], x->ne[2], 17, x->nb[1], x->nb[2], x->nb[3],
                                           size_t(k * 17) * x->nb[3]);
        // The 3 + 17 = 20 frames make 5 latent frames at a frame factor of 4.
        ys.push_back(enc.forward(ctx, dade_concat(c, lead, dade_cont(c, chunk), 3)));
    }
    dade_tensor * y = dade_ext_cont(c, dade_ext_vec_concat(c, ys, 3));
    // Drops the last three latent frames of the whole clip, not of each chunk: 17 frames give 2,
    // and 34 give 10 - 3 = 7.
    y = dade_view_4d(c, y, y->ne[0], y->ne[1], y->ne[2], y->ne[3] - 3, y->nb[1], y->nb[2], y->nb[3], 0);
    // The result has frames before channels even when the input was a lone picture that needed no
    // swap.
    return swap_last_two(c, y);
}

// -- TinyVideoAutoEncoder --

bool TinyVideoAutoEncoder::detect_wide_blocks(const TensorStorageMap & storage_map, const std::string & prefix) {
    const std::string needle = prefix + ".3.conv.6.weight";
    for (const auto & [name, storage] : storage_map) {
        if (name.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The block width is read from the stored names before the network is built, since it fixes every
// tensor shape. Members initialise in the order the class declares them, so wide_blocks has to be
// declared ahead of taehv.
TinyVideoAutoEncoder::TinyVideoAutoEncoder(dade_backend * backend, const TensorStorageMap & storage_map,
                                           const std::string & prefix, bool decode_only, ModelVersion version,
                                           std::shared_ptr<DeviceResidencyManager> residency_manager) :
    VAE(version, backend, "tae", std::move(residency_manager)),
    decode_only(decode_only),
    wide_blocks(detect_wide_blocks(storage_map, prefix)),
    taehv(decode_only, version, wide_blocks) {
    scale_pixel_range = false;
    taehv.init(params_ctx, storage_map, prefix);
}

// Same contract as the image runner's check: an empty string lets the input through.
std::string TinyVideoAutoEncoder::refusal(const dv::Tensor<float> & x, bool decode) const {
    const std::string d = "taehv";
    std::string       r = rank_refusal(d, x);
    if (!r.empty()) {
        return r;
    }
    if (!decode && decode_only) {
        return d + ": cannot encode: this tiny autoencoder was loaded for previews only";
    }
    if (x.dim() == 5 && x.shape(4) != 1) {
        return d + ": batch of " + std::to_string(x.shape(4)) + " in " + dv::tensor_shape_to_string(x.shape()) +
               ", one clip at a time";
    }
    // A 4-D input has its channels third in every version, because _compute adds the frame axis
    // only after this check.
    const bool    frames_first = TAEHV::frames_before_channels(version) && x.dim() == 5;
    const int64_t C            = frames_first ? x.shape(3) : x.dim() > 2 ? x.shape(2) : 1;
    const int64_t want         = decode ? taehv.config.latent_channels : 3;
    if (C != want) {
        return d + ": " + (decode ? "latent" : "video") + " of " + std::to_string(C) + " channels in " +
               dv::tensor_shape_to_string(x.shape()) + ", this model " + (decode ? "decodes " : "encodes ") +
               std::to_string(want);
    }
    const int p = taehv.config.patch;
    // Only encoding folds pixels, so only there must the sides divide by the patch. A missing
    // height counts as 1.
    if (!decode && p >= 2 && (x.shape(0) % p != 0 || (x.dim() > 1 ? x.shape(1) : 1) % p != 0)) {
        return d + ": frames of " + std::to_string(x.shape(0)) + "x" + std::to_string(x.dim() > 1 ? x.shape(1) : 1) +
               " cannot be " + std::to_string(p) + "x" + std::to_string(p) +
               " unshuffled: width and height must be multiples of " + std::to_string(p);
    }
    return {};
}

dv::Tensor<float> TinyVideoAutoEncoder::_compute(int n_threads, const dv::Tensor<float> & x, bool decode) {
    const std::string refused = refusal(x, decode);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    // a picture of a frames-first version is a clip of one frame
    dv::Tensor<float> work  = x;
    const bool        image = TAEHV::frames_before_channels(version) && x.dim() == 4;
    if (image) {
        // Inserting an axis of length 1 moves no values. The copy is reshaped so that the caller's
        // tensor keeps its shape.
        work.reshape_({ x.shape(0), x.shape(1), 1, x.shape(2), x.shape(3) });
    }
    auto              result = compute([&]() { return build_graph(work, decode); }, n_threads, false, false);
    // Uses the rank of work, not of x, so that the five axes read just below are there for a
    // picture.
    dv::Tensor<float> out    = restore_trailing_singleton_dims(std::move(result), size_t(work.dim()));
    if (image && !out.empty()) {
        // Takes the added frame axis out again: [W, H, 1, C, 1] returns as [W, H, C, 1].
        out.reshape_({ out.shape(0), out.shape(1), out.shape(2) * out.shape(3), out.shape(4) });
    }
    if (decode) {
        clamp_unit(out);
    }
    return out;
}

dade_cgraph * TinyVideoAutoEncoder::build_graph(const dv::Tensor<float> & x, bool decode) {
    // the H3 encoder runs once per chunk of 17 frames
    const int64_t frames = x.dim() > 3 ? std::max(x.shape(2), x.shape(3)) : 1;
    // Wide blocks need a larger graph because a grouped convolution adds several nodes for each
    // group, up to 16 groups at 1024 channels.
    size_t        size   = decode && wide_blocks ? 4096 : DADE_DEFAULT_GRAPH_SIZE;
    if (!decode && version == VERSION_MINIMAX_H3) {
        // Rounds up as encode_h3 does: 40 frames are padded to 51, three chunks, so 1536 more
        // nodes are reserved.
        size += size_t(512) * size_t((frames + 16) / 17);
    }
    dade_cgraph *     gf  = new_graph_custom(size);
    dade_tensor *     in  = input_tensor(*this, x);
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = decode ? taehv.decode(&ctx, in) : taehv.encode(&ctx, in);
    dade_build_forward_expand(gf, out);
    return gf;
}

// The excluded version's decode counts its groups of frames from the start of the clip, so a tile
// starting elsewhere would drop the wrong ones.
bool TinyVideoAutoEncoder::supports_temporal_tiling(VAETemporalDirection direction) {
    return direction == VAETemporalDirection::DECODE && version != VERSION_MINIMAX_H3;
}

// Gives the decoder's factor for either direction; the tiles' trimmed front frames are not counted
// in it.
int TinyVideoAutoEncoder::get_temporal_tile_output_scale(VAETemporalDirection) {
    return child<TinyVideoDecoder>(taehv, "decoder").frame_factor;
}

int TinyVideoAutoEncoder::get_encoder_output_channels(int) {
    return int(taehv.config.latent_channels);
}

void TinyVideoAutoEncoder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    taehv.get_param_tensors(tensors, "tae");
}
