// Model sources under the manager: swapping in a changed loader and
// dropping exactly the storage whose source data changed.
//
// Every change of sources ends in set_loader, which compares each state's
// catalogue records with the new loader's, field by field except the name
// (a re-read file gets a new revision, so all its records differ). The
// states whose records changed lose their storage together with their
// block-mates, because a block is freed as a whole; every other state keeps
// its storage and its validation. Nothing changes while a runner is between
// the start and the end of a use.
#include "model_manager.h"
#include "model_manager_internal.h"

#include "core/log.h"

#include "dade-backend.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

using dv_model_manager::add_saturating;

namespace {

// Equal apart from the name: the record stands for unchanged data.
bool same_data(const TensorStorage & a, const TensorStorage & b) {
    return a.type == b.type && a.target_type == b.target_type && a.is_f8_e4m3 == b.is_f8_e4m3 &&
           a.is_f8_e5m2 == b.is_f8_e5m2 && a.is_f64 == b.is_f64 && a.is_i64 == b.is_i64 &&
           a.is_int8_tensorwise == b.is_int8_tensorwise && a.int8_convrot == b.int8_convrot &&
           a.int8_convrot_group_size == b.int8_convrot_group_size && std::equal(a.ne, a.ne + 5, b.ne) &&
           a.n_dims == b.n_dims && a.storage_key == b.storage_key && a.file_index == b.file_index &&
           a.file_id == b.file_id && a.file_revision == b.file_revision && a.index_in_zip == b.index_in_zip &&
           a.offset == b.offset;
}

bool same_sources(const std::vector<TensorStorage> & a, const std::vector<TensorStorage> & b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_data);
}

} // namespace

void ModelManager::invalidate_sources(const std::unordered_set<TensorState *> & changed) {
    std::unordered_set<TensorState *> affected = changed;
    auto holds = [](const std::vector<TensorState *> & members, const std::unordered_set<TensorState *> & set) {
        return std::any_of(members.begin(), members.end(), [&](TensorState * s) { return set.count(s) != 0; });
    };
    for (const auto & block : params_blocks) {
        if (holds(block->states, changed)) {
            affected.insert(block->states.begin(), block->states.end());
        }
    }
    // a queued prefetch of changed weights would switch them to stale copies
    for (auto it = prefetch_blocks.begin(); it != prefetch_blocks.end();) {
        if (holds(it->second->states, affected)) {
            free_prefetch_block(*it->second);
            it = prefetch_blocks.erase(it);
        } else {
            ++it;
        }
    }
    for (size_t i = 0; i < staging_blocks.size();) {
        ComputeStagingBlock & block = *staging_blocks[i];
        const bool hit = std::any_of(block.entries.begin(), block.entries.end(),
                                     [&](const auto & entry) { return affected.count(entry.first) != 0; });
        if (!hit) {
            ++i;
            continue;
        }
        if (block.backend != nullptr) {
            dade_backend_synchronize(block.backend);  // no queued work may still read the copies
        }
        free_compute_staging_block(block);
        staging_blocks.erase(staging_blocks.begin() + i);
    }
    for (size_t i = 0; i < params_blocks.size();) {
        ParamsStorageBlock & block = *params_blocks[i];
        if (!holds(block.states, affected)) {
            ++i;
            continue;
        }
        free_params_storage_block(block);
        params_blocks.erase(params_blocks.begin() + i);
    }
    for (TensorState * state : affected) {
        if (state != nullptr) {
            state->validated       = false;
            state->lora_generation = -1;
        }
    }
}

bool ModelManager::set_loader(ModelLoader new_loader) {
    const bool in_use = !workspace_reclaimers.empty() ||
                        std::any_of(states.begin(), states.end(), [](const auto & s) { return s->active_uses != 0; });
    if (in_use) {
        LOG_ERROR("cannot update model sources during execution");
        return false;
    }
    // A rewritten LoRA file of the list leaves every merged weight standing
    // on its old contents: those are dropped with the states whose own
    // records changed.
    const bool lora_changed = std::any_of(loras.begin(), loras.end(), [&](const LoraSpec & spec) {
        return new_loader.file_revision(spec.file_id) != spec.revision;
    });
    std::map<std::pair<uint64_t, ModelVersion>, TensorStorageMap> own_catalogues;
    std::vector<std::pair<TensorState *, std::vector<TensorStorage>>> changed;
    std::unordered_set<TensorState *>                                 changed_set;
    for (const auto & state : states) {
        const TensorStorageMap * catalogue = &new_loader.tensor_storage_map;
        if (state->file_id != 0) {
            const auto key = std::make_pair(state->file_id, state->version);
            auto       it  = own_catalogues.find(key);
            if (it == own_catalogues.end()) {
                it = own_catalogues.emplace(key, new_loader.file_tensors(state->file_id, state->version)).first;
            }
            catalogue = &it->second;
        }
        std::vector<TensorStorage> fresh = find_tensor_sources(*state, *catalogue);
        const bool stale_merge = lora_changed && state->component != COMPONENT_LORA && state->lora_generation != -1;
        if (!same_sources(fresh, state->sources) || stale_merge) {
            changed_set.insert(state.get());
            changed.emplace_back(state.get(), std::move(fresh));
        }
    }
    invalidate_sources(changed_set);
    for (auto & [state, fresh] : changed) {
        state->sources = std::move(fresh);
    }
    if (lora_changed) {
        ++lora_generation;
        for (LoraSpec & spec : loras) {
            spec.revision = new_loader.file_revision(spec.file_id);
        }
    }
    loader = std::move(new_loader);
    loader.set_n_threads(n_threads);
    return true;
}

bool ModelManager::add_file(const std::string & path, const std::string & prefix, uint64_t * file_id,
                            bool force_reload) {
    ModelLoader copy = loader;
    uint64_t    id   = 0;
    if (!copy.add_file(path, prefix, &id, force_reload, ModelLoader::FILE_SCOPE_MODEL)) {
        return false;
    }
    if (!set_loader(std::move(copy))) {
        return false;
    }
    if (file_id != nullptr) {
        *file_id = id;
    }
    return true;
}

bool ModelManager::del_file(uint64_t file_id) {
    ModelLoader copy = loader;
    if (!copy.del_file(file_id)) {
        return false;
    }
    return set_loader(std::move(copy));
}

bool ModelManager::refresh_files() {
    ModelLoader copy = loader;
    if (!copy.refresh_files(true)) {
        return false;
    }
    return set_loader(std::move(copy));
}

std::map<uint64_t, uint64_t> ModelManager::source_versions(const std::set<ModelComponent> & components,
                                                           const ModelLoader & from) const {
    std::map<uint64_t, uint64_t> out;
    for (const auto & state : states) {
        if (components.count(state->component) == 0) {
            continue;
        }
        if (state->file_id != 0) {
            out[state->file_id] = from.file_revision(state->file_id);
            continue;
        }
        for (const TensorStorage & record : find_tensor_sources(*state, from.tensor_storage_map)) {
            out[record.file_id] = record.file_revision;
        }
    }
    return out;
}

size_t ModelManager::registered_params_size(const std::set<ModelComponent> & components) const {
    std::unordered_set<const dade_tensor *> seen;
    size_t                                  total = 0;
    for (const auto & state : states) {
        if (components.count(state->component) != 0 && state->tensor != nullptr && seen.insert(state->tensor).second) {
            total = add_saturating(total, dade_nbytes(state->tensor));
        }
    }
    return total;
}
