// The Wav2Vec2 speech encoder of Wan 2.2 S2V: its two configurations and
// their detection from the weights, the block tree (convolutional feature
// extractor, feature projection, transformer encoder with a weight-normalised
// positional convolution) and the runner that turns 16 kHz mono samples
// into the stacked hidden states of every encoder stage.
//
// Tensors are in dade order throughout: the feature extractor takes
// [samples, 1, batch] and works on [time, channels, batch]; from its output
// on, states are [features, frames, batch]. The runner's result is
// [embed_dim, frames, num_layers + 1].
//
// Weights that break what a block needs (a missing or misshapen positional
// convolution, a configuration no tree can take) throw BlockLoadError from
// construction, so that the model fails to load instead of ending the
// worker.
#pragma once

#include "core/runner.h"
#include "core/tensor.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Wav2Vec2 {

// Kernel widths and strides of the feature extractor's convolutions, layer 0
// first.
inline constexpr int kConvKernels[7] = { 10, 3, 3, 3, 3, 2, 2 };
inline constexpr int kConvStrides[7] = { 5, 2, 2, 2, 2, 2, 2 };

// The encoder feed-forward's activation, as a checkpoint's configuration
// names it in "hidden_act".
enum class Activation : int32_t {
    GeluErf  = 0,  // "gelu": the exact form, 0.5 x (1 + erf(x / sqrt 2))
    GeluTanh = 1,  // "gelu_new", "gelu_pytorch_tanh": the tanh form
    Relu     = 2,  // "relu"
    Silu     = 3,  // "silu", "swish"
};

// The activation a "hidden_act" value names; false for any other value.
bool activation_named(const std::string & name, Activation * out);

struct Wav2Vec2Config {
    int64_t     embed_dim         = 1024;
    int64_t     conv_dim          = 512;
    int32_t     num_heads         = 16;
    int32_t     num_layers        = 24;
    std::string feat_extract_norm = "layer";  // "layer" or "group"
    bool        conv_bias         = true;
    bool        stable_layer_norm = true;  // pre-norm layers, the encoder's norm at the end
    // Feature-extractor convolutions kept, from the first: 7 in every
    // published file; reduced test models keep fewer.
    int32_t     conv_layers       = 7;
    // the exact GELU: what every published configuration and the class's
    // own default name
    Activation  hidden_act        = Activation::GeluErf;

    static Wav2Vec2Config large();
    static Wav2Vec2Config base();
    // The base values when prefix + "encoder.layer_norm.bias" has 768
    // entries, else the large ones (with a warning when the tensor is
    // missing or of another width).
    static Wav2Vec2Config detect_from_weights(const TensorStorageMap & tensor_storage_map, const std::string & prefix);

    // Takes a checkpoint's config.json text: "hidden_act" sets the
    // feed-forward's activation, and the sizes and layout it names must be
    // those the weights were read as. An empty string, or the reason the
    // text is refused (the key and both values).
    std::string apply_checkpoint_config(const std::string & json_text);

    // Throws BlockLoadError naming the field when no tree can be built.
    void validate() const;
};

// Feature frames of a waveform of `samples` samples through the first
// `conv_layers` convolutions: each maps L to floor((L - kernel) / stride) + 1;
// 0 when a convolution has fewer inputs than its kernel.
int64_t feature_frames(int64_t samples, int32_t conv_layers = 7);

// Layer-norm conv layer: conv, norm over the channels, GELU (erf).
class Wav2Vec2LayerNormConvLayer : public UnaryBlock {
  public:
    Wav2Vec2LayerNormConvLayer(int64_t in_channels, int64_t out_channels, int32_t kernel, int32_t stride, bool bias);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

// Group-norm conv layer: conv, each channel normalised over its time steps,
// GELU (erf).
class Wav2Vec2GroupNormConvLayer : public UnaryBlock {
  public:
    Wav2Vec2GroupNormConvLayer(int64_t in_channels, int64_t out_channels, int32_t kernel, int32_t stride, bool bias);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class Wav2Vec2NoLayerNormConvLayer : public UnaryBlock {
  public:
    Wav2Vec2NoLayerNormConvLayer(int64_t in_channels, int64_t out_channels, int32_t kernel, int32_t stride,
                                 bool bias);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class Wav2Vec2FeatureEncoder : public UnaryBlock {
  public:
    explicit Wav2Vec2FeatureEncoder(const Wav2Vec2Config & config);
    // [samples, 1, N] -> [conv_dim, frames, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int32_t conv_layers;
};

class Wav2Vec2FeatureProjection : public UnaryBlock {
  public:
    explicit Wav2Vec2FeatureProjection(const Wav2Vec2Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

// A grouped convolution over time (kernel 128, 16 groups, padding 64) whose
// weight is recomposed on every run from a magnitude per kernel position and
// a direction, followed by GELU (erf); the even kernel's extra output frame
// is dropped, so T frames in give T out.
class Wav2Vec2PositionalConvEmbedding : public UnaryBlock {
  public:
    explicit Wav2Vec2PositionalConvEmbedding(int64_t embed_dim);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // direction x (magnitude / norm), the norm over every channel of one
    // kernel position
    dade_tensor * weight(DADERunnerContext * ctx);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    static constexpr int kernel_size_ = 128;
    static constexpr int groups_      = 16;
    int64_t              embed_dim_;
    std::string          magnitude_name;
    std::string          direction_name;
};

class Wav2Vec2FeedForward : public UnaryBlock {
  public:
    explicit Wav2Vec2FeedForward(const Wav2Vec2Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    Activation activation;
};

class Wav2Vec2EncoderLayer : public UnaryBlock {
  public:
    explicit Wav2Vec2EncoderLayer(const Wav2Vec2Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    bool stable_layer_norm;
};

class Wav2Vec2Encoder : public DADEBlock {
  public:
    explicit Wav2Vec2Encoder(const Wav2Vec2Config & config);
    // The encoder output; all_layers (when given) receives the encoder's
    // input state and each layer's output, the last after the final norm
    // in the pre-norm form, joined along the third axis.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor ** all_layers);

    int32_t num_layers;
    bool    stable_layer_norm;
};

class Wav2Vec2Model : public DADEBlock {
  public:
    explicit Wav2Vec2Model(const Wav2Vec2Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor ** all_layers);

    int64_t     embed_dim;
    int64_t     conv_dim;
    int32_t     num_heads;
    int32_t     num_layers;
    std::string feat_extract_norm;
    bool        conv_bias;
    bool        stable_layer_norm;
};

class Wav2Vec2ModelRunner : public DADERunner {
  public:
    // The configuration detected under prefix, or `given` when not null
    // (reduced models of the tests).
    Wav2Vec2ModelRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                        std::shared_ptr<DeviceResidencyManager> residency, const Wav2Vec2Config * given = nullptr);
    ~Wav2Vec2ModelRunner() override;

    std::string get_desc() override { return "wav2vec2"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    // 16 kHz mono samples -> [embed_dim, frames, num_layers + 1]; empty, with
    // an error line, for a waveform too short for one frame or a failed
    // computation.
    dv::Tensor<float> compute(int n_threads, const std::vector<float> & mono_waveform);
    dade_cgraph *     build_graph(const dv::Tensor<float> & input);

    // The waveform scaled to zero mean and unit variance, as compute feeds it.
    static std::vector<float> normalized(const std::vector<float> & samples);

    Wav2Vec2Config config;
    Wav2Vec2Model  model;
    std::string    prefix;
};

} // namespace Wav2Vec2
