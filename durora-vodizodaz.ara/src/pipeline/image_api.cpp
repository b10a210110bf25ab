// Defaults, name tables and text forms of the library interface's records.
//
// The text writers print piece by piece into a fixed buffer. A bounded print
// reports the length it would have written, not what fit, so the write
// position is clamped to the buffer after every piece: an over-long value
// cuts the text at the buffer's end instead of moving the next piece past it.

#include "pipeline/image_api.h"

#include "core/system.h"

#include "dade.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

namespace {

constexpr float kUnset = std::numeric_limits<float>::infinity();

const char * const rng_type_names[RNG_TYPE_COUNT] = { "std_default", "cuda", "cpu" };

const char * const sample_method_names[SAMPLE_METHOD_COUNT] = {
    "euler",  "euler_a",      "heun",           "dpm2",     "dpm++2s_a",   "dpm++2m",        "dpm++2mv2",
    "ipndm",  "ipndm_v",      "lcm",            "ddim_trailing", "tcd",    "res_multistep",  "res_2s",
    "er_sde", "euler_cfg_pp", "euler_a_cfg_pp", "euler_ge", "dpm++2m_sde", "dpm++2m_sde_bt", "lms",
};

const char * const scheduler_names[SCHEDULER_COUNT] = {
    "discrete", "karras", "exponential", "ays", "gits", "sgm_uniform", "simple", "smoothstep", "kl_optimal",
    "lcm", "bong_tangent", "ltx2", "logit_normal", "flux2", "flux", "beta", "llada_image",
};

const char * const prediction_names[PREDICTION_COUNT] = {
    "eps", "v", "edm_v", "sd3_flow", "flux_flow", "sefi_flow", "minit2i_flow", "sensenova_u1_flow",
};

const char * const preview_names[PREVIEW_COUNT] = { "none", "proj", "tae", "vae" };

const char * const lora_apply_mode_names[LORA_APPLY_MODE_COUNT] = { "auto", "immediately", "at_runtime" };

const char * const hires_upscaler_names[DV_HIRES_UPSCALER_COUNT] = {
    "None",
    "Latent",
    "Latent (nearest)",
    "Latent (nearest-exact)",
    "Latent (antialiased)",
    "Latent (bicubic)",
    "Latent (bicubic antialiased)",
    "Lanczos",
    "Nearest",
    "Model",
};

// Indexed by value + 1.
const char * const vae_format_names[] = { "auto", "flux", "sd3", "flux2", "wan" };

template <size_t N> const char * table_name(const char * const (&table)[N], int32_t value) {
    return value >= 0 && (size_t) value < N ? table[value] : "NONE";
}

// The index of the first exact match, or N.
template <size_t N> int32_t table_index(const char * const (&table)[N], const char * text) {
    if (text == nullptr) {
        return (int32_t) N;
    }
    for (size_t i = 0; i < N; ++i) {
        if (strcmp(table[i], text) == 0) {
            return (int32_t) i;
        }
    }
    return (int32_t) N;
}

const char * text_or_empty(const char * s) { return s ? s : ""; }

const char * bool_text(bool b) { return b ? "true" : "false"; }

// A malloc'd buffer of fixed capacity filled by bounded prints.
class TextBuffer {
  public:
    explicit TextBuffer(size_t capacity) : data_((char *) malloc(capacity)), capacity_(capacity) {
        if (data_) {
            data_[0] = '\0';
        }
    }
    ~TextBuffer() { free(data_); }
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer & operator=(const TextBuffer &) = delete;

    bool ok() const { return data_ != nullptr; }

    void append(const char * format, ...) __attribute__((format(printf, 2, 3))) {
        if (!data_ || used_ + 1 >= capacity_) {
            return;
        }
        va_list ap;
        va_start(ap, format);
        const int n = vsnprintf(data_ + used_, capacity_ - used_, format, ap);
        va_end(ap);
        if (n > 0) {
            used_ += (size_t) n;
            if (used_ > capacity_ - 1) {
                used_ = capacity_ - 1;  // the print was cut at the buffer's end
            }
        }
    }

    // Hands the text over to the caller.
    char * release() {
        char * out = data_;
        data_      = nullptr;
        return out;
    }

  private:
    char * data_;
    size_t capacity_;
    size_t used_ = 0;
};

void init_guidance(dv_guidance_params_t * g) {
    g->txt_cfg            = 7.0f;
    g->img_cfg            = kUnset;
    g->distilled_guidance = 3.5f;
    g->slg.layers         = nullptr;
    g->slg.layer_count    = 0;
    g->slg.layer_start    = 0.01f;
    g->slg.layer_end      = 0.2f;
    g->slg.scale          = 0.0f;
}

void init_tiling(dv_tiling_params_t * t) {
    memset(t, 0, sizeof(*t));
    t->target_overlap = 0.5f;
}

} // namespace

namespace dv::pipeline {

const char * const sampling_methods_str[SAMPLE_METHOD_COUNT] = {
    "Euler",
    "Euler A",
    "Heun",
    "DPM2",
    "DPM++ (2s)",
    "DPM++ (2M)",
    "modified DPM++ (2M)",
    "iPNDM",
    "iPNDM_v",
    "LCM",
    "DDIM \"trailing\"",
    "TCD",
    "Res Multistep",
    "Res 2s",
    "ER-SDE",
    "Euler CFG++",
    "Euler A CFG++",
    "Euler GE",
    "DPM++ (2M) SDE",
    "DPM++ (2M) SDE BT",
    "LMS",
};

} // namespace dv::pipeline

extern "C" {

const char * dv_version(void) { return "1.0.0"; }

const char * dv_commit(void) { return "unknown"; }

void dv_cache_params_init(dv_cache_params_t * p) {
    if (!p) {
        return;
    }
    memset(p, 0, sizeof(*p));
    p->mode                        = 0;
    p->reuse_threshold             = kUnset;
    p->start_percent               = 0.15f;
    p->end_percent                 = 0.95f;
    p->error_decay_rate            = 1.0f;
    p->use_relative_threshold      = true;
    p->reset_error_on_compute      = true;
    p->fn_compute_blocks           = 8;
    p->bn_compute_blocks           = 0;
    p->residual_diff_threshold     = 0.08f;
    p->max_warmup_steps            = 8;
    p->max_cached_steps            = -1;
    p->max_continuous_cached_steps = -1;
    p->taylorseer_n_derivatives    = 1;
    p->taylorseer_skip_interval    = 1;
    p->scm_mask                    = nullptr;
    p->scm_policy_dynamic          = true;
    p->spectrum_w                  = 0.4f;
    p->spectrum_m                  = 3;
    p->spectrum_lam                = 1.0f;
    p->spectrum_window_size        = 2;
    p->spectrum_flex_window        = 0.5f;
    p->spectrum_warmup_steps       = 4;
    p->spectrum_stop_percent       = 0.9f;
}

void dv_hires_params_init(dv_hires_params_t * p) {
    if (!p) {
        return;
    }
    memset(p, 0, sizeof(*p));
    p->enabled             = false;
    p->upscaler            = DV_HIRES_UPSCALER_LATENT;
    p->model_path          = nullptr;
    p->scale               = 2.0f;
    p->target_width        = 0;
    p->target_height       = 0;
    p->steps               = 0;
    p->denoising_strength  = 0.7f;
    p->upscale_tile_size   = 128;
    p->custom_sigmas       = nullptr;
    p->custom_sigmas_count = 0;
}

void dv_sample_params_init(dv_sample_params_t * p) {
    if (!p) {
        return;
    }
    memset(p, 0, sizeof(*p));
    init_guidance(&p->guidance);
    p->scheduler           = SCHEDULER_COUNT;
    p->sample_method       = SAMPLE_METHOD_COUNT;
    p->sample_steps        = 20;
    p->eta                 = kUnset;
    p->shifted_timestep    = 0;
    p->custom_sigmas       = nullptr;
    p->custom_sigmas_count = 0;
    p->flow_shift          = kUnset;
    p->extra_sample_args   = nullptr;
}

void dv_ctx_params_init(dv_ctx_params_t * p) {
    if (!p) {
        return;
    }
    memset(p, 0, sizeof(*p));
    p->n_threads               = dv_get_num_physical_cores();
    p->wtype                   = DV_TYPE_COUNT;
    p->rng_type                = RNG_TYPE_CUDA;
    p->sampler_rng_type        = RNG_TYPE_COUNT;
    p->prediction              = PREDICTION_COUNT;
    p->lora_apply_mode         = LORA_APPLY_AUTO;
    p->vae_format              = DV_VAE_FORMAT_AUTO;
    p->auto_fit                = true;
    p->batch_cond_uncond       = true;
    p->linear_scale            = 0.0f;
    p->attn_scale              = 0.0f;
    p->conditioning_cache_size = 4;
}

void dv_img_gen_params_init(dv_img_gen_params_t * p) {
    if (!p) {
        return;
    }
    memset(p, 0, sizeof(*p));
    p->clip_skip      = -1;
    p->ref_image_args = "";
    p->width          = 512;
    p->height         = 512;
    dv_sample_params_init(&p->sample_params);
    p->strength                 = 0.75f;
    p->seed                     = -1;
    p->batch_count              = 1;
    p->control_strength         = 0.9f;
    p->ip_adapter_strength      = 1.0f;
    p->pm_params.style_strength = 20.0f;
    p->pulid_params.strength    = 1.0f;
    init_tiling(&p->vae_tiling_params);
    dv_cache_params_init(&p->cache);
    dv_hires_params_init(&p->hires);
    p->qwen_image_layers = 3;
}

void dv_vid_gen_params_init(dv_vid_gen_params_t * p) {
    if (!p) {
        return;
    }
    memset(p, 0, sizeof(*p));
    p->clip_skip = 0;
    p->width     = 512;
    p->height    = 512;
    dv_sample_params_init(&p->sample_params);
    dv_sample_params_init(&p->high_noise_sample_params);
    p->high_noise_sample_params.sample_steps = -1;
    p->high_noise_boundary                   = 0.875f;
    p->strength                              = 0.75f;
    p->seed                                  = -1;
    p->video_frames                          = 6;
    p->fps                                   = 16;
    p->vace_strength                         = 1.0f;
    init_tiling(&p->vae_tiling_params);
    dv_cache_params_init(&p->cache);
    dv_hires_params_init(&p->hires);
}

const char * dv_rng_type_name(rng_type_t type) { return table_name(rng_type_names, type); }
const char * dv_sample_method_name(sample_method_t method) { return table_name(sample_method_names, method); }
const char * dv_scheduler_name(scheduler_t scheduler) { return table_name(scheduler_names, scheduler); }
const char * dv_prediction_name(prediction_t prediction) { return table_name(prediction_names, prediction); }
const char * dv_preview_name(preview_t preview) { return table_name(preview_names, preview); }
const char * dv_lora_apply_mode_name(lora_apply_mode_t mode) { return table_name(lora_apply_mode_names, mode); }
const char * dv_hires_upscaler_name(dv_hires_upscaler_t upscaler) {
    return table_name(hires_upscaler_names, upscaler);
}
const char * dv_vae_format_name(dv_vae_format_t format) {
    return format < DV_VAE_FORMAT_AUTO ? "NONE" : table_name(vae_format_names, (int32_t) format + 1);
}

dv_type_t str_to_dv_type(const char * text) {
    if (text == nullptr) {
        return DV_TYPE_COUNT;
    }
    if (strcmp(text, "f8_e4m3") == 0) {
        return DV_TYPE_F8_E4M3;
    }
    if (strcmp(text, "f8_e5m2") == 0) {
        return DV_TYPE_F8_E5M2;
    }
    for (int32_t i = 0; i < (int32_t) DV_TYPE_COUNT; ++i) {
        if (strcmp(dade_type_name((enum dade_type) i), text) == 0) {
            return (dv_type_t) i;
        }
    }
    return DV_TYPE_COUNT;
}

rng_type_t str_to_rng_type(const char * text) { return (rng_type_t) table_index(rng_type_names, text); }
sample_method_t str_to_sample_method(const char * text) {
    return (sample_method_t) table_index(sample_method_names, text);
}
scheduler_t str_to_scheduler(const char * text) {
    if (text != nullptr && strcmp(text, "normal") == 0) {
        return SCHEDULER_DISCRETE;
    }
    return (scheduler_t) table_index(scheduler_names, text);
}
prediction_t str_to_prediction(const char * text) { return (prediction_t) table_index(prediction_names, text); }
preview_t str_to_preview(const char * text) { return (preview_t) table_index(preview_names, text); }
lora_apply_mode_t str_to_lora_apply_mode(const char * text) {
    return (lora_apply_mode_t) table_index(lora_apply_mode_names, text);
}
dv_hires_upscaler_t str_to_dv_hires_upscaler(const char * text) {
    return (dv_hires_upscaler_t) table_index(hires_upscaler_names, text);
}

char * dv_ctx_params_to_str(const dv_ctx_params_t * p) {
    if (!p) {
        return nullptr;
    }
    TextBuffer out(8192);
    if (!out.ok()) {
        return nullptr;
    }
    const char * legacy_modes = "auto (legacy flags honored)";
    const char * fa_mode = p->flash_attn_mode && p->flash_attn_mode[0] ? p->flash_attn_mode : legacy_modes;
    const char * cd_mode = p->conv_direct_mode && p->conv_direct_mode[0] ? p->conv_direct_mode : legacy_modes;
    out.append("model_path: %s\n", text_or_empty(p->model_path));
    out.append("clip_l_path: %s\n", text_or_empty(p->clip_l_path));
    out.append("clip_g_path: %s\n", text_or_empty(p->clip_g_path));
    out.append("clip_vision_path: %s\n", text_or_empty(p->clip_vision_path));
    out.append("t5xxl_path: %s\n", text_or_empty(p->t5xxl_path));
    out.append("llm_path: %s\n", text_or_empty(p->llm_path));
    out.append("llm_vision_path: %s\n", text_or_empty(p->llm_vision_path));
    out.append("tokenizer: %s\n", text_or_empty(p->tokenizer));
    out.append("diffusion_model_path: %s\n", text_or_empty(p->diffusion_model_path));
    out.append("high_noise_diffusion_model_path: %s\n", text_or_empty(p->high_noise_diffusion_model_path));
    out.append("uncond_diffusion_model_path: %s\n", text_or_empty(p->uncond_diffusion_model_path));
    out.append("embeddings_connectors_path: %s\n", text_or_empty(p->embeddings_connectors_path));
    out.append("vae_path: %s\n", text_or_empty(p->vae_path));
    out.append("audio_vae_path: %s\n", text_or_empty(p->audio_vae_path));
    out.append("audio_encoder_path: %s\n", text_or_empty(p->audio_encoder_path));
    out.append("taesd_path: %s\n", text_or_empty(p->taesd_path));
    out.append("control_net_path: %s\n", text_or_empty(p->control_net_path));
    out.append("photo_maker_path: %s\n", text_or_empty(p->photo_maker_path));
    out.append("pulid_weights_path: %s\n", text_or_empty(p->pulid_weights_path));
    out.append("tensor_type_rules: %s\n", text_or_empty(p->tensor_type_rules));
    out.append("n_threads: %d\n", p->n_threads);
    out.append("conditioning_cache_size: %d\n", p->conditioning_cache_size);
    out.append("wtype: %s\n", dv_type_name(p->wtype));
    out.append("rng_type: %s\n", dv_rng_type_name(p->rng_type));
    out.append("sampler_rng_type: %s\n", dv_rng_type_name(p->sampler_rng_type));
    out.append("prediction: %s\n", dv_prediction_name(p->prediction));
    out.append("max_vram: %s\n", text_or_empty(p->max_vram));
    out.append("disable_prefetch: %s\n", bool_text(p->disable_prefetch));
    out.append("disable_segmented_compute: %s\n", bool_text(p->disable_segmented_compute));
    out.append("eager_load: %s\n", bool_text(p->eager_load));
    out.append("backend: %s\n", text_or_empty(p->backend));
    out.append("params_backend: %s\n", text_or_empty(p->params_backend));
    out.append("split_mode: %s\n", text_or_empty(p->split_mode));
    out.append("model_args: %s\n", text_or_empty(p->model_args));
    out.append("auto_fit: %s\n", bool_text(p->auto_fit));
    out.append("flash_attn: %s\n", bool_text(p->flash_attn));
    out.append("flash_attn_mode: %s\n", fa_mode);
    out.append("conv_direct_mode: %s\n", cd_mode);
    out.append("diffusion_flash_attn: %s\n", bool_text(p->diffusion_flash_attn));
    out.append("sage_attn: %s\n", bool_text(p->sage_attn));
    out.append("linear_scale: %g\n", (double) p->linear_scale);
    out.append("attn_scale: %g\n", (double) p->attn_scale);
    out.append("vae_format: %s\n", dv_vae_format_name(p->vae_format));
    return out.release();
}

char * dv_sample_params_to_str(const dv_sample_params_t * p) {
    if (!p) {
        return nullptr;
    }
    TextBuffer out(4096);
    if (!out.ok()) {
        return nullptr;
    }
    const dv_guidance_params_t & g       = p->guidance;
    const float                  img_cfg = isfinite(g.img_cfg) ? g.img_cfg : g.txt_cfg;
    out.append("(txt_cfg: %.2f, img_cfg: %.2f, distilled_guidance: %.2f, slg.layer_count: %zu, "
               "slg.layer_start: %.2f, slg.layer_end: %.2f, slg.scale: %.2f, ",
               (double) g.txt_cfg, (double) img_cfg, (double) g.distilled_guidance, g.slg.layer_count,
               (double) g.slg.layer_start, (double) g.slg.layer_end, (double) g.slg.scale);
    out.append("scheduler: %s, sample_method: %s, sample_steps: %d, eta: %.2f, shifted_timestep: %d, "
               "flow_shift: %.2f, extra_sample_args: %s)",
               dv_scheduler_name(p->scheduler), dv_sample_method_name(p->sample_method), p->sample_steps,
               (double) p->eta, p->shifted_timestep, (double) p->flow_shift, text_or_empty(p->extra_sample_args));
    return out.release();
}

char * dv_img_gen_params_to_str(const dv_img_gen_params_t * p) {
    if (!p) {
        return nullptr;
    }
    TextBuffer out(4096);
    if (!out.ok()) {
        return nullptr;
    }
    char * sample_text = dv_sample_params_to_str(&p->sample_params);
    out.append("prompt: %s\n", text_or_empty(p->prompt));
    out.append("negative_prompt: %s\n", text_or_empty(p->negative_prompt));
    out.append("clip_skip: %d\n", p->clip_skip);
    out.append("width: %d\n", p->width);
    out.append("height: %d\n", p->height);
    out.append("sample_params: %s\n", text_or_empty(sample_text));
    out.append("strength: %.2f\n", (double) p->strength);
    out.append("seed: %lld\n", (long long) p->seed);
    out.append("batch_count: %d\n", p->batch_count);
    out.append("qwen_image_layers: %d\n", p->qwen_image_layers);
    out.append("ref_images_count: %d\n", p->ref_images_count);
    out.append("ref_image_args: %s\n", text_or_empty(p->ref_image_args));
    out.append("control_strength: %.2f\n", (double) p->control_strength);
    out.append("photo maker: {style_strength = %.2f, id_images_count = %d, id_embed_path = %s}\n",
               (double) p->pm_params.style_strength, p->pm_params.id_images_count,
               text_or_empty(p->pm_params.id_embed_path));
    out.append("VAE tiling: %s (temporal=%s, extra_tiling_args=%s)\n", bool_text(p->vae_tiling_params.enabled),
               bool_text(p->vae_tiling_params.temporal), text_or_empty(p->vae_tiling_params.extra_tiling_args));
    out.append("circular_x: %s\n", bool_text(p->circular_x));
    out.append("circular_y: %s\n", bool_text(p->circular_y));
    const dv_hires_params_t & h = p->hires;
    out.append("hires: {enabled=%s, upscaler=%s, model_path=%s, scale=%.2f, target=%dx%d, steps=%d, "
               "denoising_strength=%.2f}\n",
               bool_text(h.enabled), dv_hires_upscaler_name(h.upscaler), text_or_empty(h.model_path),
               (double) h.scale, h.target_width, h.target_height, h.steps, (double) h.denoising_strength);
    free(sample_text);

    const dv_cache_params_t & c         = p->cache;
    const char *              mode      = c.mode == 1 ? "easycache" : c.mode == 2 ? "ucache" : "disabled";
    float                     threshold = c.reuse_threshold;
    if (threshold == kUnset && (c.mode == 1 || c.mode == 2)) {
        threshold = c.mode == 1 ? 0.2f : 1.0f;
    }
    if (!(threshold > 0.0f)) {
        threshold = 0.0f;
    }
    out.append("cache: %s (threshold=%.3f, start=%.2f, end=%.2f)\n", mode, (double) threshold,
               (double) c.start_percent, (double) c.end_percent);
    return out.release();
}

} // extern "C"
