// Segment weight pipeline: per-segment preparation and release of weights and
// a prefetch one segment deep.
#include "core/segment_weight_pipeline.h"

#include <algorithm>

namespace dv {

SegmentWeightPipeline::SegmentWeightPipeline(const std::shared_ptr<DeviceResidencyManager> & manager,
                                             dade_backend * backend, uint64_t owner, dade_cgraph * gf,
                                             const dade_graph_cut::Plan & plan,
                                             const std::unordered_set<const dade_tensor *> & params, bool prefetch) :
    manager(manager),
    backend(backend),
    owner(owner),
    enabled(manager != nullptr && prefetch) {
    segment_params.resize(plan.segments.size());
    for (size_t g = 0; g < plan.segments.size(); ++g) {
        std::vector<dade_tensor *> & list = segment_params[g];
        // A leaf may be a view of a weight, so the view chain is followed up to a tensor in
        // params. Two views of one weight give one entry, and a chain that ends without reaching a
        // parameter adds nothing.
        for (dade_tensor * leaf : dade_graph_cut::param_tensors(gf, plan.segments[g])) {
            dade_tensor * p = leaf;
            while (p != nullptr && params.count(p) == 0) {
                p = p->view_src;
            }
            if (p != nullptr && std::find(list.begin(), list.end(), p) == list.end()) {
                list.push_back(p);
            }
        }
    }
}

// Lets go of pins left by a segment that did not reach segment_end, then of any prefetch under
// this owner. The manager is held weakly, so each step first checks that it still exists.
SegmentWeightPipeline::~SegmentWeightPipeline() {
    if (auto m = manager.lock()) {
        m->release_compute_backend_params(pinned_params_);
    }
    pinned_params_.clear();
    if (auto m = manager.lock()) {
        m->clear_prefetched_params(owner);
    }
}

// Each successful start must be matched by segment_end before the next one, which the first
// assertion checks. When it returns false nothing is recorded as pinned.
bool SegmentWeightPipeline::segment_start(size_t index, const std::function<bool()> & fits) {
    DADE_ASSERT(pinned_params_.empty());
    DADE_ASSERT(index < segment_params.size());
    // Comes before fits, so that the capacity check sees the prefetched weights already handed
    // over or dropped.
    activate(index);
    if (!fits()) {
        return false;
    }
    const std::vector<dade_tensor *> & params = segment_params[index];
    if (auto m = manager.lock()) {
        if (!m->prepare_params(params)) {
            return false;
        }
        // Recorded after preparation has succeeded, so segment_end releases exactly what was
        // prepared.
        pinned_params_ = params;
        return true;
    }
    // With the manager gone, a segment can still start if it needs no parameters.
    return params.empty();
}

void SegmentWeightPipeline::segment_end() {
    if (auto m = manager.lock()) {
        m->release_compute_backend_params(pinned_params_);
    }
    pinned_params_.clear();
}

void SegmentWeightPipeline::activate(size_t index) {
    // A prefetch for a later segment is left waiting. If segment 3 has no parameters, the weights
    // fetched during segment 2 for segment 4 survive the start of segment 3.
    if (!enabled || prefetched_segment != index) {
        return;
    }
    auto m = manager.lock();
    if (m && m->activate_prefetched_params(owner, prefetched_params)) {
        prefetched_params.clear();
        prefetched_segment = kNone;
        return;
    }
    // A failed activation drops the prefetch and turns prefetching off, but does not fail the
    // segment: segment_start goes on to prepare the full list itself.
    if (m) {
        m->clear_prefetched_params(owner);
    }
    prefetched_params.clear();
    prefetched_segment = kNone;
    enabled            = false;
}

void SegmentWeightPipeline::enqueue_next(size_t index, const DeviceMemoryRequest & request) {
    // One prefetch at a time: while one is waiting for its segment, no other is queued.
    if (!enabled || prefetched_segment != kNone) {
        return;
    }
    const uint64_t next = next_parameter_segment(index);
    if (next == kNone) {
        return;
    }
    const std::vector<dade_tensor *> & current = segment_params[index];
    std::vector<dade_tensor *>         wanted;
    // Weights the running segment shares with the next are left out: with {a, b} now and {b, c}
    // next, c alone is fetched.
    for (dade_tensor * p : segment_params[next]) {
        if (std::find(current.begin(), current.end(), p) == current.end()) {
            wanted.push_back(p);
        }
    }
    if (wanted.empty()) {
        return;
    }
    auto m = manager.lock();
    if (!m) {
        disable();
        return;
    }
    const ComputeParamsInspection inspection = m->inspect_compute_backend_params(wanted);
    if (inspection.missing_bytes == 0) {
        return;
    }
    if (!inspection.async_upload) {
        disable();
        return;
    }
    DeviceMemoryRequest room = request;
    room.backend             = backend;
    room.owner               = owner;
    // Making room must not push out the weights in use now, nor those about to be fetched.
    std::vector<dade_tensor *> protect = current;
    protect.insert(protect.end(), wanted.begin(), wanted.end());
    if (!m->ensure_compute_backend_capacity(room, wanted, preferred_eviction_order(), protect)) {
        disable();
        return;
    }
    const int result = m->prefetch_params(owner, wanted);
    // The prefetch is recorded on 0 alone. A result of 1 records nothing but leaves prefetching on
    // for later segments; any other value turns it off.
    if (result == 0) {
        prefetched_params  = std::move(wanted);
        prefetched_segment = next;
    } else if (result != 1) {
        disable();
    }
}

// Requests are met in order and the first failure ends the loop, without undoing the room made for
// earlier ones.
bool SegmentWeightPipeline::ensure_segment_capacity(size_t index, const std::vector<DeviceMemoryRequest> & requests) {
    if (index >= segment_params.size()) {
        return false;
    }
    const std::vector<dade_tensor *> & params = segment_params[index];
    auto                               m      = manager.lock();
    if (!m) {
        return params.empty();
    }
    std::vector<dade_tensor *> protect = params;
    // Weights already fetched for a later segment are protected too, so making room here does not
    // undo the prefetch.
    protect.insert(protect.end(), prefetched_params.begin(), prefetched_params.end());
    if (requests.empty()) {
        return true;
    }
    const auto order = preferred_eviction_order();
    for (const DeviceMemoryRequest & request : requests) {
        if (!m->ensure_compute_backend_capacity(request, params, order, protect)) {
            return false;
        }
    }
    return true;
}

// Segments without parameters are skipped: with list sizes 2, 0, 3, index 0 gives 2 and index 2
// gives kNone.
uint64_t SegmentWeightPipeline::next_parameter_segment(size_t index) const {
    for (size_t g = index + 1; g < segment_params.size(); ++g) {
        if (!segment_params[g].empty()) {
            return g;
        }
    }
    return kNone;
}

std::vector<std::vector<dade_tensor *>> SegmentWeightPipeline::preferred_eviction_order() const {
    return segment_params;
}

// Drops the waiting prefetch but leaves the running segment's pins and the enabled flag alone.
void SegmentWeightPipeline::clear() {
    if (auto m = manager.lock()) {
        m->clear_prefetched_params(owner);
    }
    prefetched_params.clear();
    prefetched_segment = kNone;
}

// Used when a prefetch cannot be carried out; later calls to enqueue_next then return at once, and
// weights are loaded at each segment's start.
void SegmentWeightPipeline::disable() {
    clear();
    enabled = false;
}

} // namespace dv
