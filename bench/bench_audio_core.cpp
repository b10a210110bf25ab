// The audio engine's compute core, each row beside the anchor it is
// compared with in the same run:
// - a trace call with logging off beside one relaxed atomic load (target:
//   at most 2x);
// - GraphExecutor::run of a cached tiny CPU graph beside computing the same
//   graph directly on the backend (target: within 1.1x);
// - export and import of a 32-layer cache of 4,096 steps x 1,024 values
//   beside a memcpy of the same bytes (target: at least 0.3 of its speed);
//   rows report bytes per second.
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "dade-alloc.h"
#include "framework/core/backend.h"
#include "framework/core/tensor_io.h"
#include "framework/debug/logging.h"
#include "framework/runtime/graph_executor.h"
#include "framework/runtime/kv_cache.h"

using namespace engine;

namespace {

std::atomic<bool> g_flag{false};

void BM_RelaxedAtomicLoad(benchmark::State & state) {
    for (auto _ : state) {
        bool v = g_flag.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_RelaxedAtomicLoad);

void BM_TraceDisabled(benchmark::State & state) {
    debug::reset_logging();
    double x = 1.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x);
        debug::trace_log_scalar("bench.value", x);
    }
}
BENCHMARK(BM_TraceDisabled);

// A tiny graph (add of 64 floats) on a one-thread CPU backend.
struct TinyGraph {
    core::ExecutionContext exec{core::BackendConfig{core::BackendType::cpu, 0, 1}};
    dade_context * ctx = nullptr;
    dade_backend_buffer_t inputs = nullptr;
    dade_tensor * a = nullptr;
    dade_tensor * out = nullptr;
    TinyGraph() {
        dade_init_params p = {dade_graph_overhead_custom(32768, false) * 2 + (1 << 20), nullptr, true};
        ctx = dade_init(p);
        a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 64);
        inputs = dade_backend_alloc_ctx_tensors(ctx, exec.backend());
        std::vector<float> v(64, 1.0f);
        dade_backend_tensor_set(a, v.data(), 0, v.size() * 4);
        out = dade_add(ctx, a, a);
    }
    ~TinyGraph() {
        dade_backend_buffer_free(inputs);
        dade_free(ctx);
    }
};

void BM_DirectCompute(benchmark::State & state) {
    TinyGraph g;
    dade_cgraph * graph = dade_new_graph_custom(g.ctx, 32768, false);
    dade_build_forward_expand(graph, g.out);
    dade_gallocr_t alloc = dade_gallocr_new(dade_backend_get_default_buffer_type(g.exec.backend()));
    dade_gallocr_alloc_graph(alloc, graph);
    for (auto _ : state) {
        dade_backend_graph_compute(g.exec.backend(), graph);
    }
    dade_gallocr_free(alloc);
}
BENCHMARK(BM_DirectCompute);

void BM_GraphExecutorCachedRun(benchmark::State & state) {
    TinyGraph g;
    runtime::GraphExecutor ex(g.exec);
    ex.run(g.ctx, g.out, 0, 1);
    for (auto _ : state) {
        ex.run(g.ctx, g.out, 0, 1);
    }
    ex.reset();
}
BENCHMARK(BM_GraphExecutorCachedRun);

constexpr int64_t kLayers = 32, kSteps = 4096, kElems = 1024;
constexpr size_t kBytes = size_t(2) * kLayers * kSteps * kElems * sizeof(float);  // keys and values

struct BigCache {
    core::ExecutionContext exec{core::BackendConfig{core::BackendType::cpu, 0, 1}};
    dade_context * ctx = nullptr;
    dade_backend_buffer_t buffer = nullptr;
    std::unique_ptr<runtime::TransformerKVCache> cache;
    BigCache() {
        dade_init_params p = {dade_tensor_overhead() * 2 * kLayers + 4096, nullptr, true};
        ctx = dade_init(p);
        core::ModuleBuildContext b{ctx, "bench", core::BackendType::cpu};
        std::vector<core::TensorValue> k, v;
        const auto shape = core::TensorShape::from_dims({1, kSteps, 8, kElems / 8});
        for (int64_t l = 0; l < kLayers; l++) {
            k.push_back(core::make_tensor(b, DADE_TYPE_F32, shape));
            v.push_back(core::make_tensor(b, DADE_TYPE_F32, shape));
        }
        buffer = dade_backend_alloc_ctx_tensors(ctx, exec.backend());
        dade_backend_buffer_clear(buffer, 1);
        cache = std::make_unique<runtime::TransformerKVCache>(kSteps, kElems, k, v);
        cache->advance_after_direct_append(kSteps);
    }
    ~BigCache() {
        cache.reset();
        dade_backend_buffer_free(buffer);
        dade_free(ctx);
    }
};

void BM_MemcpyAnchor(benchmark::State & state) {
    std::vector<char> src(kBytes, 1), dst(kBytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_MemcpyAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KVExport(benchmark::State & state) {
    BigCache c;
    runtime::TransformerKVState st = c.cache->export_state();
    for (auto _ : state) {
        st = c.cache->export_state();
        benchmark::DoNotOptimize(st.layers.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_KVExport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KVImport(benchmark::State & state) {
    BigCache c;
    const runtime::TransformerKVState st = c.cache->export_state();
    for (auto _ : state) {
        c.cache->import_state(st);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_KVImport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Freed blocks stay with the process, as in a program that exports and
// imports repeatedly: without this every export of fresh memory would be
// measured as the kernel's page clearing.
int main(int argc, char ** argv) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, -1);
    if (!bench_initialize(&argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
