// Run-time LoRA on a stack of linear layers as wide as the tiny Z-Image
// transformer (width 256, 24 layers, 1024 tokens, F32 weights): every layer
// with a rank-16 low-rank LoRA through MultiLoraAdapter::forward_with_lora
// against the same stack without one, both measured in the same run. The
// LoRA adds two thin products per layer, about 2 · rank / width of the
// layer's own work.
//
//   bench_dv_lora_runtime

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/adapter/lora.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int     kLayers  = 24;
constexpr int64_t kWidth   = 256;
constexpr int64_t kTokens  = 1024;
// At this rank the two factors hold 2 · 16 · 256 = 8192 values against the 65536 of a layer's
// weight, so the extra products come to 0.125 of the layer's own multiplications.
constexpr int64_t kRank    = 16;
constexpr int     kThreads = 4;

// Fills an F32 tensor with repeatable values in [-0.05, 0.05). The tensor must already have its
// memory, since the values are built on the host and then copied in.
void fill(dade_tensor * t, uint32_t seed) {
    std::vector<float> v(size_t(dade_nelements(t)));
    for (float & x : v) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the state are centred on zero and scaled. Seed 1 steps to 1015568748,
        // whose shift gives 3967065; less 8388608 and divided by it that is about -0.527, so x is
        // about -0.0264.
        x    = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23) * 0.05f;
    }
    dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
}

struct Fixture {
    dade_backend *                    cpu = dade_backend_cpu_init();
    dade_context *                    ctx = nullptr;
    dade_backend_buffer *             buf = nullptr;
    dade_tensor *                     x   = nullptr;
    std::vector<dade_tensor *>        w;
    std::shared_ptr<LoraModel>        lora;
    std::shared_ptr<MultiLoraAdapter> adapter;

    Fixture() {
        dv_set_log_callback(
            [](dv_log_level_t level, const char * text, void *) {
                if (level >= DV_LOG_WARN) {
                    fputs(text, stderr);
                }
            },
            nullptr);
        dade_backend_cpu_set_n_threads(cpu, kThreads);
        // The context holds tensor descriptions only (no_alloc is true). It needs 3 per layer plus
        // x, 73 in all, and has room for 100.
        dade_init_params p = { size_t(4 * kLayers + 4) * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
        x                  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kWidth, kTokens);
        lora = std::make_shared<LoraModel>("bench", cpu, cpu, nullptr, 0, VERSION_COUNT, ModelManager::RESIDENCY_PARAMS);
        for (int i = 0; i < kLayers; ++i) {
            w.push_back(dade_new_tensor_2d(ctx, DADE_TYPE_F32, kWidth, kWidth));
            const std::string name = "l" + std::to_string(i) + ".weight";
            // The factors are entered straight into the model's map, with no file read. The key
            // for layer 0 is "lora.l0.weight.lora_up", which has to agree with the "l0." prefix
            // that step() passes.
            lora->lora_tensors["lora." + name + ".lora_up"]   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kRank, kWidth);
            lora->lora_tensors["lora." + name + ".lora_down"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kWidth, kRank);
        }
        // One buffer backs x, the weights and the factors, so every tensor has to be created
        // before this call and filled after it.
        buf           = dade_backend_alloc_ctx_tensors(ctx, cpu);
        uint32_t seed = 1;
        for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
            fill(t, seed++);
        }
        adapter = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{ lora });
    }
    ~Fixture() {
        // The adapter shares ownership of the LoRA, so both references go before the buffer and
        // context that hold its tensors; the backend goes last.
        adapter.reset();
        lora.reset();
        dade_backend_buffer_free(buf);
        dade_free(ctx);
        dade_backend_free(cpu);
    }

    // Builds, allocates, computes and frees a whole graph on each call, so a benchmark's time
    // includes all of that for either mode.
    void step(bool with_lora) {
        // This bound sizes both the graph and the context holding its tensors: 16 · 24 = 384
        // without the LoRA, plus whatever the adapter asks for.
        const size_t     nodes = 16 * size_t(kLayers) + (with_lora ? adapter->get_extra_graph_size() : 0);
        dade_init_params p     = { nodes * dade_tensor_overhead() + dade_graph_overhead_custom(nodes, false), nullptr,
                                   true };
        dade_context *   g     = dade_init(p);
        dade_cgraph *    gf    = dade_new_graph_custom(g, nodes, false);
        dade_tensor *    h     = x;
        for (int i = 0; i < kLayers; ++i) {
            h = with_lora ? adapter->forward_with_lora(g, cpu, h, w[size_t(i)], nullptr,
                                                       "l" + std::to_string(i) + ".", WeightAdapter::ForwardParams{})
                          : dade_ext_linear(g, h, w[size_t(i)], nullptr, false, 1.0f);
        }
        // Each layer feeds the next, so expanding from the last output brings in the whole stack.
        dade_build_forward_expand(gf, h);
        dade_gallocr_t alloc = dade_gallocr_new(dade_backend_get_default_buffer_type(cpu));
        dade_gallocr_alloc_graph(alloc, gf);
        dade_backend_graph_compute(cpu, gf);
        dade_gallocr_free(alloc);
        dade_free(g);
    }
};

Fixture & fixture() {
    static Fixture f;
    return f;
}

void BM_PlainStep(benchmark::State & state) {
    for (auto _ : state) {
        fixture().step(false);
    }
}

void BM_RuntimeLoraStep(benchmark::State & state) {
    for (auto _ : state) {
        fixture().step(true);
    }
}

}  // namespace

BENCHMARK(BM_PlainStep)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_RuntimeLoraStep)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_MAIN();
