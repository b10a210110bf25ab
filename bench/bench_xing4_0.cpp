// A generated xing4_0 model (F16) against the ROdIV model of the Step-3.5
// benchmark, which reads about as many weight bytes per token, both decoded
// through the inference context on the CPU in the same run: a 512-token
// prompt and 32 single-token steps. xing4_0: 32 layers of 1024 over four
// hyper-connection streams, DeepSeek-V2's latent attention (16 heads of
// 128 + 64 key values and 128 values over a 512-value latent, a 512-rank
// query), a dense lead layer 3072 wide, then 4 experts of 1024 with 2 used
// plus a shared expert (per token the values of a 3072-wide dense block);
// the anchor is 32 layers with a 4224-wide SwiGLU block. The counters give
// both rates and their ratio (target at least 0.6). BM_xing4_0_fused_hc
// times the same prompt and steps with the fused stream nodes and with
// the plain graph of the mixes, Sinkhorn steps and writes (each form's
// graph built afresh, and its node count as a counter). BM_*_node_times
// observe every node of the steps (each node then runs alone, so the sums
// exceed a free-running step) and give the time per step of each kind of
// operator, for the anchor and for xing4_0 with fused and plain streams.
//
// Argument: threads (0: one per processor); the node timings' second, the
// fused streams (1) or the plain graph (0). The model files live in the benchmarks' cache folder and
// are written on first use (about 1.5 GB each; remove them after).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv-context.h"
#include "rodiv.h"
#include "tiny_model.h"

#include <string>
#include <vector>

namespace {

constexpr int k_layers = 32;

gguf_test_files::TinyModel xing_shape() {
    gguf_test_files::TinyModel m = bench_latent_moe("xing4_0", k_layers, 3072);
    m.n_hc                       = 4;
    return m;
}

BenchLoaded & xing(int threads) {
    return bench_loaded(bench_model_file("bench_xing4_0_32x1024_e4x1024_f16", xing_shape()), threads,
                        "xing4_0");
}

void run(benchmark::State & state, bool prompt) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = bench_anchor_32x4224(threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", xing(threads), "xing4_0");
}

// Switches the stream nodes and builds the graph again: a kept graph of the
// same shape would otherwise serve both forms.
void set_fused(BenchLoaded & x, bool on, bool & ok) {
    x.ctx->cparams.fused_dsv4_hc_pre = x.ctx->cparams.fused_dsv4_hc_comb = x.ctx->cparams.fused_dsv4_hc_post = on;
    x.ctx->graph_reuse_disable = true;
    rodiv_memory_clear(rodiv_get_memory(x.ctx), true);
    ok                         = bench_decode(x.ctx, bench_tokens(1)) && ok;
    x.ctx->graph_reuse_disable = false;
}

void fused_hc(benchmark::State & state, bool prompt) {
    BenchLoaded & x      = xing(bench_threads_arg(state.range(0)));
    double        fused  = 0, plain = 0;
    int           nodes[2] = { 0, 0 };
    bool          ok     = true;
    for (auto _ : state) {
        for (bool on : { true, false }) {
            set_fused(x, on, ok);
            (on ? fused : plain) += bench_timed_decode(x, prompt, ok);
            nodes[on] = dade_graph_n_nodes(x.ctx->get_gf_res_prev()->get_gf());
        }
    }
    set_fused(x, true, ok);
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n = double(state.iterations()) * (prompt ? 512 : 32);
    state.counters["fused_tok_per_s"] = n / fused;
    state.counters["plain_tok_per_s"] = n / plain;
    state.counters["fused_speedup"]   = plain / fused;
    state.counters["fused_nodes"]     = nodes[1];
    state.counters["plain_nodes"]     = nodes[0];
}

void BM_xing4_0_node_times(benchmark::State & state) {
    BenchLoaded & x  = xing(bench_threads_arg(state.range(0)));
    bool          ok = true;
    set_fused(x, state.range(1) != 0, ok);
    bench_node_times(state, x);
    set_fused(x, true, ok);
}

void BM_anchor_node_times(benchmark::State & state) {
    bench_node_times(state, bench_anchor_32x4224(bench_threads_arg(state.range(0))));
}

void BM_xing4_0_pp512(benchmark::State & state) { run(state, true); }
void BM_xing4_0_tg32(benchmark::State & state) { run(state, false); }
void BM_xing4_0_fused_hc_pp512(benchmark::State & state) { fused_hc(state, true); }
void BM_xing4_0_fused_hc_tg32(benchmark::State & state) { fused_hc(state, false); }

} // namespace

BENCHMARK(BM_anchor_node_times)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xing4_0_node_times)->Args({ 1, 1 })->Args({ 1, 0 })->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xing4_0_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xing4_0_tg32)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xing4_0_fused_hc_pp512)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xing4_0_fused_hc_tg32)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
