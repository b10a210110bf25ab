// Node runs one Metal kernel computes: the table of fusion patterns, the
// lookups every user shares (the fusion that starts at a node, how far a
// chain of fusions can reach, the inputs a fused kernel still reads at its
// last node), the per-family checks, and the per-device switches and
// statistics.
#pragma once

#include "dade.h"

#include <cstdint>
#include <string>
#include <vector>

struct dade_cgraph;

// Values start at 1, so a zero-filled id names no pattern. The table holds more entries than there
// are ids here, so several entries share one: an id tells the family of a match, not which table
// entry was found.
enum dade_metal_fusion_id {
    DADE_METAL_FUSION_ID_NORM_MUL       = 1,
    DADE_METAL_FUSION_ID_NORM_MUL_ADD   = 2,
    DADE_METAL_FUSION_ID_NORM_SCALE     = 3,
    DADE_METAL_FUSION_ID_ADD_CHAIN      = 4,
    DADE_METAL_FUSION_ID_SNAKE          = 5,
    DADE_METAL_FUSION_ID_GDN_CACHE      = 6,
    DADE_METAL_FUSION_ID_TOPK_MOE       = 7,
    DADE_METAL_FUSION_ID_MOE_REDUCE     = 8,
    DADE_METAL_FUSION_ID_SSM_CONV_SILU  = 9,
    DADE_METAL_FUSION_ID_MUL_MAT_ADD    = 10,
};

// The second mode asks for all of the first and for placement as well, so a run accepted under
// STRUCTURE can still be turned down under ENCODE. An answer got in one mode must not be reused as
// the answer for the other.
enum dade_metal_fusion_mode {
    DADE_METAL_FUSION_MODE_STRUCTURE = 0,  // graph structure, types and shapes
    DADE_METAL_FUSION_MODE_ENCODE    = 1,  // and where the tensors lie
};

// Declared ahead of its definition because the check's function type takes a pointer to the
// struct, while the struct holds a member of that function type.
struct dade_metal_fusion;

using dade_metal_fusion_check_fn = bool (*)(const dade_metal_fusion * fusion, const dade_tensor * const * t,
                                            const dade_cgraph * graph, const int * nodes, int idx,
                                            dade_metal_fusion_mode mode);

struct dade_metal_fusion {
    dade_metal_fusion_id        id;
    // This list and the next differ in length as soon as a pattern holds a view: a pattern of
    // multiply, view, add leaves only multiply and add here. A position in one list is therefore
    // not a position in the other.
    std::vector<enum dade_op>   ops;      // without the operators that do no GPU work
    std::vector<enum dade_op>   pattern;  // node for node, views included
    std::vector<int>            out_offsets;
    bool                        own_topology;
    // A plain function pointer carries no state, so the entry itself is passed as the first
    // argument. That lets one check serve several entries and read from the entry what sets them
    // apart.
    dade_metal_fusion_check_fn  check;
};

// The table, in its fixed order (41 entries).
const std::vector<dade_metal_fusion> & dade_metal_fusions();

// Two results come back: the table entry as the return value and the length of the run through
// n_fuse. The entry is reached by a const pointer, so callers must not change it.
const dade_metal_fusion * dade_metal_fusion_next(const dade_cgraph * graph, const int * nodes, int n_nodes, int idx,
                                                 dade_metal_fusion_mode mode, int * n_fuse);
int                       dade_metal_fusion_max(const dade_cgraph * graph, int first);
dade_metal_fusion_id      dade_metal_fusion_get_id(const dade_metal_fusion * fusion);
// The callback cannot capture anything, so whatever state it needs travels through user_data as
// its first argument. This keeps the allocator's own types out of this interface.
void dade_metal_fusion_add_alloc_deps(void * user_data, void (*add_alloc_dep)(void *, dade_tensor *, dade_tensor *),
                                      const dade_cgraph * graph);

bool dade_metal_fusion_overlap(const dade_tensor * a, const dade_tensor * b);

// This and the checks below share the exact signature of dade_metal_fusion_check_fn, which is what
// lets them be stored in an entry's check field. A change to that type has to be made in each of
// them too.
bool dade_metal_fusion_check_norm(const dade_metal_fusion *, const dade_tensor * const *, const dade_cgraph *,
                                  const int *, int, dade_metal_fusion_mode);
bool dade_metal_fusion_check_add_chain(const dade_metal_fusion *, const dade_tensor * const *, const dade_cgraph *,
                                       const int *, int, dade_metal_fusion_mode);
bool dade_metal_fusion_check_snake(const dade_metal_fusion *, const dade_tensor * const *, const dade_cgraph *,
                                   const int *, int, dade_metal_fusion_mode);
bool dade_metal_fusion_check_gdn_cache(const dade_metal_fusion *, const dade_tensor * const *, const dade_cgraph *,
                                       const int *, int, dade_metal_fusion_mode);
bool dade_metal_fusion_check_topk_moe(const dade_metal_fusion *, const dade_tensor * const *, const dade_cgraph *,
                                      const int *, int, dade_metal_fusion_mode);
bool dade_metal_fusion_check_moe_reduce(const dade_metal_fusion *, const dade_tensor * const *, const dade_cgraph *,
                                        const int *, int, dade_metal_fusion_mode);
bool dade_metal_fusion_check_ssm_conv_silu(const dade_metal_fusion *, const dade_tensor * const *,
                                           const dade_cgraph *, const int *, int, dade_metal_fusion_mode);
bool dade_metal_fusion_check_mul_mat_add(const dade_metal_fusion *, const dade_tensor * const *, const dade_cgraph *,
                                         const int *, int, dade_metal_fusion_mode);

// -- per-device settings and statistics --

struct dade_metal_fusion_info {
    std::vector<std::string> labels;
    std::vector<uint64_t>    counts;
    // A default-built info has fusion on and statistics off.
    bool                     enabled      = true;
    bool                     stats        = false;
    bool                     labels_ready = false;
    int                      debug        = 0;
};

// The info is handed out as a raw pointer and given back through the matching free function, so
// whoever calls init has to keep the pointer for that call.
dade_metal_fusion_info * dade_metal_fusion_info_init(bool enabled, int debug);
void                     dade_metal_fusion_info_free(dade_metal_fusion_info * info);
bool                     dade_metal_fusion_info_enabled(const dade_metal_fusion_info * info);
bool                     dade_metal_fusion_info_stats(const dade_metal_fusion_info * info);
int                      dade_metal_fusion_info_debug(const dade_metal_fusion_info * info);
void                     dade_metal_fusion_info_set_enabled(dade_metal_fusion_info * info, bool enabled);
void                     dade_metal_fusion_info_labels_init(dade_metal_fusion_info * info);
int                      dade_metal_fusion_info_n_fusions(const dade_metal_fusion_info * info);
const char *             dade_metal_fusion_info_label(const dade_metal_fusion_info * info, int idx);
uint64_t                 dade_metal_fusion_info_count(const dade_metal_fusion_info * info, int idx);
void dade_metal_fusion_info_count_fusion(dade_metal_fusion_info * info, const dade_metal_fusion * fusion);
void dade_metal_fusion_info_stats_init(dade_metal_fusion_info * info);
void dade_metal_fusion_info_stats_reset(dade_metal_fusion_info * info);
int  dade_metal_fusion_info_stats_get(const dade_metal_fusion_info * info, const char ** labels,
                                      unsigned long long * counts, int n);
