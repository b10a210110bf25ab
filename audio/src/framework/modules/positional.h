// Rotary position embedding: RoPEModule hands integer positions to the
// tensor library's rotary operator; SplitRoPEModule rotates the two halves
// of the last axis with caller-made cosine and sine tables (the rotate-half
// form), and SplitRoPEAttentionModule splits an activation into heads first.
// None of them carries a schema.
#pragma once

#include <cstdint>

#include "framework/core/tensor.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

struct RoPEConfig {
    int64_t dimensions = 0;
    int32_t mode = 0;
    float freq_base = 10000.0f;
    float freq_scale = 1.0f;
    float ext_factor = 0.0f;
    float attn_factor = 1.0f;
    float beta_fast = 0.0f;
    float beta_slow = 0.0f;
};

struct SplitRoPEConfig {
    int64_t dimensions = 0;
};

struct SplitRoPEAttentionConfig {
    int64_t heads = 0;
    int64_t head_dim = 0;
};

class RoPEModule {
public:
    explicit RoPEModule(RoPEConfig config);
    const RoPEConfig & config() const { return config_; }
    // input {.., tokens, heads, dims} (rank 2 to 4), positions I32 {input
    // dimension 1}; frequency_factors, when given, {dimensions / 2}.
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & positions,
                      const TensorValue * frequency_factors) const;

private:
    RoPEConfig config_;
};

class SplitRoPEModule {
public:
    explicit SplitRoPEModule(SplitRoPEConfig config);
    const SplitRoPEConfig & config() const { return config_; }
    // input rank 4 with last dimension `dimensions`; tables {1 or batch,
    // input1, input2, dimensions / 2}.
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & cos,
                      const TensorValue & sin) const;

private:
    SplitRoPEConfig config_;
};

class SplitRoPEAttentionModule {
public:
    explicit SplitRoPEAttentionModule(SplitRoPEAttentionConfig config);
    const SplitRoPEAttentionConfig & config() const { return config_; }
    // input [batch, tokens, heads x head_dim] -> [batch, heads, tokens, head_dim].
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & cos,
                      const TensorValue & sin) const;

private:
    SplitRoPEAttentionConfig config_;
};

}  // namespace engine::modules
