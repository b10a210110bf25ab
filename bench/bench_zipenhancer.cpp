// ZipEnhancer on the CPU backend: one 2 s window (32,000 samples, the graph
// of 321 frames every short or windowed input runs) reported as "rtf"
// (seconds of computing per second of audio) with the allocator's reserve
// for that graph ("reserve_MB"). Two models of the audio weight writer run
// in the same program: dense blocks 64 channels wide, as in the trained
// network, and 8 wide, the tests' model; their ratio is the dense
// convolutions' share of a window. The graph is built before the timing.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cmath>
#include <filesystem>
#include <random>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "models/zipenhancer/zipenhancer_graph.h"

using namespace engine;

namespace {

const audio::ZipEnhancerModel & model(int64_t dense) {
    static audio_test::ScratchDir dir64, dir8;
    static const audio::ZipEnhancerModel m64 = [] {
        audio_weights::write_zipenhancer_model_dir(dir64.path(), audio_weights::zipenhancer_weights(64));
        return audio::ZipEnhancerModel::load_from_directory(dir64.path(), {core::BackendType::cpu, 0, 1});
    }();
    static const audio::ZipEnhancerModel m8 = [] {
        audio_weights::write_zipenhancer_model_dir(dir8.path(), audio_weights::zipenhancer_weights(8));
        return audio::ZipEnhancerModel::load_from_directory(dir8.path(), {core::BackendType::cpu, 0, 1});
    }();
    return dense == 64 ? m64 : m8;
}

void BM_ZipEnhancerWindow(benchmark::State & state) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> x(32000);
    for (float & v : x) v = d(rng);
    const audio::ZipEnhancerModel & m = model(state.range(0));
    m.denoise_mono_16k(x);  // builds the graph
    for (auto _ : state) benchmark::DoNotOptimize(m.denoise_mono_16k(x).samples.data());
    state.counters["rtf"] =
        benchmark::Counter(double(state.iterations()) * 2.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["reserve_MB"] = double(audio::zipenhancer_graph_reserve_bytes(*m.state())) / 1e6;
}
BENCHMARK(BM_ZipEnhancerWindow)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
