// A recording stand-in for the loaded engine of the generation roads: no
// models, just the geometry of a chosen version, a real denoiser for the
// schedules (noise prediction over the Stable Diffusion noise levels unless
// a test installs another), an encoder that averages f x f pixel cells
// (channels kept), a decoder that repeats each latent cell over f x f
// pixels, the real reference-image presets, and a sampling pass that
// records its 26 arguments and can move the cancel mode. Every encode input
// is kept, so a test can see what the road handed to the first stage.
#pragma once

#include "pipeline/generation_engine.h"
#include "runtime/denoiser/denoiser.h"

#include <memory>
#include <string>
#include <vector>

namespace dv_test {

class FakeGenerationEngine : public dv::pipeline::GenerationEngine {
  public:
    // One recorded sampling pass.
    struct SampleCall {
        std::shared_ptr<DiffusionModelRunner> runner;
        bool                                  inverse_noise_scaling = false;
        dv::Tensor<float>                     init_latent;
        dv::Tensor<float>                     noise;
        DiffusionCondition                    cond;
        DiffusionCondition                    uncond;
        DiffusionCondition                    img_cond;
        dv::Tensor<float>                     control_hint;
        float                                 control_strength = 0;
        dv_guidance_params_t                  guidance         = {};
        float                                 eta              = 0;
        int                                   shifted_timestep = 0;
        sample_method_t                       method           = SAMPLE_METHOD_COUNT;
        bool                                  is_flow          = false;
        std::string                           extra_sample_args;
        std::vector<float>                    sigmas;
        std::vector<dv::Tensor<float>>        ref_latents;
        RefImageParams                        ref_image_params;
        dv::Tensor<float>                     denoise_mask;
        dv::Tensor<float>                     vace_context;
        float                                 vace_strength     = 0;
        int                                   num_audio_latents = 0;
        float                                 frame_rate        = 0;
        const dv_cache_params_t *             cache_params      = nullptr;
        bool                                  final_step_preview = false;
        dv::Tensor<float>                     extra_av_tensor;
    };

    explicit FakeGenerationEngine(ModelVersion version, int scale_factor = 8, int down_factor = 1);

    ModelVersion      get_version() const override { return version; }
    int               get_vae_scale_factor() override { return scale_factor; }
    int               get_diffusion_model_down_factor() override { return down_factor; }
    int               get_image_channels() const override { return image_channels; }
    int               get_image_seq_len(int width, int height) override;
    dv::Tensor<float> generate_init_latent(int width, int height, int frames, bool video) override;
    int               video_frames_to_latent_frames(int frames) override { return frames; }
    int               latent_frames_to_video_frames(int latent_frames) override { return latent_frames; }
    int               align_video_frames(int frames) override { return frames; }
    bool              has_high_noise_diffusion_model() const override { return high_noise; }
    std::shared_ptr<Denoiser> get_denoiser() const override { return denoiser; }
    int               get_animatediff_frames() const override { return animatediff_frames; }

    dv::Tensor<float> encode_first_stage(const dv::Tensor<float> & x) override;
    dv::Tensor<float> decode_first_stage(const dv::Tensor<float> & x, bool video) override;

    std::string    get_default_ref_image_preset(ModelVersion v) const override;
    RefImageParams resolve_ref_image_params(const char * args) const override;

    dv::Tensor<float> sample(std::shared_ptr<DiffusionModelRunner> & runner, bool inverse_noise_scaling,
                             const dv::Tensor<float> & init_latent, dv::Tensor<float> noise,
                             const DiffusionCondition & cond, const DiffusionCondition & uncond,
                             const DiffusionCondition & img_cond, const dv::Tensor<float> & control_hint,
                             float control_strength, const dv_guidance_params_t & guidance, float eta,
                             int shifted_timestep, sample_method_t method, bool is_flow,
                             const char * extra_sample_args, const std::vector<float> & sigmas,
                             const std::vector<dv::Tensor<float>> & ref_latents,
                             const RefImageParams & ref_image_params, const dv::Tensor<float> & denoise_mask,
                             const dv::Tensor<float> & vace_context, float vace_strength, int num_audio_latents,
                             float frame_rate, const dv_cache_params_t * cache_params, bool final_step_preview,
                             const dv::Tensor<float> & extra_av_tensor) override;

    void             set_cancel_flag(dv_cancel_mode_t mode) override { cancel_mode = mode; }
    dv_cancel_mode_t get_cancel_flag() const override { return cancel_mode; }

    void              seed_generators(int64_t seed) override;
    dv::Tensor<float> initial_noise_like(const dv::Tensor<float> & like) override;
    void set_vae_tiling_params(const dv_tiling_params_t & params) override { tiling = params; }
    void set_flow_shift(float shift) override { flow_shifts.push_back(shift); }
    bool apply_loras(const dv_lora_t *, uint32_t count) override;
    void lora_stat() override { ++lora_stats; }
    void apply_circular_axes(bool x, bool y) override;
    void get_circular_flags(bool * x, bool * y) const override;
    void set_circular_flags(bool x, bool y) override;
    bool get_vae_tile_sizes(const dv_tiling_params_t & params, int64_t latent_w, int64_t latent_h, int * tile_w,
                            int * tile_h) override;
    void compute_ip_adapter_tokens(const dv_image_t & image, float strength) override {
        ip_adapter_calls.push_back({ image.data != nullptr, strength });
    }
    // Records the call (prompt, steps, PhotoMaker style strength, PuLID path)
    // and appends extension_suffix to the prompt, as an extension may.
    void prepare_generation_extensions(const dv_pm_params_t & pm, const dv_pulid_params_t & pulid,
                                       ConditionerParams & params, int steps) override {
        extension_calls.push_back({ params.text, steps, pm.style_strength,
                                    pulid.id_embed_path != nullptr ? pulid.id_embed_path : "",
                                    condition_calls.size(), ip_adapter_calls.size() });
        params.text += extension_suffix;
    }
    DiffusionCondition get_learned_condition(const ConditionerParams & params) override;
    bool               is_flow_denoiser() const override { return is_flow; }
    std::shared_ptr<DiffusionModelRunner> & diffusion_runner() override { return runner; }

    ModelVersion              version;
    int                       scale_factor;
    int                       down_factor;
    int                       image_channels     = 3;
    int                       latent_channels    = 4;
    bool                      high_noise         = false;
    int                       animatediff_frames = 0;
    std::shared_ptr<Denoiser> denoiser;
    dv_cancel_mode_t          cancel_mode = DV_CANCEL_NONE;

    // Encode call number fail_encode_at (0-based) returns empty.
    int                            fail_encode_at = -1;
    std::vector<dv::Tensor<float>> encode_inputs;

    std::vector<SampleCall> sample_calls;
    // compute_ip_adapter_tokens: whether the image had pixels, the strength.
    std::vector<std::pair<bool, float>> ip_adapter_calls;
    // prepare_generation_extensions: what it saw, and how many conditioning
    // and image-prompt calls had been made before it.
    struct ExtensionCall {
        std::string text;
        int         steps          = 0;
        float       style_strength = 0;
        std::string pulid_path;
        size_t      conditions_before = 0;
        size_t      ip_adapter_before = 0;
    };
    std::vector<ExtensionCall> extension_calls;
    std::string                extension_suffix;
    // The pass returns init_latent, or empty when fail_sample is set; when
    // cancel_during_sample is set the cancel mode becomes it during the pass.
    bool                      fail_sample          = false;
    bool                      cancel_during_sample = false;
    dv_cancel_mode_t          cancel_to            = DV_CANCEL_ALL;
    // Sampling pass number cancel_at_sample (0-based) is the one that moves
    // the cancel mode, when set; otherwise every pass does.
    int                       cancel_at_sample     = -1;

    // The image road's calls. Every reseed in order; the noise of a reseed
    // holds the seed in every element.
    std::vector<int64_t>      seeds;
    std::vector<float>        flow_shifts;
    dv_tiling_params_t        tiling     = {};
    bool                      fail_loras = false;
    int                       lora_stats = 0;  // lora_stat calls
    bool                      is_flow    = false;
    std::shared_ptr<DiffusionModelRunner> runner;
    bool                      circular_x = false;
    bool                      circular_y = false;
    // get_vae_tile_sizes answers these (false: it fails).
    bool                      tile_sizes_ok = true;
    int                       tile_w        = 32;
    int                       tile_h        = 32;
    // The engine's circular flags as each decode saw them.
    std::vector<std::pair<bool, bool>> decode_flags;
    // Decode call number cancel_at_decode (0-based) sets the cancel mode to
    // decode_cancel_to; decode call fail_decode_at returns empty.
    int                       cancel_at_decode = -1;
    dv_cancel_mode_t          decode_cancel_to = DV_CANCEL_ALL;
    int                       fail_decode_at   = -1;
    // Each conditioning request (its reference images' presence kept as a
    // flag); call fail_condition_at returns an empty condition, the others a
    // [1] c_crossattn holding the call number + 1.
    struct ConditionCall {
        std::string text;
        bool        zero_masked    = false;
        bool        has_ref_images = false;
        int         width          = -1;
        int         height         = -1;
        int         clip_skip      = -1;
    };
    std::vector<ConditionCall> condition_calls;
    int                        fail_condition_at = -1;
};

} // namespace dv_test
