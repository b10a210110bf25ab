// pemrik-host's entry with a scripted loader, family "test_echo", added
// after the built-in loaders. It accepts a directory holding a file named
// "test_echo.model", appends a line to "loads.log" there on every load (so
// tests can see whether a model was loaded), and opens offline sessions
// that echo the request's input audio.
#include <filesystem>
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
    rt::TaskResult run(const rt::TaskRequest &) override { return {}; }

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
