// The image worker's library interface: the plain records a caller fills for
// one model load or one generation, the functions that put them at their
// defaults and render them as text for the log, and the enumerations with a
// name function and a parse function each.
//
// Every record belongs to the caller. Text fields are borrowed NUL-terminated
// UTF-8 strings, where a null pointer and "" both mean "not set" (unless a
// field says otherwise); arrays are a borrowed pointer and a count; image
// fields borrow their pixels. A float field that is not set holds +infinity
// where its default says so, and an enum left to the library's choice holds
// its enumeration's count.
#pragma once

#include "core/api_types.h"
#include "pipeline/model_version.h"

#include <stddef.h>
#include <stdint.h>

// Generators of the initial noise and of the samplers' noise.
enum rng_type_t : int32_t {
    RNG_TYPE_STD_DEFAULT = 0,
    RNG_TYPE_CUDA        = 1,
    RNG_TYPE_CPU         = 2,
    RNG_TYPE_COUNT       = 3,
};

enum sample_method_t : int32_t {
    SAMPLE_METHOD_EULER          = 0,
    SAMPLE_METHOD_EULER_A        = 1,
    SAMPLE_METHOD_HEUN           = 2,
    SAMPLE_METHOD_DPM2           = 3,
    SAMPLE_METHOD_DPMPP2S_A      = 4,
    SAMPLE_METHOD_DPMPP2M        = 5,
    SAMPLE_METHOD_DPMPP2MV2      = 6,
    SAMPLE_METHOD_IPNDM          = 7,
    SAMPLE_METHOD_IPNDM_V        = 8,
    SAMPLE_METHOD_LCM            = 9,
    SAMPLE_METHOD_DDIM_TRAILING  = 10,
    SAMPLE_METHOD_TCD            = 11,
    SAMPLE_METHOD_RES_MULTISTEP  = 12,
    SAMPLE_METHOD_RES_2S         = 13,
    SAMPLE_METHOD_ER_SDE         = 14,
    SAMPLE_METHOD_EULER_CFG_PP   = 15,
    SAMPLE_METHOD_EULER_A_CFG_PP = 16,
    SAMPLE_METHOD_EULER_GE       = 17,
    SAMPLE_METHOD_DPMPP2M_SDE    = 18,
    SAMPLE_METHOD_DPMPP2M_SDE_BT = 19,
    SAMPLE_METHOD_LMS            = 20,
    SAMPLE_METHOD_COUNT          = 21,  // chosen by the model
};

// The sigma schedules of a sampling run; an unknown value selects the
// discrete schedule.
enum scheduler_t : int32_t {
    SCHEDULER_DISCRETE     = 0,
    SCHEDULER_KARRAS       = 1,
    SCHEDULER_EXPONENTIAL  = 2,
    SCHEDULER_AYS          = 3,
    SCHEDULER_GITS         = 4,
    SCHEDULER_SGM_UNIFORM  = 5,
    SCHEDULER_SIMPLE       = 6,
    SCHEDULER_SMOOTHSTEP   = 7,
    SCHEDULER_KL_OPTIMAL   = 8,
    SCHEDULER_LCM          = 9,
    SCHEDULER_BONG_TANGENT = 10,
    SCHEDULER_LTX2         = 11,
    SCHEDULER_LOGIT_NORMAL = 12,
    SCHEDULER_FLUX2        = 13,
    SCHEDULER_FLUX         = 14,
    SCHEDULER_BETA         = 15,
    SCHEDULER_LLADA_IMAGE  = 16,
    SCHEDULER_COUNT        = 17,  // chosen by the model
};

// What the diffusion model predicts.
enum prediction_t : int32_t {
    PREDICTION_EPS               = 0,
    PREDICTION_V                 = 1,
    PREDICTION_EDM_V             = 2,
    PREDICTION_SD3_FLOW          = 3,
    PREDICTION_FLUX_FLOW         = 4,
    PREDICTION_SEFI_FLOW         = 5,
    PREDICTION_MINIT2I_FLOW      = 6,
    PREDICTION_SENSENOVA_U1_FLOW = 7,
    PREDICTION_COUNT             = 8,  // taken from the model
};

enum lora_apply_mode_t : int32_t {
    LORA_APPLY_AUTO        = 0,
    LORA_APPLY_IMMEDIATELY = 1,
    LORA_APPLY_AT_RUNTIME  = 2,
    LORA_APPLY_MODE_COUNT  = 3,
};

// How the image of the first pass is enlarged for the high-resolution pass.
enum dv_hires_upscaler_t : int32_t {
    DV_HIRES_UPSCALER_NONE                       = 0,
    DV_HIRES_UPSCALER_LATENT                     = 1,
    DV_HIRES_UPSCALER_LATENT_NEAREST             = 2,
    DV_HIRES_UPSCALER_LATENT_NEAREST_EXACT       = 3,
    DV_HIRES_UPSCALER_LATENT_ANTIALIASED         = 4,
    DV_HIRES_UPSCALER_LATENT_BICUBIC             = 5,
    DV_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED = 6,
    DV_HIRES_UPSCALER_LANCZOS                    = 7,
    DV_HIRES_UPSCALER_NEAREST                    = 8,
    DV_HIRES_UPSCALER_MODEL                      = 9,
    DV_HIRES_UPSCALER_COUNT                      = 10,
};

// Latent format of a separately given autoencoder.
enum dv_vae_format_t : int32_t {
    DV_VAE_FORMAT_AUTO  = -1,
    DV_VAE_FORMAT_FLUX  = 0,
    DV_VAE_FORMAT_SD3   = 1,
    DV_VAE_FORMAT_FLUX2 = 2,
    DV_VAE_FORMAT_WAN   = 3,
};

// The engine's cancel mode: everything (the generation fails), only the
// latents not yet started (the current image is finished), or none (the
// state every generation starts in).
enum dv_cancel_mode_t : int32_t {
    DV_CANCEL_ALL         = 0,
    DV_CANCEL_NEW_LATENTS = 1,
    DV_CANCEL_NONE        = 2,
};

// Interleaved 32-bit float samples, sample_count frames of `channels` each.
struct dv_audio_t {
    uint32_t sample_rate;
    uint32_t channels;
    uint64_t sample_count;
    float *  data;
};

struct dv_lora_t {
    bool         is_high_noise;  // applies to the high-noise diffusion model
    float        multiplier;
    const char * path;
};

// One textual-inversion embedding: the prompt token and its file.
struct dv_embedding_t {
    const char * name;
    const char * path;
};

// Skip-layer guidance.
struct dv_slg_params_t {
    const int32_t * layers;
    size_t          layer_count;
    float           layer_start;
    float           layer_end;
    float           scale;
};

struct dv_guidance_params_t {
    float           txt_cfg;
    float           img_cfg;  // +infinity: not set
    float           distilled_guidance;
    dv_slg_params_t slg;
};

struct dv_sample_params_t {
    dv_guidance_params_t guidance;
    scheduler_t          scheduler;
    sample_method_t      sample_method;
    int32_t              sample_steps;
    float                eta;  // +infinity: chosen by the sampler
    int32_t              shifted_timestep;
    const float *        custom_sigmas;
    int32_t              custom_sigmas_count;
    float                flow_shift;  // +infinity: the model's default
    const char *         extra_sample_args;  // key=value items separated by "," or ";"
};

// Autoencoder tiling.
struct dv_tiling_params_t {
    bool         enabled;
    bool         temporal;
    int32_t      tile_size_x;
    int32_t      tile_size_y;
    float        target_overlap;
    float        rel_size_x;  // 0: the absolute sizes apply
    float        rel_size_y;
    const char * extra_tiling_args;
};

// Identity images.
struct dv_pm_params_t {
    const dv_image_t * id_images;
    int32_t            id_images_count;
    const char *       id_embed_path;
    float              style_strength;
};

struct dv_pulid_params_t {
    const char * id_embed_path;  // a GGUF file holding a pulid_id tensor
    float        strength;
};

// The second, high-resolution pass.
struct dv_hires_params_t {
    bool                enabled;
    dv_hires_upscaler_t upscaler;
    const char *        model_path;  // the "Model" upscaler's weights
    float               scale;
    int32_t             target_width;
    int32_t             target_height;
    int32_t             steps;  // 0: derived
    float               denoising_strength;
    int32_t             upscale_tile_size;
    const float *       custom_sigmas;
    int32_t             custom_sigmas_count;
};

// Step cache. mode: 0 disabled, 1 EasyCache, 2 UCache, 3 DBCache,
// 4 TaylorSeer, 5 DBCache+TaylorSeer, 6 Spectrum.
struct dv_cache_params_t {
    int32_t      mode;
    float        reuse_threshold;  // +infinity: the mode's default
    float        start_percent;
    float        end_percent;
    float        error_decay_rate;
    bool         use_relative_threshold;
    bool         reset_error_on_compute;
    int32_t      fn_compute_blocks;
    int32_t      bn_compute_blocks;
    float        residual_diff_threshold;
    int32_t      max_warmup_steps;
    int32_t      max_cached_steps;
    int32_t      max_continuous_cached_steps;
    int32_t      taylorseer_n_derivatives;
    int32_t      taylorseer_skip_interval;
    const char * scm_mask;
    bool         scm_policy_dynamic;
    float        spectrum_w;
    int32_t      spectrum_m;
    float        spectrum_lam;
    int32_t      spectrum_window_size;
    float        spectrum_flex_window;
    int32_t      spectrum_warmup_steps;
    float        spectrum_stop_percent;
};

// One model load.
struct dv_ctx_params_t {
    const char *           model_path;
    const char *           clip_l_path;
    const char *           clip_g_path;
    const char *           clip_vision_path;
    const char *           t5xxl_path;
    const char *           llm_path;
    const char *           llm_vision_path;
    const char *           diffusion_model_path;
    const char *           high_noise_diffusion_model_path;
    const char *           uncond_diffusion_model_path;
    const char *           embeddings_connectors_path;
    const char *           vae_path;
    const char *           audio_vae_path;
    const char *           audio_encoder_path;
    const char *           taesd_path;
    const char *           control_net_path;
    const char *           ip_adapter_path;
    const char *           motion_module_path;
    const dv_embedding_t * embeddings;
    uint32_t               embedding_count;
    const char *           photo_maker_path;
    const char *           pulid_weights_path;
    const char *           tensor_type_rules;
    int32_t                n_threads;
    dv_type_t              wtype;
    rng_type_t             rng_type;
    rng_type_t             sampler_rng_type;  // RNG_TYPE_COUNT: as rng_type
    prediction_t           prediction;
    lora_apply_mode_t      lora_apply_mode;
    bool                   enable_mmap;
    bool                   flash_attn;
    bool                   diffusion_flash_attn;
    bool                   tae_preview_only;
    bool                   diffusion_conv_direct;
    bool                   vae_conv_direct;
    bool                   force_sdxl_vae_conv_scale;
    dv_vae_format_t        vae_format;
    const char *           max_vram;
    bool                   disable_prefetch;
    bool                   eager_load;
    const char *           backend;
    const char *           params_backend;
    const char *           split_mode;
    bool                   auto_fit;
    const char *           rpc_servers;
    const char *           model_args;
    bool                   disable_segmented_compute;
    bool                   batch_cond_uncond;
    float                  linear_scale;
    float                  attn_scale;
    const char *           tokenizer;
    bool                   sage_attn;
    int32_t                conditioning_cache_size;
    const char *           flash_attn_mode;
    const char *           conv_direct_mode;
};

// One image request.
struct dv_img_gen_params_t {
    const dv_lora_t *  loras;
    uint32_t           lora_count;
    const char *       prompt;
    const char *       negative_prompt;
    int32_t            clip_skip;
    dv_image_t         init_image;
    const dv_image_t * ref_images;
    int32_t            ref_images_count;
    const char *       ref_image_args;  // "" by default, not null
    dv_image_t         mask_image;
    int32_t            width;
    int32_t            height;
    dv_sample_params_t sample_params;
    float              strength;
    int64_t            seed;  // -1: random
    int32_t            batch_count;
    dv_image_t         control_image;
    float              control_strength;
    dv_image_t         ip_adapter_image;
    float              ip_adapter_strength;
    dv_pm_params_t     pm_params;
    dv_pulid_params_t  pulid_params;
    dv_tiling_params_t vae_tiling_params;
    dv_cache_params_t  cache;
    dv_hires_params_t  hires;
    int32_t            qwen_image_layers;
    bool               circular_x;
    bool               circular_y;
    const char *       image_preprocess;
};

// A reference video: its frames and its sound.
struct dv_ref_video_t {
    const dv_image_t * frames;
    int32_t            frame_count;
    int32_t            fps;
    dv_audio_t         audio;
};

// One video request.
struct dv_vid_gen_params_t {
    const dv_lora_t *      loras;
    uint32_t               lora_count;
    const char *           prompt;
    const char *           negative_prompt;
    int32_t                clip_skip;
    dv_image_t             init_image;
    dv_image_t             end_image;
    const dv_image_t *     ref_images;
    int32_t                ref_images_count;
    const dv_ref_video_t * ref_videos;
    int32_t                ref_videos_count;
    const dv_audio_t *     audio_clips;
    int32_t                audio_clips_count;
    const dv_image_t *     control_frames;
    int32_t                control_frames_count;
    int32_t                width;
    int32_t                height;
    dv_sample_params_t     sample_params;
    dv_sample_params_t     high_noise_sample_params;
    float                  high_noise_boundary;
    float                  strength;
    int64_t                seed;
    int32_t                video_frames;
    int32_t                fps;
    float                  vace_strength;
    dv_tiling_params_t     vae_tiling_params;
    dv_cache_params_t      cache;
    dv_hires_params_t      hires;
    bool                   circular_x;
    bool                   circular_y;
    const char *           image_preprocess;
};

extern "C" {

// "1.0.0" and "unknown".
const char * dv_version(void);
const char * dv_commit(void);

// Each clears the whole record and writes the defaults; a null record is
// left alone.
void dv_ctx_params_init(dv_ctx_params_t * params);
void dv_sample_params_init(dv_sample_params_t * params);
void dv_img_gen_params_init(dv_img_gen_params_t * params);
void dv_vid_gen_params_init(dv_vid_gen_params_t * params);
void dv_cache_params_init(dv_cache_params_t * params);
void dv_hires_params_init(dv_hires_params_t * params);

// Static names; "NONE" for a value outside the table (the count included,
// except that dv_vae_format_name(-1) is "auto").
const char * dv_rng_type_name(rng_type_t type);
const char * dv_sample_method_name(sample_method_t method);
const char * dv_scheduler_name(scheduler_t scheduler);
const char * dv_prediction_name(prediction_t prediction);
const char * dv_preview_name(preview_t preview);
const char * dv_lora_apply_mode_name(lora_apply_mode_t mode);
const char * dv_hires_upscaler_name(dv_hires_upscaler_t upscaler);
const char * dv_vae_format_name(dv_vae_format_t format);

// Exact, case-sensitive matches in value order; the enumeration's count when
// nothing matches (null included). str_to_scheduler also takes "normal" for
// the discrete schedule; str_to_dv_type tries the two 8-bit float names
// first, then the tensor library's names of types 0 to 44.
dv_type_t           str_to_dv_type(const char * text);
rng_type_t          str_to_rng_type(const char * text);
sample_method_t     str_to_sample_method(const char * text);
scheduler_t         str_to_scheduler(const char * text);
prediction_t        str_to_prediction(const char * text);
preview_t           str_to_preview(const char * text);
lora_apply_mode_t   str_to_lora_apply_mode(const char * text);
dv_hires_upscaler_t str_to_dv_hires_upscaler(const char * text);

// The record as text for the log, in a new malloc'd string the caller frees;
// null when that allocation fails or the record is null. A text longer than
// the writer's buffer (8192 bytes for the load record, 4096 for the others,
// terminator included) is cut at its end.
char * dv_ctx_params_to_str(const dv_ctx_params_t * params);
char * dv_sample_params_to_str(const dv_sample_params_t * params);
char * dv_img_gen_params_to_str(const dv_img_gen_params_t * params);

// ---- the library context (image_api_context.cpp) ----

// One loaded model: a malloc'd handle holding the engine.
struct dv_ctx_t;

// Null when the handle cannot be allocated or the engine refuses the record
// (it logs why); an exception of the engine's initialisation reaches the
// caller after the half-built engine is freed.
dv_ctx_t * new_dv_ctx(const dv_ctx_params_t * params);
// A null handle does nothing.
void       free_dv_ctx(dv_ctx_t * ctx);

bool         dv_ctx_supports_image_generation(const dv_ctx_t * ctx);
bool         dv_ctx_supports_video_generation(const dv_ctx_t * ctx);
// "Unknown" for a null handle or a version without a name.
const char * dv_get_model_version_name(const dv_ctx_t * ctx);
sample_method_t dv_get_default_sample_method(const dv_ctx_t * ctx);
scheduler_t     dv_get_default_scheduler(const dv_ctx_t * ctx, sample_method_t method);
// Any mode outside 0..2 is stored as 0 (cancel everything).
void         dv_cancel_generation(dv_ctx_t * ctx, dv_cancel_mode_t mode);

// A control network attached to a loaded context (replacing one attached
// before) or detached again; false for a null handle or path, or while a
// generation runs.
bool dv_ctx_load_control_net(dv_ctx_t * ctx, const char * path);
bool dv_ctx_unload_control_net(dv_ctx_t * ctx);
bool dv_ctx_has_control_net(const dv_ctx_t * ctx);

// One generation at a time per context: a busy context fails at once. The
// places are cleared first; the images are the caller's, freed with
// free_dv_images.
bool generate_image(dv_ctx_t * ctx, const dv_img_gen_params_t * params, dv_image_t ** images, int32_t * count);
bool generate_video(dv_ctx_t * ctx, const dv_vid_gen_params_t * params, dv_image_t ** frames, int32_t * frame_count,
                    dv_audio_t ** audio, int32_t * fps);
void free_dv_images(dv_image_t * images, int32_t count);
void free_dv_audio(dv_audio_t * audio);

// ---- the model upscaler (upscaler.cpp) ----

// One loaded ESRGAN or MoSR file: a malloc'd handle holding the context.
struct upscaler_ctx_t;

// Null (logged, naming the file) when the file cannot be loaded; null
// assignment texts read as "". A tile_size of 0 or less never tiles.
upscaler_ctx_t * new_upscaler_ctx(const char * path, bool direct, int n_threads, int tile_size,
                                  const char * backend_spec, const char * params_backend_spec);
// The image enlarged by the model's own scale (upscale_factor is ignored)
// as one image the caller frees with free_dv_images (count 1); without a
// place for it the image is freed at once. The places are cleared first.
bool upscale(upscaler_ctx_t * ctx, dv_image_t input_image, uint32_t upscale_factor, dv_image_t ** output,
             int32_t * count);
// 1 for a null handle.
int  get_upscale_factor(upscaler_ctx_t * ctx);
// The scale of an upscaler file without building its network; 0 when it is
// no usable ESRGAN or MoSR file (or the path is null or empty).
int  get_upscaler_model_scale(const char * path);
void free_upscaler_ctx(upscaler_ctx_t * ctx);

}

namespace dv::pipeline {

// The sample methods' display names in the log, by value.
extern const char * const sampling_methods_str[SAMPLE_METHOD_COUNT];

} // namespace dv::pipeline
