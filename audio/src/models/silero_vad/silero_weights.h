// The Silero 16 kHz voice-activity model's weight file: resolving a model
// path to it, opening it once per process through a cache of weak
// references keyed by canonical path, and placing its fifteen tensors on a
// backend. Weights go in the storage type a session chose (a quantised type
// falls back to f32 where rows are not whole blocks), biases always in f32.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "framework/assets/tensor_source.h"
#include "framework/core/backend.h"
#include "framework/core/weight_store.h"
#include "framework/modules/conv1d.h"
#include "framework/modules/recurrent.h"

namespace engine::models::silero_vad {

struct SileroAssetPaths {
    std::filesystem::path model_root;
    std::filesystem::path weights;
    // the weight file's name in its folder: its own name, or for a package
    // the name the file had in the folder it was made from
    std::filesystem::path weight_name;
};

struct SileroWeights {
    assets::TensorSourcePtr source;
    // Held while a runtime reads the source and then releases its storage,
    // so runtimes built at once on one file never read a released mapping.
    mutable std::mutex storage_mutex;
};

struct SileroBackendWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    core::TensorValue stft_basis;
    modules::Conv1dWeights conv1;
    modules::Conv1dWeights conv2;
    modules::Conv1dWeights conv3;
    modules::Conv1dWeights conv4;
    modules::LSTMCellWeights lstm;
    modules::Conv1dWeights final_conv;
};

inline constexpr const char * kSileroWeightsFile = "silero_vad_16k.safetensors";

SileroAssetPaths resolve_silero_assets(const std::filesystem::path & path);
std::shared_ptr<const SileroWeights> load_silero_weights_cached(const std::filesystem::path & path);
// Uploads every tensor and then releases the source's file data.
std::shared_ptr<SileroBackendWeights> place_silero_weights(const std::shared_ptr<const SileroWeights> & weights,
                                                           const core::ExecutionContext & context,
                                                           assets::TensorStorageType storage);

}  // namespace engine::models::silero_vad
