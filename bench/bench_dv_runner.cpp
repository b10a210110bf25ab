// The image worker's runner on the CPU backend, each figure set against an
// anchor measured in the same run:
// - Segments: the toy model of the runner tests at 24 layers (width 256 and
//   128 tokens on one and four threads, width 1024 and 256 tokens on four),
//   run in 25 segments (one cut group per layer and the closing segment)
//   beside the same graph run whole, the two alternating: seg_over_whole is
//   the time ratio (target at most 1.10);
// - CutCopy: the graph-cut tensor cache taking a cut output of 1 MiB (the
//   size of one toy layer's output at width 1024 and 256 tokens) or 16 MiB
//   (the copy and dropping it again, which leaves its buffer to the next
//   capture, as a segment leaves it to the segments after the next) beside
//   memcpy of the same bytes between two buffers already in memory:
//   vs_memcpy is the copy's rate over memcpy's (target at least 0.5). A
//   fresh buffer's pages would fault in on first touch, which costs a 1 MiB
//   copy more than the copy itself;
// - Overhead: compute() of a two-node graph (x·2 + x over 64 floats) beside
//   the direct computation of the same graph already placed: runner_us and
//   direct_us, microseconds per call.
// Each figure is the best of a few repetitions.
//
//   bench_dv_runner --benchmark_filter=Segments   (or CutCopy, Overhead)

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "dv_stage_weights.h"
#include "toy_runner.h"

#include "core/graph_cut.h"
#include "core/runner.h"
#include "core/runner_cache.h"

#include "dade.h"
#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The best of `reps` timings of fn, in seconds.
double best_of(int reps, const std::function<void()> & fn) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const double t0 = now_s();
        fn();
        best = std::min(best, now_s() - t0);
    }
    return best;
}

// Args: threads, width, tokens.
void BM_Segments(benchmark::State & state) {
    dade_backend_t     backend = dade_backend_cpu_init();
    auto               stage   = std::make_shared<zedudud::StageWeights>();
    dv_test::ToyConfig cfg;
    cfg.layers = 24;
    cfg.dim    = int(state.range(1));
    cfg.tokens = int(state.range(2));
    {
        dv_test::ToyRunner toy(backend, stage, cfg);
        toy.place_all(backend);
        const int threads = int(state.range(0));
        auto      run     = [&](bool segmented) {
            toy.always_segment = segmented;
            auto out           = toy.run(threads);
            if (!out || (segmented ? toy.last_segment_count != 25 : toy.last_segment_count != 1)) {
                state.SkipWithError("toy run failed");
            }
            benchmark::DoNotOptimize(out);
        };
        run(false);
        run(true);
        // alternating, so that both see the same load of the machine
        double whole = 1e30, segmented = 1e30;
        for (auto _ : state) {
            for (int rep = 0; rep < 5; ++rep) {
                whole     = std::min(whole, best_of(1, [&]() { run(false); }));
                segmented = std::min(segmented, best_of(1, [&]() { run(true); }));
            }
        }
        state.counters["whole_ms"]       = whole * 1e3;
        state.counters["segmented_ms"]   = segmented * 1e3;
        state.counters["seg_over_whole"] = segmented / whole;
    }
    dade_backend_free(backend);
}
BENCHMARK(BM_Segments)
    ->Args({ 1, 256, 128 })
    ->Args({ 4, 256, 128 })
    ->Args({ 4, 1024, 256 })
    ->Args({ 1, 1024, 256 })
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Arg: MiB of the cut output.
void BM_CutCopy(benchmark::State & state) {
    const size_t     bytes  = size_t(state.range(0)) << 20;
    const int64_t    n      = int64_t(bytes / sizeof(float));
    dade_backend_t   backend = dade_backend_cpu_init();
    dade_init_params p       = { 8 * dade_tensor_overhead() + dade_graph_overhead(), nullptr, true };
    dade_context *   ctx     = dade_init(p);
    dade_tensor *    x       = dade_new_tensor_1d(ctx, DADE_TYPE_F32, n);
    dade_tensor *    y       = dade_scale(ctx, x, 2.0f);
    dv::dade_graph_cut::mark_graph_cut(y, "g", "y");
    dade_cgraph * gf = dade_new_graph_custom(ctx, 16, false);
    dade_build_forward_expand(gf, y);
    dade_backend_buffer_t buffer = dade_backend_alloc_ctx_tensors(ctx, backend);
    std::vector<float>    ones(size_t(n), 1.0f);
    dade_backend_tensor_set(x, ones.data(), 0, bytes);
    dade_backend_graph_compute(backend, gf);

    dv::dade_graph_cut::Segment segment;
    segment.name    = "g";
    segment.nodes   = { 0 };
    segment.outputs = { 0 };
    segment.needed_after.insert(y->name);
    dv::GraphCutTensorCache cache(backend);

    std::vector<char> a(bytes, 1), b(bytes, 2);
    double            copy = 0, plain = 0;
    copy = plain = 1e30;
    for (auto _ : state) {
        for (int rep = 0; rep < 10; ++rep) {
            copy  = std::min(copy, best_of(1, [&]() {
                if (cache.capture(gf, segment, "bench") != 0) {
                    state.SkipWithError("capture failed");
                }
                cache.prune({});
            }));
            plain = std::min(plain, best_of(1, [&]() {
                memcpy(b.data(), a.data(), bytes);
                benchmark::ClobberMemory();
            }));
        }
    }
    state.counters["copy_GBps"]   = double(bytes) / copy / 1e9;
    state.counters["memcpy_GBps"] = double(bytes) / plain / 1e9;
    state.counters["vs_memcpy"]   = plain / copy;
    dade_backend_buffer_free(buffer);
    dade_free(ctx);
    dade_backend_free(backend);
}
BENCHMARK(BM_CutCopy)->Arg(1)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond);

struct BareRunner : DADERunner {
    using DADERunner::DADERunner;
    std::string get_desc() override { return "bench"; }
};

void BM_Overhead(benchmark::State & state) {
    dade_backend_t     backend = dade_backend_cpu_init();
    std::vector<float> values(64, 0.5f);

    // the same graph placed once, computed directly
    dade_init_params p   = { 8 * dade_tensor_overhead() + dade_graph_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    dade_tensor *    x   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 64);
    dade_tensor *    y   = dade_add(ctx, dade_scale(ctx, x, 2.0f), x);
    dade_cgraph *    gf  = dade_new_graph_custom(ctx, 16, false);
    dade_build_forward_expand(gf, y);
    dade_backend_buffer_t buffer = dade_backend_alloc_ctx_tensors(ctx, backend);
    dade_backend_tensor_set(x, values.data(), 0, sizeof(float) * 64);

    double runner_s = 0, direct_s = 0;
    {
        BareRunner runner(backend, nullptr);
        auto       call = [&]() {
            auto out = runner.compute(
                [&]() {
                    dade_tensor * in = dade_new_tensor_1d(runner.compute_ctx, DADE_TYPE_F32, 64);
                    runner.set_backend_tensor_data(in, values.data());
                    dade_cgraph * g = runner.new_graph_custom(16);
                    dade_build_forward_expand(g, dade_add(runner.compute_ctx, dade_scale(runner.compute_ctx, in, 2.0f), in));
                    return g;
                },
                1, false);
            if (!out) {
                state.SkipWithError("compute failed");
            }
            benchmark::DoNotOptimize(out);
        };
        call();
        const int calls = 200;
        for (auto _ : state) {
            runner_s = best_of(5, [&]() {
                           for (int i = 0; i < calls; ++i) {
                               call();
                           }
                       }) / calls;
            direct_s = best_of(5, [&]() {
                           for (int i = 0; i < calls; ++i) {
                               dade_backend_tensor_set(x, values.data(), 0, sizeof(float) * 64);
                               dade_backend_graph_compute(backend, gf);
                               std::vector<float> out(64);
                               dade_backend_tensor_get(y, out.data(), 0, sizeof(float) * 64);
                               benchmark::DoNotOptimize(out.data());
                           }
                       }) / calls;
        }
    }
    state.counters["runner_us"] = runner_s * 1e6;
    state.counters["direct_us"] = direct_s * 1e6;
    dade_backend_buffer_free(buffer);
    dade_free(ctx);
    dade_backend_free(backend);
}
BENCHMARK(BM_Overhead)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

RUNTIME_BENCHMARK_MAIN();
