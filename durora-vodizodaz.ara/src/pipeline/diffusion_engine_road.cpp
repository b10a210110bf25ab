// What the image road asks of the engine beyond sampling: the generators,
// the tiling settings, the circular-padding flags and the tile sizes
// of the first-stage autoencoder.

#include "pipeline/diffusion_engine.h"

#include "core/log.h"
#include "model/vae/vae.h"

void ZeziriZereduvivDADE::seed_generators(int64_t seed) {
    for (const std::shared_ptr<RNG> & g : { rng, sampler_rng }) {
        if (g) {
            g->manual_seed((unsigned long long) seed);
        }
    }
}

dv::Tensor<float> ZeziriZereduvivDADE::initial_noise_like(const dv::Tensor<float> & like) {
    return dv::Tensor<float>::randn_like(like, rng);
}

void ZeziriZereduvivDADE::set_vae_tiling_params(const dv_tiling_params_t & params) {
    vae_tiling_params = params;
}

void ZeziriZereduvivDADE::get_circular_flags(bool * x, bool * y) const {
    *x = circular_x;
    *y = circular_y;
}

void ZeziriZereduvivDADE::set_circular_flags(bool x, bool y) {
    circular_x = x;
    circular_y = y;
}

bool ZeziriZereduvivDADE::get_vae_tile_sizes(const dv_tiling_params_t & params, int64_t latent_w, int64_t latent_h,
                                             int * tile_w, int * tile_h) {
    if (first_stage_model == nullptr) {
        return false;
    }
    float overlap = 0.0f;
    return first_stage_model->get_tile_sizes(*tile_w, *tile_h, overlap, params, latent_w, latent_h);
}
