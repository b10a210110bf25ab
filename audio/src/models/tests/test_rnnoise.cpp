// RNNoise on the seeded weights of the audio weight writer: the frame graph
// against the numpy network of rnnoise_reference.py; the sequence graph
// against a frame-by-frame run from zero state (capacity 1, then 64 with
// chunks of 64 and 36, then reuse at 10 frames); the signal processing
// against the numpy port on pulse trains of known period, and known values
// (a silent frame's features and period, the band weights of one bin, no
// content above bin 400 after synthesis, a first frame of zeros); the
// offline road against a session fed the same frames; lengths, refusals
// that change nothing, sessions on two threads and the loading rows.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "models/rnnoise/rnnoise_dsp.h"
#include "models/rnnoise/rnnoise_model.h"
#include "vad_test_util.h"

namespace test_rnnoise {

using namespace engine::audio;
using audio_test::error_message;
using audio_weights::ValuedWeight;

namespace {

// Writes a model file into its own scratch directory and keeps that directory as a member, so it
// lives as long as the path into it. The optional change edits the weights before they are
// written, which is how the loading test makes broken files.
struct ModelFile {
    audio_test::ScratchDir dir;
    std::filesystem::path file;
    explicit ModelFile(const std::function<void(std::vector<ValuedWeight> &)> & change = {}) {
        std::vector<ValuedWeight> w = audio_weights::rnnoise_weights();
        // An empty std::function throws when called, so the default argument has to be tested
        // first.
        if (change) change(w);
        file = audio_weights::write_rnnoise_model(dir.path(), w);
    }
    // Reads the file again on each call and returns a separate model, with a sequence graph of its
    // own.
    RnnoiseModel load() const { return RnnoiseModel::load_from_safetensors(file, {engine::core::BackendType::cpu, 0, 2}); }
};

// Built on first use and kept until the program ends, so the tests share one file and its path
// stays usable for the Python reference.
ModelFile & seeded_file() {
    static ModelFile f;
    return f;
}
// One model shared by the tests in this process. It is const, but its sequence graph still grows
// with use, so a test that checks small capacities needs a model of its own.
const RnnoiseModel & seeded() {
    static RnnoiseModel m = seeded_file().load();
    return m;
}


// At 48 kHz, a 1000 Hz tone repeats every 48 samples.
std::vector<float> tone(size_t n, float hz, float amplitude) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(2.0f * 3.14159265f * hz * float(i) / 48000.0f);
    return v;
}

// Pulses of the given period, slightly damped, over a little noise.
std::vector<float> pulse_train(size_t n, size_t period, uint32_t seed) {
    std::vector<float> v = audio_test::uniform_values(n, seed, -0.01f, 0.01f);
    for (size_t i = 0; i < n; ++i) {
        const size_t k = i % period;
        // Each pulse lasts eight samples and decays: it adds 0.5 at k = 0, about 0.335 at k = 1
        // and about 0.03 at k = 7. With period 200, pulses start at samples 0, 200, 400 and so on.
        if (k < 8) v[i] += 0.5f * std::exp(-0.4f * float(k));
    }
    return v;
}

// Runs the numpy script and returns its numbers as one flat list. The layout depends on the mode
// named first in args, so callers check the size before they index into it.
std::vector<double> reference(const std::string & args) {
    return vad_test::numbers(audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR +
                                                     "/rnnoise_reference.py " + args));
}

}  // namespace

TEST(RnnoiseNetwork, FrameGraphMatchesNumpy) {
    const int64_t T = 6;
    const std::vector<float> feats = audio_test::uniform_values(size_t(T * 65), 7, -2.0f, 2.0f);
    audio_test::ScratchDir dir;
    vad_test::write_f32(dir / "f.f32", feats);
    // The list holds the gains of all frames first, 32 per frame, and then one activity value per
    // frame. For T = 6 that is 192 + 6 = 198 numbers, so frame 2, band 5 is at 69 and the activity
    // of frame 2 at 194.
    const std::vector<double> want =
        reference("network " + seeded_file().file.string() + " " + (dir / "f.f32").string() + " " + std::to_string(T));
    ASSERT_EQ(want.size(), size_t(T * 33));
    std::unique_ptr<RnnoiseStreamingSession> s = seeded().create_streaming_session();
    // The bounds start at the wrong ends on purpose, so the first gain between 0 and 1 replaces
    // both.
    double spread_lo = 1.0, spread_hi = 0.0;
    for (int64_t t = 0; t < T; ++t) {
        // The session carries recurrent state from one call to the next, so the frames have to go
        // in once each and in order to match the reference.
        const RnnoiseFrameOutput o = s->process_frame(feats.data() + t * 65, 65);
        ASSERT_EQ(o.gains.size(), 32u);
        for (size_t b = 0; b < 32; ++b) {
            EXPECT_NEAR(o.gains[b], want[size_t(t * 32) + b], 1e-4) << "frame " << t << " band " << b;
            spread_lo = std::min(spread_lo, double(o.gains[b]));
            spread_hi = std::max(spread_hi, double(o.gains[b]));
        }
        EXPECT_NEAR(o.vad, want[size_t(T * 32 + t)], 1e-4) << "frame " << t;
    }
    // The gains neither saturate nor sit still.
    EXPECT_GT(spread_hi - spread_lo, 0.05);
    EXPECT_GT(spread_lo, 0.001);
    EXPECT_LT(spread_hi, 0.999);
    EXPECT_EQ(error_message([&] { s->process_frame(feats.data(), 64); }), "RNNoise frame feature size mismatch");
}

TEST(RnnoiseNetwork, SequenceGraphEqualsFrameByFrameRun) {
    // The capacity checks below need a graph that no other test has used; the shared model might
    // already stand at 64.
    const RnnoiseModel model = seeded_file().load();  // its own cache
    const std::vector<float> feats = audio_test::uniform_values(size_t(100 * 65), 9, -2.0f, 2.0f);
    std::unique_ptr<RnnoiseStreamingSession> s = model.create_streaming_session();
    std::vector<float> gains, vad;
    // The run covers all 100 frames once. The shorter cases compare against its beginning, which
    // works because a frame's output does not depend on later frames and infer_features starts
    // from zero state on each call.
    for (int64_t t = 0; t < 100; ++t) {
        const RnnoiseFrameOutput o = s->process_frame(feats.data() + t * 65, 65);
        gains.insert(gains.end(), o.gains.begin(), o.gains.end());
        vad.push_back(o.vad);
    }
    struct Case {
        int64_t frames, capacity;
    };
    // The order of the cases is part of the test. The graph starts at capacity 1, has to grow for
    // 100 frames, and must not shrink again for 10. For 100 frames the state also has to pass from
    // the first chunk into the second, or the values from frame 64 on would drift from the
    // frame-by-frame run.
    for (const Case c : {Case{1, 1}, Case{100, 64}, Case{10, 64}}) {
        SCOPED_TRACE(c.frames);
        const RnnoiseSequenceOutput out =
            model.infer_features(std::vector<float>(feats.begin(), feats.begin() + c.frames * 65), c.frames, 65);
        EXPECT_EQ(model.weights()->sequence_graph->capacity(), c.capacity);
        EXPECT_EQ(out.frames, c.frames);
        EXPECT_EQ(out.bands, 32);
        ASSERT_EQ(out.gains.size(), size_t(c.frames * 32));
        ASSERT_EQ(out.vad.size(), size_t(c.frames));
        for (size_t i = 0; i < out.gains.size(); ++i) ASSERT_NEAR(out.gains[i], gains[i], 1e-6) << i;
        for (size_t i = 0; i < out.vad.size(); ++i) ASSERT_NEAR(out.vad[i], vad[i], 1e-6) << i;
    }
    // The vector does hold 3 * 64 values, so its size agrees with the arguments; it is the width
    // of 64 instead of 65 that is refused.
    EXPECT_EQ(error_message([&] { model.infer_features(std::vector<float>(64 * 3), 3, 64); }),
              "RNNoise feature sequence shape mismatch");
    // Zero frames agree with an empty vector, yet they are refused too, so callers must not expect
    // an empty result.
    EXPECT_EQ(error_message([&] { model.infer_features({}, 0, 65); }), "RNNoise feature sequence shape mismatch");
    EXPECT_EQ(error_message([&] { RnnoiseSequenceGraph g(*model.weights(), 0); }),
              "RNNoise sequence graph capacity must be positive");
    RnnoiseSequenceState st(model.config());
    EXPECT_EQ(error_message([&] { model.weights()->sequence_graph->run(feats.data(), 65, st); }),
              "RNNoise sequence graph input shape mismatch");
}

TEST(RnnoiseDsp, MatchesNumpyOnPulseTrains) {
    for (const size_t period : {size_t(200), size_t(437)}) {
        SCOPED_TRACE(period);
        const int64_t T = 10;
        const std::vector<float> audio = pulse_train(size_t(T * 480), period, uint32_t(period));
        // The gains are made up and do not come from the network, so a mismatch here points to the
        // signal processing alone.
        const std::vector<float> gains = audio_test::uniform_values(size_t(T * 32), 3, 0.1f, 1.0f);
        audio_test::ScratchDir dir;
        vad_test::write_f32(dir / "a.f32", audio);
        vad_test::write_f32(dir / "g.f32", gains);
        const std::vector<double> want = reference("dsp " + (dir / "a.f32").string() + " " + (dir / "g.f32").string() +
                                                   " " + std::to_string(T));
        // The reference lists 650 features, then 4800 output samples, then the last pitch period
        // and the last pitch gain, 5452 numbers in all. The offsets below follow this order.
        ASSERT_EQ(want.size(), size_t(T * 65 + T * 480 + 2));
        RnnoiseAudioDspState st;
        std::vector<float> out(480);
        for (int64_t t = 0; t < T; ++t) {
            // Analysis and synthesis work on the same state, and synthesis needs the analysed
            // frame, so each frame is analysed and then synthesised before the next one is
            // touched.
            const RnnoiseAnalyzedAudioFrame f = analyze_rnnoise_audio_frame(st, audio.data() + t * 480);
            for (size_t i = 0; i < 65; ++i) {
                // The tolerance is absolute up to a magnitude of 1 and relative above it: a wanted
                // value of 0.5 allows 2e-4, a wanted value of 5 allows 1e-3.
                EXPECT_NEAR(f.features[i], want[size_t(t * 65) + i], 2e-4 * std::max(1.0, std::fabs(want[size_t(t * 65) + i])))
                    << "frame " << t << " feature " << i;
            }
            synthesize_rnnoise_audio_frame(st, f, gains.data() + t * 32, out.data());
            for (size_t i = 0; i < 480; ++i) {
                ASSERT_NEAR(out[i], want[size_t(T * 65 + t * 480) + i], 1e-4) << "frame " << t << " sample " << i;
            }
        }
        EXPECT_EQ(st.last_pitch_period, int32_t(want[size_t(T * 65 + T * 480)]));
        EXPECT_NEAR(st.last_pitch_gain, want.back(), 1e-4);
        // The period found is the pulses' (or a multiple within the range).
        EXPECT_EQ(st.last_pitch_period % int32_t(period), 0) << st.last_pitch_period;
    }
}

TEST(RnnoiseDsp, KnownValues) {
    {
        RnnoiseAudioDspState st;
        const std::vector<float> zero(480, 0.0f);
        const RnnoiseAnalyzedAudioFrame f = analyze_rnnoise_audio_frame(st, zero.data());
        EXPECT_TRUE(f.silence);
        for (size_t i = 0; i < 64; ++i) EXPECT_EQ(f.features[i], 0.0f) << i;
        // Silence zeroes the other 64 features but not this one. Neighbouring floats near 4.66 are
        // about 4.8e-7 apart, so the tolerance leaves room for two rounding steps.
        EXPECT_NEAR(f.features[64], 4.66f, 1e-6);
        EXPECT_EQ(st.last_pitch_period, 766);
        EXPECT_EQ(st.last_pitch_gain, 0.0f);
    }
    {
        RnnoiseSpectrum X{};
        X[100] = {3.0f, 4.0f};  // power 25
        const RnnoiseBandValues e = rnnoise_band_energy(X);
        for (size_t b = 0; b < 32; ++b) {
            // A bin between two band centres splits its power by distance. Bin 100 gives 25 *
            // 10/12, about 20.83, to band 20 and 25 * 2/12, about 4.17, to band 21, and the two
            // shares add up to 25 again.
            const float want = b == 20 ? 25.0f * 10.0f / 12.0f : b == 21 ? 25.0f * 2.0f / 12.0f : 0.0f;
            EXPECT_NEAR(e[b], want, 1e-5) << b;
        }
        // The lowest bins go to band 0 alone and are scaled: power 9 comes out as 6, a factor of
        // 2/3, the same for bins 0, 1 and 2.
        for (const size_t bin : {size_t(0), size_t(1), size_t(2)}) {
            RnnoiseSpectrum Y{};
            Y[bin] = {0.0f, 3.0f};
            const RnnoiseBandValues g = rnnoise_band_energy(Y);
            EXPECT_NEAR(g[0], 6.0f, 1e-5) << bin;
            for (size_t b = 1; b < 32; ++b) EXPECT_EQ(g[b], 0.0f) << bin;
        }
    }
    {
        // A fresh state's first synthesised frame is zeros, and nothing
        // above bin 400 (20 kHz) survives synthesis.
        RnnoiseAudioDspState st;
        // The mix has one tone below the 20 kHz limit and one above it, at 22 kHz. With unit gains
        // the bands change nothing, so the loss of the upper tone has to come from the processing
        // itself.
        std::vector<float> x = tone(480 * 8, 1000.0f, 0.3f);
        const std::vector<float> high = tone(480 * 8, 22000.0f, 0.3f);
        for (size_t i = 0; i < x.size(); ++i) x[i] += high[i];
        std::vector<float> y(x.size());
        const std::vector<float> ones(32, 1.0f);
        for (size_t t = 0; t < 8; ++t) {
            const RnnoiseAnalyzedAudioFrame f = analyze_rnnoise_audio_frame(st, x.data() + t * 480);
            EXPECT_FALSE(f.silence);
            synthesize_rnnoise_audio_frame(st, f, ones.data(), y.data() + t * 480);
        }
        for (size_t i = 0; i < 480; ++i) ASSERT_EQ(y[i], 0.0f) << i;
        // Correlates 2400 samples with a cosine and a sine and returns the amplitude whatever the
        // phase. The window holds whole cycles of both tones, 50 at 1000 Hz and 1100 at 22000 Hz,
        // so neither leaks into the other's result. A sine of amplitude A sums to A * 1200, hence
        // the divisor.
        const auto amplitude = [](const float * s, float hz) {
            double re = 0.0, im = 0.0;
            for (size_t i = 0; i < 2400; ++i) {
                const double a = 2.0 * 3.141592653589793 * hz * double(i) / 48000.0;
                re += s[i] * std::cos(a);
                im += s[i] * std::sin(a);
            }
            return std::sqrt(re * re + im * im) / 1200.0;
        };
        // Measuring starts at frame 3, past the zero frame and the start-up after it. The 2400
        // samples from there end exactly at the end of the 8 frames.
        const float * tail = y.data() + 480 * 3;
        EXPECT_GT(amplitude(tail, 1000.0f), 0.2);
        EXPECT_LT(amplitude(tail, 22000.0f), 1e-3);
    }
}

TEST(Rnnoise, OfflineToneEqualsFrameByFrame) {
    const std::vector<float> x = tone(48000, 440.0f, 0.4f);
    // One second is exactly 100 frames, more than one graph run of 64 holds, so the offline result
    // has to be joined from two chunks.
    const RnnoiseWaveformOutput off = seeded().process_mono_48k(x);
    EXPECT_EQ(off.sample_rate, 48000);
    ASSERT_EQ(off.samples.size(), 48000u);
    ASSERT_EQ(off.vad.size(), 100u);
    EXPECT_EQ(seeded().weights()->sequence_graph->capacity(), 64);
    std::unique_ptr<RnnoiseStreamingSession> s = seeded().create_streaming_session();
    std::vector<float> y(48000);
    for (size_t t = 0; t < 100; ++t) {
        const float v = s->process_audio_frame(x.data() + t * 480, y.data() + t * 480, 480);
        // Compared for exact equality, as are the samples below: the offline road and the session
        // must agree to the last bit, not just within a tolerance.
        EXPECT_EQ(v, off.vad[t]) << "frame " << t;
    }
    for (size_t i = 0; i < 48000; ++i) ASSERT_EQ(off.samples[i], y[i]) << "sample " << i;
    for (size_t i = 0; i < 480; ++i) ASSERT_EQ(off.samples[i], 0.0f);
    double energy = 0.0;
    // The sum begins after the first two frames. A sine of amplitude 0.4 over the remaining 47040
    // samples would give about 3760, so the limit of 1 only rules out an output that is nearly
    // silent.
    for (size_t i = 960; i < 48000; ++i) energy += double(y[i]) * y[i];
    EXPECT_GT(energy, 1.0);
}

TEST(Rnnoise, LengthsAndRefusals) {
    struct Case {
        size_t samples, frames;
    };
    // A partly filled last frame counts as a whole one, so 481 samples give two activity values,
    // while the output is cut back to the input's length.
    for (const Case c : {Case{1, 1}, Case{481, 2}}) {
        SCOPED_TRACE(c.samples);
        const RnnoiseWaveformOutput out = seeded().process_mono_48k(audio_test::uniform_values(c.samples, 4, -0.3f, 0.3f));
        EXPECT_EQ(out.samples.size(), c.samples);
        EXPECT_EQ(out.vad.size(), c.frames);
    }
    // The single sample falls into the first synthesised frame, which is zeros, so 0.5 comes back
    // as 0.
    EXPECT_EQ(seeded().process_mono_48k({0.5f}).samples, std::vector<float>{0.0f});
    EXPECT_EQ(error_message([] { seeded().process_mono_48k({}); }), "RNNoise waveform input is empty");

    // A refused frame changes nothing: the next frames equal those of a
    // session that never saw it.
    const std::vector<float> x = pulse_train(480 * 4, 300, 5);
    std::unique_ptr<RnnoiseStreamingSession> a = seeded().create_streaming_session();
    std::unique_ptr<RnnoiseStreamingSession> b = seeded().create_streaming_session();
    std::vector<float> ya(480), yb(480);
    // Both sessions take the same first frame, so they hold equal, non-zero state when only a is
    // given the bad call.
    a->process_audio_frame(x.data(), ya.data(), 480);
    b->process_audio_frame(x.data(), yb.data(), 480);
    EXPECT_EQ(error_message([&] { a->process_audio_frame(x.data() + 480, ya.data(), 479); }),
              "RNNoise audio frame size mismatch");
    for (size_t t = 1; t < 4; ++t) {
        EXPECT_EQ(a->process_audio_frame(x.data() + t * 480, ya.data(), 480),
                  b->process_audio_frame(x.data() + t * 480, yb.data(), 480));
        EXPECT_EQ(ya, yb);
    }
    // After reset, a session gives what a new one gives.
    a->reset();
    std::unique_ptr<RnnoiseStreamingSession> fresh = seeded().create_streaming_session();
    for (size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(a->process_audio_frame(x.data() + t * 480, ya.data(), 480),
                  fresh->process_audio_frame(x.data() + t * 480, yb.data(), 480));
        EXPECT_EQ(ya, yb);
    }
    EXPECT_EQ(error_message([&] { a->process_audio_frame(nullptr, ya.data(), 480); }),
              "RNNoise audio frame session is not initialized");
    // The move empties the session that a still points to. The pointer itself is not null, so the
    // calls below reach a live object that has lost its state and has to report it.
    RnnoiseStreamingSession moved(std::move(*a));
    EXPECT_EQ(error_message([&] { a->reset(); }), "RNNoise streaming session is not initialized");
    EXPECT_EQ(error_message([&] { a->process_frame(x.data(), 65); }), "RNNoise streaming session is not initialized");
    EXPECT_EQ(error_message([] { RnnoiseStreamingSession s(nullptr); }), "RNNoise streaming session requires weights");
}

TEST(Rnnoise, SessionsOnTwoThreadsEqualSequentialRuns) {
    const std::vector<float> xa = pulse_train(480 * 6, 250, 1), xb = tone(480 * 6, 700.0f, 0.3f);
    // The activity values are appended after the samples, so one vector comparison covers both:
    // 2880 samples and 6 values make 2886 elements. The appended values do not disturb the output,
    // since data() is read afresh for each frame.
    const auto run = [](const std::vector<float> & x) {
        std::unique_ptr<RnnoiseStreamingSession> s = seeded().create_streaming_session();
        std::vector<float> y(x.size());
        for (size_t t = 0; t < x.size() / 480; ++t) y.push_back(s->process_audio_frame(x.data() + t * 480, y.data() + t * 480, 480));
        return y;
    };
    // The sequential runs come first and also load the shared model, so the threads share a model
    // that is already loaded while each has its own session and result vector. The results are
    // read only after both joins.
    const std::vector<float> want_a = run(xa), want_b = run(xb);
    std::vector<float> got_a, got_b;
    std::thread t1([&] { got_a = run(xa); });
    std::thread t2([&] { got_b = run(xb); });
    t1.join();
    t2.join();
    EXPECT_EQ(got_a, want_a);
    EXPECT_EQ(got_b, want_b);
}

TEST(Rnnoise, Loading) {
    // A default-constructed model has no weights but still reports the network's standard sizes.
    // Methods that need weights must throw rather than use a null pointer.
    const RnnoiseModel empty;
    EXPECT_EQ(empty.config().input_size, 65);
    EXPECT_EQ(empty.config().conv1_channels, 128);
    EXPECT_EQ(empty.config().conv2_channels, 384);
    EXPECT_EQ(empty.config().gru_size, 384);
    EXPECT_EQ(empty.config().output_bands, 32);
    EXPECT_TRUE(empty.source_path().empty());
    EXPECT_EQ(error_message([&] { empty.create_streaming_session(); }), "RNNoise model is not initialized");
    EXPECT_EQ(error_message([&] { empty.process_mono_48k({1.0f}); }), "RNNoise model is not initialized");
    EXPECT_EQ(error_message([&] { empty.infer_features(std::vector<float>(65), 1, 65); }),
              "RNNoise model is not initialized");
    EXPECT_EQ(error_message([] { RnnoiseModel m(nullptr); }), "RNNoise model requires weights");
    EXPECT_EQ(seeded().source_path(), seeded_file().file);

    struct Case {
        const char * name;
        std::function<void(std::vector<ValuedWeight> &)> change;
        std::string error;
    };
    // Rows that change a shape resize the values to match, so the file stays consistent in itself
    // and the loader's own shape check has to catch it. Kernel 5, for example, needs 384 * 128 * 5
    // = 245760 values.
    const Case cases[] = {
        {"a convolution of kernel 5",
         [](std::vector<ValuedWeight> & w) {
             ValuedWeight & c = audio_weights::find_weight(w, "conv2.weight");
             c.weight.shape = {384, 128, 5};
             c.values.resize(384 * 128 * 5, 0.0f);
         },
         "tensor shape mismatch for conv2.weight"},
        {"a missing GRU bias",
         [](std::vector<ValuedWeight> & w) {
             std::erase_if(w, [](const ValuedWeight & v) { return v.weight.name == "gru3.bias_hh_l0"; });
         },
         "missing tensor: gru3.bias_hh_l0"},
        {"a wide activity head",
         [](std::vector<ValuedWeight> & w) {
             ValuedWeight & c = audio_weights::find_weight(w, "vad_dense.weight");
             c.weight.shape = {2, 1536};
             c.values.resize(2 * 1536, 0.0f);
         },
         "tensor shape mismatch for vad_dense.weight"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const ModelFile f(c.change);
        const std::string got = error_message([&] { f.load(); });
        // Only a part of the message is looked for, so the loader may put other text around it;
        // the full message is printed on failure.
        EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
}

}  // namespace test_rnnoise
