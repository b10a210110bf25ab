// The BLAS matrix backend, in one run, at one, four and all threads:
// - MUL_MAT of f32 weights [1024, 1024] by activations [1024, 256] computed
//   by the backend (graph compute, thread count set on the backend);
// - the same product as one direct cblas_sgemm call on the same buffers,
//   the anchor: the backend's row should be within 1.1x of it;
// - the same graph on the CPU backend, whose f32 products take the
//   library's blocked road.
// And the Whisper front end on 30 s at 16 kHz (80 mels, n_fft 400, hop 160)
// beside the centred magnitude STFT alone, its anchor.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cblas.h>

#include <random>
#include <vector>

#include "bench_threads.h"

#include "dade-backend.h"
#include "dade-blas.h"
#include "dade-cpu.h"
#include "dade.h"
#include "framework/audio/features.h"
#include "framework/audio/spectral.h"

namespace {

constexpr int64_t kK = 1024, kN = 1024, kM = 256;

struct Product {
    dade_context * ctx = nullptr;
    dade_tensor *  w   = nullptr;
    dade_tensor *  x   = nullptr;
    dade_tensor *  y   = nullptr;
    dade_cgraph *  gf  = nullptr;
    Product() {
        dade_init_params p = { size_t(kK * (kN + kM) + kN * kM) * sizeof(float) + (16u << 20), nullptr, false };
        ctx                = dade_init(p);
        w                  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kK, kN);
        x                  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kK, kM);
        std::mt19937                          rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (dade_tensor * t : { w, x }) {
            float * d = (float *) t->data;
            for (int64_t i = 0; i < dade_nelements(t); ++i) d[i] = u(rng);
        }
        y  = dade_mul_mat(ctx, w, x);
        gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, y);
    }
    ~Product() { dade_free(ctx); }
};

Product & product() {
    static Product p;
    return p;
}

void flops(benchmark::State & state) {
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kK * kN * kM * double(state.iterations()) * 1e-9,
                                                   benchmark::Counter::kIsRate);
}

// The product's graph computed on a backend with its thread count set.
void compute_on(benchmark::State & state, dade_backend_t b) {
    Product & p = product();
    for (auto _ : state) {
        dade_backend_graph_compute(b, p.gf);
        benchmark::DoNotOptimize(p.y->data);
    }
    dade_backend_free(b);
    flops(state);
}

void BM_blas_backend(benchmark::State & state) {
    dade_backend_t b = dade_backend_blas_init();
    dade_backend_blas_set_n_threads(b, bench_threads_arg(state.range(0)));
    compute_on(state, b);
}

void BM_direct_sgemm(benchmark::State & state) {
    const int threads = bench_threads_arg(state.range(0));
    Product & p       = product();
    openblas_set_num_threads(threads);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kM, kN, kK, 1.0f, (const float *) p.x->data, kK,
                    (const float *) p.w->data, kK, 0.0f, (float *) p.y->data, kN);
        benchmark::DoNotOptimize(p.y->data);
    }
    flops(state);
}

void BM_cpu_blocked(benchmark::State & state) {
    dade_backend_t b = dade_backend_cpu_init();
    dade_backend_cpu_set_n_threads(b, bench_threads_arg(state.range(0)));
    compute_on(state, b);
}

const std::vector<float> & thirty_seconds() {
    static const std::vector<float> audio = [] {
        std::vector<float>                    v(480000);
        std::mt19937                          rng(2);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        for (float & s : v) s = u(rng);
        return v;
    }();
    return audio;
}

void BM_whisper_features(benchmark::State & state) {
    const engine::audio::WhisperLogMelExtractor extractor({ 16000, 400, 160, 80, 1 });
    for (auto _ : state) {
        benchmark::DoNotOptimize(extractor.compute(thirty_seconds(), 1).data.data());
    }
}

void BM_stft_alone(benchmark::State & state) {
    engine::audio::STFTConfig config;  // n_fft 400, hop 160, centred, reflect, periodic Hann
    const std::vector<float> & window = engine::audio::get_cached_stft_window(config);
    const std::vector<float> & audio  = thirty_seconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            engine::audio::STFT{}.compute_magnitude(audio, window, 1, int64_t(audio.size()), config, 1).data.data());
    }
}

}  // namespace

BENCHMARK(BM_blas_backend)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_direct_sgemm)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cpu_blocked)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_whisper_features)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stft_alone)->Unit(benchmark::kMillisecond);
RUNTIME_BENCHMARK_MAIN();
