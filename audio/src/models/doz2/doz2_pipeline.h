// The song pipeline: from a request to its score and semantic codes, then
// (with the flow model and the autoencoder) to latents and audio. The plan
// builds the prompt from the request's planning mode, style, lyrics and an
// optional given score; the semantic stage lets the language model write
// the score when the mode asks for one and none was given, then the
// semantic codes under classifier-free guidance. Each component runtime is
// created when a stage first needs it and its graphs are given back
// between stages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/codecs/oobleck_audio_vae.h"
#include "framework/core/backend.h"
#include "framework/runtime/records.h"
#include "models/doz2/doz2_ar_runtime.h"
#include "models/doz2/doz2_nar_runtime.h"
#include "models/doz2/doz2_request.h"
#include "models/doz2/doz2_text_tokenizer.h"

namespace engine::models::doz2 {

// Token ids the pipeline pushes as numbers around the prompt's parts.
constexpr int32_t kDoz2PromptStart = 151643;   // "<|endoftext|>"
constexpr int32_t kDoz2AbcOpen = 151847;       // "<abc>"
constexpr int32_t kDoz2AbcClose = 151848;      // "</abc>"
constexpr int32_t kDoz2MusicOpen = 151851;     // "<music>"
constexpr int32_t kDoz2MusicClose = 151852;    // "</music>"

struct Doz2Plan {
    Doz2CotMode cot = Doz2CotMode::full;
    std::string abc;                  // the request's score, when given
    std::vector<int32_t> abc_tokens;  // encoded from it, or generated
    std::vector<int32_t> prompt_tokens;
    bool abc_truncated = false;
};

struct Doz2SemanticResult {
    Doz2Plan plan;
    std::vector<int32_t> tokens;  // 151853 + code, forced prefix included, no closing token
    bool truncated = false;
};

// The codec indices of the semantic tokens among ids; other ids are skipped.
std::vector<int32_t> codec_from_semantic_tokens(const std::vector<int32_t> & tokens);

// The unconditional prompt of guidance: the instruction of the mode without
// tags and lyrics, then "<music>" (off) or the score between "<abc>" and
// "</abc>" and "<music>".
std::vector<int32_t> doz2_negative_prompt(const Doz2TextTokenizer & tokenizer, Doz2CotMode cot,
                                          const std::vector<int32_t> & abc_tokens);

// What one run produced: audio only when the road reached decoding, the
// generated score (a given one is not echoed), the codes when asked for.
struct Doz2RunResult {
    std::optional<runtime::AudioBuffer> audio;
    std::string abc;
    bool abc_truncated = false;
    std::vector<int32_t> semantic_codes;
    bool semantic_truncated = false;
};

// What a test may replace: how each component runtime is made.
struct Doz2PipelineTestHooks {
    std::function<std::unique_ptr<Doz2ArRuntime>()> make_ar;
    std::function<std::unique_ptr<Doz2NarRuntime>()> make_nar;
    std::function<std::unique_ptr<codecs::OobleckAudioVaeRuntime>()> make_vae;
};

// Which component runtimes exist right now.
struct Doz2LiveRuntimes {
    bool ar = false;
    bool nar = false;
    bool vae = false;
};

// The component runtimes' storage types, memory budgets (bytes) and the
// flow model's attention settings, as a session reads them.
struct Doz2PipelineSettings {
    assets::TensorStorageType model_weight_type = assets::TensorStorageType::native;
    assets::TensorStorageType vae_weight_type = assets::TensorStorageType::native;
    uint64_t model_weight_context_bytes = 0;
    uint64_t vae_weight_context_bytes = 0;
    uint64_t ar_prefill_graph_bytes = 0;
    uint64_t ar_decode_graph_bytes = 0;
    uint64_t nar_graph_bytes = 0;
    uint64_t vae_graph_bytes = 0;
    core::AttentionPreference attention = core::AttentionPreference::automatic;
    int64_t attention_tile_rows = 0;
};

class Doz2PipelineRuntime {
public:
    Doz2PipelineRuntime(core::ExecutionContext & context, std::shared_ptr<const Doz2Assets> assets,
                        assets::TensorStorageType model_weight_type, assets::TensorStorageType vae_weight_type,
                        uint64_t model_weight_context_bytes, uint64_t vae_weight_context_bytes,
                        uint64_t ar_prefill_graph_bytes, uint64_t ar_decode_graph_bytes, uint64_t nar_graph_bytes,
                        uint64_t vae_graph_bytes, core::AttentionPreference attention, int64_t attention_tile_rows);
    ~Doz2PipelineRuntime();
    Doz2PipelineRuntime(const Doz2PipelineRuntime &) = delete;
    Doz2PipelineRuntime & operator=(const Doz2PipelineRuntime &) = delete;

    Doz2Plan plan(const Doz2Request & request) const;
    Doz2SemanticResult generate_semantic(const Doz2Request & request, Doz2Plan plan);
    // Latents frame after frame (latent_dim values each), the flow noise
    // drawn from the seed.
    std::vector<float> synthesize_latents(const Doz2SemanticResult & semantic, const Doz2GenerationConfig & generation,
                                          uint64_t seed);
    runtime::AudioBuffer decode_audio(const std::vector<float> & latents, int64_t frames);
    // The whole road the request's stop_after names.
    Doz2RunResult run(const Doz2Request & request);
    void release_runtime_graphs();
    Doz2LiveRuntimes live_runtimes() const;

    bool allow_flash() const;
    void set_test_hooks(Doz2PipelineTestHooks hooks);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::models::doz2
