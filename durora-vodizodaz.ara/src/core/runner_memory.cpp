// What a runner asks of memory before a graph or segment is allocated:
// measuring through the workspace, memory requests per backend, the capacity
// checks, pinning nodes to the backends that hold their weights, and wiring
// the layer split over the runtime backends.
#include "core/runner.h"

#include "core/dade_extend_backend.h"
#include "core/layer_split_partition.h"
#include "core/log.h"
#include "core/segment_weight_pipeline.h"
#include "core/util.h"

#include "dade-impl.h"

#include <algorithm>
#include <limits>

namespace {

// Turns the measured buffer sizes of a graph into one memory request per backend, and decides
// which backend runs each node. assign_graph_cut_layer_split_backends rebuilds node_backends,
// which measure then applies through pin_multi_device_nodes, so the assignment has to come before
// the measurement. The measured sizes pass through memory_requests to fits, for a whole graph in
// whole_graph_fits or for one segment in segment_capacity_check. The residency manager is held
// weakly and locked at each use, so these paths also handle its absence.
constexpr uint64_t kSaturated       = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kWholeGraphSlack = uint64_t(128) << 20;  // headroom before a cuttable graph runs whole

// Operators that only describe other tensors' memory: the scheduler places
// them with their sources.
bool is_layout_op(enum dade_op op) {
    return op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
           op == DADE_OP_TRANSPOSE;
}

} // namespace

dv::ComputeWorkspace::Measurement DADERunner::measure(dade_cgraph * gf, size_t planned_bytes) {
    // Null tells the workspace that the tensor is not a parameter of this runner. A parameter with
    // no layer-split entry counts as living on the primary backend.
    auto weight_backend = [this](const dade_tensor * t) -> dade_backend * {
        if (params_tensor_set.count(t) == 0) {
            return nullptr;
        }
        const auto it = layer_split_param_backends.find(t);
        return it == layer_split_param_backends.end() ? runtime_backend : it->second;
    };
    // The workspace measures a copy of the graph, whose nodes are not keys in node_backends. gf is
    // passed along so that each copied node can be looked up through its original.
    auto pin = [this, gf](dade_backend_sched * sched, dade_cgraph * copy) { pin_multi_device_nodes(sched, copy, gf); };
    return active_workspace().measure(gf, planned_bytes, weight_backend, pin);
}

std::vector<DeviceMemoryRequest> DADERunner::memory_requests(const std::vector<dv::BackendBufferSize> & sizes,
                                                             size_t extra_bytes) {
    std::vector<DeviceMemoryRequest> requests;
    requests.reserve(sizes.size());
    for (const dv::BackendBufferSize & entry : sizes) {
        const uint64_t retained = retained_runtime_buffer_bytes(entry.backend);
        const uint64_t held     = active_workspace().bytes(entry.backend);
        // The extra bytes are charged to the primary backend alone.
        const uint64_t extra    = entry.backend == runtime_backend ? uint64_t(extra_bytes) : 0;
        // The workspace already holds some memory, so a request asks for the growth alone. With
        // 500 MB measured, 300 held and 50 extra, the primary backend asks for 250; with 200
        // measured, growth is 0 and it asks for 50. The comparison keeps the unsigned subtraction
        // from wrapping.
        const uint64_t growth   = entry.bytes > held ? entry.bytes - held : 0;

        uint64_t budget = max_graph_vram_bytes;
        if (!runtime_backends.empty()) {
            size_t index = 0;
            if (entry.backend != runtime_backend) {
                const auto it = std::find(runtime_backends.begin(), runtime_backends.end(), entry.backend);
                // Limit 0 belongs to the primary backend and limit i + 1 to runtime_backends[i].
                // With two further backends and limits for two entries, the second further backend
                // has index 2, past the end, and keeps max_graph_vram_bytes. A backend that is not
                // listed gets an index one past the last listed one.
                index         = 1 + size_t(it - runtime_backends.begin());
            }
            if (index < graph_cut_layer_split_backend_vram_limits.size()) {
                budget = graph_cut_layer_split_backend_vram_limits[index];
            }
        }
        DeviceMemoryRequest request;
        request.backend               = entry.backend;
        request.owner                 = owner_id();
        request.extra_runtime_bytes   = dv_add_saturating(extra, growth);
        request.current_runtime_bytes = retained;
        request.budget_bytes          = budget;
        requests.push_back(request);
    }
    return requests;
}

bool DADERunner::fits(const std::vector<DeviceMemoryRequest> & requests, const std::vector<dade_tensor *> & params) {
    auto manager = residency_manager.lock();
    if (!manager) {
        // Without a manager nobody can make room for weights, so a graph passes if it uses none.
        return params.empty();
    }
    // Every backend has to accept its own request, and each is asked with the same parameter list;
    // the first refusal settles it.
    for (const DeviceMemoryRequest & request : requests) {
        if (!manager->fits_compute_backend_capacity(request, params)) {
            return false;
        }
    }
    return true;
}

void DADERunner::pin_multi_device_nodes(dade_backend_sched * sched, dade_cgraph * gf, dade_cgraph * key_gf) {
    if (sched == nullptr || gf == nullptr) {
        return;
    }
    dade_backend_dev_t primary_device = dade_backend_get_device(runtime_backend);
    // current carries over from node to node, so a node with no entry and no device weights runs
    // where the one before it ran. If the first node reads weights on a second device, the next
    // reads none and the third reads weights on the primary, they get the second, second and
    // primary backend.
    dade_backend *     current        = runtime_backend;
    for (int i = 0; i < gf->n_nodes; ++i) {
        dade_tensor *       node = gf->nodes[i];
        // The copy and its original are matched by position, so their nodes must be in the same
        // order. Without key_gf, or past its end, the node is its own key.
        const dade_tensor * key  = key_gf != nullptr && i < key_gf->n_nodes ? key_gf->nodes[i] : node;
        const auto          it   = node_backends.find(key);
        if (it != node_backends.end()) {
            current = it->second;
        } else {
            for (int s = 0; s < DADE_MAX_SRC; ++s) {
                const dade_tensor * src = node->src[s];
                // Weights in host memory say nothing about which device should run the node, so
                // they do not change current.
                if (src == nullptr || src->buffer == nullptr ||
                    dade_backend_buffer_get_usage(src->buffer) != DADE_BACKEND_BUFFER_USAGE_WEIGHTS ||
                    dade_backend_buffer_is_host(src->buffer)) {
                    continue;
                }
                dade_backend_dev_t device = dade_backend_buft_get_device(dade_backend_buffer_get_type(src->buffer));
                if (device == primary_device) {
                    current = runtime_backend;
                    // The scan goes on after a match, so when sources have weights on different
                    // devices the last one decides.
                    continue;
                }
                for (dade_backend * b : runtime_backends) {
                    if (dade_backend_get_device(b) == device) {
                        current = b;
                        break;
                    }
                }
            }
        }
        // The skip comes after current has been updated, so an entry for a layout node still
        // steers the nodes behind it.
        if (is_layout_op(node->op)) {
            continue;
        }
        // An operator the backend cannot run is left to the scheduler, while current stays as it
        // is for the nodes that follow.
        if (dade_backend_supports_op(current, node)) {
            dade_backend_sched_set_tensor_backend(sched, node, current);
        }
    }
}

const dv::dade_graph_cut::Plan & DADERunner::resolve_graph_cut_plan(dade_cgraph * gf) {
    DADE_ASSERT(gf != nullptr);
    const std::string desc = get_desc();
    return dv::dade_graph_cut::resolve_plan(runtime_backend, gf, &plan_cache, params_tensor_set, desc.c_str());
}

const dv::dade_graph_cut::Plan & DADERunner::resolve_graph_cut_layer_split_plan(dade_cgraph * gf) {
    return resolve_graph_cut_plan(gf);
}

bool DADERunner::assign_graph_cut_layer_split_backends(dade_cgraph * gf) {
    // Cleared before the enabled check, so that pins from an earlier graph cannot reach this one.
    // With the split off the map stays empty and pinning goes by where the weights are.
    node_backends.clear();
    if (!graph_cut_layer_split_enabled) {
        return true;
    }
    const std::string desc = get_desc();
    if (runtime_backends.empty()) {
        LOG_ERROR("%s graph-cut layer split requires multiple runtime backends", desc.c_str());
        return false;
    }
    const dv::dade_graph_cut::Plan & plan = resolve_graph_cut_layer_split_plan(gf);
    // A plan with fewer than two segments gives nothing to divide, so the graph and its parameters
    // go to the primary backend, and the call still succeeds.
    if (!plan.valid || !plan.has_cuts || plan.segments.size() < 2) {
        auto manager = residency_manager.lock();
        if (!manager) {
            LOG_ERROR("%s weight manager is not set for graph-cut layer split", desc.c_str());
            return false;
        }
        const std::string primary = dv::layer_split_backend_device_display_name(runtime_backend);
        const std::vector<dade_tensor *> params = collect_used_param_tensors(gf);
        if (!params.empty()) {
            if (!manager->assign_compute_backend(params, runtime_backend)) {
                LOG_ERROR("%s graph-cut layer split failed to assign unmarked graph params to %s", desc.c_str(),
                          primary.c_str());
                return false;
            }
            // Recorded after the manager has accepted the assignment, so a refusal leaves these
            // entries unwritten.
            for (dade_tensor * p : params) {
                layer_split_param_backends[p] = runtime_backend;
            }
        }
        // With every node entered, pinning does not fall back to the weights or to the
        // carried-over backend.
        for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
            node_backends[dade_graph_node(gf, i)] = runtime_backend;
        }
        // The first such graph logs a warning and later ones log at debug level, since this can be
        // reached for each graph.
        const dv_log_level_t level = no_cut_segments_warned ? DV_LOG_DEBUG : DV_LOG_WARN;
        log_printf(level, __FILE__, __LINE__,
                   "%s graph-cut layer split: graph has no mark_graph_cut segments; using primary backend %s for %zu "
                   "graph params",
                   desc.c_str(), primary.c_str(), params.size());
        no_cut_segments_warned = true;
        return true;
    }

    // The primary backend comes first, in line with its limit at index 0;
    // assignment.backend_params is read by the same positions below.
    std::vector<dade_backend *> backends = { runtime_backend };
    for (dade_backend * b : runtime_backends) {
        if (b != nullptr) {
            backends.push_back(b);
        }
    }
    auto manager = residency_manager.lock();
    if (!manager) {
        LOG_ERROR("%s weight manager is not set for graph-cut layer split", desc.c_str());
        return false;
    }
    dv::GraphCutLayerSplitAssignment assignment;
    auto canonical = [this](dade_tensor * t) { return canonical_param_tensor(t); };
    if (!dv::partition_graph_cut_layer_split(desc.c_str(), gf, plan, backends, graph_cut_layer_split_backend_vram_limits,
                                             max_graph_vram_bytes, layer_split_param_backends, canonical,
                                             &assignment)) {
        return false;
    }
    for (size_t k = 0; k < backends.size(); ++k) {
        const std::vector<dade_tensor *> & list = assignment.backend_params[k];
        if (!list.empty() && !manager->assign_compute_backend(list, backends[k])) {
            LOG_ERROR("%s graph-cut layer split failed to assign params to %s", desc.c_str(),
                      dv::layer_split_backend_device_display_name(backends[k]).c_str());
            return false;
        }
    }
    // Taken over once each backend's parameters have been accepted. On the failures above,
    // node_backends stays empty from the clear at the top.
    node_backends = std::move(assignment.node_backends);
    dv::log_graph_cut_layer_split_assignment(desc.c_str(), backends, assignment);
    return true;
}

bool DADERunner::whole_graph_fits(const dv::ComputeWorkspace::Measurement & measurement,
                                  const std::vector<dade_tensor *> & used, dade_cgraph * gf) {
    std::vector<DeviceMemoryRequest> requests = memory_requests(measurement.buffer_sizes, runner_cache.pending_bytes(gf));
    // The slack is added to each backend's request, not once for the graph. With 200 MB of growth
    // on two backends and 50 MB of pending copies, the primary asks for 378 MB and the other for
    // 328 MB.
    for (DeviceMemoryRequest & request : requests) {
        request.extra_runtime_bytes = dv_add_saturating(request.extra_runtime_bytes, kWholeGraphSlack);
    }
    return fits(requests, used);
}

bool DADERunner::segment_capacity_check(size_t index, const dv::ComputeWorkspace::Measurement & measurement,
                                        uint64_t extra_bytes, dv::SegmentWeightPipeline & pipeline) {
    // The steps go from cheap to costly: test the current state, then give back workspace memory
    // beyond this measurement, then have the pipeline make room.
    sync_runtime_residency();
    std::vector<DeviceMemoryRequest> requests = memory_requests(measurement.buffer_sizes, extra_bytes);
    if (fits(requests, pipeline.segment_params[index])) {
        return true;
    }
    if (active_workspace().release_excess(measurement)) {
        sync_runtime_residency();
        // The requests must be rebuilt after a release, because growth is measured against what
        // the workspace holds, and that has just changed.
        requests = memory_requests(measurement.buffer_sizes, extra_bytes);
    }
    if (pipeline.ensure_segment_capacity(index, requests)) {
        return true;
    }
    // status is set when a manager exists and room could still not be made; without a manager the
    // call returns false and leaves status alone.
    if (!residency_manager.expired()) {
        status = -2;
    }
    return false;
}
