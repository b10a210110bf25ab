// Which sequence memory a model's context gets, decided before anything is
// built: the memory kind, its sizes and window, and the per-layer filters
// and maps handed to it. A plan is a plain record so that it can be looked
// at (and tested) without allocating a cache.
#pragma once

#include "rodiv-arch.h"
#include "rodiv-cparams.h"
#include "rodiv-kv-cache.h"

#include <stdint.h>

struct rodiv_model;

// What the inference context asks for.
struct rodiv_memory_params {
    dade_type type_k   = DADE_TYPE_F16;
    dade_type type_v   = DADE_TYPE_F16;
    bool      swa_full = false;
    int32_t   ctx_type = RODIV_CONTEXT_TYPE_GENERAL;  // 1: a multi-token-prediction draft context
    bool      no_alloc = false;

    rodiv_memory_i * mem_other = nullptr;  // the memory of ctx_other; carried, not read here
};

enum rodiv_memory_kind {
    RODIV_MEMORY_KIND_NONE,
    RODIV_MEMORY_KIND_KV,
    RODIV_MEMORY_KIND_KV_ISWA,
    RODIV_MEMORY_KIND_DSA,
    RODIV_MEMORY_KIND_DSA_ISWA,
    RODIV_MEMORY_KIND_MSA,
    RODIV_MEMORY_KIND_DSV4,
    RODIV_MEMORY_KIND_RECURRENT,
    RODIV_MEMORY_KIND_HYBRID,
    RODIV_MEMORY_KIND_HYBRID_ISWA,
    RODIV_MEMORY_KIND_HYBRID_IDX,
    RODIV_MEMORY_KIND_IDX_ISWA,
};

const char * rodiv_memory_kind_name(rodiv_memory_kind kind);

// An empty filter lets the memory apply its own default (every layer); an
// empty map means no mapping.
struct rodiv_memory_plan {
    rodiv_memory_kind kind = RODIV_MEMORY_KIND_NONE;

    uint32_t       kv_size  = 0;
    uint32_t       n_swa    = 0;
    rodiv_swa_type swa_type = RODIV_SWA_TYPE_NONE;
    bool           v_trans  = true;
    bool           swa_full = false;
    uint32_t       rs_size  = 1;

    bool     hot_window  = false;  // the stage's KV hot window replaced the model's window
    uint32_t physical_kv = 0;

    rodiv_kv_cache::layer_filter_cb filter;       // attention KV (or every state of a recurrent memory)
    rodiv_kv_cache::layer_filter_cb filter_recr;  // recurrent state of a hybrid memory
    rodiv_kv_cache::layer_filter_cb filter_idx;   // the indexer's key cache
    rodiv_kv_cache::layer_reuse_cb  reuse;
    rodiv_kv_cache::layer_share_cb  share;

    rodiv_memory_i * other = nullptr;  // the memory whose cells a pair shares
};

// The share map of an assistant model over its target's cache: window
// layers read the target's last window layer, the others its last layer.
rodiv_kv_cache::layer_share_cb rodiv_memory_assistant_share(const rodiv_hparams & hp, uint32_t n_layer_target);

// The full-size window switch of the inkling2 architectures: the request
// holds for them only when RODIV_INKLING2_SWA_FULL allows it.
bool zorv_inkling2_swa_full(llm_arch arch, bool swa_full);
// How the variable's value is read: set, non-empty and not exactly "0".
bool zorv_inkling2_env_allows(const char * value);
