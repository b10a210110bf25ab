// The Varozi3-Nano audio decoder: sound latents [T, 64] (time fastest) to a
// 48 kHz stereo waveform of exactly 1920 samples per latent frame.
//
// An input convolution, five upsampling blocks (Snake, a transposed
// convolution, three dilated residual units), a final Snake and an output
// convolution clamped to [-1, 1]. The widths scale with one channel base
// (320 in the published model: blocks 5120 -> 320), settled from the stored
// input convolution so that a small file builds the same tree small; the
// strides, kernels, 64 latent channels and 2 output channels are fixed.
//
// Long clips are decoded in chunks of latent frames, each with up to 12
// frames of context on either side; the network's receptive field is
// smaller than that context, so a chunked decode equals the whole one.
#pragma once

#include "varozi3/varozi3_gen.h"  // kSoundDim, the sound latent's channels

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Varozi3 {

constexpr int64_t kAudioChannels     = 2;
constexpr int64_t kAudioHop          = 1920;  // product of the five strides
constexpr int32_t kAudioSampleRate   = 48000;
constexpr int64_t kAudioChunkContext = 12;
constexpr size_t  kAudioGraphNodes   = 8192;
// One hour of sound: the longest clip a request may ask for, so that the
// waveform's size is bounded before anything is allocated.
constexpr int64_t kMaxSoundFrames = 3600 * kAudioSampleRate / kAudioHop;

// The channel base: block i maps base * mult[5 - i] to base * mult[4 - i]
// channels over the multipliers {1, 1, 2, 4, 8, 16}.
struct AudioDims {
    int64_t channel_base = 320;
};

// The stored "decoder.conv1.weight"'s output width / 16 when it is a
// positive multiple of 16 within reason; the default otherwise (loading
// then names the tensors whose shapes disagree).
AudioDims audio_dims_from(const TensorStorageMap & stored, const std::string & prefix);

struct AudioBlockSpec {
    int64_t in_channels  = 0;
    int64_t out_channels = 0;
    int32_t stride       = 0;
};

std::vector<AudioBlockSpec> audio_blocks(const AudioDims & dims = {});

// y = x + inv_beta[c] * sin(alpha[c] * x)^2 over x [T, C]; alpha multiplies
// x directly (no exponential).
class Snake : public UnaryBlock {
  public:
    explicit Snake(int64_t channels) : channels(channels) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t channels;
};

// Kernel 2s, stride s, padding (s + 1) / 2, output padding s mod 2: exactly
// T * s samples out of T.
class ConvTranspose1d : public UnaryBlock {
  public:
    ConvTranspose1d(int64_t in_channels, int64_t out_channels, int32_t stride);
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    // x [T, in] -> [T * stride, out]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t in_channels;
    int64_t out_channels;
    int32_t stride;
    int32_t kernel;
    int32_t padding;
    int32_t output_padding;
};

// x + conv2(snake2(conv1(snake1(x)))), conv1 of kernel 7 and dilation d.
class AudioResidualUnit : public UnaryBlock {
  public:
    AudioResidualUnit(int64_t channels, int dilation);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class AudioDecoderBlock : public UnaryBlock {
  public:
    explicit AudioDecoderBlock(const AudioBlockSpec & spec);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class AudioDecoderModel : public DADEBlock {
  public:
    explicit AudioDecoderModel(const AudioDims & dims = {});
    // x [T, 64] -> [T * 1920, 2], clamped to [-1, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    AudioDims dims;
};

class AudioDecoderRunner : public DADERunner {
  public:
    // Settles the widths from the stored tensors and creates the
    // parameters under prefix.
    AudioDecoderRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                       std::shared_ptr<DeviceResidencyManager> residency);
    ~AudioDecoderRunner() override = default;

    std::string get_desc() override { return "varozi3_avae"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    // latents [T, 64] -> [T * 1920, 2] (channel 0's samples, then channel
    // 1's); chunk_frames in 1..T decodes in chunks of that many frames,
    // anything else the clip whole. Empty, with the reason logged as an
    // error, on failure; a failed chunk fails the whole decode.
    dv::Tensor<float> decode(int n_threads, const dv::Tensor<float> & latents, int64_t chunk_frames);

    AudioDims         dims;
    std::string       prefix;
    AudioDecoderModel model;

  protected:
    // Decodes one window [n, 64] as one graph: [n * 1920, 2], or empty when
    // the graph failed. A seam for the tests.
    virtual dv::Tensor<float> decode_window(int n_threads, const dv::Tensor<float> & window);
};

}  // namespace Varozi3
