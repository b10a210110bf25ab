// What the built-in audio utilities' two sources share beyond their public
// interface: the unsupported-model error with its lists of valid names, the
// model folder under the assets root, and the GTCRN checkpoint of a name.
// Not for callers of the utilities.
#pragma once

#include <filesystem>
#include <string_view>

#include "framework/audio/utility_api.h"

namespace engine::audio {

inline constexpr const char * kBuiltinAudioUtilityNames =
    "deepfilternet2, rnnoise, zipenhancer, gtcrn, gtcrn_streaming, gtcrn_dns3, gtcrn_vctk, flashsr";
inline constexpr const char * kDenoiseUtilityNames =
    "deepfilternet2, gtcrn, gtcrn_dns3, gtcrn_vctk, gtcrn_streaming, rnnoise, zipenhancer";

// "unsupported audio utility model for <context>: <name> (valid: <valid>)".
[[noreturn]] void throw_unsupported_model(std::string_view context, std::string_view name, std::string_view valid);
// The folder under the assets root; it must be a directory, symbolic links
// followed.
std::filesystem::path require_model_dir(const AudioUtilityPaths & paths, std::string_view folder);
// The checkpoint of a GTCRN name in the folder "gtcrn".
std::filesystem::path gtcrn_checkpoint_for(const AudioUtilityPaths & paths, std::string_view name);

}  // namespace engine::audio
