// The diffusion engine: the object behind one library context of the image
// worker. It owns the configuration of the loaded model, the backends and
// runners, the random generators and the denoiser, and runs one sampling
// pass with guidance, masks, step caches, previews and cancellation.
//
// Everything here runs on the caller's thread; the cancel mode is the one
// member another thread may write while a pass runs (read at the start of
// every model evaluation).
#pragma once

#include "conditioning/conditioner.h"
#include "conditioning/conditioning_cache.h"
#include "core/backend_assignment.h"
#include "core/backend_manager.h"
#include "core/graph_budget.h"
#include "core/parallel.h"
#include "core/probe/probe.h"
#include "core/rng.h"
#include "core/tensor.h"
#include "model/adapter/lora.h"
#include "model/diffusion/model.h"
#include "pipeline/generation_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/model_version.h"
#include "pipeline/ref_image_params.h"
#include "runtime/denoiser/denoiser.h"

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class ModelManager;
class ModelLoader;
enum ModelComponent : int32_t;
class Conditioner;
class FrozenCLIPVisionEmbedder;
class VAE;
class AudioVAERunner;
class ControlNet;
namespace Wav2Vec2 {
class Wav2Vec2ModelRunner;
}
namespace IPAdapter {
class IPAdapterRunner;
}
namespace dv::model_builders {
struct Context;
struct Factories;
}

struct GenerationExtensionInitContext;

// What an identity extension reads for one image request: the engine's text
// conditioner (not owned), the request's conditioner parameters (an
// extension may rewrite the prompt), its identity settings, the thread
// count and the request's number of sampling steps.
struct GenerationExtensionConditionContext {
    Conditioner *             conditioner = nullptr;
    ConditionerParams *       params      = nullptr;
    const dv_pm_params_t *    pm          = nullptr;
    const dv_pulid_params_t * pulid       = nullptr;
    int32_t                   n_threads   = 0;
    int32_t                   sample_steps = 0;
};

// An identity extension (PhotoMaker, PuLID) hooked into every evaluation.
class GenerationExtension {
  public:
    virtual ~GenerationExtension() = default;
    virtual bool is_enabled() const = 0;
    // Once per model load; false when the extension cannot be set up.
    virtual bool init(const GenerationExtensionInitContext &) { return true; }
    // The per-request state dropped, then built for one image request.
    virtual void reset_runtime_condition() {}
    virtual bool prepare_condition(GenerationExtensionConditionContext &) { return false; }
    // Whenever the engine ends its runners' use.
    virtual void runner_end() {}
    // A different condition replaces the positive one for this step; the
    // one passed in means no substitute.
    virtual const DiffusionCondition & before_condition(int step, const DiffusionCondition & cond) = 0;
    virtual void before_diffusion(DiffusionParams & params, int step) = 0;
    // The extension's weights, registered with the model manager, and the
    // name prefixes of the model files it reads no tensors from.
    virtual void get_param_tensors(std::map<std::string, dade_tensor *> &) {}
    virtual void add_ignore_tensors(std::set<std::string> &) const {}
    // The model-manager component its weights are registered under
    // (10 "photomaker" unless the extension says otherwise).
    virtual ModelComponent component() const { return ModelComponent(10); }
    // LoRAs the extension needs on top of a request's, appended to the
    // list before it is applied (an identity extension's own LoRA, marked
    // required: when it cannot be loaded the whole list fails).
    virtual void collect_loras(std::vector<ModelManager::LoraSpec> &) const {}
};

// What the engine registers of one runner: its parameters by full name, the
// operation each feeds (the text conditioner reports them), and for the
// runner types that can be split over several devices the names a row split
// may cut and the setters of graph-cut layer splitting.
struct RunnerParamSet {
    std::map<std::string, dade_tensor *> params;
    std::map<dade_tensor *, dade_op>     ops;
    bool                                 splittable = true;
    // null: every parameter is a row-split candidate
    std::function<void(std::map<std::string, dade_tensor *> &)> row_split_candidates;
    // set_runtime_backends, the VRAM limits (one per backend), then enabled
    std::function<void(const std::vector<dade_backend *> &, const std::vector<uint64_t> &)> configure_layer_split;
};

// One overload per runner type; a runner type of a later model family adds
// its own beside these.
void gather_runner_params(Conditioner & runner, RunnerParamSet & set);
void gather_runner_params(DiffusionModelRunner & runner, RunnerParamSet & set);
void gather_runner_params(VAE & runner, RunnerParamSet & set);
void gather_runner_params(IPAdapter::IPAdapterRunner & runner, RunnerParamSet & set);
void gather_runner_params(ControlNet & runner, RunnerParamSet & set);
void gather_runner_params(FrozenCLIPVisionEmbedder & runner, RunnerParamSet & set);
void gather_runner_params(AudioVAERunner & runner, RunnerParamSet & set);
void gather_runner_params(Wav2Vec2::Wav2Vec2ModelRunner & runner, RunnerParamSet & set);
void gather_runner_params(GenerationExtension & extension, RunnerParamSet & set);
// The layer-split setters of the runner base.
void set_runner_layer_split(DADERunner & runner, RunnerParamSet & set);

// Per-version facts: the default flow shift and message of detection, the
// latent channels, the model-time rescaling and the evaluation's side-input
// record (the index of its DiffusionParams::extra alternative).
enum class DenoiserKind : int32_t {
    COMPVIS, COMPVIS_V, EDM_V, DISCRETE_FLOW, FLUX_FLOW, FLUX3_FLOW, H3AV_FLOW, MINIT2I_FLOW, SEFI_FLOW,
    SENSENOVA_FLOW, MING_FLOW,
};
enum class TimestepMap : int32_t { T, T_OVER_1000, ONE_MINUS_T_OVER_1000, THOUSAND_MINUS_T };

struct ModelVersionTraits {
    DenoiserKind detected;        // for versions probed or looked up by name: the default
    float        default_shift;   // +infinity: none
    const char * detect_message;  // null: nothing logged
    int32_t      latent_channels;
    TimestepMap  timestep_map;
    int32_t      extra_index;     // alternative of DiffusionParams::extra
};
// Versions at or above VERSION_COUNT read the traits of an unknown model.
const ModelVersionTraits & model_version_traits(ModelVersion version);

// The two conditions' tensors as one batch of two: 1-D [n] pairs become
// [n, 2], others are concatenated along their last dimension. Empty when
// either is empty or the shapes do not pair.
dv::Tensor<float> batch_two_condition_tensors(const dv::Tensor<float> & a, const dv::Tensor<float> & b);

// Nearest integer with halves away from zero, in single precision.
float round_half_away(float v);

class ZeziriZereduvivDADE : public dv::pipeline::GenerationEngine {
  public:
    enum RunnerGroup : int32_t { Core = 0, Autoencoders = 1, ControlNetGroup = 2, Extensions = 3 };

    // The owned copy of the context parameters: every string field points
    // into owned_strings (null copied as ""), embeddings into
    // owned_embeddings.
    struct ModelConfig : dv_ctx_params_t {
        explicit ModelConfig(const dv_ctx_params_t & params);
        ModelConfig(const ModelConfig &) = delete;
        ModelConfig & operator=(const ModelConfig &) = delete;

        std::list<std::string>      owned_strings;
        std::vector<dv_embedding_t> owned_embeddings;
        uint64_t                    control_net_file_id  = 0;
        bool                        tae_loaded           = false;
        bool                        audio_vae_loaded     = false;
        bool                        photomaker_loaded    = false;
        bool                        motion_module_loaded = false;
    };

    // The preview seam: what reached preview_image in the current pass
    // (the latent itself only while record_preview_latents is set).
    struct PreviewCall {
        int               step;
        bool              noisy;
        dv::Tensor<float> latent;
    };

    ZeziriZereduvivDADE();
    ~ZeziriZereduvivDADE();
    ZeziriZereduvivDADE(const ZeziriZereduvivDADE &) = delete;
    ZeziriZereduvivDADE & operator=(const ZeziriZereduvivDADE &) = delete;

    void             set_cancel_flag(dv_cancel_mode_t mode) { cancel_flag.store(mode, std::memory_order_relaxed); }
    void             reset_cancel_flag() { set_cancel_flag(DV_CANCEL_NONE); }
    dv_cancel_mode_t get_cancel_flag() const { return cancel_flag.load(std::memory_order_relaxed); }
    bool             uses_tae() const;
    bool             tae_preview_only() const;

    // ---- backend assignment per module (diffusion_engine_backends.cpp) ----
    bool           init_backend();
    // Each logs "failed to initialize %s [params ]backend" when there is none.
    dade_backend * backend_for(BackendModule module);
    dade_backend * params_backend_for(BackendModule module);
    bool           ensure_backend_pair(BackendModule module);
    uint64_t       max_graph_vram_bytes_for_module(BackendModule module);
    dv::pipeline::UpscalerSettings upscaler_settings() {
        return { n_threads, backend_spec, params_backend_spec, max_graph_vram_bytes_for_module(BACKEND_MODULE_UPSCALER) };
    }
    std::vector<uint64_t> layer_split_vram_limits_for_backends(const std::vector<dade_backend *> & backends);
    bool           row_split_active();
    bool           graph_cut_layer_split_active();
    bool           flash_attention_for(BackendModule module);
    bool           conv_direct_for(BackendModule module, bool three_dimensional);
    bool           set_sage_attention_enabled(bool enabled);
    void           configure_weight_loading();
    static std::shared_ptr<RNG> get_rng(rng_type_t type);

    // ---- model files (diffusion_engine_files.cpp) ----
    bool init_model_loader(ModelLoader & loader, ModelConfig & config);

    // ---- weight registration (diffusion_engine_weights.cpp) ----
    // True when registered or when there is nothing to register.
    template <typename T>
    bool register_runner_params(ModelComponent component, const std::shared_ptr<T> & runner, BackendModule module,
                                size_t * registered_size = nullptr) {
        if (runner == nullptr) {
            return true;
        }
        RunnerParamSet set;
        gather_runner_params(*runner, set);
        return register_param_set(component, std::move(set), module, registered_size);
    }
    // Registers the weights of every runner of the group that exists, in
    // the group's order, stopping at the first failure.
    bool register_group_params(RunnerGroup group);
    bool register_param_set(ModelComponent component, RunnerParamSet set, BackendModule module,
                            size_t * registered_size);
    bool register_row_split_params(ModelComponent component, RunnerParamSet & set, BackendModule module,
                                   const std::vector<dade_backend *> & backends, int32_t residency,
                                   size_t * registered_size);
    bool register_layer_split_params(ModelComponent component, RunnerParamSet & set, BackendModule module,
                                     const std::vector<dade_backend *> & backends, int32_t residency,
                                     size_t * registered_size);

    // ---- validation and loading (diffusion_engine_weights.cpp) ----
    std::set<std::string> ignore_tensor_prefixes() const;
    bool                  validate_and_load_runners();

    // Denoiser selection.
    bool  build_denoiser();
    bool  is_using_v_parameterization_for_sd2(bool is_inpaint);
    int   get_latent_channel() const;
    void  refresh_compvis_denoiser_sigmas();
    void  load_alphas_cumprod();
    void  set_flow_shift(float shift);
    bool  is_flow_denoiser() const;

    // Step timesteps, scalings and progress.
    std::vector<float> prepare_sample_timesteps(float sigma, int shifted_timestep) const;
    std::vector<float> process_timesteps(const std::vector<float> & timesteps, const dv::Tensor<float> & latent,
                                         const dv::Tensor<float> & denoise_mask, int step) const;
    std::vector<float> process_ltxav_video_timesteps(const std::vector<float> & timesteps,
                                                     const dv::Tensor<float> & latent,
                                                     const dv::Tensor<float> & denoise_mask) const;
    void adjust_sample_step_scalings(int shifted_timestep, const std::vector<float> & timesteps, float c_in,
                                     float * c_skip, float * c_out) const;
    void report_sample_progress(int step, size_t steps, bool last_sigma_zero, int64_t * last_time) const;

    void compute_sample_controls(const dv::Tensor<float> & control_hint, const dv::Tensor<float> & x,
                                 const dv::Tensor<float> & timesteps, const DiffusionCondition & condition,
                                 std::vector<dv::Tensor<float>> * controls);

    // One sampling pass; empty when it failed or was cancelled.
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
                             const dv::Tensor<float> & extra_av_tensor);

    // Latent geometry and initial latents (diffusion_engine_latents.cpp).
    ModelVersion      get_version() const { return version; }
    int               get_vae_scale_factor();
    int               get_diffusion_model_down_factor();
    int               get_image_channels() const;
    int               get_image_seq_len(int width, int height);
    dv::Tensor<float> generate_init_latent(int width, int height, int frames, bool video);
    int               video_frames_to_latent_frames(int frames);
    int               latent_frames_to_video_frames(int latent_frames);
    int               align_video_frames(int frames);
    bool              has_high_noise_diffusion_model() const { return high_noise_diffusion_model != nullptr; }
    std::shared_ptr<Denoiser> get_denoiser() const { return denoiser; }
    int               get_animatediff_frames() const { return animatediff_frames; }

    // First-stage encode and decode; empty on failure.
    dv::Tensor<float> encode_to_vae_latents(const dv::Tensor<float> & x);
    dv::Tensor<float> encode_first_stage(const dv::Tensor<float> & x);
    dv::Tensor<float> decode_first_stage(const dv::Tensor<float> & x, bool video);
    dv::Tensor<float> normalize_ltx_video_latents(const dv::Tensor<float> & x);
    dv::Tensor<float> un_normalize_ltx_video_latents(const dv::Tensor<float> & x);
    // The waveform of an audio latent; empty without an audio autoencoder or
    // for an empty latent.
    dv::Tensor<float> decode_ltx_audio_latent(const dv::Tensor<float> & x);
    void              apply_circular_axes(bool circular_x, bool circular_y);

    // Reference-image settings of one generation (pipeline/ref_image_presets.h).
    std::string    get_default_ref_image_preset(ModelVersion version) const;
    RefImageParams resolve_ref_image_params(const char * ref_image_args) const;

    // ---- initialisation, runner groups and model updates (diffusion_engine_init.cpp) ----
    // Checks the parameters, reads the model files, detects the version and
    // builds every runner group; false (logged) leaves an engine only fit
    // to be destroyed. The calling thread's executor is restored on every
    // exit.
    bool init(const dv_ctx_params_t * params);

    // A control network attached to (or detached from) an initialised
    // engine: the file joins (leaves) a copy of the loader and only the
    // control-network group is rebuilt. False at once, without a message,
    // while a generation or another operation holds the engine.
    bool load_control_net_from_file(const std::string & path);
    bool unload_control_net();
    bool has_control_net() const { return control_net != nullptr; }

    // The scope of one engine mutation or generation: refused at once when
    // another thread holds the engine or the same thread is inside a call.
    struct ContextOperation {
        explicit ContextOperation(ZeziriZereduvivDADE * engine);
        ~ContextOperation();
        ContextOperation(const ContextOperation &)             = delete;
        ContextOperation & operator=(const ContextOperation &) = delete;
        bool ok() const { return marked; }

        ZeziriZereduvivDADE *  engine            = nullptr;
        std::recursive_mutex * mutex             = nullptr;
        bool                   locked            = false;
        bool                   marked            = false;
        dv::ParallelExecutor * previous_executor = nullptr;
        bool                   executor_installed = false;
    };

    using SourceVersions = std::map<uint64_t, uint64_t>;
    static const std::map<RunnerGroup, std::set<ModelComponent>> & runner_components();
    static std::set<RunnerGroup> all_runner_groups();
    // Where the group's weights come from according to the loader (the
    // recorded maps are the member runner_source_versions).
    SourceVersions group_source_versions(RunnerGroup group, const ModelLoader & loader) const;
    void           capture_runner_sources();
    void           end_runners();
    bool           reset_runners(const std::set<RunnerGroup> & groups);
    void           clear_lora_adapters();
    bool           refresh_model_sources();
    bool           apply_model_update(ModelLoader loader, std::unique_ptr<ModelConfig> config,
                                      std::set<RunnerGroup> groups);
    bool           build_runners(const std::set<RunnerGroup> & groups);

    // The four group builders over the model builders.
    dv::model_builders::Context model_build_context();
    bool                        build_core_runners();
    bool                        build_vae_runners();
    bool                        build_control_net_runner();
    bool                        build_extension_runners();

    // The identity extensions of one request: every one reset, then each
    // prepared in list order (video requests only reset them).
    void              reset_generation_extensions();
    void              prepare_generation_extensions(const dv_pm_params_t & pm, const dv_pulid_params_t & pulid,
                                                    ConditionerParams & params, int sample_steps);
    // The speech features of a driving clip: mixed to mono, resampled to
    // 16 kHz and encoded; empty (logged) on failure.
    dv::Tensor<float> get_audio_embedding(const dv_audio_t & audio);

    // The conditioning call: through the cache, bypassed while an identity
    // extension is enabled (its inputs are not part of the key).
    DiffusionCondition get_learned_condition(const ConditionerParams & params);

    // What the image road drives (diffusion_engine_road.cpp).
    // The CLIP vision output of image [W, H, 3, 1] in [0, 1], resized and
    // normalised for the encoder; zeros of the output's shape, without the
    // encoder, when zero_out_masked. Empty on failure.
    dv::Tensor<float> get_clip_vision_output(const dv::Tensor<float> & image, bool return_pooled, int clip_skip,
                                             bool zero_out_masked);
    void              compute_ip_adapter_tokens(const dv_image_t & image, float strength);
    void              seed_generators(int64_t seed);
    dv::Tensor<float> initial_noise_like(const dv::Tensor<float> & like);
    void              set_vae_tiling_params(const dv_tiling_params_t & params);
    bool              apply_loras(const dv_lora_t * loras, uint32_t count);
    // One loaded run-time LoRA: the list entry it was loaded for, the
    // module it serves and the model (empty once taken for reuse).
    struct RuntimeLora {
        ModelManager::LoraSpec     spec;
        BackendModule              module = BACKEND_MODULE_DIFFUSION;
        std::shared_ptr<LoraModel> lora;
    };
    using LoraFilter = std::function<bool(const std::string &)>;
    bool apply_loras_immediately(const std::vector<ModelManager::LoraSpec> & specs);
    bool apply_loras_at_runtime(const std::vector<ModelManager::LoraSpec> & specs);
    std::vector<std::shared_ptr<LoraModel>> load_runtime_loras_for_module(
        const std::vector<ModelManager::LoraSpec> & specs, const std::set<std::string> & tensor_names,
        BackendModule module, const LoraFilter & filter, bool & ok, std::vector<RuntimeLora> & kept);
    std::shared_ptr<LoraModel> load_lora_model(const ModelManager::LoraSpec & spec, BackendModule module,
                                               const LoraFilter & filter);
    static std::string         lora_log_id(const ModelManager::LoraSpec & spec);
    void                       lora_stat();
    void              get_circular_flags(bool * x, bool * y) const;
    void              set_circular_flags(bool x, bool y);
    bool              get_vae_tile_sizes(const dv_tiling_params_t & params, int64_t latent_w, int64_t latent_h,
                                         int * tile_w, int * tile_h);
    std::shared_ptr<DiffusionModelRunner> & diffusion_runner() { return diffusion_model; }

    // The loop's preview point (diffusion_engine_preview.cpp): the call
    // recorded, then previewed with the library's preview settings.
    void preview_image(int step, const dv::Tensor<float> & latent, bool noisy);
    // Latents [W, H, C, 1] or [W, H, T, C, 1] to pictures for callback: by
    // projection (mode proj) or through the tiny autoencoder when loaded,
    // else the first stage (tae, vae). Failures are a log line and no call.
    void preview_image(int step, const dv::Tensor<float> & latents, ModelVersion for_version, preview_t mode,
                       dv_preview_cb_t callback, void * data, bool is_noisy);

    // ---- members, in the order that fixes their destruction ----
    BackendManager                          backend_manager;
    std::unordered_map<dade_backend *, bool> flash_attention_probe_cache;
    BackendAssignment                       flash_attention_assignment;
    BackendAssignment                       conv_direct_assignment;
    std::unordered_map<dade_backend *, bool> conv2d_direct_probe_cache;
    std::unordered_map<dade_backend *, bool> conv3d_direct_probe_cache;
    ModelVersion                            version          = VERSION_COUNT;
    bool                                    vae_load_failed  = false;
    bool                                    circular_x       = false;
    bool                                    circular_y       = false;
    std::shared_ptr<RNG>                    rng;
    std::shared_ptr<RNG>                    sampler_rng;
    int32_t                                 n_threads        = -1;
    std::unique_ptr<dv::ParallelExecutor>   executor;
    float                                   default_flow_shift;
    float                                   flow_shift;
    std::shared_ptr<Conditioner>            cond_stage_model;
    std::shared_ptr<FrozenCLIPVisionEmbedder> clip_vision;
    std::shared_ptr<DiffusionModelRunner>   diffusion_model;
    std::shared_ptr<DiffusionModelRunner>   high_noise_diffusion_model;
    std::shared_ptr<VAE>                    first_stage_model;
    std::shared_ptr<VAE>                    tae_first_stage;
    std::shared_ptr<AudioVAERunner>         audio_vae;
    std::shared_ptr<Wav2Vec2::Wav2Vec2ModelRunner> audio_encoder;
    std::shared_ptr<ControlNet>             control_net;
    std::shared_ptr<IPAdapter::IPAdapterRunner> ip_adapter;
    dv::Tensor<float>                       ip_adapter_cond_tokens;
    dv::Tensor<float>                       ip_adapter_uncond_tokens;
    float                                   ip_adapter_scale = 1.0f;
    std::vector<std::shared_ptr<GenerationExtension>> generation_extensions;
    bool                                    lora_apply_immediately = false;
    std::vector<RuntimeLora>                runtime_loras;
    std::vector<ModelManager::LoraSpec>     lora_specs;  // of the last successful application
    std::set<size_t>                        lora_skipped;  // list entries whose optional file failed to load
    // List entries whose file could not be read for one module during this
    // application: the other modules do not read it again.
    std::set<size_t>                        lora_unreadable;
    int32_t                                 animatediff_frames     = 0;
    dv_tiling_params_t                      vae_tiling_params;
    bool                                    enable_mmap               = false;
    dv::dade_graph_cut::MaxVramAssignment   max_vram;
    bool                                    disable_prefetch          = false;
    bool                                    disable_segmented_compute = false;
    bool                                    eager_load                = false;
    std::string                             backend_spec;
    std::string                             params_backend_spec;
    std::string                             split_mode_spec;
    bool                                    auto_fit_active = false;
    std::shared_ptr<ModelManager>           model_manager;
    std::recursive_mutex                    execution_mutex;
    std::unique_ptr<ModelConfig>            model_config;
    bool                                    runner_sources_captured   = false;
    uint64_t                                runner_sources_file_count = 0;
    std::map<RunnerGroup, std::map<uint64_t, uint64_t>> runner_source_versions;
    bool                                    in_execution = false;
    std::shared_ptr<Denoiser>               denoiser;
    std::vector<float>                      loaded_alphas_cumprod;
    std::atomic<dv_cancel_mode_t>           cancel_flag{ DV_CANCEL_NONE };
    // The capability probes behind "auto"; tests count or script them.
    std::function<bool(dade_backend *, int32_t)> flash_attention_probe = dv_probe_flash_attention;
    std::function<bool(dade_backend *, bool)>    conv_direct_probe     = dv_probe_conv_direct;

    ConditioningCache                       conditioning_cache{ 4 };
    // The factory registry of the model builders; null: this build's.
    const dv::model_builders::Factories *   model_factories = nullptr;

    // Test seam: the preview calls of the last pass, in order.
    std::vector<PreviewCall>                preview_calls;
    bool                                    record_preview_latents = false;
    // Where preview pictures get their memory (freed with free()); a null
    // result skips the preview with a warning. Tests make it fail.
    std::function<void *(size_t)>           preview_alloc = [](size_t n) { return malloc(n); };

  private:
    bool probe_failed_          = false;
};
