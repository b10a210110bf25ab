// The flow-matching variants beyond the three base flow denoisers: the
// audio-video latent with its own audio shift, the resolution-dependent
// shift, the dual schedule of two latent streams, and the two models whose
// time runs from noise (0) to data (1).

#include "runtime/denoiser/denoiser.h"

#include "core/log.h"
#include "core/shape_ops.h"
#include "core/tensor_ops.h"
#include "core/util.h"

#include "dade.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

// The integer part of v * 999 clamped into [0, 999] (NaN: 0).
int timestep_index(float v) {
    // The range is settled before the cast, because converting NaN or an out-of-range float to int
    // is undefined. The negated comparison sends NaN to 0 as well. An input of 0.5 gives 499.5 and
    // so index 499.
    const float x = v * 999.0f;
    if (!(x > 0.0f)) {
        return 0;
    }
    if (x >= 999.0f) {
        return 999;
    }
    return (int) x;
}

// Keeps 0 and 1 in place for a positive k and bends the values between: k = 3 turns 0.5 into 1.5 /
// 2 = 0.75, and k = 1 returns s.
float rational_shift(float k, float s) { return k * s / ((k - 1.0f) * s + 1.0f); }

} // namespace

// ---------------------------------------------------------------------------
// H3AVFlowDenoiser
// ---------------------------------------------------------------------------

H3AVFlowDenoiser::H3AVFlowDenoiser(float flow_shift, int64_t video, float audio) :
    video_channels(video),
    audio_shift(audio) {
    // `shift` belongs to the base class, so it cannot stand in the initialiser list.
    shift = flow_shift;
    // Each of the two shifts is the divisor in one of the process_latent calls, so neither may be
    // zero.
    DADE_ASSERT(shift > 0.f && audio_shift > 0.f && video_channels > 0);
}

dv::Tensor<float> H3AVFlowDenoiser::scale_audio(const dv::Tensor<float> & latent, float factor) const {
    // The empty tensor tells callers that nothing had to change, which spares the slicing and
    // joining.
    if (factor == 1.0f || latent.dim() < 4 || latent.shape(3) <= video_channels) {
        return {};
    }
    const dv::Tensor<float> video = dv::ops::slice(latent, 3, 0, video_channels);
    dv::Tensor<float>       audio = dv::ops::slice(latent, 3, video_channels, latent.shape(3));
    audio *= factor;
    return dv::ops::concat(video, audio, 3);
}

// With shift 6 and audio_shift 3 the audio is doubled here and halved in process_latent_out. Equal
// shifts give factor 1 and therefore an empty result, meaning the latent is used unchanged.
dv::Tensor<float> H3AVFlowDenoiser::process_latent_in(const dv::Tensor<float> & latent) const {
    return scale_audio(latent, shift / audio_shift);
}

dv::Tensor<float> H3AVFlowDenoiser::process_latent_out(dv::Tensor<float> latent) const {
    dv::Tensor<float> scaled = scale_audio(latent, audio_shift / shift);
    // Empty from scale_audio means "unchanged", but this method must hand back a real latent, so
    // the argument itself is returned.
    if (scaled.empty()) {
        return latent;
    }
    return scaled;
}

// ---------------------------------------------------------------------------
// MingImageFlowDenoiser
// ---------------------------------------------------------------------------

MingImageFlowDenoiser::MingImageFlowDenoiser() {
    shift = INFINITY;  // unset: the dynamic shift applies
    // Starting value until the first get_sigmas call, equal to the exponential of the 1.35 that
    // large images get there. Copying the bits fixes the exact float without calling expf.
    const uint32_t exp_1_35 = 0x4076E010u;
    memcpy(&dynamic_shift, &exp_1_35, sizeof(dynamic_shift));
}

// A finite configured shift wins even after get_sigmas has updated dynamic_shift; infinity and NaN
// both select the dynamic one.
float MingImageFlowDenoiser::effective_shift() const { return isfinite(shift) ? shift : dynamic_shift; }

float MingImageFlowDenoiser::sigma_min() const { return 0.0f; }

float MingImageFlowDenoiser::sigma_max() const { return 1.0f; }

// With no configured shift, the result depends on the image size last passed to get_sigmas.
float MingImageFlowDenoiser::t_to_sigma(float t) const {
    const float s = (t + 1.0f) / 1000.0f;
    const float k = effective_shift();
    return k == 1.0f ? s : rational_shift(k, s);
}

std::vector<float> MingImageFlowDenoiser::get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler,
                                                     ModelVersion version, const char * extra_args) const {
    // mu grows linearly with a quarter of the token count: 4096 tokens give q = 1024, mu = 768 *
    // 0.65 / 3840 + 0.5 = 0.63 and a shift of about 1.88. From q = 4096 on, mu is 1.35.
    const float q  = (float) image_seq_len * 0.25f;
    const float mu = q < 4096.0f ? (q - 256.0f) * 0.65f / 3840.0f + 0.5f : 1.35f;
    // Must be stored before the base call below, whose schedules reach it through t_to_sigma.
    dynamic_shift  = expf(mu);
    if (scheduler != SCHEDULER_DISCRETE) {
        return Denoiser::get_sigmas(n, image_seq_len, scheduler, version, extra_args);
    }
    std::vector<float> out;
    if (n == 0) {
        return out;
    }
    const float k = effective_shift();
    out.reserve((size_t) n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        // The n points include both 1 and 0, so n = 1 needs its own case to avoid 0 / 0. For n = 3
        // and k = 3 they are 1, 0.75, 0, and the closing push adds another 0.
        float c = n == 1 ? 1.0f : 1.0f - (float) i / (float) (n - 1);
        if (k != 1.0f) {
            c = k * c / (c * (k - 1.0f) + 1.0f);
        }
        out.push_back(c);
    }
    out.push_back(0.0f);
    return out;
}

// ---------------------------------------------------------------------------
// SefiFlowDenoiser
// ---------------------------------------------------------------------------

SefiFlowDenoiser::SefiFlowDenoiser() { shift = 3.0f; }

// The requested scheduler is ignored. The tables are members rewritten by a const method, so a
// later call replaces what an earlier one left for readers of the lead and lag fields.
std::vector<float> SefiFlowDenoiser::get_sigmas(uint32_t n, int, scheduler_t, ModelVersion,
                                                const char * extra_args) const {
    lead_sigmas.clear();
    lag_sigmas.clear();
    lead_timesteps.clear();
    lag_timesteps.clear();
    for (const auto & kv : parse_key_value_args(extra_args, "sefi scheduler arg")) {
        // Keys other than these two leave the pointer null and are skipped without a warning.
        float * field = kv.first == "sefi_alpha" ? &alpha : kv.first == "sefi_delta_t" ? &delta_t : nullptr;
        if (field != nullptr && !parse_strict_float(kv.second, *field)) {
            LOG_WARN("ignoring invalid sefi scheduler arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
        }
    }
    for (uint32_t i = 0; i <= n; ++i) {
        // n = 0 leaves the single starting entry
        float d = n == 0 ? 0.0f : (float) i / (float) n;
        if (alpha != 1.0f) {
            // The same curve as rational_shift, with alpha as its factor.
            d = d * alpha / ((alpha - 1.0f) * d + 1.0f);
        }
        // Progress is stretched to 1 + delta_t so that the lag stream, delta_t behind, still
        // finishes at d = 1. With delta_t 0.1 and d = 0.5, f is 0.55: g = 549 and h = 449, giving
        // sigmas 0.451 for lead and 0.551 for lag.
        const float f = (delta_t + 1.0f) * d;
        const int   g = timestep_index(std::min(1.0f, f));
        // Until f exceeds delta_t the difference is not positive, and the clamp holds the lag
        // stream at sigma 1.
        const int   h = timestep_index(std::max(std::min(1.0f, f - delta_t), 0.0f));
        // Indices lie in [0, 999], so timesteps stay in [1, 1000] and sigmas in [0.001, 1];
        // neither table reaches 0.
        lead_timesteps.push_back((float) (1000 - g));
        lag_timesteps.push_back((float) (1000 - h));
        lead_sigmas.push_back((float) (1000 - g) / 1000.0f);
        lag_sigmas.push_back((float) (1000 - h) / 1000.0f);
    }
    LOG_DEBUG("SefiFlowDenoiser: built %u-step dual schedule (alpha=%.2f delta_t=%.2f)", n, alpha, delta_t);
    return lag_sigmas;
}

// ---------------------------------------------------------------------------
// MiniT2IFlowDenoiser
// ---------------------------------------------------------------------------

float MiniT2IFlowDenoiser::sigma_min() const { return 0.0f; }

float MiniT2IFlowDenoiser::sigma_max() const { return 1.0f; }

// Time here is a fraction in [0, 1], not a step out of 1000, and the same subtraction converts
// both ways.
float MiniT2IFlowDenoiser::sigma_to_t(float sigma) const { return 1.0f - sigma; }

float MiniT2IFlowDenoiser::t_to_sigma(float t) const { return 1.0f - t; }

// A skip scale of 0 drops the noisy input, so the model's output alone is the denoised latent.
std::vector<float> MiniT2IFlowDenoiser::get_scalings(float) const { return { 0.0f, 1.0f, 1.0f }; }

dv::Tensor<float> MiniT2IFlowDenoiser::noise_scaling(float, const dv::Tensor<float> & noise,
                                                     const dv::Tensor<float> &) const {
    dv::Tensor<float> out = noise;
    out *= 2.0f;
    return out;
}

dv::Tensor<float> MiniT2IFlowDenoiser::inverse_noise_scaling(float, const dv::Tensor<float> & latent) const {
    return latent;
}

float MiniT2IFlowDenoiser::noise_level_to_sigma(float) const { return 1.0f; }

// Evenly spaced and unshifted: n = 4 gives 1, 0.75, 0.5, 0.25, 0. For n = 0 the loop never divides
// and the result is the single 0.
std::vector<float> MiniT2IFlowDenoiser::get_sigmas(uint32_t n, int, scheduler_t, ModelVersion, const char *) const {
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(1.0f - (float) i / (float) n);
    }
    out.push_back(0.0f);
    return out;
}

// ---------------------------------------------------------------------------
// SenseNovaU1FlowDenoiser
// ---------------------------------------------------------------------------

float SenseNovaU1FlowDenoiser::sigma_min() const { return 0.0f; }

float SenseNovaU1FlowDenoiser::sigma_max() const { return 1.0f; }

// Inverts the unshifted time only: with shift 3, t = 0.5 has sigma 0.75, which maps back to 0.25.
float SenseNovaU1FlowDenoiser::sigma_to_t(float sigma) const { return 1.0f - sigma; }

float SenseNovaU1FlowDenoiser::t_to_sigma(float t) const { return rational_shift(shift, 1.0f - t); }

// The output is added with weight sigma, the opposite sign to the base class, because velocity
// here points from noise to data.
std::vector<float> SenseNovaU1FlowDenoiser::get_scalings(float sigma) const { return { 1.0f, sigma, 1.0f }; }

dv::Tensor<float> SenseNovaU1FlowDenoiser::noise_scaling(float, const dv::Tensor<float> & noise,
                                                         const dv::Tensor<float> &) const {
    DADE_ASSERT(noise.dim() >= 2);
    const float w      = (float) noise.shape(0);
    const float h      = (float) noise.shape(1);
    // The constants are 1/32, 1/32 and 1/64. A 256 by 256 latent gives sqrt(8 * 8 / 64) = 1, 1024
    // by 1024 gives 4, and the cap of 16 is reached at 4096 by 4096.
    const float factor = std::min(sqrtf((h * 0.03125f) * (w * 0.03125f) * 0.015625f), 16.0f);
    dv::Tensor<float> out = noise;
    out *= factor;
    return out;
}

dv::Tensor<float> SenseNovaU1FlowDenoiser::inverse_noise_scaling(float, const dv::Tensor<float> & latent) const {
    return latent;
}

float SenseNovaU1FlowDenoiser::noise_level_to_sigma(float) const { return 1.0f; }

std::vector<float> SenseNovaU1FlowDenoiser::get_sigmas(uint32_t n, int, scheduler_t, ModelVersion,
                                                       const char *) const {
    if (n == 0) {
        return { 0.0f };
    }
    std::vector<float> out;
    out.reserve((size_t) n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        // Time rises from 0 to 1 while sigma falls: n = 2 with shift 3 gives 1, 0.75, 0.
        out.push_back(t_to_sigma((float) i / (float) n));
    }
    // Pins the end to exactly 0, whatever the shift arithmetic yields at t = 1.
    out.back() = 0.0f;
    return out;
}
