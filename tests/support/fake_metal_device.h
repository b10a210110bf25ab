// A recording fake Metal device for the Metal planner's tests.
//
// It answers the framework queries the backend makes when it opens a device
// (name, GPU families, unified memory, limits, allocated size), decides
// whether the backend's sources compile (the kernel library and the two
// tensor-API probes), and records every pipeline the planner compiles: the
// kernel's base name, the pipeline name, and its function constants. A test
// describes the device with `Config`, installs it with `install`, and reads
// what the planner chose from `recorded()`.
#pragma once

#include "dade-metal/dade-metal-device.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fake_metal {

struct Config {
    std::string      name   = "Apple M2 Max";
    // Families reported by supportsFamily: Apple7 (1007) and Metal3 (5001)
    // give simdgroup reduction and matrices; Apple6 (1006) or Metal3 bfloat;
    // Metal4 (5002) the tensor API.
    std::vector<int> families = { 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 3001, 3002, 3003, 5001 };
    bool             unified_memory     = true;
    int              location           = 0;  // 2: external
    size_t           max_buffer         = size_t(1) << 34;
    size_t           working_set        = size_t(24) << 30;
    size_t           allocated          = 0;
    size_t           threadgroup_memory = 32768;
    bool             queue_ok           = true;
    bool             library_ok         = true;
    bool             tensor_f16_probe   = true;   // the tensor API runs a half product
    bool             tensor_bf16_probe  = true;   // ... and a bfloat one
    int              max_threads        = 1024;  // every pipeline's thread limit
    // Kernels (base names) that have no pipeline.
    std::vector<std::string> missing_kernels;
};

// One compiled pipeline as the planner asked for it.
struct Compile {
    std::string                      base;
    std::string                      name;
    std::vector<dade_metal_cv_entry> constants;
};

class Device : public dade_metal_platform_device {
public:
    explicit Device(Config c) : cfg(std::move(c)) {}

    std::string name() const override { return cfg.name; }

    bool supports_family(int family) const override {
        return std::find(cfg.families.begin(), cfg.families.end(), family) != cfg.families.end();
    }

    bool   has_unified_memory() const override { return cfg.unified_memory; }
    int    location() const override { return cfg.location; }
    size_t max_buffer_length() const override { return cfg.max_buffer; }
    size_t recommended_max_working_set_size() const override { return cfg.working_set; }
    size_t current_allocated_size() const override { return cfg.allocated; }
    size_t max_threadgroup_memory_length() const override { return cfg.threadgroup_memory; }
    bool   new_command_queue() override { return cfg.queue_ok; }

    bool compile_library(const std::string & source) override {
        std::lock_guard<std::mutex> guard(lock);
        libraries.push_back(source);
        if (source == "probe_tensor_f16") {
            return cfg.tensor_f16_probe;
        }
        if (source == "probe_tensor_bf16") {
            return cfg.tensor_bf16_probe;
        }
        return cfg.library_ok;
    }

    int compile_pipeline(const std::string & base, const std::string & pname, const dade_metal_cv * cv) override {
        std::lock_guard<std::mutex> guard(lock);
        compiles.push_back({ base, pname, cv ? cv->values : std::vector<dade_metal_cv_entry>{} });
        if (std::find(cfg.missing_kernels.begin(), cfg.missing_kernels.end(), base) != cfg.missing_kernels.end()) {
            return 0;
        }
        return cfg.max_threads;
    }

    Config                   cfg;
    std::mutex               lock;
    std::vector<std::string> libraries;  // sources compiled, in order
    std::vector<Compile>     compiles;   // pipelines compiled, in order
};

// The device the next opened Metal device will be.
inline std::shared_ptr<Device> & current() {
    static std::shared_ptr<Device> dev;
    return dev;
}

inline std::shared_ptr<dade_metal_platform_device> open_current() {
    return current();
}

// Makes every Metal device opened from now on this fake.
inline std::shared_ptr<Device> install(Config cfg = {}) {
    current() = std::make_shared<Device>(std::move(cfg));
    dade_metal_set_platform(&open_current);
    return current();
}

}  // namespace fake_metal
