// One SD 1.x UNet step at full resolution on the CPU backend, set against
// an anchor measured in the same run: a residual block (320 to 320 channels,
// timestep embedding of 1280) followed by a spatial transformer (8 heads of
// 40, depth 1, 1x1-convolution projections, 77 context tokens of 768) on a
// 64² latent, on 8 threads, with flash attention off and on. The step's
// multiply-add count (convolutions, projections, both attentions' scores and
// values, the gated feed-forward) gives its rate, set beside an F32 MUL_MAT
// of the same operations: of_mul_mat is the step's rate over the product's
// (target at least 0.5); peak_MiB is the compute buffer the graph
// allocator reserves for the step.
//
//   bench_dv_unet --benchmark_filter=Level0
//
// Each case runs in the AVX-512 form (avx512:1, where the processor has it)
// and with the vector kernels held to their AVX2 form (avx512:0).
// Measured on this machine (13 cores, AVX-512 present), 8 threads, with other
// builds and tests running beside it (load 30 to 45), four runs:
//   flash attention off: AVX-512 0.54 to 0.68 of the product, AVX2 0.59
//     to 0.85; peak 557 MiB (the 8 × 4096² F32 score matrix dominates);
//   flash attention on:  AVX-512 0.65 to 0.99, AVX2 0.62 to 0.79; peak
//     110 MiB;
//   the product itself 100 to 270 GFLOP/s, as the load moved.
// Before the short-row products by lanes and the soft-max's own scaling
// the step without flash attention stood at 0.30 to 0.33 (its 10.7 GFLOP
// of scores then took 290 ms alone; now 25 to 45 ms).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"

#include "core/runner.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "model/common/block.h"
#include "model/diffusion/unet/unet_transformer.h"

#include <random>
#include <vector>

namespace {

using bench_cpu::CpuGraph;
using bench_cpu::fill_small;

constexpr int kThreads = 8;

void BM_Level0Step(benchmark::State & state) {
    const bool    flash = state.range(0) != 0;
    const bool    wide  = state.range(1) != 0;
    if (wide && !dade_cpu_x86_avx512()) {
        state.SkipWithError("no AVX-512 on this processor");
        return;
    }
    // the widest form the kernels may take: AVX-512 where the processor has
    // it (1), or at most AVX2 (0); the forms store the same bits
    dade_cpu_limit_to_avx2(!wide);
    const double  P = 64 * 64, C = 320, E = 1280, L = 77, D = 768;
    // multiply-adds of each product, twice for the operations
    const double flops = 2.0 * (2 * P * C * 9 * C            // the residual block's two 3x3 convolutions
                                + E * C                       // its embedding projection
                                + 2 * P * C * C               // proj_in, proj_out
                                + 4 * P * C * C + 2 * P * P * C  // self-attention
                                + 2 * P * C * C + 2 * L * D * C + 2 * P * L * C  // cross-attention
                                + P * C * 8 * C + P * 4 * C * C);               // gated feed-forward
    ResBlock           res(320, 1280, 320);
    SpatialTransformer st(320, 8, 40, 1, 768, false);
    CpuGraph           step(
        kThreads,
        [&](dade_context * ctx, dade_backend_t backend) {
            res.init(ctx, TensorStorageMap(), "res");
            st.init(ctx, TensorStorageMap(), "st");
            DADERunnerContext rc;
            rc.dade_ctx           = ctx;
            rc.backend            = backend;
            rc.flash_attn_enabled = flash;
            dade_tensor * x       = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 64, 64, 320, 1);
            dade_tensor * emb     = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1280, 1);
            dade_tensor * context = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 768, 77, 1);
            return st.forward(&rc, res.forward(&rc, x, emb), context);
        },
        fill_small, 4096);
    const int64_t K = 2880, M = 320;
    const int64_t N = int64_t(flops / (2.0 * double(K) * double(M)));
    CpuGraph      mm(
        kThreads,
        [&](dade_context * ctx, dade_backend_t) {
            return dade_mul_mat(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, K, M), dade_new_tensor_2d(ctx, DADE_TYPE_F32, K, N));
        },
        fill_small);
    bench_cpu::report_against_mul_mat(state, step, mm, flops, kThreads);
    state.counters["flash"]    = flash ? 1 : 0;
    state.counters["avx512"]   = wide ? 1 : 0;
    state.counters["peak_MiB"] = double(dade_gallocr_get_buffer_size(step.galloc, 0)) / (1024.0 * 1024.0);
    dade_cpu_limit_to_avx2(false);
}
BENCHMARK(BM_Level0Step)
    ->ArgNames({ "flash", "avx512" })
    ->Args({ 0, 1 })
    ->Args({ 1, 1 })
    ->Args({ 0, 0 })
    ->Args({ 1, 0 })
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
