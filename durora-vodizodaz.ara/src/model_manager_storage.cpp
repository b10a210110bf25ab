// Params storage: where a registered weight lives between uses, and how it
// gets there.
//
// A tensor is served straight from the memory-mapped model file when its
// backends can read host memory; every other tensor gets allocated storage
// in chunks of at most 1 GiB (or the buffer type's smaller maximum), grouped
// by buffer type and residency so that disk-mode and params-mode weights
// never share a block. The weights are then read through the model loader,
// one pass per (source, version) and per distinct destination type: two
// registered tensors that read one stored tensor with the same type and
// shape cost one read and a copy.
//
// The one idea to keep in mind: a block is the unit of freeing. Whatever a
// failed load made is freed again, so a failed preparation leaves no
// half-filled storage behind, and mapped storage is never written: weights
// are moved into memory of ours before anything changes them in place.
#include "model_manager.h"
#include "model_manager_internal.h"

#include "core/dade_extend_backend.h"
#include "core/log.h"

#include "dade-alloc.h"
#include "dade-backend-reg.h"
#include "dade-backend.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using dv_model_manager::align_up;
using dv_model_manager::kMiB;
using dv_model_manager::reset_tensor_storage;

namespace {

struct PrepareStats {
    size_t bytes  = 0;
    size_t states = 0;
    size_t blocks = 0;
};

const char * memory_kind(bool host) {
    return host ? "RAM" : "VRAM";
}

// Lets unique_ptr free a context, so each early return below releases its tensor headers. Those
// headers die with the context, so callers keep the pointer for as long as they use them.
struct ContextDeleter {
    void operator()(dade_context * ctx) const { dade_free(ctx); }
};
using ContextPtr = std::unique_ptr<dade_context, ContextDeleter>;

// The pool has room for n_tensors headers and no tensor data, so the caller must count its tensors
// beforehand: three views need header_context(3). The result is null when dade_init fails.
ContextPtr header_context(size_t n_tensors) {
    dade_init_params params = { n_tensors * dade_tensor_overhead(), nullptr, true };
    return ContextPtr(dade_init(params));
}

bool same_type_and_shape(const dade_tensor * a, const dade_tensor * b) {
    return a->type == b->type && dade_are_same_shape(a, b);
}

// The two overloads let read_into take a map of single tensors (load_tensor_parts) or of tensor
// lists (load_tensors). A list must not be empty, since front() would be undefined;
// add_destination creates one only to push into it at once.
dade_tensor * first_destination(dade_tensor * tensor) {
    return tensor;
}

dade_tensor * first_destination(const std::vector<dade_tensor *> & tensors) {
    return tensors.front();
}

// Reads the stored tensors named by the keys of `destinations` from one
// source (id 0: every source of the catalogue), each into the (first)
// tensor its name maps to. Fails unless every one arrived. The loader calls
// back from its worker threads.
template <typename Destinations>
bool read_into(ModelLoader & loader, uint64_t file_id, ModelVersion version, const Destinations & destinations,
               bool use_mmap, bool verbose) {
    std::set<std::string> requested;
    for (const auto & entry : destinations) {
        requested.insert(entry.first);
    }
    std::mutex            loaded_mutex;
    std::set<std::string> loaded;
    auto callback = [&](const TensorStorage & ts, dade_tensor ** dst) {
        auto it = destinations.find(ts.name);
        if (it != destinations.end()) {
            *dst = first_destination(it->second);
            // The lock guards `loaded` alone: `destinations` does not change during the read, so
            // its lookups can run side by side, while concurrent insertions here would race.
            std::lock_guard<std::mutex> lock(loaded_mutex);
            loaded.insert(ts.name);
        }
        return true;
    };
    const bool ok = file_id != 0 ? loader.load_file_tensors(file_id, version, callback, requested, use_mmap)
                                 : loader.load_tensors(callback, use_mmap, &requested, verbose);
    // A successful loader call is not enough. With names a and b requested and only a delivered,
    // the sets differ and the read fails, instead of leaving b's tensor without its weights.
    return ok && loaded == requested;
}

} // namespace

// Asks the backend whether `device` can run `op` on this weight if it lived in `buffer_type`, by
// building a throwaway node around the tensor. DADE_OP_NONE means no constraint and passes even
// with null arguments. The tensor must not have a buffer yet, because the function borrows that
// field; as it writes to the tensor, one tensor must not be probed from two threads at once.
bool device_supports_param_op(dade_backend_device * device, dade_tensor * tensor, dade_op op,
                              dade_backend_buffer_type * buffer_type) {
    if (op == DADE_OP_NONE) {
        return true;
    }
    if (tensor == nullptr || device == nullptr || buffer_type == nullptr || tensor->buffer != nullptr) {
        return false;
    }
    if (op != DADE_OP_GET_ROWS && op != DADE_OP_CUSTOM) {
        return false;
    }
    ContextPtr ctx = header_context(2);
    if (!ctx) {
        return false;
    }
    dade_tensor * probe = nullptr;
    if (op == DADE_OP_GET_ROWS) {
        // one row index per matrix of the table: the row gather requires
        // the index to span the table's outer dimensions
        dade_tensor * index = dade_new_tensor_3d(ctx.get(), DADE_TYPE_I32, 1, tensor->ne[2], tensor->ne[3]);
        // For a table of shape 64 x 1000 x 4 x 1 the index is 1 x 4 x 1: one row from each of the
        // four matrices.
        probe               = dade_get_rows(ctx.get(), tensor, index);
    } else {
        probe         = dade_new_tensor_1d(ctx.get(), DADE_TYPE_F32, 1);
        probe->op     = DADE_OP_CUSTOM;
        probe->src[0] = tensor;
    }
    // A zero-sized buffer carries the buffer type without costing weight memory; lent to the
    // tensor, it shows the backend where the weight would live.
    dade_backend_buffer * lent = dade_backend_buft_alloc_buffer(buffer_type, 0);
    if (lent == nullptr) {
        return false;
    }
    tensor->buffer       = lent;
    const bool supported = dade_backend_dev_supports_op(device, probe);
    // The loan ends only after the verdict is in, and the pointer is cleared right away: a tensor
    // left with the freed buffer would dangle, and the next probe would refuse it as already
    // placed.
    dade_backend_buffer_free(lent);
    tensor->buffer = nullptr;
    return supported;
}

// Decides whether a weight may stay in the mapped file. A tensor joined from several sources has
// no single range there, and mmap_params passes the loader names but no file id, so a state bound
// to one file is excluded as well. With a CPU on either side host memory will do; otherwise the
// compute device must accept buffers made from host pointers.
bool ModelManager::can_mmap_storage(const TensorState & state) const {
    if (state.sources.size() > 1 || state.file_id != 0 || !use_mmap || state.residency != RESIDENCY_PARAMS ||
        state.compute_backend == nullptr || state.params_backend == nullptr) {
        return false;
    }
    if (dv_backend_is_cpu(state.compute_backend) || dv_backend_is_cpu(state.params_backend)) {
        return true;
    }
    dade_backend_device * device = dade_backend_get_device(state.compute_backend);
    if (device == nullptr) {
        return false;
    }
    dade_backend_dev_props props = {};
    dade_backend_dev_get_props(device, &props);
    return props.caps.buffer_from_host_ptr;
}

// Picks where a weight waits. With separate compute and params backends that is the compute
// device's host buffer type; with one backend it is the split buffer type, if the shape allows it.
// A null choice falls back to the params backend's default. The choice, or else the CPU's own
// buffer type, must then pass the op probe; if neither does, the result is null and
// alloc_params_buffers fails.
dade_backend_buffer_type * ModelManager::params_buffer_type_for(const TensorState & state) const {
    if (state.params_backend == nullptr) {
        LOG_ERROR("model manager params backend is null for tensor '%s'", state.name.c_str());
        return nullptr;
    }
    dade_backend_buffer_type * choice = nullptr;
    if (state.compute_backend != nullptr && state.compute_backend != state.params_backend) {
        // weights kept apart from the compute device wait in its pinned host
        // memory, from which uploads run fastest
        dade_backend_device * device = dade_backend_get_device(state.compute_backend);
        choice = device != nullptr ? dade_backend_dev_host_buffer_type(device) : nullptr;
    } else if (state.compute_backend == state.params_backend && tensor_shape_supports_split_buffer(state.tensor)) {
        choice = state.split_buffer_type;
    }
    if (choice == nullptr) {
        choice = dade_backend_get_default_buffer_type(state.params_backend);
    }
    if (state.use_op == DADE_OP_NONE || state.compute_backend == nullptr) {
        return choice;
    }
    if (device_supports_param_op(dade_backend_get_device(state.compute_backend), state.tensor, state.use_op, choice)) {
        return choice;
    }
    dade_backend_device * cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    if (cpu != nullptr) {
        dade_backend_buffer_type * cpu_type = dade_backend_dev_buffer_type(cpu);
        if (device_supports_param_op(cpu, state.tensor, state.use_op, cpu_type)) {
            return cpu_type;
        }
    }
    LOG_ERROR("model manager has no compatible buffer for tensor '%s' used by %s", state.name.c_str(),
              dade_op_name(state.use_op));
    return nullptr;
}

bool ModelManager::load_all_params_eagerly() {
    std::vector<TensorState *> all;
    all.reserve(states.size());
    for (const auto & state : states) {
        all.push_back(state.get());
    }
    return load_tensors_to_params_backend(all);
}

// Brings the listed weights into params storage, or frees the storage it made and returns false.
// The steps build on each other: filter and validate, map what can be mapped, allocate for what
// still has no data, then read. Each block made on the way is recorded in new_blocks, which the
// undo walks; blocks from earlier calls are not in it.
bool ModelManager::load_tensors_to_params_backend(const std::vector<TensorState *> & list) {
    std::vector<TensorState *>        pending;
    std::unordered_set<TensorState *> seen;
    for (TensorState * state : list) {
        if (state == nullptr || should_ignore(*state) || is_optional_missing_tensor(state->name)) {
            continue;
        }
        if (!state->validated) {
            // Validation runs before any storage is made, so a bad tensor can end the call here
            // with nothing to undo.
            if (!validate_tensor(*state)) {
                return false;
            }
            state->validated = true;
        }
        // a state listed twice is placed once: binding a tensor twice breaks
        // the allocator's invariant
        if (!state->params_loaded && seen.insert(state).second) {
            pending.push_back(state);
        }
    }
    if (pending.empty()) {
        return true;
    }

    std::vector<ParamsStorageBlock *> new_blocks;
    // Mapping is only an attempt: a state it passes over keeps a null data pointer and is picked
    // up by the loop below for allocation.
    mmap_params(pending, new_blocks);
    std::vector<TensorState *> to_allocate;
    for (TensorState * state : pending) {
        if (state->tensor != nullptr && state->tensor->data == nullptr && state->tensor->view_src == nullptr) {
            to_allocate.push_back(state);
        }
    }
    const bool ok = alloc_params_buffers(to_allocate, new_blocks) && load_tensors(pending);
    if (!ok) {
        for (ParamsStorageBlock * block : new_blocks) {
            free_params_storage_block(*block);
            erase_params_storage_block(block);
        }
        return false;
    }

    std::map<dade_backend_buffer_type *, PrepareStats> stats;
    for (ParamsStorageBlock * block : new_blocks) {
        if (block->buffer == nullptr) {
            continue;  // mapped: no memory of ours
        }
        PrepareStats & st = stats[dade_backend_buffer_get_type(block->buffer)];
        st.bytes += dade_backend_buffer_get_size(block->buffer);
        st.states += block->states.size();
        st.blocks += 1;
    }
    for (const auto & [buft, st] : stats) {
        LOG_DEBUG("model manager prepared params backend buffers (%6.2f MB, %zu tensors, %zu blocks, %s) on %s",
                  double(st.bytes) / kMiB, st.states, st.blocks, memory_kind(dade_backend_buft_is_host(buft)),
                  dade_backend_buft_name(buft));
    }
    return true;
}

// Serves weights straight from the model file. States are grouped by the device that will use the
// mapping, each group is offered to the loader in one call, and tensors whose data pointer is set
// afterwards count as mapped. Of two states with the same name in one group the maps keep the
// later; the earlier one's own tensor stays without data and gets allocated storage.
bool ModelManager::mmap_params(const std::vector<TensorState *> & list, std::vector<ParamsStorageBlock *> & new_blocks) {
    struct MmapGroup {
        std::map<std::string, dade_tensor *> tensors;
        std::map<std::string, TensorState *> states;
    };
    // keyed by device; the host group (null) comes first
    std::map<dade_backend_device *, MmapGroup> groups;
    for (TensorState * state : list) {
        if (state == nullptr || !can_mmap_storage(*state) || state->tensor == nullptr ||
            state->tensor->data != nullptr || state->tensor->view_src != nullptr) {
            continue;
        }
        const bool host = dv_backend_is_cpu(state->compute_backend) || dv_backend_is_cpu(state->params_backend);
        dade_backend_device * key = host ? nullptr : dade_backend_get_device(state->compute_backend);
        MmapGroup & group          = groups[key];
        group.tensors[state->name] = state->tensor;
        group.states[state->name]  = state;
    }
    for (auto & [device, group] : groups) {
        if (lora_immediate && device != nullptr) {
            // merges write into the weights: device tensors get storage of
            // their own instead of the file's pages
            continue;
        }
        const bool writable = device == nullptr && lora_immediate;
        std::vector<MmapTensorStore> mappings = loader.mmap_tensors(group.tensors, {}, writable, device);
        if (mappings.empty()) {
            continue;
        }
        auto block       = std::make_unique<ParamsStorageBlock>();
        // The block owns the mappings, so the tensors' data pointers hold only as long as it
        // lives. read_only marks it for make_params_writable, and its null buffer tells the
        // statistics to skip it.
        block->mappings  = std::move(mappings);
        block->read_only = true;
        for (const auto & [name, state] : group.states) {
            if (state->tensor->data != nullptr) {
                block->states.push_back(state);
            }
        }
        if (block->states.empty()) {
            continue;  // dropping the block lets the mappings go
        }
        new_blocks.push_back(block.get());
        params_blocks.push_back(std::move(block));
    }
    return true;
}

// Groups the states, cuts each group into chunks within the size limit, and gives each chunk one
// buffer that becomes one block. On failure the current chunk cleans up after itself, but chunks
// finished earlier stay in new_blocks and params_blocks: the caller has to release them, as both
// callers here do.
bool ModelManager::alloc_params_buffers(const std::vector<TensorState *> & list,
                                        std::vector<ParamsStorageBlock *> & new_blocks) {
    std::map<std::pair<dade_backend_buffer_type *, ResidencyMode>, std::vector<TensorState *>> groups;
    for (TensorState * state : list) {
        if (state == nullptr || state->tensor == nullptr) {
            continue;
        }
        dade_backend_buffer_type * buft = params_buffer_type_for(*state);
        if (buft == nullptr) {
            return false;
        }
        groups[{ buft, state->residency }].push_back(state);
    }

    auto allocate_chunk = [&](dade_backend_buffer_type * buft, size_t size, std::vector<TensorState *> & chunk) {
        if (size == 0 || chunk.empty()) {
            return true;
        }
        dade_backend_buffer * buffer = dade_backend_buft_alloc_buffer(buft, size);
        if (buffer == nullptr) {
            LOG_ERROR("model manager alloc params backend buffer failed, size = %.2fMB", double(size) / kMiB);
            return false;
        }
        dade_backend_buffer_set_usage(buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        const size_t alignment = dade_backend_buffer_get_alignment(buffer);
        DADE_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0);
        uint8_t *       base   = static_cast<uint8_t *>(dade_backend_buffer_get_base(buffer));
        const uintptr_t start  = reinterpret_cast<uintptr_t>(base);
        size_t          offset = align_up(size_t(start), alignment) - size_t(start);
        size_t          bound  = 0;
        for (TensorState * state : chunk) {
            if (dade_backend_tensor_alloc(buffer, state->tensor, base + offset) != DADE_STATUS_SUCCESS) {
                LOG_ERROR("model manager failed to initialize params tensor '%s'", state->name.c_str());
                // This buffer has no block yet, so the callers' undo would not find it. The
                // tensors bound so far are reset first, lest they keep pointers into freed memory;
                // `bound` counts successes, so the failed tensor is not among them.
                for (size_t i = 0; i < bound; ++i) {
                    reset_tensor_storage(chunk[i]->tensor);
                }
                LOG_DEBUG("model manager releasing params backend buffer (%6.2f MB, %zu tensors, %s)",
                          double(dade_backend_buffer_get_size(buffer)) / kMiB, bound,
                          memory_kind(dade_backend_buffer_is_host(buffer)));
                dade_backend_buffer_free(buffer);
                return false;
            }
            ++bound;
            offset += align_up(dade_backend_buffer_get_alloc_size(buffer, state->tensor), alignment);
        }
        auto block    = std::make_unique<ParamsStorageBlock>();
        block->buffer = buffer;
        block->states = chunk;
        new_blocks.push_back(block.get());
        params_blocks.push_back(std::move(block));
        return true;
    };

    for (auto & [key, group] : groups) {
        dade_backend_buffer_type * buft      = key.first;
        const size_t               alignment = dade_backend_buft_get_alignment(buft);
        const size_t               limit     = block_size_limit(buft);  // 0: one chunk

        std::vector<TensorState *> chunk;
        size_t                     chunk_bytes = 0;
        for (TensorState * state : group) {
            const size_t size = align_up(dade_backend_buft_get_alloc_size(buft, state->tensor), alignment);
            // Testing chunk_bytes > limit first protects the subtraction, which would wrap around
            // after a single tensor larger than the limit; such a tensor gets a chunk of its own.
            // With a limit of 1024 MiB, tensors of 600, 300 and 200 MiB give chunks of 900 and
            // 200, because 200 exceeds the 124 left.
            if (!chunk.empty() && limit != 0 && (chunk_bytes > limit || size > limit - chunk_bytes)) {
                if (!allocate_chunk(buft, chunk_bytes, chunk)) {
                    return false;
                }
                chunk.clear();
                chunk_bytes = 0;
            }
            chunk.push_back(state);
            // Saturates instead of wrapping: a wrapped sum would look small and ask for a buffer
            // far below what the chunk needs.
            chunk_bytes = chunk_bytes > SIZE_MAX - size ? SIZE_MAX : chunk_bytes + size;
        }
        if (!allocate_chunk(buft, chunk_bytes, chunk)) {
            return false;
        }
    }
    return true;
}

// Fills storage that is already bound. Single-source tensors and the parts of tensors in host
// memory are first collected in a table, then read pass by pass; other tensors in parts go through
// load_tensor_parts while the table is being built. On false some tensors may already be filled,
// and the caller deals with the storage.
bool ModelManager::load_tensors(const std::vector<TensorState *> & list) {
    // One header per part for tensors assembled in place: two tensors with 3 and 2 sources need 5.
    // The condition must match the one that leads to lay_out_parts below, or the headers run
    // short. The context lives to the end of the function because the table points to its views.
    size_t n_part_views = 0;
    for (TensorState * state : list) {
        if (state != nullptr && state->tensor != nullptr && state->sources.size() > 1 &&
            state->tensor->buffer != nullptr && dade_backend_buffer_is_host(state->tensor->buffer)) {
            n_part_views += state->sources.size();
        }
    }
    ContextPtr views;
    if (n_part_views > 0) {
        views = header_context(n_part_views);
        if (!views) {
            return false;
        }
    }

    // Destinations per (source id, version), in passes: within one pass a
    // stored name has destinations of one type and shape only, so the
    // loader reads it once and the others get a copy.
    using Pass = std::map<std::string, std::vector<dade_tensor *>>;
    // Example: one stored tensor wanted twice as F16 and once as F32, in equal shape. The first
    // destination opens pass 0, the second joins its list, the third finds a mismatch there and
    // opens pass 1: two reads and one copy.
    std::map<std::pair<uint64_t, ModelVersion>, std::vector<Pass>> table;
    auto add_destination = [&](const TensorState & state, const std::string & name, dade_tensor * dst) {
        std::vector<Pass> & passes = table[{ state.file_id, state.version }];
        for (Pass & pass : passes) {
            auto it = pass.find(name);
            if (it == pass.end() || same_type_and_shape(it->second.front(), dst)) {
                pass[name].push_back(dst);
                return;
            }
        }
        passes.emplace_back();
        passes.back()[name].push_back(dst);
    };

    for (TensorState * state : list) {
        if (state == nullptr || state->tensor == nullptr) {
            continue;
        }
        dade_tensor * tensor = state->tensor;
        if (state->sources.size() <= 1) {
            add_destination(*state, state->name, tensor);
            continue;
        }
        if (tensor->buffer == nullptr || !dade_backend_buffer_is_host(tensor->buffer)) {
            // Read on the spot, one tensor at a time, so the staging copy of one is gone before
            // the next begins.
            if (!load_tensor_parts(*state)) {
                return false;
            }
            continue;
        }
        // host memory: every part is read straight into its place
        auto into_passes = [&](const std::string & name, dade_tensor * view) { add_destination(*state, name, view); };
        if (!lay_out_parts(views.get(), tensor, state->sources, tensor->buffer, static_cast<uint8_t *>(tensor->data),
                           into_passes)) {
            return false;
        }
    }

    for (auto & [key, passes] : table) {
        for (const Pass & pass : passes) {
            if (!read_into(loader, key.first, key.second, pass, use_mmap, true)) {
                return false;
            }
            for (const auto & [name, dsts] : pass) {
                for (size_t i = 1; i < dsts.size(); ++i) {
                    dade_backend_tensor_copy(dsts.front(), dsts[i]);
                }
            }
        }
    }
    for (TensorState * state : list) {
        if (state != nullptr) {
            state->params_loaded = true;
        }
    }
    return true;
}

// Reads one tensor made of several stored parts. Views over one target put each part in place: the
// tensor's own memory if it is host memory, else a staging vector that goes up as a whole once
// every part has arrived. A failed read thus leaves device memory unwritten.
bool ModelManager::load_tensor_parts(TensorState & state) {
    dade_tensor * tensor = state.tensor;
    if (tensor == nullptr) {
        return false;
    }
    ContextPtr ctx = header_context(std::max<size_t>(1, state.sources.size()));
    if (!ctx) {
        return false;
    }
    const size_t total  = dade_nbytes(tensor);
    const bool   direct = tensor->buffer != nullptr && dade_backend_buffer_is_host(tensor->buffer);
    // device memory: the parts meet in host memory and go up in one copy
    std::vector<uint8_t> staging;
    uint8_t *            target = static_cast<uint8_t *>(tensor->data);
    if (!direct) {
        staging.assign(total, 0);
        target = staging.data();
    }
    std::map<std::string, dade_tensor *> destinations;
    auto into_map = [&](const std::string & name, dade_tensor * view) { destinations[name] = view; };
    if (!lay_out_parts(ctx.get(), tensor, state.sources, direct ? tensor->buffer : nullptr, target, into_map)) {
        return false;
    }
    if (!read_into(loader, state.file_id, state.version, destinations, use_mmap, false)) {
        return false;
    }
    if (!direct) {
        dade_backend_tensor_set(tensor, staging.data(), 0, total);
    }
    state.params_loaded = true;
    return true;
}

// Moves weights out of mapped blocks into allocated ones so that they can be changed in place.
// Only loaded, unstaged states in read_only blocks take part; if there are none, the call succeeds
// at once. On failure the tensors point into their mappings again.
bool ModelManager::make_params_writable(const std::vector<TensorState *> & list) {
    // the mapped states to move, each with its block and its bytes
    struct Move {
        TensorState *          state;
        ParamsStorageBlock *   block;
        dade_backend_buffer *  buffer;
        void *                 data;
        void *                 extra;
        std::vector<uint8_t>   bytes;
    };
    std::vector<Move>                 moves;
    std::unordered_set<TensorState *> seen;
    for (TensorState * state : list) {
        // a staged tensor's in-place changes go to its compute copy, which is
        // memory of ours
        if (state == nullptr || state->tensor == nullptr || !state->params_loaded || state->compute_staged ||
            !seen.insert(state).second) {
            continue;
        }
        for (const auto & block : params_blocks) {
            if (block->read_only &&
                std::find(block->states.begin(), block->states.end(), state) != block->states.end()) {
                moves.push_back({ state, block.get(), state->tensor->buffer, state->tensor->data,
                                  state->tensor->extra, {} });
                break;
            }
        }
    }
    if (moves.empty()) {
        return true;
    }
    std::vector<TensorState *> to_allocate;
    for (Move & move : moves) {
        dade_tensor * t = move.state->tensor;
        move.bytes.resize(dade_nbytes(t));
        // The bytes are saved before the reset gives up the pointers needed to read them. The
        // reset in turn must precede allocation, as the op probe refuses a tensor that still has a
        // buffer. All moved weights are thus held in host memory at once.
        dade_backend_tensor_get(t, move.bytes.data(), 0, move.bytes.size());
        reset_tensor_storage(t);
        to_allocate.push_back(move.state);
    }
    std::vector<ParamsStorageBlock *> new_blocks;
    if (!alloc_params_buffers(to_allocate, new_blocks)) {
        for (ParamsStorageBlock * block : new_blocks) {
            // the new blocks hold no data yet: give their states the mapped
            // pointers back instead of dropping them
            dade_backend_buffer_free(block->buffer);
            block->buffer = nullptr;
            block->states.clear();
            erase_params_storage_block(block);
        }
        for (Move & move : moves) {
            move.state->tensor->buffer = move.buffer;
            move.state->tensor->data   = move.data;
            move.state->tensor->extra  = move.extra;
        }
        return false;
    }
    for (Move & move : moves) {
        dade_backend_tensor_set(move.state->tensor, move.bytes.data(), 0, move.bytes.size());
        // Until this erase a moved state is listed in both its old and its new block; the old one
        // must let go, because it no longer holds the tensor's storage.
        auto & mates = move.block->states;
        mates.erase(std::remove(mates.begin(), mates.end(), move.state), mates.end());
    }
    // A mapping goes only when its last state has left. The index does not advance after an erase,
    // since the next block slides into the same slot.
    for (size_t i = 0; i < params_blocks.size();) {
        ParamsStorageBlock & block = *params_blocks[i];
        if (block.read_only && block.states.empty()) {
            free_params_storage_block(block);  // lets the mapping go
            params_blocks.erase(params_blocks.begin() + i);
        } else {
            ++i;
        }
    }
    return true;
}
