// What the expert feed-forward block uses of the expert offload: the device
// cache of host-resident experts and the expert slot runtime. The two never
// serve the same graph.
#pragma once

#include "dade-backend-sched.h"
#include "dade.h"
#include "rodiv-moe-slot.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

struct llm_graph_context;
struct rodiv_model;

// Computes the experts' output for (rows, expert ids, slot ids, cache flag).
typedef dade_tensor * (*rodiv_moe_expert_fn)(dade_tensor * cur, dade_tensor * ids, dade_tensor * slots,
                                             bool use_cache, void * user);

struct rodiv_moe_layer_desc {
    int           il                = -1;
    dade_tensor * up_exps           = nullptr;
    dade_tensor * gate_exps         = nullptr;
    dade_tensor * down_exps         = nullptr;
    dade_tensor * gate_up_exps      = nullptr;
    bool          weights_before    = false;  // the router weights scale the experts' input
};

struct rodiv_moe_lookup {
    int           il         = -1;
    dade_tensor * slots      = nullptr;  // null: the layer is not cached
    dade_tensor * host_slots = nullptr;  // ids the CPU computes (-1 elsewhere), or null
};

// The device cache of host-resident experts (rodiv-moe-cache.cpp): expert
// weights of layers kept in host memory, the most used experts of each layer
// group in device slots, filled while the graph runs.
struct rodiv_moe_cache {
    struct impl;

    // Throws std::runtime_error when the model, the devices or the budget
    // cannot carry a cache.
    rodiv_moe_cache(const rodiv_model & model, bool no_alloc, const std::vector<dade_backend_t> & backends,
                    const std::vector<dade_backend_buffer_type_t> & bufts, uint64_t budget, float cpu_share);
    virtual ~rodiv_moe_cache();
    rodiv_moe_cache(const rodiv_moe_cache &)             = delete;
    rodiv_moe_cache & operator=(const rodiv_moe_cache &) = delete;

    // The graph-building side; virtual so that graph tests stand in for it.
    virtual dade_tensor *    get_experts(const dade_tensor * w) const;
    virtual rodiv_moe_lookup build_lookup(const llm_graph_context & g, const rodiv_moe_layer_desc & layer,
                                          dade_tensor * ids) const;
    virtual dade_tensor *    build_experts(const llm_graph_context & g, const rodiv_moe_lookup & lookup,
                                           dade_tensor * cur, dade_tensor * ids, rodiv_moe_expert_fn fn,
                                           void * user) const;

    // The scheduler's copy hook side (graph-computing thread only).
    bool    copy(dade_backend_t backend, const dade_tensor * src, dade_tensor * dst, dade_cgraph * graph);
    int64_t copy_experts(dade_backend_t backend, const dade_tensor * src, dade_tensor * dst, int64_t first,
                         int64_t last);

    std::map<dade_backend_buffer_type_t, size_t> memory_breakdown() const;
    void                                         log_stats() const;

    // The private record, for tests and benchmarks; null in a stand-in.
    impl * internals() const { return pimpl.get(); }

protected:
    // A stand-in that holds no cache (graph tests override the virtuals).
    rodiv_moe_cache();

private:
    std::unique_ptr<impl> pimpl;
};
