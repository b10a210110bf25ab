// DeepFilterNet2 on the CPU backend, each beside the anchor it is compared
// with in the same run:
// - 10 s of 48 kHz noise through run_mono_48k (thirteen 1 s segments of 102
//   frames on one cached graph), at one thread and at every hardware
//   thread, reported as "rtf" (seconds of computing per second of audio);
// - building, allocating and planning the graph for 202 frames (the
//   longest whole input) beside computing that graph alone on the same
//   features: the build should stay under a quarter of the computation.
// The model is the audio weight writer's seeded DeepFilterNet2.
#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include <filesystem>
#include <random>
#include <thread>

#include <unistd.h>

#include "audio_weights.h"
#include "models/deepfilternet2/deepfilternet2_graph.h"

using namespace engine;

namespace {

std::filesystem::path scratch() {
    static const std::filesystem::path dir = [] {
        auto p = std::filesystem::path(bench_scratch_dir()) / "dfn";
        std::filesystem::create_directories(p);
        return p;
    }();
    return dir;
}

const audio::DeepFilterNet2Model & model() {
    static const audio::DeepFilterNet2Model m = [] {
        audio_weights::write_deepfilternet2_model_dir(scratch(), audio_weights::deepfilternet2_weights());
        return audio::DeepFilterNet2Model::load_from_directory(scratch(), {core::BackendType::cpu, 0, 1});
    }();
    return m;
}

std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(n);
    for (float & x : v) x = d(rng);
    return v;
}

int all_threads() { return int(std::max(1u, std::thread::hardware_concurrency())); }

void BM_DeepFilterNet2Noise10s(benchmark::State & state) {
    const audio::DeepFilterNet2Model & m = model();
    core::set_backend_threads(m.state()->backend, int(state.range(0)));
    const std::vector<float> x = noise(480000, 1);
    (void)m.run_mono_48k(std::vector<float>(x.begin(), x.begin() + 48000));  // graph built outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(m.run_mono_48k(x).samples.data());
    state.counters["threads"] = double(state.range(0));
    state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * 10.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DeepFilterNet2GraphBuild202(benchmark::State & state) {
    const audio::DeepFilterNet2ModelState & s = *model().state();
    core::set_backend_threads(s.backend, 1);
    for (auto _ : state) {
        audio::DeepFilterNet2ForwardGraph graph(s.weights, s.backend, s.backend_type, 202);
        benchmark::DoNotOptimize(graph.graph());
    }
    state.counters["nodes"] = double(audio::deepfilternet2_graph_nodes(s, 202));
}

void BM_DeepFilterNet2GraphCompute202(benchmark::State & state) {
    const audio::DeepFilterNet2ModelState & s = *model().state();
    core::set_backend_threads(s.backend, 1);
    const audio::DeepFilterNet2ForwardGraph graph(s.weights, s.backend, s.backend_type, 202);
    const audio::Tensor4 erb = audio::tensor4_from_values(noise(202 * 32, 2), {1, 1, 202, 32}, "erb");
    const audio::Tensor4 spec = audio::tensor4_from_values(noise(202 * 192, 3), {1, 2, 202, 96}, "spec");
    for (auto _ : state) benchmark::DoNotOptimize(graph.run(erb, spec).mask.values.data());
}

}  // namespace

BENCHMARK(BM_DeepFilterNet2Noise10s)->Arg(1)->Arg(all_threads())->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DeepFilterNet2GraphBuild202)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DeepFilterNet2GraphCompute202)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char ** argv) {
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch());
    return 0;
}
