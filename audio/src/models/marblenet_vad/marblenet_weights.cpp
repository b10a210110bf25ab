// MarbleNet asset resolution, configuration, layer records and the weak
// cache; see marblenet_weights.h.
#include "models/marblenet_vad/marblenet_weights.h"

#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "framework/assets/layer_metadata.h"
#include "framework/assets/resource_bundle.h"
#include "framework/io/json.h"

namespace engine::models::marblenet_vad {

namespace fs = std::filesystem;
using io::json::Value;

namespace {

int64_t seconds_to_samples(double seconds, int64_t rate) {
    return static_cast<int64_t>(std::llround(seconds * static_cast<double>(rate)));
}

int64_t optional_i64(const Value & object, std::string_view key, int64_t fallback) {
    const Value * v = object.find(key);
    return v ? v->as_i64() : fallback;
}

bool optional_bool(const Value & object, std::string_view key) {
    const Value * v = object.find(key);
    return v ? v->as_bool() : false;
}

std::string cache_key(const fs::path & path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal().string() : canonical.string();
}

void load_marblenet_weights(const fs::path & path, MarbleNetWeights & w) {
    const MarbleNetAssetPaths paths = resolve_marblenet_assets(path);
    {
        assets::ResourceBundle bundle(paths.model_root);
        bundle.add_file("weights", paths.weights);
        w.source = bundle.open_tensor_source("weights");
    }
    w.config = parse_marblenet_config(paths.config);
    const MarbleNetConfig & c = w.config;
    const assets::TensorSource & src = *w.source;
    w.window = src.require_f32("preprocessor.featurizer.window", std::vector<int64_t>{c.window_length});
    w.filterbank = src.require_f32("preprocessor.featurizer.fb", std::vector<int64_t>{1, c.n_mels, c.n_fft / 2 + 1});
    int64_t channels = c.n_mels;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
        const JasperBlockConfig & b = c.blocks[i];
        const std::string base = "encoder.encoder." + std::to_string(i);
        const int64_t padding = b.dilation * (b.kernel - 1) / 2;
        JasperBlockWeights block;
        block.separable = b.separable;
        block.residual = b.residual;
        for (int64_t j = 0; j < b.repeat; ++j) {
            if (b.separable) {
                const std::string m = base + ".mconv.";
                SeparableConvBn r;
                r.depthwise = assets::load_conv1d_metadata<Conv1dWeights>(src, m + std::to_string(5 * j) + ".conv",
                                                                           b.stride, b.dilation, padding, channels, false);
                r.pointwise = assets::load_conv1d_metadata<Conv1dWeights>(src, m + std::to_string(5 * j + 1) + ".conv",
                                                                           1, 1, 0, 1, false);
                r.bn = assets::load_batch_norm1d_metadata<BatchNorm1dWeights>(src, m + std::to_string(5 * j + 2));
                block.separable_repeats.push_back(std::move(r));
            } else {
                const std::string m = base + ".mconv.";
                ConvBn r;
                r.conv = assets::load_conv1d_metadata<Conv1dWeights>(src, m + std::to_string(3 * j) + ".conv",
                                                                      b.stride, b.dilation, padding, 1, false);
                r.bn = assets::load_batch_norm1d_metadata<BatchNorm1dWeights>(src, m + std::to_string(3 * j + 1));
                block.plain_repeats.push_back(std::move(r));
            }
            channels = b.filters;
        }
        if (b.residual) {
            block.residual_conv =
                assets::load_conv1d_metadata<Conv1dWeights>(src, base + ".res.0.0.conv", 1, 1, 0, 1, false);
            block.residual_bn = assets::load_batch_norm1d_metadata<BatchNorm1dWeights>(src, base + ".res.0.1");
        }
        w.blocks.push_back(std::move(block));
    }
    w.classifier = assets::load_linear_as_conv1d_metadata<Conv1dWeights>(src, "decoder.layer0", true);
}

}  // namespace

MarbleNetAssetPaths resolve_marblenet_assets(const fs::path & path) {
    assets::ResourceBundle bundle(path.parent_path());
    const fs::path weights = bundle.add_file("weights", path);
    const fs::path config = bundle.add_file("config", assets::checkpoint_sidecar_config_path(path));
    const Value doc = bundle.parse_json("config");
    const Value * labels = doc.find("labels_file");
    if (labels == nullptr || !labels->is_string()) throw std::runtime_error("MarbleNet config is missing labels_file");
    const fs::path labels_path = bundle.add_model_file("labels", labels->as_string());
    return {bundle.model_root(), weights, config, labels_path};
}

MarbleNetConfig parse_marblenet_config(const fs::path & config_path) {
    const Value doc = io::json::parse_file(config_path);
    MarbleNetConfig c;
    c.sample_rate = doc.require("sample_rate").as_i64();
    c.n_mels = doc.require("n_mels").as_i64();
    c.n_fft = doc.require("n_fft").as_i64();
    const double stride_s = doc.require("window_stride").as_number();
    const double size_s = doc.require("window_size").as_number();
    c.hop_length = seconds_to_samples(stride_s, c.sample_rate);
    c.window_length = seconds_to_samples(size_s, c.sample_rate);
    c.pad_to = doc.require("pad_to").as_i64();
    c.num_classes = doc.require("num_classes").as_i64();
    c.normalize = doc.require("normalize").as_string();
    c.window = doc.require("window").as_string();
    for (const Value & e : doc.require("jasper").as_array()) {
        (void)e.as_object();
        JasperBlockConfig b;
        b.filters = optional_i64(e, "filters", 0);
        b.repeat = optional_i64(e, "repeat", 0);
        b.kernel = optional_i64(e, "kernel", 0);
        b.stride = optional_i64(e, "stride", 1);
        b.dilation = optional_i64(e, "dilation", 1);
        b.residual = optional_bool(e, "residual");
        b.separable = optional_bool(e, "separable");
        c.blocks.push_back(b);
    }
    if (c.normalize != "None" && c.normalize != "none" && c.normalize != "null") {
        throw std::runtime_error("unsupported MarbleNet normalize mode: " + c.normalize);
    }
    if (c.window != "hann") throw std::runtime_error("unsupported MarbleNet window: " + c.window);
    // A window longer than the FFT frame would be placed outside it, and a
    // model without a positive rate cannot be resampled to.
    if (c.n_mels < 1 || c.n_fft < 1 || c.hop_length < 1 || c.window_length < 1 || c.num_classes < 1 ||
        c.window_length > c.n_fft || c.sample_rate < 1 || c.sample_rate > INT32_MAX) {
        throw std::runtime_error("invalid MarbleNet metadata values");
    }
    if (c.blocks.empty()) throw std::runtime_error("empty MarbleNet jasper config");
    c.total_stride = 1;
    for (const JasperBlockConfig & b : c.blocks) {
        if (b.filters < 1 || b.repeat < 1 || b.kernel < 1 || b.stride < 1 || b.dilation < 1) {
            throw std::runtime_error("invalid MarbleNet jasper block metadata");
        }
        c.total_stride *= b.stride;
    }
    return c;
}

std::shared_ptr<const MarbleNetWeights> load_marblenet_weights_cached(const fs::path & path) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::weak_ptr<const MarbleNetWeights>> cache;
    const std::string key = cache_key(path);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = cache.find(key);
        if (it != cache.end()) {
            if (auto live = it->second.lock()) return live;
        }
    }
    auto weights = std::make_shared<MarbleNetWeights>();
    load_marblenet_weights(path, *weights);
    std::shared_ptr<const MarbleNetWeights> result = weights;
    std::lock_guard<std::mutex> lock(mutex);
    cache[key] = result;
    return result;
}

}  // namespace engine::models::marblenet_vad
