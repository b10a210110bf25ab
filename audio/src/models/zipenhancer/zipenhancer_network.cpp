// The ZipEnhancer network over a [1, 2, T, 201] spectrogram (compressed
// magnitude, phase): a dense convolutional encoder that halves the
// frequency axis, four dual-path encoder stacks (Zipformer layers along
// frequency, then along time; the middle two at half time and frequency
// resolution), and two decoders that restore 201 bins, one for the
// magnitude mask and one for the phase's real and imaginary parts.
//
// The stacks' resampling keeps the arithmetic of one weighted sum per
// output row but builds it on whole tensors: the sequence is padded with
// its last row to a multiple of the factor and read as [S2, k, rest], and
// upsampling repeats the sequence along a new second axis, so
// a long sequence costs a few nodes, not one per row.
#include <cmath>
#include <stdexcept>

#include "framework/modules/activations.h"
#include "framework/modules/conv2d.h"
#include "framework/modules/layout.h"
#include "models/zipenhancer/zipenhancer_graph.h"

namespace engine::audio::zipenhancer {

using namespace engine::modules;
using engine::core::reshape_tensor;
using engine::core::validate_shape;
using engine::core::wrap_tensor;

namespace {

// Permutes, copies, then reshapes. The copy must come between the two, since a reshape reads
// elements in memory order; the new shape only drops or adds axes of length 1 or regroups
// neighbouring ones.
TensorValue permuted(ModuleBuildContext & ctx, const TensorValue & x, const std::array<int, 4> & perm, size_t rank,
                     const TensorShape & shape) {
    return reshape_tensor(ctx, graph_cont(ctx, graph_transpose(ctx, x, perm, rank)), shape);
}

// Stride and padding act on the frequency axis only and dilation on the time axis only; the other
// config fields keep their defaults. Time padding is therefore the caller's task, as in
// graph_dense_block.
TensorValue graph_conv2d(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                         const std::string & weight, const std::string & bias, int32_t padding, int32_t stride,
                         int32_t dilation) {
    const Param & w = require_param(params, weight);
    // The kernel size and output channels are read from the weight's dims, stored as [out, in,
    // height, width], so the rank is checked before they are indexed.
    if (w.dims.size() != 4) throw std::runtime_error("ZipEnhancer graph conv2d weight shape mismatch: " + weight);
    const Param & b = require_param(params, bias);
    Conv2dConfig c;
    c.in_channels = x.shape.dims[1];
    c.out_channels = w.dims[0];
    c.kernel_h = w.dims[2];
    c.kernel_w = w.dims[3];
    c.stride_w = stride;
    c.padding_w = padding;
    c.dilation_h = dilation;
    c.use_bias = true;
    return Conv2dModule(c).build(ctx, x, {w.tensor, b.tensor});
}

// Normalises each channel by its own mean and deviation, applies a gain and an offset per channel,
// then a PReLU. The statistics cover all frames, so every output frame depends on the whole input
// length.
TensorValue graph_instance_norm_prelu(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                                      const std::string & weight, const std::string & bias, const std::string & slope) {
    const int64_t N = x.shape.dims[0], C = x.shape.dims[1], T = x.shape.dims[2], F = x.shape.dims[3];
    const TensorShape channel = TensorShape::from_dims({C});
    const Param & g = require_param(params, weight);
    const Param & be = require_param(params, bias);
    const Param & a = require_param(params, slope);
    validate_shape(g.tensor, channel, "ZipEnhancer instance norm weight");
    validate_shape(be.tensor, channel, "ZipEnhancer instance norm bias");
    validate_shape(a.tensor, channel, "ZipEnhancer PReLU weight");
    // The per-channel statistics over time and frequency, as one row of T·F.
    const TensorValue flat = reshape_tensor(ctx, graph_cont(ctx, x), TensorShape::from_dims({N, C, T * F}));
    dade_context * d = ctx.dade;
    dade_tensor * centred = dade_sub(d, flat.tensor, dade_mean(d, flat.tensor));
    // The 0.00001 sits under the root, so a constant channel gives 0 / 0.00316 = 0 and comes out
    // as its offset beta rather than as a division by zero.
    dade_tensor * s = dade_sqrt(d, dade_scale_bias(d, dade_mean(d, dade_sqr(d, centred)), 1.0f, 0.00001f));
    const TensorShape per_channel = TensorShape::from_dims({1, C, 1});
    // Reshaped to [1, C, 1], the three parameters broadcast over the batch and over the flattened
    // T · F row.
    dade_tensor * gamma = reshape_tensor(ctx, g.tensor, per_channel).tensor;
    dade_tensor * beta = reshape_tensor(ctx, be.tensor, per_channel).tensor;
    dade_tensor * alpha = reshape_tensor(ctx, a.tensor, per_channel).tensor;
    dade_tensor * y = dade_add(d, dade_mul(d, dade_div(d, centred, s), gamma), beta);
    // PReLU built from two ReLUs, relu(y) − alpha · relu(−y): with alpha 0.25, y = −2 gives 0 −
    // 0.5 = −0.5 and y = 3 stays 3.
    dade_tensor * neg = dade_mul(d, dade_relu(d, dade_scale(d, y, -1.0f)), alpha);
    dade_tensor * out = dade_sub(d, dade_relu(d, y), neg);
    // The sizes are passed innermost first, which restores the logical [N, C, T, F].
    return wrap_tensor(dade_reshape_4d(d, out, F, T, C, N), x.shape, DADE_TYPE_F32);
}

// Four dilated convolutions, each reading the block's input together with the outputs of all
// earlier ones. Only the last convolution's output is returned; the accumulated stack is dropped.
TensorValue graph_dense_block(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                              const std::string & prefix) {
    TensorValue skip = x, h;
    for (int i = 0; i < 4; ++i) {
        // The dilation along time doubles, 1, 2, 4, 8, so each step reaches further back.
        const int d = 1 << i;
        const std::string N = prefix + ".dense_block." + std::to_string(i);
        const TensorValue addressable = engine::core::ensure_backend_addressable_layout(ctx, skip);
        TensorShape padded = skip.shape;
        padded.dims[2] += d;
        padded.dims[3] += 2;
        // Frequency is padded by one on both sides, time by d before the first frame and nothing
        // after the last, so the convolution sees the current and earlier frames only. Being
        // one-sided, this padding cannot go through graph_conv2d, which is called with 0.
        const TensorValue p =
            wrap_tensor(dade_pad_ext(ctx.dade, addressable.tensor, 1, 1, d, 0, 0, 0, 0, 0), padded, DADE_TYPE_F32);
        h = graph_conv2d(ctx, p, params, N + ".0.weight", N + ".0.bias", 0, 1, d);
        h = graph_instance_norm_prelu(ctx, h, params, N + ".1.weight", N + ".1.bias", N + ".2.weight");
        // The newest output goes in front of the older channels, the order the next weight
        // expects. The join needs T and F unchanged, which the padding gives for a kernel of 2
        // frames by 3 bins: T + d − d and F + 2 − 2.
        skip = ConcatModule({1}).build(ctx, h, skip);
    }
    return h;
}

// One Zipformer layer along frequency, then one along time, each behind
// its bypass; the map comes back as [1, 64, T, F].
TensorValue graph_run_dual_encoder(ModuleBuildContext & ctx, std::vector<GraphConstant> & constants,
                                   const TensorValue & x, const Params & params, const std::string & E) {
    const int64_t T = x.shape.dims[2], F = x.shape.dims[3];
    // [1, 64, T, F] becomes [F, T, 64]: attention runs along frequency and the T frames act as the
    // batch. The axis of length 1 is folded away, so the map must have batch 1.
    const TensorValue xf = permuted(ctx, x, {3, 2, 0, 1}, 4, TensorShape::from_dims({F, T, 64}));
    TensorValue yf = graph_zipformer_layer(ctx, constants, xf, params, E + ".f_layers.0");
    yf = graph_bypass(ctx, xf, yf, require_param(params, E + ".bypass_layers.0.bypass_scale"));
    // [F, T, 64] → [T, F, 64]: sequences over time, one per frequency position.
    const TensorValue xt = permuted(ctx, yf, {1, 0, 2, 3}, 3, TensorShape::from_dims({T, F, 64}));
    TensorValue yt = graph_zipformer_layer(ctx, constants, xt, params, E + ".t_layers.0");
    // The reference here is xt, the output of the frequency half, not the map the function was
    // given.
    yt = graph_bypass(ctx, xt, yt, require_param(params, E + ".bypass_layers.1.bypass_scale"));
    return permuted(ctx, reshape_tensor(ctx, yt, TensorShape::from_dims({T, F, 1, 64})), {2, 3, 0, 1}, 4,
                    TensorShape::from_dims({1, 64, T, F}));
}

// The dual-path pair at half time and half frequency resolution, brought
// back to the input's T and F and combined with the input.
TensorValue graph_run_downsampled_encoder(ModuleBuildContext & ctx, std::vector<GraphConstant> & constants,
                                          const TensorValue & x, const Params & params, const std::string & E) {
    const int64_t T = x.shape.dims[2], F = x.shape.dims[3];
    // Sequence first along time; this copy at full resolution is also what the result is blended
    // with at the end.
    const TensorValue xs = permuted(ctx, x, {2, 3, 0, 1}, 4, TensorShape::from_dims({T, F, 64}));
    TensorValue a = graph_downsample(ctx, xs, require_param(params, E + ".downsample_t.bias"));
    const int64_t T2 = a.shape.dims[0];
    // graph_downsample shortens axis 0 only, so the axes are swapped between the two calls: [T2,
    // F, 64] to [F, T2, 64], then [F2, T2, 64].
    a = graph_cont(ctx, graph_transpose(ctx, a, {1, 0, 2, 3}, 3));
    a = graph_downsample(ctx, a, require_param(params, E + ".downsample_f.bias"));
    const int64_t F2 = a.shape.dims[0];
    a = permuted(ctx, a, {2, 1, 0, 3}, 3, TensorShape::from_dims({1, 64, T2, F2}));
    const TensorValue y = graph_run_dual_encoder(ctx, constants, a, params, E + ".encoder");
    TensorValue u = permuted(ctx, y, {3, 2, 0, 1}, 4, TensorShape::from_dims({F2, T2, 64}));
    // Upsampling undoes the steps in reverse, frequency before time. It doubles the length, which
    // covers F and T when the downsampling factor is 2: F = 101 goes to 51, doubles to 102 and is
    // cut to 101.
    u = graph_upsample_slice(ctx, u, F);
    u = graph_cont(ctx, graph_transpose(ctx, u, {1, 0, 2, 3}, 3));
    u = graph_upsample_slice(ctx, u, T);
    const TensorValue o = graph_bypass(ctx, xs, u, require_param(params, E + ".out_combiner.bypass_scale"));
    return permuted(ctx, o, {2, 0, 1, 3}, 3, TensorShape::from_dims({1, 64, T, F}));
}

}  // namespace

TensorValue graph_subpixel_conv(ModuleBuildContext & ctx, const TensorValue & x, const Params & params,
                                const std::string & weight, const std::string & bias) {
    const TensorValue y = graph_conv2d(ctx, x, params, weight, bias, 1, 1, 1);
    // The reshape below splits the channels into 64 pairs, so any other count is refused here with
    // the weight's name.
    if (y.shape.dims[1] != 128) throw std::runtime_error("ZipEnhancer graph subpixel conv channel mismatch: " + weight);
    const int64_t B = y.shape.dims[0], H = y.shape.dims[2], W = y.shape.dims[3];
    // Height and width are merged to keep the tensor at four axes. Moving the pair axis innermost
    // then interleaves the two channels: channel 5 at w = 3 lands in channel 2 at position 7.
    const TensorValue pairs = reshape_tensor(ctx, graph_cont(ctx, y), TensorShape::from_dims({B, 64, 2, H * W}));
    return permuted(ctx, pairs, {0, 1, 3, 2}, 4, TensorShape::from_dims({B, 64, H, 2 * W}));
}

// The factor is the number of bias values, and the softmax is computed on the host while the graph
// is built, so the weights become fixed scalars in it.
TensorValue graph_downsample(ModuleBuildContext & ctx, const TensorValue & x, const Param & bias) {
    const size_t k = bias.values.size();
    if (k == 0) throw std::runtime_error("ZipEnhancer downsample bias is empty");
    float m = bias.values[0];
    // Subtracting the largest value leaves the softmax unchanged and keeps every exponent at or
    // below 0, so exp cannot overflow. A bias of (1, 0) gives 1 and 0.368, normalised to 0.731 and
    // 0.269.
    for (const float b : bias.values) m = b > m ? b : m;
    std::vector<float> w(k);
    float sum = 0.0f;
    for (size_t i = 0; i < k; ++i) sum += (w[i] = std::exp(bias.values[i] - m));
    for (float & v : w) v /= sum;

    const int64_t S = x.shape.dims[0], B = x.shape.dims[1], C = x.shape.dims[2];
    // Rounds up: S = 5 with a factor of 2 gives 3 rows from the pairs (0, 1), (2, 3) and (4, 4).
    // As the weights sum to 1, the last row is x4 itself up to rounding.
    const int64_t K = int64_t(k), S2 = (S + K - 1) / K;
    TensorValue rows = graph_cont(ctx, x);
    if (S2 * K > S) {
        // Rows past the end repeat the last one.
        const TensorValue last = SliceModule({0, S - 1, 1}).build(ctx, rows);
        const TensorValue tail = RepeatModule({TensorShape::from_dims({S2 * K - S, B, C})}).build(ctx, graph_cont(ctx, last));
        rows = ConcatModule({0}).build(ctx, rows, tail);
    }
    // Joining B and C makes room for the group axis within three axes; they are separated again at
    // the end.
    const TensorValue groups = reshape_tensor(ctx, graph_cont(ctx, rows), TensorShape::from_dims({S2, K, B * C}));
    dade_tensor * acc = nullptr;
    for (int64_t i = 0; i < K; ++i) {
        const TensorValue part = SliceModule({1, i, 1}).build(ctx, groups);
        dade_tensor * term = dade_scale(ctx.dade, dade_cont(ctx.dade, part.tensor), w[size_t(i)]);
        // The sum starts from the first term, in the order i = 0 .. K − 1. K is at least 1 after
        // the check above, so acc is set when the loop ends.
        acc = acc == nullptr ? term : dade_add(ctx.dade, acc, term);
    }
    return reshape_tensor(ctx, wrap_tensor(acc, TensorShape::from_dims({S2, 1, B * C}), DADE_TYPE_F32),
                          TensorShape::from_dims({S2, B, C}));
}

// The copies are made along a new second axis and then folded into the first, which gives x0, x0,
// x1, x1; repeating along axis 0 would give x0, x1, x0, x1. The target may not exceed 2 · S.
TensorValue graph_upsample_slice(ModuleBuildContext & ctx, const TensorValue & x, int64_t target) {
    const int64_t S = x.shape.dims[0], B = x.shape.dims[1], C = x.shape.dims[2];
    const TensorValue rows = reshape_tensor(ctx, graph_cont(ctx, x), TensorShape::from_dims({S, 1, B * C}));
    const TensorValue twice = RepeatModule({TensorShape::from_dims({S, 2, B * C})}).build(ctx, rows);
    const TensorValue out = reshape_tensor(ctx, graph_cont(ctx, twice), TensorShape::from_dims({2 * S, B, C}));
    if (target == 2 * S) return out;
    return SliceModule({0, 0, target}).build(ctx, out);
}

NetworkOutputs build_zipenhancer_network(ModuleBuildContext & ctx, std::vector<GraphConstant> & constants,
                                         const TensorValue & input, const Params & params) {
    TensorValue x = graph_conv2d(ctx, input, params, "dense_encoder.dense_conv_1.0.weight",
                                 "dense_encoder.dense_conv_1.0.bias", 0, 1, 1);
    x = graph_instance_norm_prelu(ctx, x, params, "dense_encoder.dense_conv_1.1.weight",
                                  "dense_encoder.dense_conv_1.1.bias", "dense_encoder.dense_conv_1.2.weight");
    x = graph_dense_block(ctx, x, params, "dense_encoder.dense_block");
    x = graph_conv2d(ctx, x, params, "dense_encoder.dense_conv_2.0.weight", "dense_encoder.dense_conv_2.0.bias", 1,
                     2, 1);
    x = graph_instance_norm_prelu(ctx, x, params, "dense_encoder.dense_conv_2.1.weight",
                                  "dense_encoder.dense_conv_2.1.bias", "dense_encoder.dense_conv_2.2.weight");
    // The dual-path stacks reshape to a fixed width of 64, so a different channel count is stopped
    // here, before the first of those reshapes.
    if (x.shape.dims[1] != 64) throw std::runtime_error("ZipEnhancer dense encoder must give 64 channels");

    x = graph_run_dual_encoder(ctx, constants, x, params, "TSConformer.encoders.0");
    x = graph_run_downsampled_encoder(ctx, constants, x, params, "TSConformer.encoders.1");
    x = graph_run_downsampled_encoder(ctx, constants, x, params, "TSConformer.encoders.2");
    // Both decoders start from this one tensor, so the encoder part appears once in the graph.
    const TensorValue e = graph_run_dual_encoder(ctx, constants, x, params, "TSConformer.encoders.3");

    TensorValue m = graph_dense_block(ctx, e, params, "mask_decoder.dense_block");
    m = graph_subpixel_conv(ctx, m, params, "mask_decoder.mask_conv.0.conv1.weight", "mask_decoder.mask_conv.0.conv1.bias");
    m = graph_instance_norm_prelu(ctx, m, params, "mask_decoder.mask_conv.1.weight", "mask_decoder.mask_conv.1.bias",
                                  "mask_decoder.mask_conv.2.weight");
    // Without padding, a kernel w bins wide removes w − 1 bins, so the frequency count after the
    // subpixel doubling and this kernel's width together fix the number of output bins.
    m = graph_conv2d(ctx, m, params, "mask_decoder.mask_conv.3.weight", "mask_decoder.mask_conv.3.bias", 0, 1, 1);

    TensorValue p = graph_dense_block(ctx, e, params, "phase_decoder.dense_block");
    p = graph_subpixel_conv(ctx, p, params, "phase_decoder.phase_conv.0.conv1.weight",
                            "phase_decoder.phase_conv.0.conv1.bias");
    p = graph_instance_norm_prelu(ctx, p, params, "phase_decoder.phase_conv.1.weight",
                                  "phase_decoder.phase_conv.1.bias", "phase_decoder.phase_conv.2.weight");
    NetworkOutputs out;
    // The ReLU keeps the mask from going negative. The two phase outputs have no activation, since
    // real and imaginary parts need both signs.
    out.mask = ReluModule().build(ctx, m);
    out.phase_real = graph_conv2d(ctx, p, params, "phase_decoder.phase_conv_r.weight",
                                  "phase_decoder.phase_conv_r.bias", 0, 1, 1);
    out.phase_imag = graph_conv2d(ctx, p, params, "phase_decoder.phase_conv_i.weight",
                                  "phase_decoder.phase_conv_i.bias", 0, 1, 1);
    return out;
}

}  // namespace engine::audio::zipenhancer
