// The image worker's build of the tensor library: MUL_MAT with 4096 x 4096
// f16 weights (activations rounded to f16), at one thread and at all threads:
// - at N = 1 beside a plain read of the same 32 MiB of weight bytes (the
//   memory-read anchor, measured in this run): "ratio" is the product's
//   weight GB/s over the read's;
// - at N = 64 beside this build's f32-weight product of the same shape, the
//   two timed in turns: "ratio" is the f32 product's time over the f16 one's.
// The figures hold for the instruction-set form the processor runs (the
// "avx512" counter says whether that is the AVX-512 one).

#include <benchmark/benchmark.h>

#include "bench_graph.h"
#include "bench_membw.h"
#include "bench_threads.h"
#include "bench_turns.h"

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "dade.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"

namespace {

constexpr int64_t kDim = 4096;

// One product of kDim x kDim weights of wtype with kDim x n f32 activations,
// planned on a pool of n_threads.
struct product : bench_graph {
    product(dade_type wtype, int64_t n, int n_threads)
        : bench_graph(dade_row_size(wtype, kDim) * (size_t) kDim + (size_t) (kDim * n * 8) + (64u << 20), n_threads,
                      [&](dade_context * ctx) {
                          dade_tensor * w = dade_new_tensor_2d(ctx, wtype, kDim, kDim);
                          dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kDim, n);
                          std::mt19937 rng(1);
                          std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                          for (int64_t i = 0; i < kDim * kDim; ++i) {
                              const float v = u(rng);
                              if (wtype == DADE_TYPE_F16) {
                                  ((dade_fp16_t *) w->data)[i] = dade_fp32_to_fp16(v);
                              } else {
                                  ((float *) w->data)[i] = v;
                              }
                          }
                          for (int64_t i = 0; i < kDim * n; ++i) {
                              ((float *) x->data)[i] = u(rng);
                          }
                          return dade_mul_mat(ctx, w, x);
                      }) {}
};

const double kWeightBytes = (double) (kDim * kDim) * sizeof(dade_fp16_t);

double avx512() {
    return __builtin_cpu_supports("avx512f") ? 1.0 : 0.0;
}

// N = 1: weight GB/s beside the read of as many bytes.
void BM_f16_matvec(benchmark::State & state) {
    const int n_threads = bench_threads_arg(state.range(0));
    product   p(DADE_TYPE_F16, 1, n_threads);
    p.run();
    const double read = bench_read_bandwidth((size_t) kWeightBytes, n_threads);
    const auto   t0   = std::chrono::steady_clock::now();
    for (auto _ : state) {
        p.run();
    }
    const double s  = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double gb = kWeightBytes * (double) state.iterations() / s;
    state.counters["GB/s"]      = gb / 1e9;
    state.counters["read_GB/s"] = read / 1e9;
    state.counters["ratio"]     = read > 0 ? gb / read : 0.0;
    state.counters["threads"]   = n_threads;
    state.counters["avx512"]    = avx512();
}

// N = 64: the f16 product and this build's f32-weight product in turns.
void BM_f16_matmul_64(benchmark::State & state) {
    const int n_threads = bench_threads_arg(state.range(0));
    product   f16(DADE_TYPE_F16, 64, n_threads);
    product   f32(DADE_TYPE_F32, 64, n_threads);
    double    ratio = 0.0, f16_s = 0.0;
    for (auto _ : state) {
        const bench_turns t = bench_take_turns([&] { f16.run(); }, [&] { f32.run(); }, 5, 0.2);
        f16_s               = bench_median(t.a);
        ratio               = bench_median(t.b) / f16_s;
    }
    state.counters["f16_GFLOP/s"] = 2.0 * kDim * kDim * 64 / f16_s / 1e9;
    state.counters["ratio"]       = ratio;
    state.counters["threads"]     = n_threads;
    state.counters["avx512"]      = avx512();
}

void threads(benchmark::internal::Benchmark * b) {
    for (int t : { 1, 0 }) {
        b->Arg(t);
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_f16_matvec)->Apply(threads);
BENCHMARK(BM_f16_matmul_64)->Apply(threads)->Iterations(1);

BENCHMARK_MAIN();
