// The streaming road of the command line (`--mode streaming`): live PCM
// from standard input (`--audio -`) or the request's own audio goes to the
// streaming session; partial transcripts, per-event outputs and
// voice-activity events are reported as they arrive, and the final result
// is written like an offline run's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/common/output_policy.h"
#include "framework/runtime/voice_model.h"

namespace corvel::cli {

// Partial texts on a terminal continue one line; elsewhere each is a
// "partial_text=" report line.
struct PartialTextRenderer {
    bool interactive = false;
    bool line_open = false;
    std::string render(const std::string & text);
};

// True when --audio is exactly "-".
bool stream_audio_from_stdin(int argc, char ** argv);

void run_streaming(int argc, char ** argv, engine::runtime::IStreamingVoiceTaskSession & streaming,
                   engine::runtime::IVoiceTaskSession & session, const engine::runtime::TaskRequest & request,
                   const corvel::app::FileOutputPolicy & policy, const std::string & input_format,
                   const std::optional<std::filesystem::path> & text_path);

}  // namespace corvel::cli
