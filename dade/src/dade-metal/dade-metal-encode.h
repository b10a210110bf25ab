// The encoding driver: one encoder context walks one range of a graph's
// nodes, decides before each node whether a memory barrier must come
// first, lets the node's encoder absorb the nodes a fusion covers, and
// records what it dispatches. In this build the compute encoder is a
// recorder: each step is written down (node, label, barrier before,
// encoder and kernel, memory ranges) instead of being sent to a GPU, so a
// plan can be read back, replayed and checked.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dade-metal-common.h"
#include "dade-metal-device.h"
#include "dade-metal-fusion.h"

struct dade_cgraph;

// One dispatch as the encoder context decided it. The texts are the
// system's own (the encoder's and the label's), the chosen pipeline's name,
// which its library keeps for the device's life, or a kernel list the
// recording keeps (a copy of a recording reads the original's); the
// consumed nodes are kept once, in the recording's list.
struct dade_metal_encoded {
    int                       first          = -1;  // graph index of the first node consumed
    int                       n              = 0;   // nodes consumed (positions of the node list)
    bool                      barrier_before = false;
    std::string_view          label;    // "(concurrent)" or empty
    std::string_view          encoder;  // the operator's encoder, or "no encoder"
    std::string_view          kernel;   // the pipeline a product chose, when it did
    const dade_metal_fusion * fusion  = nullptr;
    size_t                    node_at = 0;  // the consumed nodes' graph indices in `dade_metal_encoder::node_ids`
};

// The compute encoder of this build: it records.
struct dade_metal_encoder {
    bool                            concurrent = false;
    const dade_cgraph *             graph      = nullptr;  // the graph the steps index
    std::vector<dade_metal_encoded> steps;
    std::vector<int>                node_ids;      // every step's consumed nodes, step after step
    std::deque<std::string>         texts;         // kernel lists of the nodes that dispatch several passes
    std::vector<std::string>        debug_groups;  // pushed group names, in order
    int                             barriers = 0;

    std::span<const int> nodes_of(const dade_metal_encoded & s) const {
        return {node_ids.data() + s.node_at, size_t(s.n)};
    }

    // What a step reads and writes, node by node (each node's sources, then
    // the node), as the driver checked it: worked out from the graph when
    // asked, since the tensors' places do not change while it is encoded.
    std::vector<dade_mem_range> ranges_of(const dade_metal_encoded & s) const;
};

struct dade_metal_op {
    dade_metal_device *      device      = nullptr;
    dade_metal_library *     library     = nullptr;
    dade_metal_encoder *     encoder     = nullptr;  // the caller's recorder
    dade_mem_ranges *        mem_ranges  = nullptr;  // owned
    dade_metal_fusion_info * fusion_info = nullptr;
    bool                     use_concurrency = false;
    bool                     use_capture     = false;
    int                      debug_graph     = 0;
    dade_cgraph *            graph           = nullptr;
    int                      idx_start       = 0;
    int                      idx_end         = 0;
    std::vector<int>         nodes;
};

dade_metal_op * dade_metal_op_init(dade_metal_device * device, dade_metal_encoder * encoder, dade_cgraph * graph,
                                   dade_metal_fusion_info * fusion_info, int idx_start, int idx_end,
                                   bool use_concurrency, bool use_capture, int debug_graph);
int  dade_metal_op_n_nodes(const dade_metal_op * op);
int  dade_metal_op_encode(dade_metal_op * op, int idx);
void dade_metal_op_free(dade_metal_op * op);
