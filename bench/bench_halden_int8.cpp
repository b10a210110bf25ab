// The image worker's int8 product with group rotation: MUL_MAT of 3072 x
// 3072 int8 weights (one scale per row, a bias) with 512 rows of F32
// activations quantised inside the product in groups of 64, at 8 threads,
// timed in turns beside the F16 product of the same shape (F16 weights,
// activations rounded to F16) in the same run: "ratio" is the F16
// product's time over the int8 one's (the int8 product's rate in units of
// the F16 one's). Three forms of the int8 kernel: the best the processor
// runs ("best": AVX-512 VNNI dot products where the "vnni" counter is 1,
// else AVX2), the AVX2 one ("avx2") and the portable one ("portable", the
// kernels' reference mode); the F16 anchor runs its own best form, or with
// --avx2 (every kernel with a wider form held to its AVX2 one, the int8
// product's too) the AVX2 form a processor without AVX-512 would run, which
// the "avx512_anchor" counter (0) records.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_graph.h"
#include "bench_turns.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "dade.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"

namespace {

constexpr int64_t kK = 3072, kN = 3072, kRows = 512;
constexpr int     kThreads = 8;
constexpr int     kGroup   = 64;

// --avx2: every kernel held to its AVX2 form.
bool g_avx2_only = false;

bench_graph * f16_product() {
    return new bench_graph((size_t) (kK * kN * 2 + kK * kRows * 12 + kN * kRows * 4) + (64u << 20), kThreads,
                           [](dade_context * ctx) {
                               dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_F16, kK, kN);
                               dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kK, kRows);
                               std::mt19937 rng(1);
                               std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                               for (int64_t i = 0; i < kK * kN; ++i) {
                                   ((dade_fp16_t *) w->data)[i] = dade_fp32_to_fp16(u(rng));
                               }
                               for (int64_t i = 0; i < kK * kRows; ++i) {
                                   ((float *) x->data)[i] = u(rng);
                               }
                               return dade_mul_mat(ctx, w, x);
                           });
}

bench_graph * int8_product(bool portable) {
    bench_graph * g = new bench_graph(
        (size_t) (kK * kN + kK * kRows * 6 + kN * kRows * 4 + kN * 8) + (64u << 20), kThreads,
        [](dade_context * ctx) {
            dade_tensor * w  = dade_new_tensor_2d(ctx, DADE_TYPE_I8, kK, kN);
            dade_tensor * ws = dade_new_tensor_1d(ctx, DADE_TYPE_F32, kN);
            dade_tensor * b  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, kN);
            dade_tensor * x  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kK, kRows);
            std::mt19937 rng(2);
            std::uniform_int_distribution<int>    wi(-127, 127);
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            for (int64_t i = 0; i < kK * kN; ++i) {
                ((int8_t *) w->data)[i] = (int8_t) wi(rng);
            }
            for (int64_t i = 0; i < kN; ++i) {
                ((float *) ws->data)[i] = 0.01f;
                ((float *) b->data)[i]  = u(rng);
            }
            for (int64_t i = 0; i < kK * kRows; ++i) {
                ((float *) x->data)[i] = u(rng);
            }
            return dade_mul_mat_i8_tensorwise(ctx, w, x, ws, b, kGroup);
        });
    g->plan.use_ref = portable;
    return g;
}

void run_pair(benchmark::State & state, bool portable, bool avx2) {
    dade_i8_dot_limit_to_avx2(avx2 || g_avx2_only);
    std::unique_ptr<bench_graph> f16(f16_product());
    std::unique_ptr<bench_graph> i8(int8_product(portable));
    double                       ratio = 0.0, i8_s = 0.0, f16_s = 0.0;
    for (auto _ : state) {
        const bench_turns t = bench_take_turns([&] { i8->run(); }, [&] { f16->run(); }, portable ? 2 : 5, 0.3);
        i8_s                = bench_median(t.a);
        f16_s               = bench_median(t.b);
        ratio               = f16_s / i8_s;
    }
    const double macs             = (double) kK * kN * kRows;
    state.counters["int8_GOP/s"]  = 2.0 * macs / i8_s / 1e9;
    state.counters["f16_GFLOP/s"] = 2.0 * macs / f16_s / 1e9;
    state.counters["ratio"]       = ratio;
    state.counters["threads"]     = kThreads;
    state.counters["vnni"] = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni") ? 1.0 : 0.0;
    state.counters["avx512_anchor"] = !g_avx2_only && __builtin_cpu_supports("avx512f") ? 1.0 : 0.0;
    dade_i8_dot_limit_to_avx2(g_avx2_only);
}

void BM_int8_best(benchmark::State & state) {
    run_pair(state, false, false);
}

void BM_int8_avx2(benchmark::State & state) {
    run_pair(state, false, true);
}

void BM_int8_portable(benchmark::State & state) {
    run_pair(state, true, false);
}

} // namespace

BENCHMARK(BM_int8_best)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_int8_avx2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_int8_portable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char ** argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--avx2") == 0) {
            g_avx2_only = true;
            dade_cpu_limit_to_avx2(true);
            dade_i8_dot_limit_to_avx2(true);
        } else {
            if (strcmp(argv[i], "--help") == 0) {
                printf(
                    "usage: %s [--avx2] [benchmark options]\n"
                    "  --avx2  hold every kernel with a wider form, the F16 anchor's and the int8 product's,\n"
                    "          to its AVX2 form\n\n",
                    argv[0]);
            }
            args.push_back(argv[i]);
        }
    }
    return bench_main((int) args.size(), args.data());
}
