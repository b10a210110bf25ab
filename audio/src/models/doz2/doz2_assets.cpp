// Loading the song assets: the model root from the model path, the
// sidecar documents under it (the model and autoencoder configurations
// required, the generation defaults optional) and the vocabulary's
// presence. Every file's existence is checked before any document is
// parsed, so a directory missing several reports the first one only.
#include <sys/stat.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "framework/assets/gguf_sidecars.h"
#include "framework/io/checks.h"
#include "framework/io/filesystem.h"
#include "framework/io/json.h"
#include "models/doz2/doz2_config.h"
#include "models/doz2/doz2_files.h"

namespace engine::models::doz2 {

namespace fs = std::filesystem;
namespace json = engine::io::json;

// Turns a model path into a filled Doz2Assets, or throws std::runtime_error. load_doz2_assets
// resolves the directory, probes the files, then passes each JSON document through parse_document
// to its own parser, which starts from a struct's defaults, overwrites them with the keys it finds
// and checks the merged result. The tokenizer file is only probed and its path stored. The probe
// returns false when stat fails for whatever reason, follows symbolic links, and throws when the
// path exists but is a directory or other special file, so false means absent to its callers.
bool doz2_file_present(const fs::path & path, std::string_view label) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error(std::string(label) + " is not a regular file: " + path.native());
    }
    return true;
}

// Serves both as the starting point for an "abc" object and as the whole ABC setting when there is
// no generation config file.
Doz2SamplingConfig doz2_abc_base_sampling() {
    Doz2SamplingConfig s;
    s.temperature = 0.7f;
    s.top_p = 0.9f;
    s.top_k = 30;
    s.repetition_penalty = 1.005f;
    s.penalty_window = 100;
    s.min_tokens = 32;
    s.max_tokens = 4096;
    return s;
}

// Temperature may be 0 but top_p may not, and min_tokens may equal max_tokens.
bool doz2_sampling_is_valid(const Doz2SamplingConfig & s) {
    // Written so that NaN fails every range.
    return s.temperature >= 0.0f && s.temperature <= 5.0f && s.top_p > 0.0f && s.top_p <= 1.0f && s.top_k >= 1 &&
           s.repetition_penalty > 0.0f && s.penalty_window >= 1 && s.min_tokens >= 0 &&
           s.max_tokens >= s.min_tokens;
}

namespace {

// One size limit applies to every sidecar document.
json::Value parse_document(const fs::path & path, std::string_view label) {
    return json::parse(io::read_bounded_text_file(path, kDoz2MaxSidecarJsonBytes, label));
}

// An optional key: a number replaces the value, anything else keeps it.
void read_optional(const json::Value & doc, std::string_view key, int64_t & value) {
    const json::Value * v = doc.find(key);
    // A quoted number such as "30" is not a number here, so the default stays and no error is
    // raised. The overload follows the field's type, since a non-const reference binds only to
    // exactly int64_t or float.
    if (v != nullptr && v->is_number()) value = v->as_i64();
}

void read_optional(const json::Value & doc, std::string_view key, float & value) {
    const json::Value * v = doc.find(key);
    if (v != nullptr && v->is_number()) value = v->as_f32();
}

Doz2SamplingConfig parse_sampling(const json::Value & value, const Doz2SamplingConfig & defaults) {
    // Works on a copy, so a partial object changes only the keys it names. The check below sees
    // the merged values: an "abc" object holding just max_tokens 16 still has min_tokens 32 from
    // the base and is rejected.
    Doz2SamplingConfig s = defaults;
    read_optional(value, "temperature", s.temperature);
    read_optional(value, "top_p", s.top_p);
    read_optional(value, "top_k", s.top_k);
    read_optional(value, "repetition_penalty", s.repetition_penalty);
    read_optional(value, "penalty_window", s.penalty_window);
    read_optional(value, "min_tokens", s.min_tokens);
    read_optional(value, "max_tokens", s.max_tokens);
    if (!doz2_sampling_is_valid(s)) throw std::runtime_error("Doz2 sampling config is invalid");
    return s;
}

Doz2ModelConfig parse_model_config(const json::Value & doc) {
    Doz2ModelConfig m;
    // These eight keys have no fallback, because the decoder's shape depends on them; the keys
    // read after them keep their defaults when absent.
    m.hidden_size = doc.require("hidden_size").as_i64();
    m.num_hidden_layers = doc.require("num_hidden_layers").as_i64();
    m.num_attention_heads = doc.require("num_attention_heads").as_i64();
    m.num_key_value_heads = doc.require("num_key_value_heads").as_i64();
    m.head_dim = doc.require("head_dim").as_i64();
    m.intermediate_size = doc.require("intermediate_size").as_i64();
    m.vocab_size = doc.require("vocab_size").as_i64();
    m.max_position_embeddings = doc.require("max_position_embeddings").as_i64();
    read_optional(doc, "latent_dim", m.latent_dim);
    read_optional(doc, "max_latent_frames", m.max_latent_frames);
    read_optional(doc, "rms_norm_eps", m.rms_norm_eps);
    read_optional(doc, "rope_theta", m.rope_theta);
    read_optional(doc, "timestep_shift", m.timestep_shift);

    io::require_positive(m.hidden_size, "Doz2 hidden_size");
    io::require_positive(m.num_hidden_layers, "Doz2 layers");
    io::require_positive(m.num_attention_heads, "Doz2 attention heads");
    io::require_positive(m.num_key_value_heads, "Doz2 kv heads");
    io::require_positive(m.head_dim, "Doz2 head_dim");
    io::require_positive(m.intermediate_size, "Doz2 intermediate_size");
    io::require_positive(m.vocab_size, "Doz2 vocab_size");
    io::require_positive(m.max_position_embeddings, "Doz2 max_position_embeddings");
    // Each key/value head serves an equal group of attention heads: 32 over 8 gives groups of 4,
    // while 32 over 6 leaves 2 and throws. The positive checks must stay ahead of this, as a
    // remainder by 0 is undefined.
    if (m.num_attention_heads % m.num_key_value_heads != 0) {
        throw std::runtime_error("Doz2 attention heads must be divisible by kv heads");
    }
    return m;
}

Doz2VaeConfig parse_vae_config(const json::Value & doc) {
    Doz2VaeConfig v;
    // Read through a 64-bit local so that the range can be checked before the value is narrowed.
    int64_t sample_rate = v.sample_rate;
    read_optional(doc, "sample_rate", sample_rate);
    read_optional(doc, "audio_channels", v.audio_channels);
    read_optional(doc, "latent_dim", v.latent_dim);
    read_optional(doc, "downsampling_ratio", v.downsampling_ratio);
    read_optional(doc, "decode_core_frames", v.decode_core_frames);
    read_optional(doc, "decode_halo_frames", v.decode_halo_frames);
    // Cutting a larger rate to its low 32 bits would turn 2^32 + 48000
    // into 48000 and accept it as such.
    if (sample_rate < std::numeric_limits<int32_t>::min() || sample_rate > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error("Doz2 VAE sample_rate is out of range");
    }
    v.sample_rate = int32_t(sample_rate);
    io::require_positive(v.sample_rate, "Doz2 VAE sample_rate");
    io::require_positive(v.audio_channels, "Doz2 VAE channels");
    io::require_positive(v.latent_dim, "Doz2 VAE latent_dim");
    // A tiled decode drops 64 output frames at the song's end, so each
    // tile's halo must decode at least that much audio beyond its core;
    // with less, a long song fails only after its first tiles decoded.
    const bool halo_covers = v.decode_halo_frames >= 0 && v.downsampling_ratio >= 1 &&
                             v.decode_halo_frames >= (64 + v.downsampling_ratio - 1) / v.downsampling_ratio;
    // The bound is 64 divided by the ratio, rounded up. With a ratio of 48 it is 111 / 48 = 2, so
    // a halo of 1 (48 output frames) fails and 2 (96) passes; from a ratio of 64 upwards one halo
    // frame is enough. The ratio is tested before the division, so 0 ends up here rather than
    // dividing.
    if (!halo_covers) {
        throw std::runtime_error("Doz2 VAE decode_halo_frames x downsampling_ratio must be at least 64 (got " +
                                 std::to_string(v.decode_halo_frames) + " x " +
                                 std::to_string(v.downsampling_ratio) + ")");
    }
    // Fixed here and not read from the document, so a key of that name has no effect.
    v.encoder_latent_dim = 128;
    return v;
}

Doz2GenerationConfig parse_generation_config(const json::Value & doc) {
    Doz2GenerationConfig g;
    if (const json::Value * abc = doc.find("abc")) g.abc = parse_sampling(*abc, doz2_abc_base_sampling());
    // Falls back on the struct's own semantic defaults, not the ABC base. Passing g.semantic while
    // assigning to it is fine, because parse_sampling returns a separate copy.
    if (const json::Value * semantic = doc.find("semantic")) g.semantic = parse_sampling(*semantic, g.semantic);
    read_optional(doc, "ode_steps", g.ode_steps);
    read_optional(doc, "context", g.context);
    // The context key can confirm the one accepted value but not change it.
    if (g.ode_steps < 1 || g.context != kDoz2FlowContext) {
        throw std::runtime_error("Doz2 generation config requires positive midpoint steps and context=24576");
    }
    return g;
}

}  // namespace

// The result is filled locally and returned only at the end, so a failure at any step leaves the
// caller with an exception and no half-loaded assets.
std::shared_ptr<Doz2Assets> load_doz2_assets(const fs::path & model_path) {
    auto out = std::make_shared<Doz2Assets>();
    out->root = assets::prepare_model_directory(model_path, "model.gguf").directory;
    const fs::path sidecars = out->root / "sidecars";
    const fs::path model_config = sidecars / "doz2-model-config.json";
    const fs::path vae_config = sidecars / "doz2-vae-config.json";
    const fs::path generation_config = sidecars / "doz2-generation-config.json";
    out->tokenizer_path = sidecars / "doz2-qwen.tiktoken";

    if (!doz2_file_present(model_config, "Doz2 model config")) {
        throw std::runtime_error("missing Doz2 model config: " + model_config.native());
    }
    if (!doz2_file_present(vae_config, "Doz2 VAE config")) {
        throw std::runtime_error("missing Doz2 VAE config: " + vae_config.native());
    }
    if (!doz2_file_present(out->tokenizer_path, "Doz2 tiktoken file")) {
        throw std::runtime_error("missing Doz2 tiktoken file: " + out->tokenizer_path.native());
    }
    // Probed before the parsing starts although the file is optional: absence is accepted, but a
    // directory under this name still throws.
    const bool has_generation = doz2_file_present(generation_config, "Doz2 generation config");

    out->model = parse_model_config(parse_document(model_config, "Doz2 model config"));
    out->vae = parse_vae_config(parse_document(vae_config, "Doz2 VAE config"));
    if (has_generation) {
        out->generation = parse_generation_config(parse_document(generation_config, "Doz2 generation config"));
    } else {
        // Without the file the other generation fields keep their struct defaults; only the ABC
        // sampling has to be set by hand.
        out->generation.abc = doz2_abc_base_sampling();
    }
    return out;
}

}  // namespace engine::models::doz2
