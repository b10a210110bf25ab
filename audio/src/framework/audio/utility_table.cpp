// The built-in audio utilities' table and name lookups: which model names
// exist, their kind and rates, and where each one's assets sit under the
// root. Lookups match names exactly: no case folding, no trimming.
#include <stdexcept>
#include <string>

#include "framework/audio/utility_api.h"
#include "framework/audio/utility_internal.h"

namespace engine::audio {

namespace fs = std::filesystem;

namespace {

// Name order here matches kBuiltinAudioUtilityNames, which the unknown-name error prints, so a new
// row needs that string changed too. The loaders in utility_api.cpp carry their own input rates,
// which must agree with the third column. Only flashsr changes the rate, from 16000 to 48000 Hz.
constexpr BuiltinAudioUtility kBuiltinUtilities[] = {
    {"deepfilternet2", AudioUtilityKind::denoise, 48000, 48000},
    {"rnnoise", AudioUtilityKind::denoise, 48000, 48000},
    {"zipenhancer", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn_streaming", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn_dns3", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn_vctk", AudioUtilityKind::denoise, 16000, 16000},
    {"flashsr", AudioUtilityKind::super_resolve, 16000, 48000},
};

// Must accept the same names as gtcrn_checkpoint_for: a GTCRN name left out here would be looked
// up as a folder of its own, such as "gtcrn_dns3", instead of a file in "gtcrn".
bool is_gtcrn_name(std::string_view name) {
    return name == "gtcrn" || name == "gtcrn_streaming" || name == "gtcrn_dns3" || name == "gtcrn_vctk";
}

}  // namespace

void throw_unsupported_model(std::string_view context, std::string_view name, std::string_view valid) {
    throw std::runtime_error("unsupported audio utility model for " + std::string(context) + ": " + std::string(name) +
                             " (valid: " + std::string(valid) + ")");
}

fs::path default_audio_utility_assets_root() { return "assets/framework/audio_utilities"; }

std::vector<BuiltinAudioUtility> list_builtin_audio_utilities() {
    return {std::begin(kBuiltinUtilities), std::end(kBuiltinUtilities)};
}

// Returns a copy of the row; its name still views a string literal, so it stays valid for the
// whole run.
std::optional<BuiltinAudioUtility> find_builtin_audio_utility(std::string_view name) {
    for (const BuiltinAudioUtility & row : kBuiltinUtilities) {
        if (row.name == name) return row;
    }
    return std::nullopt;
}

BuiltinAudioUtility require_builtin_audio_utility(std::string_view name) {
    const std::optional<BuiltinAudioUtility> row = find_builtin_audio_utility(name);
    // The throw never returns, so the row holds a value below.
    if (!row) throw_unsupported_model("builtin_audio_utils", name, kBuiltinAudioUtilityNames);
    return *row;
}

fs::path require_model_dir(const AudioUtilityPaths & paths, std::string_view folder) {
    const fs::path dir = paths.assets_root / folder;
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing its own error; it is reported as
    // a missing directory too.
    if (!fs::is_directory(dir, ec)) throw std::runtime_error("audio utility assets directory is missing: " + dir.string());
    return dir;
}

fs::path gtcrn_checkpoint_for(const AudioUtilityPaths & paths, std::string_view name) {
    const fs::path dir = require_model_dir(paths, "gtcrn");
    // Two names share one checkpoint.
    if (name == "gtcrn" || name == "gtcrn_streaming") return dir / "gtcrn_streaming.safetensors";
    if (name == "gtcrn_dns3") return dir / "gtcrn_dns3.safetensors";
    if (name == "gtcrn_vctk") return dir / "gtcrn_vctk.safetensors";
    throw_unsupported_model("denoise", name, kDenoiseUtilityNames);
}

fs::path resolve_builtin_audio_utility_asset(const AudioUtilityPaths & paths, std::string_view name) {
    // The name is checked before the disk, so an unknown name is reported as such even when the
    // assets root is absent.
    const BuiltinAudioUtility row = require_builtin_audio_utility(name);
    if (is_gtcrn_name(row.name)) return gtcrn_checkpoint_for(paths, row.name);
    const fs::path dir = require_model_dir(paths, row.name);
    return row.name == "rnnoise" ? dir / "rnnoise10Gb_15.safetensors" : dir;
}

}  // namespace engine::audio
