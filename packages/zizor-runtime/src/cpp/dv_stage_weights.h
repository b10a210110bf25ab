// The residency manager of one stage. A stage's weights are admitted
// against free device memory once, at load, and then stay resident on the
// stage backend until the stage goes: `StageWeights` places them in a few
// buffers of its own and answers every residency question of the runners
// as if everything were resident and nothing had to be done. It keeps the
// runtime sizes that the stage reports show, and hands every runner on one
// backend the same compute workspace.
#pragma once

#include "core/compute_workspace.h"
#include "core/device_residency.h"

#include "dade-backend.h"

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zedudud {

// The lowest free device reading taken at any runtime-size update of any
// stage since all stages were last dropped; 0 = none. Lowered only by
// compare-and-swap, so concurrent updates never raise it.
extern std::atomic<uint64_t> g_live_free_low;

// Lowers g_live_free_low to `reading` when it is 0 or higher; 0 does nothing.
void lower_live_free_low(uint64_t reading);

class StageWeights : public DeviceResidencyManager {
  public:
    using RuntimeKey = std::pair<uint64_t, dade_backend *>;

    std::vector<dade_backend_buffer_t> buffers;  // allocation order, owned
    uint64_t                           total        = 0;
    uint64_t                           runtime_peak = 0;
    std::map<RuntimeKey, uint64_t>     runtime;

    StageWeights() = default;
    ~StageWeights() override;
    StageWeights(const StageWeights &)             = delete;
    StageWeights & operator=(const StageWeights &) = delete;

    // Places every tensor of the map that has no data and is no view in new
    // weight buffers on the backend, in name order, each buffer at most the
    // buffer type's maximum size unless one tensor alone is larger.
    bool allocate(const std::map<std::string, dade_tensor *> & params, dade_backend * backend, std::string & error);

    // Sum of the current runtime sizes.
    uint64_t runtime_bytes() const;

    bool segmented_compute_enabled() const override { return false; }
    bool prefetch_enabled() const override { return false; }
    void set_workspace_reclaimer(uint64_t, std::function<bool()>) override {}
    void remove_runtime_owner(uint64_t) override {}
    bool fits_compute_backend_capacity(const DeviceMemoryRequest &, const std::vector<dade_tensor *> &) const override {
        return true;
    }
    bool assign_compute_backend(const std::vector<dade_tensor *> &, dade_backend *) override { return true; }
    dade_tensor * resolve_param_tensor(dade_tensor *) const override { return nullptr; }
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
    // 1: nothing to prefetch.
    int  prefetch_params(uint64_t, const std::vector<dade_tensor *> &) override { return 1; }
    bool activate_prefetched_params(uint64_t, const std::vector<dade_tensor *> &) override { return true; }
    void clear_prefetched_params(uint64_t) override {}
    std::shared_ptr<dv::ComputeWorkspace> shared_compute_workspace(dade_backend * backend) override;

  private:
    bool flush(std::vector<dade_tensor *> & group, uint64_t & pending, dade_backend_buffer_type_t buft,
               dade_backend * backend, std::string & error);
};

// A new, empty StageWeights, for callers outside the registry.
std::shared_ptr<DeviceResidencyManager> make_stage_residency_manager();
// `allocate` of a manager that make_stage_residency_manager made; any other
// manager answers false with the reason.
bool allocate_stage_weights(const std::shared_ptr<DeviceResidencyManager> & manager,
                            const std::map<std::string, dade_tensor *> & params, dade_backend * backend,
                            std::string & error);

}  // namespace zedudud
