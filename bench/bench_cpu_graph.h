// One graph of the image worker's benchmarks: built by a function in a
// no-allocation context, placed by a graph allocator on a CPU backend of n
// threads, its leaves filled by the caller's filler from one seeded
// generator; best_of() times computes (and stops the program should one
// fail, so a figure never hides a failure). Beside it, the report of a
// convolution graph against the product graph of the same operations; and
// a runner on a CPU backend with weights seeded by their names. What is not
// a template is compiled once, in bench_cpu_graph.cpp (the library
// bench_cpu_graph), for every program that includes this header.
#pragma once

#include <benchmark/benchmark.h>

#include "core/dade_extend_backend.h"

#include "dade.h"
#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-impl.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <utility>
#include <memory>
#include <string>
#include <vector>

namespace bench_cpu {

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seeded values uniform in [-scale, scale], in the leaf's type (F32, F16,
// BF16, or quantised from those values).
void fill_scaled(dade_tensor * leaf, std::mt19937 & rng, float scale);

// Every leaf, weights included, gets seeded values of a block's scale.
void fill_small(dade_tensor * leaf, std::mt19937 & rng);

// The image library's warnings and errors to standard error, nothing else.
void log_warnings_to_stderr();

// Google Benchmark's main with the programs' --avx2 switch, which holds
// every kernel that has a wider form to its AVX2 one
// (dade_cpu_limit_to_avx2) before any benchmark runs.
int main_with_avx2_switch(int argc, char ** argv);

// The seconds one call of run takes; an empty answer stops the program, so
// a figure never hides a failure.
template <class Run> double seconds_or_abort(Run && run) {
    const double t0 = now_s();
    if (run().empty()) {
        abort();
    }
    return now_s() - t0;
}

// The parameters of a VAE-style runner (one get_param_tensors argument) in
// one buffer on the backend, seeded from one generator: scale 1 where the
// name holds unit_marker, else `scale`. The caller frees the buffer.
template <class Runner, class Manager>
dade_backend_buffer_t seed_runner_weights(Runner & runner, Manager & manager, dade_backend_t backend,
                                          const char * unit_marker, float scale) {
    manager.register_context(runner.params_ctx);
    std::map<std::string, dade_tensor *> tensors;
    runner.get_param_tensors(tensors);
    dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(runner.params_ctx, backend);
    std::mt19937          rng(7);
    for (auto & [name, t] : tensors) {
        fill_scaled(t, rng, name.find(unit_marker) != std::string::npos ? 1.0f : scale);
    }
    return weights;
}

// The compute memory the runner's workspace last held on the backend.
template <class Runner> uint64_t peak_compute_bytes(const Runner & runner, dade_backend_t backend) {
    const auto it = runner.peak_compute_bytes.find(backend);
    return it == runner.peak_compute_bytes.end() ? 0 : it->second;
}

// A runner make(cpu, manager) builds on a CPU backend of threads threads,
// its parameters under prefix in one weights buffer, each filled from a
// generator seeded by its name alone (so every stage of one model holds
// that model's values): scale 1 where the name holds unit_marker, else
// 0.03. With a buffer type (the CPU_REPACK one, say) the quantised
// matrices go there and the rest to the backend's own buffer: a re-laying
// buffer holds nothing but the products' weights.
template <class Runner, class Manager> struct SeededRunner {
    dade_backend_t           cpu     = nullptr;
    std::shared_ptr<Manager> manager = std::make_shared<Manager>();
    std::unique_ptr<Runner>  runner;
    dade_backend_buffer_t    weights = nullptr;
    dade_backend_buffer_t    matrices = nullptr;

    template <class Make>
    SeededRunner(int threads, const std::string & prefix, const char * unit_marker, Make make,
                 dade_backend_buffer_type_t buft = nullptr) {
        cpu = dv_backend_cpu_init();
        dv_backend_cpu_set_n_threads(cpu, threads);
        runner = make(cpu, manager);
        manager->register_context(runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        runner->get_param_tensors(params, prefix);
        if (buft == nullptr) {
            weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        } else {
            place_apart(runner->params_ctx, buft);
        }
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (const auto & [name, t] : params) {
            std::mt19937 rng(uint32_t(std::hash<std::string>()(name)));
            fill_scaled(t, rng, name.find(unit_marker) != std::string::npos ? 1.0f : 0.03f);
        }
    }
    ~SeededRunner() {
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_buffer_free(matrices);
        dade_backend_free(cpu);
    }
    static bool is_matrix(const dade_tensor * t) { return dade_is_quantized(t->type) && dade_n_dims(t) == 2; }

    void place_apart(dade_context * ctx, dade_backend_buffer_type_t buft) {
        dade_backend_buffer_type_t plain = dade_backend_get_default_buffer_type(cpu);
        size_t                     sizes[2] = { 0, 0 };
        for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
            dade_backend_buffer_type_t b = is_matrix(t) ? buft : plain;
            sizes[is_matrix(t)] += dade_backend_buft_get_alloc_size(b, t) + dade_backend_buft_get_alignment(b);
        }
        weights  = dade_backend_buft_alloc_buffer(plain, sizes[0] + 1);
        matrices = dade_backend_buft_alloc_buffer(buft, sizes[1] + 1);
        if (weights == nullptr || matrices == nullptr) {
            abort();
        }
        dade_backend_buffer_set_usage(matrices, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        dade_tallocr to[2] = { dade_tallocr_new(weights), dade_tallocr_new(matrices) };
        for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
            if (t->data == nullptr && t->view_src == nullptr &&
                dade_tallocr_alloc(&to[is_matrix(t)], t) != DADE_STATUS_SUCCESS) {
                abort();
            }
        }
    }
    SeededRunner(const SeededRunner &)             = delete;
    SeededRunner & operator=(const SeededRunner &) = delete;
};

struct CpuGraph {
    using Build = std::function<dade_tensor *(dade_context *, dade_backend_t)>;
    using Fill  = std::function<void(dade_tensor * leaf, std::mt19937 & rng)>;

    dade_backend_t backend = nullptr;
    dade_context * ctx     = nullptr;
    dade_cgraph *  gf      = nullptr;
    dade_gallocr_t galloc  = nullptr;

    CpuGraph(int n_threads, const Build & build, const Fill & fill, size_t graph_size = 1024);

    ~CpuGraph();
    CpuGraph(const CpuGraph &)             = delete;
    CpuGraph & operator=(const CpuGraph &) = delete;

    // The shortest of reps computes, in seconds.
    double best_of(int reps);
};

// a and b computed once each to warm up, then once each an iteration in
// turns (the shortest of reps computes each time): their best times, in seconds.
std::pair<double, double> best_in_turns(benchmark::State & state, CpuGraph & a, CpuGraph & b, int reps = 1);

// conv and mm computed once each to warm up, then once each an iteration;
// the counters give both rates of `flops` from the best times and the
// product's best time over the convolution's (of_mul_mat).
void report_against_mul_mat(benchmark::State & state, CpuGraph & conv, CpuGraph & mm, double flops,
                            int n_threads);

// The weight products of a model as graphs of the tensor library alone: a
// weight [in, out] of wtype times an F32 [in, tokens] for each shape. run()
// computes each once and keeps its fastest time; total() sums those.
struct ProductGraphs {
    std::vector<std::unique_ptr<CpuGraph>> graphs;
    std::vector<double>                    best;

    ProductGraphs(int n_threads, const std::vector<std::pair<int64_t, int64_t>> & shapes, dade_type wtype,
                  int64_t tokens, const CpuGraph::Fill & fill);

    // One compute of each, not counted.
    void warm();

    void run();

    // The fastest times summed, each taken `times` times (once per layer).
    double total(double times) const;
};

} // namespace bench_cpu
