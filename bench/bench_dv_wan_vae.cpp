// The WAN autoencoder's decode on the CPU backend at the default widths
// (decoder 384 → 96 channels), set against anchors measured in the same run:
// - latent videos decoded whole and in stateful temporal tiles of 2 latent
//   frames, at 5 latent frames of 4×4 (17 frames of 32×32 pixels out) and
//   at 13 latent frames of 2×2 (49 frames of 16×16): tiled_over_whole is the
//   tiled decode's time over the whole one's (target at most 1.2), and
//   tiled_peak_over_whole the compute memory the runner holds for the tiles
//   over what it holds for the whole graph (target below 1), each road
//   measured from a released workspace;
// - the decoder's widest causal convolution (3×3×3, 384 → 384 over 4 frames
//   of 8×8, F16 weights) as a rate of its products' operations beside an
//   F32 MUL_MAT of the same operations (27·384 by 384 by 256):
//   conv3d_of_mul_mat is the convolution's rate over the product's (target
//   at least 0.5).
// Each figure is the best of the iterations.
//
// Measured (AMD EPYC, the AVX-512 forms the CPU backend picks on it; 8
// threads, RelWithDebInfo, a shared machine under load, two runs):
// - 17 frames of 32×32: whole 1.14 s and 1.09 s, tiled 1.23 s and 1.06 s,
//   tiled_over_whole 1.07 and 0.97; compute memory 41.0 MiB tiled beside
//   47.7 MiB whole, 0.86;
// - 49 frames of 16×16: whole 0.97 s and 1.15 s, tiled 0.98 s and 1.04 s,
//   tiled_over_whole 1.01 and 0.90 (1.24 in an earlier run on a busier
//   machine, where a tile's fixed graph cost weighs more at this small
//   frame size); compute memory 10.3 MiB beside 12.9 MiB, 0.80: the gap
//   grows with the frames one graph holds;
// - convolution 192 and 189 GFLOP/s beside the product's 172 and 127,
//   conv3d_of_mul_mat 1.12 and 1.48.
// The runner reports the compute memory its workspace holds, and the
// workspace keeps its largest buffer from graph to graph: measured after a
// whole decode, tiles report the whole graph's 47.7 MiB (an earlier version
// of this benchmark did, and so found the two equal).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/vae/wan_vae.h"
#include "recording_residency.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

using bench_cpu::CpuGraph;

constexpr int kThreads = 8;

uint64_t peak(WAN::WanVAERunner & vae, dade_backend_t backend) {
    const auto it = vae.peak_compute_bytes.find(backend);
    return it == vae.peak_compute_bytes.end() ? 0 : it->second;
}

// Latent side and latent frames from the arguments.
void BM_WanTiledDecode(benchmark::State & state) {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
    const int64_t  side    = state.range(0);
    const int64_t  frames  = state.range(1);
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, kThreads);
    {
        auto              manager = std::make_shared<dv_test::RecordingResidencyManager>();
        WAN::WanVAERunner vae(backend, TensorStorageMap(), "first_stage_model", true, VERSION_WAN2, manager);
        manager->register_context(vae.params_ctx);
        std::map<std::string, dade_tensor *> tensors;
        vae.get_param_tensors(tensors);
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(vae.params_ctx, backend);
        std::mt19937          rng(7);
        for (auto & [name, t] : tensors) {
            bench_cpu::fill_scaled(t, rng, name.find("gamma") != std::string::npos ? 1.0f : 0.02f);
        }
        dv::Tensor<float> z({ side, side, frames, 16, 1 });
        for (int64_t i = 0; i < z.numel(); ++i) {
            z[i] = float((i * 37) % 101) / 50.0f - 1.0f;
        }
        auto whole = [&] {
            const double t0 = bench_cpu::now_s();
            if (vae._compute(kThreads, z, true).empty()) {
                abort();
            }
            return bench_cpu::now_s() - t0;
        };
        auto tiled = [&] {
            const double t0 = bench_cpu::now_s();
            if (vae._compute_temporal_tiled(kThreads, z, VAETemporalDirection::DECODE, { 2, 0 }).empty()) {
                abort();
            }
            return bench_cpu::now_s() - t0;
        };
        // The compute memory a runner reports is what its workspace holds,
        // and the workspace keeps its largest buffer from graph to graph:
        // each road is measured from a released workspace, so the tiles
        // report their own largest graph and not a whole decode's buffer.
        vae.runner_end();
        tiled();
        const uint64_t tile_peak = peak(vae, backend);
        vae.runner_end();
        whole();
        const uint64_t whole_peak = peak(vae, backend);
        double         best_whole = 1e30, best_tiled = 1e30;
        for (auto _ : state) {
            best_whole = std::min(best_whole, whole());
            best_tiled = std::min(best_tiled, tiled());
        }
        vae.runner_end();
        state.counters["frames_out"]            = double(1 + 4 * (frames - 1));
        state.counters["whole_s"]               = best_whole;
        state.counters["tiled_s"]               = best_tiled;
        state.counters["tiled_over_whole"]      = best_tiled / best_whole;
        state.counters["whole_peak_MiB"]        = double(whole_peak) / (1 << 20);
        state.counters["tiled_peak_MiB"]        = double(tile_peak) / (1 << 20);
        state.counters["tiled_peak_over_whole"] = double(tile_peak) / double(std::max<uint64_t>(whole_peak, 1));
        state.counters["threads"]               = kThreads;
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_WanTiledDecode)->Args({ 4, 5 })->Args({ 2, 13 })->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_WanConv3d(benchmark::State & state) {
    constexpr int64_t C = 384, W = 8, H = 8, T = 4;
    CpuGraph          conv(
        kThreads,
        [&](dade_context * ctx, dade_backend_t backend) {
            dade_tensor * x = dade_new_tensor_4d(ctx, DADE_TYPE_F32, W + 2, H + 2, T + 2, C);
            dade_tensor * w = dade_new_tensor_4d(ctx, DADE_TYPE_F16, 3, 3, 3, C * C);
            return dade_ext_conv_3d(ctx, backend, x, w, nullptr, C, 1, 1, 1, 0, 0, 0, 1, 1, 1, false, false, 1.0f);
        },
        bench_cpu::fill_small);
    CpuGraph mm(
        kThreads,
        [&](dade_context * ctx, dade_backend_t) {
            dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 27 * C, C);
            dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 27 * C, W * H * T);
            return dade_mul_mat(ctx, a, b);
        },
        bench_cpu::fill_small);
    const double flops = 2.0 * 27.0 * double(C) * double(C) * double(W * H * T);
    const auto [best_conv, best_mm] = bench_cpu::best_in_turns(state, conv, mm, 3);
    state.counters["conv3d_GFLOPs"]     = flops / best_conv / 1e9;
    state.counters["mm_GFLOPs"]         = flops / best_mm / 1e9;
    state.counters["conv3d_of_mul_mat"] = best_mm / best_conv;
    state.counters["threads"]           = kThreads;
}
BENCHMARK(BM_WanConv3d)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
