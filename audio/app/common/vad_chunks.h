// VAD chunk output: after an offline voice-activity run, the speech found
// becomes a plan of processing windows written as a JSON file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "framework/audio/chunk_planning.h"
#include "framework/runtime/records.h"

namespace corvel::cli {

bool has_vad_chunk_option(int argc, char ** argv);
int64_t seconds_to_samples(double seconds, int32_t sample_rate, const std::string & option_name);
engine::audio::VadAudioChunkOptions vad_chunk_options_from_cli(int argc, char ** argv, int32_t sample_rate);
void write_vad_chunks_output(const engine::runtime::TaskResult & result, const engine::runtime::AudioBuffer & audio,
                             const std::filesystem::path & path, const engine::audio::VadAudioChunkOptions & options);

}  // namespace corvel::cli
