// Segment prefetch: the next segment's weights uploaded on a second backend
// of the compute device while the current segment computes, and switched in
// when that segment starts.
//
// The copies live in the owner's prefetch block until activation; the
// tensors never point at them before, so dropping a prefetch frees copies
// without swapping anything back. Every road that frees or activates copies
// first waits for the block's event (or the whole prefetch backend), so no
// copy is used or freed while its upload may still run.
#include "model_manager.h"
#include "model_manager_internal.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <algorithm>

using dv_model_manager::add_saturating;
using dv_model_manager::free_staging_copies;
using dv_model_manager::kMiB;
using dv_model_manager::swap_tensor_storage;

namespace {

// Whether the state would need a compute copy of its weights at all.
bool needs_copy(const ModelManager & manager, const ModelManager::TensorState * state) {
    // Applies the same tests by which prefetch_params picks its candidates: a weight computed
    // where params storage keeps it, or used by a custom op, has no copy to wait for.
    return state != nullptr && !manager.should_ignore(*state) &&
           !ModelManager::is_optional_missing_tensor(state->name) && state->use_op != DADE_OP_CUSTOM &&
           state->compute_backend != state->params_backend;
}

} // namespace

// Sorts the list into states to upload and states to skip, loads the uploads into params storage,
// then queues their copies under the owner. PREFETCH_NOTHING and PREFETCH_UNSUPPORTED come back
// before the owner's earlier block is touched; a failed load or upload comes after that block has
// been dropped.
int ModelManager::prefetch_params(uint64_t owner, const std::vector<dade_tensor *> & tensors) {
    if (tensors.empty()) {
        return PREFETCH_NOTHING;
    }
    std::vector<TensorState *> list;
    if (!resolve_required_tensor_states(tensors, list, nullptr)) {
        return PREFETCH_FAILED;
    }
    std::vector<TensorState *> candidates;
    bool                       unloaded_in_place = false;
    for (TensorState * state : list) {
        if (state == nullptr || should_ignore(*state) || is_optional_missing_tensor(state->name)) {
            continue;
        }
        // A weight used in place has nothing to upload, but one not loaded yet still means work.
        // With no candidates beside it, such a tensor turns the result from PREFETCH_NOTHING into
        // PREFETCH_UNSUPPORTED.
        if (state->use_op == DADE_OP_CUSTOM || state->compute_backend == state->params_backend) {
            unloaded_in_place = unloaded_in_place || !state->params_loaded;
            continue;
        }
        // Already staged or pinned states are passed over: their storage is in use, and
        // populate_prefetch_block rejects a whole block that holds one.
        if (state->compute_staged || state->active_uses >= 1) {
            continue;
        }
        if (split_buffer_type_for(*state) != nullptr) {
            return PREFETCH_UNSUPPORTED;
        }
        // One block is filled through a single second backend, so all its states must share one
        // compute backend.
        if (!candidates.empty() && candidates.front()->compute_backend != state->compute_backend) {
            return PREFETCH_FAILED;
        }
        candidates.push_back(state);
    }
    if (candidates.empty()) {
        return unloaded_in_place ? PREFETCH_UNSUPPORTED : PREFETCH_NOTHING;
    }
    dade_backend *     backend = candidates.front()->compute_backend;
    dade_backend_dev_t device  = backend != nullptr ? dade_backend_get_device(backend) : nullptr;
    if (backend == nullptr || dv_backend_is_cpu(backend) || device == nullptr) {
        return PREFETCH_UNSUPPORTED;
    }
    dade_backend_dev_props props = {};
    dade_backend_dev_get_props(device, &props);
    if (!props.caps.async) {
        return PREFETCH_UNSUPPORTED;
    }
    // An owner holds one block at a time. The old one goes before the load, and its copies are
    // freed before memory is taken for the new ones.
    clear_prefetched_params(owner);
    // The upload reads from params storage, so the weights must be there before any copy is
    // queued.
    if (!load_tensors_to_params_backend(candidates)) {
        return PREFETCH_FAILED;
    }
    auto block             = std::make_unique<PrefetchBlock>();
    block->states          = std::move(candidates);
    block->compute_backend = backend;
    // A failure may come after earlier chunks were queued, so the block is torn down through
    // free_prefetch_block, which waits for them first.
    if (!populate_prefetch_block(*block)) {
        free_prefetch_block(*block);
        return PREFETCH_FAILED;
    }
    prefetch_blocks[owner] = std::move(block);
    return PREFETCH_QUEUED;
}

// Gives the second backend for a compute backend, created on first use on the same device and kept
// until release_prefetch. Its own queue lets uploads run beside the computation. Null for a CPU
// device or when creation fails.
dade_backend * ModelManager::prefetch_backend_for(dade_backend * backend) {
    auto cached = prefetch_backends.find(backend);
    if (cached != prefetch_backends.end()) {
        return cached->second;
    }
    dade_backend_dev_t device = backend != nullptr ? dade_backend_get_device(backend) : nullptr;
    if (device == nullptr || dade_backend_dev_type(device) == DADE_BACKEND_DEVICE_TYPE_CPU) {
        return nullptr;
    }
    dade_backend * second = dade_backend_dev_init(device, nullptr);
    if (second == nullptr) {
        LOG_WARN("model manager failed to create a prefetch backend for %s", dade_backend_name(backend));
    }
    // A null result is stored too, so a device that refused once is neither asked nor warned about
    // again.
    prefetch_backends[backend] = second;
    return second;
}

// Makes the copies chunk by chunk, queues their uploads and records one event behind them all. On
// false the block may hold queued chunks, and the caller must pass it to free_prefetch_block.
bool ModelManager::populate_prefetch_block(PrefetchBlock & block) {
    if (block.states.empty() || block.compute_backend == nullptr) {
        return false;
    }
    block.pending_backend = prefetch_backend_for(block.compute_backend);
    if (block.pending_backend == nullptr) {
        return false;
    }
    for (const TensorState * state : block.states) {
        const dade_tensor * t = state->tensor;
        // A staged or pinned state is refused here because activation will swap its pointers,
        // which must still be those of params storage at that time.
        if (t == nullptr || t->buffer == nullptr || t->data == nullptr || state->params_backend == nullptr ||
            state->compute_staged || state->active_uses != 0) {
            return false;
        }
    }
    dade_backend_buffer_type * buffer_type = dade_backend_get_default_buffer_type(block.compute_backend);
    if (buffer_type == nullptr) {
        return false;
    }
    size_t bytes = 0;
    for (const auto & chunk : dv_model_manager::chunk_states(block.states, buffer_type, block_size_limit(buffer_type))) {
        dade_init_params params = { chunk.size() * dade_tensor_overhead(), nullptr, true };
        dade_context *   ctx    = staging_context_init(params);
        if (ctx == nullptr) {
            return false;
        }
        auto staging     = std::make_unique<ComputeStagingBlock>();
        staging->backend = block.compute_backend;
        staging->ctx     = ctx;
        for (TensorState * state : chunk) {
            dade_tensor * t    = state->tensor;
            dade_tensor * copy = dade_dup_tensor(ctx, t);
            if (copy == nullptr) {
                // This chunk has not joined the block yet, so free_prefetch_block would not reach
                // its context; it is freed here. Nothing of the chunk has been queued at this
                // point.
                dade_free(ctx);
                return false;
            }
            dade_set_name(copy, dade_get_name(t));
            staging->entries.emplace_back(state, copy);
            // A host source is uploaded as one run of dade_nbytes bytes from its data pointer,
            // which is right only if both sides are contiguous and equal in size. Other sources go
            // through the tensor copy below, so they skip this test.
            if (dade_backend_buffer_is_host(t->buffer) &&
                (!dade_is_contiguous(t) || !dade_is_contiguous(copy) || dade_nbytes(t) != dade_nbytes(copy))) {
                dade_free(ctx);
                return false;
            }
        }
        staging->buffer = dade_backend_alloc_ctx_tensors_from_buft(ctx, buffer_type);
        if (staging->buffer == nullptr) {
            dade_free(ctx);
            return false;
        }
        dade_backend_buffer_set_usage(staging->buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (const auto & [state, copy] : staging->entries) {
            dade_tensor * t = state->tensor;
            if (dade_backend_buffer_is_host(t->buffer)) {
                // The call returns while the upload may still read t->data, so params storage must
                // stay in place until the block is synchronized.
                dade_backend_tensor_set_async(block.pending_backend, copy, t->data, 0, dade_nbytes(t));
            } else {
                dade_backend_tensor_copy_async(state->params_backend, block.pending_backend, t, copy);
            }
        }
        bytes = add_saturating(bytes, dade_backend_buffer_get_size(staging->buffer));
        block.staging_blocks.push_back(std::move(staging));
    }
    // Recorded after the last upload, so reaching the event means every chunk has arrived. Without
    // event support ready_event stays null and synchronize_prefetch_block waits for the whole
    // backend.
    if (dade_backend_event * event = dade_backend_event_new(dade_backend_get_device(block.pending_backend))) {
        dade_backend_event_record(event, block.pending_backend);
        block.ready_event = event;
    }
    LOG_VERBOSE("model manager queued segment prefetch (%6.2f MB, %zu tensors) to %s", double(bytes) / kMiB,
                block.states.size(), dade_backend_name(block.compute_backend));
    return true;
}

// Waits once and then forgets both handles, so a second call, as when free_prefetch_block follows
// a failed activation, does nothing.
void ModelManager::synchronize_prefetch_block(PrefetchBlock & block) {
    if (block.ready_event != nullptr) {
        dade_backend_event_synchronize(block.ready_event);
        dade_backend_event_free(block.ready_event);
        block.ready_event = nullptr;
    } else if (block.pending_backend != nullptr) {
        dade_backend_synchronize(block.pending_backend);
    }
    block.pending_backend = nullptr;
}

void ModelManager::free_prefetch_block(PrefetchBlock & block) {
    synchronize_prefetch_block(block);
    for (auto & staging : block.staging_blocks) {
        free_staging_copies(*staging);
    }
    block.staging_blocks.clear();
}

// Swaps the owner's copies in and marks their states staged. It raises no pins: prepare_params
// does that, and its staging step passes over the states marked here. True also when no tensor of
// the list still needs a copy; false when there is no block or it no longer fits.
bool ModelManager::activate_prefetched_params(uint64_t owner, const std::vector<dade_tensor *> & tensors) {
    std::vector<TensorState *> list;
    if (!resolve_required_tensor_states(tensors, list, nullptr)) {
        return false;
    }
    const bool any_copy = std::any_of(list.begin(), list.end(), [&](const TensorState * state) {
        return needs_copy(*this, state) && !state->compute_staged;
    });
    if (!any_copy) {
        clear_prefetched_params(owner);
        return true;
    }
    auto found = prefetch_blocks.find(owner);
    if (found == prefetch_blocks.end()) {
        return false;
    }
    // The block leaves the map first, so every path from here on either hands over its copies or
    // frees them, and no later clear can find it.
    std::unique_ptr<PrefetchBlock> block = std::move(found->second);
    prefetch_blocks.erase(found);
    synchronize_prefetch_block(*block);
    // All entries are checked before the first swap. A block that fails can then be freed with no
    // tensor pointing at its copies.
    for (const auto & staging : block->staging_blocks) {
        for (const auto & [state, copy] : staging->entries) {
            if (state == nullptr || state->tensor == nullptr || copy == nullptr || state->compute_staged ||
                state->active_uses != 0) {
                free_prefetch_block(*block);
                return false;
            }
        }
    }
    // One step of the counter covers the whole block, so its states share the same use stamp.
    ++use_counter;
    for (auto & staging : block->staging_blocks) {
        for (const auto & [state, copy] : staging->entries) {
            swap_tensor_storage(state->tensor, copy);
            state->compute_staged = true;
            state->use_stamp      = use_counter;
        }
        // Ownership passes to the list that stage_chunk also fills; from here the copies hold the
        // params storage pointers and must be swapped back before they are freed.
        staging_blocks.push_back(std::move(staging));
    }
    return true;
}

void ModelManager::clear_prefetched_params(uint64_t owner) {
    auto found = prefetch_blocks.find(owner);
    if (found == prefetch_blocks.end()) {
        return;
    }
    std::unique_ptr<PrefetchBlock> block = std::move(found->second);
    prefetch_blocks.erase(found);
    free_prefetch_block(*block);
}

void ModelManager::clear_all_prefetched_params() {
    for (auto & [owner, block] : prefetch_blocks) {
        free_prefetch_block(*block);
    }
    prefetch_blocks.clear();
}

// Blocks go before backends, because a block without an event waits on its pending_backend, which
// is one of the backends freed below.
void ModelManager::release_prefetch() {
    clear_all_prefetched_params();
    for (auto & [backend, second] : prefetch_backends) {
        if (second != nullptr) {
            dade_backend_free(second);
        }
    }
    prefetch_backends.clear();
}
