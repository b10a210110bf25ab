// The "marblenet_vad" family through the engine's interfaces: recognition,
// loading and inspection as tables, offline-only sessions, preparation,
// the two threshold keys, and the default registry's order of families.
#include <gtest/gtest.h>

#include "audio_weights.h"
#include "framework/runtime/default_registry.h"
#include "models/marblenet_vad/marblenet_loader.h"
#include "vad_test_util.h"

namespace test_marblenet_session {

using namespace engine::runtime;
using namespace engine::models::marblenet_vad;
using audio_test::error_message;
using audio_test::ScratchDir;

namespace {

// The members are initialised in declaration order, and that order matters: model is built from
// dir, and the initialiser of weights writes the model directory as a side effect before returning
// the path of the weights file. Constructing a Fixture therefore puts a complete model on disk,
// separate for each test.
struct Fixture {
    ScratchDir dir;
    std::filesystem::path model = dir / "model";
    std::filesystem::path weights = audio_weights::write_marblenet_model_dir(model);
    std::shared_ptr<IVoiceModelLoader> loader = make_marblenet_vad_loader();

    // Only the path is filled in. The family hint, config id and weight id keep their defaults, so
    // a test sets just the field it is about.
    ModelLoadRequest request(const std::filesystem::path & path) const {
        ModelLoadRequest r;
        r.model_path = path;
        return r;
    }
};

// The request holds 4000 mono samples at 16 kHz, a quarter of a second, which is the length the
// segment ends are checked against. Options given here belong to one run, unlike those in
// SessionOptions.
TaskRequest audio_request(StringMap options = {}) {
    TaskRequest r;
    r.audio_input = AudioBuffer{16000, 1, vad_test::generated_audio(4000, 5, 0.5f)};
    r.options = std::move(options);
    return r;
}

SessionPreparationRequest with_contract(int32_t rate) {
    SessionPreparationRequest p;
    p.audio = AudioContract{rate, 1, 0};
    return p;
}

}  // namespace

// Two extra directories feed the tables. "other" holds a complete model whose weights have the
// stem "vad", so it loads by file path but not as a directory. "bare" gets a copy of the weights
// alone, so the missing configuration is the reason for its refusal.
TEST(MarbleNetLoader, RecognitionAndLoading) {
    Fixture f;
    audio_weights::MarbleNetFixture renamed;
    renamed.stem = "vad";
    const auto renamed_weights = audio_weights::write_marblenet_model_dir(f.dir / "other", renamed);
    // The directory has to exist first, because copy_file does not create parent directories.
    std::filesystem::create_directories(f.dir / "bare");
    std::filesystem::copy_file(f.weights, f.dir / "bare" / "x.safetensors");
    struct Case {
        const char * name;
        std::filesystem::path path;
        std::optional<std::string> family;
        bool expected;
    };
    const Case cases[] = {
        {"directory", f.model, std::nullopt, true},
        {"weights of any name", renamed_weights, std::nullopt, true},
        {"named family", f.model, "marblenet_vad", true},
        {"other family", f.model, "silero_vad", false},
        {"directory without the default file", f.dir / "other", std::nullopt, false},
        {"weights without configuration", f.dir / "bare" / "x.safetensors", std::nullopt, false},
        {"missing", f.dir / "nope", std::nullopt, false},
    };
    for (const Case & c : cases) {
        ModelLoadRequest r = f.request(c.path);
        r.family_hint = c.family;
        // A path that does not exist must give false here, while load() throws for the same path
        // further down.
        EXPECT_EQ(f.loader->can_load(r), c.expected) << c.name;
    }
    // The variant follows the stem of the weights file: marblenet_vad when the directory's default
    // file is taken, vad for the renamed file.
    const auto dir_model = load_marblenet_vad_model(f.request(f.model));
    EXPECT_EQ(dir_model->metadata().variant, "marblenet_vad");
    const auto file_model = load_marblenet_vad_model(f.request(renamed_weights));
    EXPECT_EQ(file_model->metadata().variant, "vad");
    const ModelInspection dir_in = f.loader->inspect(f.request(f.model));
    // This has to be an ASSERT, since the next line indexes the first element.
    ASSERT_EQ(dir_in.weights.size(), 1u);
    EXPECT_EQ(dir_in.weights[0].name, "marblenet_vad");
    EXPECT_EQ(dir_in.capabilities.tasks[0].modes, std::vector<RunMode>{RunMode::Offline});
    EXPECT_TRUE(dir_in.capabilities.supports_timestamps);
    EXPECT_TRUE(dir_in.configs.empty());
    EXPECT_TRUE(dir_in.capabilities.languages.empty());
    EXPECT_EQ(dir_in.metadata.description, "MarbleNet VAD loaded from safetensors weights.");
    // Given a file path, the loader lists the weights under the id "default"; given a directory,
    // under "marblenet_vad". That is why the failure table below can use "default" as an unknown
    // id for the directory.
    EXPECT_EQ(f.loader->inspect(f.request(renamed_weights)).weights[0].name, "default");

    struct Failure {
        const char * name;
        std::filesystem::path path;
        std::optional<std::string> config, weight;
        std::string message;
    };
    // Messages are compared whole, paths included. The last two rows keep two cases apart: a path
    // that does not exist, and an existing directory that lacks the default weights file.
    const Failure failures[] = {
        {"config id", f.model, "c", std::nullopt, "MarbleNet VAD does not expose selectable config assets"},
        {"unknown weight id", f.model, std::nullopt, "default", "unknown weight id: default"},
        {"missing", f.dir / "nope", std::nullopt, std::nullopt, "MarbleNet VAD model path does not exist: " + (f.dir / "nope").string()},
        {"no weights file", f.dir / "other", std::nullopt, std::nullopt,
         "MarbleNet VAD weights not found: " + (f.dir / "other" / "marblenet_vad.safetensors").string()},
    };
    for (const Failure & c : failures) {
        ModelLoadRequest r = f.request(c.path);
        r.config_id = c.config;
        r.weight_id = c.weight;
        EXPECT_EQ(error_message([&] { f.loader->load(r); }), c.message) << c.name;
    }
}

TEST(MarbleNetSession, ConstructionPreparationAndThresholds) {
    Fixture f;
    const auto model = f.loader->load(f.request(f.model));
    struct Case {
        const char * name;
        TaskSpec spec;
        StringMap options;
        std::string message;
    };
    // An empty spec stands for offline voice activity detection, as the f16 row succeeds with it.
    // "(no exception)" is what error_message returns when nothing was thrown, so accepted and
    // refused rows share one comparison.
    const Case cases[] = {
        {"streaming", {VoiceTaskKind::Vad, RunMode::Streaming}, {}, "MarbleNet VAD only supports offline mode"},
        {"asr", {VoiceTaskKind::Asr, RunMode::Offline}, {}, "MarbleNet VAD only supports the task vad, not asr"},
        {"q4_k weights", {}, {{"marblenet_vad.weight_type", "q4_k"}},
         "marblenet_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {"f16 weights", {}, {{"marblenet_vad.weight_type", "f16"}}, "(no exception)"},
    };
    for (const Case & c : cases) {
        SessionOptions so;
        so.options = c.options;
        EXPECT_EQ(error_message([&] { model->create_task_session(c.spec, so); }), c.message) << c.name;
    }
    SessionOptions so;
    so.options["threshold"] = "0.0";  // a session option has no effect
    auto s = model->create_task_session(TaskSpec{}, so);
    // The cast gives a second view of the object that s owns, so offline is valid only as long as
    // s is.
    auto * offline = dynamic_cast<IOfflineVoiceTaskSession *>(s.get());
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(dynamic_cast<IStreamingVoiceTaskSession *>(s.get()), nullptr);
    // The order of the next calls matters: run() has to be tried before any successful prepare().
    // The refused calls leave the session usable, since the same object is prepared and run
    // afterwards.
    EXPECT_EQ(error_message([&] { offline->run(audio_request()); }),
              "session prepare() must be called before MarbleNet VAD run()");
    EXPECT_EQ(error_message([&] { s->prepare(SessionPreparationRequest{}); }),
              "MarbleNet VAD prepare() requires an audio contract");
    // The contract names 44100 Hz mono, yet the runs below pass 16 kHz mono and 48 kHz stereo and
    // succeed. The rate and channel count of a request need not match the prepared contract.
    s->prepare(with_contract(44100));
    EXPECT_EQ(error_message([&] { offline->run(TaskRequest{}); }), "MarbleNet VAD run() requires audio_input");

    // Despite its name, this returns the segments themselves; callers take size() or look at the
    // positions.
    const auto count = [&](StringMap options) { return offline->run(audio_request(std::move(options))).speech_segments; };
    const auto base = count({});
    // Leaving the option out must give as many segments as 0.5 does.
    EXPECT_EQ(count({{"threshold", "0.5"}}).size(), base.size());
    EXPECT_TRUE(count({{"threshold", "1.01"}}).empty());
    ASSERT_EQ(count({{"threshold", "0"}}).size(), 1u);  // every frame
    EXPECT_EQ(count({{"threshold", "0"}})[0].end_sample, 4000);  // clipped to the input
    // Giving both keys is allowed when their values agree; the 0.6 and 0.3 pair below is refused.
    EXPECT_EQ(count({{"marblenet_vad.threshold", "0"}, {"threshold", "0"}}).size(), 1u);
    EXPECT_EQ(count({{"marblenet_vad.threshold", ""}, {"threshold", "1.01"}}).size(), 0u);
    EXPECT_EQ(error_message([&] { count({{"marblenet_vad.threshold", "0.6"}, {"threshold", "0.3"}}); }),
              "conflicting option values for marblenet_vad.threshold and threshold");
    EXPECT_EQ(error_message([&] { count({{"threshold", "x"}}); }), "threshold must be a float");
    // 48 kHz stereo input: positions come back at 48 kHz, inside the input.
    TaskRequest stereo = audio_request({{"threshold", "0"}});
    std::vector<float> s48;
    // Each step appends one interleaved pair, a quiet sine on the left and zero on the right. That
    // makes 24000 floats but 12000 sample positions, so the expected end of 12000 shows that
    // positions count per channel and are not left at a 16 kHz scale, where the same quarter
    // second would end at 4000.
    for (size_t i = 0; i < 12000; ++i) s48.insert(s48.end(), {0.1f * std::sin(0.003f * float(i)), 0.0f});
    stereo.audio_input = AudioBuffer{48000, 2, s48};
    const auto segs = offline->run(stereo).speech_segments;
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].start_sample, 0);
    EXPECT_EQ(segs[0].end_sample, 12000);
}

TEST(DefaultRegistry, SileroIsAskedBeforeMarbleNet) {
    const ModelRegistry registry = make_default_registry(std::nullopt);
    // The order of this list is not the order of asking: marblenet_vad stands before silero_vad
    // here, yet silero_vad wins the shared directory below.
    EXPECT_EQ(registry.families(), (std::vector<std::string>{"doz2", "marblenet_vad", "silero_vad"}));
    // A directory both families accept goes to the first registered one.
    ScratchDir dir;
    audio_weights::write_marblenet_model_dir(dir.path());
    ModelLoadRequest r;
    r.model_path = dir.path();
    EXPECT_EQ(registry.load(r)->metadata().family, "marblenet_vad");
    // The second model is written into the same directory, so both families find their files there
    // and only the order of asking decides.
    audio_weights::write_silero_model_dir(dir.path());
    EXPECT_EQ(registry.load(r)->metadata().family, "silero_vad");
    r.family_hint = "marblenet_vad";
    EXPECT_EQ(registry.load(r)->metadata().family, "marblenet_vad");
    // A hint binds the choice. Although two other families accept this directory, the load fails
    // with the hinted family's own error and does not fall back to them.
    r.family_hint = "doz2";
    EXPECT_NE(error_message([&] { registry.load(r); }).find("missing Doz2 model config: "), std::string::npos);
}

}  // namespace test_marblenet_session
