// A fake GPU-like device for tests, registered through the backend registry.
//
// Each fake registry holds one or more devices whose type, names, id,
// memory, capability flags and operation support a test sets before use.
// A device has private (non-host) buffers, pinned host buffers, buffers over
// caller memory, a backend whose asynchronous sets (and asynchronous copies
// from its pinned buffers into its private ones) wait in a queue until an
// event recorded after them is waited for (or the backend is synchronised or
// freed), and events; every
// call that moves data or touches an event is written to the device's call
// trace, so tests can check the order of uploads and waits.
#pragma once

#include "dade-backend-impl.h"
#include "dade-backend.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace fake_device {

struct Config {
    std::string                name        = "FGPU0";
    std::string                description = "fake GPU";
    std::string                device_id;  // empty: no id
    enum dade_backend_dev_type type        = DADE_BACKEND_DEVICE_TYPE_GPU;
    size_t                     memory_free  = size_t(1) << 30;
    size_t                     memory_total = size_t(1) << 30;
    dade_backend_dev_caps      caps         = { true, true, true, true, false };
    bool                       has_host_buffer_type = true;
    // null: every operation is supported
    std::function<bool(const dade_tensor *)> supports_op;
    bool        init_fails     = false;  // creating a backend gives null
    // Not empty: creating a backend throws std::runtime_error with this
    // message (a driver that throws instead of answering null).
    std::string init_throws;
    bool        alloc_fails    = false;  // the private buffer type obtains no memory
    dade_status compute_status = DADE_STATUS_SUCCESS;  // what graph computes report
    // Operators (by dade_op_desc name: "PAD", "GELU", ...) the device
    // declines, on top of supports_op.
    std::vector<std::string> denied_ops;
    // Operators the device declines when a source lies in its private
    // (non-host) memory, as a device whose kernel cannot read that layout
    // would; from pinned host memory they are still taken.
    std::vector<std::string> denied_ops_from_buffers;
    // What the private buffer type reports as its largest buffer (0 and
    // SIZE_MAX included, as devices do).
    size_t max_size = SIZE_MAX;
    bool   from_host_ptr_fails = false;  // buffers over caller memory give null
    // At or above 0: every fresh private buffer has all its bytes set to
    // this value (0xFF makes every F32 and F16 element a NaN), as a device
    // handing out reused memory would; below 0 the contents are whatever
    // the allocator gives.
    int fresh_fill = -1;
    // Graph computes run through the CPU kernels (after the queued sets),
    // over the device's buffers, which still report non-host memory.
    bool compute_on_cpu = false;
    // What the device answers when asked whether it wants to take an
    // operation whose weights sit elsewhere (null: never).
    std::function<bool(const dade_tensor *)> offload_op;
    // Called when a backend of the device is synchronised (may throw).
    std::function<void()> on_synchronize;
    // Called with each graph before it is computed (tests advance a
    // scripted clock here); a status other than success is what the
    // compute then reports, without computing.
    std::function<dade_status(const dade_cgraph *)> on_compute;
};

struct Device;

// Registers a backend named reg_name ("RPC" makes its GPUs remote devices)
// with one device per configuration. Registration lasts for the process.
dade_backend_reg_t register_backend(const std::string & reg_name, const std::vector<Config> & devices);

// The fake behind a registered device; null for other devices.
Device * of(dade_backend_dev_t dev);

// The mock "MTL" registry: GPU devices MTL0 and MTL1 that compute through
// the CPU kernels, registered on first use for the process. reset_mtl()
// gives both their first configuration back (and clears their traces,
// compute and memory-query counts).
dade_backend_reg_t mtl();
Device *           mtl_device(int index);
void               reset_mtl();

// A fake registry's extension function of that name (null withdraws it), as
// dade_backend_reg_get_proc_address hands it out; and its reported name.
void set_proc_address(dade_backend_reg_t reg, const std::string & name, void * fn);
void set_reg_name(dade_backend_reg_t reg, const std::string & name);

struct Device {
    struct dade_backend_device dev;  // first: the handle given out
    Config                     cfg;

    struct dade_backend_buffer_type buft;       // private device memory
    struct dade_backend_buffer_type host_buft;  // pinned host memory
    std::string                     buft_name;
    std::string                     host_buft_name;

    // "set name off=O size=S", "async name off=O size=S pin=ID",
    // "copy_async off=O size=S pin=ID" (O: offset in the private buffer), "record K",
    // "wait K", "alloc_pinned SIZE id=ID", "event_new K", "event_free K",
    // "compute N" (a graph of N nodes);
    // pinned buffers are numbered in allocation order, events likewise.
    std::vector<std::string> trace;
    // Base addresses of the pinned buffers alive, to name a source pointer.
    struct Pinned {
        const void * base;
        size_t       size;
        int          id;
    };
    std::vector<Pinned> pinned;
    int n_pinned = 0;
    int n_events = 0;
    int n_computes = 0;  // graph computes of its backends
    int n_memory_queries = 0;  // free/total memory asked (memory or props)
    int n_backends = 0;  // its backends alive (created and not yet freed)
    int    n_buffers    = 0;  // private buffers alive, and their bytes
    size_t buffer_bytes = 0;

    void reset_trace() { trace.clear(); }
    // Entries of the trace that start with prefix.
    std::vector<std::string> calls(const std::string & prefix) const;
};

} // namespace fake_device
