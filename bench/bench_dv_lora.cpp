// A rank-16 LoRA merged into 57 F16 weights of 3072 x 3072 (a Flux-sized
// set of attention projections) through LoraModel::apply, against the same
// 57 products up · down through dade_mul_mat alone, measured in the same
// run. The merge adds the casts of the small factors, the scaling of up and
// the add of each block of the product into the F16 weight while the block
// is in cache; "vs_mul_mat" is the merge's time over the anchor's (best of
// three anchor runs).
//
// Run-time LoRA on a stack of linear layers as wide as the tiny Z-Image
// transformer (width 256, 24 layers, 1024 tokens, F32 weights): every layer
// with a rank-16 low-rank LoRA at strength 0.8 through
// MultiLoraAdapter::forward_with_lora against the same stack without it.
// Each iteration of "RuntimeLoraStep" runs one plain step and one with the
// LoRA, in alternating order, so that both see the same load; "vs_plain" is
// the median of the LoRA steps over the median of the plain ones. The
// target is 1 + 3 · rank / width, about 1.19. "TwoLorasStep" does the same
// with a second rank-16 file on every layer (target about 1.38). On the
// CPU each layer's pairs (one or both files') go into one fused node after
// the layer's product, which adds up · (down · x) into its rows. Each mode
// keeps its graph allocator from step to step, as a runner does, and every
// mode runs once before timing starts.
//
//   bench_dv_lora --benchmark_filter=Merge
//   bench_dv_lora --benchmark_filter=Step

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "core/log.h"
#include "model/adapter/lora.h"
#include "bench_turns.h"
#include "recording_residency.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int     kWeights = 57;
constexpr int64_t kDim     = 3072;
constexpr int64_t kRank    = 16;
constexpr int     kThreads = 4;

void fill_f16(dade_tensor * t, uint32_t seed) {
    std::vector<dade_fp16_t> v(size_t(dade_nelements(t)));
    for (size_t i = 0; i < v.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = dade_fp32_to_fp16(float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23) * 0.02f);
    }
    dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
}

void fill_f32(dade_tensor * t, uint32_t seed) {
    std::vector<float> v(size_t(dade_nelements(t)));
    for (float & x : v) {
        seed = seed * 1664525u + 1013904223u;
        x    = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23) * 0.02f;
    }
    dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
}

// warnings and errors only: the merge reports every file it applies
void quiet_log() {
    dv_set_log_callback(
        [](dv_log_level_t level, const char * text, void *) {
            if (level >= DV_LOG_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
}

struct Fixture {
    dade_backend *                       cpu = dade_backend_cpu_init();
    dade_context *                       weights_ctx = nullptr;
    dade_backend_buffer *                weights_buf = nullptr;
    std::map<std::string, dade_tensor *> weights;
    std::shared_ptr<dv_test::RecordingResidencyManager> residency = std::make_shared<dv_test::RecordingResidencyManager>();
    std::unique_ptr<LoraModel>           lora;
    dade_backend_buffer *                lora_buf = nullptr;
    // the anchor's operands: the factors as the merge uses them, in F32
    dade_context *                       anchor_ctx = nullptr;
    dade_backend_buffer *                anchor_buf = nullptr;
    std::vector<std::pair<dade_tensor *, dade_tensor *>> factors;
    double                               anchor_seconds = 0;

    Fixture() {
        quiet_log();
        dade_backend_cpu_set_n_threads(cpu, kThreads);
        dade_init_params p = { size_t(kWeights + 1) * dade_tensor_overhead(), nullptr, true };
        weights_ctx        = dade_init(p);
        for (int i = 0; i < kWeights; ++i) {
            const std::string name = "model.diffusion_model.w" + std::to_string(i) + ".weight";
            weights[name]          = dade_new_tensor_2d(weights_ctx, DADE_TYPE_F16, kDim, kDim);
        }
        weights_buf = dade_backend_alloc_ctx_tensors(weights_ctx, cpu);
        uint32_t seed = 1;
        for (auto & [name, t] : weights) {
            fill_f16(t, seed++);
        }

        // the weights and factors lie in buffers of their own: the tests'
        // recording residency manager stands in for the model manager
        lora = std::make_unique<LoraModel>("bench", cpu, cpu, nullptr, 0, VERSION_COUNT,
                                           ModelManager::RESIDENCY_PARAMS);
        lora->residency_manager = residency;
        for (const auto & [name, t] : weights) {
            dade_tensor * up   = dade_new_tensor_2d(lora->params_ctx, DADE_TYPE_F16, kRank, kDim);
            dade_tensor * down = dade_new_tensor_2d(lora->params_ctx, DADE_TYPE_F16, kDim, kRank);
            lora->lora_tensors["lora." + name + ".lora_up"]   = up;
            lora->lora_tensors["lora." + name + ".lora_down"] = down;
        }
        lora_buf = dade_backend_alloc_ctx_tensors(lora->params_ctx, cpu);
        for (auto & [name, t] : lora->lora_tensors) {
            fill_f16(t, seed++);
        }

        dade_init_params a = { size_t(2 * kWeights + 1) * dade_tensor_overhead(), nullptr, true };
        anchor_ctx         = dade_init(a);
        for (int i = 0; i < kWeights; ++i) {
            factors.emplace_back(dade_new_tensor_2d(anchor_ctx, DADE_TYPE_F32, kRank, kDim),
                                 dade_new_tensor_2d(anchor_ctx, DADE_TYPE_F32, kRank, kDim));
        }
        anchor_buf = dade_backend_alloc_ctx_tensors(anchor_ctx, cpu);
        for (auto & [d, u] : factors) {
            fill_f32(d, seed++);
            fill_f32(u, seed++);
        }
        anchor_seconds = 1e30;
        for (int run = 0; run < 3; ++run) {
            anchor_seconds = std::min(anchor_seconds, anchor());
        }
    }

    // The 57 products, one graph each (their F32 results are weight-sized:
    // one graph of all would hold 2 GiB of outputs at once).
    double anchor() {
        const auto start = std::chrono::steady_clock::now();
        for (auto & [d, u] : factors) {
            dade_init_params p   = { 16 * dade_tensor_overhead() + dade_graph_overhead(), nullptr, true };
            dade_context *   ctx = dade_init(p);
            dade_cgraph *    gf  = dade_new_graph(ctx);
            dade_build_forward_expand(gf, dade_mul_mat(ctx, d, u));
            dade_gallocr_t alloc = dade_gallocr_new(dade_backend_get_default_buffer_type(cpu));
            dade_gallocr_alloc_graph(alloc, gf);
            dade_backend_graph_compute(cpu, gf);
            dade_gallocr_free(alloc);
            dade_free(ctx);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    ~Fixture() {
        lora.reset();
        dade_backend_buffer_free(lora_buf);
        dade_backend_buffer_free(weights_buf);
        dade_backend_buffer_free(anchor_buf);
        dade_free(weights_ctx);
        dade_free(anchor_ctx);
        dade_backend_free(cpu);
    }
};

Fixture & fixture() {
    static Fixture f;
    return f;
}

void BM_MulMatAnchor(benchmark::State & state) {
    Fixture & f = fixture();
    double    total = 0;
    for (auto _ : state) {
        const double s = f.anchor();
        state.SetIterationTime(s);
        total += s;
    }
    state.counters["vs_mul_mat"] = total / double(state.iterations()) / f.anchor_seconds;
}

void BM_Merge(benchmark::State & state) {
    Fixture & f = fixture();
    double    total = 0;
    int       run   = 0;
    for (auto _ : state) {
        // the multiplier alternates in sign so the weights stay where they were
        f.lora->multiplier = (run++ % 2) ? -1.0f : 1.0f;
        const auto start   = std::chrono::steady_clock::now();
        if (!f.lora->apply(f.weights, {}, VERSION_COUNT, kThreads, false)) {
            state.SkipWithError(("merge failed, status " + std::to_string(f.lora->status)).c_str());
            break;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        total += s;
    }
    state.counters["vs_mul_mat"] = total / double(state.iterations()) / f.anchor_seconds;
}

constexpr int     kLayers  = 24;
constexpr int64_t kWidth   = 256;
constexpr int64_t kTokens  = 1024;

struct StackFixture {
    dade_backend *                    cpu = dade_backend_cpu_init();
    dade_context *                    ctx = nullptr;
    dade_backend_buffer *             buf = nullptr;
    dade_tensor *                     x   = nullptr;
    std::vector<dade_tensor *>        w;
    std::shared_ptr<LoraModel>        lora, second;
    std::shared_ptr<MultiLoraAdapter> adapter, both;

    StackFixture() {
        quiet_log();
        dade_backend_cpu_set_n_threads(cpu, kThreads);
        dade_init_params p = { size_t(6 * kLayers + 4) * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
        x                  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kWidth, kTokens);
        lora = std::make_shared<LoraModel>("bench", cpu, cpu, nullptr, 0, VERSION_COUNT, ModelManager::RESIDENCY_PARAMS);
        second = std::make_shared<LoraModel>("second", cpu, cpu, nullptr, 0, VERSION_COUNT,
                                             ModelManager::RESIDENCY_PARAMS);
        for (int i = 0; i < kLayers; ++i) {
            w.push_back(dade_new_tensor_2d(ctx, DADE_TYPE_F32, kWidth, kWidth));
            const std::string name = "l" + std::to_string(i) + ".weight";
            lora->lora_tensors["lora." + name + ".lora_up"]   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kRank, kWidth);
            lora->lora_tensors["lora." + name + ".lora_down"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kWidth, kRank);
            second->lora_tensors["lora." + name + ".lora_up"]   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kRank, kWidth);
            second->lora_tensors["lora." + name + ".lora_down"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, kWidth, kRank);
        }
        buf           = dade_backend_alloc_ctx_tensors(ctx, cpu);
        uint32_t seed = 1;
        for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
            fill_f32(t, seed++);
        }
        lora->multiplier = 0.8f;  // a strength other than 1, as most requests give
        second->multiplier = 0.5f;
        adapter = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{ lora });
        both    = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{ lora, second });
    }
    // one allocator per mode, kept from step to step as a runner keeps its own
    dade_gallocr_t alloc[3] = { dade_gallocr_new(dade_backend_get_default_buffer_type(cpu)),
                                dade_gallocr_new(dade_backend_get_default_buffer_type(cpu)),
                                dade_gallocr_new(dade_backend_get_default_buffer_type(cpu)) };

    ~StackFixture() {
        for (dade_gallocr_t a : alloc) {
            dade_gallocr_free(a);
        }
        adapter.reset();
        both.reset();
        lora.reset();
        second.reset();
        dade_backend_buffer_free(buf);
        dade_free(ctx);
        dade_backend_free(cpu);
    }

    // One step with no LoRA (0), one (1) or both (2), graph build included;
    // its seconds.
    double step(int files) {
        const auto         start = std::chrono::steady_clock::now();
        MultiLoraAdapter * a     = files == 0 ? nullptr : files == 1 ? adapter.get() : both.get();
        const size_t       nodes = 16 * size_t(kLayers) + (a != nullptr ? a->get_extra_graph_size() : 0);
        dade_init_params p     = { nodes * dade_tensor_overhead() + dade_graph_overhead_custom(nodes, false), nullptr,
                                   true };
        dade_context *   g     = dade_init(p);
        dade_cgraph *    gf    = dade_new_graph_custom(g, nodes, false);
        dade_tensor *    h     = x;
        for (int i = 0; i < kLayers; ++i) {
            h = a != nullptr ? a->forward_with_lora(g, cpu, h, w[size_t(i)], nullptr, "l" + std::to_string(i) + ".",
                                                    WeightAdapter::ForwardParams{})
                             : dade_ext_linear(g, h, w[size_t(i)], nullptr, false, 1.0f);
        }
        dade_build_forward_expand(gf, h);
        dade_gallocr_alloc_graph(alloc[files], gf);
        dade_backend_graph_compute(cpu, gf);
        dade_free(g);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

StackFixture & stack() {
    static StackFixture f;
    // the first step of each mode sizes its allocator's buffer
    static const bool warm = (f.step(0), f.step(1), f.step(2), true);
    (void) warm;
    return f;
}

void BM_PlainStep(benchmark::State & state) {
    StackFixture & f = stack();
    for (auto _ : state) {
        state.SetIterationTime(f.step(0));
    }
}

// Plain steps and steps with `files` LoRAs alternating; the ratio of medians.
void lora_step_vs_plain(benchmark::State & state, int files) {
    StackFixture &      f = stack();
    std::vector<double> plain, with_lora;
    for (auto _ : state) {
        const bool lora_first = with_lora.size() % 2 != 0;
        if (lora_first) {
            with_lora.push_back(f.step(files));
        }
        plain.push_back(f.step(0));
        if (!lora_first) {
            with_lora.push_back(f.step(files));
        }
        state.SetIterationTime(with_lora.back());
    }
    state.counters["vs_plain"] = bench_median(with_lora) / bench_median(plain);
}

void BM_RuntimeLoraStep(benchmark::State & state) {
    lora_step_vs_plain(state, 1);
}

void BM_TwoLorasStep(benchmark::State & state) {
    lora_step_vs_plain(state, 2);
}

}  // namespace

BENCHMARK(BM_MulMatAnchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Merge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(3);
BENCHMARK(BM_RuntimeLoraStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(3);
BENCHMARK(BM_TwoLorasStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(3);

RUNTIME_BENCHMARK_MAIN();
