// The song language model's decode at full width (hidden 2048, 28 layers,
// 16 query over 8 key/value heads of 128, MLP 6144, q8_0 matrices, the
// semantic head of 32,769 rows), in the decoder configuration the song
// runtime uses, each beside the anchor it is compared with in the same run:
// - 64 decode steps after a 64-token prompt, in tokens/s, beside the rate
//   at which all threads read the weights' bytes once (the embedding table
//   aside, of which a step reads one row); target: at least 0.5 of it;
// - one guided step (both rows of a two-row batch, prompts of 64 and 40
//   tokens) beside two single-sequence steps.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cstring>
#include <vector>

#include "bench_membw.h"
#include "dade-alloc.h"
#include "bench_threads.h"
#include "framework/core/backend.h"
#include "framework/modules/transformers/qwen_causal_decode_runtime.h"
#include "models/doz2/doz2_ar_runtime.h"

using namespace engine::core;
using namespace engine::modules;
using engine::models::doz2::Doz2ModelConfig;

namespace {

constexpr int64_t kPrompt = 64, kSteps = 64;

// The published model's sizes (doz2_config.h defaults), the semantic head.
struct FullWidthStack {
    Doz2ModelConfig model;
    dade_context * ctx = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    QwenCausalDecodeRuntimeWeights weights;
    size_t bytes = 0;

    explicit FullWidthStack(dade_backend_t backend) {
        ctx = dade_init({size_t(4) << 20, nullptr, true});
        ModuleBuildContext b{ctx, "bench", BackendType::cpu};
        const auto mat = [&](int64_t rows, int64_t cols) {
            return make_tensor(b, DADE_TYPE_Q8_0, TensorShape::from_dims({rows, cols}));
        };
        const auto vec = [&](int64_t n) { return make_tensor(b, DADE_TYPE_F32, TensorShape::from_dims({n})); };
        const Doz2ModelConfig & m = model;
        const int64_t E = m.hidden_size, HD = m.num_attention_heads * m.head_dim, GD = m.num_key_value_heads * m.head_dim;
        weights.token_embedding = mat(m.vocab_size, E);
        for (int64_t l = 0; l < m.num_hidden_layers; l++) {
            QwenDecoderLayerWeights w;
            w.input_layernorm.weight = vec(E);
            w.post_attention_layernorm.weight = vec(E);
            w.self_attention.q_proj.weight = mat(HD, E);
            w.self_attention.k_proj.weight = mat(GD, E);
            w.self_attention.v_proj.weight = mat(GD, E);
            w.self_attention.o_proj.weight = mat(E, HD);
            w.self_attention.q_norm.weight = vec(m.head_dim);
            w.self_attention.k_norm.weight = vec(m.head_dim);
            w.mlp.gate_proj.weight = mat(m.intermediate_size, E);
            w.mlp.up_proj.weight = mat(m.intermediate_size, E);
            w.mlp.down_proj.weight = mat(E, m.intermediate_size);
            weights.layers.push_back(w);
        }
        weights.final_norm.weight = vec(E);
        weights.lm_head = LinearWeights{mat(32769, E), std::nullopt};
        buffer = dade_backend_alloc_ctx_tensors(ctx, backend);
        // Small values; each quantised row is one row quantised once and
        // copied, which keeps the setup short.
        for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
            const int64_t cols = t->ne[0], rows = dade_nelements(t) / cols;
            std::vector<float> v((size_t) cols);
            for (size_t i = 0; i < v.size(); i++) v[i] = 0.02f * (float) ((i * 7) % 13) - 0.12f;
            std::vector<uint8_t> row(dade_row_size(t->type, cols));
            if (t->type == DADE_TYPE_F32) {
                std::memcpy(row.data(), v.data(), row.size());
            } else {
                dade_get_type_traits(t->type)->from_float_ref(v.data(), row.data(), cols);
            }
            std::vector<uint8_t> all(dade_nbytes(t));
            for (int64_t r = 0; r < rows; r++) std::memcpy(all.data() + size_t(r) * row.size(), row.data(), row.size());
            dade_backend_tensor_set(t, all.data(), 0, all.size());
            if (t != weights.token_embedding.tensor) bytes += dade_nbytes(t);
        }
    }
    ~FullWidthStack() {
        dade_backend_buffer_free(buffer);
        dade_free(ctx);
    }
};

// The song runtime's decoder configuration with the semantic head.
QwenCausalDecodeRuntimeConfig song_config(const Doz2ModelConfig & model) {
    return engine::models::doz2::make_runtime_config(model, BackendType::cpu, 512u << 20, 512u << 20, 32769);
}

std::vector<int32_t> prompt(int64_t n, int32_t seed) {
    std::vector<int32_t> p((size_t) n);
    for (int64_t i = 0; i < n; i++) p[(size_t) i] = (int32_t) ((seed + i * 37) % 151643);
    return p;
}

// 64 decode steps per iteration after an untimed prefill.
void BM_Doz2ArDecode_H2048_L28_Q8(benchmark::State & state) {
    const int threads = bench_all_threads();
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, threads});
    FullWidthStack w(exec.backend());
    QwenCausalDecodeRuntime rt(exec, song_config(w.model), w.weights);
    const std::vector<int32_t> p = prompt(kPrompt, 3);
    QwenCausalDecodeStepResult step;
    for (auto _ : state) {
        state.PauseTiming();
        rt.prefill_tokens_into_decode_cache(p, kPrompt + kSteps);
        state.ResumeTiming();
        for (int64_t s = 0; s < kSteps; s++) rt.decode_token_into(151853 + (int32_t) s, step);
    }
    const double bw = bench_read_bandwidth(w.bytes, threads);
    state.counters["tok_per_s"] = benchmark::Counter((double) kSteps, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["read_bound_tok_per_s"] = bw > 0 ? bw / (double) w.bytes : 0.0;
    state.counters["weight_MB"] = (double) w.bytes / 1e6;
}
BENCHMARK(BM_Doz2ArDecode_H2048_L28_Q8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Argument 0: one guided step (a two-row batch); 1: two single steps.
void BM_Doz2ArGuidedStep_H2048_L28_Q8(benchmark::State & state) {
    const bool singles = state.range(0) != 0;
    const int threads = bench_all_threads();
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, threads});
    FullWidthStack w(exec.backend());
    QwenCausalDecodeRuntime rt(exec, song_config(w.model), w.weights);
    constexpr int64_t kCapacity = 1024;
    const QwenCausalPrefillResult pos = rt.prefill_tokens(prompt(kPrompt, 3));
    const QwenCausalPrefillResult neg = rt.prefill_tokens(prompt(40, 11));
    engine::runtime::TransformerBatchedKVState batched;
    batched.batch_size = 2;
    batched.current_end = kPrompt;
    batched.current_end_by_batch = {kPrompt, 40};
    batched.valid_steps_by_batch = {kPrompt, 40};
    for (size_t l = 0; l < pos.kv_state.layers.size(); l++) {
        engine::runtime::BatchedKVLayerState b{kPrompt, pos.kv_state.layers[l].keys, pos.kv_state.layers[l].values};
        b.keys.insert(b.keys.end(), neg.kv_state.layers[l].keys.begin(), neg.kv_state.layers[l].keys.end());
        b.values.insert(b.values.end(), neg.kv_state.layers[l].values.begin(), neg.kv_state.layers[l].values.end());
        batched.layers.push_back(std::move(b));
    }
    const auto restart = [&] {
        if (singles) {
            rt.start_decode_tokens(pos.kv_state, kCapacity);
        } else {
            rt.start_decode_tokens_batched(batched, kCapacity);
        }
    };
    restart();
    QwenCausalDecodeStepResult step;
    int64_t steps = 0;
    for (auto _ : state) {
        if (steps + 2 >= kCapacity - kPrompt) {
            state.PauseTiming();
            restart();
            steps = 0;
            state.ResumeTiming();
        }
        if (singles) {
            rt.decode_token_into(151900, step);
            rt.decode_token_into(151900, step);
            steps += 2;
        } else {
            step = rt.decode_tokens_batched({151900, 151900});
            steps += 1;
        }
    }
}
BENCHMARK(BM_Doz2ArGuidedStep_H2048_L28_Q8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

RUNTIME_BENCHMARK_MAIN();
