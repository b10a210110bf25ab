// The image worker's graph plumbing on the CPU backend, each figure set
// against an anchor measured in the same run:
// - dade_ext_conv_2d, 3×3 kernel, 64 to 64 channels at 128² (patch-matrix
//   and direct forms), on 8 threads, as a rate of floating-point operations
//   beside an F32 MUL_MAT of the same operations (576 × 64 by 576 × 16384):
//   of_mul_mat is the convolution's rate over the product's;
// - dade_ext_attention_ext at L = 4096, 16 heads, D = 64: the regular path in
//   blocks of 512 MiB of scores (two of 2048 rows) beside the regular path in
//   one block (chunked_over_regular, the time ratio) and the flash path
//   (flash_over_regular);
// - graph layout plus a plan-cache hit on graphs of 2,000 and 20,000
//   tensors: nanoseconds per tensor, and the larger graph's over the
//   smaller's (large_over_small).
// Each figure is the best of a few repetitions.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/plan_cache.h"

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

using bench_cpu::now_s;

constexpr int kThreads = 8;

// The F32 leaves get seeded values in [-1, 1]; the others stay as placed.
void fill_f32(dade_tensor * leaf, std::mt19937 & rng) {
    if (leaf->type != DADE_TYPE_F32) {
        return;
    }
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float>                    v(size_t(dade_nelements(leaf)));
    for (float & x : v) {
        x = u(rng);
    }
    dade_backend_tensor_set(leaf, v.data(), 0, v.size() * 4);
}

// One graph built by `build` on a CPU backend of kThreads threads.
struct CpuGraph : bench_cpu::CpuGraph {
    explicit CpuGraph(const std::function<dade_tensor *(dade_context *)> & build) :
        bench_cpu::CpuGraph(
            kThreads, [&](dade_context * ctx, dade_backend_t) { return build(ctx); }, fill_f32) {}
};

// -- convolution against the product of the same operations --

void BM_Conv2d3x3(benchmark::State & state) {
    const bool    direct = state.range(0) != 0;
    const int64_t W = 128, C = 64, K = 3;
    const double  flops = 2.0 * double(W * W) * double(C) * double(K * K * C);
    CpuGraph      conv([&](dade_context * ctx) {
        dade_tensor * x = dade_new_tensor_4d(ctx, DADE_TYPE_F32, W, W, C, 1);
        dade_tensor * w = dade_new_tensor_4d(ctx, DADE_TYPE_F32, K, K, C, C);
        return dade_ext_conv_2d(ctx, x, w, nullptr, 1, 1, 1, 1, 1, 1, direct, false, false, 1.0f);
    });
    CpuGraph      mm([&](dade_context * ctx) {
        dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, K * K * C, C);
        dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, K * K * C, W * W);
        return dade_mul_mat(ctx, a, b);
    });
    bench_cpu::report_against_mul_mat(state, conv, mm, flops, kThreads);
}
BENCHMARK(BM_Conv2d3x3)->ArgName("direct")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

// -- attention: blocks of 512 MiB against one block, flash beside --

void BM_Attention4096(benchmark::State & state) {
    const int64_t L = 4096, H = 16, D = 64;
    auto make = [&](bool flash, uint64_t chunk) {
        return std::make_unique<CpuGraph>([=](dade_context * ctx) {
            dade_tensor * q = dade_new_tensor_3d(ctx, DADE_TYPE_F32, H * D, L, 1);
            dade_tensor * k = dade_new_tensor_3d(ctx, DADE_TYPE_F32, H * D, L, 1);
            dade_tensor * v = dade_new_tensor_3d(ctx, DADE_TYPE_F32, H * D, L, 1);
            return dade_ext_attention_ext(ctx, nullptr, q, k, v, H, nullptr, false, flash, 1.0f, false, nullptr,
                                          chunk);
        });
    };
    double best_regular = 1e30, best_chunked = 1e30, best_flash = 1e30;
    {
        auto regular = make(false, 0);
        auto chunked = make(false, 512ull << 20);
        for (auto _ : state) {
            best_regular = std::min(best_regular, regular->best_of(1));
            best_chunked = std::min(best_chunked, chunked->best_of(1));
        }
    }
    auto flash = make(true, 0);
    best_flash = flash->best_of(2);
    state.counters["regular_ms"]           = best_regular * 1e3;
    state.counters["chunked_ms"]           = best_chunked * 1e3;
    state.counters["flash_ms"]             = best_flash * 1e3;
    state.counters["chunked_over_regular"] = best_chunked / best_regular;
    state.counters["flash_over_regular"]   = best_flash / best_regular;
    state.counters["threads"]              = kThreads;
}
BENCHMARK(BM_Attention4096)->Iterations(6)->Unit(benchmark::kMillisecond);

// -- layout and a plan-cache hit --

// A chain of additions over leaves of 16 floats: two tensors a step, a cut
// marker every 50 steps.
struct Chain {
    dade_context * ctx;
    dade_cgraph *  gf;
    explicit Chain(int tensors) {
        const size_t size = size_t(tensors) + 16;
        dade_init_params p = { dade_tensor_overhead() * (size + 16) + dade_graph_overhead_custom(size, false), nullptr,
                               true };
        ctx = dade_init(p);
        gf  = dade_new_graph_custom(ctx, size, false);
        dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
        for (int i = 1; i < tensors / 2; ++i) {
            t = dade_add(ctx, t, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16));
            if (i % 50 == 0) {
                dv::dade_graph_cut::mark_graph_cut(t, "blk." + std::to_string(i / 50), "h");
            }
        }
        dade_build_forward_expand(gf, t);
    }
    ~Chain() { dade_free(ctx); }
    int tensors() const { return dade_graph_n_nodes(gf) + dv::dade_graph_cut::leaf_count(gf); }
};

double hit_ns_per_tensor(dade_backend_t backend, int tensors) {
    dv::dade_graph_cut::PlanCache cache;
    Chain                         first(tensors);
    dv::dade_graph_cut::resolve_plan(backend, first.gf, &cache, {}, nullptr);  // the one build
    Chain  again(tensors);  // the same structure, new tensors
    double best = 1e30;
    for (int r = 0; r < 50; ++r) {
        const double t0 = now_s();
        const auto & plan = dv::dade_graph_cut::resolve_plan(backend, again.gf, &cache, {}, nullptr);
        best              = std::min(best, now_s() - t0);
        benchmark::DoNotOptimize(&plan);
    }
    if (cache.plans.size() != 1) {
        abort();  // every resolve must have hit
    }
    return best * 1e9 / again.tensors();
}

void BM_LayoutAndPlanHit(benchmark::State & state) {
    dade_backend_t backend = dv_backend_cpu_init();
    double         small = 1e30, large = 1e30;
    for (auto _ : state) {
        small = std::min(small, hit_ns_per_tensor(backend, 2000));
        large = std::min(large, hit_ns_per_tensor(backend, 20000));
    }
    state.counters["ns_per_tensor_2000"]  = small;
    state.counters["ns_per_tensor_20000"] = large;
    state.counters["large_over_small"]    = large / small;
    dade_backend_free(backend);
}
BENCHMARK(BM_LayoutAndPlanHit)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
