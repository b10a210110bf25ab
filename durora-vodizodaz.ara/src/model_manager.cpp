// Tensor states: registration, validation against the catalogue, removal,
// the row-split choice, the release of storage blocks, and the residency
// interface's answers.
//
// Block-mates (states whose tensors share one params buffer) are freed
// together, so a removal is refused while any mate is pinned or staged: the
// removed component's memory would vanish under the mate's running graph.
#include "model_manager.h"
#include "model_manager_internal.h"

#include "core/log.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>

namespace {

// Keeps one state per registered tensor, with a map from tensor to state, and the blocks of memory
// those tensors live in. Registration attaches each state's catalogue sources, and validation
// compares their shapes with the tensor. Params blocks hold the loaded data; staging blocks hold
// copies whose storage is lent to the tensors for a time. Staging therefore has to be undone
// before params storage is freed, an order that release_all and unregister_tensor_states follow.
// The release functions spare blocks in use unless forced. This table is indexed by the enum
// value, so its order must match ModelComponent.
const char * const component_names[COMPONENT_COUNT] = {
    "Conditioner model", "Diffusion model", "High noise diffusion model",
    "CLIP vision",       "IP-Adapter",      "VAE",
    "preview VAE",       "audio VAE",       "audio encoder",
    "ControlNet",        "photomaker",      "pulid",
    "LoRA",              "ESRGAN",          "YOLOv8",
    "LTX latent upsampler",
};

// Sums up what one release pass freed, so that it logs one line per buffer type or backend and not
// one per block.
struct ReleaseStats {
    size_t bytes  = 0;
    size_t states = 0;
    size_t blocks = 0;

    // The size is read from the buffer, so this has to run before the buffer is freed.
    void add(dade_backend_buffer * buffer, size_t n_states) {
        bytes += dade_backend_buffer_get_size(buffer);
        states += n_states;
        blocks += 1;
    }
};

} // namespace

using dv_model_manager::add_saturating;
using dv_model_manager::free_staging_copies;
using dv_model_manager::kMiB;
using dv_model_manager::reset_tensor_storage;

// Values outside the table, COMPONENT_COUNT included, give "unknown", which keeps log calls from
// reading past its end.
const char * model_component_name(ModelComponent component) {
    if (component < 0 || component >= COMPONENT_COUNT) {
        return "unknown";
    }
    return component_names[component];
}

// A tensor listed under two names counts once, and null entries count nothing. The sum saturates,
// so a huge total cannot wrap round to a small one.
size_t estimate_tensors_size(const std::map<std::string, dade_tensor *> & tensors) {
    std::unordered_set<const dade_tensor *> seen;
    size_t                                  total = 0;
    for (const auto & entry : tensors) {
        if (entry.second != nullptr && seen.insert(entry.second).second) {
            total = add_saturating(total, dade_nbytes(entry.second));
        }
    }
    return total;
}

ModelManager::~ModelManager() {
    release_all();
    release_prefetch();
}

// -- registration --

std::vector<TensorStorage> ModelManager::find_tensor_sources(const TensorState & state,
                                                             const TensorStorageMap & catalogue) {
    // LoRA tensors are matched by their exact name and never joined from numbered parts. A state
    // without a tensor takes this path too, since it has no shape to choose parts by.
    if (state.component == COMPONENT_LORA || state.tensor == nullptr) {
        std::vector<TensorStorage> out;
        const auto                 it = catalogue.find(state.name);
        if (it != catalogue.end()) {
            out.push_back(it->second);
        }
        return out;
    }
    return tensor_sources(catalogue, state.name, state.tensor->ne);
}

bool ModelManager::register_param_tensors(ModelComponent component, std::map<std::string, dade_tensor *> tensors,
                                          ResidencyMode residency, dade_backend * compute_backend,
                                          dade_backend * params_backend, size_t * total_bytes,
                                          bool use_split_buffer, bool params_follow_compute,
                                          const std::map<dade_tensor *, dade_op> * use_ops, uint64_t file_id,
                                          ModelVersion version) {
    if (component == COMPONENT_COUNT) {
        LOG_ERROR("model manager tensor component is invalid");
        return false;
    }
    if (total_bytes != nullptr) {
        *total_bytes = add_saturating(*total_bytes, estimate_tensors_size(tensors));
    }
    TensorStorageMap         own_catalogue;
    const TensorStorageMap * catalogue = &loader.tensor_storage_map;
    // A nonzero file_id takes the sources from that one file, with names converted for version, in
    // place of the loader's shared catalogue. An unknown id gives an empty catalogue, so the
    // states end up without sources and fail validation.
    if (file_id != 0) {
        own_catalogue = loader.file_tensors(file_id, version);
        catalogue     = &own_catalogue;
    }

    // New states are collected here and published only after the loop, so a duplicate found
    // halfway leaves states and states_by_tensor as they were.
    std::vector<std::unique_ptr<TensorState>> created;
    std::unordered_set<dade_tensor *>         seen;
    for (const auto & [name, tensor] : tensors) {
        if (tensor == nullptr) {
            continue;
        }
        // Catches a tensor registered earlier as well as one listed twice in this call; the
        // pointer decides, not the name.
        if (states_by_tensor.count(tensor) != 0 || !seen.insert(tensor).second) {
            LOG_ERROR("model manager tensor name '%s' is already registered", name.c_str());
            return false;
        }
        dade_set_name(tensor, name.c_str());
        auto state             = std::make_unique<TensorState>();
        state->name            = name;
        state->tensor          = tensor;
        state->component       = component;
        state->file_id         = file_id;
        state->version         = version;
        state->sources         = find_tensor_sources(*state, *catalogue);
        state->residency       = residency;
        state->compute_backend = compute_backend;
        state->params_backend  = params_backend;
        if (use_split_buffer) {
            // The split type is read at registration, so set_split_buffer_type has to be called
            // for the backend before its tensors are registered.
            auto split = split_buffer_types.find(compute_backend);
            if (split != split_buffer_types.end()) {
                state->split_buffer_type = split->second;
            }
        }
        state->params_follow_compute = params_follow_compute;
        if (use_ops != nullptr) {
            auto op = use_ops->find(tensor);
            if (op != use_ops->end()) {
                state->use_op = op->second;
            }
        }
        created.push_back(std::move(state));
    }
    // Cached results were worked out for the old set of states.
    resolved_states_cache.clear();
    for (auto & state : created) {
        states_by_tensor[state->tensor] = state.get();
        states.push_back(std::move(state));
    }
    return true;
}

// Removes the given states along with the params blocks they live in. Mates that stay registered
// lose their loaded data with the block and have to be loaded again.
bool ModelManager::unregister_tensor_states(const std::unordered_set<TensorState *> & remove, size_t * total_bytes) {
    // This first pass changes nothing: it refuses if a state to be removed is in use, and adds up
    // the bytes to take off the caller's total.
    size_t released = 0;
    for (const auto & state : states) {
        if (remove.count(state.get()) == 0) {
            continue;
        }
        if (state->active_uses > 0) {
            LOG_ERROR("model manager cannot unregister active %s tensor '%s'", model_component_name(state->component),
                      state->name.c_str());
            return false;
        }
        if (state->tensor != nullptr) {
            released = add_saturating(released, dade_nbytes(state->tensor));
        }
    }
    if (remove.empty()) {
        return true;
    }
    // Prefetches and staging go first. Releasing a staging block gives its tensors their params
    // storage back and clears compute_staged, which the check further down relies on.
    clear_all_prefetched_params();
    release_compute_staging_blocks(false, &remove);

    std::vector<ParamsStorageBlock *> blocks;
    std::unordered_set<TensorState *> affected;
    for (const auto & block : params_blocks) {
        const bool holds = std::any_of(block->states.begin(), block->states.end(),
                                       [&](TensorState * s) { return remove.count(s) != 0; });
        if (holds) {
            blocks.push_back(block.get());
            // Collects the whole block, so mates that are not being removed are checked as well.
            affected.insert(block->states.begin(), block->states.end());
        }
    }
    for (const auto & state : states) {
        // A removed tensor can still be staged here, when it shares a staging block with a state
        // outside the set, since such a block was kept above.
        if (affected.count(state.get()) != 0 && (state->active_uses > 0 || state->compute_staged)) {
            LOG_ERROR("model manager cannot unregister %s while tensor '%s' is active",
                      model_component_name(state->component), state->name.c_str());
            return false;
        }
    }
    // The blocks were collected as pointers in a separate list because erasing changes
    // params_blocks. Freeing resets the tensors and must come before the block object is
    // destroyed.
    for (ParamsStorageBlock * block : blocks) {
        free_params_storage_block(*block);
        erase_params_storage_block(block);
    }
    resolved_states_cache.clear();
    // The map entries go while the states still exist, because the states own the tensor pointers
    // used as keys.
    for (const auto & state : states) {
        if (remove.count(state.get()) != 0) {
            states_by_tensor.erase(state->tensor);
        }
    }
    states.erase(std::remove_if(states.begin(), states.end(),
                                [&](const std::unique_ptr<TensorState> & s) { return remove.count(s.get()) != 0; }),
                 states.end());
    // Clamped at zero: taking 150 from a total of 100 leaves 0, not a wrapped value.
    if (total_bytes != nullptr) {
        *total_bytes = *total_bytes > released ? *total_bytes - released : 0;
    }
    return true;
}

bool ModelManager::unregister_param_tensors(ModelComponent component, size_t * total_bytes) {
    std::unordered_set<TensorState *> remove;
    for (const auto & state : states) {
        if (state->component == component) {
            remove.insert(state.get());
        }
    }
    return unregister_tensor_states(remove, total_bytes);
}

// Tensors that are not registered are passed over, so a list may name some that are already gone.
bool ModelManager::unregister_param_tensors(const std::vector<dade_tensor *> & tensors) {
    std::unordered_set<TensorState *> remove;
    for (dade_tensor * t : tensors) {
        auto it = states_by_tensor.find(t);
        if (it != states_by_tensor.end()) {
            remove.insert(it->second);
        }
    }
    return unregister_tensor_states(remove, nullptr);
}

void ModelManager::set_common_ignore_tensors(std::set<std::string> prefixes) {
    common_ignore_prefixes = std::move(prefixes);
}

bool ModelManager::should_ignore(const TensorState & state) const {
    for (const std::string & prefix : common_ignore_prefixes) {
        if (state.name.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

bool ModelManager::is_optional_missing_tensor(const std::string & name) {
    return name.find("cond_stage_model.transformer.text_model.encoder.layers.23") != std::string::npos ||
           name.find("alphas_cumprod") != std::string::npos;
}

// Passes tensors that may be absent, then demands at least one source and an exact match of all
// four extents.
bool ModelManager::validate_tensor(const TensorState & state) const {
    if (state.tensor == nullptr || should_ignore(state) || is_optional_missing_tensor(state.name)) {
        return true;
    }
    const char * component = model_component_name(state.component);
    if (state.sources.empty()) {
        LOG_ERROR("%s tensor '%s' not in model metadata", component, state.name.c_str());
        return false;
    }
    int64_t expected[4];
    const TensorStorage & first = state.sources.front();
    // With a single source its own extents are expected; with several, parts_fit overwrites them
    // with the joined shape.
    std::copy(first.ne, first.ne + 4, expected);
    if (state.sources.size() > 1) {
        std::string error;
        if (!parts_fit(state.sources, state.name, state.tensor->ne, expected, &error)) {
            if (!error.empty()) {
                LOG_ERROR("%s", error.c_str());
            }
            return false;
        }
    }
    const int64_t * ne = state.tensor->ne;
    if (!std::equal(expected, expected + 4, ne)) {
        const std::string path = loader.tensor_file_path(first);
        const std::string file = path.empty() ? std::string() : " of '" + path + "'";
        LOG_ERROR("%s tensor '%s' has wrong shape in model metadata%s: got [%d, %d, %d, %d], expected [%d, %d, %d, "
                  "%d]",
                  component, state.name.c_str(), file.c_str(), int(expected[0]), int(expected[1]), int(expected[2]),
                  int(expected[3]), int(ne[0]), int(ne[1]), int(ne[2]), int(ne[3]));
        return false;
    }
    return true;
}

// Carries on after a failure so that one run logs every bad tensor. A state that fails keeps
// whatever validated flag it had.
bool ModelManager::validate_registered_tensors() {
    bool all = true;
    for (const auto & state : states) {
        if (validate_tensor(*state)) {
            state->validated = true;
        } else {
            all = false;
        }
    }
    return all;
}

// LoRA tensors are left out, so the names are those of the models' own weights.
std::set<std::string> ModelManager::tensor_names() const {
    std::set<std::string> out;
    for (const auto & state : states) {
        if (state->component != COMPONENT_LORA) {
            out.insert(state->name);
        }
    }
    return out;
}

// -- row split --

void ModelManager::set_split_buffer_type(dade_backend * backend, dade_backend_buffer_type * buffer_type,
                                         const std::vector<std::pair<dade_backend *, size_t>> & shares) {
    if (backend == nullptr) {
        return;
    }
    // A null buffer type switches the split off for the backend. The shares are kept by buffer
    // type, not by backend, so that entry remains.
    if (buffer_type == nullptr) {
        split_buffer_types.erase(backend);
        return;
    }
    split_buffer_types[backend] = buffer_type;
    split_shares[buffer_type].assign(shares.begin(), shares.end());
}

// Only plain matrices with both extents at 256 or more are split across devices: 4096 x 256
// qualifies, 4096 x 255 does not. Views are excluded because their memory belongs to another
// tensor.
bool ModelManager::tensor_shape_supports_split_buffer(const dade_tensor * tensor) {
    return tensor != nullptr && tensor->view_src == nullptr && dade_is_contiguous(tensor) &&
           dade_n_dims(tensor) == 2 && tensor->ne[0] >= 256 && tensor->ne[1] >= 256;
}

// A split type chosen at registration takes effect only if the tensor's shape allows it; otherwise
// the result is null.
dade_backend_buffer_type * ModelManager::split_buffer_type_for(const TensorState & state) const {
    return tensor_shape_supports_split_buffer(state.tensor) ? state.split_buffer_type : nullptr;
}

// -- storage blocks --

void ModelManager::free_params_storage_block(ParamsStorageBlock & block) {
    if (block.buffer != nullptr) {
        dade_backend_buffer_free(block.buffer);
        block.buffer = nullptr;
    }
    // Mappings go after the buffer, which may lie over them, and from last to first, an order that
    // clear would not promise.
    while (!block.mappings.empty()) {
        block.mappings.pop_back();
    }
    for (TensorState * state : block.states) {
        if (state->tensor != nullptr) {
            reset_tensor_storage(state->tensor);
            // The tensor has no data any more, so both marks must say so, or a later use would
            // take it for loaded or merged.
            state->params_loaded   = false;
            state->lora_generation = -1;
        }
    }
    block.states.clear();
}

void ModelManager::erase_params_storage_block(ParamsStorageBlock * block) {
    auto it = std::find_if(params_blocks.begin(), params_blocks.end(),
                           [&](const std::unique_ptr<ParamsStorageBlock> & b) { return b.get() == block; });
    if (it != params_blocks.end()) {
        params_blocks.erase(it);
    }
}

// Frees the blocks in which no state needs its storage. One state that is active, staged,
// prefetched, resident in params or outside the only set keeps the whole block; force overrides
// all of these.
void ModelManager::release_params_storage_blocks(bool force, const std::unordered_set<TensorState *> * only) {
    // A queued prefetch may still be reading its states' params storage,
    // and would switch them to copies of it: that storage stays too.
    std::unordered_set<const TensorState *> prefetched;
    for (const auto & entry : prefetch_blocks) {
        prefetched.insert(entry.second->states.begin(), entry.second->states.end());
    }
    std::map<dade_backend_buffer_type *, ReleaseStats> stats;
    // The index advances only when a block is kept, because erasing moves the next block into the
    // same slot.
    for (size_t i = 0; i < params_blocks.size();) {
        ParamsStorageBlock & block = *params_blocks[i];
        const bool keep = !force && std::any_of(block.states.begin(), block.states.end(), [&](TensorState * s) {
            return s != nullptr && (s->active_uses != 0 || s->compute_staged || s->residency == RESIDENCY_PARAMS ||
                                    prefetched.count(s) != 0 || (only != nullptr && only->count(s) == 0));
        });
        if (keep) {
            ++i;
            continue;
        }
        if (block.buffer != nullptr) {
            stats[dade_backend_buffer_get_type(block.buffer)].add(block.buffer, block.states.size());
        }
        free_params_storage_block(block);
        params_blocks.erase(params_blocks.begin() + i);
    }
    for (const auto & [buft, st] : stats) {
        LOG_DEBUG("model manager released params backend buffers (%6.2f MB, %zu tensors, %zu blocks, %s) from %s",
                  double(st.bytes) / kMiB, st.states, st.blocks, dade_backend_buft_is_host(buft) ? "RAM" : "VRAM",
                  dade_backend_buft_name(buft));
    }
}

// Works like the release of params blocks with fewer reasons to keep: an active state, or one
// outside the only set. A null only places no limit on the states.
void ModelManager::release_compute_staging_blocks(bool force, const std::unordered_set<TensorState *> * only) {
    std::map<dade_backend *, ReleaseStats> stats;
    for (size_t i = 0; i < staging_blocks.size();) {
        ComputeStagingBlock & block = *staging_blocks[i];
        const bool keep = !force && std::any_of(block.entries.begin(), block.entries.end(), [&](const auto & entry) {
            TensorState * s = entry.first;
            return s != nullptr && (s->active_uses != 0 || (only != nullptr && only->count(s) == 0));
        });
        if (keep) {
            ++i;
            continue;
        }
        if (block.buffer != nullptr) {
            stats[block.backend].add(block.buffer, block.entries.size());
        }
        free_compute_staging_block(block);
        staging_blocks.erase(staging_blocks.begin() + i);
    }
    for (const auto & [backend, st] : stats) {
        LOG_VERBOSE("model manager released compute params (%6.2f MB, %zu tensors, %zu blocks) from %s",
                    double(st.bytes) / kMiB, st.states, st.blocks, backend ? dade_backend_name(backend) : "unknown");
    }
}

void ModelManager::free_compute_staging_block(ComputeStagingBlock & block) {
    for (const auto & [state, copy] : block.entries) {
        if (state == nullptr || copy == nullptr || state->tensor == nullptr) {
            continue;
        }
        // While staged, the copy holds the tensor's params storage. The three fields are handed
        // back first and the copy is reset afterwards, so freeing the copies cannot touch params
        // memory.
        state->tensor->buffer = copy->buffer;
        state->tensor->data   = copy->data;
        state->tensor->extra  = copy->extra;
        reset_tensor_storage(copy);
        state->compute_staged  = false;
        // the params data carries no merge
        state->lora_generation = -1;
    }
    free_staging_copies(block);
}

// Clears every use count first, so no graph may still be running on these tensors. Staging is
// released before params: the other way round, the tensors would get back pointers to freed
// memory.
void ModelManager::release_all() {
    clear_all_prefetched_params();
    runtime_residency.clear();
    workspace_reclaimers.clear();
    for (const auto & state : states) {
        state->active_uses     = 0;
        state->lora_generation = -1;
    }
    release_compute_staging_blocks(true, nullptr);
    release_params_storage_blocks(true, nullptr);
}

// -- residency interface --

bool ModelManager::segmented_compute_enabled() const {
    return !segmented_compute_off;
}

bool ModelManager::prefetch_enabled() const {
    return !prefetch_off;
}

void ModelManager::set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) {
    workspace_reclaimers[owner] = std::move(reclaimer);
}

// Drops everything kept for one owner. erase returns the next valid iterator, so the loop never
// advances from a removed entry.
void ModelManager::remove_runtime_owner(uint64_t owner) {
    workspace_reclaimers.erase(owner);
    for (auto it = runtime_residency.begin(); it != runtime_residency.end();) {
        it = it->first.first == owner ? runtime_residency.erase(it) : std::next(it);
    }
}

// Replaces the figure for this owner and backend and does not add to it. Zero bytes or a null
// backend removes the entry, and owner 0 is ignored.
void ModelManager::update_runtime_residency(uint64_t owner, dade_backend * backend, uint64_t bytes) {
    if (owner == 0) {
        return;
    }
    const auto key = std::make_pair(owner, backend);
    if (backend != nullptr && bytes != 0) {
        runtime_residency[key] = RuntimeResidency{ backend, size_t(bytes) };
    } else {
        runtime_residency.erase(key);
    }
}

dade_tensor * ModelManager::resolve_param_tensor(dade_tensor * tensor) const {
    if (tensor == nullptr || states_by_tensor.empty()) {
        return nullptr;
    }
    // Follows view_src from a view towards its base and returns the first registered tensor on the
    // way. A view of a view of a registered weight thus resolves to the weight, and an
    // unregistered chain gives null.
    for (dade_tensor * t = tensor; t != nullptr; t = t->view_src) {
        if (states_by_tensor.count(t) != 0) {
            return t;
        }
    }
    return nullptr;
}
