// The engine's side of the LTX latent spatial upscale on the fixture
// writer's LTX autoencoder and a seeded upsampler file: a packed
// audio-video latent loses its audio planes to the upsampler, which works
// outside the autoencoder's normalised space, and gets the same audio
// packed behind the enlarged video; a plain latent comes back plain; the
// manager holds nothing of the upsampler afterwards. The upsampler's
// output is numpy's (ltx_upsampler_reference.py); the normalisation on
// either side is the engine's own, held to a plain loop in its own test.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "fixture_run.h"

#include "core/shape_ops.h"
#include "model/vae/ltx_video_vae.h"
#include "model_manager.h"
#include "pipeline/av_latent_packing.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/ltx_latent_upscale.h"

#include <memory>
#include <string>
#include <vector>

namespace ltx_latent_upscale_engine_test {

using Shape = std::vector<int64_t>;

size_t upsampler_tensors(const ModelManager & m) {
    size_t n = 0;
    for (const std::string & name : m.tensor_names()) {
        n += name.rfind("ltx_latent_upsampler.", 0) == 0;
    }
    for (const auto & [name, s] : m.loader.tensor_storage_map) {
        n += name.rfind("ltx_latent_upsampler.", 0) == 0;
    }
    return n;
}

TEST(LtxLatentUpscaleEngine, PackedLatentsKeepTheirAudio) {
    dv_test::FixtureRun<LTXVideoVAE> vae;
    ASSERT_TRUE(vae.write("ltx-vae"));
    vae.vae = std::make_unique<LTXVideoVAE>(vae.cpu, vae.loader.tensor_storage_map, "first_stage_model", true,
                                            VERSION_LTXAV, vae.manager);
    ASSERT_TRUE(vae.load_weights());
    block_test::TempDir dir;
    const auto          cases = dv_test::reference_cases("ltx_upsampler_reference.py",
                                                         "model spatial '" + dir.path + "' 7 3 2 2 bare");
    ASSERT_EQ(cases.size(), 1u);
    const std::string path = dir.path + "/ltx-up-spatial-bare.safetensors";
    // the reference's [3, 2, 2, 128] input and [6, 4, 2, 128] output, as clips
    dv::Tensor<float> x = cases[0].tensor("x"), y = cases[0].tensor("y");
    x.unsqueeze_(4);
    y.unsqueeze_(4);

    auto e               = std::make_unique<ZeziriZereduvivDADE>();
    e->version           = VERSION_LTXAV;
    e->n_threads         = 2;
    e->first_stage_model = std::shared_ptr<VAE>(vae.vae.release());
    e->model_manager     = std::make_shared<ModelManager>();
    ASSERT_TRUE(e->init_backend());
    ASSERT_EQ(e->get_latent_channel(), 128);
    const dv::Tensor<float> latent = e->normalize_ltx_video_latents(x);
    const dv::Tensor<float> want   = e->normalize_ltx_video_latents(y);
    ASSERT_EQ(want.shape(), (Shape{ 6, 4, 2, 128, 1 }));

    // three audio frames (384 values): 32 planes of 12 cells before, 8 of 48 after
    dv::Tensor<float> audio({ 16, 3, 8, 1 });
    for (int64_t i = 0; i < audio.numel(); ++i) {
        audio[i] = 0.01f * (float) (i % 97) - 0.3f;
    }
    const dv::Tensor<float> packed = dv::pipeline::pack_ltxav_audio_and_video_latents(latent, audio);
    ASSERT_EQ(packed.shape(), (Shape{ 3, 2, 2, 128 + 32, 1 }));

    dv_test::LogCapture     log;
    const dv::Tensor<float> out = dv::pipeline::upscale_ltx_spatial_video_latent(e.get(), path.c_str(), packed, 3);
    ASSERT_EQ(out.shape(), (Shape{ 6, 4, 2, 128 + 8, 1 }));
    EXPECT_TRUE(block_test::close_to_scale(dv::ops::slice(out, 3, 0, 128), want, 2e-3));
    EXPECT_TRUE(dv_test::same_tensor(dv::pipeline::unpack_ltxav_audio_latent(out, 3, 128), audio));
    EXPECT_EQ(log.count(DV_LOG_INFO, "LTX latent spatial upscale: latent 3x2x2x128 -> model output"), 1u);
    EXPECT_EQ(upsampler_tensors(*e->model_manager), 0u);

    // a plain latent comes back plain, the file loaded again
    const dv::Tensor<float> plain = dv::pipeline::upscale_ltx_spatial_video_latent(e.get(), path.c_str(), latent, 0);
    EXPECT_TRUE(block_test::close_to_scale(plain, want, 2e-3));
    EXPECT_EQ(upsampler_tensors(*e->model_manager), 0u);

    // a file without an upsampler: refused, nothing left behind
    const std::string vae_file = vae.path;
    EXPECT_TRUE(dv::pipeline::upscale_ltx_spatial_video_latent(e.get(), vae_file.c_str(), packed, 3).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "init LTX latent upsampler from metadata failed"), 1u);
    EXPECT_EQ(upsampler_tensors(*e->model_manager), 0u);
    e->first_stage_model->runner_end();
    e.reset();
}

} // namespace ltx_latent_upscale_engine_test
