// A residency manager for tests that records every call and answers as the
// test tells it.
//
// Each call appends one line to `log` ("prepare w0,b", "release w0,b",
// "prefetch w1", ...: the operation and the names of the weights it got, in
// order, comma-separated; see the operations for their words). Answers are
// plain fields, or hooks where a test needs to act (place weights on a
// backend when they are assigned to it). Weights count as resident once
// prepared or activated, and inspection reports the bytes of those not yet
// resident; a test may mark weights resident or not itself.
#pragma once

#include "core/compute_workspace.h"
#include "core/device_residency.h"

#include "dade.h"
#include "dade-backend.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace dv_test {

// What a residency manager records of update_runtime_residency: owner 0 is
// ignored; a backend and a byte count set the record, anything else erases it.
void record_residency(std::map<uint64_t, std::map<dade_backend *, uint64_t>> & records, uint64_t owner,
                      dade_backend * backend, uint64_t bytes);

// "a,b,c" of the tensors' names ("-" for an empty list).
std::string tensor_names(const std::vector<dade_tensor *> & tensors);

class RecordingResidencyManager : public DeviceResidencyManager {
  public:
    // -- answers --
    bool segmented = true;
    bool prefetch  = true;
    // null: fits_answer
    std::function<bool(const DeviceMemoryRequest &, const std::vector<dade_tensor *> &)> fits_fn;
    bool fits_answer = true;
    // called on assign_compute_backend before answering assign_answer
    std::function<bool(const std::vector<dade_tensor *> &, dade_backend *)> on_assign;
    bool assign_answer   = true;
    bool prepare_answer  = true;
    bool ensure_answer   = true;
    int  prefetch_answer = 0;
    bool activate_answer = true;
    // whether inspected weights can be uploaded asynchronously
    bool async_upload = true;
    std::shared_ptr<dv::ComputeWorkspace> workspace_answer;
    // called after each residency report is recorded
    std::function<void(uint64_t owner, dade_backend * backend, uint64_t bytes)> on_residency;

    // weights the manager knows (resolve_param_tensor) and those resident
    std::unordered_set<const dade_tensor *> registered;
    std::unordered_set<const dade_tensor *> resident;

    // -- what was asked --
    mutable std::vector<std::string>                  log;
    std::map<uint64_t, std::map<dade_backend *, uint64_t>> residency;  // owner -> backend -> bytes
    std::map<uint64_t, std::function<bool()>>         reclaimers;
    mutable std::vector<DeviceMemoryRequest>          fit_requests;
    std::vector<DeviceMemoryRequest>                  ensure_requests;
    std::vector<std::vector<std::vector<dade_tensor *>>> eviction_orders;  // one per ensure call
    std::vector<std::vector<dade_tensor *>>           protected_lists;    // one per ensure call

    // Registers every tensor of the context as a weight.
    void register_context(dade_context * ctx);
    // The log lines that start with prefix.
    std::vector<std::string> calls(const std::string & prefix) const;

    bool segmented_compute_enabled() const override;
    bool prefetch_enabled() const override;
    void set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) override;  // "reclaimer"
    void remove_runtime_owner(uint64_t owner) override;                                     // "remove"
    bool fits_compute_backend_capacity(const DeviceMemoryRequest &         request,
                                       const std::vector<dade_tensor *> & tensors) const override;  // "fits"
    bool assign_compute_backend(const std::vector<dade_tensor *> & tensors,
                                dade_backend * backend) override;  // "assign <device> names"
    dade_tensor * resolve_param_tensor(dade_tensor * tensor) const override;
    bool prepare_params(const std::vector<dade_tensor *> & tensors) override;                  // "prepare"
    void release_compute_backend_params(const std::vector<dade_tensor *> & tensors) override;  // "release"
    void evict_compute_backend_params(const std::vector<dade_tensor *> & tensors) override;    // "evict"
    ComputeParamsInspection inspect_compute_backend_params(
        const std::vector<dade_tensor *> & tensors) const override;                           // "inspect"
    void update_runtime_residency(uint64_t owner, dade_backend * backend, uint64_t bytes) override;
    // "ensure names protect names"
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest &                      request,
                                         const std::vector<dade_tensor *> &               tensors,
                                         const std::vector<std::vector<dade_tensor *>> & eviction_groups,
                                         const std::vector<dade_tensor *> & protected_tensors) override;
    int  prefetch_params(uint64_t owner, const std::vector<dade_tensor *> & tensors) override;             // "prefetch"
    bool activate_prefetched_params(uint64_t owner, const std::vector<dade_tensor *> & tensors) override;  // "activate"
    void clear_prefetched_params(uint64_t owner) override;                                                // "clear"
    std::shared_ptr<dv::ComputeWorkspace> shared_compute_workspace(dade_backend * backend) override;
};

} // namespace dv_test
