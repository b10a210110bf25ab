// Hadamard folding tables of a model: weights stored already multiplied by
// a rotation expect activations rotated the same way, so the graph rotates
// the input of each folded weight (once per activation and rotation).
#pragma once

#include "dade.h"

#include <stdint.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct rodiv_hadamard_fold {
    dade_tensor * rotation = nullptr;
    dade_tensor * sign     = nullptr;  // optional, multiplied before the rotation
    // head geometry: the first dimension read as a x b x c with b and c
    // swapped before rotating; c of 0 or 1 means none
    int64_t a = 0, b = 0, c = 0;
};

struct rodiv_hadamard_inverse {
    dade_tensor * rotation = nullptr;
    dade_tensor * sign     = nullptr;
};

struct rodiv_hadamard_table {
    // What the file's keys ask for, by tensor name, with the block size of
    // each; filled while the hyper-parameters load.
    std::unordered_map<std::string, uint32_t> weight_names;
    std::unordered_map<std::string, uint32_t> inverse_names;
    // explicit sign vectors by width, each value -1 or +1
    std::map<int32_t, std::vector<int32_t>>   signs;
    bool gdn_v_grouped = false;
    bool tied_output   = false;

    // The transforms bound to the loaded tensors.
    std::map<const dade_tensor *, rodiv_hadamard_fold>    folded;
    // tables whose looked-up rows are rotated back (token embeddings)
    std::map<const dade_tensor *, rodiv_hadamard_inverse> inverse;
};
