// A session's compute backend: kinds and configuration, device discovery
// and the device report, backend creation with exact messages when a device
// cannot be had, thread counts, kind queries, the optional vendor entry
// points looked up by name in a backend's registry, graph support checks,
// memory queries, host graph plans and graph computation, the attention
// preference, and the ExecutionContext that owns a session's backend.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dade-backend.h"
#include "dade.h"

namespace engine::core {

enum class BackendType : int32_t { cpu = 0, cuda = 1, hip = 2, vulkan = 3, metal = 4, best = 5 };

struct BackendConfig {
    BackendType type = BackendType::cpu;
    int32_t device = 0;
    int32_t threads = 1;
};

struct BackendDeviceInfo {
    std::string registry;
    int32_t index = 0;
    std::string description;
    std::string type;
};

struct HostGraphPlan {
    dade_backend_graph_plan_t plan = nullptr;
    dade_backend_t backend = nullptr;
};

struct BackendMemoryInfo {
    bool available = false;
    uint64_t total_bytes = 0;
    uint64_t used_bytes = 0;
    uint64_t free_bytes = 0;
};

enum class AttentionPreference { automatic = 0, flash = 1, eager = 2 };

void ensure_backends_loaded();
std::vector<BackendDeviceInfo> list_backend_devices();
void print_backend_devices(std::ostream & out);
// Owned by the caller, who frees it with dade_backend_free; never null.
dade_backend_t init_backend(const BackendConfig & config);
// Whether a `--backend` of this kind can be had in this build: cpu and best
// (which ends on the CPU when there is no GPU) always, a GPU kind when a
// registry of that kind is registered with at least one device.
bool backend_type_available(BackendType type);
void set_backend_threads(dade_backend_t backend, int n_threads);

bool is_host_backend(dade_backend_t backend);
BackendType backend_type(dade_backend_t backend);
bool uses_host_graph_plan(BackendType type);
bool uses_host_graph_plan(dade_backend_t backend);
bool requested_backend_uses_host_graph_plan(const BackendConfig & config);

void trim_backend_pools(dade_backend_t backend);
void set_backend_stream_priority(dade_backend_t backend, int priority);
void * backend_cuda_stream(dade_backend_t backend);
void release_backend_graph_resources(dade_backend_t backend, dade_cgraph * graph, bool enabled);
void release_backend_graph_resources(BackendType type, dade_backend_t backend, dade_cgraph * graph, bool enabled);

void validate_backend_graph_supported(dade_backend_t backend, dade_cgraph * graph, const char * label);

BackendMemoryInfo query_backend_memory(dade_backend_t backend, int device_index);
BackendMemoryInfo query_backend_memory(const BackendConfig & config);

dade_backend_graph_plan_t create_backend_graph_plan_if_host(dade_backend_t backend, dade_cgraph * graph);
void free_backend_graph_plan(dade_backend_t backend, dade_backend_graph_plan_t & plan);
dade_status compute_backend_graph(dade_backend_t backend, dade_cgraph * graph, dade_backend_graph_plan_t plan,
                                  const char * label);

AttentionPreference parse_attention_preference(const std::string & text, const char * option);
bool resolve_flash_attention(dade_backend_t backend, int64_t size, AttentionPreference preference);
bool vulkan_device_is_intel(dade_backend_t backend);

class ExecutionContext {
public:
    explicit ExecutionContext(const BackendConfig & config);
    ~ExecutionContext();
    ExecutionContext(const ExecutionContext &) = delete;
    ExecutionContext & operator=(const ExecutionContext &) = delete;
    ExecutionContext(ExecutionContext && other) noexcept;
    ExecutionContext & operator=(ExecutionContext && other) noexcept;

    dade_backend_t backend() const { return backend_; }
    const BackendConfig & config() const { return config_; }
    BackendType backend_type() const;
    bool uses_host_graph_plan() const;
    BackendMemoryInfo memory_snapshot() const;

private:
    BackendConfig config_;
    dade_backend_t backend_ = nullptr;
};

void prepare_host_graph_plan(const ExecutionContext & context, dade_cgraph * graph, HostGraphPlan & plan);
dade_status compute_graph(const ExecutionContext & context, dade_cgraph * graph, const HostGraphPlan & plan,
                          const char * label);

}  // namespace engine::core
