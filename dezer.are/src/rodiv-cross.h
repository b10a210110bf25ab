// What an encoder pass leaves for the decoder's cross attention: the
// encoder's output rows and, per encoded position, the sequences it belongs
// to. Empty until the first encoder pass.
#pragma once

#include "rodiv.h"

#include <stdint.h>

#include <set>
#include <vector>

struct rodiv_cross {
    int64_t n_embd = 0;
    int64_t n_enc  = 0;

    // n_embd x n_enc floats, one row per encoded position
    std::vector<float> v_embd;

    std::vector<std::set<rodiv_seq_id>> seq_ids_enc;
};
