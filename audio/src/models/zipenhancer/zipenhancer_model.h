// ZipEnhancer, the 16 kHz speech denoiser: a dual-path Zipformer network
// over a compressed magnitude and phase spectrogram that predicts a clean
// magnitude and phase. One load reads "zipenhancer.safetensors" into one
// weight store; the parameters are looked up by name when a graph is built,
// so a missing or misshaped tensor is reported by the first call, not the
// load. The state is shared read-only by its handles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

struct ZipEnhancerModelState {
    dade_backend_t backend = nullptr;  // owned
    engine::core::BackendType backend_type = engine::core::BackendType::cpu;
    std::shared_ptr<engine::core::BackendWeightStore> weights;
    zipenhancer::Params params;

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

    const std::shared_ptr<const ZipEnhancerModelState> & state() const { return state_; }

private:
    std::shared_ptr<const ZipEnhancerModelState> state_;
};

}  // namespace engine::audio
