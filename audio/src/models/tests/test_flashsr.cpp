// FlashSR: the graph and the CPU path against the numpy FlashSR of
// flashsr_reference.py reading the same file (short inputs, so that every
// sample is near an edge of some padding, interpolation or convolution);
// the long-input road through an engine that tags its segments (whole up to
// 128,000 samples, three segments for 128,001 and 160,000, ramps that add
// up to one); normalisation against plain arithmetic, with its cap and its
// refusals; the kept graph; the path choice by backend and by
// PEMRIK_FLASHSR_DSP, whose values each run in a test process of their own
// (FlashSrPathChoice, entries of the component's CMake file); and the
// loading refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "models/flashsr/flashsr_dsp.h"
#include "models/flashsr/flashsr_model.h"
#include "vad_test_util.h"

namespace test_flashsr {

using namespace engine::audio;
using audio_test::error_message;
using audio_weights::ValuedWeight;

namespace {

// Writes the weights into the caller's directory and loads them from there on the CPU backend. The
// caller keeps the directory, so a test can hand the very same file to the reference script.
FlashSrModel load(const audio_test::ScratchDir & dir, const std::vector<ValuedWeight> & w) {
    audio_weights::write_flashsr_model_dir(dir.path(), w);
    return FlashSrModel::load_from_directory(dir.path(), {engine::core::BackendType::cpu, 0, 2});
}

// Returns the largest absolute gap, taken in double so that the subtraction adds no float
// rounding. A size mismatch fails the test without stopping it, which is why the loop runs to the
// shorter length.
double worst_difference(const std::vector<float> & a, const std::vector<double> & b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
    return worst;
}

// An engine that repeats each sample three times and records its inputs.
struct TaggingEngine {
    std::vector<size_t> lengths;
    std::vector<float> firsts;
    // The function captures this, so the TaggingEngine must outlive it, and it reads x[0], so a
    // segment must hold at least one sample.
    FlashSrEngine fn() {
        return [this](const std::vector<float> & x) {
            lengths.push_back(x.size());
            firsts.push_back(x[0]);
            std::vector<float> y(3 * x.size());
            for (size_t i = 0; i < y.size(); ++i) y[i] = x[i / 3];
            return y;
        };
    }
};

}  // namespace

TEST(FlashSrNetwork, GraphAndCpuPathMatchNumpy) {
    audio_test::ScratchDir dir;
    FlashSrModel model = load(dir, audio_weights::flashsr_weights());
    const FlashSrDsp dsp = FlashSrDsp::make_weights(*model.weights());
    for (const size_t n : {size_t(1), size_t(6), size_t(67)}) {
        SCOPED_TRACE(n);
        const std::vector<float> x = audio_test::uniform_values(n, uint32_t(n), -0.8f, 0.8f);
        vad_test::write_f32(dir / "x.f32", x);
        const std::vector<double> want = vad_test::numbers(audio_test::run_command(
            std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR + "/flashsr_reference.py " +
            (dir / "flashsr.safetensors").string() + " " + (dir / "x.f32").string()));
        ASSERT_EQ(want.size(), 3 * n);
        FlashSrGraph graph(*model.weights(), int64_t(n));
        const std::vector<float> by_graph = graph.run(x), by_loops = dsp.run(x);
        EXPECT_LT(worst_difference(by_graph, want), 1e-4);
        EXPECT_LT(worst_difference(by_loops, want), 1e-4);
        // A constant reference could be matched by an engine that ignores its input, so the
        // expected output must stray more than 0.01 from its first sample.
        double spread = 0.0;
        for (const double v : want) spread = std::max(spread, std::fabs(v - want[0]));
        EXPECT_GT(spread, 0.01) << "the network must not be flat";
    }
}

TEST(FlashSrNetwork, EmptyBiasAddsNothing) {
    // Blocks read back without biases run as zero biases: equal to a file
    // whose biases are zero.
    audio_test::ScratchDir dir;
    std::vector<ValuedWeight> w = audio_weights::flashsr_weights();
    for (ValuedWeight & v : w) {
        const std::string & n = v.weight.name;
        // The dot in .convs keeps this to the convolutions inside the blocks: a name such as
        // conv_pre.bias does not contain it and keeps its values.
        if (n.find(".convs") != std::string::npos && n.find(".bias") != std::string::npos) {
            std::fill(v.values.begin(), v.values.end(), 0.0f);
        }
    }
    FlashSrModel model = load(dir, w);
    FlashSrDsp zeroed = FlashSrDsp::make_weights(*model.weights());
    // This is a copy, so clearing its biases leaves zeroed with its full-length zeros for the
    // other side of the comparison.
    FlashSrDspWeights empty = zeroed.weights();
    for (FlashSrDspWeights::Block & b : empty.blocks) {
        for (auto & bias : b.convs1_bias) bias.clear();
        for (auto & bias : b.convs2_bias) bias.clear();
    }
    const int64_t T = 9;
    const std::vector<float> x = audio_test::uniform_values(size_t(32 * T), 4, -1.0f, 1.0f);
    std::vector<float> w1(x.size()), w2(x.size()), w3(x.size()), up(size_t(32 * (2 * T + 30))), act(size_t(64 * T));
    std::vector<float> a(x.size()), b(x.size());
    flashsr_dsp_resblock(T, zeroed.weights().blocks[0], x.data(), zeroed.weights(), w1.data(), w2.data(), w3.data(),
                         up.data(), act.data(), a.data());
    flashsr_dsp_resblock(T, empty.blocks[0], x.data(), empty, w1.data(), w2.data(), w3.data(), up.data(), act.data(),
                         b.data());
    // Exact equality is fair here: adding zero can at most turn -0 into +0, and float comparison
    // treats the two as equal.
    EXPECT_EQ(a, b);
}

TEST(FlashSrRoad, WholeOrSegmented) {
    struct Case {
        const char * name;
        size_t n;
        std::vector<size_t> lengths;
        std::vector<float> firsts;  // the input ramp's value at each segment start
    };
    // Segments are 64,000 samples long and start 48,000 apart, so segmented lengths have the form
    // 64,000 + 48,000 * k: 160,000 is k = 2 and 208,000 is k = 3. For 128,001, k = 1 gives
    // 112,000, which is too short, so the plan goes up to 160,000.
    const Case cases[] = {
        {"8 s whole", 128000, {128000}, {0.0f}},
        {"one more sample: padded to 160,000, three segments", 128001, {64000, 64000, 64000}, {0.0f, 48000.0f, 96000.0f}},
        {"160,000 without padding", 160000, {64000, 64000, 64000}, {0.0f, 48000.0f, 96000.0f}},
        {"four segments", 208000, {64000, 64000, 64000, 64000}, {0.0f, 48000.0f, 96000.0f, 144000.0f}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x(c.n);
        // The ramp makes a sample's value equal to its index, so firsts reads directly as the
        // segment starts. Floats hold integers exactly up to 16,777,216, far above the longest
        // case.
        for (size_t i = 0; i < c.n; ++i) x[i] = float(i);
        TaggingEngine engine;
        const std::vector<float> y = flashsr_run_signal(x, engine.fn());
        EXPECT_EQ(engine.lengths, c.lengths);
        EXPECT_EQ(engine.firsts, c.firsts);
        // The padding must not reach the caller: 128,001 samples are processed as 160,000 but give
        // 384,003 outputs, not 480,000.
        ASSERT_EQ(y.size(), 3 * c.n);
        // Equal segments cross-fade to themselves: the ramps sum to one.
        double worst = 0.0;
        for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - double(x[i / 3])));
        // Near 200,000 neighbouring floats are 1/64, about 0.016, apart, so 0.05 allows roughly
        // three rounding steps in the cross-fade. A shift by one input sample would give an error
        // of 1.
        EXPECT_LT(worst, 0.05);
    }
    EXPECT_EQ(flashsr_segment_plan(128001).padded_length, 160000u);
    EXPECT_EQ(flashsr_segment_plan(160000).padded_length, 160000u);
}

TEST(FlashSrRoad, CrossFadeWeights) {
    // Segment k gives k + 1 everywhere: across the overlap of segments 0
    // and 1 the output moves from 1 to 2 by the ramp (i + 1) / 48,001.
    const size_t n = 160000;
    int calls = 0;
    // The returned value counts the calls, so the expected numbers below hold only if the segments
    // are run in order from first to last.
    const FlashSrEngine engine = [&](const std::vector<float> & x) {
        return std::vector<float>(3 * x.size(), float(++calls));
    };
    const std::vector<float> y = flashsr_run_signal(std::vector<float>(n, 0.0f), engine);
    ASSERT_EQ(y.size(), 480000u);
    // The probes sit on both sides of the overlap borders. Segment k covers 192,000 outputs from
    // 144,000 * k on, so segments 0 and 1 share 144,000 to 191,999, and segments 1 and 2 share
    // 288,000 to 335,999.
    for (const size_t i : {size_t(0), size_t(143999), size_t(144000), size_t(168000), size_t(191999),
                           size_t(192000), size_t(300000), size_t(335999), size_t(479999)}) {
        double want = 0.0;
        if (i < 144000) {
            want = 1.0;
        } else if (i < 192000) {
            // With j = i - 144,000 the weights are (48,000 - j) / 48,001 and (j + 1) / 48,001,
            // which sum to one, and neither reaches zero inside the overlap. At i = 144,000 the
            // output is 48,002 / 48,001, about 1.00002, which the tolerance of 1e-5 can still tell
            // from 1. At i = 168,000 it is 72,002 / 48,001, about 1.50001.
            want = double(192000 - i) / 48001.0 + 2.0 * double(i - 144000 + 1) / 48001.0;
        } else if (i < 288000) {
            want = 2.0;
        } else if (i < 336000) {
            want = 2.0 * double(336000 - i) / 48001.0 + 3.0 * double(i - 288000 + 1) / 48001.0;
        } else {
            want = 3.0;
        }
        EXPECT_NEAR(y[i], want, 1e-5) << i;
    }
    // An engine must return three samples per input sample. This one returns one, and the call is
    // refused instead of joining short segments.
    const FlashSrEngine short_engine = [](const std::vector<float> & x) { return std::vector<float>(x.size()); };
    EXPECT_EQ(error_message([&] { flashsr_run_signal(std::vector<float>(n, 0.0f), short_engine); }),
              "FlashSR segmented output length mismatch");
}

TEST(FlashSrNormalize, PeakGainCapAndRefusals) {
    struct Case {
        const char * name;
        std::vector<float> in;
        float gain;
    };
    // The gain is 0.999 over the peak magnitude, limited to 100. A peak of 2 gives 0.4995, so -2
    // becomes -0.999; a peak of 0.02 gives 49.95, below the limit; a peak of 2e-6 would need
    // 499,500, so it gets 100 and ends at 2e-4.
    const Case cases[] = {
        {"loud lowered", {0.5f, -2.0f, 1.0f}, 0.999f / 2.0f},
        {"quiet raised", {0.01f, -0.02f}, 0.999f / 0.02f},
        {"near silence capped at 40 dB", {1e-6f, -2e-6f}, 100.0f},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> out = normalize_output(c.in);
        ASSERT_EQ(out.size(), c.in.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.in[i] * c.gain);
    }
    // No samples and nothing but zeros both leave a peak of zero, for which no gain exists; the
    // sign of -0 makes no difference.
    EXPECT_EQ(error_message([] { normalize_output({}); }), "FlashSR output normalization has zero peak");
    EXPECT_EQ(error_message([] { normalize_output({0.0f, -0.0f}); }), "FlashSR output normalization has zero peak");
    EXPECT_EQ(error_message([] { normalize_output({0.5f, std::nanf(""), 0.25f}); }),
              "FlashSR output holds a non-finite sample at 1");
    EXPECT_EQ(error_message([] { normalize_output({INFINITY}); }), "FlashSR output holds a non-finite sample at 0");
}

TEST(FlashSrModelRun, ResultRateLengthPeakAndZeroOutput) {
    audio_test::ScratchDir dir;
    FlashSrModel model = load(dir, audio_weights::flashsr_weights());
    const std::vector<float> x = audio_test::uniform_values(40, 8, -0.5f, 0.5f);
    const MonoAudioResult r = model.super_resolve_mono_16k(x);
    EXPECT_EQ(r.sample_rate, 48000);
    ASSERT_EQ(r.samples.size(), 120u);
    const std::vector<float> want = normalize_output(FlashSrDsp::make_weights(*model.weights()).run(x));
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(double(r.samples[i]) - double(want[i])));
    EXPECT_LT(worst, 1e-4);  // either engine, as the environment picks
    float peak = 0.0f;
    for (const float v : r.samples) peak = std::max(peak, std::fabs(v));
    // Reaching 0.999 also means that the gain limit was not in force, so this input has to give a
    // raw peak of about 0.00999 or more.
    EXPECT_NEAR(peak, 0.999f, 1e-6f);
    EXPECT_EQ(error_message([&] { model.super_resolve_mono_16k({}); }), "FlashSR input waveform is empty");

    // A zero output convolution gives tanh(0) everywhere.
    std::vector<ValuedWeight> w = audio_weights::flashsr_weights();
    ValuedWeight & post = audio_weights::find_weight(w, "conv_post.weight");
    std::fill(post.values.begin(), post.values.end(), 0.0f);
    audio_test::ScratchDir zero_dir;
    FlashSrModel silent = load(zero_dir, w);
    EXPECT_EQ(error_message([&] { silent.super_resolve_mono_16k(x); }), "FlashSR output normalization has zero peak");
    // The model stays usable after a failed call.
    EXPECT_EQ(model.super_resolve_mono_16k(x).samples, r.samples);
}

TEST(FlashSrModelRun, KeptGraphAndHandles) {
    audio_test::ScratchDir dir;
    FlashSrModel model = load(dir, audio_weights::flashsr_weights());
    {
        // A graph must go before the weights whose backend it uses.
        FlashSrGraph graph(*model.weights(), 5);
        // A graph is fixed to the length it was built for, five samples here, so six are refused
        // and not cut to fit.
        EXPECT_EQ(error_message([&] { graph.run(std::vector<float>(6)); }),
                  "FlashSR input size changed without rebuilding graph");
        EXPECT_GT(graph.reserve_bytes(), 0u);
    }
    EXPECT_EQ(error_message([&] { FlashSrGraph(*model.weights(), 0); }), "FlashSR graph input length must be positive");

    EXPECT_EQ(error_message([] { FlashSrModel().super_resolve_mono_16k({1.0f}); }), "FlashSR model is not loaded");
    EXPECT_EQ(error_message([] { FlashSrModel(nullptr); }), "FlashSR weights are missing");
    // Moving takes the weights away from the source, which then answers like a default-constructed
    // model, while the target goes on working: four samples in, twelve out.
    FlashSrModel moved(std::move(model));
    EXPECT_EQ(model.weights(), nullptr);
    EXPECT_EQ(error_message([&] { model.super_resolve_mono_16k({1.0f}); }), "FlashSR model is not loaded");
    EXPECT_EQ(moved.super_resolve_mono_16k(std::vector<float>(4, 0.1f)).samples.size(), 12u);
}

TEST(FlashSrPathChoice, BackendKind) {
    FlashSrWeights w;
    w.backend_type = engine::core::BackendType::cuda;
    EXPECT_FALSE(flashsr_dsp_enabled(w)) << "a GPU backend always builds the graph";
    w.backend_type = engine::core::BackendType::metal;
    EXPECT_FALSE(flashsr_dsp_enabled(w));
}

// Runs in the processes the CMake file starts with PEMRIK_FLASHSR_DSP set
// (or removed) and FLASHSR_DSP_CASE naming the case; skipped elsewhere.
TEST(FlashSrPathChoice, FollowsTheEnvironment) {
    const char * which = std::getenv("FLASHSR_DSP_CASE");
    if (which == nullptr) GTEST_SKIP() << "FLASHSR_DSP_CASE is not set (the path-choice entries set it)";
    struct Case {
        const char * name;
        bool dsp;
    };
    // The two rows whose names begin with 0 choose the graph, 0x included; an absent variable, an
    // empty one and 1 choose the CPU path.
    const Case cases[] = {{"unset", true}, {"empty", true}, {"1", true}, {"0", false}, {"0x", false}};
    const Case * c = nullptr;
    for (const Case & row : cases) {
        if (std::string(row.name) == which) c = &row;
    }
    // An unknown case name leaves c null; the assertion reports it and stops before c is read.
    ASSERT_NE(c, nullptr) << which;
    audio_test::ScratchDir dir;
    FlashSrModel model = load(dir, audio_weights::flashsr_weights());
    EXPECT_EQ(flashsr_dsp_enabled(*model.weights()), c->dsp);
    const std::vector<float> x = audio_test::uniform_values(30, 2, -0.5f, 0.5f);
    const MonoAudioResult first = model.super_resolve_mono_16k(x);
    EXPECT_EQ(model.dsp() != nullptr, c->dsp);
    EXPECT_EQ(model.graph() != nullptr, !c->dsp);
    if (!c->dsp) {
        // The pointer is compared while the length stays at 30. After the 31-sample call kept may
        // dangle, so the later check asks the model for its graph again. Going back to 30 samples
        // must then give the first result once more.
        const FlashSrGraph * kept = model.graph();
        EXPECT_EQ(model.super_resolve_mono_16k(x).samples, first.samples);
        EXPECT_EQ(model.graph(), kept) << "the same length keeps the graph";
        model.super_resolve_mono_16k(std::vector<float>(31, 0.2f));
        EXPECT_EQ(model.graph()->input_length(), 31);
        EXPECT_EQ(model.super_resolve_mono_16k(x).samples, first.samples);
    }
}

TEST(FlashSrLoad, Refusals) {
    struct Case {
        const char * name;
        std::string tensor;
        std::vector<int64_t> dims;  // empty: the tensor is left out
        std::string message;
    };
    // An empty tensor name stands for every tensor with .alpha in its name. They all get the wrong
    // shape in the first row, so its message also fixes which one the loader checks first.
    const Case cases[] = {
        {"alpha stored as [32]", "", {32}, "FlashSR tensor shape mismatch for resblocks.2.activations.0.alpha: [32]"},
        {"rank-1 filter", "activation_filter", {12}, "FlashSR lowpass filter shape mismatch: [12]"},
        {"filter of 13 taps", "activation_filter", {1, 1, 13}, "FlashSR lowpass filter shape mismatch: [1,1,13]"},
        {"inverse beta [1, 32, 2]", "activation_post.inv_beta", {1, 32, 2},
         "FlashSR tensor shape mismatch for activation_post.inv_beta: [1,32,2]"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ValuedWeight> w = audio_weights::flashsr_weights();
        for (ValuedWeight & v : w) {
            const bool alpha = c.tensor.empty() && v.weight.name.find(".alpha") != std::string::npos;
            if (alpha || v.weight.name == c.tensor) {
                // Shape and value count change together, so that the refusal comes from the shape
                // and not from a count that disagrees with it. resize cuts the tail or pads with
                // 0.5.
                v.weight.shape = c.dims;
                v.values.resize(size_t(audio_weights::element_count(c.dims)), 0.5f);
            }
        }
        audio_test::ScratchDir dir;
        EXPECT_EQ(error_message([&] { load(dir, w); }), c.message);
    }
    // A convolution is read at upload, after every activation.
    std::vector<ValuedWeight> w = audio_weights::flashsr_weights();
    w.erase(std::find_if(w.begin(), w.end(), [](const ValuedWeight & v) { return v.weight.name == "conv_pre.bias"; }));
    audio_test::ScratchDir dir;
    const std::string missing = error_message([&] { load(dir, w); });
    EXPECT_NE(missing.find("conv_pre.bias"), std::string::npos) << missing;
    EXPECT_EQ(error_message([] { FlashSrModel::load_from_tensor_source(nullptr, {}); }),
              "FlashSR tensor source is missing");
    EXPECT_EQ(error_message([] { flashsr::make_diagonal_filter_weights(std::vector<float>(11), false); }),
              "FlashSR lowpass filter shape mismatch");
    // The weights are laid out as 32 by 32 by 12, with the taps on the diagonal. Tap 3 of entry
    // (5, 5) is at (5 * 32 + 5) * 12 + 3 = 1,983 and holds taps[3] = 4. With the flag set the
    // order is reversed and the values are doubled: 2 * taps[11 - 3] = 18. Entry (5, 6) is off the
    // diagonal and stays zero.
    const std::vector<float> taps = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<float> plain = flashsr::make_diagonal_filter_weights(taps, false);
    const std::vector<float> reversed = flashsr::make_diagonal_filter_weights(taps, true);
    EXPECT_EQ(plain[size_t((5 * 32 + 5) * 12 + 3)], 4.0f);
    EXPECT_EQ(reversed[size_t((5 * 32 + 5) * 12 + 3)], 2.0f * 9.0f);
    EXPECT_EQ(plain[size_t((5 * 32 + 6) * 12 + 3)], 0.0f);
}

}  // namespace test_flashsr
