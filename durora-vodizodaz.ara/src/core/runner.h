// DADERunner: the base of every model runner of the image worker.
//
// A runner owns the parameter tensors of one model (records only, in a
// context of its own: where the weights live is the residency manager's
// decision), builds one compute graph per call through a callback, and runs
// it on its primary backend, alone or with extra runtime backends, whole or
// cut into segments at the cut points the model marked. Between segments only
// the cut outputs later segments read are kept; weights can be streamed
// segment by segment through the residency manager, and the segments of one
// model spread over several GPUs (layer split). The result comes back as a
// host tensor; a failure leaves a status and one error line that begins with
// the runner's description.
//
// A runner is used by one thread at a time and runs one graph at a time: a
// nested computation (say from a graph callback) is refused, not waited for.
// The residency manager is held weakly; a step that needs it is skipped when
// it is gone. Memory sums saturate at 2^64 - 1 instead of wrapping.
#pragma once

#include "core/compute_workspace.h"
#include "core/device_residency.h"
#include "core/plan_cache.h"
#include "core/runner_cache.h"
#include "core/segment_plan.h"
#include "core/tensor.h"
#include "core/weight_adapter.h"

#include "dade.h"
#include "dade-backend.h"
#include "dade-backend-sched.h"

#include <stdexcept>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace dv {
class SegmentWeightPipeline;
}

// The build context of one graph, handed to every block's forward step. The
// options are copies taken when it was made: changing the runner afterwards
// does not change a graph already built.
struct DADERunnerContext {
    dade_backend * backend  = nullptr;
    dade_context * dade_ctx = nullptr;
    dade_cgraph *  gf       = nullptr;
    bool           flash_attn_enabled       = false;
    bool           sage_attn_enabled        = false;
    float          linear_scale_override    = 0.0f;  // <= 0: none
    float          attention_scale_override = 0.0f;  // <= 0: none
    bool           conv2d_direct_enabled    = false;
    bool           conv3d_direct_enabled    = false;
    bool           circular_x_enabled       = false;
    bool           circular_y_enabled       = false;
    dade_tensor *  ip_adapter_tokens        = nullptr;
    float          ip_adapter_scale         = 1.0f;
    std::shared_ptr<WeightAdapter>                      weight_adapter;
    std::vector<std::pair<dade_tensor *, std::string>> * debug_tensors = nullptr;
    // the runner cache's committed tensor of that name, or null
    std::function<dade_tensor *(const std::string &)>         get_cache_tensor;
    std::function<void(const std::string &, dade_tensor *)>   cache_tensor;
    std::function<void(dade_tensor *, const void *)>          set_backend_tensor_data;
    std::map<std::pair<dade_tensor *, int32_t>, dade_tensor *> aux_map;
};

// The attention helper of the graph helpers with a build context: its graph
// context and backend, the context's attention scale override in place of
// scale when positive, its sage-attention switch, and a score budget of
// 512 MiB per chunk.
dade_tensor * dade_ext_attention_ext(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v,
                                     int64_t n_head, dade_tensor * mask, bool skip_reshape, bool flash, float scale,
                                     bool * used_flash);

// A graph whose records cannot be held: thrown while a graph is built and
// caught where it is prepared, so that no graph builder has to check.
struct GraphTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class DADERunner {
  public:
    virtual std::string get_desc() = 0;
    virtual ~DADERunner();
    virtual DADERunnerContext get_context(dade_cgraph * gf);

    DADERunner(dade_backend * runtime_backend, std::shared_ptr<DeviceResidencyManager> manager);
    DADERunner(const DADERunner &)             = delete;
    DADERunner & operator=(const DADERunner &) = delete;

    // -- contexts --
    void          alloc_params_ctx();
    void          free_params_ctx();
    // False (logged) when the context's memory cannot be had.
    bool          alloc_compute_ctx();
    void          free_compute_ctx();
    bool          reset_compute_ctx();
    // A graph of size nodes (plus the weight adapter's extra) in compute_ctx.
    // Throws GraphTooLarge (logged) when its records do not fit the room the
    // context has left; the graph's preparation turns that into a refusal.
    dade_cgraph * new_graph_custom(size_t size);

    // -- built-in tensors and host data --
    void          prepare_build_in_tensor_before();
    void          prepare_build_in_tensor_after(dade_cgraph * gf);
    // Marks tensor as a graph input whose bytes are uploaded from data
    // before it runs; data stays the caller's and must outlive the graph.
    void          set_backend_tensor_data(dade_tensor * tensor, const void * data);
    // The tensor when the backend can read it where it lies, else an input
    // copy uploaded from its host data.
    dade_tensor * to_backend(dade_tensor * tensor);
    // Stages an output of this graph in the runner cache under name (a view
    // as a contiguous copy), expanded into gf when given.
    void          cache(const std::string & name, dade_tensor * tensor, dade_cgraph * gf);
    void          free_cache_ctx_and_buffer();

    // -- runtime backends and layer split --
    // Keeps the backends in order without nulls, the primary or repeats.
    void set_runtime_backends(const std::vector<dade_backend *> & backends);
    void set_graph_cut_layer_split_enabled(bool enabled);
    // [0] the primary, [i + 1] runtime backend i.
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t> & limits);

    // -- parameters and residency --
    void                       rebuild_params_tensor_set();
    // The first tensor along the view-source chain that is a parameter.
    dade_tensor *              canonical_param_tensor(dade_tensor * tensor);
    // The distinct parameters the leaves of gf read, in leaf order.
    std::vector<dade_tensor *> collect_used_param_tensors(dade_cgraph * gf);
    dade_backend *             backend_for_weight(const dade_tensor * tensor);
    // Null means the primary backend.
    uint64_t                   retained_runtime_buffer_bytes(dade_backend * backend);
    void                       sync_runtime_residency();
    void                       evict_compute_backend_param_tensors(const std::vector<dade_tensor *> & tensors);
    bool                       runner_start();
    // Ends a use period: buffers released, caches cleared, the manager told.
    void                       runner_end();

    // -- graph execution --
    // get_graph builds the graph (null: failure). free_compute_buffer_immediately
    // ends the use period after the call; skip_output leaves the result tensor
    // empty; finalize runs after the last segment, before the read-back.
    std::optional<dv::Tensor<float>> compute(std::function<dade_cgraph *()> get_graph, int n_threads,
                                             bool free_compute_buffer_immediately, bool skip_output = false,
                                             const std::function<bool()> & finalize = {});
    // Sizes the workspace for the graph get_graph builds, without running
    // it, so that a series of graphs no larger runs in one buffer instead of
    // growing it from graph to graph (each growth a new buffer whose pages
    // are all touched again). Only a graph that a CPU primary backend runs
    // alone, with its weights in place, is reserved for; any other leaves
    // the workspace as it is. False (logged) when the graph cannot be built or
    // its memory cannot be had.
    bool          reserve_compute(std::function<dade_cgraph *()> get_graph);
    bool          prepare_compute_graph(std::function<dade_cgraph *()> get_graph, dade_cgraph ** gf_out);
    dade_cgraph * get_compute_graph(std::function<dade_cgraph *()> get_graph);
    std::optional<dv::Tensor<float>> execute_graph(dade_cgraph * gf, int n_threads, bool skip_output,
                                                   const std::function<bool()> & finalize);
    bool                             execute_segment(dade_cgraph * gf, int n_threads);
    void                             copy_data_to_backend_tensor(dade_cgraph * gf, bool clear);
    std::optional<dv::Tensor<float>> read_graph_tensor(dade_tensor * tensor, const char * label);

    // -- memory requests and device placement --
    dv::ComputeWorkspace::Measurement measure(dade_cgraph * gf, size_t planned_bytes);
    std::vector<DeviceMemoryRequest>  memory_requests(const std::vector<dv::BackendBufferSize> & sizes,
                                                      size_t extra_bytes);
    bool fits(const std::vector<DeviceMemoryRequest> & requests, const std::vector<dade_tensor *> & params);
    // Pins the nodes of gf to the backends that hold their weights (or that
    // the layer split chose); key_gf's node at the same index is the key.
    void pin_multi_device_nodes(dade_backend_sched * sched, dade_cgraph * gf, dade_cgraph * key_gf);
    const dv::dade_graph_cut::Plan & resolve_graph_cut_plan(dade_cgraph * gf);
    const dv::dade_graph_cut::Plan & resolve_graph_cut_layer_split_plan(dade_cgraph * gf);
    bool assign_graph_cut_layer_split_backends(dade_cgraph * gf);
    // Whether a cuttable graph still runs in one piece (128 MiB headroom).
    bool whole_graph_fits(const dv::ComputeWorkspace::Measurement & measurement,
                          const std::vector<dade_tensor *> & used, dade_cgraph * gf);
    bool segment_capacity_check(size_t index, const dv::ComputeWorkspace::Measurement & measurement,
                                uint64_t extra_bytes, dv::SegmentWeightPipeline & pipeline);

    // -- host tensors in and out of graphs --
    // A new input tensor of compute_ctx uploaded from tensor's data (which
    // must outlive the graph), rank 5 folded into extent 3; null for a
    // tensor without elements. Made for float (F32) and int (I32) tensors.
    template <typename T> dade_tensor * make_optional_input(const dv::Tensor<T> & tensor);
    // The read-back result with extents of 1 appended up to rank (the graph
    // output dropped them); the empty tensor for no result.
    template <typename T>
    static dv::Tensor<T> restore_trailing_singleton_dims(std::optional<dv::Tensor<T>> result, size_t rank);

    // The workspace graphs of this runner use: the shared one when set.
    dv::ComputeWorkspace & active_workspace() { return shared_workspace ? *shared_workspace : workspace; }
    // The runner's identity towards the residency manager.
    uint64_t owner_id() const { return uint64_t(reinterpret_cast<uintptr_t>(this)); }

    std::map<dade_backend *, uint64_t>     peak_compute_bytes;
    uint64_t                               last_segment_count = 0;
    int32_t                                status             = 0;
    dade_backend *                         runtime_backend;
    dade_context *                         params_ctx = nullptr;
    dv::RunnerCache                        runner_cache;
    dv::GraphCutTensorCache                graph_cut_tensor_cache;
    dv::ComputeWorkspace                   workspace;
    std::shared_ptr<dv::ComputeWorkspace>  shared_workspace;
    std::map<dade_backend *, uint64_t>     retained_runtime_bytes;
    dade_context *                         compute_ctx    = nullptr;
    bool                                   runner_started = false;
    bool                                   graph_active_  = false;
    uint64_t                               max_graph_vram_bytes = 0;
    bool                                   always_segment       = false;
    uint64_t                               segment_count        = 0;
    bool                                   graph_cut_layer_split_enabled = false;
    std::vector<uint64_t>                  graph_cut_layer_split_backend_vram_limits;
    std::vector<dade_backend *>            runtime_backends;
    bool                                   eval_callback_warned = false;
    std::shared_ptr<WeightAdapter>         weight_adapter;
    std::weak_ptr<DeviceResidencyManager>  residency_manager;
    bool                                   params_tensor_set_dirty = true;
    std::vector<float>                     one_data      = { 1.0f };
    dade_tensor *                          one_tensor    = nullptr;
    std::vector<int32_t>                   zero_int_data = { 0 };
    dade_tensor *                          zero_int_tensor = nullptr;
    std::map<dade_tensor *, const void *>  backend_tensor_data;
    std::vector<std::pair<dade_tensor *, std::string>> debug_tensors;
    std::string                            final_result_name = dv::dade_graph_cut::kFinalResultName;
    bool                                   flash_attn_enabled       = false;
    bool                                   sage_attn_enabled        = false;
    float                                  linear_scale_override    = 0.0f;
    float                                  attention_scale_override = 0.0f;
    bool                                   conv2d_direct_enabled    = false;
    bool                                   conv3d_direct_enabled    = false;
    bool                                   circular_x_enabled       = false;
    bool                                   circular_y_enabled       = false;
    dv::dade_graph_cut::PlanCache          plan_cache;
    std::unordered_set<const dade_tensor *>                 params_tensor_set;
    std::unordered_map<const dade_tensor *, dade_backend *> layer_split_param_backends;
    std::unordered_map<const dade_tensor *, dade_backend *> node_backends;
    bool                                   no_cut_segments_warned = false;

  private:
    // The graph's parameters, those the residency manager places included.
    void note_graph_params(dade_cgraph * gf);

    // The memory of the compute context, kept from graph to graph for the
    // use period: a context of this many records is a large block, and
    // taking it from the system for every graph costs more than a small
    // graph's computation. Released by runner_end.
    struct FreeMemory {
        void operator()(void * p) const { free(p); }
    };
    std::unique_ptr<void, FreeMemory> compute_ctx_memory;
};
