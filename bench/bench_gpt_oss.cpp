// A generated gpt-oss model of about 0.5B parameters (F16) against a ROdIV
// expert model of the same weight bytes, both decoded through the inference
// context on the CPU in the same run: a 512-token prompt and 32
// single-token steps. gpt-oss attends with per-head sinks, a 128-position
// window on every other layer over the cache pair, and adds its router and
// expert biases and the clamped SwiGLU; the anchor reads the same matrices
// per token. Each iteration runs the ROdIV anchor and then gpt-oss on the
// same threads, and the counters give both rates and their ratio (target at
// least 0.8).
//
// Argument: threads (0: one per processor). The model files live in the benchmarks' cache folder and
// are written on first use.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "bench_rodiv_model.h"
#include "bench_threads.h"

#include "rodiv.h"
#include "tiny_model.h"

#include <map>
#include <memory>
#include <string>

namespace {

// The same matrices on both sides: 16 layers of 1024 with 16/4 heads of 64,
// 8 experts 704 wide of which 2 are used, a separate head; gpt-oss adds the
// biases (about 30 thousand values a layer), the sinks and its norms.
gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = bench_decoder_1024(arch, 16);
    m.n_ff          = 704;
    m.n_expert      = 8;
    m.n_expert_used = 2;
    m.n_ff_exp      = arch == "gpt-oss" ? 704 : 0;
    if (arch == "gpt-oss") {
        m.n_swa = 128;
    }
    return m;
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    return bench_loaded(bench_model_file("bench_" + arch + "_16x8x704_f16", shape(arch)), threads,
                        arch.c_str());
}

void run(benchmark::State & state, bool prompt) {
    const int threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor = loaded("rodiv", threads);
    BenchLoaded & oss    = loaded("gpt-oss", threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", oss, "gpt_oss");
}

void BM_gpt_oss_pp512(benchmark::State & state) { run(state, true); }
void BM_gpt_oss_tg32(benchmark::State & state) { run(state, false); }

} // namespace

BENCHMARK(BM_gpt_oss_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_gpt_oss_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
