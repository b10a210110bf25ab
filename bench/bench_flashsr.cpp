// FlashSR on the CPU backend: one second of 16 kHz input (48,000 samples
// out) through the CPU path (plain loops on the calling thread) and through
// the graph built for that length, on one thread and on three, each
// reported as "rtf" (seconds of computing per second of audio). The graph
// is built, and the CPU path's weights read back, before the timing. The
// weights are the audio weight writer's, at the trained network's sizes.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <random>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "models/flashsr/flashsr_dsp.h"

using namespace engine;

namespace {

constexpr size_t kSamples = 16000;

const audio::FlashSrModel & model(int threads) {
    static audio_test::ScratchDir dir;
    static const bool written = [] {
        audio_weights::write_flashsr_model_dir(dir.path(), audio_weights::flashsr_weights());
        return true;
    }();
    (void) written;
    static const audio::FlashSrModel one = audio::FlashSrModel::load_from_directory(dir.path(), {core::BackendType::cpu, 0, 1});
    static const audio::FlashSrModel three =
        audio::FlashSrModel::load_from_directory(dir.path(), {core::BackendType::cpu, 0, 3});
    return threads == 1 ? one : three;
}

std::vector<float> input() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> x(kSamples);
    for (float & v : x) v = d(rng);
    return x;
}

void rtf(benchmark::State & state) {
    state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * double(kSamples) / 16000.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FlashSrCpuPath(benchmark::State & state) {
    const std::vector<float> x = input();
    const audio::FlashSrDsp dsp = audio::FlashSrDsp::make_weights(*model(1).weights());
    for (auto _ : state) benchmark::DoNotOptimize(dsp.run(x).data());
    rtf(state);
}
BENCHMARK(BM_FlashSrCpuPath)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FlashSrGraphPath(benchmark::State & state) {
    const std::vector<float> x = input();
    audio::FlashSrGraph graph(*model(int(state.range(0))).weights(), int64_t(kSamples));
    for (auto _ : state) benchmark::DoNotOptimize(graph.run(x).data());
    rtf(state);
    state.counters["reserve_MB"] = double(graph.reserve_bytes()) / 1e6;
}
BENCHMARK(BM_FlashSrGraphPath)->ArgName("threads")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

RUNTIME_BENCHMARK_MAIN();
