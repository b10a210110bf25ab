// A generated Step-3.5 model of about 0.5B active parameters (F16) against
// a ROdIV model that reads the same weight bytes per token, both decoded
// through the inference context on the CPU in the same run: a 512-token
// prompt and 32 single-token steps. Both are 32 layers of 1024 with 16
// query and 4 KV heads of 64 and a 32000-token head. Step-3.5: layer 0 a
// dense SwiGLU block 4224 wide, the others 4 experts of 1408 with 2 used
// plus a shared expert of 1408 (per token the same 3 x 1024 x 4224 values
// as the dense block), head gates, per-head Q/K norms, and window layers
// (512 positions) on three of every four layers; the anchor has a 4224-wide
// SwiGLU block on every layer. Each iteration runs the anchor and then
// Step-3.5 on the same threads; the counters give both rates and their
// ratio (target at least 0.8); BM_*_node_times give the time per step of
// each kind of operator and the node count. "bytes_ratio" compares whole files: the
// routed experts not chosen for a token are read by none.
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder and
// are written on first use (about 1.5 GB and 1.1 GB; remove them after).

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv.h"
#include "tiny_model.h"

#include <string>
#include <vector>

namespace {

constexpr int k_layers = 32;

gguf_test_files::TinyModel step35_shape() {
    gguf_test_files::TinyModel m = bench_decoder_1024("step35", k_layers);
    m.n_nextn        = 0;
    m.n_rot          = 64;  // full layers turn 32
    m.n_swa          = 512;
    m.swa_pattern.assign(size_t(k_layers), 1);
    for (size_t il = 0; il < m.swa_pattern.size(); il += 4) {
        m.swa_pattern[il] = 0;
    }
    m.n_ff          = 4224;
    m.n_expert      = 4;
    m.n_expert_used = 2;
    m.n_ff_exp      = 1408;
    m.n_ff_shexp    = 1408;
    m.swiglu_clamps.clear();
    m.swiglu_clamps_shexp.clear();
    return m;
}

BenchLoaded & step35(int threads) {
    return bench_loaded(bench_model_file("bench_step35_32x1024_e4x1408_f16", step35_shape()), threads,
                        "step35");
}

void run(benchmark::State & state, bool prompt) {
    const int threads = bench_threads_arg(state.range(0));
    bench_decode_pair(state, prompt, bench_anchor_32x4224(threads), "rodiv", step35(threads), "step35");
}

void BM_step35_node_times(benchmark::State & state) { bench_node_times(state, step35(bench_threads_arg(state.range(0)))); }
void BM_anchor_node_times(benchmark::State & state) {
    bench_node_times(state, bench_anchor_32x4224(bench_threads_arg(state.range(0))));
}
void BM_step35_pp512(benchmark::State & state) { run(state, true); }
void BM_step35_tg32(benchmark::State & state) { run(state, false); }

} // namespace

BENCHMARK(BM_step35_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_anchor_node_times)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_step35_node_times)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_step35_tg32)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
