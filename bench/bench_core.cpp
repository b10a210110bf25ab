// Throughput of the half and bfloat16 row conversions.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <random>
#include <vector>

#include "dade.h"

namespace {

// Times four row conversions, float to half and back and float to bfloat16 and back, on one thread
// of calls over the same pseudo-random input. Each benchmark builds its buffers before the timed
// loop, so only the conversion call is measured, and reports elements per second.
std::vector<float> random_row(size_t n) {
    // The fixed seed gives equal input on each call, so the 4096 row is the start of the 1 << 20
    // row.
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 4.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    return v;
}

void BM_fp32_to_fp16_row(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> x = random_row(n);
    std::vector<dade_fp16_t> y(n);
    for (auto _ : state) {
        dade_fp32_to_fp16_row(x.data(), y.data(), (int64_t) n);
        benchmark::DoNotOptimize(y.data());
    }
    // Items are elements, not bytes: 10 iterations at n = 4096 count as 40960.
    state.SetItemsProcessed((int64_t) (state.iterations() * n));
}

void BM_fp16_to_fp32_row(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> x = random_row(n);
    std::vector<dade_fp16_t> h(n);
    // Filled once, untimed, so the loop reads valid halves and measures widening alone.
    dade_fp32_to_fp16_row(x.data(), h.data(), (int64_t) n);
    std::vector<float> y(n);
    for (auto _ : state) {
        dade_fp16_to_fp32_row(h.data(), y.data(), (int64_t) n);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed((int64_t) (state.iterations() * n));
}

void BM_fp32_to_bf16_row(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> x = random_row(n);
    std::vector<dade_bf16_t> y(n);
    for (auto _ : state) {
        dade_fp32_to_bf16_row(x.data(), y.data(), (int64_t) n);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed((int64_t) (state.iterations() * n));
}

void BM_bf16_to_fp32_row(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> x = random_row(n);
    std::vector<dade_bf16_t> b(n);
    // Narrowing stays outside the loop here too; moved inside, it would count towards the widening
    // rate.
    dade_fp32_to_bf16_row(x.data(), b.data(), (int64_t) n);
    std::vector<float> y(n);
    for (auto _ : state) {
        dade_bf16_to_fp32_row(b.data(), y.data(), (int64_t) n);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed((int64_t) (state.iterations() * n));
}

} // namespace

// 4096 elements are 16 KiB of floats, 1 << 20 are 4 MiB, so the sizes differ in how far they reach
// into the caches.
BENCHMARK(BM_fp32_to_fp16_row)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_fp16_to_fp32_row)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_fp32_to_bf16_row)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_bf16_to_fp32_row)->Arg(4096)->Arg(1 << 20);

RUNTIME_BENCHMARK_MAIN();
