// The built-in audio utilities: the speech-enhancement models (four
// denoiser families under seven names) and the super-resolution model as a
// small file interface. Each operation finds its model's assets under an
// assets root, loads the model on the requested backend, reads the input
// WAV as mono at the model's rate, runs the model's offline entry over the
// whole signal and writes a 16-bit PCM mono WAV. The table and the name
// lookups (utility_table.cpp) stand apart from the file operations
// (utility_api.cpp), so the model registry can ask whether a name is a
// utility without linking the models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/core/backend.h"

namespace engine::audio {

enum class AudioUtilityKind : int32_t { denoise = 0, super_resolve = 1 };

struct BuiltinAudioUtility {
    std::string_view name;
    AudioUtilityKind kind = AudioUtilityKind::denoise;
    int32_t input_sample_rate = 0;   // Hz
    int32_t output_sample_rate = 0;  // Hz
};

struct AudioUtilityPaths {
    std::filesystem::path assets_root;  // one folder per model family
    engine::core::BackendConfig backend;
};

struct AudioUtilityBatchResult {
    std::vector<std::filesystem::path> outputs;  // in processing order
};

// "assets/framework/audio_utilities", relative.
std::filesystem::path default_audio_utility_assets_root();
// The eight rows: deepfilternet2, rnnoise, zipenhancer, gtcrn,
// gtcrn_streaming, gtcrn_dns3, gtcrn_vctk, flashsr.
std::vector<BuiltinAudioUtility> list_builtin_audio_utilities();
// The row whose name equals `name` byte for byte; never throws.
std::optional<BuiltinAudioUtility> find_builtin_audio_utility(std::string_view name);
BuiltinAudioUtility require_builtin_audio_utility(std::string_view name);
// The model's folder, or its checkpoint file in the folder for rnnoise and
// the GTCRN names; only the folder must exist.
std::filesystem::path resolve_builtin_audio_utility_asset(const AudioUtilityPaths & paths, std::string_view name);

// The file operations write each output through a temporary file in its
// folder, renamed into place once complete, and refuse a result holding a
// non-finite sample. A file operation creates its output's missing folders
// once the model has run; a directory operation creates its output folder
// before each file. A folder that cannot be made fails with the
// filesystem's error, which names it. The directory operations take the folder's WAV files
// (any case of ".wav", one level, sorted by name) and, before the first
// file, refuse two inputs that would write one output or an output that
// is one of the inputs.
void denoise_file(const std::filesystem::path & input, const std::filesystem::path & output, std::string_view model,
                  const AudioUtilityPaths & paths);
AudioUtilityBatchResult denoise_directory(const std::filesystem::path & input_dir,
                                          const std::filesystem::path & output_dir, std::string_view model,
                                          const AudioUtilityPaths & paths);
void super_resolve_file(const std::filesystem::path & input, const std::filesystem::path & output,
                        std::string_view model, const AudioUtilityPaths & paths);
AudioUtilityBatchResult super_resolve_directory(const std::filesystem::path & input_dir,
                                                const std::filesystem::path & output_dir, std::string_view model,
                                                const AudioUtilityPaths & paths);

}  // namespace engine::audio
