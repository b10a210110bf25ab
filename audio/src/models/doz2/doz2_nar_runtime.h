// The flow model's runtime: turns a song's semantic codes into acoustic
// latent frames by integrating the velocity network (doz2_nar_network.h)
// from Gaussian noise at time 1 to latents at time 0 with the explicit
// midpoint method, one chunk of codes at a time. Each chunk attends to the
// language model's key/value state over the prompt and the chunk's own
// codes, which the caller's prefix-state function materialises.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/assets/tensor_source.h"
#include "framework/core/backend.h"
#include "models/doz2/doz2_config.h"
#include "models/doz2/doz2_prefix_state.h"

namespace engine::models::doz2 {

constexpr int kDoz2FirstSemanticToken = 151853;
constexpr int kDoz2EndOfMusicToken = 151852;

using Doz2PrefixStateFn = std::function<Doz2ArDevicePrefixState(const std::vector<int> & tokens)>;

class Doz2NarRuntime {
public:
    Doz2NarRuntime(core::ExecutionContext & execution_context, std::shared_ptr<const Doz2Assets> assets,
                   assets::TensorStorageType weight_type, uint64_t weight_context_bytes, uint64_t graph_arena_bytes,
                   bool flash_attention, int64_t attention_tile_rows);
    ~Doz2NarRuntime();
    Doz2NarRuntime(const Doz2NarRuntime &) = delete;
    Doz2NarRuntime & operator=(const Doz2NarRuntime &) = delete;

    // codes x latent_dim floats. noise: empty (drawn from the seed) or
    // exactly codes x latent_dim floats.
    std::vector<float> synthesize(const std::vector<int> & prompt_tokens, const std::vector<int> & codes,
                                  const Doz2PrefixStateFn & prefix_state, const std::vector<float> & noise,
                                  uint64_t seed, int64_t steps, int64_t context);
    void release_runtime_graphs();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Codes per chunk for `prompt` prompt tokens in a model context of
// `context` tokens: (context - prompt - 3) / 2, at most context, and at most
// max_latent_frames - 2 (a chunk's frames and its two boundary rows must fit
// the network's positional table).
int64_t doz2_nar_chunk_codes(int64_t context, int64_t prompt, int64_t max_latent_frames);
// count standard normal values in single precision from a 32-bit Mersenne
// Twister seeded with the seed's low 32 bits, by the polar method with
// one cached value.
std::vector<float> doz2_nar_noise(uint64_t seed, size_t count);
// The network's 256-value time embedding at flow logit lambda.
std::vector<float> doz2_nar_time_embedding(float lambda, float timestep_shift);
// clamp(logit(clamp(t, 1e-7, 0.9999999)), -20, 20) in single precision.
float doz2_nar_lambda(float t);

}  // namespace engine::models::doz2
