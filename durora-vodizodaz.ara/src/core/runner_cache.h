// Copies of graph results that outlive the graph that made them.
//
// `RunnerCache` keeps named outputs of a runner's graph for its later graphs:
// staged while the graph is built, captured after the piece of the graph
// holding them has run, and visible by name only once the whole computation
// has succeeded. `GraphCutTensorCache` carries the cut outputs of one segment
// to the segments after it, and drops each as soon as no remaining segment
// reads it. Every copy has a buffer of its own, so dropping one frees its
// device memory at once. A dropped copy in host memory leaves its buffer in
// the cache's reserve instead, for the next copy that fits: a fresh buffer's
// pages fault in on first touch, which costs more than the copy itself.
#pragma once

#include "core/segment_plan.h"

#include "dade.h"
#include "dade-backend.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace dv {

struct CopyReserve;

struct CachedTensor {
    dade_context *        ctx    = nullptr;  // two tensor records, no data
    dade_backend_buffer * buffer = nullptr;
    dade_tensor *         tensor = nullptr;
    // ctx's memory: the tensor library would map fresh pages for it and
    // unmap them when the copy is dropped, once per cut output
    std::unique_ptr<std::max_align_t[]> ctx_memory;

    CachedTensor() = default;
    ~CachedTensor();
    CachedTensor(const CachedTensor &)             = delete;
    CachedTensor & operator=(const CachedTensor &) = delete;

    // A copy of source's values in a new buffer of the backend, named name;
    // null with status -1 when the source's storage has no buffer, -2 when
    // the copy's context or buffer cannot be made.
    // With a reserve, the copy takes the smallest kept buffer it fits in
    // and otherwise empties the reserve before allocating, so that the
    // reserve never raises the memory held above what fresh buffers for
    // every copy would hold.
    static std::unique_ptr<CachedTensor> copy(dade_backend_t backend, const std::string & name, dade_tensor * source,
                                              dade_status & status, CopyReserve * reserve = nullptr);
};

// Host buffers of dropped copies, owned, waiting to hold later copies.
// Buffers of device memory are never kept: dropping such a copy frees it.
struct CopyReserve {
    CopyReserve() = default;
    ~CopyReserve();
    CopyReserve(const CopyReserve &)             = delete;
    CopyReserve & operator=(const CopyReserve &) = delete;

    // The copy is freed; its buffer is kept when it is in host memory.
    void                  drop(std::unique_ptr<CachedTensor> copy);
    // The smallest kept buffer of buft with at least bytes, taken out of
    // the reserve, or null.
    dade_backend_buffer_t take(dade_backend_buffer_type_t buft, size_t bytes);
    // Frees every kept buffer.
    void                  clear();
    uint64_t              bytes() const;

    std::vector<dade_backend_buffer_t> buffers;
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
    CopyReserve                                          reserve;  // emptied by clear()
};

class GraphCutTensorCache {
  public:
    explicit GraphCutTensorCache(dade_backend_t backend = nullptr) : backend(backend) {}

    dade_tensor * get(const std::string & name) const;
    uint64_t      estimate_output_bytes(dade_cgraph * gf, const dade_graph_cut::Segment & segment) const;
    int           capture(dade_cgraph * gf, const dade_graph_cut::Segment & segment, const char * desc);
    void          prune(const std::unordered_set<std::string> & keep);
    // Drops every entry and frees the reserve.
    void          clear();
    uint64_t      resident_bytes(dade_backend_dev_t device) const;

    dade_backend_t                                       backend;
    std::map<std::string, std::unique_ptr<CachedTensor>> entries;
    CopyReserve                                          reserve;
};

} // namespace dv
