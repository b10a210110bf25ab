// Graph execution: compute() builds the graph through the caller's callback
// and runs it whole or segment by segment, then reads the final node back as
// a host tensor. Every failure leaves a status and one error line naming the
// runner and, inside the segment loop, the segment and the phase that failed;
// whatever happens, the graph is ended (workspace synchronised, caches and
// host bindings dropped, the compute context freed) before compute returns
// or an exception leaves it.
#include "core/runner.h"

#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/segment_graph_bindings.h"
#include "core/segment_weight_pipeline.h"
#include "core/system.h"
#include "core/tensor_dade.h"
#include "core/util.h"

#include "dade-impl.h"

#include <cstdio>
#include <limits>
#include <new>

using dv::dade_graph_cut::Plan;
using dv::dade_graph_cut::Segment;

namespace {

// Gives an empty string for a null backend or a null name, so the result can go straight to a %s.
const char * backend_name(dade_backend * backend) {
    const char * name = backend ? dade_backend_name(backend) : nullptr;
    return name ? name : "";
}

// Ends the graph of one compute() call, whichever way the call leaves.
struct GraphEndGuard {
    DADERunner & runner;
    // A reference, so the destructor reads the value at the moment of leaving. The owner sets it
    // to true late on its success path, which makes every early return or exception count as a
    // failure.
    bool &       success;

    ~GraphEndGuard() {
        // Runs before the caches and the compute context go away. A failure here replaces even the
        // status 0 that the owner has already set.
        if (!runner.active_workspace().segment_end()) {
            runner.status = -1;
        }
        runner.runner_cache.graph_end(false);
        runner.graph_cut_tensor_cache.prune({});  // its reserve serves the next call
        runner.debug_tensors.clear();
        runner.free_compute_ctx();
        runner.backend_tensor_data.clear();
        runner.graph_active_ = false;
        // After a success the workspace and the cache reserves stay for the next call to reuse;
        // after a failure they are given up, together with the byte counts that described them.
        if (!success) {
            runner.active_workspace().release();
            runner.retained_runtime_bytes.clear();
            runner.runner_cache.reserve.clear();
            runner.graph_cut_tensor_cache.reserve.clear();
        }
        runner.sync_runtime_residency();
    }
};

// Ends one segment, also when it failed or an exception passes.
struct SegmentCleanup {
    DADERunner &               runner;
    dv::SegmentWeightPipeline & pipeline;
    dv::SegmentGraphBindings &  bindings;
    dade_context *             segment_ctx;

    ~SegmentCleanup() {
        if (!runner.active_workspace().segment_end()) {
            runner.status = -1;
        }
        bindings.restore();
        pipeline.segment_end();
        // Null when the graph runs whole: the graph then lives in the runner's compute context,
        // which GraphEndGuard frees.
        if (segment_ctx != nullptr) {
            dade_free(segment_ctx);
        }
        runner.sync_runtime_residency();
    }
};

// The plan of a graph that runs in one piece: one segment of every node.
Plan whole_graph_plan(dade_cgraph * gf, uint64_t compute_bytes,
                      const std::unordered_set<const dade_tensor *> & params) {
    Plan plan;
    plan.built    = false;
    plan.has_cuts = false;
    plan.valid    = true;
    Segment segment;
    segment.name          = "graph";
    segment.compute_bytes = compute_bytes;
    const int n_nodes     = dade_graph_n_nodes(gf);
    segment.nodes.reserve(size_t(n_nodes));
    for (int i = 0; i < n_nodes; ++i) {
        segment.nodes.push_back(i);
    }
    const int n_leafs = dv::dade_graph_cut::leaf_count(gf);
    for (int i = 0; i < n_leafs; ++i) {
        Segment::InputRef input;
        input.leaf_index = i;
        input.node_index = -1;
        input.kind       = Segment::InputRef::GraphInput;
        // Walks the view chain, so a leaf that is a view of a view of a weight still counts as a
        // parameter. Leaves that reach no member of params stay graph inputs.
        for (const dade_tensor * t = dv::dade_graph_cut::leaf_tensor(gf, i); t != nullptr; t = t->view_src) {
            if (params.count(t) != 0) {
                input.kind = Segment::InputRef::Parameter;
                break;
            }
        }
        segment.inputs.push_back(std::move(input));
    }
    plan.segments.push_back(std::move(segment));
    return plan;
}

void print_debug_tensor(const std::string & name, const dv::Tensor<float> & values) {
    printf("%s: shape(", name.c_str());
    for (int64_t d = 0; d < values.dim(); ++d) {
        printf("%s%lld", d == 0 ? "" : ", ", (long long) values.shape(size_t(d)));
    }
    printf(")\n");
    fflush(stdout);
    if (values.empty()) {
        return;
    }
    // Missing dimensions count as 1, so the four loops below serve tensors of lower rank too.
    int64_t ne[4] = { 1, 1, 1, 1 };
    for (int64_t d = 0; d < values.dim() && d < 4; ++d) {
        ne[d] = values.shape(size_t(d));
    }
    // only the first three and the last three of each dimension
    auto shown = [](int64_t i, int64_t n) { return i < 3 || i >= n - 3; };
    // A dimension of 10 prints indices 0, 1, 2, 7, 8 and 9; one of 6 or fewer prints completely.
    for (int64_t i3 = 0; i3 < ne[3]; ++i3) {
        if (!shown(i3, ne[3])) {
            continue;
        }
        for (int64_t i2 = 0; i2 < ne[2]; ++i2) {
            if (!shown(i2, ne[2])) {
                continue;
            }
            for (int64_t i1 = 0; i1 < ne[1]; ++i1) {
                if (!shown(i1, ne[1])) {
                    continue;
                }
                for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
                    if (!shown(i0, ne[0])) {
                        continue;
                    }
                    // Dimension 0 runs fastest. With ne = {4, 3, 1, 1}, the element printed as [0,
                    // 0, 1, 2] has index 2 + 4 * 1 = 6.
                    const int64_t index = i0 + ne[0] * (i1 + ne[1] * (i2 + ne[2] * i3));
                    printf("  [%lld, %lld, %lld, %lld] = ", (long long) i3, (long long) i2, (long long) i1,
                           (long long) i0);
                    printf("%f\n", double(values[index]));
                    fflush(stdout);
                }
            }
        }
    }
}

} // namespace

std::optional<dv::Tensor<float>> DADERunner::compute(std::function<dade_cgraph *()> get_graph, int n_threads,
                                                     bool free_compute_buffer_immediately, bool skip_output,
                                                     const std::function<bool()> & finalize) {
    // Failure is the preset, so a path that returns without naming a more specific code still
    // reports -1.
    status = -1;
    // Tested before the guard exists: a nested call must not end the graph of the outer call that
    // is still running.
    if (graph_active_) {
        LOG_ERROR("%s does not support reentrant graph execution", get_desc().c_str());
        return std::nullopt;
    }
    runner_start();
    graph_active_ = true;

    // Destroyed after the guard: ends the use period once the graph has ended,
    // also when an exception passes.
    struct EndAfterGraph {
        DADERunner & runner;
        // False keeps the use period open after the call, so what the runner holds is not given up
        // by runner_end here.
        bool         end;
        ~EndAfterGraph() {
            if (end) {
                runner.runner_end();
            }
        }
    } end_after{ *this, free_compute_buffer_immediately };

    std::optional<dv::Tensor<float>> result;
    bool                             success = false;
    // Must be declared after success, which its destructor reads, and before the graph is built,
    // so that a failed build is cleaned up as well.
    GraphEndGuard                    guard{ *this, success };

    dade_cgraph * gf = nullptr;
    if (!prepare_compute_graph(std::move(get_graph), &gf)) {
        return std::nullopt;
    }

    // Has to come before execute_graph, which hands params_tensor_set to the whole-graph plan and
    // to the weight pipeline.
    note_graph_params(gf);

    try {
        // The bad_alloc handler precedes the one for std::exception, its base class; the other way
        // round an allocation failure would be reported as -1 instead of -2.
        result = execute_graph(gf, n_threads, skip_output, finalize);
    } catch (const std::bad_alloc &) {
        status = -2;
        LOG_ERROR("%s graph allocation failed", get_desc().c_str());
        result.reset();
    } catch (const std::exception & e) {
        status = -1;
        LOG_ERROR("%s graph execution failed on %s: %s", get_desc().c_str(), backend_name(runtime_backend), e.what());
        result.reset();
    }

    // Tests whether the optional is engaged, not whether the tensor has elements: with skip_output
    // the result is an empty tensor and still a success.
    if (result) {
        success = true;
        runner_cache.graph_end(true);
        status = 0;
    }
    return result;
}

// Rebuilds the parameter set, then adds the tensor that the residency manager resolves from each
// leaf, where there is one. Needs the finished graph, because the leaves are read from it; without
// a manager the rebuilt set is used as it is.
void DADERunner::note_graph_params(dade_cgraph * gf) {
    params_tensor_set_dirty = true;
    rebuild_params_tensor_set();
    if (auto manager = residency_manager.lock()) {
        const int n_leafs = dv::dade_graph_cut::leaf_count(gf);
        for (int i = 0; i < n_leafs; ++i) {
            if (dade_tensor * p = manager->resolve_param_tensor(dv::dade_graph_cut::leaf_tensor(gf, i))) {
                params_tensor_set.insert(p);
            }
        }
    }
}

// Builds the graph and, where possible, sizes and allocates its workspace without running it. A
// graph that can't be reserved ahead is no error: the call still returns true with status 0.
// Unlike compute, it does not call runner_end, so the use period it opens continues.
bool DADERunner::reserve_compute(std::function<dade_cgraph *()> get_graph) {
    status = -1;
    if (graph_active_) {
        LOG_ERROR("%s does not support reentrant graph execution", get_desc().c_str());
        return false;
    }
    runner_start();
    graph_active_ = true;
    bool          success = false;
    GraphEndGuard guard{ *this, success };

    dade_cgraph * gf = nullptr;
    if (!prepare_compute_graph(std::move(get_graph), &gf)) {
        return false;
    }
    note_graph_params(gf);
    // Host memory only: a device's compute buffer is sized when the graph
    // runs, where the residency manager weighs it against the weights. A
    // graph of several backends, or one whose weights are not in place (the
    // allocator would take them for intermediates), is sized when it runs;
    // so is a graph in a workspace shared with other runners.
    bool reservable = dv_backend_is_cpu(runtime_backend) && runtime_backends.empty() && !shared_workspace;
    for (dade_tensor * t : collect_used_param_tensors(gf)) {
        reservable = reservable && (t->buffer != nullptr || t->data != nullptr);
    }
    dv::ComputeWorkspace::Measurement measurement;
    if (reservable) {
        measurement = measure(gf, resolve_graph_cut_plan(gf).full_compute_bytes);
        // An empty list means that the measurement failed, not that the graph needs no memory.
        if (measurement.buffer_sizes.empty()) {
            status = -2;
            return false;
        }
        reservable = !measurement.uses_scheduler;
        for (const dv::BackendBufferSize & e : measurement.buffer_sizes) {
            // refused, with its message, when the graph runs
            reservable = reservable && !(dv_backend_is_cpu(e.backend) && e.bytes > dv_host_memory_obtainable());
        }
    }
    if (reservable) {
        dv::ComputeWorkspace & ws = active_workspace();
        auto pin = [this](dade_backend_sched * sched, dade_cgraph * graph) { pin_multi_device_nodes(sched, graph, nullptr); };
        if (!ws.prepare(measurement) || !ws.allocate(gf, pin)) {
            LOG_ERROR("%s could not reserve its compute workspace", get_desc().c_str());
            status = -2;
            return false;
        }
    }
    // Without this the guard would release the workspace that was just reserved.
    success = true;
    status  = 0;
    return true;
}

// Writes *gf_out only on success. The failures caught here set status -2, while a callback that
// returns null leaves the -1 that compute and reserve_compute have preset.
bool DADERunner::prepare_compute_graph(std::function<dade_cgraph *()> get_graph, dade_cgraph ** gf_out) {
    DADE_ASSERT(gf_out != nullptr);
    if (!reset_compute_ctx()) {
        status = -2;
        return false;
    }
    dade_cgraph * gf = nullptr;
    try {
        gf = get_compute_graph(std::move(get_graph));
    } catch (const GraphTooLarge &) {
        status = -2;  // logged where the graph was asked for
    } catch (const std::bad_alloc &) {
        // host tables of a graph (rotary positions, masks) for a request
        // larger than memory: the runner frees them and serves the next one
        status = -2;
        LOG_ERROR("%s: out of host memory while building its graph", get_desc().c_str());
    }
    // A caught exception leaves gf null, so it meets the callback's own null here and one place
    // frees the context.
    if (gf == nullptr) {
        free_compute_ctx();
        return false;
    }
    *gf_out = gf;
    return true;
}

dade_cgraph * DADERunner::get_compute_graph(std::function<dade_cgraph *()> get_graph) {
    prepare_build_in_tensor_before();
    dade_cgraph * gf = get_graph();
    if (gf == nullptr) {
        return nullptr;
    }
    // The name must be given before the debug and staged tensors are added below, since those may
    // append nodes and the last node would no longer be the result. execute_graph later finds the
    // output by this name.
    if (dade_graph_n_nodes(gf) > 0) {
        dade_set_name(dade_graph_node(gf, -1), final_result_name.c_str());
    }
    // A debug tensor need not be an ancestor of the result; expanding the graph with it makes sure
    // that it is computed. The same holds for the staged cache tensors below.
    for (const auto & entry : debug_tensors) {
        if (entry.first != nullptr) {
            dade_build_forward_expand(gf, entry.first);
        }
    }
    for (const auto & entry : runner_cache.staged) {
        if (entry.second != nullptr) {
            dade_build_forward_expand(gf, entry.second);
        }
    }
    prepare_build_in_tensor_after(gf);
    return gf;
}

std::optional<dv::Tensor<float>> DADERunner::execute_graph(dade_cgraph * gf, int n_threads, bool skip_output,
                                                           const std::function<bool()> & finalize) {
    // Comes first because the plan and the measurement below depend on which backends the nodes
    // are assigned to.
    if (!assign_graph_cut_layer_split_backends(gf)) {
        return std::nullopt;
    }
    const std::vector<dade_tensor *>  used        = collect_used_param_tensors(gf);
    const Plan &                      plan        = resolve_graph_cut_plan(gf);
    dv::ComputeWorkspace::Measurement measurement = measure(gf, plan.full_compute_bytes);
    if (measurement.buffer_sizes.empty()) {
        status = -2;
        return std::nullopt;
    }
    // The retained byte counts described the shared workspace, so they are dropped with it.
    if (shared_workspace && measurement.uses_scheduler) {
        // such a graph runs in the runner's own workspace
        shared_workspace.reset();
        retained_runtime_bytes.clear();
    }

    bool segmented = false;
    if (auto manager = residency_manager.lock()) {
        // Cutting needs a live residency manager, a single runtime backend and a valid plan of at
        // least two segments. Given those, always_segment forces it; otherwise it happens on a
        // device that is not the CPU, when the manager allows it and the whole graph does not fit.
        if (runtime_backends.empty() && plan.valid && plan.has_cuts && plan.segments.size() >= 2) {
            segmented = always_segment || (!dv_backend_is_cpu(runtime_backend) && manager->segmented_compute_enabled() &&
                                           !whole_graph_fits(measurement, used, gf));
        }
    }
    // Kept as a local because chosen may refer to it, and the bindings, the pipeline and the loop
    // all use chosen until the function ends. It stays empty when the graph is segmented.
    const Plan   whole  = segmented ? Plan() : whole_graph_plan(gf, plan.full_compute_bytes, params_tensor_set);
    const Plan & chosen = segmented ? plan : whole;

    const std::string desc = get_desc();
    segment_count          = chosen.segments.size();
    // Reports changes that involve segmentation: going from 4 segments to 1 is logged, while a
    // first whole run, from 0 to 1, is not.
    if (segment_count != last_segment_count && (segmented || last_segment_count >= 2)) {
        LOG_DEBUG("%s using %zu segment%s", desc.c_str(), size_t(segment_count), segment_count == 1 ? "" : "s");
    }

    dv::SegmentGraphBindings bindings(graph_cut_tensor_cache, chosen, gf);
    std::shared_ptr<DeviceResidencyManager> manager = residency_manager.lock();
    const bool                prefetch = segmented && manager && manager->prefetch_enabled();
    dv::SegmentWeightPipeline pipeline(manager, runtime_backend, owner_id(), gf, chosen, params_tensor_set, prefetch);
    manager.reset();

    // Starts engaged with an empty tensor, which is what a successful run with skip_output
    // returns; nullopt is left to mean failure.
    std::optional<dv::Tensor<float>>   result = dv::Tensor<float>();
    std::map<dade_backend *, uint64_t> peak;
    std::vector<std::max_align_t>      segment_graph_memory;  // each segment's context, freed before the next
    const size_t                       n = chosen.segments.size();
    for (size_t i = 0; i < n; ++i) {
        const Segment & segment = chosen.segments[i];
        const bool      last    = i + 1 == n;
        const char *    phase   = nullptr;

        graph_cut_tensor_cache.prune(segment.needed_from_here);
        bindings.reset(segment);
        if (!bindings.bind_cached_inputs(segment, desc.c_str())) {
            phase = "input binding";
        } else {
            dade_context *                    segment_ctx = nullptr;
            // A whole run uses the caller's graph and the measurement already taken. A segment
            // gets its own graph and its own measurement.
            dade_cgraph *                     sg          = gf;
            dv::ComputeWorkspace::Measurement sm;
            if (segmented) {
                sg = dv::dade_graph_cut::build_segment_graph(gf, segment, &segment_ctx, &segment_graph_memory);
                sm = measure(sg, segment.compute_bytes);
            } else {
                sm = measurement;
            }
            // Its scope ends with this branch, so the segment is fully cleaned up before the
            // failure check after it logs and returns.
            SegmentCleanup         cleanup{ *this, pipeline, bindings, segment_ctx };
            dv::ComputeWorkspace & ws = active_workspace();

            // Memory needed beyond the compute buffers: outputs kept for later segments, of which
            // the last has none, plus what the runner cache still has to store. The addition
            // saturates, because a wrapped sum would make a huge need look small.
            uint64_t extra = last ? 0 : graph_cut_tensor_cache.estimate_output_bytes(gf, segment);
            extra          = dv_add_saturating(extra, runner_cache.pending_bytes(sg));
            // Captures sm by reference, so a check made after a new measurement uses the new
            // sizes. The pipeline gets it as a callback, and it is called again after the final
            // sizing and after the allocation.
            auto capacity  = [&]() { return segment_capacity_check(i, sm, extra, pipeline); };

            // Returns null on success, else the name of the phase that failed. As a lambda it can
            // stop at any step and still reach the single error line below.
            auto run = [&]() -> const char * {
                // A host buffer beyond what the machine can give is refused
                // untried: the attempt would fail after asking for gigabytes,
                // or pass the kernel's overcommit and be killed when touched.
                for (const dv::BackendBufferSize & e : sm.buffer_sizes) {
                    const uint64_t can = dv_host_memory_obtainable();
                    if (dv_backend_is_cpu(e.backend) && e.bytes > can) {
                        LOG_ERROR("%s needs a %.2f MB compute buffer and the machine can give at most %.2f MB",
                                  desc.c_str(), double(e.bytes) / 1048576.0, double(can) / 1048576.0);
                        status = -2;
                        return "workspace sizing";
                    }
                }
                // Sizes the workspace before the weights are brought in; it is repeated below
                // because their arrival can change the measurement.
                if (!ws.prepare(sm)) {
                    status = -2;
                    return "workspace preparation";
                }
                if (!pipeline.segment_start(i, capacity)) {
                    return "weight preparation";
                }
                if (!ws.measurement_matches(sg, sm)) {
                    // preparing the weights moved them
                    sm = measure(sg, segment.compute_bytes);
                }
                if (!ws.prepare(sm)) {
                    status = -2;
                    return "workspace preparation";
                }
                if (!capacity()) {
                    return "workspace capacity check";
                }
                auto pin = [this](dade_backend_sched * sched, dade_cgraph * graph) {
                    pin_multi_device_nodes(sched, graph, nullptr);
                };
                if (!ws.allocate(sg, pin)) {
                    status = -2;
                    return "workspace allocation";
                }
                if (shared_workspace) {
                    for (const dv::BackendBufferSize & e : sm.buffer_sizes) {
                        // Keeps the largest need per backend: segments of 300, 500 and 200 MB
                        // leave 500 MB on record.
                        uint64_t & kept = retained_runtime_bytes[e.backend];
                        kept            = std::max(kept, e.bytes);
                    }
                }
                auto note_peak = [&](dade_backend * b) {
                    if (b == nullptr) {
                        return;
                    }
                    uint64_t held = 0;
                    // The member workspace is the runner's own and is not the one in use while a
                    // shared one is set, so the recorded need stands in for its size.
                    if (shared_workspace) {
                        const auto it = retained_runtime_bytes.find(b);
                        held          = it == retained_runtime_bytes.end() ? 0 : it->second;
                    } else {
                        held = workspace.bytes(b);
                    }
                    uint64_t & p = peak[b];
                    p            = std::max(p, held);
                };
                for (const dv::BackendBufferSize & e : sm.buffer_sizes) {
                    note_peak(e.backend);
                }
                // The scheduler's CPU backend may be absent from the measured sizes. Noting it
                // twice does no harm, because the peak is a maximum.
                if (ws.sched != nullptr) {
                    note_peak(ws.cpu_backend);
                }
                if (!capacity()) {
                    return "allocated capacity check";
                }
                // Has to follow the allocation, as a tensor without a buffer is skipped. Passing
                // false keeps the entries, since a later segment may read the same input;
                // GraphEndGuard clears them.
                copy_data_to_backend_tensor(sg, false);
                const std::vector<DeviceMemoryRequest> requests = memory_requests(sm.buffer_sizes, extra);
                // Queued before this segment executes, so that work for the next one can overlap
                // with it; the request states the memory this segment occupies.
                if (!requests.empty()) {
                    pipeline.enqueue_next(i, requests.front());
                }
                log_printf(DV_LOG_VERBOSE, __FILE__, __LINE__, "%s executing segment %zu/%zu: %s", desc.c_str(), i + 1,
                           n, segment.name.c_str());
                if (!execute_segment(sg, n_threads)) {
                    return "execution";
                }
                int rc = runner_cache.capture(sg);
                if (rc != 0) {
                    status = rc;
                    return "output caching";
                }
                // Must run before the cleanup ends the segment and frees its context, because
                // later segments take their inputs from this cache.
                rc = graph_cut_tensor_cache.capture(gf, segment, desc.c_str());
                if (rc != 0) {
                    status = rc;
                    return "output caching";
                }
                sync_runtime_residency();
                if (last) {
                    // Runs after the last segment but before the graph is ended, so the callback
                    // can still use the graph's tensors. An empty function is skipped; a false
                    // return fails the call even though the computation succeeded.
                    if (finalize && !finalize()) {
                        return "output finalization";
                    }
                    if (!skip_output) {
                        // Looks the tensor up in the runner's compute context, not in the
                        // segment's, by the name set in get_compute_graph.
                        result = read_graph_tensor(dade_get_tensor(compute_ctx, final_result_name.c_str()), "output");
                        if (!result) {
                            return "output readback";
                        }
                    }
                }
                // Called here, ahead of the same call in SegmentCleanup, so that a failure is
                // reported as a phase of this segment instead of only changing the status.
                if (!ws.segment_end()) {
                    status = -1;
                    return "workspace synchronization";
                }
                graph_cut_tensor_cache.prune(segment.needed_after);
                return nullptr;
            };
            phase = run();
        }
        if (phase != nullptr) {
            LOG_ERROR("%s segment %zu/%zu (%s) failed during %s", desc.c_str(), i + 1, n, segment.name.c_str(), phase);
            return std::nullopt;
        }
    }

    // Reached only when all segments succeeded. Repeated runs with the same peaks and segment
    // count log nothing.
    if (segment_count != last_segment_count || peak != peak_compute_bytes) {
        for (const auto & entry : peak) {
            LOG_INFO("%s compute buffer size: %.2f MB(%s) on %s (peak across %zu segment%s)", desc.c_str(),
                     double(entry.second) / 1048576.0, dv_backend_is_cpu(entry.first) ? "RAM" : "VRAM",
                     backend_name(entry.first), size_t(segment_count), segment_count == 1 ? "" : "s");
        }
        peak_compute_bytes = std::move(peak);
        last_segment_count = segment_count;
    }
    return result;
}

// Runs one graph on the scheduler or directly on the runtime backend, waits for it, then prints
// the debug tensors it contains. On failure the status takes the backend's own code.
bool DADERunner::execute_segment(dade_cgraph * gf, int n_threads) {
    dv::ComputeWorkspace & ws = active_workspace();
    if (dv_backend_is_cpu(runtime_backend)) {
        dv_backend_cpu_set_n_threads(runtime_backend, n_threads);
    }
    if (ws.cpu_backend != nullptr) {
        dv_backend_cpu_set_n_threads(ws.cpu_backend, n_threads);
    }
    const std::string    desc     = get_desc();
    dv_backend_eval_cb_t callback = dv_get_backend_eval_callback();
    enum dade_status     result;
    if (ws.sched != nullptr) {
        // The flag limits the warning to one per runner, not one per segment.
        if (callback != nullptr && !eval_callback_warned) {
            LOG_WARN("%s: eval callback is not supported with the backend scheduler; ignoring", desc.c_str());
            eval_callback_warned = true;
        }
        result = dade_backend_sched_graph_compute(ws.sched, gf);
    } else {
        result = dv_backend_graph_compute_with_eval_callback(runtime_backend, gf, callback,
                                                             dv_get_backend_eval_callback_data());
    }
    // Comes before the result is examined, so that a failed computation is waited for too before
    // its buffers are reused or released.
    ws.synchronize();
    if (result != DADE_STATUS_SUCCESS) {
        status = int32_t(result);
        LOG_ERROR("%s compute failed: %s", desc.c_str(), dade_status_to_string(result));
        return false;
    }

    if (debug_tensors.empty()) {
        return true;
    }
    const auto in_graph = dv::cache_graph_tensors(gf);
    for (const auto & entry : debug_tensors) {
        dade_tensor * t = entry.first;
        // With several segments a debug tensor is usually in just one of these graphs; it is
        // passed over silently here and printed when its own segment runs.
        if (t == nullptr || in_graph.count(t) == 0) {
            continue;
        }
        // A view may have no buffer of its own, so the buffer of its source is accepted as well.
        if (t->buffer == nullptr && (t->view_src == nullptr || t->view_src->buffer == nullptr)) {
            LOG_WARN("%s skip debug tensor '%s': tensor buffer not set", desc.c_str(), entry.second.c_str());
            continue;
        }
        if (t->type != DADE_TYPE_F32) {
            LOG_WARN("%s skip debug tensor '%s': only DADE_TYPE_F32 is supported, got %s", desc.c_str(),
                     entry.second.c_str(), dade_type_name(t->type));
            continue;
        }
        print_debug_tensor(entry.second, dv::make_dv_tensor_from_dade<float>(t));
    }
    return true;
}

// Uploads the registered host data to the tensors of this graph. The data must stay alive until
// then, because the map holds only pointers to it.
void DADERunner::copy_data_to_backend_tensor(dade_cgraph * gf, bool clear) {
    DADE_ASSERT(gf != nullptr);
    const std::string desc     = get_desc();
    const auto        in_graph = dv::cache_graph_tensors(gf);
    for (const auto & entry : backend_tensor_data) {
        dade_tensor * t    = entry.first;
        const void *  data = entry.second;
        // Entries for tensors outside this graph are normal in a segmented run, so they are
        // skipped without a warning.
        if (t == nullptr || data == nullptr || in_graph.count(t) == 0) {
            continue;
        }
        if (t->buffer == nullptr) {
            LOG_WARN("%s skip backend tensor copy: tensor buffer not set, name='%s', ne=[%lld,%lld,%lld,%lld], type=%s",
                     desc.c_str(), t->name, (long long) t->ne[0], (long long) t->ne[1], (long long) t->ne[2],
                     (long long) t->ne[3], dade_type_name(t->type));
            continue;
        }
        if (t->view_src != nullptr && t->view_src->buffer == nullptr) {
            LOG_WARN("%s graph exec skip tensor copy: name=%s op=%s reason=buffer_not_set data=%p view_src=%p "
                     "view_src_buffer=%p",
                     desc.c_str(), t->name[0] ? t->name : "<unnamed>", dade_op_name(t->op), data,
                     (void *) t->view_src, (void *) t->view_src->buffer);
            continue;
        }
        // Copies the tensor's full size, so the host data must hold at least dade_nbytes(t) bytes.
        dade_backend_tensor_set(t, data, 0, dade_nbytes(t));
    }
    if (clear) {
        backend_tensor_data.clear();
    }
}

// Checks the tensor before copying it to the host and logs one line for whichever check fails. It
// leaves status alone, so the failure value preset by compute stands.
std::optional<dv::Tensor<float>> DADERunner::read_graph_tensor(dade_tensor * tensor, const char * label) {
    const std::string desc = get_desc();
    if (tensor == nullptr) {
        LOG_ERROR("%s %s tensor is null", desc.c_str(), label);
        return std::nullopt;
    }
    if (tensor->type != DADE_TYPE_F32) {
        LOG_ERROR("%s %s tensor type mismatch: got %s", desc.c_str(), label, dade_type_name(tensor->type));
        return std::nullopt;
    }
    // Asks for the buffer of the storage owner, so an output that is a view of a placed tensor is
    // accepted.
    if (dv::dade_graph_cut::tensor_buffer(tensor) == nullptr) {
        LOG_ERROR("%s %s tensor buffer missing: name=%s op=%s buffer=%p view_src=%p view_src_buffer=%p data=%p",
                  desc.c_str(), label, tensor->name[0] ? tensor->name : "<unnamed>", dade_op_name(tensor->op),
                  (void *) tensor->buffer, (void *) tensor->view_src,
                  tensor->view_src ? (void *) tensor->view_src->buffer : nullptr, tensor->data);
        return std::nullopt;
    }
    return dv::make_dv_tensor_from_dade<float>(tensor);
}
