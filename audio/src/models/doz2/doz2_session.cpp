// The song session (see doz2_session.h). The expensive work happens once,
// at construction: opening the component files, the adapter overlay and
// the pipeline with its fixed memory budgets; a run only parses and drives.
#include "models/doz2/doz2_session.h"

#include <chrono>
#include <stdexcept>

#include "framework/assets/lora_source.h"
#include "framework/debug/logging.h"
#include "framework/runtime/options.h"
#include "models/doz2/doz2_lora.h"

namespace engine::models::doz2 {

namespace fs = std::filesystem;
using namespace engine::runtime;
using assets::TensorStorageType;

namespace {

// Turns shared assets and string options into a ready pipeline, then serves song requests with it.
// The constructor compares the latent widths, puts the chosen weight files and adapters into a
// private copy of the assets, and gives that copy and the parsed settings to the pipeline. A
// failed check throws, so a constructed session has a pipeline. prepare must succeed before run,
// which hands the parsed request to the pipeline and packs what comes back into a task result.
constexpr const char * kDefaultModelGguf = "doz2-3b-q8_0.gguf";
constexpr const char * kDefaultVaeGguf = "doz2-vae-f16.gguf";

std::string option_or(const StringMap & options, const char * key, const std::string & fallback) {
    return find_option(options, {key}).value_or(fallback);
}

// Works on a copy, so the caller's assets object keeps its own weight sources and can serve other
// sessions with different options.
std::shared_ptr<const Doz2Assets> select_component_assets(const Doz2Assets & model, const StringMap & options) {
    auto copy = std::make_shared<Doz2Assets>(model);
    copy->model_weights = assets::open_tensor_source(
        resolve_component_gguf_path(model, "doz2.model_gguf", option_or(options, "doz2.model_gguf", kDefaultModelGguf)),
        "model_weights");
    copy->vae_weights = assets::open_tensor_source(
        resolve_component_gguf_path(model, "doz2.vae_gguf", option_or(options, "doz2.vae_gguf", kDefaultVaeGguf)),
        "vae_weights");
    // w is bound to the base source itself, not to the pointer. The shape checks therefore belong
    // before model_weights is replaced by the adapter overlay below, and w should not be used
    // after that.
    const Doz2ModelConfig & m = copy->model;
    const assets::TensorSource & w = *copy->model_weights;
    assets::require_tensor_shape(w, "model.embed_tokens.weight", {m.vocab_size, m.hidden_size});
    // Shapes are given as outputs, then inputs. Only layer 0 is checked, as a quick test that the
    // file matches the configuration; both attention variants, self_attn and nar_self_attn, come
    // from this one file.
    assets::require_tensor_shape(w, "model.layers.0.self_attn.q_proj.weight",
                                 {m.num_attention_heads * m.head_dim, m.hidden_size});
    assets::require_tensor_shape(w, "model.layers.0.nar_self_attn.q_proj.weight",
                                 {m.num_attention_heads * m.head_dim, m.hidden_size});
    // The two projections are mirror images: vae2llm takes latent_dim inputs to hidden_size
    // outputs and llm2vae goes back, so their expected shapes are swapped.
    assets::require_tensor_shape(w, "vae2llm.weight", {m.hidden_size, m.latent_dim});
    assets::require_tensor_shape(w, "llm2vae.weight", {m.latent_dim, m.hidden_size});
    // The convolution may be stored plainly or weight-normalised. The normalised form has no full
    // "weight" tensor but a weight_g with one magnitude per output channel, hence {2048, 1, 1}.
    // The plain form is the one checked when it exists.
    if (copy->vae_weights->has_tensor("decoder.layers.0.weight")) {
        assets::require_tensor_shape(*copy->vae_weights, "decoder.layers.0.weight", {2048, 64, 7});
    } else {
        assets::require_tensor_shape(*copy->vae_weights, "decoder.layers.0.weight_g", {2048, 1, 1});
    }

    std::string ar = option_or(options, "doz2.ar_lora", "");
    std::string nar = option_or(options, "doz2.nar_lora", "");
    // Without adapters the base source is used as it is, and the two scale options are not even
    // parsed.
    if (ar.empty() && nar.empty()) return copy;
    const auto rooted = [&](std::string & path) {
        // An empty path must stay empty, because it means "no adapter"; joined to the root it
        // would become the model directory itself. A path with a root directory is kept, so unlike
        // a component file an adapter may lie outside the model root.
        if (!path.empty() && !fs::path(path).has_root_directory()) path = (copy->root / path).string();
    };
    rooted(ar);
    rooted(nar);
    const float ar_scale = parse_float_option(options, {"doz2.ar_lora_scale"}).value_or(1.0f);
    const float nar_scale = parse_float_option(options, {"doz2.nar_lora_scale"}).value_or(1.0f);
    // One overlay carries both adapters over the base source. If only one is configured, the other
    // is passed as an empty path with its scale. The autoencoder weights are not wrapped.
    copy->model_weights =
        make_doz2_lora_source(copy->model_weights, ar, ar_scale, m.num_hidden_layers, nar, nar_scale);
    return copy;
}

}  // namespace

// Checks the name's form first and touches the file system only afterwards. Each error begins with
// the option key, so the user can see which setting to correct.
fs::path resolve_component_gguf_path(const Doz2Assets & assets, const std::string & key, const std::string & name) {
    if (name.empty()) throw std::runtime_error(key + " must not be empty");
    const fs::path relative(name);
    if (relative.has_root_directory()) throw std::runtime_error(key + " must be relative to the Doz2 model root");
    // A ".." component would reach outside the model directory the user
    // pointed at; the option names a file inside it.
    for (const fs::path & part : relative) {
        // Whole path components are compared: "a..b.gguf" passes, while "sub/../x.gguf" is refused
        // even though it would resolve inside the root.
        if (part == "..") throw std::runtime_error(key + " must stay inside the Doz2 model root");
    }
    const fs::path full = assets.root / relative;
    std::error_code ec;
    // With the error code overload a failed lookup returns false instead of throwing, so it is
    // reported as a missing file under the option's key.
    if (!fs::is_regular_file(full, ec)) throw std::runtime_error(key + " file does not exist: " + full.string());
    // The comparison is case-sensitive, so "model.GGUF" is refused.
    if (full.extension() != ".gguf") throw std::runtime_error(key + " must point to a GGUF file");
    return full;
}

core::AttentionPreference attention_preference_from_options(const StringMap & options) {
    const std::optional<std::string> v = find_option(options, {"doz2.attention"});
    return v ? core::parse_attention_preference(*v, "doz2.attention") : core::AttentionPreference::automatic;
}

// Both weight types name their own key and the common "doz2.weight_type", and share one list of
// allowed types and the default native.
Doz2PipelineSettings doz2_session_settings(const StringMap & options) {
    const std::vector<TensorStorageType> allowed = {TensorStorageType::native, TensorStorageType::f32,
                                                    TensorStorageType::f16,    TensorStorageType::bf16,
                                                    TensorStorageType::q8_0,   TensorStorageType::q4_0,
                                                    TensorStorageType::q4_k};
    // The option keys count in megabytes but the defaults are passed in bytes. 6144 * MiB is
    // 6,442,450,944, which does not fit in 32 bits, so the constant has to be a size_t and not an
    // int.
    constexpr size_t MiB = size_t(1) << 20;
    Doz2PipelineSettings s;
    s.model_weight_type = parse_tensor_storage_option(options, "doz2.model_weight_type", "doz2.weight_type",
                                                      TensorStorageType::native, allowed);
    s.vae_weight_type = parse_tensor_storage_option(options, "doz2.vae_weight_type", "doz2.weight_type",
                                                    TensorStorageType::native, allowed);
    s.model_weight_context_bytes = parse_size_mb_option(options, {"doz2.model_weight_context_mb"}, 6144 * MiB);
    s.vae_weight_context_bytes = parse_size_mb_option(options, {"doz2.vae_weight_context_mb"}, 1536 * MiB);
    s.ar_prefill_graph_bytes = parse_size_mb_option(options, {"doz2.ar_prefill_graph_arena_mb"}, 4096 * MiB);
    s.ar_decode_graph_bytes = parse_size_mb_option(options, {"doz2.ar_decode_graph_arena_mb"}, 1536 * MiB);
    s.nar_graph_bytes = parse_size_mb_option(options, {"doz2.nar_graph_arena_mb"}, 6144 * MiB);
    s.vae_graph_bytes = parse_size_mb_option(options, {"doz2.vae_graph_arena_mb"}, 1536 * MiB);
    s.attention = attention_preference_from_options(options);
    s.attention_tile_rows = parse_i64_option(options, {"doz2.attention_tile_rows"}).value_or(0);
    return s;
}

Doz2Session::Doz2Session(TaskSpec spec, SessionOptions options, std::shared_ptr<const Doz2Assets> assets)
    : RuntimeSessionBase(std::move(options)), spec_(spec) {
    if (!assets) throw std::runtime_error("Doz2 session requires assets");
    // The flow model writes latent rows the autoencoder reads; a model and
    // an autoencoder that disagree on the width cannot form a song.
    if (assets->model.latent_dim != assets->vae.latent_dim) {
        throw std::runtime_error("Doz2 model latent_dim " + std::to_string(assets->model.latent_dim) +
                                 " differs from the VAE latent_dim " + std::to_string(assets->vae.latent_dim));
    }
    // The options parameter was moved into the base class by the initialiser list and must not be
    // read any more; this->options() reaches the stored copy.
    assets_ = select_component_assets(*assets, this->options().options);
    if (spec_.task != VoiceTaskKind::Generation || spec_.mode != RunMode::Offline) {
        throw std::runtime_error("Doz2 supports only offline gen/music");
    }
    const Doz2PipelineSettings s = doz2_session_settings(this->options().options);
    // The arguments are positional, with two storage types and then six byte budgets in a row.
    // Swapping two of the same type still compiles, so keep this order in step with the pipeline's
    // constructor.
    pipeline_ = std::make_unique<Doz2PipelineRuntime>(
        execution_context(), assets_, s.model_weight_type, s.vae_weight_type, s.model_weight_context_bytes,
        s.vae_weight_context_bytes, s.ar_prefill_graph_bytes, s.ar_decode_graph_bytes, s.nar_graph_bytes,
        s.vae_graph_bytes, s.attention, s.attention_tile_rows);
}

// The pipeline was built over assets_ and the base class's execution context, so it is released
// first, while both still exist.
Doz2Session::~Doz2Session() {
    pipeline_.reset();
    assets_.reset();
}

// Parsing here serves only as validation and its result is dropped. If it throws, mark_prepared is
// not reached. A request with neither text nor options has nothing to check and prepares the
// session directly.
void Doz2Session::prepare(const SessionPreparationRequest & request) {
    if (request.text || !request.options.empty()) {
        (void) parse_doz2_preparation_request(request, assets_->generation, assets_->model.latent_dim);
    }
    mark_prepared();
}

TaskResult Doz2Session::run(const TaskRequest & request) {
    require_prepared("Doz2 run");
    // The clock starts before parsing, so the logged time covers parsing, the pipeline and the
    // building of artifacts.
    const auto start = std::chrono::steady_clock::now();
    const Doz2Request parsed = parse_doz2_request(request, assets_->generation, assets_->model.latent_dim);
    TaskResult result;
    Doz2RunResult song = pipeline_->run(parsed);
    // Audio, score and semantic codes are independent: each is added only if the pipeline produced
    // it, so callers must not assume that audio is present or that an artifact has a fixed index.
    if (song.audio) result.audio = std::move(*song.audio);
    if (!song.abc.empty()) {
        result.artifacts.push_back(make_text_artifact(ArtifactKind::Custom, "score", song.abc,
                                                      {{"mime", "text/vnd.abc"},
                                                       {"format", "abc"},
                                                       {"extension", "abc"},
                                                       {"source", "generated"},
                                                       {"truncated", song.abc_truncated ? "true" : "false"}}));
    }
    if (!song.semantic_codes.empty()) {
        result.artifacts.push_back(make_text_artifact(
            ArtifactKind::Custom, "semantic", semantic_codes_to_json(song.semantic_codes),
            {{"mime", "application/vnd.doz2.semantic+json"},
             {"format", "doz2-semantic-codec"},
             {"extension", "json"},
             {"frames", std::to_string(song.semantic_codes.size())},
             {"truncated", song.semantic_truncated ? "true" : "false"}}));
    }
    debug::timing_log_scalar("session.wall_ms", debug::ms_since(start));
    return result;
}

}  // namespace engine::models::doz2
