// Engine initialisation, the four runner groups and model updates.
//
// Runners are built, registered, released and rebuilt per group (core,
// autoencoders, control network, extensions). Each group records which
// file revisions its weights came from; before every call the engine asks
// the loader whether a file changed on disk and rebuilds only the groups
// whose sources got new revisions, or every group when the version changed
// or nothing was recorded (a failed update records nothing).
#include "pipeline/diffusion_engine.h"

#include "core/backend_fit.h"
#include "core/dade_extend_backend.h"
#include "core/dade_log_bridge.h"
#include "core/log.h"
#include "core/system.h"
#include "core/util.h"
#include "model/diffusion/control_net.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip_vision.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "model_loader.h"
#include "model_manager.h"
#include "model_version_detect.h"
#include "pipeline/model_builders.h"
#include "tokenizers/tokenizer_config.h"
#include "runtime/denoiser/random_generators.h"

#include "dade.h"

#include <math.h>
#include <stdio.h>

#include <string>

namespace {

// 0 (either sign) keeps the model default; otherwise finite, positive and
// with a finite reciprocal.
bool valid_scale_override(float v) {
    if (v == 0.0f) {
        return true;
    }
    // The reciprocal check catches values so small that dividing by them overflows: 1e-39f is
    // finite and positive, but 1e39 exceeds the largest float, about 3.4e38, so it is refused. NaN
    // and both infinities already fail the first test.
    return isfinite(v) && v > 0.0f && isfinite(1.0f / v);
}

// "    f16: 12   |     f32: 3    " style: the type name right-aligned in 8,
// ": ", the count left-aligned in 5, entries joined by "|".
std::string weight_type_stat_text(const WeightTypeStat & stat) {
    std::string out;
    for (const auto & [type, count] : stat) {
        char buf[64];
        // The count is cast so that it matches %llu whatever integer type the map holds. Each
        // entry is at least 15 characters wide (8 + 2 + 5), and snprintf cuts one that would not
        // fit the buffer instead of writing past it.
        snprintf(buf, sizeof(buf), "%8s: %-5llu", dade_type_name(type), (unsigned long long) count);
        if (!out.empty()) {
            out += "|";
        }
        out += buf;
    }
    return out;
}

// Restores the thread's executor on every way out of a scope.
struct ExecutorSwap {
    dv::ParallelExecutor * previous;
    // The initialiser list saves the old pointer before the body installs the new one. Neither
    // pointer is owned here, so the installed executor must outlive this object.
    explicit ExecutorSwap(dv::ParallelExecutor * installed) : previous(dv::parallel_detail::executor) {
        dv::parallel_detail::executor = installed;
    }
    ~ExecutorSwap() { dv::parallel_detail::executor = previous; }
};

} // namespace

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

bool ZeziriZereduvivDADE::init(const dv_ctx_params_t * params) {
    LOG_WARN("INT8 tensorwise/convrot is disabled in this build and FP8 weights are converted to F16 at load time. "
             "Some operators may be unsupported and performance may be lower.");
    if (params == nullptr) {
        LOG_ERROR("no context parameters");
        return false;
    }
    const dv_ctx_params_t & p = *params;
    // This check and the two after it come before init assigns any member itself, so input they
    // refuse is turned away before the new settings are taken over.
    if (!validate_tensor_types(p.wtype, p.tensor_type_rules)) {
        return false;
    }
    if (!valid_scale_override(p.linear_scale) || !valid_scale_override(p.attn_scale)) {
        LOG_ERROR("scale overrides must be finite positive values, or 0 to keep model defaults");
        return false;
    }
    // A negative size has to stop here, because the later cast to size_t would turn -1 into the
    // largest possible capacity.
    if (p.conditioning_cache_size < 0) {
        LOG_ERROR("conditioning_cache_size must be non-negative");
        return false;
    }
    std::string error;
    const std::string flash_text = dv_text_or_empty(p.flash_attn_mode);
    if (!dv_parse_flash_attention_assignment(flash_text, &flash_attention_assignment, &error)) {
        LOG_ERROR("invalid flash_attn_mode '%s': %s", flash_text.c_str(), error.c_str());
        return false;
    }
    const std::string conv_text = dv_text_or_empty(p.conv_direct_mode);
    if (!dv_parse_conv_direct_assignment(conv_text, &conv_direct_assignment, &error)) {
        LOG_ERROR("invalid conv_direct_mode '%s': %s", conv_text.c_str(), error.c_str());
        return false;
    }
    // Probe results kept from an earlier initialisation must not answer for the assignments just
    // parsed.
    flash_attention_probe_cache.clear();
    conv2d_direct_probe_cache.clear();
    conv3d_direct_probe_cache.clear();
    conditioning_cache.set_capacity(size_t(p.conditioning_cache_size));

    // The configuration is filled while the files are read and handed over to apply_model_update
    // at the end. Until then model_config keeps its old value, so a failure on the way does not
    // replace it.
    auto config = std::make_unique<ModelConfig>(p);
    n_threads   = p.n_threads;
    // Zero or a negative count sizes the executor by the physical cores. n_threads itself is not
    // adjusted, so the model manager and the loaders below receive the caller's raw number.
    executor    = std::make_unique<dv::ParallelExecutor>(n_threads > 0 ? n_threads : dv_get_num_physical_cores());
    // From here on the calling thread uses the engine's executor. The many early returns below
    // need no clean-up of their own, since the destructor puts the previous one back.
    ExecutorSwap swap(executor.get());

    enable_mmap               = p.enable_mmap;
    disable_prefetch          = p.disable_prefetch;
    disable_segmented_compute = p.disable_segmented_compute;
    eager_load                = p.eager_load;
    backend_spec              = dv_text_or_empty(p.backend);
    params_backend_spec       = dv_text_or_empty(p.params_backend);
    split_mode_spec           = dv_text_or_empty(p.split_mode);
    // An explicit params backend turns the automatic fit off. An explicit main backend alone does
    // not: it is passed on to derive_backend_specs together with the request.
    auto_fit_active           = p.auto_fit && params_backend_spec.empty();

    max_vram.reset(0.0f);
    if (!max_vram.parse(dv_text_or_empty(p.max_vram), &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    // Remote devices are added before the backend specs are derived and before init_backend runs,
    // so that both can take them into account.
    add_rpc_devices(dv_text_or_empty(p.rpc_servers));

    rng         = get_rng(p.rng_type);
    // RNG_TYPE_COUNT means that no separate sampler type was chosen. In that case, and when both
    // types are equal, the sampler shares the one generator, so draws made through either name
    // advance the same sequence.
    sampler_rng = (p.sampler_rng_type == RNG_TYPE_COUNT || p.sampler_rng_type == p.rng_type)
                      ? rng
                      : get_rng(p.sampler_rng_type);
    dade_log_set(dv_dade_log_callback, nullptr);

    model_manager                        = std::make_shared<ModelManager>();
    model_manager->n_threads             = n_threads;
    model_manager->loader.set_n_threads(n_threads);
    model_manager->use_mmap              = enable_mmap;
    model_manager->segmented_compute_off = disable_segmented_compute;
    model_manager->prefetch_off          = disable_prefetch;

    // The files are gathered in a local loader. The manager's own loader is replaced only through
    // apply_model_update, once the version is known and the backends are up.
    ModelLoader loader;
    loader.set_n_threads(n_threads);
    if (!init_model_loader(loader, *config)) {
        return false;
    }
    version = loader.get_model_version();
    if (version == VERSION_COUNT) {
        // A set given as separate files has no model_path: name the file the
        // version is read from then, the diffusion model's.
        const char * named = p.model_path != nullptr && p.model_path[0] != '\0' ? p.model_path : p.diffusion_model_path;
        // unread_layout may have nothing to add; the colon is then left out of the message
        // together with the reason.
        const std::string why = unread_layout(loader.tensor_storage_map);
        LOG_ERROR("get model version from file failed: '%s'%s%s", dv_text_or_empty(named), why.empty() ? "" : ": ",
                  why.c_str());
        return false;
    }
    LOG_INFO("Version: %s ", model_version_to_str[version]);

    // The fit needs the complete tensor list, so it follows the reading of the files, and it
    // writes both backend specs, so it must precede init_backend, which acts on them.
    if (auto_fit_active &&
        !dv::backend_fit::derive_backend_specs(loader, dv_type_to_dade_type(p.wtype), max_vram, backend_spec,
                                               params_backend_spec)) {
        return false;
    }
    if (!init_backend()) {
        return false;
    }
    // The budget keys are brought to their canonical form once the backends exist and before the
    // group builders ask for the budget of their module.
    if (!max_vram.canonicalize_backend_keys(&error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    // This is decided after backend set-up and before any runner is built, because the weights are
    // loaded during the build and eager_load has to be settled by then.
    if (eager_load && graph_cut_layer_split_active()) {
        LOG_WARN("eager_load is not supported with graph-cut layer split; weights will be prepared lazily");
        eager_load = false;
    }
    ModelLoader copy = loader;
    // Every group is named explicitly. If this engine was initialised before and the version is
    // the same, apply_model_update would otherwise rebuild just the groups whose file revisions
    // differ.
    return apply_model_update(std::move(copy), std::move(config), all_runner_groups());
}

// ---------------------------------------------------------------------------
// The scope of one mutation
// ---------------------------------------------------------------------------

ZeziriZereduvivDADE::ContextOperation::ContextOperation(ZeziriZereduvivDADE * e) :
    engine(e),
    mutex(&e->execution_mutex) {
    // The lock is tried and not waited for, so a caller that arrives during another operation is
    // turned away at once. If the lock is obtained while in_execution is already set, the
    // operation stays unmarked and installs no executor, but it still holds the lock until its
    // destructor runs.
    locked = mutex->try_lock();
    if (locked && !engine->in_execution) {
        engine->in_execution          = true;
        marked                        = true;
        previous_executor             = dv::parallel_detail::executor;
        dv::parallel_detail::executor = engine->executor.get();
        executor_installed            = true;
    }
}

ZeziriZereduvivDADE::ContextOperation::~ContextOperation() {
    // Each step is undone only if the constructor took it, so a refused operation cannot clear the
    // flag of the one that is running. The unlock comes last: were it first, the next caller could
    // get the lock, still find in_execution set and be refused.
    if (marked) {
        engine->in_execution = false;
    }
    if (executor_installed) {
        dv::parallel_detail::executor = previous_executor;
    }
    if (locked) {
        mutex->unlock();
    }
}

// ---------------------------------------------------------------------------
// Groups and their sources
// ---------------------------------------------------------------------------

const std::map<ZeziriZereduvivDADE::RunnerGroup, std::set<ModelComponent>> & ZeziriZereduvivDADE::runner_components() {
    // Built once, on the first call. Both reset_runners and group_source_versions look groups up
    // with at(), so a new group without a row here would throw. A component left out of its row
    // would neither be unregistered on a reset nor have its files watched for changes.
    static const std::map<RunnerGroup, std::set<ModelComponent>> table = {
        { Core,
          { COMPONENT_CONDITIONER, COMPONENT_DIFFUSION, COMPONENT_HIGH_NOISE_DIFFUSION, COMPONENT_CLIP_VISION,
            COMPONENT_IP_ADAPTER, COMPONENT_AUDIO_ENCODER } },
        { Autoencoders, { COMPONENT_VAE, COMPONENT_PREVIEW_VAE, COMPONENT_AUDIO_VAE } },
        { ControlNetGroup, { COMPONENT_CONTROL_NET } },
        { Extensions, { COMPONENT_PHOTOMAKER, COMPONENT_PULID } },
    };
    return table;
}

std::set<ZeziriZereduvivDADE::RunnerGroup> ZeziriZereduvivDADE::all_runner_groups() {
    return { Core, Autoencoders, ControlNetGroup, Extensions };
}

ZeziriZereduvivDADE::SourceVersions ZeziriZereduvivDADE::group_source_versions(RunnerGroup group,
                                                                               const ModelLoader & loader) const {
    const std::set<ModelComponent> & components = runner_components().at(group);
    // Without a manager the map is empty, which compares equal to another empty map, so such a
    // group does not count as changed.
    SourceVersions versions = model_manager != nullptr ? model_manager->source_versions(components, loader)
                                                       : SourceVersions();
    if (group == Core) {
        // Read while the core group is set up without belonging to a runner.
        for (const auto & [id, revision] : loader.file_versions({ "alphas_cumprod", "v_pred", "edm_vpred.", "pmid." })) {
            // emplace keeps an entry that a component has already supplied and adds only files not
            // yet listed. Through "pmid." the core group also follows the file given as
            // photo_maker_path, so a new revision of that file rebuilds the core runners too.
            versions.emplace(id, revision);
        }
    }
    return versions;
}

void ZeziriZereduvivDADE::capture_runner_sources() {
    const uint64_t counter = model_manager != nullptr ? model_manager->loader.generation : 0;
    // The record covers all groups and not only those just rebuilt, because apply_model_update
    // reads each one with at() as long as runner_sources_captured is true. It also replaces the
    // revisions of groups that were left standing, which were found equal before the build.
    std::map<RunnerGroup, SourceVersions> recorded;
    for (RunnerGroup group : all_runner_groups()) {
        recorded[group] = model_manager != nullptr ? group_source_versions(group, model_manager->loader)
                                                   : SourceVersions();
    }
    runner_sources_captured   = true;
    // The loader's generation is stored next to the revisions so that refresh_model_sources can
    // take its short way out without comparing the groups one by one.
    runner_sources_file_count = counter;
    runner_source_versions    = std::move(recorded);
}

void ZeziriZereduvivDADE::end_runners() {
    if (cond_stage_model != nullptr) {
        cond_stage_model->runner_end();
    }
    // Raw pointers are enough for this loop, since the members keep ownership. Optional runners
    // are null when the model has no such part, hence the test inside.
    for (DADERunner * r : std::initializer_list<DADERunner *>{
             diffusion_model.get(), high_noise_diffusion_model.get(), clip_vision.get(), ip_adapter.get(),
             first_stage_model.get(), tae_first_stage.get(), audio_vae.get(), control_net.get() }) {
        if (r != nullptr) {
            r->runner_end();
        }
    }
    for (const auto & extension : generation_extensions) {
        if (extension != nullptr) {
            extension->runner_end();
        }
    }
}

void ZeziriZereduvivDADE::clear_lora_adapters() {
    if (cond_stage_model != nullptr) {
        cond_stage_model->set_weight_adapter(nullptr);
    }
    // The adapters are detached here so that reset_runners can drop the run-time LoRA models right
    // afterwards without a runner still referring to them.
    for (DADERunner * r : std::initializer_list<DADERunner *>{ diffusion_model.get(), high_noise_diffusion_model.get(),
                                                               first_stage_model.get() }) {
        if (r != nullptr) {
            r->weight_adapter.reset();
        }
    }
}

bool ZeziriZereduvivDADE::reset_runners(const std::set<RunnerGroup> & groups) {
    // These first steps affect the whole engine, whatever groups were asked for. Attaching a
    // control network, for instance, also empties the conditioning cache and drops the LoRA state.
    // The cache goes first because its entries came from a conditioner that may be about to be
    // destroyed.
    conditioning_cache.clear();
    end_runners();
    clear_lora_adapters();
    // the run-time LoRA models hold the runners' backends
    runtime_loras.clear();
    lora_specs.clear();
    if (model_manager != nullptr) {
        for (RunnerGroup group : groups) {
            for (ModelComponent component : runner_components().at(group)) {
                // Tensors are unregistered while their runners still exist; destroying the runners
                // first would leave the manager with entries for freed tensors. On failure no
                // runner has been destroyed yet, but components handled earlier in the loop are
                // already unregistered.
                if (!model_manager->unregister_param_tensors(component, nullptr)) {
                    return false;
                }
            }
        }
    }
    for (RunnerGroup group : groups) {
        switch (group) {
            case Core:
                cond_stage_model.reset();
                diffusion_model.reset();
                high_noise_diffusion_model.reset();
                clip_vision.reset();
                ip_adapter.reset();
                // The stored tokens belong to the adapter released above and must not be used with
                // its successor, so both go back to empty tensors.
                ip_adapter_cond_tokens   = dv::Tensor<float>();
                ip_adapter_uncond_tokens = dv::Tensor<float>();
                break;
            case Autoencoders:
                first_stage_model.reset();
                tae_first_stage.reset();
                audio_vae.reset();
                break;
            case ControlNetGroup: control_net.reset(); break;
            case Extensions: generation_extensions.clear(); break;
        }
    }
    return true;
}

bool ZeziriZereduvivDADE::refresh_model_sources() {
    if (model_manager == nullptr) {
        return false;
    }
    bool changed = false;
    if (!model_manager->loader.files_changed(changed, false)) {
        return false;
    }
    // The short way out needs all three: no file changed, a successful build on record, and the
    // same loader generation. After a failed update nothing is on record, so the next call tries a
    // full rebuild even if no file has changed since.
    if (!changed && runner_sources_captured && runner_sources_file_count == model_manager->loader.generation) {
        return true;
    }
    // The refresh works on a copy, so a file that cannot be read leaves the manager's loader as it
    // was.
    ModelLoader refreshed = model_manager->loader;
    if (!refreshed.refresh_files(false)) {
        return false;
    }
    // A null configuration keeps the current one, and the empty set leaves the choice of groups to
    // the revision comparison. If only the generation moved, no group is rebuilt, but the new
    // generation is recorded and the next call returns early again.
    return apply_model_update(std::move(refreshed), nullptr, {});
}

bool ZeziriZereduvivDADE::apply_model_update(ModelLoader loader, std::unique_ptr<ModelConfig> config,
                                             std::set<RunnerGroup> groups) {
    // The version is read before anything is torn down, so an unrecognised model leaves the
    // present runners working.
    const ModelVersion detected = loader.get_model_version();
    if (detected == VERSION_COUNT) {
        LOG_ERROR("cannot identify updated diffusion model");
        return false;
    }
    if (runner_sources_captured && detected == version) {
        for (RunnerGroup group : all_runner_groups()) {
            const SourceVersions & recorded = runner_source_versions.at(group);
            // The comparison covers whole maps, so an added or removed file counts as much as a
            // new revision. The groups passed in are a minimum: if a control network is attached
            // and the VAE file has changed meanwhile, Autoencoders joins ControlNetGroup.
            if (recorded != group_source_versions(group, loader)) {
                groups.insert(group);
            }
        }
    } else {
        // Without a record, or with another version, the comparison would prove nothing, so the
        // caller's choice is replaced by the full set.
        groups = all_runner_groups();
    }
    // Cleared before the first destructive step. Every failure below therefore leaves it false,
    // which makes the next update rebuild all groups.
    runner_sources_captured = false;
    if (model_manager == nullptr) {
        model_manager = std::make_shared<ModelManager>();
    }
    // The old groups must be gone before the loader is exchanged, since their tensors are
    // registered with the manager against the old files.
    if (!reset_runners(groups)) {
        return false;
    }
    // Once the exchange has failed, the groups left standing are not kept either: all runners are
    // reset and the update reports failure.
    if (!model_manager->set_loader(loader)) {
        reset_runners(all_runner_groups());
        return false;
    }
    // The configuration and the version are set after the loader is accepted and before
    // build_runners, because the group builders read both.
    if (config != nullptr) {
        model_config = std::move(config);
    }
    version = detected;
    if (build_runners(groups)) {
        capture_runner_sources();
        return true;
    }
    // A build can stop after some groups are complete. Resetting all of them avoids a mix of new,
    // old and absent runners; the engine then has no usable model until a later update succeeds.
    reset_runners(all_runner_groups());
    return false;
}

bool ZeziriZereduvivDADE::build_runners(const std::set<RunnerGroup> & groups) {
    ModelLoader & loader = model_manager->loader;
    LOG_INFO("Weight type stat:                 %s", weight_type_stat_text(loader.get_wtype_stat()).c_str());
    LOG_INFO("Conditioner weight type stat:     %s", weight_type_stat_text(loader.get_conditioner_wtype_stat()).c_str());
    LOG_INFO("Diffusion model weight type stat: %s",
             weight_type_stat_text(loader.get_diffusion_model_wtype_stat()).c_str());
    LOG_INFO("VAE weight type stat:             %s", weight_type_stat_text(loader.get_vae_wtype_stat()).c_str());
    LOG_VERBOSE("dade tensor size = %d bytes", (int) sizeof(dade_tensor));
    configure_weight_loading();
    // A std::set is walked in ascending order of the enumerators, so the groups are built in the
    // order of the enum and not in the order a caller lists them.
    for (RunnerGroup group : groups) {
        bool ok = false;
        switch (group) {
            case Core: ok = build_core_runners(); break;
            case Autoencoders: ok = build_vae_runners(); break;
            case ControlNetGroup: ok = build_control_net_runner(); break;
            case Extensions: ok = build_extension_runners(); break;
        }
        if (!ok) {
            return false;
        }
    }
    // Validation waits until every requested group has registered its tensors, and it also runs
    // when the set is empty.
    if (!validate_and_load_runners()) {
        return false;
    }
    // The denoiser is renewed only with the core group. That is enough when its source tensors
    // change, because the core group's revisions include the files holding "alphas_cumprod",
    // "v_pred" and "edm_vpred.".
    if (groups.count(Core) != 0) {
        return build_denoiser();
    }
    return true;
}

// ---------------------------------------------------------------------------
// The group builders
// ---------------------------------------------------------------------------

dv::model_builders::Context ZeziriZereduvivDADE::model_build_context() {
    // The configuration, the tensor map and the backend manager are passed as plain pointers into
    // the engine, so the context is meant for the duration of one builder call. The model manager
    // is handed over as a shared pointer and can be kept.
    dv::model_builders::Context c;
    c.config    = model_config.get();
    c.version   = version;
    c.tensors   = model_manager != nullptr ? &model_manager->loader.tensor_storage_map : nullptr;
    c.backends  = &backend_manager;
    c.residency = model_manager;
    c.factories = model_factories;
    if (model_manager != nullptr) {
        const auto & metadata = model_manager->loader.metadata;
        const auto   it       = metadata.find(TokenizerConfig::kStandInKey);
        c.stand_in_vocabulary = it != metadata.end() && it->second == TokenizerConfig::kStandInValue;
    }
    return c;
}

bool ZeziriZereduvivDADE::build_core_runners() {
    // The runners are collected in a local structure, so the members are not touched when the
    // builder fails.
    dv::model_builders::CoreRunners runners;
    if (model_config == nullptr || !dv::model_builders::build_core_runners(model_build_context(), runners)) {
        return false;
    }
    cond_stage_model           = std::move(runners.conditioner);
    diffusion_model            = std::move(runners.diffusion_model);
    high_noise_diffusion_model = std::move(runners.high_noise_diffusion_model);
    clip_vision                = std::move(runners.clip_vision);
    ip_adapter                 = std::move(runners.ip_adapter);
    audio_encoder              = std::move(runners.audio_encoder);

    // Only the conditioner and the diffusion model are required. The other core runners may be
    // null, and the code that uses them tests for that.
    if (cond_stage_model == nullptr || diffusion_model == nullptr) {
        LOG_ERROR("failed to build model runners: no %s was built",
                  cond_stage_model == nullptr ? "text conditioner" : "diffusion model");
        return false;
    }
    cond_stage_model->set_max_graph_vram_bytes(size_t(max_graph_vram_bytes_for_module(BACKEND_MODULE_TE)));
    diffusion_model->max_graph_vram_bytes = max_graph_vram_bytes_for_module(BACKEND_MODULE_DIFFUSION);
    if (high_noise_diffusion_model != nullptr) {
        // Both diffusion models get the full budget of the diffusion module; it is not divided
        // between them.
        high_noise_diffusion_model->max_graph_vram_bytes = max_graph_vram_bytes_for_module(BACKEND_MODULE_DIFFUSION);
    }
    if (clip_vision != nullptr) {
        clip_vision->max_graph_vram_bytes = max_graph_vram_bytes_for_module(BACKEND_MODULE_CLIP_VISION);
    }
    // The audio encoder takes its budget with its class.
    return register_group_params(Core);
}

bool ZeziriZereduvivDADE::build_vae_runners() {
    dv::model_builders::VAEOptions options;
    options.use_tiny_autoencoder         = uses_tae();
    options.tiny_autoencoder_for_preview = tae_preview_only();
    options.build_audio_vae              = model_config != nullptr && model_config->audio_vae_loaded;
    // This lets the builder tell a VAE file that was named but could not be read from one that was
    // never given.
    options.vae_file_failed              = vae_load_failed;
    dv::model_builders::VAERunners runners;
    if (model_config == nullptr || !dv::model_builders::build_vae_runners(model_build_context(), options, runners)) {
        return false;
    }
    first_stage_model = std::move(runners.vae);
    tae_first_stage   = std::move(runners.preview);
    audio_vae         = std::move(runners.audio_vae);
    // The main autoencoder is required, whereas the preview one may be absent.
    if (first_stage_model == nullptr) {
        LOG_ERROR("failed to build model runners: no autoencoder was built");
        return false;
    }
    first_stage_model->max_graph_vram_bytes = max_graph_vram_bytes_for_module(BACKEND_MODULE_VAE);
    if (tae_first_stage != nullptr) {
        tae_first_stage->max_graph_vram_bytes = max_graph_vram_bytes_for_module(BACKEND_MODULE_VAE);
    }
    return register_group_params(Autoencoders);
}

bool ZeziriZereduvivDADE::build_control_net_runner() {
    // An id of 0 stands for no control network and counts as success. reset_runners has already
    // released the old runner, so nothing remains to be done here.
    if (model_config == nullptr || model_config->control_net_file_id == 0) {
        return true;
    }
    if (!dv::model_builders::build_control_net_runner(model_build_context(), control_net)) {
        return false;
    }
    // The pointer is used without a test, so the builder must have set control_net whenever it
    // returns true.
    control_net->max_graph_vram_bytes = max_graph_vram_bytes_for_module(BACKEND_MODULE_CONTROLNET);
    return register_group_params(ControlNetGroup);
}

// ---------------------------------------------------------------------------
// Control networks attached after initialisation
// ---------------------------------------------------------------------------

namespace {

// A copy of the configuration (its strings owned again) with the load
// results carried over and the control network's file and path replaced.
std::unique_ptr<ZeziriZereduvivDADE::ModelConfig> with_control_net(const ZeziriZereduvivDADE::ModelConfig & from,
                                                                   uint64_t file_id, const std::string & path) {
    // The cast to the base type selects the constructor that takes plain parameters. The load
    // results are not part of that base and are carried over by hand below; a new one must be
    // added there, or it is lost whenever a control network is attached or removed.
    auto config                  = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(static_cast<const dv_ctx_params_t &>(from));
    config->tae_loaded           = from.tae_loaded;
    config->audio_vae_loaded     = from.audio_vae_loaded;
    config->photomaker_loaded    = from.photomaker_loaded;
    config->motion_module_loaded = from.motion_module_loaded;
    config->control_net_file_id  = file_id;
    config->owned_strings.push_back(path);
    // The pointer is taken from the stored string and not from the argument, which may be gone
    // soon after this call.
    config->control_net_path = config->owned_strings.back().c_str();
    return config;
}

} // namespace

bool ZeziriZereduvivDADE::load_control_net_from_file(const std::string & path) {
    ContextOperation operation(this);
    if (!operation.ok()) {
        return false;
    }
    if (path.empty() || model_manager == nullptr || model_config == nullptr) {
        LOG_ERROR("cannot load ControlNet: invalid path or uninitialized context");
        return false;
    }
    // Files are added and removed on a copy, so a failure in either step leaves the current model
    // as it is.
    ModelLoader loader = model_manager->loader;
    uint64_t    id     = 0;
    if (!loader.add_file(path, "", &id, false, ModelLoader::FILE_SCOPE_MODEL)) {
        return false;
    }
    const uint64_t previous = model_config->control_net_file_id;
    // The new file is added first, and the old one is removed only if the ids differ. With a
    // previous id of 3, a new id of 7 deletes file 3, while getting 3 again deletes nothing, since
    // that would remove the file just requested.
    if (previous != 0 && previous != id && !loader.del_file(previous)) {
        return false;
    }
    return apply_model_update(std::move(loader), with_control_net(*model_config, id, path), { ControlNetGroup });
}

bool ZeziriZereduvivDADE::unload_control_net() {
    ContextOperation operation(this);
    if (!operation.ok()) {
        return false;
    }
    if (model_manager == nullptr || model_config == nullptr) {
        LOG_ERROR("cannot unload ControlNet: context is not initialized");
        return false;
    }
    ModelLoader loader = model_manager->loader;
    // With no control network attached there is no file to delete, but the update below still runs
    // and resets the group.
    if (model_config->control_net_file_id != 0 && !loader.del_file(model_config->control_net_file_id)) {
        return false;
    }
    // The id of 0 makes build_control_net_runner return early, so the group is reset and not built
    // again.
    return apply_model_update(std::move(loader), with_control_net(*model_config, 0, ""), { ControlNetGroup });
}

bool ZeziriZereduvivDADE::build_extension_runners() {
    GenerationExtensionInitContext c;
    c.config              = model_config.get();
    c.version             = version;
    c.tensor_storages     = model_manager != nullptr ? &model_manager->loader.tensor_storage_map : nullptr;
    c.photomaker_loaded   = model_config != nullptr && model_config->photomaker_loaded;
    c.model_manager       = model_manager;
    c.n_threads           = n_threads;
    // The callbacks capture this engine, so an extension that keeps them must not call them after
    // the engine is gone.
    c.ensure_backends     = [this](BackendModule m) { return ensure_backend_pair(m); };
    c.get_runtime_backend = [this](BackendModule m) { return backend_for(m); };
    c.get_params_backend  = [this](BackendModule m) { return params_backend_for(m); };
    if (!dv::model_builders::build_extension_runners(c, generation_extensions)) {
        return false;
    }
    return register_group_params(Extensions);
}

// ---------------------------------------------------------------------------
// Conditioning
// ---------------------------------------------------------------------------

DiffusionCondition ZeziriZereduvivDADE::get_learned_condition(const ConditionerParams & params) {
    if (cond_stage_model == nullptr) {
        LOG_ERROR("no text conditioner loaded");
        // A missing conditioner yields an empty condition and no exception, so the caller has to
        // check the result.
        return DiffusionCondition();
    }
    for (const auto & extension : generation_extensions) {
        if (extension != nullptr && extension->is_enabled()) {
            // One enabled extension is enough to go past the cache. Extensions are prepared
            // separately for each request, and the cache is given only the conditioner, the thread
            // count and the parameters, so it could return a condition made for a different
            // extension state.
            return cond_stage_model->get_learned_condition(n_threads, params);
        }
    }
    // Entries do not outlive their conditioner, because reset_runners clears the cache before it
    // releases any runner.
    return conditioning_cache.get(*cond_stage_model, n_threads, params);
}
