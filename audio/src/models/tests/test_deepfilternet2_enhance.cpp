// DeepFilterNet2's 48 kHz road: the whole-signal enhancement against the
// numpy road of dfn_reference.py (features, network, gains, deep filter,
// overlap-add); identities on crafted weights (a mask of 1 and alpha 0
// return the input, since the window's squares overlap to 1 and the
// analysis delay is cropped; alpha 1 with only tap 4 set leaves the low
// bins unchanged, with only tap 0 set delays them by four frames); and the
// lengths: whole up to 96,000 samples, segments with their cross-fade above,
// recomputed here from whole runs of the segments.
#include <gtest/gtest.h>

#include "dfn_test_util.h"

namespace test_deepfilternet2_enhance {

using namespace engine::audio;
using audio_test::error_message;
using dfn_test::ValuedWeight;
using Weights = std::vector<ValuedWeight>;

namespace {

void fill(Weights & w, const std::string & name, float value) {
    ValuedWeight & v = audio_weights::find_weight(w, name);
    std::fill(v.values.begin(), v.values.end(), value);
}

// Weights whose mask is 1 everywhere, whose alpha is sigmoid(alpha_bias),
// and whose coefficients are 1 at the real part of one tap (or none).
dfn_test::ModelDir crafted(float alpha_bias, int tap) {
    return dfn_test::ModelDir([=](Weights & w) {
        fill(w, "erb_dec.conv0_out.0.weight", 0.0f);
        fill(w, "erb_dec.conv0_out.1.weight", 0.0f);
        fill(w, "erb_dec.conv0_out.1.running_mean", 0.0f);
        fill(w, "erb_dec.conv0_out.1.running_var", 1.0f);
        fill(w, "erb_dec.conv0_out.1.bias", 100.0f);  // sigmoid(100) is 1 in float
        fill(w, "df_dec.df_fc_a.0.weight", 0.0f);
        fill(w, "df_dec.df_fc_a.0.bias", alpha_bias);
        fill(w, "df_dec.df_out.0.weight", 0.0f);  // tanh(0) = 0
        for (const char * p : {"df_dec.df_convp.3.weight", "df_dec.df_convp.3.running_mean", "df_dec.df_convp.3.bias"}) {
            fill(w, p, 0.0f);
        }
        fill(w, "df_dec.df_convp.3.running_var", 1.0f);
        if (tap >= 0) audio_weights::find_weight(w, "df_dec.df_convp.3.bias").values[size_t(2 * tap)] = 1.0f;
    });
}

// A tone faded in over 100 ms, so that it has no content above a few
// bins around its own.
std::vector<float> tone(size_t n, float hz, float amplitude) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const float ramp = i < 4800 ? 0.5f - 0.5f * std::cos(3.14159265f * float(i) / 4800.0f) : 1.0f;
        v[i] = ramp * amplitude * std::sin(2.0f * 3.14159265f * hz * float(i) / 48000.0f);
    }
    return v;
}

// The segmented road recomputed from whole runs: segments of 48,000 at a
// 36,000 hop over the signal padded to 48,000 + 36,000 k, cross-faded.
std::vector<float> segmented(const DeepFilterNet2ModelState & state, std::vector<float> x, size_t expected_segments) {
    const size_t n = x.size();
    const size_t r = (n - 48000) % 36000;
    if (r != 0) x.resize(n + 36000 - r, 0.0f);
    const size_t L = x.size();
    std::vector<float> acc(L, 0.0f), wsum(L, 0.0f);
    size_t segments = 0;
    for (size_t off = 0; off + 48000 <= L; off += 36000, ++segments) {
        const MonoAudioResult y =
            run_mono_48k_whole(state, std::vector<float>(x.begin() + std::ptrdiff_t(off), x.begin() + std::ptrdiff_t(off + 48000)));
        for (size_t i = 0; i < 48000; ++i) {
            float h = 1.0f;
            if (i < 12000 && off > 0) h = float(i + 1) / 12001.0f;
            if (i >= 36000 && off + 48000 < L) h = float(48000 - i) / 12001.0f;
            acc[off + i] += y.samples[i] * h;
            wsum[off + i] += h;
        }
    }
    EXPECT_EQ(segments, expected_segments);
    acc.resize(n);
    for (size_t i = 0; i < n; ++i) acc[i] /= wsum[i];
    return acc;
}

}  // namespace

TEST(DeepFilterNet2Enhance, WholeSignalMatchesNumpyRoad) {
    const std::vector<float> x = dfn_test::noisy_audio(14000, 5);  // 31 frames
    audio_test::ScratchDir dir;
    dfn_test::write_f32(dir / "audio.f32", x);
    const std::vector<double> expected = dfn_test::numbers(
        dfn_test::reference("enhance " + dfn_test::seeded().dir.file.string() + " " + (dir / "audio.f32").string()));
    const MonoAudioResult y = dfn_test::seeded().model.run_mono_48k(x);
    EXPECT_EQ(y.sample_rate, 48000);
    ASSERT_EQ(y.samples.size(), x.size());
    ASSERT_EQ(expected.size(), x.size());
    double diff = 0.0, energy = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(y.samples[i], expected[i], 1e-4) << "sample " << i;
        diff += (y.samples[i] - x[i]) * (y.samples[i] - x[i]);
        energy += x[i] * x[i];
    }
    // The seeded network changes the signal, so the road is exercised.
    EXPECT_GT(diff, 0.01 * energy);
}

TEST(DeepFilterNet2Enhance, Identities) {
    const std::vector<float> x = dfn_test::noisy_audio(24000, 8);
    // Mask 1, alpha 0: the input back.
    {
        const DeepFilterNet2Model m = crafted(-100.0f, -1).load();
        const MonoAudioResult y = m.run_mono_48k(x);
        ASSERT_EQ(y.samples.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y.samples[i], x[i], 1e-4) << i;
    }
    // Alpha 1, only tap 4 (the current frame) at 1: the low bins unchanged.
    {
        const DeepFilterNet2Model m = crafted(100.0f, 4).load();
        const MonoAudioResult y = m.run_mono_48k(x);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y.samples[i], x[i], 1e-4) << i;
    }
    // Alpha 1, only tap 0: bins below 96 (4.8 kHz) take the value of four
    // frames (1,920 samples) earlier and zero in the first four frames; a
    // 500 Hz tone lies in them.
    {
        const DeepFilterNet2Model m = crafted(100.0f, 0).load();
        const std::vector<float> t = tone(24000, 500.0f, 0.5f);
        const MonoAudioResult y = m.run_mono_48k(t);
        for (size_t i = 0; i < 1440; ++i) ASSERT_NEAR(y.samples[i], 0.0f, 1e-4) << i;
        // Up to the frames that hold the signal's abrupt end, whose high
        // bins pass undelayed.
        for (size_t i = 1920; i + 1440 < t.size(); ++i) ASSERT_NEAR(y.samples[i], t[i - 1920], 1e-4) << i;
    }
}

TEST(DeepFilterNet2Enhance, LengthsAndSegments) {
    const DeepFilterNet2Model & m = dfn_test::seeded().model;
    const DeepFilterNet2ModelState & state = *m.state();
    const std::vector<float> x = dfn_test::noisy_audio(120001, 2);

    const std::vector<float> whole(x.begin(), x.begin() + 96000);
    const MonoAudioResult a = m.run_mono_48k(whole);
    EXPECT_EQ(a.samples.size(), 96000u);
    EXPECT_EQ(a.sample_rate, 48000);
    EXPECT_EQ(state.forward_graph->frames(), 202);
    EXPECT_EQ(a.samples, run_mono_48k_whole(state, whole).samples);

    // 96,001: padded to 120,000, segments at 0, 36,000 and 72,000, each
    // of 48,000 samples: (48,000 + 960) / 480 = 102 frames.
    const std::vector<float> over(x.begin(), x.begin() + 96001);
    const MonoAudioResult b = m.run_mono_48k(over);
    EXPECT_EQ(state.forward_graph->frames(), 102);
    ASSERT_EQ(b.samples.size(), 96001u);
    const std::vector<float> expected = segmented(state, over, 3);
    for (size_t i = 0; i < over.size(); ++i) ASSERT_NEAR(b.samples[i], expected[i], 1e-6) << i;

    // 48,000 + 36,000 · 2: three segments, no padding.
    const std::vector<float> exact(x.begin(), x.begin() + 120000);
    const MonoAudioResult c = m.run_mono_48k(exact);
    const std::vector<float> expected_exact = segmented(state, exact, 3);
    ASSERT_EQ(c.samples.size(), 120000u);
    for (size_t i = 0; i < exact.size(); ++i) ASSERT_NEAR(c.samples[i], expected_exact[i], 1e-6) << i;

    EXPECT_EQ(m.run_mono_48k({0.25f}).samples.size(), 1u);
    EXPECT_EQ(error_message([&] { m.run_mono_48k({}); }), "DeepFilterNet2 waveform input is empty");
}

}  // namespace test_deepfilternet2_enhance
