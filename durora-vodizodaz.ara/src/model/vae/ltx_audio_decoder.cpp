// The LTX audio decoder, the bandwidth extension, the root block that
// joins them with the vocoder into one graph, and the runner.
//
// The decoder works on a (frequency × time) plane: every convolution pads
// two time rows in front and none behind, and each ×2 upsampling drops its
// first row, so T latent frames give 4T - 3 mel frames and a later latent
// frame never changes an earlier mel frame. The extension analyses the
// 16 kHz waveform causally (432 zeros in front, hop 80), lets its
// generator make a 48 kHz residual from the log-mel and adds the waveform
// resampled by the host-computed windowed-sinc filter.
#include "model/vae/ltx_audio_decoder.h"

#include "core/dade_extend.h"
#include "model/diffusion/ltxv/ltxv_blocks.h"
#include "core/log.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace LTXV {

namespace {

// The product is taken in 64 bits, because both factors are 32-bit values that come from the file.
int64_t level_width(const LTXAudioVAEConfig & c, size_t l) {
    return int64_t(c.base_channels) * c.channel_multipliers[l];
}

}  // namespace

// -- decoder blocks --

HeightCausalConv2D::HeightCausalConv2D(int64_t in_channels, int64_t out_channels, int kernel_height,
                                       int kernel_width) :
    kernel_height(kernel_height),
    kernel_width(kernel_width) {
    auto conv = std::make_shared<Conv2d>(in_channels, out_channels, std::make_pair(kernel_height, kernel_width));
    // F16 patches leave about 1e-3 of the mel's scale, which the vocoder magnifies
    conv->f32      = true;
    // The child's name becomes part of the tensor name, as in "conv_in.conv.weight", which is also
    // the form the configuration detection looks for. Renaming it would stop the weights from
    // being found.
    blocks["conv"] = conv;
}

// Axis 0 is frequency and is padded on both sides; axis 1 is time and is padded in front only. A
// 3×3 kernel adds one bin on each side and two rows before the first, so the output keeps the
// input's size and row t reads rows t - 2 to t. A 1×1 kernel adds nothing.
dade_tensor * HeightCausalConv2D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    const int front = (kernel_width - 1) / 2;
    x = dade_ext_pad_ext(ctx->dade_ctx, ctx->backend, x, front, kernel_width - 1 - front, kernel_height - 1, 0, 0, 0,
                         0, 0, false, false);
    return child_block<Conv2d>(*this, "conv")->forward(ctx, x);
}

dade_tensor * PixelNorm2D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // The RMS norm works along axis 0, so the channels are moved there and back afterwards. Each
    // frequency and time position is scaled by its own channels alone, so no later frame can
    // influence an earlier one. The copies are needed because a permuted view is not contiguous in
    // memory.
    dade_tensor *  y = dade_ext_cont(c, dade_ext_torch_permute(c, x, 2, 0, 1, 3));  // [C, W, H, N]
    y                = dade_rms_norm(c, y, eps);
    return dade_ext_cont(c, dade_ext_torch_permute(c, y, 1, 2, 0, 3));
}

AudioResnetBlock2D::AudioResnetBlock2D(int64_t in_channels, int64_t out_channels) :
    in_channels(in_channels),
    out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<PixelNorm2D>();
    blocks["conv1"] = std::make_shared<HeightCausalConv2D>(in_channels, out_channels, 3, 3);
    blocks["norm2"] = std::make_shared<PixelNorm2D>();
    blocks["conv2"] = std::make_shared<HeightCausalConv2D>(out_channels, out_channels, 3, 3);
    // The shortcut convolution exists only when the channel count changes. The forward pass tests
    // the same condition, and the two must stay in step or it would ask for a child that was never
    // made.
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] = std::make_shared<HeightCausalConv2D>(in_channels, out_channels, 1, 1);
    }
}

dade_tensor * AudioResnetBlock2D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // The activation may overwrite its input because the norm returns a fresh tensor. The block's
    // own input x stays intact, which the shortcut at the end depends on.
    dade_tensor *  h = dade_silu_inplace(c, child_block<PixelNorm2D>(*this, "norm1")->forward(ctx, x));
    h                = child_block<HeightCausalConv2D>(*this, "conv1")->forward(ctx, h);
    h                = dade_silu_inplace(c, child_block<PixelNorm2D>(*this, "norm2")->forward(ctx, h));
    h                = child_block<HeightCausalConv2D>(*this, "conv2")->forward(ctx, h);
    dade_tensor * s  = in_channels != out_channels ? child_block<HeightCausalConv2D>(*this, "nin_shortcut")->forward(ctx, x) : x;
    return dade_add(c, s, h);
}

AudioUpsample2D::AudioUpsample2D(int64_t channels) {
    blocks["conv"] = std::make_shared<HeightCausalConv2D>(channels, channels, 3, 3);
}

dade_tensor * AudioUpsample2D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    x                = dade_upscale(c, x, 2, DADE_SCALE_MODE_NEAREST);
    x                = child_block<HeightCausalConv2D>(*this, "conv")->forward(ctx, x);
    // Doubling repeats each row, so T rows become 2T, and dropping the first leaves 2T - 1: the
    // first frame stands for one output row and each later one for two. Five latent frames become
    // 9 and then 17. The kept row j reads doubled rows up to j + 1, which come from source row (j
    // + 1) / 2 or earlier, so row 0 still depends on the first frame alone.
    return dade_ext_slice(c, x, 1, 1, x->ne[1], true);
}

// Levels are built from the highest index down, in the order the forward pass runs them. The
// configuration must have at least one level, which decode_refusal ensures for the runner.
AudioDecoder::AudioDecoder(const LTXAudioVAEConfig & config) : config(config) {
    const size_t  L   = config.channel_multipliers.size();
    const int64_t top = level_width(config, L - 1);
    blocks["conv_in"]     = std::make_shared<HeightCausalConv2D>(config.latent_channels, top, 3, 3);
    blocks["mid.block_1"] = std::make_shared<AudioResnetBlock2D>(top, top);
    blocks["mid.block_2"] = std::make_shared<AudioResnetBlock2D>(top, top);
    int64_t width         = top;
    // The test decrements l after comparing it, so the unsigned index visits L - 1 down to 0
    // without wrapping. The running width carries over from level to level, and only a level's
    // first block changes it: with base 128 and multipliers 1, 2, 4 the blocks go 512 → 512, then
    // 512 → 256, then 256 → 128.
    for (size_t l = L; l-- > 0;) {
        const std::string p = "up." + std::to_string(l);
        const int64_t     w = level_width(config, l);
        for (int32_t i = 0; i <= config.num_res_blocks; ++i) {
            blocks[p + ".block." + std::to_string(i)] = std::make_shared<AudioResnetBlock2D>(width, w);
            width                                     = w;
        }
        // Level 0 has no upsampling, so L levels double the plane L - 1 times. The mel bin check
        // in decode_refusal counts on the same number.
        if (l != 0) {
            blocks[p + ".upsample"] = std::make_shared<AudioUpsample2D>(w);
        }
    }
    blocks["norm_out"] = std::make_shared<PixelNorm2D>();
    blocks["conv_out"] = std::make_shared<HeightCausalConv2D>(width, config.out_channels, 3, 3);
}

// Undoes the latent's normalisation as x · std + mean, with one pair of values per frequency bin
// and channel. The latent comes as [F, T, C, N]; bringing the channels next to the bins lets both
// axes merge into one of length F · C that lines up with the statistics. Bin 3 of channel 2 with F
// = 16 uses entry 2 · 16 + 3 = 35. Every time frame shares the same statistics.
dade_tensor * AudioDecoder::denormalize_latent(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * mean,
                                               dade_tensor * std) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  F = z->ne[0], T = z->ne[1], C = z->ne[2], N = z->ne[3];
    dade_tensor *  x = dade_ext_cont(c, dade_ext_torch_permute(c, z, 0, 2, 1, 3));  // [F, C, T, N]
    x                = dade_reshape_4d(c, x, F * C, T, 1, N);
    x                = dade_mul(c, x, dade_reshape_4d(c, std, F * C, 1, 1, 1));
    x                = dade_add(c, x, dade_reshape_4d(c, mean, F * C, 1, 1, 1));
    x                = dade_reshape_4d(c, x, F, C, T, N);
    return dade_ext_cont(c, dade_ext_torch_permute(c, x, 0, 2, 1, 3));
}

dade_tensor * AudioDecoder::forward(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * mean, dade_tensor * std,
                                    int64_t target_frames, int64_t target_mel_bins) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  x = denormalize_latent(ctx, z, mean, std);
    x                = child_block<HeightCausalConv2D>(*this, "conv_in")->forward(ctx, x);
    x                = child_block<AudioResnetBlock2D>(*this, "mid.block_1")->forward(ctx, x);
    x                = child_block<AudioResnetBlock2D>(*this, "mid.block_2")->forward(ctx, x);
    // The loop bounds and child names repeat those of the constructor, so a change to one has to
    // be made in the other.
    for (size_t l = config.channel_multipliers.size(); l-- > 0;) {
        const std::string p = "up." + std::to_string(l);
        for (int32_t i = 0; i <= config.num_res_blocks; ++i) {
            x = child_block<AudioResnetBlock2D>(*this, p + ".block." + std::to_string(i))->forward(ctx, x);
        }
        if (l != 0) {
            x = child_block<AudioUpsample2D>(*this, p + ".upsample")->forward(ctx, x);
        }
    }
    x = dade_silu_inplace(c, child_block<PixelNorm2D>(*this, "norm_out")->forward(ctx, x));
    x = child_block<HeightCausalConv2D>(*this, "conv_out")->forward(ctx, x);
    // The min makes both cuts trim only: a plane already smaller than the target passes unchanged
    // instead of being sliced past its end. Extra upsampling levels would otherwise hand the
    // vocoder more bins than it reads.
    x = dade_ext_slice(c, x, 0, 0, std::min(x->ne[0], target_mel_bins), true);
    return dade_ext_slice(c, x, 1, 0, std::min(x->ne[1], target_frames), true);
}

// -- bandwidth extension --

std::vector<float> bwe_resampling_filter(int ratio) {
    const double       pi = 3.14159265358979323846;
    std::vector<float> taps(size_t(14 * ratio + 1));
    for (int i = 0; i <= 14 * ratio; ++i) {
        const double t = (double(i) / ratio - 7.0) * 0.99;
        const double u = std::cos(pi / 12.0 * std::clamp(t, -6.0, 6.0));
        // At the centre, i = 7 · ratio, t is exactly zero and sin(pi t) / (pi t) would be 0 / 0,
        // so its limit of 1 is used.
        const double s = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
        taps[size_t(i)] = float(u * u * s * 0.99 / ratio);
    }
    return taps;
}

// Computes a short-time Fourier transform as a strided convolution: the basis holds P filters of W
// samples, the first half giving the real parts and the second half the imaginary ones. Their
// magnitudes are mapped to mel bands and logged. The result is [mels, frames, channels, batch].
dade_tensor * bwe_log_mel(DADERunnerContext * ctx, dade_tensor * waveform, dade_tensor * forward_basis,
                          dade_tensor * mel_basis, int hop) {
    dade_context * c = ctx->dade_ctx;
    DADE_ASSERT(c != nullptr);
    DADE_ASSERT(waveform != nullptr);
    DADE_ASSERT(waveform->type == DADE_TYPE_F32);
    DADE_ASSERT(forward_basis->type == DADE_TYPE_F32);
    DADE_ASSERT(mel_basis->type == DADE_TYPE_F32);
    DADE_ASSERT(forward_basis->ne[1] == 1);
    const int64_t W = forward_basis->ne[0], P = forward_basis->ne[2], n_mels = mel_basis->ne[1];
    const int64_t S = waveform->ne[0], channels = waveform->ne[1], batch = waveform->ne[2];
    // Padding the front with W - hop zeros makes frame n end at sample n · hop + hop - 1, so it
    // never looks past its own hop. It also makes the frame count S / hop: with W = 512 and hop
    // 80, 160 samples become 592 and give (592 - 512) / 80 + 1 = 2 frames.
    const int64_t left        = W - hop;
    const int64_t length      = left >= 1 ? S + left : S;
    const int64_t frame_count = length < W ? 0 : (length - W) / hop + 1;
    const int64_t n_freqs     = P / 2;
    DADE_ASSERT(P % 2 == 0);
    DADE_ASSERT(mel_basis->ne[0] == n_freqs);
    DADE_ASSERT(waveform->ne[3] == 1);
    DADE_ASSERT(frame_count > 0);
    // Channels are folded into the batch axis because the basis takes a single input channel. Each
    // channel is thus analysed on its own, and the final reshape separates them again.
    dade_tensor * x = dade_reshape_3d(c, dade_ext_cont(c, waveform), S, 1, channels * batch);
    if (left > 0) {
        x = dade_ext_pad_ext(c, ctx->backend, x, int(left), 0, 0, 0, 0, 0, 0, 0, false, false);
    }
    dade_tensor * frames = dade_ext_conv_1d(c, x, forward_basis, nullptr, hop, 0, 1, 1, true);  // [N, P, C·B]
    DADE_ASSERT(frames->ne[0] == frame_count);
    DADE_ASSERT(frames->ne[1] == P);
    DADE_ASSERT(frames->ne[2] == channels * batch);
    dade_tensor * re  = dade_ext_slice(c, frames, 1, 0, n_freqs, true);
    dade_tensor * im  = dade_ext_slice(c, frames, 1, n_freqs, P, true);
    dade_tensor * mag = dade_sqrt(c, dade_add(c, dade_sqr(c, re), dade_sqr(c, im)));
    // Matrix multiplication contracts axis 0 of both operands, so the frequencies must come first
    // to meet those of mel_basis.
    mag               = dade_ext_cont(c, dade_ext_torch_permute(c, mag, 1, 0, 2, 3));  // [P/2, N, C·B]
    dade_tensor * mel = dade_mul_mat(c, mel_basis, mag);  // [n_mels, N, C·B]
    // The floor keeps silence finite: a zero magnitude becomes log(1e-5), about -11.5, instead of
    // minus infinity. The upper bound is the largest float and so caps nothing.
    mel = dade_log(c, dade_clamp(c, mel, 1e-5f, std::numeric_limits<float>::max()));
    return dade_reshape_4d(c, mel, n_mels, frame_count, channels, batch);
}

dade_tensor * bwe_skip(DADERunnerContext * ctx, dade_tensor * waveform, dade_tensor * filter, int ratio) {
    dade_context * c = ctx->dade_ctx;
    DADE_ASSERT(c != nullptr);
    DADE_ASSERT(waveform->ne[3] == 1);
    const int64_t S = waveform->ne[0], channels = waveform->ne[1], batch = waveform->ne[2];
    // No resampling is needed at a ratio of 1, so the input tensor itself is returned and the
    // filter is never read.
    if (ratio < 2) {
        return waveform;
    }
    const int64_t kernel_size = 14 * int64_t(ratio) + 1;
    DADE_ASSERT(filter->ne[0] == kernel_size);
    dade_tensor * x = dade_reshape_4d(c, dade_ext_cont(c, waveform), S, channels * batch, 1, 1);
    // Seven repeated edge samples on each side give the filter, which reaches 7 · ratio outputs
    // either way, real values to work on at the clip's ends instead of zeros.
    x               = replicate_pad_1d(ctx, x, 7, 7);
    x = depthwise_conv_transpose1d(c, x, dade_reshape_4d(c, filter, kernel_size, 1, 1, 1), ratio);
    // The transposed convolution returns (S + 27) · ratio + 1 samples, and input sample k has its
    // peak at (k + 14) · ratio. Cutting from 14 · ratio therefore puts sample k at k · ratio and
    // leaves exactly S · ratio. With S = 80 and ratio 3, 322 samples are cut to the range 42 to
    // 282, which holds 240.
    x = dade_ext_slice(c, x, 0, 14 * int64_t(ratio), x->ne[0] - (13 * int64_t(ratio) + 1), true);
    return dade_reshape_3d(c, x, ratio * S, channels, batch);
}

// -- root --

LTXAudioVAE::LTXAudioVAE(const LTXAudioVAEConfig & config) : config(config) {
    // The block names are the tensor name prefixes of the weights. The generator is made only with
    // the extension on, the same condition that guards its parameters and its use in decode.
    blocks["audio_vae.decoder"] = std::make_shared<AudioDecoder>(config);
    blocks["vocoder.vocoder"]   = std::make_shared<Vocoder>(config, false, true);
    if (config.has_bwe) {
        blocks["vocoder.bwe_generator"] = std::make_shared<Vocoder>(config, true, false);
    }
}

// Shapes come from the configuration, not from the tensor map passed in. The statistics have one
// entry per bin and channel, the layout denormalize_latent reshapes. The Fourier basis has 2 ·
// (half + 1) filters, real and imaginary, so half of them matches the first axis of mel_basis as
// bwe_log_mel asserts.
void LTXAudioVAE::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    const int64_t n = int64_t(config.latent_channels) * config.latent_frequency_bins;
    params["audio_vae.per_channel_statistics.mean-of-means"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    params["audio_vae.per_channel_statistics.std-of-means"]  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    if (config.has_bwe) {
        const int64_t half = config.bwe_n_fft / 2;
        params["vocoder.mel_stft.mel_basis"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, half + 1, config.bwe_mel_bins);
        params["vocoder.mel_stft.stft_fn.forward_basis"] =
            dade_new_tensor_3d(ctx, DADE_TYPE_F32, config.bwe_n_fft, 1, 2 * half + 2);
        params["vocoder.mel_stft.stft_fn.inverse_basis"] =
            dade_new_tensor_3d(ctx, DADE_TYPE_F32, config.bwe_n_fft, 1, 2 * half + 2);
    }
}

dade_tensor * LTXAudioVAE::extend_bandwidth(DADERunnerContext * ctx, dade_tensor * wave, dade_tensor * filter) {
    dade_context * c = ctx->dade_ctx;
    DADE_ASSERT(filter != nullptr);
    dade_tensor * mel_basis  = params["vocoder.mel_stft.mel_basis"];
    dade_tensor * stft_basis = params["vocoder.mel_stft.stft_fn.forward_basis"];
    DADE_ASSERT(mel_basis != nullptr && stft_basis != nullptr);
    const int     hop   = config.bwe_hop_length;
    // Integer division, so the output rate should be a whole multiple of the input rate: 48000 /
    // 16000 = 3.
    const int     R     = config.bwe_output_sample_rate / config.bwe_input_sample_rate;
    const int64_t S     = wave->ne[0];
    dade_tensor * h     = wave;
    // The waveform is filled up with zeros to whole hops, since a shorter tail would get no mel
    // frame and the generator's residual would end before the resampled waveform. With hop 80,
    // 1000 samples become 1040, which is 13 frames.
    if (S % hop != 0) {
        h = dade_pad(c, h, int(hop - S % hop), 0, 0, 0);
    }
    dade_tensor * logmel = bwe_log_mel(ctx, h, stft_basis, mel_basis, hop);
    dade_tensor * r      = child_block<Vocoder>(*this, "vocoder.bwe_generator")->forward(ctx, logmel);
    // The skip path resamples the padded waveform, not the original, so that its length agrees
    // with the residual's when the two are added. The sum is then limited to the range -1 to 1.
    dade_tensor * skip   = bwe_skip(ctx, h, filter, R);
    dade_tensor * out    = dade_clamp(c, dade_add(c, dade_reshape_3d(c, r, r->ne[0], r->ne[1], 1),
                                                  dade_reshape_3d(c, skip, skip->ne[0], skip->ne[1], 1)),
                                      -1.0f, 1.0f);
    // Takes off what the padding added, counted at the output rate: 1040 samples at ratio 3 give
    // 3120, cut back to 3000 for an input of 1000.
    const int64_t target = int64_t(R) * S;
    if (out->ne[0] != target) {
        DADE_ASSERT(out->ne[0] > target);
        out = dade_ext_slice(c, out, 0, 0, target, true);
    }
    return out;
}

// Runs latent → mel → waveform, then the extension if present. Time is axis 1 of the latent, and
// 4T - 3 is the length after two doublings that each drop a row: T = 5 asks for 17 mel frames. The
// filter may be null only when the configuration has no extension.
dade_tensor * LTXAudioVAE::decode(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * bwe_skip_filter) {
    const int32_t T    = int32_t(z->ne[1]);
    dade_tensor * mean = params["audio_vae.per_channel_statistics.mean-of-means"];
    dade_tensor * std  = params["audio_vae.per_channel_statistics.std-of-means"];
    dade_tensor * mel  = child_block<AudioDecoder>(*this, "audio_vae.decoder")->forward(ctx, z, mean, std, 4 * int64_t(T) - 3,
                                                                                 config.mel_bins);
    dade_tensor * wave = child_block<Vocoder>(*this, "vocoder.vocoder")->forward(ctx, mel);
    if (config.has_bwe) {
        wave = extend_bandwidth(ctx, wave, bwe_skip_filter);
    }
    return wave;
}

// -- runner --

namespace {

// Turns a refusal into an exception while the runner is still being constructed, so an undecodable
// configuration never reaches model.init or a decode.
LTXAudioVAEConfig checked_config(const TensorStorageMap & tensors) {
    LTXAudioVAEConfig c       = LTXAudioVAEConfig::detect_from_weights(tensors, "");
    const std::string refusal = decode_refusal(c);
    if (!refusal.empty()) {
        throw BlockLoadError("ltx audio vae: " + refusal);
    }
    return c;
}

}  // namespace

LTXAudioVAERunner::LTXAudioVAERunner(dade_backend_t backend, const TensorStorageMap & tensors,
                                     const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency) :
    AudioVAERunner(backend, std::move(residency)),
    config(checked_config(tensors)),
    model(config),
    prefix(prefix) {
    model.init(params_ctx, tensors, prefix);
    // The filter is computed once on the host and kept as a member; each decode uploads it again
    // as a graph input.
    if (config.has_bwe) {
        const std::vector<float> taps =
            bwe_resampling_filter(config.bwe_output_sample_rate / config.bwe_input_sample_rate);
        bwe_filter = dv::Tensor<float>({ int64_t(taps.size()) });
        std::copy(taps.begin(), taps.end(), bwe_filter.data());
    }
}

void LTXAudioVAERunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

size_t LTXAudioVAERunner::get_params_mem_size() {
    return model.get_params_mem_size();
}

int LTXAudioVAERunner::output_sample_rate() const {
    return LTXV::output_sample_rate(config);
}

dv::Tensor<float> LTXAudioVAERunner::decode(int n_threads, const dv::Tensor<float> & latent) {
    const auto start = std::chrono::steady_clock::now();
    DADE_ASSERT(latent.dim() > 0 && latent.dim() <= 5);
    // The graph and its input tensors are created inside this callback, which is handed to
    // compute. The latent and the stored filter outlive that call, so their data can be read at
    // any point during it.
    auto get_graph = [&]() -> dade_cgraph * {
        const std::vector<int64_t> & e = latent.shape();
        int64_t ne[4] = { 1, 1, 1, 1 };
        // Missing axes count as 1, and a fifth axis is multiplied into the fourth because the
        // tensor has only four: a latent of shape {16, 5, 8, 1, 1} becomes [16, 5, 8, 1], that is
        // bins, frames, channels and batch.
        for (size_t i = 0; i < e.size(); ++i) {
            ne[std::min<size_t>(i, 3)] *= e[i];
        }
        dade_tensor * z = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
        set_backend_tensor_data(z, latent.data());
        dade_tensor * filter = nullptr;
        if (config.has_bwe) {
            filter = dade_new_tensor_1d(compute_ctx, DADE_TYPE_F32, bwe_filter.numel());
            set_backend_tensor_data(filter, bwe_filter.data());
        }
        // Decoder, vocoder and extension all go into this one graph, so its node capacity has to
        // cover the three together.
        dade_cgraph *     gf  = new_graph_custom(655360);
        DADERunnerContext ctx = get_context(gf);
        dade_build_forward_expand(gf, model.decode(&ctx, z, filter));
        return gf;
    };
    std::optional<dv::Tensor<float>> out = DADERunner::compute(get_graph, n_threads, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("ltx audio vae decode completed, taking %.2fs", seconds);
    return restore_trailing_singleton_dims(std::move(out), 4);
}

} // namespace LTXV
