// FlashSR loading: the 54 tensors of "flashsr.safetensors" into one weight
// store. Convolutions are only registered here and read at upload, so a
// missing or misshaped one fails there with the source's message; the
// snake values and the lowpass taps are read at once, checked, and stored
// as made here (the taps become two channel-diagonal 32 × 32 × 12 kernels,
// one reversed and doubled for the transposed convolution).
#include <stdexcept>
#include <string>

#include "framework/core/backend.h"
#include "models/flashsr/flashsr_model.h"

namespace engine::audio {

using flashsr::kChannels;
using flashsr::kTaps;

namespace fs = std::filesystem;
using engine::core::BackendWeightStore;
using engine::core::TensorShape;

namespace {

constexpr size_t kFlashSrStoreBytes = 33554432;

// Used in error messages: dimensions 1, 32 and 1 give "[1,32,1]", and rank 0 gives "[]".
std::string shape_string(const engine::assets::TensorDataF32 & data) {
    std::string s = "[";
    for (size_t i = 0; i < data.shape.rank; ++i) {
        if (i > 0) s += ",";
        s += std::to_string(data.shape.dims[i]);
    }
    return s + "]";
}

// An empty bias_name leaves the optional bias unset, and the graph's conv turns its bias off by
// that same test.
ConvParams load_conv(BackendWeightStore & store, const engine::assets::TensorSourcePtr & source,
                     const std::string & weight_name, const std::string & bias_name, int64_t out, int64_t in,
                     int64_t kernel) {
    ConvParams p;
    p.out_channels = out;
    p.in_channels = in;
    p.kernel_size = kernel;
    p.weights.weight = store.load_f32_tensor(source, weight_name, {out, in, kernel});
    if (!bias_name.empty()) p.weights.bias = store.load_f32_tensor(source, bias_name, {out});
    return p;
}

// Only the exact shape [1, 32, 1] passes, so the returned vector can be stored as 32 channel
// values; a plain [32] tensor is refused too.
std::vector<float> require_channel_param(const engine::assets::TensorSource & source, const std::string & name) {
    engine::assets::TensorDataF32 data = source.require_f32_tensor(name);
    const TensorShape & s = data.shape;
    if (s.rank != 3 || s.dims[0] != 1 || s.dims[1] != kChannels || s.dims[2] != 1) {
        throw std::runtime_error("FlashSR tensor shape mismatch for " + name + ": " + shape_string(data));
    }
    // A member of a local is not moved on return by itself; without the move the values would be
    // copied.
    return std::move(data.values);
}

ActivationParams load_activation(BackendWeightStore & store, const engine::assets::TensorSource & source,
                                 const std::string & prefix) {
    std::vector<float> alpha = require_channel_param(source, prefix + ".alpha");
    std::vector<float> inv_beta = require_channel_param(source, prefix + ".inv_beta");
    ActivationParams p;
    // Stored as [32]; the graph reshapes it to [1, 32, 1] when it builds an activation.
    p.alpha = store.make_f32(TensorShape::from_dims({kChannels}), std::move(alpha));
    p.inv_beta = store.make_f32(TensorShape::from_dims({kChannels}), std::move(inv_beta));
    return p;
}

// Names are put together from the prefix: prefix "2", group 1 and i = 0 give
// "resblocks.2.convs1.0.weight" and its ".bias". A block takes 6 · 2 convolution tensors and 6 · 2
// snake tensors, 24 in all.
ResBlockWeights load_resblock(BackendWeightStore & store, const engine::assets::TensorSourcePtr & source,
                              const std::string & prefix, int64_t kernel) {
    ResBlockWeights block;
    const std::string base = "resblocks." + prefix;
    for (size_t i = 0; i < 3; ++i) {
        for (int group = 1; group <= 2; ++group) {
            const std::string name = base + ".convs" + std::to_string(group) + "." + std::to_string(i);
            (group == 1 ? block.convs1 : block.convs2)[i] =
                load_conv(store, source, name + ".weight", name + ".bias", kChannels, kChannels, kernel);
        }
    }
    for (size_t j = 0; j < 6; ++j) {
        block.activations[j] = load_activation(store, *source, base + ".activations." + std::to_string(j));
    }
    return block;
}

}  // namespace

namespace flashsr {

std::vector<float> make_diagonal_filter_weights(const std::vector<float> & taps, bool reversed) {
    if (taps.size() != size_t(kTaps)) throw std::runtime_error("FlashSR lowpass filter shape mismatch");
    std::vector<float> w(size_t(kChannels * kChannels * kTaps), 0.0f);
    for (int64_t c = 0; c < kChannels; ++c) {
        for (int64_t k = 0; k < kTaps; ++k) {
            // Row c · 32 + c is the diagonal, so no channel leaks into another; c = 1, k = 0 lands
            // at 33 · 12 = 396. Upsampling by 2 lets only 6 of the 12 taps meet a real sample for
            // each output, and the factor 2 makes up for that. The reversal makes the transposed
            // convolution apply the taps in their stored order.
            w[size_t((c * kChannels + c) * kTaps + k)] = reversed ? 2.0f * taps[size_t(kTaps - 1 - k)] : taps[size_t(k)];
        }
    }
    return w;
}

}  // namespace flashsr

// The store was created on the backend, so it is let go first. The backend is still null if its
// creation threw.
FlashSrWeights::~FlashSrWeights() {
    store.reset();
    if (backend != nullptr) dade_backend_free(backend);
}

FlashSrModel FlashSrModel::load_from_directory(const fs::path & directory) {
    return load_from_directory(directory, engine::core::BackendConfig{});
}

FlashSrModel FlashSrModel::load_from_directory(const fs::path & directory, const engine::core::BackendConfig & config) {
    return load_from_tensor_source(engine::assets::open_tensor_source(directory / "flashsr.safetensors"), config);
}

FlashSrModel FlashSrModel::load_from_tensor_source(const std::shared_ptr<const engine::assets::TensorSource> & source,
                                                   const engine::core::BackendConfig & config) {
    if (!source) throw std::runtime_error("FlashSR tensor source is missing");
    // Made before the backend, so that a throw from a later step frees the backend and the store
    // through the destructor.
    auto w = std::make_shared<FlashSrWeights>();
    w->backend = engine::core::init_backend(config);
    // Asked of the backend actually created, not of the config, because flashsr_dsp_enabled picks
    // the CPU path by this value.
    w->backend_type = engine::core::backend_type(w->backend);
    // Zero, one and negative counts all become 1.
    w->threads = config.threads >= 2 ? config.threads : 1;
    w->store = std::make_shared<BackendWeightStore>(w->backend, w->backend_type, "FlashSR", kFlashSrStoreBytes);
    BackendWeightStore & store = *w->store;

    w->conv_pre = load_conv(store, source, "conv_pre.weight", "conv_pre.bias", kChannels, 1, 7);
    w->conv_post = load_conv(store, source, "conv_post.weight", "", 1, kChannels, 7);
    // The checkpoint's block 2 has 11 taps and its block 0 has 3; swapping the prefixes would ask
    // for the wrong shapes.
    w->resblock_k11 = load_resblock(store, source, "2", 11);
    w->resblock_k3 = load_resblock(store, source, "0", 3);
    w->activation_post = load_activation(store, *source, "activation_post");

    engine::assets::TensorDataF32 filter = source->require_f32_tensor("activation_filter");
    // This local hides the filesystem alias fs for the rest of the function and refers into
    // filter, which must stay alive while it is used.
    const TensorShape & fs = filter.shape;
    if (fs.rank != 3 || fs.dims[0] != 1 || fs.dims[1] != 1 || fs.dims[2] != kTaps) {
        throw std::runtime_error("FlashSR lowpass filter shape mismatch: " + shape_string(filter));
    }
    const TensorShape kernel = TensorShape::from_dims({kChannels, kChannels, kTaps});
    // One set of 12 taps serves both directions: as stored for downsampling, reversed and doubled
    // for upsampling.
    w->downsample_filter.weight = store.make_f32(kernel, flashsr::make_diagonal_filter_weights(filter.values, false));
    w->upsample_filter.weight = store.make_f32(kernel, flashsr::make_diagonal_filter_weights(filter.values, true));

    // Has to follow every load and make call above, as the registered convolutions are read only
    // now. Both the graph and FlashSrDsp::make_weights depend on uploaded weights.
    store.upload();
    return FlashSrModel(std::move(w));
}

}  // namespace engine::audio
