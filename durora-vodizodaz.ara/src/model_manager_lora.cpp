// The model manager's LoRA list: the files registered as LoRA sources of its
// loader, and their merge into the weights as each is prepared for use.
//
// A tensor carries the current list once its lora_generation equals the
// manager's; a change of the list raises the manager's and drops the storage
// of every merged tensor, so the next preparation reads the weight as the
// file holds it and merges the new list into that: a merge never lands on an
// earlier one. Weights served from a file mapping are first copied into
// memory of the manager's own, since the merge writes into them in place.
#include "model_manager.h"

#include "core/log.h"
#include "core/system.h"
#include "model/adapter/lora.h"

#include <cmath>
#include <map>
#include <tuple>

namespace {

bool same_spec(const ModelManager::LoraSpec & a, const ModelManager::LoraSpec & b) {
    return a.path == b.path && a.multiplier == b.multiplier && a.high_noise == b.high_noise &&
           a.tensor_prefix == b.tensor_prefix && a.required == b.required && a.file_id == b.file_id &&
           a.revision == b.revision;
}

}  // namespace

bool ModelManager::prepare_lora_sources(std::vector<LoraSpec> & list) {
    ModelLoader           copy = loader;
    std::vector<LoraSpec> kept;
    std::set<uint64_t>    ids;
    for (const LoraSpec & spec : list) {
        const std::string prefix = spec.high_noise ? "lora.model.high_noise_" : "lora.";
        uint64_t          id     = 0;
        if (!copy.add_file(spec.path, prefix, &id, false, ModelLoader::FILE_SCOPE_LORA)) {
            if (spec.required) {
                return false;
            }
            LOG_WARN("cannot register LoRA source '%s'", spec.path.c_str());
            continue;
        }
        LoraSpec s = spec;
        s.file_id  = id;
        s.revision = copy.file_revision(id);
        ids.insert(id);
        kept.push_back(std::move(s));
    }
    for (uint64_t id : lora_source_ids) {
        if (ids.count(id) == 0) {
            copy.del_file(id);
        }
    }
    if (!set_loader(std::move(copy))) {
        return false;
    }
    lora_source_ids = std::move(ids);
    list            = std::move(kept);
    return true;
}

bool ModelManager::set_loras(std::vector<LoraSpec> list, ModelVersion version) {
    const bool unregistered = std::any_of(list.begin(), list.end(), [](const LoraSpec & s) { return s.file_id == 0; });
    if (unregistered && !prepare_lora_sources(list)) {
        return false;
    }
    for (LoraSpec & spec : list) {
        spec.revision = loader.file_revision(spec.file_id);
        if (spec.revision == 0) {
            return false;
        }
    }
    if (version == lora_version && list.size() == loras.size() &&
        std::equal(list.begin(), list.end(), loras.begin(), same_spec)) {
        return true;
    }
    const bool in_use = !workspace_reclaimers.empty() ||
                        std::any_of(states.begin(), states.end(), [](const auto & s) { return s->active_uses != 0; });
    if (in_use) {
        LOG_ERROR("cannot change LoRA configuration during execution");
        return false;
    }
    loras        = std::move(list);
    lora_version = version;
    ++lora_generation;
    reset_lora_applied_params();
    return true;
}

void ModelManager::reset_lora_applied_params() {
    std::unordered_set<TensorState *> merged;
    for (const auto & state : states) {
        if (state->component != COMPONENT_LORA && state->lora_generation != -1) {
            merged.insert(state.get());
        }
    }
    invalidate_sources(merged);
}

bool ModelManager::apply_loras_to_params(const std::vector<TensorState *> & list) {
    if (loras.empty() || applying_loras) {
        return true;
    }
    applying_loras = true;
    struct Clear {
        bool & flag;
        ~Clear() { flag = false; }
    } clear{ applying_loras };

    struct Group {
        std::map<std::string, dade_tensor *> targets;
        std::vector<TensorState *>           states;
    };
    using Key = std::tuple<dade_backend *, dade_backend *, ResidencyMode>;
    std::map<Key, Group> groups;
    const int64_t        generation = int64_t(lora_generation);
    for (TensorState * state : list) {
        if (state == nullptr || state->tensor == nullptr || state->component == COMPONENT_LORA ||
            state->component == COMPONENT_LTX_LATENT_UPSAMPLER) {
            continue;
        }
        if (should_ignore(*state) || is_optional_missing_tensor(state->name) || state->lora_generation == generation) {
            continue;
        }
        if (state->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for lora target tensor '%s'", state->name.c_str());
            return false;
        }
        dade_tensor * t = state->tensor;
        if (state->split_buffer_type != nullptr && t->buffer != nullptr &&
            dade_backend_buffer_get_type(t->buffer) == state->split_buffer_type &&
            tensor_shape_supports_split_buffer(t)) {
            if (!row_split_lora_warned) {
                LOG_WARN("model manager skipping direct lora application to row-split tensors (use lora_apply_mode "
                         "at_runtime with row split)");
                row_split_lora_warned = true;
            }
            state->lora_generation = generation;
            continue;
        }
        if (t->data == nullptr) {
            LOG_ERROR("model manager lora target tensor '%s' is not prepared", state->name.c_str());
            return false;
        }
        Group & g            = groups[Key(state->compute_backend, state->params_backend, state->residency)];
        g.targets[state->name] = t;
        g.states.push_back(state);
    }
    if (groups.empty()) {
        return true;
    }

    std::set<std::string> model_names;
    for (const auto & state : states) {
        if (state->component != COMPONENT_LORA) {
            model_names.insert(state->name);
        }
    }
    // the manager lends itself to the LoRA runners without giving them a
    // share of its ownership: a handle of its own (a weak reference to an
    // aliasing handle without a control block would never lock)
    std::shared_ptr<ModelManager> self(this, [](ModelManager *) {});
    // 0 stands for the physical cores, as it does for the loader
    const int threads = n_threads > 0 ? n_threads : dv_get_num_physical_cores();
    for (auto & [key, group] : groups) {
        const auto & [compute, params, residency] = key;
        // mapped weights move into memory of ours before they are written
        if (!make_params_writable(group.states)) {
            return false;
        }
        for (TensorState * state : group.states) {
            group.targets[state->name] = state->tensor;
        }
        for (const LoraSpec & spec : loras) {
            const std::string id = spec.high_noise ? "|high_noise|" + spec.path : spec.path;
            LoraModel         lora(id, compute, params, self, spec.file_id, lora_version, residency);
            std::function<bool(const std::string &)> filter;
            if (!spec.tensor_prefix.empty()) {
                filter = [&spec](const std::string & name) {
                    return name.compare(0, spec.tensor_prefix.size(), spec.tensor_prefix) == 0;
                };
            }
            if (!lora.init_params(n_threads, filter)) {
                LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
                lora.release_loaded_tensors();
                if (spec.required) {
                    return false;
                }
                continue;
            }
            if (lora.lora_tensors.empty()) {
                lora.release_loaded_tensors();
                if (spec.required) {
                    LOG_ERROR("required lora has no tensors: %s", spec.path.c_str());
                    return false;
                }
                continue;
            }
            lora.multiplier = spec.multiplier;
            const bool ok   = lora.apply(group.targets, model_names, lora_version, threads, false);
            lora.release_loaded_tensors();
            if (!ok) {
                return false;
            }
        }
        for (TensorState * state : group.states) {
            state->lora_generation = generation;
        }
    }
    return true;
}
