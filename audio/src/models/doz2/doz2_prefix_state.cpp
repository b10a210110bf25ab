// The prefix-state graph: the language model's embedding and decoder stack
// over one prefix in a single pass, without the final norm and the head,
// keeping each layer's keys and values. They are rounded to bfloat16
// precision inside the graph (except on Metal) and stored as 16-bit floats,
// which hold every bfloat16 value of the activations' range exactly; the
// device road copies them into caches the graph owns, the host road reads
// them back as floats. One graph per prefix length, inputs uploaded on
// every run.
#include <chrono>
#include <stdexcept>

#include "framework/core/tensor_io.h"
#include "framework/debug/logging.h"
#include "framework/modules/lookup.h"
#include "framework/modules/transformers/qwen_causal_decoder.h"
#include "models/doz2/doz2_ar_runtime_impl.h"

#include "dade-pemrik.h"

namespace engine::models::doz2 {

using core::TensorShape;
using core::TensorValue;
using PrefixStateGraph = Doz2ArRuntime::Impl::PrefixStateGraph;

namespace {
// Node slots of the graph object. It is allocated from the same arena as the tensor headers, so
// the arena size checked in the constructor has to cover it too.
constexpr size_t kGraphNodes = 65536;
}

// Builds everything for one fixed prefix length. Both contexts hold only tensor headers; the data
// comes later, from the graph allocator for the graph and from a separate buffer for the caches.
// An exception in a constructor skips the destructor, so the catch block calls destroy to free
// whatever was already made.
PrefixStateGraph::PrefixStateGraph(Impl & owner, int64_t tokens) : owner_(owner), P_(tokens) {
    const auto start = std::chrono::steady_clock::now();
    try {
        const modules::QwenCausalDecodeRuntimeConfig & config = owner.configs[size_t(Doz2Head::full)];
        const modules::QwenCausalDecodeRuntimeWeights & weights = owner.weights[size_t(Doz2Head::full)];
        const int64_t L = config.decoder.stack.layers, H = config.decoder.stack.hidden_size;
        const core::BackendType type = owner.context.backend_type();
        dade_backend_t backend = owner.context.backend();
        const uint64_t needed = modules::qwen_decoder_graph_arena_bound(L);
        // Tested before anything is allocated, so a small arena surfaces as a typed error carrying
        // the configured and the needed size.
        if (config.prefill_graph_arena_bytes < needed) {
            throw modules::QwenGraphArenaTooSmall("Doz2 AR prefix-state graph arena is too small", "prefill",
                                                  config.prefill_graph_arena_bytes, needed);
        }
        graph_context_.reset(dade_init({size_t(config.prefill_graph_arena_bytes), nullptr, true}));
        // Room for exactly one key and one value header per layer: 2 * 36 = 72 for a stack of 36
        // layers, for example. Adding another cache tensor means enlarging this.
        cache_context_.reset(dade_init({size_t(2 * L) * dade_tensor_overhead(), nullptr, true}));
        if (!graph_context_ || !cache_context_) {
            throw std::runtime_error("failed to initialize Doz2 AR prefix-state graph context");
        }
        core::ModuleBuildContext b{graph_context_.get(), "doz2.ar.prefix_state", type};
        core::ModuleBuildContext cb{cache_context_.get(), "doz2.ar.prefix_state.cache", type};
        token_input_ = core::make_tensor(b, DADE_TYPE_I32, TensorShape::from_dims({P_}));
        position_input_ = core::make_tensor(b, DADE_TYPE_I32, TensorShape::from_dims({P_}));
        mask_input_ = core::make_tensor(b, DADE_TYPE_F16, TensorShape::from_dims({1, 1, P_, P_}));
        for (const TensorValue * v : {&token_input_, &position_input_, &mask_input_}) dade_set_input(v->tensor);

        const TensorValue rows = modules::EmbeddingModule({owner.model().vocab_size, H})
                                     .build(b, token_input_, weights.token_embedding);
        // The embedding gives one row per token, and the decoder stack wants a leading batch
        // dimension, here 1. The layout is made addressable first so that the reshape sees
        // contiguous rows.
        const TensorValue hidden = core::reshape_tensor(b, core::ensure_backend_addressable_layout(b, rows),
                                                        TensorShape::from_dims({1, P_, H}));
        const modules::QwenDecoderStackOutputs out = modules::QwenDecoderStackModule(config.decoder.stack)
                                                         .build(b, hidden, position_input_, {weights.layers},
                                                                std::nullopt, mask_input_);
        for (const modules::QwenDecoderStackLayerState & layer : out.state.layers) {
            if (!layer.key || !layer.value) throw std::runtime_error("Doz2 AR prefix-state graph did not return K/V state");
            TensorValue kv[2] = {*layer.key, *layer.value};
            std::vector<dade_tensor *> * outputs[2] = {&key_outputs_, &value_outputs_};
            std::vector<TensorValue> * caches[2] = {&key_caches_, &value_caches_};
            for (int j = 0; j < 2; j++) {
                dade_tensor * t = core::ensure_backend_addressable_layout(b, kv[j]).tensor;
                // On Metal this rounding is left out of the graph, so the outputs there carry
                // plain 16-bit float precision. The host road rounds again after reading back,
                // which covers that case and changes nothing for values already rounded.
                if (type != core::BackendType::metal) t = dade_round_bf16(b.dade, t);
                dade_tensor * half = dade_cast(b.dade, t, DADE_TYPE_F16);
                // The result is copied into a tensor of its own and marked as an output, so the
                // allocator keeps its memory until the graph ends instead of reusing it for later
                // layers.
                dade_tensor * copy = dade_cpy(b.dade, half, dade_dup_tensor(b.dade, half));
                dade_set_output(copy);
                outputs[j]->push_back(copy);
                // The cache tensor is created in the other context, outside the graph allocator's
                // reach, with the same shape and type as the output it will receive in run_device.
                caches[j]->push_back(core::make_tensor(cb, DADE_TYPE_F16, kv[j].shape));
            }
        }
        graph_ = dade_new_graph_custom(b.dade, kGraphNodes, false);
        // Only the keys and values are expanded, so the graph contains just what they depend on.
        // Whatever the last layer computes beyond its own key and value is never executed.
        for (dade_tensor * k : key_outputs_) dade_build_forward_expand(graph_, k);
        for (dade_tensor * v : value_outputs_) dade_build_forward_expand(graph_, v);
        allocator_ = dade_gallocr_new(dade_backend_get_default_buffer_type(backend));
        if (allocator_ == nullptr || !dade_gallocr_reserve(allocator_, graph_) ||
            !dade_gallocr_alloc_graph(allocator_, graph_)) {
            throw std::runtime_error("failed to allocate Doz2 AR prefix-state graph");
        }
        // Must follow the loop above, since it allocates the tensors that exist in the cache
        // context at this moment.
        cache_buffer_ = dade_backend_alloc_ctx_tensors(cache_context_.get(), backend);
        if (cache_buffer_ == nullptr) throw std::runtime_error("failed to allocate Doz2 AR prefix-state cache");
        position_values_ = modules::qwen_position_ids(P_, 0);
        // The mask has one 16-bit entry per pair of positions, so it grows with the square of the
        // length: 1000 tokens need 1,000,000 entries, or 2 MB.
        mask_values_ = modules::qwen_causal_prefill_mask_values(1, P_);
        core::write_tensor_i32(position_input_, position_values_);
        dade_backend_tensor_set(mask_input_.tensor, mask_values_.data(), 0, mask_values_.size() * sizeof(uint16_t));
    } catch (...) {
        destroy();
        throw;
    }
    debug::timing_log_scalar("doz2.ar.prefix_state.graph.build_ms", debug::ms_since(start));
}

PrefixStateGraph::~PrefixStateGraph() { destroy(); }

// Copes with a half-built object and with repeated calls, as each handle is tested and then
// cleared. The graph's backend resources are released first, while the graph still exists, and the
// contexts go last because the graph and the tensor headers live in them.
void PrefixStateGraph::destroy() {
    if (graph_) {
        core::release_backend_graph_resources(owner_.context.backend_type(), owner_.context.backend(), graph_, false);
        graph_ = nullptr;
    }
    if (allocator_) dade_gallocr_free(allocator_);
    allocator_ = nullptr;
    if (cache_buffer_) dade_backend_buffer_free(cache_buffer_);
    cache_buffer_ = nullptr;
    key_outputs_.clear();
    value_outputs_.clear();
    key_caches_.clear();
    value_caches_.clear();
    cache_context_.reset();
    graph_context_.reset();
}

void PrefixStateGraph::compute(const std::vector<int32_t> & tokens) {
    // The graph's shapes are fixed at P_ and there is no padding, so shorter prefixes are refused
    // as well as longer ones.
    if (int64_t(tokens.size()) != P_) throw std::runtime_error("Doz2 AR prefix-state token size mismatch");
    core::write_tensor_i32(token_input_, tokens);
    // Positions and mask depend only on P_ and are kept as members, yet they are sent again each
    // time, so a run does not rely on the input tensors still holding their contents after the
    // previous compute.
    core::write_tensor_i32(position_input_, position_values_);
    dade_backend_tensor_set(mask_input_.tensor, mask_values_.data(), 0, mask_values_.size() * sizeof(uint16_t));
    dade_backend_t backend = owner_.context.backend();
    core::set_backend_threads(backend, std::max(1, int(owner_.context.config().threads)));
    const dade_status status = core::compute_backend_graph(backend, graph_, nullptr, "doz2.ar.prefix_state");
    // Waits before looking at the status, so the backend is idle even when the failure is thrown.
    dade_backend_synchronize(backend);
    if (status != DADE_STATUS_SUCCESS) throw std::runtime_error("Doz2 AR prefix-state graph compute failed");
}

// Returns a state that owns its floats on the host, so it stays valid after further runs or the
// graph's destruction.
runtime::TransformerKVState PrefixStateGraph::run(const std::vector<int32_t> & tokens) {
    compute(tokens);
    runtime::TransformerKVState state;
    state.current_end = P_;
    for (size_t i = 0; i < key_outputs_.size(); i++) {
        runtime::KVLayerState l;
        l.valid_steps = P_;
        core::read_tensor_float_into(key_outputs_[i], l.keys);
        core::read_tensor_float_into(value_outputs_[i], l.values);
        core::round_f32_to_bf16_in_place(l.keys);
        core::round_f32_to_bf16_in_place(l.values);
        state.layers.push_back(std::move(l));
    }
    return state;
}

// The returned state refers to caches this graph owns. The next run_device on the same graph
// overwrites them and destroying the graph frees them, so a caller must use or copy the state
// before either happens.
Doz2ArDevicePrefixState PrefixStateGraph::run_device(const std::vector<int32_t> & tokens) {
    compute(tokens);
    Doz2ArDevicePrefixState state;
    state.tokens = P_;
    for (size_t i = 0; i < key_outputs_.size(); i++) {
        dade_backend_tensor_copy(key_outputs_[i], key_caches_[i].tensor);
        dade_backend_tensor_copy(value_outputs_[i], value_caches_[i].tensor);
    }
    // The copies may still be queued on the backend, so this waits until the caches are filled
    // before handing them out.
    dade_backend_synchronize(owner_.context.backend());
    state.keys = key_caches_;
    state.values = value_caches_;
    return state;
}

}  // namespace engine::models::doz2
