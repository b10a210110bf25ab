// A generated Qwen3.5 hybrid of about 0.47B parameters in F16 (32 layers of
// 1024: 24 gated delta-net layers, 8 gated attention layers turning 16 of
// their 64 dimensions, a 2816-wide feed-forward block) against a Qwen3 of
// the same width whose 36 layers hold about the same weight bytes, both
// decoded through the inference context on the CPU in the same run: a
// 512-token prompt and 32 single-token steps. Each iteration runs the Qwen3
// anchor and then the hybrid on the same threads; the counters give both
// rates, their ratio (target at least 0.6 for the steps) and the bytes
// ratio. A third benchmark gives the graph build's share of the hybrid's
// single-token steps with the graph rebuilt for each. The steps run once
// more with the delta-rule kernel held to its AVX2 form (the rest of the
// library keeps its best form), for processors whose best form is AVX-512.
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder and
// are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/ops-seq.h"
#include "dade-ops-model.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <random>
#include <utility>
#include <vector>

namespace {

gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.n_layer      = arch == "qwen35" ? 32 : 36;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_ff         = 2816;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    if (arch == "qwen35") {
        m.n_rot         = 16;
        m.rope_sections = { 4, 2, 2, 0 };
        m.ssm_k_heads   = 8;
        m.ssm_v_heads   = 16;
        m.ssm_head      = 64;
        m.ssm_kernel    = 4;
    }
    return m;
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    const gguf_test_files::TinyModel m = shape(arch);
    return bench_loaded(
        bench_model_file("bench_" + arch + "_1024x" + std::to_string(m.n_layer) + "_f16", m), threads,
        arch.c_str());
}

void run(benchmark::State & state, bool prompt) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = loaded("qwen3", threads);
    BenchLoaded & hybrid  = loaded("qwen35", threads);
    bench_decode_pair(state, prompt, anchor, "qwen3", hybrid, "qwen35");
}

void BM_qwen35_f16_pp512(benchmark::State & s) { run(s, true); }
void BM_qwen35_f16_tg32(benchmark::State & s) { run(s, false); }
void BM_qwen35_f16_tg32_delta_avx2(benchmark::State & s) {
    dade_gated_delta_net_limit_to_avx2(true);
    run(s, false);
    dade_gated_delta_net_limit_to_avx2(false);
}
// the graph build's share of a single-token step of the hybrid (target
// below 0.10)
void BM_qwen35_f16_build(benchmark::State & s) {
    bench_build_share(s, loaded("qwen35", bench_threads_arg(s.range(0))).ctx, 64, 32);
}

// The delta-rule nodes of one decode step: each layer's q, k, v, gate, beta
// and state, seeded.
struct DeltaStep {
    static constexpr int64_t S = 64, H = 16, LAYERS = 24;
    dade_context *           ctx = nullptr;
    dade_cgraph *            gf  = nullptr;
    std::vector<uint8_t>     work;
    dade_cplan               plan{};

    DeltaStep() {
        dade_cpu_init();
        dade_init_params p = { (size_t) 64 << 20, nullptr, false };
        ctx                = dade_init(p);
        gf                 = dade_new_graph(ctx);
        std::mt19937                          rng(3);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        auto                                  seeded = [&](dade_tensor * t, float lo, float hi) {
            float * d = (float *) t->data;
            for (int64_t i = 0; i < dade_nelements(t); ++i) {
                d[i] = lo + (hi - lo) * (u(rng) + 0.5f);
            }
            return t;
        };
        for (int64_t l = 0; l < LAYERS; ++l) {
            dade_tensor * q  = seeded(dade_new_tensor_4d(ctx, DADE_TYPE_F32, S, H, 1, 1), -1.0f, 1.0f);
            dade_tensor * k  = seeded(dade_new_tensor_4d(ctx, DADE_TYPE_F32, S, H, 1, 1), -0.3f, 0.3f);
            dade_tensor * v  = seeded(dade_new_tensor_4d(ctx, DADE_TYPE_F32, S, H, 1, 1), -1.0f, 1.0f);
            dade_tensor * g  = seeded(dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, H, 1, 1), -0.5f, 0.0f);
            dade_tensor * b  = seeded(dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, H, 1, 1), 0.0f, 1.0f);
            dade_tensor * st = seeded(dade_new_tensor_4d(ctx, DADE_TYPE_F32, S, S, H, 1), -0.5f, 0.5f);
            dade_build_forward_expand(gf, dade_gated_delta_net(ctx, q, k, v, g, b, st, 1));
        }
        plan = dade_graph_plan(gf, 1, nullptr);
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ~DeltaStep() { dade_free(ctx); }

    // The shortest of reps computes, in seconds.
    double best_of(int reps) {
        double best = 1e30;
        for (int r = 0; r < reps; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            if (dade_graph_compute(gf, &plan) != DADE_STATUS_SUCCESS) {
                abort();
            }
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    }
};

// Counters: the best time of each form in microseconds and the vector
// forms' speed over the portable form's.
void BM_qwen35_delta_kernel(benchmark::State & state) {
    DeltaStep step;
    double    best[3] = { 1e30, 1e30, 1e30 }; // portable, AVX2, best form
    for (auto _ : state) {
        for (int form = 0; form < 3; ++form) {
            dade_ops_force_portable(form == 0);
            dade_gated_delta_net_limit_to_avx2(form == 1);
            best[form] = std::min(best[form], step.best_of(20));
        }
        dade_ops_force_portable(false);
        dade_gated_delta_net_limit_to_avx2(false);
    }
    state.counters["portable_us"]      = best[0] * 1e6;
    state.counters["avx2_us"]          = best[1] * 1e6;
    state.counters["best_us"]          = best[2] * 1e6;
    state.counters["avx2_speedup"]     = best[0] / best[1];
    state.counters["best_speedup"]     = best[0] / best[2];
    state.counters["best_is_avx512"]   = dade_cpu_x86_avx512() ? 1 : 0;
}

} // namespace

BENCHMARK(BM_qwen35_delta_kernel)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen35_f16_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen35_f16_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen35_f16_tg32_delta_avx2)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qwen35_f16_build)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
