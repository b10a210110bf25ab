// Capability probes: whether "auto" flash attention and direct convolution
// should be used on a backend.
//
// Fixed rules answer first (graph support, device kind); where they leave
// the question open, two small graphs run on the backend, the usual way
// (baseline) and the candidate way, their outputs are checked against each
// other, both are timed, and the candidate is switched on only when it is
// clearly faster. Every failure answers "off"; a probe never throws. The
// answers are not cached here: the caller asks once per backend and
// operation.
#pragma once

#include "dade.h"
#include "dade-backend.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

// One graph to be timed: its own context (tensor headers only), the buffer
// its tensors are allocated in, its inputs in declaration order and the
// output to compute and compare.
struct BackendProbeGraph {
    dade_backend_t              backend;
    size_t                      max_nodes;
    dade_backend_buffer_t       buffer = nullptr;
    dade_cgraph *               graph  = nullptr;
    dade_context *              ctx    = nullptr;
    std::vector<dade_tensor *>  inputs;
    dade_tensor *               output = nullptr;

    BackendProbeGraph(dade_backend_t backend, size_t max_nodes);
    ~BackendProbeGraph();
    BackendProbeGraph(const BackendProbeGraph &) = delete;
    BackendProbeGraph & operator=(const BackendProbeGraph &) = delete;

    // Every node runs on the backend (a graph without nodes does).
    bool   supported();
    bool   allocate();
    // Fills every input (F32, contiguous) from one generator started at 42.
    bool   initialize_f32_inputs();
    // Milliseconds of one compute between two synchronisations, -1 on failure.
    double run();
};

struct BackendProbeCase {
    // Fills a graph's inputs and output; candidate false for the baseline.
    std::function<void(BackendProbeGraph &, bool candidate)> build;
    // Optional; initialize_f32_inputs when absent.
    std::function<bool(BackendProbeGraph &)> initialize_inputs;
    // Optional; backend_probe_outputs_match when absent.
    std::function<bool(const BackendProbeGraph &, const BackendProbeGraph &)> outputs_match;
};

struct BackendProbeOptions {
    size_t   max_nodes       = 128;
    int32_t  warmup_runs     = 1;
    int32_t  timed_runs      = 5;
    double   time_budget_ms  = 1000.0;
    size_t   min_free_memory = 134217728;
    double   min_gain        = 0.05;
    float    abs_tolerance   = 0.001f;
    float    rel_tolerance   = 0.02f;
};

struct BackendProbeResult {
    bool        completed        = false;
    bool        candidate_faster = false;
    double      baseline_ms      = 0.0;  // sum over cases of the median time
    double      candidate_ms     = 0.0;
    std::string error;                   // why the probe did not complete
};

// threads is used for a CPU backend only (below 1: the physical cores).
BackendProbeResult dv_run_backend_probe(dade_backend_t backend, int32_t threads,
                                        const std::vector<BackendProbeCase> & cases,
                                        const BackendProbeOptions & options);
bool backend_probe_outputs_match(const BackendProbeGraph & baseline, const BackendProbeGraph & candidate,
                                 const BackendProbeOptions & options);

// The monotonic clock of the timed runs, in nanoseconds; null restores the
// steady clock. Tests script it.
void dv_probe_set_clock(std::function<uint64_t()> now_ns);

// Direct convolution (2-D, or 3-D when three_d) and flash attention.
bool dv_probe_conv_direct(dade_backend_t backend, bool three_d);
void build_conv_direct_probe(BackendProbeGraph & graph, bool three_d, bool direct, int64_t size, int64_t channels);
// The convolution cases' filler: the generator's values scaled for the
// weight and rounded through F16.
bool initialize_conv_probe_inputs(BackendProbeGraph & graph, bool three_d);

bool dv_probe_flash_attention(dade_backend_t backend, int32_t threads);
void build_flash_attention_probe(BackendProbeGraph & graph, dade_backend_t backend, int64_t tokens, int64_t head,
                                 bool flash);
