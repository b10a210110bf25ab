// MarbleNet: features against the numpy port in vad_reference.py (frame
// counts, pad frames, silence), logits against a numpy network with every
// batch norm folded (plain, separable, residual blocks), the speech
// decision's worked examples, graph reuse, and the configuration and
// tensor-index cases of the weight loader, all on fixture directories of
// the audio weight writer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "audio_weights.h"
#include "framework/audio/waveform.h"
#include "models/marblenet_vad/marblenet_runtime.h"
#include "vad_test_util.h"

namespace test_marblenet {

using namespace engine::models::marblenet_vad;
using audio_test::error_message;
using audio_test::ScratchDir;
using audio_weights::MarbleNetFixture;
using engine::assets::TensorStorageType;
using engine::runtime::AudioBuffer;
using vad_test::cpu_context;

namespace {

// The members' order matters: they are initialised from top to bottom, and `weights` is written
// from both `dir` and `fixture`. The constructor's body of work uses the member `fixture`, as the
// parameter has been moved from by then. The directory is declared first and so is destroyed last.
struct Model {
    ScratchDir dir;
    MarbleNetFixture fixture;
    std::filesystem::path weights;
    explicit Model(MarbleNetFixture f = {}) : fixture(std::move(f)), weights(audio_weights::write_marblenet_model_dir(dir / "m", fixture)) {}
    // The configuration sits beside the weights and takes its name from their stem, the same
    // pairing the loader resolves.
    std::filesystem::path config() const { return weights.parent_path() / (fixture.stem + "_config.json"); }
};

// The fixture of the features' worked examples: FFT 512, hop 160, window 400.
MarbleNetFixture wide_fixture(int64_t pad_to) {
    // At 16 kHz, 0.025 s is 400 samples and 0.01 s is 160. Only `pad_to` varies between callers,
    // so the frame counts in the test depend on it alone.
    MarbleNetFixture f;
    f.n_fft = 512;
    f.window_size = 0.025;
    f.window_stride = 0.01;
    f.pad_to = pad_to;
    return f;
}

// The reference prints one frame per line, so the result is indexed [frame][value].
std::vector<std::vector<double>> rows(const std::string & text) {
    std::vector<std::vector<double>> out;
    for (const std::string & line : audio_test::split_lines(text)) out.push_back(vad_test::numbers(line));
    return out;
}

// The frame count is worked out before the scores are moved, which braced initialisation
// guarantees by running left to right. Scores are laid out frame by frame, so four values with two
// classes make two frames.
MarbleNetLogits logits_of(std::vector<float> scores, int64_t classes) {
    return MarbleNetLogits{int64_t(scores.size()) / classes, classes, std::move(scores)};
}

// Inverse of the logistic function, so that tests can be written in probabilities: 0.9 becomes ln
// 9, about 2.197. It needs p strictly between 0 and 1; at 1 the division is by zero and the result
// is infinite.
float logit(float p) { return std::log(p / (1.0f - p)); }

}  // namespace

TEST(MarbleNetFeatures, MatchTheNumpyPort) {
    Model model;
    const auto weights = load_marblenet_weights_cached(model.weights);
    const std::vector<float> audio = vad_test::generated_audio(4000, 21);
    // The samples go through a file so that the reference and the runtime start from the same
    // floats.
    vad_test::write_f32(model.dir / "a.f32", audio);
    const auto expected = rows(vad_test::reference("marblenet-features " + model.weights.string() + " " +
                                                    model.config().string() + " " + (model.dir / "a.f32").string()));
    const std::vector<float> got = extract_runtime_audio_features(*weights, AudioBuffer{16000, 1, audio});
    // 4000 samples, hop 16: 251 frames, padded to 252.
    ASSERT_EQ(expected.size(), 252u);
    // Features are stored frame by frame, 8 mel values each, so frame t, band m is at t * 8 + m.
    ASSERT_EQ(got.size(), 252u * 8);
    for (size_t t = 0; t < expected.size(); ++t) {
        for (size_t m = 0; m < 8; ++m) {
            // The tolerance is relative for large values and absolute below magnitude 1: an
            // expected -10 allows 2e-3, an expected 0.1 allows 2e-4. The absolute part keeps
            // values near zero from demanding an impossible match.
            EXPECT_NEAR(got[t * 8 + m], expected[t][m], 2e-4 * std::max(1.0, std::fabs(expected[t][m]))) << t << "," << m;
        }
    }
    // Frame 251 is the one pad frame, and it must be exactly zero rather than merely close.
    for (size_t m = 0; m < 8; ++m) EXPECT_EQ(got[251 * 8 + m], 0.0f);
}

TEST(MarbleNetFeatures, FrameCountsSilenceAndResampling) {
    struct Case {
        int64_t pad_to;
        size_t frames;
    };
    // One second at hop 160 gives 16000 / 160 + 1 = 101 frames. A multiple of 2 rounds that up to
    // 102 and 16 up to 112, while 1, zero and negative values leave it as it is.
    for (const Case c : {Case{2, 102}, Case{16, 112}, Case{1, 101}, Case{0, 101}, Case{-3, 101}}) {
        Model model(wide_fixture(c.pad_to));
        const auto weights = load_marblenet_weights_cached(model.weights);
        const std::vector<float> f = extract_runtime_audio_features(*weights, AudioBuffer{16000, 1, std::vector<float>(16000, 0.0f)});
        ASSERT_EQ(f.size(), c.frames * 8) << c.pad_to;
        for (size_t i = 0; i < f.size(); ++i) {
            // Real frames of silence hold the finite floor of the logarithm, and pad frames hold
            // zero. The first 101 * 8 = 808 values are real, so a pad frame can be told apart from
            // a silent one.
            EXPECT_NEAR(f[i], i < 101 * 8 ? -16.6355f : 0.0f, 1e-4) << "pad " << c.pad_to << " value " << i;
        }
    }
    Model model;
    const auto weights = load_marblenet_weights_cached(model.weights);
    // Stereo 48 kHz of a signal in both channels equals its mono 16 kHz form.
    std::vector<float> mono48(4800), stereo48;
    // 4800 samples at 48 kHz are 0.1 s, which becomes 1600 samples at 16 kHz.
    for (size_t i = 0; i < mono48.size(); ++i) mono48[i] = 0.3f * std::sin(0.01f * float(i));
    for (float x : mono48) stereo48.insert(stereo48.end(), {x, x});
    const auto a = extract_runtime_audio_features(*weights, AudioBuffer{48000, 2, stereo48});
    const auto b = extract_runtime_audio_features(
        *weights, AudioBuffer{16000, 1, engine::audio::convert_interleaved_audio_to_mono_linear_resampled(mono48, 48000, 1, 16000)});
    // Exact equality is meant: mixing two equal channels gives back the same signal, so both calls
    // should compute features from the same samples.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size() / 8, 102u);  // 1600 samples: 101 frames, padded to 102
    // A single sample still makes 1 / 16 + 1 = 1 frame, padded to the multiple of 2.
    EXPECT_EQ(extract_runtime_audio_features(*weights, AudioBuffer{16000, 1, {0.5f}}).size() / 8, 2u);
    EXPECT_EQ(error_message([&] { extract_runtime_audio_features(*weights, AudioBuffer{16000, 1, {}}); }), "waveform is empty");
}

TEST(MarbleNetNetwork, LogitsMatchTheNumpyNetwork) {
    Model model;
    const auto weights = load_marblenet_weights_cached(model.weights);
    const std::vector<float> audio = vad_test::generated_audio(6000, 22, 0.5f);
    vad_test::write_f32(model.dir / "a.f32", audio);
    const auto expected = rows(vad_test::reference("marblenet-logits " + model.weights.string() + " " +
                                                    model.config().string() + " " + (model.dir / "a.f32").string()));
    // One set of reference logits serves both storage types, so each is held to the same
    // tolerance.
    for (TensorStorageType storage : {TensorStorageType::native, TensorStorageType::f32}) {
        MarbleNetRuntime rt(weights, cpu_context(), storage);
        const MarbleNetLogits got = rt.infer_audio(AudioBuffer{16000, 1, audio});
        // 6000 samples: 376 frames; the stride-2 block halves them.
        ASSERT_EQ(got.frames, 188);
        // Frames times classes is the layout of the scores, read below as t * 2 + k.
        ASSERT_EQ(got.classes, 2);
        ASSERT_EQ(expected.size(), 188u);
        // Largest distance of any expected logit from the first frame's logit of the same class.
        // If the reference were constant over time, a network that ignored its input frames could
        // pass the comparison above.
        double spread = 0.0;
        for (size_t t = 0; t < expected.size(); ++t) {
            for (size_t k = 0; k < 2; ++k) {
                const double e = expected[t][k];
                EXPECT_NEAR(got.scores[t * 2 + k], e, 1e-4 * std::max(1.0, std::fabs(e))) << t << "," << k;
                spread = std::max(spread, std::fabs(e - expected[0][k]));
            }
        }
        EXPECT_GT(spread, 0.1);  // the fixture's logits vary over time
    }
    // A second storage type still gives a working graph.
    MarbleNetRuntime half(weights, cpu_context(), TensorStorageType::f16);
    // Half precision rounds the weights, so the bound is 0.05 instead of 1e-4, and only the first
    // class is compared.
    const MarbleNetLogits h = half.infer_audio(AudioBuffer{16000, 1, audio});
    for (size_t t = 0; t < expected.size(); ++t) EXPECT_NEAR(h.scores[t * 2], expected[t][0], 0.05 * std::max(1.0, std::fabs(expected[t][0])));
}

TEST(MarbleNetNetwork, GraphReuseAndRefusals) {
    Model model;
    const auto weights = load_marblenet_weights_cached(model.weights);
    MarbleNetRuntime rt(weights, cpu_context(), TensorStorageType::f32);
    // The two lengths must give different frame counts for the build counts to mean anything: 3000
    // / 16 + 1 = 188 frames, and 3200 / 16 + 1 = 201, padded to 202.
    const AudioBuffer a{16000, 1, vad_test::generated_audio(3000, 1)};
    const AudioBuffer b{16000, 1, vad_test::generated_audio(3200, 2)};
    (void)rt.infer_audio(a);
    (void)rt.infer_audio(a);
    // The second call has the same frame count and reuses the graph.
    EXPECT_EQ(rt.graph_builds(), 1);
    (void)rt.infer_audio(b);
    (void)rt.infer_audio(a);
    // Only the latest graph is kept. Going to b builds the second one, and coming back to a builds
    // a third, although that size was built before.
    EXPECT_EQ(rt.graph_builds(), 3);
    // Ten frames of 8 values need 80, and 79 are given.
    EXPECT_EQ(error_message([&] { rt.infer_features(std::vector<float>(8 * 10 - 1), 10); }), "feature tensor size mismatch");
    EXPECT_EQ(error_message([&] { rt.ensure_graph(0); }), "frames must be positive");
    EXPECT_EQ(error_message([&] { MarbleNetRuntime r(nullptr, cpu_context(), TensorStorageType::f32); }),
              "MarbleNet runtime requires weights");
    // The runtime still works after a refused call.
    EXPECT_EQ(rt.infer_audio(a).frames, rt.infer_audio(a).frames);
}

TEST(MarbleNetDecision, WorkedExamples) {
    std::vector<float> scores;
    for (float p : {0.2f, 0.7f, 0.9f, 0.4f, 0.6f}) scores.push_back(logit(p));
    // The arguments after the threshold are the samples per frame at the model's rate, the model's
    // rate, the input's rate and the input's length. Frames 1 and 2 are at or above 0.5, so the
    // first segment runs from 1 * 160 to 3 * 160. Frame 3 at 0.4 ends it, and frame 4 starts the
    // second.
    const auto segs = marblenet_segments(logits_of(scores, 1), 0.5f, 160, 16000, 16000, 800);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].start_sample, 160);
    EXPECT_EQ(segs[0].end_sample, 480);
    // Confidence is the mean speech probability of the segment's frames, (0.7 + 0.9) / 2.
    EXPECT_NEAR(segs[0].confidence, 0.8f, 1e-6);
    EXPECT_EQ(segs[1].start_sample, 640);
    // Speech that lasts to the final frame has no quiet frame to close it, so the segment is
    // closed at the end, 5 * 160 = 800.
    EXPECT_EQ(segs[1].end_sample, 800);
    EXPECT_NEAR(segs[1].confidence, 0.6f, 1e-6);
    // The last frames reach past a shorter input: ends are clipped to it.
    const auto clipped = marblenet_segments(logits_of(scores, 1), 0.5f, 160, 16000, 16000, 700);
    ASSERT_EQ(clipped.size(), 2u);
    EXPECT_EQ(clipped[1].end_sample, 700);
    // 48 kHz input, 16 kHz model: model samples [1600, 3200) become [4800, 9600).
    std::vector<float> frames(30, logit(0.1f));
    // Frames 10 to 19 cover model samples 1600 to 3200; the rate ratio of 3 then scales both ends.
    for (size_t t = 10; t < 20; ++t) frames[t] = logit(0.9f);
    const auto up = marblenet_segments(logits_of(frames, 1), 0.5f, 160, 16000, 48000, 48000 * 3);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].start_sample, 4800);
    EXPECT_EQ(up[0].end_sample, 9600);
    // Class rules: one class logistic, two classes equal at 0.5, a third ignored.
    EXPECT_NEAR(marblenet_speech_probability(std::vector<float>{0.0f}.data(), 1), 0.5f, 1e-7);
    // Equal logits must give exactly 0.5, not a value near it, because the threshold comparison
    // below depends on equality.
    EXPECT_EQ(marblenet_speech_probability(std::vector<float>{3.0f, 3.0f}.data(), 2), 0.5f);
    // A logit of 50 would swamp a softmax over three classes and push the speech probability to
    // almost zero; the equality shows that it takes no part.
    EXPECT_EQ(marblenet_speech_probability(std::vector<float>{1.0f, 2.0f, 50.0f}.data(), 3),
              marblenet_speech_probability(std::vector<float>{1.0f, 2.0f}.data(), 2));
    EXPECT_EQ(error_message([] { marblenet_speech_probability(nullptr, 0); }),
              "MarbleNet VAD output must have at least one class");
    // A probability equal to the threshold is speech; NaN is not.
    const auto equal = marblenet_segments(logits_of({1.0f, 1.0f, NAN, NAN}, 2), 0.5f, 10, 16000, 16000, 100);
    ASSERT_EQ(equal.size(), 1u);
    EXPECT_EQ(equal[0].end_sample, 10);
}

TEST(MarbleNetWeights, ConfigurationCases) {
    struct Case {
        const char * name;
        std::function<void(MarbleNetFixture &)> change;
        std::string message;  // empty: loads
    };
    // Cases that set `extra_config` replace one key of the JSON; the others change a fixture field
    // before the files are written. An entry starts with a comma and a space, which the splicing
    // below relies on. The window stride of 0.00003 s is 0.48 samples at 16 kHz, which rounds to a
    // hop of 0, and 0.005 s is a window of 80 samples, longer than the fixture's FFT.
    const Case cases[] = {
        {"normalize NONE", [](MarbleNetFixture & f) { f.extra_config = ", \"normalize\": \"NONE\""; }, "unsupported MarbleNet normalize mode: NONE"},
        {"normalize empty", [](MarbleNetFixture & f) { f.extra_config = ", \"normalize\": \"\""; }, "unsupported MarbleNet normalize mode: "},
        {"normalize none", [](MarbleNetFixture & f) { f.extra_config = ", \"normalize\": \"none\""; }, ""},
        {"normalize null", [](MarbleNetFixture & f) { f.extra_config = ", \"normalize\": \"null\""; }, ""},
        {"window hamming", [](MarbleNetFixture & f) { f.extra_config = ", \"window\": \"hamming\""; }, "unsupported MarbleNet window: hamming"},
        {"stride rounds to 0", [](MarbleNetFixture & f) { f.window_stride = 0.00003; }, "invalid MarbleNet metadata values"},
        {"window longer than the FFT", [](MarbleNetFixture & f) { f.window_size = 0.005; }, "invalid MarbleNet metadata values"},
        {"sample rate 0", [](MarbleNetFixture & f) { f.sample_rate = 0; }, "invalid MarbleNet metadata values"},
        {"no classes", [](MarbleNetFixture & f) { f.num_classes = 0; }, "invalid MarbleNet metadata values"},
        {"no blocks", [](MarbleNetFixture & f) { f.extra_config = ", \"jasper\": []"; }, "empty MarbleNet jasper config"},
        {"block without kernel", [](MarbleNetFixture & f) { f.extra_config = ", \"jasper\": [{\"filters\": 8, \"repeat\": 1}]"; },
         "invalid MarbleNet jasper block metadata"},
        {"block not an object", [](MarbleNetFixture & f) { f.extra_config = ", \"jasper\": [3]"; }, "json value is not an object"},
        {"no labels file", [](MarbleNetFixture & f) { f.write_labels = false; }, "asset resource file does not exist: "},
        {"labels_file not a string", [](MarbleNetFixture & f) { f.extra_config = ", \"labels_file\": 3"; }, "MarbleNet config is missing labels_file"},
        {"n_fft missing", [](MarbleNetFixture & f) { f.extra_config = ", \"n_fft\": null"; }, "json value is not a number"},
    };
    for (const Case & c : cases) {
        MarbleNetFixture f;
        c.change(f);
        // A duplicate key later in the object would be refused by the JSON
        // reader: rewrite the key in place instead.
        std::string extra = f.extra_config;
        // With the field emptied, the directory is first written with a plain configuration, which
        // then has its key replaced.
        f.extra_config.clear();
        ScratchDir dir;
        const auto path = audio_weights::write_marblenet_model_dir(dir / "m", f);
        if (!extra.empty()) {
            std::string json = audio_weights::marblenet_config_json(f);
            // Skips the leading comma and space and stops before the colon, so the key keeps both
            // quotes. The closing quote matters: "window" in quotes cannot match inside
            // "window_size".
            const std::string key = extra.substr(2, extra.find(':') - 2);
            const size_t at = json.find(key);
            // A scalar value ends at the next comma or brace. The block list contains both, so its
            // end is taken as the last closing bracket in the file, which holds only while no
            // other array follows it.
            const size_t end = key == "\"jasper\"" ? json.rfind(']') + 1 : json.find_first_of(",}", at);
            json = json.substr(0, at) + extra.substr(2) + json.substr(end);
            // The rewritten text has to be in place before the load below, which is the first to
            // read this directory.
            vad_test::write_text(dir / "m" / "marblenet_vad_config.json", json);
        }
        const std::string got = error_message([&] { load_marblenet_weights_cached(path); });
        // An empty message has to be handled on its own, since an empty prefix would match any
        // error at all.
        if (c.message.empty()) {
            EXPECT_EQ(got, "(no exception)") << c.name;
        } else {
            // Only the beginning is compared, as some messages end in a path that differs from run
            // to run.
            EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.name;
        }
    }
    ScratchDir dir;
    std::filesystem::create_directories(dir / "m");
    // Only the weights are written here. The expected error shows how the configuration's name is
    // derived: m.safetensors leads to m_config.json in the same directory.
    audio_weights::write_safetensors(dir / "m" / "m.safetensors", audio_weights::marblenet_weights(MarbleNetFixture{}));
    EXPECT_EQ(error_message([&] { resolve_marblenet_assets(dir / "m" / "m.safetensors"); }),
              "asset resource file does not exist: " + (dir / "m" / "m_config.json").string());
}

TEST(MarbleNetWeights, DerivedValuesAndTensorIndices) {
    MarbleNetFixture f;
    // The fields of a block are filters, repeats, kernel, stride, dilation, residual, separable.
    // The filter counts 8, 6 and 4 all differ, so a layer that took its channels from the wrong
    // block would show up in the numbers below.
    f.blocks = {{8, 2, 3, 1, 1, false, false}, {6, 2, 5, 2, 1, true, true}, {4, 1, 3, 1, 1, false, true}};
    Model model(f);
    const auto w = load_marblenet_weights_cached(model.weights);
    EXPECT_EQ(w->config.hop_length, 16);
    EXPECT_EQ(w->config.window_length, 40);
    // Product of the blocks' strides, 1 * 2 * 1.
    EXPECT_EQ(w->config.total_stride, 2);
    ASSERT_EQ(w->blocks.size(), 3u);
    const auto & plain = w->blocks[0].plain_repeats;
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].conv.weight_name, "encoder.encoder.0.mconv.0.conv.weight");
    // Module indices count layers without weights too. One plain repeat takes up three places, so
    // the second repeat's convolution is at 3, not 1.
    EXPECT_EQ(plain[1].conv.weight_name, "encoder.encoder.0.mconv.3.conv.weight");
    // Padding is half the kernel's reach, (3 - 1) / 2 = 1 here and (5 - 1) / 2 = 2 for the next
    // block, so that a stride of 1 keeps the frame count.
    EXPECT_EQ(plain[0].conv.padding, 1);
    const auto & sep = w->blocks[1].separable_repeats;
    ASSERT_EQ(sep.size(), 2u);
    EXPECT_EQ(sep[0].depthwise.weight_name, "encoder.encoder.1.mconv.0.conv.weight");
    EXPECT_EQ(sep[0].pointwise.weight_name, "encoder.encoder.1.mconv.1.conv.weight");
    // A separable repeat takes up five places, with depthwise and pointwise next to each other: 0
    // and 1, then 5 and 6.
    EXPECT_EQ(sep[1].depthwise.weight_name, "encoder.encoder.1.mconv.5.conv.weight");
    EXPECT_EQ(sep[1].pointwise.weight_name, "encoder.encoder.1.mconv.6.conv.weight");
    EXPECT_EQ(sep[0].depthwise.groups, 8);  // the previous block's filters
    EXPECT_EQ(sep[1].depthwise.groups, 6);  // its own filters afterwards
    EXPECT_EQ(sep[0].depthwise.stride, 2);
    EXPECT_EQ(sep[0].depthwise.padding, 2);
    // The batch norm follows the pointwise convolution, so it has the block's 6 filters and not
    // the depthwise width.
    EXPECT_EQ(sep[1].bn.channels, 6);
    EXPECT_EQ(w->blocks[1].residual_conv.weight_name, "encoder.encoder.1.res.0.0.conv.weight");
    EXPECT_EQ(w->blocks[2].separable_repeats[0].depthwise.groups, 6);
    EXPECT_EQ(w->classifier.out_channels, 2);
    // The classifier reads the last block's output, hence 4 channels.
    EXPECT_EQ(w->classifier.in_channels, 4);
    EXPECT_TRUE(w->classifier.has_bias);
    // With no block before it, a separable first block takes its depthwise groups from the number
    // of mel bands, 8, and not from its own 6 filters.
    MarbleNetFixture only_separable;
    only_separable.blocks = {{6, 1, 3, 1, 1, false, true}};
    Model first_separable(only_separable);
    EXPECT_EQ(load_marblenet_weights_cached(first_separable.weights)->blocks[0].separable_repeats[0].depthwise.groups, 8);
}

namespace {

using WeightEdit = std::function<void(std::vector<audio_weights::ValuedWeight> &)>;

// A model whose weights come from one fixture (then edited) and whose
// configuration from another.
std::filesystem::path write_model(const std::filesystem::path & dir, const MarbleNetFixture & weights_from,
                                  const MarbleNetFixture & config_from, const WeightEdit & edit) {
    std::vector<audio_weights::ValuedWeight> w = audio_weights::marblenet_weights(weights_from);
    // An empty function means no edit; calling one would throw std::bad_function_call.
    if (edit) edit(w);
    std::filesystem::create_directories(dir);
    audio_weights::write_safetensors(dir / "marblenet_vad.safetensors", w);
    // The stem must match the weights file's, because the loader looks for the configuration by
    // that name.
    vad_test::write_text(dir / "marblenet_vad_config.json", audio_weights::marblenet_config_json(config_from));
    // Loading fails without the labels file, and that error would hide the one a test is after.
    vad_test::write_text(dir / "labels.txt", "a\n");
    return dir / "marblenet_vad.safetensors";
}

// Gives the named weight another shape (and values to fill it).
WeightEdit reshape(std::string name, std::vector<int64_t> shape) {
    // Both arguments are captured by value, since the edit runs after this function has returned.
    // A name that matches no weight changes nothing.
    return [name, shape](std::vector<audio_weights::ValuedWeight> & w) {
        for (auto & x : w) {
            if (x.weight.name == name) {
                x.weight.shape = shape;
                // The values are replaced along with the shape so that the file stays consistent
                // in itself, and the refusal comes from the configuration check rather than from a
                // size mismatch in the file.
                x.values.assign(size_t(audio_weights::element_count(shape)), 0.1f);
            }
        }
    };
}

}  // namespace

// Configurations that contradict their weights, or whose values would size
// the graph beyond any model, are refused when the model loads, naming the
// key, its value and the weight's shape. A kernel of 1,048,576 over weights
// of kernel 3 used to pad every frame by half a million and run on.
TEST(HostileMarbleNetConfig, RefusedAtLoadNamingKeyValueAndShape) {
    // The default fixture's shapes: block 0 plain [8, 8, 3]; block 1
    // separable (depthwise [8, 1, 5], pointwise [8, 8, 1], residual
    // [8, 8, 1]); block 2 plain [6, 8, 3] then [6, 6, 3], residual
    // [6, 8, 1]; block 3 separable kernel 1; classifier [2, 6].
    struct Case {
        const char * name;
        std::function<void(MarbleNetFixture &)> config;  // applied to the configuration only
        // Applied to the default fixture's weights; null leaves them as they are.
        WeightEdit weights;
        std::string message;
    };
    // For cases where only the weights are changed.
    const auto none = [](MarbleNetFixture &) {};
    MarbleNetFixture lone_separable;
    lone_separable.blocks = {{8, 1, 3, 1, 1, false, true}};
    MarbleNetFixture lone_plain;
    lone_plain.blocks = {{8, 1, 3, 1, 1, false, false}};
    // A message names the key that the bad dimension is derived from, which is not always in the
    // block that owns the weight. The residual of block 2 takes the output of block 1, so an input
    // of 6 is reported against jasper[1].filters = 8. The second repeat of block 2 takes that
    // block's own 6 filters, not the 8 of the block before. The pointwise kernel of 1 comes from
    // no key, so that message gives the needed shape instead.
    const std::vector<Case> cases = {
        {"kernel of a plain block", [](MarbleNetFixture & f) { f.blocks[0].kernel = 1048576; }, nullptr,
         "MarbleNet config jasper[0].kernel = 1048576 does not match weight encoder.encoder.0.mconv.0.conv.weight of "
         "shape [8, 8, 3]"},
        {"kernel of a separable block", [](MarbleNetFixture & f) { f.blocks[1].kernel = 7; }, nullptr,
         "MarbleNet config jasper[1].kernel = 7 does not match weight encoder.encoder.1.mconv.0.conv.weight of shape "
         "[8, 1, 5]"},
        {"filters", [](MarbleNetFixture & f) { f.blocks[2].filters = 7; }, nullptr,
         "MarbleNet config jasper[2].filters = 7 does not match weight encoder.encoder.2.mconv.0.conv.weight of shape "
         "[6, 8, 3]"},
        {"second repeat's input", none, reshape("encoder.encoder.2.mconv.3.conv.weight", {6, 8, 3}),
         "MarbleNet config jasper[2].filters = 6 does not match weight encoder.encoder.2.mconv.3.conv.weight of shape "
         "[6, 8, 3]"},
        {"residual input", none, reshape("encoder.encoder.2.res.0.0.conv.weight", {6, 6, 1}),
         "MarbleNet config jasper[1].filters = 8 does not match weight encoder.encoder.2.res.0.0.conv.weight of shape "
         "[6, 6, 1]"},
        {"pointwise kernel", none, reshape("encoder.encoder.1.mconv.1.conv.weight", {8, 8, 3}),
         "MarbleNet weight encoder.encoder.1.mconv.1.conv.weight has shape [8, 8, 3] where its layer needs [8, 8, 1]"},
        {"classes", [](MarbleNetFixture & f) { f.num_classes = 3; }, nullptr,
         "MarbleNet config num_classes = 3 does not match weight decoder.layer0.weight of shape [2, 6]"},
        {"classifier bias", none, reshape("decoder.layer0.bias", {3}),
         "MarbleNet config num_classes = 2 does not match weight decoder.layer0.bias of shape [3]"},
        {"dilation", [](MarbleNetFixture & f) { f.blocks[1].dilation = 1048576; }, nullptr,
         "MarbleNet config jasper[1].dilation = 1048576 is out of range (at most 1024)"},
        {"kernel times dilation",
         [](MarbleNetFixture & f) {
             // 2^62 times 1024 is 2^72, beyond 64 bits, so the limit has to be tested without
             // first forming that product. The dilation of 1024 is itself still allowed, which is
             // why the message names the kernel.
             f.blocks[1].kernel = int64_t(1) << 62;
             f.blocks[1].dilation = 1024;
         },
         nullptr,
         "MarbleNet config jasper[1].kernel = 4611686018427387904 is out of range"},
        {"stride", [](MarbleNetFixture & f) { f.blocks[0].stride = 2048; }, nullptr,
         "MarbleNet config jasper[0].stride = 2048 makes the total stride more than 1024"},
        {"pad multiple", [](MarbleNetFixture & f) { f.pad_to = int64_t(1) << 40; }, nullptr,
         "MarbleNet config pad_to = 1099511627776 is out of range (at most 1024)"},
    };
    for (const Case & c : cases) {
        ScratchDir dir;
        MarbleNetFixture config;
        c.config(config);
        // The weights come from an unchanged fixture, so the pair disagrees only in what the case
        // altered.
        const auto path = write_model(dir / "m", MarbleNetFixture{}, config, c.weights);
        EXPECT_EQ(error_message([&] { load_marblenet_weights_cached(path); }), c.message) << c.name;
    }
    // A depthwise weight with twice the channels, and a batch norm that does
    // not match its convolution.
    ScratchDir dir;
    // The fixture is the same on both sides, so only the reshaped weight is at odds: a depthwise
    // kernel of [16, 1, 3] where 8 channels are needed. As the first block is fed by the features,
    // the key named is n_mels.
    EXPECT_EQ(error_message([&] {
                  load_marblenet_weights_cached(write_model(dir / "a", lone_separable, lone_separable,
                                                            reshape("encoder.encoder.0.mconv.0.conv.weight", {16, 1, 3})));
              }),
              "MarbleNet config n_mels = 8 does not match weight encoder.encoder.0.mconv.0.conv.weight of shape [16, 1, 3]");
    EXPECT_EQ(error_message([&] {
                  const auto edit = [](std::vector<audio_weights::ValuedWeight> & w) {
                      for (auto & x : w) {
                          // rfind with position 0 tests for a prefix, so every weight of this
                          // batch norm is changed together. The final dot keeps indices such as 10
                          // from matching.
                          if (x.weight.name.rfind("encoder.encoder.0.mconv.1.", 0) == 0) {
                              x.weight.shape = {7};
                              // Dropping from 8 values to 7 keeps the data in step with the new
                              // shape.
                              x.values.resize(7);
                          }
                      }
                  };
                  load_marblenet_weights_cached(write_model(dir / "b", lone_plain, lone_plain, edit));
              }),
              "MarbleNet config jasper[0].filters = 8 does not match weight encoder.encoder.0.mconv.1.weight of shape [7]");
    // A consistent model still loads and runs after the refusals.
    Model model;
    MarbleNetRuntime rt(load_marblenet_weights_cached(model.weights), cpu_context(), TensorStorageType::f32);
    EXPECT_EQ(rt.infer_audio(AudioBuffer{16000, 1, vad_test::generated_audio(3000, 4)}).classes, 2);
}

// Input rates below 1000 Hz are refused before anything is resampled: a
// header declaring 1 Hz would otherwise grow the signal 16,000-fold.
TEST(HostileMarbleNetInput, RatesBelowTheFloorAreRefused) {
    Model model;
    const auto weights = load_marblenet_weights_cached(model.weights);
    // 999 is the value just under the limit; zero and negative rates get the same message instead
    // of reaching a division.
    for (const int32_t rate : {1, 999, 0, -16000}) {
        EXPECT_EQ(error_message([&] { extract_runtime_audio_features(*weights, AudioBuffer{rate, 1, std::vector<float>(100, 0.1f)}); }),
                  "MarbleNet VAD input sample rate " + std::to_string(rate) + " Hz is below the minimum of 1000 Hz")
            << rate;
    }
    // 1000 Hz is taken: 100 samples become 1600 at the model's rate.
    EXPECT_EQ(extract_runtime_audio_features(*weights, AudioBuffer{1000, 1, std::vector<float>(100, 0.1f)}).size() / 8,
              102u);
}

TEST(MarbleNetWeights, CacheSharesAndRuntimesBuildAtOnce) {
    Model model;
    // A weak pointer watches the weights without keeping them alive, so it can show whether
    // anything else does.
    std::weak_ptr<const MarbleNetWeights> seen;
    {
        const auto a = load_marblenet_weights_cached(model.weights);
        // The same file spelled with an extra "." in its path must find the same entry, or the
        // weights would be held twice.
        const auto b = load_marblenet_weights_cached(model.weights.parent_path() / "." / model.weights.filename());
        EXPECT_EQ(a.get(), b.get());
        seen = a;
    }
    // Both owners went out of scope with the block, so expiry proves that the cache itself does
    // not keep weights alive. The next load reads them again.
    EXPECT_TRUE(seen.expired());
    const auto weights = load_marblenet_weights_cached(model.weights);
    const AudioBuffer audio{16000, 1, vad_test::generated_audio(2000, 3)};
    MarbleNetRuntime ref(weights, cpu_context(), TensorStorageType::f32);
    const std::vector<float> expected = ref.infer_audio(audio).scores;
    // Sized before the threads start. Each thread writes only its own element and the vector never
    // grows, so no lock is needed.
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        // The index is captured by value because the loop changes it while threads run. Everything
        // else is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                // Each round builds its own context and runtime, so only the loaded weights are
                // shared between threads. Building inside the loop makes the graph constructions
                // overlap.
                engine::core::ExecutionContext ctx(engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 1});
                MarbleNetRuntime rt(weights, ctx, TensorStorageType::f32);
                got[t] = rt.infer_audio(audio).scores;
            }
        });
    }
    // Joining comes before the results are read, which makes the threads' writes visible here, and
    // destroying a thread that is still joinable would end the program.
    for (auto & th : threads) th.join();
    // Equality is exact: the same weights and audio must give identical scores however the builds
    // overlap.
    for (const auto & g : got) EXPECT_EQ(g, expected);
}

}  // namespace test_marblenet
