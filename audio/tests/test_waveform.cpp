// Waveform and channel operations: the documented examples, every refusal
// with its message, and the silence trim and activity finder against numpy
// ports on signals with loud and quiet stretches.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "dsp_test_util.h"
#include "table_fn.h"
#include "framework/audio/waveform.h"

namespace test_waveform {

using namespace engine::audio;
using audio_test::error_message;
using audio_test::ScratchDir;
using dsp_test::arg;
using dsp_test::read_raw;
using dsp_test::reference;
using dsp_test::write_raw;

// The float vectors are compared exactly, so the inputs are values whose results are exact in
// float, or the expectation repeats the same float arithmetic.
TEST(Waveform, Examples) {
    const std::vector<float> pre = apply_preemphasis({1.0f, 1.0f, 1.0f}, 0.97f);
    EXPECT_EQ(pre, (std::vector<float>{1.0f, 1.0f - 0.97f * 1.0f, 1.0f - 0.97f * 1.0f}));
    EXPECT_EQ(apply_preemphasis({1.0f, 2.0f}, 0.0f), (std::vector<float>{1.0f, 2.0f}));
    // The filter subtracts the coefficient times the previous input sample and keeps the first
    // sample as it is: 5 - 0.5 * 3 = 3.5 and 4 - 0.5 * 5 = 1.5. Using the already filtered
    // neighbour 3.5 would give 2.25 for the last value, which matters for an in-place version.
    EXPECT_EQ(apply_preemphasis({3.0f, 5.0f, 4.0f}, 0.5f), (std::vector<float>{3.0f, 3.5f, 1.5f}));

    // Padding goes up to the next multiple: 5 samples become 8. A length that is already a
    // multiple gains nothing, and empty input stays empty.
    EXPECT_EQ(zero_pad_samples_to_multiple({1, 2, 3, 4, 5}, 4), (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(zero_pad_samples_to_multiple(std::vector<float>(8, 1.0f), 4).size(), 8u);
    EXPECT_TRUE(zero_pad_samples_to_multiple({}, 4).empty());
    EXPECT_EQ(copy_or_zero_pad_samples_to_count({1, 2, 3}, 5), (std::vector<float>{1, 2, 3, 0, 0}));
    EXPECT_EQ(copy_or_zero_pad_samples_to_count({1, 2, 3}, 2), (std::vector<float>{1, 2}));
    std::vector<float> t = {1, 2, 3};
    // Truncation only shortens; a count of 5 leaves the 3 samples alone.
    truncate_samples_to_count(t, 5);
    EXPECT_EQ(t.size(), 3u);
    truncate_samples_to_count(t, 1);
    EXPECT_EQ(t, (std::vector<float>{1}));

    // The peak magnitude is 2, above full scale, so both samples are divided by 2.
    std::vector<float> peak = {0.5f, -2.0f};
    normalize_peak_to_unit_range_and_clamp_in_place(peak);
    EXPECT_EQ(peak, (std::vector<float>{0.25f, -1.0f}));
    // The largest magnitude here is 0.9, so nothing is scaled up to reach 1. The NaN must neither
    // become the peak nor be replaced by the clamp.
    std::vector<float> calm = {0.5f, -0.9f, std::nanf("")};
    normalize_peak_to_unit_range_and_clamp_in_place(calm);
    EXPECT_EQ(calm[0], 0.5f);
    EXPECT_EQ(calm[1], -0.9f);
    EXPECT_TRUE(std::isnan(calm[2]));

    // The reflection does not repeat the edge sample. When the padding is longer than the signal
    // it keeps bouncing between the ends: for {1, 2} the positions -3, -2, -1 read 2, 1, 2.
    EXPECT_EQ(reflect_pad_samples({1, 2}, 3, 0), (std::vector<float>{2, 1, 2, 1, 2}));
    EXPECT_EQ(reflect_pad_samples({1, 2, 3, 4}, 2, 3), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2, 1}));
    EXPECT_EQ(reflect_pad_samples({5}, 0, 0), (std::vector<float>{5}));

    // 0.00002 is about 0.66 of a 16-bit step, so truncation gives 0 while rounding below gives 1.
    // Full scale is not symmetric: 1.0 clips to 32767, and -2.0 clips to -32768.
    EXPECT_EQ(float_to_pcm16_clipped({1.0f, -1.0f, 0.00002f, -2.0f}, Pcm16QuantizeMode::truncate),
              (std::vector<int16_t>{32767, -32768, 0, -32768}));
    EXPECT_EQ(float_to_pcm16_clipped({0.00002f, -0.00002f}, Pcm16QuantizeMode::round_nearest),
              (std::vector<int16_t>{1, -1}));
    EXPECT_EQ(pcm16_to_float_unit_range({-32768, 16384}), (std::vector<float>{-1.0f, 0.5f}));
    // The mean of the squares is (9 + 16) / 2 = 12.5, so signs do not cancel.
    EXPECT_FLOAT_EQ(root_mean_square_or_throw({3.0f, -4.0f}), float(std::sqrt(12.5)));
}

TEST(Waveform, ChannelConversions) {
    EXPECT_EQ(mixdown_interleaved_to_mono_average({1, 0, 0.5f, 0.25f}, 2, MonoMixAccumulation::single_precision),
              (std::vector<float>{0.5f, 0.375f}));
    // Three channels in float and in double: 0.1 + 0.2 + 0.3 differs.
    const std::vector<float> three = {0.1f, 0.2f, 0.3f};
    EXPECT_EQ(mixdown_interleaved_to_mono_average(three, 3, MonoMixAccumulation::single_precision)[0],
              (0.1f + 0.2f + 0.3f) / 3.0f);
    EXPECT_EQ(mixdown_interleaved_to_mono_average(three, 3, MonoMixAccumulation::double_precision)[0],
              float((double(0.1f) + double(0.2f) + double(0.3f)) / 3.0));
    EXPECT_EQ(duplicate_mono_to_interleaved_channels({1, 2}, 3), (std::vector<float>{1, 1, 1, 2, 2, 2}));
    const std::vector<float> planar = {10, 11, 20, 21};  // L0 L1 R0 R1
    const std::vector<float> inter = interleave_planar_channels(planar, 2, 2);
    EXPECT_EQ(inter, (std::vector<float>{10, 20, 11, 21}));
    // Going back to planar must restore the starting layout, which ties the two conversions
    // together.
    EXPECT_EQ(deinterleave_to_planar_channels(inter, 2), planar);
    // Channel indices start at 0, so index 2 of 3 picks the last sample of each frame.
    EXPECT_EQ(extract_interleaved_channel({1, 2, 3, 4, 5, 6}, 3, 2), (std::vector<float>{3, 6}));

    // The frames average to 1, 3, 5 first. Doubling the rate then reads positions 0, 0.5, 1, 1.5,
    // 2 and 2.5; the last lies past the final sample and holds its value 5.
    EXPECT_EQ(convert_interleaved_audio_to_mono_linear_resampled({0, 2, 2, 4, 4, 6}, 2, 2, 4),
              (std::vector<float>{1, 2, 3, 4, 5, 5}));
}

TEST(Waveform, Refusals) {
    const std::vector<float> five = {1, 2, 3, 4, 5};
    LibrosaEffectsTrimOptions bad_frame{0, 512, 60.0f, 1e-10f};
    LibrosaEffectsTrimOptions bad_db{2048, 512, -1.0f, 1e-10f};
    LibrosaEffectsTrimOptions bad_amin{2048, 512, 60.0f, 0.0f};
    // NaN is tested apart from -1 because a plain "less than zero" comparison is false for it.
    LibrosaEffectsTrimOptions nan_db{2048, 512, std::nanf(""), 1e-10f};
    // Some rows also fix the order of the checks. Channel 2 of 2 is reported as a bad selection
    // although 5 samples do not divide by 2 either, and empty input is refused by reflect padding
    // even with no padding asked for. In the last row, start 3 plus count 3 is 6, one past the 5
    // frames.
    const std::pair<runtime_test::table_fn<void()>, std::string> cases[] = {
        {[] { apply_preemphasis_in_place(nullptr, 3, 0.5f); }, "preemphasis requires a valid sample buffer"},
        {[&] { zero_pad_samples_to_multiple(five, 0); }, "audio sample padding multiple must be positive"},
        {[&] { trim_mono_librosa_effects(five, bad_frame); }, "librosa effects trim frame and hop lengths must be positive"},
        {[&] { trim_mono_librosa_effects(five, bad_db); }, "librosa effects trim top_db must be finite and non-negative"},
        {[&] { trim_mono_librosa_effects(five, nan_db); }, "librosa effects trim top_db must be finite and non-negative"},
        {[&] { trim_mono_librosa_effects(five, bad_amin); }, "librosa effects trim amin must be finite and positive"},
        {[] { reflect_pad_samples({}, 0, 0); }, "reflect padding requires non-empty samples"},
        {[] { reflect_pad_samples({1, 2}, -1, 0); }, "reflect padding size is invalid for sample count"},
        {[] { reflect_pad_samples({1}, 0, 1); }, "reflect padding requires at least two samples when padding is non-zero"},
        {[] { root_mean_square_or_throw({}); }, "RMS input samples must not be empty"},
        {[&] { mixdown_interleaved_to_mono_average(five, 0, MonoMixAccumulation::single_precision); },
         "audio channel count must be positive"},
        {[&] { mixdown_interleaved_to_mono_average(five, 2, MonoMixAccumulation::single_precision); },
         "interleaved audio sample count must be divisible by channel count"},
        {[&] { deinterleave_to_planar_channels(five, 2); }, "interleaved audio sample count must be divisible by channel count"},
        {[] { duplicate_mono_to_interleaved_channels({1}, 0); }, "target channel count must be positive"},
        {[] { interleave_planar_channels({1}, 1, -1); }, "planar audio interleave shape is invalid"},
        {[] { interleave_planar_channels({1, 2, 3}, 2, 2); }, "planar audio sample count does not match channel/frame shape"},
        {[&] { extract_interleaved_channel(five, 2, 2); }, "interleaved audio channel selection is invalid"},
        {[&] { extract_interleaved_channel(five, 2, 1); }, "interleaved audio sample count must be divisible by channel count"},
        {[] { convert_wav_to_mono_linear_resampled(WavData{0, 1, {1}}, 16000); }, "audio sample rates must be positive"},
        {[&] { find_interleaved_audio_activity_region(five, 0, 1, 0, 0, -40, 0.1, 0); },
         "audio activity detection requires positive audio metadata"},
        {[&] { find_interleaved_audio_activity_region(five, 1, 10, 0, 1, -40, 0.0, 0); },
         "audio activity detection received invalid timing parameters"},
        {[&] { find_interleaved_audio_activity_region(five, 2, 10, 0, 1, -40, 0.1, 0); },
         "audio activity detection samples are not divisible by channel count"},
        {[&] { find_interleaved_audio_activity_region(five, 1, 10, 3, 3, -40, 0.1, 0); },
         "audio activity detection window exceeds the input audio length"},
    };
    for (const auto & [f, message] : cases) EXPECT_EQ(error_message(f), message);
}

TEST(Waveform, TrimAgainstNumpyPort) {
    ScratchDir dir;
    std::vector<float> x(5000, 0.0f);
    // One burst of 1000 samples with silence on both sides, so both ends have something to trim.
    for (size_t i = 1000; i < 2000; ++i) x[i] = 0.5f * std::sin(0.05f * float(i));
    std::vector<float> y = dsp_test::test_signal(7000, 3);
    // A factor of 1e-4 lowers the start by 80 dB, well beyond the 40 dB and 20 dB limits used with
    // this signal.
    for (size_t i = 0; i < 3000; ++i) y[i] *= 1e-4f;
    struct Case {
        const char * name;
        std::vector<float> samples;
        LibrosaEffectsTrimOptions options;
    } cases[] = {
        {"burst", x, {2048, 512, 60.0f, 1e-10f}},
        {"quiet start", y, {1024, 256, 40.0f, 1e-5f}},
        {"short frames", y, {7, 3, 20.0f, 1e-10f}},
        {"silence", std::vector<float>(1000, 0.0f), {2048, 512, 60.0f, 1e-10f}},
    };
    for (const Case & c : cases) {
        write_raw(dir / "x.f32", c.samples);
        std::ostringstream cmd;
        // The options travel as decimal text with the stream's default six significant digits. A
        // new case needs values that survive this, or the port would work with other options than
        // the C++ call.
        cmd << "trim " << arg(dir / "x.f32") << " " << c.options.frame_length << " " << c.options.hop_length << " "
            << c.options.top_db << " " << c.options.amin << " " << arg(dir / "y.f32");
        // The port reads x.f32 and writes y.f32. Both files are reused by each case, so the input
        // must be written before this call and the output read after it.
        reference(cmd.str());
        EXPECT_EQ(trim_mono_librosa_effects(c.samples, c.options), read_raw<float>(dir / "y.f32")) << c.name;
    }
    // Agreement with the port would also hold if both sides returned nothing, so the burst is
    // checked to leave samples.
    const std::vector<float> kept = trim_mono_librosa_effects(x, {2048, 512, 60.0f, 1e-10f});
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(trim_mono_librosa_effects(std::vector<float>(1000, 0.0f), {}).empty());
}

TEST(Waveform, ActivityRegionAgainstNumpyPort) {
    ScratchDir dir;
    std::vector<float> st(2 * 8000, 0.0f);
    // Only the second channel of the interleaved pair is loud, in frames 3000 to 3499. A detector
    // that looked at the first channel alone would find silence.
    for (size_t f = 3000; f < 3500; ++f) st[2 * f + 1] = 0.3f;
    write_raw(dir / "x.f32", st);
    // The ranges cover the whole signal, a part around the burst (frames 2000 to 4999), a stretch
    // fully inside it (3100 to 3199), a threshold of 0 dB, and a count of zero.
    struct Case {
        int64_t start;
        int64_t count;
        float db;
        double window;
        double padding;
    } cases[] = {{0, 8000, -40.0f, 0.01, 0.05}, {2000, 3000, -40.0f, 0.02, 0.5}, {3100, 100, -20.0f, 0.001, 0.0},
                 {0, 8000, 0.0f, 0.01, 0.0},    {100, 0, -40.0f, 0.01, 0.0}};
    for (const Case & c : cases) {
        // The channel count 2 and the rate 1000 are repeated as text in the command below and must
        // be changed in both places.
        const AudioActivityRegion r = find_interleaved_audio_activity_region(st, 2, 1000, c.start, c.count, c.db,
                                                                              c.window, c.padding);
        std::ostringstream cmd;
        cmd << "activity " << arg(dir / "x.f32") << " 2 1000 " << c.start << " " << c.count << " " << c.db << " "
            << c.window << " " << c.padding;
        std::ostringstream got;
        // The result is laid out just as the port prints it, newline included, so one string
        // comparison covers the flag and both frame numbers.
        got << int(r.found) << " " << r.start_frame << " " << r.end_frame << "\n";
        EXPECT_EQ(got.str(), reference(cmd.str())) << c.start << "+" << c.count;
    }
}

}  // namespace test_waveform
