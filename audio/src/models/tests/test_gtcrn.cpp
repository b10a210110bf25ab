// GTCRN end to end on the seeded checkpoint of the audio weight writer:
// 20 frames with carried states against the numpy streaming GTCRN of
// gtcrn_reference.py (outputs and the fourteen states after the last
// frame); the whole-waveform call against a session fed the same STFT
// frames; a session's one graph against a graph built afresh per frame,
// byte for byte; lengths; in-place frames; independent sessions, on one thread
// and on two; reset; a cache of the wrong size refused with nothing
// changed; and the loading rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/audio/spectral.h"
#include "models/gtcrn/gtcrn_graph.h"
#include "vad_test_util.h"

namespace test_gtcrn {

using namespace engine::audio;
using audio_test::error_message;
using audio_weights::ValuedWeight;

namespace {

// Writes the weight list into a scratch directory of its own, after an optional edit, and
// remembers the file's path. load() can be called repeatedly and gives a new model per call. An
// empty change is skipped, since calling an empty std::function throws.
struct Checkpoint {
    audio_test::ScratchDir dir;
    std::filesystem::path file;
    explicit Checkpoint(const std::function<void(std::vector<ValuedWeight> &)> & change = {},
                        const std::string & name = audio_weights::kGtcrnCheckpointNames[0]) {
        std::vector<ValuedWeight> w = audio_weights::gtcrn_weights();
        if (change) change(w);
        file = audio_weights::write_gtcrn_checkpoint(dir.path(), name, w);
    }
    GTCRNModel load() const {
        return GTCRNModel::load_from_safetensors(file, {engine::core::BackendType::cpu, 0, 2});
    }
};

// Members are initialised in the order they are declared, so checkpoint has to stand before model,
// whose initialiser loads the file that checkpoint has written.
struct Seeded {
    Checkpoint checkpoint;
    GTCRNModel model = checkpoint.load();
};
// Built at the first call and then shared by the tests of this process, so these weights are
// written and loaded once. Tests may open sessions on this model but must not move from it, as
// later tests would find it empty.
Seeded & seeded() {
    static Seeded s;
    return s;
}


// Speech-like 16 kHz audio: two tones under a slow loudness change, noise.
std::vector<float> noisy_audio(size_t n, uint32_t seed) {
    std::vector<float> v = audio_test::uniform_values(n, seed, -0.05f, 0.05f);
    for (size_t i = 0; i < n; ++i) {
        const float t = float(i) / 16000.0f;
        // The loudness factor 0.3 + 0.2 sin(5t) stays between 0.1 and 0.5, so together with the
        // weaker 2,300 Hz tone and the noise the signal stays within about 0.65 of zero.
        v[i] += (0.3f + 0.2f * std::sin(5.0f * t)) * std::sin(2.0f * 3.14159265f * 300.0f * t) +
                0.1f * std::sin(2.0f * 3.14159265f * 2300.0f * t);
    }
    return v;
}

// Feeds the frames in order, as the session carries its states from one to the next, and gives
// each result a buffer of its own. The session is not reset, so a second call goes on from where
// the first ended.
std::vector<std::vector<float>> run_frames(GTCRNStreamingSession & s, const std::vector<std::vector<float>> & frames) {
    std::vector<std::vector<float>> out;
    for (const std::vector<float> & f : frames) {
        out.emplace_back(size_t(kGTCRNFrameFloats));
        s.process_stft_frame(f.data(), out.back().data());
    }
    return out;
}

// Frame t uses seed + t, so two lists whose seeds lie closer than their count would share frames.
// Seeds 21 and 31 with four frames use 21 to 24 and 31 to 34 and stay apart.
std::vector<std::vector<float>> random_frames(size_t count, uint32_t seed) {
    std::vector<std::vector<float>> frames;
    for (size_t t = 0; t < count; ++t) frames.push_back(audio_test::uniform_values(size_t(kGTCRNFrameFloats), seed + uint32_t(t), -2.0f, 2.0f));
    return frames;
}

}  // namespace

TEST(GTCRN, TwentyFramesMatchNumpyStreaming) {
    const std::vector<std::vector<float>> frames = random_frames(20, 11);
    std::vector<float> flat;
    for (const auto & f : frames) flat.insert(flat.end(), f.begin(), f.end());
    audio_test::ScratchDir dir;
    vad_test::write_f32(dir / "frames.f32", flat);
    const std::vector<double> want = vad_test::numbers(audio_test::run_command(
        std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR + "/gtcrn_reference.py frames " +
        seeded().checkpoint.file.string() + " " + (dir / "frames.f32").string() + " 20"));

    std::unique_ptr<GTCRNStreamingSession> s = seeded().model.create_streaming_session();
    const std::vector<std::vector<float>> out = run_frames(*s, frames);
    std::vector<float> got;
    for (const auto & f : out) got.insert(got.end(), f.begin(), f.end());
    // The states follow the outputs in the order conv_caches, tra_states, inter_states. This must
    // match the order in which the script prints them, as the comparison goes by position alone.
    const GTCRNStreamingSession::State & st = *s->state();
    for (const auto & v : st.conv_caches) got.insert(got.end(), v.begin(), v.end());
    for (const auto & v : st.tra_states) got.insert(got.end(), v.begin(), v.end());
    for (const auto & v : st.inter_states) got.insert(got.end(), v.begin(), v.end());
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0, spread = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
        // The first 20 * 514 = 10,280 values are spectra, which have an input value to be set
        // against; the states behind them have none, and reading flat there would run past its
        // end.
        if (i < 20 * 514) spread = std::max(spread, std::fabs(want[i] - double(flat[i])));
    }
    EXPECT_LT(worst, 1e-4);
    // The mask changes the spectrum: the network is not a pass-through.
    EXPECT_GT(spread, 0.1);
    // Frames differ with history: the last frame's states are not zero.
    EXPECT_NE(st.conv_caches[2], std::vector<float>(5280, 0.0f));
}

TEST(GTCRN, ZeroFrameGivesZeroFrameWhateverTheStates) {
    std::unique_ptr<GTCRNStreamingSession> s = seeded().model.create_streaming_session();
    run_frames(*s, random_frames(5, 3));
    // The five frames before this leave the states filled, and out starts at 7 so that an output
    // left unwritten would fail.
    std::vector<float> zero(size_t(kGTCRNFrameFloats), 0.0f), out(size_t(kGTCRNFrameFloats), 7.0f);
    s->process_stft_frame(zero.data(), out.data());
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(GTCRN, OfflineEqualsSessionSampleForSample) {
    const std::vector<float> x = noisy_audio(16000, 5);
    const MonoAudioResult y = seeded().model.denoise_mono_16k(x);
    EXPECT_EQ(y.sample_rate, 16000);
    ASSERT_EQ(y.samples.size(), 16000u);

    // The same frames through a session, by hand: the square root of the
    // periodic Hann window, centred frames with reflected ends.
    std::vector<float> window(512);
    // The factor 6.2831855 * 0.001953125 is two pi / 512. The window rises from 0 at i = 0 through
    // about 0.707 at 128 to 1 at 256; max keeps a rounding result just below zero out of the
    // square root. The samples are compared exactly further down, so even a rearranged formula
    // that changes a last bit could fail the test.
    for (int i = 0; i < 512; ++i) window[size_t(i)] = std::sqrt(std::max(0.0f, 0.5f - 0.5f * std::cos(float(i) * 6.2831855f * 0.001953125f)));
    STFTConfig c;
    c.n_fft = 512;
    c.hop_length = 256;
    c.win_length = 512;
    const AudioTensor spec = STFT().compute_complex(x, window, 1, 16000, c, 1);
    const int64_t T = spec.shape[2];
    // Centred frames number 1 + 16,000 / 256 in whole numbers, so 1 + 62 = 63.
    ASSERT_EQ(T, 63);
    std::unique_ptr<GTCRNStreamingSession> s = seeded().model.create_streaming_session();
    std::vector<float> enhanced(spec.data.size()), frame(514), out(514);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t k = 0; k < 257; ++k) {
            // The spectrum is stored bin by bin with the frames side by side, while the session
            // wants the 257 complex bins of one frame in a row. For T = 63, bin 2 of frame 5 is at
            // (2 * 63 + 5) * 2 = 262 and goes to frame[4]; its imaginary part goes from 263 to
            // frame[5].
            frame[size_t(2 * k)] = spec.data[size_t((k * T + t) * 2)];
            frame[size_t(2 * k + 1)] = spec.data[size_t((k * T + t) * 2 + 1)];
        }
        s->process_stft_frame(frame.data(), out.data());
        for (int64_t k = 0; k < 257; ++k) {
            enhanced[size_t((k * T + t) * 2)] = out[size_t(2 * k)];
            enhanced[size_t((k * T + t) * 2 + 1)] = out[size_t(2 * k + 1)];
        }
    }
    const AudioTensor want = ISTFT().compute(enhanced, window, 1, 257, T, 16000, c, 1);
    for (size_t i = 0; i < 16000; ++i) ASSERT_EQ(y.samples[i], want.data[i]) << "sample " << i;
    // Equality alone would also hold if both roads passed the audio through, so some sample must
    // move by more than 0.01.
    double diff = 0.0;
    for (size_t i = 0; i < 16000; ++i) diff = std::max(diff, std::fabs(double(y.samples[i]) - x[i]));
    EXPECT_GT(diff, 0.01);
}

// A session's one graph, fed frame after frame with its inputs rebound,
// gives the bytes of a graph built afresh for every frame of a file.
TEST(GTCRN, ReusedFrameGraphEqualsFreshGraphPerFrame) {
    const std::vector<std::vector<float>> frames = random_frames(40, 23);
    std::unique_ptr<GTCRNStreamingSession> s = seeded().model.create_streaming_session();
    const std::vector<std::vector<float>> reused = run_frames(*s, frames);

    // These states start from zero like those of a new session and live outside the loop, since
    // the graph is destroyed after each frame and run updates them in place.
    GTCRNStreamingSession::State fresh;
    fresh.zero();
    for (size_t t = 0; t < frames.size(); ++t) {
        GTCRNFrameGraph graph(*seeded().model.state());
        std::vector<float> out(static_cast<size_t>(kGTCRNFrameFloats));
        graph.run(frames[t].data(), fresh.conv_caches, fresh.tra_states, fresh.inter_states, out.data());
        // memcmp is stricter than comparing floats: it tells -0 from +0.
        ASSERT_EQ(std::memcmp(out.data(), reused[t].data(), out.size() * sizeof(float)), 0) << "frame " << t;
    }
    EXPECT_EQ(fresh.conv_caches, s->state()->conv_caches);
    EXPECT_EQ(fresh.tra_states, s->state()->tra_states);
    EXPECT_EQ(fresh.inter_states, s->state()->inter_states);
}

TEST(GTCRN, Lengths) {
    struct Case {
        size_t samples;
        int64_t frames;
    };
    // Frames number 1 + samples / 256 in whole numbers: 256 gives 2, while 255 and 1 give 1.
    for (const Case c : {Case{256, 2}, Case{255, 1}, Case{1, 1}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> x = noisy_audio(c.samples, 9);
        const MonoAudioResult y = seeded().model.denoise_mono_16k(x);
        EXPECT_EQ(y.samples.size(), c.samples);
        EXPECT_EQ(y.sample_rate, 16000);
        for (float v : y.samples) EXPECT_TRUE(std::isfinite(v));
        // A single sample is held to the length, rate and finiteness checks above; the direct
        // transform is called from two samples up. A window of ones will do, as its values do not
        // affect the frame count.
        if (c.samples >= 2) {
            STFTConfig cfg;
            cfg.n_fft = 512;
            cfg.hop_length = 256;
            cfg.win_length = 512;
            EXPECT_EQ(STFT().compute_complex(x, std::vector<float>(512, 1.0f), 1, int64_t(c.samples), cfg, 1).shape[2],
                      c.frames);
        }
    }
    EXPECT_EQ(error_message([] { seeded().model.denoise_mono_16k({}); }), "GTCRN waveform input is empty");
}

TEST(GTCRN, SessionsInPlaceResetAndIndependence) {
    const std::vector<std::vector<float>> a = random_frames(4, 21), b = random_frames(4, 31);
    std::unique_ptr<GTCRNStreamingSession> s1 = seeded().model.create_streaming_session();
    std::unique_ptr<GTCRNStreamingSession> s2 = seeded().model.create_streaming_session();
    const auto alone_a = run_frames(*s1, a);
    s1->reset();
    // Interleaved with another session, in place: the same frames.
    for (size_t t = 0; t < a.size(); ++t) {
        // fa serves as input and output at once, so it is a copy and a[t] stays as it was. s2
        // advances between the steps of s1, so a state shared by the two would show up as a
        // difference from alone_a.
        std::vector<float> fa = a[t], fb = b[t], ob(514);
        s1->process_stft_frame(fa.data(), fa.data());
        s2->process_stft_frame(fb.data(), ob.data());
        EXPECT_EQ(fa, alone_a[t]) << "frame " << t;
    }
    std::unique_ptr<GTCRNStreamingSession> fresh = seeded().model.create_streaming_session();
    s2->reset();
    EXPECT_EQ(run_frames(*s2, b), run_frames(*fresh, b));

    // Moving empties the session that s1 still points to, so the pointer stays valid and its calls
    // are refused.
    GTCRNStreamingSession moved(std::move(*s1));
    std::vector<float> f(514, 0.0f);
    EXPECT_EQ(error_message([&] { s1->process_stft_frame(f.data(), f.data()); }),
              "GTCRN streaming session is not initialized");
    EXPECT_EQ(error_message([&] { s1->reset(); }), "GTCRN streaming session is not initialized");
    // A null frame pointer is refused with the same words, although moved has taken over the
    // state.
    EXPECT_EQ(error_message([&] { moved.process_stft_frame(nullptr, f.data()); }),
              "GTCRN streaming session is not initialized");
    EXPECT_EQ(error_message([] { GTCRNStreamingSession s(nullptr); }), "GTCRN streaming session requires model state");
}

TEST(GTCRN, WrongCacheSizeRefusedWithNothingChanged) {
    std::unique_ptr<GTCRNStreamingSession> s = seeded().model.create_streaming_session();
    // Two frames fill the states first, so that a refusal that cleared them would be noticed.
    run_frames(*s, random_frames(2, 41));
    GTCRNStreamingSession::State & st = *s->state();
    st.conv_caches[5].resize(1055);
    // The copies are taken after the resize, so the wrong-sized cache itself must also come
    // through the refused call unchanged. out is filled with 3 to show that no output is written.
    const auto caches = st.conv_caches;
    const auto tras = st.tra_states;
    const auto inters = st.inter_states;
    std::vector<float> in = audio_test::uniform_values(514, 5, -1.0f, 1.0f), out(514, 3.0f);
    EXPECT_NE(error_message([&] { s->process_stft_frame(in.data(), out.data()); }).find("write_tensor_f32 value count"),
              std::string::npos);
    EXPECT_EQ(st.conv_caches, caches);
    EXPECT_EQ(st.tra_states, tras);
    EXPECT_EQ(st.inter_states, inters);
    EXPECT_EQ(out, std::vector<float>(514, 3.0f));
}

TEST(GTCRN, SessionsOnTwoThreadsEqualSequentialRuns) {
    const std::vector<std::vector<float>> a = random_frames(6, 51), b = random_frames(6, 61);
    std::unique_ptr<GTCRNStreamingSession> s1 = seeded().model.create_streaming_session();
    std::unique_ptr<GTCRNStreamingSession> s2 = seeded().model.create_streaming_session();
    const auto want_a = run_frames(*s1, a), want_b = run_frames(*s2, b);
    s1->reset();
    s2->reset();
    // Each thread touches one session and one result list, while both sessions come from the same
    // model and may run at the same time. The results are read after both joins.
    std::vector<std::vector<float>> got_a, got_b;
    std::thread t1([&] { got_a = run_frames(*s1, a); });
    std::thread t2([&] { got_b = run_frames(*s2, b); });
    t1.join();
    t2.join();
    EXPECT_EQ(got_a, want_a);
    EXPECT_EQ(got_b, want_b);
}

TEST(GTCRN, Loading) {
    for (const char * name : audio_weights::kGtcrnCheckpointNames) {
        SCOPED_TRACE(name);
        const Checkpoint c({}, name);
        EXPECT_EQ(c.load().state()->checkpoint_path, c.file.string());
    }
    struct Case {
        const char * name;
        std::function<void(std::vector<ValuedWeight> &)> change;
        std::string error;  // empty: loads
    };
    // The name is captured by value, because the returned function runs after drop has returned. A
    // name that matches nothing removes nothing.
    const auto drop = [](const std::string & n) {
        return [n](std::vector<ValuedWeight> & w) {
            std::erase_if(w, [&](const ValuedWeight & v) { return v.weight.name == n; });
        };
    };
    // An empty error means that the load must succeed. The transposed bank has as many values as
    // before, 192 * 64 being equal to 64 * 192, so the shape alone gives it away.
    const Case cases[] = {
        {"extra tensors are ignored",
         [](std::vector<ValuedWeight> & w) { w.push_back(audio_weights::scaled({"extra.weight", "F32", {3, 4}}, 1.0f)); },
         ""},
        {"the last block's slope may be missing", drop("decoder.de_convs.4.act.weight"), ""},
        {"F16 tensors are read as floats",
         [](std::vector<ValuedWeight> & w) { audio_weights::find_weight(w, "dpgrnn1.intra_fc.bias").weight.dtype = "F16"; },
         ""},
        {"a transposed ERB bank",
         [](std::vector<ValuedWeight> & w) { audio_weights::find_weight(w, "erb.erb_fc.weight").weight.shape = {192, 64}; },
         "tensor shape mismatch for erb.erb_fc.weight"},
        {"a missing tensor", drop("dpgrnn2.inter_ln.bias"), "missing tensor: dpgrnn2.inter_ln.bias"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const Checkpoint ck(c.change);
        const std::string got = error_message([&] { ck.load(); });
        if (c.error.empty()) {
            EXPECT_EQ(got, "(no exception)");
        } else {
            EXPECT_NE(got.find(c.error), std::string::npos) << got;
        }
    }
    // Without a backend argument the weights go to the CPU.
    EXPECT_EQ(GTCRNModel::load_from_safetensors(seeded().checkpoint.file).state()->backend_type,
              engine::core::BackendType::cpu);
    EXPECT_EQ(error_message([] { GTCRNModel m(nullptr); }), "GTCRN model requires state");
    // This model is loaded separately because it is moved from; doing that to the shared one would
    // break other tests. The emptied m then refuses both calls.
    GTCRNModel m = seeded().checkpoint.load();
    GTCRNModel n(std::move(m));
    EXPECT_EQ(error_message([&] { m.create_streaming_session(); }), "GTCRN model is not initialized");
    EXPECT_EQ(error_message([&] { m.denoise_mono_16k({0.5f}); }), "GTCRN model is not initialized");
}

}  // namespace test_gtcrn
