// The full graph's tensor records, edited for one segment at a time.
//
// A segment graph is built over the full graph's own tensors. Before it runs,
// the tensors it reads from earlier segments must point at their copies in
// the graph-cut tensor cache and look like leaves, and the tensors it
// computes must be unplaced so that the segment's allocator places them;
// afterwards every node's topology must come back. The bindings record, once
// per computation, each node's operator, sources, view source and flags and
// the placement of every graph input that had one, and put them back
// (restore, and at destruction, so that an exception leaves nothing bound).
// Nothing else may use the graph while a segment runs.
#pragma once

#include "core/runner_cache.h"
#include "core/segment_plan.h"

#include "dade.h"
#include "dade-backend.h"

#include <unordered_map>

namespace dv {

class SegmentGraphBindings {
  public:
    struct ExternalBinding {
        dade_backend_buffer * buffer = nullptr;
        void *                data   = nullptr;
        void *                extra  = nullptr;
    };
    struct Topology {
        int32_t       op = 0;
        dade_tensor * src[DADE_MAX_SRC] = {};
        dade_tensor * view_src          = nullptr;
        int32_t       flags             = 0;
    };

    SegmentGraphBindings(GraphCutTensorCache & cache, const dade_graph_cut::Plan & plan, dade_cgraph * graph);
    ~SegmentGraphBindings();
    SegmentGraphBindings(const SegmentGraphBindings &)             = delete;
    SegmentGraphBindings & operator=(const SegmentGraphBindings &) = delete;

    // Topology back, the segment's inputs placed as recorded (graph inputs)
    // or unplaced (cut outputs), its nodes unplaced.
    void reset(const dade_graph_cut::Segment & segment);
    // Points the segment's cut-output inputs (and views inside the segment of
    // the same storage) at their cached copies; false, with an error naming
    // the input, when a copy is missing.
    bool bind_cached_inputs(const dade_graph_cut::Segment & segment, const char * desc);
    // Every node's topology back; placements are left to the next reset.
    void restore();

    GraphCutTensorCache &                              cache;
    dade_cgraph *                                      graph_;
    std::unordered_map<dade_tensor *, ExternalBinding> external;
    std::unordered_map<dade_tensor *, Topology>        topology;
};

} // namespace dv
