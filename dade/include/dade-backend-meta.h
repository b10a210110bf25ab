// The meta backend: several devices used as one.
//
// A meta device stands for an ordered list of up to 16 ordinary devices.
// Every tensor placed in one of its buffers is spread over the member
// devices according to its split state: cut along one dimension (possibly in
// several segments and repetitions), whole on every device, or held as
// per-device partial sums whose element-wise sum is the value. Weights get
// their state from a callback given when the meta device is created; every
// other tensor derives its state from its sources. The meta backend runs a
// graph on all member devices at once and sums partial results between the
// subgraphs that need them.
#pragma once

#include "dade-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DADE_BACKEND_META_MAX_DEVICES  16
#define DADE_BACKEND_META_MAX_SEGMENTS 16

enum dade_backend_meta_split_axis {
    DADE_BACKEND_SPLIT_AXIS_0        = 0,
    DADE_BACKEND_SPLIT_AXIS_1        = 1,
    DADE_BACKEND_SPLIT_AXIS_2        = 2,
    DADE_BACKEND_SPLIT_AXIS_3        = 3,
    DADE_BACKEND_SPLIT_AXIS_MIRRORED = 10, // every device holds the whole tensor
    DADE_BACKEND_SPLIT_AXIS_PARTIAL  = 11, // the value is the sum of the devices' full-shape tensors
    DADE_BACKEND_SPLIT_AXIS_NONE     = 98, // no state: fresh record, or data in host memory
    DADE_BACKEND_SPLIT_AXIS_UNKNOWN  = 99, // no usable state: no elements, absent source
};

// How one tensor is laid out over the n_bufs devices of its buffer. For a
// dimension split, device j holds E(j) = sum over s < n_segments of
// ne[s*n_bufs + j] * nr[s] indices of dimension `axis`: segment s gives it
// ne[s*n_bufs + j] indices, repeated nr[s] times. Along the split dimension
// the whole tensor is segment 0 repeated nr[0] times, then segment 1 repeated
// nr[1] times, ...; each repetition holds the pieces of devices 0, 1, ... in
// order.
//
// The default state: axis NONE, all ne 0, nr[0] = 1 and the other nr 0,
// n_segments 1.
struct dade_backend_meta_split_state {
    enum dade_backend_meta_split_axis axis;
    int64_t  ne[DADE_BACKEND_META_MAX_SEGMENTS * DADE_BACKEND_META_MAX_DEVICES];
    uint32_t nr[DADE_BACKEND_META_MAX_SEGMENTS];
    uint32_t n_segments; // 1 .. DADE_BACKEND_META_MAX_SEGMENTS
};

// Returns the split state of a weight (a tensor of a meta buffer not used
// for computation). The tensor is only read.
typedef struct dade_backend_meta_split_state (*dade_backend_meta_get_split_state_t)(const struct dade_tensor * tensor,
                                                                                   void * user_data);

// The meta device over devs[0 .. n_devs-1] (in that order) with the given
// callback and user data. The same arguments always give the same device;
// the device lives until the process ends. More than
// DADE_BACKEND_META_MAX_DEVICES devices end the process.
DADE_API dade_backend_dev_t dade_backend_meta_device(dade_backend_dev_t * devs, size_t n_devs,
                                                     dade_backend_meta_get_split_state_t get_split_state,
                                                     void * get_split_state_ud);

// Whether an object belongs to the meta backend; null gives false.
// (dade_backend_buffer_is_meta is declared in dade-backend.h.)
DADE_API bool dade_backend_dev_is_meta(dade_backend_dev_t dev);
DADE_API bool dade_backend_buft_is_meta(dade_backend_buffer_type_t buft);
DADE_API bool dade_backend_is_meta(dade_backend_t backend);

// The member backends of a meta backend, one per member device in order.
DADE_API size_t         dade_backend_meta_n_backends(dade_backend_t meta_backend);
DADE_API dade_backend_t dade_backend_meta_simple_backend(dade_backend_t meta_backend, size_t index);

// "0", "1", "2", "3", "MIRRORED", "PARTIAL", "NONE" or "UNKNOWN".
DADE_API const char * dade_backend_meta_split_axis_name(enum dade_backend_meta_split_axis axis);

// The split state of a tensor of a meta buffer. With assume_reduced, a
// product summed over a split dimension is reported MIRRORED (as if the
// partial sums had been added up already); without it, PARTIAL. A view of a
// tensor in a host buffer gets the default state (NONE); any other tensor
// outside meta buffers ends the process.
DADE_API struct dade_backend_meta_split_state dade_backend_meta_get_split_state(const struct dade_tensor * tensor,
                                                                                bool assume_reduced);

// Whether tensor is a view whose view source lies in a host buffer.
DADE_API bool dade_backend_meta_is_host_view(const struct dade_tensor * tensor);

// Device index's own tensor of a tensor of a meta buffer, or null when the
// tensor has not been placed in the buffer.
DADE_API struct dade_tensor * dade_backend_meta_buffer_simple_tensor(const struct dade_tensor * tensor, size_t index);

#ifdef __cplusplus
}
#endif
