// Audio signal processing, each beside an anchor measured in the same run:
// - log-mel of 30 s at 16 kHz (n_fft 400, hop 160, 80 mels) beside the
//   real FFT of the same 3001 frames alone, at one thread and all threads;
// - sinc resampling (float32 preset) of 10 s from 44.1 kHz to 48 kHz beside
//   a plain loop over the same multiply-adds;
// - an hour of stereo pcm16 at 44.1 kHz written and read back beside
//   writing and reading the same bytes with plain file I/O.
// Compare the rows of one run.

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench_threads.h"
#include "framework/audio/fft.h"
#include "framework/audio/resample.h"
#include "framework/audio/spectral.h"
#include "framework/audio/wav.h"

using namespace engine::audio;

namespace {

int all_threads() { return bench_all_threads(); }

std::vector<float> signal(size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.4f * std::sin(0.013f * float(i)) + 0.2f * std::sin(0.41f * float(i));
    return x;
}

const STFTConfig kWhisper{400, 160, 400, true, 0, 1};
constexpr int64_t kMelSamples = 30 * 16000;

void BM_LogMel30s(benchmark::State & state) {
    const std::vector<float> x = signal(kMelSamples);
    for (auto _ : state) {
        AudioTensor m = LogMelSpectrogram{}.compute(x, 1, kMelSamples, 16000, kWhisper, 80, size_t(state.range(0)));
        benchmark::DoNotOptimize(m.data.data());
    }
}

void BM_FFTOfSameFrames(benchmark::State & state) {
    const size_t frames = size_t(1 + kMelSamples / 160);
    const std::vector<float> x = signal(frames * 400);
    std::vector<std::complex<float>> y(frames * 201);
    for (auto _ : state) {
        real_fft_forward({frames, 400}, {400 * 4, 4}, {201 * 8, 8}, 1, x.data(), y.data(), 1.0f, size_t(state.range(0)));
        benchmark::DoNotOptimize(y.data());
    }
}

constexpr size_t kResampleInput = 441000;

void BM_SincResample44k1To48k(benchmark::State & state) {
    const std::vector<float> x = signal(kResampleInput);
    const auto preset = torchaudio_sinc_hann_float32_options();
    for (auto _ : state) {
        std::vector<float> y = resample_mono_torchaudio_sinc_hann(x, 44100, 48000, preset);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kResampleInput));
}

// The same count of float multiply-adds over a kernel of the same shape.
void BM_PlainMultiplyAddLoop(benchmark::State & state) {
    std::vector<float> x = signal(kResampleInput);
    x.resize(kResampleInput + 4096, 0.0f);  // room for the last block's taps
    const auto kernel = torchaudio_sinc_hann_kernel(44100, 48000, torchaudio_sinc_hann_float32_options());
    const std::vector<float> coef(kernel->coefficients.begin(), kernel->coefficients.end());
    const size_t taps = size_t(kernel->taps);
    const size_t rows = size_t(kernel->new_rate);
    const size_t outputs = size_t(std::ceil(double(kResampleInput) * double(rows) / double(kernel->orig)));
    std::vector<float> y(outputs);
    for (auto _ : state) {
        for (size_t o = 0; o < outputs; ++o) {
            const float * c = coef.data() + (o % rows) * taps;
            const float * in = x.data() + (o / rows) * size_t(kernel->orig);
            float acc = 0.0f;
            for (size_t t = 0; t < taps; ++t) acc += c[t] * in[t];
            y[o] = acc;
        }
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kResampleInput));
}

constexpr size_t kHourStereo = size_t(3600) * 44100 * 2;

std::filesystem::path bench_file(const char * name) {
    return std::filesystem::path(bench_scratch_dir()) / name;
}

void BM_WavPcm16HourWriteRead(benchmark::State & state) {
    const std::vector<float> x = signal(kHourStereo);
    const auto path = bench_file("hour.wav");
    for (auto _ : state) {
        write_pcm16_wav(path, 44100, 2, x);
        WavData back = read_wav_f32(path);
        benchmark::DoNotOptimize(back.samples.data());
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHourStereo * 2));
}

void BM_PlainFileIoSameBytes(benchmark::State & state) {
    std::vector<char> bytes(kHourStereo * 2 + 44, 1);
    const auto path = bench_file("hour.raw");
    for (auto _ : state) {
        FILE * f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        std::vector<char> back(bytes.size());
        f = std::fopen(path.c_str(), "rb");
        const size_t got = std::fread(back.data(), 1, back.size(), f);
        std::fclose(f);
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(back.data());
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHourStereo * 2));
}

}  // namespace

BENCHMARK(BM_LogMel30s)->Arg(1)->Arg(all_threads())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FFTOfSameFrames)->Arg(1)->Arg(all_threads())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SincResample44k1To48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMultiplyAddLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavPcm16HourWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainFileIoSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

RUNTIME_BENCHMARK_MAIN();
