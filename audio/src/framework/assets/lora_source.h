// LoRA overlays on a tensor source. An adapter changes some weight matrices
// of a base model by a low-rank product B · A; the overlay answers every
// read of an adapted weight with the merged values, reads of replaced
// tensors with their fixed values, and passes every other name to the base
// unchanged, so a family loads an adapted model with the code it loads a
// plain one with. The merge happens when a tensor is read, not when the
// overlay is made; with cached uploads the converted bytes of a merged
// tensor are kept, so a second upload reads the base once in all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/assets/tensor_source.h"

namespace engine::assets {

enum class LoraMergeMode : int32_t { f32 = 0, bf16_rounded = 1 };

// One adapted weight of shape [out_features, in_features].
struct LoraTensorDelta {
    std::vector<float> a;  // [rank, in_features], row-major
    std::vector<float> b;  // [out_features, rank], row-major
    int64_t rank = 0;
    int64_t in_features = 0;
    int64_t out_features = 0;
    float scale = 1.0f;
    LoraMergeMode merge_mode = LoraMergeMode::f32;
};

struct TensorOverride {
    std::vector<int64_t> shape;
    std::vector<float> values;  // row-major
};

using LoraDeltaMap = std::unordered_map<std::string, LoraTensorDelta>;
using TensorOverrideMap = std::unordered_map<std::string, TensorOverride>;

// The metadata of name must have exactly shape; else "tensor shape mismatch
// for <name>" (a missing name fails with the source's own message).
void require_tensor_shape(const TensorSource & source, std::string_view name, const std::vector<int64_t> & shape);

// One A/B pair of the adapter checked against the base weight base_name.
LoraTensorDelta load_lora_tensor_delta(const TensorSource & base, const TensorSource & adapter,
                                       const std::string & base_name, const std::string & a_name,
                                       const std::string & b_name, float scale);

// W + scale · B · A in the delta's mode, W the base values [out, in].
void merge_lora_delta(std::vector<float> & weight, const LoraTensorDelta & delta);

// The base itself when there is nothing to apply. The report lines are the
// label followed by ".decoder_merge_ms" and the like, each written once.
TensorSourcePtr make_lora_tensor_source(TensorSourcePtr base, LoraDeltaMap deltas, TensorOverrideMap overrides,
                                        std::string label, bool cache_uploads);

}  // namespace engine::assets
