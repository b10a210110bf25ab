// Turns the task-input options of one command line into a TaskRequest.
// Values are handed to the model family as strings; nothing here checks them
// against a model. Also the small WAV-to-AudioBuffer readers the batch and
// streaming code share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "framework/runtime/records.h"

namespace corvel::cli {

engine::runtime::TaskRequest build_request_from_cli(int argc, char ** argv);

// The request's numbers as the builder reads them, each whole and within
// its range (UsageError otherwise): the entry reads them before the model
// is loaded, so that a mistyped number costs no load.
struct RequestNumbers {
    int input_rate = 16000;
    int input_channels = 1;
    std::optional<float> speaking_rate, pitch_shift, energy_scale;
};
RequestNumbers request_numbers_from_cli(int argc, char ** argv);

bool is_stdin_audio_source(std::string_view source);

// Stores the voice condition when a reference or any style member is
// present (a non-empty tag map counts); the style only when it has one.
void attach_voice_condition(engine::runtime::TaskRequest & request,
                            std::optional<engine::runtime::VoiceReference> reference,
                            engine::runtime::StyleCondition style);

// A named WAV input must be a regular file of at most this many bytes (the
// RIFF limit), so that a device or an endless file is refused by name.
inline constexpr uint64_t kMaxWavInputBytes = uint64_t(1) << 32;

engine::runtime::AudioBuffer read_audio_buffer(const std::filesystem::path & path);
engine::runtime::AudioBuffer read_audio_buffer(std::istream & input);
engine::runtime::AudioBuffer read_audio_buffer(std::string_view bytes);

}  // namespace corvel::cli
