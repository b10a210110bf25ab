// The language-model text encoder's decoder layers on the CPU backend, set
// against an anchor measured in the same run:
// - a slice of 4 "qwen3" layers at width 2560 (32 query and 8 key/value
//   heads of 128, MLP 9728) over 512 tokens with F16 weights, as a rate of
//   the floating-point operations of its weight products, beside the
//   tensor library's own F16-by-F32 products of the same shapes (each shape
//   timed alone, summed over the slice): of_mul_mat is the products' time
//   over the slice's, and the target is 0.5.
// Each figure is the best of the repetitions, on 8 threads.
//
// Measured (AVX-512 form, the one this 15-core machine selects; 8 threads,
// other builds running beside it): of_mul_mat 0.84 to 0.97 over three runs
// (slice 190-243 GFLOP/s, products 226-256 GFLOP/s); the target is 0.5.

#include <benchmark/benchmark.h>

#include "bench_cpu_graph.h"

#include "model/te/llm.h"

#include <algorithm>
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
    std::vector<std::unique_ptr<CpuGraph>> mm;
    for (const auto & [in, out] : products()) {
        const int64_t i = in, o = out;
        mm.push_back(std::make_unique<CpuGraph>(
            kThreads,
            [i, o](dade_context * ctx, dade_backend_t) {
                dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_F16, i, o);
                dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, i, kTokens);
                return dade_mul_mat(ctx, w, a);
            },
            fill));
    }
    slice.best_of(1);
    for (auto & g : mm) {
        g->best_of(1);
    }
    double best_slice = 1e30;
    std::vector<double> best_mm(mm.size(), 1e30);
    for (auto _ : state) {
        best_slice = std::min(best_slice, slice.best_of(1));
        for (size_t k = 0; k < mm.size(); ++k) {
            best_mm[k] = std::min(best_mm[k], mm[k]->best_of(1));
        }
    }
    double mm_time = 0;
    for (double t : best_mm) {
        mm_time += t * kLayers;
    }
    state.counters["slice_GFLOPs"] = flops / best_slice / 1e9;
    state.counters["mm_GFLOPs"]    = flops / mm_time / 1e9;
    state.counters["of_mul_mat"]   = mm_time / best_slice;
    state.counters["threads"]      = kThreads;
    state.counters["avx512"]       = __builtin_cpu_supports("avx512f") ? 1 : 0;
}
BENCHMARK(BM_TextEncoderSlice)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
