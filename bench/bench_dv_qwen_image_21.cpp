// The Qwen Image 2.1 runner's prefix cache on the CPU backend: a model of
// hidden 1024 (8 heads of 128, 4 blocks, MLP 4096, F16 matrices) over a
// 1,024-token text prefix and a 32 x 32 target, one sampler step that reads
// the recorded prefix keys and values beside one uncached step of the same
// weights and inputs, both measured in the same run. cached_over_uncached
// is the reading step's time over the uncached step's; the target is at
// most 0.75. Each figure is the best of the repetitions.
//
// Measured on this 15-core AVX-512 machine (the build's run-time choice of
// forms: the F16 products in their AVX2 form, the only vector form they
// have), 8 threads while other builds ran beside it (load 18 to 22), flash
// attention off (the runner's default, so the cache is F32): cached 2,567
// ms, uncached 4,360 ms, cached_over_uncached 0.59.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"
#include "dv_bench_blocks.h"

#include "core/log.h"
#include "model/diffusion/qwen_image_21/qwen_image_21_runner.h"
#include "recording_residency.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

constexpr int     kThreads = 8;
constexpr int64_t kHidden  = 1024;
constexpr int64_t kText    = 1024;
constexpr int64_t kSide    = 32;

struct Model : bench_cpu::SeededRunner<Qwen::QwenImage21Runner, dv_test::RecordingResidencyManager> {
    Model(const TensorStorageMap & stored, const char * args) :
        SeededRunner(kThreads, "m", "norm", [&](dade_backend_t cpu, const auto & manager) {
            return std::make_unique<Qwen::QwenImage21Runner>(cpu, stored, "m", manager, args);
        }) {}
};

void BM_QwenImage21PrefixCacheStep(benchmark::State & state) {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
    Qwen::QwenImage21Config c;
    c.hidden_size        = kHidden;
    c.context_dim        = kHidden;
    c.attention_head_dim = 128;
    c.mlp_hidden_dim     = 4096;
    c.num_layers         = 4;
    Qwen::QwenImage21Model shape_of(c);
    const TensorStorageMap stored = bench_dv::catalogue(shape_of, "m");
    Model                  cached(stored, nullptr);
    Model                  plain(stored, "qwen_image_2_1_prefix_cache=false");

    std::mt19937                          rng(85);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    dv::Tensor<float>                     x({ kSide, kSide, 64, 1 }), context({ kHidden, kText, 1 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = u(rng);
    }
    for (int64_t i = 0; i < context.numel(); ++i) {
        context[i] = u(rng);
    }
    dv::Tensor<float> t = dv::Tensor<float>::from_vector({ 500.0f });
    DiffusionParams   p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &context;
    p.extra     = QwenImage21Extra{ nullptr, 7 };

    auto step = [&](Model & m) {
        const double t0 = bench_cpu::now_s();
        if (m.runner->compute(kThreads, p).empty()) {
            state.SkipWithError("the step failed");
        }
        return bench_cpu::now_s() - t0;
    };
    step(cached);  // records the prefix
    step(plain);
    double best_cached = 1e30, best_plain = 1e30;
    for (auto _ : state) {
        best_cached = std::min(best_cached, step(cached));
        best_plain  = std::min(best_plain, step(plain));
    }
    state.counters["cached_ms"]            = best_cached * 1e3;
    state.counters["uncached_ms"]          = best_plain * 1e3;
    state.counters["cached_over_uncached"] = best_cached / best_plain;
    state.counters["threads"]              = kThreads;
}
BENCHMARK(BM_QwenImage21PrefixCacheStep)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
