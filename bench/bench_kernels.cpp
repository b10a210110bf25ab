// Throughput of the CPU operator kernels on one thread, in bytes read and
// written per second: RMS norm (alone and fused with its MUL), rotary
// embedding and copies between types and layouts; and the lightning
// indexer's scores in multiply-adds per second, its picked form (AVX-512
// where the processor has it) set against its AVX2 form in the same run,
// and so the SwiGLU and SiLU rows. On the Zen 5 machine (core 11, one
// thread, three runs): SwiGLU over 512 rows of 5632 601-605 us against the
// AVX2 form's 810-830 (avx2_ratio 1.34-1.42), over 16 rows 1.87-1.88; SiLU
// 1.79-1.80 and 1.90.

#include "dade.h"
#include "dade-cpu.h"
#include "dade-cpu/ops.h"
#include "dade-cpu/ops-attn.h"
#include "dade-cpu/ops-misc.h"
#include "dade-cpu/quants.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace {

struct bench_ctx {
    dade_context *     ctx;
    std::vector<float> work;
    bench_ctx() {
        dade_cpu_init();
        ctx = dade_init({ (size_t) 256 << 20, nullptr, false });
        work.resize(1 << 20);
    }
    ~bench_ctx() { dade_free(ctx); }

    dade_compute_params params() {
        return { 0, 1, work.size() * sizeof(float), work.data(), nullptr, false };
    }
};

void fill(dade_tensor * t) {
    std::mt19937                          rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t                         n = dade_nelements(t);
    switch (t->type) {
        case DADE_TYPE_F32:
            for (int64_t i = 0; i < n; ++i) ((float *) t->data)[i] = u(rng);
            break;
        case DADE_TYPE_F16:
            for (int64_t i = 0; i < n; ++i) ((dade_fp16_t *) t->data)[i] = dade_fp32_to_fp16(u(rng));
            break;
        case DADE_TYPE_BF16:
            for (int64_t i = 0; i < n; ++i) ((dade_bf16_t *) t->data)[i] = dade_fp32_to_bf16(u(rng));
            break;
        default: {
            std::vector<float> f(n);
            for (float & v : f) v = u(rng);
            dade_ops_from_float(t->type)(f.data(), t->data, n);
        }
    }
}

void BM_rms_norm(benchmark::State & state) {
    bench_ctx     b;
    dade_tensor * x = dade_new_tensor_2d(b.ctx, DADE_TYPE_F32, 4096, 32);
    fill(x);
    dade_tensor *       out = dade_rms_norm(b.ctx, x, 1e-6f);
    dade_compute_params p   = b.params();
    for (auto _ : state) {
        dade_compute_forward_rms_norm(&p, out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * (int64_t) dade_nbytes(x));
}
BENCHMARK(BM_rms_norm);

void BM_rms_norm_mul_fused(benchmark::State & state) {
    bench_ctx     b;
    dade_tensor * x = dade_new_tensor_2d(b.ctx, DADE_TYPE_F32, 4096, 32);
    dade_tensor * w = dade_new_tensor_1d(b.ctx, DADE_TYPE_F32, 4096);
    fill(x);
    fill(w);
    dade_tensor *       n   = dade_rms_norm(b.ctx, x, 1e-6f);
    dade_tensor *       m   = dade_mul(b.ctx, n, w);
    dade_compute_params p   = b.params();
    for (auto _ : state) {
        dade_compute_forward_rms_norm_mul_fused(&p, n, m);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * (int64_t) dade_nbytes(x));
}
BENCHMARK(BM_rms_norm_mul_fused);

// head size 128, 32 heads, 64 tokens; arg 0: mode, arg 1: element type
void BM_rope(benchmark::State & state) {
    bench_ctx       b;
    const int       mode = (int) state.range(0);
    const dade_type t    = (dade_type) state.range(1);
    dade_tensor *   x    = dade_new_tensor_3d(b.ctx, t, 128, 32, 64);
    fill(x);
    dade_tensor * pos = dade_new_tensor_1d(b.ctx, DADE_TYPE_I32, 64);
    for (int i = 0; i < 64; ++i) ((int32_t *) pos->data)[i] = 1000 + i;
    dade_tensor * out = dade_rope_ext(b.ctx, x, pos, nullptr, 128, mode, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    dade_compute_params p = b.params();
    for (auto _ : state) {
        dade_compute_forward_rope(&p, out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * (int64_t) dade_nbytes(x));
}
BENCHMARK(BM_rope)
    ->ArgNames({ "mode", "type" })
    ->Args({ DADE_ROPE_TYPE_NORMAL, DADE_TYPE_F32 })
    ->Args({ DADE_ROPE_TYPE_NEOX, DADE_TYPE_F32 })
    ->Args({ DADE_ROPE_TYPE_NEOX, DADE_TYPE_F16 });

// 1M elements; arg 0: source type, arg 1: destination type, arg 2: 1 for a
// transposed source
void BM_cpy(benchmark::State & state) {
    bench_ctx       b;
    const dade_type st = (dade_type) state.range(0);
    const dade_type dt = (dade_type) state.range(1);
    dade_tensor *   src;
    if (state.range(2)) {
        src = dade_transpose(b.ctx, dade_new_tensor_2d(b.ctx, st, 1024, 1024));
        fill(src->view_src);
    } else {
        src = dade_new_tensor_2d(b.ctx, st, 1024, 1024);
        fill(src);
    }
    dade_tensor *       dst = dade_new_tensor_2d(b.ctx, dt, 1024, 1024);
    dade_tensor *       out = dade_cpy(b.ctx, src, dst);
    dade_compute_params p   = b.params();
    for (auto _ : state) {
        dade_compute_forward_cpy(&p, out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t) (dade_row_size(st, 1 << 20) + dade_row_size(dt, 1 << 20)));
}
BENCHMARK(BM_cpy)
    ->ArgNames({ "src", "dst", "transposed" })
    ->Args({ DADE_TYPE_F32, DADE_TYPE_F32, 0 })
    ->Args({ DADE_TYPE_F32, DADE_TYPE_F32, 1 })
    ->Args({ DADE_TYPE_F32, DADE_TYPE_F16, 0 })
    ->Args({ DADE_TYPE_F16, DADE_TYPE_F32, 0 })
    ->Args({ DADE_TYPE_F32, DADE_TYPE_BF16, 0 })
    ->Args({ DADE_TYPE_F16, DADE_TYPE_F32, 1 })
    ->Args({ DADE_TYPE_F32, DADE_TYPE_F8_E4M3, 0 })
    ->Args({ DADE_TYPE_F32, DADE_TYPE_Q8_0, 0 })
    ->Args({ DADE_TYPE_F16, DADE_TYPE_Q4_K, 0 })
    ->Args({ DADE_TYPE_Q4_0, DADE_TYPE_F32, 0 });

// Each iteration times run() in the picked form, then (untimed for the
// counters' rate) in the AVX2 form; the best time of each.
template <typename F> void picked_and_avx2(benchmark::State & state, const F & run, double & best, double & best_avx2) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        dade_cpu_limit_to_avx2(true);
        const auto t2 = std::chrono::steady_clock::now();
        run();
        benchmark::ClobberMemory();
        best_avx2 = std::min(best_avx2, std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count());
        dade_cpu_limit_to_avx2(false);
        state.ResumeTiming();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
}

// The indexer of a decoded token: 64 index heads of 128 over an f16 key
// cache of the given positions. Each iteration times the picked form, then
// (untimed for the counters' rate) the AVX2 form; avx2_ratio is the AVX2
// form's best time over the picked form's, 1 where both are the same form.
void BM_lightning_indexer(benchmark::State & state) {
    bench_ctx     b;
    const int64_t D = 128, H = 64, N = state.range(0);
    dade_tensor * q    = dade_new_tensor_4d(b.ctx, DADE_TYPE_F32, D, H, 1, 1);
    dade_tensor * k    = dade_new_tensor_4d(b.ctx, DADE_TYPE_F16, D, 1, N, 1);
    dade_tensor * w    = dade_new_tensor_4d(b.ctx, DADE_TYPE_F32, H, 1, 1, 1);
    dade_tensor * mask = dade_new_tensor_4d(b.ctx, DADE_TYPE_F16, N, 1, 1, 1);
    fill(q);
    fill(k);
    fill(w);
    for (int64_t i = 0; i < N; ++i) {
        ((dade_fp16_t *) mask->data)[i] = dade_fp32_to_fp16(0.0f);
    }
    dade_tensor *       out = dade_lightning_indexer(b.ctx, q, k, w, mask);
    dade_compute_params p   = b.params();
    double              best = 1e30, best_avx2 = 1e30;
    picked_and_avx2(state, [&] { dade_compute_forward_lightning_indexer(&p, out); }, best, best_avx2);
    const double fma           = (double) N * H * D;
    state.counters["GFMA_per_s"]      = fma / best / 1e9;
    state.counters["avx2_GFMA_per_s"] = fma / best_avx2 / 1e9;
    state.counters["avx2_ratio"]      = best_avx2 / best;
}
BENCHMARK(BM_lightning_indexer)->Arg(4096)->Arg(32768)->Unit(benchmark::kMicrosecond);

// SwiGLU (split form) and SiLU over rows of 5632 f32 values (a prompt's
// gated feed-forward rows: 512 rows of 11.5 MB an operand, past the
// second-level cache; 16 rows within it), the picked form (AVX-512 where
// the processor has it) in turns with the AVX2 form, as the indexer above:
// GB_per_s of operands read and written, avx2_ratio the AVX2 form's best
// time over the picked form's.
void glu_rows(benchmark::State & state, bool gated) {
    bench_ctx     b;
    const int64_t nc = 5632, rows = state.range(0);
    dade_tensor * x  = dade_new_tensor_2d(b.ctx, DADE_TYPE_F32, nc, rows);
    dade_tensor * g  = dade_new_tensor_2d(b.ctx, DADE_TYPE_F32, nc, rows);
    fill(x);
    fill(g);
    dade_tensor * out = gated ? dade_swiglu_split(b.ctx, x, g) : dade_silu(b.ctx, x);
    dade_compute_params p    = b.params();
    double              best = 1e30, best_avx2 = 1e30;
    picked_and_avx2(
        state,
        [&] {
            if (gated) {
                dade_compute_forward_glu(&p, out);
            } else {
                dade_compute_forward_unary(&p, out);
            }
        },
        best, best_avx2);
    const double bytes                = (double) nc * rows * sizeof(float) * (gated ? 3 : 2);
    state.counters["GB_per_s"]        = bytes / best / 1e9;
    state.counters["avx2_GB_per_s"]   = bytes / best_avx2 / 1e9;
    state.counters["avx2_ratio"]      = best_avx2 / best;
}
void BM_swiglu(benchmark::State & state) { glu_rows(state, true); }
void BM_silu(benchmark::State & state) { glu_rows(state, false); }
BENCHMARK(BM_swiglu)->Arg(16)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_silu)->Arg(16)->Arg(512)->Unit(benchmark::kMicrosecond);

// The q8_0 activation converter over rows of 2048 (a prompt's normed
// activations: 512 rows, 4 MB; 16 rows), the picked form in turns with
// the AVX2 form: GB_per_s of f32 read, avx2_ratio as above.
void BM_quantize_q8_0(benchmark::State & state) {
    const int64_t      k = 2048, rows = state.range(0);
    std::vector<float> x((size_t) (k * rows));
    std::mt19937       rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float & v : x) {
        v = u(rng);
    }
    std::vector<uint8_t> q(dade_row_size(DADE_TYPE_Q8_0, k) * (size_t) rows);
    double               best = 1e30, best_avx2 = 1e30;
    picked_and_avx2(state, [&] { quantize_row_q8_0(x.data(), q.data(), k * rows); }, best, best_avx2);
    const double bytes              = (double) x.size() * sizeof(float);
    state.counters["GB_per_s"]      = bytes / best / 1e9;
    state.counters["avx2_GB_per_s"] = bytes / best_avx2 / 1e9;
    state.counters["avx2_ratio"]    = best_avx2 / best;
}
BENCHMARK(BM_quantize_q8_0)->Arg(16)->Arg(512)->Unit(benchmark::kMicrosecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
