// The harness of the sampling-method tests: the analytic Gaussian denoiser
// that records every evaluation, a noise sampler that remembers what it
// handed out, one entry that runs any of the 21 methods with a given noise
// sampler, and the text forms the numpy reference
// (reference/sampler_reference.py) reads.
//
// The Gaussian denoiser of data N(0, s^2): D = c(sigma) x with c = s^2 /
// (s^2 + sigma^2) in the variance-exploding form and (1 - sigma) s^2 / v, v
// = (1 - sigma)^2 s^2 + sigma^2, in the flow form: the exact posterior mean,
// so the probability-flow solution and the marginals are known in closed
// form. The unconditional prediction the CFG++ methods read is the same
// denoiser for data of deviation uncond_scale * s (1 makes U equal D).
// With `consistency` set it is instead the consistency function a distilled
// model learns, the end of x's probability-flow path, x s / sqrt(m(sigma)),
// m the marginal variance (s^2 + sigma^2, or v).
#pragma once

#include "runtime/denoiser/random_generators.h"
#include "runtime/denoiser/sampling.h"

#include "core/util.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_sampling {

using dv::Tensor;

struct Call {
    float         sigma;
    int           step;
    Tensor<float> x;
};

// fail_at = k makes the k-th evaluation (1-based) return an empty result.
struct Gaussian {
    bool              flow         = false;
    float             s            = 1.0f;
    float             uncond_scale = 0.5f;
    bool              with_uncond  = true;
    bool              consistency  = false;
    int               fail_at      = 0;
    std::vector<Call> calls;

    static float coef_of(bool flow, float s, float sigma) {
        const float s2 = s * s;
        if (!flow) {
            return s2 / (s2 + sigma * sigma);
        }
        const float a = 1.0f - sigma;
        const float v = a * a * s2 + sigma * sigma;
        return a * s2 / v;
    }
    float coef(float sigma) const {
        if (consistency) {
            const float a = flow ? 1.0f - sigma : 1.0f;
            return s / sqrtf(a * a * s * s + sigma * sigma);
        }
        return coef_of(flow, s, sigma);
    }
    float uncond_coef(float sigma) const { return coef_of(flow, s * uncond_scale, sigma); }

    DenoiseCallback callback(bool record = true) {
        return [this, record](const Tensor<float> & x, float sigma, int step) {
            calls.push_back({ sigma, step, record ? x : Tensor<float>() });
            dv::guidance::GuiderOutput out;
            if (fail_at != 0 && (int) calls.size() == fail_at) {
                return out;
            }
            out.guided = scaled(x, coef(sigma));
            if (with_uncond) {
                out.uncond_denoised = scaled(x, uncond_coef(sigma));
            }
            return out;
        };
    }

    // (by pointer: the samplers' tests call this for every step)
    static Tensor<float> scaled(const Tensor<float> & x, float c) {
        Tensor<float> out = x;
        float *       g   = out.data();
        for (int64_t i = 0, n = x.numel(); i < n; ++i) {
            g[i] = g[i] * c;
        }
        return out;
    }
};

// Independent noise that remembers what it handed out.
struct RecordingNoise : NoiseSampler {
    IIDGaussianNoiseSampler                inner;
    std::vector<std::pair<double, double>> requests;
    std::vector<Tensor<float>>             drawn;

    RecordingNoise(const Tensor<float> & x, std::shared_ptr<RNG> rng) : inner(x, std::move(rng)) {}
    Tensor<float> operator()(double sigma, double sigma_next) override {
        requests.emplace_back(sigma, sigma_next);
        drawn.push_back(inner(sigma, sigma_next));
        return drawn.back();
    }
};

inline std::shared_ptr<RNG> philox(unsigned long long seed) {
    auto g = std::make_shared<PhiloxRNG>();
    g->manual_seed(seed);
    return g;
}

inline Tensor<float> values(std::vector<float> v) { return Tensor<float>::from_vector(std::move(v)); }

// Runs any method directly with this noise sampler (the flow flag picks the
// flow forms), as the driver dispatches it.
inline Tensor<float> run_method(sample_method_t m, const DenoiseCallback & cb, Tensor<float> x,
                                const std::vector<float> & sigmas, NoiseSampler & noise, float eta, bool is_flow,
                                const char * args = nullptr) {
    const SampleArgs kv = parse_key_value_args(args, "extra sample arg");
    switch (m) {
        case SAMPLE_METHOD_EULER: return sample_euler(cb, std::move(x), sigmas);
        case SAMPLE_METHOD_EULER_A: return sample_euler_ancestral(cb, std::move(x), sigmas, noise, is_flow, eta);
        case SAMPLE_METHOD_HEUN: return sample_heun(cb, std::move(x), sigmas);
        case SAMPLE_METHOD_DPM2: return sample_dpm2(cb, std::move(x), sigmas);
        case SAMPLE_METHOD_DPMPP2S_A:
            return is_flow ? sample_dpmpp_2s_ancestral_flow(cb, std::move(x), sigmas, noise, eta)
                           : sample_dpmpp_2s_ancestral(cb, std::move(x), sigmas, noise, eta);
        case SAMPLE_METHOD_DPMPP2M: return sample_dpmpp_2m(cb, std::move(x), sigmas);
        case SAMPLE_METHOD_DPMPP2MV2: return sample_dpmpp_2m_v2(cb, std::move(x), sigmas);
        case SAMPLE_METHOD_IPNDM: return sample_ipndm(cb, std::move(x), sigmas);
        case SAMPLE_METHOD_IPNDM_V: return sample_ipndm_v(cb, std::move(x), sigmas);
        case SAMPLE_METHOD_LCM: return sample_lcm(cb, std::move(x), sigmas, noise, is_flow, kv);
        case SAMPLE_METHOD_DDIM_TRAILING:
            return sample_euler_ancestral(cb, std::move(x), sigmas, noise, is_flow, eta);
        case SAMPLE_METHOD_TCD: return sample_tcd(cb, std::move(x), sigmas, noise, eta);
        case SAMPLE_METHOD_RES_MULTISTEP: return sample_res_multistep(cb, std::move(x), sigmas, noise, is_flow, eta);
        case SAMPLE_METHOD_RES_2S: return sample_res_2s(cb, std::move(x), sigmas, noise, is_flow, eta);
        case SAMPLE_METHOD_ER_SDE: return sample_er_sde(cb, std::move(x), sigmas, noise, is_flow, eta);
        case SAMPLE_METHOD_EULER_CFG_PP: return sample_euler_cfg_pp(cb, std::move(x), sigmas);
        case SAMPLE_METHOD_EULER_A_CFG_PP: return sample_euler_a_cfg_pp(cb, std::move(x), sigmas, noise, eta);
        case SAMPLE_METHOD_EULER_GE: return sample_euler_ge(cb, std::move(x), sigmas, noise, is_flow, eta, kv);
        case SAMPLE_METHOD_DPMPP2M_SDE:
        case SAMPLE_METHOD_DPMPP2M_SDE_BT: return sample_dpmpp_2m_sde(cb, std::move(x), sigmas, noise, eta);
        case SAMPLE_METHOD_LMS: return sample_lms(cb, std::move(x), sigmas, kv);
        default: ADD_FAILURE() << "not a sampling method: " << (int) m; return {};
    }
}

// Every method, by value.
inline std::vector<sample_method_t> all_methods() {
    std::vector<sample_method_t> out;
    for (int m = 0; m < SAMPLE_METHOD_COUNT; ++m) {
        out.push_back((sample_method_t) m);
    }
    return out;
}

inline std::string hex_list(const std::vector<const Tensor<float> *> & ts) {
    std::string out;
    char        buf[16];
    for (const Tensor<float> * t : ts) {
        for (int64_t i = 0; i < t->numel(); ++i) {
            snprintf(buf, sizeof(buf), "%08x", dv_test::float_bits((*t)[i]));
            out += out.empty() ? "" : ",";
            out += buf;
        }
    }
    return out.empty() ? "-" : out;
}

inline std::string float_list(const std::vector<float> & v) {
    std::string out;
    char        buf[32];
    for (float f : v) {
        snprintf(buf, sizeof(buf), "%.9g", f);
        out += out.empty() ? "" : ",";
        out += buf;
    }
    return out;
}

inline bool close(float got, float want, float tol = 1e-6f) {
    return fabsf(got - want) <= tol * fmaxf(1.0f, fabsf(want));
}

// A log-uniform schedule of n steps from hi to lo (no final 0).
inline std::vector<float> geometric(int n, double hi, double lo) {
    std::vector<float> s;
    for (int i = 0; i <= n; ++i) {
        s.push_back((float) exp(log(hi) + (log(lo) - log(hi)) * i / n));
    }
    return s;
}

// Karras' schedule of n sigmas over the discrete models' range (14.6 to
// 0.03, rho 7), then 0: the variance-exploding runs from the prior.
inline std::vector<float> karras_schedule(int n) {
    std::vector<float> s;
    const double       lo = pow(0.03, 1.0 / 7.0), hi = pow(14.6, 1.0 / 7.0);
    for (int i = 0; i < n; ++i) {
        s.push_back((float) pow(hi + (double) i / (n - 1) * (lo - hi), 7.0));
    }
    s.push_back(0.0f);
    return s;
}

// Evenly spaced flow time from 1 (pure noise) down, n sigmas, then 0.
inline std::vector<float> linear_schedule(int n) {
    std::vector<float> s;
    for (int i = 0; i < n; ++i) {
        s.push_back(1.0f - (float) i / (float) n);
    }
    s.push_back(0.0f);
    return s;
}

} // namespace test_sampling
