// What the image road asks of the engine beyond sampling: the image-prompt
// tokens, the generators, the tiling settings, the circular-padding flags
// and the tile sizes of the first-stage autoencoder.

#include "pipeline/diffusion_engine.h"

#include "core/image_convert.h"
#include "core/log.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip_vision.h"
#include "model/vae/vae.h"

// The image is resized to the encoder's square input before it is run. With zero_out_masked the
// image is not looked at: the result is a zero tensor, one-dimensional for the pooled form, and
// otherwise with a fixed second size of 257.
dv::Tensor<float> ZeziriZereduvivDADE::get_clip_vision_output(const dv::Tensor<float> & image, bool return_pooled,
                                                              int clip_skip, bool zero_out_masked) {
    if (clip_vision == nullptr) {
        LOG_ERROR("clip_vision compute failed");
        return {};
    }
    if (zero_out_masked) {
        return return_pooled ? dv::Tensor<float>({ clip_vision->projection_dim() })
                             : dv::Tensor<float>({ clip_vision->hidden_size(), 257 });
    }
    const int               size   = int(clip_vision->image_size());
    const dv::Tensor<float> pixels = clip_preprocess(image, size, size);
    dv::Tensor<float>       out    = clip_vision->compute(n_threads, pixels, return_pooled, clip_skip);
    if (out.empty()) {
        LOG_ERROR("clip_vision compute failed");
    }
    return out;
}

// Old tokens are cleared first, so every early return leaves none behind from an earlier image.
// The two sets are kept together or not at all: if the unconditional one fails, the conditional
// one is dropped too.
void ZeziriZereduvivDADE::compute_ip_adapter_tokens(const dv_image_t & image, float strength) {
    ip_adapter_cond_tokens   = dv::Tensor<float>();
    ip_adapter_uncond_tokens = dv::Tensor<float>();
    ip_adapter_scale         = strength;
    if (ip_adapter == nullptr || clip_vision == nullptr || image.data == nullptr || image.width == 0 ||
        image.height == 0 || image.channel == 0) {
        return;
    }
    const dv::Tensor<float> pixels = dv_image_to_tensor(image, -1, -1, true);
    // the resampler reads the hidden states before the last layer, the plain
    // projection the pooled embedding
    const bool              plus   = ip_adapter->is_plus;
    const dv::Tensor<float> embeds = get_clip_vision_output(pixels, !plus, plus ? 2 : -1, false);
    if (embeds.empty()) {
        return;
    }
    ip_adapter_cond_tokens = ip_adapter->compute(n_threads, embeds);
    if (ip_adapter_cond_tokens.empty()) {
        LOG_ERROR("IP-Adapter conditional image projection failed");
        return;
    }
    // The unconditional tokens come from an all-zero embedding of the same shape, run through the
    // same projection.
    ip_adapter_uncond_tokens = ip_adapter->compute(n_threads, dv::Tensor<float>(embeds.shape()));
    if (ip_adapter_uncond_tokens.empty()) {
        LOG_ERROR("IP-Adapter unconditional image projection failed");
        ip_adapter_cond_tokens = dv::Tensor<float>();
        return;
    }
    LOG_INFO("IP-Adapter: %lld image tokens, strength %.2f", (long long) ip_adapter_cond_tokens.shape(1),
             (double) strength);
}

// Both generators get the same seed. A negative seed wraps around, so -1 becomes the largest
// unsigned value.
void ZeziriZereduvivDADE::seed_generators(int64_t seed) {
    for (const std::shared_ptr<RNG> & g : { rng, sampler_rng }) {
        if (g) {
            g->manual_seed((unsigned long long) seed);
        }
    }
}

// The draw advances rng, so repeatable noise needs seed_generators first and the same draws in
// between.
dv::Tensor<float> ZeziriZereduvivDADE::initial_noise_like(const dv::Tensor<float> & like) {
    return dv::Tensor<float>::randn_like(like, rng);
}

void ZeziriZereduvivDADE::set_vae_tiling_params(const dv_tiling_params_t & params) {
    // Settings are stored as given; decode_first_stage resolves them against the loaded
    // autoencoder at each call.
    vae_tiling_params = params;
}

void ZeziriZereduvivDADE::get_circular_flags(bool * x, bool * y) const {
    *x = circular_x;
    *y = circular_y;
}

// Only the engine's own flags change here, the ones its autoencoder calls read;
// apply_circular_axes also updates the diffusion runners.
void ZeziriZereduvivDADE::set_circular_flags(bool x, bool y) {
    circular_x = x;
    circular_y = y;
}

// tile_w and tile_h are passed on by reference, so the caller should fill them beforehand, as
// decode_first_stage does with the latent's size. Without an autoencoder they stay untouched. The
// overlap is discarded.
bool ZeziriZereduvivDADE::get_vae_tile_sizes(const dv_tiling_params_t & params, int64_t latent_w, int64_t latent_h,
                                             int * tile_w, int * tile_h) {
    if (first_stage_model == nullptr) {
        return false;
    }
    float overlap = 0.0f;
    return first_stage_model->get_tile_sizes(*tile_w, *tile_h, overlap, params, latent_w, latent_h);
}
