// The f32 and f16 dot-product tiles' forms on one product of m weight rows
// of k by n f32 activation rows, taking turns (bench_take_turns_of): the
// form the shape picks, the residues' chains wherever the rows allow
// (dade_mul_mat_tiles_take_chains_anywhere), the AVX-512 walk with the
// chains held off (the anchor), and the AVX2 walk. The row's time is the
// picked form's median; "chains_x", "picked_x" and "avx2_x" are the
// anchor's median time over each form's (above 1: faster than the walk).
// The blocked products, which take such products first where src1 is
// contiguous, are held off (a model's views of its activations reach the
// tiles). The graph is planned with the chains allowed, whose work buffer
// holds every form's runs. f16 weights reach the tiles only in a build
// whose f16 weights multiply f16 activations (the image worker's).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bench_graph.h"
#include "bench_threads.h"
#include "bench_turns.h"
#include "dade-cpu.h"
#include "dade-cpu/matmul-tiles.h"
#include "dade-cpu/matmul.h"
#include "dade.h"

// The product's graph: up to 256 distinct weight rows, repeated (large
// weights without drawing every value).
inline dade_tensor * bench_tiles_product(dade_context * ctx, dade_type wtype, int64_t m, int64_t n, int64_t k) {
    std::mt19937                          rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    dade_tensor *                         w        = dade_new_tensor_2d(ctx, wtype, k, m);
    dade_tensor *                         x        = dade_new_tensor_2d(ctx, DADE_TYPE_F32, k, n);
    const int64_t                         distinct = std::min<int64_t>(m, 256);
    for (int64_t i = 0; i < k * distinct; ++i) {
        const float v = u(rng);
        if (wtype == DADE_TYPE_F16) {
            ((dade_fp16_t *)w->data)[i] = dade_fp32_to_fp16(v);
        } else {
            ((float *)w->data)[i] = v;
        }
    }
    for (int64_t r = distinct; r < m; ++r) {
        memcpy((char *)w->data + (size_t)r * w->nb[1], (const char *)w->data + (size_t)(r % distinct) * w->nb[1],
               w->nb[1]);
    }
    for (int64_t i = 0; i < k * n; ++i) {
        ((float *)x->data)[i] = u(rng);
    }
    return dade_mul_mat(ctx, w, x);
}

inline void BM_tiles_chains(benchmark::State & state, dade_type wtype) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    const int     n_threads = bench_threads_arg(state.range(3));
    const size_t  bytes     = dade_row_size(wtype, k) * (size_t)m + (size_t)(k * n + m * n) * 4 + (16u << 20);
    dade_mul_mat_tiles_take_chains_anywhere(true);
    bench_graph g(bytes, n_threads, [&](dade_context * ctx) { return bench_tiles_product(ctx, wtype, m, n, k); });
    dade_mul_mat_tiles_take_chains_anywhere(false);
    const auto form = [&g](bool anywhere, bool hold, bool avx2) {
        return [&g, anywhere, hold, avx2] {
            // (one switch holds the chains off or takes them anywhere:
            // the last call sets it)
            dade_mul_mat_tiles_hold_chains(hold);
            if (anywhere) {
                dade_mul_mat_tiles_take_chains_anywhere(true);
            }
            dade_mul_mat_tiles_limit_to_avx2(avx2);
            g.run();
            dade_mul_mat_tiles_hold_chains(false);
            dade_mul_mat_tiles_limit_to_avx2(false);
        };
    };
    dade_mul_mat_hold_off_blocked(true);
    const std::vector<std::vector<double>> t = bench_take_turns_of(
        {form(false, false, false), form(true, false, false), form(false, true, false), form(false, false, true)}, 5,
        0.03);
    dade_mul_mat_hold_off_blocked(false);
    const double picked = bench_median(t[0]), chains = bench_median(t[1]), walk = bench_median(t[2]);
    const double avx2 = bench_median(t[3]);
    for (auto _ : state) {
        state.SetIterationTime(picked);
    }
    state.counters["GFLOP/s"]  = 2.0 * (double)m * (double)n * (double)k * 1e-9 / picked;
    state.counters["walk_ms"]  = walk * 1e3;
    state.counters["chains_x"] = walk / chains;
    state.counters["picked_x"] = walk / picked;
    state.counters["avx2_x"]   = walk / avx2;
    state.counters["threads"]  = n_threads;
}

// src1 rows from 16 to 512, rows of 256 to 12,288, src0 rows of 256 to
// 4,096, on 1, 4, 8 and all threads.
inline void bench_tiles_chains_args(benchmark::internal::Benchmark * b) {
    for (int64_t t : {1, 4, 8, 0}) {  // 0: all threads
        for (int64_t m : {256, 1024, 3072, 4096}) {
            for (int64_t k : {256, 1024, 3072, 4096, 12288}) {
                for (int64_t n : {16, 32, 48, 64, 96, 128, 256, 512}) {
                    b->Args({m, n, k, t});
                }
            }
        }
    }
    b->ArgNames({"m", "n", "k", "threads"})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}
