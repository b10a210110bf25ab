// The split rules of a model in tensor-split mode: the meta device's
// split-state callback and the check that refuses a model the rules cannot
// cut, before any of its buffers is allocated.
#pragma once

#include "dade-backend-meta.h"
#include "dade.h"

#include <stdint.h>

#include <vector>

struct rodiv_model;

// What the meta device hands back to the callback: the device count and the
// model whose names, hyper-parameters and fractions decide every cut.
struct rodiv_meta_split_record {
    uint64_t            n_devices = 0;
    const rodiv_model * model     = nullptr;
};

// The meta device's callback; user_data is the model's rodiv_meta_split_record.
// A tensor the rules cannot cut stops the process, so models go through
// rodiv_meta_check_split first.
dade_backend_meta_split_state rodiv_meta_device_get_split_state(const dade_tensor * tensor, void * user_data);

// The same rules; a broken one throws std::runtime_error naming the tensor
// and the reason.
dade_backend_meta_split_state rodiv_meta_split_state_checked(const rodiv_model & model, const dade_tensor * tensor,
                                                             uint32_t n_devices);

// Every tensor through the rules, and the split fractions checked (finite,
// not negative); the first failure throws std::runtime_error.
void rodiv_meta_check_split(const rodiv_model & model, const std::vector<const dade_tensor *> & tensors,
                            uint32_t n_devices);
