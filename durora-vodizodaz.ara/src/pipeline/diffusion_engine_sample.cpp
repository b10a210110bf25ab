// One sampling pass of the engine: the per-step timesteps and scalings, the
// model evaluations of the conditions (one by one or batched), guidance,
// masks, step caches, previews, progress and cancellation.
#include "pipeline/diffusion_engine.h"

#include "core/log.h"
#include "core/parallel.h"
#include "core/shape_ops.h"
#include "core/tensor_ops.h"
#include "model/diffusion/control_net.h"
#include "runtime/denoiser/sampling.h"
#include "runtime/guidance.h"
#include "runtime/sample-cache.h"

#include "dade.h"

#include <math.h>
#include <string.h>

#include <limits>
#include <optional>
#include <string>

namespace {

// The tolerance is absolute, so 1.000005 counts as 1 while 1.0001 does not. A NaN compares false,
// which keeps the guidance evaluations that depend on this test running instead of skipped.
bool near(float a, float b) {
    return fabsf(a - b) < 1e-5f;
}

// A condition counts as present as soon as one of its tensors holds data. The lists are searched
// tensor by tensor, because a list that contains nothing but empty tensors still has a non-zero
// size. The sampling pass uses this to decide whether the negative and image evaluations exist at
// all.
bool condition_empty(const DiffusionCondition & c) {
    auto list_empty = [](const std::vector<dv::Tensor<float>> & l) {
        for (const auto & t : l) {
            if (!t.empty()) {
                return false;
            }
        }
        return true;
    };
    for (const auto & e : c.c_placed_embeds) {
        if (!e.second.empty()) {
            return false;
        }
    }
    return c.c_crossattn.empty() && c.c_vector.empty() && c.c_concat.empty() && c.c_aux_ids.empty() &&
           c.c_aux_weights.empty() && c.c_input_ids.empty() && c.c_ids_b.empty() && c.c_ids_c.empty() &&
           c.c_ids_d.empty() && list_empty(c.c_ref_latents) && list_empty(c.c_extra_tensors) &&
           list_empty(c.c_contexts);
}

// Runners only read their inputs; the record's pointers are not const.
template <typename T> dv::Tensor<T> * given(const dv::Tensor<T> & t) {
    // An empty tensor becomes a null pointer, the form in which an absent input reaches a runner.
    // The result points at the caller's tensor, so that tensor has to outlive the evaluation.
    return t.empty() ? nullptr : const_cast<dv::Tensor<T> *>(&t);
}
// Unlike given, this yields a non-null pointer even for an empty container, so whoever reads it
// has to look at the size.
template <typename T> T * given_ptr(const T & t) {
    return const_cast<T *>(&t);
}
dv::Tensor<float> * first_of(const std::vector<dv::Tensor<float>> & l) {
    // Null stands for an empty list only; a first tensor that is itself empty still comes back as
    // a non-null pointer.
    return l.empty() ? nullptr : const_cast<dv::Tensor<float> *>(&l.front());
}

// d <- mask·d + (1 − mask)·x0, each product rounded on its own.
void blend_mask(dv::Tensor<float> & d, const dv::Tensor<float> & mask, const dv::Tensor<float> & x0) {
    // With equal shapes the blend runs in place and in parallel over flat indices. For example d =
    // 2, mask = 0.25 and x0 = 4 give 0.5 + 3 = 3.5; a mask of 1 keeps d and a mask of 0 takes x0.
    if (d.shape() == mask.shape() && d.shape() == x0.shape()) {
        float * __restrict       o = d.data();
        const float * __restrict m = mask.data();
        const float * __restrict z = x0.data();
        dv::parallel_for(0, d.numel(), 65536, [=](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const float a = o[i] * m[i];
                const float b = z[i] * (1.0f - m[i]);
                o[i]          = a + b;
            }
        });
        return;
    }
    // shapes that broadcast onto the latent
    dv::Tensor<float> inv = mask;
    // The inversion works on a copy, because the caller's mask is read again at later steps.
    for (float & v : inv.values()) {
        v = 1.0f - v;
    }
    d = d * mask + x0 * inv;
}

// out <- x·s elementwise, in out's storage when it already has x's shape.
void scale_into(dv::Tensor<float> & out, const dv::Tensor<float> & x, float s) {
    if (out.shape() != x.shape()) {
        out = dv::Tensor<float>(x.shape());
    }
    float * __restrict       o = out.data();
    const float * __restrict a = x.data();
    dv::parallel_for(0, x.numel(), 65536, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            o[i] = a[i] * s;
        }
    });
}

// out <- x twice along x's last dimension (the two copies one after the
// other in memory), in out's storage when its shape already fits.
void twice_into(dv::Tensor<float> & out, const dv::Tensor<float> & x) {
    // The last dimension varies slowest in memory, which is why doubling it amounts to two plain
    // copies: {64, 64, 4, 1} becomes {64, 64, 4, 2}. x needs at least one dimension, since back()
    // is taken without a check.
    std::vector<int64_t> shape = x.shape();
    shape.back() *= 2;
    if (out.shape() != shape) {
        out = dv::Tensor<float>(std::move(shape));
    }
    const size_t bytes = (size_t) x.numel() * sizeof(float);
    memcpy(out.data(), x.data(), bytes);
    memcpy(out.data() + x.numel(), x.data(), bytes);
}

// out <- x·s twice along x's last dimension, as twice_into of x·s.
void scaled_twice_into(dv::Tensor<float> & out, const dv::Tensor<float> & x, float s) {
    std::vector<int64_t> shape = x.shape();
    shape.back() *= 2;
    if (out.shape() != shape) {
        out = dv::Tensor<float>(std::move(shape));
    }
    const int64_t            n  = x.numel();
    float * __restrict       lo = out.data();
    float * __restrict       hi = out.data() + n;
    const float * __restrict a  = x.data();
    // Each product is computed once and stored in both halves, so the two inputs of a batch are
    // bit for bit the same.
    dv::parallel_for(0, n, 65536, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const float v = a[i] * s;
            lo[i]         = v;
            hi[i]         = v;
        }
    });
}

// d <- D_raw·c_out + x·c_skip, then mask·d + (1 − mask)·x0 when a mask is
// given (all four of one shape): one pass, each product rounded on its own.
void denoised_into(dv::Tensor<float> & d, const dv::Tensor<float> & x, float c_out, float c_skip,
                   const dv::Tensor<float> * mask, const dv::Tensor<float> * x0) {
    float * __restrict       pd = d.data();
    const float * __restrict px = x.data();
    if (mask == nullptr) {
        dv::parallel_for(0, d.numel(), 65536, [=](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const float a = pd[i] * c_out;
                const float b = px[i] * c_skip;
                pd[i]         = a + b;
            }
        });
        return;
    }
    // A mask requires x0 as well: both pointers are followed here, and the loop uses d's flat
    // index for all four tensors. Callers compare the shapes first and take scaled_sum or
    // blend_mask when they differ.
    const float * __restrict m = mask->data();
    const float * __restrict z = x0->data();
    dv::parallel_for(0, d.numel(), 65536, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const float a    = pd[i] * c_out;
            const float b    = px[i] * c_skip;
            const float v    = a + b;
            const float kept = v * m[i];
            const float orig = z[i] * (1.0f - m[i]);
            pd[i]            = kept + orig;
        }
    });
}

// a·s + b·t through the tensor operators, for shapes that only broadcast.
dv::Tensor<float> scaled_sum(dv::Tensor<float> a, float s, const dv::Tensor<float> & b, float t) {
    // b is copied because the scaling happens in place; a arrives by value and can be scaled
    // directly.
    dv::Tensor<float> bt = b;
    a *= s;
    bt *= t;
    return a + bt;
}

// Scope guard that calls runner_end when it goes out of scope, on early returns and exceptions as
// well as at the normal end. It holds a raw pointer and owns nothing; a null runner makes it do
// nothing.
struct RunnerEnd {
    DADERunner * runner;
    ~RunnerEnd() {
        if (runner != nullptr) {
            runner->runner_end();
        }
    }
};

} // namespace

// Adds just under one half with the sign of v, then drops the fraction: 2.5 gives 3 and -2.5 gives
// -3. With exactly 0.5f, the largest float below one half would be rounded up to 1 by the addition
// itself; with this constant it stays 0.
float round_half_away(float v) {
    return truncf(v + copysignf(0.49999997f, v));
}

// Joins a positive and a negative tensor into a batch of two, the positive one first. An empty
// result means that the two cannot be batched, and evaluate_two_conditions then gives up so that
// the conditions run one by one.
dv::Tensor<float> batch_two_condition_tensors(const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
    if (a.empty() || b.empty() || a.dim() != b.dim()) {
        return dv::Tensor<float>();
    }
    if (a.dim() == 1) {
        if (a.shape(0) != b.shape(0)) {
            return dv::Tensor<float>();
        }
        std::vector<float> v = a.values();
        // A plain vector has no batch dimension to join along, so one is added: two tensors of
        // shape {1280} become {1280, 2}, with b's values after a's.
        v.insert(v.end(), b.values().begin(), b.values().end());
        return dv::Tensor<float>({ a.shape(0), 2 }, std::move(v));
    }
    // The last dimension is left out of the comparison because it is the one being joined, and
    // there the sizes add up. Any other difference, such as two prompts with different token
    // counts, makes the pair unbatchable.
    for (int64_t d = 0; d + 1 < a.dim(); ++d) {
        if (a.shape((size_t) d) != b.shape((size_t) d)) {
            return dv::Tensor<float>();
        }
    }
    return dv::ops::concat(a, b, (size_t) a.dim() - 1);
}

// ---------------------------------------------------------------------------
// Timesteps, scalings and progress
// ---------------------------------------------------------------------------

std::vector<float> ZeziriZereduvivDADE::prepare_sample_timesteps(float sigma, int shifted_timestep) const {
    const float t = denoiser->sigma_to_t(sigma);
    if (shifted_timestep > 0) {
        // The schedule's 0 to 1000 range is squeezed into 0 to shifted_timestep. With
        // shifted_timestep = 250 and t = 999 the product is 249.75, which rounds to 250.
        float s = round_half_away(((float) shifted_timestep / 1000.0f) * t);
        s       = std::min(std::max(s, 0.0f), 999.0f);
        LOG_DEBUG("shifting timestep from %.2f to %lld (sigma: %.4f)", (double) t, (long long) s, (double) sigma);
        // A shifted timestep is returned as it is and bypasses the model's own timestep mapping
        // below.
        return { s };
    }
    // Each model family expects its own timestep convention. For t = 250 the cases give 0.25,
    // 0.75, 750 and 250 in this order.
    switch (model_version_traits(version).timestep_map) {
        case TimestepMap::T_OVER_1000: return { t / 1000.0f };
        case TimestepMap::ONE_MINUS_T_OVER_1000: return { t / -1000.0f + 1.0f };
        case TimestepMap::THOUSAND_MINUS_T: return { 1000.0f - t };
        case TimestepMap::T: break;
    }
    return { t };
}

std::vector<float> ZeziriZereduvivDADE::process_timesteps(const std::vector<float> & timesteps,
                                                          const dv::Tensor<float> & latent,
                                                          const dv::Tensor<float> & denoise_mask, int step) const {
    if (auto sefi = std::dynamic_pointer_cast<SefiFlowDenoiser>(denoiser)) {
        // Steps count from 1, so step 3 reads entry 2. Zero and negative steps fall back to the
        // first entry.
        size_t i = step > 0 ? (size_t) (step - 1) : 0;
        if (sefi->lag_timesteps.empty() || sefi->lead_timesteps.empty()) {
            return timesteps;
        }
        // The two lists may differ in length; the index is held within the shorter one so that
        // both reads stay in range. Neither list is empty here, so subtracting 1 cannot wrap
        // around.
        i = std::min(i, std::min(sefi->lag_timesteps.size(), sefi->lead_timesteps.size()) - 1);
        return { sefi->lead_timesteps[i], sefi->lag_timesteps[i] };
    }
    const std::string desc = diffusion_model != nullptr ? diffusion_model->get_desc() : std::string();
    if ((desc == "Wan2.2-TI2V-5B" || desc == "Wan2.2-S2V-14B") && latent.dim() >= 3 && !timesteps.empty()) {
        const int64_t      frames = latent.shape(2);
        // These models take one timestep per latent frame. Each frame starts out with the step's
        // common value, and masked frames are lowered below.
        std::vector<float> out((size_t) frames, timesteps[0]);
        if (desc == "Wan2.2-TI2V-5B" && !denoise_mask.empty() && denoise_mask.dim() >= 4 &&
            denoise_mask.shape(2) == frames && frames > 0) {
            for (int64_t i = 0; i < frames; ++i) {
                std::vector<int64_t> at = denoise_mask.dim() == 5 ? std::vector<int64_t>{ 0, 0, i, 0, 0 }
                                                                  : std::vector<int64_t>{ 0, 0, i, 0 };
                // A frame is judged by the first element of its mask alone. A zero there means
                // that the frame keeps its original latent, so the model is told timestep 0, as
                // for a frame without noise.
                if (denoise_mask[denoise_mask.offset_of(at)] == 0.0f) {
                    out[(size_t) i] = 0.0f;
                }
            }
        }
        return out;
    }
    return timesteps;
}

// Spreads the step's timestep over the latent positions in proportion to the mask. Where the mask
// is missing or does not fit the latent, the timesteps come back unchanged, so callers have to
// cope with either one value or n0·n1·n2 of them.
std::vector<float> ZeziriZereduvivDADE::process_ltxav_video_timesteps(const std::vector<float> & timesteps,
                                                                      const dv::Tensor<float> & latent,
                                                                      const dv::Tensor<float> & denoise_mask) const {
    if (timesteps.empty()) {
        return {};
    }
    if (denoise_mask.empty() || latent.dim() < 4 || denoise_mask.dim() < 4) {
        return timesteps;
    }
    if (latent.shape(0) == denoise_mask.shape(0) && latent.shape(1) == denoise_mask.shape(1) &&
        latent.shape(2) == denoise_mask.shape(2) && denoise_mask.shape(3) > 0) {
        const int64_t n0 = latent.shape(0), n1 = latent.shape(1), n2 = latent.shape(2);
        std::vector<float> out((size_t) (n0 * n1 * n2));
        for (int64_t i2 = 0; i2 < n2; ++i2) {
            for (int64_t i1 = 0; i1 < n1; ++i1) {
                for (int64_t i0 = 0; i0 < n0; ++i0) {
                    // Only index 0 of the fourth dimension is read, so the result holds one value
                    // per position whatever the size of that dimension. With a timestep of 0.8, a
                    // mask value of 0.5 gives 0.4 and a mask value of 0 gives 0.
                    std::vector<int64_t> at = { i0, i1, i2, 0 };
                    if (denoise_mask.dim() == 5) {
                        at.push_back(0);
                    }
                    out[(size_t) (i0 + n0 * (i1 + n1 * i2))] = denoise_mask[denoise_mask.offset_of(at)] * timesteps[0];
                }
            }
        }
        return out;
    }
    LOG_WARN("unexpected LTXAV denoise mask shape for timestep processing");
    return timesteps;
}

// Replaces c_skip and c_out with values that suit the shifted timestep, while the model input
// stays scaled by the c_in of the real sigma. Without a shift, or without timesteps, the caller's
// values are left untouched.
void ZeziriZereduvivDADE::adjust_sample_step_scalings(int shifted_timestep, const std::vector<float> & timesteps,
                                                      float c_in, float * c_skip, float * c_out) const {
    DADE_ASSERT(c_skip != nullptr);
    DADE_ASSERT(c_out != nullptr);
    if (shifted_timestep < 1 || timesteps.empty()) {
        return;
    }
    const float              ts    = round_half_away(timesteps[0]);
    const float              sigma = denoiser->t_to_sigma(ts);
    // The order is skip, out, in. The input x·c_in is what the shifted sigma would produce from
    // x·c_in/s[2], so the skip term has to use that latent too. With c_in = 0.1, s[0] = 1 and s[2]
    // = 0.5, c_skip becomes 0.2. s[2] must not be zero.
    const std::vector<float> s     = denoiser->get_scalings(sigma);
    DADE_ASSERT(s.size() == 3);
    *c_skip = (c_in * s[0]) / s[2];
    *c_out  = s[1];
}

namespace {

// Tells whether this evaluation finishes a step. Positive numbers do; 0 does not; a negative
// number does only if it is the last step and the schedule ends at sigma 0. With 20 steps, -20 can
// finish and -5 cannot. Widening before the negation keeps the smallest int from overflowing.
bool completes_step(int step, size_t steps, bool last_sigma_zero) {
    return step >= 1 || (step < 0 && (size_t) (-(int64_t) step) == steps && last_sigma_zero);
}

// Shows the progress bar with the time since the previous finished step, then moves the caller's
// clock forward. Without a clock the duration is shown as 0.
void progress_since(int step, size_t steps, int64_t * last_time) {
    const int64_t now = dade_time_us();
    const int     k   = step < 0 ? -step : step;
    if (last_time == nullptr) {
        pretty_progress(k, (int) steps, 0.0f);
        return;
    }
    // The clock runs in microseconds. A value below 1 means that no start time was set, and the
    // duration is then 0 instead of the time since the clock's own origin.
    const float seconds = *last_time >= 1 ? (float) (now - *last_time) / 1000000.0f : 0.0f;
    pretty_progress(k, (int) steps, seconds);
    *last_time = now;
}

} // namespace

void ZeziriZereduvivDADE::report_sample_progress(int step, size_t steps, bool last_sigma_zero,
                                                 int64_t * last_time) const {
    if (!completes_step(step, steps, last_sigma_zero)) {
        return;
    }
    progress_since(step, steps, last_time);
}

// Runs the control network for one condition and leaves its outputs in controls. The list is empty
// without a hint, without a network or after a failed run, so a failure is logged and the step
// goes on without control instead of aborting.
void ZeziriZereduvivDADE::compute_sample_controls(const dv::Tensor<float> & control_hint, const dv::Tensor<float> & x,
                                                  const dv::Tensor<float> & timesteps, const DiffusionCondition & cond,
                                                  std::vector<dv::Tensor<float>> * controls) {
    DADE_ASSERT(controls != nullptr);
    // Clearing first keeps the outputs of an earlier step or condition from being reused when one
    // of the returns below is taken.
    controls->clear();
    if (control_hint.empty() || control_net == nullptr) {
        return;
    }
    std::optional<std::vector<dv::Tensor<float>>> result =
        control_net->compute(n_threads, x, control_hint, timesteps, cond.c_crossattn, cond.c_vector);
    if (!result) {
        LOG_ERROR("controlnet compute failed");
        return;
    }
    *controls = std::move(*result);
}

// ---------------------------------------------------------------------------
// The pass
// ---------------------------------------------------------------------------

dv::Tensor<float> ZeziriZereduvivDADE::sample(
    std::shared_ptr<DiffusionModelRunner> & runner, bool inverse_noise_scaling, const dv::Tensor<float> & init_latent,
    dv::Tensor<float> noise, const DiffusionCondition & cond, const DiffusionCondition & uncond,
    const DiffusionCondition & img_cond, const dv::Tensor<float> & control_hint, float control_strength,
    const dv_guidance_params_t & guidance, float eta, int shifted_timestep, sample_method_t method, bool is_flow,
    const char * extra_sample_args, const std::vector<float> & sigmas, const std::vector<dv::Tensor<float>> & ref_latents,
    const RefImageParams & ref_image_params, const dv::Tensor<float> & denoise_mask,
    const dv::Tensor<float> & vace_context, float vace_strength, int num_audio_latents, float frame_rate,
    const dv_cache_params_t * cache_params, bool final_step_preview, const dv::Tensor<float> & extra_av_tensor) {
    using dv::guidance::GuiderOutput;

    // 1. Qwen Image 2.1 numbering, unless an extension changes the conditions.
    bool qwen21_slots_enabled = version == VERSION_QWEN_IMAGE_2_1;
    // One enabled extension is enough to switch the numbering off for the whole pass; the runner
    // then sees slot 0 in each evaluation.
    for (const auto & ext : generation_extensions) {
        if (ext != nullptr && ext->is_enabled()) {
            qwen21_slots_enabled = false;
            break;
        }
    }
    // 2. The runners' compute state is released however the pass ends; the
    // control network's first.
    RunnerEnd runner_guard{ runner.get() };
    // Guards are destroyed in reverse order of declaration, so their order matters: first
    // control_release resets the run state, then this guard ends the control network, and the
    // diffusion runner comes last.
    RunnerEnd control_guard{ control_hint.empty() ? nullptr : control_net.get() };
    // Whatever the hint, a loaded control network forgets the run's guided
    // hint and outputs when the pass ends, so the next run encodes its own.
    struct ControlRelease {
        ControlNet * net;
        ~ControlRelease() {
            if (net != nullptr) {
                net->reset_run_state();
            }
        }
    } control_release{ control_net.get() };

    // 3.-5.
    bool has_mask = false;
    // A mask of ones leaves every blend without effect, so it counts as no mask and the blends are
    // skipped. Writing the test as a negated equality makes a NaN count as a real mask value.
    for (float v : denoise_mask.values()) {
        if (!(v == 1.0f)) {
            has_mask = true;
            break;
        }
    }
    std::vector<int32_t> slg_layers;
    if (guidance.slg.layers != nullptr) {
        slg_layers.assign(guidance.slg.layers, guidance.slg.layers + guidance.slg.layer_count);
    }
    const float txt_cfg   = guidance.txt_cfg;
    const float img_cfg   = guidance.img_cfg;
    const float slg_scale = guidance.slg.scale;
    const bool  slg_uncond = dv::guidance::parse_skip_layer_guidance_uncond_arg(extra_sample_args);
    std::vector<float> guidance_schedule = dv::guidance::parse_guidance_schedule(extra_sample_args);
    // The schedule holds one sigma more than there are steps, since each step goes from one entry
    // to the next: 21 sigmas make 20 steps.
    const size_t       steps             = sigmas.empty() ? 0 : sigmas.size() - 1;

    // 6. Schedule length.
    if (!guidance_schedule.empty() && guidance_schedule.size() != steps) {
        // After this block the guidance schedule is either empty or has one scale per step. The
        // scales {7, 5} for 4 steps with a txt_cfg of 6 become {7, 5, 6, 6}; extra entries at the
        // end are dropped.
        if (guidance_schedule.size() > steps) {
            LOG_WARN("guidance_schedule length (%zu) is greater than number of steps (%zu)", guidance_schedule.size(),
                     steps);
            LOG_WARN("truncating guidance_schedule to match step count");
            guidance_schedule.resize(steps);
        } else {
            LOG_INFO("padding guidance_schedule with cfg_scale");
            guidance_schedule.resize(steps, txt_cfg);
        }
    }
    if (!guidance_schedule.empty()) {
        std::string text = "[";
        for (size_t i = 0; i < guidance_schedule.size(); ++i) {
            text += (i > 0 ? ", " : "") + std::to_string(guidance_schedule[i]);
        }
        text += "]";
        LOG_DEBUG("using guidance schedule: %s", text.c_str());
    }

    // 7.-8.
    dv_sample::SampleCacheRuntime cache_runtime =
        dv_sample::init_sample_cache_runtime(version, cache_params, denoiser.get(), sigmas);
    const bool is_cfgpp = method == SAMPLE_METHOD_EULER_CFG_PP || method == SAMPLE_METHOD_EULER_A_CFG_PP;
    // A forecast step returns the guided prediction alone, whereas the CFG++ samplers also need
    // the unguided one, which exists only on computed steps.
    if (is_cfgpp && cache_runtime.spectrum_enabled()) {
        LOG_WARN("Spectrum cache requested but not supported for CFG++ samplers");
        cache_runtime.spectrum.enabled = false;
    }
    // 9.
    const bool last_sigma_zero = !sigmas.empty() && sigmas.back() == 0.0f;

    // 10. Skip-layer guidance only where the model has the layers to skip.
    bool slg_active = false;
    if (!slg_layers.empty() && (slg_scale != 0.0f || slg_uncond)) {
        // These are range tests on the enumerators, so a new model version has to be placed in the
        // enumeration with this range in mind.
        if (version >= VERSION_SD3 && version <= VERSION_MOSS_IMAGE && version != VERSION_ESRGAN) {
            slg_active = true;
        } else {
            LOG_WARN("SLG is incompatible with this model type");
        }
    }
    // 11.-12.
    const dv::guidance::AdaptiveProjectedGuidanceParams apg_params =
        dv::guidance::parse_adaptive_projected_guidance_args(extra_sample_args);
    const bool apg_enabled = dv::guidance::is_adaptive_projected_guidance_enabled(apg_params);
    if (apg_enabled) {
        LOG_INFO("using Adaptive Projected Guidance (APG)");
    }
    dv::guidance::ClassifierFreeGuidance    cfg_guider(txt_cfg, img_cfg);
    dv::guidance::AdaptiveProjectedGuidance apg_guider(txt_cfg, img_cfg, apg_params);
    // The reference selects one of two guiders that live until the pass ends; the step code calls
    // it without knowing which one it got.
    const dv::guidance::BaseGuidance &      guider = apg_enabled ? (const dv::guidance::BaseGuidance &) apg_guider
                                                                 : (const dv::guidance::BaseGuidance &) cfg_guider;
    // When skip-layer guidance is inactive, the object gets no layers and a scale of 0, so the
    // extra evaluation further down is not set up.
    dv::guidance::SkipLayerGuidance slg(slg_active ? slg_layers : std::vector<int32_t>(),
                                        slg_active ? slg_scale : 0.0f, guidance.slg.layer_start,
                                        guidance.slg.layer_end);

    // 13.
    if (version == VERSION_HIDREAM_O1 && !noise.empty()) {
        noise *= eta;
    }
    // 14.
    int64_t last_progress_time = dade_time_us();
    dv_begin_preview_pass((int) steps);
    const bool has_preview_cb = dv_get_preview_callback() != nullptr;
    // Counts or records of an earlier pass must not carry over into this one.
    preview_calls.clear();

    // 15.-16.
    // x0 is only read: the caller's latent serves as it is when the
    // denoiser has no transform of its own.
    const dv::Tensor<float>   x0_in = denoiser->process_latent_in(init_latent);
    // The reference binds to the transformed latent or, when the transform returned nothing, to
    // the caller's own tensor, which saves a copy. Both outlive the callback below.
    const dv::Tensor<float> & x0    = x0_in.empty() ? init_latent : x0_in;
    // Without noise, sampling starts from the latent itself; otherwise noise is mixed in at the
    // first sigma of the schedule.
    dv::Tensor<float> x_start = noise.empty() ? x0 : denoiser->noise_scaling(sigmas.empty() ? 0.0f : sigmas[0], noise, x0);
    // Only a forecast reads the last denoised latent before a step writes it.
    dv::Tensor<float> last_denoised = cache_runtime.spectrum_enabled() ? x_start : dv::Tensor<float>();
    // The model inputs keep their storage from step to step: no evaluation
    // holds on to them past its step.
    dv::Tensor<float> x_in, x_twice;
    // The negative half of a batched output is copied out into storage
    // that the next step takes over again.
    dv::Tensor<float> spare_uncond;
    // The two conditions as one batch, built at their first batched step.
    struct BatchedConditions {
        // Condition ids start at 1, so a fresh record with id 0 matches no condition.
        uintptr_t         id = 0;
        bool              concat_override = false;
        dv::Tensor<float> context, vector, concat;
        // Remembers a failed attempt too, so that conditions which do not fit together are not
        // joined again at each step.
        bool              usable = false;
    };
    std::optional<BatchedConditions> batched_conditions;
    std::vector<dv::Tensor<float>> controls;

    // Conditions are keyed by ids of this pass, never by addresses that a
    // freed condition could hand to another one.
    auto key_of = [](uintptr_t id) { return reinterpret_cast<const void *>(id); };
    // Ids from 4 upwards belong to conditions that extensions substitute, in the order in which
    // they first appear.
    const uintptr_t kCond = 1, kUncond = 2, kImgCond = 3;
    // A list keeps its elements in place while it grows, so pointers to earlier copies stay valid.
    // The first member is the address the extension returned and serves for recognition only; the
    // second is the copy the pass works with.
    std::list<std::pair<const DiffusionCondition *, DiffusionCondition>> substitutes;  // alive to the end
    // Identifies what the runner sees as one conditioning: which condition, and which kind of
    // reference list. Its position in qwen21_slots plus 1 is the slot number.
    struct SlotKey {
        uintptr_t cond_id;
        int       refs;  // which reference list the runner sees (0: none)
    };
    std::vector<SlotKey> qwen21_slots;

    const bool uncond_present   = !condition_empty(uncond);
    const bool img_cond_present = !condition_empty(img_cond);
    const bool extensions_enabled = [&] {
        for (const auto & ext : generation_extensions) {
            if (ext != nullptr && ext->is_enabled()) {
                return true;
            }
        }
        return false;
    }();

    DenoiseCallback denoise = [&](const dv::Tensor<float> & x, float sigma, int step) -> GuiderOutput {
        // 1. Cancellation.
        if (get_cancel_flag() == DV_CANCEL_ALL) {
            LOG_DEBUG("cancelling generation");
            // Cancellation returns the same empty output as a failed evaluation, so the sampler
            // sees no partial result.
            return GuiderOutput();
        }
        // 2.
        if (step == 1 || step == -1) {
            // The clock restarts with the first evaluation, so the time spent setting up the pass
            // is not charged to the first step.
            pretty_progress(0, (int) steps, 0.0f);
            last_progress_time = dade_time_us();
        }
        // 3.
        std::vector<float> scaling = denoiser->get_scalings(sigma);
        DADE_ASSERT(scaling.size() == 3);
        float c_skip = scaling[0], c_out = scaling[1];
        const float c_in = scaling[2];

        // 4. Preview decision.
        const bool complete    = completes_step(step, steps, last_sigma_zero);
        bool       preview_now = false;
        if (has_preview_cb) {
            const int interval = dv_get_preview_interval();
            if (interval >= 1) {
                // A positive interval previews each step it divides: 5 previews steps 5, 10 and so
                // on, and -5 as well, since the remainder is 0 there too.
                preview_now = step % interval == 0;
            } else if (step >= 1 || complete) {
                const int k = step < 0 ? -step : step;
                // An interval of 0 asks for the last step alone, and only if final_step_preview is
                // set. A negative interval names a single step: -3 previews step 3.
                preview_now = interval == 0 ? ((size_t) k == steps && final_step_preview) : k == -interval;
            }
        }

        // 5.-7. Timesteps.
        const std::vector<float> raw = prepare_sample_timesteps(sigma, shifted_timestep);
        std::vector<float>       ts;
        dv::Tensor<float>        plain_timesteps;
        // With a mask, this model gets per-position timesteps in ts and the unmasked value
        // separately in plain_timesteps, which reaches it through its extra parameters.
        const bool ltxav_masked = version == VERSION_LTXAV && !denoise_mask.empty();
        if (ltxav_masked) {
            ts              = process_ltxav_video_timesteps(raw, x0, denoise_mask);
            plain_timesteps = dv::Tensor<float>::from_vector(raw);
        } else {
            ts = process_timesteps(raw, x0, denoise_mask, step);
        }
        if (shifted_timestep > 0) {
            // The first entry of ts may already be multiplied by a mask value, even by 0, and
            // would lead to the wrong sigma. The unmasked timestep is used in that case.
            adjust_sample_step_scalings(shifted_timestep, ltxav_masked ? raw : ts, c_in, &c_skip, &c_out);
        }
        dv::Tensor<float> timesteps_tensor = dv::Tensor<float>::from_vector(ts);
        // The evaluations receive pointers to these tensors, which is why they are locals of the
        // step and not of the single evaluation.
        dv::Tensor<float> guidance_tensor  = dv::Tensor<float>::from_vector({ guidance.distilled_guidance });

        // 8.
        dv::Tensor<float> next_sigma_tensor, target_sigma_tensor;
        // The tensor stays empty when no next sigma exists, and given then turns it into a null
        // pointer. With 5 sigmas, step 3 reads entry 4 and step 4 reads none.
        if (version == VERSION_HUNYUAN_VIDEO && step + 1 >= 0 && (size_t) (step + 1) < sigmas.size()) {
            next_sigma_tensor = dv::Tensor<float>::from_vector({ sigmas[(size_t) (step + 1)] });
        }
        if (version == VERSION_FLUX3_IMAGE_KLEIN) {
            // Step 0 is not allowed for this model: the target is the sigma at the end of the
            // step, so the index has to lie between 1 and the last entry.
            const size_t target_index = (size_t) (step < 0 ? -step : step);
            DADE_ASSERT(target_index > 0 && target_index < sigmas.size());
            target_sigma_tensor = dv::Tensor<float>::from_vector({ sigmas[target_index] });
        }

        // 9. Model input, written when something reads it: a batched step
        // writes its batch of two straight from x, a forecast none.
        bool x_in_ready = false;
        // Several places ask for the model input, and the flag makes the work happen once per
        // step. Anything that reads x_in has to call this first, because its storage still holds
        // the previous step's values until then.
        auto ready_x_in = [&]() {
            if (x_in_ready) {
                return;
            }
            scale_into(x_in, x, c_in);
            if ((version == VERSION_WAN2_2_TI2V || version == VERSION_LINGBOT_VIDEO || version == VERSION_LTXAV) &&
                has_mask) {
                // Masked positions get the original latent after the scaling, so x0 enters the
                // model input without being multiplied by c_in.
                blend_mask(x_in, denoise_mask, x0);
            }
            x_in_ready = true;
        };

        // 10.-11. Forecast.
        SpectrumState & spec = cache_runtime.spectrum;
        // A forecast the forecaster refuses is computed instead.
        if (spec.should_predict() && spec.predict(&last_denoised)) {
            // The forecaster is fed predictions from before the mask blend, so its forecast has to
            // be blended here just like a computed one.
            if (has_mask) {
                blend_mask(last_denoised, denoise_mask, x0);
            }
            if (preview_now && dv_should_preview_denoised()) {
                preview_image(step, last_denoised, false);
            }
            if (complete) {
                progress_since(step, steps, &last_progress_time);
            }
            GuiderOutput out;
            // This is a copy because last_denoised stays in use as the buffer for later forecasts.
            out.guided = last_denoised;
            return out;
        }

        // 12. Computed path. What the conditions of the step need is known
        // before any of them runs (their rules below).
        dv::guidance::GuidanceInput slg_probe;
        // The probe carries only the step and the schedule size, enough to learn before any
        // evaluation whether skip-layer guidance applies. Batching depends on the answer.
        slg_probe.step        = step;
        slg_probe.sigma_count = sigmas.size();
        const bool slg_step   = slg.is_enabled_for_step(slg_probe);
        // Conditions 2.: the scales of the step.
        const size_t k   = (size_t) (step < 0 ? -step : step);
        // Schedule entries start at 0 and steps at 1, so step 3, or -3, reads entry 2. A step past
        // the end uses the last entry.
        const float  cfg = guidance_schedule.empty() ? txt_cfg
                                                     : guidance_schedule[std::min(k, guidance_schedule.size()) - 1];
        // Conditions 3.: skippable evaluations.
        const bool skip_uncond = uncond_present && !is_cfgpp && !apg_enabled &&
                                 (img_cond_present ? near(img_cfg, cfg) : near(cfg, 1.0f));
        // The image evaluation is left out when its scale removes it from the result, for example
        // an img_cfg of 1 next to a negative condition. CFG++ needs the unguided prediction, so
        // nothing is left out for it.
        const bool skip_img = img_cond_present && !is_cfgpp && !apg_enabled &&
                              (uncond_present ? near(img_cfg, 1.0f) : near(cfg, 1.0f));
        // Conditions 4.: whether the positive and negative evaluations run
        // as one batch (x_in has the shape of x).
        const bool batch_ok = model_config != nullptr && model_config->batch_cond_uncond &&
                              version <= VERSION_SDXL_SSD1B && uncond_present && !img_cond_present && !skip_uncond &&
                              !cache_runtime.ucache_enabled() && !(slg_step && slg_uncond) &&
                              ip_adapter_cond_tokens.empty() && ip_adapter_uncond_tokens.empty() &&
                              !model_config->motion_module_loaded && (x.dim() < 4 || x.shape(3) <= 1) &&
                              !extensions_enabled;
        const bool preview_noisy  = preview_now && dv_should_preview_noisy();
        const bool reads_controls = !control_hint.empty() && control_net != nullptr;
        // A plain batched step does not need x_in, because its doubled input is written straight
        // from x. Previews of the noisy input and the control network do read it, so it has to be
        // ready before them.
        if (!batch_ok || preview_noisy || reads_controls) {
            ready_x_in();
        }
        if (preview_noisy) {
            preview_image(step, x_in, true);
        }
        dv_sample::SampleStepCacheDispatcher dispatcher(cache_runtime, step, sigma);
        DiffusionParams templ;
        // The address is stored now, while the contents may be written later: each single
        // evaluation calls ready_x_in before the runner reads through this pointer.
        templ.x                = &x_in;
        templ.timesteps        = &timesteps_tensor;
        templ.ref_image_params = ref_image_params;
        // Without a hint or a network this returns before it touches x_in, so the input may still
        // be unwritten here.
        compute_sample_controls(control_hint, x_in, timesteps_tensor, cond, &controls);
        bool negative_controls_done = false;
        const std::vector<dv::Tensor<float>> no_refs;

        // Evaluates one condition with the model and returns its raw output, or an empty tensor on
        // failure. It collects the inputs, asks the step cache, lets the extensions change the
        // parameters and then runs the model. The id names the condition to the cache and to the
        // slot numbering; negative selects the matching image adapter tokens.
        auto evaluate_condition = [&](const DiffusionCondition & condition, uintptr_t id,
                                      const dv::Tensor<float> * concat_override, const std::vector<int> * layers,
                                      const std::vector<dv::Tensor<float>> * ref_override,
                                      bool negative) -> dv::Tensor<float> {
            ready_x_in();
            // Working on a copy keeps what this condition or an extension sets from leaking into
            // the next evaluation.
            DiffusionParams params = templ;
            params.context         = given(condition.c_crossattn);
            params.c_concat = concat_override != nullptr ? const_cast<dv::Tensor<float> *>(concat_override)
                                                         : given(condition.c_concat);
            params.c_vector = given(condition.c_vector);
            int refs_kind   = 1;
            // The order of precedence is the override, then the condition's own references, then
            // those of the pass. An empty override still counts, which is how the references are
            // removed for the image condition.
            if (ref_override != nullptr) {
                params.ref_latents = const_cast<std::vector<dv::Tensor<float>> *>(ref_override);
                refs_kind          = 3;
            } else if (!condition.c_ref_latents.empty()) {
                params.ref_latents = given_ptr(condition.c_ref_latents);
                refs_kind          = 2;
            } else {
                params.ref_latents = given_ptr(ref_latents);
            }
            switch (model_version_traits(version).extra_index) {
                case 1: {
                    UNetExtra e;
                    const bool motion = model_config != nullptr && model_config->motion_module_loaded;
                    if (motion && x_in.dim() >= 4 && x_in.shape(3) >= 2) {
                        e.num_video_frames = (int32_t) x_in.shape(3);
                    }
                    // The pointer leads to the shared list, not to its present contents, so
                    // outputs recomputed below for a negative condition still reach this
                    // evaluation.
                    e.controls          = &controls;
                    e.control_strength  = control_strength;
                    e.ip_adapter_tokens = given(negative ? ip_adapter_uncond_tokens : ip_adapter_cond_tokens);
                    e.ip_adapter_scale  = e.ip_adapter_tokens != nullptr ? ip_adapter_scale : 1.0f;
                    params.extra        = e;
                    break;
                }
                case 2: params.extra = SkipLayersExtra{ layers }; break;
                case 3: params.extra = FluxExtra{ &guidance_tensor, layers, nullptr, 1.0f }; break;
                case 4: params.extra = Flux3Extra{ given(target_sigma_tensor) }; break;
                case 5: params.extra = AnimaExtra{ given(condition.c_aux_ids), given(condition.c_aux_weights) }; break;
                case 6: params.extra = QwenImage21Extra{ given_ptr(condition.c_ids_c), 0 }; break;
                case 7: params.extra = WanExtra{ given(vace_context), vace_strength, first_of(condition.c_extra_tensors) }; break;
                case 8:
                    params.extra = HiDreamO1Extra{ given(condition.c_input_ids), given(condition.c_ids_b),
                                                   given(condition.c_ids_c), given(condition.c_ids_d),
                                                   condition.c_placed_embeds.empty() ? nullptr
                                                                                     : given_ptr(condition.c_placed_embeds) };
                    break;
                case 9:
                    params.extra = LTXAVExtra{ nullptr, given(plain_timesteps), num_audio_latents, frame_rate,
                                               given(extra_av_tensor) };
                    break;
                case 10: {
                    MiniMaxH3Extra e;
                    e.token_types       = given(condition.c_ids_c);
                    e.input_pos         = given(condition.c_ids_b);
                    e.aux_tensors       = condition.c_extra_tensors.empty() ? nullptr : given_ptr(condition.c_extra_tensors);
                    e.reference_blocks  = nullptr;
                    e.num_audio_latents = num_audio_latents;
                    e.video_shift       = isfinite(flow_shift) ? flow_shift : 12.0f;
                    e.audio_shift       = 3.0f;
                    params.extra        = e;
                    break;
                }
                case 11: params.extra = MiniT2IExtra{ given(condition.c_vector) }; break;
                case 12: params.extra = SenseNovaU1Extra{ given(condition.c_input_ids) }; break;
                case 13:
                    params.extra = HunyuanVideoExtra{ &guidance_tensor, first_of(condition.c_contexts),
                                                      given(condition.c_vector), given(next_sigma_tensor) };
                    break;
                case 14: params.extra = LLaDAImageExtra{ first_of(condition.c_contexts) }; break;
                case 15: params.extra = MingImageExtra{ first_of(condition.c_contexts) }; break;
                default: break;
            }
            dv::Tensor<float> cached;
            // On a cache hit neither the model, the control network nor the extensions run, and no
            // slot number is assigned.
            if (dispatcher.before_condition(key_of(id), x_in, &cached)) {
                return cached;
            }
            if (!negative_controls_done && uncond_present && (id == kUncond || id == kImgCond)) {
                // The negative controls overwrite the positive ones in the shared list, so the
                // positive evaluation has to come first. The flag limits this to once per step,
                // and the image condition uses the controls computed from uncond too.
                compute_sample_controls(control_hint, x_in, timesteps_tensor, uncond, &controls);
                negative_controls_done = true;
            }
            for (const auto & ext : generation_extensions) {
                if (ext != nullptr) {
                    ext->before_diffusion(params, step);
                }
            }
            if (qwen21_slots_enabled) {
                if (auto * q = std::get_if<QwenImage21Extra>(&params.extra)) {
                    // When references do not reach the model, their kind makes no difference to
                    // what it sees, so it is set to 0 and the condition does not get several
                    // slots.
                    const SlotKey key{ id, ref_image_params.pass_to_dit ? refs_kind : 0 };
                    size_t        pos = 0;
                    while (pos < qwen21_slots.size() &&
                           !(qwen21_slots[pos].cond_id == key.cond_id && qwen21_slots[pos].refs == key.refs)) {
                        ++pos;
                    }
                    if (pos == qwen21_slots.size()) {
                        qwen21_slots.push_back(key);
                    }
                    // Slots start at 1, as 0 is the value for an unnumbered evaluation. A
                    // condition keeps its number through the pass: if the positive one runs first
                    // and the negative one second, they have slots 1 and 2 at each step.
                    q->slot = pos + 1;
                }
            }
            dv::Tensor<float> output = runner->compute(n_threads, params);
            if (output.empty()) {
                LOG_ERROR("diffusion model compute failed");
                return dv::Tensor<float>();
            }
            // The cache learns only about outputs that succeeded. The id has to be the one given
            // to before_condition, or the entries would be mixed up.
            dispatcher.after_condition(key_of(id), x_in, output);
            return output;
        };

        // Runs a positive condition and uncond in one model call. An empty result is not fatal: it
        // means that the two cannot be batched or that the call failed, and the caller then
        // evaluates them separately.
        auto evaluate_two_conditions = [&](const DiffusionCondition & condition, uintptr_t id,
                                           const dv::Tensor<float> * concat_override) -> dv::Tensor<float> {
            if (x.dim() == 0) {
                return dv::Tensor<float>();
            }
            // The conditions stay as they are for the whole pass: their
            // batch is built once for each positive condition.
            if (!batched_conditions || batched_conditions->id != id ||
                batched_conditions->concat_override != (concat_override != nullptr)) {
                BatchedConditions b;
                b.id              = id;
                b.concat_override = concat_override != nullptr;
                b.context         = batch_two_condition_tensors(condition.c_crossattn, uncond.c_crossattn);
                b.vector          = batch_two_condition_tensors(condition.c_vector, uncond.c_vector);
                const dv::Tensor<float> & pos_concat =
                    concat_override != nullptr ? *concat_override : condition.c_concat;
                b.concat = batch_two_condition_tensors(pos_concat, uncond.c_concat);
                // Vector and concat may be missing on both sides, but not on one, because a batch
                // needs both halves. The joined tensor is empty in that case, which marks the
                // record as unusable.
                b.usable = (condition.c_crossattn.empty() || !b.context.empty()) &&
                           ((condition.c_vector.empty() && uncond.c_vector.empty()) || !b.vector.empty()) &&
                           ((pos_concat.empty() && uncond.c_concat.empty()) || !b.concat.empty());
                batched_conditions = std::move(b);
            }
            if (!batched_conditions->usable) {
                return dv::Tensor<float>();
            }
            const dv::Tensor<float> & context = batched_conditions->context;
            const dv::Tensor<float> & vector  = batched_conditions->vector;
            const dv::Tensor<float> & concat  = batched_conditions->concat;
            // Both sets of controls are needed at once, so the negative ones go into a list of
            // their own instead of replacing the shared one.
            std::vector<dv::Tensor<float>> uncond_controls;
            compute_sample_controls(control_hint, x_in, timesteps_tensor, uncond, &uncond_controls);
            // The counts differ, for instance, when the control network failed for one of the two
            // conditions. The batch is then given up before anything is paired.
            if (uncond_controls.size() != controls.size()) {
                return dv::Tensor<float>();
            }
            std::vector<dv::Tensor<float>> batched_controls;
            for (size_t i = 0; i < controls.size(); ++i) {
                batched_controls.push_back(batch_two_condition_tensors(controls[i], uncond_controls[i]));
                if (batched_controls.back().empty()) {
                    return dv::Tensor<float>();
                }
            }
            if (x_in_ready) {
                twice_into(x_twice, x_in);
            } else {
                // Scaling and doubling in one pass saves writing x_in, which no one else needs at
                // such a step.
                scaled_twice_into(x_twice, x, c_in);
            }
            DiffusionParams record = templ;
            record.x               = &x_twice;
            record.context         = given(context);
            record.c_vector        = given(vector);
            record.c_concat        = given(concat);
            record.ref_latents     = nullptr;
            // The extra parameters are shared by both halves, so this path has no room for what
            // differs between the conditions. That is why the batching rule excludes image adapter
            // tokens, motion frames and layers skipped for uncond alone, and why it excludes
            // extensions and ucache, which this path does not consult.
            record.extra = UNetExtra{ 1, &batched_controls, control_strength, nullptr, 1.0f };
            dv::Tensor<float> out = runner->compute(n_threads, record);
            if (out.empty()) {
                LOG_ERROR("batched diffusion model compute failed");
            }
            return out;
        };

        // Conditions of one step. 1. Substitution.
        const DiffusionCondition * c          = &cond;
        uintptr_t                  c_id       = kCond;
        const dv::Tensor<float> *  concat_ovr = nullptr;
        // Extensions are asked in order, and the first that returns a different object decides;
        // the ones after it are not asked at this step.
        for (const auto & ext : generation_extensions) {
            if (ext == nullptr) {
                continue;
            }
            const DiffusionCondition & s = ext->before_condition(step, cond);
            // A substitute is recognised by its address: an extension that returns the reference
            // it was given leaves the condition as it is.
            if (&s != &cond) {
                size_t pos = 0;
                auto   it  = substitutes.begin();
                for (; it != substitutes.end() && it->first != &s; ++it, ++pos) {
                }
                if (it == substitutes.end()) {
                    substitutes.emplace_back(&s, s);
                    it = std::prev(substitutes.end());
                }
                c          = &it->second;
                // The first substitute gets id 4, the next new one 5. Since entries are not
                // removed, a condition that comes back later gets its old id, and with it its
                // cache entries.
                c_id       = 4 + pos;
                // A substitute keeps the concat input of the original condition; its own is used
                // only if the original has none.
                concat_ovr = cond.c_concat.empty() ? nullptr : &cond.c_concat;
                break;
            }
        }
        // 2.-3. above; 4. Batching.
        dv::Tensor<float> out_cond, out_uncond, out_img;
        bool batched = false;
        if (batch_ok) {
            dv::Tensor<float> both = evaluate_two_conditions(*c, c_id, concat_ovr);
            // The output has to be the expected batch of two before it is split. Any other shape
            // leaves batched false, and the conditions are evaluated one by one.
            if (!both.empty() && both.dim() == 4 && both.shape(3) == 2) {
                // The halves lie one after the other: the negative one is
                // copied out and the positive one keeps the storage.
                std::vector<int64_t> half = both.shape();
                half[3]                   = 1;
                const int64_t n           = both.numel() / 2;
                out_uncond                = std::move(spare_uncond);
                out_uncond.resize(half);
                // The copy has to come before the resize of out_cond, which shortens the tensor to
                // its first half. With 32768 values in total, the negative half starts at value
                // 16384.
                memcpy(out_uncond.data(), both.data() + n, (size_t) n * sizeof(float));
                out_cond = std::move(both);
                out_cond.resize(std::move(half));
                batched = true;
            } else if (!both.empty() && both.dim() > 4 && both.shape(3) == 2) {
                // With more than four dimensions the batch dimension is no longer the last one, so
                // the halves need not be contiguous and cannot be cut by offset.
                std::vector<dv::Tensor<float>> halves = dv::ops::chunk(both, 2, 3);
                out_cond   = std::move(halves[0]);
                out_uncond = std::move(halves[1]);
                batched    = true;
            }
        }
        if (!batched) {
            // 5.
            out_cond = evaluate_condition(*c, c_id, concat_ovr, nullptr, nullptr, false);
            if (out_cond.empty()) {
                return GuiderOutput();
            }
            // 6.
            if (uncond_present) {
                if (skip_uncond) {
                    // No output is computed for this condition at this step, so the cache is told
                    // not to rely on what it holds for it.
                    dispatcher.invalidate_condition(key_of(kUncond));
                } else {
                    static const std::vector<int> moss_layers = { 22 };
                    std::vector<int>              skip_list;
                    const std::vector<int> *      layers = nullptr;
                    if (slg_step && slg_uncond) {
                        LOG_DEBUG("Skipping layers at uncond step %d\n", step);
                        // The copy lives until the evaluation has returned, because the runner
                        // receives a pointer to the list.
                        skip_list.assign(slg.layers().begin(), slg.layers().end());
                        layers = &skip_list;
                    } else if (version == VERSION_MOSS_IMAGE) {
                        layers = &moss_layers;
                    }
                    out_uncond = evaluate_condition(uncond, kUncond, nullptr, layers, nullptr, true);
                    if (out_uncond.empty()) {
                        return GuiderOutput();
                    }
                }
            }
        }
        // 7.
        if (img_cond_present) {
            if (skip_img) {
                dispatcher.invalidate_condition(key_of(kImgCond));
            } else {
                // For these models the image condition runs without the references of the pass, so
                // the difference to the other outputs carries their effect. The other models keep
                // their usual list.
                const bool drop_refs = !ref_latents.empty() &&
                                       (version == VERSION_FLUX || version == VERSION_QWEN_IMAGE ||
                                        version == VERSION_QWEN_IMAGE_LAYERED || version == VERSION_FLUX2 ||
                                        version == VERSION_FLUX2_KLEIN || version == VERSION_Z_IMAGE ||
                                        version == VERSION_DAROZ_IMAGE || version == VERSION_LONGCAT_IMAGE ||
                                        version == VERSION_MAGE_FLOW);
                out_img = evaluate_condition(img_cond, kImgCond, nullptr, nullptr, drop_refs ? &no_refs : nullptr, true);
                if (out_img.empty()) {
                    return GuiderOutput();
                }
            }
        }
        // 8. Guidance.
        dv::guidance::GuidanceInput in;
        in.step        = step;
        in.sigma_count = sigmas.size();
        in.cond        = &out_cond;
        // A skipped evaluation is passed on as a null pointer, so the guider can tell it from a
        // real output. The tensors have to stay alive and unchanged until slg.forward has
        // returned.
        in.uncond      = out_uncond.empty() ? nullptr : &out_uncond;
        in.img_uncond  = out_img.empty() ? nullptr : &out_img;
        GuiderOutput out = guider.forward(in, GuiderOutput(), cfg);
        // 9. The skip-layer evaluation runs only when the guider asks for it.
        std::vector<int> slg_list(slg.layers().begin(), slg.layers().end());
        if (slg_step && slg.scale != 0.0f) {
            LOG_DEBUG("Skipping layers at step %d\n", step);
            // When the cache has skipped the step, no extra model call is offered, as it would
            // cost what the cache has just saved.
            if (!dispatcher.is_step_skipped()) {
                // The closure captures locals of this step by reference, so it may be called only
                // until the callback returns.
                in.skip_layer_eval = [&]() {
                    return evaluate_condition(cond, kCond, cond.c_concat.empty() ? nullptr : &cond.c_concat,
                                              &slg_list, nullptr, false);
                };
            }
        }
        // 10.-11.
        out = slg.forward(in, std::move(out));
        if (out.guided.empty()) {
            return GuiderOutput();
        }
        // 12.7 D = D_raw·c_out + x·c_skip, in place over the guided output
        // (not read again). Without a forecaster to feed the unmasked D, the
        // mask blend of 12.11 joins the same pass.
        dv::Tensor<float> d          = std::move(out.guided);
        const bool        same_shape = d.shape() == x.shape();
        // Fusing needs four equal shapes, since the combined loop uses one flat index for all of
        // them. With a forecaster the blend has to wait, because the forecaster needs the
        // prediction from before it.
        const bool        fuse_mask  = has_mask && !cache_runtime.spectrum_enabled() && same_shape &&
                                denoise_mask.shape() == d.shape() && x0.shape() == d.shape();
        if (same_shape) {
            denoised_into(d, x, c_out, c_skip, fuse_mask ? &denoise_mask : nullptr, fuse_mask ? &x0 : nullptr);
        } else {
            d = scaled_sum(d, c_out, x, c_skip);
        }
        last_denoised = std::move(d);
        // The result's first tensor is set once, after the mask blend below.
        GuiderOutput result;
        // 12.9 CFG++ needs the unguided prediction.
        if (is_cfgpp) {
            // The image evaluation is preferred, then the negative one. The positive output is
            // used only if neither exists, in which case no other prediction is available.
            const dv::Tensor<float> & base = !out_img.empty() ? out_img : !out_uncond.empty() ? out_uncond : out_cond;
            dv::Tensor<float>         u    = base;
            if (u.shape() == x.shape()) {
                denoised_into(u, x, c_out, c_skip, nullptr, nullptr);
            } else {
                u = scaled_sum(u, c_out, x, c_skip);
            }
            result.uncond_denoised = std::move(u);
        }
        if (cache_runtime.spectrum_enabled()) {
            // This has to stay ahead of the blend below, so that the history holds the model's own
            // predictions and not the pasted original latent.
            cache_runtime.spectrum.update(last_denoised);
        }
        // Covers the cases the fused pass left out: an active forecaster, or a mask that only
        // broadcasts onto the latent.
        if (has_mask && !fuse_mask) {
            blend_mask(last_denoised, denoise_mask, x0);
        }
        if (preview_now && dv_should_preview_denoised()) {
            preview_image(step, last_denoised, false);
        }
        if (complete) {
            progress_since(step, steps, &last_progress_time);
        }
        // Handing the storage back is safe only here, after the guiders and the CFG++ branch have
        // read the tensor. The next batched step copies its negative half into it without a new
        // allocation if it fits.
        spare_uncond = std::move(out_uncond);
        // Only a forecast reads last_denoised again.
        if (cache_runtime.spectrum_enabled()) {
            result.guided = last_denoised;
        } else {
            // Moving leaves last_denoised empty, which is fine as long as no forecast reads it;
            // the next computed step assigns it anew.
            result.guided = std::move(last_denoised);
        }
        return result;
    };

    // The sampler drives everything above: it calls denoise for its evaluations and passes the
    // step number, whose sign the progress and preview rules interpret.
    dv::Tensor<float> result = sample_k_diffusion(method, denoise, std::move(x_start), sigmas, sampler_rng, eta, is_flow,
                                                  extra_sample_args, denoiser);
    if (result.empty()) {
        LOG_ERROR("Diffusion model sampling failed");
        return dv::Tensor<float>();
    }
    dv_sample::log_sample_cache_summary(cache_runtime, steps);
    if (inverse_noise_scaling) {
        // The scaling is undone for the last sigma of the schedule, because that is the noise
        // level at which the sampler stopped. It has to happen before the latent leaves the
        // model's own value range below.
        result = denoiser->inverse_noise_scaling(sigmas.back(), result);
    }
    return denoiser->process_latent_out(std::move(result));
}
