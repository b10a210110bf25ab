// The CLIP text encoder on the CPU backend, set against an anchor measured
// in the same run:
// - one 77-token chunk through a full-size CLIP-L (12 layers of width 768,
//   MLP 3072, F32 weights), as a rate of the floating-point operations of
//   its weight products, beside the tensor library's own F32 products of
//   the same shapes (each shape timed alone, summed over the model):
//   of_mul_mat is the products' time over the model's, and the target is
//   0.5.
// Each figure is the best of the repetitions, on 8 threads.
//
// Measured (AVX-512 form, the one this 15-core machine selects; 8 threads,
// other builds running beside it): of_mul_mat 0.59, 1.05 and 0.96 over
// three runs (model 96-171 GFLOP/s, products 161-177 GFLOP/s); the target
// is 0.5.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"

#include "model/te/clip.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bench_cpu::CpuGraph;

constexpr int     kThreads = 8;
constexpr int64_t kTokens  = 77;

void fill(dade_tensor * leaf, std::mt19937 & rng) {
    const int64_t n = dade_nelements(leaf);
    if (strcmp(leaf->name, "ids") == 0) {
        std::vector<int32_t> ids(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            ids[size_t(i)] = int32_t((i * 7919 + 3) % 49408);
        }
        dade_backend_tensor_set(leaf, ids.data(), 0, ids.size() * 4);
        return;
    }
    std::vector<float> v(static_cast<size_t>(n));
    if (strcmp(leaf->name, "mask") == 0) {
        for (int64_t q = 0; q < kTokens; ++q) {
            for (int64_t k = 0; k < kTokens; ++k) {
                v[size_t(q * kTokens + k)] = k > q ? -INFINITY : 0.0f;
            }
        }
    } else {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (float & x : v) {
            x = u(rng) * 0.02f;
        }
    }
    if (leaf->type == DADE_TYPE_F32) {
        dade_backend_tensor_set(leaf, v.data(), 0, v.size() * 4);
    }
}

void BM_ClipLChunk(benchmark::State & state) {
    const CLIPConfig config = CLIPConfig::of(CLIP_L);
    const int64_t    W = config.hidden_size, M = config.intermediate_size;
    // (in, out) of every product of one layer
    const std::vector<std::pair<int64_t, int64_t>> products = { { W, W }, { W, W }, { W, W },
                                                                { W, W }, { W, M }, { M, W } };
    double flops = 0;
    for (const auto & [in, out] : products) {
        flops += 2.0 * double(in) * double(out) * double(kTokens) * config.num_hidden_layers;
    }
    TensorStorageMap storage;
    CLIPTextModel    model(config, true, true, false);
    CpuGraph         encoder(
        kThreads,
        [&](dade_context * ctx, dade_backend_t backend) {
            DADERunnerContext rc;
            rc.dade_ctx       = ctx;
            rc.backend        = backend;
            dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, kTokens, 1);
            dade_tensor * m   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kTokens, kTokens);
            dade_set_name(ids, "ids");
            dade_set_name(m, "mask");
            model.init(ctx, storage, "clip");
            return model.forward(&rc, ids, nullptr, m, 0, false, 1);
        },
        fill, 4096);
    bench_cpu::ProductGraphs mm(kThreads, products, DADE_TYPE_F32, kTokens, fill);
    encoder.best_of(1);
    mm.warm();
    double best = 1e30;
    for (auto _ : state) {
        best = std::min(best, encoder.best_of(1));
        mm.run();
    }
    const double mm_time = mm.total(config.num_hidden_layers);
    state.counters["clip_GFLOPs"] = flops / best / 1e9;
    state.counters["mm_GFLOPs"]   = flops / mm_time / 1e9;
    state.counters["of_mul_mat"]  = mm_time / best;
    state.counters["threads"]     = kThreads;
    state.counters["avx512"]      = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_ClipLChunk)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
