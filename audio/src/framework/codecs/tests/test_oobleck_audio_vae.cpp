// The Oobleck autoencoder on a tiny configuration (2 audio channels, base
// channels 4, multipliers 1 and 2, strides 2 and 3, latent 8, encoder
// latent 16) whose checkpoint mixes plain kernels and weight-norm pairs:
// decode and encode equal the numpy Oobleck of oobleck_ref.py; graphs are
// reused per size (counted in the timing log); reads are counted on an
// in-memory source; the song configuration binds on a source that lists
// shapes only, with the storage types of its kernels checked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cmath>
#include <thread>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/codecs/oobleck_audio_vae.h"
#include "framework/codecs/oobleck_audio_vae_weights.h"
#include "framework/debug/logging.h"
#include "memory_source.h"
#include "module_test_util.h"
#include "runtime_test_util.h"
#include "table_fn.h"

namespace test_oobleck_audio_vae {

using namespace engine::codecs;
using audio_test::MemorySource;
using audio_test::error_message;
using audio_test::f32_bytes;
using engine::assets::TensorStorageType;

namespace {

// Checks the autoencoder runtime against a numpy reference, and checks when it reads weights,
// builds graphs and refuses input. Fixture puts one set of weights both in an in-memory source for
// the runtime and in a safetensors file for the Python script, so both sides compute from the same
// numbers. The sizes here must agree with the defaults of the fixture weights and with the strides
// written in the Python text. The source's counters and the timing log show what the output alone
// cannot, such as a second bind or a rebuilt graph. Later tests bring sources of their own: shapes
// only, one that watches its readers, and GGUF files.
OobleckAudioVaeConfig tiny_config() {
    OobleckAudioVaeConfig c;
    c.sample_rate = 44100;
    c.audio_channels = 2;
    c.channels = 4;
    c.encoder_latent_dim = 16;
    c.latent_dim = 8;
    c.c_mults = {1, 2};
    c.strides = {2, 3};
    return c;
}

// The first number is the graph arena, here 64 MiB; Refusals passes 1u << 16 instead and gets an
// error naming 65536 bytes.
OobleckAudioVaeRuntimeOptions options(TensorStorageType type = TensorStorageType::f32) {
    return {64u << 20, 1u << 20, type};
}

// Holds what a runtime needs and outlives it: the tests create the fixture first, so the runtime
// is destroyed while the execution context still exists.
struct Fixture {
    OobleckAudioVaeConfig config = tiny_config();
    audio_test::ScratchDir dir;
    // Initialised from dir, so dir has to stay declared above it.
    std::filesystem::path file = dir / "vae.safetensors";
    std::shared_ptr<MemorySource> source = std::make_shared<MemorySource>();
    engine::core::ExecutionContext exec{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 2}};

    explicit Fixture(audio_weights::OobleckFixture::Kernels kernels = audio_weights::OobleckFixture::Kernels::mixed) {
        audio_weights::OobleckFixture f;
        f.kernels = kernels;
        const auto ws = audio_weights::oobleck_weights(f);
        // The same values go to memory and to the file; a change to only one of them would make
        // the numpy comparisons fail.
        for (const auto & w : ws) source->add(w.weight.name, "F32", w.weight.shape, f32_bytes(w.values));
        audio_weights::write_safetensors(file, ws);
    }
    // Runtimes made from one fixture share its source, so the read and release counters add up
    // over all of them.
    OobleckAudioVaeRuntime runtime(OobleckAudioVaeConfig c) { return {source, exec, std::move(c), options()}; }
    // Builds a script that loads the fixture's file as w and its settings as cfg, then runs the
    // body, which sets x and leaves its result in r. The strides are literal text here and do not
    // follow tiny_config.
    std::vector<double> numpy(const std::string & body, bool final_tanh = false) const {
        return runtime_test::numpy_values(
            "import sys\nsys.path.insert(0, '" QWEN_REFERENCE_DIR "')\nsys.path.insert(0, '" AUDIO_CODECS_TESTS_DIR
            "')\nimport qwen_decoder_ref as q\nimport oobleck_ref as ob\nw = q.load('" +
            file.string() +
            "')\ncfg = {'strides': [2, 3], 'logscale': True, 'enc': 'encoder', 'dec': 'decoder', 'final_tanh': " +
            (final_tanh ? "True" : "False") + "}\n" + body);
    }
};

// Returns the log lines that contain the key, so the size of the result is how often that event
// was logged.
std::vector<std::string> timing_keys(const std::filesystem::path & log, const std::string & key) {
    std::vector<std::string> out;
    for (const std::string & line : audio_test::split_lines(audio_test::read_bytes(log))) {
        if (line.find(key) != std::string::npos) out.push_back(line);
    }
    return out;
}

}  // namespace

// Decoding a batch of 2 by 5 frames (5 -> 14 -> 28 audio frames) and
// encoding 24 samples (24 -> 12 -> 4 frames) equal numpy.
TEST(OobleckAudioVae, DecodeAndEncodeEqualNumpy) {
    Fixture fx;
    OobleckAudioVaeRuntime rt = fx.runtime(fx.config);
    // Latents are laid out as batch, channel, frame: 2 x 8 x 5 = 80 values.
    const std::vector<float> latents = module_test::random_values(2 * 8 * 5, 3);
    const std::vector<float> got = rt.decode_planar(latents, 2, 5);
    // Two items of two channels with 28 frames, 112 values. The decoder applies stride 3 first,
    // giving 14 frames and not 15, and stride 2 then doubles them.
    EXPECT_EQ(got.size(), 2u * 2 * 28);
    runtime_test::expect_close(
        got, fx.numpy("x = np.array(" + runtime_test::floats_literal(latents) + ").reshape(2, 8, 5)\nr = ob.decode(w, cfg, x)"),
        1e-4);
    // Planar input: 24 samples of the first channel, then 24 of the second.
    const std::vector<float> audio = module_test::random_values(2 * 24, 4);
    const std::vector<float> z = rt.encode_planar(audio, 24);
    // The encoder's output has encoder_latent_dim = 16 channels, twice the 8 that the decoder
    // takes, over 4 frames.
    EXPECT_EQ(z.size(), 16u * 4);
    runtime_test::expect_close(
        z, fx.numpy("x = np.array(" + runtime_test::floats_literal(audio) + ").reshape(1, 2, 24)\nr = ob.encode(w, cfg, x)"),
        1e-4);
    // Interleaved buffers of the same decode.
    const std::vector<engine::runtime::AudioBuffer> bufs = rt.decode(latents, 2, 5);
    ASSERT_EQ(bufs.size(), 2u);
    EXPECT_EQ(bufs[1].sample_rate, 44100);
    EXPECT_EQ(bufs[1].channels, 2);
    ASSERT_EQ(bufs[1].samples.size(), 56u);
    for (int64_t t = 0; t < 28; t++) {
        // Item 1 starts after the two channels of item 0, so its channel c begins at (2 + c) * 28
        // in the planar result. For t = 3 and c = 1, interleaved sample 7 must equal planar value
        // 3 * 28 + 3 = 87.
        for (int64_t c = 0; c < 2; c++) EXPECT_EQ(bufs[1].samples[(size_t) (t * 2 + c)], got[(size_t) ((2 + c) * 28 + t)]);
    }
}

// Plain kernels only, weight-norm pairs only: both decode like numpy.
TEST(OobleckAudioVae, PlainAndWeightNormCheckpoints) {
    using K = audio_weights::OobleckFixture::Kernels;
    // A new fixture per kind, since the kind decides which tensor names the source lists. In the
    // second round the kernels come from the fold, so the comparison covers it too.
    for (K k : {K::plain, K::weight_norm}) {
        Fixture fx(k);
        OobleckAudioVaeRuntime rt = fx.runtime(fx.config);
        const std::vector<float> latents = module_test::random_values(8 * 3, 5);
        runtime_test::expect_close(
            rt.decode_planar(latents, 1, 3),
            fx.numpy("x = np.array(" + runtime_test::floats_literal(latents) + ").reshape(1, 8, 3)\nr = ob.decode(w, cfg, x)"),
            1e-4);
    }
}

TEST(OobleckAudioVae, FinalTanhClips) {
    Fixture fx;
    std::vector<float> latents = module_test::random_values(8 * 4, 6);
    // Scaled up so that the raw output passes 1; with small latents the bound checked below would
    // hold even without the tanh.
    for (float & x : latents) x *= 40.0f;
    OobleckAudioVaeRuntime plain = fx.runtime(fx.config);
    const std::vector<float> raw = plain.decode_planar(latents, 1, 4);
    float peak = 0.0f;
    for (float x : raw) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 1.0f) << "the fixture must reach past 1 for the clip to show";
    OobleckAudioVaeConfig c = fx.config;
    c.final_tanh = true;
    OobleckAudioVaeRuntime clipped = fx.runtime(c);
    const std::vector<float> got = clipped.decode_planar(latents, 1, 4);
    // Equality is allowed because tanh of a large value rounds to exactly 1 in float.
    for (float x : got) ASSERT_LE(std::fabs(x), 1.0f);
    // The option may change nothing before the last step, so the result has to be the tanh of the
    // plain output, value by value.
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], std::tanh(raw[i]), 1e-5);
}

// One decode graph per (batch, frames); after release a decode rebuilds it
// without reading a weight.
TEST(OobleckAudioVae, GraphsReusedPerSizeAndWeightsBoundOnce) {
    Fixture fx;
    OobleckAudioVaeRuntime rt = fx.runtime(fx.config);
    EXPECT_EQ(fx.source->data_reads, 0) << "construction reads no weight";
    audio_test::ScratchDir dir;
    // Logging is set for the whole process, so it is turned on only around the calls to be counted
    // and reset before the file is read.
    engine::debug::configure_logging({true, (dir / "log.txt").string()});
    // The first prepare binds the weights, which accounts for the reads and the single release.
    rt.prepare_decode(1, 4);
    const int reads = fx.source->data_reads;
    EXPECT_GT(reads, 0);
    EXPECT_EQ(fx.source->releases, 1);
    // The same size again must reuse the graph and add no build line.
    rt.prepare_decode(1, 4);
    const std::vector<float> latents = module_test::random_values(8 * 5, 8);
    const std::vector<float> first = rt.decode_planar(latents, 1, 5);
    rt.release_runtime_graphs();
    // Compared exactly: the rebuilt graph runs on the same weights, so not even rounding may
    // differ.
    EXPECT_EQ(rt.decode_planar(latents, 1, 5), first);
    engine::debug::reset_logging();
    // Three builds: (1, 4) once, (1, 5) once, and (1, 5) again after the release. The repeated (1,
    // 4) adds none.
    EXPECT_EQ(timing_keys(dir / "log.txt", "decode.graph_build_ms").size(), 3u);
    EXPECT_EQ(timing_keys(dir / "log.txt", "weights_upload_ms").size(), 1u);
    EXPECT_EQ(fx.source->data_reads, reads) << "no weight read after the first bind";
    EXPECT_EQ(fx.source->releases, 1);
}

// The order of checks is part of what is tested: configuration errors come before any read, while
// size errors come after the bind.
TEST(OobleckAudioVae, Refusals) {
    Fixture fx;
    // Copies the valid configuration and applies one edit, so a case fails for the reason it
    // names.
    auto with = [&](auto edit) {
        OobleckAudioVaeConfig c = fx.config;
        edit(c);
        return c;
    };
    struct Case {
        const char * name;
        OobleckAudioVaeConfig config;
        std::string message;
    };
    // The empty case clears both lists, since clearing only one would trip the length comparison
    // and not the check for zero sizes.
    const Case cases[] = {
        {"no channels", with([](auto & c) { c.channels = 0; }), "Oobleck audio VAE config dimensions must be positive"},
        {"empty c_mults", with([](auto & c) { c.c_mults.clear(); c.strides.clear(); }),
         "Oobleck audio VAE c_mults and strides must have matching positive sizes"},
        {"one stride short", with([](auto & c) { c.strides.pop_back(); }),
         "Oobleck audio VAE c_mults and strides must have matching positive sizes"},
        {"no snake", with([](auto & c) { c.use_snake = false; }),
         "Oobleck audio VAE framework runtime currently supports SnakeBeta checkpoints"},
        {"zero stride", with([](auto & c) { c.strides[1] = 0; }), "Oobleck audio VAE strides must be positive"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(error_message([&] { fx.runtime(c.config); }), c.message) << c.name;
    }
    EXPECT_EQ(fx.source->data_reads, 0) << "configurations are refused before any read";
    EXPECT_EQ(error_message([&] { OobleckAudioVaeRuntime(nullptr, fx.exec, fx.config, options()); }),
              "Oobleck audio VAE runtime requires tensor source");
    OobleckAudioVaeConfig empty = fx.config;
    empty.c_mults.clear();
    // Called directly, because the runtime's constructor refuses an empty c_mults before the plan
    // is made.
    EXPECT_EQ(error_message([&] { channel_plan(empty); }), "Oobleck audio VAE c_mults must not be empty");
    // Two dims are refused before the tensors are looked up, so the message is about the rank.
    EXPECT_EQ(error_message([&] { effective_weight_norm_conv(*fx.source, "decoder.layers.0", {4, 8}); }),
              "Oobleck audio VAE weight-norm conv shape must be rank 3");

    OobleckAudioVaeRuntime rt = fx.runtime(fx.config);
    // A failed prepare leaves the runtime usable: the same object decodes below.
    EXPECT_EQ(error_message([&] { rt.prepare_encode(0); }), "Oobleck audio VAE encode graph initialization failed");
    EXPECT_GT(fx.source->data_reads, 0) << "the weights are bound before the sample count is checked";
    EXPECT_EQ(error_message([&] { rt.prepare_decode(1, 0); }), "Oobleck audio VAE decode graph initialization failed");
    rt.prepare_decode(1, 3);
    // Three frames of 8 latent channels need 24 values; 23 is one short.
    EXPECT_EQ(error_message([&] { rt.decode_planar(std::vector<float>(23), 1, 3); }),
              "Oobleck audio VAE latent shape mismatch");
    // Three frames become 8 and then 16, for two channels.
    EXPECT_EQ(rt.decode_planar(std::vector<float>(24), 1, 3).size(), 2u * 16);
    // Two channels of 24 samples need 48 values.
    EXPECT_EQ(error_message([&] { rt.encode_planar(std::vector<float>(47), 24); }),
              "Oobleck audio VAE encode input shape mismatch");
    OobleckAudioVaeRuntime small(fx.source, fx.exec, fx.config, {1u << 16, 1u << 20, TensorStorageType::f32});
    EXPECT_EQ(error_message([&] { small.prepare_decode(1, 3); }),
              "Oobleck audio VAE decode graph arena of 65536 bytes is too small");
    // An empty encoder prefix names the input convolution "layers.0".
    OobleckAudioVaeConfig bare = fx.config;
    bare.encoder_prefix = "";
    OobleckAudioVaeRuntime missing = fx.runtime(bare);
    // A decode fails on an encoder name because one bind loads both halves, starting with the
    // encoder's input. The name ends in weight_v because the plain kernel was not found and the
    // loader went on to the pair.
    EXPECT_EQ(error_message([&] { missing.prepare_decode(1, 3); }), "missing tensor: layers.0.weight_v");
}

// A source that lists shapes and holds no data: the song configuration's
// weights declare without a read, kernels in the storage type's rule.
TEST(OobleckAudioVae, SongConfigurationBindsOnShapes) {
    // Throws on a data read, so a declaration that touched tensor contents would fail the test.
    class ShapeSource final : public MemorySource {
    public:
        engine::assets::RawTensorData require_tensor_data(std::string_view name) const override {
            throw std::runtime_error("data read of " + std::string(name));
        }
    };
    audio_weights::OobleckFixture f;
    f.channels = 64;
    f.encoder_latent_dim = 128;
    f.latent_dim = 64;
    f.c_mults = {1, 2, 4, 8, 16, 32};
    f.strides = {2, 2, 4, 4, 5, 6};
    // Plain kernels are required here: a weight-norm pair is folded while declaring, which would
    // read data.
    f.kernels = audio_weights::OobleckFixture::Kernels::plain;
    f.shapes_only = true;
    auto shapes = std::make_shared<ShapeSource>();
    for (const auto & w : audio_weights::oobleck_weights(f)) shapes->add(w.weight.name, "F32", w.weight.shape, {});
    const OobleckAudioVaeConfig song;  // the defaults are the song's
    // Six multipliers give seven entries, the base width first.
    EXPECT_EQ(channel_plan(song), (std::vector<int64_t>{64, 64, 128, 256, 512, 1024, 2048}));
    engine::core::ExecutionContext exec(engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 1});
    for (TensorStorageType st : {TensorStorageType::q8_0, TensorStorageType::f16}) {
        engine::core::BackendWeightStore store(exec.backend(), exec.backend_type(), "framework.oobleck_audio_vae.weights",
                                               16u << 20);
        // Only declares and does not upload, as the upload is where stored tensors are read.
        const OobleckAudioVaeWeights w = declare_oobleck_weights(store, shapes, song, st);
        // With f16 requested the kernels are f16; with q8_0 these convolution kernels are expected
        // as f32.
        const dade_type kernel = st == TensorStorageType::f16 ? DADE_TYPE_F16 : DADE_TYPE_F32;
        ASSERT_EQ(w.decoder_blocks.size(), 6u);
        EXPECT_EQ(w.decoder_input.weight.tensor->type, kernel);
        EXPECT_EQ(w.decoder_blocks[0].conv.weight.tensor->type, kernel);  // transposed, kernel 12
        EXPECT_EQ(w.decoder_blocks[5].units[2].conv2.weight.tensor->type, kernel);  // kernel 1
        EXPECT_EQ(w.encoder_output.weight.tensor->type, kernel);  // kernel 3
        EXPECT_EQ(w.decoder_output.weight.tensor->type, kernel);
        EXPECT_FALSE(w.decoder_output.bias.has_value());
        // Biases and snake parameters stay f32 for both storage types.
        EXPECT_EQ(w.decoder_blocks[0].conv.bias->tensor->type, DADE_TYPE_F32);
        EXPECT_EQ(w.decoder_blocks[0].snake.alpha.tensor->type, DADE_TYPE_F32);
        // The first decoder block starts at the widest end of the plan, and a transposed kernel is
        // stored input channels first, hence 2048.
        EXPECT_EQ(w.decoder_blocks[0].conv.weight.shape.dims[0], 2048);
        // Twice the last stride: 2 * 6 = 12.
        EXPECT_EQ(w.decoder_blocks[0].conv.weight.shape.dims[2], 12);
    }
}

// Runtimes built at once on one source bind one at a time: no release of
// the source's storage while another runtime's upload reads from it.
TEST(OobleckAudioVae, RuntimesOnOneSourceBindInTurn) {
    // Counts readers and notes a release that happens while one is active. The fields are mutable
    // because the overridden methods are const, and atomic because several threads enter them.
    class WatchedSource final : public MemorySource {
    public:
        mutable std::atomic<int> reading{0};
        mutable std::atomic<bool> released_while_reading{false};
        engine::assets::RawTensorData require_tensor_data(std::string_view name) const override {
            ++reading;
            // Stretches the read, so that overlapping binds would very likely be caught.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            auto r = MemorySource::require_tensor_data(name);
            --reading;
            return r;
        }
        void release_storage() const override {
            if (reading.load() > 0) released_while_reading = true;
            MemorySource::release_storage();
        }
    };
    auto source = std::make_shared<WatchedSource>();
    for (const auto & w : audio_weights::oobleck_weights({})) {
        source->add(w.weight.name, "F32", w.weight.shape, f32_bytes(w.values));
    }
    engine::core::ExecutionContext exec(engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 1});
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            OobleckAudioVaeRuntime rt(source, exec, tiny_config(), options());
            // Weights are bound on first use and not at construction, so this call is what makes
            // the threads meet at the bind.
            rt.prepare_decode(1, 2);
        });
    }
    for (auto & t : threads) t.join();
    EXPECT_FALSE(source->released_while_reading.load());
    // Four runtimes bind once each, and a bind ends with one release.
    EXPECT_EQ(source->releases, 4);
}

}  // namespace test_oobleck_audio_vae

namespace test_oobleck_audio_vae {

// The song fixture writer's GGUF package loads back under "vae_weights":
// f16 kernels, plain and weight-norm ones mixed, decode to finite audio.
TEST(OobleckAudioVae, FixtureGgufPackageDecodes) {
    audio_test::ScratchDir dir;
    const auto path = audio_weights::write_oobleck_gguf(dir / "doz2-vae-f16.gguf", {}, DADE_TYPE_F16);
    const auto source = engine::assets::open_tensor_source(path, "vae_weights");
    // Together with the next check this shows that the package holds both forms: a plain f16
    // kernel and a weight-norm pair.
    EXPECT_EQ(source->require_metadata("decoder.layers.0.weight").dtype, "f16");
    EXPECT_TRUE(source->has_tensor("decoder.layers.1.layers.1.weight_v"));
    engine::core::ExecutionContext exec(engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 2});
    OobleckAudioVaeRuntime rt(source, exec, tiny_config(), options(TensorStorageType::f16));
    const std::vector<float> out = rt.decode_planar(module_test::random_values(8 * 3, 9), 1, 3);
    ASSERT_EQ(out.size(), 2u * 16);
    // Tests that the loaded values are usable, not their accuracy; closeness to numpy is tested on
    // the f32 fixture.
    for (float x : out) EXPECT_TRUE(std::isfinite(x));
}

// The full-size song autoencoder (f16, written once per test run into the
// build tree by the song fixture writer, its path in DOZ2_FULL_VAE_GGUF):
// F latent frames decode to 1920 x F - 64 frames of 2 channels at 48 kHz.
TEST(OobleckAudioVaeFullSize, SongDecoderGivesHopTimesFramesLess64) {
    const char * path = std::getenv("DOZ2_FULL_VAE_GGUF");
    // An unset and an empty variable both skip the test, so a run without the large file does not
    // fail.
    if (path == nullptr || *path == '\0') GTEST_SKIP() << "DOZ2_FULL_VAE_GGUF is not set (the slow fixture)";
    const auto source = engine::assets::open_tensor_source(path, "vae_weights");
    engine::core::ExecutionContext exec(engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 2});
    OobleckAudioVaeRuntime rt(source, exec, OobleckAudioVaeConfig{}, {64u << 20, 16u << 20, TensorStorageType::f16});
    // One frame gives 1920 - 64 = 1856 audio frames, three give 5696.
    for (int64_t F : {1, 3}) {
        const std::vector<engine::runtime::AudioBuffer> out =
            rt.decode(module_test::random_values((size_t) (64 * F), 10), 1, F);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].channels, 2);
        EXPECT_EQ(out[0].sample_rate, 48000);
        // The strides multiply to 1920. The odd stride 5 yields one frame less than five times its
        // input, and the later strides 4, 4, 2 and 2 turn that one frame into 64. The factor 2
        // counts both channels.
        EXPECT_EQ((int64_t) out[0].samples.size(), 2 * (1920 * F - 64)) << F;
    }
}

}  // namespace test_oobleck_audio_vae
