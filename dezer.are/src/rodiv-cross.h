// The encoder output that cross attention reads: kept by the inference
// context after an encoder pass.
#pragma once

#include "rodiv.h"

#include <stdint.h>

#include <set>
#include <vector>

struct rodiv_cross {
    int64_t n_embd = 0;
    int64_t n_enc  = 0;

    // n_embd x n_enc encoder output rows; empty before any encoder pass
    std::vector<float> v_embd;

    // per encoder position, the sequences it belongs to
    std::vector<std::set<rodiv_seq_id>> seq_ids_enc;
};
