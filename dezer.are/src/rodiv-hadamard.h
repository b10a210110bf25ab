// Hadamard folding tables of a model: weights stored already multiplied by
// a rotation expect activations rotated the same way, so the graph rotates
// the input of each folded weight (once per activation and rotation).
#pragma once

#include "dade.h"

#include <stdint.h>

#include <map>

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
    std::map<const dade_tensor *, rodiv_hadamard_fold>    folded;
    // tables whose looked-up rows are rotated back (token embeddings)
    std::map<const dade_tensor *, rodiv_hadamard_inverse> inverse;
};
