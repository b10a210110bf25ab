// The Oobleck audio autoencoder: a convolutional encoder and decoder with
// SnakeBeta activations, whose checkpoints store each convolution either as
// a plain kernel or as a weight-norm pair (folded into a kernel on binding).
// The runtime binds every weight of both halves into one backend buffer on
// first use and keeps one compute graph per direction for one input size,
// rebuilt only when the size changes. Audio and latents cross the API as
// planar f32 values; decode also returns interleaved audio buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/assets/tensor_source.h"
#include "framework/core/backend.h"
#include "framework/runtime/records.h"

namespace engine::codecs {

struct OobleckAudioVaeConfig {
    int64_t sample_rate = 48000;
    int64_t audio_channels = 2;
    int64_t channels = 64;
    int64_t encoder_latent_dim = 128;
    int64_t latent_dim = 64;
    std::vector<int64_t> c_mults{1, 2, 4, 8, 16, 32};
    std::vector<int64_t> strides{2, 2, 4, 4, 5, 6};
    bool use_snake = true;
    bool snake_logscale = true;
    bool final_tanh = false;
    std::string encoder_prefix = "encoder";
    std::string decoder_prefix = "decoder";
};

struct OobleckAudioVaeRuntimeOptions {
    uint64_t graph_bytes = 0;           // tensor records of each compute graph
    uint64_t weight_context_bytes = 0;  // tensor records of the weight store
    assets::TensorStorageType weight_type = assets::TensorStorageType::f32;  // convolution kernels
};

// [channels, channels x c_mults[0], ..., channels x c_mults[n - 1]].
std::vector<int64_t> channel_plan(const OobleckAudioVaeConfig & config);
// prefix + "." + name, or name alone for an empty prefix.
std::string join_name(const std::string & prefix, const std::string & name);

class OobleckAudioVaeRuntime {
public:
    OobleckAudioVaeRuntime(std::shared_ptr<const assets::TensorSource> source, core::ExecutionContext & execution_context,
                           OobleckAudioVaeConfig config, OobleckAudioVaeRuntimeOptions options);
    ~OobleckAudioVaeRuntime();
    OobleckAudioVaeRuntime(OobleckAudioVaeRuntime && other) noexcept;
    OobleckAudioVaeRuntime & operator=(OobleckAudioVaeRuntime && other) noexcept;
    OobleckAudioVaeRuntime(const OobleckAudioVaeRuntime &) = delete;
    OobleckAudioVaeRuntime & operator=(const OobleckAudioVaeRuntime &) = delete;

    void prepare_encode(int64_t samples);
    void prepare_decode(int64_t batch, int64_t frames);
    // audio_channels x samples planar values in; encoder_latent_dim x frames out.
    std::vector<float> encode_planar(const std::vector<float> & audio, int64_t samples);
    // batch x latent_dim x frames planar values in; batch x audio_channels x
    // output frames out.
    std::vector<float> decode_planar(const std::vector<float> & latents, int64_t batch, int64_t frames);
    std::vector<runtime::AudioBuffer> decode(const std::vector<float> & latents, int64_t batch, int64_t frames);
    void release_runtime_graphs();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::codecs
