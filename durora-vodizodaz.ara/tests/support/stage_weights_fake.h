// The staged families' residency manager as the runners see it: weights are
// the stage's own and always resident, nothing is segmented or prefetched,
// every request fits, and all staged runners on one backend share one
// compute workspace, obtained through host_shared, that lives while some
// runner holds it.
#pragma once

#include "core/compute_workspace.h"
#include "core/device_residency.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace dv_test {

class FakeStageWeights : public DeviceResidencyManager {
  public:
    // owner -> backend -> bytes, as reported
    std::map<uint64_t, std::map<dade_backend *, uint64_t>> residency;
    std::map<uint64_t, std::function<bool()>>              reclaimers;

    bool segmented_compute_enabled() const override { return false; }
    bool prefetch_enabled() const override { return false; }
    void set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) override {
        reclaimers[owner] = std::move(reclaimer);
    }
    void remove_runtime_owner(uint64_t owner) override {
        reclaimers.erase(owner);
        residency.erase(owner);
    }
    bool fits_compute_backend_capacity(const DeviceMemoryRequest &, const std::vector<dade_tensor *> &) const override {
        return true;
    }
    bool assign_compute_backend(const std::vector<dade_tensor *> &, dade_backend *) override { return true; }
    bool prepare_params(const std::vector<dade_tensor *> &) override { return true; }
    void release_compute_backend_params(const std::vector<dade_tensor *> &) override {}
    void evict_compute_backend_params(const std::vector<dade_tensor *> &) override {}
    ComputeParamsInspection inspect_compute_backend_params(const std::vector<dade_tensor *> &) const override {
        return {};
    }
    void update_runtime_residency(uint64_t owner, dade_backend * backend, uint64_t bytes) override;
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest &, const std::vector<dade_tensor *> &,
                                         const std::vector<std::vector<dade_tensor *>> &,
                                         const std::vector<dade_tensor *> &) override {
        return true;
    }
    int  prefetch_params(uint64_t, const std::vector<dade_tensor *> &) override { return 1; }
    bool activate_prefetched_params(uint64_t, const std::vector<dade_tensor *> &) override { return true; }
    void clear_prefetched_params(uint64_t) override {}
    std::shared_ptr<dv::ComputeWorkspace> shared_compute_workspace(dade_backend * backend) override;
};

} // namespace dv_test
