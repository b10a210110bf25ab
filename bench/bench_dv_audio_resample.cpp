// Resampling 60 s of 44.1 kHz driving audio to 16 kHz, as the speech
// encoder's input is made, against a plain read of the same 2,646,000
// samples in the same run: every figure carries "x_read", its time over the
// time of one summing pass over the input (the anchor: each sample read
// once). The target is x_read under 20, about 35 useful taps per output
// (the filter's phases keep only the taps whose window is open).
//
//   bench_dv_audio_resample
//
// Portable form only (no vector form exists): the inner sum runs in double
// precision, one tap after another, as the definition orders it. Measured
// on the 15-core AMD EPYC of the build machine (AVX-512 present, not used;
// the x86-64 baseline build), medians of three, other jobs running: the
// read 1.18 ms, the resampling 10.2 ms, x_read 8.8.

#include "runtime/audio_resample.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <math.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

constexpr uint32_t kRate    = 44100;
constexpr size_t   kSamples = 60 * kRate;

const std::vector<float> & clip() {
    static const std::vector<float> x = [] {
        std::vector<float> v(kSamples);
        for (size_t i = 0; i < kSamples; ++i) {
            v[i] = 0.5f * (float) sin(2.0 * M_PI * 220.0 * (double) i / kRate) + 0.01f * (float) ((i * 7919) % 101);
        }
        return v;
    }();
    return x;
}

// Seconds of one summing read of the clip, the fastest of ten after two.
double read_seconds() {
    static const double best = [] {
        const std::vector<float> & x = clip();
        double                     b = 1e30;
        for (int i = 0; i < 12; ++i) {
            const auto t0  = std::chrono::steady_clock::now();
            float      sum = 0.0f;
            for (float v : x) {
                sum += v;
            }
            benchmark::DoNotOptimize(sum);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (i >= 2) {
                b = std::min(b, s);
            }
        }
        return b;
    }();
    return best;
}

void PlainRead(benchmark::State & state) {
    const std::vector<float> & x = clip();
    for (auto _ : state) {
        float sum = 0.0f;
        for (float v : x) {
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["x_read"] = 1.0;
}

void Resample44kTo16k(benchmark::State & state) {
    const std::vector<float> & x = clip();
    double                     total = 0.0;
    for (auto _ : state) {
        const auto         t0 = std::chrono::steady_clock::now();
        std::vector<float> y  = dv::audio::resample_audio(x.data(), x.size(), kRate, 16000);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["x_read"] = total / (double) state.iterations() / read_seconds();
}

BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Resample44kTo16k)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
