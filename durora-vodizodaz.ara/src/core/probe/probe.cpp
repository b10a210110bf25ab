// The probe runner: builds the baseline and candidate graph of each case,
// checks that they agree, times them alternately within one time budget
// and compares the sums of their median times.
#include "core/probe/probe.h"

#include "core/dade_extend_backend.h"
#include "core/system.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

namespace {

// A function-local static is built on first use, so the mutex exists even when a static
// initializer elsewhere sets the clock.
std::mutex & clock_mutex() {
    static std::mutex m;
    return m;
}

std::function<uint64_t()> & clock_fn() {
    static std::function<uint64_t()> fn;
    return fn;
}

// The function is copied under the lock but called after its release, so a scripted clock may
// itself call dv_probe_set_clock without deadlock.
uint64_t now_ns() {
    std::function<uint64_t()> fn;
    {
        std::lock_guard<std::mutex> lock(clock_mutex());
        fn = clock_fn();
    }
    if (fn) {
        return fn();
    }
    return (uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes its argument by value because sorting reorders it. {5, 1, 3, 9} sorts to 1, 3, 5, 9 and
// gives (3 + 5) / 2 = 4. A single slow run therefore shifts the result little.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n == 0) {
        return 0.0;
    }
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

bool finite_at_least_zero(double v) { return std::isfinite(v) && v >= 0.0; }

// At least one warmup run is required because the output check reads what the warmup computed. A
// min_gain of 1 would reduce the baseline's side of the final comparison to zero, so no candidate
// could win.
bool valid_options(const BackendProbeOptions & o) {
    return o.max_nodes != 0 && o.warmup_runs >= 1 && o.timed_runs >= 1 && finite_at_least_zero(o.time_budget_ms) &&
           finite_at_least_zero(o.min_gain) && o.min_gain < 1.0 && finite_at_least_zero(o.abs_tolerance) &&
           finite_at_least_zero(o.rel_tolerance);
}

// Contiguity matters because the tensor data is read and written as one block of nelements floats
// from offset 0.
bool f32_contiguous(const dade_tensor * t) { return t != nullptr && t->type == DADE_TYPE_F32 && dade_is_contiguous(t); }

std::vector<float> read_f32(const dade_tensor * t) {
    std::vector<float> out((size_t) dade_nelements(t));
    if (!out.empty()) {
        dade_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    }
    return out;
}

} // namespace

void dv_probe_set_clock(std::function<uint64_t()> fn) {
    std::lock_guard<std::mutex> lock(clock_mutex());
    clock_fn() = std::move(fn);
}

// The context has room for max_nodes tensor headers, inputs included, plus one graph of that
// capacity. With no_alloc set, the tensor data gets its memory later, in allocate().
BackendProbeGraph::BackendProbeGraph(dade_backend_t backend_, size_t max_nodes_) : backend(backend_), max_nodes(max_nodes_) {
    dade_init_params params = {};
    params.mem_size         = dade_tensor_overhead() * max_nodes + dade_graph_overhead_custom(max_nodes, false);
    params.mem_buffer       = nullptr;
    params.no_alloc         = true;
    ctx                     = dade_init(params);
}

// The backend is borrowed and stays with the caller; the buffer and the context belong to this
// object.
BackendProbeGraph::~BackendProbeGraph() {
    if (buffer != nullptr) {
        dade_backend_buffer_free(buffer);
    }
    if (ctx != nullptr) {
        dade_free(ctx);
    }
}

// Builds the graph on the first call, so output must be set before it, and run() depends on it
// having been called. The graph is then kept: a later change of output would not reach it.
bool BackendProbeGraph::supported() {
    if (backend == nullptr || ctx == nullptr || output == nullptr) {
        return false;
    }
    if (graph == nullptr) {
        graph = dade_new_graph_custom(ctx, max_nodes, false);
        dade_build_forward_expand(graph, output);
    }
    const int n = dade_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i) {
        if (!dade_backend_supports_op(backend, dade_graph_node(graph, i))) {
            return false;
        }
    }
    return true;
}

bool BackendProbeGraph::allocate() {
    if (ctx == nullptr || backend == nullptr) {
        return false;
    }
    if (buffer != nullptr) {
        return true;
    }
    buffer = dade_backend_alloc_ctx_tensors(ctx, backend);
    return buffer != nullptr;
}

bool BackendProbeGraph::initialize_f32_inputs() {
    // All inputs are checked before the first write, so a refusal leaves every tensor untouched.
    for (const dade_tensor * t : inputs) {
        if (!f32_contiguous(t)) {
            return false;
        }
    }
    // One sequence runs on through all inputs. Two graphs thus get equal data only when they list
    // inputs of the same sizes in the same order.
    uint32_t state = 42;
    for (dade_tensor * t : inputs) {
        std::vector<float> values((size_t) dade_nelements(t));
        for (float & v : values) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly and are scaled by 2^-24, giving values from -0.5
            // up to but not including 0.5. For example, 8388608 becomes 0.5 - 0.5 = 0.
            v     = (float) (state >> 8) * (1.0f / 16777216.0f) - 0.5f;
        }
        if (!values.empty()) {
            dade_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
        }
    }
    return true;
}

double BackendProbeGraph::run() {
    if (graph == nullptr || buffer == nullptr) {
        return -1.0;
    }
    // Work still pending on the backend is finished first, so that it is not charged to this run.
    // The second synchronisation makes the end time include work the compute call only queued.
    dade_backend_synchronize(backend);
    const uint64_t   start  = now_ns();
    const dade_status status = dade_backend_graph_compute(backend, graph);
    dade_backend_synchronize(backend);
    const uint64_t end = now_ns();
    if (status != DADE_STATUS_SUCCESS) {
        return -1.0;
    }
    return (double) (end - start) / 1e6;
}

bool backend_probe_outputs_match(const BackendProbeGraph & baseline, const BackendProbeGraph & candidate,
                                 const BackendProbeOptions & options) {
    const dade_tensor * b = baseline.output;
    const dade_tensor * c = candidate.output;
    if (!f32_contiguous(b) || !f32_contiguous(c) || !dade_are_same_shape(b, c)) {
        return false;
    }
    const std::vector<float> bv = read_f32(b);
    const std::vector<float> cv = read_f32(c);
    for (size_t i = 0; i < bv.size(); ++i) {
        // The tolerance scales with the baseline value alone. With the default options a baseline
        // of 2.0 allows 2.0 * 0.02 + 0.001 = 0.041, so 2.04 passes and 2.05 fails. NaN or infinity
        // on either side is a mismatch, even when both agree.
        if (!std::isfinite(bv[i]) || !std::isfinite(cv[i]) ||
            !(std::fabs(bv[i] - cv[i]) <= std::fabs(bv[i]) * options.rel_tolerance + options.abs_tolerance)) {
            return false;
        }
    }
    return true;
}

namespace {

// One case to the end; an empty text when it completed.
std::string run_case(dade_backend_t backend, const BackendProbeCase & c, const BackendProbeOptions & o,
                     double & total_ms, BackendProbeResult & result) {
    auto base = std::make_unique<BackendProbeGraph>(backend, o.max_nodes);
    auto cand = std::make_unique<BackendProbeGraph>(backend, o.max_nodes);
    if (base->ctx == nullptr || cand->ctx == nullptr || !c.build) {
        return "probe graph unavailable";
    }
    c.build(*base, false);
    c.build(*cand, true);
    // Support is checked before allocation, so a refused graph costs no tensor memory.
    if (!base->supported() || !cand->supported()) {
        return "unsupported probe graph";
    }
    if (!base->allocate() || !cand->allocate()) {
        return "probe allocation failed";
    }
    const auto fill = [&](BackendProbeGraph & g) {
        return c.initialize_inputs ? c.initialize_inputs(g) : g.initialize_f32_inputs();
    };
    if (!fill(*base) || !fill(*cand)) {
        return "probe input initialization failed";
    }
    // Warmup time does not count against the budget.
    for (int32_t i = 0; i < o.warmup_runs; ++i) {
        if (base->run() < 0.0 || cand->run() < 0.0) {
            return "probe warmup failed";
        }
    }
    const bool match = c.outputs_match ? c.outputs_match(*base, *cand) : backend_probe_outputs_match(*base, *cand, o);
    if (!match) {
        return "probe output check failed";
    }
    std::vector<double> base_ms;
    std::vector<double> cand_ms;
    for (int32_t j = 0; j < o.timed_runs; ++j) {
        // The budget is tested before each pair, so a pair already started may overshoot it.
        // total_ms carries over from earlier cases, and running out fails the whole probe instead
        // of using fewer samples.
        if (total_ms >= o.time_budget_ms) {
            return "probe time budget exhausted";
        }
        double tb;
        double tc;
        // Swapping which graph goes first spreads effects of order, such as caches or clock speed,
        // over both sides. When the first run fails, the second is skipped.
        if (j % 2 == 0) {
            tb = base->run();
            tc = tb < 0.0 ? -1.0 : cand->run();
        } else {
            tc = cand->run();
            tb = tc < 0.0 ? -1.0 : base->run();
        }
        if (tb < 0.0 || tc < 0.0) {
            return "probe execution failed";
        }
        base_ms.push_back(tb);
        cand_ms.push_back(tc);
        total_ms += tb + tc;
    }
    result.baseline_ms += median(base_ms);
    result.candidate_ms += median(cand_ms);
    return "";
}

} // namespace

BackendProbeResult dv_run_backend_probe(dade_backend_t backend, int32_t threads,
                                        const std::vector<BackendProbeCase> & cases,
                                        const BackendProbeOptions & options) {
    BackendProbeResult result;
    try {
        if (backend == nullptr || cases.empty() || !valid_options(options)) {
            result.error = "invalid probe configuration";
            return result;
        }
        if (dv_backend_is_cpu(backend)) {
            dv_backend_cpu_set_n_threads(backend, threads < 1 ? dv_get_num_physical_cores() : threads);
        } else if (dade_backend_dev_t dev = dade_backend_get_device(backend)) {
            size_t free_mem = 0;
            size_t total    = 0;
            dade_backend_dev_memory(dev, &free_mem, &total);
            // A device reporting more free than total memory is refused too, since its figures
            // cannot be relied on.
            if (free_mem > total || free_mem < options.min_free_memory) {
                result.error = "insufficient probe memory";
                return result;
            }
        }
        double total_ms = 0.0;
        for (const BackendProbeCase & c : cases) {
            std::string error = run_case(backend, c, options, total_ms, result);
            if (!error.empty()) {
                result.error = std::move(error);
                return result;
            }
        }
        result.completed        = true;
        // With min_gain 0.05 and a baseline of 10 ms the candidate must stay below 9.5 ms. The
        // comparison is strict, so two sums of zero leave it off.
        result.candidate_faster = (1.0 - options.min_gain) * result.baseline_ms > result.candidate_ms;
    } catch (const std::exception & e) {
        result.completed = false;
        result.error     = e.what();
    }
    return result;
}
