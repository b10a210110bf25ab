// The KL autoencoder against the numpy autoencoder of
// tests/reference/kl_vae_reference.py, which reads the same fixture files
// (written by halden's fixture writer) and holds its own list of names
// transcribed from the model's description: names for every family, full
// and decode-only; the projection form and decoder width read from the
// file; whole decodes and encodes; the 2×2 fold against a plain loop; the
// latent conversions against their formulas; the refusals of inputs the
// graph cannot take; and the convolution scale.
#include "block_test_util.h"
#include "fixture_run.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "core/rng.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

namespace kl_vae_test {

using dv_test::LogCapture;
using dv_test::RefCase;

// Used only where whole encodes or decodes are compared. The fold, the seeded draws and the
// conversions need no such room and are held to equality or to much tighter bounds.
constexpr double kModelTol = 1e-2;
// Has no trailing dot, so names are built by appending ".decoder..." and the like. The fixture
// writer and the runner get the same prefix, which lets their names be compared as whole strings.
const std::string kPrefix  = "first_stage_model";

// The catalogue of a fixture's tensors, in their order, without a file.
TensorStorageMap storage_of(const std::vector<dv_fixture::FixtureTensor> & tensors) {
    TensorStorageMap map;
    for (const dv_fixture::FixtureTensor & t : tensors) {
        map[t.name] = block_test::storage(t.name, t.type, t.ne);
    }
    return map;
}

// Asks the reference script for its name list in one command line and keeps the second word of
// lines that read "name <tensor>"; other output is dropped. If no such line comes back the set is
// empty, so a caller has to test for that before comparing, or a missing list would look like a
// plain mismatch.
std::set<std::string> python_names(const std::string & family, bool full, int ch) {
    std::set<std::string> names;
    for (const auto & w : dv_test::run_reference("kl_vae_reference.py",
                                                 "names " + family + (full ? " full " : " decoder ") +
                                                     std::to_string(ch))) {
        if (w.size() == 2 && w[0] == "name") {
            names.insert(w[1]);
        }
    }
    return names;
}

// The last branch is a fallback, not a check: a string other than "sd1" or "sd3" gives
// VERSION_FLUX2. A new family needs a branch of its own here, or its cases would run as the
// 32-channel one.
ModelVersion version_of(const std::string & family) {
    return family == "sd1" ? VERSION_SD1 : family == "sd3" ? VERSION_SD3 : VERSION_FLUX2;
}

// One fixture set written to a temporary directory, its catalogue and a
// runner over it with the weights loaded.
struct KLRun : dv_test::FixtureRun<AutoEncoderKL> {
    // Builds the runner for the version over the file and loads it.
    bool build(ModelVersion version, bool decode_only) {
        // The loader must already hold the file's catalogue, from write() or init_from_file(),
        // because the constructor reads the attention form and the decoder width out of it. The
        // literal false leaves out the decoder variant with an AE3DConv, which the convolution
        // scale test below switches on.
        vae = std::make_unique<AutoEncoderKL>(cpu, loader.tensor_storage_map, kPrefix, decode_only, false, version,
                                              manager);
        return load_runner();
    }

    // Runs the script on this run's own file, so numpy and the runner read the same weights; the
    // quotes keep a path with spaces in one piece. GoogleTest's ASSERT macros cannot be used in a
    // function that returns a value, so a wrong count is recorded with EXPECT and an empty case is
    // handed back instead of indexing an empty vector.
    const RefCase reference(const std::string & mode, const std::string & args) {
        std::vector<RefCase> cases = dv_test::reference_cases("kl_vae_reference.py", mode + " '" + path + "' " + args);
        EXPECT_EQ(cases.size(), 1u);
        return cases.empty() ? RefCase{} : cases[0];
    }
};

// -- names --

TEST(KLVae, NamesEqualReferenceListForEveryFamily) {
    for (const char * family : { "sd1", "sd3", "flux2" }) {
        for (bool full : { false, true }) {
            SCOPED_TRACE(std::string(family) + (full ? " full" : " decode-only"));
            const std::set<std::string> want = python_names(family, full, 32);
            ASSERT_FALSE(want.empty());
            dv_fixture::KLFixture f;
            f.family  = family;
            f.encoder = full;
            std::set<std::string> file;
            // Three lists have to agree: the script's, the fixture writer's and, further down, the
            // runner's. Checking the writer first tells a wrong fixture apart from a wrong model.
            for (const auto & t : dv_fixture::kl_tensors(f, kPrefix)) {
                file.insert(t.name);
            }
            EXPECT_EQ(file, want);

            dade_backend_t cpu = dv_backend_cpu_init();
            {
                // a decode-only runner is built over the full file: it asks
                // for no encoder and no quant_conv
                dv_fixture::KLFixture all = f;
                all.encoder               = true;
                AutoEncoderKL vae(cpu, storage_of(dv_fixture::kl_tensors(all, kPrefix)), kPrefix, !full, false,
                                  version_of(family), std::make_shared<dv_test::RecordingResidencyManager>());
                std::map<std::string, dade_tensor *> tensors;
                vae.get_param_tensors(tensors);
                std::set<std::string> got;
                for (const auto & [name, t] : tensors) {
                    got.insert(name);
                }
                EXPECT_EQ(got, want);
            }
            // The braces above end the runner's life before its backend is freed. The other tests
            // that open a backend themselves nest their runner in the same way.
            dade_backend_free(cpu);
        }
    }
}

// The widths follow from the latent. For sd1 the 8 channels are 4 means and 4 log-variances, and
// decoding starts from 4. For flux2 the 64 are 32 and 32, but its encoder output counts 128: only
// the 32 means go on, and the 2×2 fold turns them into 32 * 4 channels. sd3 has neither
// convolution.
TEST(KLVae, QuantConvolutionWidthsByFamily) {
    struct Case {
        const char * family;
        int64_t      quant_in, quant_out, post_in, post_out;  // 0: absent
        int          encoder_output;
    };
    for (const Case & k : { Case{ "sd1", 8, 8, 4, 4, 8 }, Case{ "sd3", 0, 0, 0, 0, 32 },
                            Case{ "flux2", 64, 64, 32, 32, 128 } }) {
        SCOPED_TRACE(k.family);
        dv_fixture::KLFixture f;
        f.family  = k.family;
        f.encoder = true;
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            AutoEncoderKL vae(cpu, storage_of(dv_fixture::kl_tensors(f, kPrefix)), kPrefix, false, false,
                              version_of(k.family), std::make_shared<dv_test::RecordingResidencyManager>());
            std::map<std::string, dade_tensor *> t;
            vae.get_param_tensors(t);
            const std::string q = kPrefix + ".quant_conv.weight", p = kPrefix + ".post_quant_conv.weight";
            ASSERT_EQ(t.count(q), k.quant_in != 0 ? 1u : 0u);
            ASSERT_EQ(t.count(p), k.post_in != 0 ? 1u : 0u);
            // Indexing a std::map with an absent name would insert a null pointer, which the next
            // lines would dereference, so the shapes are read only for families that have the two
            // convolutions.
            if (k.quant_in != 0) {
                // The fastest-varying dimension comes first in ne: kernel width, kernel height,
                // input channels, output channels. Both convolutions have a 1×1 kernel, hence the
                // two leading ones.
                EXPECT_EQ(std::vector<int64_t>(t[q]->ne, t[q]->ne + 4),
                          (std::vector<int64_t>{ 1, 1, k.quant_in, k.quant_out }));
                EXPECT_EQ(std::vector<int64_t>(t[p]->ne, t[p]->ne + 4),
                          (std::vector<int64_t>{ 1, 1, k.post_in, k.post_out }));
            }
            EXPECT_EQ(vae.get_encoder_output_channels(3), k.encoder_output);
            // A senseless argument must give the same answer as 3: the channel count depends on
            // the version alone.
            EXPECT_EQ(vae.get_encoder_output_channels(-7), k.encoder_output);
        }
        dade_backend_free(cpu);
    }
}

TEST(KLVae, FileLackingOneTensorFailsToLoad) {
    dv_fixture::KLFixture f;
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::kl_tensors(f, kPrefix);
    // Drops the eighth tensor of an otherwise complete list. The runner still asks for that name,
    // so loading has to report failure and not go on with unset weights.
    tensors.erase(tensors.begin() + 7);
    KLRun       r;
    std::string error;
    // The path is set by hand because write() takes a whole named set, while this file is made
    // from the shortened list.
    r.path = r.dir.path + "/short.safetensors";
    ASSERT_TRUE(dv_fixture::write_fixture_file(r.path, tensors, 87, &error)) << error;
    ASSERT_TRUE(r.loader.init_from_file(r.path, ""));
    EXPECT_FALSE(r.build(VERSION_SD1, true));
}

// -- form and width from the file --

// The starting form follows the first attention record in file order; a
// block with a record of its own follows that record.
TEST(KLVae, AttentionFormFollowsEachBlocksRecord) {
    struct Case {
        const char * name;
        bool         decoder_first;                // file order
        int          encoder_dims, decoder_dims;   // 0: no record
        bool         encoder_linear, decoder_linear;
    };
    // In the cases with one record, the block without a record shows the starting form: "encoder
    // 2-D only" expects a linear decoder, and "decoder 4-D first, encoder none" expects a
    // convolutional encoder. With two records that differ, each block must follow its own,
    // whichever came first. The last case fixes that only a 2-D record means linear; a 3-D one
    // counts as a convolution.
    for (const Case & k : { Case{ "encoder 4-D, decoder 2-D", false, 4, 2, false, true },
                            Case{ "encoder 2-D, decoder 4-D", false, 2, 4, true, false },
                            Case{ "encoder 2-D only", false, 2, 0, true, true },
                            Case{ "decoder 2-D first, encoder none", true, 0, 2, true, true },
                            Case{ "decoder 4-D first, encoder none", true, 0, 4, false, false },
                            Case{ "both 3-D", false, 3, 3, false, false } }) {
        SCOPED_TRACE(k.name);
        TensorStorageMap map;
        // Zero dimensions adds no entry, so the block's name is absent from the catalogue. Two
        // give the 512×512 matrix of a linear layer, four a 1×1 convolution, and three the same
        // matrix with a trailing dimension of one.
        auto record = [&](const std::string & name, int dims) {
            if (dims == 0) {
                return;
            }
            std::vector<int64_t> ne = dims == 2 ? std::vector<int64_t>{ 512, 512 }
                                    : dims == 3 ? std::vector<int64_t>{ 512, 512, 1 }
                                                : std::vector<int64_t>{ 1, 1, 512, 512 };
            map[name] = block_test::storage(name, dims == 2 ? DADE_TYPE_F32 : DADE_TYPE_F16, ne);
        };
        const std::string enc_name = kPrefix + ".encoder.mid.attn_1.proj_out.weight";
        const std::string dec_name = kPrefix + ".decoder.mid.attn_1.proj_out.weight";
        if (k.decoder_first) {
            record(dec_name, k.decoder_dims);
            record(enc_name, k.encoder_dims);
        } else {
            record(enc_name, k.encoder_dims);
            record(dec_name, k.decoder_dims);
        }
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            AutoEncoderKL vae(cpu, map, kPrefix, false, false, VERSION_SD1,
                              std::make_shared<dv_test::RecordingResidencyManager>());
            // The runner above is built with decode_only false because a decode-only one has no
            // encoder to look up. static_pointer_cast checks nothing at run time, so these paths
            // must go on naming AttnBlock objects if the block tree is changed.
            auto enc = std::static_pointer_cast<AttnBlock>(vae.model.blocks["encoder"]->blocks["mid.attn_1"]);
            auto dec = std::static_pointer_cast<AttnBlock>(vae.model.blocks["decoder"]->blocks["mid.attn_1"]);
            EXPECT_EQ(enc->linear_projection, k.encoder_linear);
            EXPECT_EQ(dec->linear_projection, k.decoder_linear);
        }
        dade_backend_free(cpu);
    }
}

TEST(KLVae, DecoderWidthFromConvIn) {
    // The decoder's base width is a quarter of conv_in's output channels. 768 / 4 gives 192 and
    // 512 / 4 gives 128, while 514 leaves a remainder of 2, so the runner warns and falls back to
    // 128.
    for (int64_t out : { 768, 514, 512 }) {
        SCOPED_TRACE(out);
        TensorStorageMap map;
        const std::string name = kPrefix + ".decoder.conv_in.weight";
        map[name]              = block_test::storage(name, DADE_TYPE_F16, { 3, 3, 4, out });
        LogCapture log;
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            AutoEncoderKL vae(cpu, map, kPrefix, true, false, VERSION_SD1,
                              std::make_shared<dv_test::RecordingResidencyManager>());
            const int want = out == 768 ? 192 : 128;
            EXPECT_EQ(vae.model.decoder_channels, want);
            std::map<std::string, dade_tensor *> t;
            vae.get_param_tensors(t);
            // The two ends of the up path show that the width read from the file reaches the
            // blocks: up.0 has the base width and up.3 four times that, for example 192 and 768.
            EXPECT_EQ(t[kPrefix + ".decoder.up.0.block.0.conv1.weight"]->ne[3], want);
            EXPECT_EQ(t[kPrefix + ".decoder.up.3.block.0.conv1.weight"]->ne[3], 4 * want);
            // 512 and 514 both end at 128, so the width alone cannot tell a value read from the
            // file from the fallback; the log line does.
            if (out == 514) {
                EXPECT_EQ(log.count(DV_LOG_WARN, "vae decoder: failed to infer ch from " + name + " (514 / 4)"), 1u);
            } else {
                EXPECT_EQ(log.count(DV_LOG_INFO, "vae decoder: ch = " + std::to_string(want)), 1u);
            }
        }
        dade_backend_free(cpu);
    }
}

// -- whole models --

TEST(KLVae, DecodersMatchNumpy) {
    struct Case {
        const char * set;
        const char * family;
        int          w, h, n;
    };
    for (const Case & k : { Case{ "kl-sd1-decoder", "sd1", 4, 3, 2 }, Case{ "kl-sd3-decoder", "sd3", 3, 4, 1 },
                            Case{ "kl-flux2-decoder", "flux2", 2, 2, 1 } }) {
        SCOPED_TRACE(k.set);
        KLRun r;
        ASSERT_TRUE(r.write(k.set));
        ASSERT_TRUE(r.build(version_of(k.family), true));
        const RefCase c = r.reference("decode", "5 " + std::to_string(k.w) + " " + std::to_string(k.h) + " " +
                                                    std::to_string(k.n));
        // _compute gives the graph's raw output, nominally in [-1, 1] and not clamped, which is
        // the form the reference returns. The last argument selects decoding.
        dv::Tensor<float> y = r.vae->_compute(2, c.tensor("x"), true);
        ASSERT_FALSE(y.empty());
        EXPECT_TRUE(block_test::close_to(y, c.tensor("y"), kModelTol));
        // through the base's road: pixels mapped back to [0, 1], clamped
        const dv_tiling_params_t untiled = { false, false, 0, 0, 0.0f, 0.0f, 0.0f, nullptr };
        dv::Tensor<float>        pixels  = r.vae->decode(2, c.tensor("x"), untiled, false, false, false, true, true);
        dv::Tensor<float>        want    = c.tensor("y");
        for (int64_t i = 0; i < want.numel(); ++i) {
            // The mapping decode() is expected to apply to the raw output: -1 becomes 0, 0.5
            // becomes 0.75, and an overshoot of 1.4 becomes 1.2 and is then cut to 1.
            want[i] = std::min(1.0f, std::max(0.0f, (want[i] + 1.0f) * 0.5f));
        }
        EXPECT_TRUE(block_test::close_to(pixels, want, kModelTol));
    }
}

// The full-width encoder, and an 8-pixel image to a 1×1 latent.
TEST(KLVae, EncodersMatchNumpy) {
    struct Case {
        const char *         set;
        const char *         family;
        int                  side;
        std::vector<int64_t> shape;
    };
    // For flux2, 32 pixels shrink by 8 to 4 and the fold halves that to 2, with 32 * 4 = 128
    // channels. For sd1, 8 pixels give a single latent position, whose 8 channels are still means
    // and log-variances together, as _compute does not sample.
    for (const Case & k : { Case{ "kl-flux2", "flux2", 32, { 2, 2, 128, 1 } }, Case{ "kl-sd1", "sd1", 8, { 1, 1, 8, 1 } } }) {
        SCOPED_TRACE(k.set);
        KLRun r;
        ASSERT_TRUE(r.write(k.set));
        ASSERT_TRUE(r.build(version_of(k.family), false));
        const RefCase c = r.reference("encode", "6 " + std::to_string(k.side) + " " + std::to_string(k.side));
        dv::Tensor<float> y = r.vae->_compute(2, c.tensor("x"), false);
        ASSERT_FALSE(y.empty());
        EXPECT_EQ(y.shape(), k.shape);
        EXPECT_TRUE(block_test::close_to(y, c.tensor("y"), kModelTol));
    }
}

// 1/32 reaches every Conv2d and AE3DConv and changes a decode only within
// F16 rounding.
TEST(KLVae, Conv2dScaleReachesEveryConvolution) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        // An empty catalogue is enough here, since only the block tree is inspected and no graph
        // is run. The second true asks for the decoder variant that holds an AE3DConv.
        AutoEncoderKL video(cpu, TensorStorageMap(), kPrefix, true, true, VERSION_SD1,
                            std::make_shared<dv_test::RecordingResidencyManager>());
        video.set_conv2d_scale(1.0f / 32);
        std::vector<DADEBlock *> all;
        video.model.get_all_blocks(all);
        int convs = 0, ae3d = 0;
        for (DADEBlock * b : all) {
            // AE3DConv derives from Conv2d, so this cast finds both kinds and the inner one only
            // counts the special case.
            if (auto * c = dynamic_cast<Conv2d *>(b)) {
                ++convs;
                ae3d += dynamic_cast<AE3DConv *>(b) != nullptr;
                EXPECT_EQ(c->scale, 1.0f / 32);
            }
        }
        // A lower bound proves that the walk really went down into the tree; without it, a walk
        // that returned no blocks would pass the scale check in the loop.
        EXPECT_GT(convs, 30);
        EXPECT_EQ(ae3d, 1);
    }
    dade_backend_free(cpu);

    KLRun r;
    ASSERT_TRUE(r.write("kl-sd1-decoder"));
    ASSERT_TRUE(r.build(VERSION_SD1, true));
    const RefCase     c     = r.reference("decode", "9 3 3 1");
    dv::Tensor<float> plain = r.vae->_compute(2, c.tensor("x"), true);
    // The scale is changed on the loaded runner between two runs, so weights and latent stay the
    // same and the scale is the only difference. 1/32 is a power of two, so multiplying by it is
    // exact in single precision unless a value underflows.
    r.vae->set_conv2d_scale(1.0f / 32);
    dv::Tensor<float> scaled = r.vae->_compute(2, c.tensor("x"), true);
    ASSERT_FALSE(plain.empty());
    // the F16 rounding of a scaled input differs from the plain one's
    // (subnormals included) and accumulates over the decoder's convolutions
    EXPECT_TRUE(block_test::close_to(scaled, plain, kModelTol));
}

// -- the fold --

TEST(KLVae, FoldMovesPixelBlocksIntoChannels) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        block_test::BlockRunner runner(cpu);
        const int64_t           W = 6, H = 4, C = 3, N = 2;
        std::vector<float>      v(size_t(W * H * C * N));
        for (size_t i = 0; i < v.size(); ++i) {
            // The 144 values are all different and are multiples of 0.25 from -7 to 28.75, which a
            // float holds exactly, so the results can be compared for equality and a misplaced
            // element cannot pass as another. Width and height differ as well, so swapped axes
            // would show.
            v[i] = float(i) * 0.25f - 7.0f;
        }
        dv::Tensor<float> x({ W, H, C, N }, v);
        auto folded = runner.run([&](DADERunnerContext * ctx) {
            return kl_fold_2x2(ctx->dade_ctx, runner.make_optional_input(x));
        });
        ASSERT_TRUE(folded.has_value());
        ASSERT_EQ(folded->shape(), (std::vector<int64_t>{ W / 2, H / 2, 4 * C, N }));
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t c = 0; c < C; ++c) {
                for (int64_t h = 0; h < H / 2; ++h) {
                    for (int64_t w = 0; w < W / 2; ++w) {
                        for (int64_t dy = 0; dy < 2; ++dy) {
                            for (int64_t dx = 0; dx < 2; ++dx) {
                                const float want = x[x.offset_of({ 2 * w + dx, 2 * h + dy, c, n })];
                                // Each source channel c becomes four neighbouring channels,
                                // counted along x first and then y. For c = 2, w = 1, h = 0, dx =
                                // 1, dy = 1, the pixel at (3, 1) of channel 2 lands at (1, 0) of
                                // channel 4 * 2 + 2 + 1 = 11.
                                ASSERT_EQ((*folded)[folded->offset_of({ w, h, 4 * c + 2 * dy + dx, n })], want);
                            }
                        }
                    }
                }
            }
        }
        // The unfold is tested only as the inverse of the fold. That suffices because the loop
        // above has already fixed where the fold puts each element.
        auto back = runner.run([&](DADERunnerContext * ctx) {
            return kl_unfold_2x2(ctx->dade_ctx, kl_fold_2x2(ctx->dade_ctx, runner.make_optional_input(x)));
        });
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(dv_test::same_tensor(*back, x));
    }
    dade_backend_free(cpu);
}

// -- conversions --

struct ConversionRunner {
    dade_backend_t                 cpu = dv_backend_cpu_init();
    std::unique_ptr<AutoEncoderKL> vae;
    // No weights are loaded: the conversions and the sampling tested through this type need only
    // the version.
    explicit ConversionRunner(ModelVersion version) {
        vae = std::make_unique<AutoEncoderKL>(cpu, TensorStorageMap(), kPrefix, true, false, version,
                                              std::make_shared<dv_test::RecordingResidencyManager>());
    }
    ~ConversionRunner() {
        // Members are destroyed after the destructor's body, so without this reset the runner
        // would outlive the backend it was built on.
        vae.reset();
        dade_backend_free(cpu);
    }
};

// Despite the name this is a sine, so the values take both signs and stay within -2 and 2 for a
// tensor of any size. It is the same on each call, which lets two runners be given equal input.
dv::Tensor<float> ramp(std::vector<int64_t> shape, float step = 0.37f) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = std::sin(float(i) * step) * 2.0f;
    }
    return t;
}

TEST(KLVae, ScaleAndShiftConversions) {
    struct Case {
        ModelVersion version;
        float        scale, shift;
    };
    for (const Case & k : { Case{ VERSION_SD1, 0.18215f, 0.0f }, Case{ VERSION_SDXS_09, 0.18215f, 0.0f },
                            Case{ VERSION_SDXL, 0.13025f, 0.0f }, Case{ VERSION_PIXART, 0.13025f, 0.0f },
                            Case{ VERSION_SD3, 1.5305f, 0.0609f }, Case{ VERSION_FLUX, 0.3611f, 0.1159f },
                            Case{ VERSION_Z_IMAGE, 0.3611f, 0.1159f }, Case{ VERSION_SVD, 1.0f, 0.0f },
                            Case{ VERSION_WAN2, 1.0f, 0.0f } }) {
        SCOPED_TRACE(model_version_to_str[k.version]);
        ConversionRunner  r(k.version);
        dv::Tensor<float> x   = ramp({ 3, 2, 4, 1 });
        dv::Tensor<float> dec = r.vae->diffusion_to_vae_latents(x);
        dv::Tensor<float> enc = r.vae->vae_to_diffusion_latents(x);
        ASSERT_EQ(dec.shape(), x.shape());
        ASSERT_EQ(enc.shape(), x.shape());
        for (int64_t i = 0; i < x.numel(); ++i) {
            // The factors in the table are literals, so a constant changed in the model fails
            // here. Decoding divides before adding the shift, and encoding subtracts the shift
            // before multiplying. For SD3, 1 becomes 1 / 1.5305 + 0.0609, about 0.7143, and
            // encoding that gives 1 again.
            EXPECT_FLOAT_EQ(dec[i], x[i] / k.scale + k.shift) << i;
            EXPECT_FLOAT_EQ(enc[i], (x[i] - k.shift) * k.scale) << i;
        }
    }
}

TEST(KLVae, ThirtyTwoChannelConversionsUseTheStatistics) {
    // spot entries of both tables
    EXPECT_EQ(kKLLatentMean[0], -0.0676f);
    EXPECT_EQ(kKLLatentMean[57], 0.0679f);
    EXPECT_EQ(kKLLatentMean[127], 0.0104f);
    EXPECT_EQ(kKLLatentStd[0], 1.8029f);
    EXPECT_EQ(kKLLatentStd[34], 1.855f);
    EXPECT_EQ(kKLLatentStd[127], 1.753f);

    ConversionRunner  r(VERSION_FLUX2);
    dv::Tensor<float> x   = ramp({ 2, 3, 128, 1 });
    dv::Tensor<float> enc = r.vae->vae_to_diffusion_latents(x);
    ASSERT_EQ(enc.shape(), x.shape());
    for (int64_t c : { 0, 5, 127 }) {
        // The statistics belong to channels, so one position away from the origin is read in the
        // first, an inner and the last channel.
        const int64_t i = x.offset_of({ 1, 2, c, 0 });
        EXPECT_NEAR(enc[i], (x[i] - kKLLatentMean[c]) / kKLLatentStd[c], 1e-5);
    }
    // The two conversions must cancel each other for a scale other than one as well; the formula
    // above was checked only with the runner's starting value.
    for (float scale : { 1.0f, 0.37f }) {
        r.vae->scale_factor     = scale;
        dv::Tensor<float> round = r.vae->diffusion_to_vae_latents(r.vae->vae_to_diffusion_latents(x));
        EXPECT_TRUE(block_test::close_to(round, x, 1e-6));
    }
}

TEST(KLVae, SeFiLatentDropsFirstSixteenChannels) {
    ConversionRunner  sefi(VERSION_SEFI_IMAGE);
    ConversionRunner  flux2(VERSION_FLUX2);
    dv::Tensor<float> x    = ramp({ 2, 2, 144, 1 });
    dv::Tensor<float> got  = sefi.vae->diffusion_to_vae_latents(x);
    // Channels 16 up to but not including 144 remain, which is 128. From there the result must
    // equal the flux2 conversion bit for bit, so the two versions have to share their statistics.
    dv::Tensor<float> want = flux2.vae->diffusion_to_vae_latents(dv::ops::slice(x, 2, 16, 144));
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{ 2, 2, 128, 1 }));
    EXPECT_TRUE(dv_test::same_tensor(got, want));
    // the encode side has no padding
    EXPECT_EQ(sefi.vae->vae_to_diffusion_latents(got).shape(), got.shape());
}

TEST(KLVae, LatentSampling) {
    ConversionRunner  sd1(VERSION_SD1);
    dv::Tensor<float> moments = ramp({ 3, 2, 8, 1 });
    // log-variance 100 and -100 clamp to 20 and -30
    moments[moments.offset_of({ 0, 0, 4, 0 })] = 100.0f;
    // After the clamp the first of these entries has a deviation of exp(10), about 22026, and the
    // second one of exp(-15), about 3e-7. Unclamped, 100 would give exp(50).
    moments[moments.offset_of({ 1, 0, 4, 0 })] = -100.0f;
    auto seeded = [](unsigned long long seed) {
        auto rng = std::make_shared<STDDefaultRNG>();
        rng->manual_seed(seed);
        return rng;
    };
    // Three generators start from one seed: two show that sampling repeats, and the third redraws
    // the noise outside the runner. This works only while the sampler's first draw has the
    // latent's shape, here 4 channels and not the 8 of the moments.
    auto rng_a = seeded(42);
    auto rng_b = seeded(42);
    auto rng_n = seeded(42);
    dv::Tensor<float> a     = sd1.vae->vae_output_to_latents(moments, rng_a);
    dv::Tensor<float> b     = sd1.vae->vae_output_to_latents(moments, rng_b);
    dv::Tensor<float> noise = dv::Tensor<float>::randn({ 3, 2, 4, 1 }, rng_n);
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{ 3, 2, 4, 1 }));
    EXPECT_TRUE(dv_test::same_tensor(a, b));
    for (int64_t i = 0; i < a.numel(); ++i) {
        const std::vector<int64_t> at     = dv::tensor_unravel_index(i, a.shape());
        const float                mean   = moments[moments.offset_of({ at[0], at[1], at[2], 0 })];
        // Channel c of the means is paired with channel c + 4 of the log-variances, the input's
        // second half.
        float                      logvar = moments[moments.offset_of({ at[0], at[1], at[2] + 4, 0 })];
        logvar                            = std::min(20.0f, std::max(-30.0f, logvar));
        // The allowed error grows with the deviation, since rounding in the exponential is
        // multiplied by the noise: about 2.2 at the entry clamped to 20, but 1e-4 wherever the
        // deviation is at most 1.
        EXPECT_NEAR(a[i], mean + std::exp(0.5 * logvar) * noise[i], 1e-4 * std::max(1.0, std::exp(0.5 * logvar))) << i;
    }
    // Instruct-Pix2Pix takes the mean, drawing nothing
    ConversionRunner  pix(VERSION_SD1_PIX2PIX);
    auto              rng = seeded(42);
    dv::Tensor<float> m   = pix.vae->vae_output_to_latents(moments, rng);
    EXPECT_TRUE(dv_test::same_tensor(m, dv::ops::slice(moments, 2, 0, 4)));
    // 32-channel families pass the folded mean on
    ConversionRunner flux2(VERSION_FLUX2);
    // The same generator is passed on from the call above, so the state check below covers both
    // calls. Here the input comes back whole: this family's encoder output has no log-variance
    // half left to split off.
    EXPECT_TRUE(dv_test::same_tensor(flux2.vae->vae_output_to_latents(moments, rng), moments));
    // neither drew from the generator
    EXPECT_EQ(rng->state(), seeded(42)->state());
    ConversionRunner flux(VERSION_FLUX);
    EXPECT_EQ(flux.vae->get_encoder_output_channels(0), 32);
}

// -- refusals --

TEST(KLVae, RefusesInputsTheGraphCannotTake) {
    struct Case {
        const char *         name;
        ModelVersion         version;
        bool                 decode_only;
        bool                 decode;
        std::vector<int64_t> shape;
        const char *         message;
    };
    // Sides must be multiples of 16 because the encoder shrinks by 8 and the fold by 2 more; 24 /
    // 8 = 3 could not be folded, while the other side of 32 could. A decode input for this family
    // has to be folded already, so the unfolded count of 32 is refused in favour of 32 * 4 = 128.
    const Case cases[] = {
        { "encode on decode-only", VERSION_SD1, true, false, { 8, 8, 3, 1 },
          "vae: cannot encode: this autoencoder was loaded for decoding only" },
        { "rank 0", VERSION_SD1, true, true, {}, "vae: input of rank 0, expected 1 to 5 dimensions" },
        { "rank 6", VERSION_SD1, true, true, { 1, 1, 4, 1, 1, 1 }, "vae: input of rank 6, expected 1 to 5 dimensions" },
        { "32-channel encode of 24 pixels", VERSION_FLUX2, false, false, { 24, 32, 3, 1 },
          "vae: encode input of 24x32 pixels, sides must be multiples of 16" },
        { "32-channel decode of 32 channels", VERSION_FLUX2, true, true, { 2, 2, 32, 1 },
          "vae: decode input of 32 channels, expected 128" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dade_backend_t cpu = dv_backend_cpu_init();
        {
            AutoEncoderKL vae(cpu, TensorStorageMap(), kPrefix, k.decode_only, false, k.version,
                              std::make_shared<dv_test::RecordingResidencyManager>());
            LogCapture        log;
            // Rank 0 is the default-constructed tensor, so this case also covers a caller that
            // passes on an empty result from an earlier step.
            dv::Tensor<float> x = k.shape.empty() ? dv::Tensor<float>() : dv::Tensor<float>(k.shape);
            EXPECT_TRUE(vae._compute(1, x, k.decode).empty());
            // The text is matched in full and must appear once. On a mismatch the errors that were
            // logged are printed, which shows whether the wording changed or another check
            // answered first.
            EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u) << testing::PrintToString(log.at(DV_LOG_ERROR));
        }
        dade_backend_free(cpu);
    }
    ConversionRunner sefi(VERSION_SEFI_IMAGE);
    LogCapture       log;
    // 128 channels would be a valid flux2 latent, but here dropping the first 16 would leave only
    // 112, so the conversion returns an empty tensor. One log serves both refusals, as their
    // messages differ.
    EXPECT_TRUE(sefi.vae->diffusion_to_vae_latents(ramp({ 2, 2, 128, 1 })).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "vae: a SeFi-Image latent needs 144 channels, got [2, 2, 128, 1]"), 1u);
    ConversionRunner flux2(VERSION_FLUX2);
    EXPECT_TRUE(flux2.vae->diffusion_to_vae_latents(ramp({ 2, 2, 64, 1 })).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "vae: latent [2, 2, 64, 1] has 64 channels, expected 128"), 1u);
}

} // namespace kl_vae_test
