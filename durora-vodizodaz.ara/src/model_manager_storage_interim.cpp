// Params storage as far as staging needs it: the buffer type of a state's
// storage, and preparation of states whose weights are already in place.
#include "model_manager.h"

#include "core/log.h"

// Chooses by backends and shape: the compute device's host buffer type if the two backends differ,
// otherwise the split buffer type if the shape supports it. Where that type is null, the params
// backend's default takes its place.
dade_backend_buffer_type * ModelManager::params_buffer_type_for(const TensorState & state) const {
    if (state.params_backend == nullptr) {
        LOG_ERROR("model manager params backend is null for tensor '%s'", state.name.c_str());
        return nullptr;
    }
    if (state.compute_backend != nullptr && state.compute_backend != state.params_backend) {
        dade_backend_dev_t device = dade_backend_get_device(state.compute_backend);
        if (dade_backend_buffer_type * host = device ? dade_backend_dev_host_buffer_type(device) : nullptr) {
            return host;
        }
        return dade_backend_get_default_buffer_type(state.params_backend);
    }
    if (tensor_shape_supports_split_buffer(state.tensor) && state.split_buffer_type != nullptr) {
        return state.split_buffer_type;
    }
    return dade_backend_get_default_buffer_type(state.params_backend);
}

// Reads no weights: it confirms that each state not skipped is validated and already loaded, and
// stops at the first that is not.
bool ModelManager::load_tensors_to_params_backend(const std::vector<TensorState *> & list) {
    for (TensorState * state : list) {
        if (state == nullptr || should_ignore(*state) || is_optional_missing_tensor(state->name)) {
            continue;
        }
        if (!state->validated) {
            if (!validate_tensor(*state)) {
                return false;
            }
            state->validated = true;
        }
        if (!state->params_loaded) {
            LOG_ERROR("model manager cannot load '%s': parameter loading is not available", state->name.c_str());
            return false;
        }
    }
    return true;
}

bool ModelManager::apply_loras_to_params(const std::vector<TensorState *> &) {
    return true;
}

// Makes the next preparation validate these states again; their storage and params_loaded stay as
// they are. Entries must not be null.
void ModelManager::invalidate_sources(const std::unordered_set<TensorState *> & affected) {
    for (TensorState * state : affected) {
        state->validated       = false;
        state->lora_generation = -1;
    }
}
