// The LTX audio decoder against the numpy path of
// tests/reference/ltx_audio_reference.py, which reads the same fixture files
// (halden's fixture writer, "ltx-2.5-avae" with the bandwidth extension and
// "ltx-2.5-avae-16k" without) and computes every convolution and transposed
// convolution as explicit sums over its taps: the mel, the 16 kHz waveform,
// the 48 kHz output and the extension's log-mel. The decoder's causality,
// the activation's length, the per-channel transposed convolution, the
// resampling filter and its skip path are held to plain loops and known
// values; detection and the load refusals to name-and-shape maps.
#include "block_test_util.h"
#include "dv_test_support.h"
#include "fixture_run.h"
#include "halden_fixtures.h"

#include "model/diffusion/ltxv/ltxv_blocks.h"
#include "model/vae/ltx_audio_decoder.h"
#include "model/vae/ltx_audio_snake.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace ltx_audio_test {

using dv_test::LogCapture;
using LTXV::LTXAudioVAEConfig;
using LTXV::LTXAudioVAERunner;

// Starts from zero, so an empty tensor gives 0. The callers use the result both as a peak level
// and as the scale that their tolerances are multiplied by.
float max_abs(const dv::Tensor<float> & t) {
    float m = 0;
    for (int64_t i = 0; i < t.numel(); ++i) {
        m = std::max(m, std::fabs(t[i]));
    }
    return m;
}

// Largest difference over the first n values of each.
float max_diff(const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
    // A length mismatch is recorded but does not stop the test, so the loop below runs only to the
    // shorter length and stays inside both tensors.
    EXPECT_EQ(a.numel(), b.numel());
    float m = 0;
    for (int64_t i = 0; i < std::min(a.numel(), b.numel()); ++i) {
        m = std::max(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

// One loaded decoder per object. The constructor writes or finds the fixture file and loads the
// weights; each later call to run builds a new graph over those same weights, and reference points
// the numpy script at the same file.
struct AudioRun : dv_test::FixtureRun<LTXAudioVAERunner> {
    std::string set;
    // the set written once per program (the extension's file is large)
    explicit AudioRun(const std::string & set_name) : set(set_name) {
        // The path is kept because reference passes it to the script, so both sides read identical
        // weights.
        path = block_test::fixture_set_file(set, set + ".safetensors");
        // The order matters: the runner is built from the storage map that this call fills, and
        // the weights can be loaded only once the runner exists.
        EXPECT_TRUE(loader.init_from_file(path, ""));
        vae = std::make_unique<LTXAudioVAERunner>(cpu, loader.tensor_storage_map, "", manager);
        EXPECT_TRUE(load_weights());
    }

    // One graph over the loaded weights: input [ne] from data, build -> out.
    dv::Tensor<float> run(const dv::Tensor<float> & input,
                          const std::function<dade_tensor *(DADERunnerContext *, dade_tensor *)> & build,
                          int threads = 4) {
        // The input tensor is created inside the callback because it belongs to the compute
        // context of the graph being built. The lambda holds input and build by reference, which
        // is sound since compute finishes before run returns.
        auto get_graph = [&]() -> dade_cgraph * {
            const std::vector<int64_t> & e = input.shape();
            // Dimensions the input lacks stay 1, so a [1600, 2] waveform enters the graph as
            // [1600, 2, 1, 1]. The array has four slots, so an input may have at most four
            // dimensions.
            int64_t ne[4] = { 1, 1, 1, 1 };
            for (size_t i = 0; i < e.size(); ++i) {
                ne[i] = e[i];
            }
            dade_tensor * x = dade_new_tensor_4d(vae->compute_ctx, DADE_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
            vae->set_backend_tensor_data(x, input.data());
            dade_cgraph *     gf  = vae->new_graph_custom(655360);
            DADERunnerContext ctx = vae->get_context(gf);
            dade_build_forward_expand(gf, build(&ctx, x));
            return gf;
        };
        std::optional<dv::Tensor<float>> out = vae->compute(get_graph, threads, false);
        EXPECT_TRUE(out.has_value());
        // A failed compute is recorded above and comes back as an empty tensor, so the caller's
        // own shape or length check fails too instead of an empty optional being read.
        return out ? std::move(*out) : dv::Tensor<float>();
    }

    // Runs the decoder alone, without the vocoder. ne[1] is the number of latent frames T, and the
    // requested mel length is 4T - 3: 25 latent frames ask for 97 mel frames, and a single one
    // asks for 1. The bin count is fixed at 64, which fits the fixtures' 16 latent bins.
    dv::Tensor<float> mel(const dv::Tensor<float> & z) {
        return run(z, [&](DADERunnerContext * ctx, dade_tensor * x) {
            auto & dec = *LTXV::child_block<LTXV::AudioDecoder>(vae->model, "audio_vae.decoder");
            return dec.forward(ctx, x, vae->model.params["audio_vae.per_channel_statistics.mean-of-means"],
                               vae->model.params["audio_vae.per_channel_statistics.std-of-means"],
                               4 * x->ne[1] - 3, 64);
        });
    }

    // Runs the script in one mode (the tests use "model" and "logmel") with a length and a seed,
    // and expects exactly one case back. With none, an empty case is returned, so the vector is
    // not indexed out of range.
    const dv_test::RefCase reference(const std::string & mode, int n, int seed) {
        std::vector<dv_test::RefCase> cases = dv_test::reference_cases(
            "ltx_audio_reference.py", mode + " '" + path + "' " + std::to_string(n) + " " + std::to_string(seed));
        EXPECT_EQ(cases.size(), 1u);
        return cases.empty() ? dv_test::RefCase{} : cases[0];
    }
};

// Appends a batch dimension of one at the end: [16, 25, 8] becomes [16, 25, 8, 1]. The tensor is
// taken by value, so the reference's own copy keeps its shape.
dv::Tensor<float> with_batch(dv::Tensor<float> z) {
    z.unsqueeze_(size_t(z.dim()));
    return z;
}

// [16, 25, 8] through decoder, vocoder and extension against numpy's chain,
// and the decoder and vocoder over numpy's input to each (the extension
// alone: LogMelAndExtensionMatchNumpy). The decoder's 2-D convolutions
// run with F32 weights and patches (in half precision the mel was 1e-3 of
// its scale off and the chain 1e-2), so the mel is held to 1e-5 of its
// scale and the vocoder and the whole chain to 1e-4 of theirs. Without the
// extension tensors (the 16k file holds the same decoder and vocoder: a
// fixture value is a function of the seed and the name) the same latent
// gives numpy's 16 kHz waveform.
TEST(LtxAudioVae, DecodesLikeTheNumpyChain) {
    // The expected lengths follow from the latent's 25 frames: 4 * 25 - 3 = 97 mel frames, 160
    // samples each, make 15520 samples at 16 kHz, and the extension triples that to 46560 at 48
    // kHz.
    struct Case {
        const char * set;
        int64_t      samples;
        int32_t      rate;
        const char * label;
    };
    // Declared outside the loop so that the numpy chain runs once and both sets are compared with
    // the same case.
    dv_test::RefCase ref;
    // The set with the extension has to come first. The reference is computed from the first file,
    // and only a chain with the extension yields "out" as well as the "wave" that the second set
    // is compared with.
    for (const Case c : { Case{ "ltx-2.5-avae", 46560, 48000, "out" }, Case{ "ltx-2.5-avae-16k", 15520, 16000, "wave" } }) {
        SCOPED_TRACE(c.set);
        AudioRun run(c.set);
        if (ref.tensors.empty()) {
            ref = run.reference("model", 25, 7);
        }
        const dv::Tensor<float> & want = ref.tensor(c.label);
        const dv::Tensor<float>   got  = run.vae->decode(4, with_batch(ref.tensor("z")));
        ASSERT_EQ(got.shape(), (std::vector<int64_t>{ c.samples, 2, 1, 1 }));
        EXPECT_EQ(run.vae->output_sample_rate(), c.rate);
        const float scale = max_abs(want);
        // Rules out a near-silent reference, against which a decoder that outputs nothing could
        // seem to agree.
        EXPECT_GT(scale, 0.1f);
        EXPECT_LE(max_diff(got, want), 1e-4f * scale);
        // Samples must stay within full scale, whatever the reference holds.
        EXPECT_LE(max_abs(got), 1.0f);

        if (!run.vae->config.has_bwe) {
            EXPECT_EQ(ref.tensor("out").numel(), 46560 * 2);  // numpy's chain took the extension
            continue;  // the decoder and vocoder pieces are the other file's
        }
        const dv::Tensor<float> & mel_want = ref.tensor("mel");
        const dv::Tensor<float>   mel      = run.mel(with_batch(ref.tensor("z")));
        // The shape is bins, frames, audio channels. It is asserted before the values because a
        // mismatch would make the comparison below meaningless.
        ASSERT_EQ(mel.shape(), (std::vector<int64_t>{ 64, 97, 2 }));
        EXPECT_LE(max_diff(mel, mel_want), 1e-5f * max_abs(mel_want));

        const dv::Tensor<float> & wave_want = ref.tensor("wave");
        const dv::Tensor<float>   wave      = run.run(mel_want, [&](DADERunnerContext * ctx, dade_tensor * m) {
            return LTXV::child_block<LTXV::Vocoder>(run.vae->model, "vocoder.vocoder")->forward(ctx, m);
        });
        EXPECT_LE(max_diff(wave, wave_want), 1e-4f * max_abs(wave_want));

    }
}

// A later latent frame never reaches an earlier mel frame; T = 1 gives one
// mel frame and 160 samples.
TEST(LtxAudioVae, DecoderIsCausalInTime) {
    AudioRun          run("ltx-2.5-avae-16k");
    const int64_t     T = 6;
    // Frequency varies fastest, then time, then the latent channel, so element (f, t, c) sits at
    // (c * T + t) * 16 + f. The sine fill makes neighbouring values differ, so mixed-up frames
    // would change the result.
    dv::Tensor<float> z({ 16, T, 8, 1 });
    for (int64_t i = 0; i < z.numel(); ++i) {
        z[i] = std::sin(0.37f * float(i));
    }
    const dv::Tensor<float> base = run.mel(z);
    ASSERT_EQ(base.shape(1), 4 * T - 3);
    // Probes an early, a middle and the last latent frame. With T = 6 there are 21 mel frames, of
    // which the first 1, 9 and 17 must stay untouched for k = 1, 3 and 5.
    for (int64_t k : { 1, 3, 5 }) {
        dv::Tensor<float> changed = z;
        for (int64_t c = 0; c < 8; ++c) {
            for (int64_t f = 0; f < 16; ++f) {
                // Shifts the whole latent frame k, in each channel and bin, and leaves the other
                // frames as they were.
                changed[(c * T + k) * 16 + f] += 1.5f;
            }
        }
        const dv::Tensor<float> m = run.mel(changed);
        bool later_moved          = false;
        for (int64_t ch = 0; ch < 2; ++ch) {
            for (int64_t t = 0; t < 4 * T - 3; ++t) {
                for (int64_t f = 0; f < 64; ++f) {
                    const int64_t i = (ch * (4 * T - 3) + t) * 64 + f;
                    // Latent frame 0 makes one mel frame and each later one makes four, so frame k
                    // first shows at mel frame 4k - 3: k = 3 begins at frame 9. Earlier frames
                    // must be exactly equal, not just close, because none of their inputs changed.
                    if (t < 4 * k - 3) {
                        ASSERT_EQ(m[i], base[i]) << "k " << k << " frame " << t;
                    } else {
                        // Without this a decoder that ignores its input would pass, since the
                        // frames before the change would match trivially.
                        later_moved = later_moved || m[i] != base[i];
                    }
                }
            }
        }
        EXPECT_TRUE(later_moved) << k;
    }
    // Only shapes are checked with this latent, so its values do not matter. The single frame
    // takes 4T - 3 to its smallest value, 1.
    dv::Tensor<float> one({ 16, 1, 8, 1 });
    EXPECT_EQ(run.mel(one).shape(1), 1);
    EXPECT_EQ(run.vae->decode(2, one).shape(), (std::vector<int64_t>{ 160, 2, 1, 1 }));
}

// Tests the extension apart from the decoder and vocoder by feeding it a waveform from the
// reference: first the log-mel it computes from the samples, then its full output. A failure in
// only the second check points past the log-mel, to the generator or the skip path.
TEST(LtxAudioVae, LogMelAndExtensionMatchNumpy) {
    AudioRun                 run("ltx-2.5-avae");
    const dv_test::RefCase   ref = run.reference("logmel", 1600, 3);
    const dv::Tensor<float> got  = run.run(ref.tensor("x"), [&](DADERunnerContext * ctx, dade_tensor * x) {
        return LTXV::bwe_log_mel(ctx, x, run.vae->model.params["vocoder.mel_stft.stft_fn.forward_basis"],
                                 run.vae->model.params["vocoder.mel_stft.mel_basis"], 80);
    });
    const dv::Tensor<float> & want = ref.tensor("logmel");
    // With a step of 80 samples, 1600 samples give 20 frames; at 64 bins and two channels that
    // makes 2560 values.
    ASSERT_EQ(got.numel(), 64 * 20 * 2);
    EXPECT_LE(max_diff(got, want), 2e-5f * max_abs(want));

    // the whole extension over the same waveform: generator plus skip
    const dv::Tensor<float> out = run.run(ref.tensor("x"), [&](DADERunnerContext * ctx, dade_tensor * w) {
        // The resampling filter is held by the runner as plain floats and enters each graph as an
        // input, so it needs a tensor in that graph's compute context. The size 43 must match the
        // length of bwe_filter.
        dade_tensor * f = dade_new_tensor_1d(run.vae->compute_ctx, DADE_TYPE_F32, 43);
        run.vae->set_backend_tensor_data(f, run.vae->bwe_filter.data());
        return run.vae->model.extend_bandwidth(ctx, w, f);
    });
    const dv::Tensor<float> & extended = ref.tensor("extended");
    // Three output samples for each input sample, in two channels.
    ASSERT_EQ(out.numel(), 3 * 1600 * 2);
    EXPECT_GT(max_abs(extended), 0.1f);
    EXPECT_LE(max_diff(out, extended), 1e-4f * max_abs(extended));
}

// Pins the filter's shape by its properties: odd length, exact symmetry about tap 21, known values
// at and beside the centre, and ends that vanish. A change of window, cutoff or centring would
// move at least one of these.
TEST(LtxAudioVae, ResamplingFilterHasItsKnownTaps) {
    const std::vector<float> taps = LTXV::bwe_resampling_filter(3);
    ASSERT_EQ(taps.size(), 43u);
    double sum = 0;
    for (size_t i = 0; i < taps.size(); ++i) {
        // Exact equality is intended, since a symmetric filter delays all frequencies alike. Index
        // 42 - i mirrors about the centre, so tap 20 pairs with tap 22.
        EXPECT_EQ(taps[i], taps[42 - i]) << i;
        sum += taps[i];
    }
    EXPECT_NEAR(taps[21], 0.33f, 1e-7);
    EXPECT_NEAR(taps[20], 0.2719, 1e-4);
    EXPECT_NEAR(taps[22], 0.2719, 1e-4);
    // The three outermost taps on each side are zero up to rounding.
    for (size_t i : { 0, 1, 2, 40, 41, 42 }) {
        EXPECT_LT(std::fabs(taps[i]), 1e-34f) << i;
    }
    // The taps are not normalised to a sum of one. The slight excess is part of the expected
    // filter, so rescaling them would fail here.
    EXPECT_NEAR(sum, 1.0005, 1e-4);
}

// A 16 kHz sine through the skip path is the 48 kHz sine of the same
// frequency (away from the replicated ends); a length that is not a
// multiple of 80 comes back exactly three times as long.
TEST(LtxAudioVae, SkipPathResamplesASine) {
    AudioRun                 run("ltx-2.5-avae");
    const std::vector<float> taps = LTXV::bwe_resampling_filter(3);
    const int64_t            S    = 800;
    dv::Tensor<float>        x({ S, 2 });
    // The channels carry 440 Hz and 880 Hz, so swapped or mixed channels would show as a large
    // error.
    for (int64_t c = 0; c < 2; ++c) {
        for (int64_t n = 0; n < S; ++n) {
            x[c * S + n] = 0.5f * float(std::sin(2 * M_PI * 440.0 * (c + 1) * double(n) / 16000.0));
        }
    }
    dv::Tensor<float> filter({ 43 });
    std::copy(taps.begin(), taps.end(), filter.data());
    const dv::Tensor<float> y = run.run(x, [&](DADERunnerContext * ctx, dade_tensor * w) {
        dade_tensor * f = dade_new_tensor_1d(run.vae->compute_ctx, DADE_TYPE_F32, 43);
        run.vae->set_backend_tensor_data(f, filter.data());
        return LTXV::bwe_skip(ctx, w, f, 3);
    });
    ASSERT_EQ(y.numel(), 3 * S * 2);
    float worst = 0;
    for (int64_t c = 0; c < 2; ++c) {
        // Leaves out 60 output samples at each end, which is 20 input samples, because there the
        // filter reads replicated edge values instead of the sine.
        for (int64_t m = 60; m < 3 * S - 60; ++m) {
            // Output sample m has to lie at the time of input sample m / 3, with no delay: m = 300
            // and n = 100 both fall at 6.25 ms. An offset of even one sample would exceed the
            // bound for these frequencies.
            const double want = 0.5 * std::sin(2 * M_PI * 440.0 * (c + 1) * double(m) / 48000.0);
            worst             = std::max(worst, float(std::fabs(y[c * 3 * S + m] - want)));
        }
    }
    // The bound is one percent of the sine's amplitude of 0.5.
    EXPECT_LT(worst, 5e-3f);

    // through the whole extension: 1000 samples (not a multiple of 80)
    dv::Tensor<float> odd({ 1000, 2, 1, 1 });
    // 1000 is 12 * 80 + 40, so the last step of the log-mel is only half filled. The output must
    // still be 3000 samples per channel, with nothing left over from padding or rounding up.
    for (int64_t i = 0; i < odd.numel(); ++i) {
        odd[i] = 0.3f * std::sin(0.05f * float(i));
    }
    const dv::Tensor<float> out = run.run(odd, [&](DADERunnerContext * ctx, dade_tensor * w) {
        dade_tensor * f = dade_new_tensor_1d(run.vae->compute_ctx, DADE_TYPE_F32, 43);
        run.vae->set_backend_tensor_data(f, filter.data());
        return run.vae->model.extend_bandwidth(ctx, w, f);
    });
    EXPECT_EQ(out.numel(), 3000 * 2);
    EXPECT_LE(max_abs(out), 1.0f);
}

// Activation1D keeps the length and equals the plain loop of its four steps.
TEST(LtxAudioVae, ActivationKeepsLengthAndMatchesPlainLoop) {
    AudioRun               run("ltx-2.5-avae-16k");
    auto &                 act = *LTXV::child_block<LTXV::Activation1D>(
        *LTXV::child_block<LTXV::Vocoder>(run.vae->model, "vocoder.vocoder"), "act_post");
    const int64_t          C   = act.channels;
    // Both resampling filters have twelve taps, hence the 48 bytes read below, while alpha and
    // beta hold one value per channel. They are read back from the loaded weights, so the plain
    // loop uses the numbers the graph uses.
    std::vector<float>     up(12), down(12), alpha(static_cast<size_t>(C)), beta(static_cast<size_t>(C));
    dade_backend_tensor_get(act.params["upsample.filter"], up.data(), 0, 48);
    dade_backend_tensor_get(act.params["downsample.lowpass.filter"], down.data(), 0, 48);
    auto & snake = *LTXV::child_block<LTXV::SnakeBeta1D>(act, "act");
    dade_backend_tensor_get(snake.params["alpha"], alpha.data(), 0, size_t(C) * 4);
    dade_backend_tensor_get(snake.params["beta"], beta.data(), 0, size_t(C) * 4);
    // Lengths 1 and 2 are shorter than the five samples of padding on each side, so nearly all
    // that the filters read there is a repeated edge sample.
    for (int64_t T : { 1, 2, 97 }) {
        dv::Tensor<float> x({ T, C, 1, 1 });
        for (int64_t i = 0; i < x.numel(); ++i) {
            x[i] = std::cos(0.7f * float(i));
        }
        const dv::Tensor<float> y = run.run(x, [&](DADERunnerContext * ctx, dade_tensor * in) { return act.forward(ctx, in); });
        ASSERT_EQ(y.shape(0), T);
        for (int64_t c = 0; c < C; ++c) {
            // Reading outside the signal returns its first or last sample, which stands in for the
            // replicated padding.
            auto at = [&](int64_t t) { return double(x[c * T + std::clamp<int64_t>(t, 0, T - 1)]); };
            std::vector<double> u(size_t(2 * T));
            for (int64_t n = 0; n < 2 * T; ++n) {
                // the ×2 transposed convolution over the padded signal, kept from 15
                double s = 0;
                for (int64_t j = 0; j < 12; ++j) {
                    // m is a position in the signal after a zero is put between samples, so only
                    // even m contribute and m / 2 indexes the signal padded by five. For n = 0,
                    // tap 1 gives m = 14, padded index 7, sample 2; tap 11 gives m = 4, padded
                    // index 2, sample -3, which clamps to sample 0.
                    const int64_t m = n + 15 - j;
                    if (m >= 0 && m % 2 == 0 && m / 2 < T + 10) {
                        s += up[size_t(j)] * at(m / 2 - 5);
                    }
                }
                // Only six of the twelve taps meet a real sample for a given output, the others
                // falling on inserted zeros. Doubling restores the level.
                s *= 2;
                // Snake-beta at the doubled rate: s + sin²(s * e^alpha) / (e^beta + 1e-9). The
                // weights hold logarithms, so both are exponentiated, and the small term keeps the
                // divisor above zero for a very negative beta.
                u[size_t(n)] = s + std::pow(std::sin(s * std::exp(double(alpha[size_t(c)]))), 2) /
                                       (std::exp(double(beta[size_t(c)])) + 1e-9);
            }
            for (int64_t n = 0; n < T; ++n) {
                double s = 0;
                for (int64_t j = 0; j < 12; ++j) {
                    // Halves the rate again: output n weighs the positions 2n - 5 to 2n + 6,
                    // clamped to the ends. For n = 0 the positions -5 to -1 all read u[0].
                    s += down[size_t(j)] * u[size_t(std::clamp<int64_t>(2 * n + j - 5, 0, 2 * T - 1))];
                }
                ASSERT_NEAR(y[c * T + n], s, 2e-5 * (1 + std::fabs(s))) << "T " << T << " c " << c << " n " << n;
            }
        }
    }
}

// The activation's one node against its steps as separate nodes, byte for
// byte: a one-channel and a 32-channel activation, lengths from one sample
// to past two spans of the node (2048 outputs), one to eight threads, a
// signal with zeros, both signs and arguments past the sine's reduction
// bound.
TEST(LtxAudioVae, ActivationNodeGivesTheStepsBits) {
    AudioRun run("ltx-2.5-avae-16k");
    auto &   vocoder = *LTXV::child_block<LTXV::Vocoder>(run.vae->model, "vocoder.vocoder");
    auto &   amp     = *LTXV::child_block<LTXV::AMPBlock1>(vocoder, "resblocks.0");
    // The raw pointers are borrowed from blocks that the model in run owns, so run must outlive
    // the loop.
    for (LTXV::Activation1D * act_at : { LTXV::child_block<LTXV::Activation1D>(vocoder, "act_post").get(),
                                         LTXV::child_block<LTXV::Activation1D>(amp, "acts1.1").get() }) {
        auto & act = *act_at;
        SCOPED_TRACE(act.channels);
        // The last three lengths sit around the node's span of 2048 outputs: exactly one span, one
        // sample more, and two spans plus five. Errors at a span's border, where neighbouring
        // spans need each other's samples, would appear there.
        for (int64_t T : { 1, 2, 3, 7, 97, 2048, 2049, 4101 }) {
            dv::Tensor<float> x({ T, act.channels, 1, 1 });
            for (int64_t i = 0; i < x.numel(); ++i) {
                // Each eleventh sample is zero, and one in 97 is scaled by 9000 to force the
                // sine's large-argument path. At i = 5 the value is about 26000, right beside
                // ordinary samples of at most 3.
                x[i] = i % 11 == 0 ? 0.0f : 3.0f * std::sin(0.37f * float(i)) * (i % 97 == 5 ? 9.0e3f : 1.0f);
            }
            // The separate steps run once per length with the default four threads, and that one
            // result is the standard for each thread count below.
            const dv::Tensor<float> steps = run.run(x, [&](DADERunnerContext * ctx, dade_tensor * in) {
                return act.forward_steps(ctx, in);
            });
            ASSERT_EQ(steps.numel(), x.numel());
            for (int threads : { 1, 2, 3, 8 }) {
                const dv::Tensor<float> node = run.run(
                    x, [&](DADERunnerContext * ctx, dade_tensor * in) { return act.forward(ctx, in); }, threads);
                ASSERT_EQ(node.numel(), x.numel());
                for (int64_t i = 0; i < x.numel(); ++i) {
                    // Compares bit patterns because a float comparison would treat 0 and -0 as
                    // equal and would reject two identical NaNs.
                    uint32_t got = 0, want = 0;
                    std::memcpy(&got, &node[i], 4);
                    std::memcpy(&want, &steps[i], 4);
                    ASSERT_EQ(got, want) << "T " << T << " threads " << threads << " at " << i << ": " << node[i]
                                         << " against " << steps[i];
                }
            }
        }
    }
}

// The twelve-tap chain against a plain double loop, and its AVX2 form byte
// for byte against the portable form: lengths that leave tails of every
// size, rows read at offsets, a scale of one and two.
TEST(LtxAudioVae, ResampleChainFormsAgree) {
    // The vector form is called only if the processor has both features; otherwise its
    // instructions would fault.
    const bool         fast = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // 200 samples cover the furthest read: the longest length, 187, with the last row's offset of
    // 11 reaches index 186 + 11 = 197. Longer lengths in the list below would need a longer
    // signal.
    std::vector<float> signal(200), w(LTXV::kResampleTaps);
    for (size_t i = 0; i < signal.size(); ++i) {
        signal[i] = std::sin(0.61f * float(i) + 0.2f) * (1.0f + 0.1f * float(i % 7));
    }
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = 0.3f * std::cos(0.9f * float(i)) - 0.05f;
    }
    for (int64_t n : { 1, 7, 8, 9, 15, 16, 17, 31, 100, 187 }) {
        for (float scale : { 1.0f, 2.0f }) {
            const float * src[LTXV::kResampleTaps];
            for (int i = 0; i < LTXV::kResampleTaps; ++i) {
                // Row i starts i samples into the signal, so output k is the sum of signal[k + i]
                // * w[i]. The offsets also give the vector form rows that are not aligned.
                src[i] = signal.data() + i;
            }
            std::vector<float> portable(static_cast<size_t>(n)), vector(static_cast<size_t>(n));
            LTXV::resample_chain_portable(src, w.data(), scale, portable.data(), n);
            for (int64_t k = 0; k < n; ++k) {
                double want = 0;
                for (int i = 0; i < LTXV::kResampleTaps; ++i) {
                    want += double(signal[size_t(k + i)]) * double(w[size_t(i)]);
                }
                // The bound grows with the scale and with the sum, and the added one keeps it
                // usable where the terms cancel to nearly zero.
                ASSERT_NEAR(portable[size_t(k)], scale * want, 1e-6 * scale * (1.0 + std::fabs(want))) << n << " " << k;
            }
#if defined(__x86_64__) || defined(__i386__)
            if (fast) {
                LTXV::resample_chain_avx2(src, w.data(), scale, vector.data(), n);
                EXPECT_EQ(std::memcmp(vector.data(), portable.data(), size_t(n) * sizeof(float)), 0) << n;
            }
#endif
        }
    }
    // Skipping comes last so that the portable form is still checked on such a machine, while the
    // report shows that the comparison did not take place.
    if (!fast) {
        GTEST_SKIP() << "no AVX2 and FMA here: the vector form was not compared";
    }
}

// The fused Snake-beta row kernel against a plain double loop, and its
// AVX2 form byte for byte against the portable form: lengths that leave
// tails of every size, an argument past the reduction's bound inside a
// group of eight, NaN and infinity (both go to the C library's sinf).
TEST(LtxAudioVae, SnakeKernelFormsAgree) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // a multiplies the sample inside the sine and b divides the squared sine, giving x + sin²(a *
    // x) / b. Both arrive ready for use, with the exponentials already taken.
    struct Case {
        const char * name;
        int64_t      n;
        float        a, b;
        int64_t      odd_at;  // where odd_value replaces the signal, or -1
        float        odd_value;
    };
    // The lengths are chosen around groups of eight: 7 is all tail, 8 has none, 9 and 17 leave one
    // sample, 15 leaves seven. In the 17-sample cases index 5 lies inside the first group and
    // index 16 is the lone tail sample, so a large argument is tried on both paths.
    const Case cases[] = {
        { "one sample", 1, 1.0f, 1.0f + 1e-9f, -1, 0 },
        { "seven: all tail", 7, 0.3f, 0.5f, -1, 0 },
        { "one group", 8, 7.5f, 3.0f, -1, 0 },
        { "a group and one", 9, 1.0f, 1.0f, -1, 0 },
        { "two groups less one", 15, 2.0f, 0.25f, -1, 0 },
        { "odd and long", 1001, 1.7f, 1.3f, -1, 0 },
        { "large arguments", 97, 600.0f, 1.0f, -1, 0 },
        { "past the bound in a group", 17, 1.0f, 1.0f, 5, 3.0e4f },
        { "past the bound in the tail", 17, 1.0f, 2.0f, 16, -2.0e5f },
        { "NaN", 24, 1.0f, 1.0f, 9, nan },
        { "infinity", 24, 1.0f, 1.0f, 3, inf },
    };
    const bool avx2 = __builtin_cpu_supports("avx2");
    for (const Case & t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<float> x(size_t(t.n)), portable(size_t(t.n)), fast(size_t(t.n));
        for (int64_t i = 0; i < t.n; ++i) {
            x[size_t(i)] = 4.0f * std::sin(0.37f * float(i) + 0.1f) + 0.01f * float(i % 13);
        }
        if (t.odd_at >= 0) {
            x[size_t(t.odd_at)] = t.odd_value;
        }
        LTXV::snake_beta_row_portable(x.data(), portable.data(), t.n, t.a, t.b);
        for (int64_t i = 0; i < t.n; ++i) {
            const double u    = double(x[size_t(i)] * t.a);  // the product in float, as the kernel forms it
            const double s    = std::sin(u);
            const double want = double(x[size_t(i)]) + s * s / double(t.b);
            // The sine of infinity is NaN, so an infinite sample must give NaN just as a NaN one
            // does. The loop moves on here because a NaN expectation would fail any nearness
            // check.
            if (!std::isfinite(x[size_t(i)])) {
                EXPECT_TRUE(std::isnan(portable[size_t(i)])) << i;
                continue;
            }
            // The 1 / b term is the largest value the squared-sine part can take, so the bound
            // stays sensible where the sum itself is near zero.
            ASSERT_NEAR(portable[size_t(i)], want, 2e-6 * (std::fabs(want) + 1.0 / t.b)) << "at " << i;
        }
        // The general entry point must give the portable form's bits too, so a result does not
        // depend on which form it runs.
        LTXV::snake_beta_row(x.data(), fast.data(), t.n, t.a, t.b);
        EXPECT_EQ(std::memcmp(fast.data(), portable.data(), fast.size() * sizeof(float)), 0);
#if defined(__x86_64__) || defined(__i386__)
        if (avx2) {
            LTXV::snake_beta_row_avx2(x.data(), fast.data(), t.n, t.a, t.b);
            // Compares element by element, not in one block, so that a failure names the index and
            // both values. Working on bits also lets the NaN cases match.
            for (int64_t i = 0; i < t.n; ++i) {
                uint32_t f = 0, p = 0;
                std::memcpy(&f, &fast[size_t(i)], 4);
                std::memcpy(&p, &portable[size_t(i)], 4);
                ASSERT_EQ(f, p) << "at " << i << ": " << fast[size_t(i)] << " against " << portable[size_t(i)];
            }
        }
#endif
    }
    if (!avx2) {
        GTEST_SKIP() << "no AVX2 here: the vector form was not compared";
    }
}

// s = 1: a convolution with the reversed filter; s = 2 with [1]: each
// sample doubled, then a zero, the trailing zero dropped.
TEST(LtxAudioVae, DepthwiseTransposedConvolution) {
    AudioRun          run("ltx-2.5-avae-16k");
    const int64_t     T = 7, C = 3;
    dv::Tensor<float> x({ T, C, 1, 1 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = float(i % 5) - 1.5f;
    }
    const float taps[] = { 0.5f, -1.0f, 0.25f };
    const float one[]  = { 1.0f };
    for (int s : { 1, 2 }) {
        // The filter length goes with the stride: three taps at stride 1 and a single unit tap at
        // stride 2.
        const int64_t           K = s == 1 ? 3 : 1;
        const dv::Tensor<float> y = run.run(x, [&](DADERunnerContext * ctx, dade_tensor * in) {
            dade_tensor * f = dade_new_tensor_4d(run.vae->compute_ctx, DADE_TYPE_F32, K, 1, 1, 1);
            run.vae->set_backend_tensor_data(f, s == 1 ? taps : one);
            return LTXV::depthwise_conv_transpose1d(ctx->dade_ctx, in, f, s);
        });
        // A transposed convolution ends with the last sample's filter, not with a full stride
        // after it. For T = 7 that is 3 + 6 = 9 outputs at stride 1 and 1 + 2 * 6 = 13 at stride
        // 2.
        const int64_t out = K + s * (T - 1);
        ASSERT_EQ(y.shape(0), out);
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t n = 0; n < out; ++n) {
                double want = 0;
                if (s == 1) {
                    for (int64_t j = 0; j < K; ++j) {  // full convolution: y[n] = Σ_j taps[j] x[n - j]
                        // Terms outside the signal count as zero, with no edge replication here:
                        // the first output is 0.5 * x[0] and the last is 0.25 * x[6].
                        want += n - j >= 0 && n - j < T ? taps[j] * x[c * T + n - j] : 0.0;
                    }
                } else {
                    // The output is scaled by the stride, which cannot be seen at stride 1. Here
                    // output 4 is twice sample 2 and output 5 is zero.
                    want = n % 2 == 0 ? 2.0 * x[c * T + n / 2] : 0.0;
                }
                EXPECT_FLOAT_EQ(y[c * out + n], float(want)) << s << " " << c << " " << n;
            }
        }
    }
}

// -- detection and load refusals on name-and-shape maps --

std::string joined(const LogCapture & log) {
    std::string all;
    for (const auto & line : log.lines) {
        // The line break after each entry keeps a search from matching text that runs across two
        // log lines.
        all += line.text + "\n";
    }
    return all;
}

using Entries = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Detection looks at names and shapes, so the entries carry no data. If a name occurs twice, the
// later entry replaces the earlier one.
TensorStorageMap map_of(const Entries & entries) {
    TensorStorageMap map;
    for (const auto & [name, ne] : entries) {
        map[name] = block_test::storage(name, DADE_TYPE_F32, ne);
    }
    return map;
}

// The tensors that the detection cases start from. The third size of conv_in gives the latent
// channels, and the statistics' length divided by it gives the frequency bins: 128 / 8 = 16. The
// defaults describe the same layout as the fixtures.
Entries anchors(int64_t stats = 128, int64_t latent_channels = 8) {
    return { { "audio_vae.decoder.conv_in.conv.weight", { 3, 3, latent_channels, 512 } },
             { "audio_vae.decoder.conv_out.conv.weight", { 3, 3, 128, 2 } },
             { "audio_vae.per_channel_statistics.std-of-means", { stats } },
             { "vocoder.vocoder.conv_pre.weight", { 7, 128, 1536 } },
             { "vocoder.vocoder.conv_post.weight", { 7, 24, 2 } } };
}

void add(Entries & e, const Entries & more) {
    e.insert(e.end(), more.begin(), more.end());
}

// Only the kernel sizes, the first number of each shape, matter to the tests. ups may be at most
// seven, the length of the kernel table.
Entries vocoder_layers(int ups, int amp_blocks) {
    Entries e;
    const int kernels[] = { 11, 4, 4, 4, 4, 4, 4 };
    for (int j = 0; j < ups; ++j) {
        e.push_back({ "vocoder.vocoder.ups." + std::to_string(j) + ".weight", { kernels[j], 8, 16 } });
    }
    const int rk[] = { 3, 7, 11 };
    for (int j = 0; j < amp_blocks; ++j) {
        // The kernels repeat 3, 7, 11, but each further group of three is 2 larger: block 3 has 5
        // and block 17 has 21. Detection must still report {3, 7, 11}, so a reader that took its
        // sizes from later groups would be caught.
        e.push_back({ "vocoder.vocoder.resblocks." + std::to_string(j) + ".convs1.0.weight", { rk[j % 3] + (j / 3) * 2, 8, 8 } });
    }
    return e;
}

// Gives each level one block whose input and output widths are equal. The order of the list is
// kept, which lets a test present the levels unsorted.
Entries levels(const std::vector<std::pair<std::string, int64_t>> & list) {
    Entries e;
    for (const auto & [level, width] : list) {
        e.push_back({ "audio_vae.decoder.up." + level + ".block.0.conv1.conv.weight", { 3, 3, width, width } });
    }
    return e;
}

TEST(LtxAudioConfig, DetectionTable) {
    const LTXAudioVAEConfig d;
    {
        Entries e = anchors();
        // With one of these tensors gone, detection must return the defaults and log nothing, even
        // though the 64-wide level added next could be read as a base width.
        e.pop_back();  // no conv_post
        add(e, levels({ { "0", 64 } }));
        // The capture has to exist before detection runs, or the line it might log would be
        // missed.
        LogCapture              log;
        const LTXAudioVAEConfig c = LTXAudioVAEConfig::detect_from_weights(map_of(e), "");
        EXPECT_EQ(c.latent_frequency_bins, d.latent_frequency_bins);
        EXPECT_EQ(c.base_channels, d.base_channels);
        EXPECT_EQ(c.channel_multipliers, d.channel_multipliers);
        EXPECT_EQ(c.upsample_initial_channel, d.upsample_initial_channel);
        EXPECT_FALSE(c.has_bwe);
        EXPECT_EQ(joined(log).find("ltx_audio_vae:"), std::string::npos);
    }
    {
        // Bins are the statistics' length over the latent channels, and the mel has four times as
        // many: 128 / 8 = 16 gives 64, and 256 / 8 = 32 gives 128.
        const LTXAudioVAEConfig c = LTXAudioVAEConfig::detect_from_weights(map_of(anchors(128, 8)), "");
        EXPECT_EQ(c.latent_frequency_bins, 16);
        EXPECT_EQ(c.mel_bins, 64);
        EXPECT_EQ(c.latent_channels, 8);
        const LTXAudioVAEConfig wide = LTXAudioVAEConfig::detect_from_weights(map_of(anchors(256, 8)), "");
        EXPECT_EQ(wide.latent_frequency_bins, 32);
        EXPECT_EQ(wide.mel_bins, 128);
    }
    {
        Entries e = anchors();
        // The levels are listed out of order, and the result must still follow their numbers.
        // Level 0 sets the base width of 128, and the multipliers are the widths divided by it: 1,
        // 2, 4.
        add(e, levels({ { "2", 512 }, { "0", 128 }, { "1", 256 } }));
        const LTXAudioVAEConfig c = LTXAudioVAEConfig::detect_from_weights(map_of(e), "");
        EXPECT_EQ(c.base_channels, 128);
        EXPECT_EQ(c.channel_multipliers, (std::vector<int32_t>{ 1, 2, 4 }));
    }
    // The result is one less than the run of blocks counted from 0. Blocks 0, 1, 2 give 2; with 0
    // and 2 the count stops at the gap after block 0 and gives 0.
    for (const auto & [blocks, want] : std::vector<std::pair<std::vector<int>, int>>{ { { 0, 1, 2 }, 2 }, { { 0, 2 }, 0 } }) {
        Entries e = anchors();
        add(e, levels({ { "0", 128 } }));
        for (int b : blocks) {
            // Block 0 was already added by levels.
            if (b != 0) {
                e.push_back({ "audio_vae.decoder.up.0.block." + std::to_string(b) + ".conv1.conv.weight", { 3, 3, 128, 128 } });
            }
        }
        EXPECT_EQ(LTXAudioVAEConfig::detect_from_weights(map_of(e), "").num_res_blocks, want);
    }
    for (bool bwe : { false, true }) {
        Entries e = anchors();
        add(e, levels({ { "0", 128 }, { "1", 256 }, { "2", 512 } }));
        // Six upsamplings with three AMP kernels each make the 18 blocks.
        add(e, vocoder_layers(6, 18));
        if (bwe) {
            // This one tensor is the only difference between the two rounds, so its presence alone
            // must switch has_bwe.
            e.push_back({ "vocoder.bwe_generator.conv_pre.weight", { 7, 128, 512 } });
        }
        LogCapture              log;
        const LTXAudioVAEConfig c = LTXAudioVAEConfig::detect_from_weights(map_of(e), "");
        EXPECT_EQ(c.resblock_kernel_sizes, (std::vector<int32_t>{ 3, 7, 11 }));
        EXPECT_EQ(c.upsample_kernel_sizes, (std::vector<int32_t>{ 11, 4, 4, 4, 4, 4 }));
        EXPECT_EQ(c.has_bwe, bwe);
        EXPECT_NE(joined(log).find(std::string("ltx_audio_vae: sample_rate = 16000, mel_bins = 64, latent_channels = 8, "
                                              "latent_frequency_bins = 16, has_bwe = ") +
                                  (bwe ? "true" : "false")),
                  std::string::npos)
            << joined(log);
        // An empty string means that the configuration can be decoded; otherwise it would hold the
        // reason.
        EXPECT_EQ(LTXV::decode_refusal(c), "");
        EXPECT_EQ(LTXV::output_sample_rate(c), bwe ? 48000 : 16000);
    }
}

// Malformed level names and widths throw; lists the vocoder cannot decode
// are refused by the runner's construction.
TEST(LtxAudioConfig, LoadRefusals) {
    // message is only a part of the expected error text, so wording around it may change without
    // breaking the test.
    struct Case {
        const char * name;
        Entries      extra;
        const char * message;
    };
    const std::vector<Case> cases = {
        { "level not a number", levels({ { "x", 128 } }), "does not name its decoder level by a decimal number" },
        { "level too large", levels({ { "5000", 128 } }), "names decoder level 5000" },
        { "width zero", { { "audio_vae.decoder.up.0.block.0.conv1.conv.weight", { 3, 3, 8, 0 } } },
          "declares 0 output channels" },
        { "two levels", [] {
              // Each level after the first doubles the frequency bins, so two levels turn 16 into
              // 32, while the vocoder needs the 64 that three levels make.
              Entries e = levels({ { "0", 128 }, { "1", 256 } });
              add(e, vocoder_layers(6, 18));
              return e;
          }(), "the audio decoder's 2 levels make 32 mel bins of 16 and the vocoder reads 64; the file cannot be decoded" },
        { "five upsamplings", [] {
              // Three levels keep the mel size right, so the refusal can only come from the
              // upsampling list, which is one kernel short of the rates.
              Entries e = levels({ { "0", 128 }, { "1", 256 }, { "2", 512 } });
              add(e, vocoder_layers(5, 18));
              return e;
          }(), "lists 5 upsampling kernels {11, 4, 4, 4, 4} for 6 rates {5, 2, 2, 2, 2, 2}; the file cannot be decoded" },
        { "two AMP blocks", [] {
              // Two blocks do not fill even one group of three kernels, so the kernel list comes
              // out as {3, 7}.
              Entries e = levels({ { "0", 128 }, { "1", 256 }, { "2", 512 } });
              add(e, vocoder_layers(6, 2));
              return e;
          }(), "has 2 AMP block kernels {3, 7}" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Entries e = anchors();
        add(e, c.extra);
        const TensorStorageMap map = map_of(e);
        // Each case has its own backend. It is released after the try block, when no runner that
        // uses it can still be alive.
        dade_backend_t         cpu = dv_backend_cpu_init();
        try {
            LTXAudioVAERunner runner(cpu, map, "");
            // Reached only if construction succeeded, which is itself the failure: a bad file must
            // be refused here and not at the first decode.
            ADD_FAILURE() << "loaded";
        } catch (const BlockLoadError & error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        dade_backend_free(cpu);
    }
}

// "conv_post" has no bias: a stored one is not read.
TEST(LtxAudioConfig, ConvPostBiasIsNotRead) {
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::ltx_audio_vae_tensors(false);
    // Adds a bias to an otherwise complete file without the extension, so construction must accept
    // the extra tensor and leave it out of its parameters.
    tensors.push_back({ "vocoder.vocoder.conv_post.bias", { 2 }, dv_fixture::Fill::Bias, DADE_TYPE_F32 });
    const TensorStorageMap map = block_test::catalogue_of(tensors);
    dade_backend_t         cpu = dv_backend_cpu_init();
    {
        LTXAudioVAERunner                    runner(cpu, map, "");
        std::map<std::string, dade_tensor *> params;
        runner.get_param_tensors(params);
        EXPECT_EQ(params.count("vocoder.vocoder.conv_post.bias"), 0u);
        EXPECT_EQ(params.count("vocoder.vocoder.conv_post.weight"), 1u);
        EXPECT_EQ(params.count("vocoder.bwe_generator.conv_pre.weight"), 0u);
        // The reported size must equal the sum over the registered parameters, so the unread bias
        // may not be counted in the memory figure either.
        size_t bytes = 0;
        for (const auto & [name, t] : params) {
            bytes += dade_nbytes(t);
        }
        EXPECT_EQ(runner.get_params_mem_size(), bytes);
    }
    dade_backend_free(cpu);
}

} // namespace ltx_audio_test
