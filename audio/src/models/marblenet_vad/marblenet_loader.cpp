// The MarbleNet family's loader, loaded model and session; see
// marblenet_loader.h.
#include "models/marblenet_vad/marblenet_loader.h"

#include <chrono>
#include <stdexcept>

#include "framework/assets/gguf_sidecars.h"
#include "framework/debug/logging.h"
#include "framework/io/filesystem.h"
#include "framework/runtime/default_registry.h"
#include "framework/runtime/named_assets.h"
#include "framework/runtime/options.h"

namespace engine::models::marblenet_vad {

namespace fs = std::filesystem;
using namespace engine::runtime;
using assets::TensorStorageType;

namespace {

// Turns a model path into loaded weights and runs voice activity detection on them. The loader
// resolves a file or folder to one weights path, finds the assets that belong to it and wraps the
// cached weights in a loaded model. That model creates sessions which share the weights, and each
// session owns a runtime built for its chosen storage type. A session must be prepared before it
// is run.
constexpr const char * kWeightsFile = "marblenet_vad.safetensors";

// The second field is the weight file's stem, so marblenet_vad.safetensors is reported as
// marblenet_vad and a file under another name shows that name.
ModelMetadata marblenet_metadata(const fs::path & weight_name) {
    return ModelMetadata{"marblenet_vad", weight_name.stem().string(), "MarbleNet VAD loaded from safetensors weights.",
                         {}, {kWeightsFile}};
}

// Shared by inspect, load and advertised_capabilities so that the three agree. The session
// constructor enforces the same limits, so a new task or mode has to be added in both places.
CapabilitySet marblenet_capabilities() {
    CapabilitySet caps;
    caps.tasks.push_back(TaskCapability{VoiceTaskKind::Vad, {RunMode::Offline}});
    caps.supports_timestamps = true;
    return caps;
}

// A file is accepted under any name, while a folder must contain kWeightsFile. The canonical form
// resolves links and dot segments, so different spellings of one path come out the same.
fs::path resolve_weight_path(const fs::path & path) {
    if (io::is_existing_file(path)) return fs::weakly_canonical(path);
    if (!io::is_existing_directory(path)) {
        throw std::runtime_error("MarbleNet VAD model path does not exist: " + path.string());
    }
    const fs::path joined = path / kWeightsFile;
    if (!io::is_existing_file(joined)) throw std::runtime_error("MarbleNet VAD weights not found: " + joined.string());
    return fs::weakly_canonical(joined);
}

// Lists the weights a request can choose from by id. A single file yields exactly one entry; a
// path that is not a file is handed to the named asset search.
std::vector<NamedAsset> discover_weight_assets(const ModelLoadRequest & request) {
    if (io::is_existing_file(request.model_path)) {
        // a package lists its weights as the folder it was made from did
        const auto package = assets::open_package_folder(request.model_path);
        // Such a package is listed under the id marblenet_vad, the stem of the folder's file name,
        // with the package file as its path. A weight id picked for the folder therefore stays
        // valid for the package.
        if (package && package->weight_file == kWeightsFile) {
            return {NamedAsset{fs::path(kWeightsFile).stem().string(), package->gguf}};
        }
        return {NamedAsset{"default", fs::weakly_canonical(request.model_path)}};
    }
    return discover_named_assets(fs::weakly_canonical(request.model_path), {kWeightsFile});
}

// A missing option means native, which keeps the stored type. The switch rejects types that the
// parser knows but this family does not support.
TensorStorageType marblenet_weight_type_from_options(const SessionOptions & options) {
    const auto it = options.options.find("marblenet_vad.weight_type");
    if (it == options.options.end()) return TensorStorageType::native;
    const TensorStorageType type = assets::parse_tensor_storage_type(it->second);
    switch (type) {
        case TensorStorageType::native:
        case TensorStorageType::f32:
        case TensorStorageType::f16:
        case TensorStorageType::bf16:
        case TensorStorageType::q8_0: return type;
        default:
            throw std::runtime_error(
                "marblenet_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0");
    }
}

void refuse_config_id(const ModelLoadRequest & request) {
    if (request.config_id) throw std::runtime_error("MarbleNet VAD does not expose selectable config assets");
}

class MarbleNetVADLoader final : public IVoiceModelLoader {
public:
    std::string family() const override { return "marblenet_vad"; }

    bool can_load(const ModelLoadRequest & request) const override {
        if (request.family_hint && *request.family_hint != "marblenet_vad") return false;
        // The assets are resolved only to see whether that throws. A missing path or missing
        // assets thus mean "not this family" instead of an error, which lets a caller probe paths
        // freely.
        try {
            (void)resolve_marblenet_assets(resolve_weight_path(request.model_path));
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }

    ModelInspection inspect(const ModelLoadRequest & request) const override {
        refuse_config_id(request);
        // The weight id is not consulted here: the metadata describes the weights the path itself
        // resolves to, and the list below shows what else can be selected.
        const fs::path weights = resolve_weight_path(request.model_path);
        const MarbleNetAssetPaths paths = resolve_marblenet_assets(weights);
        ModelInspection inspection;
        inspection.metadata = marblenet_metadata(paths.weight_name);
        inspection.capabilities = marblenet_capabilities();
        inspection.model_root = paths.model_root;
        inspection.weights = discover_weight_assets(request);
        return inspection;
    }

    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest & request) const override {
        return load_marblenet_vad_model(request);
    }

    CapabilitySet advertised_capabilities() const override { return marblenet_capabilities(); }
};

}  // namespace

MarbleNetVADLoadedModel::MarbleNetVADLoadedModel(ModelMetadata metadata, CapabilitySet capabilities,
                                                 std::shared_ptr<const MarbleNetWeights> weights)
    : metadata_(std::move(metadata)), capabilities_(std::move(capabilities)), weights_(std::move(weights)) {}

std::unique_ptr<IVoiceTaskSession> MarbleNetVADLoadedModel::create_task_session(const TaskSpec & spec,
                                                                                const SessionOptions & options) const {
    // The session takes its own share of the weights, so it stays usable after this model is
    // destroyed.
    return std::make_unique<MarbleNetVADSession>(spec, options, weights_);
}

// The options are moved into the base first, so the weight type is read back through
// this->options() and not from the emptied parameter. weight_type_ must be ready before runtime_,
// which takes it. Task and mode are checked last, after the runtime has been built.
MarbleNetVADSession::MarbleNetVADSession(TaskSpec spec, SessionOptions options,
                                         std::shared_ptr<const MarbleNetWeights> weights)
    : RuntimeSessionBase(std::move(options)),
      spec_(spec),
      weight_type_(marblenet_weight_type_from_options(this->options())),
      runtime_(std::move(weights), execution_context(), weight_type_) {
    if (spec_.task != VoiceTaskKind::Vad) {
        throw std::runtime_error("MarbleNet VAD only supports the task vad, not " + to_string(spec_.task));
    }
    if (spec_.mode != RunMode::Offline) throw std::runtime_error("MarbleNet VAD only supports offline mode");
}

void MarbleNetVADSession::prepare(const SessionPreparationRequest & request) {
    // Only the presence of the audio contract is checked; its contents are not read here.
    if (!request.audio) throw std::runtime_error("MarbleNet VAD prepare() requires an audio contract");
    mark_prepared();
}

TaskResult MarbleNetVADSession::run(const TaskRequest & request) {
    require_prepared("MarbleNet VAD run()");
    if (!request.audio_input) throw std::runtime_error("MarbleNet VAD run() requires audio_input");
    const auto start = std::chrono::steady_clock::now();
    // The threshold is read on each run, so one prepared session can serve requests with different
    // values; without the option it is 0.5.
    const float threshold = parse_float_option(request.options, {"marblenet_vad.threshold", "threshold"}).value_or(0.5f);
    TaskResult result;
    result.speech_segments = runtime_.detect_speech(*request.audio_input, threshold);
    debug::timing_log_scalar(
        "session.wall_ms",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return result;
}

std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad_model(const ModelLoadRequest & request) {
    refuse_config_id(request);
    const std::vector<NamedAsset> assets = discover_weight_assets(request);
    const std::optional<NamedAsset> picked = select_named_asset(assets, request.weight_id, "weight");
    // With nothing picked, the path is resolved directly, which throws a message naming the
    // missing path or file.
    const fs::path weight_path = picked ? picked->path : resolve_weight_path(request.model_path);
    const MarbleNetAssetPaths paths = resolve_marblenet_assets(weight_path);
    // The metadata follows the weights actually picked, not the requested path.
    return std::make_unique<MarbleNetVADLoadedModel>(marblenet_metadata(paths.weight_name), marblenet_capabilities(),
                                                     load_marblenet_weights_cached(paths.weights));
}

}  // namespace engine::models::marblenet_vad

namespace engine::runtime {

// The loader class has internal linkage, so this factory is how other source files obtain one.
std::shared_ptr<IVoiceModelLoader> make_marblenet_vad_loader() {
    return std::make_shared<models::marblenet_vad::MarbleNetVADLoader>();
}

}  // namespace engine::runtime
