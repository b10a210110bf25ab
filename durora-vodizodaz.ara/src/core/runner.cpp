// The runner's data and life: its two contexts, the built-in constants, host
// data bound to graph inputs, the build context, runtime backends, and the
// start and end of a use period with what it tells the residency manager.
#include "core/runner.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "core/util.h"

#include <stdio.h>

#include <algorithm>
#include <limits>

namespace {

// Both contexts are created without data allocation, so these counts bound tensor records, not
// weight or activation bytes. The compute context gets ten times as many as the parameter context.
constexpr size_t   kParamsTensorRecords  = 32768;
constexpr size_t   kComputeTensorRecords = 327680;
constexpr uint64_t kAttentionChunkBytes  = uint64_t(512) << 20;

} // namespace

// Only the parameter context exists after construction. The compute context has to be made with
// alloc_compute_ctx or reset_compute_ctx before new_graph_custom or to_backend, which both assert
// it.
DADERunner::DADERunner(dade_backend * runtime_backend, std::shared_ptr<DeviceResidencyManager> manager) :
    runtime_backend(runtime_backend),
    runner_cache(runtime_backend),
    graph_cut_tensor_cache(runtime_backend),
    workspace(runtime_backend),
    residency_manager(manager) {
    DADE_ASSERT(runtime_backend != nullptr);
    alloc_params_ctx();
}

// runner_end comes first because it walks params_tensor_set and hands those tensors to the
// residency manager; the records they point to live in params_ctx, which must therefore be freed
// last.
DADERunner::~DADERunner() {
    runner_end();
    free_compute_ctx();
    one_tensor      = nullptr;
    zero_int_tensor = nullptr;
    debug_tensors.clear();
    free_params_ctx();
}

// -- contexts --

void DADERunner::alloc_params_ctx() {
    dade_init_params params = { kParamsTensorRecords * dade_tensor_overhead(), nullptr, true };
    params_ctx              = dade_init(params);
    DADE_ASSERT(params_ctx != nullptr);
    params_tensor_set.clear();
    // Parameters are created in this context later, so the set is filled on demand by
    // rebuild_params_tensor_set.
    params_tensor_set_dirty = true;
}

void DADERunner::free_params_ctx() {
    if (params_ctx != nullptr) {
        dade_free(params_ctx);
        params_ctx = nullptr;
    }
    params_tensor_set.clear();
    params_tensor_set_dirty = true;
}

bool DADERunner::alloc_compute_ctx() {
    const size_t size = kComputeTensorRecords * dade_tensor_overhead() + dade_graph_overhead();
    // The size is the same on every call, so a block kept from an earlier graph always fits the
    // next context.
    if (!compute_ctx_memory) {
        // untouched pages cost nothing; the touched ones stay for the next graph
        compute_ctx_memory.reset(malloc(size));
    }
    if (!compute_ctx_memory) {
        // the process is out of address space: the graph fails, the runner lives
        LOG_ERROR("%s: cannot allocate its %.2f MB graph context", get_desc().c_str(), double(size) / 1048576.0);
        compute_ctx = nullptr;
        return false;
    }
    // The context only borrows the block, which compute_ctx_memory keeps owning; the context has
    // to be freed before the block is.
    dade_init_params params = { size, compute_ctx_memory.get(), true };
    compute_ctx             = dade_init(params);
    return compute_ctx != nullptr;
}

void DADERunner::free_compute_ctx() {
    debug_tensors.clear();
    if (compute_ctx != nullptr) {
        dade_free(compute_ctx);
        compute_ctx = nullptr;
    }
    // the built-in tensors lived there
    one_tensor      = nullptr;
    zero_int_tensor = nullptr;
    // The built-in tensors and the copies made by to_backend are keys here, and their records went
    // with the context; a leftover entry would be a dangling key for the next graph.
    backend_tensor_data.clear();
}

bool DADERunner::reset_compute_ctx() {
    free_compute_ctx();
    return alloc_compute_ctx();
}

// Checks the size before the library does, so that an oversized graph becomes an exception. For
// size = SIZE_MAX and an extra of 10, a plain sum would wrap to 9 nodes and pass the check; the
// saturating sum stays at SIZE_MAX and is refused.
dade_cgraph * DADERunner::new_graph_custom(size_t size) {
    const size_t extra = weight_adapter ? weight_adapter->get_extra_graph_size() : 0;
    DADE_ASSERT(compute_ctx != nullptr);
    // the tensor library stops the process on a graph its context cannot
    // hold; a clip of thousands of frames asks for one
    const size_t nodes = (size_t) dv_add_saturating(size, extra);
    const size_t room  = dade_get_mem_size(compute_ctx) - dade_used_mem(compute_ctx);
    // The byte count grows with the node count and could itself wrap. Above SIZE_MAX / 256 nodes
    // the need is therefore taken as SIZE_MAX, which no context has room for.
    const size_t need  = nodes > (SIZE_MAX >> 8) ? SIZE_MAX : dade_graph_overhead_custom(nodes, false);
    if (need > room) {
        char text[256];
        snprintf(text, sizeof(text), ": a graph of %zu nodes needs %.2f MB of records and its context has %.2f MB left",
                 nodes, double(need) / 1048576.0, double(room) / 1048576.0);
        const std::string message = get_desc() + text;
        LOG_ERROR("%s", message.c_str());
        throw GraphTooLarge(message);
    }
    return dade_new_graph_custom(compute_ctx, nodes, false);
}

// -- built-in tensors and host data --

void DADERunner::prepare_build_in_tensor_before() {
    one_tensor = dade_new_tensor_1d(compute_ctx, DADE_TYPE_F32, 1);
    dade_set_name(one_tensor, "dade_runner_build_in_tensor:one");
    set_backend_tensor_data(one_tensor, one_data.data());
    zero_int_tensor = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, 1);
    dade_set_name(zero_int_tensor, "dade_runner_build_in_tensor:zero_int");
    set_backend_tensor_data(zero_int_tensor, zero_int_data.data());
}

// Puts both constants into the graph even if no operation reads them, since they are already
// registered for upload and need a place in the graph to be given memory.
void DADERunner::prepare_build_in_tensor_after(dade_cgraph * gf) {
    dade_build_forward_expand(gf, one_tensor);
    dade_build_forward_expand(gf, zero_int_tensor);
}

void DADERunner::set_backend_tensor_data(dade_tensor * tensor, const void * data) {
    dade_set_input(tensor);
    // Only the pointer is recorded. A second call for the same tensor replaces the earlier source.
    backend_tensor_data[tensor] = data;
}

dade_tensor * DADERunner::to_backend(dade_tensor * tensor) {
    DADE_ASSERT(compute_ctx != nullptr);
    if (tensor == nullptr) {
        return nullptr;
    }
    // A CPU primary takes every tensor as it is. Any other backend takes only tensors already in a
    // non-host buffer; one in a host buffer, or with no buffer at all, gets an input copy.
    if (dv_backend_is_cpu(runtime_backend) ||
        (tensor->buffer != nullptr && !dade_backend_buffer_is_host(tensor->buffer))) {
        return tensor;
    }
    dade_tensor * copy = dade_dup_tensor(compute_ctx, tensor);
    // The duplicate has the type and shape but no contents, so tensor->data must point to valid
    // host bytes until the upload.
    set_backend_tensor_data(copy, tensor->data);
    return copy;
}

void DADERunner::cache(const std::string & name, dade_tensor * tensor, dade_cgraph * gf) {
    if (tensor == nullptr) {
        return;
    }
    // A view has no storage of its own, so what is staged is a contiguous copy that does not
    // depend on the source's layout. With a null gf the caller has to add that copy to a graph, or
    // it is never computed.
    if (tensor->view_src != nullptr) {
        tensor = dade_cont(compute_ctx, tensor);
        if (tensor == nullptr) {
            return;
        }
    }
    runner_cache.stage(name, tensor);
    if (gf != nullptr) {
        dade_build_forward_expand(gf, tensor);
    }
}

void DADERunner::free_cache_ctx_and_buffer() {
    runner_cache.clear();
    // The cache's bytes count towards the primary backend's retained memory, so the manager's
    // figure has to be refreshed after clearing.
    sync_runtime_residency();
}

// The options are copied, but debug_tensors and the three callbacks refer back to this runner, so
// the context must not outlive it. cache_tensor is also bound to the gf passed here and expands
// staged tensors into that graph only.
DADERunnerContext DADERunner::get_context(dade_cgraph * gf) {
    DADERunnerContext ctx;
    ctx.backend                  = runtime_backend;
    ctx.dade_ctx                 = compute_ctx;
    ctx.gf                       = gf;
    ctx.flash_attn_enabled       = flash_attn_enabled;
    ctx.sage_attn_enabled        = sage_attn_enabled;
    ctx.linear_scale_override    = linear_scale_override;
    ctx.attention_scale_override = attention_scale_override;
    ctx.conv2d_direct_enabled    = conv2d_direct_enabled;
    ctx.conv3d_direct_enabled    = conv3d_direct_enabled;
    ctx.circular_x_enabled       = circular_x_enabled;
    ctx.circular_y_enabled       = circular_y_enabled;
    ctx.ip_adapter_tokens        = nullptr;
    ctx.ip_adapter_scale         = 1.0f;
    ctx.weight_adapter           = weight_adapter;
    ctx.debug_tensors            = &debug_tensors;
    ctx.get_cache_tensor         = [this](const std::string & name) { return runner_cache.get(name); };
    ctx.cache_tensor = [this, gf](const std::string & name, dade_tensor * tensor) { cache(name, tensor, gf); };
    ctx.set_backend_tensor_data = [this](dade_tensor * tensor, const void * data) {
        set_backend_tensor_data(tensor, data);
    };
    return ctx;
}

dade_tensor * dade_ext_attention_ext(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v,
                                     int64_t n_head, dade_tensor * mask, bool skip_reshape, bool flash, float scale,
                                     bool * used_flash) {
    // An override of 0.5 replaces a scale of 1.0, while 0 or a negative override keeps the
    // caller's scale. The flash argument is passed on as given; the context's flash_attn_enabled
    // is not consulted here, so the caller has to apply it.
    const float kv_scale = ctx->attention_scale_override > 0.0f ? ctx->attention_scale_override : scale;
    return dade_ext_attention_ext(ctx->dade_ctx, ctx->backend, q, k, v, n_head, mask, skip_reshape, flash, kv_scale,
                                  ctx->sage_attn_enabled, used_flash, kAttentionChunkBytes);
}

// -- runtime backends and layer split --

void DADERunner::set_runtime_backends(const std::vector<dade_backend *> & backends) {
    // With primary P, the input {A, P, null, B, A} becomes {A, B}. The order matters because the
    // layer split's memory limits are matched to it by index.
    std::vector<dade_backend *> list;
    for (dade_backend * b : backends) {
        if (b != nullptr && b != runtime_backend && std::find(list.begin(), list.end(), b) == list.end()) {
            list.push_back(b);
        }
    }
    runtime_backends = std::move(list);
    workspace.set_extra_backends(runtime_backends);
    if (!runtime_backends.empty()) {
        // a runner with extra backends always uses its own workspace
        shared_workspace.reset();
        retained_runtime_bytes.clear();
    }
    // Earlier placements may name backends that are no longer in the list, so the layer split has
    // to be decided anew.
    layer_split_param_backends.clear();
    node_backends.clear();
    no_cut_segments_warned = false;
}

void DADERunner::set_graph_cut_layer_split_enabled(bool enabled) {
    graph_cut_layer_split_enabled = enabled;
    if (!enabled) {
        layer_split_param_backends.clear();
        node_backends.clear();
        no_cut_segments_warned = false;
    }
}

void DADERunner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t> & limits) {
    graph_cut_layer_split_backend_vram_limits = limits;
    // Placements chosen under the old limits may not fit the new ones.
    layer_split_param_backends.clear();
    node_backends.clear();
    no_cut_segments_warned = false;
}

// -- parameters and residency --

void DADERunner::rebuild_params_tensor_set() {
    // A parameter added to params_ctx after a rebuild stays unknown until params_tensor_set_dirty
    // is set again.
    if (!params_tensor_set_dirty || params_ctx == nullptr) {
        return;
    }
    params_tensor_set.clear();
    for (dade_tensor * t = dade_get_first_tensor(params_ctx); t != nullptr; t = dade_get_next_tensor(params_ctx, t)) {
        params_tensor_set.insert(t);
    }
    params_tensor_set_dirty = false;
}

// The walk starts at the tensor itself, so a weight resolves to itself and a view of a view of a
// weight to that weight. It reads the set as it stands; callers rebuild it first.
dade_tensor * DADERunner::canonical_param_tensor(dade_tensor * tensor) {
    for (dade_tensor * t = tensor; t != nullptr; t = t->view_src) {
        if (params_tensor_set.count(t) != 0) {
            return t;
        }
    }
    return nullptr;
}

std::vector<dade_tensor *> DADERunner::collect_used_param_tensors(dade_cgraph * gf) {
    rebuild_params_tensor_set();
    std::vector<dade_tensor *> used;
    if (gf == nullptr || params_tensor_set.empty()) {
        return used;
    }
    std::unordered_set<const dade_tensor *> seen;
    const int                               n_leafs = dv::dade_graph_cut::leaf_count(gf);
    for (int i = 0; i < n_leafs; ++i) {
        // Duplicates are judged after resolving views: two leaves that view the same weight yield
        // one entry, at the position of the first.
        dade_tensor * p = canonical_param_tensor(dv::dade_graph_cut::leaf_tensor(gf, i));
        if (p != nullptr && seen.insert(p).second) {
            used.push_back(p);
        }
    }
    return used;
}

// Null means that the weight dictates no backend: it has no buffer, its buffer is not marked for
// weights or is host memory, or no backend of this runner uses its device.
dade_backend * DADERunner::backend_for_weight(const dade_tensor * tensor) {
    if (tensor == nullptr || tensor->buffer == nullptr ||
        dade_backend_buffer_get_usage(tensor->buffer) != DADE_BACKEND_BUFFER_USAGE_WEIGHTS ||
        dade_backend_buffer_is_host(tensor->buffer)) {
        return nullptr;
    }
    dade_backend_dev_t device = dade_backend_buft_get_device(dade_backend_buffer_get_type(tensor->buffer));
    // A buffer knows its device, not a backend, so devices are compared. The primary wins over an
    // extra backend on the same device.
    if (device == dade_backend_get_device(runtime_backend)) {
        return runtime_backend;
    }
    for (dade_backend * b : runtime_backends) {
        if (dade_backend_get_device(b) == device) {
            return b;
        }
    }
    return nullptr;
}

uint64_t DADERunner::retained_runtime_buffer_bytes(dade_backend * backend) {
    if (backend == nullptr) {
        backend = runtime_backend;
    }
    uint64_t bytes = 0;
    // A shared workspace may serve other runners too, so only the share recorded for this runner
    // is counted, not its whole size.
    if (shared_workspace) {
        const auto it = retained_runtime_bytes.find(backend);
        bytes         = it == retained_runtime_bytes.end() ? 0 : it->second;
    } else {
        bytes = workspace.bytes(backend);
    }
    // Both caches were created on the primary backend, so only its figure includes them. A
    // workspace of 300 MiB with caches of 20 and 5 MiB gives 325 MiB; an extra backend reports its
    // workspace alone.
    if (backend == runtime_backend) {
        dade_backend_dev_t device = dade_backend_get_device(runtime_backend);
        bytes                     = dv_add_saturating(bytes, runner_cache.resident_bytes(device));
        bytes                     = dv_add_saturating(bytes, graph_cut_tensor_cache.resident_bytes(device));
    }
    return bytes;
}

void DADERunner::sync_runtime_residency() {
    auto manager = residency_manager.lock();
    if (!manager) {
        return;
    }
    manager->update_runtime_residency(owner_id(), runtime_backend, retained_runtime_buffer_bytes(runtime_backend));
    for (dade_backend * b : runtime_backends) {
        manager->update_runtime_residency(owner_id(), b, retained_runtime_buffer_bytes(b));
    }
}

void DADERunner::evict_compute_backend_param_tensors(const std::vector<dade_tensor *> & tensors) {
    if (tensors.empty()) {
        return;
    }
    if (auto manager = residency_manager.lock()) {
        manager->evict_compute_backend_params(tensors);
    }
}

// Repeated calls within a use period do nothing, so the caches are cleared only when a new period
// begins.
bool DADERunner::runner_start() {
    if (runner_started) {
        return true;
    }
    runner_cache.clear();
    workspace.set_extra_backends(runtime_backends);
    if (auto manager = residency_manager.lock()) {
        if (runtime_backends.empty()) {
            shared_workspace = manager->shared_compute_workspace(runtime_backend);
            retained_runtime_bytes.clear();
        }
        // The manager can call this to get memory back. The workspace is looked up at call time,
        // and its release comes first: if that is refused, the caches' reserves and the recorded
        // bytes stay untouched. The callback holds a raw this, so it is valid only while the
        // runner lives.
        manager->set_workspace_reclaimer(owner_id(), [this]() {
            if (!active_workspace().release()) {
                return false;  // a graph is allocated in it
            }
            retained_runtime_bytes.clear();
            runner_cache.reserve.clear();
            graph_cut_tensor_cache.reserve.clear();
            sync_runtime_residency();
            return true;
        });
    }
    runner_started = true;
    return true;
}

void DADERunner::runner_end() {
    DADE_ASSERT(!graph_active_);
    if (!runner_started) {
        return;
    }
    workspace.release();
    // This only drops the runner's handle; the workspace itself lives on while someone else holds
    // it.
    shared_workspace.reset();
    retained_runtime_bytes.clear();
    runner_cache.clear();
    graph_cut_tensor_cache.clear();
    peak_compute_bytes.clear();
    last_segment_count = 0;
    // A live context still has its records in this block, so the block is kept then and goes with
    // a later runner_end or with the runner itself.
    if (compute_ctx == nullptr) {
        compute_ctx_memory.reset();
    }
    if (auto manager = residency_manager.lock()) {
        manager->clear_prefetched_params(owner_id());
        std::vector<dade_tensor *> resident;
        for (const dade_tensor * t : params_tensor_set) {
            // Parameters for which the manager returns no tensor are left out of the eviction.
            if (dade_tensor * r = manager->resolve_param_tensor(const_cast<dade_tensor *>(t))) {
                resident.push_back(r);
            }
        }
        manager->evict_compute_backend_params(resident);
        // The owner is removed last, after the step that still uses its id to drop prefetched
        // parameters.
        manager->remove_runtime_owner(owner_id());
    }
    runner_started = false;
}
