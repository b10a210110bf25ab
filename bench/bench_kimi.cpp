// A generated Kimi Linear of about 0.46B parameters read per token in F16
// (24 layers of 1024: KDA layers of 32 heads of 32 with every fourth layer
// latent attention, one dense lead layer of 4096, then 4 experts of 1536
// with 2 used plus a shared expert) against a ROdIV of the same width whose
// 24 layers read about the same weight bytes per token (a feed-forward of
// 4928), both decoded through the inference context on the CPU in the same
// run: a 512-token prompt and 32 single-token steps. Each iteration runs
// the ROdIV anchor and then Kimi Linear on the same threads; the counters
// give both rates and their ratio (target at least 0.8 for the steps); the
// bytes ratio counts the two experts a token does not read. BM_kimi_kda
// times the gated delta-rule recurrence alone over one KDA layer's heads at
// 1 and 512 tokens: times the 18 KDA layers, over the prompt or step time,
// it is the recurrence's share.
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder and
// are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "dade-cpu.h"
#include "dade-ops-model.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int k_layers = 24, k_heads = 32, k_head = 32;

gguf_test_files::TinyModel shape(const std::string & arch) {
    if (arch == "rodiv") {
        gguf_test_files::TinyModel m = bench_decoder_1024("rodiv", k_layers);
        m.n_ff                       = 4928;
        return m;
    }
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("kimi-linear");
    m.n_layer                    = k_layers;
    m.n_embd                     = 1024;
    m.n_head                     = k_heads;
    m.n_vocab                    = 32000;
    m.n_ff                       = 4096;
    m.n_ff_exp                   = 1536;
    m.type                       = DADE_TYPE_F16;
    m.weight_scale               = 0.05f;
    m.recurrent_layers.assign(size_t(k_layers), 1);
    for (int il = 3; il < k_layers; il += 4) {
        m.recurrent_layers[size_t(il)] = 0;
    }
    return m;
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    const gguf_test_files::TinyModel m = shape(arch);
    const std::string path = "bench_kimi_" + arch + "_1024x" + std::to_string(k_layers) + "_f16";
    return bench_loaded(bench_model_file(path, m), threads, arch.c_str());
}

void run(benchmark::State & state, bool prompt) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = loaded("rodiv", threads);
    BenchLoaded & model   = loaded("kimi-linear", threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", model, "kimi_linear");
}

// Where a single-token step's time goes: 32 steps after a one-token
// prompt with every node timed by clock (which serialises the graph, so the
// step is slower than untimed; the first node of each step, which carries
// the graph's building, is left out); counters give each op kind's share of
// the timed total, in percent, for the kinds above 2 %, and the timed nodes'
// milliseconds per step.
void BM_kimi_linear_f16_tg_ops(benchmark::State & state) {
    const int                     threads = bench_threads_arg(state.range(0));
    std::map<std::string, double> by_op;
    BenchNodeClock                clock;
    // the first node of a step carries the step's building and input setting
    bool first = true;
    clock.add  = [&](const dade_tensor * t, double s) {
        if (!first) {
            by_op[dade_op_desc(t)] += s;
        }
        first = false;
    };
    rodiv_context_params cp = bench_ctx_params(threads);
    cp.cb_eval              = BenchNodeClock::eval;
    cp.cb_eval_user_data    = &clock;
    const gguf_test_files::TinyModel m = shape("kimi-linear");
    const std::string path = "bench_kimi_kimi-linear_1024x" + std::to_string(k_layers) + "_f16";
    std::unique_ptr<BenchLoaded> l = bench_load_ctx(bench_model_file(path, m), "kimi-linear", cp);
    bool                         ok = true;
    for (auto _ : state) {
        rodiv_memory_clear(rodiv_get_memory(l->ctx), true);
        ok = bench_decode(l->ctx, bench_tokens(1));
        for (int i = 0; i < 32 && ok; ++i) {
            first = true;
            ok    = bench_decode(l->ctx, bench_tokens(1));
        }
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    double total = 0;
    for (const auto & [op, s] : by_op) {
        total += s;
    }
    state.counters["node_ms_per_step"] = 1e3 * total / (32.0 * double(state.iterations()));
    for (const auto & [op, s] : by_op) {
        if (s > 0.02 * total) {
            state.counters["pct_" + op] = 100.0 * s / total;
        }
    }
}

void BM_kimi_linear_f16_pp512(benchmark::State & s) { run(s, true); }
void BM_kimi_linear_f16_tg32(benchmark::State & s) { run(s, false); }

// The recurrence of one KDA layer (32 heads of 32, a decay per key channel)
// over range(1) tokens of one sequence; the counter is the time per token.
void BM_kimi_kda(benchmark::State & state) {
    const int        threads = bench_threads_arg(state.range(0));
    const int64_t    T = state.range(1), D = k_head, H = k_heads;
    dade_init_params ip  = { size_t(256) << 20, nullptr, false };
    dade_context *   ctx = dade_init(ip);
    auto             filled = [&](dade_tensor * t, float lo, float span) {
        float * d = static_cast<float *>(t->data);
        for (int64_t i = 0; i < dade_nelements(t); ++i) {
            d[i] = lo + span * float((i * 7919) % 1000) / 1000.0f;
        }
        return t;
    };
    // unit-length q and k rows are what the layer hands the recurrence
    dade_tensor * q = filled(dade_new_tensor_4d(ctx, DADE_TYPE_F32, D, H, T, 1), 0.1f, 0.05f);
    dade_tensor * k = filled(dade_new_tensor_4d(ctx, DADE_TYPE_F32, D, H, T, 1), 0.1f, 0.05f);
    dade_tensor * v = filled(dade_new_tensor_4d(ctx, DADE_TYPE_F32, D, H, T, 1), -0.5f, 1.0f);
    dade_tensor * g = filled(dade_new_tensor_4d(ctx, DADE_TYPE_F32, D, H, T, 1), -0.5f, 0.4f);
    dade_tensor * b = filled(dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, H, T, 1), 0.2f, 0.6f);
    dade_tensor * s = filled(dade_new_tensor_4d(ctx, DADE_TYPE_F32, D, D, H, 1), 0.0f, 0.0f);
    dade_tensor * out = dade_gated_delta_net(ctx, q, k, v, g, b, s, 1);
    dade_cgraph * gf  = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    bench_graph_per_token(state, ctx, gf, threads, T);
    dade_free(ctx);
}

}  // namespace

BENCHMARK(BM_kimi_linear_f16_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_kimi_linear_f16_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_kimi_linear_f16_tg_ops)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_kimi_kda)->Args({ 0, 1 })->Args({ 0, 512 })->Args({ 2, 1 })->Args({ 2, 512 })
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
