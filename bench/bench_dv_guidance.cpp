// Guidance and step-cache speed over a 16M-element latent (64 MiB per
// tensor) against a copy of those bytes in the same run: every figure
// carries "x_copy", its time per operation over the time of one memcpy of
// 64 MiB between two buffers already in memory (a read and a write of each
// byte). The target is x_copy ≤ 3.
//
// Each guider returns a new tensor. heap:0 takes its 64 MiB from the C
// library as it comes (fresh pages that fault in on first touch); heap:1
// keeps large blocks in the heap between operations, which leaves the
// guider's own work. A cache decision on a skipped step measures the input
// change (a mean absolute difference over the latent) and hands back input
// + residual. Every benchmark runs on an executor of 1, 2 or 8 threads
// installed as the calling thread's, as the engine does.
//
//   bench_dv_guidance --benchmark_filter=Cfg     (or Apg, Decision, Memcpy)
//
// Measured on the 15-core AMD EPYC of the build machine, portable form
// (x86-64 baseline: SSE2 vectors; no AVX2 or AVX-512 form exists), medians
// of three, other jobs running; memcpy of 64 MiB 5.4 ms best, 6.1 ms median.
// x_copy with heap:1, 1 thread / 8 threads:
//   classifier-free, cond + uncond             2.4  / 1.3
//   classifier-free, cond + uncond + img       2.8  / 1.6
//   adaptive, norm limit                       3.2  / 2.0
//   adaptive, norm limit + momentum + eta      7.3  / 2.6
//   skip decision, EasyCache / UCache / CacheDIT  3.1-3.2 / 1.5-1.6
// heap:0 (a fresh 64 MiB result whose pages fault in) is 6 to 13 for all of
// them; a tensor copy into a new tensor costs 5.0 there.

#include "core/parallel.h"
#include "core/tensor.h"
#include "runtime/denoiser/denoiser.h"
#include "runtime/guidance.h"
#include "runtime/sample-cache.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "dv_bench_util.h"

#include <malloc.h>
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

// Seconds of one memcpy of `bytes` between buffers already in memory, the
// fastest of ten after two, on one thread (the anchor is its best case).
double memcpy_seconds(size_t bytes) {
    static std::map<size_t, double> cache;
    auto it = cache.find(bytes);
    if (it != cache.end()) {
        return it->second;
    }
    std::vector<char> a(bytes, 1), b(bytes, 2);
    memcpy(b.data(), a.data(), bytes);
    memcpy(a.data(), b.data(), bytes);
    double best = 1e30;
    for (int rep = 0; rep < 10; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        memcpy(rep % 2 ? a.data() : b.data(), rep % 2 ? b.data() : a.data(), bytes);
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    cache[bytes] = best;
    return best;
}

// x_copy = (time per operation) / (time of one copy), from the loop's own
// wall time.
struct CopyRatio {
    benchmark::State &                    state;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    explicit CopyRatio(benchmark::State & s) : state(s) {}
    ~CopyRatio() {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double per_op = state.iterations() > 0 ? s / (double) state.iterations() : 0.0;
        state.counters["x_copy"] = per_op / memcpy_seconds((size_t) k16M * sizeof(float));
    }
};

dv::Tensor<float> filled(float v, float step) {
    dv::Tensor<float> t({ 1024, 1024, 16 });
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = v + (float) (i % 97) * step;
    }
    return t;
}

void BM_Memcpy16M(benchmark::State & state) {
    const size_t bytes = (size_t) k16M * sizeof(float);
    std::vector<char> a(bytes, 1), b(bytes, 2);
    memcpy_seconds((size_t) k16M * sizeof(float));
    CopyRatio ratio(state);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy16M)->Unit(benchmark::kMillisecond)->UseRealTime();

// A copy of a 16M-float tensor into a new one: allocation and memcpy, the
// like-for-like anchor of a guider's heap:0 figure (both pay for a fresh
// 64 MiB result).
void BM_TensorCopy16M(benchmark::State & state) {
    RetainedHeap heap(state.range(0) != 0);
    const dv::Tensor<float> a = filled(0.5f, 0.01f);
    memcpy_seconds((size_t) k16M * sizeof(float));
    CopyRatio ratio(state);
    for (auto _ : state) {
        dv::Tensor<float> b = a;
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_TensorCopy16M)->Arg(0)->Arg(1)->ArgNames({ "heap" })->Unit(benchmark::kMillisecond)->UseRealTime();

// passes 1: cond and uncond; 2: cond, uncond and img_uncond
void BM_Cfg16M(benchmark::State & state) {
    Installed scope((int) state.range(0));
    RetainedHeap heap(state.range(2) != 0);
    const dv::Tensor<float> c = filled(0.5f, 0.01f);
    const dv::Tensor<float> u = filled(0.25f, -0.01f);
    const dv::Tensor<float> i = filled(0.1f, 0.02f);
    const dv::guidance::ClassifierFreeGuidance cfg(5.0f, 1.5f);
    dv::guidance::GuidanceInput in;
    in.cond       = &c;
    in.uncond     = &u;
    in.img_uncond = state.range(1) == 2 ? &i : nullptr;
    memcpy_seconds((size_t) k16M * sizeof(float));
    CopyRatio ratio(state);
    for (auto _ : state) {
        dv::guidance::GuiderOutput out = cfg.forward(in, dv::guidance::GuiderOutput());
        benchmark::DoNotOptimize(out.guided.data());
    }
}
BENCHMARK(BM_Cfg16M)->ArgsProduct({ { 1, 2, 8 }, { 1, 2 }, { 0, 1 } })->ArgNames({ "threads", "passes", "heap" })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// settings 0: norm limit only; 1: norm limit, momentum and re-weighting
void BM_Apg16M(benchmark::State & state) {
    Installed scope((int) state.range(0));
    RetainedHeap heap(state.range(2) != 0);
    const dv::Tensor<float> c = filled(0.5f, 0.01f);
    const dv::Tensor<float> u = filled(0.25f, -0.01f);
    dv::guidance::AdaptiveProjectedGuidanceParams p;
    p.norm_threshold = 20.0f;
    if (state.range(1) == 1) {
        p.momentum = -0.5f;
        p.eta      = 0.0f;
    }
    const dv::guidance::AdaptiveProjectedGuidance apg(5.0f, 1.0f, p);
    dv::guidance::GuidanceInput in;
    in.cond   = &c;
    in.uncond = &u;
    memcpy_seconds((size_t) k16M * sizeof(float));
    CopyRatio ratio(state);
    for (auto _ : state) {
        dv::guidance::GuiderOutput out = apg.forward(in, dv::guidance::GuiderOutput());
        benchmark::DoNotOptimize(out.guided.data());
    }
}
BENCHMARK(BM_Apg16M)->ArgsProduct({ { 1, 2, 8 }, { 0, 1 }, { 0, 1 } })->ArgNames({ "threads", "settings", "heap" })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

class WideDenoiser : public Denoiser {
  public:
    float sigma_min() const override { return 0.0f; }
    float sigma_max() const override { return 1.0f; }
    float sigma_to_t(float sigma) const override { return sigma * 999.0f; }
    float t_to_sigma(float t) const override { return t / 999.0f; }
    std::vector<float> get_scalings(float) const override { return { 1.0f, 1.0f, 1.0f }; }
    dv::Tensor<float> noise_scaling(float, const dv::Tensor<float> & n, const dv::Tensor<float> &) const override {
        return n;
    }
    dv::Tensor<float> inverse_noise_scaling(float, const dv::Tensor<float> & l) const override { return l; }
    float noise_level_to_sigma(float v) const override { return v; }
};

// mode 1 EasyCache (Flux), 2 UCache (SD 1.x), 3 CacheDIT (Flux): two
// computed steps prime the anchor, then every iteration is a new step whose
// anchor decision skips (input + residual handed back).
void BM_SkipDecision16M(benchmark::State & state) {
    Installed scope((int) state.range(2));
    RetainedHeap heap(state.range(1) != 0);
    const int32_t mode = (int32_t) state.range(0);
    static const WideDenoiser denoiser;
    dv_cache_params_t p;
    dv_cache_params_init(&p);
    p.mode                    = mode;
    p.reuse_threshold         = 1e30f;
    p.residual_diff_threshold = 1e30f;
    p.start_percent           = 0.0f;
    p.end_percent             = 1.0f;
    std::vector<float> sigmas(1000001, 0.5f);
    sigmas.back() = 0.0f;
    dv_sample::SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(
        mode == 2 ? VERSION_SD1 : VERSION_FLUX, &p, &denoiser, sigmas);
    // every step inside the window
    rt.ucache.step.upper   = rt.cachedit.step.upper = 1.0f;
    rt.ucache.step.lower   = rt.cachedit.step.lower = 0.0f;
    const dv::Tensor<float> x0 = filled(0.5f, 0.01f);
    const dv::Tensor<float> x1 = filled(0.51f, 0.01f);
    const dv::Tensor<float> x2 = filled(0.52f, 0.01f);
    const dv::Tensor<float> o0 = filled(0.1f, 0.02f);
    const dv::Tensor<float> o1 = filled(0.12f, 0.02f);
    int key = 0;
    int step = 1;
    for (const auto & [x, o] : { std::make_pair(&x0, &o0), std::make_pair(&x1, &o1) }) {
        dv_sample::SampleStepCacheDispatcher d(rt, step++, 0.5f);
        dv::Tensor<float> out;
        if (!d.before_condition(&key, *x, &out)) {
            d.after_condition(&key, *x, *o);
        }
    }
    memcpy_seconds((size_t) k16M * sizeof(float));
    CopyRatio ratio(state);
    for (auto _ : state) {
        dv_sample::SampleStepCacheDispatcher d(rt, step++, 0.5f);
        dv::Tensor<float> out;
        const bool skipped = d.before_condition(&key, x2, &out);
        benchmark::DoNotOptimize(skipped);
        benchmark::DoNotOptimize(out.data());
    }
    if (!rt.easycache.is_step_skipped() && !rt.ucache.is_step_skipped() && !rt.cachedit.is_step_skipped()) {
        state.SkipWithError("the decision did not skip");
    }
}
BENCHMARK(BM_SkipDecision16M)->ArgsProduct({ { 1, 2, 3 }, { 0, 1 }, { 1, 2, 8 } })
    ->ArgNames({ "mode", "heap", "threads" })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

RUNTIME_BENCHMARK_MAIN();
