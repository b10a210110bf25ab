// Step caches: skipping model evaluations on steps whose output is
// predicted to change little, reusing each condition's stored residual
// (output − input of its last computed evaluation) instead.
//
// One SampleCacheRuntime per sampling run picks at most one mechanism from
// the cache settings and the model version: EasyCache (DiT models), UCache
// (UNet models), CacheDIT (DBCache / TaylorSeer, DiT models), or the
// Spectrum forecaster, which the sampling loop drives itself. The engine
// builds a SampleStepCacheDispatcher for every denoise call and asks it,
// pass by pass, whether the model must run.
//
// The three residual caches share one step skeleton: a step is active when
// its sigma lies in the mechanism's window (σ ≤ upper and σ > lower); the
// first condition seen on the first active step becomes the anchor, and
// only the anchor's input decides whether the step is skipped; on a skipped
// step every condition with a stored residual gets input + residual. They
// differ in the window and in the decision: EasyCache and UCache estimate
// the output change from the input change and a measured rate, CacheDIT
// compares the inputs directly. A runtime serves one sampling thread; the
// element loops and sums over the latent use that thread's pool.
#pragma once

#include "core/tensor.h"
#include "pipeline/image_api.h"
#include "pipeline/model_version.h"
#include "runtime/spectrum.h"

#include <float.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

class Denoiser;

namespace dv_sample {

// The per-step flags and the anchor, common to the three residual caches.
struct StepCacheSkeleton {
    float       upper          = FLT_MAX;
    float       lower          = 0.0f;
    int32_t     last_step      = -1;
    bool        anchor_pending = true;
    bool        skip           = false;
    bool        active         = false;
    const void * anchor        = nullptr;

    void reset();
    // True when this call starts a new step index (the flags were cleared
    // and the window tested).
    bool begin_step(int32_t step_index, float sigma);
};

// ---- EasyCache ----

struct EasyCacheConfig {
    bool  enabled       = false;
    float threshold     = 0.2f;
    float start_percent = 0.15f;
    float end_percent   = 0.95f;
};

struct EasyCacheCacheEntry {
    std::vector<float> diff;  // output − input
};

struct EasyCacheState {
    EasyCacheConfig  config;
    const Denoiser * denoiser    = nullptr;
    bool             initialized = false;
    StepCacheSkeleton step;

    std::unordered_map<const void *, EasyCacheCacheEntry> cache;
    std::vector<float> prev_input;
    std::vector<float> prev_output;
    float magnitude             = 0.0f;
    float rate                  = 0.0f;
    bool  has_prev_input        = false;
    bool  has_prev_output       = false;
    bool  has_magnitude         = false;
    bool  has_rate              = false;
    float estimate              = 0.0f;
    float input_change          = 0.0f;
    bool  input_change_measured = false;
    int32_t skipped             = 0;

    void init(const EasyCacheConfig & cfg, const Denoiser * d);
    bool enabled() const { return initialized && config.enabled; }
    void begin_step(int32_t step_index, float sigma);
    bool before_condition(const void * key, const dv::Tensor<float> & x, dv::Tensor<float> * out,
                          int32_t step_index, float sigma);
    void after_condition(const void * key, const dv::Tensor<float> & x, const dv::Tensor<float> & out);
    void invalidate(const void * key) { cache.erase(key); }
    bool is_step_skipped() const { return enabled() && step.active && step.skip; }
};

// ---- UCache ----

struct UCacheConfig {
    bool  enabled                = false;
    float threshold              = 1.0f;
    float start_percent          = 0.15f;
    float end_percent            = 0.95f;
    float error_decay_rate       = 1.0f;
    bool  use_relative_threshold = true;
    bool  adaptive_threshold     = true;
    float early_step_multiplier  = 0.5f;
    float late_step_multiplier   = 1.5f;
    float smoothing_weight       = 1.6f;
    bool  reset_error_on_compute = true;
};

struct UCacheCacheEntry {
    std::vector<float> diff;
};

struct UCacheState {
    UCacheConfig     config;
    const Denoiser * denoiser    = nullptr;
    bool             initialized = false;
    StepCacheSkeleton step;

    std::unordered_map<const void *, UCacheCacheEntry> cache;
    std::vector<float> prev_input;
    std::vector<float> prev_output;
    float magnitude             = 0.0f;
    float rate                  = 0.0f;
    bool  has_prev_input        = false;
    bool  has_prev_output       = false;
    bool  has_magnitude         = false;
    bool  has_rate              = false;
    float input_change          = 0.0f;
    bool  input_change_measured = false;
    float smoothed_output_change     = 0.0f;
    bool  has_smoothed_output_change = false;
    int32_t computed    = 0;
    int32_t total_steps = 0;  // 0: unknown
    int32_t consecutive = 0;
    float   error       = 0.0f;
    int32_t skipped     = 0;

    void init(const UCacheConfig & cfg, const Denoiser * d);
    bool enabled() const { return initialized && config.enabled; }
    void begin_step(int32_t step_index, float sigma);
    bool before_condition(const void * key, const dv::Tensor<float> & x, dv::Tensor<float> * out,
                          int32_t step_index, float sigma);
    void after_condition(const void * key, const dv::Tensor<float> & x, const dv::Tensor<float> & out);
    void invalidate(const void * key) { cache.erase(key); }
    bool is_step_skipped() const { return enabled() && step.active && step.skip; }
    // The threshold at the current progress (computed / step count); a
    // positive `steps` overrides the step count.
    float get_adaptive_threshold(int32_t steps = 0) const;
};

// ---- CacheDIT ----

struct DBCacheConfig {
    bool    enabled                     = false;
    int32_t Fn_compute_blocks           = 8;
    int32_t Bn_compute_blocks           = 0;
    float   residual_diff_threshold     = 0.08f;
    int32_t max_warmup_steps            = 8;
    int32_t max_cached_steps            = -1;
    int32_t max_continuous_cached_steps = -1;
    float   max_accumulated_residual_diff = -1.0f;
    std::vector<int32_t> steps_computation_mask;  // the parsed SCM mask
    bool    scm_policy_dynamic          = true;
};

struct TaylorSeerConfig {
    bool    enabled            = false;
    int32_t n_derivatives      = 1;
    int32_t max_warmup_steps   = 2;
    int32_t skip_interval_steps = 1;
};

struct CacheDitConditionState {
    struct CacheEntry {
        std::vector<float> diff;
        std::vector<float> prev_input;
        std::vector<float> prev_output;
        bool               has_prev = false;
    };

    DBCacheConfig    config;
    TaylorSeerConfig taylor_config;
    bool             initialized = false;
    StepCacheSkeleton step;
    std::unordered_map<const void *, CacheEntry> cache;
    int32_t skipped = 0;

    void init(const DBCacheConfig & dbcfg, const TaylorSeerConfig & tcfg);
    bool enabled() const { return initialized && (config.enabled || taylor_config.enabled); }
    void begin_step(int32_t step_index, float sigma);
    bool before_condition(const void * key, const dv::Tensor<float> & x, dv::Tensor<float> * out,
                          int32_t step_index, float sigma);
    void after_condition(const void * key, const dv::Tensor<float> & x, const dv::Tensor<float> & out);
    void invalidate(const void * key) { cache.erase(key); }
    bool is_step_skipped() const { return enabled() && step.active && step.skip; }
    // The configured threshold scaled by the Fn and Bn counts.
    float effective_threshold() const;
};

// "1,2,3" → [1, 2, 3]: pieces between commas read as base-10 integers
// (leading white space skipped, anything after the number ignored); a final
// empty piece adds nothing. False, with `error` naming the piece, for an
// empty piece elsewhere or one that does not start with a number.
bool parse_scm_mask(const std::string & text, std::vector<int32_t> & mask, std::string & error);

// ---- the runtime ----

enum SampleCacheMode : int32_t {
    SAMPLE_CACHE_NONE      = 0,
    SAMPLE_CACHE_EASYCACHE = 1,
    SAMPLE_CACHE_UCACHE    = 2,
    SAMPLE_CACHE_CACHEDIT  = 3,
};

struct SampleCacheRuntime {
    int32_t                mode = SAMPLE_CACHE_NONE;  // Spectrum leaves it at none
    EasyCacheState         easycache;
    UCacheState            ucache;
    CacheDitConditionState cachedit;
    SpectrumState          spectrum;

    bool easycache_enabled() const { return mode == SAMPLE_CACHE_EASYCACHE; }
    bool ucache_enabled() const { return mode == SAMPLE_CACHE_UCACHE; }
    bool cachedit_enabled() const { return mode == SAMPLE_CACHE_CACHEDIT; }
    bool spectrum_enabled() const { return spectrum.enabled; }
};

// Chooses and configures the run's mechanism; every refusal is one warning
// and a runtime without cache. `params` and `denoiser` may be null; `sigmas`
// is the run's schedule (steps + 1 entries).
SampleCacheRuntime init_sample_cache_runtime(ModelVersion version, const dv_cache_params_t * params,
                                             const Denoiser * denoiser, const std::vector<float> & sigmas);

// The per-call view of the runtime. A step of 0 or less (the samplers'
// sub-evaluations) switches the cache off for the call.
class SampleStepCacheDispatcher {
  public:
    SampleStepCacheDispatcher(SampleCacheRuntime & runtime, int step, float sigma);

    // True when `out` now holds the cached output and the model must not
    // run for this condition.
    bool before_condition(const void * key, const dv::Tensor<float> & x, dv::Tensor<float> * out);
    // The output of a computed pass (not empty).
    void after_condition(const void * key, const dv::Tensor<float> & x, const dv::Tensor<float> & out);
    // A pass not run at this step: its entry is dropped.
    void invalidate_condition(const void * key);
    bool is_step_skipped() const;

    int     step() const { return step_; }
    int32_t step_index() const { return step_index_; }

  private:
    SampleCacheRuntime & runtime_;
    int                  step_;
    float                sigma_;
    int32_t              step_index_;
};

// The closing line of a run of `steps` sampling steps.
void log_sample_cache_summary(const SampleCacheRuntime & runtime, size_t steps);

} // namespace dv_sample
