// Graph modules, each beside the anchor it is compared with in the same run,
// at one thread and all threads (argument 0):
// - FastConv1d 256 → 256 channels, kernel 11, 1,000 frames (padding 5),
//   beside the one matrix product of the same expanded shape
//   ([256·11, 256] × [256·11, 1000]); target: at least 0.8 of its speed;
// - LSTMSequence of 100 steps, input and hidden 128, beside its matrix
//   products alone (the input projection and 100 recurrent products);
// - one Qwen decoder layer (hidden 1024, 16 query over 8 key/value heads of
//   64, MLP 3072) over a 512-token causal prefill, flash and eager, beside
//   its seven projections as plain MUL_MATs; target: within 1.3x of them;
// - the causal decode runtime over 8 such layers and a vocabulary of 8192:
//   one decode step (f32 and q8_0 weights, batch 1 and 2) in tokens/s
//   beside the rate at which all threads read the weights' bytes once
//   (target at batch 1: at least 0.5 of it), and a 512-token block prefill
//   (blocks of 128) beside the whole 512-token prefill (target: within 1.2x).
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cmath>
#include <functional>
#include <vector>

#include "bench_threads.h"
#include "dade-alloc.h"
#include "framework/core/backend.h"
#include "framework/modules/linear.h"
#include "framework/modules/optimizations/fast_conv1d.h"
#include "framework/modules/recurrent.h"
#include "bench_membw.h"
#include "framework/core/tensor_io.h"
#include "framework/modules/transformers/qwen_causal_decode_runtime.h"
#include "framework/modules/transformers/qwen_decoder.h"

using namespace engine::core;
using namespace engine::modules;

namespace {

// Builds one graph through `make`, fills every tensor with small values
// and computes it once per iteration on a CPU backend of n threads.
void run_graph(benchmark::State & state, const std::function<dade_tensor *(ModuleBuildContext &)> & make) {
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, bench_threads_arg(state.range(0))});
    dade_init_params p = {64u << 20, nullptr, true};
    dade_context * ctx = dade_init(p);
    ModuleBuildContext build{ctx, "bench", BackendType::cpu};
    dade_tensor * out = make(build);
    dade_cgraph * g = dade_new_graph_custom(ctx, 16384, false);
    dade_build_forward_expand(g, out);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(ctx, exec.backend());
    for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
        if (t->view_src != nullptr || t->op != DADE_OP_NONE) continue;
        if (t->type == DADE_TYPE_F32) {
            std::vector<float> v((size_t) dade_nelements(t));
            for (size_t i = 0; i < v.size(); i++) v[i] = 0.01f * (float) ((i * 7) % 13) - 0.06f;
            dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
        } else if (t->type == DADE_TYPE_I32) {  // positions 0, 1, 2, ...
            std::vector<int32_t> v((size_t) dade_nelements(t));
            for (size_t i = 0; i < v.size(); i++) v[i] = (int32_t) i;
            dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
        } else if (t->type == DADE_TYPE_F16 && t->ne[0] == t->ne[1]) {  // a causal mask
            std::vector<dade_fp16_t> v((size_t) dade_nelements(t));
            for (int64_t r = 0; r < t->ne[1]; r++)
                for (int64_t c = 0; c < t->ne[0]; c++)
                    v[(size_t) (r * t->ne[0] + c)] = dade_fp32_to_fp16(c <= r ? 0.0f : -INFINITY);
            dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
        }
    }
    for (auto _ : state) {
        dade_backend_graph_compute(exec.backend(), g);
    }
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}

TensorValue f32(ModuleBuildContext & b, std::initializer_list<int64_t> d) {
    return make_tensor(b, DADE_TYPE_F32, TensorShape::from_dims(d));
}

void BM_FastConv1d_256x256_K11_T1000(benchmark::State & state) {
    run_graph(state, [](ModuleBuildContext & b) {
        const Conv1dWeights w{f32(b, {256, 256, 11}), std::nullopt};
        return FastConv1dModule({256, 256, 11, 1, 5, 1, false}, FastConv1dKind::im2col_fast_1d)
            .build(b, f32(b, {1, 256, 1000}), w)
            .tensor;
    });
}
BENCHMARK(BM_FastConv1d_256x256_K11_T1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_MatMul_2816x256_by_2816x1000(benchmark::State & state) {
    run_graph(state, [](ModuleBuildContext & b) {
        dade_tensor * w = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 256 * 11, 256);
        dade_tensor * cols = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 256 * 11, 1000);
        return dade_mul_mat(b.dade, w, cols);
    });
}
BENCHMARK(BM_Anchor_MatMul_2816x256_by_2816x1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LSTMSequence_T100_H128(benchmark::State & state) {
    run_graph(state, [](ModuleBuildContext & b) {
        const LSTMCellWeights w{f32(b, {512, 128}), f32(b, {512, 128}), f32(b, {512}), f32(b, {512})};
        return LSTMSequenceModule({128, 128, false})
            .build(b, f32(b, {100, 128}), f32(b, {1, 128}), f32(b, {1, 128}), {w})
            .sequence.tensor;
    });
}
BENCHMARK(BM_LSTMSequence_T100_H128)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same products without gates: each recurrent product reads the
// previous one's first 128 values, so the chain stays sequential.
void BM_Anchor_LSTMProductsOnly_T100_H128(benchmark::State & state) {
    run_graph(state, [](ModuleBuildContext & b) {
        dade_tensor * wih = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 128, 512);
        dade_tensor * whh = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 128, 512);
        dade_tensor * x = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 128, 100);
        dade_tensor * h = dade_new_tensor_2d(b.dade, DADE_TYPE_F32, 128, 1);
        dade_tensor * proj = dade_mul_mat(b.dade, wih, x);
        for (int t = 0; t < 100; t++) {
            dade_tensor * r = dade_mul_mat(b.dade, whh, h);
            h = dade_view_2d(b.dade, r, 128, 1, r->nb[1], 0);
        }
        return dade_add(b.dade, dade_view_2d(b.dade, proj, 128, 1, proj->nb[1], 0), h);
    });
}
BENCHMARK(BM_Anchor_LSTMProductsOnly_T100_H128)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// One layer over T = 512 tokens; argument 1 picks the kernel (0 eager,
// 1 flash on grouped heads), argument 0 the threads.
constexpr int64_t kQwenHidden = 1024, kQwenHeads = 16, kQwenKvHeads = 8, kQwenHeadDim = 64, kQwenMlp = 3072;
constexpr int64_t kQwenTokens = 512;

void BM_QwenDecoderLayer_H1024_T512(benchmark::State & state) {
    const bool use_flash = state.range(1) != 0;
    run_graph(state, [use_flash](ModuleBuildContext & b) {
        QwenDecoderLayerConfig c;
        c.hidden_size = kQwenHidden;
        c.num_attention_heads = kQwenHeads;
        c.num_key_value_heads = kQwenKvHeads;
        c.head_dim = kQwenHeadDim;
        c.intermediate_size = kQwenMlp;
        c.prefill_attention = use_flash ? QwenAttentionKernel::FlashGrouped : QwenAttentionKernel::Eager;
        const int64_t E = kQwenHidden, HD = kQwenHeads * kQwenHeadDim, GD = kQwenKvHeads * kQwenHeadDim;
        QwenDecoderLayerWeights w;
        w.input_layernorm.weight = f32(b, {E});
        w.post_attention_layernorm.weight = f32(b, {E});
        w.self_attention.q_proj.weight = f32(b, {HD, E});
        w.self_attention.k_proj.weight = f32(b, {GD, E});
        w.self_attention.v_proj.weight = f32(b, {GD, E});
        w.self_attention.o_proj.weight = f32(b, {E, HD});
        w.self_attention.q_norm.weight = f32(b, {kQwenHeadDim});
        w.self_attention.k_norm.weight = f32(b, {kQwenHeadDim});
        w.mlp.gate_proj.weight = f32(b, {kQwenMlp, E});
        w.mlp.up_proj.weight = f32(b, {kQwenMlp, E});
        w.mlp.down_proj.weight = f32(b, {E, kQwenMlp});
        const TensorValue pos = make_tensor(b, DADE_TYPE_I32, TensorShape::from_dims({kQwenTokens}));
        const TensorValue mask =
            make_tensor(b, DADE_TYPE_F16, TensorShape::from_dims({1, 1, kQwenTokens, kQwenTokens}));
        return QwenDecoderLayerModule(c)
            .build(b, f32(b, {1, kQwenTokens, E}), pos, w, std::nullopt, std::nullopt, mask)
            .hidden.tensor;
    });
}
BENCHMARK(BM_QwenDecoderLayer_H1024_T512)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The layer's seven projections alone (q, k, v, o, gate, up, down) on the
// same 512 rows, each reading the one before so that they run in order.
void BM_Anchor_QwenLayerProducts_H1024_T512(benchmark::State & state) {
    run_graph(state, [](ModuleBuildContext & b) {
        const int64_t E = kQwenHidden, HD = kQwenHeads * kQwenHeadDim, GD = kQwenKvHeads * kQwenHeadDim;
        dade_context * d = b.dade;
        dade_tensor * x = dade_new_tensor_2d(d, DADE_TYPE_F32, E, kQwenTokens);
        dade_tensor * q = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, E, HD), x);
        dade_tensor * k = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, E, GD), x);
        dade_tensor * v = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, E, GD), x);
        dade_tensor * o = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, HD, E), q);
        dade_tensor * gate = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, E, kQwenMlp), o);
        dade_tensor * up = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, E, kQwenMlp), o);
        dade_tensor * down = dade_mul_mat(d, dade_new_tensor_2d(d, DADE_TYPE_F32, kQwenMlp, E), gate);
        // k, v and up join the result (k + v broadcast over its width) so
        // that no product is left out.
        dade_tensor * tail = dade_add(d, down, dade_add(d, k, v));
        return dade_add(d, tail, dade_view_2d(d, up, E, kQwenTokens, up->nb[1], 0));
    });
}
BENCHMARK(BM_Anchor_QwenLayerProducts_H1024_T512)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 8-layer decoder's weights in one CPU buffer, filled with small values
// (quantised rows through the type's reference conversion).
constexpr int64_t kDecodeLayers = 8, kDecodeVocab = 8192;

struct DecoderWeights {
    dade_context * ctx = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    QwenCausalDecodeRuntimeWeights weights;
    size_t bytes = 0;

    DecoderWeights(dade_backend_t backend, dade_type wtype) {
        dade_init_params p = {64u << 20, nullptr, true};
        ctx = dade_init(p);
        ModuleBuildContext b{ctx, "bench", BackendType::cpu};
        const auto mat = [&](int64_t rows, int64_t cols) {
            return make_tensor(b, wtype, TensorShape::from_dims({rows, cols}));
        };
        const int64_t E = kQwenHidden, HD = kQwenHeads * kQwenHeadDim, GD = kQwenKvHeads * kQwenHeadDim;
        weights.token_embedding = f32(b, {kDecodeVocab, E});
        for (int64_t l = 0; l < kDecodeLayers; l++) {
            QwenDecoderLayerWeights w;
            w.input_layernorm.weight = f32(b, {E});
            w.post_attention_layernorm.weight = f32(b, {E});
            w.self_attention.q_proj.weight = mat(HD, E);
            w.self_attention.k_proj.weight = mat(GD, E);
            w.self_attention.v_proj.weight = mat(GD, E);
            w.self_attention.o_proj.weight = mat(E, HD);
            w.self_attention.q_norm.weight = f32(b, {kQwenHeadDim});
            w.self_attention.k_norm.weight = f32(b, {kQwenHeadDim});
            w.mlp.gate_proj.weight = mat(kQwenMlp, E);
            w.mlp.up_proj.weight = mat(kQwenMlp, E);
            w.mlp.down_proj.weight = mat(E, kQwenMlp);
            weights.layers.push_back(w);
        }
        weights.final_norm.weight = f32(b, {E});
        weights.lm_head = LinearWeights{mat(kDecodeVocab, E), std::nullopt};
        buffer = dade_backend_alloc_ctx_tensors(ctx, backend);
        for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
            std::vector<float> v((size_t) dade_nelements(t));
            for (size_t i = 0; i < v.size(); i++) v[i] = 0.02f * (float) ((i * 7) % 13) - 0.12f;
            if (t->type == DADE_TYPE_F32) {
                dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
            } else {
                std::vector<uint8_t> q(dade_nbytes(t));
                dade_get_type_traits(t->type)->from_float_ref(v.data(), q.data(), (int64_t) v.size());
                dade_backend_tensor_set(t, q.data(), 0, q.size());
            }
            if (t != weights.token_embedding.tensor) bytes += dade_nbytes(t);
        }
    }
    ~DecoderWeights() {
        dade_backend_buffer_free(buffer);
        dade_free(ctx);
    }
};

QwenCausalDecodeRuntimeConfig decode_config(QwenAttentionKernel cached = QwenAttentionKernel::FlashDirect) {
    QwenCausalDecodeRuntimeConfig c;
    c.name = "bench";
    QwenDecoderStackConfig & s = c.decoder.stack;
    s.hidden_size = kQwenHidden;
    s.num_attention_heads = kQwenHeads;
    s.num_key_value_heads = kQwenKvHeads;
    s.head_dim = kQwenHeadDim;
    s.intermediate_size = kQwenMlp;
    s.layers = kDecodeLayers;
    s.prefill_attention = QwenAttentionKernel::FlashGrouped;
    // Decode steps take flash attention straight on the cache's transposed
    // views: the grouped form would copy both caches whole at every step.
    s.decode_attention = cached;
    s.static_cache_update = QwenStaticCacheUpdate::DirectSetRows;
    c.decoder.logits_size = kDecodeVocab;
    c.prefill_graph_arena_bytes = 256u << 20;
    c.decode_graph_arena_bytes = 256u << 20;
    return c;
}

// Arguments: weight type (0 f32, 1 q8_0), batch. One decode step per
// iteration after a 64-token prompt; the cache is refilled, untimed, when
// full. Counters: tokens/s, the read-bound tokens/s of the weights' bytes
// at the same thread count, and their ratio.
void BM_QwenDecodeStep_L8_H1024(benchmark::State & state) {
    const dade_type wtype = state.range(0) == 0 ? DADE_TYPE_F32 : DADE_TYPE_Q8_0;
    const int64_t batch = state.range(1);
    const int threads = bench_all_threads();
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, threads});
    DecoderWeights w(exec.backend(), wtype);
    QwenCausalDecodeRuntime rt(exec, decode_config(), w.weights);
    constexpr int64_t kPrompt = 64, kCapacity = 1024;
    std::vector<int32_t> prompt((size_t) kPrompt);
    for (int64_t i = 0; i < kPrompt; i++) prompt[(size_t) i] = (int32_t) ((i * 37) % kDecodeVocab);
    engine::runtime::TransformerBatchedKVState batched;
    const auto restart = [&] {
        if (batch == 1) {
            rt.prefill_tokens_into_decode_cache(prompt, kCapacity);
            rt.decode_token(1);  // writes the whole mask; later steps write one value
        } else {
            if (batched.layers.empty()) {
                const QwenCausalPrefillResult p = rt.prefill_tokens(prompt);
                batched.batch_size = batch;
                batched.current_end = kPrompt;
                for (const auto & l : p.kv_state.layers) {
                    engine::runtime::BatchedKVLayerState b{kPrompt, {}, {}};
                    for (int64_t r = 0; r < batch; r++) {
                        b.keys.insert(b.keys.end(), l.keys.begin(), l.keys.end());
                        b.values.insert(b.values.end(), l.values.begin(), l.values.end());
                    }
                    batched.layers.push_back(std::move(b));
                }
            }
            rt.start_decode_tokens_batched(batched, kCapacity);
        }
    };
    restart();
    QwenCausalDecodeStepResult step;
    std::vector<int32_t> tokens((size_t) batch, 5);
    int64_t valid = kPrompt + 1;
    for (auto _ : state) {
        if (valid >= kCapacity) {
            state.PauseTiming();
            restart();
            valid = kPrompt + 1;
            state.ResumeTiming();
        }
        if (batch == 1) {
            rt.decode_token_into(5, step);
        } else {
            step = rt.decode_tokens_batched(tokens);
        }
        valid++;
    }
    const double bw = bench_read_bandwidth(w.bytes, threads);
    state.counters["tok_per_s"] = benchmark::Counter((double) batch, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["read_bound_tok_per_s"] = bw > 0 ? bw / (double) w.bytes : 0.0;
    state.counters["weight_MB"] = (double) w.bytes / 1e6;
}
BENCHMARK(BM_QwenDecodeStep_L8_H1024)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 512 prompt embeddings: argument 0 the whole prefill, 1 the block prefill
// into the decode cache in blocks of 128 (f32 weights); argument 1 the
// cached-attention kernel of the blocks (1 flash on grouped heads, 2 flash
// on the cache's views).
void BM_QwenPrefill_L8_H1024_T512(benchmark::State & state) {
    const bool blocks = state.range(0) != 0;
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, bench_all_threads()});
    DecoderWeights w(exec.backend(), DADE_TYPE_F32);
    QwenCausalDecodeRuntime rt(exec, decode_config((QwenAttentionKernel) state.range(1)), w.weights);
    constexpr int64_t T = 512;
    std::vector<float> emb((size_t) (T * kQwenHidden));
    for (size_t i = 0; i < emb.size(); i++) emb[i] = 0.01f * (float) ((i * 7) % 13) - 0.06f;
    for (auto _ : state) {
        if (blocks) {
            benchmark::DoNotOptimize(rt.prefill_embeddings_into_cache(emb, T, T, 128));
        } else {
            benchmark::DoNotOptimize(rt.prefill_embeddings(emb, T));
        }
    }
}
BENCHMARK(BM_QwenPrefill_L8_H1024_T512)
    ->Args({0, 2})
    ->Args({1, 2})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

RUNTIME_BENCHMARK_MAIN();
