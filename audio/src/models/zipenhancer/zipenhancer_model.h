// ZipEnhancer, the 16 kHz speech denoiser: a dual-path Zipformer network
// over a compressed magnitude and phase spectrogram that predicts a clean
// magnitude and phase. One load reads "zipenhancer.safetensors" into one
// weight store; the parameters are looked up by name when a graph is built,
// so a missing or misshaped tensor is reported by the first call, not the
// load. The state is shared by its handles; the graph it keeps for the
// last frame count is replaced under the state's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/audio/mono_audio.h"
#include "framework/core/backend.h"
#include "framework/core/tensor.h"
#include "framework/core/weight_store.h"

namespace engine::audio {

namespace zipenhancer {

// One named weight: its stored dims (outermost first), its backend tensor,
// and host values only for the few kinds the builders read on the host.
struct Param {
    std::vector<int64_t> dims;
    std::vector<float> values;
    engine::core::TensorValue tensor;
};

using Params = std::unordered_map<std::string, Param>;

}  // namespace zipenhancer

class ZipEnhancerForwardGraph;

struct ZipEnhancerModelState {
    dade_backend_t backend = nullptr;  // owned
    engine::core::BackendType backend_type = engine::core::BackendType::cpu;
    std::shared_ptr<engine::core::BackendWeightStore> weights;
    zipenhancer::Params params;
    // The graph of the last frame count, replaced by a call with another;
    // calls on one state take turns on it and on the backend.
    mutable std::unique_ptr<ZipEnhancerForwardGraph> forward_graph;
    mutable std::mutex compute_mutex;

    ZipEnhancerModelState();
    ~ZipEnhancerModelState();
    ZipEnhancerModelState(const ZipEnhancerModelState &) = delete;
    ZipEnhancerModelState & operator=(const ZipEnhancerModelState &) = delete;
};

class ZipEnhancerModel {
public:
    ZipEnhancerModel() = default;
    explicit ZipEnhancerModel(std::shared_ptr<const ZipEnhancerModelState> state) : state_(std::move(state)) {}
    ZipEnhancerModel(ZipEnhancerModel && other) noexcept = default;
    ZipEnhancerModel & operator=(ZipEnhancerModel && other) noexcept = default;
    ZipEnhancerModel(const ZipEnhancerModel &) = delete;
    ZipEnhancerModel & operator=(const ZipEnhancerModel &) = delete;

    static ZipEnhancerModel load_from_directory(const std::filesystem::path & directory);
    static ZipEnhancerModel load_from_directory(const std::filesystem::path & directory,
                                                const engine::core::BackendConfig & config);

    // Mono 16 kHz in, as many denoised samples out; long signals run in
    // two-second windows.
    MonoAudioResult denoise_mono_16k(const std::vector<float> & samples) const;

    const std::shared_ptr<const ZipEnhancerModelState> & state() const { return state_; }

private:
    std::shared_ptr<const ZipEnhancerModelState> state_;
};

// One pass of the network over the whole signal, normalised to unit RMS
// and restored to its level.
MonoAudioResult denoise_mono_16k_whole(const ZipEnhancerModelState & state, const std::vector<float> & samples);

}  // namespace engine::audio
