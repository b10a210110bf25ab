// The tiny image and video autoencoders and the grouped convolution against
// tests/reference/tiny_vae_reference.py (numpy, written from the models'
// descriptions), which reads the same fixture files: the four TAESD
// variants, the TAEHV decode and encode, numpy's own grouped form; the
// (un)shuffle, the soft clamp, the frame counts, the wide-decoder probe,
// the causality of the first frame, temporal tiles, the MiniMax-H3 frame
// regrouping, the refusals and the clamped outputs. The decisive check: the
// tiny Z-Image set generating through a TAESD file as taesd_path equals the
// numpy pipeline decoded by the numpy TAESD, and differs from the KL road.
#include "block_test_util.h"
#include "dv_test_support.h"
#include "fixture_run.h"
#include "halden_fixtures.h"
#include "recording_residency.h"
#include "z_image_context.h"

#include "core/dade_extend_backend.h"
#include "model/vae/tae.h"
#include "model_loader.h"
#include "model_manager.h"
#include "pipeline/image_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tiny_vae_test {

using dv_test::LogCapture;
using dv_test::RefCase;

// One set written, catalogued under "tae." (as taesd_path loads it) and a
// runner over it with its weights loaded.
template <typename Runner> struct TinyRun : dv_test::FixtureRun<Runner> {
    // Returns false when the file cannot be catalogued, and vae is then still null, so callers
    // must assert the result before using it. The write is checked with EXPECT because gtest's
    // ASSERT macros need a function returning void.
    bool build(const std::string & set, ModelVersion version, bool decode_only = false) {
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_set(set, this->dir.path, &error)) << error;
        this->path = this->dir.path + "/" + set + ".safetensors";
        if (!this->loader.init_from_file(this->path, "tae.")) {
            return false;
        }
        // The image runner is rooted one level deeper than the video runner. Neither prefix
        // contains "tae.", although the parameter names do: "decoder.layers" leads to
        // "tae.decoder.layers.0.weight".
        const std::string prefix = std::is_same_v<Runner, TinyImageAutoEncoder> ? "decoder.layers" : "decoder";
        this->vae = std::make_unique<Runner>(this->cpu, this->loader.tensor_storage_map, prefix, decode_only, version,
                                             this->manager);
        return this->load_weights();
    }

    // Runs the numpy script and expects a single case back. With none, the test is already marked
    // as failed and an empty case is returned, so indexing cases[0] is avoided.
    RefCase reference(const std::string & args) {
        std::vector<RefCase> cases = dv_test::reference_cases("tiny_vae_reference.py", args);
        EXPECT_EQ(cases.size(), 1u);
        return cases.empty() ? RefCase{} : cases[0];
    }
};

// A repeatable input within ±scale, where step is the angle in radians between neighbouring
// elements. With the defaults, element 0 is 0 and element 1 is sin(0.37), about 0.36. Another step
// gives another pattern.
dv::Tensor<float> ramp(std::vector<int64_t> shape, float step = 0.37f, float scale = 1.0f) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = scale * std::sin(float(i) * step);
    }
    return t;
}

// -- the tiny image autoencoder --

TEST(TinyImageVae, VariantsEqualNumpy) {
    struct Case {
        const char * set;
        ModelVersion version;
        bool         decode;
        int          w, h;
        std::vector<int64_t> out;
    };
    // The shapes follow from the patchify settings. SD1 scales by 8, so a 4x3 latent gives 32x24.
    // Flux.2 folds 2x2 latent pixels into channels, so it scales by 16 and carries 32 * 4 = 128
    // channels. The Qwen 2.1 set also scales by 16, with 64 latent channels and 4 image channels.
    const Case cases[] = {
        { "taesd", VERSION_SD1, true, 4, 3, { 32, 24, 3, 1 } },
        { "taesd", VERSION_SD1, false, 24, 16, { 3, 2, 4, 1 } },
        { "taesd-flux2", VERSION_FLUX2, true, 2, 2, { 32, 32, 3, 1 } },
        { "taesd-flux2", VERSION_FLUX2, false, 32, 32, { 2, 2, 128, 1 } },
        { "taesd-qwen21", VERSION_QWEN_IMAGE_2_1, true, 2, 2, { 32, 32, 4, 1 } },
        { "taesd-qwen21", VERSION_QWEN_IMAGE_2_1, false, 32, 16, { 2, 1, 64, 1 } },
        { "taesd-decoder", VERSION_SD2, true, 3, 3, { 24, 24, 3, 1 } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(std::string(k.set) + (k.decode ? " decode" : " encode"));
        TinyRun<TinyImageAutoEncoder> r;
        // Only the "taesd-decoder" set is built as decode-only; the others are used in both
        // directions.
        ASSERT_TRUE(r.build(k.set, k.version, std::string(k.set) == "taesd-decoder"));
        // The script reads the same weight file and makes the input itself from seed 7, so both
        // sides work on identical numbers.
        const RefCase c = r.reference(std::string("taesd ") + (k.decode ? "decode" : "encode") + " '" + r.path +
                                      "' 7 " + std::to_string(k.w) + " " + std::to_string(k.h));
        dv::Tensor<float> y = r.vae->_compute(2, c.tensor("x"), k.decode);
        ASSERT_EQ(y.shape(), k.out);
        dv::Tensor<float> want = c.tensor("y");
        // The script returns the raw decode, while the runner clamps its pictures to [0, 1].
        // Latents from an encode are compared unclamped.
        if (k.decode) {
            want = dv::ops::clamp(want, 0.0f, 1.0f);
        }
        EXPECT_TRUE(block_test::close_to(y, want, 1e-2));
    }
}

TEST(TinyImageVae, SettingsByVersion) {
    struct Case {
        ModelVersion version;
        int64_t      channels;
        bool         latent_patchify, pixel_patchify;
    };
    // Flux.2, LLaDA and Idol fold the latent, so their channel count here is the one before
    // folding: 32, not 128. Qwen 2.1 folds pixels instead, and its 64 channels are the final
    // count.
    for (const Case & k : { Case{ VERSION_SD1, 4, false, false }, Case{ VERSION_SD3, 16, false, false },
                            Case{ VERSION_Z_IMAGE, 16, false, false }, Case{ VERSION_FLUX2, 32, true, false },
                            Case{ VERSION_LLADA_IMAGE, 32, true, false }, Case{ VERSION_QWEN_IMAGE_2_1, 64, false, true },
                            Case{ VERSION_PIXART, 4, false, false }, Case{ VERSION_IDOL, 32, true, false },
                            Case{ VERSION_MING_IMAGE, 16, false, false } }) {
        SCOPED_TRACE(model_version_to_str[k.version]);
        const TAESD t(true, k.version);
        EXPECT_EQ(t.latent_channels, k.channels);
        EXPECT_EQ(t.latent_patchify, k.latent_patchify);
        EXPECT_EQ(t.pixel_patchify, k.pixel_patchify);
    }
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        TinyImageAutoEncoder flux2(cpu, TensorStorageMap(), "decoder.layers", false, VERSION_FLUX2,
                                   std::make_shared<dv_test::RecordingResidencyManager>());
        // The reported count is the one before the 2x2 shuffle, whereas an actual Flux.2 encode
        // yields 128 channels.
        EXPECT_EQ(flux2.get_encoder_output_channels(3), 32);
        // a decode-only instance registers no encoder parameter
        TinyImageAutoEncoder preview(cpu, TensorStorageMap(), "decoder.layers", true, VERSION_SD1,
                                     std::make_shared<dv_test::RecordingResidencyManager>());
        std::map<std::string, dade_tensor *> params;
        preview.get_param_tensors(params);
        EXPECT_EQ(params.count("tae.decoder.layers.0.weight"), 1u);
        EXPECT_EQ(params.count("tae.decoder.layers.2.conv.0.bias"), 1u);
        for (const auto & [name, t] : params) {
            EXPECT_EQ(name.find("encoder"), std::string::npos) << name;
        }
        // Four-channel SD1 latents must come through the conversion with their shape unchanged.
        EXPECT_TRUE(preview.diffusion_to_vae_latents(ramp({ 2, 2, 4, 1 })).shape() == (std::vector<int64_t>{ 2, 2, 4, 1 }));
    }
    dade_backend_free(cpu);
}

// A latent far outside ±3 decodes as 3·tanh(z/3): beyond saturation,
// doubling it changes nothing; the outputs stay in [0, 1].
TEST(TinyImageVae, SoftClampAndClampedOutput) {
    TinyRun<TinyImageAutoEncoder> r;
    ASSERT_TRUE(r.build("taesd", VERSION_SD1));
    dv::Tensor<float> far = ramp({ 3, 3, 4, 1 }, 0.9f);
    // Only the signs of the ramp are kept. At 200 the clamp computes 3 * tanh(66.7), which is
    // exactly ±3 in float, and 400 gives the same. That is why the two decodes can be compared for
    // exact equality.
    for (float & v : far.values()) {
        v = v >= 0 ? 200.0f : -200.0f;
    }
    dv::Tensor<float> farther = far;
    for (float & v : farther.values()) {
        v *= 2.0f;
    }
    dv::Tensor<float> a = r.vae->_compute(2, far, true);
    dv::Tensor<float> b = r.vae->_compute(2, farther, true);
    // Without this check, two failed runs could pass as equal, and the range loop below would have
    // nothing to look at.
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(dv_test::same_tensor(a, b));
    // the numpy decode of the saturated latent, clamped to [0, 1]
    const RefCase c = r.reference("taesd decode '" + r.path + "' 7 3 3");
    for (float v : a.values()) {
        ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    }
    // the seeded latent's raw numpy output leaves [0, 1]: clamping is ours
    const dv::Tensor<float> raw = c.tensor("y");
    // A single raw value below 0 or above 1 is enough to show that the network's own output is not
    // confined to the range.
    bool outside = false;
    for (float v : raw.values()) {
        outside = outside || v < 0.0f || v > 1.0f;
    }
    EXPECT_TRUE(outside);
}

TEST(TinyImageVae, PatchifyThenUnpatchifyIsExact) {
    graph_test::CpuBackend cpu;
    // Both patch sizes divide the sides 8 and 12, and even with p = 4 there are two patches
    // across, so the patch at index 1 read below exists.
    for (int64_t p : { 2, 4 }) {
        SCOPED_TRACE(p);
        block_test::BlockRunner runner(cpu.backend);
        const dv::Tensor<float> x = ramp({ 8, 12, 3, 2 });
        auto out = runner.run([&](DADERunnerContext * ctx) {
            dade_tensor * in = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, 8, 12, 3, 2);
            runner.set_backend_tensor_data(in, x.data());
            dade_tensor * y = patchify(ctx->dade_ctx, in, p);
            // The spatial sides shrink by p and the channels grow by p²: 3 become 12 for p = 2 and
            // 48 for p = 4.
            EXPECT_EQ(y->ne[2], 3 * p * p);
            return unpatchify(ctx->dade_ctx, y, p, 1);
        });
        ASSERT_TRUE(out.has_value());
        // Both steps only move values around, so the round trip has to match exactly, with no
        // tolerance.
        EXPECT_TRUE(dv_test::same_tensor(*out, x));
        // and the channel formula: channel c·p² + i·p + j holds (c, row offset i, column offset j)
        auto fwd = runner.run([&](DADERunnerContext * ctx) {
            dade_tensor * in = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, 8, 12, 3, 2);
            runner.set_backend_tensor_data(in, x.data());
            return patchify(ctx->dade_ctx, in, p);
        });
        ASSERT_TRUE(fwd.has_value());
        for (int64_t n = 0; n < 2; ++n) {
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t i = 0; i < p; ++i) {
                    for (int64_t j = 0; j < p; ++j) {
                        // Trace for p = 2, n = 0, c = 1, i = 1, j = 0: oc is 4 + 2 + 0 = 6. The
                        // output is 4 wide and 6 high, so patch (1, 1) lies at (6 * 6 + 1) * 4 + 1
                        // = 149. The source pixel is column 2, row 3 of channel 1, at (12 + 2 + 1)
                        // * 8 + 2 = 122.
                        const int64_t oc = c * p * p + i * p + j;
                        ASSERT_EQ((*fwd)[((n * 3 * p * p + oc) * (12 / p) + 1) * (8 / p) + 1],
                                  x[((n * 3 + c) * 12 + p + i) * 8 + p + j]);
                    }
                }
            }
        }
    }
}

TEST(TinyImageVae, RefusesInputsTheGraphCannotTake) {
    struct Case {
        const char *         name;
        ModelVersion         version;
        bool                 decode_only, decode;
        std::vector<int64_t> shape;
        std::string          message;
    };
    // The limits follow from the folding. A Flux.2 side of 24 gives 24 / 8 = 3 latent pixels,
    // which cannot be paired, hence multiples of 16. A Flux.2 latent with 32 channels has not been
    // folded yet, and the model wants 32 * 4 = 128.
    const Case cases[] = {
        { "odd sides with pixel patchify", VERSION_QWEN_IMAGE_2_1, false, false, { 33, 16, 4, 1 },
          "taesd: image of 33x16 cannot be 2x2 unshuffled: width and height must be even" },
        { "odd latent side with latent patchify", VERSION_FLUX2, false, false, { 24, 32, 3, 1 },
          "taesd: image of 24x32 gives an odd latent side; width and height must be multiples of 16" },
        { "latent channels", VERSION_SD1, false, true, { 2, 2, 16, 1 },
          "taesd: latent of 16 channels in [2, 2, 16, 1], this model decodes 4" },
        { "Flux.2 latent before the shuffle", VERSION_FLUX2, false, true, { 2, 2, 32, 1 },
          "taesd: latent of 32 channels in [2, 2, 32, 1], this model decodes 128" },
        { "rank 6", VERSION_SD1, false, true, { 1, 1, 4, 1, 1, 1 }, "taesd: input of rank 6, expected 1 to 5 dimensions" },
        { "batch", VERSION_SD1, false, true, { 1, 1, 4, 1, 2 },
          "taesd: batch of 2 in [1, 1, 4, 1, 2], one image batch at a time" },
        { "encode on a preview", VERSION_SD1, true, false, { 8, 8, 3, 1 },
          "taesd: cannot encode: this tiny autoencoder was loaded for previews only" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            // The storage map is empty and no weights are loaded, so these refusals have to come
            // from the shapes and settings alone, before any weight is needed.
            TinyImageAutoEncoder vae(cpu, TensorStorageMap(), "decoder.layers", k.decode_only, k.version,
                                     std::make_shared<dv_test::RecordingResidencyManager>());
            LogCapture log;
            EXPECT_TRUE(vae._compute(1, dv::Tensor<float>(k.shape), k.decode).empty());
            EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u) << testing::PrintToString(log.at(DV_LOG_ERROR));
            // and through the VAE interface: an error line, an empty result
            LogCapture log2;
            // Value-initialised parameters leave tiling off, so the refusal concerns the input as
            // given and not a tile of it.
            dv_tiling_params_t off{};
            EXPECT_TRUE((k.decode ? vae.decode(1, dv::Tensor<float>(k.shape), off, false, false, false, true)
                                  : vae.encode(1, dv::Tensor<float>(k.shape), off, false, false))
                            .empty());
            EXPECT_EQ(log2.count(DV_LOG_ERROR, k.message), 1u);
        }
        dade_backend_free(cpu);
    }
}

// A TAESD file whose one convolution holds half its outputs: the loader's
// road (load_tensors) and the model manager's (its validation before any
// read) both fail naming the file and the tensor, got and expected.
TEST(TinyImageVae, MisshapenFileFailsNamingTheFileAndTheTensor) {
    const dv_fixture::FixtureSet * set = dv_fixture::find_fixture_set("taesd-decoder");
    ASSERT_NE(set, nullptr);
    // A copy, so that bending one shape below leaves the shared fixture table intact for other
    // tests.
    std::vector<dv_fixture::FixtureTensor> tensors = set->files[0].tensors;
    const std::string                      name    = "decoder.layers.7.conv.2.weight";
    auto it = std::find_if(tensors.begin(), tensors.end(), [&](const auto & t) { return t.name == name; });
    ASSERT_NE(it, tensors.end());
    ASSERT_EQ(it->ne, (std::vector<int64_t>{ 3, 3, 64, 64 }));
    // The last dimension of a convolution weight is its output count: [3, 3, 64, 64] becomes [3,
    // 3, 64, 32]. The file itself stays well formed, so it can be catalogued and only the
    // comparison with the model's shape fails.
    it->ne[3] = 32;
    block_test::TempDir dir;
    const std::string   path = dir.path + "/taesd-misshapen.safetensors";
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, tensors, set->files[0].seed, &error)) << error;

    dade_backend_t cpu = dv_backend_cpu_init();
    {
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path, "tae."));
        auto                 manager = std::make_shared<dv_test::RecordingResidencyManager>();
        TinyImageAutoEncoder vae(cpu, loader.tensor_storage_map, "decoder.layers", true, VERSION_SD1, manager);
        std::map<std::string, dade_tensor *> params;
        vae.get_param_tensors(params);
        manager->register_context(vae.params_ctx);
        // load_tensors writes into the model's tensors, so they need memory first; otherwise the
        // call could fail for a reason other than the shape.
        dade_backend_buffer_t weights = dade_backend_alloc_ctx_tensors(vae.params_ctx, cpu);
        ASSERT_NE(weights, nullptr);
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(params, {}, false));
        // The file is catalogued under "tae.", so the message carries that prefix although the
        // name inside the file does not.
        EXPECT_EQ(log.count(DV_LOG_ERROR, "tensor 'tae." + name + "' has wrong shape in model file '" + path +
                                              "': got [3, 3, 64, 32], expected [3, 3, 64, 64]"),
                  1u)
            << testing::PrintToString(log.at(DV_LOG_ERROR));
        // The runner ends its work before the buffer holding its weights is released.
        vae.runner_end();
        dade_backend_buffer_free(weights);
    }
    {
        // On this road the test allocates no weight buffer. The manager compares the catalogued
        // shapes with the registered ones, and its message speaks of model metadata and names the
        // component.
        ModelManager m;
        ASSERT_TRUE(m.add_file(path, "tae."));
        TinyImageAutoEncoder vae(cpu, m.loader.tensor_storage_map, "decoder.layers", true, VERSION_SD1,
                                 std::make_shared<dv_test::RecordingResidencyManager>());
        std::map<std::string, dade_tensor *> params;
        vae.get_param_tensors(params);
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, params, ModelManager::RESIDENCY_PARAMS, cpu, cpu));
        LogCapture log;
        EXPECT_FALSE(m.load_all_params_eagerly());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "VAE tensor 'tae." + name + "' has wrong shape in model metadata of '" + path +
                                              "': got [3, 3, 64, 32], expected [3, 3, 64, 64]"),
                  1u)
            << testing::PrintToString(log.at(DV_LOG_ERROR));
    }
    dade_backend_free(cpu);
}

// -- the grouped convolution --

TEST(GroupedConvolution, EqualsNumpysGroupedForm) {
    graph_test::CpuBackend cpu;
    const std::vector<RefCase> cases = dv_test::reference_cases("tiny_vae_reference.py", "grouped 5");
    ASSERT_EQ(cases.size(), 3u);
    for (const RefCase & c : cases) {
        SCOPED_TRACE(c.words[0]);
        // The words of a reference line are, in order, the case name, input channels, output
        // channels, group count and a bias flag of 1 or 0.
        const int64_t  cin = std::stoll(c.words[1]), cout = std::stoll(c.words[2]);
        const int32_t  groups = std::stoi(c.words[3]);
        const bool     bias   = c.words[4] == "1";
        Conv2d_grouped conv(cin, cout, groups, { 3, 3 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, bias);
        block_test::BlockRunner runner(cpu.backend);
        runner.init(conv, TensorStorageMap(), "g");
        std::map<std::string, std::vector<float>> values = { { "g.weight", c.tensor("weight").values() } };
        // The bias is placed only when the convolution was built with one, because otherwise there
        // is no parameter of that name to fill.
        if (bias) {
            values["g.bias"] = c.tensor("bias").values();
        }
        // Weights must be in place before the graph runs, so a failure here ends the test.
        ASSERT_TRUE(runner.place(values));
        const dv::Tensor<float> x = c.tensor("x");
        auto y = runner.run([&](DADERunnerContext * ctx) {
            dade_tensor * in = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, x.shape(0), x.shape(1), x.shape(2),
                                                  x.shape(3));
            runner.set_backend_tensor_data(in, x.data());
            return conv.forward(ctx, in);
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(block_test::close_to(*y, c.tensor("y"), 2e-3));
    }
}

// -- the tiny video autoencoder --

TEST(TinyVideoVae, DecodeAndEncodeEqualNumpy) {
    struct Case {
        const char * set;
        ModelVersion version;
        bool         decode;
        int          w, h, t;
        std::vector<int64_t> out;
    };
    // T latent frames decode to 4 (T - 1) + 1 frames, so 2 give 5, and encoding 5 frames gives 2
    // latents. The first set scales by 8 and the Hunyuan set by 16. The Hunyuan shapes also put
    // frames before channels and end in a batch axis.
    const Case cases[] = {
        { "taehv", VERSION_QWEN_IMAGE, true, 2, 2, 1, { 16, 16, 3, 1 } },
        { "taehv", VERSION_QWEN_IMAGE, true, 2, 1, 2, { 16, 8, 3, 5 } },
        { "taehv", VERSION_QWEN_IMAGE, false, 16, 8, 5, { 2, 1, 16, 2 } },
        { "taehv-hunyuan", VERSION_HUNYUAN_VIDEO, true, 1, 1, 2, { 16, 16, 5, 3, 1 } },
        { "taehv-hunyuan", VERSION_HUNYUAN_VIDEO, false, 16, 16, 5, { 1, 1, 2, 32, 1 } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(std::string(k.set) + (k.decode ? " decode" : " encode") + " " + std::to_string(k.t));
        TinyRun<TinyVideoAutoEncoder> r;
        ASSERT_TRUE(r.build(k.set, k.version));
        const RefCase c = r.reference(std::string("taehv ") + (k.decode ? "decode" : "encode") + " '" + r.path + "' 9 " +
                                      std::to_string(k.w) + " " + std::to_string(k.h) + " " + std::to_string(k.t));
        // numpy (T, C, H, W): [W, H, C, T]; frames-first versions take [W, H, T, C, 1]
        dv::Tensor<float> x    = c.tensor("x");
        dv::Tensor<float> want = c.tensor("y");
        const bool frames_first = TAEHV::frames_before_channels(k.version);
        // Swapping the last two axes and adding a batch axis turns [16, 16, 3, 5] into [16, 16, 5,
        // 3, 1]. Input and expected output are converted alike, so the runner's result can be
        // compared directly.
        if (frames_first) {
            x    = x.permute({ 0, 1, 3, 2 });
            want = want.permute({ 0, 1, 3, 2 });
            x.unsqueeze_(4);
            want.unsqueeze_(4);
        }
        dv::Tensor<float> y = r.vae->_compute(2, x, k.decode);
        ASSERT_EQ(y.shape(), k.out);
        // As with the image model, the script's decode is raw and the runner's is clamped.
        if (k.decode) {
            want = dv::ops::clamp(want, 0.0f, 1.0f);
        }
        EXPECT_TRUE(block_test::close_to(y, want, 1e-2));
    }
}

TEST(TinyVideoVae, FrameCountsCausalityAndTiles) {
    TinyRun<TinyVideoAutoEncoder> r;
    ASSERT_TRUE(r.build("taehv", VERSION_QWEN_IMAGE));
    // 1 latent frame -> 1 frame, 2 -> 5
    EXPECT_EQ(r.vae->_compute(2, ramp({ 2, 2, 16, 1 }), true).shape(), (std::vector<int64_t>{ 16, 16, 3, 1 }));
    EXPECT_EQ(r.vae->_compute(2, ramp({ 2, 2, 16, 2 }), true).shape(), (std::vector<int64_t>{ 16, 16, 3, 5 }));
    // 5 frames: 3 copies of frame 5 appended -> 2 latent frames, the same
    // as the 8-frame clip with those copies written out
    dv::Tensor<float> five = ramp({ 16, 16, 3, 5 }, 0.05f, 0.5f);
    // The ramp spans ±0.5, so adding 0.5 brings the pixels into [0, 1].
    for (float & v : five.values()) {
        v += 0.5f;
    }
    dv::Tensor<float> eight({ 16, 16, 3, 8 });
    const int64_t     frame = 16 * 16 * 3;
    for (int64_t t = 0; t < 8; ++t) {
        // The source index stops at 4: frames 0 to 4 are copied as they are, and frames 5, 6 and 7
        // repeat frame 4, the fifth.
        std::copy_n(five.data() + std::min<int64_t>(t, 4) * frame, frame, eight.data() + t * frame);
    }
    dv::Tensor<float> z5 = r.vae->_compute(2, five, false);
    ASSERT_EQ(z5.shape(), (std::vector<int64_t>{ 2, 2, 16, 2 }));
    EXPECT_TRUE(dv_test::same_tensor(z5, r.vae->_compute(2, eight, false)));
    // the first output frame depends only on latent frame 0
    dv::Tensor<float> z   = ramp({ 2, 2, 16, 3 }, 0.21f, 1.5f);
    dv::Tensor<float> alt = z;
    // One latent frame holds 2 * 2 * 16 = 64 values. Starting there leaves latent frame 0
    // untouched and changes frames 1 and 2.
    for (int64_t i = 2 * 2 * 16; i < alt.numel(); ++i) {
        alt[i] = -alt[i] + 0.3f;
    }
    dv::Tensor<float> a = r.vae->_compute(2, z, true), b = r.vae->_compute(2, alt, true);
    // Three latent frames give 4 * 2 + 1 = 9 output frames.
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{ 16, 16, 3, 9 }));
    EXPECT_TRUE(dv_test::same_tensor(dv::ops::slice(a, 3, 0, 1), dv::ops::slice(b, 3, 0, 1)));
    // The counter-check: the second output frame must differ, which proves that the altered
    // latents do reach the decoder. Without it, a decoder that ignored later frames would pass the
    // line above.
    EXPECT_FALSE(dv_test::same_tensor(dv::ops::slice(a, 3, 1, 2), dv::ops::slice(b, 3, 1, 2)));
    // a temporal tile of L latent frames gives 4 (L - 1) + 1 frames
    EXPECT_TRUE(r.vae->supports_temporal_tiling(VAETemporalDirection::DECODE));
    EXPECT_FALSE(r.vae->supports_temporal_tiling(VAETemporalDirection::ENCODE));
    EXPECT_EQ(r.vae->get_temporal_tile_output_scale(VAETemporalDirection::DECODE), 4);
}

TEST(TinyVideoVae, TemporalTileOfLFrames) {
    TinyRun<TinyVideoAutoEncoder> r;
    ASSERT_TRUE(r.build("taehv-hunyuan", VERSION_HUNYUAN_VIDEO));
    // The expected frame counts are 1, 5 and 13.
    for (int64_t L : { 1, 2, 4 }) {
        EXPECT_EQ(r.vae->_compute(2, ramp({ 1, 1, L, 32, 1 }), true).shape(),
                  (std::vector<int64_t>{ 16, 16, 4 * (L - 1) + 1, 3, 1 }));
    }
    // a clip of 6 latent frames decoded in temporal tiles of 3 through the base
    dv_tiling_params_t p{};
    p.temporal          = true;
    p.extra_tiling_args = "temporal_tile_frames=3,temporal_tile_overlap=1";
    // Taken alone, a tile of 3 latent frames gives 9 frames. The joined clip must still have the 4
    // * 5 + 1 = 21 frames of an undivided decode, so the frames shared by neighbouring tiles may
    // not be counted twice.
    dv::Tensor<float> out = r.vae->decode(2, ramp({ 1, 1, 6, 32, 1 }), p, true, false, false, true);
    EXPECT_EQ(out.shape(), (std::vector<int64_t>{ 16, 16, 21, 3, 1 }));
}

TEST(TinyVideoVae, WideDecoderOnlyWithItsProbe) {
    TensorStorageMap map;
    // The presence of this sixth convolution entry is what marks a decoder as wide. The narrow map
    // below holds a weight of the same block under index 4, and that must not trigger the probe.
    const std::string name = "tae.decoder.3.conv.6.weight";
    map[name]              = block_test::storage(name, DADE_TYPE_F16, { 3, 3, 64, 1024 });
    EXPECT_TRUE(TinyVideoAutoEncoder::detect_wide_blocks(map, "decoder"));
    TensorStorageMap narrow;
    const std::string other = "tae.decoder.3.conv.4.weight";
    narrow[other]           = block_test::storage(other, DADE_TYPE_F16, { 3, 3, 256, 256 });
    EXPECT_FALSE(TinyVideoAutoEncoder::detect_wide_blocks(narrow, "decoder"));
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        // The map only informs the choice of layout. No weights are loaded, since the test looks
        // at parameter names and shapes.
        TinyVideoAutoEncoder wide(cpu, map, "decoder", true, VERSION_WAN2,
                                  std::make_shared<dv_test::RecordingResidencyManager>());
        EXPECT_TRUE(wide.wide_blocks);
        std::map<std::string, dade_tensor *> params;
        wide.get_param_tensors(params);
        // A grouped weight stores the input channels of one group in its third dimension: 1024 /
        // 16 = 64. A missing name makes at() throw, which also fails the test.
        dade_tensor * w = params.at("tae.decoder.3.conv.2.weight");  // grouped: 16 groups of 64
        EXPECT_EQ(std::vector<int64_t>(w->ne, w->ne + 4), (std::vector<int64_t>{ 3, 3, 64, 1024 }));
        EXPECT_EQ(params.count("tae.decoder.3.conv.6.weight"), 1u);
        TinyVideoAutoEncoder plain(cpu, narrow, "decoder", true, VERSION_WAN2,
                                   std::make_shared<dv_test::RecordingResidencyManager>());
        EXPECT_FALSE(plain.wide_blocks);
    }
    dade_backend_free(cpu);
}

// MiniMax-H3 regroups the decoded frames; padding frames are never handed
// out: 1 latent frame gives 1 frame (it gave 4 black ones more), 2 give 5.
TEST(TinyVideoVae, MiniMaxH3DecodeKeepsNoPaddingFrames) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        auto                 manager = std::make_shared<dv_test::RecordingResidencyManager>();
        TinyVideoAutoEncoder vae(cpu, TensorStorageMap(), "decoder", true, VERSION_MINIMAX_H3, manager);
        std::map<std::string, dade_tensor *> params;
        vae.get_param_tensors(params);
        manager->register_context(vae.params_ctx);
        dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(vae.params_ctx, cpu);
        // Zero weights are enough, because only the shapes of the decoded clips are checked.
        // Clearing the buffer keeps the run from depending on whatever the memory held.
        dade_backend_buffer_clear(buf, 0);
        for (const auto & [latents, frames] : std::vector<std::pair<int64_t, int64_t>>{ { 1, 1 }, { 2, 5 } }) {
            EXPECT_EQ(vae._compute(2, ramp({ 1, 1, latents, 24, 1 }), true).shape(),
                      (std::vector<int64_t>{ 16, 16, frames, 3, 1 }));
        }
        // Unlike the Qwen video model above, this version must report that it cannot be decoded in
        // temporal tiles.
        EXPECT_FALSE(vae.supports_temporal_tiling(VAETemporalDirection::DECODE));
        // The runner is ended first, while the buffer behind its parameters still exists.
        vae.runner_end();
        dade_backend_buffer_free(buf);
    }
    dade_backend_free(cpu);
}

TEST(TinyVideoVae, RefusesInputsTheGraphCannotTake) {
    struct Case {
        const char *         name;
        ModelVersion         version;
        bool                 decode;
        std::vector<int64_t> shape;
        std::string          message;
    };
    // Channels are counted on the axis the version uses: both latent cases are laid out [W, H, T,
    // C, N]. In the last case the width of 15 cannot be split into pairs, though the height of 16
    // can.
    const Case cases[] = {
        { "latent channels", VERSION_WAN2, true, { 2, 2, 1, 48, 1 },
          "taehv: latent of 48 channels in [2, 2, 1, 48, 1], this model decodes 16" },
        { "batch", VERSION_HUNYUAN_VIDEO, true, { 2, 2, 1, 32, 2 }, "taehv: batch of 2 in [2, 2, 1, 32, 2], one clip at a time" },
        { "rank 0", VERSION_WAN2, true, {}, "taehv: input of rank 0, expected 1 to 5 dimensions" },
        { "odd sides", VERSION_HUNYUAN_VIDEO, false, { 15, 16, 1, 3, 1 },
          "taehv: frames of 15x16 cannot be 2x2 unshuffled: width and height must be multiples of 2" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            TinyVideoAutoEncoder vae(cpu, TensorStorageMap(), "decoder", false, k.version,
                                     std::make_shared<dv_test::RecordingResidencyManager>());
            LogCapture        log;
            // A default-constructed tensor stands for the rank 0 input, so the empty shape is not
            // passed to the shape constructor.
            dv::Tensor<float> x = k.shape.empty() ? dv::Tensor<float>() : dv::Tensor<float>(k.shape);
            EXPECT_TRUE(vae._compute(1, x, k.decode).empty());
            EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u) << testing::PrintToString(log.at(DV_LOG_ERROR));
        }
        dade_backend_free(cpu);
    }
}

// -- the decisive road --

using dv_test::z_image_dir;

std::vector<uint8_t> generate(const std::string & taesd) {
    dv_test::ZImageContextParams z;
    // The parameters keep a bare pointer into the string, so it must outlive the call; the
    // reference argument sees to that. An empty path becomes null, which selects the KL decoder.
    z.cp.taesd_path       = taesd.empty() ? nullptr : taesd.c_str();
    // With this flag off, the tiny autoencoder decodes the final picture and is not limited to
    // previews.
    z.cp.tae_preview_only = false;
    return dv_test::z_image_fox_picture(z.cp);
}

TEST(TinyVaeGeneration, ZImageThroughTaesdEqualsNumpy) {
    if (z_image_dir().empty()) {
        GTEST_SKIP() << "DV_Z_IMAGE_DIR is not set (the CTest fixture dv_fixture_z_image writes the set)";
    }
    block_test::TempDir dir;
    std::string         error;
    // The 16-channel set is needed because Z-Image latents have 16 channels.
    ASSERT_TRUE(dv_fixture::write_fixture_set("taesd-16", dir.path, &error)) << error;
    const std::string taesd = dir.path + "/taesd-16.safetensors";
    const std::string out   = dir.path + "/reference.bin";
    // The script runs the whole pipeline on the same model directory and TAESD file, then writes
    // the picture as raw bytes. These arguments must match the settings behind generate(), or the
    // two pictures would differ for reasons outside the decoder.
    dv_test::run_reference("tiny_vae_reference.py",
                           "pipeline '" + z_image_dir() + "' '" + DV_REFERENCE_DIR + "/../../src/tokenizers/third_party' " +
                               "'a red fox' blurry 7 4 4 64 64 '" + taesd + "' '" + out + "'");
    std::ifstream              in(out, std::ios::binary);
    const std::vector<uint8_t> reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Three bytes per pixel at 64x64, or 12288 in all. A script that wrote nothing or a cut-off
    // file is caught here, before any comparison.
    ASSERT_EQ(reference.size(), 64u * 64u * 3u);

    LogCapture                 log;
    const std::vector<uint8_t> tiny = generate(taesd);
    ASSERT_EQ(tiny.size(), reference.size());
    // The log line confirms which decoder ran, so a match with numpy cannot come from the other
    // road.
    EXPECT_EQ(log.count(DV_LOG_INFO, "using TAE for encoding / decoding"), 1u);
    int worst = 0;
    for (size_t i = 0; i < tiny.size(); ++i) {
        // The bytes are widened to int before subtracting, so the difference keeps its sign until
        // abs takes it.
        worst = std::max(worst, std::abs(int(tiny[i]) - int(reference[i])));
    }
    // The largest single deviation counts, not an average: one byte that is 3 levels off fails the
    // test.
    EXPECT_LE(worst, 2) << "the picture is " << worst << " levels from numpy's";
    // the same latent through the KL decoder is another picture
    const std::vector<uint8_t> kl = generate("");
    ASSERT_EQ(kl.size(), tiny.size());
    size_t differ = 0;
    for (size_t i = 0; i < kl.size(); ++i) {
        // A byte counts as different only beyond the 2 levels allowed above, so rounding alone
        // cannot pass for another picture.
        differ += std::abs(int(kl[i]) - int(tiny[i])) > 2;
    }
    // At least a quarter of the bytes must differ, which is 3072 of 12288. Multiplying the count
    // by 4 avoids an integer division.
    EXPECT_GE(differ * 4, kl.size()) << differ;
}

} // namespace tiny_vae_test
