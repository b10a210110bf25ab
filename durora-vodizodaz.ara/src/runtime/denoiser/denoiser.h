// The noise parameterisation the sampling loop talks to.
//
// A Denoiser converts between noise levels (sigmas) and the model's
// timesteps, gives the three scalings of one model evaluation, mixes noise
// into a latent and takes it out again, may rewrite the latent before and
// after sampling, and produces the sigma schedule of a run by the request's
// scheduler_t. The discrete time axis has 1000 steps, 0 to 999.
//
// The flow-matching denoisers here map timestep t to the flow time
// x = (t + 1) / 1000 and shift it: DiscreteFlowDenoiser and Flux3 by a
// rational shift, FluxFlowDenoiser by an exponential one whose exponent is
// the field `shift` (the value the Flux schedules call mu).
//
// The discrete-time denoisers (noise and velocity prediction, EDM) read
// 1000-entry sigma tables that the engine fills from a cumulative alpha
// product; five flow variants cover an audio-video latent with its own
// audio shift, a resolution-dependent shift, a two-stream dual schedule, and
// two models that count time from noise towards data.
#pragma once

#include "core/tensor.h"
#include "pipeline/image_api.h"
#include "pipeline/model_version.h"

#include <stdint.h>

#include <vector>

class Denoiser {
  public:
    virtual ~Denoiser() = default;

    virtual float sigma_min() const                = 0;
    virtual float sigma_max() const                = 0;
    virtual float sigma_to_t(float sigma) const    = 0;
    virtual float t_to_sigma(float t) const        = 0;
    // Exactly three values: skip scale, output scale, input scale.
    virtual std::vector<float> get_scalings(float sigma) const = 0;
    // noise and latent must hold the same number of elements.
    virtual dv::Tensor<float> noise_scaling(float sigma, const dv::Tensor<float> & noise,
                                            const dv::Tensor<float> & latent) const = 0;
    virtual dv::Tensor<float> inverse_noise_scaling(float sigma, const dv::Tensor<float> & latent) const = 0;
    virtual float noise_level_to_sigma(float noise_level) const = 0;
    // An empty tensor means "use the latent unchanged".
    virtual dv::Tensor<float> process_latent_in(const dv::Tensor<float> & latent) const;
    // The latent itself, moved through.
    virtual dv::Tensor<float> process_latent_out(dv::Tensor<float> latent) const;
    // n + 1 sigmas of the schedule `scheduler` (an unknown value: discrete),
    // over this denoiser's sigma range and timestep mapping. image_seq_len is
    // the image's token count (LTX2, Logit-Normal, Flux2, Flux), version
    // selects the Align-Your-Steps levels, extra_args (may be null) holds the
    // schedules' key=value arguments.
    virtual std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, ModelVersion version,
                                          const char * extra_args) const;
};

class DiscreteFlowDenoiser : public Denoiser {
  public:
    float shift = 3.0f;

    float sigma_min() const override;
    float sigma_max() const override;
    float sigma_to_t(float sigma) const override;
    float t_to_sigma(float t) const override;
    std::vector<float> get_scalings(float sigma) const override;
    dv::Tensor<float> noise_scaling(float sigma, const dv::Tensor<float> & noise,
                                    const dv::Tensor<float> & latent) const override;
    dv::Tensor<float> inverse_noise_scaling(float sigma, const dv::Tensor<float> & latent) const override;
    float noise_level_to_sigma(float noise_level) const override;
};

// `shift` is the exponent of the time shift.
class FluxFlowDenoiser : public DiscreteFlowDenoiser {
  public:
    float sigma_to_t(float sigma) const override;
    float t_to_sigma(float t) const override;
};

// `shift` is a rational shift again; its discrete schedule is the shifted
// flow time itself, evenly in time from 1 to 0.
class Flux3FlowDenoiser : public FluxFlowDenoiser {
  public:
    float t_to_sigma(float t) const override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, ModelVersion version,
                                  const char * extra_args) const override;
};

// ---------------------------------------------------------------------------
// Discrete-time and EDM denoisers
// ---------------------------------------------------------------------------

constexpr int TIMESTEPS = 1000;

// Cumulative products of 1 - beta over `timesteps` betas: scaled-linear
// (betas the squares of a linear ramp between the square roots) and linear.
// A one-step table holds 1 - linear_start; nothing is written for
// timesteps < 1.
void calculate_alphas_cumprod(float * alphas_cumprod, float linear_start, float linear_end, int timesteps);
void calculate_alphas_cumprod_linear_beta(float * alphas_cumprod, float linear_start, float linear_end,
                                          int timesteps);

// Noise prediction over the discrete 1000-step axis.
class CompVisDenoiser : public Denoiser {
  public:
    float sigmas[TIMESTEPS]     = {};  // ascending with the step
    float log_sigmas[TIMESTEPS] = {};
    float sigma_data            = 1.0f;

    // sigmas[i] = sqrt((1 - a[i]) / a[i]) and its logarithm, for 1000 values.
    void set_alphas_cumprod(const float * alphas_cumprod);

    float sigma_min() const override;
    float sigma_max() const override;
    // Interpolated in log sigma between table neighbours; below the table 0,
    // above it 999.
    float sigma_to_t(float sigma) const override;
    // t is clamped into [0, 999]; a NaN t gives NaN and an error line.
    float t_to_sigma(float t) const override;
    std::vector<float> get_scalings(float sigma) const override;
    dv::Tensor<float> noise_scaling(float sigma, const dv::Tensor<float> & noise,
                                    const dv::Tensor<float> & latent) const override;
    dv::Tensor<float> inverse_noise_scaling(float sigma, const dv::Tensor<float> & latent) const override;
    float noise_level_to_sigma(float noise_level) const override;
};

// Velocity prediction: only the scalings differ.
class CompVisVDenoiser : public CompVisDenoiser {
  public:
    std::vector<float> get_scalings(float sigma) const override;
};

// Velocity prediction over EDM's continuous range [0.002, 120].
class EDMVDenoiser : public CompVisVDenoiser {
  public:
    float min_sigma = 0.002f;
    float max_sigma = 120.0f;

    float sigma_min() const override;
    float sigma_max() const override;
    float sigma_to_t(float sigma) const override;
    float t_to_sigma(float t) const override;
};

// ---------------------------------------------------------------------------
// Flow variants
// ---------------------------------------------------------------------------

// Dimension 3 of the latent holds video_channels video channels, then the
// audio channels, which run on audio_shift: they are scaled by
// shift / audio_shift before sampling and back afterwards.
class H3AVFlowDenoiser : public DiscreteFlowDenoiser {
  public:
    // All three must be positive (a broken invariant ends the process).
    H3AVFlowDenoiser(float shift, int64_t video_channels, float audio_shift = 3.0f);

    // The latent with its audio channels multiplied by factor; empty when
    // factor is 1 or the latent has no audio channels (fewer than four
    // dimensions, or dimension 3 not above video_channels).
    dv::Tensor<float> scale_audio(const dv::Tensor<float> & latent, float factor) const;
    dv::Tensor<float> process_latent_in(const dv::Tensor<float> & latent) const override;
    dv::Tensor<float> process_latent_out(dv::Tensor<float> latent) const override;

    int64_t video_channels;
    float   audio_shift;
};

// A configured (finite) shift, or else the shift the last get_sigmas derived
// from the image's token count.
class MingImageFlowDenoiser : public DiscreteFlowDenoiser {
  public:
    MingImageFlowDenoiser();

    float sigma_min() const override;
    float sigma_max() const override;
    float t_to_sigma(float t) const override;
    // Recomputes dynamic_shift from image_seq_len, then the schedule: its own
    // for the discrete scheduler, the named one otherwise.
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, ModelVersion version,
                                  const char * extra_args) const override;

    float effective_shift() const;

    mutable float dynamic_shift;
};

// Two latent streams on two schedules: channels 0-15 follow the lead
// schedule, which falls first, the rest the lag schedule, which stays at 1
// longest. get_sigmas rebuilds the four tables and returns the lag one.
class SefiFlowDenoiser : public FluxFlowDenoiser {
  public:
    SefiFlowDenoiser();

    // Reads "sefi_alpha" and "sefi_delta_t" from extra_args; the values stay
    // for later calls.
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, ModelVersion version,
                                  const char * extra_args) const override;

    mutable float              delta_t = 0.1f;
    mutable float              alpha   = 1.0f;
    mutable std::vector<float> lead_sigmas;
    mutable std::vector<float> lag_sigmas;
    mutable std::vector<float> lead_timesteps;
    mutable std::vector<float> lag_timesteps;
};

// Time from 0 (noise) to 1 (data); the model predicts the clean latent.
class MiniT2IFlowDenoiser : public Denoiser {
  public:
    float sigma_min() const override;
    float sigma_max() const override;
    float sigma_to_t(float sigma) const override;
    float t_to_sigma(float t) const override;
    std::vector<float> get_scalings(float sigma) const override;
    // The noise times 2; latent and sigma do not enter.
    dv::Tensor<float> noise_scaling(float sigma, const dv::Tensor<float> & noise,
                                    const dv::Tensor<float> & latent) const override;
    dv::Tensor<float> inverse_noise_scaling(float sigma, const dv::Tensor<float> & latent) const override;
    float noise_level_to_sigma(float noise_level) const override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, ModelVersion version,
                                  const char * extra_args) const override;
};

// Time from 0 (noise) to 1 (data) with a rational shift; the starting noise
// grows with the latent's area.
class SenseNovaU1FlowDenoiser : public DiscreteFlowDenoiser {
  public:
    float sigma_min() const override;
    float sigma_max() const override;
    float sigma_to_t(float sigma) const override;
    float t_to_sigma(float t) const override;
    std::vector<float> get_scalings(float sigma) const override;
    // The noise times min(sqrt(W/32 * H/32 / 64), 16) of its first two
    // dimensions; latent and sigma do not enter.
    dv::Tensor<float> noise_scaling(float sigma, const dv::Tensor<float> & noise,
                                    const dv::Tensor<float> & latent) const override;
    dv::Tensor<float> inverse_noise_scaling(float sigma, const dv::Tensor<float> & latent) const override;
    float noise_level_to_sigma(float noise_level) const override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, ModelVersion version,
                                  const char * extra_args) const override;
};
