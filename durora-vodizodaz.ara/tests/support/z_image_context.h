// The tiny Z-Image set (DV_Z_IMAGE_DIR, written by the CTest fixture
// dv_fixture_z_image) opened as the worker opens it, for the tests that
// generate through the library on it: the transformer, text encoder and
// autoencoder files, two threads, flash attention in the transformer alone,
// no direct convolutions, and neither automatic fitting, segmented compute
// nor prefetching, every weight loaded at once; and the request the numpy
// pipeline of those tests reproduces.
#pragma once

#include "pipeline/image_api.h"

#include <stdlib.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace dv_test {

// The set's directory, empty when the fixture did not run.
inline std::string z_image_dir() {
    const char * dir = getenv("DV_Z_IMAGE_DIR");
    return dir != nullptr ? dir : "";
}

// The context record of the set; `cp` points into the paths held here, so
// the object stays where it is (neither copied nor moved) while cp is used.
struct ZImageContextParams {
    const std::string dit = z_image_dir() + "/z-image-diffusion-model.safetensors";
    const std::string llm = z_image_dir() + "/z-image-llm.safetensors";
    const std::string vae = z_image_dir() + "/z-image-vae.safetensors";
    dv_ctx_params_t   cp;

    ZImageContextParams() {
        dv_ctx_params_init(&cp);
        cp.diffusion_model_path      = dit.c_str();
        cp.llm_path                  = llm.c_str();
        cp.vae_path                  = vae.c_str();
        cp.n_threads                 = 2;
        cp.diffusion_flash_attn      = true;
        cp.flash_attn_mode           = "off,diffusion=on";
        cp.conv_direct_mode          = "off,diffusion=off,vae=off";
        cp.auto_fit                  = false;
        cp.disable_segmented_compute = true;
        cp.disable_prefetch          = true;
        cp.eager_load                = true;
    }
    ZImageContextParams(const ZImageContextParams &)             = delete;
    ZImageContextParams & operator=(const ZImageContextParams &) = delete;
};

// The request the tests' numpy pipeline reproduces from its arguments
// "'a red fox' blurry 7 4 4 64 64": 64 x 64, seed 7, four Euler steps of
// the default schedule, guidance 4, no tiling.
inline dv_img_gen_params_t z_image_fox_request(dv_ctx_t * ctx) {
    dv_img_gen_params_t p;
    dv_img_gen_params_init(&p);
    p.prompt                         = "a red fox";
    p.negative_prompt                = "blurry";
    p.width                          = 64;
    p.height                         = 64;
    p.seed                           = 7;
    p.sample_params.sample_steps     = 4;
    p.sample_params.sample_method    = SAMPLE_METHOD_EULER;
    p.sample_params.scheduler        = dv_get_default_scheduler(ctx, SAMPLE_METHOD_EULER);
    p.sample_params.guidance.txt_cfg = 4.0f;
    p.vae_tiling_params.enabled      = false;
    return p;
}

// The bytes of the fox request's one picture on a context of cp; empty when
// the context or the generation fails.
inline std::vector<uint8_t> z_image_fox_picture(const dv_ctx_params_t & cp) {
    dv_ctx_t *           ctx = new_dv_ctx(&cp);
    std::vector<uint8_t> out;
    if (ctx == nullptr) {
        return out;
    }
    dv_img_gen_params_t p      = z_image_fox_request(ctx);
    dv_image_t *        images = nullptr;
    int32_t             count  = 0;
    if (generate_image(ctx, &p, &images, &count) && count == 1) {
        out.assign(images[0].data, images[0].data + images[0].width * images[0].height * images[0].channel);
    }
    free_dv_images(images, count);
    free_dv_ctx(ctx);
    return out;
}

} // namespace dv_test
