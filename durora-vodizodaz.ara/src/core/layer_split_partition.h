// Layer split over several GPUs: the segments of a cut graph go to the
// backends in order, the primary first, each backend taking consecutive
// segments while the weights those segments read first fit under its limit.
// A weight belongs to the first segment that reads it and is placed on the
// backend that runs that segment; every node of a segment runs there.
//
// Placements outlive one call: a weight keeps the backend it got until the
// runner forgets its map (new runtime backends or split settings). When
// every weight of a graph is placed already, nothing is decided again and
// no limit is checked.
#pragma once

#include "core/segment_plan.h"

#include "dade.h"
#include "dade-backend.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dv {

// One entry per backend of the split, in the order of the backend list.
struct GraphCutLayerSplitAssignment {
    std::vector<std::vector<dade_tensor *>>                 backend_params;  // in placement order
    std::vector<int64_t>                                    backend_bytes;
    std::vector<uint64_t>                                   segment_begin;  // segment_count: none
    std::vector<uint64_t>                                   segment_end;    // one past the last
    std::unordered_map<const dade_tensor *, dade_backend *> node_backends;
    uint64_t                                                segment_count = 0;
    bool                                                    changed       = false;  // a weight got its first backend
};

// split_backends: the primary, then the runtime backends. backend_vram_limits
// [k] limits backend k (0: none); max_graph_vram_bytes limits the primary when
// that list is empty. param_backends is read and extended; on failure it keeps
// what was added and *assignment_out is left alone.
bool partition_graph_cut_layer_split(const char * desc, dade_cgraph * gf, const dade_graph_cut::Plan & plan,
                                     const std::vector<dade_backend *> & split_backends,
                                     const std::vector<size_t> & backend_vram_limits, size_t max_graph_vram_bytes,
                                     std::unordered_map<const dade_tensor *, dade_backend *> & param_backends,
                                     const std::function<dade_tensor *(dade_tensor *)> & canonical_param_tensor,
                                     GraphCutLayerSplitAssignment * assignment_out);

// One line per backend that received weights: information level when the
// assignment changed something, debug otherwise.
void log_graph_cut_layer_split_assignment(const char * desc, const std::vector<dade_backend *> & split_backends,
                                          const GraphCutLayerSplitAssignment & assignment);

// The backend's device name, else the backend's name, else "unknown".
std::string layer_split_backend_device_display_name(dade_backend * backend);

// The block number of a weight name ("...transformer_blocks.12.attn..." gives
// 12), or -1 (UNet names, no numbered block).
int layer_split_tensor_block_index(const std::string & name);

} // namespace dv
