// Vendor-named registries over the fake GPU-like device (fake_device), for tests of code
// that picks backends by registry name and calls vendor entry points:
// "CUDA" (devices CUDA0, a GPU, and CUDA1, a CPU-type device), "MUSA"
// (MUSA0), "ROCm" (ROCm0) and "Vulkan" (Vulkan0, an Intel GPU), registered
// once per process. A test scripts the devices through their fake_device
// configuration, offers entry points by name, and reads the calls each
// entry point recorded with its arguments; reset() restores the script.
#pragma once

#include <string>
#include <vector>

#include "fake_gpu.h"

namespace fake_vendor {

struct Registry {
    dade_backend_reg_t reg = nullptr;
    // Recorded calls: "trim_pools <device>", "set_stream_priority <device>
    // <priority>", "get_stream <device>", "clear_graph <device> <nodes>",
    // "set_n_threads <device> <n>".
    std::vector<std::string> calls;
    void * stream = nullptr;  // what get_stream returns

    fake_device::Device & device(size_t index) const;
    // A backend on device `index` (null when its init is scripted to fail).
    dade_backend_t init(size_t index) const;
    // Offers a recording entry point: "dade_backend_cuda_trim_pools",
    // "dade_backend_cuda_set_stream_priority", "dade_backend_cuda_get_stream",
    // "dade_backend_cuda_clear_graph" or "dade_backend_set_n_threads".
    void offer(const std::string & name);
    void withdraw_all();
    void rename(const std::string & name);
};

struct Registries {
    Registry cuda, musa, rocm, vulkan;
    void reset();
};

Registries & registries();

// Replaces a backend's device (null: a backend that has lost it) and
// returns the previous one.
dade_backend_dev_t swap_device(dade_backend_t backend, dade_backend_dev_t device);

}  // namespace fake_vendor
