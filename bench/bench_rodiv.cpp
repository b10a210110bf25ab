// A generated ROdIV model of about 0.5B parameters decoded through the
// inference context on the CPU: pp512 (one 512-token prompt) and tg128 (128
// single-token steps after a one-token prompt), with F16 and q8_0 weights
// and the default F16 cache.
//
// Single-token decoding reads every weight and the cache once per token, so
// its bound is the measured read bandwidth over those bytes; tg128 reports
// its rate as a fraction of that bound (counter "of_bound", target at least
// 0.6). The bandwidth is measured in the same run on the same threads.
//
// Arguments: weight type (1 f16, 8 q8_0), threads (0: one per processor).
// The model files live in the benchmarks' cache folder and are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_membw.h"
#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv.h"
#include "tiny_model.h"

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace {

gguf_test_files::TinyModel shape(dade_type type) {
    gguf_test_files::TinyModel m;
    m.n_layer      = 32;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_ff         = 2816;
    m.n_vocab      = 32000;
    m.type         = type;
    m.weight_scale = 0.05f;
    return m;
}

std::string model_path(dade_type type) {
    return bench_model_file(std::string("bench_rodiv_0.5b_") + dade_type_name(type), shape(type));
}

using Loaded = BenchLoaded;

// One model and context per weight type and thread count, kept for the run.
Loaded & loaded(dade_type type, int threads) {
    static std::map<std::pair<int, int>, std::unique_ptr<Loaded>> cache;
    auto & slot = cache[{ int(type), threads }];
    if (!slot) {
        slot = bench_load(model_path(type), threads, nullptr);
    }
    return *slot;
}

void decode(rodiv_context * ctx, std::vector<rodiv_token> & toks, benchmark::State & state) {
    if (rodiv_decode(ctx, rodiv_batch_get_one(toks.data(), int32_t(toks.size()))) != 0) {
        state.SkipWithError("decode failed");
    }
}

void BM_pp512(benchmark::State & state) {
    const dade_type type    = dade_type(state.range(0));
    const int       threads = bench_threads_arg(state.range(1));
    Loaded &        l       = loaded(type, threads);
    std::vector<rodiv_token> toks = bench_tokens(512);
    for (auto _ : state) {
        rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
        decode(l.ctx, toks, state);
        rodiv_synchronize(l.ctx);
    }
    state.counters["tok_per_s"] = benchmark::Counter(double(state.iterations()) * 512, benchmark::Counter::kIsRate);
    state.SetLabel(dade_type_name(type));
}

void BM_tg128(benchmark::State & state) {
    const dade_type type    = dade_type(state.range(0));
    const int       threads = bench_threads_arg(state.range(1));
    Loaded &        l       = loaded(type, threads);
    std::vector<rodiv_token> toks = bench_tokens(129);
    double                   seconds = 0, decode_us = 0, compute_us = 0;
    int64_t                  graph_builds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rodiv_memory_clear(rodiv_get_memory(l.ctx), true);
        std::vector<rodiv_token> first = { toks[0] };
        decode(l.ctx, first, state);
        rodiv_synchronize(l.ctx);
        rodiv_stage_phase_times discarded{};  // empties the counters, so the prompt token is not counted
        rodiv_stage_phase_times_take(l.ctx, &discarded);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 1; i <= 128; ++i) {
            std::vector<rodiv_token> one = { toks[size_t(i)] };
            decode(l.ctx, one, state);
            rodiv_synchronize(l.ctx);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rodiv_stage_phase_times pt{};
        rodiv_stage_phase_times_take(l.ctx, &pt);
        decode_us += double(pt.t_decode_us);
        compute_us += double(pt.t_submit_us);
        graph_builds += pt.n_graph_builds;
    }
    const double tps = double(state.iterations()) * 128 / seconds;
    state.counters["tok_per_s"] = tps;
    // the context's own share of a step (batch checks, placement, graph
    // reuse, input setting, output copies) beside the graph computation
    const double n_steps            = double(state.iterations()) * 128;
    state.counters["ctx_us_per_tok"]     = (decode_us - compute_us) / n_steps;
    state.counters["compute_us_per_tok"] = compute_us / n_steps;
    state.counters["graph_builds"]       = double(graph_builds);

    // bytes one step reads: every weight, and on average 64 cached positions
    // of keys and values (f16) per layer
    const gguf_test_files::TinyModel m = shape(type);
    const double kv_bytes = double(m.n_layer) * 2.0 * double(m.n_head_kv) * double(m.n_embd / m.n_head) * 2.0 * 64.5;
    const double bytes    = double(rodiv_model_size(l.model)) + kv_bytes;
    const double bound    = bench_read_bandwidth(size_t(1) << 30, threads) / bytes;
    state.counters["bound_tok_per_s"] = bound;
    state.counters["of_bound"]        = tps / bound;
    state.SetLabel(dade_type_name(type));
}

} // namespace

BENCHMARK(BM_pp512)->Args({ DADE_TYPE_F16, 0 })->Args({ DADE_TYPE_Q8_0, 0 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tg128)
    ->Args({ DADE_TYPE_F16, 0 })
    ->Args({ DADE_TYPE_Q8_0, 0 })
    ->Args({ DADE_TYPE_F16, 4 })
    ->Args({ DADE_TYPE_Q8_0, 4 })
    ->Args({ DADE_TYPE_F16, 2 })
    ->Args({ DADE_TYPE_Q8_0, 2 })
    ->Args({ DADE_TYPE_F16, 1 })
    ->Args({ DADE_TYPE_Q8_0, 1 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
