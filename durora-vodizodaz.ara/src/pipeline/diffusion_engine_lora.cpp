// The LoRA list of a generation: checked, registered with the model manager
// and applied either by merging into the weights as they load or at run
// time, where each module's runners get an adapter over LoRA models the
// engine keeps between generations (a file asked for again with the same
// revision is not read again; only its strength changes).
#include "pipeline/diffusion_engine.h"

#include "core/log.h"
#include "name_conversion.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace {

// More entries than any request has reason to carry.
constexpr uint32_t kMaxLoras = 64;

// Order counts: the same LoRAs in another order make a different list. Multipliers are compared
// through a negated == so that a NaN would count as a change. The path is left out, as file_id and
// revision identify the content.
bool same_list(const std::vector<ModelManager::LoraSpec> & a, const std::vector<ModelManager::LoraSpec> & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].file_id != b[i].file_id || a[i].revision != b[i].revision || !(a[i].multiplier == b[i].multiplier) ||
            a[i].high_noise != b[i].high_noise || a[i].tensor_prefix != b[i].tensor_prefix) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string ZeziriZereduvivDADE::lora_log_id(const ModelManager::LoraSpec & spec) {
    return spec.high_noise ? "|high_noise|" + spec.path : spec.path;
}

// The order is check, build the list, detach the old adapters, register the sources, drop models
// no longer asked for, then apply. Failures before the detaching leave the engine as it was; later
// ones leave it without adapters. lora_specs is replaced only on success, so it names the last
// list applied in full.
bool ZeziriZereduvivDADE::apply_loras(const dv_lora_t * loras, uint32_t count) {
    // the request is checked whole before anything changes
    if (count > kMaxLoras) {
        LOG_ERROR("too many LoRAs: %u (at most %u)", count, kMaxLoras);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const char * path = loras[i].path != nullptr ? loras[i].path : "";
        struct stat  st;
        // stat follows symbolic links, so a link to a regular file passes, while a directory or a
        // missing file is refused.
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            LOG_ERROR("LoRA %u: '%s' is not a regular file", i, path);
            return false;
        }
        if (!std::isfinite(loras[i].multiplier)) {
            LOG_ERROR("LoRA %u ('%s'): multiplier %f is not a finite number", i, path, (double) loras[i].multiplier);
            return false;
        }
    }
    // Without a manager an empty request succeeds, since there is nothing to apply.
    if (model_manager == nullptr) {
        if (count != 0) {
            LOG_WARN("model manager is not available for immediate lora");
        }
        return count == 0;
    }

    std::vector<ModelManager::LoraSpec> specs;
    specs.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        ModelManager::LoraSpec s;
        s.path       = loras[i].path != nullptr ? loras[i].path : "";
        s.multiplier = loras[i].multiplier;
        s.high_noise = loras[i].is_high_noise;
        LOG_DEBUG("lora %s:%.2f", lora_log_id(s).c_str(), (double) s.multiplier);
        specs.push_back(std::move(s));
    }
    // Extensions see the list after the request's own entries are in it. What they add is not
    // counted against kMaxLoras, but it does count in the totals logged below.
    for (const std::shared_ptr<GenerationExtension> & extension : generation_extensions) {
        if (extension != nullptr) {
            extension->collect_loras(specs);
        }
    }
    const int64_t t0 = dade_time_ms();
    // Runners are ended and adapters detached before the sources change, so no module goes on
    // using a LoRA model that the steps below drop.
    end_runners();
    clear_lora_adapters();

    const size_t asked = specs.size();
    // The adapters are already gone here, so conditionings cached while they were attached no
    // longer match and are cleared with the failure.
    if (!model_manager->prepare_lora_sources(specs)) {
        conditioning_cache.clear();
        return false;
    }
    // The comparison has to wait for the registration above, because the specs built here carry no
    // file_id or revision of their own. An unchanged list keeps the cached conditionings, while a
    // new strength alone is enough to drop them.
    if (!same_list(specs, lora_specs)) {
        conditioning_cache.clear();
    }
    // A kept model survives if some entry has the same file, revision and tensor prefix. The
    // multiplier is not compared, so going from 0.5 to 0.8 keeps the loaded tensors.
    runtime_loras.erase(std::remove_if(runtime_loras.begin(), runtime_loras.end(),
                                       [&](const RuntimeLora & r) {
                                           for (const ModelManager::LoraSpec & s : specs) {
                                               if (s.file_id == r.spec.file_id && s.revision == r.spec.revision &&
                                                   s.tensor_prefix == r.spec.tensor_prefix) {
                                                   return false;
                                               }
                                           }
                                           return true;
                                       }),
                        runtime_loras.end());

    // Both collections hold positions in the current list, which mean nothing for the next one, so
    // they start empty on each call.
    lora_skipped.clear();
    lora_unreadable.clear();
    const bool ok = lora_apply_immediately ? apply_loras_immediately(specs) : apply_loras_at_runtime(specs);
    if (!ok) {
        conditioning_cache.clear();
        clear_lora_adapters();
        runtime_loras.clear();
        return false;
    }
    runner_sources_file_count = model_manager->loader.generation;
    if (asked != 0) {
        const double seconds = double(dade_time_ms() - t0) / 1000.0;
        // entries the manager could not register are gone from the list;
        // those that failed to load are still in it
        const size_t skipped = asked - specs.size() + lora_skipped.size();
        if (skipped > 0) {
            LOG_INFO("apply_loras completed, taking %.2fs (%zu of %zu LoRAs skipped)", seconds, skipped, asked);
        } else {
            LOG_INFO("apply_loras completed, taking %.2fs", seconds);
        }
    }
    lora_specs = std::move(specs);
    return true;
}

bool ZeziriZereduvivDADE::apply_loras_immediately(const std::vector<ModelManager::LoraSpec> & specs) {
    if (model_manager == nullptr) {
        if (!specs.empty()) {
            LOG_WARN("model manager is not available for immediate lora");
        }
        return false;
    }
    // Adapters and kept models go first, or a LoRA merged into the weights could also be applied
    // at run time and count twice. An empty list is still passed on below, so that it replaces the
    // one set before.
    clear_lora_adapters();
    runtime_loras.clear();
    if (!specs.empty()) {
        LOG_INFO("apply lora immediately");
    }
    return model_manager->set_loras(specs, version);
}

bool ZeziriZereduvivDADE::apply_loras_at_runtime(const std::vector<ModelManager::LoraSpec> & specs) {
    // The manager gets an empty list so that LoRAs merged by an earlier call do not stay in the
    // weights underneath the adapters.
    if (model_manager != nullptr && !model_manager->set_loras({}, version)) {
        return false;
    }
    clear_lora_adapters();
    if (specs.empty()) {
        runtime_loras.clear();
        return true;
    }
    // All modules share this flag. A required LoRA that fails in one module does not stop the
    // others from loading, but the call returns false and apply_loras then discards everything.
    bool                        ok    = true;
    const std::set<std::string> names = model_manager != nullptr ? model_manager->tensor_names()
                                                                 : std::set<std::string>();
    LOG_INFO("apply lora at runtime");
    std::vector<RuntimeLora> kept;

    // Each module loads its own LoRA models, as backend and name filter differ, so two files over
    // three modules can make up to six. Models reused from runtime_loras and newly loaded ones are
    // both gathered in kept.
    auto module_loras = [&](BackendModule module, LoraFilter filter) {
        return load_runtime_loras_for_module(specs, names, module, filter, ok, kept);
    };
    if (cond_stage_model != nullptr) {
        auto models = module_loras(BACKEND_MODULE_TE, is_cond_stage_model_name);
        if (!models.empty()) {
            cond_stage_model->set_weight_adapter(std::make_shared<MultiLoraAdapter>(models));
        }
    }
    if (diffusion_model != nullptr) {
        auto models = module_loras(BACKEND_MODULE_DIFFUSION, is_diffusion_model_name);
        if (!models.empty()) {
            auto adapter                   = std::make_shared<MultiLoraAdapter>(models);
            diffusion_model->weight_adapter = adapter;
            // Both diffusion models share one adapter, and so the same LoRA models and strengths.
            if (high_noise_diffusion_model != nullptr) {
                high_noise_diffusion_model->weight_adapter = adapter;
            }
        }
    }
    if (first_stage_model != nullptr) {
        auto models = module_loras(BACKEND_MODULE_VAE, is_first_stage_model_name);
        if (!models.empty()) {
            first_stage_model->weight_adapter = std::make_shared<MultiLoraAdapter>(models);
        }
    }
    // The swap comes after the last module, because each module searches the old list for models
    // to reuse.
    runtime_loras = std::move(kept);
    return ok;
}

std::vector<std::shared_ptr<LoraModel>> ZeziriZereduvivDADE::load_runtime_loras_for_module(
    const std::vector<ModelManager::LoraSpec> & specs, const std::set<std::string> & tensor_names,
    BackendModule module, const LoraFilter & filter, bool & ok, std::vector<RuntimeLora> & kept) {
    std::vector<std::shared_ptr<LoraModel>> out;
    for (size_t i = 0; i < specs.size(); ++i) {
        const ModelManager::LoraSpec & spec = specs[i];
        if (lora_unreadable.count(i)) {
            continue;  // named and counted by the module that tried it
        }
        std::shared_ptr<LoraModel> model;
        // A match is moved out of its slot, so it can be taken only once. If a list names the same
        // file twice, at 0.5 and 0.8, the second entry gets another model and each keeps its own
        // multiplier.
        for (RuntimeLora & r : runtime_loras) {
            if (r.lora && r.module == module && r.spec.file_id == spec.file_id && r.spec.revision == spec.revision &&
                r.spec.tensor_prefix == spec.tensor_prefix) {
                model = std::move(r.lora);
                r.lora.reset();
                break;
            }
        }
        if (!model) {
            model = load_lora_model(spec, module, filter);
            // the file itself failed, not a backend this module lacks
            if (!model && backend_manager.runtime_backend(module) != nullptr &&
                backend_manager.params_backend(module) != nullptr) {
                lora_unreadable.insert(i);
            }
        }
        if (!model) {
            if (spec.required) {
                LOG_ERROR("required lora load failed: %s", spec.path.c_str());
                ok = false;
            } else {
                lora_skipped.insert(i);
            }
            continue;
        }
        // A LoRA with nothing for this module, such as one without text encoder tensors when that
        // module asks, is neither a failure nor kept.
        if (model->lora_tensors.empty()) {
            continue;
        }
        model->preprocess_lora_tensors(tensor_names);
        // A reused model still has the strength of the earlier generation, so it is set again
        // here.
        model->multiplier = spec.multiplier;
        kept.push_back({ spec, module, model });
        out.push_back(model);
    }
    return out;
}

// Null means either a missing backend, returned without a message here, or tensors that failed to
// load. The caller tells the two apart and decides whether the failure is fatal.
std::shared_ptr<LoraModel> ZeziriZereduvivDADE::load_lora_model(const ModelManager::LoraSpec & spec,
                                                                 BackendModule module, const LoraFilter & filter) {
    dade_backend * backend = backend_for(module);
    if (backend == nullptr) {
        return nullptr;
    }
    dade_backend * params = params_backend_for(module);
    if (params == nullptr) {
        return nullptr;
    }
    if (spec.high_noise) {
        LOG_DEBUG("high noise lora: %s", spec.path.c_str());
    }
    const auto residency = backend_manager.params_backend_is_disk(module) ? ModelManager::ResidencyMode(0)
                                                                          : ModelManager::ResidencyMode(1);
    auto model = std::make_shared<LoraModel>(lora_log_id(spec), backend, params, model_manager, spec.file_id, version,
                                             residency, backend_manager.params_backend_follows_runtime(module));
    LoraFilter narrowed = filter;
    if (!spec.tensor_prefix.empty()) {
        // Prefix and filter are captured by value, so the new filter does not depend on the spec
        // or the caller's filter staying alive. A name shorter than the prefix simply fails the
        // comparison.
        narrowed = [prefix = spec.tensor_prefix, filter](const std::string & name) {
            return name.compare(0, prefix.size(), prefix) == 0 && filter(name);
        };
    }
    if (!model->init_params(n_threads, narrowed)) {
        LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
        return nullptr;
    }
    model->multiplier = spec.multiplier;
    return model;
}

// There is one entry per LoRA and module, so a file used by two modules is reported twice.
void ZeziriZereduvivDADE::lora_stat() {
    if (runtime_loras.empty()) {
        return;
    }
    LOG_INFO("runtime_lora_models:");
    for (const RuntimeLora & r : runtime_loras) {
        if (r.lora) {
            r.lora->stat(false);
        }
    }
}
