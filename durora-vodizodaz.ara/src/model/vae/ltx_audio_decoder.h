// The LTX audio decoder path: sound latents [16, T, 8] to a mel spectrogram
// [64, 4T - 3, 2] through a decoder whose convolutions see only the current
// and earlier time rows, the mel to a 16 kHz waveform through the
// anti-aliased vocoder, and, when the weights carry the bandwidth-extension
// generator, that waveform to 48 kHz stereo.
//
// The one idea: every piece is a 1-D or 2-D convolution, so the whole path
// is one graph. The vocoder's Snake-beta activations run at twice the rate
// between a zero-stuffed transposed convolution and a strided low-pass; the
// extension's short-time analysis is a strided convolution by a stored
// windowed-DFT basis, and its skip path a 43-tap windowed-sinc resampler
// computed once on the host.
//
// Widths are read from the weights (detect_from_weights); a file whose
// lists the vocoder cannot decode, or whose level names or widths are
// malformed, fails the load with a message naming the tensor or the list.
#pragma once

#include "model/common/dade_block.h"
#include "model/vae/audio_vae.h"
#include "model/vae/ltx_audio_vae.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LTXV {

struct LTXAudioVAEConfig {
    int32_t                           sample_rate              = 16000;
    int32_t                           hop_length               = 160;
    int32_t                           n_fft                    = 1024;
    int32_t                           mel_bins                 = 64;
    int32_t                           latent_channels          = 8;
    int32_t                           latent_frequency_bins    = 16;
    int32_t                           out_channels             = 2;
    int32_t                           base_channels            = 128;
    std::vector<int32_t>              channel_multipliers      = { 1, 2, 4 };
    int32_t                           num_res_blocks           = 2;
    int32_t                           upsample_initial_channel = 1536;
    std::vector<int32_t>              upsample_rates           = { 5, 2, 2, 2, 2, 2 };
    std::vector<int32_t>              upsample_kernel_sizes    = { 11, 4, 4, 4, 4, 4 };
    std::vector<int32_t>              resblock_kernel_sizes    = { 3, 7, 11 };
    std::vector<std::vector<int32_t>> resblock_dilation_sizes  = { { 1, 3, 5 }, { 1, 3, 5 }, { 1, 3, 5 } };
    bool                              has_bwe                  = false;
    int32_t                           bwe_input_sample_rate    = 16000;
    int32_t                           bwe_output_sample_rate   = 48000;
    int32_t                           bwe_hop_length           = 80;
    int32_t                           bwe_n_fft                = 512;
    int32_t                           bwe_mel_bins             = 64;
    int32_t                           bwe_upsample_initial_channel = 512;
    std::vector<int32_t>              bwe_upsample_rates           = { 6, 5, 2, 2, 2 };
    std::vector<int32_t>              bwe_upsample_kernel_sizes    = { 12, 11, 4, 4, 4 };
    std::vector<int32_t>              bwe_resblock_kernel_sizes    = { 3, 7, 11 };
    std::vector<std::vector<int32_t>> bwe_resblock_dilation_sizes  = { { 1, 3, 5 }, { 1, 3, 5 }, { 1, 3, 5 } };

    // The settings the names and shapes of the tensors declare; the
    // defaults when any of the five anchor tensors is missing. Throws
    // BlockLoadError for a decoder level whose index is not a decimal
    // number or whose width is not positive.
    static LTXAudioVAEConfig detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix);
};

// Why the path cannot be built from this configuration (empty: it can):
// kernels and rates of different lengths, AMP blocks without three kernels
// or dilations, widths that are not positive or halve to nothing.
std::string decode_refusal(const LTXAudioVAEConfig & config);

// Samples out per mel frame of the vocoder (the product of its rates).
int64_t vocoder_hop(const LTXAudioVAEConfig & config);
// The output rate: 48 kHz with the extension, else the vocoder's.
int32_t output_sample_rate(const LTXAudioVAEConfig & config);

// -- the decoder --

// Zero padding of (kw - 1) / 2 and the rest along frequency and kh - 1 rows
// in front along time, then the convolution "conv"; width and height kept.
class HeightCausalConv2D : public UnaryBlock {
  public:
    HeightCausalConv2D(int64_t in_channels, int64_t out_channels, int kernel_height, int kernel_width);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int kernel_height;
    int kernel_width;
};

// Each position's channels over their root mean square; no scale.
class PixelNorm2D : public UnaryBlock {
  public:
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    float eps = 1e-6f;
};

class AudioResnetBlock2D : public UnaryBlock {
  public:
    AudioResnetBlock2D(int64_t in_channels, int64_t out_channels);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t in_channels;
    int64_t out_channels;
};

// Nearest ×2 in both axes, the convolution, the first time row dropped:
// [W, H, C] -> [2W, 2H - 1, C].
class AudioUpsample2D : public UnaryBlock {
  public:
    explicit AudioUpsample2D(int64_t channels);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class AudioDecoder : public DADEBlock {
  public:
    explicit AudioDecoder(const LTXAudioVAEConfig & config);
    // z [F, T, C, 1] -> mel [mel bins, frames, out_channels, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * mean, dade_tensor * std,
                          int64_t target_frames, int64_t target_mel_bins);
    // x · std + mean with the statistics indexed channel-major (c · F + f).
    dade_tensor * denormalize_latent(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * mean, dade_tensor * std);

    LTXAudioVAEConfig config;
};

// -- the vocoder --

// [kernel, in, out] in the stored type; "bias" [out] F32 when on.
class Conv1D : public UnaryBlock {
  public:
    Conv1D(int64_t in_channels, int64_t out_channels, int kernel, int stride, int padding, int dilation, bool bias);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t     in_channels;
    int64_t     out_channels;
    int         kernel, stride, padding, dilation;
    bool        bias;
    std::string prefix;
};

// [kernel, out, in] F32: (L - 1) · stride + kernel - 2 · padding samples.
class ConvTranspose1D : public UnaryBlock {
  public:
    ConvTranspose1D(int64_t in_channels, int64_t out_channels, int kernel, int stride, int padding, bool bias);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t in_channels;
    int64_t out_channels;
    int     kernel, stride, padding;
    bool    bias;
};

// x + sin(x · e^alpha)² / (e^beta + 1e-9), per channel.
class SnakeBeta1D : public UnaryBlock {
  public:
    explicit SnakeBeta1D(int64_t channels) : channels(channels) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t channels;
    float   eps = 1e-9f;
};

// Snake-beta at twice the rate: upsampled by the stored 12-tap
// "upsample.filter", activated, low-passed by "downsample.lowpass.filter"
// and taken every second sample. x [T, C, 1, 1] -> [T, C, 1, 1]. With F32
// filters it is one node (snake_beta_resampled); forward_steps builds the
// same steps as separate nodes (padding, zero-stuffing, the two
// convolutions through im2col and the activation), with the same bits.
class Activation1D : public UnaryBlock {
  public:
    explicit Activation1D(int64_t channels);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
    dade_tensor * forward_steps(DADERunnerContext * ctx, dade_tensor * x);

    int64_t channels;
    int     up_ratio = 2, down_ratio = 2, up_kernel = 12, down_kernel = 12;
};

// Three residual pairs of (activation, dilated convolution, activation,
// convolution).
class AMPBlock1 : public UnaryBlock {
  public:
    AMPBlock1(int64_t channels, int kernel, const std::vector<int32_t> & dilations);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t              channels;
    std::vector<int32_t> dilations;
};

class Vocoder : public DADEBlock {
  public:
    Vocoder(const LTXAudioVAEConfig & config, bool bwe, bool clamp_output);
    // mel [M, F, out_channels, 1] -> [F · Π rates, out_channels, 1, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * mel);
    // [F, out_channels · M, 1, 1]: input channel = audio channel · M + bin
    dade_tensor * prepare_input(DADERunnerContext * ctx, dade_tensor * mel);

    LTXAudioVAEConfig config;
    bool              bwe;
    bool              clamp_output;
    size_t            stages = 0;
};

// -- the bandwidth extension --

// The 14R + 1 windowed-sinc taps of the ×R resampler (R = out / in rate).
std::vector<float> bwe_resampling_filter(int ratio);
// Log of the clamped mel projection of the causal windowed-DFT magnitude:
// waveform [S, C, 1, 1] (S a multiple of hop) -> [mels, S / hop, C, 1].
dade_tensor * bwe_log_mel(DADERunnerContext * ctx, dade_tensor * waveform, dade_tensor * forward_basis,
                          dade_tensor * mel_basis, int hop);
// The ×R skip path: [S, C, 1, 1] -> [R · S, C, 1].
dade_tensor * bwe_skip(DADERunnerContext * ctx, dade_tensor * waveform, dade_tensor * filter, int ratio);

// -- the root block and its runner --

class LTXAudioVAE : public DADEBlock {
  public:
    explicit LTXAudioVAE(const LTXAudioVAEConfig & config);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // z [16, T, 8, 1] -> waveform [samples, 2, 1, 1]
    dade_tensor * decode(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * bwe_skip_filter);
    // The extension of a vocoder waveform [S, C, 1, 1] to [3S, C, 1].
    dade_tensor * extend_bandwidth(DADERunnerContext * ctx, dade_tensor * wave, dade_tensor * bwe_skip_filter);

    LTXAudioVAEConfig config;
};

// The longest sound latent a decode takes: one hour at 25 latent frames a
// second, so the waveform's size is bounded before anything is allocated.
constexpr int64_t kMaxSoundLatentFrames = 3600 * 25;

class LTXAudioVAERunner : public AudioVAERunner {
  public:
    // Throws BlockLoadError when the weights declare a path that cannot be
    // decoded (decode_refusal) or a malformed level.
    LTXAudioVAERunner(dade_backend_t backend, const TensorStorageMap & tensors, const std::string & prefix,
                      std::shared_ptr<DeviceResidencyManager> residency = nullptr);

    std::string       get_desc() override { return "ltx_audio_vae"; }
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    size_t            get_params_mem_size() override;
    // latent [16, T, 8, 1] -> [samples, 2, 1, 1]; empty on failure.
    dv::Tensor<float> decode(int n_threads, const dv::Tensor<float> & latent) override;
    int               output_sample_rate() const override;

    LTXAudioVAEConfig  config;
    LTXAudioVAE        model;
    std::string        prefix;
    dv::Tensor<float>  bwe_filter;
};

} // namespace LTXV
