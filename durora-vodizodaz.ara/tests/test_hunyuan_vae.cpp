// The Hunyuan video autoencoder at small widths (encoder 32-64, decoder
// 64-32 channels) against tests/reference/hunyuan_vae_reference.py (numpy,
// written from the model's description; the decoder there runs the whole
// clip at once, so the runner's per-frame steps with carried frames must
// agree with it): the causal convolution with and without carried frames,
// the 3-D unshuffle and its exact inverse, whole decodes and encodes, the
// frame counts, frame steps against latent steps bit for bit, temporal
// tiles as blended fresh streams, the decode-only road, the latent scale,
// the full parameter table against numpy's on a data-less map, the
// refusals and the node budget of an encode.
#include "block_test_util.h"
#include "dv_test_support.h"
#include "fixture_run.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model/vae/hunyuan_vae.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

namespace hunyuan_vae_test {

using dv_test::LogCapture;
using dv_test::RefCase;

const std::string                kPrefix = "first_stage_model";
// Encoder widths come first, from the pixel side down to the latent, then decoder widths from the
// latent up. The full-size table test uses 128 to 1024 and the reverse in the same places.
const Hunyuan::HunyuanVAEConfig  kSmall{ { 32, 64, 64, 64, 64 }, { 64, 64, 64, 32, 32 } };

// Fills a tensor with sin(i * step), a repeatable input within [-1, 1] whose neighbouring values
// differ, so swapped frames or channels change the result. With the default step it begins 0,
// 0.36, 0.67.
dv::Tensor<float> ramp(std::vector<int64_t> shape, float step = 0.37f) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = std::sin(float(i) * step);
    }
    return t;
}

// Holds a small runner with its fixture weights. build must run before vae is used, and its order
// matters: the set is written first, the runner is then constructed from the loader's storage map,
// and the weights are loaded last into the tensors the runner declared.
struct HunyuanRun : dv_test::FixtureRun<Hunyuan::HunyuanVideoVAERunner> {
    bool build(const std::string & set, bool decode_only = false) {
        if (!write(set)) {
            return false;
        }
        vae = std::make_unique<Hunyuan::HunyuanVideoVAERunner>(cpu, loader.tensor_storage_map, kPrefix, decode_only,
                                                               VERSION_HUNYUAN_VIDEO, manager, kSmall);
        return load_weights();
    }
    RefCase reference(const std::string & args) {
        std::vector<RefCase> cases = dv_test::reference_cases("hunyuan_vae_reference.py", args);
        EXPECT_EQ(cases.size(), 1u);
        // EXPECT does not stop the test, so an empty list must not be indexed; the caller gets an
        // empty case instead.
        return cases.empty() ? RefCase{} : cases[0];
    }
};

// -- blocks --

TEST(HunyuanVaeBlocks, CausalCarryAndReplicatePadding) {
    graph_test::CpuBackend cpu;
    const std::vector<RefCase> cases = dv_test::reference_cases("hunyuan_vae_reference.py", "blocks 3");
    const RefCase * c = block_test::find_case(cases, "blocks", "causal");
    ASSERT_NE(c, nullptr);
    Hunyuan::CausalConv3d conv(3, 4, { 3, 3, 3 });
    block_test::BlockRunner runner(cpu.backend);
    // The empty map supplies no weights; the block only declares its tensors under "c", and place
    // fills them with numpy's values.
    runner.init(conv, TensorStorageMap(), "c");
    ASSERT_TRUE(runner.place({ { "c.conv.weight", c->tensor("weight").values() }, { "c.conv.bias", c->tensor("bias").values() } }));
    auto input = [&](DADERunnerContext * ctx, const dv::Tensor<float> & t) {
        // Axes run width, height, frames, channels, fastest first, so frames are axis 2 in the
        // slices below.
        dade_tensor * in = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, t.shape(0), t.shape(1), t.shape(2), t.shape(3));
        runner.set_backend_tensor_data(in, t.data());
        return in;
    };
    const dv::Tensor<float> x = c->tensor("x"), past = c->tensor("past");
    std::vector<dade_tensor *> pushed;
    auto whole = runner.run([&](DADERunnerContext * ctx) {
        Hunyuan::TemporalConvCarry carry;
        // Only output is set, so the convolution has no past frames to read and must pad the start
        // of the clip itself, while still handing on its last frames.
        carry.output = &pushed;
        return conv.forward(ctx, input(ctx, x), &carry);
    });
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(block_test::close_to(*whole, c->tensor("y"), 1e-3));
    // One convolution pushes one entry, so a stack of them yields a list in call order.
    EXPECT_EQ(pushed.size(), 1u);
    auto carried = runner.run([&](DADERunnerContext * ctx) {
        std::vector<dade_tensor *> in = { input(ctx, past) };
        Hunyuan::TemporalConvCarry carry;
        carry.input = &in;
        dade_tensor * y = conv.forward(ctx, input(ctx, x), &carry);
        // The index moves on by one per convolution, which is how the next one in a stack finds
        // its own past frames.
        EXPECT_EQ(carry.input_index, 1u);
        return y;
    });
    ASSERT_TRUE(carried.has_value());
    EXPECT_TRUE(block_test::close_to(*carried, c->tensor("y_carried"), 1e-3));
    // the pushed tensor of a one-frame input: two copies of its frame
    const dv::Tensor<float> one = dv::ops::slice(x, 2, 0, 1);
    auto last = runner.run([&](DADERunnerContext * ctx) {
        std::vector<dade_tensor *> out;
        Hunyuan::TemporalConvCarry carry;
        carry.output = &out;
        conv.forward(ctx, input(ctx, one), &carry);
        // The convolution's result is dropped and the pushed tensor becomes the graph's output, so
        // its values can be read back.
        return out.at(0);
    });
    ASSERT_TRUE(last.has_value());
    // A kernel of 3 in time needs two past frames, but the input has one, so the carry is filled
    // up to two by repeating it.
    EXPECT_EQ(last->shape(), (std::vector<int64_t>{ 5, 4, 2, 3 }));
    EXPECT_TRUE(dv_test::same_tensor(dv::ops::slice(*last, 2, 0, 1), one));
    EXPECT_TRUE(dv_test::same_tensor(dv::ops::slice(*last, 2, 1, 2), one));
}

TEST(HunyuanVaeBlocks, UnshuffleFormulaAndExactInverse) {
    graph_test::CpuBackend cpu;
    const std::vector<RefCase> cases = dv_test::reference_cases("hunyuan_vae_reference.py", "blocks 3");
    const RefCase * c = block_test::find_case(cases, "blocks", "unshuffle");
    ASSERT_NE(c, nullptr);
    const dv::Tensor<float> x = c->tensor("x");
    block_test::BlockRunner runner(cpu.backend);
    dade_tensor * down = nullptr;
    auto back = runner.run([&](DADERunnerContext * ctx) {
        dade_tensor * in = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, x.shape(0), x.shape(1), x.shape(2), x.shape(3));
        runner.set_backend_tensor_data(in, x.data());
        // Both operations only move elements and do no arithmetic, so the round trip is compared
        // bit for bit rather than within a tolerance.
        down = Hunyuan::pixel_unshuffle_3d(ctx->dade_ctx, in, 2, 2);
        return Hunyuan::Upsample::_pixel_shuffle_3d(ctx->dade_ctx, down, 2, 2, 1);
    });
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(dv_test::same_tensor(*back, x));
    // The round trip would also pass for a wrong element order that the shuffle happened to undo;
    // comparing the unshuffle alone with numpy pins the order itself.
    auto y = runner.run([&](DADERunnerContext * ctx) {
        dade_tensor * in = dade_new_tensor_4d(ctx->dade_ctx, DADE_TYPE_F32, x.shape(0), x.shape(1), x.shape(2), x.shape(3));
        runner.set_backend_tensor_data(in, x.data());
        return Hunyuan::pixel_unshuffle_3d(ctx->dade_ctx, in, 2, 2);
    });
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(dv_test::same_tensor(*y, c->tensor("y")));
}

// -- the model --

TEST(HunyuanVae, DecodeAndEncodeEqualNumpy) {
    struct Case {
        bool                 decode;
        // Sizes are those of the input: latent cells for a decode, pixels for an encode. A side
        // changes by 16 and T latent frames stand for 4T - 3 pictures, so decode 2, 1, 2 gives 32
        // × 16 × 5 and encode 32, 16, 9 gives 2 × 1 × 3.
        int                  w, h, t;
        std::vector<int64_t> out;
    };
    const Case cases[] = {
        { true, 1, 1, 1, { 16, 16, 1, 3, 1 } },   { true, 2, 1, 2, { 32, 16, 5, 3, 1 } },
        { true, 1, 1, 3, { 16, 16, 9, 3, 1 } },   { false, 16, 16, 1, { 1, 1, 1, 32, 1 } },
        { false, 32, 16, 9, { 2, 1, 3, 32, 1 } },
    };
    // One runner takes all the cases in turn, so frames carried over from an earlier clip would
    // spoil a later comparison.
    HunyuanRun r;
    ASSERT_TRUE(r.build("hunyuan-vae-small"));
    for (const Case & k : cases) {
        SCOPED_TRACE(std::string(k.decode ? "decode " : "encode ") + std::to_string(k.t));
        const RefCase c = r.reference(std::string(k.decode ? "decode" : "encode") + " '" + r.path + "' 4 " +
                                      std::to_string(k.w) + " " + std::to_string(k.h) + " " + std::to_string(k.t));
        dv::Tensor<float> x = c.tensor("x");
        // The reference tensors have no batch axis; it is added as axis 4, with size 1, to match
        // the runner's five dimensions.
        x.unsqueeze_(4);
        dv::Tensor<float> y = r.vae->_compute(2, x, k.decode);
        ASSERT_EQ(y.shape(), k.out);
        dv::Tensor<float> want = c.tensor("y");
        want.unsqueeze_(4);
        EXPECT_TRUE(block_test::close_to(y, want, 1e-2));
        EXPECT_TRUE(block_test::close_to_scale(y, want, 3e-3));
    }
    // an image [W, H, 3, 1] encodes to [W/16, H/16, 32, 1], as its one-frame video does
    dv::Tensor<float> image = ramp({ 32, 16, 3, 1 });
    dv::Tensor<float> z     = r.vae->_compute(2, image, false);
    ASSERT_EQ(z.shape(), (std::vector<int64_t>{ 2, 1, 32, 1 }));
    dv::Tensor<float> video = image;
    // Inserting a frame axis of size 1 leaves the element order as it was, so the same data serves
    // as image and as video.
    video.reshape_({ 32, 16, 1, 3, 1 });
    dv::Tensor<float> zv = r.vae->_compute(2, video, false);
    zv.reshape_({ 2, 1, 32, 1 });
    EXPECT_TRUE(dv_test::same_tensor(z, zv));
    EXPECT_EQ(r.vae->get_encoder_output_channels(3), 32);
    EXPECT_TRUE(r.vae->supports_temporal_tiling(VAETemporalDirection::DECODE));
    // Only decoding may be tiled in time; an encode has to take its clip whole.
    EXPECT_FALSE(r.vae->supports_temporal_tiling(VAETemporalDirection::ENCODE));
}

// Frame steps decode each step's full-resolution stages one output frame at
// a time, the convolutions carrying their past frames from frame to frame
// and on to the next step: the same bits as the steps of one latent frame,
// for a first step alone, a last step, and middle steps that both read and
// hand on a carry.
TEST(HunyuanVae, FrameStepsGiveTheSameBits) {
    // Lengths of one to four latent frames cover a step that is both first and last, a first and
    // last pair, and clips with one and two middle steps.
    const std::vector<std::vector<int64_t>> latents = {
        { 1, 1, 1, 32, 1 }, { 2, 1, 2, 32, 1 }, { 1, 1, 3, 32, 1 }, { 1, 2, 4, 32, 1 }
    };
    HunyuanRun r;
    ASSERT_TRUE(r.build("hunyuan-vae-small"));
    for (const std::vector<int64_t> & shape : latents) {
        SCOPED_TRACE(dv::tensor_shape_to_string(shape));
        const dv::Tensor<float> z      = ramp(shape, 0.29f);
        // The switch is a field that stays set between calls, so it is written before each decode
        // and cleared again afterwards.
        r.vae->decoder.frame_steps     = false;
        const dv::Tensor<float> steps  = r.vae->_compute(2, z, true);
        r.vae->decoder.frame_steps     = true;
        const dv::Tensor<float> frames = r.vae->_compute(2, z, true);
        r.vae->decoder.frame_steps     = false;
        // The first latent frame yields one picture and each later one four: 4 latent frames give
        // 4 * 4 - 3 = 13.
        ASSERT_EQ(steps.shape(), (std::vector<int64_t>{ 16 * shape[0], 16 * shape[1], 4 * shape[2] - 3, 3, 1 }));
        EXPECT_TRUE(dv_test::same_tensor(frames, steps));
    }
}

// Temporal tiles are fresh streams, blended: nothing carries from one tile
// to the next, so the tiled decode is each tile's own decode (in steps of
// one latent frame) put in place, the one output frame two tiles share
// taking half of each. A tile of two latent frames ends on a last step; a
// tile of three has a middle step.
TEST(HunyuanVae, TemporalTilesAreFreshStreamsBlended) {
    struct Case {
        int64_t frames;
        int     tile_frames;
    };
    // Both cases make exactly two tiles that overlap by one latent frame: 3 frames in tiles of 2
    // are [0, 2) and [1, 3), 4 frames in tiles of 3 are [0, 3) and [2, 4).
    const Case cases[] = { { 3, 2 }, { 4, 3 } };
    HunyuanRun r;
    ASSERT_TRUE(r.build("hunyuan-vae-small"));
    for (const Case & k : cases) {
        SCOPED_TRACE(std::to_string(k.frames) + " latent frames, tiles of " + std::to_string(k.tile_frames));
        const dv::Tensor<float> z     = ramp({ 2, 1, k.frames, 32, 1 }, 0.23f);
        const dv::Tensor<float> first = r.vae->_compute(2, dv::ops::slice(z, 2, 0, k.tile_frames), true);
        // The second tile starts on the first tile's last latent frame. Decoded on its own, that
        // frame opens a stream and yields a single picture, which is why the tiles share just one
        // output frame.
        const dv::Tensor<float> last  = r.vae->_compute(2, dv::ops::slice(z, 2, k.tile_frames - 1, k.frames), true);
        const dv::Tensor<float> tiled =
            r.vae->_compute_temporal_tiled(2, z, VAETemporalDirection::DECODE, { k.tile_frames, 1 });
        // Tiling must leave the decoder's stepping mode as it found it, or the later whole decode
        // would run in the other mode.
        EXPECT_FALSE(r.vae->decoder.frame_steps);
        // For 3 frames in tiles of 2, out is 9 and seam is 4: the first tile fills pictures 0 to 4
        // and the second 4 to 8. For 4 in tiles of 3, out is 13 and seam is 8.
        const int64_t out = 4 * k.frames - 3, seam = 4 * (k.tile_frames - 1);
        ASSERT_EQ(tiled.shape(), (std::vector<int64_t>{ 32, 16, out, 3, 1 }));
        dv::Tensor<float> want(tiled.shape());
        const int64_t     plane = 32 * 16;
        for (int64_t c = 0; c < 3; ++c) {
            for (int64_t f = 0; f < out; ++f) {
                for (int64_t i = 0; i < plane; ++i) {
                    // Data lies plane by plane, frames within a channel, so the channel stride is
                    // each tensor's own frame count. The guards on f keep either tile from being
                    // read outside its pictures.
                    const float a = f <= seam ? first[(c * first.shape(2) + f) * plane + i] : 0.0f;
                    const float b = f >= seam ? last[(c * last.shape(2) + f - seam) * plane + i] : 0.0f;
                    // The blend is written as two halves added because the result is compared bit
                    // for bit.
                    want[(c * out + f) * plane + i] = f < seam ? a : f > seam ? b : 0.5f * a + 0.5f * b;
                }
            }
        }
        EXPECT_TRUE(dv_test::same_tensor(tiled, want));
        // A whole decode carries frames across the seam and must differ; otherwise the comparison
        // above could not tell fresh tiles from carried ones.
        EXPECT_FALSE(dv_test::same_tensor(tiled, r.vae->_compute(2, z, true)));
    }
}

TEST(HunyuanVae, DecodeOnlyWithoutTheEncoderWeights) {
    HunyuanRun r;
    // decode_only is left at its default of false here, so the true value below comes from the
    // runner finding no encoder weights in the map.
    ASSERT_TRUE(r.build("hunyuan-vae-small-decoder"));
    EXPECT_TRUE(r.vae->decode_only);
    std::map<std::string, dade_tensor *> params;
    r.vae->get_param_tensors(params);
    for (const auto & [name, t] : params) {
        // rfind with position 0 matches only at the start of the name, so this is a prefix test.
        ASSERT_EQ(name.rfind(kPrefix + ".decoder.", 0), 0u) << name;
    }
    EXPECT_EQ(r.vae->_compute(2, ramp({ 1, 1, 2, 32, 1 }), true).shape(), (std::vector<int64_t>{ 16, 16, 5, 3, 1 }));
    LogCapture log;
    // An encode without an encoder returns an empty tensor and logs one error.
    EXPECT_TRUE(r.vae->_compute(2, ramp({ 16, 16, 1, 3, 1 }), false).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "Hunyuan Video VAE encoder weights are not available"), 1u);
}

TEST(HunyuanVae, LatentScaleRoundTrips) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        // Scaling is plain arithmetic on the tensor, so an empty map is enough and no weights are
        // loaded.
        Hunyuan::HunyuanVideoVAERunner vae(cpu, TensorStorageMap(), kPrefix, true, VERSION_HUNYUAN_VIDEO,
                                           std::make_shared<dv_test::RecordingResidencyManager>(), kSmall);
        const dv::Tensor<float> x = ramp({ 2, 3, 2, 32, 1 });
        const dv::Tensor<float> d = vae.vae_to_diffusion_latents(x);
        for (int64_t i = 0; i < x.numel(); ++i) {
            ASSERT_EQ(d[i], x[i] * 1.03682f);
        }
        // Multiplying is checked exactly above, but going back rounds a second time, so the return
        // trip gets a tolerance.
        EXPECT_TRUE(block_test::close_to(vae.diffusion_to_vae_latents(d), x, 1e-6));
        EXPECT_EQ(Hunyuan::kHunyuanLatentScale, 1.03682f);
        uint32_t bits = 0;
        // memcpy reads the float's bits without breaking the aliasing rules. Checking them pins
        // the constant to one exact float.
        std::memcpy(&bits, &Hunyuan::kHunyuanLatentScale, 4);
        EXPECT_EQ(bits, 0x3F84B685u);
    }
    // The runner's inner scope has closed by now; the backend must outlive the runner that uses
    // it.
    dade_backend_free(cpu);
}

TEST(HunyuanVae, FullParameterTableOnADataLessMap) {
    std::map<std::string, std::vector<int64_t>> want;
    for (const auto & w : dv_test::run_reference("hunyuan_vae_reference.py",
                                                 "names first_stage_model 128,256,512,1024,1024 1024,1024,512,256,128")) {
        // A useful line is "name", the tensor's name, then its dimensions from index 2 on; other
        // output is skipped.
        if (w.size() >= 3 && w[0] == "name") {
            std::vector<int64_t> ne;
            for (size_t i = 2; i < w.size(); ++i) {
                ne.push_back(std::stoll(w[i]));
            }
            // A tensor's ne has four entries with unused ones set to 1, so a bias listed as 128
            // becomes { 128, 1, 1, 1 }.
            ne.resize(4, 1);
            want[w[1]] = ne;
        }
    }
    // Guards against a script that printed little or nothing.
    ASSERT_GT(want.size(), 200u);
    // the map names the encoder's first weight only, so the runner keeps it
    TensorStorageMap map;
    const std::string probe = kPrefix + ".encoder.conv_in.conv.weight";
    // The last dimension packs input times output channels: 3 * 128 = 384.
    map[probe]              = block_test::storage(probe, DADE_TYPE_F16, { 3, 3, 3, 384 });
    dade_backend_t cpu      = dv_backend_cpu_init();
    {
        Hunyuan::HunyuanVideoVAERunner vae(cpu, map, kPrefix, false, VERSION_HUNYUAN_VIDEO,
                                           std::make_shared<dv_test::RecordingResidencyManager>());
        EXPECT_FALSE(vae.decode_only);
        std::map<std::string, dade_tensor *> params;
        vae.get_param_tensors(params);
        std::map<std::string, std::vector<int64_t>> got;
        for (const auto & [name, t] : params) {
            got[name] = std::vector<int64_t>(t->ne, t->ne + 4);
        }
        // Comparing whole maps catches a missing name, an extra name and a wrong shape alike.
        EXPECT_EQ(got, want);
        // The upsampling convolution makes 8 * 1024 = 8192 channels, since a 2 × 2 × 2 shuffle
        // spends a factor of 8 on space and time. The downsampling one makes 1024 / 8 = 128, which
        // the unshuffle brings back to 1024.
        EXPECT_EQ(got.at(kPrefix + ".decoder.up.0.upsample.conv.conv.weight"), (std::vector<int64_t>{ 3, 3, 3, 8192 * 1024 }));
        EXPECT_EQ(got.at(kPrefix + ".encoder.down.3.downsample.conv.conv.weight"), (std::vector<int64_t>{ 3, 3, 3, 128 * 1024 }));
    }
    dade_backend_free(cpu);
}

TEST(HunyuanVae, RefusesInputsAndTheNodeBudget) {
    struct Case {
        const char *         name;
        bool                 decode;
        std::vector<int64_t> shape;
        std::string          message;
    };
    // Each case breaks one rule and keeps the others, so its message can come from only one check:
    // 24 is not a multiple of 16 while 16 is, and 4 frames do not fit 4k + 1.
    const Case cases[] = {
        { "latent channels", true, { 2, 2, 1, 16, 1 }, "hunyuan_video_vae: latent of 16 channels in [2, 2, 1, 16, 1], this model decodes 32" },
        { "batch", true, { 2, 2, 1, 32, 2 }, "hunyuan_video_vae: batch of 2 in [2, 2, 1, 32, 2], one image or video at a time" },
        { "rank 6", true, { 1, 1, 1, 32, 1, 1 }, "hunyuan_video_vae: input of rank 6, expected 1 to 5 dimensions" },
        { "sides", false, { 24, 16, 1, 3, 1 }, "hunyuan_video_vae: frames of 24x16: width and height must be multiples of 16" },
        { "frames", false, { 16, 16, 4, 3, 1 },
          "hunyuan_video_vae: an encode of 4 frames: the count must be 1 or 4k + 1 (5, 9, 13, ...)" },
    };
    HunyuanRun r;
    ASSERT_TRUE(r.build("hunyuan-vae-small"));
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        // The values do not matter, because the shape alone decides the refusal.
        EXPECT_TRUE(r.vae->_compute(1, dv::Tensor<float>(k.shape), k.decode).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.message), 1u) << testing::PrintToString(log.at(DV_LOG_ERROR));
    }
    // an encode past its node budget: an error naming the frame count, no abort
    r.vae->encode_node_budget = 500;
    LogCapture log;
    EXPECT_TRUE(r.vae->_compute(1, ramp({ 16, 16, 5, 3, 1 }), false).empty());
    size_t named = 0;
    for (const std::string & m : log.at(DV_LOG_ERROR)) {
        // Matches the start of the message and its budget but not the node count between them, so
        // a changed graph size does not break the test. Each match adds 1.
        named += m.rfind("hunyuan_video_vae: an encode of 5 frames needs ", 0) == 0 &&
                 m.find("more than its budget of 500") != std::string::npos;
    }
    EXPECT_EQ(named, 1u);
    r.vae->encode_node_budget = 65536;
    // The same clip encodes once the budget is raised, which shows that the budget alone caused
    // the refusal and that the runner still works after it.
    EXPECT_FALSE(r.vae->_compute(1, ramp({ 16, 16, 5, 3, 1 }), false).empty());
}

} // namespace hunyuan_vae_test
