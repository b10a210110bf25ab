// The encoding driver: one encoder context walks one range of a graph's
// nodes, decides before each node whether a memory barrier must come
// first, lets the node's encoder absorb the nodes a fusion covers, and
// records what it dispatches. In this build the compute encoder is a
// recorder: each step is written down (node, label, barrier before,
// encoder and kernel, memory ranges) instead of being sent to a GPU, so a
// plan can be read back, replayed and checked.
#pragma once

#include "dade-metal-common.h"
#include "dade-metal-device.h"
#include "dade-metal-fusion.h"

#include <string>
#include <vector>

struct dade_cgraph;

// One dispatch as the encoder context decided it.
struct dade_metal_encoded {
    int                         first = -1;  // graph index of the first node consumed
    int                         n     = 0;   // nodes consumed (positions of the node list)
    std::vector<int>            nodes;       // graph indices of the consumed nodes
    bool                        barrier_before = false;
    std::string                 label;       // "(concurrent)" or empty
    std::string                 encoder;     // the operator's encoder, or "no encoder"
    std::string                 kernel;      // the pipeline a product chose, when it did
    const dade_metal_fusion *   fusion = nullptr;
    std::vector<dade_mem_range> ranges;      // what the step reads and writes
};

// The compute encoder of this build: it records.
struct dade_metal_encoder {
    bool                             concurrent = false;
    std::vector<dade_metal_encoded>  steps;
    std::vector<std::string>         debug_groups;  // pushed group names, in order
    int                              barriers = 0;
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
