// The graph harness of the image worker's benchmarks (bench_cpu_graph.h),
// compiled once for all of them with their options.
#include "bench_cpu_graph.h"
#include "bench_main.h"

#include "core/log.h"

#include "dade-cpu.h"
#include "dade-quantize.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench_cpu {

// The values are drawn as floats first and converted afterwards, so the same generator state gives
// the same underlying numbers whatever the leaf's type. Each call advances rng by the leaf's
// element count, which makes the order of calls part of the result.
void fill_scaled(dade_tensor * leaf, std::mt19937 & rng, float scale) {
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
    } else if (leaf->type == DADE_TYPE_BF16) {
        std::vector<dade_bf16_t> h(v.size());
        dade_fp32_to_bf16_row(v.data(), h.data(), int64_t(v.size()));
        dade_backend_tensor_set(leaf, h.data(), 0, h.size() * 2);
    } else if (dade_is_quantized(leaf->type)) {
        // whole rows in one upload: a re-laying buffer takes a tensor at once
        std::vector<uint8_t> q(dade_nbytes(leaf));
        // ne[0] is the row length and all higher dimensions count as rows: a leaf of [64, 32, 2]
        // has 4096 / 64 = 64 rows.
        const int64_t        rows = dade_nelements(leaf) / leaf->ne[0];
        dade_quantize_chunk(leaf->type, v.data(), q.data(), 0, rows, leaf->ne[0], nullptr);
        dade_backend_tensor_set(leaf, q.data(), 0, q.size());
    }
}

void log_warnings_to_stderr() {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
}

// The switch is applied and dropped during the scan, so bench_initialize sees only the remaining
// arguments, program name first. If it returns false, the exit code is 2 and nothing runs.
int main_with_avx2_switch(int argc, char ** argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = (int) args.size();
    if (!bench_initialize(&n, args.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

void fill_small(dade_tensor * leaf, std::mt19937 & rng) {
    fill_scaled(leaf, rng, 0.05f);
}

CpuGraph::CpuGraph(int n_threads, const Build & build, const Fill & fill, size_t graph_size) {
    backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, n_threads);
    // The context holds only tensor headers and the graph, no tensor data; a graph_size of 1024
    // reserves 4096 headers.
    dade_init_params p = { dade_tensor_overhead() * 4 * graph_size + dade_graph_overhead_custom(graph_size, false),
                           nullptr, true };
    ctx = dade_init(p);
    gf  = dade_new_graph_custom(ctx, graph_size, false);
    // The tensor that build returns is the root: only leaves it depends on enter gf and get filled
    // below.
    dade_build_forward_expand(gf, build(ctx, backend));
    // Allocation must come before the fill, since the leaves have no memory to write to until
    // then.
    galloc = dade_gallocr_new(dade_backend_get_default_buffer_type(backend));
    if (!dade_gallocr_alloc_graph(galloc, gf)) {
        abort();
    }
    // One generator serves all leaves in graph order, so adding or reordering a leaf changes the
    // values of those after it.
    std::mt19937 rng(7);
    for (int i = 0; i < gf->n_leafs; ++i) {
        fill(gf->leafs[i], rng);
    }
}

// The backend goes last, after the allocator whose buffers came from it.
CpuGraph::~CpuGraph() {
    dade_gallocr_free(galloc);
    dade_free(ctx);
    dade_backend_free(backend);
}

// Only the compute is timed. With reps of 0 the starting 1e30 is returned.
double CpuGraph::best_of(int reps) {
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

// Alternating the graphs spreads drift in machine speed over both. Ten iterations with reps of 3
// make 30 timed computes of each.
std::pair<double, double> best_in_turns(benchmark::State & state, CpuGraph & a, CpuGraph & b, int reps) {
    a.best_of(1);
    b.best_of(1);
    double best_a = 1e30, best_b = 1e30;
    for (auto _ : state) {
        best_a = std::min(best_a, a.best_of(reps));
        best_b = std::min(best_b, b.best_of(reps));
    }
    return { best_a, best_b };
}

void report_against_mul_mat(benchmark::State & state, CpuGraph & conv, CpuGraph & mm, double flops,
                            int n_threads) {
    const auto [best_conv, best_mm] = best_in_turns(state, conv, mm);
    state.counters["conv_GFLOPs"] = flops / best_conv / 1e9;
    state.counters["mm_GFLOPs"]   = flops / best_mm / 1e9;
    // Above 1 the convolution is faster: 3 ms for the product against 2 ms gives 1.5.
    state.counters["of_mul_mat"]  = best_mm / best_conv;
    state.counters["threads"]     = n_threads;
}

ProductGraphs::ProductGraphs(int n_threads, const std::vector<std::pair<int64_t, int64_t>> & shapes, dade_type wtype,
                             int64_t tokens, const CpuGraph::Fill & fill) {
    for (const auto & [in, out] : shapes) {
        // Plain copies, because a C++17 lambda cannot capture structured bindings.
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

void ProductGraphs::warm() {
    for (auto & g : graphs) {
        g->best_of(1);
    }
}

// Each graph keeps its own minimum over repeated calls, so total() may add times from different
// rounds.
void ProductGraphs::run() {
    for (size_t k = 0; k < graphs.size(); ++k) {
        best[k] = std::min(best[k], graphs[k]->best_of(1));
    }
}

// Best times of 2 ms and 3 ms with times = 10 give 0.05 s. Call run() first, or the 1e30
// placeholders dominate the sum.
double ProductGraphs::total(double times) const {
    double t = 0;
    for (double b : best) {
        t += b * times;
    }
    return t;
}

} // namespace bench_cpu
