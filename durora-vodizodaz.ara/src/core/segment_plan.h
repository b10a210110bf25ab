// Segment plans: how one graph of a runner runs in pieces.
//
// A plan names the nodes each segment computes, what it reads from outside
// (graph inputs, parameters, outputs of earlier segments) and which of its
// nodes it hands on, by node and leaf positions and names only, never by
// pointer: a plan built for one graph drives every later graph of the same
// layout. The segments are the model's cut groups in the order of each
// group's first marker, then a closing segment for the rest of the graph.
#pragma once

#include "dade.h"
#include "dade-backend.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace dv::dade_graph_cut {

// The runner's parameter tensors.
using ParamSet = std::unordered_set<const dade_tensor *>;

inline constexpr const char kFinalSegmentName[]  = "dade_runner.final";
inline constexpr const char kFinalResultName[]   = "dade_runner_final_result_tensor";

struct Segment {
    struct InputRef {
        enum Kind : int32_t {
            GraphInput = 0,  // filled by the runner, or a constant
            CutOutput  = 1,  // output of an earlier segment
            Parameter  = 2,  // a parameter of the runner, or a view of one
        };
        Kind        kind       = GraphInput;
        std::string name;             // "<tensor@%p>" for a tensor without a name
        int32_t     leaf_index = -1;  // -1: not a leaf
        int32_t     node_index = -1;  // -1: not a node
    };

    uint64_t                        compute_bytes = 0;
    std::string                     name;
    std::vector<int32_t>            nodes;    // ascending
    std::vector<int32_t>            outputs;  // in the order they were found
    std::vector<InputRef>           inputs;   // by kind, then name
    std::unordered_set<std::string> needed_after;      // cut outputs later segments read
    std::unordered_set<std::string> needed_from_here;  // ... read by this segment or a later one
};

struct Plan {
    bool                                     built              = false;
    bool                                     has_cuts           = false;
    bool                                     valid              = true;
    uint64_t                                 full_compute_bytes = 0;
    std::vector<uint64_t>                    layout;  // without placement; empty for a graph without nodes
    std::vector<std::string>                 leaf_names;
    std::vector<std::pair<int32_t, std::string>> cut_nodes;  // marker nodes in node order
    std::vector<Segment>                     segments;
};

// The tensor an input refers to in gf; null when its index does not fit.
dade_tensor * input_tensor(dade_cgraph * gf, const Segment::InputRef & input);
dade_tensor * output_tensor(dade_cgraph * gf, const Segment & segment, size_t i);
// Distinct leaves of the segment's parameter inputs, in input order.
std::vector<dade_tensor *> param_tensors(dade_cgraph * gf, const Segment & segment);

// A graph computing the segment alone, over the full graph's own tensors; it
// marks the segment's outputs (and their view sources) as graph outputs. The
// caller frees *graph_ctx_out. With memory, the context lives in it (grown
// when too small) and must be freed before memory is used again or dropped:
// the tensor library takes a context's own memory from the system and gives
// it back on free, which for a run of small segment graphs costs more than
// building them.
dade_cgraph * build_segment_graph(dade_cgraph * gf, const Segment & segment, dade_context ** graph_ctx_out,
                                  std::vector<std::max_align_t> * memory = nullptr);

// Compute-buffer bytes on the backend's default buffer type, planned without
// allocating; parameters (and for a segment its cut inputs) count as placed.
// Every tensor is left as it was found.
uint64_t measure_segment_compute_buffer(dade_backend_t backend, dade_cgraph * gf, const Segment & segment);
uint64_t measure_graph_compute_buffer(dade_backend_t backend, dade_cgraph * gf, const ParamSet & params);

// The plan of gf's cut markers, measured and validated. label (the runner's
// description, may be null) begins the warning of a plan that fails
// validation.
Plan build_plan(dade_backend_t backend, dade_cgraph * gf, const ParamSet & params, const char * label);

// The reason a plan with cuts cannot drive segmented execution, or empty
// when it can.
std::string validate_plan(const Plan & plan, int n_nodes, int n_leafs);

} // namespace dv::dade_graph_cut
