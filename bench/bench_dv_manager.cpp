// The image worker's model manager, on the CPU and the mock MTL0 device of
// the runtime's tests:
// - ResolveCache: a list of 1,000 registered weights resolved to their
//   states from the resolved-list cache (the same list again, as a segment
//   repeats every step) beside a cold resolution of it (the cache emptied
//   first): hit_us and cold_us per call, hit_over_cold their ratio (target
//   at most 0.1);
// - CapacityCheck: fits_compute_backend_capacity on MTL0 with 5,000
//   registered weights, half of them read from a GGUF file and staged in 25
//   blocks, for a segment list of 100 weights not yet staged (segment_us) and
//   for the list of all 5,000 (all_us), microseconds per call.
// Each figure is the best of a few repetitions.
//
//   bench_dv_manager --benchmark_filter=ResolveCache   (or CapacityCheck)

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "bench_main.h"

#include "gguf_builder.h"
#include "model_manager.h"
#include "runner_test_util.h"

#include "dade-backend.h"
#include "dade-cpu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The best of `reps` timings of `calls` calls of fn, in seconds per call.
double best_per_call(int reps, int calls, const std::function<void()> & fn) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const double t0 = now_s();
        for (int i = 0; i < calls; ++i) {
            fn();
        }
        best = std::min(best, (now_s() - t0) / calls);
    }
    return best;
}

struct Weights {
    dade_context *             ctx = nullptr;
    std::vector<dade_tensor *> tensors;
    std::map<std::string, dade_tensor *> names;

    Weights(int n, int64_t elements) {
        dade_init_params p = { size_t(n) * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
        for (int i = 0; i < n; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "w.%05d", i);
            dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, elements);
            dade_set_name(t, name);
            tensors.push_back(t);
            names[name] = t;
        }
    }
    ~Weights() { dade_free(ctx); }
};

void BM_ResolveCache(benchmark::State & state) {
    dade_backend * cpu = dade_backend_cpu_init();
    Weights        w(1000, 16);
    double         hit = 1e30, cold = 1e30;
    {
        ModelManager m;
        m.register_param_tensors(COMPONENT_DIFFUSION, w.names, ModelManager::RESIDENCY_PARAMS, cpu, cpu);
        std::vector<ModelManager::TensorState *> out;
        for (auto _ : state) {
            cold = std::min(cold, best_per_call(5, 200, [&]() {
                m.resolved_states_cache.clear();
                m.resolve_required_tensor_states(w.tensors, out, nullptr);
            }));
            hit = std::min(hit, best_per_call(5, 2000, [&]() {
                m.resolve_required_tensor_states(w.tensors, out, nullptr);
            }));
            if (out.size() != w.tensors.size()) {
                state.SkipWithError("resolution failed");
            }
        }
    }
    state.counters["hit_us"]        = hit * 1e6;
    state.counters["cold_us"]       = cold * 1e6;
    state.counters["hit_over_cold"] = hit / cold;
    dade_backend_free(cpu);
}
BENCHMARK(BM_ResolveCache)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CapacityCheck(benchmark::State & state) {
    constexpr int              kWeights = 5000;
    dv_test::MtlBackends       mtl;
    dade_backend *             cpu = dade_backend_cpu_init();
    Weights                    w(kWeights, 16);
    const std::string          dir = bench_scratch_dir();
    gguf_test_files::GgufBuilder file;
    for (const auto & [name, t] : w.names) {
        file.add_tensor({ name, DADE_TYPE_F32, { 16 } });
    }
    const std::string path = dir + "/weights.gguf";
    double            segment = 1e30, all = 1e30;
    {
        ModelManager m;
        if (!file.write(path) || !m.add_file(path, "") ||
            !m.register_param_tensors(COMPONENT_DIFFUSION, w.names, ModelManager::RESIDENCY_PARAMS, mtl.mtl0, cpu)) {
            state.SkipWithError("setup failed");
        }
        // 25 segments of 100 weights prepared and released: 25 params and
        // 25 staging blocks
        for (int s = 0; s < 25; ++s) {
            std::vector<dade_tensor *> list(w.tensors.begin() + s * 100, w.tensors.begin() + (s + 1) * 100);
            if (!m.prepare_params(list)) {
                state.SkipWithError("preparation failed");
            }
            m.release_compute_backend_params(list);
        }
        const std::vector<dade_tensor *> next(w.tensors.begin() + 2500, w.tensors.begin() + 2600);
        DeviceMemoryRequest              r;
        r.backend             = mtl.mtl0;
        r.owner               = 1;
        r.extra_runtime_bytes = 1 << 20;
        r.budget_bytes        = size_t(64) << 20;
        m.update_runtime_residency(2, mtl.mtl0, 1 << 20);
        for (auto _ : state) {
            segment = std::min(segment, best_per_call(5, 200, [&]() {
                if (!m.fits_compute_backend_capacity(r, next)) {
                    state.SkipWithError("does not fit");
                }
            }));
            all = std::min(all, best_per_call(5, 20, [&]() { m.fits_compute_backend_capacity(r, w.tensors); }));
        }
        m.release_all();
    }
    remove(path.c_str());
    gguf_test_files::remove_dir(dir);
    state.counters["segment_us"] = segment * 1e6;
    state.counters["all_us"]     = all * 1e6;
    dade_backend_free(cpu);
}
BENCHMARK(BM_CapacityCheck)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
