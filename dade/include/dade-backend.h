// Public interface of the compute backend layer.
//
// Compute hardware is reached through six kinds of records: buffer types,
// buffers, backends (execution streams), events, devices and registrations.
// Their layout and operation tables live in dade-backend-impl.h; everything
// above the layer uses only the wrapper functions declared here.
#pragma once

#include "dade.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dade_backend_buffer_type * dade_backend_buffer_type_t;
typedef struct dade_backend_buffer      * dade_backend_buffer_t;
typedef struct dade_backend_event       * dade_backend_event_t;
typedef struct dade_backend             * dade_backend_t;
typedef struct dade_backend_device      * dade_backend_dev_t;
typedef struct dade_backend_reg         * dade_backend_reg_t;
typedef void                            * dade_backend_graph_plan_t;

// ---------------------------------------------------------------------------
// Enumerations and property records
// ---------------------------------------------------------------------------

enum dade_backend_buffer_usage {
    DADE_BACKEND_BUFFER_USAGE_ANY     = 0,
    DADE_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
    DADE_BACKEND_BUFFER_USAGE_COMPUTE = 2,
};

enum dade_backend_dev_type {
    DADE_BACKEND_DEVICE_TYPE_CPU   = 0,
    DADE_BACKEND_DEVICE_TYPE_GPU   = 1,
    DADE_BACKEND_DEVICE_TYPE_IGPU  = 2,
    DADE_BACKEND_DEVICE_TYPE_ACCEL = 3,
    DADE_BACKEND_DEVICE_TYPE_META  = 4,
};

struct dade_backend_dev_caps {
    bool async;
    bool host_buffer;
    bool buffer_from_host_ptr;
    bool events;
    bool mapped_weights;
};

struct dade_backend_dev_props {
    const char * name;
    const char * description;
    size_t       memory_free;
    size_t       memory_total;
    enum dade_backend_dev_type type;
    const char * device_id;
    struct dade_backend_dev_caps caps;
};

// What a backend's graph optimisation reports back to its caller: tensor a
// must stay allocated until node b has been computed.
struct dade_backend_graph_optimize_params {
    void (*add_alloc_dep)(void * user_data, struct dade_tensor * a, struct dade_tensor * b);
    void * user_data;
};

// ---------------------------------------------------------------------------
// Buffer types
// ---------------------------------------------------------------------------

DADE_API const char *          dade_backend_buft_name(dade_backend_buffer_type_t buft);
DADE_API dade_backend_buffer_t dade_backend_buft_alloc_buffer(dade_backend_buffer_type_t buft, size_t size);
DADE_API size_t                dade_backend_buft_get_alignment(dade_backend_buffer_type_t buft);
DADE_API size_t                dade_backend_buft_get_max_size(dade_backend_buffer_type_t buft);
DADE_API size_t                dade_backend_buft_get_alloc_size(dade_backend_buffer_type_t buft, const struct dade_tensor * tensor);
DADE_API bool                  dade_backend_buft_is_host(dade_backend_buffer_type_t buft);
DADE_API dade_backend_dev_t    dade_backend_buft_get_device(dade_backend_buffer_type_t buft);

// Batched allocation: one buffer (possibly a multi-buffer of several parts)
// holding all n tensors; null on failure or when no tensor needs memory.
DADE_API dade_backend_buffer_t dade_backend_buft_alloc_buffer_n(dade_backend_buffer_type_t buft, struct dade_tensor ** tensors, int32_t n);
DADE_API size_t                dade_backend_buft_get_alloc_size_n(dade_backend_buffer_type_t buft, struct dade_tensor ** tensors, int32_t n);

// Operators whose allocation may legitimately exceed their byte size.
DADE_API bool dade_op_alloc_size_may_expand(enum dade_op op);

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

DADE_API const char *               dade_backend_buffer_name(dade_backend_buffer_t buffer);
DADE_API void                       dade_backend_buffer_free(dade_backend_buffer_t buffer);
DADE_API void *                     dade_backend_buffer_get_base(dade_backend_buffer_t buffer);
DADE_API size_t                     dade_backend_buffer_get_size(dade_backend_buffer_t buffer);
DADE_API enum dade_status           dade_backend_buffer_init_tensor(dade_backend_buffer_t buffer, struct dade_tensor * tensor);
DADE_API size_t                     dade_backend_buffer_get_alignment(dade_backend_buffer_t buffer);
DADE_API size_t                     dade_backend_buffer_get_max_size(dade_backend_buffer_t buffer);
DADE_API size_t                     dade_backend_buffer_get_alloc_size(dade_backend_buffer_t buffer, const struct dade_tensor * tensor);
DADE_API void                       dade_backend_buffer_clear(dade_backend_buffer_t buffer, uint8_t value);
DADE_API bool                       dade_backend_buffer_is_host(dade_backend_buffer_t buffer);
DADE_API void                       dade_backend_buffer_set_usage(dade_backend_buffer_t buffer, enum dade_backend_buffer_usage usage);
DADE_API enum dade_backend_buffer_usage dade_backend_buffer_get_usage(dade_backend_buffer_t buffer);
DADE_API dade_backend_buffer_type_t dade_backend_buffer_get_type(dade_backend_buffer_t buffer);
DADE_API void                       dade_backend_buffer_reset(dade_backend_buffer_t buffer);

// Multi-buffers: a buffer that owns, clears, labels and frees its parts.
DADE_API bool dade_backend_buffer_is_multi_buffer(dade_backend_buffer_t buffer);
DADE_API void dade_backend_multi_buffer_set_usage(dade_backend_buffer_t buffer, enum dade_backend_buffer_usage usage);

// True for a buffer of the meta backend (spreads tensors over devices).
DADE_API bool dade_backend_buffer_is_meta(dade_backend_buffer_t buffer);

// ---------------------------------------------------------------------------
// Tensor data transfer (offsets and sizes in bytes from the tensor's start)
// ---------------------------------------------------------------------------

DADE_API void dade_backend_tensor_set(struct dade_tensor * tensor, const void * data, size_t offset, size_t size);
DADE_API void dade_backend_tensor_get(const struct dade_tensor * tensor, void * data, size_t offset, size_t size);
DADE_API void dade_backend_tensor_set_2d(struct dade_tensor * tensor, const void * data, size_t offset, size_t size,
                                         size_t n_copies, size_t stride_tensor, size_t stride_data);
DADE_API void dade_backend_tensor_get_2d(const struct dade_tensor * tensor, void * data, size_t offset, size_t size,
                                         size_t n_copies, size_t stride_tensor, size_t stride_data);
DADE_API void dade_backend_tensor_set_n(struct dade_tensor * const * tensors, const void * data, const size_t * offsets,
                                        const size_t * sizes, const size_t * data_offsets, size_t n);
DADE_API void dade_backend_tensor_get_n(const struct dade_tensor * const * tensors, void * data, const size_t * offsets,
                                        const size_t * sizes, const size_t * data_offsets, size_t n);
DADE_API void dade_backend_tensor_memset(struct dade_tensor * tensor, uint8_t value, size_t offset, size_t size);
DADE_API void dade_backend_tensor_copy(struct dade_tensor * src, struct dade_tensor * dst);
DADE_API void dade_backend_tensor_copy_n(struct dade_tensor * const * srcs, struct dade_tensor * const * dsts, size_t n);
DADE_API bool dade_backend_buffer_copy_tensor(const struct dade_tensor * src, struct dade_tensor * dst);

DADE_API void dade_backend_tensor_set_async(dade_backend_t backend, struct dade_tensor * tensor, const void * data,
                                            size_t offset, size_t size);
DADE_API void dade_backend_tensor_get_async(dade_backend_t backend, const struct dade_tensor * tensor, void * data,
                                            size_t offset, size_t size);
DADE_API void dade_backend_tensor_set_2d_async(dade_backend_t backend, struct dade_tensor * tensor, const void * data,
                                               size_t offset, size_t size, size_t n_copies,
                                               size_t stride_tensor, size_t stride_data);
DADE_API void dade_backend_tensor_get_2d_async(dade_backend_t backend, const struct dade_tensor * tensor, void * data,
                                               size_t offset, size_t size, size_t n_copies,
                                               size_t stride_tensor, size_t stride_data);
DADE_API void dade_backend_tensor_copy_async(dade_backend_t backend_src, dade_backend_t backend_dst,
                                             struct dade_tensor * src, struct dade_tensor * dst);

// Placement of a tensor at an address inside a buffer, and of a view on
// its (placed) source.
DADE_API enum dade_status dade_backend_tensor_alloc(dade_backend_buffer_t buffer, struct dade_tensor * tensor, void * addr);
DADE_API enum dade_status dade_backend_view_init(struct dade_tensor * tensor);

// ---------------------------------------------------------------------------
// Backends
// ---------------------------------------------------------------------------

DADE_API dade_guid_t                dade_backend_guid(dade_backend_t backend);
DADE_API const char *               dade_backend_name(dade_backend_t backend);
DADE_API void                       dade_backend_free(dade_backend_t backend);
DADE_API dade_backend_dev_t         dade_backend_get_device(dade_backend_t backend);
DADE_API dade_backend_buffer_type_t dade_backend_get_default_buffer_type(dade_backend_t backend);
DADE_API dade_backend_buffer_t      dade_backend_alloc_buffer(dade_backend_t backend, size_t size);
DADE_API size_t                     dade_backend_get_alignment(dade_backend_t backend);
DADE_API size_t                     dade_backend_get_max_size(dade_backend_t backend);
DADE_API void                       dade_backend_synchronize(dade_backend_t backend);

DADE_API dade_backend_graph_plan_t  dade_backend_graph_plan_create(dade_backend_t backend, struct dade_cgraph * cgraph);
DADE_API void                       dade_backend_graph_plan_free(dade_backend_t backend, dade_backend_graph_plan_t plan);
DADE_API enum dade_status           dade_backend_graph_plan_compute(dade_backend_t backend, dade_backend_graph_plan_t plan);
DADE_API enum dade_status           dade_backend_graph_compute(dade_backend_t backend, struct dade_cgraph * cgraph);
DADE_API enum dade_status           dade_backend_graph_compute_async(dade_backend_t backend, struct dade_cgraph * cgraph);

DADE_API bool dade_backend_supports_op(dade_backend_t backend, const struct dade_tensor * op);
DADE_API bool dade_backend_supports_buft(dade_backend_t backend, dade_backend_buffer_type_t buft);
DADE_API bool dade_backend_offload_op(dade_backend_t backend, const struct dade_tensor * op);

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

DADE_API dade_backend_event_t dade_backend_event_new(dade_backend_dev_t device);
DADE_API void                 dade_backend_event_free(dade_backend_event_t event);
DADE_API void                 dade_backend_event_record(dade_backend_event_t event, dade_backend_t backend);
DADE_API void                 dade_backend_event_synchronize(dade_backend_event_t event);
DADE_API void                 dade_backend_event_wait(dade_backend_t backend, dade_backend_event_t event);

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

DADE_API const char *               dade_backend_dev_name(dade_backend_dev_t device);
DADE_API const char *               dade_backend_dev_description(dade_backend_dev_t device);
DADE_API void                       dade_backend_dev_memory(dade_backend_dev_t device, size_t * free, size_t * total);
DADE_API enum dade_backend_dev_type dade_backend_dev_type(dade_backend_dev_t device);
DADE_API void                       dade_backend_dev_get_props(dade_backend_dev_t device, struct dade_backend_dev_props * props);
DADE_API dade_backend_reg_t         dade_backend_dev_backend_reg(dade_backend_dev_t device);
DADE_API dade_backend_t             dade_backend_dev_init(dade_backend_dev_t device, const char * params);
DADE_API dade_backend_buffer_type_t dade_backend_dev_buffer_type(dade_backend_dev_t device);
DADE_API dade_backend_buffer_type_t dade_backend_dev_host_buffer_type(dade_backend_dev_t device);
DADE_API dade_backend_buffer_t      dade_backend_dev_buffer_from_host_ptr(dade_backend_dev_t device, void * ptr, size_t size,
                                                                      size_t max_tensor_size);
DADE_API bool dade_backend_dev_supports_op(dade_backend_dev_t device, const struct dade_tensor * op);
DADE_API bool dade_backend_dev_supports_buft(dade_backend_dev_t device, dade_backend_buffer_type_t buft);
DADE_API bool dade_backend_dev_offload_op(dade_backend_dev_t device, const struct dade_tensor * op);

// ---------------------------------------------------------------------------
// Registrations
// ---------------------------------------------------------------------------

DADE_API const char *       dade_backend_reg_name(dade_backend_reg_t reg);
DADE_API size_t             dade_backend_reg_dev_count(dade_backend_reg_t reg);
DADE_API dade_backend_dev_t dade_backend_reg_dev_get(dade_backend_reg_t reg, size_t index);
DADE_API void *             dade_backend_reg_get_proc_address(dade_backend_reg_t reg, const char * name);

// ---------------------------------------------------------------------------
// CPU host buffer types
// ---------------------------------------------------------------------------

// "CPU": buffers that own page memory addressable by the CPU.
DADE_API dade_backend_buffer_type_t dade_backend_cpu_buffer_type(void);

// A "CPU_Mapped" buffer over memory the caller owns (typically a mapped
// model file); ptr must be 32-byte aligned. Freeing the buffer leaves the
// memory alone. Returns null (with an error log) when the range lies in a
// writable shared mapping of a file, where writes through the buffer would
// change the file: such memory must be mapped privately.
DADE_API dade_backend_buffer_t dade_backend_cpu_buffer_from_ptr(void * ptr, size_t size);

#ifdef __cplusplus
}
#endif

// ===========================================================================
// Graph copy and backend comparison
// ===========================================================================
//
// For checking one backend against another: a graph computed on one backend
// is copied, with the data of every tensor it reaches, to a second backend,
// and the corresponding nodes of the two are handed to a callback.

#ifdef __cplusplus
extern "C" {
#endif

// A copy of a graph on another backend. buffer is null when the copy failed
// (and then so are the other fields).
struct dade_backend_graph_copy {
    dade_backend_buffer_t buffer;   // data of the copied tensors that own memory
    struct dade_context * data_ctx; // those tensors, and the copied graph
    struct dade_context * view_ctx; // the copied views
    struct dade_cgraph *  graph;    // nodes only, in the source graph's order
};

// Copies an allocated graph, with the data of every tensor it reaches, into
// one new buffer of backend.
DADE_API struct dade_backend_graph_copy dade_backend_graph_copy(dade_backend_t backend, struct dade_cgraph * graph);
DADE_API void                           dade_backend_graph_copy_free(struct dade_backend_graph_copy copy);

// Receives node node_index of the graph as computed on the first backend (t1)
// and on the second (t2); false stops a node-by-node comparison.
typedef bool (*graph_compare_callback)(int node_index, struct dade_tensor * t1, struct dade_tensor * t2, void * user_data);

// Computes graph on backend1 and its copy on backend2 and hands the
// corresponding nodes to callback: node by node (views are computed but not
// reported) when num_test_nodes is 0, otherwise the given nodes of the source
// graph after computing the whole graph on each backend. False when the copy
// could not be made.
DADE_API bool dade_backend_compare_graph_backend(dade_backend_t backend1, dade_backend_t backend2, struct dade_cgraph * graph,
                                                 graph_compare_callback callback, void * user_data,
                                                 struct dade_tensor * const * test_nodes, size_t num_test_nodes);

#ifdef __cplusplus
}
#endif
