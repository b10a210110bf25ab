// pemrik-host's entry with a scripted loader, family "test_echo", added
// after the built-in loaders. It accepts a directory holding a file named
// "test_echo.model", appends a line to "loads.log" there on every load (so
// tests can see whether a model was loaded), and opens offline sessions
// that echo the request's input audio (task "spk" gets a session that
// runs neither offline nor streaming).
#include <algorithm>
#include <filesystem>
#include <limits>
#include <fstream>

#include "app/cli/cli_main.h"
#include "framework/runtime/default_registry.h"

namespace rt = engine::runtime;

namespace {

rt::CapabilitySet echo_capabilities() {
    rt::CapabilitySet caps;
    caps.tasks = {{rt::VoiceTaskKind::Vad, {rt::RunMode::Offline}},
                  {rt::VoiceTaskKind::Asr, {rt::RunMode::Offline, rt::RunMode::Streaming}}};
    caps.languages = {"en", "de"};
    caps.supports_timestamps = true;
    return caps;
}

class EchoSession final : public rt::IOfflineVoiceTaskSession {
public:
    explicit EchoSession(rt::TaskSpec spec) : spec_(spec) {}
    std::string family() const override { return "test_echo"; }
    rt::VoiceTaskKind task_kind() const override { return spec_.task; }
    rt::RunMode run_mode() const override { return spec_.mode; }
    void prepare(const rt::SessionPreparationRequest &) override {}
    // Echoes the input audio and returns what the request's options name:
    // "echo.outputs" (comma-separated named outputs of the same audio),
    // "echo.segments", "echo.turns" and "echo.artifacts" (any value: a
    // fixed list), "echo.transcript" (the text), words when timestamps are
    // asked for, and a primary artifact with "echo.artifact".
    rt::TaskResult run(const rt::TaskRequest & request) override {
        rt::TaskResult result;
        const auto & options = request.options;
        auto has = [&](const char * key) { return options.count(key) != 0; };
        if (request.audio_input && !has("echo.no_audio")) result.audio = request.audio_input;
        if (has("echo.outputs") && request.audio_input) {
            std::string list = options.at("echo.outputs");
            size_t start = 0;
            while (start <= list.size()) {
                const size_t comma = std::min(list.find(',', start), list.size());
                result.audio_outputs.push_back({list.substr(start, comma - start), *request.audio_input, {}});
                start = comma + 1;
            }
        }
        if (has("echo.segments")) {
            result.speech_segments = {{0, 160, 0.75f, "hello \"there\""},
                                      {160, 320, std::numeric_limits<float>::quiet_NaN(), ""}};
        }
        if (has("echo.turns")) {
            result.speaker_turns = {{0, 160, "spk\n0", 0.5f, ""}, {160, 320, "", 1.0f, "bye"}};
        }
        if (options.count("return_timestamps") && options.at("return_timestamps") == "true") {
            result.word_timestamps = {{0, 80, "hi", 0.25f}, {80, 160, "you", std::numeric_limits<float>::infinity()}};
        }
        if (has("echo.transcript")) result.text_output = rt::Transcript{options.at("echo.transcript"), "en"};
        if (has("echo.artifact")) {
            result.artifact = rt::VoiceArtifact{rt::ArtifactKind::Custom, "prim", {1, 2, 3}, {}};
        }
        if (has("echo.artifacts")) {
            result.artifacts = {
                rt::VoiceArtifact{rt::ArtifactKind::Custom, "state/1", {0x00, 0xab, 0xff}, {{"z", "1"}, {"a", "x"}}},
                rt::VoiceArtifact{rt::ArtifactKind::Midi, "song", {0x4d, 0x54}, {}},
                rt::VoiceArtifact{rt::ArtifactKind::SpeakerEmbedding, "emb", {7, 8}, {{"extension", "npy"},
                                                                                    {"mime", "application/x-npy"}}},
            };
        }
        return result;
    }

private:
    rt::TaskSpec spec_;
};

// A session that runs neither offline nor streaming (task "spk"), so the
// entry's execution checks can be seen.
class InertSession final : public rt::IVoiceTaskSession {
public:
    explicit InertSession(rt::TaskSpec spec) : spec_(spec) {}
    std::string family() const override { return "test_echo"; }
    rt::VoiceTaskKind task_kind() const override { return spec_.task; }
    rt::RunMode run_mode() const override { return spec_.mode; }
    void prepare(const rt::SessionPreparationRequest &) override {}

private:
    rt::TaskSpec spec_;
};

class EchoModel final : public rt::ILoadedVoiceModel {
public:
    EchoModel() {
        metadata_.family = "test_echo";
        metadata_.variant = "tiny";
        capabilities_ = echo_capabilities();
    }
    const rt::ModelMetadata & metadata() const override { return metadata_; }
    const rt::CapabilitySet & capabilities() const override { return capabilities_; }
    std::unique_ptr<rt::IVoiceTaskSession> create_task_session(const rt::TaskSpec & spec,
                                                               const rt::SessionOptions &) const override {
        if (spec.task == rt::VoiceTaskKind::Speaker) return std::make_unique<InertSession>(spec);
        return std::make_unique<EchoSession>(spec);
    }

private:
    rt::ModelMetadata metadata_;
    rt::CapabilitySet capabilities_;
};

class EchoLoader final : public rt::IVoiceModelLoader {
public:
    std::string family() const override { return "test_echo"; }
    bool can_load(const rt::ModelLoadRequest & request) const override {
        return std::filesystem::is_regular_file(request.model_path / "test_echo.model");
    }
    rt::ModelInspection inspect(const rt::ModelLoadRequest & request) const override {
        rt::ModelInspection inspection;
        inspection.metadata.family = "test_echo";
        inspection.metadata.variant = "tiny";
        inspection.metadata.description = "echoes its input";
        inspection.capabilities = echo_capabilities();
        inspection.model_root = request.model_path;
        inspection.weights = {{"main", request.model_path / "test_echo.model"}};
        rt::CliOptionInfo gain;
        gain.name = "echo_gain";
        gain.type = "float";
        gain.description = "Scale the echoed audio";
        inspection.cli.request_options = {gain};
        return inspection;
    }
    std::unique_ptr<rt::ILoadedVoiceModel> load(const rt::ModelLoadRequest & request) const override {
        std::ofstream(request.model_path / "loads.log", std::ios::app) << "load\n";
        return std::make_unique<EchoModel>();
    }
    rt::CapabilitySet advertised_capabilities() const override { return echo_capabilities(); }
};

rt::ModelRegistry registry_with_echo(const std::optional<std::filesystem::path> & config_path) {
    rt::ModelRegistry registry = rt::make_default_registry(config_path);
    registry.register_loader(std::make_shared<EchoLoader>());
    return registry;
}

}  // namespace

int main(int argc, char ** argv) { return corvel::app::pemrik_cli_process_main(argc, argv, registry_with_echo); }
