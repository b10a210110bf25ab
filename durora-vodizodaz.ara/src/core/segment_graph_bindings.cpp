// Segment graph bindings: recording, rebinding and restoring the full graph's
// tensor records around each segment.
#include "core/segment_graph_bindings.h"

#include "core/log.h"

namespace dv {

using dade_graph_cut::input_tensor;
using dade_graph_cut::Plan;
using dade_graph_cut::Segment;

namespace {

// Lets a single set of tensor records be run segment by segment. The constructor records the links
// of every node and the placement of graph inputs that already have a buffer. For each segment
// reset comes first and bind_cached_inputs second, because reset writes the recorded links over
// whatever the last binding changed. write_back restores links but not buffers or data, which
// unplace and the external map deal with. The destructor writes the links back once more, so the
// graph must outlive this object.
void write_back(dade_tensor * t, const SegmentGraphBindings::Topology & topo) {
    t->op = dade_op(topo.op);
    for (int s = 0; s < DADE_MAX_SRC; ++s) {
        t->src[s] = topo.src[s];
    }
    t->view_src = topo.view_src;
    t->flags    = topo.flags;
}

void unplace(dade_tensor * t) {
    t->buffer = nullptr;
    t->data   = nullptr;
    t->extra  = nullptr;
}

} // namespace

SegmentGraphBindings::SegmentGraphBindings(GraphCutTensorCache & cache, const Plan & plan, dade_cgraph * graph) :
    cache(cache),
    graph_(graph) {
    DADE_ASSERT(graph_ != nullptr);
    const int n_nodes = dade_graph_n_nodes(graph_);
    for (int i = 0; i < n_nodes; ++i) {
        dade_tensor * node = dade_graph_node(graph_, i);
        Topology      topo;
        topo.op = int32_t(node->op);
        for (int s = 0; s < DADE_MAX_SRC; ++s) {
            topo.src[s] = node->src[s];
        }
        topo.view_src = node->view_src;
        topo.flags    = node->flags;
        topology[node] = topo;
    }
    for (const Segment & segment : plan.segments) {
        for (const Segment::InputRef & input : segment.inputs) {
            if (input.kind != Segment::InputRef::GraphInput) {
                continue;
            }
            dade_tensor * t = input_tensor(graph_, input);
            // An input with no buffer at this point is left out of external, and reset then clears
            // its placement for each segment that reads it.
            if (t != nullptr && t->buffer != nullptr) {
                external[t] = { t->buffer, t->data, t->extra };
            }
        }
    }
}

SegmentGraphBindings::~SegmentGraphBindings() {
    restore();
}

void SegmentGraphBindings::reset(const Segment & segment) {
    // Every recorded node is written back, not just those of this segment, because the previous
    // binding changed nodes that this segment may not list.
    for (const auto & entry : topology) {
        write_back(entry.first, entry.second);
    }
    for (const Segment::InputRef & input : segment.inputs) {
        dade_tensor * t = input_tensor(graph_, input);
        if (t == nullptr) {
            continue;
        }
        switch (input.kind) {
            case Segment::InputRef::GraphInput: {
                const auto it = external.find(t);
                if (it != external.end()) {
                    t->buffer = it->second.buffer;
                    t->data   = it->second.data;
                    t->extra  = it->second.extra;
                } else {
                    // Clears any address left from an earlier segment, which would otherwise look
                    // like a valid placement.
                    unplace(t);
                }
                break;
            }
            case Segment::InputRef::CutOutput:
                unplace(t);
                break;
            // Parameters keep the placement they have; clearing it would detach them from their
            // weights.
            case Segment::InputRef::Parameter:
                break;
        }
    }
    for (int32_t index : segment.nodes) {
        if (dade_tensor * node = dade_graph_node(graph_, index)) {
            unplace(node);
        }
    }
}

bool SegmentGraphBindings::bind_cached_inputs(const Segment & segment, const char * desc) {
    // recorded view source -> the cached copy that now stands for it
    std::unordered_map<dade_tensor *, dade_tensor *> redirected;
    for (const Segment::InputRef & input : segment.inputs) {
        if (input.kind != Segment::InputRef::CutOutput) {
            continue;
        }
        dade_tensor * t = input_tensor(graph_, input);
        if (t == nullptr) {
            continue;
        }
        dade_tensor * copy = cache.get(input.name);
        if (copy == nullptr) {
            LOG_ERROR("%s missing graph cut cache tensor: %s", desc, input.name.c_str());
            // Inputs handled before the missing one stay bound; the next reset or restore puts
            // their links back.
            return false;
        }
        if (t->view_src != nullptr) {
            // The recorded source is remembered because other nodes of the segment may view the
            // same tensor and have to follow it to the copy.
            if (dade_tensor * recorded = topology.at(t).view_src) {
                redirected[recorded] = copy;
            }
            t->view_src = copy;
            t->buffer   = nullptr;
            // A view keeps its offset into the copy: with copy data at 4096 and view_offs 256,
            // data becomes 4352. A copy with no data address gives null, not a bare offset.
            t->data     = copy->data ? static_cast<char *>(copy->data) + t->view_offs : nullptr;
        } else {
            t->buffer = copy->buffer;
            t->data   = copy->data;
        }
        t->extra = copy->extra;
        // With no operator and no sources the tensor acts as an input holding finished values, and
        // no longer leads back to the nodes that computed it in an earlier segment.
        t->op    = DADE_OP_NONE;
        for (int s = 0; s < DADE_MAX_SRC; ++s) {
            t->src[s] = nullptr;
        }
    }
    for (int32_t index : segment.nodes) {
        dade_tensor * node = dade_graph_node(graph_, index);
        if (node == nullptr) {
            continue;
        }
        // The recorded source is looked up, not the current one, since redirected is keyed by the
        // links as they were at construction. If a cut output and a node both viewed x, the node
        // now views the copy that replaced x.
        dade_tensor * recorded = topology.at(node).view_src;
        const auto    it       = recorded ? redirected.find(recorded) : redirected.end();
        if (it != redirected.end()) {
            node->view_src = it->second;
        }
    }
    return true;
}

void SegmentGraphBindings::restore() {
    // Links alone go back; buffer, data and extra keep whatever the last segment left in them.
    for (const auto & entry : topology) {
        write_back(entry.first, entry.second);
    }
}

} // namespace dv
