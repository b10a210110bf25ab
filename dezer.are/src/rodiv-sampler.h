// What graph builds use of a sampler: its optional device operations. A
// sampler chain fills the table; an absent operation is skipped.
#pragma once

#include "dade.h"

struct rodiv_sampler;

// The tensors of one sampler step: logits set by the builder, the rest by
// the sampler (null when it produces none).
struct rodiv_sampler_data {
    dade_tensor * logits     = nullptr;
    dade_tensor * probs      = nullptr;
    dade_tensor * sampled    = nullptr;
    dade_tensor * candidates = nullptr;
};

struct rodiv_sampler_i {
    void (*backend_reset)(rodiv_sampler * smpl)                                              = nullptr;
    void (*backend_apply)(rodiv_sampler * smpl, dade_context * ctx, dade_cgraph * gf,
                          rodiv_sampler_data * data)                                          = nullptr;
    void (*backend_set_input)(rodiv_sampler * smpl)                                          = nullptr;
};

struct rodiv_sampler {
    const rodiv_sampler_i * iface = nullptr;
    void *                  ctx   = nullptr;
};
