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
// the field `shift` (the value the Flux schedules call mu). The other
// denoisers (discrete-time, v-prediction, EDM and further flow variants) are
// subclasses that belong to the samplers.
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
