// The causal decode runtime. Five graph slots, each a context, a graph, its
// memory and the handles of its inputs and outputs, keyed by the shape they
// were built for; a call whose shape matches reuses the slot and uploads
// only its variable inputs. The decode slots allocate every tensor of their
// context, the key/value caches included, in one backend buffer, cleared
// when allocated so that masked slots hold zeros rather than stale bytes
// (a hidden NaN times a zero weight would still be NaN). Every token id is
// checked against the embedding table before anything is uploaded.
#include "framework/modules/transformers/qwen_causal_decode_runtime.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "dade-alloc.h"
#include "framework/core/tensor_io.h"
#include "framework/debug/logging.h"
#include "framework/modules/layout.h"
#include "framework/modules/lookup.h"

namespace engine::modules {

using namespace engine::core;
using runtime::TransformerBatchedKVCache;
using runtime::TransformerBatchedKVState;
using runtime::TransformerKVCache;
using runtime::TransformerKVState;

namespace {

constexpr size_t kGraphNodes = 65536;
const uint16_t kOpen = dade_fp32_to_fp16(0.0f);
const uint16_t kShut = dade_fp32_to_fp16(-std::numeric_limits<float>::infinity());

enum class InputKind { None, Tokens, Embeddings };

struct DadeContextDeleter {
    void operator()(dade_context * c) const { dade_free(c); }
};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
               .count() /
           1e6;
}

std::vector<float> read_floats(dade_tensor * t) { return t ? read_tensor_float(t) : std::vector<float>{}; }

void read_into(dade_tensor * t, std::vector<float> & out) {
    if (t == nullptr) {
        out.clear();
        return;
    }
    read_tensor_float_into(t, out);
}

void upload_i32(const TensorValue & v, const std::vector<int32_t> & data) {
    if (v.tensor) write_tensor_i32(v, data);
}

void upload_mask(const TensorValue & v, const std::vector<uint16_t> & bits) {
    dade_backend_tensor_set(v.tensor, bits.data(), 0, bits.size() * sizeof(uint16_t));
}


void check_tokens(const int32_t * ids, size_t n, int64_t vocabulary) {
    for (size_t i = 0; i < n; i++) {
        if (ids[i] < 0 || ids[i] >= vocabulary) {
            throw std::runtime_error("QwenCausalDecodeRuntime token id " + std::to_string(ids[i]) +
                                     " is outside the vocabulary of " + std::to_string(vocabulary));
        }
    }
}

struct Slot {
    std::unique_ptr<dade_context, DadeContextDeleter> ctx;
    dade_cgraph * graph = nullptr;
    dade_gallocr_t galloc = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    TensorValue input, positions, mask, cache_row, ids, last_row;
    dade_tensor * logits = nullptr;
    dade_tensor * hidden = nullptr;
    std::vector<dade_tensor *> keys, values;
    std::vector<int32_t> host_positions, host_rows;
    std::vector<uint16_t> host_mask;
    InputKind kind = InputKind::None;
    int64_t steps = 0, batch = 0, capacity = 0;
    bool into_decode = false, variable = false;

    bool built() const { return graph != nullptr; }
};

// What a decoder build hands the runtime.
struct Decoded {
    TensorValue logits;  // invalid in Hidden mode
    TensorValue normed;
    QwenDecoderStackState state;
};

}  // namespace

std::vector<uint16_t> qwen_runtime_prefill_mask_values(const QwenCausalDecodeRuntimeConfig & config, int64_t batch,
                                                       int64_t steps) {
    if (config.sliding_window == 0) {
        return qwen_causal_prefill_mask_values(batch, steps);
    }
    if (batch < 1) throw std::runtime_error("QwenCausalDecodeRuntime sliding prefill mask requires positive batch size");
    if (steps < 1) throw std::runtime_error("QwenCausalDecodeRuntime sliding prefill mask requires positive steps");
    const int64_t W = config.sliding_window;
    std::vector<uint16_t> m;
    m.reserve((size_t) (batch * steps * steps));
    for (int64_t b = 0; b < batch; b++)
        for (int64_t j = 0; j < steps; j++)
            for (int64_t c = 0; c < steps; c++) m.push_back(c >= std::max<int64_t>(0, j - W + 1) && c <= j ? kOpen : kShut);
    return m;
}

uint64_t qwen_decoder_graph_arena_bound(int64_t layers) {
    const uint64_t records = 128 * uint64_t(std::max<int64_t>(layers, 0)) + 256;
    return uint64_t(dade_graph_overhead_custom(kGraphNodes, false)) + records * dade_tensor_overhead();
}

struct QwenCausalDecodeRuntime::Impl {
    dade_backend_t backend = nullptr;
    BackendType backend_type = BackendType::cpu;
    int threads = 1;
    QwenCausalDecodeRuntimeConfig config;
    QwenCausalDecodeRuntimeWeights weights;
    Slot prefill, batched_prefill, block, decode, batched_decode;
    std::optional<TransformerKVCache> cache;
    std::optional<TransformerBatchedKVCache> batched_cache;

    const QwenDecoderStackConfig & stack() const { return config.decoder.stack; }
    int64_t hidden_size() const { return stack().hidden_size; }
    int64_t row_elems() const { return stack().num_key_value_heads * stack().head_dim; }
    bool logits_mode() const { return config.output == QwenCausalDecodeOutput::Logits; }
    bool hidden_out() const { return config.read_back_hidden || !logits_mode(); }
    bool rounding() const { return config.readback_rounding && config.readback_rounding_type == DADE_TYPE_BF16; }
    std::string key(const char * suffix) const { return config.name + suffix; }

    QwenCausalDecoderWeights causal_weights() const {
        if (!weights.lm_head) {
            throw std::runtime_error("QwenCausalDecodeRuntime logits mode requires lm_head weights");
        }
        return {weights.layers, weights.final_norm, *weights.lm_head};
    }
    QwenDecoderHiddenModule hidden_module() const {
        return QwenDecoderHiddenModule({stack(), config.decoder.output_steps, config.decoder.static_cache_type});
    }
    int64_t vocabulary() const { return weights.token_embedding.shape.dims[0]; }

    void release(Slot & s) {
        if (s.graph) {
            release_backend_graph_resources(backend_type, backend, s.graph, config.clear_backend_graphs_on_release);
        }
        if (s.galloc) dade_gallocr_free(s.galloc);
        if (s.buffer) dade_backend_buffer_free(s.buffer);
        s = Slot{};
    }
    void release_prefill() { release(prefill); }
    void release_block() { release(block); }
    void release_decode() {
        release_block();
        if (prefill.into_decode) release_prefill();
        release(decode);
        cache.reset();
    }
    void release_batched_decode() {
        release(batched_decode);
        batched_cache.reset();
    }
    void release_all() {
        release_prefill();
        release_decode();
        release(batched_prefill);
        release_batched_decode();
    }

    ModuleBuildContext open(Slot & s, uint64_t arena, const char * failure) {
        const uint64_t needed = qwen_decoder_graph_arena_bound(stack().layers);
        if (arena < needed) {
            const std::string which = &s == &decode || &s == &batched_decode ? "decode" : "prefill";
            throw QwenGraphArenaTooSmall("QwenCausalDecodeRuntime " + which + " graph arena of " +
                                             std::to_string(arena) + " bytes is below the " + std::to_string(needed) +
                                             " bytes a graph of " + std::to_string(stack().layers) + " layers may need",
                                         which, arena, needed);
        }
        dade_init_params p = {(size_t) arena, nullptr, true};
        s.ctx.reset(dade_init(p));
        if (!s.ctx) throw std::runtime_error(failure);
        ModuleBuildContext b;
        b.dade = s.ctx.get();
        b.label = config.name.c_str();
        b.backend_type = backend_type;
        return b;
    }

    TensorValue input_tensor(ModuleBuildContext & b, Slot & s, InputKind kind, int64_t B, int64_t T) {
        if (kind == InputKind::Tokens) {
            s.input = make_tensor(b, DADE_TYPE_I32, TensorShape::from_dims({B * T}));
            dade_set_input(s.input.tensor);
            const TensorValue rows = EmbeddingModule({vocabulary(), hidden_size()}).build(b, s.input, weights.token_embedding);
            return reshape_tensor(b, ensure_backend_addressable_layout(b, rows), TensorShape::from_dims({B, T, hidden_size()}));
        }
        s.input = make_tensor(b, DADE_TYPE_F32, TensorShape::from_dims({B, T, hidden_size()}));
        dade_set_input(s.input.tensor);
        return s.input;
    }

    TensorValue input_of(ModuleBuildContext & b, dade_type type, std::initializer_list<int64_t> dims) {
        TensorValue v = make_tensor(b, type, TensorShape::from_dims(dims));
        dade_set_input(v.tensor);
        return v;
    }

    Decoded apply_plain(ModuleBuildContext & b, const TensorValue & x, const TensorValue & pos, const TensorValue & mask) {
        if (logits_mode()) {
            QwenCausalDecoderOutputs o = QwenCausalDecoderModule(config.decoder).build(b, x, pos, causal_weights(),
                                                                                       std::nullopt, mask);
            return {o.logits, o.normed, std::move(o.state)};
        }
        QwenDecoderHiddenOutputs o =
            hidden_module().build(b, x, pos, {weights.layers, weights.final_norm}, std::nullopt, mask);
        return {TensorValue{}, o.normed, std::move(o.state)};
    }

    // The logits of the configured ids only, in their order, per position.
    TensorValue compact_logits(ModuleBuildContext & b, Slot & s, const TensorValue & logits) {
        const int64_t V = config.decoder.logits_size;
        if (logits.shape.last_dim() != V) {
            throw std::runtime_error("QwenCausalDecodeRuntime compact logits requires logits on the last dimension");
        }
        const int64_t R = logits.shape.prefix_elements(), n = (int64_t) config.compact_logits_token_ids.size();
        dade_context * d = b.dade;
        dade_tensor * m = dade_reshape_2d(d, ensure_backend_addressable_layout(b, logits).tensor, V, R);
        dade_tensor * t = dade_cont(d, dade_transpose(d, m));             // [V rows of R]
        dade_tensor * picked = dade_get_rows(d, t, s.ids.tensor);          // [n rows of R]
        dade_tensor * back = dade_cont(d, dade_transpose(d, picked));      // [R rows of n]
        return reshape_tensor(b, wrap_tensor(back, TensorShape::from_dims({R, n}), DADE_TYPE_F32),
                              logits.shape.with_last_dim(n));
    }

    dade_tensor * output_copy(ModuleBuildContext & b, const TensorValue & v) {
        dade_tensor * o = dade_cont(b.dade, v.tensor);
        dade_set_output(o);
        return o;
    }

    // Logits (through the compact readback) and hidden outputs of a graph.
    void make_outputs(ModuleBuildContext & b, Slot & s, const TensorValue & logits, const TensorValue & normed) {
        if (logits_mode()) {
            s.logits = output_copy(b, config.compact_logits_token_ids.empty() ? logits : compact_logits(b, s, logits));
        }
        if (hidden_out()) s.hidden = output_copy(b, normed);
    }
    void make_ids(ModuleBuildContext & b, Slot & s) {
        if (!config.compact_logits_token_ids.empty()) {
            s.ids = input_of(b, DADE_TYPE_I32, {(int64_t) config.compact_logits_token_ids.size()});
        }
    }
    void expand_outputs(Slot & s) {
        if (s.logits) dade_build_forward_expand(s.graph, s.logits);
        if (s.hidden) dade_build_forward_expand(s.graph, s.hidden);
    }
    void allocate_graph(Slot & s, bool reserve, const char * failure) {
        s.galloc = dade_gallocr_new(dade_backend_get_default_buffer_type(backend));
        if (s.galloc == nullptr || (reserve && !dade_gallocr_reserve(s.galloc, s.graph)) ||
            !dade_gallocr_alloc_graph(s.galloc, s.graph)) {
            throw std::runtime_error(failure);
        }
    }
    // Decode graphs: every tensor of the context in one buffer, zeroed, so the
    // caches start as zeros whatever the allocator hands out.
    void allocate_context(Slot & s, const char * failure) {
        s.buffer = dade_backend_alloc_ctx_tensors(s.ctx.get(), backend);
        if (s.buffer == nullptr) throw std::runtime_error(failure);
        dade_backend_buffer_clear(s.buffer, 0);
    }

    dade_status compute(Slot & s) {
        set_backend_threads(backend, threads);
        const dade_status st = dade_backend_graph_compute(backend, s.graph);
        dade_backend_synchronize(backend);
        return st;
    }

    void upload_input(Slot & s, const int32_t * tokens, const float * values, size_t count) {
        if (s.kind == InputKind::Tokens) {
            write_tensor_i32(s.input, tokens, count);
        } else {
            write_tensor_f32(s.input, values, count);
        }
    }

    std::vector<float> read_hidden(Slot & s) {
        std::vector<float> h = read_floats(s.hidden);
        if (rounding()) round_f32_to_bf16_in_place(h);
        return h;
    }

    // ---- prefill ----

    void build_prefill(InputKind kind, int64_t steps, bool into_decode) {
        const auto start = std::chrono::steady_clock::now();
        if (into_decode) {
            if (!decode.built() || !cache) {
                throw std::runtime_error("QwenCausalDecodeRuntime prefill-to-decode requires an initialized decode graph");
            }
            if (decode.capacity < steps) {
                throw std::runtime_error("QwenCausalDecodeRuntime prefill-to-decode exceeds decode cache capacity");
            }
        }
        Slot & s = prefill;
        ModuleBuildContext b = open(s, config.prefill_graph_arena_bytes,
                                    "failed to initialize QwenCausalDecodeRuntime prefill graph context");
        const TensorValue x = input_tensor(b, s, kind, 1, steps);
        s.positions = input_of(b, DADE_TYPE_I32, {steps});
        s.mask = input_of(b, DADE_TYPE_F16, {1, 1, steps, steps});
        Decoded d = apply_plain(b, x, s.positions, s.mask);
        make_ids(b, s);
        if (into_decode) s.graph = dade_new_graph_custom(b.dade, kGraphNodes, false);
        const int64_t G = stack().num_key_value_heads, D = stack().head_dim;
        for (size_t i = 0; i < d.state.layers.size(); i++) {
            const auto & l = d.state.layers[i];
            if (!l.key || !l.value) throw std::runtime_error("QwenCausalDecodeRuntime prefill decoder did not return K/V state");
            if (into_decode) {
                dade_tensor * k = l.key->tensor;
                dade_tensor * v = l.value->tensor;
                if (rounding() && backend_type != BackendType::metal) {
                    k = dade_round_bf16(b.dade, k);
                    v = dade_round_bf16(b.dade, v);
                }
                const TensorValue & kc = cache->key_tensor(i);
                const TensorValue & vc = cache->value_tensor(i);
                const TensorValue kv = runtime::view_transformer_kv_cache_steps(
                    b, kc, 0, steps, G, D, "QwenCausalDecodeRuntime prefill key cache", kc.type);
                const TensorValue vv = runtime::view_transformer_kv_cache_steps(
                    b, vc, 0, steps, G, D, "QwenCausalDecodeRuntime prefill value cache", vc.type);
                dade_build_forward_expand(s.graph, dade_cpy(b.dade, k, kv.tensor));
                dade_build_forward_expand(s.graph, dade_cpy(b.dade, v, vv.tensor));
            } else {
                s.keys.push_back(output_copy(b, *l.key));
                s.values.push_back(output_copy(b, *l.value));
            }
        }
        make_outputs(b, s, d.logits, d.normed);
        if (!into_decode) {
            s.graph = dade_new_graph_custom(b.dade, kGraphNodes, false);
            for (dade_tensor * k : s.keys) dade_build_forward_expand(s.graph, k);
            for (dade_tensor * v : s.values) dade_build_forward_expand(s.graph, v);
        }
        expand_outputs(s);
        allocate_graph(s, true, "failed to allocate QwenCausalDecodeRuntime prefill graph");
        s.host_positions = qwen_position_ids(steps, 0);
        s.host_mask = qwen_runtime_prefill_mask_values(config, 1, steps);
        s.kind = kind;
        s.steps = steps;
        s.into_decode = into_decode;
        debug::timing_log_scalar(key(".prefill.graph.build_ms"), elapsed_ms(start));
        debug::trace_log_scalar(key(".prefill.steps"), steps);
    }

    void ensure_prefill(InputKind kind, int64_t steps, bool into_decode) {
        if (prefill.built() && prefill.kind == kind && prefill.steps == steps && prefill.into_decode == into_decode) {
            debug::trace_log_scalar(key(".prefill.steps"), steps);
            return;
        }
        release_prefill();
        build_prefill(kind, steps, into_decode);
    }

    void run_prefill_graph(Slot & s, const char * failure) {
        upload_i32(s.positions, s.host_positions);
        upload_mask(s.mask, s.host_mask);
        upload_i32(s.ids, config.compact_logits_token_ids);
        if (compute(s) != DADE_STATUS_SUCCESS) throw std::runtime_error(failure);
    }

    QwenCausalPrefillResult run_prefill() {
        Slot & s = prefill;
        if (s.into_decode) throw std::runtime_error("QwenCausalDecodeRuntime prefill graph populates decode cache");
        run_prefill_graph(s, "QwenCausalDecodeRuntime prefill graph compute failed");
        QwenCausalPrefillResult r;
        r.logits = read_floats(s.logits);
        r.hidden = read_hidden(s);
        r.kv_state.current_end = s.steps;
        for (size_t i = 0; i < s.keys.size(); i++) {
            runtime::KVLayerState l;
            l.valid_steps = s.steps;
            l.keys = read_floats(s.keys[i]);
            l.values = read_floats(s.values[i]);
            if (rounding()) {
                round_f32_to_bf16_in_place(l.keys);
                round_f32_to_bf16_in_place(l.values);
            }
            r.kv_state.layers.push_back(std::move(l));
        }
        return r;
    }

    // ---- batched prefill ----

    void build_batched_prefill(InputKind kind, int64_t batch, int64_t steps) {
        const auto start = std::chrono::steady_clock::now();
        Slot & s = batched_prefill;
        ModuleBuildContext b = open(s, config.prefill_graph_arena_bytes,
                                    "failed to initialize QwenCausalDecodeRuntime batched prefill graph context");
        const TensorValue x = input_tensor(b, s, kind, batch, steps);
        s.positions = input_of(b, DADE_TYPE_I32, {steps});
        s.mask = input_of(b, DADE_TYPE_F16, {batch, 1, steps, steps});
        Decoded d = apply_plain(b, x, s.positions, s.mask);
        make_ids(b, s);
        for (const auto & l : d.state.layers) {
            if (!l.key || !l.value) {
                throw std::runtime_error("QwenCausalDecodeRuntime batched prefill decoder did not return K/V state");
            }
            s.keys.push_back(output_copy(b, *l.key));
            s.values.push_back(output_copy(b, *l.value));
        }
        make_outputs(b, s, d.logits, d.normed);
        s.graph = dade_new_graph_custom(b.dade, kGraphNodes, false);
        for (dade_tensor * k : s.keys) dade_build_forward_expand(s.graph, k);
        for (dade_tensor * v : s.values) dade_build_forward_expand(s.graph, v);
        expand_outputs(s);
        allocate_graph(s, true, "failed to allocate QwenCausalDecodeRuntime batched prefill graph");
        s.host_positions = qwen_position_ids(steps, 0);
        s.host_mask = qwen_runtime_prefill_mask_values(config, batch, steps);
        s.kind = kind;
        s.batch = batch;
        s.steps = steps;
        debug::timing_log_scalar(key(".batched_prefill.graph.build_ms"), elapsed_ms(start));
    }

    QwenCausalBatchedPrefillResult batched_prefill_run(InputKind kind, int64_t batch, int64_t steps,
                                                       const int32_t * tokens, const float * values, size_t count) {
        Slot & s = batched_prefill;
        if (!(s.built() && s.kind == kind && s.batch == batch && s.steps == steps)) {
            release(s);
            build_batched_prefill(kind, batch, steps);
        }
        upload_input(s, tokens, values, count);
        run_prefill_graph(s, "QwenCausalDecodeRuntime batched prefill graph compute failed");
        QwenCausalBatchedPrefillResult r;
        r.logits = read_floats(s.logits);
        r.hidden = read_hidden(s);
        r.kv_state.batch_size = batch;
        r.kv_state.current_end = steps;
        for (size_t i = 0; i < s.keys.size(); i++) {
            runtime::BatchedKVLayerState l;
            l.valid_steps = steps;
            l.keys = read_floats(s.keys[i]);
            l.values = read_floats(s.values[i]);
            if (rounding()) {
                round_f32_to_bf16_in_place(l.keys);
                round_f32_to_bf16_in_place(l.values);
            }
            r.kv_state.layers.push_back(std::move(l));
        }
        return r;
    }

    // ---- single-sequence decode ----

    void build_decode(InputKind kind, int64_t capacity) {
        const auto start = std::chrono::steady_clock::now();
        Slot & s = decode;
        ModuleBuildContext b = open(s, config.decode_graph_arena_bytes,
                                    "failed to initialize QwenCausalDecodeRuntime decode graph context");
        const TensorValue x = input_tensor(b, s, kind, 1, 1);
        s.positions = input_of(b, DADE_TYPE_I32, {1});
        s.cache_row = input_of(b, DADE_TYPE_I32, {1});
        s.mask = input_of(b, DADE_TYPE_F16, {1, 1, 1, capacity});
        s.graph = dade_new_graph_custom(b.dade, kGraphNodes, false);
        TensorValue logits, normed;
        if (logits_mode()) {
            QwenCausalDecoderStaticCacheOutputs o = QwenCausalDecoderModule(config.decoder)
                                                        .build_static_cache_tail(b, s.graph, x, s.positions,
                                                                                 causal_weights(), capacity, s.mask,
                                                                                 s.cache_row);
            logits = o.logits;
            normed = o.normed;
            cache.emplace(std::move(o.cache));
        } else {
            QwenDecoderHiddenStaticCacheOutputs o = hidden_module().build_static_cache_tail(
                b, s.graph, x, s.positions, {weights.layers, weights.final_norm}, capacity, s.mask, s.cache_row);
            normed = o.normed;
            cache.emplace(std::move(o.cache));
        }
        make_ids(b, s);
        make_outputs(b, s, logits, normed);
        expand_outputs(s);
        allocate_context(s, "failed to allocate QwenCausalDecodeRuntime decode graph");
        upload_i32(s.ids, config.compact_logits_token_ids);
        s.host_mask.assign((size_t) capacity, kShut);
        s.capacity = capacity;
        s.kind = kind;
        debug::timing_log_scalar(key(".decode.graph.build_ms"), elapsed_ms(start));
        debug::trace_log_scalar(key(".decode.cache_steps"), capacity);
    }

    void ensure_decode(InputKind kind, int64_t capacity) {
        if (decode.built() && decode.kind == kind && decode.capacity >= capacity) {
            debug::trace_log_scalar(key(".decode.cache_steps"), capacity);
            return;
        }
        release_decode();
        build_decode(kind, capacity);
    }

    void begin_decode_mask() {
        if (config.sliding_window != 0) return;
        Slot & s = decode;
        if (!s.mask.tensor) throw std::runtime_error("QwenCausalDecodeRuntime decode attention mask is not initialized");
        s.host_mask.assign((size_t) s.capacity, kShut);
        const int64_t open = std::min(s.capacity, cache->valid_steps());
        std::fill(s.host_mask.begin(), s.host_mask.begin() + open, kOpen);
        upload_mask(s.mask, s.host_mask);
    }

    void write_step_mask(int64_t steps, int64_t visible, int64_t row, int64_t position) {
        Slot & s = decode;
        if (config.sliding_window == 0) {
            write_qwen_cached_step_mask(s.mask.tensor, s.host_mask, steps, visible, row);
            return;
        }
        if (!s.mask.tensor) throw std::runtime_error("QwenCausalDecodeRuntime sliding cached mask requires a tensor");
        if (steps < 1) throw std::runtime_error("QwenCausalDecodeRuntime sliding cached mask requires positive steps");
        if (visible > steps) {
            throw std::runtime_error("QwenCausalDecodeRuntime sliding cached mask visible prefix is out of range");
        }
        if (row < 0 || row >= steps) {
            throw std::runtime_error("QwenCausalDecodeRuntime sliding cached mask current slot is out of range");
        }
        s.host_mask.assign((size_t) steps, kShut);
        for (int64_t c = std::max<int64_t>(0, position - config.sliding_window + 1); c < visible; c++) {
            s.host_mask[(size_t) c] = kOpen;
        }
        s.host_mask[(size_t) row] = kOpen;
        upload_mask(s.mask, s.host_mask);
    }

    void check_decode(InputKind kind) {
        if (!decode.built() || !cache) throw std::runtime_error("QwenCausalDecodeRuntime decode graph has not been started");
        if (decode.kind != kind) {
            throw std::runtime_error(kind == InputKind::Tokens ? "QwenCausalDecodeRuntime decode graph expects embeddings"
                                                               : "QwenCausalDecodeRuntime decode graph expects tokens");
        }
    }

    // The step after its input is uploaded; incremental writes only the new
    // row's mask value (full causal attention over a current device mask).
    void run_decode_step(bool incremental, QwenCausalDecodeStepResult & r) {
        Slot & s = decode;
        const int64_t C = s.capacity, valid = cache->valid_steps(), end = cache->current_end();
        if (valid >= C) throw std::runtime_error("QwenCausalDecodeRuntime decode cache exhausted");
        const int32_t pos = (int32_t) end, row = (int32_t) valid;
        write_tensor_i32(s.positions, &pos, 1);
        write_tensor_i32(s.cache_row, &row, 1);
        if (incremental && config.sliding_window == 0) {
            s.host_mask.resize((size_t) C, kShut);
            s.host_mask[(size_t) row] = kOpen;
            dade_backend_tensor_set(s.mask.tensor, &s.host_mask[(size_t) row], (size_t) row * sizeof(uint16_t),
                                    sizeof(uint16_t));
        } else {
            write_step_mask(C, valid, valid, end);
        }
        if (compute(s) != DADE_STATUS_SUCCESS) throw std::runtime_error("QwenCausalDecodeRuntime decode graph compute failed");
        read_into(s.logits, r.logits);
        read_into(s.hidden, r.hidden);
        if (rounding()) round_f32_to_bf16_in_place(r.hidden);
        cache->advance_after_direct_append(1);
    }

    // ---- batched decode ----

    void build_batched_decode(InputKind kind, int64_t batch, int64_t capacity, bool variable) {
        const auto start = std::chrono::steady_clock::now();
        if (batch < 1) throw std::runtime_error("QwenCausalDecodeRuntime batched decode requires positive batch size");
        if (stack().static_cache_update != QwenStaticCacheUpdate::DirectSetRows) {
            throw std::runtime_error("QwenCausalDecodeRuntime batched decode supports only DirectSetRows cache update");
        }
        Slot & s = batched_decode;
        ModuleBuildContext b = open(s, config.decode_graph_arena_bytes,
                                    "failed to initialize QwenCausalDecodeRuntime batched decode graph context");
        const TensorValue x = input_tensor(b, s, kind, batch, 1);
        s.positions = input_of(b, DADE_TYPE_I32, {variable ? batch : 1});
        s.cache_row = input_of(b, DADE_TYPE_I32, {batch});
        s.mask = input_of(b, DADE_TYPE_F16, {batch, 1, 1, capacity});
        s.graph = dade_new_graph_custom(b.dade, kGraphNodes, false);
        TensorValue logits, normed;
        if (logits_mode()) {
            QwenCausalDecoderBatchedStaticCacheOutputs o =
                QwenCausalDecoderModule(config.decoder)
                    .build_static_cache_tail_batched(b, s.graph, x, s.positions, causal_weights(), capacity, s.mask,
                                                     s.cache_row);
            logits = o.logits;
            normed = o.normed;
            batched_cache.emplace(std::move(o.cache));
        } else {
            QwenDecoderHiddenBatchedStaticCacheOutputs o = hidden_module().build_static_cache_tail_batched(
                b, s.graph, x, s.positions, {weights.layers, weights.final_norm}, capacity, s.mask, s.cache_row);
            normed = o.normed;
            batched_cache.emplace(std::move(o.cache));
        }
        make_ids(b, s);
        make_outputs(b, s, logits, normed);
        expand_outputs(s);
        allocate_context(s, "failed to allocate QwenCausalDecodeRuntime batched decode graph");
        upload_i32(s.ids, config.compact_logits_token_ids);
        s.host_mask.assign((size_t) (batch * capacity), kShut);
        s.host_rows.assign((size_t) batch, 0);
        s.batch = batch;
        s.capacity = capacity;
        s.kind = kind;
        s.variable = variable;
        debug::timing_log_scalar(key(".batched_decode.graph.build_ms"), elapsed_ms(start));
    }

    void start_batched(InputKind kind, const TransformerBatchedKVState & state, int64_t capacity) {
        if (capacity < 1) throw std::runtime_error("QwenCausalDecodeRuntime batched decode requires positive cache capacity");
        const bool variable = !state.current_end_by_batch.empty() || !state.valid_steps_by_batch.empty();
        Slot & s = batched_decode;
        if (!s.built() || s.kind != kind || s.capacity < capacity || s.batch != state.batch_size ||
            s.variable != variable) {
            release_batched_decode();
            build_batched_decode(kind, state.batch_size, capacity, variable);
        }
        batched_cache->import_state(state);
    }

    void check_batched(InputKind kind) {
        if (!batched_decode.built() || !batched_cache) {
            throw std::runtime_error("QwenCausalDecodeRuntime batched decode graph has not been started");
        }
        if (batched_decode.kind != kind) {
            throw std::runtime_error(kind == InputKind::Tokens
                                         ? "QwenCausalDecodeRuntime batched decode graph expects tokens"
                                         : "QwenCausalDecodeRuntime batched decode graph expects embeddings");
        }
    }

    QwenCausalDecodeStepResult run_batched_step() {
        Slot & s = batched_decode;
        TransformerBatchedKVCache & c = *batched_cache;
        const int64_t B = s.batch, C = s.capacity, W = config.sliding_window;
        if (c.valid_steps() >= C) throw std::runtime_error("QwenCausalDecodeRuntime batched decode cache exhausted");
        if (s.variable) {
            const auto & ends = c.current_end_by_batch();
            const auto & valid = c.valid_steps_by_batch();
            if ((int64_t) ends.size() != B || (int64_t) valid.size() != B) {
                throw std::runtime_error("QwenCausalDecodeRuntime variable batched decode state is incomplete");
            }
            s.host_positions.assign((size_t) B, 0);
            for (int64_t b = 0; b < B; b++) {
                s.host_positions[(size_t) b] = (int32_t) ends[(size_t) b];
                s.host_rows[(size_t) b] = (int32_t) (b * C + valid[(size_t) b]);
            }
            write_tensor_i32(s.positions, s.host_positions);
            if (!s.mask.tensor) throw std::runtime_error("QwenCausalDecodeRuntime variable batched cached mask requires a tensor");
            if ((int64_t) s.host_rows.size() != B) {
                throw std::runtime_error("QwenCausalDecodeRuntime variable batched cached mask shape mismatch");
            }
            s.host_mask.assign((size_t) (B * C), kShut);
            for (int64_t b = 0; b < B; b++) {
                const int64_t v = valid[(size_t) b], slot = s.host_rows[(size_t) b] - b * C;
                if (v < 0 || v > C || slot < 0 || slot >= C) {
                    throw std::runtime_error("QwenCausalDecodeRuntime variable batched cached mask row range is invalid");
                }
                const int64_t lo = W > 0 ? std::max<int64_t>(0, ends[(size_t) b] - W + 1) : 0;
                for (int64_t col = lo; col < v; col++) s.host_mask[(size_t) (b * C + col)] = kOpen;
                s.host_mask[(size_t) (b * C + slot)] = kOpen;
            }
            upload_mask(s.mask, s.host_mask);
        } else {
            const int64_t valid = c.valid_steps(), end = c.current_end();
            const int32_t pos = (int32_t) end;
            write_tensor_i32(s.positions, &pos, 1);
            for (int64_t b = 0; b < B; b++) s.host_rows[(size_t) b] = (int32_t) (b * C + valid);
            if (W == 0) {
                write_qwen_batched_cached_step_mask(s.mask.tensor, s.host_mask, B, C, valid, valid);
            } else {
                s.host_mask.assign((size_t) (B * C), kShut);
                for (int64_t b = 0; b < B; b++) {
                    for (int64_t col = std::max<int64_t>(0, end - W + 1); col < valid; col++) {
                        s.host_mask[(size_t) (b * C + col)] = kOpen;
                    }
                    s.host_mask[(size_t) (b * C + valid)] = kOpen;
                }
                upload_mask(s.mask, s.host_mask);
            }
        }
        write_tensor_i32(s.cache_row, s.host_rows);
        if (compute(s) != DADE_STATUS_SUCCESS) {
            throw std::runtime_error("QwenCausalDecodeRuntime batched decode graph compute failed");
        }
        QwenCausalDecodeStepResult r;
        r.logits = read_floats(s.logits);
        r.hidden = read_hidden(s);
        c.advance_after_direct_append(1);
        return r;
    }

    // ---- block prefill ----

    void build_block(int64_t B) {
        const auto start = std::chrono::steady_clock::now();
        Slot & s = block;
        ModuleBuildContext b = open(s, config.prefill_graph_arena_bytes, "Qwen chunked prefill context allocation failed");
        const int64_t C = decode.capacity, E = hidden_size();
        s.input = input_of(b, DADE_TYPE_F32, {1, B, E});
        s.positions = input_of(b, DADE_TYPE_I32, {B});
        s.mask = input_of(b, DADE_TYPE_F16, {1, 1, B, C});
        s.last_row = input_of(b, DADE_TYPE_I32, {1});
        s.graph = dade_new_graph_custom(b.dade, kGraphNodes, false);
        const QwenDecoderLayerModule layer(qwen_decoder_layer_config_from_stack(stack()));
        TensorValue h = s.input;
        for (size_t i = 0; i < weights.layers.size(); i++) {
            h = layer.build_with_static_cache_block(b, s.graph, h, s.positions, weights.layers[i], cache->key_tensor(i),
                                                    cache->value_tensor(i), s.positions, s.mask)
                    .hidden;
        }
        const TensorValue rows = reshape_tensor(b, ensure_backend_addressable_layout(b, h), TensorShape::from_dims({B, E}));
        const TensorValue last = wrap_tensor(dade_get_rows(b.dade, rows.tensor, s.last_row.tensor),
                                             TensorShape::from_dims({1, E}), DADE_TYPE_F32);
        const TensorValue normed =
            RMSNormModule(NormConfig{E, stack().rms_norm_eps, weights.final_norm.weight.has_value(), false, false})
                .build(b, reshape_tensor(b, last, TensorShape::from_dims({1, 1, E})), weights.final_norm);
        if (hidden_out()) s.hidden = output_copy(b, normed);
        if (logits_mode()) {
            const QwenCausalDecoderWeights w = causal_weights();
            TensorValue x = normed;
            const auto & t = config.decoder.logits_input_type;
            if (t && *t != x.type) x = wrap_tensor(dade_cast(b.dade, x.tensor, *t), x.shape, *t);
            LinearConfig lc{E, config.decoder.logits_size, config.decoder.lm_head_use_bias,
                            (int32_t) config.decoder.lm_head_precision, false};
            s.logits = output_copy(b, LinearModule(lc).build(b, x, w.lm_head));
        }
        expand_outputs(s);
        allocate_graph(s, false, "Qwen chunked prefill graph allocation failed");
        s.steps = B;
        debug::timing_log_scalar(key(".block_prefill.graph.build_ms"), elapsed_ms(start));
    }
};

QwenCausalDecodeRuntime::QwenCausalDecodeRuntime(ExecutionContext & exec, QwenCausalDecodeRuntimeConfig config,
                                                 QwenCausalDecodeRuntimeWeights weights)
    : impl_(std::make_unique<Impl>()) {
    Impl & m = *impl_;
    m.backend = exec.backend();
    m.backend_type = exec.backend_type();
    m.threads = std::max(1, exec.config().threads);
    m.config = std::move(config);
    m.weights = std::move(weights);
    const QwenCausalDecodeRuntimeConfig & c = m.config;
    if (c.prefill_graph_arena_bytes == 0 || c.decode_graph_arena_bytes == 0) {
        throw std::runtime_error("QwenCausalDecodeRuntime requires positive graph arena sizes");
    }
    if (c.decoder.stack.hidden_size < 1) throw std::runtime_error("QwenCausalDecodeRuntime requires positive hidden size");
    if (c.output == QwenCausalDecodeOutput::Logits && c.decoder.logits_size < 1) {
        throw std::runtime_error("QwenCausalDecodeRuntime logits mode requires positive logits size");
    }
    if (c.readback_rounding && c.readback_rounding_type != DADE_TYPE_BF16) {
        throw std::runtime_error("QwenCausalDecodeRuntime readback rounding currently supports only bf16");
    }
    if (!c.compact_logits_token_ids.empty()) {
        if (c.output != QwenCausalDecodeOutput::Logits) {
            throw std::runtime_error("QwenCausalDecodeRuntime compact logits readback requires logits mode");
        }
        for (int32_t id : c.compact_logits_token_ids) {
            if (id < 0 || id >= c.decoder.logits_size) {
                throw std::runtime_error("QwenCausalDecodeRuntime compact logits token id is outside logits size");
            }
        }
    }
    if (c.sliding_window < 0) throw std::runtime_error("QwenCausalDecodeRuntime sliding_window must be non-negative");
    if (m.backend == nullptr) throw std::runtime_error("QwenCausalDecodeRuntime backend is not initialized");
}

QwenCausalDecodeRuntime::~QwenCausalDecodeRuntime() { impl_->release_all(); }

void QwenCausalDecodeRuntime::release_runtime_graphs() { impl_->release_all(); }

QwenCausalPrefillResult QwenCausalDecodeRuntime::prefill_tokens(const std::vector<int32_t> & tokens) {
    Impl & m = *impl_;
    if (tokens.empty()) throw std::runtime_error("QwenCausalDecodeRuntime prefill requires tokens");
    check_tokens(tokens.data(), tokens.size(), m.vocabulary());
    m.ensure_prefill(InputKind::Tokens, (int64_t) tokens.size(), false);
    m.upload_input(m.prefill, tokens.data(), nullptr, tokens.size());
    return m.run_prefill();
}

QwenCausalPrefillResult QwenCausalDecodeRuntime::prefill_embeddings(const std::vector<float> & values, int64_t steps) {
    Impl & m = *impl_;
    if (steps < 1) throw std::runtime_error("QwenCausalDecodeRuntime prefill requires positive embedding steps");
    if ((int64_t) values.size() != steps * m.hidden_size()) {
        throw std::runtime_error("QwenCausalDecodeRuntime prefill embedding size mismatch");
    }
    m.ensure_prefill(InputKind::Embeddings, steps, false);
    m.upload_input(m.prefill, nullptr, values.data(), values.size());
    return m.run_prefill();
}

QwenCausalBatchedPrefillResult QwenCausalDecodeRuntime::prefill_tokens_batched(const std::vector<int32_t> & tokens,
                                                                               int64_t batch, int64_t steps) {
    Impl & m = *impl_;
    if (batch < 1 || steps < 1) throw std::runtime_error("QwenCausalDecodeRuntime batched prefill requires positive batch and steps");
    if ((int64_t) tokens.size() != batch * steps) {
        throw std::runtime_error("QwenCausalDecodeRuntime batched prefill token size mismatch");
    }
    check_tokens(tokens.data(), tokens.size(), m.vocabulary());
    return m.batched_prefill_run(InputKind::Tokens, batch, steps, tokens.data(), nullptr, tokens.size());
}

QwenCausalBatchedPrefillResult QwenCausalDecodeRuntime::prefill_embeddings_batched(const std::vector<float> & values,
                                                                                   int64_t batch, int64_t steps) {
    Impl & m = *impl_;
    if (batch < 1 || steps < 1) throw std::runtime_error("QwenCausalDecodeRuntime batched prefill requires positive batch and steps");
    if ((int64_t) values.size() != batch * steps * m.hidden_size()) {
        throw std::runtime_error("QwenCausalDecodeRuntime batched prefill embedding size mismatch");
    }
    return m.batched_prefill_run(InputKind::Embeddings, batch, steps, nullptr, values.data(), values.size());
}

QwenCausalPrefillIntoDecodeResult QwenCausalDecodeRuntime::prefill_tokens_into_decode_cache(
    const std::vector<int32_t> & tokens, int64_t capacity) {
    Impl & m = *impl_;
    if (tokens.empty()) throw std::runtime_error("QwenCausalDecodeRuntime prefill requires tokens");
    if (capacity < 1) throw std::runtime_error("QwenCausalDecodeRuntime decode requires positive cache capacity");
    check_tokens(tokens.data(), tokens.size(), m.vocabulary());
    m.ensure_decode(InputKind::Tokens, capacity);
    m.ensure_prefill(InputKind::Tokens, (int64_t) tokens.size(), true);
    m.cache->clear_on_backend();
    Slot & s = m.prefill;
    m.upload_input(s, tokens.data(), nullptr, tokens.size());
    if (!s.into_decode) throw std::runtime_error("QwenCausalDecodeRuntime prefill graph does not populate decode cache");
    m.run_prefill_graph(s, "QwenCausalDecodeRuntime prefill graph compute failed");
    QwenCausalPrefillIntoDecodeResult r;
    r.logits = read_floats(s.logits);
    r.hidden = m.read_hidden(s);
    m.cache->retain_prefix(0);
    m.cache->advance_after_direct_append(s.steps);
    m.begin_decode_mask();
    r.current_end = m.cache->current_end();
    r.valid_steps = m.cache->valid_steps();
    return r;
}

QwenCausalDecodeStepResult QwenCausalDecodeRuntime::prefill_embeddings_into_cache(const std::vector<float> & values,
                                                                                  int64_t steps, int64_t capacity,
                                                                                  int64_t block) {
    Impl & m = *impl_;
    const int64_t E = m.hidden_size();
    if (capacity < steps || steps < 1 || block < 1 || (int64_t) values.size() != steps * E) {
        throw std::runtime_error("Qwen chunked prefill has invalid dimensions");
    }
    if (m.stack().static_cache_update != QwenStaticCacheUpdate::DirectSetRows ||
        m.config.decoder.output_steps == QwenHiddenOutputSteps::AllSteps || !m.config.compact_logits_token_ids.empty()) {
        throw std::runtime_error("Qwen chunked prefill requires DirectSetRows and full last-token readback");
    }
    const int64_t B = std::min(block, steps);
    m.ensure_decode(InputKind::Tokens, std::max(capacity, (steps + B - 1) / B * B));
    if (!m.block.built() || m.block.steps != B) {
        m.release_block();
        m.build_block(B);
    }
    m.cache->clear_on_backend();
    Slot & s = m.block;
    const int64_t C = m.decode.capacity, W = m.config.sliding_window;
    std::vector<float> rows_in((size_t) (B * E));
    std::vector<uint16_t> mask((size_t) (B * C));
    for (int64_t start = 0; start < steps; start += B) {
        const int64_t rows = std::min(steps - start, B);
        std::fill(rows_in.begin(), rows_in.end(), 0.0f);
        std::copy(values.begin() + start * E, values.begin() + (start + rows) * E, rows_in.begin());
        std::fill(mask.begin(), mask.end(), kShut);
        for (int64_t i = 0; i < B; i++) {
            const int64_t lo = W > 0 ? std::max<int64_t>(0, start + i - W + 1) : 0;
            for (int64_t c = lo; c <= start + i; c++) mask[(size_t) (i * C + c)] = kOpen;
        }
        const int32_t last = (int32_t) (rows - 1);
        write_tensor_f32(s.input, rows_in);
        write_tensor_i32(s.positions, qwen_position_ids(B, start));
        upload_mask(s.mask, mask);
        write_tensor_i32(s.last_row, &last, 1);
        set_backend_threads(m.backend, m.threads);
        if (dade_backend_graph_compute(m.backend, s.graph) != DADE_STATUS_SUCCESS) {
            throw std::runtime_error("Qwen chunked prefill compute failed");
        }
        m.cache->advance_after_direct_append(rows);
    }
    dade_backend_synchronize(m.backend);
    QwenCausalDecodeStepResult r;
    r.logits = read_floats(s.logits);
    r.hidden = m.read_hidden(s);
    return r;
}

void QwenCausalDecodeRuntime::start_decode_tokens(const TransformerKVState & state, int64_t capacity) {
    if (capacity < 1) throw std::runtime_error("QwenCausalDecodeRuntime decode requires positive cache capacity");
    impl_->ensure_decode(InputKind::Tokens, capacity);
    impl_->cache->import_state(state);
}

void QwenCausalDecodeRuntime::start_decode_embeddings(const TransformerKVState & state, int64_t capacity) {
    if (capacity < 1) throw std::runtime_error("QwenCausalDecodeRuntime decode requires positive cache capacity");
    impl_->ensure_decode(InputKind::Embeddings, capacity);
    impl_->cache->import_state(state);
}

QwenCausalDecodeStepResult QwenCausalDecodeRuntime::decode_token(int32_t token) {
    QwenCausalDecodeStepResult r;
    Impl & m = *impl_;
    m.check_decode(InputKind::Tokens);
    check_tokens(&token, 1, m.vocabulary());
    write_tensor_i32(m.decode.input, &token, 1);
    m.run_decode_step(false, r);
    return r;
}

void QwenCausalDecodeRuntime::decode_token_into(int32_t token, QwenCausalDecodeStepResult & result) {
    Impl & m = *impl_;
    m.check_decode(InputKind::Tokens);
    check_tokens(&token, 1, m.vocabulary());
    write_tensor_i32(m.decode.input, &token, 1);
    m.run_decode_step(true, result);
}

QwenCausalDecodeStepResult QwenCausalDecodeRuntime::decode_embedding(const std::vector<float> & embedding) {
    Impl & m = *impl_;
    m.check_decode(InputKind::Embeddings);
    if ((int64_t) embedding.size() != m.hidden_size()) {
        throw std::runtime_error("QwenCausalDecodeRuntime decode embedding size mismatch");
    }
    write_tensor_f32(m.decode.input, embedding);
    QwenCausalDecodeStepResult r;
    m.run_decode_step(false, r);
    return r;
}

int64_t QwenCausalDecodeRuntime::decode_cache_steps() const { return impl_->cache ? impl_->decode.capacity : 0; }
int64_t QwenCausalDecodeRuntime::decode_current_end() const { return impl_->cache ? impl_->cache->current_end() : 0; }
int64_t QwenCausalDecodeRuntime::decode_valid_steps() const { return impl_->cache ? impl_->cache->valid_steps() : 0; }

void QwenCausalDecodeRuntime::start_decode_tokens_batched(const TransformerBatchedKVState & state, int64_t capacity) {
    impl_->start_batched(InputKind::Tokens, state, capacity);
}

void QwenCausalDecodeRuntime::start_decode_embeddings_batched(const TransformerBatchedKVState & state,
                                                              int64_t capacity) {
    impl_->start_batched(InputKind::Embeddings, state, capacity);
}

QwenCausalDecodeStepResult QwenCausalDecodeRuntime::decode_tokens_batched(const std::vector<int32_t> & tokens) {
    Impl & m = *impl_;
    m.check_batched(InputKind::Tokens);
    if ((int64_t) tokens.size() != m.batched_decode.batch) {
        throw std::runtime_error("QwenCausalDecodeRuntime batched decode token size mismatch");
    }
    check_tokens(tokens.data(), tokens.size(), m.vocabulary());
    write_tensor_i32(m.batched_decode.input, tokens);
    return m.run_batched_step();
}

QwenCausalDecodeStepResult QwenCausalDecodeRuntime::decode_embeddings_batched(const std::vector<float> & values,
                                                                              int64_t batch) {
    Impl & m = *impl_;
    m.check_batched(InputKind::Embeddings);
    if (batch != m.batched_decode.batch) {
        throw std::runtime_error("QwenCausalDecodeRuntime batched decode embedding batch mismatch");
    }
    if ((int64_t) values.size() != batch * m.hidden_size()) {
        throw std::runtime_error("QwenCausalDecodeRuntime batched decode embedding size mismatch");
    }
    write_tensor_f32(m.batched_decode.input, values);
    return m.run_batched_step();
}

TransformerBatchedKVState QwenCausalDecodeRuntime::export_batched_decode_state() const {
    return impl_->batched_cache ? impl_->batched_cache->export_state() : TransformerBatchedKVState{};
}

}  // namespace engine::modules
