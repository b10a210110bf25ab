// PuLID's identity files (the shapes and types it takes and the warnings of
// the others, each naming the path), its hand-over to the Flux inputs only;
// the extension builder (both disabled, a failed PhotoMaker init keeping the
// earlier list, PuLID alone); and the engine's side inputs: every extension
// reset before any prepares, and the driving audio's refusals and its
// embedding through the reduced Wav2Vec2 encoder.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "gguf_builder.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "support/fake_engine_runners.h"
#include "support/fake_generation_engine.h"

#include "extensions/photomaker_extension.h"
#include "extensions/pulid_extension.h"
#include "core/image_convert.h"
#include "model/audio_encoder/wav2vec2/wav2vec2.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip_vision.h"
#include "model/diffusion/model.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_generation.h"
#include "pipeline/image_api.h"
#include "pipeline/model_builders.h"

#include "dade-scalar.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace test_identity_extensions {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TensorSpec;

// Packs each float as two bytes of half precision, in the machine's own byte order, so the result
// can stand as a tensor's raw data. The copy goes through memcpy because the byte buffer promises
// no alignment for a 16-bit store. Element i lands at byte 2·i, and an empty input gives an empty
// buffer.
std::vector<uint8_t> f16_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> b(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) {
        const dade_fp16_t h = dade_fp32_to_fp16(v[i]);
        std::memcpy(b.data() + 2 * i, &h, 2);
    }
    return b;
}

// Keeps the lines at info level and above, errors included, and strips each down to its message.
// The comparison relies on the log levels being ordered by severity. Callers compare the whole
// list, so one extra line fails a test just as a missing one does.
std::vector<std::string> warnings_and_info(const dv_test::LogCapture & log) {
    std::vector<std::string> out;
    for (const auto & l : log.lines) {
        if (l.level >= DV_LOG_INFO) {
            out.push_back(dv_test::LogCapture::message_of(l.text));
        }
    }
    return out;
}

// One request of an enabled extension over a file of one "pulid_id" tensor.
struct PuLIDRequest {
    PuLIDExtension                      ext;
    ConditionerParams                   params;
    dv_pm_params_t                      pm    = {};
    dv_pulid_params_t                   pulid = {};
    GenerationExtensionConditionContext ctx;
    PuLIDRequest(const char * path, float strength) {
        ext.enabled    = true;
        pulid          = { path, strength };
        // The context points into this same object. A copied or moved request would still refer to
        // the members of the first one, so build it in place and keep it where it is.
        ctx.params     = &params;
        ctx.pm         = &pm;
        ctx.pulid      = &pulid;
    }
};

TEST(PuLIDExtension, IdentityFilesByShapeAndType) {
    block_test::TempDir dir;
    struct Case {
        const char *         name;
        std::vector<int64_t> ne;
        dade_type            type;
        std::string          message;  // %s: the path; empty: loaded
    };
    // The pairs sit on both sides of the limits: 1024 tokens pass and 1025 do not, a width of
    // 65536 passes and 65537 does not. The three-dimensional file is refused although its first
    // two extents are fine, and its warning prints just those two, [256, 8].
    const std::vector<Case> cases = {
        { "three dimensions", { 256, 8, 2 }, DADE_TYPE_F32, "PuLID id-embedding: implausible shape [256, 8] in '%s'" },
        { "1025 tokens", { 16, 1025 }, DADE_TYPE_F32, "PuLID id-embedding: implausible shape [16, 1025] in '%s'" },
        { "65537 wide", { 65537, 1 }, DADE_TYPE_F16, "PuLID id-embedding: implausible shape [65537, 1] in '%s'" },
        { "quantised", { 256, 8 }, DADE_TYPE_Q8_0, "PuLID id-embedding: unsupported tensor type q8_0 in '%s'" },
        { "bf16", { 64, 4 }, DADE_TYPE_BF16, "PuLID id-embedding: loaded [64, 4] type=bf16 from '%s'" },
        { "the widest accepted", { 65536, 1024 }, DADE_TYPE_BF16,
          "PuLID id-embedding: loaded [65536, 1024] type=bf16 from '%s'" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The name is the same for every case, so each write replaces the file of the case before
        // it.
        const std::string path = dir.path + "/id.gguf";
        GgufBuilder       b;
        b.add_tensor(TensorSpec{ "pulid_id", c.type, c.ne, true });
        ASSERT_TRUE(b.write(path));
        // The capture starts once the file is written, so the list compared below holds what
        // load_identity logs and nothing from the builder.
        dv_test::LogCapture log;
        const dv::Tensor<float> t = PuLIDExtension::load_identity(path);
        char msg[512];
        // The case's message is itself the format string and takes the path as its one argument. A
        // new message needs exactly one %s and no other percent sign, and the result has to fit in
        // 512 bytes or the comparison sees a cut text.
        snprintf(msg, sizeof(msg), c.message.c_str(), path.c_str());
        EXPECT_EQ(warnings_and_info(log), std::vector<std::string>{ msg });
        // Success is read from the expected text: the accepted cases contain the word "loaded" and
        // the refusals do not. A new refusal worded with "loaded" would turn the two checks below
        // round.
        const bool loaded = c.message.find("loaded") != std::string::npos;
        EXPECT_EQ(t.empty(), !loaded);
        if (loaded) {
            // An accepted file gains a third extent of one, so [64, 4] on disk becomes [64, 4, 1]
            // in memory.
            EXPECT_EQ(t.shape(), (std::vector<int64_t>{ c.ne[0], c.ne[1], 1 }));
        }
    }
}

// F16 values widened one by one: [256, 8] as [256, 8, 1].
TEST(PuLIDExtension, HalfPrecisionTokensLoadAsFloat) {
    block_test::TempDir dir;
    const std::string   path = dir.path + "/id.gguf";
    std::vector<float>  values(256 * 8);
    for (size_t i = 0; i < values.size(); ++i) {
        // The values run from -3 (i = 0) to 3 (i = 96) in steps of 1/16 and then start again. As
        // 97 does not divide the width of 256, each of the eight tokens starts at a different
        // value: token 1 starts at 256 % 97 = 62, which gives 0.875. A swapped or shifted token
        // would therefore show.
        values[i] = float(int(i % 97) - 48) / 16.0f;  // exact in half precision
    }
    TensorSpec spec{ "pulid_id", DADE_TYPE_F16, { 256, 8 } };
    spec.bytes = f16_bytes(values);
    GgufBuilder b;
    // Another tensor comes first in the file, so the identity has to be found by its name; taking
    // the first tensor would load four floats.
    b.add_tensor(TensorSpec{ "other", DADE_TYPE_F32, { 4 }, true }).add_tensor(spec);
    ASSERT_TRUE(b.write(path));
    PuLIDRequest r(path.c_str(), 0.8f);
    dv_test::LogCapture log;
    EXPECT_TRUE(r.ext.prepare_condition(r.ctx));
    EXPECT_EQ(warnings_and_info(log),
              std::vector<std::string>{ "PuLID id-embedding: loaded [256, 8] type=f16 from '" + path + "'" });
    ASSERT_EQ(r.ext.id_embedding.shape(), (std::vector<int64_t>{ 256, 8, 1 }));
    // Plain equality is right here because the inputs survive the trip to half precision
    // unchanged; values that round would need a tolerance.
    EXPECT_EQ(std::vector<float>(r.ext.id_embedding.data(), r.ext.id_embedding.data() + values.size()), values);
    EXPECT_EQ(r.ext.strength, 0.8f);

    // handed by reference to the Flux inputs only
    DiffusionParams flux;
    // The inputs are a variant, and the alternative it holds is what tells the extension which
    // model is running.
    flux.extra = FluxExtra{};
    r.ext.before_diffusion(flux, 3);
    // The address is compared, not the contents: the inputs borrow the extension's own tensor. The
    // extension has to outlive their use, and preparing it again changes what they point at.
    EXPECT_EQ(std::get<FluxExtra>(flux.extra).pulid_id, &r.ext.id_embedding);
    EXPECT_EQ(std::get<FluxExtra>(flux.extra).pulid_weight, 0.8f);
    DiffusionParams other;
    other.extra = WanExtra{};
    // With another alternative in the variant the call must return without touching it. A std::get
    // of the Flux alternative made without a check would throw here.
    r.ext.before_diffusion(other, 3);
    EXPECT_EQ(std::get<WanExtra>(other.extra).vace_context, nullptr);
    EXPECT_EQ(std::get<WanExtra>(other.extra).aux_tensor, nullptr);
}

// Files the extension cannot use: a warning naming the path, no identity,
// the strength still the request's, the Flux inputs at their defaults.
TEST(PuLIDExtension, UnusableFilesRunWithoutPuLID) {
    block_test::TempDir dir;
    const std::string   none = dir.path + "/none.gguf", garbage = dir.path + "/garbage.gguf",
                      other = dir.path + "/other.gguf";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the loop reads it. The path in "none" is left without a file on
    // purpose.
    std::ofstream(garbage, std::ios::binary) << "not a gguf file at all";
    GgufBuilder b;
    // A well-formed file whose one tensor has a different name, which separates "cannot read" from
    // "read, but nothing to use".
    b.add_tensor(TensorSpec{ "id", DADE_TYPE_F32, { 4, 2 }, true });
    ASSERT_TRUE(b.write(other));
    // The list lives as long as the loop, so the c_str() handed to each request stays valid for
    // the whole iteration. The last entry, an empty path, stands for a request without an identity
    // and expects no message.
    for (const auto & [path, message] : std::vector<std::pair<std::string, std::string>>{
             { none, "PuLID id-embedding: cannot read gguf '" + none + "'" },
             { garbage, "PuLID id-embedding: cannot read gguf '" + garbage + "'" },
             { other, "PuLID id-embedding: no 'pulid_id' tensor in '" + other + "'" },
             { "", "" } }) {
        SCOPED_TRACE(path);
        PuLIDRequest        r(path.c_str(), 0.6f);
        dv_test::LogCapture log;
        // False reports that there is no identity to apply. It is the same answer for a missing
        // file, a broken one, one without the tensor and an empty path; the warnings tell them
        // apart.
        EXPECT_FALSE(r.ext.prepare_condition(r.ctx));
        std::vector<std::string> lines;
        for (const auto & l : log.lines) {
            // Just the warnings are gathered, so lines at other levels do not disturb the three
            // file cases. The empty path is held to more: its log has to be empty at every level.
            if (l.level == DV_LOG_WARN) {
                lines.push_back(dv_test::LogCapture::message_of(l.text));
            }
        }
        EXPECT_EQ(lines, message.empty() ? std::vector<std::string>{} : std::vector<std::string>{ message });
        if (message.empty()) {
            EXPECT_TRUE(log.lines.empty());  // no path: nothing at all
        }
        EXPECT_TRUE(r.ext.id_embedding.empty());
        EXPECT_EQ(r.ext.strength, 0.6f);
        DiffusionParams flux;
        flux.extra = FluxExtra{};
        r.ext.before_diffusion(flux, 0);
        // The request's strength of 0.6 stays in the extension but is not handed on: without an
        // identity the pointer stays null and the weight stays at the default of 1.0.
        EXPECT_EQ(std::get<FluxExtra>(flux.extra).pulid_id, nullptr);
        EXPECT_EQ(std::get<FluxExtra>(flux.extra).pulid_weight, 1.0f);
    }
}

// The builder: the enabled extensions in order; a failed init keeps the
// earlier list.
TEST(ExtensionBuilder, EnabledExtensionsInOrder) {
    dade_backend_t         cpu = dv_backend_cpu_init();
    const TensorStorageMap none;
    struct Case {
        const char * name;
        const char * photomaker;
        const char * pulid;
        bool         backends;
        bool         ok;
        std::vector<int> components;  // of the list afterwards
    };
    // In the expected lists 10 is the PhotoMaker extension, 11 is PuLID and 99 is the entry
    // already there. A successful build replaces the list, so even "both disabled" drops the 99
    // and leaves nothing. In the last case PuLID could have been built, yet the failure before it
    // leaves the old list whole, with no half-built mixture.
    const std::vector<Case> cases = {
        { "both disabled", "", "", true, true, {} },
        { "PuLID alone", "", "/m/pulid.safetensors", true, true, { 11 } },
        { "both", "/m/photomaker.bin", "/m/pulid.safetensors", true, true, { 10, 11 } },
        { "PhotoMaker without its backends", "/m/photomaker.bin", "/m/pulid.safetensors", false, false, { 99 } },
    };
    struct Earlier : GenerationExtension {
        ModelComponent component() const override { return ModelComponent(99); }
        bool           is_enabled() const override { return true; }
        const DiffusionCondition & before_condition(int, const DiffusionCondition & c) override { return c; }
        void           before_diffusion(DiffusionParams &, int) override {}
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_ctx_params_t config;
        // The defaults come first and the paths after them; in the other order the initialiser
        // would overwrite the paths.
        dv_ctx_params_init(&config);
        config.photo_maker_path   = c.photomaker;
        config.pulid_weights_path = c.pulid;
        GenerationExtensionInitContext ctx;
        ctx.config              = &config;
        ctx.version             = VERSION_SDXL;
        ctx.tensor_storages     = &none;
        ctx.photomaker_loaded   = true;
        // The callback captures the case by reference, which holds because the context lives for
        // one iteration. Returning false is how the last case makes the PhotoMaker part fail.
        ctx.ensure_backends     = [&](BackendModule) { return c.backends; };
        ctx.get_runtime_backend = [&](BackendModule) { return cpu; };
        // Declared inside the loop, so the extensions built for a case are gone before the next
        // one, and before the backend they were offered is freed at the end.
        std::vector<std::shared_ptr<GenerationExtension>> out = { std::make_shared<Earlier>() };
        EXPECT_EQ(dv::model_builders::build_extension_runners(ctx, out), c.ok);
        std::vector<int> components;
        for (const auto & e : out) {
            components.push_back(int(e->component()));
        }
        EXPECT_EQ(components, c.components);
    }
    dade_backend_free(cpu);
}

// The engine resets every extension before any prepares, in list order,
// with one context of the request.
TEST(EngineSideInputs, ExtensionsResetBeforeAnyPrepares) {
    // Writes its calls into a log shared with the other extensions, so the order across objects
    // can be compared and not just the calls of each one.
    struct Recording : GenerationExtension {
        Recording(std::vector<std::string> & log, std::string name) : log(log), name(std::move(name)) {}
        bool is_enabled() const override { return true; }
        const DiffusionCondition & before_condition(int, const DiffusionCondition & c) override { return c; }
        void before_diffusion(DiffusionParams &, int) override {}
        void reset_runtime_condition() override { log.push_back("reset " + name); }
        bool prepare_condition(GenerationExtensionConditionContext & ctx) override {
            log.push_back("prepare " + name + " " + std::to_string(ctx.sample_steps) + " " + ctx.params->text);
            // Changes the request's text in place. The next extension logs "p+a" and not "p",
            // which shows that both were given the same context and that the earlier one's change
            // is visible to the later.
            ctx.params->text += "+" + name;
            return true;
        }
        std::vector<std::string> & log;
        std::string                name;
    };
    ZeziriZereduvivDADE      engine;
    std::vector<std::string> log;
    ConditionerParams        params;
    params.text = "p";
    // With an empty list the call has to leave the text alone, which the "p" in the first prepare
    // line below confirms.
    engine.prepare_generation_extensions({}, {}, params, 30);  // none: nothing
    engine.generation_extensions = { std::make_shared<Recording>(log, "a"), std::make_shared<Recording>(log, "b") };
    engine.prepare_generation_extensions({}, {}, params, 30);
    // Both resets stand before the first prepare. Resetting and preparing one extension at a time
    // would give "reset a", "prepare a", "reset b" and fail here.
    EXPECT_EQ(log, (std::vector<std::string>{ "reset a", "reset b", "prepare a 30 p", "prepare b 30 p+a" }));
    EXPECT_EQ(params.text, "p+a+b");
    log.clear();
    engine.reset_generation_extensions();
    EXPECT_EQ(log, (std::vector<std::string>{ "reset a", "reset b" }));
}

// The driving audio: its refusals, each one error line and no embedding,
// and the embedding of a clip through the reduced encoder.
TEST(EngineSideInputs, DrivingAudioEmbedding) {
    dade_backend_t                  cpu = dv_backend_cpu_init();
    block_test::TempDir             dir;
    dv_fixture::Wav2Vec2Fixture     f;
    Wav2Vec2::Wav2Vec2Config        config = Wav2Vec2::Wav2Vec2Config::base();
    config.embed_dim                       = f.embed;
    config.conv_dim                        = f.conv_dim;
    config.num_heads                       = 4;
    config.num_layers                      = f.layers;
    config.conv_layers                     = f.conv_layers;
    const std::string path                 = dir.path + "/w.safetensors";
    std::string       error;
    // The tensors are written under the same "wav2vec2." prefix that the runner is built with
    // below; the two have to match for the weights to be found.
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::wav2vec2_tensors(f, "wav2vec2."), 57, &error)) << error;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    auto manager = std::make_shared<dv_test::RecordingResidencyManager>();
    auto runner  = std::make_shared<Wav2Vec2::Wav2Vec2ModelRunner>(cpu, loader.tensor_storage_map, "wav2vec2.", manager,
                                                                   &config);
    manager->register_context(runner->params_ctx);
    std::map<std::string, dade_tensor *> params;
    runner->get_param_tensors(params);
    // The order matters: the runner's tensors are declared first, get their memory here, and are
    // filled by load_tensors after that. Loading before this line would have nowhere to write.
    dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(runner->params_ctx, cpu);
    ASSERT_TRUE(loader.load_tensors(params, {}, false));

    ZeziriZereduvivDADE engine;
    engine.n_threads = 2;
    // Both buffers hold 8000 frames, half a second at 16 kHz; the stereo one needs twice the
    // floats because its two channels alternate sample by sample.
    std::vector<float> mono(8000), stereo(16000);
    for (size_t i = 0; i < mono.size(); ++i) {
        mono[i]             = 0.5f * std::sin(0.031f * float(i)) + 0.1f * std::sin(0.0071f * float(i * i % 977));
        stereo[2 * i]       = mono[i];
        stereo[2 * i + 1]   = mono[i];
    }
    std::vector<float> big(4000000, 0.25f);
    struct Case {
        const char * name;
        bool         encoder;
        dv_audio_t   audio;
        const char * error;  // null: an embedding
    };
    // Each refusal spoils one thing and leaves the rest usable, so the message can be traced to
    // it; the first has a good clip and lacks the encoder. The sample count is per channel, which
    // is why the stereo case also says 8000 for its 16000 floats.
    const std::vector<Case> cases = {
        { "no encoder", false, { 16000, 1, 8000, mono.data() }, "audio encoder model is not loaded" },
        { "rate 0", true, { 0, 1, 8000, mono.data() }, "invalid driving audio" },
        { "no samples", true, { 16000, 1, 8000, nullptr }, "invalid driving audio" },
        { "no channels", true, { 16000, 0, 8000, mono.data() }, "invalid driving audio" },
        // four million samples at 1 Hz would be 64 billion at 16 kHz
        { "a rate the resampler refuses", true, { 1, 1, 4000000, big.data() }, "audio resample to 16 kHz failed" },
        { "mono at 16 kHz", true, { 16000, 1, 8000, mono.data() }, nullptr },
        { "two equal channels", true, { 16000, 2, 8000, stereo.data() }, nullptr },
    };
    // The expected embedding comes straight from the runner with the thread count the engine is
    // set to, past the engine's own checks and mixing.
    const dv::Tensor<float> want = runner->compute(2, mono);
    ASSERT_FALSE(want.empty());
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The engine shares ownership of the runner, so setting null here takes it from the engine
        // while the test keeps it for the later cases.
        engine.audio_encoder = c.encoder ? runner : nullptr;
        dv_test::LogCapture     log;
        const dv::Tensor<float> got = engine.get_audio_embedding(c.audio);
        if (c.error != nullptr) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(log.count(DV_LOG_ERROR, c.error), 1u);
        } else {
            // the encoder sees the clip's own samples: the same embedding
            ASSERT_EQ(got.shape(), want.shape());
            // Compared byte for byte, four bytes to a float. A clip already at 16 kHz must reach
            // the encoder unaltered, and mixing two equal channels has to give the mono samples
            // back exactly: the mean of a float and itself is that float.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), size_t(want.numel()) * 4), 0);
        }
    }
    // The engine still holds a share after the last case, so both references go before the buffer
    // behind the runner's weights is freed, and the backend goes last.
    engine.audio_encoder.reset();
    runner.reset();
    dade_backend_buffer_free(weights);
    dade_backend_free(cpu);
}


// Wraps a pointer the fixture still owns in a shared_ptr whose deleter does nothing, as the
// engine's members are shared pointers. The fixture has to live longer than the engine; below, the
// engine is declared after both fixtures and is therefore destroyed first.
template <typename T> std::shared_ptr<T> borrowed(const std::unique_ptr<T> & p) {
    return std::shared_ptr<T>(p.get(), [](T *) {});
}

// An image-prompt request: the engine's conditional and unconditional tokens
// are numpy's chain of the tower and the adapter over the same picture (the
// plain adapter on the pooled embedding, the resampler on the hidden states
// before the last layer).
TEST(EngineSideInputs, ImagePromptTokensEqualNumpy) {
    using Tower = block_test::RunnerFixture<FrozenCLIPVisionEmbedder>;
    // The tower starts from the CLIP_H configuration and is shrunk to a width of 32 and three
    // layers; the sizes set here have to agree with the tensors in the "clip-vision-h" fixture
    // file.
    Tower tower("clip-vision-h", "", "", "",
                [](dade_backend_t cpu, const TensorStorageMap & map,
                   std::shared_ptr<dv_test::RecordingResidencyManager> m) {
                    CLIPVisionConfig c  = CLIPVisionConfig::of(CLIP_H);
                    c.hidden_size       = 32;
                    c.intermediate_size = 48;
                    c.n_head            = 2;
                    c.num_hidden_layers = 3;
                    c.projection_dim    = 24;
                    c.use_gelu          = 1;
                    return std::make_unique<FrozenCLIPVisionEmbedder>(cpu, map, c, std::move(m));
                },
                [](FrozenCLIPVisionEmbedder & r, std::map<std::string, dade_tensor *> & t) { r.get_param_tensors(t); });
    ASSERT_NE(tower.runner, nullptr);
    std::vector<uint8_t> bytes(48 * 36 * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The remainder is at most 252, so the cast to a byte loses nothing, and the pattern
        // shifts every 128 bytes so that rows and channels differ.
        bytes[i] = uint8_t((i * 53 + (i >> 7) * 29 + 5) % 253);
    }
    const dv_image_t        image  = { 48, 36, 3, bytes.data() };
    // The script is given pixels that are already preprocessed, so what is compared is the tower
    // and the adapter, not the resizing to 224 by 224.
    const dv::Tensor<float> pixels = clip_preprocess(dv_image_to_tensor(image, -1, -1, true), 224, 224);
    const std::string       raw    = tower.dir.path + "/pixels.f32";
    {
        // The enclosing braces close the stream, so the file is complete on disk before the script
        // opens it.
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char *>(pixels.data()), std::streamsize(pixels.numel() * 4));
    }
    using Adapter = block_test::RunnerFixture<IPAdapter::IPAdapterRunner>;
    for (const char * set : { "ip-adapter", "ip-adapter-plus" }) {
        SCOPED_TRACE(set);
        Adapter adapter(set, "", "", "",
                        [](dade_backend_t cpu, const TensorStorageMap & map,
                           std::shared_ptr<dv_test::RecordingResidencyManager> m) {
                            return std::make_unique<IPAdapter::IPAdapterRunner>(cpu, map, "ip_adapter", std::move(m));
                        },
                        [](IPAdapter::IPAdapterRunner & r, std::map<std::string, dade_tensor *> & t) {
                            r.get_param_tensors(t);
                        });
        ASSERT_NE(adapter.runner, nullptr);
        // A new engine for each adapter, so the second set cannot pass on tokens left by the
        // first.
        ZeziriZereduvivDADE engine;
        engine.n_threads   = 2;
        engine.clip_vision = borrowed(tower.runner);
        engine.ip_adapter  = borrowed(adapter.runner);
        engine.compute_ip_adapter_tokens(image, 0.7f);
        const auto cases = dv_test::reference_cases(
            "ip_adapter_chain_reference.py", "'" + tower.dir.path + "/clip-vision-h.safetensors' '" + adapter.dir.path +
                                                 "/" + set + ".safetensors' '" + raw + "' 2 3");
        ASSERT_EQ(cases.size(), 1u);
        // single precision against doubles through the tower: below 1e-5
        EXPECT_TRUE(block_test::close_to_scale(engine.ip_adapter_cond_tokens, cases[0].tensor("cond"), 1e-4, false));
        EXPECT_TRUE(
            block_test::close_to_scale(engine.ip_adapter_uncond_tokens, cases[0].tensor("uncond"), 1e-4, false));
        EXPECT_EQ(engine.ip_adapter_scale, 0.7f);
    }
}


// The image road prepares the extensions once, with the plan's step count,
// before the image-prompt tokens and any conditioning, and encodes the
// prompt the extensions handed back.
TEST(EngineSideInputs, ImageRoadPreparesExtensionsBeforeConditioning) {
    dv_test::FakeGenerationEngine engine(VERSION_SD1);
    engine.extension_suffix = " (rewritten)";
    dv_img_gen_params_t params;
    dv_img_gen_params_init(&params);
    params.width                      = 32;
    params.height                     = 16;
    params.prompt                     = "a photo of a man img";
    params.seed                       = 1;
    params.sample_params.sample_steps = 3;
    // Tiling is switched off so that this 32 by 16 picture takes the plain way through the
    // autoencoder.
    params.vae_tiling_params.enabled  = false;
    params.pm_params.style_strength   = 35.0f;
    params.pulid_params.id_embed_path = "/ids/pulid.gguf";
    dv_image_t * images = nullptr;
    int32_t      count  = 0;
    ASSERT_TRUE(dv::pipeline::generate_image(&engine, &params, &images, &count));
    free_dv_images(images, count);
    // The fake engine records each hand-over to the extensions; exactly one is expected for the
    // request, whatever the number of steps.
    ASSERT_EQ(engine.extension_calls.size(), 1u);
    const auto & call = engine.extension_calls[0];
    EXPECT_EQ(call.text, "a photo of a man img");
    EXPECT_EQ(call.steps, 3);
    EXPECT_EQ(call.style_strength, 35.0f);
    EXPECT_EQ(call.pulid_path, "/ids/pulid.gguf");
    // These two counts were taken at the moment of the hand-over. Zero in both means that neither
    // a prompt nor an image prompt had been processed by then.
    EXPECT_EQ(call.conditions_before, 0u);
    EXPECT_EQ(call.ip_adapter_before, 0u);
    ASSERT_FALSE(engine.condition_calls.empty());
    // The fake adds its suffix while preparing, so finding it in the first conditioning call shows
    // that the changed text is used and not the one in the parameters.
    EXPECT_EQ(engine.condition_calls[0].text, "a photo of a man img (rewritten)");
}


// While an identity extension is enabled the conditioning cache is not
// consulted: its inputs (identity files, images) are not part of the key.
TEST(EngineSideInputs, ConditioningCacheBypassedWhileAnExtensionIsEnabled) {
    // Counts how often the text model is really asked, and returns the count as its result so that
    // no two answers are alike.
    struct Counting : dv_test::FakeConditioner {
        Counting() : FakeConditioner({}) {}
        DiffusionCondition get_learned_condition(int, const ConditionerParams &) override {
            ++calls;
            DiffusionCondition c;
            c.c_crossattn = dv::Tensor<float>::from_vector({ float(calls) });
            return c;
        }
        int calls = 0;
    };
    auto                counting = std::make_shared<Counting>();
    ZeziriZereduvivDADE engine;
    engine.cond_stage_model = counting;
    ConditionerParams p;
    p.text = "a cat";
    engine.get_learned_condition(p);
    engine.get_learned_condition(p);
    // The second, identical request was answered from the cache, so the model ran once.
    EXPECT_EQ(counting->calls, 1);
    auto pulid     = std::make_shared<PuLIDExtension>();
    pulid->enabled = true;
    engine.generation_extensions = { pulid };
    engine.get_learned_condition(p);
    engine.get_learned_condition(p);
    // Both calls went to the model although the same text was already cached: 1 + 2 = 3.
    EXPECT_EQ(counting->calls, 3);
    pulid->enabled = false;
    engine.get_learned_condition(p);
    // With the extension switched off, but still in the list, the cache answers again and the
    // count stays at 3. Whether to bypass is thus decided at each call from is_enabled, not from
    // the list being empty.
    EXPECT_EQ(counting->calls, 3);
}

} // namespace test_identity_extensions
