// The few-step samplers of distilled models: "lcm" and "tcd" ("ddim_trailing"
// is the ancestral Euler method itself).
//
// LCM jumps to each step's denoised prediction and re-noises it to the next
// sigma with a scale that may change linearly over the run and noise that
// may be clipped at a multiple of its own deviation. TCD maps the next sigma
// to the nearest step of a fixed 1000-step scaled-linear training schedule,
// moves to an earlier step of it chosen by eta and re-noises from there;
// the table never depends on the model's own denoiser.

#include "runtime/denoiser/sampling.h"

#include "core/log.h"
#include "core/util.h"
#include "runtime/denoiser/sampler_loops.h"

#include <math.h>

#include <algorithm>
#include <utility>

using namespace sampler_loops;

namespace {

struct LcmSettings {
    float clip  = 0.0f;
    float start = 1.0f;
    float end   = 1.0f;
};

LcmSettings lcm_settings(const SampleArgs & args) {
    LcmSettings s;
    bool        end_given = false;
    for (const auto & kv : args) {
        float * target = kv.first == "noise_clip_std"      ? &s.clip
                         : kv.first == "noise_scale_start" ? &s.start
                         : kv.first == "noise_scale_end"   ? &s.end
                                                           : nullptr;
        if (target == nullptr) {
            continue;
        }
        float v = 0.0f;
        if (!parse_strict_float(kv.second, v)) {
            LOG_WARN("ignoring invalid lcm extra sample arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
            continue;
        }
        *target   = v;
        end_given = end_given || target == &s.end;
    }
    if (!end_given) {
        s.end = s.start;
    }
    return s;
}

// std of the noise (over all elements, accumulated in double in element
// order, so it does not depend on the thread count) times clip.
float clip_limit(const dv::Tensor<float> & eps, float clip) {
    const int64_t n    = eps.numel();
    const float * p    = eps.data();
    double        sum  = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        sum += p[i];
    }
    const double mean = sum / (double) n;
    double       sq   = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double dev = p[i] - mean;
        sq += dev * dev;
    }
    return (float) sqrt(sq / (double) n) * clip;
}

} // namespace

dv::Tensor<float> sample_lcm(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                             NoiseSampler & noise, bool is_flow, const SampleArgs & args) {
    const LcmSettings s = lcm_settings(args);
    const size_t      n = sigmas.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        const float       sigma = sigmas[i], sigma_next = sigmas[i + 1];
        dv::Tensor<float> d     = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        if (!(sigma_next > 0.0f)) {
            x = std::move(d);
            continue;
        }
        const dv::Tensor<float> eps   = draw_noise(noise, d, sigma, sigma_next);
        const float             limit = s.clip > 0.0f && !eps.empty() ? clip_limit(eps, s.clip) : 0.0f;
        const bool              clip  = s.clip > 0.0f && !eps.empty();
        const float             p     = n >= 3 ? (float) i / (float) (n - 2) : 0.0f;
        const float             scale = (s.start + p * (s.end - s.start)) * sigma_next;
        const float             keep  = 1.0f - sigma_next;
        float *                 pd    = d.data();
        const float *           pe    = eps.data();
        // x = D, scaled by 1 - sigma_next in the flow form, plus the noise
        each_element(d.numel(), [=](int64_t k) {
            float e = pe[k];
            if (clip) {
                e = e < -limit ? -limit : e > limit ? limit : e;
            }
            const float base = is_flow ? pd[k] * keep : pd[k];
            pd[k]            = base + e * scale;
        });
        x = std::move(d);
    }
    return x;
}

// ---------------------------------------------------------------------------
// TCD
// ---------------------------------------------------------------------------

TcdTable tcd_table() {
    constexpr int kSteps = 1000;
    TcdTable      t;
    t.alphas_cumprod.resize(kSteps);
    t.sigmas.resize(kSteps);
    double product = 1.0;
    for (int i = 0; i < kSteps; ++i) {
        // sqrt(0.00085) and sqrt(0.012) - sqrt(0.00085), in single precision
        const float  root = 0.029154758900403976f + ((float) i / 999.0f) * 0.08038975298404694f;
        const double beta = (double) root * (double) root;
        product *= 1.0 - beta;
        t.alphas_cumprod[i] = product;
        t.sigmas[i]         = sqrt((1.0 - product) / product);
    }
    return t;
}

int tcd_nearest_step(const TcdTable & table, float sigma) {
    const std::vector<double> & k  = table.sigmas;
    const double                s  = sigma;
    const auto                  it = std::lower_bound(k.begin(), k.end(), s);
    if (it == k.begin()) {
        return 0;
    }
    if (it == k.end()) {
        return (int) k.size() - 1;
    }
    const int j = (int) (it - k.begin());
    return s - k[j - 1] <= k[j] - s ? j - 1 : j;
}

dv::Tensor<float> sample_tcd(const DenoiseCallback & model, dv::Tensor<float> x, const std::vector<float> & sigmas,
                             NoiseSampler & noise, float eta) {
    const TcdTable table = tcd_table();
    const int      last  = (int) table.alphas_cumprod.size() - 1;
    // Only an eta in [0, 1] keeps floor(t_n * (1 - eta)) inside the table.
    if (sigmas.size() >= 2 && !(eta >= 0.0f && eta <= 1.0f)) {
        LOG_WARN("tcd eta %g is outside [0, 1]; its training steps are clamped into 0..%d", (double) eta, last);
    }
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        const float       sigma = sigmas[i], sigma_next = sigmas[i + 1];
        const int         t_n   = tcd_nearest_step(table, sigma_next);
        dv::Tensor<float> d     = denoise(model, x, sigma, (int) i + 1);
        if (d.empty()) {
            return {};
        }
        float s_index = floorf((float) t_n * (1.0f - eta));
        s_index       = s_index >= 0.0f ? std::min(s_index, (float) last) : 0.0f;  // NaN too
        const float alpha_s = (float) table.alphas_cumprod[(size_t) s_index];
        const float alpha_n = 1.0f / (sigma_next * sigma_next + 1.0f);
        const float w_d     = sqrtf(alpha_s / alpha_n);
        const float w_eps   = sqrtf((1.0f - alpha_s) / alpha_n);
        const bool  renoise = eta > 0.0f && sigma_next > 0.0f;
        // Re-noising from training step s up to sigma_next adds the variance
        // between them; a nearest step above sigma_next (below the table's
        // first sigma, or an eta too small to move the step) has none to add.
        dv::Tensor<float> eps;
        float             w_back = 1.0f, w_noise = 0.0f;
        if (renoise) {
            eps     = draw_noise(noise, x, sigma, sigma_next);
            w_back  = sqrtf(alpha_n / alpha_s);
            w_noise = sqrtf(std::max(0.0f, 1.0f / alpha_n - 1.0f / alpha_s));
        }
        float *       px = x.data();
        const float * pd = d.data();
        const float * pe = eps.data();
        each_element(x.numel(), [=](int64_t k) {
            const float v = pd[k] * w_d + ((px[k] - pd[k]) / sigma) * w_eps;
            px[k]         = renoise ? v * w_back + pe[k] * w_noise : v;
        });
    }
    return x;
}
