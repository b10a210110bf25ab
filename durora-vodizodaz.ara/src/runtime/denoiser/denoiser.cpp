// The Denoiser interface's defaults, the schedule selection and the three
// flow-matching denoisers.
//
// get_sigmas asks the denoiser's range and mapping through its virtual
// operations, so a subclass's own timestep mapping shapes every schedule
// that walks the time axis.

#include "runtime/denoiser/denoiser.h"

#include "core/log.h"
#include "core/tensor_ops.h"
#include "runtime/denoiser/schedulers.h"

#include "dade.h"

#include <math.h>

#include <memory>

dv::Tensor<float> Denoiser::process_latent_in(const dv::Tensor<float> &) const { return {}; }

dv::Tensor<float> Denoiser::process_latent_out(dv::Tensor<float> latent) const { return latent; }

// The schedule object is built anew on each call, so options parsed from extra_args last for that
// call alone. Overrides that handle the discrete schedule themselves still come here for the named
// ones, and their own range and timestep mapping then apply.
std::vector<float> Denoiser::get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, ModelVersion version,
                                        const char * extra_args) const {
    std::shared_ptr<SigmaScheduler> schedule;
    switch (scheduler) {
        case SCHEDULER_DISCRETE:
            LOG_INFO("get_sigmas with discrete scheduler");
            schedule = std::make_shared<DiscreteScheduler>();
            break;
        case SCHEDULER_KARRAS:
            LOG_INFO("get_sigmas with Karras scheduler");
            schedule = std::make_shared<KarrasScheduler>();
            break;
        case SCHEDULER_EXPONENTIAL:
            LOG_INFO("get_sigmas exponential scheduler");
            schedule = std::make_shared<ExponentialScheduler>();
            break;
        case SCHEDULER_AYS:
            LOG_INFO("get_sigmas with Align-Your-Steps scheduler");
            schedule = std::make_shared<AYSScheduler>(version);
            break;
        case SCHEDULER_GITS:
            LOG_INFO("get_sigmas with GITS scheduler");
            schedule = std::make_shared<GITSScheduler>();
            break;
        case SCHEDULER_SGM_UNIFORM:
            LOG_INFO("get_sigmas with SGM Uniform scheduler");
            schedule = std::make_shared<SGMUniformScheduler>();
            break;
        case SCHEDULER_SIMPLE:
            LOG_INFO("get_sigmas with Simple scheduler");
            schedule = std::make_shared<SimpleScheduler>();
            break;
        case SCHEDULER_SMOOTHSTEP:
            LOG_INFO("get_sigmas with SmoothStep scheduler");
            schedule = std::make_shared<SmoothStepScheduler>();
            break;
        case SCHEDULER_KL_OPTIMAL:
            LOG_INFO("get_sigmas with KL Optimal scheduler");
            schedule = std::make_shared<KLOptimalScheduler>();
            break;
        case SCHEDULER_LCM:
            LOG_INFO("get_sigmas with LCM scheduler");
            schedule = std::make_shared<LCMScheduler>();
            break;
        case SCHEDULER_BONG_TANGENT:
            LOG_INFO("get_sigmas with bong_tangent scheduler");
            schedule = std::make_shared<BongTangentScheduler>();
            break;
        case SCHEDULER_LTX2: {
            LOG_INFO("get_sigmas with LTX2 scheduler");
            // The concrete pointer is kept until the tokens and arguments are set, because the
            // base pointer `schedule` is only used to run get_sigmas.
            auto s    = std::make_shared<LTX2Scheduler>();
            // A zero or negative image_seq_len counts as unknown and falls back to 4096 tokens.
            s->tokens = image_seq_len > 0 ? image_seq_len : 4096;
            s->parse_extra_sample_args(extra_args);
            schedule = s;
            break;
        }
        case SCHEDULER_LOGIT_NORMAL: {
            LOG_INFO("get_sigmas with Logit-Normal scheduler");
            auto s = std::make_shared<LogitNormalScheduler>();
            s->parse_extra_sample_args(image_seq_len, extra_args);
            s->set_sigma_bounds();
            schedule = s;
            break;
        }
        case SCHEDULER_FLUX2:
            LOG_INFO("get_sigmas with Flux2 scheduler");
            schedule = std::make_shared<Flux2Scheduler>(image_seq_len);
            break;
        case SCHEDULER_FLUX: {
            LOG_INFO("get_sigmas with Flux scheduler");
            auto s = std::make_shared<FluxScheduler>(image_seq_len);
            s->parse_extra_sample_args(extra_args);
            schedule = s;
            break;
        }
        case SCHEDULER_BETA: {
            LOG_INFO("get_sigmas with Beta scheduler");
            auto s = std::make_shared<BetaScheduler>();
            s->parse_extra_sample_args(extra_args);
            LOG_DEBUG("Beta scheduler: alpha=%.4f, beta=%.4f", s->alpha, s->beta);
            schedule = s;
            break;
        }
        case SCHEDULER_LLADA_IMAGE: {
            LOG_INFO("get_sigmas with LLaDA-Image scheduler");
            auto s = std::make_shared<LLaDAImageScheduler>();
            s->parse_extra_sample_args(extra_args);
            schedule = s;
            break;
        }
        // An unknown scheduler value does not fail; it runs the discrete schedule and leaves a log
        // line.
        default:
            LOG_INFO("get_sigmas with discrete scheduler (default)");
            schedule = std::make_shared<DiscreteScheduler>();
            break;
    }
    // Both bounds and the callback are virtual calls on this object, so any state that a
    // subclass's t_to_sigma reads must be set before control gets here. The schedule is local and
    // the lambda's captured pointer is used within this call.
    const float lo = sigma_min();
    const float hi = sigma_max();
    return schedule->get_sigmas(n, lo, hi, [this](float t) { return t_to_sigma(t); });
}

// ---------------------------------------------------------------------------
// DiscreteFlowDenoiser
// ---------------------------------------------------------------------------

float DiscreteFlowDenoiser::sigma_min() const { return t_to_sigma(0.0f); }

// The last timestep gives x = 1, where the shift cancels: shift / (1 + shift - 1) = 1. With shift
// 3 the lower end, t = 0, is 0.003 / 1.002, about 0.002994, so the range stops short of zero.
float DiscreteFlowDenoiser::sigma_max() const { return t_to_sigma(999.0f); }

// Scales the already shifted sigma and does not undo the shift, so this is no inverse of
// t_to_sigma: with shift 3, t = 499 gives sigma 0.75, which maps to 750.
float DiscreteFlowDenoiser::sigma_to_t(float sigma) const { return sigma * 1000.0f; }

float DiscreteFlowDenoiser::t_to_sigma(float t) const {
    const float x = (t + 1.0f) / 1000.0f;
    if (shift == 1.0f) {
        return x;
    }
    return shift * x / (1.0f + (shift - 1.0f) * x);
}

// The negative output scale fits a model that predicts noise minus data: for x = (1 - sigma) *
// data + sigma * noise, x - sigma * output gives back the data.
std::vector<float> DiscreteFlowDenoiser::get_scalings(float sigma) const { return { 1.0f, -sigma, 1.0f }; }

// Blends linearly, (1 - sigma) * latent + sigma * noise, on copies, so the caller's tensors keep
// their values. Latent 2 and noise -1 at sigma 0.25 give 1.5 - 0.25 = 1.25.
dv::Tensor<float> DiscreteFlowDenoiser::noise_scaling(float sigma, const dv::Tensor<float> & noise,
                                                      const dv::Tensor<float> & latent) const {
    // The reshape below can only succeed when the counts match.
    DADE_ASSERT(noise.numel() == latent.numel());
    dv::Tensor<float> scaled_latent = latent;
    scaled_latent *= 1.0f - sigma;
    dv::Tensor<float> scaled_noise = noise;
    scaled_noise *= sigma;
    // Element by element in the latent's shape: equal counts in shapes such
    // as [4, 1] and [1, 4] must not broadcast into a 16-element sum.
    scaled_noise.reshape_(latent.shape());
    return std::move(scaled_noise) + scaled_latent;
}

dv::Tensor<float> DiscreteFlowDenoiser::inverse_noise_scaling(float sigma, const dv::Tensor<float> & latent) const {
    dv::Tensor<float> out = latent;
    out *= 1.0f / (1.0f - sigma);
    return out;
}

// In a flow the noise level is already the share of noise in the blend, so it serves as sigma
// unchanged.
float DiscreteFlowDenoiser::noise_level_to_sigma(float noise_level) const { return noise_level; }

// ---------------------------------------------------------------------------
// FluxFlowDenoiser, Flux3FlowDenoiser
// ---------------------------------------------------------------------------

float FluxFlowDenoiser::sigma_to_t(float sigma) const { return sigma; }

// Equals the rational shift with factor e = exp(shift), since 1 / x - 1 is (1 - x) / x. A shift of
// 0 leaves x unchanged, and a shift of ln 3 turns x = 0.5 into 3 / (1 + 3) = 0.75.
float FluxFlowDenoiser::t_to_sigma(float t) const {
    const float x = (t + 1.0f) / 1000.0f;
    const float e = expf(shift);
    return e / (1.0f / x - 1.0f + e);
}

// Replaces the inherited exponential form, so `shift` is the factor itself here and 1 means no
// shift.
float Flux3FlowDenoiser::t_to_sigma(float t) const {
    const float x = (t + 1.0f) / 1000.0f;
    return shift * x / ((shift - 1.0f) * x + 1.0f);
}

std::vector<float> Flux3FlowDenoiser::get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler,
                                                 ModelVersion version, const char * extra_args) const {
    if (scheduler != SCHEDULER_DISCRETE) {
        return Denoiser::get_sigmas(n, image_seq_len, scheduler, version, extra_args);
    }
    std::vector<float> out;
    // Without this return, the loop would divide 0 by 0 for its one entry.
    if (n == 0) {
        return out;
    }
    out.reserve((size_t) n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        // Walks the flow time directly, without the (t + 1) / 1000 offset, so the last entry is
        // exactly 0. For n = 2 and shift 3 the result is 1, 0.75, 0.
        const float s = 1.0f - (float) i / (float) n;
        out.push_back(shift * s / ((shift - 1.0f) * s + 1.0f));
    }
    return out;
}
