// Copies of graph results that outlive the graph that made them.
//
// `RunnerCache` keeps named outputs of a runner's graph for its later graphs:
// staged while the graph is built, captured after the piece of the graph
// holding them has run, and visible by name only once the whole computation
// has succeeded. `GraphCutTensorCache` carries the cut outputs of one segment
// to the segments after it, and drops each as soon as no remaining segment
// reads it. Every copy has a buffer of its own, so dropping one frees its
// memory at once.
#pragma once

#include "core/segment_plan.h"

#include "dade.h"
#include "dade-backend.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

namespace dv {

struct CachedTensor {
    dade_context *        ctx    = nullptr;  // two tensor records, no data
    dade_backend_buffer * buffer = nullptr;
    dade_tensor *         tensor = nullptr;

    CachedTensor() = default;
    ~CachedTensor();
    CachedTensor(const CachedTensor &)             = delete;
    CachedTensor & operator=(const CachedTensor &) = delete;

    // A copy of source's values in a new buffer of the backend, named name;
    // null with status -1 when the source's storage has no buffer, -2 when
    // the copy's context or buffer cannot be made.
    static std::unique_ptr<CachedTensor> copy(dade_backend_t backend, const std::string & name, dade_tensor * source,
                                              dade_status & status);
};

// Every node and leaf of the graph.
std::unordered_set<const dade_tensor *> cache_graph_tensors(dade_cgraph * gf);

class RunnerCache {
  public:
    explicit RunnerCache(dade_backend_t backend = nullptr) : backend(backend) {}

    dade_tensor * get(const std::string & name) const;
    void          stage(const std::string & name, dade_tensor * tensor);
    uint64_t      pending_bytes(dade_cgraph * gf) const;
    int           capture(dade_cgraph * gf);
    void          graph_end(bool commit);
    void          clear();
    uint64_t      resident_bytes(dade_backend_dev_t device) const;

    dade_backend_t                                       backend;
    std::map<std::string, std::unique_ptr<CachedTensor>> committed;
    std::map<std::string, std::unique_ptr<CachedTensor>> captured;
    std::map<std::string, dade_tensor *>                 staged;
};

class GraphCutTensorCache {
  public:
    explicit GraphCutTensorCache(dade_backend_t backend = nullptr) : backend(backend) {}

    dade_tensor * get(const std::string & name) const;
    uint64_t      estimate_output_bytes(dade_cgraph * gf, const dade_graph_cut::Segment & segment) const;
    int           capture(dade_cgraph * gf, const dade_graph_cut::Segment & segment, const char * desc);
    void          prune(const std::unordered_set<std::string> & keep);
    uint64_t      resident_bytes(dade_backend_dev_t device) const;

    dade_backend_t                                       backend;
    std::map<std::string, std::unique_ptr<CachedTensor>> entries;
};

} // namespace dv
