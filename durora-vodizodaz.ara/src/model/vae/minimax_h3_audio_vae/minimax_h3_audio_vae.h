// MiniMax-H3's stereo audio autoencoder at 32 kHz: a strided Snake encoder
// (800 samples to one frame of 2,048 features), a causal attention
// projection to 32 latent channels, the per-channel latent normalisation,
// and a BigVGAN vocoder that turns a frame of 2,048 features back into 800
// samples. The two stereo channels are two items of one graph: the encoder
// takes them as a batch, the vocoder runs once per item.
//
// The structure is fixed (about 150 M parameters); only the encoder branch
// is optional, so a decode-only stage neither creates nor loads it.
#pragma once

#include "model/common/dade_block.h"
#include "model/vae/audio_vae.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace MiniMaxH3 {

constexpr int64_t kLatentChannels = 32;
constexpr int64_t kHopSamples     = 800;
constexpr int     kSampleRate     = 32000;

// x + sin(alpha x)² / (alpha + 1e-9), alpha [1, C, 1] used as stored.
class AudioSnake1D : public UnaryBlock {
  public:
    explicit AudioSnake1D(int64_t channels) : channels(channels) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t channels;
};

class AudioEncoderResidualUnit : public DADEBlock {
  public:
    AudioEncoderResidualUnit(int64_t channels, int dilation);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t channels;
};

// Three residual units at C / 2, a Snake and the strided convolution to C.
class AudioEncoderBlock : public DADEBlock {
  public:
    AudioEncoderBlock(int64_t channels, int32_t stride);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t channels;
};

// [L, 1, B] -> [L / 800, 2048, B].
class AudioEncoder : public DADEBlock {
  public:
    static constexpr std::array<int32_t, 5> strides = { 2, 4, 4, 5, 5 };
    AudioEncoder();
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

// Eight heads of 256 over the frames, each frame seeing itself and the
// frames before it; the heads and then groups of eight features averaged
// down to 32. [2048, T, B] -> [32, T, B].
class AudioCausalAttention : public DADEBlock {
  public:
    AudioCausalAttention();
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class AudioGeGLUMLP : public DADEBlock {
  public:
    AudioGeGLUMLP(int64_t width, int64_t hidden);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

// [2048, T, B] -> [32, T, B]: a linear shortcut plus the causal attention,
// then a gated feed-forward residual.
class AudioAttentionProjection : public DADEBlock {
  public:
    AudioAttentionProjection();
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class AudioAMPBlock : public DADEBlock {
  public:
    AudioAMPBlock(int64_t channels, int kernel, const std::array<int32_t, 3> & dilations);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t channels;
};

// [T, 2048, 1] -> [800 T, 1, 1], clamped to [-1, 1].
class BigVGAN : public DADEBlock {
  public:
    static constexpr std::array<int32_t, 7> kernels = { 9, 9, 4, 4, 4, 4, 4 };
    static constexpr std::array<int32_t, 7> rates   = { 5, 5, 2, 2, 2, 2, 2 };
    BigVGAN();
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class AudioVAE : public DADEBlock {
  public:
    explicit AudioVAE(bool decode_only);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // waveform [L, e1, e2, e3] with e1 e2 e3 = 2 -> latents [L / 800, 2, 32]
    dade_tensor * encode(DADERunnerContext * ctx, dade_tensor * waveform);
    // latents [T, 2, 32, 1] -> waveform [800 T, 2, 1, 1]
    dade_tensor * decode(DADERunnerContext * ctx, dade_tensor * latent);

    bool decode_only;
};

class AudioVAERunner : public ::AudioVAERunner {
  public:
    AudioVAERunner(dade_backend_t backend, const TensorStorageMap & tensors, const std::string & prefix,
                   std::shared_ptr<DeviceResidencyManager> residency, bool decode_only);

    std::string get_desc() override { return "minimax_h3_audio_vae"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    size_t      get_params_mem_size() override { return model.get_params_mem_size(); }
    // waveform [samples, 1, 2, 1] -> [samples / 800, 2, 32, 1]; empty on
    // failure or when built decode-only.
    dv::Tensor<float> encode(int n_threads, const dv::Tensor<float> & waveform) override;
    // latents [T, 2, 32, 1] -> [800 T, 2, 1, 1]; empty on failure.
    dv::Tensor<float> decode(int n_threads, const dv::Tensor<float> & latent) override;
    int               output_sample_rate() const override { return kSampleRate; }

    AudioVAE    model;
    std::string prefix;
    bool        decode_only;

  private:
    dv::Tensor<float> run(int n_threads, const dv::Tensor<float> & input, bool encoding);
};

}  // namespace MiniMaxH3
