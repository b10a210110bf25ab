// One graph of the image worker's benchmarks: built by a function in a
// no-allocation context, placed by a graph allocator on a CPU backend of n
// threads, its leaves filled by the caller's filler from one seeded
// generator; best_of() times computes (and stops the program should one
// fail, so a figure never hides a failure). Beside it, the report of a
// convolution graph against the product graph of the same operations; and
// a runner on a CPU backend with weights seeded by their names.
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

// Seeded values uniform in [-scale, scale], in F32 or F16 as the leaf is.
inline void fill_scaled(dade_tensor * leaf, std::mt19937 & rng, float scale) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float>                    v(size_t(dade_nelements(leaf)));
    for (float & x : v) {
        x = u(rng) * scale;
    }
    if (leaf->type == DADE_TYPE_F32) {
        dade_backend_tensor_set(leaf, v.data(), 0, v.size() * 4);
    } else if (leaf->type == DADE_TYPE_F16) {
        std::vector<dade_fp16_t> h(v.size());
        for (size_t k = 0; k < v.size(); ++k) {
            h[k] = dade_fp32_to_fp16(v[k]);
        }
        dade_backend_tensor_set(leaf, h.data(), 0, h.size() * 2);
    }
}

// Every leaf, weights included, gets seeded values of a block's scale.
inline void fill_small(dade_tensor * leaf, std::mt19937 & rng) {
    fill_scaled(leaf, rng, 0.05f);
}

// A runner make(cpu, manager) builds on a CPU backend of threads threads,
// its parameters under prefix in one weights buffer, each filled from a
// generator seeded by its name alone (so every stage of one model holds
// that model's values): scale 1 where the name holds unit_marker, else
// 0.03.
template <class Runner, class Manager> struct SeededRunner {
    dade_backend_t           cpu     = nullptr;
    std::shared_ptr<Manager> manager = std::make_shared<Manager>();
    std::unique_ptr<Runner>  runner;
    dade_backend_buffer_t    weights = nullptr;

    template <class Make>
    SeededRunner(int threads, const std::string & prefix, const char * unit_marker, Make make) {
        cpu = dv_backend_cpu_init();
        dv_backend_cpu_set_n_threads(cpu, threads);
        runner = make(cpu, manager);
        manager->register_context(runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        runner->get_param_tensors(params, prefix);
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (const auto & [name, t] : params) {
            std::mt19937 rng(uint32_t(std::hash<std::string>()(name)));
            fill_scaled(t, rng, name.find(unit_marker) != std::string::npos ? 1.0f : 0.03f);
        }
    }
    ~SeededRunner() {
        runner.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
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

    CpuGraph(int n_threads, const Build & build, const Fill & fill, size_t graph_size = 1024) {
        backend = dv_backend_cpu_init();
        dv_backend_cpu_set_n_threads(backend, n_threads);
        dade_init_params p = { dade_tensor_overhead() * 4 * graph_size + dade_graph_overhead_custom(graph_size, false),
                               nullptr, true };
        ctx = dade_init(p);
        gf  = dade_new_graph_custom(ctx, graph_size, false);
        dade_build_forward_expand(gf, build(ctx, backend));
        galloc = dade_gallocr_new(dade_backend_get_default_buffer_type(backend));
        if (!dade_gallocr_alloc_graph(galloc, gf)) {
            abort();
        }
        std::mt19937 rng(7);
        for (int i = 0; i < gf->n_leafs; ++i) {
            fill(gf->leafs[i], rng);
        }
    }
    ~CpuGraph() {
        dade_gallocr_free(galloc);
        dade_free(ctx);
        dade_backend_free(backend);
    }
    CpuGraph(const CpuGraph &)             = delete;
    CpuGraph & operator=(const CpuGraph &) = delete;

    // The shortest of reps computes, in seconds.
    double best_of(int reps) {
        double best = 1e30;
        for (int r = 0; r < reps; ++r) {
            const double t0 = now_s();
            if (dade_backend_graph_compute(backend, gf) != DADE_STATUS_SUCCESS) {
                abort();
            }
            best = std::min(best, now_s() - t0);
        }
        return best;
    }
};

// conv and mm computed once each to warm up, then once each an iteration;
// the counters give both rates of `flops` from the best times and the
// product's best time over the convolution's (of_mul_mat).
inline void report_against_mul_mat(benchmark::State & state, CpuGraph & conv, CpuGraph & mm, double flops,
                                   int n_threads) {
    conv.best_of(1);
    mm.best_of(1);
    double best_conv = 1e30, best_mm = 1e30;
    for (auto _ : state) {
        best_conv = std::min(best_conv, conv.best_of(1));
        best_mm   = std::min(best_mm, mm.best_of(1));
    }
    state.counters["conv_GFLOPs"] = flops / best_conv / 1e9;
    state.counters["mm_GFLOPs"]   = flops / best_mm / 1e9;
    state.counters["of_mul_mat"]  = best_mm / best_conv;
    state.counters["threads"]     = n_threads;
}

// The weight products of a model as graphs of the tensor library alone: a
// weight [in, out] of wtype times an F32 [in, tokens] for each shape. run()
// computes each once and keeps its fastest time; total() sums those.
struct ProductGraphs {
    std::vector<std::unique_ptr<CpuGraph>> graphs;
    std::vector<double>                    best;

    ProductGraphs(int n_threads, const std::vector<std::pair<int64_t, int64_t>> & shapes, dade_type wtype,
                  int64_t tokens, const CpuGraph::Fill & fill) {
        for (const auto & [in, out] : shapes) {
            const int64_t i = in, o = out;
            graphs.push_back(std::make_unique<CpuGraph>(
                n_threads,
                [i, o, wtype, tokens](dade_context * ctx, dade_backend_t) {
                    return dade_mul_mat(ctx, dade_new_tensor_2d(ctx, wtype, i, o),
                                        dade_new_tensor_2d(ctx, DADE_TYPE_F32, i, tokens));
                },
                fill));
        }
        best.assign(graphs.size(), 1e30);
    }

    // One compute of each, not counted.
    void warm() {
        for (auto & g : graphs) {
            g->best_of(1);
        }
    }

    void run() {
        for (size_t k = 0; k < graphs.size(); ++k) {
            best[k] = std::min(best[k], graphs[k]->best_of(1));
        }
    }

    // The fastest times summed, each taken `times` times (once per layer).
    double total(double times) const {
        double t = 0;
        for (double b : best) {
            t += b * times;
        }
        return t;
    }
};

} // namespace bench_cpu
