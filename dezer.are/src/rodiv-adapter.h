// Adapters a context applies on top of a model's weights.
//
// A LoRA adapter is a file of low-rank pairs for some of the model's
// matrices: each pair sits in a buffer of the same kind as its base weight,
// and graph builds look the pair up by the weight's name. A control vector
// holds one vector per layer, placed on the layer's device, that graph
// builds add to the hidden state after the layer.
#pragma once

#include "dade-backend.h"
#include "dade.h"

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

struct rodiv_model;

// The low-rank pair of one weight: the product adds b x (a x cur).
struct rodiv_adapter_lora_weight {
    dade_tensor * a = nullptr;
    dade_tensor * b = nullptr;
};

struct rodiv_adapter_lora {
    // the base model; null once the adapter is detached from it
    rodiv_model * model = nullptr;

    // weight name -> its pair
    std::unordered_map<std::string, rodiv_adapter_lora_weight> ab_map;

    // one tensor context and one buffer per buffer type used
    std::vector<dade_context *>         ctxs;
    std::vector<dade_backend_buffer_t> bufs;

    // 0 means the user scale alone applies
    float alpha = 0.0f;

    // every non-array metadata pair of the file as text
    std::unordered_map<std::string, std::string> gguf_kv;

    std::vector<int32_t> alora_invocation_tokens;

    rodiv_adapter_lora() = default;
    explicit rodiv_adapter_lora(rodiv_model * model) : model(model) {}
    rodiv_adapter_lora(const rodiv_adapter_lora &)             = delete;
    rodiv_adapter_lora & operator=(const rodiv_adapter_lora &) = delete;

    ~rodiv_adapter_lora() {
        for (dade_backend_buffer_t b : bufs) {
            dade_backend_buffer_free(b);
        }
        for (dade_context * c : ctxs) {
            dade_free(c);
        }
    }

    // The pair registered under w's name, or null.
    rodiv_adapter_lora_weight * get_weight(const dade_tensor * w);
};

using rodiv_adapter_loras = std::unordered_map<rodiv_adapter_lora *, float>;

// Reads a LoRA file into a new adapter bound to the model and registers it
// with the model; throws with the reason on any failure, leaving nothing
// behind.
rodiv_adapter_lora * rodiv_adapter_lora_load(rodiv_model & model, FILE * file);

struct rodiv_adapter_cvec {
    int32_t layer_start = -1;
    int32_t layer_end   = -1;

    std::vector<dade_context *>         ctxs;
    std::vector<dade_backend_buffer_t> bufs;

    // per layer index; entry 0 is null, so is every layer past a failed set-up
    std::vector<dade_tensor *> tensors;

    rodiv_adapter_cvec() = default;
    rodiv_adapter_cvec(const rodiv_adapter_cvec &)             = delete;
    rodiv_adapter_cvec & operator=(const rodiv_adapter_cvec &) = delete;
    ~rodiv_adapter_cvec() { release(); }

    // The vector of layer il, or null outside the range or where unset.
    dade_tensor * tensor_for(int il) const;
    // cur plus the layer's vector, or cur itself.
    dade_tensor * apply_to(dade_context * ctx, dade_tensor * cur, int il) const;

    // Sets the vectors (n_embd floats per layer from layer 1 on, len floats
    // in all) and the range; null data only clears the range. False with a
    // logged message when the width differs from the model's or the first
    // set-up fails, which leaves no tensor behind.
    bool apply(const rodiv_model & model, const float * data, size_t len, int32_t n_embd, int32_t il_start,
               int32_t il_end);

  private:
    bool init(const rodiv_model & model);
    void release();
};
