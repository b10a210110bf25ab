// The two real-time denoisers on the CPU backend at one thread, each beside
// the anchor it is compared with in the same run:
// - GTCRN (16 kHz) and RNNoise (48 kHz) on 60 s of speech-like audio,
//   offline and frame by frame through a streaming session, reported as
//   "rtf" (seconds of computing per second of audio);
// - one pass over each model's weight bytes ("weight_pass_us"): RNNoise's
//   matrix-vector products read its ~11 MB of weights once per frame, so
//   100 passes per second of audio bound its real-time factor from below
//   ("rtf_read_bound");
// - one GTCRN frame through its graph beside the graph's computation
//   alone: the difference is the host's share (fifteen writes, fifteen
//   reads and the copies around them).
// - GTCRN's and RNNoise's sessions at four threads beside one: their frame
//   graphs take the threads their size is worth, so the default is not
//   slower.
// The models are the audio weight writer's seeded ones. --avx2 times the
// AVX2 forms of every kernel with a wider one.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "bench_membw.h"
#include "dade-cpu.h"
#include "models/gtcrn/gtcrn_graph.h"
#include "models/rnnoise/rnnoise_model.h"

using namespace engine;

namespace {

// Removed with the weight files when the program ends.
const std::filesystem::path & scratch() {
    static const audio_test::ScratchDir dir;
    return dir.path();
}

const audio::GTCRNModel & gtcrn() {
    static const audio::GTCRNModel m = [] {
        const auto path = audio_weights::write_gtcrn_checkpoint(scratch(), audio_weights::kGtcrnCheckpointNames[0],
                                                                audio_weights::gtcrn_weights());
        return audio::GTCRNModel::load_from_safetensors(path, {core::BackendType::cpu, 0, 1});
    }();
    return m;
}

const audio::RnnoiseModel & rnnoise() {
    static const audio::RnnoiseModel m = [] {
        const auto path = audio_weights::write_rnnoise_model(scratch(), audio_weights::rnnoise_weights());
        return audio::RnnoiseModel::load_from_safetensors(path, {core::BackendType::cpu, 0, 1});
    }();
    return m;
}

std::vector<float> speech_like(size_t n, float rate, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = float(i) / rate;
        v[i] = d(rng) + (0.3f + 0.2f * std::sin(5.0f * t)) * std::sin(2.0f * 3.14159265f * 300.0f * t);
    }
    return v;
}

double weight_bytes(const core::BackendWeightStore & store) { return double(dade_backend_buffer_get_size(store.buffer())); }

void weight_pass(benchmark::State & state, double bytes) {
    state.counters["weight_MB"] = bytes / 1e6;
    state.counters["weight_pass_us"] = bench_read_pass(size_t(bytes), 1).first * 1e6;
}

void rtf(benchmark::State & state, double seconds) {
    state.counters["rtf"] =
        benchmark::Counter(double(state.iterations()) * seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GtcrnOffline60s(benchmark::State & state) {
    const std::vector<float> x = speech_like(16000 * 60, 16000.0f, 1);
    for (auto _ : state) benchmark::DoNotOptimize(gtcrn().denoise_mono_16k(x).samples.data());
    rtf(state, 60.0);
    weight_pass(state, weight_bytes(*gtcrn().state()->weights));
}

void BM_GtcrnSession60s(benchmark::State & state) {
    std::unique_ptr<audio::GTCRNStreamingSession> s = gtcrn().create_streaming_session();
    const std::vector<float> frames = speech_like(3751 * 514, 16000.0f, 2);
    std::vector<float> out(514);
    for (auto _ : state) {
        s->reset();
        for (size_t t = 0; t < 3751; ++t) s->process_stft_frame(frames.data() + t * 514, out.data());
    }
    rtf(state, 60.0);
}

// The session at the program's default of four threads beside one: the
// frame graph takes the threads its size is worth, so the default is not
// slower.
void BM_GtcrnSession60s_Threads(benchmark::State & state) {
    static const std::filesystem::path path = audio_weights::write_gtcrn_checkpoint(
        scratch(), audio_weights::kGtcrnCheckpointNames[0], audio_weights::gtcrn_weights());
    const audio::GTCRNModel m =
        audio::GTCRNModel::load_from_safetensors(path, {core::BackendType::cpu, 0, int32_t(state.range(0))});
    std::unique_ptr<audio::GTCRNStreamingSession> s = m.create_streaming_session();
    const std::vector<float> frames = speech_like(3751 * 514, 16000.0f, 2);
    std::vector<float> out(514);
    for (auto _ : state) {
        s->reset();
        for (size_t t = 0; t < 3751; ++t) s->process_stft_frame(frames.data() + t * 514, out.data());
    }
    rtf(state, 60.0);
    state.counters["threads"] = double(state.range(0));
}

// RNNoise's session at the program's default of four threads beside one.
void BM_RnnoiseSession60s_Threads(benchmark::State & state) {
    static const std::filesystem::path path = audio_weights::write_rnnoise_model(scratch(), audio_weights::rnnoise_weights());
    const audio::RnnoiseModel m =
        audio::RnnoiseModel::load_from_safetensors(path, {core::BackendType::cpu, 0, int32_t(state.range(0))});
    std::unique_ptr<audio::RnnoiseStreamingSession> s = m.create_streaming_session();
    const std::vector<float> x = speech_like(48000 * 60, 48000.0f, 5);
    std::vector<float> out(480);
    for (auto _ : state) {
        s->reset();
        for (size_t t = 0; t < 6000; ++t) benchmark::DoNotOptimize(s->process_audio_frame(x.data() + t * 480, out.data(), 480));
    }
    rtf(state, 60.0);
    state.counters["threads"] = double(state.range(0));
}

void BM_GtcrnFrame(benchmark::State & state) {
    std::unique_ptr<audio::GTCRNStreamingSession> s = gtcrn().create_streaming_session();
    const std::vector<float> frame = speech_like(514, 16000.0f, 3);
    std::vector<float> out(514);
    for (auto _ : state) s->process_stft_frame(frame.data(), out.data());
    state.counters["nodes"] = double(dade_graph_n_nodes(s->state()->graph->graph()));
}

void BM_GtcrnFrameComputeOnly(benchmark::State & state) {
    std::unique_ptr<audio::GTCRNStreamingSession> s = gtcrn().create_streaming_session();
    const std::vector<float> frame = speech_like(514, 16000.0f, 3);
    std::vector<float> out(514);
    s->process_stft_frame(frame.data(), out.data());
    for (auto _ : state) s->state()->graph->compute();
}

void BM_RnnoiseOffline60s(benchmark::State & state) {
    const std::vector<float> x = speech_like(48000 * 60, 48000.0f, 4);
    (void)rnnoise().process_mono_48k(std::vector<float>(x.begin(), x.begin() + 64 * 480));  // graph built outside
    for (auto _ : state) benchmark::DoNotOptimize(rnnoise().process_mono_48k(x).samples.data());
    rtf(state, 60.0);
    const double bytes = weight_bytes(*rnnoise().weights()->store);
    weight_pass(state, bytes);
    state.counters["rtf_read_bound"] = 100.0 * bench_read_pass(size_t(bytes), 1).first;
}

void BM_RnnoiseSession60s(benchmark::State & state) {
    std::unique_ptr<audio::RnnoiseStreamingSession> s = rnnoise().create_streaming_session();
    const std::vector<float> x = speech_like(48000 * 60, 48000.0f, 5);
    std::vector<float> out(480);
    for (auto _ : state) {
        s->reset();
        for (size_t t = 0; t < 6000; ++t) benchmark::DoNotOptimize(s->process_audio_frame(x.data() + t * 480, out.data(), 480));
    }
    rtf(state, 60.0);
    weight_pass(state, weight_bytes(*rnnoise().weights()->store));
}

}  // namespace

BENCHMARK(BM_GtcrnOffline60s)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GtcrnSession60s)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GtcrnSession60s_Threads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GtcrnFrame)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_GtcrnFrameComputeOnly)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_RnnoiseOffline60s)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RnnoiseSession60s)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RnnoiseSession60s_Threads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// --avx2: every kernel with a wider form takes its AVX2 form
int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
