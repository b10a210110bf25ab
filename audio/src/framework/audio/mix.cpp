// Every input is adapted into one buffer of the result's size (rate, then
// channels, then length) and added in one pass. The gate switches frames on
// around loud windows of its reference and fades linearly outside them; its
// settings must be finite, and lengths far beyond the audio are clamped to
// it before they become frame counts.
#include "framework/audio/mix.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "framework/audio/resample.h"
#include "framework/audio/waveform.h"

namespace engine::audio {

namespace {

// Returns a copy of audio with exactly frames * channels interleaved samples at the given rate.
// Length comes last because resampling changes the frame count.
std::vector<float> adapt_audio(const WavData & audio, int32_t rate, int32_t channels, int64_t frames) {
    if (channels < 1 || rate < 1 || audio.sample_rate < 1 || audio.channels < 1) {
        throw std::runtime_error("audio mix received invalid sample rate or channel count");
    }
    std::vector<float> x = audio.samples;
    if (audio.sample_rate != rate) {
        // Integer division drops a trailing partial frame: 7 stereo samples make 3 frames.
        const int64_t in_frames = int64_t(x.size() / size_t(audio.channels));
        SoxrResampleOptions options;
        options.spec_mode = SoxrSpecMode::library_defaults;
        options.length_policy = SoxrLengthPolicy::exact_expected;
        options.extra_output_capacity = 0;
        options.require_full_input = false;
        options.require_output = false;
        options.context = "audio mix";
        options.fallback_name = "linear resampling";
        // The resampler takes mono, so the channels are split into planes, converted one by one
        // and interleaved again.
        std::vector<std::vector<float>> planes(size_t(audio.channels));
        for (int32_t c = 0; c < audio.channels; ++c) {
            std::vector<float> mono(static_cast<size_t>(in_frames));
            for (int64_t f = 0; f < in_frames; ++f) mono[size_t(f)] = x[size_t(f * audio.channels + c)];
            planes[size_t(c)] = resample_mono_soxr_or_linear(mono, audio.sample_rate, rate, options);
            // The interleaving below reads planes[0].size() frames from each plane, so a shorter
            // one would be read past its end.
            if (planes[size_t(c)].size() != planes[0].size()) {
                throw std::runtime_error("audio mix resampled channels produced inconsistent lengths");
            }
        }
        const size_t out_frames = planes[0].size();
        x.assign(out_frames * size_t(audio.channels), 0.0f);
        for (size_t f = 0; f < out_frames; ++f) {
            for (int32_t c = 0; c < audio.channels; ++c) x[f * size_t(audio.channels) + size_t(c)] = planes[size_t(c)][f];
        }
    }
    // A change between two multichannel layouts goes through mono: 6 channels to 2 puts the
    // average of the six into both outputs.
    if (audio.channels != channels) {
        if (channels == 1) {
            x = mixdown_interleaved_to_mono_average(x, audio.channels, MonoMixAccumulation::single_precision);
        } else if (audio.channels == 1) {
            x = duplicate_mono_to_interleaved_channels(x, channels);
        } else {
            x = duplicate_mono_to_interleaved_channels(
                mixdown_interleaved_to_mono_average(x, audio.channels, MonoMixAccumulation::single_precision), channels);
        }
    }
    // Pads the end with silence or cuts the tail. The gate and the mixing loop rely on this exact
    // size.
    x.resize(size_t(frames) * size_t(channels), 0.0f);
    return x;
}

// llround(seconds x rate) for a finite, non-negative setting, clamped to
// `cap` frames first so that no setting overflows the conversion.
int64_t frames_of(double seconds, int32_t rate, int64_t cap) {
    // 0.05 s at 48000 Hz gives 2400 frames. A product that overflows to infinity still comes out
    // as cap.
    return std::llround(std::min(seconds * double(rate), double(cap)));
}

// Scales x by a factor per frame taken from the loudness of g; the level of x itself plays no
// part. Both must already have the same rate, channels and length.
void apply_gate(std::vector<float> & x, const std::vector<float> & g, int32_t channels, int32_t rate, int64_t frames,
                const AudioMixInput & input) {
    const bool finite = std::isfinite(input.activity_threshold_dbfs) && std::isfinite(input.activity_window_seconds) &&
                        std::isfinite(input.activity_margin_seconds) && std::isfinite(input.activity_fade_seconds);
    // Written as a negated comparison, so a window of zero is refused along with negative ones.
    if (!finite || !(input.activity_window_seconds > 0.0) || input.activity_margin_seconds < 0.0 ||
        input.activity_fade_seconds < 0.0) {
        throw std::runtime_error("audio activity gate received invalid parameters");
    }
    if (x.size() != g.size() || x.size() % size_t(channels) != 0) {
        throw std::runtime_error("audio activity gate requires matching input and reference shapes");
    }
    int64_t window = frames_of(input.activity_window_seconds, rate, frames + 1);
    // A setting under half a frame rounds to 0, and a step of 0 would keep the loop over start
    // from ending.
    if (window < 2) window = 1;
    int64_t margin = frames_of(input.activity_margin_seconds, rate, frames + 1);
    if (margin < 1) margin = 0;
    const int64_t fade = std::max<int64_t>(frames_of(input.activity_fade_seconds, rate, frames + 1), 0);
    // The threshold is turned into a mean-square value: -40 dBFS is amplitude 0.01 and power
    // 0.0001. Comparing powers spares a square root per window.
    const double amp = std::pow(10.0, double(input.activity_threshold_dbfs) / 20.0);
    const double threshold = amp * amp;

    std::vector<uint8_t> active(size_t(frames), 0);
    for (int64_t start = 0; start < frames; start += window) {
        const int64_t end = std::min(frames, start + window);
        double sum = 0.0;
        for (int64_t i = start * channels; i < end * channels; ++i) sum += double(g[size_t(i)]) * double(g[size_t(i)]);
        // The last window may be short, so the sum is divided by its own sample count. The
        // channels are pooled into one value.
        const double power = sum / double((end - start) * channels);
        // A window exactly at the threshold stays off. A loud one also switches on margin frames
        // on either side, clamped to the buffer because the fill does no bounds check.
        if (threshold < power) {
            std::fill(active.begin() + std::max<int64_t>(0, start - margin), active.begin() + std::min(end + margin, frames),
                      uint8_t(1));
        }
    }
    // The nearest active frame on each side, none counting as fade + 1 away.
    const int64_t none = fade + 1;
    // If no window is loud, both arrays keep none throughout and the whole input is silenced.
    std::vector<int64_t> forward(size_t(frames), none), backward(size_t(frames), none);
    for (int64_t j = frames - 1, next = -1; j >= 0; --j) {
        if (active[size_t(j)]) next = j;
        if (next >= 0) forward[size_t(j)] = next - j;
    }
    for (int64_t j = 0, previous = -1; j < frames; ++j) {
        if (active[size_t(j)]) previous = j;
        if (previous >= 0) backward[size_t(j)] = j - previous;
    }
    for (int64_t j = 0; j < frames; ++j) {
        float factor = 1.0f;
        if (!active[size_t(j)]) {
            const int64_t d = std::min(forward[size_t(j)], backward[size_t(j)]);
            // With fade 3, distances 1, 2 and 3 give 0.75, 0.5 and 0.25, and 4 gives 0. With fade
            // 0 the gate cuts hard.
            factor = fade > 0 && d <= fade ? float(1.0 - double(d) / double(fade + 1)) : 0.0f;
        }
        // One factor for the whole frame keeps the balance between channels.
        for (int32_t c = 0; c < channels; ++c) x[size_t(j * channels + c)] *= factor;
    }
}

}  // namespace

// The first input fixes rate, channels and length; longer inputs are cut and shorter ones padded.
// It is also mixed in like the others, with its own gain and gate.
AudioBuffer mix_audio_to_reference_shape(const std::vector<AudioMixInput> & inputs, bool normalize_peak) {
    if (inputs.empty()) throw std::runtime_error("audio mix requires at least one input");
    const WavData & reference = inputs.front().audio;
    // Tested before the count is used as a divisor below.
    if (reference.channels < 1) throw std::runtime_error("audio mix input has invalid channel count");
    if (reference.samples.size() % size_t(reference.channels) != 0) {
        throw std::runtime_error("audio mix input samples are not divisible by channel count");
    }
    if (reference.samples.empty() || reference.sample_rate < 1) {
        throw std::runtime_error("audio mix reference input is invalid");
    }
    AudioBuffer out;
    out.sample_rate = reference.sample_rate;
    out.channels = reference.channels;
    const int64_t frames = int64_t(reference.samples.size() / size_t(reference.channels));
    out.samples.assign(reference.samples.size(), 0.0f);
    for (const auto & input : inputs) {
        std::vector<float> x = adapt_audio(input.audio, out.sample_rate, out.channels, frames);
        if (input.activity_ref) {
            // The gate reference goes through the same adaptation as the input, so their frames
            // line up one to one.
            const std::vector<float> g = adapt_audio(*input.activity_ref, out.sample_rate, out.channels, frames);
            apply_gate(x, g, out.channels, out.sample_rate, frames, input);
        }
        // Gain follows the gate, so it does not shift what counts as loud. x has the size of
        // out.samples, which keeps the index in range.
        for (size_t i = 0; i < x.size(); ++i) out.samples[i] = input.gain * x[i] + out.samples[i];
    }
    if (normalize_peak) {
        normalize_peak_to_unit_range_and_clamp_in_place(out.samples);
    } else {
        // Without normalisation, peaks are clipped: 0.8 + 0.7 = 1.5 becomes 1.0.
        for (float & v : out.samples) v = std::clamp(v, -1.0f, 1.0f);
    }
    return out;
}

// The first path sets the shape of the result, so the order of the list matters. An empty list
// reaches mix_audio_to_reference_shape and throws there.
AudioBuffer read_and_mix_wavs_to_reference_shape(const std::vector<std::pair<std::filesystem::path, float>> & inputs,
                                                 bool normalize_peak) {
    std::vector<AudioMixInput> mix;
    for (const auto & [path, gain] : inputs) {
        AudioMixInput input;
        input.audio = read_wav_f32(path);
        input.gain = gain;
        mix.push_back(std::move(input));
    }
    return mix_audio_to_reference_shape(mix, normalize_peak);
}

}  // namespace engine::audio
