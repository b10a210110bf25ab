// The staged families' residency manager of the runner tests.
#include "stage_weights_fake.h"

#include "recording_residency.h"

#include "core/host_cache.h"

namespace dv_test {

// Keeps runtime byte counts under the same rules as the recording manager, and looks up compute
// workspaces by backend pointer, passing a lambda that can build one for that backend.
void FakeStageWeights::update_runtime_residency(uint64_t owner, dade_backend * backend, uint64_t bytes) {
    record_residency(residency, owner, backend, bytes);
}

std::shared_ptr<dv::ComputeWorkspace> FakeStageWeights::shared_compute_workspace(dade_backend * backend) {
    return host_shared<dv::ComputeWorkspace, dade_backend *>(
        backend, [backend]() { return std::make_shared<dv::ComputeWorkspace>(backend); });
}

} // namespace dv_test
