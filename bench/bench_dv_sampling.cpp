// Sampling speed of the image worker: one Euler and one DPM++ 2M step over
// a 16M-element latent on an executor of 1, 2 or all threads, and the
// Philox and MT19937 generators' normals per second at 16M values.
//
// A step's anchor is memcpy of the latent's 64 MiB measured in the same run
// (one read and one write per byte), taken once per tensor pass of the
// step's formula: Euler's x + ((x - D) / sigma) * delta is four passes,
// DPM++ 2M's first-order a * x - b * D three and its multistep
// a * x - b * ((1 + c) * D - c * D_old) six. "vs_anchor" is the
// step's time over that anchor: at most 3 is the target, below 1 means the
// fused loop beats running the formula as separate tensor operations at
// memory speed. The denoise callback hands over a denoised latent prepared
// outside the timed region, so the figure is the method's own work.
//
//   bench_dv_sampling --benchmark_filter=Step     (or Normals)

#include "core/parallel.h"
#include "core/tensor.h"
#include "runtime/denoiser/random_generators.h"
#include "runtime/denoiser/sampling.h"

#include <benchmark/benchmark.h>

#include "bench_threads.h"
#include "dv_bench_util.h"

#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace {

using dv_bench::Installed;
using dv_bench::RetainedHeap;

constexpr int64_t k16M = 16 * 1024 * 1024;

int all_threads() { return bench_all_threads(); }

dv::Tensor<float> filled(float v) {
    dv::Tensor<float> t({ 4096, 4096 });
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = v + (float) (i % 97) * 0.01f;
    }
    return t;
}

// One step of `method` per iteration; the denoised latents are copied in
// outside the timing and moved out of the callback.
template <typename Method> void run_step(benchmark::State & state, Method method, int passes, int evaluations) {
    const int threads = state.range(0) == 0 ? all_threads() : (int) state.range(0);
    Installed scope(threads);
    const dv::Tensor<float> d_src = filled(0.25f);
    dv::Tensor<float>       x     = filled(1.0f);
    std::vector<dv::Tensor<float>> ready;
    DenoiseCallback cb = [&](const dv::Tensor<float> &, float, int) {
        dv::guidance::GuiderOutput out;
        out.guided = std::move(ready.back());
        ready.pop_back();
        return out;
    };
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ready.assign((size_t) evaluations, d_src);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        x = method(cb, std::move(x));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(x.data());
    }
    const double anchor = passes * dv_bench::memcpy_mean_seconds((size_t) k16M * sizeof(float));
    state.counters["threads"]   = threads;
    state.counters["vs_anchor"] = seconds / (double) state.iterations() / anchor;
}

void BM_EulerStep16M(benchmark::State & state) {
    const std::vector<float> sigmas = { 2.0f, 1.5f };
    run_step(state, [&](const DenoiseCallback & cb, dv::Tensor<float> x) { return sample_euler(cb, std::move(x), sigmas); },
             4, 1);
}
BENCHMARK(BM_EulerStep16M)->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// The second step of a two-step run is the multistep update; the first
// (first order) is timed with it, so the figure is per two steps and the
// anchor counts both: 3 + 6 passes.
void BM_Dpmpp2mTwoSteps16M(benchmark::State & state) {
    const std::vector<float> sigmas = { 2.0f, 1.5f, 1.0f };
    run_step(state, [&](const DenoiseCallback & cb, dv::Tensor<float> x) { return sample_dpmpp_2m(cb, std::move(x), sigmas); },
             9, 2);
}
BENCHMARK(BM_Dpmpp2mTwoSteps16M)->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Gen> void run_normals(benchmark::State & state) {
    Gen g;
    g.manual_seed(42);
    for (auto _ : state) {
        std::vector<float> v = g.randn((unsigned) k16M);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * k16M);
}

void BM_PhiloxNormals16M(benchmark::State & state) { run_normals<PhiloxRNG>(state); }
BENCHMARK(BM_PhiloxNormals16M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Mt19937Normals16M(benchmark::State & state) { run_normals<MT19937RNG>(state); }
BENCHMARK(BM_Mt19937Normals16M)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
