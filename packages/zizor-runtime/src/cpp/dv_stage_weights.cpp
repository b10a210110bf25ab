// A stage's weight buffers and the residency answers its runners get.
//
// Weights are grouped into the fewest buffers the buffer type's size limit
// allows, filled in name order, so a stage costs a handful of device
// allocations; a tensor larger than the limit gets a buffer to itself.

#include "dv_stage_weights.h"

#include "dv_protocol.h"

#include "core/host_cache.h"

#include "dade-alloc.h"

namespace zedudud {

// Places a stage's weight tensors in device buffers that the manager owns and frees, and records
// the runtime sizes its runners report. allocate gathers tensors into a group and flush turns each
// group into one buffer, so the two share the group and its pending byte count. Runtime updates
// are kept per owner and backend, and a changed nonzero size also feeds the process-wide low mark
// of free memory.
std::atomic<uint64_t> g_live_free_low{ 0 };

void lower_live_free_low(uint64_t reading) {
    if (reading == 0) {
        return;
    }
    uint64_t cur = g_live_free_low.load();
    // A failed exchange reloads cur, so the test runs again on the value another thread stored,
    // and the loop ends once that value is nonzero and no higher than the reading.
    while ((cur == 0 || cur > reading) && !g_live_free_low.compare_exchange_weak(cur, reading)) {
    }
}

StageWeights::~StageWeights() {
    for (dade_backend_buffer_t b : buffers) {
        dade_backend_buffer_free(b);
    }
    buffers.clear();
    total = 0;
}

bool StageWeights::flush(std::vector<dade_tensor *> & group, uint64_t & pending, dade_backend_buffer_type_t buft,
                         dade_backend * backend, std::string & error) {
    if (group.empty()) {
        return true;
    }
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(buft, (size_t) pending);
    if (!buf) {
        error = "could not allocate a " + std::to_string(pending / 1048576) + " MB weights buffer on " +
                dade_backend_name(backend);
        return false;
    }
    dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Recorded before any tensor is placed, so the destructor frees the buffer even when a
    // placement below fails.
    buffers.push_back(buf);
    dade_tallocr talloc = dade_tallocr_new(buf);
    for (dade_tensor * t : group) {
        if (dade_tallocr_alloc(&talloc, t) != DADE_STATUS_SUCCESS) {
            error = std::string("could not place weight '") + dade_get_name(t) + "' in its buffer";
            return false;
        }
    }
    total += dade_backend_buffer_get_size(buf);
    group.clear();
    pending = 0;
    return true;
}

bool StageWeights::allocate(const std::map<std::string, dade_tensor *> & params, dade_backend * backend,
                            std::string & error) {
    dade_backend_buffer_type_t buft  = dade_backend_get_default_buffer_type(backend);
    const uint64_t             align = dade_backend_buft_get_alignment(buft);
    const uint64_t             max   = dade_backend_buft_get_max_size(buft);
    std::vector<dade_tensor *> group;
    uint64_t                   pending = 0;
    // std::map walks in ascending byte order of the names.
    for (const auto & kv : params) {
        dade_tensor * t = kv.second;
        // Tensors that already have data are skipped, so a repeated call places only new ones; a
        // view uses its source's storage.
        if (!t || t->data || t->view_src) {
            continue;
        }
        uint64_t size = dade_backend_buft_get_alloc_size(buft, t);
        // Rounds up to the alignment: with align 32, a size of 100 becomes 131 / 32 * 32 = 128.
        if (align > 1) {
            size = (size + align - 1) / align * align;
        }
        // With a maximum of 100, sizes 60, 30 and 20 give one buffer of 90, then one of 20.
        if (!group.empty() && pending + size > max) {
            if (!flush(group, pending, buft, backend, error)) {
                return false;
            }
        }
        group.push_back(t);
        pending += size;
    }
    // The last group is still pending here; with nothing to place, flush succeeds without a
    // buffer.
    return flush(group, pending, buft, backend, error);
}

uint64_t StageWeights::runtime_bytes() const {
    uint64_t sum = 0;
    for (const auto & kv : runtime) {
        sum += kv.second;
    }
    return sum;
}

void StageWeights::update_runtime_residency(uint64_t owner, dade_backend * backend, uint64_t bytes) {
    uint64_t & entry = runtime[{ owner, backend }];
    // The peak is the largest single report, not the largest sum across runners.
    runtime_peak     = std::max(runtime_peak, bytes);
    const uint64_t previous = entry;
    entry                   = bytes;
    // A new key starts at 0, so its first nonzero size counts as a change; repeats and releases to
    // 0 skip the device query.
    if (bytes != 0 && bytes != previous) {
        lower_live_free_low(dvproto::gpu_device_free_bytes());
    }
}

std::shared_ptr<dv::ComputeWorkspace> StageWeights::shared_compute_workspace(dade_backend * backend) {
    return host_shared<dv::ComputeWorkspace, dade_backend *>(
        backend, [backend]() { return std::make_shared<dv::ComputeWorkspace>(backend); });
}

std::shared_ptr<DeviceResidencyManager> make_stage_residency_manager() {
    return std::make_shared<StageWeights>();
}

bool allocate_stage_weights(const std::shared_ptr<DeviceResidencyManager> & manager,
                            const std::map<std::string, dade_tensor *> & params, dade_backend * backend,
                            std::string & error) {
    // A null manager also casts to null and gets the refusal below.
    auto * weights = dynamic_cast<StageWeights *>(manager.get());
    if (!weights) {
        error = "the manager is not one make_stage_residency_manager made";
        return false;
    }
    return weights->allocate(params, backend, error);
}

}  // namespace zedudud
