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

#include "bench_main.h"

#include "bench_cpu_graph.h"

#include "core/runner.h"
#include "model/common/dade_block.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

using bench_cpu::CpuGraph;
using bench_cpu::fill_small;

constexpr int kThreads = 8;

void BM_Conv2dBlock320(benchmark::State & state) {
    const int64_t W = 64, C = 320, K = 3;
    const double  flops = 2.0 * double(W * W) * double(C) * double(K * K * C);
    Conv2d        block(C, C, { 3, 3 }, { 1, 1 }, { 1, 1 });
    CpuGraph      conv(
        kThreads,
        [&](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, TensorStorageMap(), "conv");
            DADERunnerContext rc;
            rc.dade_ctx = ctx;
            rc.backend  = backend;
            return block.forward(&rc, dade_new_tensor_4d(ctx, DADE_TYPE_F32, W, W, C, 1));
        },
        fill_small);
    CpuGraph mm(
        kThreads,
        [&](dade_context * ctx, dade_backend_t) {
            dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, K * K * C, C);
            dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, K * K * C, W * W);
            return dade_mul_mat(ctx, a, b);
        },
        fill_small);
    bench_cpu::report_against_mul_mat(state, conv, mm, flops, kThreads);
}
BENCHMARK(BM_Conv2dBlock320)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
