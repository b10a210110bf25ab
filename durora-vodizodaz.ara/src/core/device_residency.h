// The residency interface between runners and whoever owns their weights.
//
// A runner never places its weights itself: it asks this interface where they
// live, has them prepared and pinned around each graph segment, reports the
// device memory it keeps for its own buffers, asks for room on a device and,
// under a layer split, moves layer ranges to other backends. The engine owns
// the implementation (the model manager, or the staged families' much
// smaller one over a stage's weights) through a shared pointer; runners and
// their weight pipelines hold it weakly and skip a call when it is gone.
//
// An owner is an unsigned 64-bit identity; a runner passes its own address,
// so owners are unique while the runner lives.
#pragma once

#include "dade.h"
#include "dade-backend.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace dv {
class ComputeWorkspace;
}

// One backend's memory request of one owner.
struct DeviceMemoryRequest {
    dade_backend * backend = nullptr;
    uint64_t       owner   = 0;
    // compute memory still to be found there (growth beyond what the
    // owner's workspace holds, plus what the runner adds on its primary)
    uint64_t extra_runtime_bytes = 0;
    // what the owner already holds there (workspace buffers, and on the
    // primary backend its tensor caches)
    uint64_t current_runtime_bytes = 0;
    // the graph memory budget for that backend; 0 = none
    uint64_t budget_bytes = 0;
};

// What inspect_compute_backend_params answers for a list of weights.
struct ComputeParamsInspection {
    // every weight not yet usable on its compute backend goes to one and the
    // same non-CPU device that uploads asynchronously (and there is one)
    bool     async_upload  = false;
    uint64_t missing_bytes = 0;  // device bytes those weights would take
};

class DeviceResidencyManager {
  public:
    virtual ~DeviceResidencyManager() = default;

    virtual bool segmented_compute_enabled() const = 0;
    virtual bool prefetch_enabled() const          = 0;
    // The callback releases the owner's workspace buffers when the manager
    // needs device memory back; true when it released them.
    virtual void set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) = 0;
    virtual void remove_runtime_owner(uint64_t owner)                                     = 0;
    virtual bool fits_compute_backend_capacity(const DeviceMemoryRequest &         request,
                                               const std::vector<dade_tensor *> & tensors) const = 0;
    virtual bool assign_compute_backend(const std::vector<dade_tensor *> & tensors, dade_backend * backend) = 0;
    // The tensor, or the first tensor along its view-source chain that is a
    // registered weight; null when none is (the base knows no weights).
    virtual dade_tensor * resolve_param_tensor(dade_tensor * tensor) const;
    // Makes the weights resident on their compute backend and pins them.
    virtual bool prepare_params(const std::vector<dade_tensor *> & tensors)                 = 0;
    virtual void release_compute_backend_params(const std::vector<dade_tensor *> & tensors) = 0;
    virtual void evict_compute_backend_params(const std::vector<dade_tensor *> & tensors)   = 0;
    virtual ComputeParamsInspection inspect_compute_backend_params(
        const std::vector<dade_tensor *> & tensors) const                                  = 0;
    virtual void update_runtime_residency(uint64_t owner, dade_backend * backend, uint64_t bytes) = 0;
    // Makes room for the request and the weights, evicting other weights
    // group by group in the given order but never the protected ones.
    virtual bool ensure_compute_backend_capacity(const DeviceMemoryRequest &                      request,
                                                 const std::vector<dade_tensor *> &               tensors,
                                                 const std::vector<std::vector<dade_tensor *>> & eviction_groups,
                                                 const std::vector<dade_tensor *> & protected_tensors) = 0;
    // 0: an upload of the weights started for the owner; 1: none was needed;
    // anything else: failure.
    virtual int  prefetch_params(uint64_t owner, const std::vector<dade_tensor *> & tensors)            = 0;
    virtual bool activate_prefetched_params(uint64_t owner, const std::vector<dade_tensor *> & tensors) = 0;
    virtual void clear_prefetched_params(uint64_t owner)                                               = 0;
    // A workspace shared by every runner of this manager on the backend;
    // empty (the base) when each runner keeps its own.
    virtual std::shared_ptr<dv::ComputeWorkspace> shared_compute_workspace(dade_backend * backend);
};

inline dade_tensor * DeviceResidencyManager::resolve_param_tensor(dade_tensor *) const {
    return nullptr;
}

inline std::shared_ptr<dv::ComputeWorkspace> DeviceResidencyManager::shared_compute_workspace(dade_backend *) {
    return {};
}
