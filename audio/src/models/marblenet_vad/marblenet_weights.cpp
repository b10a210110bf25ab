// MarbleNet asset resolution, configuration, layer records and the weak
// cache; see marblenet_weights.h. Every shape the configuration implies
// (channels, kernels, classes) is checked against the stored weight before
// anything is built from it: a kernel the weights do not have would size
// the padding and the graph from the configuration alone.
#include "models/marblenet_vad/marblenet_weights.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <unordered_map>

#include "framework/assets/gguf_sidecars.h"
#include "framework/assets/layer_metadata.h"
#include "framework/assets/resource_bundle.h"
#include "framework/io/json.h"

namespace engine::models::marblenet_vad {

namespace fs = std::filesystem;
using io::json::Value;

namespace {

// Rounds to the nearest sample, because a decimal such as 0.025 has no exact binary form and
// truncation could lose a sample. 0.025 s at 16000 is 400.
int64_t seconds_to_samples(double seconds, int64_t rate) {
    return static_cast<int64_t>(std::llround(seconds * static_cast<double>(rate)));
}

// The fallback stands in for an absent key only; a value that is present is always converted.
int64_t optional_i64(const Value & object, std::string_view key, int64_t fallback) {
    const Value * v = object.find(key);
    return v ? v->as_i64() : fallback;
}

// An absent flag counts as false.
bool optional_bool(const Value & object, std::string_view key) {
    const Value * v = object.find(key);
    return v ? v->as_bool() : false;
}

// Bounds on values that size the graph without being checked by any
// weight: a stride product, a dilation (the padding grows with it) and a
// pad multiple beyond these are no model's.
constexpr int64_t kMaxTotalStride = 1024;
constexpr int64_t kMaxDilation = 1024;
constexpr int64_t kMaxPadTo = 1024;

// Writes a shape for error messages, for example [64, 1, 13].
std::string shape_text(const std::vector<int64_t> & shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// One dimension a layer needs: its value and the configuration key that
// implies it (empty where the architecture fixes it).
struct NeededDim {
    int64_t value;
    std::string key;
};

void require_shape(const std::string & weight, const std::vector<int64_t> & shape,
                   std::initializer_list<NeededDim> needed) {
    std::vector<int64_t> expected;
    for (const NeededDim & d : needed) expected.push_back(d.value);
    if (shape == expected) return;
    size_t i = 0;
    for (const NeededDim & d : needed) {
        // The stored shape may have fewer dimensions than needed, so the index is checked before
        // it is used.
        if (i < shape.size() && shape[i] != d.value && !d.key.empty()) {
            throw std::runtime_error("MarbleNet config " + d.key + " = " + std::to_string(d.value) +
                                     " does not match weight " + weight + " of shape " + shape_text(shape));
        }
        ++i;
    }
    throw std::runtime_error("MarbleNet weight " + weight + " has shape " + shape_text(shape) + " where its layer needs " +
                             shape_text(expected));
}

void require_conv_shape(const Conv1dWeights & conv, std::initializer_list<NeededDim> needed) {
    require_shape(conv.weight_name, conv.stored_dims, needed);
}

// Treats the channel count as a shape of one dimension, so a mismatch is reported in the same
// words as for a convolution.
void require_bn_channels(const std::string & prefix, const BatchNorm1dWeights & bn, const NeededDim & channels) {
    require_shape(prefix + ".weight", {bn.channels}, {channels});
}

// Names a block's field as it stands in the configuration, such as jasper[2].kernel.
std::string block_key(size_t block, const char * field) {
    return "jasper[" + std::to_string(block) + "]." + field;
}

// Resolves links and relative parts, so different spellings of one path share a cache entry. If
// the file system reports an error, the path is only tidied as text.
std::string cache_key(const fs::path & path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal().string() : canonical.string();
}

// Fills the weights in dependent order: paths, tensor source, configuration, then layers checked
// against that configuration. Window and filterbank are read as values here, while layers are
// recorded by name and shape for the runtime to read through the source. On a throw the record
// stays half filled, and the caller must discard it.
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
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, so 512 points need 257 columns
    // per mel band.
    w.filterbank = src.require_f32("preprocessor.featurizer.fb", std::vector<int64_t>{1, c.n_mels, c.n_fft / 2 + 1});
    // The channel count entering each layer, and the key that sets it.
    int64_t channels = c.n_mels;
    std::string channels_key = "n_mels";
    for (size_t i = 0; i < c.blocks.size(); ++i) {
        const JasperBlockConfig & b = c.blocks[i];
        const std::string base = "encoder.encoder." + std::to_string(i);
        const NeededDim filters{b.filters, block_key(i, "filters")};
        const NeededDim kernel{b.kernel, block_key(i, "kernel")};
        // The first repeat changes the running channel count, but the residual path still starts
        // from the block's input, so that count and its key are saved here.
        const int64_t block_in = channels;
        const std::string block_in_key = channels_key;
        int64_t span = 0;
        // The parser bounds the dilation but sets no upper limit on the kernel, so the product is
        // checked for overflow.
        if (__builtin_mul_overflow(b.dilation, b.kernel - 1, &span)) {
            throw std::runtime_error("MarbleNet config " + kernel.key + " = " + std::to_string(b.kernel) +
                                     " is out of range");
        }
        // Half the kernel's reach on each side keeps the length at stride 1 when the kernel is
        // odd. Kernel 13 with dilation 2 spans 24, so 12 frames are padded on either side.
        const int64_t padding = span / 2;
        JasperBlockWeights block;
        block.separable = b.separable;
        block.residual = b.residual;
        for (int64_t j = 0; j < b.repeat; ++j) {
            const NeededDim in{channels, channels_key};
            const std::string m = base + ".mconv.";
            // Layer names count positions in a flat list. A separable repeat advances by five,
            // with weights at the first three: repeat 1 reads mconv.5, mconv.6 and mconv.7. A
            // plain repeat advances by three, so its repeat 1 reads mconv.3 and mconv.4.
            if (b.separable) {
                SeparableConvBn r;
                // The depthwise half carries the stride, dilation and padding, with one group per
                // channel; the pointwise half has kernel 1 and only mixes channels.
                r.depthwise = assets::load_conv1d_metadata<Conv1dWeights>(src, m + std::to_string(5 * j) + ".conv",
                                                                           b.stride, b.dilation, padding, channels, false);
                // One input channel per group is fixed by the depthwise form, so that dimension
                // has no key and is never blamed on the configuration.
                require_conv_shape(r.depthwise, {in, {1, ""}, kernel});
                r.pointwise = assets::load_conv1d_metadata<Conv1dWeights>(src, m + std::to_string(5 * j + 1) + ".conv",
                                                                           1, 1, 0, 1, false);
                require_conv_shape(r.pointwise, {filters, in, {1, ""}});
                const std::string bn = m + std::to_string(5 * j + 2);
                r.bn = assets::load_batch_norm1d_metadata<BatchNorm1dWeights>(src, bn);
                require_bn_channels(bn, r.bn, filters);
                block.separable_repeats.push_back(std::move(r));
            } else {
                ConvBn r;
                r.conv = assets::load_conv1d_metadata<Conv1dWeights>(src, m + std::to_string(3 * j) + ".conv",
                                                                      b.stride, b.dilation, padding, 1, false);
                require_conv_shape(r.conv, {filters, in, kernel});
                const std::string bn = m + std::to_string(3 * j + 1);
                r.bn = assets::load_batch_norm1d_metadata<BatchNorm1dWeights>(src, bn);
                require_bn_channels(bn, r.bn, filters);
                block.plain_repeats.push_back(std::move(r));
            }
            // From the second repeat on, the input is the block's own output. A block from 64 to
            // 128 channels is checked as 64 to 128 first and as 128 to 128 after that.
            channels = b.filters;
            channels_key = filters.key;
        }
        if (b.residual) {
            block.residual_conv =
                assets::load_conv1d_metadata<Conv1dWeights>(src, base + ".res.0.0.conv", 1, 1, 0, 1, false);
            // Checked against the saved input count, since the running one already equals the
            // block's filters by now.
            require_conv_shape(block.residual_conv, {filters, {block_in, block_in_key}, {1, ""}});
            block.residual_bn = assets::load_batch_norm1d_metadata<BatchNorm1dWeights>(src, base + ".res.0.1");
            require_bn_channels(base + ".res.0.1", block.residual_bn, filters);
        }
        w.blocks.push_back(std::move(block));
    }
    w.classifier = assets::load_linear_as_conv1d_metadata<Conv1dWeights>(src, "decoder.layer0", true);
    const NeededDim classes{c.num_classes, "num_classes"};
    // The linear layer is stored with two dimensions, classes by channels, where channels is now
    // the last block's filter count.
    require_conv_shape(w.classifier, {classes, {channels, channels_key}});
    // Needs one bias value per class, checked from the metadata without reading the values.
    require_shape(*w.classifier.bias_name, src.require_metadata(*w.classifier.bias_name).shape, {classes});
}

}  // namespace

// Finds the weights, then the configuration, then the labels, because the name of the labels file
// is known only after the configuration is parsed.
MarbleNetAssetPaths resolve_marblenet_assets(const fs::path & path) {
    // A package reads as the folder it was made from: its files are that
    // folder's, its configuration named after the weight file it held.
    const std::optional<assets::PackageFolder> package = assets::open_package_folder(path);
    const fs::path folder = package ? package->directory : path.parent_path();
    const fs::path weight_name =
        package && !package->weight_file.empty() ? package->weight_file.filename() : path.filename();
    assets::ResourceBundle bundle(folder);
    const fs::path weights = bundle.add_file("weights", path);
    const fs::path config = bundle.add_file("config", assets::checkpoint_sidecar_config_path(folder / weight_name));
    const Value doc = bundle.parse_json("config");
    const Value * labels = doc.find("labels_file");
    // The labels entry is mandatory: an absent one, or one that is not a string, stops the
    // resolution.
    if (labels == nullptr || !labels->is_string()) throw std::runtime_error("MarbleNet config is missing labels_file");
    const fs::path labels_path = bundle.add_model_file("labels", labels->as_string());
    return {bundle.model_root(), weights, config, labels_path, weight_name};
}

// Reads all fields first and checks them afterwards, so callers get either a configuration within
// the limits below or an exception.
MarbleNetConfig parse_marblenet_config(const fs::path & config_path) {
    const Value doc = io::json::parse_file(config_path);
    MarbleNetConfig c;
    c.sample_rate = doc.require("sample_rate").as_i64();
    c.n_mels = doc.require("n_mels").as_i64();
    c.n_fft = doc.require("n_fft").as_i64();
    const double stride_s = doc.require("window_stride").as_number();
    const double size_s = doc.require("window_size").as_number();
    // The rate has to be read before this, since hop and window are given in seconds and converted
    // with it.
    c.hop_length = seconds_to_samples(stride_s, c.sample_rate);
    c.window_length = seconds_to_samples(size_s, c.sample_rate);
    c.pad_to = doc.require("pad_to").as_i64();
    c.num_classes = doc.require("num_classes").as_i64();
    c.normalize = doc.require("normalize").as_string();
    c.window = doc.require("window").as_string();
    for (const Value & e : doc.require("jasper").as_array()) {
        (void)e.as_object();
        JasperBlockConfig b;
        // Missing filters, repeat or kernel become 0, which the check for values below one then
        // rejects. Stride and dilation may be left out and mean 1.
        b.filters = optional_i64(e, "filters", 0);
        b.repeat = optional_i64(e, "repeat", 0);
        b.kernel = optional_i64(e, "kernel", 0);
        b.stride = optional_i64(e, "stride", 1);
        b.dilation = optional_i64(e, "dilation", 1);
        b.residual = optional_bool(e, "residual");
        b.separable = optional_bool(e, "separable");
        c.blocks.push_back(b);
    }
    // Only features without normalization are supported, under any of these three spellings.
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
    }
    // Builds the exception but leaves the throw to the caller.
    const auto out_of_range = [](const std::string & key, int64_t value, int64_t limit) {
        return std::runtime_error("MarbleNet config " + key + " = " + std::to_string(value) +
                                  " is out of range (at most " + std::to_string(limit) + ")");
    };
    // Multiplies the block strides into the total, which later scales output frames to samples.
    // From a total of 512, a stride of 2 passes since 1024 / 512 = 2, while 3 is refused.
    for (size_t i = 0; i < c.blocks.size(); ++i) {
        const JasperBlockConfig & b = c.blocks[i];
        if (b.dilation > kMaxDilation) throw out_of_range(block_key(i, "dilation"), b.dilation, kMaxDilation);
        // Checked before the product, which therefore never overflows.
        if (b.stride > kMaxTotalStride / c.total_stride) {
            throw std::runtime_error("MarbleNet config " + block_key(i, "stride") + " = " + std::to_string(b.stride) +
                                     " makes the total stride more than " + std::to_string(kMaxTotalStride));
        }
        c.total_stride *= b.stride;
    }
    if (c.pad_to > kMaxPadTo) throw out_of_range("pad_to", c.pad_to, kMaxPadTo);
    return c;
}

// The cache holds weak pointers: callers share one copy while somebody still owns it, and after
// the last owner is gone the next call loads it again.
std::shared_ptr<const MarbleNetWeights> load_marblenet_weights_cached(const fs::path & path) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::weak_ptr<const MarbleNetWeights>> cache;
    const std::string key = cache_key(path);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = cache.find(key);
        if (it != cache.end()) {
            // An expired entry yields null here and falls through to a fresh load.
            if (auto live = it->second.lock()) return live;
        }
    }
    auto weights = std::make_shared<MarbleNetWeights>();
    // Loading runs outside the lock, so a slow file does not hold up calls for other paths. Two
    // first calls for the same path may therefore both load, and the cache keeps the one stored
    // last.
    load_marblenet_weights(path, *weights);
    std::shared_ptr<const MarbleNetWeights> result = weights;
    std::lock_guard<std::mutex> lock(mutex);
    // Assignment also overwrites an expired entry, which a plain insert would leave in place.
    cache[key] = result;
    return result;
}

}  // namespace engine::models::marblenet_vad
