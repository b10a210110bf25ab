// The LTX vocoder at width 128 (the fixture writer's decoder and vocoder
// records, seeded weights) over ten seconds of sound: 1001 mel frames to
// 160,160 samples at 16 kHz. Reported: the real-time factor of a decode
// (seconds of compute per second of sound, best of the iterations), the
// graph's construction time and the first call's extra time (allocation of
// the compute buffer) apart. Beside it, the Snake-beta activation over a
// doubled-rate signal of the vocoder's widest stage against a plain read
// and write of the same bytes in the same run (target: at most 4x): the
// graph node at the vocoder's threads, and each form of the row kernel
// (portable; AVX2 where the machine has it) on one thread against a copy
// loop on one thread.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"
#include "block_test_util.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model/diffusion/ltxv/ltxv_blocks.h"
#include "model/vae/ltx_audio_decoder.h"
#include "model/vae/ltx_audio_snake.h"
#include "recording_residency.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int kThreads = 4;

struct Seeded {
    dade_backend_t                                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<LTXV::LTXAudioVAERunner>            vae;
    dade_backend_buffer_t                               weights = nullptr;
    Seeded() {
        dv_backend_cpu_set_n_threads(cpu, kThreads);
        vae = std::make_unique<LTXV::LTXAudioVAERunner>(
            cpu, block_test::catalogue_of(dv_fixture::ltx_audio_vae_tensors(false, 128)), "", manager);
        weights = bench_cpu::seed_runner_weights(*vae, *manager, cpu, "std-of-means", 0.05f);
    }
    ~Seeded() {
        vae->runner_end();
        vae.reset();
        dade_backend_buffer_free(weights);
        dade_backend_free(cpu);
    }
    // One graph of build(ctx, input); the builder's own time added to build_s.
    double run(const dv::Tensor<float> & x, const std::function<dade_tensor *(DADERunnerContext *, dade_tensor *)> & build,
               double & build_s) {
        auto get_graph = [&]() -> dade_cgraph * {
            const double  t0 = bench_cpu::now_s();
            dade_tensor * in = dade_new_tensor_4d(vae->compute_ctx, DADE_TYPE_F32, x.shape(0), x.shape(1),
                                                  x.dim() > 2 ? x.shape(2) : 1, 1);
            vae->set_backend_tensor_data(in, x.data());
            dade_cgraph *     gf  = vae->new_graph_custom(655360);
            DADERunnerContext ctx = vae->get_context(gf);
            dade_build_forward_expand(gf, build(&ctx, in));
            build_s += bench_cpu::now_s() - t0;
            return gf;
        };
        return bench_cpu::seconds_or_abort([&] {
            std::optional<dv::Tensor<float>> out = vae->compute(get_graph, kThreads, false);
            return out ? std::move(*out) : dv::Tensor<float>();
        });
    }
};

void BM_LtxVocoderTenSeconds(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    Seeded            s;
    dv::Tensor<float> mel({ 64, 1001, 2 });
    for (int64_t i = 0; i < mel.numel(); ++i) {
        mel[i] = float((i * 37) % 101) / 50.0f - 1.0f;
    }
    auto vocode = [&](DADERunnerContext * ctx, dade_tensor * m) {
        return LTXV::child_block<LTXV::Vocoder>(s.vae->model, "vocoder.vocoder")->forward(ctx, m);
    };
    double       build_first = 0, build = 0;
    const double first       = s.run(mel, vocode, build_first);
    double       best        = 1e30;
    int          runs        = 0;
    for (auto _ : state) {
        best = std::min(best, s.run(mel, vocode, build));
        ++runs;
    }
    const double seconds_of_sound   = 160160.0 / 16000.0;
    state.counters["rtf"]            = best / seconds_of_sound;
    state.counters["compute_s"]      = best;
    state.counters["graph_build_ms"] = 1e3 * build / std::max(runs, 1);
    state.counters["first_extra_ms"] = 1e3 * (first - best);
    state.counters["threads"]        = kThreads;
}
BENCHMARK(BM_LtxVocoderTenSeconds)->Iterations(3)->Unit(benchmark::kMillisecond);

// Snake-beta over [2 · 32032, 64] (the first stage's doubled rate) against
// one read and write of the same bytes.
void BM_LtxSnakeAgainstCopy(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    Seeded            s;
    const int64_t     T = 2 * 32032, C = 64;
    dv::Tensor<float> x({ T, C, 1 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = float((i * 37) % 101) / 50.0f - 1.0f;
    }
    auto & snake = *LTXV::child_block<LTXV::SnakeBeta1D>(
        *LTXV::child_block<LTXV::Activation1D>(
            *LTXV::child_block<LTXV::AMPBlock1>(
                *LTXV::child_block<LTXV::Vocoder>(s.vae->model, "vocoder.vocoder"), "resblocks.0"),
            "acts1.0"),
        "act");
    auto act  = [&](DADERunnerContext * ctx, dade_tensor * in) { return snake.forward(ctx, in); };
    auto copy = [&](DADERunnerContext * ctx, dade_tensor * in) { return dade_scale(ctx->dade_ctx, in, 1.0f); };
    double unused = 0;
    s.run(x, act, unused);
    s.run(x, copy, unused);
    double best_act = 1e30, best_copy = 1e30;
    for (auto _ : state) {
        for (int r = 0; r < 5; ++r) {
            best_act  = std::min(best_act, s.run(x, act, unused));
            best_copy = std::min(best_copy, s.run(x, copy, unused));
        }
    }
    state.counters["snake_ms"]       = 1e3 * best_act;
    state.counters["copy_ms"]        = 1e3 * best_copy;
    state.counters["snake_over_copy"] = best_act / best_copy;
}
BENCHMARK(BM_LtxSnakeAgainstCopy)->Iterations(2)->Unit(benchmark::kMillisecond);

// One thread, one row of 2 · 32032 · 64 samples, best of five: each form of
// the kernel against std::memcpy of the same bytes between the same buffers.
void BM_LtxSnakeRowForms(benchmark::State & state) {
    const int64_t      n = 2 * 32032 * 64;
    std::vector<float> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        x[size_t(i)] = float((i * 37) % 101) / 50.0f - 1.0f;
    }
    auto best_of = [&](const std::function<void()> & f) {
        double best = 1e30;
        for (int r = 0; r < 5; ++r) {
            const double t0 = bench_cpu::now_s();
            f();
            benchmark::DoNotOptimize(y.data());
            best = std::min(best, bench_cpu::now_s() - t0);
        }
        return best;
    };
    double copy = 0, portable = 0, avx2 = 0;
    const bool has_avx2 = __builtin_cpu_supports("avx2");
    for (auto _ : state) {
        copy     = best_of([&] { std::memcpy(y.data(), x.data(), size_t(n) * sizeof(float)); });
        portable = best_of([&] { LTXV::snake_beta_row_portable(x.data(), y.data(), n, 1.3f, 0.8f); });
#if defined(__x86_64__) || defined(__i386__)
        if (has_avx2) {
            avx2 = best_of([&] { LTXV::snake_beta_row_avx2(x.data(), y.data(), n, 1.3f, 0.8f); });
        }
#endif
    }
    state.counters["copy_ms"]            = 1e3 * copy;
    state.counters["portable_over_copy"] = portable / copy;
    if (avx2 > 0) {
        state.counters["avx2_over_copy"] = avx2 / copy;
    }
}
BENCHMARK(BM_LtxSnakeRowForms)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
