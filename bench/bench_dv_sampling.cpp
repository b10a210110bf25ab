// Sampling speed of the image worker: one Euler and one DPM++ 2M step over
// a 16M-element latent on an executor of 1, 2 or all threads, a RES 2S and
// a DPM++ 2M SDE step on 1, 2 and 8 threads against a STREAM triad over the
// same bytes, and the Philox and MT19937 generators' normals per second at
// 16M values.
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
// The stochastic steps are held to memory bandwidth instead: "vs_triad" is
// the bytes the step must stream (each latent-sized tensor it reads or
// writes, once) per second over the rate of a triad a = b + s c on 16M
// floats (three streams) on the same threads, measured in the same run; the
// target is at least 0.5. RES 2S's two-stage step streams 8 tensors (x, D
// into the midpoint latent; x, D, D2 and the noise into x), DPM++ 2M SDE's
// two steps 4 + 5 (the second adds the previous D); their noise is prepared
// outside the timing like the denoised latents.
//
//   bench_dv_sampling --benchmark_filter=Step     (or Normals, Triad)

#include "core/parallel.h"
#include "core/tensor.h"
#include "runtime/denoiser/random_generators.h"
#include "runtime/denoiser/sampling.h"

#include <benchmark/benchmark.h>

#include "bench_threads.h"
#include "dv_bench_util.h"

#include <string.h>

#include <algorithm>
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

// Hands over noise prepared outside the timing, one tensor per request.
struct PreparedNoise : NoiseSampler {
    std::vector<dv::Tensor<float>> ready;
    dv::Tensor<float>              operator()(double, double) override {
        dv::Tensor<float> out = std::move(ready.back());
        ready.pop_back();
        return out;
    }
};

// Seconds of one triad pass a = b + s * c over 16M floats on the installed
// executor, the mean of ten after a warm-up (cached per thread count), as
// the steps' figure is their mean.
double triad_seconds(int threads) {
    static std::map<int, double> cache;
    auto it = cache.find(threads);
    if (it != cache.end()) {
        return it->second;
    }
    std::vector<float> a((size_t) k16M, 0.0f), b((size_t) k16M, 1.0f), c((size_t) k16M, 2.0f);
    float *            pa = a.data();
    const float *      pb = b.data();
    const float *      pc = c.data();
    double             total = 0;
    for (int rep = 0; rep < 11; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        dv::parallel_for(0, k16M, 65536, [=](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i) {
                pa[i] = pb[i] + 3.0f * pc[i];
            }
        });
        benchmark::ClobberMemory();
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += rep > 0 ? t : 0.0;
    }
    benchmark::DoNotOptimize(a.data());
    return cache[threads] = total / 10.0;
}

// Steps of `method` per iteration; the denoised latents and the noise are
// copied in outside the timing and moved out of the callback and the noise
// sampler. passes > 0 reports the memcpy anchor, streams > 0 the share of
// the triad's bandwidth.
template <typename Method>
void run_step(benchmark::State & state, Method method, int passes, int evaluations, int draws = 0, int streams = 0) {
    const int threads = state.range(0) == 0 ? all_threads() : (int) state.range(0);
    Installed         scope(threads);
    RetainedHeap      heap(streams > 0);  // the stochastic steps reuse their pages
    const dv::Tensor<float> d_src = filled(0.25f);
    const dv::Tensor<float> n_src = filled(-0.5f);
    dv::Tensor<float>       x     = filled(1.0f);
    std::vector<dv::Tensor<float>> ready;
    PreparedNoise                  noise;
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
        noise.ready.assign((size_t) draws, n_src);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        x = method(cb, noise, std::move(x));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(x.data());
    }
    const double per_step = seconds / (double) state.iterations();
    state.counters["threads"] = threads;
    if (passes > 0) {
        state.counters["vs_anchor"] = per_step / (passes * dv_bench::memcpy_mean_seconds((size_t) k16M * sizeof(float)));
    }
    if (streams > 0) {
        const double bytes  = (double) k16M * sizeof(float);
        const double triad  = 3.0 * bytes / triad_seconds(threads);
        const double step   = streams * bytes / per_step;
        state.counters["step_GBps"]  = step / 1e9;
        state.counters["triad_GBps"] = triad / 1e9;
        state.counters["vs_triad"]   = step / triad;
    }
}

void BM_EulerStep16M(benchmark::State & state) {
    const std::vector<float> sigmas = { 2.0f, 1.5f };
    run_step(
        state,
        [&](const DenoiseCallback & cb, NoiseSampler &, dv::Tensor<float> x) { return sample_euler(cb, std::move(x), sigmas); },
        4, 1);
}
BENCHMARK(BM_EulerStep16M)->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// The second step of a two-step run is the multistep update; the first
// (first order) is timed with it, so the figure is per two steps and the
// anchor counts both: 3 + 6 passes.
void BM_Dpmpp2mTwoSteps16M(benchmark::State & state) {
    const std::vector<float> sigmas = { 2.0f, 1.5f, 1.0f };
    run_step(
        state,
        [&](const DenoiseCallback & cb, NoiseSampler &, dv::Tensor<float> x) {
            return sample_dpmpp_2m(cb, std::move(x), sigmas);
        },
        9, 2);
}
BENCHMARK(BM_Dpmpp2mTwoSteps16M)->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// Two-stage RES 2S steps with ancestral noise (eta 1), 8 streams a step:
// one step alone (its midpoint latent allocated, so zeroed on one thread)
// and two or four (the later ones reusing it).
void BM_Res2sSteps16M(benchmark::State & state) {
    const int                steps  = (int) state.range(1);
    std::vector<float> sigmas;
    for (int i = 0; i <= steps; ++i) {
        sigmas.push_back(2.0f - 0.25f * (float) i);
    }
    run_step(
        state,
        [&](const DenoiseCallback & cb, NoiseSampler & noise, dv::Tensor<float> x) {
            return sample_res_2s(cb, std::move(x), sigmas, noise, false, 1.0f);
        },
        0, 2 * steps, steps, 8 * steps);
}
BENCHMARK(BM_Res2sSteps16M)
    ->ArgsProduct({ { 1, 2, 8 }, { 1, 2, 4 } })
    ->ArgNames({ "threads", "steps" })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two DPM++ 2M SDE steps (eta 1), the second with the multistep
// correction: two evaluations, two draws, 4 + 5 streams.
void BM_Dpmpp2mSdeTwoSteps16M(benchmark::State & state) {
    const std::vector<float> sigmas = { 2.0f, 1.5f, 1.0f };
    run_step(
        state,
        [&](const DenoiseCallback & cb, NoiseSampler & noise, dv::Tensor<float> x) {
            return sample_dpmpp_2m_sde(cb, std::move(x), sigmas, noise, 1.0f);
        },
        0, 2, 2, 9);
}
BENCHMARK(BM_Dpmpp2mSdeTwoSteps16M)->Arg(1)->Arg(2)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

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
