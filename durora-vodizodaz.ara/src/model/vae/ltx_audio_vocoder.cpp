// The LTX vocoder: mel [M, F, 2] to a waveform through an input
// convolution, transposed-convolution upsamplings each followed by three
// AMP blocks averaged, and an anti-aliased activation before the output
// convolution. Each activation runs Snake-beta at twice the signal rate:
// replicate-padded, zero-stuffed and filtered up by a stored 12-tap
// filter, activated, low-passed by a second stored filter and taken every
// second sample, so T samples in give T samples out.
#include "model/vae/ltx_audio_decoder.h"
#include "model/vae/ltx_audio_snake.h"

#include "core/dade_extend.h"
#include "model/diffusion/ltxv/ltxv_blocks.h"

namespace LTXV {

namespace {

// Turns a mel spectrogram into audio samples with time on ne[0] and channels on ne[1] between the
// stages. Constructors register the sub-blocks under string names and the forwards look them up by
// the same strings, so a name has to change in both places. The residual sums need convolutions
// that keep the length, which the paddings chosen in the constructors provide for odd kernels.
// Activation1D has two routes for one computation, a single fused node and a chain of separate
// steps, and picks between them from its filter sizes, the low-pass type and the shape of x.
dade_tensor * as_filter(dade_context * c, dade_tensor * f) {
    return dade_reshape_4d(c, f, f->ne[0], 1, 1, 1);
}

}  // namespace

// -- convolutions --

Conv1D::Conv1D(int64_t in_channels, int64_t out_channels, int kernel, int stride, int padding, int dilation,
               bool bias) :
    in_channels(in_channels),
    out_channels(out_channels),
    kernel(kernel),
    stride(stride),
    padding(padding),
    dilation(dilation),
    bias(bias) {}

// The weight keeps its stored type, with F16 when the map has no entry; BF16 is turned into F16
// before the tensor is created. The bias is F32 whatever the weight is.
void Conv1D::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    this->prefix    = prefix;
    dade_type wtype = block_storage_type(storage_map, prefix + "weight", DADE_TYPE_F16);
    if (wtype == DADE_TYPE_BF16) {
        wtype = DADE_TYPE_F16;
    }
    params["weight"] = dade_new_tensor_3d(ctx, wtype, kernel, in_channels, out_channels);
    if (bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
    }
}

dade_tensor * Conv1D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    // The bias tensor is created only when the flag is set, so it is looked up under the same
    // condition.
    dade_tensor * b = bias ? params["bias"] : nullptr;
    return dade_ext_conv_1d(ctx->dade_ctx, x, params["weight"], b, stride, padding, dilation, 1, true);
}

ConvTranspose1D::ConvTranspose1D(int64_t in_channels, int64_t out_channels, int kernel, int stride, int padding,
                                 bool bias) :
    in_channels(in_channels),
    out_channels(out_channels),
    kernel(kernel),
    stride(stride),
    padding(padding),
    bias(bias) {}

// The channel order is the reverse of Conv1D's: out_channels comes before in_channels. The storage
// map is not consulted, so the weight is F32 whatever type was stored.
void ConvTranspose1D::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["weight"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kernel, out_channels, in_channels);
    if (bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
    }
}

dade_tensor * ConvTranspose1D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    x                = dade_reshape_2d(c, dade_ext_cont(c, x), x->ne[0], x->ne[1]);
    // The convolution itself runs with padding 0, and the crop below does the padding's work by
    // dropping that many samples at both ends. The length is (T - 1) · stride + kernel - 2 ·
    // padding: T = 10, stride 5, kernel 11 and padding 3 give 56 - 6 = 50, five times the input.
    dade_tensor * y  = dade_conv_transpose_1d(c, params["weight"], x, stride, 0, 1);
    if (padding > 0) {
        // The byte offset skips the first samples and the reduced width drops the last ones. The
        // copy makes the cropped view contiguous before the bias is added in place and the result
        // is reshaped.
        y = dade_cont(c, dade_view_2d(c, y, y->ne[0] - 2 * padding, y->ne[1], y->nb[1], size_t(padding) * y->nb[0]));
    }
    if (bias) {
        // Shaped [1, out_channels], the bias has one value per channel that broadcasts over time.
        y = dade_add_inplace(c, y, dade_reshape_2d(c, params["bias"], 1, out_channels));
    }
    return dade_reshape_4d(c, y, y->ne[0], y->ne[1], 1, 1);
}

// -- the anti-aliased activation --

void SnakeBeta1D::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["alpha"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
    params["beta"]  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
}

dade_tensor * SnakeBeta1D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    // one node reading and writing the signal once (five element-wise
    // passes took 4-8 times a plain copy)
    DADE_ASSERT(x->ne[1] == channels);
    return snake_beta(ctx->dade_ctx, dade_ext_cont(ctx->dade_ctx, x), params["alpha"], params["beta"], eps);
}

Activation1D::Activation1D(int64_t channels) : channels(channels) {
    blocks["act"] = std::make_shared<SnakeBeta1D>(channels);
}

void Activation1D::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    params["upsample.filter"] = dade_new_tensor_3d(ctx, DADE_TYPE_F32, up_kernel, 1, 1);
    // Only this filter follows its stored type, which is why forward tests the type of the
    // low-pass and not that of the upsampling filter.
    params["downsample.lowpass.filter"] =
        dade_new_tensor_3d(ctx, block_storage_type(storage_map, prefix + "downsample.lowpass.filter", DADE_TYPE_F32),
                           down_kernel, 1, 1);
}

dade_tensor * Activation1D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * up   = params["upsample.filter"];
    dade_tensor * down = params["downsample.lowpass.filter"];
    // The fused node is taken only for ratio 2 both ways, kResampleTaps taps in both filters, an
    // F32 low-pass and an unbatched x. A change to any of these moves the work to forward_steps.
    const bool    fits = up_ratio == 2 && down_ratio == 2 && up_kernel == kResampleTaps &&
                      down_kernel == kResampleTaps && down->type == DADE_TYPE_F32 && x->ne[2] == 1 && x->ne[3] == 1;
    if (!fits) {
        return forward_steps(ctx, x);
    }
    // one node: the steps' im2col patches and intermediate signals were
    // written and read again at twice the rate, twelve floats a sample
    auto & snake = *child_block<SnakeBeta1D>(*this, "act");
    DADE_ASSERT(x->ne[1] == snake.channels);
    return snake_beta_resampled(ctx->dade_ctx, dade_ext_cont(ctx->dade_ctx, x), up, down, snake.params["alpha"],
                                snake.params["beta"], snake.eps);
}

dade_tensor * Activation1D::forward_steps(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // Edge samples added on each side so that the filter does not run into silence at the borders:
    // 12 taps at ratio 2 give p = 5, and T samples become T + 10.
    const int      p = up_kernel / up_ratio - 1;
    x                = replicate_pad_1d(ctx, x, p, p);
    dade_tensor * y  = depthwise_conv_transpose1d(c, x, as_filter(c, params["upsample.filter"]), up_ratio);
    // lo and hi remove the upsampled padding plus the filter's own overhang. With 12 taps and p =
    // 5 the signal has (T + 9) · 2 + 12 = 2T + 30 samples and both cuts are 10 + 5 = 15, which
    // leaves exactly 2T. For an odd difference of taps and ratio, hi is one larger than lo.
    const int64_t lo = int64_t(up_ratio) * p + (up_kernel - up_ratio) / 2;
    const int64_t hi = int64_t(up_ratio) * p + (up_kernel - up_ratio + 1) / 2;
    y                = dade_ext_slice(c, y, 0, lo, y->ne[0] - hi, true);
    y                = child_block<SnakeBeta1D>(*this, "act")->forward(ctx, y);
    // An even filter has no middle tap, so the front gets one sample less than the back. With 12
    // taps that is 5 and 6: 2T + 11 samples filtered at stride 2 without padding give T again.
    const int front  = down_kernel % 2 == 0 ? down_kernel / 2 - 1 : down_kernel / 2;
    y                = replicate_pad_1d(ctx, y, front, down_kernel / 2);
    DADE_ASSERT(y->ne[3] == 1);
    // Every channel has the same low-pass, so the depthwise convolution is one
    // single-filter convolution over the channels as a batch, expanded in F32
    // (the library's depthwise form rounds signal and filter to half
    // precision).
    dade_tensor * f = dade_reshape_3d(c, params["downsample.lowpass.filter"], down_kernel, 1, 1);
    y = dade_ext_conv_1d(c, dade_reshape_3d(c, dade_ext_cont(c, y), y->ne[0], 1, y->ne[1]), f, nullptr, down_ratio, 0,
                         1, 1, true);  // [T, 1, C]
    return dade_reshape_4d(c, y, y->ne[0], y->ne[2], 1, 1);
}

AMPBlock1::AMPBlock1(int64_t channels, int kernel, const std::vector<int32_t> & dilations) :
    channels(channels),
    dilations(dilations) {
    // Reads dilations[0] to dilations[2], so the list must hold at least three entries.
    for (int b = 0; b < 3; ++b) {
        const std::string i = std::to_string(b);
        blocks["acts1." + i] = std::make_shared<Activation1D>(channels);
        blocks["acts2." + i] = std::make_shared<Activation1D>(channels);
        // The padding is half the reach of the dilated kernel, so an odd kernel keeps the length:
        // kernel 3 with dilation 5 reaches over 10 further samples and gets 5 on each side.
        blocks["convs1." + i] =
            std::make_shared<Conv1D>(channels, channels, kernel, 1, dilations[b] * (kernel - 1) / 2, dilations[b], true);
        blocks["convs2." + i] = std::make_shared<Conv1D>(channels, channels, kernel, 1, kernel / 2, 1, true);
    }
}

// Three residual steps in sequence, each activation, dilated convolution, activation, plain
// convolution. The sum of one step is the input of the next, so the dilations act one after
// another and not side by side.
dade_tensor * AMPBlock1::forward(DADERunnerContext * ctx, dade_tensor * x) {
    for (int b = 0; b < 3; ++b) {
        const std::string i = std::to_string(b);
        dade_tensor *     h = child_block<Activation1D>(*this, "acts1." + i)->forward(ctx, x);
        h                   = child_block<Conv1D>(*this, "convs1." + i)->forward(ctx, h);
        h                   = child_block<Activation1D>(*this, "acts2." + i)->forward(ctx, h);
        h                   = child_block<Conv1D>(*this, "convs2." + i)->forward(ctx, h);
        x                   = dade_add(ctx->dade_ctx, x, dade_reshape_4d(ctx->dade_ctx, h, h->ne[0], h->ne[1], 1, 1));
    }
    return x;
}

// -- the generator --

Vocoder::Vocoder(const LTXAudioVAEConfig & config, bool bwe, bool clamp_output) :
    config(config),
    bwe(bwe),
    clamp_output(clamp_output) {
    // bwe switches the whole set of sizes at once. Rates and kernel sizes are read with the same
    // stage index, resblock kernels and dilations with the same block index, so the lists of a
    // pair must match in length.
    const int32_t  mels    = bwe ? config.bwe_mel_bins : config.mel_bins;
    const int64_t  width   = bwe ? config.bwe_upsample_initial_channel : config.upsample_initial_channel;
    const auto &   rates   = bwe ? config.bwe_upsample_rates : config.upsample_rates;
    const auto &   kernels = bwe ? config.bwe_upsample_kernel_sizes : config.upsample_kernel_sizes;
    const auto &   rk      = bwe ? config.bwe_resblock_kernel_sizes : config.resblock_kernel_sizes;
    const auto &   rd      = bwe ? config.bwe_resblock_dilation_sizes : config.resblock_dilation_sizes;
    const size_t   K       = rk.size();
    stages                 = rates.size();
    // The input width counts the mel bins of all audio channels, because prepare_input stacks them
    // on one axis; the mel's ne[2] therefore has to equal config.out_channels.
    blocks["conv_pre"]     = std::make_shared<Conv1D>(int64_t(mels) * config.out_channels, width, 7, 1, 3, 1, true);
    int64_t in             = width;
    for (size_t i = 0; i < stages; ++i) {
        // The width halves with each stage: 512 gives 256, 128, 64. This padding makes a stage
        // lengthen the signal by exactly its rate when kernel minus rate is even.
        const int64_t out = width >> (i + 1);
        blocks["ups." + std::to_string(i)] =
            std::make_shared<ConvTranspose1D>(in, out, kernels[i], rates[i], (kernels[i] - rates[i]) / 2, true);
        for (size_t j = 0; j < K; ++j) {
            // Blocks are numbered straight through all stages: with K = 3, block 2 of stage 1 is
            // resblocks.5. forward computes the same index.
            blocks["resblocks." + std::to_string(i * K + j)] = std::make_shared<AMPBlock1>(out, rk[j], rd[j]);
        }
        in = out;
    }
    // After the loop, in holds the width of the last stage, or the initial width when there are no
    // stages.
    blocks["act_post"]  = std::make_shared<Activation1D>(in);
    blocks["conv_post"] = std::make_shared<Conv1D>(in, config.out_channels, 7, 1, 3, 1, false);
}

dade_tensor * Vocoder::prepare_input(DADERunnerContext * ctx, dade_tensor * mel) {
    dade_context * c = ctx->dade_ctx;
    // Time has to come first for the 1-D convolutions. The copy makes the permuted data
    // contiguous, so the reshape can put all bins of audio channel 0 before those of channel 1:
    // with M = 4, row 5 is bin 1 of channel 1.
    dade_tensor *  x = dade_ext_cont(c, dade_ext_torch_permute(c, mel, 1, 0, 2, 3));  // [F, M, channels, 1]
    return dade_reshape_4d(c, x, x->ne[0], x->ne[1] * x->ne[2], 1, 1);
}

dade_tensor * Vocoder::forward(DADERunnerContext * ctx, dade_tensor * mel) {
    dade_context * c = ctx->dade_ctx;
    const size_t   K = (bwe ? config.bwe_resblock_kernel_sizes : config.resblock_kernel_sizes).size();
    dade_tensor *  x = child_block<Conv1D>(*this, "conv_pre")->forward(ctx, prepare_input(ctx, mel));
    x                = dade_reshape_4d(c, x, x->ne[0], x->ne[1], 1, 1);
    for (size_t i = 0; i < stages; ++i) {
        x               = child_block<ConvTranspose1D>(*this, "ups." + std::to_string(i))->forward(ctx, x);
        // All K blocks of a stage read the same x, and s collects their sum. Dividing by K
        // afterwards gives the mean, so the level does not grow with the number of blocks. K must
        // be at least 1, or s stays null.
        dade_tensor * s = nullptr;
        for (size_t j = 0; j < K; ++j) {
            dade_tensor * r = child_block<AMPBlock1>(*this, "resblocks." + std::to_string(i * K + j))->forward(ctx, x);
            s               = s == nullptr ? r : dade_add(c, s, r);
        }
        x = dade_scale(c, s, 1.0f / float(K));
    }
    x = child_block<Activation1D>(*this, "act_post")->forward(ctx, x);
    x = child_block<Conv1D>(*this, "conv_post")->forward(ctx, x);
    x = dade_reshape_4d(c, x, x->ne[0], x->ne[1], 1, 1);
    return clamp_output ? dade_clamp(c, x, -1.0f, 1.0f) : x;
}

} // namespace LTXV
