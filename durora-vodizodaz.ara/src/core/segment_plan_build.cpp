// Building a segment plan from a graph's cut markers, and its validation.
//
// Each segment is found by walking back from its outputs through the nodes'
// sources. The walk stops at outputs of earlier segments (cut inputs, read
// from the graph-cut cache) and at tensors that are not nodes (parameters and
// graph inputs); any other node two segments need is computed in both.
#include "core/segment_plan.h"

#include "core/graph_cut.h"
#include "core/log.h"

#include "dade-impl.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

namespace dv::dade_graph_cut {

namespace {

using NodeIndex = std::unordered_map<const dade_tensor *, int32_t>;

// The name array may be filled to its last byte without a terminator, so the length is bounded by
// its size. Unnamed tensors get their address as name, which keeps two of them in one graph apart
// in the name sets and in the sort.
std::string input_name(const dade_tensor * t) {
    if (t->name[0] != '\0') {
        return std::string(t->name, strnlen(t->name, sizeof(t->name)));
    }
    char buf[64];
    snprintf(buf, sizeof buf, "<tensor@%p>", static_cast<const void *>(t));
    return buf;
}

// A linear search, run once for each distinct outside tensor of a segment. A result of -1 is
// stored as it is and later makes validate_plan reject the plan.
int32_t leaf_position(dade_cgraph * gf, const dade_tensor * t) {
    for (int i = 0; i < gf->n_leafs; ++i) {
        if (gf->leafs[i] == t) {
            return i;
        }
    }
    return -1;
}

// Fills in a segment that arrives with its name and outputs, then moves it into the plan. Segments
// must be built in running order, because covered has to hold the outputs of the earlier ones.
// Example: with output 9, covered {4}, node 9 reading 7 and 4, and node 7 reading a weight, the
// nodes become {7, 9} and the inputs cut output 4 and the weight.
void build_segment(dade_cgraph * gf, Plan & plan, Segment & segment, const NodeIndex & node_index,
                   std::unordered_set<int32_t> & covered, dade_backend_t backend, const ParamSet & params) {
    std::vector<dade_tensor *> stack;
    for (int32_t index : segment.outputs) {
        dade_tensor * out = dade_graph_node(gf, index);
        if (out != nullptr) {
            stack.push_back(out);
        }
    }

    // An ordered set, because the walk meets nodes from the outputs backwards while the segment
    // has to list them by ascending position.
    std::set<int32_t>                       nodes;
    std::unordered_set<const dade_tensor *> met_inputs;
    while (!stack.empty()) {
        dade_tensor * t = stack.back();
        stack.pop_back();
        if (t == nullptr) {
            continue;
        }
        const auto it = node_index.find(t);
        if (it != node_index.end()) {
            const int32_t pos = it->second;
            // Tested before the node is added, so the walk does not go past an earlier segment's
            // output. Nodes that an earlier segment computed without handing them on are not in
            // covered and are taken in again.
            if (covered.count(pos)) {
                if (met_inputs.insert(t).second) {
                    segment.inputs.push_back({ Segment::InputRef::CutOutput, input_name(t), -1, pos });
                }
                continue;
            }
            // Sources are pushed the first time a node is met, so a node with many readers is
            // expanded once and the walk stays linear in the graph's edges.
            if (nodes.insert(pos).second) {
                for (int s = 0; s < DADE_MAX_SRC; ++s) {
                    if (t->src[s] != nullptr) {
                        stack.push_back(t->src[s]);
                    }
                }
            }
            continue;
        }
        if (met_inputs.insert(t).second) {
            // A view counts as a parameter when the tensor it views is one, so its memory is
            // treated as the weight's and not as an input to be filled.
            const bool is_param = params.count(t) || (t->view_src != nullptr && params.count(t->view_src));
            segment.inputs.push_back({ is_param ? Segment::InputRef::Parameter : Segment::InputRef::GraphInput,
                                       input_name(t), leaf_position(gf, t), -1 });
        }
    }

    segment.nodes.assign(nodes.begin(), nodes.end());
    // The walk's order depends on the stack, so sorting gives the inputs a settled order; those
    // with equal kind and name stay in the order they were met.
    std::stable_sort(segment.inputs.begin(), segment.inputs.end(),
                     [](const Segment::InputRef & a, const Segment::InputRef & b) {
                         if (a.kind != b.kind) {
                             return a.kind < b.kind;
                         }
                         return a.name < b.name;
                     });
    // Needs the finished node and input lists, so it comes after the sort and before the segment
    // is moved away.
    segment.compute_bytes = measure_segment_compute_buffer(backend, gf, segment);
    // Outputs become covered after the segment's own walk. If one output of a group feeds another
    // of the same group, it is therefore computed inside the segment and not taken for a cut
    // input.
    for (int32_t index : segment.outputs) {
        covered.insert(index);
    }
    plan.segments.push_back(std::move(segment));
}

} // namespace

// Checks the segments in running order and returns the first problem found.
std::string validate_plan(const Plan & plan, int n_nodes, int n_leafs) {
    if (plan.segments.size() < 2) {
        return "fewer than two segments";
    }
    // Holds the outputs of the segments checked so far. A segment's outputs go in after its inputs
    // were checked, so it cannot count its own output, or that of a later segment, as available.
    std::unordered_set<int32_t> produced;
    for (size_t s = 0; s < plan.segments.size(); ++s) {
        const Segment &   seg = plan.segments[s];
        const std::string L   = "segment " + std::to_string(s) + " ('" + seg.name + "')";
        if (seg.nodes.empty() || seg.outputs.empty()) {
            return L + " has no internal nodes or outputs";
        }
        for (const auto & input : seg.inputs) {
            if (input.kind == Segment::InputRef::CutOutput) {
                if (input.node_index < 0 || input.node_index >= n_nodes || !produced.count(input.node_index)) {
                    return L + " references an unavailable cut node " + std::to_string(input.node_index);
                }
            } else if (input.leaf_index < 0 || input.leaf_index >= n_leafs) {
                return L + " references an invalid leaf " + std::to_string(input.leaf_index);
            }
        }
        // Starts empty for each segment: the same node may be computed in two segments, but must
        // not be listed twice in one.
        std::unordered_set<int32_t> own;
        for (int32_t index : seg.nodes) {
            if (index < 0 || index >= n_nodes) {
                return L + " contains an invalid node " + std::to_string(index);
            }
            if (!own.insert(index).second) {
                return L + " contains duplicate node " + std::to_string(index);
            }
        }
        for (int32_t index : seg.outputs) {
            if (index < 0 || index >= n_nodes || !own.count(index)) {
                return L + " has an output outside its node set: " + std::to_string(index);
            }
            // The set spans all segments, so a node may be handed on by one segment only, and
            // once.
            if (!produced.insert(index).second) {
                return L + " repeats output node " + std::to_string(index);
            }
        }
    }
    return std::string();
}

Plan build_plan(dade_backend_t backend, dade_cgraph * gf, const ParamSet & params, const char * label) {
    DADE_ASSERT(backend != nullptr);
    DADE_ASSERT(gf != nullptr);

    Plan plan;
    plan.built = true;
    // An empty graph gives a plan that is built and valid but has no segments, so valid alone does
    // not mean that there is something to run in pieces.
    if (gf->n_nodes == 0) {
        return plan;
    }
    plan.layout = graph_layout(gf, false);
    plan.leaf_names.reserve(size_t(gf->n_leafs));
    for (int i = 0; i < gf->n_leafs; ++i) {
        const dade_tensor * leaf = gf->leafs[i];
        plan.leaf_names.emplace_back(leaf->name, strnlen(leaf->name, sizeof(leaf->name)));
    }
    plan.full_compute_bytes = measure_graph_compute_buffer(backend, gf, params);

    // Maps tensors back to positions, so that the walk tells nodes from leaves without searching
    // the graph for every source.
    NodeIndex node_index;
    node_index.reserve(size_t(gf->n_nodes));
    for (int i = 0; i < gf->n_nodes; ++i) {
        node_index.emplace(gf->nodes[i], i);
    }

    std::vector<Segment>                    groups;
    std::unordered_map<std::string, size_t> group_of;
    for (int i = 0; i < gf->n_nodes; ++i) {
        const dade_tensor * node = gf->nodes[i];
        if (!is_graph_cut_tensor(node)) {
            continue;
        }
        const std::string full(node->name, strnlen(node->name, sizeof(node->name)));
        plan.cut_nodes.emplace_back(i, full);
        plan.has_cuts = true;
        // Takes off the prefix and the one closing character, then keeps what comes before the
        // first bar: an inner part "enc.0|h" belongs to group "enc.0". Without a bar the whole
        // inner part is the group.
        const std::string inner = full.substr(kCutPrefixLength, full.size() - kCutPrefixLength - 1);
        const std::string group = inner.substr(0, inner.find('|'));
        const auto        it    = group_of.find(group);
        if (it == group_of.end()) {
            // The index is noted before the push, so it is the place the new group is about to
            // take. Later markers of that group add outputs to it and do not change the order.
            group_of.emplace(group, groups.size());
            Segment seg;
            seg.name = group;
            seg.outputs.push_back(i);
            groups.push_back(std::move(seg));
        } else {
            groups[it->second].outputs.push_back(i);
        }
    }
    // Validation is skipped here, as it would reject a plan without segments; the plan stays valid
    // with has_cuts false.
    if (!plan.has_cuts) {
        return plan;
    }

    std::unordered_set<int32_t> covered;
    for (Segment & seg : groups) {
        build_segment(gf, plan, seg, node_index, covered, backend, params);
    }

    Segment closing;
    closing.name  = kFinalSegmentName;
    // The last node stands in as the result when no node carries the final result name.
    int32_t first = gf->n_nodes - 1;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (strcmp(gf->nodes[i]->name, kFinalResultName) == 0) {
            first = i;
            break;
        }
    }
    if (!covered.count(first)) {
        closing.outputs.push_back(first);
    }
    // Other nodes marked as outputs must be computed too, unless a cut group already hands them
    // on. The flags read here are the graph's own, because each measurement above put back the
    // marks it had set.
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (i != first && (gf->nodes[i]->flags & DADE_TENSOR_FLAG_OUTPUT) && !covered.count(i)) {
            closing.outputs.push_back(i);
        }
    }
    // When the cut groups already hand on everything, no closing segment is made. A single group
    // ending in the last node then leaves one segment, which validation turns down.
    if (!closing.outputs.empty()) {
        build_segment(gf, plan, closing, node_index, covered, backend, params);
    }

    std::unordered_set<std::string> running;
    // Runs from the last segment to the first, with running holding what later ones read. If
    // segment 2 reads a and segment 1 reads b, segment 1 gets needed_after {a} and
    // needed_from_here {a, b}, and segment 0 gets {a, b} for both. The decrement inside the
    // condition lets the unsigned counter reach 0 and stop.
    for (size_t s = plan.segments.size(); s-- > 0;) {
        Segment & seg        = plan.segments[s];
        seg.needed_after     = running;
        seg.needed_from_here = running;
        for (const auto & input : seg.inputs) {
            if (input.kind == Segment::InputRef::CutOutput) {
                seg.needed_from_here.insert(input.name);
                running.insert(input.name);
            }
        }
    }

    const std::string reason = validate_plan(plan, gf->n_nodes, gf->n_leafs);
    plan.valid               = reason.empty();
    if (!plan.valid && label != nullptr) {
        LOG_WARN("%s graph cut plan validation failed (%s); using monolithic execution", label, reason.c_str());
    }
    return plan;
}

} // namespace dv::dade_graph_cut
