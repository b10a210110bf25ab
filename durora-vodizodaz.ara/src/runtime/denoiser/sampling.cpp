// The sampling driver: the dual-schedule check, the noise-sampler options
// of the extra sample arguments, and the dispatch on the method.
//
// The noise sampler is built for every call, also for deterministic and
// unknown methods, so its messages do not depend on the method; its
// generator draws happen only when a method asks for noise.

#include "runtime/denoiser/sampling.h"

#include "core/log.h"
#include "core/util.h"
#include "runtime/denoiser/random_generators.h"

#include <math.h>

#include <utility>

namespace {

// Exact, case-sensitive match. The list has to stay in step with tree_generator(): a name accepted
// here without a branch there would silently get the MT19937 generator.
bool is_tree_rng_name(const std::string & v) {
    return v == "cpu" || v == "cuda" || v == "std_default" || v == "sampler_rng";
}

// Maps a name to a generator object for the tree, separate from the one the caller passed in; the
// names "cuda", "std_default" and "cpu" ignore rng altogether.
std::shared_ptr<RNG> tree_generator(const std::string & name, const std::shared_ptr<RNG> & rng) {
    if (name == "cuda") {
        return std::make_shared<PhiloxRNG>();
    }
    if (name == "std_default") {
        return std::make_shared<STDDefaultRNG>();
    }
    // The null test comes before the clone, so a call without a generator falls through to MT19937
    // instead of dereferencing null.
    if (name == "sampler_rng" && rng) {
        return rng->clone();
    }
    // "cpu", and a missing generator to clone: the tree still gets its own
    return std::make_shared<MT19937RNG>();
}

} // namespace

std::unique_ptr<NoiseSampler> make_noise_sampler(sample_method_t method, const dv::Tensor<float> & x,
                                                 const std::vector<float> & sigmas, const std::shared_ptr<RNG> & rng,
                                                 const std::vector<std::pair<std::string, std::string>> & args) {
    // The method only sets the starting choice; a noise_sampler argument can turn the tree on for
    // another method or off for this one.
    bool        brownian = method == SAMPLE_METHOD_DPMPP2M_SDE_BT;
    std::string tree_rng = "cpu";
    // Arguments apply in order, so the last valid value of a repeated key wins. An unrecognised
    // value changes nothing: "iid" followed by "foo" stays iid.
    for (const auto & kv : args) {
        if (kv.first == "noise_sampler") {
            if (kv.second == "iid") {
                brownian = false;
            } else if (kv.second == "brownian_tree") {
                brownian = true;
            } else {
                LOG_WARN("unknown noise_sampler value '%s'; using default", kv.second.c_str());
            }
        } else if (kv.first == "brownian_tree_rng") {
            // Checked before it is stored, because tree_generator() does not report a name it
            // doesn't know.
            if (is_tree_rng_name(kv.second)) {
                tree_rng = kv.second;
            } else {
                LOG_WARN("ignoring invalid brownian_tree_rng value '%s'; expected cpu, cuda, std_default or "
                         "sampler_rng",
                         kv.second.c_str());
            }
        }
    }
    if (brownian && !sigmas.empty()) {
        // The tree's interval comes from the positive sigmas only, so a final 0 does not pull the
        // lower end down: {14, 3, 0.5, 0} gives 0.5 to 14. With no positive sigma the start values
        // remain, and 0 > INFINITY fails the test below.
        double sigma_min = INFINITY, sigma_max = 0.0;
        for (float s : sigmas) {
            if (s > 0.0f) {
                sigma_min = fmin(sigma_min, (double) s);
                sigma_max = fmax(sigma_max, (double) s);
            }
        }
        // Strictly greater, since one distinct positive sigma, as in {1, 0}, leaves an interval of
        // zero length; such a schedule falls through to independent draws.
        if (sigma_max > sigma_min) {
            // Logged only when an argument chose the tree, not when it is the method's default.
            if (method != SAMPLE_METHOD_DPMPP2M_SDE_BT) {
                LOG_INFO("setting noise sampler to Brownian tree (%s RNG)", tree_rng.c_str());
            }
            return std::make_unique<BrownianTreeNoiseSampler>(x, sigma_min, sigma_max, rng,
                                                              tree_generator(tree_rng, rng));
        }
    }
    // Reached when an argument asked for iid or when the schedule spans no interval; for the other
    // methods iid is the usual case and goes unlogged.
    if (method == SAMPLE_METHOD_DPMPP2M_SDE_BT) {
        LOG_INFO("setting noise sampler to independent and identically distributed (iid)");
    }
    return std::make_unique<IIDGaussianNoiseSampler>(x, rng);
}

dv::Tensor<float> sample_k_diffusion(sample_method_t method, DenoiseCallback model, dv::Tensor<float> x,
                                     std::vector<float> sigmas, std::shared_ptr<RNG> rng, float eta, bool is_flow,
                                     const char * extra_sample_args, std::shared_ptr<Denoiser> denoiser) {
    // The cast of a null denoiser yields null, so callers may pass none. This path returns before
    // the extra arguments are parsed, and sigmas, rng, eta and method have no effect on it.
    if (const auto * dual = dynamic_cast<const SefiFlowDenoiser *>(denoiser.get())) {
        return sample_dual_schedule(model, std::move(x), *dual);
    }
    const auto args = parse_key_value_args(extra_sample_args, "extra sample arg");
    // Has to precede the switch, whose cases move x away. The methods borrow the sampler by
    // reference, and this local owns it until they return.
    std::unique_ptr<NoiseSampler> noise = make_noise_sampler(method, x, sigmas, rng, args);
    switch (method) {
        case SAMPLE_METHOD_EULER:
            return sample_euler(model, std::move(x), sigmas);
        case SAMPLE_METHOD_EULER_A:
            return sample_euler_ancestral(model, std::move(x), sigmas, *noise, is_flow, eta);
        case SAMPLE_METHOD_HEUN:
            return sample_heun(model, std::move(x), sigmas);
        case SAMPLE_METHOD_DPM2:
            return sample_dpm2(model, std::move(x), sigmas);
        case SAMPLE_METHOD_DPMPP2S_A:
            // The flow form is a separate function here, where other methods take is_flow as a
            // parameter.
            return is_flow ? sample_dpmpp_2s_ancestral_flow(model, std::move(x), sigmas, *noise, eta)
                           : sample_dpmpp_2s_ancestral(model, std::move(x), sigmas, *noise, eta);
        case SAMPLE_METHOD_DPMPP2M:
            return sample_dpmpp_2m(model, std::move(x), sigmas);
        case SAMPLE_METHOD_DPMPP2MV2:
            return sample_dpmpp_2m_v2(model, std::move(x), sigmas);
        case SAMPLE_METHOD_IPNDM:
            return sample_ipndm(model, std::move(x), sigmas);
        case SAMPLE_METHOD_IPNDM_V:
            return sample_ipndm_v(model, std::move(x), sigmas);
        case SAMPLE_METHOD_LCM:
            return sample_lcm(model, std::move(x), sigmas, *noise, is_flow, args);
        case SAMPLE_METHOD_DDIM_TRAILING:
            return sample_euler_ancestral(model, std::move(x), sigmas, *noise, is_flow, eta);
        case SAMPLE_METHOD_TCD:
            return sample_tcd(model, std::move(x), sigmas, *noise, eta);
        case SAMPLE_METHOD_RES_MULTISTEP:
            return sample_res_multistep(model, std::move(x), sigmas, *noise, is_flow, eta);
        case SAMPLE_METHOD_RES_2S:
            return sample_res_2s(model, std::move(x), sigmas, *noise, is_flow, eta);
        case SAMPLE_METHOD_ER_SDE:
            return sample_er_sde(model, std::move(x), sigmas, *noise, is_flow, eta);
        case SAMPLE_METHOD_EULER_CFG_PP:
            return sample_euler_cfg_pp(model, std::move(x), sigmas);
        case SAMPLE_METHOD_EULER_A_CFG_PP:
            return sample_euler_a_cfg_pp(model, std::move(x), sigmas, *noise, eta);
        case SAMPLE_METHOD_EULER_GE:
            return sample_euler_ge(model, std::move(x), sigmas, *noise, is_flow, eta, args);
        case SAMPLE_METHOD_DPMPP2M_SDE:
        // Both methods run the same solver; they differ only in the default noise source picked by
        // make_noise_sampler(), so noise_sampler=brownian_tree gives the first one the tree as
        // well.
        case SAMPLE_METHOD_DPMPP2M_SDE_BT:
            return sample_dpmpp_2m_sde(model, std::move(x), sigmas, *noise, eta);
        case SAMPLE_METHOD_LMS:
            return sample_lms(model, std::move(x), sigmas, args);
        default:
            // above 20: nothing to run
            return {};
    }
}
