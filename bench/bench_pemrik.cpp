// The audio program's build of the tensor library, at one thread and at all
// threads:
// - MUL_MAT with i2_s weights of 16384 x 16384 at N = 1 beside a plain read
//   of the same weight bytes (the anchor measured in this run), and at
//   N = 64 beside a q8_0 product of the same shape on the ordinary road;
// - MUL_MAT_ADD (i8_s) of the same shape at N = 64 beside the same q8_0
//   anchor;
// - IM2COL_FAST_1D (IC 256, K 11, T 1000) beside the shared IM2COL.
// Weight products report GB/s of weight bytes; compare the rows of one run.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "bench_graph.h"
#include "bench_threads.h"

#include "dade.h"
#include "dade-cpu.h"
#include "dade-quantize.h"

namespace {

// The i8_s weights at one byte each come to 256 MiB, the i2_s weights at four to a byte to a
// quarter of that.
constexpr int64_t kDim = 16384;

int all_threads() { return bench_all_threads(); }

// Needs a contiguous f32 tensor whose data is already allocated. The same seed gives the same
// values in every run.
void fill_f32(dade_tensor * t, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    float *                               p = (float *) t->data;
    for (int64_t i = 0; i < dade_nelements(t); ++i) {
        p[i] = u(rng);
    }
}

// i2_s weights: random codes 0..2 in every 2-bit field, scale 1.
dade_tensor * i2s_weights(dade_context * ctx) {
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_I2_S, kDim, kDim);
    std::mt19937  rng(3);
    uint8_t       table[81];
    for (int i = 0; i < 81; ++i) {
        // The four base-3 digits of i go to the four 2-bit fields, lowest digit in the top bits,
        // so the 81 entries cover every mix of codes 0..2 and never hold a 3. For example i = 50
        // has the digits 2, 1, 2, 1 and gives 0x99.
        table[i] = (uint8_t) ((i % 3) << 6 | (i / 3 % 3) << 4 | (i / 9 % 3) << 2 | (i / 27 % 3));
    }
    uint8_t *    p = (uint8_t *) w->data;
    // Only the code bytes are filled from the table; the scale is stored afterwards so that the
    // fill cannot overwrite it.
    const size_t n = dade_row_size(DADE_TYPE_I2_S, kDim) * (size_t) kDim;
    for (size_t i = 0; i < n; ++i) {
        p[i] = table[rng() % 81];
    }
    *dade_in_band_scale(w) = 1.0f;
    return w;
}

// q8_0 weights: 256 distinct quantised rows repeated.
dade_tensor * q8_weights(dade_context * ctx) {
    dade_tensor *      w   = dade_new_tensor_2d(ctx, DADE_TYPE_Q8_0, kDim, kDim);
    // 256 rows of floats take 16 MiB, where a full float matrix would need 1 GiB.
    std::vector<float> src((size_t) kDim * 256);
    std::mt19937       rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto & v : src) {
        v = u(rng);
    }
    dade_quantize_chunk(DADE_TYPE_Q8_0, src.data(), w->data, 0, 256, kDim, nullptr);
    const size_t row = dade_row_size(DADE_TYPE_Q8_0, kDim);
    // Starting at row 256 keeps source and destination apart: row 300 copies row 44, which is
    // already quantised.
    for (int64_t r = 256; r < kDim; ++r) {
        memcpy((char *) w->data + (size_t) r * row, (const char *) w->data + (size_t) (r % 256) * row, row);
    }
    return w;
}

dade_tensor * i8s_tensor(dade_context * ctx, int64_t ne0, int64_t ne1, uint32_t seed) {
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_I8_S, ne0, ne1);
    std::mt19937  rng(seed);
    int8_t *      p = (int8_t *) t->data;
    for (int64_t i = 0; i < ne0 * ne1; ++i) {
        // The remainder 0..254 less 127 gives the symmetric range -127..127; -128 never occurs.
        p[i] = (int8_t) ((int) (rng() % 255) - 127);
    }
    *dade_in_band_scale(t) = 0.01f;
    return t;
}

size_t weight_bytes(dade_type t) {
    return dade_row_size(t, kDim) * (size_t) kDim;
}

// bytes is the amount for one iteration. The total is divided by the elapsed time, in units of 1e9
// bytes rather than GiB.
void report(benchmark::State & state, size_t bytes) {
    state.counters["GB/s"] = benchmark::Counter((double) bytes * (double) state.iterations() / 1e9,
                                                benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// Anchors
// ---------------------------------------------------------------------------

// A plain read of the i2_s weight bytes (a sum of 64-bit words on n threads).
void BM_read_i2s_weights(benchmark::State & state) {
    const int            nth   = (int) state.range(0);
    const size_t         bytes = weight_bytes(DADE_TYPE_I2_S);
    // Writing a 1 to every byte touches the pages before timing starts, so the loop does not pay
    // for page faults.
    std::vector<uint8_t> buf(bytes, 1);
    std::atomic<uint64_t> sink{ 0 };
    for (auto _ : state) {
        // Threads are started and joined within each iteration, so their start-up cost is part of
        // the anchor's time.
        std::vector<std::thread> th;
        for (int t = 0; t < nth; ++t) {
            th.emplace_back([&, t] {
                // Multiplying before dividing makes neighbouring parts meet exactly: 10 words on 3
                // threads split into 0..3, 3..6 and 6..10, upper ends excluded.
                const size_t     lo = bytes / 8 * t / nth, hi = bytes / 8 * (t + 1) / nth;
                const uint64_t * w  = (const uint64_t *) buf.data();
                // Four separate sums keep each addition from waiting on the one before it.
                uint64_t         a0 = 0, a1 = 0, a2 = 0, a3 = 0;
                for (size_t i = lo; i + 3 < hi; i += 4) {
                    a0 += w[i];
                    a1 += w[i + 1];
                    a2 += w[i + 2];
                    a3 += w[i + 3];
                }
                // One atomic addition per thread, after its loop, keeps contention out of the
                // read. The sum also gives the reads a use, so they cannot be dropped.
                sink += a0 + a1 + a2 + a3;
            });
        }
        for (auto & t : th) {
            t.join();
        }
    }
    benchmark::DoNotOptimize(sink.load());
    report(state, bytes);
}

// The q8_0 product of the same shape on the ordinary road.
void BM_mul_mat_q8_0(benchmark::State & state) {
    const int64_t n = state.range(1);
    // Beyond the weights, 8 bytes per element of x cover its f32 values and the f32 result of the
    // same size; 64 MiB is left for the rest.
    bench_graph g(weight_bytes(DADE_TYPE_Q8_0) + (size_t) (kDim * n * 8) + (64u << 20), (int) state.range(0),
                [&](dade_context * ctx) {
                    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kDim, n);
                    fill_f32(x, 5);
                    return dade_mul_mat(ctx, q8_weights(ctx), x);
                });
    for (auto _ : state) {
        g.run();
    }
    report(state, weight_bytes(DADE_TYPE_Q8_0));
}

// ---------------------------------------------------------------------------
// The variant's products
// ---------------------------------------------------------------------------

void BM_mul_mat_i2_s(benchmark::State & state) {
    const int64_t n = state.range(1);
    bench_graph g(weight_bytes(DADE_TYPE_I2_S) + (size_t) (kDim * n * 8) + (64u << 20), (int) state.range(0),
                [&](dade_context * ctx) {
                    dade_tensor * x = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kDim, n);
                    fill_f32(x, 6);
                    return dade_mul_mat(ctx, i2s_weights(ctx), x);
                });
    for (auto _ : state) {
        g.run();
    }
    // The weights count once per iteration whatever n is, so compare rows of equal n. A byte holds
    // four i2_s weights but only about one q8_0 weight, so equal GB/s means the i2_s product took
    // roughly a quarter of the time.
    report(state, weight_bytes(DADE_TYPE_I2_S));
}

void BM_mul_mat_add_i8_s(benchmark::State & state) {
    const int64_t n = state.range(1);
    bench_graph g((size_t) (kDim * kDim) + (size_t) (kDim * n * 8) + (64u << 20), (int) state.range(0),
                [&](dade_context * ctx) {
                    // One bias value for each weight row, that is, for each output of a column.
                    dade_tensor * bias = dade_new_tensor_1d(ctx, DADE_TYPE_F32, kDim);
                    fill_f32(bias, 7);
                    return dade_mul_mat_add(ctx, i8s_tensor(ctx, kDim, kDim, 8), i8s_tensor(ctx, kDim, n, 9), bias);
                });
    for (auto _ : state) {
        g.run();
    }
    report(state, weight_bytes(DADE_TYPE_I8_S));
}

// ---------------------------------------------------------------------------
// Image-to-column
// ---------------------------------------------------------------------------

void im2col_bench(benchmark::State & state, bool fast) {
    const int64_t IC = 256, K = 11, T = 1000;
    bench_graph g(64u << 20, (int) state.range(0), [&](dade_context * ctx) {
        // The kernel is left unfilled because the operator uses only its shape.
        dade_tensor * k = dade_new_tensor_3d(ctx, DADE_TYPE_F16, K, IC, 1);
        dade_tensor * x = dade_new_tensor_3d(ctx, DADE_TYPE_F32, T, IC, 1);
        fill_f32(x, 10);
        // Stride 1 and padding 5 on both sides keep the length for K = 11: 1000 + 10 - 11 + 1 =
        // 1000 columns.
        dade_tensor * col = dade_im2col(ctx, k, x, 1, 0, (int) (K / 2), 0, 1, 0, false, DADE_TYPE_F16);
        if (fast) {
            col->op = DADE_OP_IM2COL_FAST_1D; // what dade_conv_1d_fast_1d_im2col builds
        }
        return col;
    });
    for (auto _ : state) {
        g.run();
    }
    // These are the bytes of the f16 output, 256 * 11 * 1000 * 2 = 5632000, not weight bytes.
    report(state, (size_t) (IC * K * T) * sizeof(dade_fp16_t));
}

void BM_im2col_shared(benchmark::State & state) { im2col_bench(state, false); }
void BM_im2col_fast_1d(benchmark::State & state) { im2col_bench(state, true); }

void threads_and_n(benchmark::internal::Benchmark * b, std::initializer_list<int64_t> ns) {
    for (int64_t n : ns) {
        // Threads come first and n second, matching range(0) and range(1) in the benchmarks. Where
        // all_threads() is 1, each row is registered twice.
        for (int t : { 1, all_threads() }) {
            b->Args({ t, n });
        }
    }
    // Wall time is needed because the default clock counts only the main thread's CPU time, which
    // would overstate the rates of threaded rows.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void threads_only(benchmark::internal::Benchmark * b) {
    for (int t : { 1, all_threads() }) {
        b->Arg(t);
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_read_i2s_weights)->Apply(threads_only);
BENCHMARK(BM_mul_mat_i2_s)->Apply([](benchmark::internal::Benchmark * b) { threads_and_n(b, { 1, 64 }); });
BENCHMARK(BM_mul_mat_q8_0)->Apply([](benchmark::internal::Benchmark * b) { threads_and_n(b, { 64 }); });
BENCHMARK(BM_mul_mat_add_i8_s)->Apply([](benchmark::internal::Benchmark * b) { threads_and_n(b, { 64 }); });
BENCHMARK(BM_im2col_shared)->Apply(threads_only);
BENCHMARK(BM_im2col_fast_1d)->Apply(threads_only);

RUNTIME_BENCHMARK_MAIN();
