// The private record of the MoE expert cache (rodiv_moe_cache, declared in
// rodiv-moe-offload.h) and its replacement policy.
//
// Layers whose expert weights all sit in host memory are grouped by device
// and weight layout; each group owns one bank of slots per weight kind on
// its device, shared by all of its layers, and a host slot table per layer
// maps expert ids to slots. The policy (moe_cache_lru) keeps eight
// least-recently-used lists, one per frequency class of a decayed use count,
// and evicts the oldest unprotected slot, an entry's age counting half for
// each class step. It works on host records only, so it is tested and
// benchmarked apart from any device.
#pragma once

#include "rodiv-memory.h"
#include "rodiv-moe-offload.h"

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <unordered_map>
#include <vector>

struct rodiv_layer;

// The spellings graph building uses for the cache's layer record and lookup.
using rodiv_moe_cache_layer  = rodiv_moe_layer_desc;
using rodiv_moe_cache_lookup = rodiv_moe_lookup;

// A layer's expert weights in cache order (gate-up, gate, up, down), the
// absent ones left out.
std::vector<dade_tensor *> rodiv_moe_cache_layer_experts(const rodiv_layer & layer);

namespace moe_cache_lru {

struct fill {
    int32_t expert;
    int32_t slot;
};

constexpr int n_class = 8;

// The slot state of one layer group: what the policy reads and writes.
struct state {
    int32_t n_expert    = 0;
    int32_t capacity    = 0;
    int32_t absent_slot = 0;

    std::vector<int32_t> owner;
    std::vector<int32_t> prev, next;
    int32_t              head[n_class] = { -1, -1, -1, -1, -1, -1, -1, -1 };
    int32_t              tail[n_class] = { -1, -1, -1, -1, -1, -1, -1, -1 };
    std::vector<int8_t>  cls;
    int32_t              n_filled = 0;

    std::vector<float>    score;  // by key: layer * n_expert + expert
    std::vector<int64_t>  stamp;
    std::vector<int64_t>  clock;  // by layer
    std::vector<uint32_t> mark;   // by expert
    uint32_t              epoch = 0;

    std::vector<int32_t>  unique;
    std::vector<int32_t>  misses;
    std::vector<uint64_t> masks;

    // host slot table of each layer of the group (n_expert entries), null
    // for other layers and without allocation
    std::vector<int32_t *> tables;

    // n_slots slots all in class 0 in slot order, for n_layer model layers.
    void init(int32_t n_slots, int32_t n_expert, int32_t n_layer);
    void move_to_tail(int32_t s, int32_t c);
};

// Class of a decayed use count: min(trunc(log2(score)), 7).
int class_of(float score);

// What one call of the plan did.
struct outcome {
    int32_t hits = 0;
};

// Plans one call of layer il over its host slot table (tables[il],
// rewritten, and the tables of evicted experts' layers): ids are the
// selected ids, token by token (n_tokens x n_used), quota the CPU share in
// 16.16 fixed point (0: none), carry the layer's fractional carry, n_stage
// the stage slots. Fills the cached-slot and stage-slot placements; an id
// outside the layer or more distinct experts than slots ends the process.
outcome plan(state & g, int32_t il, const int32_t * ids, size_t n_ids, int32_t n_used, int32_t n_tokens,
             uint32_t quota, uint32_t & carry, int32_t n_stage, std::vector<fill> & fills,
             std::vector<fill> & stage_fills);

}  // namespace moe_cache_lru

struct rodiv_moe_cache::impl {
    struct stats {
        std::atomic<uint64_t> hits{ 0 };
        std::atomic<uint64_t> misses{ 0 };
        std::atomic<uint64_t> cpu_misses{ 0 };
        std::atomic<uint64_t> uploaded_bytes{ 0 };
    };

    struct device {
        dade_backend_t                         backend    = nullptr;
        dade_backend_buffer_type_t             buft       = nullptr;
        uint64_t                               host_bytes = 0;
        double                                 share      = 0.0;
        rodiv_memory_bufs::context_ptr         ctx;
        rodiv_memory_bufs::buffer_ptr          buf;
        uint64_t                               cache_bytes = 0;
        size_t                                 n_records   = 0;
    };

    struct group : moe_cache_lru::state {
        int32_t                     id = 0;
        std::vector<dade_tensor *>  tensors;
        std::vector<int32_t>        layers;
        std::vector<dade_tensor *>  banks;
        uint64_t                    host_bytes = 0;
        int32_t                     n_slots    = 0;
    };

    struct layer {
        int32_t                    group        = -1;
        dade_tensor *              slot_map     = nullptr;
        dade_tensor *              slot_map_cpu = nullptr;
        dade_tensor *              cpu_map      = nullptr;
        std::vector<int32_t>       cpu_experts;
        uint32_t                   carry = 0;
        std::vector<dade_tensor *> experts;
    };

    struct binding {
        int32_t       layer = -1;
        int32_t       index = -1;
        dade_tensor * view  = nullptr;
    };

    const rodiv_model * model = nullptr;

    int32_t  n_used_max = 0;
    stats    small_stats;
    stats    large_stats;
    std::atomic<uint64_t> bulk_experts{ 0 };
    std::atomic<uint64_t> bulk_bytes{ 0 };

    std::vector<device> devices;
    std::vector<group>  groups;
    std::vector<layer>  layers;

    std::unordered_map<const dade_tensor *, binding>                    bindings;
    std::unordered_map<const dade_tensor *, std::pair<int32_t, bool>>   slot_tables;

    std::vector<int32_t>             ids;
    std::vector<moe_cache_lru::fill> fills;
    std::vector<moe_cache_lru::fill> stage_fills;

    uint32_t cpu_quota = 0;
    int32_t  n_stage   = 0;
    FILE *   trace     = nullptr;

    rodiv_memory_bufs::context_ptr map_ctx;
    rodiv_memory_bufs::buffer_ptr  map_buf;
    uint64_t                       map_bytes = 0;
    rodiv_memory_bufs::context_ptr scratch_ctx;

    ~impl();

    void log_stats() const;
    void write_trace_header(double total);
    // Writes n bytes to the trace; a failed write closes it with a warning,
    // so a short file never passes for a complete one.
    void trace_write(const void * data, size_t n);
};
