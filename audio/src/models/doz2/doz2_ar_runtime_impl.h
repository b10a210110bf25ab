// The autoregressive runtime's insides, shared by its generation code
// (doz2_ar_runtime.cpp) and its prefix-state graph (doz2_prefix_state.cpp).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "dade-alloc.h"
#include "framework/core/weight_store.h"
#include "models/doz2/doz2_ar_runtime.h"

namespace engine::models::doz2 {

// Keeps what a Doz2ArRuntime holds between calls: the weight stores, one decoder slot per head and
// a single prefix-state graph. Doz2Head counts from 0 to 2, which matches the length of configs,
// weights and decoders. Members are destroyed in reverse order of declaration, so prefix_graph
// goes before the decoders, and those before the weights, view_context and the stores; keep that
// order when adding a member.
struct Doz2DadeContextDeleter {
    void operator()(dade_context * c) const { dade_free(c); }
};
using Doz2DadeContext = std::unique_ptr<dade_context, Doz2DadeContextDeleter>;

// Another head would need a fourth element in each of Impl's arrays of three.
enum class Doz2Head { full = 0, abc = 1, semantic = 2 };

struct Doz2ArRuntime::Impl {
    // The embedding and the decoder stack over one prefix length, returning
    // each layer's keys and values; built whole or not at all.
    class PrefixStateGraph {
    public:
        PrefixStateGraph(Impl & owner, int64_t tokens);
        ~PrefixStateGraph();
        // allocator_ and cache_buffer_ are raw handles, so a copied graph would leave two owners
        // for each.
        PrefixStateGraph(const PrefixStateGraph &) = delete;
        PrefixStateGraph & operator=(const PrefixStateGraph &) = delete;

        int64_t tokens() const { return P_; }
        void compute(const std::vector<int32_t> & tokens);
        runtime::TransformerKVState run(const std::vector<int32_t> & tokens);
        Doz2ArDevicePrefixState run_device(const std::vector<int32_t> & tokens);

    private:
        void destroy();

        // Points back at the Impl that holds this graph in prefix_graph, so the graph must not
        // outlive it.
        Impl & owner_;
        int64_t P_ = 0;
        Doz2DadeContext graph_context_;
        Doz2DadeContext cache_context_;
        dade_cgraph * graph_ = nullptr;
        dade_gallocr_t allocator_ = nullptr;
        dade_backend_buffer_t cache_buffer_ = nullptr;
        core::TensorValue token_input_, position_input_, mask_input_;
        std::vector<dade_tensor *> key_outputs_, value_outputs_;
        std::vector<core::TensorValue> key_caches_, value_caches_;
        std::vector<int32_t> position_values_;
        std::vector<uint16_t> mask_values_;
    };

    // Held by reference: the caller's context has to outlive the runtime.
    core::ExecutionContext & context;
    std::shared_ptr<const Doz2Assets> assets;
    std::shared_ptr<core::BackendWeightStore> main_store;
    std::shared_ptr<core::BackendWeightStore> generation_store;
    // Holds the records of the head views, which have no weight data of their own; being declared
    // after the stores, it is freed before them.
    Doz2DadeContext view_context;
    assets::TensorStorageType storage;
    modules::QwenCausalDecodeRuntimeConfig configs[3];
    modules::QwenCausalDecodeRuntimeWeights weights[3];
    std::unique_ptr<modules::QwenCausalDecodeRuntime> decoders[3];
    std::unique_ptr<PrefixStateGraph> prefix_graph;
    Doz2ArTestHooks hooks;

    // Sets only context and assets. storage has no default, so it must be assigned before anything
    // reads it.
    Impl(core::ExecutionContext & c, std::shared_ptr<const Doz2Assets> a) : context(c), assets(std::move(a)) {}
    ~Impl();

    const Doz2ModelConfig & model() const { return assets->model; }
    modules::QwenCausalDecodeRuntime & ensure_generation_runtime(Doz2Head head);
    void load_generation_weights();
    std::vector<int32_t> generate(const std::vector<int32_t> & prefix, const Doz2ArSamplingWindow & window,
                                  uint64_t seed, const std::vector<int32_t> & forced);
    std::vector<int32_t> generate_cfg(const std::vector<int32_t> & positive_prefix,
                                      const std::vector<int32_t> & negative_prefix,
                                      const Doz2ArSamplingWindow & window, float guidance_scale, uint64_t seed,
                                      const std::vector<int32_t> & forced);
    PrefixStateGraph & prefix_graph_for(const std::vector<int32_t> & tokens);
    void check_vocabulary(const std::vector<int32_t> & tokens, const char * what) const;
    void check_positions(int64_t prompt, int64_t max_tokens) const;
};

}  // namespace engine::models::doz2
