// The computed context parameters: what an inference context derives from
// its public parameters and the model, and what every graph build reads
// through its copy in the graph parameters.
#pragma once

#include "dade-backend-sched.h"
#include "rodiv.h"

#include <stdint.h>

#include <vector>

struct rodiv_context;

struct rodiv_cparams {
    uint32_t n_ctx     = 0;
    uint32_t n_ctx_seq = 0;
    uint32_t n_batch   = 0;
    uint32_t n_ubatch  = 0;
    uint32_t n_seq_max = 1;
    uint32_t n_rs_seq  = 0;

    uint32_t n_outputs_max         = 0;
    uint32_t n_outputs_max_per_seq = 1;

    int32_t n_threads       = 4;
    int32_t n_threads_batch = 4;

    int32_t nextn_layer_offset = 0;

    float    rope_freq_base   = 0.0f;
    float    rope_freq_scale  = 0.0f;
    uint32_t n_ctx_orig_yarn  = 0;
    float    yarn_ext_factor  = -1.0f;
    float    yarn_attn_factor = 1.0f;
    float    yarn_beta_fast   = 32.0f;
    float    yarn_beta_slow   = 1.0f;

    bool embeddings              = false;
    bool embeddings_nextn        = false;
    bool embeddings_nextn_masked = false;
    bool causal_attn             = true;
    bool offload_kqv             = true;
    bool flash_attn              = false;
    bool auto_fa                 = false;

    bool fused_dsv4_hc_pre       = true;
    bool fused_dsv4_hc_comb      = true;
    bool fused_dsv4_hc_post      = true;
    bool auto_fused_dsv4_hc      = true;
    bool fused_top_k_mask        = true;
    bool auto_fused_top_k_mask   = false;
    bool kv_rows                 = false;
    bool auto_kv_rows            = false;
    bool no_perf                 = true;
    bool op_offload              = true;
    bool kv_unified              = false;
    bool pipeline_parallel       = false;
    bool opt_kv_grads            = false;
    bool opt_kv_direct           = false;
    bool moe_random_routing      = false;

    uint64_t moe_cache_size  = 0;
    float    moe_cache_param = 0.0f;

    // Bit il asks to capture the input of layer il (bit n_layer: the final
    // hidden state before the output norm).
    std::vector<bool> embd_layer_inp_flags;
    // Captured layer inputs go to the context's device buffer instead of
    // being marked as graph outputs.
    bool embd_layer_inp_dev = false;
    bool embd_nextn_dev     = false;

    int32_t ctx_type          = RODIV_CONTEXT_TYPE_GENERAL;
    int32_t rope_scaling_type = -1;
    int32_t pooling_type      = 0;

    sched_eval_callback cb_eval           = nullptr;
    void *              cb_eval_user_data = nullptr;

    rodiv_attn_build_cb attn_build_cb      = nullptr;
    void *              attn_build_cb_data = nullptr;

    rodiv_context * ctx_other     = nullptr;
    rodiv_context * ctx_state_src = nullptr;

    rodiv_stage_layer_range stage_layer_range    = { 0, 0 };
    bool                    is_last_stage        = true;
    int32_t                 kv_hot_window        = 0;
    rodiv_attn_build_cb     stage_attn           = nullptr;  // the stage library's hook; set enables it
    void *                  stage_attn_user_data = nullptr;
};
