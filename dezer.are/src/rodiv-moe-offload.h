// What the expert feed-forward block uses of the expert offload: the device
// cache of host-resident experts and the expert slot runtime. The two never
// serve the same graph.
#pragma once

#include "dade-backend-sched.h"
#include "dade.h"

// Computes the experts' output for (rows, expert ids, slot ids, cache flag).
typedef dade_tensor * (*rodiv_moe_expert_fn)(dade_tensor * cur, dade_tensor * ids, dade_tensor * slots,
                                             bool use_cache, void * user);

struct rodiv_moe_layer_desc {
    int           il                = -1;
    dade_tensor * up_exps           = nullptr;
    dade_tensor * gate_exps         = nullptr;
    dade_tensor * down_exps         = nullptr;
    dade_tensor * gate_up_exps      = nullptr;
    bool          weights_before    = false;
};

struct rodiv_moe_lookup {
    int           il         = -1;
    dade_tensor * slots      = nullptr;  // null: the layer is not cached
    dade_tensor * host_slots = nullptr;
};

struct rodiv_moe_cache {
    virtual ~rodiv_moe_cache() = default;

    virtual dade_tensor *    get_experts(const dade_tensor * w) const                                     = 0;
    virtual rodiv_moe_lookup build_lookup(dade_context * ctx, const rodiv_moe_layer_desc & layer,
                                          dade_tensor * ids) const                                        = 0;
    virtual dade_tensor *    build_experts(dade_context * ctx, const rodiv_moe_lookup & lookup, dade_tensor * cur,
                                           dade_tensor * ids, rodiv_moe_expert_fn fn, void * user) const = 0;
};

struct rodiv_moe_slot_runtime {
    virtual ~rodiv_moe_slot_runtime() = default;

    virtual bool          uses_layer(int il) const                                                         = 0;
    virtual dade_tensor * build_slot_ids(dade_context * ctx, dade_tensor * ids, dade_backend_sched_t sched,
                                         dade_backend_t backend, int il, dade_tensor * aux)                = 0;
    virtual bool          ubatch_uses_bank(int64_t n_tokens) const                                         = 0;
    virtual dade_tensor * bank_for(const dade_tensor * w) const                                            = 0;
};
