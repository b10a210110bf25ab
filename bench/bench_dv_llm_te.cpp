// The language-model text encoder's decoder layers on the CPU backend, set
// against an anchor measured in the same run:
// - a slice of 4 "qwen3" layers at width 2560 (32 query and 8 key/value
//   heads of 128, MLP 9728) over 512 tokens with F16 weights, as a rate of
//   the floating-point operations of its weight products, beside the
//   tensor library's own F16-by-F32 products of the same shapes (each shape
//   timed alone, summed over the slice): of_mul_mat is the products' time
//   over the slice's, and the target is 0.5.
// - one T5-XXL block (width 4096, 64 heads, feed-forward 10240, F16
//   weights, its own bucket bias) over 512 tokens, beside the products of
//   its seven weight shapes; target 0.5.
// - one "gpt_oss_20b" expert layer (32 experts of width 2880, 4 per token,
//   F16 experts) over 512 tokens, beside the tensor library's indexed
//   products (mul_mat_id) of the same shapes over 4 distinct experts per
//   token; target 0.5.
// Each figure is the best of the repetitions, on 8 threads.
//
// Measured (AVX-512 form, the one this 15-core machine selects; 8 threads,
// other builds running beside it): of_mul_mat 0.84 to 0.97 over three runs
// (slice 190-243 GFLOP/s, products 226-256 GFLOP/s); the target is 0.5.
// T5 block: of_mul_mat 0.93 and 0.94 over two runs (block 226-236 GFLOP/s,
// products 241-254). Expert layer: of_mul_mat 0.98 and 0.77 (layer 111-241
// GFLOP/s, indexed products 144-247; the lower run under a load of 13 from
// the other builds).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_cpu_graph.h"

#include "model/te/llm.h"
#include "model/te/llm_experts.h"
#include "model/te/t5.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bench_cpu::CpuGraph;

constexpr int     kThreads = 8;
constexpr int64_t kWidth   = 2560;
constexpr int64_t kMLP     = 9728;
constexpr int64_t kTokens  = 512;
constexpr int     kLayers  = 4;

LLM::LLMConfig slice_config() {
    LLM::LLMConfig c    = LLM::LLMConfig::preset(LLM::LLMArch::QWEN3);
    c.hidden_size       = kWidth;
    c.intermediate_size = kMLP;
    c.num_heads         = 32;
    c.num_kv_heads      = 8;
    c.head_dim          = 128;
    c.num_layers        = kLayers;
    return c;
}

// Seeded small values; positions count tokens and the mask is causal.
void fill(dade_tensor * leaf, std::mt19937 & rng) {
    const int64_t n = dade_nelements(leaf);
    if (strcmp(leaf->name, "buckets") == 0) {
        const int64_t          side = int64_t(std::sqrt(double(n)));
        const std::vector<int> b    = T5Runner::compute_relative_position_bucket(int(side), int(side));
        dade_backend_tensor_set(leaf, b.data(), 0, b.size() * 4);
        return;
    }
    if (strcmp(leaf->name, "ids") == 0) {
        // 4 distinct experts of 32 per token
        std::vector<int32_t> ids(static_cast<size_t>(n));
        for (int64_t t = 0; t < n / 4; ++t) {
            const int32_t first = int32_t(rng() % 32);
            for (int32_t j = 0; j < 4; ++j) {
                ids[size_t(t * 4 + j)] = (first + 8 * j) % 32;
            }
        }
        dade_backend_tensor_set(leaf, ids.data(), 0, ids.size() * 4);
        return;
    }
    if (strcmp(leaf->name, "pos") == 0) {
        std::vector<int32_t> p(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            p[size_t(i)] = int32_t(i);
        }
        dade_backend_tensor_set(leaf, p.data(), 0, p.size() * 4);
        return;
    }
    std::vector<float> v(static_cast<size_t>(n));
    if (strcmp(leaf->name, "mask") == 0) {
        for (int64_t q = 0; q < kTokens; ++q) {
            for (int64_t k = 0; k < kTokens; ++k) {
                v[size_t(q * kTokens + k)] = k > q ? -INFINITY : 0.0f;
            }
        }
    } else {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (float & x : v) {
            x = u(rng) * 0.02f;
        }
    }
    if (leaf->type == DADE_TYPE_F32) {
        dade_backend_tensor_set(leaf, v.data(), 0, v.size() * 4);
    } else if (leaf->type == DADE_TYPE_F16) {
        std::vector<dade_fp16_t> h(v.size());
        dade_fp32_to_fp16_row(v.data(), h.data(), int64_t(v.size()));
        dade_backend_tensor_set(leaf, h.data(), 0, h.size() * 2);
    }
}

// The slice's weight products: (in, out) per layer.
const std::vector<std::pair<int64_t, int64_t>> & products() {
    static const std::vector<std::pair<int64_t, int64_t>> p = {
        { kWidth, 4096 }, { kWidth, 1024 }, { kWidth, 1024 }, { 4096, kWidth },
        { kWidth, kMLP }, { kWidth, kMLP }, { kMLP, kWidth },
    };
    return p;
}

void BM_TextEncoderSlice(benchmark::State & state) {
    const LLM::LLMConfig config = slice_config();
    double               flops  = 0;
    for (const auto & [in, out] : products()) {
        flops += 2.0 * double(in) * double(out) * double(kTokens) * kLayers;
    }
    // every Linear weight stored as F16
    TensorStorageMap storage;
    const char * linears[] = { "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                               "mlp.gate_proj",    "mlp.up_proj",      "mlp.down_proj" };
    for (int l = 0; l < kLayers; ++l) {
        for (const char * n : linears) {
            TensorStorage ts;
            ts.name          = "layers." + std::to_string(l) + "." + n + ".weight";
            ts.type          = DADE_TYPE_F16;
            storage[ts.name] = ts;
        }
    }
    std::vector<std::unique_ptr<LLM::TransformerBlock>> layers;
    for (int l = 0; l < kLayers; ++l) {
        layers.push_back(std::make_unique<LLM::TransformerBlock>(config, l));
    }
    CpuGraph slice(
        kThreads,
        [&](dade_context * ctx, dade_backend_t backend) {
            DADERunnerContext rc;
            rc.dade_ctx       = ctx;
            rc.backend        = backend;
            dade_tensor * x   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kWidth, kTokens);
            dade_tensor * pos = dade_new_tensor_1d(ctx, DADE_TYPE_I32, kTokens);
            dade_tensor * m   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kTokens, kTokens);
            dade_set_name(pos, "pos");
            dade_set_name(m, "mask");
            for (int l = 0; l < kLayers; ++l) {
                layers[size_t(l)]->init(ctx, storage, "layers." + std::to_string(l));
                x = layers[size_t(l)]->forward(&rc, x, pos, m, nullptr, nullptr, nullptr, nullptr);
            }
            return x;
        },
        fill, 8192);
    bench_cpu::ProductGraphs mm(kThreads, products(), DADE_TYPE_F16, kTokens, fill);
    slice.best_of(1);
    mm.warm();
    double best_slice = 1e30;
    for (auto _ : state) {
        best_slice = std::min(best_slice, slice.best_of(1));
        mm.run();
    }
    const double mm_time = mm.total(kLayers);
    state.counters["slice_GFLOPs"] = flops / best_slice / 1e9;
    state.counters["mm_GFLOPs"]    = flops / mm_time / 1e9;
    state.counters["of_mul_mat"]   = mm_time / best_slice;
    state.counters["threads"]      = kThreads;
    state.counters["avx512"]       = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_TextEncoderSlice)->Iterations(5)->Unit(benchmark::kMillisecond);

// The products of one layer as CPU graphs of the tensor library alone.
struct Anchor {
    std::vector<std::unique_ptr<CpuGraph>> graphs;
    double                                 best = 1e30;

    double time() {
        double t = 0;
        for (auto & g : graphs) {
            t += g->best_of(1);
        }
        return t;
    }
};

TensorStorageMap f16_catalogue(const std::vector<std::string> & names) {
    TensorStorageMap storage;
    for (const std::string & n : names) {
        TensorStorage ts;
        ts.name          = n;
        ts.type          = DADE_TYPE_F16;
        storage[ts.name] = ts;
    }
    return storage;
}

// One T5-XXL block (width 4096, 64 heads of 64, feed-forward 10240, F16
// weights, its own relative bias) over 512 tokens, beside the tensor
// library's products of its seven weight shapes.
void BM_T5Block(benchmark::State & state) {
    constexpr int64_t W = 4096, F = 10240, N = 512;
    const std::vector<std::pair<int64_t, int64_t>> shapes = { { W, W }, { W, W }, { W, W }, { W, W },
                                                              { W, F }, { W, F }, { F, W } };
    double flops = 0;
    for (const auto & [in, out] : shapes) {
        flops += 2.0 * double(in) * double(out) * double(N);
    }
    const std::string a = "layer.0.SelfAttention.", m = "layer.1.DenseReluDense.";
    const TensorStorageMap storage = f16_catalogue({ a + "q.weight", a + "k.weight", a + "v.weight", a + "o.weight",
                                                     m + "wi_0.weight", m + "wi_1.weight", m + "wo.weight" });
    T5Block  block(W, W, F, 64, true);
    CpuGraph graph(
        kThreads,
        [&](dade_context * ctx, dade_backend_t backend) {
            DADERunnerContext rc;
            rc.dade_ctx           = ctx;
            rc.backend            = backend;
            dade_tensor * x       = dade_new_tensor_2d(ctx, DADE_TYPE_F32, W, N);
            dade_tensor * buckets = dade_new_tensor_2d(ctx, DADE_TYPE_I32, N, N);
            dade_set_name(buckets, "buckets");
            block.init(ctx, storage, "");
            return block.forward(&rc, x, nullptr, nullptr, buckets).first;
        },
        fill, 4096);
    Anchor mm;
    for (const auto & [in, out] : shapes) {
        const int64_t i = in, o = out;
        mm.graphs.push_back(std::make_unique<CpuGraph>(
            kThreads,
            [i, o](dade_context * ctx, dade_backend_t) {
                return dade_mul_mat(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F16, i, o),
                                    dade_new_tensor_2d(ctx, DADE_TYPE_F32, i, N));
            },
            fill));
    }
    graph.best_of(1);
    mm.time();
    double best = 1e30, best_mm = 1e30;
    for (auto _ : state) {
        best    = std::min(best, graph.best_of(1));
        best_mm = std::min(best_mm, mm.time());
    }
    state.counters["block_GFLOPs"] = flops / best / 1e9;
    state.counters["mm_GFLOPs"]    = flops / best_mm / 1e9;
    state.counters["of_mul_mat"]   = best_mm / best;
    state.counters["threads"]      = kThreads;
    state.counters["avx512"]       = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_T5Block)->Iterations(5)->Unit(benchmark::kMillisecond);

// One "gpt_oss_20b" expert layer (32 experts of width 2880, 4 per token,
// fused gate_up, F16 experts) over 512 tokens, beside the tensor library's
// indexed products of the same shapes over 4 distinct experts per token.
void BM_ExpertLayer(benchmark::State & state) {
    constexpr int64_t H = 2880, I = 2880, E = 32, K = 4, N = 512;
    const double      flops = 2.0 * double(H) * double(2 * I + I) * double(K * N);
    LLM::LLMConfig    c     = LLM::LLMConfig::preset(LLM::LLMArch::GPT_OSS_20B);
    c.hidden_size           = H;
    c.intermediate_size     = I;
    c.num_experts           = E;
    c.num_experts_per_tok   = K;
    const TensorStorageMap storage =
        f16_catalogue({ "router.weight", "experts.gate_up_proj.weight", "experts.down_proj.weight" });
    LLM::GPTOSSMLP mlp(c);
    CpuGraph       graph(
        kThreads,
        [&](dade_context * ctx, dade_backend_t backend) {
            DADERunnerContext rc;
            rc.dade_ctx = ctx;
            rc.backend  = backend;
            mlp.init(ctx, storage, "");
            return mlp.forward(&rc, dade_new_tensor_3d(ctx, DADE_TYPE_F32, H, N, 1));
        },
        fill, 4096);
    Anchor mm;
    for (const auto & [in, out, rows] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{ { H, 2 * I, 1 },
                                                                                           { I, H, K } }) {
        const int64_t i = in, o = out, r = rows;
        mm.graphs.push_back(std::make_unique<CpuGraph>(
            kThreads,
            [i, o, r](dade_context * ctx, dade_backend_t) {
                dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, K, N);
                dade_set_name(ids, "ids");
                return dade_mul_mat_id(ctx, dade_new_tensor_3d(ctx, DADE_TYPE_F16, i, o, E),
                                       dade_new_tensor_3d(ctx, DADE_TYPE_F32, i, r, N), ids);
            },
            fill));
    }
    graph.best_of(1);
    mm.time();
    double best = 1e30, best_mm = 1e30;
    for (auto _ : state) {
        best    = std::min(best, graph.best_of(1));
        best_mm = std::min(best_mm, mm.time());
    }
    state.counters["layer_GFLOPs"] = flops / best / 1e9;
    state.counters["mm_GFLOPs"]    = flops / best_mm / 1e9;
    state.counters["of_mul_mat"]   = best_mm / best;
    state.counters["threads"]      = kThreads;
    state.counters["avx512"]       = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_ExpertLayer)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
