// Tiled processing: how much of the memory speed the split and the feathered
// merge keep. A 4096 x 4096 x 3 float image goes through process_tiles_2d
// with an identity tile function (scale 1, tiles of 64, overlap 0.5: 127 x
// 127 tiles, each output element merged about four times; the function
// hands its tile back without a copy), once with the merge on the call's
// worker thread and once inline, and is timed in the same iteration as a
// plain copy of the output's bytes (a new tensor of the same size:
// allocation, page faults and memcpy, as the tiler's output pays them).
// "vs_copy" is the copy's time over the tiling's: the share of a copy's
// output bytes per second the tiling reaches (the target is at least 0.3).
//
//   bench_dv_tiling --benchmark_filter=Identity
//
// The merge and the split are portable loops that the compiler vectorises for
// the build's baseline instruction set (no forms picked at run time); the
// copy is the C library's AVX-512 memmove. Figures on a shared AMD EPYC
// (AVX-512 capable, load average about 30 on 13 cores), three runs of 5
// iterations: the copy 80 to 100 ms; the inline merge 140 to 230 ms, vs_copy
// 0.44 to 0.57; the asynchronous merge 220 to 310 ms, vs_copy 0.31 to 0.42.
// With a tile function this cheap the worker's merge is the longer half of
// each tile, and handing every 48 KiB tile to another core costs about what
// overlapping the split saves (the driver takes back most merges the worker
// has not yet claimed); a model's tile takes far longer than its merge,
// which then hides behind it.

#include "runtime/tiling.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <chrono>
#include <random>
#include <vector>

namespace {

constexpr int kSide     = 4096;
constexpr int kChannels = 3;

const dv::Tensor<float> & image() {
    static const dv::Tensor<float> t = [] {
        dv::Tensor<float>                     x({ kSide, kSide, kChannels, 1 });
        std::mt19937                          rng(4096);
        std::uniform_real_distribution<float> d(0.0f, 1.0f);
        for (float & v : x.values()) {
            v = d(rng);
        }
        return x;
    }();
    return t;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Arg 1: asynchronous merge, 0: inline.
void BM_TilingIdentity(benchmark::State & state) {
    const bool              async = state.range(0) != 0;
    const dv::Tensor<float> & in  = image();
    const TileFunction      identity = [](dv::Tensor<float> t) { return t; };
    double                  t_copy = 0.0, t_tile = 0.0;
    for (auto _ : state) {
        auto              t0   = std::chrono::steady_clock::now();
        dv::Tensor<float> copy = in;
        benchmark::DoNotOptimize(copy.data());
        t_copy += seconds_since(t0);
        copy = dv::Tensor<float>();

        t0                    = std::chrono::steady_clock::now();
        dv::Tensor<float> out = process_tiles_2d_with_merge(in, kSide, kSide, 1, 64, 64, 0.5f, false, false, identity,
                                                            true, async);
        benchmark::DoNotOptimize(out.data());
        t_tile += seconds_since(t0);
        if (out.numel() != in.numel()) {
            state.SkipWithError("tiling failed");
            return;
        }
    }
    const double bytes = double(in.numel()) * sizeof(float);
    state.SetBytesProcessed(int64_t(bytes) * int64_t(state.iterations()));
    state.counters["copy_ms"] = 1e3 * t_copy / double(state.iterations());
    state.counters["tile_ms"] = 1e3 * t_tile / double(state.iterations());
    state.counters["vs_copy"] = t_copy / t_tile;
}

BENCHMARK(BM_TilingIdentity)->ArgName("async")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

RUNTIME_BENCHMARK_MAIN();
