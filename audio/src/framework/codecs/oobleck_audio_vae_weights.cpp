// Binding the Oobleck autoencoder's weights (see oobleck_audio_vae_weights.h).
// A convolution is read as its stored kernel when the checkpoint has one,
// otherwise folded from its weight-norm pair on the host by the engine's
// one fold rule and converted to the kernel storage type. Stored tensors
// are read during the store's upload, so the source's storage is released
// only after it; one lock serialises bind, upload and release across
// runtimes, since a runtime's release would otherwise drop storage another
// runtime's upload is reading, making it read the file again.
#include "framework/codecs/oobleck_audio_vae_weights.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "framework/assets/weight_norm_fold.h"
#include "framework/debug/logging.h"

namespace engine::codecs {

using debug::ms_since;

// Finds the tensors of both halves in a checkpoint by name and shape, puts them in one weight
// store and uploads it. bind_oobleck_weights makes the store and calls declare_oobleck_weights,
// which walks the encoder and then the decoder along the channel plan, with the small loaders
// fetching one layer at a time. The plan is one entry longer than the multipliers: channels 4 with
// multipliers 1 and 2 give {4, 4, 8}. Encoder block i goes from entry i to entry i + 1, and the
// decoder takes the same steps backwards.
std::vector<int64_t> channel_plan(const OobleckAudioVaeConfig & c) {
    if (c.c_mults.empty()) throw std::runtime_error("Oobleck audio VAE c_mults must not be empty");
    std::vector<int64_t> plan{c.channels};
    for (int64_t m : c.c_mults) plan.push_back(c.channels * m);
    return plan;
}

// An empty prefix adds no dot, so a checkpoint with bare names is looked up as "layers.0" and not
// ".layers.0".
std::string join_name(const std::string & prefix, const std::string & name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// Both tensors are read during this call, unlike stored kernels, which wait for the store's
// upload.
std::vector<float> effective_weight_norm_conv(const assets::TensorSource & source, const std::string & prefix,
                                              const std::vector<int64_t> & dims) {
    // Checked before the reads because dims[0] is used below and would be out of range on an empty
    // shape.
    if (dims.size() != 3) throw std::runtime_error("Oobleck audio VAE weight-norm conv shape must be rank 3");
    std::vector<float> v = source.require_f32(prefix + ".weight_v", dims);
    // One gain per entry of the stored first dim: a kernel of {8, 4, 6} needs a weight_g of {8, 1,
    // 1}.
    const std::vector<float> g = source.require_f32(prefix + ".weight_g", std::vector<int64_t>{dims[0], 1, 1});
    return assets::fold_weight_norm(std::move(v), g, dims[0]);
}

// d0 and d1 are in stored order: output then input for a plain convolution, input then output for
// a transposed one. The bias follows the output channels, so its size is passed separately.
modules::Conv1dWeights load_wn_conv1d(core::BackendWeightStore & store, const assets::TensorSourcePtr & source,
                                      const std::string & prefix, assets::TensorStorageType storage, int64_t d0,
                                      int64_t d1, int64_t kernel, bool with_bias, int64_t bias_size) {
    modules::Conv1dWeights w;
    const std::vector<int64_t> dims{d0, d1, kernel};
    // A stored kernel wins when both forms are present. When neither is, the fold branch reports
    // the missing ".weight_v".
    if (source->has_tensor(prefix + ".weight")) {
        w.weight = store.load_tensor(source, prefix + ".weight", storage, dims);
    } else {
        w.weight = store.make_from_f32(core::TensorShape::from_dims({d0, d1, kernel}), storage,
                                       effective_weight_norm_conv(*source, prefix, dims));
    }
    // Biases stay f32 whatever the kernel storage type is; without a bias the field is left unset.
    if (with_bias) w.bias = store.load_f32_tensor(source, prefix + ".bias", {bias_size});
    return w;
}

modules::SnakeBeta1dWeights load_snake(core::BackendWeightStore & store, const assets::TensorSourcePtr & source,
                                       const std::string & prefix, int64_t channels) {
    modules::SnakeBeta1dWeights w;
    w.alpha = store.load_f32_tensor(source, prefix + ".alpha", {channels});
    w.beta = store.load_f32_tensor(source, prefix + ".beta", {channels});
    return w;
}

// Both convolutions keep C channels. The dilation does not change a kernel's shape, so the three
// units of a block load alike.
OobleckResidualUnitWeights load_residual_unit(core::BackendWeightStore & store, const assets::TensorSourcePtr & source,
                                              const std::string & prefix, assets::TensorStorageType storage,
                                              int64_t C) {
    OobleckResidualUnitWeights u;
    u.snake1 = load_snake(store, source, prefix + ".layers.0", C);
    u.conv1 = load_wn_conv1d(store, source, prefix + ".layers.1", storage, C, C, 7, true, C);
    u.snake2 = load_snake(store, source, prefix + ".layers.2", C);
    u.conv2 = load_wn_conv1d(store, source, prefix + ".layers.3", storage, C, C, 1, true, C);
    return u;
}

OobleckAudioVaeWeights declare_oobleck_weights(core::BackendWeightStore & s, const assets::TensorSourcePtr & source,
                                               const OobleckAudioVaeConfig & c, assets::TensorStorageType st) {
    // The plan is indexed up to n, the number of strides, so c_mults and strides must have the
    // same length.
    const std::vector<int64_t> plan = channel_plan(c);
    const size_t n = c.strides.size();
    OobleckAudioVaeWeights w;
    const std::string & E = c.encoder_prefix;
    const std::string & D = c.decoder_prefix;
    w.encoder_input = load_wn_conv1d(s, source, join_name(E, "layers.0"), st, plan[0], c.audio_channels, 7, true,
                                      plan[0]);
    static const char * const unit_layers[3] = {"0", "1", "2"};
    // With plan {4, 4, 8} and strides {2, 3}, block 0 holds a 4 to 4 kernel of length 4 and block
    // 1 a 4 to 8 kernel of length 6. The units come before the strided convolution, so they have
    // the block's input width.
    for (size_t i = 0; i < n; i++) {
        const std::string block = join_name(E, "layers." + std::to_string(i + 1));
        OobleckEncoderBlockWeights b;
        for (int u = 0; u < 3; u++) {
            b.units[u] = load_residual_unit(s, source, block + ".layers." + unit_layers[u], st, plan[i]);
        }
        b.snake = load_snake(s, source, block + ".layers.3", plan[i]);
        b.conv = load_wn_conv1d(s, source, block + ".layers.4", st, plan[i + 1], plan[i], 2 * c.strides[i], true,
                                plan[i + 1]);
        w.encoder_blocks.push_back(std::move(b));
    }
    // Layer 0 is the input convolution and layers 1 to n are the blocks, so the last snake and
    // convolution sit at n + 1 and n + 2.
    w.encoder_snake = load_snake(s, source, join_name(E, "layers." + std::to_string(n + 1)), plan[n]);
    w.encoder_output = load_wn_conv1d(s, source, join_name(E, "layers." + std::to_string(n + 2)), st,
                                       c.encoder_latent_dim, plan[n], 3, true, c.encoder_latent_dim);
    w.decoder_input = load_wn_conv1d(s, source, join_name(D, "layers.0"), st, plan[n], c.latent_dim, 7, true, plan[n]);
    for (size_t j = 1; j <= n; j++) {
        const std::string block = join_name(D, "layers." + std::to_string(j));
        // Walks the plan from its end: with n = 2, block 1 goes from plan[2] = 8 to plan[1] = 4
        // using strides[1] = 3, and block 2 from plan[1] to plan[0] using strides[0] = 2.
        const int64_t in = plan[n - j + 1], out = plan[n - j];
        OobleckDecoderBlockWeights b;
        b.snake = load_snake(s, source, block + ".layers.0", in);
        // A transposed kernel is stored input channels first, so a weight-norm gain here is per
        // input channel, while the bias has the output size.
        const modules::Conv1dWeights up =
            load_wn_conv1d(s, source, block + ".layers.1", st, in, out, 2 * c.strides[n - j], true, out);
        b.conv = modules::ConvTranspose1dWeights{up.weight, up.bias};
        // Here the units follow the upsampling, so they start at layer 2 and have the output
        // width.
        static const char * const unit_layers_dec[3] = {"2", "3", "4"};
        for (int u = 0; u < 3; u++) {
            b.units[u] = load_residual_unit(s, source, block + ".layers." + unit_layers_dec[u], st, out);
        }
        w.decoder_blocks.push_back(std::move(b));
    }
    w.decoder_snake = load_snake(s, source, join_name(D, "layers." + std::to_string(n + 1)), plan[0]);
    w.decoder_output = load_wn_conv1d(s, source, join_name(D, "layers." + std::to_string(n + 2)), st,
                                       c.audio_channels, plan[0], 7, false, 0);
    return w;
}

std::unique_ptr<OobleckAudioVaeWeights> bind_oobleck_weights(const assets::TensorSourcePtr & source,
                                                             const core::ExecutionContext & execution_context,
                                                             const OobleckAudioVaeConfig & c,
                                                             const OobleckAudioVaeRuntimeOptions & options) {
    // One mutex for the whole process, so binds from unrelated sources also wait for one another.
    static std::mutex binding;
    const std::lock_guard<std::mutex> lock(binding);
    // Taken once the lock is held, so waiting for another runtime is not counted in the times
    // below.
    const auto start = std::chrono::steady_clock::now();
    dade_backend_t backend = execution_context.backend();
    const core::BackendType type = execution_context.backend_type();
    const auto after_backend = std::chrono::steady_clock::now();
    // Called only for its check: an empty c_mults throws before a store is made.
    channel_plan(c);
    auto store = std::make_shared<core::BackendWeightStore>(backend, type, "framework.oobleck_audio_vae.weights",
                                                            options.weight_context_bytes);
    const auto store_made = std::chrono::steady_clock::now();
    auto w = std::make_unique<OobleckAudioVaeWeights>(declare_oobleck_weights(*store, source, c, options.weight_type));
    // The record shares ownership of the store, so the store lives at least as long as the weights
    // handed out.
    w->store = store;
    debug::timing_log_scalar("framework.oobleck_audio_vae.weights_bind_ms", ms_since(store_made));
    const auto upload_start = std::chrono::steady_clock::now();
    store->upload();
    debug::timing_log_scalar("framework.oobleck_audio_vae.weights_upload_ms", ms_since(upload_start));
    debug::timing_log_scalar("framework.oobleck_audio_vae.weights_total_ms", ms_since(after_backend));
    source->release_storage();
    // Unlike weights_total_ms, this also counts looking up the backend and releasing the source's
    // storage.
    debug::timing_log_scalar("framework.oobleck_audio_vae.require_weights_ms", ms_since(start));
    return w;
}

}  // namespace engine::codecs
