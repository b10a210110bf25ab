// The song family's loader and loaded model: whether a directory is a song
// model (its sidecars load), what it offers for inspection and help (its
// files, the one gen task, the advertised options) and the sessions it
// opens over its assets.
#include <stdexcept>

#include "framework/runtime/default_registry.h"
#include "framework/runtime/named_assets.h"
#include "models/doz2/doz2_session.h"

namespace engine::models::doz2 {

using namespace engine::runtime;

namespace {

// Built on the first call and kept for the life of the process, so the returned reference outlives
// any loaded model. The two file lists are also the names inspect searches for under the model
// root; a new weight file has to be added here to show up there.
const ModelMetadata & doz2_metadata() {
    static const ModelMetadata metadata{
        "doz2",
        "Doz2",
        "Doz2 music generation with lyrics, style, and optional ABC conditioning.",
        {"sidecars/doz2-model-config.json", "sidecars/doz2-generation-config.json", "sidecars/doz2-qwen.tiktoken",
         "sidecars/doz2-vae-config.json"},
        {"doz2-3b-q8_0.gguf", "doz2-3b-q4_0.gguf", "doz2-3b-bf16.gguf", "doz2-vae-f16.gguf", "doz2-vae-f32.gguf"}};
    return metadata;
}

// One table serves the loader before anything is loaded, the inspection result and the loaded
// model, so the three cannot disagree.
const CapabilitySet & doz2_capabilities() {
    static const CapabilitySet capabilities = [] {
        CapabilitySet c;
        c.tasks.push_back(TaskCapability{VoiceTaskKind::Generation, {RunMode::Offline}});
        c.languages = {"auto"};
        c.supports_speaker_reference = false;
        c.supports_style_condition = true;
        c.supports_timestamps = false;
        return c;
    }();
    return capabilities;
}

// Options start out as not required. Defaults and bounds are passed as text, and one that is left
// out stays empty, meaning that none is advertised.
CliOptionInfo option(const char * name, const char * type, const char * help, std::optional<std::string> value = {},
                     std::optional<std::string> minimum = {}, std::optional<std::string> maximum = {}) {
    return CliOptionInfo{name, type, help, false, std::move(value), std::move(minimum), std::move(maximum)};
}

// Describes the options for help and inspection; nothing here parses or enforces a value. A
// default changed in the code that reads an option must be changed here too, or the help will be
// wrong.
ModelCliInterface doz2_cli() {
    const char * storage = "native|f32|f16|bf16|q8_0|q4_0|q4_k";
    ModelCliInterface cli;
    cli.request_options = {
        option("style", "string", "Music style prompt."),
        option("lyrics", "string", "Lyrics to generate."),
        option("abc", "string", "ABC score conditioning text."),
        option("abc_file", "path", "Path to ABC score conditioning text."),
        // The request parser plans with the full mode when the option is
        // absent, so that is the default shown.
        option("cot", "off|melody|full", "Planning mode.", "full"),
        option("export_semantic", "bool", "Attach the semantic token stream as a result artifact.", "false"),
        option("stop_after", "abc|semantic|audio", "Last stage to run; semantic implies export_semantic.", "audio"),
        option("seed", "int", "Generation seed.", "1234"),
        option("guidance_scale", "float", "Classifier-free guidance scale (legacy alias: cfg_scale).", "1.0", "0.0",
               "20.0"),
        option("num_inference_steps", "int", "NAR ODE steps.", "8", "1"),
    };
    // Marks "style" as required by its position, so it must stay the first entry of the list
    // above.
    cli.request_options.front().required = true;
    // Session option names carry the "doz2." prefix, unlike the request options above.
    cli.session_options = {
        option("doz2.ar_lora", "path", "Unfused AR LoRA safetensors file; relative paths use the model root."),
        option("doz2.ar_lora_scale", "float", "AR LoRA delta scale; zero disables the adapter.", "1.0"),
        option("doz2.nar_lora", "path", "Unfused NAR LoRA safetensors file; relative paths use the model root."),
        option("doz2.nar_lora_scale", "float",
               "NAR delta scale; full projection replacements are unscaled. Zero disables the adapter.", "1.0"),
        option("doz2.model_gguf", "string", "Doz2 main AR/NAR component GGUF file relative to the model root.",
               "doz2-3b-q8_0.gguf"),
        option("doz2.vae_gguf", "string", "Doz2 VAE component GGUF file relative to the model root.",
               "doz2-vae-f16.gguf"),
        option("doz2.model_weight_type", storage, "Doz2 main model weight storage type.", "native"),
        option("doz2.vae_weight_type", storage, "Doz2 VAE weight storage type.", "native"),
        option("doz2.model_weight_context_mb", "int", "Doz2 main model weight context size in MiB.", "6144", "1"),
        option("doz2.vae_weight_context_mb", "int", "Doz2 VAE weight context size in MiB.", "1536", "1"),
        option("doz2.ar_prefill_graph_arena_mb", "int", "AR prefill graph arena size in MiB.", "4096", "1"),
        option("doz2.ar_decode_graph_arena_mb", "int", "AR one-token decode graph arena size in MiB.", "1536", "1"),
        option("doz2.nar_graph_arena_mb", "int", "NAR acoustic flow graph arena size in MiB.", "6144", "1"),
        option("doz2.vae_graph_arena_mb", "int", "VAE decode graph arena size in MiB.", "1536", "1"),
        option("doz2.attention", "auto|flash|eager",
               "NAR acoustic-flow attention lowering; auto uses flash except on CUDA sm70 (no kernel) and Intel "
               "Vulkan (eager measured faster).",
               "auto"),
        option("doz2.attention_tile_rows", "int",
               "Query rows per tile in the eager NAR attention; 0 keeps a tile's score matrix under 3 GiB.", "0",
               "0"),
    };
    return cli;
}

// Holds the assets as shared and const: every session opened from this model gets the same record
// and keeps it alive, even after the model itself is gone.
class LoadedModel final : public ILoadedVoiceModel {
public:
    explicit LoadedModel(std::shared_ptr<const Doz2Assets> assets) : assets_(std::move(assets)) {}
    const ModelMetadata & metadata() const override { return doz2_metadata(); }
    const CapabilitySet & capabilities() const override { return doz2_capabilities(); }
    std::unique_ptr<IVoiceTaskSession> create_task_session(const TaskSpec & spec,
                                                           const SessionOptions & options) const override {
        // The pointer is copied, not moved, so the model can open further sessions.
        return std::make_unique<Doz2Session>(spec, options, assets_);
    }

private:
    std::shared_ptr<const Doz2Assets> assets_;
};

class Loader final : public IVoiceModelLoader {
public:
    std::string family() const override { return "doz2"; }

    // A hint naming another family is answered before any file is touched. Otherwise the sidecars
    // are really loaded, and a failure of any kind becomes false, which hides its reason; load and
    // inspect on the same path let the exception through with its message.
    bool can_load(const ModelLoadRequest & request) const override {
        if (request.family_hint && *request.family_hint != "doz2") return false;
        try {
            return load_doz2_assets(request.model_path) != nullptr;
        } catch (const std::exception &) {
            return false;
        }
    }

    // Loads the sidecars afresh and lists the files found under the root. It opens no session, so
    // it can describe a model without setting up any weights.
    ModelInspection inspect(const ModelLoadRequest & request) const override {
        const std::shared_ptr<Doz2Assets> assets = load_doz2_assets(request.model_path);
        ModelInspection inspection;
        inspection.metadata = doz2_metadata();
        inspection.capabilities = doz2_capabilities();
        inspection.model_root = assets->root;
        inspection.cli = doz2_cli();
        inspection.configs = discover_named_assets(assets->root, doz2_metadata().config_files);
        inspection.weights = discover_named_assets(assets->root, doz2_metadata().weight_files);
        return inspection;
    }

    // Keeps the assets behind a pointer to const from here on, so the sessions cannot change the
    // shared record.
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest & request) const override {
        std::shared_ptr<const Doz2Assets> assets = load_doz2_assets(request.model_path);
        if (!assets) throw std::runtime_error("Doz2 session requires assets");
        return std::make_unique<LoadedModel>(std::move(assets));
    }

    // Answers without a model path, for listing the family before anything is installed or loaded.
    CapabilitySet advertised_capabilities() const override { return doz2_capabilities(); }
};

}  // namespace

}  // namespace engine::models::doz2

namespace engine::runtime {

// Defined in the runtime namespace, outside the family's own, and placed in this source because
// Loader has internal linkage and cannot be named elsewhere.
std::shared_ptr<IVoiceModelLoader> make_doz2_loader() { return std::make_shared<models::doz2::Loader>(); }

}  // namespace engine::runtime
