// Whisper-style features against a numpy port (centred reflect STFT, last
// frame dropped, Slaney mel power, log10 floor, 8-decade range, scaling),
// the known values of silence, the refusals; the feature normaliser against
// plain double loops and the rows worked out by hand (no, one, clamped and
// negative valid lengths).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp_test_util.h"
#include "framework/audio/features.h"
#include "table_fn.h"

namespace test_features {

using namespace engine::audio;
using audio_test::error_message;
using audio_test::ScratchDir;
using dsp_test::arg;
using dsp_test::read_raw;
using dsp_test::reference;
using dsp_test::write_raw;

namespace {

// The window kind is held as a plain integer, hence the cast. The reference command below repeats
// the first four numbers by hand, so the two must change together.
WhisperLogMelConfig whisper_config() { return {16000, 400, 160, 80, int32_t(STFTWindowKind::HannPeriodic)}; }

}  // namespace

TEST(WhisperFeatures, ThirtySecondsAgainstNumpy) {
    ScratchDir dir;
    // 480000 samples at 16000 per second are the thirty seconds.
    const std::vector<float> audio = dsp_test::test_signal(480000, 3);
    write_raw(dir / "in.f32", audio);
    // Has to run between writing the input and reading the result, since the script takes one file
    // and produces the other.
    reference("whisper " + arg(dir / "in.f32") + " 16000 400 160 80 1 " + arg(dir / "out.f32"));
    const std::vector<float> expected = read_raw<float>(dir / "out.f32");

    const WhisperLogMelExtractor extractor(whisper_config());
    EXPECT_EQ(extractor.config().n_mels, 80);
    // Both thread counts are held to the same reference, so splitting the work must not change the
    // values beyond the tolerance.
    for (size_t threads : {size_t(1), size_t(3)}) {
        const WhisperLogMelFeatures f = extractor.compute(audio, threads);
        ASSERT_EQ(f.n_mels, 80);
        ASSERT_EQ(f.frames, 3000);  // 3001 centred frames, the last dropped
        ASSERT_EQ(f.data.size(), expected.size());
        // Keeps only the largest deviation over the 80 x 3000 values, so a failure gives one
        // message rather than thousands.
        float worst = 0.0f;
        for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(f.data[i] - expected[i]));
        EXPECT_LT(worst, 1e-4f) << threads << " threads";
    }
}

TEST(WhisperFeatures, SilenceAndRange) {
    const WhisperLogMelExtractor extractor(whisper_config());
    const WhisperLogMelFeatures silence = extractor.compute(std::vector<float>(16000, 0.0f), 1);
    EXPECT_EQ(silence.frames, 100);
    // With Whisper's usual constants the power floor 1e-10 has log10 -10, and (-10 + 4) / 4 =
    // -1.5. The range limit changes nothing here, as all values are equal.
    for (float v : silence.data) ASSERT_EQ(v, -1.5f);
    // nothing lies more than 8 decades, scaled by 1/4, below the largest value
    std::vector<float> spiky(4000, 0.0f);
    // A single impulse leaves the frames far from it silent, so their floor values lie beyond the
    // range and are raised to its lower edge. Eight decades scaled by 1/4 are the 2.0 below the
    // top.
    spiky[2000] = 1.0f;
    const WhisperLogMelFeatures f = extractor.compute(spiky, 1);
    const float top = *std::max_element(f.data.begin(), f.data.end());
    const float low = *std::min_element(f.data.begin(), f.data.end());
    EXPECT_FLOAT_EQ(low, top - 2.0f);
}

TEST(WhisperFeatures, Refusals) {
    const WhisperLogMelExtractor extractor(whisper_config());
    // Below one hop of 160 samples there is only one centred frame, and dropping the last leaves
    // none. At 160 there are two, so one remains, as checked after the loop.
    for (size_t n : {size_t(2), size_t(100), size_t(159)}) {
        EXPECT_EQ(error_message([&] { extractor.compute(std::vector<float>(n, 0.1f), 1); }),
                  "Whisper log-mel STFT produced too few frames")
            << n;
    }
    EXPECT_EQ(extractor.compute(std::vector<float>(160, 0.1f), 1).frames, 1);
    // Each entry pairs a call with its full message. The cases with a zero mel count or a zero
    // rate never call compute: the constructor alone must throw, with the message of the
    // filterbank it builds.
    const std::vector<std::pair<runtime_test::table_fn<void()>, std::string>> cases = {
        {[&] { extractor.compute({}, 1); }, "Whisper log-mel input is empty"},
        {[] { WhisperLogMelExtractor({16000, 400, 0, 80, 1}).compute(std::vector<float>(1000), 1); },
         "Whisper log-mel config is invalid"},
        {[] { WhisperLogMelExtractor({16000, 400, 160, 0, 1}); }, "MelFilterbank config values must be positive"},
        {[] { WhisperLogMelExtractor({0, 400, 160, 80, 1}); }, "MelFilterbank config values must be positive"},
        // more frames asked of a magnitude than it holds: refused, not read past
        {[] {
             const MelFilterbank mel;
             // The magnitude passed below holds 5 x 3 = 15 values, while four frames of 5 would
             // need 20.
             const SparseMelFilterbank bank = mel.prepare_sparse(mel.build({16000, 8, 2, 0.0f, 8000.0f, true}));
             mel.compute_custom_sparse_from_magnitude(std::vector<float>(5 * 3), 1, 5, 3, 4, bank);
         },
         "SparseMelFilterbank magnitude input size mismatch"},
    };
    for (const auto & [f, message] : cases) EXPECT_EQ(error_message(f), message);
}

TEST(FeatureNormalizer, AgainstLoops) {
    const int64_t batch = 3, nf = 4, frames = 6;
    std::vector<float> x = dsp_test::test_signal(size_t(batch * nf * frames), 9);
    // Scaling and shifting give the data an offset and a spread, so both the subtraction and the
    // division leave a visible mark.
    for (float & v : x) v = 3.0f * v + 1.0f;
    // One full row, one partial, and 2, the shortest length for which the n - 1 divisor is not
    // zero per feature.
    const std::vector<int64_t> seq_len = {6, 4, 2};
    const FeatureNormalizer norm;
    for (FeatureNormalizeType type : {FeatureNormalizeType::PerFeature, FeatureNormalizeType::AllFeatures}) {
        const bool per = type == FeatureNormalizeType::PerFeature;
        const FeatureNormalizeOutput out = norm.compute(x, seq_len, batch, nf, frames, type);
        EXPECT_EQ(out.features.shape, (std::vector<int64_t>{batch, nf, frames}));
        // Per feature there is one statistic for each row of each batch entry, 3 x 4; over all
        // features there is one per batch entry.
        EXPECT_EQ(out.mean.shape, per ? (std::vector<int64_t>{batch, nf}) : (std::vector<int64_t>{batch}));
        EXPECT_EQ(out.std.shape, out.mean.shape);
        for (int64_t b = 0; b < batch; ++b) {
            const int64_t len = seq_len[size_t(b)];
            for (int64_t j0 = 0; j0 < (per ? nf : 1); ++j0) {
                // the rows one statistic covers
                const int64_t rows_begin = per ? j0 : 0, rows_end = per ? j0 + 1 : nf;
                double sum = 0.0, sq = 0.0;
                int64_t n = 0;
                for (int64_t j = rows_begin; j < rows_end; ++j) {
                    // Data is laid out as batch, feature, frame: b = 1, j = 2, t = 3 is at (1 * 4
                    // + 2) * 6 + 3 = 39. Only valid frames enter the statistics, so over all
                    // features b = 1 counts 4 x 4 = 16 values.
                    for (int64_t t = 0; t < len; ++t, ++n) sum += x[size_t((b * nf + j) * frames + t)];
                }
                const double mean = sum / double(n);
                for (int64_t j = rows_begin; j < rows_end; ++j) {
                    for (int64_t t = 0; t < len; ++t) {
                        const double d = x[size_t((b * nf + j) * frames + t)] - mean;
                        sq += d * d;
                    }
                }
                // The sample deviation, divided by n - 1, with 1e-5 added after the root so that
                // constant input does not divide by zero.
                const double sd = std::sqrt(sq / double(n - 1)) + 1e-5;
                const size_t at = size_t(per ? b * nf + j0 : b);
                EXPECT_NEAR(out.mean.data[at], mean, 1e-5 * (1 + std::fabs(mean)));
                EXPECT_NEAR(out.std.data[at], sd, 1e-5 * sd);
                for (int64_t j = rows_begin; j < rows_end; ++j) {
                    // Runs over all frames, not just the valid ones, because the padding has a
                    // defined result too.
                    for (int64_t t = 0; t < frames; ++t) {
                        const size_t i = size_t((b * nf + j) * frames + t);
                        // frames past the valid length: zero per feature,
                        // normalised like the rest over all features
                        const double want = (per && t >= len) ? 0.0 : (x[i] - mean) / sd;
                        // The tolerance is absolute near zero and relative for larger values,
                        // since the expected value is worked out in double and the output is
                        // float.
                        EXPECT_NEAR(out.features.data[i], want, 2e-5 * (1 + std::fabs(want))) << b << " " << j << " " << t;
                    }
                }
            }
        }
    }
}

TEST(FeatureNormalizer, Rows) {
    const std::vector<float> x = {1, 2, 4, 8, -1, 3, 5, 9};  // batch 1, 2 features, 4 frames
    const FeatureNormalizer norm;
    // One expected outcome, worked out by hand; name appears in the failure text to tell the rows
    // apart.
    struct Case {
        const char * name;
        int64_t seq_len;
        FeatureNormalizeType type;
        std::vector<float> features, mean, std;
    };
    // With length 1 the mean is the first value itself and the deviation is just the added 1e-5,
    // with no division by n - 1 = 0. Length 0 gives mean 0, and a negative length counts as 0.
    // Over all features the frames past the length are still scaled, so 1 becomes 1 / 1e-5 = 1e5.
    // With no normalisation the input passes through, and mean and std are a single zero.
    const std::vector<Case> cases = {
        {"per feature, length 1", 1, FeatureNormalizeType::PerFeature, std::vector<float>(8, 0.0f), {1, -1},
         {1e-5f, 1e-5f}},
        {"per feature, length 0", 0, FeatureNormalizeType::PerFeature, std::vector<float>(8, 0.0f), {0, 0},
         {1e-5f, 1e-5f}},
        {"per feature, negative length", -3, FeatureNormalizeType::PerFeature, std::vector<float>(8, 0.0f), {0, 0},
         {1e-5f, 1e-5f}},
        {"all features, length 0", 0, FeatureNormalizeType::AllFeatures,
         {1e5f, 2e5f, 4e5f, 8e5f, -1e5f, 3e5f, 5e5f, 9e5f}, {0}, {1e-5f}},
        {"none", 2, FeatureNormalizeType::None, x, {0}, {0}},
    };
    for (const auto & c : cases) {
        const FeatureNormalizeOutput out = norm.compute(x, {c.seq_len}, 1, 2, 4, c.type);
        for (size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(out.features.data[i], c.features[i]) << c.name << " " << i;
        // Exact comparison, which also checks the number of statistics returned.
        EXPECT_EQ(out.mean.data, c.mean) << c.name;
        EXPECT_EQ(out.std.data, c.std) << c.name;
    }
    // a length above the frames counts as all of them; an unknown type as all features
    for (FeatureNormalizeType type : {FeatureNormalizeType::PerFeature, FeatureNormalizeType::AllFeatures}) {
        EXPECT_EQ(norm.compute(x, {9}, 1, 2, 4, type).features.data, norm.compute(x, {4}, 1, 2, 4, type).features.data);
    }
    // Length 3 of 4 tells the two types apart: per feature would set the last frame to zero, over
    // all features would not.
    EXPECT_EQ(norm.compute(x, {3}, 1, 2, 4, FeatureNormalizeType(7)).features.data,
              norm.compute(x, {3}, 1, 2, 4, FeatureNormalizeType::AllFeatures).features.data);

    // The eight values do not fit 1 x 2 x 3 = 6.
    EXPECT_EQ(error_message([&] { norm.compute(x, {4}, 1, 2, 3, FeatureNormalizeType::PerFeature); }),
              "FeatureNormalizer input size mismatch");
    // Two lengths for a batch of one; there must be exactly one per batch entry.
    EXPECT_EQ(error_message([&] { norm.compute(x, {4, 4}, 1, 2, 4, FeatureNormalizeType::PerFeature); }),
              "FeatureNormalizer seq_len size mismatch");
}

}  // namespace test_features
