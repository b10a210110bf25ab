// Registration of runner weights with the model manager, on one device or
// split over several, and the check of everything registered against the
// model files before anything runs.
//
// A module that computes on two or more devices splits its weights one of
// two ways: a row split cuts each large block weight by rows over the
// devices in one split buffer, a graph-cut layer split defers the choice of
// device per layer to the runner's first graph. Each falls back to a
// simpler placement, with the reason in the log, when the devices do not
// allow it. No registration goes ahead with a missing backend: a module
// whose backend cannot be opened fails with the lookup's own message.
#include "pipeline/diffusion_engine.h"

#include "core/dade_extend_backend.h"
#include "core/layer_split_partition.h"
#include "core/log.h"
#include "model/audio_encoder/wav2vec2/wav2vec2.h"
#include "model/diffusion/control_net.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip_vision.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "model_manager.h"

#include "dade-backend.h"

#include <stdint.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {

// The cast comes before the shift because a plain int cannot hold 2 << 30, which is 2^31. The type
// is signed so that register_row_split_params can subtract this from a smaller free amount and get
// a negative number instead of a wrapped one.
constexpr int64_t kRowSplitReserve = int64_t(2) << 30;  // bytes kept free on each device

std::string device_name(dade_backend * backend) {
    return dv::layer_split_backend_device_display_name(backend);
}

} // namespace

// ---------------------------------------------------------------------------
// What each runner type registers
// ---------------------------------------------------------------------------

void set_runner_layer_split(DADERunner & runner, RunnerParamSet & set) {
    // The closure stored in the set keeps a raw pointer to the runner, so the runner has to
    // outlive every call of configure_layer_split. Nothing on the runner changes here; the
    // backends, the limits and the enable flag are set only when register_layer_split_params calls
    // the closure.
    DADERunner * r            = &runner;
    set.configure_layer_split = [r](const std::vector<dade_backend *> & backends,
                                    const std::vector<uint64_t> & limits) {
        r->set_runtime_backends(backends);
        r->set_graph_cut_layer_split_backend_vram_limits(limits);
        r->set_graph_cut_layer_split_enabled(true);
    };
}

// The conditioner is the one runner that supplies row_split_candidates, so a row split looks only
// at the tensors it names itself. For the other runners that hook stays empty, and
// register_row_split_params takes the whole params map as candidates.
void gather_runner_params(Conditioner & runner, RunnerParamSet & set) {
    runner.get_param_tensors(set.params);
    runner.get_param_tensor_ops(set.ops);
    Conditioner * c          = &runner;
    set.row_split_candidates = [c](std::map<std::string, dade_tensor *> & names) {
        c->get_layer_split_param_tensors(names);
    };
    // Written out here instead of using set_runner_layer_split, because that helper takes a
    // DADERunner and the conditioner is handled through its own interface.
    set.configure_layer_split = [c](const std::vector<dade_backend *> & backends,
                                    const std::vector<uint64_t> & limits) {
        c->set_runtime_backends(backends);
        // The conditioner takes its limits as size_t while the hook delivers uint64_t. The vector
        // is rebuilt element by element, since the two vector types differ wherever size_t is not
        // the same type as uint64_t.
        c->set_graph_cut_layer_split_backend_vram_limits(std::vector<size_t>(limits.begin(), limits.end()));
        c->set_graph_cut_layer_split_enabled(true);
    };
}

void gather_runner_params(DiffusionModelRunner & runner, RunnerParamSet & set) {
    // The tensors are collected with the runner's own prefix, unlike the other overloads. The
    // high-noise model comes through this overload as well.
    runner.get_param_tensors(set.params, runner.prefix);
    set_runner_layer_split(runner, set);
}

void gather_runner_params(VAE & runner, RunnerParamSet & set) {
    runner.get_param_tensors(set.params);
    set_runner_layer_split(runner, set);
}

// The IP adapter is registered under the diffusion module, so with several diffusion devices it
// goes through the same split paths as the diffusion model, and this hook does get called.
void gather_runner_params(IPAdapter::IPAdapterRunner & runner, RunnerParamSet & set) {
    runner.get_param_tensors(set.params);
    set_runner_layer_split(runner, set);
}

// The hook is filled in here although register_param_set sends only the diffusion and text encoder
// modules to a split. Under the ControlNet module it is therefore not called, and the weights go
// to a single device.
void gather_runner_params(ControlNet & runner, RunnerParamSet & set) {
    runner.get_param_tensors(set.params);
    set_runner_layer_split(runner, set);
}

void gather_runner_params(FrozenCLIPVisionEmbedder & runner, RunnerParamSet & set) {
    runner.get_param_tensors(set.params);
    set_runner_layer_split(runner, set);
}

void gather_runner_params(AudioVAERunner & runner, RunnerParamSet & set) {
    runner.get_param_tensors(set.params);
    set_runner_layer_split(runner, set);
}

void gather_runner_params(Wav2Vec2::Wav2Vec2ModelRunner & runner, RunnerParamSet & set) {
    runner.get_param_tensors(set.params);
    set_runner_layer_split(runner, set);
}

void gather_runner_params(GenerationExtension & extension, RunnerParamSet & set) {
    extension.get_param_tensors(set.params);
    // With splittable off, register_param_set skips both split paths whatever the module, so an
    // extension's weights stay on one compute backend. That is also why no configure_layer_split
    // hook is set for it.
    set.splittable = false;
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

bool ZeziriZereduvivDADE::register_param_set(ModelComponent component, RunnerParamSet set, BackendModule module,
                                             size_t * registered_size) {
    // Without a model manager registration is a successful no-op, so the callers carry on. The
    // absence turns into a failure later, in validate_and_load_runners.
    if (model_manager == nullptr) {
        return true;
    }
    // Weights of a module whose params backend is the disk get a different residency mode. The
    // value travels as int32_t through the split functions and is cast back to ResidencyMode at
    // each registration.
    const int32_t residency = backend_manager.params_backend_is_disk(module) ? ModelManager::RESIDENCY_DISK
                                                                              : ModelManager::RESIDENCY_PARAMS;
    const std::vector<dade_backend *> backends = backend_manager.runtime_backends(module);
    if (backends.size() >= 2) {
        // A split needs both conditions: the module must be one of these two, and the set itself
        // must allow it. With several devices and either one unmet, the warning below is logged
        // and the single-backend path is taken.
        const bool split_module = module == BACKEND_MODULE_DIFFUSION || module == BACKEND_MODULE_TE;
        if (set.splittable && split_module) {
            if (backend_manager.split_mode(module) == BACKEND_SPLIT_ROW) {
                return register_row_split_params(component, set, module, backends, residency, registered_size);
            }
            return register_layer_split_params(component, set, module, backends, residency, registered_size);
        }
        LOG_WARN("%s module does not support multiple runtime backends; using %s", dv_backend_module_name(module),
                 device_name(backends.front()).c_str());
    }
    // Both lookups run before the check and before anything is registered, so a missing backend
    // leaves the manager as it was.
    dade_backend * compute = backend_for(module);
    dade_backend * params  = params_backend_for(module);
    if (compute == nullptr || params == nullptr) {
        return false;
    }
    // The set was passed by value, so its params can be moved out. Only params is moved; set.ops
    // stays intact in this frame, and its address is valid for the duration of the call.
    return model_manager->register_param_tensors(component, std::move(set.params),
                                                 ModelManager::ResidencyMode(residency), compute, params,
                                                 registered_size, false, false, &set.ops, 0, VERSION_COUNT);
}

// Registers one group of runners and stops at the first failure: the && chains and the early
// return in the loop leave later members unregistered. What was registered before the failure is
// not undone here, so a false result can leave a group partly registered.
bool ZeziriZereduvivDADE::register_group_params(RunnerGroup group) {
    switch (group) {
        case Core:
            return register_runner_params(COMPONENT_CONDITIONER, cond_stage_model, BACKEND_MODULE_TE) &&
                   register_runner_params(COMPONENT_DIFFUSION, diffusion_model, BACKEND_MODULE_DIFFUSION) &&
                   register_runner_params(COMPONENT_HIGH_NOISE_DIFFUSION, high_noise_diffusion_model,
                                          BACKEND_MODULE_DIFFUSION) &&
                   register_runner_params(COMPONENT_CLIP_VISION, clip_vision, BACKEND_MODULE_CLIP_VISION) &&
                   register_runner_params(COMPONENT_IP_ADAPTER, ip_adapter, BACKEND_MODULE_DIFFUSION) &&
                   register_runner_params(COMPONENT_AUDIO_ENCODER, audio_encoder, BACKEND_MODULE_AUDIO_ENCODER);
        case Autoencoders:
            return register_runner_params(COMPONENT_VAE, first_stage_model, BACKEND_MODULE_VAE) &&
                   register_runner_params(COMPONENT_PREVIEW_VAE, tae_first_stage, BACKEND_MODULE_VAE) &&
                   register_runner_params(COMPONENT_AUDIO_VAE, audio_vae, BACKEND_MODULE_VAE);
        case ControlNetGroup:
            return register_runner_params(COMPONENT_CONTROL_NET, control_net, BACKEND_MODULE_CONTROLNET);
        case Extensions:
            for (const auto & extension : generation_extensions) {
                // The null test has to come first, since the call after it reads the extension's
                // component.
                if (extension != nullptr &&
                    !register_runner_params(extension->component(), extension, BACKEND_MODULE_PHOTOMAKER)) {
                    return false;
                }
            }
            return true;
    }
    // Each case above returns, so this is reached only with a value outside the listed groups, and
    // it counts as a failure.
    return false;
}

// Works out a share per device, obtains a split buffer type for those shares, then registers the
// block weights as split and the rest as whole tensors on the main device, which is the first
// backend. Every fallback is taken before the first registration and while set.params is still
// complete, because register_layer_split_params registers that same map again from scratch.
bool ZeziriZereduvivDADE::register_row_split_params(ModelComponent component, RunnerParamSet & set,
                                                    BackendModule module, const std::vector<dade_backend *> & backends,
                                                    int32_t residency, size_t * registered_size) {
    const char * component_name = model_component_name(component);
    dade_backend * main         = backends.front();
    auto fall_back = [&](const char * reason) {
        LOG_WARN("%s: row split unavailable (%s); falling back to layer split", component_name, reason);
        return register_layer_split_params(component, set, module, backends, residency, registered_size);
    };

    dade_backend_dev_t main_dev = main != nullptr ? dade_backend_get_device(main) : nullptr;
    dade_backend_reg_t reg      = main_dev != nullptr ? dade_backend_dev_backend_reg(main_dev) : nullptr;
    // A null first backend, a backend without a device and a device without a registry all end up
    // here, since each lookup passes null on to the next.
    if (reg == nullptr) {
        return fall_back("no backend registry");
    }
    const size_t       n_devices = dade_backend_reg_dev_count(reg);
    // Shares are indexed by a device's position in the registry, not by its position in backends.
    // With three registry devices and backends on devices 0 and 2, the vector becomes { a, 0, b }:
    // a device that takes no part keeps its share of zero.
    std::vector<float> tensor_split(n_devices, 0.0f);
    for (dade_backend * backend : backends) {
        dade_backend_dev_t dev   = backend != nullptr ? dade_backend_get_device(backend) : nullptr;
        size_t             index = 0;
        while (index < n_devices && dade_backend_reg_dev_get(reg, index) != dev) {
            ++index;
        }
        // Reaching n_devices means the device was not found in the main backend's registry. One
        // split buffer is described by one registry's device list, so a device from elsewhere has
        // no slot in tensor_split.
        if (dev == nullptr || index == n_devices) {
            return fall_back("devices span different backend registries");
        }
        size_t free_bytes  = 0;
        size_t total_bytes = 0;
        dade_backend_dev_memory(dev, &free_bytes, &total_bytes);
        // Signed, so that a device with less than the reserve free gets its
        // eighth instead of a share near 2^64.
        const int64_t free_signed = free_bytes > size_t(INT64_MAX) ? INT64_MAX : int64_t(free_bytes);
        // With 24 GiB and 8 GiB free the usable amounts are 22 GiB and 6 GiB, giving shares of
        // 22528 and 6144. With 2 GiB free the subtraction gives 0 and the eighth wins, so the
        // share is 256. The eighth takes over below about 2.29 GiB, where both terms are equal.
        const int64_t usable      = std::max(free_signed - kRowSplitReserve, free_signed / 8);
        // Shares are in MiB and matter relative to each other. A device that reports nothing free
        // still gets 1.0 instead of 0, because a zero share is what marks a device as unused.
        tensor_split[index]       = usable > 0 ? float(usable) / 1048576.0f : 1.0f;
    }
    dade_backend_buffer_type_t split_buft = backend_manager.split_buffer_type(main, tensor_split);
    if (split_buft == nullptr) {
        return fall_back("backend has no split buffer type");
    }
    std::vector<std::pair<dade_backend *, size_t>> limits;
    for (dade_backend * backend : backends) {
        limits.emplace_back(backend, size_t(max_vram.bytes_for_backend(backend)));
    }
    // The buffer type is handed to the manager before any tensor is registered as split, together
    // with a memory limit for each participating backend.
    model_manager->set_split_buffer_type(main, split_buft, limits);

    std::map<std::string, dade_tensor *> candidates;
    if (set.row_split_candidates) {
        set.row_split_candidates(candidates);
    } else {
        candidates = set.params;
    }
    // These maps receive copies of the names and pointers, so set.params is still whole if the
    // fallback below needs it.
    std::map<std::string, dade_tensor *> split_set;
    std::map<std::string, dade_tensor *> remaining;
    size_t                               split_bytes = 0;
    for (const auto & [name, tensor] : set.params) {
        // A tensor is split only if the runner offers it, its name carries a block index and its
        // shape suits a split buffer. The null test must precede the shape test. Whatever fails,
        // null entries included, goes to remaining, so each entry of set.params lands in exactly
        // one of the two maps.
        const bool split = candidates.count(name) != 0 && dv::layer_split_tensor_block_index(name) >= 0 &&
                           tensor != nullptr && ModelManager::tensor_shape_supports_split_buffer(tensor);
        if (split) {
            split_set.emplace(name, tensor);
            split_bytes += dade_nbytes(tensor);
        } else {
            remaining.emplace(name, tensor);
        }
    }
    // Without a single split tensor everything would sit on the main device and the other devices
    // would stay empty, so the layer split is tried instead.
    if (split_set.empty()) {
        return fall_back("no row-splittable transformer block weights found");
    }
    // The count is read here because split_set is moved into the manager further down.
    LOG_INFO("%s row split: %zu tensors (%.1f MB) split across %zu devices (main %s)", component_name,
             split_set.size(), (double) (float(split_bytes) / 1048576.0f), backends.size(),
             device_name(main).c_str());
    dade_backend * params = params_backend_for(module);
    if (params == nullptr) {
        return false;
    }
    const auto mode = ModelManager::ResidencyMode(residency);
    // The two registrations differ in their map and in the first of the two flags, which is true
    // only for the tensors that go into the split buffer. Main is the compute backend for both.
    if (!model_manager->register_param_tensors(component, std::move(split_set), mode, main, params, registered_size,
                                               true, false, &set.ops, 0, VERSION_COUNT)) {
        return false;
    }
    // If this second registration fails, the split tensors from the first one are already with the
    // manager; the caller only sees false.
    return model_manager->register_param_tensors(component, std::move(remaining), mode, main, params,
                                                 registered_size, false, false, &set.ops, 0, VERSION_COUNT);
}

// Hands the runner its devices and limits, then registers all weights under the first backend as a
// provisional home. It is reached directly and as the fallback of the row split, and it consumes
// set.params, so the set cannot be registered again afterwards.
bool ZeziriZereduvivDADE::register_layer_split_params(ModelComponent component, RunnerParamSet & set,
                                                      BackendModule module,
                                                      const std::vector<dade_backend *> & backends,
                                                      int32_t residency, size_t * registered_size) {
    const char * component_name = model_component_name(component);
    const char * module_name    = dv_backend_module_name(module);
    dade_backend * first        = backends.front();
    const auto     mode         = ModelManager::ResidencyMode(residency);

    // Null entries are skipped here because the CPU test would otherwise be made on a null
    // backend; the first backend is checked for null further down.
    const bool any_cpu = std::any_of(backends.begin(), backends.end(),
                                     [](dade_backend * b) { return b != nullptr && dv_backend_is_cpu(b); });
    if (any_cpu) {
        LOG_WARN("%s: layer split across a CPU device is not supported; using %s (use params_backend %s=cpu to keep "
                 "weights in RAM)",
                 component_name, device_name(first).c_str(), module_name);
        dade_backend * params = params_backend_for(module);
        if (first == nullptr || params == nullptr) {
            return false;
        }
        // One CPU among the devices cancels the split for the whole set. The configure hook has
        // not been called at this point, so the runner is not switched to graph-cut splitting, and
        // all weights are computed on the first backend.
        return model_manager->register_param_tensors(component, std::move(set.params), mode, first, params,
                                                     registered_size, false, false, &set.ops, 0, VERSION_COUNT);
    }

    // This must happen before the runner's first graph, since that is when layers are assigned to
    // devices. A set without the hook is registered all the same.
    if (set.configure_layer_split) {
        set.configure_layer_split(backends, layer_split_vram_limits_for_backends(backends));
    }
    dade_backend * params         = nullptr;
    bool           follow_compute = false;
    // When the weights are kept with the computation, or come from disk, no separate params
    // backend is looked up. The first backend stands in for it, and follow_compute tells the
    // manager that the params backend goes along with the compute backend. Otherwise the params
    // backend is a fixed one, and the flag stays false.
    if (backend_manager.params_backend_follows_runtime(module) || backend_manager.params_backend_is_disk(module)) {
        if (first == nullptr) {
            return false;
        }
        params         = first;
        follow_compute = true;
    } else {
        params = params_backend_for(module);
        if (params == nullptr) {
            return false;
        }
    }
    // Logged before the registration because the move there takes set.params away, and its size
    // with it.
    LOG_INFO("%s graph-cut layer split: deferring %zu tensors across %zu runtime backends until first graph",
             component_name, set.params.size(), backends.size());
    return model_manager->register_param_tensors(component, std::move(set.params), mode, first, params,
                                                 registered_size, false, follow_compute, &set.ops, 0, VERSION_COUNT);
}

// ---------------------------------------------------------------------------
// Validation and loading
// ---------------------------------------------------------------------------

std::set<std::string> ZeziriZereduvivDADE::ignore_tensor_prefixes() const {
    // The result is a set, so a name added twice, for instance by two extensions, appears once and
    // the order of the blocks below does not matter.
    std::set<std::string> ignore;
    auto                  add = [&](std::initializer_list<const char *> prefixes) {
        for (const char * p : prefixes) {
            ignore.insert(p);
        }
    };
    if (version == VERSION_MING_IMAGE) {
        add({ "text_encoders.llm.vision.", "text_encoders.llm.linear_proj.", "text_encoders.llm.backbone.lm_head." });
    }
    // When the tae serves for more than previews, the files' first_stage_model tensors are put on
    // the list. With a preview-only tae they stay off it.
    if (uses_tae() && !tae_preview_only()) {
        add({ "first_stage_model." });
    }
    for (const auto & extension : generation_extensions) {
        if (extension != nullptr) {
            extension->add_ignore_tensors(ignore);
        }
    }
    add({ "model.diffusion_model.__x0__", "model.diffusion_model.__32x32__",
          "model.diffusion_model.__index_timestep_zero__" });
    if (audio_encoder != nullptr) {
        add({ "wav2vec2.lm_head.", "wav2vec2.masked_spec_embed" });
    }
    // The encoder half of the audio VAE is ignored for every version but VERSION_MINIMAX_H3, whose
    // encoder tensors therefore stay subject to the check.
    if (audio_vae != nullptr && version != VERSION_MINIMAX_H3) {
        add({ "audio_vae.encoder" });
    }
    // Only additions that depend on nothing but the version belong here; a version without a case
    // gets just the entries gathered above.
    switch (version) {
        case VERSION_OVIS_IMAGE:
            add({ "text_encoders.llm.vision_model.", "text_encoders.llm.visual_tokenizer.", "text_encoders.llm.vte." });
            break;
        case VERSION_SVD: add({ "conditioner.embedders.3" }); break;
        case VERSION_ERNIE_IMAGE:
            add({ "text_encoders.llm.vision_tower.", "text_encoders.llm.multi_modal_projector." });
            break;
        case VERSION_RUZA:
            add({ "text_encoders.llm.tokenizer_json",
                  "text_encoders.llm.model.layers.0.mlp.experts.gate_up_proj.weight_scale_2",
                  "text_encoders.llm.model.layers.0.mlp.experts.down_proj.weight_scale_2" });
            break;
        case VERSION_IDEOGRAM4:
            add({ "text_encoders.llm.lm_head.", "text_encoders.llm.visual.", "text_encoders.llm.vision_model.",
                  "text_encoders.llm.tokenizer_json" });
            break;
        case VERSION_HIDREAM_O1: add({ "lm_head.", "model.visual.deepstack_merger_list." }); break;
        default: break;
    }
    return ignore;
}

// Sets the computation switches on the runners, gives the manager its ignore list, checks the
// registered tensors, loads them if eager_load is set, and finally logs the memory use. All
// registrations must be done before the call, because the check and the size figures cover only
// what the manager already holds.
bool ZeziriZereduvivDADE::validate_and_load_runners() {
    // Computation switches first, on every runner present: a changed probe
    // answer or configuration reaches runners that were not rebuilt too.
    if (cond_stage_model != nullptr) {
        cond_stage_model->set_flash_attention_enabled(flash_attention_for(BACKEND_MODULE_TE));
    }
    if (clip_vision != nullptr) {
        clip_vision->flash_attn_enabled = flash_attention_for(BACKEND_MODULE_CLIP_VISION);
    }
    // The audio encoder joins these with its class.
    const std::vector<DADERunner *> autoencoders = { first_stage_model.get(), tae_first_stage.get(),
                                                     audio_vae.get() };
    const bool any_autoencoder = std::any_of(autoencoders.begin(), autoencoders.end(),
                                             [](DADERunner * r) { return r != nullptr; });
    // The settings for the VAE module are asked for only if at least one of its runners exists,
    // and asked once so that all of them get the same answer.
    if (any_autoencoder) {
        const bool on = flash_attention_for(BACKEND_MODULE_VAE);
        for (DADERunner * r : autoencoders) {
            if (r != nullptr) {
                r->flash_attn_enabled = on;
            }
        }
    }
    const std::vector<DADERunner *> diffusion_runners = { diffusion_model.get(), high_noise_diffusion_model.get() };
    {
        const bool on = flash_attention_for(BACKEND_MODULE_DIFFUSION);
        // A copy is extended, so that the IP adapter shares the diffusion module's attention
        // setting while diffusion_runners stays as it is for the convolution switches further
        // down, which are not applied to the adapter.
        std::vector<DADERunner *> runners = diffusion_runners;
        runners.push_back(ip_adapter.get());
        for (DADERunner * r : runners) {
            if (r != nullptr) {
                r->flash_attn_enabled = on;
            }
        }
    }

    if (control_net != nullptr) {
        control_net->flash_attn_enabled = flash_attention_for(BACKEND_MODULE_CONTROLNET);
    }

    if (model_config != nullptr && model_config->sage_attn) {
        if (diffusion_model != nullptr) {
            LOG_ERROR("SageAttention is not available in this build (it needs a CUDA backend)");
        }
        return false;
    }

    {
        // The last argument selects the kind of convolution: false asks for 2D, true for 3D. The
        // two answers are independent, so a runner can have one on and the other off.
        const bool on_2d = conv_direct_for(BACKEND_MODULE_DIFFUSION, false);
        const bool on_3d = conv_direct_for(BACKEND_MODULE_DIFFUSION, true);
        for (DADERunner * r : diffusion_runners) {
            if (r != nullptr) {
                r->conv2d_direct_enabled = on_2d;
                r->conv3d_direct_enabled = on_3d;
            }
        }
    }
    if (any_autoencoder) {
        const bool on_2d = conv_direct_for(BACKEND_MODULE_VAE, false);
        const bool on_3d = conv_direct_for(BACKEND_MODULE_VAE, true);
        for (DADERunner * r : autoencoders) {
            if (r != nullptr) {
                r->conv2d_direct_enabled = on_2d;
                r->conv3d_direct_enabled = on_3d;
            }
        }
    }

    if (control_net != nullptr) {
        control_net->conv2d_direct_enabled = conv_direct_for(BACKEND_MODULE_CONTROLNET, false);
        control_net->conv3d_direct_enabled = conv_direct_for(BACKEND_MODULE_CONTROLNET, true);
    }

    // This is where a missing manager comes to light, since register_param_set reports success
    // without one.
    if (model_manager == nullptr) {
        LOG_ERROR("model metadata validation failed");
        return false;
    }
    LOG_DEBUG("validating model metadata");
    // The ignore list has to be in place before the validation that follows. It is rebuilt on
    // every call, so it reflects the current version, extensions and audio runners.
    model_manager->set_common_ignore_tensors(ignore_tensor_prefixes());
    if (!model_manager->validate_registered_tensors()) {
        LOG_ERROR("model metadata validation failed");
        return false;
    }
    // Loading comes only after the check has passed, so no weights are read in eagerly for a model
    // that fails it.
    if (eager_load) {
        if (!model_manager->load_all_params_eagerly()) {
            LOG_ERROR("model params eager load failed");
            return false;
        }
        LOG_DEBUG("model metadata validated; weights pre-loaded to params backend");
    } else {
        LOG_DEBUG("model metadata validated; weights will be prepared lazily");
    }

    struct Figure {
        const char *  name;
        BackendModule module;
        size_t        bytes;
        const char *  place;
    };
    // The rows are addressed by position, both in the loop below and in the log call, so moving or
    // inserting a row means changing both. A place stays "N/A" when its row has no bytes.
    Figure figures[] = {
        { "text_encoders", BACKEND_MODULE_TE, model_manager->registered_params_size({ COMPONENT_CONDITIONER }), "N/A" },
        { "diffusion_model", BACKEND_MODULE_DIFFUSION,
          model_manager->registered_params_size({ COMPONENT_DIFFUSION, COMPONENT_HIGH_NOISE_DIFFUSION }), "N/A" },
        { "vae", BACKEND_MODULE_VAE,
          model_manager->registered_params_size({ COMPONENT_VAE, COMPONENT_PREVIEW_VAE, COMPONENT_AUDIO_VAE }), "N/A" },
        { "controlnet", BACKEND_MODULE_CONTROLNET, model_manager->registered_params_size({ COMPONENT_CONTROL_NET }),
          "N/A" },
        { "extensions", BACKEND_MODULE_PHOTOMAKER,
          model_manager->registered_params_size({ COMPONENT_PHOTOMAKER, COMPONENT_PULID }), "N/A" },
    };
    double ram  = 0.0;
    double vram = 0.0;
    // The order in which the places are looked up: text_encoders,
    // extensions, diffusion_model, vae, controlnet.
    for (int index : { 0, 4, 1, 2, 3 }) {
        Figure & f = figures[index];
        // Skipping empty rows also skips the lookup, so a module with nothing registered cannot
        // make the load fail over its backend.
        if (f.bytes == 0) {
            continue;
        }
        dade_backend * params = params_backend_for(f.module);
        if (params == nullptr) {
            return false;
        }
        // Each row is added to exactly one of the two sums. With 4 GiB of text encoders on the CPU
        // and 6 GiB of diffusion weights on a GPU, ram holds 4 GiB, vram holds 6 GiB, and the log
        // shows a total of 10240.00MB.
        const bool on_cpu = dv_backend_is_cpu(params);
        (on_cpu ? ram : vram) += double(f.bytes);
        f.place = on_cpu ? "RAM" : "VRAM";
    }
    // The "MB" in the log is 1024 * 1024 bytes, the same unit as in the row split message.
    auto mb = [](double bytes) { return bytes / 1024.0 / 1024.0; };
    LOG_INFO("total params memory size = %.2fMB (VRAM %.2fMB, RAM %.2fMB): text_encoders %.2fMB(%s), "
             "diffusion_model %.2fMB(%s), vae %.2fMB(%s), controlnet %.2fMB(%s), extensions %.2fMB(%s)",
             mb(vram + ram), mb(vram), mb(ram), mb(double(figures[0].bytes)), figures[0].place,
             mb(double(figures[1].bytes)), figures[1].place, mb(double(figures[2].bytes)), figures[2].place,
             mb(double(figures[3].bytes)), figures[3].place, mb(double(figures[4].bytes)), figures[4].place);
    return true;
}
