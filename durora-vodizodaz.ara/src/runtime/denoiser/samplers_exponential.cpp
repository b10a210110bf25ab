// The exponential integrators: "res_multistep", "res_2s", "dpm++2m_sde"
// (and "dpm++2m_sde_bt", the same sampler) and "er_sde".
//
// RES and DPM++ 2M SDE work in t = -ln(sigma): the linear part of the
// probability-flow equation is integrated exactly (the phi functions), the
// denoised prediction by a second-order rule, and fresh noise follows the
// ancestral split or the SDE's own variance. ER-SDE works in lambda =
// sigma / alpha with a noise scale function whose integrals are summed over
// 200 points. A step's noise is drawn once its evaluations are done, so the
// whole update, noise included, is one pass over the latent; the RES and
// DPM++ 2M SDE passes run in the step kernels' widest form
// (step_kernels.h), which stores the portable form's bits.

#include "runtime/denoiser/sampling.h"

#include "core/log.h"
#include "runtime/denoiser/sampler_loops.h"
#include "runtime/denoiser/step_kernels.h"

#include <math.h>

#include <algorithm>
#include <utility>

using namespace sampler_loops;

ResPhi res_phi(float h) {
    if (fabsf(h) < 1e-6f) {
        return { (1.0f + (-h) * 0.5f) + h * h / 6.0f, (0.5f - h / 6.0f) + h * h / 24.0f };
    }
    const float e = expf(-h);
    return { (e - 1.0f) / (-h), (-1.0f - (e - 1.0f) / h) / (-h) };
}

namespace {

AncestralStep split(float sigma, float sigma_next, float eta, bool is_flow) {
    return is_flow ? ancestral_step_flow(sigma, sigma_next, eta) : ancestral_step(sigma, sigma_next, eta);
}

// The ancestral noise of a step when it adds any: x <- ratio x + up eps.
struct StepNoise {
    dv::Tensor<float> eps;
    float             ratio = 1.0f;
    float             up    = 0.0f;
    bool              on    = false;
};

StepNoise ancestral_noise(NoiseSampler & noise, const dv::Tensor<float> & x, float sigma, float sigma_next,
                          const AncestralStep & s, bool is_flow) {
    StepNoise n;
    if (sigma_next > 0.0f && s.sigma_up > 0.0f) {
        n.eps   = draw_noise(noise, x, sigma, sigma_next);
        n.ratio = is_flow ? s.alpha_ratio : 1.0f;
        n.up    = s.sigma_up;
        n.on    = true;
    }
    return n;
}

// The noise of a step as the kernels take it: no pointer when it adds none.
step_kernels::Noise kernel_noise(const StepNoise & n) { return { n.on ? n.eps.data() : nullptr, n.ratio, n.up }; }

bool finite(float v) { return isfinite(v) != 0; }

} // namespace

dv::Tensor<float> sample_res_multistep(const DenoiseCallback & model, dv::Tensor<float> x,
                                       const std::vector<float> & sigmas, NoiseSampler & noise, bool is_flow,
                                       float eta) {
    const step_kernels::Kernels & kern = step_kernels::active();
    dv::Tensor<float>             d_prev;
    float                         sd_prev = 0.0f;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float       sigma = sigmas[i], sigma_next = sigmas[i + 1];
        dv::Tensor<float> d     = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        const AncestralStep s     = split(sigma, sigma_next, eta, is_flow);
        const StepNoise           n     = ancestral_noise(noise, x, sigma, sigma_next, s, is_flow);
        const step_kernels::Noise nz    = kernel_noise(n);
        float *                   px    = x.data();
        const float *             pd    = d.data();
        if (i == 0 || s.sigma_down == 0.0f) {
            const float delta = s.sigma_down - sigma;
            each_chunk(x.numel(), [&](int64_t lo, int64_t hi) { kern.euler_noise(px, pd, sigma, delta, nz, lo, hi); });
        } else {
            const float  h  = logf(sigma) - logf(s.sigma_down);
            const float  c2 = (logf(sd_prev) - logf(sigmas[i - 1])) / h;
            const ResPhi phi = res_phi(h);
            // A weight that is not finite (a repeated sigma makes c2 zero or
            // infinite) is 0, b2 before it enters b1, so such a step is the
            // first-order exponential move rather than a collapse of x.
            float b2 = phi.phi2 / c2;
            b2       = finite(b2) ? b2 : 0.0f;
            float b1 = phi.phi1 - b2;
            b1       = finite(b1) ? b1 : 0.0f;
            const float   decay = expf(-h);
            const float * pp    = d_prev.data();
            each_chunk(x.numel(),
                       [&](int64_t lo, int64_t hi) { kern.res_multistep(px, pd, pp, decay, h, b1, b2, nz, lo, hi); });
        }
        d_prev  = std::move(d);
        sd_prev = s.sigma_down;
    }
    return x;
}

dv::Tensor<float> sample_res_2s(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                                NoiseSampler & noise, bool is_flow, float eta) {
    // The midpoint latent's storage serves every step: a new tensor would be
    // zeroed on one thread before the parallel loop overwrites it.
    const step_kernels::Kernels & kern = step_kernels::active();
    dv::Tensor<float>             x2;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float       sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int         step  = (int) i + 1;
        dv::Tensor<float> d     = denoise(model, x, sigma, -step);
        if (d.empty()) {
            return {};
        }
        const AncestralStep s = split(sigma, sigma_next, eta, is_flow);
        if (s.sigma_down == 0.0f || sigma == 0.0f) {
            x                 = std::move(d);
            const StepNoise n = ancestral_noise(noise, x, sigma, sigma_next, s, is_flow);
            if (n.on) {
                add_noise(x, n.eps, n.ratio, n.up);
            }
            continue;
        }
        const float h      = logf(sigma) - logf(s.sigma_down);
        const float u      = h * -0.5f;
        const float phi1_u = fabsf(u) < 1e-6f ? (u * 0.5f + 1.0f) + u * u / 6.0f : (expf(u) - 1.0f) / u;
        const float a21    = phi1_u * 0.5f;
        const ResPhi phi   = res_phi(h);
        const float sigma_mid = expf(-(h * 0.5f + (-logf(sigma))));
        // the midpoint stage
        if (x2.shape() != x.shape()) {
            x2 = dv::Tensor<float>(x.shape());
        }
        {
            const float   w   = a21 * h;
            const float * px  = x.data();
            const float * pd  = d.data();
            float *       px2 = x2.data();
            each_chunk(x.numel(), [&](int64_t lo, int64_t hi) { kern.toward(px2, px, pd, w, lo, hi); });
        }
        const dv::Tensor<float> d2 = denoise(model, x2, sigma_mid, step);
        if (d2.empty()) {
            return {};
        }
        const float     b2 = phi.phi2 + phi.phi2;
        const float     b1 = phi.phi1 - b2;
        const StepNoise           n  = ancestral_noise(noise, x, sigma, sigma_next, s, is_flow);
        const step_kernels::Noise nz = kernel_noise(n);
        float *                   px = x.data();
        const float *             pd = d.data();
        const float *             q  = d2.data();
        each_chunk(x.numel(), [&](int64_t lo, int64_t hi) { kern.res_2s(px, pd, q, b1, b2, h, nz, lo, hi); });
    }
    return x;
}

dv::Tensor<float> sample_dpmpp_2m_sde(const DenoiseCallback & model, dv::Tensor<float> x,
                                      const std::vector<float> & sigmas, NoiseSampler & noise, float eta) {
    const step_kernels::Kernels & kern = step_kernels::active();
    dv::Tensor<float>             d_prev;
    float                         h_last = 0.0f;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float       sigma = sigmas[i], sigma_next = sigmas[i + 1];
        dv::Tensor<float> d     = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        if (sigma_next == 0.0f) {
            x      = d;
            d_prev = std::move(d);
            continue;
        }
        const float h     = logf(sigma) - logf(sigma_next);
        const float eta_h = eta * h;
        const float e     = expm1f(-h - eta_h);
        const float a     = (sigma_next / sigma) * expf(-eta_h);
        const float b     = -e;
        // The midpoint correction needs the last step's length: after a
        // repeated sigma it is 0 and the ratio would make the step NaN, so
        // that step stays first order.
        float corr = 0.0f;
        if (i > 0) {
            corr = (-0.5f * e) / (h_last / h);
        }
        const bool  correct = i > 0 && finite(corr);
        const bool  on      = eta > 0.0f;
        const float up      = on ? sigma_next * sqrtf(-expm1f(-2.0f * eta_h)) : 0.0f;
        dv::Tensor<float> eps;
        if (on) {
            eps = draw_noise(noise, x, sigma, sigma_next);
        }
        float *       px = x.data();
        const float * pd = d.data();
        const float * pp = correct ? d_prev.data() : nullptr;
        const float * pe = on ? eps.data() : nullptr;
        each_chunk(x.numel(),
                   [&](int64_t lo, int64_t hi) { kern.dpmpp_2m_sde(px, pd, pp, pe, a, b, corr, up, lo, hi); });
        h_last = h;
        d_prev = std::move(d);
    }
    return x;
}

// ---------------------------------------------------------------------------
// ER-SDE
// ---------------------------------------------------------------------------

namespace {

float noise_scale(float lambda) {
    const float l = std::max(0.0f, lambda);
    return l * (expf(powf(l, 0.3f)) + 10.0f);
}

float clamp_sigma(float s) { return std::min(0.9999f, std::max(1e-6f, s)); }

} // namespace

dv::Tensor<float> sample_er_sde(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                                NoiseSampler & noise, bool is_flow, float eta) {
    constexpr int kPoints = 200;
    const size_t  n       = sigmas.size();
    // In the flow form a sigma above 1 (but the last) is 0.9999, and lambda
    // = c / (1 - c) with c kept inside (0, 1).
    std::vector<float> s = sigmas;
    std::vector<float> lambda(n);
    for (size_t i = 0; i < n; ++i) {
        if (is_flow && i + 1 < n && s[i] > 1.0f) {
            s[i] = clamp_sigma(s[i]);
        }
        if (is_flow) {
            const float c = clamp_sigma(s[i]);
            lambda[i]     = c / std::max(1e-6f, 1.0f - c);
        } else {
            lambda[i] = std::max(1e-6f, s[i]);
        }
    }
    dv::Tensor<float> d_prev, d1_prev;
    for (size_t i = 0; i + 1 < n; ++i) {
        const float       sigma = s[i], sigma_next = s[i + 1];
        dv::Tensor<float> d     = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        if (sigma_next == 0.0f) {
            x      = d;
            d_prev = std::move(d);
            continue;
        }
        const float alpha_s = is_flow ? 1.0f - clamp_sigma(sigma) : 1.0f;
        const float alpha_t = is_flow ? 1.0f - clamp_sigma(sigma_next) : 1.0f;
        const float lambda_s = lambda[i], lambda_t = lambda[i + 1];
        const float phi_s = noise_scale(lambda_s), phi_t = noise_scale(lambda_t);
        const float r       = phi_s > 0.0f ? phi_t / phi_s : 0.0f;
        const float r_alpha = alpha_s > 0.0f ? alpha_t / alpha_s : 0.0f;
        const float keep    = r_alpha * r;
        const float toward  = alpha_t * (1.0f - r);

        // The corrections from the finite differences of earlier predictions.
        bool  first_order = false, second_order = false;
        float inv_d1 = 0.0f, inv_d2 = 0.0f, w1 = 0.0f, w2 = 0.0f;
        if (i > 0) {
            const float dt  = lambda_t - lambda_s;
            const float h   = dt / -200.0f;
            const bool  two = i >= 2 && !d1_prev.empty();
            float       i1 = 0.0f, i2 = 0.0f;
            for (int j = 0; j < kPoints; ++j) {
                const float p   = (float) j * h + lambda_t;
                const float phi = noise_scale(p);
                if (phi > 0.0f) {
                    i1 = i1 + 1.0f / phi;
                    if (two) {
                        i2 = i2 + (p - lambda_s) / phi;
                    }
                }
            }
            const float span1 = lambda_s - lambda[i - 1];
            if ((double) fabsf(span1) > 1e-12) {
                first_order = true;
                inv_d1      = span1;
                w1          = alpha_t * (dt + i1 * h * phi_t);
                if (two) {
                    const float span2 = (lambda_s - lambda[i - 2]) * 0.5f;
                    if ((double) fabsf(span2) > 1e-12) {
                        second_order = true;
                        inv_d2       = span2;
                        w2           = alpha_t * (dt * 0.5f * dt + phi_t * (h * i2));
                    }
                }
            }
        }
        float             up = 0.0f;
        dv::Tensor<float> eps;
        if (eta > 0.0f) {
            const float v = lambda_t * lambda_t - lambda_s * lambda_s * (r * r);
            if (v > 0.0f) {
                up  = alpha_t * sqrtf(v);
                eps = draw_noise(noise, x, sigma, sigma_next);
            }
        }
        dv::Tensor<float> d1;
        if (first_order) {
            d1 = dv::Tensor<float>(x.shape());
        }
        const bool    on  = !eps.empty();
        float *       px  = x.data();
        const float * pd  = d.data();
        const float * pp  = d_prev.data();
        float *       p1  = d1.data();
        const float * p1p = d1_prev.data();
        const float * pe  = eps.data();
        each_element(x.numel(), [=](int64_t k) {
            float v = keep * px[k] + toward * pd[k];
            if (first_order) {
                const float g1 = (pd[k] - pp[k]) / inv_d1;
                p1[k]          = g1;
                v              = v + w1 * g1;
                if (second_order) {
                    const float g2 = (g1 - p1p[k]) / inv_d2;
                    v              = v + w2 * g2;
                }
            }
            px[k] = on ? v + pe[k] * up : v;
        });
        if (first_order) {
            d1_prev = std::move(d1);
        }
        d_prev = std::move(d);
    }
    return x;
}
