// One SD3.5-large-shaped joint block of the MMDiT (hidden 2432, 38 heads of
// 64, MLP ratio 4, QKV biases, RMS query/key norms, F16 matrices) over
// 4,096 image and 154 context tokens, against the Flux.2 double-stream
// block of the same width (19 heads of 128, shared modulation, gated SiLU
// MLPs of ratio 3, no biases, F16) over the same tokens, measured in turns
// in the same run: mmdit_over_flux2 is the joint block's best time over
// the double block's (target at most 1.1). Both with the plain attention
// (the runners' default), at 1, 4 and all threads; the kernels run the
// forms the processor picks (AVX-512 where it has them; --avx2 holds every
// kernel that has a wider form to its AVX2 one). The MMDiT block does a
// little more work at this width (4 · hidden MLP against the gated 3 ·
// hidden, biases, and its 6-chunk modulation of each stream from the
// pooled vector), so ~1.0-1.1 is the expected band. The weights are built
// in memory (about 0.5 GB a block in F16); no file is written.
//
// Measured on this 15-core AVX-512 machine with other builds and tests
// beside it (load average 5 to 6), three iterations per case, each the
// best of its turns: AVX-512 forms, mmdit_over_flux2 1.01 at 1 thread
// (3,715 ms against 3,664), 1.06 at 4 threads (1,129 against 1,068), 0.97
// at all 15 (445 against 459); AVX2 forms (--avx2) 1.03 at 4 threads
// (1,884 against 1,821).

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"
#include "bench_threads.h"
#include "dv_bench_blocks.h"

#include "model/diffusion/flux/flux_blocks.h"
#include "model/diffusion/mmdit/mmdit_blocks.h"

#include <memory>
#include <string>

namespace {

using bench_cpu::CpuGraph;
using bench_cpu::fill_small;
using bench_dv::catalogue;
using bench_dv::keep_leaves;

constexpr int64_t kHidden = 2432;
constexpr int64_t kImg    = 4096;
constexpr int64_t kTxt    = 154;

DADERunnerContext context_of(dade_context * ctx, dade_backend_t backend) {
    DADERunnerContext rc;
    rc.dade_ctx = ctx;
    rc.backend  = backend;
    return rc;
}

std::unique_ptr<CpuGraph> mmdit_graph(SD3::JointBlock & block, const TensorStorageMap & weights, int threads) {
    return std::make_unique<CpuGraph>(
        threads,
        [&](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, weights, "b");
            DADERunnerContext rc  = context_of(ctx, backend);
            dade_tensor *     x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kImg, 1);
            dade_tensor *     txt = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kTxt, 1);
            dade_tensor *     c   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kHidden, 1);
            auto [t, i]           = block.forward(&rc, txt, x, c);
            return keep_leaves(dade_add(ctx, dade_view_1d(ctx, i, 1, 0), dade_view_1d(ctx, t, 1, 0)));
        },
        fill_small, 2048);
}

std::unique_ptr<CpuGraph> flux2_graph(Flux::DoubleStreamBlock & block, const TensorStorageMap & weights, int threads) {
    constexpr int64_t heads = kHidden / 128;
    return std::make_unique<CpuGraph>(
        threads,
        [&](dade_context * ctx, dade_backend_t backend) {
            block.init(ctx, weights, "b");
            DADERunnerContext rc  = context_of(ctx, backend);
            dade_tensor *     img = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kImg, 1);
            dade_tensor *     txt = dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, kTxt, 1);
            dade_tensor *     pe  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, kHidden / heads / 2, kImg + kTxt);
            auto mods = [&]() {
                return Flux::Modulation::unpack(ctx, dade_new_tensor_3d(ctx, DADE_TYPE_F32, kHidden, 1, 6), true);
            };
            auto [i, t] = block.forward(&rc, img, txt, nullptr, pe, nullptr, mods(), mods());
            return keep_leaves(dade_add(ctx, dade_view_1d(ctx, i, 1, 0), dade_view_1d(ctx, t, 1, 0)));
        },
        fill_small, 2048);
}

// Argument: threads (0: all).
void BM_MMDiTJointBlockOverFlux2Double(benchmark::State & state) {
    const int               threads = bench_threads_arg(state.range(0));
    SD3::JointBlock         joint(kHidden, kHidden / 64, 4.0f, "rms", true, false, false);
    Flux::DoubleStreamBlock dbl(kHidden, kHidden / 128, 3.0f, 0, false, false, true, false, false, true);
    const TensorStorageMap  wj = catalogue(joint, "b", true, DADE_TYPE_F16);
    const TensorStorageMap  wd = catalogue(dbl, "b", true, DADE_TYPE_F16);
    auto                    gj = mmdit_graph(joint, wj, threads);
    auto                    gd = flux2_graph(dbl, wd, threads);
    const auto [tj, td]        = bench_cpu::best_in_turns(state, *gj, *gd);
    state.counters["mmdit_ms"]         = tj * 1e3;
    state.counters["flux2_ms"]         = td * 1e3;
    state.counters["mmdit_over_flux2"] = tj / td;
    state.counters["threads"]          = threads;
}

BENCHMARK(BM_MMDiTJointBlockOverFlux2Double)
    ->ArgNames({ "threads" })
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

int main(int argc, char ** argv) {
    return bench_cpu::main_with_avx2_switch(argc, argv);
}
