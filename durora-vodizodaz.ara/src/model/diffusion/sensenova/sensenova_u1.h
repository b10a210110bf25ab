// SenseNova U1.5: a pixel-space image model whose denoiser is one
// decoder-only language model with two weight sets. The prompt runs once
// through the plain weights ("understanding") and its keys and values of
// every layer stay in the runner cache; each denoising step embeds the noisy
// RGB image into tokens, runs only those through the "_mot_gen" weights
// ("generation") against the cached prompt keys, and decodes the tokens back
// to pixels. The widths are detected from the weights, so a tiny file
// builds a tiny model.
//
// Images are [W, H, C, 1], token sequences [width, L, 1], innermost first.
#pragma once

#include "model/common/dade_block.h"
#include "model/diffusion/model.h"
#include "model/te/llm_layers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SenseNovaU1 {

struct SenseNovaU1Config {
    int64_t hidden_size          = 4096;
    int64_t intermediate_size    = 12288;
    int64_t num_layers           = 42;
    int64_t num_heads            = 32;
    int64_t num_kv_heads         = 8;
    int64_t head_dim             = 128;
    int64_t vocab_size           = 151936;
    int64_t text_rope_context    = 262144;
    int64_t spatial_rope_context = 10000;
    int64_t vision_hidden_size   = 1024;
    int64_t patch_size           = 16;
    int64_t merge_size           = 2;
    int64_t in_channels          = 3;
    int64_t timestep_freq_dim    = 256;
    float   rms_norm_eps             = 1e-6f;
    float   text_rope_theta          = 5000000.0f;
    float   spatial_rope_theta       = 10000.0f;
    float   noise_scale_base_tokens  = 64.0f;
    float   noise_scale_max          = 16.0f;
    float   min_time_gap             = 0.02f;
    bool    has_noise_scale_embedder = true;

    // The side in pixels of one image token.
    int64_t image_token_stride() const { return patch_size * merge_size; }
    // The value the noise-scale embedder reads for an image of n_img tokens,
    // in 32-bit float: min(sqrt(n_img / base), max) / max.
    float noise_scale(int64_t n_img) const;
    // The step output's factor 1 / max(min_time_gap, 1 - t), in 32-bit float.
    float output_factor(float t) const;

    static SenseNovaU1Config detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Empty when a model can be built from the sizes, else what is wrong
    // (a width that does not split into the heads, a pixel decoder whose
    // shuffles cannot divide the width, ...).
    std::string problem() const;
};

enum class Branch : int32_t {
    Understanding = 0,
    Generation    = 1,
};

// The 64-bit hash of a prompt's ids that names its cache entries.
uint64_t prompt_hash(const int32_t * ids, size_t n);
// "snu15." followed by the hash in decimal.
std::string prefix_key(uint64_t hash);

class Attention : public DADEBlock {
  public:
    Attention(const SenseNovaU1Config & config, int64_t layer);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_t, dade_tensor * position_h,
                          dade_tensor * position_w, dade_tensor * mask, Branch branch, const std::string & prefix_key);
    dade_tensor * normalize_and_rotate(DADERunnerContext * ctx, dade_tensor * t, dade_tensor * position_t,
                                       dade_tensor * position_h, dade_tensor * position_w,
                                       const std::string & norm_name, const std::string & norm_hw_name);

    SenseNovaU1Config config;
    int64_t           layer;
};

class TransformerBlock : public DADEBlock {
  public:
    TransformerBlock(const SenseNovaU1Config & config, int64_t layer);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_t, dade_tensor * position_h,
                          dade_tensor * position_w, dade_tensor * mask, Branch branch, const std::string & prefix_key);
};

class TextModel : public DADEBlock {
  public:
    explicit TextModel(const SenseNovaU1Config & config);
    dade_tensor * embed(DADERunnerContext * ctx, dade_tensor * ids);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_t, dade_tensor * position_h,
                          dade_tensor * position_w, dade_tensor * mask, Branch branch, const std::string & prefix_key);

    SenseNovaU1Config config;
};

// A convolution whose weight keeps the element type the weight files store
// it in (F16 when they hold none).
class StorageConv2d : public Conv2d {
  public:
    using Conv2d::Conv2d;
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
};

// x [C, L, B] (C even), positions I32 [L]: the first half of each token's
// channels rotated by its column, the second by its row. Returns [C, 1, L, B].
dade_tensor * apply_vision_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_x,
                                dade_tensor * position_y, float theta, int context);

class VisionEmbeddings : public DADEBlock {
  public:
    explicit VisionEmbeddings(const SenseNovaU1Config & config);
    // x [W, H, in_channels, B] -> [hidden_size, tw * th, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * position_x, dade_tensor * position_y);

    SenseNovaU1Config config;
};

class TimestepEmbedder : public DADEBlock {
  public:
    TimestepEmbedder(int64_t hidden, int64_t freq_dim);
    // t F32 [N] -> [hidden, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * t);

    int64_t freq_dim;
};

// Depth to space of factor r: [w, h, C, N] -> [w r, h r, C / r², N].
dade_tensor * pixel_shuffle(DADERunnerContext * ctx, dade_tensor * x, int r);

class PixelDecoder : public DADEBlock {
  public:
    explicit PixelDecoder(const SenseNovaU1Config & config);
    // [tw, th, hidden_size, 1] -> [32 tw, 32 th, 3, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class SenseNovaU1Model : public DADEBlock {
  public:
    explicit SenseNovaU1Model(const SenseNovaU1Config & config);

    std::shared_ptr<TextModel>        text_model();
    std::shared_ptr<VisionEmbeddings> vision_embeddings();
    std::shared_ptr<TimestepEmbedder> timestep_embedder();
    std::shared_ptr<TimestepEmbedder> noise_scale_embedder();
    std::shared_ptr<PixelDecoder>     pixel_decoder();

    SenseNovaU1Config config;
};

class SenseNovaU1Runner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from.
    SenseNovaU1Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                      std::shared_ptr<DeviceResidencyManager> residency);

    std::string       get_desc() override { return "SenseNova U1.5"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The step's output, or an empty tensor (logged) when the inputs cannot
    // be served or a graph could not be run.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<int> & input_ids);
    // True when the prompt's keys and values are in the runner cache (computed
    // now when they were not); *prefix_key_out names them.
    bool          ensure_prefix_cache(int n_threads, const dv::Tensor<int> & input_ids, std::string * prefix_key_out);
    dade_cgraph * build_prefix_graph(const dv::Tensor<int> & input_ids, const std::string & prefix_key);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const std::string & prefix_key, int64_t prefix_len);

    SenseNovaU1Config                 config;
    std::shared_ptr<SenseNovaU1Model> model;
    std::unordered_set<uint64_t>      cached_prefixes;
    // The ids each listed hash was computed from: a hash that matches but
    // whose ids differ is another prompt, never served the cached entries.
    std::unordered_map<uint64_t, std::vector<int32_t>> cached_prefix_ids;
    // Prefix graphs run since construction (what a test of the cache counts).
    uint64_t prefix_computations = 0;

    std::vector<int32_t> ids_data;
    std::vector<int32_t> position_t_data, position_h_data, position_w_data;
    std::vector<int32_t> vision_position_x_data, vision_position_y_data;
    std::vector<float>   mask_data;
    std::vector<float>   noise_scale_data;
};

} // namespace SenseNovaU1
