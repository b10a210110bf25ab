// The discrete-time denoisers (noise and velocity prediction) and EDM's
// velocity denoiser, with the cumulative alpha products their tables come
// from.
//
// Timesteps and sigmas meet through the log-sigma table: sigma_to_t finds
// the two neighbours of ln(sigma) and interpolates their indices,
// t_to_sigma interpolates the logarithms of the two entries around t.

#include "runtime/denoiser/denoiser.h"

#include "core/log.h"
#include "core/tensor_ops.h"

#include "dade.h"

#include <math.h>

#include <algorithm>

namespace {

// Both forms share the loop; beta_of(frac) gives the step's beta.
template <typename BetaOf> void fill_alphas_cumprod(float * out, float linear_start, int timesteps, BetaOf beta_of) {
    if (timesteps < 1) {
        return;
    }
    if (timesteps == 1) {
        // the ramp has no second point: its one beta is the first one
        out[0] = 1.0f - linear_start;
        return;
    }
    float product = 1.0f;
    for (int i = 0; i < timesteps; ++i) {
        const float frac = (float) i / (float) (timesteps - 1);
        product          = product * (1.0f - beta_of(frac));
        out[i]           = product;
    }
}

} // namespace

void calculate_alphas_cumprod(float * alphas_cumprod, float linear_start, float linear_end, int timesteps) {
    const float a = sqrtf(linear_start);
    const float d = sqrtf(linear_end) - a;
    fill_alphas_cumprod(alphas_cumprod, linear_start, timesteps, [&](float frac) {
        const float b = frac * d + a;
        return b * b;
    });
}

void calculate_alphas_cumprod_linear_beta(float * alphas_cumprod, float linear_start, float linear_end,
                                          int timesteps) {
    const float d = linear_end - linear_start;
    fill_alphas_cumprod(alphas_cumprod, linear_start, timesteps,
                        [&](float frac) { return frac * d + linear_start; });
}

// ---------------------------------------------------------------------------
// CompVisDenoiser
// ---------------------------------------------------------------------------

void CompVisDenoiser::set_alphas_cumprod(const float * alphas_cumprod) {
    for (int i = 0; i < TIMESTEPS; ++i) {
        const float a = alphas_cumprod[i];
        sigmas[i]     = sqrtf((1.0f - a) / a);
        log_sigmas[i] = logf(sigmas[i]);
    }
}

float CompVisDenoiser::sigma_min() const { return sigmas[0]; }

float CompVisDenoiser::sigma_max() const { return sigmas[TIMESTEPS - 1]; }

float CompVisDenoiser::sigma_to_t(float sigma) const {
    const float x     = logf(sigma);
    int         count = 0;
    for (int i = 0; i < TIMESTEPS; ++i) {
        count += (x - log_sigmas[i] >= 0.0f) ? 1 : 0;
    }
    const int low  = std::min(std::max(count, 1) - 1, TIMESTEPS - 2);
    const int high = low + 1;
    float     w    = (log_sigmas[low] - x) / (log_sigmas[low] - log_sigmas[high]);
    if (isnan(w)) {
        w = 1.0f;
    }
    w = std::min(std::max(w, 0.0f), 1.0f);
    return (float) low * (1.0f - w) + (float) high * w;
}

float CompVisDenoiser::t_to_sigma(float t) const {
    if (isnan(t)) {
        LOG_ERROR("t_to_sigma: timestep is NaN; expected a value in [0, %d]", TIMESTEPS - 1);
        return NAN;
    }
    // outside the table there is nothing to interpolate: the end entries hold
    t = std::min(std::max(t, 0.0f), (float) (TIMESTEPS - 1));
    const int   low  = (int) floorf(t);
    const int   high = (int) ceilf(t);
    const float w    = t - (float) low;
    return expf(w * log_sigmas[high] + (1.0f - w) * log_sigmas[low]);
}

std::vector<float> CompVisDenoiser::get_scalings(float sigma) const {
    const float c_in = 1.0f / sqrtf(sigma * sigma + sigma_data * sigma_data);
    return { 1.0f, -sigma, c_in };
}

dv::Tensor<float> CompVisDenoiser::noise_scaling(float sigma, const dv::Tensor<float> & noise,
                                                 const dv::Tensor<float> & latent) const {
    DADE_ASSERT(noise.numel() == latent.numel());
    dv::Tensor<float> scaled_noise = noise;
    scaled_noise *= sigma;
    // element by element in the latent's shape, never a broadcast
    scaled_noise.reshape_(latent.shape());
    return std::move(scaled_noise) + latent;
}

dv::Tensor<float> CompVisDenoiser::inverse_noise_scaling(float, const dv::Tensor<float> & latent) const {
    return latent;
}

float CompVisDenoiser::noise_level_to_sigma(float noise_level) const { return noise_level / (1.0f - noise_level); }

// ---------------------------------------------------------------------------
// CompVisVDenoiser, EDMVDenoiser
// ---------------------------------------------------------------------------

std::vector<float> CompVisVDenoiser::get_scalings(float sigma) const {
    const float sd2 = sigma_data * sigma_data;
    const float q   = sigma * sigma + sd2;
    const float r   = sqrtf(q);
    return { sd2 / q, -sigma * sigma_data / r, 1.0f / r };
}

float EDMVDenoiser::sigma_min() const { return min_sigma; }

float EDMVDenoiser::sigma_max() const { return max_sigma; }

float EDMVDenoiser::sigma_to_t(float sigma) const { return logf(sigma) * 0.25f; }

float EDMVDenoiser::t_to_sigma(float t) const { return expf(t * 4.0f / 1000.0f); }
