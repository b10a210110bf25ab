// The previews: every family's projection against the numpy projection of
// tests/reference/preview_reference.py byte for byte (which reads the table
// source as text); the dispatch of preview_image over versions, channel
// counts, modes and autoencoders; the raw-tensor form against the host form
// on a strided view; the pixel-count and allocation failures that skip a
// preview instead of ending the process. The decisive check through the
// library on the tiny Z-Image set is in an entry of its own
// (PreviewGeneration.*, needs DV_Z_IMAGE_DIR).
#include "block_test_util.h"
#include "dv_test_support.h"
#include "vae_test_util.h"
#include "z_image_context.h"

#include "core/log.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_api_context.h"
#include "pipeline/preview.h"

#include "dade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

namespace preview_test {

using dv_test::LogCapture;

// What one preview callback received, copied.
struct Shot {
    int                               step;
    bool                              noisy;
    std::vector<dv_image_t>           images;
    // Owned copies of the pixel bytes, parallel to images. The data pointers in images are the
    // ones the callback was handed, so tests take sizes from images and bytes from here.
    std::vector<std::vector<uint8_t>> pixels;
};

// The callback gets this struct through its data pointer, so the object has to stay at the same
// address for as long as the callback is registered.
struct Recorder {
    std::vector<Shot> shots;
    const void *      result_seen = nullptr;  // set once the generation returned

    static void on_preview(int step, int count, dv_image_t * images, bool noisy, void * data) {
        auto * r = (Recorder *) data;
        Shot   s{ step, noisy, {}, {} };
        // The pointer stays null until generate_with_previews stores the returned pictures, so a
        // callback that arrives later than that fails here instead of adding a shot unnoticed.
        EXPECT_EQ(r->result_seen, nullptr) << "a preview after the result";
        for (int i = 0; i < count; ++i) {
            s.images.push_back(images[i]);
            // One buffer holds width * height * channel interleaved bytes. The cast makes the
            // product run in size_t. A 128 x 128 picture with 3 channels copies 49152 bytes.
            s.pixels.emplace_back(images[i].data,
                                  images[i].data + (size_t) images[i].width * images[i].height * images[i].channel);
        }
        r->shots.push_back(std::move(s));
    }
};

// An engine with just the version set and no weights loaded. That is enough for the projection
// path; tests of the decoding modes attach their own autoencoder to first_stage_model or
// tae_first_stage.
std::unique_ptr<ZeziriZereduvivDADE> engine_of(ModelVersion version) {
    auto e     = std::make_unique<ZeziriZereduvivDADE>();
    e->version = version;
    return e;
}

// Deterministic input between -1.5 and 1.5. A value depends on its flat index alone, so two
// tensors built with the same scale agree over their common leading elements whatever their
// shapes.
dv::Tensor<float> ramp(std::vector<int64_t> shape, float scale = 0.37f) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = std::sin(scale * (float) i) * 1.5f;
    }
    return t;
}

// The reference delivers its expected bytes as floats. Whole numbers from 0 to 255 survive the
// cast exactly, so no rounding is needed here.
std::vector<uint8_t> bytes_of(const dv::Tensor<float> & t) {
    std::vector<uint8_t> out;
    for (float v : t.values()) {
        out.push_back((uint8_t) v);
    }
    return out;
}

TEST(Preview, ProjectionsEqualNumpyForEveryFamily) {
    struct Family {
        const char * name;
        ModelVersion version;
    };
    // The order has to follow the order in which the script prints its cases, since both lists are
    // walked with one index; the name comparison in the loop catches a shifted entry. The "rgb"
    // entry borrows VERSION_SD1, because there the channel count of the latent decides and not the
    // version.
    const Family families[] = {
        { "sd", VERSION_SD1 },          { "sdxl", VERSION_SDXL },          { "sd3", VERSION_SD3 },
        { "flux", VERSION_FLUX },       { "wan_21", VERSION_WAN2 },        { "minimax", VERSION_MINIMAX_H3 },
        { "wan_22", VERSION_WAN2_2_TI2V }, { "qwen21", VERSION_QWEN_IMAGE_2_1 }, { "flux2", VERSION_FLUX2 },
        { "ltxav", VERSION_LTXAV },     { "rgb", VERSION_SD1 },
    };
    const std::vector<dv_test::RefCase> cases = dv_test::reference_cases("preview_reference.py", "cases");
    // Must stop the test on a mismatch, as families[i] is indexed by the number of reference
    // cases.
    ASSERT_EQ(cases.size(), std::size(families));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(families[i].name);
        ASSERT_EQ(cases[i].words.at(0), families[i].name);
        dv::Tensor<float> x = cases[i].tensor("x");
        std::vector<int64_t> shape = x.shape();
        // The reference tensor comes without the trailing axis of length 1. With it added, 4 axes
        // mean a picture and 5 mean a video, which the choice of the channel axis below depends
        // on.
        shape.push_back(1);  // [W, H, C, 1] or [W, H, T, C, 1]
        x = dv::Tensor<float>(shape, x.values());
        const std::vector<uint8_t> want = bytes_of(cases[i].tensor("y"));

        // the routine over the family's tables
        PreviewProjection proj;
        // The channel axis comes after the frames when there are any: index 3 for [W, H, T, C, 1],
        // index 2 for [W, H, C, 1].
        ASSERT_EQ(find_preview_projection(x.shape(x.dim() == 5 ? 3 : 2), families[i].version, &proj),
                  PreviewProjectionLookup::FOUND);
        // The filler value makes a byte the routine leaves unwritten show up as a difference,
        // except where the expected byte happens to be 7. The size comes from the reference, so
        // the routine must write exactly that layout.
        std::vector<uint8_t> got(want.size(), 7);
        preview_latent_video(got.data(), x, proj.rgb_proj, proj.rgb_bias, proj.patch_size, proj.alpha_proj,
                             proj.alpha_bias);
        EXPECT_EQ(got, want);

        // and the engine's dispatch: one image per frame, frames in order
        auto     e = engine_of(families[i].version);
        Recorder rec;
        e->preview_image(5, x, families[i].version, PREVIEW_PROJ, &Recorder::on_preview, &rec, true);
        ASSERT_EQ(rec.shots.size(), 1u);
        // The flat reference buffer holds the frames one after another, so appending the images in
        // callback order reproduces it only if the engine split it at the right offsets and kept
        // the order.
        std::vector<uint8_t> joined;
        for (const auto & p : rec.shots[0].pixels) {
            joined.insert(joined.end(), p.begin(), p.end());
        }
        EXPECT_EQ(joined, want);
        EXPECT_EQ(rec.shots[0].step, 5);
        EXPECT_TRUE(rec.shots[0].noisy);
    }
}

TEST(Preview, DispatchEdges) {
    // The expected sizes are compared just for rows with images above 0; in the other rows the
    // zeros are placeholders that nothing reads.
    struct Case {
        const char *         what;
        ModelVersion         version;
        std::vector<int64_t> shape;
        int                  mode;
        int                  images;  // 0: no callback
        uint32_t             width, height, channels;
        const char *         warning;  // at warn level, or null
    };
    // The sizes follow from the latent and the patch: the 64 x 64 Flux.2 latent with patch 2
    // becomes 128 x 128, while the Wan 2.2 latent with 5 frames of 6 x 4 becomes five separate 6 x
    // 4 images. Flux with 20 channels still finds a projection, whereas the versions without a
    // table give a warning and no callback.
    const Case cases[] = {
        { "Flux 16x64x64", VERSION_FLUX, { 64, 64, 16, 1 }, PREVIEW_PROJ, 1, 64, 64, 3, nullptr },
        { "Flux.2 patch 2", VERSION_FLUX2, { 64, 64, 128, 1 }, PREVIEW_PROJ, 1, 128, 128, 3, nullptr },
        { "Qwen Image 2.1 alpha", VERSION_QWEN_IMAGE_2_1, { 8, 6, 64, 1 }, PREVIEW_PROJ, 1, 8, 6, 4, nullptr },
        { "Wan 2.2 TI2V video", VERSION_WAN2_2_TI2V, { 6, 4, 5, 48, 1 }, PREVIEW_PROJ, 5, 6, 4, 3, nullptr },
        { "Flux with extra channels", VERSION_FLUX, { 8, 8, 20, 1 }, PREVIEW_PROJ, 1, 8, 8, 3, nullptr },
        { "SVD", VERSION_SVD, { 8, 8, 4, 1 }, PREVIEW_PROJ, 0, 0, 0, 0,
          "No latent to RGB projection known for this model" },
        { "Hunyuan Video", VERSION_HUNYUAN_VIDEO, { 8, 8, 3, 32, 1 }, PREVIEW_PROJ, 0, 0, 0, 0,
          "No latent to RGB projection known for this model (dim = 32)" },
        { "mode 4", VERSION_FLUX, { 8, 8, 16, 1 }, 4, 0, 0, 0, 0, "Unsupported preview mode: 4" },
        { "mode -1", VERSION_FLUX, { 8, 8, 16, 1 }, -1, 0, 0, 0, 0, "Unsupported preview mode: -1" },
        { "none", VERSION_FLUX, { 8, 8, 16, 1 }, PREVIEW_NONE, 0, 0, 0, 0, nullptr },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        auto       e = engine_of(c.version);
        Recorder   rec;
        LogCapture log;
        // Casting from int lets values that name no preview mode, here 4 and -1, reach the
        // engine's own check.
        e->preview_image(3, ramp(c.shape), c.version, (preview_t) c.mode, &Recorder::on_preview, &rec, false);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(DV_LOG_WARN, c.warning), 1u);
        } else {
            // Rows without a warning demand a silent run: no captured line at all, which also
            // covers PREVIEW_NONE.
            EXPECT_EQ(log.lines.size(), 0u);
        }
        if (c.images == 0) {
            EXPECT_TRUE(rec.shots.empty());
            // Without a callback there is no first shot to look into, so the size checks below
            // must not run.
            continue;
        }
        ASSERT_EQ(rec.shots.size(), 1u);
        ASSERT_EQ(rec.shots[0].images.size(), (size_t) c.images);
        for (const dv_image_t & im : rec.shots[0].images) {
            EXPECT_EQ(im.width, c.width);
            EXPECT_EQ(im.height, c.height);
            EXPECT_EQ(im.channel, c.channels);
        }
    }
}

TEST(Preview, ExtraChannelsAreSlicedOff) {
    auto                    e    = engine_of(VERSION_FLUX);
    const dv::Tensor<float> wide = ramp({ 6, 5, 20, 1 });
    dv::Tensor<float>       own({ 6, 5, 16, 1 });
    // Channels are the slowest axis of the tensor, so the first 6 * 5 * 16 = 480 of the 600 floats
    // are exactly channels 0 to 15. A flat copy therefore does what slicing the channel axis would
    // do.
    std::copy(wide.data(), wide.data() + own.numel(), own.data());
    Recorder a, b;
    e->preview_image(1, wide, VERSION_FLUX, PREVIEW_PROJ, &Recorder::on_preview, &a, false);
    e->preview_image(1, own, VERSION_FLUX, PREVIEW_PROJ, &Recorder::on_preview, &b, false);
    ASSERT_EQ(a.shots.size(), 1u);
    ASSERT_EQ(b.shots.size(), 1u);
    // The pixel copies are compared, not the image structs, whose data pointers belong to two
    // separate calls. Any influence of the last four channels on the colours would show here.
    EXPECT_EQ(a.shots[0].pixels, b.shots[0].pixels);
}

TEST(Preview, FixedPixelValues) {
    // the alpha of an all-zero Qwen Image 2.1 latent is the bias alone:
    // 0.87126815 * 255 truncated
    {
        auto     e = engine_of(VERSION_QWEN_IMAGE_2_1);
        Recorder rec;
        e->preview_image(1, dv::Tensor<float>({ 4, 3, 64, 1 }), VERSION_QWEN_IMAGE_2_1, PREVIEW_PROJ,
                         &Recorder::on_preview, &rec, false);
        ASSERT_EQ(rec.shots.size(), 1u);
        const std::vector<uint8_t> & px = rec.shots[0].pixels[0];
        ASSERT_EQ(px.size(), 4u * 3u * 4u);
        // Pixels are interleaved with alpha as the fourth byte, so it sits at offsets 3, 7, 11 and
        // so on. 0.87126815 * 255 is about 222.17, which truncates to 222.
        for (size_t i = 3; i < px.size(); i += 4) {
            EXPECT_EQ(px[i], 222);
        }
    }
    // three channels are the colours themselves: -1 black, 1 white, 0 the
    // truncated middle, NaN black
    const struct {
        float   v;
        uint8_t byte;
    } colours[] = { { -1.0f, 0 }, { 1.0f, 255 }, { 0.0f, 127 }, { std::nanf(""), 0 }, { 7.0f, 255 } };
    // The range -1 to 1 is spread over 0 to 255, so 0 lands on 127.5 and is cut to 127. 7 is
    // clamped to white. NaN has no defined conversion to a byte in C++, which is why its result is
    // pinned here as well.
    for (const auto & c : colours) {
        auto              e = engine_of(VERSION_SD1);
        dv::Tensor<float> x({ 2, 2, 3, 1 });
        x.fill_(c.v);
        Recorder rec;
        e->preview_image(1, x, VERSION_SD1, PREVIEW_PROJ, &Recorder::on_preview, &rec, false);
        ASSERT_EQ(rec.shots.size(), 1u);
        // 2 x 2 pixels of 3 channels make 12 bytes, all equal because the whole latent was filled
        // with one value.
        EXPECT_EQ(rec.shots[0].pixels[0], std::vector<uint8_t>(12, c.byte)) << c.v;
    }
}

// [W, H, C] (or [W, H, T, C]) as a permuted view of a contiguous
// [C, W, H] (or [C, W, H, T]) tensor: every stride differs from the dense
// layout.
TEST(Preview, RawTensorFormEqualsHostFormOnAStridedView) {
    struct Case {
        const char *         what;
        ModelVersion         version;
        std::vector<int64_t> shape;  // W, H, C or W, H, T, C
    };
    const Case cases[] = {
        { "Flux.2 patch 2", VERSION_FLUX2, { 5, 3, 128 } },
        { "Qwen Image 2.1 alpha", VERSION_QWEN_IMAGE_2_1, { 4, 6, 64 } },
        { "Wan 2.2 frames", VERSION_WAN2_2_TI2V, { 3, 4, 3, 48 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const bool          video = c.shape.size() == 4;
        // The tensor data lives in this context: dense->data is written below without a separate
        // allocation. The largest case, 5 * 3 * 128 floats, takes 7680 bytes, far below the 64 MiB
        // given.
        dade_init_params    params{ 64u * 1024 * 1024, nullptr, false };
        dade_context *      ctx   = dade_init(params);
        // A picture counts as one frame, so the fill loops and the size calculation serve both
        // kinds of case without a branch.
        const int64_t       W = c.shape[0], H = c.shape[1], T = video ? c.shape[2] : 1, C = c.shape.back();
        dade_tensor *       dense = video ? dade_new_tensor_4d(ctx, DADE_TYPE_F32, C, W, H, T)
                                          : dade_new_tensor_3d(ctx, DADE_TYPE_F32, C, W, H);
        // view axes: W, H, (T,) C from dense axes 1, 2, (3,) 0
        dade_tensor * view = video ? dade_permute(ctx, dense, 3, 0, 1, 2) : dade_permute(ctx, dense, 2, 0, 1, 3);
        // Each permute argument names the new position of a dense axis: with 2, 0, 1, 3 the
        // channels move to axis 2, W to 0 and H to 1. These two checks catch wrong arguments
        // before any pixels are compared.
        ASSERT_EQ(view->ne[0], W);
        ASSERT_EQ(view->ne[1], H);
        std::vector<int64_t> host_shape = c.shape;
        host_shape.push_back(1);
        dv::Tensor<float> host(host_shape);
        float *           d = (float *) dense->data;
        for (int64_t k = 0; k < T; ++k) {
            for (int64_t ch = 0; ch < C; ++ch) {
                for (int64_t j = 0; j < H; ++j) {
                    for (int64_t i = 0; i < W; ++i) {
                        // Every index has its own weight, so mixing up two axes or using a wrong
                        // stride changes the values read. The amplitude of 2 also takes part of
                        // the latent beyond -1 to 1.
                        const float v = std::sin(0.13f * (float) (i + 7 * j + 31 * ch + 101 * k)) * 2.0f;
                        // The same value goes to two layouts: in the dense tensor the channel runs
                        // fastest, in the host tensor it runs slowest. The permuted view must undo
                        // exactly this difference.
                        d[ch + C * (i + W * (j + H * k))]         = v;
                        host[i + W * (j + H * (k + T * ch))] = v;
                    }
                }
            }
        }
        PreviewProjection proj;
        ASSERT_EQ(find_preview_projection(C, c.version, &proj), PreviewProjectionLookup::FOUND);
        size_t bytes = 0;
        ASSERT_TRUE(preview_buffer_bytes(proj.channels, T, W, H, proj.patch_size, &bytes));
        // The two buffers start with different fillers, so a byte that neither form writes still
        // makes the comparison fail.
        std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
        preview_latent_video(a.data(), host, proj.rgb_proj, proj.rgb_bias, proj.patch_size, proj.alpha_proj,
                             proj.alpha_bias);
        preview_latent_video(b.data(), view, proj.rgb_proj, proj.rgb_bias, proj.patch_size, proj.alpha_proj,
                             proj.alpha_bias);
        EXPECT_EQ(a, b);
        dade_free(ctx);
    }
}

TEST(Preview, BufferSizesAreCheckedProducts) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t channels, frames, width, height, patch;
        bool    fits;
        size_t  bytes;
    };
    // The fitting rows multiply channels, frames and both sides after scaling by the patch: 3 * 2
    // * (64 * 2) * (32 * 2) = 49152. Zero frames are a valid size of 0. With sides of 2^31 and
    // patch 2 the area alone is 2^64, one more than a 64-bit size can hold; the largest int64
    // frame count overflows too, and a negative side is refused.
    const Case cases[] = {
        { 3, 1, 64, 64, 1, true, 3 * 64 * 64 },
        { 3, 2, 64, 32, 2, true, 3 * 2 * 128 * 64 },
        { 4, 0, 64, 64, 1, true, 0 },
        { 3, 1, 1LL << 31, 1LL << 31, 2, false, 0 },
        { 3, big, 2, 1, 1, false, 0 },
        { 3, 1, -1, 4, 1, false, 0 },
    };
    for (const Case & c : cases) {
        size_t bytes = 0;
        EXPECT_EQ(preview_buffer_bytes(c.channels, c.frames, c.width, c.height, c.patch, &bytes), c.fits)
            << c.frames << " x " << c.width;
        // After a refusal the content of bytes is left open, so it is compared for the fitting
        // rows alone.
        if (c.fits) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(Preview, AnAllocationFailureSkipsThePreview) {
    for (preview_t mode : { PREVIEW_PROJ, PREVIEW_VAE }) {
        SCOPED_TRACE(dv_preview_name(mode));
        dv_test::CpuBackend cpu;
        auto                e   = engine_of(VERSION_FLUX);
        auto                vae = std::make_shared<dv_test::RecordingVAE>(VERSION_FLUX, cpu.backend);
        e->first_stage_model    = vae;
        size_t calls            = 0;
        // The hook lets the first request through and refuses the second, so the engine has to
        // give up with one allocation already made. It ignores the requested size and hands out
        // 16384 bytes, enough for this small latent.
        e->preview_alloc        = [&](size_t) -> void * { return ++calls == 2 ? nullptr : malloc(64 * 64 * 4); };
        Recorder   rec;
        LogCapture log;
        e->preview_image(2, ramp({ 4, 4, 16, 1 }), VERSION_FLUX, mode, &Recorder::on_preview, &rec, false);
        EXPECT_TRUE(rec.shots.empty());
        EXPECT_EQ(calls, 2u);
        // The projection needs 4 * 4 pixels of 3 channels, 48 bytes. The autoencoder enlarges each
        // side 8 times and keeps 16 channels here, so it needs 32 * 32 * 16 = 16384 bytes.
        const char * expected = mode == PREVIEW_PROJ ? "preview skipped at step 2: cannot allocate 48 bytes of pixels"
                                                     : "preview skipped at step 2: cannot allocate 16384 bytes of pixels";
        EXPECT_EQ(log.count(DV_LOG_WARN, expected), 1u);
    }
}

TEST(Preview, AutoencoderModesPickTheTinyOneWhenLoaded) {
    struct Case {
        preview_t mode;
        bool      tiny_loaded;
    };
    // A loaded tiny autoencoder wins in both modes, even when PREVIEW_VAE is asked for; without it
    // PREVIEW_VAE uses the full one.
    for (const Case c : { Case{ PREVIEW_VAE, true }, Case{ PREVIEW_TAE, true }, Case{ PREVIEW_VAE, false } }) {
        SCOPED_TRACE(std::string(dv_preview_name(c.mode)) + (c.tiny_loaded ? " with a tiny autoencoder" : ""));
        dv_test::CpuBackend cpu;
        auto                e    = engine_of(VERSION_FLUX);
        auto                full = std::make_shared<dv_test::RecordingVAE>(VERSION_FLUX, cpu.backend);
        auto                tiny = std::make_shared<dv_test::RecordingVAE>(VERSION_FLUX, cpu.backend);
        tiny->gain               = 0.25f;
        e->first_stage_model     = full;
        if (c.tiny_loaded) {
            e->tae_first_stage = tiny;
        }
        Recorder rec;
        // three channels, so that the stand-in's decode is a picture
        e->preview_image(4, ramp({ 2, 3, 20, 1 }, 0.05f), VERSION_FLUX, c.mode, &Recorder::on_preview, &rec, false);
        // Which autoencoder ran is read from the recorded calls, not from the pixels. The counts
        // also show that one preview costs a single decode and that the other autoencoder stays
        // idle.
        EXPECT_EQ(tiny->calls.size(), c.tiny_loaded ? 1u : 0u);
        EXPECT_EQ(full->calls.size(), c.tiny_loaded ? 0u : 1u);
        ASSERT_EQ(rec.shots.size(), 1u);
        ASSERT_EQ(rec.shots[0].images.size(), 1u);
        // 16 channels reach the decoder (the extra 4 sliced off), decoded at 8x
        const auto & used = c.tiny_loaded ? tiny->calls : full->calls;
        EXPECT_EQ(used[0].shape, (std::vector<int64_t>{ 2, 3, 16, 1 }));
        // The 2 x 3 latent grows 8 times per side to 16 x 24. The channel count of the decoded
        // tensor is carried into the image as it is.
        EXPECT_EQ(rec.shots[0].images[0].width, 16u);
        EXPECT_EQ(rec.shots[0].images[0].height, 24u);
        EXPECT_EQ(rec.shots[0].images[0].channel, 16u);
    }
}

TEST(Preview, AFailedDecodeIsOneErrorLineAndNoCallback) {
    dv_test::CpuBackend cpu;
    for (bool missing : { false, true }) {
        auto e = engine_of(VERSION_FLUX);
        auto vae = std::make_shared<dv_test::RecordingVAE>(VERSION_FLUX, cpu.backend);
        // Two ways to fail share one outcome: an attached autoencoder whose decode comes back
        // empty, and an engine with no autoencoder at all. Both must end in the same single error
        // line and leave the callback uncalled.
        vae->empty_at = 1;
        if (!missing) {
            e->first_stage_model = vae;
        }
        Recorder   rec;
        LogCapture log;
        e->preview_image(6, ramp({ 4, 4, 16, 1 }), VERSION_FLUX, PREVIEW_VAE, &Recorder::on_preview, &rec, false);
        EXPECT_TRUE(rec.shots.empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "preview decode failed at step 6"), 1u) << missing;
    }
}

// ---- through the library on the tiny Z-Image set ----

using dv_test::z_image_dir;

// The tiny Z-Image picture of 4 Euler steps with previews of every step;
// the latents the engine's seam recorded, in call order.
struct Generation {
    Recorder                       rec;
    std::vector<dv::Tensor<float>> latents;
    // Runs parallel to latents: entry i of both comes from the same recorded preview call, and the
    // tests match it with shot i of the recorder.
    std::vector<int>               seam_steps;
    // Stays false when the context cannot be created, so callers must assert it before they look
    // at the shots or latents.
    bool                           ok = false;
};

Generation generate_with_previews(preview_t mode) {
    Generation                   g;
    dv_test::ZImageContextParams z;
    dv_ctx_t *                   ctx = new_dv_ctx(&z.cp);
    if (ctx == nullptr) {
        return g;
    }
    // Has to be switched on before the generation starts, as the engine fills preview_calls while
    // it samples.
    ctx->engine->record_preview_latents = true;
    dv_img_gen_params_t p = dv_test::z_image_fox_request(ctx);
    // Asks for a preview at an interval of 1, with the flags that give shots marked as not noisy.
    // The recorder is registered by address, so g must not move before the callback is taken away
    // again.
    dv_set_preview_callback(&Recorder::on_preview, mode, 1, true, false, &g.rec);
    dv_image_t * images = nullptr;
    int32_t      count  = 0;
    g.ok                = generate_image(ctx, &p, &images, &count) && count == 1;
    // From here on any further callback trips the check in on_preview.
    g.rec.result_seen   = images;
    // The registration takes no context and so is not tied to ctx. It has to be removed before g
    // is returned, or a later generation would call into a recorder that no longer exists.
    dv_set_preview_callback(nullptr, PREVIEW_NONE, 1, false, false, nullptr);
    // The recorded calls belong to the engine, so steps and latents are copied out before the
    // context is freed.
    for (const auto & call : ctx->engine->preview_calls) {
        g.seam_steps.push_back(call.step);
        g.latents.push_back(call.latent);
    }
    free_dv_images(images, count);
    free_dv_ctx(ctx);
    return g;
}

// Runs the script with the output path as its last argument, then reads the file back as raw
// bytes. Binary mode and the stream buffer iterator keep bytes that look like whitespace or line
// ends.
std::vector<uint8_t> numpy_bytes(const std::string & args, const std::string & out) {
    dv_test::run_reference("preview_reference.py", args + " '" + out + "'");
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string write_latent(const dv::Tensor<float> & latent, const std::string & path) {
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the path is returned and a script opens it. The floats are written in the tensor's
    // own order, W running fastest.
    std::ofstream(path, std::ios::binary).write((const char *) latent.data(), latent.numel() * sizeof(float));
    return path;
}

TEST(PreviewGeneration, ZImageProjectionsEqualNumpyAtEveryStep) {
    if (z_image_dir().empty()) {
        GTEST_SKIP() << "DV_Z_IMAGE_DIR is not set (the CTest fixture dv_fixture_z_image writes the set)";
    }
    block_test::TempDir dir;
    Generation          g = generate_with_previews(PREVIEW_PROJ);
    ASSERT_TRUE(g.ok);
    // the loop's preview points with interval 1: every step, before the result
    EXPECT_EQ(g.seam_steps, (std::vector<int>{ 1, 2, 3, 4 }));
    ASSERT_EQ(g.rec.shots.size(), 4u);
    for (size_t i = 0; i < g.rec.shots.size(); ++i) {
        SCOPED_TRACE(i);
        const Shot & s = g.rec.shots[i];
        EXPECT_EQ(s.step, g.seam_steps[i]);
        EXPECT_FALSE(s.noisy);
        ASSERT_EQ(s.images.size(), 1u);
        EXPECT_EQ(s.images[0].width, 8u);
        EXPECT_EQ(s.images[0].height, 8u);
        // The latent recorded inside the engine is the very input of this preview, so the
        // reference can project it again independently of the sampler.
        const dv::Tensor<float> & z = g.latents[i];
        ASSERT_EQ(z.shape(), (std::vector<int64_t>{ 8, 8, 16, 1 }));
        const std::string src = write_latent(z, dir.path + "/latent-" + std::to_string(i) + ".f32");
        // Z-Image uses the Flux table, hence the family name handed to the script. Truncation
        // follows the same arithmetic on both sides, so exact equality is demanded.
        EXPECT_EQ(s.pixels[0], numpy_bytes("project flux 8 8 16 '" + src + "'", dir.path + "/proj.bin"));
    }
}

TEST(PreviewGeneration, ZImageDecodedPreviewsEqualNumpyWithinOneLevel) {
    if (z_image_dir().empty()) {
        GTEST_SKIP() << "DV_Z_IMAGE_DIR is not set (the CTest fixture dv_fixture_z_image writes the set)";
    }
    block_test::TempDir dir;
    Generation          g = generate_with_previews(PREVIEW_VAE);
    ASSERT_TRUE(g.ok);
    ASSERT_EQ(g.rec.shots.size(), 4u);
    // The reference decodes with the autoencoder weights of the same model set, so a difference
    // comes from the computation and not from the weights.
    const std::string vae = z_image_dir() + "/z-image-vae.safetensors";
    for (size_t i = 0; i < g.rec.shots.size(); ++i) {
        SCOPED_TRACE(i);
        const Shot & s = g.rec.shots[i];
        ASSERT_EQ(s.images.size(), 1u);
        // The 8 x 8 latent is decoded at 8 times its size, which gives 64 pixels per side.
        ASSERT_EQ(s.images[0].width, 64u);
        const std::string          src  = write_latent(g.latents[i], dir.path + "/latent.f32");
        const std::vector<uint8_t> want = numpy_bytes("kl '" + vae + "' 8 8 '" + src + "'", dir.path + "/kl.bin");
        // Equal sizes are a precondition of the loop below, which indexes both buffers by the
        // length of want.
        ASSERT_EQ(s.pixels[0].size(), want.size());
        int worst = 0;
        for (size_t k = 0; k < want.size(); ++k) {
            worst = std::max(worst, std::abs(int(s.pixels[0][k]) - int(want[k])));
        }
        // The decoder runs in floating point on both sides, and truncation can turn a tiny
        // difference into a whole level: 127.9999 becomes 127 while 128.0001 becomes 128. A
        // distance of one is therefore accepted, a larger one is not.
        EXPECT_LE(worst, 1) << "the decoded preview is " << worst << " levels from numpy's";
    }
}

} // namespace preview_test
