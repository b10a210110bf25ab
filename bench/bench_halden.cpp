// The image worker's build of the tensor library: MUL_MAT with 4096 x 4096
// f16 weights (activations rounded to f16), at one thread and at all threads:
// - at N = 1 beside a plain read of the same 32 MiB of weight bytes (the
//   memory-read anchor, measured in this run): "ratio" is the product's
//   weight GB/s over the read's;
// - at N = 64 beside this build's f32-weight product of the same shape, the
//   two timed in turns: "ratio" is the f32 product's time over the f16 one's.
// And the fused rotary application (ROPE_APPLY, split halves, rotation
// tables) of a [128, 56, 4096] query, timed in turns beside the plain chain
// of eleven nodes that gives the same result (Rope::apply_rope) and beside a
// plain copy of as many bytes: "chain_ratio" is the fused node's time over
// the chain's, "copy_ratio" its time over the copy's.
// And the dot-product tiles' forms on f16 and f32 weights
// (bench_tiles_chains.h): this build's f16 weights reach them.
// The figures hold for the instruction-set form the processor runs (the
// "avx512" counter says whether that is the AVX-512 one).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_graph.h"
#include "bench_membw.h"
#include "bench_threads.h"
#include "bench_tiles_chains.h"
#include "bench_turns.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dade.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"

#include "core/runner.h"
#include "model/common/rope.h"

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

// The query [d, heads, positions] and its rotation table, seeded.
struct rope_inputs {
    static constexpr int64_t d = 128, heads = 56, L = 4096;
    dade_tensor * x;
    dade_tensor * pe;
    explicit rope_inputs(dade_context * ctx) {
        x  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, d, heads, L, 1);
        pe = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, d / 2, L);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int64_t i = 0; i < dade_nelements(x); ++i) {
            ((float *) x->data)[i] = u(rng);
        }
        float * m = (float *) pe->data;
        for (int64_t i = 0; i < d / 2 * L; ++i) {
            const float t = 3.0f * u(rng);
            m[4 * i + 0] = std::cos(t);
            m[4 * i + 1] = -std::sin(t);
            m[4 * i + 2] = std::sin(t);
            m[4 * i + 3] = std::cos(t);
        }
    }
};

constexpr size_t kRopeBytes = (size_t) rope_inputs::d * rope_inputs::heads * rope_inputs::L * sizeof(float);

void BM_rope_apply(benchmark::State & state) {
    const int   n_threads = bench_threads_arg(state.range(0));
    bench_graph fused(2 * kRopeBytes + (16u << 20), n_threads, [](dade_context * ctx) {
        rope_inputs in(ctx);
        return dade_rope_apply(ctx, in.x, in.pe, false);
    });
    bench_graph chain(10 * kRopeBytes + (64u << 20), n_threads, [](dade_context * ctx) {
        rope_inputs       in(ctx);
        DADERunnerContext rc;
        rc.dade_ctx = ctx;
        return Rope::apply_rope(&rc, in.x, in.pe, false);
    });
    bench_graph copy(2 * kRopeBytes + (16u << 20), n_threads, [](dade_context * ctx) {
        dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, (int64_t) (kRopeBytes / sizeof(float)));
        memset(x->data, 0x3c, kRopeBytes);
        return dade_cont(ctx, x);
    });
    double chain_ratio = 0.0, copy_ratio = 0.0, fused_s = 0.0, chain_nodes = dade_graph_n_nodes(chain.gf);
    for (auto _ : state) {
        const bench_turns a = bench_take_turns([&] { fused.run(); }, [&] { chain.run(); }, 5, 0.3);
        const bench_turns b = bench_take_turns([&] { fused.run(); }, [&] { copy.run(); }, 5, 0.3);
        fused_s             = bench_median(a.a);
        chain_ratio         = fused_s / bench_median(a.b);
        copy_ratio          = bench_median(b.a) / bench_median(b.b);
    }
    state.counters["fused_ms"]    = fused_s * 1e3;
    state.counters["chain_ratio"] = chain_ratio;
    state.counters["copy_ratio"]  = copy_ratio;
    state.counters["chain_nodes"] = chain_nodes;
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
BENCHMARK(BM_rope_apply)->Apply(threads)->Iterations(1);
BENCHMARK_CAPTURE(BM_tiles_chains, f16, DADE_TYPE_F16)->Apply(bench_tiles_chains_args);
BENCHMARK_CAPTURE(BM_tiles_chains, f32, DADE_TYPE_F32)->Apply(bench_tiles_chains_args);

RUNTIME_BENCHMARK_MAIN();
