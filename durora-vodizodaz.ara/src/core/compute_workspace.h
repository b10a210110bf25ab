// The compute memory of one primary backend, kept from graph to graph.
//
// A graph that the primary backend runs alone is placed by a graph
// allocator, reserved again only when the graph's layout (with placement)
// changes; a graph that needs other backends (extra backends, or nodes the
// primary cannot run, falling back to the CPU) is placed by a scheduler,
// remade only when a graph needs more slots than it has. `measure` finds
// what a graph will need without allocating anything: the scheduler's needs
// come from a dry run on a copy of the graph whose weights carry zero-byte
// placeholder buffers. Whether a GPU graph may fall back to the CPU is one
// process-wide switch, off at start.
#pragma once

#include "dade.h"
#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-backend-sched.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

namespace dv {

extern std::atomic<bool> g_cpu_fallback_allowed;
void set_cpu_fallback_allowed(bool allowed);
bool cpu_fallback_allowed();

// Warns, once per backend and operator for the life of the process, that
// the node runs on the CPU.
void warn_cpu_fallback(dade_backend * backend, const dade_tensor * node);

struct BackendBufferSize {
    dade_backend * backend = nullptr;
    uint64_t       bytes   = 0;
};

class ComputeWorkspace {
  public:
    // The primary backend first, then the extra backends in order; empty
    // when the graph was refused or not measured.
    struct Measurement {
        std::vector<BackendBufferSize> buffer_sizes;
        bool                           uses_scheduler = false;
    };
    using WeightBackend = std::function<dade_backend *(const dade_tensor *)>;
    using Pin           = std::function<void(dade_backend_sched *, dade_cgraph *)>;

    explicit ComputeWorkspace(dade_backend * backend) : backend(backend) {}
    ~ComputeWorkspace();
    ComputeWorkspace(const ComputeWorkspace &)             = delete;
    ComputeWorkspace & operator=(const ComputeWorkspace &) = delete;

    void set_extra_backends(const std::vector<dade_backend *> & backends);

    bool needs_scheduler(dade_cgraph * gf) const;
    // True (with an error naming the node) when a GPU graph has a node that
    // no GPU backend runs and the CPU may not take it.
    bool refuses_graph(dade_cgraph * gf) const;
    bool measurement_matches(dade_cgraph * gf, const Measurement & m) const;

    dade_backend_sched * make_scheduler(size_t graph_size);

    // planned_bytes: the single-backend size the graph-cut plan measured.
    Measurement measure(dade_cgraph * gf, size_t planned_bytes, const WeightBackend & weight_backend,
                        const Pin & pin);
    bool        prepare(const Measurement & m);
    bool        release_excess(const Measurement & m);
    bool        allocate(dade_cgraph * gf, const Pin & pin);
    bool        release();
    bool        segment_end();
    void        synchronize();
    uint64_t    bytes(dade_backend * b) const;

    dade_backend *               backend;
    std::vector<dade_backend *>  extra_backends;
    dade_backend *               cpu_backend      = nullptr;  // owned
    dade_gallocr *               gallocr          = nullptr;  // owned
    dade_backend_sched *         sched            = nullptr;  // owned
    uint64_t                     sched_graph_size = 0;
    std::vector<uint64_t>        reserved_layout;

  private:
    void release_buffers();
    // Faults in the host compute buffers the allocator made since the last
    // call, from several threads, before the graph writes them: the writes
    // of a first run would meet every fresh page one fault at a time.
    void populate_new_host_buffers(dade_cgraph * gf);

    // host compute buffers already faulted in, by handle, base and size (a
    // freed buffer's handle or memory may come back in a new one)
    std::vector<std::tuple<dade_backend_buffer_t, void *, size_t>> populated_;

    bool active_ = false;  // a graph is allocated here and its segment has not ended
};

} // namespace dv
