// The "silero_vad" family through the engine's interfaces: recognition,
// inspection and loading as tables, session construction and preparation,
// per-run and per-session options, the streaming defaults, and one weights
// object shared between loads of two spellings of a path.
#include <gtest/gtest.h>

#include "audio_weights.h"
#include "framework/runtime/default_registry.h"
#include "models/silero_vad/silero_loader.h"
#include "vad_test_util.h"

namespace test_silero_session {

using namespace engine::runtime;
using namespace engine::models::silero_vad;
using audio_test::error_message;
using audio_test::ScratchDir;

namespace {

// Members are initialised in declaration order, and that order matters: the scratch directory must
// exist before the model path is formed in it, and the path before the weights are written there.
// Being declared first, the directory is also destroyed last, after the loader.
struct Fixture {
    ScratchDir dir;
    std::filesystem::path model = dir / "model";
    // Writes the model directory as a side effect of building the fixture and keeps the path of
    // the weight file itself, so tests can name the model either by directory or by file.
    std::filesystem::path weights =
        audio_weights::write_silero_model_dir(model, audio_weights::SileroFixture::energy);
    std::shared_ptr<IVoiceModelLoader> loader = make_silero_vad_loader();

    ModelLoadRequest request(const std::filesystem::path & path) const {
        ModelLoadRequest r;
        r.model_path = path;
        return r;
    }
    // Loads the model anew on each call and keeps no handle to it: the temporary ends with the
    // return statement, so the session has to hold whatever it needs from the model by itself.
    std::unique_ptr<IVoiceTaskSession> session(TaskSpec spec, StringMap options = {}) const {
        SessionOptions so;
        so.options = std::move(options);
        return loader->load(request(model))->create_task_session(spec, so);
    }
};

// Labels the samples as 16 kHz mono whatever they hold. Tests that need another rate or channel
// count overwrite that field in the returned request.
TaskRequest audio_request(std::vector<float> samples, StringMap options = {}) {
    TaskRequest r;
    r.audio_input = AudioBuffer{16000, 1, std::move(samples)};
    r.options = std::move(options);
    return r;
}

}  // namespace

TEST(SileroLoader, Recognition) {
    Fixture f;
    // The copy goes beside the model directory, not into it. The scratch root then holds a weight
    // file under another name, so the "empty directory" row below is really a directory without
    // the canonical file name.
    std::filesystem::copy_file(f.weights, f.dir / "renamed.safetensors");
    struct Case {
        const char * name;
        std::filesystem::path path;
        std::optional<std::string> family;
        bool expected;
    };
    // The family hint works both ways: it makes a file with an unknown name acceptable, and it
    // rejects a good directory when it names another family. It can't stand in for a path that
    // does not exist.
    const Case cases[] = {
        {"directory", f.model, std::nullopt, true},
        {"canonical file", f.weights, std::nullopt, true},
        {"renamed file", f.dir / "renamed.safetensors", std::nullopt, false},
        {"renamed file named family", f.dir / "renamed.safetensors", "silero_vad", true},
        {"other family", f.model, "marblenet_vad", false},
        {"empty directory", f.dir.path(), std::nullopt, false},
        {"missing", f.dir / "missing", "silero_vad", false},
    };
    for (const Case & c : cases) {
        ModelLoadRequest r = f.request(c.path);
        r.family_hint = c.family;
        // Loading and inspecting refuse a config id, as LoadAndInspect shows, so can_load()
        // returning true does not promise that load() accepts the same request.
        r.config_id = "ignored";  // recognition does not look at it
        EXPECT_EQ(f.loader->can_load(r), c.expected) << c.name;
    }
    EXPECT_EQ(f.loader->family(), "silero_vad");
    EXPECT_EQ(f.loader->advertise().instructions_policy, "none");
}

TEST(SileroLoader, LoadAndInspect) {
    Fixture f;
    const auto dir_model = load_silero_vad_model(f.request(f.model));
    EXPECT_EQ(dir_model->metadata().family, "silero_vad");
    EXPECT_EQ(dir_model->metadata().variant, "16k");
    const ModelInspection in = f.loader->inspect(f.request(f.model));
    EXPECT_EQ(in.metadata.description, "Silero VAD loaded from safetensors weights.");
    EXPECT_EQ(in.metadata.weight_files, std::vector<std::string>{"silero_vad_16k.safetensors"});
    // An ASSERT, because the next lines index the first task and would read past the end of an
    // empty list.
    ASSERT_EQ(in.capabilities.tasks.size(), 1u);
    EXPECT_EQ(in.capabilities.tasks[0].task, VoiceTaskKind::Vad);
    EXPECT_EQ(in.capabilities.tasks[0].modes, (std::vector<RunMode>{RunMode::Offline, RunMode::Streaming}));
    EXPECT_TRUE(in.capabilities.supports_timestamps);
    EXPECT_TRUE(in.capabilities.languages.empty());
    EXPECT_TRUE(in.configs.empty());
    ASSERT_EQ(in.weights.size(), 1u);
    EXPECT_EQ(in.weights[0].name, "silero_vad_16k");
    // The reported root is the resolved path, so the expectation is resolved too; comparing with
    // the raw path would fail where the temporary directory is reached through a symbolic link.
    EXPECT_EQ(in.model_root, std::filesystem::weakly_canonical(f.model));
    EXPECT_TRUE(in.cli.request_options.empty());
    // The same weights get another id when the request names the file: "default" instead of
    // "silero_vad_16k". The first two rows of the table below show that a directory accepts only
    // its own id of the two.
    const ModelInspection file_in = f.loader->inspect(f.request(f.weights));
    ASSERT_EQ(file_in.weights.size(), 1u);
    EXPECT_EQ(file_in.weights[0].name, "default");

    struct Case {
        const char * name;
        std::filesystem::path path;
        std::optional<std::string> config, weight;
        std::string message;  // empty: loads
    };
    const Case cases[] = {
        {"weight id of the directory", f.model, std::nullopt, "silero_vad_16k", ""},
        {"default is no directory asset", f.model, std::nullopt, "default", "unknown weight id: default"},
        {"file asset", f.weights, std::nullopt, "default", ""},
        {"config id", f.model, "x", std::nullopt, "Silero VAD does not expose selectable config assets"},
        {"missing path", f.dir / "nope", std::nullopt, std::nullopt, "Silero VAD model path does not exist: " + (f.dir / "nope").string()},
        {"no weight file", f.dir.path(), std::nullopt, std::nullopt,
         "Silero VAD weights not found: " + (f.dir.path() / "silero_vad_16k.safetensors").string()},
    };
    // error_message() yields "(no exception)" when the call does not throw, so an empty message in
    // a row demands a successful load rather than skipping the check.
    for (const Case & c : cases) {
        ModelLoadRequest r = f.request(c.path);
        r.config_id = c.config;
        r.weight_id = c.weight;
        EXPECT_EQ(error_message([&] { f.loader->load(r); }), c.message.empty() ? "(no exception)" : c.message) << c.name;
    }
    ModelLoadRequest with_config = f.request(f.model);
    with_config.config_id = "x";
    EXPECT_EQ(error_message([&] { f.loader->inspect(with_config); }), "Silero VAD does not expose selectable config assets");
}

TEST(SileroLoader, TwoSpellingsShareOneWeightsObject) {
    Fixture f;
    // A weak pointer watches the weights without owning them, so the test itself can't keep them
    // alive and hide a leak.
    std::weak_ptr<const SileroWeights> seen;
    {
        const auto a = load_silero_vad_model(f.request(f.model));
        // Differs from the first request in two ways, a "." component and the file instead of its
        // directory; both must resolve to one key for the pointers to match.
        const auto b = load_silero_vad_model(f.request(f.model / "." / "silero_vad_16k.safetensors"));
        EXPECT_EQ(a->weights().get(), b->weights().get());
        seen = a->weights();
        // A session keeps the weights alive after its model is gone.
        auto session = a->create_task_session(TaskSpec{}, SessionOptions{});
        EXPECT_FALSE(seen.expired());
    }
    // Both models and the session ended with the block. A cache holding a strong reference would
    // keep the weights in memory and fail here.
    EXPECT_TRUE(seen.expired());
    // Loading again after the object has expired must produce new weights, not a null pointer from
    // a stale cache entry.
    const auto c = load_silero_vad_model(f.request(f.model));
    EXPECT_NE(c->weights(), nullptr);
}

TEST(SileroSession, ConstructionAndPreparation) {
    Fixture f;
    struct Case {
        const char * name;
        TaskSpec spec;
        StringMap options;
        std::string message;
    };
    // The rows only construct a session and never prepare it, so a bad task, weight type or option
    // has to be reported by the constructor. An empty spec stands for the default, which is an
    // offline vad task. The weight type is matched without regard to case, as "F16" passes.
    const Case cases[] = {
        {"asr", {VoiceTaskKind::Asr, RunMode::Offline}, {}, "Silero VAD only supports the task vad, not asr"},
        {"q4_0 weights", {}, {{"silero_vad.weight_type", "q4_0"}},
         "silero_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {"F16 weights", {}, {{"silero_vad.weight_type", "F16"}}, ""},
        {"streaming", {VoiceTaskKind::Vad, RunMode::Streaming}, {}, ""},
        {"bad threshold", {}, {{"threshold", "abc"}}, "threshold must be a float"},
        {"NaN maximum", {}, {{"max_speech_duration_s", "nan"}}, "max_speech_duration_s must be a number or +inf"},
        {"-inf maximum", {}, {{"max_speech_duration_s", "-inf"}}, "max_speech_duration_s must be a number or +inf"},
        {"+inf maximum", {}, {{"max_speech_duration_s", "inf"}}, ""},
        {"bad bool", {}, {{"use_max_poss_sil_at_max_speech", "maybe"}},
         "use_max_poss_sil_at_max_speech must be true/false, yes/no, on/off, or 1/0"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(error_message([&] { f.session(c.spec, c.options); }), c.message.empty() ? "(no exception)" : c.message)
            << c.name;
    }
    auto s = f.session(TaskSpec{}, {{"use_max_poss_sil_at_max_speech", "no"}, {"threshold", "0.6"}});
    // The concrete type is needed only to read the parsed configuration, which shows that the text
    // values "no" and "0.6" arrived as false and 0.6.
    auto * silero = dynamic_cast<SileroVADSession *>(s.get());
    ASSERT_NE(silero, nullptr);
    EXPECT_FALSE(silero->config().use_max_poss_sil_at_max_speech);
    EXPECT_FLOAT_EQ(silero->config().threshold, 0.6f);
    auto * offline = dynamic_cast<IOfflineVoiceTaskSession *>(s.get());
    // The audio is valid, 512 samples at 16 kHz, so the missing preparation is the one reason left
    // for the refusal.
    EXPECT_EQ(error_message([&] { offline->run(audio_request(std::vector<float>(512))); }),
              "session prepare() must be called before Silero VAD run()");
    SessionPreparationRequest at8k;
    at8k.audio = AudioContract{8000, 1, 0};
    EXPECT_EQ(error_message([&] { s->prepare(at8k); }), "Silero VAD 16k model only supports sample_rate=16000");
    // A refused prepare() must leave the session unprepared, so run() still gives the same error
    // as before.
    EXPECT_EQ(error_message([&] { offline->run(audio_request(std::vector<float>(512))); }),
              "session prepare() must be called before Silero VAD run()");
    // A sample rate of 0 is accepted in preparation, unlike 8000. The session now counts as
    // prepared, and the next run gets as far as the check for missing audio.
    SessionPreparationRequest zero;
    zero.audio = AudioContract{0, 1, 0};
    s->prepare(zero);
    EXPECT_EQ(error_message([&] { offline->run(TaskRequest{}); }), "Silero VAD offline run requires audio_input");
    // One session object implements both the offline and the streaming interface, so the cast
    // succeeds here. The mode given at construction decides which calls work, and the others
    // throw.
    auto * streaming = dynamic_cast<IStreamingVoiceTaskSession *>(s.get());
    EXPECT_EQ(error_message([&] { streaming->process_audio_chunk(AudioChunk{16000, 1, 0, std::vector<float>(512)}); }),
              "Silero VAD process_audio_chunk called on non-streaming session");
    EXPECT_EQ(error_message([&] { streaming->finalize(); }), "Silero VAD finalize called on non-streaming session");
}

TEST(SileroSession, OfflineRunsAndOptions) {
    Fixture f;
    auto s = f.session(TaskSpec{});
    s->prepare(SessionPreparationRequest{});
    auto * offline = dynamic_cast<IOfflineVoiceTaskSession *>(s.get());
    // Lengths in samples: 5120 of silence, 10240 of burst, 5120 of silence, all multiples of the
    // 512-sample chunk so that the speech edges fall on chunk borders.
    const std::vector<float> audio = vad_test::burst_audio(512 * 10, 512 * 20, 512 * 10);
    const TaskResult plain = offline->run(audio_request(audio));
    ASSERT_EQ(plain.speech_segments.size(), 1u);
    const SpeechSegment & seg = plain.speech_segments[0];
    // The default padding is 480 samples, 30 ms at 16 kHz, on both sides: the start moves from
    // 5120 to 4640 and the end from 15360 to 15840.
    EXPECT_EQ(seg.start_sample, 512 * 10 - 480);
    EXPECT_EQ(seg.end_sample, 512 * 30 + 480);
    EXPECT_EQ(seg.confidence, 1.0f);
    // A request option applies to its run only.
    EXPECT_TRUE(offline->run(audio_request(audio, {{"min_speech_duration_ms", "100000"}})).speech_segments.empty());
    // The run before demanded 100 s of speech and so dropped the 0.64 s burst. Getting the segment
    // back shows that the option did not stay in the session's configuration.
    EXPECT_EQ(offline->run(audio_request(audio)).speech_segments.size(), 1u);
    EXPECT_EQ(error_message([&] { offline->run(audio_request(audio, {{"threshold", "abc"}})); }),
              "threshold must be a float");
    // Stereo input is averaged; a session option applies to every run.
    std::vector<float> stereo;
    // Interleaves each sample with itself, so the average (x + x) / 2 is x again and the segment
    // must start where the mono one did.
    for (float x : audio) stereo.insert(stereo.end(), {x, x});
    TaskRequest st = audio_request(stereo);
    // Without this the doubled samples would be read as mono audio of twice the length, and the
    // start would move. This run also shows that the session survives the failed option above.
    st.audio_input->channels = 2;
    EXPECT_EQ(offline->run(st).speech_segments[0].start_sample, seg.start_sample);
    auto padded = f.session(TaskSpec{}, {{"speech_pad_ms", "0"}});
    padded->prepare(SessionPreparationRequest{});
    const TaskResult unpadded = dynamic_cast<IOfflineVoiceTaskSession *>(padded.get())->run(audio_request(audio));
    ASSERT_EQ(unpadded.speech_segments.size(), 1u);
    // With zero padding the start is the burst's true first sample, 5120, which confirms that the
    // 480 above comes from the padding alone.
    EXPECT_EQ(unpadded.speech_segments[0].start_sample, 512 * 10);
    // A streaming session refuses offline runs.
    auto streaming = f.session(TaskSpec{VoiceTaskKind::Vad, RunMode::Streaming});
    streaming->prepare(SessionPreparationRequest{});
    EXPECT_EQ(error_message([&] { dynamic_cast<IOfflineVoiceTaskSession *>(streaming.get())->run(audio_request(audio)); }),
              "Silero VAD offline run called on non-offline session");
    // Offline input of 8 kHz is refused by the network after mixdown.
    TaskRequest slow = audio_request(audio);
    // The session was prepared without an audio contract, so prepare() had no rate to reject and
    // the mismatch comes up only in the run.
    slow.audio_input->sample_rate = 8000;
    EXPECT_EQ(error_message([&] { offline->run(slow); }), "Silero VAD 16k model only supports sample_rate=16000");
    TaskRequest no_rate = audio_request(audio);
    // A zero rate passes in a preparation request but not with real audio, where it has a message
    // of its own, apart from the one for a wrong rate.
    no_rate.audio_input->sample_rate = 0;
    EXPECT_EQ(error_message([&] { offline->run(no_rate); }), "Silero VAD offline run requires a positive sample rate");
}

TEST(SileroSession, StreamingDefaults) {
    Fixture f;
    auto s = f.session(TaskSpec{VoiceTaskKind::Vad, RunMode::Streaming});
    auto * streaming = dynamic_cast<IStreamingVoiceTaskSession *>(s.get());
    ASSERT_NE(streaming, nullptr);
    // The policy and the event query work before prepare(), so a caller can learn the chunk size
    // first; reset() does not.
    const StreamingPolicy policy = streaming->streaming_policy();
    EXPECT_EQ(policy.input_mode, 1);
    EXPECT_EQ(policy.event_mode, 0);
    EXPECT_EQ(policy.chunk_samples, 512);
    EXPECT_EQ(policy.chunk_seconds, 0.0);
    EXPECT_FALSE(streaming->next_stream_event().has_value());
    EXPECT_EQ(error_message([&] { streaming->reset(); }), "session prepare() must be called before Silero VAD reset()");
    s->prepare(SessionPreparationRequest{});
    streaming->start_stream(TaskRequest{});
    // 4 silent, 10 loud and 6 silent chunks, 20 in all, which is the loop count below.
    const std::vector<float> audio = vad_test::burst_audio(512 * 4, 512 * 10, 512 * 6);
    int events = 0;
    for (int64_t i = 0; i < 20; ++i) {
        // The third field is the chunk's first sample in the stream. It must go on from the chunk
        // before, or the session refuses the chunk as not contiguous.
        const StreamEvent e = streaming->process_audio_chunk(
            AudioChunk{16000, 1, i * 512, std::vector<float>(audio.begin() + i * 512, audio.begin() + (i + 1) * 512)});
        events += int(e.voice_activity.size());
    }
    // Counted before the stream is finished, so the six silent chunks, 192 ms, are enough by
    // themselves to close the segment.
    EXPECT_EQ(events, 2);  // start and end
    const TaskResult a = streaming->finish_stream();
    // Finalizing after finish_stream() is allowed and must report the same segment, neither
    // extending it nor losing it.
    const TaskResult b = streaming->finalize();
    ASSERT_EQ(a.speech_segments.size(), 1u);
    EXPECT_EQ(a.speech_segments[0].start_sample, b.speech_segments[0].start_sample);
    EXPECT_EQ(a.speech_segments[0].end_sample, b.speech_segments[0].end_sample);
    EXPECT_EQ(a.speech_segments[0].start_sample, 512 * 4 - 480);
    // The expected confidence differs from the offline run, where the same kind of burst gives
    // 1.0.
    EXPECT_EQ(a.speech_segments[0].confidence, 0.5f);
}

TEST(SileroSession, StreamEndingInAShortChunk) {
    // A live stream of 20 chunks and 100 samples: the last chunk is padded
    // like the offline tail, its segment ends at the audio's end, and
    // nothing may follow it.
    Fixture f;
    auto s = f.session(TaskSpec{VoiceTaskKind::Vad, RunMode::Streaming});
    auto * streaming = dynamic_cast<IStreamingVoiceTaskSession *>(s.get());
    ASSERT_NE(streaming, nullptr);
    s->prepare(SessionPreparationRequest{});
    streaming->start_stream(TaskRequest{});
    const int64_t total = 512 * 20 + 100;
    // The burst runs to the very end with no silence after it, so the segment is still open when
    // the input stops and finalize() has to close it.
    const std::vector<float> audio = vad_test::burst_audio(512 * 4, 512 * 16 + 100, 0);
    ASSERT_EQ(static_cast<int64_t>(audio.size()), total);
    // Makes 21 chunks: starts 0 to 9728 carry 512 samples, and the last one, at 10240, carries
    // min(512, 100) = 100.
    for (int64_t at = 0; at < total; at += 512) {
        const int64_t n = std::min<int64_t>(512, total - at);
        streaming->process_audio_chunk(
            AudioChunk{16000, 1, at, std::vector<float>(audio.begin() + at, audio.begin() + at + n)});
    }
    // The start 10340 does follow the last real sample, yet the chunk is refused, because the
    // short chunk before it has already ended the stream.
    EXPECT_EQ(error_message([&] {
                  streaming->process_audio_chunk(AudioChunk{16000, 1, total, std::vector<float>(512)});
              }),
              "Silero VAD streaming chunks must be contiguous");
    const TaskResult r = streaming->finalize();
    ASSERT_EQ(r.speech_segments.size(), 1u);
    EXPECT_EQ(r.speech_segments[0].start_sample, 512 * 4 - 480);
    // The end is held to the real length, 10340. Neither the zero-filled chunk, which would reach
    // 10752, nor the 480 samples of speech padding may carry it further.
    EXPECT_EQ(r.speech_segments[0].end_sample, total);
    // a new stream starts whole again
    streaming->start_stream(TaskRequest{});
    // Position 0 is accepted again, so start_stream() clears both the expected position and the
    // ended state, with no second prepare().
    EXPECT_NO_THROW(streaming->process_audio_chunk(AudioChunk{16000, 1, 0, std::vector<float>(512)}));
}

}  // namespace test_silero_session
