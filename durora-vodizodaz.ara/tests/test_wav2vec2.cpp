// Wav2Vec2: the configuration detected from the encoder's final norm (base,
// large, missing and unknown widths with their warnings); the frame counts
// of the feature extractor; the reduced encoder in both layouts, under both
// pairs of weight-norm names, with and without the positional bias and
// with all seven convolutions over one second of audio, against
// tests/reference/wav2vec2_reference.py (numpy, which reads the weights and
// the waveform the tests write); the feed-forward in each activation a
// configuration's hidden_act names, and a checkpoint's config.json taken
// or refused by key; a constant waveform; the waveforms too
// short for a frame and the positional convolutions a load refuses; the
// builders' factory; the engine's driving audio (a 44.1 kHz stereo clip)
// mixed down, brought to 16 kHz and encoded as the numpy chain of
// audio_resample_reference.py and the encoder's reference does it, and the
// S2V window the conditioning carries to the Wan S2V runner cut from it as
// numpy cuts it.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include "model/audio_encoder/wav2vec2/wav2vec2.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/s2v_audio_window.h"

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_wav2vec2 {

using dv_test::catalogue;
using dv_test::LogCapture;
using Wav2Vec2::Wav2Vec2Config;

TEST(Wav2Vec2Config, DetectedFromTheEncodersFinalNorm) {
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        int64_t                              embed;
        int32_t                              heads, layers;
        const char *                         norm;
        bool                                 bias, stable;
        const char *                         warning;
    };
    const std::vector<Case> cases = {
        { "base_768", { { "wav2vec2.encoder.layer_norm.bias", { 768 } } }, 768, 12, 12, "group", false, false, "" },
        { "large_1024", { { "wav2vec2.encoder.layer_norm.bias", { 1024 } } }, 1024, 16, 24, "layer", true, true, "" },
        { "missing", { { "wav2vec2.encoder.layer_norm.weight", { 768 } } }, 1024, 16, 24, "layer", true, true,
          "wav2vec2: wav2vec2.encoder.layer_norm.bias not found, using large defaults" },
        { "unknown_1280", { { "wav2vec2.encoder.layer_norm.bias", { 1280 } } }, 1024, 16, 24, "layer", true, true,
          "wav2vec2: unsupported embed_dim 1280, using large defaults" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture           log;
        const Wav2Vec2Config c = Wav2Vec2Config::detect_from_weights(catalogue(k.entries), "wav2vec2.");
        EXPECT_EQ(c.embed_dim, k.embed);
        EXPECT_EQ(c.conv_dim, 512);
        EXPECT_EQ(c.num_heads, k.heads);
        EXPECT_EQ(c.num_layers, k.layers);
        EXPECT_EQ(c.feat_extract_norm, k.norm);
        EXPECT_EQ(c.conv_bias, k.bias);
        EXPECT_EQ(c.stable_layer_norm, k.stable);
        EXPECT_EQ(c.conv_layers, 7);
        if (*k.warning != '\0') {
            EXPECT_EQ(log.count(DV_LOG_WARN, k.warning), 1u);
        }
    }
}

TEST(Wav2Vec2Config, FrameCounts) {
    struct Case {
        int64_t samples;
        int32_t convs;
        int64_t frames;
    };
    // one frame needs the receptive field of 400 samples, each further one
    // 320 more (the overall stride)
    const std::vector<Case> cases = { { 16000, 7, 49 }, { 400, 7, 1 }, { 399, 7, 0 }, { 719, 7, 1 }, { 720, 7, 2 },
                                      { 0, 7, 0 },      { 20, 2, 1 },  { 19, 2, 0 },  { 1000, 2, 99 } };
    for (const Case & k : cases) {
        EXPECT_EQ(Wav2Vec2::feature_frames(k.samples, k.convs), k.frames) << k.samples << " samples";
    }
}

// A reduced encoder of the fixture writer loaded into a runner on the CPU.
struct Loaded : flux_test::LoadedRunner<Wav2Vec2::Wav2Vec2ModelRunner> {
    block_test::TempDir         dir;
    std::string                 path;
    dv_fixture::Wav2Vec2Fixture f;
    Wav2Vec2Config              config;

    std::string                 act;

    explicit Loaded(const dv_fixture::Wav2Vec2Fixture & fixture, int32_t heads = 4, const std::string & hidden_act = "gelu") :
        f(fixture),
        act(hidden_act) {
        config = f.large_layout ? Wav2Vec2Config::large() : Wav2Vec2Config::base();
        EXPECT_TRUE(Wav2Vec2::activation_named(act, &config.hidden_act)) << act;
        config.embed_dim   = f.embed;
        config.conv_dim    = f.conv_dim;
        config.num_heads   = heads;
        config.num_layers  = f.layers;
        config.conv_layers = f.conv_layers;
        path               = dir.path + "/w.safetensors";
        std::string error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::wav2vec2_tensors(f, "wav2vec2."), 57, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        ModelLoader loader;
        if (!loader.init_from_file(path, "")) {
            ADD_FAILURE() << "cannot catalogue " << path;
            return;
        }
        runner = std::make_unique<Wav2Vec2::Wav2Vec2ModelRunner>(cpu, loader.tensor_storage_map, "wav2vec2.", manager,
                                                                 &config);
        manager->register_context(runner->params_ctx);
        std::map<std::string, dade_tensor *> params;
        runner->get_param_tensors(params);
        EXPECT_EQ(params.size(), loader.tensor_storage_map.size());
        weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
        dade_backend_buffer_set_usage(weights, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }

    dv::Tensor<float> reference(const std::vector<float> & wave) {
        const std::string ipath = dir.path + "/inputs.safetensors";
        dv::Tensor<float> w({ int64_t(wave.size()) }, wave);
        if (!block_test::write_weights(ipath, block_test::WeightFormat::SAFETENSORS,
                                       { { "waveform", DADE_TYPE_F32, w } })) {
            ADD_FAILURE() << "cannot write " << ipath;
            return {};
        }
        return flux_test::reference_out("wav2vec2_reference.py",
                                        "encode " + path + " " + ipath + " layout=" +
                                            (f.large_layout ? "large" : "base") +
                                            " heads=" + std::to_string(config.num_heads) + " act=" + act);
    }
};

// A voice-like waveform away from zero mean, so the normalisation matters.
std::vector<float> waveform(int64_t n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000.0;
        w[size_t(i)]   = float(0.3 + 0.5 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1375 * t + 1.0) +
                             0.05 * std::cos(0.37 * double(i * i % 1013)));
    }
    return w;
}

TEST(Wav2Vec2Model, EqualsNumpy) {
    dv_fixture::Wav2Vec2Fixture large;
    large.large_layout     = true;
    large.parametrizations = true;
    large.pos_bias         = false;
    dv_fixture::Wav2Vec2Fixture seven;
    seven.embed       = 32;
    seven.conv_dim    = 8;
    seven.conv_layers = 7;
    seven.layers      = 1;
    struct Case {
        const char *                name;
        dv_fixture::Wav2Vec2Fixture f;
        int64_t                     samples, frames;
    };
    const std::vector<Case> cases = {
        { "base_weight_g", {}, 1000, 99 },
        { "large_parametrizations_no_bias", large, 1000, 99 },
        { "seven_convs_one_second", seven, 16000, 49 },
        { "one_frame", seven, 400, 1 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Loaded m(k.f);
        ASSERT_TRUE(m.runner);
        EXPECT_EQ(m.runner->get_desc(), "wav2vec2");
        const std::vector<float> wave = waveform(k.samples);
        const dv::Tensor<float>  got  = m.runner->compute(2, wave);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.f.embed, k.frames, k.f.layers + 1 }));
        EXPECT_TRUE(block_test::close_to_scale(got, m.reference(wave), 1e-4));
    }
}

// The feed-forward takes the activation the configuration names: each form
// against numpy's within 2e-5 of the largest state (the exact forms agree
// within 4e-7, the tabled tanh form within 7e-6), which the exact GELU
// misses by the tanh form's 8e-5 on this small model (1.6e-2 on the
// published base model).
TEST(Wav2Vec2Model, FeedForwardActivationOfTheConfiguration) {
    constexpr double         kFormTolerance = 2e-5;
    const std::vector<float> wave           = waveform(1000);
    dv::Tensor<float>        exact, tanh_form;
    for (const char * act : { "gelu", "gelu_new", "gelu_pytorch_tanh", "relu", "silu", "swish" }) {
        SCOPED_TRACE(act);
        Loaded m({}, 4, act);
        ASSERT_TRUE(m.runner);
        const dv::Tensor<float> got = m.runner->compute(2, wave);
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(block_test::close_to_scale(got, m.reference(wave), kFormTolerance));
        if (std::string(act) == "gelu") {
            exact = got;
        } else if (std::string(act) == "gelu_new") {
            tanh_form = got;
        }
    }
    ASSERT_EQ(exact.shape(), tanh_form.shape());
    EXPECT_FALSE(block_test::close_to_scale(exact, tanh_form, kFormTolerance));
}

// A checkpoint's config.json: hidden_act chooses the activation; a size or
// layout other than the weights were read as, an activation the encoder
// lacks, and text that is no JSON object are refused by key and value.
TEST(Wav2Vec2Config, CheckpointConfigurationNamesTheActivation) {
    const std::string published =
        R"({"architectures": ["Wav2Vec2ForCTC"], "conv_bias": false, "conv_dim": [512, 512, 512, 512, 512, 512, 512],
            "conv_kernel": [10, 3, 3, 3, 3, 2, 2], "conv_stride": [5, 2, 2, 2, 2, 2, 2], "do_stable_layer_norm": false,
            "feat_extract_activation": "gelu", "feat_extract_norm": "group", "hidden_act": "gelu",
            "hidden_size": 768, "intermediate_size": 3072, "layer_norm_eps": 1e-05, "num_attention_heads": 12,
            "num_conv_pos_embedding_groups": 16, "num_conv_pos_embeddings": 128, "num_hidden_layers": 12})";
    auto with = [&](const std::string & key, const std::string & value) {
        const size_t at  = published.find("\"" + key + "\": ");
        const size_t end = published.find_first_of(",}", published.find(": ", at) + 2);
        return published.substr(0, at) + "\"" + key + "\": " + value + published.substr(end);
    };
    struct Case {
        const char *         name;
        std::string          text;
        Wav2Vec2::Activation act;
        std::string          error;
    };
    const std::vector<Case> cases = {
        { "published_base_960h", published, Wav2Vec2::Activation::GeluErf, "" },
        { "gelu_new", with("hidden_act", "\"gelu_new\""), Wav2Vec2::Activation::GeluTanh, "" },
        { "swish", with("hidden_act", "\"swish\""), Wav2Vec2::Activation::Silu, "" },
        { "relu", with("hidden_act", "\"relu\""), Wav2Vec2::Activation::Relu, "" },
        { "no_hidden_act_keeps_exact", "{\"hidden_size\": 768}", Wav2Vec2::Activation::GeluErf, "" },
        { "gelu_fast", with("hidden_act", "\"gelu_fast\""), Wav2Vec2::Activation::GeluErf,
          "hidden_act \"gelu_fast\" names no activation the encoder has (gelu, gelu_new, gelu_pytorch_tanh, relu, "
          "silu, swish)" },
        { "heads_8", with("num_attention_heads", "8"), Wav2Vec2::Activation::GeluErf,
          "num_attention_heads is 8 in the configuration; the weights are read as 12" },
        { "stable_norm", with("do_stable_layer_norm", "true"), Wav2Vec2::Activation::GeluErf,
          "do_stable_layer_norm is true in the configuration; the weights are read as false" },
        { "conv_activation", with("feat_extract_activation", "\"relu\""), Wav2Vec2::Activation::GeluErf,
          "feat_extract_activation is \"relu\" in the configuration; the weights are read as \"gelu\"" },
        { "eps", with("layer_norm_eps", "1e-6"), Wav2Vec2::Activation::GeluErf,
          "layer_norm_eps is 1e-06 in the configuration; the norms use 1e-05" },
        { "not_an_object", "[1, 2]", Wav2Vec2::Activation::GeluErf, "the configuration is not a JSON object" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Wav2Vec2Config c = Wav2Vec2Config::base();
        EXPECT_EQ(c.apply_checkpoint_config(k.text), k.error);
        EXPECT_EQ(c.hidden_act, k.act);
    }
    Wav2Vec2Config c = Wav2Vec2Config::base();
    EXPECT_EQ(c.apply_checkpoint_config("{\"hidden_act\": ").rfind("the configuration is not JSON: ", 0), 0u);
}

TEST(Wav2Vec2Runner, ConstantWaveformNormalisesToZero) {
    const std::vector<float> z = Wav2Vec2::Wav2Vec2ModelRunner::normalized(std::vector<float>(500, 0.7f));
    ASSERT_EQ(z.size(), 500u);
    for (float v : z) {
        ASSERT_EQ(v, 0.0f);
    }
    // a constant waveform through the model equals numpy's from zeros
    Loaded m({});
    ASSERT_TRUE(m.runner);
    const std::vector<float> wave(1000, -0.25f);
    EXPECT_TRUE(block_test::close_to_scale(m.runner->compute(1, wave), m.reference(wave), 1e-4));
}

TEST(Wav2Vec2Runner, RefusesWaveformsTooShortForAFrame) {
    dv_fixture::Wav2Vec2Fixture seven;
    seven.embed       = 32;
    seven.conv_dim    = 8;
    seven.conv_layers = 7;
    seven.layers      = 1;
    Loaded m(seven);
    ASSERT_TRUE(m.runner);
    for (int64_t n : { 0, 1, 399 }) {
        LogCapture log;
        EXPECT_TRUE(m.runner->compute(1, waveform(n)).empty()) << n;
        EXPECT_EQ(log.count(DV_LOG_ERROR, "wav2vec2: the driving waveform holds " + std::to_string(n) +
                                              " samples; at least 400 at 16 kHz are needed for one feature frame"),
                  1u)
            << n;
    }
    // and the runner still computes afterwards
    EXPECT_EQ(m.runner->compute(1, waveform(400)).shape(), (std::vector<int64_t>{ 32, 1, 2 }));
}

TEST(Wav2Vec2Runner, PositionalConvolutionsTheLoadRefuses) {
    const std::string pc = "wav2vec2.encoder.pos_conv_embed.conv.";
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        const char *                         message;
    };
    const std::vector<Case> cases = {
        { "neither_pair", { { pc + "bias", { 64 } } },
          "wav2vec2.encoder.pos_conv_embed.conv: the file holds neither weight_g and weight_v nor "
          "parametrizations.weight.original0 and original1 (missing "
          "wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original0)" },
        { "magnitude_without_direction", { { pc + "weight_g", { 128, 1, 1 } } },
          "wav2vec2.encoder.pos_conv_embed.conv: the file holds neither weight_g and weight_v nor "
          "parametrizations.weight.original0 and original1 (missing wav2vec2.encoder.pos_conv_embed.conv.weight_v)" },
        { "magnitude_per_channel", { { pc + "weight_g", { 1, 1, 64 } }, { pc + "weight_v", { 128, 4, 64 } } },
          "wav2vec2.encoder.pos_conv_embed.conv.weight_g is [1, 1, 64, 1], not [128, 1, 1, 1]" },
        { "direction_of_another_width",
          { { pc + "parametrizations.weight.original0", { 128, 1, 1 } },
            { pc + "parametrizations.weight.original1", { 128, 8, 128 } } },
          "wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original1 is [128, 8, 128, 1], not [128, 4, "
          "64, 1]" },
    };
    Wav2Vec2Config config = Wav2Vec2Config::base();
    config.embed_dim      = 64;
    config.conv_dim       = 32;
    config.num_heads      = 4;
    config.num_layers     = 1;
    config.conv_layers    = 2;
    dade_backend_t cpu    = dv_backend_cpu_init();
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        try {
            Wav2Vec2::Wav2Vec2ModelRunner r(cpu, catalogue(k.entries), "wav2vec2.", nullptr, &config);
            ADD_FAILURE() << "built";
        } catch (const BlockLoadError & e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    // a configuration no tree can take
    config.num_heads = 5;
    EXPECT_THROW(Wav2Vec2::Wav2Vec2ModelRunner(cpu, {}, "wav2vec2.", nullptr, &config), BlockLoadError);
    dade_backend_free(cpu);
}

// An interleaved 44.1 kHz stereo clip of n frames whose channels differ.
std::vector<float> stereo_clip(int64_t n) {
    std::vector<float>       clip(size_t(2 * n));
    const std::vector<float> left = waveform(n);
    for (int64_t i = 0; i < n; ++i) {
        clip[size_t(2 * i)]     = left[size_t(i)];
        clip[size_t(2 * i + 1)] = float(0.4 * std::sin(double(i) * 0.031) - 0.1);
    }
    return clip;
}

// The engine's speech features of the clip, through the loaded runner.
dv::Tensor<float> engine_features(Loaded & m, std::vector<float> & clip) {
    ZeziriZereduvivDADE engine;
    engine.n_threads = 2;
    engine.audio_encoder =
        std::shared_ptr<Wav2Vec2::Wav2Vec2ModelRunner>(m.runner.get(), [](Wav2Vec2::Wav2Vec2ModelRunner *) {});
    dv_audio_t audio{};
    audio.data         = clip.data();
    audio.sample_rate  = 44100;
    audio.channels     = 2;
    audio.sample_count = uint64_t(clip.size() / 2);
    dv::Tensor<float> out = engine.get_audio_embedding(audio);
    engine.audio_encoder.reset();
    return out;
}

// The features of a driving clip as the engine gives them, and the S2V
// window cut from them (F frames), against numpy's chain.
TEST(Wav2Vec2Runner, TheEnginesDrivingAudioAndItsS2VWindowEqualTheNumpyChain) {
    // all seven convolutions: 50 feature frames a second, as the window reads them
    dv_fixture::Wav2Vec2Fixture seven;
    seven.embed       = 32;
    seven.conv_dim    = 8;
    seven.conv_layers = 7;
    seven.layers      = 1;
    struct Case {
        const char *                name;
        dv_fixture::Wav2Vec2Fixture f;
        int64_t                     frames;  // of the 44.1 kHz clip
        int64_t                     window;  // 0: the features themselves
        std::vector<int64_t>        shape;
    };
    const std::vector<Case> cases = {
        // 16,000 samples at 16 kHz through the reduced extractor
        { "features", {}, 44100, 0, { 64, Wav2Vec2::feature_frames(16000, 2), 3 } },
        { "s2v_window", seven, 2 * 44100, 33, { 32, 33, 2 } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Loaded m(k.f);
        ASSERT_TRUE(m.runner);
        std::vector<float> clip = stereo_clip(k.frames);
        dv::Tensor<float>  got  = engine_features(m, clip);
        ASSERT_FALSE(got.empty());
        std::string window;
        if (k.window > 0) {
            EXPECT_EQ(got.shape(), (std::vector<int64_t>{ 32, 99, 2 }));
            got    = dv::pipeline::build_s2v_audio_window(got, k.window);
            window = " window=" + std::to_string(k.window);
        }
        EXPECT_EQ(got.shape(), k.shape);
        const std::string ipath = m.dir.path + "/clip.safetensors";
        ASSERT_TRUE(block_test::write_weights(
            ipath, block_test::WeightFormat::SAFETENSORS,
            { { "audio", DADE_TYPE_F32, dv::Tensor<float>({ int64_t(clip.size()) }, clip) } }));
        const dv::Tensor<float> want = flux_test::reference_out(
            "wav2vec2_reference.py",
            "speech " + m.path + " " + ipath + " layout=base heads=4 channels=2 rate=44100" + window);
        EXPECT_TRUE(block_test::close_to_scale(got, want, 1e-4));
    }
}

TEST(Wav2Vec2Runner, TheBuildersFactoryMakesTheDetectedRunner) {
    const auto & table = dv::model_builders::default_factories().audio_encoders;
    ASSERT_EQ(table.count("Wav2Vec2::Wav2Vec2ModelRunner"), 1u);
}

} // namespace test_wav2vec2
