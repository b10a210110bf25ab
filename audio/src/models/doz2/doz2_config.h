// The song family's knowledge of one installed model, before any weight is
// read: the architecture of the language and flow model, the layout of the
// audio autoencoder and the default generation settings, read from the
// sidecar documents under the model root and checked. The record is
// immutable once loaded and shared read-only; a session copies it to attach
// the weight sources it selects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "framework/assets/tensor_source.h"

namespace engine::models::doz2 {

// Sampling settings of one autoregressive stage; the document keys are the
// field names.
struct Doz2SamplingConfig {
    float temperature = 1.0f;         // 0 to 5, both included
    float top_p = 0.95f;              // above 0, at most 1
    int64_t top_k = 100;              // at least 1
    float repetition_penalty = 1.2f;  // above 0
    int64_t penalty_window = 50;      // at least 1
    int64_t min_tokens = 200;         // at least 0
    int64_t max_tokens = 9000;        // at least min_tokens
};

// The defaults an ABC-score stage starts from when a document's "abc"
// object leaves a key out, and when there is no generation document.
Doz2SamplingConfig doz2_abc_base_sampling();

// True when every field lies in its range above.
bool doz2_sampling_is_valid(const Doz2SamplingConfig & s);

struct Doz2GenerationConfig {
    Doz2SamplingConfig abc;
    Doz2SamplingConfig semantic;
    int64_t ode_steps = 8;     // midpoint steps of the flow solver
    int64_t context = 24576;   // tokens of one flow chunk; exactly 24576
};

constexpr int64_t kDoz2FlowContext = 24576;

struct Doz2ModelConfig {
    int64_t hidden_size = 2048;
    int64_t num_hidden_layers = 28;
    int64_t num_attention_heads = 16;
    int64_t num_key_value_heads = 8;
    int64_t head_dim = 128;
    int64_t intermediate_size = 6144;
    int64_t vocab_size = 184704;
    int64_t max_position_embeddings = 24576;
    int64_t latent_dim = 64;
    int64_t max_latent_frames = 24576;
    float rms_norm_eps = 1e-6f;
    float rope_theta = 1000000.0f;
    float timestep_shift = 1.0f;
};

struct Doz2VaeConfig {
    int32_t sample_rate = 48000;
    int64_t audio_channels = 2;
    int64_t latent_dim = 64;
    int64_t encoder_latent_dim = 128;  // fixed, never read from the document
    int64_t downsampling_ratio = 1920;
    int64_t decode_core_frames = 1024;
    int64_t decode_halo_frames = 16;
};

struct Doz2Assets {
    std::filesystem::path root;
    std::filesystem::path tokenizer_path;
    // Empty after loading; the session sets them when it picks components.
    std::shared_ptr<const assets::TensorSource> model_weights;
    std::shared_ptr<const assets::TensorSource> vae_weights;
    Doz2ModelConfig model;
    Doz2VaeConfig vae;
    Doz2GenerationConfig generation;
};

// Bounds of the files the family reads, so that a huge or endless file is
// refused by name before it is read. The published vocabulary is about
// 2.4 MB and its documents a few hundred bytes.
constexpr uint64_t kDoz2MaxSidecarJsonBytes = uint64_t(16) << 20;
constexpr uint64_t kDoz2MaxVocabularyBytes = uint64_t(64) << 20;

// From a model directory or model file ("model.gguf" the default file).
std::shared_ptr<Doz2Assets> load_doz2_assets(const std::filesystem::path & model_path);

}  // namespace engine::models::doz2
