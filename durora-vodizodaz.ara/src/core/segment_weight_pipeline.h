// The weights of a cut computation, segment by segment.
//
// For each segment the pipeline knows the distinct weights it reads, has the
// residency manager prepare and pin them before the segment runs and release
// them afterwards, and, while a segment runs, starts the upload of the next
// segment's weights that this one does not already hold (one segment ahead),
// which that segment activates when it starts. It tells the manager which
// weights must stay while it makes room (the running segment's and the
// prefetched ones) and in which order the others may go (segment order).
// Any failure on the prefetch road only switches prefetching off for the
// rest of the computation; the weights are then prepared when needed.
#pragma once

#include "core/device_residency.h"
#include "core/segment_plan.h"

#include "dade.h"
#include "dade-backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

namespace dv {

class SegmentWeightPipeline {
  public:
    static constexpr uint64_t kNone = UINT64_MAX;

    SegmentWeightPipeline(const std::shared_ptr<DeviceResidencyManager> & manager, dade_backend * backend,
                          uint64_t owner, dade_cgraph * gf, const dade_graph_cut::Plan & plan,
                          const std::unordered_set<const dade_tensor *> & params, bool prefetch);
    ~SegmentWeightPipeline();
    SegmentWeightPipeline(const SegmentWeightPipeline &)             = delete;
    SegmentWeightPipeline & operator=(const SegmentWeightPipeline &) = delete;

    // Activates a prefetch for the segment, checks room with fits and pins
    // the segment's weights; false stops the computation.
    bool segment_start(size_t index, const std::function<bool()> & fits);
    void segment_end();
    // Starts the upload for the next segment that has weights while segment
    // index is about to run.
    void enqueue_next(size_t index, const DeviceMemoryRequest & request);
    bool ensure_segment_capacity(size_t index, const std::vector<DeviceMemoryRequest> & requests);
    void activate(size_t index);
    uint64_t                                next_parameter_segment(size_t index) const;
    std::vector<std::vector<dade_tensor *>> preferred_eviction_order() const;
    void clear();
    void disable();

    std::weak_ptr<DeviceResidencyManager>   manager;
    dade_backend *                          backend;
    uint64_t                                owner;
    std::vector<std::vector<dade_tensor *>> segment_params;
    std::vector<dade_tensor *>              prefetched_params;
    std::vector<dade_tensor *>              pinned_params_;
    uint64_t                                prefetched_segment = kNone;
    bool                                    enabled            = false;
};

} // namespace dv
