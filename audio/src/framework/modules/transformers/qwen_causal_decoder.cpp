// The causal decoder modules rebuild their inner stack, hidden and layer
// modules at every build and check every argument before the first node.
// The static-cache builds make fresh cache tensors in the build context
// each time; the cache object they return describes them, and the caller
// keeps context, graph and cache together while it decodes. Masks are F16
// bit patterns made on the host, uploaded as they are.
#include "framework/modules/transformers/qwen_causal_decoder.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "dade-backend.h"
#include "framework/modules/layout.h"

namespace engine::modules {

using namespace engine::core;

namespace {

// The label opens the message, so each caller passes its own name and the error points at the
// function that was called. Zero is refused along with negative counts, because the builds size
// cache tensors by this number and the mask writers size rows by it.
void validate_steps(int64_t steps, const char * label) {
    if (steps < 1) {
        throw std::runtime_error(std::string(label) + " requires positive step count");
    }
}

// Both constructors refuse a type outside this list, so the static-cache builds can hand the
// configured type straight to make_tensor. Another type added here also needs a look at
// cache_options, which has a flag for the F16 and the BF16 case and treats the rest as F32.
bool is_cache_type(dade_type t) { return t == DADE_TYPE_F32 || t == DADE_TYPE_F16 || t == DADE_TYPE_BF16; }

// The value is added to an attention score before the softmax: zero leaves the score as it is,
// minus infinity gives that key a weight of zero. A row therefore needs at least one open key,
// since a softmax over nothing but minus infinity yields NaN.
uint16_t mask_bits(bool visible) {
    return dade_fp32_to_fp16(visible ? 0.0f : -std::numeric_limits<float>::infinity());
}

// The writers stop at a tensor the upload could not fill rather than let
// the backend's own check end the process.
void upload_mask(dade_tensor * tensor, const std::vector<uint16_t> & bits, const char * writer) {
    const size_t bytes = bits.size() * sizeof(uint16_t);
    // A tensor larger than the bits is accepted; the upload starts at byte 0 and leaves the rest
    // of it as it was. A row over 4 slots needs 8 bytes. The null buffer test means a mask can be
    // written only after the backend has allocated the tensor.
    if (tensor->type != DADE_TYPE_F16 || dade_nbytes(tensor) < bytes || tensor->buffer == nullptr) {
        throw std::runtime_error(std::string(writer) + " requires an allocated F16 tensor of at least " +
                                 std::to_string(bytes) + " bytes, got " + dade_type_name(tensor->type) + " of " +
                                 std::to_string(dade_nbytes(tensor)) + " bytes");
    }
    dade_backend_tensor_set(tensor, bits.data(), 0, bytes);
}

// Writes all cache_steps entries, so whatever the row held before does not matter. With
// cache_steps 4, visible_prefix 2 and current_slot 3 the row becomes open, open, hidden, open:
// slot 2 has no valid row yet and must not draw attention.
void fill_step_row(uint16_t * row, int64_t cache_steps, int64_t visible_prefix, int64_t current_slot) {
    for (int64_t s = 0; s < cache_steps; s++) row[s] = mask_bits(s < visible_prefix);
    // This comes after the loop because the current slot usually lies at or past the prefix, where
    // the loop has just hidden it. A slot inside the prefix is allowed too and then changes
    // nothing.
    row[current_slot] = mask_bits(true);
}

// Shared by the plain and both static-cache builds, so they normalise alike. Whether the norm has
// a weight is read from the weights themselves, not from a config flag, so the two cannot
// disagree.
TensorValue final_norm(ModuleBuildContext & ctx, const TensorValue & x, const QwenDecoderStackConfig & c,
                       const NormWeights & norm) {
    return RMSNormModule(NormConfig{c.hidden_size, c.rms_norm_eps, norm.weight.has_value(), false, false})
        .build(ctx, x, norm);
}

// At most one flag is set, and for an F32 cache both stay false. The type must be the one the
// cache tensors were made with, which is why both callers pass config_.static_cache_type, as
// run_cached_layers does.
runtime::TransformerKVCacheOptions cache_options(dade_type t) {
    runtime::TransformerKVCacheOptions o;
    o.allow_f16 = t == DADE_TYPE_F16;
    o.allow_bf16 = t == DADE_TYPE_BF16;
    return o;
}

// The per-layer caches and the running hidden state of a static-cache build.
struct CachedLayers {
    // Starts as the decoder input and is replaced by the output of each layer in turn; after the
    // loop it is the last layer's output, before the final norm.
    TensorValue hidden;
    // Entry i of both vectors belongs to layer i, in the order of weights.layers.
    std::vector<TensorValue> keys, values;
};

// The loop common to the single and the batched static-cache build; build_layer is the one
// difference between them and picks the layer method to call. It must return an object with a
// hidden member. The loop runs over weights.layers and not over the configured count, so callers
// compare the two before they come here.
template <typename LayerBuild>
CachedLayers run_cached_layers(ModuleBuildContext & ctx, const QwenDecoderHiddenConfig & config,
                               const QwenDecoderHiddenWeights & weights, const TensorValue & input, int64_t batch,
                               int64_t cache_steps, LayerBuild && build_layer) {
    const QwenDecoderStackConfig & s = config.stack;
    const QwenDecoderLayerModule layer(qwen_decoder_layer_config_from_stack(s));
    CachedLayers out{input, {}, {}};
    // The same shape serves keys and values of all layers. With batch 1, 512 cache steps, 2
    // key/value heads and head_dim 64 it is [1, 512, 2, 64], steps before heads, as the layer's
    // cache code expects.
    const TensorShape shape = TensorShape::from_dims({batch, cache_steps, s.num_key_value_heads, s.head_dim});
    for (const auto & w : weights.layers) {
        // Nothing here fills the new tensors. Until a step has written a slot its content means
        // nothing, and it is the step mask that keeps attention away from it.
        const TensorValue k = make_tensor(ctx, config.static_cache_type, shape);
        const TensorValue v = make_tensor(ctx, config.static_cache_type, shape);
        out.hidden = build_layer(layer, out.hidden, w, k, v).hidden;
        out.keys.push_back(k);
        out.values.push_back(v);
    }
    return out;
}

}  // namespace

// The checks read config_, since the parameter has been moved from by then. Head counts,
// intermediate size and cast policy are not looked at here; the stack and layer constructors check
// them when a build creates those modules.
QwenDecoderHiddenModule::QwenDecoderHiddenModule(QwenDecoderHiddenConfig config) : config_(std::move(config)) {
    if (config_.stack.hidden_size < 1) {
        throw std::runtime_error("QwenDecoderHiddenConfig requires positive hidden size");
    }
    if (config_.stack.layers < 1) {
        throw std::runtime_error("QwenDecoderHiddenConfig requires a positive layer count");
    }
    if (!is_cache_type(config_.static_cache_type)) {
        throw std::runtime_error("QwenDecoderHiddenConfig static cache type must be f32, f16, or bf16");
    }
}

// Returns the stack's output for all steps as hidden, while normed follows output_steps. For input
// [1, 7, hidden] and LastStep, hidden keeps 7 steps and normed is [1, 1, hidden]. The layer count
// of weights and state is checked inside the stack build.
QwenDecoderHiddenOutputs QwenDecoderHiddenModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                                        const TensorValue & positions,
                                                        const QwenDecoderHiddenWeights & weights,
                                                        const std::optional<QwenDecoderStackState> & state,
                                                        const std::optional<TensorValue> & attention_mask) const {
    const QwenDecoderStackConfig & s = config_.stack;
    if (!input.valid() || input.shape.rank != 3 || input.shape.dims[2] != s.hidden_size) {
        throw std::runtime_error("QwenDecoderHiddenModule input shape must be [batch, steps, hidden]");
    }
    QwenDecoderStackOutputs o = QwenDecoderStackModule(s).build(ctx, input, positions,
                                                                QwenDecoderStackWeights{weights.layers}, state,
                                                                attention_mask);
    const TensorValue n = final_norm(ctx, o.hidden, s, weights.norm);
    const int64_t T = input.shape.dims[1];
    // The norm works on one step at a time, so slicing after it gives the same last step as
    // slicing before it would. The slice starts at T - 1 on axis 1 and is one step long.
    const TensorValue normed = config_.output_steps == QwenHiddenOutputSteps::AllSteps
                                   ? n
                                   : SliceModule(SliceConfig{1, T - 1, 1}).build(ctx, n);
    return {o.hidden, normed, std::move(o.state)};
}

// Runs one token through the layers against freshly made caches of cache_steps slots. The graph is
// needed because the copying cache update expands its copy nodes into it during the build; with
// DirectSetRows the layer requires cache_slot instead.
QwenDecoderHiddenStaticCacheOutputs QwenDecoderHiddenModule::build_static_cache_tail(
    ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input, const TensorValue & positions,
    const QwenDecoderHiddenWeights & weights, int64_t cache_steps, const TensorValue & attention_mask,
    const std::optional<TensorValue> & cache_slot) const {
    const QwenDecoderStackConfig & s = config_.stack;
    if (graph == nullptr) {
        throw std::runtime_error("QwenDecoderHiddenModule static-cache build requires a graph");
    }
    validate_steps(cache_steps, "QwenDecoderHiddenModule static-cache build");
    if (!input.valid() || input.shape.rank != 3 || input.shape.dims[2] != s.hidden_size) {
        throw std::runtime_error("QwenDecoderHiddenModule static-cache input shape must be [batch, steps, hidden]");
    }
    if (input.shape.dims[0] != 1 || input.shape.dims[1] != 1) {
        throw std::runtime_error("QwenDecoderHiddenModule static-cache build currently supports single-token decode");
    }
    // Must come before run_cached_layers, which loops over the weights: a short list would
    // otherwise build a shallower decoder without any error.
    if ((int64_t) weights.layers.size() != s.layers) {
        throw std::runtime_error("QwenDecoderHiddenWeights layer count does not match config");
    }
    CachedLayers r = run_cached_layers(
        ctx, config_, weights, input, 1, cache_steps,
        [&](const QwenDecoderLayerModule & layer, const TensorValue & h, const QwenDecoderLayerWeights & w,
            const TensorValue & k, const TensorValue & v) {
            return layer.build_with_static_cache_tail(ctx, graph, h, positions, w, k, v, cache_slot, attention_mask);
        });
    const TensorValue normed = final_norm(ctx, r.hidden, s, weights.norm);
    // The width given to the cache is one step of one layer, all key/value heads side by side: 2
    // heads of 64 make 128. The vectors are moved, so r.keys and r.values must not be read after
    // this.
    return {r.hidden, normed,
            runtime::TransformerKVCache(cache_steps, s.num_key_value_heads * s.head_dim, std::move(r.keys),
                                        std::move(r.values), cache_options(config_.static_cache_type))};
}

// The same path for B sequences that advance together, one token each. They share cache_slot and
// the number of cache steps; positions may still differ per sequence, which the batched layer
// build handles. cache_slot is not optional, since that layer build supports only DirectSetRows.
QwenDecoderHiddenBatchedStaticCacheOutputs QwenDecoderHiddenModule::build_static_cache_tail_batched(
    ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input, const TensorValue & positions,
    const QwenDecoderHiddenWeights & weights, int64_t cache_steps, const TensorValue & attention_mask,
    const TensorValue & cache_slot) const {
    const QwenDecoderStackConfig & s = config_.stack;
    if (graph == nullptr) {
        throw std::runtime_error("QwenDecoderHiddenModule batched static-cache build requires a graph");
    }
    validate_steps(cache_steps, "QwenDecoderHiddenModule batched static-cache build");
    if (!input.valid() || input.shape.rank != 3 || input.shape.dims[0] < 1 || input.shape.dims[1] != 1 ||
        input.shape.dims[2] != s.hidden_size) {
        throw std::runtime_error("QwenDecoderHiddenModule batched static-cache input shape must be [batch, 1, hidden]");
    }
    if ((int64_t) weights.layers.size() != s.layers) {
        throw std::runtime_error("QwenDecoderHiddenWeights layer count does not match config");
    }
    // The batch size comes from the input alone and sizes the caches, so a graph built for one
    // batch size cannot take another.
    const int64_t B = input.shape.dims[0];
    CachedLayers r = run_cached_layers(
        ctx, config_, weights, input, B, cache_steps,
        [&](const QwenDecoderLayerModule & layer, const TensorValue & h, const QwenDecoderLayerWeights & w,
            const TensorValue & k, const TensorValue & v) {
            return layer.build_with_static_cache_tail_batched(ctx, graph, h, positions, w, k, v, cache_slot,
                                                              attention_mask);
        });
    const TensorValue normed = final_norm(ctx, r.hidden, s, weights.norm);
    return {r.hidden, normed,
            runtime::TransformerBatchedKVCache(cache_steps, B, s.num_key_value_heads * s.head_dim, std::move(r.keys),
                                               std::move(r.values), cache_options(config_.static_cache_type))};
}

// logits_size is 0 by default, so a config that never sets it stops here and not later in the
// output head.
QwenCausalDecoderModule::QwenCausalDecoderModule(QwenCausalDecoderConfig config) : config_(std::move(config)) {
    if (config_.stack.hidden_size < 1 || config_.logits_size < 1) {
        throw std::runtime_error("QwenCausalDecoderConfig requires positive hidden and logits sizes");
    }
    if (config_.stack.layers < 1) {
        throw std::runtime_error("QwenCausalDecoderConfig requires a positive layer count");
    }
    if (!is_cache_type(config_.static_cache_type)) {
        throw std::runtime_error("QwenCausalDecoderConfig static cache type must be f32, f16, or bf16");
    }
}

// Passes on output_steps and static_cache_type, so the inner module slices and allocates as this
// config asks. Its constructor repeats the layer, size and type checks on values that have already
// passed.
QwenDecoderHiddenModule QwenCausalDecoderModule::hidden_module() const {
    return QwenDecoderHiddenModule({config_.stack, config_.output_steps, config_.static_cache_type});
}

// Maps normed states to logits and keeps their step count: after a LastStep build there is one row
// of logits per sequence, after AllSteps one per input step.
TensorValue QwenCausalDecoderModule::head(ModuleBuildContext & ctx, const TensorValue & normed,
                                          const QwenCausalDecoderWeights & w) const {
    TensorValue x = normed;
    // The cast node is added only when a type is configured and differs from the present one; an
    // unset option leaves the states as they are.
    if (config_.logits_input_type && *config_.logits_input_type != x.type) {
        x = wrap_tensor(dade_cast(ctx.dade, x.tensor, *config_.logits_input_type), x.shape, *config_.logits_input_type);
    }
    LinearConfig lc{config_.stack.hidden_size, config_.logits_size, config_.lm_head_use_bias,
                    (int32_t) config_.lm_head_precision, false};
    return LinearModule(lc).build(ctx, x, w.lm_head);
}

// Hidden build plus head. The input check repeats the one in the hidden module, but here it names
// this class in the error. Logits are made from normed and not from hidden, which has not been
// through the final norm.
QwenCausalDecoderOutputs QwenCausalDecoderModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                                        const TensorValue & positions,
                                                        const QwenCausalDecoderWeights & weights,
                                                        const std::optional<QwenDecoderStackState> & state,
                                                        const std::optional<TensorValue> & attention_mask) const {
    if (!input.valid() || input.shape.rank != 3 || input.shape.dims[2] != config_.stack.hidden_size) {
        throw std::runtime_error("QwenCausalDecoderModule input shape must be [batch, steps, hidden]");
    }
    QwenDecoderHiddenOutputs h =
        hidden_module().build(ctx, input, positions, {weights.layers, weights.norm}, state, attention_mask);
    const TensorValue logits = head(ctx, h.normed, weights);
    return {h.hidden, h.normed, logits, std::move(h.state)};
}

// The argument checks match those of the hidden module except for the layer count, which is left
// to it. Since they run first, a wrong call is reported under this class's name.
QwenCausalDecoderStaticCacheOutputs QwenCausalDecoderModule::build_static_cache_tail(
    ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input, const TensorValue & positions,
    const QwenCausalDecoderWeights & weights, int64_t cache_steps, const TensorValue & attention_mask,
    const std::optional<TensorValue> & cache_slot) const {
    if (graph == nullptr) {
        throw std::runtime_error("QwenCausalDecoderModule static-cache build requires a graph");
    }
    validate_steps(cache_steps, "QwenCausalDecoderModule static-cache build");
    if (!input.valid() || input.shape.rank != 3 || input.shape.dims[2] != config_.stack.hidden_size) {
        throw std::runtime_error("QwenCausalDecoderModule static-cache input shape must be [batch, steps, hidden]");
    }
    if (input.shape.dims[0] != 1 || input.shape.dims[1] != 1) {
        throw std::runtime_error("QwenCausalDecoderModule static-cache build currently supports single-token decode");
    }
    // The hidden module creates the caches and this method only adds the head, so the cache object
    // is moved through unchanged.
    QwenDecoderHiddenStaticCacheOutputs h = hidden_module().build_static_cache_tail(
        ctx, graph, input, positions, {weights.layers, weights.norm}, cache_steps, attention_mask, cache_slot);
    const TensorValue logits = head(ctx, h.normed, weights);
    return {h.hidden, h.normed, logits, std::move(h.cache)};
}

// The head needs no batched form: it works on the last dimension of [batch, 1, hidden] and gives
// [batch, 1, logits].
QwenCausalDecoderBatchedStaticCacheOutputs QwenCausalDecoderModule::build_static_cache_tail_batched(
    ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input, const TensorValue & positions,
    const QwenCausalDecoderWeights & weights, int64_t cache_steps, const TensorValue & attention_mask,
    const TensorValue & cache_slot) const {
    if (graph == nullptr) {
        throw std::runtime_error("QwenCausalDecoderModule batched static-cache build requires a graph");
    }
    validate_steps(cache_steps, "QwenCausalDecoderModule batched static-cache build");
    if (!input.valid() || input.shape.rank != 3 || input.shape.dims[0] < 1 || input.shape.dims[1] != 1 ||
        input.shape.dims[2] != config_.stack.hidden_size) {
        throw std::runtime_error("QwenCausalDecoderModule batched static-cache input shape must be [batch, 1, hidden]");
    }
    QwenDecoderHiddenBatchedStaticCacheOutputs h = hidden_module().build_static_cache_tail_batched(
        ctx, graph, input, positions, {weights.layers, weights.norm}, cache_steps, attention_mask, cache_slot);
    const TensorValue logits = head(ctx, h.normed, weights);
    return {h.hidden, h.normed, logits, std::move(h.cache)};
}

// The ids are int32 because that is the element type of the position tensor they are meant for. A
// prefill of 5 tokens from 0 gives 0 to 4; the next single step is steps 1, start 5.
std::vector<int32_t> qwen_position_ids(int64_t steps, int64_t start) {
    validate_steps(steps, "qwen_position_ids");
    std::vector<int32_t> ids((size_t) steps);
    for (int64_t i = 0; i < steps; i++) ids[(size_t) i] = (int32_t) (start + i);
    return ids;
}

// A prefill is a suffix with no prefix before it. For 3 steps the rows open 1, 2 and 3 keys, and
// the batch repeats this square. The checks are made here too so that an error carries this
// function's name.
std::vector<uint16_t> qwen_causal_prefill_mask_values(int64_t batch, int64_t steps) {
    if (batch < 1) {
        throw std::runtime_error("qwen_causal_prefill_mask_values requires positive batch size");
    }
    validate_steps(steps, "qwen_causal_prefill_mask_values");
    return qwen_causal_suffix_mask_values(batch, steps, 0);
}

// Masks new steps that follow prefix_steps cached ones. With 2 prefix steps and 2 new ones a row
// has 4 keys: the first query opens keys 0 to 2, the second 0 to 3, so each sees the prefix, the
// earlier new steps and itself.
std::vector<uint16_t> qwen_causal_suffix_mask_values(int64_t batch, int64_t steps, int64_t prefix_steps) {
    if (batch < 1) {
        throw std::runtime_error("qwen_causal_suffix_mask_values requires positive batch size");
    }
    validate_steps(steps, "qwen_causal_suffix_mask_values");
    if (prefix_steps < 0) {
        throw std::runtime_error("qwen_causal_suffix_mask_values requires non-negative prefix steps");
    }
    // Keys are counted from the start of the prefix, matching the layer build, which puts the
    // prefix in front of the new keys.
    const int64_t width = prefix_steps + steps;
    std::vector<uint16_t> m;
    m.reserve((size_t) (batch * steps * width));
    for (int64_t b = 0; b < batch; b++)
        for (int64_t i = 0; i < steps; i++)
            for (int64_t j = 0; j < width; j++) m.push_back(mask_bits(j <= prefix_steps + i));
    return m;
}

// The tensor needs room for batch x steps x steps values, which upload_mask checks; its dimensions
// are not compared, so the caller must have laid it out as batch, query, key.
void write_qwen_causal_prefill_mask(dade_tensor * tensor, int64_t batch, int64_t steps) {
    if (tensor == nullptr) {
        throw std::runtime_error("write_qwen_causal_prefill_mask requires a tensor");
    }
    upload_mask(tensor, qwen_causal_prefill_mask_values(batch, steps), "write_qwen_causal_prefill_mask");
}

void write_qwen_cached_step_mask(dade_tensor * tensor, std::vector<uint16_t> & scratch, int64_t cache_steps,
                                 int64_t visible_prefix, int64_t current_slot) {
    if (tensor == nullptr) {
        throw std::runtime_error("write_qwen_cached_step_mask requires a tensor");
    }
    validate_steps(cache_steps, "write_qwen_cached_step_mask");
    // A prefix equal to cache_steps is valid and opens the whole row; the slot below must be
    // strictly smaller, as it is used as an index.
    if (visible_prefix < 0 || visible_prefix > cache_steps) {
        throw std::runtime_error("write_qwen_cached_step_mask visible prefix is out of range");
    }
    if (current_slot < 0 || current_slot >= cache_steps) {
        throw std::runtime_error("write_qwen_cached_step_mask current slot is out of range");
    }
    // The size must be exact, because upload_mask takes its byte count from the vector. From the
    // second step on, resizing to the same length allocates nothing, and old values are
    // overwritten in full.
    scratch.resize((size_t) cache_steps);
    fill_step_row(scratch.data(), cache_steps, visible_prefix, current_slot);
    upload_mask(tensor, scratch, "write_qwen_cached_step_mask");
}

// One identical row per sequence: all of them share the visible prefix and the current slot.
// Sequences with prefixes of different length cannot be expressed with this writer.
void write_qwen_batched_cached_step_mask(dade_tensor * tensor, std::vector<uint16_t> & scratch, int64_t batch,
                                         int64_t cache_steps, int64_t visible_prefix, int64_t current_slot) {
    if (tensor == nullptr) {
        throw std::runtime_error("write_qwen_batched_cached_step_mask requires a tensor");
    }
    if (batch < 1) {
        throw std::runtime_error("write_qwen_batched_cached_step_mask requires positive batch size");
    }
    validate_steps(cache_steps, "write_qwen_batched_cached_step_mask");
    if (visible_prefix < 0 || visible_prefix > cache_steps) {
        throw std::runtime_error("write_qwen_batched_cached_step_mask visible prefix is out of range");
    }
    if (current_slot < 0 || current_slot >= cache_steps) {
        throw std::runtime_error("write_qwen_batched_cached_step_mask current slot is out of range");
    }
    scratch.resize((size_t) (batch * cache_steps));
    // Row b starts at b x cache_steps. With batch 2 and 4 slots the rows fill entries 0 to 3 and 4
    // to 7, which fits a [2, 1, 1, 4] mask.
    for (int64_t b = 0; b < batch; b++) fill_step_row(scratch.data() + b * cache_steps, cache_steps, visible_prefix, current_slot);
    upload_mask(tensor, scratch, "write_qwen_batched_cached_step_mask");
}

}  // namespace engine::modules
