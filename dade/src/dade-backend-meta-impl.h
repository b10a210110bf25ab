// Records shared by the parts of the meta backend: device, buffer type,
// buffer and backend contexts, and the per-device tensor containers.
#pragma once

#include "dade-backend-meta.h"
#include "dade-backend-impl.h"
#include "dade-impl.h"

#include <stddef.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Placeholder addresses: the base of every meta buffer, and the data address
// of tensors placed by batched allocation. Never dereferenced.
#define DADE_BACKEND_META_BUFFER_BASE  ((uintptr_t) 1 << 60)
#define DADE_BACKEND_META_BATCHED_DATA ((uintptr_t) 1 << 61)

struct dade_backend_meta_device_context {
    std::vector<dade_backend_dev_t>     simple_devs;
    dade_backend_meta_get_split_state_t get_split_state    = nullptr;
    void *                              get_split_state_ud = nullptr;
    std::string                         name;
    std::string                         description;
};

struct dade_backend_meta_buffer_type_context {
    std::vector<dade_backend_buffer_type_t> simple_bufts;
    std::string                             name;
};

// One tensor-metadata store per device, and for each meta tensor its
// per-device tensors. A store starts with room for a given number of tensor
// records and grows by adding arenas of twice the size of the last one, so
// nothing is reserved up front that a buffer may never use. Move-only.
struct dade_backend_meta_simple_tensor_container {
    struct store {
        std::vector<struct dade_context *> arenas;
        size_t                             cur = 0; // arena that receives new records
    };

    std::vector<store> stores;
    std::map<const struct dade_tensor *, std::vector<struct dade_tensor *>> tensors;

    dade_backend_meta_simple_tensor_container() = default;
    // n_devices stores, each starting with room for n_tensors records.
    dade_backend_meta_simple_tensor_container(size_t n_devices, size_t n_tensors);
    ~dade_backend_meta_simple_tensor_container();

    dade_backend_meta_simple_tensor_container(const dade_backend_meta_simple_tensor_container &) = delete;
    dade_backend_meta_simple_tensor_container & operator=(const dade_backend_meta_simple_tensor_container &) = delete;
    dade_backend_meta_simple_tensor_container(dade_backend_meta_simple_tensor_container && other) noexcept;
    dade_backend_meta_simple_tensor_container & operator=(dade_backend_meta_simple_tensor_container && other) noexcept;

    // A fresh four-dimensional tensor record without data in device j's store.
    struct dade_tensor * new_tensor(size_t j, enum dade_type type, const int64_t * ne);
    // The first arena of device j's store (batched allocation puts all of a
    // buffer's tensors there).
    struct dade_context * first_arena(size_t j) const { return stores[j].arenas[0]; }
    // Forgets every record and the map; the arenas are kept for reuse.
    void reset();

  private:
    void release();
};

struct dade_backend_meta_split_cache_entry {
    struct dade_backend_meta_split_state state;
    unsigned char record[offsetof(struct dade_tensor, extra) + sizeof(void *) - offsetof(struct dade_tensor, type)];
};

struct dade_backend_meta_buffer_context {
    // 0: tensors of batched allocation; 1 and 2: later tensors, alternately
    dade_backend_meta_simple_tensor_container containers[3];
    uint32_t current_container = 0;
    uint32_t next_container    = 0;

    std::vector<dade_backend_buffer_t> bufs;

    std::map<std::pair<const struct dade_tensor *, bool>, dade_backend_meta_split_cache_entry> split_state_cache;

    int debug = 0;

    // Partial tensors whose sum a graph compute has written back to every
    // device: they read like mirrored tensors until written again or placed
    // anew.
    std::set<const struct dade_tensor *> reduced;
};

typedef bool (*dade_backend_meta_comm_allreduce_t)(void * comm_ctx, struct dade_tensor ** tensors);
typedef void * (*dade_backend_meta_comm_init_t)(dade_backend_t * backends, size_t n_backends);
typedef void (*dade_backend_meta_comm_free_t)(void * comm_ctx);

struct dade_backend_meta_context {
    struct cgraph_config {
        struct dade_cgraph * cgraph = nullptr;
        int32_t              offset = 0;
    };

    struct backend_config {
        dade_backend_t                     backend = nullptr;
        std::vector<cgraph_config>         cgraphs;
        std::vector<struct dade_tensor *>  nodes;
        std::vector<dade_backend_buffer_t> reduce_bufs;
    };

    std::string                 name;
    std::vector<backend_config> backend_configs;

    struct dade_context *              graph_ctx = nullptr;
    std::vector<struct dade_cgraph *>  step_graphs;
    std::vector<struct dade_tensor *>  step_tensors;

    size_t   n_reduce_bufs = 0;
    int32_t  max_nodes     = 0;
    size_t   buf_size      = 0;
    size_t   max_subgraphs = 0;
    size_t   n_subgraphs   = 0;
    uint64_t uid           = 0;

    // identity of the graph the per-device subgraphs were built for
    std::vector<struct dade_tensor *> cached_nodes;
    // per subgraph: whether it ends in a partial result to be summed
    std::vector<bool> subgraph_reduce;

    // next free entries of the step pools during one graph compute
    size_t i_step_graph  = 0;
    size_t i_step_tensor = 0;

    void *                             comm_ctx       = nullptr;
    dade_backend_meta_comm_allreduce_t comm_allreduce = nullptr;

    ~dade_backend_meta_context();
};

// ---------------------------------------------------------------------------
// Shared between the parts
// ---------------------------------------------------------------------------

extern const struct dade_backend_buffer_i dade_backend_meta_buffer_iface;
extern const struct dade_backend_i        dade_backend_meta_i;

dade_backend_meta_buffer_context * dade_backend_meta_buffer_ctx(dade_backend_buffer_t buffer);

// The default state with the given axis.
struct dade_backend_meta_split_state dade_backend_meta_split_state_make(enum dade_backend_meta_split_axis axis);

static inline bool dade_backend_meta_axis_is_dim(enum dade_backend_meta_split_axis axis) {
    return axis >= DADE_BACKEND_SPLIT_AXIS_0 && axis <= DADE_BACKEND_SPLIT_AXIS_3;
}

// E(j): device j's share of the split dimension.
int64_t dade_backend_meta_split_extent(const struct dade_backend_meta_split_state & state, size_t n_bufs, size_t j);

// The container argument is not read; it names where the caller keeps the
// tensor's per-device tensors.
struct dade_backend_meta_split_state dade_backend_meta_get_split_state(const dade_backend_meta_simple_tensor_container & container,
                                                                       const struct dade_tensor * tensor, bool assume_reduced);

// Creates (or creates anew) the per-device tensors of a tensor of a meta
// buffer in the given container.
void dade_backend_meta_buffer_init_tensor_impl(dade_backend_meta_simple_tensor_container & container,
                                               struct dade_tensor * tensor);

// Points the per-device sources of a tensor of a meta buffer at its sources'
// current per-device tensors: a source may have been placed, or placed anew,
// after the tensor itself. Devices that hold none of a split source lose the
// compute flag, as at placement.
void dade_backend_meta_buffer_link_sources(const struct dade_tensor * tensor);

// The state a transfer works with: the tensor's own state (not assuming
// reductions) for a tensor of a meta buffer, the default state for a host
// view; fatal otherwise.
struct dade_backend_meta_split_state dade_backend_meta_transfer_split_state(const struct dade_tensor * tensor);
