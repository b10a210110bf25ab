// The driving-audio conversion: downmix and windowed-sinc resampling
// against reference/audio_resample_reference.py (numpy, the whole n-tap
// kernel of the definition), a 1 kHz sine's amplitude through 44.1 kHz to
// 16 kHz, the lengths and the edges, and the refusals of rate pairs whose
// filter or output would not fit.
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "runtime/audio_resample.h"

#include <math.h>

#include <vector>

namespace {

using dv::audio::downmix_to_mono;
using dv_test::LogCapture;
using dv::audio::resample_audio;

size_t resample_lines_containing(const LogCapture & log, dv_log_level_t level, const std::string & part) {
    size_t n = 0;
    for (const LogCapture::Line & l : log.lines) {
        n += l.level == (int) level && l.text.find(part) != std::string::npos;
    }
    return n;
}

TEST(AudioResample, MatchesTheNumpyWindowedSinc) {
    const auto cases = dv_test::reference_cases("audio_resample_reference.py", "5");
    int        resamples = 0, downmixes = 0;
    for (const dv_test::RefCase & c : cases) {
        const dv::Tensor<float> & in   = c.tensor("in");
        const dv::Tensor<float> & want = c.tensor("out");
        std::vector<float>        got;
        if (c.kind == "resample") {
            ++resamples;
            got = resample_audio(in.data(), (uint64_t) in.numel(), (uint32_t) std::stoul(c.words[0]),
                                 (uint32_t) std::stoul(c.words[1]));
        } else {
            ++downmixes;
            const uint32_t ch = (uint32_t) std::stoul(c.words[0]);
            got               = downmix_to_mono(in.data(), (uint64_t) in.numel() / ch, ch);
        }
        SCOPED_TRACE(c.kind + " " + c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        ASSERT_EQ((int64_t) got.size(), want.numel());
        float worst = 0.0f;
        for (size_t i = 0; i < got.size(); ++i) {
            worst = std::max(worst, fabsf(got[i] - want[(int64_t) i]));
        }
        EXPECT_LE(worst, c.kind == "downmix" ? 0.0f : 1e-5f);
    }
    EXPECT_EQ(resamples, 6);
    EXPECT_EQ(downmixes, 3);
}

TEST(AudioResample, DownmixAverages) {
    const float stereo[] = { 1, 3, 5, 7 };
    EXPECT_EQ(downmix_to_mono(stereo, 2, 2), (std::vector<float>{ 2, 6 }));
    const float three[] = { 3, 0, 0 };
    EXPECT_EQ(downmix_to_mono(three, 1, 3), (std::vector<float>{ 1 }));
    EXPECT_EQ(downmix_to_mono(stereo, 4, 1), (std::vector<float>{ 1, 3, 5, 7 }));
    EXPECT_TRUE(downmix_to_mono(stereo, 0, 2).empty());
    EXPECT_TRUE(downmix_to_mono(stereo, 2, 0).empty());
    EXPECT_TRUE(downmix_to_mono(nullptr, 2, 2).empty());
}

TEST(AudioResample, LengthsEdgesAndCopies) {
    std::vector<float> x(100, 1.0f);
    struct Case {
        uint32_t in, out;
        size_t   length;
    };
    for (const Case & c : { Case{ 8000, 16000, 200 }, Case{ 48000, 16000, 34 }, Case{ 44100, 16000, 37 } }) {
        const std::vector<float> y = resample_audio(x.data(), x.size(), c.in, c.out);
        ASSERT_EQ(y.size(), c.length) << c.in << " -> " << c.out;
        // the first block's kernel reaches into the zero padding in front
        EXPECT_GT(y[0], 0.3f);
        EXPECT_LT(y[0], 0.999f);
    }
    // a constant passes at unit gain away from the edges
    const std::vector<float> up = resample_audio(x.data(), x.size(), 8000, 16000);
    EXPECT_NEAR(up[100], 1.0f, 2e-3f);
    EXPECT_EQ(resample_audio(x.data(), x.size(), 16000, 16000), x);
    EXPECT_TRUE(resample_audio(x.data(), x.size(), 0, 16000).empty());
    EXPECT_TRUE(resample_audio(x.data(), x.size(), 16000, 0).empty());
    EXPECT_TRUE(resample_audio(x.data(), 0, 44100, 16000).empty());
    EXPECT_TRUE(resample_audio(nullptr, 100, 44100, 16000).empty());
}

TEST(AudioResample, KeepsAOneKilohertzSinesAmplitude) {
    const int          n = 44100;
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        x[i] = 0.5f * (float) sin(2.0 * M_PI * 1000.0 * i / 44100.0);
    }
    const std::vector<float> y = resample_audio(x.data(), x.size(), 44100, 16000);
    ASSERT_EQ(y.size(), 16000u);
    // least-squares amplitude over the interior (16 whole periods per 256
    // samples at 16 kHz, so sine and cosine are orthogonal there)
    double s = 0, c = 0;
    int    m = 0;
    for (int i = 1024; i < 1024 + 12800; ++i, ++m) {
        s += y[i] * sin(2.0 * M_PI * 1000.0 * i / 16000.0);
        c += y[i] * cos(2.0 * M_PI * 1000.0 * i / 16000.0);
    }
    const double amplitude = 2.0 * sqrt(s * s + c * c) / m;
    EXPECT_NEAR(amplitude, 0.5, 0.5e-3);
}

TEST(AudioResample, RefusesFiltersAndOutputsThatWouldNotFit) {
    std::vector<float> x(16, 0.25f);
    LogCapture         log;
    // coprime rates: a kernel thousands of millions of taps long
    EXPECT_TRUE(resample_audio(x.data(), x.size(), 4000000007u, 1).empty());
    EXPECT_EQ(resample_lines_containing(log, DV_LOG_ERROR, "is too large"), 1u);
    // an output of more than 2^30 samples
    EXPECT_TRUE(resample_audio(x.data(), uint64_t(1) << 40, 1, 2).empty());
    EXPECT_EQ(resample_lines_containing(log, DV_LOG_ERROR, "the output would exceed"), 1u);
}

} // namespace
