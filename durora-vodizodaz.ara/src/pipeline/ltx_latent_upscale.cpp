// One LTX latent spatial upscale: the split of a packed audio-video latent
// around the upsampler and the VAE's normalisation on either side of it.

#include "pipeline/ltx_latent_upscale.h"

#include "core/log.h"
#include "core/shape_ops.h"
#include "model/vae/vae.h"
#include "model_manager.h"
#include "pipeline/av_latent_packing.h"
#include "pipeline/diffusion_engine.h"

namespace dv::pipeline {

// Carries a normalised latent through un-normalisation, the spatial upsampler and normalisation
// again, and returns an empty tensor as soon as one stage yields nothing. Audio packed behind the
// video channels is split off first and packed back at the end, so the upsampler sees video alone.
// The upsampler's backends must exist before any latent work starts, which is why they are ensured
// up front. The latent passed in is not modified.
dv::Tensor<float> upscale_ltx_spatial_video_latent(ZeziriZereduvivDADE * engine, const char * model_path,
                                                   const dv::Tensor<float> & latent, int n) {
    if (engine == nullptr || engine->model_manager == nullptr || latent.empty()) {
        return {};
    }
    if (model_path == nullptr || model_path[0] == '\0') {
        LOG_ERROR("LTX latent spatial upscale requires a model path");
        return {};
    }
    if (!engine->ensure_backend_pair(BACKEND_MODULE_UPSCALER)) {
        return {};
    }
    const int         C     = engine->get_latent_channel();
    dv::Tensor<float> video = latent;
    dv::Tensor<float> audio;
    // More than C channels in dimension 3 mark a packed latent. With C = 128 and shape(3) = 136,
    // channels 0 to 127 become the video; with exactly 128 the audio stays empty and the last line
    // returns the video result unpacked.
    if (latent.dim() > 3 && latent.shape(3) > C) {
        video = dv::ops::slice(latent, 3, 0, C);
        audio = unpack_ltxav_audio_latent(latent, n, C);
    }
    LOG_INFO("LTX latent spatial upscale: latent %dx%dx%dx%d -> model output", (int) video.shape(0),
             (int) video.shape(1), video.dim() > 2 ? (int) video.shape(2) : 1, video.dim() > 3 ? (int) video.shape(3) : 1);
    dv::Tensor<float> raw = engine->un_normalize_ltx_video_latents(video);
    // Ended before the empty check, so the first stage model's runner does not stay open when
    // un-normalisation fails, nor while the upsampler runs.
    if (engine->first_stage_model) {
        engine->first_stage_model->runner_end();
    }
    if (raw.empty()) {
        LOG_ERROR("LTX latent un-normalization failed before spatial upscale");
        return {};
    }
    dv::Tensor<float> up = run_ltx_latent_upsampler(
        engine->model_manager, engine->backend_for(BACKEND_MODULE_UPSCALER),
        engine->params_backend_for(BACKEND_MODULE_UPSCALER),
        engine->max_graph_vram_bytes_for_module(BACKEND_MODULE_UPSCALER), engine->n_threads, model_path, raw);
    if (up.empty()) {
        return {};
    }
    dv::Tensor<float> result = engine->normalize_ltx_video_latents(up);
    if (engine->first_stage_model) {
        engine->first_stage_model->runner_end();
    }
    if (result.empty()) {
        LOG_ERROR("LTX latent normalization failed after spatial upscale");
        return {};
    }
    return audio.empty() ? result : pack_ltxav_audio_and_video_latents(result, audio);
}

}  // namespace dv::pipeline
