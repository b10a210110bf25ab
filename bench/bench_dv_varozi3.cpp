// The Varozi3-Nano audio decoder on the CPU backend at channel base 64
// (blocks 1024 -> 64 channels, F32 weights) over 32 latent frames (1.28 s of
// 48 kHz stereo), decoded in chunks of 8 frames against the whole decode
// measured in the same run: each chunk carries up to 12 frames of context
// on either side, 96 frames decoded in all for 32, so chunked_over_whole
// has the target (8 + 24) / 8 x 1.1 = 4.4 at most. realtime_factor is the
// seconds of sound over the whole decode's seconds. Each figure is the best
// of the iterations.
//
// Measured (this machine's AVX2+FMA+F16C forms, no AVX-512; 8 threads,
// RelWithDebInfo, a machine shared with seven other builds, three runs):
// whole 1.06-1.17 s, chunked 3.43-3.78 s, chunked_over_whole 3.07-3.23;
// realtime_factor 1.09-1.20.

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "varozi3/audio_decoder.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr int kThreads = 8;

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

}  // namespace

BENCHMARK_MAIN();
