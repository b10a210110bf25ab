// Voice activity over a 10-minute recording (16 kHz mono), each beside the
// anchor it is compared with in the same run, at one thread:
// - Silero offline, reported per 512-sample chunk, beside the computation
//   of its chunk graph alone; the host work per chunk (state, input and
//   output transfers, decisions) should stay within a quarter of the total;
// - MarbleNet offline (64 mels, FFT 512, hop 160, plain, separable and
//   residual blocks) beside the STFT of the same recording alone;
// - Silero offline over 60 s at one thread, at the program's default of four
//   and at two: wall time and the processor time of all threads; the chunk
//   graph takes the threads its size is worth, so four are not slower.
// - with --silero-model DIR --wav FILE: Silero offline over that recording
//   (16 kHz mono) on that model folder at one thread, per chunk, the
//   probabilities written to --probabilities FILE (float32, one per chunk)
//   when given; bench/vad_onnxruntime.py runs it beside onnxruntime on the
//   published model.
// Each 10-minute run reports "peak_rss_mb": the process's resident peak
// during the run (reset before it through /proc/self/clear_refs), with the
// input held. --avx2 times the AVX2 forms of every kernel with a wider one.
#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <time.h>
#include <unistd.h>

#include "audio_weights.h"
#include "dade-cpu.h"
#include "framework/audio/spectral.h"
#include "framework/audio/wav.h"
#include "models/marblenet_vad/marblenet_runtime.h"
#include "models/silero_vad/silero_runtime.h"

using namespace engine;

namespace {

constexpr int64_t kSamples = 16000 * 600;

const std::vector<float> & recording() {
    static const std::vector<float> audio = [] {
        std::vector<float> v(static_cast<size_t>(kSamples));
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (size_t i = 0; i < v.size(); ++i) {
            const bool loud = (i / 48000) % 3 != 2;  // 3 s of sound, 1.5 s pause
            v[i] = (loud ? 0.3f : 0.01f) * (std::sin(0.03f * float(i % 100000)) + 0.5f * d(rng));
        }
        return v;
    }();
    return audio;
}

std::filesystem::path scratch() {
    static const std::filesystem::path dir = [] {
        auto p = std::filesystem::path(bench_scratch_dir()) / "vad";
        std::filesystem::create_directories(p);
        return p;
    }();
    return dir;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

core::ExecutionContext & context() {
    static core::ExecutionContext ctx(core::BackendConfig{core::BackendType::cpu, 0, 1});
    return ctx;
}

std::shared_ptr<const models::silero_vad::SileroWeights> silero() {
    static const auto path = audio_weights::write_silero_model_dir(scratch() / "silero");
    return models::silero_vad::load_silero_weights_cached(path);
}

audio_weights::MarbleNetFixture marblenet_fixture() {
    audio_weights::MarbleNetFixture f;
    f.n_mels = 64;
    f.n_fft = 512;
    f.window_size = 0.025;
    f.window_stride = 0.01;
    f.pad_to = 16;
    f.blocks = {{128, 1, 11, 1, 1, false, false}, {64, 2, 13, 1, 1, true, true}, {64, 2, 15, 1, 1, true, true},
                {64, 2, 17, 1, 1, true, true},    {128, 1, 29, 1, 2, false, true}, {128, 1, 1, 1, 1, false, false}};
    return f;
}

std::shared_ptr<const models::marblenet_vad::MarbleNetWeights> marblenet() {
    static const auto path = audio_weights::write_marblenet_model_dir(scratch() / "marblenet", marblenet_fixture());
    return models::marblenet_vad::load_marblenet_weights_cached(path);
}

void BM_SileroOffline10min_PerChunk(benchmark::State & state) {
    models::silero_vad::SileroRuntime rt(silero(), context(), assets::TensorStorageType::f32);
    rt.prepare(16000);
    const runtime::AudioBuffer audio{16000, 1, recording()};
    const models::silero_vad::SileroVADConfig config;
    reset_peak();
    size_t segments = 0;
    for (auto _ : state) segments = rt.run_offline(audio, config).speech_segments.size();
    const double chunks = double((kSamples + 511) / 512);
    state.counters["chunks"] = chunks;
    state.counters["per_chunk"] = benchmark::Counter(chunks * double(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["segments"] = double(segments);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// 60 s of the recording at a thread count (argument 0: the program's
// default of four); wall time, and the processor time of all threads as
// "cpu_s_per_run". The default must not be slower than one thread.
void BM_SileroOffline60s_Threads(benchmark::State & state) {
    const int threads = state.range(0) == 0 ? 4 : int(state.range(0));
    core::ExecutionContext ctx(core::BackendConfig{core::BackendType::cpu, 0, threads});
    models::silero_vad::SileroRuntime rt(silero(), ctx, assets::TensorStorageType::f32);
    rt.prepare(16000);
    const runtime::AudioBuffer audio{16000, 1, std::vector<float>(recording().begin(), recording().begin() + 16000 * 60)};
    const models::silero_vad::SileroVADConfig config;
    (void)rt.run_offline(audio, config);
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) benchmark::DoNotOptimize(rt.run_offline(audio, config).speech_segments.size());
    state.counters["threads"] = threads;
    state.counters["cpu_s_per_run"] = (process_cpu_seconds() - cpu0) / double(state.iterations());
    state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * 60.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SileroChunkGraphComputeOnly(benchmark::State & state) {
    models::silero_vad::SileroRuntime rt(silero(), context(), assets::TensorStorageType::f32);
    rt.prepare(16000);
    (void)rt.infer_chunk(std::vector<float>(recording().begin(), recording().begin() + 512), 1, 16000);
    for (auto _ : state) dade_backend_graph_compute(context().backend(), rt.chunk_graph());
    state.counters["per_chunk"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Where a chunk's time goes: every node of the chunk graph computed alone
// (a one-node graph over the same tensors), summed by operation; the
// node list with each node's microseconds goes to standard error once.
void BM_SileroChunkGraphNodes(benchmark::State & state) {
    models::silero_vad::SileroRuntime rt(silero(), context(), assets::TensorStorageType::f32);
    rt.prepare(16000);
    (void)rt.infer_chunk(std::vector<float>(recording().begin(), recording().begin() + 512), 1, 16000);
    dade_cgraph * graph = rt.chunk_graph();
    const int n = dade_graph_n_nodes(graph);
    dade_init_params params{};
    params.mem_size = dade_graph_overhead_custom(8, false) + (size_t(1) << 16);
    params.no_alloc = true;
    dade_context * scratch_ctx = dade_init(params);
    dade_cgraph * one = dade_new_graph_custom(scratch_ctx, 8, false);
    std::map<std::string, double> by_op;
    std::vector<double> per_node(static_cast<size_t>(n), 0.0);
    int64_t rounds = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            dade_graph_clear(one);
            dade_graph_add_node(one, dade_graph_node(graph, i));
            const auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < 100; ++r) dade_backend_graph_compute(context().backend(), one);
            per_node[size_t(i)] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 100;
        }
        ++rounds;
    }
    double all = 0;
    for (int i = 0; i < n; ++i) {
        const dade_tensor * t = dade_graph_node(graph, i);
        const double us = per_node[size_t(i)] * 1e6 / double(rounds);
        by_op[dade_op_desc(t)] += us;
        all += us;
        static bool printed = false;
        if (!printed) {
            std::fprintf(stderr, "node %2d %-12s [%lld %lld %lld] %.2f us\n", i, dade_op_desc(t), (long long)t->ne[0],
                         (long long)t->ne[1], (long long)t->ne[2], us);
            if (i == n - 1) printed = true;
        }
    }
    for (const auto & [op, us] : by_op) state.counters[op + "_us"] = us;
    state.counters["nodes"] = n;
    state.counters["sum_us"] = all;
    dade_free(scratch_ctx);
}

void BM_MarbleNetOffline10min(benchmark::State & state) {
    models::marblenet_vad::MarbleNetRuntime rt(marblenet(), context(), assets::TensorStorageType::f32);
    const runtime::AudioBuffer audio{16000, 1, recording()};
    reset_peak();
    size_t segments = 0;
    for (auto _ : state) segments = rt.detect_speech(audio, 0.5f).size();
    state.counters["segments"] = double(segments);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_MarbleNetStftOnly10min(benchmark::State & state) {
    const auto w = marblenet();
    audio::STFTConfig c;
    c.n_fft = 512;
    c.hop_length = 160;
    c.win_length = 400;
    c.center = true;
    c.pad_mode = uint32_t(audio::STFTPadMode::Constant);
    for (auto _ : state) {
        benchmark::DoNotOptimize(audio::STFT().compute_magnitude(recording(), w->window, 1, kSamples, c, 0));
    }
}

struct PublishedRun {
    std::string model, wav, probabilities;
};

PublishedRun & published() {
    static PublishedRun run;
    return run;
}

// The whole-waveform pass over the given recording: the work onnxruntime's
// loop does per chunk (the context carried, the state in and out).
void BM_SileroWav_PerChunk(benchmark::State & state) {
    const PublishedRun & run = published();
    const audio::WavData wav = audio::read_wav_f32(std::filesystem::path(run.wav));
    if (wav.sample_rate != 16000 || wav.channels != 1) {
        state.SkipWithError("--wav must be 16 kHz mono");
        return;
    }
    const auto weights = models::silero_vad::load_silero_weights_cached(
        models::silero_vad::resolve_silero_assets(run.model).weights);
    models::silero_vad::SileroRuntime rt(weights, context(), assets::TensorStorageType::native);
    rt.prepare(16000);
    const int64_t n = static_cast<int64_t>(wav.samples.size());
    std::vector<float> p = rt.audio_forward(wav.samples, 1, n, 16000);
    for (auto _ : state) p = rt.audio_forward(wav.samples, 1, n, 16000);
    if (!run.probabilities.empty()) {
        std::ofstream out(run.probabilities, std::ios::binary);
        out.write(reinterpret_cast<const char *>(p.data()), std::streamsize(p.size() * sizeof(float)));
        if (!out) state.SkipWithError("cannot write --probabilities");
    }
    state.counters["chunks"] = double(p.size());
    state.counters["per_chunk"] = benchmark::Counter(double(p.size()) * double(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_SileroOffline10min_PerChunk)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SileroOffline60s_Threads)->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SileroChunkGraphComputeOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SileroChunkGraphNodes)->Iterations(20);
BENCHMARK(BM_MarbleNetOffline10min)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MarbleNetStftOnly10min)->Unit(benchmark::kMillisecond)->Iterations(3);

// Takes "--name VALUE" out of the arguments into value; false when absent.
bool take_option(int & argc, char ** argv, const char * name, std::string & value) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0) continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bench_vad: %s needs a value\n", name);
            std::exit(2);
        }
        value = argv[i + 1];
        for (int j = i; j + 2 < argc; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        return true;
    }
    return false;
}

int main(int argc, char ** argv) {
    // --avx2: every kernel with a wider form takes its AVX2 form
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--avx2") == 0) {
            dade_cpu_limit_to_avx2(true);
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    PublishedRun & run = published();
    const bool model = take_option(argc, argv, "--silero-model", run.model);
    const bool wav = take_option(argc, argv, "--wav", run.wav);
    take_option(argc, argv, "--probabilities", run.probabilities);
    if (model != wav) {
        std::fprintf(stderr, "bench_vad: --silero-model and --wav go together\n");
        return 2;
    }
    if (model) {
        benchmark::RegisterBenchmark("BM_SileroWav_PerChunk", BM_SileroWav_PerChunk)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch());
    return 0;
}
