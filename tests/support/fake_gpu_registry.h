// Scripted GPU-like backend registries for tests of code that picks
// backends by registry name and calls vendor entry points: registries named
// "CUDA", "MUSA", "ROCm" and "Vulkan", registered once per process with
// dade_backend_register (the backend layer keeps registrations for the
// process's life, so the set is one process-wide object). Each test scripts
// the devices (names, descriptions, types, memory, unsupported ops, failing
// initialisation) and the entry points a registry offers, then reads the
// calls each entry point recorded with its arguments. Devices hand out the
// CPU buffer type (or, when scripted, one whose allocations fail), so graphs
// on a fake backend can be allocated in host memory; computes are recorded and report a scripted status.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dade-backend.h"
#include "dade.h"

namespace fake_gpu {

struct Registry;

struct Device {
    std::string name;
    bool has_description = true;
    std::string description;
    enum dade_backend_dev_type type = DADE_BACKEND_DEVICE_TYPE_GPU;
    size_t free_bytes = 0;
    size_t total_bytes = 0;
    bool init_fails = false;
    bool alloc_fails = false;  // its buffer type hands out no memory
    std::set<enum dade_op> unsupported_ops;
    dade_status compute_status = DADE_STATUS_SUCCESS;
    int n_computes = 0;
    Registry * owner = nullptr;
    void * record = nullptr;  // the backend layer's device record
};

struct Registry {
    std::string name;
    std::vector<std::unique_ptr<Device>> devices;
    // Names of the vendor entry points this registry offers, of
    // "dade_backend_cuda_trim_pools", "dade_backend_cuda_set_stream_priority",
    // "dade_backend_cuda_get_stream", "dade_backend_cuda_clear_graph" and
    // "dade_backend_set_n_threads".
    std::set<std::string> offered;
    // Recorded calls: "trim_pools <device>", "set_stream_priority <device>
    // <priority>", "get_stream <device>", "clear_graph <device> <nodes>",
    // "set_n_threads <device> <n>".
    std::vector<std::string> calls;
    void * stream = nullptr;  // what get_stream returns
    void * record = nullptr;  // the backend layer's registry record
};

// The four registries, registered on first use: CUDA (devices CUDA0, a GPU,
// and CUDA1, a CPU-type device), MUSA (MUSA0), ROCm (ROCm0), Vulkan
// (Vulkan0, an Intel GPU). reset() restores that script and clears the calls.
struct Registries {
    Registry cuda, musa, rocm, vulkan;
    void reset();
};

Registries & registries();

// A backend on device i of a registry (null when its init is scripted to fail).
dade_backend_t init_device(Registry & reg, size_t index);

// Replaces a fake backend's device (null: a backend that has lost it) and
// returns the previous one.
dade_backend_dev_t swap_device(dade_backend_t backend, dade_backend_dev_t device);

}  // namespace fake_gpu
