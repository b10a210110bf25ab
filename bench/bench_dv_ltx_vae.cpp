// The LTX video autoencoder's streamed temporal decode against its one-graph
// decode on the CPU backend, measured in the same run: a timestep-
// conditioned decoder of base 32 (conv_in 128 → 32, four one-block stages
// of 32 channels between three time-doubling expansions), 64×64 latents of
// 9 and 17 latent frames (65 and 129 frames of 256×256 pixels out), tiles
// of 4 latent frames (the runner's default) and of 5, with an overlap of 1:
// - streamed_over_whole is the streamed decode's time over the one-graph
//   decode's (target at most 1.25), the two run in turn in a workspace
//   both have grown; cold_streamed_over_whole the same with each decode
//   started from a released workspace, as a stage's decode starts. Most of
//   the work is at the full frame rate, and each tile but the last
//   recomputes its overlap there: the output frames the tiles compute over
//   the clip's, recompute_ratio, is the ratio's floor (81 / 65 for tiles of
//   4 over 9 latent frames, 73 / 65 for tiles of 5);
// - streamed_peak_MiB and whole_peak_MiB the compute memory the runner's
//   workspace holds for each road, each measured from a released
//   workspace: the streamed figure should stay flat (within 10%) from 9 to
//   17 latent frames while the one-graph figure grows with the clip.
// Each time is the best of the iterations.
//
// Measured (AVX2+FMA+F16C form, 4 threads, RelWithDebInfo, a machine shared
// with other builds): 9 latent frames, tiles of 4, 6 runs at load 16-22:
// one graph 1.57-2.23 s, streamed 1.93-2.79 s, streamed_over_whole
// 1.09-1.36 (floor 1.246), cold 1.00-1.42. Before im2col_3d copied whole
// runs of taps (load 11-16): one graph 5.27 s, streamed 6.19 s. Memory:
// streamed 317.1 MiB (tiles of 4) and 395.5 MiB (tiles of 5) at 9 and 17
// latent frames, one graph 573.1 and 1,134.1 MiB; a streamed decode from a
// released workspace sizes it once, for its largest tile, before the first.

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/vae/ltx_video_vae.h"
#include "recording_residency.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr int kThreads = 4;

TensorStorageMap bench_catalogue() {
    dv_fixture::LtxVaeFixture f;
    f.encoder     = false;
    f.conditioned = true;
    f.dec_conv_in = 32;
    f.up          = { { 1, 32 }, { 0, 64 }, { 1, 32 }, { 0, 64 }, { 1, 32 }, { 0, 64 }, { 1, 32 } };
    TensorStorageMap map;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::ltx_vae_tensors(f, "first_stage_model")) {
        TensorStorage s;
        s.name   = t.name;
        s.type   = t.type;
        s.n_dims = int32_t(t.ne.size());
        for (size_t i = 0; i < t.ne.size(); ++i) {
            s.ne[i] = t.ne[i];
        }
        map[t.name] = s;
    }
    return map;
}

// Output frames the tiles of the plan compute before their overlap is cut.
double tile_output_frames(int64_t frames, int tile, int overlap) {
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(frames, { tile, overlap });
    double                    sum  = 0;
    for (const VAETemporalTile & t : plan.tiles) {
        sum += double(8 * (t.end - t.start) - (t.start == 0 ? 7 : 0));
    }
    return sum;
}

// The latent frames and the tile length from the arguments.
void BM_LtxStreamedDecode(benchmark::State & state) {
    bench_cpu::log_warnings_to_stderr();
    const int64_t  frames  = state.range(0);
    const int      tile    = int(state.range(1));
    dade_backend_t backend = dv_backend_cpu_init();
    dv_backend_cpu_set_n_threads(backend, kThreads);
    {
        auto        manager = std::make_shared<dv_test::RecordingResidencyManager>();
        LTXVideoVAE vae(backend, bench_catalogue(), "first_stage_model", true, VERSION_LTXAV, manager);
        dade_backend_buffer_t weights = bench_cpu::seed_runner_weights(vae, *manager, backend, "std-of-means", 0.02f);
        dv::Tensor<float>     z({ 64, 64, frames, 128, 1 });
        for (int64_t i = 0; i < z.numel(); ++i) {
            z[i] = float((i * 37) % 101) / 50.0f - 1.0f;
        }
        auto whole    = [&] { return bench_cpu::seconds_or_abort([&] { return vae._compute(kThreads, z, true); }); };
        auto streamed = [&] {
            return bench_cpu::seconds_or_abort(
                [&] { return vae.decode_temporal_tiled_streaming(kThreads, z, 5, { tile, 1 }); });
        };
        // the workspace keeps its largest buffer from graph to graph: each
        // road from a released one
        vae.runner_end();
        streamed();
        const uint64_t streamed_peak = bench_cpu::peak_compute_bytes(vae, backend);
        vae.runner_end();
        whole();
        const uint64_t whole_peak = bench_cpu::peak_compute_bytes(vae, backend);
        double best_whole = 1e30, best_streamed = 1e30, cold_whole = 1e30, cold_streamed = 1e30;
        for (auto _ : state) {
            best_whole    = std::min(best_whole, whole());
            best_streamed = std::min(best_streamed, streamed());
            // as a stage's decode runs: the runner's call ended before it
            vae.runner_end();
            cold_whole = std::min(cold_whole, whole());
            vae.runner_end();
            cold_streamed = std::min(cold_streamed, streamed());
            vae.runner_end();
        }
        vae.runner_end();
        state.counters["frames_out"]          = double(1 + 8 * (frames - 1));
        state.counters["whole_s"]             = best_whole;
        state.counters["streamed_s"]          = best_streamed;
        state.counters["streamed_over_whole"] = best_streamed / best_whole;
        state.counters["cold_streamed_over_whole"] = cold_streamed / cold_whole;
        state.counters["recompute_ratio"]     = tile_output_frames(frames, tile, 1) / double(1 + 8 * (frames - 1));
        state.counters["whole_peak_MiB"]      = double(whole_peak) / (1 << 20);
        state.counters["streamed_peak_MiB"]   = double(streamed_peak) / (1 << 20);
        state.counters["threads"]             = kThreads;
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_LtxStreamedDecode)
    ->Args({ 9, 4 })
    ->Args({ 9, 5 })
    ->Args({ 17, 4 })
    ->Args({ 17, 5 })
    ->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
