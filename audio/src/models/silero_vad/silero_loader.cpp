// The Silero family's loader, loaded model and session; see silero_loader.h.
#include "models/silero_vad/silero_loader.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "framework/assets/gguf_sidecars.h"
#include "framework/debug/logging.h"
#include "framework/io/filesystem.h"
#include "framework/runtime/default_registry.h"
#include "framework/runtime/named_assets.h"
#include "framework/runtime/options.h"

namespace engine::models::silero_vad {

namespace fs = std::filesystem;
using namespace engine::runtime;
using assets::TensorStorageType;

namespace {

ModelMetadata silero_metadata() {
    return ModelMetadata{"silero_vad", "16k", "Silero VAD loaded from safetensors weights.", {}, {kSileroWeightsFile}};
}

// Inspection, the advertised list and the loaded model all take their capabilities from here, so
// the three cannot disagree. Both run modes are listed, but a session is bound to the one in its
// TaskSpec and checks it on every run or chunk.
CapabilitySet silero_capabilities() {
    CapabilitySet caps;
    caps.tasks.push_back(TaskCapability{VoiceTaskKind::Vad, {RunMode::Offline, RunMode::Streaming}});
    caps.supports_timestamps = true;
    return caps;
}

// Without the option the weights keep their native storage type. The session constructor calls
// this, so a refused value fails session creation rather than the first run.
TensorStorageType silero_weight_type_from_options(const SessionOptions & options) {
    const auto it = options.options.find("silero_vad.weight_type");
    if (it == options.options.end()) return TensorStorageType::native;
    const TensorStorageType type = assets::parse_tensor_storage_type(it->second);
    switch (type) {
        case TensorStorageType::native:
        case TensorStorageType::f32:
        case TensorStorageType::f16:
        case TensorStorageType::bf16:
        case TensorStorageType::q8_0: return type;
        // A type the parser knows but that is not listed above ends here.
        default:
            throw std::runtime_error(
                "silero_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0");
    }
}

// A path to a file yields exactly one asset, and any other path is searched as a folder for
// kSileroWeightsFile. load_silero_vad_model() selects from the same list that inspect() reports.
std::vector<NamedAsset> discover_weight_assets(const ModelLoadRequest & request) {
    if (io::is_existing_file(request.model_path)) {
        // a package lists its weights as the folder it was made from did
        const auto package = assets::open_package_folder(request.model_path);
        // The asset is named after the weight file's stem, not after the package's own file name,
        // while its path points at the package. A file that fails this test is listed as
        // "default".
        if (package && package->weight_file == kSileroWeightsFile) {
            return {NamedAsset{fs::path(kSileroWeightsFile).stem().string(), package->gguf}};
        }
        return {NamedAsset{"default", fs::weakly_canonical(request.model_path)}};
    }
    return discover_named_assets(fs::weakly_canonical(request.model_path), {kSileroWeightsFile});
}

// inspect() and load_silero_vad_model() call this first, before resolving any path. can_load()
// does not, so it can accept a request that loading then refuses.
void refuse_config_id(const ModelLoadRequest & request) {
    if (request.config_id) throw std::runtime_error("Silero VAD does not expose selectable config assets");
}

class SileroVADLoader final : public IVoiceModelLoader {
public:
    std::string family() const override { return "silero_vad"; }

    // Answers by trying to resolve the assets: a std::exception from that means "not this family"
    // and does not reach the caller.
    bool can_load(const ModelLoadRequest & request) const override {
        if (request.family_hint && *request.family_hint != "silero_vad") return false;
        SileroAssetPaths paths;
        try {
            paths = resolve_silero_assets(request.model_path);
        } catch (const std::exception &) {
            return false;
        }
        // A matching hint or a path that is not a file needs no more proof than resolved assets. A
        // bare file without a hint must also carry the family's weight name, or this loader would
        // claim files meant for other families.
        if (request.family_hint || !io::is_existing_file(request.model_path)) return true;
        return paths.weight_name == kSileroWeightsFile;
    }

    ModelInspection inspect(const ModelLoadRequest & request) const override {
        refuse_config_id(request);
        const SileroAssetPaths paths = resolve_silero_assets(request.model_path);
        ModelInspection inspection;
        inspection.metadata = silero_metadata();
        inspection.capabilities = silero_capabilities();
        inspection.model_root = paths.model_root;
        inspection.weights = discover_weight_assets(request);
        return inspection;
    }

    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest & request) const override {
        return load_silero_vad_model(request);
    }

    CapabilitySet advertised_capabilities() const override { return silero_capabilities(); }
};

}  // namespace

// Only options that are present replace a value; the rest come from the base. With a session
// threshold of 0.6 and a request that sets only speech_pad_ms to 50, the result has both, and the
// base itself is unchanged.
SileroVADConfig silero_config_from_options(const StringMap & options, const SileroVADConfig * base) {
    SileroVADConfig c = base ? *base : SileroVADConfig{};
    if (auto v = parse_float_option(options, {"threshold"})) c.threshold = *v;
    if (auto v = parse_int_option(options, {"min_speech_duration_ms"})) c.min_speech_duration_ms = *v;
    if (auto v = parse_int_option(options, {"min_silence_duration_ms"})) c.min_silence_duration_ms = *v;
    if (auto v = parse_int_option(options, {"speech_pad_ms"})) c.speech_pad_ms = *v;
    if (auto v = parse_float_option(options, {"max_speech_duration_s"})) {
        // +inf is "no limit"; NaN and -inf have no meaning as a length.
        if (std::isnan(*v) || *v == -std::numeric_limits<float>::infinity()) {
            throw std::runtime_error("max_speech_duration_s must be a number or +inf");
        }
        c.max_speech_duration_s = *v;
    }
    if (auto v = parse_float_option(options, {"neg_threshold"})) c.neg_threshold = *v;
    if (auto v = parse_int_option(options, {"min_silence_at_max_speech_ms"})) c.min_silence_at_max_speech_ms = *v;
    if (auto v = find_option(options, {"use_max_poss_sil_at_max_speech"})) {
        c.use_max_poss_sil_at_max_speech = parse_bool_option(*v, "use_max_poss_sil_at_max_speech");
    }
    return c;
}

SileroVADLoadedModel::SileroVADLoadedModel(ModelMetadata metadata, CapabilitySet capabilities,
                                           std::shared_ptr<const SileroWeights> weights)
    : metadata_(std::move(metadata)), capabilities_(std::move(capabilities)), weights_(std::move(weights)) {}

// The session receives a shared pointer to the weights, so it does not depend on this model object
// staying alive.
std::unique_ptr<IVoiceTaskSession> SileroVADLoadedModel::create_task_session(const TaskSpec & spec,
                                                                             const SessionOptions & options) const {
    return std::make_unique<SileroVADSession>(spec, options, weights_);
}

// The base class is built first and takes the options by move, so the later initializers read
// this->options() and not the emptied parameter. Members are built in declaration order, and
// runtime_ needs weight_type_, so it must stay declared after it.
SileroVADSession::SileroVADSession(TaskSpec spec, SessionOptions options, std::shared_ptr<const SileroWeights> weights)
    : RuntimeSessionBase(std::move(options)),
      spec_(spec),
      config_(silero_config_from_options(this->options().options, nullptr)),
      weight_type_(silero_weight_type_from_options(this->options())),
      runtime_(std::move(weights), execution_context(), weight_type_) {
    if (spec_.task != VoiceTaskKind::Vad) {
        throw std::runtime_error("Silero VAD only supports the task vad, not " + to_string(spec_.task));
    }
}

// Missing audio or a rate of zero or less means 16000; the runtime throws on any other rate, and
// the session is then not marked prepared. Preparing again in mid-stream does not restart the
// stream, which is the work of reset().
void SileroVADSession::prepare(const SessionPreparationRequest & request) {
    const int32_t rate = request.audio && request.audio->sample_rate > 0 ? request.audio->sample_rate : 16000;
    runtime_.prepare(rate);
    mark_prepared();
}

TaskResult SileroVADSession::run(const TaskRequest & request) {
    require_prepared("Silero VAD run()");
    if (spec_.mode != RunMode::Offline) throw std::runtime_error("Silero VAD offline run called on non-offline session");
    if (!request.audio_input) throw std::runtime_error("Silero VAD offline run requires audio_input");
    // Request options apply to this run only: config_ serves as the base and is not modified.
    // Streaming calls use config_ directly.
    const SileroVADConfig config = silero_config_from_options(request.options, &config_);
    const auto start = std::chrono::steady_clock::now();
    TaskResult result = runtime_.run_offline(*request.audio_input, config);
    debug::timing_log_scalar(
        "session.wall_ms",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return result;
}

// Clears the recurrent state, the open segment and the tail marker together. If the marker stayed
// set, the first chunk of the next stream would be refused.
void SileroVADSession::reset() {
    require_prepared("Silero VAD reset()");
    runtime_.reset(1);
    short_tail_end_ = -1;
}

StreamEvent SileroVADSession::process_audio_chunk(const AudioChunk & chunk) {
    require_prepared("Silero VAD process_audio_chunk()");
    if (spec_.mode != RunMode::Streaming) {
        throw std::runtime_error("Silero VAD process_audio_chunk called on non-streaming session");
    }
    const auto start = std::chrono::steady_clock::now();
    // A live stream rarely ends on a chunk boundary: its last, shorter chunk
    // is padded with zeros, and nothing may follow it.
    const int64_t n = static_cast<int64_t>(chunk.samples.size());
    // Once a short chunk has been taken, every further chunk throws, even an empty one, until
    // reset().
    if (short_tail_end_ >= 0) throw std::runtime_error("Silero VAD streaming chunks must be contiguous");
    StreamEvent event;
    // Only mono chunks of 1 to 511 samples are padded; empty, full, longer or multichannel ones go
    // to the runtime unchanged.
    if (n > 0 && n < kSileroChunk && chunk.channels == 1) {
        AudioChunk padded = chunk;
        padded.samples.resize(static_cast<size_t>(kSileroChunk), 0.0f);
        event = runtime_.process_chunk(padded, config_);
        // Set after the runtime has accepted the chunk, so a throw leaves the stream unmarked. A
        // chunk of 200 samples starting at 1024 gets 312 zeros and records 1224 as the true end.
        short_tail_end_ = chunk.start_sample + n;
    } else {
        event = runtime_.process_chunk(chunk, config_);
    }
    debug::timing_log_scalar(
        "session.wall_ms",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return event;
}

TaskResult SileroVADSession::finalize() {
    require_prepared("Silero VAD finalize()");
    if (spec_.mode != RunMode::Streaming) throw std::runtime_error("Silero VAD finalize called on non-streaming session");
    TaskResult result = runtime_.finalize_stream(config_);
    // Padding can carry a segment past the real audio: with a true end of 1224, an end of 1536
    // becomes 1224. The start is limited too, so that it cannot land behind its end. The marker
    // stays set, so a new stream still needs reset().
    if (short_tail_end_ >= 0) {
        for (auto & seg : result.speech_segments) {
            seg.start_sample = std::min(seg.start_sample, short_tail_end_);
            seg.end_sample = std::min(seg.end_sample, short_tail_end_);
        }
    }
    return result;
}

// Lists the weights, picks one by weight_id, then resolves the picked path into the file to load.
// When nothing is picked, the default weights for model_path are used.
std::unique_ptr<SileroVADLoadedModel> load_silero_vad_model(const ModelLoadRequest & request) {
    refuse_config_id(request);
    const std::vector<NamedAsset> assets = discover_weight_assets(request);
    const std::optional<NamedAsset> picked = select_named_asset(assets, request.weight_id, "weight");
    const fs::path weight_path = picked ? picked->path : resolve_silero_assets(request.model_path).weights;
    const SileroAssetPaths paths = resolve_silero_assets(weight_path);
    return std::make_unique<SileroVADLoadedModel>(silero_metadata(), silero_capabilities(),
                                                  load_silero_weights_cached(paths.weights));
}

}  // namespace engine::models::silero_vad

namespace engine::runtime {

// The loader class has internal linkage, so other source files can obtain one only through this
// function.
std::shared_ptr<IVoiceModelLoader> make_silero_vad_loader() {
    return std::make_shared<models::silero_vad::SileroVADLoader>();
}

}  // namespace engine::runtime
