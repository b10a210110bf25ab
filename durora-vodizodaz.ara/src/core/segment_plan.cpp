// Accessors of plan records, segment graphs and the two dry-run measures.
//
// Both measures make the tensors whose memory is not the compute buffer's
// look placed (data set to the placeholder address 1, which the graph
// allocator leaves alone), plan the graph without allocating and then give
// every such tensor its buffer, data and extra back, and the segment measure
// also the flags that building the segment graph set.
#include "core/segment_plan.h"

#include "core/graph_cut.h"

#include "dade-alloc.h"
#include "dade-impl.h"

#include <unordered_map>

namespace dv::dade_graph_cut {

// The kind picks the index: a cut output is looked up by node position, everything else by leaf
// position. The unset value -1 fails the range check, so an input whose node_index was not filled
// in comes back as null instead of reading before the array.
dade_tensor * input_tensor(dade_cgraph * gf, const Segment::InputRef & input) {
    DADE_ASSERT(gf != nullptr);
    if (input.kind == Segment::InputRef::CutOutput) {
        if (input.node_index < 0 || input.node_index >= gf->n_nodes) {
            return nullptr;
        }
        return gf->nodes[input.node_index];
    }
    return leaf_tensor(gf, input.leaf_index);
}

// Here i counts within segment.outputs and is not a node position. With outputs {7, 12}, i = 1
// gives node 12 and i = 2 gives null; a stored position that gf does not have gives null as well.
dade_tensor * output_tensor(dade_cgraph * gf, const Segment & segment, size_t i) {
    DADE_ASSERT(gf != nullptr);
    if (i >= segment.outputs.size()) {
        return nullptr;
    }
    const int32_t index = segment.outputs[i];
    if (index < 0 || index >= gf->n_nodes) {
        return nullptr;
    }
    return gf->nodes[index];
}

std::vector<dade_tensor *> param_tensors(dade_cgraph * gf, const Segment & segment) {
    DADE_ASSERT(gf != nullptr);
    std::vector<dade_tensor *>              out;
    std::unordered_set<const dade_tensor *> seen;
    for (const auto & input : segment.inputs) {
        if (input.kind != Segment::InputRef::Parameter) {
            continue;
        }
        dade_tensor * t = leaf_tensor(gf, input.leaf_index);
        // Inputs that do not resolve are left out, so the result can be shorter than the list of
        // parameter inputs and its positions do not match theirs.
        if (t != nullptr && seen.insert(t).second) {
            out.push_back(t);
        }
    }
    return out;
}

dade_cgraph * build_segment_graph(dade_cgraph * gf, const Segment & segment, dade_context ** graph_ctx_out,
                                  std::vector<std::max_align_t> * memory) {
    DADE_ASSERT(gf != nullptr);
    DADE_ASSERT(graph_ctx_out != nullptr);

    std::vector<dade_tensor *>              leaves;
    std::unordered_set<const dade_tensor *> seen;
    // Null sources and repeats are dropped here, so the loops below can pass in whole source
    // arrays unchecked.
    auto add_leaf = [&](dade_tensor * t) {
        if (t != nullptr && seen.insert(t).second) {
            leaves.push_back(t);
        }
    };
    // The declared inputs go in first and keep their order at the front of the leaves. Cut outputs
    // are nodes of gf, but here they become leaves, which is what ends this graph at the segment's
    // border.
    for (const auto & input : segment.inputs) {
        add_leaf(input_tensor(gf, input));
    }
    // Marking the segment's own nodes as seen before the source scan keeps a node that feeds
    // another node of the segment out of the leaves. Scanning first would list it both as leaf and
    // as node.
    for (int32_t index : segment.nodes) {
        seen.insert(dade_graph_node(gf, index));
    }
    for (int32_t index : segment.nodes) {
        dade_tensor * node = dade_graph_node(gf, index);
        for (int s = 0; s < DADE_MAX_SRC; ++s) {
            add_leaf(node->src[s]);
        }
        add_leaf(node->view_src);
    }
    // The list grows while it is walked, so the loop goes by index and reads the size again each
    // round. A view of a view is thus followed to its root: the first view adds the second, whose
    // turn then adds the root.
    for (size_t k = 0; k < leaves.size(); ++k) {
        add_leaf(leaves[k]->view_src);
    }

    // The graph has a fixed capacity, so it is sized from the final leaf and node counts; leaves
    // must not be added after this point.
    const size_t      size = leaves.size() + segment.nodes.size() + 8;
    dade_init_params  ip   = { dade_graph_overhead_custom(size, false) + 1024, nullptr, true };
    if (memory != nullptr) {
        // Rounds the byte count up to whole aligned words: with 16-byte words, 1000 bytes need 63
        // words, or 1008 bytes. The vector grows but does not shrink, and the context is then
        // given all of it. Resizing may move the storage, hence the rule that an earlier context
        // in it is freed first.
        const size_t words = (ip.mem_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        if (memory->size() < words) {
            memory->resize(words);
        }
        ip.mem_size   = memory->size() * sizeof(std::max_align_t);
        ip.mem_buffer = memory->data();
    }
    dade_context *    graph_ctx = dade_init(ip);
    DADE_ASSERT(graph_ctx != nullptr);
    dade_cgraph * segment_graph = dade_new_graph_custom(graph_ctx, size, false);
    DADE_ASSERT(segment_graph != nullptr);

    // Leaves are written straight into the array, so the sources that a cut output still has from
    // the full graph are not followed.
    for (dade_tensor * leaf : leaves) {
        DADE_ASSERT(segment_graph->n_leafs < segment_graph->size);
        segment_graph->leafs[segment_graph->n_leafs++] = leaf;
    }
    // These flags land on the full graph's tensors and outlive the segment graph. A caller that
    // needs the old flags must save them before calling, as measure_segment_compute_buffer does.
    for (int32_t index : segment.outputs) {
        dade_tensor * out = dade_graph_node(gf, index);
        dade_set_output(out);
        if (out->view_src != nullptr) {
            dade_set_output(out->view_src);
        }
    }
    // Segment nodes are stored by ascending position, so they run in the same relative order as in
    // the full graph.
    for (int32_t index : segment.nodes) {
        dade_graph_add_node(segment_graph, dade_graph_node(gf, index));
    }
    *graph_ctx_out = graph_ctx;
    return segment_graph;
}

namespace {

// Tensors made to look placed for one measurement, restored on destruction.
class PlacedTensors {
  public:
    ~PlacedTensors() {
        for (const Saved & s : saved_) {
            s.tensor->buffer = s.buffer;
            s.tensor->data   = s.data;
            s.tensor->extra  = s.extra;
        }
    }

    // A tensor is saved the first time it is met. Saving it again would record the placeholder as
    // its data, and the destructor, which runs through the list in order, would leave that address
    // behind.
    void place(dade_tensor * t) {
        if (t == nullptr || !seen_.insert(t).second) {
            return;
        }
        saved_.push_back({ t, t->buffer, t->data, t->extra });
        t->data = reinterpret_cast<void *>(uintptr_t(1));
    }

  private:
    struct Saved {
        dade_tensor *         tensor;
        dade_backend_buffer * buffer;
        void *                data;
        void *                extra;
    };
    std::vector<Saved>                saved_;
    std::unordered_set<dade_tensor *> seen_;
};

// The allocator lives for this one measurement and is freed before the size is returned, so
// nothing is shared between measurements.
uint64_t dry_run(dade_backend_t backend, dade_cgraph * graph) {
    dade_gallocr_t galloc = dade_gallocr_new(dade_backend_get_default_buffer_type(backend));
    size_t         size   = 0;
    dade_gallocr_reserve_n_size(galloc, graph, nullptr, nullptr, &size);
    dade_gallocr_free(galloc);
    return uint64_t(size);
}

} // namespace

uint64_t measure_segment_compute_buffer(dade_backend_t backend, dade_cgraph * gf, const Segment & segment) {
    DADE_ASSERT(backend != nullptr);
    DADE_ASSERT(gf != nullptr);
    if (segment.nodes.empty()) {
        return 0;
    }

    // restored last, after the flags
    PlacedTensors placed;
    // Graph inputs are skipped and stay unplaced, so their bytes count towards the segment's
    // buffer, while cut outputs and parameters do not. A view's source is placed with it, since
    // the view's memory belongs to that source.
    for (const auto & input : segment.inputs) {
        if (input.kind == Segment::InputRef::GraphInput) {
            continue;
        }
        dade_tensor * t = input_tensor(gf, input);
        if (t != nullptr) {
            placed.place(t);
            placed.place(t->view_src);
        }
    }

    std::vector<std::pair<dade_tensor *, int32_t>> flags;
    std::unordered_set<dade_tensor *>              flagged;
    auto remember = [&](dade_tensor * t) {
        if (t != nullptr && flagged.insert(t).second) {
            flags.emplace_back(t, t->flags);
        }
    };
    // Must come before build_segment_graph, which sets the output flag on exactly these tensors
    // and their view sources.
    for (int32_t index : segment.outputs) {
        dade_tensor * out = dade_graph_node(gf, index);
        remember(out);
        remember(out->view_src);
    }

    dade_context * graph_ctx     = nullptr;
    dade_cgraph *  segment_graph = build_segment_graph(gf, segment, &graph_ctx);
    const uint64_t bytes         = dry_run(backend, segment_graph);
    dade_free(graph_ctx);

    // Put back after the dry run, so that the measured graph carries the output marks the segment
    // graph was built with.
    for (const auto & f : flags) {
        f.first->flags = f.second;
    }
    return bytes;
}

uint64_t measure_graph_compute_buffer(dade_backend_t backend, dade_cgraph * gf, const ParamSet & params) {
    DADE_ASSERT(backend != nullptr);
    DADE_ASSERT(gf != nullptr);
    PlacedTensors placed;
    for (int i = 0; i < gf->n_leafs; ++i) {
        dade_tensor * leaf = gf->leafs[i];
        if (leaf == nullptr) {
            continue;
        }
        // Leaves that are neither parameters nor direct views of one stay unplaced and are
        // counted. No segment graph is built here, so there are no flags to save.
        if (params.count(leaf) || (leaf->view_src != nullptr && params.count(leaf->view_src))) {
            placed.place(leaf);
            placed.place(leaf->view_src);
        }
    }
    return dry_run(backend, gf);
}

} // namespace dv::dade_graph_cut
