// Drawing the next token of the song language model from its logits:
// repetition penalty over the recent output, two allowed index ranges (the
// token window, and the stop token once enough tokens were emitted), top-k
// through a bounded heap, temperature, top-p, and one draw from the
// caller's seeded Mersenne Twister. Every step is fixed to the operation,
// so a seed gives the same song on every machine; the draw consumes
// exactly two outputs of the generator per token.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "models/doz2/doz2_config.h"

namespace engine::models::doz2 {

struct Doz2ArSamplingWindow {
    int32_t token_begin = 0;  // first token id that may be sampled
    int32_t token_end = 0;    // one past the last
    int32_t stop_token = 0;   // ends generation; never part of the output
    int64_t min_tokens = 0;   // the stop token is a candidate from this output length on
    int64_t max_tokens = 0;
    Doz2SamplingConfig sampling;
};

// The song tokenizer's ids that the samplers know.
constexpr int32_t kDoz2SemanticStopToken = 151852;    // end of music
constexpr int32_t kDoz2SemanticFirstToken = 151853;   // semantic code 0
constexpr int32_t kDoz2SemanticEndToken = 184621;     // one past code 32767
constexpr int64_t kDoz2CompactSemanticLogits = 32769;

// A half-open range of logits indices.
struct Doz2SamplerRange {
    int64_t begin = 0;
    int64_t end = 0;
};

// Buffers one generation call reuses from step to step.
struct Doz2SamplerScratch {
    std::vector<int32_t> heap;
    std::vector<int32_t> candidates;
    std::vector<double> weights;
};

// Full logits, indexed by token id; the penalty changes them in place.
int32_t sample_token(std::vector<float> & logits, const std::vector<int32_t> & history,
                     const Doz2ArSamplingWindow & window, std::mt19937 & rng, Doz2SamplerScratch & scratch);

// The compact semantic logits: entry 0 the stop token, entry k the token
// 151852 + k. Returns a token id.
int32_t sample_semantic_token(std::vector<float> & logits, const std::vector<int32_t> & history,
                              const Doz2ArSamplingWindow & window, std::mt19937 & rng,
                              Doz2SamplerScratch & scratch);

// Returns an index into logits; every message begins with label.
int32_t sample_from_allowed_ranges(const std::vector<float> & logits, const std::array<Doz2SamplerRange, 2> & ranges,
                                   const Doz2SamplingConfig & sampling, std::mt19937 & rng,
                                   Doz2SamplerScratch & scratch, std::string_view label);

}  // namespace engine::models::doz2
