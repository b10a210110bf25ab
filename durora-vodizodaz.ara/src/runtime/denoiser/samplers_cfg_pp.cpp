// The Euler family's variants: "euler_cfg_pp", "euler_a_cfg_pp" and
// "euler_ge".
//
// CFG++ takes the step's direction from the unconditional prediction U (the
// guider result carries it beside the guided D) and lands on D: x <- D +
// ((x - U) / sigma) * sigma_next, so guidance moves the target, not the
// slope. Gradient estimation extrapolates the derivative from the current
// and the previous step, gamma d + (1 - gamma) d_prev, and is ancestral
// like "euler_a"; gamma 1 is the plain ancestral move.

#include "runtime/denoiser/sampling.h"

#include "core/log.h"
#include "core/util.h"
#include "runtime/denoiser/sampler_loops.h"

#include <utility>

using namespace sampler_loops;

namespace {

// x <- D + ((x - U) / sigma) * target [+ noise * up], into D's storage
void cfg_pp_update(dv::Tensor<float> & x, GuidedPair & p, float sigma, float target, const dv::Tensor<float> * eps,
                   float up) {
    float *       pg = p.guided.data();
    const float * pu = p.uncond.data();
    const float * px = x.data();
    const float * pe = eps != nullptr ? eps->data() : nullptr;
    each_element(x.numel(), [=](int64_t k) {
        const float v = pg[k] + ((px[k] - pu[k]) / sigma) * target;
        pg[k]         = pe != nullptr ? v + pe[k] * up : v;
    });
    x = std::move(p.guided);
}

} // namespace

dv::Tensor<float> sample_euler_cfg_pp(const DenoiseCallback & model, dv::Tensor<float> x,
                                      const std::vector<float> & sigmas) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        GuidedPair p = denoise_pair(model, x, sigmas[i], (int) i + 1);
        if (p.empty()) {
            return {};
        }
        cfg_pp_update(x, p, sigmas[i], sigmas[i + 1], nullptr, 0.0f);
    }
    return x;
}

dv::Tensor<float> sample_euler_a_cfg_pp(const DenoiseCallback & model, dv::Tensor<float> x,
                                        const std::vector<float> & sigmas, NoiseSampler & noise, float eta) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        GuidedPair  p     = denoise_pair(model, x, sigma, (int) i + 1);
        if (p.empty()) {
            return {};
        }
        // the variance-exploding split whatever the denoiser; its noise is
        // drawn on every step to a positive sigma, also when sigma_up is 0
        const AncestralStep s = ancestral_step(sigma, sigma_next, eta);
        dv::Tensor<float>   eps;
        if (sigma_next > 0.0f) {
            eps = draw_noise(noise, x, sigma, sigma_next);
        }
        cfg_pp_update(x, p, sigma, s.sigma_down, eps.empty() ? nullptr : &eps, s.sigma_up);
    }
    return x;
}

dv::Tensor<float> sample_euler_ge(const DenoiseCallback & model, dv::Tensor<float> x,
                                  const std::vector<float> & sigmas, NoiseSampler & noise, bool is_flow, float eta,
                                  const SampleArgs & args) {
    float gamma = 2.0f;
    for (const auto & kv : args) {
        if (kv.first != "gamma") {
            continue;
        }
        float v = 0.0f;
        if (parse_strict_float(kv.second, v)) {
            gamma = v;
            LOG_DEBUG("setting euler_ge gamma to %.2f", (double) gamma);
        } else {
            LOG_WARN("ignoring invalid euler_ge extra sample arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
        }
    }
    const float       rest = 1.0f - gamma;
    dv::Tensor<float> d_prev;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float       sigma = sigmas[i], sigma_next = sigmas[i + 1];
        dv::Tensor<float> d     = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        if (sigma_next == 0.0f) {
            x = std::move(d);
            continue;
        }
        const AncestralStep s =
            is_flow ? ancestral_step_flow(sigma, sigma_next, eta) : ancestral_step(sigma, sigma_next, eta);
        const float       delta = s.sigma_down - sigma;
        const bool        on    = s.sigma_up > 0.0f;
        dv::Tensor<float> eps;
        if (on) {
            eps = draw_noise(noise, x, sigma, sigma_next);
        }
        const bool    blend = !d_prev.empty();
        const float   ratio = is_flow ? s.alpha_ratio : 1.0f;
        const float   up    = s.sigma_up;
        float *       px    = x.data();
        float *       pd    = d.data();  // D in, this step's derivative out
        const float * pp    = d_prev.data();
        const float * pe    = eps.data();
        each_element(x.numel(), [=](int64_t k) {
            const float dk = (px[k] - pd[k]) / sigma;
            pd[k]          = dk;
            const float v  = blend ? px[k] + (gamma * dk + rest * pp[k]) * delta : px[k] + dk * delta;
            px[k]          = on ? ratio * v + pe[k] * up : v;
        });
        d_prev = std::move(d);
    }
    return x;
}
