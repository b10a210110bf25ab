// The LTX video autoencoder's streamed temporal decode against its one-graph
// decode on the CPU backend, measured in the same run: a timestep-
// conditioned decoder of base 32 (conv_in 128 → 32, four one-block stages
// of 32 channels between three time-doubling expansions), 64×64 latents of
// 9 and 17 latent frames (65 and 129 frames of 256×256 pixels out), tiles
// of 4 latent frames (the runner's default) and of 5, with an overlap of 1.
// Both roads are warmed up untimed, then take turns kRepeats times (which
// goes first alternates), and every figure is a median:
// - vs_one_graph is the streamed decode's median time over the one-graph
//   decode's (target at most 1.25), both in the workspace the two have
//   grown; cold_vs_one_graph the same with each decode started from a
//   released workspace, as a stage's decode starts (cold_*_faults its
//   page faults); cpu_vs_one_graph the ratio of the processor time all
//   threads used, which time taken from the benchmark by other programs
//   does not enter; whole_spread the one-graph times' range over their
//   median. Each tile but the last recomputes the part of its overlap the
//   later layers read: recompute_ratio, the full-rate frames the tiles
//   compute over the clip's, is the work's floor at the full frame rate
//   (71 / 65 for tiles of 4 over 9 latent frames, 68 / 65 for tiles of 5);
// - streamed_peak_MiB and whole_peak_MiB the compute memory the runner's
//   workspace holds for each road, each measured from a released
//   workspace: the streamed figure should stay flat (within 10%) from 9 to
//   17 latent frames while the one-graph figure grows with the clip.
//
// Measured (AVX2+FMA+F16C form, 4 threads, RelWithDebInfo, pinned to four
// cores of a machine shared with other builds, load 27-42): 9 latent
// frames, tiles of 4, 5 runs: vs_one_graph 1.11-1.36 (median 1.16),
// cold_vs_one_graph 1.16-1.31, cpu_vs_one_graph 1.12-1.23, one graph
// 2.80-4.50 s with whole_spread 0.22-0.48 (the load's, in a warm
// workspace); side by side, the tiles computing their whole overlap gave
// 1.06-1.47 (median 1.26) at a floor of 81 / 65. Memory: streamed 249.3
// MiB (tiles of 4) at 9 and 17 latent frames, 395.5 MiB (tiles of 5), one
// graph 573.1 and 1,134.1 MiB.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/vae/ltx_video_vae.h"
#include "bench_turns.h"
#include "recording_residency.h"

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr int kThreads = 4;
// Timed decodes of each road and each start, per benchmark.
constexpr int kRepeats = 5;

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

// Minor page faults of the process so far (each a fresh page touched) and
// the processor seconds all its threads have used.
std::pair<double, double> faults_and_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval & t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
    return { double(usage.ru_minflt), seconds(usage.ru_utime) + seconds(usage.ru_stime) };
}

// One road's times, warm (in the workspace both roads have grown) and cold
// (from a released workspace, as a stage's decode starts), with the
// processor time of the warm runs and the page faults of the cold ones.
struct RoadTimes {
    std::vector<double> warm, warm_cpu, cold, cold_faults;
};

// Full-rate frames the tiles of the plan compute: each tile but the last
// computes the part of its overlap the last stage reads (reach frames).
double tile_output_frames(int64_t frames, int tile, int overlap, int reach) {
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(frames, { tile, overlap });
    double                    sum  = 0;
    for (const VAETemporalTile & t : plan.tiles) {
        const int64_t kept = 8 * (t.end - t.start - t.overlap) - (t.first ? 7 : 0);
        sum += double(kept + std::min<int64_t>(8 * t.overlap, reach));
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
        const auto & decoder = static_cast<const LTXVAE::Decoder &>(*vae.vae.blocks.at("decoder"));
        const int    reach   = decoder.frames_read_ahead()[size_t(decoder.num_blocks - 1)];
        auto whole    = [&] { return bench_cpu::seconds_or_abort([&] { return vae._compute(kThreads, z, true); }); };
        auto streamed = [&] {
            return bench_cpu::seconds_or_abort(
                [&] { return vae.decode_temporal_tiled_streaming(kThreads, z, 5, { tile, 1 }); });
        };
        // the workspace keeps its largest buffer from graph to graph: each
        // road's peak from a released one
        vae.runner_end();
        streamed();
        const uint64_t streamed_peak = bench_cpu::peak_compute_bytes(vae, backend);
        vae.runner_end();
        whole();
        const uint64_t whole_peak = bench_cpu::peak_compute_bytes(vae, backend);
        // untimed warm-up of both roads in the grown workspace
        streamed();
        whole();
        RoadTimes whole_times, streamed_times;
        struct Road {
            std::function<double()> run;
            RoadTimes &             times;
        };
        const Road roads[2] = { { whole, whole_times }, { streamed, streamed_times } };
        int        turn     = 0;
        for (auto _ : state) {
            for (int r = 0; r < kRepeats; ++r, ++turn) {
                // the roads take turns going first
                for (int k = 0; k < 2; ++k) {
                    const Road & road = roads[(turn + k) % 2];
                    const double cpu  = faults_and_cpu_s().second;
                    road.times.warm.push_back(road.run());
                    road.times.warm_cpu.push_back(faults_and_cpu_s().second - cpu);
                }
                for (int k = 0; k < 2; ++k) {
                    const Road & road = roads[(turn + k) % 2];
                    vae.runner_end();
                    const double faults = faults_and_cpu_s().first;
                    road.times.cold.push_back(road.run());
                    road.times.cold_faults.push_back(faults_and_cpu_s().first - faults);
                }
                // the next warm pair starts in the grown workspace again
                whole();
            }
        }
        vae.runner_end();
        const double whole_s = bench_median(whole_times.warm), streamed_s = bench_median(streamed_times.warm);
        const double cold_whole = bench_median(whole_times.cold), cold_streamed = bench_median(streamed_times.cold);
        state.counters["frames_out"]         = double(1 + 8 * (frames - 1));
        state.counters["whole_s"]            = whole_s;
        state.counters["streamed_s"]         = streamed_s;
        state.counters["vs_one_graph"]       = streamed_s / whole_s;
        const double cpu_whole    = bench_median(whole_times.warm_cpu);
        const double cpu_streamed = bench_median(streamed_times.warm_cpu);
        state.counters["cpu_vs_one_graph"]   = cpu_streamed / cpu_whole;
        state.counters["whole_spread"]       = (*std::max_element(whole_times.warm.begin(), whole_times.warm.end()) -
                                          *std::min_element(whole_times.warm.begin(), whole_times.warm.end())) / whole_s;
        state.counters["cold_whole_s"]       = cold_whole;
        state.counters["cold_streamed_s"]    = cold_streamed;
        state.counters["cold_vs_one_graph"]  = cold_streamed / cold_whole;
        state.counters["cold_whole_faults"]  = bench_median(whole_times.cold_faults);
        state.counters["cold_streamed_faults"] = bench_median(streamed_times.cold_faults);
        state.counters["recompute_ratio"]    = tile_output_frames(frames, tile, 1, reach) / double(1 + 8 * (frames - 1));
        state.counters["whole_peak_MiB"]     = double(whole_peak) / (1 << 20);
        state.counters["streamed_peak_MiB"]  = double(streamed_peak) / (1 << 20);
        state.counters["threads"]            = kThreads;
        dade_backend_buffer_free(weights);
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_LtxStreamedDecode)
    ->Args({ 9, 4 })
    ->Args({ 9, 5 })
    ->Args({ 17, 4 })
    ->Args({ 17, 5 })
    ->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
