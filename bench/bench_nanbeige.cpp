// A generated Nanbeige model of 8 physical layers run in 3 loops (24
// virtual layers, F16) against a ROdIV model of 24 layers of the same
// shape, both decoded through the inference context on the CPU in the same
// run: a 512-token prompt and 32 single-token steps. Per token both read
// the same weight bytes (each virtual layer reads its physical layer's
// matrices) and keep 24 cache layers; Nanbeige adds the loop norms after
// virtual layers 7 and 15. Each iteration runs the ROdIV anchor and then
// Nanbeige on the same threads, and the counters give both rates and their
// ratio (target at least 0.8).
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

// 1024 wide, 16/4 heads of 64, a SwiGLU block 2816 wide and a separate head.
gguf_test_files::TinyModel shape(const std::string & arch) {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
    m.n_layer      = arch == "nanbeige" ? 8 : 24;
    m.n_loops      = arch == "nanbeige" ? 3 : 0;
    m.n_embd       = 1024;
    m.n_head       = 16;
    m.n_head_kv    = 4;
    m.n_embd_head  = 64;
    m.n_ff         = 2816;
    m.n_vocab      = 32000;
    m.type         = DADE_TYPE_F16;
    m.weight_scale = 0.05f;
    m.with_output  = true;
    return m;
}

BenchLoaded & loaded(const std::string & arch, int threads) {
    return bench_loaded(bench_model_file("bench_" + arch + "_24v_1024x2816_f16", shape(arch)), threads,
                        arch.c_str());
}

void run(benchmark::State & state, bool prompt) {
    const int threads = bench_threads_arg(state.range(0));
    BenchLoaded & anchor = loaded("rodiv", threads);
    BenchLoaded & loop   = loaded("nanbeige", threads);
    bench_decode_pair(state, prompt, anchor, "rodiv", loop, "nanbeige");
}

void BM_nanbeige_pp512(benchmark::State & state) { run(state, true); }
void BM_nanbeige_tg32(benchmark::State & state) { run(state, false); }

} // namespace

BENCHMARK(BM_nanbeige_pp512)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_nanbeige_tg32)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

RUNTIME_BENCHMARK_MAIN();
