// FlashSR, the audio super-resolution model: 16 kHz mono speech in, 48 kHz
// out. A 7-tap convolution to 32 channels, linear interpolation to three
// times the length, two parallel residual blocks (kernels 11 and 3,
// dilations 1, 3, 5) averaged, anti-aliased snake activations throughout,
// and a 7-tap convolution to one channel under tanh. The network runs as a
// tensor-library graph sized to the input, or on a CPU backend as plain
// loops over host copies of the same weights (flashsr_dsp.h). Inputs over
// 8 s run in 4 s segments cross-faded over 1 s, and every result is
// peak-normalised.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "dade-alloc.h"
#include "framework/assets/tensor_source.h"
#include "framework/audio/mono_audio.h"
#include "framework/core/backend.h"
#include "framework/core/tensor.h"
#include "framework/core/weight_store.h"
#include "framework/modules/conv1d.h"

namespace engine::audio {

namespace flashsr {
inline constexpr int64_t kChannels = 32;  // every hidden signal
inline constexpr int64_t kTaps = 12;      // the lowpass of the activations
}  // namespace flashsr

struct ConvParams {
    int64_t out_channels = 0, in_channels = 0, kernel_size = 0;
    engine::modules::Conv1dWeights weights;  // weight [out, in, kernel], bias [out] when present
};

// One snake activation's per-channel values, 32 each, used as stored.
struct ActivationParams {
    engine::core::TensorValue alpha, inv_beta;
};

// Activation 2i comes before convs1[i], activation 2i + 1 before convs2[i].
struct ResBlockWeights {
    std::array<ConvParams, 3> convs1, convs2;
    std::array<ActivationParams, 6> activations;
};

struct FlashSrWeights {
    dade_backend_t backend = nullptr;  // owned, freed last
    engine::core::BackendType backend_type = engine::core::BackendType::cpu;
    int32_t threads = 1;
    std::shared_ptr<engine::core::BackendWeightStore> store;
    ConvParams conv_pre, conv_post;
    ResBlockWeights resblock_k11, resblock_k3;
    ActivationParams activation_post;
    engine::modules::Conv1dWeights downsample_filter;        // [32, 32, 12], taps on the channel diagonal
    engine::modules::ConvTranspose1dWeights upsample_filter;  // [32, 32, 12], taps reversed and doubled
    // Every graph or CPU-path run on these weights takes this lock: the
    // backend's thread pool and a model's kept graph serve one call at a
    // time.
    mutable std::mutex compute_mutex;

    FlashSrWeights() = default;
    ~FlashSrWeights();
    FlashSrWeights(const FlashSrWeights &) = delete;
    FlashSrWeights & operator=(const FlashSrWeights &) = delete;
};

class FlashSrGraph {
public:
    FlashSrGraph(const FlashSrWeights & weights, int64_t input_length);
    ~FlashSrGraph();
    FlashSrGraph(const FlashSrGraph &) = delete;
    FlashSrGraph & operator=(const FlashSrGraph &) = delete;

    int64_t input_length() const { return input_length_; }
    size_t reserve_bytes() const;
    // n samples in, the 3n tanh outputs before normalisation.
    std::vector<float> run(const std::vector<float> & samples);

private:
    struct DadeContextDeleter {
        void operator()(dade_context * ctx) const { dade_free(ctx); }
    };
    void release();

    const FlashSrWeights & weights_;
    int64_t input_length_ = 0;
    std::unique_ptr<dade_context, DadeContextDeleter> ctx_;
    engine::core::TensorValue input_, output_;
    dade_cgraph * graph_ = nullptr;
    dade_gallocr_t allocator_ = nullptr;
    dade_backend_graph_plan_t plan_ = nullptr;
};

class FlashSrDsp;

class FlashSrModel {
public:
    FlashSrModel();
    explicit FlashSrModel(std::shared_ptr<FlashSrWeights> weights);
    FlashSrModel(FlashSrModel && other) noexcept;
    FlashSrModel & operator=(FlashSrModel && other) noexcept;
    FlashSrModel(const FlashSrModel &) = delete;
    FlashSrModel & operator=(const FlashSrModel &) = delete;
    ~FlashSrModel();

    // Reads <directory>/flashsr.safetensors onto the configured backend
    // (the CPU, one thread, when none is given).
    static FlashSrModel load_from_directory(const std::filesystem::path & directory);
    static FlashSrModel load_from_directory(const std::filesystem::path & directory,
                                            const engine::core::BackendConfig & config);
    static FlashSrModel load_from_tensor_source(const std::shared_ptr<const engine::assets::TensorSource> & source,
                                                const engine::core::BackendConfig & config);

    // Mono 16 kHz in, three times as many samples at 48 kHz out, peak 0.999.
    MonoAudioResult super_resolve_mono_16k(const std::vector<float> & samples) const;

    const std::shared_ptr<FlashSrWeights> & weights() const { return weights_; }
    // What the last calls built (tests and inspection).
    const FlashSrGraph * graph() const { return graph_.get(); }
    const FlashSrDsp * dsp() const { return dsp_.get(); }

private:
    std::vector<float> run_engine(bool use_dsp, const std::vector<float> & samples) const;

    std::shared_ptr<FlashSrWeights> weights_;
    mutable std::unique_ptr<FlashSrGraph> graph_;
    mutable std::unique_ptr<FlashSrDsp> dsp_;
};

// Whether calls on these weights take the CPU path: on a CPU backend
// unless PEMRIK_FLASHSR_DSP begins with "0"; read on every call.
bool flashsr_dsp_enabled(const FlashSrWeights & weights);

// Scales v to a peak of 0.999: the gain is capped at 100 (40 dB), so a
// near-silent output stays quiet instead of becoming full-scale noise.
// An empty or all-zero v, or one holding a non-finite sample, throws.
std::vector<float> normalize_output(const std::vector<float> & v);

// The segment starts of a long input of n samples padded to
// `padded_length` (64,000 + 48,000·m, the smallest at least n).
struct FlashSrSegmentPlan {
    size_t padded_length = 0;
    std::vector<size_t> starts;
};
FlashSrSegmentPlan flashsr_segment_plan(size_t n);

// n samples to 3n: whole through the engine up to 128,000 samples, else in
// 64,000-sample segments every 48,000, cross-faded; before normalisation.
using FlashSrEngine = std::function<std::vector<float>(const std::vector<float> &)>;
std::vector<float> flashsr_run_signal(const std::vector<float> & samples, const FlashSrEngine & engine);

namespace flashsr {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

TensorValue resblock(ModuleBuildContext & ctx, const TensorValue & x, const ResBlockWeights & block,
                     const FlashSrWeights & weights, int64_t kernel);
TensorValue activation1d(ModuleBuildContext & ctx, const TensorValue & x, const ActivationParams & params,
                         const FlashSrWeights & weights);
TensorValue replicate_pad1d(ModuleBuildContext & ctx, const TensorValue & x, int64_t left, int64_t right);

// 32·32·12 floats, zero but for the channel diagonal: element [c][c][k] is
// taps[k], or 2·taps[11 − k] when reversed.
std::vector<float> make_diagonal_filter_weights(const std::vector<float> & taps, bool reversed);

}  // namespace flashsr

}  // namespace engine::audio
