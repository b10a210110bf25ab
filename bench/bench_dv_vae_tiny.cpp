// The Hunyuan video autoencoder's temporal tiles and the tiny image
// decoder, each set against an anchor measured in the same run on the CPU
// backend, with seeded weights at the models' own widths:
// - a latent clip of 3 frames of 16×16 (9 frames of 256×256 out) decoded
//   whole and in temporal tiles of 2 latent frames sharing 1 (the least
//   plan that covers every output frame; the default plan of 4 latent
//   frames is the whole clip), each tile a stateful decode of its own in
//   frame steps (one full-resolution output frame at a time, the same bits
//   as the whole decode's steps of one latent frame):
//   tiled_over_whole is the tiles' time over the whole decode's (target at
//   most 1.3), and rss_tiled_over_whole the process's peak resident
//   memory above its start for the tiles over that of the whole decode
//   (target at most 0.5). Each road starts from a released workspace with
//   the kernel's peak reset (/proc/self/clear_refs), the tiles first, so
//   the figure is the road's own; the runner's compute buffer is reported
//   beside it, and rss_whole_frame_steps_MiB is the whole clip decoded in
//   frame steps too (measured third, once).
// - a 32×32 latent (256×256 pixels out) decoded by the tiny SD decoder and
//   by the KL decoder of SD 1.x: taesd_over_kl is the tiny decode's time
//   over the KL decode's (target at most 0.2).
// Each time is the best of the iterations.
//
// Measured (AMD EPYC, the AVX-512 forms the CPU backend picks on it; 8
// threads, RelWithDebInfo, a machine shared with other builds, load 3 to
// 21):
// - Hunyuan, before frame steps (two runs): whole 16.2 s and 16.4 s, tiles
//   17.1 s and 16.5 s; peak resident memory above the start 5371 MiB
//   whole, 3405 MiB tiled, rss_tiled_over_whole 0.63 both times. A tile's
//   last step held a 4-frame step's full-resolution convolutions (a patch
//   matrix of 1728 MiB at the last stage); the whole decode's middle step
//   also keeps its padded inputs until the last step reads the frames
//   carried from them.
// - Hunyuan in frame steps, two runs at load 7 to 14: whole 17.0 s and
//   16.7 s, tiles 18.4 s and 18.2 s, tiled_over_whole 1.08 and 1.09; peak
//   resident memory above the start 1840 MiB tiled and 5226 MiB whole
//   (5371 MiB in a process of its own), rss_tiled_over_whole 0.35 both
//   times (0.34 against the whole decode's own process); the compute
//   buffers 1691 MiB and 5222 MiB. The tiles' peak is one frame's patch
//   matrix (432 MiB) beside the carried frames (two per causal
//   convolution, about 850 MiB in all). The whole clip in frame steps
//   takes 1772 MiB (1910 MiB in a process of its own).
// - TAESD against KL, three runs: 0.125 s beside 0.645 s at load 3, 0.32 s
//   beside 1.70 s and 0.34 s beside 1.81 s at load 21: taesd_over_kl 0.193,
//   0.188 and 0.190.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"

#include "core/log.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/hunyuan_vae.h"
#include "model/vae/tae.h"
#include "recording_residency.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace {

constexpr int kThreads = 8;

// A line of /proc/self/status in bytes ("VmHWM", "VmRSS"), 0 if absent.
double status_bytes(const char * key) {
    std::ifstream in("/proc/self/status");
    std::string   line;
    const std::string want = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(want, 0) == 0) {
            return std::stod(line.substr(want.size())) * 1024.0;
        }
    }
    return 0.0;
}

// Peak resident memory above the level at the call, for one run.
template <class Run> double peak_rss_above_start(Run && run) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double start = status_bytes("VmRSS");
    run();
    return status_bytes("VmHWM") - start;
}

dv::Tensor<float> seeded_latent(std::vector<int64_t> shape) {
    dv::Tensor<float> z(std::move(shape));
    for (int64_t i = 0; i < z.numel(); ++i) {
        z[i] = float((i * 37) % 101) / 50.0f - 1.0f;
    }
    return z;
}

void BM_HunyuanTemporalTiles(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, kThreads);
    {
        auto manager = std::make_shared<dv_test::RecordingResidencyManager>();
        // an empty map: decode-only, the model's own widths
        Hunyuan::HunyuanVideoVAERunner vae(backend, TensorStorageMap(), "first_stage_model", true,
                                           VERSION_HUNYUAN_VIDEO, manager);
        dade_backend_buffer_t weights = bench_cpu::seed_runner_weights(vae, *manager, backend, "gamma", 0.02f);
        const dv::Tensor<float> z      = seeded_latent({ 16, 16, 3, 32, 1 });
        const VAETemporalTilingConfig tiles = { 2, 1 };
        auto whole = [&] { return vae._compute(kThreads, z, true); };
        auto tiled = [&] { return vae._compute_temporal_tiled(kThreads, z, VAETemporalDirection::DECODE, tiles); };

        // The tiles first: a road that follows another may find some of
        // the memory it touches already resident (about 150 MiB here),
        // which would flatter the tiles and not the anchor.
        vae.runner_end();
        const double   rss_tiled = peak_rss_above_start([&] { bench_cpu::seconds_or_abort(tiled); });
        const uint64_t tile_peak = bench_cpu::peak_compute_bytes(vae, backend);
        vae.runner_end();
        const double   rss_whole  = peak_rss_above_start([&] { bench_cpu::seconds_or_abort(whole); });
        const uint64_t whole_peak = bench_cpu::peak_compute_bytes(vae, backend);
        // the whole clip in the frame steps the tiles take, for its memory
        vae.runner_end();
        vae.decoder.frame_steps       = true;
        const double rss_whole_frames = peak_rss_above_start([&] { bench_cpu::seconds_or_abort(whole); });
        vae.decoder.frame_steps       = false;
        double         best_whole = 1e30, best_tiled = 1e30;
        for (auto _ : state) {
            vae.runner_end();
            best_whole = std::min(best_whole, bench_cpu::seconds_or_abort(whole));
            vae.runner_end();
            best_tiled = std::min(best_tiled, bench_cpu::seconds_or_abort(tiled));
        }
        vae.runner_end();
        state.counters["frames_out"]           = double(whole().shape(2));
        vae.runner_end();
        state.counters["whole_s"]              = best_whole;
        state.counters["tiled_s"]              = best_tiled;
        state.counters["tiled_over_whole"]     = best_tiled / best_whole;
        state.counters["rss_whole_MiB"]        = rss_whole / (1 << 20);
        state.counters["rss_tiled_MiB"]        = rss_tiled / (1 << 20);
        state.counters["rss_tiled_over_whole"] = rss_tiled / std::max(rss_whole, 1.0);
        state.counters["rss_whole_frame_steps_MiB"] = rss_whole_frames / (1 << 20);
        state.counters["compute_whole_MiB"]    = double(whole_peak) / (1 << 20);
        state.counters["compute_tiled_MiB"]    = double(tile_peak) / (1 << 20);
        state.counters["threads"]              = kThreads;
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_HunyuanTemporalTiles)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_TaesdOverKL(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, kThreads);
    {
        auto                 tiny_manager = std::make_shared<dv_test::RecordingResidencyManager>();
        auto                 kl_manager   = std::make_shared<dv_test::RecordingResidencyManager>();
        TinyImageAutoEncoder tiny(backend, TensorStorageMap(), "decoder.layers", true, VERSION_SD1, tiny_manager);
        AutoEncoderKL        kl(backend, TensorStorageMap(), "first_stage_model", true, false, VERSION_SD1, kl_manager);
        dade_backend_buffer_t tiny_weights = bench_cpu::seed_runner_weights(tiny, *tiny_manager, backend, "norm", 0.05f);
        dade_backend_buffer_t kl_weights   = bench_cpu::seed_runner_weights(kl, *kl_manager, backend, "norm", 0.05f);
        const dv::Tensor<float> z = seeded_latent({ 32, 32, 4, 1 });
        auto tiny_decode = [&] { return tiny._compute(kThreads, z, true); };
        auto kl_decode   = [&] { return kl._compute(kThreads, z, true); };
        bench_cpu::seconds_or_abort(tiny_decode);
        bench_cpu::seconds_or_abort(kl_decode);
        double best_tiny = 1e30, best_kl = 1e30;
        for (auto _ : state) {
            best_tiny = std::min(best_tiny, bench_cpu::seconds_or_abort(tiny_decode));
            best_kl   = std::min(best_kl, bench_cpu::seconds_or_abort(kl_decode));
        }
        tiny.runner_end();
        kl.runner_end();
        state.counters["taesd_s"]       = best_tiny;
        state.counters["kl_s"]          = best_kl;
        state.counters["taesd_over_kl"] = best_tiny / best_kl;
        state.counters["threads"]       = kThreads;
        dade_backend_buffer_free(tiny_weights);
        dade_backend_buffer_free(kl_weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_TaesdOverKL)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
