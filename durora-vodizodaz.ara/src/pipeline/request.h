// A generation request resolved against the loaded model: sizes aligned to
// the latent multiple, a concrete seed, checked guidance and high-resolution
// settings (GenerationRequest), and the sampler, scheduler, step counts, eta
// and sigma schedule of its passes (SamplePlan). Both the image and the video
// road build these first; everything is deterministic given the record, the
// model and its denoiser, except a random seed.
//
// Bad values are corrected or disabled with a warning; only sizes, frame and
// batch counts beyond what a generation can hold make a request invalid
// (`valid` false, one error line), which the roads report as a failure.
#pragma once

#include "pipeline/generation_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/request_rules.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace dv::pipeline {

sample_method_t default_sample_method(const GenerationEngine * engine);
scheduler_t     default_scheduler(const GenerationEngine * engine, sample_method_t method);
// +infinity is unset and resolved per model and sampler; the engine must be
// present.
float resolve_eta(const GenerationEngine * engine, float eta, sample_method_t method);

// The seed of image i of a batch: seed + i, wrapping as an unsigned count.
int64_t batch_seed(int64_t seed, int64_t i);

struct GenerationRequest {
    std::string               prompt;
    std::string               negative_prompt;
    int32_t                   width                      = -1;
    int32_t                   height                     = -1;
    int32_t                   clip_skip                  = -1;
    int32_t                   vae_scale_factor           = -1;
    int32_t                   diffusion_down_factor      = -1;
    int64_t                   seed                       = -1;
    bool                      use_uncond                 = false;
    bool                      use_img_uncond             = false;
    bool                      high_noise_use_uncond      = false;
    bool                      high_noise_use_img_uncond  = false;
    bool                      has_ref_images             = false;
    const dv_cache_params_t * cache                      = nullptr;
    int32_t                   batch_count                = 1;
    int32_t                   qwen_image_layers          = 3;
    int32_t                   shifted_timestep           = 0;
    float                     strength                   = 1.0f;
    float                     control_strength           = 0.0f;
    float                     eta                        = 0.0f;
    dv_guidance_params_t      guidance                   = {};
    dv_guidance_params_t      high_noise_guidance        = {};
    dv_pm_params_t            pm_params                  = {};
    dv_pulid_params_t         pulid_params               = {};
    dv_hires_params_t         hires                      = {};
    int32_t                   frames                     = -1;
    int32_t                   requested_frames           = -1;
    int32_t                   fps                        = 16;
    float                     vace_strength              = 1.0f;
    // False when a size or count is out of range; nothing else is resolved.
    bool                      valid                      = true;

    GenerationRequest() = default;
    GenerationRequest(GenerationEngine * engine, const dv_img_gen_params_t & params);
    GenerationRequest(GenerationEngine * engine, const dv_vid_gen_params_t & params);

    void resolve(GenerationEngine * engine);
    void align_generation_request_size();
    // Rounds both up to the latent multiple; true when nothing changed.
    bool align_image_size(int32_t & w, int32_t & h, const char * what) const;
    void resolve_hires();
    static void resolve_guidance(GenerationEngine * engine, dv_guidance_params_t * guidance, bool * use_uncond,
                                 bool * use_img_uncond, bool has_ref_images, const char * prefix);

  private:
    template <class Params> void take_common(GenerationEngine * engine, const Params & p);
    bool check_limits();
    bool check_steps(const dv_sample_params_t & sample);
    bool check_high_noise_steps(int32_t steps);
    bool check_array(const char * what, const void * entries, int64_t count);
    int32_t multiple() const { return vae_scale_factor * diffusion_down_factor; }
};

struct SamplePlan {
    sample_method_t    sample_method                = SAMPLE_METHOD_COUNT;
    sample_method_t    high_noise_sample_method     = SAMPLE_METHOD_COUNT;
    const char *       extra_sample_args            = nullptr;
    const char *       high_noise_extra_sample_args = nullptr;
    float              eta                          = 0.0f;
    float              high_noise_eta               = 0.0f;
    int32_t            sample_steps                 = 0;
    int32_t            high_noise_sample_steps      = 0;
    int32_t            total_steps                  = 0;
    float              high_noise_boundary          = 0.0f;
    std::vector<float> sigmas;

    SamplePlan() = default;
    SamplePlan(GenerationEngine * engine, const dv_img_gen_params_t & params, const GenerationRequest & request);
    SamplePlan(GenerationEngine * engine, const dv_vid_gen_params_t & params, const GenerationRequest & request);

    void resolve(GenerationEngine * engine, const GenerationRequest & request, const dv_sample_params_t & params);
};

// The sigmas of the high-resolution pass over a target of seq_len latent
// cells; *scheduler_steps receives the length of the full schedule they are
// the tail of.
std::vector<float> make_hires_sigma_schedule(GenerationEngine * engine, const dv_hires_params_t & hires,
                                             const dv_sample_params_t & sample, sample_method_t method,
                                             int sample_steps, int seq_len, int * scheduler_steps);

} // namespace dv::pipeline
