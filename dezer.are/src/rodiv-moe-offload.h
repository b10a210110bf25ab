// What the expert feed-forward block uses of the expert offload: the device
// cache of host-resident experts and the expert slot runtime. The two never
// serve the same graph.
#pragma once

#include "dade-backend-sched.h"
#include "dade.h"
#include "rodiv-moe-slot.h"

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
