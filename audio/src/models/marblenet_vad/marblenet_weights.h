// A MarbleNet voice-activity model: a weights file with its configuration
// ("<stem>_config.json") and the labels file the configuration names. The
// configuration and every layer's shape are read into host records; the
// feature window and mel filter bank are read as values; convolution and
// batch-norm values stay in the tensor source until a runtime folds and
// uploads them. Loaded models are shared through a cache of weak
// references keyed by canonical path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/assets/tensor_source.h"

namespace engine::models::marblenet_vad {

struct MarbleNetAssetPaths {
    std::filesystem::path model_root;
    std::filesystem::path weights;
    std::filesystem::path config;
    std::filesystem::path labels;
    // the weight file's name in its folder (for a package, the name it had
    // in the folder it was made from)
    std::filesystem::path weight_name;
};

struct JasperBlockConfig {
    int64_t filters = 0;
    int64_t repeat = 0;
    int64_t kernel = 0;
    int64_t stride = 1;
    int64_t dilation = 1;
    bool residual = false;
    bool separable = false;
};

struct MarbleNetConfig {
    int64_t sample_rate = 0;
    int64_t n_mels = 0;
    int64_t n_fft = 0;
    int64_t hop_length = 0;
    int64_t window_length = 0;
    int64_t pad_to = 0;
    int64_t num_classes = 0;
    int64_t total_stride = 1;
    std::string normalize;
    std::string window;
    std::vector<JasperBlockConfig> blocks;
};

struct Conv1dWeights {
    std::string weight_name;
    std::vector<int64_t> stored_dims;
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int64_t stride = 1;
    int64_t dilation = 1;
    int64_t padding = 0;
    int64_t groups = 1;
    bool has_bias = false;
    std::optional<std::string> bias_name;
};

struct BatchNorm1dWeights {
    int64_t channels = 0;
    std::vector<float> scale;
    std::vector<float> shift;
    std::vector<float> running_mean;
    std::vector<float> running_var;
};

struct SeparableConvBn {
    Conv1dWeights depthwise;
    Conv1dWeights pointwise;
    BatchNorm1dWeights bn;
};

struct ConvBn {
    Conv1dWeights conv;
    BatchNorm1dWeights bn;
};

struct JasperBlockWeights {
    bool separable = false;
    std::vector<SeparableConvBn> separable_repeats;
    std::vector<ConvBn> plain_repeats;
    bool residual = false;
    Conv1dWeights residual_conv;
    BatchNorm1dWeights residual_bn;
};

struct MarbleNetWeights {
    MarbleNetConfig config;
    assets::TensorSourcePtr source;
    std::vector<float> window;
    std::vector<float> filterbank;
    std::vector<JasperBlockWeights> blocks;
    Conv1dWeights classifier;
    // Held while a runtime reads the source and then releases its storage,
    // so runtimes built at once on one model never read a released mapping.
    mutable std::mutex storage_mutex;
};

MarbleNetAssetPaths resolve_marblenet_assets(const std::filesystem::path & path);
// The configuration file's object, checked; also used by the loader tests.
MarbleNetConfig parse_marblenet_config(const std::filesystem::path & config_path);
std::shared_ptr<const MarbleNetWeights> load_marblenet_weights_cached(const std::filesystem::path & path);

}  // namespace engine::models::marblenet_vad
