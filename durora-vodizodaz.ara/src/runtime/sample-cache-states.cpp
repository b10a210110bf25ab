// The three residual caches: EasyCache, UCache and CacheDIT, over the one
// step skeleton they share (window test, anchor, skip propagation, residual
// storage and application). The measures (mean absolute change, mean
// magnitude, relative change) are single precision except their sums, which
// run in double over fixed blocks (runtime/block_reduce.h): a float
// accumulator would stop absorbing the terms of a video latent's millions of
// elements.

#include "runtime/sample-cache.h"

#include "core/parallel.h"
#include "runtime/block_reduce.h"
#include "runtime/denoiser/denoiser.h"

#include <math.h>

#include <algorithm>

namespace dv_sample {

// Decides, step by step, whether a model call can be replaced by its input plus the residual
// (output minus input) kept from an earlier call. A call first goes to before_condition, which
// through skeleton_before opens the step, fixes one key as the anchor and lets that key alone
// decide; the other keys follow its decision with their own residuals. When the answer is false
// the model runs, and after_condition stores the new residual and, for EasyCache and UCache,
// refreshes the anchor's measures. after_condition reads the step's active flag and the anchor, so
// before_condition must come first. init has to precede both, since it sets the window.
void StepCacheSkeleton::reset() {
    last_step      = -1;
    anchor_pending = true;
    skip           = false;
    active         = false;
    anchor         = nullptr;
}

// Returns true only for a new index, which is the callers' cue to drop per-step measurements. The
// window is half open: with upper 10 and lower 2, sigma 10 is active and sigma 2 is not. The
// anchor is left alone, so the first key seen on an active step keeps that role until the next
// reset.
bool StepCacheSkeleton::begin_step(int32_t step_index, float sigma) {
    // A repeated index must keep skip and active as they are: before_condition calls this for each
    // condition, and clearing skip would lose the anchor's decision for the keys after it.
    if (step_index == last_step) {
        return false;
    }
    last_step = step_index;
    skip      = false;
    active    = sigma <= upper && sigma > lower;  // a NaN sigma is never active
    return true;
}

namespace {

constexpr int64_t kGrain = 65536;

// out = x + residual when the lengths agree; false (out untouched) when
// they do not, so that the caller runs the model instead of handing back
// an output that was never written.
bool apply_residual(const std::vector<float> & residual, const dv::Tensor<float> & x, dv::Tensor<float> * out) {
    // The empty test is separate because an empty residual would match an empty x by length. Only
    // the counts are compared, not the shapes.
    if (residual.empty() || (int64_t) residual.size() != x.numel()) {
        return false;
    }
    // The sum goes into a fresh tensor that is moved at the end, so x is still intact while it is
    // read even if out refers to the same tensor.
    dv::Tensor<float> result(x.shape());
    float * o       = result.data();
    const float * a = x.data();
    const float * r = residual.data();
    dv::parallel_for(0, x.numel(), kGrain, [=](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) {
            o[k] = a[k] + r[k];
        }
    });
    *out = std::move(result);
    return true;
}

// residual = out − x; emptied when the counts differ; unchanged when either
// is empty.
void store_residual(std::vector<float> & residual, const dv::Tensor<float> & x, const dv::Tensor<float> & out) {
    if (x.empty() || out.empty()) {
        return;
    }
    if (x.numel() != out.numel()) {
        // Emptying makes residual_of and apply_residual treat the entry as absent, so a residual
        // from an older shape cannot be added later.
        residual.clear();
        return;
    }
    residual.resize((size_t) x.numel());
    float * r        = residual.data();
    const float * xv = x.data();
    const float * ov = out.data();
    dv::parallel_for(0, x.numel(), kGrain, [=](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) {
            r[k] = ov[k] - xv[k];
        }
    });
}

void copy_into(std::vector<float> & dst, const float * src, size_t n) {
    dst.resize(n);
    float * d = dst.data();
    dv::parallel_for(0, (int64_t) n, kGrain, [=](int64_t b, int64_t e) { std::copy(src + b, src + e, d + b); });
}

// Σ|a − b| / n over the first n elements (n > 0); the sum in double.
float mean_abs_diff(const float * a, const float * b, size_t n) {
    double s[1];
    dv::reduce::block_reduce<1>((int64_t) n, s, [=](int64_t lo, int64_t hi, double * acc) {
        acc[0] += dv::reduce::sum8(lo, hi, [=](int64_t k) { return (double) fabsf(a[k] - b[k]); });
    });
    return (float) s[0] / (float) n;
}

// Like mean_abs_diff this needs n > 0, as 0 / 0 would give NaN; after_condition returns on an
// empty x before it gets here.
float mean_abs(const float * a, size_t n) {
    double s[1];
    dv::reduce::block_reduce<1>((int64_t) n, s, [=](int64_t lo, int64_t hi, double * acc) {
        acc[0] += dv::reduce::sum8(lo, hi, [=](int64_t k) { return (double) fabsf(a[k]); });
    });
    return (float) s[0] / (float) n;
}

// The window bound of a fraction of the run, placed by the denoiser.
float window_bound(const Denoiser * d, float p) {
    // Begins at the largest sigma: FLT_MAX lets every finite sigma pass the upper test. Between
    // the two ends a fraction becomes a time, so 0.25 asks for the sigma at 0.75 * 999 = 749.25.
    if (p <= 0.0f) {
        return FLT_MAX;
    }
    // The lower test is strict, so a bound of 0 admits every positive sigma but not 0 itself.
    if (p >= 1.0f) {
        return 0.0f;
    }
    return d->t_to_sigma((1.0f - p) * 999.0f);
}

// The part of before_condition every residual cache shares. `decide` runs
// for the anchor on an active step not yet decided and returns true when
// the step is to be skipped (it has then marked the skip and applied the
// residual).
template <typename State, typename Decide>
bool skeleton_before(State & s, const void * key, const dv::Tensor<float> & x, dv::Tensor<float> * out,
                     int32_t step_index, float sigma, Decide && decide) {
    // From here on false means that the caller must run the model, and true that out has been
    // written.
    if (key == nullptr || out == nullptr || step_index < 0 || !s.enabled()) {
        return false;
    }
    // This goes through the state's own begin_step, not the skeleton's, so that EasyCache and
    // UCache also clear their input measurement on a new step.
    s.begin_step(step_index, sigma);
    if (!s.step.active) {
        return false;
    }
    // Taken only after the active test, so the anchor is the first key met inside the window, not
    // the first key of the run.
    if (s.step.anchor_pending) {
        s.step.anchor         = key;
        s.step.anchor_pending = false;
    }
    // The decision is already made for this step. Each key uses its own residual; one that has
    // none of the right length is still computed, even though the step counts as skipped.
    if (s.step.skip) {
        auto it = s.cache.find(key);
        return it != s.cache.end() && apply_residual(it->second.diff, x, out);
    }
    // A key other than the anchor never decides. One that arrives before the anchor in a step is
    // therefore computed, whatever the anchor decides afterwards.
    if (key != s.step.anchor) {
        return false;
    }
    return decide();
}

// Looks up with find, so asking about an unknown key adds no empty entry. The result points into
// the cache entry and is only good while that entry exists.
template <typename Map>
const std::vector<float> * residual_of(const Map & cache, const void * key) {
    auto it = cache.find(key);
    if (it == cache.end() || it->second.diff.empty()) {
        return nullptr;
    }
    return &it->second.diff;
}

} // namespace

// ---- EasyCache ----

void EasyCacheState::init(const EasyCacheConfig & cfg, const Denoiser * d) {
    config      = cfg;
    denoiser    = d;
    // Without a denoiser the window fractions cannot be turned into sigmas, so the cache stays
    // off.
    initialized = d != nullptr && cfg.enabled;
    step.reset();
    cache.clear();
    prev_input.clear();
    prev_output.clear();
    magnitude = rate = estimate = input_change = 0.0f;
    has_prev_input = has_prev_output = has_magnitude = has_rate = input_change_measured = false;
    skipped    = 0;
    // step.reset does not touch the bounds, so they are set here to the widest window before the
    // configured one replaces them.
    step.upper = FLT_MAX;
    step.lower = 0.0f;
    if (initialized) {
        // Sigma falls as the run advances, so the start fraction gives the upper bound and the end
        // fraction the lower.
        step.upper = window_bound(d, config.start_percent);
        step.lower = window_bound(d, config.end_percent);
    }
}

void EasyCacheState::begin_step(int32_t step_index, float sigma) {
    if (step.begin_step(step_index, sigma)) {
        // An input change belongs to one step; left set, it could be paired with a later step's
        // output change and give a wrong rate.
        input_change_measured = false;
    }
}

// Predicts the relative output change as input_change * rate / magnitude and adds it up over
// skipped steps. With threshold 0.2, rate 1.5, magnitude 1 and an input change of 0.1, the
// estimate becomes 0.15 and the step is skipped; another 0.1 makes it 0.30, so the model runs and
// the sum restarts at 0.
bool EasyCacheState::before_condition(const void * key, const dv::Tensor<float> & x, dv::Tensor<float> * out,
                                      int32_t step_index, float sigma) {
    return skeleton_before(*this, key, x, out, step_index, sigma, [&]() {
        const std::vector<float> * residual = residual_of(cache, key);
        const size_t n = (size_t) x.numel();
        // The size test also protects the comparison below, which reads n elements from both
        // buffers.
        if (!has_prev_input || !has_prev_output || residual == nullptr || n != prev_input.size() || n == 0) {
            return false;
        }
        input_change          = mean_abs_diff(x.data(), prev_input.data(), n);
        // Set before the checks that follow, because after_condition needs this measurement to
        // learn the first rate even when no skip is possible yet.
        input_change_measured = true;
        // The first computed step supplies the previous input and output, the second the rate, so
        // the third active step is the earliest that can be skipped. An unchanged input is
        // computed, not skipped.
        if (!has_magnitude || !has_rate || input_change <= 0.0f || magnitude <= 0.0f) {
            return false;
        }
        estimate = estimate + input_change * rate / magnitude;
        // The comparison is strict, so a threshold of 0 never skips. The skip is marked only once
        // apply_residual has written out; otherwise the other keys would follow a decision that
        // failed.
        if (config.threshold > estimate && apply_residual(*residual, x, out)) {
            step.skip = true;
            ++skipped;
            return true;
        }
        estimate = 0.0f;
        return false;
    });
}

void EasyCacheState::after_condition(const void * key, const dv::Tensor<float> & x, const dv::Tensor<float> & out) {
    if (key == nullptr || !enabled() || !step.active) {
        return;
    }
    // Stored for every key, before the anchor test, because the other conditions need a residual
    // of their own to follow a skip.
    store_residual(cache[key].diff, x, out);
    if (key != step.anchor || x.empty() || out.empty()) {
        return;
    }
    const size_t n = (size_t) x.numel();
    copy_into(prev_input, x.data(), n);
    has_prev_input = true;
    // An output shorter than the input is kept only in part. kept is then below n, the magnitude
    // becomes 0 and has_magnitude goes false, which blocks skipping until a full output arrives.
    const size_t kept = std::min(n, (size_t) out.numel());
    float output_change = 0.0f;
    if (has_prev_output && prev_output.size() == n && kept == n) {
        // Has to run before prev_output is overwritten below, or the change would always be 0.
        output_change = mean_abs_diff(out.data(), prev_output.data(), n);
    }
    copy_into(prev_output, out.data(), kept);
    has_prev_output = true;
    magnitude       = kept == n ? mean_abs(prev_output.data(), n) : 0.0f;
    has_magnitude   = magnitude > 0.0f;
    // The rate is output change per input change: 0.15 over 0.1 gives 1.5. When a test fails, the
    // earlier rate stays in use; the finite test keeps out a quotient that overflowed on a tiny
    // input change.
    if (input_change_measured && input_change > 0.0f && output_change > 0.0f &&
        std::isfinite(output_change / input_change)) {
        rate     = output_change / input_change;
        has_rate = true;
    }
    estimate              = 0.0f;
    input_change_measured = false;
}

// ---- UCache ----

void UCacheState::init(const UCacheConfig & cfg, const Denoiser * d) {
    config      = cfg;
    denoiser    = d;
    initialized = d != nullptr && cfg.enabled;
    step.reset();
    cache.clear();
    prev_input.clear();
    prev_output.clear();
    magnitude = rate = input_change = smoothed_output_change = error = 0.0f;
    has_prev_input = has_prev_output = has_magnitude = has_rate = input_change_measured = false;
    has_smoothed_output_change = false;
    // total_steps returns to 0 here, meaning unknown, so a caller that knows the count must set it
    // after init. The same holds for bounds taken from a schedule.
    computed = total_steps = consecutive = skipped = 0;
    step.upper = FLT_MAX;
    step.lower = 0.0f;
    if (initialized) {
        step.upper = window_bound(d, config.start_percent);
        step.lower = window_bound(d, config.end_percent);
    }
}

void UCacheState::begin_step(int32_t step_index, float sigma) {
    if (step.begin_step(step_index, sigma)) {
        input_change_measured = false;
    }
}

float UCacheState::get_adaptive_threshold(int32_t steps) const {
    float t = config.threshold;
    if (!config.adaptive_threshold) {
        return t;
    }
    int32_t count = steps > 0 ? steps : total_steps;
    // With no known total the count is assumed to be at least 20 or twice the computed steps: 3
    // give 3 / 20, 11 give 11 / 22. Progress then never passes 0.5, so the late multiplier is not
    // reached.
    if (count <= 0) {
        count = 2 * computed >= 21 ? 2 * computed : 20;
    }
    float progress = (float) computed / (float) count;
    progress       = std::min(1.0f, std::max(0.0f, progress));
    if (progress < 0.2f) {
        t *= config.early_step_multiplier;
    } else if (progress > 0.8f) {
        t *= config.late_step_multiplier;
    }
    return t;
}

bool UCacheState::before_condition(const void * key, const dv::Tensor<float> & x, dv::Tensor<float> * out,
                                   int32_t step_index, float sigma) {
    return skeleton_before(*this, key, x, out, step_index, sigma, [&]() {
        const std::vector<float> * residual = residual_of(cache, key);
        const size_t n = (size_t) x.numel();
        if (!has_prev_input || !has_prev_output || residual == nullptr || n != prev_input.size() || n == 0) {
            return false;
        }
        input_change          = mean_abs_diff(x.data(), prev_input.data(), n);
        input_change_measured = true;
        if (!has_magnitude || !has_rate || input_change <= 0.0f || magnitude <= 0.0f) {
            return false;
        }
        // The predicted absolute change of the output, from the last learned rate.
        float e = input_change * rate;
        // Divides by the geometric mean of the output's magnitude and its scaled usual change.
        // With magnitude 1, smoothed change 0.1 and weight 1.6 the divisor is sqrt(0.16) = 0.4, so
        // 0.08 becomes 0.2. The 1e-6 floors keep the divisor above 0.
        if (config.use_relative_threshold) {
            const float a = std::max(1e-6f, magnitude);
            const float b = has_smoothed_output_change
                                ? std::max(1e-6f, std::max(config.smoothing_weight, 1.0f) * smoothed_output_change)
                                : a;
            e = e / sqrtf(a * b);
        }
        // Each skip in a row weighs the next prediction half a unit more. With decay 1 and e = 0.1
        // throughout, the error runs 0.1, 0.25, 0.45. A decay below 1 fades older terms first.
        error = error * config.error_decay_rate + (1.0f + 0.5f * (float) consecutive) * e;
        float t = get_adaptive_threshold(0);
        // In absolute mode the error is in output units, so the threshold is scaled by the
        // magnitude to match.
        if (!config.use_relative_threshold && magnitude > 0.0f) {
            t *= magnitude;
        }
        if (t > error && apply_residual(*residual, x, out)) {
            step.skip = true;
            ++skipped;
            ++consecutive;
            return true;
        }
        // Without this flag the error carries into the next step and shrinks only through the
        // decay; after_condition does not clear it.
        if (config.reset_error_on_compute) {
            error = 0.0f;
        }
        return false;
    });
}

void UCacheState::after_condition(const void * key, const dv::Tensor<float> & x, const dv::Tensor<float> & out) {
    if (key == nullptr || !enabled() || !step.active) {
        return;
    }
    store_residual(cache[key].diff, x, out);
    if (key != step.anchor || x.empty() || out.empty()) {
        return;
    }
    // Reached only for the anchor, so it counts steps, not model calls; it drives the progress in
    // get_adaptive_threshold.
    ++computed;
    consecutive    = 0;
    const size_t n = (size_t) x.numel();
    copy_into(prev_input, x.data(), n);
    has_prev_input    = true;
    const size_t kept = std::min(n, (size_t) out.numel());
    float output_change = 0.0f;
    if (has_prev_output && prev_output.size() == n && kept == n) {
        output_change = mean_abs_diff(out.data(), prev_output.data(), n);
    }
    const bool change_valid = output_change > 0.0f && std::isfinite(output_change);
    if (change_valid) {
        // The first valid change seeds the average; later ones move it by a fifth, so 0.1 followed
        // by 0.2 gives 0.12.
        smoothed_output_change = has_smoothed_output_change ? 0.8f * smoothed_output_change + 0.2f * output_change
                                                            : output_change;
        has_smoothed_output_change = true;
    }
    copy_into(prev_output, out.data(), kept);
    has_prev_output = true;
    magnitude       = kept == n ? mean_abs(prev_output.data(), n) : 0.0f;
    has_magnitude   = magnitude > 0.0f;
    if (input_change_measured && change_valid && input_change > 0.0f &&
        std::isfinite(output_change / input_change)) {
        rate     = output_change / input_change;
        has_rate = true;
    }
    input_change_measured = false;
}

// ---- CacheDIT ----

void CacheDitConditionState::init(const DBCacheConfig & dbcfg, const TaylorSeerConfig & tcfg) {
    config        = dbcfg;
    taylor_config = tcfg;
    // Either configuration is enough to turn the state on. No denoiser is involved, so the window
    // stays fully open until the caller narrows it.
    initialized   = dbcfg.enabled || tcfg.enabled;
    step.reset();
    step.upper = FLT_MAX;
    step.lower = 0.0f;
    skipped    = 0;
    cache.clear();
}

void CacheDitConditionState::begin_step(int32_t step_index, float sigma) { step.begin_step(step_index, sigma); }

// A positive Fn of 8 is neutral; 16 gives a factor of 1.16, capped at 2. Bn only tightens: 4 gives
// 0.88, and from 17 on the floor of 0.5 holds. A threshold of 0.08 with Fn 16 and Bn 4 becomes
// about 0.0817. Zero or negative counts change nothing.
float CacheDitConditionState::effective_threshold() const {
    float t = config.residual_diff_threshold;
    if (config.Fn_compute_blocks > 0) {
        const float f = 1.0f + 0.02f * (float) (config.Fn_compute_blocks - 8);
        t *= std::min(2.0f, std::max(0.5f, f));
    }
    if (config.Bn_compute_blocks > 0) {
        const float f = 1.0f - 0.03f * (float) config.Bn_compute_blocks;
        t *= std::min(1.0f, std::max(0.5f, f));
    }
    return t;
}

bool CacheDitConditionState::before_condition(const void * key, const dv::Tensor<float> & x, dv::Tensor<float> * out,
                                              int32_t step_index, float sigma) {
    return skeleton_before(*this, key, x, out, step_index, sigma, [&]() {
        auto it = cache.find(key);
        const size_t n = (size_t) x.numel();
        // Previous inputs are kept per key here, and the size must match because the sums below
        // read n elements of both.
        if (it == cache.end() || !it->second.has_prev || it->second.prev_input.size() != n) {
            return false;
        }
        float d = 0.0f;
        if (n > 0) {
            const float * prev = it->second.prev_input.data();
            const float * xv   = x.data();
            // Both sums come from one reduction: the absolute change and the size of the previous
            // input. For prev {1, 3} and x {1.1, 2.9} that is 0.2 / 4 = 0.05.
            double sums[2];
            dv::reduce::block_reduce<2>((int64_t) n, sums, [=](int64_t lo, int64_t hi, double * acc) {
                acc[0] += dv::reduce::sum8(lo, hi, [=](int64_t k) { return (double) fabsf(prev[k] - xv[k]); });
                acc[1] += dv::reduce::sum8(lo, hi, [=](int64_t k) { return (double) fabsf(prev[k]); });
            });
            const float diff = (float) sums[0];
            const float base = (float) sums[1];
            // The small term avoids a division by zero when the previous input is all zeros.
            d = diff / (base + 1e-6f);
        }
        // Nothing accumulates over skips: the distance is taken from the last input recorded by
        // after_condition, so it grows by itself as x drifts away.
        if (effective_threshold() > d && apply_residual(it->second.diff, x, out)) {
            step.skip = true;
            ++skipped;
            return true;
        }
        return false;
    });
}

void CacheDitConditionState::after_condition(const void * key, const dv::Tensor<float> & x,
                                             const dv::Tensor<float> & out) {
    if (key == nullptr || !enabled() || !step.active) {
        return;
    }
    CacheEntry & e = cache[key];
    // Unusable sizes drop the stored input, so this key cannot start a skip until a good call. The
    // residual is dropped only on a count mismatch; after an empty tensor it survives, and the key
    // can still follow the anchor with it.
    if (x.empty() || out.empty() || x.numel() != out.numel()) {
        e.prev_input.clear();
        e.prev_output.clear();
        e.has_prev = false;
        if (!x.empty() && !out.empty()) {
            e.diff.clear();
        }
        return;
    }
    store_residual(e.diff, x, out);
    copy_into(e.prev_input, x.data(), (size_t) x.numel());
    copy_into(e.prev_output, out.data(), (size_t) out.numel());
    e.has_prev = true;
}

} // namespace dv_sample
