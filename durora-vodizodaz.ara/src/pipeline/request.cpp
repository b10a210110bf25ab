// Request resolution: the per-model defaults of sampler, scheduler and eta,
// the alignment of sizes to the latent multiple, guidance flags, the
// high-resolution settings and the sigma schedules of both passes.
#include "pipeline/request.h"

#include "core/log.h"
#include "runtime/denoiser/denoiser.h"

#include "dade.h"

#include <math.h>

#include <algorithm>
#include <limits>
#include <random>

namespace dv::pipeline {

namespace {

// Turns a caller's image or video parameter record into a checked GenerationRequest and then a
// SamplePlan holding steps and sigmas. A request constructor copies the record, runs the step and
// array checks, then hands over to resolve, which checks limits, aligns sizes, settles the
// high-resolution target, draws a seed and sets the guidance flags. A failure clears `valid` and
// returns at once, so later fields keep their raw or default values and the flag has to be read
// first. The plan takes the aligned size and frame count from the request, so the request is built
// before it. The schedule of the high-resolution pass is computed separately, from settings that
// resolve_hires has already normalised.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Both bounds are tested because the value may come straight from a caller's record, and
// SAMPLE_METHOD_COUNT itself, used as the unset marker, has no entry in the name table.
const char * method_name(sample_method_t m) {
    return (m >= 0 && m < SAMPLE_METHOD_COUNT) ? sampling_methods_str[m] : "NONE";
}

// Saturating at the largest int: schedules take a 32-bit sequence length.
int clamp_to_int(int64_t v) {
    // Only the upper end is limited; a value below the int range would not be caught here.
    return (int) std::min<int64_t>(v, std::numeric_limits<int>::max());
}

// Works for v of zero or more: 1000 with m = 16 gives 1015 / 16 = 63, times 16 = 1008, while 1008
// stays 1008. The 64-bit type keeps the addition from overflowing for any 32-bit size, and an m of
// zero or less returns v instead of dividing by it.
int64_t round_up(int64_t v, int64_t m) {
    return m > 0 ? (v + m - 1) / m * m : v;
}

// A strength outside [0, 1] has no meaning as a share of the schedule; NaN
// keeps the whole schedule.
float strength_in_range(float strength, const char * what) {
    if (strength >= 0.0f && strength <= 1.0f) {
        return strength;
    }
    // NaN fails both comparisons above and std::clamp would hand it back unchanged, hence the
    // separate test. Otherwise 1.7 becomes 1 and -0.2 becomes 0.
    const float clamped = isnan(strength) ? 1.0f : std::clamp(strength, 0.0f, 1.0f);
    LOG_WARN("%s strength %f is outside [0, 1], using %f", what, (double) strength, (double) clamped);
    return clamped;
}

// The generator is seeded from two device draws, one for each half of its 64-bit seed. The result
// lies in 0 to 2147483647, so it is never negative and cannot be mistaken for a request to draw a
// seed.
int64_t random_seed() {
    std::random_device                     device;
    std::mt19937_64                        gen(((uint64_t) device() << 32) ^ device());
    std::uniform_int_distribution<int64_t> dist(0, std::numeric_limits<int32_t>::max());
    return dist(gen);
}

} // namespace

// Without an engine the answer is Euler ancestral, so the function can be asked before a model is
// loaded. The version is compared by its number, so the ranges depend on the order of the
// ModelVersion enum: inserting a version in the middle shifts which models they cover.
sample_method_t default_sample_method(const GenerationEngine * engine) {
    if (engine == nullptr) {
        return SAMPLE_METHOD_EULER_A;
    }
    const int v = (int) engine->get_version();
    if (v == VERSION_PID) {
        return SAMPLE_METHOD_LCM;
    }
    // 50 is left out of both ranges on purpose of the test: unless it is matched above, it falls
    // through to Euler ancestral.
    if ((v >= 15 && v <= 49) || (v >= 51 && v <= 56)) {
        return SAMPLE_METHOD_EULER;
    }
    return SAMPLE_METHOD_EULER_A;
}

// The tests run from strongest to weakest: the denoiser's type beats the sampler, and the sampler
// beats the model version. An LCM sampler on a model listed under Flux therefore still gets the
// LCM scheduler. The engine may be null; the sampler rules still apply then, and the rest falls
// back to the discrete scheduler.
scheduler_t default_scheduler(const GenerationEngine * engine, sample_method_t method) {
    // The cast asks for the denoiser's runtime type, so it also matches classes derived from
    // EDMVDenoiser, and it yields null when the engine holds no denoiser.
    if (engine != nullptr && dynamic_cast<const EDMVDenoiser *>(engine->get_denoiser().get()) != nullptr) {
        return SCHEDULER_EXPONENTIAL;
    }
    if (method == SAMPLE_METHOD_LCM || method == SAMPLE_METHOD_TCD) {
        return SCHEDULER_LCM;
    }
    if (method == SAMPLE_METHOD_DDIM_TRAILING) {
        return SCHEDULER_SIMPLE;
    }
    if (engine == nullptr) {
        return SCHEDULER_DISCRETE;
    }
    const ModelVersion v = engine->get_version();
    if (model_version_in(v, { 16, 17, 18, 19, 20, 28, 38 })) {
        return SCHEDULER_FLUX;
    }
    if (model_version_in(v, { 31, 32 })) {
        return SCHEDULER_FLUX2;
    }
    switch ((int) v) {
        case VERSION_LTXAV: return SCHEDULER_LTX2;
        case VERSION_IDEOGRAM4: return SCHEDULER_LOGIT_NORMAL;
        case VERSION_LLADA_IMAGE: return SCHEDULER_LLADA_IMAGE;
        default: return SCHEDULER_DISCRETE;
    }
}

// A value below +infinity is the caller's own choice and is returned as it is, including 0 and
// negative numbers. NaN fails that comparison too and gets the default, just like the unset
// marker. The method has to be a resolved one: SAMPLE_METHOD_COUNT would land in the default
// branch and give 0.
float resolve_eta(const GenerationEngine * engine, float eta, sample_method_t method) {
    DADE_ASSERT(engine != nullptr);
    if (eta < kInf) {
        return eta;
    }
    if (engine->get_version() == VERSION_HIDREAM_O1) {
        return 8.0f;
    }
    switch (method) {
        case SAMPLE_METHOD_EULER_A:
        case SAMPLE_METHOD_DPMPP2S_A:
        case SAMPLE_METHOD_ER_SDE:
        case SAMPLE_METHOD_EULER_A_CFG_PP:
        case SAMPLE_METHOD_DPMPP2M_SDE:
        case SAMPLE_METHOD_DPMPP2M_SDE_BT: return 1.0f;
        default: return 0.0f;
    }
}

// The sum is made on unsigned values because overflow of a signed addition is undefined; a seed
// near the 64-bit maximum wraps instead.
int64_t batch_seed(int64_t seed, int64_t i) {
    return (int64_t) ((uint64_t) seed + (uint64_t) i);
}

// ---------------------------------------------------------------------------
// GenerationRequest
// ---------------------------------------------------------------------------

// The members an image and a video request share, from either record.
template <class Params> void GenerationRequest::take_common(GenerationEngine * engine, const Params & p) {
    // The two scale factors are read here because multiple() is their product and every later
    // alignment divides by it, so this has to run before resolve. Prompts are copied into strings,
    // with null becoming empty.
    DADE_ASSERT(engine != nullptr);
    prompt                = p.prompt != nullptr ? p.prompt : "";
    negative_prompt       = p.negative_prompt != nullptr ? p.negative_prompt : "";
    width                 = p.width;
    height                = p.height;
    clip_skip             = p.clip_skip;
    vae_scale_factor      = engine->get_vae_scale_factor();
    diffusion_down_factor = engine->get_diffusion_model_down_factor();
    seed                  = p.seed;
}

// The raw values are copied first and the checks follow, so an invalid request still shows what
// was asked for. The checks are joined by short-circuit operators: the first one to fail logs its
// line and the rest are not run.
GenerationRequest::GenerationRequest(GenerationEngine * engine, const dv_img_gen_params_t & p) {
    take_common(engine, p);
    has_ref_images        = p.ref_images_count > 0;
    // Borrowed, not copied: the parameter record has to outlive the request.
    cache                 = &p.cache;
    batch_count           = p.batch_count;
    qwen_image_layers     = std::max(p.qwen_image_layers, 0);
    shifted_timestep      = p.sample_params.shifted_timestep;
    strength              = p.strength;
    control_strength      = p.control_strength;
    eta                   = p.sample_params.eta;
    guidance              = p.sample_params.guidance;
    pm_params             = p.pm_params;
    pulid_params          = p.pulid_params;
    hires                 = p.hires;
    if (!check_steps(p.sample_params) || !check_array("loras", p.loras, p.lora_count) ||
        !check_array("ref_images", p.ref_images, p.ref_images_count) ||
        !check_array("pm_params.id_images", p.pm_params.id_images, p.pm_params.id_images_count)) {
        return;
    }
    strength = strength_in_range(strength, "image");
    resolve(engine);
}

// Batch count is not taken from the record and keeps its default of 1, which is what lets
// check_limits pass for a video. The frame count is settled before resolve, and the array checks
// come before the loops that read the arrays.
GenerationRequest::GenerationRequest(GenerationEngine * engine, const dv_vid_gen_params_t & p) {
    take_common(engine, p);
    cache                 = &p.cache;
    strength              = p.strength;
    guidance              = p.sample_params.guidance;
    high_noise_guidance   = p.high_noise_sample_params.guidance;
    hires                 = p.hires;
    vace_strength         = p.vace_strength;
    if (!check_steps(p.sample_params) || !check_high_noise_steps(p.high_noise_sample_params.sample_steps) ||
        !check_array("loras", p.loras, p.lora_count) || !check_array("ref_images", p.ref_images, p.ref_images_count) ||
        !check_array("ref_videos", p.ref_videos, p.ref_videos_count) ||
        !check_array("audio_clips", p.audio_clips, p.audio_clips_count) ||
        !check_array("control_frames", p.control_frames, p.control_frames_count)) {
        return;
    }
    // The outer array passed its check, so a null pointer here goes with a count of zero or less.
    // Each entry carries its own pointer and count, which need the same check again.
    for (int32_t i = 0; p.ref_videos != nullptr && i < p.ref_videos_count; ++i) {
        const std::string what = "ref_videos[" + std::to_string(i) + "].frames";
        if (!check_array(what.c_str(), p.ref_videos[i].frames, p.ref_videos[i].frame_count)) {
            return;
        }
    }
    for (int32_t i = 0; p.audio_clips != nullptr && i < p.audio_clips_count; ++i) {
        const dv_audio_t & a    = p.audio_clips[i];
        const std::string  what = "audio_clips[" + std::to_string(i) + "].data";
        // The sample count is unsigned 64-bit; without the cap a huge value would turn negative in
        // the cast, and check_array would let a null pointer through as an empty array.
        if (!check_array(what.c_str(), a.data, (int64_t) std::min<uint64_t>(a.sample_count, INT64_MAX))) {
            return;
        }
    }
    strength = strength_in_range(strength, "video");
    // scales the control hints of every block: a NaN or infinite scale
    // would fill the clip with it
    if (!isfinite(vace_strength)) {
        LOG_ERROR("generation request: vace_strength must be a finite number, got %f", (double) vace_strength);
        valid = false;
        return;
    }
    // A count of zero or less means one frame. The limit is tested on the requested count, before
    // the model's alignment is applied to it.
    requested_frames      = std::max(p.video_frames, 1);
    if (requested_frames > kMaxVideoFrames) {
        LOG_ERROR("generation request: video_frames must be at most %d, got %d", kMaxVideoFrames, requested_frames);
        valid = false;
        return;
    }
    frames = engine->align_video_frames(requested_frames);
    fps    = std::max(p.fps, 1);
    const ModelVersion v = engine->get_version();
    // These two models run at a fixed rate, so another rate is replaced with a warning rather than
    // refused. A requested 0 has already become 1 and is reported as 1.
    if (v == VERSION_MINIMAX_H3 && fps != 24) {
        LOG_WARN("MiniMax-H3 uses 24 fps; overriding requested fps %d", fps);
        fps = 24;
    } else if (v == VERSION_WAN2_2_S2V && fps != 16) {
        LOG_WARN("Wan2.2 S2V uses 16 fps; overriding requested fps %d", fps);
        fps = 16;
    }
    resolve(engine);
    // Reported only after resolve has succeeded, so a refused request does not also announce a
    // frame count that will not be used.
    if (valid && frames != requested_frames) {
        LOG_WARN("align video frames from %d to %d for %s", requested_frames, frames,
                 (v >= 0 && v < VERSION_COUNT) ? model_version_to_str[v] : "Unknown");
    }
}

// Custom sigmas set the step count themselves (one fewer than the values);
// otherwise the pass takes sample_steps steps.
bool GenerationRequest::check_steps(const dv_sample_params_t & sp) {
    // Both the count and the pointer must be present for the custom schedule to count. A positive
    // count with a null pointer falls through to the sample_steps check, matching
    // SamplePlan::resolve, which ignores such sigmas and builds a schedule from the steps.
    if (sp.custom_sigmas_count > 0 && sp.custom_sigmas != nullptr) {
        if (sp.custom_sigmas_count < 2) {
            LOG_ERROR("generation request: custom_sigmas_count must be at least 2 (one step), got %d",
                      sp.custom_sigmas_count);
            valid = false;
        }
        return valid;
    }
    if (!sample_steps_hold(sp.sample_steps, kMaxSampleSteps)) {
        LOG_ERROR("generation request: sample_steps must be between 1 and %d, got %d", kMaxSampleSteps,
                  sp.sample_steps);
        valid = false;
    }
    return valid;
}

// A record's array is a pointer and a count: entries behind a null pointer
// would be read at address 0.
bool GenerationRequest::check_array(const char * what, const void * entries, int64_t count) {
    // A null pointer with a count of zero or less is an ordinary empty array and passes.
    if (count > 0 && entries == nullptr) {
        LOG_ERROR("generation request: %s holds %lld entries at a null pointer", what, (long long) count);
        valid = false;
    }
    return valid;
}

// 0 means no high-noise pass and a negative count finds the switch by the
// boundary, so only the upper bound applies.
bool GenerationRequest::check_high_noise_steps(int32_t steps) {
    if (steps > kMaxSampleSteps) {
        LOG_ERROR("generation request: high_noise_sample_steps must be at most %d, got %d", kMaxSampleSteps, steps);
        valid = false;
    }
    return valid;
}

// Looks at the current width, height and batch count, so it can be run both before and after
// alignment. A bad width stops the check before the height is looked at.
bool GenerationRequest::check_limits() {
    auto side = [this](const char * name, int64_t v) {
        if (!image_side_holds(v, kMaxImageSide)) {
            LOG_ERROR("generation request: %s must be between 1 and %d, got %lld", name, kMaxImageSide, (long long) v);
            valid = false;
        }
        return valid;
    };
    if (!side("width", width) || !side("height", height)) {
        return false;
    }
    if (batch_count < 1 || batch_count > kMaxBatchCount) {
        LOG_ERROR("generation request: batch_count must be between 1 and %d, got %d", kMaxBatchCount, batch_count);
        valid = false;
    }
    return valid;
}

// The order matters: the high-resolution target is scaled from the aligned size, and the steps
// after it run only for a request that is still valid.
void GenerationRequest::resolve(GenerationEngine * engine) {
    DADE_ASSERT(engine != nullptr);
    if (!check_limits()) {
        return;
    }
    align_generation_request_size();
    // Rounding up can carry a side that was within the limit past it, so the limits are tested
    // again on the aligned size.
    if (!check_limits()) {
        return;
    }
    resolve_hires();
    if (!valid) {
        return;
    }
    // Any negative seed asks for a random one. The drawn value is stored in the request, so every
    // image of a batch counts up from the same base.
    if (seed < 0) {
        seed = random_seed();
    }
    resolve_guidance(engine, &guidance, &use_uncond, &use_img_uncond, has_ref_images, nullptr);
    // The high-noise model has its own guidance and its own flags; without such a model those
    // flags stay false.
    if (engine->has_high_noise_diffusion_model()) {
        resolve_guidance(engine, &high_noise_guidance, &high_noise_use_uncond, &high_noise_use_img_uncond,
                         has_ref_images, "high noise: ");
    }
    const ModelVersion v = engine->get_version();
    // The test is a range over the enum, so it depends on the SDXL versions standing together
    // between these two names.
    if (shifted_timestep > 0 && !(v >= VERSION_SDXL && v <= VERSION_SDXL_SSD1B)) {
        LOG_WARN("timestep shifting is only supported for SDXL models!");
        shifted_timestep = 0;
    }
}

// Changes w and h in place. With a multiple of 16, 1000x1008 becomes 1008x1008 and the result is
// false; `what` only names the size in the warning.
bool GenerationRequest::align_image_size(int32_t & w, int32_t & h, const char * what) const {
    const int32_t m  = multiple();
    const int64_t nw = round_up(w, m);
    const int64_t nh = round_up(h, m);
    if (nw == w && nh == h) {
        return true;
    }
    LOG_WARN("align %s up %dx%d to %lldx%lld (multiple=%d)", what, w, h, (long long) nw, (long long) nh, m);
    w = clamp_to_int(nw);
    h = clamp_to_int(nh);
    return false;
}

void GenerationRequest::align_generation_request_size() {
    align_image_size(width, height, "generation request");
}

// Leaves the settings either disabled or complete, with both target sides set, aligned and within
// the limit. Most bad settings switch the pass off and the generation goes on without it; a model
// upscaler without a path makes the whole request invalid.
void GenerationRequest::resolve_hires() {
    if (!hires.enabled) {
        return;
    }
    auto disable = [this](const char * message) {
        if (message != nullptr) {
            LOG_WARN("%s", message);
        }
        hires.enabled = false;
    };
    if (hires.upscaler == DV_HIRES_UPSCALER_NONE) {
        return disable(nullptr);
    }
    if ((int) hires.upscaler < 0 || (int) hires.upscaler > DV_HIRES_UPSCALER_MODEL) {
        LOG_WARN("hires upscaler '%d' is invalid, disabling hires", (int) hires.upscaler);
        return disable(nullptr);
    }
    if (hires.upscaler == DV_HIRES_UPSCALER_MODEL && (hires.model_path == nullptr || hires.model_path[0] == '\0')) {
        // The caller asked for a larger picture; handing back the first
        // pass's size instead would pass a failure off as success.
        LOG_ERROR("hires model upscaler requires a model path: hires model_path is %s",
                  hires.model_path == nullptr ? "null" : "empty");
        valid = false;
        return;
    }
    // Written as a negated comparison so that a NaN scale counts as not positive. A scale is
    // needed only when neither target side is given.
    if (!(hires.scale > 0.0f) && hires.target_width <= 0 && hires.target_height <= 0) {
        return disable("hires scale must be positive when no target size is set, disabling hires");
    }
    const char * sigma_problem = nullptr;
    if (hires.custom_sigmas_count < 0) {
        sigma_problem = "hires custom sigmas count is negative, ignoring custom sigmas";
    } else if (hires.custom_sigmas_count > 0 && hires.custom_sigmas == nullptr) {
        sigma_problem = "hires custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas";
    } else if (hires.custom_sigmas_count == 1) {
        sigma_problem = "hires custom sigmas requires at least two values, ignoring custom sigmas";
    }
    if (sigma_problem != nullptr) {
        LOG_WARN("%s", sigma_problem);
        // Count and pointer are cleared together, so make_hires_sigma_schedule sees no custom
        // sigmas and derives a schedule from steps and strength.
        hires.custom_sigmas_count = 0;
        hires.custom_sigmas       = nullptr;
    }
    // NaN takes the lower bound: the pass still runs, barely changing the image
    hires.denoising_strength = isnan(hires.denoising_strength) ? 0.0001f
                                                               : std::clamp(hires.denoising_strength, 0.0001f, 1.0f);
    // 0 stands for unset: make_hires_sigma_schedule then uses the step count of the main pass.
    if (hires.steps < 1) {
        hires.steps = 0;
    }
    int64_t tw = 0, th = 0;
    // Two given sides are used as they are, and a single one gives a square. Otherwise the aligned
    // size is scaled: 1008 at 1.25 gives 1260, which a multiple of 16 then lifts to 1264.
    if (hires.target_width > 0 && hires.target_height > 0) {
        tw = hires.target_width;
        th = hires.target_height;
    } else if (hires.target_width > 0) {
        tw = th = hires.target_width;
    } else if (hires.target_height > 0) {
        tw = th = hires.target_height;
    } else {
        // single precision as the product is written; doubles only guard
        // the conversion of an enormous scale
        const float fw = roundf((float) width * hires.scale);
        const float fh = roundf((float) height * hires.scale);
        // An enormous or infinite product is cut to twice the side limit, which an integer can
        // hold and which still fails the limit test below, so the pass is disabled rather than run
        // at a cut size.
        tw = (double) fw > (double) kMaxImageSide * 2 ? (int64_t) kMaxImageSide * 2 : (int64_t) fw;
        th = (double) fh > (double) kMaxImageSide * 2 ? (int64_t) kMaxImageSide * 2 : (int64_t) fh;
    }
    // A tiny scale can round to zero: 1024 times 0.0001 is 0.1, which rounds to 0.
    if (tw < 1 || th < 1) {
        return disable("hires target size is not positive, disabling hires");
    }
    int32_t w32 = clamp_to_int(tw), h32 = clamp_to_int(th);
    align_image_size(w32, h32, "hires target");
    // Tested after alignment, since it is the aligned size that would be generated.
    if (w32 > kMaxImageSide || h32 > kMaxImageSide) {
        LOG_WARN("hires target %dx%d exceeds %d pixels a side, disabling hires", w32, h32, kMaxImageSide);
        return disable(nullptr);
    }
    hires.target_width  = w32;
    hires.target_height = h32;
}

// Settles the image scale first and derives the flags from the result. The flags are only ever
// raised, so the caller passes them in as false. With a text scale of 7 and an image scale of 1
// only use_uncond is raised; with both at 1 neither is.
void GenerationRequest::resolve_guidance(GenerationEngine * engine, dv_guidance_params_t * guidance,
                                         bool * use_uncond, bool * use_img_uncond, bool has_ref_images,
                                         const char * prefix) {
    DADE_ASSERT(guidance != nullptr);
    DADE_ASSERT(use_uncond != nullptr);
    DADE_ASSERT(use_img_uncond != nullptr);
    DADE_ASSERT(engine != nullptr);
    if (!isfinite(guidance->img_cfg)) {
        guidance->img_cfg = 1.0f;
    }
    const ModelVersion v    = engine->get_version();
    // The first list keeps a separate image scale in every case, the second only when the request
    // has reference images. For other models it is forced to 1, so use_img_uncond stays false.
    const bool         keep = model_version_in(v, { 1, 2, 5, 10, 11, 17, 18, 19 }) ||
                      (has_ref_images && model_version_in(v, { 16, 26, 27, 31, 32, 36, 37, 42, 47 }));
    if (!keep) {
        if (guidance->img_cfg != 1.0f) {
            LOG_WARN("3-conditioning CFG is not supported with this model, disabling it for better performance");
        }
        guidance->img_cfg = 1.0f;
    }
    if (guidance->img_cfg != guidance->txt_cfg) {
        *use_uncond = true;
    }
    if (guidance->img_cfg != 1.0f) {
        *use_img_uncond = true;
    }
    const char * pre = prefix != nullptr ? prefix : "";
    // These cases only warn; the scale is used as given.
    if (guidance->txt_cfg < 1.0f) {
        if (guidance->txt_cfg == 0.0f) {
            LOG_WARN("%sunconditioned mode, images won't follow the prompt (use cfg-scale=1 for distilled models)",
                     pre);
        } else {
            LOG_WARN("%scfg value out of expected range may produce unexpected results", pre);
        }
    }
}

// ---------------------------------------------------------------------------
// SamplePlan
// ---------------------------------------------------------------------------

SamplePlan::SamplePlan(GenerationEngine * engine, const dv_img_gen_params_t & p, const GenerationRequest & request) {
    // The argument text is kept as a pointer into the record, which has to outlive the plan. The
    // custom sigmas, by contrast, are copied.
    sample_method     = p.sample_params.sample_method;
    sample_steps      = p.sample_params.sample_steps;
    eta               = p.sample_params.eta;
    extra_sample_args = p.sample_params.extra_sample_args;
    resolve(engine, request, p.sample_params);
}

SamplePlan::SamplePlan(GenerationEngine * engine, const dv_vid_gen_params_t & p, const GenerationRequest & request) {
    sample_method     = p.sample_params.sample_method;
    sample_steps      = p.sample_params.sample_steps;
    eta               = p.sample_params.eta;
    extra_sample_args = p.sample_params.extra_sample_args;
    // Without a high-noise model these fields keep their defaults. The step count of 0 then keeps
    // resolve out of its high-noise branches, whatever the record says.
    if (engine->has_high_noise_diffusion_model()) {
        high_noise_sample_steps      = p.high_noise_sample_params.sample_steps;
        high_noise_sample_method     = p.high_noise_sample_params.sample_method;
        high_noise_extra_sample_args = p.high_noise_sample_params.extra_sample_args;
        high_noise_eta               = p.high_noise_sample_params.eta;
    }
    high_noise_boundary = p.high_noise_boundary;
    resolve(engine, request, p.sample_params);
}

// The sampler is settled first because both the default scheduler and the default eta depend on
// it. The sigmas come before the high-noise switch, which may have to be searched for in them.
void SamplePlan::resolve(GenerationEngine * engine, const GenerationRequest & request,
                         const dv_sample_params_t & params) {
    DADE_ASSERT(engine != nullptr);
    if (sample_method == SAMPLE_METHOD_COUNT) {
        sample_method = default_sample_method(engine);
    }
    // A negative high-noise count means the switch is still to be found, so it adds no steps here.
    total_steps = std::max(high_noise_sample_steps, 0) + sample_steps;

    int n = params.custom_sigmas_count;
    if (n > 0 && params.custom_sigmas == nullptr) {
        LOG_WARN("custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas");
        n = 0;
    }
    if (n <= 0) {
        scheduler_t scheduler = params.scheduler;
        if (scheduler == SCHEDULER_COUNT) {
            scheduler = default_scheduler(engine, sample_method);
        }
        // The sequence length covers one picture; for the two video models below it is multiplied
        // by the number of latent frames. An image request has frames at -1 and skips both.
        int64_t            seq_len = engine->get_image_seq_len(request.width, request.height);
        const ModelVersion v       = engine->get_version();
        if (v == VERSION_MINIMAX_H3 && request.frames > 0) {
            seq_len *= engine->video_frames_to_latent_frames(request.frames);
        } else if (v == VERSION_LTXAV && request.frames > 0) {
            // One latent frame for the first picture and one for each further eight: 121 frames
            // give 120 / 8 + 1 = 16.
            seq_len *= (request.frames - 1) / 8 + 1;
        }
        sigmas = engine->get_denoiser()->get_sigmas((uint32_t) std::max(total_steps, 0), clamp_to_int(seq_len),
                                                    scheduler, v, extra_sample_args);
    } else {
        sigmas.assign(params.custom_sigmas, params.custom_sigmas + n);
        // The sigma list wins over the step counts. One pass of 20 steps with 9 sigmas becomes 8
        // steps. Two passes of 4 and 4 with 7 sigmas have 6 steps in total: the main pass keeps 4
        // and the high-noise pass gets 2. If the main pass alone asks for 6 or more, the
        // high-noise pass drops to 0.
        if (n - 1 != total_steps) {
            total_steps = n - 1;
            LOG_WARN("total_steps != custom_sigmas_count - 1, set total_steps to %d", total_steps);
            if (sample_steps > total_steps || (high_noise_sample_steps <= 0 && sample_steps != total_steps)) {
                sample_steps = total_steps;
                LOG_WARN("total_steps != custom_sigmas_count - 1, set sample_steps to %d", sample_steps);
            }
            if (high_noise_sample_steps > 0) {
                high_noise_sample_steps = total_steps - sample_steps;
                LOG_WARN("total_steps != custom_sigmas_count - 1, set high_noise_sample_steps to %d",
                         high_noise_sample_steps);
            }
        }
    }
    eta = resolve_eta(engine, eta, sample_method);

    // The index of the first sigma below the boundary becomes the high-noise step count: 1.0, 0.9,
    // 0.8 with a boundary of 0.875 gives 2. If no sigma is below it the count stays negative, and
    // the block below is skipped.
    if (high_noise_sample_steps < 0) {
        for (size_t i = 0; i < sigmas.size(); ++i) {
            if (sigmas[i] < high_noise_boundary) {
                high_noise_sample_steps = (int32_t) i;
                break;
            }
        }
        LOG_DEBUG("switching from high noise model at step %d", high_noise_sample_steps);
    }
    LOG_INFO("sampling using %s method", method_name(sample_method));
    if (high_noise_sample_steps > 0) {
        if (high_noise_sample_method == SAMPLE_METHOD_COUNT) {
            high_noise_sample_method = default_sample_method(engine);
        }
        high_noise_eta = resolve_eta(engine, high_noise_eta, high_noise_sample_method);
        LOG_INFO("sampling(high noise) using %s method", method_name(high_noise_sample_method));
    }
}

// Builds a schedule long enough that its last part, the share given by the strength, has about the
// wanted number of steps, and returns that part. It divides by the strength, so it relies on
// resolve_hires having put that between 0.0001 and 1.
std::vector<float> make_hires_sigma_schedule(GenerationEngine * engine, const dv_hires_params_t & hires,
                                             const dv_sample_params_t & sample, sample_method_t method,
                                             int sample_steps, int seq_len, int * scheduler_steps) {
    DADE_ASSERT(engine != nullptr && scheduler_steps != nullptr);
    *scheduler_steps = 0;
    // Custom sigmas are used whole; steps and strength play no part.
    if (hires.custom_sigmas_count > 0 && hires.custom_sigmas != nullptr) {
        *scheduler_steps = hires.custom_sigmas_count - 1;
        return std::vector<float>(hires.custom_sigmas, hires.custom_sigmas + hires.custom_sigmas_count);
    }
    const int   base     = std::max(hires.steps > 0 ? hires.steps : sample_steps, 1);
    const float strength = hires.denoising_strength;
    // 20 steps at strength 0.5 need a full schedule of 40; at 0.3 it is 66.67, cut to 66. The
    // comparison on the next line is made in floating point, so a very long schedule is capped
    // before it becomes an integer.
    const float sf       = truncf((float) base / strength);
    int64_t     s        = sf >= (float) kMaxHiresScheduleSteps ? (int64_t) kMaxHiresScheduleSteps + 1 : (int64_t) sf;
    if (s > kMaxHiresScheduleSteps) {
        LOG_WARN("hires schedule of %.0f steps is too long, using %d", (double) sf, kMaxHiresScheduleSteps);
        s = kMaxHiresScheduleSteps;
    }
    s = std::max<int64_t>(s, 1);
    scheduler_t scheduler = sample.scheduler;
    if (scheduler == SCHEDULER_COUNT) {
        scheduler = default_scheduler(engine, method);
    }
    const std::vector<float> full = engine->get_denoiser()->get_sigmas((uint32_t) s, seq_len, scheduler,
                                                                       engine->get_version(), sample.extra_sample_args);
    // Strength 1 would give t equal to s and a start index of -1, so t is held to s - 1 and the
    // start becomes 0. For 40 steps at 0.5, t is 20 and the start is 19; for 66 at 0.3, t is 19
    // and the start is 46.
    uint64_t t = (uint64_t) ((float) s * strength);
    if (t >= (uint64_t) s) {
        t = (uint64_t) s - 1;
    }
    *scheduler_steps = (int) s;
    const size_t start = (size_t) (s - (int64_t) t - 1);
    // The denoiser decides how many sigmas it returns; if there are too few to reach the start,
    // the result is empty, while *scheduler_steps is already set.
    if (start >= full.size()) {
        return {};
    }
    return std::vector<float>(full.begin() + (ptrdiff_t) start, full.end());
}

} // namespace dv::pipeline
