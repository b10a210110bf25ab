// The sampling methods "euler", "euler_a", "heun", "dpm2", "dpm++2s_a",
// "dpm++2m" and "dpm++2mv2", and the dual-schedule Euler loop.
//
// Each update is one fused element loop (sampler_loops.h). Scalar
// coefficients are single precision, as are ln and exp of sigmas.

#include "runtime/denoiser/sampling.h"

#include "core/log.h"
#include "core/parallel.h"
#include "runtime/denoiser/sampler_loops.h"

#include <math.h>

#include <algorithm>
#include <utility>

using namespace sampler_loops;

// ---------------------------------------------------------------------------
// Euler, Heun, DPM2
// ---------------------------------------------------------------------------

dv::Tensor<float> sample_euler(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas) {
    // A schedule with fewer than two sigmas runs no step, and x comes back as it was passed in.
    // Each pass moves x from sigmas[i] to sigmas[i + 1].
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        // A repeated sigma would give a delta of 0, so the model call is saved; for two zeros it
        // also avoids dividing by 0. The step number comes from i, so a skipped step leaves a gap
        // in the numbers the callback sees.
        if (sigma == sigma_next) {
            continue;
        }
        const dv::Tensor<float> d = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        // Output and input are both x, which works because an element reads only itself before it
        // is written. With sigma_next 0 the delta is -sigma and x lands on D, up to rounding.
        euler_into(x.data(), x.data(), d.data(), x.numel(), sigma, sigma_next - sigma);
    }
    return x;
}

// Predictor and corrector: an Euler step gives x2 at sigma_next, a second evaluation gives the
// slope there, and x takes the full step with the mean of both slopes. The first evaluation gets
// the negated step number and the second the positive one, so the callback can tell them apart.
dv::Tensor<float> sample_heun(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int   step  = (int) i + 1;
        const dv::Tensor<float> d = denoise(model, x, sigma, -step);
        if (d.empty()) {
            return {};
        }
        const float delta = sigma_next - sigma;
        // The second slope divides by sigma_next, so a step to 0 stays a plain Euler step with one
        // evaluation.
        if (sigma_next == 0.0f) {
            euler_into(x.data(), x.data(), d.data(), x.numel(), sigma, delta);
            continue;
        }
        // The predictor needs its own tensor, because the corrector still reads x at the old
        // sigma.
        dv::Tensor<float> x2(x.shape());
        euler_into(x2.data(), x.data(), d.data(), x.numel(), sigma, delta);
        const dv::Tensor<float> d2 = denoise(model, x2, sigma_next, step);
        if (d2.empty()) {
            return {};
        }
        float *       px  = x.data();
        const float * pd  = d.data();
        const float * px2 = x2.data();
        const float * pd2 = d2.data();
        // With sigma 2, sigma_next 1, x 4 and D 0, the first slope is 2 and x2 is 2. If D2 is 0.5
        // the second slope is 1.5, and x becomes 4 - 1.75 = 2.25.
        each_element(x.numel(), [=](int64_t k) {
            const float slope  = (px[k] - pd[k]) / sigma;
            const float slope2 = (px2[k] - pd2[k]) / sigma_next;
            px[k]              = px[k] + ((slope + slope2) / 2.0f) * delta;
        });
    }
    return x;
}

// Midpoint method: the first evaluation only serves to carry x2 to sigma_mid, and the slope found
// there moves x over the whole step.
dv::Tensor<float> sample_dpm2(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int   step  = (int) i + 1;
        const dv::Tensor<float> d = denoise(model, x, sigma, -step);
        if (d.empty()) {
            return {};
        }
        // The logarithm of 0 would make sigma_mid 0, which the midpoint slope divides by, so this
        // step is plain Euler.
        if (sigma_next == 0.0f) {
            euler_into(x.data(), x.data(), d.data(), x.numel(), sigma, sigma_next - sigma);
            continue;
        }
        // The midpoint lies halfway in ln(sigma), which is the geometric mean: from 4 to 1 it is
        // 2, not 2.5.
        const float       sigma_mid = expf((logf(sigma) + logf(sigma_next)) * 0.5f);
        dv::Tensor<float> x2(x.shape());
        euler_into(x2.data(), x.data(), d.data(), x.numel(), sigma, sigma_mid - sigma);
        const dv::Tensor<float> d2 = denoise(model, x2, sigma_mid, step);
        if (d2.empty()) {
            return {};
        }
        const float   delta = sigma_next - sigma;
        float *       px    = x.data();
        const float * px2   = x2.data();
        const float * pd2   = d2.data();
        each_element(x.numel(), [=](int64_t k) { px[k] = px[k] + ((px2[k] - pd2[k]) / sigma_mid) * delta; });
    }
    return x;
}

// ---------------------------------------------------------------------------
// Ancestral methods
// ---------------------------------------------------------------------------

AncestralStep ancestral_step(float sigma, float sigma_next, float eta) {
    // The default is a step straight to sigma_next with no noise and no rescaling; the early
    // returns rely on it.
    AncestralStep s = { sigma_next, 0.0f, 1.0f };
    // Written as a negation so that a NaN eta takes the deterministic step as well.
    if (!(eta > 0.0f)) {
        return s;
    }
    const float sigma2 = sigma * sigma;
    const float next2  = sigma_next * sigma_next;
    if (sigma2 > 0.0f) {
        // A rising schedule makes the difference negative, and the clamp keeps the root from
        // becoming NaN. From sigma 2 to 1 with eta 1, v is 3 * 1 / 4 = 0.75, so sigma_up is about
        // 0.866 and sigma_down is sqrt(1 - 0.75) = 0.5.
        const float v = std::max(0.0f, (sigma2 - next2) * next2 / sigma2);
        // The cap at sigma_next matters for eta above 1: more noise than the target level would
        // leave nothing real for sigma_down.
        s.sigma_up    = std::min(eta * sqrtf(v), sigma_next);
    }
    // The squares of sigma_down and sigma_up add up to sigma_next squared, so the added noise
    // brings x back to the level the schedule expects.
    const float rest = next2 - s.sigma_up * s.sigma_up;
    s.sigma_down     = rest > 0.0f ? sqrtf(rest) : 0.0f;
    return s;
}

// Splits a step for latents whose signal weight is 1 - sigma. From 0.8 to 0.4 with eta 1,
// sigma_down is 0.5 * 0.4 = 0.2, alpha_ratio is 0.6 / 0.8 = 0.75 and sigma_up is 0.4 * sqrt(1 -
// 0.375^2), about 0.371. After rescaling, the signal weight is 0.8 * 0.75 = 0.6, and the noise
// 0.15 combined with 0.371 gives 0.4 again.
AncestralStep ancestral_step_flow(float sigma, float sigma_next, float eta) {
    AncestralStep s = { sigma_next, 0.0f, 1.0f };
    if (!(sigma_next > 0.0f && eta > 0.0f && sigma > 0.0f)) {
        return s;
    }
    const float eta_c = std::min(eta, 1.0f);
    float       down  = ((sigma_next / sigma - 1.0f) * eta_c + 1.0f) * sigma_next;
    // A rising schedule makes the factor exceed 1; the deterministic part may not end above
    // sigma_next.
    down              = std::min(down, sigma_next);
    down              = std::max(down, 0.0f);
    const float alpha_down = 1.0f - down;
    // When sigma_down reaches 1 no signal weight is left to divide by, so the step stays
    // deterministic.
    if (!(alpha_down > 0.0f)) {
        return s;
    }
    s.sigma_down  = down;
    s.alpha_ratio = (1.0f - sigma_next) / alpha_down;
    const float r = std::min(std::max((down / sigma_next) * s.alpha_ratio, -1.0f), 1.0f);
    s.sigma_up    = sigma_next * sqrtf(std::max(0.0f, 1.0f - r * r));
    return s;
}

dv::Tensor<float> sample_euler_ancestral(const DenoiseCallback & model, dv::Tensor<float> x,
                                         const std::vector<float> & sigmas, NoiseSampler & noise, bool is_flow,
                                         float eta) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        dv::Tensor<float> d = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        // The last step takes the prediction itself, so the result carries no rounding from a mix
        // and no noise is drawn.
        if (sigma_next == 0.0f) {
            x = std::move(d);
            continue;
        }
        if (eta == 0.0f) {
            mix_towards(x, d, sigma_next / sigma);
            continue;
        }
        const AncestralStep s = is_flow ? ancestral_step_flow(sigma, sigma_next, eta)
                                        : ancestral_step(sigma, sigma_next, eta);
        // Mixing with q = sigma_down / sigma is the Euler step to sigma_down written as a weighted
        // mean: from 2 to 0.5, x keeps 0.25 and D gets 0.75.
        mix_towards(x, d, s.sigma_down / sigma);
        // Without noise to add the sampler is not called, so its generator does not advance on
        // such a step. The request names sigma and sigma_next, not sigma_down, because a Brownian
        // sampler needs the schedule's own interval.
        if (s.sigma_up > 0.0f) {
            add_noise(x, noise((double) sigma, (double) sigma_next), is_flow ? s.alpha_ratio : 1.0f, s.sigma_up);
        }
    }
    return x;
}

// Second-order step to sigma_down with an extra evaluation halfway in ln(sigma), followed by fresh
// noise up to sigma_next.
dv::Tensor<float> sample_dpmpp_2s_ancestral(const DenoiseCallback & model, dv::Tensor<float> x,
                                            const std::vector<float> & sigmas, NoiseSampler & noise, float eta) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int   step  = (int) i + 1;
        dv::Tensor<float> d = denoise(model, x, sigma, -step);
        if (d.empty()) {
            return {};
        }
        const AncestralStep s = ancestral_step(sigma, sigma_next, eta);
        // The logarithm of 0 is not finite, so this step takes D directly and needs no second
        // evaluation.
        if (s.sigma_down == 0.0f) {
            x = std::move(d);
        } else {
            const float ln_sigma = logf(sigma);
            const float ln_down  = logf(s.sigma_down);
            const float h        = ln_sigma - ln_down;
            const float sigma_s  = expf(ln_sigma - h / 2.0f);
            // The round trip through logf and expf can differ from sigma in the last bits;
            // dividing by sigma instead could change the output bits.
            const float sigma_e  = expf(ln_sigma);
            dv::Tensor<float> x2 = x;
            // The second coefficient is negative, so subtracting it adds D, and the weights sum to
            // 1. From sigma 2 to sigma_down 0.5, sigma_s is 1 and x2 is half x, half D; the full
            // step below weighs x by 0.25 and D2 by 0.75.
            exp_update(x2, d, sigma_s / sigma_e, expf(-h / 2.0f) - 1.0f);
            const dv::Tensor<float> d2 = denoise(model, x2, sigma_s, step);
            if (d2.empty()) {
                return {};
            }
            exp_update(x, d2, expf(ln_down) / sigma_e, expf(-h) - 1.0f);
        }
        // This stands outside the branch because a large eta can make sigma_down 0 while
        // sigma_next is positive, and the noise is then still due. The draw also happens when
        // sigma_up is 0.
        if (sigma_next > 0.0f) {
            add_noise(x, noise((double) sigma, (double) sigma_next), 1.0f, s.sigma_up);
        }
    }
    return x;
}

dv::Tensor<float> sample_dpmpp_2s_ancestral_flow(const DenoiseCallback & model, dv::Tensor<float> x,
                                                 const std::vector<float> & sigmas, NoiseSampler & noise,
                                                 float eta) {
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int   step  = (int) i + 1;
        // a step from (nearly) pure noise has no second evaluation
        const bool near_one = 1.0 - (double) sigma < 1e-6;
        // The sign follows the number of evaluations: a step with just one passes the positive
        // number, otherwise the first of two passes the negated one.
        dv::Tensor<float> d = denoise(model, x, sigma, near_one ? step : -step);
        if (d.empty()) {
            return {};
        }
        // Leaving here also keeps a zero sigma_down, which sigma_s divides by, out of the midpoint
        // formula.
        if (sigma_next == 0.0f) {
            x = std::move(d);
            continue;
        }
        const AncestralStep s = ancestral_step_flow(sigma, sigma_next, eta);
        if (!near_one) {
            // The midpoint is the geometric mean of the ratios (1 - sigma) / sigma. For sigma 0.8
            // and sigma_down 0.2 they are 0.25 and 4, their mean is 1, and sigma_s is 0.5.
            const float sigma_s =
                1.0f / (sqrtf(((1.0f - sigma) / sigma) * ((1.0f - s.sigma_down) / s.sigma_down)) + 1.0f);
            dv::Tensor<float> u = x;
            mix_towards(u, d, sigma_s / sigma);
            // The midpoint prediction replaces d, so the update below uses it when it exists and
            // the first prediction otherwise, starting from the untouched x either way.
            d = denoise(model, u, sigma_s, step);
            if (d.empty()) {
                return {};
            }
        }
        mix_towards(x, d, s.sigma_down / sigma);
        if (eta > 0.0f && sigma_next > 0.0f) {
            add_noise(x, noise((double) sigma, (double) sigma_next), s.alpha_ratio, s.sigma_up);
        }
    }
    return x;
}

// ---------------------------------------------------------------------------
// DPM++ 2M
// ---------------------------------------------------------------------------

namespace {

// x <- a * x - b * ((1 + c) * D - c * old_D)
void multistep_update(dv::Tensor<float> & x, const dv::Tensor<float> & d, const dv::Tensor<float> & old_d, float a,
                      float b, float c) {
    // The loop reads old_d through a raw pointer up to x.numel(). denoise already matched d to x,
    // so this check extends the match to old_d.
    dv::tensor_check_same_shape(d, old_d);
    const float   c1 = 1.0f + c;
    float *       px = x.data();
    const float * pd = d.data();
    const float * po = old_d.data();
    each_element(x.numel(), [=](int64_t i) { px[i] = a * px[i] - b * (c1 * pd[i] - c * po[i]); });
}

// Both forms make one evaluation per step and extrapolate from the previous prediction; V2 changes
// just the weights and the degenerate test.
template <bool V2>
dv::Tensor<float> sample_dpmpp_2m_form(const DenoiseCallback & model, dv::Tensor<float> x,
                                       const std::vector<float> & sigmas) {
    dv::Tensor<float> old_d;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float sigma = sigmas[i], sigma_next = sigmas[i + 1];
        dv::Tensor<float> d = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        // For sigma_next 0, h is infinite, expf(-h) is 0 and a is 0, so the first-order update
        // below yields exactly D for finite x.
        const float h = logf(sigma) - logf(sigma_next);
        const float a = sigma_next / sigma;
        // After a step that repeated its sigma (the last h 0) the ratio of
        // the steps is 0 (0/0 in the second form when this step repeats it
        // too) and the correction would be NaN: that step is the first-order
        // one. A step that repeats its own sigma keeps its formula, which
        // stays finite.
        const float h_last     = i == 0 ? 0.0f : logf(sigmas[i - 1]) - logf(sigma);
        // In the second form one zero step alone makes r infinite and c 0, which is still finite,
        // so only two zeros need the exit.
        const bool  degenerate = V2 ? (h_last == 0.0f && h == 0.0f) : h_last == 0.0f;
        if (i == 0 || sigma_next == 0.0f || degenerate) {
            exp_update(x, d, a, expf(-h) - 1.0f);
        } else {
            if (V2) {
                const float h_min = std::min(h, h_last);
                const float h_max = std::max(h, h_last);
                // Dividing the larger step by the smaller keeps r at 1 or above and c at 0.5 or
                // below on a falling schedule. For h 1 and h_last 0.5, r is 2, c is 0.25 and b is
                // exp(-0.75) - 1, about -0.528.
                const float r     = h_max / h_min;
                const float c     = 1.0f / (r + r);
                const float b     = expf((h_max + h_min) * -0.5f) - 1.0f;
                multistep_update(x, d, old_d, a, b, c);
            } else {
                // Equal steps give c 0.5 and the combination 1.5 * D - 0.5 * old_D; a step half as
                // long as the last gives c 0.25.
                const float r = h_last / h;
                const float c = 1.0f / (r + r);
                multistep_update(x, d, old_d, a, expf(-h) - 1.0f, c);
            }
        }
        // Every completed step stores its prediction, first-order ones too, so old_d is empty only
        // at i = 0, where it is not read.
        old_d = std::move(d);
    }
    return x;
}

} // namespace

dv::Tensor<float> sample_dpmpp_2m(const DenoiseCallback & model, dv::Tensor<float> x,
                                  const std::vector<float> & sigmas) {
    return sample_dpmpp_2m_form<false>(model, std::move(x), sigmas);
}

dv::Tensor<float> sample_dpmpp_2m_v2(const DenoiseCallback & model, dv::Tensor<float> x,
                                     const std::vector<float> & sigmas) {
    return sample_dpmpp_2m_form<true>(model, std::move(x), sigmas);
}

// ---------------------------------------------------------------------------
// Dual schedule
// ---------------------------------------------------------------------------

dv::Tensor<float> sample_dual_schedule(const DenoiseCallback & model, dv::Tensor<float> x,
                                       const SefiFlowDenoiser & denoiser) {
    constexpr int64_t kLeadChannels = 16;
    constexpr int64_t kChannels     = 144;
    const std::vector<float> & lag  = denoiser.lag_sigmas;
    const std::vector<float> & lead = denoiser.lead_sigmas;
    if (x.dim() < 3 || x.shape(2) < kChannels) {
        LOG_ERROR("dual-schedule sampling needs at least %lld channels along dimension 2, got shape %s",
                  (long long) kChannels, dv::tensor_shape_to_string(x.shape()).c_str());
        return {};
    }
    // Both schedules are read with the same index below.
    if (lead.size() != lag.size()) {
        LOG_ERROR("dual-schedule sampling needs two schedules of one length, got %zu lead and %zu lag sigmas",
                  lead.size(), lag.size());
        return {};
    }
    // One run is a plane of dimensions 0 and 1, contiguous in memory. A shape of 64 x 64 x 144 x 1
    // gives inner 4096, 144 runs and a grain of 65536 / 4096 = 16 planes. The lower bounds of 1
    // prevent a division by 0 when a dimension is empty.
    const int64_t inner    = x.shape(0) * x.shape(1);
    const int64_t channels = x.shape(2);
    const int64_t runs     = x.numel() / std::max<int64_t>(inner, 1);
    const int64_t grain    = std::max<int64_t>(1, kGrain / std::max<int64_t>(inner, 1));
    for (size_t i = 1; i < lag.size(); ++i) {
        const float sigma = lag[i - 1];
        // The slope divides by the lag sigma, so a step starting at practically 0 is skipped
        // without an evaluation.
        if (sigma <= 1e-9f) {
            continue;
        }
        const dv::Tensor<float> d = denoise(model, x, sigma, (int) i);
        if (d.empty()) {
            return {};
        }
        const float   lead_delta = lead[i] - lead[i - 1];
        const float   lag_delta  = lag[i] - lag[i - 1];
        float *       px         = x.data();
        const float * pd         = d.data();
        dv::parallel_for(0, runs, grain, [&](int64_t lo, int64_t hi) {
            for (int64_t r = lo; r < hi; ++r) {
                // Runs of higher dimensions follow one another, so with 144 channels run 150 is
                // channel 6 of the second item.
                const int64_t c = r % channels;
                // Channels past the first 144 keep their input values.
                if (c >= kChannels) {
                    continue;
                }
                // The two channel groups share the prediction and the divisor and differ only in
                // how far they move.
                const float   delta = c < kLeadChannels ? lead_delta : lag_delta;
                const int64_t base  = r * inner;
                for (int64_t k = base; k < base + inner; ++k) {
                    px[k] = px[k] + ((px[k] - pd[k]) / sigma) * delta;
                }
            }
        });
    }
    return x;
}
