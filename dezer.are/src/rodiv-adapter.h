// What graph builds read of the adapters: a LoRA adapter's pair for a weight
// with its alpha, and a control vector's per-layer tensor. Loading and
// applying adapter files fills these records.
#pragma once

#include "dade.h"

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

// The low-rank pair of one weight: the product adds b x (a x cur).
struct rodiv_adapter_lora_weight {
    dade_tensor * a = nullptr;
    dade_tensor * b = nullptr;
};

struct rodiv_adapter_lora {
    // weight name -> its pair
    std::unordered_map<std::string, rodiv_adapter_lora_weight> ab_map;

    // 0 means the user scale alone applies
    float alpha = 0.0f;

    // The pair registered under w's name, or null.
    rodiv_adapter_lora_weight * get_weight(const dade_tensor * w);
};

using rodiv_adapter_loras = std::unordered_map<rodiv_adapter_lora *, float>;

struct rodiv_adapter_cvec {
    // per layer index; null where the vector adds nothing
    std::vector<dade_tensor *> tensors;

    int32_t layer_start = -1;
    int32_t layer_end   = -1;

    // The vector of layer il, or null outside the range or where unset.
    dade_tensor * tensor_for(int il) const;
    // cur plus the layer's vector, or cur itself.
    dade_tensor * apply_to(dade_context * ctx, dade_tensor * cur, int il) const;
};
