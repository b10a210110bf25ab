// The output stage every run ends in: a finished TaskResult becomes files
// and key=value report lines on standard output, which the host reads.
// Files appear at their final path only when complete.
#pragma once

#include "app/common/printable.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/audio/wav.h"
#include "framework/runtime/records.h"

namespace corvel::app {

using OptionalPath = std::optional<std::filesystem::path>;

struct AudioMetricsInfo {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    uint64_t samples = 0;
};

void emit_task_result(const engine::runtime::TaskResult & result, const OptionalPath & single_out,
                      const OptionalPath & audio_outputs_dir, const OptionalPath & artifacts_dir,
                      const OptionalPath & segments_out, const OptionalPath & turns_out, const OptionalPath & words_out,
                      const engine::audio::WavWriteOptions & wav_options);

void emit_task_metrics(const engine::runtime::TaskResult & result, const std::optional<AudioMetricsInfo> & input_info,
                       double wall_ms, const std::string & prefix);

void write_text_output(const engine::runtime::TaskResult & result, const std::filesystem::path & path,
                       const std::string & key);

std::string safe_output_name(const std::string & text);
// The file stem of a named audio output: its name when that is a plain file
// name, else its safe form (a name that is not would place the file
// elsewhere).
std::string output_file_stem(const std::string & name);
std::string word_timestamps_to_json(const std::vector<engine::runtime::WordTimestamp> & words);

void write_wav_output(const std::filesystem::path & path, const engine::runtime::AudioBuffer & audio,
                      const engine::audio::WavWriteOptions & wav_options);
void write_artifact_output(const std::filesystem::path & path, const engine::runtime::VoiceArtifact & artifact);
std::string artifact_extension(const engine::runtime::VoiceArtifact & artifact);

// Writes `text` to `path` as an output file (framework/io/output_file.h); a
// failure throws "failed to open|write|replace <what>: <path>: <reason>".
void write_text_file_checked(const std::filesystem::path & path, const std::string & text, const std::string & what);

// Makes the folder an output goes into, with its missing parents; a failure
// names the output, the folder and the reason ("failed to write segments
// output: a/b.json: cannot make the folder a: Not a directory").
void make_output_folder(const std::filesystem::path & folder, const std::string & what,
                        const std::filesystem::path & output);

// A voice-activity result that holds nothing (no segments, no other
// output) leaves the report without a segment line and writes no segments
// file; this says so on `err`: "pemrik-host: no speech found in <what>".
// Any other task, or a result with anything in it, prints nothing.
void note_no_speech(std::ostream & err, engine::runtime::VoiceTaskKind task, const engine::runtime::TaskResult & result,
                    const std::string & what);

}  // namespace corvel::app
