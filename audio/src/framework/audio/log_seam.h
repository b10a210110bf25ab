// Where the signal-processing code reports: warnings under a tag and timing
// values. Lines go to a replaceable sink so the engine's log channel (and a
// test) can receive them; with no sink installed nothing is written.
#pragma once

#include <functional>
#include <string_view>

namespace engine::audio {

enum class AudioLogLevel { debug = 0, info = 1, warning = 2, error = 3 };

struct AudioLogSink {
    std::function<void(AudioLogLevel, std::string_view tag, std::string_view message)> message;
    std::function<void(std::string_view key, double value)> timing;
};

// Installs a sink (an empty one switches reporting off); returns the old one.
AudioLogSink set_audio_log_sink(AudioLogSink sink);

void audio_log_message(AudioLogLevel level, std::string_view tag, std::string_view message);
bool audio_timing_enabled();
void audio_timing_scalar(std::string_view key, double value);

}  // namespace engine::audio
