// Records, task vocabulary, the voice-model interfaces' defaults and named
// assets. The vocabulary and endpoint rules are checked against tables
// written out here, not derived from the code's own table.
#include "framework/runtime/named_assets.h"
#include "framework/runtime/records.h"
#include "framework/runtime/voice_model.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

namespace test_runtime_records {

using namespace engine::runtime;
using audio_test::error_message;

// Compares the runtime's vocabulary lookups, record defaults, loader advertising, session
// interfaces and asset discovery with literal expected values. The two fakes leave advertise and
// the stream-driving methods to their base classes, so what the tests read there is inherited
// behaviour. Test cases share no state: each builds its own objects, and the asset case works in a
// scratch directory. Errors are compared as whole strings through error_message, so a change of
// wording fails a test just as a change of behaviour does.
TEST(TaskVocabulary, TableTokensAndSpecNames) {
    size_t count = 0;
    const TaskVocabularyEntry * table = task_vocabulary(count);
    // Must be fatal: the loop below indexes the table up to 13, and a shorter table would be read
    // past its end.
    ASSERT_EQ(count, 14u);
    const char * tokens[] = {"vad", "asr",  "diar", "sep",   "gen", "tts", "clon",
                             "vc",  "s2s",  "align", "vdes", "spk", "svc", "midi"};
    for (int i = 0; i < 14; ++i) {
        // Ties the enumerator's value to its table position. An entry inserted in the middle would
        // shift the later ones and fail here.
        EXPECT_EQ(static_cast<int>(table[i].kind), i);
        EXPECT_EQ(table[i].token, tokens[i]);
        EXPECT_EQ(to_string(static_cast<VoiceTaskKind>(i)), tokens[i]);
        EXPECT_EQ(parse_voice_task_kind(tokens[i]), static_cast<VoiceTaskKind>(i));
        // Index 4 is "gen", the one task with four spec names; the other thirteen have one.
        EXPECT_EQ(table[i].spec_name_count, i == 4 ? 4 : 1);
    }
    // 14 is one past the last table index, so the lookup has to check its range before using the
    // value.
    EXPECT_EQ(to_string(static_cast<VoiceTaskKind>(14)), "unknown");
    EXPECT_EQ(to_string(static_cast<RunMode>(2)), "unknown");
    // Spec names and tokens are separate vocabularies: "clone" maps to "clon", but "clon" is
    // itself no spec name and yields an empty token. Matching is case-sensitive, so "MUSIC" finds
    // nothing although "music" gives "gen".
    struct SpecCase {
        const char * name;
        const char * token;
    } specs[] = {{"clone", "clon"}, {"music", "gen"}, {"audio_generation", "gen"}, {"design", "vdes"},
                 {"speaker", "spk"}, {"clon", ""},    {"MUSIC", ""},          {"", ""}};
    for (const SpecCase & c : specs) {
        EXPECT_EQ(task_token_for_spec_name(c.name), c.token) << c.name;
        // An empty expected token starts with its terminator, so this is false for "clon" and true
        // for "clone".
        EXPECT_EQ(is_spec_task_name(c.name), *c.token != 0) << c.name;
    }
}

TEST(TaskVocabulary, ParseErrors) {
    const std::string list = " (expected vad, asr, diar, sep, gen, tts, clon, vc, s2s, align, vdes, spk, svc, or midi)";
    // "clone" is a valid spec name, yet the parser takes tokens alone and refuses it.
    EXPECT_EQ(error_message([] { parse_voice_task_kind("clone"); }), "unsupported task: clone" + list);
    EXPECT_EQ(error_message([] { parse_voice_task_kind("VAD"); }), "unsupported task: VAD" + list);
    EXPECT_EQ(parse_run_mode("streaming"), RunMode::Streaming);
    EXPECT_EQ(error_message([] { parse_run_mode("Offline"); }), "unsupported run mode: Offline");
    EXPECT_EQ(to_string(ArtifactKind::TranscriptAlignment), "transcript_alignment");
    EXPECT_EQ(to_string(static_cast<ArtifactKind>(9)), "unknown");
    EXPECT_EQ(to_string(VoiceActivityEventType::SpeechSegment), "speech_segment");
}

TEST(Records, Defaults) {
    // Declared without braces, so the zeros must come from the type's own initialisers.
    AudioBuffer buffer;
    EXPECT_EQ(buffer.sample_rate, 0);
    EXPECT_EQ(buffer.channels, 0);
    TaskRequest request;
    // The three optionals are tested together; the expression is false only when all are empty.
    EXPECT_FALSE(request.text_input || request.audio_input || request.voice_condition);
    EXPECT_FALSE(StreamEvent{}.trailing);
}

namespace {

// Loader whose advertised tasks are injected by the test. Its inspection is empty and its load
// returns null, so it serves the advertising checks and nothing that needs a model.
class TestLoader : public IVoiceModelLoader {
public:
    explicit TestLoader(std::vector<VoiceTaskKind> tasks = {}, bool advertise_tasks = false)
        : tasks_(std::move(tasks)), advertise_tasks_(advertise_tasks) {}
    std::string family() const override { return "test"; }
    bool can_load(const ModelLoadRequest &) const override { return false; }
    ModelInspection inspect(const ModelLoadRequest &) const override { return {}; }
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest &) const override { return nullptr; }
    CapabilitySet advertised_capabilities() const override {
        // The qualified call reaches the base default; an unqualified one would call this override
        // again without end.
        if (!advertise_tasks_) return IVoiceModelLoader::advertised_capabilities();
        CapabilitySet set;
        for (VoiceTaskKind t : tasks_) set.tasks.push_back({t, {RunMode::Offline}});
        return set;
    }

private:
    std::vector<VoiceTaskKind> tasks_;
    bool advertise_tasks_;
};

}  // namespace

TEST(VoiceModel, AdvertisingDefaults) {
    // Without tasks the generic endpoint is still offered, so the list is not empty.
    const LoaderAdvertisement plain = TestLoader().advertise();
    EXPECT_EQ(plain.family, "test");
    EXPECT_TRUE(plain.capabilities.tasks.empty());
    EXPECT_FALSE(plain.capabilities.supports_timestamps);
    EXPECT_EQ(plain.instructions_policy, "none");
    EXPECT_EQ(plain.api_endpoints, std::vector<std::string>{"/v1/tasks/run"});

    using K = VoiceTaskKind;
    // In these rows transcription is offered when Asr stands alone; adding Vad replaces it with
    // the generic endpoint, and adding Tts replaces it with speech. Where both remain, the generic
    // endpoint precedes speech whatever the task order, and the speech endpoint brings the
    // "openai_instruct" policy.
    struct Case {
        const char * name;
        std::vector<K> tasks;
        std::vector<std::string> endpoints;
        const char * policy;
    } cases[] = {
        {"asr", {K::Asr}, {"/v1/audio/transcriptions"}, "none"},
        {"asr+tts", {K::Asr, K::Tts}, {"/v1/audio/speech"}, "openai_instruct"},
        {"vad+tts", {K::Vad, K::Tts}, {"/v1/tasks/run", "/v1/audio/speech"}, "openai_instruct"},
        {"asr+vad", {K::Asr, K::Vad}, {"/v1/tasks/run"}, "none"},
        {"vad", {K::Vad}, {"/v1/tasks/run"}, "none"},
        {"clone", {K::VoiceClone}, {"/v1/audio/speech"}, "openai_instruct"},
        {"design+asr+sep", {K::VoiceDesign, K::Asr, K::Separation}, {"/v1/tasks/run", "/v1/audio/speech"},
         "openai_instruct"},
    };
    for (const Case & c : cases) {
        const LoaderAdvertisement ad = TestLoader(c.tasks, true).advertise();
        EXPECT_EQ(ad.api_endpoints, c.endpoints) << c.name;
        EXPECT_EQ(ad.instructions_policy, c.policy) << c.name;
    }
}

namespace {

// Counts calls so that a session reached through both interfaces is seen to
// answer once per call.
class DualSession : public IOfflineVoiceTaskSession, public IStreamingVoiceTaskSession {
public:
    std::string family() const override { ++calls; return "dual"; }
    VoiceTaskKind task_kind() const override { ++calls; return VoiceTaskKind::Asr; }
    RunMode run_mode() const override { ++calls; return RunMode::Streaming; }
    void prepare(const SessionPreparationRequest &) override { ++prepared; }
    TaskResult run(const TaskRequest &) override { return {}; }
    // Counted because the inherited start_stream is expected to arrive here.
    void reset() override { ++resets; }
    StreamEvent process_audio_chunk(const AudioChunk &) override { return {}; }
    TaskResult finalize() override {
        TaskResult r;
        r.text_output = Transcript{"done", ""};
        return r;
    }
    // Mutable so that the const queries can count themselves; prepare and reset have counters of
    // their own.
    mutable int calls = 0;
    int prepared = 0;
    int resets = 0;
};

}  // namespace

TEST(VoiceModel, DualSessionHasOneRoot) {
    // This conversion compiles only if the session root is an unambiguous base, which means both
    // interfaces must inherit it virtually.
    std::unique_ptr<IVoiceTaskSession> owner = std::make_unique<DualSession>();
    auto * offline = dynamic_cast<IOfflineVoiceTaskSession *>(owner.get());
    auto * streaming = dynamic_cast<IStreamingVoiceTaskSession *>(owner.get());
    ASSERT_TRUE(offline && streaming);
    // Equal addresses after converting back show one shared root subobject rather than one per
    // interface.
    EXPECT_EQ(static_cast<IVoiceTaskSession *>(offline), owner.get());
    EXPECT_EQ(static_cast<IVoiceTaskSession *>(streaming), owner.get());
    auto * dual = dynamic_cast<DualSession *>(owner.get());
    offline->prepare({});
    streaming->prepare({});
    EXPECT_EQ(dual->prepared, 2);
    EXPECT_EQ(offline->family(), "dual");
    EXPECT_EQ(streaming->run_mode(), RunMode::Streaming);
    // One family call and one run_mode call; the two prepare calls are not included.
    EXPECT_EQ(dual->calls, 2);

    const StreamingPolicy policy = streaming->streaming_policy();
    EXPECT_EQ(policy.input_mode, 1);
    EXPECT_EQ(policy.chunk_samples, 512);
    EXPECT_EQ(policy.chunk_seconds, 0.0);
    // The default start_stream resets the session once, taking the counter from 0 to 1.
    streaming->start_stream({});
    EXPECT_EQ(dual->resets, 1);
    EXPECT_FALSE(streaming->next_stream_event().has_value());
    // The default finish_stream hands back the result of finalize, whose text is "done".
    EXPECT_EQ(streaming->finish_stream().text_output->text, "done");
}

TEST(NamedAssets, DiscoverAndSelect) {
    audio_test::ScratchDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    std::filesystem::create_directories(dir / "weights");
    // A directory with a file-like name, used below as a candidate that must be skipped.
    std::filesystem::create_directories(dir / "model.json.d");
    audio_test::write_bytes(dir / "a/model.json", "{}");
    audio_test::write_bytes(dir / "b/model.json", "{}");
    audio_test::write_bytes(dir / "weights/silero_vad_16k.safetensors", "x");
    // Candidates that do not exist are dropped silently and the rest keep the order given, so four
    // names yield two assets.
    const std::vector<NamedAsset> configs =
        discover_named_assets(dir.path(), {"a/model.json", "missing.json", "b/model.json", "c/model.json"});
    ASSERT_EQ(configs.size(), 2u);
    // Both files have the stem "model", so the relative path is what tells them apart.
    EXPECT_EQ(configs[0].name, "a/model.json");
    EXPECT_EQ(configs[1].name, "b/model.json");
    EXPECT_EQ(configs[0].path, std::filesystem::weakly_canonical(dir / "a/model.json"));

    // A directory is not a file; the lone weight is named by its stem.
    const std::vector<NamedAsset> weights =
        discover_named_assets(dir.path(), {"model.json.d", "weights/silero_vad_16k.safetensors"});
    ASSERT_EQ(weights.size(), 1u);
    EXPECT_EQ(weights[0].name, "silero_vad_16k");

    // Without an id, a single candidate is chosen, an empty list gives no value, and two
    // candidates are an error because the choice would be arbitrary.
    EXPECT_EQ(select_named_asset(weights, std::nullopt, "weight")->name, "silero_vad_16k");
    EXPECT_FALSE(select_named_asset({}, std::nullopt, "weight").has_value());
    EXPECT_EQ(select_named_asset(configs, std::string("b/model.json"), "config")->path, configs[1].path);
    EXPECT_EQ(error_message([&] { select_named_asset(configs, std::nullopt, "config"); }),
              "multiple config candidates found; specify --config");
    // An id must equal the asset's name; the shared stem "model" is not accepted as a short form.
    EXPECT_EQ(error_message([&] { select_named_asset(configs, std::string("model"), "config"); }),
              "unknown config id: model");
    // With an id to satisfy, an empty list is an error here and not an empty result.
    EXPECT_EQ(error_message([&] { require_named_asset({}, "x", "weight"); }), "unknown weight id: x");
}

}  // namespace test_runtime_records
