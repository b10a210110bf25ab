// Resampling: the linear examples exactly; the sinc kernels' sizes and
// coefficients and the resampled outputs against a numpy port (float32
// steps, and long double for the extended-precision steps); the kernel
// cache; libsoxr (Debian's libsoxr0, opened at run time) against the exact
// sine and its length policies.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "dsp_test_util.h"
#include "framework/audio/resample.h"
#include "framework/debug/logging.h"

namespace test_resample {

using namespace engine::audio;
using audio_test::error_message;
using audio_test::ScratchDir;
using dsp_test::arg;
using dsp_test::read_raw;
using dsp_test::reference;
using dsp_test::write_raw;

// Output i is read at input position i·from/to, and the length is n·to/from rounded to nearest.
// Three samples from 3 to 2 Hz give 2 outputs, the second at position 1.5, halfway between 3 and
// 6, so 4.5. One sample from 48000 to 16000 Hz is 0.33 of a sample, so none. Positions past the
// end repeat the last sample: from 2 to 4 Hz the final position is 2.5, which gives 2.
TEST(ResampleLinear, Examples) {
    struct Case {
        std::vector<float> in;
        int32_t from;
        int32_t to;
        std::vector<float> out;
    } cases[] = {
        {{0, 1, 2}, 2, 4, {0, 0.5f, 1, 1.5f, 2, 2}},
        {{1}, 48000, 16000, {}},
        {{0, 1, 2}, 16000, 8000, {0, 2}},
        {{3, 4}, 8000, 8000, {3, 4}},
        {{}, 8000, 16000, {}},
        {{0, 3, 6}, 3, 2, {0, 4.5f}},
    };
    // The vectors are compared without tolerance; the expected values are multiples of a half,
    // which float holds exactly.
    for (const Case & c : cases) {
        EXPECT_EQ(resample_mono_linear(c.in, c.from, c.to), c.out) << c.from << "->" << c.to;
    }
    EXPECT_EQ(error_message([] { resample_mono_linear({1}, 0, 1); }), "linear mono resampling requires positive sample rates");
}

// Outputs beyond the bound are refused before anything is allocated, naming
// the input length, the rates and the length they would give; the first
// rate pair is the smallest that passes the bound by one sample.
TEST(HostileResample, OutputsBeyondTheBoundAreRefused) {
    // The bound is 2^30, so one more still fits an int32_t. Starting from 1 Hz, a single input
    // sample gives as many outputs as the target rate's number.
    const int32_t past = int32_t(kMaxResampledSamples) + 1;
    EXPECT_EQ(error_message([&] { resample_mono_linear({0.5f}, 1, past); }),
              "linear mono resampling of 1 samples from 1 Hz to 1073741825 Hz would produce 1073741825 samples, more "
              "than the limit of 1073741824");
    // Here the input's length does it instead of an extreme rate: 65536·16385 = 2^30 + 65536.
    EXPECT_EQ(error_message([&] { resample_mono_linear(std::vector<float>(65536), 1, 16385); }),
              "linear mono resampling of 65536 samples from 1 Hz to 16385 Hz would produce 1073807360 samples, more "
              "than the limit of 1073741824");
    // The kernel for this pair would have one row per unit of the new rate, more than 2^30 rows.
    // The expected message is the one about output length, so that check has to come before the
    // kernel is sized or built.
    EXPECT_EQ(error_message([&] {
                  resample_mono_torchaudio_sinc_hann({0.5f}, 1, past, torchaudio_sinc_hann_float32_options());
              }),
              "torchaudio Hann resampling of 1 samples from 1 Hz to 1073741825 Hz would produce 1073741825 samples, "
              "more than the limit of 1073741824");
    // The combined resampler refuses the same way, through libsoxr or its
    // linear fallback.
    EXPECT_NE(error_message([&] { resample_mono_soxr_or_linear({0.5f}, 1, past, {}); }).find("more than the limit"),
              std::string::npos);
    // The resamplers still work afterwards.
    EXPECT_EQ(resample_mono_linear({0, 1, 2}, 2, 4), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2}));
}

// Rates are first divided by their greatest common divisor, so 48000:16000 becomes 3:1. The width
// is filter width · orig / (smaller rate · rolloff), rounded up: with filter width 6 and rolloff
// 0.99 that is 18.2, so 19, going down, and 6.1, so 7, going up. A row has 2·width + orig taps, 41
// and 15, and there are new_rate rows, which makes 41 and 3·15 = 45 coefficients.
TEST(ResampleSinc, KernelSizes) {
    const auto preset = torchaudio_sinc_hann_float32_options();
    const auto down = torchaudio_sinc_hann_kernel(48000, 16000, preset);
    EXPECT_EQ(down->orig, 3);
    EXPECT_EQ(down->new_rate, 1);
    EXPECT_EQ(down->width, 19);
    EXPECT_EQ(down->taps, 41);
    EXPECT_EQ(down->coefficients.size(), 41u);
    const auto up = torchaudio_sinc_hann_kernel(16000, 48000, preset);
    EXPECT_EQ(up->width, 7);
    EXPECT_EQ(up->taps, 15);
    EXPECT_EQ(up->coefficients.size(), 45u);

    const std::vector<float> x = dsp_test::test_signal(48000);
    // Both lengths come out whole, 48000/3 and 1001·3, so the kernel's reach past the ends of the
    // input must not add samples.
    EXPECT_EQ(resample_mono_torchaudio_sinc_hann(x, 48000, 16000, preset).size(), 16000u);
    EXPECT_EQ(resample_mono_torchaudio_sinc_hann(std::vector<float>(1001), 16000, 48000, preset).size(), 3003u);
}

// The rows cover small ratios, 3:1 and 1:3, and large ones such as 441:160, with the three kernel
// precisions. Those that stay in float32 get 1e-5, ten times the slack of the rest.
TEST(ResampleSinc, AgainstNumpyPort) {
    ScratchDir dir;
    const std::vector<float> x = dsp_test::test_signal(1500, 5);
    write_raw(dir / "x.f32", x);
    struct Case {
        int32_t from;
        int32_t to;
        int64_t width;
        double rolloff;
        SincKernelPrecision precision;
        MonoMixAccumulation acc;
        double tolerance;
    } cases[] = {
        {48000, 16000, 6, 0.99, SincKernelPrecision::float32_only, MonoMixAccumulation::single_precision, 1e-5},
        {16000, 48000, 6, 0.99, SincKernelPrecision::float32_only, MonoMixAccumulation::single_precision, 1e-5},
        {44100, 16000, 6, 0.99, SincKernelPrecision::float32_only, MonoMixAccumulation::single_precision, 1e-5},
        {22050, 16000, 4, 0.9, SincKernelPrecision::float64_rounded_to_float32, MonoMixAccumulation::single_precision, 1e-6},
        {44100, 16000, 6, 0.99, SincKernelPrecision::float64_only, MonoMixAccumulation::double_precision, 1e-6},
        {8000, 11025, 3, 1.0, SincKernelPrecision::float64_only, MonoMixAccumulation::double_precision, 1e-6},
    };
    for (const Case & c : cases) {
        TorchaudioSincHannResampleOptions o{c.width, c.rolloff, c.precision, c.acc};
        std::ostringstream args;
        // Seventeen significant digits carry a double such as the rolloff through the command line
        // unchanged.
        args.precision(17);
        // The order is positional and shared by both reference commands below. The enums travel as
        // integers, so renumbering them would need the same change in the numpy port.
        args << c.from << " " << c.to << " " << c.width << " " << c.rolloff << " " << int(c.precision);
        SCOPED_TRACE(args.str());
        const std::vector<float> got = resample_mono_torchaudio_sinc_hann(x, c.from, c.to, o);
        // The port reads the same samples from x.f32 and writes y.f32, which must exist before the
        // read below. The output files are overwritten from case to case.
        reference("sinc " + arg(dir / "x.f32") + " " + args.str() + " " + std::to_string(int(c.acc)) + " " +
                  arg(dir / "y.f32"));
        const auto want = read_raw<float>(dir / "y.f32");
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], c.tolerance) << i;

        // The 64-bit kernels agree to 1e-12 with the long double steps.
        if (c.precision != SincKernelPrecision::float32_only) {
            // Checking the coefficients as well catches errors too small to show in the samples,
            // which are compared to 1e-6 at best.
            reference("sinc-kernel " + args.str() + " " + arg(dir / "k.f64"));
            const auto kw = read_raw<double>(dir / "k.f64");
            const auto k = torchaudio_sinc_hann_kernel(c.from, c.to, o);
            ASSERT_EQ(k->coefficients.size(), kw.size());
            for (size_t i = 0; i < kw.size(); ++i) ASSERT_NEAR(k->coefficients[i], kw[i], 1e-12) << i;
        }
    }
}

TEST(ResampleSinc, CacheAndLimits) {
    const auto preset = torchaudio_sinc_hann_float32_options();
    const std::vector<float> x = dsp_test::test_signal(300);
    resample_mono_torchaudio_sinc_hann(x, 32000, 24000, preset);
    // The count is taken after the first call and compared with later counts, not with a fixed
    // number, because kernels built by earlier tests in the same process may be included.
    const uint64_t builds = test_hooks::sinc_kernel_build_count();
    const auto again = resample_mono_torchaudio_sinc_hann(x, 32000, 24000, preset);
    EXPECT_EQ(test_hooks::sinc_kernel_build_count(), builds);
    EXPECT_EQ(again, resample_mono_torchaudio_sinc_hann(x, 32000, 24000, preset));

    // Coprime rates near 44.1 kHz would need about 17 GB of coefficients.
    EXPECT_EQ(error_message([&] { resample_mono_torchaudio_sinc_hann(x, 44101, 48000, preset); }),
              "torchaudio Hann resampling kernel is too large (48000 rows of 44115 taps for 44101 Hz to 48000 Hz)");

    // The cache stays bounded; an evicted kernel is rebuilt on demand.
    for (int32_t r = 1000; r < 1000 + int32_t(kMaxSincKernelCacheEntries) + 4; ++r) {
        // The rates give different ratios to 500, hence different kernels, four more than the
        // cache may hold. The one for 1000 Hz went in first and was not used again, so it should
        // be among those dropped.
        resample_mono_torchaudio_sinc_hann(x, r, 500, preset);
    }
    const uint64_t before = test_hooks::sinc_kernel_build_count();
    resample_mono_torchaudio_sinc_hann(x, 1000, 500, preset);
    // Exactly one more build shows both that the kernel had been dropped and that a call builds it
    // once.
    EXPECT_EQ(test_hooks::sinc_kernel_build_count(), before + 1);
}

TEST(ResampleSinc, ValidationOrder) {
    // Width 0 and rolloff 2.0 are both out of range, so the message that comes back tells which
    // check ran first.
    TorchaudioSincHannResampleOptions bad{0, 2.0, SincKernelPrecision::float32_only, MonoMixAccumulation::single_precision};
    // Equal rates return the input and an empty input returns an empty vector before the options
    // are looked at. After that the rates are checked, then the width, then the rolloff.
    EXPECT_EQ(resample_mono_torchaudio_sinc_hann({1, 2}, 100, 100, bad), (std::vector<float>{1, 2}));
    EXPECT_TRUE(resample_mono_torchaudio_sinc_hann({}, 100, 200, bad).empty());
    EXPECT_EQ(error_message([&] { resample_mono_torchaudio_sinc_hann({1}, 0, 100, bad); }),
              "torchaudio Hann resampling requires positive sample rates");
    EXPECT_EQ(error_message([&] { resample_mono_torchaudio_sinc_hann({1}, 100, 200, bad); }),
              "torchaudio Hann resampling requires positive lowpass filter width");
    bad.lowpass_filter_width = 6;
    // NaN makes ordered comparisons false, so a test for r <= 0 or r > 1 would let it through; the
    // range has to be written as the condition that must hold. The upper end 1.0 is valid and is
    // used in the numpy test.
    for (double r : {0.0, 1.5, std::nan("")}) {
        bad.rolloff = r;
        EXPECT_EQ(error_message([&] { resample_mono_torchaudio_sinc_hann({1}, 100, 200, bad); }),
                  "torchaudio Hann resampling requires rolloff in (0, 1]");
    }
}

TEST(ResampleSoxr, SineAndLengthPolicies) {
    ScratchDir dir;
    // Logging is sent to a scratch file so that the last check can tell whether any call in this
    // test wrote to it.
    engine::debug::configure_logging({true, (dir / "log.txt").string()});
    const int32_t from = 44100;
    const int32_t to = 48000;
    std::vector<float> x(44100);
    // This is one second of a 1 kHz sine, with the phase computed in double and rounded to float
    // at the end, so the exact output is known at any rate.
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / from));
    SoxrResampleOptions o;
    o.spec_mode = SoxrSpecMode::float32_single_thread;
    o.length_policy = SoxrLengthPolicy::exact_expected;
    o.require_full_input = true;
    o.require_output = true;
    const auto y = try_resample_mono_soxr(x, from, to, o);
    ASSERT_TRUE(y.has_value()) << "Debian's libsoxr0 must be installed";
    ASSERT_EQ(y->size(), 48000u);
    double worst = 0.0;
    // Near both ends the filter reaches past the input, where the sine starts and stops abruptly,
    // so 2000 outputs are left out on either side.
    for (size_t i = 2000; i < 46000; ++i) {
        // Output i is expected at i/to seconds with no offset. A delay of one sample would already
        // give an error of about 0.065, far above the limit of 1e-5.
        const double want = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / to);
        worst = std::max(worst, std::fabs(double((*y)[i]) - want));
    }
    EXPECT_LT(worst, 1e-5);

    // The expected length is rounded up here, unlike the linear resampler's: 1 sample gives 0.36,
    // so 1; 7 give 2.54, so 3; 441 give exactly 160; 1000 give 362.8, so 363.
    for (size_t n : {size_t(1), size_t(7), size_t(441), size_t(1000)}) {
        for (SoxrSpecMode mode : {SoxrSpecMode::library_defaults, SoxrSpecMode::float32_single_thread}) {
            SoxrResampleOptions e;
            e.spec_mode = mode;
            e.length_policy = SoxrLengthPolicy::exact_expected;
            const auto r = try_resample_mono_soxr(std::vector<float>(n, 0.25f), 44100, 16000, e);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->size(), size_t(std::ceil(double(n) * 16000.0 / 44100.0))) << n;
        }
    }
    // Under this policy the expected length is an upper bound. The extra capacity gives the
    // library room for up to 100 more samples, and none of them may show in the result; a shorter
    // one is accepted.
    SoxrResampleOptions t;
    t.length_policy = SoxrLengthPolicy::truncate_to_expected;
    t.extra_output_capacity = 100;
    EXPECT_LE(try_resample_mono_soxr(x, from, to, t)->size(), 48000u);

    // Equal rates and empty input still return an engaged optional, so a caller can tell them from
    // no result at all.
    EXPECT_EQ(*try_resample_mono_soxr({1, 2}, 8000, 8000, o), (std::vector<float>{1, 2}));
    EXPECT_TRUE(try_resample_mono_soxr({}, 8000, 16000, o)->empty());
    EXPECT_EQ(error_message([&] { try_resample_mono_soxr({1}, 8000, 0, o); }), "soxr resampling requires positive sample rates");
    // Logging is taken off the scratch file before the file is read and before the directory
    // object goes out of scope.
    engine::debug::reset_logging();
    EXPECT_EQ(audio_test::read_bytes(dir / "log.txt"), "");
}

}  // namespace test_resample
