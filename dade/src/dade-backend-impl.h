// Records and operation tables of the compute backend layer, for the code
// that implements buffer types, buffers, backends, events, devices and
// registrations. Users of the layer call the wrappers of dade-backend.h.
//
// Every record embeds its table by value (the creator copies a static table
// into it), so an implementation recognises its own records by comparing a
// slot with its own function. An empty (null) optional slot gets the fixed
// default of its wrapper.
#pragma once

#include "dade-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// Alignment of every CPU buffer base and of the CPU buffer types.
#define TENSOR_ALIGNMENT 32

// ---------------------------------------------------------------------------
// Buffer types
// ---------------------------------------------------------------------------

struct dade_backend_buffer_type_i {
    const char *          (*get_name)        (dade_backend_buffer_type_t buft);
    // size is above 0; returns null when the memory cannot be obtained
    dade_backend_buffer_t (*alloc_buffer)    (dade_backend_buffer_type_t buft, size_t size);
    // optional: one buffer for n tensors (default: the batched plan)
    dade_backend_buffer_t (*alloc_buffer_n)  (dade_backend_buffer_type_t buft, struct dade_tensor ** tensors, int32_t n);
    size_t                (*get_alignment)   (dade_backend_buffer_type_t buft);
    // optional: largest single buffer (default: no limit)
    size_t                (*get_max_size)    (dade_backend_buffer_type_t buft);
    // optional: bytes a tensor needs (default: dade_nbytes)
    size_t                (*get_alloc_size)  (dade_backend_buffer_type_t buft, const struct dade_tensor * tensor);
    // optional: total bytes of a batched allocation (default: the batched plan)
    size_t                (*get_alloc_size_n)(dade_backend_buffer_type_t buft, struct dade_tensor ** tensors, int32_t n);
    // optional: memory is addressable by the CPU (default: false)
    bool                  (*is_host)         (dade_backend_buffer_type_t buft);
};

struct dade_backend_buffer_type {
    struct dade_backend_buffer_type_i iface;
    dade_backend_dev_t                device;
    void *                            context;
};

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

struct dade_backend_buffer_i {
    // optional: releases the context
    void             (*free_buffer)  (dade_backend_buffer_t buffer);
    // optional: base address (default: null)
    void *           (*get_base)     (dade_backend_buffer_t buffer);
    // optional: per-tensor set-up when a tensor is placed (default: success)
    enum dade_status (*init_tensor)  (dade_backend_buffer_t buffer, struct dade_tensor * tensor);
    // optional: without it memset is fatal
    void             (*memset_tensor)(dade_backend_buffer_t buffer, struct dade_tensor * tensor, uint8_t value,
                                      size_t offset, size_t size);
    void             (*set_tensor)   (dade_backend_buffer_t buffer, struct dade_tensor * tensor, const void * data,
                                      size_t offset, size_t size);
    void             (*get_tensor)   (dade_backend_buffer_t buffer, const struct dade_tensor * tensor, void * data,
                                      size_t offset, size_t size);
    // optional: n_copies ranges at fixed strides (default: one call per copy)
    void             (*set_tensor_2d)(dade_backend_buffer_t buffer, struct dade_tensor * tensor, const void * data,
                                      size_t offset, size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
    void             (*get_tensor_2d)(dade_backend_buffer_t buffer, const struct dade_tensor * tensor, void * data,
                                      size_t offset, size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
    // optional: true when the copy was done (default: false, caller falls back)
    bool             (*cpy_tensor)   (dade_backend_buffer_t buffer, const struct dade_tensor * src, struct dade_tensor * dst);
    // fills the whole buffer; required for buffers of size above 0
    void             (*clear)        (dade_backend_buffer_t buffer, uint8_t value);
    // optional: drops per-tensor state
    void             (*reset)        (dade_backend_buffer_t buffer);
    // optional batched forms; the tensors may belong to several buffers of
    // the same buffer type
    void             (*set_tensor_n) (dade_backend_buffer_t buffer, struct dade_tensor * const * tensors,
                                      const void * const * data, const size_t * offsets, const size_t * sizes, size_t n);
    void             (*get_tensor_n) (dade_backend_buffer_t buffer, const struct dade_tensor * const * tensors,
                                      void * const * data, const size_t * offsets, const size_t * sizes, size_t n);
    bool             (*cpy_tensor_n) (dade_backend_buffer_t buffer, struct dade_tensor * const * srcs,
                                      struct dade_tensor * const * dsts, size_t n);
};

struct dade_backend_buffer {
    struct dade_backend_buffer_i    iface;
    dade_backend_buffer_type_t      buft;
    void *                          context;
    size_t                          size;
    enum dade_backend_buffer_usage  usage;
};

// Creates a buffer record on the heap with a copy of iface; usage any.
// Ends the process with a message when the record cannot be allocated.
DADE_API dade_backend_buffer_t dade_backend_buffer_init(dade_backend_buffer_type_t buft, struct dade_backend_buffer_i iface,
                                                        void * context, size_t size);

// Wraps n freshly allocated buffers (n >= 1) and takes ownership of them.
DADE_API dade_backend_buffer_t dade_backend_multi_buffer_alloc_buffer(dade_backend_buffer_t * buffers, size_t n);

// Hands usage over to the member buffers of a meta buffer.
DADE_API void dade_backend_meta_buffer_set_usage(dade_backend_buffer_t buffer, enum dade_backend_buffer_usage usage);

// One buffer of a batched allocation: the tensors first .. end-1 of the
// caller's array, size bytes (their sizes rounded to the alignment).
struct dade_backend_buft_alloc_buffer_n_plan_item {
    size_t  size;
    int32_t first;
    int32_t end;
};

#ifdef __cplusplus
}  // extern "C"

#include <vector>

// Plans how n tensors are cut into buffers no larger than the buffer type's
// maximum size; tensors with data and views need no memory.
std::vector<dade_backend_buft_alloc_buffer_n_plan_item>
dade_backend_buft_alloc_buffer_n_plan(dade_backend_buffer_type_t buft, struct dade_tensor ** tensors, int32_t n);

extern "C" {
#endif

// ---------------------------------------------------------------------------
// Backends
// ---------------------------------------------------------------------------

struct dade_backend_i {
    const char * (*get_name)(dade_backend_t backend);
    void         (*free)    (dade_backend_t backend);

    // optional queued transfers (default: synchronize, then blocking)
    void (*set_tensor_async)   (dade_backend_t backend, struct dade_tensor * tensor, const void * data,
                                size_t offset, size_t size);
    void (*get_tensor_async)   (dade_backend_t backend, const struct dade_tensor * tensor, void * data,
                                size_t offset, size_t size);
    void (*set_tensor_2d_async)(dade_backend_t backend, struct dade_tensor * tensor, const void * data,
                                size_t offset, size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
    void (*get_tensor_2d_async)(dade_backend_t backend, const struct dade_tensor * tensor, void * data,
                                size_t offset, size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
    // called on the destination backend's table; true when queued
    bool (*cpy_tensor_async)   (dade_backend_t backend_src, dade_backend_t backend_dst,
                                const struct dade_tensor * src, struct dade_tensor * dst);

    // optional: waits for all queued work
    void (*synchronize)(dade_backend_t backend);

    // optional graph plans
    dade_backend_graph_plan_t (*graph_plan_create) (dade_backend_t backend, const struct dade_cgraph * cgraph);
    void                      (*graph_plan_free)   (dade_backend_t backend, dade_backend_graph_plan_t plan);
    // reserved: no backend fills it and nothing calls it
    void                      (*graph_plan_update) (dade_backend_t backend, dade_backend_graph_plan_t plan,
                                                    const struct dade_cgraph * cgraph);
    enum dade_status          (*graph_plan_compute)(dade_backend_t backend, dade_backend_graph_plan_t plan);

    // may return before the work is finished
    enum dade_status (*graph_compute)(dade_backend_t backend, struct dade_cgraph * cgraph);

    // optional events
    void (*event_record)(dade_backend_t backend, dade_backend_event_t event);
    void (*event_wait)  (dade_backend_t backend, dade_backend_event_t event);

    // optional: may reorder the graph's nodes
    void (*graph_optimize)(dade_backend_t backend, struct dade_cgraph * cgraph,
                           struct dade_backend_graph_optimize_params * params);
};

struct dade_backend {
    dade_guid_t           guid;  // identifies the backend kind; static
    struct dade_backend_i iface;
    dade_backend_dev_t    device;
    void *                context;
};

struct dade_backend_event {
    struct dade_backend_device * device;
    void *                       context;
};

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

struct dade_backend_device_i {
    const char *               (*get_name)       (dade_backend_dev_t dev);
    const char *               (*get_description)(dade_backend_dev_t dev);
    void                       (*get_memory)     (dade_backend_dev_t dev, size_t * free, size_t * total);
    enum dade_backend_dev_type (*get_type)       (dade_backend_dev_t dev);
    void                       (*get_props)      (dade_backend_dev_t dev, struct dade_backend_dev_props * props);
    dade_backend_t             (*init_backend)   (dade_backend_dev_t dev, const char * params);
    dade_backend_buffer_type_t (*get_buffer_type)(dade_backend_dev_t dev);
    // optional: pinned host buffer type (default: none)
    dade_backend_buffer_type_t (*get_host_buffer_type)(dade_backend_dev_t dev);
    dade_backend_buffer_t      (*buffer_from_host_ptr)(dade_backend_dev_t dev, void * ptr, size_t size, size_t max_tensor_size);
    bool                       (*supports_op)    (dade_backend_dev_t dev, const struct dade_tensor * op);
    bool                       (*supports_buft)  (dade_backend_dev_t dev, dade_backend_buffer_type_t buft);
    // optional (default: false)
    bool                       (*offload_op)     (dade_backend_dev_t dev, const struct dade_tensor * op);
    // optional events
    dade_backend_event_t       (*event_new)        (dade_backend_dev_t dev);
    void                       (*event_free)       (dade_backend_dev_t dev, dade_backend_event_t event);
    void                       (*event_synchronize)(dade_backend_dev_t dev, dade_backend_event_t event);
};

struct dade_backend_device {
    struct dade_backend_device_i iface;
    dade_backend_reg_t           reg;
    void *                       context;
};

// ---------------------------------------------------------------------------
// Registrations
// ---------------------------------------------------------------------------

struct dade_backend_reg_i {
    const char *       (*get_name)        (dade_backend_reg_t reg);
    size_t             (*get_device_count)(dade_backend_reg_t reg);
    dade_backend_dev_t (*get_device)      (dade_backend_reg_t reg, size_t index);
    // optional: extension functions looked up by name
    void *             (*get_proc_address)(dade_backend_reg_t reg, const char * name);
};

struct dade_backend_reg {
    int32_t                  api_version;
    struct dade_backend_reg_i iface;
    void *                   context;
};

#define DADE_BACKEND_API_VERSION 3

// ---------------------------------------------------------------------------
// Helpers shared by the layer
// ---------------------------------------------------------------------------

#if !defined(DADE_CHECKED_OBJECT) // (operator numbers are the build's: not for the objects the builds share)
// NONE and the view operators produce no data of their own.
static inline bool dade_op_is_empty(enum dade_op op) {
    switch (op) {
        case DADE_OP_NONE:
        case DADE_OP_RESHAPE:
        case DADE_OP_VIEW:
        case DADE_OP_PERMUTE:
        case DADE_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}
#endif

// Same element type, extents and byte strides.
static inline bool dade_are_same_layout(const struct dade_tensor * a, const struct dade_tensor * b) {
    if (a->type != b->type) {
        return false;
    }
    for (int i = 0; i < DADE_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

#ifdef __cplusplus
}
#endif
