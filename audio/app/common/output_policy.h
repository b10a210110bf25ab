// Where the results of one command-line run go: built once by the entry,
// read by the single-run, streaming and batch writers.
#pragma once

#include <filesystem>
#include <optional>

#include "framework/audio/wav.h"

namespace corvel::app {

struct FileOutputPolicy {
    std::optional<std::filesystem::path> out;
    std::optional<std::filesystem::path> out_dir;
    std::optional<std::filesystem::path> segments_out;
    std::optional<std::filesystem::path> turns_out;
    std::optional<std::filesystem::path> words_out;
    std::optional<std::filesystem::path> batch_manifest_out;
    engine::audio::WavWriteOptions wav_options;
};

}  // namespace corvel::app
