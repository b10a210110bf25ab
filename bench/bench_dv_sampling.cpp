// Sampling speed of the image worker: one Euler and one DPM++ 2M step over
// a 16M-element latent on an executor of 1, 2 or all threads, a RES 2S and
// a DPM++ 2M SDE step on 1, 2 and 8 threads against a STREAM triad over the
// same bytes, and the Philox and MT19937 generators' normals per second at
// 16M values, beside a DPM++ 2M SDE step that draws its own noise.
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
// floats (three streams, one pass); the target is at least 0.5. The triad
// runs on the same executor, cut into the same chunks as the steps' loops,
// in the instruction-set form the step kernels run ("form"), once in every
// iteration just before the step (so it also clears the prepared inputs
// from the cache), and the two rates come from the same iterations.
// RES 2S's two-stage step is two passes, 8 streams (x, D into the midpoint
// latent; x, D, D2 and the noise into x), DPM++ 2M SDE's step one pass, its
// two steps 4 + 5 streams (the second adds the previous D); their noise is
// prepared outside the timing like the denoised latents. Drawing that noise
// is timed on its own: the normals benchmarks, and the SDE step with an
// IID sampler over Philox ("Drawn").
//
//   bench_dv_sampling [--avx2 | --portable] [benchmark options]
//     --avx2      the step kernels and the triad in their AVX2 form
//     --portable  both in their portable form
//   (filters: Step, Normals, Drawn)

#include "core/parallel.h"
#include "core/tensor.h"
#include "runtime/denoiser/random_generators.h"
#include "runtime/denoiser/sampler_loops.h"
#include "runtime/denoiser/sampling.h"
#include "runtime/denoiser/step_kernels.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_threads.h"
#include "dv_bench_util.h"

#include <immintrin.h>
#include <stdio.h>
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

// a[i] = b[i] + s * c[i] over [lo, hi), in each form the step kernels have.
// The portable kernels compile at -O3, which runs them on the baseline's
// four SSE2 lanes; this file compiles at -O2, which would leave the triad
// one element at a time, so its portable form says the four lanes itself.
void triad_portable(float * a, const float * b, const float * c, float s, int64_t lo, int64_t hi) {
    int64_t i = lo;
#if defined(__SSE2__)
    const __m128 vs = _mm_set1_ps(s);
    for (; i + 4 <= hi; i += 4) {
        _mm_storeu_ps(a + i, _mm_add_ps(_mm_loadu_ps(b + i), _mm_mul_ps(vs, _mm_loadu_ps(c + i))));
    }
#endif
    for (; i < hi; ++i) {
        a[i] = b[i] + s * c[i];
    }
}

__attribute__((target("avx2"))) void triad_avx2(float * a, const float * b, const float * c, float s, int64_t lo,
                                                int64_t hi) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t      i  = lo;
    for (; i + 8 <= hi; i += 8) {
        _mm256_storeu_ps(a + i, _mm256_add_ps(_mm256_loadu_ps(b + i), _mm256_mul_ps(vs, _mm256_loadu_ps(c + i))));
    }
    for (; i < hi; ++i) {
        a[i] = b[i] + s * c[i];
    }
}

__attribute__((target("avx512f"))) void triad_avx512(float * a, const float * b, const float * c, float s, int64_t lo,
                                                     int64_t hi) {
    const __m512 vs = _mm512_set1_ps(s);
    int64_t      i  = lo;
    for (; i + 16 <= hi; i += 16) {
        _mm512_storeu_ps(a + i, _mm512_add_ps(_mm512_loadu_ps(b + i), _mm512_mul_ps(vs, _mm512_loadu_ps(c + i))));
    }
    for (; i < hi; ++i) {
        a[i] = b[i] + s * c[i];
    }
}

// Seconds of one triad pass over 16M floats on the installed executor, cut
// as the steps' loops are (sampler_loops::each_chunk) and in the form of
// the step kernels. The three arrays live for the process.
double triad_pass() {
    static std::vector<float> a((size_t) k16M, 0.0f), b((size_t) k16M, 1.0f), c((size_t) k16M, 2.0f);
    using Triad        = void (*)(float *, const float *, const float *, float, int64_t, int64_t);
    const Triad   pass = step_kernels::active_form() == step_kernels::Form::avx512 ? triad_avx512
                         : step_kernels::active_form() == step_kernels::Form::avx2 ? triad_avx2
                                                                                   : triad_portable;
    float *       pa   = a.data();
    const float * pb   = b.data();
    const float * pc   = c.data();
    const auto    t0   = std::chrono::steady_clock::now();
    sampler_loops::each_chunk(k16M, [=](int64_t lo, int64_t hi) { pass(pa, pb, pc, 3.0f, lo, hi); });
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Steps of `method` per iteration; the denoised latents and the noise are
// copied in outside the timing and moved out of the callback and the noise
// sampler. passes > 0 reports the memcpy anchor, streams > 0 the share of
// the triad's bandwidth, with one triad pass after the copies of every
// iteration.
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
    if (streams > 0) {
        triad_pass();  // the arrays' pages
    }
    double seconds = 0, triad = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ready.assign((size_t) evaluations, d_src);
        noise.ready.assign((size_t) draws, n_src);
        if (streams > 0) {
            triad += triad_pass();
        }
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
        const double bytes           = (double) k16M * sizeof(float);
        const double triad_bps       = 3.0 * bytes * (double) state.iterations() / triad;
        const double step_bps        = streams * bytes / per_step;
        state.counters["step_GBps"]  = step_bps / 1e9;
        state.counters["triad_GBps"] = triad_bps / 1e9;
        state.counters["vs_triad"]   = step_bps / triad_bps;
        state.counters["form"]       = (double) step_kernels::active_form();
        state.SetLabel(step_kernels::form_name(step_kernels::active_form()));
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

// The same two steps drawing their noise from an IID sampler over Philox
// (seeded anew each iteration), as a generation runs them: the difference
// from the step above is the draws' cost.
void BM_Dpmpp2mSdeTwoStepsDrawn16M(benchmark::State & state) {
    const std::vector<float>   sigmas = { 2.0f, 1.5f, 1.0f };
    const std::shared_ptr<RNG> rng    = std::make_shared<PhiloxRNG>();
    run_step(
        state,
        [&](const DenoiseCallback & cb, NoiseSampler &, dv::Tensor<float> x) {
            rng->manual_seed(42);
            IIDGaussianNoiseSampler drawn(x, rng);
            return sample_dpmpp_2m_sde(cb, std::move(x), sigmas, drawn, 1.0f);
        },
        0, 2);
}
BENCHMARK(BM_Dpmpp2mSdeTwoStepsDrawn16M)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Normals per second of one 16M request; Philox spreads its blocks over
// the installed executor's threads, MT19937 runs on the calling thread.
template <typename Gen> void run_normals(benchmark::State & state) {
    const int threads = (int) state.range(0);
    Installed scope(threads);
    Gen       g;
    g.manual_seed(42);
    for (auto _ : state) {
        std::vector<float> v = g.randn((unsigned) k16M);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * k16M);
    state.counters["threads"] = threads;
}

void BM_PhiloxNormals16M(benchmark::State & state) { run_normals<PhiloxRNG>(state); }
BENCHMARK(BM_PhiloxNormals16M)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Mt19937Normals16M(benchmark::State & state) { run_normals<MT19937RNG>(state); }
BENCHMARK(BM_Mt19937Normals16M)->Arg(1)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char ** argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && strcmp(argv[i], "--avx2") == 0) {
            step_kernels::limit_form(step_kernels::Form::avx2);
        } else if (i > 0 && strcmp(argv[i], "--portable") == 0) {
            step_kernels::limit_form(step_kernels::Form::portable);
        } else if (i > 0 && (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)) {
            printf(
                "usage: %s [--avx2 | --portable] [benchmark options]\n"
                "  --avx2      the step kernels and the triad in their AVX2 form\n"
                "  --portable  both in their portable form\n"
                "  (filters: Step, Normals, Drawn; --benchmark_help lists the benchmark options)\n",
                argv[0]);
            return 0;
        } else if (i > 0 && strcmp(argv[i], "--benchmark_help") == 0) {
            args.push_back((char *)"--help");
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = (int) args.size();
    if (!bench_initialize(&n, args.data())) {
        return 2;
    }
    if (n > 1) {
        fprintf(stderr, "%s: unknown option '%s'\n", argv[0], args[1]);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
