// The image worker's block layers on the CPU backend, set against an anchor
// measured in the same run:
// - a Conv2d block (3×3, 320 to 320 channels, padding 1, bias, its F16
//   weight, the patch-matrix form) on a 64² latent, on 8 threads, as a rate
//   of floating-point operations beside an F32 MUL_MAT of the same
//   operations (2880 × 320 by 2880 × 4096): of_mul_mat is the block's rate
//   over the product's.
// Each figure is the best of the repetitions.
//
// Measured (AVX-512 form, the one this 15-core machine selects; 8 threads,
// other builds running beside it): of_mul_mat 0.73 to 0.82 over three runs
// (conv 161-189 GFLOP/s, product 220-230 GFLOP/s); the target is 0.5.

#include <benchmark/benchmark.h>

#include "core/dade_extend_backend.h"
#include "core/runner.h"
#include "model/common/dade_block.h"

#include "dade.h"
#include "dade-alloc.h"
#include "dade-impl.h"
#include "dade-backend.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int kThreads = 8;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One graph built in a no-allocation context, placed by a graph allocator on
// a CPU backend, every leaf (weights included) filled with seeded values.
struct CpuGraph {
    dade_backend_t backend = nullptr;
    dade_context * ctx     = nullptr;
    dade_cgraph *  gf      = nullptr;
    dade_gallocr_t galloc  = nullptr;

    explicit CpuGraph(const std::function<dade_tensor *(dade_context *, dade_backend_t)> & build) {
        backend = dv_backend_cpu_init();
        dv_backend_cpu_set_n_threads(backend, kThreads);
        const size_t     size = 1024;
        dade_init_params p = { dade_tensor_overhead() * 4 * size + dade_graph_overhead_custom(size, false), nullptr,
                               true };
        ctx = dade_init(p);
        gf  = dade_new_graph_custom(ctx, size, false);
        dade_build_forward_expand(gf, build(ctx, backend));
        galloc = dade_gallocr_new(dade_backend_get_default_buffer_type(backend));
        if (!dade_gallocr_alloc_graph(galloc, gf)) {
            abort();
        }
        std::mt19937                          rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int i = 0; i < gf->n_leafs; ++i) {
            dade_tensor *      leaf = gf->leafs[i];
            std::vector<float> v(size_t(dade_nelements(leaf)));
            for (float & x : v) {
                x = u(rng) * 0.05f;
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
    }
    ~CpuGraph() {
        dade_gallocr_free(galloc);
        dade_free(ctx);
        dade_backend_free(backend);
    }
    double run() {
        const double t0 = now_s();
        if (dade_backend_graph_compute(backend, gf) != DADE_STATUS_SUCCESS) {
            abort();
        }
        return now_s() - t0;
    }
};

void BM_Conv2dBlock320(benchmark::State & state) {
    const int64_t W = 64, C = 320, K = 3;
    const double  flops = 2.0 * double(W * W) * double(C) * double(K * K * C);
    Conv2d        block(C, C, { 3, 3 }, { 1, 1 }, { 1, 1 });
    CpuGraph      conv([&](dade_context * ctx, dade_backend_t backend) {
        block.init(ctx, TensorStorageMap(), "conv");
        DADERunnerContext rc;
        rc.dade_ctx = ctx;
        rc.backend  = backend;
        return block.forward(&rc, dade_new_tensor_4d(ctx, DADE_TYPE_F32, W, W, C, 1));
    });
    CpuGraph      mm([&](dade_context * ctx, dade_backend_t) {
        dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, K * K * C, C);
        dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, K * K * C, W * W);
        return dade_mul_mat(ctx, a, b);
    });
    conv.run();
    mm.run();
    double best_conv = 1e30, best_mm = 1e30;
    for (auto _ : state) {
        best_conv = std::min(best_conv, conv.run());
        best_mm   = std::min(best_mm, mm.run());
    }
    state.counters["conv_GFLOPs"] = flops / best_conv / 1e9;
    state.counters["mm_GFLOPs"]   = flops / best_mm / 1e9;
    state.counters["of_mul_mat"]  = best_mm / best_conv;
    state.counters["threads"]     = kThreads;
}
BENCHMARK(BM_Conv2dBlock320)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
