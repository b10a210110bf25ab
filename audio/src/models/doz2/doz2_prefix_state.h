// The language model's key/value state over one token prefix, resident on
// the backend: what the flow model attends to before its latent rows. The
// tensors are [1, tokens, key/value heads, head dim] F16, one key and one
// value tensor per layer; `storage`, when set, keeps whatever owns their
// memory alive while a graph references them (the language model's
// prefix-state graph owns its own and leaves it empty).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/core/tensor.h"

namespace engine::models::doz2 {

struct Doz2ArDevicePrefixState {
    int64_t tokens = 0;
    std::vector<core::TensorValue> keys;
    std::vector<core::TensorValue> values;
    std::shared_ptr<void> storage;
};

}  // namespace engine::models::doz2
