// The session base and its request helpers.
#include "framework/runtime/session_base.h"

#include <stdexcept>

namespace engine::runtime {
namespace {

// The third value is the number of floats, not frames: 480 stereo frames give 960. The values are
// positional and must follow the field order of AudioContract.
AudioContract contract_of(const AudioBuffer & audio) {
    return AudioContract{audio.sample_rate, audio.channels, static_cast<int64_t>(audio.samples.size())};
}

}  // namespace

// Members are built in the order the class declares them, so options_ must stay declared before
// context_, and context_ before executor_. The backend is read from options_ because the parameter
// has already been moved from. Destruction runs in reverse, so the executor goes before the
// context it was built from.
RuntimeSessionBase::RuntimeSessionBase(SessionOptions options)
    : options_(std::move(options)), context_(options_.backend), executor_(context_) {}

RuntimeSessionBase::~RuntimeSessionBase() = default;

// The base only ever sets the flag, through mark_prepared, so one preparation satisfies this check
// for the rest of the session's life.
void RuntimeSessionBase::require_prepared(std::string_view operation) const {
    if (!prepared_) throw std::runtime_error("session prepare() must be called before " + std::string(operation));
}

void RuntimeSessionBase::trace(debug::LogLevel level, std::string_view component, std::string_view message) const {
    debug::log_message(level, component, message);
}

// The timer belongs to the caller, who must keep it in a local for as long as the measured work
// runs; a discarded result is destroyed at once.
debug::ScopeTimer RuntimeSessionBase::profile(debug::LogLevel level, std::string_view component,
                                              std::string_view label) const {
    return debug::ScopeTimer(level, component, label);
}

// Input artifacts are not carried over, and audio is reduced to its contract, so preparation sees
// the format and size but no samples.
SessionPreparationRequest build_preparation_request(const TaskRequest & request) {
    SessionPreparationRequest out;
    if (request.audio_input) out.audio = contract_of(*request.audio_input);
    out.text = request.text_input;
    out.voice_condition = request.voice_condition;
    out.options = request.options;
    out.list_options = request.list_options;
    return out;
}

SessionPreparationRequest build_preparation_request(const AudioBuffer & audio) {
    SessionPreparationRequest out;
    out.audio = contract_of(audio);
    return out;
}

std::vector<TaskRequest> chunk_text_request(const TaskRequest & request, int64_t max_chunk_size) {
    return chunk_text_request(request, max_chunk_size, text::TextChunkMode::Default);
}

std::vector<TaskRequest> chunk_text_request(const TaskRequest & request, int64_t max_chunk_size,
                                            text::TextChunkMode mode) {
    if (!request.text_input) return {request};
    const std::vector<std::string> chunks = text::split_text_chunks(request.text_input->text, max_chunk_size, mode);
    // A split without chunks returns the request unchanged, as does a missing text, so callers
    // always get at least one request.
    if (chunks.empty()) return {request};
    std::vector<TaskRequest> out;
    out.reserve(chunks.size());
    for (const std::string & chunk : chunks) {
        // Each chunk gets a full copy in which only the text is replaced; language, voice, options
        // and any audio stay the same. The copy's text_input is known to be set because of the
        // first check. Two chunks give two requests, in text order.
        out.push_back(request);
        out.back().text_input->text = chunk;
    }
    return out;
}

void append_audio_buffer(AudioBuffer & destination, const AudioBuffer & source) {
    if (source.sample_rate <= 0 || source.channels <= 0) {
        throw std::runtime_error("audio append requires valid source format");
    }
    // A sample rate of 0 is the only sign of "no format yet". There is no conversion: appending
    // 48000 Hz audio to a 24000 Hz buffer throws, even when the channels match.
    if (destination.sample_rate != 0 &&
        (destination.sample_rate != source.sample_rate || destination.channels != source.channels)) {
        throw std::runtime_error("audio append requires matching audio format");
    }
    // An empty source with a valid format still fixes the destination's format, so later sources
    // must match it.
    if (destination.sample_rate == 0) {
        destination.sample_rate = source.sample_rate;
        destination.channels = source.channels;
    }
    destination.samples.insert(destination.samples.end(), source.samples.begin(), source.samples.end());
}

// Copies byte for byte without a terminating zero: "abc" gives 3 bytes, and an empty text an empty
// vector.
std::vector<uint8_t> bytes_from_string(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

VoiceArtifact make_voice_artifact(ArtifactKind kind, std::string id, std::vector<uint8_t> bytes, StringMap metadata) {
    return VoiceArtifact{kind, std::move(id), std::move(bytes), std::move(metadata)};
}

VoiceArtifact make_text_artifact(ArtifactKind kind, std::string id, std::string_view text, StringMap metadata) {
    return make_voice_artifact(kind, std::move(id), bytes_from_string(text), std::move(metadata));
}

}  // namespace engine::runtime
