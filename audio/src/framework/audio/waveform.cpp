// Waveform and channel operations. Each is one pass that allocates only its
// result; none keeps state, so all may run on several threads at once.
#include "framework/audio/waveform.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace engine::audio {

// Each sample loses coefficient times the one before it; the first has no predecessor and stays as
// it is. A null buffer is accepted with a count of zero, which an empty vector may hand over.
void apply_preemphasis_in_place(float * samples, size_t count, float coefficient) {
    if (samples == nullptr && count != 0) {
        throw std::runtime_error("preemphasis requires a valid sample buffer");
    }
    // Also keeps count - 1 below from wrapping when count is 0.
    if (count < 2 || coefficient == 0.0f) return;
    // Runs from the end so that samples[n - 1] is still the original value. With 0.5, 1 2 3
    // becomes 1 1.5 2; going forward would feed filtered values into the next step.
    for (size_t n = count - 1; n >= 1; --n) samples[n] = samples[n] - coefficient * samples[n - 1];
}

void apply_preemphasis_in_place(std::vector<float> & samples, float coefficient) {
    apply_preemphasis_in_place(samples.data(), samples.size(), coefficient);
}

std::vector<float> apply_preemphasis(std::vector<float> samples, float coefficient) {
    apply_preemphasis_in_place(samples, coefficient);
    return samples;
}

// Returns exactly count samples, so it cuts as well as pads: 1 2 3 gives 1 2 3 0 0 for a count of
// 5 and 1 2 for a count of 2.
std::vector<float> copy_or_zero_pad_samples_to_count(const std::vector<float> & samples, size_t count) {
    std::vector<float> out(count, 0.0f);
    std::copy_n(samples.begin(), std::min(count, samples.size()), out.begin());
    return out;
}

std::vector<float> zero_pad_samples_to_multiple(const std::vector<float> & samples, int64_t multiple) {
    if (multiple < 1) throw std::runtime_error("audio sample padding multiple must be positive");
    const uint64_t m = uint64_t(multiple);
    const uint64_t n = samples.size();
    std::vector<float> out = samples;
    // Rounds the length up: 10 samples with multiple 4 give 13 / 4 = 3, so 12. An exact multiple,
    // or an empty input, gets no padding.
    out.resize(size_t((n + m - 1) / m * m), 0.0f);
    return out;
}

void truncate_samples_to_count(std::vector<float> & samples, size_t count) {
    if (samples.size() > count) samples.resize(count);
}

// Scales only when the peak is above 1, so quiet audio is not raised: 2 -1 becomes 1 -0.5. A NaN
// sample never becomes the peak and fails both clamp tests, so it stays NaN.
void normalize_peak_to_unit_range_and_clamp_in_place(std::vector<float> & samples) {
    float peak = 0.0f;
    for (float x : samples) {
        const float a = std::fabs(x);
        if (a > peak) peak = a;
    }
    if (peak > 1.0f) {
        for (float & x : samples) x /= peak;
    }
    for (float & x : samples) {
        if (x > 1.0f) x = 1.0f;
        if (x < -1.0f) x = -1.0f;
    }
}

// Cuts quiet audio from both ends and keeps everything between the first and last loud frame,
// pauses included. With no loud frame the result is empty.
std::vector<float> trim_mono_librosa_effects(const std::vector<float> & samples, const LibrosaEffectsTrimOptions & o) {
    if (o.frame_length < 1 || o.hop_length < 1) {
        throw std::runtime_error("librosa effects trim frame and hop lengths must be positive");
    }
    if (!std::isfinite(o.top_db) || o.top_db < 0.0f) {
        throw std::runtime_error("librosa effects trim top_db must be finite and non-negative");
    }
    if (!std::isfinite(o.amin) || !(o.amin > 0.0f)) {
        throw std::runtime_error("librosa effects trim amin must be finite and positive");
    }
    if (samples.empty()) return {};
    const int64_t size = int64_t(samples.size());
    // Frames are centred on multiples of hop_length, starting at sample 0: 1000 samples with a hop
    // of 512 give two frames, at 0 and 512.
    const int64_t frames = size / o.hop_length + 1;
    const int64_t half = o.frame_length / 2;
    std::vector<float> rms(static_cast<size_t>(frames));
    float loudest = 0.0f;
    for (int64_t i = 0; i < frames; ++i) {
        const int64_t begin = std::max<int64_t>(0, i * o.hop_length - half);
        const int64_t end = std::min<int64_t>(size, i * o.hop_length - half + o.frame_length);
        double sum = 0.0;
        for (int64_t p = begin; p < end; ++p) sum += double(samples[size_t(p)]) * double(samples[size_t(p)]);
        // Dividing by the full frame_length treats the parts of a frame outside the signal as
        // zeros, so edge frames read quieter.
        rms[size_t(i)] = std::sqrt(float(sum / double(o.frame_length)));
        loudest = std::max(loudest, rms[size_t(i)]);
    }
    // A signal with no frame above the amin floor is silence: without this
    // every frame would sit at the floor, equal to the reference, and count
    // as sound.
    if (!(loudest > o.amin)) return {};
    const float reference = std::max(o.amin, loudest);
    const float threshold = reference * std::pow(10.0f, -o.top_db / 20.0f);
    int64_t first = -1;
    int64_t last = -1;
    for (int64_t i = 0; i < frames; ++i) {
        // The test is strict, so with top_db 0 even the loudest frame fails and the result is
        // empty. Quiet frames count as amin, so once the threshold falls below amin every frame
        // passes and nothing is trimmed.
        if (std::max(o.amin, rms[size_t(i)]) > threshold) {
            if (first < 0) first = i;
            last = i;
        }
    }
    if (first < 0) return {};
    const int64_t begin = std::min(first * o.hop_length, size);
    // Keeps the last loud frame's whole hop: frames 2 to 5 with a hop of 512 keep samples 1024 up
    // to 3072. The final hop can reach past the signal, hence the bound.
    const int64_t end = std::min((last + 1) * o.hop_length, size);
    return std::vector<float>(samples.begin() + begin, samples.begin() + end);
}

// Mirrors the signal around its end samples without repeating them: 1 2 3 padded by 2 on each side
// gives 3 2 1 2 3 2 1.
std::vector<float> reflect_pad_samples(const std::vector<float> & samples, int64_t left, int64_t right) {
    if (samples.empty()) throw std::runtime_error("reflect padding requires non-empty samples");
    if (left < 0 || right < 0) throw std::runtime_error("reflect padding size is invalid for sample count");
    // With a single sample the folding loop below would swing between k and -k without end.
    if (samples.size() == 1 && (left != 0 || right != 0)) {
        throw std::runtime_error("reflect padding requires at least two samples when padding is non-zero");
    }
    const int64_t size = int64_t(samples.size());
    std::vector<float> out(size_t(left + size + right));
    for (int64_t i = 0; i < int64_t(out.size()); ++i) {
        int64_t k = i - left;
        // Padding longer than the signal needs several folds: with size 3, k = -5 goes to 5, then
        // -1, then 1.
        while (k < 0 || k >= size) {
            k = std::llabs(k);
            if (k >= size) k = 2 * (size - 1) - k;
        }
        out[size_t(i)] = samples[size_t(k)];
    }
    return out;
}

float root_mean_square_or_throw(const std::vector<float> & samples) {
    if (samples.empty()) throw std::runtime_error("RMS input samples must not be empty");
    double sum = 0.0;
    for (float x : samples) sum += double(x) * double(x);
    return float(std::sqrt(sum / double(samples.size())));
}

std::vector<int16_t> float_to_pcm16_clipped(const std::vector<float> & samples, Pcm16QuantizeMode mode) {
    std::vector<int16_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // The scale is 32768, so -1.0 maps to -32768 exactly, while 1.0 would give 32768 and is
        // clamped to 32767.
        float v = std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f);
        // nearbyint follows the current rounding mode, ties to even by default; trunc goes toward
        // zero. So 2.7 becomes 3 or 2.
        v = mode == Pcm16QuantizeMode::round_nearest ? std::nearbyint(v) : std::trunc(v);
        out[i] = int16_t(v);
    }
    return out;
}

std::vector<float> pcm16_to_float_unit_range(const std::vector<int16_t> & samples) {
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[i] = float(samples[i]) * (1.0f / 32768.0f);
    return out;
}

namespace {

// The channel test must come first, as the modulo would otherwise divide by zero. Empty input
// passes with a positive channel count.
void check_interleaved(const std::vector<float> & samples, int32_t channels) {
    if (channels < 1) throw std::runtime_error("audio channel count must be positive");
    if (samples.size() % size_t(channels) != 0) {
        throw std::runtime_error("interleaved audio sample count must be divisible by channel count");
    }
}

}  // namespace

// Averages each frame: 1 3 5 7 in two channels gives 2 6. Mono input comes back as an unchanged
// copy.
std::vector<float> mixdown_interleaved_to_mono_average(const std::vector<float> & samples, int32_t channels,
                                                       MonoMixAccumulation accumulation) {
    check_interleaved(samples, channels);
    if (channels == 1) return samples;
    const size_t c = size_t(channels);
    const size_t frames = samples.size() / c;
    std::vector<float> out(frames);
    for (size_t f = 0; f < frames; ++f) {
        const float * frame = samples.data() + f * c;
        // The branches can differ in the last bits, because the float sum rounds to single
        // precision at each addition and the double sum only at the end.
        if (accumulation == MonoMixAccumulation::single_precision) {
            float s = 0.0f;
            for (size_t k = 0; k < c; ++k) s += frame[k];
            out[f] = s / float(channels);
        } else {
            double s = 0.0;
            for (size_t k = 0; k < c; ++k) s += double(frame[k]);
            out[f] = float(s / double(channels));
        }
    }
    return out;
}

std::vector<float> duplicate_mono_to_interleaved_channels(const std::vector<float> & mono, int32_t channels) {
    if (channels < 1) throw std::runtime_error("target channel count must be positive");
    std::vector<float> out(mono.size() * size_t(channels));
    for (size_t f = 0; f < mono.size(); ++f) {
        for (size_t k = 0; k < size_t(channels); ++k) out[f * size_t(channels) + k] = mono[f];
    }
    return out;
}

// Turns frame order into one run per channel: L0 R0 L1 R1 becomes L0 L1 R0 R1.
// interleave_planar_channels undoes it when given the same channel and frame counts.
std::vector<float> deinterleave_to_planar_channels(const std::vector<float> & samples, int32_t channels) {
    check_interleaved(samples, channels);
    const size_t c = size_t(channels);
    const size_t frames = samples.size() / c;
    std::vector<float> out(samples.size());
    for (size_t f = 0; f < frames; ++f) {
        for (size_t k = 0; k < c; ++k) out[k * frames + f] = samples[f * c + k];
    }
    return out;
}

std::vector<float> interleave_planar_channels(const std::vector<float> & planar, int32_t channels, int64_t frames) {
    if (channels < 1 || frames < 0) throw std::runtime_error("planar audio interleave shape is invalid");
    // The size must match exactly, since frames is the stride between channels below and a wrong
    // one would mix them.
    if (uint64_t(planar.size()) != uint64_t(channels) * uint64_t(frames)) {
        throw std::runtime_error("planar audio sample count does not match channel/frame shape");
    }
    const size_t c = size_t(channels);
    const size_t n = size_t(frames);
    std::vector<float> out(planar.size());
    for (size_t f = 0; f < n; ++f) {
        for (size_t k = 0; k < c; ++k) out[f * c + k] = planar[k * n + f];
    }
    return out;
}

// channel counts from 0: 1 2 3 4 in two channels with channel 1 gives 2 4.
std::vector<float> extract_interleaved_channel(const std::vector<float> & samples, int32_t channels, int32_t channel) {
    if (channels < 1 || channel < 0 || channel >= channels) {
        throw std::runtime_error("interleaved audio channel selection is invalid");
    }
    if (samples.size() % size_t(channels) != 0) {
        throw std::runtime_error("interleaved audio sample count must be divisible by channel count");
    }
    const size_t frames = samples.size() / size_t(channels);
    std::vector<float> out(frames);
    for (size_t f = 0; f < frames; ++f) out[f] = samples[f * size_t(channels) + size_t(channel)];
    return out;
}

std::vector<float> convert_wav_to_mono_linear_resampled(const WavData & wav, int32_t target_rate) {
    if (target_rate < 1 || wav.sample_rate < 1) throw std::runtime_error("audio sample rates must be positive");
    // Mixing first means only one channel is resampled, and the mixdown also checks the channel
    // layout.
    std::vector<float> mono = mixdown_interleaved_to_mono_average(wav.samples, wav.channels,
                                                                  MonoMixAccumulation::single_precision);
    if (wav.sample_rate == target_rate) return mono;
    return resample_mono_linear(mono, wav.sample_rate, target_rate);
}

std::vector<float> convert_interleaved_audio_to_mono_linear_resampled(const std::vector<float> & samples,
                                                                      int32_t sample_rate, int32_t channels,
                                                                      int32_t target_rate) {
    WavData wav;
    wav.sample_rate = sample_rate;
    wav.channels = channels;
    wav.samples = samples;
    return convert_wav_to_mono_linear_resampled(wav, target_rate);
}

// Takes the same steps as the linear path, but the caller picks the mixing precision. options has
// no effect when the rates are equal.
std::vector<float> convert_interleaved_audio_to_mono_torchaudio_sinc_hann_resampled(
    const std::vector<float> & samples, int32_t sample_rate, int32_t channels, int32_t target_rate,
    const TorchaudioSincHannResampleOptions & options, MonoMixAccumulation accumulation) {
    if (target_rate < 1 || sample_rate < 1) throw std::runtime_error("audio sample rates must be positive");
    std::vector<float> mono = mixdown_interleaved_to_mono_average(samples, channels, accumulation);
    if (sample_rate == target_rate) return mono;
    return resample_mono_torchaudio_sinc_hann(mono, sample_rate, target_rate, options);
}

std::vector<float> read_wav_f32_as_mono_linear_resampled(const std::filesystem::path & path, int32_t target_rate) {
    return convert_wav_to_mono_linear_resampled(read_wav_f32(path), target_rate);
}

// Finds the span from the first to the last window louder than the threshold, quiet windows
// between them included. Frame numbers count from the start of samples, not from start_frame, and
// end_frame is exclusive.
AudioActivityRegion find_interleaved_audio_activity_region(const std::vector<float> & samples, int32_t channels,
                                                           int32_t sample_rate, int64_t start_frame,
                                                           int64_t frame_count, float threshold_dbfs,
                                                           double window_seconds, double padding_seconds) {
    if (channels < 1 || sample_rate < 1) {
        throw std::runtime_error("audio activity detection requires positive audio metadata");
    }
    if (start_frame < 0 || frame_count < 0 || !(window_seconds > 0.0) || !(padding_seconds >= 0.0)) {
        throw std::runtime_error("audio activity detection received invalid timing parameters");
    }
    if (samples.size() % size_t(channels) != 0) {
        throw std::runtime_error("audio activity detection samples are not divisible by channel count");
    }
    const int64_t total_frames = int64_t(samples.size() / size_t(channels));
    // Subtracting avoids the overflow that start_frame + frame_count could cause.
    if (start_frame > total_frames || frame_count > total_frames - start_frame) {
        throw std::runtime_error("audio activity detection window exceeds the input audio length");
    }
    // Returned as it stands when nothing is loud enough: not found, with an empty range at
    // start_frame.
    AudioActivityRegion region{false, start_frame, start_frame};
    if (frame_count == 0) return region;
    int64_t w = std::llround(window_seconds * double(sample_rate));
    if (w < 2) w = 1;
    int64_t p = std::llround(padding_seconds * double(sample_rate));
    if (p < 0) p = 0;
    const int64_t limit = start_frame + frame_count;
    const double amp = std::pow(10.0, double(threshold_dbfs) / 20.0);
    // Comparing power spares a square root per window: -40 dBFS is amplitude 0.01 and power
    // 0.0001.
    const double threshold = amp * amp;
    int64_t first = -1;
    int64_t last = -1;
    for (int64_t ws = start_frame; ws < limit; ws += w) {
        const int64_t we = std::min(limit, ws + w);
        double sum = 0.0;
        const size_t from = size_t(ws) * size_t(channels);
        const size_t to = size_t(we) * size_t(channels);
        for (size_t i = from; i < to; ++i) sum += double(samples[i]) * double(samples[i]);
        // Averages over all channels and the window's real length, so a shorter last window is
        // judged on equal terms.
        const double power = sum / double(to - from);
        if (threshold < power) {
            if (first < 0) first = ws;
            last = we;
        }
    }
    if (first >= 0) {
        region.found = true;
        // Padding stops at the searched range, not at the ends of the audio. Searching frames 0 to
        // 16000, activity from 1600 to 3200 with 320 frames of padding gives 1280 to 3520.
        region.start_frame = std::max(start_frame, first - p);
        region.end_frame = std::min(last + p, limit);
    }
    return region;
}

}  // namespace engine::audio
