// The merge joins samples unchanged, end to end. A chapter is counted in
// frames, so every item's buffer must be a whole number of frames with a
// positive rate and channel count; a buffer that is not is refused by the
// item's id rather than dividing by zero.
#include "offline_batch.h"

#include <chrono>
#include <stdexcept>

#include "framework/runtime/session_base.h"

namespace corvel::app {

namespace rt = engine::runtime;

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

void require_mergeable(const AppRequestResult & item) {
    const rt::AudioBuffer & audio = *item.result.audio;
    if (audio.sample_rate < 1 || audio.channels < 1 || audio.samples.size() % size_t(audio.channels) != 0) {
        throw std::runtime_error("cannot merge the audio of batch item " + item.id + ": sample rate " +
                                 std::to_string(audio.sample_rate) + ", " + std::to_string(audio.channels) +
                                 " channels and " + std::to_string(audio.samples.size()) +
                                 " samples are not whole frames of a positive rate and channel count");
    }
}

void merge_primary_audio(AppBatchResult & batch) {
    rt::AudioBuffer merged;
    merged.channels = 1;
    for (const auto & item : batch.items) {
        if (!item.result.audio) continue;
        require_mergeable(item);
        const rt::AudioBuffer & audio = *item.result.audio;
        if (merged.sample_rate == 0) {
            merged.sample_rate = audio.sample_rate;
            merged.channels = audio.channels;
        } else if (audio.sample_rate != merged.sample_rate || audio.channels != merged.channels) {
            throw std::runtime_error(
                "cannot merge batch audio outputs with different sample rates or channel counts");
        }
        AudioChapter chapter{item.id, int64_t(merged.samples.size() / size_t(merged.channels)), 0};
        merged.samples.insert(merged.samples.end(), audio.samples.begin(), audio.samples.end());
        chapter.end_sample = int64_t(merged.samples.size() / size_t(merged.channels));
        batch.chapters.push_back(std::move(chapter));
    }
    if (merged.sample_rate == 0) {
        throw std::runtime_error("batch audio merge requested but no request produced a primary audio output");
    }
    batch.merged_audio = std::move(merged);
}

}  // namespace

AudioMergeMode parse_audio_merge_mode(const std::string & text) {
    if (text == "none") return AudioMergeMode::none;
    if (text == "concat") return AudioMergeMode::concat;
    throw std::runtime_error("--batch-merge-audio must be none or concat");
}

AppBatchResult run_offline_batch(rt::IVoiceTaskSession & session, rt::IOfflineVoiceTaskSession & offline_session,
                                 const AppBatchRequest & batch, AudioMergeMode merge_mode,
                                 const BatchItemCallback & on_item) {
    if (batch.requests.empty()) throw std::runtime_error("offline batch requires at least one request");
    AppBatchResult result;
    const auto started = Clock::now();
    session.prepare(rt::build_preparation_request(batch.requests.front().request));
    result.prepare_ms = ms_between(started, Clock::now());
    result.items.reserve(batch.requests.size());
    for (size_t i = 0; i < batch.requests.size(); ++i) {
        const auto & item = batch.requests[i];
        const auto item_started = Clock::now();
        rt::TaskResult item_result = offline_session.run(item.request);
        const double item_ms = ms_between(item_started, Clock::now());
        result.items.push_back({item.id, std::move(item_result), item_ms});
        if (on_item) on_item(i, result.items.back());
    }
    result.wall_ms = ms_between(started, Clock::now());
    if (merge_mode == AudioMergeMode::concat) merge_primary_audio(result);
    return result;
}

}  // namespace corvel::app
