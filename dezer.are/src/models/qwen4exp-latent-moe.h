// The latent mixture of experts of "qwen4exp" blocks, as a free builder over
// a graph context so that it can be built and checked on small tensors.
//
// The block input is projected once into G group latents of width L; each
// expert belongs to one group, reads its group's latent and returns an
// L-wide result that the group's own up-projection lifts back to the model
// width. The router, the top-k and the weight normalisation read the full
// input. The experts' sum adds each token's experts in a fixed order.
#pragma once

#include "rodiv-graph-context.h"

#include <stdint.h>

struct qwen4exp_latent_moe_args {
    dade_tensor * cur          = nullptr;  // {H, T}
    dade_tensor * router       = nullptr;  // {H, E}
    dade_tensor * latent_down  = nullptr;  // {H, G L}
    dade_tensor * latent_up    = nullptr;  // {L, H, G}
    dade_tensor * group        = nullptr;  // i32 {E}
    dade_tensor * in_scale     = nullptr;  // {L}, optional
    dade_tensor * gate_exps    = nullptr;  // {L, F, E}
    dade_tensor * up_exps      = nullptr;  // {L, F, E}
    dade_tensor * gate_up_exps = nullptr;  // {L, 2 F, E}: gate rows, then up rows
    dade_tensor * down_exps    = nullptr;  // {F, L, E}
    dade_tensor * up_s         = nullptr;  // per-expert scales {E}, optional
    dade_tensor * gate_s       = nullptr;
    dade_tensor * down_s       = nullptr;
    int64_t       n_expert     = 0;
    int64_t       n_used       = 0;  // k
    int64_t       n_sum        = 0;  // experts summed per token (k when 0)
    int           il           = -1;
};

// Whether the builder can run on these tensors; the first failed condition
// is named in why.
bool qwen4exp_latent_moe_ok(const qwen4exp_latent_moe_args & a, const char *& why);

// The routed experts' sum {H, T}; callbacks "ffn_moe_logits",
// "ffn_moe_probs", "ffn_moe_argsort", "ffn_moe_topk", "ffn_moe_weights",
// "ffn_moe_weights_sum", "ffn_moe_weights_sum_clamped",
// "ffn_moe_weights_norm", "ffn_latent_down", "ffn_latent_in_scaled",
// "ffn_latent_group", "ffn_latent_rows", "ffn_moe_gate_up" or
// "ffn_moe_up" and "ffn_moe_gate", "ffn_moe_swiglu", "ffn_moe_down",
// "ffn_latent_up", "ffn_moe_weighted", "ffn_moe_out".
dade_tensor * qwen4exp_build_latent_moe(const llm_graph_context & g, const qwen4exp_latent_moe_args & a);
