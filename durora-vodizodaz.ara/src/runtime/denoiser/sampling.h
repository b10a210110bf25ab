// The one entry through which a latent is denoised over a sigma schedule,
// and the sampling methods behind it.
//
// A schedule of n sigmas performs n - 1 steps, step i moving from sigmas[i]
// to sigmas[i + 1]. The denoise callback takes (latent, sigma, step number)
// and returns the guider's result, whose first tensor is the denoised
// latent D; steps are numbered from 1, and a method that may evaluate twice
// in a step passes the negative number to the first evaluation and the
// positive one to the evaluation that completes the step. An empty D means
// the step was cancelled or failed: every method stops at once and returns
// an empty tensor.
//
// The methods work on whole latents with element-wise single-precision
// arithmetic (each operation rounds as its own tensor operation would) and
// keep no state between calls; the only shared state is the random
// generator the noise samplers draw from.
#pragma once

#include "core/rng.h"
#include "core/tensor.h"
#include "pipeline/image_api.h"
#include "runtime/denoiser/denoiser.h"
#include "runtime/denoiser/noise_samplers.h"
#include "runtime/guidance.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using DenoiseCallback = std::function<dv::guidance::GuiderOutput(const dv::Tensor<float> & x, float sigma, int step)>;

// Runs `method` from the starting latent x (already noised and scaled) over
// `sigmas`. A SefiFlowDenoiser takes its dual-schedule Euler loop whatever
// the method; otherwise the noise sampler is chosen from the extra sample
// arguments ("noise_sampler", "brownian_tree_rng") and the method runs.
// Empty result: a method above 20, an empty evaluation, or a
// dual-schedule latent without 144 channels.
dv::Tensor<float> sample_k_diffusion(sample_method_t method, DenoiseCallback model, dv::Tensor<float> x,
                                     std::vector<float> sigmas, std::shared_ptr<RNG> rng, float eta, bool is_flow,
                                     const char * extra_sample_args, std::shared_ptr<Denoiser> denoiser);

// The noise sampler of one call: the Brownian tree over the positive sigmas
// when the arguments (or method 19) ask for it and those sigmas span an
// interval, else independent draws from rng.
std::unique_ptr<NoiseSampler> make_noise_sampler(sample_method_t method, const dv::Tensor<float> & x,
                                                 const std::vector<float> & sigmas, const std::shared_ptr<RNG> & rng,
                                                 const std::vector<std::pair<std::string, std::string>> & args);

// Deterministic methods on d = (x - D) / sigma.
dv::Tensor<float> sample_euler(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas);
dv::Tensor<float> sample_heun(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas);
dv::Tensor<float> sample_dpm2(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas);

// The ancestral split of a step from sigma to sigma_next.
struct AncestralStep {
    float sigma_down;
    float sigma_up;
    float alpha_ratio;  // 1 in the variance-exploding form
};
AncestralStep ancestral_step(float sigma, float sigma_next, float eta);
AncestralStep ancestral_step_flow(float sigma, float sigma_next, float eta);

// Ancestral methods: a deterministic move to sigma_down, then sigma_up of
// fresh noise.
dv::Tensor<float> sample_euler_ancestral(const DenoiseCallback & model, dv::Tensor<float> x,
                                         const std::vector<float> & sigmas, NoiseSampler & noise, bool is_flow,
                                         float eta);
dv::Tensor<float> sample_dpmpp_2s_ancestral(const DenoiseCallback & model, dv::Tensor<float> x,
                                            const std::vector<float> & sigmas, NoiseSampler & noise, float eta);
dv::Tensor<float> sample_dpmpp_2s_ancestral_flow(const DenoiseCallback & model, dv::Tensor<float> x,
                                                 const std::vector<float> & sigmas, NoiseSampler & noise, float eta);

// Second-order multistep methods in t = -ln(sigma), one evaluation a step.
dv::Tensor<float> sample_dpmpp_2m(const DenoiseCallback & model, dv::Tensor<float> x,
                                  const std::vector<float> & sigmas);
dv::Tensor<float> sample_dpmpp_2m_v2(const DenoiseCallback & model, dv::Tensor<float> x,
                                     const std::vector<float> & sigmas);

// Fixed-coefficient (iPNDM) and variable-step (iPNDM-v) multistep methods
// of order up to 4 on d = (x - D) / sigma.
dv::Tensor<float> sample_ipndm(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas);
dv::Tensor<float> sample_ipndm_v(const DenoiseCallback & model, dv::Tensor<float> x,
                                 const std::vector<float> & sigmas);

using SampleArgs = std::vector<std::pair<std::string, std::string>>;

// Linear multistep in sigma: Lagrange coefficients over the recent sigmas,
// integrated by a midpoint rule ("lms_max_order", "lms_shift",
// "lms_divisions").
dv::Tensor<float> sample_lms(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                             const SampleArgs & args);

// Few-step samplers: the latent-consistency jump to D re-noised to the next
// sigma ("noise_scale_start", "noise_scale_end", "noise_clip_std"), and the
// trajectory-consistency step over a fixed 1000-step training schedule.
// "ddim_trailing" is sample_euler_ancestral itself.
dv::Tensor<float> sample_lcm(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                             NoiseSampler & noise, bool is_flow, const SampleArgs & args);
dv::Tensor<float> sample_tcd(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                             NoiseSampler & noise, float eta);

// The TCD training schedule: alphas_cumprod and its sigmas, 1000 entries.
struct TcdTable {
    std::vector<double> alphas_cumprod;
    std::vector<double> sigmas;  // ascending
};
TcdTable tcd_table();
// The training step nearest to sigma (ties to the earlier step).
int tcd_nearest_step(const TcdTable & table, float sigma);

// Exponential integrators in t = -ln(sigma), ancestral with eta: RES
// multistep and RES 2S, and DPM++ 2M SDE (methods 18 and 19).
dv::Tensor<float> sample_res_multistep(const DenoiseCallback & model, dv::Tensor<float> x,
                                       const std::vector<float> & sigmas, NoiseSampler & noise, bool is_flow,
                                       float eta);
dv::Tensor<float> sample_res_2s(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                                NoiseSampler & noise, bool is_flow, float eta);
dv::Tensor<float> sample_dpmpp_2m_sde(const DenoiseCallback & model, dv::Tensor<float> x,
                                      const std::vector<float> & sigmas, NoiseSampler & noise, float eta);

// phi1(-h) and phi2(-h) of the exponential integrators, by their series
// where |h| < 1e-6.
struct ResPhi {
    float phi1;
    float phi2;
};
ResPhi res_phi(float h);

// Third-order extended reverse-time SDE solver in lambda = sigma / alpha.
dv::Tensor<float> sample_er_sde(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                                NoiseSampler & noise, bool is_flow, float eta);

// CFG++ Euler (its move along the unconditional prediction's derivative)
// and its ancestral form; Euler with gradient estimation ("gamma").
dv::Tensor<float> sample_euler_cfg_pp(const DenoiseCallback & model, dv::Tensor<float> x,
                                      const std::vector<float> & sigmas);
dv::Tensor<float> sample_euler_a_cfg_pp(const DenoiseCallback & model, dv::Tensor<float> x,
                                        const std::vector<float> & sigmas, NoiseSampler & noise, float eta);
dv::Tensor<float> sample_euler_ge(const DenoiseCallback & model, dv::Tensor<float> x,
                                  const std::vector<float> & sigmas, NoiseSampler & noise, bool is_flow, float eta,
                                  const SampleArgs & args);

// Euler over the two schedules of a SefiFlowDenoiser: channels 0-15 of
// dimension 2 move on its lead schedule, channels 16-143 on its lag one.
dv::Tensor<float> sample_dual_schedule(const DenoiseCallback & model, dv::Tensor<float> x,
                                       const SefiFlowDenoiser & denoiser);
