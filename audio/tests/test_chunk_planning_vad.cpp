// The speech planner driven by an offline voice-activity session: on a
// generated Silero model it plans exactly what the segment planner plans
// from the segments that session finds on the same audio; session failures
// come back wrapped with the advice to resample or choose another mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/audio/chunk_planning.h"
#include "framework/runtime/default_registry.h"
#include "framework/runtime/session_base.h"
#include "vad_test_util.h"

namespace test_chunk_planning_vad {

using namespace engine::runtime;
using engine::audio::plan_vad_audio_chunks;
using engine::audio::VadAudioChunkOptions;
using audio_test::error_message;

namespace {

std::unique_ptr<IVoiceTaskSession> silero_session(const std::filesystem::path & dir) {
    const std::filesystem::path model = dir / "model";
    audio_weights::write_silero_model_dir(model, audio_weights::SileroFixture::energy);
    ModelLoadRequest request;
    request.model_path = model;
    return make_silero_vad_loader()->load(request)->create_task_session(TaskSpec{},
                                                                                                    SessionOptions{});
}

std::vector<std::pair<int64_t, int64_t>> pairs(const std::vector<TimeSpan> & plan) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const TimeSpan & s : plan) out.emplace_back(s.start, s.end);
    return out;
}

}  // namespace

TEST(ChunkPlanningVad, SessionPlanEqualsSegmentPlan) {
    audio_test::ScratchDir dir;
    auto session = silero_session(dir.path());
    auto & offline = dynamic_cast<IOfflineVoiceTaskSession &>(*session);
    // two bursts of speech-like noise and a long third one, as stereo
    std::vector<float> mono = vad_test::burst_audio(512 * 10, 512 * 20, 512 * 8, 3);
    const std::vector<float> second = vad_test::burst_audio(0, 512 * 60, 512 * 12, 5);
    mono.insert(mono.end(), second.begin(), second.end());
    std::vector<float> stereo;
    for (float x : mono) stereo.insert(stereo.end(), {x, x});
    const AudioBuffer audio{16000, 2, stereo};
    const VadAudioChunkOptions options{16000, 800, 160};

    TaskRequest request;
    request.audio_input = audio;
    session->prepare(build_preparation_request(request));
    const std::vector<SpeechSegment> segments = offline.run(request).speech_segments;
    ASSERT_EQ(segments.size(), 2u);
    const auto expected = pairs(plan_vad_audio_chunks(segments, int64_t(mono.size()), options));
    ASSERT_GE(expected.size(), 3u);  // the long burst is split

    EXPECT_EQ(pairs(plan_vad_audio_chunks(audio, offline, options)), expected);
}

TEST(ChunkPlanningVad, Refusals) {
    audio_test::ScratchDir dir;
    auto session = silero_session(dir.path());
    auto & offline = dynamic_cast<IOfflineVoiceTaskSession &>(*session);
    const VadAudioChunkOptions options{16000, 0, 0};
    const std::vector<float> samples = vad_test::burst_audio(512, 512 * 4, 512);
    EXPECT_EQ(error_message([&] { plan_vad_audio_chunks(AudioBuffer{8000, 1, samples}, offline, options); }),
              "VAD audio chunking failed: Silero VAD 16k model only supports sample_rate=16000. If the input sample "
              "rate is unsupported, resample to a rate supported by the VAD model, or select another "
              "audio_chunk_mode supported by the ASR model.");
    EXPECT_EQ(error_message([&] { plan_vad_audio_chunks(AudioBuffer{16000, 0, samples}, offline, options); }),
              "Audio VAD chunker requires positive audio channels");
    EXPECT_EQ(error_message([&] { plan_vad_audio_chunks(AudioBuffer{16000, 2, {1.0f, 2.0f, 3.0f}}, offline, options); }),
              "Audio VAD chunker input size is not divisible by channel count");
    // the plan's own options are checked after the run
    EXPECT_EQ(error_message([&] { plan_vad_audio_chunks(AudioBuffer{16000, 1, samples}, offline, {0, 0, 0}); }),
              "Audio chunker requires positive max VAD chunk samples");
}

}  // namespace test_chunk_planning_vad
