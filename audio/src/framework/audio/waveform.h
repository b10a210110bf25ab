// Small exact operations on sample vectors: pre-emphasis, padding, peak
// normalisation, a librosa-style silence trim, reflect padding, RMS, 16-bit
// conversion, channel-layout conversions, mono-and-resample shortcuts and the
// activity-region finder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "framework/audio/audio_types.h"
#include "framework/audio/resample.h"
#include "framework/audio/wav.h"

namespace engine::audio {

// The explicit values and the int32_t base fix each mode's integer form, so a stored or passed 0
// or 1 keeps its meaning if the enumerators are reordered.
enum class Pcm16QuantizeMode : int32_t { truncate = 0, round_nearest = 1 };

// Both lengths count samples, so the time they cover depends on the sample rate: 2048 samples last
// about 43 ms at 48 kHz. With the defaults, neighbouring frames start 512 samples apart and share
// 2048 - 512 = 1536 samples.
struct LibrosaEffectsTrimOptions {
    int64_t frame_length = 2048;
    int64_t hop_length = 512;
    // A 60 dB drop is an amplitude ratio of 10^(-60 / 20) = 0.001, so 0.0005 lies 60 dB below a
    // level of 0.5.
    float top_db = 60.0f;
    // In librosa, amin is the floor put under a level before the logarithm, which keeps digital
    // silence from giving minus infinity.
    float amin = 1e-10f;
};

// A default region is "not found" with the range 0 to 0. Test found before using the bounds,
// because a start_frame of 0 is also a valid position.
struct AudioActivityRegion {
    bool found = false;
    int64_t start_frame = 0;
    int64_t end_frame = 0;
};

void apply_preemphasis_in_place(float * samples, size_t count, float coefficient);
void apply_preemphasis_in_place(std::vector<float> & samples, float coefficient);
// Takes the vector by value, so a caller's named vector keeps its contents, and passing it with
// std::move avoids the copy.
std::vector<float> apply_preemphasis(std::vector<float> samples, float coefficient);
std::vector<float> copy_or_zero_pad_samples_to_count(const std::vector<float> & samples, size_t count);
std::vector<float> zero_pad_samples_to_multiple(const std::vector<float> & samples, int64_t multiple);
void truncate_samples_to_count(std::vector<float> & samples, size_t count);
void normalize_peak_to_unit_range_and_clamp_in_place(std::vector<float> & samples);
std::vector<float> trim_mono_librosa_effects(const std::vector<float> & samples, const LibrosaEffectsTrimOptions & options);
std::vector<float> reflect_pad_samples(const std::vector<float> & samples, int64_t left, int64_t right);
float root_mean_square_or_throw(const std::vector<float> & samples);
std::vector<int16_t> float_to_pcm16_clipped(const std::vector<float> & samples, Pcm16QuantizeMode mode);
std::vector<float> pcm16_to_float_unit_range(const std::vector<int16_t> & samples);

std::vector<float> mixdown_interleaved_to_mono_average(const std::vector<float> & samples, int32_t channels,
                                                       MonoMixAccumulation accumulation);
std::vector<float> duplicate_mono_to_interleaved_channels(const std::vector<float> & mono, int32_t channels);
// For two channels, interleaved L0 R0 L1 R1 corresponds to planar L0 L1 R0 R1.
std::vector<float> deinterleave_to_planar_channels(const std::vector<float> & samples, int32_t channels);
std::vector<float> interleave_planar_channels(const std::vector<float> & planar, int32_t channels, int64_t frames);
std::vector<float> extract_interleaved_channel(const std::vector<float> & samples, int32_t channels, int32_t channel);
std::vector<float> convert_wav_to_mono_linear_resampled(const WavData & wav, int32_t target_rate);
std::vector<float> convert_interleaved_audio_to_mono_linear_resampled(const std::vector<float> & samples,
                                                                      int32_t sample_rate, int32_t channels,
                                                                      int32_t target_rate);
std::vector<float> convert_interleaved_audio_to_mono_torchaudio_sinc_hann_resampled(
    const std::vector<float> & samples, int32_t sample_rate, int32_t channels, int32_t target_rate,
    const TorchaudioSincHannResampleOptions & options, MonoMixAccumulation accumulation);
std::vector<float> read_wav_f32_as_mono_linear_resampled(const std::filesystem::path & path, int32_t target_rate);

// The arguments mix units: positions are in frames, the window and padding in seconds, and the
// threshold in dBFS, where -40 is 0.01 of full scale.
AudioActivityRegion find_interleaved_audio_activity_region(const std::vector<float> & samples, int32_t channels,
                                                           int32_t sample_rate, int64_t start_frame,
                                                           int64_t frame_count, float threshold_dbfs,
                                                           double window_seconds, double padding_seconds);

}  // namespace engine::audio
