// Host tensor resizing in the eight modes: known samples, windows and
// filter weights (the cubic and antialiased weights written out exactly),
// every failure text, a numpy port of the formulas
// (reference/interpolate_reference.py) within 1e-6 on seeded random shapes
// in every mode, its contributor lists, and a large resize that must not
// depend on the thread count.

#include "core/interpolate.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace test_interpolate {

using dv::Tensor;
using dv::ops::InterpolateContributor;
using dv::ops::InterpolateMode;
using Shape = std::vector<int64_t>;

// The first extent varies fastest, so { 4, 2 } means two rows of four. The number of values must
// equal the product of the extents.
Tensor<float> vec(std::vector<float> v, Shape shape) {
    return Tensor<float>(std::move(shape), std::move(v));
}

Tensor<float> run(const Tensor<float> & in, Shape out, InterpolateMode m, bool aa = false) {
    // The fixed false is align_corners, which interpolate rejects when set; the failure test calls
    // interpolate directly to reach that message.
    return dv::ops::interpolate(in, std::move(out), m, false, aa);
}

TEST(Interpolate, PointSamplingAndWindows) {
    const Tensor<float> two = vec({ 10, 20 }, { 2, 1 });
    // Output i reads input floor(i * 2 / 4), which gives 0, 0, 1, 1.
    EXPECT_EQ(run(two, { 4, 1 }, InterpolateMode::Nearest).values(), (std::vector<float>{ 10, 10, 20, 20 }));
    const Tensor<float> three = vec({ 10, 20, 30 }, { 3, 1 });
    // Nearest starts from the left edge of the output sample: floor(0 * 1.5) = 0 and floor(1 *
    // 1.5) = 1.
    EXPECT_EQ(run(three, { 2, 1 }, InterpolateMode::Nearest).values(), (std::vector<float>{ 10, 20 }));
    // The exact variant starts from its centre: floor(0.5 * 1.5) = 0 and floor(1.5 * 1.5) = 2, so
    // the last input is read instead of the middle one.
    EXPECT_EQ(run(three, { 2, 1 }, InterpolateMode::NearestExact).values(), (std::vector<float>{ 10, 30 }));

    const Tensor<float> four = vec({ 1, 4, 2, 8 }, { 4, 1 });
    // Halving the width gives the windows { 1, 4 } and { 2, 8 }; area takes their means, and the
    // next two checks take the largest and smallest of the same pairs.
    EXPECT_EQ(run(four, { 2, 1 }, InterpolateMode::Area).values(), (std::vector<float>{ 2.5f, 5.0f }));
    EXPECT_EQ(run(four, { 2, 1 }, InterpolateMode::Max).values(), (std::vector<float>{ 4, 8 }));
    EXPECT_EQ(run(four, { 2, 1 }, InterpolateMode::Min).values(), (std::vector<float>{ 1, 2 }));
    // no dimension shrinks: area samples like nearest
    EXPECT_EQ(run(two, { 4, 1 }, InterpolateMode::Area).values(), (std::vector<float>{ 10, 10, 20, 20 }));
    // windows [0, 2) and [1, 3): the middle element counts twice
    EXPECT_EQ(run(vec({ 1, 2, 6 }, { 3, 1 }), { 2, 1 }, InterpolateMode::Area).values(),
              (std::vector<float>{ 1.5f, 4.0f }));
    // one dimension shrinks, the other grows: windows of one or two rows
    const Tensor<float> g = vec({ 1, 2, 3, 4, 5, 6, 7, 8 }, { 4, 2 });
    // Two rows become three with the row windows [0, 1), [0, 2) and [1, 2), while columns are
    // taken in pairs. The middle output row sees both input rows and gives 6 and 8, the same as
    // the last one.
    EXPECT_EQ(run(g, { 2, 3 }, InterpolateMode::Max).values(), (std::vector<float>{ 2, 4, 6, 8, 6, 8 }));
}

TEST(Interpolate, FilterWeightsAndSamples) {
    // The sample centres lie at -0.25, 0.25, 0.75 and 1.25. Positions beyond the ends repeat the
    // edge sample, so the outer results are exactly 0 and 1.
    EXPECT_EQ(run(vec({ 0, 1 }, { 2, 1 }), { 4, 1 }, InterpolateMode::Bilinear).values(),
              (std::vector<float>{ 0, 0.25f, 0.75f, 1 }));

    using List = std::vector<std::pair<int64_t, double>>;
    // Contributors are turned into plain pairs so that whole lists can be compared at once, order
    // included. The expected weights are exact binary fractions, so no tolerance is needed.
    auto list = [](const std::vector<InterpolateContributor> & l) {
        List out;
        for (const auto & c : l) {
            out.emplace_back(c.index, c.weight);
        }
        return out;
    };
    // Going from 4 to 2, output 0 is centred at 0.5 * 2 - 0.5 = 0.5, halfway between inputs 0 and
    // 1.
    const auto plain = dv::ops::make_interpolate_contributors(4, 2, InterpolateMode::Bilinear, false);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(list(plain[0]), (List{ { 0, 0.5 }, { 1, 0.5 } }));
    EXPECT_EQ(list(plain[1]), (List{ { 2, 0.5 }, { 3, 0.5 } }));
    // Antialiasing stretches the triangle by the scale of 2, so it reaches inputs -1 to 2 with raw
    // weights 0.25, 0.75, 0.75, 0.25, divided by their sum of 2. Input -1 is clamped to 0 but
    // stays a contributor of its own, so index 0 appears twice.
    const auto aa = dv::ops::make_interpolate_contributors(4, 2, InterpolateMode::Bilinear, true);
    EXPECT_EQ(list(aa[0]), (List{ { 0, 0.125 }, { 0, 0.375 }, { 1, 0.375 }, { 2, 0.125 } }));
    // Output 0 is centred at -0.25, so the four taps are -2, -1, 0 and 1, clamped to 0, 0, 0 and
    // 1. The weights follow the cubic kernel with coefficient -0.75 and add up to 1.
    const auto cubic = dv::ops::make_interpolate_contributors(2, 4, InterpolateMode::Bicubic, false);
    EXPECT_EQ(list(cubic[0]), (List{ { 0, -0.03515625 }, { 0, 0.26171875 }, { 0, 0.87890625 }, { 1, -0.10546875 } }));
    // An output size of zero simply gives no lists, unlike an input size of zero, which is an
    // error.
    EXPECT_TRUE(dv::ops::make_interpolate_contributors(5, 0, InterpolateMode::Lanczos, false).empty());
    // lanczos weights are always normalised
    for (const auto & l : dv::ops::make_interpolate_contributors(7, 3, InterpolateMode::Lanczos, false)) {
        double sum = 0;
        for (const auto & c : l) {
            sum += c.weight;
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);
    }
    // a 1x1 input spreads its one sample everywhere
    const Tensor<float> one = vec({ 0.5f }, { 1, 1 });
    // Every tap is clamped to the single sample, so the result is 0.5 times the sum of the
    // weights. The tolerance covers the rounding of that sum.
    for (InterpolateMode m : { InterpolateMode::Bilinear, InterpolateMode::Bicubic, InterpolateMode::Lanczos }) {
        const Tensor<float> r = run(one, { 3, 2 }, m);
        for (float v : r.values()) {
            EXPECT_NEAR(v, 0.5f, 1e-6f) << (int) m;
        }
    }
}

TEST(Interpolate, SameShapeIsACopyInEveryMode) {
    const Tensor<float> t = vec({ 1, -2, 3, 4, 5, 6 }, { 3, 2 });
    // The casts cover modes 0 to 7. Equal shapes must return the input unchanged, with no filter
    // rounding, in the filter modes as well.
    for (int m = 0; m < 8; ++m) {
        EXPECT_TRUE(dv_test::same_tensor(run(t, { 3, 2 }, (InterpolateMode) m), t)) << m;
    }
    // The copy for equal shapes comes before the check for positive extents, so a tensor with a
    // zero extent passes here while resizing one to another shape fails.
    const Tensor<float> hollow(Shape{ 0, 4 });
    EXPECT_TRUE(dv_test::same_tensor(run(hollow, { 0, 4 }, InterpolateMode::Bicubic), hollow));
    EXPECT_TRUE(dv_test::same_tensor(run(Tensor<float>(), {}, InterpolateMode::Area), Tensor<float>()));
}

TEST(Interpolate, PlanesResizeIndependently) {
    Tensor<float> t(Shape{ 4, 4, 3 });
    for (int64_t i = 0; i < t.numel(); ++i) {
        // A plane has 4 * 4 = 16 elements, so element 17 holds 1. If the filter reached into a
        // neighbouring plane, its constant would mix with another one.
        t[i] = (float) (i / 16);  // plane p holds p everywhere
    }
    const Tensor<float> r = run(t, { 2, 2, 3 }, InterpolateMode::Bicubic, true);
    EXPECT_EQ(r.shape(), (Shape{ 2, 2, 3 }));
    for (int64_t i = 0; i < r.numel(); ++i) {
        // An output plane has 2 * 2 = 4 elements. Normalised weights keep a constant plane
        // constant up to rounding.
        EXPECT_NEAR(r[i], (float) (i / 4), 1e-6f) << i;
    }
}

TEST(Interpolate, FailuresReportTheirExactMessage) {
    const Tensor<float> t = vec({ 1, 2, 3, 4 }, { 2, 2 });
    // Several cases break more than one rule, or ask for a shape that needs no resize, so they
    // also fix the order of the checks. Antialiasing in mode 0 and align_corners are refused even
    // for equal shapes, and of two zero extents the output's is reported. The lambdas refer to t,
    // which has to live until the cases have run.
    const std::vector<dv_test::ErrorCase> cases = {
        { "mode 9", [&] { run(t, { 4, 4 }, (InterpolateMode) 9); }, "Unsupported interpolate mode: mode=9" },
        { "mode -1", [&] { run(t, { 4, 4 }, (InterpolateMode) -1); }, "Unsupported interpolate mode: mode=-1" },
        { "antialias in mode 0", [&] { run(t, { 2, 2 }, InterpolateMode::Nearest, true); },
          "Tensor interpolate antialias requires a 2D filter mode: mode=0" },
        { "antialias in area", [&] { run(t, { 1, 1 }, InterpolateMode::Area, true); },
          "Tensor interpolate antialias requires a 2D filter mode: mode=4" },
        { "align_corners even for the same shape",
          [&] { dv::ops::interpolate(t, { 2, 2 }, InterpolateMode::Bilinear, true, false); },
          "align_corners is not supported for tensor interpolate: input_shape=[2, 2], output_shape=[2, 2]" },
        { "rank", [&] { run(t, { 4 }, InterpolateMode::Nearest); },
          "Tensor interpolate requires matching rank: input_dim=2, output_dim=1, input_shape=[2, 2], "
          "output_shape=[4]" },
        { "output extent 0", [&] { run(t, { 0, 2 }, InterpolateMode::Nearest); },
          "Tensor interpolate output shape must be positive: input_shape=[2, 2], output_shape=[0, 2]" },
        { "input extent 0 found after output extent checks of lower dims",
          [&] { run(Tensor<float>(Shape{ 2, 0 }), { 3, 0 }, InterpolateMode::Max); },
          "Tensor interpolate output shape must be positive: input_shape=[2, 0], output_shape=[3, 0]" },
        { "input extent 0", [&] { run(Tensor<float>(Shape{ 0, 2 }), { 3, 2 }, InterpolateMode::Nearest); },
          "Tensor interpolate input shape must be positive: input_shape=[0, 2], output_shape=[3, 2]" },
        { "filter on rank 1", [&] { run(vec({ 1, 2 }, { 2 }), { 4 }, InterpolateMode::Lanczos); },
          "2D filter interpolate requires rank >= 2: input_shape=[2], output_shape=[4]" },
        { "filter changing dim 2", [&] { run(Tensor<float>(Shape{ 4, 4, 3 }), { 2, 2, 2 }, InterpolateMode::Bilinear); },
          "2D filter interpolate only supports resizing dimensions 0 and 1: input_shape=[4, 4, 3], "
          "output_shape=[2, 2, 2]" },
        { "contributors for area",
          [&] { dv::ops::make_interpolate_contributors(4, 2, InterpolateMode::Area, false); },
          "Unsupported 2D filter interpolate mode: mode=4" },
        { "filter called directly on an empty plane",
          [&] { dv::ops::interpolate_2d_filter(Tensor<float>(Shape{ 0, 3 }), { 2, 3 }, InterpolateMode::Bicubic, false); },
          "Tensor interpolate input shape must be positive: input_shape=[0, 3], output_shape=[2, 3]" },
        { "contributors without a source sample",
          [&] { dv::ops::make_interpolate_contributors(0, 3, InterpolateMode::Bilinear, false); },
          "Tensor interpolate contributors require a positive input size: input_size=0, output_size=3" },
    };
    dv_test::expect_tensor_errors(cases);
}

TEST(Interpolate, MatchesTheNumpyPort) {
    for (int seed : { 3, 4, 5 }) {
        const auto cases = dv_test::reference_cases("interpolate_reference.py", std::to_string(seed));
        // The reference must deliver all 12 * 11 + 20 = 152 cases for each seed; a script that
        // stopped early would otherwise pass with fewer comparisons.
        ASSERT_EQ(cases.size(), 12u * 11u + 20u);
        int modes_seen[8] = { 0 };
        for (const dv_test::RefCase & c : cases) {
            if (c.kind == "contrib") {
                // A "contrib" case is a flat list of words: input size, output size, mode,
                // antialias flag and number of lists, then for each list its length followed by
                // index and weight pairs.
                const int64_t n = std::stoll(c.words[0]), m = std::stoll(c.words[1]);
                const auto mode = (InterpolateMode) std::stoi(c.words[2]);
                const bool aa = c.words[3] == "1";
                SCOPED_TRACE("contributors " + c.words[0] + " -> " + c.words[1] + " mode " + c.words[2] + " aa " + c.words[3]);
                const auto lists = dv::ops::make_interpolate_contributors(n, m, mode, aa);
                ASSERT_EQ(std::to_string(lists.size()), c.words[4]);
                // Reading starts after the five header words, and w moves on with each word used.
                size_t w = 5;
                for (const auto & l : lists) {
                    // The length is asserted and not merely expected, because a different length
                    // would shift the reading of all words after it.
                    ASSERT_EQ(std::to_string(l.size()), c.words[w++]);
                    for (const auto & k : l) {
                        EXPECT_EQ(std::to_string(k.index), c.words[w++]);
                        // Weights are doubles and get a much tighter bound than the float results
                        // further down.
                        EXPECT_NEAR(k.weight, std::stod(c.words[w++]), 1e-12);
                    }
                }
                continue;
            }
            const int mode = std::stoi(c.words[0]);
            const bool aa = c.words[1] == "1";
            modes_seen[mode] += 1;
            const Tensor<float> & in = c.tensor("in");
            const Tensor<float> & ref = c.tensor("out");
            SCOPED_TRACE("mode " + c.words[0] + " aa " + c.words[1] + " " + dv::tensor_shape_to_string(in.shape()) +
                         " -> " + dv::tensor_shape_to_string(ref.shape()));
            const Tensor<float> out = run(in, ref.shape(), (InterpolateMode) mode, aa);
            // The element loop indexes both tensors by the same i, so their shapes have to agree
            // first.
            ASSERT_EQ(out.shape(), ref.shape());
            for (int64_t i = 0; i < out.numel(); ++i) {
                EXPECT_NEAR(out[i], ref[i], 1e-6) << "element " << i;
            }
        }
        // Checked per seed, so that a mode the random cases happened to leave out does not count
        // as tested.
        for (int m = 0; m < 8; ++m) {
            EXPECT_GT(modes_seen[m], 0) << m;
        }
    }
}

TEST(Interpolate, ResultsDoNotDependOnTheThreadCount) {
    Tensor<float> img(Shape{ 96, 80, 3 });
    for (int64_t i = 0; i < img.numel(); ++i) {
        // 7919 has no factor in common with 1000, so 1000 consecutive elements take 1000 different
        // values from 0 to 0.999. A row or block written to the wrong place would therefore show.
        img[i] = (float) ((i * 7919) % 1000) / 1000.0f;
    }
    // The four cases cover growing, shrinking with antialiasing, window averaging, and a resize
    // that grows the width from 96 to 200 while the height falls from 80 to 7.
    const struct { Shape out; InterpolateMode mode; bool aa; } cases[] = {
        { { 192, 160, 3 }, InterpolateMode::Bicubic, false }, { { 40, 33, 3 }, InterpolateMode::Lanczos, true },
        { { 50, 40, 3 }, InterpolateMode::Area, false },       { { 200, 7, 3 }, InterpolateMode::NearestExact, false },
    };
    for (const auto & c : cases) {
        std::vector<Tensor<float>> r;
        for (int threads : { 1, 2, 8 }) {
            dv::ParallelExecutor ex(threads);
            // Declared after the executor, so it is destroyed first and the pointer it was given
            // does not outlive the executor.
            dv_test::ExecutorScope scope(&ex);
            r.push_back(run(img, c.out, c.mode, c.aa));
        }
        // The single-threaded result is the reference that the runs with 2 and 8 threads must
        // match.
        EXPECT_TRUE(dv_test::same_tensor(r[0], r[1])) << (int) c.mode;
        EXPECT_TRUE(dv_test::same_tensor(r[0], r[2])) << (int) c.mode;
    }
}

} // namespace test_interpolate
