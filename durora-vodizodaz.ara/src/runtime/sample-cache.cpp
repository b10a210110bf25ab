// The step-cache runtime: choosing the mechanism of a sampling run from the
// settings and the model version, the per-call dispatcher, the SCM mask
// reader and the closing summary line.
//
// Invalid settings never fail a run: an invalid window, a model version the
// mechanism does not serve, a failed initialisation or an unreadable SCM
// mask are each one warning, and the run goes on (without the cache, or
// without the mask).

#include "runtime/sample-cache.h"

#include "core/log.h"

#include <math.h>

#include <algorithm>
#include <stdexcept>

namespace dv_sample {

namespace {

// Turns the caller's settings into the cache state of one sampling run, routes each model call to
// it and reports the savings at the end. init_sample_cache_runtime checks the settings and the
// model version, then initialises at most one mechanism. For each step a SampleStepCacheDispatcher
// opens the step in that state; before_condition is asked ahead of a model call, and
// after_condition is given the result if the model had to run. All lasting state sits in the
// runtime, while the dispatcher only adds the step index and sigma. The version tests compare
// enumerator positions, so reordering the enum changes which models are served.
bool is_unet_version(ModelVersion v) { return v >= VERSION_SD1 && v <= VERSION_SDXL_SSD1B; }

// Two separate ranges: versions between LLADA_IMAGE and PIXART are not served. An enumerator added
// inside either range is accepted without any change here.
bool is_dit_version(ModelVersion v) {
    return (v >= VERSION_SD3 && v <= VERSION_LLADA_IMAGE) || (v >= VERSION_PIXART && v <= VERSION_MOSS_IMAGE);
}

// +∞ is the mechanism's default; a negative value or NaN is 0.
float effective_reuse_threshold(float value, float fallback) {
    if (isinf(value) && value > 0.0f) {
        return fallback;
    }
    // Written as a negation so that NaN, which fails every comparison, lands here too. With a
    // fallback of 0.2, +∞ gives 0.2, 0.3 stays 0.3 and -0.5 gives 0, which the strict threshold
    // tests never let skip.
    if (!(value >= 0.0f)) {
        return 0.0f;
    }
    return value;
}

// NaN in either value fails a comparison and is rejected. 0 to 1 is accepted; an empty window such
// as 0.2 to 0.2 is not.
bool valid_percent_range(float start, float end) {
    return start >= 0.0f && start < 1.0f && start < end && end > 0.0f && end <= 1.0f;
}

// Window bounds from the schedule at two fractions of the run.
void window_from_schedule(const std::vector<float> & sigmas, float start, float end, float & upper, float & lower) {
    // Needs at least two sigmas, which the callers check; with fewer, the unsigned subtractions
    // here and in index would wrap. The last sigma ends the run and starts no step, so it is not
    // counted.
    const size_t steps = sigmas.size() - 1;
    auto index = [steps](float p) {
        const float v = p * (float) steps;
        // The comparison sends NaN and negative products to 0, because converting them to size_t
        // would be undefined.
        size_t i = v > 0.0f ? (size_t) v : 0;
        // A fraction of 1 is clamped to the last step: of 20 steps, 0.25 gives index 5 and 1.0
        // gives 19 instead of 20. As the lower bound is exclusive, a falling schedule then has
        // steps 5 to 18 active.
        return std::min(i, steps - 1);
    };
    upper = sigmas[index(start)];
    lower = sigmas[index(end)];
    // A rising schedule yields the bounds the wrong way round, and no sigma could then pass the
    // window test.
    if (lower > upper) {
        std::swap(lower, upper);
    }
}

const char * cachedit_mode_name(int32_t mode) {
    switch (mode) {
        case 3: return "DBCache";
        case 4: return "TaylorSeer";
        default: return "DBCache+TaylorSeer";
    }
}

} // namespace

// Collects into a local list, so mask keeps its old content on failure. "1,0,1," gives 1, 0, 1 and
// an empty text gives an empty mask with success, but "1,,0" fails on the empty piece in the
// middle.
bool parse_scm_mask(const std::string & text, std::vector<int32_t> & mask, std::string & error) {
    std::vector<int32_t> out;
    size_t pos = 0;
    while (true) {
        const size_t comma = text.find(',', pos);
        const std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const bool last = comma == std::string::npos;
        if (last && piece.empty()) {
            break;  // nothing after the final comma (or an empty text)
        }
        try {
            // stoi stops at the first character that is not a digit, so "1x" reads as 1. A number
            // too large for int throws as well and ends in the same error message.
            out.push_back((int32_t) std::stoi(piece, nullptr, 10));
        } catch (const std::exception &) {
            error = "'" + piece + "' is not a number";
            return false;
        }
        if (last) {
            break;
        }
        // After a trailing comma this equals the text's length, where substr still returns an
        // empty piece rather than throwing; the next round then ends the loop.
        pos = comma + 1;
    }
    mask = std::move(out);
    return true;
}

// Mode 1 is EasyCache, 2 UCache, 3 to 5 CacheDIT and 6 Spectrum. rt.mode is written only after the
// chosen state reports itself enabled, so every early return hands back a runtime that the
// dispatcher ignores.
SampleCacheRuntime init_sample_cache_runtime(ModelVersion version, const dv_cache_params_t * params,
                                             const Denoiser * denoiser, const std::vector<float> & sigmas) {
    SampleCacheRuntime rt;
    if (params == nullptr || params->mode == 0) {
        return rt;
    }
    const int32_t mode = params->mode;
    // Only EasyCache and UCache take their window from these two fields, so the other modes are
    // not refused for values they do not read.
    if ((mode == 1 || mode == 2) && !valid_percent_range(params->start_percent, params->end_percent)) {
        LOG_WARN("Cache disabled due to invalid percent range (start=%.3f, end=%.3f)", params->start_percent,
                 params->end_percent);
        return rt;
    }
    // An unknown mode turns the cache off without a warning.
    if (mode < 0 || mode > 6) {
        return rt;
    }
    const bool unet = is_unet_version(version);
    const bool dit  = is_dit_version(version);
    if (mode == 1 && !dit) {
        LOG_WARN("EasyCache requested but not supported for this model type");
        return rt;
    }
    if (mode == 2 && !unet) {
        LOG_WARN("UCache requested but not supported for this model type (only UNET models)");
        return rt;
    }
    if (mode >= 3 && mode <= 5 && !dit) {
        LOG_WARN("CacheDIT requested but not supported for this model type (only DiT models)");
        return rt;
    }
    if (mode == 6 && !unet && !dit) {
        LOG_WARN("Spectrum requested but not supported for this model type (only UNET and DiT models)");
        return rt;
    }

    if (mode == 1) {
        EasyCacheConfig cfg;
        cfg.enabled       = true;
        // 0.2 applies only when the caller passed +∞; an explicit 0 stays 0.
        cfg.threshold     = effective_reuse_threshold(params->reuse_threshold, 0.2f);
        cfg.start_percent = params->start_percent;
        cfg.end_percent   = params->end_percent;
        // Fails to enable when denoiser is null, which leads to the warning below. On success the
        // window stays as the denoiser placed it; the schedule is not consulted in this mode.
        rt.easycache.init(cfg, denoiser);
        if (rt.easycache.enabled()) {
            rt.mode = SAMPLE_CACHE_EASYCACHE;
            LOG_INFO("EasyCache enabled - threshold: %.3f, start: %.2f, end: %.2f", cfg.threshold, cfg.start_percent,
                     cfg.end_percent);
        } else {
            LOG_WARN("EasyCache requested but could not be initialized for this run");
        }
        return rt;
    }

    if (mode == 2) {
        UCacheConfig cfg;
        cfg.enabled       = true;
        // The fallback is 1.0 here. The fixed multipliers below turn it into 0.5 early in the run
        // and 1.5 late.
        cfg.threshold     = effective_reuse_threshold(params->reuse_threshold, 1.0f);
        cfg.start_percent = params->start_percent;
        cfg.end_percent   = params->end_percent;
        const float decay = params->error_decay_rate;
        // NaN is caught first because the clamp would turn it into 0 and forget all earlier error;
        // 1 keeps the error in full. Other values are clamped, so 1.7 becomes 1.
        cfg.error_decay_rate       = isnan(decay) ? 1.0f : std::min(1.0f, std::max(0.0f, decay));
        cfg.use_relative_threshold = params->use_relative_threshold;
        cfg.adaptive_threshold     = true;
        cfg.early_step_multiplier  = 0.5f;
        cfg.late_step_multiplier   = 1.5f;
        cfg.smoothing_weight       = 1.6f;
        cfg.reset_error_on_compute = params->reset_error_on_compute;
        rt.ucache.init(cfg, denoiser);
        if (rt.ucache.enabled()) {
            // This must follow init, which zeroes total_steps and sets the bounds from the
            // denoiser. 21 sigmas give 20 steps; with fewer than two the denoiser's window stays
            // and the total remains unknown.
            if (sigmas.size() >= 2) {
                rt.ucache.total_steps = (int32_t) (sigmas.size() - 1);
                window_from_schedule(sigmas, cfg.start_percent, cfg.end_percent, rt.ucache.step.upper,
                                     rt.ucache.step.lower);
            }
            rt.mode = SAMPLE_CACHE_UCACHE;
            LOG_INFO("UCache enabled - threshold: %.3f, start: %.2f, end: %.2f, decay: %.2f, relative: %s, reset: %s",
                     cfg.threshold, cfg.start_percent, cfg.end_percent, cfg.error_decay_rate,
                     cfg.use_relative_threshold ? "true" : "false", cfg.reset_error_on_compute ? "true" : "false");
        } else {
            LOG_WARN("UCache requested but could not be initialized for this run");
        }
        return rt;
    }

    if (mode >= 3 && mode <= 5) {
        DBCacheConfig db;
        // Mode 5 sets both this flag and the TaylorSeer one; modes 3 and 4 set one each.
        // cachedit.init accepts either, so all three modes enable the state.
        db.enabled                     = mode == 3 || mode == 5;
        db.Fn_compute_blocks           = params->fn_compute_blocks;
        db.Bn_compute_blocks           = params->bn_compute_blocks;
        db.residual_diff_threshold     = params->residual_diff_threshold;
        db.max_warmup_steps            = params->max_warmup_steps;
        db.max_cached_steps            = params->max_cached_steps;
        db.max_continuous_cached_steps = params->max_continuous_cached_steps;
        db.scm_policy_dynamic          = params->scm_policy_dynamic;
        if (params->scm_mask != nullptr && params->scm_mask[0] != '\0') {
            std::string error;
            // A failed parse leaves the mask as it was, and CacheDIT still starts.
            if (!parse_scm_mask(params->scm_mask, db.steps_computation_mask, error)) {
                LOG_WARN("CacheDIT: ignoring invalid SCM mask '%s': %s", params->scm_mask, error.c_str());
            }
        }
        TaylorSeerConfig ts;
        ts.enabled             = mode == 4 || mode == 5;
        ts.n_derivatives       = params->taylorseer_n_derivatives;
        ts.skip_interval_steps = params->taylorseer_skip_interval;
        rt.cachedit.init(db, ts);
        if (rt.cachedit.enabled()) {
            if (sigmas.size() >= 2) {
                // The window is fixed for this mechanism. With 20 steps the bounds come from
                // indices 3 and 19, so on a falling schedule steps 3 to 18 may be skipped and the
                // rest are computed. It must come after init, which opens the window fully.
                window_from_schedule(sigmas, 0.15f, 0.95f, rt.cachedit.step.upper, rt.cachedit.step.lower);
            }
            rt.mode = SAMPLE_CACHE_CACHEDIT;
            LOG_INFO("CacheDIT enabled - mode: %s, Fn: %d, Bn: %d, threshold: %.3f, warmup: %d", cachedit_mode_name(mode),
                     db.Fn_compute_blocks, db.Bn_compute_blocks, db.residual_diff_threshold, db.max_warmup_steps);
        } else {
            LOG_WARN("CacheDIT requested but could not be initialized for this run");
        }
        return rt;
    }

    // mode 6: the sampling loop drives the forecaster itself.
    const int64_t steps = sigmas.empty() ? 0 : (int64_t) sigmas.size() - 1;
    // rt.mode is not set for this mechanism, so the dispatcher stays inert and rt.spectrum alone
    // carries the result. An empty schedule is passed as 0 steps, avoiding a wrapped size. If
    // configure refuses, the runtime is returned without a log line.
    if (rt.spectrum.configure(params->spectrum_w, params->spectrum_m, params->spectrum_lam,
                              params->spectrum_window_size, params->spectrum_flex_window,
                              params->spectrum_warmup_steps, params->spectrum_stop_percent, steps)) {
        LOG_INFO("Spectrum enabled - w: %.2f, m: %d, lam: %.2f, window: %d, flex: %.2f, warmup: %d, stop: %.0f%%",
                 params->spectrum_w, params->spectrum_m, params->spectrum_lam, params->spectrum_window_size,
                 params->spectrum_flex_window, params->spectrum_warmup_steps, params->spectrum_stop_percent * 100.0f);
    }
    return rt;
}

// Steps arrive counted from 1 and are stored from 0, so step 1 becomes index 0. Zero or a negative
// step becomes -1, for which no step is opened and no call is cached.
SampleStepCacheDispatcher::SampleStepCacheDispatcher(SampleCacheRuntime & runtime, int step, float sigma)
    : runtime_(runtime), step_(step), sigma_(sigma), step_index_(step > 0 ? step - 1 : -1) {
    if (step_index_ < 0) {
        return;
    }
    // Opening the step here clears the previous step's skip flag before any condition is asked.
    // before_condition opens it again with the same index, which changes nothing.
    switch (runtime_.mode) {
        case SAMPLE_CACHE_EASYCACHE:
            if (runtime_.easycache.enabled()) {
                runtime_.easycache.begin_step(step_index_, sigma_);
            }
            break;
        case SAMPLE_CACHE_UCACHE:
            if (runtime_.ucache.enabled()) {
                runtime_.ucache.begin_step(step_index_, sigma_);
            }
            break;
        case SAMPLE_CACHE_CACHEDIT:
            if (runtime_.cachedit.enabled()) {
                runtime_.cachedit.begin_step(step_index_, sigma_);
            }
            break;
        default: break;
    }
}

// True means that out holds the finished result and the model call can be left out. False covers
// every other case, including a run without a cache.
bool SampleStepCacheDispatcher::before_condition(const void * key, const dv::Tensor<float> & x,
                                                 dv::Tensor<float> * out) {
    if (key == nullptr || out == nullptr || step_index_ < 0) {
        return false;
    }
    switch (runtime_.mode) {
        case SAMPLE_CACHE_EASYCACHE: return runtime_.easycache.before_condition(key, x, out, step_index_, sigma_);
        case SAMPLE_CACHE_UCACHE: return runtime_.ucache.before_condition(key, x, out, step_index_, sigma_);
        case SAMPLE_CACHE_CACHEDIT: return runtime_.cachedit.before_condition(key, x, out, step_index_, sigma_);
        default: return false;
    }
}

// Takes no step or sigma of its own: the states rely on the step opened by the constructor, so a
// result must be reported through the dispatcher of its own step.
void SampleStepCacheDispatcher::after_condition(const void * key, const dv::Tensor<float> & x,
                                                const dv::Tensor<float> & out) {
    if (key == nullptr || step_index_ < 0) {
        return;
    }
    switch (runtime_.mode) {
        case SAMPLE_CACHE_EASYCACHE: runtime_.easycache.after_condition(key, x, out); break;
        case SAMPLE_CACHE_UCACHE: runtime_.ucache.after_condition(key, x, out); break;
        case SAMPLE_CACHE_CACHEDIT: runtime_.cachedit.after_condition(key, x, out); break;
        default: break;
    }
}

// Concerns a key and not a step, so unlike the other calls it is not blocked by a step index of
// -1.
void SampleStepCacheDispatcher::invalidate_condition(const void * key) {
    if (key == nullptr) {
        return;
    }
    switch (runtime_.mode) {
        case SAMPLE_CACHE_EASYCACHE: runtime_.easycache.invalidate(key); break;
        case SAMPLE_CACHE_UCACHE: runtime_.ucache.invalidate(key); break;
        case SAMPLE_CACHE_CACHEDIT: runtime_.cachedit.invalidate(key); break;
        default: break;
    }
}

bool SampleStepCacheDispatcher::is_step_skipped() const {
    // With no step opened, the state could still hold the flag of an earlier step, so the answer
    // is false without asking it.
    if (step_index_ < 0) {
        return false;
    }
    switch (runtime_.mode) {
        case SAMPLE_CACHE_EASYCACHE: return runtime_.easycache.is_step_skipped();
        case SAMPLE_CACHE_UCACHE: return runtime_.ucache.is_step_skipped();
        case SAMPLE_CACHE_CACHEDIT: return runtime_.cachedit.is_step_skipped();
        default: return false;
    }
}

namespace {

// The speedup assumes that all steps cost the same: 5 skipped of 20 gives 20 / 15, shown as 1.33x.
void log_skipped(const char * name, int32_t k, size_t steps) {
    if (k <= 0) {
        LOG_INFO("%s completed without skipping steps", name);
    } else if ((size_t) k < steps) {
        const double speedup = (double) steps / (double) (steps - (size_t) k);
        LOG_INFO("%s skipped %d/%zu steps (%.2fx estimated speedup)", name, k, steps, speedup);
    } else {
        LOG_INFO("%s skipped %d/%zu steps", name, k, steps);
    }
}

} // namespace

void log_sample_cache_summary(const SampleCacheRuntime & runtime, size_t steps) {
    if (steps == 0) {
        return;
    }
    switch (runtime.mode) {
        // These counters rise once per skipped step, when the anchor decides, and not once per
        // condition, so they compare directly with steps.
        case SAMPLE_CACHE_EASYCACHE: log_skipped("EasyCache", runtime.easycache.skipped, steps); break;
        case SAMPLE_CACHE_UCACHE: log_skipped("UCache", runtime.ucache.skipped, steps); break;
        case SAMPLE_CACHE_CACHEDIT: log_skipped("CacheDIT", runtime.cachedit.skipped, steps); break;
        default: break;
    }
    // Checked outside the switch because Spectrum never sets runtime.mode; its own enabled flag
    // and forecast count tell whether it ran.
    const int32_t k = runtime.spectrum.forecasts;
    if (runtime.spectrum.enabled && k > 0) {
        // Same guard as in log_skipped, against dividing by zero when every step was forecast.
        if ((size_t) k < steps) {
            const double speedup = (double) steps / (double) (steps - (size_t) k);
            LOG_INFO("Spectrum skipped %d/%zu steps (%.2fx estimated speedup)", k, steps, speedup);
        } else {
            LOG_INFO("Spectrum skipped %d/%zu steps", k, steps);
        }
    }
}

} // namespace dv_sample
