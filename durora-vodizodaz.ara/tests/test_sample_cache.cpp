// The step-cache runtime and its three residual caches.
//
// Decisions are checked against reference/sample_cache_reference.py, a
// Python port of EasyCache, UCache and CacheDIT: both replay the same seeded
// scripted runs (positive and unconditioned passes over 20 steps, the
// unconditioned pass left out at one step in some runs) and must skip
// exactly the same steps; every skipped pass must come back as its input
// plus the residual of that condition's last computed pass, tracked here
// independently. The runtime's set-up (mode and version gate, window
// checks, effective thresholds, schedule windows, Spectrum derivation, SCM
// masks), the per-call dispatcher and the summary lines, and the defining
// cases of each cache are known values.

#include "dv_test_support.h"

#include "runtime/denoiser/denoiser.h"
#include "runtime/sample-cache.h"

#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <string>
#include <vector>

namespace test_sample_cache {

namespace {

using dv::Tensor;
using dv_sample::SampleCacheRuntime;
using dv_sample::SampleStepCacheDispatcher;
using dv_test::LogCapture;

// t_to_sigma(t) = (t + 1) / 1000: the denoiser the reference assumes.
class FakeDenoiser : public Denoiser {
  public:
    float sigma_min() const override { return 0.001f; }
    float sigma_max() const override { return 1.0f; }
    float sigma_to_t(float sigma) const override { return sigma * 1000.0f - 1.0f; }
    float t_to_sigma(float t) const override { return (t + 1.0f) / 1000.0f; }
    std::vector<float> get_scalings(float) const override { return { 1.0f, 1.0f, 1.0f }; }
    Tensor<float> noise_scaling(float, const Tensor<float> & noise, const Tensor<float> &) const override {
        return noise;
    }
    Tensor<float> inverse_noise_scaling(float, const Tensor<float> & latent) const override { return latent; }
    float noise_level_to_sigma(float noise_level) const override { return noise_level; }
};

const FakeDenoiser kDenoiser;

dv_cache_params_t cache_params(int32_t mode) {
    dv_cache_params_t p;
    dv_cache_params_init(&p);
    p.mode = mode;
    return p;
}

std::vector<float> schedule(int steps) {
    std::vector<float> s;
    for (int k = 0; k < steps; ++k) {
        s.push_back(1.0f - (float) k / (float) steps);
    }
    s.push_back(0.0f);
    return s;
}

// One condition's scripted passes.
struct Script {
    std::vector<Tensor<float>> x;
    std::vector<Tensor<float>> out;
};

// Drives the runtime as the engine does: per step a dispatcher, the
// positive pass then the unconditioned one (left out at step index `drop`),
// the model "run" with the scripted output when the cache does not answer.
// Returns one '0'/'1' per step (is_step_skipped) and checks every cached
// answer against input + the condition's last computed residual.
std::string replay(SampleCacheRuntime & rt, const std::vector<float> & sigmas, const Script & c, const Script & u,
                   int drop, int * model_runs = nullptr) {
    const int keys[2] = { 0, 0 };
    const void * key_c = &keys[0];
    const void * key_u = &keys[1];
    std::map<const void *, std::vector<float>> residual;
    std::string skips;
    int runs = 0;
    for (size_t k = 0; k + 1 < sigmas.size(); ++k) {
        SampleStepCacheDispatcher d(rt, (int) k + 1, sigmas[k]);
        for (int which = 0; which < 2; ++which) {
            const void * key   = which == 0 ? key_c : key_u;
            const Script & s   = which == 0 ? c : u;
            if (which == 1 && (int) k == drop) {
                d.invalidate_condition(key);
                residual.erase(key);
                continue;
            }
            Tensor<float> cached;
            if (d.before_condition(key, s.x[k], &cached)) {
                auto it = residual.find(key);
                EXPECT_NE(it, residual.end()) << "step " << k << " answered without a computed pass";
                if (it != residual.end()) {
                    EXPECT_EQ(cached.shape(), s.x[k].shape());
                    for (int64_t e = 0; e < cached.numel(); ++e) {
                        EXPECT_EQ(cached[e], s.x[k][e] + it->second[(size_t) e]) << "step " << k;
                    }
                }
            } else {
                ++runs;
                d.after_condition(key, s.x[k], s.out[k]);
                std::vector<float> r((size_t) s.x[k].numel());
                for (size_t e = 0; e < r.size(); ++e) {
                    r[e] = s.out[k][(int64_t) e] - s.x[k][(int64_t) e];
                }
                residual[key] = r;
            }
        }
        skips += d.is_step_skipped() ? '1' : '0';
    }
    if (model_runs != nullptr) {
        *model_runs = runs;
    }
    return skips;
}

std::map<std::string, std::string> settings_of(const std::vector<std::string> & words) {
    std::map<std::string, std::string> m;
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t eq = words[i].find('=');
        m[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return m;
}

Script script_of(const dv_test::RefCase & rc, const std::string & prefix, int steps) {
    Script s;
    for (int k = 0; k < steps; ++k) {
        s.x.push_back(rc.tensor(prefix + "x" + std::to_string(k)));
        s.out.push_back(rc.tensor(prefix + "out" + std::to_string(k)));
    }
    return s;
}

// A drifting script of n elements: x moves by `step` per step, out follows.
Script drift(int steps, int64_t n, float step, float offset = 0.0f) {
    Script s;
    for (int k = 0; k < steps; ++k) {
        Tensor<float> x({ n });
        Tensor<float> o({ n });
        for (int64_t e = 0; e < n; ++e) {
            x[e] = offset + 0.1f * (float) e + step * (float) k * (1.0f + 0.01f * (float) e);
            o[e] = 0.9f * x[e] + 0.05f * (float) (k + 1);
        }
        s.x.push_back(x);
        s.out.push_back(o);
    }
    return s;
}

} // namespace

TEST(SampleCacheReplay, SkipsTheStepsOfThePythonPort) {
    const std::vector<dv_test::RefCase> cases = dv_test::reference_cases("sample_cache_reference.py", "7");
    int n = 0;
    int with_skips = 0;
    for (const dv_test::RefCase & rc : cases) {
        ASSERT_EQ(rc.kind, "run");
        const std::string mech = rc.words[0];
        std::map<std::string, std::string> s = settings_of(rc.words);
        SCOPED_TRACE(mech + " " + [&] {
            std::string all;
            for (size_t i = 1; i < rc.words.size(); ++i) {
                all += rc.words[i] + " ";
            }
            return all;
        }());
        const Tensor<float> & sig = rc.tensor("sigmas");
        const std::vector<float> sigmas = sig.values();
        const int steps = (int) sigmas.size() - 1;
        dv_cache_params_t p = cache_params(0);
        ModelVersion version = VERSION_FLUX;
        if (mech == "easycache") {
            p.mode = 1;
        } else if (mech == "ucache") {
            p.mode                   = 2;
            version                  = VERSION_SD1;
            p.error_decay_rate       = std::stof(s["decay"]);
            p.use_relative_threshold = s["relative"] == "1";
            p.reset_error_on_compute = s["reset"] == "1";
        } else {
            p.mode                    = std::stoi(s["mode"]);
            p.residual_diff_threshold = std::stof(s["threshold"]);
            p.fn_compute_blocks       = std::stoi(s["fn"]);
            p.bn_compute_blocks       = std::stoi(s["bn"]);
        }
        if (mech != "cachedit") {
            p.reuse_threshold = std::stof(s["threshold"]);
            p.start_percent   = std::stof(s["start"]);
            p.end_percent     = std::stof(s["end"]);
        }
        SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(version, &p, &kDenoiser, sigmas);
        ASSERT_NE(rt.mode, 0);
        const std::string got = replay(rt, sigmas, script_of(rc, "c", steps), script_of(rc, "u", steps),
                                       std::stoi(s["drop"]));
        EXPECT_EQ(got, s["skips"]);
        const int32_t skipped = mech == "easycache" ? rt.easycache.skipped
                                : mech == "ucache"  ? rt.ucache.skipped
                                                    : rt.cachedit.skipped;
        EXPECT_EQ(skipped, (int32_t) std::count(got.begin(), got.end(), '1'));
        with_skips += skipped > 0;
        ++n;
    }
    EXPECT_EQ(n, 11 + 12 + 15);
    EXPECT_GE(with_skips, 25);  // the runs exercise skipping, not only computing
}

TEST(SampleCacheRuntime, ModeAndVersionGate) {
    struct Case {
        const char * name;
        int32_t      mode;
        ModelVersion version;
        int32_t      active;
        bool         spectrum;
        const char * warning;  // nullptr: none
    };
    const Case cases[] = {
        { "EasyCache on a DiT", 1, VERSION_FLUX, 1, false, nullptr },
        { "EasyCache on SD 1.x", 1, VERSION_SD1, 0, false, "EasyCache requested but not supported for this model type" },
        { "EasyCache on PixArt", 1, VERSION_PIXART, 1, false, nullptr },
        { "EasyCache on MOSS-Image", 1, VERSION_MOSS_IMAGE, 1, false, nullptr },
        { "EasyCache on ESRGAN", 1, VERSION_ESRGAN, 0, false,
          "EasyCache requested but not supported for this model type" },
        { "UCache on SDXL (SSD1B)", 2, VERSION_SDXL_SSD1B, 2, false, nullptr },
        { "UCache on Flux", 2, VERSION_FLUX, 0, false,
          "UCache requested but not supported for this model type (only UNET models)" },
        { "UCache on SVD", 2, VERSION_SVD, 0, false,
          "UCache requested but not supported for this model type (only UNET models)" },
        { "DBCache on LLaDA-Image", 3, VERSION_LLADA_IMAGE, 3, false, nullptr },
        { "TaylorSeer on SD3", 4, VERSION_SD3, 3, false, nullptr },
        { "DBCache+TaylorSeer on SDXL", 5, VERSION_SDXL, 0, false,
          "CacheDIT requested but not supported for this model type (only DiT models)" },
        { "CacheDIT on Varozi3-Nano", 3, VERSION_VAROZI3_NANO, 0, false,
          "CacheDIT requested but not supported for this model type (only DiT models)" },
        { "Spectrum on SD 1.x", 6, VERSION_SD1, 0, true, nullptr },
        { "Spectrum on Flux", 6, VERSION_FLUX, 0, true, nullptr },
        { "Spectrum on SVD", 6, VERSION_SVD, 0, false,
          "Spectrum requested but not supported for this model type (only UNET and DiT models)" },
        { "Spectrum on IDOL", 6, VERSION_IDOL, 0, false,
          "Spectrum requested but not supported for this model type (only UNET and DiT models)" },
        { "mode 7", 7, VERSION_FLUX, 0, false, nullptr },
        { "mode -1", -1, VERSION_FLUX, 0, false, nullptr },
        { "mode 0", 0, VERSION_FLUX, 0, false, nullptr },
    };
    const std::vector<float> sigmas = schedule(20);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const dv_cache_params_t p = cache_params(c.mode);
        SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(c.version, &p, &kDenoiser, sigmas);
        EXPECT_EQ(rt.mode, c.active);
        EXPECT_EQ(rt.spectrum_enabled(), c.spectrum);
        EXPECT_EQ(rt.easycache_enabled(), c.active == 1);
        EXPECT_EQ(rt.ucache_enabled(), c.active == 2);
        EXPECT_EQ(rt.cachedit_enabled(), c.active == 3);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ c.warning });
            EXPECT_TRUE(log.at(DV_LOG_INFO).empty());
        } else {
            EXPECT_TRUE(log.at(DV_LOG_WARN).empty());
            // an enabled mechanism says so in one line; modes 0, 7, -1 say nothing
            EXPECT_EQ(log.lines.size(), (c.active != 0 || c.spectrum) ? 1u : 0u);
        }
    }
    LogCapture log;
    EXPECT_EQ(dv_sample::init_sample_cache_runtime(VERSION_FLUX, nullptr, &kDenoiser, sigmas).mode, 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST(SampleCacheRuntime, PercentRangeIsCheckedForEasyCacheAndUCacheOnly) {
    struct Range {
        float start;
        float end;
        const char * warning;
    };
    const Range bad[] = {
        { 0.5f, 0.5f, "Cache disabled due to invalid percent range (start=0.500, end=0.500)" },
        { 0.15f, 1.2f, "Cache disabled due to invalid percent range (start=0.150, end=1.200)" },
        { -0.1f, 0.9f, "Cache disabled due to invalid percent range (start=-0.100, end=0.900)" },
        { NAN, 0.9f, "Cache disabled due to invalid percent range (start=nan, end=0.900)" },
    };
    const std::vector<float> sigmas = schedule(20);
    for (const Range & r : bad) {
        for (int32_t mode = 1; mode <= 6; ++mode) {
            SCOPED_TRACE(std::string(r.warning) + " mode " + std::to_string(mode));
            LogCapture log;
            dv_cache_params_t p = cache_params(mode);
            p.start_percent     = r.start;
            p.end_percent       = r.end;
            const ModelVersion v = mode == 2 ? VERSION_SD1 : VERSION_FLUX;
            SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(v, &p, &kDenoiser, sigmas);
            if (mode <= 2) {
                EXPECT_EQ(rt.mode, 0);
                EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ r.warning });
            } else {
                EXPECT_TRUE(rt.mode == 3 || rt.spectrum_enabled());
                EXPECT_TRUE(log.at(DV_LOG_WARN).empty());
            }
        }
    }
}

TEST(SampleCacheRuntime, EnableLinesAndEffectiveThresholds) {
    struct Case {
        const char * name;
        int32_t      mode;
        float        reuse;
        const char * line;
    };
    const float inf = INFINITY;
    const Case cases[] = {
        { "EasyCache default", 1, inf, "EasyCache enabled - threshold: 0.200, start: 0.15, end: 0.95" },
        { "EasyCache -3", 1, -3.0f, "EasyCache enabled - threshold: 0.000, start: 0.15, end: 0.95" },
        { "EasyCache NaN", 1, NAN, "EasyCache enabled - threshold: 0.000, start: 0.15, end: 0.95" },
        { "EasyCache 0.35", 1, 0.35f, "EasyCache enabled - threshold: 0.350, start: 0.15, end: 0.95" },
        { "UCache default", 2, inf,
          "UCache enabled - threshold: 1.000, start: 0.15, end: 0.95, decay: 1.00, relative: true, reset: true" },
        { "UCache -3", 2, -3.0f,
          "UCache enabled - threshold: 0.000, start: 0.15, end: 0.95, decay: 1.00, relative: true, reset: true" },
        { "DBCache", 3, inf, "CacheDIT enabled - mode: DBCache, Fn: 8, Bn: 0, threshold: 0.080, warmup: 8" },
        { "TaylorSeer", 4, inf, "CacheDIT enabled - mode: TaylorSeer, Fn: 8, Bn: 0, threshold: 0.080, warmup: 8" },
        { "both", 5, inf, "CacheDIT enabled - mode: DBCache+TaylorSeer, Fn: 8, Bn: 0, threshold: 0.080, warmup: 8" },
        { "Spectrum", 6, inf, "Spectrum enabled - w: 0.40, m: 3, lam: 1.00, window: 2, flex: 0.50, warmup: 4, stop: 90%" },
    };
    const std::vector<float> sigmas = schedule(20);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        dv_cache_params_t p = cache_params(c.mode);
        p.reuse_threshold   = c.reuse;
        const SampleCacheRuntime rt =
            dv_sample::init_sample_cache_runtime(c.mode == 2 ? VERSION_SD1 : VERSION_FLUX, &p, &kDenoiser, sigmas);
        EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{ c.line });
    }
    // UCache's decay is clamped and NaN becomes 1; the flags are reported
    LogCapture log;
    dv_cache_params_t p       = cache_params(2);
    p.error_decay_rate        = 3.0f;
    p.use_relative_threshold  = false;
    p.reset_error_on_compute  = false;
    SampleCacheRuntime rt     = dv_sample::init_sample_cache_runtime(VERSION_SD2, &p, &kDenoiser, sigmas);
    EXPECT_EQ(rt.ucache.config.error_decay_rate, 1.0f);
    p.error_decay_rate = -1.0f;
    rt = dv_sample::init_sample_cache_runtime(VERSION_SD2, &p, &kDenoiser, sigmas);
    EXPECT_EQ(rt.ucache.config.error_decay_rate, 0.0f);
    p.error_decay_rate = NAN;
    rt = dv_sample::init_sample_cache_runtime(VERSION_SD2, &p, &kDenoiser, sigmas);
    EXPECT_EQ(rt.ucache.config.error_decay_rate, 1.0f);
    EXPECT_EQ(log.at(DV_LOG_INFO)[1],
              "UCache enabled - threshold: 1.000, start: 0.15, end: 0.95, decay: 0.00, relative: false, reset: false");
}

TEST(SampleCacheRuntime, NoDenoiserMeansNoEasyCacheOrUCache) {
    const std::vector<float> sigmas = schedule(20);
    struct Case {
        int32_t      mode;
        ModelVersion version;
        const char * warning;
    };
    for (const Case & c : { Case{ 1, VERSION_FLUX, "EasyCache requested but could not be initialized for this run" },
                            Case{ 2, VERSION_SD1, "UCache requested but could not be initialized for this run" } }) {
        LogCapture log;
        const dv_cache_params_t p = cache_params(c.mode);
        EXPECT_EQ(dv_sample::init_sample_cache_runtime(c.version, &p, nullptr, sigmas).mode, 0);
        EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ c.warning });
    }
    // CacheDIT needs none
    const dv_cache_params_t p = cache_params(3);
    EXPECT_EQ(dv_sample::init_sample_cache_runtime(VERSION_FLUX, &p, nullptr, sigmas).mode, 3);
}

TEST(SampleCacheRuntime, Windows) {
    const std::vector<float> sigmas = schedule(20);
    {
        // UCache at 20 steps: trunc(0.15·20) = 3 and trunc(0.95·20) = 19.
        const dv_cache_params_t p = cache_params(2);
        const SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_SD1, &p, &kDenoiser, sigmas);
        EXPECT_EQ(rt.ucache.step.upper, sigmas[3]);
        EXPECT_EQ(rt.ucache.step.lower, sigmas[19]);
        EXPECT_EQ(rt.ucache.total_steps, 20);
    }
    {
        // an end fraction of 1 is clamped to the last step's sigma
        dv_cache_params_t p = cache_params(2);
        p.start_percent     = 0.0f;
        p.end_percent       = 1.0f;
        const SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_SD1, &p, &kDenoiser, sigmas);
        EXPECT_EQ(rt.ucache.step.upper, sigmas[0]);
        EXPECT_EQ(rt.ucache.step.lower, sigmas[19]);
    }
    {
        // an ascending schedule has its bounds swapped
        std::vector<float> up = sigmas;
        std::reverse(up.begin(), up.end());
        const dv_cache_params_t p = cache_params(3);
        const SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_FLUX, &p, &kDenoiser, up);
        EXPECT_EQ(rt.cachedit.step.upper, up[19]);
        EXPECT_EQ(rt.cachedit.step.lower, up[3]);
    }
    {
        // EasyCache's window comes from the denoiser: sigma of t = (1 − p)·999
        const dv_cache_params_t p = cache_params(1);
        const SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_FLUX, &p, &kDenoiser, sigmas);
        EXPECT_EQ(rt.easycache.step.upper, ((1.0f - 0.15f) * 999.0f + 1.0f) / 1000.0f);
        EXPECT_EQ(rt.easycache.step.lower, ((1.0f - 0.95f) * 999.0f + 1.0f) / 1000.0f);
        dv_cache_params_t q = cache_params(1);
        q.start_percent     = 0.0f;
        q.end_percent       = 1.0f;
        const SampleCacheRuntime all = dv_sample::init_sample_cache_runtime(VERSION_FLUX, &q, &kDenoiser, sigmas);
        EXPECT_EQ(all.easycache.step.upper, FLT_MAX);
        EXPECT_EQ(all.easycache.step.lower, 0.0f);
    }
    {
        // the last step of the UCache run lies outside the window; so does
        // a NaN sigma
        const dv_cache_params_t p = cache_params(2);
        SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_SD1, &p, &kDenoiser, sigmas);
        SampleStepCacheDispatcher last(rt, 20, sigmas[19]);
        EXPECT_FALSE(rt.ucache.step.active);
        SampleStepCacheDispatcher inside(rt, 10, sigmas[9]);
        EXPECT_TRUE(rt.ucache.step.active);
        SampleStepCacheDispatcher nan(rt, 11, NAN);
        EXPECT_FALSE(rt.ucache.step.active);
    }
}

TEST(SampleCacheRuntime, SpectrumDerivation) {
    struct Case {
        int32_t m;
        float   stop;
        int     steps;
        int32_t capacity;
        int32_t stop_step;
    };
    const Case cases[] = { { 3, 0.9f, 20, 6, 18 }, { 7, 0.9f, 20, 8, 18 }, { 0, 0.5f, 20, 6, 10 }, { 3, 0.9f, 0, 6, 0 } };
    for (const Case & c : cases) {
        dv_cache_params_t p    = cache_params(6);
        p.spectrum_m           = c.m;
        p.spectrum_stop_percent = c.stop;
        const std::vector<float> sigmas = c.steps > 0 ? schedule(c.steps) : std::vector<float>{};
        const SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_SD1, &p, &kDenoiser, sigmas);
        ASSERT_TRUE(rt.spectrum_enabled());
        EXPECT_EQ(rt.mode, 0);
        EXPECT_EQ(rt.spectrum.capacity, c.capacity) << c.m;
        EXPECT_EQ(rt.spectrum.stop_step, c.stop_step) << c.m;
        EXPECT_EQ(rt.spectrum.interval, 2.0f);
        EXPECT_EQ(rt.spectrum.w, 0.4f);
        EXPECT_EQ(rt.spectrum.warmup, 4);
    }
    // out-of-range settings leave it off with the forecaster's warning
    LogCapture log;
    dv_cache_params_t p = cache_params(6);
    p.spectrum_m        = 17;
    EXPECT_FALSE(dv_sample::init_sample_cache_runtime(VERSION_SD1, &p, &kDenoiser, schedule(20)).spectrum_enabled());
    p.spectrum_m   = 3;
    p.spectrum_lam = -1.0f;
    EXPECT_FALSE(dv_sample::init_sample_cache_runtime(VERSION_SD1, &p, &kDenoiser, schedule(20)).spectrum_enabled());
    EXPECT_EQ(log.at(DV_LOG_WARN).size(), 2u);
    EXPECT_TRUE(log.at(DV_LOG_INFO).empty());
}

TEST(SampleCacheRuntime, ScmMask) {
    struct Case {
        const char *         text;
        bool                 ok;
        std::vector<int32_t> mask;
    };
    const Case cases[] = {
        { "1,2,3", true, { 1, 2, 3 } }, { "4, 5", true, { 4, 5 } },   { "7x", true, { 7 } },
        { "1,2,", true, { 1, 2 } },     { "-3", true, { -3 } },       { "1,,2", false, {} },
        { ",1", false, {} },            { "abc", false, {} },         { "99999999999", false, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int32_t> mask{ 42 };
        std::string error;
        EXPECT_EQ(dv_sample::parse_scm_mask(c.text, mask, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(mask, c.mask);
        } else {
            EXPECT_EQ(mask, std::vector<int32_t>{ 42 });
            EXPECT_FALSE(error.empty());
        }
        // in the runtime an unreadable mask is one warning and CacheDIT stays on
        LogCapture log;
        dv_cache_params_t p = cache_params(3);
        p.scm_mask          = c.text;
        SampleCacheRuntime rt;
        EXPECT_NO_THROW(rt = dv_sample::init_sample_cache_runtime(VERSION_FLUX, &p, &kDenoiser, schedule(20)));
        EXPECT_EQ(rt.mode, 3);
        EXPECT_EQ(rt.cachedit.config.steps_computation_mask, c.ok ? c.mask : std::vector<int32_t>{});
        EXPECT_EQ(log.at(DV_LOG_WARN).size(), c.ok ? 0u : 1u);
    }
    LogCapture log;
    dv_cache_params_t p = cache_params(3);
    p.scm_mask          = "1,,2";
    dv_sample::init_sample_cache_runtime(VERSION_FLUX, &p, &kDenoiser, schedule(20));
    EXPECT_EQ(log.at(DV_LOG_WARN),
              std::vector<std::string>{ "CacheDIT: ignoring invalid SCM mask '1,,2': '' is not a number" });
}

TEST(SampleCacheDispatcher, NonPositiveStepDoesNothing) {
    const std::vector<float> sigmas = schedule(20);
    const dv_cache_params_t p = cache_params(3);
    SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_FLUX, &p, &kDenoiser, sigmas);
    const Script s = drift(1, 8, 0.0f);
    int key = 0;
    for (int step : { 0, -3 }) {
        SampleStepCacheDispatcher d(rt, step, sigmas[5]);
        EXPECT_EQ(d.step_index(), -1);
        Tensor<float> out;
        EXPECT_FALSE(d.before_condition(&key, s.x[0], &out));
        d.after_condition(&key, s.x[0], s.out[0]);
        EXPECT_FALSE(d.is_step_skipped());
    }
    EXPECT_TRUE(rt.cachedit.cache.empty());
    EXPECT_EQ(rt.cachedit.step.last_step, -1);
    // null key and null output are refused on a real step too
    SampleStepCacheDispatcher d(rt, 6, sigmas[5]);
    Tensor<float> out;
    EXPECT_FALSE(d.before_condition(nullptr, s.x[0], &out));
    EXPECT_FALSE(d.before_condition(&key, s.x[0], nullptr));
    d.after_condition(nullptr, s.x[0], s.out[0]);
    d.invalidate_condition(nullptr);
    EXPECT_TRUE(rt.cachedit.cache.empty());
}

TEST(SampleCacheSummary, Lines) {
    struct Case {
        const char * name;
        int32_t      mode;
        int32_t      skipped;
        size_t       steps;
        const char * line;  // "" for nothing
    };
    const Case cases[] = {
        { "EasyCache 5 of 20", 1, 5, 20, "EasyCache skipped 5/20 steps (1.33x estimated speedup)" },
        { "UCache none", 2, 0, 20, "UCache completed without skipping steps" },
        { "CacheDIT all", 3, 20, 20, "CacheDIT skipped 20/20 steps" },
        { "CacheDIT 19 of 20", 3, 19, 20, "CacheDIT skipped 19/20 steps (20.00x estimated speedup)" },
        { "0 steps", 1, 5, 0, "" },
        { "no mode", 0, 5, 20, "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        SampleCacheRuntime rt;
        rt.mode              = c.mode;
        rt.easycache.skipped = rt.ucache.skipped = rt.cachedit.skipped = c.skipped;
        LogCapture log;
        dv_sample::log_sample_cache_summary(rt, c.steps);
        if (std::string(c.line).empty()) {
            EXPECT_TRUE(log.lines.empty());
        } else {
            EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{ c.line });
        }
    }
    SampleCacheRuntime rt;
    rt.spectrum.enabled   = true;
    rt.spectrum.forecasts = 8;
    LogCapture log;
    dv_sample::log_sample_cache_summary(rt, 20);
    dv_sample::log_sample_cache_summary(rt, 0);
    rt.spectrum.forecasts = 0;
    dv_sample::log_sample_cache_summary(rt, 20);
    EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{ "Spectrum skipped 8/20 steps (1.67x estimated speedup)" });
}

TEST(EasyCacheDecisions, DefiningCases) {
    const std::vector<float> sigmas = schedule(20);
    // Window at the default fractions: sigma ≤ 0.85015 and > 0.05095, so
    // step indices 3 to 18 are active.
    struct Case {
        const char * name;
        float        threshold;
        float        drift;
        const char * skips;
    };
    const Case cases[] = {
        { "threshold 0 never skips", 0.0f, 0.01f, "00000000000000000000" },
        { "unchanged input never skips", 1000.0f, 0.0f, "00000000000000000000" },
        { "large threshold skips from the third active step", 1000.0f, 0.01f, "00000111111111111110" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_cache_params_t p = cache_params(1);
        p.reuse_threshold   = c.threshold;
        SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_FLUX, &p, &kDenoiser, sigmas);
        const Script s = drift(20, 16, c.drift);
        int runs = 0;
        EXPECT_EQ(replay(rt, sigmas, s, drift(20, 16, c.drift, 1.0f), -1, &runs), c.skips);
    }
}

TEST(EasyCacheDecisions, ConditionFirstSeenOnASkippedStepRunsAndIsStored) {
    const std::vector<float> sigmas = schedule(20);
    dv_cache_params_t p = cache_params(1);
    p.reuse_threshold   = 1000.0f;
    SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_FLUX, &p, &kDenoiser, sigmas);
    const Script c = drift(20, 16, 0.01f);
    const Script u = drift(20, 16, 0.01f, 2.0f);
    int kc = 0;
    int ku = 0;
    for (int k = 0; k < 8; ++k) {
        SampleStepCacheDispatcher d(rt, k + 1, sigmas[(size_t) k]);
        Tensor<float> out;
        if (!d.before_condition(&kc, c.x[(size_t) k], &out)) {
            d.after_condition(&kc, c.x[(size_t) k], c.out[(size_t) k]);
        }
        if (k < 6) {
            continue;  // the unconditioned pass starts at step index 6
        }
        EXPECT_TRUE(d.is_step_skipped());
        const bool cached = d.before_condition(&ku, u.x[(size_t) k], &out);
        EXPECT_EQ(cached, k == 7) << k;  // first seen at 6: computed, then reused
        if (!cached) {
            d.after_condition(&ku, u.x[(size_t) k], u.out[(size_t) k]);
            EXPECT_EQ(rt.easycache.cache[&ku].diff.size(), 16u);
        } else {
            EXPECT_EQ(out[3], u.x[7][3] + (u.out[6][3] - u.x[6][3]));
        }
    }
    EXPECT_EQ(rt.easycache.step.anchor, &kc);
}

TEST(UCacheDecisions, AdaptiveThreshold) {
    struct Case {
        int32_t total;
        int32_t computed;
        float   factor;
    };
    // total 20: progress 0.15 halves, 0.85 → 1.5, 0.5 unchanged; total 0:
    // 12 computed use the count 24 (progress 0.5), 5 use 20 (0.25), 3 use 20
    // (0.15), 17 use 34 (0.5).
    const Case cases[] = { { 20, 3, 0.5f }, { 20, 17, 1.5f }, { 20, 10, 1.0f }, { 0, 12, 1.0f },
                           { 0, 5, 1.0f },  { 0, 3, 0.5f },   { 0, 17, 1.0f },  { 20, 40, 1.5f } };
    for (const Case & c : cases) {
        dv_sample::UCacheState s;
        dv_sample::UCacheConfig cfg;
        cfg.enabled   = true;
        cfg.threshold = 2.0f;
        s.init(cfg, &kDenoiser);
        s.total_steps = c.total;
        s.computed    = c.computed;
        EXPECT_EQ(s.get_adaptive_threshold(0), 2.0f * c.factor) << c.total << " " << c.computed;
    }
    dv_sample::UCacheState s;
    dv_sample::UCacheConfig cfg;
    cfg.enabled            = true;
    cfg.adaptive_threshold = false;
    s.init(cfg, &kDenoiser);
    s.computed = 1;
    EXPECT_EQ(s.get_adaptive_threshold(0), 1.0f);
}

namespace {

// A UCache state past its first two computed steps: previous input all 0,
// previous output all 1 (magnitude 1), rate 1, a residual for the anchor;
// relative measure off so that e = Δx·rate.
dv_sample::UCacheState primed_ucache(float threshold, float decay, bool reset, const void * anchor) {
    dv_sample::UCacheState s;
    dv_sample::UCacheConfig cfg;
    cfg.enabled                = true;
    cfg.threshold              = threshold;
    cfg.error_decay_rate       = decay;
    cfg.use_relative_threshold = false;
    cfg.adaptive_threshold     = false;
    cfg.reset_error_on_compute = reset;
    s.init(cfg, &kDenoiser);
    s.step.upper          = 10.0f;
    s.step.lower          = 0.0f;
    s.step.anchor         = anchor;
    s.step.anchor_pending = false;
    s.prev_input.assign(4, 0.0f);
    s.prev_output.assign(4, 1.0f);
    s.has_prev_input = s.has_prev_output = s.has_magnitude = s.has_rate = true;
    s.magnitude = 1.0f;
    s.rate      = 1.0f;
    s.cache[anchor].diff.assign(4, 0.5f);
    return s;
}

} // namespace

TEST(UCacheDecisions, ConsecutiveSkipsWeighTheirContribution) {
    int key = 0;
    dv_sample::UCacheState s = primed_ucache(100.0f, 1.0f, true, &key);
    const Tensor<float> x({ 4 }, { 0.25f, 0.25f, 0.25f, 0.25f });  // Δx = 0.25
    const float want[] = { 0.25f, 0.25f + 1.5f * 0.25f, 0.25f + 1.5f * 0.25f + 2.0f * 0.25f };
    for (int k = 0; k < 3; ++k) {
        Tensor<float> out;
        EXPECT_TRUE(s.before_condition(&key, x, &out, k, 1.0f));
        EXPECT_EQ(s.error, want[k]) << k;
        EXPECT_EQ(s.consecutive, k + 1);
        EXPECT_EQ(out[0], 0.75f);
    }
    EXPECT_EQ(s.skipped, 3);
}

TEST(UCacheDecisions, ResetOffKeepsTheErrorAcrossComputedSteps) {
    struct Case {
        const char * name;
        bool         reset;
        float        decay;
        float        want[3];
    };
    // threshold 0.1 < every e = 0.25: each decision computes; with reset
    // off the error only decays: 0.25, 0.25·0.5 + 0.25, ... ; with reset on
    // it is cleared after each decision.
    const Case cases[] = { { "reset off", false, 0.5f, { 0.25f, 0.375f, 0.4375f } },
                           { "reset on", true, 0.5f, { 0.0f, 0.0f, 0.0f } } };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        int key = 0;
        dv_sample::UCacheState s = primed_ucache(0.1f, c.decay, c.reset, &key);
        for (int k = 0; k < 3; ++k) {
            const Tensor<float> x({ 4 }, std::vector<float>(4, 0.25f * (float) (k + 1)));
            Tensor<float> out;
            EXPECT_FALSE(s.before_condition(&key, x, &out, k, 1.0f));
            EXPECT_EQ(s.error, c.want[k]) << k;
            // the computed pass: the output moves with the input (rate 1)
            s.after_condition(&key, x, Tensor<float>({ 4 }, std::vector<float>(4, 1.0f + 0.25f * (float) (k + 1))));
            EXPECT_EQ(s.error, c.want[k]);
            EXPECT_EQ(s.consecutive, 0);
        }
        EXPECT_EQ(s.computed, 3);
    }
}

TEST(CacheDitDecisions, EffectiveThreshold) {
    struct Case {
        int32_t fn;
        int32_t bn;
        float   want;
    };
    const Case cases[] = {
        { 16, 5, 0.08f * 1.16f * 0.85f }, { 200, 0, 0.16f }, { 8, 100, 0.04f }, { 0, 5, 0.08f * 0.85f },
        { 16, 0, 0.08f * 1.16f },         { 1, 0, 0.08f * 0.86f }, { 8, 0, 0.08f }, { -4, -2, 0.08f },
    };
    for (const Case & c : cases) {
        dv_sample::CacheDitConditionState s;
        dv_sample::DBCacheConfig db;
        db.enabled           = true;
        db.Fn_compute_blocks = c.fn;
        db.Bn_compute_blocks = c.bn;
        s.init(db, dv_sample::TaylorSeerConfig());
        EXPECT_NEAR(s.effective_threshold(), c.want, 1e-7f) << c.fn << " " << c.bn;
    }
    dv_sample::CacheDitConditionState s;
    dv_sample::DBCacheConfig db;
    db.enabled           = true;
    db.Fn_compute_blocks = 16;
    db.Bn_compute_blocks = 5;
    s.init(db, dv_sample::TaylorSeerConfig());
    EXPECT_NEAR(s.effective_threshold(), 0.07888f, 1e-7f);
}

TEST(CacheDitDecisions, IdenticalInputSkipsAndZeroPreviousInputNever) {
    const std::vector<float> sigmas = schedule(20);
    struct Case {
        const char * name;
        float        offset;  // previous input offset: 0 makes it all zero
        float        drift;
        const char * skips;
    };
    // Window: sigmas[3] ≥ σ > sigmas[19], step indices 3 to 18; the first
    // active step computes, the second may already skip.
    const Case cases[] = {
        { "identical input", 1.0f, 0.0f, "00001111111111111110" },
        { "all-zero input", 0.0f, 0.0f, "00001111111111111110" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const dv_cache_params_t p = cache_params(3);
        SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_FLUX, &p, &kDenoiser, sigmas);
        Script s = drift(20, 8, c.drift, c.offset);
        if (c.offset == 0.0f) {
            // inputs alternate between all zero and 1e-3: after a zero
            // input d = Σ|x| / 1e-6, after a 1e-3 one d ≈ 1
            for (size_t k = 0; k < s.x.size(); ++k) {
                s.x[k].fill_(k % 2 == 1 ? 1e-3f : 0.0f);
            }
            EXPECT_EQ(replay(rt, sigmas, s, drift(20, 8, 0.0f, 3.0f), -1), "00000000000000000000");
        } else {
            EXPECT_EQ(replay(rt, sigmas, s, drift(20, 8, 0.0f, 3.0f), -1), c.skips);
        }
    }
}

TEST(CacheDitDecisions, TaylorSeerSkipsAsDBCache) {
    const std::vector<float> sigmas = schedule(20);
    const Script c = drift(20, 12, 0.004f);
    const Script u = drift(20, 12, 0.004f, 0.5f);
    std::string skips[3];
    for (int32_t mode = 3; mode <= 5; ++mode) {
        const dv_cache_params_t p = cache_params(mode);
        SampleCacheRuntime rt = dv_sample::init_sample_cache_runtime(VERSION_QWEN_IMAGE, &p, &kDenoiser, sigmas);
        skips[mode - 3] = replay(rt, sigmas, c, u, 9);
    }
    // inside the window (step indices 4 to 18) the run both skips and computes
    const std::string window = skips[0].substr(4, 15);
    EXPECT_NE(window.find('1'), std::string::npos) << skips[0];
    EXPECT_NE(window.find('0'), std::string::npos) << skips[0];
    EXPECT_EQ(skips[1], skips[0]);
    EXPECT_EQ(skips[2], skips[0]);
}

} // namespace test_sample_cache
