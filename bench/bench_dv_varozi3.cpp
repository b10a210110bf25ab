// The Varozi3-Nano stage models on the CPU backend.
//
// The text stage, set against an anchor measured in the same run: 2 layers at
// the released widths (4096, 32 query and 8 key/value heads of 128,
// feed-forward 12288; seeded F16 weights, about 0.87 GB) over 256 tokens from a
// hidden state, the whole call as a host runs it (tables, graph, read-back of
// the hidden state and both layers' keys and values), as a rate of the
// floating-point operations of its weight products, beside the tensor
// library's own F16-by-F32 products of the same shapes (each shape timed
// alone, summed over the two layers): of_mul_mat is the products' time over
// the stage's, and the target is 0.5. attention_share is the time of the two
// layers' attention alone (the grouped-query softmax over 256 causal keys, a
// graph of its own) over the stage's. Each figure is the best of the
// repetitions.
//
// Measured (AVX2+FMA+F16C form, the one this machine selects; 8 threads,
// other builds running beside it): of_mul_mat 0.87 to 0.99 over five runs
// at a load of 10 to 12 (stage 158-208 GFLOP/s, products 174-228 GFLOP/s),
// and 1.33 in one at a load of 28, whose products ran slower than the
// stage (stage 135, products 102); the target is 0.5. attention_share 0.015
// to 0.026.
//
// The audio decoder at channel base 64 (blocks 1024 -> 64 channels, F32
// weights) over 32 latent frames (1.28 s of 48 kHz stereo), decoded in chunks
// of 8 frames against the whole decode measured in the same run: each chunk
// carries up to 12 frames of context on either side, 96 frames decoded in all
// for 32, so chunked_over_whole has the target (8 + 24) / 8 x 1.1 = 4.4 at
// most. realtime_factor is the seconds of sound over the whole decode's
// seconds. Each figure is the best of the iterations.
//
// Measured (this machine's AVX2+FMA+F16C forms, no AVX-512; 8 threads,
// RelWithDebInfo, a machine shared with seven other builds, five runs, two
// of them at a load of 23): whole 1.06-1.60 s, chunked 3.43-4.93 s,
// chunked_over_whole 3.05-3.23; realtime_factor 0.80-1.20 (1.09-1.20 on
// the quieter machine).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"
#include "dv_bench_blocks.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"

#include "varozi3/audio_decoder.h"
#include "varozi3/varozi3_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int     kThreads = 8;
constexpr int64_t kTokens  = 256;
constexpr int     kLayers  = 2;

const std::vector<std::pair<int64_t, int64_t>> & products() {
    static const std::vector<std::pair<int64_t, int64_t>> p = {
        { 4096, 4096 }, { 4096, 1024 }, { 4096, 1024 }, { 4096, 4096 },
        { 4096, 12288 }, { 4096, 12288 }, { 12288, 4096 },
    };
    return p;
}

Varozi3::TextStageSpec stage_spec() {
    Varozi3::TextStageSpec spec;
    spec.end        = kLayers;
    spec.owns_embed = 0;
    return spec;
}

// The stage's matrices stored as F16 (its norms F32).
struct Stage : bench_cpu::SeededRunner<Varozi3::TextRunner, dv_test::RecordingResidencyManager> {
    explicit Stage(const TensorStorageMap & stored) :
        SeededRunner(kThreads, "text_encoders.llm", "norm", [&](dade_backend_t cpu, const auto & manager) {
            return std::make_unique<Varozi3::TextRunner>(cpu, stored, "text_encoders.llm", manager, stage_spec());
        }) {}
};

void fill_attention(dade_tensor * leaf, std::mt19937 & rng) {
    if (std::string(leaf->name) != "mask") {
        bench_cpu::fill_scaled(leaf, rng, 1.0f);
        return;
    }
    std::vector<float> v(size_t(kTokens * kTokens));
    for (int64_t q = 0; q < kTokens; ++q) {
        for (int64_t k = 0; k < kTokens; ++k) {
            v[size_t(q * kTokens + k)] = k > q ? -INFINITY : 0.0f;
        }
    }
    dade_backend_tensor_set(leaf, v.data(), 0, v.size() * 4);
}

void BM_Varozi3TextStage(benchmark::State & state) {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
    double flops = 0;
    for (const auto & [in, out] : products()) {
        flops += 2.0 * double(in) * double(out) * double(kTokens) * kLayers;
    }
    Varozi3::TextModel      shape(stage_spec());
    Stage                   stage(bench_dv::catalogue(shape, "text_encoders.llm", true));
    std::vector<float>      h(size_t(4096 * kTokens));
    std::mt19937            rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float & x : h) {
        x = u(rng);
    }
    const dv::Tensor<float> hidden({ 4096, kTokens }, h);
    Varozi3::TextRunner::Result result;
    auto call = [&] {
        const double t0 = bench_cpu::now_s();
        if (!stage.runner->compute(kThreads, {}, hidden, &result)) {
            std::fprintf(stderr, "the Varozi3 text stage failed\n");
            std::abort();
        }
        return bench_cpu::now_s() - t0;
    };
    // the two layers' attention alone: q [128, L, 32], k [128, L, 8], v [128, 8, L]
    bench_cpu::CpuGraph attention(
        kThreads,
        [](dade_context * ctx, dade_backend_t backend) {
            DADERunnerContext rc;
            rc.dade_ctx = ctx;
            rc.backend  = backend;
            dade_tensor * m = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kTokens, kTokens);
            dade_set_name(m, "mask");
            dade_tensor * out = nullptr;
            for (int l = 0; l < kLayers; ++l) {
                dade_tensor * q = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 128, kTokens, 32);
                dade_tensor * k = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 128, kTokens, 8);
                dade_tensor * v = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 128, 8, kTokens, 1);
                dade_tensor * a = Varozi3::attend(&rc, q, k, v, 32, m, Varozi3::AttentionBudget());
                out             = out == nullptr ? a : dade_add(ctx, out, a);
            }
            return out;
        },
        fill_attention);
    bench_cpu::ProductGraphs mm(kThreads, products(), DADE_TYPE_F16, kTokens, bench_cpu::fill_small);
    call();
    attention.best_of(1);
    mm.warm();
    double best = 1e30, best_attention = 1e30;
    for (auto _ : state) {
        best           = std::min(best, call());
        best_attention = std::min(best_attention, attention.best_of(1));
        mm.run();
    }
    const double mm_time = mm.total(kLayers);
    state.counters["stage_GFLOPs"]    = flops / best / 1e9;
    state.counters["mm_GFLOPs"]       = flops / mm_time / 1e9;
    state.counters["of_mul_mat"]      = mm_time / best;
    state.counters["attention_share"] = best_attention / best;
    state.counters["threads"]         = kThreads;
    state.counters["avx512"]          = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_Varozi3TextStage)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_Varozi3AudioChunkedDecode(benchmark::State & state) {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
    const int64_t base = 64, frames = 32, chunk = state.range(0);
    // the decoder's names and shapes, F32, from the fixture writer's list
    TensorStorageMap stored;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::varozi3_audio_tensors(base, "avae")) {
        TensorStorage ts;
        ts.name   = t.name;
        ts.type   = DADE_TYPE_F32;
        ts.n_dims = (int32_t) t.ne.size();
        for (size_t i = 0; i < t.ne.size(); ++i) {
            ts.ne[i] = t.ne[i];
        }
        stored[t.name] = ts;
    }
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, kThreads);
    {
        auto                         manager = std::make_shared<dv_test::RecordingResidencyManager>();
        Varozi3::AudioDecoderRunner  runner(backend, stored, "avae", manager);
        manager->register_context(runner.params_ctx);
        std::map<std::string, dade_tensor *> tensors;
        runner.get_param_tensors(tensors);
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(runner.params_ctx, backend);
        std::mt19937          rng(7);
        for (auto & [name, t] : tensors) {
            bench_cpu::fill_scaled(t, rng, name.find("alpha") != std::string::npos ||
                                                   name.find("inv_beta") != std::string::npos
                                               ? 1.0f
                                               : 0.02f);
        }
        dv::Tensor<float> z({ frames, Varozi3::kSoundDim });
        for (int64_t i = 0; i < z.numel(); ++i) {
            z[i] = float((i * 37) % 101) / 50.0f - 1.0f;
        }
        auto timed = [&](int64_t chunk_frames) {
            const double t0 = bench_cpu::now_s();
            if (runner.decode(kThreads, z, chunk_frames).empty()) {
                abort();
            }
            return bench_cpu::now_s() - t0;
        };
        timed(0);
        double best_whole = 1e30, best_chunked = 1e30;
        for (auto _ : state) {
            best_whole   = std::min(best_whole, timed(0));
            best_chunked = std::min(best_chunked, timed(chunk));
        }
        const double sound_s                 = double(frames * Varozi3::kAudioHop) / Varozi3::kAudioSampleRate;
        state.counters["whole_s"]            = best_whole;
        state.counters["chunked_s"]          = best_chunked;
        state.counters["chunked_over_whole"] = best_chunked / best_whole;
        state.counters["target_at_most"]     = double(chunk + 2 * Varozi3::kAudioChunkContext) / double(chunk) * 1.1;
        state.counters["realtime_factor"]    = sound_s / best_whole;
        state.counters["threads"]            = kThreads;
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_Varozi3AudioChunkedDecode)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
