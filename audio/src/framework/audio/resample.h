// Sample-rate conversion of mono float signals: linear interpolation,
// libsoxr loaded at run time (falling back to linear interpolation with a
// logged reason), and a windowed-sinc resampler with a Hann window whose
// kernels are cached per rate pair and options.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/audio/audio_types.h"

namespace engine::audio {

enum class SoxrSpecMode : int32_t { library_defaults = 0, float32_single_thread = 1 };
enum class SoxrLengthPolicy : int32_t { as_produced = 0, truncate_to_expected = 1, exact_expected = 2 };

struct SoxrResampleOptions {
    SoxrSpecMode spec_mode = SoxrSpecMode::library_defaults;
    SoxrLengthPolicy length_policy = SoxrLengthPolicy::as_produced;
    uint64_t extra_output_capacity = 0;
    bool require_full_input = false;
    bool require_output = false;
    const char * context = "audio";
    const char * fallback_name = "linear resampling";
};

enum class SincKernelPrecision : int32_t { float64_rounded_to_float32 = 0, float32_only = 1, float64_only = 2 };

struct TorchaudioSincHannResampleOptions {
    int64_t lowpass_filter_width = 6;
    double rolloff = 0.99;
    SincKernelPrecision kernel_precision = SincKernelPrecision::float64_rounded_to_float32;
    MonoMixAccumulation accumulation = MonoMixAccumulation::single_precision;
};

struct TorchaudioSincHannResampleKernel {
    int64_t orig = 0;
    int64_t new_rate = 0;
    int64_t width = 0;
    int64_t taps = 0;
    std::vector<double> coefficients;  // new_rate rows of taps values
};

std::vector<float> resample_mono_linear(const std::vector<float> & samples, int32_t source_rate, int32_t target_rate);

std::optional<std::vector<float>> try_resample_mono_soxr(const std::vector<float> & samples, int32_t source_rate,
                                                         int32_t target_rate, const SoxrResampleOptions & options);
std::vector<float> resample_mono_soxr_or_linear(const std::vector<float> & samples, int32_t source_rate,
                                                int32_t target_rate, const SoxrResampleOptions & options);

TorchaudioSincHannResampleOptions torchaudio_sinc_hann_float32_options();
std::vector<float> resample_mono_torchaudio_sinc_hann(const std::vector<float> & samples, int32_t source_rate,
                                                      int32_t target_rate,
                                                      const TorchaudioSincHannResampleOptions & options);

// The kernel for a rate pair and options, from the cache or built on a miss.
// Held by shared pointer: the bounded cache may drop an entry while a caller
// still applies it.
std::shared_ptr<const TorchaudioSincHannResampleKernel> torchaudio_sinc_hann_kernel(int32_t source_rate, int32_t target_rate,
                                                                     const TorchaudioSincHannResampleOptions & options);

// Kernels are refused above this many coefficients, and the cache keeps at
// most this many entries (the oldest leaves first).
inline constexpr uint64_t kMaxSincKernelCoefficients = uint64_t(1) << 24;
inline constexpr size_t kMaxSincKernelCacheEntries = 32;

// No resampler produces more samples than this (4 GiB of floats, over six
// hours at 48 kHz): a longer result comes from a length or rate that no
// recording has, such as a header declaring 1 Hz, and is refused before
// anything is allocated.
inline constexpr uint64_t kMaxResampledSamples = uint64_t(1) << 30;

namespace test_hooks {
// Kernels built so far in this process.
uint64_t sinc_kernel_build_count();
// Replaces the library names tried by the loader; only before its first use.
void set_soxr_library_names(std::vector<std::string> names);
}  // namespace test_hooks

}  // namespace engine::audio
