// The expert slot runtime: a windowed stage keeps only `window` experts per
// mixture-of-experts layer in slot tensors and reads routed experts from the
// model files on demand. A custom operator inside the graph maps the router's
// ids to slots (or, for micro-batches too large for the window, fills the
// prefill banks) before the layer's expert products run.
//
// The records below are what the inference context hands on to the stage
// library; the runtime's own state lives in its private record (see
// rodiv-moe-slot-impl.h).
#pragma once

#include "dade-backend-sched.h"
#include "dade.h"

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

struct rodiv_model;

struct rodiv_moe_slot_counters {
    int64_t misses          = 0;
    int64_t bytes           = 0;
    int64_t unique_experts  = 0;
    int64_t process_ns      = 0;
    int64_t readids_ns      = 0;
    int64_t install_ns      = 0;
    int64_t read_ns         = 0;
    int64_t upload_ns       = 0;
    int64_t sync_ns         = 0;
    int64_t syncs           = 0;
    int64_t writeids_ns     = 0;
    int32_t slot_maps       = 0;
    int64_t bank_bytes      = 0;
    int64_t bank_installs   = 0;
    int64_t bank_copy_bytes = 0;
    int64_t bank_ns         = 0;
    int64_t bank_read_ns    = 0;
    int64_t bank_upload_ns  = 0;
    int64_t bank_sync_ns    = 0;
    int64_t bank_syncs      = 0;
    int64_t book_ns         = 0;
    int64_t gap_ns          = 0;
    int64_t timing_calls    = 0;
};

struct rodiv_moe_prefetch_stats {
    int32_t  mode              = 0;
    int32_t  active            = 0;
    int32_t  workers           = 0;
    int32_t  queue_cap         = 0;
    uint64_t half_bytes        = 0;
    int64_t  predicted_experts = 0;
    int64_t  predicted_bytes   = 0;
    int64_t  enqueued_experts  = 0;
    int64_t  enqueued_bytes    = 0;
    int64_t  hits_experts      = 0;
    int64_t  hits_bytes        = 0;
    int64_t  waits             = 0;
    int64_t  wait_ns           = 0;
    int64_t  wasted_experts    = 0;
    int64_t  wasted_bytes      = 0;
    int64_t  read_ns_saved     = 0;
    int64_t  sync_miss_experts = 0;
    int64_t  sync_miss_bytes   = 0;
};

// How well the early router predicted one layer's experts.
struct rodiv_moe_lookahead_layer {
    int32_t  layer   = 0;
    uint64_t misses  = 0;  // routed and not resident
    uint64_t covered = 0;  // predicted, routed and not resident
    uint64_t waste   = 0;  // predicted, not routed and not resident
    uint64_t pred    = 0;  // distinct predicted experts
    uint64_t routed  = 0;  // distinct routed experts
    uint64_t hit     = 0;  // predicted and routed
};

// The graph builders see the runtime through the four virtual calls, which
// lets graph tests stand a recording fake in its place (the protected
// constructor builds an empty runtime for such fakes).
struct rodiv_moe_slot_runtime {
    struct impl;

    // Throws std::runtime_error with a full sentence on every refusal.
    rodiv_moe_slot_runtime(const rodiv_model & model, dade_backend_t * backends, size_t n_backends);
    virtual ~rodiv_moe_slot_runtime();

    rodiv_moe_slot_runtime(const rodiv_moe_slot_runtime &)             = delete;
    rodiv_moe_slot_runtime & operator=(const rodiv_moe_slot_runtime &) = delete;

    virtual bool          uses_layer(int il) const;
    // The slot-id operator of layer il over the routed ids (ids unchanged
    // for a layer the runtime does not serve).
    virtual dade_tensor * build_slot_ids(dade_context * ctx, dade_tensor * ids, dade_backend_sched_t sched,
                                         dade_backend_t backend, int il, dade_tensor * lookahead_ids);
    virtual bool          ubatch_uses_bank(int64_t n_tokens) const;
    virtual dade_tensor * bank_for(const dade_tensor * w) const;

    int                      window() const;
    rodiv_moe_slot_counters  counters() const;
    int                      lookahead_k() const;
    void                     lookahead_layers(std::vector<rodiv_moe_lookahead_layer> & out) const;
    rodiv_moe_prefetch_stats prefetch() const;

    // The operator bodies and the mapping they run.
    static void map_custom(dade_tensor * dst, const dade_tensor * a, int ith, int nth, void * userdata);
    static void map_custom2(dade_tensor * dst, const dade_tensor * a, const dade_tensor * b, int ith, int nth,
                            void * userdata);
    void        process(int il, const dade_tensor * ids, dade_tensor * out, const dade_tensor * lookahead_ids);
    void        account_process(int64_t start_ns, int64_t install_before_ns);

    // The private record, for the tests of its parts.
    impl *       internals() { return p.get(); }
    const impl * internals() const { return p.get(); }

  protected:
    rodiv_moe_slot_runtime();

  private:
    std::unique_ptr<impl> p;
};

// Process-wide switches, each read once per process.
bool moe_slot_timing();
bool moe_direct_io();
