// Mixing to a reference shape against the numpy mixer of dsp_reference.py:
// gain and peak normalisation, clamping, channel and length adaptation, the
// activity gate's fade factors and a rate change through the linear road
// (libsoxr is hidden from this process before its first use); then the
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp_test_util.h"
#include "framework/audio/mix.h"
#include "framework/audio/resample.h"
#include "framework/io/json.h"

namespace test_audio_mix {

using namespace engine::audio;
namespace json = engine::io::json;

namespace {

// Each test in this file calls this first, because gtest can run a single test or shuffle them,
// and the library names must be set before anything resamples. The static local makes later calls
// do nothing.
void hide_soxr() {
    static const bool hidden = [] {
        test_hooks::set_soxr_library_names({"libsoxr-hidden-from-the-mix-tests.so.0"});
        return true;
    }();
    (void)hidden;
}

// Neither the rate nor the channel count is checked against the samples, which lets the refusal
// table build audio with rate 0, no channels or a partial frame.
WavData wav(int32_t rate, int32_t channels, std::vector<float> samples) { return WavData{rate, channels, std::move(samples)}; }

json::Value audio_json(const WavData & audio) {
    json::Array samples;
    for (float v : audio.samples) samples.push_back(json::Value::make_number(v));
    return json::Value::make_object({{"samples", json::Value::make_array(std::move(samples))},
                                     {"rate", json::Value::make_number(audio.sample_rate)},
                                     {"channels", json::Value::make_number(audio.channels)}});
}

// Writes the inputs as a JSON spec, runs the "mix" command of the numpy reference on it and reads
// back raw float32 samples. The scratch directory is made anew for each call, so one case cannot
// read the output of another.
std::vector<float> numpy_mix(const std::vector<AudioMixInput> & inputs, bool normalize) {
    audio_test::ScratchDir dir;
    json::Array items;
    for (const auto & input : inputs) {
        json::Object item = audio_json(input.audio).as_object();
        item["gain"] = json::Value::make_number(input.gain);
        // The gate settings are written only together with a reference, so an ungated input
        // reaches the numpy mixer without them. The threshold is taken from the input rather than
        // repeated here, so both mixers work with the same value.
        if (input.activity_ref) {
            item["ref"] = audio_json(*input.activity_ref);
            item["threshold"] = json::Value::make_number(input.activity_threshold_dbfs);
            item["window"] = json::Value::make_number(input.activity_window_seconds);
            item["margin"] = json::Value::make_number(input.activity_margin_seconds);
            item["fade"] = json::Value::make_number(input.activity_fade_seconds);
        }
        items.push_back(json::Value::make_object(std::move(item)));
    }
    // Normalisation is a property of the whole mix, so it sits beside the inputs and not inside
    // one of them.
    const json::Value spec = json::Value::make_object(
        {{"normalize", json::Value::make_bool(normalize)}, {"inputs", json::Value::make_array(std::move(items))}});
    audio_test::write_bytes(dir / "spec.json", json::stringify(spec));
    dsp_test::reference("mix " + dsp_test::arg(dir / "spec.json") + " " + dsp_test::arg(dir / "out.f32"));
    return dsp_test::read_raw<float>(dir / "out.f32");
}

// Samples of a sine with a period of about 2 * pi / 0.37 = 17 samples and an amplitude of at most
// scale. Different phases make the inputs of one case differ, so swapped inputs or shifted frames
// change the result.
std::vector<float> ramp(size_t n, float scale, float phase = 0.0f) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = scale * std::sin(0.37f * float(i) + phase);
    return x;
}

// The first input fixes the rate, channel count and length of the output; the ones after it are
// adapted to it.
struct MixCase {
    const char * name;
    std::vector<AudioMixInput> inputs;
    bool normalize;
};

// Leaves activity_ref unset, which keeps the gate off for this input.
AudioMixInput input(WavData audio, float gain = 1.0f) {
    AudioMixInput in;
    in.audio = std::move(audio);
    in.gain = gain;
    return in;
}

// Times are in seconds: at a rate of 100, a window of 0.1 is 10 frames and a fade of 0.04 is 4
// frames. The threshold keeps its default, so the references used here are either plainly loud
// (0.5) or fully silent.
AudioMixInput gated(WavData audio, WavData reference, double window, double margin, double fade) {
    AudioMixInput in = input(std::move(audio));
    in.activity_ref = std::move(reference);
    in.activity_window_seconds = window;
    in.activity_margin_seconds = margin;
    in.activity_fade_seconds = fade;
    return in;
}

// A reference silent except for frames [40, 50).
WavData burst_reference() {
    // 100 frames at a rate of 100 are one second. The burst fills exactly one window of 10 frames,
    // so the edges of the active span can be worked out by hand.
    std::vector<float> g(100, 0.0f);
    for (int i = 40; i < 50; ++i) g[size_t(i)] = 0.5f;
    return wav(100, 1, g);
}

}  // namespace

TEST(AudioMix, EqualsTheNumpyMix) {
    hide_soxr();
    // With a gain of 2 the peak comes to about 1.6. It has to exceed 1, or the normalised and the
    // clamped case would not put their different handling of overload to work.
    std::vector<float> peak08 = ramp(64, 0.8f);
    // Lengths are compared in frames, not samples: 80 stereo samples are 40 frames, the same as 40
    // mono samples. In "cut and zero-extended" the reference has 50 frames, so the input of 90
    // loses 40 and the one of 20 gains 30 zeros. In the last case, 480 frames at 48 kHz and 160
    // frames at 16 kHz both last 10 ms.
    const std::vector<MixCase> cases = {
        {"gain 2 normalised", {input(wav(16000, 1, peak08), 2.0f)}, true},
        {"gain 2 clamped", {input(wav(16000, 1, peak08), 2.0f)}, false},
        {"mono into stereo", {input(wav(8000, 2, ramp(80, 0.3f))), input(wav(8000, 1, ramp(40, 0.4f, 1.0f)))}, false},
        {"stereo into mono", {input(wav(8000, 1, ramp(40, 0.3f))), input(wav(8000, 2, ramp(80, 0.4f, 2.0f)))}, false},
        {"stereo into four channels", {input(wav(8000, 4, ramp(80, 0.2f))), input(wav(8000, 2, ramp(40, 0.4f)))}, true},
        {"cut and zero-extended",
         {input(wav(8000, 1, ramp(50, 0.3f))), input(wav(8000, 1, ramp(90, 0.3f, 1.0f))),
          input(wav(8000, 1, ramp(20, 0.3f, 2.0f)), 0.5f)},
         false},
        {"gate fades", {gated(wav(100, 1, std::vector<float>(100, 0.5f)), burst_reference(), 0.1, 0.0, 0.04)}, false},
        {"gate with margin", {gated(wav(100, 1, ramp(100, 0.5f)), burst_reference(), 0.05, 0.03, 0.02)}, false},
        {"16 kHz into 48 kHz", {input(wav(48000, 2, ramp(960, 0.2f))), input(wav(16000, 2, ramp(320, 0.5f, 0.5f)))},
         false},
    };
    for (const auto & c : cases) {
        const AudioBuffer got = mix_audio_to_reference_shape(c.inputs, c.normalize);
        const std::vector<float> want = numpy_mix(c.inputs, c.normalize);
        EXPECT_EQ(got.sample_rate, c.inputs[0].audio.sample_rate) << c.name;
        EXPECT_EQ(got.channels, c.inputs[0].audio.channels) << c.name;
        ASSERT_EQ(got.samples.size(), want.size()) << c.name;
        // ASSERT stops at the first differing sample, since one wrong offset or gain would
        // otherwise print a failure for nearly every sample of the case.
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got.samples[i], want[i], 1e-6f) << c.name << " at " << i;
    }
}

TEST(AudioMix, KnownValues) {
    hide_soxr();
    // Gain 2 on a peak of 0.8: divided by 1.6, so the peak is exactly 1.
    const AudioBuffer normalised = mix_audio_to_reference_shape({input(wav(16000, 1, {0.8f, -0.4f, 0.2f}), 2.0f)}, true);
    EXPECT_EQ(normalised.samples, (std::vector<float>{1.0f, -0.5f, 0.25f}));
    const AudioBuffer clamped = mix_audio_to_reference_shape({input(wav(16000, 1, {0.8f, -0.4f, 0.2f}), 2.0f)}, false);
    // Clamping touches just the sample that overflows: 1.6 becomes 1, while -0.8 and 0.4 pass
    // unchanged. The ratio between the samples is therefore lost, unlike in the normalised result
    // above.
    EXPECT_EQ(clamped.samples, (std::vector<float>{1.0f, -0.8f, 0.4f}));
    // Fade of F' = 4 frames beside the active span [40, 50): 1 - d/5.
    const AudioBuffer gate = mix_audio_to_reference_shape(
        {gated(wav(100, 1, std::vector<float>(100, 0.5f)), burst_reference(), 0.1, 0.0, 0.04)}, false);
    // Window 10 frames: only the window [40, 50) is active.
    for (int d = 4; d >= 1; --d) EXPECT_FLOAT_EQ(gate.samples[size_t(40 - d)], 0.5f * (1.0f - float(d) / 5.0f));
    // The last active frame is 49, so the distance d is counted from there. At d = 4, frame 53,
    // the value is 0.5 * (1 - 4/5) = 0.1, the mirror image of frame 36.
    for (int d = 1; d <= 4; ++d) EXPECT_FLOAT_EQ(gate.samples[size_t(49 + d)], 0.5f * (1.0f - float(d) / 5.0f));
    // Frame 35 is five frames from the span, where 1 - 5/5 reaches 0. Dividing by 5 and not by 4
    // is what keeps the fourth fade frame audible.
    EXPECT_FLOAT_EQ(gate.samples[35], 0.0f);
    EXPECT_FLOAT_EQ(gate.samples[45], 0.5f);
    // An all-silent reference: nothing of the input is heard.
    const AudioBuffer silent = mix_audio_to_reference_shape(
        {input(wav(100, 1, std::vector<float>(10, 0.0f))),
         gated(wav(100, 1, std::vector<float>(10, 0.5f)), wav(100, 1, std::vector<float>(10, 0.0f)), 0.1, 0.0, 0.03)},
        false);
    // The first input is silent and supplies just the shape, so any nonzero sample here would have
    // leaked through the gate of the second.
    EXPECT_EQ(silent.samples, std::vector<float>(10, 0.0f));
}

TEST(AudioMix, Refusals) {
    hide_soxr();
    struct Case {
        const char * name;
        std::vector<AudioMixInput> inputs;
        const char * message;
    };
    // The message depends on the position of the input: zero channels in the first input is
    // reported as a bad channel count, but in a later input as an invalid rate or channel count.
    // The gate cases use audio that is valid in itself, so the gate settings alone cause the
    // refusal.
    const std::vector<Case> cases = {
        {"no inputs", {}, "audio mix requires at least one input"},
        {"empty reference", {input(wav(8000, 1, {}))}, "audio mix reference input is invalid"},
        {"reference rate 0", {input(wav(0, 1, {0.1f}))}, "audio mix reference input is invalid"},
        {"reference channels 0", {input(wav(8000, 0, {0.1f}))}, "audio mix input has invalid channel count"},
        {"partial frame", {input(wav(8000, 2, {0.1f, 0.2f, 0.3f}))},
         "audio mix input samples are not divisible by channel count"},
        {"later input rate 0", {input(wav(8000, 1, {0.1f})), input(wav(0, 1, {0.1f}))},
         "audio mix received invalid sample rate or channel count"},
        {"later input channels 0", {input(wav(8000, 1, {0.1f})), input(wav(8000, 0, {0.1f}))},
         "audio mix received invalid sample rate or channel count"},
        {"window 0", {gated(wav(100, 1, {0.1f}), wav(100, 1, {0.1f}), 0.0, 0.0, 0.0)},
         "audio activity gate received invalid parameters"},
        {"negative fade", {gated(wav(100, 1, {0.1f}), wav(100, 1, {0.1f}), 0.1, 0.0, -0.1)},
         "audio activity gate received invalid parameters"},
        {"infinite margin", {gated(wav(100, 1, {0.1f}), wav(100, 1, {0.1f}), 0.1, INFINITY, 0.0)},
         "audio activity gate received invalid parameters"},
        {"NaN fade", {gated(wav(100, 1, {0.1f}), wav(100, 1, {0.1f}), 0.1, 0.0, NAN)},
         "audio activity gate received invalid parameters"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(audio_test::error_message([&] { mix_audio_to_reference_shape(c.inputs, true); }), c.message) << c.name;
    }
    // Without a reference the gate settings are never read.
    AudioMixInput ungated = input(wav(100, 1, {0.1f}));
    ungated.activity_window_seconds = 0.0;
    EXPECT_EQ(mix_audio_to_reference_shape({ungated}, false).samples, std::vector<float>{0.1f});
    // A margin far beyond the audio covers all of it.
    const AudioBuffer wide = mix_audio_to_reference_shape(
        {gated(wav(100, 1, std::vector<float>(100, 0.5f)), burst_reference(), 0.1, 1e300, 0.0)}, false);
    // 1e300 seconds at a rate of 100 are 1e302 frames, far beyond int64_t, and converting such a
    // double to an integer is undefined in C++. The margin is finite, so it is not refused like
    // INFINITY above, and must end up limited to the 100 frames.
    EXPECT_EQ(wide.samples, std::vector<float>(100, 0.5f));
}

}  // namespace test_audio_mix
