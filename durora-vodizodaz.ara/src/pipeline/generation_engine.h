// What the generation roads ask of the loaded engine: its model version and
// latent geometry, the denoiser behind its schedules, the first-stage encode
// and decode, the reference-image settings, one sampling pass and the cancel
// mode. The engine (ZeziriZereduvivDADE) implements it; the roads hold only
// this interface, so that request resolution, latent preparation and the
// image road run in tests against a recording fake engine without models.
#pragma once

#include "conditioning/conditioner.h"
#include "core/tensor.h"
#include "pipeline/image_api.h"
#include "pipeline/model_version.h"
#include "pipeline/ref_image_params.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

class Denoiser;
class DiffusionModelRunner;

namespace dv::pipeline {

// What the high-resolution pass's model upscaler takes from the engine: its
// thread count, backend and params-backend assignment texts and the graph
// budget of the "upscaler" module.
struct UpscalerSettings {
    int32_t     n_threads = 0;  // 0 or less: the physical cores
    std::string backend_spec;
    std::string params_backend_spec;
    uint64_t    max_graph_vram_bytes = 0;
};

class GenerationEngine {
  public:
    virtual ~GenerationEngine() = default;

    virtual ModelVersion get_version() const = 0;

    // Latent geometry: pixels per latent cell, the latent multiple the
    // diffusion model needs, decoded image channels, latent cells of one
    // frame, the zero starting latent and the video frame conversions.
    virtual int get_vae_scale_factor()                                                   = 0;
    virtual int get_diffusion_model_down_factor()                                        = 0;
    virtual int get_image_channels() const                                               = 0;
    virtual int get_image_seq_len(int width, int height)                                 = 0;
    virtual dv::Tensor<float> generate_init_latent(int width, int height, int frames, bool video) = 0;
    virtual int video_frames_to_latent_frames(int frames)                                = 0;
    virtual int latent_frames_to_video_frames(int latent_frames)                         = 0;
    virtual int align_video_frames(int frames)                                           = 0;

    virtual bool has_high_noise_diffusion_model() const = 0;
    // The denoiser of the loaded model (never null on an initialised engine).
    virtual std::shared_ptr<Denoiser> get_denoiser() const = 0;
    // Frames of an AnimateDiff clip; 0 or 1 for a single image.
    virtual int get_animatediff_frames() const = 0;

    // Empty on failure.
    virtual dv::Tensor<float> encode_first_stage(const dv::Tensor<float> & x)             = 0;
    virtual dv::Tensor<float> decode_first_stage(const dv::Tensor<float> & x, bool video) = 0;

    virtual std::string    get_default_ref_image_preset(ModelVersion version) const = 0;
    virtual RefImageParams resolve_ref_image_params(const char * ref_image_args) const = 0;

    // One sampling pass; empty when it failed or was cancelled.
    virtual dv::Tensor<float> sample(std::shared_ptr<DiffusionModelRunner> & runner, bool inverse_noise_scaling,
                                     const dv::Tensor<float> & init_latent, dv::Tensor<float> noise,
                                     const DiffusionCondition & cond, const DiffusionCondition & uncond,
                                     const DiffusionCondition & img_cond, const dv::Tensor<float> & control_hint,
                                     float control_strength, const dv_guidance_params_t & guidance, float eta,
                                     int shifted_timestep, sample_method_t method, bool is_flow,
                                     const char * extra_sample_args, const std::vector<float> & sigmas,
                                     const std::vector<dv::Tensor<float>> & ref_latents,
                                     const RefImageParams & ref_image_params, const dv::Tensor<float> & denoise_mask,
                                     const dv::Tensor<float> & vace_context, float vace_strength,
                                     int num_audio_latents, float frame_rate, const dv_cache_params_t * cache_params,
                                     bool final_step_preview, const dv::Tensor<float> & extra_av_tensor) = 0;

    virtual void             set_cancel_flag(dv_cancel_mode_t mode) = 0;
    virtual dv_cancel_mode_t get_cancel_flag() const                = 0;

    // ---- what the image road drives besides ----
    // Both generators (initial noise and sampler) reseeded.
    virtual void              seed_generators(int64_t seed)                              = 0;
    // Standard normal values shaped like `like`, from the initial-noise generator.
    virtual dv::Tensor<float> initial_noise_like(const dv::Tensor<float> & like)         = 0;
    virtual void              set_vae_tiling_params(const dv_tiling_params_t & params)   = 0;
    // +infinity keeps the model's default.
    virtual void              set_flow_shift(float shift)                                = 0;
    // False (logged) when a LoRA cannot be applied.
    virtual bool              apply_loras(const dv_lora_t * loras, uint32_t count)        = 0;
    // After a generation: what the run-time LoRAs changed (logged).
    virtual void              lora_stat()                                                = 0;
    virtual void              apply_circular_axes(bool circular_x, bool circular_y)      = 0;
    // The engine's two circular-padding flags, read and written as they are.
    virtual void              get_circular_flags(bool * x, bool * y) const               = 0;
    virtual void              set_circular_flags(bool x, bool y)                         = 0;
    // The first-stage tile sizes in latent cells for a latent of this size;
    // false when they cannot be chosen.
    virtual bool get_vae_tile_sizes(const dv_tiling_params_t & params, int64_t latent_w, int64_t latent_h,
                                    int * tile_w, int * tile_h)                                          = 0;
    // The image-prompt tokens of one request from its reference image (none
    // without an image or an adapter), read by the sampling passes after it.
    virtual void compute_ip_adapter_tokens(const dv_image_t & image, float strength) = 0;
    // The identity extensions of one request, before its conditioning (they
    // may rewrite the prompt in params); an engine without any does nothing.
    virtual void prepare_generation_extensions(const dv_pm_params_t &, const dv_pulid_params_t &,
                                               ConditionerParams &, int) {}
    // Empty when encoding failed.
    virtual DiffusionCondition get_learned_condition(const ConditionerParams & params)  = 0;
    virtual bool               is_flow_denoiser() const                                 = 0;
    virtual std::shared_ptr<DiffusionModelRunner> & diffusion_runner()                  = 0;
    // An engine without assignments of its own gives the defaults (the CPU).
    virtual UpscalerSettings upscaler_settings() { return {}; }
};

} // namespace dv::pipeline
