// The sink is swapped under a mutex and copied out before a call, so a line
// being written never races with a replacement.
#include "framework/audio/log_seam.h"

#include <mutex>

namespace engine::audio {
namespace {

std::mutex & sink_mutex() {
    static std::mutex m;
    return m;
}

AudioLogSink & sink_slot() {
    static AudioLogSink s;
    return s;
}

AudioLogSink current_sink() {
    std::lock_guard<std::mutex> lock(sink_mutex());
    return sink_slot();
}

}  // namespace

AudioLogSink set_audio_log_sink(AudioLogSink sink) {
    std::lock_guard<std::mutex> lock(sink_mutex());
    AudioLogSink old = std::move(sink_slot());
    sink_slot() = std::move(sink);
    return old;
}

void audio_log_message(AudioLogLevel level, std::string_view tag, std::string_view message) {
    AudioLogSink s = current_sink();
    if (s.message) {
        s.message(level, tag, message);
    }
}

bool audio_timing_enabled() {
    std::lock_guard<std::mutex> lock(sink_mutex());
    return static_cast<bool>(sink_slot().timing);
}

void audio_timing_scalar(std::string_view key, double value) {
    AudioLogSink s = current_sink();
    if (s.timing) {
        s.timing(key, value);
    }
}

}  // namespace engine::audio
