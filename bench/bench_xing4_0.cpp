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
// the plain graph of the mixes, Sinkhorn steps and writes.
//
// Argument: threads (0: one per processor). The model files live in /tmp and
// are written on first use (about 1.5 GB each; remove them after).

#include <benchmark/benchmark.h>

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
    return bench_loaded(bench_model_file("/tmp/bench_xing4_0_32x1024_e4x1024_f16.gguf", xing_shape()), threads,
                        "xing4_0");
}

void run(benchmark::State & state, bool prompt) {
    const int     threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor  = bench_anchor_32x4224(threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", xing(threads), "xing4_0");
}

void set_fused(rodiv_context * ctx, bool on) {
    ctx->cparams.fused_dsv4_hc_pre = ctx->cparams.fused_dsv4_hc_comb = ctx->cparams.fused_dsv4_hc_post = on;
}

void fused_hc(benchmark::State & state, bool prompt) {
    BenchLoaded & x      = xing(bench_threads_arg(state.range(0)));
    double        fused  = 0, plain = 0;
    bool          ok     = true;
    for (auto _ : state) {
        for (bool on : { true, false }) {
            set_fused(x.ctx, on);
            (on ? fused : plain) += bench_timed_decode(x, prompt, ok);
        }
    }
    set_fused(x.ctx, true);
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n = double(state.iterations()) * (prompt ? 512 : 32);
    state.counters["fused_tok_per_s"] = n / fused;
    state.counters["plain_tok_per_s"] = n / plain;
    state.counters["fused_speedup"]   = plain / fused;
}

void BM_xing4_0_pp512(benchmark::State & state) { run(state, true); }
void BM_xing4_0_tg32(benchmark::State & state) { run(state, false); }
void BM_xing4_0_fused_hc_pp512(benchmark::State & state) { fused_hc(state, true); }
void BM_xing4_0_fused_hc_tg32(benchmark::State & state) { fused_hc(state, false); }

} // namespace

BENCHMARK(BM_xing4_0_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xing4_0_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xing4_0_fused_hc_pp512)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xing4_0_fused_hc_tg32)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
