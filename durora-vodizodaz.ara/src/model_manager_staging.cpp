// Preparing a segment's weights: tensor lists resolved to states (with a
// small cache), moves to another compute backend, the device bytes a list
// needs, compute staging in blocks of bounded size, and the pin counts of
// prepared uses.
//
// Staging swaps pointers rather than data: a staged tensor takes its copy's
// buffer, data and backend-private pointer, and the copy keeps the params
// storage's, so the graph computes from the device while params storage
// stays intact and unstaging is one swap back.
#include "model_manager.h"
#include "model_manager_internal.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

using dv_model_manager::add_saturating;
using dv_model_manager::aligned_alloc_size;
using dv_model_manager::kMiB;
using dv_model_manager::swap_tensor_storage;

namespace {

constexpr size_t kResolvedCacheSize = 4;

// A null backend lets every state through, and a state with no compute backend yet passes for any
// backend.
bool passes_backend_filter(const ModelManager::TensorState * state, dade_backend * backend) {
    return backend == nullptr || state->compute_backend == nullptr || state->compute_backend == backend;
}

} // namespace

// Fills each chunk greedily and never reorders. With a limit of 100 and sizes 60, 30, 20, the
// first two make 90; 20 exceeds the 10 left, so it opens a second chunk. A state of 150 enters an
// empty chunk unchecked, and the room left is then clamped to 0, so the next state of nonzero size
// starts another.
std::vector<std::vector<ModelManager::TensorState *>> dv_model_manager::chunk_states(
    const std::vector<ModelManager::TensorState *> & states, dade_backend_buffer_type * buffer_type, size_t limit) {
    std::vector<std::vector<ModelManager::TensorState *>> chunks;
    std::vector<ModelManager::TensorState *>              chunk;
    size_t                                                chunk_bytes = 0;
    for (ModelManager::TensorState * state : states) {
        const size_t size = aligned_alloc_size(buffer_type, state->tensor);
        if (!chunk.empty() && limit != 0 && size > sub_clamped(limit, chunk_bytes)) {
            chunks.push_back(std::move(chunk));
            // A moved-from vector has no promised content, so it is cleared before being filled
            // again.
            chunk.clear();
            chunk_bytes = 0;
        }
        chunk.push_back(state);
        chunk_bytes = add_saturating(chunk_bytes, size);
    }
    if (!chunk.empty()) {
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// -- resolution --

bool ModelManager::resolve_required_tensor_states(const std::vector<dade_tensor *> & tensors,
                                                  std::vector<TensorState *> & out, dade_backend * backend) const {
    out.clear();
    // A hit needs the same pointers in the same order. Entries hold the unfiltered states, so one
    // entry serves calls with different backend filters.
    for (auto it = resolved_states_cache.begin(); it != resolved_states_cache.end(); ++it) {
        if (it->tensors != tensors) {
            continue;
        }
        for (TensorState * state : it->states) {
            if (passes_backend_filter(state, backend)) {
                out.push_back(state);
            }
        }
        // The hit moves to the front, which leaves the least recently used list at the back, where
        // eviction takes it. The splice relinks the node without copying it.
        resolved_states_cache.splice(resolved_states_cache.begin(), resolved_states_cache, it);
        return true;
    }

    std::vector<TensorState *>        collected;
    std::unordered_set<TensorState *> seen;
    bool                              through_view = false;
    for (dade_tensor * tensor : tensors) {
        if (tensor == nullptr) {
            continue;
        }
        TensorState * state = nullptr;
        auto          found = states_by_tensor.find(tensor);
        if (found != states_by_tensor.end()) {
            state = found->second;
        } else {
            // A view owns no registered state, so the chain of view sources is followed to the
            // first tensor that has one. Preparing a view thus prepares the weight below it.
            for (dade_tensor * src = tensor->view_src; src != nullptr && state == nullptr; src = src->view_src) {
                auto via = states_by_tensor.find(src);
                if (via != states_by_tensor.end()) {
                    state        = via->second;
                    through_view = true;
                }
            }
        }
        if (state == nullptr) {
            LOG_ERROR("model manager tensor '%s' is not registered", tensor->name);
            return false;
        }
        // Several views of one weight, or a repeated tensor, give one state, placed where it first
        // appeared.
        if (seen.insert(state).second) {
            collected.push_back(state);
        }
    }
    for (TensorState * state : collected) {
        if (passes_backend_filter(state, backend)) {
            out.push_back(state);
        }
    }
    // A view is a graph's own tensor, made again for every graph: a list
    // holding one never repeats, so it is not worth a cache entry.
    if (!tensors.empty() && !through_view) {
        // The list is filtered into out before this move empties it.
        resolved_states_cache.push_front(ResolvedTensorStates{ tensors, std::move(collected) });
        if (resolved_states_cache.size() > kResolvedCacheSize) {
            resolved_states_cache.pop_back();
        }
    }
    return true;
}

// -- moves --

bool ModelManager::assign_compute_backend(const std::vector<dade_tensor *> & tensors, dade_backend * backend) {
    if (tensors.empty()) {
        return true;
    }
    if (backend == nullptr) {
        LOG_ERROR("model manager cannot assign tensors to a null compute backend");
        return false;
    }
    std::vector<TensorState *> list;
    if (!resolve_required_tensor_states(tensors, list, nullptr)) {
        return false;
    }
    // Queued copies were uploaded for the backends assigned until now, so they are dropped for
    // every owner before any assignment changes.
    clear_all_prefetched_params();
    for (TensorState * state : list) {
        if (state->tensor == nullptr) {
            continue;
        }
        // Params storage moves along when it follows the compute backend or when the weight's
        // residency is disk. Otherwise it stays, and a compute backend that differs from it means
        // staging later.
        const bool params_move = state->params_follow_compute || state->residency == RESIDENCY_DISK;
        const bool change      = state->compute_backend != backend || (params_move && state->params_backend != backend);
        if (!change) {
            continue;
        }
        // A staged tensor points into a buffer of its present compute backend, and a pinned one is
        // in use, so neither may be reassigned.
        if (state->active_uses > 0 || state->compute_staged) {
            LOG_ERROR("model manager cannot move active tensor '%s' to another compute backend", state->name.c_str());
            return false;
        }
        // Loaded params storage lies in memory of the old params backend; changing only the
        // pointer would misstate where the data is. A tensor already at its target never gets this
        // far.
        if (params_move && state->params_backend != backend && state->params_loaded) {
            LOG_ERROR("model manager cannot move loaded tensor '%s' to another params backend", state->name.c_str());
            return false;
        }
        state->compute_backend = backend;
        if (params_move) {
            state->params_backend = backend;
        }
    }
    return true;
}

// -- sizes --

dade_backend_buffer_type * ModelManager::staging_buffer_type_for(const TensorState & state) const {
    if (dade_backend_buffer_type * split = split_buffer_type_for(state)) {
        return split;
    }
    return state.compute_backend != nullptr ? dade_backend_get_default_buffer_type(state.compute_backend) : nullptr;
}

// Host buffer types keep their own maximum. Others are capped at kBlockLimit, and a reported
// maximum of 0 also yields kBlockLimit, since 0 would tell chunk_states to put everything in one
// chunk.
size_t ModelManager::block_size_limit(dade_backend_buffer_type * buffer_type) {
    const size_t max_size = dade_backend_buft_get_max_size(buffer_type);
    if (dade_backend_buft_is_host(buffer_type) || (max_size >= 1 && max_size <= kBlockLimit)) {
        return max_size;
    }
    return kBlockLimit;
}

// Sums the aligned sizes the list takes on its compute backends, each state once. With
// only_missing, memory already held is left out.
size_t ModelManager::compute_backend_alloc_size(const std::vector<TensorState *> & list, bool only_missing) const {
    std::unordered_set<const TensorState *> counted;
    size_t                                  total = 0;
    for (const TensorState * state : list) {
        if (state == nullptr || state->tensor == nullptr) {
            continue;
        }
        // such weights are read where params storage keeps them
        if (state->use_op == DADE_OP_CUSTOM && !dv_backend_is_cpu(state->compute_backend)) {
            continue;
        }
        const bool same_backend = state->compute_backend == state->params_backend;
        // What counts as present depends on where the weight is computed: loaded params storage if
        // both backends are the same, a staged copy if they differ. A weight that is loaded but
        // not staged still counts in the second case.
        if (only_missing && (same_backend ? state->params_loaded : state->compute_staged)) {
            continue;
        }
        if (!counted.insert(state).second || should_ignore(*state) || is_optional_missing_tensor(state->name)) {
            continue;
        }
        if (state->compute_backend == nullptr) {
            continue;
        }
        dade_backend_buffer_type * buffer_type =
            same_backend ? params_buffer_type_for(*state) : staging_buffer_type_for(*state);
        if (buffer_type == nullptr) {
            continue;
        }
        const size_t size = aligned_alloc_size(buffer_type, state->tensor);
        // Tested before adding, so the sum cannot wrap to a small number that would seem to fit;
        // an overflowing total is reported as SIZE_MAX.
        if (size > SIZE_MAX - total) {
            return SIZE_MAX;
        }
        total += size;
    }
    return total;
}

// -- staging --

bool ModelManager::stage_tensors_to_compute_backend(const std::vector<TensorState *> & list) {
    using GroupKey = std::pair<dade_backend *, dade_backend_buffer_type *>;
    // A chunk is one buffer, so its states must agree on both backend and buffer type; the pair is
    // the key.
    std::map<GroupKey, std::vector<TensorState *>> groups;
    std::unordered_set<TensorState *>              grouped;
    for (TensorState * state : list) {
        if (state == nullptr || should_ignore(*state) || is_optional_missing_tensor(state->name)) {
            continue;
        }
        if (state->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for tensor '%s'", state->name.c_str());
            return false;
        }
        if (state->params_backend == nullptr) {
            LOG_ERROR("model manager params backend is null for tensor '%s'", state->name.c_str());
            return false;
        }
        if (state->compute_backend == state->params_backend || state->use_op == DADE_OP_CUSTOM ||
            state->compute_staged) {
            continue;
        }
        // Staging reads from params storage, so load_tensors_to_params_backend must have run
        // first, as it does in prepare_params.
        if (!state->params_loaded || state->tensor == nullptr || state->tensor->data == nullptr) {
            LOG_ERROR("model manager tensor '%s' is not loaded to params backend", state->name.c_str());
            return false;
        }
        // A state listed twice is staged once. A second swap would put the params pointers back
        // into the tensor while it is marked staged.
        if (grouped.insert(state).second) {
            groups[GroupKey(state->compute_backend, staging_buffer_type_for(*state))].push_back(state);
        }
    }

    for (const auto & [key, members] : groups) {
        dade_backend * const             backend     = key.first;
        dade_backend_buffer_type * const buffer_type = key.second;
        const int64_t                    start       = dade_time_ms();
        size_t                           bytes       = 0;
        size_t                           blocks      = 0;
        for (const auto & chunk : dv_model_manager::chunk_states(members, buffer_type, block_size_limit(buffer_type))) {
            // Chunks staged before a failure stay in staging_blocks with their tensors swapped;
            // prepare_params answers the false by releasing staging blocks.
            if (!stage_chunk(chunk, backend, buffer_type, bytes, blocks)) {
                return false;
            }
        }
        LOG_DEBUG("model manager staged compute params (%6.2f MB, %zu tensors, %zu blocks) to %s, taking %.2fs",
                  double(bytes) / kMiB, members.size(), blocks, dade_backend_name(backend),
                  double(dade_time_ms() - start) / 1000.0);
    }
    return true;
}

bool ModelManager::stage_chunk(const std::vector<TensorState *> & chunk, dade_backend * backend,
                               dade_backend_buffer_type * buffer_type, size_t & group_bytes, size_t & group_blocks) {
    if (chunk.empty()) {
        return true;
    }
    // An arena too small for the headers, or none at all, is the same
    // exhausted memory as a refused buffer: the chunk fails before any of
    // its states is touched.
    dade_init_params params = { chunk.size() * dade_tensor_overhead(), nullptr, true };
    // The arena is sized for tensor headers alone, one per state; the weights' bytes come from the
    // buffer allocated below.
    dade_context *   ctx    = staging_context_init(params);
    std::vector<std::pair<TensorState *, dade_tensor *>> entries;
    bool                                                 headers = ctx != nullptr;
    // Stops at the first header that cannot be made, and the flag then also skips the buffer
    // allocation, so both failures end in the one cleanup path.
    for (size_t i = 0; headers && i < chunk.size(); ++i) {
        dade_tensor * copy = dade_dup_tensor(ctx, chunk[i]->tensor);
        headers            = copy != nullptr;
        if (headers) {
            dade_set_name(copy, dade_get_name(chunk[i]->tensor));
            entries.emplace_back(chunk[i], copy);
        }
    }
    dade_backend_buffer * buffer = headers ? dade_backend_alloc_ctx_tensors_from_buft(ctx, buffer_type) : nullptr;
    if (buffer == nullptr) {
        LOG_ERROR("model manager alloc compute params backend buffer failed, num_tensors = %zu", chunk.size());
        if (ctx != nullptr) {
            dade_free(ctx);
        }
        return false;
    }
    dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (const auto & [state, copy] : entries) {
        // The copy must come before the swap: afterwards state->tensor already names the new
        // memory and the params data sits behind copy.
        dade_backend_tensor_copy(state->tensor, copy);
        swap_tensor_storage(state->tensor, copy);
        state->compute_staged = true;
    }
    // Waits for work on the compute backend before the block is listed and a graph may read the
    // weights.
    dade_backend_synchronize(backend);

    auto block     = std::make_unique<ComputeStagingBlock>();
    block->backend = backend;
    block->buffer  = buffer;
    block->ctx     = ctx;
    // The entries keep each state paired with the header that now holds its params pointers;
    // unstaging needs this pair to swap them back.
    block->entries = std::move(entries);
    staging_blocks.push_back(std::move(block));
    group_bytes = add_saturating(group_bytes, dade_backend_buffer_get_size(buffer));
    group_blocks += 1;
    return true;
}

// -- prepared uses --

bool ModelManager::prepare_params(const std::vector<dade_tensor *> & tensors) {
    if (tensors.empty()) {
        return true;
    }
    // The steps depend on each other: staging copies what loading brought in, and the LoRA merge
    // writes into the storage the tensors point at after staging.
    std::vector<TensorState *> list;
    if (!resolve_required_tensor_states(tensors, list, nullptr) || !load_tensors_to_params_backend(list)) {
        return false;
    }
    if (!stage_tensors_to_compute_backend(list)) {
        release_compute_staging_blocks(false, nullptr);
        release_params_storage_blocks(false, nullptr);
        return false;
    }
    // Pins go up before the merge, whose runners borrow this same manager, so the weights already
    // count as in use while they are written. Each successful call adds one pin per state,
    // whatever number of times the list names it.
    ++use_counter;
    for (TensorState * state : list) {
        state->active_uses += 1;
        state->use_stamp = use_counter;
    }
    // A merge can fail after some LoRAs were written. The pins are taken back first, then the
    // sources of the whole list are invalidated so that half-merged weights are not used as
    // finished ones.
    if (!apply_loras_to_params(list)) {
        finish_compute_backend_usage(list);
        invalidate_sources(std::unordered_set<TensorState *>(list.begin(), list.end()));
        return false;
    }
    return true;
}

// Takes one pin from each distinct state, the mirror of what prepare_params adds. States without a
// pin are passed over, so the count does not fall below 0.
void ModelManager::finish_compute_backend_usage(const std::vector<TensorState *> & list) {
    std::unordered_set<TensorState *> seen;
    for (TensorState * state : list) {
        if (state != nullptr && seen.insert(state).second && state->active_uses >= 1) {
            state->active_uses -= 1;
        }
    }
}

// Ends one prepare_params call and should get the same tensors. Only pins change here; no storage
// is freed. After two preparations of a weight, one release leaves active_uses at 1, and
// assign_compute_backend still refuses to move it.
void ModelManager::release_compute_backend_params(const std::vector<dade_tensor *> & tensors) {
    if (tensors.empty()) {
        return;
    }
    std::vector<TensorState *> list;
    if (resolve_required_tensor_states(tensors, list, nullptr)) {
        finish_compute_backend_usage(list);
    }
}
