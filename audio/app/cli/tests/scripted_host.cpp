// pemrik-host's entry with a scripted loader, family "test_echo", added
// after the built-in loaders. It accepts a directory holding a file named
// "test_echo.model", appends a line to "loads.log" there on every load (so
// tests can see whether a model was loaded), and opens offline sessions
// that echo the request's input audio (task "spk" gets a session that
// runs neither offline nor streaming). Streaming "vad" sessions log each
// chunk they are fed to "chunks.log" in the model directory and report
// one voice-activity event per chunk. Every session opened is logged to
// "sessions.log" (task, mode, threads, device), every preparation of an
// offline session to "prepares.log". A run whose roads looked up an option
// that the program's option table lacks ends with status 70.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include "app/cli/cli_main.h"
#include "app/common/cli_args.h"
#include "framework/io/json.h"
#include "framework/runtime/default_registry.h"

namespace rt = engine::runtime;

namespace {

rt::CapabilitySet echo_capabilities() {
    rt::CapabilitySet caps;
    caps.tasks = {{rt::VoiceTaskKind::Vad, {rt::RunMode::Offline, rt::RunMode::Streaming}},
                  {rt::VoiceTaskKind::Asr, {rt::RunMode::Offline, rt::RunMode::Streaming}}};
    caps.languages = {"en", "de"};
    caps.supports_timestamps = true;
    return caps;
}

std::vector<std::string> split(const std::string & list, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(separator, start), list.size());
        parts.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Appends one line to a log file of the model directory.
void log_line(const std::filesystem::path & path, const std::string & line) {
    std::ofstream(path, std::ios::app) << line << '\n';
}

class EchoSession final : public rt::IOfflineVoiceTaskSession {
public:
    EchoSession(rt::TaskSpec spec, std::filesystem::path dir) : spec_(spec), dir_(std::move(dir)) {}
    std::string family() const override { return "test_echo"; }
    rt::VoiceTaskKind task_kind() const override { return spec_.task; }
    rt::RunMode run_mode() const override { return spec_.mode; }
    // Logs "prepare <text>" to prepares.log.
    void prepare(const rt::SessionPreparationRequest & request) override {
        log_line(dir_ / "prepares.log", "prepare " + (request.text ? request.text->text : std::string("-")));
    }
    // Echoes the input audio and returns what the request's options name:
    // "echo.outputs" (comma-separated named outputs of the same audio),
    // "echo.segments", "echo.turns" and "echo.artifacts" (any value: a
    // fixed list), "echo.transcript" (the text), words when timestamps are
    // asked for, and a primary artifact with "echo.artifact". The session's
    // i-th run takes the i-th of the '|'-separated "echo.transcripts" (none
    // past the end) with the i-th of "echo.languages"; "echo.log_runs"
    // appends the run's options, sorted, as one JSON object to runs.log.
    rt::TaskResult run(const rt::TaskRequest & request) override {
        rt::TaskResult result;
        const auto & options = request.options;
        auto has = [&](const char * key) { return options.count(key) != 0; };
        const size_t run_index = runs_++;
        if (has("echo.transcripts")) {
            const auto texts = split(options.at("echo.transcripts"), '|');
            const auto languages = has("echo.languages") ? split(options.at("echo.languages"), '|')
                                                          : std::vector<std::string>{};
            if (run_index < texts.size()) {
                result.text_output = rt::Transcript{texts[run_index],
                                                    run_index < languages.size() ? languages[run_index] : ""};
            }
        }
        if (has("echo.log_runs")) {
            std::map<std::string, std::string> sorted(options.begin(), options.end());
            std::string line = "{";
            for (const auto & [key, value] : sorted) {
                if (line.size() > 1) line += ',';
                line += engine::io::json::stringify_string(key) + ":" + engine::io::json::stringify_string(value);
            }
            log_line(dir_ / "runs.log", line + "}");
        }
        if (request.audio_input && !has("echo.no_audio")) result.audio = request.audio_input;
        if (has("echo.outputs") && request.audio_input) {
            for (auto & id : split(options.at("echo.outputs"), ',')) {
                result.audio_outputs.push_back({std::move(id), *request.audio_input, {}});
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
    std::filesystem::path dir_;
    size_t runs_ = 0;
};

// Streams of task "vad". Its policy comes from the session options
// "echo.chunk_samples", "echo.chunk_seconds" and "echo.event_mode" (the
// interface's default without them). Each chunk appends "start=S samples=N
// rate=R channels=C first=F last=L" to chunks.log and yields one event
// (kinds start, segment, end in turn; sample S; probability 0.25); the
// request option "echo.partials" (texts separated by '|') gives chunk i
// the i-th partial text, "echo.fail_at" = i fails chunk i, "echo.no_events"
// leaves the events out. With event mode
// 1, two queued events ("queued" text) follow the input. The result is one
// segment over all frames, and "echo.transcript" as its text.
class StreamingEchoSession final : public rt::IStreamingVoiceTaskSession {
public:
    StreamingEchoSession(rt::TaskSpec spec, std::filesystem::path dir, const rt::StringMap & options)
        : spec_(spec), dir_(std::move(dir)) {
        if (options.count("echo.chunk_samples")) policy_.chunk_samples = std::stoll(options.at("echo.chunk_samples"));
        if (options.count("echo.chunk_seconds")) policy_.chunk_seconds = std::stod(options.at("echo.chunk_seconds"));
        if (options.count("echo.event_mode")) policy_.event_mode = std::stoi(options.at("echo.event_mode"));
    }
    std::string family() const override { return "test_echo"; }
    rt::VoiceTaskKind task_kind() const override { return spec_.task; }
    rt::RunMode run_mode() const override { return spec_.mode; }
    void prepare(const rt::SessionPreparationRequest &) override {}
    rt::StreamingPolicy streaming_policy() const override { return policy_; }
    void start_stream(const rt::TaskRequest & request) override {
        options_ = request.options;
        reset();
    }
    void reset() override {
        chunks_ = 0;
        frames_ = 0;
        queued_ = policy_.event_mode == 1 ? 2 : 0;
    }
    rt::StreamEvent process_audio_chunk(const rt::AudioChunk & chunk) override {
        if (options_.count("echo.fail_at") && std::stoi(options_.at("echo.fail_at")) == chunks_) {
            throw std::runtime_error("echo stream failed at chunk " + std::to_string(chunks_));
        }
        char line[256];
        std::snprintf(line, sizeof line, "start=%lld samples=%zu rate=%d channels=%d first=%.9g last=%.9g\n",
                      static_cast<long long>(chunk.start_sample), chunk.samples.size(), chunk.sample_rate,
                      chunk.channels, chunk.samples.front(), chunk.samples.back());
        std::ofstream(dir_ / "chunks.log", std::ios::app) << line;
        rt::StreamEvent event;
        static const rt::VoiceActivityEventType kinds[] = {rt::VoiceActivityEventType::SpeechStart,
                                                           rt::VoiceActivityEventType::SpeechSegment,
                                                           rt::VoiceActivityEventType::SpeechEnd};
        if (!options_.count("echo.no_events")) {
            event.voice_activity.push_back({kinds[chunks_ % 3], chunk.start_sample, 0.25f, std::nullopt, std::nullopt});
        }
        if (options_.count("echo.partials")) {
            const auto partials = split(options_.at("echo.partials"), '|');
            if (size_t(chunks_) < partials.size()) event.partial_text = rt::Transcript{partials[chunks_], "en"};
        }
        ++chunks_;
        frames_ += int64_t(chunk.samples.size()) / chunk.channels;
        return event;
    }
    std::optional<rt::StreamEvent> next_stream_event() override {
        if (queued_ == 0) return std::nullopt;
        --queued_;
        rt::StreamEvent event;
        event.partial_text = rt::Transcript{"queued", "en"};
        return event;
    }
    rt::TaskResult finalize() override {
        rt::TaskResult result;
        result.speech_segments = {{0, frames_, 1.0f, ""}};
        if (options_.count("echo.transcript")) result.text_output = rt::Transcript{options_.at("echo.transcript"), "en"};
        return result;
    }

private:
    rt::TaskSpec spec_;
    std::filesystem::path dir_;
    rt::StreamingPolicy policy_{1, 0, 512, 0.0};  // the interface's default
    rt::StringMap options_;
    int chunks_ = 0;
    int64_t frames_ = 0;
    int queued_ = 0;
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
    explicit EchoModel(std::filesystem::path dir) : dir_(std::move(dir)) {
        metadata_.family = "test_echo";
        metadata_.variant = "tiny";
        capabilities_ = echo_capabilities();
    }
    const rt::ModelMetadata & metadata() const override { return metadata_; }
    const rt::CapabilitySet & capabilities() const override { return capabilities_; }
    std::unique_ptr<rt::IVoiceTaskSession> create_task_session(const rt::TaskSpec & spec,
                                                               const rt::SessionOptions & options) const override {
        log_line(dir_ / "sessions.log", "task=" + rt::to_string(spec.task) + " mode=" + rt::to_string(spec.mode) +
                                            " threads=" + std::to_string(options.backend.threads) +
                                            " device=" + std::to_string(options.backend.device));
        if (spec.task == rt::VoiceTaskKind::Speaker) return std::make_unique<InertSession>(spec);
        if (spec.task == rt::VoiceTaskKind::Vad && spec.mode == rt::RunMode::Streaming) {
            return std::make_unique<StreamingEchoSession>(spec, dir_, options.options);
        }
        return std::make_unique<EchoSession>(spec, dir_);
    }

private:
    std::filesystem::path dir_;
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
        return std::make_unique<EchoModel>(request.model_path);
    }
    rt::CapabilitySet advertised_capabilities() const override { return echo_capabilities(); }
};

rt::ModelRegistry registry_with_echo(const std::optional<std::filesystem::path> & config_path) {
    rt::ModelRegistry registry = rt::make_default_registry(config_path);
    registry.register_loader(std::make_shared<EchoLoader>());
    return registry;
}

}  // namespace

// Every run of the tests' program also checks that each option the roads it
// took looked up is in the program's option table with its kind: the table
// refuses everything else before any work, so an option missing there would
// be unusable.
int main(int argc, char ** argv) {
    const int status = corvel::app::pemrik_cli_process_main(argc, argv, registry_with_echo);
    const auto missing = corvel::cli::looked_up_options_missing_from_table();
    if (!missing.empty()) {
        std::fprintf(stderr, "pemrik-host-scripted: the option table lacks or misfiles %s\n", missing.front().c_str());
        return 70;
    }
    return status;
}
